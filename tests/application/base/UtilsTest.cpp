/*
 * Exercises the helpers that run shell commands, format times, wait on descriptors and retry ioctl
 * calls. The descriptor tests use pipes, because a pipe can be made empty, full, hung up or closed
 * at will. Process-wide state that the tests alter, namely the time zone and the SIGUSR1 handler,
 * is put back before the test ends, while a raised descriptor limit stays.
 */
#include "Utils.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

#include "TestUtil.h"

namespace {

TEST(UtilsTest, RunCommandIsTrueOnlyForExitStatusZero) {
    const std::pair<const char*, bool> cases[] = {
        {"true", true},
        {"exit 0", true},
        {"exit 1", false},
        {"no-such-command-for-this-test 2>/dev/null", false},  // the shell exits with 127
        {"kill -9 $$", false},                                 // the shell ends by a signal
    };
    for (const auto& k : cases) EXPECT_EQ(k.second, runCommand(k.first)) << k.first;
    EXPECT_FALSE(runCommand(nullptr));
}

TEST(UtilsTest, RunCommandReadCapturesOutput) {
    char buf[16];
    u32 count = 99;
    ASSERT_EQ(0, runCommandRead("printf abc", buf, sizeof(buf), &count));
    EXPECT_EQ(3u, count);
    EXPECT_STREQ("abc", buf);  // shorter than the buffer: terminated

    char big[9];
    big[8] = 'Z';  // sentinel behind the 8 bytes handed over
    // The command prints 16 characters into room for 8: the count reports what was stored, not
    // what was printed, and the rest is dropped.
    ASSERT_EQ(0, runCommandRead("printf 0123456789abcdef", big, 8, &count));
    EXPECT_EQ(8u, count);
    EXPECT_EQ(std::string("01234567"), std::string(big, 8));  // full, no terminating NUL
    EXPECT_EQ('Z', big[8]);
}

TEST(UtilsTest, RunCommandReadRejectsNullArguments) {
    char buf[4];
    u32 count = 0;
    EXPECT_EQ(-1, runCommandRead(nullptr, buf, sizeof(buf), &count));
    EXPECT_EQ(-1, runCommandRead("true", nullptr, sizeof(buf), &count));
    EXPECT_EQ(-1, runCommandRead("true", buf, sizeof(buf), nullptr));
}

TEST(UtilsTest, TimeStringFormatsByMode) {
    const char* oldTz = getenv("TZ");
    // Copied before setenv, which may invalidate the string that getenv returned; afterwards oldTz
    // only tells whether TZ was set at all.
    std::string saved = oldTz ? oldTz : "";
    // With local time equal to UTC, the text can be compared with the fields that timegm reads as
    // UTC.
    setenv("TZ", "UTC0", 1);
    tzset();
    struct tm tmv = {};
    tmv.tm_year = 2024 - 1900;
    // Months count from 0, so 2 is March and gives the 03 in the expected date.
    tmv.tm_mon = 2;
    tmv.tm_mday = 2;
    tmv.tm_hour = 8;
    tmv.tm_min = 5;
    tmv.tm_sec = 3;
    const time_t when = timegm(&tmv);
    // Modes other than 0 and 1 yield an empty string.
    const std::pair<int, const char*> cases[] = {
        {0, "08:05:03"}, {1, "2024-03-02_08:05:03"}, {2, ""}, {-1, ""}};
    for (const auto& k : cases) EXPECT_EQ(k.second, getTimeString(k.first, when)) << k.first;
    EXPECT_TRUE(std::regex_match(getTimeString(1),
                                 std::regex("\\d{4}-\\d{2}-\\d{2}_\\d{2}:\\d{2}:\\d{2}")));
    if (oldTz) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// Gives each test a fresh pipe: index 0 is the read end, index 1 the write end.
class FdTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, pipe(m_fds)); }
    void TearDown() override {
        close(m_fds[0]);
        close(m_fds[1]);
    }
    int m_fds[2];
};

TEST_F(FdTest, WaitsReportReadinessTimeOutAndErrors) {
    EXPECT_FALSE(waitFdReadable(m_fds[0], 0, 0));  // no data: time-out at once
    EXPECT_TRUE(waitFdWritable(m_fds[1], 0, 0));
    ASSERT_EQ(1, write(m_fds[1], "x", 1));
    EXPECT_TRUE(waitFdReadable(m_fds[0], 1, 0));

    // A full pipe is not writable.
    fcntl(m_fds[1], F_SETFL, O_NONBLOCK);
    // Fills the pipe until write fails. The descriptor has to be non-blocking, or the write that
    // finds no room would hang the test; the 1024 rounds cap the attempt at 4 MiB.
    char block[4096] = {};
    for (int i = 0; i < 1024 && write(m_fds[1], block, sizeof(block)) > 0; ++i) {
    }
    EXPECT_FALSE(waitFdWritable(m_fds[1], 0, 1000));

    // An error is reported as ready, so the caller's read meets it.
    int dead[2];
    // Closing both ends leaves two numbers that name no open descriptor. For such a number poll
    // reports POLLNVAL, but it ignores a negative one, which is why pollFd is expected to return
    // -1 for that case instead of an event mask.
    ASSERT_EQ(0, pipe(dead));
    close(dead[0]);
    close(dead[1]);
    EXPECT_TRUE(waitFdReadable(dead[0], 0, 0));
    EXPECT_TRUE(waitFdWritable(dead[1], 0, 0));
    EXPECT_TRUE(waitFdReadable(-1, 0, 0));
    EXPECT_EQ(POLLNVAL, pollFd(dead[0], POLLIN, 0));
    EXPECT_EQ(-1, pollFd(-1, POLLIN, 0));
}

