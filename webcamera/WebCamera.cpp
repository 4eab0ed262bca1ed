#define LOG_TAG "webcamera/WebCamera"

#include "WebCamera.h"

#include <chrono>
#include <new>

#include "HttpSnapClient.h"
#include "Log.h"
#include "LogRepeat.h"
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
    : TcpServer("webcamera"), m_nPort(PORT), m_nRequestTimeOutMs(REQUEST_TIMEOUT_MS) {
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
    if (m_saver.start(HttpSnapClient::getDirectory()) != RET_SUCCESS) {
        TcpServer::uninit();
        return RET_FAILED;
    }
    return RET_SUCCESS;
}

RET_E WebCamera::uninit() {
    const RET_E r = TcpServer::uninit();
    m_saver.stop();
    return r;
}

TcpClient* WebCamera::createClient() {
    WebCameraClient* client = new (std::nothrow) WebCameraClient();
    if (client != nullptr) {
        client->setSaver(&m_saver);
        m_waiting.pushBack(client->getIdleLink(), client, nowMs() + m_nRequestTimeOutMs);
    }
    return client;
}

void WebCamera::onPollPass() {
    TcpServer::onPollPass();
    if (m_waiting.empty()) return;
    const i64 now = nowMs();
    for (IdleLink* link = m_waiting.front(); link != nullptr && link->deadlineMs() <= now;
         link = m_waiting.front()) {
        WebCameraClient* client = link->owner();
        link->unlink();
        if (client->getProcessor().isRouted()) continue;
        // Each idle peer makes one: once per interval, counted.
        static LogRepeat s_timedOut;
        LOG_REPEAT(s_timedOut, LOG_INFO,
                   "request not complete within %u ms, close the connection\n",
                   m_nRequestTimeOutMs);
        closeConnection(client);
    }
}
