// Barcode list file, name order, reverse complement, mismatch dictionary and lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Barcode.h"

namespace fs = std::filesystem;

namespace {

// A scratch directory under the test working directory, removed at the end of the test.
class ScratchDir {
public:
    // Each test gets its own directory, named from its suite and test name, so tests never share
    // files. Removing the directory first clears anything left by an earlier run that stopped
    // before its destructor ran.
    ScratchDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = fs::current_path() / (std::string("barcode_scratch_") + info->test_suite_name() + "_" + info->name());
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    // Removes the whole tree, including every file written through file().
    ~ScratchDir() { fs::remove_all(path_); }
    // Writes in binary mode so a "\r\n" in the text reaches the reader unchanged. The temporary
    // stream closes at the end of the statement, so the file is complete before its path is
    // returned.
    std::string file(const std::string& name, const std::string& text) const {
        std::string p = (path_ / name).string();
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    std::string str() const { return path_.string(); }

private:
    fs::path path_;
};

// Region values come in triples of start, length and mismatch budget. A single index starts at 1.
std::vector<int> single(int len, int mis) { return {1, len, mis}; }
// The second index starts right after the first. For example, dual(8, 1, 8, 1) gives {1, 8, 1, 9,
// 8, 1}, so the second index starts at position 9.
std::vector<int> dual(int len1, int mis1, int len2, int mis2) { return {1, len1, mis1, 1 + len1, len2, mis2}; }

// The sequence is taken by value because searchBarcdeNumber can rewrite its argument (the mask
// tests below show this), so callers' literals stay as written.
int lookup(Barcode& set, std::string seq) { return set.searchBarcdeNumber(seq); }

// The substitution recursion exactly as described, with a linear duplicate check: the reference for
// the order and content of getMisSequence.
void naiveMisSequence(std::string seq, int k, std::vector<std::string>& out, const std::string& alphabet) {
    // After k substitution steps, the string is added only if it is not already in out. This keeps
    // the order in which strings are first reached and also keeps entries that were already there.
    // A step may write back the same base, so strings with fewer than k real changes are produced
    // too.
    if (k < 1) {
        if (std::find(out.begin(), out.end(), seq) == out.end()) out.push_back(seq);
        return;
    }
    // Positions are the outer loop and alphabet letters the inner loop; this order is the output
    // order getMisSequence must reproduce. For "ACGTACGTAC" with k = 1 there are 50 visits, of
    // which 41 distinct strings remain: the original plus 10 positions times 4 other letters.
    for (size_t i = 0; i < seq.size(); ++i) {
        for (char c : alphabet) {
            std::string next = seq;
            next[i] = c;
            naiveMisSequence(next, k - 1, out, alphabet);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Barcode list file

TEST(BarcodeListFile, AcceptsTwoOrMoreTokensSkipsCommentsAndShortLines) {
    ScratchDir dir;
    // A 400-character name shows that the loader reads whole lines of any length.
    std::string longName(400, 'x');  // one line far longer than any fixed line buffer
    std::string path = dir.file("list.txt",
                                "# comment line\n"
                                "1\tAAAAAAAAAA\n"
                                "onlyname\n"
                                "\n"
                                "   \t \n"
                                "2 CCCCCCCCCC extra tokens here\n"
                                "  #3 GGGGGGGGGG\n"  // a '#' after blanks is no comment marker
                                "4 TTTTTTTTTT\r\n"   // CR of a CRLF line is white space
                                + longName + " ACGTACGTAC\n"
                                "5 GGGGAAAACC");     // last line without a line end
    // The pre-existing "kept" entry shows that load_barcode_file adds to the map and does not
    // clear it.
    std::map<std::string, std::string> barcodes{{"kept", "NNNN"}};
    load_barcode_file(path, barcodes);
    // A name-only line, an empty line and a white-space-only line add nothing. Tokens after the
    // second are ignored. A '#' preceded by blanks becomes part of the name "#3".
    std::map<std::string, std::string> expected{{"kept", "NNNN"},       {"1", "AAAAAAAAAA"},
                                                {"2", "CCCCCCCCCC"},    {"#3", "GGGGGGGGGG"},
                                                {"4", "TTTTTTTTTT"},    {longName, "ACGTACGTAC"},
                                                {"5", "GGGGAAAACC"}};
    EXPECT_EQ(barcodes, expected);
}

TEST(BarcodeListFile, RepeatedNameKeepsLastSequence) {
    ScratchDir dir;
    // When a name repeats, the later sequence overwrites the earlier one in the map.
    std::string path = dir.file("list.txt", "1 AAAA\n2 CCCC\n1 GGGG\n");
    std::map<std::string, std::string> barcodes;
    load_barcode_file(path, barcodes);
    EXPECT_EQ(barcodes, (std::map<std::string, std::string>{{"1", "GGGG"}, {"2", "CCCC"}}));
}

// Lists whose entries would lose or misroute reads are refused, naming the file and the line;
// lower-case sequences, comments and a dual-index entry masked with N are accepted.
TEST(BarcodeListFile, EntriesThatMisrouteReadsAreRefusedNamingTheLine) {
    // problem is a text the message must contain, or "" when barcodeListProblem must accept the
    // list.
    const struct {
        const char* name;
        const char* text;
        const char* problem;  // fragment of the message, "" when the list is accepted
    } cases[] = {
        {"fine", "# plate 1\n1 ACGTACGTAC\n2 acgtacgtaa\n3 ACGTNNNNNN\n", ""},
        {"fixed output name", "1 ACGTACGTAC\nundecoded CCCCCCCCCC\n", "line 2: barcode name 'undecoded' is the name of a fixed output"},
        {"fixed name in upper case", "AMBIGUOUS ACGTACGTAC\n", "line 1: barcode name 'AMBIGUOUS'"},
        {"path separator", "a/b ACGTACGTAC\n", "holds a path separator"},
        {"repeated name", "1 ACGTACGTAC\n2 CCCCCCCCCC\n1 GGGGGGGGGG\n", "line 3: barcode name '1' repeats '1' of line 1"},
        {"name in another case", "s1 ACGTACGTAC\nS1 CCCCCCCCCC\n", "line 2: barcode name 'S1' repeats 's1' of line 1"},
        {"shorter entry", "1 ACGTACGTAC\n2 ACGTACGTA\n", "line 2: barcode '2' has 9 bases, the barcode of line 1 has 10"},
        {"longer entry", "1 ACGTACGTAC\n2 ACGTACGTACACGTACGTAC\n", "has 20 bases"},
        {"name with a space", "1 ACGTACGTAC\nSample 2 CCCCCCCCCC\n", "line 2: barcode 'Sample' has the sequence '2'"},
        {"not a base", "1 ACGTACGTAC\n2 ACGTXCGTAC\n", "holds 'X', not a base"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes its own list. The directory of the previous case was removed by its
        // destructor at the end of that iteration.
        ScratchDir dir;
        const std::string path = dir.file("list.txt", c.text);
        const std::string problem = barcodeListProblem(path);
        if (std::string(c.problem).empty()) {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
            // rfind with position 0 checks a prefix: every refusal starts with "barcodeFile: ",
            // the path and a space.
            EXPECT_EQ(problem.rfind("barcodeFile: " + path + " ", 0), 0u) << problem;
        }
    }
}

TEST(BarcodeListFile, LowerCaseSequencesAreReadAsUpperCase) {
    ScratchDir dir;
    // N is kept as a base, and lower-case letters are stored in upper case.
    std::string path = dir.file("list.txt", "1 acgtnacgta\n");
    std::map<std::string, std::string> barcodes;
    load_barcode_file(path, barcodes);
    EXPECT_EQ(barcodes, (std::map<std::string, std::string>{{"1", "ACGTNACGTA"}}));
}

TEST(BarcodeListFile, MoreBarcodesThanOneRunSplitsIntoAreRefused) {
    std::string text;
    // kMaxBarcodes + 1 entries, one more than allowed. Each sequence spells i as ten base-4
    // digits, least significant first. For example, i = 5 gives "CCAAAAAAAA". The sequences are
    // therefore distinct, and only the count can cause the refusal.
    for (int i = 0; i <= kMaxBarcodes; ++i) {
        std::string seq;
        for (int k = 0, v = i; k < 10; ++k, v /= 4) seq += "ACGT"[v % 4];
        text += "b" + std::to_string(i) + " " + seq + "\n";
    }
    ScratchDir dir;
    const std::string problem = barcodeListProblem(dir.file("list.txt", text));
    EXPECT_NE(problem.find("more than 10000 barcodes"), std::string::npos) << problem;
}

// Names sharing one sequence would each get no read (the dictionary marks the sequence ambiguous);
// the loader reports them.
TEST(BarcodeListFile, SharedSequencesAreReported) {
    // notes lists one line per shared sequence, ordered by sequence text (CCCC before GGGG).
    // Within a line, names appear in map order and are joined with commas and a final "and".
    const struct {
        const char* name;
        std::map<std::string, std::string> barcodes;
        std::vector<std::string> notes;
    } cases[] = {
        {"all distinct", {{"1", "AAAA"}, {"2", "CCCC"}}, {}},
        {"empty", {}, {}},
        {"two names",
         {{"1", "AAAA"}, {"2", "CCCC"}, {"9", "AAAA"}},
         {"barcodes 1 and 9 have the same sequence AAAA; their reads go to the ambiguous output"}},
        {"three names and two sequences",
         {{"a", "GGGG"}, {"b", "GGGG"}, {"c", "GGGG"}, {"d", "CCCC"}, {"e", "CCCC"}},
         {"barcodes d and e have the same sequence CCCC; their reads go to the ambiguous output",
          "barcodes a, b and c have the same sequence GGGG; their reads go to the ambiguous output"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(duplicateSequences(c.barcodes), c.notes);
    }
    // The loader prints each note to stdout after the file path. It still keeps all three names.
    ScratchDir dir;
    std::string path = dir.file("list.txt", "1 AAAA\n2 CCCC\n3 AAAA\n");
    std::map<std::string, std::string> barcodes;
    ::testing::internal::CaptureStdout();
    load_barcode_file(path, barcodes);
    // Flushing stdout before reading the capture makes sure buffered text is included.
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "barcodeFile: " + path +
                  ": barcodes 1 and 3 have the same sequence AAAA; their reads go to the ambiguous output\n");
    EXPECT_EQ(barcodes.size(), 3u);
}

TEST(BarcodeListFile, MissingFileIsReportedAndAddsNothing) {
    // The directory does not exist, so opening the file fails.
    std::string path = "no/such/barcode_list.txt";
    std::map<std::string, std::string> barcodes{{"1", "ACGT"}};
    ::testing::internal::CaptureStdout();
    load_barcode_file(path, barcodes);
    Barcode fromFile(path);
    fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    // The map loader and the file constructor each print one error line.
    EXPECT_EQ(out, "barcodeFile: no/such/barcode_list.txt error!\nbarcodeFile: no/such/barcode_list.txt error!\n");
    EXPECT_EQ(barcodes.size(), 1u);
    EXPECT_EQ(fromFile.barcodeNum, 0);
    EXPECT_EQ(fromFile.barcodeLength, 0);
}

// The file constructor keeps repeated names as separate entries in file order and skips comments.
// barcodeList pairs are (sequence, name).
TEST(BarcodeListFile, ConstructorFromFileKeepsFileOrderAndRepeats) {
    ScratchDir dir;
    std::string path = dir.file("list.txt", "10 ACGTAC\n# x\n2 AC\n10 GGGGGGGG\n");
    Barcode set(path);
    EXPECT_EQ(set.barcodeNum, 3);
    // The first entry's length is used here (6), not the longest length (8), unlike construction
    // from a map.
    EXPECT_EQ(set.barcodeLength, 6);  // the first entry's length
    std::vector<std::pair<std::string, std::string>> expected{{"ACGTAC", "10"}, {"AC", "2"}, {"GGGGGGGG", "10"}};
    EXPECT_EQ(set.barcodeList, expected);
    EXPECT_EQ(set.getBarcodes(), (std::vector<std::string>{"10", "2", "10"}));
}

// ---------------------------------------------------------------------------------------------
// Name order and construction from a map

TEST(BarcodeOrder, NamesAreNumberedByIntegerValue) {
    // The map holds "1", "10", "2" in text order; the set numbers them by integer value instead.
    // barcodeLength is the longest sequence, 6.
    Barcode set(std::map<std::string, std::string>{{"10", "AAAA"}, {"2", "CCCCCC"}, {"1", "GG"}});
    EXPECT_EQ(set.getBarcodes(), (std::vector<std::string>{"1", "2", "10"}));
    EXPECT_EQ(set.barcodeList[2], (std::pair<std::string, std::string>{"AAAA", "10"}));
    EXPECT_EQ(set.barcodeNum, 3);
    EXPECT_EQ(set.barcodeLength, 6);  // the longest sequence
}

// my_compare compares the parsed integer value first. Leading blanks and a '+' are accepted, and a
// name without digits such as "abc" counts as 0. On equal values, the text decides: "07" comes
// before "7" because '0' < '7', and "3" comes before "3x". Equal strings are not less.
TEST(BarcodeOrder, CompareByValueThenText) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    } cases[] = {
        {"2", "10", true},  {"10", "2", false}, {" 5", "6", true},   {"+3", "4", true},
        {"-1", "0", true},  {"abc", "1", true}, {"A", "B", true},    {"B", "A", false},
        {"07", "7", true},  {"7", "07", false}, {"3x", "3", false},  {"3", "3", false},
    };
    for (const Case& c : cases) EXPECT_EQ(my_compare(c.a, c.b), c.less) << c.a << " vs " << c.b;
}

TEST(BarcodeOrder, EqualValuesAreOrderedByText) {
    // "0", "A" and "B" all have value 0, so they are ordered by text ahead of "1".
    Barcode set(std::map<std::string, std::string>{{"B", "AAAA"}, {"A", "CCCC"}, {"1", "GGGG"}, {"0", "TTTT"}});
    EXPECT_EQ(set.getBarcodes(), (std::vector<std::string>{"0", "A", "B", "1"}));
}

TEST(BarcodeOrder, EmptyMapGivesEmptySet) {
    Barcode set(std::map<std::string, std::string>{});
    EXPECT_EQ(set.barcodeNum, 0);
    EXPECT_EQ(set.barcodeLength, 0);
    EXPECT_TRUE(set.getBarcodes().empty());
    std::vector<int> regions = single(1, 0);
    // An empty set has no barcodes, so no region can be built and lookups give 0.
    EXPECT_FALSE(set.createMisDict(regions));  // no region fits an empty set
    EXPECT_EQ(lookup(set, "A"), 0);
}

// reverseComplement(split) reverse-complements the part before split and the part from split on,
// each in place. N and any other non-ACGT letter stay unchanged. For "AACCGGTTACGTNNGG" with split
// 8, "ACGTNNGG" reversed is "GGNNTGCA", which complements to "CCNNACGT". A split of 0, a negative
// split, or a split at or past the length treats the whole sequence as one block.
TEST(BarcodeReverseComplement, BlocksAreComplementedInPlace) {
    struct Case {
        const char* seq;
        int split;
        const char* expected;
    } cases[] = {
        {"AACCGGTTACGTNNGG", 8, "AACCGGTTCCNNACGT"},
        {"ACGN", 0, "NCGT"},
        {"ACG", 3, "CGT"},     // split not below the length: the whole sequence
        {"AAGT", 1, "TACT"},   // blocks "A" and "AGT"
        {"ACGTX", -1, "XACGT"},
    };
    for (const Case& c : cases) {
        Barcode set(std::map<std::string, std::string>{{"1", c.seq}});
        set.reverseComplement(c.split);
        EXPECT_EQ(set.barcodeList[0].first, c.expected) << c.seq << " split " << c.split;
        EXPECT_EQ(set.barcodeList[0].second, "1");
    }
}

// ---------------------------------------------------------------------------------------------
// Building blocks of the dictionary

TEST(BarcodeMismatchEnumeration, MatchesTheStepwiseRecursion) {
    struct Case {
        const char* seq;
        int k;
        // Expected counts with alphabet ACGTN. For 10 bases and k = 2 the count is 1 + 10*4 +
        // 45*16 = 761. For "AC" and k = 4 every one of the 25 two-letter strings is reached. A
        // negative k gives only the original.
        size_t size;  // 0: not checked
    } cases[] = {
        {"ACGTACGTAC", 0, 1}, {"ACGTACGTAC", 1, 41}, {"ACGTACGTAC", 2, 761},
        {"ACG", 3, 0},        {"NNA", 2, 0},         {"", 1, 0},
        {"AC", 4, 25},        {"A", -3, 1},
    };
    for (const Case& c : cases) {
        // out is pre-filled to show that getMisSequence appends, keeps existing entries and adds
        // no string already present, just as the reference does.
        std::vector<std::string> got{"ACGTACGTAA", "zzz"};  // existing entries are kept, not repeated
        std::vector<std::string> want = got;
        getMisSequence(c.seq, c.k, got, "ACGTN");
        naiveMisSequence(c.seq, c.k, want, "ACGTN");
        EXPECT_EQ(got, want) << c.seq << " k=" << c.k;
        if (c.size != 0) {
            std::vector<std::string> fresh;
            getMisSequence(c.seq, c.k, fresh, "ACGTN");
            EXPECT_EQ(fresh.size(), c.size) << c.seq << " k=" << c.k;
        }
    }
}

// Extension appends every suffix over N, A, C, G, T with the last position changing fastest. Index
// 1 + 5*d1 + d2 holds suffix letters d1, d2; for example, "AN" is at 1 + 5 + 0 = 6. Each copy
// carries the barcode number, 4. Two missing bases give 25 copies after the kept entry.
TEST(BarcodeExtension, AppendsEveryBase5SuffixInOrder) {
    Barcode set;
    std::vector<std::pair<std::string, int>> out{{"keep", 9}};
    set.getExtSequenceForBarcode("ACGTACGT", 4, 10, out);
    ASSERT_EQ(out.size(), 26u);
    EXPECT_EQ(out[1], (std::pair<std::string, int>{"ACGTACGTNN", 4}));
    EXPECT_EQ(out[2].first, "ACGTACGTNA");
    EXPECT_EQ(out[6].first, "ACGTACGTAN");
    EXPECT_EQ(out[25].first, "ACGTACGTTT");
    // A target length equal to or below the sequence length adds nothing.
    set.getExtSequenceForBarcode("ACGTACGT", 4, 8, out);  // nothing to extend
    set.getExtSequenceForBarcode("ACGTACGT", 4, 3, out);
    EXPECT_EQ(out.size(), 26u);
}

// makeHash stores the number for a new key. A key already held by another number becomes -1 and
// sets hasAmbiguous. A -1 key stays -1. makeHashExt overwrites unconditionally, even -1 keys and
// keys of other barcodes.
TEST(BarcodeHashing, MakeHashMarksCollisionsMakeHashExtOverwrites) {
    Barcode set;
    std::unordered_map<std::string, int> dict;
    set.makeHash({"AA", "AC"}, 1, dict);
    EXPECT_FALSE(set.hasAmbiguous);
    set.makeHash({"AC", "AG"}, 2, dict);
    EXPECT_TRUE(set.hasAmbiguous);
    EXPECT_EQ(dict, (std::unordered_map<std::string, int>{{"AA", 1}, {"AC", -1}, {"AG", 2}}));
    set.makeHash({"AC"}, 3, dict);  // stays ambiguous
    EXPECT_EQ(dict["AC"], -1);
    set.makeHashExt({"AC", "AA", "TT"}, 4, dict);
    EXPECT_EQ(dict, (std::unordered_map<std::string, int>{{"AA", 4}, {"AC", 4}, {"AG", 2}, {"TT", 4}}));
}

// ---------------------------------------------------------------------------------------------
// Dictionary and lookup

struct LookupCase {
    const char* query;
    int expected;
};

// Runs every query through lookup and names the failing query in the message.
void expectLookups(Barcode& set, std::initializer_list<LookupCase> cases) {
    for (const LookupCase& c : cases) EXPECT_EQ(lookup(set, c.query), c.expected) << c.query;
}

// The two barcodes differ only in the last base, so with one mismatch each exact sequence is also
// a key of the other one. Ambiguous keys report 3 here, one above the two barcode numbers.
// "CAAAAAAAAC" is one base from barcode 2 and two from barcode 1, so it goes to 2.
TEST(BarcodeDictionary, CloseBarcodesMakeAmbiguousKeys) {
    Barcode set(std::map<std::string, std::string>{{"1", "AAAAAAAAAA"}, {"2", "AAAAAAAAAC"}});
    std::vector<int> regions = single(10, 1);
    ASSERT_TRUE(set.createMisDict(regions));
    EXPECT_TRUE(set.hasAmbiguous);
    expectLookups(set, {{"AAAAAAAAAA", 3}, {"AAAAAAAAAC", 3}, {"AAAAAAAAAN", 3},
                        {"CAAAAAAAAA", 1}, {"CAAAAAAAAC", 2}, {"CCAAAAAAAA", 0}});
}

TEST(BarcodeDictionary, SingleIndexKeyCountsAndFirstRegionBases) {
    Barcode set(std::map<std::string, std::string>{{"1", "ACGTACGTAC"}});
    std::vector<int> regions = single(10, 2);
    ASSERT_TRUE(set.createMisDict(regions));
    // With 10 bases and 2 mismatches, 761 keys are made, matching the enumeration count.
    EXPECT_EQ(set.misDict.size(), 761u);
    EXPECT_FALSE(set.hasAmbiguous);
    // A region shorter than the barcodes uses their first bases.
    regions = single(6, 1);
    ASSERT_TRUE(set.createMisDict(regions));
    // 6 bases and 1 mismatch give 1 + 6*4 = 25 keys. A full 10-base read is not cut down to the
    // region, so it finds no key.
    EXPECT_EQ(set.misDict.size(), 25u);
    expectLookups(set, {{"ACGTAC", 1}, {"ACGTAN", 1}, {"ACGTACGTAC", 0}, {"TTGTAC", 0}});
}

TEST(BarcodeDictionary, RepeatedSequenceIsAmbiguousEverywhere) {
    Barcode set(std::map<std::string, std::string>{{"1", "ACGTACGT"}, {"2", "ACGTACGT"}});
    std::vector<int> regions = single(8, 1);
    ASSERT_TRUE(set.createMisDict(regions));
    // Both numbers write the same keys, so every key is ambiguous.
    for (const auto& key : set.misDict) EXPECT_EQ(key.second, -1) << key.first;
    expectLookups(set, {{"ACGTACGT", 3}, {"ACGTACGA", 3}});
}

TEST(BarcodeDictionary, ShortBarcodeIsExtendedAndTakesOverKeys) {
    Barcode set(std::map<std::string, std::string>{{"1", "ACGTACGTGA"}, {"2", "ACGTACGT"}, {"3", "TTTTTTTTTT"}});
    // Barcode 2 has 8 bases against a region of 10, so it is extended with all 25 two-base
    // suffixes.
    std::vector<int> regions = single(10, 0);
    ASSERT_TRUE(set.createMisDict(regions));
    EXPECT_FALSE(set.hasAmbiguous);
    // The extension of barcode 2 overwrites the exact key of barcode 1.
    expectLookups(set, {{"ACGTACGTGA", 2}, {"ACGTACGTNN", 2}, {"ACGTACGTTT", 2}, {"ACGTACGTT", 0},
                        {"TTTTTTTTTT", 3}, {"ACGTACGAGA", 0}});
    // 1 key from barcode 1 (overwritten) + 25 from barcode 2 + 1 from barcode 3 = 26. A 9-base
    // query matches none, and the overwrite does not set hasAmbiguous.
    EXPECT_EQ(set.misDict.size(), 26u);
}

TEST(BarcodeDictionary, FarTooShortBarcodeIsReportedInsteadOfExtended) {
    // Nine missing bases would need 5^9 extended copies.
    Barcode set(std::map<std::string, std::string>{{"1", "ACGTACGTAC"}, {"2", "G"}, {"3", "TTTTTTTT"}});
    std::vector<int> regions = single(10, 0);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(set.createMisDict(regions));
    fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("barcode 2 (G)"), std::string::npos) << out;
    EXPECT_EQ(out.find("barcode 3"), std::string::npos) << out;
    // 1 key for barcode 1 plus 25 extension keys for barcode 3; barcode 2 adds nothing.
    EXPECT_EQ(set.misDict.size(), 1u + 25u);
    expectLookups(set, {{"ACGTACGTAC", 1}, {"GAAAAAAAAA", 0}, {"TTTTTTTTCA", 3}});
}

TEST(BarcodeDictionary, LaterFullLengthBarcodeMakesExtendedKeysAmbiguous) {
    Barcode set(std::map<std::string, std::string>{{"1", "ACGTACGT"}, {"2", "ACGTACGTCC"}});
    std::vector<int> regions = single(10, 1);
    ASSERT_TRUE(set.createMisDict(regions));
    EXPECT_TRUE(set.hasAmbiguous);
    // Keys within one mismatch of both barcode 2 and an extended copy of barcode 1 are ambiguous.
    // Keys near only an extended copy, such as "TCGTACGTGA", go to barcode 1.
    expectLookups(set, {{"ACGTACGTGA", 1}, {"ACGTACGTCC", 3}, {"ACGTACGTCA", 3}, {"TCGTACGTCC", 3},
                        {"TCGTACGTGA", 1}});
}

TEST(BarcodeDictionary, DualIndexBudgetsMismatchesPerIndex) {
    Barcode set(std::map<std::string, std::string>{{"1", "AAAAAAAACCCCCCCC"}, {"2", "GGGGGGGGTTTTTTTT"}});
    std::vector<int> regions = dual(8, 1, 8, 1);
    ASSERT_TRUE(set.createMisDict(regions));
    // Each 8-base index with one mismatch has 1 + 8*4 = 33 variants. Keys are every pairing of the
    // two, so 33*33 per barcode. Two mismatches in one index fail even when the other index is
    // exact.
    EXPECT_EQ(set.misDict.size(), 2u * 33u * 33u);
    EXPECT_EQ(set.maskPart, 0);
    EXPECT_EQ(set.maskLength, 0);
    expectLookups(set, {{"AAAAAAAACCCCCCCC", 1}, {"AAAAAAATCCCCCCCA", 1}, {"AAAAAATTCCCCCCCC", 0},
                        {"AAAAAAAACCCCCCGG", 0}, {"GGGGGGGGTTTTTTTN", 2}});
}

TEST(BarcodeDictionary, DualIndexZeroMismatchInOneIndex) {
    Barcode set(std::map<std::string, std::string>{{"1", "ACGTACGT"}});
    std::vector<int> regions = dual(4, 0, 4, 2);
    ASSERT_TRUE(set.createMisDict(regions));
    // The first index must match exactly, while the second index allows up to two substitutions.
    expectLookups(set, {{"ACGTACGT", 1}, {"ACGTTTGT", 1}, {"ACGAACGT", 0}});
}

TEST(BarcodeDictionary, SecondIndexNMaskRewritesAndCountsTheMaskedString) {
    Barcode set(std::map<std::string, std::string>{{"1", "AAAAAAAACCCCCCCC"}, {"2", "ACGTACGTNNNNNNNN"}});
    std::vector<int> regions = dual(8, 1, 8, 1);
    ASSERT_TRUE(set.createMisDict(regions));
    // Barcode 2's second index is all N, so lookups mask positions 8 through 15 (0-based start 8,
    // length 8) with 'N'.
    EXPECT_EQ(set.maskPart, 2);
    EXPECT_EQ(set.maskStart, 8);
    EXPECT_EQ(set.maskLength, 8);
    EXPECT_EQ(set.maskChar, 'N');

    std::string read = "ACGTACGTGGCCAATT";
    // The read is no key as given. Its second index is overwritten with N, and the masked string
    // matches barcode 2.
    EXPECT_EQ(set.searchBarcdeNumber(read), 2);
    EXPECT_EQ(read, "ACGTACGTNNNNNNNN");
    ASSERT_EQ(set.sequenceStat.count("ACGTACGTNNNNNNNN"), 1u);
    EXPECT_EQ(set.sequenceStat["ACGTACGTNNNNNNNN"].count, 1u);
    EXPECT_EQ(set.sequenceStat["ACGTACGTNNNNNNNN"].barcodeNumber, 2);
    // Statistics are kept under the masked string, never under the read as given.
    EXPECT_EQ(set.sequenceStat.count("ACGTACGTGGCCAATT"), 0u);

    struct Case {
        const char* query;
        const char* after;
        int expected;
    } cases[] = {
        {"AAAAAAAACCCCCCCA", "AAAAAAAACCCCCCCA", 1},  // a key: never masked
        {"TTTTTTTTGGCCAATT", "TTTTTTTTNNNNNNNN", 0},  // masked, still no key
        {"ACGTACGAGGCCAATT", "ACGTACGANNNNNNNN", 2},  // first index within its budget
        {"ACGTACGTGG", "ACGTACGTNNNNNNNN", 2},        // a cut-short second index is padded
        {"ACGTACGT", "ACGTACGTNNNNNNNN", 2},
        {"ACGTACG", "ACGTACG", 0},                    // shorter than the mask start: not masked
    };
    // Reads shorter than the mask end are padded with N up to the full length. A read shorter than
    // the mask start is left as it is and finds nothing.
    for (const Case& c : cases) {
        std::string q = c.query;
        EXPECT_EQ(set.searchBarcdeNumber(q), c.expected) << c.query;
        EXPECT_EQ(q, c.after) << c.query;
    }
    // The first masked read plus the two padded reads that became the same string make 3.
    EXPECT_EQ(set.sequenceStat["ACGTACGTNNNNNNNN"].count, 3u);
    // Misses are recorded too, with barcode number 0.
    EXPECT_EQ(set.sequenceStat["ACGTACG"].barcodeNumber, 0);
}

TEST(BarcodeDictionary, FirstIndexNMaskAndFirstMatchingBarcodeWins) {
    // Barcodes 2 and 4 both have an all-N first index, and barcode 3 has an all-N second index. In
    // number order, barcode 2 is the first with an all-N index, so it selects the first index as
    // the mask.
    Barcode set(std::map<std::string, std::string>{
        {"1", "AAAACCCC"}, {"2", "NNNNGGGG"}, {"3", "TTTTNNNN"}, {"4", "NNNNNNNN"}});
    std::vector<int> regions = dual(4, 0, 4, 0);
    ASSERT_TRUE(set.createMisDict(regions));
    EXPECT_EQ(set.maskPart, 1);
    EXPECT_EQ(set.maskStart, 0);
    EXPECT_EQ(set.maskLength, 4);
    std::string q = "ACGTGGGG";
    EXPECT_EQ(set.searchBarcdeNumber(q), 2);
    EXPECT_EQ(q, "NNNNGGGG");

    // An entry with both indexes all N selects the first index.
    Barcode both(std::map<std::string, std::string>{{"1", "AAAACCCC"}, {"2", "NNNNNNNN"}, {"3", "TTTTNNNN"}});
    ASSERT_TRUE(both.createMisDict(regions));
    EXPECT_EQ(both.maskPart, 1);
}

TEST(BarcodeDictionary, DualIndexSkipsAndReportsShortSequences) {
    // "GGG" is shorter than the first index, and "TTTTGG" is shorter than both indexes together.
    // Both are reported and get no keys.
    Barcode set(std::map<std::string, std::string>{{"1", "AAAACCCC"}, {"2", "GGG"}, {"3", "TTTTGG"}});
    std::vector<int> regions = dual(4, 0, 4, 0);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(set.createMisDict(regions));
    fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("barcode 2 (GGG)"), std::string::npos) << out;
    EXPECT_NE(out.find("barcode 3 (TTTTGG)"), std::string::npos) << out;
    EXPECT_EQ(set.misDict.size(), 1u);  // only barcode 1
    // "GGG" cannot be cut into indexes and selects no mask; "TTTTGG" has no all-N index.
    EXPECT_EQ(set.maskPart, 0);
    expectLookups(set, {{"AAAACCCC", 1}, {"GGGNNNNN", 0}, {"TTTTGGNN", 0}});
}

TEST(BarcodeDictionary, UnusableRegionValuesLeaveTheDictionaryAlone) {
    // Each vector either has the wrong number of values or a length or region that does not fit
    // the 10-base barcode.
    std::vector<std::vector<int>> bad = {
        {},           single(0, 1),  single(11, 0), single(-2, 0), {1, 10},
        {1, 5, 0, 6}, dual(4, 0, 4, 0), dual(0, 0, 10, 0), dual(10, 0, 0, 0),
        dual(11, 0, -1, 0), {1, 5, 0, 6, 5, 0, 11, 1, 1},
    };
    Barcode fresh(std::map<std::string, std::string>{{"1", "ACGTACGTAC"}});
    for (auto& values : bad) {
        // A refused region leaves the dictionary as it was. Here it stays empty, so lookups give
        // 0.
        EXPECT_FALSE(fresh.createMisDict(values)) << values.size();
        EXPECT_TRUE(fresh.misDict.empty());
    }
    EXPECT_EQ(lookup(fresh, "ACGTACGTAC"), 0);

    Barcode built(std::map<std::string, std::string>{{"1", "ACGTACGTAC"}});
    std::vector<int> good = single(10, 1);
    ASSERT_TRUE(built.createMisDict(good));
    // After a successful build, refused regions keep the 41 keys and lookups of the earlier
    // dictionary.
    for (auto& values : bad) EXPECT_FALSE(built.createMisDict(values));
    EXPECT_EQ(built.misDict.size(), 41u);
    EXPECT_EQ(lookup(built, "ACGTACGTAA"), 1);
}

TEST(BarcodeLookup, EmptyStringIsNotCounted) {
    Barcode set(std::map<std::string, std::string>{{"1", "ACGT"}});
    std::vector<int> regions = single(4, 0);
    ASSERT_TRUE(set.createMisDict(regions));
    // An empty query returns 0 before anything is recorded.
    EXPECT_EQ(lookup(set, ""), 0);
    EXPECT_TRUE(set.sequenceStat.empty());
    EXPECT_EQ(lookup(set, "ACGT"), 1);
    EXPECT_EQ(lookup(set, "ACGA"), 0);
    EXPECT_EQ(lookup(set, "ACGT"), 1);
    // Each distinct query string is counted once per call, hits and misses alike.
    EXPECT_EQ(set.sequenceStat.size(), 2u);
    EXPECT_EQ(set.sequenceStat["ACGT"].count, 2u);
    EXPECT_EQ(set.sequenceStat["ACGT"].barcodeNumber, 1);
    EXPECT_EQ(set.sequenceStat["ACGA"].barcodeNumber, 0);
}

// Soft-masked reads: lower-case letters match, with their mismatches and masks, as upper case and
// are counted under the upper-case string.
TEST(BarcodeLookup, LowerCaseMatchesAsUpperCase) {
    Barcode set(std::map<std::string, std::string>{{"1", "ACGTAC"}, {"2", "TTGGCC"}});
    std::vector<int> regions = single(6, 1);
    ASSERT_TRUE(set.createMisDict(regions));
    const struct {
        const char* query;
        int expected;
    } cases[] = {{"acgtac", 1}, {"AcGtAc", 1}, {"acgtaa", 1}, {"ttggcn", 2}, {"ttgacc", 2}, {"gggggg", 0}};
    // Queries are upper-cased before matching, so mismatches and N work on lower case too.
    for (const auto& c : cases) EXPECT_EQ(lookup(set, c.query), c.expected) << c.query;
    // "acgtac" and "AcGtAc" are both counted under "ACGTAC".
    EXPECT_EQ(set.sequenceStat["ACGTAC"].count, 2u);
    EXPECT_EQ(set.sequenceStat.count("acgtac"), 0u);
}

TEST(BarcodeLookup, EmptySetDecodesNothing) {
    Barcode set;
    // A set with no dictionary still records the query and returns 0.
    EXPECT_EQ(lookup(set, "ACGT"), 0);
    EXPECT_EQ(set.sequenceStat["ACGT"].count, 1u);
}

TEST(BarcodeLookup, ConcurrentLookupsCountEveryRead) {
    Barcode set(std::map<std::string, std::string>{{"1", "AAAAAAAACCCCCCCC"}, {"2", "ACGTACGTNNNNNNNN"}});
    std::vector<int> regions = dual(8, 1, 8, 1);
    ASSERT_TRUE(set.createMisDict(regions));
    const char* queries[] = {"AAAAAAAACCCCCCCC", "AAAAAAAACCCCCCCA", "ACGTACGTGGCCAATT", "TTTTTTTTTTTTTTTT"};
    const int expected[] = {1, 1, 2, 0};
    const int threads = 4;
    const int rounds = 2000;
    // Each thread has its own error slot, so the threads do not share a counter.
    std::vector<int> wrong(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                for (int q = 0; q < 4; ++q) {
                    // Thread t starts at query t, so the threads ask different queries at the same
                    // time.
                    std::string s = queries[(q + t) % 4];
                    if (set.searchBarcdeNumber(s) != expected[(q + t) % 4]) ++wrong[t];
                }
            }
        });
    }
    for (auto& th : pool) th.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(wrong[t], 0);
    // Each query is asked threads * rounds times. Exact counts show that no increment is lost when
    // lookups run concurrently.
    const uint64_t perQuery = static_cast<uint64_t>(threads) * rounds;
    EXPECT_EQ(set.sequenceStat.size(), 4u);
    EXPECT_EQ(set.sequenceStat["AAAAAAAACCCCCCCC"].count, perQuery);
    EXPECT_EQ(set.sequenceStat["AAAAAAAACCCCCCCA"].count, perQuery);
    EXPECT_EQ(set.sequenceStat["ACGTACGTNNNNNNNN"].count, perQuery);
    // The unmatched read is masked too, so it is counted under its N-filled form.
    EXPECT_EQ(set.sequenceStat["TTTTTTTTNNNNNNNN"].count, perQuery);
}

