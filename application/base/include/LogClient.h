// One connection of the log server: every log line emitted after start() is written to it;
// what the peer sends is printed to stdout, bytes outside printable ASCII escaped.
// Every operation runs on the log server's epoll thread (init/start/stop/uninit, onRead, and
// the output path: flush on output readiness and on the server's fan-out). Its queue is its
// position in the server's window of lines (LogServer), not a list of its own: the inherited
// send queue stays empty, and the line being written is held in m_cur so that it outlives its
// slot in the window. No lock of its own; the output path runs under TcpClient's m_mtxSend.
// The methods that read the server's window check their thread: on another thread while the
// server's loop serves they abort (CAMERA_CHECK_THREAD); on a stopped loop any thread may call.
#pragma once

#include <optional>
#include <string>

#include "LogServer.h"
#include "SafePointer.h"
#include "SendQueueTcpClient.h"

class LogClient : public SendQueueTcpClient {
public:
    static constexpr u32 kRecvBufSize = 2048;
    static constexpr u32 kMaxQueuedLines = LogServer::kMaxQueuedLines;

    explicit LogClient(LogServer* server) : m_pServer(server) {}
    ~LogClient() override = default;

    RET_E init() override;    // allocates the receive buffer
    RET_E start() override;   // joins the server's fan-out: lines published from now on
    RET_E stop() override;    // leaves it; no line is taken afterwards
    RET_E uninit() override;  // nothing
    // Reads until the socket has nothing more, printing each piece; 1 on end of input or error.
    RET_E onRead(EPollEvent& event) override;

    // The next line of the window (lines that fell out of it are counted as dropped).
    RET_E getSendData(char** buf, u32* len) override;
    // The lines after the current one, left in the window.
    u32 peekSendData(iovec* iov, u32 max) override;

    // Lines not yet taken for writing, and lines lost because this client fell more than
    // kMaxQueuedLines behind. Epoll thread (or while the server is stopped).
    u64 getBacklog() const;
    u64 getDroppedLines() const;

    // The server is going away: no call reaches it any more. Destroying thread, loop stopped.
    void detach() { m_pServer = nullptr; }

    // The text of what a peer sent, for one printed line: bytes 0x20-0x7e as they are, except
    // the backslash, doubled; every other byte (\r, \n and \t included) as \xHH.
    static std::string escapeText(const char* data, u32 len);

protected:
    // Clears m_bSending once every line of the window has been taken.
    bool endSending() override;

private:
    friend class LogServer;

    LogServer* m_pServer;  // not owned; null once detached
    u32 m_nRecvBufSize = 0;
    SafePointer_C<char> m_pRecvBuf;
    u64 m_nNext = 0;     // the next line of the window to take
    u64 m_nDropped = 0;  // lines that left the window before this client took them
    std::optional<SafePointer_C<char>> m_cur;  // the line m_pSendBuf points into
};
