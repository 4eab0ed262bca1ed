// Shared, reference-counted handle for malloc'ed blocks (frames, log lines, answer buffers).
// Any thread may copy or release a handle; one handle object is used by one thread at a time.
// The holder's reference count is atomic: a copy adds one (relaxed, the copied handle already
// keeps the block alive), a release takes one with acquire-release ordering, so the thread whose
// release reaches zero sees every other holder's use of the block finished before it frees the
// block exactly once. No lock is taken.
//
// Ownership: building a handle from a raw pointer (the constructor or reset(p)) takes the block
// over unconditionally. When the holder cannot be allocated the block is freed at once and the
// handle stays empty. So the caller never uses or frees the raw pointer afterwards: it checks
// isEmpty() and works through get()/data() of the handle.
#pragma once

#include <atomic>
#include <cstddef>

#include "Types.h"

class ISafePointer_C {
public:
    virtual ~ISafePointer_C() { release(); }

    void* getRaw() const { return (m_pHolder != nullptr) ? m_pHolder->object : nullptr; }
    bool isEmpty() const { return getRaw() == nullptr; }
    void setOffset(u32 offset) {
        if (m_pHolder != nullptr) m_pHolder->offset = offset;
    }
    u32 getOffset() const { return (m_pHolder != nullptr) ? m_pHolder->offset : 0; }
    // The object's address plus the data offset: where the bytes to transmit begin.
    char* data() const {
        void* p = getRaw();
        return (p != nullptr) ? static_cast<char*>(p) + m_pHolder->offset : nullptr;
    }
    // Number of handles sharing the block (0 for an empty handle). 1 means this handle is the
    // only one: every other handle's use of the block happened before this call returns
    // (acquire), so the caller may write into the block.
    i32 useCount() const;
    // Releases this handle's reference; the handle is empty afterwards.
    void clear() { release(); }

    // Tests only: the n-th holder allocation from now on fails (1: the next one), once; 0
    // cancels a pending failure. Any thread; the countdown is shared by all threads.
    static void failHolderAllocation(u32 n);
    // Tests only: whether the failure set by failHolderAllocation is still to come.
    static bool holderFailurePending();

protected:
    struct Holder {
        void* object;
        std::atomic<i32> references;
        u32 offset;
        bool inlineObject;  // object lives in the holder's own allocation, behind it
    };

    ISafePointer_C() = default;
    static void nullMessage();
    void attach(void* object);                // new holder with 1 reference; owns object
    void attachInline(size_t size);           // holder and a size-byte block in one allocation
    void share(const ISafePointer_C& other);  // add a reference to other's holder
    void release();

    Holder* m_pHolder = nullptr;
};

template <typename T>
class SafePointer_C : public ISafePointer_C {
public:
    SafePointer_C() = default;
    // Takes p over; empty (p freed) when no holder can be had. See the ownership rule above.
    explicit SafePointer_C(T* p) {
        if (p == nullptr) {
            nullMessage();
            return;
        }
        attach(p);
    }
    SafePointer_C(const SafePointer_C& other) : ISafePointer_C() { copyFrom(other); }
    // Takes other's reference over without touching the count; other is left empty.
    SafePointer_C(SafePointer_C&& other) noexcept : ISafePointer_C() {
        m_pHolder = other.m_pHolder;
        other.m_pHolder = nullptr;
    }
    template <typename U>
    SafePointer_C(const SafePointer_C<U>& other) : ISafePointer_C() {
        copyFrom(other);
    }
    ~SafePointer_C() override = default;

    SafePointer_C& operator=(const SafePointer_C& other) {
        assignFrom(other);
        return *this;
    }
    template <typename U>
    SafePointer_C& operator=(const SafePointer_C<U>& other) {
        assignFrom(other);
        return *this;
    }
    // Takes other's reference over; like the copy, an empty other leaves this unchanged.
    SafePointer_C& operator=(SafePointer_C&& other) noexcept {
        if (other.isEmpty()) {
            nullMessage();
            return *this;
        }
        if (this != &other) {
            release();
            m_pHolder = other.m_pHolder;
            other.m_pHolder = nullptr;
        }
        return *this;
    }

    // A new block of size bytes (not zeroed) sharing one allocation with its holder: one
    // allocation instead of two. Empty when it cannot be allocated. The block is freed with the
    // holder; never free it or reset it yourself.
    static SafePointer_C allocate(size_t size) {
        SafePointer_C p;
        p.attachInline(size);
        return p;
    }

    // Attaches a new block to an empty handle; takes p over like the constructor does.
    void reset(T* p) {
        if (p == nullptr) {
            nullMessage();
            return;
        }
        release();
        attach(p);
    }
    T* get() const { return static_cast<T*>(getRaw()); }
    T* operator->() const { return get(); }

private:
    void copyFrom(const ISafePointer_C& other) {
        if (other.isEmpty()) {
            nullMessage();
            return;
        }
        share(other);
    }
    void assignFrom(const ISafePointer_C& other) {
        if (other.isEmpty()) {
            nullMessage();
            return;
        }
        if (static_cast<const ISafePointer_C*>(this) == &other) return;
        release();
        share(other);
    }
};
