// The real service (usb-camera-sim) at the edges of its connections: running out of
// descriptors on both ports with a lowered limit and coming back the moment the flood has
// gone, and idle connections closed by the 30 s request time-out while a /live stream stays. A
// /live reader on its own thread counts frames throughout. Each test runs the service in a
// network namespace and a /tmp of its own, each wait has a time bound. Needs root
// (namespaces); skipped with the reason otherwise.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "ServiceFaultFixture.h"
#include "ServiceProcess.h"

using namespace reliability;

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Reads a /live connection on a thread of its own and counts the frames (boundaries) seen.
class LiveCounter {
public:
    explicit LiveCounter(int fd) : m_fd(fd), m_thread([this] { run(); }) {}
    ~LiveCounter() {
        m_bStop = true;
        m_thread.join();
        close(m_fd);
    }
    int frames() const { return m_nFrames.load(); }

private:
    void run() {
        std::string tail;
        while (!m_bStop.load()) {
            std::string got = readFor(m_fd, 50, 1 << 20);
            if (got.empty()) continue;
            tail += got;
            size_t from = 0;
            size_t at;
            while ((at = tail.find(kBoundary, from)) != std::string::npos) {
                ++m_nFrames;
                from = at + kBoundary.size();
            }
            // Keep only what could be the start of a boundary cut by the read.
            const size_t keep = std::min(tail.size() - from, kBoundary.size() - 1);
            tail.erase(0, tail.size() - keep);
        }
    }

    int m_fd;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nFrames{0};
    std::thread m_thread;  // last: starts once the members above exist
};

// Frames per second between two samples of a counter.
double fps(int framesBefore, int framesAfter, long ms) {
    return ms > 0 ? (framesAfter - framesBefore) * 1000.0 / ms : 0;
}

class ConnectionEdgeFaultTest : public ServiceFaultFixture {
protected:
    void TearDown() override {
        for (int fd : fds) close(fd);
        ServiceFaultFixture::TearDown();
    }
    // A connection closed by the test's TearDown; -1 when the connect failed.
    int open(int port) {
        int fd = connectTo(port);
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }
    // Reads until text arrives (true) or timeoutMs passes.
    static bool readsText(int fd, const std::string& text, int timeoutMs) {
        std::string got;
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        bool closed = false;
        while (!closed && Clock::now() < end && got.find(text) == std::string::npos) {
            got += readFor(fd, 20, 1 << 20, &closed);
        }
        return got.find(text) != std::string::npos;
    }
    static bool isClosed(int fd) {
        char c;
        return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }

    std::vector<int> fds;
};

const std::string kMeasureRequest = "GET /camera?focus=1 HTTP/1.1\r\n\r\n";
const std::string kMeasureEnd = "\"}";

TEST_F(ConnectionEdgeFaultTest, DescriptorsRunOutOnBothPortsAndServingResumesAtOnce) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "UndefinedBehaviorSanitizer's vptr check opens a pipe on a type-cache miss; "
                    "with every descriptor taken that fails and is reported as an invalid object";
