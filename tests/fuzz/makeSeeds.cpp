// Writes the seed corpora of the fuzz targets, made by the project's own generators, so that no
// binary corpus is kept in the repository.
//   fuzz_seeds <dir>   creates <dir>/calfile, <dir>/barcode, <dir>/fqstat, <dir>/split
// Each seed starts with the settings bytes its target reads first (see the fuzz_*.cpp headers).
// Exit status 0, or 1 when a file cannot be written.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "calLane.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

bool writeSeed(const fs::path& dir, const std::string& name, const Bytes& bytes) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", (dir / name).c_str());
    return static_cast<bool>(out);
}

Bytes settings(std::initializer_list<int> values) {
    Bytes b;
    for (int v : values) b.push_back(static_cast<char>(v));
    return b;
}

// A whole CAL file of one generated FOV, built in memory.
Bytes calFile(const callane::LaneSpec& s) {
    const callane::FovCalls f = callane::generateFov(s, 1, 1);
    Bytes file = callane::calHeader(s, s.dnbs, s.cycles);
    for (int c = 0; c < s.cycles; ++c) file += callane::calBlock(s, f, c);
    return file;
}

callane::LaneSpec smallLane(bool twoBit, bool table, uint32_t dnbs, int cycles) {
    callane::LaneSpec s;
    s.twoBit = twoBit;
    s.writeTable = table;
    s.dnbs = dnbs;
    s.cycles = cycles;
    s.barcodes = callane::makeBarcodes(3, 4, 7);
    s.barcodeStarts = {cycles - 3};
    return s;
}