// Raises the soft descriptor limit to the hard one; false when it stays at or below need.
bool allowDescriptors(int need) {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    // RLIM_INFINITY is tested by name first. The limit is one above the highest usable number, so
    // it must exceed need.
    return lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > static_cast<rlim_t>(need);
}

// A descriptor set holds 0 to 1023 only; the waits must see descriptors above that as well.
TEST(UtilsTest, WaitsSeeDescriptorsAbove1024) {
    if (!allowDescriptors(1600)) GTEST_SKIP() << "the descriptor limit cannot be raised above 1600";
    int low[2];
    ASSERT_EQ(0, pipe(low));
    // F_DUPFD_CLOEXEC picks the lowest free number from 1500 upwards, so the limit of 1600 leaves
    // some slack for numbers already taken.
    const int rd = fcntl(low[0], F_DUPFD_CLOEXEC, 1500);
    const int wr = fcntl(low[1], F_DUPFD_CLOEXEC, 1500);
    // With the low originals closed, wr is the only write end left, so closing it later really
    // hangs up the pipe.
    close(low[0]);
    close(low[1]);
    ASSERT_GE(rd, 1500);
    ASSERT_GE(wr, 1500);
    EXPECT_FALSE(waitFdReadable(rd, 0, 0));  // no data
    EXPECT_FALSE(waitFdReadable(rd, 0, 20000));
    EXPECT_EQ(0, pollFd(rd, POLLIN, 0));
    EXPECT_TRUE(waitFdWritable(wr, 0, 0));
    ASSERT_EQ(2, write(wr, "ab", 2));
    EXPECT_TRUE(waitFdReadable(rd, 0, 0));
    EXPECT_EQ(POLLIN, pollFd(rd, POLLIN, 0));
    char buf[2];
    ASSERT_EQ(2, read(rd, buf, 2));
    EXPECT_FALSE(waitFdReadable(rd, 0, 0));  // drained again
    close(wr);
    EXPECT_TRUE(waitFdReadable(rd, 0, 0));  // the writer is gone: the read reports the end
    EXPECT_EQ(POLLHUP, pollFd(rd, POLLIN, 0));
    close(rd);
}

std::atomic<int> g_interrupts{0};
// Having a handler keeps SIGUSR1 from ending the process; the count proves that signals did
// arrive.
void countInterrupt(int) {
    ++g_interrupts;
}

// The pipe stays empty, so the 300 ms wait can only end by time-out. Another thread runs it while
// this one keeps sending signals to it.
TEST_F(FdTest, InterruptedWaitGoesOnForTheRestOfTheTime) {
    struct sigaction sa = {};
    sa.sa_handler = countInterrupt;  // no SA_RESTART: poll fails with EINTR
    sigemptyset(&sa.sa_mask);
    struct sigaction old;
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
    g_interrupts = 0;
    std::atomic<bool> done{false};
    bool result = true;
    const auto begin = std::chrono::steady_clock::now();
    std::thread waiter([&] {
        result = waitFdReadable(m_fds[0], 0, 300000);
        done = true;
    });
    const pthread_t handle = waiter.native_handle();
    // Interrupt the wait until it has returned (bounded by waitFor's limit).
    waitFor([&] {
        // A thread that has finished but is not yet joined still has a valid handle, so a signal
        // sent just after the check does no harm.
        if (!done) pthread_kill(handle, SIGUSR1);
        return done.load();
    });
    waiter.join();
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    // Restored only after the join, when no more signals are sent; the default action for SIGUSR1
    // would end the test program.
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GT(g_interrupts.load(), 0);
    EXPECT_FALSE(result);  // still a time-out, not an error
    // A wait that gave up at the first signal would end far below 250 ms.
    EXPECT_GE(elapsed, std::chrono::milliseconds(250));
    EXPECT_LT(elapsed, std::chrono::seconds(4));
}

TEST_F(FdTest, IoctlRetryReturnsTheResult) {
    ASSERT_EQ(3, write(m_fds[1], "abc", 3));
    int pending = 0;
    EXPECT_EQ(0, ioctlRetry(m_fds[0], FIONREAD, &pending));
    EXPECT_EQ(3, pending);
    // Cleared first, so that EBADF can only come from the call on the invalid descriptor.
    errno = 0;
    EXPECT_EQ(-1, ioctlRetry(-1, FIONREAD, &pending));
    EXPECT_EQ(EBADF, errno);
}

}  // namespace
