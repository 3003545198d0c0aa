#include "splitBarcode.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>
#include <unordered_map>
#include <utility>

#include "Utils.h"
#include "fovName.h"
#include "report.h"

namespace {

using Clock = ElapsedClock;

constexpr std::size_t kFovIdLength = kFovNameLength;
const char* const kBatchLabel = "test";   // gzip comment of every member of a split run
constexpr std::size_t kQueuedBlocks = 4;  // blocks a reader may read ahead of the batcher
constexpr std::size_t kBlockBytes = std::size_t(1) << 20;
constexpr std::size_t kProbeBlockBytes = std::size_t(64) << 10;

// Letter-code digits of barcode letters (see barcodeLetterCode): A 1, C 2, G 3, T 4, N 0 in either
// case; 5 for any other character, whose string is counted by its text.
struct CodeDigits {
    uint8_t digit[256];
    constexpr CodeDigits() : digit() {
        for (int c = 0; c < 256; ++c)
            digit[c] = 5;
        const char letters[] = "NACGT", lower[] = "nacgt";
        for (int d = 0; d < 5; ++d) {
            digit[static_cast<unsigned char>(letters[d])] = static_cast<uint8_t>(d);
            digit[static_cast<unsigned char>(lower[d])] = static_cast<uint8_t>(d);
        }
    }
};
constexpr CodeDigits kCodeDigits;
constexpr const uint8_t* kCodeDigit = kCodeDigits.digit;

// True when the kFovIdLength characters at id are a FOV name.
bool fovIdAt(const char* id) {
    return isFovName(std::string_view(id, kFovIdLength));
}

// True when text can stand at the start of a file name inside the output folder.
constexpr std::size_t kMaxPrefixLength = 100;  // leaves room for the tag within a file name

bool safeFilePrefix(const std::string& text) {
    if (text.empty() || text.size() > kMaxPrefixLength || text[0] == '.' ||
        text.find("..") != std::string::npos)
        return false;
    for (char c : text) {
        const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// ---- Queues between the threads of process() ----

// A queue of at most `capacity` items between threads; every wait ends when the run stops.
template <typename Item>
class BoundedQueue {
public:
    BoundedQueue(std::size_t capacity, const std::atomic<bool>& stop) : capacity_(capacity), stop_(stop) {}
    // Returns false when the run stops before the item could be queued.
    bool push(Item item) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (queue_.size() >= capacity_ && !stop_.load())
            changed_.wait_for(lock, std::chrono::milliseconds(1));
        if (stop_.load()) return false;
        queue_.push_back(std::move(item));
        changed_.notify_all();
        return true;
    }
    // No more items will come.
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    // The next item; empty once the queue is closed and empty, or the run stops.
    Item pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (queue_.empty() && !closed_ && !stop_.load())
            changed_.wait_for(lock, std::chrono::milliseconds(1));
        if (queue_.empty() || stop_.load()) return Item();
        Item item = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();
        return item;
    }
    void wake() { changed_.notify_all(); }

private:
    std::size_t capacity_;
    const std::atomic<bool>& stop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    bool closed_ = false;
};

// Blocks of one input from its reader to the batcher, at most kQueuedBlocks waiting.
class SplitBarcode::BlockQueue : public BoundedQueue<std::shared_ptr<const RecordBlock>> {
public:
    explicit BlockQueue(const std::atomic<bool>& stop) : BoundedQueue(kQueuedBlocks, stop) {}
};

// Batches from the batcher to the routing threads, at most `capacity` waiting.
class SplitBarcode::BatchQueue : public BoundedQueue<std::unique_ptr<SplitBatch>> {
public:
    BatchQueue(std::size_t capacity, const std::atomic<bool>& stop) : BoundedQueue(capacity, stop) {}
};

// ---- Opening the inputs ----

std::string SplitBarcode::fovIdOf(std::string_view header, std::size_t prefixLen) {
    if (header.size() < prefixLen + kFovIdLength) return std::string();
    const char* id = header.data() + prefixLen;
    return fovIdAt(id) ? std::string(id, kFovIdLength) : std::string();
}

std::string SplitBarcode::readPrefixOf(std::string_view header) {
    if (header.size() < 9 || header[0] != '@') return std::string();
    for (std::size_t pos = header.size() - kFovIdLength; pos >= 1; --pos) {
        if (fovIdAt(header.data() + pos)) {
            const std::string prefix(header.substr(1, pos - 1));
            return safeFilePrefix(prefix) ? prefix : std::string();
        }
    }
    return std::string();
}

std::string SplitBarcode::prefixFromFileName(const std::string& path) {
    const std::string fallback = "split";
    if (path == FastqReader::kStandardInput || path.rfind("/dev/", 0) == 0 || path.rfind("/proc/", 0) == 0)
        return fallback;
    std::string name =
        path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    for (const char* ext : {".gz", ".fq", ".fastq", ".txt"})
        if (endsWith(name, ext)) name.resize(name.size() - std::strlen(ext));
    for (const char* read : {"_R1", "_R2", "_1", "_2", ".R1", ".R2", ".1", ".2"})
        if (endsWith(name, read) && name.size() > std::strlen(read)) {
            name.resize(name.size() - std::strlen(read));
            break;
        }
    std::string prefix;
    for (char c : name) {
        const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
        prefix.push_back(ok ? c : '_');
    }
    while (!prefix.empty() && prefix.front() == '_')
        prefix.erase(0, 1);
    return prefix.empty() ? fallback : prefix;
}

namespace {

// Reads the first blocks of one input until it holds `records` records or ends. Returns the longest
// sequence among them; the blocks are kept for the run.
std::size_t probeInput(FastqReader& reader, std::deque<std::shared_ptr<const RecordBlock>>& blocks,
                       BlockRead& last, std::size_t records) {
    std::size_t seen = 0, longest = 0;
    while (seen < records) {
        auto block = std::make_shared<RecordBlock>();
        last = reader.next(*block, SIZE_MAX, kProbeBlockBytes);
        if (last != BlockRead::Block) break;
        for (std::size_t r = 0; r < block->records(); ++r)
            longest = std::max(longest, block->line(r, 1).size());
        seen += block->records();
        blocks.push_back(std::move(block));
    }
    return longest;
}

}  // namespace

std::string SplitBarcode::openInputs(fastqParameters& p, Inputs& inputs) {
    const bool paired = !p.fq2.empty();
    const std::string paths[2] = {p.fq1, p.fq2};
    std::size_t lengths[2] = {0, 0};
    for (int end = 0; end < (paired ? 2 : 1); ++end) {
        auto reader = std::make_unique<FastqReader>(paths[end]);
        reader->setProgress(p.ledger);
        if (!reader->open()) return reader->error();
        lengths[end] = probeInput(*reader, inputs.firstBlocks[end], inputs.lastRead[end], kProbeRecords);
        if (inputs.firstBlocks[end].empty()) {
            if (inputs.lastRead[end] == BlockRead::Error) return reader->error();
            if (paired)
                return paths[end] + ": no complete FASTQ record in the file; read " +
                       std::to_string(end + 1) + " of a paired-end run must hold records";
        }
        inputs.readers[end] = std::move(reader);
    }
    p.read1_length = static_cast<int>(lengths[0]);
    p.read2_length = static_cast<int>(lengths[1]);
    p.total_length = p.read1_length + p.read2_length;
    if (p.read_prefix.empty()) {
        if (!inputs.firstBlocks[0].empty())
            p.read_prefix = readPrefixOf(inputs.firstBlocks[0].front()->line(0, 0));
        if (p.read_prefix.empty()) {
            p.read_prefix = prefixFromFileName(p.fq1);
            inputs.fileNamePrefix = p.read_prefix;
        }
    }
    if (p.barcode_info.split_info.empty()) {
        inputs.tailRegion = true;
        p.barcode_info.split_info.push_back(
            splitInfo{p.total_length - kTailBarcodeLength + 1, kTailBarcodeLength, kTailMismatches});
    }
    return std::string();
}

// ---- Construction and set-up ----

SplitBarcode::SplitBarcode() : WriteFastqBase() {}

SplitBarcode::SplitBarcode(const fastqParameters& params) : WriteFastqBase(params) {
    // The outputs are renamed into place once the statistics are written too (endFastq).
    deferCommit = true;
}

SplitBarcode::SplitBarcode(const fastqParameters& params, Inputs inputs)
    : WriteFastqBase(params), inputs_(std::move(inputs)) {
    deferCommit = true;  // the outputs are renamed into place in endFastq, after the statistics
    tailRegion = inputs_.tailRegion;
    fileNamePrefix = inputs_.fileNamePrefix;
    uint64_t total = 0;
    bool sizesKnown = true;
    for (auto& reader : inputs_.readers) {
        if (reader == nullptr) continue;
        // Progress in input bytes: those read for the read lengths count as well.
        if (params.ledger == nullptr) ledger->addUnitsDone(reader->bytesRead());
        reader->setProgress(ledger);
        const uint64_t size = FastqReader::regularFileSize(reader->path());
        sizesKnown = sizesKnown && size > 0;
        total += size;
    }
    ledger->setUnitsTotal(sizesKnown ? total : 0);
}

SplitBarcode::~SplitBarcode() = default;

std::size_t SplitBarcode::memoryEstimate(int workers, std::size_t batchBytes, int outputs, bool paired) {
    constexpr std::size_t kProgram = std::size_t(40) << 20;       // code, libraries, logger, stacks
    constexpr std::size_t kStatTable = std::size_t(470) << 10;    // one output file's statistics
    constexpr std::size_t kRouterTable = std::size_t(120) << 10;  // a routing thread's, per file
    constexpr std::size_t kReaderBlocks = (kQueuedBlocks + 2) * kBlockBytes;  // per input
    const std::size_t reads = paired ? 2 : 1;
    const auto w = static_cast<std::size_t>(std::max(workers, 1));
    const auto files = static_cast<std::size_t>(std::max(outputs, 1) + 1) * reads;
    // Batches: queued (w + 1), routed (w, input and routed copy), being cut (1), and the writer's
    // blocks in flight (w + kExtraBlocksInFlight + 1); routed texts grow into up to half as much
    // room again.
    const std::size_t batches = (w + 1) + 2 * w + 1 + w + kExtraBlocksInFlight + 1;
    return kProgram + (kStatTable + w * kRouterTable) * files + kReaderBlocks * reads +
           batches * batchBytes * 3 / 2 + kPendingBudget;
}

bool SplitBarcode::fitMemory(std::size_t budget, int outputs, bool paired, int& workers,
                             std::size_t& batchBytes) {
    workers = std::max(workers, 1);
    batchBytes = kDefaultMaxBatchBytes;
    if (budget == 0) return true;
    for (;;) {
        if (memoryEstimate(workers, batchBytes, outputs, paired) <= budget) return true;
        if (batchBytes > kMinBatchBytes)
            batchBytes /= 2;
        else if (workers > 1)
            --workers;
        else
            return false;
    }
}

int SplitBarcode::init(int workers) {
    workerCount = std::max(workers, 1);
    pendingBudget = kPendingBudget;
    const int status = WriteFastqBase::init(workerCount + kExtraBlocksInFlight, kSplitBufferBytes);
    if (status == 0 && barcode != nullptr)
        barcodeCodes_.build(*barcode, tailRegion ? std::size_t(kTailBarcodeLength)
                                                 : std::size_t(std::max(barcodeLengthSum, 0)));
    return status;
}

// ---- Failure and stopping ----

void SplitBarcode::stopAll() {
    stop_.store(true);
    for (auto& q : blocks_)
        if (q) q->wake();
    if (batches_) batches_->wake();
}

// Reports a problem on standard error and in the log and marks the run failed.
void SplitBarcode::reportInputError(const std::string& message) {
    {
        std::lock_guard<std::mutex> lock(reportMutex_);
        std::fprintf(stderr, "ERROR: %s\n", message.c_str());
        std::fflush(stderr);
    }
    TLOG_ERROR(logger) << message;
    inputFailed.store(true);
}

// ---- Readers ----

void SplitBarcode::readInput(int end) {
    const auto start = Clock::now();
    BlockQueue& queue = *blocks_[end];
    auto& first = inputs_.firstBlocks[end];
    FastqReader& reader = *inputs_.readers[end];
    BlockRead last = inputs_.lastRead[end];
    const bool none = first.empty();
    try {
        while (!first.empty()) {
            if (!queue.push(std::move(first.front()))) break;
            first.pop_front();
        }
        first.clear();
        while (last == BlockRead::Block && !stop_.load()) {
            auto block = std::make_shared<RecordBlock>();
            last = reader.next(*block, SIZE_MAX, kBlockBytes);
            if (last == BlockRead::Block && !queue.push(std::move(block))) break;
        }
        if (last == BlockRead::Error) {
            readerFailed_[end].store(true);
            reportInputError(reader.error() + "; reading of this file stopped");
        } else if (last == BlockRead::End && none) {
            const std::string message = reader.path() + ": no complete FASTQ record in the file";
            std::fprintf(stderr, "WARNING: %s\n", message.c_str());
            TLOG_WARNING(logger) << message;
        }
    } catch (const std::exception& e) {
        readerFailed_[end].store(true);
        reportInputError(reader.path() + ": reading stopped: " + e.what());
    }
    queue.close();
    TLOG_INFO(logger) << "read fastq file" << end + 1 << " time(s): " << elapsedMs(start) / 1000;
}

// ---- Cutting batches ----

// A position in the record stream of one input.
struct SplitBarcode::Cursor {
    std::shared_ptr<const RecordBlock> block;
    std::size_t record = 0;
    bool ended = false;

