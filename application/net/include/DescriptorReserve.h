// A few spare descriptors (of /dev/null) held for the moment the process reaches its
// descriptor limit: released one at a time so that the call that needs one (a file to answer
// a request) gets it, and taken back when descriptors are free again. One thread only (the
// owner's: the camera server's epoll thread); no lock.
#pragma once

#include "Types.h"

class DescriptorReserve {
public:
    static constexpr u32 MAX_SPARES = 4;

    explicit DescriptorReserve(u32 spares = 1);
    ~DescriptorReserve();
    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;

    // Takes spares back up to the size; no system call when none is missing. Returns how many
    // are held.
    u32 refill();
    // Gives one spare back to the process (closed): true when one was held.
    bool release();
    u32 held() const { return m_nHeld; }
    bool full() const { return m_nHeld == m_nSize; }

private:
    int m_fds[MAX_SPARES];
    u32 m_nSize;
    u32 m_nHeld;  // m_fds[0 .. m_nHeld) are open
};
