// Socket and TcpSocket on real loopback sockets and socketpairs: transfers and their results,
// the errno texts, options, addresses, the corrected buffer sizes, the option dump and the
// interface list.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "NetTestUtil.h"
#include "TcpSocket.h"
#include "Time.h"

namespace {

// Runs the socket wrappers against real kernel objects, so the expected values are what the system
// itself answers. Each test builds its own loopback connection, socket pair or temporary file,
// drives the wrapper over that descriptor and checks return codes, out values and captured log
// lines. SetUp fixes the log prefix to level and function name, which the compared texts contain.
// Descriptors and temporary paths are mostly closed or removed by hand at the end of a test, after
// its checks. The signal tests also change a process-wide handler and put the old one back once
// their thread has been joined.
class SocketTest : public ::testing::Test {
protected:
    void SetUp() override { quietLogger(LOG_FLAG_LEVEL | LOG_FLAG_FUNC); }
};

// Transfers, bind, connect, listen and accept give -1 without a descriptor, while close and
// shutdown count as done and give 0. The capture opened first spans all the calls, so its size of
// 0 at the end shows that none of them logged.
TEST_F(SocketTest, EveryOperationWithoutDescriptorFailsSilently) {
    LogCapture log;
    Socket s;
    char buf[8] = {0};
    u32 n = 7;
    u32 size = 4;
    // Each call is paired with its name so that one loop can run them all and a failure message
    // says which one it was.
    const std::vector<std::pair<const char*, std::function<int()>>> ops = {
        {"read", [&] { return s.read(buf, &size, &n); }},
        {"readE", [&] { return s.readE(buf, &size); }},
        {"readTimeOut", [&] { return s.readTimeOut(buf, 4, Time(0, 1000)); }},
        {"write", [&] { return s.write(buf, 4, &n); }},
        {"writeE", [&] { return s.writeE(buf, 4); }},
        {"writeTimeOut", [&] { return s.writeTimeOut(buf, 4, Time(0, 1000)); }},
        {"bind", [&] { return s.bind(nullptr, 0); }},
        {"connect", [&] { return s.connect("127.0.0.1", 1); }},
    };
    for (const auto& op : ops) EXPECT_EQ(-1, op.second()) << op.first;
    TcpSocket t;
    TcpSocket other;
    EXPECT_EQ(-1, t.listen(5));
    EXPECT_EQ(-1, t.accept(other));
    EXPECT_EQ(4, t.checkStatus());
    EXPECT_EQ(0, s.close());
    EXPECT_EQ(0, s.shutdown(SHUT_RDWR));
    EXPECT_FALSE(s.isValid());
    EXPECT_EQ(0u, log.size());
}

TEST_F(SocketTest, ZeroLengthWritesSucceed) {
    SocketPair sp;
    Socket s(sp.fds[0]);
    // Starts at a value that is not the expected one, so the 0 checked below proves that write
    // stored the count itself.
    u32 sent = 9;
    EXPECT_EQ(0, s.write("x", 0, &sent));
    EXPECT_EQ(0u, sent);
    EXPECT_EQ(0, s.writeE("x", 0));
    EXPECT_EQ(0, s.writeTimeOut("x", 0, Time(0, 1000)));
}

// An empty non-blocking socket is not an error: read returns 0 with a count of 0. A closed peer
// gives -1 instead, so a caller can tell the two apart by the return value.
TEST_F(SocketTest, NonBlockingReadWithoutDataGivesZeroBytes) {
    LogCapture log;
    SocketPair sp;
    Socket s(sp.fds[0]);
    ASSERT_EQ(0, s.setOptBlock(false));
    char buf[16];
    u32 cap = sizeof(buf);
    u32 got = 5;
    EXPECT_EQ(0, s.read(buf, &cap, &got));
    EXPECT_EQ(0u, got);
    EXPECT_EQ(0u, log.size());
}

TEST_F(SocketTest, ReadTimeOutGivesUpAfterTheTimeOutWithoutLogging) {
    LogCapture log;
    SocketPair sp;
    Socket s(sp.fds[0]);
    ASSERT_EQ(0, s.setOptBlock(false));
    char buf[16];
    const auto t0 = std::chrono::steady_clock::now();
    // Time takes seconds and microseconds, so 50000 is 50 ms. The socket stays empty throughout,
    // so the call can only end by its time-out; the measured time must be at least 50 and below 95
    // ms.
    EXPECT_EQ(-1, s.readTimeOut(buf, sizeof(buf), Time(0, 50000)));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_GE(ms, 50);
    EXPECT_LT(ms, 50 + 5 + 40);  // one retry step plus scheduling slack
    EXPECT_EQ(0u, log.size());
}

TEST_F(SocketTest, PeerClosedIsFailureFromEveryReadWithoutText) {
    LogCapture log;
    SocketPair sp;
    Socket s(sp.fds[0]);
    close(sp.fds[1]);
    // The number just closed may be handed out again by the system, so the pair must not keep it.
    sp.fds[1] = -1;
    char buf[16];
    u32 cap = sizeof(buf);
    u32 got = 0;
    u32 size = 4;
    EXPECT_EQ(-1, s.read(buf, &cap, &got));
    EXPECT_EQ(-1, s.readE(buf, &size));
    // The one second is never used up for nothing: end of stream is a failure at once, even though
    // time is left.
    EXPECT_EQ(-1, s.readTimeOut(buf, 4, Time(1, 0)));
    EXPECT_EQ(0u, log.size());
}

TEST_F(SocketTest, ExactTransfersMoveEveryByteInPieces) {
    SocketPair sp;
    Socket a(sp.fds[0]);
    Socket b(sp.fds[1]);
    ASSERT_EQ(0, a.setOptBlock(false));
    ASSERT_EQ(0, b.setOptBlock(false));
    std::string data(300000, '\0');
    // The pattern starts 3, 10, 17 and repeats only after 256 bytes, since 7 and 256 share no
    // factor. Pieces that are lost, doubled or swapped therefore show up in the final comparison
    // unless they are shifted by a multiple of 256.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    std::string got(data.size(), '\0');
    std::atomic<int> readRet{1};
    // The reader has to run beside the writer: 300000 bytes may not fit into the socket buffers,
    // and an exact write cannot finish until somebody drains them.
    std::thread reader([&] {
        // The reader splits the data at 150000 and the writer at 100000, so the first read needs
        // bytes from both writes and message borders cannot hide an error.
        const u32 half = static_cast<u32>(data.size() / 2);
        u32 rest = static_cast<u32>(data.size()) - half;
        int r1 = b.readE(&got[0], &half);
        // Safe to read into the string from here because the main thread looks at it only after
        // join.
        int r2 = b.readTimeOut(&got[half], rest, Time(5, 0));
        readRet = (r1 == 0 && r2 == 0) ? 0 : -1;
    });
    EXPECT_EQ(0, a.writeE(data.data(), static_cast<u32>(data.size() / 3)));
    EXPECT_EQ(0, a.writeTimeOut(data.data() + data.size() / 3,
                                static_cast<u32>(data.size() - data.size() / 3), Time(5, 0)));
    reader.join();
    EXPECT_EQ(0, readRet.load());
    EXPECT_TRUE(got == data);
}

TEST_F(SocketTest, WriteOnFullNonBlockingSocketSendsPartOrNothing) {
    SocketPair sp;
    Socket a(sp.fds[0]);
    ASSERT_EQ(0, a.setOptBlock(false));
    // A small send buffer makes sure that the 1 MiB chunk cannot fit, so the first write must stop
    // part way.
    ASSERT_EQ(0, a.Socket::setOptSndBuf(4096));
    std::string chunk(1 << 20, 'z');
    u32 sent = 0;
    ASSERT_EQ(0, a.write(chunk.data(), static_cast<u32>(chunk.size()), &sent));
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, chunk.size());
    // Nobody reads the other end, so the buffer is still full. The result is again 0 and the old
    // count must be overwritten with 0: would-block is reported through the count, not as a
    // failure.
    ASSERT_EQ(0, a.write(chunk.data(), static_cast<u32>(chunk.size()), &sent));
    EXPECT_EQ(0u, sent);
}

