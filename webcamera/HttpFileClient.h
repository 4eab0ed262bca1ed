// The static-file responder: answers a file of the web root with a header and its whole
// content, or refuses (no answer; the connection is closed). Runs entirely on the camera
// server's epoll thread inside start(); no lock, nothing outlives start().
#pragma once

#include <string>

#include "IClient.h"
#include "Types.h"

class SendQueueTcpClient;

class HttpFileClient : public IClient {
public:
    static const char DEFAULT_ROOT[];         // web root on the SD card, no trailing slash
    static constexpr u32 HEADER_SIZE = 1024;  // buffer of the answer header

    // The file path is the web root followed by the request path as received.
    HttpFileClient(SendQueueTcpClient* connection, const std::string& path);
    ~HttpFileClient() override = default;

    // Epoll thread: 0 when header and file are queued; 1 (nothing queued) for a ".." component,
    // an unreadable file, an extension not in the table, or a file that cannot be read whole.
    RET_E start() override;
    // Nothing outlives start(); 0.
    RET_E stop() override { return RET_SUCCESS; }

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
    SendQueueTcpClient* m_pConn;  // not owned
    std::string m_strPath;        // the request path
    std::string m_strFilePath;    // web root + request path
    const char* m_pContentType;   // table entry, null until chosen
};
