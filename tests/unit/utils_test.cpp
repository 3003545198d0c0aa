// Platform utilities: string translation and splitting, meminfo parsing, directories, processors.
#include "Utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <climits>
#include <fstream>
#include <sstream>

namespace {

struct ReplaceCase {
    const char* s;
    const char* from;
    const char* to;
    int split;
    const char* expected;
};

// The cases show the string is cut into blocks of split characters, each block reversed and then
// translated. A split of 0, a negative split or one not below the length takes the whole string,
// so "ACGTN" reverses to "NTGCA" and translates to "NACGT".
TEST(ReplaceString, Table) {
    const ReplaceCase cases[] = {
        {"ACGTN", "ACGT", "TGCA", 0, "NACGT"},  // N copied to its mirrored place
        {"AACCGGTTTTGGCCAA", "ACGT", "TGCA", 8, "AACCGGTTTTGGCCAA"},  // each block its own revcomp
        {"ACG", "ACGT", "TGCA", 3, "CGT"},          // split not below the length: whole string
        {"ACG", "ACGT", "TGCA", -1, "CGT"},         // negative split: whole string
        {"AAAACCC", "ACGT", "TGCA", 4, "TTTTGGG"},  // two blocks, each reversed in place
        {"ACGTAC", "ACGT", "TGCA", 1, "TGTACG"},    // block of one, then the rest
        {"acgt", "ACGT", "TGCA", 0, "tgca"},        // lower case is not translated
        {"", "ACGT", "TGCA", 0, ""},
    };
    for (const ReplaceCase& c : cases) {
        EXPECT_EQ(replace_string(c.s, c.from, c.to, c.split), c.expected)
            << c.s << " split " << c.split << " to " << c.to;
    }
}

// Reversing "AACGTT" gives "TTGCAA"; A and C then map to T and G, which yields "TTGGTT".
TEST(ReplaceString, ShortToCopiesUntranslatableCharacters) {
    // "TG" translates A->T and C->G; G and T have no replacement and are copied unchanged.
    EXPECT_EQ(replace_string("AACGTT", "ACGT", "TG", 0), "TTGGTT");
    // With an empty replacement nothing is translated, so only the reversal shows: "GATC" becomes
    // "CTAG".
    EXPECT_EQ(replace_string("GATC", "ACGT", "", 0), "CTAG");
}

struct CharSplitCase {
    const char* s;
    bool skipEmpty;
    std::vector<std::string> expected;
};

// A trailing delimiter adds no empty field and empty input gives no fields; skipEmpty also drops
// the empty fields between delimiters.
TEST(SplitStringByChar, Table) {
    const CharSplitCase cases[] = {
        {"a,,b,", false, {"a", "", "b"}},
        {"a,,b,", true, {"a", "b"}},
        {",a", false, {"", "a"}},
        {"", false, {}},
        {",", false, {""}},
        {",", true, {}},
        {"abc", false, {"abc"}},
    };
    for (const CharSplitCase& c : cases) {
        std::vector<std::string> out;
        split_string(c.s, ',', out, c.skipEmpty);
        EXPECT_EQ(out, c.expected) << '"' << c.s << "\" skipEmpty " << c.skipEmpty;
    }
}

// split_string appends to out, so callers must clear it themselves before reusing it.
TEST(SplitStringByChar, AppendsWithoutClearing) {
    std::vector<std::string> out = {"old"};
    split_string("x y", ' ', out, false);
    EXPECT_EQ(out, (std::vector<std::string>{"old", "x", "y"}));
}

struct StringSplitCase {
    const char* s;
    const char* delim;
    bool skipEmpty;
    std::vector<std::string> expected;
    const char* left;  // what the caller's string holds afterwards
};

// Matches are taken left to right without overlap, so "a:::b" splits as "a" and ":b". Unlike the
// char form, empty input gives one empty field unless skipEmpty is set, and a trailing delimiter
// yields a final empty field.
TEST(SplitStringByString, Table) {
    const StringSplitCase cases[] = {
        {"a::b::", "::", false, {"a", "b", ""}, ""},
        {"a::b::", "::", true, {"a", "b"}, ""},
        {"a::b", "::", false, {"a", "b"}, "b"},
        {"", "::", false, {""}, ""},
        {"", "::", true, {}, ""},
        {"a:b", "::", false, {"a:b"}, "a:b"},
        {"::::a", "::", false, {"", "", "a"}, "a"},
        {"a:::b", "::", false, {"a", ":b"}, ":b"},
        {"ab", "", false, {"ab"}, "ab"},  // empty delimiter: nothing to split at
    };
    for (const StringSplitCase& c : cases) {
        std::string s = c.s;
        EXPECT_EQ(split_string(s, c.delim, c.skipEmpty), c.expected)
            << '"' << c.s << "\" by \"" << c.delim << "\" skipEmpty " << c.skipEmpty;
        // The string form consumes its argument: the caller's string ends up holding the last
        // field, or empty when the input ended in the delimiter.
        EXPECT_EQ(s, c.left) << c.s;
    }
}

struct MeminfoCase {
    const char* text;
    long long total;
    long long available;
};

// Only the first and third lines are read, and kB values are scaled by 1024, so 16318060 kB gives
// 16709693440 bytes. A missing third line leaves available at 0, an oversized number clamps to
// LLONG_MAX, and the return value equals total.
TEST(MemoryInfo, ParsesFirstAndThirdLine) {
    const MeminfoCase cases[] = {
        {"MemTotal:       16318060 kB\nMemFree:            1234 kB\nMemAvailable:    8000000 kB\n",
         16709693440LL, 8192000000LL},
        {"MemTotal: 1 kB\nMemFree: 2 kB\n", 1024, 0},  // no third line
        {"", 0, 0},
        {"MemTotal: 99999999999999999999999 kB\n\n\n", LLONG_MAX, 0},  // saturates
    };
    for (const MeminfoCase& c : cases) {
        std::istringstream in(c.text);
        // Starting both outputs at -1 shows the parser writes them even for empty or short input.
        long long total = -1, available = -1;
        const long long returned = parseMemoryInfo(in, total, available);
        EXPECT_EQ(returned, c.total) << c.text;
        EXPECT_EQ(total, c.total) << c.text;
        EXPECT_EQ(available, c.available) << c.text;
    }
}

// Each query returns the same total it writes; the second one reports free memory where the first
// reports available memory.
TEST(MemoryInfo, LiveQueriesAgreeRoughly) {
    long long total = 0, available = 0, total2 = 0, freeMem = 0;
    const long long returned = getMemoryInfo2(total, available);
    const long long returned2 = getMemoryInfoBackup(total2, freeMem);
    EXPECT_EQ(returned, total);
    EXPECT_EQ(returned2, total2);
    EXPECT_GT(total, 0);
    EXPECT_GT(available, 0);
    EXPECT_LE(available, total);
    EXPECT_GT(total2, 0);
    EXPECT_LE(freeMem, total2);
    // Both read the same physical memory size; /proc/meminfo rounds to kibibytes.
    EXPECT_NEAR(static_cast<double>(total), static_cast<double>(total2), 1024.0 * 1024);
}

TEST(Processors, AtLeastOne) { EXPECT_GE(get_CPU_core_num(), 1); }

class CreateDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a fresh random directory under the system temp directory, with every %
        // replaced by a random hex digit; TearDown removes the whole tree even when a test stops
        // midway.
        root_ = boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path("utils_test_%%%%%%%%");
    }
    void TearDown() override { boost::filesystem::remove_all(root_); }
    boost::filesystem::path root_;
};

TEST_F(CreateDirectory, CreatesParentsAndAcceptsExisting) {
    std::string path = (root_ / "a" / "b" / "c").string();
    // Stdout is captured to show that success, including the already-existing case, prints
    // nothing.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(create_directory(path));
    EXPECT_TRUE(boost::filesystem::is_directory(path));
    EXPECT_TRUE(create_directory(path));  // already there: true, silent
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(CreateDirectory, FailsUnderARegularFile) {
    boost::filesystem::create_directories(root_);
    const std::string file = (root_ / "file").string();
    // A regular file standing where a parent directory should be makes the creation of "file/sub"
    // fail.
    std::ofstream(file) << "x";
    std::string path = file + "/sub";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(create_directory(path));
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind from position 0 checks only that the output starts with the message prefix, since the
    // error text after it depends on the system.
    EXPECT_EQ(out.rfind("create director " + path + " failed.  error: ", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
}

}  // namespace
