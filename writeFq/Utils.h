// Platform utilities: memory and processor queries, string splitting and translation, directory
// creation, elapsed time. Messages go to standard output.
#pragma once

#include <chrono>
#include <istream>
#include <string>
#include <vector>

// Returns s reversed with every character found in `from` replaced by the character at the same
// position in `to` (a character whose position lies past the end of `to` is copied unchanged).
// When 0 < split < s.size(), the two blocks [0, split) and [split, size) are reversed separately
// and stay in place: with "ACGT"/"TGCA" each block becomes its own reverse complement.
std::string replace_string(std::string s, std::string from, std::string to, int split);

// Creates the directory path with all missing parents; an existing directory is fine. Returns ""
// on success, else the reason (a path that exists but is no directory: "not a directory").
std::string makeDirectory(const std::string& path);

// makeDirectory for the command line: returns true on success; on failure prints
// "create director <path> failed.  error: <reason>" and returns false.
bool create_directory(std::string& path);

// The clock every elapsed time of a run is measured on.
using ElapsedClock = std::chrono::steady_clock;
// Milliseconds since start, at whole-microsecond resolution; below 0.01 reported as 0.
double elapsedMs(ElapsedClock::time_point start);
// Seconds since start in the form the timing line shows (elapsedSeconds of the nanoseconds).
double elapsedSeconds(ElapsedClock::time_point start);
// Whole microseconds of nanoseconds as seconds; below 0.01 reported as 0.
double elapsedSeconds(long long nanoseconds);

// Total and available memory in bytes from /proc/meminfo (lines 1 and 3); returns total. Falls
// back to getMemoryInfoBackup (with "open /proc/meminfo error.") when the file cannot be opened.
long long getMemoryInfo2(long long& total, long long& available);

// The meminfo reading of getMemoryInfo2 on given text: the digits of line 1 and of line 3, in
// kibibytes, times 1024 (a missing line or a line without digits gives 0). Returns total.
long long parseMemoryInfo(std::istream& meminfo, long long& total, long long& available);

// Total and free (not available) memory in bytes from sysinfo; returns total.
long long getMemoryInfoBackup(long long& total, long long& free);

// The number of processors currently available.
int get_CPU_core_num();

// Appends the fields of s separated by delim to out (getline semantics: no trailing empty field,
// none for an empty s; leading and doubled delimiters give empty fields unless skipEmpty).
void split_string(const std::string& s, char delim, std::vector<std::string>& out, bool skipEmpty);

// The fields of s separated by the whole string delim; a trailing delimiter gives a trailing empty
// field and an empty s one empty field (unless skipEmpty). Consumes s: it is left holding the last
// field. An empty delim yields s as the only field.
std::vector<std::string> split_string(std::string& s, std::string delim, bool skipEmpty);
