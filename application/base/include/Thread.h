// A named POSIX thread that is created with its object, parks at a start gate, and while
// started calls one member function of its owner again and again as long as it returns 0.
// start/stop/destory are called by a controlling thread, stop also by the thread itself;
// m_mutex guards every change of m_state (readers use the atomic directly), m_cond is the gate.
//
// Lifetime: only destruction ends the operating-system thread. destory (and so the destructor)
// waits until the thread has left its function: a call in progress uses this object and the
// owner, so neither may be freed under it. A function that blocks (epoll_wait, read) must be
// made to return first, e.g. by closing or waking its descriptor; while it blocks, destruction
// waits with it and logs one warning after a second. A Thread whose operating-system thread was
// never created, or whose body ended before the start gate (nice refused), is destroyed at once.
// The thread must not destroy its own Thread (it would wait for itself).
//
// A Thread whose operating-system thread could not be created keeps the error: start() returns
// it, so an owner never takes a thread that does not exist for a running one.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <string>

#include "Cond.h"
#include "Log.h"
#include "Mutex.h"
#include "Types.h"

template <typename R>
class IThreadFunc {
public:
    virtual ~IThreadFunc() {}
    virtual R run() = 0;
};

// Binds a member function R (T::*)() to its object; run() checks neither for null.
template <typename R, typename F, typename T>
class ThreadFunc : public IThreadFunc<R> {
public:
    ThreadFunc(F function, T* object) : m_pFunction(function), m_pObject(object) {}
    ~ThreadFunc() override {}
    R run() override { return (m_pObject->*m_pFunction)(); }

private:
    F m_pFunction;  // may name a virtual function
    T* m_pObject;   // not owned
};

enum THREAD_STATE_E {
    THREAD_STATE_PARKED = 1,   // has entered the start wait at least once
    THREAD_STATE_RUNNING = 2,  // past the start gate
    THREAD_STATE_EXITED = 4,   // the body has ended (also: refused nice, or cancelled)
    THREAD_STATE_START = 8,    // the gate is open
};

class Thread {
public:
    // Creates the operating-system thread at once; it parks until start(). Policy and priority
    // are set explicitly in the attributes; nice is applied by the thread to itself.
    template <typename T>
    Thread(int (T::*function)(), T* object, const std::string& name, int nice = 0, int policy = 0,
           int priority = 0, bool joinable = false);
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Opens the gate: the function is called back to back. Logs nothing when already started.
    // Any thread. 0, or the POSIX error number of the creation (logged) when the
    // operating-system thread could not be created: then nothing will ever run.
    int start();
    // Closes the gate. From another thread: returns once the current call has returned and the
    // thread has parked (or ended), or when a start() reopens the gate meanwhile. From the
    // thread itself: parks inside the call and returns after the next start(). Always 0.
    int stop();
    // Cancels a running thread (deferred cancellation: it ends at its next cancellation point)
    // and returns once it is gone. Nothing in the system uses it. Always 0.
    int forceKill();
    // Parked at least once, past the gate, and not ended.
    bool isRunning() const { return isRunning(m_state.load()); }
    // True when called on this thread; any thread. One compare of thread handles, for the
    // owner-thread checks (m_pthread is set before the thread passes its start gate).
    bool isCurrent() const { return pthread_equal(m_pthread, pthread_self()) != 0; }
    // Ends the operating-system thread; see Lifetime above. Any thread but this one. Always 0.
    int destory();

    // Kernel thread id (0 before the thread ran and after destory), state bits and name; for
    // diagnostics and tests.
    int getTid() const { return m_tid.load(); }
    u8 getState() const { return m_state.load(); }
    const std::string& getName() const { return m_name; }
    // 0 when the operating-system thread was created, else the POSIX error number of the
    // failing step (ENOMEM when the function object could not be allocated).
    int getCreateError() const { return m_nCreateError; }

    // Test seam: from now on every creation of a thread named name fails at pthread_create
    // with error (logged like a real failure); error 0 removes the fault. Any thread.
    static void setCreateFault(const std::string& name, int error);

private:
    static bool isRunning(u8 state) {
        return (state & THREAD_STATE_PARKED) && (state & THREAD_STATE_RUNNING) &&
               !(state & THREAD_STATE_EXITED);
    }
    // The POSIX error number of the first failing step, 0 on success. Constructor only.
    int create();
    static void* theThread(void* thread);
    static void cancelCleanup(void* thread);
    void waitStart();
    void setState(u8 bits);
    void openGate();
    void waitExitedLeft();
    // The error set by setCreateFault for name, else 0.
    static int createFault(const std::string& name);

    pthread_t m_pthread;
    std::atomic<int> m_tid;
    IThreadFunc<int>* m_pFunc;  // owned
    std::string m_name;
    int m_policy;
    int m_priority;
    int m_nice;
    bool m_bJoinable;
    std::atomic<bool> m_bQuitThread;  // goes from false to true only
    std::atomic<u8> m_state;          // THREAD_STATE_E bits; changed under m_mutex
    Mutex m_mutex;                    // guards changes of m_state
    Cond m_cond;                      // the start gate, waited on with m_mutex
    bool m_bOsThread;    // an operating-system thread exists that may still use this object;
                         // controlling thread only
    bool m_bInGateWait;  // the thread waits at the gate (holding m_mutex when cancelled there);
                         // the thread itself only, under m_mutex
    int m_nCreateError;  // written by the constructor only, read by start()
};

template <typename T>
Thread::Thread(int (T::*function)(), T* object, const std::string& name, int nice, int policy,
               int priority, bool joinable)
    : m_pthread(),
      m_tid(0),
      m_pFunc(new (std::nothrow) ThreadFunc<int, int (T::*)(), T>(function, object)),
      m_name(name),
      m_policy(policy),
      m_priority(priority),
      m_nice(nice),
      m_bJoinable(joinable),
      m_bQuitThread(false),
      m_state(0),
      m_mutex(MUTEX_TYPE_ERRORCHECK),
      m_bOsThread(false),
      m_bInGateWait(false),
      m_nCreateError(0) {
    if (m_pFunc == nullptr) {
        Log::print("application/base/include/Thread", __LINE__, "Thread", LOG_ERROR,
                   "thread callback function new failed !!\n");
        m_nCreateError = ENOMEM;
        return;
    }
    m_nCreateError = create();
}
