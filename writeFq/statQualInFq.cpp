#include "statQualInFq.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

// Columns merged into a slot: bases and Phred 0-42 (Phred 43-50 are counted per block only).
constexpr int MERGED_COLUMNS = 48;
// Quality columns written and used in the sums: Phred 0-40 (columns 5-45).
constexpr int WRITTEN_QUAL_COLUMNS = 41;
constexpr int PHRED_OFFSET = 33;

// Per-character lookups of the counting loop, so that it has no per-character branches: a
// character without a column gets column 0 and weight 0 (its counter is incremented by 0).
struct CharTables {
    uint8_t baseCol[256];
    uint8_t baseWeight[256];
    uint8_t isGC[256];
    uint8_t isN[256];
    uint8_t qualCol[256];
    uint8_t qualWeight[256];

    CharTables() {
        std::memset(this, 0, sizeof(*this));
        const char bases[] = "ACGTN";
        for (int c = 0; c < STAT_BASE_COLUMNS; ++c) {
            auto ch = static_cast<unsigned char>(bases[c]);
            baseCol[ch] = static_cast<uint8_t>(c);
            baseWeight[ch] = 1;
        }
        isGC[static_cast<unsigned char>('C')] = isGC[static_cast<unsigned char>('G')] = 1;
        isN[static_cast<unsigned char>('N')] = 1;
        for (int q = 0; q <= STAT_MAX_PHRED; ++q) {
            qualCol[q + PHRED_OFFSET] = static_cast<uint8_t>(STAT_BASE_COLUMNS + q);
            qualWeight[q + PHRED_OFFSET] = 1;
        }
    }
};

const CharTables& tables() {
    static const CharTables t;
    return t;
}

// Counts one sequence line into out (first MAX_CYC positions) and its read into the GC histogram.
inline void countSequence(const unsigned char* seq, size_t len, FQ_STATINFO& out, const CharTables& t) {
    const size_t counted = std::min<size_t>(len, MAX_CYC);
    uint32_t gc = 0;
    uint32_t nBases = 0;
    for (size_t i = 0; i < counted; ++i) {
        const unsigned char c = seq[i];
        out.posCounts[i][t.baseCol[c]] += t.baseWeight[c];
        gc += t.isGC[c];
        nBases += t.isN[c];
    }
    // GC content describes the whole read, even past the counted positions.
    for (size_t i = counted; i < len; ++i) {
        gc += t.isGC[seq[i]];
        nBases += t.isN[seq[i]];
    }
    if (nBases <= 2 && gc <= MAX_CYC) out.gcHist[gc] += 1;
}

inline void countQuality(const unsigned char* qual, size_t len, FQ_STATINFO& out, const CharTables& t) {
    const size_t counted = std::min<size_t>(len, MAX_CYC);
    for (size_t i = 0; i < counted; ++i) {
        const unsigned char c = qual[i];
        out.posCounts[i][t.qualCol[c]] += t.qualWeight[c];
    }
}

const char* lineEnd(const char* p, const char* end) {
    return static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
}

// Counts the complete four-line records of [text, text + length) into out; every line is found by
// its own line end, so records of any length are safe. A record missing a line is not counted
// (the last quality line may lack its line end, but a block that ends right after the "+" line
// has no quality line). Returns the number of table rows touched; `longest`, when given, receives
// the length of the longest sequence line counted.
size_t countBlock(const char* text, size_t length, FQ_STATINFO& out, size_t* longest = nullptr) {
    const CharTables& t = tables();
    const char* p = text;
    const char* const end = text + length;
    size_t rows = 0;
    size_t longestSeq = 0;
    uint64_t reads = 0;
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
        const auto seqLen = static_cast<size_t>(seqEnd - seq);
        const auto qualLen = static_cast<size_t>(qualEnd - qual);
        if (reads == 0 && out.readLength == 0) {
            out.readLength = seqLen;
            if (seqLen > static_cast<size_t>(MAX_CYC))
                printf("ERROR: ReadLength %zu  bigger than MAX_CYC %d\n", seqLen, MAX_CYC);
        }
        countSequence(reinterpret_cast<const unsigned char*>(seq), seqLen, out, t);
        countQuality(reinterpret_cast<const unsigned char*>(qual), qualLen, out, t);
        rows = std::max(rows, std::max(seqLen, qualLen));
        longestSeq = std::max(longestSeq, seqLen);
        ++reads;
        p = qualEnd == end ? end : qualEnd + 1;
    }
    out.readNum += reads;
    if (longest) *longest = longestSeq;
    return std::min<size_t>(rows, MAX_CYC);
}

// Per-thread counting record, kept zeroed between blocks: only the rows a block touched are
// cleared afterwards, so a small block does not pay for clearing the whole table.
FQ_STATINFO& scratchRecord() {
    thread_local std::unique_ptr<FQ_STATINFO> scratch;
    if (!scratch) scratch = std::make_unique<FQ_STATINFO>();
    return *scratch;
}

void clearScratch(FQ_STATINFO& s, size_t rows) {
    std::memset(s.posCounts, 0, rows * sizeof(s.posCounts[0]));
    std::memset(s.gcHist, 0, sizeof(s.gcHist));
    s.readLength = 0;
    s.readNum = 0;
}

