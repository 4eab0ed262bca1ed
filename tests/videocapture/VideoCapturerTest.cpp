// The capture facade: the producer of stream 0, consumer refusals, the exposure request.
#include "VideoCapturer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <typeinfo>
#include <vector>

#include "CaptureTestUtil.h"
#include "EventBus.h"
#include "TestUtil.h"
#include "VideoStreamProducer.h"

namespace {

// Runs the capturer singleton against a fake camera and checks what init, start, stop and uninit
// each change. The stream 0 producer exists from init to uninit, while exposure events on the bus
// are acted on only between start and stop. Frames arrive on a capture thread, so the consumer's
// owner counts them atomically and the test polls that count. The fake records commands, open
// descriptors and mappings, which the tests compare with what the calls returned.
class Owner {
public:
    int onFrame(Event&) {
        calls.fetch_add(1);
        return 0;
    }
    std::atomic<int> calls{0};
};

class PlainConsumer : public IConsumer {
public:
    PlainConsumer() : IConsumer(this, &PlainConsumer::onFrame) {}
    int onFrame(Event&) { return 0; }
};

class VideoCapturerTest : public FakeCameraTest {
protected:
    // The capturer outlives each test, so it is shut down here, before the base class takes the
    // fake camera away. These calls also run after a test that never started it or has already
    // ended it.
    void TearDown() override {
        capturer->stop();
        capturer->uninit();
        FakeCameraTest::TearDown();
    }
    VideoCapturer* capturer = VideoCapturer::getInstance();
};

TEST_F(VideoCapturerTest, ConsumersReachTheProducerOfStream0) {
    Owner owner;
    VideoConsumer consumer(&owner, &Owner::onFrame, 0);
    EXPECT_EQ(RET_FAILED, capturer->registerConsumer(&consumer));  // no producer before init
    ASSERT_EQ(RET_SUCCESS, capturer->init());
    ASSERT_EQ(RET_SUCCESS, capturer->start());
    EXPECT_EQ(RET_SUCCESS, capturer->registerConsumer(&consumer));
    EXPECT_EQ(RET_FAILED, capturer->registerConsumer(&consumer));
    EXPECT_TRUE(waitFor([&] { return owner.calls.load() >= 2; }));
    // Frames still flow until TearDown, which runs after owner and consumer are destroyed, so the
    // consumer must be off the list before this scope ends.
    EXPECT_EQ(RET_SUCCESS, capturer->cancelConsumer(&consumer));
    EXPECT_EQ(RET_FAILED, capturer->cancelConsumer(&consumer));
    EXPECT_EQ(0u, capturer->getProducer(0)->consumerCount());
}

TEST_F(VideoCapturerTest, RefusedConsumersChangeNothing) {
    ASSERT_EQ(RET_SUCCESS, capturer->init());
    Owner owner;
    VideoConsumer stream1(&owner, &Owner::onFrame, 1);
    PlainConsumer plain;
    // Drops the lines logged by init, so the size check at the end counts only what the refusals
    // log.
    log.clear();
    EXPECT_EQ(RET_FAILED, capturer->registerConsumer(&stream1));
    // The producer itself throws std::bad_cast for a plain or null consumer; through the capturer
    // the caller gets RET_FAILED instead.
    EXPECT_EQ(RET_FAILED, capturer->registerConsumer(&plain));
    EXPECT_EQ(RET_FAILED, capturer->registerConsumer(nullptr));
    EXPECT_EQ(RET_FAILED, capturer->cancelConsumer(&stream1));
    EXPECT_EQ(RET_FAILED, capturer->cancelConsumer(&plain));
    EXPECT_EQ(RET_FAILED, capturer->cancelConsumer(nullptr));
    EXPECT_EQ(0u, capturer->getProducer(0)->consumerCount());
    EXPECT_EQ(0u, log.size());
}

TEST_F(VideoCapturerTest, ExposureRequestsAreHandledBetweenStartAndStop) {
    ASSERT_EQ(RET_SUCCESS, capturer->init());
    SetExposureEvent before(0, 100);
    EventBus<SetExposureEvent>::getInstance()->publish(before);
    ASSERT_EQ(RET_SUCCESS, capturer->start());
    log.clear();
    SetExposureEvent during(0, 300);
    EventBus<SetExposureEvent>::getInstance()->publish(during);
    ASSERT_EQ(RET_SUCCESS, capturer->stop());
    SetExposureEvent after(0, 400);
    EventBus<SetExposureEvent>::getInstance()->publish(after);

    EXPECT_EQ(1, log.count("set exposure(300)\n"));
    const std::vector<std::string> expected = {
        "v4l2-ctl --set-ctrl=exposure_auto=1;v4l2-ctl --set-ctrl=exposure_absolute=300"};
    // The command list is not cleared after the first publish, so this exact match also proves
    // that 100, sent before start, and 400, sent after stop, ran nothing.
    EXPECT_EQ(expected, fake.commands());
    EXPECT_EQ(0u, EventBus<SetExposureEvent>::getInstance()->size());
}

TEST_F(VideoCapturerTest, ExposureCallbackWantsItsEvent) {
    ASSERT_EQ(RET_SUCCESS, capturer->init());
    Event other;
    // Called directly, without the bus, so the plain Event reaches the callback's own type check.
    EXPECT_THROW(capturer->setExposure(other), std::bad_cast);
    SetExposureEvent stream1(1, 300);
    EXPECT_EQ(RET_FAILED, capturer->setExposure(stream1));  // no camera for stream 1
    EXPECT_TRUE(fake.commands().empty());
}

TEST_F(VideoCapturerTest, StartTwiceSubscribesOnceAndUninitEndsTheProducers) {
    ASSERT_EQ(RET_SUCCESS, capturer->init());
    ASSERT_EQ(RET_SUCCESS, capturer->start());
    ASSERT_EQ(RET_SUCCESS, capturer->start());
    // With a second subscription, one published event would set the exposure twice.
    EXPECT_EQ(1u, EventBus<SetExposureEvent>::getInstance()->size());
    ASSERT_EQ(RET_SUCCESS, capturer->stop());
    ASSERT_EQ(RET_SUCCESS, capturer->uninit());
    EXPECT_EQ(nullptr, capturer->getProducer(0));
    EXPECT_EQ(0, fake.openFds());
    EXPECT_EQ(0, fake.mappedCount());
}

}  // namespace
