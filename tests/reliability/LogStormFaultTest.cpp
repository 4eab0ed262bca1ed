// The real service (usb-camera-sim) under a storm of connections that its peers reset: every
// reset makes the same warning line, and a storm of them must not rotate what was logged before
// it out of the log files. The storm runs for a bounded time from four threads; the test then
// reads every log file of the private /tmp. Runs in a network namespace and a /tmp of its own,
// each wait has a time bound. Needs root (namespaces); skipped with the reason otherwise.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "LogRepeat.h"
#include "ServiceFaultFixture.h"
#include "ServiceProcess.h"

using namespace reliability;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kResetText = "ECONNRESET:Connection reset by peer.\n";
const std::string kSummaryText = "last message repeated ";

// Every log file of the service (its base name and a creation time) and its text.
std::map<std::string, std::string> logFiles() {
    std::map<std::string, std::string> files;
    DIR* d = opendir("/tmp");
    if (d == nullptr) return files;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind("usb-camera.log.", 0) != 0) continue;
        std::ifstream in("/tmp/" + name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        files[name] = ss.str();
    }
    closedir(d);
    return files;
}

long long logBytes() {
    long long n = 0;
    for (const auto& f : logFiles()) n += static_cast<long long>(f.second.size());
    return n;
}

// The last line of the newest file (names sort by creation time).
std::string lastLine(const std::map<std::string, std::string>& files) {
    if (files.empty()) return "";
    const std::string& text = files.rbegin()->second;
    if (text.size() < 2) return text;
    const size_t from = text.rfind('\n', text.size() - 2);
    return text.substr(from == std::string::npos ? 0 : from + 1);
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A connection that sends the start of a request and is then reset (SO_LINGER 0): the service
// reads the bytes, and its next read fails with ECONNRESET. The connect waits at most 50 ms: a
// SYN dropped because the service's backlog is full would otherwise hold the thread for the
// kernel's 1 s retransmission. false when it did not connect in time.
bool resetOnce() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(HTTP_PORT));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    if (!connected && errno == EINPROGRESS) {
        struct pollfd p = {fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof(err);
        connected = poll(&p, 1, 50) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
                    err == 0;
    }
    if (connected) {
        const std::string head = "GET /camera?focus=1 HTTP/1.1\r\nHost: x";
        connected =
            send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
        struct linger lg = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
    close(fd);
    return connected;
}

class LogStormFaultTest : public ServiceFaultFixture {
protected:
};

// 40 s of resets (at most 200,000) from four threads. Without coalescing each reset wrote a
// 68-byte line, and most also a 99-byte one for the address lookup of a connection already
// gone: a 4 MiB file every 11 s, so the line logged before the storm was gone after 25 s.
TEST_F(LogStormFaultTest, ResetStormLeavesWhatWasLoggedBeforeIt) {
    const int kStormMs = 40000;
    const int kMaxResets = 200000;
    ASSERT_TRUE(service.start());

    // What is logged before the storm: one reset's line, in the first log file. The service
    // writes a reset's line as soon as its epoll thread reads the reset, or, had the line been
    // coalesced with an earlier one, its count within LogRepeat::INTERVAL_MS: the wait is that
    // promise plus the usual margin, not a guess at how busy the machine is.
    ASSERT_TRUE(resetOnce());
    ASSERT_TRUE(waitFor(
        [] {
            for (const auto& f : logFiles()) {
                if (f.second.find(kResetText) != std::string::npos) return true;
            }
            return false;
        },
        static_cast<int>(LogRepeat::INTERVAL_MS) + 5000))
        << "the first reset was not logged";
    const std::map<std::string, std::string> before = logFiles();
    ASSERT_EQ(1u, before.size());
    const std::string firstName = before.begin()->first;
    const std::string firstText = before.begin()->second;
    const long long bytesBefore = logBytes();

    std::atomic<int> resets{0};
    std::atomic<int> failedConnects{0};
    const auto start = Clock::now();
    const auto end = start + std::chrono::milliseconds(kStormMs);
    std::vector<std::thread> storm;
    for (int t = 0; t < 4; ++t) {
        storm.emplace_back([&] {
            while (Clock::now() < end && resets.load() < kMaxResets) {
                if (resetOnce()) {
                    resets.fetch_add(1);
                } else {
                    failedConnects.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& t : storm) t.join();
    const long stormMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    EXPECT_TRUE(measureAnswers());

    // The last count of the storm is written by the periodic flush, without another reset.
    std::map<std::string, std::string> after;
    waitFor(
        [&] {
            after = logFiles();
            return lastLine(after).find(kSummaryText) != std::string::npos;
        },
        15000);
    after = logFiles();
    // Files rotated away were full: 4 MiB each at least.
    const size_t created = count(ServiceProcess::output(), "create log file:");
    const long long bytesAfter =
        logBytes() + static_cast<long long>(created - after.size()) * (4096LL << 10);
    std::string all;
    for (const auto& f : after) all += f.second;
    const double perReset =
        static_cast<double>(bytesAfter - bytesBefore) / static_cast<double>(resets.load());
    fprintf(stderr,
            "%d resets in %ld ms (%d connects not made within 50 ms); log bytes %lld before, %lld "
            "after (%.4f "
            "bytes a reset); %zu files created, %zu kept, %zu reset lines, %zu summary lines\n",
            resets.load(), stormMs, failedConnects.load(), bytesBefore, bytesAfter, perReset,
            created, after.size(), count(all, kResetText), count(all, kSummaryText));

    for (const auto& f : after)
        fprintf(stderr, "  %s: %zu bytes\n", f.first.c_str(), f.second.size());
    // Some 2,000 a second in the normal build, fewer under the sanitizers.
    EXPECT_GT(resets.load(), 2000) << "the storm was too small to show anything";
    ASSERT_EQ(1u, after.count(firstName)) << "the first log file has been rotated away";
    EXPECT_EQ(firstText, after[firstName].substr(0, firstText.size()));
    EXPECT_LT(perReset, 1.0);
    EXPECT_GT(count(all, kSummaryText), 0u);
    EXPECT_TRUE(service.alive());
    EXPECT_EQ(0, service.stop());
}

}  // namespace
