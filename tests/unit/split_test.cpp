// The FASTQ split engine driven as the run driver drives it: readers, pairing thread, two work
// tasks per busy slot and the writer's workers, on FASTQ files made here (gzip and plain). Every
// output file is inflated and compared record by record with what a small model of the routing
// expects; malformed and mismatched inputs must end the run (no hang) with a report naming the file
// and line, and the records read before the problem must still be written.
#include "splitBarcode.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "writer_test_helpers.h"

using namespace writer_test;

namespace {

constexpr int kRead1Length = 12;
constexpr int kRead2Length = 14;
constexpr int kBarcodeLength = 4;  // the last 4 bases of the last read
const std::string kPrefix = "RZ4000L1";
const std::string kFilePrefix = "RZ4000_L01";
const std::map<std::string, std::string> kBarcodes = {{"1", "ACGT"}, {"2", "TTGG"}};

// ---- FASTQ made by code ----

struct Record {
    std::string header, seq, plus, qual;
};

std::string basesOf(unsigned seed, int length) {
    std::string s;
    for (int i = 0; i < length; ++i, seed = seed * 1103515245u + 12345u)
        s += "ACGT"[(seed >> 16) % 4];
    return s;
}

std::string fovName(int fov) {
    char name[16];
    std::snprintf(name, sizeof name, "C%03dR%03d", 1 + fov / 10, 1 + fov % 10);
    return name;
}

// The barcode ends read `index` of the input; they cycle through exact matches, one mismatch and
// strings too far from both barcodes.
std::string barcodeTail(int index) {
    static const char* const tails[] = {"ACGT", "ACGA", "TTGG", "TTCG", "GGGG", "CATA"};
    return tails[index % 6];
}

// Read `end` (1 or 2) of the records of the given FOV sizes, numbered through the file.
std::vector<Record> makeRecords(const std::vector<int>& fovSizes, int end, int length,
                                bool barcodeHere) {
    std::vector<Record> records;
    int n = 0;
    for (std::size_t f = 0; f < fovSizes.size(); ++f) {
        for (int r = 0; r < fovSizes[f]; ++r, ++n) {
            char number[16];
            std::snprintf(number, sizeof number, "%07d", n);
            Record rec;
            rec.header =
                "@" + kPrefix + fovName(static_cast<int>(f)) + number + "/" + std::to_string(end);
            rec.seq = basesOf(static_cast<unsigned>(n * 31 + end), length);
            if (barcodeHere)
                rec.seq.replace(rec.seq.size() - kBarcodeLength, kBarcodeLength, barcodeTail(n));
            rec.plus = "+";
            for (int i = 0; i < length; ++i)
                rec.qual += static_cast<char>('#' + (n + i) % 40);
            records.push_back(rec);
        }
    }
    return records;
}

std::string fastqText(const std::vector<Record>& records) {
    std::string text;
    for (const auto& r : records)
        text += r.header + "\n" + r.seq + "\n" + r.plus + "\n" + r.qual + "\n";
    return text;
}

void writePlain(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    ASSERT_EQ(std::fclose(f), 0);
}

void writeGzip(const std::string& path, const std::string& text) {
    gzFile gz = gzopen(path.c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    if (!text.empty()) {
        ASSERT_EQ(gzwrite(gz, text.data(), static_cast<unsigned>(text.size())),
                  static_cast<int>(text.size()));
    }
    ASSERT_EQ(gzclose(gz), Z_OK);
}

void writeInput(const std::string& path, const std::string& text, bool gzip) {
    if (gzip)
        writeGzip(path, text);
    else
        writePlain(path, text);
}

// ---- The routing the engine must do, modelled independently ----

// Lower-case bases match as upper case.
int mismatches(const std::string& a, const std::string& b) {
    int n = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        n += std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]));
    return n;
}

// Output slot of a record whose barcode read is `seq`: 0 undecoded, k barcode k (1 mismatch).
int slotOf(const std::string& seq) {
    const std::string tail = seq.substr(seq.size() - kBarcodeLength);
    int slot = 0, k = 0;
    for (const auto& [name, barcode] : kBarcodes) {
        ++k;
        if (mismatches(tail, barcode) <= 1)
            slot = k;
    }
    return slot;
}

// A barcode in two regions instead: bases 5-6 of read 1 and the last two of read 2, matched exactly.
constexpr int kDualAt = 4;

std::string dualBarcodeOf(const Record& r1, const Record& r2) {
    return r1.seq.substr(kDualAt, 2) + r2.seq.substr(r2.seq.size() - 2);
}

int exactSlotOf(const std::string& code) {
    int k = 0;
    for (const auto& [name, barcode] : kBarcodes) {
        ++k;
        if (mismatches(code, barcode) == 0) return k;
    }
    return 0;
}

// Cuts `length` bases (and their qualities) at `at` (negative: from the end).
Record cutBases(Record r, int at, int length) {
    const auto from = static_cast<std::size_t>(at < 0 ? static_cast<int>(r.seq.size()) + at : at);
    r.seq.erase(from, static_cast<std::size_t>(length));
    r.qual.erase(from, static_cast<std::size_t>(length));
    return r;
}

std::string recordText(const Record& r) { return r.header + "\n" + r.seq + "\n" + r.plus + "\n" + r.qual + "\n"; }

std::string recordText(Record r, bool cut) {
    return recordText(cut ? cutBases(r, -kBarcodeLength, kBarcodeLength) : r);
}

