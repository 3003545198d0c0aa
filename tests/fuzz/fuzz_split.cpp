// libFuzzer target: the FASTQ split engine on arbitrary gzip and plain bytes, driven as the run
// drives it (inputs opened and probed, writer workers, the engine's readers, batcher and routers).
//
// Input layout: 8 settings bytes, then the input bytes.
//   0  bit 0 paired-end, bit 1 the harness gzips each file, bit 2 barcodes, bit 3 reverse list
//   1  records per batch at most (1-8)    2, 3  read lengths for the barcode start (1-24)
//   4  where the read-2 file starts in the input bytes (in 256ths; paired-end only)
//   5  barcode start cycle    6  barcode mismatches (0-1)    7  unused
// Without bit 1 the bytes are given as they are: gzip members and plain text are read alike.
// Properties: the run ends (no hang), every output is closed without a write error, and a run
// that reports no input failure has written every record of its input, read 1 and read 2 alike.
#include <zlib.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fuzzCommon.h"
#include "splitBarcode.h"

namespace {

namespace fs = std::filesystem;

const std::string kPrefix = "RZ4000L1";

struct Settings {
    bool paired = false, gzip = false, barcodes = false, reverse = false;
    size_t batchRecords = 1;
    int read1 = 1, read2 = 0;
    uint8_t cut = 0;
    int barcodeStart = 1, mismatches = 0;
};

Settings takeSettings(fuzz::ByteTaker& in) {
    Settings s;
    const uint8_t mode = in.byte();
    s.paired = mode & 1;
    s.gzip = mode & 2;
    s.barcodes = mode & 4;
    s.reverse = mode & 8;
    s.batchRecords = static_cast<size_t>(in.inRange(1, 8));
    s.read1 = in.inRange(1, 24);
    s.read2 = s.paired ? in.inRange(1, 24) : (in.byte(), 0);
    s.cut = in.byte();
    s.barcodeStart = in.inRange(1, s.read1 + s.read2);
    s.mismatches = in.inRange(0, 1);
    in.byte();
    return s;
}

fastqParameters runParameters(const Settings& s, const std::string& outDir) {
    fastqParameters p;
    p.out_path = outDir;
    p.read_prefix = kPrefix;
    p.read1_length = s.read1;
    p.read2_length = s.read2;
    p.total_length = s.read1 + s.read2;
    p.data_mode = 1;
    p.compress_level = 1;
    p.reverse = s.reverse;
    if (s.barcodes) {
        p.barcode_info.split_barcode = true;
        p.barcode_info.barcodes = {{"1", "ACGT"}, {"2", "TTGG"}, {"3", "GGNA"}};
        p.barcode_info.split_info = {{s.barcodeStart, 4, s.mismatches}};
    }
    return p;
}

std::string gzipped(const std::string& text) {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::string out(deflateBound(&z, text.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The text zlib gives for a file, and whether it was read without error.
bool inflated(const std::string& path, std::string& text) {
    text.clear();
    gzFile gz = gzopen(path.c_str(), "rb");
    if (!gz) return false;
    char buf[65536];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    int code = Z_OK;
    gzerror(gz, &code);
    const bool ok = n == 0 && (code == Z_OK || code == Z_STREAM_END);
    return gzclose(gz) == Z_OK && ok;
}

// Four-line records of a text; a last line without a line feed counts.
uint64_t records(const std::string& text) {
    uint64_t lines = 0;
    for (char c : text) lines += c == '\n';
    if (!text.empty() && text.back() != '\n') ++lines;
    return lines / 4;
}

// Records in the outputs of read end `end` (1 or 2; 0 single-end).
uint64_t outputRecords(const std::string& dir, int end) {
    uint64_t n = 0;
    const std::string suffix = end == 0 ? ".fq.gz" : "_" + std::to_string(end) + ".fq.gz";
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::string text;
        FUZZ_CHECK(inflated(entry.path().string(), text), "output " + name + " does not inflate");
        n += records(text);
    }
    return n;
}

struct Outcome {
    std::string openError;  // the inputs were refused before any output was made
    int init = 0;
    int endResult = -99;
    bool writeSucceeded = false;
    bool inputFailed = false;
};

// Opens the inputs and runs the engine with the writer's two workers, as the run driver does.
Outcome drive(fastqParameters p, size_t batchRecords) {
    Outcome o;
    SplitBarcode::Inputs inputs;
    o.openError = SplitBarcode::openInputs(p, inputs);
    if (!o.openError.empty()) return o;
    SplitBarcode e(p, std::move(inputs));
    e.maxBatchRecords = batchRecords;
    o.init = e.init(2);
    if (o.init != 0) return o;
    std::thread w0([&e] { e.compressAndWriteDisk(0, SplitBarcode::kSplitBufferBytes); });
    std::thread w1([&e] { e.compressAndWriteDisk(1, SplitBarcode::kSplitBufferBytes); });
    e.process();
    e.setFinished();
    w0.join();
    w1.join();
    o.endResult = e.endFastq();
    o.writeSucceeded = e.writeSucceeded.load();
    o.inputFailed = e.inputFailed.load();
    return o;
}

const std::string& freshOutputDir() {
    static const std::string dir = fuzz::scratchDir() + "/out";
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MemFile file1, file2;
    static const bool quiet = (fuzz::quietLogging("", Tarn::Log::SEV_WARNING), true);
    (void)quiet;

    fuzz::ByteTaker in(data, size);
    const Settings s = takeSettings(in);
    const std::string bytes(reinterpret_cast<const char*>(in.rest()), in.restSize());
    const size_t at = s.paired ? bytes.size() * s.cut / 256 : bytes.size();
    std::string part1 = bytes.substr(0, at), part2 = bytes.substr(at);
    if (s.gzip) {
        part1 = gzipped(part1);
        part2 = gzipped(part2);
    }
    const std::string path1 = file1.hold(reinterpret_cast<const uint8_t*>(part1.data()), part1.size());
    const std::string path2 = file2.hold(reinterpret_cast<const uint8_t*>(part2.data()), part2.size());

    const std::string& out = freshOutputDir();
    fastqParameters p = runParameters(s, out);
    p.fq1 = path1;
    p.fq2 = s.paired ? path2 : std::string();
    const Outcome o = drive(p, s.batchRecords);
    if (!o.openError.empty()) {
        FUZZ_CHECK(fs::is_empty(out), "files were created for refused input");
        return 0;
    }
    // A barcode region that lies within neither read is refused before any file is created.
    if (s.barcodes && o.init == WriteFastqBase::kInitBarcodesFailed) return 0;
    FUZZ_CHECK(o.init == 0, "init");
    FUZZ_CHECK(o.endResult == 0 && o.writeSucceeded, "outputs not written cleanly");

    std::string text1, text2;
    const bool clean1 = inflated(path1, text1);
    const bool clean2 = !s.paired || inflated(path2, text2);
    const uint64_t written1 = outputRecords(out, s.paired ? 1 : 0);
    FUZZ_CHECK(written1 <= records(text1), "more records written than read");
    if (s.paired) FUZZ_CHECK(outputRecords(out, 2) == written1, "read-1 and read-2 outputs differ");
    if (o.inputFailed) return 0;
    FUZZ_CHECK(clean1 && clean2, "a gzip read error went unreported");
    FUZZ_CHECK(written1 == records(text1), "records lost without a report: " + std::to_string(written1) +
                                               " of " + std::to_string(records(text1)));
    if (s.paired) FUZZ_CHECK(records(text2) == written1, "read-2 records lost without a report");
    return 0;
}
