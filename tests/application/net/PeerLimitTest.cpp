// The per-peer limit on the accept path of a TcpServer: a peer at its limit is answered with
// the server's refusal text and closed, another peer is still admitted, a place given back is
// taken again, and loopback peers are exempt unless the limit applies to them.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "NetTestUtil.h"
#include "SendQueueTcpClient.h"
#include "TcpServer.h"

namespace {

// The admitted connections alive (the server's own count is its epoll thread's).
std::atomic<int> g_nLive{0};

// Holds its connection until the peer closes it.
class HoldClient : public SendQueueTcpClient {
public:
    RET_E start() override {
        ++g_nLive;
        return RET_SUCCESS;
    }
    RET_E stop() override {
        --g_nLive;
        return RET_SUCCESS;
    }
    RET_E onRead(EPollEvent&) override {
        char buf[256];
        u32 cap = sizeof(buf);
        u32 n = 0;
        return m_socket.read(buf, &cap, &n) != 0 ? RET_FAILED : RET_SUCCESS;
    }
};

class LimitServer : public TcpServer {
public:
    LimitServer() : TcpServer("peerlimit") {}
    ~LimitServer() override { stop(); }

protected:
    TcpClient* createClient() override { return new HoldClient(); }
    const char* refusalText(u32& len) const override {
        len = 8;
        return "refused\n";
    }
};

// A client connected from source (a 127.x address) to 127.0.0.1:port, or -1.
int connectFrom(const char* source, u16 port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What the peer receives until the server's end (or 3 s): the text, and whether it ended.
std::string readToEnd(int fd, bool& ended) {
    std::string got;
    ended = false;
    waitFor(
        [&] {
            char buf[256];
            const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            if (n == 0) ended = true;
            return ended || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        },
        3000);
    return got;
}

class PeerLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        quietLogger();
        ASSERT_EQ(RET_SUCCESS, server.init(0, "127.0.0.1", 4096, 4096));
        ASSERT_EQ(RET_SUCCESS, server.start());
        InetAddr addr;
        ASSERT_EQ(0, server.getListenAddr(addr));
        port = addr.port;
    }
    void TearDown() override {
        for (int fd : fds) close(fd);
        server.stop();
        server.uninit();
        TcpServer::setPeerLimit(TcpServer::DEFAULT_PEER_LIMIT, false);
    }
    int add(const char* source) {
        const int fd = connectFrom(source, port);
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }

    LimitServer server;
    u16 port = 0;
    std::vector<int> fds;
};

TEST_F(PeerLimitTest, PeerOverItsLimitIsRefusedWithTheTextAndOthersAreAdmitted) {
    TcpServer::setPeerLimit(2, true);
    ASSERT_GE(add("127.0.0.2"), 0);
    ASSERT_GE(add("127.0.0.2"), 0);
    ASSERT_TRUE(waitFor([&] { return g_nLive.load() == 2; }, 3000));
    const int third = add("127.0.0.2");
    ASSERT_GE(third, 0);
    bool ended = false;
    EXPECT_EQ("refused\n", readToEnd(third, ended));
    EXPECT_TRUE(ended) << "closed after the text";
    EXPECT_EQ(2, g_nLive.load());

    ASSERT_GE(add("127.0.0.3"), 0);  // another peer is not held back
    ASSERT_TRUE(waitFor([&] { return g_nLive.load() == 3; }, 3000));

    // One of the first peer's connections goes: its place is free again.
    close(fds[0]);
    fds.erase(fds.begin());
    ASSERT_TRUE(waitFor([&] { return g_nLive.load() == 2; }, 3000));
    ASSERT_GE(add("127.0.0.2"), 0);
    ASSERT_TRUE(waitFor([&] { return g_nLive.load() == 3; }, 3000));
}

TEST_F(PeerLimitTest, LoopbackPeersAreExemptUnlessTheLimitAppliesToThem) {
    TcpServer::setPeerLimit(2, false);
    for (int i = 0; i < 5; ++i) ASSERT_GE(add("127.0.0.2"), 0);
    EXPECT_TRUE(waitFor([&] { return g_nLive.load() == 5; }, 3000));
}

TEST_F(PeerLimitTest, LimitZeroTurnsTheRuleOff) {
    TcpServer::setPeerLimit(0, true);
    for (int i = 0; i < 5; ++i) ASSERT_GE(add("127.0.0.2"), 0);
    EXPECT_TRUE(waitFor([&] { return g_nLive.load() == 5; }, 3000));
}

}  // namespace
