#include "calToFastq.h"
#include "merge.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <utility>
#include <stdexcept>

#include "Utils.h"
#include "fovName.h"
#include "runChecks.h"
#include "report.h"
#include "tileDecode.h"

extern const char BASE[5] = "ACGT";

namespace {

namespace fs = std::filesystem;
using Clock = ElapsedClock;

// Readers and converters poll their slots this often (a notify wakes them at once).
constexpr auto kSlotPollPeriod = std::chrono::milliseconds(1);

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
int16_t le16(const unsigned char* p) {
    return static_cast<int16_t>(uint16_t(p[0]) | uint16_t(p[1]) << 8);
}

// The fixed part of a CAL header as stored, and the table when flagged.
struct RawHead {
    uint32_t dnbNumber = 0;
    int16_t cycleNumber = 0;
    int16_t flag = 0;
    uint8_t table[kCalQualityTableSize] = {};
};

// Reads the 8 fixed bytes and, when flagged, the quality table. Returns "" or the reason.
std::string readRawHead(FILE* f, const std::string& path, RawHead& h) {
    unsigned char fixed[kCalPlainHeadSize];
    const size_t got = std::fread(fixed, 1, sizeof fixed, f);
    if (got != sizeof fixed) {
        std::ostringstream os;
        os << "bad cal file " << path << ": header cut short (" << got << " of " << sizeof fixed << " bytes"
           << (got == 0 ? ", empty file)" : ")");
        return os.str();
    }
    h.dnbNumber = le32(fixed);
    h.cycleNumber = le16(fixed + 4);
    h.flag = le16(fixed + 6);
    if (h.flag <= 0) return "";
    const size_t gotTable = std::fread(h.table, 1, sizeof h.table, f);
    if (gotTable != sizeof h.table) {
        std::ostringstream os;
        os << "bad cal file " << path << ": quality table cut short (" << gotTable << " of " << sizeof h.table
           << " bytes)";
        return os.str();
    }
    return "";
}

int twoBitModeOf(const RawHead& h) {
    return h.flag > 0 && h.table[4] == 0 ? 1 : 0;
}

// Opens a CAL file for reading; "" or the reason (naming the file). Only a regular file is read:
// the open does not wait (a FIFO would block it for ever) and anything else is refused.
std::string openCalFile(const std::string& path, FilePtr& f) {
    const std::string cannot = "Error: Cannot open the  one cycle call file to read: " + path;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return cannot + " (" + std::strerror(errno) + ")";
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode)) return cannot + " is a directory";
        return cannot + " is not a regular file (a FIFO, socket or device is not read)";
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    f.reset(::fdopen(fd, "rb"));
    if (!f) {
        const int err = errno;
        ::close(fd);
        return cannot + " (" + std::strerror(err) + ")";
    }
    return "";
}

std::string tableText(const uint8_t* t) {
    std::ostringstream os;
    os << "{" << int(t[0]) << "," << int(t[1]) << "," << int(t[2]) << "," << int(t[3]) << "}";
    return os.str();
}

// Checks a file's header against the run's; "" or the reason.
std::string checkAgainstRun(const RawHead& h, const std::string& path, const CalLoadSettings& s) {
    std::ostringstream os;
    const CalFileHead& run = s.head;
    if (h.dnbNumber != run.dnbNumber) {
        os << "bad cal file " << path << ": DNB number " << h.dnbNumber << " differs from the run's "
           << run.dnbNumber;
    } else if ((h.flag > 0) != (run.qualityTableFlag > 0) || twoBitModeOf(h) != run.twoBitMode) {
        os << "bad cal file " << path << ": encoding (quality-table flag " << h.flag << ", 2-bit mode "
           << twoBitModeOf(h) << ") differs from the run's (quality-table flag " << run.qualityTableFlag
           << ", 2-bit mode " << run.twoBitMode << ")";
    } else if (run.twoBitMode && !std::equal(h.table, h.table + 4, run.qualityTable)) {
        os << "bad cal file " << path << ": quality table " << tableText(h.table)
           << " differs from the run's " << tableText(run.qualityTable);
    } else if (h.cycleNumber < calCyclesNeeded(s)) {
        os << "error writeFq parameter, real cycle in fq:" << h.cycleNumber
           << " user input cycle:" << calCyclesNeeded(s) << ", cal file: " << path;
    }
    return os.str();
}

// Runs of file cycles (0-based start, count) to load: all needed cycles minus the dropped ones.
std::vector<std::pair<int, int>> cycleRuns(const CalLoadSettings& s) {
    std::vector<int> dropped;
    if (s.endCycleRead1) dropped.push_back(s.endCycleRead1 - 1);
    if (s.endCycleRead2) dropped.push_back(s.endCycleRead2 - 1);
    std::sort(dropped.begin(), dropped.end());
    std::vector<std::pair<int, int>> runs;
    int start = 0;
    for (int d : dropped) {
        runs.emplace_back(start, d - start);
        start = d + 1;
    }
    runs.emplace_back(start, calCyclesNeeded(s) - start);
    return runs;
}

// Reads the kept cycle blocks back to back into `buffer`; "" or the reason.
std::string readCycleBlocks(FILE* f, const std::string& path, long dataStart, size_t blockSize,
                            const CalLoadSettings& s, unsigned char* buffer) {
    size_t filled = 0;
    for (const auto& [first, count] : cycleRuns(s)) {
        const size_t want = size_t(count) * blockSize;
        if (want == 0) continue;
        const long offset = dataStart + static_cast<long>(size_t(first) * blockSize);
        size_t got = 0;
        if (std::fseek(f, offset, SEEK_SET) == 0) got = std::fread(buffer + filled, 1, want, f);
        if (got != want) {
            std::ostringstream os;
            os << "fread cal file error,err code : " << got << ", cal file: " << path
               << " is cut short in cycle block " << first + got / blockSize + 1 << " (read " << got << " of "
               << want << " bytes)";
            return os.str();
        }
        filled += want;
    }
    return "";
}