// Failures that the kernel can be made to report, with the text and level they log.
TEST_F(SocketTest, FailuresAreExplainedWithTheErrnoTable) {
    // One failing call with the complete log line and the level it must produce. The callable
    // refers to descriptors prepared below, which must stay open until the loop has run.
    struct Case {
        const char* name;
        std::function<int()> run;
        std::string line;
        u32 level;
    };
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    // The read end of a pipe is an open descriptor but no socket, which gives ENOTSOCK rather than
    // a bad descriptor error.
    Socket notSocket(pipeFds[0]);

    auto reset = tcpPair();
    ASSERT_GE(reset.first, 0);
    linger l = {1, 0};
    setsockopt(reset.second, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(reset.second);  // an abortive close: the peer gets a reset
    Socket resetSock(reset.first);
    // The reset travels through the network stack. Without this wait the read could come too
    // early, find nothing and return 0 instead of -1.
    ASSERT_TRUE(waitFor([&] { return resetSock.waitRead(0, 0); }));

    SocketPair shut;
    Socket shutSock(shut.fds[0]);
    // Only the sending side of our own end is shut, and the peer stays open, so EPIPE comes from
    // the local shutdown.
    shutdown(shut.fds[0], SHUT_WR);

    TcpSocket unbound;
    // Created but neither bound nor connected. The bind case fails and leaves it that way, so the
    // later request for the remote address still meets an unconnected socket.
    ASSERT_EQ(0, unbound.create());

    char buf[16];
    u32 cap = sizeof(buf);
    u32 n = 0;
    InetAddr addr;
    const std::vector<Case> cases = {
        {"ENOTSOCK", [&] { return notSocket.read(buf, &cap, &n); },
         "[error] [read] ENOTSOCK The file descriptor sockfd does not refer to a socket.\n",
         LOG_ERROR},
        {"ECONNRESET", [&] { return resetSock.read(buf, &cap, &n); },
         "[warn ] [read] ECONNRESET:Connection reset by peer.\n", LOG_WARN},
        {"EPIPE", [&] { return shutSock.writeE("abc", 3); },
         "[error] [writeE] EPIPE The local end has been shut down on a connection oriented "
         "socket.  In this case, the process will also receive  a  SIGPIPE  unless MSG_NOSIGNAL "
         "is set.\n",
         LOG_ERROR},
        {"EADDRNOTAVAIL", [&] { return unbound.bind("192.0.2.254", 0); },
         "[error] [bind] Unknow socket error.\n", LOG_ERROR},
        {"ENOTCONN", [&] { return unbound.getRemoteAddr(addr); },
         "[error] [getRemoteSockAddr] ENOTCONN The socket is not connected, and no target has "
         "been given.\n",
         LOG_ERROR},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case keeps the count at one line per failure. Each call is run
        // once only, because the kernel hands out a pending reset once and the next read would see
        // end of stream.
        LogCapture log;
        EXPECT_EQ(-1, c.run()) << c.name;
        auto lines = log.lines();
        ASSERT_EQ(1u, lines.size()) << c.name;
        EXPECT_EQ(c.line, lines[0].text) << c.name;
        EXPECT_EQ(c.level, lines[0].level) << c.name;
    }
    unbound.close();
    close(pipeFds[0]);
    close(pipeFds[1]);
    close(reset.first);
}

TEST_F(SocketTest, FailedOptionCallIsExplainedAtDebugLevel) {
    LogCapture log;
    Socket s(1000);  // not an open descriptor
    bool reuse = true;
    EXPECT_EQ(-1, s.getOptReuseAddr(reuse));
    auto lines = log.lines();
    // A failed option call logs two lines: first the explanation, then the raw return value with
    // errno, here 9 for EBADF.
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("[debug] [checkError] The argument sockfd is not a valid descriptor.\n",
              lines[0].text);
    EXPECT_EQ("[debug] [checkError] nRet:-1  errno:9\n", lines[1].text);
    EXPECT_EQ(static_cast<u32>(LOG_DEBUG), lines[1].level);
}

TEST_F(SocketTest, OptionsRoundTrip) {
    auto tcp = tcpPair();
    ASSERT_GE(tcp.first, 0);
    TcpSocket s(tcp.first);
    bool b = false;
    int v = 0;
    int secs = 0;

    ASSERT_EQ(0, s.setOptReuseAddr(true));
    ASSERT_EQ(0, s.getOptReuseAddr(b));
    EXPECT_TRUE(b);
    ASSERT_EQ(0, s.setOptLinger(true, 7));
    ASSERT_EQ(0, s.getOptLinger(b, secs));
    EXPECT_TRUE(b);
    EXPECT_EQ(7, secs);
    // Milliseconds travel as a timeval: whole seconds and the rest.
    for (int ms : {0, 1, 999, 1500, 61001}) {
        // 1500 becomes 1 s and 500000 us, 61001 becomes 61 s and 1000 us. With a 4 ms kernel tick
        // a request of 1 reads back as 4, hence a range instead of equality; 0 means no time-out.
        ASSERT_EQ(0, s.setOptSndTimeO(ms));
        ASSERT_EQ(0, s.getOptSndTimeO(v));
        EXPECT_GE(v, ms);
        EXPECT_LE(v, ms + 10);  // the kernel rounds up to its clock tick
        ASSERT_EQ(0, s.setOptRcvTimeO(ms));
        ASSERT_EQ(0, s.getOptRcvTimeO(v));
        EXPECT_GE(v, ms);
        EXPECT_LE(v, ms + 10);
    }
    ASSERT_EQ(0, s.setOptTTL(33));
    ASSERT_EQ(0, s.getOptTTL(v));
    EXPECT_EQ(33, v);
    ASSERT_EQ(0, s.setOptBlock(false));
    ASSERT_EQ(0, s.getOptBlock(b));
    EXPECT_FALSE(b);
    ASSERT_EQ(0, s.setOptBlock(true));
    ASSERT_EQ(0, s.getOptBlock(b));
    EXPECT_TRUE(b);
    // The first number is the idle time and the last one the probe count. Both are read back with
    // plain getsockopt below, past the wrapper, so swapped arguments would be noticed.
    ASSERT_EQ(0, s.setOptKeepAlive(true, 5, 1, 2));
    socklen_t len = sizeof(v);
    getsockopt(tcp.first, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len);
    EXPECT_EQ(5, v);
    getsockopt(tcp.first, IPPROTO_TCP, TCP_KEEPCNT, &v, &len);
    EXPECT_EQ(2, v);
    close(tcp.first);
    close(tcp.second);
}

TEST_F(SocketTest, BindAndAddresses) {
    TcpSocket any;
    ASSERT_EQ(0, any.create());
    // A null address binds to all interfaces, and port 0 lets the kernel choose a free one, which
    // getLocalAddr then has to report.
    ASSERT_EQ(0, any.bind(nullptr, 0));
    InetAddr a;
    ASSERT_EQ(0, any.getLocalAddr(a));
    EXPECT_EQ(0u, a.address);
    EXPECT_STREQ("0.0.0.0", a.text);
    EXPECT_NE(0, a.port);
    any.close();

    TcpSocket server;
    ASSERT_EQ(0, server.create());
    ASSERT_EQ(0, server.bind("127.0.0.1", 0));
    ASSERT_EQ(0, server.listen(20));
    InetAddr listenAddr;
    ASSERT_EQ(0, server.getLocalAddr(listenAddr));
    // INADDR_LOOPBACK is in host byte order, so this also fixes the byte order of
    // InetAddr::address.
    EXPECT_EQ(INADDR_LOOPBACK, listenAddr.address);
    EXPECT_STREQ("127.0.0.1", listenAddr.text);

    TcpSocket client;
    ASSERT_EQ(0, client.create());
    // A null address is refused for connect, although bind accepts it. The refused call leaves the
    // socket usable, as the next line connects with it.
    EXPECT_EQ(-1, client.connect(nullptr, listenAddr.port));
    // Connect and accept can follow each other in one thread because the kernel completes the
    // connection into the listen queue before accept is called.
    ASSERT_EQ(0, client.connect("127.0.0.1", listenAddr.port));
    TcpSocket accepted;
    ASSERT_EQ(0, server.accept(accepted));
    ASSERT_TRUE(accepted.isValid());
    InetAddr peer;
    InetAddr local;
    ASSERT_EQ(0, accepted.getRemoteAddr(peer));
    ASSERT_EQ(0, client.getLocalAddr(local));
    EXPECT_EQ(local.port, peer.port);
    // port is in host order while sin_port inside the raw address stays in network order.
    EXPECT_EQ(ntohs(peer.sockAddr.sin_port), peer.port);

    sockaddr_in sa;
    Socket::makeSockAddr(sa, "10.1.2.3", 8001);
    char text[16];
    u16 port = 0;
    Socket::sockAddrToText(sa, text, port);
    EXPECT_STREQ("10.1.2.3", text);
    EXPECT_EQ(8001, port);
    // Each part of the dotted text is one byte from the top: 10, 1, 2, 3 gives 0A 01 02 03.
    EXPECT_EQ(0x0A010203u, InetAddr(sa).address);

    TcpSocket copy(accepted);
    EXPECT_TRUE(copy == accepted);
    EXPECT_TRUE(client < accepted || client > accepted);
    accepted.close();
    client.close();
    server.close();
}

TEST_F(SocketTest, CreateTwiceKeepsTheDescriptor) {
    TcpSocket s;
    ASSERT_EQ(0, s.create());
    const int fd = s.getFd();
    // A second create must fail without replacing the descriptor, as the first one would otherwise
    // leak. Closing twice, in contrast, is fine and gives 0 both times.
    EXPECT_EQ(-1, s.create());
    EXPECT_EQ(fd, s.getFd());
    s.close();
    EXPECT_EQ(0, s.close());
}

// Does nothing, but has to exist: the default action of SIGUSR1 ends the process, and an ignored
// signal would not interrupt a blocked call.
void onTestSignal(int) {}

// An interrupted accept returns 0 with an invalid socket. Callers must therefore test isValid and
// not rely on the return code alone.
TEST_F(SocketTest, AcceptInterruptedBySignalLeavesTheSocketInvalid) {
    struct sigaction sa;
    struct sigaction old;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onTestSignal;  // no SA_RESTART: accept returns EINTR
    sigaction(SIGUSR1, &sa, &old);
    TcpSocket server;
    ASSERT_EQ(0, server.create());
    ASSERT_EQ(0, server.bind("127.0.0.1", 0));
    ASSERT_EQ(0, server.listen(20));
    std::atomic<bool> done{false};
    // ret and valid start at values the test does not expect, so results that were never stored
    // make it fail.
    std::atomic<int> ret{-2};
    std::atomic<bool> valid{true};
    std::atomic<bool> started{false};
    std::thread t([&] {
        started = true;
        TcpSocket out;
        ret = server.accept(out);
        valid = out.isValid();
        done = true;
    });
    ASSERT_TRUE(waitFor([&] { return started.load(); }));
    const pthread_t handle = t.native_handle();
    EXPECT_TRUE(waitFor([&] {
        // A signal that lands before the thread blocks in accept has no effect on it, so it is
        // sent again on each poll until the call has returned. The handle stays valid because join
        // comes later.
        if (!done.load()) pthread_kill(handle, SIGUSR1);
        return done.load();
    }));
    t.join();
    EXPECT_EQ(0, ret.load());
    EXPECT_FALSE(valid.load());
    server.close();
    sigaction(SIGUSR1, &old, nullptr);
}

// A vectored write that a signal interrupts before any byte moved is retried, not reported as
// would-block with nothing sent (an edge-triggered caller would then wait for an EPOLLOUT edge
// that a socket with free space never raises).
TEST_F(SocketTest, WriteVInterruptedBySignalIsRetried) {
    struct sigaction sa;
    struct sigaction old;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onTestSignal;  // no SA_RESTART: a blocked sendmsg returns EINTR
    sigaction(SIGUSR1, &sa, &old);
    SocketPair sp;
    sp.setNonBlocking(0);
    char fill[4096];
    memset(fill, 'f', sizeof(fill));
    // Fills the send buffer until write would block. The loop limit only keeps the test from
    // running on forever.
    for (u32 i = 0; i < 100000 && ::write(sp.fds[0], fill, sizeof(fill)) > 0; ++i) {
    }
    fcntl(sp.fds[0], F_SETFL, fcntl(sp.fds[0], F_GETFL) & ~O_NONBLOCK);  // the writer blocks
    // The duplicate shares the file status flags with the original, so it is blocking too, but it
    // can be closed on its own.
    TcpSocket s(dup(sp.fds[0]));
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::atomic<int> ret{-2};
    std::atomic<u32> sent{0};
    std::thread t([&] {
        started = true;
        iovec iov{fill, sizeof(fill)};
        u32 n = 0;
        ret = s.writeV(&iov, 1, &n);
        sent = n;
        done = true;
    });
    ASSERT_TRUE(waitFor([&] { return started.load(); }));
    const pthread_t handle = t.native_handle();
    // The buffer is full during these signals, so writeV can only come back here by giving up.
    // Repeating them covers the time before the thread has reached the blocked call.
    for (u32 i = 0; i < 20 && !done.load(); ++i) {
        pthread_kill(handle, SIGUSR1);
        waitFor([&] { return done.load(); }, 20);
    }
    // Makes the draining reads below stop at an empty socket instead of blocking.
    sp.setNonBlocking(1);
    // Draining frees space, which lets the retried write go through. Had the interruption ended
    // the call, it would have stored a count of 0 and failed the last check.
    EXPECT_TRUE(waitFor([&] {
        char sink[65536];
        while (::read(sp.fds[1], sink, sizeof(sink)) > 0) {
        }
        return done.load();
    }));
    t.join();
    EXPECT_EQ(0, ret.load());
    EXPECT_GT(sent.load(), 0u);
    s.close();
    sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(SocketTest, StatusAndReadiness) {
    SocketPair sp;
    TcpSocket s(sp.fds[0]);
    // An open connection with nothing to read has status 2, and waiting data makes it 3. Without a
    // descriptor the status is 4, as the first test shows.
    EXPECT_EQ(2, s.checkStatus());
    EXPECT_FALSE(s.waitRead(0, 0));
    EXPECT_TRUE(s.waitWrite(0, 0));
    ASSERT_EQ(1, ::write(sp.fds[1], "x", 1));
    EXPECT_EQ(3, s.checkStatus());
    EXPECT_TRUE(s.waitRead(1, 0));
}

// The setter against a limits file of our own.
class LimitedSocket : public TcpSocket {
public:
    // The using-declaration below makes the setter public here, so tests can pass the path of the
    // limits file.
    explicit LimitedSocket(int fd) : TcpSocket(fd) {}
    using TcpSocket::setOptBufLimited;
};

// Returns the path of a new, uniquely named file, or an empty string if it could not be created.
// The caller has to unlink it.
std::string writeLimits(const char* text) {
    char path[] = "/tmp/netlimitsXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    ssize_t n = ::write(fd, text, strlen(text));
    (void)n;
    close(fd);
    return path;
}

// What the kernel reports after a plain setsockopt of size.
int kernelSndBufFor(int size) {
    // Linux stores double the requested size and applies its own bounds, so the number read back
    // is not the number set. Tests compare with this result instead of with a constant.
    SocketPair sp;
    Socket s(sp.fds[0]);
    s.Socket::setOptSndBuf(size);
    int v = 0;
    s.getOptSndBuf(v);
    return v;
}

TEST_F(SocketTest, BufferSizesAreCorrectedToTheKernelLimits) {
    // The numbers are minimum, default and maximum. Only the outer two bound a request; this file
    // separates them with tabs and the refresh test with blanks, and both must parse.
    const std::string limits = writeLimits("8192\t16384\t20000\n");
    ASSERT_FALSE(limits.empty());
    struct Case {
        int request;
        int set;
        const char* line;  // null: no correction logged
    };
    // One request below, one above, one inside and one on each bound. Both bounds are allowed
    // values: 8192 and 20000 pass without a log line.
    const Case cases[] = {
        {1000, 8192,
         "[error] [setOptSndBuf] tcp socket set send buffer size error, min:8192 max:20000  "
         "invalid:1000, correct to 8192\n"},
        {100000, 20000,
         "[error] [setOptSndBuf] tcp socket set send buffer size error, min:8192 max:20000  "
         "invalid:100000, correct to 20000\n"},
        {8192, 8192, nullptr},
        {12000, 12000, nullptr},
        {20000, 20000, nullptr},
    };
    for (const Case& c : cases) {
        LogCapture log;
        SocketPair sp;
        LimitedSocket s(sp.fds[0]);
        // false selects the send buffer. A corrected size still returns 0, so the log line is the
        // only sign that the request was changed.
        EXPECT_EQ(0, s.setOptBufLimited(false, c.request, limits.c_str())) << c.request;
        int v = 0;
        s.getOptSndBuf(v);
        EXPECT_EQ(kernelSndBufFor(c.set), v) << c.request;
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line, LOG_ERROR)) << c.request;
        } else {
            EXPECT_EQ(0u, log.size()) << c.request;
        }
    }
    unlink(limits.c_str());
}

