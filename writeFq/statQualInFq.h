// FASTQ statistics: per-position base and quality counts, per-read GC content and read counts of
// every output FASTQ file, and the fqStat.txt files that describe them.
//
// One statistics slot per output file and read end: slot i is read 1 of output file i, slot
// fileCount + i is read 2 of output file i. Producers count blocks of FASTQ text concurrently
// (StatInfo), or count reads themselves into a record of their own (FQ_STATINFO::addRead) and merge
// it (synStatInfo); the writers run on one thread after all producers have ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Counters per position: columns 0-4 count A, C, G, T, N (lower case a, c, g, t, n alike);
// column 5 + q counts Phred quality q, q = 0..93 (Phred+33 characters '!'..'~'). Other sequence and
// quality characters have no column.
constexpr int STAT_BASE_COLUMNS = 5;
constexpr int STAT_MAX_PHRED = 93;
constexpr int STAT_COLUMNS = STAT_BASE_COLUMNS + STAT_MAX_PHRED + 1;
// The last quality column of an fqStat file, headed "41", holds the bases of Phred 41 and above.
constexpr int STAT_WRITTEN_MAX_PHRED = 41;

// Adds to gc the letters C and G and to ns the letters N (either case) among n characters.
void countGcAndN(const char* text, size_t n, uint32_t& gc, uint32_t& ns);

// Statistics of one output file and read end. The per-position tables grow with the longest read
// counted; a record that is cleared and reused keeps its tables, so counting into it allocates only
// when a read is longer than every read before.
struct FQ_STATINFO {
    uint64_t readLength = 0;  // longest read counted (sequence or quality line); the table rows in use
    uint64_t readNum = 0;     // reads counted
    uint64_t baseNum = 0;     // total bases; set by the writers
    uint64_t nCount = 0;      // the following sums are computed by the writers
    uint64_t gcCount = 0;
    uint64_t q10Count = 0;  // bases of Phred 10 and above
    uint64_t q20Count = 0;  // bases of Phred 20 and above
    uint64_t q30Count = 0;  // bases of Phred 30 and above
    uint64_t q40Count = 0;  // bases of Phred 40 and above (not written)
    double estErr = 0;      // mean expected error rate of the bases
    std::string name;       // FASTQ path of a slot, or base name of a whole-run record
    // Per 0-based position, STAT_COLUMNS counters each (the columns above), rows() rows.
    std::vector<uint64_t> posCounts;
    // [k]: reads with k G/C bases among reads with at most 2 N; rows() + 1 entries.
    std::vector<uint64_t> gcHist;
    // [n]: reads whose sequence has n characters; rows() + 1 entries. Position i is reached by the
    // reads longer than i.
    std::vector<uint64_t> lengthHist;

    // Counts one read of `length` sequence characters and as many quality characters (Phred+33).
    // No allocation unless the read is longer than the table; no lock (the record is the caller's).
    void addRead(const char* seq, const char* qual, size_t length);
    // The same for a record whose sequence and quality lines differ in length.
    void addRead(const char* seq, size_t seqLength, const char* qual, size_t qualLength);

    // Zeroes every counter, sum and table entry in use; keeps the name and the tables' size.
    void clear();

    // Rows of the per-position table (at least readLength).
    size_t rows() const { return lengthHist.empty() ? 0 : lengthHist.size() - 1; }
    // Counter `column` of 0-based position `pos`; 0 beyond the table.
    uint64_t at(size_t pos, int column) const;
    // Reads that reach 0-based position pos (whose sequence is longer than pos).
    uint64_t readsReaching(size_t pos) const;
    // Grows the tables (zeroed) to at least `rowCount` rows.
    void reserveRows(size_t rowCount);
    // Sets lengthHist from the base columns of the position rows (reads reaching each position) and
    // readNum, for a record filled from a statistics file rather than counted.
    void lengthsFromPositions();
};

// Per-position counts of reads in a sixth of FQ_STATINFO's room: 16-bit counters of the base
// columns and of Phred 0 .. kPhreds - 1 (added to the full record every 65535 reads), so the
// tables of many output files stay in cache while reads are counted one file after the other. Everything else
// of a read (qualities of higher Phred, GC and length histograms, read count and length) goes straight into
// the FQ_STATINFO the read is counted for; flushInto adds the counters to it. Counting a read and then
// flushing gives exactly what FQ_STATINFO::addRead gives.
class CompactReadCounts {
public:
    static constexpr int kPhreds = 64;
    static constexpr int kColumns = STAT_BASE_COLUMNS + kPhreds;

