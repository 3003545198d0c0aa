// Call decoding, the per-cycle filter table, the quality and poly-G filter modes, and the
// accelerator parameter record.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <cctype>
#include <string>
#include <vector>

#include "calToFastq.h"
#include "tileDecode.h"

namespace {

// Cycle data of T cycles for DNBs given as strings of T letters: upper case is a base with high
// quality, lower case the same base with low quality, 'n' a no-call. 8-bit: Phred 30 / 5 / 0;
// 2-bit: codes 3 / 1 / 0 of kTwoBitTable.
const uint8_t kTwoBitTable[64] = {0, 5, 25, 36};

// Maps a letter to the 2-bit base code stored in a call, ignoring case: C 1, G 2, T 3, and A, 'n'
// or any other letter 0, so a no-call is built as an A with quality level 0.
int baseCode(char c) {
    switch (std::toupper(static_cast<unsigned char>(c))) {
        case 'C': return 1;
        case 'G': return 2;
        case 'T': return 3;
        default: return 0;
    }
}

// Returns the quality level used to index the Phred and code tables in cycleData. 'n' gives 0, an
// upper-case letter 2 and any other letter 1, so 'N' counts as a high-quality call.
int level(char c) { return c == 'n' ? 0 : std::isupper(static_cast<unsigned char>(c)) ? 2 : 1; }

// Every read must be at least as long as reads[0], and reads must not be empty. Blocks are
// zero-filled, so prefix bytes stay 0 and the 2-bit branch can OR nibbles into place.
std::vector<unsigned char> cycleData(const std::vector<std::string>& reads, bool twoBit) {
    const int T = static_cast<int>(reads[0].size());
    const uint32_t N = static_cast<uint32_t>(reads.size());
    const size_t B = calBlockSize(N, twoBit);
    std::vector<unsigned char> data(T * B, 0);
    for (int c = 0; c < T; ++c) {
        // Cycle c's block starts at c * B, and its calls follow the kCalBlockPrefixSize prefix
        // bytes, so the prefix is never written here.
        unsigned char* block = data.data() + c * B + kCalBlockPrefixSize;
        for (uint32_t d = 0; d < N; ++d) {
            const char ch = reads[d][c];
            if (!twoBit) {
                static const int phred[3] = {0, 5, 30};
                // An 8-bit call holds the base in the top two bits and the Phred in the low six.
                // For example, 'G' gives 2 << 6 | 30 = 158, 'g' gives 128 | 5 = 133, and 'n' gives
                // 0.
                block[d] = static_cast<unsigned char>(baseCode(ch) << 6 | phred[level(ch)]);
            } else {
                static const int code[3] = {0, 1, 3};
                // The nibble holds the base above the 2-bit quality code. For example, 'T' gives 3
                // << 2 | 3 = 15 and 'c' gives 1 << 2 | 1 = 5.
                const unsigned nibble = static_cast<unsigned>(baseCode(ch) << 2 | code[level(ch)]);
                // Two DNBs share a byte: the even one goes in the high nibble and the odd one in
                // the low nibble. So "T" then "c" pack to 0xF5, and an odd final DNB leaves its
                // low nibble 0.
                block[d / 2] |= static_cast<unsigned char>(d % 2 ? nibble : nibble << 4);
            }
        }
    }
    return data;
}

// Holds transCPU's outputs: T letters and T quality characters per DNB laid end to end, plus one
// filter word per DNB.
struct Decoded {
    std::string bases, quals;
    std::vector<unsigned int> words;
};

// Prefills bases and quals with '?' so that any position transCPU leaves unwritten shows up in the
// comparison. Words start at 0, and the read-2 start cycle is taken from the filter table.
Decoded run(const std::vector<unsigned char>& data, int T, int N, bool twoBit, const uint8_t* table,
            const CycleFilterTable& filter, int mode) {
    Decoded out{std::string(size_t(T) * N, '?'), std::string(size_t(T) * N, '?'),
                std::vector<unsigned int>(N, 0)};
    transCPU(out.bases.data(), out.quals.data(), data.data(), out.words.data(), T, N, filter.read2Start,
             twoBit, table, filter, mode);
    return out;
}

// ---- decoding ---------------------------------------------------------------------------------

struct CallCase {
    const char* name;
    bool twoBit;
    std::vector<unsigned char> bytes;  // the one cycle block's calls
    int dnbs;
    std::vector<uint8_t> table;
    std::string bases, quals;
};

TEST(TransCPU, DecodesCallsOfBothEncodings) {
    // For 8-bit calls, quality is Phred + 33 and Phred 0 decodes as 'N' whatever its base bits;
    // 0xE5 is T with Phred 37, giving 'F'. For 2-bit calls, quality comes from table[code] and
    // code 0 is 'N'. The last two cases show an odd count reading the high nibble and qualities
    // capped at '~': 93 + 33 = 126 already reaches the cap, and 200 stays at '~'.
    const CallCase cases[] = {
        {"eightBit", false, {0xE5, 0x80, 0x3F, 0x41, 0xC0, 0xBF}, 6, {}, "TNACNG", "F!`\"!`"},
        {"twoBitPair", true, {0x4E}, 2, {0, 10, 25, 36}, "NT", "!:"},
        {"twoBitOddLastIsHighNibble", true, {0x4E, 0xB5}, 3, {0, 10, 25, 36}, "NTG", "!:E"},
        {"twoBitTableAbovePrintableIsCapped", true, {0x17, 0xAB}, 3, {0, 200, 93, 94}, "ACG", "~~~"},
    };
    for (const CallCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The prefix bytes are filled with 0xFF. If the decoder read them as calls, extra letters
        // would appear and the string comparison would fail.
        std::vector<unsigned char> data(kCalBlockPrefixSize + c.bytes.size(), 0xFF);  // prefix: not calls
        std::copy(c.bytes.begin(), c.bytes.end(), data.begin() + kCalBlockPrefixSize);
        std::vector<uint8_t> table = c.table;
        table.resize(64, 0);
        // One cycle with default settings and mode 0, so only the decoding of letters and
        // qualities is under test here.
        const CycleFilterTable filter = buildCycleFilterTable(FilterSettings{}, 1, 0, 1, false, 0);
        const Decoded out = run(data, 1, c.dnbs, c.twoBit, table.data(), filter, 0);
        EXPECT_EQ(out.bases, c.bases);
        EXPECT_EQ(out.quals, c.quals);
    }
}

TEST(TransCPU, OutputIsDnbMajor) {
    const std::vector<std::string> reads = {"ACGTA", "ggccn"};
    const CycleFilterTable filter = buildCycleFilterTable(FilterSettings{}, 5, 0, 5, false, 0);
    for (bool twoBit : {false, true}) {
        SCOPED_TRACE(twoBit);
        const Decoded out = run(cycleData(reads, twoBit), 5, 2, twoBit, kTwoBitTable, filter, 0);
        EXPECT_EQ(out.bases, "ACGTAGGCCN");
        // With kTwoBitTable, code 3 maps to 36 and gives 'E', code 1 maps to 5 and gives '&'. The
        // 8-bit upper-case Phred 30 gives '?'. The no-call gives '!' in both encodings.
        EXPECT_EQ(out.quals, twoBit ? "EEEEE&&&&!" : "?????&&&&!");
    }
}

TEST(TransCPU, QualityThresholdIsStrict) {
    // filter_quality_read1 20: Phred 19 is low quality, Phred 20 is not.
    FilterSettings f{1, 3, 0, 20, 0, 0, 0};
    const CycleFilterTable filter = buildCycleFilterTable(f, 3, 0, 3, false, 0);
    // The hard-coded offsets treat each cycle block as 6 bytes with DNB 0 at byte 4 and DNB 1 at
    // byte 5. Base bits stay 0, so every call is an A.
    std::vector<unsigned char> data(3 * calBlockSize(2, 0), 0);
    for (int c = 0; c < 3; ++c) {
        data[c * 6 + 4] = 20;  // DNB 0: A, Phred 20 everywhere
        data[c * 6 + 5] = c == 1 ? 19 : 40;
    }
    const Decoded out = run(data, 3, 2, false, nullptr, filter, 1);
    // The error limit is 0, so DNB 1's single Phred-19 call fails it. A quality failure writes the
    // cycle count, 3, as the word.
    EXPECT_EQ(out.words, (std::vector<unsigned int>{0, 3}));
}

// ---- filter table -----------------------------------------------------------------------------

struct TableCase {
    const char* name;
    FilterSettings f;
    int L1, L2, BL;
    std::string kinds;  // expected kind per cycle
    int r1End, r2Start, r2End;
};

// Each case gives the kind each cycle should have: 0 unchecked, 1 read-1 window, 2 read-2 window.
// The initializers give mode, read-1 window, read-2 window, the two thresholds and the two error
// limits. A window is capped by the read length less the barcode cycles, and barcodes sit at the
// end of read 1 when single-end and at the end of read 2 when paired. For example, in
// pairedEndWindowCutByBarcode read 2 gets min(9, 6 - 3) = 3 cycles, 4 to 6.
TEST(CycleFilterTable, ChecksTheConfiguredCycles) {
    const TableCase cases[] = {
        // Single-end, 50 cycles, 10 barcode cycles, 100 filter cycles: cycles 0-39 are checked.
        {"singleEndBarcodeNotChecked", {1, 100, 15, 20, 10, 2, 2}, 50, 0, 10,
         std::string(40, '1') + std::string(10, '0'), 40, 0, 0},
        {"singleEndShortWindow", {1, 4, 15, 20, 10, 2, 2}, 8, 0, 0, "11110000", 4, 0, 0},
        {"pairedEnd", {1, 3, 4, 20, 10, 2, 3}, 5, 8, 2, "11100" "22220000", 3, 5, 9},
        {"pairedEndWindowCutByBarcode", {1, 9, 9, 20, 10, 2, 3}, 4, 6, 3, "1111" "222000", 4, 4, 7},
        {"singleEndNoWindowChecksNothing", {1, 0, 5, 20, 10, 2, 2}, 6, 0, 0, "000000", 0, 0, 0},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int T = c.L1 + c.L2;
        // The table holds four values per cycle, as checked below, and the paired-end flag follows
        // from a non-zero read-2 length.
        const CycleFilterTable t = buildCycleFilterTable(c.f, c.L1, c.L2, T, c.L2 != 0, c.BL);
        EXPECT_EQ(t.read1CheckEnd, c.r1End);
        EXPECT_EQ(t.read2Start, c.r2Start);
        EXPECT_EQ(t.read2CheckEnd, c.r2End);
        ASSERT_EQ(t.values.size(), size_t(4) * T);
        for (int cyc = 0; cyc < T; ++cyc) {
            SCOPED_TRACE(cyc);
            const int kind = c.kinds[cyc] - '0';
            EXPECT_EQ(t.kind(cyc), kind);
            EXPECT_EQ(t.threshold(cyc), kind == 0 ? 0 : kind == 1 ? c.f.quality1 : c.f.quality2);
            EXPECT_EQ(t.errorLimit(cyc), kind == 0 ? 0 : kind == 1 ? c.f.errorNum1 : c.f.errorNum2);
            // The G limit comes from the read-1 window for both read windows and truncates toward
            // zero: a window of 3 gives 1.8, so 1.
            EXPECT_EQ(t.gLimit(cyc), kind == 0 ? 0 : static_cast<int>(c.f.cyc1 * 0.6));
        }
    }
}

// ---- filter modes -----------------------------------------------------------------------------

struct FilterCase {
    const char* name;
    int mode;
    bool twoBit;
    int L1, L2, BL;
    FilterSettings f;  // mode is taken from `mode`
    std::vector<std::string> reads;
    std::vector<unsigned int> want;
};

// The G limit is the read-1 window times 0.6, 10 giving 6, and a DNB fails only when its G count
// exceeds it.
const FilterSettings kSE{0, 10, 10, 20, 10, 2, 2};   // G limit 6
const FilterSettings kPE{0, 5, 5, 20, 10, 1, 1};     // G limit 3
const FilterSettings kPEG{0, 10, 10, 20, 10, 9, 9};  // G limit 6, quality lenient

std::vector<FilterCase> filterCases() {
    // With error limit 2, two low-quality calls pass, and three, or three no-calls, fail with word
    // 10, the cycle count.
    const std::vector<std::string> qualityReads = {"AAAAAAAAAA", "aaAAAAAAAA", "aaaAAAAAAA", "nnnAAAAAAA"};
    // The first DNB has 7 G and fails poly-G with word 3, while 6 G passes. Low-quality g still
    // counts as G, but no-calls do not. When both checks fail, as for "gggggggAAA" in mode 4, the
    // poly-G word 3 is the one written.
    const std::vector<std::string> polyGReads = {"GGGGGGGAAA", "GGGGGGAAAA", "GGGGGGaaaA",
                                                 "gggggggAAA", "nnnnnnnAAA", "AAAAAAAAAA"};
    // mode1PairedEnd shows low calls are counted per read: one in each read passes limit 1. The
    // barcode cases show that low calls outside the window are ignored. In 2-bit data no G is
    // counted, so only the quality check can fail a DNB.
    std::vector<FilterCase> cases = {
        {"mode1SingleEnd", 1, false, 10, 0, 0, kSE, qualityReads, {0, 0, 10, 10}},
        {"mode2LikeMode1", 2, false, 10, 0, 0, kSE, qualityReads, {0, 0, 10, 10}},
        {"mode0StillComputed", 0, false, 10, 0, 0, kSE, qualityReads, {0, 0, 10, 10}},
        {"mode1TwoBit", 1, true, 10, 0, 0, kSE, qualityReads, {0, 0, 10, 10}},
        {"mode1BarcodeCyclesUnchecked", 1, false, 12, 0, 4, {0, 100, 10, 20, 10, 2, 2},
         {"AAAAAAAAaaaa", "aaaAAAAAAAAA"}, {0, 12}},
        {"mode1PairedEnd", 1, false, 5, 5, 0, kPE,
         {"aaAAA" "AAAAA", "AAAAA" "aaAAA", "aAAAA" "aAAAA", "AAAAA" "AAAAA", "aaAAA" "aaAAA"},
         {10, 10, 0, 0, 10}},
        {"mode1PairedEndRead2Window", 1, false, 5, 6, 2, {0, 5, 15, 20, 10, 1, 1},
         {"AAAAA" "AAAAaa", "AAAAA" "aaAAAA"}, {0, 11}},
        {"mode3PolyGOnly", 3, false, 10, 0, 0, kSE, polyGReads, {3, 0, 0, 3, 0, 0}},
        {"mode4PolyGOrQuality", 4, false, 10, 0, 0, kSE, polyGReads, {3, 0, 10, 3, 10, 0}},
        {"mode5LikeMode3", 5, false, 10, 0, 0, kSE, polyGReads, {3, 0, 0, 3, 0, 0}},
        {"mode6LikeMode4", 6, false, 10, 0, 0, kSE, polyGReads, {3, 0, 10, 3, 10, 0}},
        {"mode3PairedEndCountRestartsInRead2", 3, false, 10, 10, 0, kPEG,
         {"GGGGGAAAAA" "GGGGGAAAAA", "GGGGGGGAAA" "AAAAAAAAAA", "AAAAAAAAAA" "GGGGGGGAAA"}, {0, 3, 3}},
        {"mode3TwoBitCountsNoG", 3, true, 10, 0, 0, kSE, polyGReads, {0, 0, 0, 0, 0, 0}},
        {"mode4TwoBitQualityAlone", 4, true, 10, 0, 0, kSE, polyGReads, {0, 0, 10, 10, 10, 0}},
    };
    return cases;
}

TEST(TransCPU, FilterWordsPerMode) {
    // The case is taken by value so its settings' mode can be overwritten from the case's mode
    // before the table is built.
    for (FilterCase c : filterCases()) {
        SCOPED_TRACE(c.name);
        c.f.mode = c.mode;
        const int T = c.L1 + c.L2;
        const CycleFilterTable filter = buildCycleFilterTable(c.f, c.L1, c.L2, T, c.L2 != 0, c.BL);
        const int N = static_cast<int>(c.reads.size());
        const Decoded out = run(cycleData(c.reads, c.twoBit), T, N, c.twoBit, kTwoBitTable, filter, c.mode);
        EXPECT_EQ(out.words, c.want);
    }
}

// ---- the vector decoder against the scalar one --------------------------------------------------

struct TileCase {
    const char* name;
    int L1, L2, BL;  // read lengths (L2 0: single-end) and barcode cycles
    int dnbs;        // not a multiple of the tile: the last tile is partial
    FilterSettings f;
    bool bothWays;  // the filters pass some DNBs and fail others
};

// Random 8-bit calls leaning towards what the filters look at: every fifth DNB all G; DNBs by
// turns with no, a few (1 in 40) and many (1 in 3) calls of low quality (Phred below 12, a sixth
// of them no-calls); random bytes in the block prefixes.
std::vector<unsigned char> randomCalls(int T, int N, unsigned seed) {
    // The seed is fixed per case, so a failure repeats run after run. Every byte, the block
    // prefixes included, starts random before the calls are overwritten.
    std::mt19937 rng(seed);
    const size_t B = calBlockSize(uint32_t(N), 0);
    std::vector<unsigned char> data(size_t(T) * B);
    for (unsigned char& byte : data)
        byte = static_cast<unsigned char>(rng());
    // Indexed by DNB mod 3: 0 never has low calls, 1 has about one in 40, and 2 has about one in
    // three.
    const unsigned lowOneIn[3] = {0, 40, 3};
    for (int c = 0; c < T; ++c) {
        unsigned char* block = data.data() + size_t(c) * B + kCalBlockPrefixSize;
        for (int d = 0; d < N; ++d) {
            // Every fifth DNB is all G, which exceeds the poly-G limit for any window over one
            // cycle, so modes 3 and 5 also fail some DNBs.
            const unsigned base = d % 5 == 0 ? 2 : rng() % 4;
            const unsigned oneIn = lowOneIn[d % 3];
            const bool low = oneIn != 0 && rng() % oneIn == 0;
            // Low qualities range from 0 to 11, with 0 being a no-call. High qualities range from
            // 12 to 63, the most six bits hold.
            const unsigned phred = low ? rng() % 12 : 12 + rng() % 52;
            block[d] = static_cast<unsigned char>(base << 6 | phred);
        }
    }
    return data;
}

// The vector decoder gives every letter, quality character and filter word the scalar one gives,
// for every filter mode, read layout and tile size (cycle counts beyond one byte of counts too).
TEST(DecodeTile, VectorDecoderMatchesTheScalarOne) {
    // In the last three cases, a threshold of 90 makes every call low, limits of 200 and more
    // exceed any count, and a single cycle with a single DNB is the smallest input.
    const TileCase cases[] = {
        {"singleEndShort", 7, 0, 0, 70, {0, 7, 0, 20, 0, 1, 0}, true},
        {"pairedEndWithBarcode", 100, 110, 10, 1000, {0, 50, 50, 20, 15, 3, 5}, true},
        {"pairedEndStrictLimits", 30, 30, 0, 130, {0, 30, 30, 25, 25, 0, 0}, false},
        {"lenientLimitsAboveCounts", 40, 40, 0, 64, {0, 40, 40, 10, 10, 200, 200}, false},
        {"longReadsOverByteCounts", 300, 300, 8, 200, {0, 300, 300, 30, 30, 250, 260}, false},
        {"thresholdAboveEveryPhred", 20, 0, 0, 33, {0, 20, 0, 90, 0, 5, 0}, false},
        {"oneCycleOneDnb", 1, 0, 0, 1, {0, 1, 0, 20, 0, 0, 0}, false},
    };
    for (const TileCase& c : cases) {
        const int T = c.L1 + c.L2;
        const std::vector<unsigned char> data = randomCalls(T, c.dnbs, unsigned(T * 7 + c.dnbs));
        const CallDecoder dec(0, nullptr);
        // Each DNB's letters take one row of the tile buffer, and only the first T characters of a
        // row are compared, so any padding is ignored.
        const size_t stride = tileRowStride(T);
        for (int mode = 0; mode <= 6; ++mode) {
            SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode));
            FilterSettings f = c.f;
            f.mode = mode;
            const CycleFilterTable table = buildCycleFilterTable(f, c.L1, c.L2, T, c.L2 != 0, c.BL);
            const std::vector<CycleStep> steps = cycleSteps(data.data(), T, c.dnbs, table.read2Start, 0, table);
            std::vector<char> vb(stride * kTileDnbs), vq(vb.size()), sb(vb.size()), sq(vb.size());
            unsigned vw[kTileDnbs], sw[kTileDnbs];
            unsigned failed = 0;
            // Tiles of kTileDnbs DNBs are decoded in turn. The last tile ends at the DNB count, so
            // 1000 DNBs leave a partial tile whenever kTileDnbs does not divide it.
            for (int d0 = 0; d0 < c.dnbs; d0 += kTileDnbs) {
                const int d1 = std::min(c.dnbs, d0 + kTileDnbs);
                decodeTile(steps, dec, d0, d1, vb.data(), vq.data(), stride, vw, mode);
                decodeTileScalar(steps, dec, d0, d1, sb.data(), sq.data(), stride, sw, mode);
                for (int k = 0; k < d1 - d0; ++k) {
                    // ASSERT stops the case at the first differing DNB, so a single bad tile does
                    // not flood the output.
                    ASSERT_EQ(std::string(vb.data() + k * stride, T), std::string(sb.data() + k * stride, T))
                        << "DNB " << d0 + k;
                    ASSERT_EQ(std::string(vq.data() + k * stride, T), std::string(sq.data() + k * stride, T))
                        << "DNB " << d0 + k;
                    ASSERT_EQ(vw[k], sw[k]) << "DNB " << d0 + k;
                    // Scalar words are used as the reference for counting failures. Every non-zero
                    // word counts as a failed DNB.
                    failed += sw[k] != 0;
                }
            }
            // The data makes the filters decide both ways (the quality check's words are computed
            // at mode 0 too; poly-G alone decides in modes 3 and 5).
            if (c.bothWays) {
                EXPECT_GT(failed, 0u);
                EXPECT_LT(failed, unsigned(c.dnbs));
            }
        }
    }
}

