/*
 * Checks a barcode list for pairs too close to tell apart, and suggests why reads failed to
 * decode. IndexLayout splits each barcode into consecutive index regions, using the lengths and
 * mismatch budgets of splitInfo, and every distance is a Hamming distance taken region by region.
 * barcodePreflight compares every pair once, and preflightWarnings turns its result into text
 * lines. tallyBarcodes sums a Barcode's per-sequence statistics into counts per barcode and keeps
 * the most frequent undecoded strings. It then asks undecodedHint for a reason for each one, and
 * undecodedHint tries a fixed series of tests in order.
 */
#include "barcodeDiagnosis.h"

#include <algorithm>
#include <functional>
#include <sstream>

#include "Barcode.h"
#include "Utils.h"

// The start of region r is the sum of the lengths before it: with lengths {8, 8}, region 1 starts
// at 8. An r past the last region gives the total length.
int IndexLayout::offset(std::size_t r) const {
    int at = 0;
    for (std::size_t i = 0; i < r && i < lengths.size(); ++i)
        at += lengths[i];
    return at;
}

IndexLayout indexLayout(const std::vector<splitInfo>& regions) {
    IndexLayout layout;
    for (const splitInfo& r : regions) {
        // Negative lengths and budgets are clamped to 0, so offsets never decrease and budget
        // checks never go below zero.
        layout.lengths.push_back(std::max(r.length, 0));
        layout.budgets.push_back(std::max(r.mismatchNum, 0));
    }
    return layout;
}

int hammingDistance(const std::string& a, const std::string& b, int from, int length) {
    int d = 0;
    // Only positions present in both strings are compared, so missing positions of a shorter
    // string count as matches. A negative from is raised to 0.
    const int end = std::min({from + length, static_cast<int>(a.size()), static_cast<int>(b.size())});
    for (int i = std::max(from, 0); i < end; ++i)
        d += a[i] != b[i];
    return d;
}

namespace {

std::string regionName(std::size_t r, const IndexLayout& layout) {
    return layout.size() > 1 ? "index " + std::to_string(r + 1) : "the barcode";
}

// Distances of a and b per region; true when every region is within twice its budget.
bool closeInEveryRegion(const std::string& a, const std::string& b, const IndexLayout& layout,
                        std::vector<int>& distances) {
    distances.assign(layout.size(), 0);
    bool close = true;
    for (std::size_t r = 0; r < layout.size(); ++r) {
        distances[r] = hammingDistance(a, b, layout.offset(r), layout.lengths[r]);
        // Twice the budget is the test because a read can then lie within budget of both barcodes.
        // With budget 1 and a distance of 2, a read one mismatch from each is possible.
        close = close && distances[r] <= 2 * layout.budgets[r];
    }
    return close;
}

}  // namespace

BarcodePreflight barcodePreflight(const std::vector<std::pair<std::string, std::string>>& barcodes,
                                  const IndexLayout& layout) {
    BarcodePreflight out;
    // checked is false when there are no regions. minDistance stays -1 for every region when the
    // list holds fewer than two barcodes.
    out.checked = layout.size() > 0;
    out.minDistance.assign(layout.size(), -1);
    std::vector<int> distances;
    for (std::size_t i = 0; i < barcodes.size(); ++i) {
        for (std::size_t j = i + 1; j < barcodes.size(); ++j) {
            const std::string& a = barcodes[i].second;
            const std::string& b = barcodes[j].second;
            const bool close = closeInEveryRegion(a, b, layout, distances);
            // The minimum per region is updated for every pair, whether or not the pair is close.
            for (std::size_t r = 0; r < layout.size(); ++r)
                if (out.minDistance[r] < 0 || distances[r] < out.minDistance[r])
                    out.minDistance[r] = distances[r];
            if (!close) continue;
            ++out.closePairCount;
            // Every close pair is counted, but only the first kMaxClosePairs are stored; the
            // distance of a stored pair is the sum over its regions.
            if (out.closePairs.size() >= BarcodePreflight::kMaxClosePairs) continue;
            ClosePair pair{barcodes[i].first, a, barcodes[j].first, b, distances, 0};
            for (int d : distances)
                pair.distance += d;
            out.closePairs.push_back(std::move(pair));
        }
    }
    return out;
}

