#define LOG_TAG "Socket"

#include "Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Log.h"
#include "LogRepeat.h"
#include "Utils.h"

namespace {

struct ErrnoText {
    int err;
    u32 level;
    const char* text;
};

// Why a socket call failed, in words. Only a reset by the peer and EAGAIN are warnings.
const ErrnoText kErrnoTexts[] = {
    {EINTR, LOG_ERROR,
     "EINTR  A signal occurred before any data was transmitted; see signal(7).\n"},
    {EAGAIN, LOG_WARN, "EWOULDBLOCK or EAGAIN\n"},
    {EACCES, LOG_ERROR,
     "EACCES: Write permission is denied on the destination socket file,  or  search permission "
     "is denied for one of the directories the path prefix.\n"},
    {EBADF, LOG_ERROR, "EBADF:An invalid descriptor was specified.\n"},
    {ECONNRESET, LOG_WARN, "ECONNRESET:Connection reset by peer.\n"},
    {EDESTADDRREQ, LOG_ERROR,
     "EDESTADDRREQ:The socket is not connection-mode, and no peer address is set.\n"},
    {EFAULT, LOG_ERROR, "EFAULT An invalid user space address was specified for an argument.\n"},
    {EINVAL, LOG_ERROR, "EINVAL Invalid argument passed.\n"},
    {EISCONN, LOG_ERROR,
     "EISCONN The connection-mode socket was connected already but a recipient was specified.\n"},
    {EMSGSIZE, LOG_ERROR,
     "EMSGSIZE The socket type requires that message be sent atomically, and the size of the "
     "message to be sent made this impossible.\n"},
    {ENOBUFS, LOG_ERROR,
     "ENOBUFS The output queue for a network interface was full.  This generally indicates that "
     "the interface has stopped sending,  but  may  becaused  by  transient congestion.  "
     "(Normally, this does not occur in Linux.  Packets are just silently dropped when a device "
     "queue overflows.)\n"},
    {ENOMEM, LOG_ERROR, "ENOMEM No memory available.\n"},
    {ENOTCONN, LOG_ERROR, "ENOTCONN The socket is not connected, and no target has been given.\n"},
    {ENOTSOCK, LOG_ERROR, "ENOTSOCK The file descriptor sockfd does not refer to a socket.\n"},
    {EOPNOTSUPP, LOG_ERROR,
     "EOPNOTSUPP Some bit in the flags argument is inappropriate for the socket type.\n"},
    {EPIPE, LOG_ERROR,
     "EPIPE The local end has been shut down on a connection oriented socket.  In this case, the "
     "process will also receive  a  SIGPIPE  unless MSG_NOSIGNAL is set.\n"},
};

// Explanations of a failed setsockopt/getsockopt.
const ErrnoText kOptTexts[] = {
    {EBADF, LOG_DEBUG, "The argument sockfd is not a valid descriptor.\n"},
    {EFAULT, LOG_DEBUG,
     "The address pointed to by optval is not in a valid part of the process address space.\n"},
    {EINVAL, LOG_DEBUG, "optlen  invalid  in  setsockopt().\n"},
    {ENOPROTOOPT, LOG_DEBUG, "The option is unknown at the level indicated.\n"},
    {ENOTSOCK, LOG_DEBUG, "The file descriptor sockfd does not refer to a socket.\n"},
};

const size_t kErrnoTextCount = sizeof(kErrnoTexts) / sizeof(kErrnoTexts[0]);

// The coalesced lines of one failing operation: one site per errno text and one for the errors
// without a text of their own. A peer can make any of them as often as it connects (a reset, a
// connection gone before its address is read), so each is written once per interval with the
// count of its repeats (LogRepeat).
struct ErrnoRepeats {
    LogRepeat texts[kErrnoTextCount + 1];
};

// Logs the text for err with the failing operation's name as the function name.
void logErrno(ErrnoRepeats& repeats, const char* function, u32 line, int err) {
    size_t at = kErrnoTextCount;
    for (size_t i = 0; i < kErrnoTextCount; ++i) {
        if (kErrnoTexts[i].err == err) {
            at = i;
            break;
        }
    }
    const u32 level = (at < kErrnoTextCount) ? kErrnoTexts[at].level : static_cast<u32>(LOG_ERROR);
    const char* text = (at < kErrnoTextCount) ? kErrnoTexts[at].text : "Unknow socket error.\n";
    repeats.texts[at].print(LOG_TAG, line, function, level, "%s", text);
}

bool wouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

const Time kExactRetryWait(0, 3000);    // readE / writeE
const Time kTimeOutRetryWait(0, 5000);  // readTimeOut / writeTimeOut

// One recv/recvfrom; the count or -1 with errno.
ssize_t receiveOnce(int fd, void* buf, u32 len, sockaddr_in* from) {
    if (from == nullptr) return ::recv(fd, buf, len, 0);
    socklen_t addrLen = sizeof(*from);
    return ::recvfrom(fd, buf, len, 0, reinterpret_cast<sockaddr*>(from), &addrLen);
}

// One send/sendto. MSG_NOSIGNAL: a peer that has gone is an EPIPE result, not a signal that
// would end the process.
ssize_t sendOnce(int fd, const void* buf, u32 len, const sockaddr_in* to) {
    if (to == nullptr) return ::send(fd, buf, len, MSG_NOSIGNAL);
    return ::sendto(fd, buf, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(to), sizeof(*to));
}

// Repeats one transfer step until len bytes have moved. EINTR retries at once; would-block
// sleeps `wait` and, with a timeout, gives up once it has passed; the peer closing or another
// error ends with -1 (the error explained in the log under the operation's name).
template <typename Step>
int transferAll(Step step, u32 len, const Time& wait, const Time* timeout, ErrnoRepeats& repeats,
                const char* name, u32 line) {
    const Time start = (timeout != nullptr) ? Time::now() : Time(0, 0);
    u32 done = 0;
    while (done < len) {
        ssize_t n = step(done);
        if (n > 0) {
            done += static_cast<u32>(n);
            continue;
        }
        if (n == 0) return -1;
        int err = errno;
        if (err == EINTR) continue;
        if (!wouldBlock(err)) {
            logErrno(repeats, name, line, err);
            return -1;
        }
        if (timeout != nullptr && Time::now() - start >= *timeout) return -1;
        Time::sleep(wait);
    }
    return 0;
}

int msToTimeval(int ms, timeval& tv) {
    if (ms < 0) ms = 0;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    return 0;
}

int timevalToMs(const timeval& tv) {
    return static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

// SO_SNDTIMEO / SO_RCVTIMEO in milliseconds, kept by the kernel as a timeval.
int setTimeoutOpt(int fd, int opt, int ms) {
    timeval tv;
    msToTimeval(ms, tv);
    return Socket::checkError(setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof(tv)));
}

int getTimeoutOpt(int fd, int opt, int& ms) {
    timeval tv = {0, 0};
    socklen_t len = sizeof(tv);
    int ret = Socket::checkError(getsockopt(fd, SOL_SOCKET, opt, &tv, &len));
    ms = timevalToMs(tv);
    return ret;
}

}  // namespace

