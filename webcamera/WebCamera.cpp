#define LOG_TAG "webcamera/WebCamera"

#include "WebCamera.h"

#include <chrono>
#include <new>

#include "HttpSnapClient.h"
#include "Log.h"
#include "LogRepeat.h"
#include "ThreadCheck.h"
#include "WebCameraClient.h"

namespace {

i64 nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

WebCamera* WebCamera::getInstance() {
    static WebCamera s_server;
    return &s_server;
}

WebCamera::WebCamera(u16 port, const char* ip)
    : TcpServer("webcamera"),
      m_nPort(PORT),
      m_nRequestTimeOutMs(REQUEST_TIMEOUT_MS),
      m_nSnapTimeOutMs(SNAP_TIMEOUT_MS),
      m_nLingerMs(LINGER_MS) {
    setListenAddress(port, ip);
}

WebCamera::~WebCamera() {
    // The epoll thread calls createClient, which is gone once this destructor has run.
    stop();
    // The responders hand their saves to m_saver: they go before it does.
    closeAllConnections();
}

void WebCamera::setListenAddress(u16 port, const char* ip) {
    m_nPort = port;
    m_strIp = (ip != nullptr) ? ip : "";
}

RET_E WebCamera::init() {
    if (TcpServer::init(m_nPort, m_strIp.empty() ? nullptr : m_strIp.c_str(), SOCKET_BUF_SIZE,
                        SOCKET_BUF_SIZE) != RET_SUCCESS) {
        return RET_FAILED;
    }
    m_reserve.refill();
    if (m_saver.start(HttpSnapClient::getDirectory()) != RET_SUCCESS) {
        TcpServer::uninit();
        return RET_FAILED;
    }
    return RET_SUCCESS;
}

RET_E WebCamera::uninit() {
    // The server may outlive the system module (it is made first, for the snapshot settings),
    // so its responders are stopped now rather than by the destructor at exit.
    closeAllConnections();
    const RET_E r = TcpServer::uninit();
    // Their saves are handed over before the saver writes what waits.
    m_saver.stop();
    return r;
}

const char* WebCamera::refusalText(u32& len) const {
    static const char kText[] =
        "HTTP/1.0 503 Service Unavailable\r\n"
        "Connection: close\r\n"
        "Content-type: text/plain\r\n"
        "Content-Length: 39\r\n"
        "\r\n"
        "too many connections from this address\n";
    len = sizeof(kText) - 1;
    return kText;
}

TcpClient* WebCamera::createClient() {
    WebCameraClient* client = new (std::nothrow) WebCameraClient();
    if (client != nullptr) {
        client->setSaver(&m_saver);
        client->setCamera(this);
        client->setAccess(&m_access);
        m_waiting.pushBack(client->getIdleLink(), client, nowMs() + m_nRequestTimeOutMs);
    }
    return client;
}

void WebCamera::onStageChanged(WebCameraClient* client) {
    CAMERA_CHECK_THREAD(isInLoopThreadOrStopped());
    IdleLink& link = client->getIdleLink();
    if (client->isClosing()) {
        m_closing.pushBack(link, client, nowMs() + m_nLingerMs);
    } else if (client->isWritingTextAnswer()) {
        m_writing.pushBack(link, client, nowMs() + i64{WebCameraClient::WRITE_TIMEOUT_S} * 1000);
    } else if (client->getProcessor().isWaitingForFrame()) {
        m_snapWait.pushBack(link, client, nowMs() + m_nSnapTimeOutMs);
    } else {
        link.unlink();
    }
}

void WebCamera::onPollPass() {
    TcpServer::onPollPass();
    // A spare given to a file at the descriptor limit is taken back once one is free again
    // (tried at most every RESERVE_RETRY_MS while it is missing).
    if (!m_reserve.full()) {
        const i64 t = nowMs();
        if (t >= m_nNextRefillMs) {
            m_reserve.refill();
            m_nNextRefillMs = t + RESERVE_RETRY_MS;
        }
    }
    if (m_waiting.empty() && m_snapWait.empty() && m_closing.empty() && m_writing.empty()) {
        return;
    }
    const i64 now = nowMs();
    const char* func = __func__;  // the lines below are this function's, not the lambdas'
    // Each idle or unanswered peer makes one: once per interval, counted.
    static LogRepeat s_timedOut;
    static LogRepeat s_snapTimedOut;
    // Each expired link leaves its list; close says whether its connection goes.
    auto expire = [&](IdleList& list, auto close) {
        for (IdleLink* link = list.front(); link != nullptr && link->deadlineMs() <= now;
             link = list.front()) {
            WebCameraClient* client = link->owner();
            link->unlink();
            if (close(client)) closeConnection(client);
        }
    };
    expire(m_waiting, [&](WebCameraClient* client) {
        // Routed ones have left (onStageChanged); this guards a connection driven without it.
        if (client->getProcessor().isRouted()) return false;
        s_timedOut.print(LOG_TAG, __LINE__, func, LOG_INFO,
                         "request not complete within %u ms, close the connection\n",
                         m_nRequestTimeOutMs);
        return true;
    });
    expire(m_snapWait, [&](WebCameraClient* client) {
        if (!client->getProcessor().isWaitingForFrame()) return false;  // answered: it stays
        s_snapTimedOut.print(LOG_TAG, __LINE__, func, LOG_INFO,
                             "no frame for the snapshot within %u ms, close the connection\n",
                             m_nSnapTimeOutMs);
        return true;
    });
    static LogRepeat s_writeTimedOut;
    expire(m_writing, [&](WebCameraClient* client) {
        if (!client->isWritingTextAnswer()) return false;  // written meanwhile: it moved on
        s_writeTimedOut.print(LOG_TAG, __LINE__, func, LOG_INFO,
                              "answer not written within %d s, close the connection\n",
                              WebCameraClient::WRITE_TIMEOUT_S);
        return true;
    });
    expire(m_closing, [&](WebCameraClient* client) {
        client->discardInput();
        return true;
    });
}
