// Helpers of the capture tests: the fixture directory, a log collector, and a test base that
// installs the fake camera and points the prober at a camera list.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "EventBus.h"
#include "FakeVideoDevice.h"
#include "Log.h"
#include "UvcProber.h"
#include "VideoDevice.h"

inline std::string fixturePath(const std::string& name) {
    std::string file = __FILE__;
    return file.substr(0, file.rfind('/')) + "/fixtures/" + name;
}

// Collects every emitted line (message only, debug level on); any thread may log meanwhile.
class LogCollector {
public:
    struct Line {
        std::string text;
        u32 level;
    };
    LogCollector() {
        Log::setOutputs(0);
        Log::setFlags(0);
        Log::setLevel(LOG_INFO);
        EventBus<LogEvent>::getInstance()->subscribe(this, &LogCollector::onLog);
    }
    ~LogCollector() {
        EventBus<LogEvent>::getInstance()->unsubscribe(this, &LogCollector::onLog);
        Log::setLevel(LOG_INFO);
        Log::setFlags(127);
        Log::setOutputs(1);
    }
    int onLog(Event& e) {
        auto& l = static_cast<LogEvent&>(e);
        std::lock_guard<std::mutex> lk(m_mtx);
        m_lines.push_back({std::string(l.m_pBuf.get(), l.m_nLen), l.m_nLevel});
        return 0;
    }
    std::vector<Line> lines() {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_lines;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const Line& l : lines()) out.push_back(l.text);
        return out;
    }
    int count(const std::string& text) {
        std::lock_guard<std::mutex> lk(m_mtx);
        return static_cast<int>(std::count_if(m_lines.begin(), m_lines.end(),
                                              [&](const Line& l) { return l.text == text; }));
    }
    bool has(const std::string& text) { return count(text) > 0; }
    size_t size() {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_lines.size();
    }
    void clear() {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_lines.clear();
    }

private:
    std::mutex m_mtx;  // guards m_lines
    std::vector<Line> m_lines;
};

// Installs a device for one scope and puts the previous one back.
class ScopedDevice {
public:
    explicit ScopedDevice(IVideoDevice* device) : m_pPrevious(setVideoDevice(device)) {}
    ~ScopedDevice() { setVideoDevice(m_pPrevious); }
    ScopedDevice(const ScopedDevice&) = delete;
    ScopedDevice& operator=(const ScopedDevice&) = delete;

private:
    IVideoDevice* m_pPrevious;
};

// Installs a fresh fake camera (listed as input event 6, so node /dev/video1) for each test.
class FakeCameraTest : public testing::Test {
protected:
    void SetUp() override {
        m_pPrevious = setVideoDevice(&fake);
        UvcProber::getInstance()->setPath(fixturePath("devices-camera-event6.txt"));
    }
    void TearDown() override {
        setVideoDevice(m_pPrevious);
        UvcProber::getInstance()->setPath(UvcProber::DEFAULT_PATH);
    }

    FakeVideoDevice fake;
    LogCollector log;

private:
    IVideoDevice* m_pPrevious = nullptr;
};
