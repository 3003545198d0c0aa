// The command line of fqtool: parsing both subcommands, the run record it fills, and the
// program's exit statuses.
#include "CommandLine.h"
#include "Utils.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <fstream>
#include <sstream>

namespace fs = boost::filesystem;

namespace {

// A scratch directory made for one test and removed after it.
class ScratchDir {
public:
    // Each % in the pattern is replaced by a random hex digit, so every test gets its own
    // directory under the system temp folder. The directory is created at once, so a fixture can
    // write files into it during member initialization.
    ScratchDir() : path_(fs::temp_directory_path() / fs::unique_path("cli_test_%%%%%%%%")) {
        fs::create_directories(path_);
    }
    // The error_code overload of remove_all reports failure through ec instead of throwing, so a
    // directory that cannot be removed never throws out of a destructor during stack unwinding.
    ~ScratchDir() {
        boost::system::error_code ec;
        fs::remove_all(path_, ec);
    }
    // Returns a plain string, so tests can write dir_ / "d/x.fq" and pass the result straight to
    // parse() as an argument. A name with a slash makes a nested path, not a new directory.
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    std::string str() const { return path_.string(); }

private:
    fs::path path_;
};

// Creates the parent directories first, so a target such as "d/x.fq" works in a fresh scratch
// directory. Binary mode writes "\n" unchanged. The temporary stream is flushed and closed at the
// end of the statement, before any parse reads the file.
void writeText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Builds one four-line FASTQ record whose sequence and quality lines have the same length. For
// example, ("r", 3) gives "@r\nAAA\n+\nFFF\n".
std::string fastqRecord(const std::string& name, size_t length) {
    return "@" + name + "\n" + std::string(length, 'A') + "\n+\n" + std::string(length, 'F') + "\n";
}

// Holds what one call of parse() leaves behind. When error is set, values may be only partly
// filled and split stays false.
struct ParseResult {
    int status = 0;      // CLI11's exit status for an error or help, 0 after a clean parse
    bool error = false;  // a parse error or help request was raised
    bool split = false;  // the split subcommand was used
    CommandLineValues values;
};

// The argv pointers point into args, which lives until parse returns, so they stay valid for
// app.parse. A fresh CLI::App is built on every call, so options seen in one case never carry over
// into the next. CLI11 reports a help request as a ParseError with exit code 0, which is why
// HelpIsNotAnError expects error set and status 0.
ParseResult parse(std::vector<std::string> args) {
    args.insert(args.begin(), "fqtool");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    ParseResult r;
    CLI::App app;
    const Subcommands subs = setupCommandLine(app, r.values);
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        r.error = true;
        r.status = e.get_exit_code();
        return r;
    }
    // This is read only after a clean parse. It is true when the split subcommand appeared
    // anywhere on the line.
    r.split = subs.split->parsed();
    return r;
}

// Parses and runs the common steps quietly; returns their status.
int fillCommon(const ParseResult& r, fastqParameters& p, std::string* printed = nullptr) {
    std::ostringstream out;
    // Capture must start before fillCommonParameters runs and end with GetCapturedStdout, or the
    // loader's output would reach the real console and be lost to the checks. The captured loader
    // text is placed before the stream text in printed; callers search it with find.
    testing::internal::CaptureStdout();  // the barcode loader writes to standard output
    const int rc = fillCommonParameters(r.values, p, out);
    const std::string loaderText = testing::internal::GetCapturedStdout();
    if (printed) *printed = loaderText + out.str();
    return rc;
}

// The comparison is exact, byte for byte, so any change to usage() output, including tabs and
// blank lines, fails this test.
TEST(Usage, LegacyText) {
    std::ostringstream out;
    usage(out);
    EXPECT_EQ(out.str(),
              "USAGE:\n  Version 1.0.0: \n\n  cmd split <barcode> <fq> [-OPTION]\n\n"
              "OPTION:\n  -2 FILE\t\tFastq for PE mode.[None]\n"
              "  -o DIR\t\tOutput dir for decoded fastq.[None]\n"
              "  -b INT INT INT\tBarcode information : startCycle, length, mismatchNum.[Last 10 cycle "
              "with 1 mismatch]\n"
              "  -r\t\t\tApply reverse complement of barcode sequence.[False]\n"
              "  -n THREAD\t\tSet the maximum thread numbers.[CPU number]\n"
              "  -m MEMORY\t\tSet the maximum memory(GB).[Available memory]\n"
              "\n  cmd cal2fq <workspace> <cycle> <fovCol> <fovRow> -n <slide> [-OPTION]\n\n"
              "  cmd merge -o <outdir> <runDir>...\n\n"
              "  Every option of every job: fqtool --help, fqtool cal2fq --help, fqtool split --help\n"
              "\n[ERROR] : The parameters number is not correct!\n");
}

