// A scripted stand-in for a USB video-class camera behind the capture's device interface:
// node /dev/video<n>, MJPEG and YUYV formats with three discrete frame sizes each, frame rate
// per time-per-frame, memory-mapped buffers handed out in queue order and filled with a
// numbered picture. Tests tell it to misbehave (fail a request, grant fewer buffers, coerce the
// frame rate, time out, deliver short buffers, report more bytes than a buffer holds, vanish
// and come back). Thread-safe: m_mtx guards every field, so a test may change it while the
// capture thread drives it.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <linux/videodev2.h>

#include "Types.h"
#include "VideoDevice.h"

class FakeVideoDevice : public IVideoDevice {
public:
    static constexpr u32 BUFFER_LENGTH = 64 * 1024;
    static constexpr u32 DEFAULT_FRAME_BYTES = 1000;
    static constexpr u32 CONTENT_HEAD_BYTES = 1024;

    // What the next waits and dequeues do, in order; without a step the camera delivers.
    enum STEP_E {
        STEP_TIMEOUT,    // the wait times out
        STEP_ERRNO,      // the dequeue fails with value as errno
        STEP_BYTES,      // the dequeue delivers a buffer of value bytes
        STEP_BAD_INDEX,  // the dequeue reports buffer index value
    };

    FakeVideoDevice() = default;
    ~FakeVideoDevice() override = default;

    // ---- configuration --------------------------------------------------------------
    void setNode(int number) {
        lock_t l(m_mtx);
        m_nNode = number;
    }
    void setPresent(bool present) {
        lock_t l(m_mtx);
        m_bPresent = present;
        if (!present) m_bStreaming = false;
    }
    void setCapabilities(u32 caps) {
        lock_t l(m_mtx);
        m_nCaps = caps;
    }
    void setTimePerFrame(bool supported) {
        lock_t l(m_mtx);
        m_bTimePerFrame = supported;
    }
    // A request for `from` frames per second is answered with `to`.
    void setCoerce(u32 from, u32 to) {
        lock_t l(m_mtx);
        m_nCoerceFrom = from;
        m_nCoerceTo = to;
    }
    void setGrantBuffers(u32 n) {
        lock_t l(m_mtx);
        m_nGrant = n;
    }
    // The size the driver accepts for any requested MJPEG size (0: the requested size).
    void setFormatSize(u32 w, u32 h) {
        lock_t l(m_mtx);
        m_nFmtW = w;
        m_nFmtH = h;
    }
    void setFrameBytes(u32 n) {
        lock_t l(m_mtx);
        m_nFrameBytes = n;
    }
    // Every n-th delivered buffer (by frame number; 0: none) reports `bytes` used, whatever it
    // holds: a driver that over-reports when bytes exceeds BUFFER_LENGTH.
    void setOverReport(u32 every, u32 bytes) {
        lock_t l(m_mtx);
        m_nOverEvery = every;
        m_nOverBytes = bytes;
    }
    // Whether each delivered buffer is drawn in full; off only the first 6 bytes of the numbered
    // picture, or the first CONTENT_HEAD_BYTES of a set content (its header segments).
    void setFillPattern(bool fill) {
        lock_t l(m_mtx);
        m_bFill = fill;
    }
    // Every delivered buffer holds these bytes and reports their count used, instead of the
    // numbered picture (empty: the picture again).
    void setFrameContent(const std::vector<u8>& bytes) {
        lock_t l(m_mtx);
        m_content = bytes;
    }
    // The request fails with err after `skip` further calls succeed; once, or every time.
    void failRequest(unsigned long req, int err, int skip = 0, bool always = false) {
        lock_t l(m_mtx);
        m_fail[req] = Failure{err, skip, always};
    }
    void clearFailures() {
        lock_t l(m_mtx);
        m_fail.clear();
    }
    void failOpen(int err) {
        lock_t l(m_mtx);
        m_nOpenErrno = err;
    }
    void failMmapAt(u32 index) {
        lock_t l(m_mtx);
        m_nFailMmapIndex = static_cast<int>(index);
    }
    // The next n requests fail with EINTR.
    void interruptNext(int n) {
        lock_t l(m_mtx);
        m_nInterrupts = n;
    }
    void push(STEP_E kind, int value = 0) {
        lock_t l(m_mtx);
        m_script.push_back({kind, value});
    }

