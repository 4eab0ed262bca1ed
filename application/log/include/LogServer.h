// The live log server: a TcpServer whose connections are LogClients, so every client of its
// port receives every emitted log line. Started by the process entry (startForLog: init/start)
// and ended by the logger's shutdown (stop/uninit, through the end that startForLog hands to
// Log::setServerEnd), from one thread; its epoll thread is "LogServer".
//
// Fan-out. The server, not each connection, subscribes to the log lines, and only while it has
// a client. onLogEvent (any logging thread) copies the line into a block of its exact length
// (the logger's block has room for the longest line, 4 KiB), appends the copy to m_pending and
// posts one wake-up per burst: one allocation and a copy of the line's bytes whatever the number
// of clients. The epoll thread moves the pending lines into m_window, the newest lines numbered
// in order, and flushes the clients that are idle. A client's queue is its position in that
// window, so every client writes the one copy (LogClient).
//
// Bursts. On a single core the logging thread can run a whole time slice before this thread
// takes a line, so m_pending holds as many lines as the window (kMaxPendingLines, and at most
// kMaxPendingBytes of text): a client that reads at once loses no line of a burst of up to
// kMaxQueuedLines lines of up to 524 bytes.
//
// Memory. A held line costs its length plus a constant: the holder in front of the text (16 to
// 32 bytes) and the allocator's header and rounding (up to 16 bytes), under 48 bytes on a 64-bit
// build (a line of 100 bytes takes 144). The window holds kMaxQueuedLines lines: a client
// further behind than that loses its oldest lines (counted on it as dropped), which is the
// per-client bound. m_pending holds kMaxPendingLines lines and kMaxPendingBytes of text: while
// the epoll thread does not take them, newer lines are dropped for all clients (counted here).
// All clients together therefore pin at most kMaxQueuedLines + kMaxPendingLines distinct lines,
// plus the one line each client is part-way through writing, however many clients stall and
// whenever they stall: 141 KiB in the window for lines of 100 bytes; at the very most, every
// line at the logger's limit of 4,093 characters, 4,047 KiB in the window and 555 KiB pending
// (4.5 MiB), and 4 KiB per client. The slots (the window's and the two pending vectors',
// reserved at construction) add 78 KiB on a 64-bit build, 39 KiB on a 32-bit one. The log file
// is a subscriber of its own and loses nothing.
//
// Threads and locks. m_mtxPending guards m_pending and m_nPendingBytes; it is a leaf: nothing else
// is taken while it is held (the post follows its release). m_window, m_nFirst, m_nEnd and
// m_clients belong to the epoll thread (and to the destroying thread once the loop is stopped).
// Every flush of a log connection runs on the epoll thread, so the window never changes under a
// flush.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "Event.h"
#include "SafePointer.h"
#include "TcpServer.h"

class LogClient;

class LogServer : public TcpServer {
public:
    static constexpr u32 kSocketBufSize = 4096;
    static constexpr u32 kMaxQueuedLines = 1000;  // the window: lines a client may be behind
    // Lines handed over, not yet fanned out: as many as the window, and their text bounded.
    static constexpr u32 kMaxPendingLines = kMaxQueuedLines;
    static constexpr u32 kMaxPendingBytes = 512 * 1024;

    // The process-wide server; created on first use and never destroyed, so the logger can
    // still stop it from its own destruction at process exit.
    static LogServer* getInstance();
    // Starts the process-wide server when the logger's LOG_OUT_SERVER is set (addr null: every
    // local address) and hands its ending to the logger's shutdown. RET_SUCCESS also when the
    // bit is clear or the listening socket cannot be set up (logged; the system then runs
    // without the server); RET_FAILED (logged) when the server's thread could not be created,
    // which the process entry ends the process with.
    static RET_E startForLog(const char* addr, u16 port);

    LogServer();
    // Stops the thread and detaches the clients; the TcpServer part then tears them down.
    ~LogServer() override;

    // One log line, on the thread that logs: a copy of its exact length appended to m_pending,
    // or dropped (counted) when m_pending is full or no memory is left. Returns 0.
    int onLogEvent(Event& event);

    // Epoll thread (LogClient start/stop), or any thread while the loop is stopped; checked
    // (CAMERA_CHECK_THREAD): a client joins with the lines published from now on, and leaves. The
    // first one subscribes the server to the log lines, the last one unsubscribes it and releases
    // every line held.
    void addClient(LogClient* client);
    void removeClient(LogClient* client);

    // Epoll thread: the window of lines [first, end) and one line of it.
    u64 firstSeq() const { return m_nFirst; }
    u64 endSeq() const { return m_nEnd; }
    const SafePointer_C<char>& lineAt(u64 seq, u32* len) const;

    // Any thread; for tests and diagnostics.
    u32 getClientCount() const { return m_nClients.load(); }
    u32 getPendingDropped() const { return m_nPendingDropped.load(); }

protected:
    TcpClient* createClient() override;
    // A log client over the per-peer limit gets one line saying so (the port carries log lines
    // only), then the close.
    const char* refusalText(u32& len) const override;
    // The server's own post fans out the pending lines; the others flush a connection.
    void onPosted(void* user) override;

private:
    struct Line {
        SafePointer_C<char> buf;
        u32 len = 0;
    };

    // Epoll thread: moves the pending lines into the window and flushes the idle clients.
    void fanOut();

    std::mutex m_mtxPending;      // guards m_pending, m_nPendingBytes
    std::vector<Line> m_pending;  // oldest first, at most kMaxPendingLines; capacity reserved
    u32 m_nPendingBytes = 0;      // the text of m_pending's lines; guarded by m_mtxPending
    std::vector<Line> m_taking;   // epoll thread: m_pending's lines while they are fanned out
    std::atomic<u32> m_nPendingDropped{0};

    // kMaxQueuedLines slots; line seq lives in slot seq % size, empty before its first line.
    std::vector<std::optional<Line>> m_window;
    u64 m_nFirst = 0;                   // oldest line in the window
    u64 m_nEnd = 0;                     // one past the newest
    std::vector<LogClient*> m_clients;  // started clients, not owned
    std::atomic<u32> m_nClients{0};
    bool m_bSubscribed = false;  // epoll thread
};
