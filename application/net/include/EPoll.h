// A single-threaded readiness reactor: one epoll instance, one named Thread that waits on it
// (pollOnce, 1000 ms per wait unless a subclass shortens it) and six handler slots to which
// readiness is delivered one flag at a time; after each wait, with or without events, the
// epoll thread calls onPollPass(). Handlers run on the epoll thread only; the slots are filled
// before start() and never changed afterwards. m_mtxPosted guards the posted users; it is a
// leaf (nothing is logged or called while it is held).
// Registration records: a table by descriptor (m_records). A registration's epoll data is its
// descriptor and its record's generation (a number no other record of the table had before),
// never an address, so an event is delivered only to the record it was registered for: one
// whose record has been released (releaseFd, while a child process between fork and exec still
// holds the socket and so its registration) finds another generation, or none, and is
// dropped. The table is written only on the epoll thread or while no epoll thread serves
// (addFd, deleteFd, releaseFd check it), so the epoll thread reads it without a lock;
// m_mtxRecords, a leaf, is held by every write and by the readers on other threads
// (getRecordCount, forEachRecord).
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "Callback.h"
#include "Event.h"
#include "Types.h"

class Thread;

// One registered descriptor.
struct EPollFdRecord {
    int fd;
    void* user;      // a connection (TcpClient*), or null for the listening socket
    u32 generation;  // with fd, the registration's epoll data
};

// The readiness flag being delivered, with the record's descriptor and user slot; a handler
// may clear the user slot through it.
class EPollEvent : public Event {
public:
    EPollEvent(u32& event, int& fd, void*& user) : m_nEvent(event), m_nFd(fd), m_pUser(user) {}

    u32& m_nEvent;  // one of EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP, EPOLLPRI; input may carry
                    // EPOLLRDHUP with EPOLLIN
    int& m_nFd;
    void*& m_pUser;
};

class EPoll {
public:
    EPoll(const int& maxEvents, const char* name);
    // Stops the thread, closes the epoll descriptor and frees the handlers and the records.
    virtual ~EPoll();
    EPoll(const EPoll&) = delete;
    EPoll& operator=(const EPoll&) = delete;

    // Registers fd for mask with a new record holding fd and user: 0, or 1 (logged). Epoll
    // thread, or while no epoll thread serves (as for the two below).
    RET_E addFd(int& fd, const u32& mask, void* user);
    // Releases fd's record and removes the registration: 0, or 1 for a descriptor <= 0.
    // user, when given, is the record's user slot (as an EPollEvent holds it).
    RET_E deleteFd(int& fd, void** user);
    // Releases fd's record and leaves the registration, for a descriptor closed right after:
    // the close removes it with the socket, without a system call of its own (a child between
    // fork and exec keeps it until its exec; its events are dropped, see above).
    void releaseFd(int fd);
    void setListenFd(int fd) { m_nListenFd = fd; }

    // Each stores a new handler calling the given member of the given owner (the reactor does
    // not know its owner's class); before start() only.
    template <typename T>
    void setOnAccept(const CB<T, RET_E>& cb) {
        replaceHandler(m_pOnAccept, new CB<T, RET_E>(cb));
    }
    template <typename T>
    void setOnPollIn(const CB<T, RET_E>& cb) {
        replaceHandler(m_pOnPollIn, new CB<T, RET_E>(cb));
    }
    template <typename T>
    void setOnPollOut(const CB<T, RET_E>& cb) {
        replaceHandler(m_pOnPollOut, new CB<T, RET_E>(cb));
    }
    template <typename T>
    void setOnPollErr(const CB<T, RET_E>& cb) {
        replaceHandler(m_pOnPollErr, new CB<T, RET_E>(cb));
    }
    template <typename T>
    void setOnPollHup(const CB<T, RET_E>& cb) {
        replaceHandler(m_pOnPollHup, new CB<T, RET_E>(cb));
    }

    // Start and stop the thread; stop() returns once the current wait has ended, which it cuts
    // short. Not from the epoll thread. stop() always 0; start() 0, or the POSIX error number
    // when the epoll thread could not be created (nothing would serve: the owner must fail).
    int start();
    int stop();

    // The thread's entry: one wait, the dispatch of its events, then onPollPass(). Always 0.
    // Epoll thread only: a pass on a second thread while one serves aborts (thread check).
    int pollOnce();

