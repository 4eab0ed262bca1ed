#define LOG_TAG "LogServer"

#include "LogServer.h"

#include <new>

#include "EventBus.h"
#include "Log.h"
#include "LogClient.h"

LogServer* LogServer::getInstance() {
    static LogServer* s_server = new LogServer();
    return s_server;
}

LogServer::LogServer() : TcpServer("LogServer") {
    // The connections unsubscribe when they are torn down; make sure the bus is there then.
    EventBus<LogEvent>::getInstance();
}

LogServer::~LogServer() {
    stop();
}

TcpClient* LogServer::createClient() {
    return new (std::nothrow) LogClient(this);
}