size_t writtenRows(const FQ_STATINFO& info) {
    return static_cast<size_t>(std::min<uint64_t>(info.readLength, MAX_CYC));
}

// A count as the ratio formats take it: converted to single precision first, then divided in
// double precision. With no bases every ratio is 0.
double ratio(uint64_t count, double hundredth) {
    if (hundredth == 0) return 0;
    return static_cast<double>(static_cast<float>(count)) / hundredth;
}

}  // namespace

void FQ_STATINFO::clear() {
    readLength = readNum = baseNum = 0;
    nCount = gcCount = q10Count = q20Count = q30Count = q40Count = 0;
    estErr = 0;
    std::memset(posCounts, 0, sizeof(posCounts));
    std::memset(gcHist, 0, sizeof(gcHist));
}

FqStat::FqStat() {
    std::fill(std::begin(baseIndex), std::end(baseIndex), -1);
    const char bases[] = "ACGTN";
    for (int c = 0; c < STAT_BASE_COLUMNS; ++c) baseIndex[static_cast<unsigned char>(bases[c])] = c;
}

FqStat::~FqStat() = default;

int FqStat::InitstatQualInFq(int files, int reads) {
    files = std::max(files, 0);
    const int readEnds = reads == 2 ? 2 : 1;
    slots.clear();
    slots.resize(static_cast<size_t>(files) * readEnds);
    slotMutexes.clear();
    for (size_t i = 0; i < slots.size(); ++i) slotMutexes.push_back(std::make_unique<std::mutex>());
    fileCount = files;
    pairedEnd = reads == 2;
    return files;
}

int FqStat::slotIndex(int index, int read) const {
    if (index < 0 || index >= fileCount) return -1;
    const size_t i = read == 1 ? static_cast<size_t>(index) : static_cast<size_t>(fileCount) + index;
    return i < slots.size() ? static_cast<int>(i) : -1;
}

const FQ_STATINFO* FqStat::slot(int index, int read) const {
    const int i = slotIndex(index, read);
    return i < 0 ? nullptr : &slots[static_cast<size_t>(i)];
}

void FqStat::InitFqstatInfo(const std::string& name, int index, int read) {
    const int i = slotIndex(index, read);
    if (i < 0) return;
    FQ_STATINFO& s = slots[static_cast<size_t>(i)];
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
    size_t rows = 0;
    // Leave the per-thread record zeroed even when the merge throws.
    struct Clear {
        FQ_STATINFO& s;
        size_t& rows;
        ~Clear() { clearScratch(s, rows); }
    } clearOnExit{block, rows};
    size_t longest = 0;
    rows = countBlock(text, length, block, &longest);
    // Blocks of one slot are merged in whatever order the producer threads finish them. Merged with
    // the block's longest read as its length, every position it counted reaches the slot, and the
    // slot's length becomes its longest read: the same totals and the same file in any order, also
    // when the reads differ in length (the first record of a block would make both depend on which
    // block came first).
    block.readLength = longest;
    return synStatInfo(block, index, read);
}

int FqStat::synStatInfo(const FQ_STATINFO& block, int index, int read) {
    const int i = slotIndex(index, read);
    if (i < 0) return -1;
    std::lock_guard<std::mutex> lock(*slotMutexes[static_cast<size_t>(i)]);
    addStatInfo(block, slots[static_cast<size_t>(i)]);
    return 0;
}

int FqStat::addStatInfo(const FQ_STATINFO& from, FQ_STATINFO& to) {
    if (from.readNum == 0) return -1;
    // The longer of the two, so that the merged length does not depend on the merge order.
    if (from.readLength > to.readLength) to.readLength = from.readLength;
    const size_t rows = writtenRows(from);
    for (size_t i = 0; i < rows; ++i) {
        const uint64_t* src = from.posCounts[i];
        uint64_t* dst = to.posCounts[i];
        for (int c = 0; c < MERGED_COLUMNS; ++c) dst[c] += src[c];
    }
    for (size_t k = 0; k <= rows; ++k) to.gcHist[k] += from.gcHist[k];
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
    std::vector<uint64_t> total;  // bases counted at the position (readNum after a correction)
    std::vector<double> err;      // sum of n * 10^(-q/10) over Phred 0-40
};

// Sums the qualities of one position into info and returns its expected-error sum.
double sumQualities(const uint64_t* row, FQ_STATINFO& info) {
    double e = 0;
    for (int j = STAT_BASE_COLUMNS; j < STAT_BASE_COLUMNS + WRITTEN_QUAL_COLUMNS; ++j) {
        const uint64_t n = row[j];
        const int q = j - STAT_BASE_COLUMNS;
        if (q >= 10) info.q10Count += n;
        if (q >= 20) info.q20Count += n;
        if (q >= 30) info.q30Count += n;
        if (q == 40) info.q40Count += n;
        e += static_cast<double>(n) / std::pow(10.0, (j - STAT_BASE_COLUMNS) * 0.1);
    }
    return e;
}

