// The live responder's hand-off of one frame to its readers, as the capture thread does it:
// HttpLiveClient::onFrame for each reader, which queues the part header, the shared frame and
// the boundary line and writes them with one system call. Each reader is one end of a socketpair
// whose other end is drained between iterations (outside the timed part).
// Beside it, the still's answer ("/?action=snapshot") as the capture thread gives it:
// HttpSnapClient::onSnapFrameEvent of a fresh still responder (made outside the timed part, as
// the epoll thread makes it), which formats the head and sends head and frame. Without a server
// its posted flush (the close once written) does nothing here.
//
// Reported per client-frame: the time, the heap allocations (malloc, calloc, realloc and
// operator new, counted by the hooks below) and the mutex acquisitions (pthread_mutex_lock and
// trylock, counted the same way: every Mutex, std::mutex and handle holder lock goes through
// them). Only the benchmark thread runs while counting.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "HttpLiveClient.h"
#include "HttpSnapClient.h"
#include "SendQueueTcpClient.h"
#include "VideoFrame.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
}

namespace {

std::atomic<bool> g_counting{false};
std::atomic<u64> g_allocs{0};
std::atomic<u64> g_locks{0};

inline void countAlloc() {
    if (g_counting.load(std::memory_order_relaxed))
        g_allocs.fetch_add(1, std::memory_order_relaxed);
}

inline void countLock() {
    if (g_counting.load(std::memory_order_relaxed)) g_locks.fetch_add(1, std::memory_order_relaxed);
}

using LockFn = int (*)(pthread_mutex_t*);

LockFn realLock() {
    static LockFn fn = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    return fn;
}

LockFn realTryLock() {
    static LockFn fn = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
    return fn;
}

}  // namespace

// Counting hooks: this executable's definitions take the place of the C library's.
extern "C" void* malloc(size_t size) {
    countAlloc();
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size) {
    countAlloc();
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t size) {
    countAlloc();
    return __libc_realloc(p, size);
}
extern "C" void free(void* p) {
    __libc_free(p);
}
extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
    countLock();
    return realLock()(m);
}
extern "C" int pthread_mutex_trylock(pthread_mutex_t* m) {
    countLock();
    return realTryLock()(m);
}

namespace {

PVENC_FRAME_T makeFrame(u32 length) {
    auto* rec = static_cast<VENC_FRAME_T*>(malloc(VENC_FRAME_HEADER_SIZE + length));
    rec->length = length;
    rec->timestamp = 1;
    rec->format = VENC_FORMAT_JPEG;
    rec->width = 640;
    rec->height = 480;
    memset(rec->payload(), 0x5a, length);
    PVENC_FRAME_T frame(rec);
    frame.setOffset(VENC_FRAME_HEADER_SIZE);
    return frame;
}

// One reader: the responder on one end of a socketpair, the other end drained by the bench;
// without the live responder only the connection.
struct Reader {
    explicit Reader(bool withLive = true) {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        const int size = 1 << 20;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        conn = std::make_unique<SendQueueTcpClient>(TcpSocket(fds[0]));
        if (!withLive) return;
        live = std::make_unique<HttpLiveClient>(conn.get(), 0);
        live->start();  // the stream header; without the camera module no consumer is registered
    }
    ~Reader() {
        live.reset();
        conn.reset();
        close(fds[1]);
    }
    u64 drain(char* buf, size_t size) const {
        u64 total = 0;
        ssize_t n;
        while ((n = recv(fds[1], buf, size, MSG_DONTWAIT)) > 0) total += static_cast<u64>(n);
        return total;
    }
    int fds[2];
    std::unique_ptr<SendQueueTcpClient> conn;  // owns fds[0]
    std::unique_ptr<HttpLiveClient> live;
};

// Arguments: readers, frame bytes.
void BM_LiveHandoff(benchmark::State& state) {
    const u32 readers = static_cast<u32>(state.range(0));
    const u32 bytes = static_cast<u32>(state.range(1));
    std::vector<std::unique_ptr<Reader>> rs;
    for (u32 i = 0; i < readers; ++i) rs.push_back(std::make_unique<Reader>());
    PVENC_FRAME_T frame = makeFrame(bytes);
    std::vector<char> sink(1 << 16);
    for (auto& r : rs) r->drain(sink.data(), sink.size());  // the stream headers
    u64 allocs = 0;
    u64 locks = 0;
    u64 received = 0;
    for (auto _ : state) {
        VideoFrameEvent e(0, &frame);
        g_allocs.store(0, std::memory_order_relaxed);
        g_locks.store(0, std::memory_order_relaxed);
        g_counting.store(true, std::memory_order_relaxed);
        for (auto& r : rs) r->live->onFrame(e);
        g_counting.store(false, std::memory_order_relaxed);
        allocs += g_allocs.load(std::memory_order_relaxed);
        locks += g_locks.load(std::memory_order_relaxed);
        state.PauseTiming();
        for (auto& r : rs) received += r->drain(sink.data(), sink.size());
        state.ResumeTiming();
    }
    const double clientFrames = static_cast<double>(state.iterations()) * readers;
    state.counters["client_frame"] =
        benchmark::Counter(clientFrames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs"] = static_cast<double>(allocs) / clientFrames;
    state.counters["locks"] = static_cast<double>(locks) / clientFrames;
    // Every frame reached every reader whole: header, payload and boundary.
    state.counters["bytes"] = static_cast<double>(received) / clientFrames;
}

BENCHMARK(BM_LiveHandoff)->Args({1, 44000})->Args({1, 1000})->Args({100, 44000})->Args({100, 1000});

// Argument: frame bytes. One still answered per iteration, each by a fresh responder.
void BM_StillHandoff(benchmark::State& state) {
    const u32 bytes = static_cast<u32>(state.range(0));
    Reader r(false);
    PVENC_FRAME_T frame = makeFrame(bytes);
    std::vector<char> sink(1 << 16);
    std::optional<HttpSnapClient> still;
    u64 allocs = 0;
    u64 locks = 0;
    u64 received = 0;
    u64 answered = 0;
    for (auto _ : state) {
        state.PauseTiming();
        still.reset();
        received += r.drain(sink.data(), sink.size());
        still.emplace(r.conn.get(), 0, "", false, nullptr, HttpSnapClient::Kind::STILL);
        state.ResumeTiming();
        VideoFrameEvent e(0, &frame);
        g_allocs.store(0, std::memory_order_relaxed);
        g_locks.store(0, std::memory_order_relaxed);
        g_counting.store(true, std::memory_order_relaxed);
        still->onSnapFrameEvent(e);
        g_counting.store(false, std::memory_order_relaxed);
        allocs += g_allocs.load(std::memory_order_relaxed);
        locks += g_locks.load(std::memory_order_relaxed);
        if (still->isFinished()) ++answered;
    }
    still.reset();
    received += r.drain(sink.data(), sink.size());
    const double frames = static_cast<double>(state.iterations());
    state.counters["client_frame"] =
        benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs"] = static_cast<double>(allocs) / frames;
    state.counters["locks"] = static_cast<double>(locks) / frames;
    // Every iteration answered its frame whole: head and payload.
    state.counters["answered"] = static_cast<double>(answered) / frames;
    state.counters["bytes"] = static_cast<double>(received) / frames;
}

BENCHMARK(BM_StillHandoff)->Arg(44000)->Arg(1000);

}  // namespace
