// The logging library: the core singleton, logger records, sinks, configuration text and the
// clean-up of old log files.
#include <pthread.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/make_shared.hpp>

#include "Exception.h"
#include "LogCore.h"
#include "LogSinks.h"
#include "Logging.h"

namespace Tarn {
namespace Log {

namespace {

// Reports a broken internal invariant on standard error, the call stack on standard output, and
// ends the process abnormally.
[[noreturn]] void assertionFailed(const char* expr, const char* function, const char* file, int line) {
    std::cerr << "ASSERTION FAILED: "
              << ""
              << "\nexpr: " << expr << "\nin: " << function << "\nat: " << file << ":" << line << std::endl;
    print_stack_trace(std::cout, file, line);
    // std::abort does not flush the standard streams, so the stack text is flushed first;
    // otherwise buffered output could be lost when the process ends.
    std::cout.flush();
    std::abort();
}

}  // namespace

// Checked in every build, whatever NDEBUG says; as a single expression it can stand wherever a
// void expression may, and it evaluates `expr` exactly once.
#define TARN_LOG_ASSERT(expr) \
    ((expr) ? (void)0 : assertionFailed(#expr, __PRETTY_FUNCTION__, TARN_LOG_SOURCE, __LINE__))

// Both tables are indexed directly by the Severity value, which is why each sink asserts SEV_TRACE
// <= severity < SEV_IMPOSSIBLE before reading them.
const char* const SEV_STRING[8] = {"R ", "D ", "T ", "I ", "W ", "E ", "F ", nullptr};
const char* const SEV_STRING_FOR_SYSLOG[8] = {"T", "D", "M", "I", "W", "E", "F", nullptr};
// The system's own table: trace LOG_INFO, debug LOG_NOTICE, ..., fatal LOG_EMERG.
static const int SYSLOG_PRIORITY_FOR_SEVERITY[7] = {6, 5, 4, 3, 2, 1, 0};

// ---------------------------------------------------------------------------------------------
// Core

Core* Core::instance_ = nullptr;
static std::once_flag coreOnce;

Core* Core::get() {
    // Threads racing on the first call all wait until one CoreImpl exists; if its construction
    // throws, the flag stays unset and the next call tries again.
    std::call_once(coreOnce, &Core::initInstance);
    return instance_;
}

void Core::initInstance() {
    // Because the core outlives everything, Logger objects with static storage that are destroyed
    // at exit still find a live core to unregister from.
    instance_ = new CoreImpl;
}  // never destroyed

namespace {

std::string initialLogDirectory() {
    try {
        // Fixed against the working directory at the time of the first call, e.g. "/data/run"
        // gives "/data/run/log/"; current_path throws when that directory no longer exists.
        return std::filesystem::current_path().string() + "/" + "log/";
    } catch (const std::filesystem::filesystem_error&) {
        return "log/";  // the working directory is gone: fall back to a relative name
    }
}

}  // namespace

std::string defaultCleanupDirectory() {
    // Taken once (thread-safe) and first when the core is created, before any logger exists, so
    // that later changes of the working directory do not move it.
    static const std::string directory = initialLogDirectory();
    return directory;
}

CoreImpl::CoreImpl() {
    // The root key "" must stay the first map key: computeSeverity asserts it and relies on it to
    // end its search, and clearChannelSeverity refuses to erase it.
    severity_[""] = SEV_INFO;
    auto sinks = std::make_shared<SinkList>();
    // Until a configuration with sink lines or unregisterAllSinks replaces it, every record goes
    // to standard output.
    sinks->push_back(boost::make_shared<TrivialSink>(std::cout));
    sinks_ = std::move(sinks);
    // Called here only so that the clean-up directory is fixed when the core is created.
    defaultCleanupDirectory();
}

Severity CoreImpl::computeSeverity(const std::string& channel) const {
    TARN_LOG_ASSERT(!severity_.empty());
    TARN_LOG_ASSERT(severity_.begin()->first.empty());
    // Example with keys "", "a" and "a.b" and channel "a.c": upper_bound gives end, "a.b" is not a
    // prefix, "a" is, so its severity wins; matching is character-wise, so key "wri" also covers
    // "writefastq".
    auto it = severity_.upper_bound(channel);
    // Keys sort before their extensions, so walking down from the first key greater than the
    // channel meets the longest matching prefix first.
    while (true) {
        // Cannot fire while the root key exists, since "" is a prefix of every channel and is met
        // at the latest at begin().
        TARN_LOG_ASSERT(it != severity_.begin());
        --it;
        const std::string& key = it->first;
        if (key.size() <= channel.size() && channel.compare(0, key.size(), key) == 0) {
            return it->second;
        }
    }
}

void CoreImpl::updateLoggers() {
    for (Logger* logger : loggers_) {
        logger->threshold_.store(computeSeverity(logger->channel()), std::memory_order_relaxed);
    }
}

CoreImpl::Registration CoreImpl::registerLogger(Logger& logger) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The threshold is set under the same lock as setChannelSeverity, so a concurrent change is
    // either seen here or applied later through updateLoggers.
    logger.threshold_.store(computeSeverity(logger.channel()), std::memory_order_relaxed);
    // std::list iterators stay valid while other loggers come and go, which is why the returned
    // position can be kept and erased later in constant time.
    loggers_.push_front(&logger);
    ++loggerCount_;
    return loggers_.begin();
}

void CoreImpl::unregisterLogger(Registration position) {
    std::lock_guard<std::mutex> lock(mutex_);
    // `position` must come from registerLogger and not have been erased yet.
    loggers_.erase(position);
    --loggerCount_;
}

void CoreImpl::setChannelSeverity(const std::string& channel, Severity severity) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Inserts a new prefix or overwrites an old one; every registered logger is then recomputed
    // under the lock, at a cost that grows with the number of loggers.
    severity_[channel] = severity;
    updateLoggers();
}

void CoreImpl::clearChannelSeverity(const std::string& channel) {
    // Erasing a channel that was never set changes nothing, but every logger is still recomputed.
    if (channel.empty()) return;  // the root always has a severity
    std::lock_guard<std::mutex> lock(mutex_);
    severity_.erase(channel);
    updateLoggers();
}

Severity CoreImpl::channelSeverity(const std::string& channel) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return computeSeverity(channel);
}

std::size_t CoreImpl::loggerCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return loggerCount_;
}

