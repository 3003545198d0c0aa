// CAL files of a lane and their conversion into FASTQ bases, qualities and filter words.
//
// This module holds the parts of the CAL conversion that stand on their own: the CAL header and
// whole-file loader (with end-cycle dropping), the three read slots with their reader loop, the
// per-cycle filter table, the call decoder `transCPU` and the accelerator parameter record; and the
// conversion engine `CalToFastq`, which drives them and formats the FASTQ records.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Barcode.h"
#include "Logging.h"
#include "callStatistics.h"
#include "fastqParameters.h"
#include "writeFastq.h"

// Base code (bits 7-6 of an 8-bit call, upper 2 bits of a 2-bit-quality nibble) to letter.
extern const char BASE[5];

// CAL file layout; all integers little-endian.
//   0  uint32  DNB number: calls per cycle block
//   4  int16   cycle number: cycle blocks stored
//   6  int16   quality-table flag: > 0 a table follows and blocks start at kCalTableHeadSize
//   8  uint8[64] quality table (flag > 0 only): byte k = Phred value of quality code k
//   72 952 bytes reserved (flag > 0 only), not read
// Then one block per cycle: a 4-byte prefix (not interpreted) and the calls of all DNBs.
constexpr long kCalPlainHeadSize = 8;
constexpr long kCalTableHeadSize = 1024;
constexpr int kCalQualityTableSize = 64;
constexpr int kCalBlockPrefixSize = 4;
// Highest Phred value that still gives a printable FASTQ quality character ('~').
constexpr int kMaxPhred = 93;

// The parsed header of one CAL file.
struct CalFileHead {
    uint32_t dnbNumber = 0;
    int16_t cycleNumber = 0;
    int16_t qualityTableFlag = -1;  // -1 after parseCalFileHead: the file was not usable
    int16_t twoBitMode = 0;         // 1: table present and entry 4 is 0 (two DNBs per byte)
    uint8_t qualityTable[kCalQualityTableSize] = {};
};

// Returns the first four bytes of the file (its DNB number), or 0xFFFFFFFF when it cannot be
// opened or holds fewer than four bytes.
uint32_t getDnbNumberFromCalFile(const std::string& path);

// Fills `head` from the file's header. Returns true when the header is usable; otherwise
// `qualityTableFlag` is -1 and, when `why` is given, it receives the reason (naming the file).
// A header cut short (including an empty file or a directory) is not usable.
bool parseCalFileHead(const std::string& path, CalFileHead& head, std::string* why = nullptr);

// The header record of a lane: reads the header of every present CAL file of `fovs` (in
// `calPath`) and returns, in `head`, the first of the layout (DNB number and encoding) that most
// files share; a tie goes to the layout seen first. So one odd file, even the first one, is the
// file dropped at loading, not all the others. Returns the number of usable headers (0: none,
// `head` then has qualityTableFlag -1); `others` (when given) gets the number of usable files of
// another layout.
int findRunCalHeader(const std::string& calPath, const std::vector<fovInfo>& fovs, CalFileHead& head,
                     int* others = nullptr);

// Bytes of one cycle block: the prefix plus N bytes (8-bit) or (N + 1) / 2 bytes (2-bit-quality).
size_t calBlockSize(uint32_t dnbNumber, int twoBitMode);

// The FOV's name (fovName of its column and row), its CAL file's name without ".cal".
std::string calFovName(const fovInfo& fov);

// What every CAL file of a run is checked against when it is loaded.
struct CalLoadSettings {
    CalFileHead head;       // the run's header record: DNB number and encoding
    int totalCycles = 0;    // cycles kept in a slot buffer
    int endCycleRead1 = 0;  // 1-based file cycle dropped (end of read 1), 0 none
    int endCycleRead2 = 0;  // 1-based file cycle dropped (end of read 2), 0 none
};

// Cycle blocks a file must hold: total cycles plus one per dropped cycle.
int calCyclesNeeded(const CalLoadSettings& s);

// Returns an empty string when the end-cycle settings fit the run, else the reason: a dropped
// cycle outside 1..needed cycles, or both set with the read-1 cycle not before the read-2 cycle.
std::string checkEndCycles(const CalLoadSettings& s);