InetAddr::InetAddr() : address(0), port(0), text(), sockAddr() {}

InetAddr::InetAddr(const sockaddr_in& addr) : text(), sockAddr(addr) {
    address = ntohl(addr.sin_addr.s_addr);
    port = ntohs(addr.sin_port);
    char buf[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof(buf));
    snprintf(text, sizeof(text), "%s", buf);
}

Socket::Socket()
    : m_nSock(-1), m_mtxWrite(MUTEX_TYPE_ERRORCHECK), m_mtxRead(MUTEX_TYPE_ERRORCHECK) {}

Socket::Socket(int fd)
    : m_nSock(fd), m_mtxWrite(MUTEX_TYPE_ERRORCHECK), m_mtxRead(MUTEX_TYPE_ERRORCHECK) {}

Socket::Socket(const Socket& other)
    : m_nSock(other.m_nSock), m_mtxWrite(MUTEX_TYPE_ERRORCHECK), m_mtxRead(MUTEX_TYPE_ERRORCHECK) {}

Socket& Socket::operator=(const Socket& other) {
    m_nSock = other.m_nSock;
    clearLastRead();
    return *this;
}

Socket::~Socket() = default;

int Socket::read(void* buf, const u32* capacity, u32* received, sockaddr_in* from) {
    if (m_nSock == -1 || buf == nullptr || capacity == nullptr || received == nullptr) return -1;
    *received = 0;
    m_mtxRead.lock();
    ssize_t n = receiveOnce(m_nSock, buf, *capacity, from);
    int err = errno;
    m_mtxRead.unlock();
    if (n > 0) {
        *received = static_cast<u32>(n);
        setLastRead(static_cast<u32>(n) == *capacity ? READ_FULL : READ_SHORT);
        return 0;
    }
    if (n == 0) {
        if (*capacity == 0) {
            setLastRead(READ_FULL);  // nothing asked for: says nothing about what waits
            return 0;
        }
        setLastRead(READ_ENDED);  // the peer closed
        return -1;
    }
    if (err == EINTR) {
        setLastRead(READ_INTERRUPTED);
        return 0;
    }
    if (wouldBlock(err)) {
        setLastRead(READ_DRAINED);
        return 0;
    }
    setLastRead(READ_FAILED);
    static ErrnoRepeats s_repeats;
    logErrno(s_repeats, "read", __LINE__, err);
    return -1;
}

