// Throughput of the writer path against the codec alone, on generated FASTQ text, in one run.
//
//   writer (text)  - one producer hands blocks over with pushDataToBuffer (text form: the block is
//                    copied into a buffer), the two workers compress them (igzip level 2) and write
//                    them through the pending-output path; timed from the start of the workers to the
//                    end of endFastq;
//   writer (span)  - the same with the span form (compressed straight from the producer's memory);
//   mycompress     - one mycompress call per block into freshly allocated bounded memory;
//   isal direct    - one isal_deflate call per block, stream, level and output buffers reused.
// Single-end with one output slot, so the writer runs one codec call at a time, like the codec rows.
// The output file is a link to /dev/null: disk speed is not measured. Each round runs every path;
// the best round of each is reported, as wall-clock and as process CPU time (the CPU figure shows
// the writer's own work even when another program holds the second core).
//
// usage: writer_bench [total MiB (default 128)] [block MiB (default 8)] [rounds (default 3)]
//                     [path: 0..3 to run only that one, e.g. under a profiler]
#include <isa-l.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "compress.h"
#include "generateFastq.h"
#include "writeFastq.h"

namespace {

constexpr int kLevel = 2;
constexpr double kMiB = 1024.0 * 1024.0;

// 100-base reads named as the CAL engine names them; qualities cluster high with some low calls.
std::string makeFastq(std::size_t bytes) {
    std::mt19937 rng(2024);
    static const char kCommon[] = "FFFFFFFFFFFF@@@@@??;;5";
    std::string text;
    text.reserve(bytes + 512);
    char name[64];
    for (unsigned read = 0; text.size() < bytes; ++read) {
        std::snprintf(name, sizeof name, "@RZ4000L1C%03uR%03u%07u\n", 1 + read / 600000 % 9,
                      1 + read / 200000 % 9, read % 10000000);
        text += name;
        for (int i = 0; i < 100; ++i)
            text += rng() % 200 == 0 ? 'N' : "ACGT"[rng() % 4];
        text += "\n+\n";
        for (int i = 0; i < 100; ++i)
            text += rng() % 20 == 0 ? static_cast<char>('#' + rng() % 20)
                                    : kCommon[rng() % (sizeof kCommon - 1)];
        text += '\n';
    }
    return text;
}

// Cuts the text into blocks of about blockBytes, each ending on a record boundary.
std::vector<std::string> splitBlocks(const std::string& text, std::size_t blockBytes) {
    std::vector<std::string> blocks;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = std::min(text.size(), at + blockBytes);
        while (end < text.size() && !(text[end - 1] == '\n' && text[end] == '@'))
            ++end;
        blocks.push_back(text.substr(at, end - at));
        at = end;
    }
    return blocks;
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds of the whole process (all threads), so the writer's extra work shows even when
// another program holds the second core and the writer's overlap is lost.
double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

struct Timing {
    double wall = -1;  // negative: the run failed
    double cpu = 0;
};

// One whole writer run, timed from the start of the workers to the end of endFastq. The producer's
// blocks are prepared before the clocks start: formatting them is the producer's work, not the
// writer's.
Timing runWriter(const std::vector<std::string>& blocks, const std::string& dir, bool span) {
    fastqParameters p;
    p.out_path = dir;
    p.read_prefix = "RZ4000L1";
    p.read1_length = p.total_length = 100;
    p.compress_level = kLevel;
    WriteFastqBase w(p);
    if (w.init(1, WriteFastqBase::kDefaultFlushThreshold) != 0)
        return {};
    std::vector<std::vector<std::string>> parts;
    std::vector<std::string> copies, none;
    for (const auto& block : blocks) {
        if (span)
            copies.push_back(block);
        else
            parts.push_back({block});
    }
    const double cpu0 = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::thread worker0(&WriteFastqBase::compressAndWriteDisk, &w, 0, 0);
    std::thread worker1(&WriteFastqBase::compressAndWriteDisk, &w, 1, 0);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        std::string label = "C001R" + std::to_string(b % 1000);
        if (span) {
            unsigned long offsets[2] = {0, copies[b].size()};
            w.pushDataToBuffer(copies[b].data(), nullptr, offsets, nullptr, label);
        } else {
            w.pushDataToBuffer(parts[b], none, label);
        }
    }
    w.setFinished();
    worker0.join();
    worker1.join();
    const int end = w.endFastq();
    Timing t{since(start), cpuSeconds() - cpu0};
    if (end != 0 || !w.writeSucceeded)
        t.wall = -1;
    return t;
}