std::vector<std::string> preflightWarnings(const BarcodePreflight& preflight, const IndexLayout& layout,
                                           std::size_t maxLines) {
    std::vector<std::string> lines;
    for (const ClosePair& p : preflight.closePairs) {
        // At most maxLines lines name a pair. One extra line gives the count of close pairs not
        // printed, including those that were never stored.
        if (lines.size() >= maxLines) break;
        std::ostringstream os;
        os << "barcodes " << p.name1 << " (" << p.sequence1 << ") and " << p.name2 << " (" << p.sequence2
           << ") differ in " << p.distance << (p.distance == 1 ? " base" : " bases");
        if (layout.size() > 1) {
            os << " (";
            for (std::size_t r = 0; r < p.distances.size(); ++r)
                os << (r ? ", " : "") << regionName(r, layout) << ": " << p.distances[r];
            os << ")";
        }
        os << "; with ";
        for (std::size_t r = 0; r < layout.size(); ++r)
            os << (r ? " and " : "") << layout.budgets[r];
        os << (layout.size() > 1 ? " mismatches allowed per index" : " mismatch(es) allowed")
           << ", reads between them may be ambiguous";
        lines.push_back(os.str());
    }
    if (preflight.closePairCount > lines.size()) {
        lines.push_back("... and " + std::to_string(preflight.closePairCount - lines.size()) +
                        " more pairs of barcodes as close (listed in the run report)");
    }
    return lines;
}

// ---- Undecoded diagnosis ----

