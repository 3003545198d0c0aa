#include "generateFastq.h"

#include "Utils.h"

Tarn::Log::Logger gfLog("writefastq.generateFastq");

namespace {

void printCalParameters(const fastqParameters& p) {
    TLOG_INFO(gfLog) << "cals parameters:";
    TLOG_INFO(gfLog) << "filter_mode " << p.filter_mode << " filter_quality_read1 "
                     << p.filter_quality_read1 << " filter_quality_read2 " << p.filter_quality_read2
                     << " filter_cyc1 " << p.filter_cyc1 << " filter_cyc2 " << p.filter_cyc2
                     << " filter_error_num1 " << p.filter_error_num1 << " filter_error_num2 "
                     << p.filter_error_num2 << " fov_number " << p.fov_list.size()
                     << " end_cycle_process_read1 " << p.end_cycle_process_read1
                     << " end_cycle_process_read2 " << p.end_cycle_process_read2 << " use_gpu "
                     << p.use_gpu << " cal_path " << p.cal_path;
}

void printFastqInputParameters(const fastqParameters& p) {
    TLOG_INFO(gfLog) << "fq parameters:";
    TLOG_INFO(gfLog) << "fq1:" << p.fq1;
    if (!p.fq2.empty()) {
        TLOG_INFO(gfLog) << "fq2:" << p.fq2;
    }
}

}  // namespace

void print_fq_params(const fastqParameters& p) {
    TLOG_INFO(gfLog) << "print fastqParameters:";
    TLOG_INFO(gfLog) << "common parameters:";
    TLOG_INFO(gfLog) << "read1_length " << p.read1_length << " read2_length " << p.read2_length
                     << " total_length " << p.total_length << " thread_number " << p.thread_number
                     << " memory " << p.memory << " read_prefix " << p.read_prefix << " data_mode "
                     << p.data_mode << " compress_level " << p.compress_level << " out_path "
                     << p.out_path;
    TLOG_INFO(gfLog) << "barcode parameters:";
    TLOG_INFO(gfLog) << "split_barcode " << p.barcode_info.split_barcode << " barcode_number "
                     << p.barcode_info.barcodes.size() << " reverse " << p.reverse;
    for (const splitInfo& region : p.barcode_info.split_info) {
        TLOG_INFO(gfLog) << "split_info " << region.startCycle << " " << region.length << " "
                         << region.mismatchNum;
    }
    if (p.data_mode == 0) {
        printCalParameters(p);
    } else if (p.data_mode == 1) {
        printFastqInputParameters(p);
    }
}

int generateFastqImplTP(fastqParameters& p) {
    TLOG_INFO(gfLog) << "writefq version 1.0.9";
    int threads = p.thread_number;
    if (threads < 1) threads = get_CPU_core_num();
    TLOG_INFO(gfLog) << "compress thread number: " << threads;
    p.thread_number = threads;
    // FIXME: the CAL and split runs are started here once their engines are in place; until then
    // every run ends as an unknown data mode.
    TLOG_INFO(gfLog) << "error data mode:" << p.data_mode << "!";
    return -3;
}
