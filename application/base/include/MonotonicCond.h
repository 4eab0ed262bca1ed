// A condition variable whose timed waits run on CLOCK_MONOTONIC with every C library. Any
// thread; waiters hold the std::mutex of the unique_lock they pass, which guards whatever their
// predicate tests. The object keeps no state but the POSIX condition.
//
// std::condition_variable's wait_until and wait_for with a steady-clock time run on the
// monotonic clock only where the C library has pthread_cond_clockwait (glibc 2.30 and newer);
// elsewhere (uClibc-ng) libstdc++ turns the deadline into one on the wall clock, so a step back
// of that clock during the wait (NTP at boot on a board without a real-time clock) lengthens
// the wait by the step. This one binds the condition to CLOCK_MONOTONIC at creation
// (pthread_condattr_setclock), which POSIX threads on both honour for pthread_cond_timedwait.
#pragma once

#include <pthread.h>
#include <time.h>

#include <mutex>

class MonotonicCond {
public:
    // Creation must not fail: a failing step ends the process with a fatal assertion.
    MonotonicCond();
    ~MonotonicCond();
    MonotonicCond(const MonotonicCond&) = delete;
    MonotonicCond& operator=(const MonotonicCond&) = delete;

    void notifyOne();
    void notifyAll();

    // Waits until pred() holds or timeoutMs have passed on CLOCK_MONOTONIC, whichever is first;
    // returns pred() as it was last seen (true when the predicate ended the wait). The caller
    // holds lock; pred is called with it held. A timeoutMs of 0 or less only tests pred().
    template <typename Pred>
    bool waitFor(std::unique_lock<std::mutex>& lock, int timeoutMs, Pred pred) {
        const struct timespec deadline = deadlineAfter(timeoutMs);
        while (!pred()) {
            if (!waitUntil(lock, deadline)) return pred();
        }
        return true;
    }

    // One wait until the absolute CLOCK_MONOTONIC time deadline, or a wake-up (which may be
    // spurious); false when the deadline has passed. The caller holds lock.
    bool waitUntil(std::unique_lock<std::mutex>& lock, const struct timespec& deadline);

    // CLOCK_MONOTONIC now plus ms milliseconds (ms below 0 counts as 0).
    static struct timespec deadlineAfter(int ms);

private:
    pthread_cond_t m_cond;
};
