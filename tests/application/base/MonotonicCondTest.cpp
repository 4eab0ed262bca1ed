// The condition variable bound to the monotonic clock: a time-out lasts its length measured on
// CLOCK_MONOTONIC, a notify with the predicate true ends the wait, deadlines are normalised.
//
// The length check is also the proof that the C library honours the clock attribute: the
// deadline is a CLOCK_MONOTONIC time (the machine's uptime), which as a wall-clock time lies
// decades in the past, so a library that ignored the attribute would end every wait at once.
// A step of the wall clock during a wait cannot be made here: a time namespace shifts only the
// monotonic and boot clocks, and setting the machine's real-time clock needs CAP_SYS_TIME and
// disturbs everything else running on it.
#include "MonotonicCond.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

long long monotonicMs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Generous for a loaded machine, a sanitizer or an emulator; a wait on the wrong clock is off
// by years, not by this.
constexpr long long SLACK_MS = 2000;

TEST(MonotonicCondTest, TimeOutLastsItsLengthOnTheMonotonicClock) {
    MonotonicCond cond;
    std::mutex m;
    for (const int timeoutMs : {0, 30, 250}) {
        SCOPED_TRACE(timeoutMs);
        std::unique_lock<std::mutex> lk(m);
        const long long start = monotonicMs();
        EXPECT_FALSE(cond.waitFor(lk, timeoutMs, [] { return false; }));
        const long long took = monotonicMs() - start;
        EXPECT_GE(took, timeoutMs);
        EXPECT_LT(took, timeoutMs + SLACK_MS);
        EXPECT_TRUE(lk.owns_lock());
    }
}

TEST(MonotonicCondTest, NotifyWithThePredicateTrueEndsTheWait) {
    MonotonicCond cond;
    std::mutex m;
    bool ready = false;
    std::atomic<bool> waiting{false};
    std::thread notifier([&] {
        // Bounded: the waiter announces itself at once.
        for (int i = 0; i < 5000 && !waiting.load(); ++i) std::this_thread::yield();
        std::lock_guard<std::mutex> lk(m);
        ready = true;
        cond.notifyAll();
    });
    const long long start = monotonicMs();
    bool got = false;
    {
        std::unique_lock<std::mutex> lk(m);
        waiting = true;
        got = cond.waitFor(lk, 20000, [&] { return ready; });
    }
    notifier.join();
    EXPECT_TRUE(got);
    EXPECT_LT(monotonicMs() - start, 20000 - SLACK_MS);
}

TEST(MonotonicCondTest, PredicateAlreadyTrueReturnsWithoutWaiting) {
    MonotonicCond cond;
    std::mutex m;
    std::unique_lock<std::mutex> lk(m);
    const long long start = monotonicMs();
    EXPECT_TRUE(cond.waitFor(lk, 20000, [] { return true; }));
    EXPECT_LT(monotonicMs() - start, SLACK_MS);
}

TEST(MonotonicCondTest, DeadlineCarriesMillisecondsIntoSeconds) {
    const struct {
        int ms;
        long long minMs;  // past now, at least
    } rows[] = {{-5, 0}, {0, 0}, {1, 1}, {999, 999}, {1999, 1999}, {86400000, 86400000}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.ms);
        const long long before = monotonicMs();
        const struct timespec d = MonotonicCond::deadlineAfter(r.ms);
        EXPECT_GE(d.tv_nsec, 0);
        EXPECT_LT(d.tv_nsec, 1000000000L);
        const long long at = static_cast<long long>(d.tv_sec) * 1000 + d.tv_nsec / 1000000;
        EXPECT_GE(at - before, r.minMs);
        EXPECT_LT(at - before, r.minMs + SLACK_MS);
    }
}

}  // namespace
