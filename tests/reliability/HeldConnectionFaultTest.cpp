// The real service (usb-camera-sim) against peers that would make it hold connections for ever
// or lose their request: text and file answers whose peers keep the connection open at a
// descriptor limit of 256, 2,000 snapshots asked for while the camera is unplugged whose peers
// close or half-close, and requests written in two pieces with a pause between them. Each test runs
// the service in a network namespace and a /tmp of its own; each wait has a time bound. Needs root
// (namespaces); skipped with the reason otherwise.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "ServiceProcess.h"

using namespace reliability;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kMeasureRequest = "GET /camera?focus=1 HTTP/1.1\r\n\r\n";
const std::string kMeasureEnd = "\"}";
const std::string kUnavailableEnd = "try it again\n";  // the 503 answer's last bytes
const int kLingerMs = 2000;      // the service's wait for the peer's end after a text answer
const int kSnapBoundMs = 30000;  // the service's bound of a snapshot's first frame

long msSince(Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

class HeldConnectionFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_UNDER_EMULATION("the service's threads and namespaces under user-mode emulation");
        std::string why;
        if (!isolateProcess(why)) GTEST_SKIP() << "no namespace of its own: " << why;
        makeDirs(kRoot + "/www");
        makeDirs(kRoot + "/camera");
    }
    void TearDown() override {
        for (int fd : fds) close(fd);
        if (HasFailure()) {
            const std::string out = ServiceProcess::output();
            fprintf(stderr, "service output (%zu bytes), its end:\n%s\n", out.size(),
                    out.substr(out.size() > 4096 ? out.size() - 4096 : 0).c_str());
        }
    }
    // A connection closed by TearDown; -1 when the connect failed.
    int open(int port) {
        int fd = connectTo(port);
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }
    enum class Outcome { ANSWERED, UNAVAILABLE, CLOSED, NOTHING };
    // Reads until the answer's last bytes arrive (or those of the 503 answer of a service out
    // of descriptors), the service closes, or timeoutMs passes.
    static Outcome readAnswer(int fd, const std::string& end, int timeoutMs) {
        std::string got;
        const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        bool closed = false;
        auto has = [&](const std::string& s) { return got.find(s) != std::string::npos; };
        while (!closed && Clock::now() < until && !has(end) && !has(kUnavailableEnd)) {
            got += readFor(fd, 20, 1 << 20, &closed);
        }
        if (has(end)) return Outcome::ANSWERED;
        if (has(kUnavailableEnd) && got.compare(0, 12, "HTTP/1.1 503") == 0) {
            return Outcome::UNAVAILABLE;
        }
        return closed ? Outcome::CLOSED : Outcome::NOTHING;
    }
    // Reads until text arrives (true), or the service closes or timeoutMs passes first.
    static bool readsText(int fd, const std::string& text, int timeoutMs) {
        return readAnswer(fd, text, timeoutMs) == Outcome::ANSWERED;
    }
    // The service's end has arrived on fd (an orderly close, not a reset).
    static bool isClosed(int fd) {
        char c;
        return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }
    static bool isOpenAndQuiet(int fd) {
        char c;
        return recv(fd, &c, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    static bool cameraOnline() {
        return request("GET /state HTTP/1.1\r\n\r\n", 3000, "}").find("\"online\":true") !=
               std::string::npos;
    }
    // The fewest descriptors the service holds over 100 ms (an accept holds one for a moment).
    int quietFdCount() const {
        int n = countFds(service.pid());
        for (int i = 0; i < 20; ++i) {
            usleep(5000);
            n = std::min(n, countFds(service.pid()));
        }
        return n;
    }

    ServiceProcess service;
    std::vector<int> fds;
};

// 256 peers that read their answer and keep the connection open, at a descriptor limit of 256,
// first of the measurement, then of a file: the service closes each connection LINGER after
// its answer, so the later peers, and a new client after them, are served within seconds
// instead of being locked out.
TEST_F(HeldConnectionFaultTest, KeptOpenAnswersDoNotLockNewClientsOut) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "UndefinedBehaviorSanitizer's vptr check opens a pipe on a type-cache miss; "
                    "with every descriptor taken that fails and is reported as an invalid object";
#endif
    const int kLimit = 256;
    const int kPeers = 256;
    const int kBatch = 16;  // fits the listen backlog while the service is out of descriptors
    writeFile(kRoot + "/www/index.html", "<html>held</html>\n");
    // A file answer needs a descriptor for the file too: one whose connection took the last
    // descriptor gets the server's spare, or else a 503 answer; none is closed without a byte.
    struct Row {
        const char* what;
        std::string request;
        std::string end;  // the answer's last bytes
    } rows[] = {
        {"measurement", kMeasureRequest, kMeasureEnd},
        {"file", "GET /index.html HTTP/1.1\r\n\r\n", "</html>\n"},
    };
    service.setFileLimit(kLimit);
    ASSERT_TRUE(service.start());
    const int base = quietFdCount();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const auto t0 = Clock::now();
        long slowestMs = 0;
        int unavailable = 0;
        std::vector<int> peers;
        for (int i = 0; i < kPeers; i += kBatch) {
            std::vector<int> batch;
            for (int j = 0; j < kBatch; ++j) {
                const int fd = open(HTTP_PORT);
                ASSERT_GE(fd, 0) << "peer " << i + j;
                ASSERT_TRUE(sendAll(fd, r.request));
                batch.push_back(fd);
            }
            const auto sent = Clock::now();
            for (size_t j = 0; j < batch.size(); ++j) {
                const Outcome got = readAnswer(batch[j], r.end, 15000);
                ASSERT_NE(Outcome::NOTHING, got) << "peer " << i + j << " locked out";
                EXPECT_NE(Outcome::CLOSED, got) << "peer " << i + j << " closed without a byte";
                if (got == Outcome::UNAVAILABLE) ++unavailable;
            }
            slowestMs = std::max(slowestMs, msSince(sent));
            peers.insert(peers.end(), batch.begin(), batch.end());
        }
        const long servedMs = msSince(t0);
        // A new client after them all.
        const auto fresh = Clock::now();
        EXPECT_TRUE(measureAnswers());
        const long freshMs = msSince(fresh);
        // Every peer gets the service's end, and the descriptors come back.
        EXPECT_TRUE(waitFor(
            [&] {
                return std::all_of(peers.begin(), peers.end(), [](int fd) { return isClosed(fd); });
            },
            kLingerMs + 5000));
        EXPECT_TRUE(waitFor([&] { return countFds(service.pid()) <= base; }, 5000))
            << countFds(service.pid()) << " descriptors, " << base << " before";
        const long closedMs = msSince(t0);
        fprintf(stderr,
                "%d kept-open %s peers at a limit of %d: all served in %ld ms, %d of them "
                "answered 503 (slowest batch of %d: %ld ms), a new client in %ld "
                "ms, all closed by the service after %ld ms\n",
                kPeers, r.what, kLimit, servedMs, unavailable, kBatch, slowestMs, freshMs,
                closedMs);
        EXPECT_LT(slowestMs, kLingerMs + 3000);
        EXPECT_LE(unavailable, kPeers / 4);
        for (int fd : peers) close(fd);
        fds.clear();
    }
    EXPECT_TRUE(service.alive());
    EXPECT_EQ(0, service.stop());
}

