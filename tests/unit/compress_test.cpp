// Gzip member codecs: member layout, round trips through zlib and ISA-L, output-space handling,
// the dispatcher's reports, the end-of-file member, and whole files read back by the system gzip.
#include "compress.h"

#include <gtest/gtest.h>
#include <isa-l.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Fill value for the bytes placed after the output space a codec is offered. Any change to them
// means the codec wrote past the length it was given.
constexpr unsigned char kGuardByte = 0xA5;
constexpr std::size_t kGuardSize = 64;

// Reads a 32-bit little-endian value, the byte order gzip uses for its multi-byte fields. p must
// have four readable bytes.
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
// 16-bit counterpart, used for the XLEN and subfield-length fields.
std::uint32_t le16(const unsigned char* p) { return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8; }

const unsigned char* bytesOf(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// FASTQ records as the tool writes them: 100-base reads, mostly ACGT with some N, Phred+33 qualities.
std::string makeFastq(std::size_t minBytes, unsigned seed = 7) {
    // The fixed seed keeps the text, and so every compressed size, the same on each run. Different
    // seeds give distinct texts, as the threaded and file tests need.
    std::mt19937 rng(seed);
    std::string text;
    // Appends whole records until the text holds at least minBytes. The resize afterwards cuts the
    // last record mid-line, so requested sizes such as 499 and 500 come out exactly.
    for (int read = 0; text.size() < minBytes; ++read) {
        text += "@RZ4000L1C001R001" + std::to_string(1000000 + read) + "/1\n";
        for (int i = 0; i < 100; ++i)
            text += rng() % 50 == 0 ? 'N' : "ACGT"[rng() % 4];
        text += "\n+\n";
        for (int i = 0; i < 100; ++i)
            text += static_cast<char>('!' + 20 + rng() % 22);
        text += '\n';
    }
    text.resize(minBytes);
    return text;
}

// Each byte is uniform in [lowest, 255]. With lowest 0 every byte value occurs; with 128 only
// bytes with the high bit set do. Both leave deflate little to gain.
std::string randomBytes(std::size_t n, int lowest, unsigned seed = 11) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(lowest + rng() % (256 - lowest));
    return s;
}

struct CodecCase {
    const char* name;
    COMPRESS_METHOD method;
    int level;
};

// gtest calls PrintTo to show the parameter by its name rather than as raw bytes in test output.
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

// Every method other than IGZIP and QZIP, GZIP included, goes to gzCompress. outSize is in/out:
// the space offered on entry, the member length on return.
int runCodec(const CodecCase& codec, const std::string& text, const std::string& label,
             unsigned char* out, unsigned long* outSize) {
    switch (codec.method) {
    case IGZIP:
        return igzipCompress(bytesOf(text), text.size(), out, outSize, codec.level, label);
    case QZIP:
        return qzipCompress(bytesOf(text), text.size(), out, outSize, codec.level, label);
    default:
        return gzCompress(bytesOf(text), text.size(), out, outSize, codec.level, label);
    }
}

// A codec call into `space` bytes, followed by guard bytes that must stay untouched.
struct Member {
    int status = 0;
    unsigned long outSize = 0;
    Bytes bytes;
    bool guardIntact = true;
    std::string printed;
};

Member compressInto(const CodecCase& codec, const std::string& text, const std::string& label,
                    std::size_t space) {
    // The buffer is the offered space plus the guard region, all prefilled with the guard byte.
    Bytes buf(space + kGuardSize, kGuardByte);
    Member m;
    m.outSize = space;
    // Standard output is captured so tests can compare what the codec printed.
    testing::internal::CaptureStdout();
    m.status = runCodec(codec, text, label, buf.data(), &m.outSize);
    m.printed = testing::internal::GetCapturedStdout();
    // Only bytes from space onward are checked. Bytes inside the space may be rewritten freely,
    // even on failure.
    for (std::size_t i = space; i < buf.size(); ++i)
        m.guardIntact = m.guardIntact && buf[i] == kGuardByte;
    // The min keeps the copy inside the space even if a codec reported more. On failure outSize is
    // 0, which leaves bytes empty.
    m.bytes.assign(buf.begin(), buf.begin() + std::min<std::size_t>(m.outSize, space));
    return m;
}

