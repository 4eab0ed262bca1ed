// Finds the camera's video node number from the kernel's input-device list: the camera is
// listed as an input device with a keyboard handler, and its video node is the event number
// minus 5. Process-wide singleton, called from whichever thread opens the camera (main thread
// at start, the capture thread during recovery); m_mtxPath guards the list's path.
#pragma once

#include <mutex>
#include <string>

#include "Types.h"

enum PROBE_STATE_E {
    PROBE_SEARCHING = 0,
    PROBE_DEVICE_FOUND = 1,
    PROBE_HANDLER_FOUND = 2,
};

class UvcProber {
public:
    static constexpr const char* DEFAULT_PATH = "/proc/bus/input/devices";
    static constexpr u32 LINE_SIZE = 1024;
    static constexpr int EVENT_TO_VIDEO = 5;

    static UvcProber* getInstance();
    virtual ~UvcProber() = default;

    // The video device number of the camera with these USB numbers, or -1 when it is not
    // listed or the list cannot be read. Any thread; logs nothing.
    i32 probe(u16 vendor, u16 product);

    // Where the list is read from (tests point it at a fixture). Any thread.
    void setPath(const std::string& path);
    std::string getPath();

private:
    UvcProber() = default;

    std::mutex m_mtxPath;  // guards m_strPath
    std::string m_strPath = DEFAULT_PATH;
};
