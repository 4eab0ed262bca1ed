// The simulated camera as the capture sees it: the input-device list the prober reads, format
// and frame-rate negotiation, two mapped buffers, decodable 640 x 480 JPEG pictures paced at
// the requested 25 per second with a changing frame number, unplug and replug (dead
// descriptors, the capture's recovery, frames resuming), and plug changes from another thread
// while frames flow.
#include "SimulatedCamera.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "../videocapture/CaptureTestUtil.h"
#include "TestPattern.h"
#include "TestUtil.h"
#include "V4L2.h"
#include "VideoStreamProducer.h"

namespace {

// Drives the simulated camera at three levels: raw ioctl calls on its descriptors, the V4L2
// capture device, and a VideoStreamProducer that hands frames to a consumer. The fixture installs
// the camera as the process-wide video device and points the prober singleton at the camera's own
// device list, so the capture code finds it by its usual path; both settings are undone after a
// test. Plug changes are made on the camera, and the capture learns of them only through calls
// that fail. The numbers inside the pictures show whether frames move on.
struct Decoded {
    bool ok = false;
    int width = 0;
    int height = 0;
};

// Reads the header alone, so ok says nothing about the pixel data. It is false both when no
// decompressor could be made and when the header is refused.
Decoded decodeHeader(const u8* jpeg, u32 length) {
    Decoded d;
    tjhandle h = tjInitDecompress();
    int sub = 0, space = 0;
    d.ok = h != nullptr &&
           tjDecompressHeader3(h, jpeg, length, &d.width, &d.height, &sub, &space) == 0;
    if (h != nullptr) tjDestroy(h);
    return d;
}

// A failed decode is told by an empty vector; a good one always has 640 * 480 * 3 = 921600 bytes.
std::vector<u8> decodePixels(const u8* jpeg, u32 length) {
    std::vector<u8> rgb(size_t(640) * 480 * 3);
    tjhandle h = tjInitDecompress();
    const int r = tjDecompress2(h, jpeg, length, rgb.data(), 640, 0, 480, TJPF_RGB, 0);
    tjDestroy(h);
    if (r != 0) rgb.clear();
    return rgb;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A private folder under the test's temporary directory, removed with its files.
class TempDir {
public:
    TempDir() {
        char t[] = "/tmp/simcam-test.XXXXXX";
        m_strPath = mkdtemp(t) != nullptr ? t : "";
    }
    ~TempDir() {
        // When mkdtemp failed the path is empty and there is nothing to remove.
        if (!m_strPath.empty()) {
            std::string cmd = "rm -rf '" + m_strPath + "'";
            int r = system(cmd.c_str());
            (void)r;
        }
    }
    const std::string& path() const { return m_strPath; }

private:
    std::string m_strPath;
};

// Counts the frames handed out by the producer and keeps the last frame number seen.
class FrameCounter {
public:
    // The consumer keeps a pointer to this object, so a counter must stay where it is and outlive
    // its registration with a producer.
    FrameCounter() : consumer(this, &FrameCounter::onFrame, 0) {}
    int onFrame(Event& e) {
        auto& ev = dynamic_cast<VideoFrameEvent&>(e);
        const VENC_FRAME_T* rec = ev.m_pFrame->get();
        u32 n = 0;
        // A picture without a number is still counted below but leaves lastNumber as it was. The
        // number is stored before the count rises, so a test that has seen the count of a frame
        // also sees that frame's number or a later one.
        if (TestPattern::frameNumberOf(rec->payload(), rec->length, &n)) lastNumber.store(n);
        calls.fetch_add(1);
        return 0;
    }
    // Atomic because the tests poll these values while the producer is delivering frames.
    std::atomic<int> calls{0};
    std::atomic<u32> lastNumber{0};
    VideoConsumer consumer;
};

class SimulatedCameraTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        listPath = dir.path() + "/devices";
        ASSERT_TRUE(camera.setInputDeviceList(listPath));
        UvcProber::getInstance()->setPath(listPath);
        // The device replaced here is kept for TearDown to put back.
        m_pPrevious = setVideoDevice(&camera);
    }
    void TearDown() override {
        // The fixture's camera is destroyed after TearDown, so the global device must stop
        // pointing at it here.
        setVideoDevice(m_pPrevious);
        UvcProber::getInstance()->setPath(UvcProber::DEFAULT_PATH);
    }

