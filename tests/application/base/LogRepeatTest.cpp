// Coalesced log lines (LogRepeat): the first line of a site is written as it is, repeats within
// the interval are counted, and the count is written as one summary line when the interval has
// ended, by the next occurrence or by the periodic flush; a different line in between is
// written at once. The time is a clock of the test's own.
#define LOG_TAG "LogRepeatTest"

#include "LogRepeat.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "application/net/NetTestUtil.h"
#include "Socket.h"

namespace {

// The test's clock, read by the coalescer on any thread. A mutex, not a 64-bit atomic, which
// 32-bit MIPS has not without libatomic.
class TestClock {
public:
    i64 load() {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_nMs;
    }
    TestClock& operator+=(i64 ms) {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_nMs += ms;
        return *this;
    }

private:
    std::mutex m_mtx;
    i64 m_nMs = 0;
};
TestClock g_nowMs;
i64 testNow() {
    return g_nowMs.load();
}

class LogRepeatTest : public testing::Test {
protected:
    void SetUp() override {
        LogRepeat::setClockForTest(testNow);
        // Whatever an earlier test left counted goes out before this one's capture starts.
        g_nowMs += 10 * static_cast<i64>(LogRepeat::INTERVAL_MS);
        LogRepeat::flushAll();
        log.clear();
    }
    void TearDown() override {
        LogRepeat::flushAll();
        LogRepeat::setClockForTest(nullptr);
    }
    LogCapture log{LogCapture::Quiet{0, LOG_INFO}};
};

const std::string kSummary = "last message repeated ";

// Two sites, A and B, driven step by step: what each step writes.
TEST_F(LogRepeatTest, FirstLineIsWrittenRepeatsAreCountedAndSummedUpOnceTheIntervalEnds) {
    static LogRepeat s_a;
    static LogRepeat s_b;
    const i64 interval = LogRepeat::INTERVAL_MS;
    enum Step { PRINT_A, PRINT_B, FLUSH_DUE };
    const struct {
        i64 advanceMs;  // the clock moves on by this much before the step
        Step step;
        std::vector<std::string> written;
    } steps[] = {
        {0, PRINT_A, {"reset 1\n"}},  // the first line, exactly as without coalescing
        {1, PRINT_A, {}},             // counted
        {100, PRINT_A, {}},
        {0, PRINT_B, {"other 1\n"}},  // a different line in between: written at once
        {100, PRINT_A, {}},
        {0, FLUSH_DUE, {}},             // the interval has not ended
        {interval - 202, PRINT_A, {}},  // its last millisecond
        {1, PRINT_A, {kSummary + "4 times in 10 s: reset 1\n", "reset 6\n"}},
        {interval, FLUSH_DUE, {}},  // no repeat of "reset 6": no summary
        {0, PRINT_A, {"reset 7\n"}},
        {5, PRINT_A, {}},
        {5, PRINT_A, {}},
        {interval - 11, FLUSH_DUE, {}},
        {1, FLUSH_DUE, {kSummary + "2 times in 10 s: reset 7\n"}},  // without another reset
        {1, FLUSH_DUE, {}},
        {1000, PRINT_A, {"reset 10\n"}},  // after a flush the next one is a first line again
        {0, PRINT_B, {"other 2\n"}},      // B's interval is its own and ended without repeats
        {interval - 1, PRINT_B, {}},
        {1, PRINT_B, {kSummary + "1 times in 10 s: other 2\n", "other 4\n"}},
    };
    int a = 0;
    int b = 0;
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        SCOPED_TRACE(i);
        g_nowMs += steps[i].advanceMs;
        log.clear();
        if (steps[i].step == PRINT_A) LOG_REPEAT(s_a, LOG_WARN, "reset %d\n", ++a);
        if (steps[i].step == PRINT_B) LOG_REPEAT(s_b, LOG_ERROR, "other %d\n", ++b);
        if (steps[i].step == FLUSH_DUE) {
            LogRepeat::setClockForTest(testNow);  // a walk now, whenever the last one was
            LogRepeat::flushDue();
        }
        EXPECT_EQ(steps[i].written, log.texts());
    }
}

