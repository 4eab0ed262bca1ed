// The epoll TCP server on loopback with a kernel-chosen port: accepting several clients at
// once, the accepted sockets' options, the free heap given back after a peak, input routing, output
// resumed on readiness, teardown exactly once, refused connections that do not stop the accept
// loop, init failures, the record bookkeeping, the accept that runs out of descriptors and resumes,
// the handler names its log lines carry, and a long answer that takes turns with the other
// connections.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "NetTestUtil.h"
#include "SendQueueTcpClient.h"
#include "TcpServer.h"

namespace {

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
        if (m_c.failInit.load() > 0) {
            --m_c.failInit;
            return RET_FAILED;
        }
        return RET_SUCCESS;
    }
    RET_E start() override {
        ++m_c.started;
        m_c.last = this;
        return RET_SUCCESS;
    }
    RET_E stop() override {
        ++m_c.stopped;
        SendQueueTcpClient* self = this;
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
    ~RecordingServer() override { stop(); }

protected:
    TcpClient* createClient() override {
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
        server.stop();
        server.uninit();
        for (int fd : fds) close(fd);
    }
    int connectClient() {
        int fd = connectLoopback(port);
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }

    struct Quiet {
        Quiet() { quietLogger(); }
    } quiet;  // before the server, whose thread logs its creation
    Counters c;
    RecordingServer server{c};
    u16 port = 0;
    std::vector<int> fds;
};

TEST_F(TcpServerTest, SeveralClientsConnectingAtOnceAreAllAccepted) {
    server.stop();  // let the connections queue up, then one readiness event takes them all
    for (int i = 0; i < 8; ++i) ASSERT_GE(connectClient(), 0);
    server.start();
    EXPECT_TRUE(waitFor([&] { return c.started.load() == 8; }));
    EXPECT_EQ(9u, server.getRecordCount());
}

// The first accepted socket shows whether the listener's keep-alive options and buffer sizes
// were inherited; every one, the first and those after it, ends up non-blocking with them.
TEST_F(TcpServerTest, AcceptedSocketsAreNonBlockingWithTheKeepAliveOptionsAndBufferSizes) {
    // The sizes a socket of its own reports once it is given the server's 4096 bytes.
    TcpSocket reference;
    ASSERT_EQ(0, reference.create());
    ASSERT_EQ(0, reference.setOptRcvBuf(4096));
    ASSERT_EQ(0, reference.setOptSndBuf(4096));
    int rcvExpected = 0;
    int sndExpected = 0;
    ASSERT_EQ(0, reference.getOptRcvBuf(rcvExpected));
    ASSERT_EQ(0, reference.getOptSndBuf(sndExpected));
    reference.close();
    SendQueueTcpClient* previous = nullptr;
    for (int i = 0; i < 3; ++i) {
        ASSERT_GE(connectClient(), 0);
        // start() counts, then publishes itself: wait for both.
        ASSERT_TRUE(waitFor([&] {
            SendQueueTcpClient* last = c.last.load();
            return c.started.load() == i + 1 && last != nullptr && last != previous;
        }));
        SendQueueTcpClient* client = c.last.load();
        previous = client;
        Socket& socket = client->getSocket();
        bool on = false;
        int idle = 0;
        int interval = 0;
        int count = 0;
        ASSERT_EQ(0, socket.getOptKeepAlive(on, idle, interval, count));
        EXPECT_TRUE(on) << i;
        EXPECT_EQ(5, idle) << i;
        EXPECT_EQ(1, interval) << i;
        EXPECT_EQ(2, count) << i;
        EXPECT_NE(0, fcntl(socket.getFd(), F_GETFL) & O_NONBLOCK) << i;
        int rcv = 0;
        int snd = 0;
        ASSERT_EQ(0, socket.getOptRcvBuf(rcv));
        ASSERT_EQ(0, socket.getOptSndBuf(snd));
        EXPECT_EQ(rcvExpected, rcv) << i;
        EXPECT_EQ(sndExpected, snd) << i;
    }
}