    // Delivers the next frame through the capture device, waiting at most about 2 s.
    RET_E nextFrame(V4L2& v4l2, PVENC_FRAME_T& frame) {
        // Starting from RET_AGAIN lets the loop run at least once. Only RET_AGAIN and RET_TIMEOUT
        // are tried again; any other failure is returned at once, and frame is then left
        // untouched.
        RET_E r = RET_AGAIN;
        for (int i = 0; i < 100 && (r == RET_AGAIN || r == RET_TIMEOUT); ++i) {
            PVENC_FRAME_T fresh;  // the capture fills an empty handle
            r = v4l2.getVideoStream(fresh, 1000);
            if (r == RET_SUCCESS) frame = fresh;
        }
        return r;
    }

    // Members are destroyed in reverse order, so the folder that holds the device list is removed
    // only after the camera that writes the list is gone.
    TempDir dir;
    std::string listPath;
    SimulatedCamera camera{std::unique_ptr<IFrameSource>(new TestPattern())};
    LogCapture log{LogCapture::Quiet{}};

private:
    IVideoDevice* m_pPrevious = nullptr;
};

}  // namespace

TEST_F(SimulatedCameraTest, ListNamesTheCameraUntilUnplugged) {
    EXPECT_NE(readFile(listPath).find("I: Bus=0003 Vendor=05a3 Product=9230"), std::string::npos);
    EXPECT_NE(readFile(listPath).find("H: Handlers=kbd event5"), std::string::npos);
    // The probe looks for the vendor and product numbers seen in the list line above; it gives 0
    // while the camera is listed and -1 once it is not.
    EXPECT_EQ(UvcProber::getInstance()->probe(0x05A3, 0x9230), 0);
    EXPECT_TRUE(camera.isCharDevice("/dev/video0"));
    EXPECT_FALSE(camera.isCharDevice("/dev/video1"));

    camera.unplug();
    EXPECT_EQ(readFile(listPath).find("Vendor=05a3"), std::string::npos);
    EXPECT_EQ(UvcProber::getInstance()->probe(0x05A3, 0x9230), -1);
    EXPECT_FALSE(camera.isCharDevice("/dev/video0"));
    EXPECT_EQ(camera.open("/dev/video0", 0), -1);

    camera.replug();
    EXPECT_EQ(UvcProber::getInstance()->probe(0x05A3, 0x9230), 0);
    EXPECT_TRUE(camera.isCharDevice("/dev/video0"));
}

