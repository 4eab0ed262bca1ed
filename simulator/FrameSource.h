// What the simulated camera puts into a buffer for each frame: a JPEG picture written into the
// mapped buffer. The camera calls render() from the thread that dequeues (the capture thread),
// one call at a time; implementations need no lock of their own.
#pragma once

#include <sys/time.h>

#include "Types.h"

class IFrameSource {
public:
    virtual ~IFrameSource() = default;

    // Writes picture number frameNumber (1 for the first frame the camera delivers), taken at
    // the wall-clock time `when`, into out (capacity bytes). Returns the bytes written, or 0
    // when no picture could be made (the camera then hands out an empty, erroneous buffer).
    virtual u32 render(u8* out, u32 capacity, u32 frameNumber, const struct timeval& when) = 0;

    // One line for the start banner, e.g. "moving test pattern".
    virtual const char* describe() const = 0;
};
