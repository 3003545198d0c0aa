// The writer's memory bounds: compressed bytes pending over all output slots stay within the
// pending budget while every file still receives its members in order, and the moving text
// hand-over gives the buffer the producer's strings instead of copies.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "writer_test_helpers.h"

namespace {

using namespace writer_test;

constexpr int kReadLength = 8;

// Three slots: undecoded and barcodes 1 and 2 (a 4-base region at the start of read 1).
fastqParameters threeSlots(const std::string& dir, bool paired) {
    fastqParameters p =
        makeParams(dir, kReadLength, paired ? kReadLength : 0, paired ? 2 * kReadLength : kReadLength);
    p.barcode_info.split_barcode = true;
    p.barcode_info.barcodes = {{"1", "AAAA"}, {"2", "CCCC"}};
    p.barcode_info.split_info = {{1, 4, 0}};
    return p;
}

std::string slotFile(const std::string& dir, int slot, int read, bool paired) {
    static const char* const tags[] = {"undecoded", "1", "2"};
    return dir + "/RZ4000_L01_" + tags[slot] + (paired ? "_" + std::to_string(read) : "") + ".fq.gz";
}

std::size_t pendingBytes(const WriteFastqBase& w) {
    std::size_t total = 0;
    for (const auto& p : w.pendingRead1) total += p.size();
    for (const auto& p : w.pendingRead2) total += p.size();
    return total;
}

// A distinct byte string standing for one compressed member (the write path does not look inside).
std::string memberBytes(int slot, int read, int round, std::size_t size) {
    std::string m = "<s" + std::to_string(slot) + "r" + std::to_string(read) + "n" + std::to_string(round);
    m.resize(size, static_cast<char>('a' + (slot * 3 + read + round) % 26));
    return m;
}

struct BudgetCase {
    const char* name;
    bool paired;
    std::size_t budget;      // 0: no bound
    int threshold;           // per-file gathering threshold
    std::size_t memberSize;  // every member this long
    int rounds;              // each round hands one member (pair) to every slot
};

class PendingBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(PendingBudget, BoundsPendingBytesAndKeepsMemberOrder) {
    const BudgetCase& c = GetParam();
    TempDir dir;
    WriteFastqBase w(threeSlots(dir.str(), c.paired));
    ASSERT_EQ(w.init(1, c.threshold), 0);
    w.pendingBudget = c.budget;
    const int reads = c.paired ? 2 : 1;
    std::vector<std::vector<std::string>> expected(3, std::vector<std::string>(2));
    std::size_t handed = 0;
    for (int round = 0; round < c.rounds; ++round) {
        for (int slot = 0; slot < 3; ++slot) {
            std::vector<std::string> bytes;
            for (int r = 1; r <= reads; ++r) {
                bytes.push_back(memberBytes(slot, r, round, c.memberSize));
                expected[slot][r - 1] += bytes.back();
            }
            std::vector<char*> members;
            std::vector<unsigned long> sizes;
            for (auto& b : bytes) {
                members.push_back(b.data());
                sizes.push_back(b.size());
            }
            w.dumpCompressedData(slot, 1, members, sizes);
            handed += c.memberSize * reads;
            if (c.budget > 0)
                EXPECT_LE(pendingBytes(w), c.budget) << "round " << round << " slot " << slot;
            else
                EXPECT_EQ(pendingBytes(w), handed) << "round " << round << " slot " << slot;
        }
    }
    ASSERT_EQ(w.endFastq(), 0);
    EXPECT_TRUE(w.writeSucceeded.load());
    const std::string eof(reinterpret_cast<const char*>(WriteFastqBase::bgzfEOF), kGzipEofMemberSize);
    for (int slot = 0; slot < 3; ++slot)
        for (int r = 1; r <= reads; ++r)
            EXPECT_EQ(readFile(slotFile(dir.str(), slot, r, c.paired)), expected[slot][r - 1] + eof)
                << "slot " << slot << " read " << r;
}

INSTANTIATE_TEST_SUITE_P(
    Writer, PendingBudget,
    ::testing::Values(
        BudgetCase{"SingleEndBounded", false, 1000, 1 << 20, 150, 12},
        BudgetCase{"PairedEndBounded", true, 1000, 1 << 20, 150, 12},
        BudgetCase{"MemberAboveBudgetIsWrittenAtOnce", true, 100, 1 << 20, 150, 3},
        BudgetCase{"UnboundedGathersEverything", false, 0, 1 << 20, 150, 12},
        BudgetCase{"ThresholdStillWritesAFullFile", true, 1 << 20, 400, 150, 12}),
    [](const ::testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.name); });

