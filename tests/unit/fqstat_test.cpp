// FASTQ statistics: counting blocks, merging into slots, and the fqStat.txt text.
#include "statQualInFq.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = boost::filesystem;

std::string record(const std::string& name, const std::string& seq, const std::string& qual) {
    return "@" + name + "\n" + seq + "\n+\n" + qual + "\n";
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A fresh directory under the test working directory, named after the running test.
std::string testDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("fqstat_out_") + info->test_suite_name() + "_" + info->name();
    for (char& c : name)
        if (c == '/') c = '_';
    fs::remove_all(name);
    fs::create_directories(name);
    return name;
}

const char* const kPosHeader =
    "#Pos\tA\tC\tG\tT\tN\t0\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\t13\t14\t15\t16\t17\t18\t19\t20\t21\t22\t"
    "23\t24\t25\t26\t27\t28\t29\t30\t31\t32\t33\t34\t35\t36\t37\t38\t39\t40\t41\tErr%\n";

const char* const kEmptyBody =
    "#BaseNum\t0\n#N_Count\t0\t0.0\n#GC%\t0.00\n#Q10%\t0.00\n#Q20%\t0.00\n#Q30%\t0.00\n#EstErr%\t0.00\n"
    "#Pos\tA\tC\tG\tT\tN\t0\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\t13\t14\t15\t16\t17\t18\t19\t20\t21\t22\t"
    "23\t24\t25\t26\t27\t28\t29\t30\t31\t32\t33\t34\t35\t36\t37\t38\t39\t40\tErr%\n";

// Two reads of 11-character names: ACGN with Phred 20 everywhere, GGCC with Phred 30.
const std::string kSmallBlock = record("r0000000001", "ACGN", "5555") + record("r0000000002", "GGCC", "????");

const char* const kSmallBody =
    "#BaseNum\t8\n"
    "#N_Count\t1\t12.500000\n"
    "#GC%\t75.00\n"
    "#Q10%\t100.00\n"
    "#Q20%\t100.00\n"
    "#Q30%\t50.00\n"
    "#EstErr%\t0.550000\n";

const char* const kSmallRows =
    "1\t1\t0\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0.5500\n"
    "2\t0\t1\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0.5500\n"
    "3\t0\t1\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0.5500\n"
    "4\t0\t1\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0.5500\n"
    "#GCCount\t0\t0\t1\t0\t1\t\n";

std::unique_ptr<FQ_STATINFO> count(const std::string& text) {
    auto info = std::make_unique<FQ_STATINFO>();
    FqStat stat;
    EXPECT_EQ(stat.getStatInfo(text, *info), 0);
    return info;
}

TEST(FqStatCount, SmallBlockCountsBasesQualitiesAndGc) {
    auto info = count(kSmallBlock);
    EXPECT_EQ(info->readLength, 4u);
    EXPECT_EQ(info->readNum, 2u);
    EXPECT_EQ(info->gcHist[2], 1u);  // ACGN: one N, so it still counts
    EXPECT_EQ(info->gcHist[4], 1u);
    EXPECT_EQ(info->at(3, 4), 1u);  // position 4: one N and one C
    EXPECT_EQ(info->at(3, 1), 1u);
    EXPECT_EQ(info->at(0, 5 + 20), 1u);
    EXPECT_EQ(info->at(0, 5 + 30), 1u);
}

TEST(FqStatCount, EmptyTextCountsNothing) {
    auto info = count("");
    EXPECT_EQ(info->readNum, 0u);
    EXPECT_EQ(info->readLength, 0u);
}

TEST(FqStatCount, ReadsWithMoreThanTwoNAreLeftOutOfTheGcHistogram) {
    auto info = count(record("r0000000001", "GGNNN", "IIIII") + record("r0000000002", "GGNNA", "IIIII"));
    EXPECT_EQ(info->readNum, 2u);
    EXPECT_EQ(info->gcHist[2], 1u);
}

