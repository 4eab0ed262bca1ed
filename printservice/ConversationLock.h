// One conversation at a time on a shared serial port: a send and the reply its sender waits
// for happen while the lock is held, so lines never interleave and a reply reaches the side
// that waits for it. Any thread. Fair: waiters get the port in arrival order, so a print
// thread that takes it back to back cannot starve a caller's command. m_mtx guards the tickets.
#pragma once

#include "Cond.h"
#include "Mutex.h"
#include "Types.h"

class ConversationLock {
public:
    ConversationLock() : m_mtx(MUTEX_TYPE_ERRORCHECK) {}
    ConversationLock(const ConversationLock&) = delete;
    ConversationLock& operator=(const ConversationLock&) = delete;

    void lock() {
        m_mtx.lock();
        const u64 ticket = m_nNext++;
        while (ticket != m_nServing) m_cond.wait(m_mtx);
        m_mtx.unlock();
    }
    void unlock() {
        m_mtx.lock();
        ++m_nServing;
        m_cond.broadcast();
        m_mtx.unlock();
    }

private:
    Mutex m_mtx;
    Cond m_cond;         // signalled when the port passes to the next ticket
    u64 m_nNext = 0;     // next ticket to hand out
    u64 m_nServing = 0;  // ticket that holds the port
};

// Holds a lock for a scope; release and acquire let the holder step out and back in.
template <typename L>
class ScopedHold {
public:
    explicit ScopedHold(L& lock) : m_lock(lock) { m_lock.lock(); }
    ~ScopedHold() {
        if (m_bHeld) m_lock.unlock();
    }
    ScopedHold(const ScopedHold&) = delete;
    ScopedHold& operator=(const ScopedHold&) = delete;

    void release() {
        m_lock.unlock();
        m_bHeld = false;
    }
    void acquire() {
        m_lock.lock();
        m_bHeld = true;
    }

private:
    L& m_lock;
    bool m_bHeld = true;
};
