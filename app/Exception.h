// The common exception type, one-line exception text and call-stack printing.
#pragma once

#include <exception>
#include <ostream>
#include <string>

namespace Tarn {

// An exception carrying its message, the place it was raised and a call stack text from the thrower.
class Exception : public std::exception {
public:
    Exception(const std::string& message, const char* function, const char* file, long line,
              std::string stackTrace);
    ~Exception() override = default;

    // "<message> (at <file>:<line> in <function>)"
    const char* what() const noexcept override;
    // what() immediately followed by the stack text.
    virtual std::string ewhat() const;
    virtual const char* message() const;
    virtual const char* stackTrace() const;
    // Always "ERROR".
    virtual const char* severity() const;

private:
    std::string fullText_;
    std::string messageText_;
    std::string stackText_;
    const char* functionName_;
    const char* fileName_;
    long lineNumber_;
};

// The exception's what() with every newline replaced by a blank.
std::string singleLineMessage(const std::exception& e);

// Writes "\nCall stack from <file>:<line>:\n" and then one line per frame of the calling thread,
// innermost caller first, names demangled where possible.
// A null file name is written as "(unknown)".
void print_stack_trace(std::ostream& out, const char* file, int line);

// The text of print_stack_trace for given backtrace_symbols lines: the heading, then one line per
// frame after the first (symbols[0] is the capturing routine). A line "binary(name+0x..) [...]"
// gives the demangled name (the mangled text when it does not demangle); any other line is
// written whole.
void write_stack_trace(std::ostream& out, const char* file, int line, const char* const* symbols, int count);

// Throws the int 0.
[[noreturn]] void crash_and_burn();

}  // namespace Tarn
