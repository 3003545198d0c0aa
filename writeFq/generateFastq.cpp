#include "generateFastq.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "Utils.h"
#include "calToFastq.h"
#include "runChecks.h"
#include "splitBarcode.h"
#include "writeFastq.h"

Tarn::Log::Logger gfLog("writefastq.generateFastq");

namespace {

void printCalParameters(const fastqParameters& p) {
    TLOG_INFO(gfLog) << "cals parameters:";
    TLOG_INFO(gfLog) << "filter_mode " << p.filter_mode << " filter_quality_read1 " << p.filter_quality_read1
                     << " filter_quality_read2 " << p.filter_quality_read2 << " filter_cyc1 " << p.filter_cyc1
                     << " filter_cyc2 " << p.filter_cyc2 << " filter_error_num1 " << p.filter_error_num1
                     << " filter_error_num2 " << p.filter_error_num2 << " fov_number " << p.fov_list.size()
                     << " end_cycle_process_read1 " << p.end_cycle_process_read1
                     << " end_cycle_process_read2 " << p.end_cycle_process_read2 << " use_gpu " << p.use_gpu
                     << " cal_path " << p.cal_path;
}

void printFastqInputParameters(const fastqParameters& p) {
    TLOG_INFO(gfLog) << "fq parameters:";
    TLOG_INFO(gfLog) << "fq1:" << p.fq1;
    if (!p.fq2.empty()) {
        TLOG_INFO(gfLog) << "fq2:" << p.fq2;
    }
}

constexpr int kFlushBytes = 10485760;  // pending compressed bytes written per output file at once

using Clock = ElapsedClock;

// The threads of one kind a run starts; joined together.
using ThreadGroup = std::vector<std::thread>;

void joinAll(ThreadGroup& threads) {
    for (std::thread& t : threads)
        if (t.joinable()) t.join();
}

// Finds the header of the lane's CAL files: the layout most of them share, so that one odd file
// is the one dropped. Returns false when no file has a usable header.
bool findCalHeader(const fastqParameters& p, CalFileHead& head) {
    int others = 0;
    const int usable = findRunCalHeader(p.cal_path, p.fov_list, head, &others);
    if (others > 0) {
        TLOG_WARNING(gfLog) << others << " of " << usable << " CAL files in " << p.cal_path
                            << " differ from the others in DNB number or encoding; the run uses "
                            << head.dnbNumber << " DNBs" << (head.twoBitMode ? " in 2-bit mode" : "")
                            << " and drops the files that differ";
    }
    return usable > 0;
}

// Converter threads for `threads` threads: formatting a FOV costs about a third of compressing it,
// so one converter keeps two or three compression workers busy.
int convertersForThreads(int threads) {
    return std::max(1, (threads + 2) / 3);
}

// Estimated peak memory (MiB) of a CAL run: a read slot per FOV loaded or waiting (its CAL data);
// per converter the texts of the block it formats; the blocks handed to the writer and not yet
// written (the block plan's window), each with its texts and compressed members (about half its
// text at the default level); texts counted at twice their length, as strings that grow by doubling
// keep up to that much; plus the writer's pending compressed bytes and kStatisticsBytes.
long long estimatedMemoryMb(const fastqParameters& p, const CalFileHead& head, int converters) {
    constexpr double kStatisticsBytes = 32.0 * 1048576;  // statistics tables, barcode set, stacks
    const double dnbs = head.dnbNumber;
    const double calBytes = (head.twoBitMode ? dnbs / 2 : dnbs) * p.total_length;
    const double perDnb = CalToFastq::textBytesPerDnb(p);
    const CalToFastq::BlockPlan plan = CalToFastq::planBlocks(
        head.dnbNumber, perDnb, CalToFastq::plannedSlots(p), p.read2_length > 0 ? 2 : 1, converters);
    const double block = std::min<double>(plan.dnbs, dnbs) * perDnb;
    const int slots = CalToFastq::readSlotCount(converters);
    const double bytes = slots * calBytes + converters * 2.0 * block + plan.window * 2.5 * block +
                         double(WriteFastqBase::kDefaultPendingBudget) + 2.0 * kFlushBytes + kStatisticsBytes;
    return static_cast<long long>(bytes / 1048576.0);
}

// Number of converter threads: by the thread count, and no more than a memory budget (megabytes;
// 0: none) allows by the older estimate of about ten FOVs per converter. Logs both.
int converterCount(const fastqParameters& p, const CalFileHead& head, int threads) {
    float perFov =
        static_cast<float>(head.dnbNumber) * (1.0f / 1048576.0f) * static_cast<float>(p.total_length) * 3.0f;
    int k = 1;
    if (perFov > 0) {
        k = static_cast<int>((p.memory / perFov - 6.0) * 0.5);
        if (k <= 0) k = 1;
    }
    int converters = convertersForThreads(threads);
    if (p.memory > 0) converters = std::min(converters, k);
    TLOG_INFO(gfLog) << "avaliable memory " << p.memory << "(MB) calculate thread number  " << k;
    TLOG_INFO(gfLog) << "used memory " << estimatedMemoryMb(p, head, converters)
                     << "(MB) used thread number  " << converters;
    return converters;
}

// Joins the workers and ends the engine; returns 0, or -2 when ending the run or a write failed.
template <class Engine>
int finishRun(Engine& engine, ThreadGroup& workers) {
    joinAll(workers);
    Clock::time_point t1 = Clock::now();
    const int ended = engine.endFastq();
    TLOG_INFO(gfLog) << "end fastq time " << elapsedMs(t1);
    return ended == 0 && engine.writeSucceeded.load() ? 0 : -2;
}

// Renames the run's outputs from their temporary names into place. Returns 0, or -2 when one
// could not be renamed.
int commitOutputs(WriteFastqBase& writer) {
    std::string error;
    if (writer.outputCommit.commitAll(error)) return 0;
    TLOG_ERROR(gfLog) << "the outputs could not be put in place: " << error;
    return -2;
}

// A run that did not complete keeps what it wrote under the temporary names; says so.
void reportPartialOutputs(const WriteFastqBase& writer) {
    const std::vector<std::string> pending = writer.outputCommit.pending();
    if (pending.empty()) return;
    printRunError("the run did not complete: its " + std::to_string(pending.size()) +
                  " output file(s) are kept under their .partial names, e.g. " +
                  OutputCommit::partialPath(pending.front()));
}

// The cycles a CAL run reads from each file, at most what a CAL header can count.
bool cyclesFitCalFormat(const fastqParameters& p) {
    const long long cycles = static_cast<long long>(p.total_length) + (p.end_cycle_process_read1 != 0) +
                             (p.end_cycle_process_read2 != 0);
    if (cycles <= kMaxCalCycles) return true;
    const std::string why = "a CAL file holds at most " + std::to_string(kMaxCalCycles) +
                            " cycles; the run asks for " + std::to_string(cycles);
    TLOG_ERROR(gfLog) << why;
    printRunError(why);
    return false;
}

// The buffers a CAL run allocates from its header, checked against the machine's memory before
// any is allocated: a header whose DNB number no machine can hold (a damaged file) is refused.
bool calBuffersFitMemory(const fastqParameters& p, const CalFileHead& head, int converters) {
    const double cycles = static_cast<double>(std::max(p.total_length, 0));
    const double dnbs = static_cast<double>(head.dnbNumber);
    const double slots = 3.0 * cycles * static_cast<double>(calBlockSize(head.dnbNumber, head.twoBitMode));
    const double needed = slots + converters * (2.0 * cycles * dnbs + 4.0 * dnbs);
    long long total = 0, available = 0;
    getMemoryInfo2(total, available);
    if (total <= 0 || needed <= static_cast<double>(total)) return true;
    const std::string why =
        "the CAL files in " + p.cal_path + " claim " + std::to_string(head.dnbNumber) +
        " DNBs per FOV: the run would need " + std::to_string(static_cast<long long>(needed / 1048576.0)) +
        " MiB of buffers, more than the machine's " + std::to_string(total / 1048576) + " MiB";
    TLOG_ERROR(gfLog) << why;
    printRunError(why);
    return false;
}

// A run that converted every FOV it could read but dropped some whose file was present.
int withDroppedFovs(int result, int dropped, int loaded, const fastqParameters& p) {
    if (result != 0 || dropped == 0) return result;
    const std::string why = std::to_string(dropped) + " of the " + std::to_string(p.fov_list.size()) +
                            " FOVs in " + p.cal_path + " were dropped (named above); the " +
                            std::to_string(loaded) + " others are converted in full";
    TLOG_ERROR(gfLog) << why;
    printRunError(why);
    return kResultFovsDropped;
}

void startWorkers(WriteFastqBase& writer, ThreadGroup& workers, int count) {
    for (int b = 0; b < count; ++b) {
        workers.emplace_back([&writer, b] { writer.compressAndWriteDisk(b, kFlushBytes); });
    }
}

int runCal(fastqParameters& p, Clock::time_point t0) {
    if (!cyclesFitCalFormat(p)) return -1;
    CalFileHead head;
    if (!findCalHeader(p, head)) {
        TLOG_ERROR(gfLog) << "no usable CAL file header among the " << p.fov_list.size()
                          << " fields of view in " << p.cal_path;
        return -1;
    }
    int converters = converterCount(p, head, p.thread_number);
    if (!calBuffersFitMemory(p, head, converters)) return -1;
    auto engine = std::make_unique<CalToFastq>(p);
    int rc = engine->init(head, converters, kFlushBytes);
    if (rc != 0) {
        TLOG_ERROR(gfLog) << "init failed, error code: " << rc;
        return -1;
    }
    TLOG_INFO(gfLog) << "init time " << elapsedMs(t0);

    ThreadGroup readers, convertersGroup, workers;
    CalToFastq& e = *engine;
    const int slots = CalToFastq::readSlotCount(converters);
    for (unsigned short slot = 0; slot < slots; ++slot) {
        readers.emplace_back([&e, slot] { e.preReadCalFiles(slot); });
    }
    for (int i = 0; i < converters; ++i) {
        convertersGroup.emplace_back([&e, i] { e.getData(i); });
    }
    startWorkers(e, workers, p.thread_number);
    joinAll(readers);
    e.readingFinished = true;
    joinAll(convertersGroup);
    e.setFinished();
    TLOG_INFO(gfLog) << "read all cal files.";
    const int loaded = e.loadedFovCount();
    const int dropped = e.droppedFovCount();
    int result = finishRun(e, workers);
    // Bad files are dropped one by one; a run that could load none of them produced nothing.
    if (result == 0 && loaded == 0) {
        const std::string why = "none of the " + std::to_string(p.fov_list.size()) + " fields of view in " +
                                p.cal_path + " could be loaded; see the warnings above";
        TLOG_ERROR(gfLog) << why;
        printRunError(why);
        result = -4;
    }
    if (result == 0) result = commitOutputs(e);
    result = withDroppedFovs(result, dropped, loaded, p);
    if (result != 0 && result != kResultFovsDropped) reportPartialOutputs(e);
    return result;
}

// Routing threads of a split run for a thread budget: a quarter of it (rounded), one at least and
// eight at most. Routing (slots, copies, statistics) is about a fifth of a run's work, inflating
// and compressing the rest: the readers and the writer's compression take the other threads. A
// routing thread per two threads would only contend for the cores and the cache.
int splitWorkers(int threads) {
    return std::max(1, std::min((threads + 2) / 4, 8));
}

int runSplit(fastqParameters& p, Clock::time_point t0) {
    SplitBarcode::Inputs inputs;
    const std::string problem = SplitBarcode::openInputs(p, inputs);
    if (!problem.empty()) {
        std::fprintf(stderr, "ERROR: %s\n", problem.c_str());
        TLOG_ERROR(gfLog) << problem;
        return -4;
    }
    TLOG_INFO(gfLog) << "split input: read1_length " << p.read1_length << " read2_length " << p.read2_length
                     << " read_prefix " << p.read_prefix;
    // Outputs: undecoded, the barcodes, ambiguous.
    const int outputs = static_cast<int>(p.barcode_info.barcodes.size()) + 2;
    int routers = splitWorkers(p.thread_number);
    std::size_t batchBytes = SplitBarcode::kDefaultMaxBatchBytes;
    const std::size_t budget = static_cast<std::size_t>(std::max(p.memory, 0)) << 30;  // GB
    if (!SplitBarcode::fitMemory(budget, outputs, !p.fq2.empty(), routers, batchBytes)) {
        const std::size_t least =
            SplitBarcode::memoryEstimate(1, SplitBarcode::kMinBatchBytes, outputs, !p.fq2.empty());
        std::fprintf(stderr, "ERROR: -m %d (GB) is below the %zu MB this split needs at least (%d outputs)\n",
                     p.memory, least >> 20, outputs);
        return -1;
    }
    TLOG_INFO(gfLog) << "split memory: " << routers << " routing thread(s), batches of " << (batchBytes >> 10)
                     << " KiB, estimated peak "
                     << (SplitBarcode::memoryEstimate(routers, batchBytes, outputs, !p.fq2.empty()) >> 20)
                     << " MB";
    auto engine = std::make_unique<SplitBarcode>(p, std::move(inputs));
    SplitBarcode& e = *engine;
    e.maxBatchBytes = batchBytes;
    int rc = e.init(routers);
    if (rc != 0) {
        TLOG_ERROR(gfLog) << "init failed, error code: " << rc;
        return -1;
    }
    TLOG_INFO(gfLog) << "init time " << elapsedMs(t0);

    ThreadGroup workers;
    startWorkers(e, workers, p.thread_number);
    e.process();
    e.setFinished();
    int result = finishRun(e, workers);
    if (result == 0 && e.inputFailed.load()) {
        TLOG_ERROR(gfLog) << "the input could not be read completely; see the errors above";
        result = -4;
    }
    if (result != 0) reportPartialOutputs(e);
    return result;
}

}  // namespace

