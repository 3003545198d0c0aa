// The output side shared by both conversion engines: the hand-over of blocks of FASTQ text to a pool
// of compression workers, the output files with their names, barcode routing of reads to output
// slots, and the ordered writing of compressed gzip members.
//
// Calling order: constructor; engine adjustments (discardFlag, outputFileCount, fileListPath); init;
// any number of threads (at least one) run compressAndWriteDisk; producers call split_barcode per
// read and pushDataToBuffer per block; once every producer has returned the driver calls
// setFinished (or sets `finished`), joins the workers and calls the engine's endFastq, which calls
// WriteFastqBase::endFastq and then dumpStatFile.
//
// Order: every file receives the members of the blocks in hand-over order (blocks handed over
// without a sequence number: the order in which the pushDataToBuffer calls began, so one producer's
// blocks keep their order), or in the order of the sequence numbers the producers give (the form
// with a sequence number: numbers 0, 1, 2, ... each handed over or skipped once; not mixed with the
// other forms in one run). The bytes of every file are therefore the same in every run and for any
// number of workers.
//
// Output slots: 0 "undecoded" (or the single "read" slot without barcodes), 1..n the barcodes in
// barcode-number order, then "ambiguous" and "discarded" when present. Every compressed unit is one
// complete gzip member (see compress.h): one member per block, slot and read; a file is a run of
// members closed by the end-of-file member.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Barcode.h"
#include "Logging.h"
#include "barcodeDiagnosis.h"
#include "blockQueue.h"
#include "compress.h"
#include "fastqParameters.h"
#include "outputCommit.h"
#include "runLedger.h"
#include "statQualInFq.h"

// Most keys a mismatch dictionary may hold (about 400 MB of memory and seconds to build; 1536
// barcodes of 10 bases with 2 mismatches need 1.2 million).
constexpr unsigned long long kMaxMismatchKeys = 4194304;

// "" when the barcodes' mismatch dictionary stays within kMaxMismatchKeys for these regions (the
// number of sequences within each region's mismatches, multiplied over the regions, times the
// barcode count), else the reason naming the limit.
std::string mismatchBudgetProblem(const std::vector<splitInfo>& regions, std::size_t barcodes);

// The compression level a run uses when none in 0..3 (the levels igzip knows) is asked for.
constexpr int kDefaultCompressLevel = 2;

// Closes a C stream owned by a unique_ptr.
struct StdioFileCloser {
    void operator()(FILE* fp) const { std::fclose(fp); }
};
using OwnedFile = std::unique_ptr<FILE, StdioFileCloser>;

class WriteFastqBase {
public:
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
    // Closes files that endFastq did not close (the FASTQ files and the file list).
    ~WriteFastqBase();

    WriteFastqBase(const WriteFastqBase&) = delete;
    WriteFastqBase& operator=(const WriteFastqBase&) = delete;

    // Builds the barcode set, the output slots, the hand-over queue and the output files.
    // blockCount is the number of producers (or work slots) of the engine: up to blockCount + 1
    // blocks (at least 2) are handed over and not yet written at any time, and a hand-over waits
    // for room. flushThreshold is the byte count at which a slot's pending compressed bytes are
    // written (engines pass 10 MiB). Returns 0 on success, kInitFilesFailed (254) when an output
    // file cannot be created, kInitBarcodesFailed (253) when the barcode regions do not fit the
    // barcode list.
    [[nodiscard]] int init(int blockCount, int flushThreshold);

    // Lets up to `blocks` (at least 2) blocks be handed over and not yet written, instead of the
    // number init set. Call after init, before the first hand-over.
    void setBlockWindow(int blocks);

    // Text form: element i of read1Parts (read2Parts, paired-end) is the FASTQ text of output slot
    // i. Copies the texts into a block (waiting while the queue is full) and returns 1 at once.
    int pushDataToBuffer(std::vector<std::string>& read1Parts, std::vector<std::string>& read2Parts,
                         std::string& label);
    // The same without the copy: the block takes the strings themselves and gives the producer
    // strings it no longer needs (emptied, their capacity kept for the next block). The vectors
    // keep their sizes and every element is left empty. Call it as
    // pushDataToBuffer(std::move(a), std::move(b), label).
    int pushDataToBuffer(std::vector<std::string>&& read1Parts, std::vector<std::string>&& read2Parts,
                         std::string& label);
    // The moving form with the block's place in the output given by the producer: blocks are
    // written in the order of `sequence` (0, 1, 2, ...) whichever producer finishes first. Every
    // number must be handed over or given up (skipBlock) exactly once, or the blocks behind it wait
    // until the end of the run. Returns 1, or 0 when the number was already used (logged; the
    // texts are not taken).
    int pushDataToBuffer(std::vector<std::string>&& read1Parts, std::vector<std::string>&& read2Parts,
                         std::string& label, uint64_t sequence);
    // Gives up a sequence number that will have no block (a unit of input that was dropped).
    // Returns false when the number was already used.
    bool skipBlock(uint64_t sequence);
    // Span form: compresses straight from the producer's memory; returns 1 once the block has been
    // compressed and written (or gathered for writing), so the memory may be reused.
    int pushDataToBuffer(char* read1Data, char* read2Data, unsigned long* read1Offsets,
                         unsigned long* read2Offsets, std::string& label);

