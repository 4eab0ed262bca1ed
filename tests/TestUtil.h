// Test helpers: wait for a condition with a time bound instead of sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Polls pred every millisecond until it holds or timeoutMs passes; returns its last value.
inline bool waitFor(const std::function<bool()>& pred, int timeoutMs = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

// For a forked child that runs the real service: a network namespace of its own (so the fixed
// ports never collide with a running copy) and a private /tmp (so its log files and pruning
// never touch the machine's). "" when done; else the step the kernel refused, with its errno
// text (a user who is not root is refused the namespaces; a chroot whose / is no mount point
// is refused the private /).
inline std::string isolateChildWhy() {
    const auto refused = [](const char* step) {
        std::string why = std::string(step) + ": " + strerror(errno);
        if (geteuid() != 0) why += " (not root)";
        return why;
    };
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return refused("unshare(CLONE_NEWNET|NEWNS)");
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return refused("mount of / as private");
    }
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=64m") != 0) return refused("mount of a /tmp");
    return "";
}
inline bool isolateChild() {
    return isolateChildWhy().empty();
}

// Why isolateChild is refused here, tried in a throwaway child: "" when it works.
inline std::string isolationRefusal() {
    int fds[2];
    if (pipe(fds) != 0) return std::string("pipe: ") + strerror(errno);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return std::string("fork: ") + strerror(errno);
    }
    if (pid == 0) {
        close(fds[0]);
        const std::string why = isolateChildWhy();
        const ssize_t n = write(fds[1], why.data(), why.size());
        _exit(n == static_cast<ssize_t>(why.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string why;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) why.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (why.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        why = "the isolation probe failed";
    }
    return why;
}

// Skips the test, with the reason, where a child cannot be isolated (isolateChild).
#define SKIP_WITHOUT_ISOLATION()                                                     \
    do {                                                                             \
        const std::string isolationWhy = isolationRefusal();                         \
        if (!isolationWhy.empty()) GTEST_SKIP() << "no isolation: " << isolationWhy; \
    } while (0)

// Set by the test runner of a cross build (CAMERA_EMULATED=1), whose tests run under user-mode
// emulation. A few tests need what the emulator does not provide (executing another target
// program, the kernel's update of select's time-out); they skip themselves there, reason given.
inline bool underEmulation() {
    const char* v = getenv("CAMERA_EMULATED");
    return v != nullptr && *v != '\0' && strcmp(v, "0") != 0;
}
#define SKIP_UNDER_EMULATION(reason)                                           \
    do {                                                                       \
        if (underEmulation()) GTEST_SKIP() << "under emulation: " << (reason); \
    } while (0)

// Death tests that run while other threads may exist use the "threadsafe" style, which runs the
// test program again from /proc/self/exe. Under user-mode emulation that execution cannot
// happen, so the child is forked ("fast") there instead.
inline const char* threadsafeDeathTestStyle() {
    return underEmulation() ? "fast" : "threadsafe";
}
