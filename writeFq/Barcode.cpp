#include "Barcode.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <unordered_set>

#include "Utils.h"
#include "outputCommit.h"

namespace {

// Letters a mismatch may introduce, in enumeration order; an N called in a read is one mismatch.
const std::string kMismatchAlphabet = "ACGTN";
// Digit letters 0..4 of the base-5 suffixes that extend a short barcode.
const char kExtensionDigits[] = {'N', 'A', 'C', 'G', 'T'};
// A barcode shorter than the set by more bases than this would need 5^x extended copies (5^8 =
// 390625 already); such an entry is reported and gets no keys instead of exhausting memory.
const int kMaxExtensionBases = 8;

// Splits one list line into its white-space separated tokens (blanks, tabs, a trailing CR).
std::vector<std::string> splitTokens(const std::string& line) {
    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

// Calls add(name, sequence) for every accepted line of a barcode list file, in file order.
// Returns false (after reporting it on standard output) when the file cannot be opened.
template <typename Add>
bool readBarcodeList(const std::string& path, Add add) {
    std::ifstream in(path);
    if (!in) {
        printf("barcodeFile: %s error!\n", path.c_str());
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#') continue;
        std::vector<std::string> tokens = splitTokens(line);
        if (tokens.size() < 2) continue;
        add(tokens[0], tokens[1]);
    }
    return true;
}

// Enumerates substitution variants. A state (sequence, steps left) that was expanded once yields
// nothing new the second time, so skipping it keeps the exact output order at a fraction of the
// cost of the plain recursion (50^k leaves for a 10-base sequence).
class MismatchEnumerator {
public:
    MismatchEnumerator(std::vector<std::string>& out, const std::string& alphabet)
        : out_(out), alphabet_(alphabet), present_(out.begin(), out.end()) {}

    void visit(std::string& seq, int k) {
        if (k < 1) {
            if (present_.insert(seq).second) out_.push_back(seq);
            return;
        }
        if (!expanded_[k].insert(seq).second) return;
        for (size_t i = 0; i < seq.size(); ++i) {
            const char original = seq[i];
            for (char c : alphabet_) {
                seq[i] = c;
                visit(seq, k - 1);
            }
            seq[i] = original;
        }
    }

private:
    std::vector<std::string>& out_;
    const std::string& alphabet_;
    std::unordered_set<std::string> present_;                            // everything in out_
    std::unordered_map<int, std::unordered_set<std::string>> expanded_;  // steps left -> states
};

std::string upperCase(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Output names the writer uses itself; a barcode of one of these names would share its file.
const char* const kFixedOutputNames[] = {"read", "undecoded", "ambiguous", "discarded", "unknown"};

std::string lowerCase(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The reason a barcode name cannot name output files, or "".
std::string badBarcodeName(const std::string& name) {
    for (const char* fixed : kFixedOutputNames) {
        if (lowerCase(name) == fixed) {
            return "is the name of a fixed output (" + std::string(fixed) + "); rename the barcode";
        }
    }
    if (name.find('/') != std::string::npos || name == "." || name == "..") {
        return "holds a path separator or is a folder name; it names output files";
    }
    return "";
}

// The first character of seq that is not a base (A, C, G, T, N in either case), or 0.
char nonBase(const std::string& seq) {
    for (char c : seq) {
        if (std::string("ACGTN").find(static_cast<char>(std::toupper(static_cast<unsigned char>(c)))) ==
            std::string::npos)
            return c;
    }
    return 0;
}

bool allMaskChar(const std::string& s, char mask) {
    return std::all_of(s.begin(), s.end(), [mask](char c) { return c == mask; });
}

}  // namespace

void load_barcode_file(std::string& path, std::map<std::string, std::string>& barcodes) {
    readBarcodeList(path, [&barcodes](const std::string& name, const std::string& seq) {
        barcodes[name] = upperCase(seq);
    });
    for (const std::string& note : duplicateSequences(barcodes)) {
        printf("barcodeFile: %s: %s\n", path.c_str(), note.c_str());
    }
}

namespace {

// What barcodeListProblem remembers of an earlier line.
struct ListedBarcode {
    int line;
    std::string name;
};

// The problem of one list line (number n) given the lines before it, or "".
std::string lineProblem(int n, const std::string& name, const std::string& seq,
                        std::map<std::string, ListedBarcode>& names, int& firstLine, std::size_t& length) {
    const std::string at = "line " + std::to_string(n) + ": ";
    const std::string nameProblem = badBarcodeName(name);
    if (!nameProblem.empty()) return at + "barcode name '" + name + "' " + nameProblem;
    const auto seen = names.find(lowerCase(name));
    if (seen != names.end()) {
        return at + "barcode name '" + name + "' repeats '" + seen->second.name + "' of line " +
               std::to_string(seen->second.line) +
               " (names must differ, also in letter case: each names its output files)";
    }
    names.emplace(lowerCase(name), ListedBarcode{n, name});
    if (const char c = nonBase(seq)) {
        return at + "barcode '" + name + "' has the sequence '" + seq + "', which holds '" +
               std::string(1, c) +
               "', not a base (A, C, G, T or N); a name with a space is read as a name and a sequence";
    }
    if (firstLine == 0) {
        firstLine = n;
        length = seq.size();
    } else if (seq.size() != length) {
        return at + "barcode '" + name + "' has " + std::to_string(seq.size()) +
               " bases, the barcode of line " + std::to_string(firstLine) + " has " + std::to_string(length) +
               "; every barcode of a list must have the same length (mark a position that is not read with "
               "N)";
    }
    return "";
}

}  // namespace

std::string barcodeListProblem(const std::string& path) {
    std::ifstream in(path);
    if (!in) return "";                          // the loader reports a list that cannot be read
    std::map<std::string, ListedBarcode> names;  // lower-case name -> first line
    int firstLine = 0;
    std::size_t length = 0;
    std::string line;
    int n = 0, count = 0;
    while (std::getline(in, line)) {
        ++n;
        if (!line.empty() && line[0] == '#') continue;
        const std::vector<std::string> tokens = splitTokens(line);
        if (tokens.size() < 2) continue;
        if (++count > kMaxBarcodes) {
            return "barcodeFile: " + path + " holds more than " + std::to_string(kMaxBarcodes) +
                   " barcodes, the most one run splits into";
        }
        const std::string why = lineProblem(n, tokens[0], tokens[1], names, firstLine, length);
        if (!why.empty()) return "barcodeFile: " + path + " " + why;
    }
    return "";
}

std::vector<std::string> duplicateSequences(const std::map<std::string, std::string>& barcodes) {
    std::map<std::string, std::vector<std::string>> namesOf;  // sequence -> names, in name order
    for (const auto& [name, seq] : barcodes)
        namesOf[seq].push_back(name);
    std::vector<std::string> notes;
    for (const auto& [seq, names] : namesOf) {
        if (names.size() < 2) continue;
        std::string list;
        for (size_t i = 0; i < names.size(); ++i) {
            list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
        }
        notes.push_back("barcodes " + list + " have the same sequence " + seq +
                        "; their reads go to the ambiguous output");
    }
    return notes;
}

void getMisSequence(std::string seq, int k, std::vector<std::string>& out, std::string alphabet) {
    MismatchEnumerator enumerator(out, alphabet);
    enumerator.visit(seq, k);
}

bool my_compare(const std::string& a, const std::string& b) {
    const int va = static_cast<int>(strtol(a.c_str(), nullptr, 10));
    const int vb = static_cast<int>(strtol(b.c_str(), nullptr, 10));
    if (va != vb) return va < vb;
    return a < b;
}

bool descending_order(std::pair<std::string, long long> a, std::pair<std::string, long long> b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
}

Barcode::Barcode() = default;

Barcode::Barcode(const std::map<std::string, std::string>& barcodes) {
    std::vector<std::string> names;
    names.reserve(barcodes.size());
    for (const auto& entry : barcodes)
        names.push_back(entry.first);
    std::sort(names.begin(), names.end(), my_compare);
    for (const std::string& name : names) {
        const std::string& seq = barcodes.at(name);
        barcodeList.emplace_back(seq, name);
        barcodeLength = std::max(barcodeLength, static_cast<int>(seq.size()));
    }
    barcodeNum = static_cast<int>(barcodeList.size());
}

Barcode::Barcode(std::string& path) {
    load(path);
    if (!barcodeList.empty()) barcodeLength = static_cast<int>(barcodeList.front().first.size());
}

void Barcode::load(std::string& path) {
    readBarcodeList(path, [this](const std::string& name, const std::string& seq) {
        barcodeList.emplace_back(upperCase(seq), name);
        ++barcodeNum;
    });
}

void Barcode::reverseComplement(int split) {
    for (auto& entry : barcodeList)
        entry.first = replace_string(entry.first, "ACGT", "TGCA", split);
}

std::vector<std::string> Barcode::getBarcodes() {
    std::vector<std::string> names;
    names.reserve(barcodeList.size());
    for (const auto& entry : barcodeList)
        names.push_back(entry.second);
    return names;
}

void Barcode::getExtSequenceForBarcode(const std::string& s, int number, int targetLength,
                                       std::vector<std::pair<std::string, int>>& out) {
    const int x = targetLength - static_cast<int>(s.size());
    if (x <= 0) return;
    uint64_t variants = 1;
    for (int d = 0; d < x; ++d)
        variants *= 5;
    std::string ext = s + std::string(x, kExtensionDigits[0]);
    for (uint64_t i = 0; i < variants; ++i) {
        uint64_t v = i;
        for (int d = x - 1; d >= 0; --d) {  // least significant digit last
            ext[s.size() + d] = kExtensionDigits[v % 5];
            v /= 5;
        }
        out.emplace_back(ext, number);
    }
}

void Barcode::makeHash(const std::vector<std::string>& seqs, int number,
                       std::unordered_map<std::string, int>& dict) {
    for (const std::string& s : seqs) {
        auto it = dict.find(s);
        if (it != dict.end()) {
            it->second = -1;
            hasAmbiguous = true;
        } else {
            dict.emplace(s, number);
        }
    }
}

void Barcode::makeHashExt(const std::vector<std::string>& seqs, int number,
                          std::unordered_map<std::string, int>& dict) {
    for (const std::string& s : seqs)
        dict[s] = number;
}

bool Barcode::validRegions(const std::vector<int>& values) const {
    if (values.size() == 3) return values[1] >= 1 && values[1] <= barcodeLength;
    if (values.size() != 6) return false;
    const int len1 = values[1];
    const int len2 = values[4];
    return len1 >= 1 && len2 >= 1 && len1 <= barcodeLength && len2 <= barcodeLength &&
           len1 + len2 == barcodeLength;
}

bool Barcode::createMisDict(std::vector<int>& values) {
    if (!validRegions(values)) return false;
    misDict.clear();
    hasAmbiguous = false;
    maskChar = 'N';
    maskStart = maskLength = maskPart = 0;
    const bool dual = values.size() == 6;
    const int len1 = values[1];
    const int mis1 = values[2];
    for (size_t i = 0; i < barcodeList.size(); ++i) {
        const int number = static_cast<int>(i) + 1;
        extSequences.clear();
        if (dual)
            addDualIndexKeys(number, barcodeList[i].first, len1, mis1, values[4], values[5]);
        else
            addSingleIndexKeys(number, barcodeList[i].first, len1, mis1);
    }
    extSequences.clear();
    extSequences.shrink_to_fit();
    if (dual) findNMask(len1, values[4]);
    return true;
}

// Single index: the keys are the mismatch variants of the first len1 bases. A barcode shorter than
// the set is first extended by every possible suffix; its keys take over (without ambiguity
// marking) whatever earlier barcodes stored under them.
void Barcode::addSingleIndexKeys(int number, const std::string& seq, int len1, int mis1) {
    std::vector<std::string> keys;
    if (static_cast<int>(seq.size()) >= barcodeLength) {
        getMisSequence(seq.substr(0, len1), mis1, keys, kMismatchAlphabet);
        makeHash(keys, number, misDict);
        return;
    }
    if (barcodeLength - static_cast<int>(seq.size()) > kMaxExtensionBases) {
        printf("barcode %s (%s) is more than %d bases shorter than the other barcodes: it gets no keys\n",
               barcodeList[number - 1].second.c_str(), seq.c_str(), kMaxExtensionBases);
        return;
    }
    getExtSequenceForBarcode(seq, number, barcodeLength, extSequences);
    // Extensions sharing their first len1 bases give the same keys; enumerate each prefix once.
    std::unordered_set<std::string> donePrefixes;
    for (const auto& ext : extSequences) {
        std::string prefix = ext.first.substr(0, len1);
        if (!donePrefixes.insert(prefix).second) continue;
        keys.clear();
        getMisSequence(prefix, mis1, keys, kMismatchAlphabet);
        makeHashExt(keys, number, misDict);
    }
}

// Dual index: every first-index variant (up to mis1 substitutions) joined with every second-index
// variant (up to mis2). A sequence shorter than both indexes cannot be cut and gets no keys.
void Barcode::addDualIndexKeys(int number, const std::string& seq, int len1, int mis1, int len2, int mis2) {
    if (static_cast<int>(seq.size()) < barcodeLength) {
        printf("barcode %s (%s) is shorter than the %d bases of the dual index: it gets no keys\n",
               barcodeList[number - 1].second.c_str(), seq.c_str(), barcodeLength);
        return;
    }
    std::vector<std::string> first;
    std::vector<std::string> second;
    getMisSequence(seq.substr(0, len1), mis1, first, kMismatchAlphabet);
    getMisSequence(seq.substr(len1, len2), mis2, second, kMismatchAlphabet);
    std::vector<std::string> combined;
    combined.reserve(first.size() * second.size());
    for (const std::string& x : first)
        for (const std::string& y : second)
            combined.push_back(x + y);
    makeHash(combined, number, misDict);
}

// The first barcode whose first index (or else second index) is all N selects the region that a
// lookup masks when its string is no key. Sequences shorter than the first index take no part.
void Barcode::findNMask(int len1, int len2) {
    for (const auto& entry : barcodeList) {
        const std::string& seq = entry.first;
        if (static_cast<int>(seq.size()) < len1) continue;
        if (allMaskChar(seq.substr(0, len1), maskChar)) {
            maskStart = 0;
            maskLength = len1;
            maskPart = 1;
            return;
        }
        if (allMaskChar(seq.substr(len1), maskChar)) {
            maskStart = len1;
            maskLength = len2;
            maskPart = 2;
            return;
        }
    }
}

// Returns the lookup result of one key: -2 when absent, else 1..n or n+1 for ambiguous.
int Barcode::lookup(const std::string& seq) const {
    auto it = misDict.find(seq);
    if (it == misDict.end()) return -2;
    return it->second == -1 ? barcodeNum + 1 : it->second;
}

void Barcode::countSequence(const std::string& seq, int result) {
    std::lock_guard<std::mutex> lock(statMutex);
    auto it = sequenceStat.try_emplace(seq, SequenceCount{result, 0}).first;
    ++it->second.count;
}

int Barcode::searchBarcdeNumber(std::string& seq) {
    if (seq.empty()) return 0;
    const int result = findBarcodeNumber(seq);
    countSequence(seq, result);
    return result;
}

void Barcode::addSequenceCount(const std::string& seq, int result, unsigned long long count) {
    std::lock_guard<std::mutex> lock(statMutex);
    auto it = sequenceStat.try_emplace(seq, SequenceCount{result, 0}).first;
    it->second.count += count;
}

void Barcode::addSequenceCounts(const std::unordered_map<std::string, SequenceCount>& counts) {
    std::lock_guard<std::mutex> lock(statMutex);
    for (const auto& [seq, c] : counts) {
        auto it = sequenceStat.try_emplace(seq, SequenceCount{c.barcodeNumber, 0}).first;
        it->second.count += c.count;
    }
}

uint64_t barcodeLetterCode(const std::string& text) {
    uint64_t code = 1;
    for (char ch : text)
        code = code * 5 + baseLetterDigit(ch);
    return code;
}

void LetterCodeIndex::build(const std::vector<uint64_t>& codes) {
    unsigned bits = 1;
    while ((std::size_t(1) << bits) < 2 * codes.size())
        ++bits;
    slots_.assign(std::size_t(1) << bits, Slot());
    mask_ = slots_.size() - 1;
    shift_ = 64 - bits;
    entries_ = 0;
    for (std::size_t e = 0; e < codes.size(); ++e) {
        std::size_t i = slotOf(codes[e]);
        while (slots_[i].entry >= 0 && slots_[i].code != codes[e])
            i = (i + 1) & mask_;
        if (slots_[i].entry >= 0) continue;
        slots_[i] = Slot{codes[e], int32_t(e)};
        ++entries_;
    }
}

namespace {

// The letters of a letter code, spelled out in a buffer of its own.
class SpelledCode {
public:
    explicit SpelledCode(uint64_t code = 1) {
        for (; code > 1; code /= 5)
            letters_[--first_] = "NACGT"[code % 5];
    }
    std::string_view view() const { return std::string_view(letters_ + first_, sizeof letters_ - first_); }

private:
    char letters_[32];  // a 64-bit code holds at most 27 letters
    std::size_t first_ = sizeof letters_;
};

}  // namespace

std::string barcodeOfLetterCode(uint64_t code) {
    return std::string(SpelledCode(code).view());
}

Barcode::CodeCounts Barcode::mergeCodeCounts(const CodeCounts& a, const CodeCounts& b) {
    CodeCounts merged;
    merged.reserve(a.size() + b.size());
    auto x = a.begin(), y = b.begin();
    while (x != a.end() || y != b.end()) {
        if (y == b.end() || (x != a.end() && x->first < y->first)) {
            merged.push_back(*x++);
        } else if (x == a.end() || y->first < x->first) {
            merged.push_back(*y++);
        } else {
            merged.emplace_back(x->first, x->second + y->second);
            ++x, ++y;
        }
    }
    return merged;
}

void Barcode::addUndecodedCodes(const std::vector<uint64_t>& sortedCodes) {
    if (sortedCodes.empty()) return;
    // The block's codes as (code, count): a run of its own, merged with the runs before it while
    // they are not twice its size.
    CodeCounts block;
    for (std::size_t i = 0; i < sortedCodes.size();) {
        std::size_t j = i;
        while (j < sortedCodes.size() && sortedCodes[j] == sortedCodes[i])
            ++j;
        block.emplace_back(sortedCodes[i], j - i);
        i = j;
    }
    std::lock_guard<std::mutex> lock(codesMutex_);
    codeRuns_.push_back(std::move(block));
    while (codeRuns_.size() >= 2 && codeRuns_[codeRuns_.size() - 2].size() <= 2 * codeRuns_.back().size()) {
        CodeCounts merged = mergeCodeCounts(codeRuns_[codeRuns_.size() - 2], codeRuns_.back());
        codeRuns_.pop_back();
        codeRuns_.back().swap(merged);
    }
}

// Merges every run into one; under codesMutex_.
void Barcode::settleCodeRuns() const {
    while (codeRuns_.size() >= 2) {
        CodeCounts merged = mergeCodeCounts(codeRuns_[codeRuns_.size() - 2], codeRuns_.back());
        codeRuns_.pop_back();
        codeRuns_.back().swap(merged);
    }
}

const std::vector<std::pair<uint64_t, uint64_t>>& Barcode::undecodedCodes() const {
    static const CodeCounts none;
    std::lock_guard<std::mutex> lock(codesMutex_);
    settleCodeRuns();
    return codeRuns_.empty() ? none : codeRuns_.front();
}

void Barcode::forEachSequence(
    const std::function<void(const std::string&, const SequenceCount&)>& visit) const {
    for (const auto& [seq, c] : sequenceStat)
        visit(seq, c);
    for (const auto& [code, count] : undecodedCodes())
        visit(barcodeOfLetterCode(code), SequenceCount{0, count});
}

int Barcode::findBarcodeNumber(std::string& seq) const {
    if (seq.empty()) return 0;
    // Soft-masked reads carry lower-case bases; they match (and are counted) as upper case.
    for (char& c : seq) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    int result = lookup(seq);
    // The mask replaces the region by maskLength N's even when the string ends inside it, so a
    // read whose masked index was cut short still reaches the single-index entry.
    if (result == -2 && maskLength > 0 && seq.size() >= static_cast<size_t>(maskStart)) {
        seq.replace(maskStart, maskLength, maskLength, maskChar);
        result = lookup(seq);
    }
    if (result == -2) result = 0;
    return result;
}

namespace {

// Read counts gathered from the sequence counts; index r of `total` is lookup result r (0..n+1).
struct BarcodeTotals {
    unsigned long long all = 0;      // T: every counted lookup
    unsigned long long decoded = 0;  // D: results 1..n
    std::vector<unsigned long long> total;
};

BarcodeTotals sumCounts(const Barcode& set) {
    BarcodeTotals t;
    t.total.assign(static_cast<size_t>(set.barcodeNum) + 2, 0);
    const auto add = [&t, &set](const SequenceCount& c) {
        t.all += c.count;
        if (c.barcodeNumber >= 0 && c.barcodeNumber <= set.barcodeNum + 1)
            t.total[c.barcodeNumber] += c.count;
        if (c.barcodeNumber >= 1 && c.barcodeNumber <= set.barcodeNum) t.decoded += c.count;
    };
    // As forEachSequence visits them, without spelling out the coded strings.
    for (const auto& [seq, c] : set.sequenceStat)
        if (!seq.empty()) add(c);
    for (const auto& [code, count] : set.undecodedCodes())
        if (code > 1) add(SequenceCount{0, count});
    return t;
}

// Percentage of all reads, rounded to single precision as BarcodeStat.txt prints it; 0 without reads.
float barcodePercentage(unsigned long long count, unsigned long long all) {
    if (all == 0) return 0.0f;
    return static_cast<float>(static_cast<double>(count) / static_cast<double>(all) * 100.0);
}

// Reads of barcode `number` whose string was exactly its listed sequence.
unsigned long long exactCount(const Barcode& set, int number) {
    auto it = set.sequenceStat.find(set.barcodeList[number - 1].first);
    if (it == set.sequenceStat.end() || it->second.barcodeNumber != number) return 0;
    return it->second.count;
}

void writeBarcodeStat(FILE* out, const Barcode& set, const BarcodeTotals& t) {
    fprintf(out, "#Barcode\t Correct\t Corrected\t Total\t Percentage(%%)\n");
    unsigned long long correctSum = 0;
    unsigned long long correctedSum = 0;
    for (int number = 1; number <= set.barcodeNum; ++number) {
        const unsigned long long total = t.total[number];
        if (total == 0) continue;
        const unsigned long long correct = exactCount(set, number);
        correctSum += correct;
        correctedSum += total - correct;
        fprintf(out, "barcode%s\t %llu\t %llu\t %llu\t %f\n", set.barcodeList[number - 1].second.c_str(),
                correct, total - correct, total, barcodePercentage(total, t.all));
    }
    fprintf(out, "Total\t %llu\t %llu\t %llu\t %f\n", correctSum, correctedSum, t.decoded,
            barcodePercentage(t.decoded, t.all));
}

// The first 8 bytes of a string as a big-endian number (zero-padded): ordering by it agrees with
// ordering the strings, so equal keys alone need a string comparison.
uint64_t leadingBytesKey(std::string_view s) {
    uint64_t key = 0;
    for (std::size_t i = 0; i < 8; ++i)
        key = key << 8 | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
    return key;
}

// Rows of every string counted (as forEachSequence visits them), count descending, then sequence
// ascending. The coded strings are spelled out only to be compared on a tie and to be written.
void writeSequenceStat(FILE* out, const Barcode& set, const BarcodeTotals& t) {
    fprintf(out, "#Sequence\t Barcode\t Count\t Percentage(%%)\n");
    const auto& codes = set.undecodedCodes();
    std::vector<std::pair<const std::string*, SequenceCount>> named;  // then the codes
    named.reserve(set.sequenceStat.size());
    for (const auto& [seq, c] : set.sequenceStat)
        if (!seq.empty() && c.count != 0) named.emplace_back(&seq, c);
    struct Order {
        unsigned long long count;
        uint64_t key;
        std::size_t row;  // named[row], or codes[row - named.size()]
    };
    std::vector<Order> order;
    order.reserve(named.size() + codes.size());
    for (std::size_t i = 0; i < named.size(); ++i)
        order.push_back(Order{named[i].second.count, leadingBytesKey(*named[i].first), i});
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const auto& [code, count] = codes[i];
        if (code > 1 && count != 0)
            order.push_back(Order{count, leadingBytesKey(SpelledCode(code).view()), named.size() + i});
    }
    const auto seqOf = [&named, &codes](std::size_t row, SpelledCode& spelled) -> std::string_view {
        if (row < named.size()) return *named[row].first;
        spelled = SpelledCode(codes[row - named.size()].first);
        return spelled.view();
    };
    std::sort(order.begin(), order.end(), [&seqOf](const Order& a, const Order& b) {
        if (a.count != b.count) return a.count > b.count;
        if (a.key != b.key) return a.key < b.key;
        SpelledCode spelledA, spelledB;
        return seqOf(a.row, spelledA) < seqOf(b.row, spelledB);
    });
    // Lines are put together here and written in large pieces; the percentage is formatted once
    // per count (rows come by count).
    constexpr std::size_t kFlushBytes = std::size_t(1) << 20;
    std::string text;
    text.reserve(kFlushBytes + 4096);
    char percentage[64] = "";
    unsigned long long percentageOf = 0;
    bool formatted = false;
    SpelledCode spelled;
    for (const Order& o : order) {
        const int r = o.row < named.size() ? named[o.row].second.barcodeNumber : 0;
        if (!formatted || o.count != percentageOf) {
            const double pct = static_cast<double>(o.count) / static_cast<double>(t.all) * 100.0;
            std::snprintf(percentage, sizeof percentage, "%f", pct);
            percentageOf = o.count;
            formatted = true;
        }
        text += seqOf(o.row, spelled);
        if (r >= 1 && r <= set.barcodeNum)
            text.append("\t barcode").append(set.barcodeList[static_cast<std::size_t>(r - 1)].second);
        else if (r == set.barcodeNum + 1)
            text += "\t ambiguous";
        else
            text += "\t undecoded";
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, o.count).ptr;
        text += "\t ";
        text.append(digits, end);
        text += "\t ";
        text += percentage;
        text += '\n';
        if (text.size() >= kFlushBytes) {
            fwrite(text.data(), 1, text.size(), out);
            text.clear();
        }
    }
    fwrite(text.data(), 1, text.size(), out);
}

// Closes a statistics file; returns false (after reporting it) when a write or the close failed.
bool closeStatFile(FILE* f, const std::string& path) {
    const bool writeFailed = ferror(f) != 0;
    const bool closeFailed = fclose(f) != 0;
    if (!writeFailed && !closeFailed) return true;
    printf("ERROR: fail to write the barcode statistic file: %s\n", path.c_str());
    return false;
}

}  // namespace

std::string barcodeStatPath(const std::string& dir) {
    return dir + "/BarcodeStat.txt";
}

std::string sequenceStatPath(const std::string& dir) {
    return dir + "/SequenceStat.txt";
}

int Barcode::statInfo(const std::string& dir, OutputCommit* commit) {
    const std::string barcodePath = barcodeStatPath(dir);
    const std::string sequencePath = sequenceStatPath(dir);
    if (commit == nullptr) return statInfo(barcodePath, sequencePath);
    return statInfo(commit->add(barcodePath), commit->add(sequencePath));
}

int Barcode::statInfo(const std::string& barcodePath, const std::string& sequencePath) {
    FILE* barcodeFile = fopen(barcodePath.c_str(), "w");
    FILE* sequenceFile = fopen(sequencePath.c_str(), "w");
    if (barcodeFile == nullptr || sequenceFile == nullptr) {
        printf("ERROR: fail to open the barcode statistic file: %s\n", barcodePath.c_str());
        if (barcodeFile != nullptr) fclose(barcodeFile);
        if (sequenceFile != nullptr) fclose(sequenceFile);
        return -1;
    }
    {
        // Lookups have finished by contract; the lock only makes a late one harmless.
        std::lock_guard<std::mutex> lock(statMutex);
        const BarcodeTotals totals = sumCounts(*this);
        writeBarcodeStat(barcodeFile, *this, totals);
        writeSequenceStat(sequenceFile, *this, totals);
    }
    const bool barcodeOk = closeStatFile(barcodeFile, barcodePath);
    const bool sequenceOk = closeStatFile(sequenceFile, sequencePath);
    return barcodeOk && sequenceOk ? 0 : -1;
}

void BarcodeCodes::build(const Barcode& barcode, std::size_t stringLength) {
    index_ = LetterCodeIndex();
    entries_.clear();
    usable_ = barcode.maskLength == 0 && stringLength <= kMaxCodedLetters && !barcode.misDict.empty();
    if (!usable_) return;
    std::vector<uint64_t> codes;
    codes.reserve(barcode.misDict.size());
    for (const auto& [key, number] : barcode.misDict) {
        std::string k = key;
        const int result = barcode.findBarcodeNumber(k);
        codes.push_back(barcodeLetterCode(key));
        entries_.emplace_back(key, result);
    }
    index_.build(codes);
}

void BarcodeCodeTally::flush(Barcode& barcode, const BarcodeCodes& codes) {
    for (std::size_t i = 0; i < entryCounts.size() && i < codes.size(); ++i) {
        if (entryCounts[i] == 0) continue;
        barcode.addSequenceCount(codes.key(i), codes.result(i), entryCounts[i]);
        entryCounts[i] = 0;
    }
    std::sort(otherCodes.begin(), otherCodes.end());
    barcode.addUndecodedCodes(otherCodes);
    otherCodes.clear();
}