// The limits are read on the first call and again only once REFRESH_MS have passed since the
// last read; a file that cannot be read is tried again after the same interval.
TEST_F(SocketTest, BufferLimitsAreReadAgainOnlyAfterTheRefreshInterval) {
    const std::string path = writeLimits("8192 16384 20000\n");
    ASSERT_FALSE(path.empty());
    const i64 r = TcpBufLimits::REFRESH_MS;
    TcpBufLimits limits(path.c_str());
    // The time is passed in by the caller, so the steps cover three intervals without sleeping.
    // They build on each other and must stay in this order.
    struct Step {
        i64 nowMs;
        const char* writeBefore;  // null: file unchanged; "": removed
        bool known;
        u32 min;
        u32 max;
    };
    // Reads happen at 0, r, 2r and 3r only. The new file written at r - 1 is seen at r, and the
    // removal at 2r. That failed read also counts as a read, so the file restored at 2r + 1 stays
    // unseen until 3r.
    const Step steps[] = {
        {0, nullptr, true, 8192, 20000},
        {r - 1, "1000 2000 3000\n", true, 8192, 20000},  // changed, not yet read again
        {r, nullptr, true, 1000, 3000},
        {2 * r - 1, "", true, 1000, 3000},
        {2 * r, nullptr, false, 0, 0},                 // gone: unknown
        {2 * r + 1, "4000 5000 6000\n", false, 0, 0},  // the failure is not retried at once
        {3 * r, nullptr, true, 4000, 6000},
    };
    for (const Step& st : steps) {
        if (st.writeBefore != nullptr && st.writeBefore[0] == '\0') {
            unlink(path.c_str());
        } else if (st.writeBefore != nullptr) {
            FILE* f = fopen(path.c_str(), "w");
            ASSERT_NE(nullptr, f);
            fputs(st.writeBefore, f);
            fclose(f);
        }
        u32 min = 0;
        u32 max = 0;
        EXPECT_EQ(st.known, limits.get(st.nowMs, min, max)) << st.nowMs;
        EXPECT_EQ(st.min, min) << st.nowMs;
        EXPECT_EQ(st.max, max) << st.nowMs;
    }
    unlink(path.c_str());
}