// With a pending budget each file gathers at most its share of the budget, so the pending arrays
// together never hold more than the budget however many members each file receives over the run;
// a member above that share is written at once, behind the bytes its file gathered before it.
TEST(PendingBudgetShare, EachFileGathersItsShareAndBigMembersFollowThePendingOnes) {
    TempDir dir;
    WriteFastqBase w(threeSlots(dir.str(), true));
    w.pendingBudget = 6 * WriteFastqBase::kMinGatherBytes;  // one share per file of 3 slots x 2 reads
    ASSERT_EQ(w.init(1, 1 << 20), 0);
    ASSERT_EQ(w.gatherLimit(), WriteFastqBase::kMinGatherBytes);
    const std::size_t small = WriteFastqBase::kMinGatherBytes / 5, big = WriteFastqBase::kMinGatherBytes + 1;
    std::vector<std::vector<std::string>> expected(3, std::vector<std::string>(2));
    for (int round = 0; round < 40; ++round) {
        for (int slot = 0; slot < 3; ++slot) {
            const std::size_t size = round % 7 == 6 ? big : small;
            std::vector<std::string> bytes;
            for (int r = 1; r <= 2; ++r) {
                bytes.push_back(memberBytes(slot, r, round, size));
                expected[slot][r - 1] += bytes.back();
            }
            std::vector<char*> members{bytes[0].data(), bytes[1].data()};
            std::vector<unsigned long> sizes{bytes[0].size(), bytes[1].size()};
            w.dumpCompressedData(slot, 1, members, sizes);
            std::size_t held = 0;
            for (const auto& p : w.pendingRead1) held += p.capacity();
            for (const auto& p : w.pendingRead2) held += p.capacity();
            EXPECT_LE(held, w.pendingBudget) << "round " << round << " slot " << slot;
        }
    }
    ASSERT_EQ(w.endFastq(), 0);
    const std::string eof(reinterpret_cast<const char*>(WriteFastqBase::bgzfEOF), kGzipEofMemberSize);
    for (int slot = 0; slot < 3; ++slot)
        for (int r = 1; r <= 2; ++r)
            EXPECT_TRUE(readFile(slotFile(dir.str(), slot, r, true)) == expected[slot][r - 1] + eof)
                << "slot " << slot << " read " << r << ": members out of order";
}

// The moving hand-over: the writer takes the strings, the producer's vectors keep their sizes with
// emptied elements, and the files receive exactly the texts, also when a slot's read-1 text has to
// wait for its mate (the next block's read-1 text follows behind it).
TEST(WriterMovingHandOver, TakesTheTextsAndKeepsUnpairedTextInFront) {
    TempDir dir;
    WriteFastqBase w(threeSlots(dir.str(), true));
    ASSERT_EQ(w.init(1, 4096), 0);
    const std::string a1 = "@a/1\nACGT\n+\nIIII\n", b1 = "@b/1\nCCCC\n+\nIIII\n";
    const std::string b2 = "@b/2\nGGGG\n+\nIIII\n", a2 = "@a/2\nTTTT\n+\nIIII\n";
    const std::string c1 = "@c/1\nAAAA\n+\nIIII\n", c2 = "@c/2\nAAAA\n+\nIIII\n";
    std::vector<std::string> read1{a1, b1, ""};
    std::vector<std::string> read2{"", b2, ""};
    std::string label = "first";
    w.pushDataToBuffer(std::move(read1), std::move(read2), label);
    ASSERT_EQ(read1.size(), 3u);
    ASSERT_EQ(read2.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(read1[i].empty()) << i;
        EXPECT_TRUE(read2[i].empty()) << i;
    }

    std::vector<std::string> mate1{c1, "", ""};
    std::vector<std::string> mate2{a2 + c2, "", ""};
    label = "second";
    w.pushDataToBuffer(std::move(mate1), std::move(mate2), label);
    EXPECT_TRUE(mate1[0].empty());
    EXPECT_TRUE(mate2[0].empty());
    w.finished = true;
    std::thread worker(&WriteFastqBase::compressAndWriteDisk, &w, 0, 0);
    worker.join();
    ASSERT_EQ(w.endFastq(), 0);
    EXPECT_TRUE(w.writeSucceeded.load());
    EXPECT_EQ(inflateFile(slotFile(dir.str(), 0, 1, true)), a1 + c1);
    EXPECT_EQ(inflateFile(slotFile(dir.str(), 0, 2, true)), a2 + c2);
    EXPECT_EQ(inflateFile(slotFile(dir.str(), 1, 1, true)), b1);
    EXPECT_EQ(inflateFile(slotFile(dir.str(), 1, 2, true)), b2);
}

}  // namespace
