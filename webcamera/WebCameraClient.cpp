#define LOG_TAG "webcamera/WebCameraClient"

#include "WebCameraClient.h"

#include <sys/socket.h>

#include <cstdlib>

#include "Time.h"

WebCameraClient::WebCameraClient() : m_processor(this, this), m_nRecvSize(RECV_SIZE) {}

WebCameraClient::~WebCameraClient() = default;

RET_E WebCameraClient::init() {
    m_nRecvSize = RECV_SIZE;
    char* block = static_cast<char*>(malloc(m_nRecvSize));
    if (block == nullptr) return RET_FAILED;
    m_recvBuf.reset(block);  // takes the block over; empty (and freed) without a holder
    return m_recvBuf.isEmpty() ? RET_FAILED : RET_SUCCESS;
}

RET_E WebCameraClient::onRead(EPollEvent&) {
    if (!m_socket.isValid() || m_recvBuf.isEmpty()) return RET_FAILED;
    if (isInputEnded()) return RET_SUCCESS;
    u32 received = 0;
    if (m_socket.read(m_recvBuf.get(), &m_nRecvSize, &received) != 0) {
        // A failed read is end of input when the socket now reads as closed; a reset reads
        // the same after its error was reported, but it also raises the hang-up event that
        // tears the connection down.
        char c;
        if (::recv(m_socket.getFd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return onEndOfInput();
        return RET_FAILED;
    }
    // Interrupted, or nothing there after all: not a read of the request (an empty first read
    // would otherwise be parsed as a request without a URL and close the connection).
    if (received == 0) return RET_SUCCESS;
    return m_processor.process(m_recvBuf.get(), received);
}

RET_E WebCameraClient::stop() {
    m_processor.stopResponder();
    return RET_SUCCESS;
}

RET_E WebCameraClient::onEndOfInput() {
    if (!m_processor.isRouted()) return RET_FAILED;
    endInput();
    m_processor.endOfInput();
    // An answer already out (a text answer, a small file, a snapshot) closes now; otherwise the
    // rest is written first (onWrite; a snapshot's last answer posts it) or, for a stream,
    // until a write fails.
    return isAnswerWritten() ? RET_FAILED : RET_SUCCESS;
}

RET_E WebCameraClient::onWrite(EPollEvent&) {
    if (flush() != RET_SUCCESS) return RET_FAILED;
    const bool closes = isInputEnded() || m_processor.closesWhenWritten();
    return (closes && isAnswerWritten()) ? RET_FAILED : RET_SUCCESS;
}

RET_E WebCameraClient::write(const char* data, u32 len) {
    return m_socket.writeTimeOut(data, len, Time(WRITE_TIMEOUT_S, 0)) == 0 ? RET_SUCCESS
                                                                           : RET_FAILED;
}
