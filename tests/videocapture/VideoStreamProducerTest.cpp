// Frame dispatch: registration, the hand-out to consumers, the capture pass, consumers added
// and removed while frames flow, and the recovery after the camera went away.
#include "VideoStreamProducer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "CaptureTestUtil.h"
#include "TestUtil.h"
#include "Thread.h"
#include "V4L2.h"

namespace {

PVENC_FRAME_T makeFrame(u32 length, u32 seq) {
    auto* rec = static_cast<VENC_FRAME_T*>(malloc(VENC_FRAME_HEADER_SIZE + length));
    rec->length = length;
    rec->format = VENC_FORMAT_JPEG;
    for (u32 i = 0; i < length; ++i) rec->payload()[i] = FakeVideoDevice::patternByte(seq, i);
    PVENC_FRAME_T frame(rec);
    frame.setOffset(VENC_FRAME_HEADER_SIZE);
    return frame;
}

// A consumer's owner that counts frames and notices a call after its cancellation.
class Counter {
public:
    explicit Counter(u32 stream = 0) : consumer(this, &Counter::onFrame, stream) {}
    int onFrame(Event& e) {
        auto& ev = dynamic_cast<VideoFrameEvent&>(e);
        if (cancelled.load()) violation.store(true);
        lastSeq.store(FakeVideoDevice::sequenceOf((*ev.m_pFrame)->payload()));
        if (keep) {
            std::lock_guard<std::mutex> lk(mtx);
            kept.push_back(*ev.m_pFrame);
        }
        calls.fetch_add(1);
        return 0;
    }
    std::atomic<int> calls{0};
    std::atomic<u32> lastSeq{0};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> violation{false};
    bool keep = false;
    std::mutex mtx;  // guards kept
    std::vector<PVENC_FRAME_T> kept;
    VideoConsumer consumer;
};

// A consumer that is not a VideoConsumer.
class PlainConsumer : public IConsumer {
public:
    PlainConsumer() : IConsumer(this, &PlainConsumer::onFrame) {}
    int onFrame(Event&) { return 0; }
};

// Ends the capture thread when it leaves scope: declared after the consumers of a test, so no
// pass runs on them after they are gone, even when an assertion ends the test early.
class Uninit {
public:
    explicit Uninit(VideoStreamProducer& p) : m_producer(p) {}
    ~Uninit() { m_producer.uninit(); }

private:
    VideoStreamProducer& m_producer;
};

class VideoStreamProducerTest : public FakeCameraTest {
protected:
    void TearDown() override {
        producer.uninit();  // before the fake goes
        FakeCameraTest::TearDown();
    }
    static constexpr u32 kStream = 0;
    VideoStreamProducer producer;
};

constexpr u32 VideoStreamProducerTest::kStream;

TEST_F(VideoStreamProducerTest, RegisterAndCancel) {
    Counter a, b;
    EXPECT_EQ(RET_SUCCESS, producer.registerConsumer(&a.consumer));
    EXPECT_EQ(RET_SUCCESS, producer.registerConsumer(&b.consumer));
    EXPECT_EQ(RET_FAILED, producer.registerConsumer(&a.consumer));
    EXPECT_EQ(2u, producer.consumerCount());
    EXPECT_EQ(RET_SUCCESS, producer.cancelConsumer(&a.consumer));
    EXPECT_EQ(RET_FAILED, producer.cancelConsumer(&a.consumer));  // logs nothing
    const std::vector<std::string> expected = {
        "add video consumer, stream=0, Total consumer num=1\n",
        "add video consumer, stream=0, Total consumer num=2\n",
        "consumer is already in list.\n",
        "delete video consumer, stream=0, Total consumer num=1\n",
    };
    EXPECT_EQ(expected, log.texts());
    EXPECT_EQ(1u, producer.consumerCount());
}

TEST_F(VideoStreamProducerTest, OnlyVideoConsumersAreAccepted) {
    PlainConsumer plain;
    EXPECT_THROW(producer.registerConsumer(&plain), std::bad_cast);
    EXPECT_THROW(producer.cancelConsumer(&plain), std::bad_cast);
    EXPECT_THROW(producer.registerConsumer(nullptr), std::bad_cast);
    EXPECT_EQ(0u, producer.consumerCount());
}

TEST_F(VideoStreamProducerTest, HandOutInRegistrationOrderWithTheSameRecord) {
    std::vector<std::pair<std::string, const VENC_FRAME_T*>> calls;
    struct Named {
        Named(const char* n, std::vector<std::pair<std::string, const VENC_FRAME_T*>>* out)
            : name(n), calls(out), consumer(this, &Named::onFrame, 0) {}
        int onFrame(Event& e) {
            calls->emplace_back(name, static_cast<VideoFrameEvent&>(e).m_pFrame->get());
            return 0;
        }
        std::string name;
        std::vector<std::pair<std::string, const VENC_FRAME_T*>>* calls;
        VideoConsumer consumer;
    } first("first", &calls), second("second", &calls);
    producer.registerConsumer(&first.consumer);
    producer.registerConsumer(&second.consumer);
    producer.registerConsumer(&first.consumer);  // twice: still one call per frame

    PVENC_FRAME_T frame = makeFrame(500, 1);
    producer.handOut(frame);
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("first", calls[0].first);
    EXPECT_EQ("second", calls[1].first);
    EXPECT_EQ(frame.get(), calls[0].second);
    EXPECT_EQ(frame.get(), calls[1].second);
    EXPECT_EQ(1, frame.useCount());  // nobody kept it
}

TEST_F(VideoStreamProducerTest, ConsumerKeepingAHandleKeepsTheRecord) {
    Counter c;
    c.keep = true;
    producer.registerConsumer(&c.consumer);
    {
        PVENC_FRAME_T frame = makeFrame(300, 7);
        producer.handOut(frame);
        EXPECT_EQ(2, frame.useCount());
    }
    ASSERT_EQ(1u, c.kept.size());
    EXPECT_EQ(1, c.kept[0].useCount());
    EXPECT_EQ(300u, c.kept[0]->length);
    EXPECT_EQ(7u, FakeVideoDevice::sequenceOf(c.kept[0]->payload()));
}

// A consumer may cancel itself or register another from inside its call: the cancelled one is
// not called again (not even later in the same hand-out), the new one from the next frame on.
TEST_F(VideoStreamProducerTest, ConsumerChangesTheListFromInsideItsCall) {
    struct Self {
        Self(VideoStreamProducer* p, IConsumer* other, IConsumer* added)
            : producer(p), next(other), toAdd(added), consumer(this, &Self::onFrame, 0) {}
        int onFrame(Event&) {
            ++calls;
            EXPECT_EQ(RET_SUCCESS, producer->cancelConsumer(&consumer));
            EXPECT_EQ(RET_SUCCESS, producer->cancelConsumer(next));
            EXPECT_EQ(RET_SUCCESS, producer->registerConsumer(toAdd));
            return 0;
        }
        VideoStreamProducer* producer;
        IConsumer* next;
        IConsumer* toAdd;
        int calls = 0;
        VideoConsumer consumer;
    };
    Counter before, after, added;
    Self self(&producer, &after.consumer, &added.consumer);
    producer.registerConsumer(&before.consumer);
    producer.registerConsumer(&self.consumer);
    producer.registerConsumer(&after.consumer);

    PVENC_FRAME_T f1 = makeFrame(200, 1);
    producer.handOut(f1);
    EXPECT_EQ(1, before.calls.load());
    EXPECT_EQ(1, self.calls);
    EXPECT_EQ(0, after.calls.load());  // cancelled before its turn
    EXPECT_EQ(0, added.calls.load());  // starts with the next frame
    EXPECT_EQ(2u, producer.consumerCount());

    PVENC_FRAME_T f2 = makeFrame(200, 2);
    producer.handOut(f2);
    EXPECT_EQ(2, before.calls.load());
    EXPECT_EQ(1, self.calls);
    EXPECT_EQ(1, added.calls.load());
}

// One pass of the capture thread, run here directly: the frame is published, its buffer goes
// back, the consumers get it, and the pass's handle is released at its end.
TEST_F(VideoStreamProducerTest, PassCapturesPublishesAndReleases) {
    ASSERT_EQ(RET_SUCCESS, producer.init(&kStream));
    ASSERT_EQ(RET_SUCCESS, producer.getDevice()->streamOn());
    struct Bus {
        Bus() { EventBus<VideoFrameEvent>::getInstance()->subscribe(this, &Bus::onFrame); }
        ~Bus() { EventBus<VideoFrameEvent>::getInstance()->unsubscribe(this, &Bus::onFrame); }
        int onFrame(Event& e) {
            frames.push_back(*static_cast<VideoFrameEvent&>(e).m_pFrame);
            return 0;
        }
        std::vector<PVENC_FRAME_T> frames;
    } bus;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0, producer.dispatchThread());  // no consumer
    Counter c;
    producer.registerConsumer(&c.consumer);
    EXPECT_EQ(0, producer.dispatchThread());