// Reads of different lengths and short name lines are parsed line by line, never by the first
// read's length.
TEST(FqStatCount, RecordsOfDifferentLengthsAndShortNames) {
    auto info = count(record("a", "ACGT", "IIII") + record("b", "AC", "II") + record("c", "ACGTAC", "IIIIII"));
    EXPECT_EQ(info->readNum, 3u);
    EXPECT_EQ(info->readLength, 6u);  // the longest read
    EXPECT_EQ(info->readsReaching(2), 2u);
    EXPECT_EQ(info->readsReaching(5), 1u);
    EXPECT_EQ(info->at(0, 0), 3u);
    EXPECT_EQ(info->at(3, 3), 2u);
    EXPECT_EQ(info->at(5, 1), 1u);
    EXPECT_EQ(info->at(5, 5 + 40), 1u);
}

TEST(FqStatCount, IncompleteTrailingRecordIsNotCounted) {
    auto info = count(record("r1", "ACGT", "IIII") + "@r2\nACGT\n");
    EXPECT_EQ(info->readNum, 1u);
    auto noFinalLineEnd = count("@r1\nACGT\n+\nIIII");
    EXPECT_EQ(noFinalLineEnd->readNum, 1u);
    EXPECT_EQ(noFinalLineEnd->at(3, 5 + 40), 1u);
    // A block that ends right after the "+" line has no quality line: the record is incomplete.
    auto noQualityLine = count(record("r1", "ACGT", "IIII") + "@r2\nACGT\n+\n");
    EXPECT_EQ(noQualityLine->readNum, 1u);
    EXPECT_EQ(noQualityLine->at(0, 0), 1u);
    auto emptyQualityLine = count(record("r1", "ACGT", "IIII") + "@r2\n\n+\n\n");
    EXPECT_EQ(emptyQualityLine->readNum, 2u);
}

// The table grows with the reads: every position of a read of 1500 bases is counted, silently.
TEST(FqStatCount, LongReadsAreCountedWhole) {
    const std::string seq(1500, 'G');
    auto info = std::make_unique<FQ_STATINFO>();
    FqStat stat;
    ::testing::internal::CaptureStdout();
    stat.getStatInfo(record("r1", seq, std::string(1500, 'I')) + record("r2", "ACGT", "IIII"), *info);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(info->readLength, 1500u);
    EXPECT_GE(info->rows(), 1500u);
    EXPECT_EQ(info->at(1499, 2), 1u);
    EXPECT_EQ(info->at(1499, 5 + 40), 1u);
    EXPECT_EQ(info->gcHist[1500], 1u);
    EXPECT_EQ(info->readsReaching(1000), 1u);
}

// Which column a character lands in, per block and after the merge into a slot.
struct CharCase {
    char ch;
    int column;        // -1: no column
    bool merged;       // kept by the merge into a slot
};

class FqStatChars : public ::testing::TestWithParam<CharCase> {};