// Runs for the real 30 s bound. 2,000 snapshots asked for while the camera is unplugged, every
// other peer closing at once and the others half-closing and waiting: the service lets every
// one go within about a second after the bound, without an answer; a /live reader waiting
// through the same absence stays, and both it and a new snapshot are served after the replug.
TEST_F(HeldConnectionFaultTest, SnapshotsWithoutACameraAreLetGoAtTheirBound) {
    const int kSnaps = 2000;
    if (!raiseDescriptorLimit(kSnaps + 200)) {
        GTEST_SKIP() << "the descriptor limit cannot be raised above " << kSnaps + 200;
    }
    ASSERT_TRUE(service.start());
    const int live = open(HTTP_PORT);
    ASSERT_GE(live, 0);
    ASSERT_TRUE(sendAll(live, "GET /live HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(readUntilCount(live, kBoundary, 1, 5000));
    service.signal(SIGUSR1);
    ASSERT_TRUE(waitFor([] { return !cameraOnline(); }, 10000));
    readFor(live, 300, 1 << 24);  // what was in flight
    const int base = quietFdCount();

    const auto t0 = Clock::now();
    std::vector<int> waiting;  // the half-closed peers
    int sent = 0;
    while (sent < kSnaps) {
        // In batches that fit the backlog, so that no connect waits for a SYN to be sent again.
        for (int i = 0; i < 16 && sent < kSnaps; ++i, ++sent) {
            const int fd = connectTo(HTTP_PORT);
            ASSERT_GE(fd, 0) << "snapshot " << sent;
            ASSERT_TRUE(sendAll(fd, "GET /snap?filename=s.jpg HTTP/1.1\r\n\r\n"));
            if (sent % 2 == 0) {
                close(fd);
            } else {
                shutdown(fd, SHUT_WR);
                waiting.push_back(fd);
                fds.push_back(fd);
            }
        }
        ASSERT_TRUE(waitFor([&] { return countFds(service.pid()) >= base + sent; }, 5000))
            << countFds(service.pid()) << " descriptors, " << base + sent << " expected";
    }
    const long connectMs = msSince(t0);
    const int held = countFds(service.pid());
    EXPECT_GE(held, base + kSnaps);

    ASSERT_TRUE(waitFor([&] { return countFds(service.pid()) <= base; }, kSnapBoundMs + 15000))
        << countFds(service.pid()) << " descriptors, " << base << " before";
    const long closedMs = msSince(t0);
    EXPECT_GE(closedMs, kSnapBoundMs);
    EXPECT_LT(closedMs, kSnapBoundMs + connectMs + 3000);
    int closed = 0;
    for (int fd : waiting) closed += isClosed(fd) ? 1 : 0;  // the end, and no answer before it
    EXPECT_EQ(static_cast<int>(waiting.size()), closed);
    EXPECT_TRUE(isOpenAndQuiet(live));
    EXPECT_NE(std::string::npos,
              request("GET /state HTTP/1.1\r\n\r\n", 3000, "}").find("\"snap\":0,"));

    service.signal(SIGUSR2);
    EXPECT_TRUE(readUntilCount(live, kBoundary, 5, 15000)) << "the stream did not resume";
    const std::string snap = request("GET /snap HTTP/1.1\r\n\r\n", 10000, "\r\n\r\n");
    EXPECT_NE(std::string::npos, snap.find("Content-type: image/jpeg\r\n")) << snap.substr(0, 80);
    fprintf(stderr,
            "%d snapshots without a camera (%zu half-closed, the rest closed): %d descriptors "
            "held, all let go %ld ms after the first connect (connects took %ld ms)\n",
            kSnaps, waiting.size(), held - base, closedMs, connectMs);
    EXPECT_EQ(0, service.stop());
}

// A request written in two pieces with a pause between them (two reads for the service) is
// answered as if it came at once; the cut falls in the request line, between header lines and
// inside the empty line.
TEST_F(HeldConnectionFaultTest, RequestWrittenInTwoPiecesWithAPauseIsAnswered) {
    ASSERT_TRUE(service.start());
    struct Row {
        std::string first;
        std::string second;
        std::string expect;  // in the answer
    } rows[] = {
        {"GET /cam", "era?focus=1 HTTP/1.1\r\n\r\n", "\r\n\r\n{\"measure\":\"0.0000\"}"},
        {"GET /camera?focus=1 HTTP/1.1\r\n", "Host: board\r\n\r\n", "{\"measure\":"},
        {"GET /state HTTP/1.1\r\n\r", "\n", "\"camera\":{\"online\":"},
        {"GET /sn", "ap?filename=two.jpg HTTP/1.1\r\n\r\n", "Filename: two.jpg\r\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.first + "|" + r.second);
        const int fd = open(HTTP_PORT);
        ASSERT_GE(fd, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        ASSERT_TRUE(sendAll(fd, r.first));
        // The pause is the fault tried: the first piece is read on its own.
        EXPECT_EQ("", readFor(fd, 300, 1 << 10));
        ASSERT_TRUE(sendAll(fd, r.second));
        EXPECT_TRUE(readsText(fd, r.expect, 5000));
    }
    EXPECT_TRUE(service.alive());
    EXPECT_EQ(0, service.stop());
}

}  // namespace
