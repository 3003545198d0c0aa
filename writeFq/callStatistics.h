// FASTQ statistics of converted FOVs counted from their call codes instead of the formatted text.
//
// A converter notes, for every DNB it formats, the output slot its record goes to (and whether the
// barcode bases were cut out of it) together with the GC and N counts of its reads, taken from the
// decoded row while it is in cache. Once the FOV is formatted, its DNBs are grouped by output slot,
// and per cycle the call codes of each group are counted into one small table (a kilobyte, in the
// first-level cache), which is then folded into the per-position base and quality counters of the
// slot's read. The counts are exactly those FqStat::getStatInfo takes from the records' text.
//
// One counter per converter thread, reused for every FOV; its totals are merged into the run's
// collector once the thread has converted its last FOV.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "statQualInFq.h"

// Where the reads lie in a decoded row of `cycles` calls and what a record keeps of them.
struct CallStatLayout {
    int reads = 1;                   // 1 single-end, 2 paired-end
    std::size_t cycles = 0;          // calls per row (T)
    std::size_t length[2] = {0, 0};  // read r: cycles [offset[r], offset[r] + length[r])
    std::size_t offset[2] = {0, 0};
    // The pieces [a, b) (read-relative) a record keeps of read r when its barcode bases are cut
    // out, in order.
    std::vector<std::pair<std::size_t, std::size_t>> kept[2];
};

class CallStatCounter {
public:
    // Sets the counter up for `slots` output slots. twoBit: calls are 2-bit-quality nibbles (16
    // codes), else 8-bit calls (256 codes); letters[code] and qualities[code] are the base letter
    // (A, C, G, T or N) and quality character (Phred + 33) the decoder gives each code. Clears the
    // totals.
    void configure(int slots, const CallStatLayout& layout, bool twoBit, const char* letters,
                   const char* qualities);

    // Starts a FOV of `dnbs` DNBs: none is counted until it is noted.
    void beginFov(std::size_t dnbs);
    // DNB d's record goes to `slot` (0 .. slots - 1), with the barcode bases cut out of its reads
    // when `cut`; `row` holds its decoded bases (`cycles` letters).
    void noteRead(std::size_t d, int slot, bool cut, const char* row);
    // Counts the noted DNBs of the FOV into the totals. calData holds the FOV's `cycles` cycle
    // blocks back to back (blockSize bytes each, the calls after prefixSize bytes), as decoded.
    // May throw std::bad_alloc, and then does so before anything is counted.
    void countFov(const unsigned char* calData, std::size_t blockSize, std::size_t prefixSize);

    // Merges the totals into slot (slot, read) of `stat` and clears them.
    void mergeInto(FqStat& stat);
    // The totals of (slot, read 1 or 2), for tests.
    const FQ_STATINFO& totals(int slot, int read) const;

private:
    std::size_t keptLength(bool cut, int read) const;
    FQ_STATINFO& total(int slot, int read) { return totals_[std::size_t(read) * slots_ + slot]; }
    void foldCycle(std::size_t cycle, uint32_t* counts, const std::vector<int>& used);
    void groupByIndex();

    int slots_ = 0;
    CallStatLayout layout_;
    bool twoBit_ = false;
    std::size_t codeCount_ = 256;
    uint8_t baseColumn_[256] = {};
    uint8_t qualityColumn_[256] = {};
    // Per cycle and cut (0, 1): read * 2^20 + position in the record's read, or -1 (no read).
    std::vector<int32_t> cyclePlace_[2];
    std::size_t gcWidth_ = 1;  // longest read + 1
    // Per DNB of the FOV: slot * 2 + cut, or unrouted() (not counted).
    std::vector<uint16_t> statIndex_;
    std::vector<uint64_t> readsPerIndex_;  // per stat index, this FOV
    std::vector<uint32_t> gcPerIndex_;     // [index][read][G/C count]: reads with at most 2 N
    std::vector<uint32_t> codeCounts_;     // [index][code] of one cycle
    std::vector<uint32_t> order_;          // DNBs grouped by stat index (groupByIndex)
    std::vector<std::size_t> groupStart_;  // [index]: where its group starts in order_
    bool plainCalls_ = false;              // 8-bit codes decoded as base << 6 | Phred (N at Phred 0)
    std::vector<FQ_STATINFO> totals_;      // [read][slot]
    uint16_t unrouted() const { return static_cast<uint16_t>(2 * slots_); }
};
