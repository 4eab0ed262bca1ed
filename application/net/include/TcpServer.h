// A listening TCP server on an EPoll: accepts connections, creates one connection object per
// accepted socket through createClient(), drives it through init/start/stop/uninit, routes
// readiness to it and tears it down on any error. Every handler runs on the epoll thread only.
// The server owns its live connections. A concrete server must stop() in its destructor (or
// its owner before destroying it): the epoll thread calls createClient, which is gone by then.
//
// Running out of descriptors: when accept fails for lack of descriptors or kernel memory
// (EMFILE, ENFILE, ENOBUFS, ENOMEM) the listener is "starved": the edge-triggered listening
// registration would raise no new event for the connections already waiting, so while starved
// the epoll thread shortens its wait to STARVED_RETRY_MS and tries to drain the backlog again
// after each wait (at most once per STARVED_RETRY_MS). Existing connections are served as
// before; the waiting ones are accepted and served as soon as descriptors free up, within
// about STARVED_RETRY_MS. The backlog empty again (accept would block) ends the starvation and
// restores the wait. No connection is accepted-and-closed to make room: a waiting client is
// served, not refused. The error is logged when the starvation begins and then at most once
// per STARVED_REPORT_MS with the count of failed tries, so a starved server does not flood the
// log; the recovery of a reported starvation is logged once.
//
// Per-peer limit: a peer address (IPv4) holds at most getPeerLimit() live connections of one
// server; one more is refused on the accept path, before any object is made: the server's
// refusal text (refusalText, none by default) is written once without waiting, the sending
// side shut, input waiting is read and dropped (a close with unread input would reset the
// connection and could cost the peer the text), and the socket closed. The refusal is logged
// through a LogRepeat (first line, then counts). Loopback peers (127.0.0.0/8: a same-host
// proxy, relay or benchmark carrying many viewers) are not counted unless the limit applies to
// them (setPeerLimit). The counts live in a PeerTable (no allocation in the steady state);
// the limit 0 turns the rule off. The limit is process-wide, set before the servers start.
//
// Memory after a peak: the allocator keeps the memory that a peak of connections freed. When
// the count of connections has fallen by at least TRIM_MIN_DROP and to half or less of its
// highest since the last give-back, the epoll thread gives the free heap back
// (releaseFreeHeap), at most once per TRIM_INTERVAL_MS; a steady load never meets the rule.
#pragma once

#include <atomic>

#include "EPoll.h"
#include "PeerTable.h"
#include "TcpSocket.h"

class TcpClient;

class TcpServer : public EPoll {
public:
    static constexpr int STARVED_RETRY_MS = 100;     // accept retried this often while starved
    static constexpr int STARVED_REPORT_MS = 10000;  // the accept error logged at most this often
    static constexpr u32 TRIM_MIN_DROP = 32;         // connections gone before memory is given back
    static constexpr int TRIM_INTERVAL_MS = 10000;   // memory given back at most this often
    static constexpr u32 DEFAULT_PEER_LIMIT = 32;    // live connections of one peer address

    // Main thread, before any server starts: the per-peer limit (0: none) and whether it
    // applies to loopback peers too.
    static void setPeerLimit(u32 limit, bool loopbackToo);
    static u32 getPeerLimit();

    TcpServer();
    explicit TcpServer(const char* name);
    // Stops the thread, then tears down the connections still alive and frees the records.
    ~TcpServer() override;

    // Creates, configures, binds and listens (ip null: every local address) and registers the
    // listening socket; sndBufSize/rcvBufSize apply to every accepted socket. 0, or 1 (logged).
    RET_E init(u16 port, const char* ip, u32 sndBufSize, u32 rcvBufSize);
    // Removes the listening registration and closes the listening socket; after stop().
    RET_E uninit();

    // The bound address; port 0 in init gives the kernel's choice, read back here.
    int getListenAddr(InetAddr& addr) { return m_listenSocket.getLocalAddr(addr); }

    // Handlers: 0 lets the loop go on with the event's other flags, non-zero ends the event.
    // Accepts until the backlog is empty or descriptors run out (then the listener is starved).
    RET_E onPollAccept(EPollEvent& event);
    RET_E onPollIn(EPollEvent& event);
    RET_E onPollOut(EPollEvent& event);
    // The teardown (also for hang-up); always 1.
    RET_E onPollError(EPollEvent& event);

    // Any thread: has the epoll thread flush the connection soon (the next turn of an answer
    // written in turns, TcpClient::postFlush).
    void requestFlush(TcpClient* client) { post(client); }

