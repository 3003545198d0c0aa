// The CAL conversion engine driven as the run driver drives it: generated lanes go through the
// readers, converters and compression workers, and the inflated outputs are compared record by
// record with what the generator planted, filtered and routed by an independent reckoning.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "calFixture.h"
#include "calToFastq.h"
#include "writer_test_helpers.h"

namespace {

namespace fs = std::filesystem;
using callane::ExpectedRead;
using callane::LaneSpec;
using writer_test::inflateFile;
using writer_test::sortedRecords;

constexpr int kFlushBytes = 10485760;
constexpr int kBarcodeLength = 8;
constexpr int kBarcodeMismatches = 1;

// The run's fixed read filter (as the front end sets it).
constexpr int kFilterQuality1 = 20, kFilterQuality2 = 10, kFilterCycles = 15, kFilterErrors = 2;

struct Case {
    const char* name;
    bool pairedEnd;
    int read1;   // paired-end: read-1 cycles, read 2 is the rest
    int cycles;  // T
    int barcodes;  // 0: no demultiplexing; else that many 8-base barcodes at the end of the last read
    int filterMode;
    bool discard;
    bool inName;
    bool twoBit;
    int converters;
    uint32_t dnbs;
    int rows;  // FOVs C001R001..C001R<rows>, plus C002R001..C002R<rows>
    uint32_t blockDnbs = 0;  // DNBs per hand-over block; 0: the engine's plan (one block per FOV here)
};

const Case kCases[] = {
    {"SingleEndPlain", false, 0, 40, 0, 0, false, false, false, 1, 150, 2},
    {"SingleEndQualityFilterDropped", false, 0, 40, 0, 1, false, false, false, 2, 150, 2},
    {"SingleEndBarcodesDiscardedInName", false, 0, 40, 4, 1, true, true, false, 2, 200, 2},
    {"PairedEndFilterDiscarded", true, 25, 50, 0, 1, true, false, false, 1, 150, 2},
    {"PairedEndBarcodes", true, 25, 50, 8, 1, false, false, false, 2, 250, 2},
    {"PairedEndBarcodesInNameDiscarded", true, 25, 50, 8, 1, true, true, false, 1, 250, 1},
    {"PairedEndTwoBitBarcodes", true, 25, 50, 8, 1, true, true, true, 2, 251, 2},
    {"PairedEndRecordsBeyond1024Bytes", true, 600, 1200, 0, 1, true, false, false, 2, 15, 1},
    // FOVs handed over in several blocks (the last one shorter), by one and by two converters.
    {"SingleEndFilterFovsInBlocks", false, 0, 40, 0, 1, false, false, false, 1, 150, 2, 64},
    {"PairedEndBarcodesFovsInBlocks", true, 25, 50, 8, 1, true, true, false, 2, 250, 2, 64},
};

// ---- the lane and its run parameters -----------------------------------------------------------

LaneSpec laneOf(const Case& c, const std::string& ws) {
    LaneSpec s;
    s.workspace = ws;
    s.slide = "S1";
    s.lane = 1;
    s.cols = 2;
    s.rows = c.rows;
    s.dnbs = c.dnbs;
    s.cycles = c.cycles;
    s.twoBit = c.twoBit;
    s.seed = 11;
    s.lowQualityRate = 0.06;
    s.polyGRate = 0.03;
    if (c.barcodes > 0) {
        s.barcodes = callane::makeBarcodes(c.barcodes, kBarcodeLength, 5);
        s.barcodeStarts = {c.cycles - kBarcodeLength + 1};
        s.exactRate = 0.5;
        s.mismatchRate = 0.15;
        s.nCallRate = 0.1;
    }
    return s;
}

fastqParameters paramsOf(const Case& c, const LaneSpec& s, const std::string& outDir) {
    fastqParameters p;
    p.read_prefix = "S1L1";
    p.out_path = outDir;
    p.cal_path = callane::calDir(s);
    for (int col = s.startCol; col <= s.cols; ++col)
        for (int row = s.startRow; row <= s.rows; ++row) p.fov_list.push_back({col, row});
    p.total_length = c.cycles;
    p.read1_length = c.pairedEnd ? c.read1 : c.cycles;
    p.read2_length = c.pairedEnd ? c.cycles - c.read1 : 0;
    p.filter_mode = c.filterMode;
    p.filter_quality_read1 = kFilterQuality1;
    p.filter_quality_read2 = kFilterQuality2;
    p.filter_cyc1 = kFilterCycles;
    p.filter_cyc2 = kFilterCycles;
    p.filter_error_num1 = kFilterErrors;
    p.filter_error_num2 = kFilterErrors;
    p.output_discarded = c.discard ? 1 : 0;
    p.barcode_in_read_name = c.inName;
    p.use_gpu = true;  // has no effect: the conversion runs on the CPU
    if (c.barcodes > 0) {
        p.barcode_info.split_barcode = true;
        for (const auto& [name, seq] : s.barcodes) p.barcode_info.barcodes[name] = seq;
        p.barcode_info.split_info.push_back({c.cycles - kBarcodeLength + 1, kBarcodeLength, kBarcodeMismatches});
    }
    return p;
}

// ---- the expected outputs, reckoned independently of the engine ------------------------------------

int lowQualityCount(const std::string& qual, size_t from, size_t to, int threshold) {
    int n = 0;
    for (size_t i = from; i < to && i < qual.size(); ++i) n += qual[i] - 33 < threshold;
    return n;
}

// Quality filter: more than the allowed low-quality bases among the first checked cycles of a read.
bool failsQualityFilter(const Case& c, const ExpectedRead& r) {
    const int barcodeCycles = c.barcodes ? kBarcodeLength : 0;
    if (!c.pairedEnd) {
        const size_t checked = std::min(kFilterCycles, c.cycles - barcodeCycles);
        return lowQualityCount(r.qual1, 0, checked, kFilterQuality1) > kFilterErrors;
    }
    const size_t checked1 = std::min(kFilterCycles, c.read1);
    const size_t checked2 = std::min(kFilterCycles, c.cycles - c.read1 - barcodeCycles);
    return lowQualityCount(r.qual1, 0, checked1, kFilterQuality1) > kFilterErrors ||
           lowQualityCount(r.qual2, 0, checked2, kFilterQuality2) > kFilterErrors;
}

// Barcode number by Hamming distance (N counts as a mismatch): 0 none, k one barcode, n + 1 several.
int matchBarcode(const LaneSpec& s, const std::string& bases) {
    int found = 0, matches = 0;
    for (size_t k = 0; k < s.barcodes.size(); ++k) {
        int diff = 0;
        for (size_t i = 0; i < bases.size(); ++i) diff += bases[i] != s.barcodes[k].second[i];
        if (diff <= kBarcodeMismatches) {
            found = static_cast<int>(k) + 1;
            ++matches;
        }
    }
    return matches > 1 ? static_cast<int>(s.barcodes.size()) + 1 : found;
}

std::string record(const std::string& name, const std::string& seq, const std::string& qual) {
    return name + "\n" + seq + "\n+\n" + qual + "\n";
}

std::string readNumber(uint32_t d) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%07u", d);
    return digits;
}

