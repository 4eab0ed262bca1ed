// Helpers of the frame-processing tests: a temporary working directory holding a copy of one
// test plug-in as "libframe_process.so", frame records, a stand-in camera thread that publishes
// VideoFrameEvent while someone waits for a frame, and a recorder of the measurement's events.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EventBus.h"
#include "FakeFrameProcess.h"
#include "ProcessEvents.h"
#include "TestUtil.h"
#include "VideoCapturer.h"
#include "VideoFrame.h"

// A fresh directory made the working directory for the object's life. With a variant
// ("full", "init", "findpos", ...) it holds that plug-in as ./libframe_process.so.
class PluginDir {
public:
    explicit PluginDir(const std::string& variant = "") {
        char tmpl[] = "/tmp/frame_process_test.XXXXXX";
        const char* dir = mkdtemp(tmpl);
        EXPECT_NE(dir, nullptr);
        m_strDir = dir != nullptr ? dir : "/tmp";
        char cwd[4096];
        EXPECT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        m_strCwd = cwd;
        if (!variant.empty()) {
            std::ifstream src(
                std::string(FAKE_PLUGIN_DIR) + "/libfake_frame_process_" + variant + ".so",
                std::ios::binary);
            EXPECT_TRUE(src.good()) << variant;
            std::ofstream dst(m_strDir + "/libframe_process.so", std::ios::binary);
            dst << src.rdbuf();
        }
        EXPECT_EQ(chdir(m_strDir.c_str()), 0);
    }
    ~PluginDir() {
        if (m_pHandle != nullptr) dlclose(m_pHandle);
        EXPECT_EQ(chdir(m_strCwd.c_str()), 0);
        unlink((m_strDir + "/libframe_process.so").c_str());
        rmdir(m_strDir.c_str());
    }
    PluginDir(const PluginDir&) = delete;
    PluginDir& operator=(const PluginDir&) = delete;

    // The state of the copy the host loaded; keeps the copy mapped until the end of the test
    // (so its counters can be read after the host unloaded it). Call after the host's init.
    FakeFrameProcessState* state() {
        if (m_pHandle == nullptr)
            m_pHandle = dlopen("./libframe_process.so", RTLD_NOW | RTLD_NOLOAD);
        if (m_pHandle == nullptr) return nullptr;
        auto fn =
            reinterpret_cast<FAKE_FRAME_PROCESS_STATE_F>(dlsym(m_pHandle, "fakeFrameProcessState"));
        return fn != nullptr ? fn() : nullptr;
    }

private:
    std::string m_strDir;
    std::string m_strCwd;
    void* m_pHandle = nullptr;
};

// A frame record of `length` payload bytes whose first payload bytes hold `number`.
inline PVENC_FRAME_T makeFrame(u32 number, u32 length = 1000, u32 width = 320, u32 height = 240) {
    VENC_FRAME_T* f = static_cast<VENC_FRAME_T*>(malloc(VENC_FRAME_HEADER_SIZE + length));
    f->length = length;
    f->timestamp = 1000000 + number;
    f->format = VENC_FORMAT_JPEG;
    f->width = width;
    f->height = height;
    memset(f->payload(), 0, length);
    memcpy(f->payload(), &number, std::min<u32>(length, sizeof(number)));
    PVENC_FRAME_T handle(f);
    handle.setOffset(VENC_FRAME_HEADER_SIZE);
    return handle;
}

inline u32 frameNumber(const u8* payload) {
    u32 n = 0;
    memcpy(&n, payload, sizeof(n));
    return n;
}

// The capture thread's part: whenever at least `minWaiters` frame waits are subscribed, it
// publishes the next numbered frame of stream 0, up to `limit` frames in all. Pacing between
// frames mimics a camera; no test result depends on it.
class FakeCamera {
public:
    explicit FakeCamera(u32 limit = 100000, u32 minWaiters = 1)
        : m_nLimit(limit), m_nMin(minWaiters) {
        m_thread = std::thread([this] { run(); });
    }
    ~FakeCamera() {
        m_bQuit = true;
        m_thread.join();
    }
    FakeCamera(const FakeCamera&) = delete;
    FakeCamera& operator=(const FakeCamera&) = delete;

    u32 published() const { return m_nPublished.load(); }

private:
    void run() {
        EventBus<VideoFrameEvent>* bus = EventBus<VideoFrameEvent>::getInstance();
        while (!m_bQuit && m_nPublished < m_nLimit) {
            if (bus->size() < m_nMin) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            PVENC_FRAME_T frame = makeFrame(m_nPublished + 1);
            VideoFrameEvent e(0, &frame);
            bus->publish(e);
            ++m_nPublished;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    const u32 m_nLimit;
    const u32 m_nMin;
    std::atomic<bool> m_bQuit{false};
    std::atomic<u32> m_nPublished{0};
    std::thread m_thread;
};

// Records the measurement's events in the order they arrive.
class EventRecorder {
public:
    EventRecorder() {
        EventBus<SetExposureEvent>::getInstance()->subscribe(this, &EventRecorder::onExposure);
        EventBus<MoveLaserEvent>::getInstance()->subscribe(this, &EventRecorder::onLaser);
        EventBus<MeasureEvent>::getInstance()->subscribe(this, &EventRecorder::onMeasure);
    }
    ~EventRecorder() {
        EventBus<SetExposureEvent>::getInstance()->unsubscribe(this, &EventRecorder::onExposure);
        EventBus<MoveLaserEvent>::getInstance()->unsubscribe(this, &EventRecorder::onLaser);
        EventBus<MeasureEvent>::getInstance()->unsubscribe(this, &EventRecorder::onMeasure);
    }
    int onExposure(Event& e) {
        auto& ev = static_cast<SetExposureEvent&>(e);
        add("exposure " + std::to_string(ev.m_nStream) + " " + std::to_string(ev.m_nExposure));
        return 0;
    }
    int onLaser(Event& e) {
        auto& ev = static_cast<MoveLaserEvent&>(e);
        add("laser " + std::to_string(ev.m_fX) + " " + std::to_string(ev.m_fY));
        return 0;
    }
    int onMeasure(Event& e) {
        add("measure " + std::to_string(static_cast<MeasureEvent&>(e).m_fZ));
        return 0;
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_events;
    }

private:
    void add(const std::string& s) {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_events.push_back(s);
    }
    std::mutex m_mtx;  // guards m_events
    std::vector<std::string> m_events;
};
