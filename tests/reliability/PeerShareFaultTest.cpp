// Descriptors as a shared resource, on the real service (usb-camera-sim) at a descriptor limit
// of 256 (RLIMIT_NOFILE of the child, as prlimit sets it): one peer that holds as many
// connections as it can, on both ports, takes only its share, and another peer is answered
// throughout; and every descriptor of the running service, with clients of every kind
// connected, is close-on-exec. The per-peer limit applies to the 127.x peers of the test
// through CAMERA_PEER_LIMIT_LOOPBACK=1. Each test runs in a network and mount namespace of its
// own (ServiceFaultFixture); needs root, skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "ServiceFaultFixture.h"

using namespace reliability;

namespace {

// A connection from source (a 127.x address) to the service's port, or -1.
int connectFrom(const char* source, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What the service sends on fd until it closes or timeoutMs passes.
std::string readAll(int fd, int timeoutMs) {
    std::string got;
    bool closed = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!closed && std::chrono::steady_clock::now() < end) {
        got += readFor(fd, 20, 1 << 20, &closed);
    }
    return got;
}

std::string askFrom(const char* source, const std::string& bytes, int timeoutMs = 5000) {
    const int fd = connectFrom(source, HTTP_PORT);
    if (fd < 0) return "";
    sendAll(fd, bytes);
    const std::string got = readAll(fd, timeoutMs);
    close(fd);
    return got;
}

class PeerShareFaultTest : public ServiceFaultFixture {
protected:
    void TearDown() override {
        for (int fd : held) close(fd);
        ServiceFaultFixture::TearDown();
    }
    std::vector<int> held;
};

TEST_F(PeerShareFaultTest, PeerHoldingAllItCanLeavesOthersServedOnBothPorts) {
    const int kLimit = 256;
    const int kPeerLimit = 32;  // the default
    writeFile(kRoot + "/www/index.html", "<html>share</html>\n");
    service.setFileLimit(kLimit);
    service.setEnv("CAMERA_PEER_LIMIT_LOOPBACK", "1");
    ASSERT_TRUE(service.start());

    // The greedy peer tries for every descriptor of the service on the camera port and 64
    // connections to the log port.
    struct Port {
        const char* what;
        int port;
        int tries;
        std::string refusal;  // the start of what an over-limit connection gets
    } ports[] = {
        {"camera", HTTP_PORT, kLimit, "HTTP/1.0 503 Service Unavailable\r\n"},
        {"log", LOG_PORT, 64, "too many log connections from this address\n"},
    };
    for (const Port& p : ports) {
        SCOPED_TRACE(p.what);
        for (int i = 0; i < p.tries; ++i) {
            const int fd = connectFrom("127.0.0.2", p.port);
            ASSERT_GE(fd, 0) << "try " << i;
            held.push_back(fd);
        }
        // The over-limit ones get the refusal, then the close; the others stay open (a log
        // client is sent log lines meanwhile, the refusals' warning among them).
        std::vector<std::string> got(held.size());
        std::vector<bool> ended(held.size(), false);
        auto endedNow = [&] {
            int n = 0;
            for (size_t i = 0; i < held.size(); ++i) {
                char buf[4096];
                ssize_t r = 0;
                while (!ended[i] && (r = recv(held[i], buf, sizeof(buf), MSG_DONTWAIT)) >= 0) {
                    if (r == 0) {
                        ended[i] = true;
                    } else {
                        got[i].append(buf, static_cast<size_t>(r));
                    }
                }
                n += ended[i] ? 1 : 0;
            }
            return n;
        };
        EXPECT_TRUE(waitFor([&] { return endedNow() == p.tries - kPeerLimit; }, 10000))
            << endedNow() << " closed by the service";
        for (size_t i = 0; i < held.size(); ++i) {
            if (ended[i]) {
                EXPECT_EQ(0u, got[i].find(p.refusal)) << got[i];
            }
        }
        for (int fd : held) close(fd);
        held.clear();
    }

    // The greedy peer holds its share of both ports; another peer is answered every time, at
    // once (without the limit the greedy peer's connects alone wait for the backlog, and the
    // others for its idle connections' 30 s bound).
    const auto t0 = std::chrono::steady_clock::now();
    for (const Port& p : ports) {
        for (int i = 0; i < p.tries; ++i) {
            const int fd = connectFrom("127.0.0.2", p.port);
            if (fd >= 0) held.push_back(fd);
        }
    }
    int state = 0;
    int files = 0;
    for (int i = 0; i < 10; ++i) {
        state += askFrom("127.0.0.3", "GET /state HTTP/1.1\r\n\r\n").find("\"uptime_s\"") !=
                 std::string::npos;
        files += askFrom("127.0.0.3", "GET /index.html HTTP/1.1\r\n\r\n").find("</html>") !=
                 std::string::npos;
    }
    const int logReader = connectFrom("127.0.0.3", LOG_PORT);
    ASSERT_GE(logReader, 0);
    char c;
    EXPECT_FALSE(recv(logReader, &c, 1, MSG_DONTWAIT) == 0) << "the log reader is kept";
    close(logReader);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_EQ(10, state);
    EXPECT_EQ(10, files);
    EXPECT_LT(ms, 10000);
    fprintf(stderr,
            "one peer holding %d camera and 64 log connections at a limit of %d: another "
            "peer's /state %d of 10, /index.html %d of 10 answered, all in %lld ms\n",
            kLimit, kLimit, state, files, ms);
    EXPECT_TRUE(service.alive());
}

// Every descriptor of the running service is close-on-exec (the kernel's own record of its
// flags, /proc/<pid>/fdinfo), with a /live reader, a log reader, an idle connection and a file
// open: no child the service starts can inherit one.
TEST_F(PeerShareFaultTest, EveryDescriptorOfTheRunningServiceIsCloseOnExec) {
    // What the test process itself passes on (the test runner's descriptors) is inherited by
    // the service as by any child, not opened by it.
    std::vector<int> passedOn;
    for (const std::string& name : listFolder("/proc/self/fd")) {
        const int fd = atoi(name.c_str());
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) passedOn.push_back(fd);
    }
    ASSERT_TRUE(service.start());
    const int live = liveReader();
    ASSERT_GE(live, 0);
    held.push_back(live);
    const int log = connectTo(LOG_PORT);
    ASSERT_GE(log, 0);
    held.push_back(log);
    const int idle = connectTo(HTTP_PORT);
    ASSERT_GE(idle, 0);
    held.push_back(idle);
    ASSERT_TRUE(measureAnswers());
    const std::string proc = "/proc/" + std::to_string(service.pid());
    int checked = 0;
    for (const std::string& name : listFolder(proc + "/fd")) {
        const int fd = atoi(name.c_str());
        if (fd <= 2) continue;  // standard input, output and error are meant for children
        if (std::find(passedOn.begin(), passedOn.end(), fd) != passedOn.end()) continue;
        std::ifstream in(proc + "/fdinfo/" + name);
        std::string key;
        std::string value;
        bool found = false;
        while (in >> key >> value) {
            if (key != "flags:") continue;
            found = true;
            const long flags = strtol(value.c_str(), nullptr, 8);
            char target[256] = {0};
            const ssize_t n = readlink((proc + "/fd/" + name).c_str(), target, sizeof(target) - 1);
            EXPECT_NE(0, flags & O_CLOEXEC)
                << "descriptor " << fd << " (" << (n > 0 ? target : "?") << ") is inherited";
            break;
        }
        if (found) ++checked;
    }
    EXPECT_GE(checked, 10);  // listener, epoll and eventfds of both servers, clients, log file
    fprintf(stderr, "%d descriptors of the running service checked\n", checked);
    EXPECT_EQ(0, service.stop());
}

}  // namespace
