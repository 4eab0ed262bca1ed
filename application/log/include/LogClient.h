// One connection of the log server: every log line emitted after start() is written to it;
// what the peer sends is printed to stdout, bytes outside printable ASCII escaped.
// Every operation runs on the log server's epoll thread (init/start/stop/uninit, onRead, and
// the output path: flush on output readiness and on the server's fan-out). Its queue is its
// position in the server's window of lines (LogServer), not a list of its own: the inherited
// send queue stays empty, and the line being written is held in m_cur so that it outlives its
// slot in the window. No lock of its own: the output path runs under TcpClient's m_mtxSend, and
// the window and the position change only on the epoll thread, so the flush's decision that
// every line is out needs no lock either. The methods that read the server's window check their
// thread: on another thread while the server's loop serves they abort (CAMERA_CHECK_THREAD); on
// a stopped loop any thread may call.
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
    // The line in progress and the window's lines after it (lines that fell out of the window
    // are counted as dropped); nothing, m_bSending cleared, once every line is out.
    RET_E takeOutput(iovec* iov, u32 max, u32* count) override;
    void outputWritten(u32 sent) override;

private:
    friend class LogServer;

    LogServer* m_pServer;  // not owned; null once detached
    u32 m_nRecvBufSize = 0;
    SafePointer_C<char> m_pRecvBuf;
    u64 m_nNext = 0;     // the next line of the window to take
    u64 m_nDropped = 0;  // lines that left the window before this client took them
    std::optional<SafePointer_C<char>> m_cur;  // the line in progress, taken off the window
    u32 m_nCurLen = 0;                         // its length
    u32 m_nCurSent = 0;                        // bytes of it written
    u32 m_nPeeked = 0;                         // window lines handed out by the last takeOutput
};