// The summary carries the first line's prefix pieces: its level, file, line and function.
TEST_F(LogRepeatTest, SummaryIsWrittenAtTheLevelAndUnderTheCallOfTheFirstLine) {
    static LogRepeat s_site;
    Log::setFlags(LOG_FLAG_LEVEL | LOG_FLAG_FILE | LOG_FLAG_LINE | LOG_FLAG_FUNC);
    for (int i = 0; i < 3; ++i) s_site.print("Source.cpp", 40 + i, "fn", LOG_ERROR, "gone %d\n", i);
    EXPECT_EQ(2u, s_site.pendingRepeats());
    g_nowMs += LogRepeat::INTERVAL_MS;
    LogRepeat::flushDue();
    const std::vector<LogCapture::Line> lines = log.lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("[error] [Source.cpp +40] [fn] gone 0\n", lines[0].text);
    EXPECT_EQ("[error] [Source.cpp +40] [fn] last message repeated 2 times in 10 s: gone 0\n",
              lines[1].text);
    EXPECT_EQ(static_cast<u32>(LOG_ERROR), lines[1].level);
    EXPECT_EQ(0u, s_site.pendingRepeats());
}

// The periodic flush walks the sites at most every 250 ms, however often the epoll passes come.
TEST_F(LogRepeatTest, PeriodicFlushWalksTheSitesAtMostEveryQuarterSecond) {
    static LogRepeat s_site;
    LOG_REPEAT(s_site, LOG_WARN, "x\n");
    LOG_REPEAT(s_site, LOG_WARN, "x\n");
    g_nowMs += LogRepeat::INTERVAL_MS - 100;
    LogRepeat::flushDue();  // a walk: nothing has ended yet
    g_nowMs += 100;
    LogRepeat::flushDue();  // ended, but within 250 ms of the walk
    EXPECT_EQ(1u, s_site.pendingRepeats());
    g_nowMs += 150;
    LogRepeat::flushDue();
    EXPECT_EQ(0u, s_site.pendingRepeats());
    EXPECT_EQ(2u, log.size());
}

// A line above the threshold is neither written nor counted.
TEST_F(LogRepeatTest, LineAboveTheThresholdIsNotCounted) {
    static LogRepeat s_site;
    Log::setLevel(LOG_WARN);
    LOG_REPEAT(s_site, LOG_INFO, "quiet\n");
    LOG_REPEAT(s_site, LOG_INFO, "quiet\n");
    EXPECT_EQ(0u, s_site.pendingRepeats());
    EXPECT_EQ(0u, log.size());
}

// Four threads at one site at once: one first line, and the summary counts every other call.
TEST_F(LogRepeatTest, ThreadsAtOneSiteCountEveryRepeat) {
    static LogRepeat s_site;
    const int kThreads = 4;
    const int kEach = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kEach; ++i) LOG_REPEAT(s_site, LOG_WARN, "storm\n");
        });
    }
    for (std::thread& t : threads) t.join();
    LogRepeat::flushAll();
    const std::string summary =
        kSummary + std::to_string(kThreads * kEach - 1) + " times in 10 s: storm\n";
    EXPECT_EQ((std::vector<std::string>{"storm\n", summary}), log.texts());
}

// The socket's own line for a reset peer: read on two reset connections writes it once, and the
// count of the second comes with the flush.
TEST_F(LogRepeatTest, ResetPeersReadBySocketAreCoalesced) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in sa;
    Socket::makeSockAddr(sa, "127.0.0.1", 0);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
    ASSERT_EQ(0, listen(listener, 4));
    socklen_t len = sizeof(sa);
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len));
    const u16 port = ntohs(sa.sin_port);
    for (int i = 0; i < 2; ++i) {
        const int peer = connectLoopback(port);
        ASSERT_GE(peer, 0);
        const int fd = accept(listener, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        struct linger lg = {1, 0};
        setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        close(peer);
        Socket socket(fd);
        char buf[16];
        const u32 capacity = sizeof(buf);
        u32 received = 0;
        EXPECT_EQ(-1, socket.read(buf, &capacity, &received));
        close(fd);
    }
    close(listener);
    EXPECT_EQ((std::vector<std::string>{"ECONNRESET:Connection reset by peer.\n"}), log.texts());
    g_nowMs += LogRepeat::INTERVAL_MS;
    LogRepeat::flushDue();
    EXPECT_EQ((std::vector<std::string>{
                  "ECONNRESET:Connection reset by peer.\n",
                  kSummary + "1 times in 10 s: ECONNRESET:Connection reset by peer.\n"}),
              log.texts());
}

}  // namespace