    ASSERT_EQ(4u, bus.frames.size());
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(1, bus.frames[i].useCount());  // the pass let go of it
        EXPECT_EQ(i + 1, FakeVideoDevice::sequenceOf(bus.frames[i]->payload()));
    }
    EXPECT_EQ(1, c.calls.load());
    EXPECT_EQ(4u, c.lastSeq.load());
    EXPECT_EQ(2, fake.queuedCount());
}

// A buffer that cannot be queued again: its frame is not handed out and the device is reopened.
TEST_F(VideoStreamProducerTest, RequeueFailureSkipsTheHandOutAndReopens) {
    ASSERT_EQ(RET_SUCCESS, producer.init(&kStream));
    ASSERT_EQ(RET_SUCCESS, producer.getDevice()->streamOn());
    Counter c;
    producer.registerConsumer(&c.consumer);
    fake.failRequest(VIDIOC_QBUF, EIO);
    EXPECT_EQ(0, producer.dispatchThread());
    EXPECT_EQ(0, c.calls.load());
    EXPECT_EQ(2, fake.openCount());
    EXPECT_EQ(1, fake.openFds());
    EXPECT_TRUE(fake.isStreaming());
    EXPECT_EQ(0, producer.dispatchThread());
    EXPECT_EQ(1, c.calls.load());
    EXPECT_EQ(2u, c.lastSeq.load());
}

