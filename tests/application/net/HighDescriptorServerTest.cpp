// A connection whose descriptor lies above 1024 (where a descriptor set cannot reach): the
// server reads what it sends and its read-again loop ends when nothing more waits, instead of
// calling the connection's read over and over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "NetTestUtil.h"
#include "SendQueueTcpClient.h"
#include "TcpServer.h"

namespace {

struct Seen {
    std::atomic<int> reads{0};  // onRead calls
    std::atomic<int> fd{-1};    // the accepted descriptor
    std::mutex mtx;
    std::string received;  // guarded by mtx
    std::string text() {
        std::lock_guard<std::mutex> lk(mtx);
        return received;
    }
};

class CountingClient : public SendQueueTcpClient {
public:
    explicit CountingClient(Seen& seen) : m_seen(seen) {}
    RET_E start() override {
        m_seen.fd = m_socket.getFd();
        return RET_SUCCESS;
    }
    RET_E onRead(EPollEvent&) override {
        ++m_seen.reads;
        char buf[64];
        u32 cap = sizeof(buf);
        u32 n = 0;
        if (m_socket.read(buf, &cap, &n) != 0) return RET_FAILED;
        std::lock_guard<std::mutex> lk(m_seen.mtx);
        m_seen.received.append(buf, n);
        return RET_SUCCESS;
    }

private:
    Seen& m_seen;
};

class CountingServer : public TcpServer {
public:
    explicit CountingServer(Seen& seen) : TcpServer("highfd"), m_seen(seen) {}
    ~CountingServer() override { stop(); }

protected:
    TcpClient* createClient() override { return new CountingClient(m_seen); }

private:
    Seen& m_seen;
};

const int kLowest = 1100;  // every descriptor below this is taken while a test runs

// Takes every free descriptor below kLowest, so the next ones the process opens lie above.
class LowDescriptorsTaken {
public:
    LowDescriptorsTaken() {
        struct rlimit lim;
        if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
        if (lim.rlim_cur < lim.rlim_max) {
            lim.rlim_cur = lim.rlim_max;
            setrlimit(RLIMIT_NOFILE, &lim);
            getrlimit(RLIMIT_NOFILE, &lim);
        }
        if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < static_cast<rlim_t>(kLowest + 100)) {
            return;
        }
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0) return;
        m_fds.push_back(null);
        for (int i = 0; i < kLowest; ++i) {
            const int fd = fcntl(null, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) break;
            if (fd >= kLowest) {
                close(fd);
                m_bOk = true;
                break;
            }
            m_fds.push_back(fd);
        }
    }
    ~LowDescriptorsTaken() {
        for (int fd : m_fds) close(fd);
    }
    bool ok() const { return m_bOk; }

private:
    std::vector<int> m_fds;
    bool m_bOk = false;
};

TEST(HighDescriptorServerTest, InputOnADescriptorAbove1024IsReadOnceAndTheLoopEnds) {
    quietLogger();
    Seen seen;
    CountingServer server(seen);
    ASSERT_EQ(RET_SUCCESS, server.init(0, "127.0.0.1", 4096, 4096));
    InetAddr addr;
    ASSERT_EQ(0, server.getListenAddr(addr));
    ASSERT_EQ(0, server.start());

    LowDescriptorsTaken low;
    if (!low.ok()) GTEST_SKIP() << "the descriptor limit cannot be raised above " << kLowest + 100;
    const int client = connectLoopback(addr.port);
    ASSERT_GE(client, kLowest);
    ASSERT_TRUE(waitFor([&] { return seen.fd.load() >= 0; }));
    EXPECT_GT(seen.fd.load(), 1024);

    // Each message arrives in one segment and one readiness edge: one read takes it, and the
    // loop's next look finds nothing waiting. A busy loop would count thousands of reads.
    const char* messages[] = {"hello", "world"};
    std::string expected;
    for (const char* m : messages) {
        ASSERT_EQ(5, send(client, m, 5, 0));
        expected += m;
        ASSERT_TRUE(waitFor([&] { return seen.text() == expected; })) << seen.text();
    }
    EXPECT_LE(seen.reads.load(), 4);
    EXPECT_GE(seen.reads.load(), 2);
    EXPECT_EQ(2u, server.getRecordCount());  // the listener and the connection, still open
    close(client);
    server.stop();
    server.uninit();
}

}  // namespace
