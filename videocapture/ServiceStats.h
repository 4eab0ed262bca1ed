// Process-wide counters of the service's state, read by the "/state" answer: whether the camera
// delivers, the size it delivers, frames captured and frames dropped for slow readers, streaming
// and waiting responders, and the time since the process started. Any thread, no lock: every
// field is a relaxed atomic and each place that counts does one operation on it (the capture
// thread per frame, the camera server's epoll thread when a responder starts or stops). A
// reader sees each number as it was at some moment; together they are not one instant.
#pragma once

#include <time.h>

#include <atomic>

#include "Types.h"

class ServiceStats {
public:
    // The numbers at one reading.
    struct Snapshot {
        bool online;
        u32 width;
        u32 height;
        u32 fps;
        u32 captured;
        u32 droppedForSlowReaders;
        u32 live;
        u32 snap;
        u32 uptimeSec;
    };

    constexpr ServiceStats() = default;
    ServiceStats(const ServiceStats&) = delete;
    ServiceStats& operator=(const ServiceStats&) = delete;

    // The one instance of the process; constant-initialised, so usable from any static.
    static ServiceStats& instance();

    // Capture thread, once per frame taken from the device.
    void frameCaptured() { m_nCaptured.fetch_add(1, std::memory_order_relaxed); }
    // Capture or controlling thread, when the device fails or is closed: offline until the
    // next captured frame. Only the thread that counts frames (or one that has stopped it)
    // calls this, so the count it reads is the latest.
    void cameraGone() {
        m_nOfflineAt.store(m_nCaptured.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    // The picture size the device was set up with and the frame rate asked of it.
    void setFormat(u32 width, u32 height, u32 fps) {
        m_nWidth.store(width, std::memory_order_relaxed);
        m_nHeight.store(height, std::memory_order_relaxed);
        m_nFps.store(fps, std::memory_order_relaxed);
    }
    // Capture thread: a live reader skipped a frame because its queue was full.
    void frameDroppedForSlowReader() { m_nDropped.fetch_add(1, std::memory_order_relaxed); }
    // Epoll thread of the camera server: a live stream / a snapshot responder starts or stops.
    void liveStarted() { m_nLive.fetch_add(1, std::memory_order_relaxed); }
    void liveStopped() { m_nLive.fetch_sub(1, std::memory_order_relaxed); }
    void snapStarted() { m_nSnap.fetch_add(1, std::memory_order_relaxed); }
    void snapStopped() { m_nSnap.fetch_sub(1, std::memory_order_relaxed); }

    // Any thread.
    Snapshot read() const {
        Snapshot s;
        const u32 captured = m_nCaptured.load(std::memory_order_relaxed);
        // A frame counted since the device last went away means it delivers (inequality, not
        // order, so the comparison survives the counter's wrap).
        s.online = captured != m_nOfflineAt.load(std::memory_order_relaxed);
        s.width = m_nWidth.load(std::memory_order_relaxed);
        s.height = m_nHeight.load(std::memory_order_relaxed);
        s.fps = m_nFps.load(std::memory_order_relaxed);
        s.captured = captured;
        s.droppedForSlowReaders = m_nDropped.load(std::memory_order_relaxed);
        s.live = m_nLive.load(std::memory_order_relaxed);
        s.snap = m_nSnap.load(std::memory_order_relaxed);
        s.uptimeSec = static_cast<u32>(monotonicSec() - startSec());
        return s;
    }

    // Seconds of the monotonic clock.
    static long monotonicSec() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<long>(ts.tv_sec);
    }

private:
    // The monotonic second at which the process started (its static initialisation).
    static long startSec();

    // 32-bit counters: lock-free on every target, the 32-bit boards included.
    std::atomic<u32> m_nCaptured{0};   // frames taken from the device since start
    std::atomic<u32> m_nOfflineAt{0};  // m_nCaptured when the device last went away
    std::atomic<u32> m_nWidth{0};      // 0 until the capture has been set up
    std::atomic<u32> m_nHeight{0};
    std::atomic<u32> m_nFps{0};
    std::atomic<u32> m_nDropped{0};  // frames live readers skipped for a full queue
    std::atomic<u32> m_nLive{0};     // started live streams
    std::atomic<u32> m_nSnap{0};     // started snapshot responders
};

namespace service_stats_detail {
inline ServiceStats g_instance;
inline const long g_nStartSec = ServiceStats::monotonicSec();
}  // namespace service_stats_detail

inline ServiceStats& ServiceStats::instance() {
    return service_stats_detail::g_instance;
}

inline long ServiceStats::startSec() {
    return service_stats_detail::g_nStartSec;
}