// Provides one barcode and one 100-cycle read for each test. The read is placed in subdirectory d,
// so the default output directory (dir_/d) differs from the scratch root.
class SplitLine : public ::testing::Test {
protected:
    void SetUp() override {
        writeText(barcodes_, "b1\tACGTACGTAC\n");
        writeText(fq1_, fastqRecord("S1L1C001R0010000001/1", 100));
    }
    // The result is always "split <barcodes> <fq1>" followed by the extra arguments, so options
    // given here come after the subcommand.
    std::vector<std::string> args(std::vector<std::string> extra) const {
        std::vector<std::string> a = {"split", barcodes_, fq1_};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // Members are initialized in declaration order, so dir_ must be declared before barcodes_ and
    // fq1_, whose initializers call dir_ / name.
    ScratchDir dir_;
    std::string barcodes_ = dir_ / "barcodes.txt";
    std::string fq1_ = dir_ / "d/x.fq";
};

struct BarcodeCountCase {
    std::vector<std::string> b;  // "-b" arguments, in occurrences
    // A status of -1 is the refusal from fillCommonParameters; parse itself succeeds for every
    // case in this table.
    int status;                  // of the common steps (after a clean parse)
    std::vector<int> regions;    // flattened split_info
};

// The common step turns each triple into a region and adds one to the start. For example, "-b 90
// 10 1" gives {91, 10, 1}. Values from repeated occurrences are joined before being grouped, so
// one "-b" with six values and two "-b" with three each give the same two regions. A count that is
// not a multiple of three fails. So does 2147483647, because adding one to it does not fit in an
// int.
TEST_F(SplitLine, BarcodeValueCounts) {
    const BarcodeCountCase cases[] = {
        {{}, 0, {}},
        {{"-b", "90", "10", "1"}, 0, {91, 10, 1}},
        {{"-b", "0", "8", "1", "100", "8", "0"}, 0, {1, 8, 1, 101, 8, 0}},
        {{"-b", "0", "8", "1", "-b", "100", "8", "0"}, 0, {1, 8, 1, 101, 8, 0}},  // two regions
        {{"-b", "1", "2", "3", "4"}, -1, {}},
        {{"-b", "1", "2", "3", "4", "5"}, -1, {}},
        {{"-b", "1", "2", "3", "-b", "4"}, -1, {}},  // 4 over two occurrences
        {{"-b", "2147483647", "10", "1"}, -1, {}},  // the start + 1 does not fit
    };
    for (const BarcodeCountCase& c : cases) {
        const ParseResult r = parse(args(c.b));
        // Four and five values pass the parser; they are refused only later, by the common step.
        ASSERT_FALSE(r.error) << testing::PrintToString(c.b);
        fastqParameters p;
        std::string printed;
        EXPECT_EQ(fillCommon(r, p, &printed), c.status) << testing::PrintToString(c.b);
        // After a refusal the contents of split_info are not checked; only the printed message is.
        if (c.status != 0) {
            EXPECT_NE(printed.find("Bad input of option '-b'\n"), std::string::npos);
            continue;
        }
        std::vector<int> flat;
        // The regions are flattened so that a whole case compares with a single EXPECT_EQ.
        for (const splitInfo& s : p.barcode_info.split_info) {
            flat.insert(flat.end(), {s.startCycle, s.length, s.mismatchNum});
        }
        EXPECT_EQ(flat, c.regions) << testing::PrintToString(c.b);
    }
}

// Together with the table above, this pins the parser's range: three to six values in one
// occurrence are accepted, and two or seven are a parse error.
TEST_F(SplitLine, ParserRejectsBarcodeCountsOutsideThreeToSix) {
    EXPECT_TRUE(parse(args({"-b", "1", "2"})).error);
    EXPECT_TRUE(parse(args({"-b", "1", "2", "3", "4", "5", "6", "7"})).error);
}

// -r comes before the subcommand and -k after it, and both still take effect. Without -b, no
// region is set, yet split_barcode is on. compress_level is left at -1.
TEST_F(SplitLine, CommonSettings) {
    const ParseResult r = parse({"-r", "split", barcodes_, fq1_, "-k"});  // flags on either side
    ASSERT_FALSE(r.error);
    EXPECT_TRUE(r.split);
    fastqParameters p;
    ASSERT_EQ(fillCommon(r, p), 0);
    EXPECT_TRUE(p.reverse);
    EXPECT_TRUE(p.barcode_in_read_name);
    EXPECT_TRUE(p.barcode_info.split_barcode);
    EXPECT_EQ(p.compress_level, -1);
    EXPECT_EQ(p.barcode_info.barcodes.size(), 1u);
    // The barcodes map is keyed by the name in the first column, holding the sequence from the
    // second.
    EXPECT_EQ(p.barcode_info.barcodes["b1"], "ACGTACGTAC");
}

// The "out" directory is created first because -o names must already exist (see ParseErrors). The
// cases show -o before the subcommand and -O after it setting the same field, and cal2fq falling
// back to ".".
TEST_F(SplitLine, OutputDirectory) {
    const std::string out = dir_ / "out";
    fs::create_directories(out);
    struct Case {
        std::vector<std::string> argv;
        std::string expected;
    } cases[] = {
        {args({}), dir_ / "d"},                               // directory of fastqFile1
        {{"-o", out, "split", barcodes_, fq1_}, out},         // before the subcommand
        {args({"-O", out}), out},                             // among its arguments
        {{"cal2fq", dir_.str(), "100", "1", "1", "-n", "S1"}, "."},
    };
    for (const Case& c : cases) {
        const ParseResult r = parse(c.argv);
        ASSERT_FALSE(r.error) << testing::PrintToString(c.argv);
        fastqParameters p;
        ASSERT_EQ(fillCommon(r, p), 0);
        EXPECT_EQ(p.out_path, c.expected) << testing::PrintToString(c.argv);
    }
}

// "x.fq" has an empty parent path, and the expected result is "." rather than an empty string. The
// working directory is restored before any assertion, so a failing check cannot leave later tests
// running in the removed scratch directory. -99 keeps that restore step on every path.
TEST(SplitOutputDirectory, BareFileNameWritesToWorkingDirectory) {
    ScratchDir dir;
    writeText(dir / "barcodes.txt", "b1\tACGT\n");
    writeText(dir / "x.fq", fastqRecord("S1L1C001R0010000001", 10));
    const fs::path previous = fs::current_path();
    fs::current_path(dir.str());
    const ParseResult r = parse({"split", "barcodes.txt", "x.fq"});
    fastqParameters p;
    const int rc = r.error ? -99 : fillCommon(r, p);
    fs::current_path(previous);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(p.out_path, ".");
}

// Every case must give both error set and a nonzero status. A zero status would mean help, not a
// failure.
TEST_F(SplitLine, ParseErrors) {
    const std::vector<std::vector<std::string>> cases = {
        args({"-n", "0"}),                              // not a positive number
        args({"-m", "-1"}),
        args({"-2", dir_ / "missing.fq"}),              // not an existing file
        {"split", barcodes_, dir_ / "missing.fq"},
        args({"-o", dir_ / "no_such_dir"}),
        args({"--bogus"}),                              // unknown at every level
        {"split", barcodes_},                           // missing positional
        {"-r", "-k", "-o", dir_.str()},                 // no subcommand
        {"split", barcodes_, fq1_, "cal2fq", dir_.str(), "1", "1", "1", "-n", "S"},  // two
    };
    for (const auto& c : cases) {
        const ParseResult r = parse(c);
        EXPECT_TRUE(r.error) << testing::PrintToString(c);
        EXPECT_NE(r.status, 0) << testing::PrintToString(c);
    }
}

// The help flag ends parsing before the missing fastqFile1 is noticed, so a request for help with
// incomplete arguments is still not an error.
TEST_F(SplitLine, HelpIsNotAnError) {
    const ParseResult r = parse({"split", "-h", barcodes_});
    EXPECT_TRUE(r.error);
    EXPECT_EQ(r.status, 0);
}

// The front end does not open the FASTQ input: read lengths, prefix and the default region come
// from the records the engine reads (so a pipe is read once). An explicit region is kept.
TEST(SplitParameters, InputIsLeftToTheEngine) {
    // Every case here parses and fills cleanly even when an input is "-", so no step checks that
    // the FASTQ path is a readable file.
    ScratchDir dir;
    const std::string barcodes = dir / "barcodes.txt";
    writeText(barcodes, "b1\tACGTACGTAC\n");
    writeText(dir / "r1.fq", fastqRecord("S1L1C001R0010000001/1", 100));
    struct Case {
        std::vector<std::string> argv;
        std::vector<int> regions;
    };
    const Case cases[] = {
        {{"split", barcodes, dir / "r1.fq"}, {}},
        {{"split", barcodes, dir / "r1.fq", "-2", dir / "r1.fq", "-b", "90", "10", "1"}, {91, 10, 1}},
        {{"split", barcodes, "-"}, {}},
        {{"split", barcodes, dir / "r1.fq", "-2", "-"}, {}},
    };
    // Each case's last argument is used as the failure label because it is the one that varies.
    for (const Case& c : cases) {
        const ParseResult r = parse(c.argv);
        ASSERT_FALSE(r.error) << c.argv.back();
        fastqParameters p;
        ASSERT_EQ(fillCommon(r, p), 0);
        std::ostringstream out;
        // Its return value is not checked here; the test looks only at what it leaves in p.
        fillSplitParameters(r.values, p, out);
        // These stay at their zero or empty defaults for every case, including the one whose
        // record is 100 cycles long.
        EXPECT_EQ(p.read1_length, 0);
        EXPECT_EQ(p.read2_length, 0);
        EXPECT_EQ(p.read_prefix, "");
        std::vector<int> flat;
        for (const splitInfo& s : p.barcode_info.split_info) flat.insert(flat.end(), {s.startCycle, s.length, s.mismatchNum});
        EXPECT_EQ(flat, c.regions);
        // argv[2] is the fastqFile1 position, and "-" there means standard input.
        if (c.argv[2] == "-") {
            EXPECT_EQ(p.out_path, ".") << "standard input has no folder to write beside";
        }
    }
}

// A barcode list that was given but holds no barcode is refused before anything is created: the
// run could not split by it. Barcodes that share a sequence are reported (their reads are
// ambiguous), and the run goes on.
TEST_F(SplitLine, BarcodeListContents) {
    // An empty message means the case expects nothing printed at all, which is checked by
    // comparing printed with "".
    const struct {
        const char* name;
        const char* list;
        int status;
        const char* message;  // printed, after the file name
    } cases[] = {
        {"empty", "", -1, " holds no barcode (no line with a name and a sequence)"},
        {"only comments", "# run 7\n#1\tACGTACGTAC\n", -1, " holds no barcode"},
        {"names without sequences", "1\n2\n\n", -1, " holds no barcode"},
        {"shared sequence", "1\tACGTACGTAC\n2\tCCGGTTAACC\n3\tACGTACGTAC\n", 0,
         ": barcodes 1 and 3 have the same sequence ACGTACGTAC; their reads go to the ambiguous output"},
        {"distinct", "1\tACGTACGTAC\n2\tCCGGTTAACC\n", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same file is overwritten for each case before parsing, so the SetUp contents never
        // reach these cases.
        writeText(barcodes_, c.list);
        const ParseResult r = parse(args({}));
        ASSERT_FALSE(r.error);
        fastqParameters p;
        std::string printed;
        EXPECT_EQ(fillCommon(r, p, &printed), c.status);
        // *c.message is false only for the empty string, so the case with distinct barcodes goes
        // to the exact-empty check.
        if (*c.message) {
            EXPECT_NE(printed.find("barcodeFile: " + barcodes_ + c.message), std::string::npos) << printed;
        } else {
            EXPECT_EQ(printed, "");
        }
    }
}

// "-M 2.9" is accepted and stored as 2, so the fractional part of the budget is dropped. "-m 0.5"
// is refused at parse time instead.
TEST(SplitParameters, LimitsAreCopied) {
    ScratchDir dir;
    writeText(dir / "bc.txt", "b1\tACGT\n");
    writeText(dir / "r.fq", fastqRecord("S1L1C001R001", 10));
    const ParseResult r = parse({"split", dir / "bc.txt", dir / "r.fq", "-n", "3", "-M", "2.9"});
    EXPECT_TRUE(parse({"split", dir / "bc.txt", dir / "r.fq", "-m", "0.5"}).error)
        << "a memory budget below 1 GB is refused, not ignored";
    ASSERT_FALSE(r.error);
    fastqParameters p;
    ASSERT_EQ(fillCommon(r, p), 0);
    std::ostringstream out;
    fillSplitParameters(r.values, p, out);
    EXPECT_EQ(p.thread_number, 3);
    EXPECT_EQ(p.memory, 2);
}

// A CAL workspace with ws/<slide>/L<lane>/calFile.
class Cal2fqLine : public ::testing::Test {
protected:
    // Only slide S1 with lanes L01 and L02 exists, so any other slide or lane reaches the
    // missing-CAL-directory path.
    void SetUp() override {
        fs::create_directories(ws_ + "/S1/L01/calFile");
        fs::create_directories(ws_ + "/S1/L02/calFile");
    }
    // Parses, then runs the common and the cal2fq steps; returns their status.
    int run(std::vector<std::string> extra, fastqParameters& p, std::string* printed = nullptr) {
        std::vector<std::string> argv = {"cal2fq", ws_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const ParseResult r = parse(argv);
        if (r.error) return 1000 + r.status;
        int rc = fillCommon(r, p, printed);
        if (rc != 0) return rc;
        std::ostringstream out;
        rc = fillCal2fqParameters(r.values, p, out);
        if (printed) *printed += out.str();
        return rc;
    }
    ScratchDir dir_;
    std::string ws_ = dir_ / "ws";
};

// The positionals "100 2 3" are total cycles, then the last FOV column and row. The FOV list runs
// columns in the outer loop and rows in the inner one, so 2 x 3 gives six entries starting at
// (1,1). With no lane given, L01 and prefix S1L1 are used. The metrics directory is created as a
// side effect of a successful fill.
TEST_F(Cal2fqLine, SingleEndLane) {
    fastqParameters p;
    std::string printed;
    ASSERT_EQ(run({"100", "2", "3", "-n", "S1"}, p, &printed), 0) << printed;
    EXPECT_EQ(printed, "");  // no "-B": an empty list, nothing loaded and nothing to report
    EXPECT_EQ(p.data_mode, 0);
    EXPECT_EQ(p.read1_length, 100);
    EXPECT_EQ(p.read2_length, 0);
    EXPECT_EQ(p.total_length, 100);
    EXPECT_EQ(p.read_prefix, "S1L1");
    EXPECT_EQ(p.cal_path, ws_ + "/S1/L01/calFile");
    EXPECT_EQ(p.out_path, ".");
    EXPECT_TRUE(fs::is_directory(ws_ + "/S1/L01/metrics"));
    EXPECT_TRUE(p.barcode_info.barcodes.empty());
    EXPECT_TRUE(p.barcode_info.split_info.empty());
    const std::vector<std::pair<int, int>> expected = {{1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 2}, {2, 3}};
    ASSERT_EQ(p.fov_list.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(p.fov_list[i].col, expected[i].first) << i;
        EXPECT_EQ(p.fov_list[i].row, expected[i].second) << i;
    }
    EXPECT_EQ(p.filter_mode, 1);
    EXPECT_EQ(p.filter_quality_read1, 20);
    EXPECT_EQ(p.filter_quality_read2, 10);
    EXPECT_EQ(p.filter_cyc1, 15);
    EXPECT_EQ(p.filter_cyc2, 15);
    EXPECT_EQ(p.filter_error_num1, 2);
    EXPECT_EQ(p.filter_error_num2, 2);
    EXPECT_EQ(p.output_discarded, 0);
    EXPECT_TRUE(p.use_gpu);
    EXPECT_EQ(p.thread_number, 0);
    EXPECT_EQ(p.memory, 0);
    EXPECT_EQ(p.end_cycle_process_read1, 0);
    EXPECT_EQ(p.end_cycle_process_read2, 0);
}

// The uppercase -N and -U, and -s and --read_len, are all accepted without a parse error. The lane
// from -U 2 selects L02 and the prefix S1L2, and read 1 still takes its length from the positional
// 50.
TEST_F(Cal2fqLine, LaneAndIgnoredOptions) {
    fastqParameters p;
    ASSERT_EQ(run({"50", "1", "1", "-N", "S1", "-U", "2", "-s", "--read_len", "50"}, p), 0);
    EXPECT_EQ(p.read_prefix, "S1L2");
    EXPECT_EQ(p.cal_path, ws_ + "/S1/L02/calFile");
    EXPECT_EQ(p.read1_length, 50);
}

// -t/--threads for both jobs (split's -n is the same option); 0 lets the run use every core.
TEST_F(Cal2fqLine, ThreadsOfBothJobs) {
    // Without -t, thread_number stays 0. An explicit "-t 0" is a parse error, as the last check of
    // this test shows.
    for (const auto& c : std::vector<std::pair<std::vector<std::string>, int>>{
             {{}, 0}, {{"-t", "3"}, 3}, {{"--threads", "5"}, 5}}) {
        fastqParameters p;
        std::vector<std::string> args = {"50", "1", "1", "-n", "S1"};
        args.insert(args.end(), c.first.begin(), c.first.end());
        ASSERT_EQ(run(args, p), 0) << testing::PrintToString(c.first);
        EXPECT_EQ(p.thread_number, c.second) << testing::PrintToString(c.first);
    }
    writeText(dir_ / "bc.txt", "b1\tACGT\n");
    writeText(dir_ / "r.fq", fastqRecord("S1L1C001R001", 10));
    // Under split, all four spellings set the same field.
    for (const char* option : {"-t", "--threads", "-n", "-N"}) {
        const ParseResult r = parse({"split", dir_ / "bc.txt", dir_ / "r.fq", option, "4"});
        ASSERT_FALSE(r.error) << option;
        fastqParameters p;
        ASSERT_EQ(fillCommon(r, p), 0);
        std::ostringstream out;
        fillSplitParameters(r.values, p, out);
        EXPECT_EQ(p.thread_number, 4) << option;
    }
    EXPECT_TRUE(parse({"cal2fq", ws_, "50", "1", "1", "-n", "S1", "-t", "0"}).error);
}

// end1 and end2 are the expected end_cycle_process values, and starts lists the start of each
// barcode region in order.
struct ReadStructureCase {
    const char* name;
    std::vector<std::string> options;
    int read1, read2, total, end1, end2;
    std::vector<int> starts;
};

// Trace "PE -e 3": 210 cycles with -p 100 give read 1 100 cycles and read 2 the other 110, barcode
// included. -e 3 removes one cycle from each read, leaving 99, 109 and a total of 208, and records
// ends 100 and 200. The barcode start 201 drops by two to 199, because both removed cycles come
// before it. Unlike split, cal2fq keeps a barcode start as given when nothing is removed before
// it.
TEST_F(Cal2fqLine, ReadStructure) {
    const ReadStructureCase cases[] = {
        {"SE", {"100"}, 100, 0, 100, 0, 0, {}},
        {"SE barcode", {"110", "-b", "100", "10", "1"}, 100, 10, 110, 0, 0, {100}},
        {"PE barcode", {"210", "-p", "100", "-b", "201", "10", "1"}, 100, 110, 210, 0, 0, {201}},
        {"PE -e 1", {"210", "-p", "100", "-b", "201", "10", "1", "-e", "1"}, 99, 110, 209, 100, 0, {200}},
        {"PE -e 2", {"210", "-p", "100", "-b", "201", "10", "1", "-e", "2"}, 100, 109, 209, 0, 200, {200}},
        {"PE -e 3", {"210", "-p", "100", "-b", "201", "10", "1", "-e", "3"}, 99, 109, 208, 100, 200, {199}},
        {"PE -e 3 barcode in read 1", {"200", "-p", "100", "-b", "50", "10", "1", "-e", "3"}, 99, 99, 198, 100,
         190, {50}},
        {"SE -e 1", {"110", "-b", "101", "10", "1", "-e", "1"}, 99, 10, 109, 100, 0, {100}},
        {"dual -e 3", {"220", "-p", "100", "-b", "201", "10", "1", "-b", "211", "10", "1", "-e", "3"}, 99, 119,
         218, 100, 200, {199, 209}},
    };
    for (const ReadStructureCase& c : cases) {
        std::vector<std::string> options = c.options;
        // Inserting at position 1 places the FOV positionals and the slide right after the total
        // cycle count, which every case gives first.
        options.insert(options.begin() + 1, {"1", "1", "-n", "S1"});
        fastqParameters p;
        std::string printed;
        ASSERT_EQ(run(options, p, &printed), 0) << c.name << ": " << printed;
        EXPECT_EQ(p.read1_length, c.read1) << c.name;
        EXPECT_EQ(p.read2_length, c.read2) << c.name;
        EXPECT_EQ(p.total_length, c.total) << c.name;
        EXPECT_EQ(p.end_cycle_process_read1, c.end1) << c.name;
        EXPECT_EQ(p.end_cycle_process_read2, c.end2) << c.name;
        std::vector<int> starts;
        for (const splitInfo& s : p.barcode_info.split_info) starts.push_back(s.startCycle);
        EXPECT_EQ(starts, c.starts) << c.name;
    }
}

// All of these return -1 and mention "read", and none creates a metrics directory. So the read
// structure is checked before anything is written to the workspace.
TEST_F(Cal2fqLine, UnrunnableReadStructuresCreateNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"100", "-e", "2"},                                  // modes 2 and 3 need a read 2
        {"100", "-e", "3"},
        {"100", "-p", "100"},                                // read 2 left without cycles
        {"110", "-p", "100", "-b", "100", "10", "1"},        // ... before the barcode cycles
        {"101", "-p", "100", "-e", "2"},                     // ... after the end-cycle drop
        {"1", "-e", "1"},                                    // read 1 left without cycles
        {"10", "-b", "0", "10", "1"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> options = c;
        options.insert(options.begin() + 1, {"1", "1", "-n", "S1"});
        fastqParameters p;
        std::string printed;
        EXPECT_EQ(run(options, p, &printed), -1) << testing::PrintToString(c);
        EXPECT_NE(printed.find("read"), std::string::npos) << printed;
        EXPECT_FALSE(fs::exists(ws_ + "/S1/L01/metrics")) << testing::PrintToString(c);
    }
}

// A barcode list without barcode cycles cannot split anything: refused before anything is created.
TEST_F(Cal2fqLine, BarcodeListWithoutRegionIsRefused) {
    const std::string list = dir_ / "barcodes.txt";
    writeText(list, "1\tACGTACGTAC\n");
    fastqParameters p;
    std::string printed;
    EXPECT_EQ(run({"110", "1", "1", "-n", "S1", "-B", list}, p, &printed), -1);
    EXPECT_NE(printed.find("barcodeFile: " + list + " is given but no barcode cycles: give them with -b"),
              std::string::npos)
        << printed;
    EXPECT_FALSE(fs::exists(ws_ + "/S1/L01/metrics"));
    fastqParameters withRegion;
    EXPECT_EQ(run({"110", "1", "1", "-n", "S1", "-B", list, "-b", "101", "10", "1"}, withRegion, &printed), 0)
        << printed;
}

// --start_col and --start_row set the first values, and the positionals set the last ones. For
// example, "4 3" with starts 3 and 2 gives columns 3..4 by rows 2..3, which is four FOVs. A first
// column past the last one is no error, just an empty list.
TEST_F(Cal2fqLine, FovListOrder) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::pair<int, int>> fovs;
    } cases[] = {
        {{"4", "3", "--start_col", "3", "--start_row", "2"}, {{3, 2}, {3, 3}, {4, 2}, {4, 3}}},
        {{"1", "1"}, {{1, 1}}},
        {{"2", "3", "--start_col", "3"}, {}},  // a first value past its last: no FOV
    };
    for (const Case& c : cases) {
        std::vector<std::string> options = {"100"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        options.insert(options.end(), {"-n", "S1"});
        fastqParameters p;
        ASSERT_EQ(run(options, p), 0);
        std::vector<std::pair<int, int>> got;
        for (const fovInfo& f : p.fov_list) got.emplace_back(f.col, f.row);
        EXPECT_EQ(got, c.fovs) << testing::PrintToString(c.options);
    }
}

// The status is -10 rather than -1, and no metrics directory is created under the missing slide.
TEST_F(Cal2fqLine, MissingCalDirectory) {
    fastqParameters p;
    std::string printed;
    EXPECT_EQ(run({"100", "1", "1", "-n", "S9"}, p, &printed), -10);
    EXPECT_NE(printed.find("The CalPath: " + ws_ + "/S9/L01/calFile not exists!\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(ws_ + "/S9/L01/metrics"));
}

// A regular file at the metrics path makes the directory creation fail, which returns the same -10
// as a missing CAL directory but with its own message.
TEST_F(Cal2fqLine, MetricsDirectoryThatCannotBeCreated) {
    writeText(ws_ + "/S1/L01/metrics", "a file in the way");
    fastqParameters p;
    std::string printed;
    EXPECT_EQ(run({"100", "1", "1", "-n", "S1"}, p, &printed), -10);
    EXPECT_NE(printed.find("Cannot create the metrics directory: " + ws_ + "/S1/L01/metrics\n"),
              std::string::npos)
        << printed;
}

// Each case must fail in parsing, giving a value above 1000, rather than in a fill step. That
// includes "-m", which only the split job takes.
TEST_F(Cal2fqLine, ParseErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {"100", "1", "1"},                       // "-n" is required
        {"100", "1", "1", "-n", "S1", "-e", "4"},
        {"0", "1", "1", "-n", "S1"},
        {"100", "1", "1", "-n", "S1", "-B", "missing.txt"},
        {"100", "1", "1", "-n", "S1", "-m", "3"},  // no memory option under cal2fq
    };
    for (const auto& c : cases) {
        fastqParameters p;
        EXPECT_GT(run(c, p), 1000) << testing::PrintToString(c);
    }
}

// The input is counted in units of 1e-9 s, and the result is cut down to hundredths of a second.
// 9999999 is just under 0.01 s and gives 0, and 1500000999 gives 1.5.
TEST(ElapsedSeconds, Table) {
    const std::pair<long long, double> cases[] = {
        {0, 0}, {9999999, 0}, {10000000, 0.01}, {1500000999, 1.5}, {2000000000, 2.0}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(elapsedSeconds(c.first), c.second) << c.first;
}

// The program itself: exit statuses and what it leaves behind.
struct ProgramResult {
    int status;
    std::string out, err;
};

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Running from inside the scratch directory makes relative paths such as "ws" and the "log"
// directory land there. args is not quoted, so the shell splits it into separate words. Only the
// low 8 bits of the exit status survive: a return of -1 reads as 255 and -10 as 246. A run ended
// by a signal is reported as -1.
ProgramResult runProgram(const ScratchDir& dir, const std::string& args) {
    const std::string command = "cd '" + dir.str() + "' && '" FQTOOL_BIN_DIR "/fqtool' " + args +
                                " > out.txt 2> err.txt";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(dir / "out.txt"), readFile(dir / "err.txt")};
}

// Each of these argument lists is too short. Each exits with 255 and prints the usage text first
// on standard output, and none creates a log directory.
TEST(Program, TooFewArgumentsPrintUsage) {
    ScratchDir dir;
    for (const char* args : {"", "split", "split x", "cal2fq ws"}) {
        const ProgramResult r = runProgram(dir, args);
        EXPECT_EQ(r.status, 255) << args;
        EXPECT_EQ(r.out.rfind("USAGE:\n", 0), 0u) << args;
    }
    EXPECT_FALSE(fs::exists(dir / "log"));
}

// Help and version need no positional argument and are no error, wherever they stand.
TEST(Program, HelpAndVersionExitZero) {
    ScratchDir dir;
    const struct {
        const char* args;
        const char* first;  // what the output starts with
    } cases[] = {
        {"--help", "fqtool "},
        {"-h split", "Split FASTQ files"},  // the job named anywhere
        {"split -h x", "Split FASTQ files"},
        {"split --help", "Split FASTQ files"},
        {"cal2fq ws 100 -h", "Convert the CAL files"},
        {"-o nowhere cal2fq --help", "Convert the CAL files"},
        {"--version", "fqtool " FQTOOL_VERSION "\n"},
        {"split x y --version", "fqtool " FQTOOL_VERSION "\n"},
    };
    for (const auto& c : cases) {
        const ProgramResult r = runProgram(dir, c.args);
        EXPECT_EQ(r.status, 0) << c.args;
        EXPECT_EQ(r.out.rfind(c.first, 0), 0u) << c.args << ": " << r.out.substr(0, 80);
        EXPECT_EQ(r.err, "") << c.args;
    }
    // The top-level help includes the usage of both jobs and an exit-status section.
    const ProgramResult whole = runProgram(dir, "--help");
    for (const char* part : {"Usage: fqtool cal2fq", "Usage: fqtool split", "Exit status:"}) {
        EXPECT_NE(whole.out.find(part), std::string::npos) << part;
    }
    EXPECT_FALSE(fs::exists(dir / "log"));
}

// Every option a job's help lists is one its parser takes, and the options that do nothing are
// not listed.
TEST(Help, ListsWhatEachJobTakes) {
    CLI::App app;
    CommandLineValues values;
    const Subcommands subs = setupCommandLine(app, values);
    const char* cal2fqArgv[] = {"fqtool", "cal2fq", "--help"};
    const char* splitArgv[] = {"fqtool", "split", "--help"};
    // The same app and subcommands serve both calls, and helpText picks the job from the argv it
    // is given.
    const std::string cal2fq = helpText(app, subs, 3, cal2fqArgv);
    const std::string split = helpText(app, subs, 3, splitArgv);
    for (const char* listed : {"  -n,-N SLIDE", "  -u,-U LANE", "--start_col", "--start_row", "  -p,-P ",
                               "  -e,-E ", "  -B FILE", "  -b START", "  -r,-R", "  -k,-K", "  -o,-O DIR",
                               "  -q,--quiet", "  -t,--threads N", "workspace DIR", "fovRow N"}) {
        EXPECT_NE(cal2fq.find(listed), std::string::npos) << listed << "\n" << cal2fq;
    }
    for (const char* listed : {"  -2 FILE", "-t,-n,-N,--threads N", "  -b START", "  -r,-R", "  -o,-O DIR",
                               "  -q,--quiet", "barcodeFile FILE", "fastqFile1 FILE"}) {
        EXPECT_NE(split.find(listed), std::string::npos) << listed << "\n" << split;
    }
    for (const char* hidden : {"-s,-S", "--read_len"}) EXPECT_EQ(cal2fq.find(hidden), std::string::npos);
    for (const char* hidden : {"-m,-M", "-k,-K", "-B "}) EXPECT_EQ(split.find(hidden), std::string::npos);
    // find('\n') + 1 is the start of the second line, so each job's help must put its "Usage:
    // fqtool " line right after the first line.
    for (const std::string* text : {&cal2fq, &split}) {
        EXPECT_EQ(text->find("Usage: fqtool "), text->find('\n') + 1);
        EXPECT_NE(text->find("[default: all cores]"), std::string::npos);
    }
}

// earlyRequest scans the raw argv before any parse. When both are present, help wins over version,
// and anything after "--" is not treated as an option.
TEST(EarlyRequest, Table) {
    const struct {
        std::vector<const char*> argv;
        EarlyRequest request;
    } cases[] = {
        {{"fqtool"}, EarlyRequest::NONE},
        {{"fqtool", "split", "a", "b"}, EarlyRequest::NONE},
        {{"fqtool", "split", "-h", "x"}, EarlyRequest::HELP},
        {{"fqtool", "--version", "--help"}, EarlyRequest::HELP},
        {{"fqtool", "cal2fq", "--version"}, EarlyRequest::VERSION},
        {{"fqtool", "split", "a", "--", "-h"}, EarlyRequest::NONE},  // after "--": an argument
    };
    for (const auto& c : cases) {
        EXPECT_EQ(earlyRequest(static_cast<int>(c.argv.size()), c.argv.data()), c.request)
            << testing::PrintToString(std::vector<std::string>(c.argv.begin(), c.argv.end()));
    }
}

// 246 is the -10 of a missing CAL directory and 255 the -1 of a refusal, each cut to 8 bits. A
// refused read structure leaves no metrics directory. A parse error names the missing "-n" on
// standard error. None of these creates the log directory.
TEST(Program, StatusesBeforeTheRun) {
    ScratchDir dir;
    fs::create_directories(dir / "ws/S1/L01/calFile");
    const ProgramResult missing = runProgram(dir, "cal2fq ws 100 1 1 -n S2");
    EXPECT_EQ(missing.status, 246);
    EXPECT_NE(missing.out.find("The CalPath: ws/S2/L01/calFile not exists!"), std::string::npos);
    const ProgramResult badB = runProgram(dir, "cal2fq ws 100 1 1 -n S1 -b 1 2 3 4");
    EXPECT_EQ(badB.status, 255);
    EXPECT_NE(badB.out.find("Bad input of option '-b'"), std::string::npos);
    const ProgramResult noRead2 = runProgram(dir, "cal2fq ws 100 1 1 -n S1 -e 3");
    EXPECT_EQ(noRead2.status, 255);
    EXPECT_FALSE(fs::exists(dir / "ws/S1/L01/metrics"));
    const ProgramResult parseError = runProgram(dir, "cal2fq ws 100 1 1");
    EXPECT_NE(parseError.status, 0);
    EXPECT_NE(parseError.err.find("-n"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "log"));
}

// An empty calFile directory passes every front-end check, so the run itself starts and fails,
// with exit status 1. Standard error holds exactly two lines: the cause, then the failure line
// naming the log. 17 is the length of "Run failed (code ". The metrics directory exists because it
// was made before the run began.
TEST(Program, FailedRunExitsOneAndNamesTheLog) {
    ScratchDir dir;
    fs::create_directories(dir / "ws/S1/L01/calFile");  // a lane without any CAL file
    const ProgramResult r = runProgram(dir, "cal2fq ws 100 1 1 -n S1");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Finish write fastq, total time(s): "), std::string::npos) << r.out;
    // The cause first, then where the log is.
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("ws/S1/L01/calFile"), std::string::npos) << r.err;
    const size_t second = r.err.find('\n') + 1;
    EXPECT_EQ(r.err.compare(second, 17, "Run failed (code "), 0) << r.err;
    EXPECT_NE(r.err.find("see the log file log/cal2fq_"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    EXPECT_TRUE(fs::is_directory(dir / "ws/S1/L01/metrics"));
    ASSERT_TRUE(fs::is_directory(dir / "log"));
    bool found = false;
    // Any log file whose name starts with cal2fq_ must contain the parameter dump. found makes
    // sure at least one such file exists.
    for (fs::directory_iterator it(dir / "log"), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        if (name.rfind("cal2fq_", 0) == 0) {
            found = true;
            EXPECT_NE(readFile(it->path().string()).find("print fastqParameters:"), std::string::npos);
        }
    }
    EXPECT_TRUE(found);
}

}  // namespace
