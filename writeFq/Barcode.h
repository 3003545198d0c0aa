// Barcode regions, the barcode list and the barcode set with its mismatch dictionary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fastqParameters.h"

// How often one barcode string was looked up, and what the lookup returned for it.
struct SequenceCount {
    int barcodeNumber = 0;  // 0 undecoded, 1..n a barcode, n+1 ambiguous
    uint64_t count = 0;
};

// The digit of one base in the barcodes' base-5 letter codes: A/a 1, C/c 2, G/g 3, T/t 4, anything
// else (N) 0.
inline unsigned baseLetterDigit(char ch) {
    switch (ch) {
        case 'A':
        case 'a':
            return 1;
        case 'C':
        case 'c':
            return 2;
        case 'G':
        case 'g':
            return 3;
        case 'T':
        case 't':
            return 4;
        default:
            return 0;
    }
}

// Letter code of a barcode string: behind a leading 1, one base-5 digit per letter (A 1, C 2, G 3,
// T 4 in either case, any other letter 0). Strings of up to kMaxCodedLetters letters have distinct
// codes up to case and up to which non-ACGT letter they hold.
constexpr std::size_t kMaxCodedLetters = 26;
uint64_t barcodeLetterCode(const std::string& text);
// The string of a letter code (its inverse for strings of A, C, G, T and N).
std::string barcodeOfLetterCode(uint64_t code);

// Entry numbers by letter code: an open-addressing table (linear probing, at most half full), so
// a lookup is one multiply and, almost always, one or two probes of one cache line.
class LetterCodeIndex {
public:
    // Entry i gets codes[i]; a code given twice keeps its first entry.
    void build(const std::vector<uint64_t>& codes);
    // The entry of `code`, or -1 when it has none.
    int32_t find(uint64_t code) const {
        if (slots_.empty()) return -1;
        for (std::size_t i = slotOf(code);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.entry < 0 || s.code == code) return s.entry;
        }
    }
    std::size_t size() const { return entries_; }

