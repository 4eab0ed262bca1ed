// Host of the frame-processing plug-in: loads "./libframe_process.so", resolves its seven
// entry points and turns camera frames into plug-in calls (measurement, snapshot correction,
// idle-print hook) and into events. Process-wide singleton. The lifecycle runs on the main
// thread and never while a frame operation is under way; frame operations run on their
// callers' threads, frames arrive on the capture thread. m_mtxWaiters guards m_waiters and the
// frame slot of every registered waiter; the entry points are not locked (the plug-in allows
// concurrent calls).
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "Event.h"
#include "FrameProcessPlugin.h"
#include "MonotonicCond.h"
#include "Types.h"
#include "VideoFrame.h"

class VideoProcessor {
public:
    static constexpr const char* PLUGIN_PATH = "./libframe_process.so";
    // How long one frame wait lasts when no frame comes (no camera, capture failing).
    static constexpr u32 FRAME_WAIT_MS = 2000;

    static VideoProcessor* getInstance();
    ~VideoProcessor();
    VideoProcessor(const VideoProcessor&) = delete;
    VideoProcessor& operator=(const VideoProcessor&) = delete;

    // Main thread, never during a frame operation; each returns 0.
    // init: loads the plug-in from the working directory and resolves the entry points in their
    // order, stopping at the first missing one; calls the plug-in's init when all resolved.
    // Nothing when already loaded.
    RET_E init();
    // Subscribes / unsubscribes onIdlePrint on EventBus<IdlePrintEvent>.
    RET_E start();
    RET_E stop();
    // Calls the plug-in's uninit when resolved, closes the library, forgets the entry points.
    RET_E uninit();

    // The measurement; camera server's thread (never the capture thread). 0 with *z the focus
    // value; 1 with *z 0 when the plug-in is incomplete, a frame wait ends without a frame or
    // findPos fails; 1 with what autoFocus left in *z when autoFocus fails. Publishes
    // SetExposureEvent, MoveLaserEvent and MeasureEvent as far as it gets.
    RET_E measure(float* z);
    // The snapshot correction; capture thread (does not wait for frames). 0: out is a new
    // record of the corrected picture. 1: out shares in (no plug-in or undistort failed), or
    // out stays empty (the corrected picture is empty, or its record could not be had).
    RET_E undistortFrame(const PVENC_FRAME_T& in, PVENC_FRAME_T& out);
    // IdlePrintEvent callback; publisher's thread (never the capture thread). 0 when easyFun
    // was called with the next frame; 1 when it is missing or no frame came.
    int onIdlePrint(Event& e);

    // Waits for the next frame of stream 0 captured after the call, at most the frame-wait
    // bound; any thread but the capture thread. 0 with out a handle of it; RET_TIMEOUT with out
    // unchanged. Waits that overlap each get their own frame.
    RET_E getFrame(PVENC_FRAME_T& out);
    // VideoFrameEvent callback, subscribed only while a wait is registered; capture thread.
    int onVideoFrame(Event& e);

    bool isLoaded() const { return m_pHandle != nullptr; }
    // Shortens the frame-wait bound; for tests.
    void setFrameWaitMs(u32 ms) { m_nFrameWaitMs = ms; }

private:
    // One frame wait, on the waiting thread's stack while it is registered in m_waiters.
    struct FrameWaiter {
        u32 stream;
        PVENC_FRAME_T frame;  // the first frame delivered; guarded by m_mtxWaiters
    };

    VideoProcessor();
    void forgetEntryPoints();

    void* m_pHandle = nullptr;  // dlopen handle; null while not loaded
    FRAME_PROCESS_INIT_F m_pfnInit = nullptr;
    FRAME_PROCESS_UNINIT_F m_pfnUninit = nullptr;
    FRAME_PROCESS_UNDISTORT_F m_pfnUndistort = nullptr;
    FRAME_PROCESS_AUTOFOCUS_F m_pfnAutoFocus = nullptr;
    FRAME_PROCESS_FINDPOS_F m_pfnFindPos = nullptr;
    FRAME_PROCESS_SETEXPOSURE_F m_pfnSetExposure = nullptr;
    FRAME_PROCESS_EASYFUN_F m_pfnEasyFun = nullptr;

    std::mutex m_mtxWaiters;
    std::vector<FrameWaiter*> m_waiters;  // guarded by m_mtxWaiters; the waits in progress
    MonotonicCond m_cvFrame;              // signalled when a waiter got its frame
    const u32 m_nStreamFilter = 0;        // the stream whose frames are awaited
    std::atomic<u32> m_nFrameWaitMs{FRAME_WAIT_MS};
};
