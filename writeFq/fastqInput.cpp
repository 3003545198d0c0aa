#include "fastqInput.h"

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runLedger.h"

namespace {

constexpr std::size_t kInputBytes = std::size_t(1) << 20;   // one read(2) of input at most
constexpr std::size_t kTextChunk = std::size_t(256) << 10;  // text inflated per step
// Block sizes up to this much are reserved at once (larger ones grow as they fill).
constexpr std::size_t kMaxReservedBlockBytes = std::size_t(64) << 20;
constexpr unsigned char kGzipId1 = 0x1f, kGzipId2 = 0x8b;
constexpr int kLines = 4;

std::string isalReason(int status) {
    switch (status) {
        case ISAL_INVALID_BLOCK:
            return "invalid deflate block";
        case ISAL_INVALID_SYMBOL:
            return "invalid deflate symbol";
        case ISAL_INVALID_LOOKBACK:
            return "invalid back-reference distance";
        case ISAL_INVALID_WRAPPER:
            return "invalid gzip header";
        case ISAL_UNSUPPORTED_METHOD:
            return "compression method is not deflate";
        case ISAL_INCORRECT_CHECKSUM:
            return "CRC-32 or length of the member does not match its data";
        default:
            return "inflate status " + std::to_string(status);
    }
}

bool isEmptyLine(const char* begin, const char* lf) {
    return lf == begin || (lf == begin + 1 && *begin == '\r');
}

std::size_t viewLength(const char* begin, const char* lf) {
    std::size_t n = static_cast<std::size_t>(lf - begin);
    return n > 0 && begin[n - 1] == '\r' ? n - 1 : n;
}

}  // namespace

// One ISA-L inflate state that is reset at the start of every gzip member.
class FastqReader::Inflater {
public:
    Inflater() { isal_inflate_init(&state_); }
    void startMember() {
        isal_inflate_reset(&state_);
        state_.crc_flag = ISAL_GZIP;  // the header is parsed and the trailer checked by inflate
        inMember_ = true;
    }
    // Inflates from in[0, inSize) into out[0, space). Returns the ISA-L status; consumed and
    // produced tell how far it got.
    int run(unsigned char* in, std::size_t inSize, char* out, std::size_t space, std::size_t& consumed,
            std::size_t& produced) {
        state_.next_in = in;
        state_.avail_in = static_cast<uint32_t>(std::min<std::size_t>(inSize, UINT32_MAX));
        state_.next_out = reinterpret_cast<uint8_t*>(out);
        state_.avail_out = static_cast<uint32_t>(std::min<std::size_t>(space, UINT32_MAX));
        const int status = isal_inflate(&state_);
        consumed = static_cast<std::size_t>(state_.next_in - in);
        produced = static_cast<std::size_t>(reinterpret_cast<char*>(state_.next_out) - out);
        if (status == ISAL_DECOMP_OK && state_.block_state == ISAL_BLOCK_FINISH) inMember_ = false;
        return status;
    }
    bool inMember() const { return inMember_; }

private:
    inflate_state state_{};
    bool inMember_ = false;
};

FastqReader::FastqReader(std::string path) : path_(std::move(path)) {}

FastqReader::~FastqReader() {
    if (ownFd_ && fd_ >= 0) ::close(fd_);
}

uint64_t FastqReader::regularFileSize(const std::string& path) {
    struct stat st {};
    if (path == kStandardInput || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<uint64_t>(st.st_size);
}

bool FastqReader::open() {
    if (path_ == kStandardInput) {
        fd_ = STDIN_FILENO;
        ownFd_ = false;
    } else {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            error_ = path_ + ": cannot open the FASTQ file: " + std::strerror(errno);
            failed_ = true;
            return false;
        }
        ownFd_ = true;
    }
    in_.resize(kInputBytes);
    return true;
}

void FastqReader::fail(long long line, const std::string& what) {
    if (failed_) return;
    failed_ = true;
    error_ = path_ + ": line " + std::to_string(line) + ": " + what;
}

std::string FastqReader::byteOffset(uint64_t offset) const {
    return "byte " + std::to_string(offset);
}

// Reads more input behind what is left in in_. Returns false at the end of the input or on a read
// error (then error_ is set and failed_).
bool FastqReader::fillInput() {
    if (inputEnded_) return false;
    if (inPos_ > 0) {
        std::memmove(in_.data(), in_.data() + inPos_, inEnd_ - inPos_);
        inBase_ += inPos_;
        inEnd_ -= inPos_;
        inPos_ = 0;
    }
    for (;;) {
        const ssize_t n = ::read(fd_, in_.data() + inEnd_, in_.size() - inEnd_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (!failed_) {
                failed_ = true;
                error_ = path_ + ": cannot read: " + std::strerror(errno);
            }
            inputEnded_ = true;
            return false;
        }
        if (n == 0) {
            inputEnded_ = true;
            return false;
        }
        inEnd_ += static_cast<std::size_t>(n);
        bytesRead_ += static_cast<uint64_t>(n);
        if (progress_ != nullptr) progress_->addUnitsDone(static_cast<uint64_t>(n));
        return true;
    }
}

