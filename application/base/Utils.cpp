#include "Utils.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool runCommand(const char* command) {
    if (command == nullptr) return false;
    int status = system(command);
    if (status == -1) return false;
    if (!WIFEXITED(status)) return false;
    return WEXITSTATUS(status) == 0;
}

int runCommandRead(const char* command, char* buf, u32 size, u32* count) {
    if (command == nullptr || buf == nullptr || count == nullptr) return -1;
    FILE* pipe = popen(command, "r");
    if (pipe == nullptr) return -1;
    // The reading end stays with this process only: a child started meanwhile does not get it.
    setCloseOnExec(fileno(pipe));
    memset(buf, 0, size);
    *count = static_cast<u32>(fread(buf, 1, size, pipe));
    pclose(pipe);
    return 0;
}

std::string getTimeString(int mode) {
    return getTimeString(mode, time(nullptr));
}

std::string getTimeString(int mode, time_t when) {
    struct tm tmv;
    if (localtime_r(&when, &tmv) == nullptr) return std::string();
    char buf[128];
    buf[0] = '\0';
    if (mode == 0) {
        snprintf(buf, sizeof(buf), "%02d:%02d:%02d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    } else if (mode == 1) {
        snprintf(buf, sizeof(buf), "%04d-%02d-%02d_%02d:%02d:%02d", tmv.tm_year + 1900,
                 tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    }
    return std::string(buf);
}

namespace {

// Milliseconds for poll, rounded up so that a wait of a few microseconds still waits; a wait
// longer than an int of milliseconds is capped there.
int toPollMs(int sec, int usec) {
    if (sec < 0) sec = 0;
    if (usec < 0) usec = 0;
    const long long ms =
        static_cast<long long>(sec) * 1000 + (static_cast<long long>(usec) + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

long long monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int pollFd(int fd, short events, int timeoutMs) {
    // poll ignores a negative descriptor and would only sleep; it is an error here.
    if (fd < 0) return -1;
    struct pollfd p;
    p.fd = fd;
    p.events = events;
    p.revents = 0;
    const long long end = monotonicMs() + (timeoutMs > 0 ? timeoutMs : 0);
    int wait = timeoutMs > 0 ? timeoutMs : 0;
    for (;;) {
        const int ret = poll(&p, 1, wait);
        if (ret > 0) return p.revents;
        if (ret == 0) return 0;
        if (errno != EINTR) return -1;
        // Interrupted by a signal: wait again for the rest of the time only.
        const long long left = end - monotonicMs();
        wait = left > 0 ? static_cast<int>(left) : 0;
    }
}

bool waitFdReadable(int fd, int sec, int usec) {
    // Any reported condition (input, hang-up, error, a descriptor that is not open) or a failed
    // poll counts as ready, so the caller's next read meets it.
    return pollFd(fd, POLLIN, toPollMs(sec, usec)) != 0;
}

bool waitFdWritable(int fd, int sec, int usec) {
    return pollFd(fd, POLLOUT, toPollMs(sec, usec)) != 0;
}

int ioctlRetry(int fd, unsigned long request, void* arg) {
    int ret;
    do {
        ret = ioctl(fd, request, arg);
    } while (ret == -1 && errno == EINTR);
    return ret;
}

bool releaseFreeHeap() {
    // uClibc defines __GLIBC__ as well, for compatibility: it is told apart first. Of its
    // allocators only the standard one has malloc_trim.
#if defined(__UCLIBC__)
#if defined(__MALLOC_STANDARD__)
    return malloc_trim(0) != 0;
#else
    return false;
#endif
#elif defined(__GLIBC__)
    return malloc_trim(0) != 0;
#else
    return false;
#endif
}

bool setCloseOnExec(int fd) {
    if (fd < 0) return false;
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0) return false;
    if (flags & FD_CLOEXEC) return true;
    return fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}
