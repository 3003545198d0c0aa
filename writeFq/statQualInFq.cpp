#include "statQualInFq.h"

#include "outputCommit.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace {

constexpr int PHRED_OFFSET = 33;
// Columns the file header announces ("#col"): bases and Phred 0-42, as stored files have it.
constexpr int HEADER_COLUMNS = 48;
constexpr int MIN_TABLE_ROWS = 128;

// Per-character lookups of the counting loop, so that it has no per-character branches: a
// character without a column gets column 0 and weight 0 (its counter is incremented by 0).
struct CharTables {
    uint8_t baseCol[256] = {};
    uint8_t baseWeight[256] = {};
    uint8_t isGC[256] = {};
    uint8_t isN[256] = {};
    uint8_t qualCol[256] = {};
    uint8_t qualWeight[256] = {};
    // Both of a base letter in one byte (column | weight << 3), and a quality character's column
    // (0 for a character without one: no quality column is 0, so its weight is column != 0).
    uint8_t baseInfo[256] = {};

    constexpr CharTables() {
        const char upper[] = "ACGTN";
        const char lower[] = "acgtn";
        for (int c = 0; c < STAT_BASE_COLUMNS; ++c) {
            for (const char* bases : {upper, lower}) {
                const auto ch = static_cast<unsigned char>(bases[c]);
                baseCol[ch] = static_cast<uint8_t>(c);
                baseWeight[ch] = 1;
                baseInfo[ch] = static_cast<uint8_t>(c | 1 << 3);
            }
        }
        for (unsigned char ch : {'C', 'G', 'c', 'g'})
            isGC[ch] = 1;
        isN[static_cast<unsigned char>('N')] = isN[static_cast<unsigned char>('n')] = 1;
        for (int q = 0; q <= STAT_MAX_PHRED; ++q) {
            qualCol[q + PHRED_OFFSET] = static_cast<uint8_t>(STAT_BASE_COLUMNS + q);
            qualWeight[q + PHRED_OFFSET] = 1;
        }
    }
};

constexpr CharTables kTables;

const char* lineEnd(const char* p, const char* end) {
    return static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
}

// Counts the complete four-line records of [text, text + length) into out; every line is found by
// its own line end, so records of any length are safe. A record missing a line is not counted
// (the last quality line may lack its line end, but a block that ends right after the "+" line
// has no quality line).
void countBlock(const char* text, size_t length, FQ_STATINFO& out) {
    const char* p = text;
    const char* const end = text + length;
    while (p < end) {
        const char* nameEnd = lineEnd(p, end);
        if (!nameEnd) break;
        const char* seq = nameEnd + 1;
        const char* seqEnd = lineEnd(seq, end);
        if (!seqEnd) break;
        const char* plusEnd = lineEnd(seqEnd + 1, end);
        if (!plusEnd) break;
        const char* qual = plusEnd + 1;
        if (qual == end) break;
        const char* qualEnd = lineEnd(qual, end);
        if (!qualEnd) qualEnd = end;
        out.addRead(seq, static_cast<size_t>(seqEnd - seq), qual, static_cast<size_t>(qualEnd - qual));
        p = qualEnd == end ? end : qualEnd + 1;
    }
}

// Per-thread counting record, kept zeroed between blocks (clear() zeroes only the rows in use, so
// a small block does not pay for clearing a large table).
FQ_STATINFO& scratchRecord() {
    thread_local FQ_STATINFO scratch;
    return scratch;
}

// A count as the ratio formats take it: converted to single precision first, then divided in
// double precision. With no bases every ratio is 0.
double ratio(uint64_t count, double hundredth) {
    if (hundredth == 0) return 0;
    return static_cast<double>(static_cast<float>(count)) / hundredth;
}

}  // namespace

void FQ_STATINFO::reserveRows(size_t rowCount) {
    if (rowCount <= rows() && !lengthHist.empty()) return;
    // Grown geometrically, so reads of slowly rising lengths do not copy the table every time.
    const size_t target = std::max({rowCount, 2 * rows(), static_cast<size_t>(MIN_TABLE_ROWS)});
    posCounts.resize(target * STAT_COLUMNS, 0);
    gcHist.resize(target + 1, 0);
    lengthHist.resize(target + 1, 0);
}

