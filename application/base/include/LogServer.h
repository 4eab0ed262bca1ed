// Placeholder until the TCP log server lands: start/stop of the log-server output.
#pragma once

#include "Types.h"

class LogServer {
public:
    static LogServer* getInstance();
    int start(const char* addr, u16 port);
    int stop();
};
