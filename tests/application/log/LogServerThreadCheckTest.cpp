// The log server's epoll-thread-only checks: joining or leaving the fan-out and reading a
// client's place in the window on another thread while the loop serves abort with the failed
// expression; on a stopped loop the same calls go through.
#include <gtest/gtest.h>
#include <sys/uio.h>

#include "LogClient.h"
#include "LogServer.h"
#include "application/net/NetTestUtil.h"
#include "TestUtil.h"

namespace {

const char kServerCheck[] = "called on the wrong thread: `isInLoopThreadOrStopped\\(\\)' failed";
const char kClientCheck[] =
    "called on the wrong thread: `m_pServer->isInLoopThreadOrStopped\\(\\)' failed";

// A log client whose output hook the test may call as a flush would.
class ExposedLogClient : public LogClient {
public:
    using LogClient::LogClient;
    using LogClient::takeOutput;
};

class LogServerThreadCheckDeathTest : public testing::Test {
protected:
    void SetUp() override {
        // The child re-runs the test up to the death statement, so it has its own loop thread.
        // Under emulation it is forked instead; the fork keeps the ids the check compares.
        GTEST_FLAG_SET(death_test_style, threadsafeDeathTestStyle());
        quietLogger(0, LOG_WARN);
        ASSERT_EQ(RET_SUCCESS, server.init(0, "127.0.0.1", LogServer::kSocketBufSize,
                                           LogServer::kSocketBufSize));
        InetAddr addr;
        ASSERT_EQ(0, server.getListenAddr(addr));
        ASSERT_EQ(0, server.start());
        // A connection started by the loop: its thread has claimed the loop.
        fd = connectLoopback(addr.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(waitFor([&] { return server.getClientCount() == 1; }));
    }
    void TearDown() override {
        server.stop();
        server.uninit();
        if (fd >= 0) close(fd);
    }
    LogServer server;
    ExposedLogClient outsider{&server};  // never started: no thread of the loop knows it
    int fd = -1;
};

TEST_F(LogServerThreadCheckDeathTest, FanOutAndWindowOffTheLoopThreadAbort) {
    iovec iov[4];
    u32 count = 0;
    EXPECT_DEATH(server.addClient(&outsider), kServerCheck);
    EXPECT_DEATH(server.removeClient(&outsider), kServerCheck);
    EXPECT_DEATH(outsider.takeOutput(iov, 4, &count), kClientCheck);
    EXPECT_DEATH(outsider.getBacklog(), kClientCheck);
    EXPECT_DEATH(outsider.getDroppedLines(), kClientCheck);
}

TEST_F(LogServerThreadCheckDeathTest, AStoppedLoopAcceptsAnyThread) {
    ASSERT_EQ(0, server.stop());
    server.addClient(&outsider);
    EXPECT_EQ(2u, server.getClientCount());
    iovec iov[4];
    u32 count = 1;
    EXPECT_EQ(RET_SUCCESS, outsider.takeOutput(iov, 4, &count));
    EXPECT_EQ(0u, count);  // nothing published since it joined
    EXPECT_EQ(0u, outsider.getBacklog());
    EXPECT_EQ(0u, outsider.getDroppedLines());
    server.removeClient(&outsider);
    EXPECT_EQ(1u, server.getClientCount());
    // Started again, a new thread serves and claims the loop.
    ASSERT_EQ(0, server.start());
    close(fd);
    fd = -1;
    EXPECT_TRUE(waitFor([&] { return server.getClientCount() == 0; }));
}

}  // namespace