struct SlotTexts {
    std::vector<std::string> read1, read2;  // records
    std::set<std::string> fovs;             // FOVs with a record here
};

struct Expected {
    std::vector<std::string> tags;  // per output slot
    std::vector<SlotTexts> slots;
    int dropped = 0;
};

std::vector<std::string> slotTags(const Case& c, const LaneSpec& s) {
    std::vector<std::string> tags;
    if (c.barcodes == 0) {
        tags.push_back("read");
    } else {
        tags.push_back("undecoded");
        for (const auto& b : s.barcodes) tags.push_back(b.first);
    }
    if (c.discard && c.filterMode != 0) tags.push_back("discarded");
    return tags;
}

// Routes one read as the engine should and appends its record(s) to `e`.
void expectRead(const Case& c, const LaneSpec& s, ExpectedRead r, Expected& e) {
    const bool failed = c.filterMode != 0 && failsQualityFilter(c, r);
    if (failed && !(c.discard)) {
        ++e.dropped;
        return;
    }
    std::string& seq = c.pairedEnd ? r.seq2 : r.seq1;  // the barcode ends the last read
    std::string& qual = c.pairedEnd ? r.qual2 : r.qual1;
    std::string barcodeText;
    size_t slot = e.slots.size() - 1;  // discarded
    if (!failed) {
        slot = 0;
        if (c.barcodes > 0) {
            const size_t at = seq.size() - kBarcodeLength;
            barcodeText = seq.substr(at);
            const int k = matchBarcode(s, barcodeText);
            EXPECT_LE(k, c.barcodes) << "the generated barcodes are too close to each other";
            if (k >= 1 && k <= c.barcodes) {
                slot = size_t(k);
                seq.erase(at);
                qual.erase(at);
            }
        }
    }
    std::string name = "@S1L1" + r.fov + readNumber(r.dnb);
    if (c.inName) name += "#" + barcodeText;
    SlotTexts& out = e.slots[slot];
    out.fovs.insert(r.fov);
    out.read1.push_back(record(name + (c.pairedEnd ? "/1" : ""), r.seq1, r.qual1));
    if (c.pairedEnd) out.read2.push_back(record(name + "/2", r.seq2, r.qual2));
}

