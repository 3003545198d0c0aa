// The FASTQ split engine: reads existing FASTQ input (read 1, and read 2 for paired-end data; files,
// pipes or standard input; gzip or plain), cuts it into batches of read pairs, routes every pair
// of a batch to the output of its barcode and hands the batches to the writer in input order.
//
// Calling order (the run driver):
//   openInputs(params, inputs): opens the inputs and reads their first records, from which the
//     read prefix, the read lengths and the default barcode region come (no input is opened twice,
//     so pipes work); an error ends the run before any output exists;
//   construct with the params and the inputs; init(workers) (non-zero: the run ends);
//   start the writer's two compressAndWriteDisk workers; process(); setFinished; join the
//   workers; endFastq. The run failed when writeSucceeded is false or inputFailed is true.
//
// Threads inside process(): one reader per input file (inflating and cutting whole records), one
// batcher that pairs the records of read 1 and read 2 and cuts the batches, and `workers` routing
// threads. A batch ends where the FOV id of the read names changes (names such as
// @<prefix>C001R002...), after maxBatchRecords pairs, or once its read-1 plus read-2 text reaches
// maxBatchBytes, so read 1 and read 2 are cut at the same records and memory stays bounded
// whatever the names look like. Routed batches reach the writer in input order, so every output
// has the same bytes whatever the thread count.
//
// Memory: at most about (workers + 4) batches of maxBatchBytes of input text are held at once
// (queued, being routed, or waiting for their turn), each with a routed copy of the same size,
// plus the readers' blocks and the writer's buffers.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fastqInput.h"
#include "fastqParameters.h"
#include "writeFastq.h"

// Records [begin, end) of one block of one input.
struct RecordRange {
    std::shared_ptr<const RecordBlock> block;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// One batch of read pairs, in input order.
struct SplitBatch {
    uint64_t number = 0;  // position of the batch in the input, from 0
    std::string fovName;  // the FOV id of its read names; empty for names without one
    std::size_t pairs = 0;
    std::vector<RecordRange> read1;
    std::vector<RecordRange> read2;  // empty in single-end mode
};

class SplitBarcode : public WriteFastqBase {
public:
    static constexpr int kSplitBufferBytes = 10485760;  // flush size handed to the writer (10 MiB)
    static constexpr std::size_t kDefaultMaxBatchRecords = 1000000;
    static constexpr std::size_t kDefaultMaxBatchBytes = std::size_t(4) << 20;  // read 1 + read 2
    static constexpr std::size_t kMinBatchBytes = std::size_t(1) << 20;
    // Compressed bytes the writer may hold back over all outputs before it writes (see
    // WriteFastqBase::pendingBudget).
    static constexpr std::size_t kPendingBudget = std::size_t(16) << 20;
    // Records of each input read before the run starts, for the read lengths.
    static constexpr std::size_t kProbeRecords = 1000;
    // The default barcode region: the last 10 bases of each pair's last read, 1 mismatch.
    static constexpr int kTailBarcodeLength = 10;
    static constexpr int kTailMismatches = 1;

    // The opened inputs with the records read from them before the run.
    struct Inputs {
        std::array<std::unique_ptr<FastqReader>, 2> readers;
        std::array<std::deque<std::shared_ptr<const RecordBlock>>, 2> firstBlocks;
        std::array<BlockRead, 2> lastRead{BlockRead::Block, BlockRead::Block};
        bool tailRegion = false;     // no region given: each pair's last 10 bases
        std::string fileNamePrefix;  // the prefix when it came from the file name, else empty
    };

    // Opens p.fq1 and, when not empty, p.fq2 ("-" is standard input) and reads their first
    // records (up to kProbeRecords each, in small blocks, so a slow pipe starts the run early). Fills
    // p.read1_length and p.read2_length (the longest sequence among them; 0 when a file holds none),
    // p.total_length, p.read_prefix when it is empty (from the first read name, else from the file name;
    // never a path or "..") and, when p.barcode_info.split_info is empty, the default region over the last 10
    // cycles. Returns an empty string, or what is wrong with the input, naming the file: a file that cannot
    // be opened or read, a read 2 (or, paired-end, a read 1) without a complete first record, or a file
    // malformed before its first complete record.
    static std::string openInputs(fastqParameters& p, Inputs& inputs);

    // The prefix of a read name: the text between "@" and the last C<3 digits>R<3 digits>; empty
    // when the name has none, or when that text could not serve in a file name (a path separator,
    // "..", a leading '.', characters other than letters, digits, '_', '-' and '.', more than 100
    // characters).
    static std::string readPrefixOf(std::string_view header);
    // A prefix from an input file name: its base name without .gz/.fq/.fastq and a trailing read
    // number (_1, _R1, .1); "split" for standard input, devices and names that leave nothing.
    static std::string prefixFromFileName(const std::string& path);

    // Resident memory a run is expected to need at most (bytes): the statistics tables of
    // `outputs` output files per read end, the batches in flight (queued, being routed, with the
    // writer) of `batchBytes` each for `workers` routing threads, the readers' blocks, the
    // writer's pending output and the program itself.
    static std::size_t memoryEstimate(int workers, std::size_t batchBytes, int outputs, bool paired);

    // Fits a run into a memory budget (bytes; 0: none): batches from kDefaultMaxBatchBytes down to
    // kMinBatchBytes, then fewer routing threads. Returns false when even one thread with the
    // smallest batches does not fit (the budget is then too small to run in).
    static bool fitMemory(std::size_t budget, int outputs, bool paired, int& workers,
                          std::size_t& batchBytes);

    // Default writer, no inputs; usable only for tests of the free parts.
    SplitBarcode();
    // Copies the run settings; the inputs are taken over (none: process() reads nothing).
    explicit SplitBarcode(const fastqParameters& params);
    SplitBarcode(const fastqParameters& params, Inputs inputs);
    ~SplitBarcode();

