// The base of every server-side TCP connection: the connected socket, the life-cycle and
// readiness operations through which its TcpServer drives it (epoll thread only), and the
// non-blocking output path. flush()/trySend() may be called from any thread: m_mtxSend
// serialises all socket writes of the connection and guards m_pSendBuf, m_nSendLen, m_nSentLen.
// Lock order: m_mtxSend before any lock a subclass takes inside getSendData/endSending.
// m_bInputEnded is the epoll thread's alone: set by a connection's onRead when the peer has
// ended its input, read by the server's read loop.
// Turns: a subclass may end a flush early while data remains (getSendData returns RET_PENDING,
// only when the connection has a server), so that one long answer does not hold the thread
// that flushes it; m_bSending stays set and the server is asked to flush again on its epoll
// thread after the events that wait (requestFlush), so nothing is stranded and every other
// sender still leaves the output to that continuation.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <thread>

#include "Mutex.h"
#include "TcpSocket.h"
#include "Types.h"

class EPollEvent;
class TcpServer;

class TcpClient {
public:
    TcpClient();
    explicit TcpClient(const TcpSocket& socket);
    // Destroys the send mutex and the socket object; the descriptor is closed by the server.
    virtual ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    // Driven by the server on its epoll thread; the defaults do nothing and return 0.
    virtual RET_E init() { return RET_SUCCESS; }
    virtual RET_E start() { return RET_SUCCESS; }
    virtual RET_E stop() { return RET_SUCCESS; }
    virtual RET_E uninit() { return RET_SUCCESS; }
    virtual RET_E onRead(EPollEvent& event);
    // Output readiness: flushes. Non-zero makes the server tear the connection down.
    virtual RET_E onWrite(EPollEvent& event);
    virtual RET_E onError(EPollEvent& event);
    // The next buffer to write (null/0: nothing more). Called by flush with m_mtxSend held.
    virtual RET_E getSendData(char** buf, u32* len);
    // Up to max further buffers queued behind the current one, oldest first, without taking
    // them: flush writes them together with the current buffer and then takes each one that
    // went out through getSendData. The buffers must stay valid until then (only the flushing
    // thread removes queued items). Called by flush with m_mtxSend held; the default has none.
    virtual u32 peekSendData(iovec* iov, u32 max);

    // Epoll thread, before the connection is started.
    void setSocket(const TcpSocket& socket) { m_socket = socket; }
    // Epoll thread, before the connection is started: the server that continues a flush that
    // ended its turn (see above). Without one a flush always runs to the end.
    void setServer(TcpServer* server) { m_pServer = server; }
    TcpSocket& getSocket() { return m_socket; }

    // Writes until everything is out or the socket would block (the rest waits for output
    // readiness): 0; 1 on a write error. Any thread. Called again on the thread that is already
    // flushing this connection (a log line emitted inside the flush) it returns RET_SENDING at
    // once: the running flush picks up what was queued before it ends.
    RET_E flush();
    // RET_SENDING when output is already in progress or parked, else flush(). Any thread.
    RET_E trySend();
    // Any thread: has the connection's server run its output-readiness handling on the epoll
    // thread after the events that wait (a flush, and the close of an answer that is complete
    // to a peer at end of input). Without a server nothing happens. The connection must not be
    // torn down meanwhile by another thread: the teardown stops its responders first, then
    // forgets the posts.
    void postFlush();
    // A buffer is in progress or waits for output readiness.
    bool isSending() const { return m_bSending.load(); }
    // Epoll thread: the peer has ended its input and the connection wants no more reads. The
    // server's read loop stops at once (a socket at end of input stays readable for ever).
    bool isInputEnded() const { return m_bInputEnded; }

protected:
    // Called by flush with m_mtxSend held once getSendData has nothing more: clears m_bSending
    // and returns true, or returns false when data arrived meanwhile and the flush goes on.
    // A subclass with a queue decides under its queue lock, so that a concurrent sender either
    // sees m_bSending clear (and flushes itself) or its item is seen here.
    virtual bool endSending();
    // Called by flush with m_mtxSend held before its first write: a new turn begins.
    virtual void beginFlush() {}
    // Whether a flush may end its turn early (a server will continue it).
    bool canContinueLater() const { return m_pServer != nullptr; }

    // The output path held by a subclass that writes itself (SendQueueTcpClient::sendAllNow):
    // claimOutput takes m_mtxSend as flush does (false, nothing taken, on the thread that is
    // inside this connection's flush, or when the mutex fails); releaseOutput gives it back.
    bool claimOutput();
    void releaseOutput();
    // With the output path claimed: whether a buffer is still in progress; making buf (len
    // bytes, sent of them already written) the one in progress; the flush loop itself.
    bool hasPendingLocked() const { return m_pSendBuf != nullptr && m_nSentLen < m_nSendLen; }
    void setPendingLocked(char* buf, u32 len, u32 sent);
    RET_E flushLocked();
    // Epoll thread, inside onRead: no more reads (see isInputEnded).
    void endInput() { m_bInputEnded = true; }
    // Holds the output path (m_mtxSend) so that a subclass can change what getSendData reads
    // while no flush runs. Not on a thread that is inside flush of this connection: the
    // error-checking mutex then refuses (RET_FAILED, logged).
    RET_E lockOutput() { return m_mtxSend.lock(); }
    void unlockOutput() { m_mtxSend.unlock(); }

    TcpSocket m_socket;  // copy of the accepted socket

    std::atomic<bool> m_bSending;  // read without a lock by trySend

private:
    // RET_SUCCESS: all written; RET_PENDING: part written, the socket would block; RET_FAILED.
    RET_E writePending();

    static constexpr u32 kMaxGather = 16;  // buffers written by one system call at most

    char* m_pSendBuf;  // buffer being written, null when none; guarded by m_mtxSend
    u32 m_nSendLen;    // guarded by m_mtxSend
    u32 m_nSentLen;    // guarded by m_mtxSend
    Mutex m_mtxSend;   // serialises the output path
    std::atomic<std::thread::id> m_sendOwner;  // the thread inside flush, for re-entry
    bool m_bInputEnded;                        // epoll thread only
    TcpServer* m_pServer;  // not owned; set before start, read by flushing threads
};
