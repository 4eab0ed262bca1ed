#define LOG_TAG "videocapture/V4L2"

#include "V4L2.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Assert.h"
#include "EventBus.h"
#include "JpegTables.h"
#include "Log.h"
#include "UvcProber.h"
#include "VideoDevice.h"

namespace {

// Never null, because setFrameAllocator turns null into malloc; getVideoStream therefore calls it
// unchecked.
std::atomic<V4L2::FrameAllocator> g_allocator{&malloc};

}  // namespace

V4L2::FrameAllocator V4L2::setFrameAllocator(FrameAllocator allocator) {
    return g_allocator.exchange(allocator != nullptr ? allocator : &malloc);
}

V4L2::V4L2()
    : m_nStream(0),
      m_nFd(-1),
      m_pBuffers(nullptr),
      n_buffers(0),
      m_cap(),
      buf(),
      m_nWidth(0),
      m_nHeight(0),
      m_nFormat(VENC_FORMAT_JPEG),
      m_nTimeoutCount(0),
      m_dqLog() {}

int V4L2::request(unsigned long req, void* arg) {
    IVideoDevice* dev = videoDevice();
    int ret;
    do {
        // After a final -1, errno still belongs to this last try, so callers can examine it
        // directly.
        ret = dev->ioctl(m_nFd, req, arg);
    } while (ret == -1 && errno == EINTR);
    return ret;
}

void V4L2::closeDevice() {
    IVideoDevice* dev = videoDevice();
    // Works from any point of init after the open: n_buffers counts only entries whose mapping
    // succeeded, and free accepts the null table of an early failure.
    for (u32 i = 0; i < n_buffers; ++i) dev->munmap(m_pBuffers[i].start, m_pBuffers[i].length);
    n_buffers = 0;
    free(m_pBuffers);
    m_pBuffers = nullptr;
    dev->close(m_nFd);
    m_nFd = -1;
}

bool V4L2::mayLog(DQ_MSG_E msg) {
    const Time now = Time::now();
    DQ_LOG_T& last = m_dqLog[msg];
    // The flag is tested first because the time means nothing before the first message. If a
    // message was logged at 10.0 s, a repeat at 10.4 s is dropped without moving the clock, and
    // one at 11.0 s is logged.
    if (last.logged && !((now - last.at) >= Time(1, 0))) return false;
    last.logged = true;
    last.at = now;
    return true;
}

