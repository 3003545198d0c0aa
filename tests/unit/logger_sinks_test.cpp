// Log sinks and the configuration text: the line format, dated log files and the change of day,
// the clean-up of old logs, and parseConfig.
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "LogCore.h"
#include "LogSinks.h"
#include "Logging.h"

namespace fs = boost::filesystem;
using namespace Tarn::Log;

namespace {

// The parse tests call CoreImpl members such as sinks(), parseConfig and the channel-severity
// setters through this reference, so they rely on Core::get() returning a CoreImpl.
CoreImpl& core() { return *dynamic_cast<CoreImpl*>(Core::get()); }

// Seconds since the epoch of a local date and time.
std::time_t localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A value of -1 lets mktime decide whether daylight saving applies. The result is then the
    // given local wall-clock time, which the expected lines render back in local time.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// A record made without a time carries second 0. The file-sink tests show that the sink's clock,
// not this time, decides which dated file a record goes to.
Record makeRecord(Severity severity, const std::string& message, std::time_t sec = 0,
                  uint16_t millis = 0, unsigned long thread = 0) {
    Record r;
    r.severity_ = severity;
    r.message_ = message;
    r.time_.sec = sec;
    r.time_.millis = millis;
    r.thread_ = thread;
    r.file_ = "test";
    return r;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path.string());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether `text` has the given shape: "#" stands for a decimal digit, "@" for a lowercase hex
// digit, every other character for itself.
bool hasShape(const std::string& text, const std::string& shape) {
    // The length must match exactly, so an extra or missing character at the end fails the check.
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        // For example, "T 0a1b2c3d" matches "T @@@@@@@@", but "T 0A1B2C3D" does not, because "@"
        // accepts only lowercase hex.
        const bool ok = shape[i] == '#'   ? digit
                        : shape[i] == '@' ? digit || (c >= 'a' && c <= 'f')
                                          : c == shape[i];
        if (!ok) return false;
    }
    return true;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each newline. "a\nb\n" gives two lines, and a last line without a newline
    // still counts.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A fresh directory, removed with everything in it at the end of the test.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        // unique_path replaces each "%" with a random hex digit, so concurrent runs get separate
        // directories.
        dir_ = fs::temp_directory_path() / fs::unique_path("fqtool-log-%%%%-%%%%-%%%%");
        fs::create_directories(dir_);
    }
    void TearDown() override {
        boost::system::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }
    // FileSinkSettings.directory is given with a trailing slash, and the expected file names are
    // built by plain concatenation onto it.
    std::string dirSlash() const { return dir_.string() + "/"; }

    fs::path dir_;
};

// ---------------------------------------------------------------------------------------------
// Line format

TEST(TrivialSinkTest, LineHasSeverityThreadLocalTimeAndOneLineMessage) {
    // The table pins down the line format. The thread is written as 8 lowercase hex digits from
    // its low 32 bits, so 0xfedcba9876543210 gives 76543210 and 0x1a gives 0000001a. Milliseconds
    // are zero-padded to 3 digits. Each newline in the message becomes a tab. An empty message
    // still leaves the space after the time.
    const std::time_t when = localTime(2026, 12, 6, 7, 0, 1);
    const struct {
        Severity severity;
        unsigned long thread;
        uint16_t millis;
        const char* message;
        const char* line;
    } cases[] = {
        {SEV_TRACE, 0x0a1b2c3dUL, 42, "m", "R 0a1b2c3d 2026-12-06 07:00:01.042 m\n"},
        {SEV_DEBUG, 0x1aUL, 0, "m", "D 0000001a 2026-12-06 07:00:01.000 m\n"},
        {SEV_TIMING, 0xffffffffUL, 999, "m", "T ffffffff 2026-12-06 07:00:01.999 m\n"},
        {SEV_INFO, 0xfedcba9876543210UL, 7, "Read cal file: x time: 0.35",
         "I 76543210 2026-12-06 07:00:01.007 Read cal file: x time: 0.35\n"},
        {SEV_WARNING, 0, 100, "a\nb", "W 00000000 2026-12-06 07:00:01.100 a\tb\n"},
        {SEV_ERROR, 1, 1, "\nx\n\n", "E 00000001 2026-12-06 07:00:01.001 \tx\t\t\n"},
        {SEV_FATAL, 2, 2, "", "F 00000002 2026-12-06 07:00:01.002 \n"},
    };
    // A fresh stream and sink for each case means each output holds exactly one line.
    for (const auto& c : cases) {
        std::ostringstream out;
        TrivialSink sink(out);
        sink.pushRecord(makeRecord(c.severity, c.message, when, c.millis, c.thread));
        EXPECT_EQ(out.str(), c.line);
    }
}

