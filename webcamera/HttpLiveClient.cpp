#define LOG_TAG "webcamera/HttpLiveClient"

#include "HttpLiveClient.h"

#include <sys/time.h>

#include <cstring>
#include <mutex>

#include "HttpAnswerBuffer.h"
#include "Log.h"
#include "SendQueueTcpClient.h"
#include "ServiceStats.h"
#include "SystemModule.h"
#include "VideoFrame.h"

// The stream head's lines; the URL that web pages of other origins read adds its CORS line.
#define STREAM_HEAD_LINES                                                             \
    "HTTP/1.0 200 OK\r\n"                                                             \
    "Connection: close\r\n"                                                           \
    "Server: MJPG-Streamer/0.2\r\n"                                                   \
    "Cache-Control: no-store, no-cache, must-revalidate, pre-check=0, post-check=0, " \
    "max-age=0\r\n"                                                                   \
    "Pragma: no-cache\r\n"                                                            \
    "Expires: Mon, 3 Jan 2000 12:34:56 GMT\r\n"                                       \
    "Content-Type: multipart/x-mixed-replace;boundary=boundarydonotcross\r\n"

const char HttpLiveClient::STREAM_HEADER[] = STREAM_HEAD_LINES "\r\n";
const char HttpLiveClient::CROSS_ORIGIN_STREAM_HEADER[] =
    STREAM_HEAD_LINES "Access-Control-Allow-Origin: *\r\n\r\n";

#undef STREAM_HEAD_LINES

const char HttpLiveClient::FIRST_BOUNDARY[] = "--boundarydonotcross\r\n";
const char HttpLiveClient::BOUNDARY[] = "\r\n--boundarydonotcross\r\n";

static_assert(sizeof(HttpLiveClient::STREAM_HEADER) - 1 == 281, "the stream header is 281 bytes");
static_assert(sizeof(HttpLiveClient::BOUNDARY) - 1 == 24, "the boundary line is 24 bytes");

namespace {

SystemModule* facade() {
    return dynamic_cast<SystemModule*>(SystemModule::getInstance());
}

// The process-wide boundary line, made on first use and kept for the process's life; empty when
// it cannot be allocated (the next call tries again). Epoll thread (start); the mutex orders the
// making against other servers' starts.
SafePointer_C<char> sharedBoundary() {
    static std::mutex made;
    static SafePointer_C<char> boundary;
    std::lock_guard<std::mutex> lock(made);
    if (boundary.isEmpty()) {
        SafePointer_C<char> b = SafePointer_C<char>::allocate(sizeof(HttpLiveClient::BOUNDARY));
        if (b.isEmpty()) return b;
        memcpy(b.get(), HttpLiveClient::BOUNDARY, sizeof(HttpLiveClient::BOUNDARY));
        boundary = b;
    }
    return boundary;
}

// Writes v's digits from end backwards, not before field: the first digit's place, or null when
// v is wider than the field.
template <typename U>
char* putDigits(char* field, char* end, U v) {
    char* p = end;
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && p != field);
    return v != 0 ? nullptr : p;
}

// Writes v right-aligned in a field of width characters, space-filled; false when v is wider.
// A value that fits 32 bits (every length, and the seconds until 2106) takes 32-bit arithmetic:
// a 32-bit core divides a 64-bit number by a library call for every digit, per reader and frame.
bool putField(char* field, u32 width, unsigned long long v) {
    char* p = v <= 0xffffffffULL ? putDigits(field, field + width, static_cast<u32>(v))
                                 : putDigits(field, field + width, v);
    if (p == nullptr) return false;
    while (p != field) *--p = ' ';
    return true;
}

const char PART_HEADER_TEMPLATE[] =
    "Content-Type: image/jpeg\r\n"
    "Content-Length: ########\r\n"
    "X-Timestamp: ################.################\r\n"
    "\r\n";
constexpr u32 LENGTH_AT = 42;    // where the 8-wide length starts
constexpr u32 SECONDS_AT = 65;   // where the 16-wide seconds start
constexpr u32 USECONDS_AT = 82;  // where the 16-wide microseconds start
static_assert(sizeof(PART_HEADER_TEMPLATE) - 1 == HttpLiveClient::PART_HEADER_LENGTH,
              "the part header template has the fixed length");

// The part header of a JPEG of length bytes made at sec.usec into t (PART_HEADER_LENGTH bytes):
// false, t undefined, when a value is negative or wider than its field.
bool fillPartHeader(char* t, u32 length, long sec, long usec) {
    if (sec < 0 || usec < 0) return false;
    memcpy(t, PART_HEADER_TEMPLATE, HttpLiveClient::PART_HEADER_LENGTH);
    return putField(t + LENGTH_AT, 8, length) &&
           putField(t + SECONDS_AT, 16, static_cast<unsigned long long>(sec)) &&
           putField(t + USECONDS_AT, 16, static_cast<unsigned long long>(usec));
}

}  // namespace

HttpLiveClient::HttpLiveClient(SendQueueTcpClient* connection, u32 stream, bool crossOrigin)
    : m_pConn(connection),
      m_nNextHead(0),
      m_consumer(this, &HttpLiveClient::onFrame, stream),
      m_nDivisor(1),
      m_nFrameCount(0),
      m_bCrossOrigin(crossOrigin),
      m_bRegistered(false) {}

HttpLiveClient::~HttpLiveClient() {
    if (m_bRegistered) HttpLiveClient::stop();  // this class's own stop: no dynamic binding here
}