// The whole load; "" on success or the reason.
std::string loadCalFile(const std::string& path, unsigned char* buffer, size_t bufferBytes,
                        const CalLoadSettings& s) {
    const std::string badSettings = checkEndCycles(s);
    if (!badSettings.empty()) return "cannot load cal file " + path + ": " + badSettings;
    FilePtr f;
    std::string why = openCalFile(path, f);
    if (!why.empty()) return why;
    RawHead h;
    why = readRawHead(f.get(), path, h);
    if (why.empty()) why = checkAgainstRun(h, path, s);
    if (!why.empty()) return why;
    const size_t blockSize = calBlockSize(s.head.dnbNumber, s.head.twoBitMode);
    if (size_t(s.totalCycles) * blockSize > bufferBytes) {
        std::ostringstream os;
        os << "cannot load cal file " << path << ": " << s.totalCycles << " cycles of " << blockSize
           << " bytes do not fit the slot buffer of " << bufferBytes << " bytes";
        return os.str();
    }
    const long dataStart = h.flag > 0 ? kCalTableHeadSize : kCalPlainHeadSize;
    return readCycleBlocks(f.get(), path, dataStart, blockSize, s, buffer);
}

}  // namespace

uint32_t getDnbNumberFromCalFile(const std::string& path) {
    FilePtr f(std::fopen(path.c_str(), "rb"));
    unsigned char bytes[4];
    if (!f || std::fread(bytes, 1, sizeof bytes, f.get()) != sizeof bytes) return 0xFFFFFFFFu;
    return le32(bytes);
}

bool parseCalFileHead(const std::string& path, CalFileHead& head, std::string* why) {
    head.qualityTableFlag = -1;
    head.twoBitMode = 0;
    FilePtr f;
    std::string reason = openCalFile(path, f);
    RawHead h;
    if (reason.empty()) reason = readRawHead(f.get(), path, h);
    if (!reason.empty()) {
        if (why) *why = reason;
        return false;
    }
    head.dnbNumber = h.dnbNumber;
    head.cycleNumber = h.cycleNumber;
    if (h.flag > 0) {
        std::copy(h.table, h.table + kCalQualityTableSize, head.qualityTable);
        head.twoBitMode = static_cast<int16_t>(twoBitModeOf(h));
    } else {
        for (int k = 0; k <= 40; ++k)
            head.qualityTable[k] = static_cast<uint8_t>(k);
    }
    // Set last: a flag of 0 or more marks the record as usable.
    head.qualityTableFlag = h.flag < 0 ? 0 : h.flag;
    return true;
}

namespace {

// What a CAL file's layout is judged by: DNB number, table present, 2-bit mode and, in 2-bit mode,
// the Phred values of the four codes.
std::vector<int> layoutKey(const CalFileHead& h) {
    std::vector<int> key = {static_cast<int>(h.dnbNumber & 0xFFFF), static_cast<int>(h.dnbNumber >> 16),
                            h.qualityTableFlag > 0, h.twoBitMode};
    if (h.twoBitMode) key.insert(key.end(), h.qualityTable, h.qualityTable + 4);
    return key;
}

}  // namespace

int findRunCalHeader(const std::string& calPath, const std::vector<fovInfo>& fovs, CalFileHead& head,
                     int* others) {
    struct Layout {
        CalFileHead first;
        int count = 0;
        size_t order = 0;
    };
    std::map<std::vector<int>, Layout> layouts;
    int usable = 0;
    for (const fovInfo& fov : fovs) {
        const std::string path = calPath + "/" + calFovName(fov) + ".cal";
        std::error_code ec;
        if (!fs::exists(path, ec)) continue;
        CalFileHead h;
        if (!parseCalFileHead(path, h)) continue;
        ++usable;
        Layout& l = layouts[layoutKey(h)];
        if (l.count++ == 0) {
            l.first = h;
            l.order = layouts.size();
        }
    }
    const Layout* best = nullptr;
    for (const auto& entry : layouts) {
        const Layout& l = entry.second;
        if (!best || l.count > best->count || (l.count == best->count && l.order < best->order)) best = &l;
    }
    if (others) *others = best ? usable - best->count : 0;
    if (!best) {
        head.qualityTableFlag = -1;
        return 0;
    }
    head = best->first;
    return usable;
}

size_t calBlockSize(uint32_t dnbNumber, int twoBitMode) {
    const size_t calls = twoBitMode ? (size_t(dnbNumber) + 1) / 2 : size_t(dnbNumber);
    return kCalBlockPrefixSize + calls;
}

std::string calFovName(const fovInfo& fov) {
    return fovName(fov.col, fov.row);
}

int calCyclesNeeded(const CalLoadSettings& s) {
    return s.totalCycles + (s.endCycleRead1 != 0) + (s.endCycleRead2 != 0);
}

std::string checkEndCycles(const CalLoadSettings& s) {
    const int needed = calCyclesNeeded(s);
    std::ostringstream os;
    if (s.totalCycles < 1) {
        os << "total cycles " << s.totalCycles << " is not positive";
    } else if (s.endCycleRead1 < 0 || s.endCycleRead1 > needed) {
        os << "end cycle of read 1 (" << s.endCycleRead1 << ") lies outside cycles 1-" << needed;
    } else if (s.endCycleRead2 < 0 || s.endCycleRead2 > needed) {
        os << "end cycle of read 2 (" << s.endCycleRead2 << ") lies outside cycles 1-" << needed;
    } else if (s.endCycleRead1 && s.endCycleRead2 && s.endCycleRead1 >= s.endCycleRead2) {
        os << "end cycle of read 1 (" << s.endCycleRead1 << ") does not lie before that of read 2 ("
           << s.endCycleRead2 << ")";
    }
    return os.str();
}

int readAllCycleCal(const std::string& path, unsigned char* buffer, size_t bufferBytes,
                    const CalLoadSettings& s, Tarn::Log::Logger& log, std::string* why) {
    const std::string reason = loadCalFile(path, buffer, bufferBytes, s);
    if (reason.empty()) return s.totalCycles;
    TLOG_WARNING(log) << reason;
    if (why) *why = reason;
    return -1;
}

// ---- read slots ----------------------------------------------------------------------------

