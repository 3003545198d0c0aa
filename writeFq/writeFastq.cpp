#include "writeFastq.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <sstream>
#include <system_error>
#include <thread>

#include "Utils.h"
#include "runChecks.h"

namespace {

const char* const kNoSlideId = "RZ4000-1-1";

// Keeps the bases of `text` outside the sorted regions (start, length); overlapping regions are
// cut once.
std::string cutRegions(const std::string& text, const std::vector<std::pair<int, int>>& regions) {
    std::string kept;
    kept.reserve(text.size());
    std::size_t cursor = 0;
    for (const auto& [start, length] : regions) {
        const auto s = static_cast<std::size_t>(start);
        if (s > cursor) kept.append(text, cursor, s - cursor);
        cursor = std::max(cursor, s + static_cast<std::size_t>(length));
    }
    if (cursor < text.size()) kept.append(text, cursor, std::string::npos);
    return kept;
}

// True when every region lies inside both the read and its quality string.
bool regionsFit(const std::string& seq, const std::string& qual,
                const std::vector<std::pair<int, int>>& regions) {
    for (const auto& [start, length] : regions) {
        if (start < 0 || length < 0) return false;
        const auto end = static_cast<std::size_t>(start) + static_cast<std::size_t>(length);
        if (end > seq.size() || end > qual.size()) return false;
    }
    return true;
}

// A single-end CAL run comes with its barcode cycles counted as read 2: read 2 is exactly as long
// as the barcode regions together (a paired-end run's read 2 always has cycles of its own).
bool singleEndWithBarcodeCycles(const fastqParameters& params, int read1Length, int read2Length) {
    if (params.data_mode != 0 || read1Length < 1 || read2Length < 1) return false;
    long long barcodeCycles = 0;
    for (const auto& r : params.barcode_info.split_info)
        barcodeCycles += r.length;
    return barcodeCycles == read2Length;
}

}  // namespace

const unsigned char* const WriteFastqBase::bgzfEOF = kGzipEofMember;

WriteFastqBase::WriteFastqBase() = default;

WriteFastqBase::WriteFastqBase(const fastqParameters& params) {
    read1Length = params.read1_length;
    read2Length = params.read2_length;
    totalLength = params.total_length;
    if (read1Length + read2Length < totalLength) {
        if (read2Length != 0)
            read2Length = totalLength - read1Length;
        else
            read1Length = totalLength;
    }
    // igzip knows levels 0..3 only; any other level (negative ones included) is the default.
    compressLevel =
        static_cast<unsigned>(params.compress_level) <= 3u ? params.compress_level : kDefaultCompressLevel;

    memory = params.memory;
    if (params.ledger != nullptr) ledger = params.ledger;
    runCommand = params.command;
    runStarted = params.started == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now()
                                                                           : params.started;
    outPath = params.out_path;
    readPrefix = params.read_prefix;
    for (const std::string& input : {params.fq1, params.fq2})
        if (!input.empty()) runInputs.push_back(input);
    finished = false;
    barcodeSettings = params.barcode_info;
    reverseBarcode = params.reverse;
    barcodeInReadName = params.barcode_in_read_name;
    if (singleEndWithBarcodeCycles(params, read1Length, read2Length)) {
        // One read of every cycle, the barcode cut out of the reads that match one: no read 2 of
        // barcode bases (empty once cut). The files keep the names such a run has always had.
        read1Length = totalLength;
        read2Length = 0;
        singleEndReadSuffix = true;
    }
    pairedEnd = read2Length != 0 && read1Length != 0;
    computeBarcodePositions(params.barcode_info.split_info);
    if (barcodeSettings.split_barcode && !barcodeSettings.barcodes.empty())
        checkBarcodeDistances();  // before the engine creates any file

    compressMethod = IGZIP;
    TLOG_INFO(logger) << "default use IGZIP for compressing";
    useIgzip = true;
    TLOG_INFO(logger) << "compress level:" << compressLevel;

    hasAmbiguousFile = 0;
    writeSucceeded = true;
    outputFileCount = 1;
    discardFlag = 0;
}

WriteFastqBase::~WriteFastqBase() {
    for (auto& files : outputFiles)
        for (FILE*& fp : files)
            if (fp) {
                std::fclose(fp);
                fp = nullptr;
            }
}

// Places each barcode region (1-based start in the concatenated read-1 + read-2 cycles) in the read
// that holds it whole, as (0-based start in that read, length); a region crossing a read end is in no
// read.
void WriteFastqBase::computeBarcodePositions(const std::vector<splitInfo>& regions) {
    std::vector<std::pair<int, int>> sorted;
    for (const auto& r : regions)
        sorted.emplace_back(r.startCycle - 1, r.length);
    std::sort(sorted.begin(), sorted.end());

    std::vector<int> lengths{read1Length};
    if (pairedEnd) lengths.push_back(totalLength - read1Length);
    barcodePositions.assign(lengths.size(), {});
    int offset = 0;
    for (std::size_t read = 0; read < lengths.size(); ++read) {
        for (const auto& [start, length] : sorted) {
            const int inRead = start - offset;
            if (length > 0 && inRead >= 0 && inRead <= lengths[read] - length)
                barcodePositions[read].emplace_back(inRead, length);
        }
        offset += lengths[read];
    }
}