// gzipMemberBound sizes the space from the text and label lengths, so a correct codec always fits
// in it.
Member compressBounded(const CodecCase& codec, const std::string& text, const std::string& label) {
    return compressInto(codec, text, label, gzipMemberBound(text.size(), label.size()));
}

// What a plain gzip reader sees in the first member of `data`.
struct Inflated {
    int status = Z_OK;
    std::string text;
    std::string comment;
    std::size_t consumed = 0;
};

// Inflates only the first member. inflate returns Z_STREAM_END at that member's end and the loop
// stops, leaving later bytes in avail_in, which consumed then excludes.
Inflated inflateWithZlib(const Bytes& data) {
    Inflated r;
    z_stream zs{};
    // Window bits 31, that is 15 plus 16, make zlib accept the gzip wrapper only.
    EXPECT_EQ(inflateInit2(&zs, 31), Z_OK);
    gz_header header{};
    // inflateGetHeader copies the FCOMMENT field here, up to comm_max bytes. The zero fill leaves
    // an empty C string when the member has no comment.
    std::vector<Bytef> comment(4096, 0);
    header.comment = comment.data();
    header.comm_max = static_cast<uInt>(comment.size());
    EXPECT_EQ(inflateGetHeader(&zs, &header), Z_OK);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    std::vector<char> chunk(1 << 16);
    // Each pass drains up to 64 KiB of output. Any status other than Z_OK, whether an error or
    // Z_STREAM_END, ends the loop and is kept in status.
    do {
        zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
        zs.avail_out = static_cast<uInt>(chunk.size());
        r.status = inflate(&zs, Z_NO_FLUSH);
        r.text.append(chunk.data(), chunk.size() - zs.avail_out);
    } while (r.status == Z_OK);
    r.consumed = data.size() - zs.avail_in;
    r.comment = reinterpret_cast<const char*>(comment.data());
    inflateEnd(&zs);
    return r;
}

// Checks every fixed byte of the layout, the IG length, the comment and the trailer.
void expectMemberLayout(const Bytes& m, const std::string& label, const std::string& text,
                        COMPRESS_METHOD method) {
    // Even empty text must leave room for the fixed header, the label, its terminating zero and
    // the 8-byte trailer.
    const std::size_t minSize = kMemberFixedHeaderSize + label.size() + 1 + kMemberTrailerSize;
    ASSERT_GE(m.size(), minSize);
    EXPECT_EQ(m[0], 0x1F);
    EXPECT_EQ(m[1], 0x8B);
    EXPECT_EQ(m[2], 8) << "CM deflate";
    EXPECT_EQ(m[3], 0x14) << "FLG: FEXTRA | FCOMMENT only";
    EXPECT_EQ(le32(&m[4]), 0u) << "MTIME";
    // Only the igzip codec is held to an XFL of 0; the zlib codecs may set this byte as zlib
    // chooses.
    if (method == IGZIP) {
        EXPECT_EQ(m[8], 0) << "XFL";
    }
    // 255 is the gzip code for an unknown operating system.
    EXPECT_EQ(m[9], 255) << "OS";
    // XLEN 8 holds exactly one subfield: two ID bytes, two length bytes and four data bytes.
    EXPECT_EQ(le16(&m[10]), 8u) << "XLEN";
    EXPECT_EQ(m[12], 'I');
    EXPECT_EQ(m[13], 'G');
    EXPECT_EQ(le16(&m[14]), 4u) << "subfield length";
    // The four data bytes store the member's full length, header through trailer. This is what
    // lets a reader hop from member to member without inflating.
    EXPECT_EQ(le32(&m[kMemberLengthOffset]), m.size()) << "IG value is the member length";
    // The comment begins at byte 20: the 10-byte base header, 2 bytes of XLEN, then the 8-byte
    // extra field.
    EXPECT_EQ(std::string(m.begin() + 20, m.begin() + 20 + label.size()), label) << "comment";
    EXPECT_EQ(m[20 + label.size()], 0) << "comment terminator";
    // The trailer is the CRC-32 of the uncompressed text followed by ISIZE, its length modulo
    // 2^32.
    const std::uint32_t crc = crc32(0L, bytesOf(text), static_cast<uInt>(text.size()));
    EXPECT_EQ(le32(&m[m.size() - 8]), crc) << "CRC-32";
    EXPECT_EQ(le32(&m[m.size() - 4]), static_cast<std::uint32_t>(text.size())) << "ISIZE";
}