// Looks at the first two bytes: the gzip magic makes the input gzip, anything else plain text.
bool FastqReader::detectFormat() {
    while (inEnd_ - inPos_ < 2 && fillInput()) {
    }
    if (failed_) return false;
    gzip_ = inEnd_ - inPos_ >= 2 && in_[inPos_] == kGzipId1 && in_[inPos_ + 1] == kGzipId2;
    if (gzip_) inflater_ = std::make_unique<Inflater>();
    return true;
}

// Inflates the next text into out. Returns the bytes produced, 0 once the input has ended after a
// complete member, -1 on an error (error_ holds what is wrong, without a line number).
long FastqReader::inflateInto(char* out, std::size_t space) {
    if (inflateFailed_) return -1;
    for (;;) {
        if (!inflater_->inMember()) {
            // Between members: the input ends here, or another member starts.
            while (inEnd_ - inPos_ < 2 && fillInput()) {
            }
            if (failed_) return -1;
            const std::size_t left = inEnd_ - inPos_;
            if (left == 0) return 0;
            if (left < 2 || in_[inPos_] != kGzipId1 || in_[inPos_ + 1] != kGzipId2) {
                error_ = "data after the last gzip member, from " + byteOffset(inBase_ + inPos_) +
                         ", is not gzip data (trailing garbage)";
                return -1;
            }
            inflater_->startMember();
        }
        std::size_t consumed = 0, produced = 0;
        const int status =
            inflater_->run(in_.data() + inPos_, inEnd_ - inPos_, out, space, consumed, produced);
        inPos_ += consumed;
        if (status < 0) {
            error_ = "corrupt gzip data near " + byteOffset(inBase_ + inPos_) + ": " + isalReason(status);
            inflateFailed_ = true;  // the text inflated before the problem is handed out first
            return produced > 0 ? static_cast<long>(produced) : -1;
        }
        if (produced > 0) return static_cast<long>(produced);
        if (!inflater_->inMember() || consumed > 0) continue;
        // Nothing came out and nothing was taken: the member needs more input.
        if (!fillInput()) {
            if (!failed_)
                error_ = "the gzip data ends inside a member at " + byteOffset(inBase_ + inEnd_) +
                         ": the file is cut short";
            return -1;
        }
    }
}

// The next text of the input into out: returns the bytes produced, 0 at the end, -1 on an error.
long FastqReader::produce(char* out, std::size_t space) {
    if (gzip_) return inflateInto(out, space);
    if (inPos_ < inEnd_) {
        const std::size_t n = std::min(space, inEnd_ - inPos_);
        std::memcpy(out, in_.data() + inPos_, n);
        inPos_ += n;
        return static_cast<long>(n);
    }
    if (!fillInput()) return failed_ ? -1 : 0;
    return produce(out, space);
}

// Checks the three lines after a header; ends points at the four line feeds.
bool FastqReader::checkRecord(const RecordBlock& block, std::size_t begin, const std::size_t* ends) {
    const long long first = linesDone_ + static_cast<long long>(block.records()) * kLines + 1;
    const char* text = block.text.data();
    const char* starts[kLines] = {text + begin, text + ends[0] + 1, text + ends[1] + 1, text + ends[2] + 1};
    for (int k = 1; k < kLines; ++k) {
        if (isEmptyLine(starts[k], text + ends[k])) {
            fail(first + k, "empty line");
            return false;
        }
    }
    if (*starts[2] != '+') {
        fail(first + 2, "the third line of a record does not start with '+'");
        return false;
    }
    const std::size_t seq = viewLength(starts[1], text + ends[1]);
    const std::size_t qual = viewLength(starts[3], text + ends[3]);
    if (seq != qual) {
        fail(first + 3, "sequence of " + std::to_string(seq) + " bases but quality of " +
                            std::to_string(qual) + " characters");
        return false;
    }
    return true;
}