Expected expectedOutputs(const Case& c, const LaneSpec& s, const std::set<std::string>& presentFovs) {
    Expected e;
    e.tags = slotTags(c, s);
    e.slots.resize(e.tags.size());
    callane::ReadLayout layout;
    layout.read1Length = c.pairedEnd ? c.read1 : 0;
    for (int col = s.startCol; col <= s.cols; ++col) {
        for (int row = s.startRow; row <= s.rows; ++row) {
            if (!presentFovs.count(callane::fovName(col, row))) continue;
            const callane::FovCalls f = callane::generateFov(s, col, row);
            for (const ExpectedRead& r : callane::expectedReads(s, f, layout)) {
                if (c.filterMode != 0 && r.kind == callane::ReadKind::LowQuality) {
                    EXPECT_TRUE(failsQualityFilter(c, r)) << "a low-quality read that passes";
                }
                expectRead(c, s, r, e);
            }
        }
    }
    for (SlotTexts& t : e.slots) {
        std::sort(t.read1.begin(), t.read1.end());
        std::sort(t.read2.begin(), t.read2.end());
    }
    return e;
}

std::set<std::string> allFovs(const LaneSpec& s) {
    std::set<std::string> fovs;
    for (int col = s.startCol; col <= s.cols; ++col)
        for (int row = s.startRow; row <= s.rows; ++row) fovs.insert(callane::fovName(col, row));
    return fovs;
}

// ---- driving the engine ---------------------------------------------------------------------

// Starts and joins the threads in the driver's order and raises its two flags.
void runThreads(CalToFastq& engine, int converters) {
    std::vector<std::thread> readers, workers, convs;
    for (unsigned short slot = 0; slot < 3; ++slot)
        readers.emplace_back([&engine, slot] { engine.preReadCalFiles(slot); });
    for (int i = 0; i < converters; ++i) convs.emplace_back([&engine, i] { engine.getData(i); });
    for (int b = 0; b < 2; ++b)
        workers.emplace_back([&engine, b] { engine.compressAndWriteDisk(b, kFlushBytes); });
    for (auto& t : readers) t.join();
    engine.readingFinished = true;
    for (auto& t : convs) t.join();
    engine.finished = true;
    for (auto& t : workers) t.join();
}

CalFileHead headOf(const LaneSpec& s) {
    CalFileHead head;
    EXPECT_TRUE(parseCalFileHead(callane::calFilePath(s, s.startCol, s.startRow), head));
    return head;
}

std::vector<std::string> outputFiles(const std::string& outDir, const std::string& tag, bool pairedEnd) {
    const std::string stem = outDir + "/S1_L01_" + tag;
    if (pairedEnd) return {stem + "_1.fq.gz", stem + "_2.fq.gz"};
    return {stem + ".fq.gz"};
}

// Every member but the end-of-file one carries the name of a FOV that has records in the file.
void checkMemberLabels(const std::string& path, const std::set<std::string>& fovs) {
    const auto members = writer_test::walkMembers(path);
    std::set<std::string> labels;
    for (size_t i = 0; i + 1 < members.size(); ++i) labels.insert(members[i].comment);
    EXPECT_EQ(labels, fovs) << path;
}

std::string slurp(const std::string& path) { return writer_test::readFile(path); }

// Reads counted per (output slot, read) while the engine still holds its statistics.
std::vector<std::vector<uint64_t>> statisticsCounts(CalToFastq& engine, int reads) {
    std::vector<std::vector<uint64_t>> counts(size_t(engine.outputFileCount));
    for (int i = 0; i < engine.outputFileCount; ++i) {
        for (int r = 1; r <= reads; ++r) {
            const FQ_STATINFO* stat = engine.fqStat ? engine.fqStat->slot(i, r) : nullptr;
            EXPECT_NE(stat, nullptr) << "statistics slot " << i << " read " << r;
            counts[size_t(i)].push_back(stat ? stat->readNum : 0);
        }
    }
    return counts;
}

// Compares every output file (after endFastq) with the expectation, and the statistics counts
// taken before it with the records.
void checkOutputs(const Case& c, const Expected& e, const std::string& outDir,
                  const std::vector<std::vector<uint64_t>>& statCounts) {
    ASSERT_EQ(statCounts.size(), e.tags.size());
    for (size_t i = 0; i < e.tags.size(); ++i) {
        SCOPED_TRACE("output " + e.tags[i]);
        const auto files = outputFiles(outDir, e.tags[i], c.pairedEnd);
        const std::vector<std::string>* want[2] = {&e.slots[i].read1, &e.slots[i].read2};
        for (size_t r = 0; r < files.size(); ++r) {
            const std::vector<std::string> written = writer_test::fastqRecords(inflateFile(files[r]));
            // FOVs in list order (here also the names' order), each FOV's DNBs in number order.
            EXPECT_TRUE(std::is_sorted(written.begin(), written.end())) << files[r] << ": records out of order";
            std::vector<std::string> got = written;
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got.size(), want[r]->size()) << files[r];
            EXPECT_TRUE(got == *want[r]) << files[r] << ": records differ"
                                         << (got.empty() ? "" : "; first: " + got.front());
            if (!want[r]->empty()) checkMemberLabels(files[r], e.slots[i].fovs);
            EXPECT_EQ(statCounts[i][r], want[r]->size()) << "statistics of " << files[r];
        }
    }
}

