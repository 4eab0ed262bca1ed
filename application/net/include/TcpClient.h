// The base of every server-side TCP connection: the connected socket, the life-cycle and
// readiness operations through which its TcpServer drives it (epoll thread only), and the
// non-blocking output path, which flush() runs on whichever thread calls it.
//
// The output path. A subclass holds the bytes to write (a queue, a window of log lines) and
// hands them to flush through takeOutput/outputWritten. One flag says where the output stands:
//   m_bSending  a buffer is in progress (a flush holds the output path and writes), or the
//               socket would block and output readiness (onWrite) resumes the rest.
// Transitions, each in one place: flush() sets it once it holds the output path; clearSending()
// clears it, called by the subclass's takeOutput under the lock its senders append under, once
// nothing is left; a write that would block, or fails, leaves it set. A subclass that writes
// a long answer in turns (SendQueueTcpClient's send source) ends a flush with the answer
// unfinished through the same clear, and a posted flush (postFlush, TcpServer::requestFlush)
// continues it on the epoll thread; that pending post is the server's, not a state here.
// Invariant, whenever no flush holds the output path: m_bSending clear means nothing waits to be
// written except what a sender has just appended and is about to flush itself, or an unfinished
// answer whose continuation is posted; m_bSending set means the socket would block and output
// readiness follows, or a write failed and the teardown follows.
// Locks: m_mtxSend serialises the output path; it is taken only through OutputLock (by flush,
// and by a subclass that changes what flush reads). Lock order: m_mtxSend before any lock a
// subclass takes in its hooks. m_bInputEnded is the epoll thread's alone.
#pragma once

#include <sys/uio.h>

#include <atomic>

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
    // Output readiness (or a posted flush): flushes. Non-zero makes the server tear the
    // connection down.
    virtual RET_E onWrite(EPollEvent& event);
    virtual RET_E onError(EPollEvent& event);

    // Epoll thread, before the connection is started.
    void setSocket(const TcpSocket& socket) { m_socket = socket; }
    // Epoll thread, before the connection is started: the server that continues an answer
    // written in turns (postFlush). Without one a flush writes such an answer to the end.
    void setServer(TcpServer* server) { m_pServer = server; }
    // The peer address (host order) counted against the per-peer limit for this connection, 0
    // when none was (TcpServer). Epoll thread only.
    void setCountedPeer(u32 address) { m_nCountedPeer = address; }
    u32 getCountedPeer() const { return m_nCountedPeer; }
    TcpSocket& getSocket() { return m_socket; }

    // Writes until nothing is left or the socket would block (the rest waits for output
    // readiness): 0; 1 on a write error, or when the output path cannot be taken (this thread is
    // inside this connection's flush: the error-checking mutex refuses). Any thread.
    RET_E flush();
    // Any thread: has the connection's server run its output-readiness handling on the epoll
    // thread after the events that wait (the next turn of an answer written in turns, or the
    // close of an answer that is complete to a peer at end of input). Without a server nothing
    // happens. The connection must not be torn down meanwhile by another thread: the teardown stops
    // its responders first, then forgets the posts.
    void postFlush();
    // m_bSending (see above). Any thread.
    bool isSending() const { return m_bSending.load(); }
    // Epoll thread: the peer has ended its input and the connection wants no more reads. The
    // server's read loop stops at once (a socket at end of input stays readable for ever).
    bool isInputEnded() const { return m_bInputEnded; }

protected:
    // The output path held for the life of the object (m_mtxSend); held() is false when the
    // mutex refused, and then nothing is held.
    class OutputLock {
    public:
        explicit OutputLock(TcpClient& client)
            : m_client(client), m_bHeld(client.m_mtxSend.lock() == RET_SUCCESS) {}
        ~OutputLock() {
            if (m_bHeld) m_client.m_mtxSend.unlock();
        }
        OutputLock(const OutputLock&) = delete;
        OutputLock& operator=(const OutputLock&) = delete;
        bool held() const { return m_bHeld; }

    private:
        TcpClient& m_client;
        const bool m_bHeld;
    };

    // Hooks of the output path, called by flush with m_mtxSend held.
    // A flush begins (before its first takeOutput).
    virtual void beginFlush() {}
    // Up to max buffers not yet written, oldest first, the first one from its first byte not yet
    // written. With nothing to write it calls clearSending, under the lock its senders append
    // under, so that a sender either sees m_bSending clear (and flushes itself) or its data is
    // handed out here; and sets *count to 0. The buffers stay valid until outputWritten.
    // RET_FAILED ends the flush with a failure. The default has nothing.
    virtual RET_E takeOutput(iovec* iov, u32 max, u32* count);
    // sent bytes of the buffers of the last takeOutput went out, in order (fewer than all of them
    // when the socket would block): drops what is written and keeps the rest.
    virtual void outputWritten(u32 sent);

    // The one place m_bSending is cleared (see above).
    void clearSending() { m_bSending.store(false); }
    // RET_SENDING when m_bSending is set (the flush in progress, or output readiness, takes
    // what was appended), else flush(). Any thread.
    RET_E trySend();
    // Whether an answer may be written in turns (a server continues it).
    bool canContinueLater() const { return m_pServer != nullptr; }
    // Epoll thread, inside onRead: no more reads (see isInputEnded).
    void endInput() { m_bInputEnded = true; }

    TcpSocket m_socket;  // copy of the accepted socket

private:
    static constexpr u32 kMaxGather = 16;  // buffers written by one system call at most

    Mutex m_mtxSend;               // the output path; taken through OutputLock only
    std::atomic<bool> m_bSending;  // see above; read without a lock by trySend and isSending
    bool m_bInputEnded;            // epoll thread only
    TcpServer* m_pServer;          // not owned; set before start, read by flushing threads
    u32 m_nCountedPeer = 0;        // epoll thread only (see setCountedPeer)
};
