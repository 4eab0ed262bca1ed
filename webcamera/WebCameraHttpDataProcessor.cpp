#define LOG_TAG "webcamera/WebCameraHttpDataProcessor"

#include "WebCameraHttpDataProcessor.h"

#include <cstdio>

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

WebCameraHttpDataProcessor::WebCameraHttpDataProcessor(ICommucation* comm, WebCameraClient* conn)
    : HttpDataProcessor(comm),
      m_pResponder(nullptr),
      m_pFile(nullptr),
      m_pSnap(nullptr),
      m_pConn(conn),
      m_bRouted(false) {}

WebCameraHttpDataProcessor::~WebCameraHttpDataProcessor() {
    if (m_pResponder != nullptr && m_pResponder->stop() == RET_SUCCESS) delete m_pResponder;
    m_pResponder = nullptr;
    m_pFile = nullptr;
    m_pSnap = nullptr;
}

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

void WebCameraHttpDataProcessor::stopResponder() {
    if (m_pResponder != nullptr) m_pResponder->stop();
}

RET_E WebCameraHttpDataProcessor::process(const char* data, u32 len) {
    if (m_bRouted) return RET_SUCCESS;
    if (execute(data, len) != RET_SUCCESS) return RET_FAILED;
    if (!isComplete()) return RET_SUCCESS;
    m_bRouted = true;
    return route();
}

RET_E WebCameraHttpDataProcessor::route() {
    // The two URLs that camera clients of printers and home automation ask by default.
    if (m_strPath == "/") {
        const std::string action = param("action");
        if (action == "stream") return doRequestLive();
        if (action == "snapshot") return doRequestStill();
    }
    if (m_strPath == "/live") return doRequestLive();
    if (m_strPath == "/snap") return doRequestSnap();
    if (m_strPath == "/camera") return doRequestCamera();
    if (m_strPath == "/state") return doRequestState();
    return doRequestFile();
}

RET_E WebCameraHttpDataProcessor::doRequestLive() {
    m_pResponder = new HttpLiveClient(m_pConn, streamIndex());
    return m_pResponder->start();
}

RET_E WebCameraHttpDataProcessor::doRequestSnap() {
    const u32 index = streamIndex();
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
    if (param("focus").empty()) return sendText("invalid request");
    float value = 0;
    SystemModule* module = dynamic_cast<SystemModule*>(SystemModule::getInstance());
    // Without a measurement (no plug-in, no frame) the value stays 0; the code is not used.
    if (module != nullptr) module->measure(&value);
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