namespace {

using Listed = std::vector<std::pair<std::string, std::string>>;  // (sequence, name)

// True when seq is within every region's budget of candidate, regions laid out by `layout`.
bool withinBudget(const std::string& seq, const std::string& candidate, const IndexLayout& layout) {
    for (std::size_t r = 0; r < layout.size(); ++r)
        if (hammingDistance(seq, candidate, layout.offset(r), layout.lengths[r]) > layout.budgets[r])
            return false;
    return true;
}

// Region r of seq against region r of candidate moved by `shift` cycles: shift +1 means the
// barcode starts one cycle after the region (the region reads one base before it), -1 one before.
int shiftedDistance(const std::string& seq, const std::string& candidate, const IndexLayout& layout,
                    std::size_t r, int shift) {
    // A region shorter than two bases, or not fully present in both strings, returns len + 1,
    // which fails every budget of len or less.
    const int at = layout.offset(r), len = layout.lengths[r];
    if (len < 2 || static_cast<int>(seq.size()) < at + len || static_cast<int>(candidate.size()) < at + len)
        return len + 1;
    // Shift +1 compares bases 1 to len-1 of the read's region with bases 0 to len-2 of the
    // candidate's; shift -1 does the reverse. Only len - 1 bases are compared because one base on
    // each side has no partner.
    const std::string s = shift > 0 ? seq.substr(at + 1, len - 1) : seq.substr(at, len - 1);
    const std::string c = shift > 0 ? candidate.substr(at, len - 1) : candidate.substr(at + 1, len - 1);
    return hammingDistance(s, c, 0, len - 1);
}

// The first listed barcode for which `matches(sequence)` holds, or nullptr.
const std::pair<std::string, std::string>* firstMatch(
    const Listed& listed, const std::function<bool(const std::string&)>& matches) {
    for (const auto& entry : listed)
        if (matches(entry.first)) return &entry;
    return nullptr;
}

std::string reverseComplementHint(const std::string& seq, const Listed& listed, const IndexLayout& layout,
                                  bool reversed) {
    // With two or more regions, the first region and the remainder are reverse-complemented
    // separately, each staying in place. With one region, split 0 reverses the whole barcode.
    const int split = layout.size() >= 2 ? layout.lengths[0] : 0;
    const auto* hit = firstMatch(listed, [&](const std::string& s) {
        return withinBudget(seq, replace_string(s, "ACGT", "TGCA", split), layout);
    });
    if (hit == nullptr) return std::string();
    return reversed ? "barcode " + hit->second + " as listed, not its reverse complement: try without -r"
                    : "reverse complement of barcode " + hit->second + ": try -r";
}

std::string swappedHint(const std::string& seq, const Listed& listed, const IndexLayout& layout) {
    if (layout.size() != 2) return std::string();
    const int len1 = layout.lengths[0];
    IndexLayout swapped;
    swapped.lengths = {layout.lengths[1], layout.lengths[0]};
    swapped.budgets = {layout.budgets[1], layout.budgets[0]};
    const auto* hit = firstMatch(listed, [&](const std::string& s) {
        // A barcode no longer than the first region is skipped, which also keeps substr(len1) from
        // throwing. For the rest the indexes are exchanged, so AAAA+CC with len1 4 becomes CC+AAAA
        // and is compared under the exchanged lengths and budgets.
        return static_cast<int>(s.size()) > len1 &&
               withinBudget(seq, s.substr(len1) + s.substr(0, len1), swapped);
    });
    if (hit == nullptr) return std::string();
    return "the two indexes of barcode " + hit->second + " swapped: index regions in the other order?";
}

std::string shiftHint(const std::string& seq, const Listed& listed, const IndexLayout& layout) {
    // Shift +1 is tried before -1. A barcode passes when each region is within budget either
    // aligned or shifted, and at least one region needs the shift, so an aligned match never
    // produces this hint.
    for (int shift : {1, -1}) {
        const auto* hit = firstMatch(listed, [&](const std::string& s) {
            bool anyShifted = false;
            for (std::size_t r = 0; r < layout.size(); ++r) {
                const bool aligned =
                    hammingDistance(seq, s, layout.offset(r), layout.lengths[r]) <= layout.budgets[r];
                const bool shifted = shiftedDistance(seq, s, layout, r, shift) <= layout.budgets[r];
                if (!aligned && !shifted) return false;
                anyShifted = anyShifted || !aligned;
            }
            return anyShifted;
        });
        if (hit != nullptr)
            return "barcode " + hit->second + " one cycle " + (shift > 0 ? "later" : "earlier") +
                   ": region shifted by one cycle? (start " + (shift > 0 ? "+1" : "-1") + ")";
    }
    return std::string();
}

// Dual index: names of the barcodes whose region r alone is within budget.
std::vector<std::string> regionMatches(const std::string& seq, const Listed& listed,
                                       const IndexLayout& layout, std::size_t r) {
    std::vector<std::string> names;
    for (const auto& [s, name] : listed)
        if (static_cast<int>(s.size()) >= layout.offset(r) + layout.lengths[r] &&
            hammingDistance(seq, s, layout.offset(r), layout.lengths[r]) <= layout.budgets[r])
            names.push_back(name);
    return names;
}

std::string namesText(const std::vector<std::string>& names) {
    // names must not be empty; oneIndexHint checks this before every call.
    std::string text = "barcode " + names[0];
    if (names.size() > 1) text += " (and " + std::to_string(names.size() - 1) + " more)";
    return text;
}

std::string oneIndexHint(const std::string& seq, const Listed& listed, const IndexLayout& layout) {
    if (layout.size() != 2) return std::string();
    const std::vector<std::string> first = regionMatches(seq, listed, layout, 0);
    const std::vector<std::string> second = regionMatches(seq, listed, layout, 1);
    if (!first.empty() && !second.empty())
        return "index 1 of " + namesText(first) + " with index 2 of " + namesText(second) +
               ": a pair not in the list";
    if (!first.empty()) return "index 1 matches " + namesText(first) + ", index 2 matches none";
    if (!second.empty()) return "index 2 matches " + namesText(second) + ", index 1 matches none";
    return std::string();
}

std::string noCallHint(const std::string& seq, const IndexLayout& layout) {
    // 'N' calls are counted against the budgets summed over all regions: 3 N with budgets 1 and 1
    // exceed 2 and produce the hint.
    const long n = std::count(seq.begin(), seq.end(), 'N');
    int budget = 0;
    for (int b : layout.budgets)
        budget += b;
    if (n <= budget) return std::string();
    return std::to_string(n) + " N in the barcode (" + std::to_string(budget) +
           " mismatch(es) allowed): low-quality barcode cycles?";
}

// A barcode of one letter throughout: no barcode was read at all (poly-G is what a cycle without
// signal gives).
std::string oneLetterHint(const std::string& seq) {
    // A sequence shorter than four bases is not judged.
    if (seq.size() < 4 || seq.find_first_not_of(seq[0]) != std::string::npos) return std::string();
    return std::string("only ") + seq[0] + ": no barcode read (empty or failed DNBs?)";
}

std::string nearMissHint(const std::string& seq, const Listed& listed, const IndexLayout& layout) {
    // Each region gets one mismatch more than its budget. The first barcode within these wider
    // budgets is reported with its distance summed over the regions under the real layout.
    IndexLayout wider = layout;
    for (int& b : wider.budgets)
        ++b;
    const auto* hit = firstMatch(listed, [&](const std::string& s) { return withinBudget(seq, s, wider); });
    if (hit == nullptr) return std::string();
    int d = 0;
    for (std::size_t r = 0; r < layout.size(); ++r)
        d += hammingDistance(seq, hit->first, layout.offset(r), layout.lengths[r]);
    return std::to_string(d) + " mismatches from barcode " + hit->second + ", one more than allowed";
}

}  // namespace

