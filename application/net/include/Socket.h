// An IPv4 BSD socket: owns a descriptor (closed only by close(), never by the destructor) and
// offers transfers with four waiting disciplines, options, address queries and the interface list.
// Any thread: m_mtxRead serialises the three reads, m_mtxWrite the three writes, so one thread
// may read while another writes; options, queries, close and shutdown take no lock.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <vector>

#include "Mutex.h"
#include "Time.h"
#include "Types.h"

// An address as getsockname/getpeername report it, converted to host order and text.
struct InetAddr {
    InetAddr();
    explicit InetAddr(const sockaddr_in& addr);

    u32 address;           // IPv4 address, host byte order
    u16 port;              // host byte order
    char text[18];         // dotted quad, NUL-terminated
    sockaddr_in sockAddr;  // as the kernel reported it
};

// One IPv4 network interface as Socket::getIfConf reports it.
struct IFCONF_T {
    char name[64];
    u32 address;  // network byte order
    u32 netmask;  // network byte order
    char addressText[16];
    char netmaskText[16];
    char reservedText[16];  // never filled by the enumeration
    u8 hwAddr[6];
    char hwAddrText[18];  // "%02x:%02x:%02x:%02x:%02x:%02x"
    i32 mtu;
};

class Socket {
public:
    Socket();
    explicit Socket(int fd);
    // A copy shares the descriptor and gets locks of its own.
    Socket(const Socket& other);
    Socket& operator=(const Socket& other);
    virtual ~Socket();

    bool operator==(const Socket& other) const { return m_nSock == other.m_nSock; }
    bool operator<(const Socket& other) const { return m_nSock < other.m_nSock; }
    bool operator>(const Socket& other) const { return m_nSock > other.m_nSock; }

    int getFd() const { return m_nSock; }
    bool isValid() const { return m_nSock != -1; }

    // Transfers: 0 on success, -1 on failure (explained in the log); from is filled through
    // recvfrom and to is used through sendto when given. A peer that closed is -1 from every read.
    // One receive of at most *capacity bytes; EINTR/EAGAIN give 0 with *received 0.
    int read(void* buf, const u32* capacity, u32* received, sockaddr_in* from = nullptr);
    // Receives exactly *size bytes, retrying (3 ms apart while the socket would block).
    int readE(void* buf, const u32* size, sockaddr_in* from = nullptr);
    // As readE, but gives up with -1 once timeout has passed while the socket would block.
    int readTimeOut(void* buf, u32 size, const Time& timeout, sockaddr_in* from = nullptr);
    // One send; EINTR/EAGAIN give 0 with *sent 0, a partial send gives 0 with the count.
    int write(const void* buf, u32 len, u32* sent, const sockaddr_in* to = nullptr);
    // As write, for count buffers sent in order with one system call.
    int writeV(const iovec* iov, u32 count, u32* sent);
    int writeE(const void* buf, u32 len, const sockaddr_in* to = nullptr);
    int writeTimeOut(const void* buf, u32 len, const Time& timeout,
                     const sockaddr_in* to = nullptr);

    // ip null: every local address.
    int bind(const char* ip, u16 port);
    int connect(const char* ip, u16 port);
    int connect(const sockaddr_in& addr);
    int getLocalSockAddr(sockaddr_in& addr);
    int getRemoteSockAddr(sockaddr_in& addr);
    int getLocalAddr(InetAddr& addr);
    int getRemoteAddr(InetAddr& addr);
    int close();
    int shutdown(int how);

    // poll on this descriptor (any descriptor number), restarted after a signal; false only
    // when the time-out passed: an error condition or a failed poll counts as ready.
    bool waitRead(int sec, int usec);
    bool waitWrite(int sec, int usec);
    // True only when input waits now (or the peer has closed, which a read then reports);
    // false for no data, an error condition alone, no descriptor or a failed poll. For read
    // loops that must end when the socket has nothing more.
    bool hasInput();

    // What the last read() found, so that an edge-triggered reader knows whether more input
    // may wait without asking the kernel again: a read that filled the buffer or was
    // interrupted may have left some; a shorter one took all there was when it ran (what
    // arrives later raises a new edge), unless the peer's end had already arrived with it,
    // which a further read then reports. Read and cleared by the thread that reads.
    enum ReadOutcome : u8 {
        READ_NONE,         // no read() since clearLastRead()
        READ_FULL,         // the whole capacity was filled
        READ_SHORT,        // fewer bytes than the capacity
        READ_INTERRUPTED,  // EINTR
        READ_DRAINED,      // nothing there (EAGAIN)
        READ_ENDED,        // the peer has closed
        READ_FAILED,       // an error, reported in the log
    };
    ReadOutcome lastRead() const {
        return static_cast<ReadOutcome>(m_nLastRead.load(std::memory_order_relaxed));
    }
    void clearLastRead() { m_nLastRead.store(READ_NONE, std::memory_order_relaxed); }

    // Options: the setsockopt/getsockopt result (0 or -1), explained by checkError.
    int setOptReuseAddr(bool reuse);
    int getOptReuseAddr(bool& reuse);
    int setOptLinger(bool on, int seconds);
    int getOptLinger(bool& on, int& seconds);
    int setOptSndTimeO(int ms);  // milliseconds, handed to the kernel as a timeval
    int getOptSndTimeO(int& ms);
    int setOptRcvTimeO(int ms);
    int getOptRcvTimeO(int& ms);
    virtual int setOptRcvBuf(int size);
    int getOptRcvBuf(int& size);
    virtual int setOptSndBuf(int size);
    int getOptSndBuf(int& size);
    // true: blocking. Not explained in the log; the getter always returns 0.
    int setOptBlock(bool block);
    int getOptBlock(bool& block);
    int setOptTTL(int ttl);
    int getOptTTL(int& ttl);
    // SO_KEEPALIVE, and when on TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT; stops at the first
    // failure.
    int setOptKeepAlive(bool on, int idle, int interval, int count);
    // The four as set; idle, interval and count are read only when on. -1 at the first failure.
    int getOptKeepAlive(bool& on, int& idle, int& interval, int& count);

    static void makeSockAddr(sockaddr_in& addr, const char* ip, u16 port);
    // text must hold 16 bytes.
    static void sockAddrToText(const sockaddr_in& addr, char* text, u16& port);
    // Appends the IPv4 interfaces among the first 10 entries the kernel reports.
    static int getIfConf(std::vector<IFCONF_T>& list);
    // Explains a non-zero option result in the log (level 7) and returns it unchanged.
    static int checkError(int ret);

protected:
    void setLastRead(ReadOutcome outcome) { m_nLastRead.store(outcome, std::memory_order_relaxed); }

    int m_nSock;                             // -1 while there is none
    Mutex m_mtxWrite;                        // held by write, writeE, writeTimeOut
    Mutex m_mtxRead;                         // held by read, readE, readTimeOut
    std::atomic<u8> m_nLastRead{READ_NONE};  // set by read() only; a copy starts afresh
};
