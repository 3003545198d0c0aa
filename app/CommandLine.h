// The command line of fqtool: the parser of both subcommands and the steps that turn the parsed
// values into the run-parameter record.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "generateFastq.h"

// Values bound to the parser, with their values before parsing.
struct CommandLineValues {
    std::string barcodeFile;   // split positional "barcodeFile" and cal2fq "-B"
    std::string fastqFile1;    // split positional "fastqFile1"
    std::string fastqFile2;    // split "-2"
    int threadLimit = 0;       // "-t,--threads" of both jobs, also split "-n,-N"; 0: all cores
    float memoryLimit = 0.0f;  // split "-m,-M": accepted, no effect (not in the help)

    std::string workspace;  // cal2fq positionals
    int cycle = 0;
    int fovCol = 0;
    int fovRow = 0;
    std::string slideName;  // cal2fq "-n,-N" (required)
    int lane = 1;
    bool singleFov = false;  // accepted, no effect (not in the help)
    int read1Length = 0;     // "-p": paired-end when not 0
    int endCycleMode = 0;    // "-e": 0..3
    int startCol = 1;
    int startRow = 1;
    int readLength = 0;  // "--read_len": accepted, no effect (not in the help)

    std::string outputDir;            // top level "-o,-O"
    std::vector<int> barcodeRegions;  // top level "-b", all occurrences
    bool reverse = false;             // top level "-r,-R"
    bool barcodeInName = false;       // top level "-k,-K" (cal2fq; accepted by split, no effect)
    bool quiet = false;               // top level "-q,--quiet"

    std::string mergeOutDir;             // merge "-o,-O"
    std::vector<std::string> mergeRuns;  // merge positionals
};

struct Subcommands {
    CLI::App* split = nullptr;
    CLI::App* cal2fq = nullptr;
    CLI::App* merge = nullptr;
};

// Declares both subcommands and the top-level options on app, bound to values. Exactly one
// subcommand is required; both fall through to the top level, so the top-level options may stand
// before the subcommand or among its arguments. The help of each subcommand lists the top-level
// options that apply to it, grouped with its own, each with its default.
Subcommands setupCommandLine(CLI::App& app, CommandLineValues& values);

// Runs `fqtool merge -o OUTDIR RUNDIR...`: combines the outputs of cal2fq runs over disjoint FOV
// ranges of one lane (see merge.h); command (the program's arguments) goes into the merged run
// report. Returns the exit status: 0 (after writing any warning to err), or 1 after writing the
// reason to err.
int runMergeCommand(const CommandLineValues& values, std::ostream& out, std::ostream& err,
                    const std::vector<std::string>& command = {});

enum class EarlyRequest { NONE, HELP, VERSION };

// What the arguments ask for before any other check: HELP when "-h" or "--help" stands among them
// (before a "--"), else VERSION for "--version", else NONE. The positional arguments are not
// needed for either.
EarlyRequest earlyRequest(int argc, const char* const* argv);

// The help asked for by the arguments: that of the first subcommand named, else the whole
// program's (every subcommand with every option).
std::string helpText(const CLI::App& app, const Subcommands& subs, int argc, const char* const* argv);

// "fqtool <version>".
std::string versionText();

// The legacy usage text, written when there are fewer than three arguments: the split synopsis
// and options of old, the cal2fq and merge synopses and where every option is described.
void usage(std::ostream& out);

// Steps shared by both subcommands: output directory, compression level, barcode list and
// barcode switches, barcode regions ("-b" values + 1 as start). Returns 0, or -1 after writing
// "Bad input of option '-b'" when the "-b" value count is not 0, 3 or 6, or after a message
// naming the file when a barcode list was given but holds no barcode (empty, only comments, or
// unreadable).
[[nodiscard]] int fillCommonParameters(const CommandLineValues& values, fastqParameters& p,
                                       std::ostream& out);

// Settings of a split run: FASTQ inputs ("-" for standard input), thread and memory limits. The
// inputs are not opened here: the engine takes the read prefix, the read lengths and the default
// barcode region (the last ten bases of each pair, one mismatch) from the records it reads.
void fillSplitParameters(const CommandLineValues& values, fastqParameters& p, std::ostream& out);

// Read 1, read 2 and total cycles of a CAL run, with the end-cycle drops and barcode starts.
struct ReadStructure {
    int read1 = 0;
    int read2 = 0;  // includes the barcode cycles
    int total = 0;
    int endCycle1 = 0;        // end_cycle_process_read1
    int endCycle2 = 0;        // end_cycle_process_read2
    std::vector<int> starts;  // adjusted barcode start per region, as typed (no + 1)
};

// Computes the read structure from the cycle count, "-p", the "-b" values (count 0, 3 or 6) and
// "-e". Returns an empty string, or a message when the settings leave a read without cycles or
// need a read 2 that single-end input lacks.
[[nodiscard]] std::string computeReadStructure(int cycle, int read1Length, const std::vector<int>& regions,
                                               int endCycleMode, ReadStructure& rs);

// Largest FOV column or row: a CAL file name holds three digits of each.
constexpr int kMaxFovIndex = 999;

// The FOV list, column-major: every row of the first column, then of the next.
std::vector<fovInfo> fovList(int firstCol, int lastCol, int firstRow, int lastRow);

// Settings of a CAL run. Returns 0; -10 when the CAL directory does not exist or the metrics
// directory cannot be created; -1 for a read structure that cannot be run. Nothing is created
// before every check has passed.
[[nodiscard]] int fillCal2fqParameters(const CommandLineValues& values, fastqParameters& p,
                                       std::ostream& out);
