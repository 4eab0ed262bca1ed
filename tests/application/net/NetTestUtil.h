// Helpers of the networking tests: socketpairs and loopback TCP connections, and a reader that
// collects what a peer receives. The log capture and quietLogger come from LogCapture.h.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "LogCapture.h"
#include "TestUtil.h"

// A connected AF_UNIX stream pair; both ends closed by the destructor.
struct SocketPair {
    SocketPair() {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) fds[0] = fds[1] = -1;
    }
    ~SocketPair() {
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
    }
    void setNonBlocking(int i) { fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK); }
    int fds[2];
};

// A listening loopback socket on a kernel-chosen port.
inline int listenLoopback(u16& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A blocking client connected to 127.0.0.1:port, or -1.
inline int connectLoopback(u16 port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Both ends of a loopback TCP connection: first the connecting end, then the accepted one.
inline std::pair<int, int> tcpPair() {
    u16 port = 0;
    int lfd = listenLoopback(port);
    if (lfd < 0) return {-1, -1};
    int c = connectLoopback(port);
    int s = accept(lfd, nullptr, nullptr);
    close(lfd);
    return {c, s};
}

// Reads from fd (non-blocking reads, bounded in time) until want bytes have arrived or the
// time-out passes; returns what arrived.
inline std::string readAtLeast(int fd, size_t want, int timeoutMs = 5000) {
    std::string got;
    char buf[65536];
    waitFor(
        [&] {
            for (int i = 0; i < 64; ++i) {
                ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            return got.size() >= want;
        },
        timeoutMs);
    return got;
}

// The heap in use, in bytes: what a test measures the memory held by its objects with. The
// sanitizers' allocators do not report through mallinfo2: there heapIsMeasured() is false.
// uClibc has only mallinfo (int fields; its heaps stay far below 2 GiB).
inline bool heapIsMeasured() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#else
    return true;
#endif
}
inline size_t heapInUse() {
#if defined(__UCLIBC__)
    return static_cast<size_t>(static_cast<unsigned>(mallinfo().uordblks));
#else
    return mallinfo2().uordblks;
#endif
}
