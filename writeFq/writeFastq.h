// The output side shared by both conversion engines: two hand-over buffers, their compression
// workers, the output files with their names, barcode routing of reads to output slots, and the
// ordered writing of compressed gzip members.
//
// Calling order: constructor; engine adjustments (discardFlag, outputFileCount, fileList); init;
// two threads run compressAndWriteDisk(0, ...) and compressAndWriteDisk(1, ...); producers call
// split_barcode per read and pushDataToBuffer per block; once every producer has returned the driver
// sets `finished` (or calls setFinished), joins the two workers and calls the engine's endFastq,
// which calls WriteFastqBase::endFastq.
//
// Output slots: 0 "undecoded" (or the single "read" slot without barcodes), 1..n the barcodes in
// barcode-number order, then "ambiguous" and "discarded" when present. Every compressed unit is one
// complete gzip member (see compress.h); a file is a run of members closed by the end-of-file member.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Barcode.h"
#include "Logging.h"
#include "barcodeDiagnosis.h"
#include "compress.h"
#include "fastqParameters.h"
#include "outputCommit.h"
#include "runLedger.h"
#include "statQualInFq.h"

// State of one hand-over buffer. Only a producer moves EMPTY -> FILLING -> READY, and only the
// buffer's own worker READY -> COMPRESSING -> EMPTY.
enum BufferStatus : int32_t {
    BUFFER_EMPTY = 0,        // free for a producer
    BUFFER_FILLING = 1,      // claimed by a producer
    BUFFER_READY = 2,        // full, waiting for its worker
    BUFFER_COMPRESSING = 3,  // the worker is compressing and writing it
};

// Most keys a mismatch dictionary may hold (about 400 MB of memory and seconds to build; 1536
// barcodes of 10 bases with 2 mismatches need 1.2 million).
constexpr unsigned long long kMaxMismatchKeys = 4194304;

// "" when the barcodes' mismatch dictionary stays within kMaxMismatchKeys for these regions (the
// number of sequences within each region's mismatches, multiplied over the regions, times the
// barcode count), else the reason naming the limit.
std::string mismatchBudgetProblem(const std::vector<splitInfo>& regions, std::size_t barcodes);

class WriteFastqBase {
public:
    // Span form of a hand-over: the producer's own memory, laid out file after file. The record does
    // not own it; the producer keeps it alive until its pushDataToBuffer call returns.
    struct COMPRESS_INPUT {
        char* read1Data = nullptr;             // read-1 text of the whole block; null: not span form
        char* read2Data = nullptr;             // read-2 text (paired-end only)
        unsigned long* read1Offsets = nullptr;  // outputFileCount+1 offsets; slot i owns [o[i], o[i+1])
        unsigned long* read2Offsets = nullptr;  // the same for read2Data
        std::string label;                     // gzip comment of every member made from the block
    };

    static constexpr int kBufferCount = 2;
    static constexpr int kDefaultFlushThreshold = 10485760;  // 10 MiB of pending compressed bytes
    static constexpr int kInitFilesFailed = 254;             // init: output files not created
    static constexpr int kInitBarcodesFailed = 253;          // init: barcode set not built

    // The 31-byte end-of-file member appended to every output file.
    static const unsigned char* const bgzfEOF;

    // Empty writer: logger channel set, read lengths 0; nothing else is usable.
    WriteFastqBase();
    // Copies the run settings: read lengths (adjusted to total_length), compression level and method,
    // barcode settings, and the barcode regions of each read.
    explicit WriteFastqBase(const fastqParameters& params);
    // Closes files that endFastq did not close; deletes `barcode` and `fqStat` (an engine that
    // releases one of them earlier sets the pointer to null).
    ~WriteFastqBase();

    WriteFastqBase(const WriteFastqBase&) = delete;
    WriteFastqBase& operator=(const WriteFastqBase&) = delete;

    // Builds the barcode set, the output slots, both buffers and the output files. flushThreshold is
    // the byte count at which a slot's pending compressed bytes are written (engines pass 10 MiB).
    // Returns 0 on success, kInitFilesFailed (254) when an output file cannot be created,
    // kInitBarcodesFailed (253) when the barcode regions do not fit the barcode list.
    [[nodiscard]] int init(int blockCount, int flushThreshold);