CalReadSlots::CalReadSlots(std::string calPath, std::vector<fovInfo> fovList, const CalLoadSettings& settings,
                           Tarn::Log::Logger& log, int slotCount)
    : calPath_(std::move(calPath)), fovList_(std::move(fovList)), settings_(settings), log_(log) {
    std::reverse(fovList_.begin(), fovList_.end());
    fovCount_ = fovList_.size();
    slotCount_ = std::max(slotCount, 1);
    slots_ = std::make_unique<ReadSlot[]>(size_t(slotCount_));
    const int cycles = std::max(settings.totalCycles, 0);
    bufferBytes_ = size_t(cycles) * calBlockSize(settings.head.dnbNumber, settings.head.twoBitMode);
    for (int i = 0; i < slotCount_; ++i)
        slots_[i].buffer.assign(bufferBytes_, 0);
}

bool CalReadSlots::takeNextFov(fovInfo& fov, std::size_t& index) {
    std::lock_guard<std::mutex> lock(fovMutex_);
    if (fovList_.empty()) return false;
    index = fovCount_ - fovList_.size();
    fov = fovList_.back();
    fovList_.pop_back();
    return true;
}

void CalReadSlots::waitForSignal() {
    std::unique_lock<std::mutex> lock(signalMutex_);
    signal_.wait_for(lock, kSlotPollPeriod);
}

namespace {
void notifyAll(std::mutex& m, std::condition_variable& cv) {
    { std::lock_guard<std::mutex> lock(m); }
    cv.notify_all();
}
}  // namespace

// Records a FOV that is not converted: in the ledger and, as it costs the run reads, on standard
// error. An absent file (a FOV outside the imaged area) is named too, but not counted as dropped.
void CalReadSlots::reportFov(const std::string& fov, const std::string& reason, bool absent) {
    if (!absent) ++dropped_;
    if (ledger_ != nullptr) {
        ledger_->dropFov(fov, reason);
        ledger_->addUnitsDone(1);  // a dropped FOV is done too, for progress
    }
    printRunError(std::string(absent ? "FOV " + fov + " skipped: " : "FOV " + fov + " dropped: ") + reason);
}

// Returns true when the FOV was loaded into the slot.
bool CalReadSlots::loadInto(ReadSlot& slot, const fovInfo& fov, std::size_t index) {
    const std::string name = calFovName(fov);
    const std::string path = calPath_ + "/" + name + ".cal";
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) {
        TLOG_WARNING(log_) << "not exists cal file:" << path;
        reportFov(name, "no CAL file " + path, true);
        return false;
    }
    slot.status = SLOT_BUSY;
    const auto start = Clock::now();
    std::string why;
    const int rc = readAllCycleCal(path, slot.buffer.data(), slot.buffer.size(), settings_, log_, &why);
    if (rc < 0) {
        slot.fovName.clear();
        slot.status = SLOT_FREE;
        TLOG_INFO(log_) << "fail read cal file:" << path;
        reportFov(name, why, false);
        return false;
    }
    slot.fovName = name;
    slot.fovIndex = index;
    ++loaded_;
    slot.status = SLOT_LOADED;
    notifyAll(signalMutex_, signal_);
    TLOG_INFO(log_) << "Read cal file: " << path << " time: " << elapsedMs(start);
    return true;
}

void CalReadSlots::preReadCalFiles(unsigned short slot, const std::atomic<bool>& writeSucceeded) {
    if (slot >= slotCount_) return;
    ReadSlot& mine = slots_[slot];
    for (;;) {
        if (!writeSucceeded.load()) {
            TLOG_WARNING(log_) << "status error, do not read cal files!";
            return;
        }
        {
            std::lock_guard<std::mutex> lock(fovMutex_);
            if (fovList_.empty()) return;
        }
        if (mine.status.load() != SLOT_FREE) {
            waitForSignal();
            continue;
        }
        fovInfo fov;
        std::size_t index = 0;
        if (!takeNextFov(fov, index)) return;
        if (loadInto(mine, fov, index)) continue;
        {
            std::lock_guard<std::mutex> lock(slotMutex_);
            droppedIndexes_.insert(index);
        }
        notifyAll(signalMutex_, signal_);
        if (onDropped_) onDropped_(index);
    }
}

int CalReadSlots::claimLoadedSlot() {
    std::lock_guard<std::mutex> lock(slotMutex_);
    while (droppedIndexes_.erase(nextClaim_) != 0)
        ++nextClaim_;
    for (int i = 0; i < slotCount_; ++i) {
        if (slots_[i].status.load() != SLOT_LOADED || slots_[i].fovIndex != nextClaim_) continue;
        slots_[i].status = SLOT_BUSY;
        ++nextClaim_;
        return i;
    }
    return -1;
}

int CalReadSlots::waitLoadedSlot(const std::atomic<bool>& readingFinished) {
    for (;;) {
        const int i = claimLoadedSlot();
        if (i >= 0) return i;
        // The flag is raised after the readers have ended, so one more look settles it.
        if (readingFinished.load()) return claimLoadedSlot();
        waitForSignal();
    }
}

void CalReadSlots::releaseSlot(int slot) {
    if (slot < 0 || slot >= slotCount_) return;
    ReadSlot& s = slots_[slot];
    s.fovName.clear();
    s.status = SLOT_FREE;
    notifyAll(signalMutex_, signal_);
}

// ---- filter table and transformation --------------------------------------------------------

CycleFilterTable buildCycleFilterTable(const FilterSettings& f, int read1Length, int read2Length,
                                       int totalLength, bool pairedEnd, int barcodeLengthSum) {
    CycleFilterTable t;
    const int T = std::max(totalLength, 0);
    t.cycles = T;
    t.values.assign(size_t(4) * T, 0);
    const auto gLimit = static_cast<uint16_t>(static_cast<int>(f.cyc1 * 0.6));
    if (pairedEnd) {
        t.read1CheckEnd = std::min(read1Length, f.cyc1);
        t.read2Start = read1Length;
        t.read2CheckEnd = read1Length + std::min(f.cyc2, read2Length - barcodeLengthSum);
    } else {
        t.read1CheckEnd = std::min(f.cyc1, read1Length - barcodeLengthSum);
    }
    for (int c = 0; c < T; ++c) {
        uint16_t kind = CYCLE_UNCHECKED;
        if (c < t.read1CheckEnd) {
            kind = CYCLE_READ1;
        } else if (pairedEnd && (c == t.read2Start || (c > t.read2Start && c < t.read2CheckEnd))) {
            kind = CYCLE_READ2;
        }
        if (kind == CYCLE_UNCHECKED) continue;
        const bool r1 = kind == CYCLE_READ1;
        t.values[c] = kind;
        t.values[T + c] = static_cast<uint16_t>(r1 ? f.quality1 : f.quality2);
        t.values[2 * T + c] = static_cast<uint16_t>(r1 ? f.errorNum1 : f.errorNum2);
        t.values[3 * T + c] = gLimit;
    }
    return t;
}

