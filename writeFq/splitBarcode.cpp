#include "splitBarcode.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <ratio>
#include <utility>

#include "report.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock duration since start in the unit of Ratio; values below 0.01 are reported as 0.
template <typename Ratio>
double elapsedSince(Clock::time_point start) {
    const double v = std::chrono::duration<double, Ratio>(Clock::now() - start).count();
    return v < 0.01 ? 0 : v;
}

constexpr int kLinesPerRecord = 4;
constexpr std::size_t kFovIdLength = 8;  // C<3 digits>R<3 digits>
const char* const kBatchLabel = "test";  // gzip comment of every member of a split run

std::string lineAt(const std::string& path, long long line) {
    return path + ": line " + std::to_string(line) + ": ";
}

}  // namespace

// ---- Reading lines ----

LineRead readLine(gzFile file, std::string& line, int chunkBytes, std::string* error) {
    line.clear();
    const std::size_t chunk = static_cast<std::size_t>(std::max(chunkBytes, 2));
    bool got = false;
    for (;;) {
        const std::size_t have = line.size();
        line.resize(have + chunk);
        if (gzgets(file, &line[have], static_cast<int>(chunk)) == nullptr) {
            line.resize(have);
            break;
        }
        got = true;
        // gzgets stops after a line feed or when the piece is full; it ends the text with NUL.
        const char* piece = &line[have];
        const void* lf = std::memchr(piece, '\n', chunk - 1);
        if (lf != nullptr) {
            std::size_t end = have + static_cast<std::size_t>(static_cast<const char*>(lf) - piece);
            if (end > 0 && line[end - 1] == '\r')
                --end;
            line.resize(end);
            return LineRead::Line;
        }
        line.resize(have + std::strlen(piece));
    }
    int code = Z_OK;
    const char* message = gzerror(file, &code);
    if (code != Z_OK) {
        // Z_BUF_ERROR here means the compressed data ended inside a member.
        if (error != nullptr)
            *error = "gzip read error " + std::to_string(code) + " (" +
                     (message != nullptr ? message : "") + ")";
        line.clear();
        return LineRead::Error;
    }
    if (!got)
        return LineRead::End;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return LineRead::Line;  // the last line, without a line feed
}

bool readline(gzFile file, std::string& line, int maxLen) {
    std::string error;
    const LineRead r = readLine(file, line, maxLen, &error);
    if (r == LineRead::Error) {
        int code = Z_OK;
        const char* message = gzerror(file, &code);
        std::printf("read gz file error, error_code: %d error_msg: %s\n", code,
                    message != nullptr ? message : "");
    }
    return r == LineRead::Line;
}

// ---- Reading records ----

// Reads the lines of a gzip or plain file through a buffer of kBufferBytes: a line is handed out
// as a view into the buffer, or, when it runs past the buffer's end, into a gathering string.
class SplitBarcode::GzLineReader {
public:
    static constexpr std::size_t kBufferBytes = 1 << 18;  // 256 KiB of inflated text per read

    explicit GzLineReader(gzFile file) : file_(file), buffer_(kBufferBytes) {}

