#define LOG_TAG "application/SystemModule"

#include "SystemModule.h"

#include <glob.h>

#include <cstdio>
#include <cstring>

#include "Consumer.h"
#include "PrintService.h"
#include "Time.h"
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

int SystemModule::printSingleCmd(const char* cmd, u32 len) {
    return PrintService::getInstance()->printSingleCmd(cmd, len);
}

int SystemModule::receiveGcodeFile(const void* data, u32 len) {
    return PrintService::getInstance()->receiveFile(data, len);
}

int SystemModule::startPrint() {
    return PrintService::getInstance()->startPrint();
}

int SystemModule::pausePrint() {
    return PrintService::getInstance()->pausePrint();
}

int SystemModule::stopPrint() {
    return PrintService::getInstance()->stopPrint();
}

int SystemModule::getPrintProgress(float* progress) {
    return PrintService::getInstance()->getProgress(progress);
}

int SystemModule::updateFirmware(const void* data, u32 len) {
    return PrintService::getInstance()->updateFirmware(data, len);
}

namespace {

// The first path matching pattern in name order (as ls lists them), or "" when none does. The
// directory is listed directly; no shell sees the pattern.
std::string firstSerialDevice(const std::string& pattern) {
    glob_t found;
    memset(&found, 0, sizeof(found));
    std::string first;
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
        first = found.gl_pathv[0];
    }
    globfree(&found);
    if (first.size() > 79) first.resize(79);  // the length a device line is read with
    return first;
}

}  // namespace

RET_E SystemModule::openUart() {
    PrintService* service = PrintService::getInstance();
    if (service->resetStm32() != 0) return RET_FAILED;
    m_uart.close();
    // After the reset the controller's USB device goes away and comes back: look once a second.
    for (;;) {
        const std::string dev = firstSerialDevice(m_strSerialPattern);
        printf("[%s]", dev.c_str());
        fflush(stdout);
        if (m_uart.open(dev.c_str())) break;
        m_uart.close();  // a device that opened but refused raw mode is not kept open
        Time::sleep(Time(1, 0));
    }
    if (!m_uart.setParams(115200, 8, 1, 0)) return RET_FAILED;
    service->setUart(&m_uart);
    return RET_SUCCESS;
}
