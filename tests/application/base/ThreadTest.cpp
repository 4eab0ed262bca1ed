#include "Thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "TestUtil.h"

namespace {

// Captures the emitted log lines (console output off, the logger's prefixes kept) for checks
// of the thread's messages.
class ThreadTest : public testing::Test {
protected:
    static std::string msg(const char* fmt, int tid, const std::string& name) {
        char buf[256];
        snprintf(buf, sizeof(buf), fmt, tid, name.c_str());
        return buf;
    }

    LogCapture log{LogCapture::Quiet{kEveryLogPrefix}};
};

// Deletes t on a helper thread; false when that does not finish within timeoutMs.
bool destroyWithin(Thread* t, int timeoutMs = 5000) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([t, done] {
        delete t;
        done->store(true);
    }).detach();
    return waitFor([&] { return done->load(); }, timeoutMs);
}

int selfTid() {
    return static_cast<int>(syscall(SYS_gettid));
}

// A function that counts its calls and ends the thread at call endAt.
struct Counter {
    std::atomic<int> calls{0};
    int endAt = -1;
    int run() { return (++calls == endAt) ? 1 : 0; }
};

// A function whose calls block until released, for the tests of stop and destruction.
struct Blocker {
    std::mutex mtx;
    std::condition_variable cv;
    bool released = false;  // guarded by mtx
    std::atomic<bool> inCall{false};
    std::atomic<int> calls{0};
    std::atomic<int> seq{0};
    std::atomic<int> returnedAt{0};  // seq when the first call returned

    int run() {
        ++calls;
        inCall = true;
        {
            std::unique_lock<std::mutex> lk(mtx);
            cv.wait_for(lk, std::chrono::seconds(10), [this] { return released; });
        }
        inCall = false;
        int expected = 0;
        returnedAt.compare_exchange_strong(expected, ++seq);
        return 0;
    }
    void release() {
        std::lock_guard<std::mutex> lk(mtx);
        released = true;
        cv.notify_all();
    }
};

TEST_F(ThreadTest, NeverStartedThreadParksAndEndsWithoutCalling) {
    Counter c;
    Thread* t = new Thread(&Counter::run, &c, "parked");
    const int tid = t->getTid();
    EXPECT_GT(tid, 0);
    EXPECT_NE(tid, selfTid());
    EXPECT_EQ(1, log.countEndingWith(msg("create thread(tid:%d name:%s)\n", tid, "parked")));
    ASSERT_TRUE(waitFor([&] { return (t->getState() & THREAD_STATE_PARKED) != 0; }));
    EXPECT_FALSE(t->isRunning());
    ASSERT_TRUE(destroyWithin(t));
    EXPECT_EQ(0, c.calls.load());
    EXPECT_EQ(1, log.countEndingWith(msg("destory thread(tid:%d name:%s)\n", tid, "parked")));
}

TEST_F(ThreadTest, StartedFunctionIsCalledBackToBackUntilStopped) {
    Counter c;
    Thread t(&Counter::run, &c, "busy");
    t.start();
    ASSERT_TRUE(waitFor([&] { return c.calls.load() >= 100; }));
    EXPECT_TRUE(t.isRunning());
    EXPECT_EQ(1, log.countEndingWith(msg("start thread(tid:%d name:%s)\n", t.getTid(), "busy")));
    t.stop();
    EXPECT_FALSE(t.isRunning());
    EXPECT_EQ(0, t.getState() & THREAD_STATE_START);
    EXPECT_EQ(1, log.countEndingWith(msg("stop thread(tid:%d name:%s)\n", t.getTid(), "busy")));
    const int frozen = c.calls.load();  // parked: nothing calls the function now
    EXPECT_EQ(frozen, c.calls.load());
    t.start();  // resumes
    ASSERT_TRUE(waitFor([&] { return c.calls.load() >= frozen + 100; }));
    t.stop();
}

