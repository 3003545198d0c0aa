// Synthetic CAL lanes: writes <ws>/<slide>/L0x/calFile/CxxxRyyy.cal files with chosen calls and
// gives the FASTQ bases and qualities the converter is expected to make of them.
//
// Header-only and free of project dependencies, so the calLaneGen tool and the tests share it.
// Every FOV is generated from its own seeded stream (seed, column, row), so a FOV's content does
// not depend on which other FOVs are written.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace callane {

// splitmix64: small, fast and the same on every platform.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return n ? static_cast<uint32_t>(next() % n) : 0; }
    double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

private:
    uint64_t state_;
};

// What was planted in a DNB. Barcode kinds carry the barcode's list position.
enum class ReadKind { Plain, Exact, Mismatch, NCall, PolyG, LowQuality };

inline const char* kindName(ReadKind k) {
    switch (k) {
        case ReadKind::Plain: return "plain";
        case ReadKind::Exact: return "exact";
        case ReadKind::Mismatch: return "mismatch";
        case ReadKind::NCall: return "ncall";
        case ReadKind::PolyG: return "polyg";
        case ReadKind::LowQuality: return "lowqual";
    }
    return "?";
}

struct LaneSpec {
    std::string workspace;
    std::string slide = "S1";
    int lane = 1;
    int startCol = 1, startRow = 1;  // first FOV
    int cols = 1, rows = 1;          // last FOV column and row (inclusive)
    uint32_t dnbs = 100;             // DNBs per FOV
    int cycles = 50;                 // cycle blocks stored per file
    bool twoBit = false;             // two DNBs per byte, 2-bit quality codes through the table
    bool writeTable = false;         // 8-bit: also store a quality table (entry 4 non-zero)
    std::array<uint8_t, 4> qualityTable{0, 12, 25, 38};  // Phred of 2-bit codes 0..3
    uint64_t seed = 1;
    double noCallRate = 0.002;  // random no-calls in ordinary cycles

    // Planted barcodes: sequences from `barcodes` (name, sequence) in list order, written at
    // `barcodeStarts` (1-based file cycles). With two starts the first `firstIndexLength`
    // letters go to the first start and the rest to the second.
    std::vector<std::pair<std::string, std::string>> barcodes;
    std::vector<int> barcodeStarts;
    int firstIndexLength = 0;
    double exactRate = 0.6;     // share of DNBs with an exact barcode
    double mismatchRate = 0.1;  // share with `mismatches` substituted letters
    int mismatches = 1;
    double nCallRate = 0.05;    // share with one barcode letter as a no-call
    double polyGRate = 0.02;    // share of all-G reads (high quality)
    double lowQualityRate = 0.02;  // share of reads with low quality in every cycle
};

// Calls of one FOV, DNB-major: call[d * cycles + c]. An 8-bit call is base << 6 | Phred (Phred 0
// is a no-call); a 2-bit call is base << 2 | quality code (a code whose table value is 0 is a
// no-call).
struct FovCalls {
    int col = 0, row = 0;
    std::vector<uint8_t> call;
    std::vector<ReadKind> kind;
    std::vector<int> barcode;  // 1-based list position for barcode kinds, else 0
};

inline std::string fovName(int col, int row) {
    char name[32];
    std::snprintf(name, sizeof name, "C%03dR%03d", col, row);
    return name;
}
inline std::string laneDir(const LaneSpec& s) {
    char lane[16];
    std::snprintf(lane, sizeof lane, "L%02d", s.lane);
    return s.workspace + "/" + s.slide + "/" + lane;
}
inline std::string calDir(const LaneSpec& s) { return laneDir(s) + "/calFile"; }
inline std::string calFilePath(const LaneSpec& s, int col, int row) {
    return calDir(s) + "/" + fovName(col, row) + ".cal";
}