TEST_F(SocketTest, AcceptCanMakeTheSocketNonBlockingInTheSameCall) {
    u16 port = 0;
    const int listenFd = listenLoopback(port);
    ASSERT_GE(listenFd, 0);
    TcpSocket listener(listenFd);
    const int peer = connectLoopback(port);
    ASSERT_GE(peer, 0);
    TcpSocket accepted;
    bool nonBlocking = false;
    // nonBlocking is an out value: it reports whether the accepted socket already has the mode, so
    // the caller need not set it. The fcntl check confirms this on the descriptor.
    ASSERT_EQ(0, listener.accept(accepted, nonBlocking));
    ASSERT_TRUE(accepted.isValid());
    EXPECT_TRUE(nonBlocking);
    EXPECT_NE(0, fcntl(accepted.getFd(), F_GETFL) & O_NONBLOCK);
    accepted.close();
    close(peer);
    listener.close();
}

TEST_F(SocketTest, MissingLimitsFileSetsTheSizeUnchanged) {
    LogCapture log;
    SocketPair sp;
    LimitedSocket s(sp.fds[0]);
    // Without limits there is nothing to correct against, so 1000 goes to the kernel as it is,
    // with no error and no log line.
    EXPECT_EQ(0, s.setOptBufLimited(false, 1000, "/nonexistent/tcp_wmem"));
    int v = 0;
    s.getOptSndBuf(v);
    EXPECT_EQ(kernelSndBufFor(1000), v);
    EXPECT_EQ(0u, log.size());
}

