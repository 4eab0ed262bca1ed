#define LOG_TAG "TcpClient"

#include "TcpClient.h"

#include "Log.h"
#include "TcpServer.h"

TcpClient::TcpClient()
    : m_bSending(false),
      m_pSendBuf(nullptr),
      m_nSendLen(0),
      m_nSentLen(0),
      m_mtxSend(MUTEX_TYPE_ERRORCHECK),
      m_sendOwner(std::thread::id()),
      m_bInputEnded(false),
      m_pServer(nullptr) {}

TcpClient::TcpClient(const TcpSocket& socket) : TcpClient() {
    m_socket = socket;
}

TcpClient::~TcpClient() = default;

RET_E TcpClient::onRead(EPollEvent&) {
    return RET_SUCCESS;
}

RET_E TcpClient::onWrite(EPollEvent&) {
    return flush();
}

RET_E TcpClient::onError(EPollEvent&) {
    return RET_SUCCESS;
}

RET_E TcpClient::getSendData(char** buf, u32* len) {
    *buf = nullptr;
    *len = 0;
    return RET_SUCCESS;
}

u32 TcpClient::peekSendData(iovec*, u32) {
    return 0;
}

bool TcpClient::endSending() {
    m_bSending.store(false);
    return true;
}

RET_E TcpClient::writePending() {
    if (m_pSendBuf == nullptr || m_nSendLen == 0 || m_nSentLen >= m_nSendLen) {
        return RET_SUCCESS;
    }
    // The rest of the current buffer and those queued behind it, in one system call: a live
    // frame's part header, picture and boundary line leave together.
    iovec iov[kMaxGather];
    iov[0].iov_base = m_pSendBuf + m_nSentLen;
    iov[0].iov_len = m_nSendLen - m_nSentLen;
    const u32 count = 1 + peekSendData(iov + 1, kMaxGather - 1);
    u32 sent = 0;
    if (count == 1) {
        if (m_socket.write(iov[0].iov_base, m_nSendLen - m_nSentLen, &sent) != 0) return RET_FAILED;
    } else if (m_socket.writeV(iov, count, &sent) != 0) {
        return RET_FAILED;
    }
    const u32 first = m_nSendLen - m_nSentLen;
    if (sent < first) {
        m_nSentLen += sent;
        return RET_PENDING;
    }
    m_nSentLen = m_nSendLen;
    sent -= first;
    // Take each further buffer that went out, whole or in part, as the current one.
    for (u32 i = 1; i < count && sent > 0; ++i) {
        if (getSendData(&m_pSendBuf, &m_nSendLen) != RET_SUCCESS || m_pSendBuf == nullptr) {
            return RET_FAILED;  // the queue lost an item that was peeked: cannot happen
        }
        const u32 part = (sent < m_nSendLen) ? sent : m_nSendLen;
        m_nSentLen = part;
        sent -= part;
        if (m_nSentLen < m_nSendLen) return RET_PENDING;
    }
    return RET_SUCCESS;
}

RET_E TcpClient::flush() {
    const std::thread::id self = std::this_thread::get_id();
    // Only this thread can have stored its own id, so the test needs no lock. Relocking the
    // error-checking mutex would fail and log, and the log line would come straight back here.
    if (m_sendOwner.load() == self) return RET_SENDING;
    if (m_mtxSend.lock() != RET_SUCCESS) return RET_FAILED;
    m_sendOwner.store(self);
    beginFlush();
    const RET_E ret = flushLocked();
    m_sendOwner.store(std::thread::id());
    m_mtxSend.unlock();
    return ret;
}

bool TcpClient::claimOutput() {
    const std::thread::id self = std::this_thread::get_id();
    if (m_sendOwner.load() == self) return false;  // inside this connection's own flush
    if (m_mtxSend.lock() != RET_SUCCESS) return false;
    m_sendOwner.store(self);
    beginFlush();
    return true;
}

void TcpClient::releaseOutput() {
    m_sendOwner.store(std::thread::id());
    m_mtxSend.unlock();
}

void TcpClient::setPendingLocked(char* buf, u32 len, u32 sent) {
    m_pSendBuf = buf;
    m_nSendLen = len;
    m_nSentLen = sent;
}

RET_E TcpClient::flushLocked() {
    RET_E ret = RET_SUCCESS;
    for (;;) {
        const RET_E r = writePending();
        if (r == RET_FAILED) {
            ret = RET_FAILED;
            break;
        }
        if (r == RET_PENDING) {
            // Output readiness calls onWrite, which flushes again.
            m_bSending.store(true);
            break;
        }
        const RET_E got = getSendData(&m_pSendBuf, &m_nSendLen);
        m_nSentLen = 0;
        if (got == RET_PENDING && m_pServer != nullptr) {
            // This turn is over: the server's epoll thread continues after the events that
            // wait; meanwhile m_bSending keeps other senders off the output.
            m_bSending.store(true);
            m_pServer->requestFlush(this);
            break;
        }
        if (got != RET_SUCCESS) {
            ret = RET_FAILED;
            break;
        }
        if (m_pSendBuf == nullptr) {
            if (endSending()) break;
            continue;  // data arrived while the flush was ending
        }
        m_bSending.store(true);
    }
    return ret;
}

void TcpClient::postFlush() {
    if (m_pServer != nullptr) m_pServer->requestFlush(this);
}

RET_E TcpClient::trySend() {
    if (m_bSending.load()) return RET_SENDING;
    return flush();
}
