// fqtool: converts a lane's CAL files to FASTQ (cal2fq) or splits FASTQ files by barcode (split).
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>

#include <boost/make_shared.hpp>

#include "CommandLine.h"
#include "FirstErrorSink.h"
#include "Logging.h"
#include "RunProgress.h"
#include "RunSummary.h"
#include "Utils.h"
#include "generateFastq.h"
#include "interrupt.h"
#include "report.h"
#include "runLedger.h"

namespace {

namespace fs = std::filesystem;

// What the command line decided besides the run parameters.
struct RunSetup {
    std::string logName;  // "cal2fq" or "splitBarcode"
    bool quiet = false;
    std::chrono::system_clock::time_point start;  // when the run started, for the run report
    ElapsedClock::time_point timer;               // the run's timing counts from here
};

// Creates "log" in the working directory when it is missing. Returns an empty string, or why it
// cannot be made (a file of that name in the way, no permission).
std::string ensureLogDirectory() {
    const std::string why = makeDirectory("log");
    if (why.empty()) return std::string();
    std::error_code ec;
    return "cannot create the log directory 'log' in " + fs::current_path(ec).string() + ": " + why;
}

// Root channel at timing; with a log directory, one dated log file "log/<logName>_<date>_<time>-HR.log",
// without one no sink (nothing may go to standard output). Returns false (after a message on
// standard error) when the configuration is refused.
bool configureLogging(const std::string& logName, bool logFile) {
    std::string text = "channel. = timing\n";
    if (logFile) text += "sink.logfile.file = " + logName + "\n";
    std::istringstream config(text);
    try {
        Tarn::Log::Core::get()->parseConfig(config);
    } catch (const std::exception& e) {
        std::cerr << "Logging set-up failed: " << e.what() << std::endl;
        return false;
    }
    if (!logFile) Tarn::Log::Core::get()->unregisterAllSinks();
    return true;
}

// The newest log file of this run's name in "log", or an empty string when there is none.
std::string logFileOf(const std::string& logName) {
    const std::string start = logName + "_", end = "-HR.log";
    fs::path newest;
    fs::file_time_type newestTime{};
    std::error_code ec;
    for (fs::directory_iterator it("log", ec), last; !ec && it != last; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() < start.size() + end.size() || name.compare(0, start.size(), start) != 0 ||
            name.compare(name.size() - end.size(), end.size(), end) != 0) {
            continue;
        }
        std::error_code timeEc;
        const fs::file_time_type t = fs::last_write_time(it->path(), timeEc);
        if (!timeEc && (newest.empty() || t >= newestTime)) {
            newest = it->path();
            newestTime = t;
        }
    }
    return newest.string();
}

// Help or version, when asked for, on standard output. Returns true when one was written.
bool answerEarlyRequest(int argc, char** argv) {
    const EarlyRequest request = earlyRequest(argc, argv);
    if (request == EarlyRequest::NONE) return false;
    if (request == EarlyRequest::VERSION) {
        std::cout << versionText() << std::endl;
        return true;
    }
    CLI::App app;
    CommandLineValues values;
    const Subcommands subs = setupCommandLine(app, values);
    std::cout << helpText(app, subs, argc, argv) << std::flush;
    return true;
}

// Parses the command line and fills p. Returns true to go on with the run, else false with the
// exit status in status.
bool prepareRun(int argc, char** argv, fastqParameters& p, RunSetup& setup, int& status) {
    CLI::App app;
    CommandLineValues values;
    const Subcommands subs = setupCommandLine(app, values);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        status = app.exit(e, std::cout, std::cerr);
        return false;
    }
    if (subs.merge->parsed()) {
        status = runMergeCommand(values, std::cout, std::cerr, std::vector<std::string>(argv, argv + argc));
        return false;
    }
    status = fillCommonParameters(values, p, std::cout);
    if (status != 0) return false;
    setup.start = std::chrono::system_clock::now();
    setup.timer = ElapsedClock::now();
    setup.quiet = values.quiet;
    if (subs.split->parsed()) {
        fillSplitParameters(values, p, std::cout);
        setup.logName = "splitBarcode";
    } else {
        status = fillCal2fqParameters(values, p, std::cout);
        if (status != 0) return false;
        setup.logName = "cal2fq";
    }
    return true;
}

