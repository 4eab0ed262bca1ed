#define LOG_TAG "LogClient"

#include "LogClient.h"

#include <cstdio>
#include <cstdlib>

#include "EPoll.h"
#include "Log.h"
#include "ThreadCheck.h"

namespace {

// Reads per readiness before the server's read loop is given back the turn.
const int kMaxReadsPerCall = 16;

}  // namespace

RET_E LogClient::init() {
    m_nRecvBufSize = kRecvBufSize;
    char* block = static_cast<char*>(malloc(m_nRecvBufSize));
    if (block == nullptr) return RET_FAILED;
    m_pRecvBuf.reset(block);  // takes the block over; empty (and freed) without a holder
    return m_pRecvBuf.isEmpty() ? RET_FAILED : RET_SUCCESS;
}

RET_E LogClient::start() {
    if (m_pServer != nullptr) m_pServer->addClient(this);
    return RET_SUCCESS;
}

RET_E LogClient::stop() {
    if (m_pServer != nullptr) m_pServer->removeClient(this);
    return RET_SUCCESS;
}

RET_E LogClient::uninit() {
    return RET_SUCCESS;
}

RET_E LogClient::onRead(EPollEvent&) {
    if (!m_socket.isValid() || m_pRecvBuf.isEmpty()) return RET_FAILED;
    // Until a read finds nothing: an empty read is not printed, and the socket is then drained,
    // so the server's loop does not call again for it.
    for (int i = 0; i < kMaxReadsPerCall; ++i) {
        u32 received = 0;
        if (m_socket.read(m_pRecvBuf.get(), &m_nRecvBufSize, &received) != 0) return RET_FAILED;
        if (received == 0) break;
        const std::string text = escapeText(m_pRecvBuf.get(), received);
        printf("logserver recv:%.*s\n", static_cast<int>(text.size()), text.data());
        fflush(stdout);
    }
    return RET_SUCCESS;
}

std::string LogClient::escapeText(const char* data, u32 len) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len);
    for (u32 i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c <= 0x7e) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

RET_E LogClient::takeOutput(iovec* iov, u32 max, u32* count) {
    *count = 0;
    m_nPeeked = 0;
    if (m_pServer == nullptr) {  // detached: nothing more to write
        clearSending();
        return RET_SUCCESS;
    }
    CAMERA_CHECK_THREAD(m_pServer->isInLoopThreadOrStopped());
    // The window changes only in the fan-out on this thread, never inside a flush, so the lines
    // handed out stay in place until outputWritten takes them.
    const u64 first = m_pServer->firstSeq();
    if (m_nNext < first) {
        m_nDropped += first - m_nNext;
        m_nNext = first;
    }
    u32 n = 0;
    if (m_cur.has_value()) {
        iov[n].iov_base = m_cur->data() + m_nCurSent;
        iov[n].iov_len = m_nCurLen - m_nCurSent;
        ++n;
    }
    for (u64 seq = m_nNext; seq < m_pServer->endSeq() && n < max; ++seq, ++n, ++m_nPeeked) {
        u32 lineLen = 0;
        iov[n].iov_base = m_pServer->lineAt(seq, &lineLen).data();
        iov[n].iov_len = lineLen;
    }
    // Every line taken: idle. The fan-out, on this same thread, flushes again for new lines.
    if (n == 0) clearSending();
    *count = n;
    return RET_SUCCESS;
}

void LogClient::outputWritten(u32 sent) {
    if (m_cur.has_value()) {
        const u32 left = m_nCurLen - m_nCurSent;
        if (sent < left) {
            m_nCurSent += sent;
            return;
        }
        sent -= left;
        m_cur.reset();
    }
    // Each line that went out, whole or in part: a part is held in m_cur, so that it outlives
    // its slot in the window.
    for (; m_nPeeked > 0; --m_nPeeked) {
        u32 len = 0;
        const SafePointer_C<char>& line = m_pServer->lineAt(m_nNext, &len);
        if (sent < len) {
            if (sent > 0) {
                m_cur.emplace(line);
                m_nCurLen = len;
                m_nCurSent = sent;
                ++m_nNext;
            }
            break;
        }
        sent -= len;
        ++m_nNext;
    }
    m_nPeeked = 0;
}

u64 LogClient::getBacklog() const {
    if (m_pServer == nullptr) return 0;
    CAMERA_CHECK_THREAD(m_pServer->isInLoopThreadOrStopped());
    const u64 first = (m_nNext > m_pServer->firstSeq()) ? m_nNext : m_pServer->firstSeq();
    return m_pServer->endSeq() - first;
}

u64 LogClient::getDroppedLines() const {
    // Counted when the client next takes a line; the lines already out of the window too.
    if (m_pServer == nullptr) return m_nDropped;
    CAMERA_CHECK_THREAD(m_pServer->isInLoopThreadOrStopped());
    if (m_nNext >= m_pServer->firstSeq()) return m_nDropped;
    return m_nDropped + (m_pServer->firstSeq() - m_nNext);
}
