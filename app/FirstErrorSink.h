// A log sink that keeps the first error the run logged, so that the front end can name the cause
// of a failed run on standard error; the log file keeps every record.
#pragma once

#include <mutex>
#include <string>

#include "Logging.h"

class FirstErrorSink : public Tarn::Log::Sink {
public:
    // Keeps the message of the first record at SEV_ERROR or above, and of the first warning.
    void pushRecord(const Tarn::Log::Record& record) override;
    // The first error's message on one line (see oneLine); when no error was logged, the first
    // warning's; empty when neither was logged.
    std::string cause() const;

private:
    mutable std::mutex mutex_;
    std::string firstError_;
    std::string firstWarning_;
};

// text on one line: every run of white space (line feeds included) as one space, trimmed.
std::string oneLine(const std::string& text);
