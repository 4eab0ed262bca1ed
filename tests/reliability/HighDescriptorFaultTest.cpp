// The real service with a raised descriptor limit and more than 1024 descriptors taken by idle
// connections: a /live reader, a log reader and a log client that sends bytes, all on
// descriptors above 1024, are served like any other, other requests are answered at once, and
// the service's output holds the received bytes once instead of filling with empty lines. Runs
// in a network namespace and a /tmp of its own; needs root, skipped with the reason otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ServiceProcess.h"

using namespace reliability;

namespace {

const int kIdle = 1100;  // idle connections, so that later ones get descriptors above 1024

class HighDescriptorFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_UNDER_EMULATION("the service's threads and namespaces under user-mode emulation");
        if (!raiseDescriptorLimit(2 * kIdle + 200)) {
            GTEST_SKIP() << "the descriptor limit cannot be raised above " << 2 * kIdle + 200;
        }
        std::string why;
        if (!isolateProcess(why)) GTEST_SKIP() << "no namespace of its own: " << why;
        makeDirs(kRoot + "/www");
        makeDirs(kRoot + "/camera");
    }
    void TearDown() override {
        for (int fd : m_fds) close(fd);
        if (HasFailure()) {
            const std::string out = ServiceProcess::output();
            fprintf(stderr, "service output (%zu bytes), its start:\n%s\n", out.size(),
                    out.substr(0, 4096).c_str());
        }
    }
    int keep(int fd) {
        if (fd >= 0) m_fds.push_back(fd);
        return fd;
    }
    static int countLines(const std::string& text, const std::string& prefix) {
        int n = 0;
        for (size_t at = text.find(prefix); at != std::string::npos;
             at = text.find(prefix, at + 1)) {
            if (at == 0 || text[at - 1] == '\n') ++n;
        }
        return n;
    }
    // Milliseconds a measurement request takes to be answered; -1 when it is not.
    static long measureMs() {
        const auto begin = std::chrono::steady_clock::now();
        if (!measureAnswers()) return -1;
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - begin)
                                     .count());
    }

    ServiceProcess service;
    std::vector<int> m_fds;
};

TEST_F(HighDescriptorFaultTest, ClientsAbove1024AreServedWithoutASpin) {
    ASSERT_TRUE(service.start());
    const int base = countFds(service.pid());
    // In steps the accept queue can hold, each step taken by the service before the next.
    for (int i = 0; i < kIdle; i += 20) {
        for (int j = i; j < i + 20 && j < kIdle; ++j) ASSERT_GE(keep(connectTo(HTTP_PORT)), 0) << j;
        // Less two: the start-up check's connections may still be counted in base.
        const int want = base + std::min(i + 20, kIdle) - 2;
        ASSERT_TRUE(waitFor([&] { return countFds(service.pid()) >= want; }, 5000))
            << countFds(service.pid()) << " descriptors, " << want << " wanted";
    }
    ASSERT_GT(countFds(service.pid()), 1024);

    const int live = keep(connectTo(HTTP_PORT));
    ASSERT_GE(live, 0);
    ASSERT_TRUE(sendAll(live, "GET /live HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(readUntilCount(live, kBoundary, 1, 5000)) << "no first frame";
    const int logReader = keep(connectTo(LOG_PORT));
    ASSERT_GE(logReader, 0);
    const int logSender = keep(connectTo(LOG_PORT));
    ASSERT_GE(logSender, 0);
    ASSERT_TRUE(sendAll(logSender, "hello"));
    ASSERT_TRUE(waitFor(
        [] { return ServiceProcess::output().find("logserver recv:hello\n") != std::string::npos; },
        5000));

    // The epoll threads are free: requests are answered at once and the stream flows.
    for (int i = 0; i < 5; ++i) {
        const long ms = measureMs();
        EXPECT_GE(ms, 0) << "request " << i << " not answered";
        EXPECT_LT(ms, 1000) << "request " << i;
    }
    EXPECT_TRUE(readUntilCount(live, kBoundary, 25, 3000)) << "fewer than 25 frames in 3 s";
    EXPECT_TRUE(service.alive());

    // The five bytes were printed once; nothing else came of them.
    const std::string out = ServiceProcess::output();
    EXPECT_EQ(1, countLines(out, "logserver recv:")) << out.size() << " bytes of output";
    EXPECT_LT(fileSize("/tmp/service.out"), 64 * 1024);

    for (int fd : m_fds) close(fd);
    m_fds.clear();
    EXPECT_EQ(0, service.stop());
}

}  // namespace
