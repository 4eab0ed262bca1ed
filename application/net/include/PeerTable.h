// The count of live connections of each peer address of one server, for the per-peer limit
// (TcpServer). Epoll thread of that server only; no lock. An open-addressing table of
// (address, count) with linear probing: an address that leaves (its count back to 0) is
// removed by shifting the entries of its probe run back, so no tombstones accumulate. The
// table doubles when it is half full and never shrinks, so in the steady state (connections
// coming and going at the peak already seen) acquire and release allocate nothing.
#pragma once

#include <vector>

#include "Types.h"

class PeerTable {
public:
    static constexpr u32 INITIAL_SLOTS = 64;  // a power of two

    PeerTable();

    // One more connection of address (non-zero) unless it has limit already: true when
    // counted. A table that cannot grow counts nothing more and refuses (false).
    bool acquire(u32 address, u32 limit);
    // One connection of address fewer (one counted by acquire).
    void release(u32 address);
    // The live connections of address (0 when it has none).
    u32 count(u32 address) const;
    // Addresses with at least one connection.
    u32 size() const { return m_nUsed; }
    // Slots of the table (for tests: growth).
    u32 capacity() const { return static_cast<u32>(m_slots.size()); }

private:
    struct Slot {
        u32 address;  // 0: free
        u32 count;
    };
    u32 home(u32 address) const;
    // The slot of address, or of the free slot where it would go.
    u32 find(u32 address) const;
    bool grow();

    std::vector<Slot> m_slots;
    u32 m_nMask;
    u32 m_nUsed;
};
