// Helpers of the capture tests: the fixture directory, and a test base that installs the fake
// camera, points the prober at a camera list and captures the log lines.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "FakeVideoDevice.h"
#include "LogCapture.h"
#include "UvcProber.h"
#include "VideoDevice.h"

inline std::string fixturePath(const std::string& name) {
    std::string file = __FILE__;
    return file.substr(0, file.rfind('/')) + "/fixtures/" + name;
}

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
    LogCapture log{LogCapture::Quiet{}};  // bare messages, nothing on the console

private:
    IVideoDevice* m_pPrevious = nullptr;
};
