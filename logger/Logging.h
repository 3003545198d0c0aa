// Named loggers ("channels") whose severity thresholds are configured centrally, records and sinks.
//
// Call sites log through TLOG, which reads the logger's threshold before any text is formatted and
// then streams one message tagged with the source file ("<module dir>/<file>") and line:
//
//   static Tarn::Log::Logger log("writefastq.writeFastq");
//   TLOG(log, Tarn::Log::SEV_INFO) << "open file: " << path;
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <memory>
#include <ostream>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

namespace Tarn {
namespace Log {

enum Severity : int32_t {
    SEV_TRACE = 0,
    SEV_DEBUG = 1,
    SEV_TIMING = 2,
    SEV_INFO = 3,
    SEV_WARNING = 4,
    SEV_ERROR = 5,
    SEV_FATAL = 6,
    SEV_IMPOSSIBLE = 7,  // as a threshold admits nothing; no record carries it
};

class Logger;

// Wall-clock time of a record: seconds since the epoch and milliseconds.
struct RecordTime {
    std::time_t sec = 0;
    uint16_t millis = 0;
};

struct Record {
    const Logger* logger_ = nullptr;
    const char* file_ = nullptr;  // not copied: a string literal of the caller
    int32_t line_ = 0;
    Severity severity_ = SEV_INFO;
    RecordTime time_;
    unsigned long thread_ = 0;  // id of the emitting thread
    std::string message_;
};

// Line text of each severity ("R ", "D ", "T ", "I ", "W ", "E ", "F "), null at SEV_IMPOSSIBLE.
extern const char* const SEV_STRING[8];
// Letter of each severity in system-log messages ("T", "D", "M", "I", "W", "E", "F"), null at
// SEV_IMPOSSIBLE.
extern const char* const SEV_STRING_FOR_SYSLOG[8];

// Writes records somewhere; each sink serialises its own output, so records may arrive from
// several threads at once.
class Sink : private boost::noncopyable {
public:
    virtual void pushRecord(const Record& record) = 0;
    virtual ~Sink() = default;
};

// A sink forwarding records at `threshold` or above to the system log under the identity `ident`
// (default facility, no options). The caller registers it with Core::registerSink.
boost::shared_ptr<Sink> createSysLogSink(const std::string& ident, Severity threshold);

class Core : private boost::noncopyable {
public:
    // The process-wide core, created once across threads and never destroyed.
    static Core* get();
    static Core* instance_;

    // Reads channel severities and sinks from configuration text, one "KEY = VALUE" per line:
    // "channel.<prefix> = <level>" and "sink.<name>.file = stdout|stderr|<log base name>".
    // Throws std::runtime_error "bad log level: <word>" for an unknown level word (the lines
    // before it have taken effect). Sink lines, when present, replace all registered sinks.
    virtual void parseConfig(std::istream& in) = 0;
    // Every logger whose channel starts with `channel` (character-wise; the longest such prefix
    // wins) admits `severity` and above from now on. The empty channel is the root.
    virtual void setChannelSeverity(const std::string& channel, Severity severity) = 0;
    // Forgets the severity of `channel`; the root channel cannot be cleared.
    virtual void clearChannelSeverity(const std::string& channel) = 0;
    virtual void registerSink(const boost::shared_ptr<Sink>& sink) = 0;
    // Registers a file sink on "log/<name>" whose first record moves it to a dated file.
    virtual void registerSimpleFileSink(const std::string& name) = 0;
    virtual void unregisterAllSinks() = 0;
    virtual ~Core() = default;

private:
    static void initInstance();
};

class Logger : private boost::noncopyable {
public:
    // Runs a member function of the logger when it goes out of scope (ends a record or a prefix).
    class RecordPump {
    public:
        RecordPump(Logger* logger, void (Logger::*finish)()) : logger_(logger), finish_(finish) {}
        RecordPump(RecordPump&& other) noexcept : logger_(other.logger_), finish_(other.finish_) {
            other.logger_ = nullptr;
        }
        RecordPump(const RecordPump&) = delete;
        RecordPump& operator=(const RecordPump&) = delete;
        ~RecordPump() {
            if (logger_) (logger_->*finish_)();
        }
        std::ostream& out() { return logger_->streamImpl(); }

    private:
        Logger* logger_;
        void (Logger::*finish_)();
    };

    explicit Logger(const std::string& channel);
    ~Logger();

    // Starts a record; the caller writes the message to streamImpl() (or the pump's out()) and the
    // record is delivered when the pump goes out of scope.
    RecordPump stream(const char* file, int line, Severity severity);
    std::ostream& streamImpl();
    // Starts setting the prefix: text written until the pump ends begins every later message.
    RecordPump prefix();
    // Stores the current wall-clock time in milliseconds since the epoch.
    static void getTime(unsigned long* ms);

    bool admits(Severity severity) const { return severity >= threshold_.load(std::memory_order_relaxed); }
    const std::string& channel() const { return channel_; }

    // Least severity admitted; written by the core under its mutex, read lock-free by call sites.
    std::atomic<Severity> threshold_{SEV_IMPOSSIBLE};

private:
    friend class CoreImpl;
    void pushRecord();
    void setPrefix();

    std::string channel_;
    struct Impl;
    std::unique_ptr<Impl> pimpl_;
};

}  // namespace Log
}  // namespace Tarn

#ifndef TARN_LOG_SOURCE
#define TARN_LOG_SOURCE __FILE__
#endif

// Logs one record on `logger` at `sev` when the logger admits it; nothing is formatted otherwise.
#define TLOG(logger, sev)        \
    if (!(logger).admits(sev)) { \
    } else                       \
        (logger).stream(TARN_LOG_SOURCE, __LINE__, (sev)).out()

#define TLOG_TRACE(logger) TLOG(logger, ::Tarn::Log::SEV_TRACE)
#define TLOG_DEBUG(logger) TLOG(logger, ::Tarn::Log::SEV_DEBUG)
#define TLOG_TIMING(logger) TLOG(logger, ::Tarn::Log::SEV_TIMING)
#define TLOG_INFO(logger) TLOG(logger, ::Tarn::Log::SEV_INFO)
#define TLOG_WARNING(logger) TLOG(logger, ::Tarn::Log::SEV_WARNING)
#define TLOG_ERROR(logger) TLOG(logger, ::Tarn::Log::SEV_ERROR)
#define TLOG_FATAL(logger) TLOG(logger, ::Tarn::Log::SEV_FATAL)
