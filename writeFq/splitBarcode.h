// The FASTQ split engine: re-reads existing FASTQ files (gzip or plain; read 1, and read 2 for
// paired-end data), cuts them into batches of one field of view (FOV) each, pairs the read-1 and
// read-2 batches, and routes every record of a batch to the output of its barcode.
//
// Threads and calling order (the run driver):
//   construct; init(2) (non-zero: the run ends);
//   start the writer's two compressAndWriteDisk workers, one thread running decodePE, and two
//   reader threads readFastq(read-1 path, 0) and readFastq(read-2 path, 1);
//   until decodeDone: getReadyDataIndex(2), and queue one run(i) task per busy period of work
//   slot i (the pending mark of i is cleared when that run(i) returns);
//   join readers, pairing thread and tasks; set `finished`; join the workers; endFastq.
//   The run failed when writeSucceeded is false or inputFailed is true.
//
// Input layout: four-line records; a header "@" + read prefix + an 8-character FOV id such as
// C001R001 + read number and "/1" or "/2"; all records of one FOV consecutive; read 1 and read 2
// holding the same FOVs in the same order with the same record counts. A batch is closed when the
// FOV id changes and also after maxBatchRecords records, so memory stays bounded whatever the
// names look like; headers without an id of that shape are batched by count alone.
#pragma once

#include <zlib.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fastqParameters.h"
#include "writeFastq.h"

// Outcome of reading one line.
enum class LineRead { Line, End, Error };

// Reads one line of any length from a gzip or plain file, in pieces of chunkBytes, into `line`
// without its line feed (and without a carriage return before it). A last line without a line
// feed is a line. Returns Line, End at the end of the input, or Error on a gzip read error or a
// truncated gzip file (then `error`, when given, receives zlib's code and message).
LineRead readLine(gzFile file, std::string& line, int chunkBytes, std::string* error = nullptr);

// Reads one line as readLine does (maxLen is the piece size, not a limit). Returns true when a
// line (possibly empty) was read; false at the end of the input or on a read error, which is
// printed as "read gz file error, error_code: <code> error_msg: <message>".
bool readline(gzFile file, std::string& line, int maxLen);

// Lines stored back to back, so that a batch of a million records costs two allocations, not four
// million: `text` holds the lines without their line feeds, line i is text[ends[i-1], ends[i])
// (line 0 starts at 0). clear() keeps the capacity for the next batch.
struct LineBlock {
    std::string text;
    std::vector<std::size_t> ends;

    std::size_t size() const { return ends.size(); }
    bool empty() const { return ends.empty(); }
    std::string_view operator[](std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(text).substr(begin, ends[i] - begin);
    }
    void push_back(std::string_view line) {
        text.append(line);
        ends.push_back(text.size());
    }
    // Appends every line of `other`.
    void append(const LineBlock& other) {
        const std::size_t base = text.size();
        text.append(other.text);
        for (std::size_t e : other.ends)
            ends.push_back(base + e);
    }
    // Keeps the first n lines (n <= size()).
    void resize(std::size_t n) {
        ends.resize(n);
        text.resize(n == 0 ? 0 : ends[n - 1]);
    }
    void clear() {
        text.clear();
        ends.clear();
    }
    void swap(LineBlock& other) {
        text.swap(other.text);
        ends.swap(other.ends);
    }
};

// One batch of one read end: the raw lines of whole records of one FOV, four per record, without
// line ends. Free while status is 0 (then its reader fills it); busy (closed, waiting for the
// pairing thread) while status is the length of its first sequence line (at least 1).
struct BatchSlot {
    std::atomic<int> status{0};
    std::string fovName;  // the FOV id; empty for names without one
    LineBlock lines;
    uint64_t batchNumber = 0;  // position of the batch in its file, from 0
    long long firstLine = 0;   // line number (from 1) of the batch's first header
};

// One paired batch waiting for (or being routed by) a run task. Free while status is 0.
struct WorkSlot {
    std::atomic<int> status{0};
    std::string fovName;
    LineBlock read1Lines;
    LineBlock read2Lines;  // empty in single-end mode
    // The routed text per output slot; kept between batches so that its memory is reused.
    std::vector<std::string> read1Texts;
    std::vector<std::string> read2Texts;
    std::vector<uint64_t> slotReads;  // per output slot: records of the batch routed there
};

class SplitBarcode : public WriteFastqBase {
public:
    static constexpr int kSplitBufferBytes = 10485760;  // flush size handed to the writer (10 MiB)
    static constexpr std::size_t kDefaultMaxBatchRecords = 1000000;
    // Longest a waiting side sleeps before it looks again; every slot change notifies at once, so
    // this only bounds how late a wait notices a flag stored without notification.
    static constexpr int kSlotWaitMicros = 1000;

    // Default writer, no slots; usable only for tests of the free parts.
    SplitBarcode();
    // Copies the run settings into the writer (read prefix, lengths, barcodes, output directory).
    explicit SplitBarcode(const fastqParameters& params);
    ~SplitBarcode();