int Socket::readE(void* buf, const u32* size, sockaddr_in* from) {
    if (m_nSock == -1 || buf == nullptr || size == nullptr) return -1;
    char* p = static_cast<char*>(buf);
    const u32 len = *size;
    m_mtxRead.lock();
    static ErrnoRepeats s_repeats;
    int ret =
        transferAll([&](u32 done) { return receiveOnce(m_nSock, p + done, len - done, from); }, len,
                    kExactRetryWait, nullptr, s_repeats, "readE", __LINE__);
    m_mtxRead.unlock();
    return ret;
}

int Socket::readTimeOut(void* buf, u32 size, const Time& timeout, sockaddr_in* from) {
    if (m_nSock == -1 || buf == nullptr) return -1;
    char* p = static_cast<char*>(buf);
    m_mtxRead.lock();
    static ErrnoRepeats s_repeats;
    int ret =
        transferAll([&](u32 done) { return receiveOnce(m_nSock, p + done, size - done, from); },
                    size, kTimeOutRetryWait, &timeout, s_repeats, "readTimeOut", __LINE__);
    m_mtxRead.unlock();
    return ret;
}

int Socket::write(const void* buf, u32 len, u32* sent, const sockaddr_in* to) {
    if (m_nSock == -1 || sent == nullptr || (buf == nullptr && len != 0)) return -1;
    *sent = 0;
    m_mtxWrite.lock();
    ssize_t n = sendOnce(m_nSock, buf, len, to);
    int err = errno;
    m_mtxWrite.unlock();
    if (n > 0) {
        *sent = static_cast<u32>(n);
        return 0;
    }
    if (n == 0) return (len == 0) ? 0 : -1;
    if (err == EINTR || wouldBlock(err)) return 0;
    static ErrnoRepeats s_repeats;
    logErrno(s_repeats, "write", __LINE__, err);
    return -1;
}

namespace {
// Immediate retries of a write interrupted by a signal before any byte moved.
constexpr u32 kInterruptRetries = 64;
}  // namespace

int Socket::writeV(const iovec* iov, u32 count, u32* sent) {
    if (m_nSock == -1 || sent == nullptr || (iov == nullptr && count != 0)) return -1;
    *sent = 0;
    u64 len = 0;
    for (u32 i = 0; i < count; ++i) len += iov[i].iov_len;
    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = count;
    // A signal before any byte moved is retried at once (bounded): taken as would-block, it would
    // leave an edge-triggered caller waiting for an EPOLLOUT edge that a socket with free space
    // never raises.
    m_mtxWrite.lock();
    ssize_t n = -1;
    int err = EINTR;
    for (u32 tries = 0; tries < kInterruptRetries && n < 0 && err == EINTR; ++tries) {
        n = ::sendmsg(m_nSock, &msg, MSG_NOSIGNAL);
        err = errno;
    }
    m_mtxWrite.unlock();
    if (n > 0) {
        *sent = static_cast<u32>(n);
        return 0;
    }
    if (n == 0) return (len == 0) ? 0 : -1;
    if (err == EINTR || wouldBlock(err)) return 0;
    static ErrnoRepeats s_repeats;
    logErrno(s_repeats, "writeV", __LINE__, err);
    return -1;
}