TEST_P(FqStatChars, QualityCharacterColumn) {
    const CharCase c = GetParam();
    FqStat stat;
    stat.InitstatQualInFq(1, 1);
    const std::string text = record("r0000000001", "A", std::string(1, c.ch));
    auto block = count(text);
    stat.StatInfo(text, 0, 1);
    uint64_t quals = 0;
    for (int col = 5; col < STAT_COLUMNS; ++col) quals += block->at(0, col);
    EXPECT_EQ(block->at(0, STAT_COLUMNS), 0u);  // beyond the row
    EXPECT_EQ(quals, c.column < 0 ? 0u : 1u);
    if (c.column >= 0) {
        EXPECT_EQ(block->at(0, c.column), 1u);
        EXPECT_EQ(stat.slot(0, 1)->at(0, c.column), c.merged ? 1u : 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Phred, FqStatChars,
                         ::testing::Values(CharCase{'!', 5, true}, CharCase{'5', 25, true}, CharCase{'I', 45, true},
                                           CharCase{'J', 46, true}, CharCase{'K', 47, true},
                                           CharCase{'L', 48, true}, CharCase{'`', 68, true},
                                           CharCase{'~', 98, true}, CharCase{' ', -1, false},
                                           CharCase{'\x7f', -1, false}, CharCase{'\xc8', -1, false}),
                         [](const ::testing::TestParamInfo<CharCase>& info) {
                             return "code" + std::to_string(static_cast<unsigned char>(info.param.ch));
                         });

TEST(FqStatCount, SequenceCharactersWithoutColumnAreNotCounted) {
    auto info = count(record("r1", "AaX.\xc8Nn", "IIIIIII"));
    for (int pos = 2; pos <= 4; ++pos)
        for (int col = 0; col < 5; ++col) EXPECT_EQ(info->at(pos, col), 0u) << pos << " " << col;
    EXPECT_EQ(info->at(0, 0), 1u);
    EXPECT_EQ(info->at(1, 0), 1u);  // lower case counts as upper case
    EXPECT_EQ(info->at(5, 4), 1u);
    EXPECT_EQ(info->at(6, 4), 1u);
}

// A producer holding decoded bases and qualities counts them with addRead into a record of its
// own, reuses the record after clear(), and merges it: the slot equals one counted from the text.
TEST(FqStatCount, ReadsCountedDirectlyEqualTheirText) {
    const std::vector<std::pair<std::string, std::string>> reads = {
        {"ACGTN", "IIJK5"}, {"acg", "#5?"}, {std::string(1200, 'C'), std::string(1200, 'K')}, {"", ""}};
    std::string text;
    for (size_t r = 0; r < reads.size(); ++r) text += record("r" + std::to_string(r), reads[r].first, reads[r].second);
    FqStat fromText, direct;
    fromText.InitstatQualInFq(1, 1);
    direct.InitstatQualInFq(1, 1);
    fromText.StatInfo(text, 0, 1);
    FQ_STATINFO own;
    for (int round = 0; round < 2; ++round) {  // the second round reuses the cleared record
        own.clear();
        for (const auto& [seq, qual] : reads) own.addRead(seq.data(), qual.data(), seq.size());
        EXPECT_EQ(own.readNum, reads.size());
    }
    ASSERT_EQ(direct.synStatInfo(own, 0, 1), 0);
    const FQ_STATINFO& a = *fromText.slot(0, 1);
    const FQ_STATINFO& b = *direct.slot(0, 1);
    EXPECT_EQ(a.readNum, b.readNum);
    EXPECT_EQ(a.readLength, 1200u);
    EXPECT_EQ(b.readLength, 1200u);
    for (size_t pos : {0u, 2u, 4u, 1199u})
        for (int col = 0; col < STAT_COLUMNS; ++col) EXPECT_EQ(a.at(pos, col), b.at(pos, col)) << pos << " " << col;
    EXPECT_EQ(b.lengthHist[0], 1u);
    EXPECT_EQ(b.gcHist[1200], 1u);
    own.clear();
    EXPECT_EQ(own.readNum, 0u);
    EXPECT_EQ(own.at(1199, 2), 0u);
    EXPECT_EQ(own.lengthHist[1200], 0u);
}

TEST(FqStatMerge, EmptyBlockChangesNothing) {
    FqStat stat;
    auto empty = count("");
    auto to = count(record("r1", "ACGT", "IIII"));
    EXPECT_EQ(stat.addStatInfo(*empty, *to), -1);
    EXPECT_EQ(to->readNum, 1u);
    auto fresh = std::make_unique<FQ_STATINFO>();
    EXPECT_EQ(stat.addStatInfo(*to, *fresh), 0);
    EXPECT_EQ(fresh->readLength, 4u);
    EXPECT_EQ(fresh->readNum, 1u);
    EXPECT_EQ(fresh->at(3, 3), 1u);
}

TEST(FqStatMerge, SlotsOfBothReadEnds) {
    FqStat stat;
    EXPECT_EQ(stat.InitstatQualInFq(3, 2), 3);
    stat.InitFqstatInfo("x_A_2.fq.gz", 1, 2);
    EXPECT_EQ(stat.StatInfo(record("r1", "ACGT", "IIII"), 1, 2), 0);
    EXPECT_EQ(stat.slot(1, 2)->readNum, 1u);
    EXPECT_EQ(stat.slot(1, 2)->name, "x_A_2.fq.gz");
    EXPECT_EQ(stat.slot(1, 1)->readNum, 0u);
    EXPECT_EQ(stat.StatInfo(record("r1", "ACGT", "IIII"), 3, 1), -1);  // no such output file
    FqStat single;
    single.InitstatQualInFq(2, 1);
    EXPECT_EQ(single.slot(0, 2), nullptr);
}

// Output files undecoded, A, B, ambiguous (paired-end): the whole-run records cover A and B only.
TEST(FqStatMerge, WholeRunLeavesOutUndecodedAndAmbiguous) {
    FqStat stat;
    stat.InitstatQualInFq(4, 2);
    for (int file = 0; file < 4; ++file) {
        std::string text;
        for (int r = 0; r <= file; ++r) text += record("r" + std::to_string(r), "ACGT", "IIII");
        stat.StatInfo(text, file, 1);
        stat.StatInfo(text + text, file, 2);
    }
    std::vector<FQ_STATINFO> totals(2);
    stat.synAllStatInfo(totals, 2);
    EXPECT_EQ(totals[0].readNum, 2u + 3u);
    EXPECT_EQ(totals[1].readNum, 4u + 6u);
    EXPECT_EQ(totals[0].readLength, 4u);

    std::vector<FQ_STATINFO> noSplit(2);
    stat.synAllStatInfo(noSplit, 0);
    EXPECT_EQ(noSplit[0].readNum, 1u);
    EXPECT_EQ(noSplit[1].readNum, 2u);
}

// Several threads counting blocks into the same slots give the totals of one thread.
TEST(FqStatMerge, ConcurrentBlocksGiveTheSameTotals) {
    std::vector<std::string> blocks;
    const char* bases = "ACGTN";
    for (int b = 0; b < 64; ++b) {
        std::string text;
        for (int r = 0; r < 50; ++r) {
            std::string seq, qual;
            for (int i = 0; i < 30; ++i) {
                seq += bases[(b * 7 + r * 3 + i * i) % 5];
                qual += static_cast<char>('!' + (b + r * 5 + i) % 45);
            }
            text += record("r" + std::to_string(r), seq, qual);
        }
        blocks.push_back(text);
    }
    FqStat serial, parallel;
    serial.InitstatQualInFq(2, 1);
    parallel.InitstatQualInFq(2, 1);
    for (size_t b = 0; b < blocks.size(); ++b) serial.StatInfo(blocks[b], static_cast<int>(b % 2), 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (size_t b = t; b < blocks.size(); b += 4) parallel.StatInfo(blocks[b], static_cast<int>(b % 2), 1);
        });
    }
    for (auto& th : threads) th.join();
    for (int file = 0; file < 2; ++file) {
        const FQ_STATINFO& a = *serial.slot(file, 1);
        const FQ_STATINFO& b = *parallel.slot(file, 1);
        EXPECT_EQ(a.readNum, 32u * 50u);
        EXPECT_EQ(a.readNum, b.readNum);
        EXPECT_EQ(a.readLength, b.readLength);
        EXPECT_EQ(a.posCounts, b.posCounts);
        EXPECT_EQ(a.gcHist, b.gcHist);
        EXPECT_EQ(a.lengthHist, b.lengthHist);
    }
}