// Loads the cycle blocks of one CAL file into `buffer` (capacity `bufferBytes`), leaving out the
// dropped cycles, so that it holds exactly totalCycles x block-size bytes. Returns totalCycles,
// or -1 when the file is missing, unreadable, a directory, cut short (header, table or a cycle
// block), has fewer cycle blocks than needed, or differs from the run's header in DNB number or
// encoding. Each failure is logged at warning on `log` naming the file; `why` gets the same text.
[[nodiscard]] int readAllCycleCal(const std::string& path, unsigned char* buffer, size_t bufferBytes,
                                  const CalLoadSettings& s, Tarn::Log::Logger& log,
                                  std::string* why = nullptr);

// Read slot states.
enum ReadSlotStatus : int { SLOT_FREE = 0, SLOT_BUSY = 1, SLOT_LOADED = 2 };

// One read slot: a whole loaded FOV waiting for (or being used by) a converter.
struct ReadSlot {
    std::vector<unsigned char> buffer;  // totalCycles x block size
    std::atomic<int> status{SLOT_FREE};
    std::string fovName;       // written while BUSY by its owner; empty while free
    std::size_t fovIndex = 0;  // the FOV's place in the FOV list; written with fovName
};

// The FOV list and the read slots (three unless more are asked for) that reader threads fill and
// converters empty. Status moves FREE -> BUSY (reader) -> LOADED -> BUSY (converter) -> FREE; a
// failed load goes BUSY -> FREE. Only a slot's reader moves it from FREE, only converters from
// LOADED.
class CalReadSlots {
public:
    static constexpr int kSlotCount = 3;  // the default number of slots

    // Allocates the slot buffers (totalCycles x block size each). FOVs are read in list order.
    CalReadSlots(std::string calPath, std::vector<fovInfo> fovList, const CalLoadSettings& settings,
                 Tarn::Log::Logger& log, int slotCount = kSlotCount);

    // Called by a reader (with the FOV's place in the list) for every FOV it takes and cannot
    // load, so the output can go on without it. Set before the readers start.
    void setDropHandler(std::function<void(std::size_t fovIndex)> handler) {
        onDropped_ = std::move(handler);
    }
    int slotCount() const { return slotCount_; }

    // Reader thread body for one slot: loads FOVs until the list is empty or `writeSucceeded`
    // is cleared. A missing or bad file drops its FOV; the run goes on.
    void preReadCalFiles(unsigned short slot, const std::atomic<bool>& writeSucceeded);

    // Claims the slot holding the next FOV of the list (FOVs that could not be loaded passed over)
    // and returns its index, or -1 while that FOV is not loaded yet. So converters take FOVs in
    // list order, and the FOVs they hold are always the earliest ones not yet converted.
    int claimLoadedSlot();
    // Waits for a loaded slot and claims it; returns -1 once `readingFinished` is set and no
    // slot is loaded.
    int waitLoadedSlot(const std::atomic<bool>& readingFinished);
    // Frees a claimed slot for its reader (the next load overwrites the whole buffer).
    void releaseSlot(int slot);

    ReadSlot& slot(int i) { return slots_[i]; }
    size_t bufferBytes() const { return bufferBytes_; }
    // FOVs loaded so far (each counted once, when its file was read whole and checked).
    int loadedCount() const { return loaded_.load(); }
    // FOVs dropped because their CAL file was present but could not be used (not counting absent
    // files, which lie outside the imaged area).
    int droppedCount() const { return dropped_.load(); }
    // When set, every FOV that is dropped or absent is recorded in it with the reason (not owned).
    void setLedger(RunLedger* ledger) { ledger_ = ledger; }

private:
    bool takeNextFov(fovInfo& fov, std::size_t& index);
    bool loadInto(ReadSlot& slot, const fovInfo& fov, std::size_t index);
    void reportFov(const std::string& fov, const std::string& reason, bool absent);
    void waitForSignal();

