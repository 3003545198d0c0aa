// The run driver: thread count, engine choice, CAL header search, converter sizing, result codes.
#include "generateFastq.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Utils.h"
#include "runLedger.h"
#include "calFixture.h"

namespace {

class CapturingSink : public Tarn::Log::Sink {
public:
    void pushRecord(const Tarn::Log::Record& record) override {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(record.message_);
    }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

class Driver : public ::testing::Test {
protected:
    void SetUp() override {
        core()->unregisterAllSinks();
        core()->registerSink(sink_);
        core()->setChannelSeverity("writefastq", Tarn::Log::SEV_INFO);
        core()->setChannelSeverity("writefastq.writeFastq", Tarn::Log::SEV_ERROR);
    }
    void TearDown() override {
        core()->unregisterAllSinks();
        core()->clearChannelSeverity("writefastq");
        core()->clearChannelSeverity("writefastq.writeFastq");
    }
    static Tarn::Log::Core* core() { return Tarn::Log::Core::get(); }
    bool logged(const std::string& line) {
        for (const std::string& m : sink_->messages()) {
            if (m == line) return true;
        }
        return false;
    }
    bool loggedStartingWith(const std::string& prefix) {
        for (const std::string& m : sink_->messages()) {
            if (m.compare(0, prefix.size(), prefix) == 0) return true;
        }
        return false;
    }
    // The memory estimate (MiB) of the line "used memory <mb>(MB) used thread number  <n>" logged
    // with n converters; -1 when there is none.
    long long usedMemoryLogged(int converters) {
        const std::string tail = "(MB) used thread number  " + std::to_string(converters);
        for (const std::string& m : sink_->messages()) {
            if (m.rfind("used memory ", 0) != 0 || m.size() < tail.size() ||
                m.compare(m.size() - tail.size(), tail.size(), tail) != 0)
                continue;
            return std::stoll(m.substr(12));
        }
        return -1;
    }

    // A single-end CAL run over the given FOVs of the lane in `ws`.
    static fastqParameters calRecord(const callane::LaneSpec& s, std::vector<fovInfo> fovs,
                                     const std::string& out) {
        fastqParameters p;
        p.data_mode = 0;
        p.read1_length = s.cycles;
        p.total_length = s.cycles;
        p.read_prefix = s.slide + "L1";
        p.out_path = out;
        p.cal_path = callane::calDir(s);
        p.fov_list = std::move(fovs);
        p.filter_mode = 1;
        p.filter_cyc1 = 15;
        p.filter_cyc2 = 15;
        p.filter_quality_read1 = 20;
        p.filter_quality_read2 = 10;
        p.filter_error_num1 = 2;
        p.filter_error_num2 = 2;
        p.barcode_info.split_barcode = true;
        return p;
    }

