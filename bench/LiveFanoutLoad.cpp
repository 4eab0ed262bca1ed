// Fan-out of the live stream from one epoll thread: N loopback clients read "/live" from a real
// camera server while the capture runs on the fake camera as fast as it can. Reports the frame
// rate each client receives; the camera's 25 frames per second is the rate to sustain.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "SystemModule.h"
#include "UvcProber.h"
#include "WebCamera.h"
#include "application/net/NetTestUtil.h"
#include "videocapture/CaptureTestUtil.h"

namespace {

// Measures how many multipart frames per second each of many loopback clients gets from one server
// in this process. The test sets up the fake device, capture module and server, then connects the
// clients and registers them with one epoll set. A single thread drains them and counts delimiters
// while the test thread sleeps through the interval. That thread alone touches the readers'
// counters until it is joined; only then are rates and CPU time worked out.
const char kDelimiter[] = "\r\n--boundarydonotcross\r\n";

struct Reader {
    int fd = -1;
    u64 bytes = 0;
    u64 parts = 0;
    std::string tail;  // the last bytes of the previous read, to find a split delimiter
};

// Whole seconds plus microseconds as a fraction: 2 s and 500000 us give 2.5.
double seconds(const timeval& tv) {
    return tv.tv_sec + tv.tv_usec / 1e6;
}

TEST(LiveFanoutLoad, OneEpollThreadFeedsManyLiveClients) {
    const int clients = getenv("FANOUT_CLIENTS") ? atoi(getenv("FANOUT_CLIENTS")) : 100;
    const u32 frameBytes = 30000;
    FakeVideoDevice fake;
    fake.setFrameBytes(frameBytes);
    // The fake lives on this stack frame, so the previous device is kept and put back at the end,
    // after the module is uninitialised.
    IVideoDevice* previous = setVideoDevice(&fake);
    UvcProber::getInstance()->setPath(fixturePath("devices-camera-event6.txt"));
    Log::setLevel(0);

    IModule* module = SystemModule::getInstance();
    ASSERT_EQ(RET_SUCCESS, module->init());
    WebCamera server(0, "127.0.0.1");
    ASSERT_EQ(RET_SUCCESS, server.init());
    InetAddr addr;
    ASSERT_EQ(0, server.getListenAddr(addr));
    ASSERT_EQ(0, server.start());

    std::vector<Reader> readers(clients);
    int ep = epoll_create1(0);
    for (int i = 0; i < clients; ++i) {
        readers[i].fd = connectLoopback(addr.port);
        ASSERT_GE(readers[i].fd, 0);
        const char req[] = "GET /live HTTP/1.1\r\n\r\n";
        ASSERT_EQ(static_cast<ssize_t>(sizeof(req) - 1),
                  send(readers[i].fd, req, sizeof(req) - 1, 0));
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The event carries the index into readers, which has its full size before the first
        // client is added.
        ev.data.u32 = static_cast<u32>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, readers[i].fd, &ev);
    }

    std::atomic<bool> done{false};
    std::thread reading([&] {
        std::vector<char> buf(256 * 1024);
        epoll_event evs[64];
        while (!done.load()) {
            // The 100 ms timeout lets the loop notice done even when no data arrives.
            int n = epoll_wait(ep, evs, 64, 100);
            for (int k = 0; k < n; ++k) {
                Reader& r = readers[evs[k].data.u32];
                // One read per event is enough: epoll is level-triggered here, so a socket with
                // bytes left over is reported again.
                ssize_t got = recv(r.fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (got <= 0) continue;
                r.bytes += static_cast<u64>(got);
                std::string chunk = r.tail + std::string(buf.data(), static_cast<size_t>(got));
                for (size_t at = chunk.find(kDelimiter); at != std::string::npos;
                     at = chunk.find(kDelimiter, at + 1)) {
                    ++r.parts;
                }
                // The delimiter has 24 characters and sizeof adds the terminating zero, so 23
                // bytes are kept. That is enough to complete a delimiter split between two reads,
                // yet too short to hold a whole one, which would be counted twice.
                const size_t keep = sizeof(kDelimiter) - 2;
                r.tail = chunk.size() > keep ? chunk.substr(chunk.size() - keep) : chunk;
            }
        }
    });

    ASSERT_EQ(RET_SUCCESS, module->start());
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the measured interval
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    module->stop();
    done = true;
    reading.join();

    std::vector<double> fps;
    u64 total = 0;
    for (const Reader& r : readers) {
        // 75 delimiters over 3.0 seconds make 25 frames per second.
        fps.push_back(r.parts / elapsed);
        total += r.parts;
        close(r.fd);
    }
    std::sort(fps.begin(), fps.end());
    const double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) -
                       seconds(before.ru_utime) - seconds(before.ru_stime);
    printf(
        "clients %d, frame %u bytes: per-client fps min %.1f median %.1f; "
        "%.2f us CPU per delivered client-frame (service and readers together)\n",
        clients, frameBytes, fps.front(), fps[fps.size() / 2], cpu * 1e6 / (total ? total : 1));
    // After the sort the front is the slowest client, so one starved client fails the test however
    // high the median is.
    EXPECT_GE(fps.front(), 25.0);

    close(ep);
    server.stop();
    server.uninit();
    module->uninit();
    setVideoDevice(previous);
}

}  // namespace
