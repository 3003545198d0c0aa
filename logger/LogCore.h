// The logging core behind Core::get(): channel severities, registered loggers and sinks.
// Private to the logging library and its tests.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

#include "Logging.h"

namespace Tarn {
namespace Log {

// A stream buffer over a string: every character written is appended at once; nothing is held
// back, so synchronising has nothing to do.
template <typename CharT, typename Traits = std::char_traits<CharT>>
class basic_ostringstreambuf : public std::basic_streambuf<CharT, Traits> {
public:
    using string_type = std::basic_string<CharT, Traits>;
    using int_type = typename Traits::int_type;

    explicit basic_ostringstreambuf(string_type& storage) : storage_(storage) {}

protected:
    int_type overflow(int_type c) override {
        if (!Traits::eq_int_type(c, Traits::eof())) storage_.push_back(Traits::to_char_type(c));
        return Traits::not_eof(c);
    }
    std::streamsize xsputn(const CharT* s, std::streamsize n) override {
        storage_.append(s, static_cast<std::size_t>(n));
        return n;
    }
    int sync() override { return 0; }

private:
    string_type& storage_;
};

using ostringstreambuf = basic_ostringstreambuf<char>;

class CoreImpl : public Core {
public:
    using SinkList = std::vector<boost::shared_ptr<Sink>>;
    using Registration = std::list<Logger*>::iterator;

    CoreImpl();

    void parseConfig(std::istream& in) override;
    void setChannelSeverity(const std::string& channel, Severity severity) override;
    void clearChannelSeverity(const std::string& channel) override;
    void registerSink(const boost::shared_ptr<Sink>& sink) override;
    void registerSimpleFileSink(const std::string& name) override;
    void unregisterAllSinks() override;

    // Sets the logger's threshold from its channel and lists it; returns its place in the list.
    Registration registerLogger(Logger& logger);
    void unregisterLogger(Registration position);
    // Hands the record to every registered sink in registration order.
    void pushRecord(const Record& record);

    // The least severity admitted on `channel`: that of the longest configured prefix.
    Severity channelSeverity(const std::string& channel) const;
    // The sinks registered now (a snapshot).
    SinkList sinks() const;
    std::size_t loggerCount() const;

private:
    Severity computeSeverity(const std::string& channel) const;  // core mutex held
    void updateLoggers();                                        // core mutex held
    void replaceSinks(std::shared_ptr<const SinkList> sinks);

    mutable std::mutex mutex_;
    std::list<Logger*> loggers_;  // newest first
    std::size_t loggerCount_ = 0;
    std::map<std::string, Severity> severity_;  // channel prefix -> least admitted severity
    // Replaced whole (copy on write) so that delivery reads it without the core mutex while
    // registration changes it.
    std::shared_ptr<const SinkList> sinks_;
};

}  // namespace Log
}  // namespace Tarn
