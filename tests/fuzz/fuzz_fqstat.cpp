// libFuzzer target: the FASTQ statistics counter on arbitrary text, and the fqStat.txt writers.
//
// Input layout: 5 settings bytes, then the text.
//   0  output files (1-3)   1  bit 0: paired-end   2  file index counted into (-1..3, may not exist)
//   3  read end (0-2)       4  where the text is cut in two blocks (fraction of 255)
// Both blocks are counted into the same slot; the slot's read count must be the number of
// four-line records of the blocks (a last line may lack its line feed), and the files written.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fuzzCommon.h"
#include "statQualInFq.h"

namespace {

// Four-line records of a block: its lines (a last line without a line feed counts) over four.
uint64_t recordsIn(const std::string& block) {
    uint64_t lines = 0;
    for (char c : block) lines += c == '\n';
    if (!block.empty() && block.back() != '\n') ++lines;
    return lines / 4;
}

std::string firstLine(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ByteTaker in(data, size);
    const int files = in.inRange(1, 3);
    const int reads = in.flag() ? 2 : 1;
    const int index = in.inRange(-1, 3);
    const int read = in.inRange(0, 2);
    const uint8_t cut = in.byte();
    const std::string text(reinterpret_cast<const char*>(in.rest()), in.restSize());
    const size_t at = text.size() * cut / 255;
    const std::string blocks[2] = {text.substr(0, at), text.substr(at)};

    FqStat stat;
    FUZZ_CHECK(stat.InitstatQualInFq(files, reads) == files, "file count");
    const std::string base = fuzz::scratchDir() + "/out";
    for (int f = 0; f < files; ++f)
        for (int r = 1; r <= reads; ++r)
            stat.InitFqstatInfo(base + "_" + std::to_string(f) + "_" + std::to_string(r) + ".fq.gz", f, r);
    const bool exists = stat.slot(index, read) != nullptr;
    for (const std::string& block : blocks)
        FUZZ_CHECK((stat.StatInfo(block, index, read) == 0) == exists, "result of StatInfo");
    if (!exists) return 0;

    const FQ_STATINFO& counted = *stat.slot(index, read);
    const uint64_t expected = recordsIn(blocks[0]) + recordsIn(blocks[1]);
    FUZZ_CHECK(counted.readNum == expected,
               "counted " + std::to_string(counted.readNum) + " records of " + std::to_string(expected));
    FUZZ_CHECK(stat.writeStatFile(index, read) == 0, "fqStat file");
    const std::string name = counted.name;
    FUZZ_CHECK(firstLine(name.substr(0, name.size() - 2) + "fqStat.txt") == "#Name\t" + name, "fqStat name line");

    std::vector<FQ_STATINFO> totals(static_cast<size_t>(reads));
    totals[0].name = base + "_all";
    stat.synAllStatInfo(totals, files - 1);
    FUZZ_CHECK(stat.writeAllfqStatFile(totals[0]) == 0, "whole-run fqStat file");
    return 0;
}
