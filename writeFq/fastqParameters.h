// The run-parameter record: barcode regions and list, read structure, filter settings, inputs and
// outputs of one run. Filled by the front end, copied by the engines.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

class RunLedger;

// One barcode region of a read pair.
struct splitInfo {
    int startCycle = 0;   // first cycle, 1-based in the concatenated read-1 and read-2 cycles
    int length = 0;       // number of cycles
    int mismatchNum = 0;  // mismatches tolerated
};

// Barcode settings of a run and of the writer.
struct barcodeInfo {
    bool split_barcode = false;                   // demultiplexing requested
    std::map<std::string, std::string> barcodes;  // name -> sequence, as listed
    std::vector<splitInfo> split_info;            // barcode regions (one, or two for dual index)
};

// One field of view; its CAL file is named "C%03dR%03d.cal" of (col, row).
struct fovInfo {
    int col = 0;
    int row = 0;
};

// All settings of one run, filled by the front end and copied by the engines. The CAL group
// (output_discarded .. use_gpu) means something only for CAL input, fq1/fq2 only for FASTQ input.
struct fastqParameters {
    barcodeInfo barcode_info;
    bool reverse = false;               // use the reverse complement of the barcode list
    bool barcode_in_read_name = false;  // add the matched barcode to read names
    int read1_length = 0;
    int read2_length = 0;  // under CAL input the barcode cycles are counted here
    int total_length = 0;
    int thread_number = 0;  // <= 0: one per processor (resolved by the driver)
    int memory = 0;         // memory budget in megabytes
    std::string out_path;
    std::string read_prefix;
    int data_mode = 0;  // 0 CAL input, 1 FASTQ input

    int output_discarded = 0;
    int filter_mode = 0;
    int filter_cyc1 = 0;
    int filter_cyc2 = 0;
    int filter_quality_read1 = 0;
    int filter_quality_read2 = 0;
    int filter_error_num1 = 0;
    int filter_error_num2 = 0;
    std::string cal_path;
    std::vector<fovInfo> fov_list;
    int end_cycle_process_read1 = 0;
    int end_cycle_process_read2 = 0;
    bool use_gpu = false;

    std::string fq1;
    std::string fq2;
    int compress_level = -1;  // outside 0..9: the writer's default

    // Not owned; when set, the run records in it where its reads went (see runLedger.h) and its
    // progress, so the caller can follow the run and summarise it afterwards.
    RunLedger* ledger = nullptr;

    // The run's argument list and start, for the run report; a start left at the clock's epoch is
    // taken as the moment the engine is built.
    std::vector<std::string> command;
    std::chrono::system_clock::time_point started{};
};