// --- fqStat.txt files ---

std::string header(const std::string& name, int reads, int length) {
    return "#Name\t" + name + "\n#PhredQual\t33\n#ReadNum\t" + std::to_string(reads) + "\n#row_readLen\t" +
           std::to_string(length) + "\n#col\t48\n";
}

TEST(FqStatFile, SmallBlockMatchesTheExpectedText) {
    const std::string dir = testDir();
    FqStat stat;
    stat.InitstatQualInFq(1, 1);
    stat.InitFqstatInfo(dir + "/x_read.fq.gz", 0, 1);
    stat.StatInfo(kSmallBlock, 0, 1);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stat.writeStatFile(0, 1), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // consistent counts: no corrections
    const std::string body = std::string(kSmallBody) + kPosHeader + kSmallRows;
    EXPECT_EQ(readFile(dir + "/x_read.fq.fqStat.txt"), header(dir + "/x_read.fq.gz", 2, 4) + body);

    std::vector<FQ_STATINFO> totals(1);
    totals[0].name = dir + "/x.allfq";
    stat.synAllStatInfo(totals, 0);
    EXPECT_EQ(stat.writeAllfqStatFile(totals[0]), 0);
    EXPECT_EQ(readFile(dir + "/x.allfq.fqStat.txt"), header("all-fastq-statistics", 2, 4) + body);
}