std::string WriteFastqBase::regionOutsideReads(const std::vector<splitInfo>& regions) const {
    // Read lengths of 0 are unknown (a split input without a first record): nothing to check
    // against, and the reader reports the input.
    if (read1Length < 1) return std::string();
    const int read2 = pairedEnd ? totalLength - read1Length : 0;
    for (const auto& r : regions) {
        const long long first = r.startCycle, last = static_cast<long long>(r.startCycle) + r.length - 1;
        const bool inRead1 = first >= 1 && last <= read1Length;
        const bool inRead2 = read2 > 0 && first > read1Length && last <= totalLength;
        if (r.length < 1 || inRead1 || inRead2)
            continue;  // a region without bases is refused with the barcode list
        std::ostringstream os;
        os << "barcode region of cycles " << first << "-" << last << " does not lie within one read: "
           << "read 1 has cycles 1-" << read1Length;
        if (read2 > 0) os << ", read 2 cycles " << read1Length + 1 << "-" << totalLength;
        os << "; no read could be demultiplexed";
        return os.str();
    }
    return std::string();
}

namespace {

// Sequences within m substitutions of one of length L over A, C, G, T, N: sum over k <= m of
// C(L, k) 4^k; saturates at a value above any limit.
double hammingBall(int length, int mismatches) {
    const int m = std::min(std::max(mismatches, 0), std::max(length, 0));
    double total = 0, choose = 1;
    for (int k = 0; k <= m; ++k) {
        total += choose * std::pow(4.0, k);
        choose = choose * (length - k) / (k + 1);
    }
    return total;
}

}  // namespace

std::string mismatchBudgetProblem(const std::vector<splitInfo>& regions, std::size_t barcodes) {
    double perBarcode = 1;
    for (const auto& r : regions)
        perBarcode *= hammingBall(r.length, r.mismatchNum);
    const double keys = perBarcode * static_cast<double>(barcodes);
    if (keys <= static_cast<double>(kMaxMismatchKeys)) return "";
    std::ostringstream os;
    os << "the mismatch dictionary would hold " << static_cast<unsigned long long>(std::min(keys, 1e19))
       << " keys (" << barcodes << " barcode(s) x "
       << static_cast<unsigned long long>(std::min(perBarcode, 1e19))
       << " variants each for the mismatches of -b), more than the limit of " << kMaxMismatchKeys
       << "; allow fewer mismatches";
    return os.str();
}

// Builds the barcode set and counts its output slots. Returns false when demultiplexing is on and the
// barcode regions cannot be applied to the barcode list.
bool WriteFastqBase::buildBarcodeSet(std::vector<std::string>& names) {
    barcode = std::make_unique<Barcode>();
    names.clear();
    if (!barcodeSettings.split_barcode) return true;

    // Without a barcode list there is nothing to demultiplex: every read goes to the one "read"
    // output, whatever regions were given.
    if (barcodeSettings.barcodes.empty()) return true;

    const auto& regions = barcodeSettings.split_info;
    const std::string misplaced = regionOutsideReads(regions);
    if (!misplaced.empty()) {
        TLOG_ERROR(logger) << misplaced;
        return false;
    }
    const std::string tooBig = mismatchBudgetProblem(regions, barcodeSettings.barcodes.size());
    if (!tooBig.empty()) {
        TLOG_ERROR(logger) << tooBig;
        printRunError(tooBig);
        return false;
    }
    barcode = std::make_unique<Barcode>(barcodeSettings.barcodes);
    if (reverseBarcode) barcode->reverseComplement(regions.size() >= 2 ? regions[0].length : 0);
    std::vector<int> values;
    for (const auto& r : regions) {
        values.push_back(r.startCycle);
        values.push_back(r.length);
        values.push_back(r.mismatchNum);
    }
    if (!barcode->createMisDict(values)) {
        TLOG_ERROR(logger) << "barcode regions do not fit the barcode list: " << regions.size()
                           << " region(s), barcode length " << barcode->barcodeLength;
        return false;
    }
    names = barcode->getBarcodes();
    outputFileCount += static_cast<int>(names.size());
    if (barcode->hasAmbiguous) hasAmbiguousFile = 1;
    outputFileCount += hasAmbiguousFile;
    return true;
}

// Pre-flight of the barcode list as listed (before any reverse complement): barcodes close enough
// for reads between them to turn ambiguous are named on standard error and kept for the report.
void WriteFastqBase::checkBarcodeDistances() {
    std::vector<std::pair<std::string, std::string>> listed;  // (name, sequence)
    for (const auto& [sequence, name] : Barcode(barcodeSettings.barcodes).barcodeList)
        listed.emplace_back(name, sequence);
    const IndexLayout layout = indexLayout(barcodeSettings.split_info);
    preflight = barcodePreflight(listed, layout);
    for (std::size_t r = 0; r < preflight.minDistance.size(); ++r)
        TLOG_INFO(logger) << "barcode pre-flight: smallest distance in region " << r + 1 << ": "
                          << preflight.minDistance[r] << " (" << layout.budgets[r]
                          << " mismatch(es) allowed)";
    for (const std::string& line : preflightWarnings(preflight, layout)) {
        TLOG_WARNING(logger) << line;
        std::cerr << "Warning: " << line << std::endl;
    }
}