TEST_F(SocketTest, RealReceiveLimitsCorrectATooSmallRequest) {
    u32 min = 0, def = 0, max = 0;
    ASSERT_TRUE(TcpSocket::readBufLimits("/proc/sys/net/ipv4/tcp_rmem", min, def, max));
    auto tcp = tcpPair();
    ASSERT_GE(tcp.first, 0);
    TcpSocket s(tcp.first);
    LogCapture log;
    EXPECT_EQ(0, s.setOptRcvBuf(1));
    // The limits depend on the machine, so the expected line is built from the values just read. A
    // request of 1 lies below the minimum and is raised to it.
    char line[200];
    snprintf(line, sizeof(line),
             "[error] [setOptRcvBuf] tcp socket set recv buffer size error, min:%u max:%u  "
             "invalid:1, correct to %u\n",
             min, max, min);
    EXPECT_TRUE(log.contains(line, LOG_ERROR));
    close(tcp.first);
    close(tcp.second);
}

TEST_F(SocketTest, OptionDumpLogsElevenDebugLines) {
    auto tcp = tcpPair();
    ASSERT_GE(tcp.first, 0);
    // Switches off the level and function prefixes that SetUp turned on, so the dump lines compare
    // as bare text.
    quietLogger(0);
    TcpSocket s(tcp.first);
    s.setOptLinger(true, 3);
    LogCapture log;
    s.printCurOpts();
    auto lines = log.lines();
    ASSERT_EQ(11u, lines.size());
    char first[100];
    snprintf(first, sizeof(first),
             "*****************  socket:%d option display  ***************** \n", tcp.first);
    EXPECT_EQ(first, lines[0].text);
    // The port is chosen by the kernel, so only the start of the line is compared; position 0
    // means that it begins with this text.
    EXPECT_EQ(0u, lines[1].text.find("* getsockname IP:127.0.0.1 port:"));
    EXPECT_EQ("* bLingerOnOff:1 nLinger:3(s) \n", lines[4].text);
    EXPECT_EQ("* bBlock:1 \n", lines[9].text);
    EXPECT_EQ("************************************************************** \n", lines[10].text);
    for (const auto& l : lines) EXPECT_EQ(static_cast<u32>(LOG_DEBUG), l.level);
    LogCapture none;
    TcpSocket empty;
    empty.printCurOpts();
    EXPECT_EQ(0u, none.size());
    close(tcp.first);
    close(tcp.second);
}

