// The progress line of a run on a terminal: one line, rewritten in place a few times a second from
// the run ledger, erased when the run ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

class RunLedger;

// What the engine counts its progress in: FOVs (cal2fq) or input bytes (split).
enum class ProgressUnit { FOVS, BYTES };

struct ProgressSnapshot {
    uint64_t unitsDone = 0;
    uint64_t unitsTotal = 0;  // 0: unknown, the line counts reads only
    uint64_t readsIn = 0;
    double seconds = 0;  // since the run started
};

// One progress line, for example "FOVs 3/16 18.8% | 120000 reads/s | 0:42 left" or, with the
// total unknown, "1200000 reads | 120000 reads/s". No line feed.
std::string progressLine(const ProgressSnapshot& s, ProgressUnit unit);

// "m:ss" or "h:mm:ss" of whole seconds.
std::string clockText(uint64_t seconds);

// Writes the progress line on out at once and rewrites it every period while it lives (when
// enabled), then erases it.
// The line starts with a carriage return and ends with an erase-to-end-of-line sequence, so a
// shorter line leaves nothing of a longer one.
class ProgressReporter {
public:
    ProgressReporter(const RunLedger& ledger, ProgressUnit unit, std::ostream& out, bool enabled,
                     int periodMillis = 250);
    ~ProgressReporter();  // stop()
    // Stops the thread and erases the line; idempotent.
    void stop();

private:
    void run();

    const RunLedger& ledger_;
    ProgressUnit unit_;
    std::ostream& out_;
    int periodMillis_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by mutex_
    bool drawn_ = false;     // a line is on the terminal; guarded by mutex_
    std::thread thread_;
};
