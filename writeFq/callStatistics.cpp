/*
 * Gathers per-read FASTQ statistics (base and quality counts per read position, GC and length
 * histograms, read counts) straight from a FOV's CAL calls instead of the formatted text.
 * configure builds per-code lookup tables and a cycle-to-position map. Per FOV, beginFov sizes the
 * DNB index, noteRead records each routed DNB's slot and cut state and its GC count, and countFov
 * then walks the calls cycle by cycle, folding them into per-slot totals. mergeInto moves the
 * totals into an FqStat and clears them.
 */
#include "callStatistics.h"

#include <algorithm>
#include <stdexcept>

namespace {

constexpr int kPhredOffset = 33;
constexpr int32_t kNoPlace = -1;
// Example: read 1, position 7 packs to (1 << 20) | 7 = 1048583; >> kReadShift gives 1 and the low
// 20 bits give 7.
constexpr int kReadShift = 20;  // cyclePlace_: read above this bit, position below

// Column of a base letter in a position row: A, C, G and T take 0 to 3, and any other letter, N
// included, takes 4.
int baseColumnOf(char letter) {
    switch (letter) {
        case 'A':
        case 'a':
            return 0;
        case 'C':
        case 'c':
            return 1;
        case 'G':
        case 'g':
            return 2;
        case 'T':
        case 't':
            return 3;
        default:
            return 4;
    }
}

}  // namespace

void CallStatCounter::configure(int slots, const CallStatLayout& layout, bool twoBit, const char* letters,
                                const char* qualities) {
    slots_ = std::max(slots, 0);
    layout_ = layout;
    twoBit_ = twoBit;
    codeCount_ = twoBit ? 16 : 256;
    // Each call code maps to its base column and to a quality column offset by STAT_BASE_COLUMNS;
    // Phred values are clamped to 0..STAT_MAX_PHRED.
    for (std::size_t code = 0; code < codeCount_; ++code) {
        baseColumn_[code] = static_cast<uint8_t>(baseColumnOf(letters[code]));
        const int phred = static_cast<unsigned char>(qualities[code]) - kPhredOffset;
        qualityColumn_[code] = static_cast<uint8_t>(STAT_BASE_COLUMNS + std::clamp(phred, 0, STAT_MAX_PHRED));
    }
    // cyclePlace_[0] maps each row cycle to its read and position in the uncut read.
    // cyclePlace_[1] numbers only the kept ranges, so positions after a gap close up.
    for (int cut = 0; cut < 2; ++cut) {
        std::vector<int32_t>& place = cyclePlace_[cut];
        place.assign(layout_.cycles, kNoPlace);
        for (int r = 0; r < layout_.reads; ++r) {
            const std::size_t at = layout_.offset[r];
            if (!cut) {
                for (std::size_t i = 0; i < layout_.length[r] && at + i < place.size(); ++i)
                    place[at + i] = int32_t(r) << kReadShift | int32_t(i);
                continue;
            }
            std::size_t pos = 0;
            for (const auto& [a, b] : layout_.kept[r]) {
                for (std::size_t i = a; i < b; ++i, ++pos)
                    if (at + i < place.size()) place[at + i] = int32_t(r) << kReadShift | int32_t(pos);
            }
        }
    }
    gcWidth_ = std::max(layout_.length[0], layout_.length[1]) + 1;
    // Stat index = slot * 2 + cut; the extra last index is the unrouted one, whose rows are zeroed
    // and never folded.
    const std::size_t indexes = std::size_t(2) * slots_ + 1;
    readsPerIndex_.assign(indexes, 0);
    gcPerIndex_.assign(indexes * 2 * gcWidth_, 0);
    codeCounts_.assign(indexes * codeCount_, 0);
    // plainCalls_ holds when the 8-bit tables match the raw bit layout (base = code >> 6, N when
    // Phred is 0, quality = Phred). foldCycle can then sum by bit fields instead of going through
    // the tables.
    plainCalls_ = !twoBit;
    for (std::size_t code = 0; code < codeCount_ && plainCalls_; ++code) {
        const unsigned phred = code & 63;
        plainCalls_ = baseColumn_[code] == (phred == 0 ? 4u : code >> 6) &&
                      qualityColumn_[code] == STAT_BASE_COLUMNS + phred;
    }
    totals_.assign(std::size_t(2) * slots_, FQ_STATINFO());
    statIndex_.clear();
}