void countGcAndN(const char* text, size_t n, uint32_t& gc, uint32_t& ns) {
    size_t i = 0;
    uint32_t g = 0, x = 0;
#ifdef __SSE2__
    // With bit 5 cleared (either case), 'C' and 'G' are the letters equal to 0x43 once bit 2 is
    // cleared too, and 'N' is 'N'. Matches are summed as bytes of 1 (sum of absolute differences
    // against zero: one sum per 8 bytes).
    const __m128i gcMask = _mm_set1_epi8(static_cast<char>(0xDB));
    const __m128i caseMask = _mm_set1_epi8(static_cast<char>(0xDF));
    const __m128i cg = _mm_set1_epi8(0x43);
    const __m128i nl = _mm_set1_epi8('N');
    const __m128i one = _mm_set1_epi8(1);
    const __m128i zero = _mm_setzero_si128();
    __m128i gSum = zero, nSum = zero;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        const __m128i isGc = _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(v, gcMask), cg), one);
        const __m128i isN = _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(v, caseMask), nl), one);
        gSum = _mm_add_epi64(gSum, _mm_sad_epu8(isGc, zero));
        nSum = _mm_add_epi64(nSum, _mm_sad_epu8(isN, zero));
    }
    g += static_cast<uint32_t>(_mm_cvtsi128_si32(gSum) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(gSum, gSum)));
    x += static_cast<uint32_t>(_mm_cvtsi128_si32(nSum) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(nSum, nSum)));
#endif
    for (; i < n; ++i) {
        g += kTables.isGC[static_cast<unsigned char>(text[i])];
        x += kTables.isN[static_cast<unsigned char>(text[i])];
    }
    gc += g;
    ns += x;
}

void FQ_STATINFO::addRead(const char* seq, const char* qual, size_t length) {
    if (length >= lengthHist.size()) reserveRows(length);
    const CharTables& t = kTables;
    const auto* s = reinterpret_cast<const unsigned char*>(seq);
    const auto* q = reinterpret_cast<const unsigned char*>(qual);
    uint64_t* row = posCounts.data();
    for (size_t i = 0; i < length; ++i, row += STAT_COLUMNS) {
        const unsigned base = t.baseInfo[s[i]];
        const unsigned quality = t.qualCol[q[i]];
        row[base & 7] += base >> 3;
        row[quality] += quality != 0;
    }
    uint32_t gc = 0, nBases = 0;
    countGcAndN(seq, length, gc, nBases);
    if (nBases <= 2) gcHist[gc] += 1;
    lengthHist[length] += 1;
    readNum += 1;
    if (length > readLength) readLength = length;
}

void FQ_STATINFO::addRead(const char* seq, size_t seqLength, const char* qual, size_t qualLength) {
    if (seqLength == qualLength) {
        addRead(seq, qual, seqLength);
        return;
    }
    const size_t longest = std::max(seqLength, qualLength);
    if (longest >= lengthHist.size()) reserveRows(longest);
    const CharTables& t = kTables;
    const auto* s = reinterpret_cast<const unsigned char*>(seq);
    const auto* q = reinterpret_cast<const unsigned char*>(qual);
    uint32_t gc = 0;
    uint32_t nBases = 0;
    for (size_t i = 0; i < seqLength; ++i) {
        posCounts[i * STAT_COLUMNS + t.baseCol[s[i]]] += t.baseWeight[s[i]];
        gc += t.isGC[s[i]];
        nBases += t.isN[s[i]];
    }
    for (size_t i = 0; i < qualLength; ++i)
        posCounts[i * STAT_COLUMNS + t.qualCol[q[i]]] += t.qualWeight[q[i]];
    if (nBases <= 2) gcHist[gc] += 1;
    lengthHist[seqLength] += 1;
    readNum += 1;
    if (longest > readLength) readLength = longest;
}

