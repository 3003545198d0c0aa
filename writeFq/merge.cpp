/*
 * Merges the output folders of several cal2fq runs, each over part of one lane's FOVs, into one
 * folder. Each run's settings record, written by formatRunSettings and read back by
 * readRunSettings, lets mergeRuns check that all shards share their settings and that their FOVs
 * tile a full rectangle with none twice or dropped. Each FASTQ is a series of gzip members
 * labelled with their FOV; walkGzipMembers finds them and copyMembers copies them byte for byte in
 * lane order. Statistics, barcode counts, record, file list and report are rebuilt, all through a
 * MergeWriter that renames outputs into place only at the end.
 */
#include "merge.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <system_error>

#include "Barcode.h"
#include "Utils.h"
#include "calToFastq.h"
#include "compress.h"
#include "fovName.h"
#include "outputCommit.h"
#include "report.h"
#include "reportReader.h"
#include "statQualInFq.h"

#ifndef FQTOOL_VERSION
// Used as the merged report's version when the build defines none.
#define FQTOOL_VERSION "unknown"
#endif

namespace fs = std::filesystem;

// ---- Run settings record ----

std::vector<std::string> RunSettings::values(const std::string& key) const {
    // Collects every value of the key in record order; keys such as output, allfq, barcode and
    // region are added once per item, so they repeat.
    std::vector<std::string> out;
    for (const auto& entry : settings)
        if (entry.first == key) out.push_back(entry.second);
    return out;
}

// Returns the first value stored under key, or fallback when the key is absent. It is meant for
// keys that are written once.
std::string RunSettings::value(const std::string& key, const std::string& fallback) const {
    for (const auto& entry : settings)
        if (entry.first == key) return entry.second;
    return fallback;
}

namespace {

// A tab or line break inside a key or value would split a record line, so each one becomes a space
// before writing.
std::string oneLine(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
    return text;
}

// Splits at every separator and keeps empty parts. "a\t\tb" gives a, an empty part and b; a
// trailing separator yields a final empty part; text without the separator gives one part.
std::vector<std::string> splitOn(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const auto end = text.find(sep, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

}  // namespace

// Settings come first in the order they were added, then one fov line per FOV, then one dropped
// line per lost FOV with its reason. readRunSettings sends the fov and dropped lines back to their
// own lists.
std::string formatRunSettings(const RunSettings& record) {
    std::string text = "# fqtool run settings: what the outputs in this folder were made with\n";
    for (const auto& entry : record.settings)
        text += oneLine(entry.first) + "\t" + oneLine(entry.second) + "\n";
    for (const auto& fov : record.fovs)
        text += "fov\t" + oneLine(fov) + "\n";
    for (const auto& drop : record.dropped)
        text += "dropped\t" + oneLine(drop.first) + "\t" + oneLine(drop.second) + "\n";
    return text;
}

// Clears record, then skips blank lines and '#' lines. A line with no tab, or with an empty key,
// is refused. Returns an empty string on success and the message otherwise. A file holding only
// fov or dropped lines counts as holding no settings.
std::string readRunSettings(const std::string& path, RunSettings& record) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return path + ": cannot open the run settings record (" + std::strerror(errno) + ")";
    record = RunSettings();
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        const auto tab = line.find('\t');
        if (tab == std::string::npos || tab == 0)
            return path + ": line " + std::to_string(number) + " is not \"key<TAB>value\"";
        const std::string key = line.substr(0, tab), value = line.substr(tab + 1);
        if (key == "fov") {
            record.fovs.push_back(value);
        } else if (key == "dropped") {
            // A dropped value without a second tab is taken whole as the FOV name, with an empty
            // reason.
            const auto second = value.find('\t');
            record.dropped.emplace_back(value.substr(0, second),
                                        second == std::string::npos ? "" : value.substr(second + 1));
        } else {
            record.add(key, value);
        }
    }
    if (in.bad()) return path + ": read error";
    if (record.settings.empty()) return path + ": holds no settings";
    return std::string();
}

// Both the write and the close are checked, because buffered data may fail to reach the file only
// at fclose.
std::string writeRunSettings(const std::string& path, const RunSettings& record) {
    const std::string text = formatRunSettings(record);
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr) return path + ": cannot create (" + std::strerror(errno) + ")";
    const bool written = std::fwrite(text.data(), 1, text.size(), fp) == text.size();
    const bool closed = std::fclose(fp) == 0;
    if (!written || !closed) return path + ": write failed (" + std::strerror(errno) + ")";
    return std::string();
}

// ---- Record of a CAL run ----

namespace {

// Joins numbers with single spaces: {150, 100, 250} gives "150 100 250".
std::string joined(std::initializer_list<long long> values) {
    std::string text;
    for (long long v : values)
        text += (text.empty() ? "" : " ") + std::to_string(v);
    return text;
}

std::string baseName(const std::string& path) {
    return fs::path(path).filename().string();
}

// Adds one output entry per slot and read, as "slot read tag file-name", with the tag the writer
// gives that slot. It also adds the per-read total statistics names as allfq. allfqLast is the
// file count less the ambiguous and discarded slots, less one: 5 slots with both give 2.
// outputFiles and mergeStatistics read these entries back.
void addOutputs(const CalToFastq& run, RunSettings& r) {
    std::vector<std::string> names;
    if (run.barcode != nullptr)
        for (const auto& entry : run.barcode->barcodeList)
            names.push_back(entry.second);
    // Stops at the shorter of outputFileCount and outputPaths, so a slot without a path row is
    // never indexed.
    for (int slot = 0; slot < run.outputFileCount && slot < static_cast<int>(run.outputPaths.size());
         ++slot) {
        const std::string tag =
            WriteFastqBase::slotTag(slot, names, run.outputFileCount, run.hasAmbiguousFile, run.discardFlag);
        for (int read = 1; read <= (run.pairedEnd ? 2 : 1); ++read)
            r.add("output", std::to_string(slot) + " " + std::to_string(read) + " " + tag + " " +
                                baseName(run.outputPaths[slot][read - 1]));
    }
    for (const FQ_STATINFO& total : run.fqStatInfos)
        r.add("allfq", baseName(total.name));
    r.add("allfqLast", std::to_string(run.outputFileCount - run.hasAmbiguousFile - run.discardFlag - 1));
}

}  // namespace

