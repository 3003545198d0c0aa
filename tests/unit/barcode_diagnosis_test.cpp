// Barcode pre-flight (pairs within twice the mismatch budget) and the hints for undecoded barcodes.
#include "barcodeDiagnosis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "Barcode.h"

namespace {

// Builds a one-region layout from a region length and its mismatch budget; dual below puts both
// lengths in one list and both budgets in the other, in index order.
IndexLayout single(int length, int budget) { return IndexLayout{{length}, {budget}}; }
IndexLayout dual(int len1, int mis1, int len2, int mis2) { return IndexLayout{{len1, len2}, {mis1, mis2}}; }

// Distance counts differing characters from the start given by the third argument over as many
// positions as the fourth, and only where both strings have a character; an N differs from a base
// but not from another N.
TEST(BarcodeDiagnosis, HammingDistanceCountsSharedPositionsOfTheRegion) {
    EXPECT_EQ(hammingDistance("ACGTACGT", "ACGTACGT", 0, 8), 0);
    EXPECT_EQ(hammingDistance("ACGTACGT", "TCGTACGA", 0, 8), 2);
    EXPECT_EQ(hammingDistance("ACGTACGT", "TCGTACGA", 1, 4), 0);   // region 1..4 only
    EXPECT_EQ(hammingDistance("ACGTACGT", "ACGTAC", 0, 8), 0);     // a shorter barcode: its positions
    EXPECT_EQ(hammingDistance("ACGNACGT", "ACGTACGT", 0, 8), 1);   // N is a mismatch
    EXPECT_EQ(hammingDistance("ACGNACGT", "ACGNACGT", 0, 8), 0);
}

// One pair, named "1" and "2", checked under `layout`; `close` says whether it must be flagged,
// and `distances` holds the expected distance in each region.
struct PairCase {
    const char* what;
    IndexLayout layout;
    std::string a, b;
    bool close;
    std::vector<int> distances;
};

// Budget 1 gives a limit of 2: one and two apart are flagged and three apart is not, while budget
// 0 flags nothing at distance 1. In the first dual case index 1 differs in 1 base (AACCGG vs
// AACCGT) but index 2 in 3 (TTGGCA vs CAGGTA), so the pair is not flagged: every region must be
// within its limit.
TEST(BarcodeDiagnosis, PreflightFlagsPairsWithinTwiceTheBudgetInEveryRegion) {
    const std::vector<PairCase> cases = {
        {"one apart, budget 1", single(10, 1), "AACCGGTTAC", "AACCGGTTAA", true, {1}},
        {"one apart, budget 0", single(10, 0), "AACCGGTTAC", "AACCGGTTAA", false, {1}},
        {"two apart, budget 1", single(10, 1), "AACCGGTTAC", "TACCGGTTAA", true, {2}},
        {"three apart, budget 1", single(10, 1), "AACCGGTTAC", "TTCCGGTTAA", false, {3}},
        {"dual, close in one index only", dual(6, 1, 6, 1), "AACCGGTTGGCA", "AACCGTCAGGTA", false, {1, 3}},
        {"dual, close in both", dual(6, 1, 6, 1), "AACCGGTTGGCA", "TACCGGTTGGAA", true, {1, 1}},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.what);
        const BarcodePreflight p = barcodePreflight({{"1", c.a}, {"2", c.b}}, c.layout);
        EXPECT_TRUE(p.checked);
        EXPECT_EQ(p.minDistance, c.distances);
        // ASSERT rather than EXPECT, so closePairs[0] below is never read from an empty list.
        ASSERT_EQ(p.closePairs.size(), c.close ? 1u : 0u);
        EXPECT_EQ(p.closePairCount, c.close ? 1u : 0u);
        if (!c.close)
            continue;
        const ClosePair& pair = p.closePairs[0];
        EXPECT_EQ(pair.name1, "1");
        EXPECT_EQ(pair.sequence1, c.a);
        EXPECT_EQ(pair.name2, "2");
        EXPECT_EQ(pair.sequence2, c.b);
        EXPECT_EQ(pair.distances, c.distances);
    }
}

