// Faults against the real service (usb-camera-sim, the simulated camera behind the capture):
// the camera unplugged and replugged under ten /live readers, a thousand connections dropped
// or reset mid-request, stalled /live and log readers, a full log folder, a missing or
// read-only snapshot folder, a table of malformed requests, and the orderly stop with clients
// connected. Each test runs the service in a network namespace and a /tmp of its own, each wait
// has a time bound. Needs root (namespaces); skipped with the reason otherwise.
#include <gtest/gtest.h>

#include <vector>

#include "ServiceFaultFixture.h"
#include "ServiceProcess.h"

using namespace reliability;

namespace {

class ServiceFaultTest : public ServiceFaultFixture {
protected:
    void SetUp() override {
        ServiceFaultFixture::SetUp();
        if (IsSkipped()) return;
        writeFile(kRoot + "/www/index.html", "<html>camera</html>\n");
    }
};

TEST_F(ServiceFaultTest, UnplugAndReplugResumesTenLiveStreamsOnTheirConnections) {
    ASSERT_TRUE(service.start());
    std::vector<int> readers;
    for (int i = 0; i < 10; ++i) {
        int fd = liveReader();
        ASSERT_GE(fd, 0) << "reader " << i;
        readers.push_back(fd);
    }
    const int fds = countFds(service.pid());
    const long threads = procStatus(service.pid(), "Threads");
    const long rss = procStatus(service.pid(), "VmRSS");

    service.signal(SIGUSR1);
    // The stream stands still: after what was in flight, nothing more arrives for a while.
    for (int fd : readers) readFor(fd, 300, 1 << 24);
    for (int fd : readers) EXPECT_FALSE(readUntilCount(fd, kBoundary, 2, 700));
    service.signal(SIGUSR2);
    for (size_t i = 0; i < readers.size(); ++i) {
        EXPECT_TRUE(readUntilCount(readers[i], kBoundary, 5, 15000)) << "reader " << i;
    }
    EXPECT_TRUE(waitFor([&] { return countFds(service.pid()) == fds; }, 5000))
        << countFds(service.pid()) << " descriptors, " << fds << " before";
    EXPECT_TRUE(waitFor([&] { return procStatus(service.pid(), "Threads") == threads; }, 5000))
        << procStatus(service.pid(), "Threads") << " threads, " << threads << " before";
    EXPECT_LT(procStatus(service.pid(), "VmRSS"), rss + 8 * 1024) << "kB resident";
    for (int fd : readers) close(fd);
    EXPECT_EQ(0, service.stop());
}

TEST_F(ServiceFaultTest, ThousandConnectionsDroppedOrResetMidRequest) {
    ASSERT_TRUE(service.start());
    const int fds = countFds(service.pid());
    const std::string partial = "GET /camera?focus=1 HTTP/1.1\r\nHost: x";
    for (int i = 0; i < 1000; ++i) {
        int fd = connectTo(HTTP_PORT);
        ASSERT_GE(fd, 0) << "connection " << i;
        if (i % 4 == 1) sendAll(fd, partial.substr(0, static_cast<size_t>(i) % partial.size()));
        if (i % 4 == 2) sendAll(fd, "GET /live HTTP/1.1\r\n\r\n");
        if (i % 2 == 1) {
            // A reset instead of an orderly close.
            struct linger lg = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        }
        close(fd);
    }
    EXPECT_TRUE(measureAnswers());
    // At most the count before: the baseline may still hold the start-up check's connection.
    EXPECT_TRUE(waitFor([&] { return countFds(service.pid()) <= fds; }, 10000))
        << countFds(service.pid()) << " descriptors, " << fds << " before";
    EXPECT_EQ(0, service.stop());
}

TEST_F(ServiceFaultTest, StalledLiveAndLogReadersKeepMemoryBoundedAndOthersServed) {
    ASSERT_TRUE(service.start());
    // Small receive buffers so that the stalled peers stop taking bytes soon.
    int stalledLive = connectTo(HTTP_PORT);
    ASSERT_GE(stalledLive, 0);
    int small = 4096;
    setsockopt(stalledLive, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sendAll(stalledLive, "GET /live HTTP/1.1\r\n\r\n");
    int stalledLog = connectTo(LOG_PORT);
    ASSERT_GE(stalledLog, 0);
    setsockopt(stalledLog, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    int reader = liveReader();
    ASSERT_GE(reader, 0);
    const long rss = procStatus(service.pid(), "VmRSS");
    // Five seconds of stream for the reader while the two stalled ones take nothing; requests
    // for the log make lines for the stalled log reader.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int frames = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (readUntilCount(reader, kBoundary, 1, 1000)) ++frames;
        request("GET /nothing-here HTTP/1.1\r\n\r\n", 100);
    }
    EXPECT_GT(frames, 20);  // 25 frames a second
    EXPECT_TRUE(measureAnswers());
    EXPECT_LT(procStatus(service.pid(), "VmRSS"), rss + 16 * 1024) << "kB resident";
    close(stalledLive);
    close(stalledLog);
    close(reader);
    EXPECT_EQ(0, service.stop());
}

TEST_F(ServiceFaultTest, FullLogFolderLeavesTheServiceServing) {
    ASSERT_TRUE(service.start());
    // Fill /tmp (the log folder) to the last block.
    {
        int fd = open("/tmp/filler", O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        std::string block(1 << 16, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        while (write(fd, block.data(), 1) > 0) {
        }
        close(fd);
    }
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(measureAnswers()) << i;
    int reader = liveReader();
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(readUntilCount(reader, kBoundary, 10, 5000));
    EXPECT_NE(
        std::string::npos,
        request("GET /index.html HTTP/1.1\r\n\r\n", 5000, "</html>").find("<html>camera</html>"));
    close(reader);
    EXPECT_TRUE(service.alive());
    unlink("/tmp/filler");
    EXPECT_EQ(0, service.stop());
}

TEST_F(ServiceFaultTest, MissingOrReadOnlySnapshotFolderIsAnsweredAndServingGoesOn) {
    ASSERT_TRUE(service.start());
    const std::string dir = kRoot + "/camera";
    ASSERT_EQ(0, rmdir(dir.c_str()));
    std::string got = request("GET /snap?filename=a.jpg HTTP/1.1\r\n\r\n", 10000, "\xff\xd9");
    EXPECT_EQ(0u, got.find("HTTP/1.")) << got.substr(0, 200);
    EXPECT_TRUE(measureAnswers());

    makeDirs(dir);
    ASSERT_EQ(0, mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr));
    ASSERT_EQ(0, mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr));
    got = request("GET /snap?filename=b.jpg HTTP/1.1\r\n\r\n", 10000, "\xff\xd9");
    EXPECT_EQ(0u, got.find("HTTP/1.")) << got.substr(0, 200);
    struct stat st;
    EXPECT_NE(0, stat((dir + "/b.jpg").c_str(), &st));
    EXPECT_TRUE(measureAnswers());
    int reader = liveReader();
    EXPECT_GE(reader, 0);
    if (reader >= 0) close(reader);
    umount(dir.c_str());
    EXPECT_EQ(0, service.stop());
}

TEST_F(ServiceFaultTest, MalformedOversizedAndTruncatedRequestsCloseCleanlyOrAreAnswered) {
    ASSERT_TRUE(service.start());
    const std::string big(100000, 'a');
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"empty line", "\r\n\r\n"},
        {"binary", std::string("\x00\xff\x01\x80GET", 7)},
        {"no version", "GET /camera?focus=1\r\n\r\n"},
        {"bad method", "FROB /camera HTTP/1.1\r\n\r\n"},
        {"bad version", "GET /camera HTTP/9.x\r\n\r\n"},
        {"space in path", "GET /cam era HTTP/1.1\r\n\r\n"},
        {"oversized URL", "GET /camera?focus=1&x=" + big + " HTTP/1.1\r\n\r\n"},
        {"oversized header", "GET /camera?focus=1 HTTP/1.1\r\nX: " + big + "\r\n\r\n"},
        {"many headers", "GET /camera?focus=1 HTTP/1.1\r\n" + std::string(3000, 'h') + "\r\n"},
        {"truncated head", "GET /camera?focus=1 HTTP/1.1\r\nHost"},
        {"truncated body", "POST /camera HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc"},
        {"negative length", "POST /camera HTTP/1.1\r\nContent-Length: -5\r\n\r\n"},
        {"huge length", "POST /camera HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n"},
        {"two lengths", "POST /camera HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"},
        {"bad chunked", "POST /camera HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
        {"traversal", "GET /../../../etc/passwd HTTP/1.1\r\n\r\n"},
        {"encoded traversal", "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n\r\n"},
        {"absolute URL", "GET http://127.0.0.1:8329/camera?focus=1 HTTP/1.1\r\n\r\n"},
        {"star", "OPTIONS * HTTP/1.1\r\n\r\n"},
        {"long file name", "GET /snap?filename=" + std::string(1500, 'n') + " HTTP/1.1\r\n\r\n"},
        {"slash file name", "GET /snap?filename=../../x.jpg HTTP/1.1\r\n\r\n"},
        {"directory", "GET / HTTP/1.1\r\n\r\n"},
        {"pipelined", "GET /camera?focus=1 HTTP/1.1\r\n\r\nGET /live HTTP/1.1\r\n\r\n"},
    };
    for (const auto& row : rows) {
        int fd = connectTo(HTTP_PORT);
        ASSERT_GE(fd, 0) << row.first;
        sendAll(fd, row.second);
        // Truncated requests wait for the rest: the client gives up by closing its side.
        if (std::string(row.first).find("truncated") != std::string::npos) shutdown(fd, SHUT_WR);
        // Closed, or an answer's head, within the bound.
        bool closed = false;
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!closed && std::chrono::steady_clock::now() < end) {
            got += readFor(fd, 20, 1 << 24, &closed);
            if (got.find("HTTP/1.") == 0 && got.find("\r\n\r\n") != std::string::npos) break;
        }
        EXPECT_TRUE(closed || got.find("HTTP/1.") == 0) << row.first << ": " << got.substr(0, 80);
        close(fd);
        ASSERT_TRUE(service.alive()) << row.first;
        EXPECT_TRUE(measureAnswers()) << "after " << row.first;
    }
    struct stat st;
    EXPECT_NE(0, stat("/tmp/run/mountd/mmcblk0p1/x.jpg", &st));
    EXPECT_EQ(0, service.stop());
}