private:
    struct Slot {
        uint64_t code = 0;
        int32_t entry = -1;
    };
    std::size_t slotOf(uint64_t code) const {
        return static_cast<std::size_t>((code * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    unsigned shift_ = 63;
    std::size_t entries_ = 0;
};

// Reads a barcode list file: one "name sequence [ignored...]" definition per line, tokens separated
// by white space; lines starting with '#' and lines with fewer than two tokens are skipped. Stores
// sequence (in upper case) under name in `barcodes` in file order (a repeated name keeps its last
// sequence; barcodeListProblem refuses such a list); the map
// is not cleared first. A file that cannot be opened is reported on standard output and adds nothing.
// Barcodes that share a sequence are reported on standard output (see duplicateSequences).
void load_barcode_file(std::string& path, std::map<std::string, std::string>& barcodes);

// Most barcodes one list may hold: each gets two output files and their statistics.
constexpr int kMaxBarcodes = 10000;

// Checks a barcode list file for entries that would lose or misroute reads and returns the first
// problem ("barcodeFile: PATH line N: ...", naming the line and the barcode), or "" when the list
// can be used (or cannot be read: the loader reports that). Refused: a name that is a fixed output
// name (read, undecoded, ambiguous, discarded, unknown, in any letter case) or holds a path
// separator; a name that repeats an earlier one (also in another letter case); a sequence with
// characters other than A, C, G, T, N (either case; lower case is read as upper case); a sequence
// whose length differs from the first barcode's; more than kMaxBarcodes barcodes.
std::string barcodeListProblem(const std::string& path);

// One note per sequence that two or more names share ("barcodes 1 and 9 have the same sequence
// ACGT...; their reads go to the ambiguous output"), in sequence order; empty when all differ.
// Such a sequence is ambiguous in the mismatch dictionary, so none of its reads is assigned.
std::vector<std::string> duplicateSequences(const std::map<std::string, std::string>& barcodes);

// Appends to `out` every sequence reachable from `seq` by `k` substitution steps over `alphabet`
// (a step may rewrite a letter with itself), i.e. all same-length sequences within Hamming distance
// k whose changed positions hold alphabet letters, in order of first discovery, skipping any string
// `out` already holds. With k < 1 only `seq` itself is appended.
void getMisSequence(std::string seq, int k, std::vector<std::string>& out, std::string alphabet);

// Name order of barcodes: ascending integer value (strtol base 10, narrowed to int; a name that does
// not start with a number counts as 0); equal values are ordered by their text.
bool my_compare(const std::string& a, const std::string& b);

// Order of SequenceStat.txt rows: count descending, then sequence ascending in byte order.
bool descending_order(std::pair<std::string, long long> a, std::pair<std::string, long long> b);

// The barcode statistics files of a run whose outputs are in dir: dir + "/BarcodeStat.txt" and
// dir + "/SequenceStat.txt".
std::string barcodeStatPath(const std::string& dir);
std::string sequenceStatPath(const std::string& dir);

// The barcode set of a run: the listed barcodes, numbered 1..n, and the mismatch dictionary that maps
// every accepted barcode string to its barcode number with one hash lookup.
//
// Calling order: construct, optionally reverseComplement, createMisDict, getBarcodes (one thread);
// then any number of concurrent searchBarcdeNumber calls; finally statInfo once, after all lookups.
class OutputCommit;

class Barcode {
public:
    // Empty set: no barcodes, every lookup returns 0.
    Barcode();
    // The set used by a run: names ordered by my_compare; the k-th name is barcode k.
    explicit Barcode(const std::map<std::string, std::string>& barcodes);
    // Every accepted line of a list file, in file order (repeats included).
    explicit Barcode(std::string& path);

    Barcode(const Barcode&) = delete;
    Barcode& operator=(const Barcode&) = delete;

    // Appends every accepted line of the list file to barcodeList as (sequence, name).
    void load(std::string& path);

    // Replaces every listed sequence by its reverse complement; with 0 < split < length the first
    // `split` bases and the rest are complemented as two blocks, each kept in place.
    void reverseComplement(int split);

    // The barcode names in barcode-number order (element i is barcode i+1).
    std::vector<std::string> getBarcodes();

    // Builds the mismatch dictionary and the N mask from the barcode regions, flattened as
    // (startCycle, length, mismatchNum) per region: 3 values (single index) or 6 (dual index).
    // Returns false and leaves the dictionary untouched when the values are unusable.
    [[nodiscard]] bool createMisDict(std::vector<int>& values);

    // Decodes one barcode string: 0 undecoded, 1..n a barcode, n+1 ambiguous. Lower-case letters of
    // `seq` are turned to upper case first. When the string is no key and an N mask is set, the
    // masked region of `seq` is overwritten by N and looked up again.
    // Counts the (possibly masked) string in sequenceStat. Safe to call from many threads at once.
    int searchBarcdeNumber(std::string& seq);
    // The decoding of searchBarcdeNumber without counting (seq masked the same way); safe to call
    // from many threads at once.
    int findBarcodeNumber(std::string& seq) const;
    // Counts `count` decodings of the (masked) string seq with `result` in sequenceStat, as that
    // many searchBarcdeNumber calls would. Safe to call from many threads at once.
    void addSequenceCount(const std::string& seq, int result, unsigned long long count);
    // Adds counts of decoded strings (the possibly masked string -> its result and count) to
    // sequenceStat, one lock for the lot. Safe to call from many threads at once.
    void addSequenceCounts(const std::unordered_map<std::string, SequenceCount>& counts);
    // Counts strings that are no key (lookup result 0) by their letter codes: codes sorted
    // ascending, one entry per read. They are kept as (code, count), 16 bytes per distinct string,
    // instead of in sequenceStat, and written as their strings. Only for strings that need no mask
    // and are not counted by string too. Safe to call from many threads at once.
    void addUndecodedCodes(const std::vector<uint64_t>& sortedCodes);
    // Visits every counted string with its result and count: those of sequenceStat, then those
    // counted by code. Call after all lookups (no lock taken).
    void forEachSequence(const std::function<void(const std::string&, const SequenceCount&)>& visit) const;

    // Writes barcodeStatPath(dir) and sequenceStatPath(dir) (created under their temporary names
    // through `commit` when given). Returns 0 on success, -1 when a file cannot be opened or written.
    [[nodiscard]] int statInfo(const std::string& dir, OutputCommit* commit = nullptr);
    // The same, written to the two paths given instead.
    [[nodiscard]] int statInfo(const std::string& barcodePath, const std::string& sequencePath);

    // Appends (s followed by every x-letter suffix over N,A,C,G,T, number) to `out`, where
    // x = targetLength - length(s); nothing when x <= 0.
    void getExtSequenceForBarcode(const std::string& s, int number, int targetLength,
                                  std::vector<std::pair<std::string, int>>& out);
    // Stores `number` under every sequence; a key that is already present becomes ambiguous (-1).
    void makeHash(const std::vector<std::string>& seqs, int number,
                  std::unordered_map<std::string, int>& dict);
    // Stores `number` under every sequence, replacing whatever was there.
    void makeHashExt(const std::vector<std::string>& seqs, int number,
                     std::unordered_map<std::string, int>& dict);

    int barcodeLength = 0;  // common length L: longest sequence (map) or first entry's (file)
    std::unordered_map<std::string, int> misDict;                  // key -> barcode number, -1 ambiguous
    std::vector<std::pair<std::string, std::string>> barcodeList;  // (sequence, name); index i = barcode i+1
    std::vector<std::pair<std::string, int>> extSequences;         // working list of createMisDict
    int barcodeNum = 0;
    std::mutex statMutex;  // guards sequenceStat
    bool hasAmbiguous = false;
    char maskChar = 'N';
    int maskStart = 0;   // first masked position of a barcode string
    int maskLength = 0;  // 0: no mask
    int maskPart = 0;    // 0 none, 1 first index masked, 2 second index masked
    std::unordered_map<std::string, SequenceCount> sequenceStat;
    // The strings with no key counted by letter code (addUndecodedCodes): (code, count) sorted by
    // code, each code once. For after the counting (it waits for a running addUndecodedCodes).
    const std::vector<std::pair<uint64_t, uint64_t>>& undecodedCodes() const;

private:
    using CodeCounts = std::vector<std::pair<uint64_t, uint64_t>>;
    static CodeCounts mergeCodeCounts(const CodeCounts& a, const CodeCounts& b);
    void settleCodeRuns() const;

    // The letter-coded counts in sorted runs, each run at least twice as long as the next one, so
    // every count is merged O(log n) times however many blocks come; undecodedCodes() merges them
    // into one. Guarded by codesMutex_.
    mutable std::mutex codesMutex_;
    mutable std::vector<CodeCounts> codeRuns_;

    bool validRegions(const std::vector<int>& values) const;
    void addSingleIndexKeys(int number, const std::string& seq, int len1, int mis1);
    void addDualIndexKeys(int number, const std::string& seq, int len1, int mis1, int len2, int mis2);
    void findNMask(int len1, int len2);
    int lookup(const std::string& seq) const;
    void countSequence(const std::string& seq, int result);
};

// The keys of a barcode set's dictionary by letter code, so barcode strings are decoded and counted
// without hashing their text. Usable when no N mask applies (a key is then looked up as it is) and
// the barcode strings are short enough to code.
class BarcodeCodes {
public:
    // Takes the keys of `barcode` for strings of `stringLength` letters.
    void build(const Barcode& barcode, std::size_t stringLength);
    bool usable() const { return usable_; }
    // The entry of a letter code, or -1 when it is no key (the string then decodes to 0).
    int32_t find(uint64_t code) const { return index_.find(code); }
    std::size_t size() const { return entries_.size(); }
    const std::string& key(std::size_t entry) const { return entries_[entry].first; }
    // The decoding of the key (findBarcodeNumber's result).
    int result(std::size_t entry) const { return entries_[entry].second; }

private:
    bool usable_ = false;
    LetterCodeIndex index_;
    std::vector<std::pair<std::string, int>> entries_;
};

// Barcode strings counted by one thread through BarcodeCodes: keys per entry, other strings by
// letter code (one per read). flush adds them to the barcode statistics.
struct BarcodeCodeTally {
    std::vector<uint64_t> entryCounts;
    std::vector<uint64_t> otherCodes;

    // Counts one string: returns its decoding.
    int count(const BarcodeCodes& codes, uint64_t code) {
        const int32_t entry = codes.find(code);
        if (entry < 0) {
            otherCodes.push_back(code);
            return 0;
        }
        if (entryCounts.size() != codes.size()) entryCounts.assign(codes.size(), 0);
        ++entryCounts[std::size_t(entry)];
        return codes.result(std::size_t(entry));
    }
    // Adds the counts to `barcode`'s statistics (sorting otherCodes) and clears them.
    void flush(Barcode& barcode, const BarcodeCodes& codes);
};
