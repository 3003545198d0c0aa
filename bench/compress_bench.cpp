// Throughput of the igzip member codec against ISA-L called directly, on generated FASTQ text.
//
// Both paths compress the same blocks (one block = one output slot's text of one FOV) at level 2:
//   mycompress  - what the writer does per block: allocate the bounded output, build the member with
//                 its IG length and label comment (the stream and level buffer kept per thread);
//   isal direct - one isal_deflate call per block with the library's own gzip header, reusing its
//                 stream, level buffer and output buffer.
// Rounds alternate between the two paths; the best round of each is reported.
//
// usage: compress_bench [total MiB (default 64)] [block MiB (default 8)] [rounds (default 5)]
#include "compress.h"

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
constexpr double kMiB = 1024.0 * 1024.0;

// Qualities cluster at the high end with occasional low calls, as sequencer output does.
char qualityChar(std::mt19937& rng) {
    static const char kCommon[] = "FFFFFFFFFFFF@@@@@??;;5";
    return rng() % 20 == 0 ? static_cast<char>('#' + rng() % 20) : kCommon[rng() % (sizeof kCommon - 1)];
}

std::string makeFastq(std::size_t bytes) {
    std::mt19937 rng(2024);
    std::string text;
    text.reserve(bytes + 512);
    char name[64];
    for (unsigned read = 0; text.size() < bytes; ++read) {
        std::snprintf(name, sizeof name, "@RZ4000L1C%03uR%03u%07u/1\n", 1 + read / 600000 % 9,
                      1 + read / 200000 % 9, read % 10000000);
        text += name;
        for (int i = 0; i < 100; ++i)
            text += rng() % 200 == 0 ? 'N' : "ACGT"[rng() % 4];
        text += "\n+\n";
        for (int i = 0; i < 100; ++i)
            text += qualityChar(rng);
        text += '\n';
    }
    text.resize(bytes);
    return text;
}

using Blocks = std::vector<std::pair<const unsigned char*, std::size_t>>;

Blocks splitBlocks(const std::string& text, std::size_t blockBytes) {
    Blocks blocks;
    const auto* base = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t at = 0; at < text.size(); at += blockBytes)
        blocks.emplace_back(base + at, std::min(blockBytes, text.size() - at));
    return blocks;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Returns elapsed seconds; adds the compressed bytes to *outBytes. Exits on a failed member.
double runMycompress(const Blocks& blocks, std::size_t* outBytes) {
    const std::string label = "C001R001";
    const auto start = std::chrono::steady_clock::now();
    for (const auto& [data, size] : blocks) {
        const std::size_t bound = gzipMemberBound(size, label.size());
        std::unique_ptr<unsigned char[]> out(new unsigned char[bound]);
        unsigned long outSize = bound;
        mycompress(data, size, out.get(), &outSize, kLevel, label, IGZIP);
        if (outSize == 0) {
            std::fprintf(stderr, "mycompress failed\n");
            std::exit(1);
        }
        *outBytes += outSize;
    }
    return seconds(start);
}

double runIsalDirect(const Blocks& blocks, std::size_t* outBytes) {
    auto stream = std::make_unique<isal_zstream>();
    std::vector<std::uint8_t> levelBuf(ISAL_DEF_LVL2_DEFAULT);
    std::size_t largest = 0;
    for (const auto& block : blocks)
        largest = std::max(largest, block.second);
    std::vector<std::uint8_t> out(gzipMemberBound(largest, 0));
    const auto start = std::chrono::steady_clock::now();
    for (const auto& [data, size] : blocks) {
        isal_deflate_init(stream.get());
        stream->level = kLevel;
        stream->level_buf = levelBuf.data();
        stream->level_buf_size = static_cast<std::uint32_t>(levelBuf.size());
        stream->gzip_flag = IGZIP_GZIP;
        stream->next_in = const_cast<std::uint8_t*>(data);
        stream->avail_in = static_cast<std::uint32_t>(size);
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
    const std::size_t totalMiB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const std::size_t blockMiB = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 8;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    if (totalMiB == 0 || blockMiB == 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: compress_bench [total MiB] [block MiB] [rounds]\n");
        return 2;
    }
    const std::string text = makeFastq(totalMiB << 20);
    const Blocks blocks = splitBlocks(text, blockMiB << 20);

    double bestMy = 1e300, bestIsal = 1e300;
    std::size_t myBytes = 0, isalBytes = 0;
    for (int r = 0; r < rounds; ++r) {
        myBytes = isalBytes = 0;
        bestMy = std::min(bestMy, runMycompress(blocks, &myBytes));
        bestIsal = std::min(bestIsal, runIsalDirect(blocks, &isalBytes));
    }
    const double mb = text.size() / kMiB;
    std::printf("input: %.0f MiB of FASTQ in %zu blocks of %zu MiB, igzip level %d, best of %d rounds\n",
                mb, blocks.size(), blockMiB, kLevel, rounds);
    std::printf("mycompress   %8.1f MiB/s  (compressed to %.1f%%)\n", mb / bestMy, 100.0 * myBytes / text.size());
    std::printf("isal direct  %8.1f MiB/s  (compressed to %.1f%%)\n", mb / bestIsal,
                100.0 * isalBytes / text.size());
    std::printf("mycompress / isal direct throughput: %.3f (cost %+.1f%%)\n", bestIsal / bestMy,
                100.0 * (bestMy / bestIsal - 1.0));
    return 0;
}
