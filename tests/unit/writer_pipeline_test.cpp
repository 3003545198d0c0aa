// The writer end to end: producers hand blocks over in text and span form while the two workers
// compress them; every record must arrive exactly once, in one member per block and slot, in files
// that gzip reads. Also the drain at the end of the run and failures of writing and compressing.
#include "writeFastq.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "writer_test_helpers.h"

using namespace writer_test;

namespace {

constexpr int kReadLength = 20;

std::string seqOf(unsigned seed) {
    std::string s;
    for (int i = 0; i < kReadLength; ++i, seed = seed * 1103515245u + 12345u)
        s += "ACGT"[(seed >> 16) % 4];
    return s;
}

// Records of one block for one slot and read: usually a few, none for some slots, and now and then
// enough that the slot's member exceeds the flush threshold of the runs below.
int recordCount(int producer, int block, int slot) {
    if (block % 9 == 4)
        return 300;
    return (producer * 7 + block * 3 + slot) % 5;
}

std::string blockText(int producer, int block, int slot, int read) {
    std::string text;
    for (int r = 0; r < recordCount(producer, block, slot); ++r) {
        text += "@p" + std::to_string(producer) + "b" + std::to_string(block) + "s" +
                std::to_string(slot) + "r" + std::to_string(r) + "/" + std::to_string(read) + "\n";
        text += seqOf(static_cast<unsigned>(producer * 100003 + block * 1009 + r * 7 + read)) + "\n+\n";
        text += std::string(kReadLength, static_cast<char>('5' + (r + slot) % 10)) + "\n";
    }
    return text;
}

std::string labelOf(int producer, int block) {
    return "p" + std::to_string(producer) + "b" + std::to_string(block);
}

// Three slots: undecoded and barcodes 1 and 2 (a 4-base region at the start of read 1).
fastqParameters threeSlotParams(const std::string& dir, bool paired) {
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

void pushText(WriteFastqBase& w, int producer, int block) {
    std::vector<std::string> read1(w.outputFileCount), read2(w.outputFileCount);
    for (int i = 0; i < w.outputFileCount; ++i) {
        read1[i] = blockText(producer, block, i, 1);
        if (w.pairedEnd)
            read2[i] = blockText(producer, block, i, 2);
    }
    std::string label = labelOf(producer, block);
    w.pushDataToBuffer(read1, read2, label);
}

// Span form: the block laid out file after file in the producer's own memory, which it overwrites
// as soon as the call returns.
void pushSpan(WriteFastqBase& w, int producer, int block) {
    std::string data[2];
    std::vector<unsigned long> offsets[2];
    for (int read = 0; read < 2; ++read) {
        offsets[read].push_back(0);
        for (int i = 0; i < w.outputFileCount; ++i) {
            if (read == 0 || w.pairedEnd)
                data[read] += blockText(producer, block, i, read + 1);
            offsets[read].push_back(data[read].size());
        }
    }
    std::string label = labelOf(producer, block);
    w.pushDataToBuffer(data[0].data(), w.pairedEnd ? data[1].data() : nullptr, offsets[0].data(),
                       w.pairedEnd ? offsets[1].data() : nullptr, label);
    for (auto& d : data)
        std::memset(d.data(), 'X', d.size());
}

struct HandOverCase {
    const char* name;
    bool paired;
    int producers;
    int blocks;
    int threshold;
    bool setFinishedCall;  // false: the flag is stored directly, as a driver may do
};

class WriterHandOver : public ::testing::TestWithParam<HandOverCase> {};

TEST_P(WriterHandOver, EveryRecordArrivesOnce) {
    const HandOverCase& c = GetParam();
    TempDir dir;
    WriteFastqBase w(threeSlotParams(dir.str(), c.paired));
    ASSERT_EQ(w.init(c.producers, c.threshold), 0);
    ASSERT_EQ(w.outputFileCount, 3);

    std::thread worker0(&WriteFastqBase::compressAndWriteDisk, &w, 0, 10485760);
    std::thread worker1(&WriteFastqBase::compressAndWriteDisk, &w, 1, 10485760);
    std::vector<std::thread> producers;
    for (int p = 0; p < c.producers; ++p)
        producers.emplace_back([&w, &c, p] {
            for (int b = 0; b < c.blocks; ++b) {
                if ((p + b) % 2 == 0)
                    pushText(w, p, b);
                else
                    pushSpan(w, p, b);
            }
        });
    for (auto& t : producers)
        t.join();
    if (c.setFinishedCall)
        w.setFinished();
    else
        w.finished = true;
    worker0.join();
    worker1.join();
    EXPECT_EQ(w.endFastq(), 0);
    EXPECT_TRUE(w.writeSucceeded.load());

    for (int slot = 0; slot < 3; ++slot) {
        for (int read = 1; read <= (c.paired ? 2 : 1); ++read) {
            SCOPED_TRACE("slot " + std::to_string(slot) + " read " + std::to_string(read));
            std::string wantText;
            std::vector<std::string> wantLabels;
            for (int p = 0; p < c.producers; ++p)
                for (int b = 0; b < c.blocks; ++b) {
                    wantText += blockText(p, b, slot, read);
                    if (recordCount(p, b, slot) > 0)
                        wantLabels.push_back(labelOf(p, b));
                }
            const std::string path = slotFile(dir.str(), slot, read, c.paired);
            EXPECT_EQ(sortedRecords(inflateFile(path)), sortedRecords(wantText));
            // One member per block with text for the slot, named after the block, then the end.
            std::vector<std::string> labels;
            for (const Member& m : walkMembers(path))
                labels.push_back(m.comment);
            ASSERT_FALSE(labels.empty());
            labels.pop_back();
            // One producer's blocks arrive in the order it handed them over.
            if (c.producers == 1) {
                EXPECT_EQ(labels, wantLabels);
            }
            std::sort(labels.begin(), labels.end());
            std::sort(wantLabels.begin(), wantLabels.end());
            EXPECT_EQ(labels, wantLabels);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, WriterHandOver,
    ::testing::Values(HandOverCase{"single_end", false, 4, 30, 2048, true},
                      HandOverCase{"paired_end", true, 4, 30, 2048, false},
                      HandOverCase{"single_producer_large_threshold", false, 1, 20, 1 << 20, true},
                      HandOverCase{"paired_many_producers_tiny_threshold", true, 6, 12, 1, true}),
    [](const ::testing::TestParamInfo<HandOverCase>& info) { return std::string(info.param.name); });

// Producers that number their blocks get every file's members in number order, whichever producer
// hands over first; numbers given up (skipBlock) leave no gap behind. Each producer hands over its
// own numbers in rising order, as the engines do.
TEST(WriterOrder, SequenceNumbersOrderEveryFile) {
    constexpr int kProducers = 3, kBlocks = 30;
    TempDir dir;
    WriteFastqBase w(threeSlotParams(dir.str(), true));
    ASSERT_EQ(w.init(kProducers, 1 << 20), 0);
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i)
        workers.emplace_back(&WriteFastqBase::compressAndWriteDisk, &w, i, 0);
    auto skipped = [](int block) { return block % 7 == 3; };
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&w, &skipped, p] {
            for (int b = p; b < kBlocks; b += kProducers) {
                if ((b + p) % 4 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                if (skipped(b)) {
                    EXPECT_TRUE(w.skipBlock(static_cast<uint64_t>(b)));
                    continue;
                }
                std::vector<std::string> read1(3), read2(3);
                for (int i = 0; i < 3; ++i) {
                    read1[i] = blockText(0, b, i, 1);
                    read2[i] = blockText(0, b, i, 2);
                }
                std::string label = labelOf(0, b);
                EXPECT_EQ(w.pushDataToBuffer(std::move(read1), std::move(read2), label,
                                             static_cast<uint64_t>(b)),
                          1);
            }
        });
    for (auto& t : producers)
        t.join();
    // A number already used is refused and its texts are not taken.
    std::vector<std::string> again{"@x/1\nA\n+\nI\n", "", ""}, again2{"@x/2\nA\n+\nI\n", "", ""};
    std::string label = "again";
    EXPECT_EQ(w.pushDataToBuffer(std::move(again), std::move(again2), label, 5), 0);
    w.setFinished();
    for (auto& t : workers)
        t.join();
    EXPECT_EQ(w.endFastq(), 0);
    EXPECT_FALSE(w.writeSucceeded.load());  // the refused hand-over is an error of the run
    for (int slot = 0; slot < 3; ++slot)
        for (int read = 1; read <= 2; ++read) {
            std::string wantText;
            std::vector<std::string> wantLabels, labels;
            for (int b = 0; b < kBlocks; ++b) {
                if (skipped(b))
                    continue;
                wantText += blockText(0, b, slot, read);
                if (recordCount(0, b, slot) > 0)
                    wantLabels.push_back(labelOf(0, b));
            }
            // The run failed, so its files keep their .partial names.
            const std::string path = slotFile(dir.str(), slot, read, true) + ".partial";
            EXPECT_EQ(inflateFile(path), wantText) << path;
            for (const Member& m : walkMembers(path))
                labels.push_back(m.comment);
            ASSERT_FALSE(labels.empty());
            labels.pop_back();
            EXPECT_EQ(labels, wantLabels) << path;
        }
}

TEST(WriterEnd, FilesReadableByGzip) {
    TempDir dir;
    WriteFastqBase w(threeSlotParams(dir.str(), true));
    ASSERT_EQ(w.init(1, 4096), 0);
    std::thread worker0(&WriteFastqBase::compressAndWriteDisk, &w, 0, 0);
    std::thread worker1(&WriteFastqBase::compressAndWriteDisk, &w, 1, 0);
    for (int b = 0; b < 10; ++b)
        pushText(w, 0, b);
    w.setFinished();
    worker0.join();
    worker1.join();
    ASSERT_EQ(w.endFastq(), 0);
    for (int slot = 0; slot < 3; ++slot)
        for (int read = 1; read <= 2; ++read) {
            const std::string path = slotFile(dir.str(), slot, read, true);
            EXPECT_EQ(std::system(("gzip -t '" + path + "'").c_str()), 0) << path;
            FILE* pipe = popen(("zcat '" + path + "'").c_str(), "r");
            ASSERT_NE(pipe, nullptr);
            std::string text;
            char buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
                text.append(buf, n);
            EXPECT_EQ(pclose(pipe), 0);
            EXPECT_EQ(text, inflateFile(path)) << path;
            EXPECT_FALSE(text.empty()) << path;
        }
}

// A block still waiting when the run ends is compressed before the worker stops.
TEST(WriterEnd, WorkerDrainsReadyBufferAfterFinish) {
    TempDir dir;
    WriteFastqBase w(threeSlotParams(dir.str(), false));
    ASSERT_EQ(w.init(1, 4096), 0);
    pushText(w, 1, 0);  // no worker yet: the block waits in the queue
    pushText(w, 1, 1);
    w.finished = true;
    std::thread worker(&WriteFastqBase::compressAndWriteDisk, &w, 0, 0);
    worker.join();
    ASSERT_EQ(w.endFastq(), 0);
    for (int slot = 0; slot < 3; ++slot)
        EXPECT_EQ(inflateFile(slotFile(dir.str(), slot, 1, false)),
                  blockText(1, 0, slot, 1) + blockText(1, 1, slot, 1));
}

// A paired-end slot whose read-2 text has not arrived keeps its read-1 member until a later block
// brings read-2 text, so both files hold the same pairs.
TEST(WriterEnd, UnpairedTextWaitsForItsMate) {
    TempDir dir;
    WriteFastqBase w(threeSlotParams(dir.str(), true));
    ASSERT_EQ(w.init(1, 4096), 0);
    std::thread worker(&WriteFastqBase::compressAndWriteDisk, &w, 0, 0);
    std::vector<std::string> read1{"@a/1\nACGT\n+\nIIII\n", "@b/1\nCCCC\n+\nIIII\n", ""};
    std::vector<std::string> read2{"", "@b/2\nGGGG\n+\nIIII\n", ""};
    std::string label = "first";
    w.pushDataToBuffer(read1, read2, label);

    std::vector<std::string> mate1{"", "", ""};
    std::vector<std::string> mate2{"@a/2\nTTTT\n+\nIIII\n", "", ""};
    label = "second";
    w.pushDataToBuffer(mate1, mate2, label);
    w.setFinished();
    worker.join();
    ASSERT_EQ(w.endFastq(), 0);
    EXPECT_TRUE(w.writeSucceeded.load());
    EXPECT_EQ(inflateFile(slotFile(dir.str(), 0, 1, true)), read1[0]);
    EXPECT_EQ(inflateFile(slotFile(dir.str(), 0, 2, true)), mate2[0]);
    EXPECT_EQ(inflateFile(slotFile(dir.str(), 1, 2, true)), read2[1]);
}

// ---- Failures ----

struct WriteFailureCase {
    const char* name;
    int threshold;  // small: fails while running; large: fails only in endFastq
    bool failsDuringRun;
};

TEST(WriterFailure, FullDeviceClearsWriteSucceeded) {
    const WriteFailureCase cases[] = {
        {"writes during the run", 64, true},
        {"only the final writes", 1 << 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logCapture().clear();
        TempDir dir;
        // Slot 1's file is the full device; the others work.
        ASSERT_EQ(symlink("/dev/full", (dir / "RZ4000_L01_1.fq.gz.partial").c_str()), 0);
        WriteFastqBase w(threeSlotParams(dir.str(), false));
        ASSERT_EQ(w.init(1, c.threshold), 0);
        std::thread worker0(&WriteFastqBase::compressAndWriteDisk, &w, 0, 0);
        std::thread worker1(&WriteFastqBase::compressAndWriteDisk, &w, 1, 0);
        for (int b = 0; b < 6; ++b)
            pushText(w, 2, b);
        w.setFinished();
        worker0.join();
        worker1.join();
        EXPECT_EQ(w.writeSucceeded.load(), !c.failsDuringRun);
        EXPECT_EQ(w.endFastq(), -1);
        EXPECT_FALSE(w.writeSucceeded.load());
        EXPECT_TRUE(logCapture().contains("No space left on device"));
        // The other slots are complete.
        std::string want;
        for (int b = 0; b < 6; ++b)
            want += blockText(2, b, 2, 1);
        // A failed run leaves its files under their temporary names.
        EXPECT_FALSE(std::filesystem::exists(slotFile(dir.str(), 2, 1, false)));
        EXPECT_EQ(sortedRecords(inflateFile(slotFile(dir.str(), 2, 1, false) + ".partial")),
                  sortedRecords(want));
    }
}

TEST(WriterFailure, FailedCompressionIsNotWritten) {
    logCapture().clear();
    TempDir dir;
    WriteFastqBase w(threeSlotParams(dir.str(), false));
    ASSERT_EQ(w.init(1, 4096), 0);
    w.compressLevel = 7;  // igzip has no level 7: every member fails
    std::thread worker0(&WriteFastqBase::compressAndWriteDisk, &w, 0, 0);
    std::thread worker1(&WriteFastqBase::compressAndWriteDisk, &w, 1, 0);
    pushText(w, 0, 1);
    w.setFinished();
    worker0.join();
    worker1.join();
    EXPECT_FALSE(w.writeSucceeded.load());
    EXPECT_TRUE(logCapture().contains("block not written"));
    EXPECT_EQ(w.endFastq(), 0);
    for (int slot = 0; slot < 3; ++slot) {
        // The run failed: nothing is renamed into place.
        EXPECT_FALSE(std::filesystem::exists(slotFile(dir.str(), slot, 1, false)));
        const std::string path = slotFile(dir.str(), slot, 1, false) + ".partial";
        EXPECT_EQ(walkMembers(path).size(), 1u) << path;  // only the end-of-file member
        EXPECT_EQ(inflateFile(path), "");
    }
}

}  // namespace
