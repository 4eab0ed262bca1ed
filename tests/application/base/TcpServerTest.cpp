// The epoll TCP server on loopback with a kernel-chosen port: accepting several clients at
// once, input routing, output resumed on readiness, teardown exactly once, refused connections
// that do not stop the accept loop, init failures, and the record bookkeeping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "NetTestUtil.h"
#include "SendQueueTcpClient.h"
#include "TcpServer.h"

namespace {

// Drives a real TcpServer over loopback sockets and watches it from the test thread through shared
// counts. RecordingServer hands out RecordingClient objects, both hold a reference to the same
// Counters, and the client callbacks bump a count or append their input there. The fixture starts
// a server, reads its port back and connects plain sockets to it, while the life and init tests
// build a server of their own. Callbacks run while the tests poll, so the fields are atomic or
// kept under mtx.
struct Counters {
    std::atomic<int> created{0};
    std::atomic<int> started{0};
    std::atomic<int> stopped{0};
    std::atomic<int> uninited{0};
    std::atomic<int> errors{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> nullFactories{0};  // the next this many createClient calls return null
    std::atomic<int> failInit{0};       // the next this many connections fail init
    std::mutex mtx;
    std::string received;                            // guarded by mtx
    std::atomic<SendQueueTcpClient*> last{nullptr};  // the newest started connection
};

class RecordingClient : public SendQueueTcpClient {
public:
    explicit RecordingClient(Counters& c) : m_c(c) { ++m_c.created; }
    ~RecordingClient() override { ++m_c.destroyed; }
    RET_E init() override {
        // Test and decrement are two separate steps, so the count holds only while one thread at a
        // time runs init.
        if (m_c.failInit.load() > 0) {
            --m_c.failInit;
            return RET_FAILED;
        }
        return RET_SUCCESS;
    }
    RET_E start() override {
        ++m_c.started;
        // Set after started is bumped, so a test that sees started == 1 may still find last null;
        // a test that needs the pointer waits for last itself.
        m_c.last = this;
        return RET_SUCCESS;
    }
    RET_E stop() override {
        ++m_c.stopped;
        SendQueueTcpClient* self = this;
        // Clears last only if it still names this client, so a newer connection's pointer
        // survives. The exchange overwrites its expected value on failure, hence the local copy of
        // this.
        m_c.last.compare_exchange_strong(self, nullptr);
        return RET_SUCCESS;
    }
    RET_E uninit() override {
        ++m_c.uninited;
        return RET_SUCCESS;
    }
    RET_E onError(EPollEvent&) override {
        ++m_c.errors;
        return RET_SUCCESS;
    }
    RET_E onRead(EPollEvent&) override {
        char buf[1000];
        u32 cap = sizeof(buf);
        u32 n = 0;
        // Takes at most 1000 bytes a call and leaves the rest in the socket, so longer input needs
        // further onRead calls.
        if (m_socket.read(buf, &cap, &n) != 0) return RET_FAILED;
        std::lock_guard<std::mutex> lk(m_c.mtx);
        m_c.received.append(buf, n);
        return RET_SUCCESS;
    }

private:
    Counters& m_c;
};

class RecordingServer : public TcpServer {
public:
    explicit RecordingServer(Counters& c) : TcpServer("tcptest"), m_c(c) {}
    // Stops the loop while this is still a RecordingServer; once the base destructor runs,
    // createClient no longer reaches the override below.
    ~RecordingServer() override { stop(); }

protected:
    TcpClient* createClient() override {
        // A refusal returns before any client is built, so created does not count it.
        if (m_c.nullFactories.load() > 0) {
            --m_c.nullFactories;
            return nullptr;
        }
        return new RecordingClient(m_c);
    }

private:
    Counters& m_c;
};

// Reads until the peer closes (true) or the time-out passes (false).
bool peerCloses(int fd, int timeoutMs = 5000) {
    char buf[256];
    return waitFor(
        [&] {
            // Pending bytes are read and thrown away. 0 means an orderly close, and an error other
            // than "nothing to read yet", such as a reset, counts as closed too.
            ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        },
        timeoutMs);
}

class TcpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RET_SUCCESS, server.init(0, "127.0.0.1", 4096, 4096));
        InetAddr addr;
        ASSERT_EQ(0, server.getListenAddr(addr));
        port = addr.port;
        ASSERT_NE(0, port);
        ASSERT_EQ(0, server.start());
    }
    void TearDown() override {
        // The loop is stopped before uninit, and the client ends close last, when no loop is left
        // to react to them.
        server.stop();
        server.uninit();
        for (int fd : fds) close(fd);
    }
    // The fixture owns the descriptor and closes it in TearDown; a test that closes one itself
    // must take it out of fds first. A failed connect returns a negative value and is not kept.
    int connectClient() {
        int fd = connectLoopback(port);
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }

    struct Quiet {
        Quiet() { quietLogger(); }
    } quiet;  // before the server, whose thread logs its creation
    // Declared before server and so destroyed after it: client destructors still write to these
    // counts.
    Counters c;
    RecordingServer server{c};
    u16 port = 0;
    std::vector<int> fds;
};