// Expected text per output file name (sorted records), for the first `count` records; `dual`: the
// paired barcode stands in two regions (dualBarcodes).
std::map<std::string, std::vector<std::string>> expectedOutputs(const std::vector<Record>& r1,
                                                                const std::vector<Record>& r2,
                                                                bool barcodes, std::size_t count,
                                                                bool paired, bool dual = false) {
    const std::vector<std::string> tags = barcodes ? std::vector<std::string>{"undecoded", "1", "2"}
                                                   : std::vector<std::string>{"read"};
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& tag : tags) {
        if (paired) {
            out[kFilePrefix + "_" + tag + "_1.fq.gz"];
            out[kFilePrefix + "_" + tag + "_2.fq.gz"];
        } else {
            out[kFilePrefix + "_" + tag + ".fq.gz"];
        }
    }
    for (std::size_t i = 0; i < count && i < r1.size(); ++i) {
        const int slot = !barcodes ? 0 : dual ? exactSlotOf(dualBarcodeOf(r1[i], r2[i]))
                                              : slotOf(paired ? r2[i].seq : r1[i].seq);
        const std::string stem = kFilePrefix + "_" + tags[static_cast<std::size_t>(slot)];
        if (dual) {
            out[stem + "_1.fq.gz"].push_back(recordText(slot != 0 ? cutBases(r1[i], kDualAt, 2) : r1[i]));
            out[stem + "_2.fq.gz"].push_back(recordText(slot != 0 ? cutBases(r2[i], -2, 2) : r2[i]));
        } else if (paired) {
            out[stem + "_1.fq.gz"].push_back(recordText(r1[i], false));
            out[stem + "_2.fq.gz"].push_back(recordText(r2[i], slot != 0));
        } else {
            out[stem + ".fq.gz"].push_back(recordText(r1[i], slot != 0));
        }
    }
    for (auto& [name, records] : out)
        std::sort(records.begin(), records.end());
    return out;
}

// ---- A driver like the run's ----

struct RunResult {
    std::string openError;  // what openInputs refused; the engine did not run
    bool writeSucceeded = false;
    bool inputFailed = false;
    int endResult = -99;
};

struct RunOptions {
    std::size_t maxBatchRecords = SplitBarcode::kDefaultMaxBatchRecords;
    std::size_t maxBatchBytes = SplitBarcode::kDefaultMaxBatchBytes;
    int workers = 2;
};

// Opens the inputs named in p, then builds and runs the engine with the writer's two workers, as
// the run driver does.
RunResult driveSplit(fastqParameters p, const RunOptions& options = RunOptions()) {
    RunResult result;
    SplitBarcode::Inputs inputs;
    result.openError = SplitBarcode::openInputs(p, inputs);
    if (!result.openError.empty())
        return result;
    SplitBarcode engine(p, std::move(inputs));
    engine.maxBatchRecords = options.maxBatchRecords;
    engine.maxBatchBytes = options.maxBatchBytes;
    EXPECT_EQ(engine.init(options.workers), 0);
    std::thread w0([&] { engine.compressAndWriteDisk(0, SplitBarcode::kSplitBufferBytes); });
    std::thread w1([&] { engine.compressAndWriteDisk(1, SplitBarcode::kSplitBufferBytes); });
    engine.process();
    engine.setFinished();
    w0.join();
    w1.join();
    result.endResult = engine.endFastq();
    result.writeSucceeded = engine.writeSucceeded.load();
    result.inputFailed = engine.inputFailed.load();
    return result;
}

fastqParameters withInputs(fastqParameters p, const std::string& fq1, const std::string& fq2) {
    p.fq1 = fq1;
    p.fq2 = fq2;
    return p;
}

fastqParameters splitParams(const std::string& outDir, bool paired, bool barcodes, bool dual = false) {
    const int r2 = paired ? kRead2Length : 0;
    fastqParameters p = makeParams(outDir, kRead1Length, r2, kRead1Length + r2, kPrefix);
    p.data_mode = 1;
    if (barcodes) {
        p.barcode_info.split_barcode = true;
        p.barcode_info.barcodes = kBarcodes;
        const int start = kRead1Length + r2 - kBarcodeLength + 1;
        p.barcode_info.split_info = {{start, kBarcodeLength, 1}};
        if (dual) p.barcode_info.split_info = {{kRead1Length + r2 - 1, 2, 0}, {kDualAt + 1, 2, 0}};
    }
    return p;
}

// The file an output was written to: its final name once the run completed, else its temporary
// name (a failed run keeps what it wrote under the final name + ".partial").
std::string writtenFile(const std::string& path) {
    return fs::exists(path) ? path : path + ".partial";
}

// Every output file holds exactly the expected records, walks member by member to the end-of-file
// member, and has its fqStat file. Returns the number of data members of each file.
std::map<std::string, std::size_t> expectOutputs(
    const std::string& dir, const std::map<std::string, std::vector<std::string>>& expected) {
    std::map<std::string, std::size_t> members;
    for (const auto& [name, records] : expected) {
        const std::string path = writtenFile(dir + "/" + name);
        EXPECT_EQ(sortedRecords(inflateFile(path)), records) << name;
        members[name] = walkMembers(path).size() - 1;
        const std::string finalPath = dir + "/" + name;
        const std::string stat = writtenFile(finalPath.substr(0, finalPath.size() - 2) + "fqStat.txt");
        EXPECT_TRUE(fs::exists(stat)) << stat;
    }
    return members;
}

struct Inputs {
    std::vector<Record> r1, r2;
    std::string path1, path2;
};

Inputs makeInputs(const TempDir& dir, const std::vector<int>& fovs, bool paired, bool barcodes,
                  bool gzip) {
    Inputs in;
    in.r1 = makeRecords(fovs, 1, kRead1Length, barcodes && !paired);
    in.path1 = dir / (gzip ? "r1.fq.gz" : "r1.fq");
    if (paired) {
        in.r2 = makeRecords(fovs, 2, kRead2Length, barcodes);
        in.path2 = dir / (gzip ? "r2.fq.gz" : "r2.fq");
    }
    return in;
}

