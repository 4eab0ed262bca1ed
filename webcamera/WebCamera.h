// The camera HTTP server: a TcpServer whose epoll thread "webcamera" accepts connections and
// makes each a WebCameraClient. init/start/stop/uninit from the thread that owns the server
// (the main thread, through CommucationModule); the rest on the epoll thread. It owns its
// connections from accept to teardown. No lock of its own beyond the TcpServer's.
#pragma once

#include <string>

#include "TcpServer.h"

class WebCamera : public TcpServer {
public:
    static constexpr u16 PORT = 8329;
    static constexpr u32 SOCKET_BUF_SIZE = 35840;  // send and receive buffer of each connection

    // The process-wide server, created on first use.
    static WebCamera* getInstance();

    // Listens on port at ip (null: every local address) once init() runs. Tests make their own
    // servers on 127.0.0.1 with port 0 and read the port back (getListenAddr).
    explicit WebCamera(u16 port = PORT, const char* ip = nullptr);
    ~WebCamera() override;

    // Where the next init() listens; before init only.
    void setListenAddress(u16 port, const char* ip);

    // Binds and listens with SOCKET_BUF_SIZE buffers: 0, or 1 (the cause is logged; nothing
    // is left open, so init may be called again).
    RET_E init();

protected:
    TcpClient* createClient() override;

private:
    u16 m_nPort;
    std::string m_strIp;  // empty: every local address
};
