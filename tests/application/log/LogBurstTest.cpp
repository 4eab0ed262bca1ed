// The log server on one CPU, as on the board's single core: the logging thread may run a whole
// time slice before the server's thread takes a line, so a burst waits in the hand-over to the
// server. A client that reads at once loses no line of a burst of up to the window's 1,000. And
// a line the server holds costs about its length, not the logger's 4 KiB block.
#define LOG_TAG "LogBurstTest"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EventBus.h"
#include "LogClient.h"
#include "LogServer.h"
#include "application/net/NetTestUtil.h"

namespace {

// Pins the calling thread, and so every thread it creates afterwards, to one of the CPUs it may
// run on; the set before, for restoring it.
bool pinToOneCpu(cpu_set_t& before) {
    if (sched_getaffinity(0, sizeof(before), &before) != 0) return false;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &before)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return sched_setaffinity(0, sizeof(one), &one) == 0;
    }
    return false;
}

// Reads a connection on a thread of its own as fast as bytes come.
class Reader {
public:
    explicit Reader(int fd) : m_fd(fd), m_thread([this] { run(); }) {}
    ~Reader() {
        m_bQuit = true;
        m_thread.join();
    }
    // Until at least n bytes have come (or 10 s have passed); what has come.
    std::string waitFor(size_t n) {
        ::waitFor([&] { return m_nBytes.load() >= n; }, 10000);
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_got;
    }

private:
    void run() {
        char buf[65536];
        while (!m_bQuit.load()) {
            struct pollfd p = {m_fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            const ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
            if (n <= 0) return;
            std::lock_guard<std::mutex> lk(m_mtx);
            m_got.append(buf, static_cast<size_t>(n));
            m_nBytes = m_got.size();
        }
    }

    int m_fd;
    std::atomic<bool> m_bQuit{false};
    std::atomic<size_t> m_nBytes{0};
    std::mutex m_mtx;   // guards m_got
    std::string m_got;  // every byte received
    std::thread m_thread;
};

class LogBurstTest : public ::testing::Test {
protected:
    void SetUp() override {
        quietLogger(0, LOG_WARN);
        ASSERT_TRUE(pinToOneCpu(cpus)) << "cannot pin to one CPU";
        pinned = true;
        ASSERT_EQ(RET_SUCCESS, server.init(0, "127.0.0.1", LogServer::kSocketBufSize,
                                           LogServer::kSocketBufSize));
        InetAddr addr;
        ASSERT_EQ(0, server.getListenAddr(addr));
        ASSERT_EQ(0, server.start());
        fd = connectLoopback(addr.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(waitFor([&] { return server.getClientCount() == 1; }));
    }
    void TearDown() override {
        server.stop();
        server.uninit();
        if (fd >= 0) close(fd);
        if (pinned) sched_setaffinity(0, sizeof(cpus), &cpus);
    }

    cpu_set_t cpus;
    bool pinned = false;
    LogServer server;
    int fd = -1;
};

// Ten bursts of 1,000 lines of 100 bytes, each logged in one go, the client reading throughout:
// every line arrives, in order, none dropped anywhere.
TEST_F(LogBurstTest, ClientThatReadsAtOnceGetsEveryLineOfBurstsOfAThousandOnOneCpu) {
    Reader reader(fd);
    const std::string pad(88, 'b');
    std::string want;
    for (int burst = 0; burst < 10; ++burst) {
        for (int i = 0; i < 1000; ++i) LOGW("%d %04d %s\n", burst, i, pad.c_str());
        for (int i = 0; i < 1000; ++i) {
            char line[128];
            snprintf(line, sizeof(line), "%d %04d %s\n", burst, i, pad.c_str());
            want += line;
        }
        const std::string got = reader.waitFor(want.size());
        ASSERT_EQ(want.size(), got.size()) << "burst " << burst;
        ASSERT_EQ(want, got) << "burst " << burst;
    }
    server.stop();  // the counters belong to the epoll thread
    EXPECT_EQ(0u, server.getPendingDropped());
}

// Reads fd, discarding, until n bytes have come (true) or 10 s have passed.
bool drain(int fd, size_t n) {
    char buf[65536];
    size_t got = 0;
    return waitFor(
        [&] {
            struct pollfd p = {fd, POLLIN, 0};
            while (got < n && poll(&p, 1, 0) == 1) {
                const ssize_t r = recv(fd, buf, sizeof(buf), 0);
                if (r <= 0) return false;
                got += static_cast<size_t>(r);
            }
            return got >= n;
        },
        10000);
}

// A client that never reads keeps the window full of lines of 100 bytes; a second client reads
// every line, so once it has the last one the fan-out has taken every line. The heap the server
// then holds, per line of the window, is the line's length and a small constant.
TEST(LogHeldLineTest, HeldLineCostsItsLengthPlusASmallConstant) {
    if (!heapIsMeasured()) GTEST_SKIP() << "the sanitizers' allocators report no heap";
    quietLogger(0, LOG_WARN);
    LogServer server;
    ASSERT_EQ(RET_SUCCESS,
              server.init(0, "127.0.0.1", LogServer::kSocketBufSize, LogServer::kSocketBufSize));
    InetAddr addr;
    ASSERT_EQ(0, server.getListenAddr(addr));
    ASSERT_EQ(0, server.start());
    const int stalled = socket(AF_INET, SOCK_STREAM, 0);
    const int rcvBuf = 4096;
    setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof(rcvBuf));
    sockaddr_in sa;
    Socket::makeSockAddr(sa, "127.0.0.1", addr.port);
    ASSERT_EQ(0, connect(stalled, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
    const int reader = connectLoopback(addr.port);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(waitFor([&] { return server.getClientCount() == 2; }));

    const std::string pad(94, 'h');
    const size_t before = heapInUse();
    const int kLines = 3 * static_cast<int>(LogServer::kMaxQueuedLines);
    for (int i = 0; i < kLines; i += 200) {
        // In batches that the reader takes in full, so that it never falls out of the window.
        for (int j = i; j < i + 200; ++j) LOGW("%04d %s\n", j, pad.c_str());  // 100 bytes
        ASSERT_TRUE(drain(reader, 200 * 100));
    }
    const size_t after = heapInUse();
    // The window's lines, and the one the stalled client is part-way through.
    const double perLine = static_cast<double>(after - before) / (LogServer::kMaxQueuedLines + 1.0);
    fprintf(stderr, "%zu bytes of heap held for %u lines of 100 bytes: %.1f a line\n",
            after - before, LogServer::kMaxQueuedLines + 1, perLine);
    EXPECT_LT(perLine, 100.0 + 64.0);
    EXPECT_GT(perLine, 100.0);
    close(stalled);
    close(reader);
    server.stop();
    server.uninit();
}

}  // namespace
