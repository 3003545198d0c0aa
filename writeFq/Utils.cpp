/*
 * Implements the helpers declared in Utils.h: translating and reversing a string, creating
 * directories, converting elapsed time, querying memory and processors, and splitting strings.
 * None of the functions shares state with another. getMemoryInfo2 reads /proc/meminfo through
 * parseMemoryInfo, and falls back to sysinfo when the file cannot be opened. create_directory
 * wraps makeDirectory and prints the reason for a failure.
 */
#include "Utils.h"

#include <sys/sysinfo.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

std::string replace_string(std::string s, std::string from, std::string to, int split) {
    auto translate = [&](char c) {
        const std::string::size_type p = from.find(c);
        // A match whose position lies past the end of to leaves the character as it is: with from
        // "ACGT" and to "TG", a 'G' (position 2) stays 'G'.
        return (p != std::string::npos && p < to.size()) ? to[p] : c;
    };
    const long length = static_cast<long>(s.size());
    std::string result;
    result.reserve(s.size());
    auto appendReversed = [&](long begin, long end) {  // positions end-1 down to begin
        for (long i = end - 1; i >= begin; --i)
            result.push_back(translate(s[i]));
    };
    // A split of 0 or less, or one at or past the length, reverses the whole string. Otherwise
    // each block is reversed on its own: "AACG" with split 2 gives "AA" then "GC", so "AAGC"
    // before translation and "TTCG" after ACGT/TGCA.
    if (split < 1 || split >= length) {
        appendReversed(0, length);
    } else {
        appendReversed(0, split);
        appendReversed(split, length);
    }
    return result;
}

std::string makeDirectory(const std::string& path) {
    std::error_code ec;
    // An existing directory succeeds at once; errors go into ec instead of being thrown as
    // exceptions.
    if (std::filesystem::is_directory(path, ec)) return std::string();
    std::filesystem::create_directories(path, ec);
    if (ec) return ec.message();
    // The final check reports a path that still is no directory even though no error was set.
    return std::filesystem::is_directory(path, ec) ? std::string() : std::string("not a directory");
}

bool create_directory(std::string& path) {
    const std::string problem = makeDirectory(path);
    if (problem.empty()) return true;
    printf("create director %s failed.  error: %s\n", path.c_str(), problem.c_str());
    return false;
}

namespace {

long long nanosecondsSince(ElapsedClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(ElapsedClock::now() - start).count();
}

}  // namespace

double elapsedMs(ElapsedClock::time_point start) {
    // Integer division by 1000 drops the part below a microsecond first: 1,234,567 ns becomes 1234
    // µs and then 1.234 ms.
    const double ms = static_cast<double>(nanosecondsSince(start) / 1000) / 1000.0;
    return ms < 0.01 ? 0 : ms;
}

double elapsedSeconds(ElapsedClock::time_point start) {
    return elapsedSeconds(nanosecondsSince(start));
}

double elapsedSeconds(long long nanoseconds) {
    // For example, 5,000,000 ns gives 0.005 s, which is reported as 0; 12,345,678 ns gives
    // 0.012345 s.
    const double seconds = static_cast<double>(nanoseconds / 1000) / 1000.0 / 1000.0;
    return seconds < 0.01 ? 0 : seconds;
}

namespace {

// The decimal digits of one line, in order, as a number of kibibytes converted to bytes.
// Saturates instead of overflowing on absurd input.
long long kibibyteDigitsToBytes(const std::string& line) {
    long long kib = 0;
    for (char c : line) {
        // Every digit on the line counts, wherever it stands, so "MemTotal:   16 kB" gives 16 and
        // any digit in the label would be taken too.
        if (!std::isdigit(static_cast<unsigned char>(c))) continue;
        // This bound is checked before each digit and keeps kib * 10 + 9, and then the final *
        // 1024, within LLONG_MAX.
        if (kib > (LLONG_MAX / 1024 - 9) / 10) return LLONG_MAX;
        kib = kib * 10 + (c - '0');
    }
    return kib * 1024;
}

}  // namespace

long long parseMemoryInfo(std::istream& meminfo, long long& total, long long& available) {
    std::string lines[3];
    for (std::string& line : lines) {
        // A stream that ends early leaves the remaining lines empty, and an empty line converts to
        // 0.
        if (!std::getline(meminfo, line)) line.clear();
    }
    total = kibibyteDigitsToBytes(lines[0]);      // MemTotal
    available = kibibyteDigitsToBytes(lines[2]);  // MemAvailable (line 2, MemFree, is not used)
    return total;
}

long long getMemoryInfo2(long long& total, long long& available) {
    std::ifstream meminfo("/proc/meminfo");
    if (!meminfo) {
        printf("open /proc/meminfo error.\n");
        return getMemoryInfoBackup(total, available);
    }
    return parseMemoryInfo(meminfo, total, available);
}

long long getMemoryInfoBackup(long long& total, long long& free) {
    struct sysinfo info {};
    sysinfo(&info);
    // totalram and freeram are counted in units of mem_unit bytes, so the product is in bytes.
    total = static_cast<long long>(info.totalram) * info.mem_unit;
    free = static_cast<long long>(info.freeram) * info.mem_unit;
    return total;
}

int get_CPU_core_num() {
    return get_nprocs();
}

void split_string(const std::string& s, char delim, std::vector<std::string>& out, bool skipEmpty) {
    std::istringstream in(s);
    std::string field;
    // getline produces no field after a final delimiter: splitting "a,,b," at ',' yields "a", "",
    // "b".
    while (std::getline(in, field, delim)) {
        if (skipEmpty && field.empty()) continue;
        out.push_back(field);
    }
}

std::vector<std::string> split_string(std::string& s, std::string delim, bool skipEmpty) {
    std::vector<std::string> fields;
    if (delim.empty()) {  // nothing to split at; avoids an endless loop on empty matches
        if (!(skipEmpty && s.empty())) fields.push_back(s);
        return fields;
    }
    // Each round cuts the first field and its delimiter off the front of s, so s ends up holding
    // the last field. Splitting "a--b--" at "--" gives "a", "b", "".
    for (;;) {
        const std::string::size_type pos = s.find(delim);
        if (pos == std::string::npos) {
            if (!(skipEmpty && s.empty())) fields.push_back(s);
            return fields;
        }
        std::string field = s.substr(0, pos);
        s.erase(0, pos + delim.size());
        if (!(skipEmpty && field.empty())) fields.push_back(std::move(field));
    }
}