std::string undecodedHint(const std::string& seq, const Listed& listed, const IndexLayout& layout,
                          bool reversed) {
    // Every hint is computed before the loop, because the initializer list builds all its strings
    // first. The loop then returns the first non-empty one in list order, so the order of the list
    // sets priority.
    if (seq.empty() || listed.empty() || layout.size() == 0) return std::string();
    for (const auto& hint :
         {reverseComplementHint(seq, listed, layout, reversed), swappedHint(seq, listed, layout),
          shiftHint(seq, listed, layout), oneIndexHint(seq, listed, layout), noCallHint(seq, layout),
          oneLetterHint(seq), nearMissHint(seq, listed, layout)})
        if (!hint.empty()) return hint;
    return std::string();
}

BarcodeTally tallyBarcodes(const Barcode& barcodes, const IndexLayout& layout, bool reversed,
                           std::size_t topN) {
    BarcodeTally tally;
    // barcodeNumber 0 marks an undecoded sequence and barcodeNum + 1 an ambiguous one. Values 1 to
    // size are 1-based indices into the list; any other value adds only to lookedUp.
    const int n = barcodes.barcodeNum;
    tally.barcodes.resize(barcodes.barcodeList.size());
    for (std::size_t i = 0; i < barcodes.barcodeList.size(); ++i) {
        tally.barcodes[i].sequence = barcodes.barcodeList[i].first;
        tally.barcodes[i].name = barcodes.barcodeList[i].second;
    }
    // The most frequent undecoded strings, best first (count descending, then string ascending);
    // a string is spelled out only when its count could place it.
    std::vector<std::pair<std::string, uint64_t>> top;
    const auto better = [](const std::pair<std::string, uint64_t>& a,
                           const std::pair<std::string, uint64_t>& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    };
    // spell is called only when the count could enter the list. Ties in count are broken by string
    // order: with topN 2 holding (X,5) and (Y,5), an offered (W,5) goes first and Y drops out.
    const auto offer = [&](uint64_t count, const auto& spell) {
        if (topN == 0) return;
        if (top.size() == topN && count < top.back().second) return;
        std::pair<std::string, uint64_t> candidate(spell(), count);
        if (top.size() == topN && !better(candidate, top.back())) return;
        top.insert(std::upper_bound(top.begin(), top.end(), candidate, better), std::move(candidate));
        if (top.size() > topN) top.pop_back();
    };
    for (const auto& [seq, stat] : barcodes.sequenceStat) {
        tally.lookedUp += stat.count;
        if (stat.barcodeNumber == 0) {
            tally.undecoded += stat.count;
            offer(stat.count, [&seq = seq] { return seq; });
        } else if (stat.barcodeNumber == n + 1) {
            tally.ambiguous += stat.count;
        } else if (stat.barcodeNumber >= 1 && stat.barcodeNumber <= static_cast<int>(tally.barcodes.size())) {
            BarcodeCount& c = tally.barcodes[stat.barcodeNumber - 1];
            c.total += stat.count;
            // Only reads equal to the listed sequence count as correct; corrected is derived after
            // the loop as total minus correct.
            if (seq == c.sequence) c.correct += stat.count;
        }
    }
    // Entries from undecodedCodes also count as looked up and undecoded, and are offered under the
    // string that barcodeOfLetterCode gives.
    for (const auto& [code, count] : barcodes.undecodedCodes()) {
        tally.lookedUp += count;
        tally.undecoded += count;
        offer(count, [code = code] { return barcodeOfLetterCode(code); });
    }
    for (BarcodeCount& c : tally.barcodes)
        c.corrected = c.total - c.correct;
    // Hints are computed only for the strings kept in top, in best-first order.
    for (auto& [seq, count] : top)
        tally.undecodedTop.push_back(
            UndecodedSequence{seq, count, undecodedHint(seq, barcodes.barcodeList, layout, reversed)});
    return tally;
}
