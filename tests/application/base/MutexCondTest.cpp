/*
 * Exercises the Mutex and Cond wrappers: misuse reported by return code, exclusion between
 * threads, waking of waiters, and the abort when construction fails. Misuse of a mutex is also
 * expected in the log, where the fixture's capture counts it. The threaded tests keep their
 * counters under one Mutex and read the final values after joining.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Cond.h"
#include "LogCapture.h"
#include "Mutex.h"
#include "TestUtil.h"

namespace {

// Captures the emitted log lines (console output off, the logger's prefixes kept).
class MutexCondTest : public testing::Test {
protected:
    LogCapture log{LogCapture::Quiet{kEveryLogPrefix}};
};

// ThreadSanitizer reports the deliberate misuse below as an error of its own.
#ifdef __SANITIZE_THREAD__
#define SKIP_MISUSE_UNDER_TSAN() GTEST_SKIP() << "deliberate misuse is a ThreadSanitizer error"
#else
// Stays a macro because GTEST_SKIP returns from the function it is written in, which has to be the
// test body.
#define SKIP_MISUSE_UNDER_TSAN() (void)0
#endif

TEST_F(MutexCondTest, ErrorCheckingMutexReportsMisuse) {
    SKIP_MISUSE_UNDER_TSAN();
    Mutex m;  // MUTEX_TYPE_ERRORCHECK by default
    EXPECT_EQ(RET_SUCCESS, m.lock());
    EXPECT_EQ(RET_FAILED, m.lock());  // relock by the owner
    EXPECT_EQ(1, log.countContaining("mutex lock error !!\n", "[lock]"));
    RET_E foreign = RET_SUCCESS;
    // Joining at once makes the result readable without a lock. The refused unlock leaves the
    // owner's lock in place, so the owner's own unlock still succeeds.
    std::thread([&] { foreign = m.unlock(); }).join();  // not the owner
    EXPECT_EQ(RET_FAILED, foreign);
    EXPECT_EQ(RET_SUCCESS, m.unlock());
    EXPECT_EQ(RET_FAILED, m.unlock());  // not locked
    EXPECT_EQ(2, log.countContaining("mutex unlock error !!\n", "[unlock]"));
}

TEST_F(MutexCondTest, RecursiveKindAllowsRelock) {
    Mutex m(MUTEX_TYPE_RECURSIVE);
    EXPECT_EQ(RET_SUCCESS, m.lock());
    EXPECT_EQ(RET_SUCCESS, m.lock());
    EXPECT_EQ(RET_SUCCESS, m.unlock());
    EXPECT_EQ(RET_SUCCESS, m.unlock());
    EXPECT_EQ(0, log.countContaining("mutex"));
}

TEST_F(MutexCondTest, MutexExcludesOtherThreads) {
    Mutex m;
    // A plain long, so updates lost through missing exclusion would show as a total below 4 x
    // 10000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                m.lock();
                ++counter;
                m.unlock();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(40000, counter);
}

TEST_F(MutexCondTest, SignalAndBroadcastWakeWaiters) {
    Mutex m;
    Cond c;
    int tickets = 0;  // guarded by m
    int woken = 0;    // guarded by m
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            // The ticket count is tested under m and again after each wake, so a waiter that
            // arrives after the signal still finds its ticket, and a spurious wake just waits
            // again.
            m.lock();
            while (tickets == 0) EXPECT_EQ(0, c.wait(m));
            --tickets;
            ++woken;
            m.unlock();
        });
    }
    auto wokenNow = [&] {
        m.lock();
        int n = woken;
        m.unlock();
        return n;
    };
    m.lock();
    tickets = 1;
    EXPECT_EQ(0, c.signal());
    m.unlock();
    // The first ticket must be used up before the count is overwritten with 2. Otherwise three
    // waiters would share two tickets and the join below would hang; as it is, 1 + 2 makes 3
    // woken.
    ASSERT_TRUE(waitFor([&] { return wokenNow() == 1; }));
    m.lock();
    tickets = 2;
    EXPECT_EQ(0, c.broadcast());
    m.unlock();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(3, wokenNow());
}

TEST_F(MutexCondTest, WaitWithoutHoldingTheMutexFails) {
    SKIP_MISUSE_UNDER_TSAN();
    Mutex m;
    Cond c;
    EXPECT_EQ(1, c.wait(m));  // error-checking mutex not held: the wait reports EPERM
}

TEST(MutexDeathTest, FailingConstructionIsFatalWithItsText) {
    GTEST_FLAG_SET(death_test_style, threadsafeDeathTestStyle());
    // 99 is no valid mutex kind, so setting the attribute fails; the object is built inside the
    // statement so that only the child process aborts.
    EXPECT_DEATH({ Mutex m(static_cast<MUTEX_TYPE_E>(99)); },
                 "Assertion `0 == pthread_mutexattr_settype\\(&attr, type\\)' failed");
}

}  // namespace