TEST_F(SimulatedCameraTest, AnswersTheNegotiationLikeTheCamera) {
    const int fd = camera.open("/dev/video0", 0);
    ASSERT_GE(fd, 0);
    v4l2_capability cap{};
    ASSERT_EQ(camera.ioctl(fd, VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_TRUE(cap.capabilities & V4L2_CAP_VIDEO_CAPTURE);
    EXPECT_TRUE(cap.capabilities & V4L2_CAP_STREAMING);

    v4l2_fmtdesc d{};
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(camera.ioctl(fd, VIDIOC_ENUM_FMT, &d), 0);
    EXPECT_EQ(d.pixelformat, static_cast<u32>(V4L2_PIX_FMT_MJPEG));
    // The camera has one format, at index 0. EINVAL for the next index is how a V4L2 caller learns
    // that the enumeration has ended.
    d.index = 1;
    EXPECT_EQ(camera.ioctl(fd, VIDIOC_ENUM_FMT, &d), -1);
    EXPECT_EQ(errno, EINVAL);

    v4l2_frmsizeenum s{};
    s.pixel_format = V4L2_PIX_FMT_MJPEG;
    ASSERT_EQ(camera.ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &s), 0);
    EXPECT_EQ(s.discrete.width, 640u);
    EXPECT_EQ(s.discrete.height, 480u);
    s.index = 1;
    EXPECT_EQ(camera.ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &s), -1);

    // Any request is answered with the one format the camera has.
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Asks for 1280 x 720 YUYV, which the camera lacks. The call succeeds and rewrites the
    // request, so a caller has to read the structure back to learn what it got.
    f.fmt.pix.width = 1280;
    f.fmt.pix.height = 720;
    f.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    ASSERT_EQ(camera.ioctl(fd, VIDIOC_S_FMT, &f), 0);
    EXPECT_EQ(f.fmt.pix.width, 640u);
    EXPECT_EQ(f.fmt.pix.height, 480u);
    EXPECT_EQ(f.fmt.pix.pixelformat, static_cast<u32>(V4L2_PIX_FMT_MJPEG));

    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(camera.ioctl(fd, VIDIOC_G_PARM, &p), 0);
    EXPECT_TRUE(p.parm.capture.capability & V4L2_CAP_TIMEPERFRAME);
    p.parm.capture.timeperframe = {1, 25};
    ASSERT_EQ(camera.ioctl(fd, VIDIOC_S_PARM, &p), 0);
    EXPECT_EQ(p.parm.capture.timeperframe.denominator, 25u);
    // The interval is a fraction of a second: 1/25 is 40 ms and is kept, while 1/255 is about 4
    // ms, shorter than the camera's 1/30, and is answered with 30.
    p.parm.capture.timeperframe = {1, 255};
    ASSERT_EQ(camera.ioctl(fd, VIDIOC_S_PARM, &p), 0);
    EXPECT_EQ(p.parm.capture.timeperframe.denominator, 30u);  // the fastest it has

    // ENOTTY is the answer for an ioctl the device does not know; p only supplies a valid pointer.
    EXPECT_EQ(camera.ioctl(fd, VIDIOC_LOG_STATUS, &p), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(camera.close(fd), 0);
    EXPECT_EQ(camera.close(fd), -1);
}

TEST_F(SimulatedCameraTest, CaptureSetsUpTwoBuffersAt25FramesPerSecond) {
    V4L2 v4l2;
    const u32 stream = 0;
    ASSERT_EQ(v4l2.init(&stream), RET_SUCCESS);
    EXPECT_EQ(v4l2.getBufferCount(), 2u);
    EXPECT_EQ(v4l2.getWidth(), 640u);
    EXPECT_EQ(v4l2.getHeight(), 480u);
    EXPECT_EQ(camera.frameRate(), 25u);
    EXPECT_TRUE(log.has("Probe: stream(0) dev(/dev/video0)\n"));
    EXPECT_TRUE(log.has("[0] resolution:640*480\n"));
    // Neither message may appear: the capture's requests must match what the camera offers,
    // without any correction on the way.
    for (const std::string& line : log.texts()) {
        EXPECT_EQ(line.find("FPS coerced"), std::string::npos) << line;
        EXPECT_EQ(line.find("not supported"), std::string::npos) << line;
    }
    EXPECT_EQ(v4l2.uninit(), RET_SUCCESS);
}

TEST_F(SimulatedCameraTest, DeliversDecodablePicturesPacedAt25PerSecond) {
    V4L2 v4l2;
    const u32 stream = 0;
    ASSERT_EQ(v4l2.init(&stream), RET_SUCCESS);
    ASSERT_EQ(v4l2.streamOn(), RET_SUCCESS);

    const int count = 13;
    std::vector<PVENC_FRAME_T> frames;
    for (int i = 0; i < count; ++i) {
        PVENC_FRAME_T frame;
        ASSERT_EQ(nextFrame(v4l2, frame), RET_SUCCESS) << "frame " << i;
        // The payloads are read further down, after their buffers went back to the camera, so a
        // frame handle has to hold its picture independently of the buffer it came from.
        ASSERT_EQ(v4l2.releaseVideoStream(), RET_SUCCESS);
        frames.push_back(frame);
    }
    u32 previous = 0;
    for (const PVENC_FRAME_T& f : frames) {
        const VENC_FRAME_T* rec = f.get();
        EXPECT_EQ(rec->format, static_cast<u32>(VENC_FORMAT_JPEG));
        EXPECT_EQ(rec->width, 640u);
        const Decoded d = decodeHeader(rec->payload(), rec->length);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.width, 640);
        EXPECT_EQ(d.height, 480);
        u32 number = 0;
        ASSERT_TRUE(TestPattern::frameNumberOf(rec->payload(), rec->length, &number));
        // Strictly rising numbers rule out a repeated picture but allow a skipped one. As previous
        // starts at 0, the first number must be at least 1.
        EXPECT_GT(number, previous);
        previous = number;
    }
    // 12 periods of 40 ms: never faster than the rate; slower only by a loaded machine.
    const double spanMs = double(frames.back()->timestamp - frames.front()->timestamp) / 1000.0;
    // Timestamps are in microseconds. Thirteen frames span 12 periods, nominally 480 ms; the
    // bounds below accept a span from 432 to 960 ms, which is 36 to 80 ms a frame.
    const double periodMs = spanMs / (count - 1);
    EXPECT_GE(periodMs, 36.0);
    EXPECT_LE(periodMs, 80.0);

    // The picture itself moves.
    const std::vector<u8> a = decodePixels(frames[0]->payload(), frames[0]->length);
    const std::vector<u8> b = decodePixels(frames[1]->payload(), frames[1]->length);
    // An empty vector means a failed decode, and would differ from a good picture without showing
    // any movement.
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a, b);

    EXPECT_EQ(v4l2.streamOff(), RET_SUCCESS);
    EXPECT_EQ(v4l2.uninit(), RET_SUCCESS);
}