    // The next line without its line feed (and a carriage return before it), valid until the
    // next call. Returns Line, End, or Error with `error` set to zlib's code and message.
    LineRead next(std::string_view& line, std::string& error) {
        if (const char* lf = findLineFeed()) {
            line = take(lf);
            return LineRead::Line;
        }
        const bool partial = pos_ < end_;
        gathered_.assign(buffer_.data() + pos_, end_ - pos_);
        pos_ = end_;
        for (;;) {
            const int got = refill(error);
            if (got < 0)
                return LineRead::Error;
            if (got == 0) {
                if (!partial && gathered_.empty())
                    return LineRead::End;
                line = trimCarriageReturn(gathered_);  // the last line, without a line feed
                return LineRead::Line;
            }
            if (const char* lf = findLineFeed()) {
                gathered_.append(buffer_.data(), static_cast<std::size_t>(lf - buffer_.data()));
                pos_ = static_cast<std::size_t>(lf - buffer_.data()) + 1;
                line = trimCarriageReturn(gathered_);
                return LineRead::Line;
            }
            gathered_.append(buffer_.data(), end_);
            pos_ = end_;
        }
    }

private:
    const char* findLineFeed() const {
        return static_cast<const char*>(std::memchr(buffer_.data() + pos_, '\n', end_ - pos_));
    }
    std::string_view take(const char* lf) {
        const char* begin = buffer_.data() + pos_;
        pos_ = static_cast<std::size_t>(lf - buffer_.data()) + 1;
        return trimCarriageReturn(std::string_view(begin, static_cast<std::size_t>(lf - begin)));
    }
    static std::string_view trimCarriageReturn(std::string_view line) {
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        return line;
    }
    // Fills the buffer from the start. Returns the bytes read, 0 at the end, -1 on an error (a
    // gzip file that ends inside its data reports Z_BUF_ERROR at its end).
    int refill(std::string& error) {
        pos_ = end_ = 0;
        const int got = gzread(file_, buffer_.data(), static_cast<unsigned>(buffer_.size()));
        int code = Z_OK;
        const char* message = gzerror(file_, &code);
        if (got < 0 || (got == 0 && code != Z_OK)) {
            error = "gzip read error " + std::to_string(code) + " (" +
                    (message != nullptr ? message : "") + ")";
            return -1;
        }
        end_ = static_cast<std::size_t>(got);
        return got;
    }

    gzFile file_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;  // next unread byte
    std::size_t end_ = 0;  // bytes in the buffer
    std::string gathered_;
};

// Reads the four-line records of one FASTQ file and checks their shape; every problem is described
// with the file name and the line number (from 1).
class SplitBarcode::FastqRecordReader {
public:
    explicit FastqRecordReader(std::string path) : path_(std::move(path)) {}
    ~FastqRecordReader() {
        lines_.reset();
        if (file_ != nullptr)
            gzclose(file_);
    }
    FastqRecordReader(const FastqRecordReader&) = delete;
    FastqRecordReader& operator=(const FastqRecordReader&) = delete;

    // Returns true when the file is open; otherwise error() says why.
    bool open() {
        errno = 0;
        file_ = gzopen(path_.c_str(), "rb");
        if (file_ == nullptr) {
            const int err = errno;
            error_ = path_ + ": cannot open the FASTQ file: " +
                     (err != 0 ? std::strerror(err) : "out of memory");
            return false;
        }
        lines_ = std::make_unique<GzLineReader>(file_);
        return true;
    }

    // Reads the next record into `record` (cleared first, four lines). Returns Line for a record,
    // End when the file ends (only empty lines may follow the last record), Error for malformed or
    // unreadable input.
    LineRead next(LineBlock& record) {
        record.clear();
        const LineRead r = readHeader(record);
        if (r != LineRead::Line)
            return r;
        for (int i = 1; i < kLinesPerRecord; ++i)
            if (!readBodyLine(record, i))
                return LineRead::Error;
        if (record[2][0] != '+')
            return fail(lineNumber_ - 1, "the third line of a record does not start with '+'");
        if (record[1].size() != record[3].size())
            return fail(lineNumber_, "sequence of " + std::to_string(record[1].size()) +
                                         " bases but quality of " +
                                         std::to_string(record[3].size()) + " characters");
        return LineRead::Line;
    }

    long long lineNumber() const { return lineNumber_; }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }

private:
    LineRead fail(long long line, const std::string& what) {
        error_ = lineAt(path_, line) + what;
        return LineRead::Error;
    }

    LineRead readRaw(std::string_view& line) {
        std::string why;
        const LineRead r = lines_->next(line, why);
        if (r == LineRead::Line)
            ++lineNumber_;
        else if (r == LineRead::Error)
            fail(lineNumber_ + 1, why);
        return r;
    }

    // A header line; empty lines before it are allowed only when nothing but empty lines follows.
    LineRead readHeader(LineBlock& record) {
        long long firstEmpty = 0;
        std::string_view header;
        for (;;) {
            const LineRead r = readRaw(header);
            if (r != LineRead::Line)
                return r;
            if (!header.empty())
                break;
            if (firstEmpty == 0)
                firstEmpty = lineNumber_;
        }
        if (firstEmpty != 0)
            return fail(firstEmpty, "empty line");
        if (header[0] != '@')
            return fail(lineNumber_, "the record header does not start with '@'");
        record.push_back(header);
        return LineRead::Line;
    }

    bool readBodyLine(LineBlock& record, int index) {
        std::string_view line;
        const LineRead r = readRaw(line);
        if (r == LineRead::Error)
            return false;
        if (r == LineRead::End) {
            fail(lineNumber_, "the file ends inside a record (" + std::to_string(index) +
                                  " of its 4 lines read)");
            return false;
        }
        if (line.empty()) {
            fail(lineNumber_, "empty line");
            return false;
        }
        record.push_back(line);
        return true;
    }

    std::string path_;
    gzFile file_ = nullptr;
    std::unique_ptr<GzLineReader> lines_;
    long long lineNumber_ = 0;  // lines read so far
    std::string error_;
};

// ---- Construction and set-up ----

SplitBarcode::SplitBarcode() : WriteFastqBase() {}

SplitBarcode::SplitBarcode(const fastqParameters& params) : WriteFastqBase(params) {
    // The outputs are renamed into place once the statistics are written too (endFastq).
    deferCommit = true;
}

SplitBarcode::~SplitBarcode() = default;

int SplitBarcode::init(int slots) {
    const int rc = WriteFastqBase::init(slots, kSplitBufferBytes);
    if (rc != 0)
        return rc;
    threadNum = std::max(slots, 1);
    batchSlots.clear();
    batchSlots.resize(2);
    workSlots.clear();
    for (int i = 0; i < threadNum; ++i) {
        batchSlots[0].push_back(std::make_unique<BatchSlot>());
        batchSlots[1].push_back(std::make_unique<BatchSlot>());
        workSlots.push_back(std::make_unique<WorkSlot>());
    }
    return 0;
}

std::string SplitBarcode::fovIdOf(std::string_view header, std::size_t prefixLen) {
    if (header.size() < prefixLen + kFovIdLength)
        return std::string();
    const char* id = header.data() + prefixLen;
    auto digits = [](const char* p) {
        return std::isdigit(static_cast<unsigned char>(p[0])) &&
               std::isdigit(static_cast<unsigned char>(p[1])) &&
               std::isdigit(static_cast<unsigned char>(p[2]));
    };
    if (id[0] != 'C' || !digits(id + 1) || id[4] != 'R' || !digits(id + 5))
        return std::string();
    return std::string(id, kFovIdLength);
}

// ---- Status changes: always under slotMutex, so that a waiter never misses one ----

bool SplitBarcode::readerMustStop(uint64_t number) const {
    return !writeSucceeded.load() || number >= batchLimit.load();
}

void SplitBarcode::setBatchStatus(BatchSlot& slot, int status) {
    {
        std::lock_guard<std::mutex> lock(slotMutex);
        slot.status.store(status);
    }
    slotChanged.notify_all();
}

void SplitBarcode::setWorkStatus(WorkSlot& slot, int status) {
    {
        std::lock_guard<std::mutex> lock(slotMutex);
        slot.status.store(status);
    }
    slotChanged.notify_all();
}

void SplitBarcode::markReadDone(int end) {
    {
        std::lock_guard<std::mutex> lock(slotMutex);
        readDone[static_cast<std::size_t>(end)].store(true);
    }
    slotChanged.notify_all();
}

// Reports a problem on standard error and in the log and marks the run failed. The readers stop
// before batch number readUpTo (at once for 0; not at all for kReadOn).
void SplitBarcode::reportInputError(const std::string& message, uint64_t readUpTo) {
    {
        std::lock_guard<std::mutex> lock(reportMutex);
        std::fprintf(stderr, "ERROR: %s\n", message.c_str());
        std::fflush(stderr);
    }
    TLOG_ERROR(logger) << message;
    {
        std::lock_guard<std::mutex> lock(slotMutex);
        inputFailed.store(true);
        if (readUpTo < batchLimit.load())
            batchLimit.store(readUpTo);
    }
    slotChanged.notify_all();
}

