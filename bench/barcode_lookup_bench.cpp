// Barcode lookups per second: a 96-barcode set of 10 bases with 1 mismatch, looked up from 1 and
// from 2 threads at once. Queries are 80% exact barcodes, 15% one-mismatch strings and 5% random
// strings (mostly undecoded), drawn from a fixed-seed pool, so every run looks up the same strings.
//
//   barcode_lookup_bench [lookups per thread, default 4000000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Barcode.h"

namespace {

const char kBases[] = "ACGT";
const int kBarcodes = 96;
const int kLength = 10;

int hamming(const std::string& a, const std::string& b) {
    int d = 0;
    for (size_t i = 0; i < a.size(); ++i) d += a[i] != b[i];
    return d;
}

std::string randomSequence(std::mt19937& rng) {
    std::string s(kLength, 'A');
    for (char& c : s) c = kBases[rng() % 4];
    return s;
}

// 96 barcodes at least 3 substitutions apart, so one mismatch never makes a key ambiguous.
std::map<std::string, std::string> makeBarcodes(std::mt19937& rng) {
    std::vector<std::string> picked;
    while (static_cast<int>(picked.size()) < kBarcodes) {
        std::string s = randomSequence(rng);
        bool farEnough = true;
        for (const std::string& p : picked) farEnough = farEnough && hamming(s, p) >= 3;
        if (farEnough) picked.push_back(s);
    }
    std::map<std::string, std::string> barcodes;
    for (int i = 0; i < kBarcodes; ++i) barcodes[std::to_string(i + 1)] = picked[i];
    return barcodes;
}

std::vector<std::string> makeQueries(const std::map<std::string, std::string>& barcodes, std::mt19937& rng) {
    std::vector<std::string> listed;
    for (const auto& b : barcodes) listed.push_back(b.second);
    std::vector<std::string> pool;
    pool.reserve(1 << 20);
    while (pool.size() < (1u << 20)) {
        const unsigned kind = rng() % 100;
        std::string q = listed[rng() % listed.size()];
        if (kind >= 95)
            q = randomSequence(rng);
        else if (kind >= 80)
            q[rng() % kLength] = "ACGTN"[rng() % 5];
        pool.push_back(q);
    }
    return pool;
}

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Rate {
    double perWallSecond = 0;  // lookups per second of elapsed time, all threads together
    double perCpuSecond = 0;   // lookups per second of CPU time: what one core does on a busy machine
};

// Runs `threads` threads of `perThread` lookups each.
Rate measure(Barcode& set, const std::vector<std::string>& pool, int threads, long perThread) {
    std::vector<long> decoded(threads, 0);
    const double cpuStart = processCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool_threads;
    for (int t = 0; t < threads; ++t) {
        pool_threads.emplace_back([&, t] {
            size_t next = static_cast<size_t>(t) * 7919;
            for (long i = 0; i < perThread; ++i) {
                std::string q = pool[next++ & (pool.size() - 1)];
                decoded[t] += set.searchBarcdeNumber(q) != 0;
            }
        });
    }
    for (auto& th : pool_threads) th.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpuSeconds = processCpuSeconds() - cpuStart;
    const double lookups = static_cast<double>(perThread) * threads;
    return {lookups / seconds, lookups / cpuSeconds};
}

}  // namespace

int main(int argc, char** argv) {
    const long perThread = argc > 1 ? std::atol(argv[1]) : 4000000;
    std::mt19937 rng(12345);
    const std::map<std::string, std::string> barcodes = makeBarcodes(rng);
    const std::vector<std::string> pool = makeQueries(barcodes, rng);

    Barcode set(barcodes);
    std::vector<int> regions{1, kLength, 1};
    auto buildStart = std::chrono::steady_clock::now();
    if (!set.createMisDict(regions)) {
        fprintf(stderr, "dictionary build failed\n");
        return 1;
    }
    const double buildMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - buildStart).count();
    printf("barcode dictionary: %d barcodes x %d bases, 1 mismatch: %zu keys, built in %.2f ms\n", kBarcodes,
           kLength, set.misDict.size(), buildMs);
    measure(set, pool, 1, perThread / 4);  // warm-up: fills the sequence counts
    for (int threads : {1, 2}) {
        const Rate r = measure(set, pool, threads, perThread);
        printf("barcode lookups, %d thread(s): %.2f M/s (all threads), %.2f M per CPU second\n", threads,
               r.perWallSecond / 1e6, r.perCpuSecond / 1e6);
    }
    return 0;
}