    // Epoll thread: accept failed for lack of descriptors and the backlog was not drained since.
    bool isStarved() const { return m_bStarved; }
    // Epoll thread (or while stopped): the live connections.
    u32 getConnectionCount() const { return m_nConnections; }
    // Any thread: how often the free heap was given back after a peak.
    u32 getHeapReleaseCount() const { return m_nHeapReleases.load(std::memory_order_relaxed); }

protected:
    // A new, not yet initialised connection, or null.
    virtual TcpClient* createClient() = 0;
    // What a peer over its limit is sent before the close (static bytes, len set), or null.
    virtual const char* refusalText(u32& len) const {
        len = 0;
        return nullptr;
    }
    // Flushes a connection for requestFlush, as output readiness does (onWrite; a failure
    // tears the connection down).
    void onPosted(void* user) override;
    // Retries the accept of a starved listener (see above). A subclass that overrides it calls
    // this one too.
    void onPollPass() override;
    // Epoll thread (or while stopped): tears a live connection down as an error would (stop,
    // uninit, destroy, release the record, close the descriptor, which ends the registration),
    // without onError.
    void closeConnection(TcpClient* client);
    // With the thread stopped: tears down every connection still alive, as the destructor
    // does; for a subclass whose connections use members that go before the base.
    void closeAllConnections();

private:
    // Adapts a handler to the Event& signature of the slots.
    template <RET_E (TcpServer::*Handler)(EPollEvent&)>
    RET_E handle(Event& event) {
        return (this->*Handler)(static_cast<EPollEvent&>(event));
    }
    // Admits one accepted socket (nonBlocking: it is already); false when it was refused (socket
    // closed, object destroyed). Its lines are logged under the name of the handler it serves,
    // func.
    bool admit(TcpSocket& socket, bool nonBlocking, u32 countedPeer, const char* func);
    // Whether accepted sockets carry the listener's keep-alive options already (Linux copies a
    // listener's socket options to the sockets it accepts): found out on the first one, after
    // which only a server whose sockets do not inherit them sets them on each.
    bool keepAliveInherited(TcpSocket& socket);
    // Whether accepted sockets carry the listener's buffer sizes (corrected against the
    // kernel's limits when the listener was given them): found out on the first one; while
    // they do, the listener's sizes are set again at most every TcpBufLimits::REFRESH_MS, so
    // that a change of the limits reaches the connections as it would through setting each.
    bool buffersInherited(TcpSocket& socket);
    // Gives the listening socket the connections' buffer sizes; true when both were set.
    bool applyListenerBuffers();
    // After a connection's onRead: whether its socket may still hold input. peerEnded: the
    // event said the peer's end has arrived.
    static bool mayHaveInput(TcpSocket& socket, bool peerEnded);
    // Whether the connection of peer (the accepted address) is over the per-peer limit; when
    // it is not and it is counted, counted holds the address to release at teardown.
    bool overPeerLimit(const sockaddr_in& peer, u32& counted);
    // Answers a connection over the limit with the refusal text and closes it.
    void refuse(TcpSocket& socket, const sockaddr_in& peer);
    // The teardown of a connection; its line is logged under func.
    void teardown(TcpClient* client, int fd, const char* func);
    // Accept failed with err for lack of descriptors; now: the monotonic clock in ms.
    void starve(int err, i64 now);
    // The backlog has been drained: ends a starvation.
    void endStarving(i64 now);
    // Gives the free heap back when the connections have fallen well below their peak (see
    // above); now: the monotonic clock in ms.
    void releaseAfterPeak(i64 now);

    enum KeepAlive { KEEPALIVE_UNKNOWN, KEEPALIVE_INHERITED, KEEPALIVE_SET_EACH };
    enum Buffers { BUFFERS_UNKNOWN, BUFFERS_INHERITED, BUFFERS_SET_EACH };

    TcpSocket m_listenSocket;
    u32 m_nRcvBufSize;
    u32 m_nSndBufSize;
    KeepAlive m_eKeepAlive;  // epoll thread only
    Buffers m_eBuffers;      // init, then the epoll thread only
    i64 m_nNextBuffersMs;    // when the listener's sizes are set again (BUFFERS_INHERITED)
    // Starvation state; epoll thread only.
    bool m_bStarved;
    bool m_bStarvedReported;  // this starvation's start was logged
    int m_nNormalWaitMs;      // the wait time-out to restore when the starvation ends
    i64 m_nStarvedSinceMs;    // when the starvation began
    i64 m_nNextRetryMs;       // the earliest pass that retries the accept
    i64 m_nLastReportMs;      // the last logged accept error; -1 before the first
    u32 m_nUnreported;        // failed tries since the last logged one
    // Connections and the give-back of memory after a peak; epoll thread only.
    u32 m_nConnections;                // admitted and not yet torn down
    u32 m_nPeak;                       // the highest m_nConnections since the last give-back
    i64 m_nNextTrimMs;                 // the earliest time of the next give-back
    std::atomic<u32> m_nHeapReleases;  // give-backs so far; written by the epoll thread only
    PeerTable m_peers;                 // live connections per counted peer; epoll thread only
};