// First pass: fills the sums of info and the per-position figures; a position whose base total
// differs from the read count is reported and corrected. fileNo < 0 marks a whole-run record.
void summarise(FQ_STATINFO& info, int fileNo, int readNo, PositionSums& sums) {
    info.baseNum = info.nCount = info.gcCount = 0;
    info.q10Count = info.q20Count = info.q30Count = info.q40Count = 0;
    info.estErr = 0;
    const size_t rows = writtenRows(info);
    sums.total.assign(rows, 0);
    sums.err.assign(rows, 0);
    uint64_t s = 0;
    uint64_t p = 0;
    for (size_t i = 0; i < rows; ++i) {
        const uint64_t* row = info.posCounts[i];
        info.nCount += row[4];
        info.gcCount += row[1] + row[2];
        p = row[0] + row[1] + row[2] + row[3] + row[4];
        const double e = sumQualities(row, info);
        if (p != 0) info.estErr += e / static_cast<double>(p);  // no bases: nothing to estimate
        if (p != info.readNum) {
            printf("[statFq error] base number in cycle %d is %llu\n", static_cast<int>(i),
                   static_cast<unsigned long long>(p));
            if (fileNo >= 0) printf("fileNO %d ReadNO %d\n", fileNo, readNo);
            p = info.readNum;
        }
        sums.total[i] = p;
        sums.err[i] = e;
        s += p;
    }
    if (s != rows * p) {
        printf("[statFq error] total base number wrong is %llu\n", static_cast<unsigned long long>(s));
        s = rows * info.readNum;
    }
    info.baseNum = s;
    info.estErr = rows == 0 ? 0 : info.estErr / static_cast<double>(rows);
}

void writeHeader(FILE* fp, const char* name, const FQ_STATINFO& info) {
    fprintf(fp, "#Name\t%s\n", name);
    fprintf(fp, "#PhredQual\t%d\n", PHRED_OFFSET);
    fprintf(fp, "#ReadNum\t%llu\n", static_cast<unsigned long long>(info.readNum));
    fprintf(fp, "#row_readLen\t%d\n", static_cast<int>(writtenRows(info)));
    fprintf(fp, "#col\t%d\n", MERGED_COLUMNS);
}

void writeSummary(FILE* fp, const FQ_STATINFO& info) {
    const double d = static_cast<double>(info.baseNum) / 100.0;
    fprintf(fp, "#BaseNum\t%llu\n", static_cast<unsigned long long>(info.baseNum));
    fprintf(fp, "#N_Count\t%llu\t%.6f\n", static_cast<unsigned long long>(info.nCount), ratio(info.nCount, d));
    fprintf(fp, "#GC%%\t%.2f\n", ratio(info.gcCount, d));
    fprintf(fp, "#Q10%%\t%.2f\n", ratio(info.q10Count, d));
    fprintf(fp, "#Q20%%\t%.2f\n", ratio(info.q20Count, d));
    fprintf(fp, "#Q30%%\t%.2f\n", ratio(info.q30Count, d));
    fprintf(fp, "#EstErr%%\t%f\n", info.estErr * 100);
}

// Position rows: A, C, G, T, N, Phred 0-40, a fixed 0 for Phred 41, and the error percentage.
void writePositions(FILE* fp, const FQ_STATINFO& info, const PositionSums& sums) {
    fputs("#Pos\tA\tC\tG\tT\tN", fp);
    for (int q = 0; q <= 41; ++q) fprintf(fp, "\t%d", q);
    fputs("\tErr%\n", fp);
    for (size_t i = 0; i < sums.total.size(); ++i) {
        fprintf(fp, "%d\t", static_cast<int>(i + 1));
        for (int c = 0; c < STAT_BASE_COLUMNS + WRITTEN_QUAL_COLUMNS; ++c)
            fprintf(fp, "%llu\t", static_cast<unsigned long long>(info.posCounts[i][c]));
        fputs("0\t", fp);
        fprintf(fp, "%.4f\n", sums.err[i] / static_cast<double>(sums.total[i]) * 100);
    }
}

void writeGcHistogram(FILE* fp, const FQ_STATINFO& info) {
    fputs("#GCCount\t", fp);
    const size_t rows = writtenRows(info);
    for (size_t k = 0; k <= rows; ++k) fprintf(fp, "%llu\t", static_cast<unsigned long long>(info.gcHist[k]));
    fputs("\n", fp);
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
    for (int q = 0; q <= 40; ++q) fprintf(fp, "\t%d", q);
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

int FqStat::writeStatFile(int index, int read) {
    const int i = slotIndex(index, read);
    if (i < 0) return -1;
    const std::string& name = slots[static_cast<size_t>(i)].name;
    std::string path = name.size() >= 2 ? name.substr(0, name.size() - 2) : name;
    return writeStatFile(index, read, path + "fqStat.txt");
}

int FqStat::writeStatFile(int index, int read, const std::string& path) {
    const int i = slotIndex(index, read);
    if (i < 0) return -1;
    FQ_STATINFO& info = slots[static_cast<size_t>(i)];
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
    return writeAllfqStatFile(total, total.name + ".fqStat.txt");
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
