// A process-private POSIX condition variable on the default clock. Any thread; waiters hold
// the Mutex they pass to wait, which guards whatever condition they test around the wait.
#pragma once

#include <pthread.h>

class Mutex;

class Cond {
public:
    // Creation must not fail: a failing step ends the process with a fatal assertion.
    Cond();
    // Wakes every waiter first; the condition is destroyed only when that broadcast succeeded.
    ~Cond();
    Cond(const Cond&) = delete;
    Cond& operator=(const Cond&) = delete;

    // Each returns 0, or 1 when the call reports an error. The caller of wait holds mutex.
    int wait(Mutex& mutex);
    int signal();
    int broadcast();

private:
    pthread_cond_t m_Cond;
};
