// fqtool: converts a lane's CAL files to FASTQ (cal2fq) or splits FASTQ files by barcode (split).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>

#include "CommandLine.h"
#include "Logging.h"
#include "generateFastq.h"
#include "interrupt.h"

namespace {

// Creates "log" in the working directory when it is missing; the log-file sink writes there.
void ensureLogDirectory() {
    if (access("log", F_OK) == 0) return;
    const std::string command = std::string("mkdir -p ") + "log";
    if (std::system(command.c_str()) != 0) {
        std::cout << "Cannot create the log directory: log" << std::endl;
    }
}

// Root channel at timing, one dated log file "log/<logName>_<date>_<time>-HR.log".
// Returns false (after a message on standard error) when the configuration is refused.
bool configureLogging(const std::string& logName) {
    std::istringstream config("channel. = timing\nsink.logfile.file = " + logName + "\n");
    try {
        Tarn::Log::Core::get()->parseConfig(config);
    } catch (const std::exception& e) {
        std::cerr << "Logging set-up failed: " << e.what() << std::endl;
        return false;
    }
    return true;
}

// The newest log file of this run's name in "log", or a pattern naming it when none is found.
std::string logFileOf(const std::string& logName) {
    namespace fs = boost::filesystem;
    const std::string start = logName + "_", end = "-HR.log";
    fs::path newest;
    std::time_t newestTime = 0;
    boost::system::error_code ec;
    for (fs::directory_iterator it("log", ec), last; !ec && it != last; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() < start.size() + end.size() || name.compare(0, start.size(), start) != 0 ||
            name.compare(name.size() - end.size(), end.size(), end) != 0) {
            continue;
        }
        boost::system::error_code timeEc;
        const std::time_t t = fs::last_write_time(it->path(), timeEc);
        if (!timeEc && (newest.empty() || t >= newestTime)) {
            newest = it->path();
            newestTime = t;
        }
    }
    return newest.empty() ? "log/" + start + "*" + end : newest.string();
}

// Parses the command line and fills p. Returns true to go on with the run, else false with the
// exit status in status. start is the time the run's timing counts from.
bool prepareRun(int argc, char** argv, fastqParameters& p, std::string& logName, int& status,
                std::chrono::system_clock::time_point& start) {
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
        status = runMergeCommand(values, std::cout, std::cerr);
        return false;
    }
    status = fillCommonParameters(values, p, std::cout);
    if (status != 0) return false;
    start = std::chrono::system_clock::now();
    if (subs.split->parsed()) {
        fillSplitParameters(values, p, std::cout);
        logName = "splitBarcode";
    } else {
        status = fillCal2fqParameters(values, p, std::cout);
        if (status != 0) return false;
        logName = "cal2fq";
    }
    return true;
}

// Exit status 2: the run completed its outputs but dropped FOVs whose CAL file was unusable
// (each named on standard error).
constexpr int kExitFovsDropped = 2;

}  // namespace

int main(int argc, char** argv) {
    if (argc <= 3) {
        usage(std::cout);
        return -1;
    }
    std::chrono::system_clock::time_point start;
    fastqParameters p;
    std::string logName;
    int status = 0;
    if (!prepareRun(argc, argv, p, logName, status, start)) return status;
    installInterruptHandling();

    ensureLogDirectory();
    if (!configureLogging(logName)) return 1;
    print_fq_params(p);
    const int result = generateFastqImplTP(p);

    const long long ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - start)
            .count();
    std::cout << "Finish write fastq, total time(s): " << elapsedSeconds(ns) << std::endl;
    if (result == kResultFovsDropped) return kExitFovsDropped;
    if (result != 0) {
        std::cerr << "Run failed (code " << result << "); see the log file " << logFileOf(logName)
                  << std::endl;
        return 1;
    }
    return 0;
}
