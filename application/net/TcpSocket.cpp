// Creates, accepts, polls and sizes the buffers of TCP sockets over the descriptor held in
// m_nSock, where -1 means that there is none. Buffer requests are clamped to the kernel's limits
// from /proc before they reach the Socket base class. Those limits are cached per process, one
// cache for each direction, and read again once REFRESH_MS has passed. Accepting prefers accept4
// and falls back to plain accept, telling the caller whether the new socket is non-blocking
// already.
#define LOG_TAG "TcpSocket"

#include "TcpSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "Assert.h"
#include "File.h"
#include "Log.h"
#include "LogRepeat.h"
#include "Utils.h"

namespace {

const char* const kRmemPath = "/proc/sys/net/ipv4/tcp_rmem";
const char* const kWmemPath = "/proc/sys/net/ipv4/tcp_wmem";
// Room for three 32-bit numbers: at most 10 digits each, two separators and a newline make 33
// characters.
const u32 kLimitsTextSize = 64;

// The steady clock does not jump when the wall clock is set, so the age of the cached limits stays
// right.
i64 nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Built on first use and shared by all sockets and threads; get() takes the lock.
TcpBufLimits& rmemLimits() {
    static TcpBufLimits s_limits(kRmemPath);
    return s_limits;
}

TcpBufLimits& wmemLimits() {
    static TcpBufLimits s_limits(kWmemPath);
    return s_limits;
}

}  // namespace

// Returns false, with min and max untouched, while the limits are unknown. A failed read is cached
// like a good one, so a missing file is tried once per interval and not on every call.
bool TcpBufLimits::get(i64 nowMs, u32& min, u32& max) {
    std::lock_guard<std::mutex> lk(m_mtx);
    if (!m_bRead || nowMs - m_nReadMs >= REFRESH_MS) {
        // Read into locals: a parse that stops halfway must not overwrite the stored pair.
        u32 def = 0;
        u32 lo = 0;
        u32 hi = 0;
        m_bValid =
            File::access(m_pPath, F_OK) == 0 && TcpSocket::readBufLimits(m_pPath, lo, def, hi);
        if (m_bValid) {
            m_nMin = lo;
            m_nMax = hi;
        }
        m_bRead = true;
        m_nReadMs = nowMs;
    }
    if (!m_bValid) return false;
    min = m_nMin;
    max = m_nMax;
    return true;
}

int TcpSocket::create() {
    // On false some outputs may have been written already, so they count only when all three
    // numbers were parsed.
    if (m_nSock != -1) return -1;
    // Close-on-exec, as every descriptor of the service: a child started by the service (a
    // shell command, the tracer) must not inherit the listener or a client's socket.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOGD("socket(%d)", fd);
        perror("socket error.");
        return -1;
    }
    // Reached only when no descriptor was held, so none is overwritten and leaked.
    m_nSock = fd;
    return 0;
}

int TcpSocket::listen(int backlog) {
    if (m_nSock == -1) return -1;
    if (::listen(m_nSock, backlog) != 0) {
        perror("listen error.");
        return -1;
    }
    return 0;
}

int TcpSocket::accept(TcpSocket& client) {
    if (m_nSock == -1) return -1;
    int fd = ::accept(m_nSock, nullptr, nullptr);
    client.m_nSock = fd;
    if (fd >= 0) {
        // No accept4 on this kernel: close-on-exec set right after.
        setCloseOnExec(fd);
        return 0;
    }
    client.m_nSock = -1;
    // An interrupted accept returns 0 with an invalid client: callers must check isValid() before
    // using it. On -1, errno is still the one accept left.
    return (errno == EINTR) ? 0 : -1;
}

int TcpSocket::accept(TcpSocket& client, bool& nonBlocking) {
    sockaddr_in peer{};
    return accept(client, nonBlocking, peer);
}

