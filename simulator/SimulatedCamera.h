// A USB video-class camera simulated behind the capture's device interface, for running the
// service on a machine without the camera: node /dev/video0 (listed as input event 5 in an
// input-device list it writes), one format (MJPEG 640 x 480), frame rates 5 to 30 per second
// by time-per-frame, up to four memory-mapped buffers (heap memory), and a frame source that
// writes a JPEG picture into each buffer as it is dequeued, at the pace of the frame rate.
// unplug()/replug() make it vanish and come back as a real camera does: descriptors opened
// before an unplug stay dead, the node and the list entry disappear until the replug.
// Thread-safe: m_mtx guards the device state; the frame source runs outside it, under
// m_mtxSource, on the dequeuing thread, so a plug change from another thread never waits for a
// picture to be encoded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FrameSource.h"
#include "Types.h"
#include "VideoDevice.h"

class SimulatedCamera : public IVideoDevice {
public:
    static constexpr u16 VENDOR = 0x05A3;
    static constexpr u16 PRODUCT = 0x9230;
    static constexpr int INPUT_EVENT = 5;  // the prober turns event 5 into /dev/video0
    static constexpr const char* NODE = "/dev/video0";
    static constexpr u32 WIDTH = 640;
    static constexpr u32 HEIGHT = 480;
    static constexpr u32 BUFFER_LENGTH = 1024 * 1024;
    static constexpr u32 MIN_BUFFERS = 2;
    static constexpr u32 MAX_BUFFERS = 4;
    static constexpr u32 DEFAULT_FPS = 30;

    explicit SimulatedCamera(std::unique_ptr<IFrameSource> source);
    ~SimulatedCamera() override;
    SimulatedCamera(const SimulatedCamera&) = delete;
    SimulatedCamera& operator=(const SimulatedCamera&) = delete;

    // ---- any thread -------------------------------------------------------------------
    // The camera goes away: streaming ends, requests on open descriptors fail with ENODEV,
    // a wait for a frame returns at once, the node and the list entry are gone. No effect when
    // already unplugged; the same for replug() when plugged.
    void unplug();
    // The camera is back, as a new device: it must be opened and set up again.
    void replug();
    bool isPlugged();
    // Writes the kernel-style input-device list to path now and again after every plug
    // change (written to a temporary name and renamed, so a reader never sees half a list).
    // false when the file cannot be written.
    bool setInputDeviceList(const std::string& path);
    // The input-device list as the kernel would show it, with or without the camera.
    static std::string inputDeviceList(bool withCamera);
    // Pictures delivered since construction (the number drawn into the next one, minus 1).
    u32 framesDelivered();
    u32 frameRate();
    // Exposure commands received (they are not run: they would address the machine's own
    // default video device).
    u32 commandsReceived();

    // ---- the device interface (any thread) ---------------------------------------------
    bool isCharDevice(const char* path) override;
    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void* mmap(size_t length, int prot, int flags, int fd, off_t offset) override;
    int munmap(void* addr, size_t length) override;
    bool waitReadable(int fd, int timeoutMs) override;
    bool runCommand(const char* command) override;

private:
    typedef std::chrono::steady_clock clock_t;
    typedef std::unique_lock<std::mutex> lock_t;
    struct Buffer {
        std::unique_ptr<u8[]> data;
        bool mapped = false;
        bool queued = false;
        bool filling = false;  // dequeued, its picture being written
        u32 bytesused = 0;
        u32 sequence = 0;
    };
    typedef std::shared_ptr<Buffer> BufferPtr;

    // Caller holds m_mtx for all of these.
    int checkFd(int fd) const;  // 0, or the errno for a request on fd
    void retireBuffers();       // drops the buffer set; mapped ones wait for their munmap
    void stopStreaming();
    clock_t::duration period() const;
    void writeListLocked();
    int dequeue(int fd, lock_t& l, struct v4l2_buffer* b);
    int setFormat(struct v4l2_format* f);  // G_FMT, TRY_FMT and S_FMT alike
    int setParm(struct v4l2_streamparm* p);
    int requestBuffers(int fd, struct v4l2_requestbuffers* r);
    int queryBuffer(struct v4l2_buffer* b);
    int queueBuffer(int fd, struct v4l2_buffer* b);

    std::mutex m_mtxSource;  // guards m_pSource
    std::unique_ptr<IFrameSource> m_pSource;

    std::mutex m_mtx;              // guards every field below
    std::condition_variable m_cv;  // plug changes, queued buffers, stream on/off
    bool m_bPlugged = true;
    u32 m_nGeneration = 1;     // a new device after every replug
    std::map<int, u32> m_fds;  // open descriptor -> the generation it was opened on
    int m_nNextFd = 1000;
    int m_nOwnerFd = -1;               // the descriptor that holds the buffers
    std::vector<BufferPtr> m_buffers;  // the buffer set of m_nOwnerFd
    std::vector<BufferPtr> m_retired;  // buffers of an earlier set still mapped
    std::deque<u32> m_queue;           // queued buffer indexes, in queue order
    bool m_bStreaming = false;
    u32 m_nFps = DEFAULT_FPS;
    u32 m_nSequence = 0;            // per stream-on, as the driver counts
    clock_t::time_point m_nextDue;  // when the next picture is ready
    u32 m_nPictures = 0;            // pictures started, numbering the next one
    u32 m_nDelivered = 0;           // pictures handed out
    u32 m_nCommands = 0;
    std::string m_strListPath;
};