// ---- call decoding ----

CallDecoder::CallDecoder(int twoBitMode, const uint8_t* qualityTable) : twoBit(twoBitMode != 0) {
    for (int v = 0; v < 256; ++v) {
        const unsigned phred = unsigned(v) & 0x3F;
        qual8[v] = static_cast<char>(std::min<unsigned>(phred, kMaxPhred) + 33);
        base8[v] = phred ? BASE[v >> 6] : 'N';
    }
    for (int nibble = 0; nibble < 16; ++nibble) {
        // Table values above the printable range are capped so every quality character is valid.
        const int phred = twoBit ? std::min<int>(qualityTable[nibble & 3], kMaxPhred) : 0;
        qual2[nibble] = static_cast<char>(phred + 33);
        base2[nibble] = phred == 0 ? 'N' : BASE[nibble >> 2];
    }
}

void transCPU(char* bases, char* quals, const unsigned char* calData, unsigned int* filterWords, int cycles,
              int dnbNumber, int read2Start, int twoBitMode, const uint8_t* qualityTable,
              const CycleFilterTable& table, int filterMode) {
    if (cycles <= 0 || dnbNumber <= 0) return;
    const CallDecoder dec(twoBitMode, qualityTable);
    const std::vector<CycleStep> steps =
        cycleSteps(calData, cycles, dnbNumber, read2Start, twoBitMode, table);
    // The matrices are DNB-major (one row of `cycles` calls per DNB) while the file is
    // cycle-major: a tile of DNBs is decoded through every cycle, then its rows are copied out.
    const std::size_t stride = tileRowStride(cycles);
    std::vector<char> tileBases(stride * kTileDnbs), tileQuals(stride * kTileDnbs);
    for (int d0 = 0; d0 < dnbNumber; d0 += kTileDnbs) {
        const int d1 = std::min(dnbNumber, d0 + kTileDnbs);
        decodeTile(steps, dec, d0, d1, tileBases.data(), tileQuals.data(), stride, filterWords + d0,
                   filterMode);
        for (int d = d0; d < d1; ++d) {
            std::memcpy(bases + std::size_t(d) * cycles, tileBases.data() + std::size_t(d - d0) * stride,
                        std::size_t(cycles));
            std::memcpy(quals + std::size_t(d) * cycles, tileQuals.data() + std::size_t(d - d0) * stride,
                        std::size_t(cycles));
        }
    }
}

long transformData(DataInfo* info, const TransformSetup& setup, Tarn::Log::Logger& log) {
    const auto start = Clock::now();
    const CalFileHead& h = setup.head;
    transCPU(info->bases.data(), info->quals.data(), info->calData, info->filterWords.data(),
             setup.table.cycles, static_cast<int>(h.dnbNumber), setup.table.read2Start, h.twoBitMode,
             h.qualityTable, setup.table, setup.filterMode);
    TLOG_TIMING(log) << "cpu transform " << setup.slideId << " " << info->fovName
                     << " time3: " << elapsedMs(start);
    return 0;
}

// ---- accelerator parameters ------------------------------------------------------------------

int64_t barcodeCode(const std::string& key) {
    int64_t code = 0;
    for (char ch : key)
        code = code * 5 + static_cast<int64_t>(baseLetterDigit(ch));
    return code;
}

namespace {

void setBarcodeParams(GPUParam* p, const GPUParamSource& src) {
    p->barcodeCodes.clear();
    p->barcodeOutputs.clear();
    p->barcodeCount = 0;
    p->maskPart = 0;
    if (!src.splitBarcode || !src.misDict) return;
    for (const auto& [key, number] : *src.misDict) {
        p->barcodeCodes.push_back(barcodeCode(key));
        p->barcodeOutputs.push_back(static_cast<int16_t>(number < 0 ? 0 : number));
    }
    p->barcodeCount = static_cast<uint32_t>(src.misDict->size());
    p->maskPart = static_cast<uint32_t>(src.maskPart);
    // One or two regions: their span in run cycles (1-based) and their total length.
    if (src.regions.empty() || src.regions.size() > 2) return;
    int first = src.regions[0].startCycle, last = 0, length = 0;
    for (const splitInfo& r : src.regions) {
        first = std::min(first, r.startCycle);
        last = std::max(last, r.startCycle + r.length - 1);
        length += r.length;
    }
    p->barcodeFirstCycle = static_cast<int16_t>(first);
    p->barcodeLastCycle = static_cast<int16_t>(last);
    p->barcodeLength = static_cast<int16_t>(length);
}

}  // namespace

void setGPUParam(GPUParam* p, unsigned int device, const GPUParamSource& src) {
    p->device = device;
    p->cycles = src.table ? static_cast<uint32_t>(src.table->cycles) : 0;
    p->baseLetters = BASE;
    p->cycleTable = src.table && !src.table->values.empty() ? src.table->values.data() : nullptr;
    p->filterOn = src.filterMode != 0;
    p->calPath = src.calPath;
    p->constantTrue = true;
    p->outputCount = static_cast<int16_t>(src.outputFileCount);
    p->extraBarcodeOutput = src.splitBarcode && src.hasAmbiguousFile != 0;
    p->constantOne = 1;
    const int bl = src.pairedEnd ? 0 : src.barcodeLengthSum;
    p->read1Length = static_cast<int16_t>(src.read1Length - bl);
    p->read2FirstCycle = static_cast<int16_t>(src.pairedEnd ? src.read1Length + 1 : 0);
    p->read2LastCycle =
        static_cast<int16_t>(src.pairedEnd ? src.read1Length + src.read2Length - src.barcodeLengthSum : 0);
    p->barcodeFirstCycle = p->barcodeLastCycle = p->barcodeLength = 0;
    setBarcodeParams(p, src);
    p->filteredOutput = src.discardFlag != 0;
    p->twoBitMode = src.head ? static_cast<uint16_t>(src.head->twoBitMode) : 0;
    if (src.head)
        std::copy(src.head->qualityTable, src.head->qualityTable + kCalQualityTableSize, p->qualityTable);
    p->barcodeInName = src.barcodeInReadName;
}

