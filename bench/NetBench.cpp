// Send queue against a plain write loop over a socketpair, and the cost of one log line on the
// logging thread with three connected log clients.
#define LOG_TAG "NetBench"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "EPoll.h"
#include "EventBus.h"
#include "Log.h"
#include "LogServer.h"
#include "SendQueueTcpClient.h"

namespace {

// One iteration of the two send benches moves kBuffers * kBufSize = 64 * 4096 = 262144 bytes, then
// waits until the reader has counted them, so the measured time covers delivery and not just the
// hand-over to the kernel.
const int kBuffers = 64;
const u32 kBufSize = 4096;

// Drains fd on its own thread and counts the bytes.
class Drain {
public:
    explicit Drain(int fd) : m_fd(fd), m_thread([this] { run(); }) {}
    ~Drain() {
        // An idle reader wakes from poll at least every 10 ms and sees the flag, so the join is
        // short. The descriptor stays open here: it belongs to whoever created the Drain.
        m_bQuit = true;
        m_thread.join();
    }
    u64 bytes() const { return m_nBytes.load(std::memory_order_acquire); }
    // Blocks (no spinning, so the writing threads keep the cores) until want bytes arrived.
    void waitBytes(u64 want) {
        // The target is set and the count checked under the lock, while run() adds to the count
        // before taking it. Either this check sees the new bytes or run() sees the target and
        // notifies, so no wake-up is lost. There is one target, hence one waiter at a time.
        std::unique_lock<std::mutex> lk(m_mtx);
        m_nWant = want;
        m_cv.wait(lk, [&] { return bytes() >= want; });
        m_nWant = 0;
    }

private:
    void run() {
        std::vector<char> buf(1 << 16);
        pollfd p = {m_fd, POLLIN, 0};
        while (!m_bQuit.load()) {
            ssize_t n = recv(m_fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n > 0) {
                // fetch_add returns the count before the addition, so n is added again to get the
                // new total.
                const u64 now = m_nBytes.fetch_add(static_cast<u64>(n)) + static_cast<u64>(n);
                std::lock_guard<std::mutex> lk(m_mtx);
                if (m_nWant != 0 && now >= m_nWant) m_cv.notify_all();
            } else {
                poll(&p, 1, 10);
            }
        }
    }
    int m_fd;
    std::mutex m_mtx;              // guards m_nWant
    std::condition_variable m_cv;  // signalled when m_nWant is reached
    u64 m_nWant = 0;
    std::atomic<bool> m_bQuit{false};
    std::atomic<u64> m_nBytes{0};
    // Declared last because members are initialised in declaration order: run() starts at once and
    // uses the mutex, the condition variable and the counters above.
    std::thread m_thread;
};

void waitBytes(Drain& d, u64 want) {
    d.waitBytes(want);
}

int connectTo(u16 port);

// fds[0] writes, fds[1] reads: a socketpair (range 0) or a loopback TCP connection (range 1).
struct Pair {
    explicit Pair(bool tcp) {
        if (!tcp) {
            socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        } else {
            int l = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The port is still zero from a{}, so the kernel picks a free one and getsockname
            // reads it back for the connect.
            bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            listen(l, 1);
            socklen_t len = sizeof(a);
            getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
            // The listen backlog completes the connection before accept is called, so one thread
            // can do both ends.
            fds[1] = connectTo(ntohs(a.sin_port));
            fds[0] = accept(l, nullptr, nullptr);
            close(l);
        }
        // Only the writing end becomes non-blocking; the reader asks for that per call with
        // MSG_DONTWAIT.
        fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    }
    ~Pair() {
        close(fds[0]);
        close(fds[1]);
    }
    int fds[2];
};

std::vector<SafePointer_C<char>> makeBuffers() {
    std::vector<SafePointer_C<char>> v;
    for (int i = 0; i < kBuffers; ++i) {
        char* p = static_cast<char*>(malloc(kBufSize));
        memset(p, 'a' + i % 26, kBufSize);
        v.emplace_back(p);
    }
    return v;
}

void BM_PlainWriteLoop(benchmark::State& state) {
    Pair sp(state.range(0) != 0);
    // Declared after sp and so destroyed before it: the reader thread is joined before its
    // descriptor is closed.
    Drain drain(sp.fds[1]);
    auto bufs = makeBuffers();
    u64 total = 0;
    pollfd p = {sp.fds[0], POLLOUT, 0};
    for (auto _ : state) {
        for (auto& b : bufs) {
            u32 off = 0;
            while (off < kBufSize) {
                // A send may take only part of the buffer: after 3000 of 4096 bytes, the next call
                // offers the remaining 1096. When nothing is taken, poll waits for room.
                ssize_t n = send(sp.fds[0], b.data() + off, kBufSize - off, MSG_NOSIGNAL);
                if (n > 0) {
                    off += static_cast<u32>(n);
                } else {
                    poll(&p, 1, 100);
                }
            }
        }
        total += static_cast<u64>(kBuffers) * kBufSize;
        // Both total and the reader's count run over all iterations, so the second iteration waits
        // for 524288 bytes.
        waitBytes(drain, total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
}
// Wall time is used because this thread sleeps while the reader works, which its own CPU time
// would not show.
BENCHMARK(BM_PlainWriteLoop)->Arg(0)->UseRealTime();

void BM_SendQueueAppendFlush(benchmark::State& state) {
    Log::setOutputs(0);
    Pair sp(state.range(0) != 0);
    Drain drain(sp.fds[1]);
    SendQueueTcpClient client{TcpSocket(sp.fds[0])};
    // Output readiness as the server's epoll thread delivers it.
    int ep = epoll_create1(0);
    epoll_event ev{};
    // Edge-triggered, so the pump wakes on a change of readiness and does not spin while the
    // socket stays writable.
    ev.events = EPOLLOUT | EPOLLET;
    epoll_ctl(ep, EPOLL_CTL_ADD, sp.fds[0], &ev);
    std::atomic<bool> quit{false};
    std::thread pump([&] {
        epoll_event e;
        while (!quit.load()) {
            if (epoll_wait(ep, &e, 1, 10) != 1) continue;
            u32 flag = EPOLLOUT;
            int fd = sp.fds[0];
            void* user = &client;
            EPollEvent event(flag, fd, user);
            client.onWrite(event);
        }
    });
    auto bufs = makeBuffers();
    u64 total = 0;
    for (auto _ : state) {
        // Runs on the bench thread while the pump may be inside onWrite of the same client.
        for (auto& b : bufs) client.send(b, kBufSize);
        total += static_cast<u64>(kBuffers) * kBufSize;
        waitBytes(drain, total);
    }
    // The pump uses both client and ep, so it must be joined before either goes away.
    quit = true;
    pump.join();
    close(ep);
    state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_SendQueueAppendFlush)->Arg(0)->UseRealTime();

int connectTo(u16 port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is taken in host byte order, which is why Pair converts with ntohs first.
    a.sin_port = htons(port);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
}

void BM_LogLine(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    Log::setLevel(5);
    Log::setFlags(71);
    Log::setOutputs(0);
    LogServer server;
    server.init(0, "127.0.0.1", LogServer::kSocketBufSize, LogServer::kSocketBufSize);
    InetAddr addr;
    server.getListenAddr(addr);
    server.start();
    std::vector<int> fds;
    std::vector<Drain*> drains;
    for (int i = 0; i < clients; ++i) {
        fds.push_back(connectTo(addr.port));
        // Allocated singly because a Drain cannot be copied or moved: its thread holds this.
        drains.push_back(new Drain(fds.back()));
    }
    while (server.getClientCount() < static_cast<u32>(clients)) std::this_thread::yield();
    const u64 lineLen = 25 + 7 + 53;  // prefix with a 5-digit thread id, the message
    u64 lines = 0;
    for (auto _ : state) {
        LOGW("benchmark line with a number %d and some text to carry\n", 12345);
        ++lines;
        if (lines % 200 == 0 && clients > 0) {
            // Let the clients catch up (untimed), so that no line is dropped by the bound.
            state.PauseTiming();
            for (Drain* d : drains) waitBytes(*d, lines * lineLen);
            state.ResumeTiming();
        }
    }
    // The share of the lines that reached the clients (the rest was dropped by the bound).
    u64 received = 0;
    for (Drain* d : drains) received += d->bytes();
    // Without clients the divisor would be zero, so Arg(0) reports no share.
    if (clients > 0 && lines > 0) {
        state.counters["delivered"] =
            static_cast<double>(received) / static_cast<double>(lines * lineLen * clients);
    }
    // The readers are joined before their descriptors close, so none can read from a number that
    // has been reused.
    for (Drain* d : drains) delete d;
    for (int fd : fds) close(fd);
    while (server.getClientCount() > 0) std::this_thread::yield();
    server.stop();
    server.uninit();
}
BENCHMARK(BM_LogLine)->Arg(0)->Arg(1)->Arg(3);

}  // namespace
