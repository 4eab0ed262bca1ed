// The rotating log file: every LogEvent is written and flushed; when the file reaches its size
// limit a new one named after the creation time is started and the oldest ones are removed.
// onLogEvent runs on whichever thread logged; m_mtx guards the file and the settings, so lines
// of several threads never interleave and no thread writes to a file a rotation is closing.
#pragma once

#include <mutex>
#include <string>

#include "Event.h"
#include "File.h"
#include "Types.h"

class LogFile {
public:
    static LogFile* getInstance();

    // Stores the settings, creates the first file and subscribes to log lines: 0, or 1 when the
    // name is empty or the file cannot be created.
    int open(const std::string& name, u32 maxSizeKiB, u32 maxFiles);
    // Closes the file; lines that arrive afterwards are not written.
    int close();
    // Starts a new file and prunes the old ones: 0 or 1. Caller holds m_mtx.
    int createFile();
    int onLogEvent(Event& event);

    // Name of the file being written (empty while closed); for tests and diagnostics.
    std::string currentPath();

    virtual ~LogFile();

private:
    LogFile();
    void prune();

    std::mutex m_mtx;  // guards every field below
    File m_file;
    bool m_bOpen = false;  // m_file holds an open file that lines go to
    bool m_bSubscribed = false;
    std::string m_strName;
    std::string m_strPath;  // the current file
    u64 m_nSize = 0;        // bytes written to the current file
    u32 m_nMaxSize = 4096;  // KiB
    u32 m_nMaxFiles = 1;
};