// ---- the conversion engine -------------------------------------------------------------------

namespace {

// Appends d in decimal with at least 7 digits, zero-padded (as "%07d" writes it).
void appendReadNumber(std::string& out, uint32_t d) {
    constexpr int kMinDigits = 7;
    char digits[16];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + d % 10);
        d /= 10;
    } while (d != 0);
    if (n < kMinDigits) out.append(size_t(kMinDigits - n), '0');
    while (n > 0)
        out.push_back(digits[--n]);
}

void clearTexts(DataInfo& info) {
    for (std::string& t : info.read1Texts)
        t.clear();
    for (std::string& t : info.read2Texts)
        t.clear();
}

}  // namespace

CalToFastq::CalToFastq(const fastqParameters& params) : WriteFastqBase(params) {
    textBytesPerDnb_ = textBytesPerDnb(params);
    filter_mode = params.filter_mode;
    filter_cyc1 = params.filter_cyc1;
    filter_cyc2 = params.filter_cyc2;
    filter_quality_read1 = params.filter_quality_read1;
    filter_quality_read2 = params.filter_quality_read2;
    filter_error_num1 = params.filter_error_num1;
    filter_error_num2 = params.filter_error_num2;
    // Without a filter no read fails, so there is nothing to set aside.
    discardFlag = params.output_discarded != 0 && filter_mode != 0 ? 1 : 0;
    outputFileCount += discardFlag;

    calPath = params.cal_path;
    fovList = params.fov_list;
    endCycleRead1 = params.end_cycle_process_read1;
    endCycleRead2 = params.end_cycle_process_read2;
    useGpu = params.use_gpu;
    // The outputs are renamed into place once the statistics are written too (endFastq).
    deferCommit = true;
    if (!calPath.empty()) openFileList();
    // A record left by an earlier run in this folder must not vouch for the outputs this run
    // replaces; the run writes its own when it completes.
    std::remove((outPath + "/" + kRunSettingsFile).c_str());
}

// FilePath.csv goes to the lane's metrics directory, the sibling of the CAL directory. It is
// created with the other outputs, once they have all been checked (createOutputFiles).
void CalToFastq::openFileList() {
    std::string cal = calPath;
    while (cal.size() > 1 && cal.back() == '/')
        cal.pop_back();
    const fs::path metrics = fs::path(cal).parent_path() / "metrics";
    makeDirectory(metrics.string());  // a folder that cannot be made fails the list's creation
    fileListPath = (metrics / "FilePath.csv").string();
}

FilterSettings CalToFastq::filterSettings() const {
    FilterSettings f;
    f.mode = filter_mode;
    f.cyc1 = filter_cyc1;
    f.cyc2 = filter_cyc2;
    f.quality1 = filter_quality_read1;
    f.quality2 = filter_quality_read2;
    f.errorNum1 = filter_error_num1;
    f.errorNum2 = filter_error_num2;
    return f;
}

std::string CalToFastq::fovTag(const std::string& fovName) const {
    return slideId + " " + fovName;
}

int CalToFastq::init(CalFileHead& h, int converters, int flushBytes) {
    if (h.qualityTableFlag < 0) {
        TLOG_ERROR(logger) << "init: no usable CAL header (no CAL file could be read)";
        return -1;
    }
    loadSettings_ = CalLoadSettings{h, totalLength, endCycleRead1, endCycleRead2};
    const std::string badCycles = checkEndCycles(loadSettings_);
    if (!badCycles.empty()) {
        TLOG_ERROR(logger) << "init: the CAL files cannot be read with these settings: " << badCycles;
        return -1;
    }
    const int writerStatus = WriteFastqBase::init(converters, flushBytes);
    if (writerStatus != 0) {
        // The barcode set-up has logged its own cause; only a file failure points at the files.
        if (writerStatus == kInitFilesFailed) {
            TLOG_ERROR(logger) << "fastq files may be opened or used at this moment";
        }
        return -1;
    }
    readingFinished = false;
    dnbNumber = h.dnbNumber;
    head = h;
    loadSettings_.head = h;

    cycleTable = ::buildCycleFilterTable(filterSettings(), read1Length, read2Length, totalLength, pairedEnd,
                                         barcodeLengthSum);
    read1CheckEnd = cycleTable.read1CheckEnd;
    read2Start = cycleTable.read2Start;
    read2CheckEnd = cycleTable.read2CheckEnd;
    transformSetup_ = TransformSetup{head, cycleTable, filter_mode, slideId};
    useGpu = false;

    readSlots =
        std::make_unique<CalReadSlots>(calPath, fovList, loadSettings_, logger, readSlotCount(converters));
    // A FOV that cannot be loaded has no blocks: their places in the output order are given up.
    readSlots->setDropHandler([this](std::size_t fovIndex) {
        for (uint32_t k = 0; k < blockPlan_.perFov; ++k)
            skipBlock(uint64_t(fovIndex) * blockPlan_.perFov + k);
    });
    std::vector<std::string> fovNames;
    for (const fovInfo& fov : fovList)
        fovNames.push_back(calFovName(fov));
    ledger->start(ledger->slotNames(), fovNames);
    ledger->setUnitsTotal(fovNames.size());
    readSlots->setLedger(ledger);

    planRows();
    blockPlan_ = requestedBlockDnbs != 0
                     ? planBlocksOf(dnbNumber, requestedBlockDnbs, converters)
                     : planBlocks(dnbNumber, textBytesPerDnb_, outputFileCount, rowPlan_.reads, converters);
    setBlockWindow(blockPlan_.window);
    if (barcode != nullptr) barcodeCodes_.build(*barcode, size_t(std::max(barcodeLengthSum, 0)));
    decoder_ = std::make_unique<CallDecoder>(head.twoBitMode, head.qualityTable);
    const size_t tile = tileRowStride(totalLength) * kTileDnbs;
    CallStatLayout statLayout;
    statLayout.reads = rowPlan_.reads;
    statLayout.cycles = size_t(std::max(totalLength, 0));
    for (int r = 0; r < 2; ++r) {
        statLayout.length[r] = rowPlan_.length[r];
        statLayout.offset[r] = rowPlan_.offset[r];
        statLayout.kept[r] = rowPlan_.kept[r];
    }
    dataInfos.assign(size_t(std::max(converters, 1)), DataInfo());
    for (DataInfo& info : dataInfos) {
        info.stats.configure(outputFileCount, statLayout, decoder_->twoBit,
                             decoder_->twoBit ? decoder_->base2 : decoder_->base8,
                             decoder_->twoBit ? decoder_->qual2 : decoder_->qual8);
        info.read1Texts.assign(size_t(outputFileCount), std::string());
        info.read2Texts.assign(size_t(outputFileCount), std::string());
        info.bases.assign(tile, '\0');
        info.quals.assign(tile, '\0');
    }
    return 0;
}

