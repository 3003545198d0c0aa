// Logging core: channel severities, record delivery, prefixes, assertion reports and threads
// logging through one logger.
//
// The core is one per process, so every test uses channels of its own, and the fixture restores
// the root severity and the registered sinks.
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "LogCore.h"
#include "LogSinks.h"
#include "Logging.h"

using namespace Tarn::Log;

namespace {

// Gives the CoreImpl view of the one process-wide core. The fixture and tests need it for sinks(),
// channelSeverity(), loggerCount() and the CoreImpl::SinkList type.
CoreImpl& core() { return *dynamic_cast<CoreImpl*>(Core::get()); }

// Keeps a copy of every record it receives.
class CaptureSink : public Sink {
public:
    // Takes a lock because the thread tests push records from several threads at once; each record
    // is stored as a copy.
    void pushRecord(const Record& record) override {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(record);
    }
    // Returns a copy taken under the lock, so a test can walk it while writer threads keep
    // pushing.
    std::vector<Record> records() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

private:
    // Mutable so that the const records() can still lock it.
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

class ThrowingSink : public Sink {
public:
    // Every push throws; the death test uses this to show how the logger reports an exception from
    // a sink.
    void pushRecord(const Record&) override { throw std::runtime_error("sink failed"); }
};

// Routes every record to a capture sink and restores the core afterwards.
class LoggerTest : public ::testing::Test {
protected:
    // The saved sinks and root severity are read before unregistering; otherwise the saved list
    // would be empty. After this, capture_ is the only sink.
    void SetUp() override {
        savedSinks_ = core().sinks();
        savedRoot_ = core().channelSeverity("");
        core().unregisterAllSinks();
        core().registerSink(capture_);
    }
    // Clears every channel set through setSeverity, then puts back the root severity (clearing ""
    // does not reset it, see TheRootSeverityCannotBeCleared), then swaps the sinks back.
    void TearDown() override {
        for (const auto& channel : channels_) core().clearChannelSeverity(channel);
        core().setChannelSeverity("", savedRoot_);
        core().unregisterAllSinks();
        for (const auto& sink : savedSinks_) core().registerSink(sink);
    }
    // Tests set channels through this rather than core() so that TearDown clears them. A channel
    // added twice, such as "", is simply cleared twice.
    void setSeverity(const std::string& channel, Severity severity) {
        channels_.push_back(channel);
        core().setChannelSeverity(channel, severity);
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : capture_->records()) out.push_back(r.message_);
        return out;
    }

