// FIXME: placeholder so that the libraries link while the logging core is written; records go to
// standard output unformatted.
#include "Logging.h"

#include <chrono>
#include <iostream>
#include <mutex>
#include <sstream>

namespace Tarn {
namespace Log {

Core* Core::instance_ = nullptr;

struct Logger::Impl {
    std::recursive_mutex mutex_;
    Record record_;
    std::ostringstream out_;
};

Logger::Logger(const std::string& channel) : channel_(channel), pimpl_(new Impl) {
    threshold_ = SEV_INFO;
}
Logger::~Logger() = default;

Logger::RecordPump Logger::stream(const char* file, int line, Severity severity) {
    pimpl_->mutex_.lock();
    pimpl_->record_.file_ = file;
    pimpl_->record_.line_ = line;
    pimpl_->record_.severity_ = severity;
    return RecordPump(this, &Logger::pushRecord);
}
std::ostream& Logger::streamImpl() { return pimpl_->out_; }
Logger::RecordPump Logger::prefix() {
    pimpl_->mutex_.lock();
    return RecordPump(this, &Logger::setPrefix);
}
void Logger::pushRecord() {
    std::cout << pimpl_->out_.str() << std::endl;
    pimpl_->out_.str("");
    pimpl_->mutex_.unlock();
}
void Logger::setPrefix() { pimpl_->mutex_.unlock(); }
void Logger::getTime(unsigned long* ms) {
    *ms = static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
}

}  // namespace Log
}  // namespace Tarn