int CalToFastq::readSlotCount(int converters) {
    return std::max(CalReadSlots::kSlotCount, converters + 2);
}

CalToFastq::BlockPlan CalToFastq::planBlocks(uint32_t fovDnbs, double textBytesPerDnb, int slots, int reads,
                                             int converters) {
    const double target =
        std::max(kBlockTextBytes, double(std::max(slots, 1)) * std::max(reads, 1) * kMemberTextBytes);
    const double fovText = double(fovDnbs) * std::max(textBytesPerDnb, 1.0);
    const auto blocks = static_cast<uint64_t>(std::max(1.0, std::ceil(fovText / target)));
    const uint64_t perBlock = (uint64_t(fovDnbs) + blocks - 1) / blocks;
    return planBlocksOf(fovDnbs, static_cast<uint32_t>(std::min<uint64_t>(perBlock, UINT32_MAX)), converters);
}

CalToFastq::BlockPlan CalToFastq::planBlocksOf(uint32_t fovDnbs, uint32_t blockDnbs, int converters) {
    BlockPlan plan;
    const uint64_t tiles = (uint64_t(blockDnbs) + kTileDnbs - 1) / kTileDnbs;
    plan.dnbs = static_cast<uint32_t>(std::max<uint64_t>(1, tiles) * kTileDnbs);
    plan.perFov =
        std::max<uint32_t>(1, static_cast<uint32_t>((uint64_t(fovDnbs) + plan.dnbs - 1) / plan.dnbs));
    plan.window = std::max(2, (std::max(converters, 1) - 1) * int(plan.perFov) + kExtraBlocks);
    return plan;
}

double CalToFastq::textBytesPerDnb(const fastqParameters& p) {
    const double name = 1.0 + p.read_prefix.size() + 8 + 7 + 2 + 1 +
                        (p.barcode_in_read_name ? 1.0 + p.barcode_info.split_info.size() * 10 : 0.0);
    const int reads = p.read2_length > 0 ? 2 : 1;
    return reads * (name + 4.0) + 2.0 * p.total_length;
}

int CalToFastq::plannedSlots(const fastqParameters& p) {
    return p.barcode_info.split_barcode ? static_cast<int>(p.barcode_info.barcodes.size()) + 2 : 1;
}

void CalToFastq::preReadCalFiles(unsigned short slot) {
    if (!readSlots) return;
    readSlots->preReadCalFiles(slot, writeSucceeded);
}

int CalToFastq::readAllCycleCal(std::string path, unsigned char* buffer) {
    const size_t bytes = size_t(std::max(totalLength, 0)) * calBlockSize(head.dnbNumber, head.twoBitMode);
    return ::readAllCycleCal(path, buffer, bytes, loadSettings_, logger);
}

void CalToFastq::getData(int index) {
    if (!readSlots || index < 0 || index >= static_cast<int>(dataInfos.size())) {
        TLOG_ERROR(logger) << "thread getData[" << index << "] has no work record; init gave "
                           << dataInfos.size();
        return;
    }
    DataInfo& info = dataInfos[size_t(index)];
    for (;;) {
        const int s = readSlots->waitLoadedSlot(readingFinished);
        if (s < 0) break;
        ReadSlot& slot = readSlots->slot(s);
        info.calData = slot.buffer.data();
        info.fovName = slot.fovName;
        info.fovIndex = slot.fovIndex;
        TLOG_INFO(logger) << "getData  " << fovTag(info.fovName);
        (void)getFastq(info);  // a statistics failure is logged there; the FOV is dropped
        info.calData = nullptr;
        readSlots->releaseSlot(s);
    }
    if (fqStat != nullptr) info.stats.mergeInto(*fqStat);
    TLOG_INFO(logger) << "thread getData[" << index << "] exit success.";
}

long CalToFastq::transformData(DataInfo* info, char*, char*, unsigned long*, unsigned long*) {
    // The converters keep only a tile of rows; a whole FOV needs whole matrices.
    const size_t matrix = size_t(std::max(totalLength, 0)) * dnbNumber;
    if (info->bases.size() < matrix) info->bases.resize(matrix);
    if (info->quals.size() < matrix) info->quals.resize(matrix);
    if (info->filterWords.size() < dnbNumber) info->filterWords.resize(dnbNumber);
    return ::transformData(info, transformSetup_, logger);
}

void CalToFastq::transCPU(char* bases, char* quals, unsigned char* calData, unsigned int* filterWords,
                          int cycles, int dnbs, int r2Start, int twoBitMode, char* qualityTable) {
    ::transCPU(bases, quals, calData, filterWords, cycles, dnbs, r2Start, twoBitMode,
               reinterpret_cast<const uint8_t*>(qualityTable), cycleTable, filter_mode);
}

// The read layout of the run's rows: read lengths, barcode regions at row offsets and the pieces a
// matched read keeps. Regions reaching past their read use the general routing (split_barcode).
void CalToFastq::planRows() {
    RowPlan& r = rowPlan_;
    const size_t T = size_t(std::max(totalLength, 0));
    r.length[0] = std::min(size_t(std::max(read1Length, 0)), T);
    r.length[1] = pairedEnd ? std::min(size_t(std::max(read2Length, 0)), T - r.length[0]) : 0;
    r.offset[0] = 0;
    r.offset[1] = r.length[0];
    r.reads = pairedEnd ? 2 : 1;
    r.regions.clear();
    r.fast = barcodePositions.size() >= size_t(r.reads);
    for (int read = 0; read < r.reads && r.fast; ++read) {
        r.kept[read].clear();
        size_t cursor = 0;
        for (const auto& [start, length] : barcodePositions[size_t(read)]) {
            if (start < 0 || length < 0 || size_t(start) + size_t(length) > r.length[read]) {
                r.fast = false;
                break;
            }
            r.regions.emplace_back(r.offset[read] + size_t(start), size_t(length));
            if (size_t(start) > cursor) r.kept[read].emplace_back(cursor, size_t(start));
            cursor = std::max(cursor, size_t(start) + size_t(length));
        }
        if (cursor < r.length[read]) r.kept[read].emplace_back(cursor, r.length[read]);
    }
}