void WriteFastqBase::filePrefixAndSlideId(const std::string& readPrefix, std::string& filePrefix,
                                          std::string& slideId) {
    const std::size_t k = readPrefix.rfind('L');
    if (k == std::string::npos) {
        filePrefix = readPrefix;
        slideId = kNoSlideId;
        return;
    }
    const std::string lane = readPrefix.substr(k + 1);
    const bool number = !lane.empty() && lane.size() <= 6 &&
                        std::all_of(lane.begin(), lane.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::string laneText;
    if (number) {
        const int n = std::stoi(lane);
        laneText = (n < 10 ? "0" : "") + std::to_string(n);
    } else {
        laneText = std::string("0") + readPrefix.back();  // not a lane number: its last character
    }
    filePrefix = readPrefix.substr(0, k) + "_L" + laneText;
    slideId = filePrefix.substr(0, k) + "-" + filePrefix.substr(k + 1) + "-1";
}

int WriteFastqBase::init(int blocks, int threshold) {
    blockCount = blocks;
    std::vector<std::string> names;
    if (!buildBarcodeSet(names)) return kInitBarcodesFailed;

    flushThreshold = threshold;
    const std::size_t reserve = gatherLimit();
    fileMutexes.clear();
    pendingRead1.assign(outputFileCount, {});
    pendingRead2.assign(outputFileCount, {});
    for (int i = 0; i < outputFileCount; ++i) {
        fileMutexes.push_back(std::make_unique<std::mutex>());
        pendingRead1[i].reserve(reserve);
        if (pairedEnd) pendingRead2[i].reserve(reserve);
    }

    std::string filePrefix;
    filePrefixAndSlideId(readPrefix, filePrefix, slideId);
    if (!fileNamePrefix.empty()) filePrefix = fileNamePrefix;
    if (!createOutputFiles(filePrefix, names, outPath)) {
        TLOG_ERROR(logger) << "create fastq files failed";
        return kInitFilesFailed;
    }
    TLOG_INFO(logger) << "create fastq files success";
    for (auto& unpaired : unpaired_)
        unpaired.assign(static_cast<std::size_t>(outputFileCount), {});
    blocks_.configure(
        outputFileCount, pairedEnd ? 2 : 1, std::max(2, blocks + 1),
        [this](OutputBlock& block, int read, int slot) { compressText(block, read, slot); },
        [this](OutputBlock& block) { writeBlock(block); });
    barcodeLengthSum = 0;
    if (barcodeSettings.split_barcode)
        for (const auto& r : barcodeSettings.split_info)
            barcodeLengthSum += r.length;
    return 0;
}

// ---- Hand-over ----

void WriteFastqBase::setFinished() {
    finished = true;
    blocks_.wake();
}

// Fills a block taken from the queue with the producer's texts and submits it. With takeParts the
// block's emptied strings go back to the producer in exchange.
int WriteFastqBase::handOverText(std::vector<std::string>& read1Parts, std::vector<std::string>& read2Parts,
                                 std::string& label, bool takeParts, OutputBlock* block) {
    std::vector<std::string>* parts[2] = {&read1Parts, &read2Parts};
    const int reads = pairedEnd ? 2 : 1;
    for (int r = 0; r < reads; ++r) {
        const std::size_t n = std::min(parts[r]->size(), block->texts[r].size());
        for (std::size_t i = 0; i < n; ++i) {
            if (takeParts)
                block->texts[r][i].swap((*parts[r])[i]);
            else
                block->texts[r][i].assign((*parts[r])[i]);
        }
    }
    block->label = label;
    blocks_.submit(block, false);
    return 1;
}

void WriteFastqBase::setBlockWindow(int blocks) {
    blocks_.setWindow(std::max(2, blocks));
}

int WriteFastqBase::pushDataToBuffer(std::vector<std::string>& read1Parts,
                                     std::vector<std::string>& read2Parts, std::string& label) {
    return handOverText(read1Parts, read2Parts, label, false, blocks_.acquire());
}

int WriteFastqBase::pushDataToBuffer(std::vector<std::string>&& read1Parts,
                                     std::vector<std::string>&& read2Parts, std::string& label) {
    return handOverText(read1Parts, read2Parts, label, true, blocks_.acquire());
}

int WriteFastqBase::pushDataToBuffer(std::vector<std::string>&& read1Parts,
                                     std::vector<std::string>&& read2Parts, std::string& label,
                                     uint64_t sequence) {
    OutputBlock* block = blocks_.acquire(sequence);
    if (block == nullptr) {
        TLOG_ERROR(logger) << "block " << label << ": sequence number " << sequence
                           << " was handed over before; not written";
        writeSucceeded = false;
        return 0;
    }
    return handOverText(read1Parts, read2Parts, label, true, block);
}

bool WriteFastqBase::skipBlock(uint64_t sequence) {
    if (blocks_.skip(sequence)) return true;
    TLOG_ERROR(logger) << "sequence number " << sequence << " was handed over before; not skipped";
    return false;
}

int WriteFastqBase::pushDataToBuffer(char* read1Data, char* read2Data, unsigned long* read1Offsets,
                                     unsigned long* read2Offsets, std::string& label) {
    OutputBlock* block = blocks_.acquire();
    block->spanData[0] = read1Data;
    block->spanOffsets[0] = read1Offsets;
    if (pairedEnd) {
        block->spanData[1] = read2Data;
        block->spanOffsets[1] = read2Offsets;
    }
    block->label = label;
    blocks_.submit(block, true);
    blocks_.waitWritten(block);
    return 1;
}

// ---- Workers ----

void WriteFastqBase::compressAndWriteDisk(int worker, int /*unused*/) {
    blocks_.work(finished);
    TLOG_INFO(logger) << "compression worker " << worker << " receive finish signal";
}

namespace {

// Room for the member of size bytes of text with this label, by any codec.
std::size_t memberRoom(std::size_t size, const std::string& label) {
    return gzipMemberBound(size, label.size());
}

}  // namespace

// Compresses text (read, slot) of a block into its member; a failure is reported when the block
// is written, in block order.
void WriteFastqBase::compressText(OutputBlock& block, int read, int slot) {
    CompressedMember& member = block.members[read][static_cast<std::size_t>(slot)];
    const std::size_t size = block.textSize(read, slot);
    try {
        member.reserve(memberRoom(size, block.label));
        unsigned long length = member.capacity;
        mycompress(reinterpret_cast<const unsigned char*>(block.textData(read, slot)), size,
                   member.data.get(), &length, compressLevel, block.label, compressMethod);
        member.size = length;
    } catch (const std::exception& e) {
        TLOG_ERROR(logger) << "exception compressing block " << block.label << ": " << e.what();
        member.size = 0;
    }
    member.failed = member.size == 0;
}

// True (logged, writeSucceeded cleared) when a member of the slot could not be made: then none of
// the slot's members of the block is written, so paired files keep the same pairs.
bool WriteFastqBase::memberFailed(const OutputBlock& block, int slot) {
    const int reads = pairedEnd ? 2 : 1;
    bool failed = false;
    std::size_t bytes = 0;
    for (int r = 0; r < reads; ++r) {
        failed = failed || block.members[r][static_cast<std::size_t>(slot)].failed;
        bytes += block.textSize(r, slot);
    }
    if (failed) {
        TLOG_ERROR(logger) << "compressing block " << block.label << " of output slot " << slot << " ("
                           << bytes << " bytes) failed; block not written";
        writeSucceeded = false;
    }
    return failed;
}

// A paired slot's members go out only when both reads have some; one read's member waits for the
// next block that brings the other's.
void WriteFastqBase::writePairedSlot(OutputBlock& block, int slot) {
    const auto i = static_cast<std::size_t>(slot);
    CompressedMember* m[2] = {&block.members[0][i], &block.members[1][i]};
    if (unpaired_[0][i].empty() && unpaired_[1][i].empty() && m[0]->size > 0 && m[1]->size > 0) {
        std::vector<char*> members{reinterpret_cast<char*>(m[0]->data.get()),
                                   reinterpret_cast<char*>(m[1]->data.get())};
        std::vector<unsigned long> sizes{m[0]->size, m[1]->size};
        dumpCompressedData(slot, 1, members, sizes);
        return;
    }
    for (int r = 0; r < 2; ++r) {
        const char* bytes = reinterpret_cast<const char*>(m[r]->data.get());
        unpaired_[r][i].insert(unpaired_[r][i].end(), bytes, bytes + m[r]->size);
    }
    if (unpaired_[0][i].empty() || unpaired_[1][i].empty()) return;
    std::vector<char*> members{unpaired_[0][i].data(), unpaired_[1][i].data()};
    std::vector<unsigned long> sizes{unpaired_[0][i].size(), unpaired_[1][i].size()};
    dumpCompressedData(slot, 1, members, sizes);
    unpaired_[0][i].clear();
    unpaired_[1][i].clear();
}

// Runs in block order: hands every slot's members of the block to the write path.
void WriteFastqBase::writeBlock(OutputBlock& block) {
    for (int i = 0; i < outputFileCount; ++i) {
        if (memberFailed(block, i)) continue;
        if (pairedEnd) {
            writePairedSlot(block, i);
            continue;
        }
        CompressedMember& m = block.members[0][static_cast<std::size_t>(i)];
        if (m.size == 0) continue;
        std::vector<char*> members{reinterpret_cast<char*>(m.data.get())};
        std::vector<unsigned long> sizes{m.size};
        dumpCompressedData(i, 1, members, sizes);
    }
}

// Writes blocks held back by a sequence number that never came, and reports paired text left
// without its mate. Runs after the workers have ended.
void WriteFastqBase::finishBlocks() {
    const std::size_t missing = blocks_.drain();
    if (missing > 0) {
        TLOG_ERROR(logger) << missing << " block(s) before the last one were never handed over";
        writeSucceeded = false;
    }
    for (std::size_t i = 0; i < unpaired_[0].size(); ++i) {
        if (unpaired_[0][i].empty() && unpaired_[1][i].empty()) continue;
        TLOG_ERROR(logger) << "output slot " << i
                           << " ends with unpaired text (read 1: " << unpaired_[0][i].size()
                           << " compressed bytes, read 2: " << unpaired_[1][i].size()
                           << " compressed bytes), not written";
        writeSucceeded = false;
        unpaired_[0][i].clear();
        unpaired_[1][i].clear();
    }
}

// ---- Compression of one slot, outside the block order ----

namespace {

// Output memory for one member of size input bytes: room for the largest member the codec can make.
struct MemberBuffer {
    std::unique_ptr<unsigned char[]> data;
    unsigned long size = 0;  // room on entry to the codec, member length after it (0: failed)

    void allocate(unsigned long inputSize, const std::string& label) {
        const std::size_t bound = memberRoom(inputSize, label);
        data.reset(new unsigned char[bound]);
        size = bound;
    }
    void compress(const char* text, unsigned long textSize, int level, const std::string& label,
                  COMPRESS_METHOD method) {
        mycompress(reinterpret_cast<const unsigned char*>(text), textSize, data.get(), &size, level, label,
                   method);
    }
    char* bytes() { return reinterpret_cast<char*>(data.get()); }
};

}  // namespace

void WriteFastqBase::compressSE(const char* data, unsigned long size, int fileIndex, std::string& label) {
    try {
        MemberBuffer member;
        member.allocate(size, label);
        member.compress(data, size, compressLevel, label, compressMethod);
        if (member.size == 0) {
            TLOG_ERROR(logger) << "compressing block " << label << " of output slot " << fileIndex << " ("
                               << size << " bytes) failed; block not written";
            writeSucceeded = false;
            return;
        }
        std::vector<char*> members{member.bytes()};
        std::vector<unsigned long> sizes{member.size};
        dumpCompressedData(fileIndex, 1, members, sizes);
    } catch (const std::exception& e) {
        TLOG_ERROR(logger) << 939 << " exception in compressSE: " << e.what();
        writeSucceeded = false;
    }
}

void WriteFastqBase::compressPE(const char* read1, const char* read2, unsigned long size1,
                                unsigned long size2, int fileIndex, std::string& label) {
    try {
        MemberBuffer member1, member2;
        member1.allocate(size1, label);
        member2.allocate(size2, label);
        member1.compress(read1, size1, compressLevel, label, compressMethod);
        member2.compress(read2, size2, compressLevel, label, compressMethod);
        if (member1.size == 0 || member2.size == 0) {
            // Neither read is written, so the two files keep the same pairs.
            TLOG_ERROR(logger) << "compressing block " << label << " of output slot " << fileIndex << " ("
                               << size1 << " + " << size2 << " bytes) failed; block not written";
            writeSucceeded = false;
            return;
        }
        std::vector<char*> members{member1.bytes(), member2.bytes()};
        std::vector<unsigned long> sizes{member1.size, member2.size};
        dumpCompressedData(fileIndex, 1, members, sizes);
    } catch (const std::exception& e) {
        TLOG_ERROR(logger) << 836 << " exception in compressPE: " << e.what();
        writeSucceeded = false;
    }
}

// ---- Routing ----

int WriteFastqBase::split_barcode(std::vector<std::string>& seqs, std::vector<std::string>& quals,
                                  std::vector<std::vector<std::pair<int, int>>>& positions) {
    std::string barcodeSeq;
    return split_barcode(seqs, quals, positions, barcodeSeq);
}

int WriteFastqBase::split_barcode(std::vector<std::string>& seqs, std::vector<std::string>& quals,
                                  std::vector<std::vector<std::pair<int, int>>>& positions,
                                  std::string& barcodeSeq) {
    if (seqs.size() != positions.size()) return 0;
    bool fits = quals.size() >= seqs.size();
    std::string joined;
    for (std::size_t r = 0; r < seqs.size(); ++r) {
        for (const auto& [start, length] : positions[r]) {
            if (start >= 0 && length >= 0 && static_cast<std::size_t>(start) <= seqs[r].size())
                joined.append(seqs[r], start, length);  // shorter when the read ends first
        }
        if (fits && !regionsFit(seqs[r], quals[r], positions[r])) fits = false;
    }
    barcodeSeq = joined;
    // A read too short for its barcode regions cannot be decoded: undecoded, unchanged.
    if (!fits || barcode == nullptr) return 0;

    const int k = barcode->searchBarcdeNumber(joined);
    const int lastBarcode = lastBarcodeSlot();
    if (k == lastBarcode + 1 && hasAmbiguousFile == 1)
        return k;  // ambiguous: the reads keep their barcode bases
    if (k <= 0 || k > lastBarcode) return 0;

    for (std::size_t r = 0; r < seqs.size(); ++r) {
        if (positions[r].empty()) continue;
        seqs[r] = cutRegions(seqs[r], positions[r]);
        quals[r] = cutRegions(quals[r], positions[r]);
    }
    return k;
}

// ---- Output files ----

std::string WriteFastqBase::slotTag(int slot, const std::vector<std::string>& barcodeNames,
                                    int outputFileCount, int hasAmbiguousFile, int discardFlag) {
    const int n = static_cast<int>(barcodeNames.size());
    if (outputFileCount == discardFlag + 1) return discardFlag == 1 && slot == 1 ? "discarded" : "read";
    if (slot == 0) return "undecoded";
    if (slot >= 1 && slot <= n) return barcodeNames[slot - 1];
    if (slot == n + 1 && hasAmbiguousFile == 1) return "ambiguous";
    if (slot >= n + 1 && discardFlag == 1) return "discarded";
    if (slot > n + 1 && hasAmbiguousFile == 1) return "ambiguous";
    return "unknown";
}

// Opens the file of (slot, read) under its temporary name, names its statistics slot after the
// final name and lists it in the file list.
bool WriteFastqBase::openSlotFile(const std::string& path, const std::string& tag, int slot, int read) {
    const std::string temporary = outputCommit.add(path);
    FILE* fp = std::fopen(temporary.c_str(), "wb");
    if (fp == nullptr) {
        const int err = errno;
        TLOG_ERROR(logger) << "can not open fastq file to write: " << temporary << ": " << std::strerror(err);
        printRunError("cannot create the output file " + temporary + ": " + std::strerror(err));
        return false;
    }
    outputFiles[slot][read - 1] = fp;
    outputPaths[slot][read - 1] = path;
    fqStat->InitFqstatInfo(path, slot, read);
    if (fileList) {
        std::fprintf(fileList.get(), "%s,%s\n", tag.c_str(), path.c_str());
        std::fprintf(fileList.get(), "%s,%s\n", tag.c_str(), fqStatPathOf(path).c_str());
    }
    return true;
}

namespace {

// The FASTQ file names of slot tag t: one (single-end, with its read suffix) or two (paired-end).
std::vector<std::string> slotFileNames(const std::string& base, const std::string& tag, bool paired,
                                       const std::string& singleSuffix) {
    const std::string stem = base + "_" + tag;
    if (paired) return {stem + "_1.fq.gz", stem + "_2.fq.gz"};
    return {stem + singleSuffix + ".fq.gz"};
}

}  // namespace

std::vector<std::string> WriteFastqBase::plannedOutputs(const std::string& filePrefix,
                                                        const std::vector<std::string>& barcodeNames,
                                                        const std::string& outDir) const {
    const std::string base = (outDir.empty() ? std::string(".") : outDir) + "/" + filePrefix;
    const std::string singleSuffix = singleEndReadSuffix ? "_1" : "";
    std::vector<std::string> fastq, statistics;
    for (int i = 0; i < outputFileCount; ++i) {
        const std::string tag = slotTag(i, barcodeNames, outputFileCount, hasAmbiguousFile, discardFlag);
        for (const std::string& f : slotFileNames(base, tag, pairedEnd, singleSuffix)) {
            fastq.push_back(f);
            statistics.push_back(fqStatPathOf(f));
        }
    }
    std::vector<std::string> all = fastq;
    all.insert(all.end(), statistics.begin(), statistics.end());
    if (pairedEnd) {
        all.push_back(base + "_1.allfq.fqStat.txt");
        all.push_back(base + "_2.allfq.fqStat.txt");
    } else {
        all.push_back(base + singleSuffix + ".allfq.fqStat.txt");
    }
    if (barcodeSettings.split_barcode && !barcodeNames.empty()) {
        const std::string dir = outDir.empty() ? std::string(".") : outDir;
        all.push_back(barcodeStatPath(dir));
        all.push_back(sequenceStatPath(dir));
    }
    if (!fileListPath.empty()) all.push_back(fileListPath);
    return all;
}

// Refuses, before any file exists, outputs that would lose or misroute reads: two outputs of one
// name, an output over an input or a directory, more FASTQ files than the open-file limit holds.
bool WriteFastqBase::checkOutputsBeforeCreating(const std::vector<std::string>& planned) {
    std::string why = checkPlannedOutputs(planned, runInputs);
    if (why.empty())
        why = checkOpenFileLimit(static_cast<std::size_t>(outputFileCount) * (pairedEnd ? 2 : 1));
    if (why.empty()) return true;
    TLOG_ERROR(logger) << why;
    printRunError(why);
    return false;
}

void WriteFastqBase::createFileList() {
    if (fileListPath.empty() || fileList) return;
    // The lane's list: runs converting parts of one lane at once each write their own.
    fileList.reset(std::fopen(outputCommit.addShared(fileListPath).c_str(), "wb"));
    if (!fileList) {
        const int err = errno;
        fileListFailed = true;
        TLOG_ERROR(logger) << "Cannot create FilePath.csv: " << fileListPath << " (" << std::strerror(err)
                           << ")";
    }
}

bool WriteFastqBase::createOutputFiles(std::string filePrefix, std::vector<std::string>& barcodeNames,
                                       std::string outDir) {
    TLOG_DEBUG(logger) << "in createOutputFiles";
    if (outDir.empty()) outDir = ".";  // never the file system root
    if (!checkOutputsBeforeCreating(plannedOutputs(filePrefix, barcodeNames, outDir))) return false;
    if (outDir != ".") {
        const std::string problem = makeDirectory(outDir);
        if (!problem.empty()) {
            TLOG_ERROR(logger) << "cannot create output directory " << outDir << ": " << problem;
            return false;
        }
    }
    createFileList();
    outputFiles.assign(outputFileCount, std::vector<FILE*>(2, nullptr));
    outputPaths.assign(outputFileCount, std::vector<std::string>(2));

    const std::string base = outDir + "/" + filePrefix;
    const std::string singleSuffix = singleEndReadSuffix ? "_1" : "";
    fqStatInfos.clear();
    fqStatInfos.resize(pairedEnd ? 2 : 1);
    if (pairedEnd) {
        fqStatInfos[0].name = base + "_1.allfq";
        fqStatInfos[1].name = base + "_2.allfq";
    } else {
        fqStatInfos[0].name = base + singleSuffix + ".allfq";
    }
    fqStat = std::make_unique<FqStat>();
    fqStat->commit = &outputCommit;
    fqStat->InitstatQualInFq(outputFileCount, pairedEnd ? 2 : 1);

    for (int i = 0; i < outputFileCount; ++i) {
        const std::string tag = slotTag(i, barcodeNames, outputFileCount, hasAmbiguousFile, discardFlag);
        const std::vector<std::string> files = slotFileNames(base, tag, pairedEnd, singleSuffix);
        for (std::size_t r = 0; r < files.size(); ++r)
            if (!openSlotFile(files[r], tag, i, static_cast<int>(r) + 1)) return false;
    }
    std::vector<std::string> slotNames;
    for (int i = 0; i < outputFileCount; ++i)
        slotNames.push_back(slotTag(i, barcodeNames, outputFileCount, hasAmbiguousFile, discardFlag));
    ledger->start(slotNames, {});
    return true;
}

// ---- Write path ----

std::string WriteFastqBase::outputDir() const {
    return outPath.empty() ? std::string(".") : outPath;
}

std::string WriteFastqBase::outputPathOf(int slot, int read) const {
    if (slot >= 0 && slot < static_cast<int>(outputPaths.size()) && read >= 1 && read <= 2 &&
        !outputPaths[slot][read - 1].empty())
        return outputPaths[slot][read - 1];
    return "of slot " + std::to_string(slot) + " read " + std::to_string(read);
}

// Writes size bytes to the file of (slot, read) and pushes them to the system, so a full disk shows
// here and not at close. A failure is logged and clears writeSucceeded.
bool WriteFastqBase::writeBytes(FILE* fp, const char* data, std::size_t size, int slot, int read) {
    if (size == 0) return true;
    if (fp == nullptr) {
        TLOG_ERROR(logger) << "output file " << outputPathOf(slot, read) << " is not open; " << size
                           << " bytes not written";
        writeSucceeded = false;
        return false;
    }
    if (std::fwrite(data, 1, size, fp) == size && std::fflush(fp) == 0) return true;
    const int err = errno;
    TLOG_ERROR(logger) << "writing " << size << " bytes to the output file " << outputPathOf(slot, read)
                       << " failed: " << std::strerror(err);
    writeSucceeded = false;
    errno = err;
    return false;
}

void WriteFastqBase::appendPending(std::vector<char>& pending, const char* member, unsigned long size) {
    pending.insert(pending.end(), member, member + size);
    pendingTotal_ += static_cast<long long>(size);
}

bool WriteFastqBase::overPendingBudget() const {
    return pendingBudget > 0 && pendingTotal_.load() > static_cast<long long>(pendingBudget);
}

// Writes and empties both pending arrays of the slot (capacity kept).
bool WriteFastqBase::flushPending(int slot) {
    pendingTotal_ -= static_cast<long long>(pendingRead1[slot].size() + pendingRead2[slot].size());
    bool ok = writeBytes(outputFiles[slot][0], pendingRead1[slot].data(), pendingRead1[slot].size(), slot, 1);
    if (pairedEnd)
        ok =
            writeBytes(outputFiles[slot][1], pendingRead2[slot].data(), pendingRead2[slot].size(), slot, 2) &&
            ok;
    pendingRead1[slot].clear();
    pendingRead2[slot].clear();
    return ok;
}

std::size_t WriteFastqBase::gatherLimit() const {
    const auto threshold = static_cast<std::size_t>(std::max(flushThreshold, 0));
    if (pendingBudget == 0) return threshold;
    const std::size_t buffers =
        std::max<std::size_t>(1, std::max<std::size_t>(outputFileCount, 1) * (pairedEnd ? 2 : 1));
    return std::min(threshold, std::max(pendingBudget / buffers, kMinGatherBytes));
}

void WriteFastqBase::dumpSingle(int i, int count, std::vector<char*>& members,
                                std::vector<unsigned long>& sizes) {
    const auto threshold = static_cast<unsigned long>(gatherLimit());
    unsigned long total = 0;
    for (int k = 0; k < count; ++k)
        total += sizes[k];
    if (total > threshold || total >= kStraightWriteBytes) {
        // Too big to gather: straight through, behind the bytes gathered before them.
        if (!pendingRead1[i].empty()) flushPending(i);
        for (int k = 0; k < count; ++k)
            writeBytes(outputFiles[i][0], members[k], sizes[k], i, 1);
        return;
    }
    if (total + pendingRead1[i].size() >= threshold) flushPending(i);
    for (int k = 0; k < count; ++k)
        appendPending(pendingRead1[i], members[k], sizes[k]);
    if (overPendingBudget()) flushPending(i);
}

void WriteFastqBase::dumpPaired(int i, int count, std::vector<char*>& members,
                                std::vector<unsigned long>& sizes) {
    const auto threshold = static_cast<unsigned long>(gatherLimit());
    unsigned long total1 = 0, total2 = 0;
    for (int k = 0; k < count; ++k) {
        total1 += sizes[2 * k];
        total2 += sizes[2 * k + 1];
    }
    if (total1 > threshold || total2 > threshold ||
        (total1 >= kStraightWriteBytes && total2 >= kStraightWriteBytes)) {
        if (!pendingRead1[i].empty() || !pendingRead2[i].empty()) flushPending(i);
        for (int k = 0; k < count; ++k)
            writeBytes(outputFiles[i][0], members[2 * k], sizes[2 * k], i, 1);
        for (int k = 0; k < count; ++k)
            writeBytes(outputFiles[i][1], members[2 * k + 1], sizes[2 * k + 1], i, 2);
        return;
    }
    if (total1 + pendingRead1[i].size() >= threshold || total2 + pendingRead2[i].size() >= threshold)
        flushPending(i);
    for (int k = 0; k < count; ++k) {
        appendPending(pendingRead1[i], members[2 * k], sizes[2 * k]);
        appendPending(pendingRead2[i], members[2 * k + 1], sizes[2 * k + 1]);
    }
    if (overPendingBudget()) flushPending(i);
}

void WriteFastqBase::dumpCompressedData(int fileIndex, int count, std::vector<char*>& members,
                                        std::vector<unsigned long>& sizes) {
    const std::size_t needed = static_cast<std::size_t>(std::max(count, 0)) * (pairedEnd ? 2 : 1);
    if (fileIndex < 0 || fileIndex >= static_cast<int>(outputFiles.size()) ||
        fileIndex >= static_cast<int>(fileMutexes.size()) || !fileMutexes[fileIndex] ||
        members.size() < needed || sizes.size() < needed) {
        TLOG_ERROR(logger) << "no output slot " << fileIndex << " for " << count
                           << " compressed member(s); not written";
        writeSucceeded = false;
        return;
    }
    std::lock_guard<std::mutex> lock(*fileMutexes[fileIndex]);
    if (pairedEnd)
        dumpPaired(fileIndex, count, members, sizes);
    else
        dumpSingle(fileIndex, count, members, sizes);
}

bool WriteFastqBase::safe_write(int fd, const char* data, unsigned int size) {
    const ssize_t written = ::write(fd, data, size);
    if (written == -1) {
        const int err = errno;
        switch (err) {
            case EINVAL:
                TLOG_ERROR(logger) << "Invalid parameter: buffer was NULL!";
                break;
            case ENOSPC:
                TLOG_ERROR(logger) << "No space left on device!";
                break;
            case EBADF:
                TLOG_ERROR(logger) << "Bad file descriptor!";
                break;
            default:
                TLOG_ERROR(logger) << "Unexpected error:" << err;
        }
        errno = err;
        return false;
    }
    if (static_cast<std::size_t>(written) < size) {
        TLOG_ERROR(logger) << "written bytes:" << written << " data size:" << size;
        return false;
    }
    return true;
}

// Writes the pending bytes and the end-of-file member of (slot, read) and closes its file.
bool WriteFastqBase::finishFile(int slot, int read) {
    FILE*& fp = outputFiles[slot][read - 1];
    if (fp == nullptr) return true;
    static const std::vector<char> kNothingPending;
    const auto& pendingOfRead = read == 1 ? pendingRead1 : pendingRead2;
    const std::vector<char>& pending =
        slot < static_cast<int>(pendingOfRead.size()) ? pendingOfRead[slot] : kNothingPending;
    bool ok = writeBytes(fp, pending.data(), pending.size(), slot, read);
    ok = writeBytes(fp, reinterpret_cast<const char*>(bgzfEOF), kGzipEofMemberSize, slot, read) && ok;
    if (std::fclose(fp) != 0) {
        const int err = errno;
        TLOG_ERROR(logger) << "closing the output file " << outputPathOf(slot, read)
                           << " failed: " << std::strerror(err);
        ok = false;
    }
    fp = nullptr;
    return ok;
}

int WriteFastqBase::closeOutputs() {
    TLOG_INFO(logger) << "begin endFastq";
    finishBlocks();
    bool ok = true;
    for (int i = 0; i < static_cast<int>(outputFiles.size()); ++i) {
        ok = finishFile(i, 1) && ok;
        if (pairedEnd) ok = finishFile(i, 2) && ok;
        if (i < static_cast<int>(pendingRead1.size())) std::vector<char>().swap(pendingRead1[i]);
        if (i < static_cast<int>(pendingRead2.size())) std::vector<char>().swap(pendingRead2[i]);
    }
    for (auto& m : fileMutexes)
        m.reset();
    if (!ok) {
        writeSucceeded = false;
        TLOG_ERROR(logger) << "finishing the output files failed";
        return -1;
    }
    return 0;
}

int WriteFastqBase::endFastq() {
    if (closeOutputs() != 0) return -1;
    if (!deferCommit && writeSucceeded.load() && !commitOutputs()) return -1;
    return 0;
}

bool WriteFastqBase::commitOutputs() {
    std::string error;
    if (outputCommit.commitAll(error)) return true;
    TLOG_ERROR(logger) << error;
    printRunError(error);
    writeSucceeded = false;
    return false;
}

// ---- Statistics at the end of the run ----

// The fqStat file of every output file and the whole-run statistics; each failure names its file.
bool WriteFastqBase::writeFqStatFiles() {
    bool ok = true;
    const int reads = pairedEnd ? 2 : 1;
    for (int i = 0; i < outputFileCount; ++i) {
        for (int read = 1; read <= reads; ++read) {
            if (fqStat->writeStatFile(i, read) == 0) continue;
            const FQ_STATINFO* slot = fqStat->slot(i, read);
            TLOG_ERROR(logger) << "cannot write the statistics file "
                               << (slot ? fqStatPathOf(slot->name) : std::string());
            ok = false;
        }
    }
    fqStat->synAllStatInfo(fqStatInfos, lastBarcodeSlot());
    for (std::size_t r = 0; r < fqStatInfos.size() && r < static_cast<std::size_t>(reads); ++r) {
        if (fqStat->writeAllfqStatFile(fqStatInfos[r]) == 0) continue;
        TLOG_ERROR(logger) << "cannot write the statistics file " << fqStatInfos[r].name << ".fqStat.txt";
        ok = false;
    }
    return ok;
}

// Writes BarcodeStat.txt and SequenceStat.txt in the output folder; false (logged) when they could
// not be written.
bool WriteFastqBase::writeBarcodeFiles() {
    const std::string dir = outputDir();
    const bool ok = barcode->statInfo(dir, &outputCommit) == 0;
    if (!ok) {
        TLOG_ERROR(logger) << "cannot write the barcode statistics files " << barcodeStatPath(dir) << " and "
                           << sequenceStatPath(dir);
    }
    return ok;
}

void WriteFastqBase::startBarcodeStatistics() {
    if (!barcodeSettings.split_barcode || !barcode || barcodeFilesWritten_.valid()) return;
    try {
        barcodeFilesWritten_ = std::async(std::launch::async, [this] { return writeBarcodeFiles(); });
    } catch (const std::system_error&) {
        // No thread to be had: dumpStatFile writes them.
    }
}

// BarcodeStat.txt and SequenceStat.txt (written here unless they are being written already), and
// their file-list lines.
bool WriteFastqBase::writeBarcodeStatistics() {
    const std::string dir = outputDir();
    bool ok = barcodeFilesWritten_.valid() ? barcodeFilesWritten_.get() : writeBarcodeFiles();
    if (fileList) {
        ok = std::fprintf(fileList.get(), "BarcodeStat,%s\n", barcodeStatPath(dir).c_str()) > 0 && ok;
        ok = std::fprintf(fileList.get(), "SequenceStat,%s\n", sequenceStatPath(dir).c_str()) > 0 && ok;
    }
    return ok;
}

// Closes FilePath.csv; false when it could not be written or was never created.
bool WriteFastqBase::closeFileList() {
    if (fileList) {
        const bool written = std::ferror(fileList.get()) == 0;
        const bool closed = std::fclose(fileList.release()) == 0;
        if (written && closed) return true;
        TLOG_ERROR(logger) << "writing FilePath.csv failed: " << fileListPath;
        return false;
    }
    if (!fileListFailed) return true;
    // The list could not be created: every other output is complete, but the run is not.
    TLOG_ERROR(logger) << "FilePath.csv was not written: " << fileListPath;
    fileListFailed = false;
    return false;
}

int WriteFastqBase::dumpStatFile() {
    bool ok = true;
    if (fqStat) {
        ok = writeFqStatFiles();
        fqStat.reset();
    }
    if (barcodeSettings.split_barcode && barcode) ok = writeBarcodeStatistics() && ok;
    ok = closeFileList() && ok;
    if (!ok) {
        TLOG_ERROR(logger) << "writing the statistics files failed";
    }
    return ok ? 0 : -1;
}
