// The live log server: a TcpServer whose connections are LogClients, so every client of its
// port receives every emitted log line. Driven by the logger (Log::initServer and the logger's
// shutdown: init/start, then stop/uninit) from one thread; its epoll thread is "LogServer".
#pragma once

#include "TcpServer.h"

class LogServer : public TcpServer {
public:
    static constexpr u32 kSocketBufSize = 4096;

    // The process-wide server; created on first use and never destroyed, so the logger can
    // still stop it from its own destruction at process exit.
    static LogServer* getInstance();

    LogServer();
    ~LogServer() override;

protected:
    TcpClient* createClient() override;
};