bool calSeeds(const fs::path& dir) {
    struct Case {
        const char* name;
        bool twoBit, table;
        uint32_t dnbs;
        int cycles;
        Bytes prefix;  // path, total, end 1, end 2, header change, buffer, filter, read 1, cyc 1, cyc 2
    };
    const Case cases[] = {
        {"plain8", false, false, 12, 8, settings({0, 8, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"table8-drops", false, true, 10, 9, settings({0, 7, 4, 9, 0, 0, 2, 3, 3, 3})},
        {"twobit-odd", true, false, 9, 6, settings({0, 5, 6, 0, 0, 0, 4, 3, 2, 2})},
        {"twobit-polyg", true, false, 16, 7, settings({0, 7, 0, 0, 0, 0, 6, 4, 4, 3})},
        {"plain8-fewer", false, false, 6, 5, settings({0, 6, 0, 0, 0, 0, 0, 0, 0, 0})},
    };
    bool ok = true;
    for (const Case& c : cases) {
        ok = writeSeed(dir, c.name, c.prefix + calFile(smallLane(c.twoBit, c.table, c.dnbs, c.cycles))) && ok;
    }
    const Bytes whole = calFile(smallLane(false, false, 8, 4));
    ok = writeSeed(dir, "cut-in-block", settings({0, 4, 0, 0, 0, 0, 0, 0, 0, 0}) + whole.substr(0, whole.size() - 5)) && ok;
    ok = writeSeed(dir, "header-only", settings({0, 1, 0, 0, 0, 0, 0, 0, 0, 0}) + whole.substr(0, 8)) && ok;
    return ok;
}

Bytes listText(const std::vector<std::pair<std::string, std::string>>& list, const std::string& sep,
               const std::string& eol) {
    Bytes t;
    for (const auto& [name, seq] : list) t += name + sep + seq + eol;
    return t;
}

bool barcodeSeeds(const fs::path& dir) {
    const auto eight = callane::makeBarcodes(6, 8, 11);
    const auto ten = callane::makeBarcodes(4, 10, 12);
    const Bytes single = settings({0, 8, 1, 0, 0, 0});  // dual, len1, mis1, len2, mis2, split
    bool ok = writeSeed(dir, "single", single + listText(eight, "\t", "\n"));
    ok = writeSeed(dir, "comments-crlf", single + "#name\tseq\n" + listText(eight, " ", " extra\r\n") + "lonely\n") && ok;
    ok = writeSeed(dir, "dual-masked", settings({1, 5, 1, 0, 1, 0}) + listText(ten, "\t", "\n") + "9\tNNNNNACGTA\n") && ok;
    ok = writeSeed(dir, "reverse-short", settings({2, 8, 1, 0, 0, 4}) + listText(eight, "\t", "\n") + "7\tACGTAC\n") && ok;
    ok = writeSeed(dir, "duplicates-lookups", single + "1\tACGTACGT\n2\tACGTACGT\n3\tTTTTGGGG\n" +
                                                  Bytes(1, '\0') + "ACGTACGT\nACGTACGA\nNNNNNNNN\n\nTTTTGGG\n") && ok;
    return ok;
}

// FASTQ text of read end `end` (1 or 2) of the given FOVs, named as the converter names them:
// "@" + prefix + FOV + DNB number + "/end". Reads of a paired layout are cut at `read1` cycles;
// barcode ACGT or TTGG is planted in the last four cycles of every lane.
Bytes fastqText(const std::vector<std::pair<int, int>>& fovs, int dnbs, int read1, int read2, int end) {
    callane::LaneSpec s = smallLane(false, false, static_cast<uint32_t>(dnbs), read1 + read2);
    s.barcodes = {{"1", "ACGT"}, {"2", "TTGG"}};
    s.barcodeStarts = {read1 + read2 - 3};
    callane::ReadLayout layout;
    layout.read1Length = read2 ? read1 : 0;
    Bytes t;
    for (const auto& [col, row] : fovs) {
        const callane::FovCalls f = callane::generateFov(s, col, row);
        for (const callane::ExpectedRead& r : callane::expectedReads(s, f, layout)) {
            char num[16];
            std::snprintf(num, sizeof num, "%07u", r.dnb);
            const std::string tail = read2 ? "/" + std::to_string(end) : "";
            t += "@RZ4000L1" + r.fov + num + tail + "\n" + (end == 2 ? r.seq2 : r.seq1) + "\n+\n" +
                 (end == 2 ? r.qual2 : r.qual1) + "\n";
        }
    }
    return t;
}

Bytes fastqText(int dnbs, int cycles, bool lastLineFeed) {
    Bytes t = fastqText({{1, 2}}, dnbs, cycles, 0, 1);
    if (!lastLineFeed && !t.empty()) t.pop_back();
    return t;
}

bool fqstatSeeds(const fs::path& dir) {
    bool ok = writeSeed(dir, "single", settings({0, 0, 0, 1, 128}) + fastqText(6, 20, true));
    ok = writeSeed(dir, "paired-read2", settings({1, 1, 1, 2, 60}) + fastqText(5, 12, false)) && ok;
    ok = writeSeed(dir, "ragged", settings({2, 0, 2, 1, 30}) + "@a\nACGTN\n+\nII#I5\n@b\nGG\n+\n??\n@c\n\n+\n\n") && ok;
    return ok;
}

// A gzip member of `text` (level 1).
Bytes gzipped(const Bytes& text) {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    Bytes out(deflateBound(&z, text.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
    out.resize(z.total_out);
    deflateEnd(&z);
    return done ? out : Bytes();
}

Bytes withCarriageReturns(Bytes t) {
    Bytes out;
    for (char c : t) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

bool splitSeeds(const fs::path& dir) {
    // Settings: mode (1 paired, 2 gzip by the harness, 4 barcodes, 8 reverse), records per batch
    // - 1, read 1 - 1, read 2 - 1, read-2 start in 256ths, barcode start - 1, mismatches, unused.
    const std::vector<std::pair<int, int>> fovs = {{1, 1}, {1, 2}, {2, 1}};
    const Bytes single = fastqText(fovs, 3, 12, 0, 1);
    const Bytes r1 = fastqText(fovs, 3, 10, 10, 1);
    const Bytes r2 = fastqText(fovs, 3, 10, 10, 2);
    Bytes g1 = gzipped(r1), g2 = gzipped(r2);
    // zlib ignores bytes after the last gzip member, so zeros make both files the same size.
    const size_t sameSize = std::max(g1.size(), g2.size());
    g1.resize(sameSize, '\0');
    g2.resize(sameSize, '\0');
    bool ok = writeSeed(dir, "single-plain", settings({0, 2, 11, 0, 0, 0, 0, 0}) + single);
    ok = writeSeed(dir, "single-gzip-barcodes", settings({6, 7, 11, 0, 0, 8, 1, 0}) + single) && ok;
    ok = writeSeed(dir, "single-gzip-bytes", settings({4, 1, 11, 0, 0, 8, 1, 0}) + gzipped(single)) && ok;
    ok = writeSeed(dir, "paired-barcodes", settings({5, 2, 9, 9, 128, 16, 1, 0}) + r1 + r2) && ok;
    ok = writeSeed(dir, "paired-gzip-bytes", settings({5, 3, 9, 9, 128, 16, 0, 0}) + g1 + g2) && ok;
    ok = writeSeed(dir, "paired-crlf", settings({1, 7, 9, 9, 128, 0, 0, 0}) + withCarriageReturns(r1) +
                                           withCarriageReturns(r2)) && ok;
    Bytes longHeader = single;
    longHeader.insert(longHeader.find('\n'), " " + Bytes(1100, 'x'));
    ok = writeSeed(dir, "long-header-no-final-lf", settings({2, 7, 11, 0, 0, 0, 0, 0}) +
                                                       longHeader.substr(0, longHeader.size() - 1)) && ok;
    Bytes emptyLine = single;
    emptyLine.insert(emptyLine.find("\n@") + 1, "\n");
    ok = writeSeed(dir, "empty-line", settings({0, 7, 11, 0, 0, 0, 0, 0}) + emptyLine) && ok;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds <dir>\n");
        return 1;
    }
    const fs::path root(argv[1]);
    struct Corpus {
        const char* name;
        bool (*make)(const fs::path&);
    };
    const Corpus corpora[] = {{"calfile", calSeeds}, {"barcode", barcodeSeeds}, {"fqstat", fqstatSeeds}, {"split", splitSeeds}};
    bool ok = true;
    for (const Corpus& c : corpora) {
        std::error_code ec;
        fs::create_directories(root / c.name, ec);
        if (ec) {
            std::fprintf(stderr, "fuzz_seeds: cannot create %s: %s\n", (root / c.name).c_str(), ec.message().c_str());
            return 1;
        }
        ok = c.make(root / c.name) && ok;
    }
    return ok ? 0 : 1;
}
