// Barcode regions, the barcode list and the barcode set with its mismatch dictionary.
#pragma once

#include <map>
#include <string>
#include <vector>

// One barcode region of a read pair.
struct splitInfo {
    int startCycle = 0;   // first cycle, 1-based in the concatenated read-1 and read-2 cycles
    int length = 0;       // number of cycles
    int mismatchNum = 0;  // mismatches tolerated
};

// Barcode settings of a run and of the writer.
struct barcodeInfo {
    bool split_barcode = false;                  // demultiplexing requested
    std::map<std::string, std::string> barcodes;  // name -> sequence, as listed
    std::vector<splitInfo> split_info;           // barcode regions (one, or two for dual index)
};
