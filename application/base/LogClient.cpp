#define LOG_TAG "LogClient"

#include "LogClient.h"

#include <cstdio>
#include <cstdlib>

#include "EPoll.h"
#include "EventBus.h"
#include "Log.h"

RET_E LogClient::init() {
    m_nRecvBufSize = kRecvBufSize;
    char* block = static_cast<char*>(malloc(m_nRecvBufSize));
    if (block == nullptr) return RET_FAILED;
    m_pRecvBuf.reset(block);  // takes the block over; empty (and freed) without a holder
    return m_pRecvBuf.isEmpty() ? RET_FAILED : RET_SUCCESS;
}

RET_E LogClient::start() {
    EventBus<LogEvent>::getInstance()->subscribe(this, &LogClient::onLogEvent);
    return RET_SUCCESS;
}

RET_E LogClient::stop() {
    EventBus<LogEvent>::getInstance()->unsubscribe(this, &LogClient::onLogEvent);
    return RET_SUCCESS;
}

RET_E LogClient::uninit() {
    return RET_SUCCESS;
}

RET_E LogClient::onRead(EPollEvent&) {
    if (!m_socket.isValid() || m_pRecvBuf.isEmpty()) return RET_FAILED;
    u32 received = 0;
    if (m_socket.read(m_pRecvBuf.get(), &m_nRecvBufSize, &received) != 0) return RET_FAILED;
    printf("logserver recv:%.*s\n", static_cast<int>(received), m_pRecvBuf.get());
    fflush(stdout);
    return RET_SUCCESS;
}

int LogClient::onLogEvent(Event& event) {
    const LogEvent& line = static_cast<LogEvent&>(event);
    if (!m_socket.isValid()) return 1;
    if (m_pServer == nullptr) {
        if (!sendBounded(line.m_pBuf, line.m_nLen, kMaxQueuedLines)) m_nDropped.fetch_add(1);
        return 0;
    }
    bool needFlush = false;
    if (!enqueue(line.m_pBuf, line.m_nLen, kMaxQueuedLines, needFlush)) {
        m_nDropped.fetch_add(1);
    } else if (needFlush) {
        m_pServer->requestFlush(this);
    }
    return 0;
}