    // Worker body: compresses the handed-over texts and writes the blocks in order until
    // `finished` is set and no work is left. Any number of threads may run it; the arguments are
    // not used (kept for the engines' drivers).
    void compressAndWriteDisk(int workerIndex, int unused);
    // Sets `finished` and wakes the workers at once (storing `finished` directly works too; the
    // workers then notice it within kStatusWaitMicros).
    void setFinished();

    // Compress one slot's text into one member per read and hand it to the write path at once,
    // outside the block order (for callers that order their own writes). A member that cannot be
    // made is logged at error, not written, and clears writeSucceeded.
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
                      std::vector<std::vector<std::pair<int, int>>>& positions, std::string& barcodeSeq);

    // Opens every output file of the run (outDir created with its parents when missing), names the
    // statistics slots and writes the file-list lines. Returns true when every file is open.
    [[nodiscard]] bool createOutputFiles(std::string filePrefix, std::vector<std::string>& barcodeNames,
                                         std::string outDir);

    // Hands count members (single-end) or count member pairs (paired-end; members[2k] read 1,
    // members[2k+1] read 2) of slot fileIndex to the write path: small ones gather in the slot's
    // pending bytes, which are written once the next members would bring them to gatherLimit();
    // batches above it, or of kStraightWriteBytes or more (for each read), are written straight
    // through, behind the slot's pending bytes. A failed write clears writeSucceeded.
    void dumpCompressedData(int fileIndex, int count, std::vector<char*>& members,
                            std::vector<unsigned long>& sizes);

    // One write(2) of size bytes to fd. Returns true when all bytes were written; otherwise logs the
    // cause at error and returns false (a short write is not retried).
    [[nodiscard]] bool safe_write(int fd, const char* data, unsigned int size);

    // Writes every slot's pending bytes and the end-of-file member, closes the files and destroys the
    // writer's mutexes. Call once, after both workers have been joined. Returns 0 on success, -1 when
    // a write or close failed (which also clears writeSucceeded). On success, and unless
    // deferCommit is set, renames every output into place (commitOutputs).
    [[nodiscard]] int endFastq();

    // The end of a run's statistics, after endFastq: writes the fqStat file of every output file,
    // the whole-run statistics (the barcode outputs merged, or the one output without barcodes),
    // BarcodeStat.txt and SequenceStat.txt when demultiplexing, with their file-list lines, and
    // closes the file list. Every file that cannot be written is logged by name; a file list that
    // could not be created fails the run here. Releases the statistics collector. Returns 0, or
    // -1 when a file could not be written.
    [[nodiscard]] int dumpStatFile();
    // Starts writing BarcodeStat.txt and SequenceStat.txt (when demultiplexing) on a thread of
    // their own, after endFastq, so they are written while the caller writes the report and the
    // fqStat files; dumpStatFile waits for them (and writes them itself when they were not
    // started). The barcode counts must not change any more.
    void startBarcodeStatistics();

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

    // The folder of the outputs: outPath, or "." when none was given.
    std::string outputDir() const;
    // The output slot of the last barcode: barcodes are slots 1..lastBarcodeSlot(), ambiguous the
    // one after (0 without barcodes).
    int lastBarcodeSlot() const { return outputFileCount - hasAmbiguousFile - discardFlag - 1; }

    // The tag of output slot i ("read", "undecoded", a barcode name, "ambiguous", "discarded").
    static std::string slotTag(int slot, const std::vector<std::string>& barcodeNames, int outputFileCount,
                               int hasAmbiguousFile, int discardFlag);
    // Rewrites a read prefix into the file prefix and the slide identity: "RZ4000L1" gives
    // "RZ4000_L01" and "RZ4000-L01-1", "RZ4000L12" gives "RZ4000_L12" (lanes 1-9 get two digits,
    // higher lanes their whole number); a prefix without 'L' stays as it is with "RZ4000-1-1".
    static void filePrefixAndSlideId(const std::string& readPrefix, std::string& filePrefix,
                                     std::string& slideId);

    // ---- State. Members below are shared with the engines. ----
    std::atomic<bool> finished{false};                  // set by the driver once every producer has returned
    bool useIgzip = false;                              // always true after the working constructor
    std::vector<std::vector<FILE*>> outputFiles;        // [slot][read]
    std::vector<std::vector<std::string>> outputPaths;  // [slot][read] path of each file
    std::vector<std::unique_ptr<std::mutex>> fileMutexes;  // [slot]; held while writing its bytes
    int read1Length = 0;
    int read2Length = 0;  // 0: single-end
    int totalLength = 0;
    int barcodeLengthSum = 0;  // all barcode region lengths, 0 without demultiplexing
    int blockCount = 0;        // the engine's producer or slot count (sizes the hand-over window)
    int memory = 0;
    std::string outPath;
    std::string readPrefix;
    // When set, output file names start with it as it is instead of the prefix rewritten from
    // readPrefix (a prefix that did not come from read names, such as an input file name).
    std::string fileNamePrefix;
    barcodeInfo barcodeSettings;
    bool reverseBarcode = false;
    bool barcodeInReadName = false;
    std::unique_ptr<Barcode> barcode;  // created by init
    int outputFileCount = 1;
    std::unique_ptr<FqStat> fqStat;        // created by createOutputFiles, released by dumpStatFile
    std::vector<FQ_STATINFO> fqStatInfos;  // [read] whole-run statistics records
    bool pairedEnd = false;
    // Single-end files named "_1" (x_1.fq.gz, x_1.allfq.fqStat.txt): a single-end CAL run with
    // barcode cycles, whose barcode cycles the command line counts as read 2, writes one read of
    // every cycle under the names of read 1.
    bool singleEndReadSuffix = false;
    std::vector<std::vector<std::pair<int, int>>> barcodePositions;  // [read] (start, length), sorted
    int compressLevel = 4;                                           // the working constructor sets 0..3
    COMPRESS_METHOD compressMethod = IGZIP;
    std::string slideId;
    int hasAmbiguousFile = 0;
    std::atomic<bool> writeSucceeded{true};  // cleared by any failed write or compression
    // FilePath.csv; opened by createOutputFiles when fileListPath is set, closed by dumpStatFile.
    OwnedFile fileList;
    std::string fileListPath;     // FilePath.csv to create with the outputs; empty: no file list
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
    // gathers up to gatherLimit()). Every file still receives its members in the same order.
    std::size_t pendingBudget = kDefaultPendingBudget;
    static constexpr std::size_t kDefaultPendingBudget = std::size_t(64) << 20;  // 64 MiB
    // What one file gathers at most before its pending bytes are written: flushThreshold, but with
    // a pending budget no more than the budget's share of one file (at least kMinGatherBytes). A
    // file's pending array keeps the memory it once filled, so with many files (one per barcode)
    // the arrays together would otherwise come to hold up to flushThreshold each, the longer the run
    // the more of them.
    std::size_t gatherLimit() const;
    static constexpr std::size_t kMinGatherBytes = std::size_t(64) << 10;  // 64 KiB
    // Members of at least this size (per read, both reads in paired-end runs) are written straight
    // through (behind what their file gathered) instead of being copied into the pending bytes: a
    // write of this size costs little more per byte than a larger one.
    static constexpr unsigned long kStraightWriteBytes = 64ul << 10;  // 64 KiB

    // How long a waiting side sleeps at most before it looks again; every status change notifies,
    // so this only bounds how late a worker notices `finished` stored without setFinished.
    static constexpr int kStatusWaitMicros = 1000;