RET_E V4L2::init(const u32* stream) {
    IVideoDevice* dev = videoDevice();
    m_nFd = -1;
    m_nStream = *stream;

    m_nWidth = FRAME_WIDTH;
    m_nHeight = FRAME_HEIGHT;
    const i32 number = UvcProber::getInstance()->probe(CAMERA_VENDOR, CAMERA_PRODUCT);
    if (number == -1) return RET_FAILED;

    char path[64];
    snprintf(path, sizeof(path), "/dev/video%d", number);
    LOGD("Probe: stream(%d) dev(%s)\n", static_cast<int>(m_nStream), path);

    if (!dev->isCharDevice(path)) return RET_FAILED;
    m_nFd = dev->open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_nFd < 0) {
        m_nFd = -1;
        return RET_FAILED;
    }

    if (request(VIDIOC_QUERYCAP, &m_cap) == -1) {
        if (errno == EINVAL) LOGD("%s is no V4L2 device\n", path);
        closeDevice();
        return RET_FAILED;
    }
    if ((m_cap.capabilities & V4L2_CAP_VIDEO_CAPTURE) == 0) {
        LOGD("%s is no video capture device\n", path);
        closeDevice();
        return RET_FAILED;
    }
    if ((m_cap.capabilities & V4L2_CAP_STREAMING) == 0) {
        LOGD("%s does not support streaming i/o\n", path);
        closeDevice();
        return RET_FAILED;
    }

    // Cropping to the default rectangle; the camera may support neither request.
    struct v4l2_cropcap cropcap;
    memset(&cropcap, 0, sizeof(cropcap));
    cropcap.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (request(VIDIOC_CROPCAP, &cropcap) == 0) {
        struct v4l2_crop crop;
        memset(&crop, 0, sizeof(crop));
        crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        crop.c = cropcap.defrect;
        request(VIDIOC_S_CROP, &crop);
    }

    const int s = static_cast<int>(m_nStream);
    LOGD("[%d]camera driver name is : %s\n", s, reinterpret_cast<const char*>(m_cap.driver));
    LOGD("[%d]camera device name is : %s\n", s, reinterpret_cast<const char*>(m_cap.card));
    LOGD("[%d]camera bus information: %s\n", s, reinterpret_cast<const char*>(m_cap.bus_info));

    // What the camera offers: each format with its frame sizes (the sizes go to stdout).
    struct v4l2_fmtdesc fmtdesc;
    for (u32 f = 0;; ++f) {
        memset(&fmtdesc, 0, sizeof(fmtdesc));
        fmtdesc.index = f;
        fmtdesc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (request(VIDIOC_ENUM_FMT, &fmtdesc) == -1) break;
        const u32 code = fmtdesc.pixelformat;
        LOGD("support device %d.%c%c%c%c(%s)\n", static_cast<int>(f), code & 0xFF,
             (code >> 8) & 0xFF, (code >> 16) & 0xFF, (code >> 24) & 0xFF,
             reinterpret_cast<const char*>(fmtdesc.description));
        LOGD("\tresolution: ");
        struct v4l2_frmsizeenum fsize;
        for (u32 i = 0;; ++i) {
            memset(&fsize, 0, sizeof(fsize));
            fsize.index = i;
            fsize.pixel_format = code;
            if (request(VIDIOC_ENUM_FRAMESIZES, &fsize) == -1) break;
            printf("%d*%d ", static_cast<int>(fsize.discrete.width),
                   static_cast<int>(fsize.discrete.height));
        }
        printf("\n");
    }

    LOGD("use fmt:%d\n", static_cast<int>(m_nFormat));
    struct v4l2_format fmt;
    memset(&fmt, 0, sizeof(fmt));
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = m_nWidth;
    fmt.fmt.pix.height = m_nHeight;
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
    fmt.fmt.pix.field = V4L2_FIELD_INTERLACED;
    if (request(VIDIOC_S_FMT, &fmt) == -1) {
        closeDevice();
        return RET_FAILED;
    }
    m_nWidth = fmt.fmt.pix.width;
    m_nHeight = fmt.fmt.pix.height;
    LOGD("[%d] resolution:%d*%d\n", s, static_cast<int>(m_nWidth), static_cast<int>(m_nHeight));

    const u32 fps = FRAME_RATE;
    setFrameRate(&fps);

    struct v4l2_requestbuffers req;
    memset(&req, 0, sizeof(req));
    req.count = BUFFER_COUNT;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (request(VIDIOC_REQBUFS, &req) == -1) {
        if (errno == EINVAL) LOGD("%s does not support memory mapping\n", path);
        closeDevice();
        return RET_FAILED;
    }
    if (req.count < BUFFER_COUNT) {
        LOGD("Insufficient buffer memory on %s\n", path);
        closeDevice();
        return RET_FAILED;
    }

    m_pBuffers = static_cast<VIDEO_BUFFER_T*>(calloc(req.count, sizeof(VIDEO_BUFFER_T)));
    if (m_pBuffers == nullptr) {
        LOGD("Out of memory\n");
        closeDevice();
        return RET_FAILED;
    }

    // Buffers mapped before a failing query or mapping are unmapped by closeDevice.
    for (n_buffers = 0; n_buffers < req.count; ++n_buffers) {
        struct v4l2_buffer b;
        memset(&b, 0, sizeof(b));
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = n_buffers;
        if (request(VIDIOC_QUERYBUF, &b) == -1) {
            closeDevice();
            return RET_FAILED;
        }
        void* start = dev->mmap(b.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_nFd, b.m.offset);
        if (start == MAP_FAILED) {
            closeDevice();
            return RET_FAILED;
        }
        m_pBuffers[n_buffers].start = start;
        m_pBuffers[n_buffers].length = b.length;
    }
    return RET_SUCCESS;
}