// One spare byte makes output longer than expected show up in the returned string. It also keeps
// data() pointing at real storage when space is 0.
std::string inflateWithIsal(const Bytes& member, std::size_t space) {
    std::vector<unsigned char> out(space + 1);
    unsigned long got = 0;
    testing::internal::CaptureStdout();
    const int status = decompress(member.data(), member.size(), out.data(), out.size(), &got);
    // The printed text is discarded; only status and the returned text are checked.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    return std::string(reinterpret_cast<const char*>(out.data()), got);
}

// igzip is tried at levels 0 to 3, which are the only levels it accepts. zlib is sampled from 0 to
// 9, and the QZIP path at level 4.
const CodecCase kCodecs[] = {
    {"igzip0", IGZIP, 0}, {"igzip1", IGZIP, 1}, {"igzip2", IGZIP, 2}, {"igzip3", IGZIP, 3},
    {"gzip0", GZIP, 0},   {"gzip1", GZIP, 1},   {"gzip6", GZIP, 6},   {"gzip9", GZIP, 9},
    {"qzip4", QZIP, 4},
};

struct InputCase {
    const char* name;
    std::function<std::string()> make;
    std::string label;
};

// The inputs cover no text, one byte, an empty label, and a pair of sizes one byte apart. They
// also include 1 MiB of FASTQ, incompressible bytes, a single repeated base, and a 1000-byte
// label.
const InputCase kInputs[] = {
    {"empty", [] { return std::string(); }, ""},
    {"oneByte", [] { return std::string("A"); }, "C001R001"},
    {"tinyRecordEmptyLabel", [] { return std::string("@r\nACGT\n+\nIIII\n"); }, ""},
    {"fastq499", [] { return makeFastq(499); }, "C002R003"},
    {"fastq500", [] { return makeFastq(500); }, "C002R003"},
    {"fastq1MiB", [] { return makeFastq(1 << 20); }, "C010R020"},
    {"randomBytes", [] { return randomBytes(256 << 10, 0); }, "C003R001"},
    {"randomHighBytes", [] { return randomBytes(256 << 10, 128); }, "C003R002"},
    {"sameBase1MiB", [] { return std::string(1 << 20, 'A'); }, "C004R004"},
    {"longLabel", [] { return makeFastq(10000); }, std::string(1000, 'L')},
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class MemberRoundTrip : public testing::TestWithParam<std::tuple<CodecCase, InputCase>> {};

TEST_P(MemberRoundTrip, LayoutIsExactAndEveryReaderGetsTheTextBack) {
    const CodecCase& codec = std::get<0>(GetParam());
    const InputCase& input = std::get<1>(GetParam());
    const std::string text = input.make();
    // The zlib codec refuses empty text; ZlibCodec.RefusesEmptyText covers that combination.
    if (codec.method != IGZIP && text.empty()) return;

    const Member m = compressBounded(codec, text, input.label);
    // On failure the codec's printed output is streamed into the message.
    ASSERT_EQ(m.status, 0) << m.printed;
    EXPECT_EQ(m.printed, "");
    EXPECT_TRUE(m.guardIntact);
    // A successful call must report the member's true length, and that length must fit in the
    // space.
    ASSERT_EQ(m.outSize, m.bytes.size());
    expectMemberLayout(m.bytes, input.label, text, codec.method);

    const Inflated z = inflateWithZlib(m.bytes);
    EXPECT_EQ(z.status, Z_STREAM_END);
    EXPECT_EQ(z.consumed, m.bytes.size()) << "the member ends where its IG length says";
    EXPECT_TRUE(z.text == text) << "zlib inflated " << z.text.size() << " of " << text.size();
    EXPECT_EQ(z.comment, input.label);
    // ISA-L's decompress is a second, independent reader that must agree with zlib.
    EXPECT_TRUE(inflateWithIsal(m.bytes, text.size()) == text);
}

// Combine yields every codec with every input, 9 × 10 = 90 tests, each named codec_input.
INSTANTIATE_TEST_SUITE_P(
    CodecsAndInputs, MemberRoundTrip, testing::Combine(testing::ValuesIn(kCodecs), testing::ValuesIn(kInputs)),
    [](const testing::TestParamInfo<MemberRoundTrip::ParamType>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// Output space smaller than the member: the failure is reported, nothing beyond the space is
// touched, and no length is handed back.
class TooLittleSpace : public testing::TestWithParam<CodecCase> {};

TEST_P(TooLittleSpace, IsReportedAndNeverOverrun) {
    const CodecCase& codec = GetParam();
    const std::string label = "C001R001";
    // One compressible and one incompressible text, so both the shrinking and the expanding
    // deflate paths run out of space.
    for (const std::string& text : {makeFastq(100000), randomBytes(65536, 0)}) {
        const Member whole = compressBounded(codec, text, label);
        ASSERT_EQ(whole.status, 0);
        const std::size_t size = whole.bytes.size();
        // The spaces include none at all, 10 bytes, which is inside the fixed header, and 25
        // bytes, just past it. They also include half the member, the member without its 8-byte
        // trailer, and one byte short.
        for (std::size_t space : {std::size_t(0), std::size_t(10), std::size_t(25), size / 2, size - 8, size - 1}) {
            SCOPED_TRACE("space " + std::to_string(space) + " of " + std::to_string(size));
            const Member m = compressInto(codec, text, label, space);
            EXPECT_NE(m.status, 0);
            EXPECT_EQ(m.outSize, 0u);
            EXPECT_TRUE(m.guardIntact);
            if (codec.method == IGZIP) {
                EXPECT_EQ(m.printed, "igzip: Error encountered while compressing file\n");
            }
        }
        // Exactly the member's length must succeed and give the same bytes, so the codec needs no
        // slack and its output does not depend on the space offered.
        const Member exact = compressInto(codec, text, label, size);
        EXPECT_EQ(exact.status, 0) << "a member fits in exactly its own length";
        EXPECT_EQ(exact.bytes, whole.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, TooLittleSpace, testing::ValuesIn(kCodecs),
                         [](const testing::TestParamInfo<CodecCase>& info) { return info.param.name; });

TEST(IgzipCodec, RejectsLevelsOutsideZeroToThree) {
    const std::string text = makeFastq(5000);
    for (int level : {-1, 4, 9, 10, 1000}) {
        SCOPED_TRACE(level);
        // Invalid levels must fail from the level alone, even with ample space.
        const Member m = compressBounded({"igzip", IGZIP, level}, text, "C001R001");
        EXPECT_EQ(m.status, ISAL_INVALID_LEVEL);
        EXPECT_EQ(m.outSize, 0u);
        EXPECT_EQ(m.printed, "igzip: Error encountered while compressing file\n");
    }
}

TEST(IgzipCodec, RejectsNullPointersAndTextOver4GiB) {
    const std::string text = "ACGT";
    Bytes out(1024);
    unsigned long outSize = out.size();
    testing::internal::CaptureStdout();
    // Each null pointer must give INVALID_PARAM and set outSize to 0 where outSize exists.
    EXPECT_EQ(igzipCompress(nullptr, 4, out.data(), &outSize, 2, "x"), INVALID_PARAM);
    EXPECT_EQ(outSize, 0u);
    outSize = out.size();
    EXPECT_EQ(igzipCompress(bytesOf(text), 4, nullptr, &outSize, 2, "x"), INVALID_PARAM);
    EXPECT_EQ(outSize, 0u);
    // With outSize null there is nothing to zero, so outSize is reset before the next call.
    EXPECT_EQ(igzipCompress(bytesOf(text), 4, out.data(), nullptr, 2, "x"), INVALID_PARAM);
    outSize = out.size();  // the size is refused before any byte is read
    // 2^32 + 4 does not fit in 32 bits. The call must fail without reading past the 4 bytes text
    // actually holds.
    EXPECT_EQ(igzipCompress(bytesOf(text), (1UL << 32) + 4, out.data(), &outSize, 2, "x"), INVALID_PARAM);
    EXPECT_EQ(outSize, 0u);
    testing::internal::GetCapturedStdout();
}

TEST(ZlibCodec, RefusesEmptyText) {
    for (COMPRESS_METHOD method : {GZIP, QZIP}) {
        // Both zlib-backed methods return -1 for empty text, whereas igzip writes an empty member.
        const Member m = compressBounded({"zlib", method, 6}, "", "C001R001");
        EXPECT_EQ(m.status, -1);
        EXPECT_EQ(m.outSize, 0u);
    }
}

TEST(ZlibCodec, RejectsInvalidLevelsAndNullPointers) {
    const std::string text = makeFastq(5000);
    // -2 and 10 lie outside zlib's accepted range of -1 to 9.
    for (int level : {-2, 10}) {
        const Member m = compressBounded({"gzip", GZIP, level}, text, "C001R001");
        EXPECT_EQ(m.status, -1) << level;
        EXPECT_EQ(m.outSize, 0u);
    }
    unsigned long outSize = 100;
    EXPECT_EQ(gzCompress(bytesOf(text), text.size(), nullptr, &outSize, 6, "x"), -1);
    EXPECT_EQ(outSize, 0u);
    // With both pointers null the call still returns -1 and has no length to zero.
    EXPECT_EQ(gzCompress(bytesOf(text), text.size(), nullptr, nullptr, 6, "x"), -1);
}

// The dispatcher: its standard-output reports and the zero length that tells the caller to write
// nothing.
struct DispatchCase {
    const char* name;
    COMPRESS_METHOD method;
    std::string text;
    bool nullData;
    std::size_t space;  // 0: gzipMemberBound
    bool succeeds;
    std::string printed;
};

void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

class Dispatcher : public testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatcher, ReportsOutcomeThroughLengthAndStandardOutput) {
    const DispatchCase& c = GetParam();
    const std::string label = "C001R002";
    // Space 0 in a case means the bound is used instead.
    const std::size_t space = c.space != 0 ? c.space : gzipMemberBound(c.text.size(), label.size());
    Bytes out(space + kGuardSize, kGuardByte);
    unsigned long outSize = space;
    testing::internal::CaptureStdout();
    // mycompress returns nothing checked here. Success and failure are read only from outSize and
    // the printed text.
    mycompress(c.nullData ? nullptr : bytesOf(c.text), c.text.size(), out.data(), &outSize, 2, label,
               c.method);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    // The guard region is checked on every case, failures included, before the outcome is judged.
    for (std::size_t i = space; i < out.size(); ++i)
        ASSERT_EQ(out[i], kGuardByte) << "byte " << i << " beyond the space";
    if (!c.succeeds) {
        EXPECT_EQ(outSize, 0u);
        return;
    }
    ASSERT_GT(outSize, 0u);
    const Bytes member(out.begin(), out.begin() + outSize);
    expectMemberLayout(member, label, c.text, c.method);
    EXPECT_TRUE(inflateWithZlib(member).text == c.text);
}

// Shared 10000-byte text used by most dispatcher cases.
const std::string kSmallFastq = makeFastq(10000);
const char kIgzipError[] = "igzip: Error encountered while compressing file\n";

// An unknown method reports itself and then code -2. Empty text with GZIP reports -1. With 100
// bytes of space, igzip prints its own message before -1, while the zlib path reports -5, zlib's
// Z_BUF_ERROR.
INSTANTIATE_TEST_SUITE_P(
    Cases, Dispatcher,
    testing::Values(
        DispatchCase{"igzip", IGZIP, kSmallFastq, false, 0, true, ""},
        DispatchCase{"gzip", GZIP, kSmallFastq, false, 0, true, ""},
        DispatchCase{"qzip", QZIP, kSmallFastq, false, 0, true, ""},
        DispatchCase{"igzipEmptyText", IGZIP, "", false, 0, true, ""},
        DispatchCase{"unknownMethod", COMPRESS_METHOD(3), kSmallFastq, false, 0, false,
                     "error compress method:3\ncompress failed error code: -2\n"},
        DispatchCase{"gzipEmptyText", GZIP, "", false, 0, false, "compress failed error code: -1\n"},
        DispatchCase{"nullData", IGZIP, kSmallFastq, true, 0, false, "data is NULL in my compress\n"},
        DispatchCase{"igzipTooLittleSpace", IGZIP, kSmallFastq, false, 100, false,
                     std::string(kIgzipError) + "compress failed error code: -1\n"},
        DispatchCase{"gzipTooLittleSpace", GZIP, kSmallFastq, false, 100, false,
                     "compress failed error code: -5\n"}),
    [](const testing::TestParamInfo<DispatchCase>& info) { return info.param.name; });

// A null output buffer gives the same message as null input data, and the length is still zeroed.
TEST(Dispatcher, NullOutputIsReportedAsNullData) {
    unsigned long outSize = 1000;
    testing::internal::CaptureStdout();
    mycompress(bytesOf(kSmallFastq), kSmallFastq.size(), nullptr, &outSize, 2, "x", IGZIP);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "data is NULL in my compress\n");
    EXPECT_EQ(outSize, 0u);
}

// Each thread has its own text, buffer and outSize. Any state shared inside mycompress would show
// up as a member that fails to inflate back to its text.
TEST(Dispatcher, ParallelCallsShareNothing) {
    constexpr int kThreads = 6;
    std::vector<std::string> texts;
    for (int i = 0; i < kThreads; ++i)
        texts.push_back(makeFastq(200000 + 1000 * i, 100 + i));
    std::vector<Bytes> outs(kThreads);
    std::vector<unsigned long> sizes(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Each label is 8 bytes, C001R001 through C006R001, matching the label length given to the
        // bound.
        outs[i].resize(gzipMemberBound(texts[i].size(), 8));
        sizes[i] = outs[i].size();
        // Levels i % 4 run 0 to 3, valid for both codecs. Odd threads use GZIP and even threads
        // use IGZIP.
        threads.emplace_back(mycompress, bytesOf(texts[i]), texts[i].size(), outs[i].data(), &sizes[i],
                             i % 4, std::string("C00") + char('1' + i) + "R001",
                             i % 2 ? GZIP : IGZIP);
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_GT(sizes[i], 0u);
        outs[i].resize(sizes[i]);
        EXPECT_TRUE(inflateWithZlib(outs[i]).text == texts[i]) << "thread " << i;
    }
}

TEST(EndOfFileMember, IsTheFixed31BytesAndAnEmptyMember) {
    // The table is compared byte for byte, then checked as a valid member with an empty label and
    // empty text.
    const Bytes expected = {0x1F, 0x8B, 0x08, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x08,
                            0x00, 0x49, 0x47, 0x04, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x03,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const Bytes eof(kGzipEofMember, kGzipEofMember + kGzipEofMemberSize);
    EXPECT_EQ(eof, expected);
    expectMemberLayout(eof, "", "", IGZIP);
    const Inflated z = inflateWithZlib(eof);
    EXPECT_EQ(z.status, Z_STREAM_END);
    // Both readers must take the whole 31 bytes as one complete member with no output.
    EXPECT_EQ(z.consumed, kGzipEofMemberSize);
    EXPECT_EQ(z.text, "");
    EXPECT_EQ(inflateWithIsal(eof, 0), "");
}

TEST(LevelBuffers, MatchTheLevelsInUse) {
    // Only levels 1 to 3 have a buffer size; every other entry must be zero.
    const int expected[10] = {0, 282624, 331776, 348160, 0, 0, 0, 0, 0, 0};
    for (int level = 0; level < 10; ++level)
        EXPECT_EQ(level_size_buf[level], expected[level]) << level;
    // Each size must also meet ISA-L's own minimum for that level.
    EXPECT_GE(level_size_buf[1], ISAL_DEF_LVL1_MIN);
    EXPECT_GE(level_size_buf[2], ISAL_DEF_LVL2_MIN);
    EXPECT_GE(level_size_buf[3], ISAL_DEF_LVL3_MIN);
}

TEST(MemberBound, CoversHeaderLabelTrailerAndSaturates) {
    // Even empty text with no label must leave room for a member as large as the end-of-file
    // member.
    EXPECT_GE(gzipMemberBound(0, 0), kGzipEofMemberSize);
    // Each label byte must add at least one byte to the bound.
    EXPECT_GE(gzipMemberBound(1000, 50) - gzipMemberBound(1000, 0), 50u);
    EXPECT_GE(gzipMemberBound(1 << 20, 0), 2u << 20) << "deflate may spend 2 bytes per input byte";
    // The largest input must saturate at SIZE_MAX rather than wrap to a small size.
    EXPECT_EQ(gzipMemberBound(SIZE_MAX, 0), SIZE_MAX);
}

// decompress: one member in, its text out, every damage reported.
struct DamageCase {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::size_t spaceShort;  // bytes less output space than the text needs
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class Decompress : public testing::TestWithParam<DamageCase> {};

// A 50000-byte igzip member is damaged in one way. Every kind of damage must print the same
// message, return nonzero and reset got from its 12345 sentinel to 0.
TEST_P(Decompress, ReportsDamageAndShortOutput) {
    const std::string text = makeFastq(50000);
    Member m = compressBounded({"igzip2", IGZIP, 2}, text, "C001R001");
    ASSERT_EQ(m.status, 0);
    GetParam().damage(m.bytes);
    // spaceShort trims the output so the text no longer fits; it is 0 for the damage cases.
    std::vector<unsigned char> out(text.size() - GetParam().spaceShort);
    unsigned long got = 12345;
    testing::internal::CaptureStdout();
    const int status = decompress(m.bytes.data(), m.bytes.size(), out.data(), out.size(), &got);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "igzip:  while decompressing file Error\n");
    EXPECT_NE(status, 0);
    EXPECT_EQ(got, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Decompress,
    testing::Values(DamageCase{"crc", [](Bytes& b) { b[b.size() - 6] ^= 1; }, 0},
                    DamageCase{"isize", [](Bytes& b) { b[b.size() - 2] ^= 1; }, 0},
                    DamageCase{"magic", [](Bytes& b) { b[1] = 0; }, 0},
                    DamageCase{"cutShort", [](Bytes& b) { b.resize(b.size() / 2); }, 0},
                    DamageCase{"cutInHeader", [](Bytes& b) { b.resize(15); }, 0},
                    DamageCase{"outputShort", [](Bytes&) {}, 1}),
    [](const testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

// A whole output file: members of both codecs, then the end-of-file member.
class ConcatenatedFile : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps concurrent runs in one directory from sharing a file.
        path = "compress_test_" + std::to_string(getpid()) + ".fq.gz";
        // The parts mix three igzip levels with zlib. They include an empty label, an empty text
        // and incompressible bytes, so members of every shape sit side by side.
        const struct {
            CodecCase codec;
            std::string text;
            std::string label;
        } parts[] = {
            {{"igzip2", IGZIP, 2}, makeFastq(300000, 1), "C001R001"},
            {{"igzip0", IGZIP, 0}, makeFastq(1000, 2), ""},
            {{"gzip6", GZIP, 6}, makeFastq(70000, 3), "C001R002"},
            {{"igzip3", IGZIP, 3}, "", "C001R003"},
            {{"igzip1", IGZIP, 1}, randomBytes(5000, 0), "C002R001"},
        };
        for (const auto& p : parts) {
            const Member m = compressBounded(p.codec, p.text, p.label);
            ASSERT_EQ(m.status, 0);
            file.insert(file.end(), m.bytes.begin(), m.bytes.end());
            text += p.text;
        }
        // The end-of-file member is appended last, making six members in all.
        file.insert(file.end(), kGzipEofMember, kGzipEofMember + kGzipEofMemberSize);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
    }
    void TearDown() override { std::remove(path.c_str()); }

    std::string path;
    Bytes file;
    std::string text;
};

TEST_F(ConcatenatedFile, StoredLengthsWalkToTheEndOfFileMember) {
    std::size_t offset = 0, members = 0, last = 0;
    // Members are walked by their stored lengths alone, without inflating. The walk stops when
    // fewer bytes than a fixed header remain.
    while (offset + kMemberFixedHeaderSize <= file.size()) {
        ASSERT_EQ(file[offset], 0x1F) << "member " << members;
        ASSERT_EQ(file[offset + 1], 0x8B);
        last = offset;
        offset += le32(&file[offset + kMemberLengthOffset]);
        ++members;
    }
    // The stored lengths must land exactly on the end of the file.
    EXPECT_EQ(offset, file.size());
    EXPECT_EQ(members, 6u);
    // The last member visited must be the end-of-file member, byte for byte.
    EXPECT_TRUE(std::equal(kGzipEofMember, kGzipEofMember + kGzipEofMemberSize, file.begin() + last));
    EXPECT_EQ(file.size() - last, kGzipEofMemberSize);
}

TEST_F(ConcatenatedFile, SystemGzipAcceptsAndReadsItBack) {
    if (std::system("command -v gzip >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no gzip on this machine";
    // gzip -t tests every concatenated member. zcat then writes the texts of all members in order,
    // empty ones adding nothing.
    EXPECT_EQ(std::system(("gzip -t " + path).c_str()), 0);
    FILE* pipe = popen(("zcat " + path).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string got;
    char chunk[65536];
    // Reads until fread returns 0, at the end of zcat's output.
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        got.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_TRUE(got == text) << "zcat gave " << got.size() << " of " << text.size() << " bytes";
}

}  // namespace