    // Text form: element i of read1Parts (read2Parts, paired-end) is the FASTQ text of output slot i.
    // Copies the text into a free buffer (waiting while both are busy) and returns 1 at once.
    int pushDataToBuffer(std::vector<std::string>& read1Parts, std::vector<std::string>& read2Parts,
                         std::string& label);
    // The same without the copy: the buffer takes the strings themselves where it can, and gives
    // the producer strings it no longer needs (emptied, their capacity kept for the next block).
    // The vectors keep their sizes; each element is left empty or unchanged, so a producer that
    // reuses them clears them first. Call it as pushDataToBuffer(std::move(a), std::move(b), label).
    int pushDataToBuffer(std::vector<std::string>&& read1Parts, std::vector<std::string>&& read2Parts,
                         std::string& label);
    // Span form: compresses straight from the producer's memory; returns 1 once the block has been
    // compressed and handed to the write path, so the memory may be reused.
    int pushDataToBuffer(char* read1Data, char* read2Data, unsigned long* read1Offsets,
                         unsigned long* read2Offsets, std::string& label);

    // Worker body for buffer bufferIndex: compresses each block handed to it until `finished` is set,
    // then makes one last pass over text left in the buffer. The second argument is not used.
    void compressAndWriteDisk(int bufferIndex, int unused);
    // Sets `finished` and wakes the workers at once (storing `finished` directly works too; the
    // workers then notice it within kStatusWaitPeriod).
    void setFinished();

    // Compresses the text form of buffer bufferIndex: one thread per output slot holding more than
    // minBytes of text. A paired-end slot with only one side filled keeps its text for a later pass.
    void doCompress(int bufferIndex, int minBytes);
    // Compresses the span form of buffer bufferIndex.
    void doCompress(int bufferIndex);

    // Compress one slot's text into one member per read and hand it to the write path. A member that
    // cannot be made is logged at error, not written, and clears writeSucceeded.
    void compressSE(const char* data, unsigned long size, int fileIndex, std::string& label);
    void compressPE(const char* read1, const char* read2, unsigned long size1, unsigned long size2,
                    int fileIndex, std::string& label);

    // Routes one read (pair) by its barcode: seqs/quals hold one entry per read, positions the
    // barcode regions per read (0-based start in the read, length). Returns the output slot: 0
    // undecoded, 1..n a barcode, n+1 ambiguous. On a barcode match the barcode bases and their
    // qualities are cut out of the reads; undecoded and ambiguous reads keep them. A read (or quality
    // string) too short for its regions goes to slot 0 unchanged, without a lookup. Never throws for
    // short reads; safe to call from many threads after init.
    int split_barcode(std::vector<std::string>& seqs, std::vector<std::string>& quals,
                      std::vector<std::vector<std::pair<int, int>>>& positions);
    // The same; also stores the joined barcode bases in barcodeSeq (left unchanged only when seqs and
    // positions disagree in their read count).
    int split_barcode(std::vector<std::string>& seqs, std::vector<std::string>& quals,
                      std::vector<std::vector<std::pair<int, int>>>& positions,
                      std::string& barcodeSeq);

    // Opens every output file of the run (outDir created with its parents when missing), names the
    // statistics slots and writes the file-list lines. Returns true when every file is open.
    bool createOutputFiles(std::string filePrefix, std::vector<std::string>& barcodeNames,
                           std::string outDir);

    // Hands count members (single-end) or count member pairs (paired-end; members[2k] read 1,
    // members[2k+1] read 2) of slot fileIndex to the write path: small ones gather in the slot's
    // pending bytes, which are written once the next members would bring them to flushThreshold;
    // batches above the threshold are written straight through. A failed write clears writeSucceeded.
    void dumpCompressedData(int fileIndex, int count, std::vector<char*>& members,
                            std::vector<unsigned long>& sizes);

    // One write(2) of size bytes to fd. Returns true when all bytes were written; otherwise logs the
    // cause at error and returns false (a short write is not retried).
    [[nodiscard]] bool safe_write(int fd, const char* data, unsigned int size);

    // Writes every slot's pending bytes and the end-of-file member, closes the files and destroys the
    // writer's mutexes. Call once, after both workers have been joined. Returns 0 on success, -1 when
    // a write or close failed (which also clears writeSucceeded). On success, and unless
    // deferCommit is set, renames every output into place (commitOutputs).
    int endFastq();

