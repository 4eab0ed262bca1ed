// Big and odd files and half-closed clients against the real service (usb-camera-sim): a big
// file fetched by twenty clients while a /live reader and small requests are served, with the
// service's memory bounded; a FIFO and devices in the web root refused without blocking; a
// client that shuts down its sending side after the request gets the whole file, a snapshot,
// a text answer and a live stream. Each test runs the service in a network namespace and a
// /tmp of its own, each wait has a time bound. Needs root (namespaces); skipped otherwise.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ServiceFaultFixture.h"
#include "ServiceProcess.h"

using namespace reliability;

namespace {

const std::string kWww = kRoot + "/www";

std::string fileHeader(const std::string& type, long long size) {
    return "HTTP/1.0 200 OK\r\nConnection: close\r\nCache-Control: no-store, no-cache, "
           "must-revalidate, pre-check=0, post-check=0, max-age=0\r\nExpires: Mon, 3 Jan 2000 "
           "12:34:56 GMT\r\nContent-type: " +
           type + "\r\nServer: MJPG-Streamer\r\nContent-Length: " + std::to_string(size) +
           "\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n\r\n";
}

std::string marker(char seed, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31 + i / 101);
    return s;
}

// Bounds of this machine's sanitizer builds, whose instrumentation costs memory and time of
// its own: memory beyond the service's own (kB) and the slowest small request (ms).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kSlackKb = 32 * 1024;
constexpr long long kSmallRequestMs = 2000;
#else
constexpr long kSlackKb = 4 * 1024;
constexpr long long kSmallRequestMs = 500;
#endif

long long msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t)
        .count();
}

// Milliseconds until the answer of path has arrived up to its end text, -1 when it did not
// within timeoutMs.
long long timedFetch(const std::string& path, const std::string& end, int timeoutMs) {
    const auto asked = std::chrono::steady_clock::now();
    int fd = connectTo(HTTP_PORT);
    if (fd < 0) return -1;
    sendAll(fd, "GET " + path + " HTTP/1.1\r\n\r\n");
    std::string got;
    while (got.find(end) == std::string::npos && msSince(asked) < timeoutMs) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return got.find(end) != std::string::npos ? msSince(asked) : -1;
}

class FileAndHalfCloseFaultTest : public ServiceFaultFixture {
protected:
    void SetUp() override {
        ServiceFaultFixture::SetUp();
        if (IsSkipped()) return;
        writeFile(kWww + "/index.html", "<html>camera</html>\n");
    }
    // A client that has sent the request for path and shut down its sending side.
    static int halfClosedRequest(const std::string& path) {
        int fd = connectTo(HTTP_PORT);
        if (fd < 0) return -1;
        sendAll(fd, "GET " + path + " HTTP/1.0\r\n\r\n");
        shutdown(fd, SHUT_WR);
        return fd;
    }
};

// A sparse file of 64 MiB (only its first and last bytes hold data; the private /tmp is
// smaller than that) asked for by twenty clients that do not read at first, then read through
// by five of them while a /live reader keeps its rate and /index.html is answered quickly.
TEST_F(FileAndHalfCloseFaultTest, BigFileToTwentyClientsKeepsMemoryBoundedAndOthersServed) {
    const long long size = 64LL << 20;
    const std::string head = marker('h', 100000);
    const std::string tail = marker('t', 100000);
    {
        int fd = open((kWww + "/big.jpg").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ftruncate(fd, size));
        ASSERT_EQ(static_cast<ssize_t>(head.size()), pwrite(fd, head.data(), head.size(), 0));
        ASSERT_EQ(static_cast<ssize_t>(tail.size()),
                  pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())));
        close(fd);
    }
