#include "EPoll.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "Log.h"
#include "Thread.h"
#include "ThreadCheck.h"

#define LOG_TAG "application/base/include/EPoll"

namespace {

const int kWaitTimeOutMs = 1000;
// Generations of the two eventfds' registrations; records take the others.
const u32 kWakeGeneration = 0;
const u32 kPostGeneration = 1;

u64 tagOf(int fd, u32 generation) {
    return (u64{generation} << 32) | static_cast<u32>(fd);
}

// Registers one of the reactor's eventfds, level-triggered, under its own generation: while it
// is readable every wait returns at once, and no record's handler is called for it.
void addEventFd(int epollFd, int fd, u32 generation) {
    if (epollFd < 0 || fd < 0) return;
    epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.u64 = tagOf(fd, generation);
    epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
}

}  // namespace

EPoll::EPoll(const int& maxEvents, const char* name)
    : m_nEpollFd(-1),
      m_nListenFd(0),
      m_nMaxEvents(maxEvents > 0 ? static_cast<u32>(maxEvents) : 1),
      m_nWaitMs(kWaitTimeOutMs),
      m_pEvents(nullptr),
      m_pOnAccept(nullptr),
      m_pOnPollIn(nullptr),
      m_pOnPollOut(nullptr),
      m_pOnPollPri(nullptr),
      m_pOnPollErr(nullptr),
      m_pOnPollHup(nullptr),
      m_nWakeFd(-1),
      m_nPostFd(-1),
      m_loopThread(std::thread::id()),
      m_nNextGeneration(kPostGeneration + 1),
      m_pThread(nullptr) {
    // The size hint of epoll_create is ignored by the kernel; epoll_create1 sets close-on-exec.
    m_nEpollFd = epoll_create1(EPOLL_CLOEXEC);
    m_pEvents = new epoll_event[m_nMaxEvents];
    m_nWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    addEventFd(m_nEpollFd, m_nWakeFd, kWakeGeneration);
    m_nPostFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    addEventFd(m_nEpollFd, m_nPostFd, kPostGeneration);
    m_pThread = new Thread(&EPoll::pollOnce, this, (name != nullptr) ? name : "epoll");
}

EPoll::~EPoll() {
    stop();
    // The thread parks at its gate and is released only to end, so nothing below races with it.
    if (m_nEpollFd >= 0) close(m_nEpollFd);
    delete[] m_pEvents;
    delete m_pOnAccept;
    delete m_pOnPollIn;
    delete m_pOnPollOut;
    delete m_pOnPollPri;
    delete m_pOnPollErr;
    delete m_pOnPollHup;
    delete m_pThread;
    if (m_nWakeFd >= 0) close(m_nWakeFd);
    if (m_nPostFd >= 0) close(m_nPostFd);
    for (EPollFdRecord* record : m_records) delete record;
}

RET_E EPoll::addFd(int& fd, const u32& mask, void* user) {
    CAMERA_CHECK_THREAD(isInLoopThreadOrStopped());
    if (fd < 0) return RET_FAILED;
    // Never one of the eventfds' generations; after 2^32 - 2 registrations the numbers come
    // round again, long after any registration a child held has gone with its exec.
    const u32 generation = m_nNextGeneration;
    m_nNextGeneration = generation == UINT32_MAX ? kPostGeneration + 1 : generation + 1;
    EPollFdRecord* record = new EPollFdRecord{fd, user, generation};
    epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = mask;
    ev.data.u64 = tagOf(fd, generation);
    int err = 0;
    {
        std::lock_guard<std::mutex> lk(m_mtxRecords);
        if (epoll_ctl(m_nEpollFd, EPOLL_CTL_ADD, fd, &ev) == 0) {
            const size_t at = static_cast<size_t>(fd);
            if (at >= m_records.size()) m_records.resize(at + 1, nullptr);
            if (m_records[at] == nullptr) {
                ++m_nRecords;
            } else {
                delete m_records[at];  // its descriptor was closed without the record released
            }
            m_records[at] = record;
            return RET_SUCCESS;
        }
        err = errno;
    }
    // Logged after the records lock is released: it stays a leaf.
    delete record;
    Log::print(LOG_TAG, __LINE__, "addFd", LOG_DEBUG, "epoll_ctl err: %s\n", strerror(err));
    return RET_FAILED;
}

EPollFdRecord* EPoll::takeRecordLocked(int fd) {
    const size_t at = static_cast<size_t>(fd);
    if (fd < 0 || at >= m_records.size() || m_records[at] == nullptr) return nullptr;
    EPollFdRecord* record = m_records[at];
    m_records[at] = nullptr;
    --m_nRecords;
    return record;
}

void EPoll::releaseFd(int fd) {
    CAMERA_CHECK_THREAD(isInLoopThreadOrStopped());
    EPollFdRecord* record = nullptr;
    {
        std::lock_guard<std::mutex> lk(m_mtxRecords);
        record = takeRecordLocked(fd);
    }
    delete record;
}

RET_E EPoll::deleteFd(int& fd, void** user) {
    if (fd <= 0) {
        Log::print(LOG_TAG, __LINE__, "deleteFd", LOG_WARN,
                   "occur fd <=0 while epoll delete fd, this will lead to memory leak!\n");
        return RET_FAILED;
    }
    CAMERA_CHECK_THREAD(isInLoopThreadOrStopped());
    const int target = fd;  // fd may refer into the record released below
    EPollFdRecord* record = nullptr;
    {
        std::lock_guard<std::mutex> lk(m_mtxRecords);
        const size_t at = static_cast<size_t>(target);
        if (at < m_records.size() && m_records[at] != nullptr &&
            (user == nullptr || &m_records[at]->user == user)) {
            record = takeRecordLocked(target);
        }
        epoll_ctl(m_nEpollFd, EPOLL_CTL_DEL, target, nullptr);
    }
    delete record;
    return RET_SUCCESS;
}

