// The rotating log file: every LogEvent is written and flushed; when the file reaches its size
// limit a new one is started, named after its creation time and creation sequence
// ("<base>.<time>.<n>", n one more than the highest of the folder's files at open), and the
// oldest ones by that sequence are removed.
// onLogEvent runs on whichever thread logged; m_mtx guards the file and the settings, so lines
// of several threads never interleave and no thread writes to a file a rotation is closing.
// A file that cannot be created is said on stderr (path and errno text); the lines that cannot
// be written are counted as if written, so the next attempt comes when they reach the size
// limit, like a rotation: no system call per line while the file is missing.
#pragma once

#include <mutex>
#include <ctime>
#include <string>
#include <vector>

#include "Event.h"
#include "File.h"
#include "Types.h"

class LogFile {
public:
    static LogFile* getInstance();

    // Stores the settings, creates the first file and subscribes to log lines: 0, or 1 when the
    // name is empty (nothing subscribed) or the file cannot be created (subscribed all the same,
    // so that the rotation tries again).
    int open(const std::string& name, u32 maxSizeKiB, u32 maxFiles);
    // Closes the file; lines that arrive afterwards are not written.
    int close();
    // Starts a new file and prunes the old ones: 0, or 1 (said on stderr). Caller holds m_mtx.
    int createFile();
    int onLogEvent(Event& event);

    // Name of the file being written (empty while closed); for tests and diagnostics.
    std::string currentPath();

    virtual ~LogFile();

    // The creation sequence in the part of a file name after the base name (".<time>.<n>");
    // false, seq 0, for a name of another form.
    static bool parseSequence(const std::string& rest, u64& seq);

private:
    struct Entry {
        std::string path;
        u64 seq;  // 0: no sequence in the name
        struct timespec mtime;
    };
    LogFile();
    void prune();
    // The files whose name begins with the base name (folders aside). Caller holds m_mtx.
    std::vector<Entry> listFiles() const;
    u64 highestSequence() const;

    std::mutex m_mtx;  // guards every field below
    File m_file;
    bool m_bOpen = false;  // m_file holds an open file that lines go to
    bool m_bSubscribed = false;
    std::string m_strName;
    std::string m_strPath;  // the current file
    u64 m_nSize = 0;        // bytes of lines since the current file was started (or failed)
    u32 m_nMaxSize = 4096;  // KiB
    u32 m_nMaxFiles = 1;
    u64 m_nSeq = 0;  // the creation sequence of the current file
};