// FilePath.csv: two lines per output file (the file, its fqStat file), then with barcodes the two
// barcode statistics files.
std::string expectedFileList(const Case& c, const Expected& e, const std::string& outDir) {
    std::string list;
    for (const std::string& tag : e.tags) {
        for (const std::string& f : outputFiles(outDir, tag, c.pairedEnd)) {
            list += tag + "," + f + "\n";
            list += tag + "," + f.substr(0, f.size() - 2) + "fqStat.txt\n";
        }
    }
    if (c.barcodes > 0) {
        list += "BarcodeStat," + outDir + "/BarcodeStat.txt\n";
        list += "SequenceStat," + outDir + "/SequenceStat.txt\n";
    }
    return list;
}

void checkStatisticsFiles(const Case& c, const Expected& e, const std::string& outDir) {
    std::vector<std::string> files;
    for (const std::string& tag : e.tags)
        for (const std::string& f : outputFiles(outDir, tag, c.pairedEnd))
            files.push_back(f.substr(0, f.size() - 2) + "fqStat.txt");
    if (c.pairedEnd) {
        files.push_back(outDir + "/S1_L01_1.allfq.fqStat.txt");
        files.push_back(outDir + "/S1_L01_2.allfq.fqStat.txt");
    } else {
        files.push_back(outDir + "/S1_L01.allfq.fqStat.txt");
    }
    if (c.barcodes > 0) {
        files.push_back(outDir + "/BarcodeStat.txt");
        files.push_back(outDir + "/SequenceStat.txt");
    }
    for (const std::string& f : files) EXPECT_FALSE(slurp(f).empty()) << f << " is missing or empty";
}

// The statistics files of the run (counted from the calls as the FOVs were converted) are those of
// the same records counted from the text of the output files, byte for byte: every slot's file
// and the whole-run files.
void checkStatisticsAgainstText(const Case& c, const Expected& e, const std::string& outDir,
                                const std::string& scratch) {
    const int reads = c.pairedEnd ? 2 : 1;
    FqStat recount;
    recount.InitstatQualInFq(static_cast<int>(e.tags.size()), reads);
    for (size_t i = 0; i < e.tags.size(); ++i) {
        const auto files = outputFiles(outDir, e.tags[i], c.pairedEnd);
        for (int r = 1; r <= reads; ++r) {
            const std::string& fq = files[size_t(r - 1)];
            const std::string written = slurp(fq.substr(0, fq.size() - 2) + "fqStat.txt");
            const size_t nameEnd = written.find('\n');
            ASSERT_EQ(written.compare(0, 6, "#Name\t"), 0) << fq;
            recount.InitFqstatInfo(written.substr(6, nameEnd - 6), static_cast<int>(i), r);
            recount.StatInfo(inflateFile(fq), static_cast<int>(i), r);
            ASSERT_EQ(recount.writeStatFile(static_cast<int>(i), r, scratch), 0);
            EXPECT_TRUE(slurp(scratch) == written) << fq << ": statistics differ from its text's";
        }
    }
    std::vector<FQ_STATINFO> totals(static_cast<size_t>(reads));
    recount.synAllStatInfo(totals, c.barcodes);
    for (int r = 1; r <= reads; ++r) {
        const std::string whole = outDir + (c.pairedEnd ? "/S1_L01_" + std::to_string(r) : "/S1_L01") +
                                  ".allfq.fqStat.txt";
        ASSERT_EQ(recount.writeAllfqStatFile(totals[size_t(r - 1)], scratch), 0);
        EXPECT_TRUE(slurp(scratch) == slurp(whole)) << whole << ": statistics differ from the text's";
    }
}

class CalToFastqRun : public ::testing::TestWithParam<Case> {};

