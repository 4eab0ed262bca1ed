#define LOG_TAG "webcamera/HttpSnapClient"

#include "HttpSnapClient.h"

#include <sys/time.h>

#include <climits>
#include <cstdio>
#include <mutex>

#include "HttpAnswerBuffer.h"
#include "Log.h"
#include "SendQueueTcpClient.h"
#include "ServiceStats.h"
#include "SnapshotSaver.h"
#include "SystemModule.h"
#include "VideoFrame.h"

const char HttpSnapClient::DEFAULT_DIR[] = "/tmp/run/mountd/mmcblk0p1/vellum-server/camera/";

namespace {

// The lines a snapshot's and a still's heads share; the snapshot adds its "Filename" line.
#define SNAP_HEAD_START                                                               \
    "HTTP/1.0 200 OK\r\n"                                                             \
    "Connection: close\r\n"                                                           \
    "Server: MJPG-Streamer/0.2\r\n"                                                   \
    "Cache-Control: no-store, no-cache, must-revalidate, pre-check=0, post-check=0, " \
    "max-age=0\r\n"                                                                   \
    "Pragma: no-cache\r\n"                                                            \
    "Expires: Mon, 3 Jan 2000 12:34:56 GMT\r\n"                                       \
    "Content-type: image/jpeg\r\n"
#define SNAP_HEAD_LINES SNAP_HEAD_START "Content-Length: %u\r\nX-Timestamp: %ld.%06ld\r\n"
#define CROSS_ORIGIN_LINE "Access-Control-Allow-Origin: *\r\n"

const char kHeaderFormat[] = SNAP_HEAD_LINES "Filename: %s\r\n\r\n";
// A still is "/?action=snapshot", which web pages of other origins read.
const char kStillHeaderFormat[] = SNAP_HEAD_LINES CROSS_ORIGIN_LINE "\r\n";

}  // namespace

const char HttpSnapClient::STILL_HEAD_WITHOUT_FRAME[] = SNAP_HEAD_START CROSS_ORIGIN_LINE "\r\n";

#undef CROSS_ORIGIN_LINE
#undef SNAP_HEAD_LINES
#undef SNAP_HEAD_START

namespace {

std::mutex g_mtxDir;  // guards directory()
std::string& directory() {
    static std::string dir = HttpSnapClient::DEFAULT_DIR;
    return dir;
}

SystemModule* facade() {
    return dynamic_cast<SystemModule*>(SystemModule::getInstance());
}

}  // namespace

void HttpSnapClient::setDirectory(const std::string& dir) {
    std::lock_guard<std::mutex> lk(g_mtxDir);
    directory() = dir;
}

std::string HttpSnapClient::getDirectory() {
    std::lock_guard<std::mutex> lk(g_mtxDir);
    return directory();
}

HttpSnapClient::HttpSnapClient(SendQueueTcpClient* connection, u32 stream, const char* fileName,
                               bool correction, SnapshotSaver* saver, Kind kind)
    : m_pConn(connection),
      m_pSaver(saver),
      m_consumer(this, &HttpSnapClient::onSnapFrameEvent, stream),
      m_strFileName(fileName != nullptr ? fileName : ""),
      m_bCorrection(correction ? 1 : 0),
      m_strDir(getDirectory()),
      m_kind(kind),
      m_bRegistered(false) {}

HttpSnapClient::~HttpSnapClient() {
    if (m_bRegistered) HttpSnapClient::stop();  // this class's own stop: no dynamic binding here
}

i32 HttpSnapClient::formatAnswerHeader(SafePointer_C<char>& out, u32 length, long sec, long usec,
                                       const std::string& fileName) {
    return formatAnswerBuffer(out, HEADER_SIZE, kHeaderFormat, length, sec, usec, fileName.c_str());
}

i32 HttpSnapClient::formatStillHeader(SafePointer_C<char>& out, u32 length, long sec, long usec) {
    return formatAnswerBuffer(out, HEADER_SIZE, kStillHeaderFormat, length, sec, usec);
}