TEST_F(TcpServerTest, SeveralClientsConnectingAtOnceAreAllAccepted) {
    server.stop();  // let the connections queue up, then one readiness event takes them all
    // The kernel completes these connects from the listen backlog, so they succeed although nobody
    // is accepting.
    for (int i = 0; i < 8; ++i) ASSERT_GE(connectClient(), 0);
    server.start();
    EXPECT_TRUE(waitFor([&] { return c.started.load() == 8; }));
    // The server has one record with no client connected, so eight clients make nine.
    EXPECT_EQ(9u, server.getRecordCount());
}

TEST_F(TcpServerTest, InputIsRoutedAndDrainedToTheConnection) {
    int fd = connectClient();
    ASSERT_TRUE(waitFor([&] { return c.started.load() == 1; }));
    // 5003 bytes against a 1000-byte read buffer take at least six onRead calls.
    const std::string text = std::string(5000, 'q') + "end";
    ASSERT_EQ(static_cast<ssize_t>(text.size()), send(fd, text.data(), text.size(), 0));
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lk(c.mtx);
        return c.received == text;
    }));
}

TEST_F(TcpServerTest, PartialWriteGoesOutOnOutputReadinessInOrder) {
    int fd = connectClient();
    ASSERT_TRUE(waitFor([&] { return c.last.load() != nullptr; }));
    SendQueueTcpClient* client = c.last.load();
    std::string big(512 * 1024, '\0');
    // The repeating alphabet makes lost or swapped pieces show up in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    char* p = static_cast<char*>(malloc(big.size()));
    memcpy(p, big.data(), big.size());
    client->send(SafePointer_C<char>(p), static_cast<u32>(big.size()));
    // Nothing has read fd yet, so the socket buffers fill and the rest of the 512 KiB stays
    // queued; TAIL must then line up behind it.
    EXPECT_TRUE(client->isSending());
    char* q = static_cast<char*>(malloc(4));
    memcpy(q, "TAIL", 4);
    client->send(SafePointer_C<char>(q), 4);
    const std::string got = readAtLeast(fd, big.size() + 4, 20000);
    // Must be an ASSERT: substr below throws if got is shorter than big.
    ASSERT_EQ(big.size() + 4, got.size());
    EXPECT_TRUE(got.compare(0, big.size(), big) == 0);
    EXPECT_EQ("TAIL", got.substr(big.size()));
}

TEST_F(TcpServerTest, PeerThatClosesIsTornDownOnce) {
    int fd = connectClient();
    ASSERT_TRUE(waitFor([&] { return c.started.load() == 1; }));
    EXPECT_EQ(2u, server.getRecordCount());
    // Forgotten before closing, or TearDown would close the same number again, perhaps after its
    // reuse.
    fds.pop_back();
    close(fd);
    // stop and uninit are called on a live object, so once it is destroyed their counts are final.
    ASSERT_TRUE(waitFor([&] { return c.destroyed.load() == 1; }));
    EXPECT_EQ(1, c.errors.load());
    EXPECT_EQ(1, c.stopped.load());
    EXPECT_EQ(1, c.uninited.load());
    EXPECT_EQ(1u, server.getRecordCount());
    // A later connection is served as usual: the teardown left the loop intact.
    ASSERT_GE(connectClient(), 0);
    EXPECT_TRUE(waitFor([&] { return c.started.load() == 2; }));
    EXPECT_EQ(1, c.destroyed.load());
}