// With a cut, the read's length is the sum of its kept ranges, e.g. [0,5) and [8,20) give 17.
std::size_t CallStatCounter::keptLength(bool cut, int read) const {
    if (!cut) return layout_.length[read];
    std::size_t n = 0;
    for (const auto& [a, b] : layout_.kept[read])
        n += b - a;
    return n;
}

void CallStatCounter::beginFov(std::size_t dnbs) {
    statIndex_.assign(dnbs, unrouted());
}

// Out-of-range slots and DNBs are ignored and stay unrouted. A read enters the GC histogram only
// when its counted part has at most two Ns; the bin is its GC count.
void CallStatCounter::noteRead(std::size_t d, int slot, bool cut, const char* row) {
    if (slot < 0 || slot >= slots_ || d >= statIndex_.size()) return;
    const std::size_t index = std::size_t(slot) * 2 + (cut ? 1 : 0);
    statIndex_[d] = static_cast<uint16_t>(index);
    ++readsPerIndex_[index];
    for (int r = 0; r < layout_.reads; ++r) {
        uint32_t gc = 0, ns = 0;
        const char* read = row + layout_.offset[r];
        if (cut) {
            for (const auto& [a, b] : layout_.kept[r])
                countGcAndN(read + a, b - a, gc, ns);
        } else {
            countGcAndN(read, layout_.length[r], gc, ns);
        }
        if (ns <= 2) ++gcPerIndex_[(index * 2 + std::size_t(r)) * gcWidth_ + gc];
    }
}

// Adds one cycle's code counts (table `counts`, one row of codes per stat index) to the position
// rows of the slots' reads and zeroes them.
void CallStatCounter::foldCycle(std::size_t cycle, uint32_t* counts, const std::vector<int>& used) {
    for (int index : used) {
        uint32_t* h = counts + std::size_t(index) * codeCount_;
        // index & 1 picks the cut or uncut map and index >> 1 the slot; cycles outside any read
        // are counted and then discarded.
        const int32_t place = cyclePlace_[index & 1][cycle];
        if (place != kNoPlace) {
            FQ_STATINFO& t = total(index >> 1, place >> kReadShift);
            uint64_t* row = &t.posCounts[std::size_t(place & ((1 << kReadShift) - 1)) * STAT_COLUMNS];
            if (plainCalls_) {
                // 8-bit calls as decoded: base code in bits 7-6, Phred value in bits 5-0, N at 0.
                for (int q = 0; q < 64; ++q)
                    row[STAT_BASE_COLUMNS + q] += h[q] + h[64 + q] + h[128 + q] + h[192 + q];
                for (int b = 0; b < 4; ++b) {
                    uint32_t called = 0;
                    for (int q = 1; q < 64; ++q)
                        called += h[b * 64 + q];
                    row[b] += called;
                }
                row[4] += h[0] + h[64] + h[128] + h[192];
            } else {
                for (std::size_t code = 0; code < codeCount_; ++code) {
                    row[baseColumn_[code]] += h[code];
                    row[qualityColumn_[code]] += h[code];
                }
            }
        }
        // Rows are zeroed here so the next cycle starts from empty counts.
        std::fill(h, h + codeCount_, 0u);
    }
    uint32_t* trash = counts + std::size_t(unrouted()) * codeCount_;
    std::fill(trash, trash + codeCount_, 0u);
}

