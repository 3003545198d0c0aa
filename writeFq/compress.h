// Gzip codecs: one piece of FASTQ text becomes one complete, self-contained gzip member.
//
// Member layout (multi-byte values little-endian, offsets from the start of the member):
//
//   0   2    ID1 ID2 = 1F 8B
//   2   1    CM  = 8 (deflate)
//   3   1    FLG = 0x14 (FEXTRA | FCOMMENT)
//   4   4    MTIME = 0
//   8   1    XFL (0 for igzip members; zlib derives it from the level)
//   9   1    OS  (the library's header default for igzip, 255 for zlib and the end-of-file member)
//   10  2    XLEN = 8
//   12  2    subfield id 'I' 'G'
//   14  2    subfield length = 4
//   16  4    total length of this member in bytes, header and trailer included
//   20  n+1  comment: the block label and a terminating zero byte
//   21+n ..  raw deflate data
//   end-8 4  CRC-32 of the uncompressed text
//   end-4 4  ISIZE: uncompressed length modulo 2^32
//
// Summing the stored lengths walks an output file from member to member; every file ends with the
// 31-byte end-of-file member kGzipEofMember.
//
// Messages of the codecs go to standard output, as the rest of the tool's utilities do. All functions
// keep no shared state: any number of calls may run in parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Codec selector. QZIP is the zlib codec under another name.
enum COMPRESS_METHOD : int { GZIP = 0, QZIP = 1, IGZIP = 2 };

// Fixed parts of the member layout above.
constexpr std::size_t kMemberFixedHeaderSize = 20;  // bytes before the comment
constexpr std::size_t kMemberLengthOffset = 16;     // the IG value: the member's own length
constexpr std::size_t kMemberTrailerSize = 8;       // CRC-32 and ISIZE
constexpr std::size_t kGzipEofMemberSize = 31;

// The end-of-file member written at the end of every output file: empty comment, an empty final
// fixed-Huffman block, CRC 0, ISIZE 0, and 31 as its own length in the IG subfield.
extern const unsigned char kGzipEofMember[kGzipEofMemberSize];

// Size in bytes of the work buffer the igzip codec allocates for each level 0..9. Only 1..3 are
// non-zero; igzip supports levels 0..3.
extern const int level_size_buf[10];

// Output space (bytes) that always holds the member made from inputSize bytes of text with a label
// of labelSize bytes, by any codec and level, incompressible input included. Allocate this much and
// pass it in *outSize. Saturates at SIZE_MAX.
std::size_t gzipMemberBound(std::size_t inputSize, std::size_t labelSize);

// Codec dispatcher, the body of the writer's short-lived codec threads.
// On entry *outSize is the space at out; on return it is the length of the complete member written
// there, or 0 when no member was made (null argument, unknown method, codec failure, output space
// too small, allocation failure). A length of 0 is never a valid member, so the caller writes nothing
// when it sees it. Failures are printed on standard output:
//   "data is NULL in my compress", "error compress method:<m>", "gzcompress error: <what>",
//   "compress failed error code: <status>" (for a negative codec status, -2 for an unknown method,
//   -1 for an exception).
void mycompress(const unsigned char* data, unsigned long size, unsigned char* out, unsigned long* outSize,
                int level, const std::string& label, COMPRESS_METHOD method);

// ISA-L igzip codec, levels 0..3. On entry *outSize is the space at out. Returns 0 when a complete
// member was written (its length in *outSize and at offset 16); otherwise an ISA-L status
// (INVALID_PARAM -8 for null pointers or input above 4 GiB, ISAL_INVALID_LEVEL -4 for a level outside
// 0..3, STATELESS_OVERFLOW -1 when the member did not fit in the output space), *outSize is 0 and
// "igzip: Error encountered while compressing file" is printed. The comment ends at the label's first
// zero byte. Throws std::bad_alloc when the level work buffer cannot be allocated.
[[nodiscard]] int igzipCompress(const unsigned char* data, unsigned long size, unsigned char* out,
                                unsigned long* outSize, int level, const std::string& label);

// zlib codec, levels 0..9 (and -1, zlib's default). Same contract as igzipCompress, except: returns
// -1 for null pointers, an empty or over-4-GiB input, or a failing stream set-up/tear-down, and a
// zlib status otherwise (Z_BUF_ERROR -5 when the member did not fit); prints nothing.
[[nodiscard]] int gzCompress(const unsigned char* data, unsigned long size, unsigned char* out,
                             unsigned long* outSize, int level, const std::string& label);

// The zlib codec under its second method name; forwards to gzCompress unchanged.
[[nodiscard]] int qzipCompress(const unsigned char* data, unsigned long size, unsigned char* out,
                               unsigned long* outSize, int level, const std::string& label);

// Inflates the first gzip member at data (size bytes, trailing bytes ignored) into out (outSize bytes
// of space), checking its CRC-32 and ISIZE. Returns 0 on success with the text length in
// *inflatedSize when that is given; non-zero otherwise (an ISA-L status, ISAL_OUT_OVERFLOW 2 when
// the text does not fit, ISAL_END_INPUT 1 when the member is cut short), printing
// "igzip:  while decompressing file Error".
[[nodiscard]] int decompress(const unsigned char* data, unsigned long size, unsigned char* out,
                             unsigned long outSize, unsigned long* inflatedSize = nullptr);