    // A default member initializer, so each test gets a new, empty sink.
    boost::shared_ptr<CaptureSink> capture_ = boost::make_shared<CaptureSink>();
    CoreImpl::SinkList savedSinks_;
    Severity savedRoot_ = SEV_INFO;
    std::vector<std::string> channels_;
};

// The least severity a logger admits, found through admits() alone.
Severity leastAdmitted(const Logger& logger) {
    // Relies on severities being consecutive ints ordered from SEV_TRACE up to SEV_IMPOSSIBLE. The
    // first one admitted is the threshold. A channel set to SEV_IMPOSSIBLE admits none below it,
    // so the loop falls through and returns SEV_IMPOSSIBLE.
    for (int s = SEV_TRACE; s < SEV_IMPOSSIBLE; ++s) {
        if (logger.admits(static_cast<Severity>(s))) return static_cast<Severity>(s);
    }
    return SEV_IMPOSSIBLE;
}

// "writefastq.writeFastqMore" takes ERROR from "writefastq.writeFastq", the longest matching
// prefix. "writefastq.xy" is shorter than "writefastq.xyz", so it falls back to "writefastq" and
// gets TIMING. "writer" matches "wri". "a.b" does not reach "a.b.c", so it gets the root.
TEST_F(LoggerTest, ChannelTakesTheSeverityOfItsLongestPrefixCharacterWise) {
    setSeverity("", SEV_INFO);
    setSeverity("writefastq", SEV_TIMING);
    setSeverity("writefastq.writeFastq", SEV_ERROR);
    setSeverity("wri", SEV_WARNING);           // a prefix that ends inside a word still matches
    setSeverity("writefastq.xyz", SEV_TRACE);  // longer than, or beside, the channels below
    setSeverity("a.b.c", SEV_DEBUG);
    const struct {
        const char* channel;
        Severity least;
    } cases[] = {
        {"writefastq.writeFastq", SEV_ERROR},
        {"writefastq.writeFastqMore", SEV_ERROR},
        {"writefastq.generateFastq", SEV_TIMING},
        {"writefastq", SEV_TIMING},
        {"writefastq.xy", SEV_TIMING},
        {"writer", SEV_WARNING},
        {"wr", SEV_INFO},
        {"other", SEV_INFO},
        {"", SEV_INFO},
        {"a.b", SEV_INFO},
        {"a.b.cd", SEV_DEBUG},
    };
    // A fresh Logger per case; its admits() and the core's own lookup must agree.
    for (const auto& c : cases) {
        Logger logger(c.channel);
        EXPECT_EQ(leastAdmitted(logger), c.least) << "channel \"" << c.channel << "\"";
        EXPECT_EQ(core().channelSeverity(c.channel), c.least) << "channel \"" << c.channel << "\"";
    }
}

// The loggers are built before every change and never rebuilt, so each threshold must update at
// once. From the checks, the order is DEBUG below TIMING below INFO.
TEST_F(LoggerTest, ThresholdsFollowSeverityChangesAtOnce) {
    setSeverity("", SEV_INFO);
    Logger logger("live.one");
    Logger other("live.other");
    EXPECT_FALSE(logger.admits(SEV_TIMING));

    core().setChannelSeverity("", SEV_TIMING);
    EXPECT_TRUE(logger.admits(SEV_TIMING));
    EXPECT_FALSE(logger.admits(SEV_DEBUG));

    // "live.o" is a character prefix of both channels, so it governs both loggers.
    setSeverity("live.o", SEV_ERROR);
    EXPECT_EQ(leastAdmitted(logger), SEV_ERROR);
    EXPECT_EQ(leastAdmitted(other), SEV_ERROR);

    setSeverity("live.one", SEV_IMPOSSIBLE);  // "off"
    EXPECT_EQ(leastAdmitted(logger), SEV_IMPOSSIBLE);
    EXPECT_EQ(leastAdmitted(other), SEV_ERROR);

    // With both entries cleared, each logger falls back to the root TIMING set above.
    core().clearChannelSeverity("live.one");
    core().clearChannelSeverity("live.o");
    EXPECT_EQ(leastAdmitted(logger), SEV_TIMING);
    EXPECT_EQ(leastAdmitted(other), SEV_TIMING);
}

TEST_F(LoggerTest, TheRootSeverityCannotBeCleared) {
    setSeverity("", SEV_WARNING);
    // Clearing the root leaves it at WARNING, for loggers and for lookups of any channel.
    core().clearChannelSeverity("");
    Logger logger("root.clear");
    EXPECT_EQ(leastAdmitted(logger), SEV_WARNING);
    EXPECT_EQ(core().channelSeverity("anything"), SEV_WARNING);
}

TEST_F(LoggerTest, LoggersRegisterAndUnregister) {
    // Compared against the count before, not zero, because other loggers may already exist in the
    // process.
    const std::size_t before = core().loggerCount();
    {
        Logger a("count.a");
        Logger b("count.b");
        EXPECT_EQ(core().loggerCount(), before + 2);
    }
    // Leaving the scope destroys both loggers, and the count drops by two.
    EXPECT_EQ(core().loggerCount(), before);
}

TEST_F(LoggerTest, RecordCarriesSourceLineSeverityThreadAndTime) {
    setSeverity("", SEV_INFO);
    Logger logger("record.fields");
    const std::time_t before = std::time(nullptr);
    // The expected line is the next one, where the macro runs.
    const int line = __LINE__ + 1;
    TLOG_WARNING(logger) << "value " << 42 << " and " << 1.5;
    const std::time_t after = std::time(nullptr);

    const auto records = capture_->records();
    ASSERT_EQ(records.size(), 1u);
    const Record& r = records[0];
    EXPECT_EQ(r.logger_, &logger);
    // The file is expected as the source path without its .cpp ending.
    EXPECT_STREQ(r.file_, "tests/unit/logger_test");
    EXPECT_EQ(r.line_, line);
    EXPECT_EQ(r.severity_, SEV_WARNING);
    EXPECT_EQ(r.thread_, static_cast<unsigned long>(pthread_self()));
    // The record time must fall between the two std::time samples, and millis must lie in [0,
    // 1000).
    EXPECT_GE(r.time_.sec, before);
    EXPECT_LE(r.time_.sec, after);
    EXPECT_LT(r.time_.millis, 1000);
    EXPECT_EQ(r.message_, "value 42 and 1.5");
}

TEST_F(LoggerTest, RefusedRecordsAreNeitherFormattedNorDelivered) {
    // "refused" covers "refused.x", so only ERROR passes. The counting lambda shows that INFO and
    // WARNING statements never evaluate their operands: one evaluation in all.
    setSeverity("refused", SEV_ERROR);
    Logger logger("refused.x");
    int formatted = 0;
    auto text = [&formatted] {
        ++formatted;
        return "text";
    };
    TLOG_INFO(logger) << text();
    TLOG_WARNING(logger) << text();
    TLOG_ERROR(logger) << text();
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(messages(), std::vector<std::string>{"text"});
}

TEST_F(LoggerTest, ThresholdRaisedWhileBuildingDropsTheRecord) {
    setSeverity("", SEV_INFO);
    setSeverity("raised", SEV_INFO);
    Logger logger("raised.x");
    {
        // stream() opens a record that is delivered when the pump is destroyed at the end of the
        // braces. Raising the threshold before then drops it, so the severity is checked again at
        // delivery.
        auto pump = logger.stream("file", 1, SEV_INFO);
        pump.out() << "dropped";
        core().setChannelSeverity("raised", SEV_ERROR);
    }
    TLOG_ERROR(logger) << "kept";
    EXPECT_EQ(messages(), std::vector<std::string>{"kept"});
}

TEST_F(LoggerTest, PrefixStartsEveryLaterMessage) {
    setSeverity("", SEV_INFO);
    Logger logger("prefix.x");
    TLOG_INFO(logger) << "before";
    // The prefix is written once and starts each later message. Writing "" below replaces it and
    // gives plain messages again.
    logger.prefix().out() << "[x] ";
    TLOG_INFO(logger) << "done";
    TLOG_INFO(logger) << "again " << 2;
    logger.prefix().out() << "";
    TLOG_INFO(logger) << "plain";
    EXPECT_EQ(messages(), (std::vector<std::string>{"before", "[x] done", "[x] again 2", "plain"}));
}

TEST_F(LoggerTest, StreamErrorStateDoesNotOutliveItsRecord) {
    setSeverity("", SEV_INFO);
    Logger logger("state.x");
    {
        auto pump = logger.stream("file", 1, SEV_INFO);
        pump.out() << "bad";
        // Setting failbit after "bad" still delivers "bad", and the next record starts with a
        // clear stream.
        pump.out().setstate(std::ios::failbit);
    }
    TLOG_INFO(logger) << "good";
    EXPECT_EQ(messages(), (std::vector<std::string>{"bad", "good"}));
}

TEST_F(LoggerTest, GetTimeGivesMillisecondsSinceTheEpoch) {
    const unsigned long seconds = static_cast<unsigned long>(std::time(nullptr));
    unsigned long ms = 0;
    // Milliseconds since the epoch. Dividing by 1000 must give the seconds sampled just before,
    // with up to 5 s of slack.
    Logger::getTime(&ms);
    EXPECT_GE(ms / 1000, seconds);
    EXPECT_LE(ms / 1000, seconds + 5);
}

TEST_F(LoggerTest, ThreadsSharingOneLoggerDeliverWholeRecords) {
    setSeverity("", SEV_INFO);
    Logger logger("threads.shared");
    // 4 × 300 = 1200 distinct messages. Checking the size and that each expected text is present
    // once shows that none were lost, duplicated or mixed together.
    constexpr int kThreads = 4, kRecords = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < kRecords; ++i) TLOG_INFO(logger) << "t" << t << " n" << i;
        });
    }
    for (auto& th : threads) th.join();

    const auto got = messages();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kRecords));
    std::set<std::string> distinct(got.begin(), got.end());
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kRecords; ++i) {
            EXPECT_EQ(distinct.count("t" + std::to_string(t) + " n" + std::to_string(i)), 1u);
        }
    }
}

