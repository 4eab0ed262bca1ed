// The frame record: one malloc'ed block of a packed 24-byte header and the picture's bytes,
// shared through PVENC_FRAME_T handles, and VideoFrameEvent, which carries one frame to a
// consumer or to the event bus. A record is read-only once the capture has filled it; any
// thread may hold a handle (the handle's holder guards the reference count).
#pragma once

#include "Event.h"
#include "SafePointer.h"
#include "Types.h"

enum VENC_FORMAT_E {
    VENC_FORMAT_RAW = 10,   // raw picture, payload length width x height
    VENC_FORMAT_JPEG = 28,  // one JPEG picture (the only code the capture produces)
};

#pragma pack(push, 1)
struct VENC_FRAME_T {
    u32 length;     // payload bytes
    i64 timestamp;  // capture time, microseconds since the epoch (wall clock)
    u32 format;     // VENC_FORMAT_E
    u32 width;      // pixels
    u32 height;     // pixels

    // The payload, directly behind the header.
    u8* payload() { return reinterpret_cast<u8*>(this) + sizeof(VENC_FRAME_T); }
    const u8* payload() const { return reinterpret_cast<const u8*>(this) + sizeof(VENC_FRAME_T); }
};
#pragma pack(pop)

static_assert(sizeof(VENC_FRAME_T) == 24, "the frame header is 24 bytes");

constexpr u32 VENC_FRAME_HEADER_SIZE = sizeof(VENC_FRAME_T);

typedef SafePointer_C<VENC_FRAME_T> PVENC_FRAME_T;

// Built on the publisher's stack for one delivery; m_pFrame is valid only during it. A receiver
// that keeps the frame copies the handle (*m_pFrame), which adds a reference.
class VideoFrameEvent : public Event {
public:
    VideoFrameEvent(u32 stream, PVENC_FRAME_T* frame) : m_nStream(stream), m_pFrame(frame) {}
    ~VideoFrameEvent() override = default;

    u32 m_nStream;            // stream index of the frame
    PVENC_FRAME_T* m_pFrame;  // the publisher's handle; not owned
};
