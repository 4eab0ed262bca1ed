#include "PeerTable.h"

#include <cstddef>
#include <new>

PeerTable::PeerTable()
    : m_slots(INITIAL_SLOTS, Slot{0, 0}), m_nMask(INITIAL_SLOTS - 1), m_nUsed(0) {}

u32 PeerTable::home(u32 address) const {
    // Fibonacci hashing: the addresses of one subnet differ in their low bits only.
    return static_cast<u32>((address * 2654435769u) >> 7) & m_nMask;
}

u32 PeerTable::find(u32 address) const {
    u32 i = home(address);
    while (m_slots[i].address != 0 && m_slots[i].address != address) i = (i + 1) & m_nMask;
    return i;
}

u32 PeerTable::count(u32 address) const {
    if (address == 0) return 0;
    return m_slots[find(address)].count;
}

bool PeerTable::grow() {
    std::vector<Slot> old;
    try {
        old.assign(m_slots.begin(), m_slots.end());
        m_slots.assign(old.size() * 2, Slot{0, 0});
    } catch (const std::bad_alloc&) {
        if (m_slots.size() != old.size()) m_slots.swap(old);
        return false;
    }
    m_nMask = static_cast<u32>(m_slots.size()) - 1;
    for (const Slot& s : old) {
        if (s.address != 0) m_slots[find(s.address)] = s;
    }
    return true;
}

bool PeerTable::acquire(u32 address, u32 limit) {
    if (address == 0) return false;
    u32 i = find(address);
    if (m_slots[i].address == address) {
        if (m_slots[i].count >= limit) return false;
        ++m_slots[i].count;
        return true;
    }
    if (limit == 0) return false;
    // At most half full, so every probe run ends at a free slot soon.
    if (static_cast<size_t>(m_nUsed + 1) * 2 > m_slots.size()) {
        if (!grow()) return false;
        i = find(address);
    }
    m_slots[i] = Slot{address, 1};
    ++m_nUsed;
    return true;
}

void PeerTable::release(u32 address) {
    if (address == 0) return;
    u32 i = find(address);
    if (m_slots[i].address != address) return;
    if (--m_slots[i].count > 0) return;
    // Backward-shift deletion: each later entry of the run that may sit in the freed slot (its
    // home lies cyclically at or before it) moves into it, until the run ends.
    --m_nUsed;
    u32 hole = i;
    u32 j = (i + 1) & m_nMask;
    while (m_slots[j].address != 0) {
        const u32 h = home(m_slots[j].address);
        const bool movable = ((j - h) & m_nMask) >= ((j - hole) & m_nMask);
        if (movable) {
            m_slots[hole] = m_slots[j];
            hole = j;
        }
        j = (j + 1) & m_nMask;
    }
    m_slots[hole] = Slot{0, 0};
}