// The orderly stop with a /live reader, a log reader, a half-sent request and an idle
// connection open: every module stops, the process ends with 0 (a sanitizer build ends with
// another status when LeakSanitizer or AddressSanitizer reports).
TEST_F(ServiceFaultTest, OrderlyStopWithClientsConnectedFreesEverything) {
    ASSERT_TRUE(service.start());
    int live = liveReader();
    ASSERT_GE(live, 0);
    int log = connectTo(LOG_PORT);
    ASSERT_GE(log, 0);
    int half = connectTo(HTTP_PORT);
    ASSERT_GE(half, 0);
    sendAll(half, "GET /camera?fo");
    int idle = connectTo(HTTP_PORT);
    ASSERT_GE(idle, 0);
    int stalled = connectTo(HTTP_PORT);
    ASSERT_GE(stalled, 0);
    sendAll(stalled, "GET /live HTTP/1.1\r\n\r\n");
    readFor(live, 300, 1 << 24);
    EXPECT_EQ(0, service.stop(30000));
    const std::string out = ServiceProcess::output();
    EXPECT_EQ(std::string::npos, out.find("LeakSanitizer")) << out;
    EXPECT_EQ(std::string::npos, out.find("AddressSanitizer")) << out;
    EXPECT_EQ(std::string::npos, out.find("ThreadSanitizer")) << out;
    EXPECT_NE(std::string::npos, out.find("usb-camera-sim: stopped")) << out;
    // The connections were closed by the service.
    bool closed = false;
    readFor(live, 2000, 1 << 26, &closed);
    EXPECT_TRUE(closed);
    for (int fd : {live, log, half, idle, stalled}) close(fd);
}

}  // namespace
