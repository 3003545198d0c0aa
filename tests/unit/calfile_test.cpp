// CAL files: header parsing, DNB number, whole-file loading with end-cycle dropping, rejection of
// bad files, the reader slots, and round trips of generated lanes through the loader.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "calFixture.h"
#include "calToFastq.h"

namespace {

// One logger passed to every readAllCycleCal call and to each CalReadSlots below; the failure
// texts the tests check come back through the optional `why` string.
Tarn::Log::Logger testLog("writefastq.writeFastq");

// ---- header -----------------------------------------------------------------------------------

struct HeadCase {
    const char* name;
    std::string bytes;  // file content; "<dir>" makes a directory, "<none>" no file
    // Expected return value of parseCalFileHead for this file.
    bool usable;
    uint32_t dnbs;
    int16_t cycles;
    // Expected qualityTableFlag after parsing; -1 in every unusable case, since the test checks it
    // even when parsing fails.
    int16_t flag;
    int16_t twoBit;
    int table4;  // expected qualityTable[4]
    // Expected qualityTable[40].
    int table40;
};

std::vector<HeadCase> headCases() {
    // Entry k holds k + 1, so the "tableEightBit" case expects qualityTable[4] = 5 and
    // qualityTable[40] = 41.
    std::vector<uint8_t> eightBitTable(64);
    for (int k = 0; k < 64; ++k) eightBitTable[k] = static_cast<uint8_t>(k + 1);
    // Files without a stored table ("plain", and the negative flag) expect qualityTable[4] = 4 and
    // [40] = 40. A negative stored flag is expected to come back as 0: rawHead(5, 3, -2) writes
    // -2, and the case expects flag 0 with no table bytes.
    return {
        {"plain", calfix::rawHead(400000, 150, 0), true, 400000, 150, 0, 0, 4, 40},
        {"negativeFlagMeansNoTable", calfix::rawHead(5, 3, -2), true, 5, 3, 0, 0, 4, 40},
        {"tableEightBit", calfix::rawHead(7, 20, 1, eightBitTable), true, 7, 20, 1, 0, 5, 41},
        {"tableTwoBit", calfix::rawHead(5, 9, 1, {0, 10, 25, 36}), true, 5, 9, 1, 1, 0, 0},
        {"empty", "", false, 0, 0, -1, 0, 0, 0},
        {"headerCutShort", calfix::rawHead(5, 3, 0).substr(0, 5), false, 0, 0, -1, 0, 0, 0},
        {"tableCutShort", calfix::rawHead(5, 3, 1, {0, 1, 2, 3}).substr(0, 30), false, 0, 0, -1, 0, 0, 0},
        {"directory", "<dir>", false, 0, 0, -1, 0, 0, 0},
        {"missing", "<none>", false, 0, 0, -1, 0, 0, 0},
    };
}

// All cases share one scratch directory, each under a file name built from its case name, so no
// case sees another's file.
TEST(CalFileHead, ParsesEveryHeaderKind) {
    calfix::TempDir dir;
    for (const HeadCase& c : headCases()) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".cal");
        if (c.bytes == "<dir>") {
            std::filesystem::create_directory(path);
        } else if (c.bytes != "<none>") {
            calfix::writeBytes(path, c.bytes);
        }
        CalFileHead head;
        std::string why;
        // The flag is compared before the usable branch, so a failed parse must still leave
        // qualityTableFlag at -1.
        EXPECT_EQ(parseCalFileHead(path, head, &why), c.usable);
        EXPECT_EQ(head.qualityTableFlag, c.flag);
        if (!c.usable) {
            // Every rejection text must name the file it is about.
            EXPECT_NE(why.find(path), std::string::npos) << why;
            continue;
        }
        EXPECT_EQ(head.dnbNumber, c.dnbs);
        EXPECT_EQ(head.cycleNumber, c.cycles);
        EXPECT_EQ(head.twoBitMode, c.twoBit);
        EXPECT_EQ(head.qualityTable[4], c.table4);
        EXPECT_EQ(head.qualityTable[40], c.table40);
    }
}

