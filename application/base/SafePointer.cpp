#include "SafePointer.h"

#include <cstdio>
#include <cstdlib>

void ISafePointer_C::nullMessage() {
    puts("err: NULL pointer(safe pointer) !");
}

void ISafePointer_C::attach(void* object) {
    Holder* h = static_cast<Holder*>(malloc(sizeof(Holder)));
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
