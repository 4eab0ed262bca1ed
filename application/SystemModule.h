// The system module: its lifecycle runs the video capture, and it is the facade through which
// the camera HTTP service reaches the capture (frame consumers) and the video processing
// (measurement, snapshot correction). Lifecycle slots on the main thread; the facade on its
// callers' threads (the camera server's thread, the capture thread for the correction).
// No lock and no state of its own beyond the module status; the singletons it forwards to
// guard themselves.
#pragma once

#include "IModule.h"
#include "Types.h"
#include "VideoFrame.h"

class IConsumer;

class SystemModule : public IModule {
public:
    // The singleton, created on first use; callers that need the facade dynamic_cast it.
    static IModule* getInstance();
    ~SystemModule() override;

    // Main thread, through the status wrappers: init, start, stop and uninit of the
    // VideoCapturer, whose result each returns unchanged.
    RET_E initModule() override;
    RET_E startModule() override;
    RET_E stopModule() override;
    RET_E uninitModule() override;
    // Console thread: the module defines no debug command; always 0.
    int onDebugCmd(Event& event) override;

    // Facade of the capture and the video processing, in any status; the caller's thread.
    RET_E registerConsumer(IConsumer* consumer);
    RET_E cancelConsumer(IConsumer* consumer);
    RET_E measure(float* result);
    RET_E undistortFrame(const PVENC_FRAME_T& in, PVENC_FRAME_T& out);

private:
    SystemModule();
};