    // Builds the writer (barcode set, output files) and threadNum batch slots per read end and
    // threadNum work slots (at least 1). Returns 0, or the writer's code when it could not be
    // built (254 output files, 253 barcode regions).
    [[nodiscard]] virtual int init(int threadNum);

    // Reader thread body of read end `end` (0 read 1, 1 read 2): cuts the file into batches and
    // hands each closed batch to the pairing thread. In single-end mode end 1 returns at once.
    // Malformed input is reported with the file name and line number, what was read before it is
    // still handed on, and inputFailed is set.
    void readFastq(std::string& path, int end);

    // Pairing thread body: moves batches, in file order, into free work slots (read 1 with the
    // read-2 batch of the same position). Read-1 and read-2 batches that differ in FOV or record
    // count, or a batch left without partner, are reported and end the pairing with inputFailed
    // set. Returns after every handed-on batch has been routed, with decodeDone set (always, on
    // every path).
    void decodePE();

    // One task: waits until work slot `index` is busy, routes it (splitSingleFov) and frees it.
    // Returns without work when the slot is free and decodeDone is set.
    void run(int index);

    // Routes every complete record of work slot `index` to the output of its barcode, counts the
    // statistics and hands the text to the writer with the label "test". A slot whose read-1 and
    // read-2 line counts differ is dropped with the warning "splitSingleFov size error: R S" and
    // sets inputFailed; an empty slot is dropped with the same warning.
    void splitSingleFov(int index);

    // n flags; flag i is true when work slot i is busy.
    std::vector<bool> getReadyDataIndex(int n);

    // Ends the run once every thread has been joined: flushes and closes the outputs, writes the
    // fqStat files, the whole-run statistics and (demultiplexing) BarcodeStat.txt and
    // SequenceStat.txt, and releases the slots and the barcode set. Returns 0, or -1 when any
    // write failed (writeSucceeded is then false). Later calls return the first result.
    virtual int endFastq();

    // The FOV id of a header: the 8 characters after "@" + read prefix (prefixLen characters) when
    // they read C<3 digits>R<3 digits>, else an empty string.
    static std::string fovIdOf(std::string_view header, std::size_t prefixLen);

    // ---- State shared with the driver and the tests ----
    std::array<std::atomic<bool>, 2> readDone{};  // [end] set when that reader has returned
    std::vector<std::vector<std::unique_ptr<BatchSlot>>> batchSlots;  // [end][slot]
    std::atomic<bool> decodeDone{false};  // set by decodePE once all its batches are routed
    std::vector<std::unique_ptr<WorkSlot>> workSlots;
    // Set when the input could not be read completely and correctly (unopenable or malformed file,
    // read-1/read-2 mismatch, dropped batch); the run has then failed.
    std::atomic<bool> inputFailed{false};
    // A batch is closed after this many records even inside one FOV (set before the readers start).
    std::size_t maxBatchRecords = kDefaultMaxBatchRecords;
    int threadNum = 0;

private:
    class GzLineReader;
    class FastqRecordReader;
    struct PairSearch;

    static constexpr uint64_t kReadOn = UINT64_MAX;  // a failure that does not stop the readers

    bool readerMustStop(uint64_t number) const;
    void reportInputError(const std::string& message, uint64_t readUpTo);
    void setBatchStatus(BatchSlot& slot, int status);
    void setWorkStatus(WorkSlot& slot, int status);
    void markReadDone(int end);
    int claimFreeBatchSlot(int end, uint64_t number);
    void closeBatch(int end, int slot, const std::string& fovId, uint64_t number,
                    double& lastCloseSeconds);
    void readBatches(FastqRecordReader& reader, int end);
    PairSearch findPair(uint64_t number);
    std::string batchPlace(int end, int slot);
    std::string pairProblem(const PairSearch& found, uint64_t number);
    std::string missingPartner(const PairSearch& found);
    void failPairing(std::unique_lock<std::mutex>& lock, const std::string& problem);
    int freeWorkSlot();
    std::size_t freeWorkSlotCount();
    void handOver(const PairSearch& found, int workSlot);
    void pairBatches();
    void waitWorkSlotsFree();
    void routeRecords(WorkSlot& slot, std::vector<std::string>& out1,
                      std::vector<std::string>& out2);
    bool countStatistics(std::vector<std::string>& out1, std::vector<std::string>& out2);
    int writeStatistics();

    std::array<std::string, 2> inputPaths;  // [end] as given to readFastq, for messages
    std::mutex slotMutex;                   // guards status changes, so waiters never miss one
    std::condition_variable slotChanged;
    std::mutex reportMutex;
    // Readers stop before the batch of this number: lowered by a failure (0 stops them at once).
    std::atomic<uint64_t> batchLimit{kReadOn};
    bool ended = false;
    int endResult = 0;
};