    std::string calPath_;
    std::vector<fovInfo> fovList_;  // reversed: the back is the next FOV
    std::size_t fovCount_ = 0;      // FOVs in the list as given
    CalLoadSettings settings_;
    Tarn::Log::Logger& log_;
    size_t bufferBytes_ = 0;
    std::atomic<int> loaded_{0};
    std::atomic<int> dropped_{0};
    RunLedger* ledger_ = nullptr;
    int slotCount_ = kSlotCount;
    std::unique_ptr<ReadSlot[]> slots_;
    std::function<void(std::size_t)> onDropped_;
    std::set<std::size_t> droppedIndexes_;  // not yet passed over by claims; under slotMutex_
    std::size_t nextClaim_ = 0;             // list index of the next FOV to convert; slotMutex_
    std::mutex fovMutex_;
    std::mutex slotMutex_;
    // Wakes waiters when a slot is loaded or freed; waits are short timed ones, so a missed
    // notify costs one poll period.
    std::mutex signalMutex_;
    std::condition_variable signal_;
};

// Read filter settings of the run.
struct FilterSettings {
    int mode = 0;  // 0 off, 1-2 quality, 3/5 poly-G only, 4/6 poly-G or quality
    int cyc1 = 0;
    int cyc2 = 0;
    int quality1 = 0;
    int quality2 = 0;
    int errorNum1 = 0;
    int errorNum2 = 0;
};

// Cycle kinds of the filter table.
enum CycleKind : uint16_t { CYCLE_UNCHECKED = 0, CYCLE_READ1 = 1, CYCLE_READ2 = 2 };

// Per-cycle filter table: four arrays of T values, stored back to back in `values`
// (kind, quality threshold, error limit, G limit), and the read bounds it was built from.
struct CycleFilterTable {
    int cycles = 0;         // T
    int read1CheckEnd = 0;  // R1end: cycles [0, R1end) are checked as read 1
    int read2Start = 0;     // R2start: first cycle of read 2 (0 single-end)
    int read2CheckEnd = 0;  // R2end: cycles [R2start, R2end) are checked as read 2
    std::vector<uint16_t> values;

    uint16_t kind(int c) const { return values[c]; }
    uint16_t threshold(int c) const { return values[cycles + c]; }
    uint16_t errorLimit(int c) const { return values[2 * cycles + c]; }
    uint16_t gLimit(int c) const { return values[3 * cycles + c]; }
};

// Builds the filter table for read lengths L1, L2 (total T, `pairedEnd`) and BL barcode cycles.
CycleFilterTable buildCycleFilterTable(const FilterSettings& f, int read1Length, int read2Length,
                                       int totalLength, bool pairedEnd, int barcodeLengthSum);

// Letter and quality character (Phred + 33) of every call code: 8-bit calls (base code in bits
// 7-6, Phred value in bits 5-0) and 2-bit-quality nibbles (base code in bits 3-2, quality code in
// bits 1-0, its Phred value from the file's quality table). A Phred value of 0 is the letter N.
struct CallDecoder {
    CallDecoder(int twoBitMode, const uint8_t* qualityTable);
    bool twoBit;
    char base8[256];
    char qual8[256];
    char base2[16];
    char qual2[16];
};

// DNBs decoded together through every cycle: their rows stay in the first-level cache.
constexpr int kTileDnbs = 64;

// Decodes one loaded FOV (T cycle blocks laid out as in a read slot) into DNB-major matrices:
// bases[d*T + c] and quals[d*T + c] (Phred + 33), and sets filterWords[d] (N words, zero on entry)
// to 0 for a passing DNB and non-zero for a failing one, by `filterMode` and `table`.
// `qualityTable` is used in 2-bit-quality mode only.
void transCPU(char* bases, char* quals, const unsigned char* calData, unsigned int* filterWords, int cycles,
              int dnbNumber, int read2Start, int twoBitMode, const uint8_t* qualityTable,
              const CycleFilterTable& table, int filterMode);

