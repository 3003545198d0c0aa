// The common exception type, one-line exception text and call-stack printing.
#include "Exception.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include <boost/format.hpp>

namespace Tarn {

Exception::Exception(const std::string& message, const char* function, const char* file, long line,
                     std::string stackTrace)
    : messageText_(message),
      stackText_(std::move(stackTrace)),
      functionName_(function),
      fileName_(file),
      lineNumber_(line) {
    // A null location string would make the formatter throw; show it as empty instead.
    fullText_ = (boost::format("%1% (at %2%:%3% in %4%)") % messageText_ % (fileName_ ? fileName_ : "") %
                 lineNumber_ % (functionName_ ? functionName_ : ""))
                    .str();
}

const char* Exception::what() const noexcept {
    return fullText_.c_str();
}

std::string Exception::ewhat() const {
    return fullText_ + stackText_;
}

const char* Exception::message() const {
    return messageText_.c_str();
}

const char* Exception::stackTrace() const {
    return stackText_.c_str();
}

const char* Exception::severity() const {
    return "ERROR";
}

std::string singleLineMessage(const std::exception& e) {
    std::string text = e.what();
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

namespace {

// The function name of one backtrace_symbols line ("binary(mangled+0x1f) [0x...]"): the text
// between the first "(" and the next "+", demangled when possible. A line without that shape is
// returned whole.
std::string frameName(const char* symbolLine) {
    const std::string line = symbolLine ? symbolLine : "";
    const std::string::size_type open = line.find('(');
    if (open == std::string::npos) return line;
    const std::string::size_type plus = line.find('+', open + 1);
    if (plus == std::string::npos) return line;
    const std::string mangled = line.substr(open + 1, plus - open - 1);
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
    if (status == 0 && demangled) return demangled.get();
    return mangled;
}

}  // namespace

void write_stack_trace(std::ostream& out, const char* file, int line, const char* const* symbols, int count) {
    // A null file name is shown as "(unknown)" rather than leaving the caller's stream (often
    // standard output) in its bad state for the rest of the process.
    out << "\nCall stack from " << (file ? file : "(unknown)") << ":" << line << ":\n";
    for (int i = 1; i < count; ++i) {  // frame 0 is the capturing routine itself
        out << frameName(symbols[i]) << "\n";
        out.flush();
    }
}

void print_stack_trace(std::ostream& out, const char* file, int line) {
    constexpr int kMaxFrames = 1000;
    std::vector<void*> addresses(kMaxFrames);
    const int count = backtrace(addresses.data(), kMaxFrames);
    std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(addresses.data(), count), std::free);
    if (!symbols) {
        write_stack_trace(out, file, line, nullptr, 0);
        return;
    }
    write_stack_trace(out, file, line, symbols.get(), count);
}

void crash_and_burn() {
    throw 0;
}

}  // namespace Tarn
