// Merging the outputs of CAL runs over disjoint FOV ranges of one lane ("shards") into the outputs
// of one run over all of their FOVs, without decompressing anything.
//
// Every cal2fq run leaves a run settings record, RunSettings.tsv, beside its outputs: the settings
// that decide what its files hold (read structure, filter, barcode list and regions, output files),
// the FOVs it was given and the FOVs it could not read. The merge checks that the shards agree on
// every setting and that their FOVs neither overlap nor leave a gap, then writes:
//   - each FASTQ file: the shards' gzip members ordered by the FOV in their comment, in the lane's
//     FOV order (column by column, row by row), copied byte for byte by their stored lengths, and
//     one end-of-file member;
//   - the per-file and whole-run statistics files, recounted from the shards' statistics files;
//   - BarcodeStat.txt and SequenceStat.txt from the summed SequenceStat.txt counts;
//   - its own RunSettings.tsv (so merged outputs can be merged again) and the lane's FilePath.csv;
//   - the run report, from the shards' reports (see mergeRuns).
// Every output is written under a ".partial" name and renamed into place once all are complete.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// File name of the run settings record in a run's output folder.
constexpr const char* kRunSettingsFile = "RunSettings.tsv";

// The run settings record: one "key<TAB>value" line per entry; lines starting with '#' are
// comments. Keys "fov" (a FOV the run was given, in list order) and "dropped" (a FOV it could not
// read, then its reason) describe the run's coverage; every other entry is a setting, and two runs
// can be merged only when their settings are the same entries in the same order.
struct RunSettings {
    std::vector<std::pair<std::string, std::string>> settings;  // (key, value), in file order
    std::vector<std::string> fovs;                              // "C001R001", list order
    std::vector<std::pair<std::string, std::string>> dropped;   // (FOV, reason)

    void add(const std::string& key, const std::string& value) { settings.emplace_back(key, value); }
    // The values of every setting with this key, in order.
    std::vector<std::string> values(const std::string& key) const;
    // The first value of key, or fallback when there is none.
    std::string value(const std::string& key, const std::string& fallback = std::string()) const;
};

// The record as text (tabs and line ends inside values are written as blanks).
std::string formatRunSettings(const RunSettings& record);

// Reads a record. Returns an empty string, or a message naming the file and what is wrong.
std::string readRunSettings(const std::string& path, RunSettings& record);

// Writes the record to path (the caller picks the temporary name). Returns an empty string or a
// message naming the file.
std::string writeRunSettings(const std::string& path, const RunSettings& record);

class CalToFastq;

// The record of a finished CAL run: every setting that decides what its outputs hold, its FOVs, and
// as dropped the FOVs its ledger lists as dropped or as never converted (no reads came in).
// fileListPath is the run's FilePath.csv, empty without one.
RunSettings calRunSettings(const CalToFastq& run, const std::string& fileListPath);

// One gzip member of an output file.
struct GzipMember {
    uint64_t offset = 0;  // from the start of the file
    uint32_t length = 0;  // the member's own stored length (header and trailer included)
    std::string label;    // its comment: the FOV (or input block) it was made from
};

// Walks an output file member by member by the lengths stored in their headers. Every member must
// have the fixed header of this tool's members (gzip magic, deflate, extra field and comment, the
// 8-byte length subfield) and a length that covers its header, comment and trailer and stays
// inside the file; the file must end with exactly one end-of-file member. On success fills members
// (data members only, file order) and returns an empty string; otherwise returns a message naming
// the file, the offset and what is wrong (truncated member, missing end-of-file member, ...).
std::string walkGzipMembers(const std::string& path, std::vector<GzipMember>& members);

// What a merge is asked to do.
struct MergeRequest {
    std::vector<std::string> runDirs;  // each holding one cal2fq run's outputs and its RunSettings.tsv
    std::string outDir;                // created when missing; it must not be one of the run folders
    std::vector<std::string> command;  // the merge's own command line, for the merged run report
};

// Merges the runs of request.runDirs into request.outDir. Returns 0 on success; otherwise 1 with
// the reason in error (a mismatched setting naming both runs, an overlapping or missing FOV, an
// unreadable or malformed input naming the file) and nothing under a final name.
//
// The run report (<prefix>.report.json, .report.html and the two MultiQC files) is merged when every
// run has one: the runs' FOV entries in the merged FOV order, every count added up, the barcode
// pre-flight of the runs, the most frequent undecoded strings (with hints) from the merged barcode
// string counts; version, command, start time and duration are the merge's own. When a run has no
// report, the merge writes every other output, removes an earlier merge's report from outDir and
// adds one line saying so to warnings.
[[nodiscard]] int mergeRuns(const MergeRequest& request, std::string& error,
                            std::vector<std::string>& warnings);