// ---- Well-formed input ----

// How the input text ends.
enum Ending { kLineFeed, kNoFinalLineFeed, kEmptyLinesAfter, kCarriageReturns };

struct GoodCase {
    const char* name;
    bool paired;
    bool gzip;
    bool barcodes;
    std::vector<int> fovs;
    std::size_t maxBatchRecords;
    std::size_t batches;  // data members expected in every non-empty output without barcodes
    std::function<void(std::vector<Record>&)> edit;  // changes applied to every read's records
    Ending ending;
    bool dual = false;  // the barcode in two regions (dualBarcodes)
};

class SplitGoodInput : public ::testing::TestWithParam<GoodCase> {};

TEST_P(SplitGoodInput, EveryRecordReachesItsOutput) {
    const GoodCase& c = GetParam();
    TempDir dir;
    Inputs in = makeInputs(dir, c.fovs, c.paired, c.barcodes, c.gzip);
    if (c.edit) {
        c.edit(in.r1);
        c.edit(in.r2);
    }
    auto text = [&](const std::vector<Record>& r) {
        std::string t = fastqText(r);
        if (c.ending == kNoFinalLineFeed)
            t.pop_back();
        if (c.ending == kEmptyLinesAfter)
            t += "\n\n";
        if (c.ending == kCarriageReturns) {  // every line ends "\r\n"; written without the "\r"
            std::string crlf;
            for (char ch : t)
                crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
            t = crlf;
        }
        return t;
    };
    writeInput(in.path1, text(in.r1), c.gzip);
    if (c.paired)
        writeInput(in.path2, text(in.r2), c.gzip);

    RunOptions options;
    options.maxBatchRecords = c.maxBatchRecords;
    const RunResult result = driveSplit(withInputs(splitParams(dir / "out", c.paired, c.barcodes, c.dual), in.path1, in.path2), options);
    EXPECT_TRUE(result.writeSucceeded);
    EXPECT_FALSE(result.inputFailed);
    EXPECT_EQ(result.endResult, 0);

    const auto members = expectOutputs(
        dir / "out", expectedOutputs(in.r1, in.r2, c.barcodes, in.r1.size(), c.paired, c.dual));
    if (!c.barcodes) {
        for (const auto& [name, count] : members)
            EXPECT_EQ(count, c.batches) << name << ": one member per batch";
    } else {
        EXPECT_TRUE(fs::exists(dir / "out/BarcodeStat.txt"));
        EXPECT_TRUE(fs::exists(dir / "out/SequenceStat.txt"));
    }
}

void renameAll(std::vector<Record>& records) {
    for (std::size_t i = 0; i < records.size(); ++i)
        records[i].header =
            "@read_" + std::to_string(i) + records[i].header.substr(records[i].header.size() - 2);
}

void longComments(std::vector<Record>& records) {
    for (auto& r : records)
        r.header += " comment:" + std::string(1500, 'x');
}

// Lines that cross the reader's buffer, one of them longer than the buffer itself.
void hugeComments(std::vector<Record>& records) {
    longComments(records);
    if (records.size() > 5)
        records[5].header += std::string(600000, 'y');
}

