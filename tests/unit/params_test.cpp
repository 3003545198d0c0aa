// The log lines that describe a run's parameters.
#include "generateFastq.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstring>
#include <mutex>

namespace {

// Keeps every record it is given.
class CapturingSink : public Tarn::Log::Sink {
public:
    // Locks because the driver may log from several threads.
    void pushRecord(const Tarn::Log::Record& record) override {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(record);
    }
    // Returns a copy taken under the lock.
    std::vector<Tarn::Log::Record> records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

private:
    std::mutex mutex_;
    std::vector<Tarn::Log::Record> records_;
};

class PrintParams : public ::testing::Test {
protected:
    // Only sink_ receives records. The driver's channel is set to INFO so that its info lines pass
    // whatever the root severity is.
    void SetUp() override {
        core()->unregisterAllSinks();
        core()->registerSink(sink_);
        core()->setChannelSeverity("writefastq.generateFastq", Tarn::Log::SEV_INFO);
    }
    // Sinks registered before the test are not restored; only the channel entry is cleared.
    void TearDown() override {
        core()->unregisterAllSinks();
        core()->clearChannelSeverity("writefastq.generateFastq");
    }
    static Tarn::Log::Core* core() { return Tarn::Log::Core::get(); }

    // The messages logged, after checking that every record came from the driver's logger at info.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        // Every record must come at info from the driver's file and from gfLog; any other record
        // fails the test here.
        for (const Tarn::Log::Record& r : sink_->records()) {
            EXPECT_EQ(r.severity_, Tarn::Log::SEV_INFO) << r.message_;
            EXPECT_STREQ(r.file_, "writeFq/generateFastq") << r.message_;
            EXPECT_EQ(r.logger_, &gfLog) << r.message_;
            out.push_back(r.message_);
        }
        return out;
    }

    boost::shared_ptr<CapturingSink> sink_ = boost::make_shared<CapturingSink>();
};

// A split-barcode, single-end record in data mode 1, which leads to the "fq parameters:" lines.
// Without fq2, no fq2 line is logged.
fastqParameters splitRecord() {
    fastqParameters p;
    p.barcode_info.split_barcode = true;
    p.barcode_info.barcodes = {{"b1", "ACGT"}, {"b2", "TTTT"}};
    p.barcode_info.split_info = {{91, 10, 1}};
    p.read1_length = 100;
    p.total_length = 100;
    p.thread_number = 3;
    p.memory = 2;
    p.out_path = "out";
    p.read_prefix = "S1L1";
    p.data_mode = 1;
    p.fq1 = "d/r1.fq.gz";
    return p;
}

// The two lines each call starts with.
const std::vector<std::string> kHead = {
    "print fastqParameters:",
    "common parameters:",
};

TEST_F(PrintParams, SplitSingleEnd) {
    print_fq_params(splitRecord());
    std::vector<std::string> expected = kHead;
    // compress_level is not set here and prints -1. "reverse" prints as 0 or 1.
    expected.insert(expected.end(),
                    {"read1_length 100 read2_length 0 total_length 100 thread_number 3 memory 2 "
                     "read_prefix S1L1 data_mode 1 compress_level -1 out_path out",
                     "barcode parameters:", "split_barcode 1 barcode_number 2 reverse 0",
                     "split_info 91 10 1", "fq parameters:", "fq1:d/r1.fq.gz"});
    EXPECT_EQ(messages(), expected);
}

TEST_F(PrintParams, SplitPairedEndLogsSecondFile) {
    fastqParameters p = splitRecord();
    p.fq2 = "d/r2.fq.gz";
    p.reverse = true;
    print_fq_params(p);
    const std::vector<std::string> got = messages();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2], "fq1:d/r1.fq.gz");
    EXPECT_EQ(got.back(), "fq2:d/r2.fq.gz");
    // Index 4 counts the two head lines, the common line and "barcode parameters:" before the
    // split_barcode line.
    EXPECT_EQ(got[4], "split_barcode 1 barcode_number 2 reverse 1");
}

// Data mode 0 leads to the "cals parameters:" line instead of fq paths. fov_number 6 comes from
// the size of fov_list, and there is one split_info line per region.
TEST_F(PrintParams, CalRun) {
    fastqParameters p;
    p.barcode_info.split_barcode = true;
    p.read1_length = 99;
    p.read2_length = 109;
    p.total_length = 208;
    p.out_path = ".";
    p.read_prefix = "S1L1";
    p.data_mode = 0;
    p.filter_mode = 1;
    p.filter_quality_read1 = 20;
    p.filter_quality_read2 = 10;
    p.filter_cyc1 = 15;
    p.filter_cyc2 = 15;
    p.filter_error_num1 = 2;
    p.filter_error_num2 = 2;
    p.fov_list.assign(6, fovInfo{});
    p.end_cycle_process_read1 = 100;
    p.end_cycle_process_read2 = 200;
    p.use_gpu = true;
    p.cal_path = "ws/S1/L01/calFile";
    p.barcode_info.split_info = {{199, 10, 1}, {50, 8, 0}};
    print_fq_params(p);
    std::vector<std::string> expected = kHead;
    expected.insert(
        expected.end(),
        {"read1_length 99 read2_length 109 total_length 208 thread_number 0 memory 0 read_prefix S1L1 "
         "data_mode 0 compress_level -1 out_path .",
         "barcode parameters:", "split_barcode 1 barcode_number 0 reverse 0", "split_info 199 10 1",
         "split_info 50 8 0", "cals parameters:",
         "filter_mode 1 filter_quality_read1 20 filter_quality_read2 10 filter_cyc1 15 filter_cyc2 15 "
         "filter_error_num1 2 filter_error_num2 2 fov_number 6 end_cycle_process_read1 100 "
         "end_cycle_process_read2 200 use_gpu 1 cal_path ws/S1/L01/calFile"});
    EXPECT_EQ(messages(), expected);
}

TEST_F(PrintParams, UnknownDataModeStopsAfterBarcodeLines) {
    fastqParameters p;
    p.data_mode = 2;
    print_fq_params(p);
    const std::vector<std::string> got = messages();
    // Data mode 2 stops after 5 lines: 2 head lines, the common line, the barcode heading and
    // split_barcode. There are no split_info lines because split_info is empty.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got.back(), "split_barcode 0 barcode_number 0 reverse 0");
}

TEST_F(PrintParams, NothingBelowTheThreshold) {
    // At WARNING the driver's info lines are filtered out before they reach a sink.
    core()->setChannelSeverity("writefastq.generateFastq", Tarn::Log::SEV_WARNING);
    print_fq_params(splitRecord());
    EXPECT_TRUE(sink_->records().empty());
}

}  // namespace
