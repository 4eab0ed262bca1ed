// The static-file responder: answers a regular file of the web root with a header and its
// content, or refuses (no answer; the connection is closed). A file that fits in one piece is
// read into one block behind its header and queued whole in start(); a larger one is read a piece
// at a time as the connection drains: the responder is the connection's send source, asked for its
// next piece by the flushing thread with the connection's output path held (SendQueueTcpClient).
// Every flush of a file connection runs on the camera server's epoll thread (start() and output
// readiness; no other thread sends on it), so all of this object runs there and needs no lock.
// At most two pieces live at a time (the first, read ahead in start(), until it is taken).
#pragma once

#include <optional>
#include <string>

#include "File.h"
#include "IClient.h"
#include "SafePointer.h"
#include "SendQueueTcpClient.h"
#include "Types.h"

class HttpFileClient : public IClient, public ISendSource {
public:
    static const char DEFAULT_ROOT[];         // web root on the SD card, no trailing slash
    static constexpr u32 HEADER_SIZE = 1024;  // buffer of the answer header
    static constexpr u32 PIECE_SIZE = 65536;  // one read of the file

    // The file path is the web root followed by the request path as received.
    HttpFileClient(SendQueueTcpClient* connection, const std::string& path);
    ~HttpFileClient() override = default;

    // Epoll thread: 0 when the header and the file's first piece are queued (the rest follows
    // as the connection drains); 1, nothing queued, for a ".." component, an unreadable file,
    // an extension not in the table, a file that is not a regular file (FIFO, device, socket,
    // directory) or whose first piece cannot be read; 1 also when a later piece fails to read
    // within start() (the header is out; the connection is torn down).
    RET_E start() override;
    // Epoll thread, never inside a flush of its connection (checked: the process ends there):
    // detaches from the connection (no piece is asked for any more); 0.
    RET_E stop() override;

    // Send source, on the flushing thread (see above): the first piece, then one further read
    // of at most PIECE_SIZE bytes per call. A file that ends early (it shrank) or a failed
    // read is RET_FAILED: the connection is closed, never padded.
    RET_E nextSendData(SafePointer_C<char>& data, u32& len, bool& finished) override;
    // Every byte of the answer has been handed to the connection (not necessarily written).
    bool isQueuedWhole() const { return m_bQueuedWhole; }
    // start() failed because the file could not be opened for want of descriptors.
    bool lackedDescriptor() const { return m_bNoDescriptor; }
    // The size announced in the header; -1 before start() found the file.
    i64 getFileSize() const { return m_nSize; }
    // Bytes read from the file so far (the memory bound's witness in tests).
    i64 getBytesRead() const { return m_nRead; }

    // The content type of a file path by the extension from its last '.', or null.
    static const char* contentTypeOf(const std::string& filePath);
    // Whether a request path holds a ".." component.
    static bool hasParentComponent(const std::string& path);

    // The web root (DEFAULT_ROOT unless set; tests point it at a temporary folder). Any thread,
    // under a mutex of its own; each responder keeps the value it was made with.
    static void setRoot(const std::string& root);
    static std::string getRoot();

    const std::string& getFilePath() const { return m_strFilePath; }

private:
    // start() for a file that fits in one piece (size bytes, open): header and body queued
    // whole; 1, nothing queued, when the block cannot be had or the file not read.
    RET_E startWhole(u32 size);

    SendQueueTcpClient* m_pConn;                 // not owned
    std::string m_strPath;                       // the request path
    std::string m_strFilePath;                   // web root + request path
    const char* m_pContentType;                  // table entry, null until chosen
    File m_file;                                 // open while pieces remain to be read
    i64 m_nSize;                                 // from the opened descriptor
    i64 m_nRead;                                 // bytes read from the file so far
    std::optional<SafePointer_C<char>> m_first;  // the first piece until the connection takes it
    u32 m_nFirstLen;
    bool m_bSource;  // installed as the connection's send source
    bool m_bQueuedWhole;
    bool m_bFailed;                // a read failed after the header was queued
    bool m_bNoDescriptor = false;  // the open failed with EMFILE or ENFILE
};