// ---- Readers ----

// The first free batch slot of `end` for batch `number`, waiting while all are busy; -1 when the
// reader must stop.
int SplitBarcode::claimFreeBatchSlot(int end, uint64_t number) {
    auto& slots = batchSlots[static_cast<std::size_t>(end)];
    std::unique_lock<std::mutex> lock(slotMutex);
    for (;;) {
        if (readerMustStop(number))
            return -1;
        for (std::size_t s = 0; s < slots.size(); ++s)
            if (slots[s]->status.load() == 0)
                return static_cast<int>(s);
        slotChanged.wait_for(lock, std::chrono::microseconds(kSlotWaitMicros));
    }
}

void SplitBarcode::closeBatch(int end, int t, const std::string& fovId, uint64_t number,
                              double& lastCloseSeconds) {
    BatchSlot& slot = *batchSlots[static_cast<std::size_t>(end)][static_cast<std::size_t>(t)];
    slot.fovName = fovId;
    slot.batchNumber = number;
    const int length = slot.lines.size() > 1 ? static_cast<int>(slot.lines[1].size()) : 0;
    const double now = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    const double since = lastCloseSeconds == 0 ? 0 : now - lastCloseSeconds;
    lastCloseSeconds = now;
    TLOG_DEBUG(logger) << "new fov" << end << " " << fovId << " time " << (since < 0.01 ? 0 : since)
                       << " s " << slot.lines.size() << " cycle " << length << " pos " << t;
    setBatchStatus(slot, std::max(length, 1));
}

// Cuts the records of `reader` into batches: a batch ends where the FOV id changes or after
// maxBatchRecords records. When the file turns out malformed, the batch in hand is still handed on
// and the other reader reads on to the end of the batch of the same number, so the pairs read
// before the problem are written.
void SplitBarcode::readBatches(FastqRecordReader& reader, int end) {
    const std::size_t prefixLen = 1 + readPrefix.size();
    const std::size_t maxRecords = std::max<std::size_t>(maxBatchRecords, 1);
    auto& slots = batchSlots[static_cast<std::size_t>(end)];
    LineBlock record;
    int t = -1;
    std::string currentId;
    uint64_t number = 0;
    std::size_t batchRecords = 0, total = 0;
    double lastClose = 0;
    LineRead r;
    while ((r = reader.next(record)) == LineRead::Line) {
        std::string id = fovIdOf(record[0], prefixLen);
        if (t >= 0 && (id != currentId || batchRecords >= maxRecords)) {
            closeBatch(end, t, currentId, number++, lastClose);
            t = -1;
        }
        if (t < 0) {
            t = claimFreeBatchSlot(end, number);
            if (t < 0)
                return;  // stopped: nothing in hand
            slots[static_cast<std::size_t>(t)]->firstLine =
                reader.lineNumber() - (kLinesPerRecord - 1);
            currentId = std::move(id);
            batchRecords = 0;
        }
        auto& lines = slots[static_cast<std::size_t>(t)]->lines;
        lines.append(record);
        ++batchRecords;
        ++total;
        if (readerMustStop(number)) {
            lines.clear();  // no partner can come for it any more
            return;
        }
    }
    // On a malformed file the failure is marked before the batch cut short is closed, so that the
    // pairing thread never takes the short batch for a record-count mismatch.
    if (r == LineRead::Error)
        reportInputError(reader.error() + "; reading of this file stopped",
                         t >= 0 ? number + 1 : number);
    if (t >= 0)
        closeBatch(end, t, currentId, number, lastClose);
    if (r == LineRead::End && total == 0) {
        const std::string message = reader.path() + ": no complete FASTQ record in the file";
        std::fprintf(stderr, "WARNING: %s\n", message.c_str());
        TLOG_WARNING(logger) << message;
    }
}