TEST(TrivialSinkTest, TablesOfSeverityTexts) {
    // The loop indexes these arrays with the severity value itself, so it assumes SEV_TRACE is 0.
    // Line texts carry their own trailing space, while syslog texts are single letters, with
    // timing shown as "M".
    const char* lineText[] = {"R ", "D ", "T ", "I ", "W ", "E ", "F "};
    const char* syslogText[] = {"T", "D", "M", "I", "W", "E", "F"};
    for (int s = SEV_TRACE; s < SEV_IMPOSSIBLE; ++s) {
        EXPECT_STREQ(SEV_STRING[s], lineText[s]);
        EXPECT_STREQ(SEV_STRING_FOR_SYSLOG[s], syslogText[s]);
    }
    // Both tables end with a null entry at SEV_IMPOSSIBLE.
    EXPECT_EQ(SEV_STRING[SEV_IMPOSSIBLE], nullptr);
    EXPECT_EQ(SEV_STRING_FOR_SYSLOG[SEV_IMPOSSIBLE], nullptr);
}

TEST(SyslogSinkTest, CreatedAsAPlainSink) {
    // With a threshold of SEV_FATAL, pushing an info record only checks that a record below the
    // threshold is accepted without error; nothing is observed of what is sent.
    boost::shared_ptr<Sink> sink = createSysLogSink("fqtool-test", SEV_FATAL);
    ASSERT_TRUE(sink);
    EXPECT_NE(dynamic_cast<SyslogSink*>(sink.get()), nullptr);
    sink->pushRecord(makeRecord(SEV_INFO, "below the threshold: not sent"));
}

// ---------------------------------------------------------------------------------------------
// Dated files and the change of day

class FileSinkTest : public TempDirTest {
protected:
    // Clean-up is off so no removal of old logs runs against the temporary directory. The clock
    // lambda reads clock_, so a test moves the sink's time just by assigning clock_.
    FileSinkSettings settings() {
        FileSinkSettings s;
        s.directory = dirSlash();
        s.cleanUp = false;
        s.clock = [this] { return clock_.load(); };
        return s;
    }
    // Noon on 2026-12-06 is the default start, which tests expect as "_20261206_120000" in file
    // names.
    std::atomic<std::time_t> clock_{localTime(2026, 12, 6, 12, 0, 0)};
};

