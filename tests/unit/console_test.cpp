// What a person sees on standard error: the progress line, the summary of a run and the cause of a
// failed one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "FirstErrorSink.h"
#include "RunProgress.h"
#include "RunSummary.h"
#include "runChecks.h"
#include "runLedger.h"

namespace {

TEST(ProgressLine, Table) {
    struct Case {
        ProgressSnapshot s;
        ProgressUnit unit;
        std::string line;
    } cases[] = {
        {{3, 12, 30000, 10.0}, ProgressUnit::FOVS, "FOVs 3/12 25.0% | 3000 reads/s | 0:30 left"},
        {{0, 12, 0, 0.5}, ProgressUnit::FOVS, "FOVs 0/12 0.0% | 0 reads/s"},  // no estimate yet
        {{12, 12, 9000, 3.0}, ProgressUnit::FOVS, "FOVs 12/12 100.0% | 3000 reads/s | 0:00 left"},
        {{14, 12, 9000, 3.0}, ProgressUnit::FOVS, "FOVs 12/12 100.0% | 3000 reads/s | 0:00 left"},
        {{1, 1000, 10, 10.0}, ProgressUnit::FOVS, "FOVs 1/1000 0.1% | 1 reads/s | 2:46:30 left"},
        {{25000000, 100000000, 400000, 2.0}, ProgressUnit::BYTES,
         "input 25.0/100.0 MB 25.0% | 200000 reads/s | 0:06 left"},
        {{5000, 0, 1200000, 4.0}, ProgressUnit::BYTES, "1200000 reads | 300000 reads/s"},  // no total
        {{0, 0, 0, 0.0}, ProgressUnit::FOVS, "0 reads | 0 reads/s"},
    };
    // Streaming the expected line names the failing case in the report.
    for (const Case& c : cases) EXPECT_EQ(progressLine(c.s, c.unit), c.line) << c.line;
}

// Below an hour the time is minutes:seconds. From 3600 on it gains an hours field that does not
// wrap at 24, so 90061 s shows as 25:01:01.
TEST(ProgressLine, ClockText) {
    const std::pair<uint64_t, std::string> cases[] = {
        {0, "0:00"}, {59, "0:59"}, {61, "1:01"}, {3599, "59:59"}, {3600, "1:00:00"}, {90061, "25:01:01"}};
    for (const auto& c : cases) EXPECT_EQ(clockText(c.first), c.second);
}

TEST(ProgressReporter, DrawsInPlaceAndErasesTheLineAtTheEnd) {
    RunLedger ledger;
    ledger.start({"read"}, {"C001R001", "C001R002"});
    ledger.setUnitsTotal(2);
    ledger.addBlock("C001R001", 100, 0, {100});
    ledger.addUnitsDone(1);
    std::ostringstream out;
    {
        ProgressReporter progress(ledger, ProgressUnit::FOVS, out, true, 5);
        // The sleep gives the reporter time to draw before stop, and the prefix check below needs
        // that line.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        progress.stop();
        progress.stop();  // a second stop does nothing
    }
    const std::string text = out.str();
    // rfind at position 0 tests that the output begins with the carriage return and the line.
    EXPECT_EQ(text.rfind("\rFOVs 1/2 50.0% | ", 0), 0u) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << "the line is rewritten, never ended";
    // Carriage return plus the ANSI erase-to-end-of-line sequence, which must be the last bytes
    // written.
    const std::string erase = "\r\033[K";
    ASSERT_GE(text.size(), erase.size());
    EXPECT_EQ(text.substr(text.size() - erase.size()), erase);
}

// A message of the run while the line is drawn erases the line first and stands on its own line;
// after the reporter stops, messages go to standard error again.
TEST(ProgressReporter, RunMessagesEraseTheLineFirst) {
    RunLedger ledger;
    ledger.start({"read"}, {"C001R001", "C001R002"});
    ledger.setUnitsTotal(2);
    std::ostringstream out;
    const std::string message = "FOV C001R002 dropped: a test message of the progress line";
    {
        ProgressReporter progress(ledger, ProgressUnit::FOVS, out, true, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        printRunError(message);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    printRunError("after the progress line: to standard error");
    const std::string text = out.str();
    const std::size_t at = text.find("fqtool: " + message + "\n");
    ASSERT_NE(at, std::string::npos) << text;
    // The four bytes just before the message are the erase sequence.
    EXPECT_EQ(text.compare(at - 4, 4, "\r\033[K"), 0) << "the line is erased before the message";
    EXPECT_NE(text.find("\rFOVs", at), std::string::npos) << "the line is drawn again below it";
    // Once the reporter's scope has closed, messages no longer reach its stream.
    EXPECT_EQ(text.find("after the progress line"), std::string::npos);
}

TEST(ProgressReporter, DisabledWritesNothing) {
    RunLedger ledger;
    std::ostringstream out;
    // With the enabled flag false, no line is drawn and stop erases nothing.
    ProgressReporter progress(ledger, ProgressUnit::BYTES, out, false, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    progress.stop();
    EXPECT_EQ(out.str(), "");
}

// A ledger of a barcoded run: slot 0 undecoded, barcodes b1..b7, then ambiguous.
RunLedger& barcodedLedger(RunLedger& ledger) {
    ledger.start({"undecoded", "b1", "b2", "b3", "b4", "b5", "b6", "b7", "ambiguous"}, {"C001R001", "C001R002"});
    // Arguments are FOV, DNBs in, filtered, then one count per slot. Here 100 filtered plus slots
    // summing to 500 balance the 600 in. The second block has 400 in, 0 filtered and slots summing
    // to 400.
    ledger.addBlock("C001R001", 600, 100, {50, 110, 200, 30, 40, 60, 5, 3, 2});
    ledger.addBlock("C001R002", 400, 0, {30, 10, 100, 30, 20, 80, 5, 125, 0});
    return ledger;
}

TEST(RunSummary, FiguresFromTheLedger) {
    RunLedger ledger;
    RunSummary summary(barcodedLedger(ledger), "DNBs", true, "/data/out");
    summary.addLine("  hint: most common undecoded barcode ACGT");
    // Shares are of the 900 kept, so b2 is 300/900 = 33.33%. Barcodes total b1 120, b2 300, b3 60,
    // b4 60, b5 140, b6 10, b7 128, and only the top five are named.
    const std::vector<std::string> expected = {
        "Summary: 1000 DNBs in, 900 kept, 100 filtered (10.00%)",
        // b3 and b4 tie at 60: list order; the rest is b4 60 + b6 10
        "  barcodes: b2: 300 (33.33%), b5: 140 (15.56%), b7: 128 (14.22%), b1: 120 (13.33%), b3: 60 (6.67%);"
        " 2 more barcodes: 70 (7.78%)",
        "  undecoded: 80 (8.89%), ambiguous: 2 (0.22%)",
        "  outputs in /data/out",
        "  hint: most common undecoded barcode ACGT",
    };
    EXPECT_EQ(summary.lines(), expected);
    std::ostringstream out;
    summary.write(out);
    const std::string text = out.str();
    // Five lines, each ending in a newline.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
}

TEST(RunSummary, WithoutBarcodesOrFilter) {
    RunLedger ledger;
    ledger.start({"read"}, {});
    ledger.addBlock("C001R001", 70, 0, {70});
    const std::vector<std::string> expected = {"Summary: 70 read pairs in, 70 kept", "  read: 70 (100.00%)",
                                               "  outputs in ."};
    // With the flag false the headline omits the filtered part.
    EXPECT_EQ(RunSummary(ledger, "read pairs", false, ".").lines(), expected);
    RunLedger empty;
    empty.start({"read"}, {});
    // An empty ledger prints 0.00% rather than dividing by zero.
    EXPECT_EQ(RunSummary(empty, "DNBs", true, ".").lines().front(), "Summary: 0 DNBs in, 0 kept, 0 filtered (0.00%)");
}

// Only severity and message are set, as the sink reads nothing else here.
Tarn::Log::Record record(Tarn::Log::Severity severity, const std::string& message) {
    Tarn::Log::Record r;
    r.severity_ = severity;
    r.message_ = message;
    return r;
}

TEST(FirstErrorSink, KeepsTheFirstErrorOnOneLine) {
    FirstErrorSink sink;
    EXPECT_EQ(sink.cause(), "");
    sink.pushRecord(record(Tarn::Log::SEV_INFO, "opening files"));
    EXPECT_EQ(sink.cause(), "");
    sink.pushRecord(record(Tarn::Log::SEV_WARNING, "can not open fastq file to write: a.fq.gz"));
    EXPECT_EQ(sink.cause(), "can not open fastq file to write: a.fq.gz");  // no error: the warning
    // Trimming and collapsing whitespace turns this into "write failed: b.fq.gz No space left".
    // The first error replaces the held warning, and the later fatal record changes nothing.
    sink.pushRecord(record(Tarn::Log::SEV_ERROR, "  write failed:\n\tb.fq.gz  No space left  "));
    sink.pushRecord(record(Tarn::Log::SEV_FATAL, "a later failure"));
    EXPECT_EQ(sink.cause(), "write failed: b.fq.gz No space left");
}

}  // namespace
