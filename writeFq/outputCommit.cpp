/*
 * Keeps, for each instance, two parallel lists: the final paths and the temporary names they are
 * written under; commitAll renames them in registration order. A process-wide registry of live
 * instances lets freezeAll gather what every instance still has pending. freezeAll also locks a
 * shared gate that every commitAll must take first, so once the process is frozen no new rename
 * can start. Each instance's own mutex guards its lists, and the registry and gate are
 * function-local statics, so they exist before the first instance registers.
 */
#include "outputCommit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include <algorithm>

namespace {

// Every live instance, so an interrupted process can name what it leaves behind; and the gate
// every commitAll passes, which freezeAll closes for good.
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}
std::vector<OutputCommit*>& registry() {
    static std::vector<OutputCommit*> r;
    return r;
}
std::mutex& commitGate() {
    static std::mutex m;
    return m;
}

}  // namespace

OutputCommit::OutputCommit() {
    std::lock_guard<std::mutex> lock(registryMutex());
    registry().push_back(this);
}

OutputCommit::~OutputCommit() {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto& r = registry();
    r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

std::vector<std::string> OutputCommit::freezeAll() {
    commitGate().lock();  // never unlocked: the process ends
    // Lock order is gate, then registry, then each instance's mutex inside pending(); commitAll
    // takes gate before its own mutex, so the two never wait on each other in reverse.
    std::lock_guard<std::mutex> lock(registryMutex());
    std::vector<std::string> all;
    for (const OutputCommit* c : registry()) {
        const std::vector<std::string> mine = c->pending();
        all.insert(all.end(), mine.begin(), mine.end());
    }
    return all;
}

std::string OutputCommit::partialPath(const std::string& finalPath) {
    return finalPath + kPartialSuffix;
}

std::string OutputCommit::add(const std::string& finalPath) {
    return addAs(finalPath, partialPath(finalPath));
}

std::string OutputCommit::addShared(const std::string& finalPath) {
    // The pid suffix keeps two processes' temporaries for one shared final path apart, so each
    // rename moves only its own file.
    return addAs(finalPath, partialPath(finalPath) + "." + std::to_string(::getpid()));
}

std::string OutputCommit::addAs(const std::string& finalPath, const std::string& temporary) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find(finalPaths_.begin(), finalPaths_.end(), finalPath);
    // A repeated finalPath returns the temporary stored the first time, even if that registration
    // came through the other of add or addShared.
    if (it != finalPaths_.end()) return temporaryPaths_[static_cast<std::size_t>(it - finalPaths_.begin())];
    finalPaths_.push_back(finalPath);
    temporaryPaths_.push_back(temporary);
    return temporary;
}

bool OutputCommit::commitAll(std::string& error) {
    std::lock_guard<std::mutex> gate(commitGate());
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t done = 0;
    for (; done < finalPaths_.size(); ++done) {
        const std::string& target = finalPaths_[done];
        const std::string& temporary = temporaryPaths_[done];
        if (std::rename(temporary.c_str(), target.c_str()) != 0) {
            error = "cannot rename " + temporary + " to " + target + ": " + std::strerror(errno);
            break;
        }
    }
    // Only the renamed prefix is forgotten, so a later commitAll retries from the failed path.
    // Example: three paths, the second rename fails, done is 1, two remain and false is returned.
    finalPaths_.erase(finalPaths_.begin(), finalPaths_.begin() + static_cast<long>(done));
    temporaryPaths_.erase(temporaryPaths_.begin(), temporaryPaths_.begin() + static_cast<long>(done));
    return finalPaths_.empty();
}

std::vector<std::string> OutputCommit::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finalPaths_;
}