    // Renames every output written under its temporary name into place. Returns true when all were
    // renamed; otherwise logs and prints the cause, clears writeSucceeded and returns false.
    bool commitOutputs();

    // The final paths of every file the run will create, in creation order: the FASTQ files, their
    // statistics files, the whole-run statistics, the barcode statistics (with barcodes) and the
    // file list. Valid once the barcode set is built (init).
    std::vector<std::string> plannedOutputs(const std::string& filePrefix,
                                            const std::vector<std::string>& barcodeNames,
                                            const std::string& outDir) const;

    // Returns an empty string when every barcode region (1-based cycles over read 1 then read 2)
    // lies wholly within read 1 or within read 2, else the reason naming the first one that does
    // not; such a region would leave every read undecoded, so init refuses it. With a read-1
    // length of 0 (not known) there is nothing to check and the result is empty.
    std::string regionOutsideReads(const std::vector<splitInfo>& regions) const;

    // The path of the output file of (slot, read 1 or 2), for messages; "of slot S read R" when that
    // file was never opened.
    std::string outputPathOf(int slot, int read) const;

    // The tag of output slot i ("read", "undecoded", a barcode name, "ambiguous", "discarded").
    static std::string slotTag(int slot, const std::vector<std::string>& barcodeNames,
                               int outputFileCount, int hasAmbiguousFile, int discardFlag);
    // Rewrites a read prefix into the file prefix and the slide identity: "RZ4000L1" gives
    // "RZ4000_L01" and "RZ4000-L01-1", "RZ4000L12" gives "RZ4000_L12" (lanes 1-9 get two digits,
    // higher lanes their whole number); a prefix without 'L' stays as it is with "RZ4000-1-1".
    static void filePrefixAndSlideId(const std::string& readPrefix, std::string& filePrefix,
                                     std::string& slideId);

    // ---- State. Members below are shared with the engines. ----
    std::atomic<bool> finished{false};  // set by the driver once every producer has returned
    std::vector<COMPRESS_INPUT> compressInputs;  // [buffer]
    std::vector<std::vector<std::vector<std::string>>> fastqBuffers;  // [buffer][slot][read]
    std::vector<std::string> bufferLabels;                           // [buffer]
    std::vector<std::atomic<BufferStatus>> bufferStatus;             // [buffer]
    std::vector<std::unique_ptr<std::mutex>> claimMutexes;  // [slot]; element 0 serialises claims
    std::unique_ptr<std::mutex> compressMutex;  // one single-end codec call at a time
    std::unique_ptr<std::mutex> mallocMutex;    // single-end output-memory allocation
    bool useIgzip = false;                      // always true after the working constructor
    std::vector<std::vector<FILE*>> outputFiles;           // [slot][read]
    std::vector<std::vector<std::string>> outputPaths;     // [slot][read] path of each file
    std::vector<std::unique_ptr<std::mutex>> fileMutexes;  // [slot]; held while writing its bytes
    std::unique_ptr<std::mutex> textCompressMutex;         // one text pass at a time (>1 slot)
    int read1Length = 0;
    int read2Length = 0;  // 0: single-end
    int totalLength = 0;
    int barcodeLengthSum = 0;  // all barcode region lengths, 0 without demultiplexing
    int blockCount = 0;        // the engine's producer or slot count, kept for the engines
    int memory = 0;
    std::string outPath;
    std::string readPrefix;
    // When set, output file names start with it as it is instead of the prefix rewritten from
    // readPrefix (a prefix that did not come from read names, such as an input file name).
    std::string fileNamePrefix;
    barcodeInfo barcodeSettings;
    bool reverseBarcode = false;
    bool barcodeInReadName = false;
    Barcode* barcode = nullptr;  // owned; created by init
    int outputFileCount = 1;
    FqStat* fqStat = nullptr;  // owned; created by createOutputFiles
    std::vector<FQ_STATINFO> fqStatInfos;  // [read] whole-run statistics records
    bool pairedEnd = false;
    // Single-end files named "_1" (x_1.fq.gz, x_1.allfq.fqStat.txt): a single-end CAL run with
    // barcode cycles, whose barcode cycles the command line counts as read 2, writes one read of
    // every cycle under the names of read 1.
    bool singleEndReadSuffix = false;
    std::vector<std::vector<std::pair<int, int>>> barcodePositions;  // [read] (start, length), sorted
    int compressLevel = 4;
    COMPRESS_METHOD compressMethod = IGZIP;
    std::string slideId;
    int hasAmbiguousFile = 0;
    std::atomic<bool> writeSucceeded{true};  // cleared by any failed write or compression
    FILE* fileList = nullptr;  // FilePath.csv; opened by createOutputFiles, closed by the CAL engine
    std::string fileListPath;  // FilePath.csv to create with the outputs; empty: no file list
    bool fileListFailed = false;  // FilePath.csv could not be created (reported at the end)
    // Files the run reads (FASTQ inputs); no output may be one of them.
    std::vector<std::string> runInputs;
    // When set, endFastq leaves the outputs under their temporary names; the engine that writes
    // more outputs after it (statistics) calls commitOutputs itself once they are written.
    bool deferCommit = false;
    int discardFlag = 0;
    Tarn::Log::Logger logger{"writefastq.writeFastq"};
    // Where the run's reads went; the caller's ledger (fastqParameters::ledger) or the writer's own.
    RunLedger ownLedger;
    RunLedger* ledger = &ownLedger;
    // Every output file is created under its temporary name through outputCommit and renamed into
    // place when the run completes.
    OutputCommit outputCommit;
    // For the run report: the argument list, the start, and how close the listed barcodes are
    // (checked when the writer is built, before the engine creates any file).
    std::vector<std::string> runCommand;
    std::chrono::system_clock::time_point runStarted{};
    BarcodePreflight preflight;
    std::vector<std::vector<char>> pendingRead1;  // [slot] compressed bytes not yet written
    std::vector<std::vector<char>> pendingRead2;
    int flushThreshold = kDefaultFlushThreshold;
    // Bound on the compressed bytes pending over all slots together (bytes; 0: none). Once an
    // append brings the total above it, the appending slot's pending bytes are written at once, so
    // a run with many outputs does not hold nearly its whole compressed output in memory (each file
    // may gather up to flushThreshold). Every file still receives its members in the same order.
    std::size_t pendingBudget = kDefaultPendingBudget;
    static constexpr std::size_t kDefaultPendingBudget = std::size_t(64) << 20;  // 64 MiB