void CompactReadCounts::addRead(const char* seq, size_t seqLength, const char* qual, size_t qualLength,
                                FQ_STATINFO& full) {
    const size_t longest = std::max(seqLength, qualLength);
    if (longest >= full.lengthHist.size()) full.reserveRows(longest);
    if (readsSinceFlush_ == UINT16_MAX) flushInto(full);
    if (longest > rows_) {
        // The letter columns are laid out by the row count: counts so far go to `full` first.
        flushInto(full);
        rows_ = std::max(longest, full.rows());
        counts_.assign(rows_ * kColumns, 0);
        letters_.assign(STAT_BASE_COLUMNS * rows_, 0);
    }
    if (readsSinceFold_ == UINT8_MAX) foldLetters(full);
    ++readsSinceFlush_;
    ++readsSinceFold_;
    rowsUsed_ = std::max(rowsUsed_, longest);
    const CharTables& t = kTables;
    const auto* s = reinterpret_cast<const unsigned char*>(seq);
    const auto* q = reinterpret_cast<const unsigned char*>(qual);
    uint32_t gc = 0, nBases = 0;
    size_t i = 0;
#ifdef __SSE2__
    // 16 letters at a time: each letter (either case) adds one to its column of the position.
    {
        const __m128i caseMask = _mm_set1_epi8(static_cast<char>(0xDF));
        const __m128i one = _mm_set1_epi8(1);
        const __m128i zero = _mm_setzero_si128();
        const char letters[STAT_BASE_COLUMNS + 1] = "ACGTN";
        __m128i gcSum = zero, nSum = zero;
        // Counts the letters at positions at..at + 15 whose lane is set in `keep`.
        const auto countSixteen = [&](size_t at, __m128i keep) {
            const __m128i v =
                _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(seq + at)), caseMask);
            __m128i isGc = zero;
            for (int c = 0; c < STAT_BASE_COLUMNS; ++c) {
                const __m128i hit =
                    _mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(letters[c])), _mm_and_si128(keep, one));
                if (c == 1 || c == 2) isGc = _mm_or_si128(isGc, hit);
                if (c == 4) nSum = _mm_add_epi64(nSum, _mm_sad_epu8(hit, zero));
                auto* column = reinterpret_cast<__m128i*>(&letters_[size_t(c) * rows_ + at]);
                _mm_storeu_si128(column, _mm_add_epi8(_mm_loadu_si128(column), hit));
            }
            gcSum = _mm_add_epi64(gcSum, _mm_sad_epu8(isGc, zero));
        };
        const __m128i all = _mm_set1_epi8(-1);
        for (; i + 16 <= seqLength; i += 16)
            countSixteen(i, all);
        if (i < seqLength && seqLength >= 16) {
            // The last letters: the 16 that end the line, without those already counted.
            static const uint8_t kLastLanes[32] = {0,    0,    0,    0,    0,    0,    0,    0,
                                                   0,    0,    0,    0,    0,    0,    0,    0,
                                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            const size_t left = seqLength - i;
            countSixteen(seqLength - 16,
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLastLanes + left)));
            i = seqLength;
        }
        gc += static_cast<uint32_t>(_mm_cvtsi128_si32(gcSum) +
                                    _mm_cvtsi128_si32(_mm_unpackhi_epi64(gcSum, gcSum)));
        nBases += static_cast<uint32_t>(_mm_cvtsi128_si32(nSum) +
                                        _mm_cvtsi128_si32(_mm_unpackhi_epi64(nSum, nSum)));
    }
#endif
    uint16_t* row = counts_.data() + i * kColumns;
    for (; i < seqLength; ++i, row += kColumns) {
        const unsigned base = t.baseInfo[s[i]];
        row[base & 7] += base >> 3;
        gc += t.isGC[s[i]];
        nBases += t.isN[s[i]];
    }
    // Phred 0-63 into the compact columns, higher ones straight into `full`.
    row = counts_.data() + STAT_BASE_COLUMNS;
    for (i = 0; i < qualLength; ++i, row += kColumns) {
        const unsigned phred = q[i] - unsigned(PHRED_OFFSET);
        if (phred < unsigned(kPhreds)) {
            ++row[phred];
        } else if (const unsigned column = t.qualCol[q[i]]; column != 0) {
            ++full.posCounts[i * STAT_COLUMNS + column];
        }
    }
    if (nBases <= 2) full.gcHist[gc] += 1;
    full.lengthHist[seqLength] += 1;
    full.readNum += 1;
    if (longest > full.readLength) full.readLength = longest;
}

void CompactReadCounts::prefetch() const {
#ifdef __SSE2__
    constexpr size_t kLine = 64;
    const auto touch = [](const void* data, size_t bytes) {
        const char* p = static_cast<const char*>(data);
        for (size_t at = 0; at < bytes; at += kLine)
            _mm_prefetch(p + at, _MM_HINT_T0);
    };
    touch(counts_.data(), rowsUsed_ * kColumns * sizeof(uint16_t));
    for (int c = 0; c < STAT_BASE_COLUMNS; ++c)
        touch(letters_.data() + size_t(c) * rows_, rowsUsed_);
#endif
}