// nonBlocking becomes true only through accept4; otherwise the caller has to set the mode itself.
// As in the plain overload, 0 may come with an invalid client after a signal.
int TcpSocket::accept(TcpSocket& client, bool& nonBlocking, sockaddr_in& peer) {
    nonBlocking = false;
    socklen_t peerLen = sizeof(peer);
#if defined(SOCK_NONBLOCK)
    // A kernel without accept4 says so once; from then on the plain call is used.
    static std::atomic<bool> s_bNoAccept4{false};
    if (m_nSock != -1 && !s_bNoAccept4.load(std::memory_order_relaxed)) {
        const int fd = ::accept4(m_nSock, reinterpret_cast<sockaddr*>(&peer), &peerLen,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            client.m_nSock = fd;
            nonBlocking = true;
            return 0;
        }
        if (errno != ENOSYS) {
            client.m_nSock = -1;
            return (errno == EINTR) ? 0 : -1;
        }
        // Falls through to the plain accept below, so the pending connection is still taken in
        // this same call. Relaxed order is enough: a thread that misses the flag merely makes one
        // more failing accept4 call.
        s_bNoAccept4.store(true, std::memory_order_relaxed);
    }
#endif
    if (m_nSock == -1) return -1;
    const int fd = ::accept(m_nSock, reinterpret_cast<sockaddr*>(&peer), &peerLen);
    client.m_nSock = fd;
    if (fd >= 0) {
        // No accept4 on this kernel: close-on-exec set right after.
        setCloseOnExec(fd);
        return 0;
    }
    client.m_nSock = -1;
    return (errno == EINTR) ? 0 : -1;
}

// Returns a bit mask: input and output room together give 1 | 2 = 3, a hang-up alone 1, an error
// alone 3. The value 4 means urgent data alone, but also no socket or a failed poll.
int TcpSocket::checkStatus() {
    if (m_nSock == -1) return 4;
    // One poll with a zero time-out; the bits are those a select would report: readable for
    // input, hang-up or error, writable for output room or error, exceptional for urgent data.
    const int revents = pollFd(m_nSock, POLLIN | POLLOUT | POLLPRI, 0);
    if (revents < 0 || (revents & POLLNVAL)) return 4;
    int bits = 0;
    if (revents & (POLLIN | POLLHUP | POLLERR)) bits |= 1;
    if (revents & (POLLOUT | POLLERR)) bits |= 2;
    if (revents & POLLPRI) bits |= 4;
    return bits;
}

int TcpSocket::correctBufSize(int size, u32 min, u32 max) {
    // Compared as 64-bit signed values: against a u32, a size of -1 would turn into 4294967295 and
    // be cut to max, whereas here it is raised to min.
    const i64 s = size;
    if (s < static_cast<i64>(min)) return static_cast<int>(min);
    if (s > static_cast<i64>(max)) return static_cast<int>(max);
    return size;
}

bool TcpSocket::readBufLimits(const char* path, u32& min, u32& def, u32& max) {
    File file;
    if (file.open(path, FILE_MODE_READ) != 0) return false;
    char text[kLimitsTextSize + 1] = {0};
    const u32 n = file.read(text, kLimitsTextSize);
    file.close();
    // The buffer is one byte longer than the longest read, so the terminator fits even when n is
    // 64.
    text[n] = '\0';
    return sscanf(text, "%u %u %u", &min, &def, &max) == 3;
}

// Reads the given limits file on every call, without the cache that setOptRcvBuf and setOptSndBuf
// go through.
int TcpSocket::setOptBufLimited(bool recv, int size, const char* limitsPath) {
    u32 min = 0;
    u32 def = 0;
    u32 max = 0;
    const bool known =
        File::access(limitsPath, F_OK) == 0 && readBufLimits(limitsPath, min, def, max);
    return setOptBufCorrected(recv, size, known, min, max);
}