TEST(FqStatFile, WritingTwiceGivesTheSameText) {
    const std::string dir = testDir();
    FqStat stat;
    stat.InitstatQualInFq(1, 1);
    stat.InitFqstatInfo(dir + "/x_read.fq.gz", 0, 1);
    stat.StatInfo(kSmallBlock, 0, 1);
    ASSERT_EQ(stat.writeStatFile(0, 1), 0);
    const std::string first = readFile(dir + "/x_read.fq.fqStat.txt");
    ASSERT_EQ(stat.writeStatFile(0, 1), 0);
    EXPECT_EQ(readFile(dir + "/x_read.fq.fqStat.txt"), first);
    EXPECT_EQ(stat.slot(0, 1)->q30Count, 4u);
}

TEST(FqStatFile, SlotWithoutReadsGetsTheEmptyBody) {
    const std::string dir = testDir();
    FqStat stat;
    stat.InitstatQualInFq(2, 2);
    stat.InitFqstatInfo(dir + "/x_undecoded_2.fq.gz", 0, 2);
    EXPECT_EQ(stat.writeStatFile(0, 2), 0);
    EXPECT_EQ(readFile(dir + "/x_undecoded_2.fq.fqStat.txt"), header(dir + "/x_undecoded_2.fq.gz", 0, 0) + kEmptyBody);

    std::vector<FQ_STATINFO> totals(2);
    totals[1].name = dir + "/x_2.allfq";
    stat.synAllStatInfo(totals, 1);
    EXPECT_EQ(stat.writeAllfqStatFile(totals[1]), 0);
    EXPECT_EQ(readFile(dir + "/x_2.allfq.fqStat.txt"), header("all-fastq-statistics", 0, 0) + kEmptyBody);
}

// Reads of length 0 (read 2 of a single-end run once its barcode is cut out): every ratio is 0.
TEST(FqStatFile, ZeroBasesPrintZeroRatios) {
    const std::string dir = testDir();
    FqStat stat;
    stat.InitstatQualInFq(1, 1);
    stat.InitFqstatInfo(dir + "/x_A.fq.gz", 0, 1);
    stat.StatInfo(record("r0000000001", "", "") + record("r0000000002", "", ""), 0, 1);
    ASSERT_EQ(stat.writeStatFile(0, 1), 0);
    const std::string expected = header(dir + "/x_A.fq.gz", 2, 0) +
                                 "#BaseNum\t0\n#N_Count\t0\t0.000000\n#GC%\t0.00\n#Q10%\t0.00\n#Q20%\t0.00\n"
                                 "#Q30%\t0.00\n#EstErr%\t0.000000\n" +
                                 kPosHeader + "#GCCount\t2\t\n";
    EXPECT_EQ(readFile(dir + "/x_A.fq.fqStat.txt"), expected);
}

// A read whose third position has Phred 20 counts towards Q10 and Q20 but not Q30.
TEST(FqStatFile, Phred20IsBelowTheQ30Boundary) {
    const std::string dir = testDir();
    FqStat stat;
    stat.InitstatQualInFq(1, 1);
    stat.InitFqstatInfo(dir + "/q.fq.gz", 0, 1);
    stat.StatInfo(record("r0000000001", "ACGT", "??5?"), 0, 1);
    ASSERT_EQ(stat.writeStatFile(0, 1), 0);
    const FQ_STATINFO& s = *stat.slot(0, 1);
    EXPECT_EQ(s.q10Count, 4u);
    EXPECT_EQ(s.q20Count, 4u);
    EXPECT_EQ(s.q30Count, 3u);
    const std::string text = readFile(dir + "/q.fq.fqStat.txt");
    EXPECT_NE(text.find("#Q20%\t100.00\n#Q30%\t75.00\n"), std::string::npos);
}