void CompactReadCounts::foldLetters(FQ_STATINFO& full) {
    if (rowsUsed_ > full.rows()) full.reserveRows(rowsUsed_);
    for (int c = 0; c < STAT_BASE_COLUMNS; ++c) {
        uint8_t* column = letters_.data() + size_t(c) * rows_;
        for (size_t i = 0; i < rowsUsed_; ++i)
            full.posCounts[i * STAT_COLUMNS + size_t(c)] += column[i];
        std::fill(column, column + rowsUsed_, uint8_t(0));
    }
    readsSinceFold_ = 0;
}

void CompactReadCounts::flushInto(FQ_STATINFO& full) {
    if (rowsUsed_ > full.rows()) full.reserveRows(rowsUsed_);
    foldLetters(full);
    for (size_t i = 0; i < rowsUsed_; ++i) {
        uint16_t* row = &counts_[i * kColumns];
        uint64_t* target = &full.posCounts[i * STAT_COLUMNS];
        for (int c = 0; c < kColumns; ++c)
            target[c] += row[c];
        std::fill(row, row + kColumns, uint16_t(0));
    }
    rowsUsed_ = 0;
    readsSinceFlush_ = 0;
}

void FQ_STATINFO::clear() {
    const size_t used = std::min<size_t>(readLength, rows());
    std::fill(posCounts.begin(), posCounts.begin() + static_cast<std::ptrdiff_t>(used * STAT_COLUMNS), 0);
    if (!lengthHist.empty()) {
        std::fill(gcHist.begin(), gcHist.begin() + static_cast<std::ptrdiff_t>(used + 1), 0);
        std::fill(lengthHist.begin(), lengthHist.begin() + static_cast<std::ptrdiff_t>(used + 1), 0);
    }
    readLength = readNum = baseNum = 0;
    nCount = gcCount = q10Count = q20Count = q30Count = q40Count = 0;
    estErr = 0;
}

void FQ_STATINFO::lengthsFromPositions() {
    const size_t used = std::min<size_t>(readLength, rows());
    reserveRows(used);
    std::fill(lengthHist.begin(), lengthHist.end(), 0);
    uint64_t before = readNum;  // reads reaching the previous position
    for (size_t i = 0; i < used; ++i) {
        const uint64_t* row = &posCounts[i * STAT_COLUMNS];
        const uint64_t reaching = std::min(before, row[0] + row[1] + row[2] + row[3] + row[4]);
        lengthHist[i] = before - reaching;  // reads of exactly i bases
        before = reaching;
    }
    lengthHist[used] += before;
}

uint64_t FQ_STATINFO::at(size_t pos, int column) const {
    if (pos >= rows() || column < 0 || column >= STAT_COLUMNS) return 0;
    return posCounts[pos * STAT_COLUMNS + static_cast<size_t>(column)];
}

uint64_t FQ_STATINFO::readsReaching(size_t pos) const {
    uint64_t shorter = 0;  // reads of at most pos characters
    for (size_t n = 0; n <= pos && n < lengthHist.size(); ++n)
        shorter += lengthHist[n];
    return readNum - shorter;
}

FqStat::FqStat() = default;

FqStat::~FqStat() = default;

int FqStat::InitstatQualInFq(int files, int reads) {
    files = std::max(files, 0);
    const int readEnds = reads == 2 ? 2 : 1;
    slots_.clear();
    slots_.resize(static_cast<size_t>(files) * readEnds);
    slotMutexes_.clear();
    for (size_t i = 0; i < slots_.size(); ++i)
        slotMutexes_.push_back(std::make_unique<std::mutex>());
    fileCount_ = files;
    pairedEnd_ = reads == 2;
    return files;
}

int FqStat::slotIndex(int index, int read) const {
    if (index < 0 || index >= fileCount_) return -1;
    const size_t i = read == 1 ? static_cast<size_t>(index) : static_cast<size_t>(fileCount_) + index;
    return i < slots_.size() ? static_cast<int>(i) : -1;
}

