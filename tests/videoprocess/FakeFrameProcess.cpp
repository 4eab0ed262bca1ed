// The test plug-in. Built once with every entry point and once per entry point left out
// (FAKE_WITHOUT_<NAME>), each as its own shared library.
#include "FakeFrameProcess.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Each loaded copy of the library has its own instance, so the counters start at zero with every
// fresh load and stay readable while something keeps that copy mapped.
FakeFrameProcessState g_state;

// Keeps the scalars and the bare pointer but copies the frame number out at once, because the
// payload may be gone when the test looks at the record.
FakeFrameSeen seen(u32 length, u32 width, u32 height, const u8* data) {
    FakeFrameSeen s;
    s.length = length;
    s.width = width;
    s.height = height;
    s.data = data;
    // A payload under four bytes leaves number at its default 0, and data is not touched, so an
    // empty frame may come with any pointer.
    if (length >= sizeof(s.number)) memcpy(&s.number, data, sizeof(s.number));
    return s;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) FakeFrameProcessState* fakeFrameProcessState() {
    return &g_state;
}

#ifndef FAKE_WITHOUT_INIT
__attribute__((visibility("default"))) int init() {
    ++g_state.initCalls;
    return 0;
}
#endif

#ifndef FAKE_WITHOUT_UNINIT
__attribute__((visibility("default"))) int uninit() {
    ++g_state.uninitCalls;
    return 0;
}
#endif

#ifndef FAKE_WITHOUT_UNDISTORT
__attribute__((visibility("default"))) int undistort(u32 length, u32 width, u32 height,
                                                     const u8* data, UNDISTORT_RESULT* out) {
    ++g_state.undistortCalls;
    if (g_state.undistortHold.load()) {
        g_state.undistortHeld.store(true);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (g_state.undistortHold.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        g_state.undistortHeld.store(false);
    }
    g_state.undistortFrame = seen(length, width, height, data);
    *out = g_state.undistortOut;
    return g_state.undistortResult;
}
#endif

#ifndef FAKE_WITHOUT_AUTOFOCUS
__attribute__((visibility("default"))) int autoFocus(u32 length, u32 width, u32 height,
                                                     const u8* data, float* z) {
    ++g_state.autoFocusCalls;
    g_state.autoFocusFrame = seen(length, width, height, data);
    g_state.autoFocusZ = z;
    *z = g_state.focus;
    return g_state.autoFocusResult;
}
#endif

#ifndef FAKE_WITHOUT_FINDPOS
__attribute__((visibility("default"))) int findPos(u32 length, u32 width, u32 height,
                                                   const u8* data, float* x, float* y) {
    ++g_state.findPosCalls;
    g_state.findPosFrame = seen(length, width, height, data);
    *x = g_state.posX;
    *y = g_state.posY;
    return g_state.findPosResult;
}
#endif

#ifndef FAKE_WITHOUT_SETEXPOSURE
__attribute__((visibility("default"))) int setExposure(i32* exposure) {
    ++g_state.setExposureCalls;
    g_state.exposureOnEntry = *exposure;
    *exposure = g_state.exposure;
    return 0;
}
#endif

#ifndef FAKE_WITHOUT_EASYFUN
__attribute__((visibility("default"))) int easyFun(u32 length, u32 width, u32 height,
                                                   const u8* data, int* arg1, int* arg2,
                                                   std::vector<i32>* list) {
    ++g_state.easyFunCalls;
    g_state.easyFunFrame = seen(length, width, height, data);
    g_state.easyArg1Seen = arg1;
    g_state.easyArg2Seen = arg2;
    g_state.easyListSeen = list;
    *arg1 = g_state.easyArg1;
    *arg2 = g_state.easyArg2;
    list->push_back(g_state.easyListValue);
    return 0;
}
#endif

}  // extern "C"
