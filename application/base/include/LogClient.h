// One connection of the log server: every log line emitted after start() is queued to it (on
// the thread that logs, through the send queue); what the peer sends is printed to stdout.
// init/start/stop/uninit/onRead run on the log server's epoll thread; onLogEvent on any thread.
// With a server, a line is only queued on the logging thread and the server's epoll thread
// writes it; without one (tests) the logging thread writes as SendQueueTcpClient::send does.
// A peer that stops reading holds at most kMaxQueuedLines lines; later lines are dropped for it.
#pragma once

#include <atomic>

#include "Event.h"
#include "SafePointer.h"
#include "SendQueueTcpClient.h"
#include "TcpServer.h"

class LogClient : public SendQueueTcpClient {
public:
    static constexpr u32 kRecvBufSize = 2048;
    static constexpr u32 kMaxQueuedLines = 1000;

    LogClient() = default;
    explicit LogClient(TcpServer* server) : m_pServer(server) {}
    ~LogClient() override = default;

    RET_E init() override;    // allocates the receive buffer
    RET_E start() override;   // subscribes onLogEvent to the log lines
    RET_E stop() override;    // unsubscribes; no call of onLogEvent runs afterwards
    RET_E uninit() override;  // nothing
    RET_E onRead(EPollEvent& event) override;

    // Queues one line (shared, not copied): 0, or 1 when the socket has no descriptor.
    int onLogEvent(Event& event);

    // Lines dropped because the queue was full; for tests and diagnostics.
    u32 getDroppedLines() const { return m_nDropped.load(); }

private:
    TcpServer* m_pServer = nullptr;  // flushes this connection on its epoll thread; not owned
    u32 m_nRecvBufSize = 0;
    SafePointer_C<char> m_pRecvBuf;
    std::atomic<u32> m_nDropped{0};
};
