// Typed publish/subscribe: one EventBus<T> singleton per event class.
//
// Threads: subscribe, unsubscribe and publish may be called from any thread at any time.
// m_mtx guards the subscriber list, each subscriber's busy count and removed flag; it is never
// held while a callback runs, so a callback may publish (on this bus or another), subscribe,
// or unsubscribe itself. Delivery is synchronous on the publishing thread, oldest first.
//
// Invariant: a subscriber is deleted only when it is marked removed and no publish is inside
// its callback (busy == 0). unsubscribe marks it removed (no publish calls it afterwards) and
// waits until every call still running on another thread has returned, so when it returns the
// subscribing object may be destroyed. A call running on the unsubscribing thread itself (a
// callback that unsubscribes itself) is not waited for: the publish that made that call deletes
// the subscriber once it returns.
#pragma once

#include <condition_variable>
#include <mutex>

#include "Callback.h"
#include "Event.h"
#include "Types.h"

// One subscription: a node of a bus's circular list, owning its callback.
class Subscriber {
public:
    explicit Subscriber(ICB<int>* callback) : m_pCallback(callback) {}
    virtual ~Subscriber() { delete m_pCallback; }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    int call(Event& event) { return m_pCallback->invoke(event); }
    ICB<int>* callback() const { return m_pCallback; }

private:
    template <typename T>
    friend class EventBus;
    friend class EventBusCallStack;

    Subscriber() = default;  // list head

    Subscriber* m_pNext = this;  // towards the newest subscriber (the head's next is the newest)
    Subscriber* m_pPrev = this;  // towards the oldest
    ICB<int>* m_pCallback = nullptr;
    u32 m_nBusy = 0;          // publishes inside call() right now
    bool m_bRemoved = false;  // unsubscribed; never called again
    bool m_bOrphan = false;   // removed from inside its own call; the last publish deletes it
    u64 m_nSeq = 0;           // order of subscription on its bus
};

// The calls in progress on the current thread, innermost first; lives on publish's stack.
class EventBusCallStack {
public:
    explicit EventBusCallStack(Subscriber* s) : m_pSub(s), m_pOuter(top()) { top() = this; }
    ~EventBusCallStack() { top() = m_pOuter; }
    EventBusCallStack(const EventBusCallStack&) = delete;
    EventBusCallStack& operator=(const EventBusCallStack&) = delete;

    // How many calls of s are in progress on this thread.
    static u32 countOnThisThread(const Subscriber* s) {
        u32 n = 0;
        for (const EventBusCallStack* f = top(); f != nullptr; f = f->m_pOuter) {
            if (f->m_pSub == s) ++n;
        }
        return n;
    }

private:
    static EventBusCallStack*& top() {
        static thread_local EventBusCallStack* t_top = nullptr;
        return t_top;
    }
    Subscriber* m_pSub;
    EventBusCallStack* m_pOuter;
};

template <typename T>
class EventBus {
public:
    static EventBus<T>* getInstance() {
        static EventBus<T> s_bus;
        return &s_bus;
    }

    virtual ~EventBus() {
        std::lock_guard<std::mutex> lk(m_mtx);
        while (m_head.m_pPrev != &m_head) {
            Subscriber* s = m_head.m_pPrev;
            unlink(s);
            delete s;
        }
    }
    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;

    // Adds a subscription at the newest end. The same pair subscribed twice is called twice.
    template <typename S>
    void subscribe(S* object, int (S::*function)(Event&)) {
        Subscriber* s = new Subscriber(new CB<S, int>(object, function));
        std::lock_guard<std::mutex> lk(m_mtx);
        s->m_nSeq = m_nNextSeq++;
        s->m_pPrev = &m_head;
        s->m_pNext = m_head.m_pNext;
        m_head.m_pNext->m_pPrev = s;
        m_head.m_pNext = s;
    }

    // Removes the oldest matching subscription; does nothing when none matches.
    template <typename S>
    void unsubscribe(S* object, int (S::*function)(Event&)) {
        std::unique_lock<std::mutex> lk(m_mtx);
        Subscriber* s = m_head.m_pPrev;
        for (; s != &m_head; s = s->m_pPrev) {
            if (s->m_bRemoved) continue;
            const CB<S, int>* cb = dynamic_cast<const CB<S, int>*>(s->callback());
            if (cb != nullptr && cb->matches(object, function)) break;
        }
        if (s == &m_head) return;
        s->m_bRemoved = true;
        const u32 own = EventBusCallStack::countOnThisThread(s);
        m_cv.wait(lk, [s, own] { return s->m_nBusy <= own; });
        if (s->m_nBusy == 0) {
            unlink(s);
            delete s;
        } else {
            // The callback unsubscribed itself; its publish deletes it when the call returns.
            s->m_bOrphan = true;
        }
    }

    // Calls every subscriber, oldest first, on this thread. Allocates nothing. A subscription
    // made while the publish runs (by a callback or another thread) starts with the next event,
    // so a subscriber never receives an event that was published before it subscribed.
    void publish(T& event) {
        std::unique_lock<std::mutex> lk(m_mtx);
        const u64 limit = m_nNextSeq;
        Subscriber* s = m_head.m_pPrev;
        while (s != &m_head) {
            if (s->m_bRemoved || s->m_nSeq >= limit) {
                s = s->m_pPrev;
                continue;
            }
            ++s->m_nBusy;
            lk.unlock();
            {
                EventBusCallStack frame(s);
                s->call(event);
            }
            lk.lock();
            Subscriber* next = s->m_pPrev;
            if (--s->m_nBusy == 0 && s->m_bOrphan) {
                // The callback unsubscribed itself and nobody waits: the subscriber is ours.
                unlink(s);
                delete s;
            } else if (s->m_bRemoved) {
                m_cv.notify_all();  // an unsubscribe on another thread may wait for this call
            }
            s = next;
        }
    }

    // Number of live subscriptions; for tests.
    u32 size() {
        std::lock_guard<std::mutex> lk(m_mtx);
        u32 n = 0;
        for (Subscriber* s = m_head.m_pPrev; s != &m_head; s = s->m_pPrev) {
            if (!s->m_bRemoved) ++n;
        }
        return n;
    }

private:
    EventBus() = default;

    static void unlink(Subscriber* s) {
        s->m_pPrev->m_pNext = s->m_pNext;
        s->m_pNext->m_pPrev = s->m_pPrev;
        s->m_pNext = s->m_pPrev = s;
    }

    Subscriber m_head;   // guarded by m_mtx, as is every subscriber's link, busy count and flag
    u64 m_nNextSeq = 0;  // sequence of the next subscription
    std::mutex m_mtx;
    std::condition_variable m_cv;  // signalled when a removed subscriber's busy count drops
};
