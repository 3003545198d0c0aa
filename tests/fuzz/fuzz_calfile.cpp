// libFuzzer target: the CAL file loader on arbitrary bytes.
//
// Input layout: 10 settings bytes, then the CAL file itself.
//   0  path: 14 a directory, 15 a missing file, anything else the file
//   1  total cycles (signed)        2  end cycle of read 1 (signed)   3  end cycle of read 2 (signed)
//   4  run header: 1 DNB number + 1, 2 other encoding, 3 other quality table, else the file's own
//   5  slot buffer: 1 one byte short, else exactly the size the settings need
//   6  filter mode (0-6)            7  read-1 length (0: single-end)   8, 9 filter cycles of reads 1, 2
// The loaded cycles are checked against the file's bytes, then decoded by the call decoder, whose
// output must be FASTQ letters and printable qualities.
#include <algorithm>
#include <cstring>
#include <vector>

#include "calToFastq.h"
#include "fuzzCommon.h"

namespace {

// Slot buffers above this are not allocated; the loader must refuse a file that does not fit.
constexpr size_t kMaxBufferBytes = size_t(4) << 20;

struct RunChoice {
    int pathKind = 0;
    CalLoadSettings settings;
    int headChange = 0;
    bool shortBuffer = false;
    FilterSettings filter;
    int read1Length = 0;
};

RunChoice takeRunChoice(fuzz::ByteTaker& in) {
    RunChoice r;
    r.pathKind = in.byte() % 16;
    r.settings.totalCycles = static_cast<int8_t>(in.byte());
    r.settings.endCycleRead1 = static_cast<int8_t>(in.byte());
    r.settings.endCycleRead2 = static_cast<int8_t>(in.byte());
    r.headChange = in.byte() % 8;
    r.shortBuffer = in.byte() % 8 == 1;
    r.filter.mode = in.byte() % 7;
    r.read1Length = in.byte() % 64;
    r.filter.cyc1 = in.byte() % 64;
    r.filter.cyc2 = in.byte() % 64;
    r.filter.quality1 = r.filter.quality2 = 10;
    r.filter.errorNum1 = r.filter.errorNum2 = 2;
    return r;
}

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The run header the file is loaded against: the file's own, or one that differs from it.
CalFileHead runHead(const CalFileHead& fileHead, bool parsed, int change) {
    CalFileHead h = fileHead;
    if (!parsed) {  // a file without a usable header still gets loaded against a plain run
        h = CalFileHead{};
        h.dnbNumber = 4;
        h.qualityTableFlag = 0;
        return h;
    }
    if (change == 1) h.dnbNumber += 1;
    if (change == 2) {
        h.qualityTableFlag = h.qualityTableFlag > 0 ? 0 : 1;
        h.twoBitMode = h.twoBitMode ? 0 : 1;
    }
    if (change == 3) h.qualityTable[1] ^= 0x5A;
    return h;
}

// File cycles (0-based) in slot order: the first needed cycles without the dropped ones.
std::vector<int> keptCycles(const CalLoadSettings& s) {
    std::vector<int> kept;
    for (int c = 0; c < calCyclesNeeded(s); ++c)
        if (c + 1 != s.endCycleRead1 && c + 1 != s.endCycleRead2) kept.push_back(c);
    return kept;
}

void checkLoaded(const uint8_t* file, size_t fileSize, const CalLoadSettings& s,
                 const std::vector<unsigned char>& buffer) {
    const size_t block = calBlockSize(s.head.dnbNumber, s.head.twoBitMode);
    const size_t dataStart = s.head.qualityTableFlag > 0 ? kCalTableHeadSize : kCalPlainHeadSize;
    const std::vector<int> kept = keptCycles(s);
    FUZZ_CHECK(kept.size() == size_t(s.totalCycles), "kept cycles differ from the total");
    for (size_t j = 0; j < kept.size(); ++j) {
        const size_t from = dataStart + size_t(kept[j]) * block;
        FUZZ_CHECK(from + block <= fileSize, "a cycle block past the end of the file was loaded");
        FUZZ_CHECK(std::memcmp(buffer.data() + j * block, file + from, block) == 0,
                   "slot cycle " + std::to_string(j) + " is not file cycle " + std::to_string(kept[j]));
    }
}

void decode(const RunChoice& r, const CalLoadSettings& s, const std::vector<unsigned char>& buffer) {
    const int T = s.totalCycles;
    const int N = static_cast<int>(s.head.dnbNumber);
    const bool paired = r.read1Length > 0 && r.read1Length < T;
    const int read1 = paired ? r.read1Length : T;
    const CycleFilterTable table = buildCycleFilterTable(r.filter, read1, T - read1, T, paired, 0);
    std::string bases(size_t(T) * N, '\0');
    std::string quals(size_t(T) * N, '\0');
    std::vector<unsigned int> words(size_t(N), 0);
    transCPU(bases.data(), quals.data(), buffer.data(), words.data(), T, N, table.read2Start,
             s.head.twoBitMode, s.head.qualityTable, table, r.filter.mode);
    for (size_t i = 0; i < bases.size(); ++i) {
        FUZZ_CHECK(std::strchr("ACGTN", bases[i]) && bases[i], "base letter " + std::to_string(bases[i]));
        FUZZ_CHECK(quals[i] >= 33 && quals[i] <= 126, "quality character " + std::to_string(quals[i]));
    }
}

const std::string& pathFor(int kind, fuzz::MemFile& file) {
    static const std::string dir = fuzz::scratchDir();
    static const std::string missing = fuzz::scratchDir() + "/missing.cal";
    if (kind == 14) return dir;
    if (kind == 15) return missing;
    return file.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MemFile file;
    static Tarn::Log::Logger log("fuzz.calfile");
    static const bool quiet = (fuzz::quietLogging("fuzz", Tarn::Log::SEV_TRACE), true);
    (void)quiet;

    fuzz::ByteTaker in(data, size);
    const RunChoice r = takeRunChoice(in);
    const uint8_t* content = in.rest();
    const size_t contentSize = in.restSize();
    file.hold(content, contentSize);
    const std::string& path = pathFor(r.pathKind, file);
    const bool isFile = r.pathKind < 14;

    const uint32_t dnb = getDnbNumberFromCalFile(path);
    if (isFile) FUZZ_CHECK(dnb == (contentSize >= 4 ? le32(content) : 0xFFFFFFFFu), "DNB number");

    CalFileHead fileHead;
    std::string why;
    const bool parsed = parseCalFileHead(path, fileHead, &why);
    FUZZ_CHECK(parsed == (fileHead.qualityTableFlag >= 0), "usable-header mark");
    if (!parsed) FUZZ_CHECK(why.find(path) != std::string::npos, "reason without the file name: " + why);

    CalLoadSettings s = r.settings;
    s.head = runHead(fileHead, parsed, r.headChange);
    const size_t need = size_t(std::max(s.totalCycles, 0)) * calBlockSize(s.head.dnbNumber, s.head.twoBitMode);
    size_t bytes = std::min(need, kMaxBufferBytes);
    if (r.shortBuffer && bytes > 0) --bytes;
    std::vector<unsigned char> buffer(bytes);
    why.clear();
    const int rc = readAllCycleCal(path, buffer.data(), buffer.size(), s, log, &why);
    if (rc < 0) {
        FUZZ_CHECK(rc == -1, "result " + std::to_string(rc));
        FUZZ_CHECK(why.find(path) != std::string::npos, "reason without the file name: " + why);
        return 0;
    }
    FUZZ_CHECK(rc == s.totalCycles, "result " + std::to_string(rc));
    FUZZ_CHECK(isFile && parsed && bytes == need, "a load that should have failed succeeded");
    // The quality table is part of the encoding in 2-bit-quality mode only.
    const bool differs = r.headChange == 1 || r.headChange == 2 || (r.headChange == 3 && s.head.twoBitMode);
    FUZZ_CHECK(!differs, "a file unlike the run's header was loaded");
    checkLoaded(content, contentSize, s, buffer);
    decode(r, s, buffer);
    return 0;
}
