#define LOG_TAG "TcpServer"

#include "TcpServer.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "Log.h"
#include "LogRepeat.h"
#include "TcpClient.h"
#include "ThreadCheck.h"
#include "Utils.h"

// A line logged under the name of the handler it belongs to rather than of the helper or
// lambda that emits it.
#define LOG_AS(func, level, ...) Log::print(LOG_TAG, __LINE__, (func), (level), __VA_ARGS__)
// The same for a line that every connection can make (LogRepeat): once per interval, counted.
#define LOG_REPEAT_AS(site, func, level, ...) \
    (site).print(LOG_TAG, __LINE__, (func), (level), __VA_ARGS__)

namespace {

const int kMaxEvents = 20;
const int kBacklog = 20;
const int kKeepAliveIdle = 5;
const int kKeepAliveInterval = 1;
const int kKeepAliveCount = 2;
const u32 kListenMask = EPOLLIN | EPOLLET;
// EPOLLRDHUP tells the input handler that the peer's end has arrived (see onPollIn).
const u32 kClientMask = EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLRDHUP | EPOLLET;

i64 nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Accept failed for want of descriptors or kernel memory: retrying helps once some are freed.
bool isShortage(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Accept failed for this one connection only (aborted before it was taken, or an error the
// kernel reports on the new socket): the next pending one can be taken.
bool isTransient(int err) {
    return err == ECONNABORTED || err == EPROTO || err == EPERM || err == ENETDOWN ||
           err == EHOSTDOWN || err == ENONET || err == EHOSTUNREACH || err == ENETUNREACH;
}

// The per-peer limit (setPeerLimit): set by the main thread before the servers start (tests
// change it while one runs), read by the epoll threads on each accept; relaxed atomics, as
// nothing else is ordered by them.
std::atomic<u32> g_nPeerLimit{TcpServer::DEFAULT_PEER_LIMIT};
std::atomic<bool> g_bPeerLimitLoopback{false};

bool isLoopback(u32 hostOrder) {
    return (hostOrder >> 24) == 127;
}

}  // namespace

void TcpServer::setPeerLimit(u32 limit, bool loopbackToo) {
    g_nPeerLimit.store(limit, std::memory_order_relaxed);
    g_bPeerLimitLoopback.store(loopbackToo, std::memory_order_relaxed);
}

u32 TcpServer::getPeerLimit() {
    return g_nPeerLimit.load(std::memory_order_relaxed);
}

TcpServer::TcpServer() : TcpServer("epoll") {}

TcpServer::TcpServer(const char* name)
    : EPoll(kMaxEvents, name),
      m_nRcvBufSize(0),
      m_nSndBufSize(0),
      m_eKeepAlive(KEEPALIVE_UNKNOWN),
      m_eBuffers(BUFFERS_UNKNOWN),
      m_nNextBuffersMs(0),
      m_bStarved(false),
      m_bStarvedReported(false),
      m_nNormalWaitMs(0),
      m_nStarvedSinceMs(0),
      m_nNextRetryMs(0),
      m_nLastReportMs(-1),
      m_nUnreported(0),
      m_nConnections(0),
      m_nPeak(0),
      m_nNextTrimMs(0),
      m_nHeapReleases(0) {}

TcpServer::~TcpServer() {
    stop();
    // The thread is parked: the connections still alive are torn down here, on this thread.
    closeAllConnections();
}

void TcpServer::closeAllConnections() {
    CAMERA_CHECK_THREAD(isInLoopThreadOrStopped());
    forEachRecord([this](EPollFdRecord& record) {
        if (record.user != nullptr) {
            teardown(static_cast<TcpClient*>(record.user), record.fd, "~TcpServer");
        }
    });
}

RET_E TcpServer::init(u16 port, const char* ip, u32 sndBufSize, u32 rcvBufSize) {
    const char* ipText = (ip != nullptr) ? ip : "(null)";
    const char* func = __func__;
    // Every failure after the socket exists closes it again, so a later init starts afresh.
    auto fail = [&](const char* what) {
        LOG_AS(func, LOG_ERROR, "%s error !!   accept ip:%s port:%d\n", what, ipText, port);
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
    // The connections' buffer sizes on the listener, before it listens: accepted sockets take
    // them over (and the window offered in the handshake already fits them), so no connection
    // needs two more system calls. Not a failure of init: the sizes are then set on each.
    m_nSndBufSize = sndBufSize;
    m_nRcvBufSize = rcvBufSize;
    m_eBuffers = applyListenerBuffers() ? BUFFERS_UNKNOWN : BUFFERS_SET_EACH;
    if (m_listenSocket.listen(kBacklog) != 0) return fail("accept socket listen");
    setOnAccept(CB<TcpServer, RET_E>(this, &TcpServer::handle<&TcpServer::onPollAccept>));
    setOnPollIn(CB<TcpServer, RET_E>(this, &TcpServer::handle<&TcpServer::onPollIn>));
    setOnPollOut(CB<TcpServer, RET_E>(this, &TcpServer::handle<&TcpServer::onPollOut>));
    setOnPollErr(CB<TcpServer, RET_E>(this, &TcpServer::handle<&TcpServer::onPollError>));
    setOnPollHup(CB<TcpServer, RET_E>(this, &TcpServer::handle<&TcpServer::onPollError>));
    int fd = m_listenSocket.getFd();
    setListenFd(fd);
    if (addFd(fd, kListenMask, nullptr) != RET_SUCCESS) return fail("accept socket add fd");
    return RET_SUCCESS;
}

RET_E TcpServer::uninit() {
    if (!m_listenSocket.isValid()) return RET_SUCCESS;
    int fd = m_listenSocket.getFd();
    deleteFd(fd, nullptr);
    m_listenSocket.close();
    return RET_SUCCESS;
}

bool TcpServer::keepAliveInherited(TcpSocket& socket) {
    if (m_eKeepAlive == KEEPALIVE_UNKNOWN) {
        bool on = false;
        int idle = 0;
        int interval = 0;
        int count = 0;
        const bool same = socket.getOptKeepAlive(on, idle, interval, count) == 0 && on &&
                          idle == kKeepAliveIdle && interval == kKeepAliveInterval &&
                          count == kKeepAliveCount;
        m_eKeepAlive = same ? KEEPALIVE_INHERITED : KEEPALIVE_SET_EACH;
    }
    return m_eKeepAlive == KEEPALIVE_INHERITED;
}

bool TcpServer::applyListenerBuffers() {
    return m_listenSocket.setOptRcvBuf(static_cast<int>(m_nRcvBufSize)) == 0 &&
           m_listenSocket.setOptSndBuf(static_cast<int>(m_nSndBufSize)) == 0;
}

bool TcpServer::buffersInherited(TcpSocket& socket) {
    const i64 now = nowMs();
    if (m_eBuffers == BUFFERS_UNKNOWN) {
        int rcv = 0;
        int snd = 0;
        int listenRcv = 0;
        int listenSnd = 0;
        const bool same = socket.getOptRcvBuf(rcv) == 0 && socket.getOptSndBuf(snd) == 0 &&
                          m_listenSocket.getOptRcvBuf(listenRcv) == 0 &&
                          m_listenSocket.getOptSndBuf(listenSnd) == 0 && rcv == listenRcv &&
                          snd == listenSnd;
        m_eBuffers = same ? BUFFERS_INHERITED : BUFFERS_SET_EACH;
        m_nNextBuffersMs = now + TcpBufLimits::REFRESH_MS;
    } else if (m_eBuffers == BUFFERS_INHERITED && now >= m_nNextBuffersMs) {
        // The limits may have changed since: this socket still has the sizes the listener had,
        // so it is given them as before, and the listener gets them for the next ones.
        m_nNextBuffersMs = now + TcpBufLimits::REFRESH_MS;
        if (!applyListenerBuffers()) m_eBuffers = BUFFERS_SET_EACH;
        return false;
    }
    return m_eBuffers == BUFFERS_INHERITED;
}

bool TcpServer::overPeerLimit(const sockaddr_in& peer, u32& counted) {
    counted = 0;
    const u32 limit = g_nPeerLimit.load(std::memory_order_relaxed);
    if (limit == 0 || peer.sin_family != AF_INET) return false;
    const u32 address = ntohl(peer.sin_addr.s_addr);
    if (address == 0 ||
        (isLoopback(address) && !g_bPeerLimitLoopback.load(std::memory_order_relaxed))) {
        return false;
    }
    if (!m_peers.acquire(address, limit)) return true;
    counted = address;
    return false;
}

void TcpServer::refuse(TcpSocket& socket, const sockaddr_in& peer) {
    static LogRepeat s_refused;
    const int fd = socket.getFd();
    u32 len = 0;
    const char* text = refusalText(len);
    // A fresh socket's send buffer takes a short text whole; one that would not is cut, never
    // waited for.
    if (text != nullptr && len > 0) {
        const ssize_t n = ::send(fd, text, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)n;
    }
    ::shutdown(fd, SHUT_WR);
    // What has arrived (a request head) is dropped; bounded, so that a peer that keeps
    // sending cannot hold the epoll thread.
    char drain[2048];
    for (int i = 0; i < 4 && ::recv(fd, drain, sizeof(drain), MSG_DONTWAIT) > 0; ++i) {
    }
    socket.close();
    char addr[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof(addr));
    LOG_REPEAT_AS(s_refused, "onPollAccept", LOG_WARN,
                  "connection from %s refused: it has %u connections already (CAMERA_PEER_LIMIT)\n",
                  addr, getPeerLimit());
}

bool TcpServer::admit(TcpSocket& socket, bool nonBlocking, u32 countedPeer, const char* func) {
    // Each refusal is made again by the next connection that meets the same shortage.
    static LogRepeat s_noClient;
    static LogRepeat s_config[4];  // unblock, keep-alive, receive and send buffer
    static LogRepeat s_noInit;
    static LogRepeat s_noStart;
    static LogRepeat s_noRegistration;
    // A refused connection gives its peer's count back.
    struct PeerRelease {
        PeerTable& peers;
        u32 address;
        ~PeerRelease() { peers.release(address); }
    } release{m_peers, countedPeer};
    TcpClient* client = createClient();
    if (client == nullptr) {
        LOG_REPEAT_AS(s_noClient, func, LOG_ERROR, "create(new) tcp client error !!\n");
        socket.close();
        return false;
    }
    const char* configError = nullptr;
    LogRepeat* configSite = nullptr;
    if (!nonBlocking && socket.setOptBlock(false) != 0) {
        configError = "tcp client socket set unblock error !!\n";
        configSite = &s_config[0];
    } else if (!keepAliveInherited(socket) &&
               socket.setOptKeepAlive(true, kKeepAliveIdle, kKeepAliveInterval, kKeepAliveCount) !=
                   0) {
        configError = "tcp client socket set alive error !!\n";
        configSite = &s_config[1];
    } else if (buffersInherited(socket)) {
        // Both sizes came with the socket.
    } else if (socket.setOptRcvBuf(static_cast<int>(m_nRcvBufSize)) != 0) {
        configError = "tcp client socket set recv buffer error !!\n";
        configSite = &s_config[2];
    } else if (socket.setOptSndBuf(static_cast<int>(m_nSndBufSize)) != 0) {
        configError = "tcp client socket set send buffer error !!\n";
        configSite = &s_config[3];
    }
    if (configSite != nullptr) {
        LOG_REPEAT_AS(*configSite, func, LOG_ERROR, "%s", configError);
        socket.close();
        delete client;
        return false;
    }
    client->setSocket(socket);
    client->setServer(this);
    if (client->init() != RET_SUCCESS) {
        LOG_REPEAT_AS(s_noInit, func, LOG_ERROR, "tcp client connected, but init failed !!\n");
        delete client;
        socket.close();
        return false;
    }
    if (client->start() != RET_SUCCESS) {
        LOG_REPEAT_AS(s_noStart, func, LOG_ERROR, "tcp client connected, but start failed !!\n");
        client->uninit();
        delete client;
        socket.close();
        return false;
    }
    int fd = socket.getFd();
    if (addFd(fd, kClientMask, client) != RET_SUCCESS) {
        LOG_REPEAT_AS(s_noRegistration, func, LOG_ERROR,
                      "tcp client connected, but add to epoll failed !!\n");
        client->stop();
        client->uninit();
        delete client;
        socket.close();
        return false;
    }
    release.address = 0;  // the connection holds it now
    client->setCountedPeer(countedPeer);
    ++m_nConnections;
    if (m_nConnections > m_nPeak) m_nPeak = m_nConnections;
    // The addresses cost two system calls and a formatting each: only for a line that is written.
    if (Log::getLevel() >= LOG_INFO) {
        InetAddr local;
        InetAddr remote;
        socket.getLocalAddr(local);
        socket.getRemoteAddr(remote);
        LOG_AS(func, LOG_INFO, "tcp client connected, local(%s:%u) remote(%s:%u)\n", local.text,
               local.port, remote.text, remote.port);
    }
    return true;
}

RET_E TcpServer::onPollAccept(EPollEvent&) {
    CAMERA_CHECK_THREAD(isInLoopThreadOrStopped());
    // Edge-triggered: take every pending connection.
    for (;;) {
        TcpSocket socket;
        bool nonBlocking = false;
        sockaddr_in peer{};
        if (m_listenSocket.accept(socket, nonBlocking, peer) != 0) {
            const int err = errno;  // as accept left it
            if (isTransient(err)) continue;
            if (isShortage(err)) {
                starve(err, nowMs());
            } else if (m_bStarved) {
                // Would block (or the listener is gone): nothing is left waiting.
                endStarving(nowMs());
            }
            break;
        }
        if (!socket.isValid()) continue;  // interrupted by a signal
        u32 counted = 0;
        if (overPeerLimit(peer, counted)) {
            refuse(socket, peer);
            continue;
        }
        admit(socket, nonBlocking, counted, __func__);
    }
    return RET_SUCCESS;
}

void TcpServer::starve(int err, i64 now) {
    if (!m_bStarved) {
        m_bStarved = true;
        m_bStarvedReported = false;
        m_nStarvedSinceMs = now;
        m_nNormalWaitMs = getWaitTimeOut();
        setWaitTimeOut(STARVED_RETRY_MS);
    }
    m_nNextRetryMs = now + STARVED_RETRY_MS;
    ++m_nUnreported;
    if (m_nLastReportMs >= 0 && now - m_nLastReportMs < STARVED_REPORT_MS) return;
    LOG_AS("onPollAccept", LOG_ERROR,
           "accept error: %s, %u tries failed since the last report; retrying every %d ms\n",
           strerror(err), m_nUnreported, STARVED_RETRY_MS);
    m_nLastReportMs = now;
    m_nUnreported = 0;
    m_bStarvedReported = true;
}

void TcpServer::endStarving(i64 now) {
    m_bStarved = false;
    setWaitTimeOut(m_nNormalWaitMs);
    if (!m_bStarvedReported) return;
    LOG_AS("onPollAccept", LOG_WARN, "accepting again after %d ms without descriptors\n",
           static_cast<int>(now - m_nStarvedSinceMs));
}

void TcpServer::releaseAfterPeak(i64 now) {
    if (now < m_nNextTrimMs) return;
    releaseFreeHeap();
    m_nHeapReleases.fetch_add(1, std::memory_order_relaxed);
    m_nPeak = m_nConnections;
    m_nNextTrimMs = now + TRIM_INTERVAL_MS;
}

void TcpServer::onPollPass() {
    if (m_nPeak >= m_nConnections + TRIM_MIN_DROP && m_nConnections <= m_nPeak / 2) {
        releaseAfterPeak(nowMs());
    }
    // The counts of coalesced lines whose interval has ended, also after the storm that made
    // them has passed.
    LogRepeat::flushDue();
    if (!m_bStarved) return;
    if (nowMs() < m_nNextRetryMs) return;
    u32 flag = EPOLLIN;
    int fd = m_listenSocket.getFd();
    void* user = nullptr;
    EPollEvent event(flag, fd, user);
    onPollAccept(event);
}

RET_E TcpServer::onPollIn(EPollEvent& event) {
    CAMERA_CHECK_THREAD(isInLoopThreadOrStopped());
    TcpClient* client = static_cast<TcpClient*>(event.m_pUser);
    const bool peerEnded = (event.m_nEvent & EPOLLRDHUP) != 0;
    for (;;) {
        // A connection at end of input reads no more (its socket stays readable).
        if (client != nullptr && client->isInputEnded()) return RET_SUCCESS;
        if (client != nullptr) client->getSocket().clearLastRead();
        if (client != nullptr && client->getSocket().isValid() &&
            client->onRead(event) != RET_SUCCESS) {
            onPollError(event);
            return RET_FAILED;
        }
        // Edge-triggered: read again for as long as input waits. The loop ends as soon as the
        // socket has nothing more; an error condition is not input (the error arrives as its
        // own event), so it cannot keep the loop turning.
        if (client == nullptr || !mayHaveInput(client->getSocket(), peerEnded)) {
            return RET_SUCCESS;
        }
    }
}

bool TcpServer::mayHaveInput(TcpSocket& socket, bool peerEnded) {
    // What the connection's last read found says it without a system call: a shorter read
    // took everything queued when it ran, and input that arrives later raises a new edge; only
    // the peer's end, when it came with this edge, waits behind it. A connection that read
    // otherwise (or not at all) is asked with a poll.
    switch (socket.lastRead()) {
        case Socket::READ_FULL:
        case Socket::READ_INTERRUPTED:
            return true;
        case Socket::READ_SHORT:
            return peerEnded;
        case Socket::READ_DRAINED:
        case Socket::READ_ENDED:
        case Socket::READ_FAILED:
            return false;
        case Socket::READ_NONE:
        default:
            return socket.hasInput();
    }
}

RET_E TcpServer::onPollOut(EPollEvent& event) {
    CAMERA_CHECK_THREAD(isInLoopThreadOrStopped());
    TcpClient* client = static_cast<TcpClient*>(event.m_pUser);
    if (client != nullptr && client->getSocket().isValid() &&
        client->onWrite(event) != RET_SUCCESS) {
        onPollError(event);
        return RET_FAILED;
    }
    return RET_SUCCESS;
}

RET_E TcpServer::onPollError(EPollEvent& event) {
    CAMERA_CHECK_THREAD(isInLoopThreadOrStopped());
    TcpClient* client = static_cast<TcpClient*>(event.m_pUser);
    if (client == nullptr) return RET_FAILED;
    const int fd = event.m_nFd;  // the record holding it is released by the teardown
    client->onError(event);
    event.m_pUser = nullptr;
    teardown(client, fd, __func__);
    return RET_FAILED;
}

void TcpServer::onPosted(void* user) {
    CAMERA_CHECK_THREAD(isInLoopThreadOrStopped());
    // As on output readiness: the connection's onWrite flushes, and a failure, or an answer
    // complete to a peer that has ended its input, tears it down.
    TcpClient* client = static_cast<TcpClient*>(user);
    u32 flag = EPOLLOUT;
    int fd = client->getSocket().getFd();
    EPollEvent event(flag, fd, user);
    onPollOut(event);
}

void TcpServer::closeConnection(TcpClient* client) {
    CAMERA_CHECK_THREAD(isInLoopThreadOrStopped());
    teardown(client, client->getSocket().getFd(), __func__);
}

void TcpServer::teardown(TcpClient* client, int fd, const char* func) {
    --m_nConnections;
    m_peers.release(client->getCountedPeer());
    if (client->stop() == RET_SUCCESS) client->uninit();
    cancelPosted(client);  // no flush request reaches the deleted object
    LOG_AS(func, LOG_INFO, "tcp client error, delete from epoll and close !!\n");
    delete client;
    // The close ends the registration with the socket: no EPOLL_CTL_DEL of its own.
    releaseFd(fd);
    TcpSocket socket(fd);
    socket.close();
}
