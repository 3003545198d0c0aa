/*
 * Records the first error and the first warning message a run logs, each flattened to one line,
 * and hands back the error, else the warning, under one mutex.
 */
#include "FirstErrorSink.h"

#include <cctype>

void FirstErrorSink::pushRecord(const Tarn::Log::Record& record) {
    if (record.severity_ < Tarn::Log::SEV_WARNING) return;
    std::string& first = record.severity_ >= Tarn::Log::SEV_ERROR ? firstError_ : firstWarning_;
    std::lock_guard<std::mutex> lock(mutex_);
    if (first.empty()) first = oneLine(record.message_);
}

std::string FirstErrorSink::cause() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return firstError_.empty() ? firstWarning_ : firstError_;
}

std::string oneLine(const std::string& text) {
    std::string line;
    bool blank = false;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            // Leading and trailing white space vanish: "  a\n b " gives "a b".
            blank = !line.empty();
            continue;
        }
        if (blank) line += ' ';
        blank = false;
        line += c;
    }
    return line;
}