// Stores the settings every shard must share in a fixed order, which settingsDifference compares
// position by position. The run's FOVs and the FOVs it lost go into their own lists.
RunSettings calRunSettings(const CalToFastq& run, const std::string& fileListPath) {
    RunSettings r;
    r.add("format", "1");
    r.add("program", "cal2fq");
    r.add("readPrefix", run.readPrefix);
    r.add("dnbNumber", std::to_string(run.head.dnbNumber));
    r.add("pairedEnd", run.pairedEnd ? "1" : "0");
    r.add("readLengths", joined({run.read1Length, run.read2Length, run.totalLength}));
    r.add("endCycles", joined({run.endCycleRead1, run.endCycleRead2}));
    r.add("filter", joined({run.filter_mode, run.filter_cyc1, run.filter_cyc2, run.filter_quality_read1,
                            run.filter_quality_read2, run.filter_error_num1, run.filter_error_num2}));
    r.add("outputDiscarded", std::to_string(run.discardFlag));
    r.add("compression", joined({run.compressMethod, run.compressLevel}));
    r.add("barcodeInReadName", run.barcodeInReadName ? "1" : "0");
    r.add("reverseBarcode", run.reverseBarcode ? "1" : "0");
    r.add("splitBarcode", run.barcodeSettings.split_barcode ? "1" : "0");
    for (const splitInfo& region : run.barcodeSettings.split_info)
        r.add("region", joined({region.startCycle, region.length, region.mismatchNum}));
    if (run.barcode != nullptr)
        for (const auto& entry : run.barcode->barcodeList)
            r.add("barcode", entry.second + " " + entry.first);
    addOutputs(run, r);
    // Stored as an absolute path so that a merge run from another working folder writes the lane's
    // list at the same place.
    r.add("fileList", fileListPath.empty() ? "" : fs::absolute(fileListPath).lexically_normal().string());
    for (const fovInfo& fov : run.fovList)
        r.fovs.push_back(calFovName(fov));
    // Without a ledger, no FOV is recorded as dropped.
    if (run.ledger != nullptr) {
        // A listed FOV whose reads never reached the writer is as lost as one the ledger drops.
        for (const FovLedger& fov : run.ledger->fovs()) {
            if (!fov.dropped.empty())
                r.dropped.emplace_back(fov.fov, fov.dropped);
            else if (fov.readsIn == 0)
                r.dropped.emplace_back(fov.fov, "not converted; the run's log says why");
        }
    }
    return r;
}

// ---- Member walk ----