// order_: the noted DNBs grouped by stat index (counting sort, DNBs ascending in each group);
// group i is order_[groupStart_[i], groupStart_[i + 1]).
void CallStatCounter::groupByIndex() {
    const std::size_t indexes = readsPerIndex_.size();
    // Example: indexes [1,0,1] give counts {0:1, 1:2}, starts {0,1,3}, and order_ = [1, 0, 2].
    groupStart_.assign(indexes + 1, 0);
    for (uint16_t index : statIndex_)
        ++groupStart_[std::size_t(index) + 1];
    for (std::size_t i = 0; i < indexes; ++i)
        groupStart_[i + 1] += groupStart_[i];
    order_.resize(statIndex_.size());
    std::vector<std::size_t> next(groupStart_.begin(), groupStart_.end() - 1);
    for (std::size_t d = 0; d < statIndex_.size(); ++d)
        order_[next[statIndex_[d]]++] = static_cast<uint32_t>(d);
}

void CallStatCounter::countFov(const unsigned char* calData, std::size_t blockSize, std::size_t prefixSize) {
    std::vector<int> used;
    // The last (unrouted) index is left out, so unrouted DNBs are never counted.
    for (std::size_t index = 0; index + 1 < readsPerIndex_.size(); ++index)
        if (readsPerIndex_[index] != 0) used.push_back(int(index));
    // Every table the FOV is counted into is grown first, so nothing throws once counting began.
    for (int index : used)
        for (int r = 0; r < layout_.reads; ++r)
            total(index >> 1, r).reserveRows(keptLength(index & 1, r));

    if (calData != nullptr && !used.empty()) {
        groupByIndex();
        uint32_t* counts = codeCounts_.data();
        // Per cycle, the calls of each stat index's DNBs are counted into that index's row (a
        // kilobyte, in the first-level cache), then folded into the position counters.
        for (std::size_t c = 0; c < layout_.cycles; ++c) {
            const unsigned char* calls = calData + c * blockSize + prefixSize;
            for (int index : used) {
                uint32_t* h = counts + std::size_t(index) * codeCount_;
                const uint32_t* d = order_.data() + groupStart_[std::size_t(index)];
                const uint32_t* end = order_.data() + groupStart_[std::size_t(index) + 1];
                // In 2-bit mode a byte holds two DNBs: even DNBs in the high nibble, odd ones in
                // the low nibble.
                if (twoBit_) {
                    for (; d != end; ++d) {
                        const unsigned v = calls[*d >> 1];
                        ++h[(*d & 1) ? (v & 0xF) : (v >> 4)];
                    }
                } else {
                    for (; d != end; ++d)
                        ++h[calls[*d]];
                }
            }
            foldCycle(c, counts, used);
        }
    }

    // Read counts, length and GC histograms are added once per index for the whole FOV, and the
    // per-FOV accumulators are reset for the next beginFov.
    for (int index : used) {
        const uint64_t reads = readsPerIndex_[std::size_t(index)];
        for (int r = 0; r < layout_.reads; ++r) {
            FQ_STATINFO& t = total(index >> 1, r);
            const std::size_t length = keptLength(index & 1, r);
            t.readNum += reads;
            t.lengthHist[length] += reads;
            t.readLength = std::max<uint64_t>(t.readLength, length);
            uint32_t* gc = &gcPerIndex_[(std::size_t(index) * 2 + std::size_t(r)) * gcWidth_];
            for (std::size_t k = 0; k <= length && k < gcWidth_; ++k)
                t.gcHist[k] += gc[k];
            std::fill(gc, gc + gcWidth_, 0u);
        }
        readsPerIndex_[std::size_t(index)] = 0;
    }
}

// Only slots that saw reads are merged; FqStat takes read numbers 1-based.
void CallStatCounter::mergeInto(FqStat& stat) {
    for (int r = 0; r < layout_.reads; ++r) {
        for (int slot = 0; slot < slots_; ++slot) {
            FQ_STATINFO& t = total(slot, r);
            if (t.readNum == 0) continue;
            stat.synStatInfo(t, slot, r + 1);
            t.clear();
        }
    }
}

// Public reads are 1-based, while totals_ holds read 0 for every slot first and then read 1.
const FQ_STATINFO& CallStatCounter::totals(int slot, int read) const {
    if (slot < 0 || slot >= slots_ || read < 1 || read > 2)
        throw std::out_of_range("no such statistics slot");
    return totals_[std::size_t(read - 1) * slots_ + slot];
}
