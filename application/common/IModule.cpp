/*
 * Drives a module through its life cycle as a small state machine. Each public step passes its
 * allowed statuses, its hook and the resulting status to transition, which checks, calls and
 * records in that order. A debug-command subscription lasts from construction to destruction.
 */
#include "IModule.h"

#include "EventBus.h"
#include "Log.h"

#define LOG_TAG "application/common/include/IModule"

namespace {
// MODULE_STATUS_NONE is 0; it gets a bit of its own in the allowed-status sets.
const u32 kNoneBit = 0x100u;
}  // namespace

IModule::IModule() : m_nStatus(MODULE_STATUS_NONE) {
    // Names the virtual slot, so events reach the most derived override.
    EventBus<DebugCmdEvent>::getInstance()->subscribe(this, &IModule::onDebugCmd);
}

IModule::~IModule() {
    // Must name the same object and function as the constructor, or the bus finds no match and
    // keeps calling a destroyed object.
    EventBus<DebugCmdEvent>::getInstance()->unsubscribe(this, &IModule::onDebugCmd);
}

int IModule::onDebugCmd(Event&) {
    return 0;
}

RET_E IModule::transition(const char* wrapper, u32 allowed, RET_E (IModule::*slot)(),
                          MODULE_STATUS_E next) {
    // A status of 0 would fail every mask test; mapped to 0x100, it passes in init alone.
    const u32 bit = (m_nStatus == MODULE_STATUS_NONE) ? kNoneBit : static_cast<u32>(m_nStatus);
    if ((allowed & bit) == 0) {
        Log::print(LOG_TAG, __LINE__, wrapper, LOG_DEBUG, "Current status is %d \n",
                   static_cast<int>(m_nStatus));
        return RET_FAILED;
    }
    RET_E r = (this->*slot)();
    // A failed hook leaves the status unchanged, so a failed start from INITED still permits start
    // or uninit.
    if (r != RET_SUCCESS) return r;
    m_nStatus = next;
    return RET_SUCCESS;
}

RET_E IModule::init() {
    return transition("init", kNoneBit | MODULE_STATUS_UNINITED, &IModule::initModule,
                      MODULE_STATUS_INITED);
}

RET_E IModule::start() {
    return transition("start", MODULE_STATUS_INITED | MODULE_STATUS_STOPPED, &IModule::startModule,
                      MODULE_STATUS_STARTED);
}

RET_E IModule::stop() {
    return transition("stop", MODULE_STATUS_STARTED, &IModule::stopModule, MODULE_STATUS_STOPPED);
}

RET_E IModule::uninit() {
    return transition("uninit", MODULE_STATUS_STOPPED | MODULE_STATUS_INITED,
                      &IModule::uninitModule, MODULE_STATUS_UNINITED);
}
