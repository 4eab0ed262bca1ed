// Wraps a process-private pthread condition variable; wait, signal and broadcast reduce any
// pthread error to 1 and return 0 on success.
#define LOG_TAG "Cond"

#include "Cond.h"

#include "Assert.h"
#include "Log.h"
#include "Mutex.h"

Cond::Cond() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setpshared(&attr, PTHREAD_PROCESS_PRIVATE);
    FATAL_ASSERT(0 == pthread_cond_init(&m_Cond, &attr));
    FATAL_ASSERT(0 == pthread_condattr_destroy(&attr));
}

Cond::~Cond() {
    if (pthread_cond_broadcast(&m_Cond) != 0) {
        LOGD("cond Broadcast failed !!!\n");
        return;
    }
    pthread_cond_destroy(&m_Cond);
}

// The caller must hold mutex, which is released while blocked and held again on return. Wake-ups
// can be spurious, so re-test the condition in a loop.
int Cond::wait(Mutex& mutex) {
    return pthread_cond_wait(&m_Cond, mutex.native()) != 0 ? 1 : 0;
}

int Cond::signal() {
    return pthread_cond_signal(&m_Cond) != 0 ? 1 : 0;
}

int Cond::broadcast() {
    return pthread_cond_broadcast(&m_Cond) != 0 ? 1 : 0;
}
