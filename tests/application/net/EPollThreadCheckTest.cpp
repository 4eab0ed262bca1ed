// The epoll-thread-only checks: a call on another thread while the loop serves aborts with the
// failed expression; the same call from the loop thread, or on a stopped loop, goes through.
#include <gtest/gtest.h>

#include <atomic>

#include "EPoll.h"
#include "TcpServer.h"
#include "TestUtil.h"

namespace {

const char kWrongThread[] = "called on the wrong thread: `isInLoopThreadOrStopped\\(\\)' failed";

// A server that accepts nothing; posting itself shows its loop has run a pass, and the posted
// call cancels a post from the loop thread, which the check lets through.
class IdleServer : public TcpServer {
public:
    IdleServer() : TcpServer("threadcheck") {}
    ~IdleServer() override { stop(); }
    std::atomic<bool> posted{false};

protected:
    TcpClient* createClient() override { return nullptr; }
    void onPosted(void* user) override {
        cancelPosted(user);
        posted.store(true);
    }
};

class EPollThreadCheckDeathTest : public testing::Test {
protected:
    void SetUp() override {
        // The child re-runs the test up to the death statement, so it has its own loop thread.
        // Under emulation it is forked instead; the fork keeps the ids the check compares.
        GTEST_FLAG_SET(death_test_style, threadsafeDeathTestStyle());
        ASSERT_EQ(0, server.start());
        server.post(&server);
        ASSERT_TRUE(waitFor([&] { return server.posted.load(); }));
    }
    IdleServer server;
};

TEST_F(EPollThreadCheckDeathTest, HandlersAndCancelOffTheLoopThreadAbort) {
    u32 flag = EPOLLIN;
    int fd = -1;
    void* user = nullptr;
    EPollEvent event(flag, fd, user);
    EXPECT_DEATH(server.onPollIn(event), kWrongThread);
    EXPECT_DEATH(server.onPollError(event), kWrongThread);
    EXPECT_DEATH(server.cancelPosted(&server), kWrongThread);
}

TEST_F(EPollThreadCheckDeathTest, AStoppedLoopAcceptsAnyThread) {
    ASSERT_EQ(0, server.stop());
    server.cancelPosted(&server);
    u32 flag = EPOLLIN;
    int fd = -1;
    void* user = nullptr;
    EPollEvent event(flag, fd, user);
    EXPECT_EQ(RET_FAILED, server.onPollError(event));  // no connection: nothing to tear down
    // Started again, a new thread serves and claims the loop.
    server.posted.store(false);
    ASSERT_EQ(0, server.start());
    server.post(&server);
    EXPECT_TRUE(waitFor([&] { return server.posted.load(); }));
}

}  // namespace