// Soft-masked reads: every base in lower case. They are routed as upper case and written as they came.
void lowerCaseBases(std::vector<Record>& records) {
    for (auto& r : records)
        for (char& c : r.seq)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Barcode bases 1-2 at bases 5-6 of read 1, bases 3-4 at the end of read 2 (see kDualAt).
void dualBarcodes(std::vector<Record>& records) {
    for (std::size_t i = 0; i < records.size(); ++i) {
        Record& r = records[i];
        const std::string code = barcodeTail(static_cast<int>(i));
        if (r.header.back() == '1')
            r.seq.replace(kDualAt, 2, code.substr(0, 2));
        else
            r.seq.replace(r.seq.size() - 2, 2, code.substr(2));
    }
}

void namedPlusLines(std::vector<Record>& records) {
    for (auto& r : records)
        r.plus = "+" + r.header.substr(1);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitGoodInput,
    ::testing::Values(
        GoodCase{"SingleEndTwoFovsOf3And2", false, true, false, {3, 2}, 1000000, 2, nullptr, kLineFeed},
        GoodCase{"PairedEnd4PerFov", true, true, false, {4, 4}, 1000000, 2, nullptr, kLineFeed},
        GoodCase{"PairedEndBarcodes", true, true, true, {4, 4, 5}, 1000000, 0, nullptr, kLineFeed},
        GoodCase{"SingleEndBarcodesPlain", false, false, true, {6, 1, 5}, 1000000, 0, nullptr, kLineFeed},
        GoodCase{"PairedEndPlainNoFinalLineFeed", true, false, false, {3, 2}, 1000000, 2, nullptr, kNoFinalLineFeed},
        GoodCase{"GzipNoFinalLineFeed", false, true, true, {3, 3}, 1000000, 0, nullptr, kNoFinalLineFeed},
        GoodCase{"HeadersLongerThan1000", true, true, false, {3, 2}, 1000000, 2, longComments, kLineFeed},
        GoodCase{"NamedPlusLines", false, true, true, {2, 2}, 1000000, 0, namedPlusLines, kLineFeed},
        GoodCase{"LowerCaseBasesSingleEnd", false, true, true, {4, 3}, 1000000, 0, lowerCaseBases, kLineFeed},
        GoodCase{"LowerCaseBasesPairedEnd", true, false, true, {5, 2}, 1000000, 0, lowerCaseBases, kLineFeed},
        GoodCase{"NamesWithoutFovCutByCount", true, true, false, {10}, 3, 4, renameAll, kLineFeed},
        GoodCase{"LargeFovCutByCount", true, false, false, {7, 2}, 3, 4, nullptr, kLineFeed},
        GoodCase{"LinesAcrossTheReadBuffer", false, true, false, {900, 700}, 1000000, 2, hugeComments, kLineFeed},
        GoodCase{"EmptyLinesAfterTheLastRecord", true, false, true, {3, 2}, 1000000, 0, nullptr, kEmptyLinesAfter},
        GoodCase{"ManyFovs", true, true, true, {1, 5, 2, 3, 1, 1, 4, 2, 6}, 1000000, 0, nullptr, kLineFeed},
        GoodCase{"CarriageReturnsWithBarcodes", true, false, true, {4, 5}, 1000000, 0, nullptr, kCarriageReturns},
        GoodCase{"CarriageReturnsSingleEnd", false, true, true, {3, 6}, 1000000, 0, nullptr, kCarriageReturns},
        GoodCase{"BarcodeInBothReads", true, true, true, {6, 5}, 1000000, 0, dualBarcodes, kLineFeed, true},
        GoodCase{"BarcodeInBothReadsCarriageReturns", true, false, true, {4, 7}, 1000000, 0, dualBarcodes,
                 kCarriageReturns, true}),
    [](const ::testing::TestParamInfo<GoodCase>& info) { return std::string(info.param.name); });
// clang-format on

// ---- Malformed input ----

struct BadCase {
    const char* name;
    // Changes the text of read 1 (records 0-4 of one FOV); returns the records that stay readable.
    std::function<std::size_t(std::string&)> edit;
    const char* where;  // the place named in the report (after the file name)
};

class SplitMalformedInput : public ::testing::TestWithParam<std::tuple<BadCase, bool>> {};

// Offset of line `line` (from 1) of text.
std::size_t lineStart(const std::string& text, int line) {
    std::size_t at = 0;
    for (int i = 1; i < line; ++i)
        at = text.find('\n', at) + 1;
    return at;
}

void setLine(std::string& text, int line, const std::string& value) {
    const std::size_t at = lineStart(text, line);
    text.replace(at, text.find('\n', at) - at, value);
}

void insertLine(std::string& text, int line, const std::string& value) {
    text.insert(lineStart(text, line), value + "\n");
}

void keepLines(std::string& text, int lines) { text.resize(lineStart(text, lines + 1)); }

TEST_P(SplitMalformedInput, ReportedWithFileAndLineAndRecordsBeforeWritten) {
    const BadCase& c = std::get<0>(GetParam());
    const bool paired = std::get<1>(GetParam());
    TempDir dir;
    Inputs in = makeInputs(dir, {2, 3}, paired, false, true);
    std::string text1 = fastqText(in.r1);
    const std::size_t kept = c.edit(text1);
    writeGzip(in.path1, text1);
    if (paired)
        writeGzip(in.path2, fastqText(in.r2));

    logCapture().clear();
    ::testing::internal::CaptureStderr();
    const RunResult result = driveSplit(withInputs(splitParams(dir / "out", paired, false), in.path1, in.path2));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result.inputFailed);
    EXPECT_EQ(result.endResult, 0) << "the outputs are still closed properly";
    const std::string place = in.path1 + ": " + c.where;
    EXPECT_NE(err.find(place), std::string::npos) << err;
    EXPECT_TRUE(logCapture().contains(place));
    // Paired-end too: read 2 is read up to the end of the batch cut short, and paired up to it.
    expectOutputs(dir / "out", expectedOutputs(in.r1, in.r2, false, kept, paired));
}

// The input: records 0-1 (FOV 1, lines 1-8) and 2-4 (FOV 2, lines 9-20).
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitMalformedInput,
    ::testing::Combine(
        ::testing::Values(
            BadCase{"EmptyLine", [](std::string& t) { return insertLine(t, 13, ""), std::size_t{3}; },
                    "line 13: empty line"},
            BadCase{"HeaderWithoutAt",
                    [](std::string& t) { return setLine(t, 13, "RZ4000L1C001R0020000003/1"), std::size_t{3}; },
                    "line 13: the record header does not start with '@'"},
            BadCase{"PlusLineMissing", [](std::string& t) { return setLine(t, 15, "-"), std::size_t{3}; },
                    "line 15: the third line of a record does not start with '+'"},
            BadCase{"QualityShorter", [](std::string& t) { return setLine(t, 16, "IIII"), std::size_t{3}; },
                    "line 16: sequence of 12 bases but quality of 4 characters"},
            BadCase{"EndsInsideRecord", [](std::string& t) { return keepLines(t, 18), std::size_t{4}; },
                    "line 18: the file ends inside a record (2 of its 4 lines read)"}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<BadCase, bool>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "PairedEnd" : "SingleEnd");
    });
// clang-format on

