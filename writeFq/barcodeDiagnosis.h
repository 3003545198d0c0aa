// How far apart the listed barcodes are (pre-flight, before a run opens its outputs) and why reads
// ended undecoded (after the run, from the barcode strings the barcode set counted).
//
// A barcode string is cut into index regions in list order: one region (single index) or two (dual
// index, first index then second), each with its own mismatch budget, as the mismatch dictionary
// cuts it. All functions here are pure and single-threaded.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fastqParameters.h"

class Barcode;

// The index regions of a barcode string: length and mismatch budget of each, in string order.
struct IndexLayout {
    std::vector<int> lengths;
    std::vector<int> budgets;

    std::size_t size() const { return lengths.size(); }
    // First position of region r in the barcode string.
    int offset(std::size_t r) const;
};

// The layout of the barcode regions of a run (one entry per region, in the order the barcode list
// gives its sequences).
IndexLayout indexLayout(const std::vector<splitInfo>& regions);

// Two listed barcodes so close that a read between them may be within budget of both.
struct ClosePair {
    std::string name1, sequence1;
    std::string name2, sequence2;
    std::vector<int> distances;  // Hamming distance per index region
    int distance = 0;            // over the whole barcode
};

struct BarcodePreflight {
    bool checked = false;               // a barcode list with regions was looked at
    std::vector<int> minDistance;       // smallest distance per index region; -1 with fewer than two barcodes
    std::vector<ClosePair> closePairs;  // list order of the first barcode, then of the second
    uint64_t closePairCount = 0;        // all close pairs; closePairs keeps the first kMaxClosePairs
    static constexpr std::size_t kMaxClosePairs = 1000;
};

// Hamming distance of a and b over [from, from + length), counting positions that both strings
// hold; an N in either string is a mismatch unless both hold N.
int hammingDistance(const std::string& a, const std::string& b, int from, int length);

// Compares every pair of barcodes ((name, sequence) in barcode-number order, sequences as listed):
// the smallest distance per index region, and every pair whose distance in each region is at most
// twice that region's budget (then one read can lie within budget of both: it turns ambiguous).
BarcodePreflight barcodePreflight(const std::vector<std::pair<std::string, std::string>>& barcodes,
                                  const IndexLayout& layout);

// The warning lines of a pre-flight (none when no pair is close): one per close pair, at most
// maxLines of them, then one line counting the rest.
std::vector<std::string> preflightWarnings(const BarcodePreflight& preflight, const IndexLayout& layout,
                                           std::size_t maxLines = 10);

// Reads per barcode, as the barcode set counted them.
struct BarcodeCount {
    std::string name;
    std::string sequence;    // as the run used it (reverse-complemented with -r)
    uint64_t correct = 0;    // the listed sequence exactly
    uint64_t corrected = 0;  // through a mismatch, an extension or the N mask
    uint64_t total = 0;
};

// One frequent undecoded barcode string.
struct UndecodedSequence {
    std::string sequence;
    uint64_t count = 0;
    std::string hint;  // empty when nothing explains it
};

struct BarcodeTally {
    std::vector<BarcodeCount> barcodes;  // barcode-number order
    uint64_t undecoded = 0;              // looked-up strings that matched nothing
    uint64_t ambiguous = 0;
    uint64_t lookedUp = 0;                        // every counted lookup
    std::vector<UndecodedSequence> undecodedTop;  // most frequent first
};

// Counts per barcode and the topN most frequent undecoded strings, each with a hint (see
// undecodedHint). `reversed`: the run used the reverse complement of the list. Reads the barcode
// set's lookup counts without locking: call after every lookup has finished.
BarcodeTally tallyBarcodes(const Barcode& barcodes, const IndexLayout& layout, bool reversed,
                           std::size_t topN = 20);

// Why `seq` (an undecoded barcode string) may have matched nothing, or an empty string. Tried in
// this order, each within the regions' mismatch budgets, against `listed` ((sequence, name) as the
// run used them): the reverse complement of a barcode (as -r makes it); a dual index with its two
// indexes swapped; a barcode one cycle later or earlier than the regions; for a dual index, one
// index matching and the other not (or matching another barcode); more N than the budget; one
// letter throughout; a barcode just one mismatch beyond the budget.
std::string undecodedHint(const std::string& seq,
                          const std::vector<std::pair<std::string, std::string>>& listed,
                          const IndexLayout& layout, bool reversed);