// ---- transformData ------------------------------------------------------------------------------

TEST(TransformData, FillsTheWorkRecord) {
    const std::vector<std::string> reads = {"ACGTACGT", "aaaGGGGG"};
    std::vector<unsigned char> data = cycleData(reads, false);
    TransformSetup setup;
    setup.head.dnbNumber = 2;
    setup.head.qualityTableFlag = 0;
    setup.filterMode = 1;
    // An 8-cycle read-1 window with error limit 2. "aaaGGGGG" has three low calls, so it fails
    // with word 8.
    setup.table = buildCycleFilterTable({1, 8, 0, 20, 0, 2, 0}, 8, 0, 8, false, 0);
    setup.slideId = "S1-L01-1";
    DataInfo info;
    info.fovName = "C001R001";
    info.calData = data.data();
    info.bases.assign(16, '\0');
    info.quals.assign(16, '\0');
    info.filterWords.assign(2, 0);
    Tarn::Log::Logger log("writefastq.writeFastq");
    EXPECT_EQ(transformData(&info, setup, log), 0);
    EXPECT_EQ(info.bases, "ACGTACGTAAAGGGGG");
    // Words are checked alongside the DNB-major letters, where 'a' decodes to 'A'.
    EXPECT_EQ(info.filterWords, (std::vector<uint32_t>{0, 8}));
}