// A gzip file cut inside its compressed data: the records inflated before the cut are written,
// the cut is reported with the file and the line it interrupted.
TEST(SplitTruncatedGzip, ReportedAndRecordsBeforeWritten) {
    TempDir dir;
    Inputs in = makeInputs(dir, {400}, false, false, true);
    writeGzip(in.path1, fastqText(in.r1));
    std::string bytes = readFile(in.path1);
    bytes.resize(bytes.size() * 2 / 3);
    writePlain(in.path1, bytes);

    ::testing::internal::CaptureStderr();
    const RunResult result = driveSplit(withInputs(splitParams(dir / "out", false, false), in.path1, ""));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result.inputFailed);
    EXPECT_NE(err.find(in.path1 + ": line "), std::string::npos) << err;
    EXPECT_NE(err.find("the gzip data ends inside a member at byte " +
                       std::to_string(readFile(in.path1).size())),
              std::string::npos)
        << err;

    const std::vector<std::string> written =
        sortedRecords(inflateFile(writtenFile(dir / "out" + "/" + kFilePrefix + "_read.fq.gz")));
    EXPECT_GT(written.size(), 0u);
    EXPECT_LT(written.size(), in.r1.size());
    const auto expected = expectedOutputs(in.r1, {}, false, written.size(), false);
    EXPECT_EQ(written, expected.at(kFilePrefix + "_read.fq.gz"));
}

// Inputs that give no record to start from are refused before any output file exists.
TEST(SplitUnusableInput, RefusedBeforeAnyOutput) {
    TempDir dir;
    const std::string good = dir / "good.fq.gz";
    writeGzip(good, fastqText(makeRecords({3}, 2, kRead2Length, false)));
    writeGzip(dir / "whole.gz", fastqText(makeRecords({300}, 2, kRead2Length, false)));
    writePlain(dir / "cut20.gz", readFile(dir / "whole.gz").substr(0, 20));
    writePlain(dir / "empty.fq", "");
    writePlain(dir / "oneline.fq", "@RZ4000L1C001R0010000000/2\n");
    writePlain(dir / "header.fq", "no header\nACGT\n+\nIIII\n");
    struct Case {
        const char* name;
        std::string fq1, fq2;
        std::string report;
    };
    const Case cases[] = {
        {"missing read 1", dir / "missing_1.fq.gz", good,
         dir / "missing_1.fq.gz" + ": cannot open the FASTQ file"},
        {"missing read 2", good, dir / "missing_2.fq.gz",
         dir / "missing_2.fq.gz" + ": cannot open the FASTQ file"},
        {"read 2 of 0 bytes", good, dir / "empty.fq",
         dir / "empty.fq" + ": no complete FASTQ record in the file; read 2"},
        {"read 2 gzip cut after 20 bytes", good, dir / "cut20.gz",
         dir / "cut20.gz" + ": line 1: the gzip data ends inside a member at byte 20"},
        {"read 2 of a single line", good, dir / "oneline.fq",
         dir / "oneline.fq" + ": line 1: the file ends inside a record (1 of its 4 lines read)"},
        {"read 1 of 0 bytes, paired-end", dir / "empty.fq", good,
         dir / "empty.fq" + ": no complete FASTQ record in the file; read 1"},
        {"read 1 not FASTQ", dir / "header.fq", "",
         dir / "header.fq" + ": line 1: the record header does not start with '@'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir / "out";
        const RunResult result = driveSplit(withInputs(splitParams(out, true, true), c.fq1, c.fq2));
        EXPECT_NE(result.openError.find(c.report), std::string::npos) << result.openError;
        EXPECT_FALSE(fs::exists(out)) << "no output may exist";
    }
}

// ---- Read 1 and read 2 that do not pair ----

struct MismatchCase {
    const char* name;
    std::vector<int> fovs1, fovs2;  // record counts per FOV; FOV names follow the index
    std::vector<int> names2;        // FOV index used for each read-2 FOV (empty: the same)
    std::size_t pairedRecords;      // records written before the mismatch
    const char* report;
    bool refusedAtOpen;             // an input without records is refused before the run
};

class SplitMismatchedEnds : public ::testing::TestWithParam<MismatchCase> {};

std::vector<Record> renamedFovs(std::vector<Record> records, const std::vector<int>& sizes,
                                const std::vector<int>& names) {
    std::size_t i = 0;
    for (std::size_t f = 0; f < sizes.size(); ++f)
        for (int r = 0; r < sizes[f]; ++r, ++i)
            records[i].header.replace(1 + kPrefix.size(), 8, fovName(names[f]));
    return records;
}

TEST_P(SplitMismatchedEnds, EndsWithReportAndFailure) {
    const MismatchCase& c = GetParam();
    TempDir dir;
    Inputs in;
    in.r1 = makeRecords(c.fovs1, 1, kRead1Length, false);
    in.r2 = makeRecords(c.fovs2, 2, kRead2Length, false);
    if (!c.names2.empty())
        in.r2 = renamedFovs(in.r2, c.fovs2, c.names2);
    in.path1 = dir / "r1.fq.gz";
    in.path2 = dir / "r2.fq.gz";
    writeGzip(in.path1, fastqText(in.r1));
    writeGzip(in.path2, fastqText(in.r2));

    ::testing::internal::CaptureStderr();
    const RunResult result = driveSplit(withInputs(splitParams(dir / "out", true, false), in.path1, in.path2));
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.refusedAtOpen) {
        EXPECT_NE(result.openError.find(c.report), std::string::npos) << result.openError;
        EXPECT_FALSE(fs::exists(dir / "out"));
        return;
    }
    EXPECT_TRUE(result.inputFailed);
    EXPECT_EQ(result.endResult, 0);
    EXPECT_NE(err.find(c.report), std::string::npos) << err;
    expectOutputs(dir / "out", expectedOutputs(in.r1, in.r2, false, c.pairedRecords, true));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitMismatchedEnds,
    ::testing::Values(
        MismatchCase{"OtherFovName", {3, 2}, {3, 2}, {0, 5}, 3,
                     "FOV 'C001R002' of read 1 (", false},
        MismatchCase{"OtherOrder", {3, 3}, {3, 3}, {1, 0}, 0, "FOV 'C001R001' of read 1", false},
        MismatchCase{"Read2HasMoreOfAFov", {3, 2}, {4, 2}, {}, 0,
                     "FOV 'C001R001' of read 1 (", false},
        MismatchCase{"Read1HasMoreOfAFov", {2, 2, 2}, {1, 3, 2}, {}, 0,
                     "holds 1 records but read 1 holds more of it", false},
        MismatchCase{"Read2EndsEarly", {3, 2, 2}, {3}, {}, 3,
                     "FOV 'C001R002' of read 1", false},
        MismatchCase{"Read2EndsInsideAFov", {3, 2, 2}, {3, 1}, {}, 3,
                     "FOV 'C001R002' of read 1", false},
        MismatchCase{"Read1EndsEarly", {3}, {3, 2}, {}, 3, "FOV 'C001R002' of read 2", false},
        MismatchCase{"Read2Empty", {2, 2, 2, 2, 2, 2}, {}, {}, 0,
                     "no complete FASTQ record in the file; read 2", true},
        MismatchCase{"Read1Empty", {}, {1, 1, 1, 1, 1}, {}, 0,
                     "no complete FASTQ record in the file; read 1", true}),
    [](const ::testing::TestParamInfo<MismatchCase>& info) { return std::string(info.param.name); });
