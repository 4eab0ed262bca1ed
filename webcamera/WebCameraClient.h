// One connection of the camera server: reads the request into its receive buffer, hands each
// read to its request processor and writes text answers with a bounded blocking write.
// Driven by the WebCamera on its epoll thread only; responders send through the inherited send
// queue from the capture thread (its locks are SendQueueTcpClient's). Owns its processor, which
// owns the responder.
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

class SnapshotSaver;

class WebCameraClient : public SendQueueTcpClient, public ICommucation {
public:
    static constexpr u32 RECV_SIZE = 2048;     // one read, and so the largest request head
    static constexpr int WRITE_TIMEOUT_S = 5;  // bound of a text answer's write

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
    // Epoll thread: one read handed to the processor; non-zero (read failure, end of input
    // before a complete request or after a written answer, rejected request, failed answer)
    // has the server tear the connection down.
    RET_E onRead(EPollEvent& event) override;
    // Epoll thread, output readiness: flushes; non-zero on a write error, and once the answer
    // of a peer at end of input is complete and written out.
    RET_E onWrite(EPollEvent& event) override;

    // Epoll thread: the whole buffer to the peer within WRITE_TIMEOUT_S, bypassing the queue.
    RET_E write(const char* data, u32 len) override;

    WebCameraHttpDataProcessor& getProcessor() { return m_processor; }
    // The saver of the connection's snapshots (not owned; null: nothing is saved). Set by the
    // server before the connection is started.
    void setSaver(SnapshotSaver* saver) { m_pSaver = saver; }
    SnapshotSaver* getSaver() const { return m_pSaver; }
    // Epoll thread: the connection's place among those whose request is not yet complete
    // (WebCamera's request time-out); it leaves when the connection is destroyed.
    IdleLink& getIdleLink() { return m_idleLink; }

private:
    // The peer has shut down its sending side: 0 to go on without reading, 1 to close.
    RET_E onEndOfInput();
    // The answer is complete and no byte of it waits in the connection.
    bool isAnswerWritten() { return m_processor.isAnswerComplete() && !isSending(); }

    WebCameraHttpDataProcessor m_processor;
    u32 m_nRecvSize;
    SafePointer_C<char> m_recvBuf;  // m_nRecvSize bytes once init has run
    IdleLink m_idleLink;            // epoll thread only
    SnapshotSaver* m_pSaver = nullptr;
};