    // Any thread: has the epoll thread call onPosted(user) soon (one wake-up for a burst).
    void post(void* user);
    // Epoll thread, or while stopped: forgets the pending posts of user, those of the batch
    // being handled included (so a handler may tear down a connection posted after it).
    void cancelPosted(void* user);

    // Registered descriptors (the listening one included); for tests and diagnostics.
    u32 getRecordCount() {
        std::lock_guard<std::mutex> lk(m_mtxRecords);
        return m_nRecords;
    }

    // True on the epoll thread (once it has run a pass since start); for the thread checks.
    bool isInLoopThread() const { return m_loopThread.load() == std::this_thread::get_id(); }
    // True on the epoll thread, or while no epoll thread serves (before its first pass, after
    // stop()): the condition of the methods that the owner also calls on a stopped loop, for
    // instance in teardown. One load and one compare.
    bool isInLoopThreadOrStopped() const {
        const std::thread::id owner = m_loopThread.load();
        return owner == std::thread::id() || owner == std::this_thread::get_id();
    }

protected:
    // Called on the epoll thread for every post() since the last pass, after the pass's events
    // have been dispatched and before onPollPass: it may tear a connection down.
    virtual void onPosted(void* user) { (void)user; }
    // Called on the epoll thread once per pass, after the events of the wait (if any) have
    // been dispatched: the place for timers. A pass ends at the latest after the wait time-out.
    virtual void onPollPass() {}

    // The time-out of each wait in milliseconds (1000 by default, so onPollPass runs at least
    // once a second). Epoll thread, or before start().
    void setWaitTimeOut(int ms) { m_nWaitMs = ms; }
    int getWaitTimeOut() const { return m_nWaitMs; }

    // Runs fn for every registered record's user slot (the listening record included);
    // for the teardown of a stopped server.
    template <typename F>
    void forEachRecord(F fn);

private:
    // Deletes the handler in slot and stores handler (owned) there.
    static void replaceHandler(ICB<RET_E>*& slot, ICB<RET_E>* handler);
    // Takes fd's record out of the table (null when it has none); m_mtxRecords held.
    EPollFdRecord* takeRecordLocked(int fd);
    RET_E dispatch(ICB<RET_E>* handler, u32 flag, EPollFdRecord* record);

    int m_nEpollFd;
    int m_nListenFd;  // 0 until set
    u32 m_nMaxEvents;
    int m_nWaitMs;           // time-out of each wait; epoll thread (or before start) only
    epoll_event* m_pEvents;  // m_nMaxEvents entries, filled by each wait
    ICB<RET_E>* m_pOnAccept;
    ICB<RET_E>* m_pOnPollIn;
    ICB<RET_E>* m_pOnPollOut;
    ICB<RET_E>* m_pOnPollPri;  // dispatched, never filled
    ICB<RET_E>* m_pOnPollErr;
    ICB<RET_E>* m_pOnPollHup;
    int m_nWakeFd;           // eventfd that cuts a wait short while the thread is being stopped
    int m_nPostFd;           // eventfd that announces posts
    std::mutex m_mtxPosted;  // guards m_posted
    std::vector<void*> m_posted;  // posted users, oldest first
    std::vector<void*> m_inHand;  // the batch being handled; epoll thread only
    // The thread running the passes: claimed by the first pass after start, cleared by stop()
    // once the thread has parked; empty while no epoll thread serves.
    std::atomic<std::thread::id> m_loopThread;
    std::mutex m_mtxRecords;                // guards writes of the records (see above)
    std::vector<EPollFdRecord*> m_records;  // by descriptor, owned; null: none
    u32 m_nRecords = 0;                     // non-null entries of m_records
    u32 m_nNextGeneration;                  // of the next record; epoll thread (see above)
    Thread* m_pThread;                      // owned; its entry is pollOnce
};

template <typename F>
void EPoll::forEachRecord(F fn) {
    std::vector<EPollFdRecord*> records;
    {
        std::lock_guard<std::mutex> lk(m_mtxRecords);
        for (EPollFdRecord* record : m_records) {
            if (record != nullptr) records.push_back(record);
        }
    }
    for (EPollFdRecord* record : records) fn(*record);
}