    // Counts one record (sequence and quality lines of their own lengths) for `full`.
    void addRead(const char* seq, size_t seqLength, const char* qual, size_t qualLength, FQ_STATINFO& full);
    // Adds the counters to `full`'s position table and zeroes them.
    void flushInto(FQ_STATINFO& full);
    // Asks for the counters to be brought into the cache (before counting reads into them).
    void prefetch() const;

private:
    // Adds the letter counters to `full` and zeroes them.
    void foldLetters(FQ_STATINFO& full);

    std::vector<uint16_t> counts_;  // rows_ x kColumns
    std::vector<uint8_t> letters_;  // the base columns again, column by column (STAT_BASE_COLUMNS
                                    // x rows_): the letters counted 16 at a time
    size_t rows_ = 0;
    size_t rowsUsed_ = 0;           // rows with counts since the last flush
    uint32_t readsSinceFlush_ = 0;  // bounds every counter (at most UINT16_MAX)
    uint32_t readsSinceFold_ = 0;   // bounds the letter counters (at most UINT8_MAX)
};

class OutputCommit;

// The statistics file of a FASTQ file: its path with the last two characters ("gz") replaced by
// "fqStat.txt", so "x_1.fq.gz" is described by "x_1.fq.fqStat.txt".
std::string fqStatPathOf(const std::string& fastqPath);

class FqStat {
public:
    FqStat();
    ~FqStat();
    FqStat(const FqStat&) = delete;
    FqStat& operator=(const FqStat&) = delete;

    // Sizes the slots for files output files and reads (1 or 2) read ends, all zeroed and unnamed.
    // Returns the number of files.
    int InitstatQualInFq(int files, int reads);

    // Names slot (index, read) after the FASTQ file path and zeroes its counters.
    void InitFqstatInfo(const std::string& name, int index, int read);

    // Counts one block of complete FASTQ records into slot (index, read); safe to call from several
    // threads at once, and the slot's totals do not depend on the order of the blocks. An index
    // outside the slots is ignored (returns -1). Returns 0.
    int StatInfo(const std::string& text, int index, int read);
    int StatInfo(const char* text, int index, int read);  // NUL-terminated text
    int StatInfo(const char* text, size_t length, int index, int read);

    // Adds the counts of a block of FASTQ text to out (a zeroed record gets exactly the block's
    // counts): readNum grows by the number of records, readLength to the longest of them. Returns 0.
    int getStatInfo(const std::string& text, FQ_STATINFO& out);
    int getStatInfo(const char* text, size_t length, FQ_STATINFO& out);

    // Merges a counted record into slot (index, read) under the slot's mutex. Returns 0, or -1 when
    // the slot does not exist.
    int synStatInfo(const FQ_STATINFO& block, int index, int read);

    // Merges from into to: every counter of every position, the GC and length histograms, the read
    // count; to grows as needed and its readLength becomes the larger of the two, whatever the merge
    // order. Returns -1 (and changes nothing) when from has no reads, else 0.
    int addStatInfo(const FQ_STATINFO& from, FQ_STATINFO& to);

    // Builds the whole-run records (one per read end): last >= 1 merges slots 1..last (the barcode
    // outputs) of each read end, last == 0 merges slot 0. Slots that do not exist are skipped.
    void synAllStatInfo(std::vector<FQ_STATINFO>& totals, int last);

    // Writes slot (index, read) to fqStatPathOf(its name). Returns 0, or -1 when the file cannot be
    // created or written (reported on standard error).
    [[nodiscard]] int writeStatFile(int index, int read);
    // The same, written to path instead (the slot's name still heads the file).
    [[nodiscard]] int writeStatFile(int index, int read, const std::string& path);

    // Writes a whole-run record to its name + ".fqStat.txt". Returns 0, or -1 when the file cannot
    // be created or written.
    int writeAllfqStatFile(FQ_STATINFO& total);
    // The same, written to path instead.
    int writeAllfqStatFile(FQ_STATINFO& total, const std::string& path);

    // Writes the body of a file whose record has no reads.
    void writeNextEmpty(FILE* fp);

    // When set, every statistics file is created under its temporary name through it (and renamed
    // into place when the run completes); not owned.
    OutputCommit* commit = nullptr;

    // The slot of (index, read), or nullptr when it does not exist (for callers and tests).
    const FQ_STATINFO* slot(int index, int read) const;

private:
    int slotIndex(int index, int read) const;
    int writeStatBody(FILE* fp, FQ_STATINFO& info, int fileNo, int readNo, bool perSlot);

    std::vector<std::unique_ptr<std::mutex>> slotMutexes_;
    std::vector<FQ_STATINFO> slots_;
    int fileCount_ = 0;
    bool pairedEnd_ = false;
};
