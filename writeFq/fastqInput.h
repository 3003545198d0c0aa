// FASTQ input of the split engine: one file, pipe or standard input ("-"), gzip in any member
// layout (one member, many members as pigz and this tool write them, BGZF blocks, concatenated
// files) or plain text, read once from start to end and cut into blocks of whole four-line records.
//
// Gzip data is inflated through ISA-L. Every byte of the input is either part of a gzip member
// whose CRC and length check out, or it is reported: data cut short inside a member, a corrupt
// member and bytes after the last member that do not start another one are errors naming the file
// and the byte offset. Records are checked for their shape as they are cut (header '@', third line
// '+', quality as long as the sequence, no empty line between records); a problem is an error
// naming the file and the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class RunLedger;

// Whole records back to back as they stand in the input: every line ends with a line feed (one is
// added after a last line that has none). Line k (0 header, 1 sequence, 2 plus, 3 quality) of
// record r ends at lineEnds[4r + k], the offset of its line feed.
struct RecordBlock {
    std::string text;
    std::vector<uint32_t> lineEnds;
    long long firstLine = 0;   // line number (from 1) of the first record's header
    uint64_t firstRecord = 0;  // index (from 0) of the first record in its file

    std::size_t records() const { return lineEnds.size() / 4; }
    // Line k of record r without its line feed and without a carriage return before it.
    std::string_view line(std::size_t r, int k) const {
        const std::size_t i = 4 * r + static_cast<std::size_t>(k);
        const std::size_t begin = i == 0 ? 0 : lineEnds[i - 1] + 1;
        std::size_t end = lineEnds[i];
        if (end > begin && text[end - 1] == '\r') --end;
        return std::string_view(text.data() + begin, end - begin);
    }
    // Bytes of record r in text, line feeds included.
    std::size_t recordBytes(std::size_t r) const {
        const std::size_t begin = r == 0 ? 0 : lineEnds[4 * r - 1] + 1;
        return lineEnds[4 * r + 3] + 1 - begin;
    }
    void clear() {
        text.clear();
        lineEnds.clear();
    }
};

// Outcome of one FastqReader::next call.
enum class BlockRead { Block, End, Error };

class FastqReader {
public:
    static constexpr std::size_t kDefaultBlockBytes = std::size_t(1) << 20;  // 1 MiB of text
    static constexpr const char* kStandardInput = "-";

    // path: a file, a pipe or a device; "-" reads standard input (not closed at the end).
    explicit FastqReader(std::string path);
    ~FastqReader();
    FastqReader(const FastqReader&) = delete;
    FastqReader& operator=(const FastqReader&) = delete;

    // Opens the input. Returns true when it is open; otherwise error() says why.
    [[nodiscard]] bool open();

    // Fills `block` (cleared first) with the next whole records: at least one, stopping after the
    // record that brings the text to blockBytes or the count to maxRecords. Returns Block; End when
    // the input holds no further record (only empty lines may follow the last one); Error when the
    // input is malformed or unreadable, with error() set. The records before a problem are handed
    // out first (Block); the next call returns Error.
    BlockRead next(RecordBlock& block, std::size_t maxRecords = SIZE_MAX,
                   std::size_t blockBytes = kDefaultBlockBytes);

    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }
    bool isGzip() const { return gzip_; }
    // Bytes of the input consumed so far (compressed bytes for gzip input).
    uint64_t bytesRead() const { return bytesRead_; }
    // Input bytes read are added to ledger->addUnitsDone as they are read (null: none).
    void setProgress(RunLedger* ledger) { progress_ = ledger; }

    // The size of path when it is a regular file, else 0 (pipes, devices, standard input).
    static uint64_t regularFileSize(const std::string& path);

private:
    class Inflater;

    bool fillInput();
    bool detectFormat();
    long produce(char* out, std::size_t space);
    long inflateInto(char* out, std::size_t space);
    bool parseRecords(RecordBlock& block, std::size_t& parsed, std::size_t maxRecords,
                      std::size_t blockBytes);
    bool checkRecord(const RecordBlock& block, std::size_t begin, const std::size_t* ends);
    bool finishInput(RecordBlock& block, std::size_t parsed);
    void fail(long long line, const std::string& what);
    std::string byteOffset(uint64_t offset) const;

    std::string path_;
    int fd_ = -1;
    bool ownFd_ = false;
    bool gzip_ = false;
    bool formatKnown_ = false;
    bool inflateFailed_ = false;     // error_ holds why; no more text comes
    bool inputEnded_ = false;        // the source has no more bytes
    bool textEnded_ = false;         // no more text will come (input ended, last member complete)
    std::vector<unsigned char> in_;  // compressed (or plain) bytes from the source
    std::size_t inPos_ = 0, inEnd_ = 0;
    uint64_t inBase_ = 0;  // input offset of in_[0]
    uint64_t bytesRead_ = 0;
    std::unique_ptr<Inflater> inflater_;
    std::string carry_;        // text after the last whole record handed out
    long long linesDone_ = 0;  // lines of the records handed out
    uint64_t recordsDone_ = 0;
    std::string error_;
    bool failed_ = false;
    RunLedger* progress_ = nullptr;
};