TEST_F(SimulatedCameraTest, DequeueBeforeThePictureIsDueWouldBlock) {
    V4L2 v4l2;
    const u32 stream = 0;
    ASSERT_EQ(v4l2.init(&stream), RET_SUCCESS);
    ASSERT_EQ(v4l2.streamOn(), RET_SUCCESS);
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    // Dequeues on the capture's own descriptor but past its getVideoStream, so the camera's bare
    // answer and errno are seen.
    EXPECT_EQ(camera.ioctl(v4l2.getFd(), VIDIOC_DQBUF, &b), -1);  // due 40 ms after stream on
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(camera.waitReadable(v4l2.getFd(), 1000));
    EXPECT_EQ(camera.ioctl(v4l2.getFd(), VIDIOC_DQBUF, &b), 0);
    EXPECT_GE(b.bytesused, V4L2::MIN_FRAME_BYTES);
    EXPECT_EQ(v4l2.streamOff(), RET_SUCCESS);
    EXPECT_EQ(v4l2.uninit(), RET_SUCCESS);
}

TEST_F(SimulatedCameraTest, WaitTimesOutWithoutQueuedBuffersAndEndsOnUnplug) {
    V4L2 v4l2;
    const u32 stream = 0;
    ASSERT_EQ(v4l2.init(&stream), RET_SUCCESS);
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Streaming is switched on by a raw ioctl instead of v4l2.streamOn(). With no buffer queued no
    // picture can become ready, and the wait must run its full 100 ms.
    ASSERT_EQ(camera.ioctl(v4l2.getFd(), VIDIOC_STREAMON, &type), 0);  // nothing queued
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(camera.waitReadable(v4l2.getFd(), 100));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));

    // An unplug from another thread ends a long wait at once.
    // The delay only makes the unplug likely to land inside the wait; the checks hold either way.
    std::thread unplugger([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        camera.unplug();
    });
    const auto t1 = std::chrono::steady_clock::now();
    // An unplug makes the wait return true, as if a picture were ready: the caller is to wake up
    // and meet the error in its next dequeue. Returning before 3000 ms of the allowed 5000 shows
    // that the wait did not just run out.
    EXPECT_TRUE(camera.waitReadable(v4l2.getFd(), 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(3000));
    // The thread uses the fixture's camera by reference and has to end before the test does.
    unplugger.join();
    EXPECT_EQ(v4l2.uninit(), RET_SUCCESS);
}

