#define LOG_TAG "TcpServer"

#include "TcpServer.h"

#include <cassert>

#include "Log.h"
#include "TcpClient.h"

namespace {

const int kMaxEvents = 20;
const int kBacklog = 20;
const int kKeepAliveIdle = 5;
const int kKeepAliveInterval = 1;
const int kKeepAliveCount = 2;
const u32 kListenMask = EPOLLIN | EPOLLET;
const u32 kClientMask = EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLET;

}  // namespace

TcpServer::TcpServer() : TcpServer("epoll") {}

TcpServer::TcpServer(const char* name)
    : EPoll(kMaxEvents, name), m_nRcvBufSize(0), m_nSndBufSize(0) {}

TcpServer::~TcpServer() {
    stop();
    // The thread is parked: the connections still alive are torn down here, on this thread.
    forEachRecord([this](EPollFdRecord& record) {
        if (record.user != nullptr) teardown(static_cast<TcpClient*>(record.user), record.fd);
    });
}

RET_E TcpServer::init(u16 port, const char* ip, u32 sndBufSize, u32 rcvBufSize) {
    const char* ipText = (ip != nullptr) ? ip : "(null)";
    // Every failure after the socket exists closes it again, so a later init starts afresh.
    auto fail = [&](const char* what) {
        LOGE("%s error !!   accept ip:%s port:%d\n", what, ipText, port);
        m_listenSocket.close();
        return RET_FAILED;
    };
    if (m_listenSocket.create() != 0) return fail("create accept socket");
    if (m_listenSocket.setOptBlock(false) != 0) return fail("accept socket set unblock");
    if (m_listenSocket.setOptKeepAlive(true, kKeepAliveIdle, kKeepAliveInterval, kKeepAliveCount) !=
        0) {
        return fail("accept socket set keepalive");
    }
    if (m_listenSocket.setOptReuseAddr(true) != 0) return fail("accept socket set reuse addr");
    if (m_listenSocket.bind(ip, port) != 0) return fail("accept socket bind");
    if (m_listenSocket.listen(kBacklog) != 0) return fail("accept socket listen");
    setOnAccept(CB<TcpServer, RET_E>(this, &TcpServer::handle<&TcpServer::onPollAccept>));
    setOnPollIn(CB<TcpServer, RET_E>(this, &TcpServer::handle<&TcpServer::onPollIn>));
    setOnPollOut(CB<TcpServer, RET_E>(this, &TcpServer::handle<&TcpServer::onPollOut>));
    setOnPollErr(CB<TcpServer, RET_E>(this, &TcpServer::handle<&TcpServer::onPollError>));
    setOnPollHup(CB<TcpServer, RET_E>(this, &TcpServer::handle<&TcpServer::onPollError>));
    int fd = m_listenSocket.getFd();
    setListenFd(fd);
    if (addFd(fd, kListenMask, nullptr) != RET_SUCCESS) return fail("accept socket add fd");
    m_nSndBufSize = sndBufSize;
    m_nRcvBufSize = rcvBufSize;
    return RET_SUCCESS;
}

RET_E TcpServer::uninit() {
    if (!m_listenSocket.isValid()) return RET_SUCCESS;
    int fd = m_listenSocket.getFd();
    deleteFd(fd, nullptr);
    m_listenSocket.close();
    return RET_SUCCESS;
}