void SplitBarcode::readFastq(std::string& path, int end) {
    if (end != 0 && end != 1) {
        TLOG_ERROR(logger) << "readFastq: no read end " << end;
        return;
    }
    if (end == 1 && !pairedEnd) {
        if (!path.empty()) {
            TLOG_WARNING(logger) << "single-end run: the read 2 file " << path << " is not read";
        }
        markReadDone(1);
        return;
    }
    const auto start = Clock::now();
    {
        std::lock_guard<std::mutex> lock(slotMutex);
        inputPaths[static_cast<std::size_t>(end)] = path;
    }
    try {
        FastqRecordReader reader(path);
        if (reader.open())
            readBatches(reader, end);
        else
            reportInputError(reader.error(), 0);
    } catch (const std::exception& e) {
        reportInputError(path + ": reading stopped: " + e.what(), 0);
    }
    TLOG_INFO(logger) << "read fastq file" << end + 1
                      << " time(s): " << elapsedSince<std::ratio<1>>(start);
    markReadDone(end);
}

// ---- Pairing ----

// Where the batches of one position are: slot indices, -1 when not (yet) closed.
struct SplitBarcode::PairSearch {
    int read1 = -1;
    int read2 = -1;
};

// Call with slotMutex held.
SplitBarcode::PairSearch SplitBarcode::findPair(uint64_t number) {
    PairSearch found;
    for (int end = 0; end < (pairedEnd ? 2 : 1); ++end) {
        const auto& slots = batchSlots[static_cast<std::size_t>(end)];
        for (std::size_t s = 0; s < slots.size(); ++s) {
            if (slots[s]->status.load() != 0 && slots[s]->batchNumber == number) {
                (end == 0 ? found.read1 : found.read2) = static_cast<int>(s);
                break;
            }
        }
    }
    return found;
}

// Call with slotMutex held: where a batch came from, for messages.
std::string SplitBarcode::batchPlace(int end, int slot) {
    const BatchSlot& b = *batchSlots[static_cast<std::size_t>(end)][static_cast<std::size_t>(slot)];
    return "FOV '" + b.fovName + "' of read " + std::to_string(end + 1) + " (" +
           inputPaths[static_cast<std::size_t>(end)] + ", from line " +
           std::to_string(b.firstLine) + ")";
}

// Call with slotMutex held and both batches of position `number` found. Returns an empty string
// when they can be paired, else what is wrong. After an earlier failure, batches of one FOV with
// different record counts (the one cut short by a malformed file) are paired up to the shorter
// one (handOver cuts the longer).
std::string SplitBarcode::pairProblem(const PairSearch& found, uint64_t number) {
    if (!pairedEnd)
        return std::string();
    const BatchSlot& b1 = *batchSlots[0][static_cast<std::size_t>(found.read1)];
    const BatchSlot& b2 = *batchSlots[1][static_cast<std::size_t>(found.read2)];
    if (b1.fovName != b2.fovName)
        return batchPlace(0, found.read1) + " has no partner: batch " + std::to_string(number + 1) +
               " of read 2 is " + batchPlace(1, found.read2);
    if (b1.lines.size() != b2.lines.size() && batchLimit.load() == kReadOn)
        return batchPlace(0, found.read1) + " holds " +
               std::to_string(b1.lines.size() / kLinesPerRecord) + " records but read 2 holds " +
               std::to_string(b2.lines.size() / kLinesPerRecord) +
               " of it: records without partner";
    return std::string();
}

// Call with slotMutex held: the batch found has no partner, its other reader having ended.
std::string SplitBarcode::missingPartner(const PairSearch& found) {
    if (found.read1 >= 0)
        return batchPlace(0, found.read1) + " has no partner: read 2 (" + inputPaths[1] +
               ") has no more records";
    return batchPlace(1, found.read2) + " has no partner: read 1 (" + inputPaths[0] +
           ") has no more records";
}

// Ends the pairing on a problem (lock held on entry, released here). After an earlier failure the
// problem is its consequence and is only logged.
void SplitBarcode::failPairing(std::unique_lock<std::mutex>& lock, const std::string& problem) {
    const bool earlier = batchLimit.load() != kReadOn;
    lock.unlock();
    if (earlier) {
        TLOG_WARNING(logger) << "after the failure above, not written: " << problem;
    } else {
        reportInputError(problem + "; the run stops", 0);
    }
}

