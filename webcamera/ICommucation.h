// Where a request processor writes its short text answers: one blocking write of a whole
// buffer, bounded in time. Implemented by the camera connection; called on the camera server's
// epoll thread only. No state, no lock.
#pragma once

#include "Types.h"

class ICommucation {
public:
    virtual ~ICommucation() = default;
    // Writes all len bytes to the peer, waiting at most 5 s: 0, or 1 on failure or time-out.
    virtual RET_E write(const char* data, u32 len) = 0;
};
