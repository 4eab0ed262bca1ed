// The real service at the board's usual descriptor limit (1,024) taken to a peak of connections
// and let go again: its resident memory must come back to within 2 MiB of what it was before
// the peak, within a minute of the peak's end. Two peaks, each in a test of its own: idle
// connections with half a request head each, and /live readers that read their stream. Runs in
// a network namespace and a /tmp of its own; needs root, skipped with the reason otherwise, and
// in the sanitizer builds, whose allocators hold freed memory on purpose.
#include <gtest/gtest.h>

#include <vector>

#include "ServiceProcess.h"

using namespace reliability;

namespace {

const rlim_t kFileLimit = 1024;   // the board's usual RLIMIT_NOFILE
const long kBackKiB = 2 * 1024;   // how close to the value before the peak RSS must come back
const int kBackWithinMs = 60000;  // and how soon after the peak's end

class MemoryPeakFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_UNDER_EMULATION("the service's threads and namespaces under user-mode emulation");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "a sanitizer's allocator keeps freed memory back (quarantine, shadow); "
                        "resident memory is measured in the normal build";
#endif
        if (!raiseDescriptorLimit(2 * static_cast<int>(kFileLimit))) {
            GTEST_SKIP() << "the descriptor limit cannot be raised above " << 2 * kFileLimit;
        }
        std::string why;
        if (!isolateProcess(why)) GTEST_SKIP() << "no namespace of its own: " << why;
        makeDirs(kRoot + "/www");
        makeDirs(kRoot + "/camera");
        writeFile(kRoot + "/www/index.html", std::string(3000, 'x'));
        service.setFileLimit(kFileLimit);
        ASSERT_TRUE(service.start());
    }
    void TearDown() override {
        closeAll();
        if (HasFailure()) {
            const std::string out = ServiceProcess::output();
            fprintf(stderr, "service output (%zu bytes), its end:\n%s\n", out.size(),
                    out.substr(out.size() > 4096 ? out.size() - 4096 : 0).c_str());
        }
    }
    long rssKiB() const {
        return procStatus(service.pid(), "VmRSS");
    }
    void closeAll() {
        for (int fd : m_fds) close(fd);
        m_fds.clear();
    }
    // Opens count connections in steps the accept queue holds, each sent first, and waits until
    // the service holds them all.
    void openConnections(int count, const std::string& first) {
        const int base = countFds(service.pid());
        for (int i = 0; i < count; i += 20) {
            for (int j = i; j < i + 20 && j < count; ++j) {
                const int fd = connectTo(HTTP_PORT);
                ASSERT_GE(fd, 0) << j;
                m_fds.push_back(fd);
                ASSERT_TRUE(sendAll(fd, first)) << j;
            }
            // Less two: the start-up check's connections may still be counted in base.
            const int want = base + std::min(i + 20, count) - 2;
            ASSERT_TRUE(waitFor([&] { return countFds(service.pid()) >= want; }, 5000))
                << countFds(service.pid()) << " descriptors, " << want << " wanted";
        }
    }
    // Reads every connection at once until each has seen count frame boundaries; false when
    // the time is up first.
    bool readAllUntil(int count, int timeoutMs) {
        std::vector<pollfd> polls;
        for (int fd : m_fds) polls.push_back({fd, POLLIN, 0});
        std::vector<int> seen(m_fds.size(), 0);
        std::vector<std::string> tails(m_fds.size());
        size_t done = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (done < m_fds.size() && std::chrono::steady_clock::now() < end) {
            if (poll(polls.data(), polls.size(), 100) < 0) return false;
            for (size_t i = 0; i < polls.size(); ++i) {
                if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                char buf[65536];
                const ssize_t n = recv(polls[i].fd, buf, sizeof(buf), MSG_DONTWAIT);
                if (n <= 0) return false;  // a reader closed by the service
                std::string& t = tails[i];
                t.append(buf, static_cast<size_t>(n));
                for (size_t at = t.find(kBoundary); at != std::string::npos;
                     at = t.find(kBoundary, at + kBoundary.size())) {
                    if (++seen[i] == count) ++done;
                }
                // Only a boundary's worth of bytes can hold the start of the next one.
                if (t.size() > kBoundary.size()) t.erase(0, t.size() - kBoundary.size() + 1);
            }
        }
        return done == m_fds.size();
    }
    // Some ordinary traffic, so that what the first requests and the first stream allocate for
    // good is in the figure before the peak.
    void warmUp() {
        for (int i = 0; i < 20; ++i) {
            EXPECT_NE(std::string::npos,
                      request("GET /index.html HTTP/1.1\r\n\r\n", 5000, std::string(3000, 'x'))
                          .find("200 OK"));
        }
        const int live = liveReader();
        ASSERT_GE(live, 0);
        EXPECT_TRUE(readUntilCount(live, kBoundary, 25, 5000));
        close(live);
        ASSERT_TRUE(measureAnswers());
    }
    // After the peak has ended: RSS polled until it is back (the test passes as soon as it is)
    // or kBackWithinMs have passed.
    void expectMemoryBack(long before, long peak) {
        const auto end = std::chrono::steady_clock::now();
        long now = rssKiB();
        const bool back = waitFor(
            [&] {
                now = rssKiB();
                return now >= 0 && now <= before + kBackKiB;
            },
            kBackWithinMs);
        const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - end)
                                              .count());
        printf("RSS before %ld KiB, at the peak %ld KiB, %ld KiB %ld ms after its end\n", before,
               peak, now, ms);
        EXPECT_TRUE(back) << "RSS " << now << " KiB " << kBackWithinMs / 1000
                          << " s after the peak, " << before << " KiB before it, peak " << peak;
        EXPECT_TRUE(service.alive());
        EXPECT_TRUE(measureAnswers());
    }

    ServiceProcess service;
    std::vector<int> m_fds;
};

TEST_F(MemoryPeakFaultTest, IdleConnectionsAtTheDescriptorLimitGiveTheirMemoryBack) {
    warmUp();
    const long before = rssKiB();
    // Up to the limit less the service's own descriptors and some room for the checks.
    const int count = static_cast<int>(kFileLimit) - countFds(service.pid()) - 24;
    openConnections(count, "GET /index.html HTTP/1.1\r\nHost: a-host-name.example\r\n");
    const long peak = rssKiB();
    closeAll();
    expectMemoryBack(before, peak);
}

TEST_F(MemoryPeakFaultTest, FiveHundredLiveReadersGiveTheirMemoryBack) {
    warmUp();
    const long before = rssKiB();
    const int count = 500;
    openConnections(count, "GET /live HTTP/1.1\r\n\r\n");
    // Every reader is sent frames for a while: each reads its stream to its third frame.
    ASSERT_TRUE(readAllUntil(3, 20000));
    const long peak = rssKiB();
    closeAll();
    expectMemoryBack(before, peak);
}

}  // namespace
