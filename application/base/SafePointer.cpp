#include "SafePointer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

// Holder allocations still to go before the one that fails; 0: none fails. Tests set it, every
// attach reads it: a relaxed load on the common path, the countdown only while it is set.
std::atomic<u32> g_holderFailCountdown{0};

// Whether this holder allocation is the one to fail; each allocation takes one step of the
// countdown, so of any number of threads exactly one sees it reach zero.
bool holderAllocationFails() {
    u32 n = g_holderFailCountdown.load(std::memory_order_relaxed);
    while (n != 0) {
        if (g_holderFailCountdown.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
            return n == 1;
        }
    }
    return false;
}

}  // namespace

void ISafePointer_C::failHolderAllocation(u32 n) {
    g_holderFailCountdown.store(n, std::memory_order_relaxed);
}

bool ISafePointer_C::holderFailurePending() {
    return g_holderFailCountdown.load(std::memory_order_relaxed) != 0;
}

void ISafePointer_C::nullMessage() {
    puts("err: NULL pointer(safe pointer) !");
}

void ISafePointer_C::attach(void* object) {
    Holder* h = holderAllocationFails() ? nullptr : static_cast<Holder*>(malloc(sizeof(Holder)));
    if (h == nullptr) {
        free(object);  // the handle owns the block from now on; without a holder it is empty
        return;
    }
    h->object = object;
    h->references = 1;
    pthread_mutex_init(&h->lock, nullptr);
    h->offset = 0;
    m_pHolder = h;
}

void ISafePointer_C::share(const ISafePointer_C& other) {
    Holder* h = other.m_pHolder;
    pthread_mutex_lock(&h->lock);
    ++h->references;
    pthread_mutex_unlock(&h->lock);
    m_pHolder = h;
}

void ISafePointer_C::release() {
    Holder* h = m_pHolder;
    if (h == nullptr || h->object == nullptr) return;
    pthread_mutex_lock(&h->lock);
    --h->references;
    if (h->references < 1) {
        pthread_mutex_unlock(&h->lock);
        pthread_mutex_destroy(&h->lock);
        free(h->object);
        free(h);
    } else {
        pthread_mutex_unlock(&h->lock);
    }
    m_pHolder = nullptr;
}

i32 ISafePointer_C::useCount() const {
    Holder* h = m_pHolder;
    if (h == nullptr || h->object == nullptr) return 0;
    pthread_mutex_lock(&h->lock);
    i32 n = h->references;
    pthread_mutex_unlock(&h->lock);
    return n;
}