// A drop of fewer than TRIM_MIN_DROP connections gives nothing back; the end of a bigger peak
// gives the free heap back once. The server's passes after the first drop run before it takes
// the next connections, so the count read after those is already past any give-back of it.
TEST_F(TcpServerTest, FreeHeapIsGivenBackOnceAfterAPeakOfConnections) {
    const int small = static_cast<int>(TcpServer::TRIM_MIN_DROP) - 1;
    const int big = static_cast<int>(TcpServer::TRIM_MIN_DROP) + 8;
    int opened = 0;
    auto openAndClose = [&](int n) {
        std::vector<int> these;
        for (int i = 0; i < n; ++i) {
            const int fd = connectLoopback(port);
            ASSERT_GE(fd, 0);
            these.push_back(fd);
        }
        opened += n;
        ASSERT_TRUE(waitFor([&] { return c.started.load() == opened; }));
        EXPECT_EQ(0u, server.getHeapReleaseCount()) << "at a peak of " << n;
        for (int fd : these) close(fd);
        ASSERT_TRUE(waitFor([&] { return c.destroyed.load() == opened; }));
    };
    openAndClose(small);
    openAndClose(big);
    EXPECT_TRUE(waitFor([&] { return server.getHeapReleaseCount() == 1u; }, 3000));
}

TEST_F(TcpServerTest, InputIsRoutedAndDrainedToTheConnection) {
    int fd = connectClient();
    ASSERT_TRUE(waitFor([&] { return c.started.load() == 1; }));
    const std::string text = std::string(5000, 'q') + "end";
    ASSERT_EQ(static_cast<ssize_t>(text.size()), send(fd, text.data(), text.size(), 0));
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lk(c.mtx);
        return c.received == text;
    }));
}

// Input and the peer's end in one readiness event: the short read that takes the input is
// followed by the read that meets the end, since no further event would come for it.
TEST_F(TcpServerTest, InputThatArrivesWithThePeersEndIsReadToTheEnd) {
    int fd = connectClient();
    ASSERT_TRUE(waitFor([&] { return c.started.load() == 1; }));
    EXPECT_TRUE(waitFor([&] { return server.getRecordCount() == 2u; }));
    server.stop();  // both arrive before the loop looks again
    ASSERT_EQ(3, send(fd, "abc", 3, 0));
    ASSERT_EQ(0, shutdown(fd, SHUT_WR));
    ASSERT_EQ(0, server.start());
    EXPECT_TRUE(waitFor([&] { return c.destroyed.load() == 1; }));
    std::lock_guard<std::mutex> lk(c.mtx);
    EXPECT_EQ("abc", c.received);
}