TEST_F(FileSinkTest, OpensTheDatedFileOfItsStart) {
    clock_ = localTime(2026, 12, 6, 7, 0, 1);
    FileSink sink("cal2fq", FileSink::Opening::DATED, settings());
    // The name is <program>_<YYYYMMDD>_<HHMMSS>-HR.log, taken from the clock when the sink is
    // constructed, and the file exists right away.
    EXPECT_EQ(sink.fileName(), dirSlash() + "cal2fq_20261206_070001-HR.log");
    EXPECT_TRUE(fs::exists(sink.fileName()));
    sink.pushRecord(makeRecord(SEV_INFO, "hello", clock_));
    const auto lines = linesOf(readFile(sink.fileName()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "I 00000000 2026-12-06 07:00:01.000 hello");
}

// The records here carry second 0, yet the file switches with the sink clock, so the day is judged
// by the clock.
TEST_F(FileSinkTest, FirstRecordOfANewDayGoesToANewFile) {
    FileSink sink("cal2fq", FileSink::Opening::DATED, settings());
    const std::string first = dirSlash() + "cal2fq_20261206_120000-HR.log";
    sink.pushRecord(makeRecord(SEV_INFO, "noon"));
    clock_ = localTime(2026, 12, 6, 23, 59, 59);
    // At 23:59:59 on the same day, the record still goes to the noon file.
    sink.pushRecord(makeRecord(SEV_INFO, "late"));
    EXPECT_EQ(sink.fileName(), first);

    clock_ = localTime(2026, 12, 7, 0, 0, 3);
    sink.pushRecord(makeRecord(SEV_INFO, "next day"));
    const std::string second = dirSlash() + "cal2fq_20261207_000003-HR.log";
    EXPECT_EQ(sink.fileName(), second);
    clock_ = localTime(2026, 12, 7, 18, 0, 0);
    // The file was opened at 00:00:03 on the 7th, so 18:00 on the 7th is the same day.
    EXPECT_FALSE(sink.DayHasChanged());
    sink.pushRecord(makeRecord(SEV_INFO, "evening"));

    const auto firstLines = linesOf(readFile(first));
    const auto secondLines = linesOf(readFile(second));
    ASSERT_EQ(firstLines.size(), 2u);
    ASSERT_EQ(secondLines.size(), 2u);
    EXPECT_NE(firstLines[1].find(" late"), std::string::npos);
    EXPECT_NE(secondLines[0].find(" next day"), std::string::npos);
    EXPECT_NE(secondLines[1].find(" evening"), std::string::npos);
}

TEST_F(FileSinkTest, SameDayOfAnotherMonthOrYearIsANewDay) {
    FileSink sink("x", FileSink::Opening::DATED, settings());
    clock_ = localTime(2027, 1, 6, 12, 0, 0);
    // Only the day of the month stays the same; a change of month or year still counts as a new
    // day.
    EXPECT_TRUE(sink.DayHasChanged());
    clock_ = localTime(2028, 1, 6, 12, 0, 0);
    EXPECT_TRUE(sink.DayHasChanged());
    // After the two calls, the name follows the latest clock. A true result from DayHasChanged
    // also moves the sink to the file of the new time, not only the next pushRecord.
    EXPECT_EQ(sink.fileName(), dirSlash() + "x_20280106_120000-HR.log");
}

TEST_F(FileSinkTest, UndatedSinkMovesToADatedFileWithItsFirstRecord) {
    FileSink sink("splitBarcode", FileSink::Opening::UNDATED, settings());
    // An UNDATED sink first opens a file named just after the program. That file stays empty,
    // because the first record moves the sink to a dated file.
    EXPECT_EQ(sink.fileName(), dirSlash() + "splitBarcode");
    EXPECT_TRUE(fs::exists(dir_ / "splitBarcode"));
    sink.pushRecord(makeRecord(SEV_ERROR, "first"));
    EXPECT_EQ(sink.fileName(), dirSlash() + "splitBarcode_20261206_120000-HR.log");
    EXPECT_EQ(readFile(dir_ / "splitBarcode"), "");
    EXPECT_EQ(linesOf(readFile(sink.fileName())).size(), 1u);
}

TEST_F(FileSinkTest, AppendsToAnExistingFile) {
    // This file has the name the sink will choose at the default clock, so the sink opens it in
    // place and appends after "earlier".
    std::ofstream(dirSlash() + "a_20261206_120000-HR.log") << "earlier\n";
    {
        FileSink sink("a", FileSink::Opening::DATED, settings());
        sink.pushRecord(makeRecord(SEV_INFO, "later"));
    }
    // The file is read after the sink is destroyed at the end of the block above.
    const auto lines = linesOf(readFile(dir_ / "a_20261206_120000-HR.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier");
}

TEST_F(FileSinkTest, UnopenableFileLosesLinesQuietly) {
    FileSinkSettings s = settings();
    s.directory = dirSlash() + "missing/";
    // The sink neither creates the missing directory nor throws; the record is simply dropped.
    FileSink sink("a", FileSink::Opening::DATED, s);
    sink.pushRecord(makeRecord(SEV_INFO, "lost"));
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// ---------------------------------------------------------------------------------------------
// Clean-up of old logs

class CleanUpTest : public TempDirTest {
protected:
    // Creates `name` with the given last write time.
    fs::path touch(const std::string& name, std::time_t written) {
        const fs::path path = dir_ / name;
        std::ofstream(path.string()) << "x\n";
        // Clean-up ranks files by their last write time, so each file's time is set explicitly,
        // apart from the stamp in its name.
        fs::last_write_time(path, written);
        return path;
    }
    // Creates `count` files "<head>YYYYMMDD_HHMMSS<tail>", one minute apart from `start`.
    std::vector<fs::path> touchSeries(const std::string& head, const std::string& tail, int count,
                                      std::time_t start) {
        std::vector<fs::path> paths;
        for (int i = 0; i < count; ++i) {
            // Files are one minute apart so every write time is distinct, and index 0 is the
            // oldest.
            const std::time_t t = start + 60 * i;
            std::tm local{};
            localtime_r(&t, &local);
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
            paths.push_back(touch(head + stamp + tail, t));
        }
        return paths;
    }
    const std::time_t start_ = localTime(2026, 1, 1, 8, 0, 0);
};

TEST_F(CleanUpTest, RemovesTheFiveOldestOf95AndSparesTheProgramsOwnLogs) {
    // Ninety-five processor logs over a limit of 90 means the 5 oldest go. The cal2fq and
    // splitBarcode logs number 100 each and are older, yet none is removed. The near misses are
    // skipped: a 7-digit date, a ".gz" suffix, "HRxlog" (the dot is literal) and an extra leading
    // "x".
    const auto processor = touchSeries("processor_", "-HR.log", 95, start_);
    // The program's own logs, older than all of them, and near misses of the pattern.
    const auto own = touchSeries("cal2fq_", "-HR.log", 100, start_ - 100000);
    const auto split = touchSeries("splitBarcode_", "-HR.log", 100, start_ - 200000);
    const std::vector<fs::path> others = {
        touch("processor_2026010_080000-HR.log", start_ - 300000),
        touch("processor_20260101_080000-HR.log.gz", start_ - 300001),
        touch("processor_20260101_080000-HRxlog", start_ - 300002),
        touch("xprocessor_20260101_080000-HR.log", start_ - 300003),
    };
    // A directory matching the pattern is skipped because it is not a regular file.
    fs::create_directory(dir_ / "processor_20250101_080000-HR.log");  // not a regular file

    // removeOldLogs returns the number of files it removed.
    EXPECT_EQ(removeOldLogs(dir_.string()), 5u);
    for (int i = 0; i < 95; ++i) EXPECT_EQ(fs::exists(processor[i]), i >= 5) << processor[i];
    for (const auto& p : own) EXPECT_TRUE(fs::exists(p)) << p;
    for (const auto& p : split) EXPECT_TRUE(fs::exists(p)) << p;
    for (const auto& p : others) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(dir_ / "processor_20250101_080000-HR.log"));
}

TEST_F(CleanUpTest, EachPatternKeepsItsOwn90) {
    // Each pattern is counted on its own: 91 processor logs lose 1 and 93 LOGGPU logs lose 3,
    // making 4, even though every LOGGPU file is older than every processor file.
    const auto processor = touchSeries("processor_", "-HR.log", 91, start_);
    const auto gpu = touchSeries("LOGGPU_", ".log", 93, start_ - 100000);
    EXPECT_EQ(removeOldLogs(dir_.string()), 4u);
    EXPECT_FALSE(fs::exists(processor[0]));
    EXPECT_TRUE(fs::exists(processor[1]));
    for (int i = 0; i < 93; ++i) EXPECT_EQ(fs::exists(gpu[i]), i >= 3) << gpu[i];
}

TEST_F(CleanUpTest, FilesOfOneWriteTimeCountOnce) {
    auto processor = touchSeries("processor_", "-HR.log", 90, start_);
    // Ninety-one files share only 90 distinct write times, so nothing is over the limit. The twin
    // and processor[0] both survive even though their names differ.
    const fs::path twin = touch("processor_20300101_000000-HR.log", start_);  // same as the first
    EXPECT_EQ(removeOldLogs(dir_.string()), 0u);
    EXPECT_TRUE(fs::exists(twin));
    EXPECT_TRUE(fs::exists(processor[0]));
}

TEST_F(CleanUpTest, MissingDirectoryRemovesNothing) {
    // A missing directory gives 0 rather than an exception.
    EXPECT_EQ(removeOldLogs((dir_ / "none").string()), 0u);
}

TEST_F(CleanUpTest, StartingADatedFileSinkCleansUp) {
    const auto processor = touchSeries("processor_", "-HR.log", 95, start_);
    // Unlike the FileSinkTest settings, clean-up is left at its default here. Constructing the
    // sink starts clean-up of cleanupDirectory.
    FileSinkSettings s;
    s.directory = dirSlash();
    s.cleanupDirectory = dirSlash();
    {
        FileSink sink("cal2fq", FileSink::Opening::DATED, s);
    }
    // The clean-up runs on a thread of its own; wait for it with a generous bound.
    for (int i = 0; i < 6000 && fs::exists(processor[4]); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < 95; ++i) EXPECT_EQ(fs::exists(processor[i]), i >= 5) << processor[i];
}

TEST(CleanUpDirectoryTest, IsTheLogDirectoryOfTheInitialWorkingDirectory) {
    // The default is the "log/" directory under the working directory the program started in.
    EXPECT_EQ(defaultCleanupDirectory(), fs::initial_path().string() + "/log/");
}

// ---------------------------------------------------------------------------------------------
// Configuration text

class ParseConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // parseConfig changes the process-wide core, so its sinks and root severity are saved here
        // and restored in TearDown.
        savedSinks_ = core().sinks();
        savedRoot_ = core().channelSeverity("");
    }
    void TearDown() override {
        // These are the channels the tests below set. The root channel "" set through "channel. ="
        // is restored separately.
        for (const char* channel : {"cfg", "cfg.before", "cfg.after", "cfg.trim", "cfg.ign"}) {
            core().clearChannelSeverity(channel);
        }
        core().setChannelSeverity("", savedRoot_);
        core().unregisterAllSinks();
        for (const auto& sink : savedSinks_) core().registerSink(sink);
    }
    static void parse(const std::string& text) {
        std::istringstream in(text);
        core().parseConfig(in);
    }
    // The stream of each registered sink, which must all be stream sinks.
    static std::vector<std::ostream*> sinkStreams() {
        std::vector<std::ostream*> streams;
        for (const auto& sink : core().sinks()) {
            // A sink that is not a TrivialSink gives a null entry, so the mismatch shows in the
            // comparison instead of a crash.
            auto* trivial = dynamic_cast<TrivialSink*>(sink.get());
            streams.push_back(trivial ? trivial->stream() : nullptr);
        }
        return streams;
    }

    CoreImpl::SinkList savedSinks_;
    Severity savedRoot_ = SEV_INFO;
};

