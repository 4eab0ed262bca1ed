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

// For a forked child that runs the real service: a network namespace of its own (so the fixed
// ports never collide with a running copy) and a private /tmp (so its log files and pruning
// never touch the machine's). Needs root; returns false when the kernel refuses.
inline bool isolateChild() {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return mount("tmpfs", "/tmp", "tmpfs", 0, "size=64m") == 0;
}

#include <cstdlib>
#include <cstring>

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
