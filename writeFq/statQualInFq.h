// FASTQ statistics: per-position base and quality counts, per-read GC content and read counts of
// every output FASTQ file, and the fqStat.txt files that describe them.
//
// One statistics slot per output file and read end: slot i is read 1 of output file i, slot
// fileCount + i is read 2 of output file i. Producers count blocks of FASTQ text concurrently
// (StatInfo); the writers run on one thread after all producers have ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Longest read length the statistics count; positions beyond it are neither counted nor written.
constexpr int MAX_CYC = 1000;
// Counters per position: columns 0-4 count A, C, G, T, N; column 5 + q counts Phred quality q
// (q = 0..50, Phred+33 text).
constexpr int STAT_COLUMNS = 56;
constexpr int STAT_BASE_COLUMNS = 5;
constexpr int STAT_MAX_PHRED = 50;

// Statistics of one output file and read end. A value type of about 460 kB: keep it on the heap.
struct FQ_STATINFO {
    // Read length: a counted block's first record (getStatInfo); a slot's or whole-run record's
    // longest read (StatInfo, addStatInfo). 0 until a read is seen.
    uint64_t readLength = 0;
    uint64_t readNum = 0;     // reads counted
    uint64_t baseNum = 0;     // total bases; set by the writers
    uint64_t nCount = 0;      // the following sums are computed by the writers
    uint64_t gcCount = 0;
    uint64_t q10Count = 0;    // bases of Phred 10-40
    uint64_t q20Count = 0;    // bases of Phred 20-40
    uint64_t q30Count = 0;    // bases of Phred 30-40
    uint64_t q40Count = 0;    // bases of Phred exactly 40 (not written)
    double estErr = 0;        // mean expected error rate
    std::string name;         // FASTQ path of a slot, or base name of a whole-run record
    uint64_t posCounts[MAX_CYC][STAT_COLUMNS] = {};  // per 0-based position, columns above
    uint64_t gcHist[MAX_CYC + 1] = {};  // [k]: reads with k G/C bases among reads with <= 2 N

    // Zeroes every counter, sum and array; keeps the name.
    void clear();
};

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
    // counts): readNum grows by the number of records, readLength is set from the first record when
    // out has none. Returns 0.
    int getStatInfo(const std::string& text, FQ_STATINFO& out);
    int getStatInfo(const char* text, size_t length, FQ_STATINFO& out);

    // Merges a counted block into slot (index, read) under the slot's mutex. Returns 0.
    int synStatInfo(const FQ_STATINFO& block, int index, int read);

    // Merges from into to: bases and Phred 0-42 per position below from.readLength, the GC
    // histogram up to from.readLength, the read count; to.readLength becomes the larger of the two
    // lengths, whatever the merge order. Returns -1 (and changes nothing) when from
    // has no reads, else 0.
    int addStatInfo(const FQ_STATINFO& from, FQ_STATINFO& to);

    // Builds the whole-run records (one per read end): last >= 1 merges slots 1..last (the barcode
    // outputs) of each read end, last == 0 merges slot 0. Slots that do not exist are skipped.
    void synAllStatInfo(std::vector<FQ_STATINFO>& totals, int last);

    // Writes slot (index, read) to its name with the last two characters replaced by "fqStat.txt".
    // Returns 0, or -1 when the file cannot be created or written (reported on standard error).
    int writeStatFile(int index, int read);
    // The same, written to path instead (the slot's name still heads the file).
    int writeStatFile(int index, int read, const std::string& path);

    // Writes a whole-run record to its name + ".fqStat.txt". Returns 0, or -1 when the file cannot
    // be created or written.
    int writeAllfqStatFile(FQ_STATINFO& total);
    // The same, written to path instead.
    int writeAllfqStatFile(FQ_STATINFO& total, const std::string& path);

    // Writes the body of a file whose record has no reads.
    void writeNextEmpty(FILE* fp);

    // The slot of (index, read), or nullptr when it does not exist (for callers and tests).
    const FQ_STATINFO* slot(int index, int read) const;

private:
    int slotIndex(int index, int read) const;
    int writeStatBody(FILE* fp, FQ_STATINFO& info, int fileNo, int readNo, bool perSlot);

    std::vector<std::unique_ptr<std::mutex>> slotMutexes;
    std::vector<FQ_STATINFO> slots;
    int fileCount = 0;
    bool pairedEnd = false;
    int baseIndex[256];  // character -> column: A 0, C 1, G 2, T 3, N 4; others -1
};
