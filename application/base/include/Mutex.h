// A process-private POSIX mutex of a chosen kind; the system creates every mutex as
// MUTEX_TYPE_ERRORCHECK, so a relock by the owner or an unlock by another thread is reported
// as an error instead of deadlocking. Any thread; the object itself keeps no state but m_mtx.
#pragma once

#include <pthread.h>

#include "Types.h"

enum MUTEX_TYPE_E {
    MUTEX_TYPE_NORMAL = PTHREAD_MUTEX_NORMAL,
    MUTEX_TYPE_RECURSIVE = PTHREAD_MUTEX_RECURSIVE,
    MUTEX_TYPE_ERRORCHECK = PTHREAD_MUTEX_ERRORCHECK,
    MUTEX_TYPE_DEFAULT = PTHREAD_MUTEX_DEFAULT,
};

class Mutex {
public:
    // Creation must not fail: a failing step ends the process with a fatal assertion.
    explicit Mutex(MUTEX_TYPE_E type = MUTEX_TYPE_ERRORCHECK);
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // RET_SUCCESS, or RET_FAILED (logged) when the mutex reports an error, e.g. a relock by the
    // owner or an unlock by a thread that does not hold it.
    RET_E lock();
    RET_E unlock();

    // The POSIX mutex, for Cond::wait and for clean-up handlers that unlock it directly.
    pthread_mutex_t* native() { return &m_mtx; }

private:
    pthread_mutex_t m_mtx;
};