// Consumers registered and cancelled from other threads while the capture thread hands out
// frames: once cancelConsumer has returned the consumer is deleted at once, and no call ever
// reaches a cancelled one.
TEST_F(VideoStreamProducerTest, ConsumersComeAndGoWhileFramesFlow) {
    ASSERT_EQ(RET_SUCCESS, producer.init(&kStream));
    Counter steady;
    Uninit guard(producer);
    producer.registerConsumer(&steady.consumer);
    ASSERT_EQ(RET_SUCCESS, producer.start());

    std::atomic<int> violations{0};
    std::atomic<int> served{0};
    auto churn = [&](int rounds) {
        for (int i = 0; i < rounds; ++i) {
            auto c = std::make_unique<Counter>();
            EXPECT_EQ(RET_SUCCESS, producer.registerConsumer(&c->consumer));
            if (i % 8 == 0) {
                if (waitFor([&] { return c->calls.load() > 0; }, 2000)) served.fetch_add(1);
            }
            EXPECT_EQ(RET_SUCCESS, producer.cancelConsumer(&c->consumer));
            c->cancelled.store(true);
            if (c->violation.load()) violations.fetch_add(1);
            // Deleted now: a later call would be a use after free.
        }
    };
    std::thread t1(churn, 120), t2(churn, 120);
    t1.join();
    t2.join();
    EXPECT_EQ(0, violations.load());
    EXPECT_EQ(30, served.load());
    EXPECT_GT(steady.calls.load(), 0);
    EXPECT_EQ(1u, producer.consumerCount());
    producer.stop();
    producer.uninit();
}

// cancelConsumer waits for a hand-out in progress: it returns only after the consumer's call.
TEST_F(VideoStreamProducerTest, CancelWaitsForTheRunningCall) {
    ASSERT_EQ(RET_SUCCESS, producer.init(&kStream));
    std::atomic<bool> inside{false}, canceller{false}, leaving{false}, cancelReturned{false};
    std::atomic<bool> returnedWhileInside{false};
    struct Slow {
        explicit Slow(std::function<void()> f)
            : body(std::move(f)), consumer(this, &Slow::onFrame, 0) {}
        int onFrame(Event&) {
            if (!done.exchange(true)) body();
            return 0;
        }
        std::function<void()> body;
        std::atomic<bool> done{false};
        VideoConsumer consumer;
    } slow([&] {
        inside.store(true);
        waitFor([&] { return canceller.load(); }, 2000);
        for (int i = 0; i < 10000 && !cancelReturned.load(); ++i) std::this_thread::yield();
        if (cancelReturned.load()) returnedWhileInside.store(true);
        leaving.store(true);
    });
    Uninit guard(producer);
    producer.registerConsumer(&slow.consumer);
    ASSERT_EQ(RET_SUCCESS, producer.start());
    ASSERT_TRUE(waitFor([&] { return inside.load(); }));
    std::thread t([&] {
        canceller.store(true);
        EXPECT_EQ(RET_SUCCESS, producer.cancelConsumer(&slow.consumer));
        EXPECT_TRUE(leaving.load());
        cancelReturned.store(true);
    });
    t.join();
    EXPECT_FALSE(returnedWhileInside.load());
    producer.stop();
    producer.uninit();
}

