// The system module: its lifecycle runs the video capture, and it is the facade through which
// the camera HTTP service reaches the capture (frame consumers) and the video processing
// (measurement, snapshot correction). Lifecycle slots on the main thread; the facade on its
// callers' threads (the camera server's thread, the capture thread for the correction).
// No lock and no state of its own beyond the module status; the singletons it forwards to
// guard themselves.
#pragma once

#include <string>

#include "IModule.h"
#include "Types.h"
#include "UART.h"
#include "VideoFrame.h"

class IConsumer;

class SystemModule : public IModule {
public:
    // The singleton, created on first use; callers that need the facade dynamic_cast it.
    static IModule* getInstance();
    ~SystemModule() override;

    // Main thread, through the status wrappers: init, start, stop and uninit of the
    // VideoCapturer, whose result each returns unchanged.
    RET_E initModule() override;
    RET_E startModule() override;
    RET_E stopModule() override;
    RET_E uninitModule() override;
    // Console thread: the module defines no debug command; always 0.
    int onDebugCmd(Event& event) override;

    // Facade of the capture and the video processing, in any status; the caller's thread.
    RET_E registerConsumer(IConsumer* consumer);
    RET_E cancelConsumer(IConsumer* consumer);
    RET_E measure(float* result);
    RET_E undistortFrame(const PVENC_FRAME_T& in, PVENC_FRAME_T& out);

    // Facade of the print service, in any status; the caller's thread. Each forwards to the
    // PrintService singleton (created on first use) and returns its result. Nothing in the
    // running system calls them, so the serial port stays closed and GPIO untouched.
    int printSingleCmd(const char* cmd, u32 len);
    int receiveGcodeFile(const void* data, u32 len);
    int startPrint();
    int pausePrint();
    int stopPrint();
    int getPrintProgress(float* progress);
    int updateFirmware(const void* data, u32 len);
    // Resets the controller, waits (printing "[%s]" once a second) until its serial device can
    // be opened, sets 115200 8N1 and hands the port to the print service. Blocks for as long as
    // no device exists; not while a job runs (the port is closed and reopened). 0, or 1 when
    // the reset or the line settings fail.
    RET_E openUart();
    // Where openUart looks for the device: a glob pattern, "/dev/ttyACM*" unless set.
    void setSerialPattern(const std::string& pattern) { m_strSerialPattern = pattern; }
    const UART& getUart() const { return m_uart; }

private:
    SystemModule();

    UART m_uart;  // the link to the motion controller; opened only by openUart
    std::string m_strSerialPattern = "/dev/ttyACM*";
};
