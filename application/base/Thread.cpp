#define LOG_TAG "Thread"

#include "Thread.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "Time.h"

namespace {

int currentTid() {
    return static_cast<int>(syscall(SYS_gettid));
}

// The creation fault of the test seam; mtx guards the two values.
struct CreateFault {
    std::mutex mtx;
    std::string name;
    int error = 0;
};

CreateFault& createFaultState() {
    static CreateFault s_fault;
    return s_fault;
}

}  // namespace

void Thread::setCreateFault(const std::string& name, int error) {
    CreateFault& fault = createFaultState();
    std::lock_guard<std::mutex> lk(fault.mtx);
    fault.name = name;
    fault.error = error;
}

int Thread::createFault(const std::string& name) {
    CreateFault& fault = createFaultState();
    std::lock_guard<std::mutex> lk(fault.mtx);
    return (fault.error != 0 && fault.name == name) ? fault.error : 0;
}

Thread::~Thread() {
    destory();
    delete m_pFunc;
    m_pFunc = nullptr;
}

void Thread::setState(u8 bits) {
    m_mutex.lock();
    m_state.fetch_or(bits);
    m_mutex.unlock();
}

int Thread::create() {
    pthread_attr_t attr;
    int ret = pthread_attr_init(&attr);
    if (ret != 0) {
        LOGE("pthread_attr_init failed! %s\n", strerror(ret));
        return ret;
    }
    int inherit = PTHREAD_INHERIT_SCHED;
    ret = pthread_attr_getinheritsched(&attr, &inherit);
    if (ret != 0) {
        LOGE("pthread_attr_getinheritsched failed! %s\n", strerror(ret));
        pthread_attr_destroy(&attr);
        return ret;
    }
    if (inherit == PTHREAD_INHERIT_SCHED) {
        // Take the policy and priority below instead of the creator's.
        ret = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        if (ret != 0) {
            LOGE("pthread_attr_setinheritsched failed! %s\n", strerror(ret));
            pthread_attr_destroy(&attr);
            return ret;
        }
    }
    ret = pthread_attr_setdetachstate(
        &attr, m_bJoinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
    if (ret != 0) {
        LOGE("pthread_attr_setdetachstate failed! %s\n", strerror(ret));
        pthread_attr_destroy(&attr);
        return ret;
    }
    ret = pthread_attr_setschedpolicy(&attr, m_policy);
    if (ret != 0) {
        LOGE("pthread_attr_setschedpolicy failed! %s\n", strerror(ret));
        pthread_attr_destroy(&attr);
        return ret;
    }
    struct sched_param param;
    memset(&param, 0, sizeof(param));
    param.sched_priority = m_priority;
    ret = pthread_attr_setschedparam(&attr, &param);
    if (ret != 0) {
        LOGE("pthread_attr_setschedParam failed! %s\n", strerror(ret));
        pthread_attr_destroy(&attr);
        return ret;
    }

    m_bQuitThread.store(false);
    ret = createFault(m_name);
    if (ret == 0) ret = pthread_create(&m_pthread, &attr, theThread, this);
    if (ret != 0) {
        LOGE("pthread_create failed! %s\n", strerror(ret));
        m_bQuitThread.store(true);
        m_pthread = pthread_t();
        pthread_attr_destroy(&attr);
        return ret;
    }
    m_bOsThread = true;
    pthread_attr_destroy(&attr);

    // The new thread writes its id as its first action.
    while (m_tid.load() == 0) Time::sleep(Time(0, 5000));
    LOGI("create thread(tid:%d name:%s)\n", m_tid.load(), m_name.c_str());
    return 0;
}

void* Thread::theThread(void* thread) {
    Thread* self = static_cast<Thread*>(thread);
    self->m_tid.store(currentTid());
    prctl(PR_SET_NAME, self->m_name.c_str(), 0, 0, 0);  // the kernel keeps 15 characters

    // nice() may return -1 as a valid new value, so errno tells a refusal apart. Linux reports
    // a refused increase as EPERM (EACCES on some older C libraries); both end the body here.
    errno = 0;
    if (nice(self->m_nice) == -1 && (errno == EACCES || errno == EPERM)) {
        LOGE("change nice failed! %s\n", strerror(errno));
        // Marked so that destruction does not wait for a start wait this thread never reaches.
        self->setState(THREAD_STATE_EXITED);
        return nullptr;
    }

    pthread_cleanup_push(cancelCleanup, self);
    while (!self->m_bQuitThread.load()) {
        self->waitStart();
        if (self->m_bQuitThread.load()) break;
        if (self->m_pFunc->run() != 0) break;
    }
    pthread_cleanup_pop(0);

    // The object may be freed as soon as the mutex is released: nothing touches it after that.
    self->setState(THREAD_STATE_EXITED);
    return nullptr;
}

// Runs when the thread is cancelled (forceKill). Cancelled inside the start wait, the thread
// holds m_mutex again and releases it here. Marking the body ended lets forceKill and destory
// know the thread is gone.
void Thread::cancelCleanup(void* thread) {
    Thread* self = static_cast<Thread*>(thread);
    if (self->m_bInGateWait) {
        self->m_bInGateWait = false;
        self->m_mutex.unlock();
    }
    self->setState(THREAD_STATE_EXITED);
}

void Thread::waitStart() {
    m_mutex.lock();
    m_state.fetch_or(THREAD_STATE_PARKED);
    // With the gate open the thread passes without leaving the running state, so an observer
    // never sees a started thread as parked between two calls.
    if (!(m_state.load() & THREAD_STATE_START)) {
        m_state.fetch_and(static_cast<u8>(~THREAD_STATE_RUNNING));
        m_bInGateWait = true;
        while (!(m_state.load() & THREAD_STATE_START)) m_cond.wait(m_mutex);
        m_bInGateWait = false;
    }
    m_state.fetch_or(THREAD_STATE_RUNNING);
    m_mutex.unlock();
}

int Thread::start() {
    if (m_nCreateError != 0) {
        LOGE("start thread(name:%s) failed, it was never created: %s\n", m_name.c_str(),
             strerror(m_nCreateError));
        return m_nCreateError;
    }
    m_mutex.lock();
    const u8 state = m_state.load();
    if ((state & THREAD_STATE_START) && !(state & THREAD_STATE_EXITED)) {
        m_mutex.unlock();
        return 0;  // already started
    }
    m_state.fetch_or(THREAD_STATE_START);
    m_cond.signal();
    m_mutex.unlock();
    LOGI("start thread(tid:%d name:%s)\n", m_tid.load(), m_name.c_str());
    return 0;
}

int Thread::stop() {
    m_mutex.lock();
    const u8 state = m_state.load();
    // A parked thread is not touched, nor an ended one. A start that the thread has not yet
    // acted on is taken back, so the thread stays parked.
    const bool act =
        !(state & THREAD_STATE_EXITED) && ((state & THREAD_STATE_START) || isRunning(state));
    if (act) m_state.fetch_and(static_cast<u8>(~THREAD_STATE_START));
    m_mutex.unlock();
    if (!act) return 0;

    if (currentTid() == m_tid.load()) {
        LOGI("stop thread by myself(tid:%d name:%s)\n", m_tid.load(), m_name.c_str());
        waitStart();
        return 0;
    }
    // Until the current call has returned and the thread is back at the gate (or has ended);
    // a start() from elsewhere meanwhile wins.
    while (isRunning() && !(m_state.load() & THREAD_STATE_START)) Time::sleep(Time(0, 3000));
    LOGI("stop thread(tid:%d name:%s)\n", m_tid.load(), m_name.c_str());
    return 0;
}

// After the body has marked itself ended it still releases m_mutex; taking the mutex once
// waits for that, so the object can be freed afterwards.
void Thread::waitExitedLeft() {
    m_mutex.lock();
    m_mutex.unlock();
}

void Thread::openGate() {
    m_mutex.lock();
    m_state.fetch_or(THREAD_STATE_START);
    m_cond.broadcast();
    m_mutex.unlock();
}

int Thread::destory() {
    if (!m_bOsThread) {
        // create failed, or the thread is already gone (destory or forceKill before).
        m_pthread = pthread_t();
        m_tid.store(0);
        return 0;
    }
    assert(currentTid() != m_tid.load() && "a Thread cannot destroy itself");

    while (!(m_state.load() & (THREAD_STATE_PARKED | THREAD_STATE_EXITED))) {
        Time::sleep(Time(0, 10000));
    }
    m_bQuitThread.store(true);
    // Released from its start wait (also a self-park inside the function), the thread sees the
    // quit flag and ends; a thread inside its function ends when the current call returns. The
    // gate is reopened on every pass in case someone stops the thread meanwhile.
    const Time begin = Time::now();
    bool warned = false;
    while (!(m_state.load() & THREAD_STATE_EXITED)) {
        openGate();
        Time::sleep(Time(0, 3000));
        if (!warned && Time::now() - begin >= Time(1, 0)) {
            LOGW("destory thread(tid:%d name:%s) waits for the current call to return\n",
                 m_tid.load(), m_name.c_str());
            warned = true;
        }
    }
    waitExitedLeft();
    if (m_bJoinable) pthread_join(m_pthread, nullptr);
    LOGI("destory thread(tid:%d name:%s)\n", m_tid.load(), m_name.c_str());
    m_bOsThread = false;
    m_pthread = pthread_t();
    m_tid.store(0);
    return 0;
}

int Thread::forceKill() {
    if (!isRunning()) return 0;
    m_bQuitThread.store(true);
    pthread_cancel(m_pthread);
    if (m_bJoinable) {
        pthread_join(m_pthread, nullptr);
    } else {
        while (!(m_state.load() & THREAD_STATE_EXITED)) Time::sleep(Time(0, 3000));
        waitExitedLeft();
    }
    LOGI("force killed thread, tid:%d\n", m_tid.load());
    m_bOsThread = false;
    m_tid.store(0);
    m_pthread = pthread_t();
    return 0;
}
