#define LOG_TAG "webcamera/WebCameraClient"

#include "WebCameraClient.h"

#include <sys/socket.h>

#include <cstring>
#include <utility>

#include "HttpRequestParser.h"
#include "Time.h"
#include "WebCamera.h"

namespace {

const u32 kDiscardReads = 16;  // reads of discardInput at most

}  // namespace

WebCameraClient::WebCameraClient() : m_processor(this, this), m_nRecvSize(RECV_SIZE) {}

WebCameraClient::~WebCameraClient() = default;

RET_E WebCameraClient::init() {
    m_nRecvSize = RECV_SIZE;
    // The block and its holder in one allocation.
    SafePointer_C<char> block = SafePointer_C<char>::allocate(m_nRecvSize);
    if (block.isEmpty()) return RET_FAILED;
    m_recvBuf = std::move(block);
    return RET_SUCCESS;
}

RET_E WebCameraClient::onRead(EPollEvent&) {
    if (!m_socket.isValid() || m_recvBuf.isEmpty()) return RET_FAILED;
    if (isInputEnded()) return RET_SUCCESS;
    // The head is gathered behind the bytes already there; later reads start at the front.
    const bool gathering = m_processor.isWaitingHead();
    const u32 from = gathering ? m_nGathered : 0;
    const u32 room = m_nRecvSize - from;
    u32 received = 0;
    if (m_socket.read(m_recvBuf.get() + from, &room, &received) != 0) {
        // A failed read is end of input when it met the peer's end, or when the socket reads
        // as closed after an error: a reset reads so once its error was reported, and it also
        // raises the hang-up event that tears the connection down.
        if (m_socket.lastRead() == Socket::READ_ENDED) return onEndOfInput();
        char c;
        if (::recv(m_socket.getFd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return onEndOfInput();
        return RET_FAILED;
    }
    // Interrupted, or nothing there after all: not a read of the request (an empty first read
    // would otherwise be parsed as a request without a URL and close the connection).
    if (received == 0 || m_bClosing) return RET_SUCCESS;  // after the answer: dropped
    if (!gathering) {
        m_bMoreInput = true;
        return handOver(received);
    }
    m_nGathered += received;
    if (m_nGathered < m_nRecvSize && !isHeadGathered(from)) return RET_SUCCESS;
    return handOver(m_nGathered);
}

bool WebCameraClient::isHeadGathered(u32 from) const {
    const char* buf = m_recvBuf.get();
    // The empty line may begin up to two bytes before the new ones ("\n\r\n").
    u32 i = from >= 2 ? from - 2 : 0;
    while (i < m_nGathered) {
        const void* lf = memchr(buf + i, '\n', m_nGathered - i);
        if (lf == nullptr) break;
        i = static_cast<u32>(static_cast<const char*>(lf) - buf) + 1;
        if (i < m_nGathered && buf[i] == '\n') return true;
        if (i + 1 < m_nGathered && buf[i] == '\r' && buf[i + 1] == '\n') return true;
    }
    // Bytes the parser already refuses never become a request: they are answered as one read
    // of them always was, at once.
    return HttpRequestParser::isRejected(buf, m_nGathered);
}

RET_E WebCameraClient::handOver(u32 len) {
    m_nGathered = 0;
    const bool wasRouted = m_processor.isRouted();
    const RET_E r = m_processor.process(m_recvBuf.get(), len);
    if (r != RET_SUCCESS || wasRouted || !m_processor.isRouted()) return r;
    // A text answer is written by now, and a small file often is.
    if ((m_processor.isTextAnswer() || m_processor.isFileAnswer()) && isAnswerWritten()) {
        if (closesAtOnce()) return RET_FAILED;  // the teardown closes it now
        beginClosing();
    }
    if (m_pCamera != nullptr) m_pCamera->onStageChanged(this);
    return RET_SUCCESS;
}

bool WebCameraClient::closesAtOnce() const {
    if (m_bMoreInput || !m_processor.isLastInput()) return false;
    switch (m_socket.lastRead()) {
        case Socket::READ_SHORT:
        case Socket::READ_DRAINED:
        case Socket::READ_ENDED:
            return true;
        default:
            return false;  // a full read may have left more behind
    }
}

void WebCameraClient::beginClosing() {
    // The answer is written: the peer reads its end right after it.
    m_socket.shutdown(SHUT_WR);
    m_bClosing = true;
}

void WebCameraClient::discardInput() {
    if (!m_socket.isValid() || m_recvBuf.isEmpty()) return;
    for (u32 i = 0; i < kDiscardReads; ++i) {
        const ssize_t n = ::recv(m_socket.getFd(), m_recvBuf.get(), m_nRecvSize, MSG_DONTWAIT);
        if (n <= 0) return;
    }
}

RET_E WebCameraClient::stop() {
    m_processor.stopResponder();
    return RET_SUCCESS;
}

RET_E WebCameraClient::onEndOfInput() {
    // After a written answer the peer's end is what the connection waited for.
    if (m_bClosing) return RET_FAILED;
    // A head that ends with the input is handed over as it is, as a full buffer is.
    if (m_nGathered > 0 && handOver(m_nGathered) != RET_SUCCESS) return RET_FAILED;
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
    if (!isAnswerWritten()) return RET_SUCCESS;
    if (isInputEnded() || m_processor.closesWhenWritten()) return RET_FAILED;
    if ((m_processor.isFileAnswer() || m_processor.isTextAnswer()) && !m_bClosing) {
        // The last piece of a file, or of a text answer the socket did not take at once, has
        // gone out: closed as a text answer written at once is.
        if (closesAtOnce()) return RET_FAILED;
        beginClosing();
        if (m_pCamera != nullptr) m_pCamera->onStageChanged(this);
    }
    return RET_SUCCESS;
}

RET_E WebCameraClient::write(const char* data, u32 len) {
    if (!m_socket.isValid()) return RET_FAILED;
    u32 sent = 0;
    // Nothing else is queued before a text answer; a write behind queued items would pass them.
    if (isDrained() && m_socket.write(data, len, &sent) != 0) return RET_FAILED;
    if (sent == len) return RET_SUCCESS;
    SafePointer_C<char> rest = SafePointer_C<char>::allocate(len - sent);
    if (rest.isEmpty()) return RET_FAILED;
    memcpy(rest.get(), data + sent, len - sent);
    send(rest, len - sent);
    return RET_SUCCESS;
}
