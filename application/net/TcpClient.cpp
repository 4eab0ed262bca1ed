#define LOG_TAG "TcpClient"

#include "TcpClient.h"

#include "TcpServer.h"

TcpClient::TcpClient()
    : m_mtxSend(MUTEX_TYPE_ERRORCHECK),
      m_bSending(false),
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

RET_E TcpClient::takeOutput(iovec*, u32, u32* count) {
    clearSending();
    *count = 0;
    return RET_SUCCESS;
}

void TcpClient::outputWritten(u32) {}

RET_E TcpClient::flush() {
    OutputLock lock(*this);
    if (!lock.held()) return RET_FAILED;
    m_bSending.store(true);  // the one place it is set: this flush has the output
    beginFlush();
    // Gathered: a live frame's part header, picture and boundary line leave in one system call.
    iovec iov[kMaxGather];
    for (;;) {
        u32 count = 0;
        if (takeOutput(iov, kMaxGather, &count) != RET_SUCCESS) return RET_FAILED;
        if (count == 0) return RET_SUCCESS;  // idle: takeOutput has cleared m_bSending
        u64 total = 0;
        for (u32 i = 0; i < count; ++i) total += iov[i].iov_len;
        u32 sent = 0;
        if (m_socket.writeV(iov, count, &sent) != 0) return RET_FAILED;
        outputWritten(sent);
        // Would block: m_bSending stays set, output readiness calls onWrite, which flushes on.
        if (sent < total) return RET_SUCCESS;
    }
}

void TcpClient::postFlush() {
    if (m_pServer != nullptr) m_pServer->requestFlush(this);
}

RET_E TcpClient::trySend() {
    if (m_bSending.load()) return RET_SENDING;
    return flush();
}
