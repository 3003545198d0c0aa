// Reading a run report back: what reportJson writes reads back to the same report (so the written
// text is the same again), counts beyond double precision and escaped strings included; damaged or
// foreign documents are refused naming the member or the byte where they go wrong.
#include "reportReader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "report.h"

namespace fs = std::filesystem;

namespace {

// 2^53 + 1: a double would read it as 2^53.
constexpr uint64_t kBeyondDouble = 9007199254740993ULL;

// A paired-end, dual-index demultiplexed run of three FOVs (the last dropped), with close barcode
// pairs, undecoded strings and a command that needs escaping.
RunReport fullReport() {
    RunReport r;
    r.version = "1.0.9";
    r.job = "cal2fq";
    r.prefix = "S1_L01";
    // Quotes, a backslash, a tab, a newline and a control byte must all survive the JSON escaping
    // and come back unchanged.
    r.command = {"fqtool", "cal2fq", "dir with \"quotes\" and \\", "tab\there", "line\nend", std::string("\x01", 1)};
    r.started = "2026-12-12T21:08:16+01:00";
    r.seconds = 12.25;
    r.slotNames = {"undecoded", "A1", "B2", "ambiguous"};
    // Four slot counts per FOV, one per slot name. The third FOV has zero counts and a drop
    // reason, which must read back as given.
    r.fovs = {FovLedger{"C001R001", kBeyondDouble, 7, {1, 2, kBeyondDouble - 10, 0}, ""},
              FovLedger{"C001R002", 50, 0, {10, 20, 20, 0}, ""},
              FovLedger{"C002R001", 0, 0, {0, 0, 0, 0}, "C002R001.cal: cut short"}};
    // One output per slot, each with two files and bases at kBeyondDouble, the value the reader
    // must keep exactly.
    for (const char* slot : {"undecoded", "A1", "B2", "ambiguous"}) {
        ReportOutput o;
        o.slot = slot;
        o.files = {std::string("S1_L01_") + slot + "_1.fq.gz", std::string("S1_L01_") + slot + "_2.fq.gz"};
        o.reads = 11;
        o.bases = kBeyondDouble;
        o.q20Bases = 900;
        o.q30Bases = 800;
        o.gcBases = 450;
        o.nBases = 3;
        r.outputs.push_back(o);
    }
    r.cycles = {ReportCycles{1, {{1, 2, 3, 4, 5}, {5, 4, 3, 2, kBeyondDouble}}, {150, kBeyondDouble}},
                ReportCycles{2, {{9, 8, 7, 6, 0}}, {90}}};
    r.demultiplexed = true;
    r.reversed = true;
    r.regions = {splitInfo{101, 6, 1}, splitInfo{107, 6, 0}};
    r.layout = indexLayout(r.regions);
    // The three barcodes differ in few positions, so the preflight finds close pairs; the test
    // asserts at least two.
    r.preflight = barcodePreflight({{"A1", "AACCGGTTAACC"}, {"B2", "AACCGTTTAACC"}, {"C3", "AACCTTTTAACC"}}, r.layout);
    r.barcodes.barcodes = {BarcodeCount{"A1", "AACCGGTTAACC", 5, 6, 11}, BarcodeCount{"B2", "AACCGTTTAACC", 0, 0, 0}};
    r.barcodes.lookedUp = 100;
    r.barcodes.undecoded = 40;
    r.barcodes.ambiguous = 2;
    r.barcodes.undecodedTop = {UndecodedSequence{"GGTTAACCGGTT", 30, "reverse complement of barcode A1: try -r"},
                               UndecodedSequence{"NNNNNNNNNNNN", 10, ""}};
    return r;
}

// The round trip compares both the written JSON and the HTML built from the report read back.
TEST(ReportReader, WhatIsWrittenReadsBackToTheSameReport) {
    const RunReport written = fullReport();
    ASSERT_GE(written.preflight.closePairs.size(), 2u) << "the fixture should have close pairs";
    RunReport read;
    const std::string problem = parseRunReport(reportJson(written), read);
    ASSERT_EQ(problem, "");
    EXPECT_EQ(reportJson(read), reportJson(written));
    EXPECT_EQ(reportHtml(read), reportHtml(written));
    // What the text comparison shows only through derived figures, checked directly.
    EXPECT_EQ(read.fovs[0].readsIn, kBeyondDouble);
    EXPECT_EQ(read.outputs[3].bases, kBeyondDouble);
    EXPECT_EQ(read.cycles[0].bases[1][4], kBeyondDouble);
    EXPECT_EQ(read.command, written.command);
    EXPECT_EQ(read.layout.lengths, written.layout.lengths);
    EXPECT_EQ(read.layout.budgets, written.layout.budgets);
    EXPECT_TRUE(read.preflight.checked);
    EXPECT_EQ(read.fovs[2].dropped, "C002R001.cal: cut short");
}

TEST(ReportReader, ReadsAnEmptyRun) {
    RunReport empty;
    empty.job = "cal2fq";
    empty.prefix = "S1_L01";
    RunReport read;
    // An empty run reads back too, with preflight.checked still false.
    ASSERT_EQ(parseRunReport(reportJson(empty), read), "");
    EXPECT_EQ(reportJson(read), reportJson(empty));
    EXPECT_FALSE(read.preflight.checked);
}

// The good text with `from` replaced by `to` (which must be there).
std::string edited(const std::string& text, const std::string& from, const std::string& to) {
    // Edits only the first match. If the text is missing, the case fails but runs on with the
    // unchanged text.
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.substr(0, at) + to + text.substr(at + from.size());
}

// "\"reads_filtered\": 7, \"slots" pins the edit to fovs[0], the only FOV filtering 7 reads.
// 99999999999999999999 is above the uint64 maximum of about 1.8e19. The first "\"ambiguous\": 0}"
// closes fovs[0].slots. "quality_sum": [90] belongs to cycles[1], whose A column has 1 cycle,
// hence "1 cycles, quality_sum 2".
TEST(ReportReader, RefusesDamagedAndForeignDocumentsNamingWhere) {
    const std::string good = reportJson(fullReport());
    struct Case {
        const char* name;
        std::string text;
        const char* fragment;
    };
    const std::vector<Case> cases = {
        {"cut short", good.substr(0, good.size() / 2), "malformed JSON at byte"},
        {"text after the end", good + "{}", "text after the end of the document"},
        {"not an object", "[1, 2]", "the report is not an object"},
        {"nested too deeply", std::string(100, '[') + std::string(100, ']'), "nested too deeply"},
        {"unterminated string", "{\"job\": \"cal2fq", "unterminated string"},
        {"bad escape", edited(good, "\"job\": \"cal2fq\"", "\"job\": \"\\u12\""), "bad \\u escape"},
        {"member missing", edited(good, "\"looked_up\"", "\"looked_upon\""), "no member \"looked_up\" in barcodes"},
        {"wrong kind", edited(good, "\"job\": \"cal2fq\"", "\"job\": 7"), "the report.job is not a string"},
        {"negative count", edited(good, "\"reads_filtered\": 7, \"slots", "\"reads_filtered\": -7, \"slots"),
         "fovs[0].reads_filtered is not a count: -7"},
        {"count too large", edited(good, "\"reads_filtered\": 7, \"slots", "\"reads_filtered\": 99999999999999999999, \"slots"),
         "fovs[0].reads_filtered is not a count"},
        {"fractional count", edited(good, "\"reads_filtered\": 7, \"slots", "\"reads_filtered\": 7.5, \"slots"),
         "fovs[0].reads_filtered is not a count"},
        {"slot missing in a FOV", edited(good, "\"ambiguous\": 0}", "\"other\": 0}"),
         "no member \"ambiguous\" in fovs[0].slots"},
        {"cycle columns of other lengths", edited(good, "\"quality_sum\": [90]", "\"quality_sum\": [90, 1]"),
         "cycles[1].A has 1 cycles, quality_sum 2"},
    };
    // Only the fragment is checked, so each message may add more detail around it.
    for (const Case& c : cases) {
        RunReport read;
        const std::string problem = parseRunReport(c.text, read);
        EXPECT_NE(problem.find(c.fragment), std::string::npos) << c.name << ": " << problem;
    }
}

TEST(ReportReader, FileProblemsNameTheFile) {
    // The process id makes the folder name differ between concurrent runs.
    const fs::path dir = fs::temp_directory_path() / ("report_reader_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string missing = (dir / "none.report.json").string();
    const std::string broken = (dir / "broken.report.json").string();
    std::ofstream(broken) << "{\"job\": ";
    RunReport read;
    // rfind(..., 0) == 0 tests that the message starts with the file path followed by the problem.
    EXPECT_EQ(readRunReport(missing, read).rfind(missing + ": cannot open the run report", 0), 0u);
    EXPECT_EQ(readRunReport(broken, read).rfind(broken + ": malformed JSON at byte", 0), 0u);
    const std::string good = (dir / "good.report.json").string();
    std::ofstream(good) << reportJson(fullReport());
    EXPECT_EQ(readRunReport(good, read), "");
    EXPECT_EQ(reportJson(read), reportJson(fullReport()));
    fs::remove_all(dir);
}

}  // namespace