// Only 1 and 7 differ in a single base, so the minimum is {1} and they form the one close pair,
// with its distance also given as a single value.
TEST(BarcodeDiagnosis, PreflightReportsTheSmallestDistanceAndNamesEachClosePair) {
    const BarcodePreflight p = barcodePreflight(
        {{"1", "AACCGGTTAC"}, {"2", "TTGACCAGTG"}, {"7", "AACCGGTTAA"}, {"9", "CAGTCATGCA"}}, single(10, 1));
    EXPECT_EQ(p.minDistance, std::vector<int>{1});
    ASSERT_EQ(p.closePairs.size(), 1u);
    EXPECT_EQ(p.closePairs[0].name1, "1");
    EXPECT_EQ(p.closePairs[0].name2, "7");
    EXPECT_EQ(p.closePairs[0].distance, 1);

    // The warning is matched by fragments, so the rest of its wording may change without breaking
    // the test.
    const std::vector<std::string> lines = preflightWarnings(p, single(10, 1));
    ASSERT_EQ(lines.size(), 1u);
    for (const char* part : {"barcodes 1 (AACCGGTTAC) and 7 (AACCGGTTAA)", "differ in 1 base", "ambiguous"})
        EXPECT_NE(lines[0].find(part), std::string::npos) << lines[0] << " lacks " << part;

    // One barcode, or none: nothing to compare.
    EXPECT_EQ(barcodePreflight({{"1", "AACCGGTTAC"}}, single(10, 1)).minDistance, std::vector<int>{-1});
}

// The first four differ only in the last base, and AAAAAAAACA is 1 from the first and 2 from the
// other three, so all ten of the five-choose-two pairs are within 2.
TEST(BarcodeDiagnosis, PreflightWarningsStopAfterTheirLimitAndCountTheRest) {
    std::vector<std::pair<std::string, std::string>> list;
    for (const char* s : {"AAAAAAAAAA", "AAAAAAAAAC", "AAAAAAAAAG", "AAAAAAAAAT", "AAAAAAAACA"})
        list.emplace_back(std::to_string(list.size() + 1), s);
    const BarcodePreflight p = barcodePreflight(list, single(10, 1));
    EXPECT_EQ(p.closePairCount, 10u);  // every pair is within 2
    // A limit of 3 gives three pair lines plus one line counting the remaining 10 - 3 = 7.
    const std::vector<std::string> lines = preflightWarnings(p, single(10, 1), 3);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[3].find("7 more pairs"), std::string::npos) << lines[3];
}

struct HintCase {
    const char* what;
    std::string seq;
    std::string hint;  // expected hint (empty: none)
};

// Pairs here are sequence then name, the reverse of the name-then-sequence pairs barcodePreflight
// takes.
const std::vector<std::pair<std::string, std::string>> kSingleList = {
    {"AACCGGTTAC", "1"}, {"TTGACCAGTG", "2"}, {"CAGTCATGCA", "3"}};

// Traces: CACTGGTCAA is TTGACCAGTG reversed and complemented; GCAGTCATGC carries barcode 3's first
// nine bases from its second position, AGTCATGCAT its last nine from its first; AANNNGTTAC has 3 N
// against a budget of 1; TTCCGGTTAC is 2 from barcode 1; GTGTGTGTGT has no hint.
TEST(BarcodeDiagnosis, SingleIndexHints) {
    const std::vector<HintCase> cases = {
        {"reverse complement", "CACTGGTCAA", "reverse complement of barcode 2: try -r"},
        {"one cycle later", "GCAGTCATGC", "barcode 3 one cycle later: region shifted by one cycle? (start +1)"},
        {"one cycle earlier", "AGTCATGCAT", "barcode 3 one cycle earlier: region shifted by one cycle? (start -1)"},
        {"no-calls", "AANNNGTTAC", "3 N in the barcode (1 mismatch(es) allowed): low-quality barcode cycles?"},
        {"one letter", "GGGGGGGGGG", "only G: no barcode read (empty or failed DNBs?)"},
        {"near miss", "TTCCGGTTAC", "2 mismatches from barcode 1, one more than allowed"},
        {"nothing fits", "GTGTGTGTGT", ""},
    };
    // The last argument false is a run without -r, the opposite of the case below.
    for (const HintCase& c : cases)
        EXPECT_EQ(undecodedHint(c.seq, kSingleList, single(10, 1), false), c.hint) << c.what;
}

TEST(BarcodeDiagnosis, AReverseComplementedListPointsBackToTheListedSequence) {
    // With -r the run used the reverse complements; a read with the listed sequence asks for no -r.
    const std::vector<std::pair<std::string, std::string>> used = {{"CACTGGTCAA", "2"}};
    EXPECT_EQ(undecodedHint("TTGACCAGTG", used, single(10, 1), true),
              "barcode 2 as listed, not its reverse complement: try without -r");
}