// Every code of a dictionary-sized set finds its entry (a set of many codes makes probe runs wrap
// around the table), a repeated code keeps its first entry, and codes not in the set find none.
TEST(LetterCodeIndex, FindsEveryEntryAndNothingElse) {
    LetterCodeIndex empty;
    // An index that has never been built, or was built from nothing, finds no code and returns -1.
    EXPECT_EQ(empty.find(barcodeLetterCode("ACGT")), -1);
    empty.build({});
    EXPECT_EQ(empty.find(1), -1);

    std::vector<uint64_t> codes;
    // Codes k*7919 + 3 are distinct. A query k*7919 + 4 can never equal one of them, because two
    // codes differ by a multiple of 7919, never by 1.
    for (uint64_t k = 0; k < 5000; ++k)
        codes.push_back(k * 7919 + 3);
    // Duplicates are not counted in size, and find returns the first entry, 10.
    codes.push_back(codes[10]);  // entry 5000 repeats entry 10
    LetterCodeIndex index;
    index.build(codes);
    EXPECT_EQ(index.size(), 5000u);
    for (size_t e = 0; e < 5000; ++e)
        ASSERT_EQ(index.find(codes[e]), int32_t(e)) << "entry " << e;
    for (uint64_t k = 0; k < 5000; ++k)
        ASSERT_EQ(index.find(k * 7919 + 4), -1);
}