RET_E HttpSnapClient::start() {
    // The header is never cut: a name that cannot fit beside the largest length and time the
    // header can carry gets no answer at all (the connection is closed, as for a refused file).
    const int worst =
        snprintf(nullptr, 0, kHeaderFormat, UINT_MAX, LONG_MIN, 999999L, m_strFileName.c_str());
    if (worst < 0 || static_cast<u32>(worst) >= HEADER_SIZE) {
        LOGD("file name of %zu bytes too long for the answer header\n", m_strFileName.size());
        return RET_FAILED;
    }
    SystemModule* module = facade();
    if (module != nullptr) {
        module->registerConsumer(&m_consumer);  // refused: no frame, no answer
        m_bRegistered = true;
        ServiceStats::instance().snapStarted();
    }
    return RET_SUCCESS;
}

RET_E HttpSnapClient::stop() {
    SystemModule* module = facade();
    if (module != nullptr) module->cancelConsumer(&m_consumer);
    if (m_bRegistered) ServiceStats::instance().snapStopped();
    m_bRegistered = false;
    return RET_SUCCESS;
}

int HttpSnapClient::onSnapFrameEvent(Event& e) {
    VideoFrameEvent& event = static_cast<VideoFrameEvent&>(e);
    if (event.m_pFrame == nullptr || event.m_pFrame->isEmpty()) return 0;
    // From here until the answer is counted this frame's answer is in progress: the responder
    // does not count as finished meanwhile (isFinished), so the connection is not closed
    // between an answer's header and its picture.
    m_bAnswering.store(true);
    answer(*event.m_pFrame);
    m_bAnswering.store(false);
    // An end of input that came meanwhile saw the answer in progress and left the close to us.
    if (m_bFinished.load()) m_pConn->postFlush();
    return 0;
}

void HttpSnapClient::answer(const PVENC_FRAME_T& captured) {
    // A peer whose input has ended had its answer: nothing more is answered or saved.
    if (m_bFinished.load()) return;
    // Nothing is answered while an earlier answer still waits (the item being written aside).
    if (m_pConn->getQueueSize() != 0) return;

    PVENC_FRAME_T corrected;
    if (m_bCorrection) {
        SystemModule* module = facade();
        // Without the plug-in, or when its correction fails, corrected shares the captured
        // record; a correction that yields an empty picture leaves it empty.
        if (module != nullptr) module->undistortFrame(captured, corrected);
    }
    const PVENC_FRAME_T& answer = corrected.isEmpty() ? captured : corrected;

    timeval now;
    gettimeofday(&now, nullptr);
    SafePointer_C<char> header;
    const long sec = static_cast<long>(now.tv_sec);
    const long usec = static_cast<long>(now.tv_usec);
    const i32 len = isStill()
                        ? formatStillHeader(header, answer->length, sec, usec)
                        : formatAnswerHeader(header, answer->length, sec, usec, m_strFileName);
    if (len > 0) {
        // Header and picture appended together, so that no reader of the queue sees one
        // without the other; the picture is shared, not copied.
        const SafePointer_C<char> picture(answer);
        const SendPiece pieces[] = {{&header, static_cast<u32>(len)}, {&picture, answer->length}};
        m_pConn->sendAll(pieces, 2, 0);
    }

    // The card is written by the saver's thread; the capture thread goes on at once.
    if (m_pSaver != nullptr && !isStill()) m_pSaver->submit(m_strDir, m_strFileName, captured);

    m_nAnswers.fetch_add(1);
    if (isStill() || m_bInputEnded.load()) {
        // This was the last answer: the epoll thread closes the connection once it is out.
        m_bFinished.store(true);
    }
}

void HttpSnapClient::endOfInput() {
    m_bInputEnded.store(true);
    if (m_nAnswers.load() > 0) m_bFinished.store(true);
}