#endif
    const int kLimit = 256;
    service.setFileLimit(kLimit);
    ASSERT_TRUE(service.start());
    const int liveFd = liveReader();
    ASSERT_GE(liveFd, 0);
    LiveCounter live(liveFd);
    const int logBefore = open(LOG_PORT);  // a log client from before the flood
    ASSERT_GE(logBefore, 0);
    const int earlyHttp = open(HTTP_PORT);  // connected before, asks while descriptors are out
    ASSERT_GE(earlyHttp, 0);

    // Idle connections on both ports until the service holds every descriptor it may (a
    // descriptor it opens for a moment may end the loop one early), then a few more that wait
    // in the backlogs.
    const auto floodStart = Clock::now();
    const int framesAtStart = live.frames();
    std::vector<int> flood;
    // The fewest over 100 ms: a count taken while the service holds a descriptor for a moment
    // (an accept reads the kernel's buffer settings) would make every paced wait below time out.
    int fdsBefore = countFds(service.pid());
    for (int i = 0; i < 20; ++i) {
        usleep(5000);
        fdsBefore = std::min(fdsBefore, countFds(service.pid()));
    }
    for (int i = 0; i < kLimit && countFds(service.pid()) < kLimit; ++i) {
        for (int port : {HTTP_PORT, LOG_PORT}) {
            int fd = connectTo(port);
            ASSERT_GE(fd, 0) << "flood connection " << flood.size();
            flood.push_back(fd);
        }
        // Paced by the service's accepts, so that the backlogs keep room for the clients below.
        const int accepted = fdsBefore + static_cast<int>(flood.size());
        waitFor([&] { return countFds(service.pid()) >= std::min(accepted, kLimit); }, 500);
    }
    for (int i = 0; i < 4; ++i) {
        for (int port : {HTTP_PORT, LOG_PORT}) {
            int fd = connectTo(port);
            ASSERT_GE(fd, 0) << "flood connection past the limit " << i;
            flood.push_back(fd);
        }
    }
    ASSERT_TRUE(waitFor([&] { return countFds(service.pid()) == kLimit; }, 5000))
        << countFds(service.pid()) << " descriptors after " << flood.size() << " connections";
    // Clients waiting in the backlogs: requests sent, a log client.
    std::vector<int> waitingHttp;
    for (int i = 0; i < 3; ++i) {
        int fd = open(HTTP_PORT);
        ASSERT_GE(fd, 0) << "waiting client " << i;
        ASSERT_TRUE(sendAll(fd, kMeasureRequest));
        waitingHttp.push_back(fd);
    }
    const int waitingLog = open(LOG_PORT);
    ASSERT_GE(waitingLog, 0);

    // Out of descriptors: the waiting ones get nothing, the connections the service holds are
    // served, and the error reached the log client that was there before.
    EXPECT_EQ("", readFor(waitingHttp[0], 1000, 1 << 10));
    ASSERT_TRUE(sendAll(earlyHttp, kMeasureRequest));
    EXPECT_TRUE(readsText(earlyHttp, kMeasureEnd, 2000));
    EXPECT_TRUE(readsText(logBefore, "accept error: Too many open files", 3000));
    const long floodMs = msSince(floodStart);
    const int framesAtFlood = live.frames();

    // The flood goes; the waiting clients are answered at once.
    for (int fd : flood) close(fd);
    const auto freed = Clock::now();
    for (size_t i = 0; i < waitingHttp.size(); ++i) {
        EXPECT_TRUE(readsText(waitingHttp[i], kMeasureEnd, 2000)) << "waiting client " << i;
    }
    EXPECT_TRUE(readsText(waitingLog, "accepting again after ", 2000));
    const long answeredMs = msSince(freed);
    EXPECT_LT(answeredMs, 1500);
    // New clients too.
    const auto fresh = Clock::now();
    EXPECT_TRUE(measureAnswers());
    const int logAfter = open(LOG_PORT);
    ASSERT_GE(logAfter, 0);
    readFor(logAfter, 100, 1 << 16);
    {
        // A reset request makes a warning line for the log clients.
        int fd = connectTo(HTTP_PORT);
        ASSERT_GE(fd, 0);
        sendAll(fd, "GET /camera?focus=1 HTTP/1.1\r\nHost: x");
        struct linger lg = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        close(fd);
    }
    EXPECT_TRUE(readsText(logAfter, "\n", 3000));
    const long freshMs = msSince(fresh);
    const int framesAtEnd = live.frames();
    const long totalMs = msSince(floodStart);

    const double floodFps = fps(framesAtStart, framesAtFlood, floodMs);
    const double totalFps = fps(framesAtStart, framesAtEnd, totalMs);
    fprintf(stderr,
            "%zu flood connections; waiting clients answered %ld ms after the flood closed; new "
            "clients served in %ld ms; /live %.1f fps while flooded (%ld ms), %.1f fps over "
            "%ld ms\n",
            flood.size(), answeredMs, freshMs, floodFps, floodMs, totalFps, totalMs);
    EXPECT_GT(floodFps, 20.0);
    EXPECT_GT(totalFps, 20.0);
    EXPECT_TRUE(service.alive());
    EXPECT_EQ(0, service.stop());
}