#if defined(__SANITIZE_ADDRESS__)
    // Freed pieces would wait in the address checker's quarantine and count as resident.
    const char* asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS",
           ((asan != nullptr ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=4")
               .c_str(),
           1);
#endif
    ASSERT_TRUE(service.start());
    int live = liveReader();
    ASSERT_GE(live, 0);
    const long rss = procStatus(service.pid(), "VmRSS");

    const std::string header = fileHeader("image/jpeg", size);
    std::vector<int> clients;
    for (int i = 0; i < 20; ++i) {
        int fd = connectTo(HTTP_PORT);
        ASSERT_GE(fd, 0) << "client " << i;
        sendAll(fd, "GET /big.jpg HTTP/1.1\r\n\r\n");
        clients.push_back(fd);
    }
    // Every client has its header waiting: all twenty answers have begun.
    for (size_t i = 0; i < clients.size(); ++i) {
        EXPECT_TRUE(waitFor(
            [&] {
                char buf[1024];
                ssize_t n = recv(clients[i], buf, sizeof(buf), MSG_PEEK | MSG_DONTWAIT);
                return n >= static_cast<ssize_t>(header.size()) &&
                       std::string(buf, header.size()) == header;
            },
            5000))
            << "client " << i;
    }
    const long stalledRss = procStatus(service.pid(), "VmRSS");
    fprintf(stderr, "VmRSS %ld kB before, %ld kB with 20 stalled big-file answers\n", rss,
            stalledRss);
    EXPECT_LT(stalledRss, rss + 20 * 256 + kSlackKb) << "kB resident";

    // Five clients read their whole answer on a thread of their own; the others are closed.
    for (size_t i = 5; i < clients.size(); ++i) close(clients[i]);
    clients.resize(5);
    std::atomic<int> done{0};
    std::atomic<long> maxRss{stalledRss};
    std::vector<std::string> firsts(clients.size());
    std::vector<std::string> lasts(clients.size());
    std::vector<long long> lengths(clients.size(), 0);
    std::atomic<int> frames{0};
    std::thread readers([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        std::vector<bool> finished(clients.size(), false);
        size_t left = clients.size();
        std::vector<char> buf(1 << 20);
        std::string stream;  // the live stream's last bytes, to find boundaries across reads
        while (left > 0 && std::chrono::steady_clock::now() < end) {
            std::vector<pollfd> p = {{live, POLLIN, 0}};
            for (size_t i = 0; i < clients.size(); ++i) {
                if (!finished[i]) p.push_back({clients[i], POLLIN, 0});
            }
            if (poll(p.data(), p.size(), 100) <= 0) continue;
            for (const pollfd& e : p) {
                if (!(e.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = recv(e.fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n <= 0) continue;
                if (e.fd == live) {
                    stream.append(buf.data(), static_cast<size_t>(n));
                    size_t at = 0;
                    while ((at = stream.find(kBoundary, at)) != std::string::npos) {
                        ++frames;
                        at += kBoundary.size();
                        stream.erase(0, at);
                        at = 0;
                    }
                    if (stream.size() > kBoundary.size()) {
                        stream.erase(0, stream.size() - kBoundary.size());
                    }
                    continue;
                }
                size_t i = 0;
                while (clients[i] != e.fd) ++i;
                const size_t want = header.size() + head.size();
                if (firsts[i].size() < want) {
                    firsts[i].append(buf.data(),
                                     std::min(static_cast<size_t>(n), want - firsts[i].size()));
                }
                lasts[i].append(buf.data(), static_cast<size_t>(n));
                if (lasts[i].size() > tail.size()) lasts[i].erase(0, lasts[i].size() - tail.size());
                lengths[i] += n;
                if (lengths[i] >= static_cast<long long>(header.size()) + size) {
                    finished[i] = true;
                    --left;
                    ++done;
                }
            }
            const long r = procStatus(service.pid(), "VmRSS");
            if (r > maxRss.load()) maxRss = r;
        }
    });
    // Meanwhile: how long a small request waits.
    const auto began = std::chrono::steady_clock::now();
    long long slowest = 0;
    int small = 0;
    while (done.load() < static_cast<int>(clients.size()) && msSince(began) < 120000) {
        const long long ms = timedFetch("/index.html", "</html>\n", 5000);
        EXPECT_GE(ms, 0) << "small request " << small;
        slowest = std::max(slowest, ms);
        ++small;
    }
    const long long took = msSince(began);
    readers.join();
    fprintf(stderr,
            "5 x %lld bytes in %lld ms; %d live frames; slowest of %d small requests %lld ms; "
            "VmRSS at most %ld kB\n",
            size, took, frames.load(), small, slowest, maxRss.load());
    EXPECT_EQ(static_cast<int>(clients.size()), done.load());
    for (size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(static_cast<long long>(header.size()) + size, lengths[i]) << "client " << i;
        EXPECT_TRUE(firsts[i] == header + head) << "client " << i;
        EXPECT_TRUE(lasts[i] == tail) << "client " << i;
        close(clients[i]);
    }
    // 25 frames a second while the file goes out, with slack for a loaded machine.
    if (took >= 1000) {
        EXPECT_GE(frames.load() * 1000 / took, 15) << frames.load() << " in " << took << " ms";
    }
    EXPECT_LT(slowest, kSmallRequestMs) << "ms for a small request";
    EXPECT_LT(maxRss.load(), rss + 20 * 256 + kSlackKb) << "kB resident";
    close(live);
    EXPECT_EQ(0, service.stop());
}

TEST_F(FileAndHalfCloseFaultTest, FifoAndDevicesInTheWebRootAreRefusedWithoutBlocking) {
    ASSERT_EQ(0, mkfifo((kWww + "/pipe.html").c_str(), 0644));
    ASSERT_EQ(0, symlink("/dev/zero", (kWww + "/zero.jpg").c_str()));
    ASSERT_EQ(0, symlink("/dev/null", (kWww + "/null.txt").c_str()));
    makeDirs(kWww + "/dir.html");
    ASSERT_TRUE(service.start());
    int live = liveReader();
    ASSERT_GE(live, 0);
    for (const char* path : {"/pipe.html", "/zero.jpg", "/null.txt", "/dir.html"}) {
        int fd = connectTo(HTTP_PORT);
        ASSERT_GE(fd, 0) << path;
        sendAll(fd, std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
        bool closed = false;
        const std::string got = readFor(fd, 3000, 1 << 20, &closed);
        EXPECT_TRUE(closed) << path;
        EXPECT_EQ("", got.substr(0, 80)) << path;
        close(fd);
        EXPECT_TRUE(measureAnswers()) << "after " << path;
    }
    EXPECT_TRUE(readUntilCount(live, kBoundary, 10, 5000));
    close(live);
    EXPECT_EQ(0, service.stop());
}

// Clients that send their request and shut down their sending side (as nc -N does): the whole
// file and then the close, a snapshot, a text answer and the close, a live stream that goes on.
TEST_F(FileAndHalfCloseFaultTest, HalfClosedClientsGetTheirWholeAnswers) {
    const std::string content = marker('c', 1000000);
    writeFile(kWww + "/million.txt", content);
    ASSERT_TRUE(service.start());

    int fd = halfClosedRequest("/million.txt");
    ASSERT_GE(fd, 0);
    bool closed = false;
    std::string got = readFor(fd, 10000, 1 << 21, &closed);
    close(fd);
    const std::string want = fileHeader("text/plain", 1000000) + content;
    fprintf(stderr, "half-closed client: %zu of %zu bytes, closed by the service: %d\n", got.size(),
            want.size(), closed);
    EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes";
    EXPECT_TRUE(closed);

    fd = halfClosedRequest("/snap?filename=h.jpg");
    ASSERT_GE(fd, 0);
    got.clear();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.find("\xff\xd9") == std::string::npos && std::chrono::steady_clock::now() < end) {
        got += readFor(fd, 50, 1 << 22);
    }
    close(fd);
    EXPECT_EQ(0u, got.find("HTTP/1.0 200 OK\r\n")) << got.substr(0, 80);
    EXPECT_NE(std::string::npos, got.find("Filename: h.jpg\r\n"));
    EXPECT_NE(std::string::npos, got.find("\xff\xd9"));

    fd = halfClosedRequest("/camera?focus=1");
    ASSERT_GE(fd, 0);
    got = readFor(fd, 5000, 1 << 16, &closed);
    close(fd);
    EXPECT_NE(std::string::npos, got.find("{\"measure\":\"")) << got;
    EXPECT_TRUE(closed);

    fd = halfClosedRequest("/live");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(readUntilCount(fd, kBoundary, 25, 10000));
    close(fd);
    EXPECT_TRUE(measureAnswers());
    EXPECT_EQ(0, service.stop());
}

}  // namespace