TEST_F(ThreadTest, NonZeroResultEndsThreadForGood) {
    Counter c;
    c.endAt = 3;
    Thread t(&Counter::run, &c, "ends");
    t.start();
    ASSERT_TRUE(waitFor([&] { return (t.getState() & THREAD_STATE_EXITED) != 0; }));
    EXPECT_EQ(3, c.calls.load());
    EXPECT_FALSE(t.isRunning());
    log.clear();
    t.start();  // only logs
    EXPECT_EQ(1, log.countEndingWith(msg("start thread(tid:%d name:%s)\n", t.getTid(), "ends")));
    t.stop();  // an ended thread is not touched
    EXPECT_EQ(0, log.countContaining("stop thread"));
    EXPECT_EQ(3, c.calls.load());
}

TEST_F(ThreadTest, StartOnStartedAndStopOnParkedDoNothing) {
    Counter c;
    Thread t(&Counter::run, &c, "idem");
    ASSERT_TRUE(waitFor([&] { return (t.getState() & THREAD_STATE_PARKED) != 0; }));
    log.clear();
    EXPECT_EQ(0, t.stop());  // parked: returns at once, logs nothing
    EXPECT_EQ(0, log.countContaining("thread("));
    t.start();
    ASSERT_TRUE(waitFor([&] { return c.calls.load() > 0; }));
    EXPECT_EQ(0, t.start());
    EXPECT_EQ(1, log.countContaining("start thread("));
    t.stop();
}

TEST_F(ThreadTest, StopFromAnotherThreadWaitsForCurrentCall) {
    Blocker b;
    Thread t(&Blocker::run, &b, "blocker");
    t.start();
    ASSERT_TRUE(waitFor([&] { return b.inCall.load(); }));
    std::atomic<int> stopReturnedAt{0};
    std::thread stopper([&] {
        t.stop();
        stopReturnedAt = ++b.seq;
    });
    // stop has closed the gate and now waits for the call.
    ASSERT_TRUE(waitFor([&] { return (t.getState() & THREAD_STATE_START) == 0; }));
    EXPECT_TRUE(t.isRunning());
    b.release();
    stopper.join();
    EXPECT_GT(b.returnedAt.load(), 0);
    EXPECT_GT(stopReturnedAt.load(), b.returnedAt.load());
    EXPECT_FALSE(t.isRunning());
    EXPECT_EQ(1, b.calls.load());
}

TEST_F(ThreadTest, StopTakesBackAStartNotYetActedOn) {
    Counter c;
    Thread t(&Counter::run, &c, "takeback");
    for (int i = 0; i < 50; ++i) {
        t.start();
        t.stop();
        EXPECT_FALSE(t.isRunning());
        EXPECT_EQ(0, t.getState() & THREAD_STATE_START);
    }
}

// The function parks its own thread on its first call; what happens next is the case's.
struct SelfStopper {
    Thread* thread = nullptr;
    std::atomic<int> calls{0};
    std::atomic<bool> beforeStop{false};
    std::atomic<bool> afterStop{false};
    int run() {
        if (++calls == 1) {
            beforeStop = true;
            thread->stop();
            afterStop = true;
        }
        return 0;
    }
};

TEST_F(ThreadTest, StopByItselfParksInsideTheCallUntilStarted) {
    SelfStopper s;
    Thread t(&SelfStopper::run, &s, "selfstop");
    s.thread = &t;
    t.start();
    ASSERT_TRUE(waitFor([&] { return s.beforeStop.load() && !t.isRunning(); }));
    EXPECT_FALSE(s.afterStop.load());  // parked inside stop()
    EXPECT_EQ(1, log.countEndingWith(
                     msg("stop thread by myself(tid:%d name:%s)\n", t.getTid(), "selfstop")));
    t.start();
    ASSERT_TRUE(waitFor([&] { return s.afterStop.load() && s.calls.load() > 1; }));
    t.stop();
}

TEST_F(ThreadTest, DestroyReleasesAThreadParkedInsideItsCall) {
    SelfStopper s;
    Thread* t = new Thread(&SelfStopper::run, &s, "selfstop2");
    s.thread = t;
    t->start();
    ASSERT_TRUE(waitFor([&] { return s.beforeStop.load() && !t->isRunning(); }));
    ASSERT_TRUE(destroyWithin(t));
    EXPECT_TRUE(s.afterStop.load());  // the call went on and returned, then the thread ended
}

