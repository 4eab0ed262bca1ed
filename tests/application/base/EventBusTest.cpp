/*
 * Exercises the EventBus singletons through subscribe, publish and unsubscribe, first on one
 * thread and then with publishers and subscribers racing. Tests that subscribe use event types of
 * their own, so the subscriptions of one test stay out of another's bus. Callbacks are a pair of
 * object and member function, and the objects belong to the tests, so a subscription has to end
 * before its object dies. The recording tests share g_order and clear it before they publish.
 */
#include "EventBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "TestUtil.h"

namespace {

struct OrderEvent : Event {};
struct SelfEvent : Event {};
struct TwiceEvent : Event {};
// The depth travels in the event, so a callback that publishes again knows how far it has nested
// and when to stop.
struct ReentryEvent : Event {
    int depth = 0;
};
struct OtherEvent : Event {};
struct BlockEvent : Event {};
struct StressEvent : Event {};
struct LateEvent : Event {};

// Has no lock: the tests that use Recorder publish only from the test's own thread.
std::vector<int> g_order;

struct Recorder {
    explicit Recorder(int id) : m_id(id) {}
    int onEvent(Event&) {
        g_order.push_back(m_id);
        return 0;
    }
    int m_id;
};

TEST(EventBusTest, DeliversOldestFirstAndUnsubscribeRemovesOneMatch) {
    auto* bus = EventBus<OrderEvent>::getInstance();
    Recorder r1(1), r2(2), r3(3);
    bus->subscribe(&r1, &Recorder::onEvent);
    bus->subscribe(&r2, &Recorder::onEvent);
    bus->subscribe(&r3, &Recorder::onEvent);
    bus->subscribe(&r2, &Recorder::onEvent);  // the same pair twice: called twice
    OrderEvent e;
    g_order.clear();
    bus->publish(e);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 2}), g_order);

    bus->unsubscribe(&r2, &Recorder::onEvent);  // removes the oldest of the two
    g_order.clear();
    bus->publish(e);
    // Removing the newer r2 entry would have left 1, 2, 3, so this order tells which of the two
    // went.
    EXPECT_EQ((std::vector<int>{1, 3, 2}), g_order);

    Recorder stranger(9);
    bus->unsubscribe(&stranger, &Recorder::onEvent);  // not subscribed: nothing happens
    EXPECT_EQ(3u, bus->size());
    bus->unsubscribe(&r1, &Recorder::onEvent);
    bus->unsubscribe(&r2, &Recorder::onEvent);
    bus->unsubscribe(&r3, &Recorder::onEvent);
    EXPECT_EQ(0u, bus->size());
}

struct SelfRemover {
    int onEvent(Event&) {
        ++calls;
        // Runs inside publish on the same thread, so unsubscribe must return here without waiting
        // for the running call to end, or the test would hang.
        EventBus<SelfEvent>::getInstance()->unsubscribe(this, &SelfRemover::onEvent);
        return 0;
    }
    int calls = 0;
};

TEST(EventBusTest, CallbackMayUnsubscribeItselfDuringPublish) {
    auto* bus = EventBus<SelfEvent>::getInstance();
    Recorder before(1), after(2);
    auto* self = new SelfRemover;
    bus->subscribe(&before, &Recorder::onEvent);
    bus->subscribe(self, &SelfRemover::onEvent);
    bus->subscribe(&after, &Recorder::onEvent);
    SelfEvent e;
    g_order.clear();
    bus->publish(e);
    bus->publish(e);
    EXPECT_EQ(1, self->calls);
    // The first publish still reaches the subscriber after the removed one, giving 1, 2, and the
    // second adds 1, 2 again.
    EXPECT_EQ((std::vector<int>{1, 2, 1, 2}), g_order);
    // Needs no unsubscribe first, because the callback took itself off the bus during the first
    // publish.
    delete self;
    bus->unsubscribe(&before, &Recorder::onEvent);
    bus->unsubscribe(&after, &Recorder::onEvent);
}

