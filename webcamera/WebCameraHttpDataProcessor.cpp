#define LOG_TAG "webcamera/WebCameraHttpDataProcessor"

#include "WebCameraHttpDataProcessor.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "HttpAccess.h"
#include "HttpFileClient.h"
#include "HttpLiveClient.h"
#include "HttpSnapClient.h"
#include "IClient.h"
#include "Log.h"
#include "LogRepeat.h"
#include "LogServer.h"
#include "ServiceStats.h"
#include "SystemModule.h"
#include "WebCamera.h"
#include "WebCameraClient.h"

const char WebCameraHttpDataProcessor::DEFAULT_SNAP_NAME[] = "photo.jpg";

namespace {

// The answer to a cross-origin preflight of the two URLs of printer and home-automation
// software: browsers send it without credentials before a fetch that carries some.
const char kPreflightAnswer[] =
    "HTTP/1.1 204 No Content\r\n"
    "Connection: close\r\n"
    "Server: MJPG-Streamer/0.2\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Authorization, Cache-Control, Pragma, Range\r\n"
    "Access-Control-Max-Age: 86400\r\n"
    "Content-Length: 0\r\n"
    "\r\n";
// A request without valid credentials; %s: the cross-origin line of the two URLs, or nothing.
const char kUnauthorizedFormat[] =
    "HTTP/1.1 401 Unauthorized\r\n"
    "Connection: close\r\n"
    "Server: MJPG-Streamer/0.2\r\n"
    "WWW-Authenticate: Basic realm=\"%s\", charset=\"UTF-8\"\r\n"
    "Content-type: text/plain\r\n"
    "Content-Length: 13\r\n"
    "%s"
    "\r\n"
    "Unauthorized\n";

i64 nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

WebCameraHttpDataProcessor::WebCameraHttpDataProcessor(ICommucation* comm, WebCameraClient* conn)
    : HttpDataProcessor(comm),
      m_pResponder(nullptr),
      m_pFile(nullptr),
      m_pSnap(nullptr),
      m_pConn(conn),
      m_pAccess(nullptr),
      m_bRouted(false) {}

WebCameraHttpDataProcessor::~WebCameraHttpDataProcessor() {
    if (m_pResponder != nullptr && m_pResponder->stop() == RET_SUCCESS) delete m_pResponder;
    m_pResponder = nullptr;
    m_pFile = nullptr;
    m_pSnap = nullptr;
}

// The routed check must come first, because m_pResponder is also null before routing and would
// pass for a finished text answer. A live stream sets neither alias, so it falls to the last line
// and yields false.
bool WebCameraHttpDataProcessor::isAnswerComplete() const {
    if (!m_bRouted) return false;
    if (m_pResponder == nullptr) return true;
    if (m_pSnap != nullptr) return m_pSnap->isFinished();
    return m_pFile != nullptr && m_pFile->isQueuedWhole();
}

bool WebCameraHttpDataProcessor::isWaitingForFrame() const {
    return m_pSnap != nullptr && m_pSnap->getAnswerCount() == 0;
}

void WebCameraHttpDataProcessor::endOfInput() {
    if (m_pSnap != nullptr) m_pSnap->endOfInput();
}

// Keeps the pointer, so the state queries still see the same kind of answer. The destructor calls
// stop() again, which therefore has to bear a second call.
void WebCameraHttpDataProcessor::stopResponder() {
    if (m_pResponder != nullptr) m_pResponder->stop();
}

RET_E WebCameraHttpDataProcessor::process(const char* data, u32 len) {
    if (m_bRouted) return RET_SUCCESS;
    if (execute(data, len) != RET_SUCCESS) return RET_FAILED;
    if (!isComplete()) return RET_SUCCESS;
    // Set before route() so that a handler that fails is not run again by a later read.
    m_bRouted = true;
    return route();
}

RET_E WebCameraHttpDataProcessor::route() {
    // The two URLs that camera clients of printers and home automation ask by default; web
    // pages of other origins may read them.
    if (m_strPath == "/") {
        const std::string action = param("action");
        const bool stream = action == "stream";
        if (stream || action == "snapshot") {
            const unsigned method = m_parser.getMethod();
            if (method == HTTP_OPTIONS) return writeAll(kPreflightAnswer);
            if (!isAllowed(false)) return sendUnauthorized(true);
            if (method == HTTP_HEAD) {
                return writeAll(stream ? HttpLiveClient::CROSS_ORIGIN_STREAM_HEADER
                                       : HttpSnapClient::STILL_HEAD_WITHOUT_FRAME);
            }
            return stream ? doRequestLive(true) : doRequestStill();
        }
    }
    if (!isAllowed(m_strPath == "/snap")) return sendUnauthorized(false);
    if (m_strPath == "/live") return doRequestLive();
    if (m_strPath == "/snap") return doRequestSnap();
    if (m_strPath == "/camera") return doRequestCamera();
    if (m_strPath == "/state") return doRequestState();
    return doRequestFile();
}

bool WebCameraHttpDataProcessor::isAllowed(bool writes) {
    if (m_pAccess == nullptr || !m_pAccess->isGuarded(writes)) return true;
    u32 len = 0;
    u32 count = 0;
    const char* value = m_parser.getAuthorization(len, count);
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    if (m_pConn != nullptr) m_pConn->getSocket().getRemoteSockAddr(addr);
    return m_pAccess->check(value, len, count, ntohl(addr.sin_addr.s_addr), nowMs()) ==
           HttpAccess::Verdict::GRANTED;
}

RET_E WebCameraHttpDataProcessor::sendUnauthorized(bool crossOrigin) {
    char buf[TEXT_ANSWER_SIZE];
    const int n = snprintf(buf, sizeof(buf), kUnauthorizedFormat, HttpAccess::REALM,
                           crossOrigin ? "Access-Control-Allow-Origin: *\r\n" : "");
    if (n < 0 || static_cast<u32>(n) >= sizeof(buf)) return RET_FAILED;
    return m_pComm->write(buf, static_cast<u32>(n));
}

RET_E WebCameraHttpDataProcessor::writeAll(const char* text) {
    return m_pComm->write(text, static_cast<u32>(strlen(text)));
}

RET_E WebCameraHttpDataProcessor::doRequestLive(bool crossOrigin) {
    m_pResponder = new HttpLiveClient(m_pConn, streamIndex(), crossOrigin);
    return m_pResponder->start();
}

RET_E WebCameraHttpDataProcessor::doRequestSnap() {
    const u32 index = streamIndex();
    // An absent and an empty filename both get the default, written into the map so that the
    // reference below serves either case.
    if (param("filename").empty()) m_mapParams["filename"] = DEFAULT_SNAP_NAME;
    const std::string& fileName = m_mapParams["filename"];
    LOGD("s32StreamIdx:%d s8FileName:%s\n", static_cast<int>(index), fileName.c_str());
    const bool correction = param("mode") == "correction";
    m_pSnap = new HttpSnapClient(m_pConn, index, fileName.c_str(), correction, m_pConn->getSaver());
    m_pResponder = m_pSnap;
    return m_pResponder->start();
}

RET_E WebCameraHttpDataProcessor::doRequestStill() {
    m_pSnap =
        new HttpSnapClient(m_pConn, streamIndex(), "", false, nullptr, HttpSnapClient::Kind::STILL);
    m_pResponder = m_pSnap;
    return m_pResponder->start();
}

RET_E WebCameraHttpDataProcessor::doRequestCamera() {
    // Only the presence of focus matters; its value is not read.
    if (param("focus").empty()) return sendText("invalid request");
    float value = 0;
    SystemModule* module = dynamic_cast<SystemModule*>(SystemModule::getInstance());
    // Without a measurement (no plug-in, no frame) the value stays 0; the code is not used.
    if (module != nullptr) module->measure(&value);
    // The largest float prints as 39 digits plus ".0000"; with a sign and the 14 characters around
    // it that is 59, so the terminator still fits.
    char text[64];
    snprintf(text, sizeof(text), "{\"measure\":\"%0.4f\"}", static_cast<double>(value));
    return sendText(text);
}

RET_E WebCameraHttpDataProcessor::doRequestState() {
    char json[STATE_SIZE];
    if (formatState(json, sizeof(json), ServiceStats::instance().read(),
                    LogServer::getInstance()->getClientCount()) < 0) {
        return RET_FAILED;
    }
    return sendJson(json);
}

int WebCameraHttpDataProcessor::formatState(char* out, u32 size, const ServiceStats::Snapshot& s,
                                            u32 logClients) {
    const int n = snprintf(out, size,
                           "{\"camera\":{\"online\":%s,\"width\":%u,\"height\":%u,\"fps\":%u},"
                           "\"frames\":{\"captured\":%u,\"dropped_for_slow_readers\":%u},"
                           "\"clients\":{\"live\":%u,\"snap\":%u,\"log\":%u},"
                           "\"uptime_s\":%u}",
                           s.online ? "true" : "false", s.width, s.height, s.fps, s.captured,
                           s.droppedForSlowReaders, s.live, s.snap, logClients, s.uptimeSec);
    // snprintf returns the length the whole text needs without its terminator, so n equal to size
    // is already cut: with 512 bytes, 511 characters fit and 512 do not.
    if (n < 0 || static_cast<u32>(n) >= size) return -1;
    return n;
}

RET_E WebCameraHttpDataProcessor::doRequestFile() {
    if (m_strPath.empty()) return RET_FAILED;
    m_pFile = new HttpFileClient(m_pConn, m_strPath);
    m_pResponder = m_pFile;
    RET_E r = m_pResponder->start();
    if (r == RET_SUCCESS || !m_pFile->lackedDescriptor()) return r;
    // At the descriptor limit: the server's spare is given up for this file, and the file tried
    // once more; still none: the peer is told so instead of a close without a byte.
    WebCamera* camera = m_pConn != nullptr ? m_pConn->getCamera() : nullptr;
    if (camera != nullptr && camera->getReserve().release()) {
        dropResponder();
        m_pFile = new HttpFileClient(m_pConn, m_strPath);
        m_pResponder = m_pFile;
        r = m_pResponder->start();
        if (r == RET_SUCCESS || !m_pFile->lackedDescriptor()) return r;
    }
    dropResponder();
    static LogRepeat s_noDescriptor;
    s_noDescriptor.print(LOG_TAG, __LINE__, __func__, LOG_WARN,
                         "%s answered 503: no descriptor free for the file\n", m_strPath.c_str());
    return sendUnavailable();
}

void WebCameraHttpDataProcessor::dropResponder() {
    if (m_pResponder != nullptr && m_pResponder->stop() == RET_SUCCESS) delete m_pResponder;
    m_pResponder = nullptr;
    m_pFile = nullptr;
    m_pSnap = nullptr;
}
