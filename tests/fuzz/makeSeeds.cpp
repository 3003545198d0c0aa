// Writes the seed corpora of the fuzz targets, made by the project's own generators, so that no
// binary corpus is kept in the repository.
//   fuzz_seeds <dir>   creates <dir>/calfile, <dir>/barcode, <dir>/fqstat (and their files)
// Each seed starts with the settings bytes its target reads first (see the fuzz_*.cpp headers).
// Exit status 0, or 1 when a file cannot be written.
#include <zlib.h>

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

// FASTQ records of one generated FOV, as the converter names them.
Bytes fastqText(int dnbs, int cycles, bool lastLineFeed) {
    callane::LaneSpec s = smallLane(false, false, static_cast<uint32_t>(dnbs), cycles);
    const callane::FovCalls f = callane::generateFov(s, 1, 2);
    Bytes t;
    for (const callane::ExpectedRead& r : callane::expectedReads(s, f, {})) {
        char num[16];
        std::snprintf(num, sizeof num, "%07u", r.dnb);
        t += "@S1L01" + r.fov + num + "/1\n" + r.seq1 + "\n+\n" + r.qual1 + "\n";
    }
    if (!lastLineFeed && !t.empty()) t.pop_back();
    return t;
}

bool fqstatSeeds(const fs::path& dir) {
    bool ok = writeSeed(dir, "single", settings({0, 0, 0, 1, 128}) + fastqText(6, 20, true));
    ok = writeSeed(dir, "paired-read2", settings({1, 1, 1, 2, 60}) + fastqText(5, 12, false)) && ok;
    ok = writeSeed(dir, "ragged", settings({2, 0, 2, 1, 30}) + "@a\nACGTN\n+\nII#I5\n@b\nGG\n+\n??\n@c\n\n+\n\n") && ok;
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
    const Corpus corpora[] = {{"calfile", calSeeds}, {"barcode", barcodeSeeds}, {"fqstat", fqstatSeeds}};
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
