// FASTQ input of the split engine: every gzip layout users have gives the same records as the
// plain text, every byte of the input is read or reported, pipes are read like files, and blocks
// hold whole records within their bounds.
#include "fastqInput.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "compress.h"
#include "writer_test_helpers.h"

using namespace writer_test;

namespace {

// Binary mode writes the bytes unchanged; an ASSERT failure in this void helper returns from it
// early.
void writeText(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(std::fclose(f), 0);
}

// The LCG starts at seed 7 each call, so fastqText(1000) is exactly the first 1000 records of
// fastqText(3000). Record i has length + i % 7 bases (50 to 56 by default), and its quality
// characters run from '#' up to '#' + 39.
std::string fastqText(int records, int length = 50, const std::string& lineEnd = "\n") {
    std::string text;
    unsigned seed = 7;
    for (int i = 0; i < records; ++i) {
        std::string seq, qual;
        for (int k = 0; k < length + i % 7; ++k, seed = seed * 1103515245u + 12345u) {
            seq += "ACGT"[(seed >> 16) % 4];
            qual += static_cast<char>('#' + (seed >> 8) % 40);
        }
        text += "@r" + std::to_string(i) + "/1" + lineEnd + seq + lineEnd + "+" + lineEnd + qual +
                lineEnd;
    }
    return text;
}

// One gzip member of text made by zlib; extra (FEXTRA) as given, e.g. a BGZF "BC" subfield.
std::string zlibMember(const std::string& text, const std::string& extra = "") {
    z_stream z{};
    // windowBits 31 (15 + 16) makes deflate write a gzip header and trailer instead of a zlib
    // wrapper.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    gz_header header{};
    // header.extra needs a non-const pointer that stays valid until deflate writes the header, so
    // a local copy is used.
    std::string extraCopy = extra;
    if (!extra.empty()) {
        header.extra = reinterpret_cast<Bytef*>(&extraCopy[0]);
        header.extra_len = static_cast<uInt>(extra.size());
        EXPECT_EQ(deflateSetHeader(&z, &header), Z_OK);
    }
    // One Z_FINISH call must finish the member, so the buffer is deflateBound plus room for the
    // extra field.
    std::string out(deflateBound(&z, text.size()) + 64 + extra.size(), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Only total_out bytes are real output; the rest of the buffer is trimmed.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Members of at most `piece` bytes of text each, made by `member`.
std::string members(const std::string& text, std::size_t piece,
                    const std::function<std::string(const std::string&)>& member) {
    std::string out;
    // Empty text gives no members at all; the last piece may be shorter than piece.
    for (std::size_t at = 0; at < text.size(); at += piece)
        out += member(text.substr(at, piece));
    return out;
}

std::string toolMember(const std::string& text) {
    // size is in-out: the buffer's capacity going in and the member's length coming out; 0 means
    // success.
    std::string out(gzipMemberBound(text.size(), 4), '\0');
    unsigned long size = out.size();
    EXPECT_EQ(igzipCompress(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                            reinterpret_cast<unsigned char*>(&out[0]), &size, 2, "test"),
              0);
    out.resize(size);
    return out;
}

std::string bgzfMember(const std::string& text) {
    // BC subfield, length 2, block size - 1 (not checked by readers of the data).
    return zlibMember(text, std::string("BC\x02\x00\x00\x00", 6));
}

struct ReadAll {
    std::string text;  // the records' text as handed out
    std::size_t blocks = 0;
    std::size_t records = 0;
    // last keeps the final result of next(); End means the input finished cleanly.
    BlockRead last = BlockRead::End;
    std::string error;
};

// Reads every block and checks that numbering is contiguous. With four lines per record and
// 1-based lines, a block after 7 records must have firstRecord 7 and firstLine 29. Lines are
// rebuilt with "\n", so CRLF input must come back equal to the LF text.
ReadAll readAll(const std::string& path, std::size_t maxRecords = SIZE_MAX,
                std::size_t blockBytes = FastqReader::kDefaultBlockBytes) {
    ReadAll all;
    FastqReader reader(path);
    // A failed open is recorded as Error with the reader's message, and nothing is read.
    if (!reader.open()) {
        all.last = BlockRead::Error;
        all.error = reader.error();
        return all;
    }
    RecordBlock block;
    while ((all.last = reader.next(block, maxRecords, blockBytes)) == BlockRead::Block) {
        EXPECT_LE(block.records(), maxRecords);
        EXPECT_EQ(block.firstRecord, all.records);
        EXPECT_EQ(block.firstLine, static_cast<long long>(all.records) * 4 + 1);
        for (std::size_t r = 0; r < block.records(); ++r)
            for (int k = 0; k < 4; ++k)
                all.text += std::string(block.line(r, k)) + "\n";
        all.records += block.records();
        ++all.blocks;
    }
    all.error = reader.error();
    return all;
}

TEST(FastqInput, EveryGzipLayoutGivesTheRecordsOfThePlainText) {
    const std::string text = fastqText(3000);
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Piece sizes vary the cut points: 1001 bytes splits records across members, and the tool's
    // members are followed by the end-of-file member.
    const Case cases[] = {
        {"plain", text},
        {"one member", zlibMember(text)},
        {"many members (pigz-like, 64 KiB)", members(text, 65536, [](const std::string& t) { return zlibMember(t); })},
        {"members cut inside records", members(text, 1001, [](const std::string& t) { return zlibMember(t); })},
        {"BGZF blocks", members(text, 65280, bgzfMember)},
        {"this tool's outputs with the end-of-file member",
         members(text, 100000, toolMember) +
             std::string(reinterpret_cast<const char*>(kGzipEofMember), kGzipEofMemberSize)},
        {"two files concatenated",  // the first 1000 records, then the rest
         zlibMember(text.substr(0, fastqText(1000).size())) +
             zlibMember(text.substr(fastqText(1000).size()))},
        {"empty members between", zlibMember("") + zlibMember(text) + zlibMember("")},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case overwrites the same file.
        writeText(dir / "in", c.bytes);
        const ReadAll all = readAll(dir / "in");
        EXPECT_EQ(all.last, BlockRead::End) << all.error;
        EXPECT_EQ(all.records, 3000u);
        // Each layout must give End, all 3000 records and byte-identical text.
        EXPECT_EQ(all.text, text);
    }
}

// Bytes that are not whole gzip members are errors naming the file and the byte offset; the
// records before them are handed out first.
TEST(FastqInput, DataThatIsNotWholeGzipIsReportedWithItsOffset) {
    const std::string text = fastqText(300);
    const std::string member = zlibMember(text);
    std::string badCrc = member;
    // The gzip trailer is CRC32 then ISIZE, four bytes each, so size - 8 is the first CRC byte.
    badCrc[badCrc.size() - 8] ^= 0x55;
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;       // after "<path>: line <n>: "
        std::size_t records;     // handed out before the error
    };
    // The first byte past a whole member, where trailing data starts.
    const std::string at = std::to_string(member.size());
    const Case cases[] = {
        {"plain text after the member", member + fastqText(100),
         "data after the last gzip member, from byte " + at + ", is not gzip data", 300},
        {"one byte after the member", member + "x",
         "data after the last gzip member, from byte " + at + ", is not gzip data", 300},
        {"zero padding", member + std::string(512, '\0'),
         "data after the last gzip member, from byte " + at + ", is not gzip data", 300},
        {"cut inside the member", member.substr(0, member.size() - 100),
         "the gzip data ends inside a member at byte " + std::to_string(member.size() - 100), 0},
        {"cut inside the trailer", member.substr(0, member.size() - 3),
         "the gzip data ends inside a member at byte " + std::to_string(member.size() - 3), 0},
        {"second member cut after 20 bytes", member + member.substr(0, 20),
         "the gzip data ends inside a member at byte " + std::to_string(member.size() + 20), 300},
        {"wrong CRC", badCrc, "corrupt gzip data", 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(dir / "in.gz", c.bytes);
        const ReadAll all = readAll(dir / "in.gz");
        EXPECT_EQ(all.last, BlockRead::Error);
        // Every error message starts with "<path>: line ".
        EXPECT_EQ(all.error.rfind(dir / "in.gz" + ": line ", 0), 0u) << all.error;
        EXPECT_NE(all.error.find(c.error), std::string::npos) << all.error;
        // Records and text are checked only where the first member is whole; the text must be a
        // prefix of the plain text.
        if (c.records > 0) {
            EXPECT_EQ(all.records, c.records);
            EXPECT_EQ(all.text, text.substr(0, all.text.size()));
        }
    }
}

TEST(FastqInput, LineEndsAndBlockBounds) {
    TempDir dir;
    const std::string text = fastqText(500);
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t maxRecords, blockBytes;
        std::size_t minBlocks;
    };
    std::string noFinal = text;
    noFinal.pop_back();
    // minBlocks is a lower bound. At 7 records a block, 500 records need ceil(500 / 7) = 72
    // blocks. At about 120 bytes a record, 1000-byte blocks give about 60, and half of that, 30,
    // is required.
    const Case cases[] = {
        {"CRLF", fastqText(500, 50, "\r\n"), SIZE_MAX, FastqReader::kDefaultBlockBytes, 1},
        {"no final line feed", noFinal, SIZE_MAX, FastqReader::kDefaultBlockBytes, 1},
        {"empty lines after the last record", text + "\n\n", SIZE_MAX, FastqReader::kDefaultBlockBytes, 1},
        {"7 records a block", text, 7, FastqReader::kDefaultBlockBytes, 72},
        {"1000 bytes a block", text, SIZE_MAX, 1000, 500 * 120 / 1000 / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(dir / "in", c.bytes);
        const ReadAll all = readAll(dir / "in", c.maxRecords, c.blockBytes);
        EXPECT_EQ(all.last, BlockRead::End) << all.error;
        // Every case, CRLF included, must give back the same LF text.
        EXPECT_EQ(all.text, text);
        EXPECT_GE(all.blocks, c.minBlocks);
    }
}

// A pipe is read as it comes, once, like a file.
TEST(FastqInput, PipeIsReadLikeAFile) {
    const std::string text = fastqText(20000);
    const std::string bytes = members(text, 300000, [](const std::string& t) { return zlibMember(t); });
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The writer feeds the pipe in 4096-byte pieces, so the reader gets data bit by bit. Closing
    // the write end gives the reader its end of file.
    std::thread writer([&] {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = write(fds[1], bytes.data() + at, std::min<std::size_t>(4096, bytes.size() - at));
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        close(fds[1]);
    });
    // The /dev/fd path lets the reader open the pipe by name; regularFileSize must report 0 for it
    // because it is not a regular file.
    const std::string path = "/dev/fd/" + std::to_string(fds[0]);
    EXPECT_EQ(FastqReader::regularFileSize(path), 0u);
    const ReadAll all = readAll(path);
    // Joined only after reading, because the writer blocks on a full pipe until the reader drains
    // it.
    writer.join();
    close(fds[0]);
    EXPECT_EQ(all.last, BlockRead::End) << all.error;
    EXPECT_EQ(all.text, text);
}

TEST(FastqInput, UnopenableFileIsNamed) {
    const ReadAll all = readAll("/nonexistent/r1.fq.gz");
    EXPECT_EQ(all.last, BlockRead::Error);
    // The message names the path and appends the system's text for the failed open.
    EXPECT_EQ(all.error, "/nonexistent/r1.fq.gz: cannot open the FASTQ file: No such file or directory");
}

}  // namespace
