// Helpers of the writer tests: temporary output directories, run parameters, reading output files
// back (whole-file inflation, walking members by their IG lengths) and capturing the writer's log.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Logging.h"
#include "compress.h"
#include "generateFastq.h"
#include "writeFastq.h"

namespace writer_test {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with its contents at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "writer_test_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& str() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline fastqParameters makeParams(const std::string& outDir, int read1, int read2, int total,
                                  const std::string& prefix = "RZ4000L1") {
    fastqParameters p;
    p.out_path = outDir;
    p.read_prefix = prefix;
    p.read1_length = read1;
    p.read2_length = read2;
    p.total_length = total;
    p.compress_level = 2;
    return p;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text of every member of a gzip file, concatenated (zlib reads members one after another).
inline std::string inflateFile(const std::string& path) {
    gzFile gz = gzopen(path.c_str(), "rb");
    EXPECT_NE(gz, nullptr) << path;
    if (gz == nullptr)
        return {};
    std::string text;
    char buf[65536];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0) << "inflating " << path;
    gzclose(gz);
    return text;
}

struct Member {
    std::uint32_t length = 0;  // the IG value
    std::string comment;
};

inline std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// Walks a file member by member with the lengths stored at offset 16, checking the fixed header
// bytes of each; the walk must end exactly at the end of the file, on the end-of-file member.
inline std::vector<Member> walkMembers(const std::string& path) {
    const std::string bytes = readFile(path);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::vector<Member> members;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < kGzipEofMemberSize) {
            ADD_FAILURE() << path << ": " << bytes.size() - at << " trailing bytes at " << at;
            break;
        }
        const unsigned char* m = data + at;
        EXPECT_EQ(m[0], 0x1F);
        EXPECT_EQ(m[1], 0x8B);
        EXPECT_EQ(m[2], 8);
        EXPECT_EQ(m[3], 0x14);
        EXPECT_EQ(m[10], 8);
        EXPECT_EQ(m[12], 'I');
        EXPECT_EQ(m[13], 'G');
        Member member;
        member.length = le32(m + kMemberLengthOffset);
        if (member.length < kGzipEofMemberSize || member.length > bytes.size() - at) {
            ADD_FAILURE() << path << ": member at " << at << " claims " << member.length << " bytes";
            break;
        }
        const char* comment = reinterpret_cast<const char*>(m + kMemberFixedHeaderSize);
        member.comment.assign(comment, strnlen(comment, member.length - kMemberFixedHeaderSize));
        members.push_back(member);
        at += member.length;
    }
    EXPECT_EQ(at, bytes.size()) << path;
    EXPECT_FALSE(members.empty()) << path;
    if (!members.empty() && bytes.size() >= kGzipEofMemberSize) {
        EXPECT_EQ(members.back().length, kGzipEofMemberSize) << path;
        EXPECT_EQ(bytes.compare(bytes.size() - kGzipEofMemberSize, kGzipEofMemberSize,
                                reinterpret_cast<const char*>(kGzipEofMember), kGzipEofMemberSize),
                  0)
            << path << " does not end with the end-of-file member";
    }
    return members;
}

// FASTQ text cut into its four-line records, in the order written.
inline std::vector<std::string> fastqRecords(const std::string& text) {
    std::vector<std::string> records;
    std::istringstream in(text);
    std::string line, record;
    int n = 0;
    while (std::getline(in, line)) {
        record += line + "\n";
        if (++n % 4 == 0) {
            records.push_back(record);
            record.clear();
        }
    }
    EXPECT_TRUE(record.empty()) << "text ends inside a record";
    return records;
}

// The records sorted, so texts of the same records in any order compare.
inline std::vector<std::string> sortedRecords(const std::string& text) {
    std::vector<std::string> records = fastqRecords(text);
    std::sort(records.begin(), records.end());
    return records;
}

// Collects the messages of warning and above logged on the writer's channel.
class CaptureSink : public Tarn::Log::Sink {
public:
    void pushRecord(const Tarn::Log::Record& record) override {
        if (record.severity_ < Tarn::Log::SEV_WARNING)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(record.message_);
    }
    bool contains(const std::string& piece) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::any_of(messages_.begin(), messages_.end(),
                           [&](const std::string& m) { return m.find(piece) != std::string::npos; });
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

// The capture sink, registered once; the writer's channel logs warnings and above only, so the
// per-block progress lines stay out of the test output.
inline CaptureSink& logCapture() {
    static boost::shared_ptr<CaptureSink> sink = [] {
        auto s = boost::shared_ptr<CaptureSink>(new CaptureSink);
        Tarn::Log::Core::get()->setChannelSeverity("writefastq.writeFastq", Tarn::Log::SEV_WARNING);
        Tarn::Log::Core::get()->registerSink(s);
        return s;
    }();
    return *sink;
}

// Installs the capture sink before the first test, so every writer logs quietly.
inline const bool kLogCaptureInstalled = (logCapture(), true);

}  // namespace writer_test
