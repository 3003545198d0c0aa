// libFuzzer target: the barcode list reader, the barcode set and its mismatch dictionary.
//
// Input layout: 6 settings bytes, then the list file; a NUL byte in the file part ends the file
// and starts the lookups (one barcode string per line). Without it the listed sequences and some
// altered copies are looked up.
//   0  bit 0 dual index, bit 1 reverse complement
//   1  length of the (first) index    2  its mismatches (0-2)
//   3  bit 7 set: length of the second index from bits 0-6 (usually unusable), else the rest
//   4  mismatches of the second index (0-2)    5  reverse-complement split point
// Sets whose dictionary would grow past kMaxKeys are only read, not turned into a dictionary.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Barcode.h"
#include "fuzzCommon.h"

namespace {

constexpr double kMaxKeys = 20000;
constexpr size_t kMaxLookups = 64;

// Keys getMisSequence makes at most for a sequence of `len` letters and `k` mismatches.
double variants(int len, int k) {
    double total = 0, choose = 1, power = 1;
    for (int i = 0; i <= k && i <= len; ++i) {
        total += choose * power;
        choose = choose * (len - i) / (i + 1);
        power *= 5;
    }
    return total;
}

// An upper bound of the dictionary size, counting the extensions of short barcodes.
double estimatedKeys(const std::map<std::string, std::string>& barcodes, int L,
                     const std::vector<int>& v) {
    const bool dual = v.size() == 6;
    double keys = 0;
    for (const auto& entry : barcodes) {
        const int n = static_cast<int>(entry.second.size());
        if (dual) {
            keys += variants(v[1], v[2]) * variants(std::max(v[4], 0), v[5]);
        } else if (n >= L) {
            keys += variants(v[1], v[2]);
        } else if (L - n <= 8) {
            const int extended = std::max(0, std::min(v[1], L) - n);
            double prefixes = 1;
            for (int i = 0; i < extended; ++i) prefixes *= 5;
            keys += prefixes * variants(v[1], v[2]) + std::pow(5.0, L - n);
        }
    }
    return keys;
}

struct Settings {
    bool dual = false;
    bool reverse = false;
    uint8_t len1 = 0, mis1 = 0, len2 = 0, mis2 = 0, split = 0;
};

Settings takeSettings(fuzz::ByteTaker& in) {
    Settings s;
    const uint8_t mode = in.byte();
    s.dual = mode & 1;
    s.reverse = mode & 2;
    s.len1 = in.byte();
    s.mis1 = in.byte() % 3;
    s.len2 = in.byte();
    s.mis2 = in.byte() % 3;
    s.split = in.byte() % 16;
    return s;
}

// Barcode regions for a set of common length L, flattened as createMisDict takes them.
std::vector<int> regions(const Settings& s, int L) {
    const int len1 = s.len1 % (std::max(L, 1) + 1);
    if (!s.dual) return {1, len1, s.mis1};
    const int len2 = (s.len2 & 0x80) ? (s.len2 & 0x7F) % 16 : L - len1;
    return {1, len1, s.mis1, 1 + len1, len2, s.mis2};
}

std::vector<std::string> lookups(const uint8_t* text, size_t size, const Barcode& set) {
    std::vector<std::string> out;
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(text, 0, size));
    if (nul) {
        std::string rest(reinterpret_cast<const char*>(nul + 1), size - size_t(nul + 1 - text));
        size_t start = 0;
        while (start <= rest.size() && out.size() < kMaxLookups) {
            size_t end = rest.find('\n', start);
            if (end == std::string::npos) end = rest.size();
            out.push_back(rest.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }
    for (const auto& entry : set.barcodeList) {
        if (out.size() >= kMaxLookups) break;
        const std::string& s = entry.first;
        out.push_back(s);
        if (s.empty()) continue;
        std::string changed = s;
        changed[s.size() / 2] = changed[s.size() / 2] == 'A' ? 'C' : 'A';
        out.push_back(changed);
        changed[0] = 'N';
        out.push_back(changed);
        out.push_back(s.substr(0, s.size() - 1));
        out.push_back(s + "G");
    }
    return out;
}

void checkList(const std::map<std::string, std::string>& barcodes) {
    for (const auto& [name, seq] : barcodes) {
        FUZZ_CHECK(!name.empty() && !seq.empty(), "empty name or sequence");
        for (char c : name + seq) FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(c)), "blank in " + name);
    }
}

void lookUp(Barcode& set, const std::vector<std::string>& keys, bool exactFound, int mismatches) {
    for (std::string key : keys) {
        const std::string asked = key;
        const int r = set.searchBarcdeNumber(key);
        FUZZ_CHECK(r >= 0 && r <= set.barcodeNum + 1, "lookup result " + std::to_string(r));
        FUZZ_CHECK(key.size() >= asked.size(), "lookup shortened " + asked);
    }
    if (!exactFound) return;
    // With one full-length index and no short barcodes, every listed sequence is a key, unless
    // mismatches are allowed and none of its letters is one a mismatch step may write back (as
    // in a lower-case list): then every key differs from it.
    for (const auto& entry : set.barcodeList) {
        std::string key = entry.first;
        if (mismatches > 0 && key.find_first_of("ACGTN") == std::string::npos) continue;
        FUZZ_CHECK(set.searchBarcdeNumber(key) != 0, "listed sequence " + entry.first + " not found");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MemFile file;
    fuzz::ByteTaker in(data, size);
    const Settings settings = takeSettings(in);
    const uint8_t* text = in.rest();
    const size_t textSize = in.restSize();
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(text, 0, textSize));
    std::string path = file.hold(text, nul ? size_t(nul - text) : textSize);

    std::map<std::string, std::string> barcodes;
    load_barcode_file(path, barcodes);
    checkList(barcodes);
    Barcode fromFile(path);
    FUZZ_CHECK(fromFile.barcodeList.size() >= barcodes.size(), "list and map disagree");
    FUZZ_CHECK(fromFile.barcodeNum == static_cast<int>(fromFile.barcodeList.size()), "barcode count");

    Barcode set(barcodes);
    FUZZ_CHECK(set.getBarcodes().size() == barcodes.size(), "names");
    const bool dual = settings.dual;
    std::vector<int> v = regions(settings, set.barcodeLength);
    if (settings.reverse) set.reverseComplement(settings.split);
    if (barcodes.size() > 96 || set.barcodeLength > 32 || estimatedKeys(barcodes, set.barcodeLength, v) > kMaxKeys)
        return 0;
    if (!set.createMisDict(v)) return 0;
    bool allFull = true;
    for (const auto& entry : set.barcodeList) allFull = allFull && int(entry.first.size()) == set.barcodeLength;
    lookUp(set, lookups(text, textSize, set), !dual && allFull && v[1] == set.barcodeLength, v[2]);
    FUZZ_CHECK(set.statInfo(fuzz::scratchDir()) == 0, "statistics files");
    return 0;
}
