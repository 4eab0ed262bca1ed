// One capture stream: its V4L2 device and the thread "videocapture<stream>" that hands each
// frame to the registered consumers and reopens the device about once a second after a failure.
// init/start/stop/uninit: controlling thread; registerConsumer/cancelConsumer: any thread.
// m_mtxConsumers is held while consumers run and while they are added or removed, so after
// cancelConsumer returns the consumer is never called again and may be deleted.
// The process-wide ServiceStats learn of every captured frame (one relaxed add per frame), of
// the device going away (recovery, stop, uninit) and of the size it was set up with.
#pragma once

#include <vector>

#include "Consumer.h"
#include "Mutex.h"
#include "Types.h"
#include "VideoFrame.h"

class Thread;
class V4L2;

class VideoStreamProducer {
public:
    static constexpr int32_t FRAME_WAIT_MS = 1000;

    VideoStreamProducer();
    // Uninitialises a producer still initialised, so no capture thread outlives it.
    virtual ~VideoStreamProducer();
    VideoStreamProducer(const VideoStreamProducer&) = delete;
    VideoStreamProducer& operator=(const VideoStreamProducer&) = delete;

    // Controlling thread. Each returns 0 unless said otherwise.
    // Sets up the device (a camera that is absent now is picked up later) and creates the
    // capture thread parked. Repeated while initialised: nothing.
    RET_E init(const u32* stream);
    // Starts streaming and the capture thread; nothing when not initialised or running. 1
    // (logged, nothing started) when the capture thread could not be created.
    RET_E start();
    // Returns once the current pass has ended, then stops streaming.
    RET_E stop();
    // Ends the capture thread, closes and deletes the device.
    RET_E uninit();

    // One capture pass; the capture thread runs it again and again (or a test while it is
    // parked; a call on another thread while it runs aborts). Always 0.
    int32_t dispatchThread();
    // Calls every registered consumer, in registration order, with the frame, under the
    // consumer mutex. Capture thread (the pass calls it after the buffer went back), or any
    // thread while it is parked; a call on another thread while it runs aborts.
    void handOut(PVENC_FRAME_T& frame);

    // Any thread, also a consumer from inside its own call. The consumer must be a
    // VideoConsumer (std::bad_cast otherwise). 0 added / removed, 1 already registered / not
    // registered.
    RET_E registerConsumer(IConsumer* consumer);
    RET_E cancelConsumer(IConsumer* consumer);
    // The number of registered consumers; any thread.
    u32 consumerCount();

    // Runs the exposure command; any thread. 0.
    RET_E setExposure(int32_t value);

    // For tests and diagnostics (controlling thread).
    V4L2* getDevice() const { return m_v4l2; }
    Thread* getThread() const { return m_pThread; }

private:
    // Closes the device after a failure and tries to reopen it (capture thread).
    void recover();
    // On the capture thread, or while it does not run (parked or not made): the condition of
    // the capture-thread-only methods, which tests also drive on a parked producer.
    bool onCaptureThreadOrParked() const;
    // Reports the device's picture size and frame rate to the service's state (after a set-up).
    void noteFormat();
    // Locks m_mtxConsumers unless the calling thread is inside this producer's hand-out and
    // so holds it already; true when the caller must unlock.
    bool lockConsumers();

    u32 m_nStream;
    Mutex m_mtxConsumers;                 // guards m_consumers, m_bCompact; held during handOut
    std::vector<IConsumer*> m_consumers;  // not owned; registration order; null: removed
                                          // during a hand-out, compacted at its end
    bool m_bCompact;                      // a slot was cleared during the current hand-out
    Thread* m_pThread;                    // owned
    V4L2* m_v4l2;                         // owned
    bool m_bRunning;
    bool m_bInited;
    bool m_bReopening;  // capture thread while running
};