// 150-base reads: 150 rows numbered 1 to 150, each with 5 + 41 counts, the 0 for Phred 41 and
// the error percentage; the GC line has 151 entries.
TEST(FqStatFile, PositionRowsOfLongReads) {
    const std::string dir = testDir();
    FqStat stat;
    stat.InitstatQualInFq(1, 1);
    stat.InitFqstatInfo(dir + "/l.fq.gz", 0, 1);
    std::string seq, qual;
    for (int i = 0; i < 150; ++i) {
        seq += "ACGT"[i % 4];
        qual += static_cast<char>('#' + i % 40);
    }
    stat.StatInfo(record("r0000000001", seq, qual) + record("r0000000002", seq, qual), 0, 1);
    ASSERT_EQ(stat.writeStatFile(0, 1), 0);
    std::istringstream in(readFile(dir + "/l.fq.fqStat.txt"));
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
        if (line.rfind("#GCCount\t", 0) == 0) {
            EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 152);
            EXPECT_NE(line.find("\t0\t2\t"), std::string::npos);  // both reads: GC = 75 of 150
            continue;
        }
        if (line[0] == '#') continue;
        ++rows;
        EXPECT_EQ(line.rfind(std::to_string(rows) + "\t", 0), 0u);
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 1 + 46 + 1);
        EXPECT_NE(line.find("\t0\t"), std::string::npos);
    }
    EXPECT_EQ(rows, 150);
}

