// The capture device against the fake camera: set-up and its failure paths, frame rate,
// dequeue outcomes, the frame record, release, stream off and uninit, exposure.
#include "V4L2.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "CaptureTestUtil.h"
#include "TestUtil.h"

namespace {

// Runs the capture class against a scripted device: a test arranges what the fake will answer,
// calls the class, then compares return codes, the fake's counters and the exact log lines. A
// frame takes the path init, streamOn, getVideoStream, releaseVideoStream; getVideoStream also
// publishes it on the event bus, where BusFrames picks it up. Steps pushed to the fake are used up
// in order, one per dequeue, and once they run out it delivers ordinary frames. gtest builds a new
// fixture for each test, so the device object starts closed, but the event bus and the frame
// allocator outlive a test and must be left as they were found.
class V4L2Test : public FakeCameraTest {
protected:
    // The device is closed before the base class undoes its own set-up. The result is ignored
    // because a test may have closed it already, and uninit then returns RET_FAILED.
    void TearDown() override {
        v4l2.uninit();
        FakeCameraTest::TearDown();
    }
    // Set up and streaming.
    void streaming() {
        // ASSERT_* leaves a function with a plain return, so this helper has to return void, and a
        // failure here ends the helper, not the test that called it.
        ASSERT_EQ(RET_SUCCESS, v4l2.init(&kStream));
        ASSERT_EQ(RET_SUCCESS, v4l2.streamOn());
    }
    static constexpr u32 kStream = 0;
    V4L2 v4l2;
};

// init takes the address of kStream, which needs a definition outside the class before C++17.
constexpr u32 V4L2Test::kStream;

// Collects the frames published on the bus.
class BusFrames {
public:
    // The bus is given this object's address, so the destructor has to unsubscribe it. Declare a
    // BusFrames before the call whose frame it should see.
    BusFrames() { EventBus<VideoFrameEvent>::getInstance()->subscribe(this, &BusFrames::onFrame); }
    ~BusFrames() {
        EventBus<VideoFrameEvent>::getInstance()->unsubscribe(this, &BusFrames::onFrame);
    }
    int onFrame(Event& e) {
        auto& ev = static_cast<VideoFrameEvent&>(e);
        streams.push_back(ev.m_nStream);
        // Copies the handle, not the bytes: the copy shares the record and keeps it alive after
        // the event, which raises the use count by one.
        frames.push_back(*ev.m_pFrame);
        return 0;
    }
    std::vector<u32> streams;
    std::vector<PVENC_FRAME_T> frames;
};

TEST_F(V4L2Test, InitSetsUpMjpeg640x480WithTwoMappedBuffers) {
    // init prints the resolution lists to standard output, apart from the log, so they are
    // captured here and compared at the end.
    testing::internal::CaptureStdout();
    ASSERT_EQ(RET_SUCCESS, v4l2.init(&kStream));
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ("/dev/video1", fake.lastOpenPath());
    // A child of the service (v4l2-ctl for the exposure) must not inherit the camera.
    EXPECT_NE(0, fake.lastOpenFlags() & O_CLOEXEC);
    EXPECT_EQ(2u, v4l2.getBufferCount());
    // One mapping for each buffer. They exist after init, while streaming begins only with
    // streamOn.
    EXPECT_EQ(2, fake.mappedCount());
    EXPECT_FALSE(fake.isStreaming());
    EXPECT_TRUE(fake.cropRequested());  // its refusal is ignored
    const v4l2_format f = fake.lastFormat();
    EXPECT_EQ(640u, f.fmt.pix.width);
    EXPECT_EQ(480u, f.fmt.pix.height);
    EXPECT_EQ(static_cast<u32>(V4L2_PIX_FMT_MJPEG), f.fmt.pix.pixelformat);
    EXPECT_EQ(static_cast<u32>(V4L2_FIELD_INTERLACED), f.fmt.pix.field);
    // A single request is enough when the driver grants 25 as asked; FrameRateTrouble has the
    // cases that need another or make none.
    EXPECT_EQ(std::vector<u32>{25}, fake.frameRateRequests());

    // The whole log in order, so a message added to init, dropped or moved fails here. The
    // resolution lines end after the label because the sizes go to standard output.
    const std::vector<std::string> expected = {
        "Probe: stream(0) dev(/dev/video1)\n",
        "[0]camera driver name is : uvcvideo\n",
        "[0]camera device name is : USB Camera\n",
        "[0]camera bus information: usb-ehci-1\n",
        "support device 0.MJPG(Motion-JPEG)\n",
        "\tresolution: ",
        "support device 1.YUYV(YUYV 4:2:2)\n",
        "\tresolution: ",
        "use fmt:28\n",
        "[0] resolution:640*480\n",
        "[0] set frame rate to 25\n",
    };
    EXPECT_EQ(expected, log.texts());
    for (const auto& l : log.lines()) EXPECT_EQ(static_cast<u32>(LOG_DEBUG), l.level);
    EXPECT_EQ("640*480 320*240 1280*720 \n640*480 320*240 1280*720 \n", out);
}

TEST_F(V4L2Test, InitRepeatsInterruptedRequests) {
    // Three interrupted attempts and the one that succeeds make the four VIDIOC_QUERYCAP requests
    // counted below.
    fake.interruptNext(3);
    EXPECT_EQ(RET_SUCCESS, v4l2.init(&kStream));
    EXPECT_EQ(4, fake.requestCount(VIDIOC_QUERYCAP));
}

TEST_F(V4L2Test, NoCameraListedFailsSilentlyWithoutOpening) {
    UvcProber::getInstance()->setPath(fixturePath("devices-no-camera.txt"));
    // Without a device number init stops before it logs its "Probe" line, looks for the node or
    // opens it, which is why the log stays empty.
    EXPECT_EQ(RET_FAILED, v4l2.init(&kStream));
    EXPECT_EQ(0, fake.openCount());
    EXPECT_EQ(0, fake.nodeChecks());
    EXPECT_EQ(0u, log.size());
}

// Every failing step ends closed, with nothing mapped, and logs its own message (if any)
// after the lines of the steps before it.
TEST_F(V4L2Test, InitFailurePathsEndClosed) {
    // Both capabilities are required; the two capability rows each clear one bit, so each reaches
    // a different message.
    const u32 both = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    // The rows follow the order of init's steps. A third argument to failRequest lets that many
    // requests through first: with 1, VIDIOC_QUERYBUF works for buffer 0 and fails for buffer 1,
    // so init has a mapping to undo.
    const struct {
        const char* name;
        std::function<void(FakeVideoDevice&)> setup;
        const char* message;  // the failing step's message, null: none
        bool opened;
    } cases[] = {
        {"node missing", [](FakeVideoDevice& f) { f.setNode(2); }, nullptr, false},
        {"open refused", [](FakeVideoDevice& f) { f.failOpen(EACCES); }, nullptr, false},
        {"querycap EINVAL", [](FakeVideoDevice& f) { f.failRequest(VIDIOC_QUERYCAP, EINVAL); },
         "/dev/video1 is no V4L2 device\n", true},
        {"querycap EIO", [](FakeVideoDevice& f) { f.failRequest(VIDIOC_QUERYCAP, EIO); }, nullptr,
         true},
        {"no capture",
         [both](FakeVideoDevice& f) { f.setCapabilities(both & ~V4L2_CAP_VIDEO_CAPTURE); },
         "/dev/video1 is no video capture device\n", true},
        {"no streaming",
         [both](FakeVideoDevice& f) { f.setCapabilities(both & ~V4L2_CAP_STREAMING); },
         "/dev/video1 does not support streaming i/o\n", true},
        {"format refused", [](FakeVideoDevice& f) { f.failRequest(VIDIOC_S_FMT, EINVAL); }, nullptr,
         true},
        {"no mmap", [](FakeVideoDevice& f) { f.failRequest(VIDIOC_REQBUFS, EINVAL); },
         "/dev/video1 does not support memory mapping\n", true},
        {"reqbufs EIO", [](FakeVideoDevice& f) { f.failRequest(VIDIOC_REQBUFS, EIO); }, nullptr,
         true},
        {"one buffer", [](FakeVideoDevice& f) { f.setGrantBuffers(1); },
         "Insufficient buffer memory on /dev/video1\n", true},
        {"querybuf of the second",
         [](FakeVideoDevice& f) { f.failRequest(VIDIOC_QUERYBUF, EIO, 1); }, nullptr, true},
        {"mapping of the second", [](FakeVideoDevice& f) { f.failMmapAt(1); }, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh device for each row starts its counters at zero and carries no failure over. The
        // capture object is the same throughout, so each row also shows that a failed init leaves
        // it fit for another.
        FakeVideoDevice dev;
        ScopedDevice installed(&dev);
        c.setup(dev);
        log.clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(RET_FAILED, v4l2.init(&kStream));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(-1, v4l2.getFd());
        EXPECT_EQ(0u, v4l2.getBufferCount());
        // Only successful opens count: the "open refused" row expects 0.
        EXPECT_EQ(c.opened ? 1 : 0, dev.openCount());
        EXPECT_EQ(0, dev.openFds());
        EXPECT_EQ(0, dev.mappedCount());
        const std::vector<std::string> texts = log.texts();
        ASSERT_FALSE(texts.empty());
        // The probe line comes before the node is checked, so even the "node missing" row has it.
        EXPECT_EQ("Probe: stream(0) dev(/dev/video1)\n", texts.front());
        if (c.message != nullptr) {
            // The step's message must be the last line, which shows that init went no further and
            // that the clean-up logs nothing after it.
            EXPECT_EQ(c.message, texts.back());
            EXPECT_EQ(1, log.count(c.message));
        }
        EXPECT_EQ(RET_FAILED, v4l2.uninit());  // closed: nothing to do
    }
}

TEST_F(V4L2Test, InitAgainAfterUninit) {
    ASSERT_EQ(RET_SUCCESS, v4l2.init(&kStream));
    ASSERT_EQ(RET_SUCCESS, v4l2.uninit());
    EXPECT_EQ(0, fake.openFds());
    EXPECT_EQ(0, fake.mappedCount());
    EXPECT_EQ(RET_SUCCESS, v4l2.init(&kStream));
    // Two again and not four: uninit removed the first pair of mappings.
    EXPECT_EQ(2, fake.mappedCount());
}

TEST_F(V4L2Test, FrameRateTrouble) {
    // The requests column lists the rates asked of the driver, refused ones included. A rate
    // coerced upwards (25 to 30) brings a second request, for 255; one coerced downwards (25 to
    // 15) is accepted after the first. When the query fails or the driver has no time per frame,
    // no rate is requested at all.
    const struct {
        const char* name;
        std::function<void(FakeVideoDevice&)> setup;
        std::vector<u32> requests;
        std::vector<std::string> messages;  // after "set frame rate"
    } cases[] = {
        {"granted", [](FakeVideoDevice&) {}, {25}, {}},
        {"raised to 30",
         [](FakeVideoDevice& f) { f.setCoerce(25, 30); },
         {25, 255},
         {"FPS coerced ......: from 25 to 30\n"}},
        {"lowered to 15",
         [](FakeVideoDevice& f) { f.setCoerce(25, 15); },
         {25},
         {"FPS coerced ......: from 25 to 15\n"}},
        {"no time per frame",
         [](FakeVideoDevice& f) { f.setTimePerFrame(false); },
         {},
         {"Setting FPS on the capture device is not supported, fallback to software "
          "framedropping\n"}},
        {"query refused",
         [](FakeVideoDevice& f) { f.failRequest(VIDIOC_G_PARM, EINVAL); },
         {},
         {"Unable to query that the FPS change is supported\n"}},
        {"set refused",
         [](FakeVideoDevice& f) { f.failRequest(VIDIOC_S_PARM, EINVAL); },
         {25},
         {"Unable to set the FPS\n"}},
        {"second set refused",
         [](FakeVideoDevice& f) {
             f.setCoerce(25, 30);
             f.failRequest(VIDIOC_S_PARM, EINVAL, 1);
         },
         {25, 255},
         {"FPS coerced ......: from 25 to 30\n", "Unable to set the FPS\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVideoDevice dev;
        ScopedDevice installed(&dev);
        c.setup(dev);
        log.clear();
        testing::internal::CaptureStdout();
        // Frame-rate trouble never fails the set-up: the buffers are mapped all the same.
        EXPECT_EQ(RET_SUCCESS, v4l2.init(&kStream));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(2, dev.mappedCount());
        EXPECT_EQ(c.requests, dev.frameRateRequests());
        const std::vector<std::string> t = log.texts();
        // Cuts the log after the line that announces the rate, so the comparison covers just what
        // the frame-rate step and the steps after it say. An empty list means they were silent.
        auto at = std::find(t.begin(), t.end(), "[0] set frame rate to 25\n");
        ASSERT_NE(t.end(), at);
        EXPECT_EQ(c.messages, std::vector<std::string>(at + 1, t.end()));
        // Closes the capture while this row's device still exists; both dev and its installation
        // end with the loop body.
        EXPECT_EQ(RET_SUCCESS, v4l2.uninit());
    }
}

TEST_F(V4L2Test, DriverAcceptedSizeIsTheFramesSize) {
    // Has to come before streaming(), since the size is settled during init. The driver answers
    // the request for 640x480 with 320x240, and the record must carry the answer.
    fake.setFormatSize(320, 240);
    streaming();
    EXPECT_TRUE(log.has("[0] resolution:320*240\n"));
    PVENC_FRAME_T frame;
    ASSERT_EQ(RET_SUCCESS, v4l2.getVideoStream(frame, 1000));
    EXPECT_EQ(320u, frame->width);
    EXPECT_EQ(240u, frame->height);
}

TEST_F(V4L2Test, FrameRecordHeaderPayloadAndPublication) {
    streaming();
    BusFrames bus;
    fake.setFrameBytes(5000);
    struct timeval before, after;
    // Read just before and just after the call, these two times bracket the record's stamp, which
    // is wall-clock time in microseconds: 100 s and 5 us give 100000005.
    gettimeofday(&before, nullptr);
    PVENC_FRAME_T frame;
    ASSERT_EQ(RET_SUCCESS, v4l2.getVideoStream(frame, 1000));
    gettimeofday(&after, nullptr);

    const VENC_FRAME_T* rec = frame.get();
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(5000u, rec->length);
    const i64 stamp = rec->timestamp;  // by value: the packed field is not 8-byte aligned
    EXPECT_GE(stamp, static_cast<i64>(before.tv_sec) * 1000000 + before.tv_usec);
    EXPECT_LE(stamp, static_cast<i64>(after.tv_sec) * 1000000 + after.tv_usec);
    EXPECT_EQ(28u, rec->format);
    EXPECT_EQ(640u, rec->width);
    EXPECT_EQ(480u, rec->height);
    // The payload starts right after a header of 24 bytes, and the handle's data pointer skips
    // that header.
    EXPECT_EQ(24u, frame.getOffset());
    EXPECT_EQ(reinterpret_cast<const char*>(rec->payload()), frame.data());
    u32 wrong = 0;
    for (u32 i = 0; i < rec->length; ++i) {
        // The first argument is the frame's sequence number, 1 for the first frame delivered.
        // Mismatches are counted so that a bad payload gives one failure instead of thousands.
        wrong += rec->payload()[i] != FakeVideoDevice::patternByte(1, i) ? 1 : 0;
    }
    EXPECT_EQ(0u, wrong);

    // Published before the call returned, with the same record; the buffer stays dequeued.
    ASSERT_EQ(1u, bus.frames.size());
    EXPECT_EQ(0u, bus.streams[0]);
    EXPECT_EQ(rec, bus.frames[0].get());
    // One reference is the caller's handle, the other the copy kept by the bus subscriber.
    EXPECT_EQ(2, frame.useCount());
    // One of the two buffers is still out. The record is a copy, but the buffer goes back to the
    // driver only with releaseVideoStream.
    EXPECT_EQ(1, fake.queuedCount());
    EXPECT_EQ(RET_SUCCESS, v4l2.releaseVideoStream());
    EXPECT_EQ(2, fake.queuedCount());
}

// The record is sized exactly: header plus the bytes used.
size_t g_lastAllocation = 0;
void* recordingAlloc(size_t size) {
    // Keeps the size of the latest request so that a test can check how large a record was asked
    // for.
    g_lastAllocation = size;
    return malloc(size);
}
// Stands in for exhausted memory: a null result must make the capture drop the frame.
void* failingAlloc(size_t) {
    return nullptr;
}

TEST_F(V4L2Test, BuffersUnder176BytesAreIgnored) {
    streaming();
    // The allocator is set through a static function and so is shared by all V4L2 objects; the
    // previous one is put back at the end of the test, or later tests would allocate through this
    // one.
    V4L2::FrameAllocator previous = V4L2::setFrameAllocator(&recordingAlloc);
    BusFrames bus;
    // The two sides of the limit: 175 bytes are ignored, 176 are a frame.
    fake.push(FakeVideoDevice::STEP_BYTES, 175);
    fake.push(FakeVideoDevice::STEP_BYTES, 176);
    PVENC_FRAME_T empty;
    EXPECT_EQ(RET_AGAIN, v4l2.getVideoStream(empty, 1000));
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_TRUE(bus.frames.empty());
    EXPECT_EQ(2, fake.queuedCount());  // queued again at once
    EXPECT_EQ(1, log.count("[0] Ignoring empty buffer ...\n"));

    PVENC_FRAME_T frame;
    EXPECT_EQ(RET_SUCCESS, v4l2.getVideoStream(frame, 1000));
    // 24 bytes of header and 176 of payload.
    EXPECT_EQ(200u, g_lastAllocation);
    EXPECT_EQ(176u, frame->length);
    V4L2::setFrameAllocator(previous);
}

TEST_F(V4L2Test, ThreeTimeOutsReturn2AndTheFourthFails) {
    streaming();
    log.clear();
    for (int i = 0; i < 5; ++i) fake.push(FakeVideoDevice::STEP_TIMEOUT);
    // The count goes 1, 2, 3 with RET_TIMEOUT. The fourth time-out returns RET_FAILED and starts
    // the count again, so the fifth is RET_TIMEOUT once more and leaves the count at 1.
    const RET_E expected[] = {RET_TIMEOUT, RET_TIMEOUT, RET_TIMEOUT, RET_FAILED, RET_TIMEOUT};
    for (RET_E e : expected) {
        PVENC_FRAME_T frame;
        EXPECT_EQ(e, v4l2.getVideoStream(frame, 10));
    }
    EXPECT_EQ(1u, v4l2.getTimeoutCount());
    EXPECT_EQ(0u, log.size());  // time-outs are silent
}

TEST_F(V4L2Test, TimeOutCountSurvivesEmptyBuffersAndIsResetByAFrame) {
    streaming();
    fake.push(FakeVideoDevice::STEP_TIMEOUT);
    fake.push(FakeVideoDevice::STEP_TIMEOUT);
    // Too short for a frame, so it returns RET_AGAIN and leaves the count at 2; the next time-out
    // makes it 3.
    fake.push(FakeVideoDevice::STEP_BYTES, 10);
    fake.push(FakeVideoDevice::STEP_TIMEOUT);
    PVENC_FRAME_T f;
    EXPECT_EQ(RET_TIMEOUT, v4l2.getVideoStream(f, 10));
    EXPECT_EQ(RET_TIMEOUT, v4l2.getVideoStream(f, 10));
    EXPECT_EQ(RET_AGAIN, v4l2.getVideoStream(f, 10));
    EXPECT_EQ(RET_TIMEOUT, v4l2.getVideoStream(f, 10));
    EXPECT_EQ(3u, v4l2.getTimeoutCount());
    // The script is used up, so the fake delivers an ordinary frame, and that sets the count back
    // to 0.
    EXPECT_EQ(RET_SUCCESS, v4l2.getVideoStream(f, 10));
    EXPECT_EQ(0u, v4l2.getTimeoutCount());
}

TEST_F(V4L2Test, DequeueErrors) {
    // EAGAIN is the one error here that lets the caller try again. EIO logs its own line and then
    // the general one with the errno; ENODEV logs just the general one. The general line is
    // expected for errno 19 right after errno 5, so the first must not hold back the second.
    const struct {
        int err;
        RET_E result;
        std::vector<std::string> messages;
    } cases[] = {
        {EAGAIN, RET_AGAIN, {"VIDIOC_DQBUF EAGAIN!\n"}},
        {EIO, RET_FAILED, {"VIDIOC_DQBUF EIO!\n", "[0]VIDIOC_DQBUF FAILED(errno:5)!\n"}},
        {ENODEV, RET_FAILED, {"[0]VIDIOC_DQBUF FAILED(errno:19)!\n"}},
    };
    streaming();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        log.clear();
        fake.push(FakeVideoDevice::STEP_ERRNO, c.err);
        PVENC_FRAME_T frame;
        EXPECT_EQ(c.result, v4l2.getVideoStream(frame, 10));
        EXPECT_TRUE(frame.isEmpty());
        EXPECT_EQ(c.messages, log.texts());
    }
}

// Each repeating message is logged once, then at most once a second, on its own clock: neither
// another message nor a delivered frame in between lets it out again early.
TEST_F(V4L2Test, RepeatingDequeueMessagesAreLoggedOnceEachWithinASecond) {
    streaming();
    log.clear();
    // In all, seven EAGAIN errors and four short buffers with one good frame among them, and only
    // two log lines may result. The first nine steps return RET_AGAIN, the tenth is the 1000-byte
    // frame, and the last two show that the frame did not restart either message.
    for (int i = 0; i < 5; ++i) fake.push(FakeVideoDevice::STEP_ERRNO, EAGAIN);
    for (int i = 0; i < 3; ++i) fake.push(FakeVideoDevice::STEP_BYTES, 20);
    fake.push(FakeVideoDevice::STEP_ERRNO, EAGAIN);
    fake.push(FakeVideoDevice::STEP_BYTES, 1000);
    fake.push(FakeVideoDevice::STEP_ERRNO, EAGAIN);
    fake.push(FakeVideoDevice::STEP_BYTES, 20);
    PVENC_FRAME_T f;
    for (int i = 0; i < 9; ++i) EXPECT_EQ(RET_AGAIN, v4l2.getVideoStream(f, 10));
    EXPECT_EQ(RET_SUCCESS, v4l2.getVideoStream(f, 10));
    EXPECT_EQ(RET_SUCCESS, v4l2.releaseVideoStream());
    PVENC_FRAME_T g;
    EXPECT_EQ(RET_AGAIN, v4l2.getVideoStream(g, 10));
    EXPECT_EQ(RET_AGAIN, v4l2.getVideoStream(g, 10));
    const std::vector<std::string> expected = {"VIDIOC_DQBUF EAGAIN!\n",
                                               "[0] Ignoring empty buffer ...\n"};
    EXPECT_EQ(expected, log.texts());
}

// A buffer that reports no bytes, or more than its mapping holds, is not delivered: it goes
// back to the driver, the time-out count stays, and the next buffer is delivered. One that
// fills its mapping exactly is a frame.
TEST_F(V4L2Test, BufferUsedBeyondItsMappingOrNotAtAllIsNotDelivered) {
    const u32 kMapped = FakeVideoDevice::BUFFER_LENGTH;
    // The last oversized value is near the top of 32 bits: 0xFFFFFFF0 plus the 24-byte header
    // wraps to 8, so a limit checked on that sum would let it pass. The reported size itself has
    // to be compared with the mapping.
    const struct {
        const char* label;
        u32 bytesused;
        const char* message;  // null: delivered
    } rows[] = {
        {"nothing used", 0, "[0] Ignoring empty buffer ...\n"},
        {"one past the mapping", kMapped + 1,
         "[0] Ignoring oversized buffer: 65537 bytes used of 65536\n"},
        {"far past the mapping", 0xFFFFFFF0u,
         "[0] Ignoring oversized buffer: 4294967280 bytes used of 65536\n"},
        {"the whole mapping", kMapped, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        V4L2 dev;  // a fresh one per row: each message is logged the first time
        ASSERT_EQ(RET_SUCCESS, dev.init(&kStream));
        ASSERT_EQ(RET_SUCCESS, dev.streamOn());
        log.clear();
        BusFrames bus;
        // Sets the time-out count to 1 first, so the rows can be told apart: a dropped buffer
        // leaves it at 1, a delivered frame clears it to 0.
        fake.push(FakeVideoDevice::STEP_TIMEOUT);
        fake.setOverReport(1, row.bytesused);  // the next dequeue reports row.bytesused
        PVENC_FRAME_T frame;
        EXPECT_EQ(RET_TIMEOUT, dev.getVideoStream(frame, 10));
        const RET_E got = dev.getVideoStream(frame, 10);
        // Ends the false reports, so that the dequeue further down gets a normal frame.
        fake.setOverReport(0, 0);
        if (row.message == nullptr) {
            ASSERT_EQ(RET_SUCCESS, got);
            EXPECT_EQ(kMapped, frame->length);
            EXPECT_EQ(0u, dev.getTimeoutCount());
            EXPECT_EQ(RET_SUCCESS, dev.releaseVideoStream());
        } else {
            EXPECT_EQ(RET_AGAIN, got);
            EXPECT_TRUE(frame.isEmpty());
            EXPECT_TRUE(bus.frames.empty());
            EXPECT_EQ(1u, dev.getTimeoutCount());
            EXPECT_EQ(std::vector<std::string>{row.message}, log.texts());
        }
        EXPECT_EQ(2, fake.queuedCount());  // queued again at once
        PVENC_FRAME_T next;
        ASSERT_EQ(RET_SUCCESS, dev.getVideoStream(next, 10));
        EXPECT_EQ(FakeVideoDevice::DEFAULT_FRAME_BYTES, next->length);
        EXPECT_EQ(RET_SUCCESS, dev.releaseVideoStream());
        EXPECT_EQ(RET_SUCCESS, dev.streamOff());
        EXPECT_EQ(RET_SUCCESS, dev.uninit());
    }
}

// A driver that over-reports on every fifth frame: the other frames are all delivered, none
// of the bad ones, and the message comes once, then at most once a second. Frames are paced
// at about a millisecond, a fast camera; the real clock is what the limit is about.
TEST_F(V4L2Test, OverReportingOnEveryFifthFrameIsLoggedAtMostOnceASecond) {
    streaming();
    log.clear();
    fake.setOverReport(5, FakeVideoDevice::BUFFER_LENGTH * 2);
    const std::string kMessage = "[0] Ignoring oversized buffer: 131072 bytes used of 65536\n";

    const auto begin = std::chrono::steady_clock::now();
    // Long enough for the message to come at about 0, 1 and 2 seconds. With a pause of about a
    // millisecond per pass, the time ends the loop; the 20000 passes are a backstop.
    const auto runFor = std::chrono::milliseconds(2300);
    u32 delivered = 0;
    u32 dropped = 0;
    u32 wrong = 0;
    for (int i = 0; i < 20000 && std::chrono::steady_clock::now() - begin < runFor; ++i) {
        PVENC_FRAME_T frame;
        const RET_E r = v4l2.getVideoStream(frame, 100);
        if (r == RET_SUCCESS) {
            ++delivered;
            // The fake falsifies frames 5, 10, 15 and so on, so a delivered frame with such a
            // number should have been dropped.
            if (FakeVideoDevice::sequenceOf(frame->payload()) % 5 == 0) ++wrong;
            // Needed on each delivered frame, or both buffers would soon be out of the driver's
            // queue. Dropped frames need no release: getVideoStream has queued them again.
            ASSERT_EQ(RET_SUCCESS, v4l2.releaseVideoStream());
        } else {
            ASSERT_EQ(RET_AGAIN, r);
            ++dropped;
        }
        Time::sleep(Time(0, 1000));
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    std::vector<std::chrono::steady_clock::time_point> said;  // when the message came
    for (const LogCapture::Line& l : log.lines()) {
        if (l.text == kMessage) said.push_back(l.at);
    }
    const u32 total = fake.framesDelivered();
    EXPECT_EQ(0u, wrong);
    // Integer division matches the fake's pattern: of 2004 frames, 400 are dropped and 1604
    // delivered.
    EXPECT_EQ(total / 5, dropped);
    EXPECT_EQ(total - total / 5, delivered);
    EXPECT_EQ(2, fake.queuedCount());
    ASSERT_GE(said.size(), 2u) << "over " << elapsed << " s";  // the first, and a second later
    // The first message plus one for each full second: 2.3 s allow three.
    EXPECT_LE(said.size(), 1u + static_cast<size_t>(elapsed));
    for (size_t i = 1; i < said.size(); ++i) {
        // The times are taken when the log line is captured, not when the limit is checked, so the
        // gap may measure slightly under a second.
        EXPECT_GE(std::chrono::duration<double>(said[i] - said[i - 1]).count(), 0.99) << i;
    }
    EXPECT_EQ(log.size(), said.size());  // no other message
}

TEST_F(V4L2Test, FrameRecordNotAllocatedGivesTheBufferBack) {
    streaming();
    V4L2::FrameAllocator previous = V4L2::setFrameAllocator(&failingAlloc);
    BusFrames bus;
    PVENC_FRAME_T frame;
    EXPECT_EQ(RET_AGAIN, v4l2.getVideoStream(frame, 10));
    // Put back before the last call of the test, which needs a real record.
    V4L2::setFrameAllocator(previous);
    EXPECT_TRUE(frame.isEmpty());
    EXPECT_TRUE(bus.frames.empty());
    // No release follows a dropped frame, so getVideoStream itself must have queued the buffer
    // again.
    EXPECT_EQ(2, fake.queuedCount());
    EXPECT_EQ(1, log.count("[0] no memory for a frame of 1000 bytes, frame dropped\n"));
    EXPECT_EQ(RET_SUCCESS, v4l2.getVideoStream(frame, 10));  // the next one is delivered
}

TEST_F(V4L2Test, ReleaseFailures) {
    streaming();
    PVENC_FRAME_T frame;
    ASSERT_EQ(RET_SUCCESS, v4l2.getVideoStream(frame, 10));
    fake.failRequest(VIDIOC_QBUF, EIO);
    EXPECT_EQ(RET_FAILED, v4l2.releaseVideoStream());
    EXPECT_EQ(1, log.count("release buffer error!\n"));

    // An empty buffer that cannot go back is a failure, not "call again".
    fake.push(FakeVideoDevice::STEP_BYTES, 0);
    fake.failRequest(VIDIOC_QBUF, EIO);
    PVENC_FRAME_T none;
    // Both buffers are now out of the driver's queue, the first from the failed release and the
    // second from here. RET_AGAIN would have the caller wait for frames that cannot come.
    EXPECT_EQ(RET_FAILED, v4l2.getVideoStream(none, 10));
}

TEST_F(V4L2Test, ClosedDeviceRefusesWithoutRequests) {
    PVENC_FRAME_T frame;
    EXPECT_EQ(RET_FAILED, v4l2.getVideoStream(frame, 10));
    EXPECT_EQ(RET_FAILED, v4l2.streamOff());
    EXPECT_EQ(RET_FAILED, v4l2.uninit());
    // The calls are turned down by the object itself while it is closed, before any request
    // reaches the device.
    EXPECT_EQ(0, fake.totalRequests());
}

TEST_F(V4L2Test, StreamOnOffAndUninit) {
    streaming();
    EXPECT_TRUE(fake.isStreaming());
    EXPECT_EQ(2, fake.queuedCount());
    EXPECT_EQ(RET_SUCCESS, v4l2.streamOff());
    EXPECT_FALSE(fake.isStreaming());
    // Stopping a V4L2 stream takes all buffers out of the driver's queue, so streamOn has to queue
    // both again each time.
    EXPECT_EQ(RET_SUCCESS, v4l2.streamOn());  // streaming resumes with both buffers
    EXPECT_EQ(2, fake.queuedCount());

    fake.failRequest(VIDIOC_STREAMOFF, EIO);
    testing::internal::CaptureStderr();
    EXPECT_EQ(RET_FAILED, v4l2.streamOff());
    // This is the form perror writes: the given text, a colon and the error's description. The
    // text ends in a newline of its own, which puts the colon on the second line.
    EXPECT_EQ("VIDIOC_STREAMOFF error\n: Input/output error\n",
              testing::internal::GetCapturedStderr());

    // A stream that could not be stopped does not keep uninit from unmapping the buffers and
    // closing the device.
    EXPECT_EQ(RET_SUCCESS, v4l2.uninit());
    EXPECT_EQ(-1, v4l2.getFd());
    EXPECT_EQ(0, fake.openFds());
    EXPECT_EQ(0, fake.mappedCount());
}

TEST_F(V4L2Test, StreamOnFailures) {
    ASSERT_EQ(RET_SUCCESS, v4l2.init(&kStream));
    // The first buffer is queued and the second refused, so streamOn fails before the stream has
    // started.
    fake.failRequest(VIDIOC_QBUF, EIO, 1);
    EXPECT_EQ(RET_FAILED, v4l2.streamOn());
    EXPECT_EQ(RET_SUCCESS, v4l2.streamOff());  // drops the buffer queued before the failure
    fake.failRequest(VIDIOC_STREAMON, EIO);
    EXPECT_EQ(RET_FAILED, v4l2.streamOn());
}

TEST_F(V4L2Test, BufferIndexBeyondTheMappedOnesIsFatal) {
    testing::FLAGS_gtest_death_test_style = threadsafeDeathTestStyle();
    streaming();
    // Index 2 is the first invalid one, as the two mapped buffers are 0 and 1.
    fake.push(FakeVideoDevice::STEP_BAD_INDEX, 2);
    PVENC_FRAME_T frame;
    // The call runs in a child process, so the abort leaves this process and its open device
    // intact for TearDown. The text is matched against what the child writes to standard error.
    EXPECT_DEATH(v4l2.getVideoStream(frame, 10), "buf.index < n_buffers");
}

TEST_F(V4L2Test, ExposureRunsTheCameraToolWithTheValue) {
    EXPECT_EQ(RET_SUCCESS, v4l2.setExposure(300));  // needs no open device
    EXPECT_EQ(RET_SUCCESS, v4l2.setExposure(-5));
    // The value goes into the command unchanged, negative ones too. The semicolon makes the shell
    // run the second command whatever the first returns.
    const std::vector<std::string> expected = {
        "v4l2-ctl --set-ctrl=exposure_auto=1;v4l2-ctl --set-ctrl=exposure_absolute=300",
        "v4l2-ctl --set-ctrl=exposure_auto=1;v4l2-ctl --set-ctrl=exposure_absolute=-5",
    };
    EXPECT_EQ(expected, fake.commands());
}

}  // namespace
