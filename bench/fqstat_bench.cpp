// Throughput of the FASTQ statistics pass beside igzip level 2 compressing the same text.
//
// The text is generated FASTQ as the CAL engine writes it (names @<prefix>C001R001<7 digits>, 100 or
// more bases, qualities clustered at the high end), cut into blocks of complete records as one
// output slot's text of one FOV. Both passes run on the calling thread, one core each:
//   statistics - FqStat::StatInfo per block (count into the thread's record, merge into the slot);
//   igzip l2   - one isal_deflate call per block, gzip wrapper, reused stream and level buffer.
// Rounds alternate between the two; the best round of each is reported. The statistics pass
// should run at least 1.5 times as fast as igzip level 2 so that it never limits a run.
//
// usage: fqstat_bench [total MB (default 64)] [read length (default 100)] [rounds (default 5)]
#include "statQualInFq.h"

#include <isa-l.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kLevel = 2;
constexpr double kMB = 1e6;
constexpr std::size_t kBlockBytes = 4u << 20;  // about one slot's text of one FOV

char qualityChar(std::mt19937& rng) {
    static const char kCommon[] = "FFFFFFFFFFFF@@@@@??;;5";
    return rng() % 20 == 0 ? static_cast<char>('#' + rng() % 20) : kCommon[rng() % (sizeof kCommon - 1)];
}

// Blocks of complete records, together about totalBytes.
std::vector<std::string> makeBlocks(std::size_t totalBytes, int readLength) {
    std::mt19937 rng(2024);
    std::vector<std::string> blocks(1);
    std::size_t total = 0;
    char name[64];
    for (unsigned read = 0; total < totalBytes; ++read) {
        if (blocks.back().size() >= kBlockBytes) blocks.emplace_back();
        std::string& text = blocks.back();
        const std::size_t before = text.size();
        std::snprintf(name, sizeof name, "@RZ4000L1C%03uR%03u%07u\n", 1 + read / 600000 % 9,
                      1 + read / 200000 % 9, read % 10000000);
        text += name;
        for (int i = 0; i < readLength; ++i) text += rng() % 200 == 0 ? 'N' : "ACGT"[rng() % 4];
        text += "\n+\n";
        for (int i = 0; i < readLength; ++i) text += qualityChar(rng);
        text += '\n';
        total += text.size() - before;
    }
    return blocks;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double runStatistics(const std::vector<std::string>& blocks, FqStat& stat) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& block : blocks) stat.StatInfo(block, 0, 1);
    return seconds(start);
}

// Returns elapsed seconds; adds the compressed bytes to *outBytes. Exits on a failed member.
double runIgzip(const std::vector<std::string>& blocks, std::size_t* outBytes) {
    auto stream = std::make_unique<isal_zstream>();
    std::vector<std::uint8_t> levelBuf(ISAL_DEF_LVL2_DEFAULT);
    std::size_t largest = 0;
    for (const auto& block : blocks) largest = std::max(largest, block.size());
    std::vector<std::uint8_t> out(largest + largest / 8 + 4096);
    const auto start = std::chrono::steady_clock::now();
    for (const auto& block : blocks) {
        isal_deflate_init(stream.get());
        stream->level = kLevel;
        stream->level_buf = levelBuf.data();
        stream->level_buf_size = static_cast<std::uint32_t>(levelBuf.size());
        stream->gzip_flag = IGZIP_GZIP;
        stream->next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(block.data()));
        stream->avail_in = static_cast<std::uint32_t>(block.size());
        stream->end_of_stream = 1;
        stream->next_out = out.data();
        stream->avail_out = static_cast<std::uint32_t>(out.size());
        if (isal_deflate(stream.get()) != COMP_OK || stream->internal_state.state != ZSTATE_END) {
            std::fprintf(stderr, "isal_deflate failed\n");
            std::exit(1);
        }
        *outBytes += stream->total_out;
    }
    return seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t totalMB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const int readLength = argc > 2 ? std::atoi(argv[2]) : 100;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    if (totalMB == 0 || readLength <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: fqstat_bench [total MB] [read length] [rounds]\n");
        return 2;
    }
    const auto blocks = makeBlocks(totalMB * 1000000, readLength);
    std::size_t bytes = 0;
    for (const auto& block : blocks) bytes += block.size();

    FqStat stat;
    stat.InitstatQualInFq(1, 1);
    double bestStat = 1e300, bestIgzip = 1e300;
    std::size_t compressed = 0;
    for (int r = 0; r < rounds; ++r) {
        compressed = 0;
        bestStat = std::min(bestStat, runStatistics(blocks, stat));
        bestIgzip = std::min(bestIgzip, runIgzip(blocks, &compressed));
    }
    const double mb = bytes / kMB;
    std::printf("input: %.1f MB of FASTQ, %d-base reads, %zu blocks, best of %d rounds, one core each\n", mb,
                readLength, blocks.size(), rounds);
    std::printf("statistics     %8.1f MB/s  (%llu reads counted)\n", mb / bestStat,
                static_cast<unsigned long long>(stat.slot(0, 1)->readNum));
    std::printf("igzip level %d  %8.1f MB/s  (compressed to %.1f%%)\n", kLevel, mb / bestIgzip,
                100.0 * compressed / bytes);
    const double ratio = bestIgzip / bestStat;
    std::printf("statistics / igzip level %d: %.2fx (target >= 1.5x: %s)\n", kLevel, ratio,
                ratio >= 1.5 ? "met" : "NOT met");
    return 0;
}
