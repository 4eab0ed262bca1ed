// A stdio stream opened from a set of FILE_MODE_E flags, or a regular file opened for reading
// on a bare descriptor (openRegular), with two path queries. One thread uses a File at a time;
// no locks. The file is closed by close() and by the destructor.
#pragma once

#include <cstdio>
#include <string>

#include "Types.h"

enum FILE_MODE_E {
    FILE_MODE_READ = 1,     // with FILE_MODE_WRITE: read and write ("+")
    FILE_MODE_WRITE = 2,    // "w" unless FILE_MODE_APPEND
    FILE_MODE_BIN = 8,      // "b" instead of "t"
    FILE_MODE_APPEND = 16,  // "a"
    FILE_MODE_CREATE = 64,  // "w" unless FILE_MODE_APPEND
};

class File {
public:
    File() = default;
    virtual ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // access(): 0 when the access mode is allowed, -1 otherwise.
    static int access(const char* path, int mode);
    // Size in bytes from stat (64-bit: files above 4 GiB keep their size), -1 when stat fails.
    static i64 fileSize(const char* path);
    // The fopen mode string for a set of flags, e.g. 1 "rt", 70 "wt", 3 "wt+", 17 "at", 9 "rb".
    static std::string modeString(u32 flags);

    // 0, or -1 for a null path or a failed fopen (the file stays closed). An open stream is
    // closed first.
    int open(const char* path, u32 flags);
    int open(const std::string& path, u32 flags) { return open(path.c_str(), flags); }
    // Opens a regular file for reading (binary, unbuffered: reads go straight into the
    // caller's buffer) and sets size from the opened descriptor: 0, or -1 when it cannot be
    // opened or is not a regular file (FIFO, device, socket, directory), the file then closed.
    // The open does not block, also on a FIFO without a writer. No stdio stream is made (the
    // file server opens one file per answer): such a file is read with read() and asked with
    // isEof() and size(); readLine() and write() report -1 and 0 on it, flush() 0.
    int openRegular(const char* path, i64& size);
    // Closes the stream if open; a closed file is accepted.
    void close();
    bool isOpen() const { return m_pFile != nullptr || m_nFd >= 0; }
    const std::string& path() const { return m_strPath; }

    // The following need an open file; on a closed one they do nothing and report 0 bytes,
    // -1 (readLine, size) or EOF (flush).
    u32 read(void* buf, u32 count);
    // One line, at most size - 1 characters, into buf (zeroed first): 0, or -1 at end of file
    // or on error.
    int readLine(char* buf, u32 size);
    u32 write(const void* data, u32 count);
    int flush();
    // True when not open or at end of file.
    bool isEof() const;
    // Size of the open file: seeks to the end, tells and seeks back.
    long size();

private:
    FILE* m_pFile = nullptr;  // null while closed or opened by openRegular
    int m_nFd = -1;           // the descriptor opened by openRegular, else -1
    bool m_bEof = false;      // a read of m_nFd met the end of the file
    std::string m_strPath;    // the path given to the last open
};
