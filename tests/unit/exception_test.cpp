// The common exception type, one-line messages and stack-trace text.
#include "Exception.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The constructor takes message, function, file, line and stack in that order, so "f" follows "in"
// and "x" comes before the colon. ewhat() appends the stack text straight after what() with no
// separator.
TEST(Exception, TextCarriesMessageAndPlace) {
    const Tarn::Exception e("m", "f", "x", 7, "STACK");
    EXPECT_STREQ(e.what(), "m (at x:7 in f)");
    EXPECT_EQ(e.ewhat(), "m (at x:7 in f)STACK");
    EXPECT_STREQ(e.message(), "m");
    EXPECT_STREQ(e.stackTrace(), "STACK");
    EXPECT_STREQ(e.severity(), "ERROR");
}

// Catching through a std::exception reference checks that the formatted what() text is reached
// through the base class. The return inside the handler keeps FAIL from running.
TEST(Exception, ExampleTextAndCatchAsStdException) {
    try {
        throw Tarn::Exception("bad input", "load", "reader", 42, "");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "bad input (at reader:42 in load)");
        return;
    }
    FAIL() << "not caught as std::exception";
}

// The expected text shows the message is copied literally: "%1%" and a lone "%" are not read as
// format directives.
TEST(Exception, PercentSignsInMessageAreKept) {
    const Tarn::Exception e("50% done %1%", "f", "x", 1, "");
    EXPECT_STREQ(e.what(), "50% done %1% (at x:1 in f)");
}

// Null function and file names become empty fields, giving "m (at :3 in )" instead of a crash or a
// throw.
TEST(Exception, NullLocationStringsDoNotThrow) {
    const Tarn::Exception e("m", nullptr, nullptr, 3, "");
    EXPECT_STREQ(e.what(), "m (at :3 in )");
}

// b has an empty message and only stack text, yet severity() through a const Exception pointer
// still reports "ERROR", the same as for a.
TEST(Exception, SeverityIsErrorThroughBaseCall) {
    const Tarn::Exception a("a", "f", "x", 1, ""), b("", "", "", 0, "s");
    for (const Tarn::Exception* e : {&a, &b}) EXPECT_STREQ(e->severity(), "ERROR");
}

// Each '\n' becomes exactly one space, so the length is kept: "\n\n" gives two blanks and "" stays
// empty.
TEST(SingleLineMessage, NewlinesBecomeBlanks) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {{"a\nb\n", "a b "}, {"plain", "plain"}, {"\n\n", "  "}, {"", ""}};
    for (const Case& c : cases) {
        EXPECT_EQ(Tarn::singleLineMessage(std::runtime_error(c.text)), c.expected) << c.text;
    }
    // For a Tarn::Exception the flattened text is what() with its location suffix, not only the
    // bare message.
    EXPECT_EQ(Tarn::singleLineMessage(Tarn::Exception("a\nb", "f", "x", 1, "")), "a b (at x:1 in f)");
}

// The return inside the catch skips FAIL, so the test passes only if the int 0 is thrown.
TEST(CrashAndBurn, ThrowsIntZero) {
    try {
        Tarn::crash_and_burn();
    } catch (int v) {
        EXPECT_EQ(v, 0);
        return;
    }
    FAIL() << "nothing thrown";
}

// Feeds a fixed array of symbol lines to write_stack_trace, so output can be compared exactly; by
// default the heading names a.cpp:12.
std::string stackText(const std::vector<const char*>& symbols, const char* file = "a.cpp",
                      int line = 12) {
    std::ostringstream out;
    Tarn::write_stack_trace(out, file, line, symbols.data(), static_cast<int>(symbols.size()));
    return out.str();
}

// The first symbol is not printed: two symbols give the heading plus one line, with "_Z6callerv"
// demangled to "caller()".
TEST(StackTrace, TwoFramesGiveHeadingAndOneLine) {
    EXPECT_EQ(stackText({"./prog(_Z4selfv+0x10) [0x1]", "./prog(_Z6callerv+0x2a) [0x2]"}),
              "\nCall stack from a.cpp:12:\ncaller()\n");
}

TEST(StackTrace, OneLinePerFrameByShape) {
    const std::vector<const char*> symbols = {
        "./prog(_Z4selfv+0x10) [0x1]",
        "./prog(_ZN4Tarn3Log6Logger6streamEPKcii+0x5) [0x2]",  // demangles
        "./prog(main+0x20) [0x3]",                             // not a mangled name
        "/lib/libc.so.6(+0x271ca) [0x4]",                      // empty name
        "/lib/libc.so.6 [0x5]",                                // no "("
        "./prog(noplus) [0x6]",                                // no "+" after "("
    };
    // The expected lines follow each frame's shape. A mangled name between "(" and "+" is
    // demangled, and an unmangled one is printed as is. An empty name gives an empty line, and a
    // line without "(" or without "+" is printed whole.
    EXPECT_EQ(stackText(symbols),
              "\nCall stack from a.cpp:12:\n"
              "Tarn::Log::Logger::stream(char const*, int, int)\n"
              "main\n"
              "\n"
              "/lib/libc.so.6 [0x5]\n"
              "./prog(noplus) [0x6]\n");
}

TEST(StackTrace, NoFramesGiveHeadingOnly) {
    // An empty list and a list holding only the skipped first frame both give just the heading.
    EXPECT_EQ(stackText({}), "\nCall stack from a.cpp:12:\n");
    EXPECT_EQ(stackText({"./prog(_Z4selfv+0x10) [0x1]"}), "\nCall stack from a.cpp:12:\n");
}

TEST(StackTrace, NullFileNameLeavesStreamUsable) {
    std::ostringstream out;
    // A null file name is printed as "(unknown)", and the stream must not be left in a failed
    // state.
    Tarn::print_stack_trace(out, nullptr, 5);
    EXPECT_TRUE(out.good());
    // rfind(prefix, 0) == 0 tests that the text starts with the heading.
    EXPECT_EQ(out.str().rfind("\nCall stack from (unknown):5:\n", 0), 0u);
}

TEST(StackTrace, LiveStackHasHeadingAndFrames) {
    std::ostringstream out;
    Tarn::print_stack_trace(out, "here.cpp", 99);
    const std::string text = out.str();
    ASSERT_EQ(text.rfind("\nCall stack from here.cpp:99:\n", 0), 0u);
    // At least the test body's caller chain (gtest frames, main) follows the heading.
    const std::string frames = text.substr(std::string("\nCall stack from here.cpp:99:\n").size());
    // Two or more newlines after the heading mean two or more real frame lines were written.
    EXPECT_GE(std::count(frames.begin(), frames.end(), '\n'), 2);
}

}  // namespace
