/*
 * Formats a progress snapshot as one terminal line, and ProgressReporter redraws that line from a
 * thread that reads the run ledger. The thread and the run's error writer share mutex_ and drawn_,
 * so a message first erases any drawn line. stop() sets stopping_, wakes the thread, removes the
 * writer, joins the thread and erases the last line.
 */
#include "RunProgress.h"

#include <chrono>
#include <cstdio>

#include "runChecks.h"
#include "runLedger.h"

namespace {

std::string megabytes(uint64_t bytes) {
    char text[32];
    // Decimal megabytes with one decimal place: 2500000 bytes gives "2.5".
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1e6);
    return text;
}

}  // namespace

std::string clockText(uint64_t seconds) {
    char text[40];
    // Hours are not wrapped into days: 3725 s gives "1:02:05" and 125 s gives "2:05".
    const unsigned long long h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h > 0) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", h, m, s);
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu", m, s);
    }
    return text;
}

std::string progressLine(const ProgressSnapshot& s, ProgressUnit unit) {
    const uint64_t rate =
        s.seconds > 0 ? static_cast<uint64_t>(static_cast<double>(s.readsIn) / s.seconds) : 0;
    const std::string rateText = std::to_string(rate) + " reads/s";
    if (s.unitsTotal == 0) return std::to_string(s.readsIn) + " reads | " + rateText;
    // done is capped at the total, so the share never shows above 100%.
    const uint64_t done = s.unitsDone < s.unitsTotal ? s.unitsDone : s.unitsTotal;
    const double fraction = static_cast<double>(done) / static_cast<double>(s.unitsTotal);
    char percent[16];
    std::snprintf(percent, sizeof percent, "%.1f%%", 100.0 * fraction);
    std::string line = unit == ProgressUnit::FOVS
                           ? "FOVs " + std::to_string(done) + "/" + std::to_string(s.unitsTotal)
                           : "input " + megabytes(done) + "/" + megabytes(s.unitsTotal) + " MB";
    line += std::string(" ") + percent + " | " + rateText;
    if (done > 0 && s.seconds > 0) {
        // Assumes the rate so far holds: 30 s at 25% done gives 30 × 0.75 / 0.25 = 90 s, shown as
        // "1:30 left". At zero done, no estimate is shown, since it would divide by zero.
        const double left = s.seconds * (1.0 - fraction) / fraction;
        line += " | " + clockText(static_cast<uint64_t>(left + 0.5)) + " left";
    }
    return line;
}

ProgressReporter::ProgressReporter(const RunLedger& ledger, ProgressUnit unit, std::ostream& out,
                                   bool enabled, int periodMillis)
    : ledger_(ledger), unit_(unit), out_(out), periodMillis_(periodMillis) {
    // When disabled, no thread starts and no writer is set, so stop() only sets the flag.
    if (!enabled) return;
    // The run's own messages erase the line first, so none is written after a half-drawn line;
    // the next period draws it again below them.
    setRunErrorWriter([this](const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (drawn_) out_ << "\r\033[K";
        out_ << text << std::flush;
        drawn_ = false;
    });
    thread_ = std::thread(&ProgressReporter::run, this);
}

ProgressReporter::~ProgressReporter() {
    stop();
}

void ProgressReporter::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (!thread_.joinable()) return;
    // The writer is removed before joining, so run messages stop reaching this reporter before it
    // erases the line.
    setRunErrorWriter(nullptr);
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (drawn_) out_ << "\r\033[K" << std::flush;
}

void ProgressReporter::run() {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    // The first line at once, then one per period until stopped.
    for (bool first = true; first || !wake_.wait_for(lock, std::chrono::milliseconds(periodMillis_),
                                                     [this] { return stopping_; });
         first = false) {
        // The lock is held while drawing, and wait_for releases it between periods, so the error
        // writer can only write in those gaps.
        ProgressSnapshot s;
        s.unitsDone = ledger_.unitsDone();
        s.unitsTotal = ledger_.unitsTotal();
        s.readsIn = ledger_.readsIn();
        s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        out_ << '\r' << progressLine(s, unit_) << "\033[K" << std::flush;
        drawn_ = true;
    }
}
