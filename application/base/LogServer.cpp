#include "LogServer.h"

LogServer* LogServer::getInstance() {
    static LogServer s_server;
    return &s_server;
}

int LogServer::start(const char*, u16) { return 0; }
int LogServer::stop() { return 0; }