// Bases without a column leave a position short of the read count: the position is reported
// and its total corrected to the read count.
TEST(FqStatFile, PositionTotalsAreCorrected) {
    const std::string dir = testDir();
    FqStat stat;
    stat.InitstatQualInFq(2, 1);
    stat.InitFqstatInfo(dir + "/c.fq.gz", 1, 1);
    stat.StatInfo(record("r0000000001", "AXGT", "IIII") + record("r0000000002", "AXGT", "IIII"), 1, 1);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(stat.writeStatFile(1, 1), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[statFq error] base number in cycle 1 is 0\nfileNO 1 ReadNO 1\n");
    EXPECT_EQ(stat.slot(1, 1)->baseNum, 8u);
    const std::string text = readFile(dir + "/c.fq.fqStat.txt");
    EXPECT_NE(text.find("#BaseNum\t8\n"), std::string::npos);
    EXPECT_EQ(text.find("nan"), std::string::npos);
    EXPECT_EQ(text.find("inf"), std::string::npos);

    std::vector<FQ_STATINFO> totals(1);
    totals[0].name = dir + "/c.allfq";
    stat.synAllStatInfo(totals, 1);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(stat.writeAllfqStatFile(totals[0]), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[statFq error] base number in cycle 1 is 0\n");
}

// --- Figures of data shaped like real runs ---

// Reads of one case: how many, their lengths, letters and quality range.
struct FigureCase {
    const char* name;
    int reads;
    int minLength, maxLength;  // lengths spread evenly over the range
    const char* letters;       // drawn from
    char minQual, maxQual;     // quality characters drawn from this range
};

// A plain count over the records, independent of the table: what the file must say.
struct PlainCount {
    uint64_t bases = 0, gc = 0, n = 0, q20 = 0, q30 = 0;
    double err = 0;
    size_t longest = 0;
    std::vector<uint64_t> reaching, phred41;  // per position: reads reaching it, bases of Phred >= 41
};

std::string fieldOf(const std::string& text, const std::string& key) {
    const size_t at = text.find("\n" + key + "\t");
    if (at == std::string::npos) return "";
    const size_t start = at + key.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
}

std::string percent(uint64_t count, uint64_t bases) {
    char out[32];
    std::snprintf(out, sizeof out, "%.2f", static_cast<double>(static_cast<float>(count)) / (bases / 100.0));
    return out;
}

class FqStatFigures : public ::testing::TestWithParam<FigureCase> {};

// Phred 41 and above count towards Q20/Q30 and fill the "41" column; shorter reads do not make
// positions short of bases; reads of more than 1000 bases are counted whole; lower-case bases
// count as upper case. Every figure equals the plain count, and nothing is printed.
TEST_P(FqStatFigures, FileEqualsAPlainCountOfTheRecords) {
    const FigureCase c = GetParam();
    const std::string dir = testDir();
    uint32_t rng = 12345;
    auto next = [&rng](uint32_t bound) {
        rng = rng * 1103515245u + 12345u;
        return (rng >> 8) % bound;
    };
    std::string text;
    PlainCount plain;
    const size_t nLetters = std::strlen(c.letters);
    for (int r = 0; r < c.reads; ++r) {
        const int span = c.maxLength - c.minLength;
        const size_t len = static_cast<size_t>(c.minLength + (c.reads > 1 ? span * r / (c.reads - 1) : 0));
        std::string seq, qual;
        for (size_t i = 0; i < len; ++i) {
            seq += c.letters[next(static_cast<uint32_t>(nLetters))];
            qual += static_cast<char>(c.minQual + next(static_cast<uint32_t>(c.maxQual - c.minQual + 1)));
        }
        text += record("r" + std::to_string(r), seq, qual);
        plain.longest = std::max(plain.longest, len);
        plain.reaching.resize(plain.longest, 0);
        plain.phred41.resize(plain.longest, 0);
        for (size_t i = 0; i < len; ++i) {
            const char b = static_cast<char>(std::toupper(static_cast<unsigned char>(seq[i])));
            const int q = qual[i] - 33;
            plain.bases += 1;
            plain.gc += b == 'G' || b == 'C';
            plain.n += b == 'N';
            plain.q20 += q >= 20;
            plain.q30 += q >= 30;
            plain.err += std::pow(10.0, -q / 10.0);
            plain.reaching[i] += 1;
            plain.phred41[i] += q >= 41;
        }
    }
    FqStat stat;
    stat.InitstatQualInFq(1, 1);
    stat.InitFqstatInfo(dir + "/f.fq.gz", 0, 1);
    // Two blocks, as two FOVs would give them.
    const size_t half = text.find("@r" + std::to_string(c.reads / 2) + "\n");
    ::testing::internal::CaptureStdout();
    stat.StatInfo(text.substr(0, half), 0, 1);
    stat.StatInfo(text.substr(half), 0, 1);
    ASSERT_EQ(stat.writeStatFile(0, 1), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    const std::string file = "\n" + readFile(dir + "/f.fq.fqStat.txt");
    EXPECT_EQ(fieldOf(file, "#ReadNum"), std::to_string(c.reads));
    EXPECT_EQ(fieldOf(file, "#row_readLen"), std::to_string(plain.longest));
    EXPECT_EQ(fieldOf(file, "#BaseNum"), std::to_string(plain.bases));
    EXPECT_EQ(fieldOf(file, "#GC%"), percent(plain.gc, plain.bases));
    EXPECT_EQ(fieldOf(file, "#Q20%"), percent(plain.q20, plain.bases));
    EXPECT_EQ(fieldOf(file, "#Q30%"), percent(plain.q30, plain.bases));
    EXPECT_EQ(fieldOf(file, "#N_Count").substr(0, fieldOf(file, "#N_Count").find('\t')), std::to_string(plain.n));
    EXPECT_NEAR(std::stod(fieldOf(file, "#EstErr%")), plain.err / plain.bases * 100, 1e-5);

    // Position rows: the bases of a row are the reads that reach it; column "41" is Phred >= 41.
    std::istringstream rows(file.substr(file.find("\tErr%\n") + 6));
    std::string line;
    size_t pos = 0;
    while (std::getline(rows, line) && line[0] != '#') {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
        ASSERT_EQ(fields.size(), 1u + 5u + 42u + 1u) << "row " << pos + 1;
        ASSERT_LT(pos, plain.longest);
        uint64_t bases = 0;
        for (int k = 1; k <= 5; ++k) bases += std::stoull(fields[k]);
        EXPECT_EQ(bases, plain.reaching[pos]) << "row " << pos + 1;
        EXPECT_EQ(std::stoull(fields[5 + 42]), plain.phred41[pos]) << "row " << pos + 1;
        ++pos;
    }
    EXPECT_EQ(pos, plain.longest);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, FqStatFigures,
    ::testing::Values(FigureCase{"Phred41", 40, 30, 30, "ACGT", '5', 'J'},
                      FigureCase{"Phred42", 40, 30, 30, "ACGTN", '?', 'K'},
                      FigureCase{"EightBitPhred63", 20, 12, 12, "ACGT", '!', '`'},
                      FigureCase{"VaryingLengths", 60, 1, 150, "ACGTN", '#', 'K'},
                      FigureCase{"LongerThan1000", 6, 900, 1500, "ACGT", '5', 'K'},
                      FigureCase{"LowerCase", 30, 20, 40, "acgtnACGT", '5', 'J'}),
    [](const ::testing::TestParamInfo<FigureCase>& info) { return std::string(info.param.name); });

TEST(FqStatFile, UncreatableFilesAreReported) {
    FqStat stat;
    stat.InitstatQualInFq(1, 1);
    stat.InitFqstatInfo("no_such_dir/x.fq.gz", 0, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(stat.writeStatFile(0, 1), -1);
    FQ_STATINFO total;
    total.name = "no_such_dir/x.allfq";
    EXPECT_EQ(stat.writeAllfqStatFile(total), -1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Can't creat statFq file! \n"), std::string::npos);
}

}  // namespace

// Blocks of one slot merge in whatever order the threads finish: the totals, and the read length
// (the longest read), must not depend on that order.
TEST(FqStatMerge, SlotTotalsDoNotDependOnBlockOrder) {
    const std::string shortBlock = record("r1", "ACGT", "IIII") + record("r2", "ACGT", "II5I");
    const std::string longBlock = record("r3", "ACGTAC", "IIIIII") + record("r4", "ACG", "III");
    FqStat a, b;
    a.InitstatQualInFq(1, 1);
    b.InitstatQualInFq(1, 1);
    a.StatInfo(shortBlock, 0, 1);
    a.StatInfo(longBlock, 0, 1);
    b.StatInfo(longBlock, 0, 1);
    b.StatInfo(shortBlock, 0, 1);
    EXPECT_EQ(a.slot(0, 1)->readLength, 6u);
    EXPECT_EQ(b.slot(0, 1)->readLength, 6u);
    EXPECT_EQ(a.slot(0, 1)->posCounts, b.slot(0, 1)->posCounts);
    EXPECT_EQ(a.slot(0, 1)->gcHist, b.slot(0, 1)->gcHist);
    EXPECT_EQ(a.slot(0, 1)->lengthHist, b.slot(0, 1)->lengthHist);
}

// Reads counted through the compact counters and flushed give exactly what FQ_STATINFO::addRead
// gives: letters of either case and others, every quality character (Phred 64 and above, and
// characters without a column), sequence and quality lines of different lengths (0 to 319), reads that grow
// the tables after counting began, flushes in between, and more reads than a counter holds.
TEST(FqStatCount, CompactCountsEqualDirectCounts) {
    std::mt19937 rng(7);
    const std::string letters = "ACGTNacgtnRX.";
    FQ_STATINFO direct, viaCompact;
    CompactReadCounts compact;
    for (int k = 0; k < 70000; ++k) {  // the same 8 bases and qualities: past 65535 per counter
        direct.addRead("ACGTNNAC", "IIII#II!", 8);
        compact.addRead("ACGTNNAC", 8, "IIII#II!", 8, viaCompact);
    }
    for (int k = 0; k < 3000; ++k) {
        const size_t seqLength = k % 50 == 0 ? rng() % 40 : k < 1000 ? 50 + rng() % 10 : 120 + rng() % 200;
        const size_t qualLength = k % 97 == 0 ? seqLength / 2 : seqLength;
        std::string seq, qual;
        for (size_t i = 0; i < seqLength; ++i)
            seq += rng() % 20 == 0 ? letters[rng() % letters.size()] : "ACGT"[rng() % 4];
        for (size_t i = 0; i < qualLength; ++i)
            qual += static_cast<char>(rng() % 10 == 0 ? rng() % 256 : 33 + rng() % 45);
        direct.addRead(seq.data(), seq.size(), qual.data(), qual.size());
        compact.addRead(seq.data(), seq.size(), qual.data(), qual.size(), viaCompact);
        if (k == 1500) compact.flushInto(viaCompact);
    }
    compact.flushInto(viaCompact);
    EXPECT_EQ(viaCompact.readNum, direct.readNum);
    EXPECT_EQ(viaCompact.readLength, direct.readLength);
    ASSERT_EQ(viaCompact.rows(), direct.rows());
    EXPECT_TRUE(viaCompact.posCounts == direct.posCounts);
    EXPECT_TRUE(viaCompact.gcHist == direct.gcHist);
    EXPECT_TRUE(viaCompact.lengthHist == direct.lengthHist);
}
