// The camera HTTP server: a TcpServer whose epoll thread "webcamera" accepts connections and
// makes each a WebCameraClient. init/start/stop/uninit from the thread that owns the server
// (the main thread, through CommucationModule); the rest on the epoll thread. It owns its
// connections from accept to teardown. No lock of its own beyond the TcpServer's.
//
// Deadlines. A connection is always in at most one of three lists, each in the order of its
// deadlines (every member of a list gets the same bound, counted from when it joined):
//   m_waiting   from accept: the request (head and any announced body) must be complete within
//               REQUEST_TIMEOUT_MS, or the connection is closed without an answer;
//   m_snapWait  from the routing of a /snap: its first frame must be answered within
//               SNAP_TIMEOUT_MS, or the connection is closed without an answer (a camera that
//               is away, a peer that has gone or half-closed meanwhile);
//   m_writing   from a text answer that the socket did not take at once: the rest must be
//               written within WebCameraClient::WRITE_TIMEOUT_S, or the connection is closed
//               (the answer is queued, never written with a blocking call);
//   m_closing   from a text answer, or a file answer written out, whose connection does not
//               close at once (WebCameraClient::closesAtOnce): the peer's end of input is
//               awaited for LINGER_MS, then the connection is closed (WebCameraClient,
//               isClosing).
// The connection tells the server when its request is routed and when a file answer has been
// written out (onStageChanged), which moves it to the list of its stage or out of all of them:
// a /live stream, a file being sent and a /snap that has answered once are never closed by
// these rules. After each wait the epoll thread
// pops the expired links from the front of each list, so the check costs one clock read per
// pass and each connection is looked at once per list. It runs at least once a second (the
// wait time-out), so a connection is closed within about a second after its bound. A
// connection closed here has no responder that sends (none, or a snapshot that has answered
// nothing; its teardown stops it first).
//
// Descriptor reserve: the server holds a spare descriptor. A file request whose file cannot be
// opened for want of descriptors (EMFILE, ENFILE) is given the spare and opened again; when
// that fails too it is answered "503 Service Unavailable" rather than closed without a byte.
//
// The server owns the SnapshotSaver that writes its connections' snapshots to the card: it is
// started by init() (after the listening socket) and stopped by uninit(); uninit() and the
// destructor tear the connections down before the saver goes, so no responder outlives it.
#pragma once

#include <string>

#include "HttpAccess.h"
#include "DescriptorReserve.h"
#include "IdleList.h"
#include "SnapshotSaver.h"
#include "TcpServer.h"

class WebCameraClient;

class WebCamera : public TcpServer {
public:
    static constexpr u16 PORT = 8329;
    static constexpr u32 SOCKET_BUF_SIZE = 35840;     // send and receive buffer of each connection
    static constexpr u32 REQUEST_TIMEOUT_MS = 30000;  // from accept to the complete request
    static constexpr u32 SNAP_TIMEOUT_MS = 30000;     // from a /snap's routing to its answer
    static constexpr u32 LINGER_MS = 2000;            // from a written answer to the close
    static constexpr i64 RESERVE_RETRY_MS = 100;      // a missing spare descriptor retaken

    // The process-wide server, created on first use.
    static WebCamera* getInstance();

    // Listens on port at ip (null: every local address) once init() runs. Tests make their own
    // servers on 127.0.0.1 with port 0 and read the port back (getListenAddr).
    explicit WebCamera(u16 port = PORT, const char* ip = nullptr);
    ~WebCamera() override;

    // Where the next init() listens; before init only.
    void setListenAddress(u16 port, const char* ip);

    // Binds and listens with SOCKET_BUF_SIZE buffers and starts the snapshot saver (which
    // first removes unfinished temporary files from the snapshot folder): 0, or 1 (the cause
    // is logged; nothing is left open or running, so init may be called again).
    RET_E init();
    // Owner's thread, after stop(): the connections still open are torn down (while the
    // modules their responders use still exist: at process exit they may be gone), the
    // listening socket goes, and the snapshot saver writes what waits and ends.
    RET_E uninit();

    // The snapshot saver (its reserve is set through it before init). Owner's thread.
    SnapshotSaver& getSaver() { return m_saver; }
    // The access control of its connections (loaded through it before start; off unless
    // loaded). Owner's thread before start, then the epoll thread's.
    HttpAccess& getAccess() { return m_access; }
    // Epoll thread: the spare descriptors for a file answer at the descriptor limit (see the
    // file route); the server takes a released one back in its pass.
    DescriptorReserve& getReserve() { return m_reserve; }

    // The bound from accept to the complete request (REQUEST_TIMEOUT_MS unless set); for
    // tests. Before start() only; it applies to connections accepted afterwards.
    void setRequestTimeOut(u32 ms) { m_nRequestTimeOutMs = ms; }
    // The bounds of a /snap's first answer and of the wait after a written answer, likewise.
    void setSnapTimeOut(u32 ms) { m_nSnapTimeOutMs = ms; }
    void setLingerTimeOut(u32 ms) { m_nLingerMs = ms; }

    // Epoll thread: client's request has just been routed, or its file answer has been
    // written out and its close begun; it leaves its list for the one of its new stage, if
    // any (see above).
    void onStageChanged(WebCameraClient* client);

protected:
    // A new connection, which joins the list of connections waiting for their request.
    TcpClient* createClient() override;
    // A connection over the per-peer limit: a short 503 answer, then the close.
    const char* refusalText(u32& len) const override;
    // Closes the connections whose bound has passed (see above).
    void onPollPass() override;

private:
    u16 m_nPort;
    std::string m_strIp;  // empty: every local address
    u32 m_nRequestTimeOutMs;
    u32 m_nSnapTimeOutMs;
    u32 m_nLingerMs;
    // Epoll thread only (see above).
    IdleList m_waiting;   // accepted, not yet routed
    IdleList m_snapWait;  // /snap routed, its first answer not yet seen
    IdleList m_closing;   // text or file answer written, the peer's end of input awaited
    IdleList m_writing;   // text answer queued behind a full socket
    SnapshotSaver m_saver;
    HttpAccess m_access;
    DescriptorReserve m_reserve;  // epoll thread only (filled by init)
    i64 m_nNextRefillMs = 0;      // epoll thread only
};
