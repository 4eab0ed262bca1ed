// A scriptable frame-processing plug-in for the tests: the seven entry points return what the
// test put into the state and record what they were called with. The test reaches the state of
// the loaded copy through the extra export fakeFrameProcessState. Counters are atomic because
// the host may call entry points from two threads at once; each recorded frame is written by
// the one entry point it belongs to.
#pragma once

#include <atomic>
#include <vector>

#include "FrameProcessPlugin.h"

struct FakeFrameSeen {
    u32 length = 0;
    u32 width = 0;
    u32 height = 0;
    const u8* data = nullptr;  // valid only during the call: compare, do not read
    u32 number = 0;            // the first four payload bytes (the test frames' number)
};

struct FakeFrameProcessState {
    // Results, set by the test.
    int undistortResult = 0;
    UNDISTORT_RESULT undistortOut = {0, 0, 0, nullptr};
    int autoFocusResult = 0;
    float focus = 0;
    int findPosResult = 0;
    float posX = 0;
    float posY = 0;
    i32 exposure = 0;
    int easyArg1 = 0;  // what easyFun writes through its pointers
    int easyArg2 = 0;
    i32 easyListValue = 0;

    // Calls, recorded by the plug-in.
    std::atomic<int> initCalls{0};
    std::atomic<int> uninitCalls{0};
    std::atomic<int> undistortCalls{0};
    std::atomic<int> autoFocusCalls{0};
    std::atomic<int> findPosCalls{0};
    std::atomic<int> setExposureCalls{0};
    std::atomic<int> easyFunCalls{0};
    FakeFrameSeen undistortFrame, autoFocusFrame, findPosFrame, easyFunFrame;
    float* autoFocusZ = nullptr;
    i32 exposureOnEntry = -1;
    int* easyArg1Seen = nullptr;
    int* easyArg2Seen = nullptr;
    std::vector<i32>* easyListSeen = nullptr;
    // While undistortHold is set, undistort waits in the call (at most 10 s) with undistortHeld
    // set: a frame held in the middle of its handling.
    std::atomic<bool> undistortHold{false};
    std::atomic<bool> undistortHeld{false};
};

extern "C" typedef FakeFrameProcessState* (*FAKE_FRAME_PROCESS_STATE_F)();
