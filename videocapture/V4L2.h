// One V4L2 capture device with two memory-mapped buffers, reached only through videoDevice():
// set up for MJPEG 640 x 480; each filled buffer becomes one heap frame record (the only copy,
// with the standard Huffman tables inserted when the frame has none), published as a
// VideoFrameEvent. No lock: init/streamOn run before the capture thread does,
// getVideoStream/releaseVideoStream/recovery on it, streamOff/uninit after it has stopped.
#pragma once

#include <linux/videodev2.h>

#include <cstddef>

#include "Time.h"
#include "Types.h"
#include "VideoFrame.h"

class V4L2 {
public:
    static constexpr u16 CAMERA_VENDOR = 0x05A3;
    static constexpr u16 CAMERA_PRODUCT = 0x9230;
    static constexpr u32 FRAME_WIDTH = 640;
    static constexpr u32 FRAME_HEIGHT = 480;
    static constexpr u32 FRAME_RATE = 25;
    static constexpr u32 FRAME_RATE_MAX = 255;  // asked for when the driver raised the rate
    static constexpr u32 BUFFER_COUNT = 2;
    static constexpr u32 MIN_FRAME_BYTES = 176;  // smaller buffers carry no picture
    static constexpr u32 TIMEOUT_LIMIT = 4;      // time-outs in a row that count as a failure

    // Where frame records are allocated (malloc unless replaced); a record is freed with free.
    typedef void* (*FrameAllocator)(size_t size);
    // Replaces the allocator (null: malloc) and returns the previous one; for tests of the
    // allocation failure. Only while no capture runs.
    static FrameAllocator setFrameAllocator(FrameAllocator allocator);

    V4L2();
    ~V4L2() = default;
    V4L2(const V4L2&) = delete;
    V4L2& operator=(const V4L2&) = delete;

    // Finds, opens and sets up the device and maps the buffers; does not start streaming.
    // 0, or 1 with the device closed, nothing mapped and nothing allocated.
    RET_E init(const u32* stream);
    // Queues every mapped buffer and starts streaming: 0 or 1.
    RET_E streamOn();
    // Waits up to timeoutMs for a filled buffer and delivers it into frame (passed empty) as a
    // new record, published on the event bus before this returns; the buffer stays dequeued.
    // A frame whose header holds no DHT gets the standard tables before its start of scan (the
    // record's length counts them); any other frame is copied as it is.
    // 0 delivered (call releaseVideoStream next), 1 failure (reopen the device), 2 time-out,
    // 3 nothing usable this time (call again): a buffer under MIN_FRAME_BYTES or over its
    // mapped length, or a record that could not be allocated; that buffer is queued again.
    RET_E getVideoStream(PVENC_FRAME_T& frame, int32_t timeoutMs);
    // Queues the buffer of the last delivered frame again: 0 or 1.
    RET_E releaseVideoStream();
    // Stops streaming: 0, or 1 when closed or refused.
    RET_E streamOff();
    // Unmaps the buffers, frees the table and closes the device: 0, or 1 when closed or refused.
    RET_E uninit();
    // Asks the driver for a frame rate; logs trouble and always returns 0.
    RET_E setFrameRate(const u32* fps);
    // Sets a manual exposure through the camera tool; always 0. Any thread.
    RET_E setExposure(int32_t value);

    // For tests and diagnostics.
    int getFd() const { return m_nFd; }
    u32 getBufferCount() const { return n_buffers; }
    u32 getWidth() const { return m_nWidth; }
    u32 getHeight() const { return m_nHeight; }
    u32 getTimeoutCount() const { return m_nTimeoutCount; }

private:
    struct VIDEO_BUFFER_T {
        void* start;  // the mapping
        u32 length;   // its length in bytes
    };
    // The dequeue outcomes whose messages repeat while a device misbehaves.
    enum DQ_MSG_E {
        DQ_MSG_EAGAIN = 0,
        DQ_MSG_EIO,
        DQ_MSG_FAILED,
        DQ_MSG_EMPTY,
        DQ_MSG_OVERSIZED,
        DQ_MSG_NO_RECORD,
        DQ_MSG_COUNT,
    };
    struct DQ_LOG_T {
        bool logged;  // said at least once
        Time at;      // when it was last said (monotonic)
    };

    // One request, repeated while it fails with EINTR.
    int request(unsigned long req, void* arg);
    // Unmaps what is mapped, frees the table and closes the descriptor (init's failure path).
    void closeDevice();
    // Whether a dequeue message may be logged now: the first time, then at most once a second,
    // each message on its own clock, so a misbehaving device does not flood the log. Frames
    // delivered in between do not restart the clock: a driver that spoils every fifth buffer
    // would otherwise have every fifth buffer logged.
    bool mayLog(DQ_MSG_E msg);

    u32 m_nStream;
    int m_nFd;                   // -1 while closed
    VIDEO_BUFFER_T* m_pBuffers;  // owned, one entry per granted buffer
    u32 n_buffers;               // entries of m_pBuffers that are mapped
    struct v4l2_capability m_cap;
    struct v4l2_buffer buf;  // the buffer most recently dequeued
    u32 m_nWidth;
    u32 m_nHeight;
    u32 m_nFormat;        // VENC_FORMAT_JPEG
    u32 m_nTimeoutCount;  // time-outs in a row without a usable frame

    DQ_LOG_T m_dqLog[DQ_MSG_COUNT];  // per dequeue message; capture thread only
};
