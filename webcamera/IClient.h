// A responder: the part of an HTTP answer that outlives the handling of its request (live
// stream, snapshot, static file). Created by a route handler and owned by the connection's
// request processor. start() and stop() run on the camera server's epoll thread; a responder
// that consumes frames also runs its frame callback on the capture thread, and its stop()
// returns only after that callback can no longer run.
#pragma once

#include "Types.h"

class IClient {
public:
    virtual ~IClient() = default;
    // Begins the answer; non-zero tears the connection down.
    virtual RET_E start() = 0;
    // Ends whatever outlives the request (frame subscriptions); 0 lets the owner delete it.
    virtual RET_E stop() = 0;
};
