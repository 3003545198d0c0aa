// The run ledger's totals under concurrent blocks, and the output commit's renames.
#include "outputCommit.h"
#include "runLedger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "calFixture.h"

namespace {

TEST(RunLedger, BlocksFromManyThreadsAddUpPerFovInFirstSeenOrder) {
    RunLedger ledger;
    // Two FOVs are announced up front; the blocks below add a third that was never announced.
    ledger.start({"undecoded", "A1", "A2"}, {"C001R001", "C001R002"});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Odd threads feed C001R002 and even threads C009R009, each with 100 blocks of 10 reads.
        // That gives 2000 reads per FOV and 4000 in all, 400 filtered, and slot totals of 2, 3 and
        // 4 times 400.
        threads.emplace_back([&ledger, t] {
            for (int i = 0; i < 100; ++i)
                ledger.addBlock(t % 2 ? "C001R002" : "C009R009", 10, 1, {2, 3, 4});
        });
    }
    for (std::thread& t : threads) t.join();
    ledger.dropFov("C001R001", "cut short");
    const std::vector<FovLedger> fovs = ledger.fovs();
    // Announced FOVs come first in their given order, then C009R009 as first seen in the blocks.
    // C001R001 is present only because it was announced, and is later dropped.
    ASSERT_EQ(fovs.size(), 3u);
    EXPECT_EQ(fovs[0].fov, "C001R001");
    EXPECT_EQ(fovs[0].dropped, "cut short");
    EXPECT_EQ(fovs[1].readsIn, 2000u);
    EXPECT_EQ(fovs[2].fov, "C009R009");
    EXPECT_EQ(ledger.readsIn(), 4000u);
    EXPECT_EQ(ledger.totalFiltered(), 400u);
    EXPECT_EQ(ledger.totalSlotReads(), (std::vector<uint64_t>{800, 1200, 1600}));
    ASSERT_EQ(ledger.droppedFovs().size(), 1u);
    EXPECT_EQ(ledger.unitsDone(), 1u);  // a dropped FOV is a FOV done
}

TEST(OutputCommit, RenamesRegisteredFilesAndKeepsThemWhenARenameFails) {
    calfix::TempDir dir;
    OutputCommit commit;
    const std::string a = dir.file("a.txt"), b = dir.file("b.txt");
    EXPECT_EQ(commit.add(a), a + ".partial");
    EXPECT_EQ(commit.add(a), a + ".partial");
    commit.add(b);
    std::ofstream(a + ".partial") << "a";
    std::string error;
    // The failed rename of b does not stop a from being renamed. Only b stays pending, so a second
    // commitAll after b is written finishes the job.
    EXPECT_FALSE(commit.commitAll(error));  // b.txt.partial was never written
    EXPECT_NE(error.find(b + ".partial"), std::string::npos) << error;
    EXPECT_TRUE(std::filesystem::exists(a));
    EXPECT_EQ(commit.pending(), std::vector<std::string>{b});
    std::ofstream(b + ".partial") << "b";
    EXPECT_TRUE(commit.commitAll(error));
    EXPECT_TRUE(std::filesystem::exists(b));
    EXPECT_FALSE(std::filesystem::exists(b + ".partial"));
    EXPECT_TRUE(commit.pending().empty());
}

}  // namespace