int TcpSocket::setOptBufCorrected(bool recv, int size, bool known, u32 min, u32 max) {
    // Without known limits the size goes to the kernel as it was asked for. The Socket:: prefix
    // matters here and below: the unqualified names are this class's own setters, which call this
    // method and would recurse.
    if (!known) return recv ? Socket::setOptRcvBuf(size) : Socket::setOptSndBuf(size);
    // A corrected size is logged but is not a failure. With limits 4096 to 65536, a receive size
    // of 0 becomes 4096 and logs through s_corrected[0][0], and 100000 becomes 65536 and logs
    // through s_corrected[0][1].
    int value = correctBufSize(size, min, max);
    if (value != size) {
        // Every accepted connection of a server asks for the same size: written once per
        // interval for each buffer and limit (receive or send, raised to the minimum or cut to
        // the maximum).
        static LogRepeat s_corrected[2][2];
        s_corrected[recv ? 0 : 1][value > size ? 0 : 1].print(
            LOG_TAG, __LINE__, recv ? "setOptRcvBuf" : "setOptSndBuf", LOG_ERROR,
            recv ? "tcp socket set recv buffer size error, min:%u max:%u  invalid:%d, "
                   "correct to %u\n"
                 : "tcp socket set send buffer size error, min:%u max:%u  invalid:%d, "
                   "correct to %u\n",
            min, max, size, static_cast<u32>(value));
    }
    return recv ? Socket::setOptRcvBuf(value) : Socket::setOptSndBuf(value);
}

int TcpSocket::setOptRcvBuf(int size) {
    u32 min = 0;
    u32 max = 0;
    const bool known = rmemLimits().get(nowMs(), min, max);
    return setOptBufCorrected(true, size, known, min, max);
}

int TcpSocket::setOptSndBuf(int size) {
    u32 min = 0;
    u32 max = 0;
    const bool known = wmemLimits().get(nowMs(), min, max);
    return setOptBufCorrected(false, size, known, min, max);
}

void TcpSocket::printCurOpts() {
    if (m_nSock == -1) return;
    bool bReuse = false;
    bool bLingerOnOff = false;
    int nLinger = 0;
    int nSndTimeO = 0;
    int nRcvTimeO = 0;
    int nSndBuf = 0;
    int nRcvBuf = 0;
    bool bBlock = false;
    FATAL_ASSERT(0 == getOptReuseAddr(bReuse));
    FATAL_ASSERT(0 == getOptLinger(bLingerOnOff, nLinger));
    FATAL_ASSERT(0 == getOptSndTimeO(nSndTimeO));
    FATAL_ASSERT(0 == getOptRcvTimeO(nRcvTimeO));
    FATAL_ASSERT(0 == getOptSndBuf(nSndBuf));
    FATAL_ASSERT(0 == getOptRcvBuf(nRcvBuf));
    FATAL_ASSERT(0 == getOptBlock(bBlock));
    InetAddr local;
    InetAddr remote;
    // Neither address result is checked, unlike the options above: a listener has no peer, and its
    // options are still printed.
    getLocalAddr(local);
    getRemoteAddr(remote);
    LOGD("*****************  socket:%d option display  ***************** \n", m_nSock);
    LOGD("* getsockname IP:%s port:%d \n", local.text, local.port);
    LOGD("* getpeername IP:%s port:%d \n", remote.text, remote.port);
    LOGD("* bReuse:%d \n", bReuse);
    LOGD("* bLingerOnOff:%d nLinger:%d(s) \n", bLingerOnOff, nLinger);
    LOGD("* nSndTimeO:%d(ms)\n", nSndTimeO);
    LOGD("* nRcvTimeO:%d(ms)\n", nRcvTimeO);
    LOGD("* nSndBuf:%d remain:%d\n", nSndBuf, 0);
    LOGD("* nRcvBuf:%d remain:%d\n", nRcvBuf, 0);
    LOGD("* bBlock:%d \n", bBlock);
    LOGD("************************************************************** \n");
}
