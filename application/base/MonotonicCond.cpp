/*
 * Condition variable timed on CLOCK_MONOTONIC, so setting the wall clock does not move a deadline;
 * deadlineAfter builds the absolute time that waitUntil takes.
 */
#include "MonotonicCond.h"

#include <cerrno>

#include "Assert.h"

MonotonicCond::MonotonicCond() {
    pthread_condattr_t attr;
    FATAL_ASSERT(0 == pthread_condattr_init(&attr));
    FATAL_ASSERT(0 == pthread_condattr_setclock(&attr, CLOCK_MONOTONIC));
    FATAL_ASSERT(0 == pthread_cond_init(&m_cond, &attr));
    FATAL_ASSERT(0 == pthread_condattr_destroy(&attr));
}

MonotonicCond::~MonotonicCond() {
    pthread_cond_destroy(&m_cond);
}

void MonotonicCond::notifyOne() {
    pthread_cond_signal(&m_cond);
}

void MonotonicCond::notifyAll() {
    pthread_cond_broadcast(&m_cond);
}

bool MonotonicCond::waitUntil(std::unique_lock<std::mutex>& lock, const struct timespec& deadline) {
    // The caller holds lock; true may also be a spurious wake-up, so recheck the condition.
    const int r = pthread_cond_timedwait(&m_cond, lock.mutex()->native_handle(), &deadline);
    return r != ETIMEDOUT;
}

struct timespec MonotonicCond::deadlineAfter(int ms) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    if (ms <= 0) return t;
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // The wait rejects tv_nsec from 1000000000 up: 700000000 plus 500 ms becomes 200000000 and one
    // more second.
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}
