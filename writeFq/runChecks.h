// Checks that keep a run from losing or misrouting reads before it creates any file: outputs that
// would overwrite an input or a directory, output names that collide, and the open-file limit;
// and the one way a run's cause reaches standard error from inside the library.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Writes "fqtool: " + line and a line end to standard error in one write, so lines from several
// threads do not interleave (through the writer set by setRunErrorWriter, when one is set). Never
// throws.
void printRunError(const std::string& line) noexcept;

// Receives printRunError's whole text (line end included) instead of standard error, e.g. to
// erase a progress line first. Called under printRunError's lock, so calls never overlap; the
// writer must not call printRunError. An empty writer restores standard error.
using RunErrorWriter = std::function<void(const std::string& text)>;
void setRunErrorWriter(RunErrorWriter writer);

// True when a and b name the same existing file (same device and inode; links and different
// spellings of one path count as the same file). False when either does not exist.
bool sameFile(const std::string& a, const std::string& b);

// Raises the soft limit of open files to the hard limit. Returns the soft limit now in force
// (the old one when raising failed; a very large number when there is no limit).
unsigned long long raiseOpenFileLimit();

// Open files a run needs besides its output files: inputs, the log, statistics files written one
// at a time, the file list, and the libraries' own.
constexpr unsigned long long kOpenFilesReserve = 32;

// Returns an empty string when a run may create `outputs` (final paths; each is written under
// its name + ".partial" first), else the reason naming the files: two outputs with one name, an
// output (or its temporary name) that is an existing directory, an output (or its temporary
// name) that is one of `inputs`. Creates nothing.
std::string checkPlannedOutputs(const std::vector<std::string>& outputs,
                                const std::vector<std::string>& inputs);

// Returns an empty string when filesAtOnce output files plus kOpenFilesReserve fit the open-file
// limit (raised to the hard limit first), else the reason naming the number needed and the limit.
std::string checkOpenFileLimit(std::size_t filesAtOnce);