namespace {

// Appends the pieces [a, b) of a row, or the whole read [0, length) when `pieces` is null.
// Copies a read's bases (or qualities) to p: all `length` of them, or the kept pieces only.
// Returns the end of what was written.
char* putPieces(char* p, const char* row, size_t length,
                const std::vector<std::pair<size_t, size_t>>* pieces) {
    if (pieces == nullptr) {
        std::memcpy(p, row, length);
        return p + length;
    }
    for (const auto& [a, b] : *pieces) {
        std::memcpy(p, row + a, b - a);
        p += b - a;
    }
    return p;
}

}  // namespace

// Decodes a barcode string as searchBarcdeNumber does and notes it for the barcode statistics,
// which countBarcodes adds per FOV (by letter code when the barcode set's codes apply).
int CalToFastq::decodeBarcode(DataInfo& info, const std::string& barcodeText) {
    if (!barcodeCodes_.usable() || barcodeText.size() > kMaxCodedLetters) {
        std::string key = barcodeText;
        return barcode->searchBarcdeNumber(key);
    }
    return info.barcodeTally.count(barcodeCodes_, barcodeLetterCode(barcodeText));
}

// Adds the reads noted by decodeBarcode to the barcode statistics.
void CalToFastq::countBarcodes(DataInfo& info) {
    if (barcode != nullptr) info.barcodeTally.flush(*barcode, barcodeCodes_);
}

// Routes the DNB whose row is given by its barcode: returns the output slot and sets `cut` when
// the barcode bases are to be left out of the reads; `barcodeText` receives the joined bases.
int CalToFastq::routeRow(DataInfo& info, const char* bases, std::string& barcodeText, bool& cut) {
    cut = false;
    barcodeText.clear();
    const int lastBarcode = lastBarcodeSlot();
    if (!rowPlan_.fast) {
        // A region reaching past its read: every read of the run is too short for it, so none is
        // decoded (as split_barcode decides); the name still gets the bases there are.
        for (int read = 0; read < rowPlan_.reads; ++read) {
            for (const auto& [start, length] : barcodePositions[size_t(read)]) {
                if (start < 0 || length < 0 || size_t(start) > rowPlan_.length[read]) continue;
                const size_t n = std::min(size_t(length), rowPlan_.length[read] - size_t(start));
                barcodeText.append(bases + rowPlan_.offset[read] + size_t(start), n);
            }
        }
        return 0;
    }
    for (const auto& [at, length] : rowPlan_.regions)
        barcodeText.append(bases + at, length);
    if (barcodeText.empty() || barcode == nullptr) return 0;
    const int k = decodeBarcode(info, barcodeText);
    if (k == lastBarcode + 1 && hasAmbiguousFile == 1) return k;  // keeps its barcode bases
    if (k <= 0 || k > lastBarcode) return 0;
    cut = true;
    return k;
}

// Appends the DNB's record(s) to the texts of `slot`: name (namePrefix, the DNB number, "#" and
// the barcode when asked for, the mate), then bases, "+" and qualities of every read.
void CalToFastq::appendRow(DataInfo& info, int slot, const std::string& name, const char* bases,
                           const char* quals, bool cut) {
    std::string* texts[2] = {&info.read1Texts[size_t(slot)], &info.read2Texts[size_t(slot)]};
    static const char* const kMate[2] = {"/1\n", "/2\n"};
    for (int read = 0; read < rowPlan_.reads; ++read) {
        // The record is put together in the work record's scratch and appended in one piece.
        const auto* pieces = cut ? &rowPlan_.kept[read] : nullptr;
        const size_t at = rowPlan_.offset[read], length = rowPlan_.length[read];
        const size_t nameBytes = name.size() + (pairedEnd ? 3 : 1);
        std::string& record = info.record;
        if (record.size() < nameBytes + 2 * length + 4) record.resize(nameBytes + 2 * length + 4);
        char* p = &record[0];
        std::memcpy(p, name.data(), name.size());
        p += name.size();
        if (pairedEnd) {
            std::memcpy(p, kMate[read], 3);
        } else {
            *p = '\n';
        }
        p += nameBytes - name.size();
        p = putPieces(p, bases + at, length, pieces);
        std::memcpy(p, "\n+\n", 3);
        p = putPieces(p + 3, quals + at, length, pieces);
        *p++ = '\n';
        texts[read]->append(record.data(), size_t(p - record.data()));
    }
}

// Decodes the FOV in info.calData a tile of DNBs at a time (through every cycle, in cache), and
// routes and formats each DNB of the tile at once into the texts of its output slot.
void CalToFastq::formatFov(DataInfo& info) {
    const size_t T = size_t(std::max(totalLength, 0));
    const int N = static_cast<int>(dnbNumber);
    info.slotReads.assign(size_t(outputFileCount), 0);
    info.filteredReads = 0;
    info.stats.beginFov(size_t(std::max(N, 0)));
    if (T == 0 || N <= 0 || info.calData == nullptr) return;
    const std::vector<CycleStep> steps =
        cycleSteps(info.calData, int(T), N, cycleTable.read2Start, head.twoBitMode, cycleTable);
    const size_t stride = tileRowStride(int(T));
    info.bases.resize(size_t(kTileDnbs) * stride);
    info.quals.resize(size_t(kTileDnbs) * stride);
    const std::string prefix = "@" + readPrefix + info.fovName;
    std::string name = prefix, barcodeText;
    const int discardSlot = outputFileCount - 1;
    const int lastRoutedSlot = outputFileCount - discardFlag - 1;  // undecoded .. ambiguous
    unsigned int words[kTileDnbs];
    const int blockDnbs = static_cast<int>(blockPlan_.dnbs);  // a whole number of tiles
    for (int d0 = 0; d0 < N; d0 += kTileDnbs) {
        const int d1 = std::min(N, d0 + kTileDnbs);
        if (d0 != 0 && d0 % blockDnbs == 0) handOverBlock(info);
        decodeTile(steps, *decoder_, d0, d1, info.bases.data(), info.quals.data(), stride, words,
                   filter_mode);
        for (int d = d0; d < d1; ++d) {
            const bool failed = filter_mode != 0 && words[d - d0] != 0;
            if (failed && discardFlag == 0) {
                ++info.filteredReads;
                continue;
            }
            const char* rowBases = info.bases.data() + size_t(d - d0) * stride;
            const char* rowQuals = info.quals.data() + size_t(d - d0) * stride;
            int slot = discardSlot;
            bool cut = false;
            barcodeText.clear();  // a discarded read is not barcode-matched
            if (!failed) {
                slot = routeRow(info, rowBases, barcodeText, cut);
                if (slot < 0 || slot > lastRoutedSlot) slot = 0, cut = false;
            }
            ++info.slotReads[size_t(slot)];
            info.stats.noteRead(size_t(d), slot, cut, rowBases);
            name.resize(prefix.size());
            appendReadNumber(name, uint32_t(d));
            if (barcodeInReadName) {
                name += '#';
                name += barcodeText;
            }
            appendRow(info, slot, name, rowBases, rowQuals, cut);
        }
    }
    handOverBlock(info);
}