CoreImpl::SinkList CoreImpl::sinks() const {
    // Copies the vector, so the caller can iterate it while registrations publish new lists.
    return *std::atomic_load(&sinks_);
}

void CoreImpl::replaceSinks(std::shared_ptr<const SinkList> sinks) {
    std::atomic_store(&sinks_, std::move(sinks));
}

void CoreImpl::pushRecord(const Record& record) {
    // A snapshot: sinks replaced meanwhile stay alive until this record is written.
    const std::shared_ptr<const SinkList> sinks = std::atomic_load(&sinks_);
    // The core mutex is not held here, so sinks may be called from several threads at once and
    // must serialise their own output.
    for (const auto& sink : *sinks)
        sink->pushRecord(record);
}

void CoreImpl::registerSink(const boost::shared_ptr<Sink>& sink) {
    std::lock_guard<std::mutex> lock(mutex_);  // serialises writers of the sink list
    // Copy, append, publish: the mutex keeps two registrations from copying the same old list,
    // where one of them would be lost.
    auto sinks = std::make_shared<SinkList>(*std::atomic_load(&sinks_));
    sinks->push_back(sink);
    replaceSinks(std::move(sinks));
}

void CoreImpl::unregisterAllSinks() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Sinks still held by an in-flight pushRecord snapshot stay alive until that record is
    // written.
    replaceSinks(std::make_shared<SinkList>());
}