TEST_P(CalToFastqRun, OutputsHoldTheFilteredRoutedRecords) {
    const Case& c = GetParam();
    calfix::TempDir dir;
    const LaneSpec s = laneOf(c, dir.file("ws"));
    ASSERT_EQ(callane::writeLane(s), "");
    const std::string outDir = dir.file("out");
    const fastqParameters p = paramsOf(c, s, outDir);
    const Expected e = expectedOutputs(c, s, allFovs(s));

    CalToFastq engine(p);
    engine.requestedBlockDnbs = c.blockDnbs;
    CalFileHead head = headOf(s);
    ASSERT_EQ(engine.init(head, c.converters, kFlushBytes), 0);
    if (c.blockDnbs != 0) {
        EXPECT_EQ(engine.blockPlan().perFov, (c.dnbs + c.blockDnbs - 1) / c.blockDnbs);
    }
    EXPECT_FALSE(engine.useGpu);
    EXPECT_EQ(engine.outputFileCount, static_cast<int>(e.tags.size()));
    runThreads(engine, c.converters);
    EXPECT_TRUE(engine.writeSucceeded.load());
    const auto statCounts = statisticsCounts(engine, c.pairedEnd ? 2 : 1);
    EXPECT_EQ(engine.endFastq(), 0);
    EXPECT_TRUE(engine.writeSucceeded.load());
    checkOutputs(c, e, outDir, statCounts);
    checkStatisticsFiles(c, e, outDir);
    checkStatisticsAgainstText(c, e, outDir, dir.file("recounted.fqStat.txt"));
    EXPECT_EQ(slurp(fs::path(callane::laneDir(s)) / "metrics" / "FilePath.csv"),
              expectedFileList(c, e, outDir));
    if (c.filterMode != 0 && !c.discard) {
        EXPECT_GT(e.dropped, 0) << "no read was filtered out";
    }
    if (c.barcodes > 0) {
        for (size_t k = 1; k <= size_t(c.barcodes); ++k)
            EXPECT_FALSE(e.slots[k].read1.empty()) << "no read of barcode " << e.tags[k];
    }
}

