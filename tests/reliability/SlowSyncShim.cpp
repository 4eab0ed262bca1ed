// A slow SD card for the fault tests: preloaded (LD_PRELOAD) into the service, it makes every
// fsync and fdatasync wait SLOW_SYNC_MS milliseconds (read once, at load) before it calls the
// real one. On load it writes "slow-sync shim: <ms> ms" to stderr and one "slow-sync: delayed"
// line per delayed call, so that a test can tell the card was slow indeed. Built without the
// sanitizers, so that it can go in front of any build of the service; any thread calls it, the
// delay is read-only after load.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long g_delayMs = 0;

void say(const char* text, size_t len) {
    const ssize_t n = write(STDERR_FILENO, text, len);
    (void)n;
}

__attribute__((constructor)) void readDelay() {
    const char* text = getenv("SLOW_SYNC_MS");
    g_delayMs = text != nullptr ? strtol(text, nullptr, 10) : 0;
    if (g_delayMs < 0) g_delayMs = 0;
    char line[64];
    const int n = snprintf(line, sizeof(line), "slow-sync shim: %ld ms\n", g_delayMs);
    if (n > 0) say(line, static_cast<size_t>(n));
}

// Waits the delay whole, across interruptions; errno is left as it was.
void delay() {
    if (g_delayMs <= 0) return;
    const int saved = errno;
    struct timespec left = {g_delayMs / 1000, (g_delayMs % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    errno = saved;
    static const char kLine[] = "slow-sync: delayed\n";
    say(kLine, sizeof(kLine) - 1);
}

using SyncFn = int (*)(int);

SyncFn next(const char* name) {
    return reinterpret_cast<SyncFn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
    static const SyncFn s_real = next("fsync");
    delay();
    if (s_real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return s_real(fd);
}

extern "C" int fdatasync(int fd) {
    static const SyncFn s_real = next("fdatasync");
    delay();
    if (s_real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return s_real(fd);
}