RET_E V4L2::setFrameRate(const u32* fps) {
    LOGD("[%d] set frame rate to %u\n", static_cast<int>(m_nStream), *fps);
    struct v4l2_streamparm parm;
    memset(&parm, 0, sizeof(parm));
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (request(VIDIOC_G_PARM, &parm) == -1) {
        LOGD("Unable to query that the FPS change is supported\n");
        // Not an error for the caller: capture goes on at whatever rate the driver uses.
        return RET_SUCCESS;
    }
    if ((parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) == 0) {
        LOGD(
            "Setting FPS on the capture device is not supported, fallback to software "
            "framedropping\n");
        return RET_SUCCESS;
    }

    memset(&parm, 0, sizeof(parm));
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The driver takes the time per frame, not the rate: 25 frames a second is 1/25 s. It writes
    // the interval it chose back into parm, which is read below.
    parm.parm.capture.timeperframe.numerator = 1;
    parm.parm.capture.timeperframe.denominator = *fps;
    if (request(VIDIOC_S_PARM, &parm) == -1) {
        LOGD("Unable to set the FPS\n");
        return RET_SUCCESS;
    }
    const u32 granted = parm.parm.capture.timeperframe.denominator;
    if (granted != *fps) {
        LOGD("FPS coerced ......: from %d to %d\n", static_cast<int>(*fps),
             static_cast<int>(granted));
    }
    // A driver that raised the rate is asked for its highest one.
    if (*fps < granted) {
        // Asked for 25 and granted 30, for example, the driver is now asked for 1/255 s and picks
        // what it can do; granted 20, it is left alone. The second answer is not read back.
        memset(&parm, 0, sizeof(parm));
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe.numerator = 1;
        parm.parm.capture.timeperframe.denominator = FRAME_RATE_MAX;
        if (request(VIDIOC_S_PARM, &parm) == -1) LOGD("Unable to set the FPS\n");
    }
    return RET_SUCCESS;
}

