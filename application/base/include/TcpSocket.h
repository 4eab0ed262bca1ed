// A TCP socket: creation, listen, accept, buffer sizes corrected against the kernel's TCP
// limits, and a diagnostic dump of the options. Same thread rules as Socket.
#pragma once

#include "Socket.h"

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
    // Bits 1 readable, 2 writable, 4 exceptional condition (4 without a descriptor).
    int checkStatus();

    // Sizes outside the kernel's TCP limits (/proc/sys/net/ipv4/tcp_rmem, tcp_wmem) are
    // corrected to the nearest limit, with an error line; the files are read, no process runs.
    int setOptRcvBuf(int size) override;
    int setOptSndBuf(int size) override;

    // Logs the options at level 7; a failing option read is fatal.
    void printCurOpts();

    // The corrected size: unchanged inside [min, max], else the nearer limit. For tests.
    static int correctBufSize(int size, u32 min, u32 max);
    // Reads "min default max" from a limits file; false when it cannot be read or parsed.
    static bool readBufLimits(const char* path, u32& min, u32& def, u32& max);

protected:
    // The corrected setter against the limits in limitsPath (SO_RCVBUF when recv, else SO_SNDBUF);
    // a missing or unreadable file sets the size unchanged.
    int setOptBufLimited(bool recv, int size, const char* limitsPath);
};
