// The interface of the frame-processing plug-in "libframe_process.so": the corrected-picture
// record and the seven entry points, exported under unmangled names. Every entry point that
// takes a frame gets the record's length, width, height and payload address first; the payload
// is read-only for the plug-in and valid only during the call. The plug-in is called from
// several threads at once (measurement, snapshot correction, idle-print hook).
#pragma once

#include <vector>

#include "Types.h"

// A corrected picture as the plug-in's undistort describes it. data is owned by the plug-in and
// stays valid until the host has copied it, right after the call.
struct UNDISTORT_RESULT {
    i32 length;  // payload bytes
    i32 width;
    i32 height;
    const u8* data;
};

extern "C" {
// Called once after all seven names resolved; result ignored.
typedef int (*FRAME_PROCESS_INIT_F)();
// Called at unloading, before the library is closed; result ignored.
typedef int (*FRAME_PROCESS_UNINIT_F)();
// 0: out describes the corrected picture.
typedef int (*FRAME_PROCESS_UNDISTORT_F)(u32 length, u32 width, u32 height, const u8* data,
                                         UNDISTORT_RESULT* out);
// 0: *z holds the focus value.
typedef int (*FRAME_PROCESS_AUTOFOCUS_F)(u32 length, u32 width, u32 height, const u8* data,
                                         float* z);
// 0: *x and *y hold the position to move the laser to.
typedef int (*FRAME_PROCESS_FINDPOS_F)(u32 length, u32 width, u32 height, const u8* data, float* x,
                                       float* y);
// *exposure (0 before the call) holds the exposure to apply; result ignored.
typedef int (*FRAME_PROCESS_SETEXPOSURE_F)(i32* exposure);
// The idle-print hook: the frame, then the two ints and the list of an IdlePrintEvent, which
// the plug-in may fill; result ignored.
typedef int (*FRAME_PROCESS_EASYFUN_F)(u32 length, u32 width, u32 height, const u8* data, int* arg1,
                                       int* arg2, std::vector<i32>* list);
}
