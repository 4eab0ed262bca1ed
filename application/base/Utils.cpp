#include "Utils.h"

#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/wait.h>

#include <cerrno>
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

bool waitFd(int fd, int sec, int usec, bool forWrite) {
    // A descriptor a set cannot hold is an error, reported like a failed select.
    if (fd < 0 || fd >= FD_SETSIZE) return true;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    struct timeval tv;
    tv.tv_sec = sec;
    tv.tv_usec = usec;
    int ret;
    // On Linux select leaves the time not slept in tv, so the repeat waits only for the rest.
    do {
        ret = forWrite ? select(fd + 1, nullptr, &set, nullptr, &tv)
                       : select(fd + 1, &set, nullptr, nullptr, &tv);
        if (ret == -1 && errno == EINTR) {
            FD_ZERO(&set);
            FD_SET(fd, &set);
        }
    } while (ret == -1 && errno == EINTR);
    return ret != 0;
}

}  // namespace

bool waitFdReadable(int fd, int sec, int usec) {
    return waitFd(fd, sec, usec, false);
}

bool waitFdWritable(int fd, int sec, int usec) {
    return waitFd(fd, sec, usec, true);
}

int ioctlRetry(int fd, unsigned long request, void* arg) {
    int ret;
    do {
        ret = ioctl(fd, request, arg);
    } while (ret == -1 && errno == EINTR);
    return ret;
}
