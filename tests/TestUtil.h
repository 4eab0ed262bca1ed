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