// ---- accelerator parameters ------------------------------------------------------------------

TEST(GPUParam, BarcodeCodesAreBaseFive) {
    EXPECT_EQ(barcodeCode(""), 0);
    EXPECT_EQ(barcodeCode("A"), 1);
    // Each letter is a base-5 digit, A 1, C 2, G 3, T 4 and any other letter 0, with the first
    // letter most significant, so "" and "N" both code 0.
    EXPECT_EQ(barcodeCode("ACGT"), ((1 * 5 + 2) * 5 + 3) * 5 + 4);
    EXPECT_EQ(barcodeCode("ANT"), (1 * 5 + 0) * 5 + 4);
}

TEST(GPUParam, CopiesTheRunSettings) {
    const CycleFilterTable table = buildCycleFilterTable({1, 15, 15, 20, 10, 2, 2}, 10, 14, 24, true, 7);
    CalFileHead head;
    head.twoBitMode = 1;
    head.qualityTable[2] = 25;
    // The map is unordered, so the loop below matches outputs to codes by value rather than by
    // position. The code with dict value 1 expects output 1, and the one with -1 expects 0.
    const std::unordered_map<std::string, int> dict = {{"ACGTACG", 1}, {"ACGTACC", -1}};
    GPUParamSource src;
    src.table = &table;
    src.head = &head;
    src.filterMode = 1;
    src.calPath = "ws/S1/L01/calFile";
    src.splitBarcode = true;
    src.misDict = &dict;
    src.maskPart = 2;
    src.regions = {{21, 4, 1}, {11, 3, 0}};
    src.outputFileCount = 4;
    src.hasAmbiguousFile = 1;
    src.read1Length = 10;
    src.read2Length = 14;
    src.barcodeLengthSum = 7;
    src.pairedEnd = true;
    GPUParam p;
    setGPUParam(&p, 3, src);
    EXPECT_EQ(p.device, 3u);
    EXPECT_EQ(p.cycles, 24u);
    EXPECT_EQ(p.cycleTable, table.values.data());
    EXPECT_STREQ(p.baseLetters, "ACGT");
    EXPECT_TRUE(p.filterOn);
    EXPECT_EQ(p.barcodeCount, 2u);
    ASSERT_EQ(p.barcodeCodes.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(p.barcodeOutputs[i], p.barcodeCodes[i] == barcodeCode("ACGTACG") ? 1 : 0);
    }
    EXPECT_TRUE(p.extraBarcodeOutput);
    EXPECT_EQ(p.maskPart, 2u);
    EXPECT_EQ(p.read1Length, 10);
    // Read 2 runs from cycle 11, one past read 1's 10, to 10 + 14 - 7 = 17, stopping before the 7
    // barcode cycles.
    EXPECT_EQ(p.read2FirstCycle, 11);
    EXPECT_EQ(p.read2LastCycle, 17);
    EXPECT_EQ(p.barcodeFirstCycle, 11);
    EXPECT_EQ(p.barcodeLastCycle, 24);
    EXPECT_EQ(p.barcodeLength, 7);
    EXPECT_EQ(p.twoBitMode, 1);
    EXPECT_EQ(p.qualityTable[2], 25);

    // The same record is refilled. With splitBarcode off, barcode codes, count and mask part are
    // cleared even though src.maskPart is still 2.
    src.splitBarcode = false;
    src.pairedEnd = false;
    src.read2Length = 0;
    setGPUParam(&p, 0, src);
    EXPECT_EQ(p.barcodeCount, 0u);
    EXPECT_TRUE(p.barcodeCodes.empty());
    EXPECT_EQ(p.maskPart, 0u);
    // barcodeLengthSum is still 7, so 10 - 7 = 3.
    EXPECT_EQ(p.read1Length, 3);  // single-end: read 1 without the barcode cycles
    EXPECT_EQ(p.read2FirstCycle, 0);
    EXPECT_EQ(p.barcodeLength, 0);
}

}  // namespace