namespace {

// Header bytes every member of this tool starts with (see compress.h): magic, deflate, FEXTRA |
// FCOMMENT, then at offset 10 XLEN = 8 and the subfield 'I' 'G' of 4 bytes.
constexpr unsigned char kMagic1 = 0x1F, kMagic2 = 0x8B, kDeflate = 8, kExtraAndComment = 0x14;
constexpr std::size_t kXlenOffset = 10;
// Smallest possible member: fixed header, an empty comment's zero byte, the two bytes of an empty
// final deflate block, and the trailer (the end-of-file member is exactly this).
constexpr std::size_t kSmallestMember = kMemberFixedHeaderSize + 1 + 2 + kMemberTrailerSize;
static_assert(kSmallestMember == kGzipEofMemberSize, "the end-of-file member is the smallest");
// The comment is looked for in this many bytes after the fixed header (FOV names are short).
constexpr std::size_t kLabelWindow = 256;

// Reads four bytes as a little-endian unsigned number, the byte order gzip uses for its header
// fields.
uint32_t loadLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string at(const std::string& path, uint64_t offset) {
    return path + ": member at byte " + std::to_string(offset);
}

// Checks the fixed header in head (n bytes read at offset) and takes the member's length and label.
std::string readMemberHeader(const std::string& path, uint64_t offset, const unsigned char* head,
                             std::size_t n, uint64_t fileSize, GzipMember& member) {
    // Fewer bytes than the fixed header means the file ends inside a header.
    if (n < kMemberFixedHeaderSize)
        return at(path, offset) + " is cut short (" + std::to_string(fileSize - offset) +
               " bytes left, the header alone takes " + std::to_string(kMemberFixedHeaderSize) + ")";
    if (head[0] != kMagic1 || head[1] != kMagic2 || head[2] != kDeflate)
        return at(path, offset) + " is not a gzip member (wrong magic bytes)";
    // The flags must be exactly FEXTRA and FCOMMENT, and the extra field must be the single 'IG'
    // subfield of 4 bytes. That subfield holds the member's total length, which lets the walk jump
    // from member to member without inflating anything.
    if (head[3] != kExtraAndComment || head[kXlenOffset] != 8 || head[kXlenOffset + 1] != 0 ||
        head[12] != 'I' || head[13] != 'G' || head[14] != 4 || head[15] != 0)
        return at(path, offset) + " lacks the member length field (not written by fqtool?)";
    member.offset = offset;
    member.length = loadLe32(head + kMemberLengthOffset);
    // A length below the smallest member leaves no room for header and trailer, and a length of 0
    // would stop the walk from ever advancing.
    if (member.length < kSmallestMember)
        return at(path, offset) + " has an impossible length " + std::to_string(member.length);
    if (offset + member.length > fileSize)
        return at(path, offset) + " is truncated: its length is " + std::to_string(member.length) +
               " bytes, the file has " + std::to_string(fileSize - offset) + " left";
    // The comment is searched only in the bytes that were read and before the member's trailer. A
    // zero byte beyond the member's own data is therefore never taken as the comment's end. A
    // comment longer than kLabelWindow bytes is reported as unterminated.
    const std::size_t room =
        std::min<std::size_t>(n, member.length - kMemberTrailerSize) - kMemberFixedHeaderSize;
    const unsigned char* label = head + kMemberFixedHeaderSize;
    const void* end = std::memchr(label, 0, room);
    if (end == nullptr) return at(path, offset) + " has no terminated comment";
    member.label.assign(reinterpret_cast<const char*>(label), static_cast<const unsigned char*>(end) - label);
    return std::string();
}

// The end-of-file member is recognized by its exact bytes as well as its length, so a data member
// of the same size is not mistaken for it.
bool isEofMember(const unsigned char* head, std::size_t n, const GzipMember& member) {
    return member.length == kGzipEofMemberSize && n >= kGzipEofMemberSize &&
           std::memcmp(head, kGzipEofMember, kGzipEofMemberSize) == 0;
}

// Lets unique_ptr close a FILE on every way out, including the throws of refuse.
struct FileCloser {
    void operator()(FILE* fp) const {
        if (fp != nullptr) std::fclose(fp);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

}  // namespace

// Walks the file from byte 0, using each header's length field to jump to the next member, and
// fills members with the labelled data members in file order. The file must end with exactly one
// end-of-file member, with nothing after it. The first problem found is returned as the message,
// and members then holds what was found before it.
std::string walkGzipMembers(const std::string& path, std::vector<GzipMember>& members) {
    members.clear();
    FilePtr fp(std::fopen(path.c_str(), "rb"));
    if (!fp) return path + ": cannot open (" + std::strerror(errno) + ")";
    if (fseeko(fp.get(), 0, SEEK_END) != 0) return path + ": cannot seek";
    const uint64_t fileSize = static_cast<uint64_t>(ftello(fp.get()));
    unsigned char head[kMemberFixedHeaderSize + kLabelWindow];
    uint64_t offset = 0;
    bool sawEof = false;
    while (offset < fileSize) {
        // A member after the end-of-file member means data past the file's proper end, such as a
        // second file appended to the first, so the walk stops there.
        if (sawEof) return at(path, offset) + " follows the end-of-file member (files joined together?)";
        if (fseeko(fp.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return path + ": cannot seek";
        // A short read is normal near the end of the file. readMemberHeader checks n against what
        // it needs, so only a stream error fails here.
        const std::size_t n = std::fread(head, 1, sizeof head, fp.get());
        if (n < sizeof head && std::ferror(fp.get())) return path + ": read error";
        GzipMember member;
        const std::string problem = readMemberHeader(path, offset, head, n, fileSize, member);
        if (!problem.empty()) return problem;
        const uint64_t next = offset + member.length;
        if (isEofMember(head, n, member)) {
            sawEof = true;
        } else if (member.label.empty()) {
            return at(path, offset) + " has no FOV label in its comment";
        } else {
            members.push_back(std::move(member));
        }
        offset = next;
    }
    if (!sawEof)
        return path + ": no end-of-file member at the end (" + std::to_string(fileSize) +
               " bytes; was the run cut short?)";
    return std::string();
}

// ---- Merge ----

namespace {

// One run folder: its path without trailing slashes and its settings record. fovs is filled by
// mergedFovList and is used to check member labels.
struct Shard {
    std::string dir;
    RunSettings record;
    std::set<std::string> fovs;
};

// One output file of the run, from an "output" setting: "slot read tag file-name".
struct OutputFile {
    // The output entry's fields are parsed by outputFiles from "slot read tag file-name". name
    // must be a bare file name inside the run folder.
    int slot = 0;
    int read = 1;
    std::string tag;
    std::string name;
};

// Thrown inside the merge; mergeRuns turns it into its error result.
struct MergeError {
    std::string message;
};

// Every check in the merge stops it through this throw. If a MergeWriter exists, the unwinding
// destroys it, and its destructor removes the partial outputs.
[[noreturn]] void refuse(const std::string& message) {
    throw MergeError{message};
}

// Drops trailing slashes but keeps a lone "/", so paths join as dir + "/" + name and folder names
// read alike in messages.
std::string trimSlashes(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// The whole text must be a number: "12" gives 12, while "12x", an empty text or an out-of-range
// value is refused.
int toInt(const std::string& text, const std::string& what) {
    try {
        std::size_t used = 0;
        const int v = std::stoi(text, &used);
        if (used == text.size()) return v;
    } catch (const std::exception&) {
    }
    refuse(what + ": \"" + text + "\" is not a number");
}

// Each folder must hold the settings record of a completed run. The first missing or malformed
// record stops the merge.
std::vector<Shard> loadShards(const std::vector<std::string>& runDirs) {
    std::vector<Shard> shards;
    for (const std::string& dir : runDirs) {
        Shard shard;
        shard.dir = trimSlashes(dir);
        const std::string path = shard.dir + "/" + kRunSettingsFile;
        if (!fs::exists(path))
            refuse(shard.dir + ": no run settings record " + kRunSettingsFile +
                   " (not the output folder of a completed cal2fq run)");
        const std::string problem = readRunSettings(path, shard.record);
        if (!problem.empty()) refuse(problem);
        shards.push_back(std::move(shard));
    }
    return shards;
}

// The first setting in which b differs from a, as a message; empty when they agree.
std::string settingsDifference(const Shard& a, const Shard& b) {
    const auto& x = a.record.settings;
    const auto& y = b.record.settings;
    // Compares the two records entry by entry, since every record writes its keys in the same
    // order. At the first mismatch the key is a's entry there, or b's when a is shorter. Each side
    // shows its value only if its entry there has that key, and otherwise shows none.
    for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        if (i < x.size() && i < y.size() && x[i] == y[i]) continue;
        const std::string key = i < x.size() ? x[i].first : y[i].first;
        const std::string va = i < x.size() && x[i].first == key ? "\"" + x[i].second + "\"" : "none";
        const std::string vb = i < y.size() && y[i].first == key ? "\"" + y[i].second + "\"" : "none";
        return b.dir + " and " + a.dir + " were made with different settings: " + key + " is " + vb + " in " +
               b.dir + " but " + va + " in " + a.dir;
    }
    return std::string();
}

void checkSettingsAgree(const std::vector<Shard>& shards) {
    // Comparing every shard with the first is enough, because agreement means exact equality of
    // the lists.
    for (std::size_t k = 1; k < shards.size(); ++k) {
        const std::string difference = settingsDifference(shards[0], shards[k]);
        if (!difference.empty()) refuse(difference);
    }
}

// Column and row of a FOV name as the CAL files are named ("C001R002"; columns and rows from 1).
bool fovPlaceOf(const std::string& name, int& col, int& row) {
    // Names that parse to a zero or negative column or row are refused like names that do not
    // parse.
    return parseFovName(name, col, row) && col > 0 && row > 0;
}

// The merged FOV list (lane order: column by column, each column row by row) after checking that
// no FOV is in two shards, none was dropped, and the shards cover a full rectangle of FOVs.
std::vector<std::string> mergedFovList(std::vector<Shard>& shards) {
    std::map<std::string, std::string> owner;  // FOV -> run folder
    int minCol = 0, maxCol = 0, minRow = 0, maxRow = 0;
    for (Shard& shard : shards) {
        if (!shard.record.dropped.empty()) {
            const auto& d = shard.record.dropped.front();
            refuse(shard.dir + ": the run could not read FOV " + d.first + " (" + d.second +
                   "); its reads are in no shard, so the merged lane would lack them");
        }
        for (const std::string& fov : shard.record.fovs) {
            int col = 0, row = 0;
            if (!fovPlaceOf(fov, col, row))
                refuse(shard.dir + "/" + kRunSettingsFile + ": \"" + fov + "\" is not a FOV name");
            // emplace does not insert when the FOV already has an owner, which is how a FOV in two
            // shards is found; the message names both folders.
            const auto seen = owner.emplace(fov, shard.dir);
            if (!seen.second)
                refuse("FOV " + fov + " is in two shards: " + seen.first->second + " and " + shard.dir);
            shard.fovs.insert(fov);
            // The first FOV seen sets the bounds and later ones widen them: FOVs C002R003 and
            // C004R001 give columns 2-4 and rows 1-3.
            const bool first = owner.size() == 1;
            minCol = first ? col : std::min(minCol, col);
            maxCol = first ? col : std::max(maxCol, col);
            minRow = first ? row : std::min(minRow, row);
            maxRow = first ? row : std::max(maxRow, row);
        }
    }
    if (owner.empty()) refuse("the runs hold no FOV");
    std::vector<std::string> list;
    // Every place in the bounding rectangle must be owned, so a gap between shards is refused. The
    // list runs column by column and row by row within each: C002R001, C002R002, C002R003,
    // C003R001 and so on.
    for (int col = minCol; col <= maxCol; ++col) {
        for (int row = minRow; row <= maxRow; ++row) {
            const std::string fov = fovName(col, row);
            if (owner.count(fov) == 0)
                refuse("FOV " + fov + " is in no shard (the shards cover columns " + std::to_string(minCol) +
                       "-" + std::to_string(maxCol) + ", rows " + std::to_string(minRow) + "-" +
                       std::to_string(maxRow) + ")");
            list.push_back(fov);
        }
    }
    return list;
}

// Parses the output entries of one record; since the settings agree, every shard lists the same
// files. A name containing '/' is refused because names are joined to the shard and output
// folders.
std::vector<OutputFile> outputFiles(const RunSettings& record) {
    std::vector<OutputFile> files;
    for (const std::string& value : record.values("output")) {
        std::istringstream in(value);
        OutputFile f;
        if (!(in >> f.slot >> f.read >> f.tag >> f.name) || f.name.find('/') != std::string::npos)
            refuse(std::string(kRunSettingsFile) + ": bad output entry \"" + value + "\"");
        files.push_back(f);
    }
    if (files.empty()) refuse(std::string(kRunSettingsFile) + ": lists no output file");
    return files;
}

// The merge's outputs, each written under its temporary name and registered for the final rename.
class MergeWriter {
public:
    // Outputs are registered with their final path and written under the name add returns, until
    // commit renames them all.
    explicit MergeWriter(std::string outDir) : outDir_(std::move(outDir)) {}
    ~MergeWriter() {
        // Not committed: remove what was written so far, so no partial output is left behind.
        for (const std::string& path : commit_.pending())
            std::remove(OutputCommit::partialPath(path).c_str());
    }
    std::string finalPath(const std::string& name) const { return outDir_ + "/" + name; }
    // Registers finalPath for the final rename and returns the name the file is written under
    // until commit.
    std::string add(const std::string& finalPath) { return commit_.add(finalPath); }
    // Renames every registered file into place; a failure stops the merge like any other refusal.
    void commit() {
        std::string error;
        if (!commit_.commitAll(error)) refuse(error);
    }
    const std::string& outDir() const { return outDir_; }
    // The report files go through the same commit, so they appear only together with the other
    // outputs.
    void writeReport(const RunReport& report) {
        std::string error;
        if (!writeReportFiles(report, outDir_, commit_, error)) refuse(error);
    }

private:
    std::string outDir_;
    OutputCommit commit_;
};

// A member of a merged file: where it comes from and where it goes.
struct PlacedMember {
    std::size_t fovIndex;  // position of its FOV in the merged list
    // shard is an index into the shard list, and so also into copyMembers' open input files.
    std::size_t shard;
    // offset and length give the member's bytes in that shard's copy of the file.
    uint64_t offset;
    uint32_t length;
};

// Walks the same-named file in every shard and orders all of their members by their FOV's place in
// the merged list. A label outside the shard's own FOVs is refused, so fovIndex.at cannot fail,
// since every shard FOV is in the merged list.
std::vector<PlacedMember> placeMembers(const std::vector<Shard>& shards, const OutputFile& file,
                                       const std::map<std::string, std::size_t>& fovIndex) {
    std::vector<PlacedMember> placed;
    for (std::size_t s = 0; s < shards.size(); ++s) {
        const std::string path = shards[s].dir + "/" + file.name;
        std::vector<GzipMember> members;
        const std::string problem = walkGzipMembers(path, members);
        if (!problem.empty()) refuse(problem);
        for (const GzipMember& m : members) {
            if (shards[s].fovs.count(m.label) == 0)
                refuse(at(path, m.offset) + " is labelled \"" + m.label +
                       "\", which is not one of the run's FOVs");
            placed.push_back(PlacedMember{fovIndex.at(m.label), s, m.offset, m.length});
        }
    }
    // Stable: the members of one FOV keep their order in their file.
    std::stable_sort(placed.begin(), placed.end(),
                     [](const PlacedMember& a, const PlacedMember& b) { return a.fovIndex < b.fovIndex; });
    return placed;
}

void writeAll(FILE* out, const void* data, std::size_t size, const std::string& path) {
    // A zero size skips fwrite, and any short write stops the merge.
    if (size != 0 && std::fwrite(data, 1, size, out) != size)
        refuse(path + ": write failed (" + std::strerror(errno) + ")");
}

void closeOutput(FILE* fp, const std::string& path) {
    // The stream's error flag is read before closing, so that an earlier buffered write that
    // failed is still reported.
    const bool ok = std::ferror(fp) == 0;
    if (std::fclose(fp) != 0 || !ok) refuse(path + ": write failed (" + std::strerror(errno) + ")");
}

// Opens every shard's copy of the file once, then copies each placed member's bytes unchanged into
// target in order. It ends target with the end-of-file member, so the result is again a walkable
// file of labelled members.
void copyMembers(const std::vector<Shard>& shards, const OutputFile& file,
                 const std::vector<PlacedMember>& placed, const std::string& target) {
    std::vector<FilePtr> inputs;
    for (const Shard& shard : shards) {
        const std::string path = shard.dir + "/" + file.name;
        inputs.emplace_back(std::fopen(path.c_str(), "rb"));
        if (!inputs.back()) refuse(path + ": cannot open (" + std::strerror(errno) + ")");
    }
    FILE* out = std::fopen(target.c_str(), "wb");
    if (out == nullptr) refuse(target + ": cannot create (" + std::strerror(errno) + ")");
    // guard closes target if a refusal throws; on success it is released and closeOutput closes
    // target with checks.
    FilePtr guard(out);
    std::vector<char> buffer;
    for (const PlacedMember& m : placed) {
        const std::string source = shards[m.shard].dir + "/" + file.name;
        // The buffer is resized to each member's length and reused from one member to the next.
        buffer.resize(m.length);
        FILE* in = inputs[m.shard].get();
        // A failed seek or short read means the file no longer has the bytes the walk found.
        if (fseeko(in, static_cast<off_t>(m.offset), SEEK_SET) != 0 ||
            std::fread(buffer.data(), 1, m.length, in) != m.length)
            refuse(at(source, m.offset) + " could not be read again (changed while merging?)");
        writeAll(out, buffer.data(), m.length, target);
    }
    writeAll(out, kGzipEofMember, kGzipEofMemberSize, target);
    closeOutput(guard.release(), target);
}

void mergeFastqFiles(const std::vector<Shard>& shards, const std::vector<OutputFile>& files,
                     const std::vector<std::string>& fovs, MergeWriter& writer) {
    // Maps each FOV name to its place in the merged list, which decides the member order in every
    // merged file.
    std::map<std::string, std::size_t> fovIndex;
    for (std::size_t i = 0; i < fovs.size(); ++i)
        fovIndex[fovs[i]] = i;
    for (const OutputFile& file : files) {
        const std::vector<PlacedMember> placed = placeMembers(shards, file, fovIndex);
        copyMembers(shards, file, placed, writer.add(writer.finalPath(file.name)));
    }
}

// ---- Statistics files ----

std::string statPathOf(const std::string& fastqPath) {
    return fqStatPathOf(fastqPath);
}

uint64_t toCount(const std::string& text, const std::string& path, int line) {
    // Parses an unsigned decimal count. An empty field, trailing text or overflow (errno set by
    // strtoull) is refused with the file and line. A leading minus is refused as well, since
    // strtoull would wrap it to a huge number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-')
        refuse(path + ": line " + std::to_string(line) + ": \"" + text + "\" is not a count");
    return v;
}

// Column of the in-memory record for a "#Pos" header field: A C G T N, then a Phred value;
// -1 for fields that are not counts (the error percentage) or lie beyond the record.
int statColumn(const std::string& field) {
    static const char* const bases[] = {"A", "C", "G", "T", "N"};
    for (int c = 0; c < STAT_BASE_COLUMNS; ++c)
        if (field == bases[c]) return c;
    // A Phred header field such as "40" maps to STAT_BASE_COLUMNS + 40. "-1", a value above
    // STAT_MAX_PHRED or a non-number gives -1, so that column of each row is skipped.
    char* end = nullptr;
    const long q = std::strtol(field.c_str(), &end, 10);
    if (field.empty() || *end != '\0' || q < 0 || q > STAT_MAX_PHRED) return -1;
    return STAT_BASE_COLUMNS + static_cast<int>(q);
}

// Reads the counts of one statistics file (as FqStat writes it) into a zeroed record.
void readStatFile(const std::string& path, FQ_STATINFO& info) {
    std::ifstream in(path, std::ios::binary);
    if (!in) refuse(path + ": cannot open the statistics file (" + std::strerror(errno) + ")");
    std::vector<int> columns;
    std::string line;
    int number = 0;
    bool sawReads = false;
    // Each line is recognized by its first field; '#' lines of any other kind are passed over.
    while (std::getline(in, line)) {
        ++number;
        std::vector<std::string> f = splitOn(line, '\t');
        while (!f.empty() && f.back().empty())
            f.pop_back();  // rows end in a tab
        if (f.empty()) continue;
        // The read count is required, because its line is what marks the file as a statistics
        // file.
        if (f[0] == "#ReadNum" && f.size() == 2) {
            info.readNum = toCount(f[1], path, number);
            sawReads = true;
        } else if (f[0] == "#row_readLen" && f.size() == 2) {
            info.readLength = toCount(f[1], path, number);
            info.reserveRows(static_cast<std::size_t>(info.readLength));
        } else if (f[0] == "#Pos") {
            // The header's fields map each later row's columns to record columns; a second header
            // replaces the earlier mapping.
            columns.clear();
            for (std::size_t k = 1; k < f.size(); ++k)
                columns.push_back(statColumn(f[k]));
        } else if (f[0] == "#GCCount") {
            // GC fields beyond the histogram's size are ignored.
            for (std::size_t k = 1; k < f.size() && k - 1 < info.gcHist.size(); ++k)
                info.gcHist[k - 1] = toCount(f[k], path, number);
        } else if (f[0][0] != '#') {
            // Positions count from 1: position 1 fills the record's first row, at index (pos - 1)
            // * STAT_COLUMNS plus the column.
            const uint64_t pos = toCount(f[0], path, number);
            if (columns.empty() || pos < 1 || pos > info.readLength || pos > info.rows() ||
                f.size() != columns.size() + 1)
                refuse(path + ": line " + std::to_string(number) + " is not a position row of the table");
            for (std::size_t k = 0; k < columns.size(); ++k)
                if (columns[k] >= 0)
                    info.posCounts[(pos - 1) * STAT_COLUMNS + static_cast<std::size_t>(columns[k])] =
                        toCount(f[k + 1], path, number);
        }
    }
    if (!sawReads) refuse(path + ": no #ReadNum line (not a statistics file?)");
    info.lengthsFromPositions();
}

// For each output file, adds every shard's statistics into FqStat's slot and read, and writes the
// merged file's statistics. It then builds the per-read totals named by allfq from those slots and
// writes them as well.
void mergeStatistics(const std::vector<Shard>& shards, const std::vector<OutputFile>& files,
                     MergeWriter& writer) {
    const RunSettings& record = shards[0].record;
    const bool pairedEnd = record.value("pairedEnd") == "1";
    int fileCount = 0;
    // fileCount is one more than the highest slot: slots 0-3 give 4.
    for (const OutputFile& f : files)
        fileCount = std::max(fileCount, f.slot + 1);
    FqStat stat;
    stat.InitstatQualInFq(fileCount, pairedEnd ? 2 : 1);
    // One record is kept on the heap and reused for every shard; it is cleared before each file is
    // read into it.
    auto shardRecord = std::make_unique<FQ_STATINFO>();
    for (const OutputFile& f : files) {
        const std::string merged = writer.finalPath(f.name);
        stat.InitFqstatInfo(merged, f.slot, f.read);
        for (const Shard& shard : shards) {
            shardRecord->clear();
            readStatFile(statPathOf(shard.dir + "/" + f.name), *shardRecord);
            stat.synStatInfo(*shardRecord, f.slot, f.read);
        }
        if (stat.writeStatFile(f.slot, f.read, writer.add(statPathOf(merged))) != 0)
            refuse(statPathOf(merged) + ": cannot write the statistics file");
    }
    const std::vector<std::string> allNames = record.values("allfq");
    std::vector<FQ_STATINFO> totals(allNames.size());
    for (std::size_t r = 0; r < allNames.size(); ++r)
        totals[r].name = writer.finalPath(allNames[r]);
    stat.synAllStatInfo(totals, toInt(record.value("allfqLast"), "allfqLast"));
    for (FQ_STATINFO& total : totals) {
        const std::string path = total.name + ".fqStat.txt";
        if (stat.writeAllfqStatFile(total, writer.add(path)) != 0)
            refuse(path + ": cannot write the statistics file");
    }
}

// ---- Barcode statistics ----

// Adds the rows of one SequenceStat.txt to counts (sequence -> barcode number and count).
void addSequenceStat(const std::string& path, const std::map<std::string, int>& numberOf, int barcodeCount,
                     std::unordered_map<std::string, SequenceCount>& counts) {
    // Rows that are blank or start with '#' are skipped; every other row must parse, or the merge
    // stops.
    std::ifstream in(path, std::ios::binary);
    if (!in) refuse(path + ": cannot open (" + std::strerror(errno) + ")");
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> f = splitOn(line, '\t');
        // Each row has four tab-separated fields, with the barcode and count fields starting with
        // a space, as in "ACGT\t barcode3\t 120\t ...".
        if (f.size() != 4 || f[1].size() < 2 || f[1][0] != ' ' || f[2].size() < 2 || f[2][0] != ' ')
            refuse(path + ": line " + std::to_string(number) +
                   " is not \"sequence, barcode, count, percentage\"");
        const std::string label = f[1].substr(1);
        int result = 0;
        // A label maps to a barcode number the way the run's list numbers it. "barcode" plus a
        // listed name gives that name's place from 1, ambiguous gives one past the list, and
        // undecoded stays 0.
        if (label == "ambiguous") {
            result = barcodeCount + 1;
        } else if (label != "undecoded") {
            const auto found =
                label.compare(0, 7, "barcode") == 0 ? numberOf.find(label.substr(7)) : numberOf.end();
            if (found == numberOf.end())
                refuse(path + ": line " + std::to_string(number) + " names \"" + label +
                       "\", which is not in the run's barcode list");
            result = found->second;
        }
        // A new entry has count 0, so the first shard with a nonzero count sets its number. After
        // that, every shard must give the same number, and the counts add up across shards.
        SequenceCount& entry = counts[f[0]];
        if (entry.count != 0 && entry.barcodeNumber != result)
            refuse(path + ": sequence " + f[0] + " is counted for another barcode than in the other runs");
        entry.barcodeNumber = result;
        entry.count += toCount(f[2].substr(1), path, number);
    }
}

// Fills set with the run's barcode list and the summed barcode string counts, and writes the
// barcode statistics files from them.
void mergeBarcodeStatistics(const std::vector<Shard>& shards, Barcode& set, MergeWriter& writer) {
    // Entries are "name sequence". The list stores (sequence, name) pairs in record order, which
    // fixes the barcode numbers 1, 2 and so on used to read the shards' counts.
    for (const std::string& value : shards[0].record.values("barcode")) {
        const auto blank = value.find(' ');
        if (blank == std::string::npos)
            refuse(std::string(kRunSettingsFile) + ": bad barcode entry \"" + value + "\"");
        set.barcodeList.emplace_back(value.substr(blank + 1), value.substr(0, blank));  // (sequence, name)
    }
    set.barcodeNum = static_cast<int>(set.barcodeList.size());
    std::map<std::string, int> numberOf;
    for (int i = 0; i < set.barcodeNum; ++i)
        numberOf[set.barcodeList[i].second] = i + 1;
    for (const Shard& shard : shards)
        addSequenceStat(shard.dir + "/SequenceStat.txt", numberOf, set.barcodeNum, set.sequenceStat);
    const std::string barcodePath = writer.add(writer.finalPath("BarcodeStat.txt"));
    const std::string sequencePath = writer.add(writer.finalPath("SequenceStat.txt"));
    // statInfo writes both files from barcodeList and sequenceStat; a nonzero result means
    // failure.
    if (set.statInfo(barcodePath, sequencePath) != 0)
        refuse(writer.outDir() + ": cannot write BarcodeStat.txt and SequenceStat.txt");
}

// ---- Run report ----

// The prefix that names the run's files and report ("S1_L01").
std::string reportPrefix(const RunSettings& record) {
    std::string prefix, slideId;
    // filePrefixAndSlideId derives the prefix from readPrefix; the slide id is not needed here.
    WriteFastqBase::filePrefixAndSlideId(record.value("readPrefix"), prefix, slideId);
    return prefix;
}

// Reads one shard's report and checks that it describes the run whose outputs lie beside it.
RunReport loadShardReport(const Shard& shard, const std::string& path) {
    RunReport report;
    const std::string problem = readRunReport(path, report);
    if (!problem.empty()) refuse(problem);
    std::vector<std::string> reportFovs;
    for (const FovLedger& f : report.fovs)
        reportFovs.push_back(f.fov);
    // Order matters as well: the report must list the FOVs exactly as the record does.
    if (reportFovs != shard.record.fovs)
        refuse(path + ": lists other FOVs than " + shard.dir + "/" + kRunSettingsFile +
               " (a report left from another run?)");
    return report;
}

// The reports of all shards; none, with the reason in missing, when a shard has no report (a run
// of an fqtool that wrote none). A report that is there but unreadable or foreign is refused.
std::vector<RunReport> loadShardReports(const std::vector<Shard>& shards, const std::string& prefix,
                                        std::string& missing) {
    std::vector<RunReport> reports;
    for (const Shard& shard : shards) {
        // Only the first of the prefix's report paths is checked for presence.
        const std::string path = reportPaths(shard.dir, prefix).front();
        if (!fs::exists(path)) {
            missing = shard.dir + " has no run report " + fs::path(path).filename().string() +
                      " (made by an fqtool that wrote none?)";
            // One shard without a report means no report is merged at all; every other output
            // still is.
            return {};
        }
        reports.push_back(loadShardReport(shard, path));
    }
    // The settings agree, so the reports can differ in their layout only when damaged.
    const RunReport& first = reports.front();
    // These are the sizes that addOutputs, addCycles and addBarcodeCounts walk in step, so a
    // mismatch would add unrelated entries together.
    for (std::size_t k = 1; k < reports.size(); ++k) {
        const RunReport& r = reports[k];
        if (r.slotNames != first.slotNames || r.outputs.size() != first.outputs.size() ||
            r.cycles.size() != first.cycles.size() ||
            r.barcodes.barcodes.size() != first.barcodes.barcodes.size())
            refuse(reportPaths(shards[k].dir, prefix).front() + " has other outputs or barcodes than " +
                   reportPaths(shards[0].dir, prefix).front());
    }
    return reports;
}

// Adds part's counts into sum entry by entry; loadShardReports has already checked that both have
// the same number of outputs.
void addOutputs(std::vector<ReportOutput>& sum, const std::vector<ReportOutput>& part) {
    for (std::size_t i = 0; i < sum.size(); ++i) {
        sum[i].reads += part[i].reads;
        sum[i].bases += part[i].bases;
        sum[i].q20Bases += part[i].q20Bases;
        sum[i].q30Bases += part[i].q30Bases;
        sum[i].gcBases += part[i].gcBases;
        sum[i].nBases += part[i].nBases;
    }
}

// A read's cycle table may be longer in one shard than in another. sum grows to the longer one
// with zero rows, so adding a 150-cycle table to a 100-cycle one fills rows 0-149.
void addCycles(std::vector<ReportCycles>& sum, const std::vector<ReportCycles>& part) {
    for (std::size_t r = 0; r < sum.size(); ++r) {
        ReportCycles& s = sum[r];
        const ReportCycles& p = part[r];
        if (s.bases.size() < p.bases.size()) {
            s.bases.resize(p.bases.size(), {0, 0, 0, 0, 0});
            s.qualitySum.resize(p.bases.size(), 0);
        }
        for (std::size_t c = 0; c < p.bases.size(); ++c) {
            for (std::size_t k = 0; k < p.bases[c].size(); ++k)
                s.bases[c][k] += p.bases[c][k];
            s.qualitySum[c] += p.qualitySum[c];
        }
    }
}

void addBarcodeCounts(BarcodeTally& sum, const BarcodeTally& part) {
    // Barcode entries are added by position, followed by the lookup, undecoded and ambiguous
    // totals.
    for (std::size_t i = 0; i < sum.barcodes.size(); ++i) {
        sum.barcodes[i].correct += part.barcodes[i].correct;
        sum.barcodes[i].corrected += part.barcodes[i].corrected;
        sum.barcodes[i].total += part.barcodes[i].total;
    }
    sum.lookedUp += part.lookedUp;
    sum.undecoded += part.undecoded;
    sum.ambiguous += part.ambiguous;
}

// The report of the merged run: the shards' FOV entries in the merged FOV order, their counts added
// up, the pre-flight of the first shard (every shard has the same barcode list and regions), and
// the most frequent undecoded strings found again in the merged barcode string counts (a string
// rare in every shard may be frequent in the lane). The caller sets the merge's own run fields.
RunReport mergedReport(const std::vector<RunReport>& parts, const std::vector<std::string>& fovs,
                       const Barcode* barcodeSet) {
    // Starts from the first shard's report, which supplies every field that is not replaced or
    // added below.
    RunReport r = parts.front();
    std::map<std::string, const FovLedger*> byName;
    for (const RunReport& part : parts)
        for (const FovLedger& f : part.fovs)
            byName[f.fov] = &f;
    r.fovs.clear();
    for (const std::string& fov : fovs)
        r.fovs.push_back(*byName.at(fov));  // every FOV is in a shard: checked with the settings
    // The first shard's counts are already in r, so the sums start from the second shard.
    for (std::size_t k = 1; k < parts.size(); ++k) {
        addOutputs(r.outputs, parts[k].outputs);
        addCycles(r.cycles, parts[k].cycles);
        addBarcodeCounts(r.barcodes, parts[k].barcodes);
    }
    // The undecoded list is rebuilt from the merged barcode set rather than added up, and stays
    // empty when the run did not split barcodes.
    r.barcodes.undecodedTop.clear();
    if (barcodeSet != nullptr && r.demultiplexed)
        r.barcodes.undecodedTop = tallyBarcodes(*barcodeSet, r.layout, r.reversed).undecodedTop;
    return r;
}

// Removes report files of the prefix that an earlier merge left in the output folder.
void removeStaleReport(const std::string& outDir, const std::string& prefix) {
    // A file that cannot be removed, for example because it is not there, is ignored.
    for (const std::string& path : reportPaths(outDir, prefix))
        std::remove(path.c_str());
}

// ---- Settings record and file list ----

void writeMergedRecord(const std::vector<Shard>& shards, const std::vector<std::string>& fovs,
                       MergeWriter& writer) {
    // The merged record keeps the shards' common settings and lists every FOV of the lane. It has
    // no dropped entries, since mergedFovList refused any.
    RunSettings merged;
    merged.settings = shards[0].record.settings;
    merged.fovs = fovs;
    const std::string problem = writeRunSettings(writer.add(writer.finalPath(kRunSettingsFile)), merged);
    if (!problem.empty()) refuse(problem);
}

// The lane's FilePath.csv, where a run over the whole lane writes it, listing the merged outputs.
void writeFileList(const RunSettings& record, const std::vector<OutputFile>& files, MergeWriter& writer) {
    const std::string listPath = record.value("fileList");
    // Only a run that recorded a fileList value gets a list; an empty value means no list is
    // written.
    if (listPath.empty()) return;
    makeDirectory(fs::path(listPath).parent_path().string());  // failing that, the list cannot be created
    const std::string partial = writer.add(listPath);
    FILE* fp = std::fopen(partial.c_str(), "wb");
    if (fp == nullptr) refuse(partial + ": cannot create (" + std::strerror(errno) + ")");
    FilePtr guard(fp);
    // Each output gets two "tag,path" lines under its slot's tag: one for its FASTQ and one for
    // its statistics file.
    for (const OutputFile& f : files) {
        const std::string path = writer.finalPath(f.name);
        std::fprintf(fp, "%s,%s\n%s,%s\n", f.tag.c_str(), path.c_str(), f.tag.c_str(),
                     statPathOf(path).c_str());
    }
    // The barcode statistics files are listed only when the run split barcodes, which is also the
    // only case in which they are written.
    if (record.value("splitBarcode") == "1") {
        std::fprintf(fp, "BarcodeStat,%s\n", writer.finalPath("BarcodeStat.txt").c_str());
        std::fprintf(fp, "SequenceStat,%s\n", writer.finalPath("SequenceStat.txt").c_str());
    }
    closeOutput(guard.release(), partial);
}

void prepareOutDir(const std::string& outDir, const std::vector<Shard>& shards) {
    // Creates the output folder, then refuses it if it is the same folder as a shard, since the
    // merge would write over the files it is reading. An error in the comparison counts as not the
    // same folder.
    if (!makeDirectory(outDir).empty()) refuse(outDir + ": cannot create the output folder");
    std::error_code ec;
    for (const Shard& shard : shards) {
        if (fs::equivalent(outDir, shard.dir, ec))
            refuse(outDir + ": the output folder is one of the runs to merge; give another");
    }
}

}  // namespace

// Runs the steps in order, each refusing by a throw. Records are read and checked and the FOV list
// is built before the output folder is touched. Then the FASTQ files, statistics, barcode
// statistics, record, file list and report are written under temporary names and committed
// together. Returns 0, or 1 with the message in error; a shard without a report only adds a
// warning.
int mergeRuns(const MergeRequest& request, std::string& error, std::vector<std::string>& warnings) {
    const auto started = std::chrono::system_clock::now();
    try {
        if (request.runDirs.empty()) refuse("no run folders to merge");
        std::vector<Shard> shards = loadShards(request.runDirs);
        checkSettingsAgree(shards);
        const std::vector<std::string> fovs = mergedFovList(shards);
        const std::vector<OutputFile> files = outputFiles(shards[0].record);
        const std::string prefix = reportPrefix(shards[0].record);
        std::string reportMissing;
        const std::vector<RunReport> reports = loadShardReports(shards, prefix, reportMissing);
        // An empty outDir means the current folder.
        const std::string outDir = trimSlashes(request.outDir.empty() ? "." : request.outDir);
        prepareOutDir(outDir, shards);
        // The writer is created after all the checks, so a refusal before this point leaves no
        // output behind. From here on, a refusal unwinds the writer, which removes what was
        // written.
        MergeWriter writer(outDir);
        mergeFastqFiles(shards, files, fovs, writer);
        mergeStatistics(shards, files, writer);
        const bool demultiplexed = shards[0].record.value("splitBarcode") == "1";
        Barcode barcodeSet;
        if (demultiplexed) mergeBarcodeStatistics(shards, barcodeSet, writer);
        writeMergedRecord(shards, fovs, writer);
        writeFileList(shards[0].record, files, writer);
        // The report's timing covers every step up to this point.
        if (!reports.empty()) {
            RunReport report = mergedReport(reports, fovs, demultiplexed ? &barcodeSet : nullptr);
            report.version = FQTOOL_VERSION;
            report.command = request.command;
            report.started = isoTime(started);
            report.seconds =
                std::chrono::duration<double>(std::chrono::system_clock::now() - started).count();
            writer.writeReport(report);
        }
        // No output is in place before this commit.
        writer.commit();
        if (reports.empty()) {
            // After the commit, report files for the prefix left by an earlier merge are removed.
            // The folder then holds no report that does not describe these outputs.
            removeStaleReport(outDir, prefix);
            warnings.push_back("the run report is not merged: " + reportMissing +
                               "; every other output is, and " + outDir + " holds no run report");
        }
    } catch (const MergeError& e) {
        error = e.message;
        return 1;
    } catch (const std::exception& e) {
        error = e.what();
        return 1;
    }
    return 0;
}