    // ---- observation ------------------------------------------------------------------
    int openFds() {
        lock_t l(m_mtx);
        return static_cast<int>(m_openFds.size());
    }
    int openCount() {
        lock_t l(m_mtx);
        return m_nOpens;
    }
    int mappedCount() {
        lock_t l(m_mtx);
        int n = 0;
        for (const Buffer& b : m_buffers) n += b.mapped ? 1 : 0;
        return n;
    }
    int queuedCount() {
        lock_t l(m_mtx);
        return static_cast<int>(m_queue.size());
    }
    bool isStreaming() {
        lock_t l(m_mtx);
        return m_bStreaming;
    }
    u32 framesDelivered() {
        lock_t l(m_mtx);
        return m_nSeq;
    }
    int requestCount(unsigned long req) {
        lock_t l(m_mtx);
        return m_requests[req];
    }
    int totalRequests() {
        lock_t l(m_mtx);
        int n = 0;
        for (const auto& r : m_requests) n += r.second;
        return n;
    }
    int nodeChecks() {
        lock_t l(m_mtx);
        return m_nNodeChecks;
    }
    std::string lastOpenPath() {
        lock_t l(m_mtx);
        return m_strLastOpen;
    }
    int lastOpenFlags() {
        lock_t l(m_mtx);
        return m_nLastOpenFlags;
    }
    std::vector<u32> frameRateRequests() {
        lock_t l(m_mtx);
        return m_fpsRequests;
    }
    struct v4l2_format lastFormat() {
        lock_t l(m_mtx);
        return m_lastFmt;
    }
    bool cropRequested() {
        lock_t l(m_mtx);
        return m_bCropRequested;
    }
    std::vector<std::string> commands() {
        lock_t l(m_mtx);
        return m_commands;
    }

    // The picture of frame number seq (1 for the first delivered), as the camera writes it.
    static u8 patternByte(u32 seq, u32 i) {
        if (i == 0) return 0xFF;
        if (i == 1) return 0xD8;
        if (i >= 2 && i < 6) return static_cast<u8>(seq >> (8 * (i - 2)));
        return static_cast<u8>(seq + i);
    }
    static u32 sequenceOf(const u8* payload) {
        return payload[2] | (payload[3] << 8) | (payload[4] << 16) | (u32(payload[5]) << 24);
    }

    // ---- the device interface ---------------------------------------------------------
    bool isCharDevice(const char* path) override {
        lock_t l(m_mtx);
        ++m_nNodeChecks;
        return m_bPresent && path == nodePath();
    }

    int open(const char* path, int flags) override {
        lock_t l(m_mtx);
        if (m_nOpenErrno != 0) return fail(m_nOpenErrno);
        if (!m_bPresent || path != nodePath()) return fail(ENOENT);
        ++m_nOpens;
        m_strLastOpen = path;
        m_nLastOpenFlags = flags;
        const int fd = m_nNextFd++;
        m_openFds.push_back(fd);
        return fd;
    }

    int close(int fd) override {
        lock_t l(m_mtx);
        for (auto it = m_openFds.begin(); it != m_openFds.end(); ++it) {
            if (*it != fd) continue;
            m_openFds.erase(it);
            // Closing the last descriptor frees the buffers and ends streaming.
            if (m_openFds.empty()) {
                m_bStreaming = false;
                dropQueue();
                bool mapped = false;
                for (const Buffer& b : m_buffers) mapped = mapped || b.mapped;
                if (!mapped) m_buffers.clear();
            }
            return 0;
        }
        return fail(EBADF);
    }