// A converter thread's work record, reused for every FOV.
struct DataInfo {
    std::string fovName;
    std::size_t fovIndex = 0;             // place in the FOV list: the block's sequence number
    unsigned char* calData = nullptr;     // the claimed slot's buffer
    std::string bases;                    // DNB-major rows of calls: a tile (kTileDnbs rows of
    std::string quals;                    // tileRowStride(T) bytes) while converting, a whole FOV (N
                                          // rows of T) for transformData
    std::vector<uint32_t> filterWords;    // N, for transformData
    std::vector<std::string> read1Texts;  // per output slot
    std::vector<std::string> read2Texts;
    std::string record;  // scratch for one record
    // Barcode strings of the current FOV not yet counted into the barcode statistics.
    BarcodeCodeTally barcodeTally;
    std::vector<uint64_t> slotReads;  // per output slot: DNBs of the current FOV routed there
    uint32_t blocksHandedOver = 0;    // blocks of the current FOV handed to the writer
    uint64_t filteredReads = 0;       // DNBs of the current FOV dropped by the filter
    // The FASTQ statistics of the FOVs this thread converted, counted from their calls; merged into
    // the run's statistics when the thread ends.
    CallStatCounter stats;
};

// What a transformation needs from the run.
struct TransformSetup {
    CalFileHead head;
    CycleFilterTable table;
    int filterMode = 0;
    std::string slideId;  // first part of the FOV tag in log lines
};

// Decodes the FOV in `info` (transCPU) and logs "cpu transform <slide> <fov> time3: <ms>" at
// timing on `log`. Returns 0.
long transformData(DataInfo* info, const TransformSetup& setup, Tarn::Log::Logger& log);

// Parameter record of an accelerator conversion; nothing in the system consumes it.
struct GPUParam {
    uint32_t device = 0;
    uint32_t cycles = 0;
    const char* baseLetters = nullptr;
    const uint16_t* cycleTable = nullptr;  // 4 x cycles, owned by the filter table
    bool filterOn = false;
    std::string calPath;
    bool constantTrue = true;
    std::vector<int64_t> barcodeCodes;    // one per dictionary entry
    std::vector<int16_t> barcodeOutputs;  // barcode number per entry, ambiguous as 0
    uint32_t barcodeCount = 0;
    int16_t outputCount = 0;
    bool extraBarcodeOutput = false;
    uint32_t maskPart = 0;
    int16_t constantOne = 1;
    int16_t read1Length = 0;
    int16_t read2FirstCycle = 0;  // 1-based
    int16_t read2LastCycle = 0;
    int16_t barcodeFirstCycle = 0;  // 1-based
    int16_t barcodeLastCycle = 0;
    int16_t barcodeLength = 0;
    bool filteredOutput = false;
    uint16_t twoBitMode = 0;
    uint8_t qualityTable[kCalQualityTableSize] = {};
    bool barcodeInName = false;
};

// What setGPUParam copies from the engine.
struct GPUParamSource {
    const CycleFilterTable* table = nullptr;
    const CalFileHead* head = nullptr;
    int filterMode = 0;
    std::string calPath;
    bool splitBarcode = false;
    const std::unordered_map<std::string, int>* misDict = nullptr;  // null without barcodes
    int maskPart = 0;
    std::vector<splitInfo> regions;
    int outputFileCount = 0;
    int hasAmbiguousFile = 0;
    int discardFlag = 0;
    int read1Length = 0;
    int read2Length = 0;
    int barcodeLengthSum = 0;
    bool pairedEnd = false;
    bool barcodeInReadName = false;
};

// Barcode code of a dictionary key: code * 5 + letter value, A 1, C 2, G 3, T 4, others 0.
int64_t barcodeCode(const std::string& key);

// Fills `p` from `src` for accelerator `device`.
void setGPUParam(GPUParam* p, unsigned int device, const GPUParamSource& src);

// ---- the CAL conversion engine --------------------------------------------------------------