const FQ_STATINFO* FqStat::slot(int index, int read) const {
    const int i = slotIndex(index, read);
    return i < 0 ? nullptr : &slots_[static_cast<size_t>(i)];
}

void FqStat::InitFqstatInfo(const std::string& name, int index, int read) {
    const int i = slotIndex(index, read);
    if (i < 0) return;
    FQ_STATINFO& s = slots_[static_cast<size_t>(i)];
    s.clear();
    s.name = name;
}

int FqStat::getStatInfo(const std::string& text, FQ_STATINFO& out) {
    return getStatInfo(text.data(), text.size(), out);
}

int FqStat::getStatInfo(const char* text, size_t length, FQ_STATINFO& out) {
    countBlock(text, length, out);
    return 0;
}

int FqStat::StatInfo(const std::string& text, int index, int read) {
    return StatInfo(text.data(), text.size(), index, read);
}

int FqStat::StatInfo(const char* text, int index, int read) {
    return StatInfo(text, std::strlen(text), index, read);
}

int FqStat::StatInfo(const char* text, size_t length, int index, int read) {
    if (slotIndex(index, read) < 0) return -1;
    FQ_STATINFO& block = scratchRecord();
    // Leave the per-thread record zeroed even when the merge throws.
    struct Clear {
        FQ_STATINFO& s;
        ~Clear() { s.clear(); }
    } clearOnExit{block};
    countBlock(text, length, block);
    return synStatInfo(block, index, read);
}

int FqStat::synStatInfo(const FQ_STATINFO& block, int index, int read) {
    const int i = slotIndex(index, read);
    if (i < 0) return -1;
    std::lock_guard<std::mutex> lock(*slotMutexes_[static_cast<size_t>(i)]);
    addStatInfo(block, slots_[static_cast<size_t>(i)]);
    return 0;
}

int FqStat::addStatInfo(const FQ_STATINFO& from, FQ_STATINFO& to) {
    if (from.readNum == 0) return -1;
    const size_t rows = std::min<size_t>(from.readLength, from.rows());
    to.reserveRows(rows);
    const uint64_t* src = from.posCounts.data();
    uint64_t* dst = to.posCounts.data();
    for (size_t k = 0; k < rows * STAT_COLUMNS; ++k)
        dst[k] += src[k];
    if (!from.lengthHist.empty()) {
        for (size_t k = 0; k <= rows; ++k) {
            to.gcHist[k] += from.gcHist[k];
            to.lengthHist[k] += from.lengthHist[k];
        }
    }
    // The longer of the two, so that the merged length does not depend on the merge order.
    if (from.readLength > to.readLength) to.readLength = from.readLength;
    to.readNum += from.readNum;
    return 0;
}

void FqStat::synAllStatInfo(std::vector<FQ_STATINFO>& totals, int last) {
    if (totals.empty() || last < 0) return;
    const int first = last == 0 ? 0 : 1;
    for (int i = first; i <= last; ++i) {
        if (const FQ_STATINFO* s = slot(i, 1)) addStatInfo(*s, totals[0]);
    }
    if (totals.size() < 2) return;
    for (int i = first; i <= last; ++i) {
        if (const FQ_STATINFO* s = slot(i, 2)) addStatInfo(*s, totals[1]);
    }
}