INSTANTIATE_TEST_SUITE_P(Lanes, CalToFastqRun, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// ---- record layout in detail ------------------------------------------------------------------

TEST(CalToFastqRecords, NamesNumberEveryDnbAndCarryTheBarcodeText) {
    const Case c = {"names", true, 25, 50, 8, 1, true, true, false, 1, 300, 1};
    calfix::TempDir dir;
    const LaneSpec s = laneOf(c, dir.file("ws"));
    ASSERT_EQ(callane::writeLane(s), "");
    const std::string outDir = dir.file("out");
    CalToFastq engine(paramsOf(c, s, outDir));
    CalFileHead head = headOf(s);
    ASSERT_EQ(engine.init(head, 1, kFlushBytes), 0);
    runThreads(engine, 1);
    ASSERT_EQ(engine.endFastq(), 0);

    // Discarded pairs: "#" with an empty barcode text, both mates numbered alike.
    const auto discarded = outputFiles(outDir, "discarded", true);
    const std::string text1 = inflateFile(discarded[0]), text2 = inflateFile(discarded[1]);
    ASSERT_FALSE(text1.empty());
    const std::string first1 = text1.substr(0, text1.find('\n'));
    const std::string first2 = text2.substr(0, text2.find('\n'));
    // Either FOV's block may come first: @S1L1 + C00xR001 + 7 digits + "#/1".
    EXPECT_EQ(first1.substr(0, 5), "@S1L1") << first1;
    EXPECT_EQ(first1.size(), 1 + 4 + 8 + 7 + 3u) << first1;
    EXPECT_EQ(first1.substr(first1.size() - 3), "#/1") << first1;
    EXPECT_EQ(first2, first1.substr(0, first1.size() - 1) + "2");
    // A barcode output: read 2 lost its 8 barcode bases; the name carries them.
    const std::string text = inflateFile(outputFiles(outDir, "1", true)[1]);
    std::istringstream in(text);
    std::string name, seq, plus, qual;
    ASSERT_TRUE(std::getline(in, name) && std::getline(in, seq) && std::getline(in, plus) &&
                std::getline(in, qual));
    EXPECT_EQ(seq.size(), size_t(50 - 25 - kBarcodeLength));
    EXPECT_EQ(qual.size(), seq.size());
    EXPECT_EQ(plus, "+");
    const size_t hash = name.find('#');
    ASSERT_NE(hash, std::string::npos) << name;
    EXPECT_EQ(hash, 1 + 4 + 8 + 7u) << name;  // @ + S1L1 + C001R001 + 7 digits
    EXPECT_EQ(name.substr(hash + 1, kBarcodeLength).size(), size_t(kBarcodeLength));
    EXPECT_EQ(name.substr(name.size() - 2), "/2");
}

// ---- runs that lose FOVs or fail ------------------------------------------------------------

TEST(CalToFastqFovs, MissingAndShortFilesAreSkippedAndTheRestConverted) {
    const Case c = {"skips", false, 0, 40, 0, 1, false, false, false, 2, 120, 3};
    calfix::TempDir dir;
    const LaneSpec s = laneOf(c, dir.file("ws"));
    ASSERT_EQ(callane::writeLane(s), "");
    fs::remove(callane::calFilePath(s, 1, 2));
    fs::resize_file(callane::calFilePath(s, 2, 1), fs::file_size(callane::calFilePath(s, 2, 1)) - 5);
    std::set<std::string> present = allFovs(s);
    present.erase("C001R002");
    present.erase("C002R001");

    const std::string outDir = dir.file("out");
    CalToFastq engine(paramsOf(c, s, outDir));
    CalFileHead head = headOf(s);
    ASSERT_EQ(engine.init(head, c.converters, kFlushBytes), 0);
    runThreads(engine, c.converters);
    const auto statCounts = statisticsCounts(engine, 1);
    EXPECT_EQ(engine.endFastq(), 0);
    EXPECT_TRUE(engine.writeSucceeded.load());
    checkOutputs(c, expectedOutputs(c, s, present), outDir, statCounts);
}

// A run that converts no FOV has failed: its files are complete gzip but stay under their
// temporary names.
TEST(CalToFastqFovs, AnEmptyFovListGivesEmptyCompleteFilesUnderTemporaryNames) {
    const Case c = {"empty", true, 25, 50, 0, 1, true, false, false, 2, 50, 1};
    calfix::TempDir dir;
    const LaneSpec s = laneOf(c, dir.file("ws"));
    ASSERT_EQ(callane::writeLane(s), "");
    fastqParameters p = paramsOf(c, s, dir.file("out"));
    p.fov_list.clear();
    CalToFastq engine(p);
    CalFileHead head = headOf(s);
    ASSERT_EQ(engine.init(head, 2, kFlushBytes), 0);
    runThreads(engine, 2);
    EXPECT_EQ(engine.endFastq(), 0);
    for (const char* tag : {"read", "discarded"}) {
        for (const std::string& name : outputFiles(dir.file("out"), tag, true)) {
            EXPECT_FALSE(fs::exists(name)) << name;
            const std::string f = name + ".partial";
            EXPECT_EQ(inflateFile(f), "") << f;
            EXPECT_EQ(writer_test::walkMembers(f).size(), 1u) << f << ": only the end-of-file member";
        }
    }
}

TEST(CalToFastqFailures, AFailedWriteStopsReadingAndFailsTheEnd) {
    const Case c = {"full", false, 0, 40, 0, 0, false, false, false, 1, 200, 4};
    calfix::TempDir dir;
    const LaneSpec s = laneOf(c, dir.file("ws"));
    ASSERT_EQ(callane::writeLane(s), "");
    const std::string outDir = dir.file("out");
    fs::create_directories(outDir);
    fs::create_symlink("/dev/full", outputFiles(outDir, "read", false)[0] + ".partial");
    CalToFastq engine(paramsOf(c, s, outDir));
    CalFileHead head = headOf(s);
    // A flush size of one byte writes every member at once, so the failure shows during the run.
    ASSERT_EQ(engine.init(head, 1, 1), 0);
    runThreads(engine, 1);
    EXPECT_FALSE(engine.writeSucceeded.load());
    EXPECT_NE(engine.endFastq(), 0);
    EXPECT_FALSE(engine.writeSucceeded.load());
}

// Every FOV is still converted, but a run whose file list could not be created is not complete;
// likewise a statistics file that cannot be written.
TEST(CalToFastqFailures, AnUnwritableFileListOrStatisticsFileFailsTheEnd) {
    const Case c = {"lists", false, 0, 40, 0, 0, false, false, false, 1, 20, 2};
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    for (const char* blocked : {"metrics/FilePath.csv", "out/S1_L01_read.fq.fqStat.txt"}) {
        SCOPED_TRACE(blocked);
        calfix::TempDir dir;
        const LaneSpec s = laneOf(c, dir.file("ws"));
        ASSERT_EQ(callane::writeLane(s), "");
        const std::string outDir = dir.file("out");
        const fs::path target = std::string(blocked).rfind("metrics", 0) == 0
                                    ? fs::path(callane::laneDir(s)) / blocked
                                    : fs::path(dir.file(blocked));
        fs::create_directories(target.parent_path());
        // The file is written under its temporary name, here a full disk (the lane's file list,
        // which runs over parts of one lane may write at once, carries the process id too).
        const bool list = std::string(blocked).rfind("metrics", 0) == 0;
        fs::create_symlink("/dev/full", target.string() + ".partial" +
                                            (list ? "." + std::to_string(::getpid()) : std::string()));
        CalToFastq engine(paramsOf(c, s, outDir));
        CalFileHead head = headOf(s);
        ASSERT_EQ(engine.init(head, 1, kFlushBytes), 0);
        runThreads(engine, 1);
        EXPECT_TRUE(engine.writeSucceeded.load());
        EXPECT_EQ(engine.endFastq(), -1);
        EXPECT_FALSE(engine.writeSucceeded.load());
        const std::vector<std::string> files = outputFiles(outDir, "read", false);
        EXPECT_NE(inflateFile(files[0] + ".partial"), "") << "the FOVs are converted all the same";
        EXPECT_FALSE(fs::exists(files[0])) << "a failed run renames nothing into place";
    }
}

// An output name taken by a directory is refused before any file is created.
TEST(CalToFastqFailures, AnOutputNameTakenByADirectoryIsRefusedBeforeAnyFile) {
    const Case c = {"taken", false, 0, 40, 2, 0, false, false, false, 1, 20, 1};
    for (const char* taken : {"metrics/FilePath.csv", "out/S1_L01_undecoded.fq.fqStat.txt",
                              "out/BarcodeStat.txt.partial", "out/S1_L01_2.fq.gz"}) {
        SCOPED_TRACE(taken);
        calfix::TempDir dir;
        const LaneSpec s = laneOf(c, dir.file("ws"));
        ASSERT_EQ(callane::writeLane(s), "");
        const fs::path target = std::string(taken).rfind("metrics", 0) == 0
                                    ? fs::path(callane::laneDir(s)) / taken
                                    : fs::path(dir.file(taken));
        fs::create_directories(target);
        CalToFastq engine(paramsOf(c, s, dir.file("out")));
        CalFileHead head = headOf(s);
        EXPECT_EQ(engine.init(head, 1, kFlushBytes), -1);
        std::vector<std::string> created;
        if (fs::exists(dir.file("out")))
            for (const auto& e : fs::directory_iterator(dir.file("out")))
                if (e.path() != target) created.push_back(e.path().string());
        EXPECT_TRUE(created.empty()) << created.front();
    }
}

TEST(CalToFastqFailures, InitRefusesAnUnusableHeaderBeforeCreatingFiles) {
    const Case c = {"nohead", false, 0, 40, 0, 0, false, false, false, 1, 20, 1};
    calfix::TempDir dir;
    const LaneSpec s = laneOf(c, dir.file("ws"));
    CalToFastq engine(paramsOf(c, s, dir.file("out")));
    CalFileHead head;  // qualityTableFlag -1: no readable CAL file
    EXPECT_EQ(engine.init(head, 1, kFlushBytes), -1);
    EXPECT_FALSE(fs::exists(dir.file("out")));
}

TEST(CalToFastqFailures, InitFailsWhenTheOutputFilesCannotBeCreated) {
    const Case c = {"noout", false, 0, 40, 0, 0, false, false, false, 1, 20, 1};
    calfix::TempDir dir;
    const LaneSpec s = laneOf(c, dir.file("ws"));
    ASSERT_EQ(callane::writeLane(s), "");
    calfix::writeBytes(dir.file("out"), "a file, not a directory");
    CalToFastq engine(paramsOf(c, s, dir.file("out")));
    CalFileHead head = headOf(s);
    EXPECT_EQ(engine.init(head, 1, kFlushBytes), -1);
}

// ---- construction --------------------------------------------------------------------------

TEST(CalToFastqSetUp, DiscardedSlotOnlyWithAFilterAndFileListInTheMetricsDirectory) {
    calfix::TempDir dir;
    const Case c = {"setup", false, 0, 40, 0, 1, true, false, false, 1, 20, 1};
    const LaneSpec s = laneOf(c, dir.file("ws"));
    fastqParameters p = paramsOf(c, s, dir.file("out"));
    p.cal_path += "/";  // a trailing slash still names the lane's metrics directory
    {
        CalToFastq engine(p);
        EXPECT_EQ(engine.discardFlag, 1);
        EXPECT_EQ(engine.outputFileCount, 2);
        EXPECT_EQ(engine.fileList, nullptr) << "created with the other outputs, by init";
        EXPECT_EQ(fs::path(engine.fileListPath),
                  fs::path(callane::laneDir(s)) / "metrics" / "FilePath.csv");
    }
    EXPECT_TRUE(fs::is_directory(fs::path(callane::laneDir(s)) / "metrics"));
    p.filter_mode = 0;
    CalToFastq unfiltered(p);
    EXPECT_EQ(unfiltered.discardFlag, 0);
    EXPECT_EQ(unfiltered.outputFileCount, 1);
}

TEST(CalToFastqSetUp, MembersUseTheRunsHeaderTableAndSettings) {
    const Case c = {"members", true, 25, 50, 8, 4, true, true, false, 2, 31, 1};
    calfix::TempDir dir;
    LaneSpec s = laneOf(c, dir.file("ws"));
    s.polyGRate = 0.3;
    ASSERT_EQ(callane::writeLane(s), "");
    CalToFastq engine(paramsOf(c, s, dir.file("out")));
    CalFileHead head = headOf(s);
    ASSERT_EQ(engine.init(head, 2, kFlushBytes), 0);
    EXPECT_EQ(engine.dataInfos.size(), 2u);
    EXPECT_EQ(engine.dnbNumber, 31u);
    EXPECT_EQ(engine.read1CheckEnd, kFilterCycles);
    EXPECT_EQ(engine.read2Start, 25);
    EXPECT_EQ(engine.read2CheckEnd, 25 + kFilterCycles);

    // The loader reads a slot's worth of the run's files and refuses a missing one.
    std::vector<unsigned char> buffer(engine.readSlots->bufferBytes());
    EXPECT_EQ(engine.readAllCycleCal(callane::calFilePath(s, 1, 1), buffer.data()), 50);
    EXPECT_EQ(engine.readAllCycleCal(dir.file("none.cal"), buffer.data()), -1);

    // The decoder wrapper applies the run's filter mode (4: poly-G or quality).
    DataInfo info;
    info.bases.assign(50 * 31, '\0');
    info.quals.assign(50 * 31, '\0');
    info.filterWords.assign(31, 0);
    engine.transCPU(info.bases.data(), info.quals.data(), buffer.data(), info.filterWords.data(), 50,
                    31, engine.read2Start, 0, reinterpret_cast<char*>(head.qualityTable));
    const callane::FovCalls f = callane::generateFov(s, 1, 1);
    const auto reads = callane::expectedReads(s, f, callane::ReadLayout{0, 0, 0, 25});
    int polyG = 0;
    for (uint32_t d = 0; d < 31; ++d) {
        EXPECT_EQ(info.bases.substr(size_t(d) * 50, 25), reads[d].seq1);
        if (reads[d].kind == callane::ReadKind::PolyG) {
            ++polyG;
            EXPECT_EQ(info.filterWords[d], 3u) << d;
        }
    }
    EXPECT_GT(polyG, 0);
    std::fill(info.filterWords.begin(), info.filterWords.end(), 0);

    GPUParam gpu;
    engine.setGPUParam(&gpu, 3);
    EXPECT_EQ(gpu.device, 3u);
    EXPECT_EQ(gpu.cycles, 50u);
    EXPECT_EQ(gpu.outputCount, engine.outputFileCount);
    EXPECT_TRUE(gpu.filteredOutput);
    EXPECT_TRUE(gpu.barcodeInName);
    EXPECT_EQ(gpu.barcodeCount, engine.barcode->misDict.size());
    EXPECT_EQ(gpu.barcodeLength, kBarcodeLength);
    EXPECT_EQ(engine.endFastq(), 0);
}

TEST(CalToFastqSetUp, WithoutACalPathThereIsNoFileList) {
    fastqParameters p;
    p.read1_length = p.total_length = 10;
    CalToFastq engine(p);
    EXPECT_EQ(engine.fileList, nullptr);
}

}  // namespace