void print_fq_params(const fastqParameters& p) {
    TLOG_INFO(gfLog) << "print fastqParameters:";
    TLOG_INFO(gfLog) << "common parameters:";
    TLOG_INFO(gfLog) << "read1_length " << p.read1_length << " read2_length " << p.read2_length
                     << " total_length " << p.total_length << " thread_number " << p.thread_number
                     << " memory " << p.memory << " read_prefix " << p.read_prefix << " data_mode "
                     << p.data_mode << " compress_level " << p.compress_level << " out_path " << p.out_path;
    TLOG_INFO(gfLog) << "barcode parameters:";
    TLOG_INFO(gfLog) << "split_barcode " << p.barcode_info.split_barcode << " barcode_number "
                     << p.barcode_info.barcodes.size() << " reverse " << p.reverse;
    for (const splitInfo& region : p.barcode_info.split_info) {
        TLOG_INFO(gfLog) << "split_info " << region.startCycle << " " << region.length << " "
                         << region.mismatchNum;
    }
    if (p.data_mode == 0) {
        printCalParameters(p);
    } else if (p.data_mode == 1) {
        printFastqInputParameters(p);
    }
}

int generateFastqImplTP(fastqParameters& p) {
    TLOG_INFO(gfLog) << "writefq version 1.0.9";
    int threads = p.thread_number;
    if (threads < 1) threads = get_CPU_core_num();
    TLOG_INFO(gfLog) << "compress thread number: " << threads;
    p.thread_number = threads;
    Clock::time_point t0 = Clock::now();
    try {
        if (p.data_mode == 0) return runCal(p, t0);
        if (p.data_mode == 1) return runSplit(p, t0);
    } catch (const std::bad_alloc&) {
        // Sizes come from the inputs; one no input check caught must still end with a message.
        const std::string why = "out of memory while setting up or running the " +
                                std::string(p.data_mode == 0 ? "CAL conversion" : "split") +
                                "; the inputs ask for more memory than this machine has";
        TLOG_ERROR(gfLog) << why;
        printRunError(why);
        return -1;
    }
    TLOG_INFO(gfLog) << "error data mode:" << p.data_mode << "!";
    return -3;
}