    // Makes the cursor point at a record; false when the input has none left.
    bool ready(BlockQueue& queue) {
        while (!ended && (block == nullptr || record >= block->records())) {
            block = queue.pop();
            record = 0;
            ended = block == nullptr;
        }
        return !ended;
    }
    std::string_view header() const { return block->line(record, 0); }
    long long line() const { return block->firstLine + static_cast<long long>(record) * 4; }
    std::size_t bytes() const { return block->recordBytes(record); }
};

// The batcher's state: one cursor per input and the batch being cut.
struct SplitBarcode::Pairing {
    Cursor at[2];
    std::unique_ptr<SplitBatch> batch;
    std::size_t bytes = 0;     // read-1 plus read-2 text of the batch
    long long firstLine = 0;   // read-1 line of the batch's first header
    long long firstLine2 = 0;  // read-2 line of it
};

namespace {

void addRecord(std::vector<RecordRange>& ranges, const std::shared_ptr<const RecordBlock>& block,
               std::size_t record) {
    if (!ranges.empty() && ranges.back().block == block && ranges.back().end == record) {
        ++ranges.back().end;
        return;
    }
    ranges.push_back(RecordRange{block, record, record + 1});
}

}  // namespace

std::string SplitBarcode::place(int end, const std::string& fov, long long line) const {
    return "FOV '" + fov + "' of read " + std::to_string(end + 1) + " (" +
           inputs_.readers[static_cast<std::size_t>(end)]->path() + ", from line " + std::to_string(line) +
           ")";
}

// One input has ended while the other still holds records. Returns true when the batch in hand
// may still be written (the inputs part at a FOV boundary, or an input stopped on its error).
bool SplitBarcode::oneInputEnded(Pairing& s) {
    if (readerFailed_[0].load() || readerFailed_[1].load())
        return true;  // reported by its reader; the pairs before the problem are written
    const int more = s.at[0].ended ? 1 : 0;
    const Cursor& c = s.at[more];
    const std::string fov = fovIdOf(c.header(), 1 + readPrefix.size());
    reportInputError(place(more, fov, c.line()) + " has no partner: read " + std::to_string(2 - more) + " (" +
                     inputs_.readers[1 - more]->path() + ") has no more records; the run stops");
    return s.batch->pairs == 0 || fov != s.batch->fovName;
}

// The pair at the cursors has other FOV ids than the batch in hand. Returns true when the batch
// ends here as it should (both inputs leave its FOV at this record); otherwise reports which input
// holds more records of the FOV and returns false (the batch is not written).
bool SplitBarcode::fovEnds(Pairing& s, const std::string& id1, const std::string& id2) {
    const SplitBatch& b = *s.batch;
    if (id1 != b.fovName && id2 != b.fovName) return true;
    const int fewer = id1 == b.fovName ? 1 : 0;  // the input that left the FOV first
    reportInputError(place(fewer, b.fovName, fewer == 0 ? s.firstLine : s.firstLine2) + " holds " +
                     std::to_string(b.pairs) + " records but read " + std::to_string(2 - fewer) +
                     " holds more of it: records without partner; " + "the run stops");
    return false;
}

void SplitBarcode::startBatch(Pairing& s, uint64_t number) {
    s.batch = std::make_unique<SplitBatch>();
    s.batch->number = number;
    s.bytes = 0;
}

void SplitBarcode::addPair(Pairing& s, const std::string& fov) {
    SplitBatch& b = *s.batch;
    if (b.pairs == 0) {
        b.fovName = fov;
        s.firstLine = s.at[0].line();
        s.firstLine2 = pairedEnd ? s.at[1].line() : 0;
    }
    for (int end = 0; end < (pairedEnd ? 2 : 1); ++end) {
        Cursor& c = s.at[end];
        addRecord(end == 0 ? b.read1 : b.read2, c.block, c.record);
        s.bytes += c.bytes();
        ++c.record;
    }
    ++b.pairs;
}

// Walks read 1 and read 2 record by record and hands on batches; see the header for where a batch
// ends. A pairing problem is reported and ends the cutting; the batches before it are written.
void SplitBarcode::cutBatches() {
    Pairing s;
    const std::size_t prefixLen = 1 + readPrefix.size();
    const std::size_t maxRecords = std::max<std::size_t>(maxBatchRecords, 1);
    uint64_t number = 0;
    startBatch(s, number);
    bool keep = true;  // the batch in hand is written
    for (;;) {
        const bool have1 = s.at[0].ready(*blocks_[0]);
        const bool have2 = !pairedEnd || s.at[1].ready(*blocks_[1]);
        if (stop_.load()) {
            keep = false;
            break;
        }
        if (!have1 || !have2) {
            if (have1 || (pairedEnd && have2)) keep = oneInputEnded(s);
            break;
        }
        const std::string id1 = fovIdOf(s.at[0].header(), prefixLen);
        const std::string id2 = pairedEnd ? fovIdOf(s.at[1].header(), prefixLen) : id1;
        SplitBatch& b = *s.batch;
        if (b.pairs > 0) {
            const bool fovChanges = id1 != b.fovName || id2 != b.fovName;
            if (fovChanges && !fovEnds(s, id1, id2)) {
                keep = false;
                break;
            }
            if (fovChanges || b.pairs >= maxRecords || s.bytes >= maxBatchBytes) {
                if (!batches_->push(std::move(s.batch))) return stopReaders();
                startBatch(s, ++number);
            }
        }
        if (id1 != id2) {
            reportInputError(place(0, id1, s.at[0].line()) + " has no partner: read 2 has " +
                             place(1, id2, s.at[1].line()) + " there; the run stops");
            break;
        }
        addPair(s, id1);
    }
    if (keep && s.batch != nullptr && s.batch->pairs > 0) batches_->push(std::move(s.batch));
    stopReaders();
}

// Ends the batches and lets readers that wait on a full queue return.
void SplitBarcode::stopReaders() {
    batches_->close();
    readStop_.store(true);
    for (auto& q : blocks_)
        if (q) q->wake();
}

// ---- Routing ----

namespace {

using Regions = std::vector<std::pair<int, int>>;

// Bytes of a line of `size` bytes left once the regions (start, length; sorted, within the line)
// are cut out.
std::size_t keptBytes(std::size_t size, const Regions& regions) {
    std::size_t cursor = 0, cutBytes = 0;
    for (const auto& [start, length] : regions) {
        const auto from = std::max(cursor, static_cast<std::size_t>(start));
        const auto to = static_cast<std::size_t>(start) + static_cast<std::size_t>(length);
        if (to > from) cutBytes += to - from;
        cursor = std::max(cursor, to);
    }
    return size - cutBytes;
}

// Appends a line without the regions, and its line feed.
void appendCutLine(std::string& out, std::string_view text, const Regions& regions) {
    std::size_t cursor = 0;
    for (const auto& [start, length] : regions) {
        const auto s = static_cast<std::size_t>(start);
        if (s > cursor) out.append(text.data() + cursor, s - cursor);
        cursor = std::max(cursor, s + static_cast<std::size_t>(length));
    }
    if (cursor < text.size()) out.append(text.data() + cursor, text.size() - cursor);
    out.push_back('\n');
}

// Where a record's sequence and quality lie in the text it was appended to.
struct WrittenRecord {
    std::size_t seqAt, qualAt, length;  // sequence and quality are equally long
};

// Appends record r of block b to out, with the regions (null: none) cut out of its sequence and
// quality, and without carriage returns.
WrittenRecord appendRecord(std::string& out, const RecordBlock& b, std::size_t r, const Regions* cut) {
    const std::string_view header = b.line(r, 0), seq = b.line(r, 1), plus = b.line(r, 2),
                           qual = b.line(r, 3);
    const char* const begin = header.data();
    const std::size_t bytes = b.recordBytes(r);
    const std::size_t at = out.size();
    const std::size_t seqAt = at + header.size() + 1;
    const std::size_t length = cut == nullptr ? seq.size() : keptBytes(seq.size(), *cut);
    const WrittenRecord written{seqAt, seqAt + length + 1 + plus.size() + 1, length};
    if (header.size() + seq.size() + plus.size() + qual.size() + 4 != bytes) {  // carriage returns
        out.append(header).push_back('\n');
        appendCutLine(out, seq, cut != nullptr ? *cut : Regions());
        out.append(plus).push_back('\n');
        appendCutLine(out, qual, cut != nullptr ? *cut : Regions());
        return written;
    }
    // The record stands in the block as it is written: copy the pieces between the cuts.
    std::size_t cursor = 0;
    const auto skip = [&](std::size_t from, std::size_t length) {
        if (from > cursor) out.append(begin + cursor, from - cursor);
        cursor = std::max(cursor, from + length);
    };
    if (cut != nullptr) {
        const auto seqOffset = static_cast<std::size_t>(seq.data() - begin);
        const auto qualOffset = static_cast<std::size_t>(qual.data() - begin);
        for (const auto& [start, length] : *cut)
            skip(seqOffset + static_cast<std::size_t>(start), static_cast<std::size_t>(length));
        for (const auto& [start, length] : *cut)
            skip(qualOffset + static_cast<std::size_t>(start), static_cast<std::size_t>(length));
    }
    out.append(begin + cursor, bytes - cursor);
    return written;
}

// Asks for the first bytes of record r of block b to be brought into the cache.
void prefetchRecord(const RecordBlock& b, std::size_t r) {
    const char* p = b.text.data() + (r == 0 ? 0 : b.lineEnds[4 * r - 1] + 1);
    for (int line = 0; line < 5; ++line)
        __builtin_prefetch(p + 64 * line);
}

// Walks the records of a list of ranges in order.
class RangeWalk {
public:
    explicit RangeWalk(const std::vector<RecordRange>& ranges) : ranges_(ranges) {
        if (!ranges_.empty()) record_ = ranges_[0].begin;
    }
    // The block and record of the next record; false after the last.
    bool next(const RecordBlock*& block, std::size_t& record) {
        while (range_ < ranges_.size() && record_ >= ranges_[range_].end) {
            ++range_;
            if (range_ < ranges_.size()) record_ = ranges_[range_].begin;
        }
        if (range_ >= ranges_.size()) return false;
        block = ranges_[range_].block.get();
        record = record_++;
        return true;
    }

private:
    const std::vector<RecordRange>& ranges_;
    std::size_t range_ = 0;
    std::size_t record_ = 0;
};

}  // namespace

void SplitBarcode::routeBatch(const SplitBatch& batch, std::vector<std::string>& out1,
                              std::vector<std::string>& out2, std::vector<uint64_t>& slotReads,
                              RouteStatistics* stats, CodeTally* tally) {
    const auto outputs = static_cast<std::size_t>(std::max(outputFileCount, 1));
    out1.resize(outputs);
    out2.resize(pairedEnd ? outputs : 0);
    slotReads.assign(outputs, 0);
    // The pairs of each slot in input order (thread-local scratch, reached once: every access to a
    // thread_local in a shared library is a call).
    thread_local std::vector<std::vector<RoutedPair>> routedScratch;
    std::vector<std::vector<RoutedPair>>& routed = routedScratch;
    routed.resize(outputs);
    for (auto& pairs : routed)
        pairs.clear();
    thread_local std::vector<std::size_t> bytesScratch;
    std::vector<std::size_t>& slotBytes = bytesScratch;  // input text per slot and read end
    const std::size_t reads = pairedEnd ? 2 : 1;
    slotBytes.assign(outputs * reads, 0);
    // The barcode strings seen: decoded once each and counted here; added to the barcode
    // statistics by flushCodes (per batch when the caller keeps no tally across batches).
    CodeTally ownCodes;
    CodeTally& codes = tally != nullptr ? *tally : ownCodes;
    RangeWalk walk1(batch.read1), walk2(batch.read2);
    RoutedPair pair{};
    while (walk1.next(pair.block[0], pair.record[0])) {
        if (pairedEnd && !walk2.next(pair.block[1], pair.record[1])) break;
        const int slot = slotOf(pair, codes);
        const auto i = static_cast<std::size_t>(slot);
        ++slotReads[i];
        routed[i].push_back(pair);
        for (std::size_t r = 0; r < reads; ++r)
            slotBytes[i * reads + r] += pair.block[r]->recordBytes(pair.record[r]);
    }
    writeRouted(routed, slotBytes, out1, out2, stats);
    if (tally == nullptr || tally->size() >= kCodeTallyFlush) flushCodes(codes);
}

// The output slot of a pair: its barcode's slot, the ambiguous slot (when there is one) or 0 for
// undecoded pairs; the barcode string is counted into codes.
int SplitBarcode::slotOf(const RoutedPair& pair, CodeTally& codes) {
    const bool demultiplex =
        barcodeSettings.split_barcode && !barcodeSettings.barcodes.empty() && barcode != nullptr;
    if (!demultiplex) return 0;
    const std::size_t reads = pairedEnd ? 2 : 1;
    std::string& code = codes.text;
    code.clear();
    bool fits = true;
    bool coded = barcodeCodes_.usable();
    uint64_t letterCode = 1;
    const auto addPiece = [&](std::string_view seq, int start, int length) {
        if (start < 0 || static_cast<std::size_t>(start) + static_cast<std::size_t>(length) > seq.size()) {
            fits = false;
            return;
        }
        const std::string_view piece =
            seq.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
        code.append(piece);
        for (std::size_t i = 0; i < piece.size() && coded; ++i) {
            const unsigned digit = kCodeDigit[static_cast<unsigned char>(piece[i])];
            coded = digit < 5;
            letterCode = letterCode * 5 + digit;
        }
    };
    if (tailRegion) {
        const std::string_view seq = pair.block[reads - 1]->line(pair.record[reads - 1], 1);
        addPiece(seq, static_cast<int>(seq.size()) - kTailBarcodeLength, kTailBarcodeLength);
    } else {
        fits = barcodePositions.size() == reads;
        for (std::size_t r = 0; r < reads && fits; ++r) {
            const std::string_view seq = pair.block[r]->line(pair.record[r], 1);
            for (const auto& [start, length] : barcodePositions[r]) {
                addPiece(seq, start, length);
                if (!fits) break;
            }
        }
    }
    if (!fits) return 0;
    coded = coded && code.size() <= kMaxCodedLetters;
    int k = 0;
    if (coded) {
        k = codes.coded.count(barcodeCodes_, letterCode);
    } else {
        auto known = codes.strings.find(code);
        if (known == codes.strings.end()) {
            std::string key = code;
            const int result = barcode->findBarcodeNumber(code);  // may mask the string
            known = codes.strings.emplace(std::move(key), CodeCount{result, code, 0}).first;
        }
        ++known->second.count;
        k = known->second.result;
    }
    const int lastBarcode = lastBarcodeSlot();
    if (k == lastBarcode + 1 && hasAmbiguousFile == 1) return k;  // keeps its barcode bases
    return k >= 1 && k <= lastBarcode ? k : 0;
}

// Writes the routed pairs slot by slot: appends each record to its slot's text (one text written
// at a time, in input order; decoded pairs without their barcode bases) and, when stats is given,
// counts it into the slot's statistics while it is in the cache.
void SplitBarcode::writeRouted(const std::vector<std::vector<RoutedPair>>& routed,
                               const std::vector<std::size_t>& slotBytes, std::vector<std::string>& out1,
                               std::vector<std::string>& out2, RouteStatistics* stats) const {
    const std::size_t reads = pairedEnd ? 2 : 1;
    const int lastBarcode = lastBarcodeSlot();
    constexpr std::size_t kPrefetchAhead = 4;  // records
    Regions tail(1);
    for (std::size_t slot = 0; slot < routed.size(); ++slot) {
        const std::vector<RoutedPair>& pairs = routed[slot];
        const bool cut = static_cast<int>(slot) >= 1 && static_cast<int>(slot) <= lastBarcode;
        for (std::size_t r = 0; r < reads; ++r) {
            const std::size_t k = slot * reads + r;
            const bool counted = stats != nullptr && k < stats->full.size();
            if (counted && k + 1 < stats->full.size()) stats->compact[k + 1].prefetch();
            std::string& out = (r == 0 ? out1 : out2)[slot];
            out.reserve(out.size() + slotBytes[k]);
            const Regions* regions = nullptr;
            if (cut && tailRegion && r == reads - 1)
                regions = &tail;
            else if (cut && !tailRegion && r < barcodePositions.size() && !barcodePositions[r].empty())
                regions = &barcodePositions[r];
            for (std::size_t p = 0; p < pairs.size(); ++p) {
                if (p + kPrefetchAhead < pairs.size())
                    prefetchRecord(*pairs[p + kPrefetchAhead].block[r], pairs[p + kPrefetchAhead].record[r]);
                const RecordBlock& b = *pairs[p].block[r];
                const std::size_t record = pairs[p].record[r];
                if (regions == &tail) {
                    const auto length = static_cast<int>(b.line(record, 1).size());
                    tail[0] = {length - kTailBarcodeLength, kTailBarcodeLength};
                }
                const WrittenRecord w = appendRecord(out, b, record, regions);
                if (counted)  // line feeds excluded
                    stats->compact[k].addRead(out.data() + w.seqAt, w.length, out.data() + w.qualAt, w.length,
                                              stats->full[k]);
            }
        }
    }
}

// Adds the counted barcode strings to the barcode statistics (one lock) and empties the tally.
void SplitBarcode::flushCodes(CodeTally& codes) {
    codes.coded.flush(*barcode, barcodeCodes_);
    if (codes.strings.empty()) return;
    std::unordered_map<std::string, SequenceCount> counts;
    for (auto& [key, c] : codes.strings) {
        SequenceCount& total = counts[c.counted];
        total.barcodeNumber = c.result;
        total.count += c.count;
    }
    barcode->addSequenceCounts(counts);
    codes.strings.clear();
}

void SplitBarcode::RouteStatistics::flush() {
    for (std::size_t k = 0; k < full.size(); ++k)
        compact[k].flushInto(full[k]);
}

// Merges a routing thread's statistics into the run's: record slot * reads + r is read r + 1 of
// output slot `slot`. The merge does not depend on the order of the threads.
void SplitBarcode::mergeStatistics(const std::vector<FQ_STATINFO>& stats) {
    if (fqStat == nullptr) return;
    const std::size_t reads = pairedEnd ? 2 : 1;
    for (std::size_t k = 0; k < stats.size(); ++k)
        if (stats[k].readNum > 0)
            fqStat->synStatInfo(stats[k], static_cast<int>(k / reads), static_cast<int>(k % reads) + 1);
}

// Hands the batch's texts to the writer under the batch's number, so every file gets the batches
// in input order whichever routing thread finishes first; a stopped run gives the number up.
void SplitBarcode::handOver(SplitBatch& batch, std::vector<std::string>& out1,
                            std::vector<std::string>& out2) {
    std::string label = kBatchLabel;
    if (stop_.load() || !writeSucceeded.load())
        skipBlock(batch.number);
    else
        pushDataToBuffer(std::move(out1), std::move(out2), label, batch.number);
    for (auto& text : out1)
        text.clear();
    for (auto& text : out2)
        text.clear();
}

// Body of one routing thread: takes batches until none is left.
void SplitBarcode::routeBatches() {
    std::vector<std::string> out1, out2;
    std::vector<uint64_t> slotReads;
    // This thread's statistics, per output slot and read end, merged into the run's at its end.
    RouteStatistics stats(static_cast<std::size_t>(std::max(outputFileCount, 1)) * (pairedEnd ? 2 : 1));
    CodeTally codes;  // this thread's barcode strings, added to the statistics now and then
    const int lastBarcode = lastBarcodeSlot();
    while (auto batch = batches_->pop()) {
        const auto start = Clock::now();
        try {
            routeBatch(*batch, out1, out2, slotReads, &stats, &codes);
            uint64_t decoded = 0;
            for (int k = 1; k <= lastBarcode && k < static_cast<int>(slotReads.size()); ++k)
                decoded += slotReads[static_cast<std::size_t>(k)];
            pairsIn_ += batch->pairs;
            pairsDecoded_ += decoded;
            ledger->addBlock(batch->fovName, batch->pairs, 0, slotReads);
        } catch (const std::exception& e) {
            reportInputError("batch " + std::to_string(batch->number + 1) + " (FOV '" + batch->fovName +
                             "') could not be routed: " + e.what());
            for (auto& text : out1)
                text.clear();
            for (auto& text : out2)
                text.clear();
        }
        batch->read1.clear();  // the blocks go back as soon as nothing refers to them
        batch->read2.clear();
        TLOG_TIMING(logger) << "split barcode time: " << elapsedMs(start);
        handOver(*batch, out1, out2);
        if (!writeSucceeded.load()) stopAll();  // the writer has logged why; no new input is taken
    }
    try {
        stats.flush();
        mergeStatistics(stats.full);
        if (barcode != nullptr) flushCodes(codes);
    } catch (const std::exception& e) {
        reportInputError(std::string("fq stat error; the statistics are incomplete: ") + e.what());
    }
}

void SplitBarcode::process() {
    if (inputs_.readers[0] == nullptr) return;
    blocks_[0] = std::make_unique<BlockQueue>(readStop_);
    blocks_[1] = std::make_unique<BlockQueue>(readStop_);
    batches_ = std::make_unique<BatchQueue>(static_cast<std::size_t>(workerCount) + 1, stop_);
    std::vector<std::thread> threads;
    try {
        threads.emplace_back([this] { readInput(0); });
        if (pairedEnd) threads.emplace_back([this] { readInput(1); });
        threads.emplace_back([this] { cutBatches(); });
        for (int w = 0; w < workerCount; ++w)
            threads.emplace_back([this] { routeBatches(); });
    } catch (const std::exception& e) {
        reportInputError(std::string("cannot start the split threads: ") + e.what());
        stopAll();
        readStop_.store(true);
        batches_->close();
    }
    for (auto& t : threads)
        t.join();
}

// ---- End of run ----

// When more than half of the pairs stayed undecoded the barcode settings are likely wrong: says so
// with the likely causes. The run still succeeds.
void SplitBarcode::warnWhenMostlyUndecoded() {
    const bool demultiplex = barcodeSettings.split_barcode && !barcodeSettings.barcodes.empty();
    const uint64_t in = pairsIn_.load(), decoded = pairsDecoded_.load();
    if (!demultiplex || in == 0 || decoded * 2 >= in) return;
    const std::string unit = pairedEnd ? "read pairs" : "reads";
    std::string region;
    if (tailRegion) {
        region = std::string("the last ") + std::to_string(kTailBarcodeLength) + " bases of " +
                 (pairedEnd ? "read 2" : "each read") + " (the default; give the region with -b)";
    } else {
        for (const auto& r : barcodeSettings.split_info)
            region += (region.empty() ? "" : " and ") + std::string("cycles ") +
                      std::to_string(r.startCycle) + "-" + std::to_string(r.startCycle + r.length - 1);
        region += " of read 1 + read 2 (-b)";
    }
    char share[32];
    std::snprintf(share, sizeof share, "%.1f",
                  100.0 * static_cast<double>(in - decoded) / static_cast<double>(in));
    const std::string message =
        std::to_string(in - decoded) + " of " + std::to_string(in) + " " + unit + " (" + share +
        " %) matched no barcode. Likely causes: the barcode region (" + region + "), the orientation (" +
        (reverseBarcode ? "-r is given: try without it" : "try -r for the reverse complement") +
        "), or a barcode list that does not belong to this run. See BarcodeStat.txt and " +
        "SequenceStat.txt for the sequences found.";
    std::lock_guard<std::mutex> lock(reportMutex_);
    std::fprintf(stderr, "WARNING: %s\n", message.c_str());
    std::fflush(stderr);
    TLOG_WARNING(logger) << message;
}

int SplitBarcode::endFastq() {
    if (ended_) return endResult_;
    ended_ = true;
    bool ok = WriteFastqBase::endFastq() == 0;
    startBarcodeStatistics();  // written beside the report and the fqStat files
    ok = ok && writeRunReport(*this, "split");
    ok = dumpStatFile() == 0 && ok;
    warnWhenMostlyUndecoded();
    barcode.reset();
    if (!ok) writeSucceeded = false;
    // A run whose input could not be read whole leaves its outputs under temporary names.
    if (ok && !inputFailed.load() && !commitOutputs()) ok = false;
    endResult_ = ok ? 0 : -1;
    return endResult_;
}