namespace detail {

inline int baseCode(char letter) {
    switch (letter) {
        case 'A': return 0;
        case 'C': return 1;
        case 'G': return 2;
        case 'T': return 3;
        default: return -1;
    }
}

// A call from a base code and a quality level: 0 no-call, 1 low, 2 ordinary, 3 high.
inline uint8_t makeCall(const LaneSpec& s, Rng& rng, int base, int level) {
    if (s.twoBit) {
        static const int codeOf[4] = {0, 1, 2, 3};
        int code = codeOf[level];
        if (level == 2) code = 2 + static_cast<int>(rng.below(2));
        return static_cast<uint8_t>(base << 2 | code);
    }
    int phred = 0;
    if (level == 1) phred = 2 + static_cast<int>(rng.below(8));        // 2..9
    if (level == 2) phred = 25 + static_cast<int>(rng.below(17));      // 25..41
    if (level == 3) phred = 30 + static_cast<int>(rng.below(12));      // 30..41
    return static_cast<uint8_t>(base << 6 | phred);
}

inline ReadKind drawKind(const LaneSpec& s, Rng& rng) {
    double u = rng.unit();
    if ((u -= s.polyGRate) < 0) return ReadKind::PolyG;
    if ((u -= s.lowQualityRate) < 0) return ReadKind::LowQuality;
    if (s.barcodes.empty() || s.barcodeStarts.empty()) return ReadKind::Plain;
    if ((u -= s.exactRate) < 0) return ReadKind::Exact;
    if ((u -= s.mismatchRate) < 0) return ReadKind::Mismatch;
    if ((u -= s.nCallRate) < 0) return ReadKind::NCall;
    return ReadKind::Plain;
}

// 0-based file cycle of barcode letter i.
inline int barcodeCycle(const LaneSpec& s, int i) {
    if (s.barcodeStarts.size() >= 2 && s.firstIndexLength > 0 && i >= s.firstIndexLength) {
        return s.barcodeStarts[1] - 1 + (i - s.firstIndexLength);
    }
    return s.barcodeStarts[0] - 1 + i;
}

inline void plantBarcode(const LaneSpec& s, Rng& rng, ReadKind kind, const std::string& seq,
                         uint8_t* calls) {
    const int n = static_cast<int>(seq.size());
    std::vector<int> letters(seq.size());
    for (int i = 0; i < n; ++i) letters[i] = baseCode(seq[i]);
    if (kind == ReadKind::Mismatch) {
        std::vector<int> pos(n);
        for (int i = 0; i < n; ++i) pos[i] = i;
        for (int k = 0; k < std::min(s.mismatches, n); ++k) {
            std::swap(pos[k], pos[k + rng.below(static_cast<uint32_t>(n - k))]);
            const int old = letters[pos[k]] < 0 ? 0 : letters[pos[k]];
            letters[pos[k]] = (old + 1 + static_cast<int>(rng.below(3))) % 4;
        }
    }
    const int nCallAt = kind == ReadKind::NCall && n ? static_cast<int>(rng.below(n)) : -1;
    for (int i = 0; i < n; ++i) {
        const int c = barcodeCycle(s, i);
        if (c < 0 || c >= s.cycles) continue;
        const bool noCall = letters[i] < 0 || i == nCallAt;
        calls[c] = makeCall(s, rng, noCall ? 0 : letters[i], noCall ? 0 : 3);
    }
}

inline void fillDnb(const LaneSpec& s, Rng& rng, FovCalls& f, uint32_t d) {
    uint8_t* calls = f.call.data() + size_t(d) * s.cycles;
    const ReadKind kind = drawKind(s, rng);
    for (int c = 0; c < s.cycles; ++c) {
        int base = static_cast<int>(rng.below(4)), level = 2;
        if (kind == ReadKind::PolyG) {
            base = 2;
            level = 3;
        } else if (kind == ReadKind::LowQuality) {
            level = 1;
        } else if (rng.unit() < s.noCallRate) {
            level = 0;
        }
        calls[c] = makeCall(s, rng, base, level);
    }
    f.kind[d] = kind;
    f.barcode[d] = 0;
    if (kind == ReadKind::Exact || kind == ReadKind::Mismatch || kind == ReadKind::NCall) {
        const uint32_t b = rng.below(static_cast<uint32_t>(s.barcodes.size()));
        f.barcode[d] = static_cast<int>(b) + 1;
        plantBarcode(s, rng, kind, s.barcodes[b].second, calls);
    }
}

inline void putLe(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace detail

// Generates the calls of one FOV.
inline FovCalls generateFov(const LaneSpec& s, int col, int row) {
    FovCalls f;
    f.col = col;
    f.row = row;
    f.call.assign(size_t(s.dnbs) * std::max(s.cycles, 0), 0);
    f.kind.assign(s.dnbs, ReadKind::Plain);
    f.barcode.assign(s.dnbs, 0);
    Rng seeder(s.seed ^ (uint64_t(uint32_t(col)) << 32 | uint32_t(row)));
    Rng rng(seeder.next());
    for (uint32_t d = 0; d < s.dnbs; ++d) detail::fillDnb(s, rng, f, d);
    return f;
}

// The header of a file of `s` with `dnbs` calls per block and `cycles` blocks.
inline std::string calHeader(const LaneSpec& s, uint32_t dnbs, int cycles) {
    std::string h;
    detail::putLe(h, dnbs, 4);
    detail::putLe(h, static_cast<uint16_t>(cycles), 2);
    const bool table = s.twoBit || s.writeTable;
    detail::putLe(h, table ? 1 : 0, 2);
    if (!table) return h;
    for (int k = 0; k < 64; ++k) {
        // 8-bit files get an identity table (entry 4 is 4, so calls stay 8-bit).
        uint8_t v = s.twoBit ? (k < 4 ? s.qualityTable[k] : 0) : static_cast<uint8_t>(k);
        h.push_back(static_cast<char>(v));
    }
    h.append(1024 - h.size(), static_cast<char>(0xEE));  // reserved bytes, never read
    return h;
}

// One cycle block: a 4-byte prefix and the calls of all DNBs of cycle c.
inline std::string calBlock(const LaneSpec& s, const FovCalls& f, int c) {
    std::string b;
    detail::putLe(b, 0xCA000000u | uint32_t(c), 4);  // the prefix is not interpreted
    const uint32_t n = s.dnbs;
    if (!s.twoBit) {
        for (uint32_t d = 0; d < n; ++d) b.push_back(static_cast<char>(f.call[size_t(d) * s.cycles + c]));
        return b;
    }
    for (uint32_t d = 0; d < n; d += 2) {
        const unsigned hi = f.call[size_t(d) * s.cycles + c] & 0xF;
        const unsigned lo = d + 1 < n ? f.call[size_t(d + 1) * s.cycles + c] & 0xF : 0;
        b.push_back(static_cast<char>(hi << 4 | lo));
    }
    return b;
}

// Writes one FOV's CAL file; returns "" or the reason it failed.
inline std::string writeCalFile(const std::string& path, const LaneSpec& s, const FovCalls& f) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return "cannot create " + path;
    const std::string head = calHeader(s, s.dnbs, s.cycles);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    for (int c = 0; c < s.cycles && out; ++c) {
        const std::string block = calBlock(s, f, c);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    out.close();
    return out ? "" : "cannot write " + path;
}

// How the converter cuts the stored cycles into reads.
struct ReadLayout {
    int totalCycles = 0;  // cycles the run keeps; 0: stored cycles minus the dropped ones
    int endCycle1 = 0;    // 1-based file cycle dropped at the end of read 1, 0 none
    int endCycle2 = 0;    // 1-based file cycle dropped at the end of read 2, 0 none
    int read1Length = 0;  // 0: single-end (read 1 is every kept cycle); else read 2 is the rest
};

// The FASTQ bases and qualities of one DNB as decoded, before filtering and barcode routing.
struct ExpectedRead {
    std::string fov;
    uint32_t dnb = 0;
    ReadKind kind = ReadKind::Plain;
    int barcode = 0;
    std::string seq1, qual1, seq2, qual2;
};

// Decodes one stored call into a FASTQ base and quality character.
inline std::pair<char, char> decodeCall(const LaneSpec& s, uint8_t call) {
    static const char letters[] = "ACGT";
    if (!s.twoBit) {
        const int phred = call & 0x3F;
        return {phred ? letters[call >> 6] : 'N', static_cast<char>(phred + 33)};
    }
    const int value = s.qualityTable[call & 3];
    return {value ? letters[(call >> 2) & 3] : 'N', static_cast<char>(std::min(value, 93) + 33)};
}

// Kept file cycles (0-based) of a layout: the first T + drops cycles without the dropped ones.
inline std::vector<int> keptCycles(const LaneSpec& s, const ReadLayout& l) {
    const int drops = (l.endCycle1 != 0) + (l.endCycle2 != 0);
    const int total = l.totalCycles ? l.totalCycles : s.cycles - drops;
    std::vector<int> kept;
    for (int c = 0; c < total + drops && c < s.cycles; ++c) {
        if (c + 1 != l.endCycle1 && c + 1 != l.endCycle2) kept.push_back(c);
    }
    return kept;
}

inline std::vector<ExpectedRead> expectedReads(const LaneSpec& s, const FovCalls& f, const ReadLayout& l) {
    const std::vector<int> kept = keptCycles(s, l);
    const size_t r1 = l.read1Length ? std::min<size_t>(l.read1Length, kept.size()) : kept.size();
    std::vector<ExpectedRead> reads(s.dnbs);
    for (uint32_t d = 0; d < s.dnbs; ++d) {
        ExpectedRead& r = reads[d];
        r.fov = fovName(f.col, f.row);
        r.dnb = d;
        r.kind = f.kind[d];
        r.barcode = f.barcode[d];
        for (size_t i = 0; i < kept.size(); ++i) {
            const auto [base, q] = decodeCall(s, f.call[size_t(d) * s.cycles + kept[i]]);
            (i < r1 ? r.seq1 : r.seq2).push_back(base);
            (i < r1 ? r.qual1 : r.qual2).push_back(q);
        }
    }
    return reads;
}

// One line per DNB, tab-separated: FOV, DNB number, kind, barcode name ("-" for none), read-1
// sequence and quality, and for paired-end layouts read-2 sequence and quality.
inline void writeExpected(std::ostream& out, const LaneSpec& s, const std::vector<ExpectedRead>& reads,
                          bool pairedEnd) {
    for (const ExpectedRead& r : reads) {
        out << r.fov << '\t' << r.dnb << '\t' << kindName(r.kind) << '\t'
            << (r.barcode ? s.barcodes[r.barcode - 1].first : std::string("-")) << '\t' << r.seq1
            << '\t' << r.qual1;
        if (pairedEnd) out << '\t' << r.seq2 << '\t' << r.qual2;
        out << '\n';
    }
}

// `n` random barcodes of `length` letters, named 1..n, pairwise at least `minDistance` apart
// (as far as the attempts allow).
inline std::vector<std::pair<std::string, std::string>> makeBarcodes(int n, int length, uint64_t seed,
                                                                     int minDistance = 3) {
    Rng rng(seed ^ 0xBA5EC0DEull);
    std::vector<std::pair<std::string, std::string>> list;
    for (int attempt = 0; static_cast<int>(list.size()) < n && attempt < n * 10000; ++attempt) {
        std::string seq;
        for (int i = 0; i < length; ++i) seq.push_back("ACGT"[rng.below(4)]);
        bool farEnough = true;
        for (const auto& other : list) {
            int diff = 0;
            for (int i = 0; i < length; ++i) diff += seq[i] != other.second[i];
            farEnough = farEnough && diff >= minDistance;
        }
        if (farEnough) list.emplace_back(std::to_string(list.size() + 1), seq);
    }
    return list;
}

// Reads a barcode list: "name sequence" per line; "#" lines and lines with fewer than two tokens
// are skipped. Returns false when the file cannot be read.
inline bool readBarcodeList(const std::string& path, std::vector<std::pair<std::string, std::string>>& list) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#') continue;
        std::istringstream words(line);
        std::string name, seq;
        if (words >> name >> seq) list.emplace_back(name, seq);
    }
    return true;
}