void CoreImpl::registerSimpleFileSink(const std::string& name) {
    registerSink(boost::make_shared<FileSink>(name, FileSink::Opening::UNDATED));
}

// ---------------------------------------------------------------------------------------------
// Configuration text

namespace {

std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Throws std::runtime_error "bad log level: <word>" for a word that names no level.
Severity parseLevel(const std::string& word) {
    static const char* const words[] = {"trace",   "debug", "timing", "info",
                                        "warning", "error", "fatal",  "off"};
    // The index is the Severity value, so "off" maps to SEV_IMPOSSIBLE and admits nothing; the
    // words match case-sensitively, so "INFO" throws.
    for (int i = 0; i <= SEV_IMPOSSIBLE; ++i) {
        if (word == words[i]) return static_cast<Severity>(i);
    }
    throw std::runtime_error("bad log level: " + word);
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// "stdout" and "stderr" name the standard streams; anything else is a log file base name.
boost::shared_ptr<Sink> makeSink(const std::string& value) {
    if (value == "stdout") return boost::make_shared<TrivialSink>(std::cout);
    if (value == "stderr") return boost::make_shared<TrivialSink>(std::cerr);
    // A dated file under the default "log/" directory, which also starts the clean-up of old logs.
    return boost::make_shared<FileSink>(value, FileSink::Opening::DATED);
}

}  // namespace

void CoreImpl::parseConfig(std::istream& in) {
    std::map<std::string, std::string> sinkFiles;  // sink name -> value, the last line wins
    std::string line;
    while (std::getline(in, line)) {
        // Only a '#' in the first column marks a comment; an indented "#" line that holds '=' is
        // parsed.
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        if (startsWith(key, "channel.")) {
            // "channel.writefastq = error" becomes setChannelSeverity("writefastq", SEV_ERROR),
            // and "channel. = debug" sets the root; each line takes effect at once.
            setChannelSeverity(key.substr(8), parseLevel(value));
        } else if (startsWith(key, "sink.")) {
            const std::string rest = key.substr(5);
            const auto dot = rest.find('.');
            // The name ends at the first dot, so "sink.a.b.file" leaves "b.file" after it and is
            // ignored.
            if (dot != std::string::npos && rest.compare(dot + 1, std::string::npos, "file") == 0) {
                sinkFiles[rest.substr(0, dot)] = value;
            }
        }
    }
    // Sinks are only touched after every line has been read, so a bad level word throws before any
    // sink is replaced. Without sink lines the current sinks stay, otherwise they are registered
    // in name order, not line order.
    if (sinkFiles.empty()) return;
    unregisterAllSinks();
    for (const auto& named : sinkFiles)
        registerSink(makeSink(named.second));
}

// ---------------------------------------------------------------------------------------------
// Logger

struct Logger::Impl {
    CoreImpl* core_ = nullptr;
    CoreImpl::Registration registration_;
    // Recursive, so a second record started on the same logger by the same thread does not
    // deadlock but reaches the `used_` assertion and aborts.
    std::recursive_mutex mutex_;  // held from stream()/prefix() to the end of the pump
    bool used_ = false;           // a record (or the prefix) is being built
    std::string prefix_;
    Record record_;
    // buf_ appends straight into record_.message_, so record_ must be declared before buf_ and
    // out_ for it to be constructed first.
    ostringstreambuf buf_{record_.message_};
    std::ostream out_{&buf_};
};

Logger::Logger(const std::string& channel) : channel_(channel), pimpl_(new Impl) {
    // Creating the first logger also creates the core.
    pimpl_->core_ = dynamic_cast<CoreImpl*>(Core::get());
    TARN_LOG_ASSERT(pimpl_->core_ != nullptr);
    pimpl_->record_.logger_ = this;
    pimpl_->registration_ = pimpl_->core_->registerLogger(*this);
}

Logger::~Logger() {
    pimpl_->core_->unregisterLogger(pimpl_->registration_);
}

namespace {

RecordTime now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    RecordTime t;
    t.sec = ts.tv_sec;
    // tv_nsec is below one billion, so the milliseconds range from 0 to 999 and fit in 16 bits.
    t.millis = static_cast<uint16_t>(ts.tv_nsec / 1000000);
    return t;
}

}  // namespace