int Socket::writeE(const void* buf, u32 len, const sockaddr_in* to) {
    if (m_nSock == -1 || (buf == nullptr && len != 0)) return -1;
    const char* p = static_cast<const char*>(buf);
    m_mtxWrite.lock();
    static ErrnoRepeats s_repeats;
    int ret = transferAll([&](u32 done) { return sendOnce(m_nSock, p + done, len - done, to); },
                          len, kExactRetryWait, nullptr, s_repeats, "writeE", __LINE__);
    m_mtxWrite.unlock();
    return ret;
}

int Socket::writeTimeOut(const void* buf, u32 len, const Time& timeout, const sockaddr_in* to) {
    if (m_nSock == -1 || (buf == nullptr && len != 0)) return -1;
    const char* p = static_cast<const char*>(buf);
    m_mtxWrite.lock();
    static ErrnoRepeats s_repeats;
    int ret = transferAll([&](u32 done) { return sendOnce(m_nSock, p + done, len - done, to); },
                          len, kTimeOutRetryWait, &timeout, s_repeats, "writeTimeOut", __LINE__);
    m_mtxWrite.unlock();
    return ret;
}

int Socket::bind(const char* ip, u16 port) {
    if (m_nSock == -1) return -1;
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = (ip == nullptr) ? htonl(INADDR_ANY) : inet_addr(ip);
    if (::bind(m_nSock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        static ErrnoRepeats s_repeats;
        logErrno(s_repeats, "bind", __LINE__, errno);
        return -1;
    }
    return 0;
}

int Socket::connect(const char* ip, u16 port) {
    if (m_nSock == -1 || ip == nullptr) return -1;
    sockaddr_in addr;
    makeSockAddr(addr, ip, port);
    return connect(addr);
}

int Socket::connect(const sockaddr_in& addr) {
    if (m_nSock == -1) return -1;
    if (::connect(m_nSock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        static ErrnoRepeats s_repeats;
        logErrno(s_repeats, "connect", __LINE__, errno);
        return -1;
    }
    return 0;
}

int Socket::getLocalSockAddr(sockaddr_in& addr) {
    if (m_nSock == -1) return -1;
    socklen_t len = sizeof(addr);
    if (::getsockname(m_nSock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        static ErrnoRepeats s_repeats;
        logErrno(s_repeats, "getLocalSockAddr", __LINE__, errno);
        return -1;
    }
    return 0;
}

int Socket::getRemoteSockAddr(sockaddr_in& addr) {
    if (m_nSock == -1) return -1;
    socklen_t len = sizeof(addr);
    if (::getpeername(m_nSock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        static ErrnoRepeats s_repeats;
        logErrno(s_repeats, "getRemoteSockAddr", __LINE__, errno);
        return -1;
    }
    return 0;
}

int Socket::getLocalAddr(InetAddr& addr) {
    sockaddr_in sa;
    if (getLocalSockAddr(sa) != 0) return -1;
    addr = InetAddr(sa);
    return 0;
}

int Socket::getRemoteAddr(InetAddr& addr) {
    sockaddr_in sa;
    if (getRemoteSockAddr(sa) != 0) return -1;
    addr = InetAddr(sa);
    return 0;
}

int Socket::close() {
    if (m_nSock != -1) {
        ::close(m_nSock);
        m_nSock = -1;
    }
    return 0;
}

int Socket::shutdown(int how) {
    if (m_nSock == -1) return 0;
    return ::shutdown(m_nSock, how);
}

bool Socket::waitRead(int sec, int usec) {
    return waitFdReadable(m_nSock, sec, usec);
}

bool Socket::waitWrite(int sec, int usec) {
    return waitFdWritable(m_nSock, sec, usec);
}

bool Socket::hasInput() {
    const int revents = pollFd(m_nSock, POLLIN, 0);
    return revents > 0 && (revents & POLLIN) != 0;
}

int Socket::setOptReuseAddr(bool reuse) {
    int v = reuse ? 1 : 0;
    return checkError(setsockopt(m_nSock, SOL_SOCKET, SO_REUSEADDR, &v, sizeof(v)));
}

int Socket::getOptReuseAddr(bool& reuse) {
    int v = 0;
    socklen_t len = sizeof(v);
    int ret = checkError(getsockopt(m_nSock, SOL_SOCKET, SO_REUSEADDR, &v, &len));
    reuse = v > 0;
    return ret;
}

int Socket::setOptLinger(bool on, int seconds) {
    linger l;
    l.l_onoff = on ? 1 : 0;
    l.l_linger = seconds;
    return checkError(setsockopt(m_nSock, SOL_SOCKET, SO_LINGER, &l, sizeof(l)));
}

int Socket::getOptLinger(bool& on, int& seconds) {
    linger l;
    memset(&l, 0, sizeof(l));
    socklen_t len = sizeof(l);
    int ret = checkError(getsockopt(m_nSock, SOL_SOCKET, SO_LINGER, &l, &len));
    on = l.l_onoff != 0;
    seconds = l.l_linger;
    return ret;
}

int Socket::setOptSndTimeO(int ms) {
    return setTimeoutOpt(m_nSock, SO_SNDTIMEO, ms);
}

int Socket::getOptSndTimeO(int& ms) {
    return getTimeoutOpt(m_nSock, SO_SNDTIMEO, ms);
}

int Socket::setOptRcvTimeO(int ms) {
    return setTimeoutOpt(m_nSock, SO_RCVTIMEO, ms);
}

int Socket::getOptRcvTimeO(int& ms) {
    return getTimeoutOpt(m_nSock, SO_RCVTIMEO, ms);
}

int Socket::setOptRcvBuf(int size) {
    return checkError(setsockopt(m_nSock, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)));
}

int Socket::getOptRcvBuf(int& size) {
    socklen_t len = sizeof(size);
    return checkError(getsockopt(m_nSock, SOL_SOCKET, SO_RCVBUF, &size, &len));
}

int Socket::setOptSndBuf(int size) {
    return checkError(setsockopt(m_nSock, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)));
}

int Socket::getOptSndBuf(int& size) {
    socklen_t len = sizeof(size);
    return checkError(getsockopt(m_nSock, SOL_SOCKET, SO_SNDBUF, &size, &len));
}

int Socket::setOptBlock(bool block) {
    int flags = fcntl(m_nSock, F_GETFL, 0);
    if (flags == -1) return -1;
    flags = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return (fcntl(m_nSock, F_SETFL, flags) == -1) ? -1 : 0;
}

int Socket::getOptBlock(bool& block) {
    int flags = fcntl(m_nSock, F_GETFL, 0);
    block = (flags & O_NONBLOCK) == 0;
    return 0;
}

int Socket::setOptTTL(int ttl) {
    return checkError(setsockopt(m_nSock, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)));
}

int Socket::getOptTTL(int& ttl) {
    socklen_t len = sizeof(ttl);
    return checkError(getsockopt(m_nSock, IPPROTO_IP, IP_TTL, &ttl, &len));
}

int Socket::setOptKeepAlive(bool on, int idle, int interval, int count) {
    int v = on ? 1 : 0;
    if (checkError(setsockopt(m_nSock, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof(v))) != 0) return -1;
    if (!on) return 0;
    if (checkError(setsockopt(m_nSock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle))) != 0) {
        return -1;
    }
    if (checkError(setsockopt(m_nSock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval))) !=
        0) {
        return -1;
    }
    if (checkError(setsockopt(m_nSock, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count))) != 0) {
        return -1;
    }
    return 0;
}

