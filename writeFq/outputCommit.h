// Outputs are written under a temporary name in their final folder (the final name followed by
// ".partial") and renamed into place only when the run completes, so a file under its final name
// is always complete, and a killed or failed run leaves only ".partial" files behind.
//
// Thread safety: every member function may be called from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class OutputCommit {
public:
    OutputCommit();
    ~OutputCommit();
    OutputCommit(const OutputCommit&) = delete;
    OutputCommit& operator=(const OutputCommit&) = delete;

    static constexpr const char* kPartialSuffix = ".partial";

    // The temporary name of finalPath: finalPath + ".partial".
    static std::string partialPath(const std::string& finalPath);

    // Registers finalPath and returns the temporary path to create and write instead. Registering
    // the same path twice registers it once.
    std::string add(const std::string& finalPath);

    // The same for an output that several runs may write at once (the lane's FilePath.csv when a
    // lane is converted in parts): the temporary name also carries the process id,
    // finalPath + ".partial." + pid, so one run's rename never takes another run's file.
    std::string addShared(const std::string& finalPath);

    // Renames every registered temporary file onto its final name, in registration order, and
    // forgets them. Returns true when all were renamed; otherwise stops at the first failure, sets
    // error to a message naming both paths and the cause, and keeps the rest registered.
    [[nodiscard]] bool commitAll(std::string& error);

    // The final paths registered and not yet committed, in registration order.
    std::vector<std::string> pending() const;

    // For a process that is about to end at once (a signal): stops every instance from renaming
    // any more files (a commitAll under way finishes first; later ones wait for ever) and returns
    // the final paths still pending in all of them, so what lies under ".partial" stays as it is.
    static std::vector<std::string> freezeAll();

private:
    mutable std::mutex mutex_;
    std::string addAs(const std::string& finalPath, const std::string& temporary);

    std::vector<std::string> finalPaths_;
    std::vector<std::string> temporaryPaths_;  // [i] the name finalPaths_[i] is written under
};