Logger::RecordPump Logger::stream(const char* file, int line, Severity severity) {
    // Left locked when this returns; pushRecord unlocks it when the pump ends, so other threads
    // using this logger wait for the whole logging statement to finish.
    pimpl_->mutex_.lock();
    TARN_LOG_ASSERT(!pimpl_->used_);
    pimpl_->used_ = true;
    Record& record = pimpl_->record_;
    record.severity_ = severity;
    record.file_ = file;
    record.line_ = line;
    record.time_ = now();
    record.thread_ = static_cast<unsigned long>(pthread_self());
    // The pump's move constructor nulls its source, so pushRecord runs once, when the last pump is
    // destroyed.
    return RecordPump(this, &Logger::pushRecord);
}

std::ostream& Logger::streamImpl() {
    return pimpl_->out_;
}

void Logger::pushRecord() {
    Record& record = pimpl_->record_;
    // The threshold may have risen since the call site checked it.
    if (record.severity_ >= threshold_.load(std::memory_order_relaxed)) {
        pimpl_->out_.flush();
        try {
            pimpl_->core_->pushRecord(record);
        } catch (...) {
            // An exception from a sink ends the process instead of escaping from the pump's
            // destructor.
            TARN_LOG_ASSERT(false && "logging core threw unexpected exception");
        }
    }
    // The reused message starts over as the prefix, so the next record's text is appended after
    // it.
    record.message_ = pimpl_->prefix_;
    // Clears stream error flags, so one failed insertion does not silence every later record.
    pimpl_->out_.clear();
    TARN_LOG_ASSERT(pimpl_->used_);
    pimpl_->used_ = false;
    pimpl_->mutex_.unlock();
}

Logger::RecordPump Logger::prefix() {
    pimpl_->mutex_.lock();
    TARN_LOG_ASSERT(!pimpl_->used_);
    pimpl_->used_ = true;
    // Whatever is written until the pump ends becomes the whole prefix, replacing the old one.
    pimpl_->record_.message_.clear();
    return RecordPump(this, &Logger::setPrefix);
}

void Logger::setPrefix() {
    // The message now holds exactly the prefix, which every later message starts with.
    pimpl_->prefix_ = pimpl_->record_.message_;
    pimpl_->out_.clear();
    TARN_LOG_ASSERT(pimpl_->used_);
    pimpl_->used_ = false;
    pimpl_->mutex_.unlock();
}

void Logger::getTime(unsigned long* ms) {
    const RecordTime t = now();
    *ms = static_cast<unsigned long>(t.sec) * 1000UL + t.millis;
}

// ---------------------------------------------------------------------------------------------
// TrivialSink

namespace {

void appendLine(const Record& record, std::string& line) {
    char head[64];
    std::tm local{};
    const std::time_t sec = record.time_.sec;
    localtime_r(&sec, &local);
    char when[40];
    std::strftime(when, sizeof when, "%Y-%m-%d %X", &local);
    std::snprintf(head, sizeof head, "%s%08lx %s.%03u ", SEV_STRING[record.severity_],
                  record.thread_ & 0xffffffffUL, when, static_cast<unsigned>(record.time_.millis));
    line.append(head);
    const std::size_t start = line.size();
    line.append(record.message_);
    // Only the message part is rewritten, so a record with "a\nb" stays a single line reading
    // "a\tb".
    std::replace(line.begin() + static_cast<std::ptrdiff_t>(start), line.end(), '\n', '\t');
    line.push_back('\n');
}

}  // namespace