// Converts the CAL files of one lane into gzip FASTQ files.
//
// Calling order (the run driver): construct; init; three threads run preReadCalFiles(0..2), one
// or two run getData(0..), two run compressAndWriteDisk(0/1, ...); join the readers, set
// `readingFinished`; join the converters, set `finished` (or setFinished()); join the workers;
// endFastq. Each converter formats every FOV it takes into FASTQ text per output slot and hands
// the texts to the writer in blocks of consecutive DNBs (see BlockPlan) labelled with the FOV name:
// every output file holds, per FOV in list order, one member per block with records in it.
//
// Read names: "@" + read prefix + FOV name + the DNB number ("%07d", 0-based, counting every DNB
// of the FOV, filtered ones included), then "#" + barcode bases when barcodes go into names, then
// "/1" or "/2" in paired-end runs. A read set aside as discarded is not barcode-matched: its
// barcode text is empty.
class CalToFastq final : public WriteFastqBase {
public:
    // Copies the run settings; adds the "discarded" output slot when asked for (never without a
    // filter) and opens FilePath.csv in the lane's metrics directory (<cal_path>/../metrics,
    // created when missing). A file list that cannot be created is logged; the run goes on and
    // converts every FOV, but endFastq reports it as failed.
    explicit CalToFastq(const fastqParameters& params);

    // Sets the engine up for a run whose CAL files have the header `head`: output files, read
    // slots (readSlotCount(converters)), filter table and one work record per converter thread;
    // each converted FOV is handed to the writer with its place in the FOV list, so every file
    // holds the FOVs in list order whatever converter finishes first. Returns 0, or -1 when the
    // header or the end-cycle settings are unusable or the output files cannot be created (nothing
    // is started then).
    [[nodiscard]] virtual int init(CalFileHead& head, int converters, int flushBytes);

    // Read slots for a number of converters: one per converter and two to read ahead (3 at least).
    static int readSlotCount(int converters);

    // How the records of a FOV go to the writer: in blocks of `dnbs` DNBs (the last block of a FOV
    // may hold fewer), `perFov` blocks per FOV, block k of the FOV at place i of the FOV list taking
    // place i * perFov + k in every output file; at most `window` blocks handed over and not yet
    // written. Small blocks keep the texts in flight small and their members warm in cache.
    struct BlockPlan {
        uint32_t dnbs = kTileDnbs;
        uint32_t perFov = 1;
        int window = 2;
    };
    // Blocks of about kBlockTextBytes of text, or more with many output slots (so that the member of
    // each slot and read stays about kMemberTextBytes or more), a whole number of tiles and a whole
    // FOV at most; a window of (converters - 1) FOVs and kExtraBlocks blocks, so every converter can
    // hand over while the one with the earliest FOV goes on.
    static BlockPlan planBlocks(uint32_t fovDnbs, double textBytesPerDnb, int slots, int reads,
                                int converters);
    // The plan for blocks of blockDnbs DNBs (rounded up to whole tiles, one tile at least).
    static BlockPlan planBlocksOf(uint32_t fovDnbs, uint32_t blockDnbs, int converters);
    static constexpr double kBlockTextBytes = 32.0 * 1048576;
    static constexpr double kMemberTextBytes = 65536;
    static constexpr int kExtraBlocks = 3;
    // FASTQ text bytes of one DNB by the run settings: per read a name line ("@" prefix, FOV name,
    // 7-digit number, an optional "#" barcode, the mate), the bases, "+" and the qualities.
    static double textBytesPerDnb(const fastqParameters& p);
    // Output slots (files per read) of a run by its settings: every barcode with undecoded and
    // ambiguous, or the one output without barcodes (not counting a slot for discarded reads).
    static int plannedSlots(const fastqParameters& p);
    const BlockPlan& blockPlan() const { return blockPlan_; }
    // When non-zero: DNBs per block (rounded up to whole tiles) instead of the plan's. Set before init.
    uint32_t requestedBlockDnbs = 0;

    // Reader thread body for read slot `slot` (0 .. readSlotCount - 1): loads FOVs in list order
    // until the list is empty or a write has failed.
    void preReadCalFiles(unsigned short slot);
    // Loads one CAL file into `buffer` (a slot buffer's size). Returns the cycles loaded, -1 when
    // the file cannot be used (logged naming the file).
    int readAllCycleCal(std::string path, unsigned char* buffer);

    // FOVs whose CAL file was loaded so far (0 before init and after endFastq).
    int loadedFovCount() const { return readSlots ? readSlots->loadedCount() : 0; }
    // FOVs whose CAL file was present but unusable (see CalReadSlots::droppedCount).
    int droppedFovCount() const { return readSlots ? readSlots->droppedCount() : 0; }