// The number is read little-endian from bytes 0..3, so 0x01020304 round-trips through rawHead. A
// missing or short file must give 0xFFFFFFFF.
TEST(CalFileHead, DnbNumberIsTheFirstFourBytes) {
    calfix::TempDir dir;
    calfix::writeBytes(dir.file("a.cal"), calfix::rawHead(0x01020304u, 2, 0));
    // The literal goes through a C string, so the file holds only the byte 0x05; either way it is
    // shorter than four bytes.
    calfix::writeBytes(dir.file("short.cal"), "\x05\x00");
    EXPECT_EQ(getDnbNumberFromCalFile(dir.file("a.cal")), 0x01020304u);
    EXPECT_EQ(getDnbNumberFromCalFile(dir.file("missing.cal")), 0xFFFFFFFFu);
    EXPECT_EQ(getDnbNumberFromCalFile(dir.file("short.cal")), 0xFFFFFFFFu);
}

TEST(CalFileHead, BlockSizeAndNames) {
    // 9 = 4 + 5: in 8-bit mode each of the 5 DNBs takes one byte after four leading bytes.
    EXPECT_EQ(calBlockSize(5, 0), 9u);
    EXPECT_EQ(calBlockSize(5, 1), 7u);  // 4 + 3: the fifth DNB is the high nibble of byte 2
    EXPECT_EQ(calBlockSize(4, 1), 6u);
    // Column and row are zero-padded to three digits each.
    EXPECT_EQ(calFovName(fovInfo{1, 12}), "C001R012");
    EXPECT_EQ(calFovName(fovInfo{123, 7}), "C123R007");
}

// ---- loading ----------------------------------------------------------------------------------

CalLoadSettings settingsFor(const std::string& path, int total, int e1, int e2) {
    // The run's header is taken from the very file that is loaded, so header checks in the loader
    // pass. EXPECT rather than ASSERT, because the helper returns a value.
    CalLoadSettings s;
    EXPECT_TRUE(parseCalFileHead(path, s.head));
    s.totalCycles = total;
    s.endCycleRead1 = e1;
    s.endCycleRead2 = e2;
    return s;
}

struct LoadCase {
    const char* name;
    bool twoBit;
    bool table;  // 8-bit file with a quality table: blocks start at offset 1024
    uint32_t dnbs;
    int stored;  // cycle blocks in the file
    int total;   // cycles the run keeps
    // 1-based numbers of the stored cycle blocks to drop, one at the end of each read; 0 drops
    // nothing.
    int e1, e2;
};

class CalLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(CalLoad, BufferHoldsTheKeptBlocksBackToBack) {
    const LoadCase& c = GetParam();
    calfix::TempDir dir;
    callane::LaneSpec lane = calfix::smallLane(dir.path(), c.dnbs, c.stored, c.twoBit);
    lane.writeTable = c.table;
    const callane::FovCalls f = calfix::writeFov(lane);
    const std::string path = callane::calFilePath(lane, 1, 1);
    const CalLoadSettings s = settingsFor(path, c.total, c.e1, c.e2);
    const size_t blockSize = calBlockSize(c.dnbs, c.twoBit);
    // Filled with 0xAB so that any byte the loader leaves unwritten shows up as a mismatch.
    std::vector<unsigned char> buffer(size_t(c.total) * blockSize, 0xAB);
    std::string why;
    // The loader returns the number of kept cycles, here the run's total, after dropping the
    // end-cycle blocks.
    ASSERT_EQ(readAllCycleCal(path, buffer.data(), buffer.size(), s, testLog, &why), c.total) << why;
    std::string want;
    // Walks total plus one extra block per drop. For "dropRead1End" (total 10, e1 6) that is 11
    // blocks, with index 5 skipped, leaving 10. For "moreStoredThanNeeded" only 10 of the 14
    // stored blocks are walked, so the trailing 4 must be ignored.
    for (int cycle = 0; cycle < c.total + (c.e1 != 0) + (c.e2 != 0); ++cycle) {
        if (cycle + 1 != c.e1 && cycle + 1 != c.e2) want += callane::calBlock(lane, f, cycle);
    }
    // The expected buffer must be exactly full: total blocks of blockSize bytes each.
    ASSERT_EQ(want.size(), buffer.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), reinterpret_cast<const char*>(buffer.data())));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CalLoad,
    ::testing::Values(LoadCase{"plain", false, false, 6, 10, 10, 0, 0},
                      LoadCase{"moreStoredThanNeeded", false, false, 6, 14, 10, 0, 0},
                      LoadCase{"tableAtOffset1024", false, true, 6, 10, 10, 0, 0},
                      LoadCase{"twoBitOddDnbs", true, false, 5, 10, 10, 0, 0},
                      LoadCase{"dropRead1End", false, false, 6, 11, 10, 6, 0},
                      LoadCase{"dropRead2End", false, false, 6, 11, 10, 0, 11},
                      LoadCase{"dropBoth", true, false, 7, 12, 10, 4, 12},
                      LoadCase{"dropFirstCycle", false, false, 3, 9, 8, 1, 0},
                      // 150 cycles with read 1 ending at 101: 151 blocks, block 101 skipped.
                      LoadCase{"hundredAndOne", false, false, 3, 151, 150, 101, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- bad files --------------------------------------------------------------------------------

struct BadCase {
    const char* name;
    // Makes the file at `path` of a run with 5 DNBs, 8-bit, 10 cycles; may change the settings.
    void (*make)(const std::string& path, const calfix::TempDir& dir, CalLoadSettings& s);
    const char* message;  // part of the warning
};

// The bad lane is generated in a sibling "other" workspace, so its files never overwrite the path
// under test; copyFovTo then copies its one FOV onto that path.
callane::LaneSpec badLane(const calfix::TempDir& dir, uint32_t dnbs, int cycles, bool twoBit) {
    return calfix::smallLane(dir.path() + "/other", dnbs, cycles, twoBit);
}
void copyFovTo(const callane::LaneSpec& lane, const std::string& path) {
    // Generates FOV (1, 1) with its directories first, then overwrites `path` with a copy.
    calfix::writeFov(lane);
    std::filesystem::copy_file(callane::calFilePath(lane, 1, 1), path,
                               std::filesystem::copy_options::overwrite_existing);
}

// Each case runs against the settings set up in the test: 5 DNBs, 8-bit, flag 0, 10 cycles.
const BadCase kBadCases[] = {
    {"missing", [](const std::string&, const calfix::TempDir&, CalLoadSettings&) {},
     "Error: Cannot open the  one cycle call file to read"},
    {"directory",
     [](const std::string& p, const calfix::TempDir&, CalLoadSettings&) { std::filesystem::create_directory(p); },
     "is a directory"},
    {"empty", [](const std::string& p, const calfix::TempDir&, CalLoadSettings&) { calfix::writeBytes(p, ""); },
     "header cut short (0 of 8 bytes, empty file)"},
    {"truncatedInsideBlock",
     [](const std::string& p, const calfix::TempDir& d, CalLoadSettings&) {
         copyFovTo(badLane(d, 5, 10, false), p);
         std::filesystem::resize_file(p, 8 + 3 * 9 + 4);  // three blocks and part of the fourth
     },
     "fread cal file error,err code : 31"},
    {"fewerCycles",
     [](const std::string& p, const calfix::TempDir& d, CalLoadSettings&) { copyFovTo(badLane(d, 5, 8, false), p); },
     "error writeFq parameter, real cycle in fq:8 user input cycle:10"},
    {"fewerCyclesThanDropsNeed",
     [](const std::string& p, const calfix::TempDir& d, CalLoadSettings& s) {
         copyFovTo(badLane(d, 5, 10, false), p);
         // One dropped end cycle makes the run need 10 + 1 = 11 stored blocks, but the file has
         // 10, hence "user input cycle:11".
         s.endCycleRead1 = 4;
     },
     "real cycle in fq:10 user input cycle:11"},
    {"otherDnbNumber",
     [](const std::string& p, const calfix::TempDir& d, CalLoadSettings&) { copyFovTo(badLane(d, 7, 10, false), p); },
     "DNB number 7 differs from the run's 5"},
    {"otherEncoding",
     [](const std::string& p, const calfix::TempDir& d, CalLoadSettings&) { copyFovTo(badLane(d, 5, 10, true), p); },
     "encoding (quality-table flag 1, 2-bit mode 1) differs from the run's (quality-table flag 0, 2-bit mode 0)"},
    {"tableCutShort",
     [](const std::string& p, const calfix::TempDir&, CalLoadSettings&) {
         // With flag 1, rawHead yields 1024 bytes. Cutting at 40 keeps the 8 fixed bytes and 32 of
         // the 64 table bytes.
         calfix::writeBytes(p, calfix::rawHead(5, 10, 1, {0, 1, 2, 3}).substr(0, 40));
     },
     "quality table cut short (32 of 64 bytes)"},
    {"endCyclesOutOfOrder",
     [](const std::string& p, const calfix::TempDir& d, CalLoadSettings& s) {
         // The 12 stored blocks are enough for 10 kept cycles plus two drops, so only the order of
         // the end cycles can fail.
         copyFovTo(badLane(d, 5, 12, false), p);
         s.endCycleRead1 = 9;
         s.endCycleRead2 = 5;
     },
     "end cycle of read 1 (9) does not lie before that of read 2 (5)"},
};

TEST(CalLoadRejects, EachBadFileWithItsMessage) {
    for (const BadCase& c : kBadCases) {
        SCOPED_TRACE(c.name);
        calfix::TempDir dir;
        CalLoadSettings s;
        s.head.dnbNumber = 5;
        s.head.qualityTableFlag = 0;
        s.totalCycles = 10;
        const std::string path = dir.file("C001R001.cal");
        c.make(path, dir, s);
        // Sized for 10 cycles of 5 DNBs at 8 bits; no case changes totalCycles.
        std::vector<unsigned char> buffer(size_t(s.totalCycles) * calBlockSize(5, 0), 0);
        std::string why;
        EXPECT_EQ(readAllCycleCal(path, buffer.data(), buffer.size(), s, testLog, &why), -1);
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
        EXPECT_NE(why.find(path), std::string::npos) << why;
    }
}

// The run's header is the layout most CAL files share: one odd file, even the first of the list,
// is then the one dropped at loading instead of every other FOV.
TEST(CalRunHeader, LayoutMostFilesShare) {
    // The two 2-bit headers differ only in their quality tables.
    const std::string twoBitA = calfix::rawHead(5, 9, 1, {0, 10, 25, 36});
    const std::string twoBitB = calfix::rawHead(5, 9, 1, {0, 12, 27, 40});
    const struct {
        const char* name;
        std::vector<std::string> files;  // FOVs C001R001.. in list order; "<dir>", "<none>" as above
        // usable: expected return count of usable files; others: expected count of usable files
        // whose layout differs from the chosen one.
        int usable, others;
        uint32_t dnbs;
        int twoBit, table1;  // expected twoBitMode and qualityTable[1]
    } cases[] = {
        {"odd first file",
         {calfix::rawHead(200, 60, 0), calfix::rawHead(300, 60, 0), calfix::rawHead(300, 60, 0),
          calfix::rawHead(300, 60, 0)},
         4, 1, 300, 0, 1},
        {"first file missing", {"<none>", calfix::rawHead(300, 60, 0)}, 1, 0, 300, 0, 1},
        {"a tie goes to the layout seen first", {calfix::rawHead(200, 60, 0), calfix::rawHead(300, 60, 0)},
         2, 1, 200, 0, 1},
        {"unusable files do not count",
         {"", "<dir>", calfix::rawHead(5, 3, 0).substr(0, 5), calfix::rawHead(300, 60, 0)}, 1, 0, 300, 0, 1},
        {"the encoding counts", {twoBitA, calfix::rawHead(5, 9, 0), calfix::rawHead(5, 9, 0)}, 3, 1, 5, 0, 1},
        {"the 2-bit quality table counts", {twoBitA, twoBitB, twoBitB}, 3, 1, 5, 1, 12},
        {"a differing cycle count does not", {calfix::rawHead(300, 50, 0), calfix::rawHead(300, 60, 0)}, 2, 0,
         300, 0, 1},
    };
    // In "odd first file", three files share 300 DNBs and one has 200. All 4 are usable, 1
    // differs, and the 300-DNB header wins even though the 200-DNB file comes first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calfix::TempDir dir;
        std::vector<fovInfo> fovs;
        for (size_t k = 0; k < c.files.size(); ++k) {
            // All FOVs lie in column 1, rows 1.. in list order, so the files are named C001R001,
            // C001R002 and so on.
            const fovInfo fov{1, static_cast<int>(k) + 1};
            fovs.push_back(fov);
            const std::string path = dir.file(calFovName(fov) + ".cal");
            if (c.files[k] == "<dir>") {
                std::filesystem::create_directory(path);
            } else if (c.files[k] != "<none>") {
                calfix::writeBytes(path, c.files[k]);
            }
        }
        CalFileHead head;
        int others = -1;
        EXPECT_EQ(findRunCalHeader(dir.path(), fovs, head, &others), c.usable);
        EXPECT_EQ(others, c.others);
        // Whatever header is chosen, it must be a usable one.
        EXPECT_GE(head.qualityTableFlag, 0);
        EXPECT_EQ(head.dnbNumber, c.dnbs);
        EXPECT_EQ(head.twoBitMode, c.twoBit);
        EXPECT_EQ(head.qualityTable[1], c.table1);
    }
    // When no file is usable (an empty file and a missing one), the count is 0. The flag is reset
    // to -1 even though it was preset to 0.
    calfix::TempDir empty;
    calfix::writeBytes(empty.file("C001R001.cal"), "");
    CalFileHead head;
    head.qualityTableFlag = 0;
    EXPECT_EQ(findRunCalHeader(empty.path(), {{1, 1}, {1, 2}}, head), 0);
    EXPECT_EQ(head.qualityTableFlag, -1);
}

TEST(CalLoadRejects, TwoBitFileWithAnotherQualityTable) {
    calfix::TempDir dir;
    callane::LaneSpec lane = calfix::smallLane(dir.path(), 5, 10, true);
    calfix::writeFov(lane);
    const std::string path = callane::calFilePath(lane, 1, 1);
    CalLoadSettings s = settingsFor(path, 10, 0, 0);
    // Only the run's table is changed, so the file's own 2-bit table no longer matches; the
    // message lists both tables.
    s.head.qualityTable[2] = 30;
    std::vector<unsigned char> buffer(10 * calBlockSize(5, 1));
    std::string why;
    EXPECT_EQ(readAllCycleCal(path, buffer.data(), buffer.size(), s, testLog, &why), -1);
    EXPECT_NE(why.find("quality table {0,12,25,38} differs from the run's {0,12,30,38}"), std::string::npos) << why;
}

TEST(CalLoadRejects, BufferTooSmallForTheRun) {
    calfix::TempDir dir;
    callane::LaneSpec lane = calfix::smallLane(dir.path(), 5, 10, false);
    calfix::writeFov(lane);
    const std::string path = callane::calFilePath(lane, 1, 1);
    const CalLoadSettings s = settingsFor(path, 10, 0, 0);
    // Room for 9 of the 10 cycles, one block short.
    std::vector<unsigned char> buffer(9 * calBlockSize(5, 0));
    std::string why;
    EXPECT_EQ(readAllCycleCal(path, buffer.data(), buffer.size(), s, testLog, &why), -1);
    EXPECT_NE(why.find("do not fit the slot buffer"), std::string::npos) << why;
}

// ---- generated lanes through the loader and the decoder --------------------------------------

struct RoundTripCase {
    const char* name;
    bool twoBit;
    int cycles;
    callane::ReadLayout layout;
};

// Each case writes a 2×2 lane with barcodes, no-calls, poly-G and low-quality reads, and decodes
// every FOV.
class GeneratedLane : public ::testing::TestWithParam<RoundTripCase> {};

// Loads FOV `f` of `lane` and decodes it; checks every DNB against the generator's expectation.
void expectDecodedAsGenerated(const callane::LaneSpec& lane, const callane::FovCalls& f,
                              const callane::ReadLayout& l) {
    const std::string path = callane::calFilePath(lane, f.col, f.row);
    const std::vector<callane::ExpectedRead> want = callane::expectedReads(lane, f, l);
    // The kept cycle count is the combined read length after drops. This reads want[0], so the
    // lane needs at least one DNB.
    const int total = static_cast<int>(want[0].seq1.size() + want[0].seq2.size());
    const CalLoadSettings s = settingsFor(path, total, l.endCycle1, l.endCycle2);
    std::vector<unsigned char> buffer(size_t(total) * calBlockSize(lane.dnbs, lane.twoBit));
    ASSERT_EQ(readAllCycleCal(path, buffer.data(), buffer.size(), s, testLog), total);
    const CycleFilterTable table = buildCycleFilterTable(FilterSettings{}, total, 0, total, false, 0);
    // Decoded text is DNB-major: DNB d owns characters d * total .. d * total + total - 1, which
    // is the span compared below.
    std::string bases(size_t(total) * lane.dnbs, '\0'), quals(bases.size(), '\0');
    // One filter word per DNB, zeroed before decoding.
    std::vector<unsigned int> words(lane.dnbs, 0);
    transCPU(bases.data(), quals.data(), buffer.data(), words.data(), total, static_cast<int>(lane.dnbs),
             l.read1Length, s.head.twoBitMode, s.head.qualityTable, table, 0);
    for (uint32_t d = 0; d < lane.dnbs; ++d) {
        SCOPED_TRACE(d);
        ASSERT_EQ(bases.substr(size_t(d) * total, total), want[d].seq1 + want[d].seq2);
        ASSERT_EQ(quals.substr(size_t(d) * total, total), want[d].qual1 + want[d].qual2);
    }
}

TEST_P(GeneratedLane, DecodesToTheExpectedReads) {
    const RoundTripCase& c = GetParam();
    calfix::TempDir dir;
    // 37 DNBs is odd, which also exercises the last, half-used byte of a 2-bit block.
    callane::LaneSpec lane = calfix::smallLane(dir.path(), 37, c.cycles, c.twoBit);
    lane.cols = 2;
    lane.rows = 2;
    lane.barcodes = callane::makeBarcodes(8, 6, 3);
    lane.barcodeStarts = {c.cycles - 6};
    lane.noCallRate = 0.05;
    lane.polyGRate = lane.lowQualityRate = 0.1;
    // writeLane returns an empty string on success and an error text otherwise.
    ASSERT_EQ(callane::writeLane(lane), "");
    for (int col = 1; col <= 2; ++col) {
        for (int row = 1; row <= 2; ++row) {
            // The test relies on generateFov reproducing the calls writeLane wrote to disk for
            // this spec.
            expectDecodedAsGenerated(lane, callane::generateFov(lane, col, row), c.layout);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, GeneratedLane,
    ::testing::Values(RoundTripCase{"eightBitSingleEnd", false, 30, {}},
                      RoundTripCase{"twoBitSingleEnd", true, 30, {}},
                      RoundTripCase{"eightBitPairedDropBoth", false, 32, {30, 10, 32, 9}},
                      RoundTripCase{"twoBitPairedDropRead1", true, 31, {30, 12, 0, 11}}),
    [](const auto& info) { return std::string(info.param.name); });

// The built tool writes the same lane as the library and its expected records match the decoder.
TEST(CalLaneGenTool, ExpectedRecordsMatchTheDecodedFiles) {
    // FQTOOL_BIN_DIR must be defined by the build; without the built tool the test is skipped, not
    // failed.
    const std::string tool = std::string(FQTOOL_BIN_DIR) + "/calLaneGen";
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << "calLaneGen not built: " << tool;
    calfix::TempDir dir;
    const std::string cmd = tool + " -w " + dir.path() + "/ws -n SX -u 2 --cols 2 --rows 1 --dnbs 9 --cycles 21"
                            " --two-bit --quality-table 0,7,20,40 --make-barcodes 4 --barcode-length 5"
                            " --barcode-start 16 --write-barcodes " + dir.file("bc.txt") +
                            " --seed 11 --read1 10 --end-cycle1 11 --expect " + dir.file("expect.tsv");
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // The spec mirrors the command's options field by field. The final text comparison only holds
    // if every generator input matches.
    callane::LaneSpec lane = calfix::smallLane(dir.path() + "/ws", 9, 21, true);
    lane.slide = "SX";
    lane.lane = 2;
    lane.cols = 2;
    lane.qualityTable = {0, 7, 20, 40};
    lane.seed = 11;
    lane.noCallRate = 0.002;
    // The tool made the barcodes itself, so they are read back from the list it wrote instead of
    // being regenerated.
    ASSERT_TRUE(callane::readBarcodeList(dir.file("bc.txt"), lane.barcodes));
    ASSERT_EQ(lane.barcodes.size(), 4u);
    lane.barcodeStarts = {16};
    callane::ReadLayout layout;
    layout.read1Length = 10;
    layout.endCycle1 = 11;
    std::ostringstream want;
    for (int col = 1; col <= 2; ++col) {
        const callane::FovCalls f = callane::generateFov(lane, col, 1);
        // Expected records are appended column by column, the order the tool's expect.tsv is
        // compared in.
        callane::writeExpected(want, lane, callane::expectedReads(lane, f, layout), true);
        expectDecodedAsGenerated(lane, f, layout);
    }
    std::ifstream in(dir.file("expect.tsv"));
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), want.str());
    // Lane 2 is laid out as L02 under the slide directory.
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/ws/SX/L02/calFile/C002R001.cal"));
}

// ---- read slots and reader threads --------------------------------------------------------------

TEST(CalReadSlots, ReadersLoadEveryGoodFovOnceAndDropBadOnes) {
    calfix::TempDir dir;
    // 11 DNBs at 8 bits make blocks of 4 + 11 = 15 bytes.
    callane::LaneSpec lane = calfix::smallLane(dir.path(), 11, 12, false);
    lane.cols = 3;
    lane.rows = 3;
    ASSERT_EQ(callane::writeLane(lane), "");
    std::filesystem::remove(callane::calFilePath(lane, 2, 2));                  // missing
    // 8 + 5 * 15 keeps the header and 5 of the 12 blocks, so this FOV must be dropped.
    std::filesystem::resize_file(callane::calFilePath(lane, 3, 1), 8 + 5 * 15);  // short
    std::vector<fovInfo> fovs;
    for (int col = 1; col <= 3; ++col)
        for (int row = 1; row <= 3; ++row) fovs.push_back({col, row});
    CalLoadSettings s = settingsFor(callane::calFilePath(lane, 1, 1), 12, 0, 0);
    CalReadSlots slots(callane::calDir(lane), fovs, s, testLog);
    std::atomic<bool> writeSucceeded{true}, readingFinished{false};
    std::map<std::string, std::string> loaded;  // FOV name -> buffer content
    // Consumer: waitLoadedSlot hands back a loaded slot index, or a negative value once reading
    // has finished and nothing is left. Each slot is copied and released so readers can refill it.
    std::thread converter([&] {
        for (int i = slots.waitLoadedSlot(readingFinished); i >= 0; i = slots.waitLoadedSlot(readingFinished)) {
            ReadSlot& slot = slots.slot(i);
            loaded[slot.fovName].assign(slot.buffer.begin(), slot.buffer.end());
            slots.releaseSlot(i);
        }
    });
    std::vector<std::thread> readers;
    // One reader per slot index; each reader fills only its own slot.
    for (unsigned short i = 0; i < CalReadSlots::kSlotCount; ++i)
        readers.emplace_back([&, i] { slots.preReadCalFiles(i, writeSucceeded); });
    for (auto& r : readers) r.join();
    // Raised only after every reader has joined, so the converter cannot stop while a slot may
    // still be filled.
    readingFinished = true;
    converter.join();
    // 9 FOVs minus the missing and the short one.
    EXPECT_EQ(loaded.size(), 7u);
    EXPECT_EQ(loaded.count("C002R002"), 0u);
    EXPECT_EQ(loaded.count("C003R001"), 0u);
    for (const auto& [name, content] : loaded) {
        // Characters 3 and 7 are the last digits of column and row in "C00xR00y". That is enough
        // here because both stay below 10.
        const callane::FovCalls f = callane::generateFov(lane, name[3] - '0', name[7] - '0');
        std::string want;
        for (int c = 0; c < 12; ++c) want += callane::calBlock(lane, f, c);
        EXPECT_EQ(content, want) << name;
    }
    // After the run every slot must be back to free: none is left loaded or held.
    for (int i = 0; i < CalReadSlots::kSlotCount; ++i) EXPECT_EQ(slots.slot(i).status.load(), SLOT_FREE);
}

TEST(CalReadSlots, ReadersStopWhenWritingHasFailed) {
    calfix::TempDir dir;
    callane::LaneSpec lane = calfix::smallLane(dir.path(), 4, 5, false);
    ASSERT_EQ(callane::writeLane(lane), "");
    CalLoadSettings s = settingsFor(callane::calFilePath(lane, 1, 1), 5, 0, 0);
    CalReadSlots slots(callane::calDir(lane), {{1, 1}}, s, testLog);
    std::atomic<bool> writeSucceeded{false}, readingFinished{true};
    // With writing already failed, the reader loads nothing. Since reading is already marked
    // finished, waitLoadedSlot returns -1 at once instead of blocking.
    slots.preReadCalFiles(0, writeSucceeded);
    EXPECT_EQ(slots.waitLoadedSlot(readingFinished), -1);
    EXPECT_EQ(slots.slot(0).status.load(), SLOT_FREE);
}

}  // namespace