void TrivialSink::pushRecord(const Record& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    TARN_LOG_ASSERT(record.severity_ < SEV_IMPOSSIBLE);
    TARN_LOG_ASSERT(record.severity_ >= SEV_TRACE);
    // The buffer is cleared, not freed, so its capacity carries over and most lines need no
    // allocation.
    line_.clear();
    appendLine(record, line_);
    out_->write(line_.data(), static_cast<std::streamsize>(line_.size()));
    out_->flush();
}

// ---------------------------------------------------------------------------------------------
// FileSink

FileSink::FileSink(const std::string& base, Opening opening, FileSinkSettings settings)
    : current_(new std::ofstream),
      spare_(new std::ofstream),
      sink_(*current_),
      base_(base),
      settings_(std::move(settings)) {
    if (settings_.cleanupDirectory.empty()) settings_.cleanupDirectory = defaultCleanupDirectory();
    if (opening == Opening::UNDATED) {
        // No date is set, so the first DayHasChanged always moves the sink to a dated file.
        currentName_ = settings_.directory + base_;
    } else {
        const std::time_t t = now();
        localtime_r(&t, &date_);
        hasDate_ = true;
        currentName_ = datedName(date_);
    }
    current_->open(currentName_, std::ios::out | std::ios::app);
    if (opening == Opening::DATED) startCleanUp();
}

FileSink::~FileSink() = default;  // both files close with their streams

std::time_t FileSink::now() const {
    // A settable clock lets the day change be driven without waiting for midnight.
    return settings_.clock ? settings_.clock() : std::time(nullptr);
}

std::string FileSink::datedName(const std::tm& local) const {
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    // A base of "processor" yields names the clean-up counts under its "processor_<8 digits>_<6
    // digits>-HR.log" pattern.
    return settings_.directory + base_ + "_" + stamp + "-HR.log";
}

void FileSink::pushRecord(const Record& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked before every record, so the first record of a new local day already lands in the new
    // file.
    DayHasChanged();
    sink_.pushRecord(record);
}

bool FileSink::DayHasChanged() {
    const std::time_t t = now();
    std::tm local{};
    localtime_r(&t, &local);
    // Only year, month and day are compared: changes of hour never switch files, and the new name
    // carries the time of the switching record, not midnight.
    if (hasDate_ && local.tm_year == date_.tm_year && local.tm_mon == date_.tm_mon &&
        local.tm_mday == date_.tm_mday) {
        return false;
    }
    date_ = local;
    hasDate_ = true;
    currentName_ = datedName(local);
    // The new file opens in the spare stream while the old one is still in use; the swap and
    // setStream then redirect the sink, and the old file is closed and cleared for reuse on the
    // next change.
    spare_->open(currentName_, std::ios::out | std::ios::app);
    startCleanUp();
    std::swap(current_, spare_);
    sink_.setStream(*current_);
    spare_->close();
    spare_->clear();
    return true;
}

std::string FileSink::fileName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return currentName_;
}

void FileSink::findLogFile() {
    // Runs synchronously on the calling thread, unlike startCleanUp.
    removeOldLogs(settings_.cleanupDirectory);
}