namespace {

// Per-position figures of the first pass, kept for the position rows.
struct PositionSums {
    std::vector<uint64_t> total;  // bases at the position: the reads that reach it
    std::vector<double> err;      // sum of n * 10^(-q/10) over every quality
};

// 10^(q/10) for every Phred value, computed once.
const std::array<double, STAT_MAX_PHRED + 1> kPhredDivisor = [] {
    std::array<double, STAT_MAX_PHRED + 1> d{};
    for (int q = 0; q <= STAT_MAX_PHRED; ++q)
        d[static_cast<size_t>(q)] = std::pow(10.0, q * 0.1);
    return d;
}();

// Sums the qualities of one position into info and returns its expected-error sum.
double sumQualities(const uint64_t* row, FQ_STATINFO& info) {
    double e = 0;
    for (int q = 0; q <= STAT_MAX_PHRED; ++q) {
        const uint64_t n = row[STAT_BASE_COLUMNS + q];
        if (q >= 10) info.q10Count += n;
        if (q >= 20) info.q20Count += n;
        if (q >= 30) info.q30Count += n;
        if (q >= 40) info.q40Count += n;
        e += static_cast<double>(n) / kPhredDivisor[q];
    }
    return e;
}

// First pass: fills the sums of info and the per-position figures. A position's bases are the
// reads that reach it; one whose base columns add up to less (characters without a column) is
// reported and counted as those reads. fileNo < 0 marks a whole-run record.
void summarise(FQ_STATINFO& info, int fileNo, int readNo, PositionSums& sums) {
    info.baseNum = info.nCount = info.gcCount = 0;
    info.q10Count = info.q20Count = info.q30Count = info.q40Count = 0;
    info.estErr = 0;
    const size_t rows = std::min<size_t>(info.readLength, info.rows());
    sums.total.assign(rows, 0);
    sums.err.assign(rows, 0);
    uint64_t reaching = info.readNum - (info.lengthHist.empty() ? 0 : info.lengthHist[0]);
    // The mean error rate of the bases: each position's rate weighted by the share of the reads
    // that reach it (all weights are 1 when every read has the same length).
    double weights = 0;
    for (size_t i = 0; i < rows; ++i) {
        if (i > 0) reaching -= info.lengthHist[i];
        const uint64_t* row = &info.posCounts[i * STAT_COLUMNS];
        info.nCount += row[4];
        info.gcCount += row[1] + row[2];
        uint64_t p = row[0] + row[1] + row[2] + row[3] + row[4];
        const double e = sumQualities(row, info);
        if (p != reaching) {
            printf("[statFq error] base number in cycle %d is %llu\n", static_cast<int>(i),
                   static_cast<unsigned long long>(p));
            if (fileNo >= 0) printf("fileNO %d ReadNO %d\n", fileNo, readNo);
            p = reaching;
        }
        if (p != 0) {
            const double share = static_cast<double>(p) / static_cast<double>(info.readNum);
            info.estErr += e / static_cast<double>(p) * share;
            weights += share;
        }
        sums.total[i] = p;
        sums.err[i] = e;
        info.baseNum += p;
    }
    info.estErr = weights == 0 ? 0 : info.estErr / weights;
}

void writeHeader(FILE* fp, const char* name, const FQ_STATINFO& info) {
    fprintf(fp, "#Name\t%s\n", name);
    fprintf(fp, "#PhredQual\t%d\n", PHRED_OFFSET);
    fprintf(fp, "#ReadNum\t%llu\n", static_cast<unsigned long long>(info.readNum));
    fprintf(fp, "#row_readLen\t%llu\n", static_cast<unsigned long long>(info.readLength));
    fprintf(fp, "#col\t%d\n", HEADER_COLUMNS);
}

void writeSummary(FILE* fp, const FQ_STATINFO& info) {
    const double d = static_cast<double>(info.baseNum) / 100.0;
    fprintf(fp, "#BaseNum\t%llu\n", static_cast<unsigned long long>(info.baseNum));
    fprintf(fp, "#N_Count\t%llu\t%.6f\n", static_cast<unsigned long long>(info.nCount),
            ratio(info.nCount, d));
    fprintf(fp, "#GC%%\t%.2f\n", ratio(info.gcCount, d));
    fprintf(fp, "#Q10%%\t%.2f\n", ratio(info.q10Count, d));
    fprintf(fp, "#Q20%%\t%.2f\n", ratio(info.q20Count, d));
    fprintf(fp, "#Q30%%\t%.2f\n", ratio(info.q30Count, d));
    fprintf(fp, "#EstErr%%\t%f\n", info.estErr * 100);
}

// Appends a number and a tab to a line (as "%llu\t" writes it).
void appendCount(std::string& line, uint64_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    line.append(digits, end).push_back('\t');
}

// Position rows: A, C, G, T, N, Phred 0-40, Phred 41 and above, and the error percentage.
void writePositions(FILE* fp, const FQ_STATINFO& info, const PositionSums& sums) {
    fputs("#Pos\tA\tC\tG\tT\tN", fp);
    for (int q = 0; q <= STAT_WRITTEN_MAX_PHRED; ++q)
        fprintf(fp, "\t%d", q);
    fputs("\tErr%\n", fp);
    const int lastColumn = STAT_BASE_COLUMNS + STAT_WRITTEN_MAX_PHRED;
    std::string line;
    for (size_t i = 0; i < sums.total.size(); ++i) {
        const uint64_t* row = &info.posCounts[i * STAT_COLUMNS];
        line.clear();
        appendCount(line, i + 1);
        for (int c = 0; c < lastColumn; ++c)
            appendCount(line, row[c]);
        uint64_t high = 0;
        for (int c = lastColumn; c < STAT_COLUMNS; ++c)
            high += row[c];
        appendCount(line, high);
        fputs(line.c_str(), fp);
        const double p = static_cast<double>(sums.total[i]);
        fprintf(fp, "%.4f\n", p == 0 ? 0.0 : sums.err[i] / p * 100);
    }
}

void writeGcHistogram(FILE* fp, const FQ_STATINFO& info) {
    std::string line = "#GCCount\t";
    const size_t rows = std::min<size_t>(info.readLength, info.rows());
    for (size_t k = 0; k <= rows; ++k)
        appendCount(line, k < info.gcHist.size() ? info.gcHist[k] : 0);
    line += "\n";
    fputs(line.c_str(), fp);
}

// Closes fp; returns 0, or -1 (reported on standard error with the path) when a write or the
// close failed.
int finishFile(FILE* fp, const std::string& path) {
    const bool writeFailed = ferror(fp) != 0;
    const bool closeFailed = fclose(fp) != 0;
    if (!writeFailed && !closeFailed) return 0;
    fprintf(stderr, "Can't write statFq file! %s\n", path.c_str());
    return -1;
}

}  // namespace

