// The log server's fan-out: the cost of one log line on the logging thread with 1, 100 and
// 1,000 connected clients, and the heap that 20 clients which stop reading at different moments
// keep pinned. The clients are drained by one epoll thread, so the bench needs no thread per
// client; the logging thread waits (untimed) for them every 100 lines so the per-client bound
// never drops a line of the timed loop.
#define LOG_TAG "LogFanoutBench"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Log.h"
#include "LogServer.h"

namespace {

int connectTo(u16 port, int rcvBuf) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvBuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof(rcvBuf));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
}

// Reads every client on one thread and counts the bytes of each.
class Drains {
public:
    explicit Drains(const std::vector<int>& fds) : m_fds(fds), m_bytes(fds.size()) {
        m_ep = epoll_create1(0);
        for (size_t i = 0; i < fds.size(); ++i) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            epoll_ctl(m_ep, EPOLL_CTL_ADD, fds[i], &ev);
        }
        m_thread = std::thread([this] { run(); });
    }
    ~Drains() {
        m_bQuit = true;
        m_thread.join();
        close(m_ep);
    }
    // The bytes each client has received.
    std::vector<u64> bytes() const {
        std::vector<u64> v;
        for (const auto& b : m_bytes) v.push_back(b.load(std::memory_order_acquire));
        return v;
    }
    // The fewest bytes any client has received beyond base.
    u64 least(const std::vector<u64>& base) const {
        u64 m = ~0ull;
        for (size_t i = 0; i < m_bytes.size(); ++i) {
            m = std::min<u64>(m, m_bytes[i].load(std::memory_order_acquire) - base[i]);
        }
        return m;
    }
    u64 total() const {
        u64 t = 0;
        for (const auto& b : m_bytes) t += b.load(std::memory_order_acquire);
        return t;
    }
    // Until every client has want bytes beyond base, or the time-out.
    bool waitLeast(const std::vector<u64>& base, u64 want, int timeoutMs = 10000) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (least(base) < want) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

private:
    void run() {
        std::vector<char> buf(1 << 16);
        epoll_event evs[64];
        while (!m_bQuit.load()) {
            int n = epoll_wait(m_ep, evs, 64, 10);
            for (int i = 0; i < n; ++i) {
                const size_t k = evs[i].data.u64;
                ssize_t r = recv(m_fds[k], buf.data(), buf.size(), MSG_DONTWAIT);
                if (r > 0) m_bytes[k].fetch_add(static_cast<u64>(r), std::memory_order_release);
            }
        }
    }

    std::vector<int> m_fds;
    std::vector<std::atomic<u64>> m_bytes;
    int m_ep = -1;
    std::atomic<bool> m_bQuit{false};
    std::thread m_thread;
};

// Emits marker lines until every client has received one: the clients are then all served.
bool waitServed(const Drains& drains) {
    const std::vector<u64> none(drains.bytes().size(), 0);
    for (int i = 0; i < 2000; ++i) {
        LOGW("sync\n");
        if (drains.waitLeast(none, 1, 10)) return true;
    }
    return false;
}

void BM_LogLineFanout(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    Log::setLevel(5);
    Log::setFlags(0);
    Log::setOutputs(0);
    LogServer server;
    server.init(0, "127.0.0.1", LogServer::kSocketBufSize, LogServer::kSocketBufSize);
    InetAddr addr;
    server.getListenAddr(addr);
    server.start();
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) fds.push_back(connectTo(addr.port, 0));
    {
        Drains drains(fds);
        if (!waitServed(drains)) state.SkipWithError("clients not served");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last sync lines
        const std::vector<u64> base = drains.bytes();
        u64 baseTotal = 0;
        for (u64 b : base) baseTotal += b;
        const std::string text = "benchmark line with a number 12345 and some text to carry\n";
        u64 lines = 0;
        for (auto _ : state) {
            LOGW("%s", text.c_str());
            ++lines;
            if (lines % 100 == 0) {
                state.PauseTiming();
                drains.waitLeast(base, lines * text.size());
                state.ResumeTiming();
            }
        }
        drains.waitLeast(base, lines * text.size());
        state.counters["delivered"] = static_cast<double>(drains.total() - baseTotal) /
                                      static_cast<double>(lines * text.size() * clients);
    }
    for (int fd : fds) close(fd);
    server.stop();
    server.uninit();
}
BENCHMARK(BM_LogLineFanout)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);
// A fixed count: the untimed waits for 1,000 readers would otherwise take minutes.
BENCHMARK(BM_LogLineFanout)->Arg(1000)->Iterations(4000)->Unit(benchmark::kMicrosecond);

// 20 clients that never read, each connected 1,500 lines of nearly 4 KiB after the one before:
// the heap still in use afterwards (the logger's own lines are released by then).
void BM_StalledClientsPinnedHeap(benchmark::State& state) {
    Log::setLevel(5);
    Log::setFlags(0);
    Log::setOutputs(0);
    const std::string pad(4000, 'p');
    for (auto _ : state) {
        LogServer server;
        server.init(0, "127.0.0.1", LogServer::kSocketBufSize, LogServer::kSocketBufSize);
        InetAddr addr;
        server.getListenAddr(addr);
        server.start();
        const size_t before = mallinfo2().uordblks;
        std::vector<int> fds;
        for (int c = 0; c < 20; ++c) {
            fds.push_back(connectTo(addr.port, 4096));
            // Let the server take the connection before the lines come.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (int i = 0; i < 1500; ++i) LOGW("%06d %s\n", i, pad.c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const size_t after = mallinfo2().uordblks;
        state.counters["pinned_MiB"] = static_cast<double>(after - before) / (1024.0 * 1024.0);
        for (int fd : fds) close(fd);
        server.stop();
        server.uninit();
    }
}
BENCHMARK(BM_StalledClientsPinnedHeap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