TEST_F(TcpServerTest, RefusedConnectionsDoNotStopTheAcceptLoop) {
    LogCapture log;
    // Set before any connection exists. The queue is then served in order: the first meets the
    // null factory, the second fails init, the third is accepted.
    c.nullFactories = 1;
    c.failInit = 1;
    server.stop();
    int refusedByFactory = connectClient();
    int refusedByInit = connectClient();
    int accepted = connectClient();
    server.start();
    EXPECT_TRUE(peerCloses(refusedByFactory));
    EXPECT_TRUE(peerCloses(refusedByInit));
    EXPECT_TRUE(waitFor([&] { return c.started.load() == 1; }));
    EXPECT_TRUE(log.contains("create(new) tcp client error !!\n", LOG_ERROR));
    EXPECT_TRUE(log.contains("tcp client connected, but init failed !!\n", LOG_ERROR));
    // Only the second and third connections got as far as a constructor.
    EXPECT_EQ(2, c.created.load());
    EXPECT_TRUE(waitFor([&] { return c.destroyed.load() == 1; }));  // the one whose init failed
    EXPECT_EQ(2u, server.getRecordCount());
    char buf[4];
    EXPECT_EQ(-1, recv(accepted, buf, sizeof(buf), MSG_DONTWAIT));  // still open
}

TEST_F(TcpServerTest, StopCutsTheWaitShortAndLeavesConnectionsAlive) {
    ASSERT_GE(connectClient(), 0);
    ASSERT_TRUE(waitFor([&] { return c.started.load() == 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    // stop halts the loop only; clients and records stay, which is what lets other tests stop and
    // start again.
    EXPECT_EQ(0, c.stopped.load());
    EXPECT_EQ(2u, server.getRecordCount());
}

TEST(TcpServerLifeTest, DestroyingAServerTearsDownItsConnections) {
    quietLogger();
    Counters c;
    // Outlives the server's scope, so the close can be seen from the peer's side afterwards.
    int fd = -1;
    {
        RecordingServer server(c);
        ASSERT_EQ(RET_SUCCESS, server.init(0, "127.0.0.1", 4096, 4096));
        InetAddr addr;
        ASSERT_EQ(0, server.getListenAddr(addr));
        ASSERT_EQ(0, server.start());
        fd = connectLoopback(addr.port);
        ASSERT_TRUE(waitFor([&] { return c.started.load() == 1; }));
        server.stop();
        server.uninit();
    }
    // Checked after both uninit and the destructor have run, so a count of one shows that neither
    // repeats the other's teardown.
    EXPECT_EQ(1, c.stopped.load());
    EXPECT_EQ(1, c.destroyed.load());
    EXPECT_TRUE(peerCloses(fd));
    close(fd);
}

TEST(TcpServerInitTest, NullIpBindsEveryAddress) {
    quietLogger();
    Counters c;
    RecordingServer server(c);
    ASSERT_EQ(RET_SUCCESS, server.init(0, nullptr, 4096, 4096));
    InetAddr addr;
    ASSERT_EQ(0, server.getListenAddr(addr));
    // Zero is the wildcard address, INADDR_ANY.
    EXPECT_EQ(0u, addr.address);
    server.uninit();
}

TEST(TcpServerInitTest, BindFailureIsLoggedAndReported) {
    quietLogger();
    u16 port = 0;
    // Holds the port until the end of the test, so the bind in init finds it taken.
    int busy = listenLoopback(port);
    ASSERT_GE(busy, 0);
    LogCapture log;
    Counters c;
    RecordingServer server(c);
    EXPECT_EQ(RET_FAILED, server.init(port, "127.0.0.1", 4096, 4096));
    EXPECT_TRUE(log.contains(
        "accept socket bind error !!   accept ip:127.0.0.1 port:" + std::to_string(port) + "\n",
        LOG_ERROR));
    server.uninit();
    close(busy);
}

TEST(TcpServerInitTest, DeleteFdOfZeroOrLessWarnsAndRemovesNothing) {
    quietLogger();
    Counters c;
    RecordingServer server(c);
    LogCapture log;
    // 0 is a legal descriptor number, yet deleteFd refuses it just like -1, with one warning for
    // each call.
    for (int bad : {0, -1}) {
        int fd = bad;
        EXPECT_EQ(RET_FAILED, server.deleteFd(fd, nullptr));
    }
    auto lines = log.lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("occur fd <=0 while epoll delete fd, this will lead to memory leak!\n",
              lines[0].text);
    EXPECT_EQ(static_cast<u32>(LOG_WARN), lines[0].level);
}

}  // namespace