// Call with slotMutex held: the first free work slot, or -1.
int SplitBarcode::freeWorkSlot() {
    for (std::size_t w = 0; w < workSlots.size(); ++w)
        if (workSlots[w]->status.load() == 0)
            return static_cast<int>(w);
    return -1;
}

// Moves the batches of `found` into free work slot w, marks it busy and frees the batch slots.
// The pairing thread owns all three while it does so.
void SplitBarcode::handOver(const PairSearch& found, int w) {
    WorkSlot& work = *workSlots[static_cast<std::size_t>(w)];
    BatchSlot& b1 = *batchSlots[0][static_cast<std::size_t>(found.read1)];
    work.read1Lines.swap(b1.lines);
    b1.lines.clear();
    work.read2Lines.clear();
    int status = b1.status.load();
    BatchSlot* b2 = nullptr;
    if (pairedEnd) {
        b2 = batchSlots[1][static_cast<std::size_t>(found.read2)].get();
        work.read2Lines.swap(b2->lines);
        b2->lines.clear();
        status += b2->status.load();
        const std::size_t n = std::min(work.read1Lines.size(), work.read2Lines.size());
        work.read1Lines.resize(n);
        work.read2Lines.resize(n);
    }
    work.fovName = b1.fovName;
    TLOG_DEBUG(logger) << "prepare fov " << work.fovName << " 0:" << found.read1
                       << " 1:" << (pairedEnd ? found.read2 : 0);
    setWorkStatus(work, std::max(status, 1));
    if (b2 != nullptr) {
        b2->fovName.clear();
        setBatchStatus(*b2, 0);
    }
    b1.fovName.clear();
    setBatchStatus(b1, 0);
}

// Hands the batches on in file order until every reader has ended and every batch is handed on,
// a problem ends the pairing, or writing has failed.
void SplitBarcode::pairBatches() {
    uint64_t number = 0;
    std::unique_lock<std::mutex> lock(slotMutex);
    for (;;) {
        if (!writeSucceeded.load())
            return;  // the writer has logged why; no new input is taken
        // The flags are read before the slots: a reader closes its last batch before it ends.
        const bool ended1 = readDone[0].load();
        const bool ended2 = !pairedEnd || readDone[1].load();
        const PairSearch found = findPair(number);
        const bool have1 = found.read1 >= 0;
        const bool have2 = !pairedEnd || found.read2 >= 0;
        if (have1 && have2) {
            const std::string problem = pairProblem(found, number);
            if (!problem.empty())
                return failPairing(lock, problem);
            const int w = freeWorkSlot();
            if (w >= 0) {
                lock.unlock();
                handOver(found, w);
                lock.lock();
                ++number;
                continue;
            }
        } else if (!have1 && ended1 && (!pairedEnd || (found.read2 < 0 && ended2))) {
            return;  // every batch handed on
        } else if ((have1 && ended2) || (found.read2 >= 0 && ended1)) {
            return failPairing(lock, missingPartner(found));
        }
        slotChanged.wait_for(lock, std::chrono::microseconds(kSlotWaitMicros));
    }
}

void SplitBarcode::waitWorkSlotsFree() {
    std::unique_lock<std::mutex> lock(slotMutex);
    while (freeWorkSlotCount() != workSlots.size())
        slotChanged.wait_for(lock, std::chrono::microseconds(kSlotWaitMicros));
}

// Call with slotMutex held.
std::size_t SplitBarcode::freeWorkSlotCount() {
    std::size_t n = 0;
    for (const auto& w : workSlots)
        n += w->status.load() == 0 ? 1 : 0;
    return n;
}

void SplitBarcode::decodePE() {
    try {
        pairBatches();
    } catch (const std::exception& e) {
        reportInputError(std::string("pairing of the read batches stopped: ") + e.what(), 0);
    }
    // decodeDone ends the driver's dispatching: first let the tasks route what was handed on.
    waitWorkSlotsFree();
    {
        std::lock_guard<std::mutex> lock(slotMutex);
        decodeDone.store(true);
    }
    slotChanged.notify_all();
}

// ---- Routing ----

