// The member walk that `fqtool merge` copies FASTQ files by (sound files, and the faults a cut,
// joined or foreign file shows), the run settings record, and the refusals decided from the records
// alone (dropped and misnamed FOVs).
#include "merge.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "compress.h"

namespace {

namespace fs = boost::filesystem;
using Bytes = std::string;

// One member of this tool's layout made by the igzip codec from text, labelled label.
Bytes member(const std::string& text, const std::string& label) {
    std::vector<unsigned char> out(gzipMemberBound(text.size(), label.size()));
    unsigned long size = out.size();
    const int status = igzipCompress(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                     out.data(), &size, 1, label);
    EXPECT_EQ(status, 0);
    return Bytes(reinterpret_cast<const char*>(out.data()), size);
}

// A plain gzip member (no length subfield), as gzip or any other tool writes it.
Bytes plainGzip(const std::string& text) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<unsigned char> out(text.size() + 64);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    s.avail_in = static_cast<uInt>(text.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    const Bytes result(reinterpret_cast<const char*>(out.data()), s.total_out);
    deflateEnd(&s);
    return result;
}

const Bytes kEof(reinterpret_cast<const char*>(kGzipEofMember), kGzipEofMemberSize);

class MergeFiles : public ::testing::Test {
    protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / fs::unique_path("merge_test_%%%%%%%%");
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string write(const std::string& name, const Bytes& bytes) {
        const std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    fs::path dir;
};

const std::string kText1 = "@S1L1C001R0010000000/1\nACGTN\n+\nIIII#\n";
const std::string kText2 = "@S1L1C001R0020000000/1\nGGGGA\n+\nIIIII\n";

TEST_F(MergeFiles, WalkFindsEveryMemberWithItsLabelOffsetAndLength) {
    const Bytes a = member(kText1, "C001R001"), b = member(kText2, "C001R002");
    const std::string path = write("good.fq.gz", a + b + kEof);
    std::vector<GzipMember> members;
    ASSERT_EQ(walkGzipMembers(path, members), "");
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].label, "C001R001");
    EXPECT_EQ(members[0].offset, 0u);
    EXPECT_EQ(members[0].length, a.size());
    EXPECT_EQ(members[1].label, "C001R002");
    EXPECT_EQ(members[1].offset, a.size());
    EXPECT_EQ(members[1].length, b.size());

    ASSERT_EQ(walkGzipMembers(write("eof-only.fq.gz", kEof), members), "");  // a file with no reads
    EXPECT_TRUE(members.empty());
}

// Every fault must be refused with a message naming the file and what is wrong: a member copied
// by a wrong length would make the merged file unreadable from that point on.
TEST_F(MergeFiles, WalkRefusesDamagedAndForeignFiles) {
    const Bytes a = member(kText1, "C001R001"), b = member(kText2, "C001R002");
    Bytes zeroLength = a;
    zeroLength[kMemberLengthOffset] = zeroLength[kMemberLengthOffset + 1] = 0;
    Bytes longer = a;
    ++longer[kMemberLengthOffset];  // one byte too long: the next member is missed
    struct Case {
        const char* name;
        Bytes bytes;
        const char* fragment;
    };
    const std::vector<Case> cases = {
        {"cut inside the last member", a + b.substr(0, b.size() - 5), "is truncated"},
        {"cut inside a header", a + b.substr(0, 12), "is cut short"},
        {"no end-of-file member", a + b, "no end-of-file member"},
        {"empty file", "", "no end-of-file member"},
        {"two files joined", a + kEof + b + kEof, "follows the end-of-file member"},
        {"length field zero", zeroLength + kEof, "impossible length"},
        {"length field off by one", longer + b + kEof, "not a gzip member"},
        {"member without a label", member(kText1, "") + kEof, "no FOV label"},
        {"plain gzip member", plainGzip(kText1) + kEof, "lacks the member length field"},
        {"not gzip at all", std::string(100, 'x'), "not a gzip member"},
    };
    for (const Case& c : cases) {
        const std::string path = write("case.fq.gz", c.bytes);
        std::vector<GzipMember> members;
        const std::string error = walkGzipMembers(path, members);
        EXPECT_NE(error.find(c.fragment), std::string::npos) << c.name << ": " << error;
        EXPECT_NE(error.find(path), std::string::npos) << c.name << ": " << error;
    }
    std::vector<GzipMember> members;
    EXPECT_NE(walkGzipMembers((dir / "missing.fq.gz").string(), members).find("cannot open"),
              std::string::npos);
}

TEST_F(MergeFiles, RunSettingsRecordReadsBackWhatWasWritten) {
    RunSettings r;
    r.add("readPrefix", "S1L1");
    r.add("barcode", "1 ACGT");
    r.add("barcode", "2 TTGC");
    r.add("note", "a\tvalue with a tab");  // written with a blank: one line per entry
    r.fovs = {"C001R001", "C001R002"};
    r.dropped = {{"C001R002", "cut short: 10 of 60 cycles"}};
    const std::string path = (dir / kRunSettingsFile).string();
    ASSERT_EQ(writeRunSettings(path, r), "");
    RunSettings back;
    ASSERT_EQ(readRunSettings(path, back), "");
    EXPECT_EQ(back.values("barcode"), (std::vector<std::string>{"1 ACGT", "2 TTGC"}));
    EXPECT_EQ(back.value("note"), "a value with a tab");
    EXPECT_EQ(back.settings.size(), 4u);
    EXPECT_EQ(back.fovs, r.fovs);
    EXPECT_EQ(back.dropped, r.dropped);

    write("bad.tsv", "readPrefix S1L1\n");
    EXPECT_NE(readRunSettings((dir / "bad.tsv").string(), back).find("line 1"), std::string::npos);
}

// Refusals decided from the records before any output file is read.
TEST_F(MergeFiles, MergeRefusesShardsThatDoNotMakeOneLane) {
    auto shard = [&](const std::string& name, std::vector<std::string> fovs,
                     std::vector<std::pair<std::string, std::string>> dropped) {
        RunSettings r;
        r.add("readPrefix", "S1L1");
        r.fovs = std::move(fovs);
        r.dropped = std::move(dropped);
        fs::create_directories(dir / name);
        EXPECT_EQ(writeRunSettings((dir / name / kRunSettingsFile).string(), r), "");
        return (dir / name).string();
    };
    const std::string a = shard("a", {"C001R001", "C001R002"}, {});
    const std::string dropped = shard("dropped", {"C002R001", "C002R002"}, {{"C002R002", "missing file"}});
    const std::string misnamed = shard("misnamed", {"C002R001", "FOV7"}, {});
    const std::string rows = shard("rows", {"C002R001"}, {});  // row 2 of column 2 in no shard
    struct Case {
        std::vector<std::string> runs;
        const char* fragment;
    };
    const std::vector<Case> cases = {
        {{a, dropped}, "could not read FOV C002R002 (missing file)"},
        {{a, misnamed}, "\"FOV7\" is not a FOV name"},
        {{a, rows}, "FOV C002R002 is in no shard"},
        {{}, "no run folders"},
    };
    for (const Case& c : cases) {
        std::string error;
        std::vector<std::string> warnings;
        EXPECT_EQ(mergeRuns(MergeRequest{c.runs, (dir / "out").string(), {}}, error, warnings), 1);
        EXPECT_NE(error.find(c.fragment), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(dir / "out")) << "created before the shards were checked";
    }
}

}  // namespace
