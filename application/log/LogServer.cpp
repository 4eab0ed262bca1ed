#define LOG_TAG "LogServer"

#include "LogServer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "EventBus.h"
#include "Log.h"
#include "LogClient.h"
#include "ThreadCheck.h"

LogServer* LogServer::getInstance() {
    static LogServer* s_server = new LogServer();
    return s_server;
}

RET_E LogServer::startForLog(const char* addr, u16 port) {
    if ((Log::getOutputs() & LOG_OUT_SERVER) == 0) return RET_SUCCESS;
    Log::setServerEnd([] {
        getInstance()->stop();
        getInstance()->uninit();
    });
    LogServer* server = getInstance();
    if (server->init(port, addr, kSocketBufSize, kSocketBufSize) != RET_SUCCESS) {
        return RET_SUCCESS;
    }
    const int r = server->start();
    if (r != 0) {
        // Listening without a thread would accept clients that are never served.
        server->uninit();
        Log::print("Log", __LINE__, "initServer", LOG_ERROR, "log server start failed, error(%d)\n",
                   r);
        return RET_FAILED;
    }
    return RET_SUCCESS;
}

LogServer::LogServer() : TcpServer("LogServer"), m_window(kMaxQueuedLines) {
    // The server unsubscribes when its last client leaves; make sure the bus is there then.
    EventBus<LogEvent>::getInstance();
    m_pending.reserve(kMaxPendingLines);
    m_taking.reserve(kMaxPendingLines);
}

LogServer::~LogServer() {
    stop();
    // The loop is parked: the TcpServer part tears the connections down on this thread after
    // this body, when the members here are gone, so the clients leave now.
    for (LogClient* client : m_clients) client->detach();
    m_clients.clear();
    m_nClients.store(0);
    if (m_bSubscribed) EventBus<LogEvent>::getInstance()->unsubscribe(this, &LogServer::onLogEvent);
    m_bSubscribed = false;
}

const char* LogServer::refusalText(u32& len) const {
    static const char kText[] = "too many log connections from this address\n";
    len = sizeof(kText) - 1;
    return kText;
}

TcpClient* LogServer::createClient() {
    return new (std::nothrow) LogClient(this);
}

int LogServer::onLogEvent(Event& event) {
    const LogEvent& line = static_cast<LogEvent&>(event);
    if (line.m_pBuf.isEmpty()) return 0;
    // The logger's block has room for the longest line; what the server keeps is a copy of the
    // exact length, holder and text in one allocation, made before the lock is taken.
    SafePointer_C<char> copy = SafePointer_C<char>::allocate(line.m_nLen > 0 ? line.m_nLen : 1);
    if (copy.isEmpty()) {
        m_nPendingDropped.fetch_add(1);
        return 0;
    }
    memcpy(copy.get(), line.m_pBuf.get(), line.m_nLen);
    bool wake = false;
    {
        std::lock_guard<std::mutex> lk(m_mtxPending);
        if (m_pending.size() >= kMaxPendingLines ||
            m_nPendingBytes + line.m_nLen > kMaxPendingBytes) {
            m_nPendingDropped.fetch_add(1);
            return 0;  // the copy is released after the lock
        }
        wake = m_pending.empty();
        m_nPendingBytes += line.m_nLen;
        m_pending.push_back({std::move(copy), line.m_nLen});  // capacity reserved: no allocation
    }
    // One wake-up for a burst: the fan-out takes every line pending by then.
    if (wake) post(this);
    return 0;
}

void LogServer::onPosted(void* user) {
    if (user == this) {
        fanOut();
    } else {
        TcpServer::onPosted(user);
    }
}

void LogServer::fanOut() {
    CAMERA_CHECK_THREAD(isInLoopThreadOrStopped());
    {
        std::lock_guard<std::mutex> lk(m_mtxPending);
        m_pending.swap(m_taking);
        m_nPendingBytes = 0;
    }
    if (m_taking.empty()) return;
    const u64 size = m_window.size();
    for (Line& line : m_taking) {
        // The slot of the oldest line when the window is full: assigning releases that line.
        m_window[m_nEnd % size].emplace(std::move(line));
        ++m_nEnd;
        if (m_nEnd - m_nFirst > size) m_nFirst = m_nEnd - size;
    }
    m_taking.clear();  // keeps its capacity
    // Clients that are writing or wait for output readiness take the new lines as they go.
    for (LogClient* client : m_clients) {
        if (!client->isSending()) client->flush();
    }
}

const SafePointer_C<char>& LogServer::lineAt(u64 seq, u32* len) const {
    const Line& line = *m_window[seq % m_window.size()];  // filled: seq lies in the window
    *len = line.len;
    return line.buf;
}

void LogServer::addClient(LogClient* client) {
    CAMERA_CHECK_THREAD(isInLoopThreadOrStopped());
    if (!m_bSubscribed) {
        EventBus<LogEvent>::getInstance()->subscribe(this, &LogServer::onLogEvent);
        m_bSubscribed = true;
    }
    // Lines published before this start go to the clients that were there already.
    fanOut();
    client->m_nNext = m_nEnd;
    m_clients.push_back(client);
    m_nClients.store(static_cast<u32>(m_clients.size()));
}

void LogServer::removeClient(LogClient* client) {
    CAMERA_CHECK_THREAD(isInLoopThreadOrStopped());
    auto it = std::find(m_clients.begin(), m_clients.end(), client);
    if (it == m_clients.end()) return;
    m_clients.erase(it);
    m_nClients.store(static_cast<u32>(m_clients.size()));
    if (!m_clients.empty()) return;
    // The last one: no line is held for nobody. The unsubscribe waits for onLogEvent calls
    // running on other threads, which take only m_mtxPending.
    EventBus<LogEvent>::getInstance()->unsubscribe(this, &LogServer::onLogEvent);
    m_bSubscribed = false;
    {
        std::lock_guard<std::mutex> lk(m_mtxPending);
        m_pending.clear();
        m_nPendingBytes = 0;
    }
    for (auto& slot : m_window) slot.reset();
    m_nFirst = m_nEnd;
}