std::vector<bool> SplitBarcode::getReadyDataIndex(int n) {
    std::vector<bool> busy(static_cast<std::size_t>(std::max(n, 0)), false);
    for (std::size_t i = 0; i < busy.size() && i < workSlots.size(); ++i)
        busy[i] = workSlots[i]->status.load() != 0;
    return busy;
}

void SplitBarcode::run(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= workSlots.size()) {
        TLOG_ERROR(logger) << "run: no work slot " << index;
        return;
    }
    WorkSlot& slot = *workSlots[static_cast<std::size_t>(index)];
    {
        std::unique_lock<std::mutex> lock(slotMutex);
        while (slot.status.load() == 0) {
            if (decodeDone.load())
                return;
            slotChanged.wait_for(lock, std::chrono::microseconds(kSlotWaitMicros));
        }
    }
    try {
        if (writeSucceeded.load())  // after a failed write no new input is taken
            splitSingleFov(index);
    } catch (const std::exception& e) {
        reportInputError("FOV '" + slot.fovName + "' could not be routed: " + e.what(), kReadOn);
    }
    slot.read1Lines.clear();  // the memory goes back to a reader with the next hand-over
    slot.read2Lines.clear();
    setWorkStatus(slot, 0);
}

namespace {

void appendRecord(std::string& out, std::string_view header, const std::string& seq,
                  std::string_view plus, const std::string& qual) {
    out.append(header).push_back('\n');
    out.append(seq).push_back('\n');
    out.append(plus).push_back('\n');
    out.append(qual).push_back('\n');
}

}  // namespace

// Appends every complete record of the slot to the output of its barcode (read 2 to the same
// output as its read 1).
void SplitBarcode::routeRecords(WorkSlot& slot, std::vector<std::string>& out1,
                                std::vector<std::string>& out2) {
    auto& r1 = slot.read1Lines;
    auto& r2 = slot.read2Lines;
    const std::size_t reads = pairedEnd ? 2 : 1;
    std::vector<std::string> seqs(reads), quals(reads);
    const int outputs = static_cast<int>(out1.size());
    for (std::size_t at = 0; at + 3 < r1.size() && (!pairedEnd || at + 3 < r2.size());
         at += kLinesPerRecord) {
        seqs[0].assign(r1[at + 1]);
        quals[0].assign(r1[at + 3]);
        if (pairedEnd) {
            seqs[1].assign(r2[at + 1]);
            quals[1].assign(r2[at + 3]);
        }
        int o = split_barcode(seqs, quals, barcodePositions);
        if (o < 0 || o >= outputs)
            o = 0;
        ++slot.slotReads[static_cast<std::size_t>(o)];
        appendRecord(out1[static_cast<std::size_t>(o)], r1[at], seqs[0], r1[at + 2], quals[0]);
        if (pairedEnd)
            appendRecord(out2[static_cast<std::size_t>(o)], r2[at], seqs[1], r2[at + 2], quals[1]);
    }
}

// Counts the routed text into the statistics. Returns false (reported) when counting failed.
bool SplitBarcode::countStatistics(std::vector<std::string>& out1, std::vector<std::string>& out2) {
    if (fqStat == nullptr)
        return true;
    try {
        for (std::size_t o = 0; o < out1.size(); ++o) {
            if (out1[o].empty())
                continue;
            fqStat->StatInfo(out1[o], static_cast<int>(o), 1);
            if (pairedEnd)
                fqStat->StatInfo(out2[o], static_cast<int>(o), 2);
        }
    } catch (const std::exception& e) {
        TLOG_ERROR(logger) << "fq stat error: " << e.what();
        return false;
    }
    return true;
}