TEST_F(LoggerTest, ThreadsOnManyLoggersShareOneStreamSinkLineByLine) {
    setSeverity("", SEV_INFO);
    std::ostringstream text;
    // The TrivialSink is shared by all threads; the capture sink stays registered beside it.
    core().registerSink(boost::make_shared<TrivialSink>(text));
    constexpr int kThreads = 4, kRecords = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            Logger logger("threads.own" + std::to_string(t));
            for (int i = 0; i < kRecords; ++i) TLOG_INFO(logger) << "line of thread " << t;
        });
    }
    for (auto& th : threads) th.join();

    std::istringstream lines(text.str());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // Every line must start "I " and hold the message. Together with the count of 800 lines,
        // this shows that no two records were interleaved within a line.
        EXPECT_EQ(line.compare(0, 2, "I "), 0) << line;
        EXPECT_NE(line.find(" line of thread "), std::string::npos) << line;
    }
    EXPECT_EQ(count, kThreads * kRecords);
}

TEST_F(LoggerTest, SinksRegisteredWhileOthersLogAreSafe) {
    setSeverity("", SEV_INFO);
    Logger logger("threads.register");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load()) TLOG_INFO(logger) << "record";
    });
    // The writer logs without pause while sinks are added. At i = 49, 99, 149 and 199 the list is
    // cut back to capture_, so the loop ends with only capture_. The test passes if nothing
    // crashes or hangs.
    for (int i = 0; i < 200; ++i) {
        core().registerSink(boost::make_shared<CaptureSink>());
        if (i % 50 == 49) {
            core().unregisterAllSinks();
            core().registerSink(capture_);
        }
    }
    stop = true;
    writer.join();
    SUCCEED();
}