TEST_F(SimulatedCameraTest, DescriptorsOfAnUnpluggedCameraStayDead) {
    V4L2 v4l2;
    const u32 stream = 0;
    ASSERT_EQ(v4l2.init(&stream), RET_SUCCESS);
    ASSERT_EQ(v4l2.streamOn(), RET_SUCCESS);
    // Taken now because uninit closes the descriptor, and its old number is tried again after the
    // replug.
    const int oldFd = v4l2.getFd();

    camera.unplug();
    PVENC_FRAME_T none;
    EXPECT_EQ(v4l2.getVideoStream(none, 1000), RET_FAILED);
    // On Linux errno 19 is ENODEV, the error of a device that is gone.
    EXPECT_TRUE(log.has("[0]VIDIOC_DQBUF FAILED(errno:19)!\n"));
    // Stopping the stream fails on a lost device, yet uninit must still follow, since it gives
    // back the mappings and the descriptor.
    EXPECT_EQ(v4l2.streamOff(), RET_FAILED);
    EXPECT_EQ(v4l2.uninit(), RET_SUCCESS);  // unmapping and closing still work

    camera.replug();
    v4l2_capability cap{};
    EXPECT_EQ(camera.ioctl(oldFd, VIDIOC_QUERYCAP, &cap), -1);
    EXPECT_EQ(errno, EBADF);  // closed by uninit
    // This descriptor is left open across an unplug and replug. It answers ENODEV, unlike the
    // closed one above with EBADF: a replug revives no earlier descriptor, and it can still be
    // closed once.
    const int stale = camera.open("/dev/video0", 0);
    ASSERT_GE(stale, 0);
    camera.unplug();
    camera.replug();
    EXPECT_EQ(camera.ioctl(stale, VIDIOC_QUERYCAP, &cap), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(camera.close(stale), 0);

    // The same capture object is set up again after uninit, which is what a recovery needs.
    ASSERT_EQ(v4l2.init(&stream), RET_SUCCESS);
    ASSERT_EQ(v4l2.streamOn(), RET_SUCCESS);
    PVENC_FRAME_T frame;
    EXPECT_EQ(nextFrame(v4l2, frame), RET_SUCCESS);
    EXPECT_EQ(v4l2.releaseVideoStream(), RET_SUCCESS);
    EXPECT_EQ(v4l2.streamOff(), RET_SUCCESS);
    EXPECT_EQ(v4l2.uninit(), RET_SUCCESS);
}

TEST_F(SimulatedCameraTest, BuffersMappedWhenUnpluggedAreFreedByTheirUnmap) {
    const int fd = camera.open("/dev/video0", 0);
    v4l2_requestbuffers r{};
    r.count = 1;
    r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    r.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(camera.ioctl(fd, VIDIOC_REQBUFS, &r), 0);
    // One buffer was asked for; the camera raises the count to its minimum and reports it in the
    // same structure.
    EXPECT_EQ(r.count, SimulatedCamera::MIN_BUFFERS);
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(camera.ioctl(fd, VIDIOC_QUERYBUF, &b), 0);
    void* p = camera.mmap(b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
    ASSERT_NE(p, MAP_FAILED);
    // Only a shared mapping is accepted, since a private one need not show the pictures written
    // later.
    EXPECT_EQ(camera.mmap(b.length, PROT_READ, MAP_PRIVATE, fd, b.m.offset), MAP_FAILED);

    // A second opener cannot take the buffers over.
    const int other = camera.open("/dev/video0", 0);
    // The buffers belong to the descriptor that requested them first, so a request through another
    // one is refused while they exist.
    EXPECT_EQ(camera.ioctl(other, VIDIOC_REQBUFS, &r), -1);
    EXPECT_EQ(errno, EBUSY);

    camera.unplug();
    // The mapping outlives the unplug until it is unmapped. The second munmap fails, which shows
    // that the first one really released it.
    EXPECT_EQ(camera.munmap(p, b.length), 0);
    EXPECT_EQ(camera.munmap(p, b.length), -1);
    EXPECT_EQ(camera.close(fd), 0);
    EXPECT_EQ(camera.close(other), 0);
}

TEST_F(SimulatedCameraTest, CaptureRecoversAfterUnplugAndReplug) {
    FrameCounter counter;
    {
        // Declared in an inner block after the counter, so the producer is destroyed while the
        // consumer it was given still exists.
        VideoStreamProducer producer;
        const u32 stream = 0;
        ASSERT_EQ(producer.init(&stream), RET_SUCCESS);
        ASSERT_EQ(producer.registerConsumer(&counter.consumer), RET_SUCCESS);
        ASSERT_EQ(producer.start(), RET_SUCCESS);
        ASSERT_TRUE(waitFor([&] { return counter.calls.load() >= 3; }));

        camera.unplug();
        // Waits until the capture has met the dead device. A replug before that would leave it
        // open whether the count below was taken before or after the loss.
        ASSERT_TRUE(waitFor([&] { return log.has("[0]VIDIOC_DQBUF FAILED(errno:19)!\n"); }));
        const int before = counter.calls.load();
        const u32 lastBefore = counter.lastNumber.load();

        camera.replug();
        ASSERT_TRUE(waitFor([&] { return counter.calls.load() >= before + 3; }, 15000));
        // Numbering carries on over the replug instead of starting again, so a new frame cannot be
        // mistaken for an old one.
        EXPECT_GT(counter.lastNumber.load(), lastBefore);
        // The line is logged once by the first init and once more when the capture sets the device
        // up again, hence at least two.
        EXPECT_GE(log.count("Probe: stream(0) dev(/dev/video0)\n"), 2);

        // Delivery is stopped first, then the consumer is taken off, and the device is released
        // last.
        producer.stop();
        producer.cancelConsumer(&counter.consumer);
        producer.uninit();
    }
}

TEST_F(SimulatedCameraTest, PlugChangesFromAnotherThreadWhileFramesFlow) {
    FrameCounter counter;
    VideoStreamProducer producer;
    const u32 stream = 0;
    ASSERT_EQ(producer.init(&stream), RET_SUCCESS);
    ASSERT_EQ(producer.registerConsumer(&counter.consumer), RET_SUCCESS);
    ASSERT_EQ(producer.start(), RET_SUCCESS);
    ASSERT_TRUE(waitFor([&] { return counter.calls.load() >= 2; }));

    std::atomic<bool> done{false};
    std::thread observer([&] {
        // The bound ends the observer even if done is never set. The results of its calls are
        // dropped: they are there to overlap with the plug changes and the capture.
        for (int i = 0; i < 100000 && !done.load(); ++i) {
            camera.framesDelivered();
            camera.isPlugged();
            camera.frameRate();
            std::this_thread::yield();
        }
    });
    // Unplugs and replugs at varying points of the capture pass (the pauses only spread the
    // plug changes over the pass; nothing waits on them).
    for (int i = 0; i < 12; ++i) {
        camera.unplug();
        // The pause grows by 7 ms a round and wraps at 40: round 5 waits 3 + 35 = 38 ms, round 6
        // waits 3 + 42 % 40 = 5 ms. The pause after the replug wraps at 60 in the same way.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + (i * 7) % 40));
        camera.replug();
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + (i * 11) % 60));
    }
    done.store(true);
    observer.join();

    // The loop ended with a replug, so the camera is present; three frames beyond this count show
    // that the capture came through all twelve rounds.
    const int before = counter.calls.load();
    EXPECT_TRUE(waitFor([&] { return counter.calls.load() >= before + 3; }, 15000));
    producer.stop();
    producer.cancelConsumer(&counter.consumer);
    producer.uninit();
}

TEST_F(SimulatedCameraTest, ExposureCommandsAreTakenButNotRun) {
    V4L2 v4l2;
    // No init comes first, so the command reaches the camera without an open descriptor, and the
    // camera only counts it.
    EXPECT_EQ(v4l2.setExposure(120), RET_SUCCESS);
    EXPECT_EQ(camera.commandsReceived(), 1u);
}