TEST_F(ThreadTest, DestroyEndsRunningThread) {
    for (bool joinable : {false, true}) {
        SCOPED_TRACE(joinable ? "joinable" : "detached");
        Counter c;
        Thread* t = new Thread(&Counter::run, &c, "destroyed", 0, 0, 0, joinable);
        t->start();
        ASSERT_TRUE(waitFor([&] { return c.calls.load() >= 10; }));
        ASSERT_TRUE(destroyWithin(t));
        const int frozen = c.calls.load();
        EXPECT_EQ(frozen, c.calls.load());
    }
}

TEST_F(ThreadTest, DestroyWaitsForACallInProgress) {
    Blocker b;
    Thread* t = new Thread(&Blocker::run, &b, "slowcall");
    t->start();
    ASSERT_TRUE(waitFor([&] { return b.inCall.load(); }));
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread deleter([t, done] {
        delete t;
        done->store(true);
    });
    // After a second the destruction reports once that it waits for the call.
    ASSERT_TRUE(waitFor([&] { return log.countContaining("waits for the current call") == 1; }));
    EXPECT_FALSE(done->load());
    EXPECT_TRUE(b.inCall.load());
    b.release();
    deleter.join();
    EXPECT_TRUE(done->load());
    EXPECT_GT(b.returnedAt.load(), 0);
}

TEST_F(ThreadTest, FailedCreateLeavesNoThreadAndStartReportsIt) {
    struct Case {
        int policy;
        int priority;
        int fault;  // injected pthread_create error, 0 for none
        int error;
        const char* message;
    };
    const Case cases[] = {
        {12345, 0, 0, EINVAL, "pthread_attr_setschedpolicy failed! "},
        {SCHED_OTHER, 50, 0, EINVAL, "pthread_attr_setschedParam failed! "},
        {SCHED_OTHER, 0, EAGAIN, EAGAIN, "pthread_create failed! "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message);
        log.clear();
        Thread::setCreateFault("nocreate", k.fault);
        Counter c;
        Thread* t = new Thread(&Counter::run, &c, "nocreate", 0, k.policy, k.priority);
        Thread::setCreateFault("nocreate", 0);
        EXPECT_EQ(1, log.countEndingWith(std::string(k.message) + strerror(k.error) + "\n"));
        EXPECT_EQ(0, t->getTid());
        EXPECT_EQ(k.error, t->getCreateError());
        EXPECT_EQ(k.error, t->start());  // a thread that does not exist is not started
        EXPECT_EQ(1,
                  log.countContaining("start thread(name:nocreate) failed, it was never created: " +
                                      std::string(strerror(k.error))));
        EXPECT_FALSE(t->isRunning());
        ASSERT_TRUE(destroyWithin(t, 1000));
        EXPECT_EQ(0, c.calls.load());
    }
}

TEST_F(ThreadTest, CreateFaultHitsOnlyItsNameUntilCleared) {
    Thread::setCreateFault("faulty", EAGAIN);
    Counter c;
    Thread other(&Counter::run, &c, "other");
    EXPECT_EQ(0, other.getCreateError());
    EXPECT_EQ(0, other.start());
    EXPECT_TRUE(waitFor([&] { return c.calls.load() > 0; }));
    other.stop();
    Thread faulty(&Counter::run, &c, "faulty");
    EXPECT_EQ(EAGAIN, faulty.getCreateError());
    Thread::setCreateFault("faulty", 0);
    Thread later(&Counter::run, &c, "faulty");
    EXPECT_EQ(0, later.getCreateError());
    EXPECT_NE(0, later.getTid());
}