void FqStat::writeNextEmpty(FILE* fp) {
    fputs("#BaseNum\t0\n", fp);
    fputs("#N_Count\t0\t0.0\n", fp);
    fputs("#GC%\t0.00\n", fp);
    fputs("#Q10%\t0.00\n", fp);
    fputs("#Q20%\t0.00\n", fp);
    fputs("#Q30%\t0.00\n", fp);
    fputs("#EstErr%\t0.00\n", fp);
    fputs("#Pos\tA\tC\tG\tT\tN", fp);
    for (int q = 0; q <= 40; ++q)
        fprintf(fp, "\t%d", q);
    fputs("\tErr%\n", fp);
}

int FqStat::writeStatBody(FILE* fp, FQ_STATINFO& info, int fileNo, int readNo, bool perSlot) {
    writeHeader(fp, perSlot ? info.name.c_str() : "all-fastq-statistics", info);
    if (info.readNum == 0) {
        writeNextEmpty(fp);
        return 0;
    }
    PositionSums sums;
    summarise(info, perSlot ? fileNo : -1, readNo, sums);
    writeSummary(fp, info);
    writePositions(fp, info, sums);
    writeGcHistogram(fp, info);
    return 0;
}

std::string fqStatPathOf(const std::string& fastqPath) {
    return (fastqPath.size() >= 2 ? fastqPath.substr(0, fastqPath.size() - 2) : fastqPath) + "fqStat.txt";
}

int FqStat::writeStatFile(int index, int read) {
    const int i = slotIndex(index, read);
    if (i < 0) return -1;
    const std::string path = fqStatPathOf(slots_[static_cast<size_t>(i)].name);
    return writeStatFile(index, read, commit ? commit->add(path) : path);
}

int FqStat::writeStatFile(int index, int read, const std::string& path) {
    const int i = slotIndex(index, read);
    if (i < 0) return -1;
    FQ_STATINFO& info = slots_[static_cast<size_t>(i)];
    FILE* fp = fopen(path.c_str(), "wb");
    if (!fp) {
        perror(path.c_str());
        fprintf(stderr, "Can't creat statFq file! \n");
        return -1;
    }
    writeStatBody(fp, info, index, read, true);
    return finishFile(fp, path);
}

int FqStat::writeAllfqStatFile(FQ_STATINFO& total) {
    const std::string path = total.name + ".fqStat.txt";
    return writeAllfqStatFile(total, commit ? commit->add(path) : path);
}

int FqStat::writeAllfqStatFile(FQ_STATINFO& total, const std::string& path) {
    FILE* fp = fopen(path.c_str(), "wb");
    if (!fp) {
        perror("fopen");
        fprintf(stderr, "Can't creat statFq file! \n");
        return -1;
    }
    writeStatBody(fp, total, -1, 0, false);
    return finishFile(fp, path);
}
