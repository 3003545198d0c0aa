// The writer's settings, output file names and slots, barcode routing, the flush rules of the write
// path and the checked descriptor write.
#include "writeFastq.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runChecks.h"
#include "writer_test_helpers.h"

using namespace writer_test;

namespace {

// ---- Constructor ----

struct SettingsCase {
    const char* name;
    // The inputs go to makeParams and compress_level; the want fields are what the constructor
    // must leave in the writer.
    int read1, read2, total, level;
    int wantRead1, wantRead2, wantLevel;
    bool wantPaired;
};

// Worked cases: single-end 100 with total 110 leaves 10 cycles unaccounted for, so read 1 becomes
// 110; paired 100 + 100 with total 210 gives the extra 10 to read 2, making it 110. Levels 0 and 3
// are kept, while -1, 9 and 10 all come back as 2.
TEST(WriterSettings, ReadLengthsAndCompressionLevel) {
    const SettingsCase cases[] = {
        {"total extends single-end read 1", 100, 0, 110, 9, 110, 0, 2, false},
        {"total extends read 2", 100, 100, 210, 3, 100, 110, 3, true},
        {"negative level gives igzip default", 100, 100, 200, -1, 100, 100, 2, true},
        {"level 0 kept", 50, 0, 50, 0, 50, 0, 0, false},
        {"level 10 out of range", 50, 0, 50, 10, 50, 0, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fastqParameters p = makeParams(".", c.read1, c.read2, c.total);
        p.compress_level = c.level;
        WriteFastqBase w(p);
        EXPECT_EQ(w.read1Length, c.wantRead1);
        EXPECT_EQ(w.read2Length, c.wantRead2);
        EXPECT_EQ(w.compressLevel, c.wantLevel);
        EXPECT_EQ(w.pairedEnd, c.wantPaired);
        // Each case also expects igzip to be chosen, writeSucceeded to start true and a single
        // output slot before init.
        EXPECT_EQ(w.compressMethod, IGZIP);
        EXPECT_TRUE(w.useIgzip);
        EXPECT_TRUE(w.writeSucceeded.load());
        EXPECT_EQ(w.outputFileCount, 1);
    }
}

using Regions = std::vector<std::vector<std::pair<int, int>>>;

struct RegionCase {
    const char* name;
    int read1, read2, total;
    // Each splitInfo is a 1-based start cycle, a length and, as the budget test shows, a mismatch
    // count. The want field holds one list per read of 0-based (offset within that read, length)
    // pairs.
    std::vector<splitInfo> regions;
    Regions want;
};

// Traced: with reads of 100 + 110, cycle 201 is index 200, which is offset 100 in read 2. Cycles
// 95-104 straddle the read 1 end and are dropped. In a 50-cycle read, start 41 ends exactly on
// cycle 50 and is kept, while start 42 would need cycle 51 and is dropped. With reads of 30 + 20,
// cycle 45 becomes offset 14 in read 2.
TEST(WriterSettings, BarcodeRegionsPlacedPerRead) {
    const RegionCase cases[] = {
        {"region in read 2", 100, 100, 210, {{201, 10, 1}}, {{}, {{100, 10}}}},
        {"region across the read end", 100, 100, 210, {{95, 10, 1}}, {{}, {}}},
        {"two regions in read 1, sorted", 50, 0, 50, {{21, 8, 0}, {1, 8, 0}}, {{{0, 8}, {20, 8}}}},
        {"region ending on the last cycle", 50, 0, 50, {{41, 10, 0}}, {{{40, 10}}}},
        {"region beyond the last cycle", 50, 0, 50, {{42, 10, 0}}, {{}}},
        {"one region in each read", 30, 20, 50, {{1, 6, 0}, {45, 6, 0}}, {{{0, 6}}, {{14, 6}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fastqParameters p = makeParams(".", c.read1, c.read2, c.total);
        p.barcode_info.split_info = c.regions;
        WriteFastqBase w(p);
        EXPECT_EQ(w.barcodePositions, c.want);
    }
}

// ---- Names ----

TEST(WriterNames, FilePrefixAndSlideId) {
    const struct {
        const char* readPrefix;
        const char* prefix;
        const char* slide;
    } cases[] = {
        {"RZ4000L1", "RZ4000_L01", "RZ4000-L01-1"},
        {"S1L1", "S1_L01", "S1-L01-1"},
        {"FLOWCELL9L3", "FLOWCELL9_L03", "FLOWCELL9-L03-1"},
        {"S1L12", "S1_L12", "S1-L12-1"},  // lanes 10 and above keep their whole number
        {"S1L9", "S1_L09", "S1-L09-1"},
        {"RZ4000", "RZ4000", "RZ4000-1-1"},
        {"", "", "RZ4000-1-1"},
    };
    // A trailing L plus lane number becomes _Lnn in the prefix and -Lnn-1 in the slide id,
    // zero-padded to two digits. Without a lane, the slide id falls back to RZ4000-1-1, even for
    // an empty prefix.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.readPrefix);
        std::string prefix, slide;
        WriteFastqBase::filePrefixAndSlideId(c.readPrefix, prefix, slide);
        EXPECT_EQ(prefix, c.prefix);
        EXPECT_EQ(slide, c.slide);
    }
}

// The dictionary's key count is bounded before it is built: the message names the limit.
TEST(WriterBarcodes, MismatchBudgetIsBounded) {
    const struct {
        const char* name;
        std::vector<splitInfo> regions;
        std::size_t barcodes;
        bool refused;
    } cases[] = {
        {"1536 barcodes, 2 mismatches", {{1, 10, 2}}, 1536, false},
        {"96 barcodes, 3 mismatches", {{1, 10, 3}}, 96, false},
        {"96 barcodes, 4 mismatches", {{1, 10, 4}}, 96, true},
        {"mismatches as many as bases", {{1, 10, 10}}, 8, true},
        {"a huge mismatch count", {{1, 10, 2147483647}}, 1, true},
        {"dual index, 1 + 1", {{1, 8, 1}, {9, 8, 1}}, 384, false},
    };
    // mismatchBudgetProblem returns an empty string to accept. Every refusal must name the key
    // limit, including one where mismatches equal the region length and one with INT_MAX
    // mismatches.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string problem = mismatchBudgetProblem(c.regions, c.barcodes);
        EXPECT_EQ(!problem.empty(), c.refused) << problem;
        if (c.refused) {
            EXPECT_NE(problem.find("limit of 4194304"), std::string::npos) << problem;
        }
    }
}

// Outputs that would destroy an input, land on a directory or share a name are refused before any
// file is created.
TEST(WriterOutputs, PlannedOutputsAreCheckedBeforeAnyFile) {
    TempDir dir;
    const std::string input = dir / "in.fq.gz";
    std::ofstream(input) << "data";
    // A hard link shares the input's inode, so the check must tell it is the input by file
    // identity, not by its name.
    ASSERT_EQ(link(input.c_str(), (dir / "out_1.fq.gz").c_str()), 0);  // the input, another name
    // Outputs are first written under a .partial name, so a directory there blocks an output whose
    // own name is free.
    fs::create_directories(dir / "taken.fq.gz.partial");
    const struct {
        const char* name;
        std::vector<std::string> outputs;
        const char* problem;
    } cases[] = {
        {"fine", {dir / "a_1.fq.gz", dir / "a_2.fq.gz"}, ""},
        {"an input by another name", {dir / "a_1.fq.gz", dir / "out_1.fq.gz"}, "is the input"},
        {"an input itself", {input}, "would destroy the input"},
        {"a directory under the temporary name", {dir / "taken.fq.gz"}, "is an existing directory"},
        {"two outputs of one name", {dir / "a.fq.gz", dir / "a.fq.gz"}, "have the same name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument lists the inputs the outputs must not overwrite.
        const std::string problem = checkPlannedOutputs(c.outputs, {input});
        if (std::string(c.problem).empty())
            EXPECT_EQ(problem, "");
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
    // The check only inspects paths: even the accepted case leaves no .partial file behind.
    EXPECT_FALSE(fs::exists(dir / "a_1.fq.gz.partial")) << "nothing is created";
    EXPECT_EQ(checkOpenFileLimit(4), "");
    // A request for 2^40 open files must exceed the process limit and produce a message.
    EXPECT_NE(checkOpenFileLimit(std::size_t(1) << 40).find("open files, but the limit is"), std::string::npos);
}

TEST(WriterNames, SlotTags) {
    const std::vector<std::string> none;
    const std::vector<std::string> ab{"A", "B"};
    const struct {
        const char* name;
        const std::vector<std::string>* barcodes;
        int count, ambiguous, discard;
        std::vector<std::string> want;
    } cases[] = {
        {"single read slot", &none, 1, 0, 0, {"read"}},
        {"read and discarded", &none, 2, 0, 1, {"read", "discarded"}},
        {"barcodes", &ab, 3, 0, 0, {"undecoded", "A", "B"}},
        {"barcodes, ambiguous", &ab, 4, 1, 0, {"undecoded", "A", "B", "ambiguous"}},
        {"barcodes, discarded", &ab, 4, 0, 1, {"undecoded", "A", "B", "discarded"}},
        {"barcodes, ambiguous, discarded", &ab, 5, 1, 1,
         {"undecoded", "A", "B", "ambiguous", "discarded"}},
        {"slot count beyond the layout", &ab, 4, 0, 0, {"undecoded", "A", "B", "unknown"}},
    };
    // With barcodes, slot 0 is undecoded, then the barcodes in order, then ambiguous and discarded
    // if enabled. Without barcodes, slot 0 is read. A slot with no role, such as slot 3 with two
    // barcodes and neither extra, is unknown.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        for (int i = 0; i < c.count; ++i)
            got.push_back(WriteFastqBase::slotTag(i, *c.barcodes, c.count, c.ambiguous, c.discard));
        EXPECT_EQ(got, c.want);
    }
}

// Barcodes A and B one base apart, one mismatch allowed: some strings match both (ambiguous).
fastqParameters ambiguousBarcodeParams(const std::string& dir, int read1, int read2) {
    fastqParameters p = makeParams(dir, read1, read2, read1 + read2);
    p.barcode_info.split_barcode = true;
    // A and B differ only in the last base, so a string like AAAAAAAAAC is one mismatch from each.
    p.barcode_info.barcodes = {{"A", "AAAAAAAAAA"}, {"B", "AAAAAAAAAT"}};
    // The region covers the last ten cycles: for 20 + 20 it starts at cycle 31, and for single-end
    // 20 at cycle 11.
    p.barcode_info.split_info = {{read1 + read2 - 9, 10, 1}};
    return p;
}

struct FileCase {
    const char* name;
    fastqParameters params;
    // A nonzero discard gives the writer a discarded slot, which the test adds by hand before
    // init.
    int discard;
    std::vector<std::string> fileListLines;  // relative to the output directory
    std::vector<std::string> allfq;
};

// Reads a file-list text and strips the output directory from every path.
std::vector<std::string> listLines(const std::string& text, const std::string& dir) {
    // Only lines ended by a newline are collected, and only the first occurrence of dir/ in each
    // is removed.
    std::vector<std::string> lines;
    std::string line;
    for (char ch : text) {
        if (ch != '\n') {
            line += ch;
            continue;
        }
        const auto at = line.find(dir + "/");
        if (at != std::string::npos)
            line.erase(at, dir.size() + 1);
        lines.push_back(line);
        line.clear();
    }
    return lines;
}

TEST(WriterNames, OutputFilesAndFileList) {
    TempDir dir;
    // The directory is nested two levels deep, so init must create missing parents.
    const std::string out = dir / "out/lane";  // created with its parent
    FileCase cases[] = {
        {"single-end, no barcodes", makeParams(out, 50, 0, 50), 0,
         {"read,RZ4000_L01_read.fq.gz", "read,RZ4000_L01_read.fq.fqStat.txt"},
         {"RZ4000_L01.allfq"}},
        {"single-end, discarded kept apart", makeParams(out, 50, 0, 50), 1,
         {"read,RZ4000_L01_read.fq.gz", "read,RZ4000_L01_read.fq.fqStat.txt",
          "discarded,RZ4000_L01_discarded.fq.gz", "discarded,RZ4000_L01_discarded.fq.fqStat.txt"},
         {"RZ4000_L01.allfq"}},
        {"paired-end, barcodes A and B with ambiguous", ambiguousBarcodeParams(out, 20, 20), 0, {},
         {"RZ4000_L01_1.allfq", "RZ4000_L01_2.allfq"}},
    };
    // The paired case's expected list is tag-major: for each tag, read _1 then _2, each as a fastq
    // line followed by its stat line, giving 16 lines.
    for (const char* tag : {"undecoded", "A", "B", "ambiguous"})
        for (const char* read : {"_1", "_2"}) {
            const std::string stem = std::string("RZ4000_L01_") + tag + read;
            cases[2].fileListLines.push_back(std::string(tag) + "," + stem + ".fq.gz");
            cases[2].fileListLines.push_back(std::string(tag) + "," + stem + ".fq.fqStat.txt");
        }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string listPath = dir / "FilePath.csv";
        WriteFastqBase w(c.params);
        w.discardFlag = c.discard;
        // The slot count must already include the discarded slot when init builds names and opens
        // files.
        w.outputFileCount += c.discard;
        w.fileList.reset(std::fopen(listPath.c_str(), "wb"));
        ASSERT_NE(w.fileList, nullptr);
        ASSERT_EQ(w.init(1, 1024), 0);
        // The list is released before being read back, so everything init wrote to it is on disk.
        w.fileList.reset();

        EXPECT_EQ(listLines(readFile(listPath), out), c.fileListLines);
        std::vector<std::string> allfq;
        // Stat files are per read, not per slot: one .allfq for single-end and _1/_2 for
        // paired-end.
        for (const auto& info : w.fqStatInfos)
            allfq.push_back(fs::path(info.name).filename().string());
        EXPECT_EQ(allfq, c.allfq);
        EXPECT_EQ(w.slideId, "RZ4000-L01-1");
        EXPECT_EQ(w.endFastq(), 0);
        // The step is 2 because each slot's fastq line is followed by its stat line; only fastq
        // paths are inflated.
        for (std::size_t i = 0; i < c.fileListLines.size(); i += 2) {
            const std::string path = out + "/" + c.fileListLines[i].substr(c.fileListLines[i].find(',') + 1);
            // With no reads dumped, each file holds only the end-of-file member, which inflates to
            // nothing.
            EXPECT_EQ(inflateFile(path), "") << path;  // just the end-of-file member
            EXPECT_EQ(walkMembers(path).size(), 1u) << path;
        }
    }
}

TEST(WriterNames, PairedEndBarcodeSlotCount) {
    TempDir dir;
    WriteFastqBase w(ambiguousBarcodeParams(dir.str(), 20, 20));
    // The first init argument comes back as blockCount.
    ASSERT_EQ(w.init(2, 1024), 0);
    EXPECT_EQ(w.hasAmbiguousFile, 1);
    // The four slots are undecoded, A, B and ambiguous; the one 10-base region gives a barcode
    // length of 10.
    EXPECT_EQ(w.outputFileCount, 4);
    EXPECT_EQ(w.barcodeLengthSum, 10);
    EXPECT_EQ(w.blockCount, 2);
    EXPECT_EQ(w.endFastq(), 0);
}

TEST(WriterNames, UnopenableFileFailsInit) {
    TempDir dir;
    // A directory where the output file should be.
    fs::create_directories(dir / "RZ4000_L01_read.fq.gz");
    WriteFastqBase w(makeParams(dir.str(), 50, 0, 50));
    EXPECT_EQ(w.init(1, 1024), WriteFastqBase::kInitFilesFailed);
}

TEST(WriterNames, OutputDirectoryThatIsAFileFailsInit) {
    TempDir dir;
    std::fclose(std::fopen((dir / "plain").c_str(), "wb"));
    WriteFastqBase w(makeParams(dir / "plain", 50, 0, 50));
    EXPECT_EQ(w.init(1, 1024), WriteFastqBase::kInitFilesFailed);
}

TEST(WriterNames, BarcodeRegionsNotMatchingTheListFailInit) {
    TempDir dir;
    fastqParameters p = ambiguousBarcodeParams(dir.str(), 20, 20);
    // A 12-base region cannot be compared with 10-base barcodes, so init fails on barcodes rather
    // than files.
    p.barcode_info.split_info = {{31, 12, 1}};  // longer than the 10-base barcodes
    WriteFastqBase w(p);
    EXPECT_EQ(w.init(1, 1024), WriteFastqBase::kInitBarcodesFailed);
}

// A region that lies within neither read would leave every read undecoded: init refuses it before
// any output file is created, naming the region and the reads' cycles.
TEST(WriterNames, BarcodeRegionOutsideTheReadsFailsInit) {
    const struct {
        const char* name;
        int read1, read2;
        splitInfo region;
        const char* problem;  // empty: accepted
    } cases[] = {
        {"end of read 2", 25, 35, {51, 10, 1}, ""},
        {"start of read 1", 25, 35, {1, 10, 1}, ""},
        {"single-end, end of read", 30, 0, {21, 10, 1}, ""},
        {"beyond the reads", 25, 35, {101, 10, 1}, "cycles 101-110 does not lie within one read"},
        {"partly beyond the reads", 25, 35, {56, 10, 1}, "cycles 56-65"},
        {"across the end of read 1", 25, 35, {21, 10, 1}, "read 1 has cycles 1-25, read 2 cycles 26-60"},
        {"start before cycle 1", 25, 35, {0, 10, 1}, "cycles 0-9"},
        {"single-end, beyond", 30, 0, {25, 10, 1}, "read 1 has cycles 1-30; no read"},
        {"read lengths unknown", 0, 0, {-9, 10, 1}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The total equals the sum of the reads, so neither read is extended.
        fastqParameters p = makeParams(dir.str(), c.read1, c.read2, c.read1 + c.read2);
        p.barcode_info.split_barcode = true;
        p.barcode_info.barcodes = {{"1", "ACGTACGTAC"}, {"2", "TTGGCCAATT"}};
        p.barcode_info.split_info = {c.region};
        WriteFastqBase w(p);
        const std::string problem = w.regionOutsideReads(p.barcode_info.split_info);
        // An empty expected problem means accepted, and init is not tried for those cases.
        if (*c.problem == '\0') {
            EXPECT_EQ(problem, "");
            continue;
        }
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        // The log is cleared so the message found must come from this init.
        logCapture().clear();
        EXPECT_EQ(w.init(1, 1024), WriteFastqBase::kInitBarcodesFailed);
        EXPECT_TRUE(logCapture().contains(c.problem));
        // Refusal happens before any output file or directory entry is created.
        EXPECT_TRUE(fs::is_empty(dir.str()));
    }
}

// A failed write names the file it was for.
TEST(WriterFailure, FailedWriteNamesTheFile) {
    TempDir dir;
    const std::string path = dir / "RZ4000_L01_read.fq.gz";
    // The file is written under its temporary name; the message names the output.
    ASSERT_EQ(symlink("/dev/full", (path + ".partial").c_str()), 0);
    WriteFastqBase w(makeParams(dir.str(), 50, 0, 50));
    ASSERT_EQ(w.init(1, 1024), 0);
    // Messages use the final name, not the .partial one, and a slot the writer does not have gets
    // a descriptive phrase instead of a path.
    EXPECT_EQ(w.outputPathOf(0, 1), path);
    EXPECT_EQ(w.outputPathOf(7, 1), "of slot 7 read 1");
    logCapture().clear();
    // The failure surfaces by endFastq at the latest, as -1 with the device error and the final
    // path in the log.
    EXPECT_EQ(w.endFastq(), -1);
    EXPECT_TRUE(logCapture().contains("output file " + path + " failed: No space left on device"));
}

// ---- Routing ----

std::string bases(std::size_t n, unsigned seed) {
    std::string s;
    // The linear congruential step makes the string depend only on n and seed, so r1 and r2 are
    // repeatable.
    for (std::size_t i = 0; i < n; ++i, seed = seed * 1103515245u + 12345u)
        s += "ACGT"[(seed >> 16) % 4];
    return s;
}
std::string quals(std::size_t n) {
    std::string s;
    // The qualities cycle through 40 consecutive characters starting at '#'.
    for (std::size_t i = 0; i < n; ++i)
        s += static_cast<char>('#' + i % 40);
    return s;
}

const std::map<std::string, std::string> kFiveBarcodes = {
    {"1", "ACGTACGTAA"}, {"2", "CCGGTTAACC"}, {"3", "GATTACAGAT"}, {"4", "TTTTGGGGCC"}, {"5", "CAGTCAGTCA"}};

struct RouteCase {
    const char* name;
    std::vector<std::string> seqs, quals;
    int want;
    std::vector<std::string> wantSeqs, wantQuals;
    std::string wantBarcode;
};

// Paired-end 100 + 110, one 10-base region at the end of read 2, barcodes 1..5, no mismatch.
TEST(WriterRouting, RegionInRead2) {
    TempDir dir;
    fastqParameters p = makeParams(dir.str(), 100, 100, 210);
    p.barcode_info.split_barcode = true;
    p.barcode_info.barcodes = kFiveBarcodes;
    p.barcode_info.split_info = {{201, 10, 0}};
    WriteFastqBase w(p);
    ASSERT_EQ(w.init(1, 1024), 0);
    // Six slots are undecoded plus five barcodes; with zero mismatches there is no ambiguous slot.
    ASSERT_EQ(w.outputFileCount, 6);

    // q2 is 110 long so it can cover a read 2 that includes the 10-base region.
    const std::string r1 = bases(100, 1), q1 = quals(100), r2 = bases(100, 2), q2 = quals(110);
    // short2 is 106 bases, four short of the region's end at offset 110.
    const std::string short2 = r2 + "GATTAC";  // ends inside the region
    // Only a full match on both bases and qualities moves a read out of slot 0 and strips the
    // region, trimming read 2 and its quality to 100. barcodeSeq still receives whatever region
    // bases the read holds: all ten, the six of GATTAC, or nothing.
    const RouteCase cases[] = {
        {"exact match to barcode 3", {r1, r2 + "GATTACAGAT"}, {q1, q2}, 3, {r1, r2}, {q1, q2.substr(0, 100)},
         "GATTACAGAT"},
        {"no match", {r1, r2 + "GGGGGGGGGG"}, {q1, q2}, 0, {r1, r2 + "GGGGGGGGGG"}, {q1, q2},
         "GGGGGGGGGG"},
        {"read 2 ends inside the region", {r1, short2}, {q1, q2.substr(0, 106)}, 0, {r1, short2},
         {q1, q2.substr(0, 106)}, "GATTAC"},
        {"quality string shorter than the region", {r1, r2 + "GATTACAGAT"}, {q1, q2.substr(0, 105)}, 0,
         {r1, r2 + "GATTACAGAT"}, {q1, q2.substr(0, 105)}, "GATTACAGAT"},
        {"read 2 ends before the region starts", {r1, r2.substr(0, 50)}, {q1, q2.substr(0, 50)}, 0,
         {r1, r2.substr(0, 50)}, {q1, q2.substr(0, 50)}, ""},
        {"no quality string for read 2", {r1, r2 + "GATTACAGAT"}, {q1}, 0, {r1, r2 + "GATTACAGAT"}, {q1},
         "GATTACAGAT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto seqs = c.seqs;
        auto qs = c.quals;
        // The preset value proves that barcodeSeq is overwritten in every case, even with an empty
        // string.
        std::string barcodeSeq = "stale";
        int got = -1;
        // Short or missing quality strings must not throw.
        EXPECT_NO_THROW(got = w.split_barcode(seqs, qs, w.barcodePositions, barcodeSeq));
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(seqs, c.wantSeqs);
        EXPECT_EQ(qs, c.wantQuals);
        EXPECT_EQ(barcodeSeq, c.wantBarcode);
    }
    // A read count that disagrees with the regions: slot 0, nothing touched.
    std::vector<std::string> one{r1}, oneQ{q1};
    std::string barcodeSeq = "kept";
    EXPECT_EQ(w.split_barcode(one, oneQ, w.barcodePositions, barcodeSeq), 0);
    EXPECT_EQ(barcodeSeq, "kept");
    EXPECT_EQ(w.endFastq(), 0);
}

// Single-end, two 8-base regions in read 1 at (0, 8) and (20, 8) forming one 16-base barcode.
TEST(WriterRouting, TwoRegionsInRead1) {
    TempDir dir;
    fastqParameters p = makeParams(dir.str(), 50, 0, 50);
    p.barcode_info.split_barcode = true;
    p.barcode_info.barcodes = {{"1", "AAAACCCCGGGGTTTT"}, {"2", "CACACACAGTGTGTGT"}};
    // Cycles 1 and 21 become offsets 0 and 20 in read 1.
    p.barcode_info.split_info = {{1, 8, 0}, {21, 8, 0}};
    WriteFastqBase w(p);
    ASSERT_EQ(w.init(1, 1024), 0);
    ASSERT_EQ(w.barcodePositions, (Regions{{{0, 8}, {20, 8}}}));

    const std::string mid = bases(12, 5), tail = bases(22, 6), q = quals(50);
    // The layout is 8 barcode, 12 middle, 8 barcode and 22 tail bases, for 50 in all.
    const std::string read = "CACACACA" + mid + "GTGTGTGT" + tail;
    // On a match both regions are cut, leaving 34 bases, with qualities 8-19 and 28-49. The
    // barcode joins the regions in offset order. A read cut at 25 holds only offsets 20-24 of the
    // second region, giving a 13-base barcode.
    const RouteCase cases[] = {
        {"match to barcode 2", {read}, {q}, 2, {mid + tail}, {q.substr(8, 12) + q.substr(28)},
         "CACACACAGTGTGTGT"},
        {"no match", {"GGGGGGGG" + mid + "GTGTGTGT" + tail}, {q}, 0,
         {"GGGGGGGG" + mid + "GTGTGTGT" + tail}, {q}, "GGGGGGGGGTGTGTGT"},
        {"read ends inside the second region", {read.substr(0, 25)}, {q.substr(0, 25)}, 0,
         {read.substr(0, 25)}, {q.substr(0, 25)}, "CACACACAGTGTG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto seqs = c.seqs;
        auto qs = c.quals;
        std::string barcodeSeq;
        EXPECT_EQ(w.split_barcode(seqs, qs, w.barcodePositions, barcodeSeq), c.want);
        EXPECT_EQ(seqs, c.wantSeqs);
        EXPECT_EQ(qs, c.wantQuals);
        EXPECT_EQ(barcodeSeq, c.wantBarcode);
        auto seqs2 = c.seqs;
        auto qs2 = c.quals;
        // The overload without barcodeSeq must route and strip identically.
        EXPECT_EQ(w.split_barcode(seqs2, qs2, w.barcodePositions), c.want) << "short form";
        EXPECT_EQ(seqs2, c.wantSeqs);
    }
    EXPECT_EQ(w.endFastq(), 0);
}

TEST(WriterRouting, AmbiguousKeepsBarcodeBases) {
    TempDir dir;
    WriteFastqBase w(ambiguousBarcodeParams(dir.str(), 20, 0));
    ASSERT_EQ(w.init(1, 1024), 0);
    // Slots are 0 undecoded, 1 A, 2 B and 3 ambiguous.
    ASSERT_EQ(w.outputFileCount, 4);
    const std::string head = bases(10, 9), q = quals(20);
    const struct {
        const char* name;
        std::string tail;
        int want;
        std::string wantSeq;
    } cases[] = {
        {"one mismatch from both barcodes", "AAAAAAAAAC", 3, head + "AAAAAAAAAC"},
        {"one mismatch from B only", "CAAAAAAAAT", 2, head},
        {"one mismatch from A only", "CAAAAAAAAA", 1, head},
        {"two mismatches from A", "CCAAAAAAAA", 0, head + "CCAAAAAAAA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> seqs{head + c.tail}, qs{q};
        EXPECT_EQ(w.split_barcode(seqs, qs, w.barcodePositions), c.want);
        EXPECT_EQ(seqs[0], c.wantSeq);
        // The quality string must be cut exactly as the sequence is.
        EXPECT_EQ(qs[0].size(), c.wantSeq.size());
    }
    EXPECT_EQ(w.endFastq(), 0);
}

// ---- Flush rules ----

// Each step hands one member (or pair) of `size` bytes, filled with 'a' + step, to slot 0.
struct FlushStep {
    unsigned long size1, size2;  // size2 only for paired-end
    // file1After is the byte size of read 1's .partial file after the step; pending1After is what
    // slot 0 still holds in memory for read 1.
    std::size_t file1After, pending1After;
};

struct FlushCase {
    const char* name;
    bool paired;
    int threshold;
    std::vector<FlushStep> steps;
    std::string wantFile1, wantFile2;  // text before the end-of-file member, after endFastq
};

TEST(WriterFlush, PendingBytesAndThreshold) {
    // The cases show that when held bytes plus a new member reach the threshold, the held bytes
    // are written and the member is held. Traced: 4 then 7 of 11 writes the 4 and holds the 7. An
    // 11 into an empty buffer is just held. A member above the threshold is written straight after
    // the held bytes. In paired-end, read 2 alone can trigger writing both reads.
    const FlushCase cases[] = {
        {"4 then 7 of 11: the 7 flushes the 4", false, 11, {{4, 0, 0, 4}, {7, 0, 4, 7}},
         "aaaabbbbbbb", ""},
        {"exactly the threshold is gathered", false, 11, {{11, 0, 0, 11}, {1, 0, 11, 1}},
         "aaaaaaaaaaab", ""},
        {"above the threshold goes straight through, behind the pending bytes", false, 11,
         {{3, 0, 0, 3}, {12, 0, 15, 0}}, "aaabbbbbbbbbbbb", ""},
        {"small members gather", false, 11, {{2, 0, 0, 2}, {3, 0, 0, 5}, {5, 0, 0, 10}, {1, 0, 10, 1}},
         "aabbbcccccd", ""},
        {"paired: read 2 above the threshold writes both, behind the pending bytes", true, 11,
         {{2, 2, 0, 2}, {3, 12, 5, 0}}, "aabbb", "aabbbbbbbbbbbb"},
        {"paired: read 2 reaching it flushes both", true, 11, {{2, 6, 0, 2}, {1, 5, 2, 1}}, "aab",
         "aaaaaabbbbb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFastqBase w(makeParams(dir.str(), 50, c.paired ? 50 : 0, c.paired ? 100 : 50));
        ASSERT_EQ(w.init(1, c.threshold), 0);
        const std::string file1 = dir / (c.paired ? "RZ4000_L01_read_1.fq.gz" : "RZ4000_L01_read.fq.gz");
        const std::string file2 = dir / "RZ4000_L01_read_2.fq.gz";
        for (std::size_t k = 0; k < c.steps.size(); ++k) {
            const auto& s = c.steps[k];
            std::string m1(s.size1, static_cast<char>('a' + k)), m2(s.size2, static_cast<char>('a' + k));
            std::vector<char*> members{m1.data()};
            std::vector<unsigned long> sizes{s.size1};
            if (c.paired) {
                members.push_back(m2.data());
                sizes.push_back(s.size2);
            }
            // Slot 0 is the only slot without barcodes, and both reads' members go in one call.
            w.dumpCompressedData(0, 1, members, sizes);
            // Written under the temporary name until the run completes.
            EXPECT_EQ(fs::file_size(file1 + ".partial"), s.file1After) << "step " << k;
            EXPECT_EQ(w.pendingRead1[0].size(), s.pending1After) << "step " << k;
        }
        EXPECT_TRUE(w.writeSucceeded.load());
        // endFastq writes what is still held, then the end-of-file member, under the final names
        // checked next.
        EXPECT_EQ(w.endFastq(), 0);
        const std::string eof(reinterpret_cast<const char*>(kGzipEofMember), kGzipEofMemberSize);
        EXPECT_EQ(readFile(file1), c.wantFile1 + eof);
        if (c.paired) {
            EXPECT_EQ(readFile(file2), c.wantFile2 + eof);
        }
    }
}

// ---- safe_write ----

TEST(WriterSafeWrite, ReportsEveryOutcome) {
    CaptureSink& log = logCapture();
    // A default-constructed writer is enough, since safe_write only uses the descriptor it is
    // given.
    WriteFastqBase w;
    const std::string data = "@r\nACGT\n+\nIIII\n";
    const auto size = static_cast<unsigned int>(data.size());

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Through a pipe the full record must arrive unchanged, which the read back checks byte for
    // byte.
    EXPECT_TRUE(w.safe_write(fds[1], data.data(), size));
    std::string got(data.size(), '\0');
    EXPECT_EQ(read(fds[0], got.data(), got.size()), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, data);
    close(fds[0]);
    close(fds[1]);

    const struct {
        const char* name;
        const char* path;  // nullptr: a closed descriptor
        const char* message;
    } failures[] = {
        {"full device", "/dev/full", "No space left on device!"},
        {"closed descriptor", nullptr, "Bad file descriptor!"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        log.clear();
        // -1 stands for a closed descriptor, which write rejects with EBADF.
        int fd = f.path ? open(f.path, O_WRONLY) : -1;
        if (f.path) {
            ASSERT_GE(fd, 0);
        }
        EXPECT_FALSE(w.safe_write(fd, data.data(), size));
        // The log must carry the system error text followed by an exclamation mark.
        EXPECT_TRUE(log.contains(f.message));
        if (fd >= 0)
            close(fd);
    }
}

}  // namespace
