// The run report documents made from a plain record: balance and escaping of the JSON, a
// self-contained HTML page, MultiQC custom content, files written under their temporary names, and
// the summary line of the undecoded hint.
#include "report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "outputCommit.h"

namespace fs = std::filesystem;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each search resumes one character past the last match, so overlapping matches all count: "aa" in
// "aaa" gives 2.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A demultiplexed cal2fq run of two FOVs, the second dropped.
RunReport sampleReport() {
    // The first FOV balances: 100 reads in, 10 filtered, and slots of 20 + 60 + 10 = 90 written.
    // The second FOV read nothing and carries a drop reason.
    RunReport r;
    r.version = "1.0.9";
    r.job = "cal2fq";
    r.prefix = "S1_L01";
    r.command = {"fqtool", "cal2fq", "ws", "60"};
    r.started = "2026-12-12T21:08:16+00:00";
    r.seconds = 1.5;
    r.slotNames = {"undecoded", "1", "ambiguous"};
    // The FovLedger fields, in order: FOV name, reads in, reads filtered, reads per slot in
    // slotNames order, and drop reason (empty when kept).
    r.fovs = {FovLedger{"C001R001", 100, 10, {20, 60, 10}, ""}, FovLedger{"C002R001", 0, 0, {0, 0, 0}, "cut short"}};
    ReportOutput out;
    out.slot = "1";
    out.files = {"S1_L01_1_1.fq.gz", "S1_L01_1_2.fq.gz"};
    out.reads = 60;
    out.bases = 1000;
    // With 1000 bases, 800 Q30 bases and 500 G/C bases, the JSON must show q30 80.00 and gc 50.00
    // as percentages with two decimals.
    out.q30Bases = 800;
    out.gcBases = 500;
    r.outputs = {out};
    r.cycles = {ReportCycles{1, {{1, 2, 3, 4, 0}, {4, 3, 2, 1, 0}}, {300, 200}}};
    r.demultiplexed = true;
    r.regions = {splitInfo{51, 10, 1}};
    r.layout = indexLayout(r.regions);
    // The two barcode sequences differ only in their last base, so the preflight pair is expected
    // with distance 1.
    r.preflight = barcodePreflight({{"1", "AACCGGTTAC"}, {"2", "AACCGGTTAA"}}, r.layout);
    r.barcodes.barcodes = {BarcodeCount{"1", "AACCGGTTAC", 50, 10, 60}};
    r.barcodes.undecoded = 20;
    r.barcodes.lookedUp = 90;
    r.barcodes.undecodedTop = {UndecodedSequence{"GTAACCGGTT", 15, "reverse complement of barcode 1: try -r"}};
    return r;
}

TEST(Report, JsonBalancesPerFovAndForTheRun) {
    const RunReport r = sampleReport();
    // readsIn sums both FOVs (100 + 0), readsWritten is what remains after the 10 filtered, and
    // slotReads looks a slot up by name.
    EXPECT_EQ(r.readsIn(), 100u);
    EXPECT_EQ(r.readsWritten(), 90u);
    EXPECT_EQ(r.readsFiltered(), 10u);
    EXPECT_EQ(r.slotReads("undecoded"), 20u);
    const std::string json = reportJson(r);
    for (const char* part :
         {"\"fqtool_version\": \"1.0.9\"", "\"job\": \"cal2fq\"", "\"command\": [\"fqtool\", \"cal2fq\", \"ws\", \"60\"]",
          "\"reads_in\": 100", "\"reads_written\": 90", "\"reads_filtered\": 10",
          "{\"fov\": \"C001R001\", \"reads_in\": 100, \"reads_filtered\": 10, \"slots\": {\"undecoded\": 20, \"1\": 60, "
          "\"ambiguous\": 10}}",
          "\"dropped\": \"cut short\"", "\"q30\": 80.00", "\"gc\": 50.00", "\"q30_bases\": 800",
          "\"preflight\": [{\"barcode1\": \"1\", \"sequence1\": \"AACCGGTTAC\", \"barcode2\": \"2\", \"sequence2\": "
          "\"AACCGGTTAA\", \"distance\": 1",
          "{\"barcode\": \"1\", \"sequence\": \"AACCGGTTAC\", \"correct\": 50, \"corrected\": 10, \"total\": 60}",
          "\"undecoded_top\": [{\"sequence\": \"GTAACCGGTT\", \"count\": 15, \"hint\": \"reverse complement of barcode 1: "
          "try -r\"}]"})
        EXPECT_TRUE(contains(json, part)) << "missing " << part << " in\n" << json;
    EXPECT_EQ(occurrences(json, "\"dropped\""), 1u);  // only the FOV that was dropped
}