TEST_F(SocketTest, InterfaceListHoldsLoopback) {
    std::vector<IFCONF_T> list;
    ASSERT_EQ(0, Socket::getIfConf(list));
    bool found = false;
    for (const IFCONF_T& i : list) {
        // Other interfaces differ between machines, so only loopback is checked.
        if (strcmp(i.name, "lo") != 0) continue;
        found = true;
        EXPECT_STREQ("127.0.0.1", i.addressText);
        EXPECT_STREQ("255.0.0.0", i.netmaskText);
        // Here the address is in network byte order, unlike InetAddr::address.
        EXPECT_EQ(htonl(INADDR_LOOPBACK), i.address);
        EXPECT_GT(i.mtu, 0);
        EXPECT_STREQ("00:00:00:00:00:00", i.hwAddrText);
        EXPECT_EQ('\0', i.reservedText[0]);
    }
    EXPECT_TRUE(found);
}

// In a network namespace of its own, loopback gets 12 more addresses (aliases lo:1 .. lo:12):
// 13 IPv4 entries, of which only the first 10 are reported.
TEST_F(SocketTest, InterfaceListStopsAtTenEntries) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Forking first keeps the new namespace inside the child. Creating it needs privileges,
        // and exit code 77 tells the parent to skip the test rather than fail it. _exit leaves
        // without running the exit handlers copied from the parent.
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq up;
        memset(&up, 0, sizeof(up));
        strcpy(up.ifr_name, "lo");
        // Loopback starts down in a new namespace. The current flags are read first so that
        // setting IFF_UP keeps the others.
        ioctl(fd, SIOCGIFFLAGS, &up);
        up.ifr_flags |= IFF_UP;
        if (ioctl(fd, SIOCSIFFLAGS, &up) != 0) _exit(78);
        for (int i = 1; i <= 12; ++i) {
            ifreq r;
            memset(&r, 0, sizeof(r));
            snprintf(r.ifr_name, sizeof(r.ifr_name), "lo:%d", i);
            sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
            a->sin_family = AF_INET;
            // Gives each alias its own address, from 0x0A000001 for lo:1 to 0x0A00000C for lo:12.
            a->sin_addr.s_addr = htonl(0x0A000000u + static_cast<u32>(i));
            if (ioctl(fd, SIOCSIFADDR, &r) != 0) _exit(79);
        }
        close(fd);
        std::vector<IFCONF_T> list;
        if (Socket::getIfConf(list) != 0) _exit(1);
        // Assertions in the child would not reach the parent's test result, so the outcome travels
        // as an exit code: 0 for ten entries, 2 for another count, 1 for a failed query.
        _exit(list.size() == 10 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace";
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