TEST_F(ThreadTest, KernelNameIsTheFirstFifteenCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"short", "short"},
        {"a-name-longer-than-fifteen", "a-name-longer-t"},
    };
    for (const auto& k : cases) {
        Counter c;
        Thread t(&Counter::run, &c, k.first);
        std::ifstream comm("/proc/self/task/" + std::to_string(t.getTid()) + "/comm");
        std::string name;
        std::getline(comm, name);
        EXPECT_EQ(k.second, name);
    }
}

// A function blocked in read(), a cancellation point.
struct Reader {
    int fds[2] = {-1, -1};
    std::atomic<bool> inCall{false};
    int run() {
        inCall = true;
        char ch;
        (void)!read(fds[0], &ch, 1);
        return 0;
    }
};

TEST_F(ThreadTest, ForceKillCancelsABlockedCall) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer reports a false stack error in the forced unwinding of a "
                    "cancelled thread";
#endif
    for (bool joinable : {false, true}) {
        SCOPED_TRACE(joinable ? "joinable" : "detached");
        Reader r;
        ASSERT_EQ(0, pipe(r.fds));
        Thread* t = new Thread(&Reader::run, &r, "killed", 0, 0, 0, joinable);
        const int tid = t->getTid();
        t->start();
        ASSERT_TRUE(waitFor([&] { return r.inCall.load(); }));
        EXPECT_EQ(0, t->forceKill());
        EXPECT_EQ(1, log.countEndingWith("force killed thread, tid:" + std::to_string(tid) + "\n"));
        EXPECT_EQ(0, t->getTid());
        EXPECT_FALSE(t->isRunning());
        ASSERT_TRUE(destroyWithin(t, 1000));
        close(r.fds[0]);
        close(r.fds[1]);
        log.clear();
    }
}

// Child checks report through stderr and the exit code; the child drops root first, so
// the kernel refuses a real-time policy and a lower nice value. The C library loads the
// unwinder (libgcc_s.so.1) the first time a thread unwinds (pthread_exit, a cancellation):
// a thread ending with pthread_exit makes it load now, while root can still read it, since
// the target's root of an emulated build may lie in a folder nobody else may enter (a
// toolchain under /root), and uClibc-ng opens the file again for a library already loaded.
void* exitThroughUnwind(void*) {
    pthread_exit(nullptr);
}

void dropPrivileges() {
    pthread_t unwinder;
    if (pthread_create(&unwinder, nullptr, exitThroughUnwind, nullptr) == 0) {
        pthread_join(unwinder, nullptr);
    }
    struct rlimit zero = {0, 0};
    setrlimit(RLIMIT_RTPRIO, &zero);
    setrlimit(RLIMIT_NICE, &zero);
    if (setgid(65534) != 0 || setuid(65534) != 0) {
        fprintf(stderr, "cannot drop privileges\n");
        _exit(3);
    }
}

TEST(ThreadDeathTest, RefusedCreateOrNiceDoesNotHangDestruction) {
    GTEST_FLAG_SET(death_test_style, threadsafeDeathTestStyle());
    EXPECT_EXIT(
        {
            Log::setOutputs(0);
            dropPrivileges();
            // pthread_create refused: no thread, destruction returns at once.
            Counter c1;
            Thread* t1 = new Thread(&Counter::run, &c1, "fifo", 0, SCHED_FIFO, 1);
            if (t1->getTid() != 0) {
                fprintf(stderr, "real-time thread was created\n");
                _exit(4);
            }
            if (!destroyWithin(t1, 1000)) _exit(5);
            // nice refused: the body ends before its start wait, and is marked ended.
            Counter c2;
            Thread* t2 = new Thread(&Counter::run, &c2, "nice", -5);
            if (!waitFor([&] { return (t2->getState() & THREAD_STATE_EXITED) != 0; })) _exit(6);
            if ((t2->getState() & THREAD_STATE_PARKED) != 0) _exit(7);
            t2->start();
            if (!destroyWithin(t2, 1000)) _exit(8);
            if (c1.calls.load() != 0 || c2.calls.load() != 0) _exit(9);
            fprintf(stderr, "children done\n");
            _exit(0);
        },
        testing::ExitedWithCode(0), "children done");
}

}  // namespace