int Socket::getOptKeepAlive(bool& on, int& idle, int& interval, int& count) {
    int v = 0;
    socklen_t len = sizeof(v);
    if (checkError(getsockopt(m_nSock, SOL_SOCKET, SO_KEEPALIVE, &v, &len)) != 0) return -1;
    on = v != 0;
    if (!on) return 0;
    len = sizeof(idle);
    if (checkError(getsockopt(m_nSock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len)) != 0) return -1;
    len = sizeof(interval);
    if (checkError(getsockopt(m_nSock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len)) != 0) {
        return -1;
    }
    len = sizeof(count);
    return checkError(getsockopt(m_nSock, IPPROTO_TCP, TCP_KEEPCNT, &count, &len));
}

void Socket::makeSockAddr(sockaddr_in& addr, const char* ip, u16 port) {
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (ip != nullptr) inet_pton(AF_INET, ip, &addr.sin_addr);
}

void Socket::sockAddrToText(const sockaddr_in& addr, char* text, u16& port) {
    char buf[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof(buf));
    if (text != nullptr) memcpy(text, buf, 16);
    port = ntohs(addr.sin_port);
}

int Socket::getIfConf(std::vector<IFCONF_T>& list) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        static ErrnoRepeats s_repeats;
        logErrno(s_repeats, "getIfConf", __LINE__, errno);
        return -1;
    }
    // Room for 10 interface requests (32 bytes each on the 32-bit board).
    ifreq reqs[10];
    ifconf conf;
    memset(reqs, 0, sizeof(reqs));
    conf.ifc_len = sizeof(reqs);
    conf.ifc_req = reqs;
    if (ioctl(fd, SIOCGIFCONF, &conf) != 0) {
        LOGD("Error:(%s)   ioctl IFCONF\n", strerror(errno));
        ::close(fd);
        return 0;
    }
    const int count = conf.ifc_len / static_cast<int>(sizeof(ifreq));
    for (int i = 0; i < count && i < 10; ++i) {
        const ifreq& entry = reqs[i];
        if (entry.ifr_addr.sa_family != AF_INET) continue;
        IFCONF_T rec;
        memset(&rec, 0, sizeof(rec));
        snprintf(rec.name, sizeof(rec.name), "%.*s", static_cast<int>(IFNAMSIZ), entry.ifr_name);
        const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(&entry.ifr_addr);
        rec.address = sin->sin_addr.s_addr;
        inet_ntop(AF_INET, &sin->sin_addr, rec.addressText, sizeof(rec.addressText));

        ifreq q;
        memset(&q, 0, sizeof(q));
        memcpy(q.ifr_name, entry.ifr_name, IFNAMSIZ);
        if (ioctl(fd, SIOCGIFNETMASK, &q) == 0) {
            const sockaddr_in* mask = reinterpret_cast<const sockaddr_in*>(&q.ifr_netmask);
            rec.netmask = mask->sin_addr.s_addr;
            inet_ntop(AF_INET, &mask->sin_addr, rec.netmaskText, sizeof(rec.netmaskText));
        } else {
            LOGD("Error: %d, cannot get mask\n", errno);
        }
        memset(&q, 0, sizeof(q));
        memcpy(q.ifr_name, entry.ifr_name, IFNAMSIZ);
        if (ioctl(fd, SIOCGIFMTU, &q) == 0) {
            rec.mtu = q.ifr_mtu;
        } else {
            LOGD("Error: %d, cannot get MTU\n", errno);
        }
        memset(&q, 0, sizeof(q));
        memcpy(q.ifr_name, entry.ifr_name, IFNAMSIZ);
        if (ioctl(fd, SIOCGIFHWADDR, &q) == 0) {
            memcpy(rec.hwAddr, q.ifr_hwaddr.sa_data, sizeof(rec.hwAddr));
            snprintf(rec.hwAddrText, sizeof(rec.hwAddrText), "%02x:%02x:%02x:%02x:%02x:%02x",
                     rec.hwAddr[0], rec.hwAddr[1], rec.hwAddr[2], rec.hwAddr[3], rec.hwAddr[4],
                     rec.hwAddr[5]);
        } else {
            LOGD("Error: %d, cannot get SIOCGIFHWADDR\n", errno);
        }
        list.push_back(rec);
    }
    ::close(fd);
    return 0;
}

int Socket::checkError(int ret) {
    if (ret == 0) return ret;
    const int err = errno;
    for (const ErrnoText& e : kOptTexts) {
        if (e.err == err) {
            Log::print(LOG_TAG, __LINE__, "checkError", LOG_DEBUG, "%s", e.text);
            break;
        }
    }
    Log::print(LOG_TAG, __LINE__, "checkError", LOG_DEBUG, "nRet:%d  errno:%d\n", ret, err);
    return ret;
}