    int ioctl(int fd, unsigned long req, void* arg) override {
        lock_t l(m_mtx);
        ++m_requests[req];
        if (!isOpen(fd)) return fail(EBADF);
        if (m_nInterrupts > 0) {
            --m_nInterrupts;
            return fail(EINTR);
        }
        if (req == VIDIOC_S_PARM) {  // recorded also when the request is then refused
            m_fpsRequests.push_back(
                static_cast<v4l2_streamparm*>(arg)->parm.capture.timeperframe.denominator);
        }
        auto f = m_fail.find(req);
        if (f != m_fail.end()) {
            if (f->second.skip > 0) {
                --f->second.skip;
            } else {
                const int err = f->second.err;
                if (!f->second.always) m_fail.erase(f);
                return fail(err);
            }
        }
        if (!m_bPresent) return fail(ENODEV);
        switch (req) {
            case VIDIOC_QUERYCAP:
                return queryCap(static_cast<v4l2_capability*>(arg));
            case VIDIOC_CROPCAP:
                return cropCap(static_cast<v4l2_cropcap*>(arg));
            case VIDIOC_S_CROP:
                m_bCropRequested = true;
                return fail(EINVAL);  // many cameras refuse cropping
            case VIDIOC_ENUM_FMT:
                return enumFmt(static_cast<v4l2_fmtdesc*>(arg));
            case VIDIOC_ENUM_FRAMESIZES:
                return enumSizes(static_cast<v4l2_frmsizeenum*>(arg));
            case VIDIOC_S_FMT:
                return setFmt(static_cast<v4l2_format*>(arg));
            case VIDIOC_G_PARM:
                return getParm(static_cast<v4l2_streamparm*>(arg));
            case VIDIOC_S_PARM:
                return setParm(static_cast<v4l2_streamparm*>(arg));
            case VIDIOC_REQBUFS:
                return reqBufs(static_cast<v4l2_requestbuffers*>(arg));
            case VIDIOC_QUERYBUF:
                return queryBuf(static_cast<v4l2_buffer*>(arg));
            case VIDIOC_QBUF:
                return qBuf(static_cast<v4l2_buffer*>(arg));
            case VIDIOC_DQBUF:
                return dqBuf(static_cast<v4l2_buffer*>(arg));
            case VIDIOC_STREAMON:
                if (m_buffers.empty()) return fail(EINVAL);
                m_bStreaming = true;
                return 0;
            case VIDIOC_STREAMOFF:
                m_bStreaming = false;
                dropQueue();
                return 0;
            default:
                return fail(ENOTTY);
        }
    }

    void* mmap(size_t length, int /*prot*/, int /*flags*/, int fd, off_t offset) override {
        lock_t l(m_mtx);
        const u32 index = static_cast<u32>(offset / BUFFER_LENGTH);
        if (!isOpen(fd) || !m_bPresent || index >= m_buffers.size() || length != BUFFER_LENGTH) {
            errno = m_bPresent ? EINVAL : ENODEV;
            return MAP_FAILED;
        }
        if (m_nFailMmapIndex == static_cast<int>(index)) {
            m_nFailMmapIndex = -1;
            errno = ENOMEM;
            return MAP_FAILED;
        }
        m_buffers[index].mapped = true;
        return m_buffers[index].data.data();
    }

    int munmap(void* addr, size_t length) override {
        lock_t l(m_mtx);
        for (Buffer& b : m_buffers) {
            if (b.data.data() == addr && length == BUFFER_LENGTH && b.mapped) {
                b.mapped = false;
                return 0;
            }
        }
        return fail(EINVAL);
    }

    bool waitReadable(int fd, int /*timeoutMs*/) override {
        lock_t l(m_mtx);
        if (!m_script.empty() && m_script.front().kind == STEP_TIMEOUT) {
            m_script.pop_front();
            return false;
        }
        if (!m_script.empty()) return true;
        // Gone, closed or not streaming: the wait reports an error, which counts as readable.
        if (!m_bPresent || !isOpen(fd) || !m_bStreaming) return true;
        return !m_queue.empty();  // no buffer with the driver: nothing can come
    }

