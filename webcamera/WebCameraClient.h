// One connection of the camera server: gathers the request head in its receive buffer, hands
// it and then each later read to its request processor and writes text answers without blocking
// (what the socket does not take at once waits in the send queue; the server closes the
// connection if it is not out within WRITE_TIMEOUT_S). Driven by the WebCamera on its epoll
// thread only; responders send through the inherited send queue from the capture thread (its
// locks are SendQueueTcpClient's). Owns its processor, which owns the responder.
// The head: reads are appended in the receive buffer until the bytes hold an empty line (a line
// feed followed by a line feed or a carriage return and a line feed), the parser already
// rejects them, the buffer is full, or the peer ends its input; then all the gathered bytes go
// to the processor as one read, so a request that arrives in one read is parsed as it was read.
// After a text answer, and once a file answer is written out, the connection ends: at once
// (it asks for its teardown) when the client sends nothing more (its head held the whole
// request and nothing after it, asked for the close, and no read since found more: see
// closesAtOnce), as a closed socket with nothing unread sends no reset. Otherwise it shuts
// down its sending side (the peer reads the end right after the answer, which says
// "Connection: close"), reads and drops what the peer still sends, and asks for its teardown
// at the peer's end of input (isClosing); the server closes it after WebCamera::LINGER_MS if
// the peer keeps it open. Closing only once the input is drained keeps the kernel from
// answering with a reset that could cost the peer its answer.
// A peer that shuts down its sending side after a complete request still gets its answer: the
// connection stops reading (isInputEnded), and once the answer is complete and written out
// (a text answer, a file, a snapshot's last answer) the connection asks for its teardown; a
// live stream goes on until a write fails. End of input before a complete request closes the
// connection. A still ("/?action=snapshot") closes once its one answer is written out, whether
// or not the peer has ended its input.
#pragma once

#include "ICommucation.h"
#include "IdleList.h"
#include "SafePointer.h"
#include "SendQueueTcpClient.h"
#include "WebCameraHttpDataProcessor.h"

class HttpAccess;
class SnapshotSaver;
class WebCamera;

class WebCameraClient : public SendQueueTcpClient, public ICommucation {
public:
    static constexpr u32 RECV_SIZE = 2048;     // the receive buffer, and so the largest head
    static constexpr int WRITE_TIMEOUT_S = 5;  // bound of a text answer's write (WebCamera)

    WebCameraClient();
    // Releases the receive buffer, then the processor (which stops and deletes the responder,
    // so no frame callback outlives the send queue), then the connection.
    ~WebCameraClient() override;

    // Epoll thread: allocates the receive buffer; 1 when it cannot be allocated.
    RET_E init() override;
    RET_E start() override { return RET_SUCCESS; }
    // Epoll thread, first step of the teardown: stops the responder, so that no frame callback
    // sends or posts to the connection any more. Always 0.
    RET_E stop() override;
    RET_E uninit() override { return RET_SUCCESS; }
    // Epoll thread: one read, gathered into the head or handed to the processor (see above);
    // non-zero (read failure, end of input before a complete request or after a written
    // answer, rejected request, failed answer, an answer written to a client that sends
    // nothing more) has the server tear the connection down.
    RET_E onRead(EPollEvent& event) override;
    // Epoll thread, output readiness: flushes; non-zero on a write error, and once the answer
    // of a peer at end of input, or of a client that sends nothing more, is complete and
    // written out.
    RET_E onWrite(EPollEvent& event) override;

    // Epoll thread: the whole buffer to the peer without blocking: what the socket takes now
    // goes at once, the rest (copied) waits in the send queue. 1 when the socket fails.
    RET_E write(const char* data, u32 len) override;
    // Epoll thread: a text answer is routed and not yet written out.
    bool isWritingTextAnswer() { return m_processor.isTextAnswer() && !m_bClosing; }

    WebCameraHttpDataProcessor& getProcessor() { return m_processor; }
    // The saver of the connection's snapshots (not owned; null: nothing is saved). Set by the
    // server before the connection is started.
    void setSaver(SnapshotSaver* saver) { m_pSaver = saver; }
    SnapshotSaver* getSaver() const { return m_pSaver; }
    // The access control its request is checked against (not owned; null: none). Set by the
    // server before the connection is started.
    void setAccess(HttpAccess* access) { m_processor.setAccess(access); }
    // The server told once the request is routed (not owned; null: no server, as in tests of
    // the connection alone). Set by the server before the connection is started.
    void setCamera(WebCamera* camera) { m_pCamera = camera; }
    WebCamera* getCamera() const { return m_pCamera; }
    // Epoll thread: the text or file answer is out and the sending side shut down; the
    // connection waits for the peer's end of input (see above).
    bool isClosing() const { return m_bClosing; }
    // Epoll thread: reads and drops what the peer has sent (a bounded number of reads), so that
    // closing the connection sends no reset.
    void discardInput();
    // Epoll thread: the connection's place in one of WebCamera's lists of deadlines (the
    // request, a snapshot's first frame, the wait after a text answer); it leaves its list
    // when the connection is destroyed.
    IdleLink& getIdleLink() { return m_idleLink; }

private:
    // The peer has shut down its sending side: 0 to go on without reading, 1 to close.
    RET_E onEndOfInput();
    // The gathered head holds an empty line or what the parser already rejects; from: the
    // gathered length before the last read.
    bool isHeadGathered(u32 from) const;
    // Hands len bytes of the receive buffer to the processor; when that routes the request, a
    // written answer's close begins and the server is told. The processor's result.
    RET_E handOver(u32 len);
    // Shuts the sending side down after a written answer; the connection is then closing.
    void beginClosing();
    // A written answer may close the connection at once: the request was the client's last
    // input (HttpDataProcessor::isLastInput), no byte came after it, and the last read took
    // everything that had arrived (a shorter read, nothing there, or the peer's end).
    bool closesAtOnce() const;
    // The answer is complete and no byte of it waits in the connection.
    bool isAnswerWritten() { return m_processor.isAnswerComplete() && isDrained(); }

    WebCameraHttpDataProcessor m_processor;
    u32 m_nRecvSize;
    SafePointer_C<char> m_recvBuf;  // m_nRecvSize bytes once init has run
    u32 m_nGathered = 0;            // bytes of the head gathered in m_recvBuf
    bool m_bClosing = false;        // the answer is out, the sending side shut down
    bool m_bMoreInput = false;      // bytes arrived after the head was handed over
    IdleLink m_idleLink;            // epoll thread only
    SnapshotSaver* m_pSaver = nullptr;
    WebCamera* m_pCamera = nullptr;
};