TEST_F(ParseConfigTest, LevelWords) {
    const char* words[] = {"trace", "debug", "timing", "info", "warning", "error", "fatal", "off"};
    // Words are indexed by severity, and "off" maps to SEV_IMPOSSIBLE. Setting "cfg" is read back
    // through "cfg.x", so a child channel inherits its parent's severity.
    for (int s = SEV_TRACE; s <= SEV_IMPOSSIBLE; ++s) {
        parse(std::string("channel.cfg = ") + words[s]);
        EXPECT_EQ(core().channelSeverity("cfg.x"), static_cast<Severity>(s)) << words[s];
    }
}

TEST_F(ParseConfigTest, BadLevelThrowsAfterTheLinesBeforeIt) {
    try {
        // Lines are applied in order and parsing stops at the bad level. cfg.before keeps its
        // setting, while cfg.after is never applied and still inherits the root.
        parse("channel.cfg.before = error\nchannel.cfg = verbose\nchannel.cfg.after = debug\n");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "bad log level: verbose");
    }
    EXPECT_EQ(core().channelSeverity("cfg.before"), SEV_ERROR);
    EXPECT_EQ(core().channelSeverity("cfg.after"), savedRoot_);
}

TEST_F(ParseConfigTest, KeysAndValuesAreTrimmed) {
    // Spaces and tabs around the key and value are trimmed, and so is the "\r" of a CRLF line end.
    parse("  \tchannel.cfg.trim \t=\t  debug  \r\n");
    EXPECT_EQ(core().channelSeverity("cfg.trim"), SEV_DEBUG);
}