// The base returns 1 and the override 2, so a result shows which body ran, and 0 shows that
// neither did.
struct Virtual {
    virtual ~Virtual() = default;
    virtual int onEvent(Event&) { return 1; }
};
struct Derived : Virtual {
    int onEvent(Event&) override { return 2; }
};

TEST(EventBusTest, CallbackEqualityAndNullTargets) {
    Derived d;
    CB<Virtual, int> viaBase(&d, &Virtual::onEvent);
    OrderEvent e;
    EXPECT_EQ(2, viaBase.invoke(e));  // a virtual member dispatches on the object's class

    CB<Virtual, int> nullObject(nullptr, &Virtual::onEvent);
    CB<Virtual, int> nullFunc(&d, nullptr);
    EXPECT_EQ(0, nullObject.invoke(e));
    EXPECT_EQ(0, nullFunc.invoke(e));

    CB<Virtual, int> same(&d, &Virtual::onEvent);
    CB<Recorder, int> otherClass(nullptr, &Recorder::onEvent);
    EXPECT_TRUE(viaBase.isEqual(&same));
    EXPECT_FALSE(viaBase.isEqual(&nullObject));
    EXPECT_FALSE(viaBase.isEqual(&otherClass));
    CB<Virtual, int> nullFunc2(&d, nullptr);
    EXPECT_TRUE(nullFunc.isEqual(&nullFunc2));
}

struct Republisher {
    int onEvent(Event& ev) {
        // The cast is unchecked and holds because this method is subscribed only to the
        // ReentryEvent bus.
        auto& e = static_cast<ReentryEvent&>(ev);
        ++calls;
        if (e.depth < 3) {
            ReentryEvent inner;
            inner.depth = e.depth + 1;
            EventBus<ReentryEvent>::getInstance()->publish(inner);
            OtherEvent other;
            EventBus<OtherEvent>::getInstance()->publish(other);
        }
        return 0;
    }
    int onOther(Event&) {
        ++others;
        return 0;
    }
    int calls = 0;
    int others = 0;
};

TEST(EventBusTest, CallbackMayPublishOnTheSameAndAnotherBus) {
    Republisher r;
    EventBus<ReentryEvent>::getInstance()->subscribe(&r, &Republisher::onEvent);
    EventBus<OtherEvent>::getInstance()->subscribe(&r, &Republisher::onOther);
    ReentryEvent e;
    EventBus<ReentryEvent>::getInstance()->publish(e);
    // Depths 0, 1, 2 and 3 each make one call, and the first three also publish an OtherEvent,
    // hence 4 and 3.
    EXPECT_EQ(4, r.calls);
    EXPECT_EQ(3, r.others);
    EventBus<ReentryEvent>::getInstance()->unsubscribe(&r, &Republisher::onEvent);
    EventBus<OtherEvent>::getInstance()->unsubscribe(&r, &Republisher::onOther);
}

// A subscription made while an event is being delivered starts with the next event.
struct LateSubscriber {
    int onEvent(Event&) {
        ++calls;
        // Without the flag the second publish would subscribe the recorder again, and the single
        // unsubscribe at the end would leave an entry pointing at a dead object.
        if (!added) {
            added = true;
            EventBus<LateEvent>::getInstance()->subscribe(&late, &Recorder::onEvent);
        }
        return 0;
    }
    Recorder late{7};
    bool added = false;
    int calls = 0;
};

TEST(EventBusTest, SubscriptionDuringPublishStartsWithTheNextEvent) {
    auto* bus = EventBus<LateEvent>::getInstance();
    LateSubscriber first;
    bus->subscribe(&first, &LateSubscriber::onEvent);
    LateEvent e;
    g_order.clear();
    bus->publish(e);
    EXPECT_TRUE(g_order.empty());  // the late subscriber missed the event before it
    bus->publish(e);
    EXPECT_EQ((std::vector<int>{7}), g_order);
    bus->unsubscribe(&first, &LateSubscriber::onEvent);
    bus->unsubscribe(&first.late, &Recorder::onEvent);
}