// ---------------------------------------------------------------------------------------------
// Assertion reports

class LoggerDeathTest : public LoggerTest {
protected:
    void SetUp() override {
        // The flag is set before the base SetUp. In the "threadsafe" style, the death-test child
        // re-runs the test binary rather than forking the current, possibly threaded, state.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        LoggerTest::SetUp();
    }
};

// A second stream() on a logger whose first record is still open is reported in the expr/in/at
// form and ends the process.
TEST_F(LoggerDeathTest, SecondRecordWhileBuildingIsReportedAndEndsTheProcess) {
    setSeverity("", SEV_INFO);
    Logger logger("death.twice");
    EXPECT_DEATH(
        {
            auto first = logger.stream("file", 1, SEV_INFO);
            auto second = logger.stream("file", 2, SEV_INFO);
        },
        "ASSERTION FAILED: \nexpr: !pimpl_->used_\nin: [^\n]*Tarn::Log::Logger::stream[^\n]*\n"
        "at: logger/LoggingImpl:[0-9]+\n");
}

TEST_F(LoggerDeathTest, ThrowingSinkIsReported) {
    setSeverity("", SEV_INFO);
    Logger logger("death.throw");
    // Added beside capture_. The exception from the sink surfaces as an assertion report from
    // Logger::pushRecord.
    core().registerSink(boost::make_shared<ThrowingSink>());
    EXPECT_DEATH(TLOG_INFO(logger) << "x",
                 "expr: false && \"logging core threw unexpected exception\"\n"
                 "in: [^\n]*Logger::pushRecord");
}

// A record at SEV_IMPOSSIBLE passes the INFO threshold and reaches the TrivialSink, which asserts
// that no record has that severity.
TEST_F(LoggerDeathTest, RecordAtTheOffSeverityReachingASinkIsReported) {
    setSeverity("", SEV_INFO);
    Logger logger("death.off");
    std::ostringstream text;
    core().registerSink(boost::make_shared<TrivialSink>(text));
    EXPECT_DEATH(TLOG(logger, SEV_IMPOSSIBLE) << "x",
                 "expr: record.severity_ < SEV_IMPOSSIBLE\nin: [^\n]*TrivialSink::pushRecord");
}

}  // namespace
