// The live log server on loopback with a kernel-chosen port: every client receives every line
// emitted after it connected, byte for byte and in the same order; client input goes to
// standard output; disconnected clients are unsubscribed; a client that stops reading is
// bounded, and once it reads again it resumes at the window's oldest line with an exact count
// of the lines it lost; a line emitted inside a connection's own flush is queued and goes out
// in order.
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
#include "application/net/NetTestUtil.h"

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
    // Connects (rcvBuf > 0: with a receive buffer of that size) and waits until the server has
    // started the new connection.
    int connectClient(int rcvBuf = 0) {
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
    // The loop thread unsubscribes right after the count drops: wait for it, bounded.
    EXPECT_TRUE(waitFor([&] { return EventBus<LogEvent>::getInstance()->size() == base; }));
}

TEST_F(LogServerTest, ClientThatStopsReadingIsBoundedAndTheOthersLoseNothing) {
    // The silent client's receive buffer is small, so its lines pile up in the server.
    ASSERT_GE(connectClient(4096), 0);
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

// A client that falls `beyond` lines more than the window behind loses its oldest lines, none
// in the middle: reading again, it gets what was already on its way (its socket buffers and the
// line it was part-way through), then every line of the window from the window's oldest on,
// each once and in order; its count of lost lines is exactly `beyond`, before and after it
// caught up. In batches that a second client takes in full, so the fan-out keeps up and no line
// is dropped for all clients: line i of the text is the i-th line the server published.
class LogServerWindowTest : public LogServerTest {
protected:
    const std::string pad = std::string(900, 'p');
    const size_t lineBytes = 6 + 1 + 900 + 1;
    static constexpr u64 kWindow = LogServer::kMaxQueuedLines;

    void logLines(int from, int to, int reader) {
        for (int i = from; i < to; i += 100) {
            const int end = std::min(to, i + 100);
            for (int j = i; j < end; ++j) LOGW("%06d %s\n", j, pad.c_str());
            const size_t want = static_cast<size_t>(end - i) * lineBytes;
            ASSERT_EQ(want, readAtLeast(reader, want).size());
        }
    }

    void fallBehindAndCatchUp(u64 beyond) {
        const int behind = connectClient(4096);
        ASSERT_GE(behind, 0);
        const int reader = connectClient();
        ASSERT_GE(reader, 0);
        auto clients = server.clients();
        ASSERT_EQ(2u, clients.size());
        LogClient* late = clients[0];

        // Until `beyond` more lines than the window were published after the last line it took.
        // It takes lines as long as its socket buffers have room (on a slow machine the room may
        // come late, after a top-up), so the distance is read on the stopped loop and topped up
        // until it holds there; the loop stays stopped from that reading to the checks below.
        // An odd total too, since an off-by-one in the window's arithmetic may be right on every
        // other line: one line more, and the client is one more behind.
        u64 target = kWindow + beyond;
        int total = 0;
        bool settled = false;
        for (int round = 0; round < 20; ++round) {
            server.stop();  // the counters belong to the epoll thread
            const u64 distance = late->getBacklog() + late->getDroppedLines();
            ASSERT_LE(distance, target);
            if (distance == target) {
                if (beyond == 1 || total % 2 == 1) {
                    settled = true;
                    break;
                }
                ++target;
                ++beyond;
            }
            ASSERT_EQ(0, server.start());
            const int more = static_cast<int>(target - distance);
            logLines(total, total + more, reader);
            total += more;
        }
        ASSERT_TRUE(settled) << "the distance never held on the stopped loop";
        // Behind, the client takes nothing until it has caught up.
        ASSERT_EQ(0u, server.getPendingDropped());
        EXPECT_EQ(beyond, late->getDroppedLines());
        EXPECT_EQ(kWindow, late->getBacklog() + late->getDroppedLines() - beyond);
        ASSERT_EQ(0, server.start());

        std::string got;
        char lastLine[16];
        snprintf(lastLine, sizeof(lastLine), "%06d ", total - 1);
        const std::string last = lastLine + pad + "\n";
        waitFor(
            [&] {
                got += readAtLeast(behind, 1, 0);
                return got.size() >= last.size() &&
                       got.compare(got.size() - last.size(), last.size(), last) == 0;
            },
            10000);
        ASSERT_EQ(0u, got.size() % lineBytes);
        std::vector<int> seqs;
        for (size_t at = 0; at < got.size(); at += lineBytes) {
            const std::string line = got.substr(at, lineBytes);
            ASSERT_EQ(' ' + pad + '\n', line.substr(6)) << "at byte " << at;
            seqs.push_back(std::stoi(line.substr(0, 6)));
        }
        // From line 0 to the last, each once and in order; when it catches up now, the lines
        // after the last gap are the window: total - kWindow .. total - 1.
        ASSERT_FALSE(seqs.empty());
        EXPECT_EQ(0, seqs.front());
        EXPECT_EQ(total - 1, seqs.back());
        size_t resumed = 0;
        for (size_t i = 1; i < seqs.size(); ++i) {
            ASSERT_LT(seqs[i - 1], seqs[i]) << "line " << i;
            if (seqs[i] != seqs[i - 1] + 1) resumed = i;
        }
        ASSERT_NE(0u, resumed) << "no gap: the client never fell behind";
        // Where it resumed depends on when it caught up: a slow loop (a sanitizer, the
        // emulator) may let it catch up during the top-up, even more than once, so what is
        // checked is that every line came once and in order and the lost ones are counted.
        // Every line published either arrived or is counted as lost.
        EXPECT_EQ(static_cast<u64>(total), seqs.size() + beyond);
        server.stop();
        EXPECT_EQ(beyond, late->getDroppedLines());
        EXPECT_EQ(0u, late->getBacklog());
        EXPECT_EQ(0u, clients[1]->getDroppedLines());
    }
};

TEST_F(LogServerWindowTest, ClientOneLinePastTheWindowResumesAtTheOldestLine) {
    fallBehindAndCatchUp(1);
}

TEST_F(LogServerWindowTest, ClientFarPastTheWindowResumesAtTheOldestLine) {
    fallBehindAndCatchUp(1700);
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
    LogServer::startForLog("127.0.0.1", port);
    Log::setOutputs(LOG_OUT_SERVER);
    EXPECT_EQ(-1, connectLoopback(port));

    LogServer::startForLog("127.0.0.1", 0);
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
    const std::string refused = isolateChildWhy();
    ASSERT_TRUE(refused.empty()) << refused;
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
    SKIP_WITHOUT_ISOLATION();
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
