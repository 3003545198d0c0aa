/*
 * Implements the pre-run checks and the shared error output. printRunError and setRunErrorWriter
 * share one mutex and one writer slot. checkPlannedOutputs runs duplicateOutput over all outputs
 * before looking at each output's final and .partial paths. checkOpenFileLimit raises the soft
 * limit through raiseOpenFileLimit before comparing, and each check returns an empty string or the
 * first reason found.
 */
#include "runChecks.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "outputCommit.h"

namespace {

// Both statics are constructed on first use, so they are ready whenever printRunError is first
// called.
std::mutex& runErrorMutex() {
    static std::mutex m;
    return m;
}
RunErrorWriter& runErrorWriter() {  // guarded by runErrorMutex()
    static RunErrorWriter w;
    return w;
}

}  // namespace

void printRunError(const std::string& line) noexcept {
    try {
        // The text is built whole before locking so that one fwrite carries the line. Building it
        // can throw bad_alloc, which the catch below turns into a fixed message that needs no
        // allocation.
        const std::string text = "fqtool: " + line + "\n";
        std::lock_guard<std::mutex> lock(runErrorMutex());
        if (runErrorWriter()) {
            runErrorWriter()(text);
        } else {
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
        }
    } catch (...) {
        std::fputs("fqtool: (message lost: out of memory)\n", stderr);
    }
}

void setRunErrorWriter(RunErrorWriter writer) {
    std::lock_guard<std::mutex> lock(runErrorMutex());
    runErrorWriter() = std::move(writer);
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    // Empty names are refused before stat; stat follows symbolic links, so a link and its target
    // compare equal.
    if (a.empty() || b.empty() || ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

unsigned long long raiseOpenFileLimit() {
    struct rlimit limit;
    // When the limit cannot be read, 1024 is returned as the limit in force.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur != limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // An unlimited soft limit becomes the largest unsigned value, so any need fits it.
    return limit.rlim_cur == RLIM_INFINITY ? ~0ull : static_cast<unsigned long long>(limit.rlim_cur);
}

namespace {

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string duplicateOutput(const std::vector<std::string>& outputs) {
    std::map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // emplace fails on a name already seen, so the first repeat in list order is the one
        // reported.
        if (!seen.emplace(outputs[i], i).second) {
            return "two outputs of the run have the same name " + outputs[i] +
                   " (a barcode name repeats a fixed output name); no file was created";
        }
    }
    return "";
}

std::string outputOverInput(const std::string& output, const std::vector<std::string>& inputs) {
    // The temporary .partial name is checked too, since it is written before the final name
    // exists.
    for (const std::string& written : {output, OutputCommit::partialPath(output)}) {
        for (const std::string& input : inputs) {
            if (sameFile(written, input)) {
                return "the output " + written + " is the input " + input +
                       "; writing it would destroy the input: give another output folder with -o."
                       " No file was created";
            }
        }
    }
    return "";
}

}  // namespace

std::string checkOpenFileLimit(std::size_t outputs) {
    // For 200 outputs, needed is 232; with a hard limit of 1024 the soft limit is raised to it and
    // the check passes.
    const unsigned long long needed = outputs + kOpenFilesReserve;
    const unsigned long long limit = raiseOpenFileLimit();
    if (needed <= limit) return "";
    return "the run writes " + std::to_string(outputs) + " FASTQ files at once and needs " +
           std::to_string(needed) + " open files, but the limit is " + std::to_string(limit) +
           " (hard limit; raise it with ulimit -Hn as administrator, or use fewer barcodes). "
           "No file was created";
}

std::string checkPlannedOutputs(const std::vector<std::string>& outputs,
                                const std::vector<std::string>& inputs) {
    std::string why = duplicateOutput(outputs);
    // Checks stop at the first reason: duplicates across all outputs first, then for each output
    // its final and temporary paths as directories, then against the inputs.
    for (std::size_t i = 0; why.empty() && i < outputs.size(); ++i) {
        for (const std::string& p : {outputs[i], OutputCommit::partialPath(outputs[i])}) {
            if (why.empty() && isDirectory(p))
                why = "the output " + p + " is an existing directory; no file was created";
        }
        if (why.empty()) why = outputOverInput(outputs[i], inputs);
    }
    return why;
}
