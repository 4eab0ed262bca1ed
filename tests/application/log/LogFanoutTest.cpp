// The log server's shared fan-out: clients that stop reading hold no line that the window has
// passed (the memory of all stalled clients together is bounded by the window, not by their
// number, measured on the heap); clients come and go while several threads log (run under
// ThreadSanitizer); what a peer sends is printed with its non-printable bytes escaped, and an empty
// read prints nothing.
#define LOG_TAG "LogFanoutTest"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EPoll.h"
#include "EventBus.h"
#include "LogClient.h"
#include "LogServer.h"
#include "application/net/NetTestUtil.h"

namespace {

class LogFanoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        quietLogger(0, LOG_WARN);
        ASSERT_EQ(RET_SUCCESS, server.init(0, "127.0.0.1", LogServer::kSocketBufSize,
                                           LogServer::kSocketBufSize));
        InetAddr addr;
        ASSERT_EQ(0, server.getListenAddr(addr));
        port = addr.port;
        ASSERT_EQ(0, server.start());
    }
    void TearDown() override {
        server.stop();
        server.uninit();
        for (int fd : fds) close(fd);
    }
    // A client with a small receive buffer, waited for until the server has started it.
    int connectClient(int rcvBuf) {
        const u32 before = server.getClientCount();
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvBuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof(rcvBuf));
        sockaddr_in sa;
        Socket::makeSockAddr(sa, "127.0.0.1", port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            close(fd);
            return -1;
        }
        fds.push_back(fd);
        if (!waitFor([&] { return server.getClientCount() == before + 1; })) return -1;
        return fd;
    }
    // Logs n padded lines in batches that the reader takes in full, so it never falls behind.
    bool logLines(int n, int reader) {
        const std::string pad(900, 'p');
        for (int i = 0; i < n; i += 100) {
            for (int j = i; j < i + 100 && j < n; ++j) LOGW("%06d %s\n", j, pad.c_str());
            const size_t want = static_cast<size_t>(std::min(100, n - i)) * (6 + 1 + 900 + 1);
            if (readAtLeast(reader, want).size() != want) return false;
        }
        return true;
    }

    LogServer server;
    u16 port = 0;
    std::vector<int> fds;
};

// 20 clients stop reading at 20 different moments, then kMaxQueuedLines + 100 lines pass. Each
// line the window has passed is released: whatever the number of stalled clients, together they
// keep the window and the line each is part-way through, each a copy of the line's length.
TEST_F(LogFanoutTest, StalledClientsKeepNoLineTheWindowHasPassed) {
    const int reader = connectClient(0);
    ASSERT_GE(reader, 0);
    const size_t before = heapInUse();
    for (int c = 0; c < 20; ++c) {
        ASSERT_GE(connectClient(4096), 0);
        ASSERT_TRUE(logLines(200, reader));  // fills the new client's socket buffers
    }
    ASSERT_TRUE(logLines(static_cast<int>(LogServer::kMaxQueuedLines) + 100, reader));
    const size_t after = heapInUse();
    server.stop();  // the window and the counters belong to the epoll thread
    EXPECT_EQ(LogServer::kMaxQueuedLines, server.endSeq() - server.firstSeq());
    EXPECT_EQ(0u, server.getPendingDropped());
    if (heapIsMeasured()) {
        // Lines of 908 bytes: the window's and one per client, each with under 64 bytes of
        // holder and allocator header; a connection's own objects under 8 KiB each.
        const size_t lines = LogServer::kMaxQueuedLines + 20;
        const size_t bound = lines * (908 + 64) + 20 * 8192;
        fprintf(stderr, "%zu bytes of heap held by 20 stalled clients (bound %zu)\n",
                after - before, bound);
        EXPECT_LT(after - before, bound);
    }
}

// Four threads log while clients connect, read a little and leave, a hundred times; then a new
// client receives exactly the lines emitted after it joined. Races show under ThreadSanitizer.
TEST_F(LogFanoutTest, ClientsComeAndGoWhileThreadsLog) {
    std::atomic<bool> quit{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t) {
        loggers.emplace_back([&quit, t] {
            for (int i = 0; i < 200000 && !quit.load(); ++i) LOGW("thread %d line %d\n", t, i);
        });
    }
    for (int i = 0; i < 100; ++i) {
        int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        if (i % 2 == 0) readAtLeast(fd, 1, 1000);
        close(fd);
    }
    quit = true;
    for (auto& th : loggers) th.join();
    ASSERT_TRUE(waitFor([&] { return server.getClientCount() == 0; }));

    // A churned connection still in the backlog can be accepted after the count was 0 and be
    // the client that connectClient sees counted: lines logged then would reach it, not this
    // one. A marker line that arrives shows this client takes the lines.
    const int fd = connectClient(0);
    ASSERT_GE(fd, 0);
    std::string got;
    for (int i = 0; i < 10 && got.empty(); ++i) {
        LOGW("sync\n");
        got = readAtLeast(fd, 5, 1000);
    }
    ASSERT_EQ(0u, got.find("sync\n"));
    LOGW("first after\n");
    LOGW("second after\n");
    got = readAtLeast(fd, 25);
    while (got.compare(0, 5, "sync\n") == 0) got = got.substr(5) + readAtLeast(fd, 5, 200);
    EXPECT_EQ("first after\nsecond after\n", got.substr(0, 25));
}

TEST(LogClientTextTest, BytesOutsidePrintableAsciiAreEscaped) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"hello", "hello"},
        {"", ""},
        {" ~", " ~"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"a\r\nb\tc", "a\\x0d\\x0ab\\x09c"},
        {std::string("\0z", 2), "\\x00z"},
        {"\x7f\x80\xff", "\\x7f\\x80\\xff"},
        {"back\\slash \\x1b", "back\\\\slash \\\\x1b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.out, LogClient::escapeText(c.in.data(), static_cast<u32>(c.in.size()))) << c.in;
    }
}

// onRead on one end of a socketpair: nothing readable prints nothing; input is printed once,
// escaped; end of input ends the connection.
TEST(LogClientReadTest, EmptyReadPrintsNothingAndEndOfInputCloses) {
    SocketPair sp;
    sp.setNonBlocking(0);
    LogClient client(nullptr);
    client.setSocket(TcpSocket(sp.fds[0]));
    ASSERT_EQ(RET_SUCCESS, client.init());
    u32 flag = EPOLLIN;
    int fd = sp.fds[0];
    void* user = &client;
    EPollEvent event(flag, fd, user);

    testing::internal::CaptureStdout();
    EXPECT_EQ(RET_SUCCESS, client.onRead(event));
    ASSERT_EQ(7, write(sp.fds[1], "hi\x1b[m\r\n", 7));
    EXPECT_EQ(RET_SUCCESS, client.onRead(event));
    EXPECT_EQ(RET_SUCCESS, client.onRead(event));
    EXPECT_EQ("logserver recv:hi\\x1b[m\\x0d\\x0a\n", testing::internal::GetCapturedStdout());

    shutdown(sp.fds[1], SHUT_WR);
    EXPECT_EQ(RET_FAILED, client.onRead(event));
}

}  // namespace