// Hands the texts formatted since the last hand-over to the writer as the FOV's next block (empty
// texts make no members), and keeps their emptied strings for the next one.
void CalToFastq::handOverBlock(DataInfo& info) {
    if (info.blocksHandedOver >= blockPlan_.perFov) {
        TLOG_ERROR(logger) << fovTag(info.fovName) << ": more blocks than the " << blockPlan_.perFov
                           << " planned per FOV; not written";
        writeSucceeded = false;
        return;
    }
    const uint64_t sequence = uint64_t(info.fovIndex) * blockPlan_.perFov + info.blocksHandedOver++;
    pushDataToBuffer(std::move(info.read1Texts), std::move(info.read2Texts), info.fovName, sequence);
}

// Counts the records of the formatted FOV into the thread's statistics from the FOV's calls (still
// in the claimed slot). Returns false when counting failed; nothing of the FOV is counted then.
bool CalToFastq::countStatistics(DataInfo& info) {
    try {
        if (fqStat == nullptr) throw std::logic_error("no statistics collector");
        info.stats.countFov(info.calData, calBlockSize(dnbNumber, head.twoBitMode), kCalBlockPrefixSize);
        return true;
    } catch (const std::exception& e) {
        TLOG_ERROR(logger) << "fq stat error";
        TLOG_ERROR(logger) << fovTag(info.fovName) << ": statistics could not be counted (" << e.what()
                           << "); the run fails";
    } catch (...) {
        TLOG_ERROR(logger) << "fq stat error";
        TLOG_ERROR(logger) << fovTag(info.fovName) << ": statistics could not be counted; the run fails";
    }
    return false;
}

int CalToFastq::getFastq(DataInfo& info) {
    const auto start = Clock::now();
    info.blocksHandedOver = 0;
    formatFov(info);
    // Places of blocks the FOV did not fill (no DNBs, or nothing to format) are given up.
    for (uint32_t k = info.blocksHandedOver; k < blockPlan_.perFov; ++k)
        skipBlock(uint64_t(info.fovIndex) * blockPlan_.perFov + k);
    clearTexts(info);
    countBarcodes(info);
    // The FOV's records are written: the ledger accounts for them whatever comes next.
    ledger->addBlock(info.fovName, dnbNumber, info.filteredReads, info.slotReads);
    ledger->addUnitsDone(1);
    if (!countStatistics(info)) {
        // Written but not counted: the statistics files would not describe the FASTQ files.
        writeSucceeded = false;
        return -1;
    }
    TLOG_TIMING(logger) << "convert sequence " << fovTag(info.fovName) << " time4: " << elapsedMs(start);
    return 0;
}

void CalToFastq::setGPUParam(GPUParam* p, unsigned int device) {
    GPUParamSource src;
    src.table = &cycleTable;
    src.head = &head;
    src.filterMode = filter_mode;
    src.calPath = calPath;
    src.splitBarcode = barcodeSettings.split_barcode;
    src.misDict = barcode != nullptr && barcodeSettings.split_barcode ? &barcode->misDict : nullptr;
    src.maskPart = barcode != nullptr ? barcode->maskPart : 0;
    src.regions = barcodeSettings.split_info;
    src.outputFileCount = outputFileCount;
    src.hasAmbiguousFile = hasAmbiguousFile;
    src.discardFlag = discardFlag;
    src.read1Length = read1Length;
    src.read2Length = read2Length;
    src.barcodeLengthSum = barcodeLengthSum;
    src.pairedEnd = pairedEnd;
    src.barcodeInReadName = barcodeInReadName;
    ::setGPUParam(p, device, src);
}

// RunSettings.tsv beside the outputs: what `fqtool merge` checks and combines runs by.
bool CalToFastq::writeRunSettingsRecord() {
    const std::string path = outputCommit.add(outPath + "/" + kRunSettingsFile);
    const std::string problem = writeRunSettings(path, calRunSettings(*this, fileListPath));
    if (problem.empty()) return true;
    TLOG_ERROR(logger) << "cannot write the run settings record: " << problem;
    return false;
}

void CalToFastq::releaseRunMemory() {
    barcode.reset();
    std::vector<DataInfo>().swap(dataInfos);
    readSlots.reset();
    cycleTable = CycleFilterTable();
    transformSetup_ = TransformSetup();
}

int CalToFastq::endFastq() {
    const int loaded = loadedFovCount();
    const int written = WriteFastqBase::endFastq();
    startBarcodeStatistics();  // written beside the report and the fqStat files
    const bool reported = written == 0 && writeRunReport(*this, "cal2fq");
    int statistics = dumpStatFile();
    if (!writeRunSettingsRecord()) statistics = -1;
    releaseRunMemory();
    if (statistics != 0 || (written == 0 && !reported)) writeSucceeded = false;  // outputs incomplete
    if (written != 0 || statistics != 0 || !reported) return -1;
    // A run that converted no FOV is a failed run: its empty outputs stay under temporary names.
    if (loaded > 0 && !commitOutputs()) return -1;
    return 0;
}