void FileSink::startCleanUp() const {
    if (!settings_.cleanUp) return;
    // The thread gets its own copy of the directory: it may outlive the sink.
    const std::string directory = settings_.cleanupDirectory;
    try {
        // Each dated opening starts its own detached thread, so several clean-ups may run at once.
        std::thread([directory] {
            try {
                removeOldLogs(directory);
            } catch (...) {
                // The clean-up is best effort; it must never end the process.
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the old logs stay until the next dated file.
    }
}

// ---------------------------------------------------------------------------------------------
// Clean-up of old logs

namespace {

namespace fs = std::filesystem;
using ByWriteTime = std::map<long long, fs::path>;  // whole seconds of the file clock -> file

bool digitsAt(const std::string& text, std::size_t at, std::size_t count) {
    if (text.size() < at + count) return false;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

// Whether the whole name reads "<head><8 digits>_<6 digits><tail>".
bool isStampedName(const std::string& name, const std::string& head, const std::string& tail) {
    // "LOGGPU_12345678_123456.log" is 7 + 15 + 4 = 26 characters long and matches.
    const std::size_t stamp = 8 + 1 + 6;  // YYYYMMDD_HHMMSS
    const std::size_t at = head.size();
    return name.size() == at + stamp + tail.size() && name.compare(0, at, head) == 0 &&
           digitsAt(name, at, 8) && name[at + 8] == '_' && digitsAt(name, at + 9, 6) &&
           name.compare(at + stamp, std::string::npos, tail) == 0;
}

std::size_t removeOldest(ByWriteTime& files, std::size_t keep) {
    std::size_t removed = 0;
    // The map orders by write time, so begin() is the oldest: with 95 files and keep 90, the five
    // oldest go.
    while (files.size() > keep) {
        const std::string path = files.begin()->second.string();
        try {
            fs::remove(files.begin()->second);
            std::printf("delete log file %s sucess!\n", path.c_str());
            ++removed;
        } catch (const std::exception&) {
            // A file that cannot be removed still leaves the map, so it counts toward the excess
            // and only the files actually removed are returned.
            std::printf("%s delete failed!\n", path.c_str());
        }
        files.erase(files.begin());
    }
    return removed;
}

}  // namespace

std::size_t removeOldLogs(const std::string& directory, std::size_t keep) {
    ByWriteTime processorFiles, gpuFiles;
    std::error_code ec;
    // The error_code forms never throw: a missing directory sets `ec` and the loop never runs, and
    // a failed increment ends it.
    fs::directory_iterator it(directory, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (!fs::is_regular_file(it->status(ec)) || ec) continue;
        const std::string name = path.filename().string();
        ByWriteTime* files = isStampedName(name, "processor_", "-HR.log") ? &processorFiles
                             : isStampedName(name, "LOGGPU_", ".log")     ? &gpuFiles
                                                                          : nullptr;
        if (!files) continue;
        const fs::file_time_type time = fs::last_write_time(path, ec);
        if (ec) continue;
        // Only used for ordering, so the file clock's epoch does not matter.
        const long long written =
            std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
        files->emplace(written, path);  // a file with an already seen time is not recorded
    }
    // Each pattern keeps its own newest `keep` files.
    return removeOldest(processorFiles, keep) + removeOldest(gpuFiles, keep);
}

// ---------------------------------------------------------------------------------------------
// SyslogSink

SyslogSink::SyslogSink(const std::string& ident, Severity threshold) : ident_(ident), threshold_(threshold) {
    openlog(ident_.c_str(), 0, 0);  // facility 0 keeps the default (user)
}

SyslogSink::~SyslogSink() {
    // The system log connection is process-wide, so this closes it for every other user in the
    // process too.
    closelog();
}

void SyslogSink::pushRecord(const Record& record) {
    // A second filter after the logger's threshold: a sink with a higher threshold drops records
    // that other sinks still write.
    if (record.severity_ < threshold_) return;
    TARN_LOG_ASSERT(record.severity_ < SEV_IMPOSSIBLE);
    TARN_LOG_ASSERT(record.severity_ >= SEV_TRACE);
    // The message goes in as a "%s" argument, so '%' characters in it are printed as they are.
    syslog(SYSLOG_PRIORITY_FOR_SEVERITY[record.severity_], "%s: %s", SEV_STRING_FOR_SYSLOG[record.severity_],
           record.message_.c_str());
}

boost::shared_ptr<Sink> createSysLogSink(const std::string& ident, Severity threshold) {
    // It is only created here; it receives no records until it is registered.
    return boost::make_shared<SyslogSink>(ident, threshold);
}

}  // namespace Log
}  // namespace Tarn