void SplitBarcode::splitSingleFov(int index) {
    const auto start = Clock::now();
    WorkSlot& slot = *workSlots[static_cast<std::size_t>(index)];
    const std::size_t r = slot.read1Lines.size();
    const std::size_t s = slot.read2Lines.size();
    if (r == 0 || (pairedEnd && r != s)) {
        TLOG_WARNING(logger) << "splitSingleFov size error: " << r << " " << s;
        if (r != s)
            reportInputError("FOV '" + slot.fovName + "': read 1 and read 2 batches of " +
                                 std::to_string(r) + " and " + std::to_string(s) +
                                 " lines cannot be paired; not written",
                             kReadOn);
        return;
    }
    const auto outputs = static_cast<std::size_t>(std::max(outputFileCount, 1));
    auto& out1 = slot.read1Texts;
    auto& out2 = slot.read2Texts;
    out1.resize(outputs);
    out2.resize(pairedEnd ? outputs : 0);
    // About 3 bytes of text per base (header, plus line and quality included), spread evenly; the
    // texts keep their memory from the slot's earlier batches.
    const std::size_t share = outputs * kLinesPerRecord;
    for (auto& text : out1)
        text.reserve(static_cast<std::size_t>(std::max(read1Length, 0)) * 3 * r / share);
    for (auto& text : out2)
        text.reserve(static_cast<std::size_t>(std::max(read2Length, 0)) * 3 * s / share);

    slot.slotReads.assign(outputs, 0);
    routeRecords(slot, out1, out2);
    uint64_t routed = 0;
    for (uint64_t n : slot.slotReads)
        routed += n;
    ledger->addBlock(slot.fovName, routed, 0, slot.slotReads);
    // The records are written even when counting failed; the run fails for its statistics.
    if (!countStatistics(out1, out2))
        reportInputError("FOV '" + slot.fovName + "': fq stat error; its statistics are incomplete",
                         kReadOn);
    TLOG_TIMING(logger) << "split barcode time: " << elapsedSince<std::milli>(start);
    std::string label = kBatchLabel;
    pushDataToBuffer(std::move(out1), std::move(out2), label);  // hands over the texts themselves
    for (auto& text : out1)
        text.clear();
    for (auto& text : out2)
        text.clear();
}

// ---- End of run ----

// Writes the fqStat file of every output and the whole-run statistics. Returns 0, or -1 when a file
// could not be written.
int SplitBarcode::writeStatistics() {
    if (fqStat == nullptr)
        return 0;
    int rc = 0;
    for (int o = 0; o < outputFileCount; ++o) {
        if (fqStat->writeStatFile(o, 1) != 0)
            rc = -1;
        if (pairedEnd && fqStat->writeStatFile(o, 2) != 0)
            rc = -1;
    }
    fqStat->synAllStatInfo(fqStatInfos, outputFileCount - hasAmbiguousFile - discardFlag - 1);
    for (auto& total : fqStatInfos)
        if (fqStat->writeAllfqStatFile(total) != 0)
            rc = -1;
    delete fqStat;
    fqStat = nullptr;
    return rc;
}

int SplitBarcode::endFastq() {
    if (ended)
        return endResult;
    ended = true;
    bool ok = WriteFastqBase::endFastq() == 0;
    ok = ok && writeRunReport(*this, "split");
    if (writeStatistics() != 0) {
        TLOG_ERROR(logger) << "writing the fqStat files failed";
        ok = false;
    }
    if (barcodeSettings.split_barcode && barcode != nullptr) {
        const std::string dir = outPath.empty() ? "." : outPath;
        if (barcode->statInfo(dir, &outputCommit) != 0) {
            TLOG_ERROR(logger) << "writing BarcodeStat.txt and SequenceStat.txt in " << dir
                               << " failed";
            ok = false;
        }
        if (fileList != nullptr) {
            std::fprintf(fileList, "BarcodeStat,%s\n", (dir + "/BarcodeStat.txt").c_str());
            std::fprintf(fileList, "SequenceStat,%s\n", (dir + "/SequenceStat.txt").c_str());
        }
    }
    if (fileList != nullptr) {
        if (std::fclose(fileList) != 0)
            ok = false;
        fileList = nullptr;
    }
    delete barcode;
    barcode = nullptr;
    workSlots.clear();
    batchSlots.clear();
    if (!ok)
        writeSucceeded = false;
    // A run whose input could not be read whole leaves its outputs under temporary names.
    if (ok && !inputFailed.load() && !commitOutputs())
        ok = false;
    endResult = ok ? 0 : -1;
    return endResult;
}
