// The camera HTTP server: a TcpServer whose epoll thread "webcamera" accepts connections and
// makes each a WebCameraClient. init/start/stop/uninit from the thread that owns the server
// (the main thread, through CommucationModule); the rest on the epoll thread. It owns its
// connections from accept to teardown. No lock of its own beyond the TcpServer's.
//
// A connection whose request is not complete (head and any announced body) within
// REQUEST_TIMEOUT_MS of its accept is closed by the epoll thread, without an answer; a routed
// connection (/live, /snap waiting for a frame, a text answer kept open, a file being sent) is
// never closed by this rule. The connections are kept in accept order (IdleList), which is the
// order of their deadlines; after each wait the epoll thread pops the expired ones from the
// front (a routed one is dropped from the list, an unrouted one closed), so the check costs
// one clock read per pass and each connection is looked at once. It runs at least once a
// second (the wait time-out), so a connection is closed within about a second after its bound.
// An unrouted connection has no responder, so no other thread holds it when it is closed.
//
// The server owns the SnapshotSaver that writes its connections' snapshots to the card: it is
// started by init() (after the listening socket) and stopped by uninit(); the destructor tears
// the connections down before the saver goes, so no responder outlives it.
#pragma once

#include <string>

#include "IdleList.h"
#include "SnapshotSaver.h"
#include "TcpServer.h"

class WebCamera : public TcpServer {
public:
    static constexpr u16 PORT = 8329;
    static constexpr u32 SOCKET_BUF_SIZE = 35840;     // send and receive buffer of each connection
    static constexpr u32 REQUEST_TIMEOUT_MS = 30000;  // from accept to the complete request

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
    // Owner's thread, after stop(): the listening socket and the connections still open go,
    // and the snapshot saver writes what waits and ends; snapshots answered afterwards are not
    // saved.
    RET_E uninit();

    // The snapshot saver (its reserve is set through it before init). Owner's thread.
    SnapshotSaver& getSaver() { return m_saver; }

    // The bound from accept to the complete request (REQUEST_TIMEOUT_MS unless set); for
    // tests. Before start() only; it applies to connections accepted afterwards.
    void setRequestTimeOut(u32 ms) { m_nRequestTimeOutMs = ms; }

protected:
    // A new connection, which joins the list of connections waiting for their request.
    TcpClient* createClient() override;
    // Closes the connections whose request has not come within the bound.
    void onPollPass() override;

private:
    u16 m_nPort;
    std::string m_strIp;  // empty: every local address
    u32 m_nRequestTimeOutMs;
    IdleList m_waiting;  // accepted, not yet known to be routed; epoll thread only
    SnapshotSaver m_saver;
};