bool TcpServer::admit(TcpSocket& socket) {
    TcpClient* client = createClient();
    if (client == nullptr) {
        LOGE("create(new) tcp client error !!\n");
        socket.close();
        return false;
    }
    const char* configError = nullptr;
    if (socket.setOptBlock(false) != 0) {
        configError = "tcp client socket set unblock error !!\n";
    } else if (socket.setOptKeepAlive(true, kKeepAliveIdle, kKeepAliveInterval, kKeepAliveCount) !=
               0) {
        configError = "tcp client socket set alive error !!\n";
    } else if (socket.setOptRcvBuf(static_cast<int>(m_nRcvBufSize)) != 0) {
        configError = "tcp client socket set recv buffer error !!\n";
    } else if (socket.setOptSndBuf(static_cast<int>(m_nSndBufSize)) != 0) {
        configError = "tcp client socket set send buffer error !!\n";
    }
    if (configError != nullptr) {
        LOGE("%s", configError);
        socket.close();
        delete client;
        return false;
    }
    client->setSocket(socket);
    if (client->init() != RET_SUCCESS) {
        LOGE("tcp client connected, but init failed !!\n");
        delete client;
        socket.close();
        return false;
    }
    if (client->start() != RET_SUCCESS) {
        LOGE("tcp client connected, but start failed !!\n");
        client->uninit();
        delete client;
        socket.close();
        return false;
    }
    int fd = socket.getFd();
    if (addFd(fd, kClientMask, client) != RET_SUCCESS) {
        LOGE("tcp client connected, but add to epoll failed !!\n");
        client->stop();
        client->uninit();
        delete client;
        socket.close();
        return false;
    }
    InetAddr local;
    InetAddr remote;
    socket.getLocalAddr(local);
    socket.getRemoteAddr(remote);
    LOGI("tcp client connected, local(%s:%u) remote(%s:%u)\n", local.text, local.port, remote.text,
         remote.port);
    return true;
}

RET_E TcpServer::onPollAccept(EPollEvent&) {
    assert(isInLoopThread());
    // Edge-triggered: take every pending connection.
    for (;;) {
        TcpSocket socket;
        if (m_listenSocket.accept(socket) != 0) break;
        if (!socket.isValid()) continue;  // interrupted by a signal
        admit(socket);
    }
    return RET_SUCCESS;
}

RET_E TcpServer::onPollIn(EPollEvent& event) {
    assert(isInLoopThread());
    TcpClient* client = static_cast<TcpClient*>(event.m_pUser);
    for (;;) {
        // A connection at end of input reads no more (its socket stays readable).
        if (client != nullptr && client->isInputEnded()) return RET_SUCCESS;
        if (client != nullptr && client->getSocket().isValid() &&
            client->onRead(event) != RET_SUCCESS) {
            onPollError(event);
            return RET_FAILED;
        }
        // Edge-triggered: read again for as long as input waits. The loop ends as soon as the
        // socket has nothing more; an error condition or a failed poll is not input (the error
        // arrives as its own event), so neither can keep the loop turning.
        if (client == nullptr || !client->getSocket().hasInput()) return RET_SUCCESS;
    }
}

RET_E TcpServer::onPollOut(EPollEvent& event) {
    assert(isInLoopThread());
    TcpClient* client = static_cast<TcpClient*>(event.m_pUser);
    if (client != nullptr && client->getSocket().isValid() &&
        client->onWrite(event) != RET_SUCCESS) {
        onPollError(event);
        return RET_FAILED;
    }
    return RET_SUCCESS;
}

RET_E TcpServer::onPollError(EPollEvent& event) {
    assert(isInLoopThread());
    TcpClient* client = static_cast<TcpClient*>(event.m_pUser);
    if (client == nullptr) return RET_FAILED;
    const int fd = event.m_nFd;  // the record holding it is released by the teardown
    client->onError(event);
    event.m_pUser = nullptr;
    teardown(client, fd);
    return RET_FAILED;
}

void TcpServer::onPosted(void* user) {
    assert(isInLoopThread());
    static_cast<TcpClient*>(user)->flush();
}

void TcpServer::teardown(TcpClient* client, int fd) {
    if (client->stop() == RET_SUCCESS) client->uninit();
    cancelPosted(client);  // no flush request reaches the deleted object
    LOGI("tcp client error, delete from epoll and close !!\n");
    delete client;
    int target = fd;
    deleteFd(target, nullptr);
    TcpSocket socket(fd);
    socket.close();
}