// Writes "name<TAB>sequence" lines; returns false on a write failure.
inline bool writeBarcodeList(const std::string& path,
                             const std::vector<std::pair<std::string, std::string>>& list) {
    std::ofstream out(path, std::ios::trunc);
    for (const auto& [name, seq] : list) out << name << '\t' << seq << '\n';
    out.close();
    return static_cast<bool>(out);
}

// Writes every FOV of the lane (column by column, rows within a column). When `expected` is
// given, the expected reads of each FOV are written to it (layout `l`). Returns "" or the reason.
inline std::string writeLane(const LaneSpec& s, std::ostream* expected = nullptr, const ReadLayout& l = {}) {
    std::error_code ec;
    std::filesystem::create_directories(calDir(s), ec);
    if (ec) return "cannot create " + calDir(s) + ": " + ec.message();
    for (int col = s.startCol; col <= s.cols; ++col) {
        for (int row = s.startRow; row <= s.rows; ++row) {
            const FovCalls f = generateFov(s, col, row);
            const std::string why = writeCalFile(calFilePath(s, col, row), s, f);
            if (!why.empty()) return why;
            if (expected) writeExpected(*expected, s, expectedReads(s, f, l), l.read1Length != 0);
        }
    }
    if (expected && !expected->good()) return "cannot write the expected records";
    return "";
}

}  // namespace callane
