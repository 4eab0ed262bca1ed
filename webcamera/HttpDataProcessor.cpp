#define LOG_TAG "webcamera/HttpDataProcessor"

#include "HttpDataProcessor.h"

#include <cstdio>
#include <cstring>

#include "ICommucation.h"

namespace {

const char kTextAnswerFormat[] =
    "HTTP/1.1 200 OK\r\n"
    "Connection: close\r\n"
    "Server: MJPG-Streamer/0.2\r\n"
    "Cache-Control: no-store, no-cache, must-revalidate, pre-check=0, post-check=0, "
    "max-age=0\r\n"
    "Pragma: no-cache\r\n"
    "Expires: Mon, 3 Jan 2000 12:34:56 GMT\r\n"
    "%s\r\n"
    "Content-Length: %u\r\n"
    "\r\n"
    "%s";
const char kTextContentType[] = "Content-type: text/plain";
const char kJsonContentType[] = "Content-Type: application/json";

}  // namespace

// With both counters at 0, isComplete() is already true before a head is parsed, so it means
// something only once isWaitingHead() is false.
HttpDataProcessor::HttpDataProcessor(ICommucation* comm)
    : m_nContentLength(0),
      m_nRecvLen(0),
      m_pComm(comm),
      m_bWaitHead(true),
      m_pData(nullptr),
      m_nDataLen(0) {}

RET_E HttpDataProcessor::execute(const char* data, u32 len) {
    if (m_bWaitHead) {
        // A failure here or at the path check leaves m_bWaitHead set, so a further call would
        // parse its data as a head again.
        if (m_parser.parse(data, len) != RET_SUCCESS) return RET_FAILED;
        u32 pathLen = 0;
        const char* path = m_parser.getPath(pathLen);
        if (path == nullptr) return RET_FAILED;
        m_strPath.assign(path, pathLen);

        m_mapParams.clear();
        const char* key = nullptr;
        const char* value = nullptr;
        u32 keyLen = 0;
        u32 valueLen = 0;
        while (m_parser.nextParam(key, keyLen, value, valueLen)) {
            m_mapParams[std::string(key, keyLen)] = std::string(value, valueLen);  // last wins
        }

        m_parser.getBody(m_pData, m_nDataLen, m_nContentLength);
        m_nRecvLen = 0;
        m_bWaitHead = false;
    } else {
        m_pData = data;
        m_nDataLen = len;
    }
    if (m_pData != nullptr && m_nDataLen != 0) {
        // Capping at the missing bytes keeps m_nRecvLen from passing m_nContentLength, so this
        // subtraction cannot wrap: with 10 announced and 8 counted, a read of 5 adds 2.
        const u32 missing = m_nContentLength - m_nRecvLen;
        m_nRecvLen += (m_nDataLen < missing) ? m_nDataLen : missing;
    }
    // The pointers are into the read buffer, which the next read overwrites.
    m_pData = nullptr;
    m_nDataLen = 0;
    return RET_SUCCESS;
}

RET_E HttpDataProcessor::sendText(const char* text) {
    return sendAnswer(kTextContentType, text);
}

RET_E HttpDataProcessor::sendJson(const char* json) {
    return sendAnswer(kJsonContentType, json);
}

RET_E HttpDataProcessor::sendUnavailable() {
    static const char kText[] =
        "HTTP/1.1 503 Service Unavailable\r\n"
        "Connection: close\r\n"
        "Server: MJPG-Streamer/0.2\r\n"
        "Content-type: text/plain\r\n"
        "Content-Length: 33\r\n"
        "\r\n"
        "no descriptor free, try it again\n";
    return m_pComm->write(kText, sizeof(kText) - 1);
}

RET_E HttpDataProcessor::sendAnswer(const char* typeLine, const char* body) {
    char buf[TEXT_ANSWER_SIZE];
    memset(buf, 0, sizeof(buf));
    // snprintf returns the untruncated length without the NUL, so 1023 still fits and 1024 is
    // refused.
    const int n = snprintf(buf, sizeof(buf), kTextAnswerFormat, typeLine,
                           static_cast<unsigned>(strlen(body)), body);
    // An answer is never cut: a text that does not fit is not answered.
    if (n < 0 || static_cast<u32>(n) >= sizeof(buf)) return RET_FAILED;
    return m_pComm->write(buf, static_cast<u32>(n));
}

// An absent key and a key with an empty value look the same to the caller.
std::string HttpDataProcessor::param(const char* key) const {
    auto it = m_mapParams.find(key);
    return (it != m_mapParams.end()) ? it->second : std::string();
}