void EPoll::replaceHandler(ICB<RET_E>*& slot, ICB<RET_E>* handler) {
    delete slot;
    slot = handler;
}

void EPoll::post(void* user) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lk(m_mtxPosted);
        wake = m_posted.empty();
        m_posted.push_back(user);
    }
    u64 one = 1;
    if (wake && ::write(m_nPostFd, &one, sizeof(one)) < 0) {
        // Only a full counter fails, and then a wake-up is pending anyway.
    }
}

void EPoll::cancelPosted(void* user) {
    CAMERA_CHECK_THREAD(isInLoopThreadOrStopped());
    std::lock_guard<std::mutex> lk(m_mtxPosted);
    for (auto it = m_posted.begin(); it != m_posted.end();) {
        it = (*it == user) ? m_posted.erase(it) : it + 1;
    }
    // Those of the batch being handled (epoll thread, or empty while stopped).
    for (void*& taken : m_inHand) {
        if (taken == user) taken = nullptr;
    }
}

int EPoll::start() {
    // A thread that could not be created reports its error here.
    return (m_pThread != nullptr) ? m_pThread->start() : ENOMEM;
}

int EPoll::stop() {
    if (m_pThread == nullptr) return 0;
    // Keep the wake descriptor readable until the thread has parked, so that the wait in
    // progress and any pass after it return at once instead of after up to a second.
    u64 one = 1;
    if (m_nWakeFd >= 0 && ::write(m_nWakeFd, &one, sizeof(one)) < 0) {
        // The counter cannot overflow here; a failure only means a slower stop.
    }
    m_pThread->stop();
    // Parked: no pass runs until the next start, whose first pass claims the loop again.
    m_loopThread.store(std::thread::id());
    u64 value = 0;
    if (m_nWakeFd >= 0 && ::read(m_nWakeFd, &value, sizeof(value)) < 0) {
        // Nothing was pending.
    }
    return 0;
}

RET_E EPoll::dispatch(ICB<RET_E>* handler, u32 flag, EPollFdRecord* record) {
    EPollEvent event(flag, record->fd, record->user);
    return handler->invoke(event);
}

int EPoll::pollOnce() {
    // The first pass claims the loop; any later one must come from the same thread.
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id owner;
    if (!m_loopThread.compare_exchange_strong(owner, self)) CAMERA_CHECK_THREAD(owner == self);
    const int n = epoll_wait(m_nEpollFd, m_pEvents, static_cast<int>(m_nMaxEvents), m_nWaitMs);
    bool postsDue = false;
    for (int i = 0; i < n; ++i) {
        const u32 events = m_pEvents[i].events;
        const u64 tag = m_pEvents[i].data.u64;
        const u32 generation = static_cast<u32>(tag >> 32);
        if (generation == kWakeGeneration) continue;
        if (generation == kPostGeneration) {
            u64 value = 0;
            if (::read(m_nPostFd, &value, sizeof(value)) < 0) {
                // Already drained.
            }
            postsDue = true;
            continue;
        }
        // The table is this thread's to write (see the header): read without the lock.
        const size_t at = static_cast<u32>(tag);
        EPollFdRecord* record = at < m_records.size() ? m_records[at] : nullptr;
        // A registration that has outlived its record (releaseFd): not this record's event.
        if (record == nullptr || record->generation != generation) continue;
        if (events & (EPOLLIN | EPOLLRDHUP)) {
            ICB<RET_E>* handler = nullptr;
            if (m_pOnAccept != nullptr && record->fd == m_nListenFd) {
                handler = m_pOnAccept;
            } else {
                handler = m_pOnPollIn;
            }
            // The input handler also learns whether the peer's end has arrived (registered
            // with EPOLLRDHUP): its reads then go on until they meet it.
            const u32 flag = EPOLLIN | (events & EPOLLRDHUP);
            if (handler != nullptr && dispatch(handler, flag, record) != RET_SUCCESS) continue;
        }
        if (m_pOnPollOut != nullptr && (events & EPOLLOUT) &&
            dispatch(m_pOnPollOut, EPOLLOUT, record) != RET_SUCCESS) {
            continue;
        }
        if (m_pOnPollErr != nullptr && (events & EPOLLERR) &&
            dispatch(m_pOnPollErr, EPOLLERR, record) != RET_SUCCESS) {
            continue;
        }
        if (m_pOnPollHup != nullptr && (events & EPOLLHUP) &&
            dispatch(m_pOnPollHup, EPOLLHUP, record) != RET_SUCCESS) {
            continue;
        }
        if (m_pOnPollPri != nullptr && (events & EPOLLPRI)) {
            dispatch(m_pOnPollPri, EPOLLPRI, record);
        }
    }
    // The posts after the events: a handler may then tear a connection down, since no record
    // of this wait is dispatched any more. Posts made meanwhile wait for the next pass.
    if (postsDue) {
        {
            std::lock_guard<std::mutex> lk(m_mtxPosted);
            m_inHand.swap(m_posted);
        }
        for (size_t i = 0; i < m_inHand.size(); ++i) {
            void* user = m_inHand[i];
            if (user != nullptr) onPosted(user);  // null: cancelled by an earlier handler
        }
        m_inHand.clear();
    }
    onPollPass();
    return 0;
}