TEST_F(ParseConfigTest, IgnoredLinesChangeNothing) {
    const CoreImpl::SinkList before = core().sinks();
    // Blank lines, "#" comments, lines without "=", unknown prefixes, "channelx", and sink keys
    // not shaped "sink.<name>.file" are all skipped without throwing and without changing
    // anything.
    parse("\n"
          "# channel.cfg.ign = error\n"
          "#sink.a.file = stderr\n"
          "channel.cfg.ign error\n"
          "sink.a.level = stderr\n"
          "sink.nodot = stderr\n"
          "sink.a.b.file = stderr\n"
          "sink.a.files = stderr\n"
          "other.key = error\n"
          "channelx = error\n");
    EXPECT_EQ(core().channelSeverity("cfg.ign"), savedRoot_);
    EXPECT_EQ(core().sinks(), before);
}

TEST_F(ParseConfigTest, LastValueOfASinkWins) {
    // Repeating a sink name yields a single sink, built from the last value given.
    parse("sink.a.file = stdout\nsink.a.file = stderr\n");
    EXPECT_EQ(sinkStreams(), std::vector<std::ostream*>{&std::cerr});
}

TEST_F(ParseConfigTest, SinksAreCreatedInNameOrder) {
    // Sinks are created in sink-name order, not line order, so "a" (stderr) comes before "b"
    // (stdout).
    parse("sink.b.file = stdout\nsink.a.file = stderr\n");
    EXPECT_EQ(sinkStreams(), (std::vector<std::ostream*>{&std::cerr, &std::cout}));
}