// The camera goes away while frames flow: the device is closed, looked for about once a second
// without filling the log, and frames reach the same consumers once it is back.
TEST_F(VideoStreamProducerTest, UnplugAndReplugResumesToTheSameConsumers) {
    ASSERT_EQ(RET_SUCCESS, producer.init(&kStream));
    Counter a, b;
    Uninit guard(producer);
    producer.registerConsumer(&a.consumer);
    producer.registerConsumer(&b.consumer);
    ASSERT_EQ(RET_SUCCESS, producer.start());
    ASSERT_TRUE(waitFor([&] { return a.calls.load() >= 3 && b.calls.load() >= 3; }));

    log.clear();
    fake.setPresent(false);
    ASSERT_TRUE(waitFor([&] { return fake.openFds() == 0 && fake.nodeChecks() >= 2; }, 6000));
    const int aBefore = a.calls.load();
    const int bBefore = b.calls.load();
    const u32 seqBefore = fake.framesDelivered();
    EXPECT_EQ(1, log.count("[0]VIDIOC_DQBUF FAILED(errno:19)!\n"));
    EXPECT_LE(log.size(), 6u);  // a failure and a probe line per attempt at most

    fake.setPresent(true);
    ASSERT_TRUE(waitFor(
        [&] { return a.calls.load() > aBefore + 2 && b.calls.load() > bBefore + 2; }, 6000));
    EXPECT_GT(a.lastSeq.load(), seqBefore);
    EXPECT_EQ(2, fake.openCount());
    EXPECT_EQ(1, fake.openFds());
    producer.stop();
    producer.uninit();
    EXPECT_EQ(0, fake.openFds());
    EXPECT_EQ(0, fake.mappedCount());
}

// No camera at start: init and start succeed, and capture begins when it is listed.
TEST_F(VideoStreamProducerTest, CameraPluggedInAfterStart) {
    UvcProber::getInstance()->setPath(fixturePath("devices-no-camera.txt"));
    ASSERT_EQ(RET_SUCCESS, producer.init(&kStream));
    ASSERT_EQ(RET_SUCCESS, producer.start());
    EXPECT_EQ(0, fake.openCount());
    EXPECT_EQ(std::string("videocapture0"), producer.getThread()->getName());
    Counter c;
    Uninit guard(producer);
    producer.registerConsumer(&c.consumer);
    UvcProber::getInstance()->setPath(fixturePath("devices-camera-event6.txt"));
    ASSERT_TRUE(waitFor([&] { return c.calls.load() >= 2; }, 6000));
    producer.stop();
    producer.uninit();
}

TEST_F(VideoStreamProducerTest, StopThenStartResumes) {
    ASSERT_EQ(RET_SUCCESS, producer.init(&kStream));
    Counter c;
    Uninit guard(producer);
    producer.registerConsumer(&c.consumer);
    ASSERT_EQ(RET_SUCCESS, producer.start());
    ASSERT_TRUE(waitFor([&] { return c.calls.load() >= 2; }));
    ASSERT_EQ(RET_SUCCESS, producer.stop());
    EXPECT_FALSE(fake.isStreaming());
    const int stopped = c.calls.load();
    ASSERT_EQ(RET_SUCCESS, producer.start());
    ASSERT_TRUE(waitFor([&] { return c.calls.load() >= stopped + 2; }));
    EXPECT_EQ(1, fake.openCount());  // the same device, not reopened
    producer.stop();
    producer.uninit();
    EXPECT_EQ(0, fake.openFds());
}

TEST_F(VideoStreamProducerTest, InitAndStartRepeatedDoNothing) {
    ASSERT_EQ(RET_SUCCESS, producer.init(&kStream));
    V4L2* device = producer.getDevice();
    EXPECT_EQ(RET_SUCCESS, producer.init(&kStream));
    EXPECT_EQ(device, producer.getDevice());
    EXPECT_EQ(1, fake.openCount());
    EXPECT_EQ(RET_SUCCESS, producer.uninit());
    EXPECT_EQ(nullptr, producer.getDevice());
    EXPECT_EQ(RET_SUCCESS, producer.uninit());
}

TEST_F(VideoStreamProducerTest, StartFailsWhenTheCaptureThreadWasNotCreated) {
    Thread::setCreateFault("videocapture0", EAGAIN);
    const RET_E init = producer.init(&kStream);
    Thread::setCreateFault("videocapture0", 0);
    ASSERT_EQ(RET_SUCCESS, init);  // the device is set up; the thread is what is missing
    EXPECT_EQ(RET_FAILED, producer.start());
    EXPECT_FALSE(fake.isStreaming());         // nothing was started
    EXPECT_EQ(RET_FAILED, producer.start());  // and it stays failed: not taken for running
    EXPECT_EQ(2, log.count("capture thread of stream 0 was not created, error(" +
                           std::to_string(EAGAIN) + ")\n"));
    EXPECT_EQ(RET_SUCCESS, producer.stop());
    EXPECT_EQ(RET_SUCCESS, producer.uninit());
    EXPECT_EQ(0, fake.openFds());
}

}  // namespace
