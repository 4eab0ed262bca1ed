// Passes each lifecycle call straight to the WebCamera singleton and folds its int result into
// RET_E, keeping no state between calls.
#define LOG_TAG "webcamera/CommucationModule"

#include "CommucationModule.h"

#include <cstring>

#include "WebCamera.h"

namespace {

// Every non-zero result, negative ones included, becomes RET_FAILED, so the caller cannot tell one
// WebCamera error from another.
RET_E reduce(int result) {
    return result == 0 ? RET_SUCCESS : RET_FAILED;
}

}  // namespace

IModule* CommucationModule::getInstance() {
    static CommucationModule s_module;
    return &s_module;
}

CommucationModule::CommucationModule() = default;

CommucationModule::~CommucationModule() = default;

RET_E CommucationModule::initModule() {
    return reduce(WebCamera::getInstance()->init());
}

RET_E CommucationModule::startModule() {
    return reduce(WebCamera::getInstance()->start());
}

RET_E CommucationModule::stopModule() {
    return reduce(WebCamera::getInstance()->stop());
}

RET_E CommucationModule::uninitModule() {
    return reduce(WebCamera::getInstance()->uninit());
}

int CommucationModule::onDebugCmd(Event& event) {
    DebugCmdEvent& cmd = static_cast<DebugCmdEvent&>(event);
    // The count is tested first, so m_pArgv[0] is not read when there are fewer than two words.
    if (*cmd.m_pArgc >= 2 && strcmp(cmd.m_pArgv[0], "CommucationModule") == 0) {
        // Addressed to this module, which has no debug action.
    }
    return 0;
}