RET_E V4L2::streamOn() {
    for (u32 i = 0; i < n_buffers; ++i) {
        struct v4l2_buffer b;
        memset(&b, 0, sizeof(b));
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        // Queued before streaming starts, so that the driver has buffers to fill from the first
        // frame on. A failure here leaves the device open and mapped, unlike one in init.
        if (request(VIDIOC_QBUF, &b) == -1) return RET_FAILED;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return request(VIDIOC_STREAMON, &type) == -1 ? RET_FAILED : RET_SUCCESS;
}

RET_E V4L2::getVideoStream(PVENC_FRAME_T& frame, int32_t timeoutMs) {
    if (m_nFd < 0) return RET_FAILED;

    if (!videoDevice()->waitReadable(m_nFd, timeoutMs)) {
        if (++m_nTimeoutCount >= TIMEOUT_LIMIT) {
            m_nTimeoutCount = 0;
            return RET_FAILED;
        }
        return RET_TIMEOUT;
    }

    memset(&buf, 0, sizeof(buf));
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (request(VIDIOC_DQBUF, &buf) == -1) {
        const int err = errno;
        if (err == EAGAIN) {
            if (mayLog(DQ_MSG_EAGAIN)) LOGD("VIDIOC_DQBUF EAGAIN!\n");
            return RET_AGAIN;
        }
        const bool log = mayLog(err == EIO ? DQ_MSG_EIO : DQ_MSG_FAILED);
        if (log && err == EIO) LOGD("VIDIOC_DQBUF EIO!\n");
        if (log) LOGD("[%d]VIDIOC_DQBUF FAILED(errno:%d)!\n", static_cast<int>(m_nStream), err);
        return RET_FAILED;
    }

    FATAL_ASSERT(buf.index < n_buffers);

    struct timeval tv;
    gettimeofday(&tv, nullptr);

    if (buf.bytesused < MIN_FRAME_BYTES) {
        if (mayLog(DQ_MSG_EMPTY)) {
            LOGD("[%d] Ignoring empty buffer ...\n", static_cast<int>(m_nStream));
        }
        // The buffer must go back; if it cannot, the device needs the recovery.
        return releaseVideoStream() == RET_SUCCESS ? RET_AGAIN : RET_FAILED;
    }

    // The copy below reads bytesused bytes of the mapping: a driver that reports more than the
    // buffer holds would have it read past the mapping's end.
    const u32 mapped = m_pBuffers[buf.index].length;
    if (buf.bytesused > mapped) {
        if (mayLog(DQ_MSG_OVERSIZED)) {
            LOGD("[%d] Ignoring oversized buffer: %u bytes used of %u\n",
                 static_cast<int>(m_nStream), buf.bytesused, mapped);
        }
        return releaseVideoStream() == RET_SUCCESS ? RET_AGAIN : RET_FAILED;
    }

    m_nTimeoutCount = 0;

    // A frame without Huffman tables gets the standard ones in the same copy, so that every
    // consumer sees a standalone JPEG; the walk reads only the header segments.
    const u8* source = static_cast<const u8*>(m_pBuffers[buf.index].start);
    const u32 insertAt = JpegTables::insertionPoint(source, buf.bytesused);
    const u32 length = buf.bytesused + (insertAt != 0 ? JpegTables::DHT_SEGMENT_BYTES : 0);
    void* block = g_allocator.load()(size_t(length) + VENC_FRAME_HEADER_SIZE);
    // The handle takes the block over; without a holder it has freed it and stays empty.
    if (block != nullptr) frame.reset(static_cast<VENC_FRAME_T*>(block));
    if (frame.isEmpty()) {
        if (mayLog(DQ_MSG_NO_RECORD)) {
            LOGD("[%d] no memory for a frame of %u bytes, frame dropped\n",
                 static_cast<int>(m_nStream), length);
        }
        return releaseVideoStream() == RET_SUCCESS ? RET_AGAIN : RET_FAILED;
    }
    VENC_FRAME_T* record = frame.get();
    record->length = length;
    // A raw picture holds width x height bytes: clamped here, once, before the record is shared.
    if (m_nFormat == VENC_FORMAT_RAW) {
        const u64 pixels = static_cast<u64>(m_nWidth) * m_nHeight;
        if (pixels < record->length) record->length = static_cast<u32>(pixels);
    }
    record->timestamp = static_cast<i64>(tv.tv_sec) * 1000000 + tv.tv_usec;
    record->format = m_nFormat;
    record->width = m_nWidth;
    record->height = m_nHeight;
    if (insertAt != 0) {
        JpegTables::writeStandalone(source, buf.bytesused, insertAt, record->payload());
    } else {
        memcpy(record->payload(), source, length);
    }
    frame.setOffset(VENC_FRAME_HEADER_SIZE);

    VideoFrameEvent event(m_nStream, &frame);
    EventBus<VideoFrameEvent>::getInstance()->publish(event);
    return RET_SUCCESS;
}

RET_E V4L2::releaseVideoStream() {
    // Relies on buf still describing the dequeued buffer. The next getVideoStream clears it, so a
    // release left out until then would lose that buffer to the driver.
    if (request(VIDIOC_QBUF, &buf) == -1) {
        LOGD("release buffer error!\n");
        return RET_FAILED;
    }
    return RET_SUCCESS;
}

RET_E V4L2::streamOff() {
    if (m_nFd < 0) return RET_FAILED;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Stopping also takes every buffer out of the driver's queues, which is why streamOn queues
    // all of them and not just the last one.
    if (request(VIDIOC_STREAMOFF, &type) == -1) {
        perror("VIDIOC_STREAMOFF error\n");
        return RET_FAILED;
    }
    return RET_SUCCESS;
}

RET_E V4L2::uninit() {
    // Makes a second call after a successful one harmless: it finds -1 and returns RET_FAILED
    // without touching the table.
    if (m_nFd < 0) return RET_FAILED;
    IVideoDevice* dev = videoDevice();
    for (u32 i = 0; i < n_buffers; ++i) {
        if (dev->munmap(m_pBuffers[i].start, m_pBuffers[i].length) == -1) return RET_FAILED;
    }
    free(m_pBuffers);
    m_pBuffers = nullptr;
    n_buffers = 0;
    if (dev->close(m_nFd) == -1) return RET_FAILED;
    m_nFd = -1;
    return RET_SUCCESS;
}

RET_E V4L2::setExposure(int32_t value) {
    // Integers only: the command text is fixed apart from the value.
    char command[128];
    // Value 1 selects manual mode and has to come first, since the absolute value applies only in
    // that mode. The text takes 74 characters and the number at most 11, so it fits the 128 bytes.
    snprintf(command, sizeof(command),
             "v4l2-ctl --set-ctrl=exposure_auto=1;v4l2-ctl --set-ctrl=exposure_absolute=%d",
             static_cast<int>(value));
    videoDevice()->runCommand(command);
    return RET_SUCCESS;
}