// Index 1 is the first six bases and index 2 the last six. The reverse-complement case turns each
// index separately (AACCGG to CCGGTT, TTGGCA to TGCCAA), not the whole twelve bases; the mixed
// case joins AACCGG of barcode 1 with GAGACT of barcode 2.
TEST(BarcodeDiagnosis, DualIndexHints) {
    const std::vector<std::pair<std::string, std::string>> list = {{"AACCGGTTGGCA", "1"}, {"CTCTAGGAGACT", "2"}};
    const std::vector<HintCase> cases = {
        {"each index reverse-complemented", "CCGGTTTGCCAA", "reverse complement of barcode 1: try -r"},
        {"indexes swapped", "TTGGCAAACCGG",
         "the two indexes of barcode 1 swapped: index regions in the other order?"},
        {"second index one cycle later", "AACCGGCTTGGC",
         "barcode 1 one cycle later: region shifted by one cycle? (start +1)"},
        {"indexes of two barcodes", "AACCGGGAGACT", "index 1 of barcode 1 with index 2 of barcode 2: a pair not in the list"},
        {"first index only", "CTCTAGAAAAAA", "index 1 matches barcode 2, index 2 matches none"},
        {"second index only", "GTGTGTTTGGCA", "index 2 matches barcode 1, index 1 matches none"},
    };
    for (const HintCase& c : cases)
        EXPECT_EQ(undecodedHint(c.seq, list, dual(6, 1, 6, 1), false), c.hint) << c.what;
}

// Region start 1, length 10 and budget 1, as in the stat tests.
TEST(BarcodeDiagnosis, TallyCountsPerBarcodeAndRanksUndecodedStringsWithHints) {
    Barcode set(std::map<std::string, std::string>{{"1", "AACCGGTTAC"}, {"2", "TTGACCAGTG"}});
    std::vector<int> regions{1, 10, 1};
    ASSERT_TRUE(set.createMisDict(regions));
    auto feed = [&set](const std::string& seq, int times) {
        for (int i = 0; i < times; ++i) {
            std::string q = seq;
            set.searchBarcdeNumber(q);
        }
    };
    feed("AACCGGTTAC", 5);
    feed("AACCGGTTAA", 3);  // one mismatch
    feed("CACTGGTCAA", 7);  // reverse complement of barcode 2
    feed("GGGGGGGGGG", 2);
    feed("GTGTGTGTGT", 1);
    // Strings counted by letter code (as the engines hand them over) rank among the others: a tie
    // in count goes to the smaller string.
    std::vector<uint64_t> codes{barcodeLetterCode("GGGGGGGGGA"), barcodeLetterCode("ACACACACAC"),
                                barcodeLetterCode("GGGGGGGGGA")};
    // Each block handed to addUndecodedCodes is sorted first, as every call in these tests does.
    std::sort(codes.begin(), codes.end());
    set.addUndecodedCodes(codes);

    // Worked counts: barcode 1 has 5 exact and 3 corrected; undecoded is 7 + 2 + 1 searched plus 3
    // codes = 13; lookedUp is 18 searches plus 3 codes = 21. GGGGGGGGGA (2, from codes) ties
    // GGGGGGGGGG (2) and ranks first as the smaller string, while ACACACACAC and GTGTGTGTGT fall
    // outside the top three.
    const BarcodeTally t = tallyBarcodes(set, single(10, 1), false, 3);
    ASSERT_EQ(t.barcodes.size(), 2u);
    EXPECT_EQ(t.barcodes[0].name, "1");
    EXPECT_EQ(t.barcodes[0].correct, 5u);
    EXPECT_EQ(t.barcodes[0].corrected, 3u);
    EXPECT_EQ(t.barcodes[0].total, 8u);
    EXPECT_EQ(t.barcodes[1].total, 0u);
    EXPECT_EQ(t.undecoded, 13u);
    EXPECT_EQ(t.ambiguous, 0u);
    EXPECT_EQ(t.lookedUp, 21u);
    ASSERT_EQ(t.undecodedTop.size(), 3u);  // the three most frequent
    EXPECT_EQ(t.undecodedTop[0].sequence, "CACTGGTCAA");
    EXPECT_EQ(t.undecodedTop[0].count, 7u);
    EXPECT_EQ(t.undecodedTop[0].hint, "reverse complement of barcode 2: try -r");
    EXPECT_EQ(t.undecodedTop[1].sequence, "GGGGGGGGGA");
    EXPECT_EQ(t.undecodedTop[1].count, 2u);
    EXPECT_EQ(t.undecodedTop[2].sequence, "GGGGGGGGGG");
}

}  // namespace