    bool runCommand(const char* command) override {
        lock_t l(m_mtx);
        m_commands.emplace_back(command);
        return true;
    }

private:
    typedef std::lock_guard<std::mutex> lock_t;
    struct Failure {
        int err;
        int skip;
        bool always;
    };
    struct Step {
        STEP_E kind;
        int value;
    };
    struct Buffer {
        std::vector<u8> data;
        bool mapped = false;
        bool queued = false;
    };

    static int fail(int err) {
        errno = err;
        return -1;
    }
    // Every buffer back to the application, as stream off does.
    void dropQueue() {
        m_queue.clear();
        for (Buffer& b : m_buffers) b.queued = false;
    }
    std::string nodePath() const { return "/dev/video" + std::to_string(m_nNode); }
    bool isOpen(int fd) const {
        for (int f : m_openFds) {
            if (f == fd) return true;
        }
        return false;
    }

    int queryCap(v4l2_capability* cap) {
        memset(cap, 0, sizeof(*cap));
        snprintf(reinterpret_cast<char*>(cap->driver), sizeof(cap->driver), "uvcvideo");
        snprintf(reinterpret_cast<char*>(cap->card), sizeof(cap->card), "USB Camera");
        snprintf(reinterpret_cast<char*>(cap->bus_info), sizeof(cap->bus_info), "usb-ehci-1");
        cap->capabilities = m_nCaps;
        return 0;
    }
    int cropCap(v4l2_cropcap* c) {
        if (c->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
        c->defrect.left = 0;
        c->defrect.top = 0;
        c->defrect.width = 640;
        c->defrect.height = 480;
        c->bounds = c->defrect;
        return 0;
    }
    int enumFmt(v4l2_fmtdesc* d) {
        static const u32 kCodes[] = {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV};
        static const char* const kNames[] = {"Motion-JPEG", "YUYV 4:2:2"};
        if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->index >= 2) return fail(EINVAL);
        d->pixelformat = kCodes[d->index];
        snprintf(reinterpret_cast<char*>(d->description), sizeof(d->description), "%s",
                 kNames[d->index]);
        return 0;
    }
    int enumSizes(v4l2_frmsizeenum* s) {
        static const u32 kSizes[][2] = {{640, 480}, {320, 240}, {1280, 720}};
        if (s->index >= 3) return fail(EINVAL);
        s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        s->discrete.width = kSizes[s->index][0];
        s->discrete.height = kSizes[s->index][1];
        return 0;
    }
    int setFmt(v4l2_format* f) {
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
        m_lastFmt = *f;
        if (m_nFmtW != 0) {
            f->fmt.pix.width = m_nFmtW;
            f->fmt.pix.height = m_nFmtH;
        }
        f->fmt.pix.sizeimage = BUFFER_LENGTH;
        return 0;
    }
    int getParm(v4l2_streamparm* p) {
        if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
        p->parm.capture.capability = m_bTimePerFrame ? V4L2_CAP_TIMEPERFRAME : 0;
        p->parm.capture.timeperframe.numerator = 1;
        p->parm.capture.timeperframe.denominator = m_nFps;
        return 0;
    }
    int setParm(v4l2_streamparm* p) {
        if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
        const u32 asked = p->parm.capture.timeperframe.denominator;
        u32 granted = asked > 30 ? 30 : asked;
        if (m_nCoerceFrom != 0 && asked == m_nCoerceFrom) granted = m_nCoerceTo;
        m_nFps = granted;
        p->parm.capture.capability = m_bTimePerFrame ? V4L2_CAP_TIMEPERFRAME : 0;
        p->parm.capture.timeperframe.numerator = 1;
        p->parm.capture.timeperframe.denominator = granted;
        return 0;
    }
    int reqBufs(v4l2_requestbuffers* r) {
        if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP) {
            return fail(EINVAL);
        }
        for (const Buffer& b : m_buffers) {
            if (b.mapped) return fail(EBUSY);
        }
        m_buffers.clear();
        m_queue.clear();
        const u32 n = r->count < m_nGrant ? r->count : m_nGrant;
        m_buffers.resize(n);
        for (Buffer& b : m_buffers) b.data.assign(BUFFER_LENGTH, 0);
        r->count = n;
        return 0;
    }
    int queryBuf(v4l2_buffer* b) {
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->index >= m_buffers.size()) {
            return fail(EINVAL);
        }
        b->length = BUFFER_LENGTH;
        b->m.offset = b->index * BUFFER_LENGTH;
        return 0;
    }
    int qBuf(v4l2_buffer* b) {
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP ||
            b->index >= m_buffers.size() || m_buffers[b->index].queued) {
            return fail(EINVAL);
        }
        m_buffers[b->index].queued = true;
        m_queue.push_back(b->index);
        return 0;
    }
    int dqBuf(v4l2_buffer* b) {
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP) {
            return fail(EINVAL);
        }
        u32 bytes = m_content.empty() ? m_nFrameBytes : static_cast<u32>(m_content.size());
        int badIndex = -1;
        if (!m_script.empty()) {
            const Step step = m_script.front();
            m_script.pop_front();
            if (step.kind == STEP_ERRNO) return fail(step.value);
            if (step.kind == STEP_BYTES) bytes = static_cast<u32>(step.value);
            if (step.kind == STEP_BAD_INDEX) badIndex = step.value;
        }
        if (!m_bStreaming) return fail(EINVAL);
        if (m_queue.empty()) return fail(EAGAIN);
        const u32 index = m_queue.front();
        m_queue.pop_front();
        Buffer& buffer = m_buffers[index];
        buffer.queued = false;
        ++m_nSeq;
        if (m_nOverEvery != 0 && m_nSeq % m_nOverEvery == 0) bytes = m_nOverBytes;
        u32 filled = bytes < BUFFER_LENGTH ? bytes : BUFFER_LENGTH;
        if (!m_content.empty()) {
            if (!m_bFill && filled > CONTENT_HEAD_BYTES) filled = CONTENT_HEAD_BYTES;
            memcpy(buffer.data.data(), m_content.data(),
                   std::min<size_t>(m_content.size(), filled));
        } else {
            if (!m_bFill && filled > 6) filled = 6;
            for (u32 i = 0; i < filled; ++i) buffer.data[i] = patternByte(m_nSeq, i);
        }
        b->index = badIndex >= 0 ? static_cast<u32>(badIndex) : index;
        b->bytesused = bytes;
        b->length = BUFFER_LENGTH;
        b->m.offset = index * BUFFER_LENGTH;
        b->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_DONE;
        return 0;
    }

    std::mutex m_mtx;  // guards every field below
    int m_nNode = 1;
    bool m_bPresent = true;
    u32 m_nCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    bool m_bTimePerFrame = true;
    u32 m_nCoerceFrom = 0;
    u32 m_nCoerceTo = 0;
    u32 m_nFps = 30;
    u32 m_nGrant = 2;
    u32 m_nFmtW = 0;
    u32 m_nFmtH = 0;
    u32 m_nFrameBytes = DEFAULT_FRAME_BYTES;
    u32 m_nOverEvery = 0;
    u32 m_nOverBytes = 0;
    bool m_bFill = true;
    std::vector<u8> m_content;  // what every buffer holds; empty: the numbered picture
    std::map<unsigned long, Failure> m_fail;
    int m_nOpenErrno = 0;
    int m_nFailMmapIndex = -1;
    int m_nInterrupts = 0;
    std::deque<Step> m_script;

    int m_nNextFd = 100;
    std::vector<int> m_openFds;
    int m_nOpens = 0;
    int m_nNodeChecks = 0;
    std::string m_strLastOpen;
    int m_nLastOpenFlags = 0;
    std::vector<Buffer> m_buffers;
    std::deque<u32> m_queue;  // queued buffer indexes, in queue order
    bool m_bStreaming = false;
    u32 m_nSeq = 0;
    std::map<unsigned long, int> m_requests;
    std::vector<u32> m_fpsRequests;
    struct v4l2_format m_lastFmt = {};
    bool m_bCropRequested = false;
    std::vector<std::string> m_commands;
};