TEST(Report, TextFromOutsideIsEscapedInJsonAndHtml) {
    RunReport r = sampleReport();
    r.command = {"fqtool", "a\"b\\c\x01", "<script>alert(1)</script>"};
    r.slotNames[1] = "<b>&";
    const std::string json = reportJson(r);
    EXPECT_TRUE(contains(json, "\"a\\\"b\\\\c\\u0001\"")) << json;
    const std::string page = reportHtml(r);
    EXPECT_FALSE(contains(page, "<script>alert"));
    EXPECT_TRUE(contains(page, "&lt;script&gt;alert(1)&lt;/script&gt;"));
    EXPECT_TRUE(contains(page, "&lt;b&gt;&amp;"));
    // Exactly one opening script tag may remain, so the tag from the command must have been
    // escaped and not emitted as markup.
    EXPECT_EQ(occurrences(page, "<script>"), 1u);  // the page's own
}

TEST(Report, HtmlIsSelfContainedAndDrawsEveryPart) {
    const std::string page = reportHtml(sampleReport());
    // The page must load nothing from outside: no src or href attributes, no http(s) text, no CSS
    // imports or remote url().
    for (const char* external : {"src=", "href=", "http:", "https:", "@import", "url(http"})
        EXPECT_FALSE(contains(page, external)) << "the page refers to " << external;
    for (const char* part : {"Reads per output", "mean quality per cycle", "base composition per cycle",
                             "Pass rate per field of view", "Undecoded barcodes", "reverse complement of barcode 1",
                             "Barcode pre-flight", "C002R001: dropped: cut short"})
        EXPECT_TRUE(contains(page, part)) << "missing " << part;
    EXPECT_GE(occurrences(page, "<svg"), 4u);  // bars, two cycle charts, heat map

    // Split input without FOV names has no grid to draw on.
    RunReport split = sampleReport();
    split.job = "split";
    // A single FOV with an empty name stands for split input, where the per-FOV heat map is left
    // out.
    split.fovs = {FovLedger{"", 100, 0, {20, 70, 10}, ""}};
    EXPECT_FALSE(contains(reportHtml(split), "Pass rate per field of view"));
}

TEST(Report, MultiqcContentNamesTheRunWithItsReadsPerOutput) {
    const std::string bars = multiqcBarcodeReads(sampleReport());
    EXPECT_TRUE(contains(bars, "\"plot_type\": \"bargraph\""));
    // The bar graph is keyed by the run prefix, with one count per slot name taken from the run
    // totals.
    EXPECT_TRUE(contains(bars, "\"data\": {\"S1_L01\": {\"undecoded\": 20, \"1\": 60, \"ambiguous\": 10}}")) << bars;
    const std::string general = multiqcGeneralStats(sampleReport());
    EXPECT_TRUE(contains(general, "\"plot_type\": \"generalstats\""));
    // filtered is 10 of 100 reads in (10.00). undecoded is 20 of the 90 reads written (22.22), not
    // of the reads in.
    EXPECT_TRUE(contains(general, "\"S1_L01\": {\"reads_in\": 100, \"reads_written\": 90, "
                                  "\"filtered\": 10.00, \"undecoded\": 22.22"))
        << general;
}

class ReportFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The scratch folder is named after the running test so tests do not share files. It is
        // removed before creation so leftovers from an earlier run cannot pass the file checks.
        dir_ = fs::current_path() / (std::string("report_scratch_") +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(ReportFiles, WrittenUnderTemporaryNamesAndCommittedWithTheRun) {
    OutputCommit commit;
    std::string error;
    // writeReportFiles writes each report under its temporary name and registers it with commit.
    // Nothing takes its final name until commitAll.
    ASSERT_TRUE(writeReportFiles(sampleReport(), dir_.string(), commit, error)) << error;
    const std::vector<std::string> paths = reportPaths(dir_.string(), "S1_L01");
    // Four paths come back; only the names of the first three are checked here.
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(fs::path(paths[0]).filename(), "S1_L01.report.json");
    EXPECT_EQ(fs::path(paths[1]).filename(), "S1_L01.report.html");
    EXPECT_EQ(fs::path(paths[2]).filename(), "S1_L01_mqc.json");
    for (const std::string& p : paths) {
        // Before the commit each final name must be absent while its partial file already holds
        // data.
        EXPECT_FALSE(fs::exists(p)) << p;
        EXPECT_GT(fs::file_size(OutputCommit::partialPath(p)), 0u) << p;
    }
    ASSERT_TRUE(commit.commitAll(error)) << error;
    for (const std::string& p : paths)
        EXPECT_TRUE(fs::exists(p)) << p;
    std::ifstream in(paths[0]);
    std::stringstream text;
    text << in.rdbuf();
    // The committed JSON file must match reportJson byte for byte, so the file writer adds nothing
    // of its own.
    EXPECT_EQ(text.str(), reportJson(sampleReport()));
}

TEST_F(ReportFiles, AFolderThatCannotBeWrittenIsNamed) {
    OutputCommit commit;
    std::string error;
    // Two missing folder levels. The failure must name the partial path of the JSON report, the
    // first file tried.
    const std::string missing = (dir_ / "no" / "such").string();
    EXPECT_FALSE(writeReportFiles(sampleReport(), missing, commit, error));
    EXPECT_TRUE(contains(error, missing + "/S1_L01.report.json.partial")) << error;
}

TEST(Report, SummaryLineShowsTheTopHintWhenUndecodedReadsAreALargeShare) {
    RunLedger ledger;
    // Two slots and no expected FOVs; the FOV comes from the block below.
    ledger.start({"undecoded", "1"}, {});
    // 100 reads in, none filtered, 30 undecoded and 70 to barcode 1: a 30.0% undecoded share.
    ledger.addBlock("C001R001", 100, 0, {30, 70});
    // Even at 30% undecoded, the line stays empty until a hint has been set.
    EXPECT_EQ(undecodedSummaryLine(ledger), "");  // no hint
    ledger.setUndecodedHint("GTAACCGGTT (30 reads): reverse complement of barcode 1: try -r");
    EXPECT_EQ(undecodedSummaryLine(ledger),
              "30.0% of reads undecoded; most frequent: GTAACCGGTT (30 reads): reverse complement of barcode 1: try -r");
    // Against the 0.5 argument the 30% share counts as small, so no line is printed.
    EXPECT_EQ(undecodedSummaryLine(ledger, 0.5), "");  // a small share

    BarcodeTally tally;
    tally.undecodedTop = {UndecodedSequence{"ACGTACGTAC", 9, ""}, UndecodedSequence{"GGGGGGGGGG", 1234, "only G"}};
    // The hint comes from the sequence with the largest count, not from the first in the list, and
    // the count is printed with a thousands separator.
    EXPECT_EQ(topUndecodedHint(tally), "GGGGGGGGGG (1,234 reads): only G");
    EXPECT_EQ(topUndecodedHint(BarcodeTally()), "");
}

TEST(Report, IsoTimeHasALocalOffset) {
    const std::string t = isoTime(std::chrono::system_clock::now());
    // 25 characters: date and time up to index 18, then a sign at 19 and a ±hh:mm offset with its
    // colon at 22.
    ASSERT_EQ(t.size(), 25u) << t;  // 2026-12-12T21:08:16+00:00
    EXPECT_EQ(t[10], 'T');
    EXPECT_TRUE(t[19] == '+' || t[19] == '-') << t;
    EXPECT_EQ(t[22], ':');
}

}  // namespace
