// Helpers shared by the libFuzzer targets: carving run settings off the front of an input, a file
// that holds an input's bytes without touching the disk, a scratch directory, and quiet loggers.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Logging.h"

namespace fuzz {

// Takes settings bytes from the front of an input; past its end every take yields 0.
class ByteTaker {
public:
    ByteTaker(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // A value in [lo, hi] from one byte.
    int inRange(int lo, int hi) { return lo + byte() % (hi - lo + 1); }
    bool flag() { return byte() & 1; }
    const uint8_t* rest() const { return data_ + (pos_ < size_ ? pos_ : size_); }
    size_t restSize() const { return pos_ < size_ ? size_ - pos_ : 0; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// An anonymous in-memory file reachable by path (/proc/self/fd/N), so loaders that open a path get
// the input's bytes without any disk traffic. One per process, rewritten for every input.
class MemFile {
public:
    MemFile() : fd_(memfd_create("fuzz-input", 0)) {
        if (fd_ < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemFile() { close(fd_); }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;

    // Replaces the content by [data, data + size); aborts when that fails (the harness, not the
    // code under test, would be broken).
    const std::string& hold(const uint8_t* data, size_t size) {
        if (ftruncate(fd_, 0) != 0) std::abort();
        size_t done = 0;
        while (done < size) {
            const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
        return path_;
    }
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

// A private directory under $TMPDIR (or /tmp) for outputs, removed when the process exits
// normally (a crash leaves it for the reproducer's inspection).
inline const std::string& scratchDir() {
    // Never destroyed, so the exit handler below can still read it.
    static const std::string* dir = [] {
        const char* base = std::getenv("TMPDIR");
        auto* path = new std::string(std::string(base && *base ? base : "/tmp") + "/fqtool-fuzz-XXXXXX");
        if (!mkdtemp(path->data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        return path;
    }();
    static const bool cleanUpRegistered = [] {
        return std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(*dir, ec);
        }) == 0;
    }();
    (void)cleanUpRegistered;
    return *dir;
}

// Lets the channels' records be formatted (the code paths run) but delivers them nowhere.
inline void quietLogging(const std::string& channel, Tarn::Log::Severity threshold) {
    Tarn::Log::Core* core = Tarn::Log::Core::get();
    core->unregisterAllSinks();
    core->setChannelSeverity(channel, threshold);
}

}  // namespace fuzz

// Aborts with a message when a property of the code under test does not hold, so libFuzzer saves
// the input as a crash.
#define FUZZ_CHECK(cond, what)                                                          \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            std::fprintf(stderr, "fuzz check failed at %s:%d: %s (%s)\n", __FILE__,    \
                         __LINE__, #cond, std::string(what).c_str());                   \
            std::abort();                                                               \
        }                                                                               \
    } while (0)