TEST_F(TcpServerTest, PartialWriteGoesOutOnOutputReadinessInOrder) {
    int fd = connectClient();
    ASSERT_TRUE(waitFor([&] { return c.last.load() != nullptr; }));
    SendQueueTcpClient* client = c.last.load();
    std::string big(512 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    char* p = static_cast<char*>(malloc(big.size()));
    memcpy(p, big.data(), big.size());
    client->send(SafePointer_C<char>(p), static_cast<u32>(big.size()));
    EXPECT_TRUE(client->isSending());
    char* q = static_cast<char*>(malloc(4));
    memcpy(q, "TAIL", 4);
    client->send(SafePointer_C<char>(q), 4);
    const std::string got = readAtLeast(fd, big.size() + 4, 20000);
    ASSERT_EQ(big.size() + 4, got.size());
    EXPECT_TRUE(got.compare(0, big.size(), big) == 0);
    EXPECT_EQ("TAIL", got.substr(big.size()));
}

TEST_F(TcpServerTest, PeerThatClosesIsTornDownOnce) {
    int fd = connectClient();
    ASSERT_TRUE(waitFor([&] { return c.started.load() == 1; }));
    // The registration follows the connection's start on the epoll thread.
    EXPECT_TRUE(waitFor([&] { return server.getRecordCount() == 2u; }));
    fds.pop_back();
    close(fd);
    ASSERT_TRUE(waitFor([&] { return c.destroyed.load() == 1; }));
    EXPECT_EQ(1, c.errors.load());
    EXPECT_EQ(1, c.stopped.load());
    EXPECT_EQ(1, c.uninited.load());
    EXPECT_TRUE(waitFor([&] { return server.getRecordCount() == 1u; }));
    // A later connection is served as usual: the teardown left the loop intact.
    ASSERT_GE(connectClient(), 0);
    EXPECT_TRUE(waitFor([&] { return c.started.load() == 2; }));
    EXPECT_EQ(1, c.destroyed.load());
}

TEST_F(TcpServerTest, RefusedConnectionsDoNotStopTheAcceptLoop) {
    LogCapture log;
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
    EXPECT_EQ(0, c.stopped.load());
    EXPECT_EQ(2u, server.getRecordCount());
}

TEST(TcpServerLifeTest, DestroyingAServerTearsDownItsConnections) {
    quietLogger();
    Counters c;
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
    EXPECT_EQ(0u, addr.address);
    server.uninit();
}

TEST(TcpServerInitTest, BindFailureIsLoggedAndReported) {
    quietLogger();
    u16 port = 0;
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

// A line that starts with text was logged; func, when given, is the function name before it.
bool logged(LogCapture& log, const std::string& text, const std::string& func = "") {
    const std::string prefix = func.empty() ? text : "[" + func + "] " + text;
    for (const LogCapture::Line& l : log.lines()) {
        if (l.text.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

size_t countLogged(LogCapture& log, const std::string& text) {
    size_t n = 0;
    for (const LogCapture::Line& l : log.lines()) {
        if (l.text.find(text) != std::string::npos) ++n;
    }
    return n;
}

int highestOpenFd() {
    int highest = 2;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return 1024;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') highest = std::max(highest, atoi(e->d_name));
    }
    closedir(d);
    return highest;
}

// Run in a child process, whose descriptor limit it lowers: the server runs out of descriptors
// with clients waiting in its backlog, logs the accept error once however long it stays so,
// and accepts the waiting clients (no further connection arriving) as soon as descriptors are
// freed, then new ones. "" when all held, else what did not.
std::string acceptResumesAfterDescriptorsRunOut() {
    const int kWaiting = 3;
    quietLogger(LOG_FLAG_FUNC);
    LogCapture log;
    Counters c;
    RecordingServer server(c);
    if (server.init(0, "127.0.0.1", 4096, 4096) != RET_SUCCESS) return "init";
    InetAddr addr;
    server.getListenAddr(addr);
    if (server.start() != 0) return "start";

    const rlim_t limit = static_cast<rlim_t>(highestOpenFd() + 1 + 8);
    struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return "setrlimit";
    std::vector<int> fillers;
    for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
    if (errno != EMFILE) return "filling ended with " + std::string(strerror(errno));
    auto release = [&](int n) {
        for (int i = 0; i < n && !fillers.empty(); ++i) {
            close(fillers.back());
            fillers.pop_back();
        }
    };
    // The waiting clients take the last free descriptors (all before the first connects, so
    // that the server cannot take one of them); none is left for accept.
    release(kWaiting);
    int waiting[kWaiting];
    for (int& fd : waiting) {
        if ((fd = socket(AF_INET, SOCK_STREAM, 0)) < 0) return "client socket";
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(addr.port);
    for (int fd : waiting) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return "connect";
    }
    if (!waitFor([&] { return logged(log, "accept error: Too many open files", "onPollAccept"); },
                 3000)) {
        return "no accept error logged";
    }
    // Starved for a while: retried every 100 ms, logged once.
    if (waitFor([&] { return c.started.load() > 0; }, 6 * TcpServer::STARVED_RETRY_MS)) {
        return "accepted without a descriptor";
    }
    if (countLogged(log, "accept error") != 1) {
        return std::to_string(countLogged(log, "accept error")) + " accept error lines";
    }

    release(kWaiting + 1);
    const auto freed = std::chrono::steady_clock::now();
    if (!waitFor([&] { return c.started.load() == kWaiting; }, 1000)) {
        return std::to_string(c.started.load()) + " of the waiting clients accepted within 1 s";
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - freed)
                          .count();
    fprintf(stderr, "waiting clients accepted %lld ms after descriptors were freed\n",
            static_cast<long long>(took));
    if (!waitFor([&] { return logged(log, "accepting again after ", "onPollAccept"); }, 1000)) {
        return "recovery not logged";
    }
    release(2);
    if (connectLoopback(addr.port) < 0) return "connect after recovery";
    if (!waitFor([&] { return c.started.load() == kWaiting + 1; }, 1000)) {
        return "new client not accepted";
    }
    server.stop();
    server.uninit();
    return "";
}

TEST(TcpServerStarvationTest, AcceptThatRunsOutOfDescriptorsResumesWhenTheyAreFreed) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "UndefinedBehaviorSanitizer's vptr check opens a pipe on a type-cache miss; "
                    "with every descriptor taken that fails and is reported as an invalid object";
#endif
    int result[2];
    ASSERT_EQ(0, pipe(result));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(result[0]);
        const std::string failure = acceptResumesAfterDescriptorsRunOut();
        if (!failure.empty() && write(result[1], failure.data(), failure.size()) < 0) _exit(2);
        _exit(failure.empty() ? 0 : 1);
    }
    close(result[1]);
    std::string failure;
    char buf[256];
    for (ssize_t n; (n = read(result[0], buf, sizeof(buf))) > 0;) {
        failure.append(buf, static_cast<size_t>(n));
    }
    close(result[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_EQ("", failure);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(TcpServerLogTest, LinesCarryTheNamesOfTheirHandlers) {
    quietLogger(LOG_FLAG_FUNC);
    LogCapture log;
    u16 busyPort = 0;
    int busy = listenLoopback(busyPort);
    ASSERT_GE(busy, 0);
    Counters c;
    {
        RecordingServer refused(c);
        EXPECT_EQ(RET_FAILED, refused.init(busyPort, "127.0.0.1", 4096, 4096));
    }
    close(busy);
    RecordingServer server(c);
    ASSERT_EQ(RET_SUCCESS, server.init(0, "127.0.0.1", 4096, 4096));
    InetAddr addr;
    ASSERT_EQ(0, server.getListenAddr(addr));
    c.nullFactories = 1;
    ASSERT_EQ(0, server.start());
    int refusedFd = connectLoopback(addr.port);
    int fd = connectLoopback(addr.port);
    ASSERT_TRUE(waitFor([&] { return c.started.load() == 1; }));
    close(fd);
    ASSERT_TRUE(waitFor([&] { return c.destroyed.load() == 1; }));
    close(refusedFd);
    server.stop();
    server.uninit();
    struct Row {
        const char* func;
        const char* text;
    } rows[] = {
        {"init", "accept socket bind error !!   accept ip:127.0.0.1 port:"},
        {"onPollAccept", "create(new) tcp client error !!\n"},
        {"onPollAccept", "tcp client connected, local(127.0.0.1:"},
        {"onPollError", "tcp client error, delete from epoll and close !!\n"},
    };
    for (const Row& r : rows) EXPECT_TRUE(logged(log, r.text, r.func)) << r.func << ": " << r.text;
}

// Turns: a connection whose answer comes from a send source of many small pieces, into a
// socket buffer that holds all of it (no write ever blocks, as with a peer that reads as fast
// as the service writes). One flush takes at most SOURCE_PIECES_PER_TURN pieces and the server
// continues it after the other events, so input that arrives on a second connection while the
// answer goes out is routed before the answer is complete, and the answer arrives whole.
struct TurnState {
    static constexpr int kPieces = 1000;
    static constexpr u32 kPieceSize = 100;
    std::atomic<int> started{0};
    std::atomic<int> asked{0};                // pieces handed out
    std::atomic<int> turns{0};                // flushes of the answering connection
    std::atomic<int> mostPerTurn{0};          // pieces handed out by one flush at most
    std::atomic<int> askedWhenOtherRead{-1};  // pieces out when the second connection read
    std::atomic<int> otherPeer{-1};           // the test's end of the second connection
};

class TurnClient : public SendQueueTcpClient, public ISendSource {
public:
    explicit TurnClient(TurnState& s) : m_s(s) {}
    ~TurnClient() override { setSendSource(nullptr); }
    RET_E start() override {
        ++m_s.started;
        return RET_SUCCESS;
    }
    RET_E onRead(EPollEvent&) override {
        char buf[64];
        u32 cap = sizeof(buf);
        u32 n = 0;
        if (m_socket.read(buf, &cap, &n) != 0) return RET_FAILED;
        if (n > 0 && buf[0] == 'x') m_s.askedWhenOtherRead = m_s.asked.load();
        if (n > 0 && buf[0] == 'g') {
            m_bAnswering = true;
            setSendSource(this);
            SafePointer_C<char> head = SafePointer_C<char>::allocate(5);
            memcpy(head.get(), "head\n", 5);
            send(head, 5);
        }
        return RET_SUCCESS;
    }
    RET_E nextSendData(SafePointer_C<char>& data, u32& len, bool& finished) override {
        const int i = m_s.asked++;
        // The second connection's input arrives while this answer is going out.
        if (i == 1) {
            EXPECT_EQ(1, ::send(m_s.otherPeer.load(), "x", 1, MSG_NOSIGNAL));
        }
        if (++m_nThisTurn > m_s.mostPerTurn.load()) m_s.mostPerTurn = m_nThisTurn;
        data = SafePointer_C<char>::allocate(TurnState::kPieceSize);
        memset(data.get(), 'a' + i % 26, TurnState::kPieceSize);
        len = TurnState::kPieceSize;
        finished = i + 1 == TurnState::kPieces;
        return RET_SUCCESS;
    }

protected:
    void beginFlush() override {
        SendQueueTcpClient::beginFlush();
        m_nThisTurn = 0;
        if (m_bAnswering) ++m_s.turns;
    }

private:
    TurnState& m_s;
    int m_nThisTurn = 0;  // guarded by the output path
    bool m_bAnswering = false;
};

class TurnServer : public TcpServer {
public:
    explicit TurnServer(TurnState& s) : TcpServer("turntest"), m_s(s) {}
    ~TurnServer() override { stop(); }

protected:
    TcpClient* createClient() override { return new TurnClient(m_s); }

private:
    TurnState& m_s;
};

TEST(TcpServerTurnTest, LongSourceAnswerTakesTurnsWithOtherConnections) {
    quietLogger();
    TurnState s;
    TurnServer server(s);
    ASSERT_EQ(RET_SUCCESS, server.init(0, "127.0.0.1", 1 << 20, 4096));
    InetAddr addr;
    ASSERT_EQ(0, server.getListenAddr(addr));
    ASSERT_EQ(0, server.start());
    const int answered = connectLoopback(addr.port);
    const int other = connectLoopback(addr.port);
    ASSERT_GE(answered, 0);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(waitFor([&] { return s.started.load() == 2; }));
    s.otherPeer = other;
    ASSERT_EQ(1, send(answered, "g", 1, 0));

    std::string want = "head\n";
    for (int i = 0; i < TurnState::kPieces; ++i) {
        want.append(TurnState::kPieceSize, static_cast<char>('a' + i % 26));
    }
    const std::string got = readAtLeast(answered, want.size(), 20000);
    EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes";
    ASSERT_TRUE(waitFor([&] { return s.askedWhenOtherRead.load() >= 0; }));
    EXPECT_LT(s.askedWhenOtherRead.load(), TurnState::kPieces) << "read only after the answer";
    EXPECT_LE(s.mostPerTurn.load(), static_cast<int>(SendQueueTcpClient::SOURCE_PIECES_PER_TURN));
    EXPECT_GE(s.turns.load(),
              TurnState::kPieces / static_cast<int>(SendQueueTcpClient::SOURCE_PIECES_PER_TURN));
    server.stop();
    server.uninit();
    close(answered);
    close(other);
}

}  // namespace
