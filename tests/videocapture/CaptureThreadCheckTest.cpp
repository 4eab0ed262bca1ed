// The capture-thread-only checks: a hand-out or a capture pass on another thread while the
// capture thread runs aborts with the failed expression; on a parked producer tests may drive
// both directly.
#include <gtest/gtest.h>

#include <cstdlib>

#include "CaptureTestUtil.h"
#include "Thread.h"
#include "TestUtil.h"
#include "VideoStreamProducer.h"

namespace {

const char kWrongThread[] = "called on the wrong thread: `onCaptureThreadOrParked\\(\\)' failed";

class CaptureThreadCheckDeathTest : public FakeCameraTest {
protected:
    void SetUp() override {
        // The child re-runs the test up to the death statement, so it has its own capture thread.
        // Under emulation it is forked instead; the fork keeps the ids the check compares.
        GTEST_FLAG_SET(death_test_style, threadsafeDeathTestStyle());
        FakeCameraTest::SetUp();
        ASSERT_EQ(RET_SUCCESS, producer.init(&kStream));
    }
    void TearDown() override {
        producer.uninit();  // before the fake goes
        FakeCameraTest::TearDown();
    }
    static PVENC_FRAME_T makeFrame() {
        auto* rec = static_cast<VENC_FRAME_T*>(calloc(1, VENC_FRAME_HEADER_SIZE + 16));
        rec->length = 16;
        rec->format = VENC_FORMAT_JPEG;
        PVENC_FRAME_T frame(rec);
        frame.setOffset(VENC_FRAME_HEADER_SIZE);
        return frame;
    }
    static constexpr u32 kStream = 0;
    VideoStreamProducer producer;
};

constexpr u32 CaptureThreadCheckDeathTest::kStream;

TEST_F(CaptureThreadCheckDeathTest, HandOutAndPassOffTheRunningCaptureThreadAbort) {
    ASSERT_EQ(RET_SUCCESS, producer.start());
    ASSERT_TRUE(waitFor([&] { return producer.getThread()->isRunning(); }));
    PVENC_FRAME_T frame = makeFrame();
    EXPECT_DEATH(producer.handOut(frame), kWrongThread);
    EXPECT_DEATH(producer.dispatchThread(), kWrongThread);
}

TEST_F(CaptureThreadCheckDeathTest, AParkedProducerAcceptsAnyThread) {
    PVENC_FRAME_T frame = makeFrame();
    producer.handOut(frame);
    ASSERT_EQ(RET_SUCCESS, producer.start());
    ASSERT_TRUE(waitFor([&] { return producer.getThread()->isRunning(); }));
    ASSERT_EQ(RET_SUCCESS, producer.stop());
    producer.handOut(frame);
    EXPECT_EQ(1, frame.useCount());
}

}  // namespace
