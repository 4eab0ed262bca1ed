// The live log server on loopback with a kernel-chosen port: every client receives every line
// emitted after it connected, byte for byte and in the same order; client input goes to
// standard output; disconnected clients are unsubscribed; a client that stops reading is
// bounded; a line emitted inside a connection's own flush is queued and goes out in order.
#define LOG_TAG "LogServerTest"

#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Entry.h"
#include "EventBus.h"
#include "LogClient.h"
#include "LogServer.h"
#include "NetTestUtil.h"

namespace {

// Emits one line from inside the first flush that finds data, as the output path's own error
// texts would.
class ReentrantLogClient : public LogClient {
public:
    using LogClient::LogClient;
    RET_E takeOutput(iovec* iov, u32 max, u32* count) override {
        RET_E r = LogClient::takeOutput(iov, max, count);
        if (*count > 0 && !m_bDone.exchange(true)) {
            Log::print("test", __LINE__, "getSendData", LOG_WARN, "inner\n");
        }
        return r;
    }

private:
    std::atomic<bool> m_bDone{false};
};

class TestLogServer : public LogServer {
public:
    ~TestLogServer() override { stop(); }
    std::vector<LogClient*> clients() {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_clients;
    }
    std::atomic<bool> reentrant{false};

protected:
    TcpClient* createClient() override {
        LogClient* c = reentrant.load() ? new ReentrantLogClient(this) : new LogClient(this);
        std::lock_guard<std::mutex> lk(m_mtx);
        m_clients.push_back(c);
        return c;
    }

private:
    std::mutex m_mtx;
    std::vector<LogClient*> m_clients;  // for inspection while they live
};

class LogServerTest : public ::testing::Test {
protected:
    void SetUp() override {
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
    // Connects and waits until the server has started the new connection.
    int connectClient() {
        const u32 before = server.getClientCount();
        int fd = connectLoopback(port);
        if (fd < 0) return -1;
        fds.push_back(fd);
        if (!waitFor([&] { return server.getClientCount() == before + 1; })) return -1;
        return fd;
    }

    struct Quiet {
        Quiet() { quietLogger(0, LOG_WARN); }
    } quiet;
    TestLogServer server;
    u16 port = 0;
    std::vector<int> fds;
};

TEST_F(LogServerTest, TwoClientsReceiveTheSameLinesInTheSameOrder) {
    int a = connectClient();
    int b = connectClient();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        LOGW("line %d of the log\n", i);
        expected += "line " + std::to_string(i) + " of the log\n";
    }
    EXPECT_EQ(expected, readAtLeast(a, expected.size()));
    EXPECT_EQ(expected, readAtLeast(b, expected.size()));
}

TEST_F(LogServerTest, LinesAboveTheThresholdNeverReachAClient) {
    int a = connectClient();
    ASSERT_GE(a, 0);
    LOGD("debug line\n");
    LOGI("info line\n");
    LOGE("error line\n");
    EXPECT_EQ("error line\n", readAtLeast(a, 11));
}

TEST_F(LogServerTest, LinesAreTheLoggersBytesWithTheStartUpPrefix) {
    quietLogger(LOG_FLAG_LEVEL | LOG_FLAG_DATE | LOG_FLAG_TIME | LOG_FLAG_TID, LOG_WARN);
    int a = connectClient();
    ASSERT_GE(a, 0);
    LogCapture log;
    // A reset by the peer explains itself with a warning.
    auto tcp = tcpPair();
    linger l = {1, 0};
    setsockopt(tcp.second, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(tcp.second);
    Socket reset(tcp.first);
    ASSERT_TRUE(waitFor([&] { return reset.waitRead(0, 0); }));
    char buf[8];
    u32 cap = sizeof(buf);
    u32 n = 0;
    EXPECT_EQ(-1, reset.read(buf, &cap, &n));
    close(tcp.first);
    ASSERT_EQ(1u, log.size());
    const std::string line = log.lines()[0].text;
    EXPECT_EQ(0u, line.find("[warn ] ["));
    EXPECT_NE(std::string::npos, line.find("] ECONNRESET:Connection reset by peer.\n"));
    EXPECT_EQ(line, readAtLeast(a, line.size()));
}

TEST_F(LogServerTest, ClientInputIsPrintedAndNothingIsAnswered) {
    int a = connectClient();
    ASSERT_GE(a, 0);
    char path[] = "/tmp/logserver-stdoutXXXXXX";
    int out = mkstemp(path);
    ASSERT_GE(out, 0);
    fflush(stdout);
    const int saved = dup(1);
    dup2(out, 1);
    ASSERT_EQ(5, send(a, "hello", 5, 0));
    auto printed = [&] {
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    };
    const bool seen =
        waitFor([&] { return printed().find("logserver recv:hello\n") != std::string::npos; });
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(out);
    EXPECT_TRUE(seen) << printed();
    unlink(path);
    char buf[16];
    EXPECT_EQ(-1, recv(a, buf, sizeof(buf), MSG_DONTWAIT));
}

// The server takes the lines only while it has clients: one subscription for all of them.
TEST_F(LogServerTest, DisconnectedClientLeavesAndTheLastOneUnsubscribesTheServer) {
    const u32 base = EventBus<LogEvent>::getInstance()->size();
    int a = connectClient();
    int b = connectClient();
    ASSERT_GE(b, 0);
    EXPECT_EQ(base + 1, EventBus<LogEvent>::getInstance()->size());
    fds.erase(fds.begin());
    close(a);
    EXPECT_TRUE(waitFor([&] { return server.getClientCount() == 1; }));
    LOGW("after\n");
    EXPECT_EQ("after\n", readAtLeast(b, 6));
    fds.erase(fds.begin());
    close(b);
    EXPECT_TRUE(waitFor([&] { return server.getClientCount() == 0; }));
    EXPECT_EQ(base, EventBus<LogEvent>::getInstance()->size());
}

TEST_F(LogServerTest, ClientThatStopsReadingIsBoundedAndTheOthersLoseNothing) {
    // The silent client's receive buffer is small, so its lines pile up in the server.
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(silent, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in sa;
    Socket::makeSockAddr(sa, "127.0.0.1", port);
    ASSERT_EQ(0, connect(silent, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
    fds.push_back(silent);
    ASSERT_TRUE(waitFor([&] { return server.getClientCount() == 1; }));
    int reader = connectClient();
    ASSERT_GE(reader, 0);
    auto clients = server.clients();
    ASSERT_EQ(2u, clients.size());
    LogClient* silentClient = clients[0];

    const std::string pad(900, 'p');
    const int kLines = 3000;
    std::string got;
    size_t expected = 0;
    for (int i = 0; i < kLines; ++i) {
        LOGW("%06d %s\n", i, pad.c_str());
        expected += 6 + 1 + pad.size() + 1;
        if (i % 100 == 99) got += readAtLeast(reader, expected - got.size());
    }
    ASSERT_EQ(expected, got.size());
    EXPECT_EQ(0u, got.find("000000 "));
    EXPECT_NE(std::string::npos, got.find("002999 "));
    server.stop();  // the counters belong to the epoll thread
    EXPECT_LE(silentClient->getBacklog(), LogClient::kMaxQueuedLines);
    EXPECT_GT(silentClient->getDroppedLines(), 0u);
    EXPECT_EQ(0u, clients[1]->getDroppedLines());
}

TEST_F(LogServerTest, LineEmittedInsideTheOwnFlushGoesOutLaterInOrder) {
    server.reentrant = true;
    int a = connectClient();
    ASSERT_GE(a, 0);
    // The flush that writes "outer" emits "inner", which follows it in the same flush.
    LOGW("outer\n");
    EXPECT_EQ("outer\ninner\n", readAtLeast(a, 12));
    LOGW("after\n");
    EXPECT_EQ("after\n", readAtLeast(a, 6));
}

TEST(LogServerSingletonTest, InitServerNeedsTheServerOutputAtTheTimeOfTheCall) {
    quietLogger(0, LOG_WARN);
    u16 port = 0;
    int probe = listenLoopback(port);
    ASSERT_GE(probe, 0);
    close(probe);  // a port nobody listens on

    Log::setOutputs(0);
    Log::initServer("127.0.0.1", port);
    Log::setOutputs(LOG_OUT_SERVER);
    EXPECT_EQ(-1, connectLoopback(port));

    Log::initServer("127.0.0.1", 0);
    InetAddr addr;
    ASSERT_EQ(0, LogServer::getInstance()->getListenAddr(addr));
    const u32 before = LogServer::getInstance()->getClientCount();
    int fd = connectLoopback(addr.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitFor([&] { return LogServer::getInstance()->getClientCount() == before + 1; }));
    LOGW("through the singleton\n");
    EXPECT_EQ("through the singleton\n", readAtLeast(fd, 22));
    Log::shutdownOutputs();  // stop and uninit: the listening socket is closed
    EXPECT_EQ(-1, connectLoopback(addr.port));
    close(fd);
}

// The logger configured as at start-up, with the file and server outputs, in a fresh process
// with a network namespace and a /tmp of its own (so port 8001 is free and the machine's files
// are untouched): a client of port 8001 receives the warning of a reset connection byte for byte
// as the log file holds it. Runs only as the child of the test below.
TEST(LogServerChild, StartUpConfigurationStreamsOnPort8001) {
    if (getenv("LOGSERVER_CHILD") == nullptr) GTEST_SKIP() << "runs in a child process";
    ASSERT_TRUE(isolateChild());
    int ctl = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo;
    memset(&lo, 0, sizeof(lo));
    strcpy(lo.ifr_name, "lo");
    ASSERT_EQ(0, ioctl(ctl, SIOCGIFFLAGS, &lo));
    lo.ifr_flags |= IFF_UP;
    ASSERT_EQ(0, ioctl(ctl, SIOCSIFFLAGS, &lo));
    close(ctl);

    ASSERT_EQ(RET_SUCCESS, setUpLogging());
    LogServer* server = LogServer::getInstance();

    int reader = connectLoopback(8001);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(waitFor([&] { return server->getClientCount() == 1; }));
    int peer = connectLoopback(8001);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(waitFor([&] { return server->getClientCount() == 2; }));
    linger l = {1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(peer);  // the server's read meets a reset and warns

    const std::string got = readAtLeast(reader, 1);
    const size_t end = got.find('\n');
    ASSERT_NE(std::string::npos, end) << got;
    const std::string line = got.substr(0, end + 1);
    // "[warn ] [MM-DD HH:MM:SS] [tid] ECONNRESET:Connection reset by peer.\n"
    const std::string tail = "] ECONNRESET:Connection reset by peer.\n";
    ASSERT_GT(line.size(), 26 + tail.size()) << line;
    const std::string tid = line.substr(26, line.size() - tail.size() - 26);
    EXPECT_EQ(std::string::npos, tid.find_first_not_of("0123456789")) << line;
    EXPECT_EQ("[warn ] [", line.substr(0, 9));
    EXPECT_EQ(']', line[23]);
    EXPECT_EQ(' ', line[24]);
    EXPECT_EQ('[', line[25]);
    EXPECT_EQ(tail, line.substr(line.size() - tail.size()));

    Log::shutdownOutputs();  // closes the log file
    glob_t files;
    ASSERT_EQ(0, glob("/tmp/usb-camera.log.*", 0, nullptr, &files));
    ASSERT_EQ(1u, files.gl_pathc);
    std::ifstream f(files.gl_pathv[0]);
    std::stringstream content;
    content << f.rdbuf();
    globfree(&files);
    EXPECT_NE(std::string::npos, content.str().find(line)) << content.str();
    close(reader);
}

TEST(LogServerProcessTest, StartUpConfigurationStreamsOnPort8001) {
    if (getenv("LOGSERVER_CHILD") != nullptr) GTEST_SKIP();
    SKIP_UNDER_EMULATION("the child executes this test program again, which the emulator cannot");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("LOGSERVER_CHILD", "1", 1);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        execl("/proc/self/exe", "LogServerTest",
              "--gtest_filter=LogServerChild.StartUpConfigurationStreamsOnPort8001",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    const bool ended = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30000);
    if (!ended) kill(pid, SIGKILL), waitpid(pid, &status, 0);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
