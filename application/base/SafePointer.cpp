#include "SafePointer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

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
    void* mem = holderAllocationFails() ? nullptr : malloc(sizeof(Holder));
    if (mem == nullptr) {
        free(object);  // the handle owns the block from now on; without a holder it is empty
        return;
    }
    Holder* h = new (mem) Holder;
    h->object = object;
    h->references.store(1, std::memory_order_relaxed);
    h->offset = 0;
    h->inlineObject = false;
    m_pHolder = h;
}

namespace {

// The block behind a holder in one allocation starts at the holder's size rounded up to the
// strictest alignment, so any type may live there.
constexpr size_t inlineOffset(size_t holderSize) {
    return (holderSize + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
           alignof(std::max_align_t);
}

}  // namespace

void ISafePointer_C::attachInline(size_t size) {
    const size_t at = inlineOffset(sizeof(Holder));
    char* block = holderAllocationFails() ? nullptr : static_cast<char*>(malloc(at + size));
    if (block == nullptr) return;
    Holder* h = new (block) Holder;
    h->object = block + at;
    h->references.store(1, std::memory_order_relaxed);
    h->offset = 0;
    h->inlineObject = true;
    m_pHolder = h;
}

void ISafePointer_C::share(const ISafePointer_C& other) {
    Holder* h = other.m_pHolder;
    // other keeps the block alive meanwhile: no ordering needed for the increment.
    h->references.fetch_add(1, std::memory_order_relaxed);
    m_pHolder = h;
}

void ISafePointer_C::release() {
    Holder* h = m_pHolder;
    if (h == nullptr || h->object == nullptr) return;
    m_pHolder = nullptr;
    // Release: this handle's use of the block happens before the free; acquire: the thread
    // that frees sees all other handles' uses.
    if (h->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        if (!h->inlineObject) free(h->object);
        h->~Holder();
        free(h);
    }
}

i32 ISafePointer_C::useCount() const {
    Holder* h = m_pHolder;
    if (h == nullptr || h->object == nullptr) return 0;
    return h->references.load(std::memory_order_acquire);
}
