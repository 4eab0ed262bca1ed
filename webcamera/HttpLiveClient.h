// The "/live" responder: an endless multipart MJPEG stream on one camera connection.
// start() and stop() run on the camera server's epoll thread, onFrame() on the capture thread;
// no lock of its own: the capture's consumer mutex orders onFrame against start/stop, and the
// connection's send queue is the only state shared with the epoll thread. The boundary line is
// one process-wide buffer made by the first start (under a mutex of its own, taken only there);
// each responder keeps a handle to it, so a frame costs the boundary no allocation. The part
// headers are written into two buffers of the responder's own, each again once the connection
// has given back its reference to it (use count 1, capture thread), so a frame costs its header
// no allocation either. A started
// stream and every frame dropped for a slow reader are counted in the process-wide ServiceStats.
#pragma once

#include "Consumer.h"
#include "Event.h"
#include "IClient.h"
#include "SafePointer.h"
#include "Types.h"

class SendQueueTcpClient;
struct VENC_FRAME_T;

class HttpLiveClient : public IClient {
public:
    // The stream header announcing the multipart stream (281 bytes).
    static const char STREAM_HEADER[];
    // The same header with "Access-Control-Allow-Origin: *", for "/?action=stream", which web
    // pages of other origins read.
    static const char CROSS_ORIGIN_STREAM_HEADER[];
    // The delimiter line sent directly after the stream header, so that the first part is a
    // part and not a preamble that strict multipart readers discard.
    static const char FIRST_BOUNDARY[];
    // The line that closes every part (24 bytes).
    static const char BOUNDARY[];
    static constexpr u32 PART_HEADER_SIZE = 1024;  // bound of one part header's text
    // Length of a part header whose fields fit their widths (every JPEG under 100 MB).
    static constexpr u32 PART_HEADER_LENGTH = 102;
    static constexpr u32 MAX_QUEUED = 2;  // a frame is dropped while this many wait

    // The connection is not owned; it outlives the responder. crossOrigin: the stream starts
    // with CROSS_ORIGIN_STREAM_HEADER.
    HttpLiveClient(SendQueueTcpClient* connection, u32 stream, bool crossOrigin = false);
    // Cancels the consumer if stop() has not (so no frame can reach a deleted responder).
    ~HttpLiveClient() override;

    // Epoll thread: queues the stream header and the first boundary, then registers the frame
    // consumer (a refused registration leaves a stream without frames). 0, or 1 with nothing
    // queued or registered when the header's buffer cannot be allocated.
    RET_E start() override;
    // Epoll thread: cancels the consumer; when it returns, onFrame is not running and will not
    // run again. Always 0.
    RET_E stop() override;

    // Capture thread, per frame: queues part header, shared frame and boundary line, or drops
    // the whole frame while MAX_QUEUED items wait. Always 0.
    int onFrame(Event& e);

    // The part header of a JPEG of length bytes made at sec.usec into a new buffer of its
    // size: its length, or -1 (out left empty). Any thread.
    static i32 formatPartHeader(SafePointer_C<char>& out, u32 length, long sec, long usec);

private:
    // The part header of a JPEG frame; empty for other formats (logged at debug level).
    SafePointer_C<char> constructFrameHeadEntry(const VENC_FRAME_T& frame, u32& len);

    static constexpr u8 HEAD_BUFFERS = 2;

    SendQueueTcpClient* m_pConn;     // not owned
    SafePointer_C<char> m_boundary;  // the shared boundary line; set by start
    // Part header buffers for reuse; capture thread (onFrame) only. A buffer is written only
    // while this handle is its one holder; the send queue's handle keeps it read-only until the
    // flushing thread has written and released it.
    SafePointer_C<char> m_heads[HEAD_BUFFERS];
    u8 m_nNextHead;            // the slot a newly made header buffer goes to; capture thread only
    VideoConsumer m_consumer;  // calls onFrame
    u8 m_nDivisor;             // one frame in m_nDivisor is sent
    u32 m_nFrameCount;         // frames seen; capture thread only
    const bool m_bCrossOrigin;
    bool m_bRegistered;  // start registered and stop has not cancelled (counted as a
                         // live stream meanwhile); epoll thread
};
