// The camera's video node number from the input-device list.
#include "UvcProber.h"

#include <gtest/gtest.h>

#include "CaptureTestUtil.h"

namespace {

class UvcProberTest : public testing::Test {
protected:
    void TearDown() override { UvcProber::getInstance()->setPath(UvcProber::DEFAULT_PATH); }
};

TEST_F(UvcProberTest, DeviceNumberFromTheCameraListing) {
    const struct {
        const char* fixture;
        i32 expected;
    } cases[] = {
        {"devices-camera-event6.txt", 1},       // event 6 is /dev/video1
        {"devices-camera-event3.txt", 0},       // below event 5: /dev/video0
        {"devices-no-camera.txt", -1},          // other devices only, one of the same vendor
        {"devices-camera-no-handler.txt", -1},  // the camera's "I:" line without an "H:" line
        {"devices-camera-no-kbd.txt", 0},       // an "H:" line without "kbd event"
        {"does-not-exist.txt", -1},             // the list cannot be read
    };
    for (const auto& c : cases) {
        UvcProber::getInstance()->setPath(fixturePath(c.fixture));
        EXPECT_EQ(c.expected, UvcProber::getInstance()->probe(0x05A3, 0x9230)) << c.fixture;
    }
}

TEST_F(UvcProberTest, OtherUsbNumbersAreLookedFor) {
    UvcProber::getInstance()->setPath(fixturePath("devices-no-camera.txt"));
    EXPECT_EQ(1, UvcProber::getInstance()->probe(0x05A3, 0x9231));  // its event 6
    // The handler line must begin with "kbd event"; "sysrq kbd event7" reads as no number.
    EXPECT_EQ(0, UvcProber::getInstance()->probe(0x1d57, 0xfa20));
}

TEST_F(UvcProberTest, DefaultListIsTheKernelsInputDevices) {
    EXPECT_EQ(std::string("/proc/bus/input/devices"), UvcProber::getInstance()->getPath());
}

}  // namespace
