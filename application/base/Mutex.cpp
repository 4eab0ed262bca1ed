// Process-private pthread mutex of the type the caller picks; set-up results are asserted, while
// lock and unlock log a failure and return RET_FAILED.
#define LOG_TAG "Mutex"

#include "Mutex.h"

#include "Assert.h"
#include "Log.h"

Mutex::Mutex(MUTEX_TYPE_E type) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_PRIVATE);
    FATAL_ASSERT(0 == pthread_mutexattr_settype(&attr, type));
    FATAL_ASSERT(0 == pthread_mutex_init(&m_mtx, &attr));
    FATAL_ASSERT(0 == pthread_mutexattr_destroy(&attr));
}

Mutex::~Mutex() {
    pthread_mutex_destroy(&m_mtx);
}

RET_E Mutex::lock() {
    // Whether a second lock by the owning thread blocks, nests or fails depends on the
    // constructor's type.
    if (pthread_mutex_lock(&m_mtx) != 0) {
        LOGE("mutex lock error !!\n");
        return RET_FAILED;
    }
    return RET_SUCCESS;
}

RET_E Mutex::unlock() {
    if (pthread_mutex_unlock(&m_mtx) != 0) {
        LOGE("mutex unlock error !!\n");
        return RET_FAILED;
    }
    return RET_SUCCESS;
}