    // Builds the writer (barcode set, output files) for `workers` routing threads (at least 1).
    // Returns 0, or the writer's code when it could not be built (254 output files, 253 barcode
    // regions).
    [[nodiscard]] virtual int init(int workers);

    // Reads, routes and hands over the whole input; returns once every batch is with the writer
    // (or the run stopped). Malformed input is reported on standard error with the file name and
    // the line (or byte offset), the pairs read before it are still written, and inputFailed is
    // set; so is a read 1 and read 2 that do not pair (FOV names or record counts differ).
    void process();

    // A barcode string as read -> its decoding result, the string as counted (masked when the
    // mask was applied) and how many reads had it.
    struct CodeCount {
        int result;
        std::string counted;
        uint64_t count;
    };
    // A routing thread's barcode strings: by letter code when the barcode set's codes apply and the
    // string is of A, C, G, T and N (either case), else by text.
    struct CodeTally {
        std::unordered_map<std::string, CodeCount> strings;
        BarcodeCodeTally coded;
        std::string text;  // scratch: the barcode string being read
        std::size_t size() const { return strings.size() + coded.otherCodes.size(); }
    };
    // A tally kept across batches is added to the barcode statistics once it holds this many
    // strings, and at the end of the routing thread.
    static constexpr std::size_t kCodeTallyFlush = 65536;
    // Blocks the writer holds beyond one per routing thread, so routing goes on while earlier
    // batches are compressed and written.
    static constexpr int kExtraBlocksInFlight = 2;

    // A routing thread's statistics per output slot and read end (index slot * reads + read end;
    // reads: 2 paired-end, else 1): records are counted into `compact` (small enough for many
    // slots to stay in cache) and flush() adds that into `full`.
    struct RouteStatistics {
        std::vector<FQ_STATINFO> full;
        std::vector<CompactReadCounts> compact;
        explicit RouteStatistics(std::size_t n) : full(n), compact(n) {}
        void flush();
    };

    // Routes every pair of one batch: finds the output slot of every pair first, then fills the
    // slots' texts one at a time (records in input order; read 2 in the same slot as its read 1),
    // with the barcode bases cut out of decoded reads and carriage returns dropped; counts
    // the pairs per slot into slotReads and, when stats is given, each record as written into its
    // slot and read end (flush before reading stats->full). The barcode strings are counted into
    // *tally when given (the caller flushes it with flushCodes), else added to the barcode
    // statistics before the call returns.
    void routeBatch(const SplitBatch& batch, std::vector<std::string>& out1, std::vector<std::string>& out2,
                    std::vector<uint64_t>& slotReads, RouteStatistics* stats = nullptr,
                    CodeTally* tally = nullptr);
    void flushCodes(CodeTally& codes);

    // Ends the run once process() has returned and the writer's workers are joined: flushes and
    // closes the outputs, writes the run report and the statistics (dumpStatFile), and says on
    // standard error when more than half of the pairs were not decoded. Returns 0, or -1 when any
    // write failed (writeSucceeded is then false). Later calls return the first result.
    [[nodiscard]] int endFastq();

    // The FOV id of a header: the 8 characters after "@" + read prefix (prefixLen characters) when
    // they read C<3 digits>R<3 digits>, else an empty string.
    static std::string fovIdOf(std::string_view header, std::size_t prefixLen);

    // Set when the input could not be read completely and correctly; the run has then failed.
    std::atomic<bool> inputFailed{false};
    std::size_t maxBatchRecords = kDefaultMaxBatchRecords;  // set before process()
    std::size_t maxBatchBytes = kDefaultMaxBatchBytes;
    int workerCount = 1;
    bool tailRegion = false;  // the barcode is the last 10 bases of each pair's last read

private:
    class BlockQueue;
    class BatchQueue;
    struct Cursor;
    struct Pairing;

    BarcodeCodes barcodeCodes_;  // the barcode set's keys by letter code (built by init)

    void reportInputError(const std::string& message);
    void readInput(int end);
    void cutBatches();
    std::string place(int end, const std::string& fov, long long line) const;
    bool oneInputEnded(Pairing& s);
    bool fovEnds(Pairing& s, const std::string& id1, const std::string& id2);
    void startBatch(Pairing& s, uint64_t number);
    void addPair(Pairing& s, const std::string& fov);
    void stopReaders();
    void routeBatches();
    void handOver(SplitBatch& batch, std::vector<std::string>& out1, std::vector<std::string>& out2);
    // One pair of a batch: the block and record of read 1 and (paired-end) read 2.
    struct RoutedPair {
        const RecordBlock* block[2];
        std::size_t record[2];
    };
    int slotOf(const RoutedPair& pair, CodeTally& codes);
    void writeRouted(const std::vector<std::vector<RoutedPair>>& routed,
                     const std::vector<std::size_t>& slotBytes, std::vector<std::string>& out1,
                     std::vector<std::string>& out2, RouteStatistics* stats) const;
    void mergeStatistics(const std::vector<FQ_STATINFO>& stats);
    void warnWhenMostlyUndecoded();
    void stopAll();

    Inputs inputs_;
    std::unique_ptr<BlockQueue> blocks_[2];
    std::unique_ptr<BatchQueue> batches_;
    std::atomic<bool> stop_{false};      // the run stops: nothing more is read or written
    std::atomic<bool> readStop_{false};  // the readers stop: no batch will take their blocks
    std::array<std::atomic<bool>, 2> readerFailed_{};
    std::mutex reportMutex_;
    std::atomic<uint64_t> pairsIn_{0};
    std::atomic<uint64_t> pairsDecoded_{0};
    bool ended_ = false;
    int endResult_ = 0;
};
