// A TCP socket: creation, listen, accept, buffer sizes corrected against the kernel's TCP
// limits, and a diagnostic dump of the options. Same thread rules as Socket.
// TcpBufLimits: the kernel's limits of one direction as last read from their /proc file; any
// thread, its mutex guards the values and the time they were read.
#pragma once

#include <mutex>

#include "Socket.h"

class TcpBufLimits {
public:
    // The file is read again at most this often: the limits change only when an administrator
    // writes them, and every accepted connection asks for them.
    static constexpr i64 REFRESH_MS = 5000;

    explicit TcpBufLimits(const char* path) : m_pPath(path) {}

    // The limits as of nowMs (a steady clock in milliseconds): read on the first call and again
    // once REFRESH_MS have passed since the last read, also when that read failed. false, min
    // and max untouched, while the file cannot be read or parsed.
    bool get(i64 nowMs, u32& min, u32& max);

private:
    const char* const m_pPath;
    std::mutex m_mtx;  // guards the members below
    bool m_bRead = false;
    bool m_bValid = false;
    i64 m_nReadMs = 0;
    u32 m_nMin = 0;
    u32 m_nMax = 0;
};

class TcpSocket : public Socket {
public:
    TcpSocket() = default;
    explicit TcpSocket(int fd) : Socket(fd) {}
    TcpSocket(const TcpSocket& other) = default;
    TcpSocket& operator=(const TcpSocket& other) = default;
    ~TcpSocket() override = default;

    // An AF_INET stream socket; -1 when the socket already has a descriptor.
    int create();
    int listen(int backlog);
    // Stores the accepted descriptor in client; 0 also when interrupted (client stays invalid).
    int accept(TcpSocket& client);
    // As accept, the new descriptor made non-blocking in the same call where the kernel and the
    // C library can (accept4); nonBlocking tells whether it was.
    int accept(TcpSocket& client, bool& nonBlocking);
    // As above, the peer's address filled in peer (unchanged when the kernel gives none).
    int accept(TcpSocket& client, bool& nonBlocking, sockaddr_in& peer);
    // Bits 1 readable, 2 writable, 4 exceptional condition (4 without a descriptor).
    int checkStatus();

    // Sizes outside the kernel's TCP limits (/proc/sys/net/ipv4/tcp_rmem, tcp_wmem) are
    // corrected to the nearest limit, with an error line; the files are read (no process runs)
    // at most once every TcpBufLimits::REFRESH_MS for the whole process.
    int setOptRcvBuf(int size) override;
    int setOptSndBuf(int size) override;

    // Logs the options at level 7; a failing option read is fatal.
    void printCurOpts();

    // The corrected size: unchanged inside [min, max], else the nearer limit. For tests.
    static int correctBufSize(int size, u32 min, u32 max);
    // Reads "min default max" from a limits file; false when it cannot be read or parsed.
    static bool readBufLimits(const char* path, u32& min, u32& def, u32& max);

protected:
    // The corrected setter against the limits in limitsPath (SO_RCVBUF when recv, else SO_SNDBUF),
    // read now; a missing or unreadable file sets the size unchanged.
    int setOptBufLimited(bool recv, int size, const char* limitsPath);

private:
    // The setter against limits already read (known false: the size unchanged).
    int setOptBufCorrected(bool recv, int size, bool known, u32 min, u32 max);
};