    // How long a waiting side sleeps at most before it looks again; every status change notifies,
    // so this only bounds how late a worker notices `finished` stored without setFinished.
    static constexpr int kStatusWaitMicros = 1000;

private:
    void setBufferStatus(int b, BufferStatus s);
    int claimEmptyBuffer();
    bool waitForReadyOrFinished(int b);
    void runPass(int b);
    bool buildBarcodeSet(std::vector<std::string>& names);
    void checkBarcodeDistances();
    void computeBarcodePositions(const std::vector<splitInfo>& regions);
    bool openSlotFile(const std::string& path, const std::string& tag, int slot, int read);
    bool checkOutputsBeforeCreating(const std::vector<std::string>& planned);
    void createFileList();
    int closeOutputs();
    bool writeBytes(FILE* fp, const char* data, std::size_t size, int slot, int read);
    bool flushPending(int slot);
    bool finishFile(int slot, int read);
    void dumpSingle(int fileIndex, int count, std::vector<char*>& members,
                    std::vector<unsigned long>& sizes);
    void dumpPaired(int fileIndex, int count, std::vector<char*>& members,
                    std::vector<unsigned long>& sizes);
    void logPass(double seconds, unsigned long bytes);

    // Guards the status transitions so that waiters on statusChanged never miss one.
    std::mutex statusMutex;
    std::condition_variable statusChanged;
    std::vector<uint64_t> completedPasses;  // [buffer] passes finished; guarded by statusMutex
    // Hand-over order: a block's pass waits for the passes of blocks claimed before it, so every
    // file receives its members in the order the blocks were handed over (guarded by statusMutex).
    std::vector<uint64_t> bufferTicket;  // [buffer] claim number of the block it holds
    uint64_t nextTicket = 0;             // number of the next claim
    void waitForTurn(int b);
    // Pending compressed bytes over all slots; changed under the slot's file mutex.
    std::atomic<long long> pendingTotal{0};
    void appendPending(std::vector<char>& pending, const char* member, unsigned long size);
    int handOverText(std::vector<std::string>& read1Parts, std::vector<std::string>& read2Parts,
                     std::string& label, bool takeParts);
    bool overPendingBudget() const;
};
