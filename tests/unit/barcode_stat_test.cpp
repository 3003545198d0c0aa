// BarcodeStat.txt and SequenceStat.txt: rows, totals, percentages, order and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Barcode.h"

namespace fs = std::filesystem;

namespace {

// Files are compared byte for byte, so the space after each tab in these headers matters.
const char kBarcodeHeader[] = "#Barcode\t Correct\t Corrected\t Total\t Percentage(%)\n";
const char kSequenceHeader[] = "#Sequence\t Barcode\t Count\t Percentage(%)\n";

// Each test writes into its own directory, named after the test, which is wiped before and after
// so no file from an earlier run is read back.
class BarcodeStatTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::current_path() / (std::string("barcode_stat_scratch_") + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string read(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Builds a single-index set over all bases of its barcodes with `mis` mismatches.
    static void build(Barcode& set, int length, int mis) {
        // The triple is start (1-based), length and mismatches per region; two regions take six
        // values, as in the masked case below.
        std::vector<int> regions{1, length, mis};
        ASSERT_TRUE(set.createMisDict(regions));
    }
    // A fresh copy for each lookup, since the call takes a mutable string and `seq` must stay the
    // same for every repeat.
    static void feed(Barcode& set, const std::string& seq, int times) {
        for (int i = 0; i < times; ++i) {
            std::string q = seq;
            set.searchBarcdeNumber(q);
        }
    }
    // statInfo writes both files into the directory and returns 0, or -1 on failure.
    int write(Barcode& set) { return set.statInfo(dir_.string()); }

    fs::path dir_;
};

// 200 reads in all: barcode 1 has 90 exact and 10 corrected, 100/200 = 50%; SequenceStat rows run
// by count, 100, 90, 10, each over the same 200.
TEST_F(BarcodeStatTest, ExactMismatchAndUndecodedReads) {
    Barcode set(std::map<std::string, std::string>{{"1", "ACGTACGTAC"}, {"2", "GGGGGGGGGG"}});
    build(set, 10, 1);
    feed(set, "ACGTACGTAC", 90);
    feed(set, "ACGTACGTAA", 10);
    feed(set, "TTTTTTTTTT", 100);
    ASSERT_EQ(write(set), 0);
    EXPECT_EQ(read("BarcodeStat.txt"), std::string(kBarcodeHeader) +
                                           "barcode1\t 90\t 10\t 100\t 50.000000\n"  // barcode 2: no reads, no row
                                           "Total\t 90\t 10\t 100\t 50.000000\n");
    EXPECT_EQ(read("SequenceStat.txt"), std::string(kSequenceHeader) +
                                            "TTTTTTTTTT\t undecoded\t 100\t 50.000000\n"
                                            "ACGTACGTAC\t barcode1\t 90\t 45.000000\n"
                                            "ACGTACGTAA\t barcode1\t 10\t 5.000000\n");
}

// Strings with no key counted by their letter codes, in blocks (as converters hand them over),
// give the same two files as the same strings looked up one by one: equal counts merged across
// blocks, N letters kept, rows interleaved with the decoded strings in count-then-byte order.
TEST_F(BarcodeStatTest, UndecodedStringsCountedByCodeWriteTheSameFiles) {
    const std::map<std::string, std::string> list{{"1", "ACGTACGTAC"}, {"2", "GGGGGGGGGG"}};
    const std::vector<std::pair<std::string, int>> reads = {
        {"ACGTACGTAC", 7}, {"ACGTACGTAA", 3}, {"TTTTTTTTTT", 3}, {"NTTTTTTTTT", 2}, {"AAAAAAAAAA", 3},
        {"GGGGGGGGGG", 2}, {"CCCCNCCCCN", 1}, {"CATCATCATC", 3}, {"NNNNNNNNNN", 1}, {"CATCATCAGT", 3}};
    Barcode bySearch(list), byCode(list);
    build(bySearch, 10, 1);
    build(byCode, 10, 1);
    std::vector<uint64_t> blocks[2];
    // Strings that decode are counted by their decoded key; the others go in as letter codes,
    // alternating between the two blocks by (i + k) % 2, so one string's count is split across
    // blocks and must be merged.
    for (size_t i = 0; i < reads.size(); ++i) {
        const auto& [seq, times] = reads[i];
        feed(bySearch, seq, times);
        std::string key = seq;
        const int result = byCode.findBarcodeNumber(key);
        if (result != 0) {
            byCode.addSequenceCount(key, result, static_cast<unsigned long long>(times));
            continue;
        }
        for (int k = 0; k < times; ++k) blocks[(i + k) % 2].push_back(barcodeLetterCode(seq));
    }
    for (auto& block : blocks) {
        std::sort(block.begin(), block.end());
        byCode.addUndecodedCodes(block);
    }
    // The seven undecoded strings are the four T, N, A and C strings, both CATCAT strings and all
    // N; their rows are absent from byCode's sequenceStat.
    EXPECT_EQ(byCode.undecodedCodes().size(), 7u);
    EXPECT_TRUE(byCode.sequenceStat.size() < bySearch.sequenceStat.size());
    ASSERT_EQ(write(bySearch), 0);
    const std::string barcodeStat = read("BarcodeStat.txt"), sequenceStat = read("SequenceStat.txt");
    ASSERT_EQ(write(byCode), 0);
    EXPECT_EQ(read("BarcodeStat.txt"), barcodeStat);
    EXPECT_EQ(read("SequenceStat.txt"), sequenceStat);
    EXPECT_NE(sequenceStat.find("NTTTTTTTTT\t undecoded\t 2\t"), std::string::npos) << sequenceStat;
    // Equal counts and equal first eight letters: the rest of the string decides.
    EXPECT_LT(sequenceStat.find("CATCATCAGT"), sequenceStat.find("CATCATCATC")) << sequenceStat;
}

// Blocks of codes of any sizes, from two threads at once, end up as one table sorted by code with
// every code once and its counts summed.
TEST(BarcodeCodeTable, BlocksFromManyThreadsMergeIntoOneSortedTable) {
    Barcode set;
    std::map<uint64_t, uint64_t> expected;
    std::vector<std::vector<uint64_t>> blocks;
    std::mt19937 rng(11);
    for (int b = 0; b < 400; ++b) {
        // Every 37th block holds 3000 codes and the others 1 to 60, so merges meet both large and
        // small blocks.
        const std::size_t size = b % 37 == 0 ? 3000 : 1 + rng() % 60;
        std::vector<uint64_t> block;
        for (std::size_t i = 0; i < size; ++i) {
            std::string letters;
            for (int k = 0; k < 10; ++k)
                letters += "ACGTN"[rng() % (k < 6 ? 1 : 5)];  // 625 strings: codes recur across blocks
            block.push_back(barcodeLetterCode(letters));
            ++expected[block.back()];
        }
        std::sort(block.begin(), block.end());
        blocks.push_back(std::move(block));
    }
    // Even-numbered blocks come from the second thread and odd-numbered ones from this one, at the
    // same time.
    std::thread other([&] {
        for (std::size_t b = 0; b < blocks.size(); b += 2)
            set.addUndecodedCodes(blocks[b]);
    });
    for (std::size_t b = 1; b < blocks.size(); b += 2)
        set.addUndecodedCodes(blocks[b]);
    other.join();
    // std::map iterates in ascending key order, which gives the expected table sorted by code.
    const std::vector<std::pair<uint64_t, uint64_t>> table(expected.begin(), expected.end());
    EXPECT_TRUE(set.undecodedCodes() == table);
    set.addUndecodedCodes({table.front().first});  // counting may go on after a look
    EXPECT_EQ(set.undecodedCodes().front().second, table.front().second + 1);
}

// Once with no list and once with a built one-barcode list; with zero reads every count and
// percentage is 0 and the sequence file is the header alone.
TEST_F(BarcodeStatTest, NoReadsGiveHeaderAndZeroSummary) {
    for (int variant = 0; variant < 2; ++variant) {
        Barcode empty;
        Barcode listed(std::map<std::string, std::string>{{"1", "ACGT"}});
        build(listed, 4, 0);
        Barcode& set = variant == 0 ? empty : listed;
        std::string blank;
        set.searchBarcdeNumber(blank);  // an empty barcode string is not counted
        ASSERT_EQ(write(set), 0);
        EXPECT_EQ(read("BarcodeStat.txt"), std::string(kBarcodeHeader) + "Total\t 0\t 0\t 0\t 0.000000\n");
        EXPECT_EQ(read("SequenceStat.txt"), kSequenceHeader);
    }
}

// Barcode percentages are printed after rounding to single precision, sequence percentages are not.
TEST_F(BarcodeStatTest, PercentagePrecision) {
    Barcode set(std::map<std::string, std::string>{{"1", "AAAA"}, {"2", "CCCC"}});
    build(set, 4, 0);
    feed(set, "CCCC", 1);
    feed(set, "AAAA", 1);
    feed(set, "GGGG", 1);
    ASSERT_EQ(write(set), 0);
    EXPECT_EQ(read("BarcodeStat.txt"), std::string(kBarcodeHeader) +
                                           "barcode1\t 1\t 0\t 1\t 33.333332\n"
                                           "barcode2\t 1\t 0\t 1\t 33.333332\n"
                                           "Total\t 2\t 0\t 2\t 66.666664\n");
    EXPECT_EQ(read("SequenceStat.txt"), std::string(kSequenceHeader) +
                                            "AAAA\t barcode1\t 1\t 33.333333\n"
                                            "CCCC\t barcode2\t 1\t 33.333333\n"
                                            "GGGG\t undecoded\t 1\t 33.333333\n");
}

// The two barcodes differ in one base under a budget of 1, so each exact string is within 1 of
// both and decodes as ambiguous. CAAAAAAAAA is 1 from barcode 1 and 2 from barcode 2. Of 16 reads,
// 6/16 = 37.5% and 5/16 = 31.25%; barcode 2 gets no row.
TEST_F(BarcodeStatTest, AmbiguousReadsAndEqualCountOrder) {
    Barcode set(std::map<std::string, std::string>{{"1", "AAAAAAAAAA"}, {"2", "AAAAAAAAAC"}});
    build(set, 10, 1);
    feed(set, "AAAAAAAAAC", 5);
    feed(set, "CAAAAAAAAA", 6);
    feed(set, "AAAAAAAAAA", 5);
    ASSERT_EQ(write(set), 0);
    // Barcode 1's exact string decodes as ambiguous, so none of its reads count as correct.
    EXPECT_EQ(read("BarcodeStat.txt"), std::string(kBarcodeHeader) +
                                           "barcode1\t 0\t 6\t 6\t 37.500000\n"
                                           "Total\t 0\t 6\t 6\t 37.500000\n");
    EXPECT_EQ(read("SequenceStat.txt"), std::string(kSequenceHeader) +
                                            "CAAAAAAAAA\t barcode1\t 6\t 37.500000\n"
                                            "AAAAAAAAAA\t ambiguous\t 5\t 31.250000\n"
                                            "AAAAAAAAAC\t ambiguous\t 5\t 31.250000\n");
}

TEST_F(BarcodeStatTest, CorrectUsesTheStoredSequenceAndTheMaskedString) {
    // Reverse-complemented list: GGTT is the stored sequence of barcode 1.
    Barcode rc(std::map<std::string, std::string>{{"7", "AACC"}});
    // After this, GGTT is what the set matches: 3 exact GGTT, 2 GGTA corrected at one mismatch,
    // AACC undecoded; 5 of 6 reads is 83.333336 after single-precision rounding.
    rc.reverseComplement(0);
    build(rc, 4, 1);
    feed(rc, "GGTT", 3);
    feed(rc, "AACC", 1);  // four mismatches from GGTT
    feed(rc, "GGTA", 2);
    ASSERT_EQ(write(rc), 0);
    EXPECT_EQ(read("BarcodeStat.txt"), std::string(kBarcodeHeader) +
                                           "barcode7\t 3\t 2\t 5\t 83.333336\n"
                                           "Total\t 3\t 2\t 5\t 83.333336\n");

    // A masked read is counted under the masked string, which is barcode 2's listed sequence.
    Barcode masked(std::map<std::string, std::string>{{"1", "AAAACCCC"}, {"2", "ACGTNNNN"}});
    // Cycles 1-4 and 5-8, both with no mismatches. ACGTGGCC matches ACGT in index 1, and barcode
    // 2's NNNN index takes any bases.
    std::vector<int> regions{1, 4, 0, 5, 4, 0};
    ASSERT_TRUE(masked.createMisDict(regions));
    feed(masked, "ACGTGGCC", 2);
    feed(masked, "AAAACCCC", 2);
    ASSERT_EQ(write(masked), 0);
    EXPECT_EQ(read("BarcodeStat.txt"), std::string(kBarcodeHeader) +
                                           "barcode1\t 2\t 0\t 2\t 50.000000\n"
                                           "barcode2\t 2\t 0\t 2\t 50.000000\n"
                                           "Total\t 4\t 0\t 4\t 100.000000\n");
    EXPECT_EQ(read("SequenceStat.txt"), std::string(kSequenceHeader) +
                                            "AAAACCCC\t barcode1\t 2\t 50.000000\n"
                                            "ACGTNNNN\t barcode2\t 2\t 50.000000\n");
}

// The old contents are longer than the new file, so an exact match shows the file was truncated,
// not overwritten in place.
TEST_F(BarcodeStatTest, ExistingFilesAreReplaced) {
    std::ofstream(dir_ / "BarcodeStat.txt") << "old text that is longer than the new file\n\n\n\n\n\n\n";
    std::ofstream(dir_ / "SequenceStat.txt") << "old text that is longer than the new file\n\n\n\n\n\n\n";
    Barcode set;
    ASSERT_EQ(write(set), 0);
    EXPECT_EQ(read("SequenceStat.txt"), kSequenceHeader);
}

// A directory where either file should be makes the write fail, and in both cases the message
// names BarcodeStat.txt. Afterwards an output directory that does not exist also gives -1, with
// its message discarded.
TEST_F(BarcodeStatTest, UnopenableFileReturnsMinusOne) {
    struct Case {
        const char* blocker;  // a directory in the way of this file
    } cases[] = {{"BarcodeStat.txt"}, {"SequenceStat.txt"}};
    for (const Case& c : cases) {
        fs::remove_all(dir_);
        fs::create_directories(dir_ / c.blocker);
        Barcode set;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(write(set), -1);
        fflush(stdout);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "ERROR: fail to open the barcode statistic file: " + (dir_ / "BarcodeStat.txt").string() + "\n");
    }
    Barcode set;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(set.statInfo((dir_ / "missing").string()), -1);
    fflush(stdout);
    ::testing::internal::GetCapturedStdout();
}

// /dev/full opens but refuses writes, so SequenceStat.txt fails at write time, while
// BarcodeStat.txt must still be whole, with the read fed to a set without a list counted under no
// barcode.
TEST_F(BarcodeStatTest, WriteFailureReturnsMinusOne) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    fs::create_symlink("/dev/full", dir_ / "SequenceStat.txt");
    Barcode set;
    feed(set, "ACGT", 1);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(write(set), -1);
    fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("SequenceStat.txt"), std::string::npos) << out;
    EXPECT_EQ(read("BarcodeStat.txt"), std::string(kBarcodeHeader) + "Total\t 0\t 0\t 0\t 0.000000\n");
}

// descending_order(a, b) is true when a goes first: higher count first, then byte order, with a
// prefix before the longer string; equal entries give false, so it stays a strict ordering.
TEST(BarcodeStatOrder, CountDescendingThenBytes) {
    struct Case {
        const char* a;
        long long ca;
        const char* b;
        long long cb;
        bool before;
    } cases[] = {
        {"TTTT", 6, "AAAA", 5, true},  {"AAAA", 5, "TTTT", 6, false}, {"AAAA", 5, "CCCC", 5, true},
        {"CCCC", 5, "AAAA", 5, false}, {"ACG", 2, "ACGT", 2, true},   {"ACGT", 2, "ACG", 2, false},
        {"NNNN", 1, "AAAA", 1, false}, {"ACGT", 3, "ACGT", 3, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(descending_order({c.a, c.ca}, {c.b, c.cb}), c.before) << c.a << " vs " << c.b;
}

}  // namespace
