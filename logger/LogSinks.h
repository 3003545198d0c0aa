// Sinks of the logging library: text lines on a stream, dated log files, the system log; and the
// clean-up of old log files. Private to the logging library and its tests.
#pragma once

#include <cstddef>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "Logging.h"

namespace Tarn {
namespace Log {

// Writes one line per record to a stream it does not own:
//   "<severity text><thread id> <local %Y-%m-%d %X>.<ms> <message>"
// with the low 32 bits of the thread id as 8 lowercase hex digits, the milliseconds as 3 digits,
// and every line feed of the message turned into a tab; the stream is flushed after each line.
class TrivialSink : public Sink {
public:
    explicit TrivialSink(std::ostream& out) : out_(&out) {}
    void pushRecord(const Record& record) override;
    std::ostream* stream() const { return out_; }
    // Writes later lines to `out`; the caller serialises this with pushRecord.
    void setStream(std::ostream& out) { out_ = &out; }

private:
    std::mutex mutex_;
    std::ostream* out_;
    std::string line_;  // reused for every line
};

// Seconds since the epoch.
using WallClock = std::function<std::time_t()>;

struct FileSinkSettings {
    std::string directory = "log/";  // prepended to every file name
    // Where old logs are removed; empty means the initial working directory + "/log/".
    std::string cleanupDirectory;
    bool cleanUp = true;  // start the clean-up whenever a dated file is opened
    WallClock clock;      // empty means the system clock
};

// Writes the lines of a TrivialSink into "<directory><base>_<%Y%m%d_%H%M%S>-HR.log" (local time)
// and moves to a new such file with the first record of each new local day.
class FileSink : public Sink {
public:
    enum class Opening { DATED, UNDATED };

    // DATED: opens the dated file of the current time for appending and starts the clean-up.
    // UNDATED: opens "<directory><base>" for appending, with no date, so that the first record
    // moves to a dated file (and starts the clean-up then).
    // A file that cannot be opened leaves the stream failed: its lines are lost.
    FileSink(const std::string& base, Opening opening, FileSinkSettings settings = {});
    ~FileSink() override;

    void pushRecord(const Record& record) override;
    // With the sink's mutex held: when the local date of now differs from the current file's,
    // opens the new dated file, starts the clean-up and closes the old file. Returns true then.
    bool DayHasChanged();
    // Removes old logs from the clean-up directory now (the detached clean-up runs this).
    void findLogFile();
    // The name of the file written now.
    std::string fileName() const;

private:
    std::string datedName(const std::tm& local) const;
    std::time_t now() const;
    void startCleanUp() const;

    mutable std::mutex mutex_;
    std::unique_ptr<std::ofstream> current_;
    std::unique_ptr<std::ofstream> spare_;
    TrivialSink sink_;
    bool hasDate_ = false;
    std::tm date_{};  // local date-time of the current file
    std::string base_;
    std::string currentName_;
    FileSinkSettings settings_;
};

// Forwards records at its threshold or above to the system log as "<letter>: <message>".
class SyslogSink : public Sink {
public:
    SyslogSink(const std::string& ident, Severity threshold);
    ~SyslogSink() override;
    void pushRecord(const Record& record) override;

private:
    std::string ident_;  // must outlive the open system log, which keeps the pointer
    Severity threshold_;
};

// Removes the oldest files of two foreign naming patterns from `directory` until `keep` of each
// remain: "processor_<8 digits>_<6 digits>-HR.log" and "LOGGPU_<8 digits>_<6 digits>.log",
// ordered by last write time (of files with equal times only one is considered). Prints
// "delete log file <path> sucess!" or "<path> delete failed!" per file on standard output.
// A missing or unreadable directory removes nothing. Returns the number of files removed.
std::size_t removeOldLogs(const std::string& directory, std::size_t keep = 90);

// The directory whose old logs the file sinks remove by default: the initial working directory
// of the process + "/log/".
std::string defaultCleanupDirectory();

}  // namespace Log
}  // namespace Tarn