TEST_F(ParseConfigTest, ValueAfterTheFirstEqualsSignIsKept) {
    // The value is everything after the first "=". Because "stderr = x" is not a stream name, it
    // becomes a dated file under "log/". Sinks are unregistered and the file removed before the
    // check, so a failure leaves nothing behind.
    parse("channel.cfg = info\nsink.a.file = stderr = x\n");
    const auto sinks = core().sinks();
    ASSERT_EQ(sinks.size(), 1u);
    auto* file = dynamic_cast<FileSink*>(sinks[0].get());
    ASSERT_NE(file, nullptr);
    const std::string name = file->fileName();
    core().unregisterAllSinks();
    boost::system::error_code ec;
    fs::remove(name, ec);
    EXPECT_EQ(name.compare(0, 15, "log/stderr = x_"), 0) << name;
}

TEST_F(ParseConfigTest, ProgramTextLogsTimingToOneDatedFile) {
    // The file sink does not create "log/", and without it the lines would be lost quietly.
    fs::create_directories("log");
    // "channel." with an empty name sets the root, which any channel then inherits. A file value
    // other than stdout or stderr opens a dated file under "log/".
    parse("channel. = timing\nsink.logfile.file = cal2fq");
    EXPECT_EQ(core().channelSeverity("writefastq.writeFastq"), SEV_TIMING);

    const auto sinks = core().sinks();
    ASSERT_EQ(sinks.size(), 1u);
    auto* file = dynamic_cast<FileSink*>(sinks[0].get());
    ASSERT_NE(file, nullptr);
    const std::string name = file->fileName();
    EXPECT_TRUE(hasShape(name, "log/cal2fq_########_######-HR.log")) << name;

    Tarn::Log::Logger logger("cfg.program");
    // The timing record is written with its newline turned into a tab. The debug record is below
    // timing and is filtered out.
    TLOG_TIMING(logger) << "timed\nstep";
    TLOG_DEBUG(logger) << "not written";
    const auto lines = linesOf(readFile(name));
    // The sink is unregistered and its file removed before the assertions, so a failing check
    // leaves no log file behind.
    core().unregisterAllSinks();
    fs::remove(name);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(hasShape(lines[0], "T @@@@@@@@ ####-##-## ##:##:##.### timed\tstep")) << lines[0];
}

}  // namespace