// Cuts whole records from block.text[parsed, end) into the block. Returns true when it stopped for
// want of text (or at maxRecords/blockBytes), false on a malformed record (failed_ set). At the
// end of the text (textEnded_) a record cut short is an error; empty lines after the last record
// are dropped.
bool FastqReader::parseRecords(RecordBlock& block, std::size_t& parsed, std::size_t maxRecords,
                               std::size_t blockBytes) {
    const char* text = block.text.data();
    const std::size_t size = block.text.size();
    while (block.records() < maxRecords && parsed < blockBytes) {
        // The header, after any empty lines (allowed only when nothing else follows them).
        std::size_t at = parsed;
        long long empties = 0;
        const char* lf = nullptr;
        for (;;) {
            lf = static_cast<const char*>(std::memchr(text + at, '\n', size - at));
            if (lf == nullptr || !isEmptyLine(text + at, lf)) break;
            ++empties;
            at = static_cast<std::size_t>(lf - text) + 1;
        }
        const long long headerLine = linesDone_ + static_cast<long long>(block.records()) * kLines + 1;
        if (lf == nullptr) {
            if (textEnded_ && at < size) break;         // cannot happen: the text ends with a line feed
            if (textEnded_) block.text.resize(parsed);  // only empty lines after the last record
            return true;
        }
        if (empties > 0) {
            fail(headerLine, "empty line");
            return false;
        }
        if (text[at] != '@') {
            fail(headerLine, "the record header does not start with '@'");
            return false;
        }
        std::size_t ends[kLines];
        ends[0] = static_cast<std::size_t>(lf - text);
        int have = 1;
        for (; have < kLines; ++have) {
            const std::size_t from = ends[have - 1] + 1;
            const void* next = std::memchr(text + from, '\n', size - from);
            if (next == nullptr) break;
            ends[have] = static_cast<std::size_t>(static_cast<const char*>(next) - text);
        }
        if (have < kLines) {
            if (!textEnded_) return true;
            for (int k = 1; k < have; ++k) {
                if (isEmptyLine(text + ends[k - 1] + 1, text + ends[k])) {
                    fail(headerLine + k, "empty line");
                    return false;
                }
            }
            fail(headerLine + have - 1,
                 "the file ends inside a record (" + std::to_string(have) + " of its 4 lines read)");
            return false;
        }
        if (!checkRecord(block, at, ends)) return false;
        if (ends[3] > UINT32_MAX) {
            fail(headerLine, "a block of records longer than 4 GiB");
            return false;
        }
        for (std::size_t e : ends)
            block.lineEnds.push_back(static_cast<uint32_t>(e));
        parsed = ends[3] + 1;
    }
    return true;
}

BlockRead FastqReader::next(RecordBlock& block, std::size_t maxRecords, std::size_t blockBytes) {
    block.clear();
    block.firstLine = linesDone_ + 1;
    block.firstRecord = recordsDone_;
    if (failed_ && carry_.empty()) return BlockRead::Error;
    if (fd_ < 0) {
        if (!failed_) {
            failed_ = true;
            error_ = path_ + ": the FASTQ file is not open";
        }
        return BlockRead::Error;
    }
    if (!formatKnown_) {
        formatKnown_ = true;
        if (!detectFormat()) return BlockRead::Error;
    }
    // The block's text starts with the partial record carried over; room for a whole block is
    // made at once, so the text is not copied over and over as it grows.
    block.text.clear();
    if (blockBytes < kMaxReservedBlockBytes) block.text.reserve(carry_.size() + blockBytes + kTextChunk + 1);
    block.text.append(carry_);
    carry_.clear();
    maxRecords = std::max<std::size_t>(maxRecords, 1);
    std::size_t parsed = 0;
    std::string inputError;
    while (!failed_) {
        if (!parseRecords(block, parsed, maxRecords, blockBytes)) break;
        if (block.records() >= maxRecords || parsed >= blockBytes || textEnded_) break;
        const std::size_t have = block.text.size();
        block.text.resize(have + kTextChunk);
        const long got = produce(&block.text[have], kTextChunk);
        block.text.resize(have + static_cast<std::size_t>(std::max(got, 0L)));
        if (got > 0) continue;
        if (got < 0) inputError = error_;  // parse what came before it first
        textEnded_ = true;
        if (!block.text.empty() && block.text.back() != '\n' && got == 0)
            block.text.push_back('\n');  // a last line without a line feed
        if (got < 0) {
            // Whole records inflated before the problem are handed out; the record it
            // interrupted is named by its first line.
            parseRecords(block, parsed, SIZE_MAX, SIZE_MAX);
            failed_ = false;  // "ends inside a record" is the consequence, not the cause
            fail(linesDone_ + static_cast<long long>(block.records()) * kLines + 1, inputError);
            break;
        }
    }
    carry_.assign(block.text, parsed, std::string::npos);
    block.text.resize(parsed);
    if (failed_) carry_.clear();
    linesDone_ += static_cast<long long>(block.records()) * kLines;
    recordsDone_ += block.records();
    if (block.records() > 0) return BlockRead::Block;
    return failed_ ? BlockRead::Error : BlockRead::End;
}
