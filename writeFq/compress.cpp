#include "compress.h"

#include <isa-l.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>

namespace {

// The extra field of every member: subfield id 'I' 'G', subfield length 4 (little-endian), and four
// bytes for the member length, filled in once the member is complete.
constexpr std::size_t kExtraFieldSize = 8;
const unsigned char kExtraFieldTemplate[kExtraFieldSize] = {'I', 'G', 4, 0, 0, 0, 0, 0};

constexpr unsigned char kOsUnknown = 255;
constexpr int kZlibWindowBitsGzip = 31;  // 32 KiB window with the gzip wrapper
constexpr int kZlibMemLevel = 8;
constexpr unsigned long kMax32 = std::numeric_limits<std::uint32_t>::max();

// Explicit little-endian store of the member length at offset 16.
void storeMemberLength(unsigned char* member, std::uint32_t length) {
    unsigned char* p = member + kMemberLengthOffset;
    p[0] = static_cast<unsigned char>(length);
    p[1] = static_cast<unsigned char>(length >> 8);
    p[2] = static_cast<unsigned char>(length >> 16);
    p[3] = static_cast<unsigned char>(length >> 24);
}

// ISA-L and zlib count in 32 bits; a member longer than that could not carry its length either.
std::uint32_t clampTo32(unsigned long n) {
    return static_cast<std::uint32_t>(n > kMax32 ? kMax32 : n);
}

// One complete igzip member into out; returns 0 and its length in *length, or an ISA-L status.
int igzipMember(const unsigned char* data, std::uint32_t size, unsigned char* out, std::uint32_t space,
                int level, const std::string& label, unsigned long* length) {
    // The stream (about 80 KiB) and the level's buffer (hundreds of KiB) live on the heap, kept per
    // thread: codec threads may have small stacks, and making them anew for every member would
    // cost page faults. isal_deflate_init and the first isal_deflate call reset both.
    struct Codec {
        std::unique_ptr<isal_zstream> stream{new isal_zstream};
        std::unique_ptr<std::uint8_t[]> levelBuf;
        int levelBufSize = 0;
    };
    thread_local Codec codec;
    isal_zstream* stream = codec.stream.get();
    isal_deflate_init(stream);
    isal_gzip_header header;
    isal_gzip_header_init(&header);

    const int bufSize = level_size_buf[level];
    if (bufSize > codec.levelBufSize) {
        codec.levelBuf.reset(new std::uint8_t[bufSize]);
        codec.levelBufSize = bufSize;
    }
    stream->level = static_cast<std::uint32_t>(level);
    stream->level_buf = bufSize > 0 ? codec.levelBuf.get() : nullptr;
    stream->level_buf_size = static_cast<std::uint32_t>(bufSize);

    stream->next_out = out;
    stream->avail_out = space;
    stream->flush = NO_FLUSH;
    stream->gzip_flag = IGZIP_GZIP_NO_HDR;  // trailer only; the header is written below

    unsigned char extra[kExtraFieldSize];
    std::memcpy(extra, kExtraFieldTemplate, kExtraFieldSize);
    header.extra = extra;
    header.extra_buf_len = kExtraFieldSize;
    header.extra_len = kExtraFieldSize;
    header.comment = const_cast<char*>(label.c_str());
    header.comment_buf_len = clampTo32(label.size() + 1);  // +1: the terminating zero is written
    if (isal_write_gzip_header(stream, &header) != 0) return STATELESS_OVERFLOW;  // not even the header fits

    stream->next_in = const_cast<std::uint8_t*>(data);
    stream->avail_in = size;
    stream->end_of_stream = 1;
    const int status = isal_deflate(stream);
    if (status != COMP_OK) return status;
    // isal_deflate reports COMP_OK also when the output space ran out before the trailer: only
    // the end state means the member is whole.
    if (stream->internal_state.state != ZSTATE_END || stream->avail_in != 0) return STATELESS_OVERFLOW;
    *length = static_cast<unsigned long>(stream->next_out - out);
    return COMP_OK;
}

// Runs deflate over all input with block flushes, then finishes the stream. Returns Z_OK when the
// whole member was written, a zlib status otherwise.
int zlibDeflateAll(z_stream& zs) {
    int status = Z_OK;
    while (status == Z_OK && zs.avail_in > 0 && zs.avail_out > 0)
        status = deflate(&zs, Z_BLOCK);
    if (status != Z_OK) return status;
    do {
        status = deflate(&zs, Z_FINISH);
    } while (status == Z_OK);
    return status == Z_STREAM_END ? Z_OK : status;
}

// One complete zlib member into out; returns 0 and its length in *length, or a zlib status / -1.
int zlibMember(const unsigned char* data, std::uint32_t size, unsigned char* out, std::uint32_t space,
               int level, const std::string& label, unsigned long* length) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (deflateInit2(&zs, level, Z_DEFLATED, kZlibWindowBitsGzip, kZlibMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
        return -1;

    unsigned char extra[kExtraFieldSize];
    std::memcpy(extra, kExtraFieldTemplate, kExtraFieldSize);
    gz_header header;
    std::memset(&header, 0, sizeof header);  // text 0, MTIME 0, no name, no header CRC
    header.extra = extra;
    header.extra_len = kExtraFieldSize;
    header.comment = reinterpret_cast<Bytef*>(const_cast<char*>(label.c_str()));
    header.os = kOsUnknown;

    int status = deflateSetHeader(&zs, &header);
    if (status == Z_OK) {
        zs.next_in = const_cast<Bytef*>(data);
        zs.avail_in = size;
        zs.next_out = out;
        zs.avail_out = space;
        status = zlibDeflateAll(zs);
    }
    const int endStatus = deflateEnd(&zs);
    if (status != Z_OK) return status;
    if (endStatus != Z_OK) return -1;
    *length = zs.total_out;
    return Z_OK;
}

}  // namespace

const unsigned char kGzipEofMember[kGzipEofMemberSize] = {
    0x1F, 0x8B, 0x08, 0x14, 0x00, 0x00, 0x00, 0x00,  // ID1 ID2 CM FLG, MTIME
    0x00, 0xFF, 0x08, 0x00,                          // XFL, OS, XLEN = 8
    0x49, 0x47, 0x04, 0x00,                          // 'I' 'G', subfield length 4
    0x1F, 0x00, 0x00, 0x00,                          // member length 31
    0x00,                                            // empty comment
    0x03, 0x00,                                      // empty final fixed-Huffman block
    0x00, 0x00, 0x00, 0x00,                          // CRC-32 of nothing
    0x00, 0x00, 0x00, 0x00};                         // ISIZE 0

const int level_size_buf[10] = {0, 282624, 331776, 348160, 0, 0, 0, 0, 0, 0};

std::size_t gzipMemberBound(std::size_t inputSize, std::size_t labelSize) {
    // Deflate spends at most 15 bits on a literal and at most 48 bits on a match of 3 or more bytes,
    // so a block body never exceeds 2 bytes per input byte, whatever the encoder's tables (ISA-L's
    // level 0 reaches about 1.35 on random high bytes). Each block adds a header (at most 328 bytes
    // in ISA-L) and an end-of-block code: n/16 + 1 KiB covers a block every 5 KiB and more.
    constexpr std::size_t kFixedSlack = 1024;
    const std::size_t limit = std::numeric_limits<std::size_t>::max() / 4;
    if (inputSize > limit || labelSize > limit) return std::numeric_limits<std::size_t>::max();
    const std::size_t deflateWorst = 2 * inputSize + inputSize / 16 + kFixedSlack;
    return kMemberFixedHeaderSize + labelSize + 1 + deflateWorst + kMemberTrailerSize;
}

int igzipCompress(const unsigned char* data, unsigned long size, unsigned char* out, unsigned long* outSize,
                  int level, const std::string& label) {
    int status = INVALID_PARAM;
    unsigned long length = 0;
    if (out != nullptr && outSize != nullptr && (data != nullptr || size == 0) && size <= kMax32) {
        if (level < 0 || level > ISAL_DEF_MAX_LEVEL)
            status = ISAL_INVALID_LEVEL;  // also keeps the level_size_buf lookup in bounds
        else
            status = igzipMember(data, static_cast<std::uint32_t>(size), out, clampTo32(*outSize), level,
                                 label, &length);
    }
    if (status != COMP_OK) {
        std::printf("igzip: Error encountered while compressing file\n");
        length = 0;
    } else {
        storeMemberLength(out, static_cast<std::uint32_t>(length));
    }
    if (outSize != nullptr) *outSize = length;
    return status;
}

int gzCompress(const unsigned char* data, unsigned long size, unsigned char* out, unsigned long* outSize,
               int level, const std::string& label) {
    if (outSize == nullptr) return -1;
    const unsigned long space = *outSize;
    *outSize = 0;
    if (data == nullptr || size == 0 || out == nullptr || size > kMax32) return -1;
    unsigned long length = 0;
    const int status =
        zlibMember(data, static_cast<std::uint32_t>(size), out, clampTo32(space), level, label, &length);
    if (status != Z_OK) return status;
    storeMemberLength(out, static_cast<std::uint32_t>(length));
    *outSize = length;
    return 0;
}

int qzipCompress(const unsigned char* data, unsigned long size, unsigned char* out, unsigned long* outSize,
                 int level, const std::string& label) {
    return gzCompress(data, size, out, outSize, level, label);
}

namespace {

// Runs the codec of the method; -2 stands for an unknown method.
int dispatchCodec(const unsigned char* data, unsigned long size, unsigned char* out, unsigned long* outSize,
                  int level, const std::string& label, COMPRESS_METHOD method) {
    switch (method) {
        case GZIP:
            return gzCompress(data, size, out, outSize, level, label);
        case QZIP:
            return qzipCompress(data, size, out, outSize, level, label);
        case IGZIP:
            return igzipCompress(data, size, out, outSize, level, label);
    }
    std::printf("error compress method:%d\n", static_cast<int>(method));
    return -2;
}

}  // namespace

void mycompress(const unsigned char* data, unsigned long size, unsigned char* out, unsigned long* outSize,
                int level, const std::string& label, COMPRESS_METHOD method) {
    if (data == nullptr || out == nullptr || outSize == nullptr) {
        std::printf("data is NULL in my compress\n");
        if (outSize != nullptr) *outSize = 0;
        return;
    }
    int status = 0;
    try {
        status = dispatchCodec(data, size, out, outSize, level, label, method);
    } catch (const std::exception& e) {
        std::printf("gzcompress error: %s\n", e.what());
        status = -1;
    }
    if (status < 0) std::printf("compress failed error code: %d\n", status);
    if (status != 0) *outSize = 0;  // no complete member: the caller must write nothing
}

namespace {

// Inflates one member into out; returns 0 and the text length, or a non-zero status.
int inflateMember(const unsigned char* data, std::uint32_t size, unsigned char* out, std::uint32_t space,
                  unsigned long* length) {
    std::unique_ptr<inflate_state> state(new inflate_state);  // about 85 KiB
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_GZIP_NO_HDR_VER;  // header parsed below; trailer checked by inflate
    state->next_in = const_cast<std::uint8_t*>(data);
    state->avail_in = size;

    isal_gzip_header header;
    isal_gzip_header_init(&header);
    int status = isal_read_gzip_header(state.get(), &header);
    if (status != ISAL_DECOMP_OK) return status;

    state->next_out = out;
    state->avail_out = space;
    status = isal_inflate(state.get());
    if (status != ISAL_DECOMP_OK) return status;
    if (state->block_state != ISAL_BLOCK_FINISH)
        return state->avail_out == 0 ? ISAL_OUT_OVERFLOW : ISAL_END_INPUT;
    *length = state->total_out;
    return ISAL_DECOMP_OK;
}

}  // namespace

int decompress(const unsigned char* data, unsigned long size, unsigned char* out, unsigned long outSize,
               unsigned long* inflatedSize) {
    int status = INVALID_PARAM;
    unsigned long length = 0;
    if (data != nullptr && (out != nullptr || outSize == 0))
        status = inflateMember(data, clampTo32(size), out, clampTo32(outSize), &length);
    if (status != ISAL_DECOMP_OK) {
        std::printf("igzip:  while decompressing file Error\n");
        length = 0;
    }
    if (inflatedSize != nullptr) *inflatedSize = length;
    return status;
}