// A callback blocked on another thread keeps unsubscribe from returning until it ends.
struct Blocker {
    int onEvent(Event&) {
        std::unique_lock<std::mutex> lk(mtx);
        entered = true;
        cv.notify_all();
        // Waiting gives up mtx, which lets the test thread see entered and later set released
        // while this call is still in progress.
        cv.wait(lk, [this] { return released; });
        return 0;
    }
    std::mutex mtx;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
};

TEST(EventBusTest, UnsubscribeWaitsForACallRunningOnAnotherThread) {
    auto* bus = EventBus<BlockEvent>::getInstance();
    Blocker b;
    bus->subscribe(&b, &Blocker::onEvent);
    std::thread publisher([bus] {
        BlockEvent e;
        bus->publish(e);
    });
    {
        std::unique_lock<std::mutex> lk(b.mtx);
        // The remover may start only once the callback is running; otherwise unsubscribe could
        // finish before there was a call to wait for.
        ASSERT_TRUE(b.cv.wait_for(lk, std::chrono::seconds(5), [&] { return b.entered; }));
    }
    std::atomic<bool> unsubscribed{false};
    std::thread remover([&] {
        bus->unsubscribe(&b, &Blocker::onEvent);
        unsubscribed = true;
    });
    // The remover must still be waiting: give it a real chance to (wrongly) return.
    EXPECT_FALSE(waitFor([&] { return unsubscribed.load(); }, 100));
    {
        std::lock_guard<std::mutex> lk(b.mtx);
        // Set under mtx so the change cannot fall between the callback's test of the flag and its
        // sleep, where the notification would be lost.
        b.released = true;
    }
    b.cv.notify_all();
    EXPECT_TRUE(waitFor([&] { return unsubscribed.load(); }));
    publisher.join();
    remover.join();
    EXPECT_EQ(0u, bus->size());
}

// Publishers on several threads while another thread subscribes, unsubscribes and deletes
// objects at once: no call reaches a deleted object, and a long-lived subscriber misses nothing.
struct Counter {
    int onEvent(Event&) {
        // The churn thread clears magic after unsubscribe returns and before the delete, so a call
        // arriving in between fails here.
        EXPECT_EQ(kAlive, magic.load());
        count.fetch_add(1);
        return 0;
    }
    static constexpr int kAlive = 0x5a5a;
    std::atomic<int> magic{kAlive};
    std::atomic<int> count{0};
};

TEST(EventBusTest, SubscriptionChangesAreSafeAgainstConcurrentPublish) {
    auto* bus = EventBus<StressEvent>::getInstance();
    Counter steady;
    bus->subscribe(&steady, &Counter::onEvent);
    const int kPublishers = 3, kEach = 3000;
    std::vector<std::thread> publishers;
    for (int t = 0; t < kPublishers; ++t) {
        // kEach is a const int with a constant initializer, so the lambda can use it without
        // capturing it.
        publishers.emplace_back([bus] {
            for (int i = 0; i < kEach; ++i) {
                StressEvent e;
                bus->publish(e);
            }
        });
    }
    std::thread churn([bus] {
        for (int i = 0; i < 500; ++i) {
            auto* c = new Counter;
            bus->subscribe(c, &Counter::onEvent);
            // Gives the publishers a chance to call the new object while it is subscribed.
            std::this_thread::yield();
            bus->unsubscribe(c, &Counter::onEvent);
            c->magic = 0;
            delete c;
        }
    });
    for (auto& t : publishers) t.join();
    churn.join();
    // Steady is subscribed before the publishers start and removed after they are joined, so the
    // count is exact: 3 * 3000 = 9000.
    EXPECT_EQ(kPublishers * kEach, steady.count.load());
    bus->unsubscribe(&steady, &Counter::onEvent);
}

}  // namespace