// clang-format on

// ---- Empty input ----

TEST(SplitEmptyInput, EmptyOutputsAndWarning) {
    struct Case {
        const char* name;
        std::string text;
        bool gzip;
        bool paired;
    };
    // Single-end: nothing to split is not an error (paired-end inputs without records are refused,
    // see SplitUnusableInput).
    const Case cases[] = {{"empty gzip", "", true, false},
                          {"empty plain", "", false, false},
                          {"empty lines only", "\n\n\n", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeInput(dir / "r1.fq", c.text, c.gzip);
        writeInput(dir / "r2.fq", c.text, c.gzip);
        ::testing::internal::CaptureStderr();
        const RunResult result = driveSplit(withInputs(splitParams(dir / "out", c.paired, true), dir / "r1.fq", c.paired ? dir / "r2.fq" : ""));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(result.inputFailed);
        EXPECT_TRUE(result.writeSucceeded);
        EXPECT_EQ(result.endResult, 0);
        EXPECT_NE(err.find(dir / "r1.fq" + ": no complete FASTQ record"), std::string::npos) << err;
        for (const auto& [name, records] : expectedOutputs({}, {}, true, 0, c.paired))
            EXPECT_EQ(readFile(writtenFile(dir / "out" + "/" + name)).size(), kGzipEofMemberSize) << name;
        EXPECT_TRUE(fs::exists(dir / "out/BarcodeStat.txt"));
    }
}

// ---- The default barcode region, read lengths and prefixes from the records ----

constexpr int kTail = SplitBarcode::kTailBarcodeLength;
const std::map<std::string, std::string> kTailBarcodes = {{"1", "ACGTACGTAA"}, {"2", "TTGGCCAATT"}};

// Paired-end records whose read 2 ends with barcode 1 or 2 (alternating); read 2 is `length(i)`
// bases long.
Inputs tailInputs(const TempDir& dir, int count, const std::function<int(int)>& length) {
    Inputs in;
    in.r1 = makeRecords({count}, 1, kRead1Length, false);
    in.r2 = makeRecords({count}, 2, 120, false);
    for (int i = 0; i < count; ++i) {
        Record& r = in.r2[static_cast<std::size_t>(i)];
        const int n = length(i);
        r.seq = r.seq.substr(0, static_cast<std::size_t>(n - kTail)) +
                kTailBarcodes.at(i % 2 == 0 ? "1" : "2");
        r.qual = r.qual.substr(0, static_cast<std::size_t>(n));
    }
    in.path1 = dir / "r1.fq.gz";
    in.path2 = dir / "r2.fq.gz";
    writeGzip(in.path1, fastqText(in.r1));
    writeGzip(in.path2, fastqText(in.r2));
    return in;
}

fastqParameters tailParams(const std::string& out, const Inputs& in) {
    fastqParameters p = withInputs(makeParams(out, 0, 0, 0, kPrefix), in.path1, in.path2);
    p.compress_level = 2;
    p.barcode_info.split_barcode = true;
    p.barcode_info.barcodes = kTailBarcodes;
    return p;  // no region: the default
}

// Without -b the barcode is the last 10 bases of each pair as it is: a short first record, reads
// trimmed at their 5' end by 0-20 bases and reads longer than the first all decode.
TEST(SplitDefaultRegion, LastTenBasesOfEachPair) {
    struct Case {
        const char* name;
        std::function<int(int)> length;  // read-2 length of record i
    };
    const Case cases[] = {
        {"short first record", [](int i) { return i == 0 ? 30 : 80; }},
        {"5' trimmed by 0-20", [](int i) { return 80 - (i * 7) % 21; }},
        {"growing", [](int i) { return 20 + i % 61; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Inputs in = tailInputs(dir, 300, c.length);
        ::testing::internal::CaptureStderr();
        const RunResult result = driveSplit(tailParams(dir / "out", in));
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(result.openError, "");
        EXPECT_EQ(result.endResult, 0);
        EXPECT_FALSE(result.inputFailed);
        EXPECT_EQ(err.find("matched no barcode"), std::string::npos) << err;
        for (const char* name : {"1", "2"}) {
            const auto written = sortedRecords(
                inflateFile(dir / "out" + "/" + kFilePrefix + "_" + name + "_2.fq.gz"));
            std::vector<std::string> expected;
            for (std::size_t i = (name[0] == '1' ? 0 : 1); i < in.r2.size(); i += 2) {
                Record r = in.r2[i];
                r.seq.resize(r.seq.size() - kTail);
                r.qual.resize(r.qual.size() - kTail);
                expected.push_back(recordText(r, false));
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(written, expected) << name;
        }
        EXPECT_EQ(inflateFile(dir / "out" + "/" + kFilePrefix + "_undecoded_2.fq.gz"), "");
    }
}

// Barcode strings are counted the same whichever way they are looked up (by letter code when they
// hold only A, C, G, T and N, by text otherwise): lower case as upper case, N as N, other
// characters as they are; keys with their barcode, others as undecoded.
TEST(SplitBarcodeStatistics, EveryStringCountedOnceAsItReads) {
    const std::vector<std::string> tails = {"ACGTACGTAA", "acgtacgtaa", "ACGTACGTAT", "ACGTACGTAN",
                                            "ACGTACG.AA", "RRRRRRRRRR", "GGGGGGGGGG", "ggggggggGG",
                                            "TTGGCCAATT", "TTGGCCAATT"};
    TempDir dir;
    Inputs in = tailInputs(dir, static_cast<int>(tails.size()), [](int) { return 60; });
    for (std::size_t i = 0; i < tails.size(); ++i) {
        Record& r = in.r2[i];
        r.seq = r.seq.substr(0, r.seq.size() - kTail) + tails[i];
    }
    writeGzip(in.path2, fastqText(in.r2));
    ::testing::internal::CaptureStderr();
    const RunResult result = driveSplit(tailParams(dir / "out", in));
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(result.endResult, 0);
    std::map<std::string, std::string> lines;  // string -> "barcode count"
    std::istringstream stat(readFile(dir / "out/SequenceStat.txt"));
    std::string line;
    std::getline(stat, line);  // header
    while (std::getline(stat, line)) {
        std::istringstream fields(line);
        std::string seq, name, count;
        fields >> seq >> name >> count;
        lines[seq] = name + " " + count;
    }
    // Barcode 1 is ACGTACGTAA (one mismatch allowed; a mismatch is one of A, C, G, T, N), barcode
    // 2 TTGGCCAATT.
    const std::map<std::string, std::string> expected = {
        {"ACGTACGTAA", "barcode1 2"},  {"ACGTACGTAT", "barcode1 1"},  {"ACGTACGTAN", "barcode1 1"},
        {"ACGTACG.AA", "undecoded 1"}, {"RRRRRRRRRR", "undecoded 1"}, {"GGGGGGGGGG", "undecoded 2"},
        {"TTGGCCAATT", "barcode2 2"},
    };
    EXPECT_EQ(lines, expected);
}

std::string oneRecord(const std::string& name, int length, const std::string& lineEnd = "\n") {
    return "@" + name + lineEnd + std::string(static_cast<std::size_t>(length), 'A') + lineEnd + "+" +
           lineEnd + std::string(static_cast<std::size_t>(length), 'I') + lineEnd;
}

// What the run takes from the first records: read prefix, read lengths and the default region.
TEST(SplitOpenInputs, PrefixLengthsAndDefaultRegionFromTheRecords) {
    struct Case {
        const char* name;
        bool gzip;
        std::string fq1, fq2;  // fq2 empty: single-end
        std::vector<int> region;  // given with -b (start + 1, length, mismatches); empty: default
        std::string prefix;
        int read1, read2;
        std::vector<int> regions;
    };
    const std::string longName(200000, 'x');
    const Case cases[] = {
        {"plain SE", false, oneRecord("S1L1C001R0010000001/1", 100), "", {}, "S1L1", 100, 0, {91, 10, 1}},
        {"gzip PE", true, oneRecord("V3L2C012R0340000001/1", 100), oneRecord("V3L2C012R0340000001/2", 110),
         {}, "V3L2", 100, 110, {201, 10, 1}},
        {"explicit region", false, oneRecord("S1L1C001R0010000001", 100), "", {91, 10, 1}, "S1L1", 100, 0,
         {91, 10, 1}},
        {"last C###R### wins", false, oneRecord("AC001R002BC003R004_5", 50), "", {}, "AC001R002B", 50, 0,
         {41, 10, 1}},
        {"no FOV in name: the file name", false, oneRecord("read1", 30), "", {}, "in", 30, 0, {21, 10, 1}},
        {"very long name: the file name", true, oneRecord(longName + "C001R001", 20), "", {}, "in", 20, 0,
         {11, 10, 1}},
        {"CRLF line ends", false, oneRecord("S1L1C001R0010000001/1", 10, "\r\n"),
         oneRecord("S1L1C001R0010000001/2", 30, "\r\n"), {}, "S1L1", 10, 30, {31, 10, 1}},
        {"longest of the first records", false,
         oneRecord("S1L1C001R0010000001/1", 10) + oneRecord("S1L1C001R0010000002/1", 70) +
             oneRecord("S1L1C001R0010000003/1", 40),
         "", {}, "S1L1", 70, 0, {61, 10, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fastqParameters p = makeParams(dir / "out", 0, 0, 0, "");
        p.fq1 = dir / (c.gzip ? "in_1.fq.gz" : "in_1.fq");
        writeInput(p.fq1, c.fq1, c.gzip);
        if (!c.fq2.empty()) {
            p.fq2 = dir / (c.gzip ? "in_2.fq.gz" : "in_2.fq");
            writeInput(p.fq2, c.fq2, c.gzip);
        }
        if (!c.region.empty())
            p.barcode_info.split_info.push_back({c.region[0], c.region[1], c.region[2]});
        SplitBarcode::Inputs inputs;
        ASSERT_EQ(SplitBarcode::openInputs(p, inputs), "");
        EXPECT_EQ(p.read_prefix, c.prefix);
        EXPECT_EQ(p.read1_length, c.read1);
        EXPECT_EQ(p.read2_length, c.read2);
        EXPECT_EQ(p.total_length, c.read1 + c.read2);
        std::vector<int> flat;
        for (const splitInfo& s : p.barcode_info.split_info)
            flat.insert(flat.end(), {s.startCycle, s.length, s.mismatchNum});
        EXPECT_EQ(flat, c.regions);
        EXPECT_EQ(inputs.tailRegion, c.region.empty());
    }
}

TEST(SplitDefaultRegion, ReadLengthsAreTheLongestOfTheFirstRecords) {
    TempDir dir;
    const Inputs in = tailInputs(dir, 50, [](int i) { return i == 0 ? 30 : 40 + i; });
    fastqParameters p = tailParams(dir / "out", in);
    SplitBarcode::Inputs inputs;
    ASSERT_EQ(SplitBarcode::openInputs(p, inputs), "");
    EXPECT_EQ(p.read1_length, kRead1Length);
    EXPECT_EQ(p.read2_length, 89);
    EXPECT_EQ(p.total_length, kRead1Length + 89);
    ASSERT_EQ(p.barcode_info.split_info.size(), 1u);
    EXPECT_EQ(p.barcode_info.split_info[0].length, kTail);
    EXPECT_TRUE(inputs.tailRegion);
}

// A run where most pairs match no barcode succeeds and says why that may be.
TEST(SplitDefaultRegion, MostlyUndecodedIsToldWithItsLikelyCauses) {
    TempDir dir;
    const Inputs in = tailInputs(dir, 100, [](int) { return 60; });
    fastqParameters p = tailParams(dir / "out", in);
    p.reverse = true;  // the list read the wrong way round
    ::testing::internal::CaptureStderr();
    const RunResult result = driveSplit(p);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.endResult, 0);
    EXPECT_FALSE(result.inputFailed);
    for (const char* part : {"100 of 100 read pairs (100.0 %) matched no barcode",
                             "the last 10 bases of read 2", "-r is given", "barcode list"})
        EXPECT_NE(err.find(part), std::string::npos) << part << "\n" << err;
}

TEST(SplitPrefix, FromReadNamesOrElseFromTheFileName) {
    struct Case {
        const char* header;
        const char* file;
        const char* prefix;
    };
    const Case cases[] = {
        {"@S1L1C001R0010000000/1", "x.fq.gz", "S1L1"},
        {"@r0000001/1", "sample_1.fq.gz", "sample"},
        {"@A00123:8:H7ABCDEFX:1:1101:1000:2000 1:N:0:ACGT", "run7_R1.fastq.gz", "run7"},
        {"@../../escL1C001R0010000000/1", "lane_1.fq", "lane"},
        {"@a/bL1C001R0010000000/1", "lane.fq", "lane"},
        {"@.hiddenL1C001R0010000000/1", ".x_1.fq", "x"},
        {"@read/1", "-", "split"},
        {"@read/1", "/dev/fd/63", "split"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        const bool fromName = std::string(c.prefix) == "S1L1";
        EXPECT_EQ(SplitBarcode::readPrefixOf(c.header), fromName ? "S1L1" : "");
        const std::string file = c.file;
        const std::string path = file == "-" || file[0] == '/' ? file : "/data/" + file;
        if (!fromName) {
            EXPECT_EQ(SplitBarcode::prefixFromFileName(path), c.prefix);
        }
    }
}

// Output names never start with '_' or '.', and stay inside the output folder.
TEST(SplitPrefix, OutputNamesStayInsideTheFolder) {
    for (const char* header : {"@r0000001/1", "@../../escL1C001R0010000000/1", "@LibL1/1"}) {
        SCOPED_TRACE(header);
        TempDir dir;
        const std::string out = dir / "a/b";
        fs::create_directories(out);
        writePlain(dir / "reads_1.fq", std::string(header) + "\nACGTACGT\n+\nIIIIIIII\n");
        fastqParameters p = withInputs(makeParams(out, 0, 0, 0, ""), dir / "reads_1.fq", "");
        const RunResult result = driveSplit(p);
        EXPECT_EQ(result.endResult, 0);
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dir.str()))
            if (fs::is_regular_file(e.path()) && e.path().parent_path() != fs::path(dir.str()))
                names.push_back(e.path().string());
        ASSERT_FALSE(names.empty());
        for (const auto& name : names) {
            EXPECT_EQ(fs::path(name).parent_path(), fs::path(out)) << name;
            const std::string base = fs::path(name).filename().string();
            EXPECT_NE(base[0], '_') << name;
            EXPECT_NE(base[0], '.') << name;
            EXPECT_EQ(base.rfind("reads", 0), 0u) << name;
        }
    }
}

TEST(SplitFovId, TakenAfterThePrefixWhenShapedLikeOne) {
    struct Case {
        const char* header;
        std::size_t prefixLen;
        const char* id;
    };
    const Case cases[] = {{"@RZ4000L1C001R0020000003/1", 9, "C001R002"},
                          {"@RZ4000L1C012R345", 9, "C012R345"},
                          {"@RZ4000L1C01R0020000003/1", 9, ""},
                          {"@RZ4000L1C001", 9, ""},
                          {"@read_17/1", 9, ""},
                          {"@X", 1, ""}};
    for (const Case& c : cases)
        EXPECT_EQ(SplitBarcode::fovIdOf(c.header, c.prefixLen), c.id) << c.header;
}

}  // namespace