    // Converter thread body; `index` selects the thread's work record (0-based, below the count
    // given to init). Returns once reading has finished and no loaded FOV is left.
    void getData(int index);
    // Decodes the FOV held in `info` (see transCPU). The pointer arguments are not used.
    long transformData(DataInfo* info, char*, char*, unsigned long*, unsigned long*);
    // Formats the FOV in `info` into FASTQ records per output slot, handing them to the writer block
    // by block (blockPlan), and counts them into the thread's statistics (from the FOV's calls, as
    // the records' text reads). Returns 0, or -1 when the statistics could not be counted (logged;
    // the records are written and the run fails: writeSucceeded is cleared).
    int getFastq(DataInfo& info);

    // The run's call decoder with this engine's filter table and mode (see ::transCPU).
    void transCPU(char* bases, char* quals, unsigned char* calData, unsigned int* filterWords, int cycles,
                  int dnbNumber, int read2Start, int twoBitMode, char* qualityTable);
    // Fills the accelerator parameter record from the engine (nothing consumes it).
    void setGPUParam(GPUParam* p, unsigned int device);

    // Writes the pending output and the end-of-file members, closes the files, then writes the
    // run report, every statistics file (dumpStatFile), FilePath.csv and the run settings record.
    // Call once, after every thread has been joined. Returns 0, or -1 when an output or statistics
    // file could not be written or closed (then writeSucceeded is cleared too).
    [[nodiscard]] int endFastq();

    // ---- State ----
    int filter_mode = 0;
    int filter_cyc1 = 0;
    int filter_cyc2 = 0;
    int filter_quality_read1 = 0;
    int filter_quality_read2 = 0;
    int filter_error_num1 = 0;
    int filter_error_num2 = 0;
    std::string calPath;
    std::vector<fovInfo> fovList;  // as given; the read slots keep their own working copy
    int endCycleRead1 = 0;         // 1-based file cycle dropped at the end of read 1, 0 none
    int endCycleRead2 = 0;
    bool useGpu = false;  // cleared by init: the conversion always runs on the CPU
    uint32_t dnbNumber = 0;
    int read1CheckEnd = 0;
    int read2CheckEnd = 0;
    int read2Start = 0;
    CycleFilterTable cycleTable;
    std::vector<DataInfo> dataInfos;           // one per converter thread
    std::unique_ptr<CalReadSlots> readSlots;   // created by init
    std::atomic<bool> readingFinished{false};  // set by the driver after the readers are joined
    CalFileHead head;

private:
    FilterSettings filterSettings() const;
    void openFileList();
    std::string fovTag(const std::string& fovName) const;
    // Where the reads and barcode regions lie in a decoded row of T calls.
    struct RowPlan {
        int reads = 1;
        size_t length[2] = {0, 0};                       // read lengths
        size_t offset[2] = {0, 0};                       // first cycle of each read in the row
        std::vector<std::pair<size_t, size_t>> regions;  // (row offset, length) in barcode order
        std::vector<std::pair<size_t, size_t>> kept[2];  // [a, b) of a read kept after a match
        bool fast = true;                                // every region lies within its read
    };
    void planRows();
    int routeRow(DataInfo& info, const char* bases, std::string& barcodeText, bool& cut);
    int decodeBarcode(DataInfo& info, const std::string& barcodeText);
    void countBarcodes(DataInfo& info);
    void appendRow(DataInfo& info, int slot, const std::string& name, const char* bases, const char* quals,
                   bool cut);
    void formatFov(DataInfo& info);
    void handOverBlock(DataInfo& info);
    bool countStatistics(DataInfo& info);
    bool writeRunSettingsRecord();
    void releaseRunMemory();

    CalLoadSettings loadSettings_;
    TransformSetup transformSetup_;
    BlockPlan blockPlan_;
    double textBytesPerDnb_ = 0;  // textBytesPerDnb of the run settings
    RowPlan rowPlan_;
    BarcodeCodes barcodeCodes_;  // the barcode set's keys by letter code
    std::unique_ptr<CallDecoder> decoder_;
};
