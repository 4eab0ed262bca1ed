// A listening TCP server on an EPoll: accepts connections, creates one connection object per
// accepted socket through createClient(), drives it through init/start/stop/uninit, routes
// readiness to it and tears it down on any error. Every handler runs on the epoll thread only.
// The server owns its live connections. A concrete server must stop() in its destructor (or
// its owner before destroying it): the epoll thread calls createClient, which is gone by then.
#pragma once

#include "EPoll.h"
#include "TcpSocket.h"

class TcpClient;

class TcpServer : public EPoll {
public:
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
    RET_E onPollAccept(EPollEvent& event);
    RET_E onPollIn(EPollEvent& event);
    RET_E onPollOut(EPollEvent& event);
    // The teardown (also for hang-up); always 1.
    RET_E onPollError(EPollEvent& event);

    // Any thread: has the epoll thread flush the connection (see SendQueueTcpClient::enqueue).
    void requestFlush(TcpClient* client) { post(client); }

protected:
    // A new, not yet initialised connection, or null.
    virtual TcpClient* createClient() = 0;
    // Flushes a connection for requestFlush; a write error is left to the error event that the
    // broken socket raises.
    void onPosted(void* user) override;

private:
    // Adapts a handler to the Event& signature of the slots.
    template <RET_E (TcpServer::*Handler)(EPollEvent&)>
    RET_E handle(Event& event) {
        return (this->*Handler)(static_cast<EPollEvent&>(event));
    }
    // Admits one accepted socket; false when it was refused (socket closed, object destroyed).
    bool admit(TcpSocket& socket);
    void teardown(TcpClient* client, int fd);

    TcpSocket m_listenSocket;
    u32 m_nRcvBufSize;
    u32 m_nSndBufSize;
};
