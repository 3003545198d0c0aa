#include "outputCommit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <algorithm>

std::string OutputCommit::partialPath(const std::string& finalPath) {
    return finalPath + kPartialSuffix;
}

std::string OutputCommit::add(const std::string& finalPath) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(finalPaths_.begin(), finalPaths_.end(), finalPath) == finalPaths_.end()) {
        finalPaths_.push_back(finalPath);
    }
    return partialPath(finalPath);
}

bool OutputCommit::commitAll(std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t done = 0;
    for (; done < finalPaths_.size(); ++done) {
        const std::string& target = finalPaths_[done];
        const std::string temporary = partialPath(target);
        if (std::rename(temporary.c_str(), target.c_str()) != 0) {
            error = "cannot rename " + temporary + " to " + target + ": " + std::strerror(errno);
            break;
        }
    }
    finalPaths_.erase(finalPaths_.begin(), finalPaths_.begin() + static_cast<long>(done));
    return finalPaths_.empty();
}

std::vector<std::string> OutputCommit::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finalPaths_;
}