double runMycompress(const std::vector<std::string>& blocks) {
    const std::string label = "C001R001";
    const auto start = std::chrono::steady_clock::now();
    for (const auto& block : blocks) {
        const std::size_t bound = gzipMemberBound(block.size(), label.size());
        std::unique_ptr<unsigned char[]> out(new unsigned char[bound]);
        unsigned long outSize = bound;
        mycompress(reinterpret_cast<const unsigned char*>(block.data()), block.size(), out.get(),
                   &outSize, kLevel, label, IGZIP);
        if (outSize == 0)
            return -1;
    }
    return since(start);
}

double runIsalDirect(const std::vector<std::string>& blocks) {
    auto stream = std::make_unique<isal_zstream>();
    std::vector<std::uint8_t> levelBuf(ISAL_DEF_LVL2_DEFAULT);
    std::size_t largest = 0;
    for (const auto& block : blocks)
        largest = std::max(largest, block.size());
    std::vector<std::uint8_t> out(gzipMemberBound(largest, 0));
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
        if (isal_deflate(stream.get()) != COMP_OK || stream->internal_state.state != ZSTATE_END)
            return -1;
    }
    return since(start);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t totalMiB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 128;
    const std::size_t blockMiB = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 8;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    const int only = argc > 4 ? std::atoi(argv[4]) : -1;  // run only this path (for profiling)
    if (totalMiB == 0 || blockMiB == 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: writer_bench [total MiB] [block MiB] [rounds]\n");
        return 2;
    }
    // Progress lines of the writer would only disturb the timing.
    Tarn::Log::Core::get()->setChannelSeverity("writefastq.writeFastq", Tarn::Log::SEV_ERROR);

    namespace fs = std::filesystem;
    std::string dirName = (fs::temp_directory_path() / "writer_bench_XXXXXX").string();
    if (mkdtemp(dirName.data()) == nullptr ||
        symlink("/dev/null", (dirName + "/RZ4000_L01_read.fq.gz").c_str()) != 0) {
        std::perror("writer_bench: output directory");
        return 1;
    }
    const std::string text = makeFastq(totalMiB << 20);
    const std::vector<std::string> blocks = splitBlocks(text, blockMiB << 20);

    const char* names[] = {"writer (text)", "writer (span)", "mycompress", "isal direct"};
    double best[4] = {1e300, 1e300, 1e300, 1e300};
    double bestCpu[4] = {1e300, 1e300, 1e300, 1e300};
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 4; ++k) {
            if (only >= 0 && k != only)
                continue;
            Timing t;
            if (k < 2) {
                t = runWriter(blocks, dirName, k == 1);
            } else {
                const double cpu0 = cpuSeconds();
                t.wall = k == 2 ? runMycompress(blocks) : runIsalDirect(blocks);
                t.cpu = cpuSeconds() - cpu0;
            }
            if (t.wall < 0) {
                std::fprintf(stderr, "writer_bench: %s failed\n", names[k]);
                return 1;
            }
            best[k] = std::min(best[k], t.wall);
            bestCpu[k] = std::min(bestCpu[k], t.cpu);
        }
    }
    fs::remove_all(dirName);

    const double mb = text.size() / kMiB;
    std::printf("input: %.0f MiB of FASTQ in %zu blocks of about %zu MiB, igzip level %d, best of %d\n",
                mb, blocks.size(), blockMiB, kLevel, rounds);
    std::printf("%-14s %14s %18s\n", "path", "wall MiB/s", "MiB per CPU-second");
    for (int k = 0; k < 4; ++k)
        if (only < 0 || k == only)
            std::printf("%-14s %14.1f %18.1f\n", names[k], mb / best[k], mb / bestCpu[k]);
    for (int k = 0; k < 2 && only < 0; ++k)
        std::printf("%s over mycompress: wall %+.1f%%, CPU %+.1f%%; over isal direct: wall %+.1f%%, "
                    "CPU %+.1f%%\n",
                    names[k], 100.0 * (best[k] / best[2] - 1.0), 100.0 * (bestCpu[k] / bestCpu[2] - 1.0),
                    100.0 * (best[k] / best[3] - 1.0), 100.0 * (bestCpu[k] / bestCpu[3] - 1.0));
    return 0;
}