private:
    bool buildBarcodeSet(std::vector<std::string>& names);
    void checkBarcodeDistances();
    void computeBarcodePositions(const std::vector<splitInfo>& regions);
    bool openSlotFile(const std::string& path, const std::string& tag, int slot, int read);
    bool checkOutputsBeforeCreating(const std::vector<std::string>& planned);
    void createFileList();
    bool writeFqStatFiles();
    bool writeBarcodeStatistics();
    bool writeBarcodeFiles();
    bool closeFileList();
    int closeOutputs();
    bool writeBytes(FILE* fp, const char* data, std::size_t size, int slot, int read);
    bool flushPending(int slot);
    bool finishFile(int slot, int read);
    void dumpSingle(int fileIndex, int count, std::vector<char*>& members, std::vector<unsigned long>& sizes);
    void dumpPaired(int fileIndex, int count, std::vector<char*>& members, std::vector<unsigned long>& sizes);
    void appendPending(std::vector<char>& pending, const char* member, unsigned long size);
    bool overPendingBudget() const;

    // Hand-over queue and the two functions it runs.
    void compressText(OutputBlock& block, int read, int slot);
    void writeBlock(OutputBlock& block);
    bool memberFailed(const OutputBlock& block, int slot);
    void writePairedSlot(OutputBlock& block, int slot);
    void finishBlocks();
    int handOverText(std::vector<std::string>& read1Parts, std::vector<std::string>& read2Parts,
                     std::string& label, bool takeParts, OutputBlock* block);

    OrderedBlockQueue blocks_;
    // Paired-end members of a slot whose mate has not come yet, written once both reads have
    // some (so the two files keep the same pairs); [slot][read].
    std::vector<std::vector<char>> unpaired_[2];
    // Pending compressed bytes over all slots; changed under the slot's file mutex.
    std::atomic<long long> pendingTotal_{0};
    // The barcode statistics being written (startBarcodeStatistics). Last member: it is waited for
    // before the barcode set it reads is destroyed.
    std::future<bool> barcodeFilesWritten_;
};