// Blocks of about 32 MiB of text (more with many output files), whole tiles, at most a FOV; a
// window that lets every converter hand over.
TEST(CalToFastqSetUp, BlockPlanFollowsTheTextPerFovAndTheConverters) {
    struct PlanCase {
        const char* name;
        uint32_t dnbs;
        double bytesPerDnb;
        int slots, reads, converters;
        uint32_t blockDnbs, perFov;
        int window;
    } cases[] = {
        // 182 MB of text per FOV: six blocks of 66,688 DNBs (the last 66,560).
        {"benchLaneOneConverter", 400000, 455, 98, 2, 1, 66688, 6, 3},
        {"benchLaneFourConverters", 400000, 455, 98, 2, 4, 66688, 6, 21},
        {"smallFovIsOneBlock", 150, 100, 3, 1, 2, 192, 1, 4},
        // 2,002 files of 64 KiB each: blocks of 125 MiB, so the 182 MB FOV is cut in two.
        {"manyOutputFilesMakeLargerBlocks", 400000, 455, 1001, 2, 1, 200000, 2, 3},
        {"noDnbs", 0, 455, 3, 2, 1, 64, 1, 3},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CalToFastq::BlockPlan plan =
            CalToFastq::planBlocks(c.dnbs, c.bytesPerDnb, c.slots, c.reads, c.converters);
        EXPECT_EQ(plan.dnbs, c.blockDnbs);
        EXPECT_EQ(plan.perFov, c.perFov);
        EXPECT_EQ(plan.window, c.window);
        EXPECT_EQ(plan.dnbs % kTileDnbs, 0u);
        EXPECT_GE(uint64_t(plan.dnbs) * plan.perFov, c.dnbs);
    }
}
