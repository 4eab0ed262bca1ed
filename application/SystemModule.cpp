#define LOG_TAG "application/SystemModule"

#include "SystemModule.h"

#include <cstring>

#include "Consumer.h"
#include "VideoCapturer.h"
#include "VideoProcessor.h"

IModule* SystemModule::getInstance() {
    static SystemModule s_module;
    return &s_module;
}

SystemModule::SystemModule() = default;

SystemModule::~SystemModule() = default;

RET_E SystemModule::initModule() {
    return VideoCapturer::getInstance()->init();
}

RET_E SystemModule::startModule() {
    return VideoCapturer::getInstance()->start();
}

RET_E SystemModule::stopModule() {
    return VideoCapturer::getInstance()->stop();
}

RET_E SystemModule::uninitModule() {
    return VideoCapturer::getInstance()->uninit();
}

int SystemModule::onDebugCmd(Event& event) {
    DebugCmdEvent& cmd = static_cast<DebugCmdEvent&>(event);
    if (*cmd.m_pArgc >= 2 && strcmp(cmd.m_pArgv[0], "SystemModule") == 0) {
        // Addressed to this module, which has no debug action.
    }
    return 0;
}

RET_E SystemModule::registerConsumer(IConsumer* consumer) {
    return VideoCapturer::getInstance()->registerConsumer(consumer);
}

RET_E SystemModule::cancelConsumer(IConsumer* consumer) {
    return VideoCapturer::getInstance()->cancelConsumer(consumer);
}

RET_E SystemModule::measure(float* result) {
    return VideoProcessor::getInstance()->measure(result);
}

RET_E SystemModule::undistortFrame(const PVENC_FRAME_T& in, PVENC_FRAME_T& out) {
    return VideoProcessor::getInstance()->undistortFrame(in, out);
}
