#define LOG_TAG "webcamera/WebCamera"

#include "WebCamera.h"

#include <new>

#include "WebCameraClient.h"

WebCamera* WebCamera::getInstance() {
    static WebCamera s_server;
    return &s_server;
}

WebCamera::WebCamera(u16 port, const char* ip) : TcpServer("webcamera"), m_nPort(PORT) {
    setListenAddress(port, ip);
}

WebCamera::~WebCamera() {
    // The epoll thread calls createClient, which is gone once this destructor has run.
    stop();
}

void WebCamera::setListenAddress(u16 port, const char* ip) {
    m_nPort = port;
    m_strIp = (ip != nullptr) ? ip : "";
}

RET_E WebCamera::init() {
    return TcpServer::init(m_nPort, m_strIp.empty() ? nullptr : m_strIp.c_str(), SOCKET_BUF_SIZE,
                           SOCKET_BUF_SIZE);
}

TcpClient* WebCamera::createClient() {
    return new (std::nothrow) WebCameraClient();
}