// Exit status 2: the run completed its outputs but dropped FOVs whose CAL file was unusable
// (each named on standard error).
constexpr int kExitFovsDropped = 2;

// Runs the library with the progress line on a terminal; returns the run's result.
int runWithProgress(fastqParameters& p, const RunLedger& ledger, bool quiet) {
    const bool terminal = isatty(STDERR_FILENO) == 1;
    ProgressReporter progress(ledger, p.data_mode == 0 ? ProgressUnit::FOVS : ProgressUnit::BYTES, std::cerr,
                              terminal && !quiet);
    const int result = generateFastqImplTP(p);
    progress.stop();
    return result;
}

// The dated log file "log/<logName>_<%Y%m%d_%H%M%S>-HR.log" opened between the two times (local
// time names), or an empty string when none of those names exists. Several runs in one folder may
// open logs within the same second of modification time, so the name is matched, not the newest.
std::string openedLogFile(const std::string& logName, std::time_t from, std::time_t to) {
    for (std::time_t t = to; t >= from; --t) {
        std::tm local{};
        localtime_r(&t, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
        const std::string name = "log/" + logName + "_" + stamp + "-HR.log";
        std::error_code ec;
        if (fs::is_regular_file(name, ec)) return name;
    }
    return std::string();
}

// A failed run: its cause, then where the log is (or why there is none).
void reportFailure(int result, const std::string& cause, const std::string& logName,
                   const std::string& openedLog, const std::string& logProblem) {
    if (!cause.empty()) std::cerr << "Error: " << cause << "\n";
    std::cerr << "Run failed (code " << result << "); ";
    std::string logFile;
    if (logProblem.empty()) logFile = openedLog.empty() ? logFileOf(logName) : openedLog;
    if (!logFile.empty()) {
        std::cerr << "see the log file " << logFile << std::endl;
    } else {
        std::cerr << "no log file was written"
                  << (logProblem.empty() ? std::string() : " (" + logProblem + ")") << std::endl;
    }
}

// The summary of a good run on standard error.
void writeSummary(const fastqParameters& p, const RunLedger& ledger) {
    const std::string spots = p.data_mode == 0 ? "DNBs" : p.fq2.empty() ? "reads" : "read pairs";
    std::error_code ec;
    const fs::path folder = fs::absolute(p.out_path, ec);
    RunSummary summary(ledger, spots, p.data_mode == 0, fs::weakly_canonical(folder, ec).string());
    const std::string hint = undecodedSummaryLine(ledger);  // when undecoded reads are a large share
    if (!hint.empty()) summary.addLine("  " + hint);
    summary.write(std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
    if (answerEarlyRequest(argc, argv)) return 0;
    if (argc <= 3) {
        usage(std::cout);
        return -1;
    }
    fastqParameters p;
    RunSetup setup;
    int status = 0;
    if (!prepareRun(argc, argv, p, setup, status)) return status;
    installInterruptHandling();
    p.command.assign(argv, argv + argc);  // for the run report
    p.started = setup.start;

    const std::string logProblem = ensureLogDirectory();
    if (!logProblem.empty()) {
        std::cerr << "Warning: " << logProblem << "; the run goes on without a log file" << std::endl;
    }
    const std::time_t logFrom = std::time(nullptr);
    if (!configureLogging(setup.logName, logProblem.empty())) return 1;
    const std::string openedLog =
        logProblem.empty() ? openedLogFile(setup.logName, logFrom, std::time(nullptr)) : std::string();
    const auto firstError = boost::make_shared<FirstErrorSink>();
    Tarn::Log::Core::get()->registerSink(firstError);
    RunLedger ledger;
    p.ledger = &ledger;
    print_fq_params(p);
    const int result = runWithProgress(p, ledger, setup.quiet);

    std::cout << "Finish write fastq, total time(s): " << elapsedSeconds(setup.timer) << std::endl;
    if (result == kResultFovsDropped) {
        if (!setup.quiet) writeSummary(p, ledger);
        return kExitFovsDropped;
    }
    if (result != 0) {
        reportFailure(result, firstError->cause(), setup.logName, openedLog, logProblem);
        return 1;
    }
    if (!setup.quiet) writeSummary(p, ledger);
    return 0;
}