// Runs for the real 30 s bound.
TEST_F(ConnectionEdgeFaultTest, IdleConnectionsAreClosedAfterThirtySecondsALiveStreamStays) {
    const int kIdle = 2000;
    ASSERT_TRUE(service.start());
    const int liveFd = liveReader();
    ASSERT_GE(liveFd, 0);
    LiveCounter live(liveFd);
    const int logClient = open(LOG_PORT);
    ASSERT_GE(logClient, 0);
    // Once the log client has been accepted, the fewest descriptors over 100 ms (a connection
    // the service is closing may still be counted for a moment).
    ASSERT_TRUE(waitFor(
        [] {
            return request("GET /state HTTP/1.1\r\n\r\n", 2000, "}").find("\"log\":1}") !=
                   std::string::npos;
        },
        5000));
    int beforeAnswer = countFds(service.pid());
    for (int i = 0; i < 20; ++i) {
        usleep(5000);
        beforeAnswer = std::min(beforeAnswer, countFds(service.pid()));
    }
    const int answered = open(HTTP_PORT);
    ASSERT_GE(answered, 0);
    ASSERT_TRUE(sendAll(answered, kMeasureRequest));
    ASSERT_TRUE(readsText(answered, kMeasureEnd, 2000));
    // The service closes a text answer's connection that its peer keeps open within seconds.
    ASSERT_TRUE(waitFor([&] { return countFds(service.pid()) <= beforeAnswer; }, 5000));
    EXPECT_TRUE(isClosed(answered));
    const int baseFds = countFds(service.pid());
    const long rssBefore = procStatus(service.pid(), "VmRSS");

    const auto first = Clock::now();
    const int framesAtStart = live.frames();
    // A head whose announced body never comes. Opened first, so that its descriptor in the
    // service stays below 1024 (readiness waits on higher ones are another matter).
    const int bodyless = open(HTTP_PORT);
    ASSERT_GE(bodyless, 0);
    ASSERT_TRUE(sendAll(bodyless, "POST /camera?focus=1 HTTP/1.1\r\nContent-Length: 9\r\n\r\n"));
    std::vector<int> idle;
    while (idle.size() < static_cast<size_t>(kIdle)) {
        // In batches that fit the backlog, so that no connect waits for a SYN to be sent again.
        for (int i = 0; i < 16 && idle.size() < static_cast<size_t>(kIdle); ++i) {
            int fd = open(HTTP_PORT);
            ASSERT_GE(fd, 0) << "idle connection " << idle.size();
            idle.push_back(fd);
        }
        const int want = baseFds + 1 + static_cast<int>(idle.size());
        ASSERT_TRUE(waitFor([&] { return countFds(service.pid()) >= want; }, 5000))
            << countFds(service.pid()) << " descriptors, " << want << " expected";
    }
    const long connectMs = msSince(first);
    ASSERT_TRUE(waitFor([&] { return countFds(service.pid()) == baseFds + kIdle + 1; }, 10000))
        << countFds(service.pid()) << " descriptors, " << baseFds << " before; connects took "
        << connectMs << " ms";
    const long rssIdle = procStatus(service.pid(), "VmRSS");

    // Closed by the service once the bound has passed, not before.
    ASSERT_TRUE(waitFor([&] { return countFds(service.pid()) == baseFds; }, 45000))
        << countFds(service.pid()) << " descriptors, " << baseFds << " before";
    const long closedMs = msSince(first);
    EXPECT_GE(closedMs, 30000);
    EXPECT_LT(closedMs, 30000 + connectMs + 3000);
    const long rssAfter = procStatus(service.pid(), "VmRSS");
    int closed = 0;
    for (int fd : idle) closed += isClosed(fd) ? 1 : 0;
    EXPECT_EQ(kIdle, closed);
    EXPECT_TRUE(isClosed(bodyless));

    EXPECT_TRUE(measureAnswers());
    const double liveFps = fps(framesAtStart, live.frames(), msSince(first));
    fprintf(stderr,
            "%d idle connections: VmRSS %ld kB before, %ld kB with them, %ld kB after they were "
            "closed %ld ms after the first connect (connects took %ld ms); /live %.1f fps\n",
            kIdle, rssBefore, rssIdle, rssAfter, closedMs, connectMs, liveFps);
    EXPECT_GT(liveFps, 20.0);
    readFor(logClient, 100, 1 << 20);
    EXPECT_FALSE(isClosed(logClient));  // the log server has no request time-out
    EXPECT_EQ(0, service.stop());
}

}  // namespace
