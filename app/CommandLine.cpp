/*
 * Builds fqtool's command line with CLI11 and turns the parsed values into the fastqParameters
 * record a job runs from. setupCommandLine declares the cal2fq, split and merge subcommands and
 * the top-level options that cal2fq and split share, and installs JobHelpFormatter so each job's
 * help lists the shared options that apply to it. earlyRequest and helpText answer -h and
 * --version from the raw arguments before parsing checks anything. After parsing,
 * fillCommonParameters stores the barcode regions that fillCal2fqParameters later adjusts, so it
 * runs first; merge skips the record and goes to mergeRuns through runMergeCommand.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include "Barcode.h"
#include "Utils.h"
#include "merge.h"

namespace {

// Help groups, in the order the help lists them.
const char* const INPUT = "Input";
const char* const BARCODES = "Barcodes";
const char* const OUTPUT = "Output";
const char* const RUN = "Run";
const char* const SHARED = "Shared";  // top-level options listed in the help of each job

// CLI11's help, with the options shared by both jobs (declared on the top level, so they may stand
// before the job's name) listed in the help of each job they apply to, in their groups.
class JobHelpFormatter : public CLI::Formatter {
public:
    // One top-level option to show inside job help: the group it is listed under there, and the
    // subcommand names whose help shows it; option points into the CLI11 app, which owns it.
    struct SharedOption {
        const CLI::Option* option;
        std::string group;
        std::vector<std::string> jobs;  // the jobs it applies to
    };
    // Filled by setupCommandLine after the subcommands exist, and read only when help text is
    // built.
    std::vector<SharedOption> shared;

    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
        // Sub mode is CLI11 listing a subcommand inside its parent's help, so it is left to the
        // base class.
        if (mode == CLI::AppFormatMode::Sub) return CLI::Formatter::make_help(app, name, mode);
        std::string text = make_description(app) + make_usage(app, name) + make_positionals(app);
        // A subcommand gets its own groups with the shared options mixed in; only the top level
        // reaches the lines below.
        if (app->get_parent() != nullptr) return text + jobGroups(app);
        // Only the "Options" group is listed, and the shared options were moved to the Shared
        // group, so the top-level help leaves them to each job's help.
        const std::vector<const CLI::Option*> own =
            app->get_options([](const CLI::Option* o) { return o->get_group() == "Options"; });
        return text + make_group("Options", false, own) + make_subcommands(app, mode);
    }

private:
    // The option groups of a job: its own options and the shared ones that apply to it.
    std::string jobGroups(const CLI::App* app) const {
        // The job's own groups come first in CLI11's order, then any of the four fixed groups it
        // lacks, so a shared option can appear under a group where the job declares nothing (split
        // has no Output option of its own).
        std::vector<std::string> groups = app->get_groups();
        for (const char* g : {INPUT, BARCODES, OUTPUT, RUN}) {
            if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
        }
        std::string out;
        for (const std::string& group : groups) {
            if (group.empty()) continue;  // hidden: accepted, not listed
            // nonpositional drops the positionals, which make_positionals has already listed.
            std::vector<const CLI::Option*> options = app->get_options(
                [&](const CLI::Option* o) { return o->get_group() == group && o->nonpositional(); });
            // Appends, after the job's own options, each shared option recorded for this group
            // whose job list names this subcommand.
            for (const SharedOption& s : shared) {
                if (s.group == group &&
                    std::find(s.jobs.begin(), s.jobs.end(), app->get_name()) != s.jobs.end()) {
                    options.push_back(s.option);
                }
            }
            // A group with nothing to show, own or shared, prints no heading.
            if (!options.empty()) out += make_group(group, false, options);
        }
        return out;
    }
};

void setupSplit(CLI::App& split, CommandLineValues& v) {
    // Options split does not declare are handed up to the top level; this is how -b, -r, -k, -o
    // and -q work after the job's name.
    split.fallthrough();
    split
        .add_option("barcodeFile", v.barcodeFile,
                    "Barcode list: one 'name sequence' per line, # starts a comment")
        ->required()
        ->option_text("FILE")
        ->check(CLI::ExistingFile);
    // The check passes either an existing file or the literal "-".
    split.add_option("fastqFile1", v.fastqFile1, "FASTQ file of read 1 (gzip or plain; '-': standard input)")
        ->required()
        ->option_text("FILE")
        ->check(CLI::ExistingFile | CLI::IsMember({"-"}));
    split.add_option("-2", v.fastqFile2, "FASTQ file of read 2: paired-end [default: single-end]")
        ->check(CLI::ExistingFile | CLI::IsMember({"-"}))
        ->option_text("FILE")
        ->group(INPUT);
    // Under split, -n and -N mean threads, while under cal2fq the same letters name the slide;
    // this works because each subcommand declares its own.
    split
        .add_option("-t,--threads,-n,-N", v.threadLimit,
                    "Threads to use; -n is the same [default: all cores]")
        ->check(CLI::PositiveNumber)
        ->option_text("N")
        ->group(RUN);
    // Whole gigabytes bound the run; a smaller budget is refused rather than ignored.
    split.add_option("-m,-M", v.memoryLimit, "Set the maximum memory(GB)")
        ->check(CLI::Range(1.0f, 1.0e6f))
        ->group("");
}

void setupCal2fq(CLI::App& cal, CommandLineValues& v) {
    // As in split, options cal2fq does not declare go to the top level.
    cal.fallthrough();
    cal.add_option("workspace", v.workspace, "Workspace holding <slide>/L<lane>/calFile/C<col>R<row>.cal")
        ->required()
        ->option_text("DIR")
        ->check(CLI::ExistingDirectory);
    cal.add_option("cycle", v.cycle, "Cycles of the run (read 1 + read 2 + barcode cycles)")
        ->required()
        ->option_text("N")
        ->check(CLI::PositiveNumber);
    // fovCol and fovRow are the last column and row, inclusive; the first ones come from
    // --start_col and --start_row.
    cal.add_option("fovCol", v.fovCol, "Last FOV column converted")
        ->required()
        ->check(CLI::PositiveNumber)
        ->option_text("N");
    cal.add_option("fovRow", v.fovRow, "Last FOV row converted")
        ->required()
        ->check(CLI::PositiveNumber)
        ->option_text("N");
    // Required even though it is an option: laneDirectory and the read prefix are both built from
    // it.
    cal.add_option("-n,-N", v.slideName, "Slide name (required)")
        ->required()
        ->option_text("SLIDE")
        ->group(INPUT);
    cal.add_option("-u,-U", v.lane, "Lane number [default: 1]")
        ->check(CLI::PositiveNumber)
        ->option_text("LANE")
        ->group(INPUT);
    cal.add_option("--start_col", v.startCol, "First FOV column converted [default: 1]")
        ->check(CLI::PositiveNumber)
        ->option_text("COL")
        ->group(INPUT);
    cal.add_option("--start_row", v.startRow, "First FOV row converted [default: 1]")
        ->check(CLI::PositiveNumber)
        ->option_text("ROW")
        ->group(INPUT);
    cal.add_option("-p,-P", v.read1Length,
                   "Read 1 length: paired-end, read 2 is the rest [default: single-end]")
        ->check(CLI::PositiveNumber)
        ->option_text("CYCLES")
        ->group(INPUT);
    cal.add_option("-e,-E", v.endCycleMode,
                   "Drop the last cycle of read 1 (1), of read 2 (2) or of both (3) [default: 0, none]")
        ->check(CLI::Range(0, 3))
        ->option_text("MODE")
        ->group(INPUT);
    // Optional here, unlike split's positional; when it is given, fillCal2fqParameters also
    // requires -b.
    cal.add_option("-B", v.barcodeFile, "Barcode list: one 'name sequence' per line [default: no split]")
        ->check(CLI::ExistingFile)
        ->option_text("FILE")
        ->group(BARCODES);
    cal.add_option("-t,--threads", v.threadLimit, "Threads to use [default: all cores]")
        ->check(CLI::PositiveNumber)
        ->option_text("N")
        ->group(RUN);
    // Accepted for scripts that pass them; every run converts the FOVs listed and takes the read
    // lengths from the cycles and -p.
    cal.add_flag("-s,-S", v.singleFov, "Set single fov mode")->group("");
    cal.add_option("--read_len", v.readLength, "Set read length")->check(CLI::PositiveNumber)->group("");
}

// Its own -o (the merge writes into a folder it creates) and no top-level options.
void setupMerge(CLI::App& merge, CommandLineValues& v) {
    // Required here and created by the merge, unlike the top-level -o, which must already exist;
    // no fallthrough is set, unlike cal2fq and split.
    merge.add_option("-o,-O", v.mergeOutDir, "Output dir of the merged run (created)")->required();
    merge.add_option("runDirs", v.mergeRuns, "Output dirs of the cal2fq runs to merge")
        ->required()
        ->check(CLI::ExistingDirectory);
}

}  // namespace

Subcommands setupCommandLine(CLI::App& app, CommandLineValues& v) {
    // Held by shared_ptr because CLI11 keeps the formatter that way, and the shared lambda below
    // keeps adding to its list after it is installed.
    auto help = std::make_shared<JobHelpFormatter>();
    help->column_width(34);
    app.formatter(help);  // the subcommands take the formatter when they are added
    app.name("fqtool");
    app.description("fqtool " FQTOOL_VERSION
                    ": converts a lane's CAL files to FASTQ (cal2fq), splits FASTQ files by barcode (split) "
                    "and merges cal2fq runs over parts of a lane (merge)");
    // Exactly one job per run: naming none or two is a parse error.
    app.require_subcommand(1, 1);
    app.set_version_flag("--version", "fqtool " FQTOOL_VERSION);
    Subcommands subs;
    // The returned pointers are owned by app and stay valid as long as it does.
    subs.cal2fq = app.add_subcommand("cal2fq", "Convert the CAL files of one lane to gzip FASTQ");
    setupCal2fq(*subs.cal2fq, v);
    subs.split = app.add_subcommand("split", "Split FASTQ files (single or paired-end) by barcode");
    setupSplit(*subs.split, v);
    subs.merge = app.add_subcommand("merge", "merge the outputs of cal2fq runs over parts of one lane");
    setupMerge(*subs.merge, v);

    // Shared by cal2fq and split: not listed on the top level, but in the help of the jobs they
    // apply to.
    const std::vector<std::string> both = {"cal2fq", "split"};
    // Moves an option into the Shared group, which hides it from the top-level listing, and
    // records the group and jobs under which each job's help shows it.
    const auto shared = [&](CLI::Option* option, const char* group, std::vector<std::string> jobs) {
        option->group(SHARED);
        help->shared.push_back({option, group, std::move(jobs)});
    };
    // One occurrence takes three to six values, and barcodeRegions collects every occurrence, so
    // "-b 1 8 1 -b 9 8 1" and one six-value -b both give six values; fillCommonParameters refuses
    // any count other than 0, 3 or 6.
    shared(app.add_option("-b", v.barcodeRegions,
                          "Barcode region: start (cal2fq: its first cycle; split: the cycles before it), "
                          "length, mismatches; six values or a second -b for a dual index "
                          "[default: split: the last 10 cycles, 1 mismatch]")
               ->expected(3, 6)
               ->option_text("START LEN MISMATCHES"),
           BARCODES, both);
    shared(
        app.add_flag("-r,-R", v.reverse, "Match the reverse complement of the barcode list [default: off]"),
        BARCODES, both);
    // Listed only in cal2fq's help; split still parses it.
    shared(app.add_flag("-k,-K", v.barcodeInName, "Add the matched barcode to read names [default: off]"),
           BARCODES, {"cal2fq"});
    // Must already exist; cal2fq then falls back to '.', and split to the folder of fastqFile1,
    // both in fillCommonParameters.
    shared(app.add_option("-o,-O", v.outputDir,
                          "Output directory [default: cal2fq: '.', split: beside fastqFile1]")
               ->check(CLI::ExistingDirectory)
               ->option_text("DIR"),
           OUTPUT, both);
    shared(app.add_flag("-q,--quiet", v.quiet, "No progress line and no summary on standard error"), OUTPUT,
           both);
    return subs;
}

namespace {

// Appended by helpText after the help of a single job or of the whole program.
const char* const HELP_FOOTER =
    "cal2fq and split: -b, -r, -k, -o and -q may also stand before the job's name; -n is the slide\n"
    "under cal2fq, the threads under split.\n"
    "Exit status: 0 complete run; 1 failed run (the cause on standard error, every detail in\n"
    "log/<job>_<date>_<time>-HR.log); 246 missing CAL directory; 255 too few arguments, bad -b values\n"
    "or a barcode list without barcodes; other command-line errors: the parser's status.\n";

bool isHelpWord(const std::string& a) {
    return a == "-h" || a == "--help";
}

}  // namespace

// Scans argv before CLI11 parses it, so help and version work even when required positionals are
// missing. Help outranks version whatever their order: "fqtool --version cal2fq -h" gives HELP.
EarlyRequest earlyRequest(int argc, const char* const* argv) {
    bool version = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // After "--" every word is a positional, so a -h there is data and not a request.
        if (a == "--") break;
        if (isHelpWord(a)) return EarlyRequest::HELP;
        // Scanning continues after --version, because a later help word still wins.
        version = version || a == "--version";
    }
    return version ? EarlyRequest::VERSION : EarlyRequest::NONE;
}

// The first argument equal to a job name picks that job's help, so "fqtool split -h" prints split
// alone and "fqtool -h" prints the top level followed by every job.
std::string helpText(const CLI::App& app, const Subcommands& subs, int argc, const char* const* argv) {
    const CLI::App* const jobs[] = {subs.cal2fq, subs.split, subs.merge};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") break;
        for (const CLI::App* job : jobs) {
            // "fqtool" is passed as the prefix the usage line shows before the job's name.
            if (a == job->get_name()) return job->help("fqtool") + "\n" + HELP_FOOTER;
        }
    }
    std::string text = app.help();
    for (const CLI::App* job : jobs)
        text += "\n" + job->help("fqtool");
    return text + "\n" + HELP_FOOTER;
}

std::string versionText() {
    return "fqtool " FQTOOL_VERSION;
}

void usage(std::ostream& out) {
    // Fixed text written line by line; its last line reports a wrong argument count, so it fits
    // only the too-few-arguments path.
    static const char* const lines[] = {
        "USAGE:",
        "  Version 1.0.0: ",
        "\n  cmd split <barcode> <fq> [-OPTION]\n",
        "OPTION:\n  -2 FILE\t\tFastq for PE mode.[None]",
        "  -o DIR\t\tOutput dir for decoded fastq.[None]",
        "  -b INT INT INT\tBarcode information : startCycle, length, mismatchNum.[Last 10 cycle with 1 "
        "mismatch]",
        "  -r\t\t\tApply reverse complement of barcode sequence.[False]",
        "  -n THREAD\t\tSet the maximum thread numbers.[CPU number]",
        "  -m MEMORY\t\tSet the maximum memory(GB).[Available memory]",
        "\n  cmd cal2fq <workspace> <cycle> <fovCol> <fovRow> -n <slide> [-OPTION]\n",
        "  cmd merge -o <outdir> <runDir>...\n",
        "  Every option of every job: fqtool --help, fqtool cal2fq --help, fqtool split --help",
        "\n[ERROR] : The parameters number is not correct!",
    };
    for (const char* line : lines)
        out << line << "\n";
    out.flush();
}

namespace {

// Refuses, on standard error, a barcode list that would lose or misroute reads.
bool barcodeListAccepted(const std::string& barcodeFile) {
    // No list given means nothing to check.
    if (barcodeFile.empty()) return true;
    // An empty string means the list is acceptable; anything else is the message printed.
    const std::string problem = barcodeListProblem(barcodeFile);
    if (problem.empty()) return true;
    std::cerr << problem << std::endl;
    return false;
}

// Refuses, on standard error, cycle counts and FOV ranges no CAL lane can have, before anything
// is sized from them.
bool calSizesAccepted(const CommandLineValues& v) {
    std::string problem;
    // Only the first problem is reported, so a cycle count above the limit hides a FOV index above
    // it.
    if (v.cycle > kMaxCalCycles) {
        problem = "cycle " + std::to_string(v.cycle) + " is above " + std::to_string(kMaxCalCycles) +
                  ", the most cycles a CAL file holds";
    } else if (v.fovCol > kMaxFovIndex || v.fovRow > kMaxFovIndex) {
        problem = "fovCol " + std::to_string(v.fovCol) + " or fovRow " + std::to_string(v.fovRow) +
                  " is above " + std::to_string(kMaxFovIndex) +
                  ", the largest column and row a CAL file name (C%03dR%03d) holds";
    }
    if (problem.empty()) return true;
    std::cerr << problem << std::endl;
    return false;
}

}  // namespace

int fillCommonParameters(const CommandLineValues& v, fastqParameters& p, std::ostream& out) {
    // Output folder: -o, else the folder of fastqFile1 when it is a regular file, else '.'. A bare
    // "reads.fq" has an empty parent path and so also ends at '.'; cal2fq has no fastqFile1 and
    // always gets -o or '.'.
    std::string outPath = v.outputDir;
    std::error_code ec;  // a pipe or standard input has no folder to write beside
    // The error_code overload returns false for "-" or a missing path instead of throwing.
    if (outPath.empty() && std::filesystem::is_regular_file(v.fastqFile1, ec)) {
        outPath = std::filesystem::path(v.fastqFile1).parent_path().string();
    }
    if (outPath.empty()) outPath = ".";
    p.out_path = outPath;
    p.compress_level = -1;

    std::string barcodeFile = v.barcodeFile;
    // The list is checked before it is loaded, so a bad list stops the run with its own message.
    if (!barcodeListAccepted(barcodeFile)) return -1;
    if (!barcodeFile.empty()) load_barcode_file(barcodeFile, p.barcode_info.barcodes);
    if (!barcodeFile.empty() && p.barcode_info.barcodes.empty()) {
        // A list was asked for but gives nothing to split by: refused before anything is created.
        out << "barcodeFile: " << barcodeFile << " holds no barcode (no line with a name and a sequence)"
            << std::endl;
        return -1;
    }
    // Set whether or not a list was given.
    p.barcode_info.split_barcode = true;
    p.reverse = v.reverse;
    p.barcode_in_read_name = v.barcodeInName;

    const std::vector<int>& b = v.barcodeRegions;
    // CLI11 lets one -b carry 3 to 6 values, so 4 or 5 values, or 9 from three -b, are refused
    // here.
    bool bad = !b.empty() && b.size() != 3 && b.size() != 6;
    for (size_t k = 0; k < b.size(); k += 3)
        bad = bad || b[k] == INT_MAX;  // start + 1 must fit
    if (bad) {
        out << "Bad input of option '-b'" << std::endl;
        return -1;
    }
    // One splitInfo per full triple, with the start one past the typed value: "-b 100 10 1" gives
    // {101, 10, 1}. For split the typed start counts the cycles before the barcode, so +1 is its
    // first cycle; fillCal2fqParameters replaces the start with its own.
    for (size_t k = 0; k + 2 < b.size(); k += 3) {
        p.barcode_info.split_info.push_back(splitInfo{b[k] + 1, b[k + 1], b[k + 2]});
    }
    return 0;
}

void fillSplitParameters(const CommandLineValues& v, fastqParameters& p, std::ostream& out) {
    out << (v.fastqFile2.empty() ? "Use SE mode" : "Use PE mode") << std::endl;
    p.data_mode = 1;
    p.fq1 = v.fastqFile1;
    p.fq2 = v.fastqFile2;
    p.thread_number = v.threadLimit;
    // Truncated toward zero; a value past the int range is held at its end.
    p.memory = v.memoryLimit >= static_cast<float>(INT_MAX) ? INT_MAX : static_cast<int>(v.memoryLimit);
    // Read lengths, read prefix and the default barcode region (the last ten bases of each pair)
    // come from the records the run reads, so the inputs are opened once (pipes work).
    p.read1_length = 0;
    p.read2_length = 0;
    p.total_length = 0;
}

// Counts read 1, read 2 and the total, then applies the end-cycle drops. Example: 210 cycles, -p
// 100, -b 200 10 1, -e 3 give r1 100, r2 100, end1 100, end2 200. Dropping cycle 100 leaves r1 99,
// total 209 and start 199; dropping cycle 200 leaves r2 99, total 208 and start 198 (198 is not
// past 99 + 99). The result is read1 99, read2 109 (barcode included) and total 208.
std::string computeReadStructure(int cycle, int read1Length, const std::vector<int>& regions, int mode,
                                 ReadStructure& rs) {
    const bool pairedEnd = read1Length != 0;
    long long barcodeCycles = 0;  // B: the region lengths
    // Every third value from index 1 is a region length; the starts are at indices 0 and 3. They
    // are summed as long long so large lengths cannot overflow.
    for (size_t k = 1; k < regions.size(); k += 3)
        barcodeCycles += regions[k];
    // Single-end: read 1 is every non-barcode cycle. Paired-end: read 2 is whatever is left after
    // read 1 and the barcode.
    long long r1 = pairedEnd ? read1Length : cycle - barcodeCycles;
    long long r2 = pairedEnd ? cycle - read1Length - barcodeCycles : 0;
    long long total = cycle;
    std::vector<long long> starts;
    for (size_t k = 0; k < regions.size(); k += 3)
        starts.push_back(regions[k]);

    // Checked first, because a single-end run has no read 2 to drop a cycle from.
    if ((mode == 2 || mode == 3) && !pairedEnd) {
        return "End cycle process mode " + std::to_string(mode) +
               " needs a read 2: give the read 1 length with -p";
    }
    // Checked before the drops so the message shows the counts as given; 150 cycles with -p 100
    // and 60 barcode cycles leave r2 at -10.
    if (pairedEnd && r2 < 1) {
        return "Bad read structure: " + std::to_string(cycle) + " cycles leave read 2 with " +
               std::to_string(r2) + " cycles after read 1 (" + std::to_string(read1Length) +
               ") and the barcode cycles (" + std::to_string(barcodeCycles) + ")";
    }
    long long end1 = 0, end2 = 0;
    // End cycles are in the run's own numbering: the last cycle of read 1 is r1, and that of read
    // 2 is r1 + r2.
    if (mode == 1 || mode == 3) end1 = r1;
    if (mode == 2 || mode == 3) end2 = r1 + r2;
    // Dropping a cycle shortens the read and the total, and moves back by one each barcode start
    // past it, so the starts keep pointing at the same bases.
    if (end1 > 0) {
        --r1;
        --total;
        for (long long& s : starts)
            s -= s > r1 ? 1 : 0;
    }
    if (end2 > 0) {
        --r2;
        --total;
        // Compared with the already shortened r1, since the read 1 drop has moved the starts once
        // already.
        for (long long& s : starts)
            s -= s > r1 + r2 ? 1 : 0;
    }
    if (r1 < 1 || (pairedEnd && r2 < 1)) {
        return "Bad read structure: with " + std::to_string(cycle) + " cycles, read 1 length " +
               std::to_string(read1Length) + ", " + std::to_string(barcodeCycles) +
               " barcode cycles and end cycle process mode " + std::to_string(mode) +
               " a read would have no cycles";
    }
    if (end1 > 0 && end2 > 0 && end1 >= end2) {
        return "Bad read structure: the read 1 end cycle must lie before the read 2 end cycle";
    }
    // read2 includes the barcode cycles, so the sum is checked against the int range before the
    // cast.
    if (r2 + barcodeCycles > INT_MAX) return "Bad read structure: too many barcode cycles";
    rs.read1 = static_cast<int>(r1);
    rs.read2 = static_cast<int>(r2 + barcodeCycles);  // the barcode cycles are counted in read 2
    rs.total = static_cast<int>(total);
    rs.endCycle1 = static_cast<int>(end1);
    rs.endCycle2 = static_cast<int>(end2);
    rs.starts.assign(starts.begin(), starts.end());
    return std::string();
}

// Column-major and inclusive at both ends; the list is empty when a first index exceeds its last.
// Columns 1..2 and rows 1..3 give (1,1) (1,2) (1,3) (2,1) (2,2) (2,3).
std::vector<fovInfo> fovList(int firstCol, int lastCol, int firstRow, int lastRow) {
    std::vector<fovInfo> fovs;
    for (int col = firstCol; col <= lastCol; ++col) {
        for (int row = firstRow; row <= lastRow; ++row)
            fovs.push_back(fovInfo{col, row});
    }
    return fovs;
}

namespace {

bool isDirectory(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);  // a status that cannot be read: no
}

std::string laneDirectory(const CommandLineValues& v) {
    char lane[16];
    // Lane 1 gives "L01" and lane 123 gives "L123"; 16 bytes hold any int. With workspace /data
    // and slide S1 the result is /data/S1/L01.
    std::snprintf(lane, sizeof lane, "L%02d", v.lane);
    return v.workspace + "/" + v.slideName + "/" + lane;
}

// Fixed settings of every CAL run, none taken from the command line; memory is zeroed.
void fillFixedCalSettings(fastqParameters& p) {
    p.filter_mode = 1;
    p.filter_quality_read1 = 20;
    p.filter_quality_read2 = 10;
    p.filter_cyc1 = 15;
    p.filter_cyc2 = 15;
    p.filter_error_num1 = 2;
    p.filter_error_num2 = 2;
    p.output_discarded = 0;
    p.use_gpu = true;
    p.memory = 0;
}

}  // namespace

// Runs every check before touching the disk: sizes, a barcode file without -b, the read structure,
// then the CAL directory. Only after these does it create metrics and fill the record.
int fillCal2fqParameters(const CommandLineValues& v, fastqParameters& p, std::ostream& out) {
    p.data_mode = 0;
    if (!calSizesAccepted(v)) return -1;
    if (!v.barcodeFile.empty() && v.barcodeRegions.empty()) {
        // The CAL files do not say which cycles hold the barcode: refused before anything is created.
        out << "barcodeFile: " << v.barcodeFile
            << " is given but no barcode cycles: give them with -b START LENGTH MISMATCHES" << std::endl;
        return -1;
    }
    ReadStructure rs;
    // Computed here but reported only after the directory check, so a missing CAL directory
    // returns -10 even when the structure is also bad.
    const std::string problem =
        computeReadStructure(v.cycle, v.read1Length, v.barcodeRegions, v.endCycleMode, rs);

    const std::string laneDir = laneDirectory(v);
    const std::string calDir = laneDir + "/calFile";
    if (!isDirectory(calDir)) {
        out << "The CalPath: " << calDir << " not exists!" << std::endl;
        return -10;
    }
    if (!problem.empty()) {
        out << problem << std::endl;
        return -1;
    }
    std::string metricsDir = laneDir + "/metrics";
    // An existing metrics folder is reused; create_directory runs only when it is missing.
    if (!isDirectory(metricsDir) && !create_directory(metricsDir)) {
        out << "Cannot create the metrics directory: " << metricsDir << std::endl;
        return -10;
    }
    // The lane is not padded here: slide S1, lane 1 gives "S1L1", while the directory is L01.
    p.read_prefix = v.slideName + "L" + std::to_string(v.lane);
    p.cal_path = calDir;
    p.end_cycle_process_read1 = rs.endCycle1;
    p.end_cycle_process_read2 = rs.endCycle2;
    // Replaces each start stored by fillCommonParameters (typed + 1) with the typed start after
    // the end-cycle drops; bounded by both sizes, so regions stay untouched if the common step did
    // not run.
    for (size_t k = 0; k < p.barcode_info.split_info.size() && k < rs.starts.size(); ++k) {
        p.barcode_info.split_info[k].startCycle = rs.starts[k];
    }
    p.read1_length = rs.read1;
    p.read2_length = rs.read2;
    p.total_length = rs.total;
    fillFixedCalSettings(p);
    p.thread_number = v.threadLimit;
    // The first column and row default to 1, so by default this covers 1..fovCol by 1..fovRow.
    p.fov_list = fovList(v.startCol, v.fovCol, v.startRow, v.fovRow);
    return 0;
}

int runMergeCommand(const CommandLineValues& v, std::ostream& out, std::ostream& err,
                    const std::vector<std::string>& command) {
    std::string error;
    std::vector<std::string> warnings;
    // mergeRuns reports failure by a nonzero return, with the reason in error.
    if (mergeRuns(MergeRequest{v.mergeRuns, v.mergeOutDir, command}, error, warnings) != 0) {
        err << "merge failed: " << error << std::endl;
        return 1;
    }
    // Warnings are written only on success, before the summary line.
    for (const std::string& warning : warnings)
        err << "Warning: " << warning << std::endl;
    out << "Merged " << v.mergeRuns.size() << " runs into " << v.mergeOutDir << std::endl;
    return 0;
}