    boost::shared_ptr<CapturingSink> sink_ = boost::make_shared<CapturingSink>();
};

TEST_F(Driver, UnknownDataModeIsRejectedAfterResolvingTheThreadCount) {
    struct Case {
        int given, expected;
    } cases[] = {{0, get_CPU_core_num()}, {-5, get_CPU_core_num()}, {3, 3}};
    for (const Case& c : cases) {
        fastqParameters p;
        p.data_mode = 2;
        p.thread_number = c.given;
        EXPECT_EQ(generateFastqImplTP(p), -3);
        EXPECT_EQ(p.thread_number, c.expected);
        EXPECT_TRUE(logged("compress thread number: " + std::to_string(c.expected)));
    }
    EXPECT_TRUE(logged("writefq version 1.0.9"));
    EXPECT_TRUE(logged("error data mode:2!"));
}

TEST_F(Driver, CalRunWithoutAnyUsableHeaderFailsBeforeStarting) {
    calfix::TempDir dir;
    callane::LaneSpec s = calfix::smallLane(dir.path(), 50, 30, false);
    std::filesystem::create_directories(callane::calDir(s));
    calfix::writeBytes(callane::calFilePath(s, 1, 2), calfix::rawHead(50, 30, 0).substr(0, 5));
    fastqParameters p = calRecord(s, {{1, 1}, {1, 2}}, dir.file("out"));
    EXPECT_EQ(generateFastqImplTP(p), -1);
    EXPECT_TRUE(loggedStartingWith("no usable CAL file header"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
}

TEST_F(Driver, HeaderComesFromTheFirstExistingFileAndOneThreadUsesOneConverter) {
    calfix::TempDir dir;
    callane::LaneSpec s = calfix::smallLane(dir.path(), 400, 40, false);
    calfix::writeFov(s, 1, 2);
    calfix::writeFov(s, 1, 3);
    fastqParameters p = calRecord(s, {{1, 1}, {1, 2}, {1, 3}}, dir.file("out"));
    p.thread_number = 1;
    ASSERT_EQ(generateFastqImplTP(p), 0) << ::testing::PrintToString(sink_->messages());
    EXPECT_TRUE(logged("avaliable memory 0(MB) calculate thread number  1"));
    // 400 DNBs of 40 cycles are nothing: the estimate is the writer's pending bytes (84 MiB) and
    // the statistics tables (32 MiB).
    EXPECT_EQ(usedMemoryLogged(1), 116);
    EXPECT_TRUE(logged("read all cal files."));
    EXPECT_TRUE(loggedStartingWith("end fastq time "));
    EXPECT_TRUE(std::filesystem::exists(dir.file("out/S1_L01_read.fq.gz")));
}

// One odd file is dropped, whatever its place in the list: the header is the layout most files
// share; the run completes its outputs and says FOVs were dropped. A run in which no FOV at all
// can be loaded fails (-4) after ending its outputs, which stay under their temporary names.
TEST_F(Driver, OddFilesAreDroppedAndARunWithoutAnyLoadedFovFails) {
    calfix::TempDir dir;
    callane::LaneSpec s = calfix::smallLane(dir.path(), 300, 30, false);
    calfix::writeFov(s, 1, 2);
    calfix::writeFov(s, 1, 3);
    calfix::writeBytes(callane::calFilePath(s, 1, 1), calfix::rawHead(200, 30, 0) + std::string(204 * 30, 'A'));
    fastqParameters p = calRecord(s, {{1, 1}, {1, 2}, {1, 3}}, dir.file("out"));
    ASSERT_EQ(generateFastqImplTP(p), kResultFovsDropped) << ::testing::PrintToString(sink_->messages());
    EXPECT_TRUE(loggedStartingWith("1 of 3 CAL files in " + callane::calDir(s) + " differ from the others"));
    EXPECT_TRUE(loggedStartingWith("1 of the 3 FOVs in " + callane::calDir(s) + " were dropped"));
    EXPECT_TRUE(std::filesystem::exists(dir.file("out/S1_L01_read.fq.gz")));

    for (int row = 2; row <= 3; ++row) {
        const std::string path = callane::calFilePath(s, 1, row);
        std::filesystem::resize_file(path, std::filesystem::file_size(path) - 10);  // last block cut
    }
    p = calRecord(s, {{1, 1}, {1, 2}, {1, 3}}, dir.file("out2"));
    EXPECT_EQ(generateFastqImplTP(p), -4);
    EXPECT_TRUE(loggedStartingWith("none of the 3 fields of view in " + callane::calDir(s) +
                                   " could be loaded"));
    EXPECT_TRUE(std::filesystem::exists(dir.file("out2/S1_L01_read.fq.gz.partial")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("out2/S1_L01_read.fq.gz")));
}

// Converters follow the thread count (one per three threads, at least one); a memory budget
// (megabytes) caps them by the older estimate perFov = DNBs / 2^20 x cycles x 3 (MB),
// k = (memory / perFov - 6) / 2. The memory estimate grows with the converters. Only the header
// matters here, so the single FOV is a header with too few cycles: it is sized from, then skipped
// with a warning; the run ends normally but, having loaded no FOV, fails.
TEST_F(Driver, ConverterCountFollowsThreadsAndTheMemoryBudget) {
    struct Case {
        int threads;
        int memory;
        uint32_t dnbs;
        int totalLength;
        const char* estimate;
        int converters;
    } cases[] = {
        {1, 0, 400000, 200, "avaliable memory 0(MB) calculate thread number  1", 1},
        {2, 0, 400000, 200, "avaliable memory 0(MB) calculate thread number  1", 1},
        {8, 0, 400000, 200, "avaliable memory 0(MB) calculate thread number  1", 3},
        {32, 0, 400000, 200, "avaliable memory 0(MB) calculate thread number  1", 11},
        {32, 4000, 400000, 200, "avaliable memory 4000(MB) calculate thread number  5", 5},
        {2, 4000, 400000, 200, "avaliable memory 4000(MB) calculate thread number  5", 1},
        {32, 3000, 1000000, 100, "avaliable memory 3000(MB) calculate thread number  2", 2},
    };
    long long oneConverter = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, memory " + std::to_string(c.memory));
        calfix::TempDir dir;
        callane::LaneSpec s = calfix::smallLane(dir.path(), c.dnbs, c.totalLength, false);
        std::filesystem::create_directories(callane::calDir(s));
        calfix::writeBytes(callane::calFilePath(s, 1, 1), calfix::rawHead(c.dnbs, 1, 0));
        fastqParameters p = calRecord(s, {{1, 1}}, dir.file("out"));
        p.memory = c.memory;
        p.thread_number = c.threads;
        EXPECT_EQ(generateFastqImplTP(p), -4);
        EXPECT_TRUE(logged(c.estimate)) << c.estimate;
        const long long used = usedMemoryLogged(c.converters);
        EXPECT_GT(used, 0);
        if (c.dnbs == 400000 && c.converters == 1) oneConverter = used;
        if (c.dnbs == 400000 && c.converters > 1) {
            EXPECT_GT(used, oneConverter);
        }
    }
}

// The caller's ledger receives every FOV in list order: each converted FOV balances (DNBs in =
// filtered + routed), and a FOV without a CAL file has no reads.
TEST_F(Driver, LedgerAccountsForEveryDnbOfEveryFov) {
    calfix::TempDir dir;
    callane::LaneSpec s = calfix::smallLane(dir.path(), 400, 40, false);
    calfix::writeFov(s, 1, 1);
    calfix::writeFov(s, 1, 3);
    fastqParameters p = calRecord(s, {{1, 1}, {1, 2}, {1, 3}}, dir.file("out"));
    RunLedger ledger;
    p.ledger = &ledger;
    ASSERT_EQ(generateFastqImplTP(p), 0) << ::testing::PrintToString(sink_->messages());
    const std::vector<FovLedger> fovs = ledger.fovs();
    ASSERT_EQ(fovs.size(), 3u);
    EXPECT_EQ(ledger.slotNames(), std::vector<std::string>{"read"});
    const char* names[] = {"C001R001", "C001R002", "C001R003"};
    for (std::size_t i = 0; i < fovs.size(); ++i) {
        EXPECT_EQ(fovs[i].fov, names[i]);
        uint64_t routed = 0;
        for (uint64_t n : fovs[i].slotReads) routed += n;
        EXPECT_EQ(fovs[i].readsIn, routed + fovs[i].readsFiltered) << names[i];
        EXPECT_EQ(fovs[i].readsIn, i == 1 ? 0u : 400u) << names[i];
    }
    EXPECT_GT(ledger.totalFiltered(), 0u);  // the fixture's calls fail the filter now and then
    EXPECT_EQ(ledger.readsIn(), 800u);
    EXPECT_EQ(ledger.unitsTotal(), 3u);
}

}  // namespace

namespace {

// Every file of a directory (name -> bytes), with `dir` in the contents replaced by "OUT".
// The report's lines that tell when the run started and how long it took, which differ between
// any two runs, left out.
std::string withoutRunTimes(const std::string& bytes) {
    std::istringstream in(bytes);
    std::string kept, line;
    while (std::getline(in, line))
        if (line.find("\"started\"") == std::string::npos && line.find("\"seconds\"") == std::string::npos &&
            line.find("class=\"meta\"") == std::string::npos)
            kept += line + "\n";
    return kept;
}

std::map<std::string, std::string> filesOf(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (size_t at = bytes.find(dir); at != std::string::npos; at = bytes.find(dir, at))
            bytes.replace(at, dir.size(), "OUT");
        files[entry.path().filename().string()] = withoutRunTimes(bytes);
    }
    return files;
}

}  // namespace

// The output does not depend on the thread count or on which converter finishes first: every file
// (FASTQ members in FOV-list order, statistics, barcode statistics, the file list) has the same
// bytes with 1 and with 3 threads, run after run. The lane is paired-end with barcodes in read 2,
// a FOV list out of name order and a missing FOV in the middle.
TEST_F(Driver, SameBytesForAnyThreadCount) {
    calfix::TempDir dir;
    callane::LaneSpec s = calfix::smallLane(dir.path(), 2000, 60, false);
    s.cols = 3;
    s.rows = 3;
    s.barcodes = {{"1", "ACGTACGT"}, {"2", "CCGGTTAA"}, {"3", "GATTACAG"}, {"4", "TTGCAACG"}};
    s.barcodeStarts = {53};
    ASSERT_EQ(callane::writeLane(s), "");
    std::filesystem::remove(callane::calFilePath(s, 2, 2));
    const std::vector<fovInfo> fovs = {{3, 1}, {1, 1}, {2, 2}, {1, 2}, {2, 1}, {3, 3},
                                       {1, 3}, {2, 3}, {3, 2}};
    std::map<std::string, std::string> reference;
    std::string referenceList;
    const int threadCounts[] = {1, 3, 9, 9, 6};  // 1, 1, 3, 3 and 2 converters
    for (size_t run = 0; run < std::size(threadCounts); ++run) {
        const std::string out = dir.file("out" + std::to_string(run));
        fastqParameters p = calRecord(s, fovs, out);
        p.read1_length = 25;
        p.read2_length = 35;
        p.filter_mode = 4;
        p.output_discarded = 1;
        p.barcode_in_read_name = true;
        p.barcode_info.split_barcode = true;
        p.barcode_info.barcodes = {{"1", "ACGTACGT"}, {"2", "CCGGTTAA"}, {"3", "GATTACAG"},
                                   {"4", "TTGCAACG"}};
        p.barcode_info.split_info = {{53, 8, 1}};
        p.thread_number = threadCounts[run];
        SCOPED_TRACE(std::to_string(p.thread_number) + " threads");
        ASSERT_EQ(generateFastqImplTP(p), 0) << ::testing::PrintToString(sink_->messages());
        std::map<std::string, std::string> files = filesOf(out);
        std::string list = filesOf(callane::laneDir(s) + "/metrics")["FilePath.csv"];
        const std::string shown = out;
        for (size_t at = list.find(shown); at != std::string::npos; at = list.find(shown, at))
            list.replace(at, shown.size(), "OUT");
        ASSERT_GT(files.size(), 10u);
        if (run == 0) {
            reference = files;
            referenceList = list;
            continue;
        }
        EXPECT_EQ(list, referenceList);
        ASSERT_EQ(files.size(), reference.size());
        for (const auto& [name, bytes] : reference) {
            EXPECT_TRUE(files[name] == bytes) << name << " differs";
        }
    }
}
