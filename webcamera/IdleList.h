// Camera server connections in the order they joined, and so in the order of their deadlines
// (every member of one list gets the same bound: the request, a snapshot's first frame, the wait
// after a text answer): an intrusive, circular, doubly linked list whose links live in the
// connections, so joining, leaving and finding the oldest cost no allocation and no search.
// Epoll thread of the camera server only (or while it is stopped); no lock.
#pragma once

#include "Types.h"

class WebCameraClient;

// One connection's place in an IdleList; self-linked when in none. Leaves its list when
// destroyed, so a connection torn down for any reason leaves it.
class IdleLink {
public:
    IdleLink() : m_pPrev(this), m_pNext(this), m_pOwner(nullptr), m_nDeadlineMs(0) {}
    ~IdleLink() { unlink(); }
    IdleLink(const IdleLink&) = delete;
    IdleLink& operator=(const IdleLink&) = delete;

    bool isLinked() const { return m_pNext != this; }
    void unlink() {
        m_pPrev->m_pNext = m_pNext;
        m_pNext->m_pPrev = m_pPrev;
        m_pPrev = m_pNext = this;
    }
    WebCameraClient* owner() const { return m_pOwner; }
    i64 deadlineMs() const { return m_nDeadlineMs; }

private:
    friend class IdleList;
    IdleLink* m_pPrev;
    IdleLink* m_pNext;
    WebCameraClient* m_pOwner;
    i64 m_nDeadlineMs;  // monotonic clock, ms
};

class IdleList {
public:
    IdleList() = default;
    // Leaves every link self-linked, so connections destroyed after the list do not touch it.
    ~IdleList() {
        while (!empty()) m_head.m_pNext->unlink();
    }
    IdleList(const IdleList&) = delete;
    IdleList& operator=(const IdleList&) = delete;

    bool empty() const { return !m_head.isLinked(); }
    // Appends link (leaving any list it is in) for owner with its deadline.
    void pushBack(IdleLink& link, WebCameraClient* owner, i64 deadlineMs) {
        link.unlink();
        link.m_pOwner = owner;
        link.m_nDeadlineMs = deadlineMs;
        link.m_pPrev = m_head.m_pPrev;
        link.m_pNext = &m_head;
        m_head.m_pPrev->m_pNext = &link;
        m_head.m_pPrev = &link;
    }
    // The oldest link, or null.
    IdleLink* front() const { return empty() ? nullptr : m_head.m_pNext; }

private:
    IdleLink m_head;  // sentinel
};