RET_E HttpLiveClient::start() {
    m_boundary = sharedBoundary();
    if (m_boundary.isEmpty()) return RET_FAILED;  // no frame could be closed: as without header
    // Stream header and the first delimiter in one buffer, queued before any frame can come.
    SafePointer_C<char> head;
    const i32 len = formatAnswerBuffer(head, PART_HEADER_SIZE, "%s%s",
                                       m_bCrossOrigin ? CROSS_ORIGIN_STREAM_HEADER : STREAM_HEADER,
                                       FIRST_BOUNDARY);
    // Without its header the stream would be parts the peer cannot read: no answer, and the
    // failed start closes the connection.
    if (len <= 0) return RET_FAILED;
    m_pConn->send(head, static_cast<u32>(len));

    SystemModule* module = facade();
    if (module != nullptr) {
        module->registerConsumer(&m_consumer);  // a refusal leaves the stream without frames
        m_bRegistered = true;
        ServiceStats::instance().liveStarted();
    }
    return RET_SUCCESS;
}

RET_E HttpLiveClient::stop() {
    SystemModule* module = facade();
    if (module != nullptr) module->cancelConsumer(&m_consumer);
    if (m_bRegistered) ServiceStats::instance().liveStopped();
    m_bRegistered = false;
    return RET_SUCCESS;
}

i32 HttpLiveClient::formatPartHeader(SafePointer_C<char>& out, u32 length, long sec, long usec) {
    // Fixed widths, space-filled: length in 8, seconds and microseconds in 16 each. Written by
    // hand into a buffer of exactly its size while the values fit their fields; a wider value
    // widens its field (never cut) through the general formatter.
    if (sec >= 0 && usec >= 0) {
        SafePointer_C<char> buf = SafePointer_C<char>::allocate(PART_HEADER_LENGTH);
        if (buf.isEmpty()) return -1;
        if (fillPartHeader(buf.get(), length, sec, usec)) {
            out = std::move(buf);
            return static_cast<i32>(PART_HEADER_LENGTH);
        }
    }
    return formatAnswerBuffer(out, PART_HEADER_SIZE,
                              "Content-Type: image/jpeg\r\n"
                              "Content-Length: %8u\r\n"
                              "X-Timestamp: %16ld.%16ld\r\n"
                              "\r\n",
                              length, sec, usec);
}

SafePointer_C<char> HttpLiveClient::constructFrameHeadEntry(const VENC_FRAME_T& frame, u32& len) {
    SafePointer_C<char> head;
    len = 0;
    if (frame.format != VENC_FORMAT_JPEG) {
        LOGD("unsport frame type !\n");
        return head;
    }
    timeval now;
    gettimeofday(&now, nullptr);
    const long sec = static_cast<long>(now.tv_sec);
    const long usec = static_cast<long>(now.tv_usec);
    // A header buffer of this responder that the connection no longer holds (its use count is
    // 1, read with acquire: the flushing thread's write of it happened before) is written again,
    // so that a frame costs its header no allocation. The queue holds at most one header of
    // this stream at a time (a frame is admitted only while fewer than MAX_QUEUED items wait),
    // so one of the two is free unless the sender is mid-way through an odd case; then a new
    // buffer is made and kept in place of the older one (whose holders still have it).
    for (SafePointer_C<char>& kept : m_heads) {
        if (kept.useCount() == 1 && fillPartHeader(kept.get(), frame.length, sec, usec)) {
            len = PART_HEADER_LENGTH;
            return kept;
        }
    }
    const i32 n = formatPartHeader(head, frame.length, sec, usec);
    if (n > 0) len = static_cast<u32>(n);
    if (n == static_cast<i32>(PART_HEADER_LENGTH)) {
        m_heads[m_nNextHead] = head;
        m_nNextHead = static_cast<u8>((m_nNextHead + 1) % HEAD_BUFFERS);
    }
    return head;
}

int HttpLiveClient::onFrame(Event& e) {
    VideoFrameEvent& event = static_cast<VideoFrameEvent&>(e);
    if (event.m_pFrame == nullptr || event.m_pFrame->isEmpty()) return 0;
    const u32 seen = m_nFrameCount++;
    if (seen % m_nDivisor != 0) return 0;
    const VENC_FRAME_T* frame = event.m_pFrame->get();
    // The record is shared read-only (the saver thread may be reading it): a raw picture's
    // width x height bytes are sent, never more than the record carries, without writing the
    // record (the capture clamps its own raw records once).
    u32 payloadLen = frame->length;
    if (frame->format == VENC_FORMAT_RAW) {
        const u64 pixels = static_cast<u64>(frame->width) * frame->height;
        if (pixels < payloadLen) payloadLen = static_cast<u32>(pixels);
    }

    // The part header first: a frame whose header cannot be had is dropped whole.
    u32 headLen = 0;
    SafePointer_C<char> head = constructFrameHeadEntry(*frame, headLen);
    if (frame->format == VENC_FORMAT_JPEG && head.isEmpty()) return 0;
    if (m_boundary.isEmpty()) return 0;  // not started

    // All three items go out together, so that one system call writes them; the bytes on the
    // wire are the same either way. The record itself is shared while anything of it waits: the
    // queue writes its payload from the data offset on.
    const SafePointer_C<char> record(*event.m_pFrame);
    SendPiece pieces[3];
    u32 n = 0;
    if (headLen > 0) pieces[n++] = SendPiece{&head, headLen};
    pieces[n++] = SendPiece{&record, payloadLen};
    pieces[n++] = SendPiece{&m_boundary, sizeof(BOUNDARY) - 1};
    // Whole frames only: all items of the frame are queued, or none while MAX_QUEUED items
    // wait (the bound is checked under the same queue lock as the append); a reader that keeps
    // up gets them in one system call from here.
    if (!m_pConn->sendAll(pieces, n, MAX_QUEUED)) {
        ServiceStats::instance().frameDroppedForSlowReader();
    }
    return 0;
}
