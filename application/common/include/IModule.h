// Base of a module: a status machine that decides which lifecycle slot may run.
// Modules are driven from the main thread only; the wrappers take no lock. Every module
// receives DebugCmdEvent (console commands) on the console thread through onDebugCmd.
#pragma once

#include "Event.h"
#include "Types.h"

enum MODULE_STATUS_E {
    MODULE_STATUS_NONE = 0,
    MODULE_STATUS_INITED = 1,
    MODULE_STATUS_STARTED = 2,
    MODULE_STATUS_STOPPED = 4,
    MODULE_STATUS_UNINITED = 8,
};

class IModule {
public:
    IModule();
    virtual ~IModule();
    IModule(const IModule&) = delete;
    IModule& operator=(const IModule&) = delete;

    // Status wrappers: 1 for a refused transition, else the slot's own result.
    RET_E init();
    RET_E start();
    RET_E stop();
    RET_E uninit();

    MODULE_STATUS_E getStatus() const { return m_nStatus; }

    virtual RET_E initModule() = 0;
    virtual RET_E startModule() = 0;
    virtual RET_E stopModule() = 0;
    virtual RET_E uninitModule() = 0;
    virtual int onDebugCmd(Event& event);

private:
    RET_E transition(const char* wrapper, u32 allowed, RET_E (IModule::*slot)(),
                     MODULE_STATUS_E next);

    MODULE_STATUS_E m_nStatus;
};
