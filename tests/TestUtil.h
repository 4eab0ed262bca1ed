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
