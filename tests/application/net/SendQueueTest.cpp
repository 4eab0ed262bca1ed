// The send queue over socketpairs with a shrunken send buffer: immediate writes, partial
// writes resumed on output readiness in order, queue sizes, zero-length items, shared buffers,
// write errors, re-entry from inside a flush, send sources written in turns, and a stress run of
// several producers against a slow reader in which no item may be stranded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "EPoll.h"
#include "NetTestUtil.h"
#include "SendQueueTcpClient.h"
#include "Utils.h"

namespace {

SafePointer_C<char> makeBuf(const std::string& text) {
    char* p = static_cast<char*>(malloc(text.size() + 1));
    memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    return SafePointer_C<char>(p);
}

std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i % 23));
    return s;
}

// Calls onWrite for every output-readiness edge of fd, as the server's epoll thread does.
class OutputPump {
public:
    OutputPump(int fd, TcpClient& client) : m_client(client), m_fd(fd) {
        m_epfd = epoll_create1(0);
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLET;
        ev.data.fd = fd;
        epoll_ctl(m_epfd, EPOLL_CTL_ADD, fd, &ev);
        m_thread = std::thread([this] { run(); });
    }
    ~OutputPump() {
        m_bQuit = true;
        m_thread.join();
        close(m_epfd);
    }
    int edges() const { return m_nEdges.load(); }
    int failures() const { return m_nFailures.load(); }

private:
    void run() {
        epoll_event ev;
        while (!m_bQuit.load()) {
            if (epoll_wait(m_epfd, &ev, 1, 20) != 1) continue;
            ++m_nEdges;
            u32 flag = EPOLLOUT;
            void* user = &m_client;
            EPollEvent event(flag, m_fd, user);
            if (m_client.onWrite(event) != RET_SUCCESS) ++m_nFailures;
        }
    }

    TcpClient& m_client;
    int m_fd;
    int m_epfd;
    std::atomic<bool> m_bQuit{false};
    std::atomic<int> m_nEdges{0};
    std::atomic<int> m_nFailures{0};
    std::thread m_thread;
};

class SendQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        quietLogger();
        sp.setNonBlocking(0);
        sp.setNonBlocking(1);
        int small = 4096;  // the kernel keeps its own minimum
        setsockopt(sp.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    }
    SocketPair sp;
};

TEST_F(SendQueueTest, SendWhileIdleWritesAtOnceOnTheCallingThread) {
    SendQueueTcpClient client{TcpSocket(sp.fds[0])};
    client.send(makeBuf("hello\n"), 6);
    EXPECT_FALSE(client.isSending());
    EXPECT_EQ(0u, client.getQueueSize());
    char buf[16];
    ASSERT_EQ(6, recv(sp.fds[1], buf, sizeof(buf), MSG_DONTWAIT));
    EXPECT_EQ("hello\n", std::string(buf, 6));
}

TEST_F(SendQueueTest, PartialWriteResumesOnOutputReadinessBeforeLaterItems) {
    SendQueueTcpClient client{TcpSocket(sp.fds[0])};
    const std::string big = pattern(512 * 1024, 'a');
    client.send(makeBuf(big), static_cast<u32>(big.size()));
    EXPECT_TRUE(client.isSending());  // part written, the rest waits for readiness
    client.send(makeBuf("first\n"), 6);
    client.send(makeBuf("second\n"), 7);
    EXPECT_EQ(2u, client.getQueueSize());  // blocked: both wait

    OutputPump pump(sp.fds[0], client);
    const std::string got = readAtLeast(sp.fds[1], big.size() + 13, 10000);
    ASSERT_EQ(big.size() + 13, got.size());
    EXPECT_TRUE(got.compare(0, big.size(), big) == 0);
    EXPECT_EQ("first\nsecond\n", got.substr(big.size()));
    EXPECT_TRUE(waitFor([&] { return !client.isSending(); }));
    EXPECT_EQ(0u, client.getQueueSize());
    EXPECT_GT(pump.edges(), 0);
    EXPECT_EQ(0, pump.failures());
}

TEST_F(SendQueueTest, ZeroLengthItemIsTakenAndSkipped) {
    SendQueueTcpClient client{TcpSocket(sp.fds[0])};
    client.send(makeBuf("ignored"), 0);
    EXPECT_FALSE(client.isSending());
    EXPECT_EQ(0u, client.getQueueSize());
    char buf[16];
    EXPECT_EQ(-1, recv(sp.fds[1], buf, sizeof(buf), MSG_DONTWAIT));
    client.send(makeBuf("x"), 1);
    EXPECT_EQ(1, recv(sp.fds[1], buf, sizeof(buf), MSG_DONTWAIT));
}

TEST_F(SendQueueTest, BuffersAreSharedUntilWrittenAndHonourTheDataOffset) {
    SendQueueTcpClient client{TcpSocket(sp.fds[0])};
    const std::string big = pattern(512 * 1024, 'k');
    SafePointer_C<char> blocker = makeBuf(big);
    client.send(blocker, static_cast<u32>(big.size()));
    SafePointer_C<char> frame = makeBuf("HEADERpayload");
    frame.setOffset(6);
    client.send(frame, 7);
    EXPECT_EQ(2, frame.useCount());  // queued by reference, not copied
    OutputPump pump(sp.fds[0], client);
    const std::string got = readAtLeast(sp.fds[1], big.size() + 7, 10000);
    EXPECT_EQ("payload", got.substr(big.size()));
    EXPECT_TRUE(waitFor([&] { return frame.useCount() == 1 && blocker.useCount() == 1; }));
}

TEST_F(SendQueueTest, ItemsQueuedBeforeTheFlushGoOutTogetherInOrderAcrossPartialWrites) {
    SendQueueTcpClient client{TcpSocket(sp.fds[0])};
    // Sizes that make the partial writes end inside an item and on the boundaries between them.
    std::vector<std::string> texts;
    std::vector<SafePointer_C<char>> bufs;
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        texts.push_back(
            pattern(static_cast<size_t>(1 + (i * 7919) % 70000), static_cast<char>('A' + i)));
        bufs.push_back(makeBuf(texts.back()));
        expected += texts.back();
    }
    // A blocker in progress first, so that all 40 wait and the flushes on output readiness
    // gather them.
    const std::string blocker = pattern(512 * 1024, 'z');
    client.send(makeBuf(blocker), static_cast<u32>(blocker.size()));
    ASSERT_TRUE(client.isSending());
    for (size_t i = 0; i < bufs.size(); ++i) {
        client.send(bufs[i], static_cast<u32>(texts[i].size()));
    }
    EXPECT_EQ(40u, client.getQueueSize());
    expected = blocker + expected;
    OutputPump pump(sp.fds[0], client);
    const std::string got = readAtLeast(sp.fds[1], expected.size(), 10000);
    ASSERT_EQ(expected.size(), got.size());
    EXPECT_TRUE(got == expected);
    EXPECT_TRUE(waitFor([&] { return !client.isSending(); }));
    EXPECT_EQ(0u, client.getQueueSize());
    // Every buffer that went out is released by the queue.
    EXPECT_TRUE(waitFor([&] {
        for (auto& b : bufs) {
            if (b.useCount() != 1) return false;
        }
        return true;
    }));
    EXPECT_EQ(0, pump.failures());
}

TEST_F(SendQueueTest, WriteErrorOnOutputReadinessIsReported) {
    LogCapture log;
    SendQueueTcpClient client{TcpSocket(sp.fds[0])};
    const std::string big = pattern(512 * 1024, 'e');
    client.send(makeBuf(big), static_cast<u32>(big.size()));
    ASSERT_TRUE(client.isSending());
    close(sp.fds[1]);
    sp.fds[1] = -1;
    u32 flag = EPOLLOUT;
    int fd = sp.fds[0];
    void* user = &client;
    EPollEvent event(flag, fd, user);
    EXPECT_EQ(RET_FAILED, client.onWrite(event));
    EXPECT_TRUE(log.contains(
        "EPIPE The local end has been shut down on a connection oriented socket.  In this case, "
        "the process will also receive  a  SIGPIPE  unless MSG_NOSIGNAL is set.\n",
        LOG_ERROR));
}

// From inside its flush, the way the output path's own callers could come back to the same
// connection: sends a line of its own (queued, written by this flush) and flushes (refused by
// the error-checking mutex: the flush in progress writes everything).
class ReentrantClient : public SendQueueTcpClient {
public:
    using SendQueueTcpClient::SendQueueTcpClient;
    RET_E takeOutput(iovec* iov, u32 max, u32* count) override {
        const RET_E r = SendQueueTcpClient::takeOutput(iov, max, count);
        if (*count > 0 && !m_bDone) {
            m_bDone = true;
            send(makeBuf("inner\n"), 6);
            innerFlush = flush();
        }
        return r;
    }
    bool m_bDone = false;
    RET_E innerFlush = RET_SUCCESS;
};

TEST_F(SendQueueTest, SendAndFlushFromInsideTheOwnFlushAreQueuedAndRefused) {
    LogCapture log;
    ReentrantClient client{TcpSocket(sp.fds[0])};
    client.send(makeBuf("outer\n"), 6);
    client.send(makeBuf("after\n"), 6);
    const std::string got = readAtLeast(sp.fds[1], 18);
    EXPECT_EQ("outer\ninner\nafter\n", got);
    EXPECT_FALSE(client.isSending());
    EXPECT_EQ(RET_FAILED, client.innerFlush);
    EXPECT_EQ(1u, log.size());  // the mutex's refusal
}

// Producers' items are runs of 16-byte records "<producer:2><seq:13>\n"; most items hold one
// record, every 50th holds 512 (8 KiB) so that writes stop in the middle of items.
std::string record(int producer, int seq) {
    char r[17];
    snprintf(r, sizeof(r), "%02d%013d\n", producer, seq);
    return std::string(r, 16);
}

u32 copiesOf(int seq) {
    return (seq % 50 == 49) ? 512u : 1u;
}

TEST_F(SendQueueTest, StressSeveralProducersSlowReaderNoItemStranded) {
    const int kProducers = 4;
    const int kItems = 3000;
    SendQueueTcpClient client{TcpSocket(sp.fds[0])};
    OutputPump pump(sp.fds[0], client);

    size_t expected = 0;
    for (int s = 0; s < kItems; ++s) expected += 16u * copiesOf(s);
    expected *= kProducers;

    std::atomic<bool> readerQuit{false};
    std::string got;
    std::thread reader([&] {
        char buf[700];
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int reads = 0;
        while (got.size() < expected && !readerQuit.load() &&
               std::chrono::steady_clock::now() < end) {
            ssize_t n = recv(sp.fds[1], buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
                // A slow reader: small reads with short pauses.
                if (++reads % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            } else {
                waitFdReadable(sp.fds[1], 0, 20000);
            }
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&client, p] {
            for (int s = 0; s < 3000; ++s) {
                std::string item;
                for (u32 c = 0; c < copiesOf(s); ++c) item += record(p, s);
                client.send(makeBuf(item), static_cast<u32>(item.size()));
            }
        });
    }
    for (auto& t : producers) t.join();
    // Everything must arrive without any further send: a stranded item never would.
    const bool complete = waitFor([&] { return !client.isSending(); }, 60000);
    reader.join();
    readerQuit = true;
    ASSERT_TRUE(complete);
    ASSERT_EQ(expected, got.size());
    EXPECT_EQ(0u, client.getQueueSize());

    // Per producer: sequence numbers in order, each with its number of copies.
    std::vector<int> last(kProducers, -1);
    std::vector<u32> copies(kProducers, 0);
    for (size_t off = 0; off + 16 <= got.size(); off += 16) {
        const int p = std::atoi(got.substr(off, 2).c_str());
        const int s = std::atoi(got.substr(off + 2, 13).c_str());
        ASSERT_TRUE(p >= 0 && p < kProducers) << off;
        ASSERT_EQ('\n', got[off + 15]) << off;
        if (s != last[p]) {
            ASSERT_EQ(last[p] + 1, s) << "producer " << p;
            if (last[p] >= 0) {
                ASSERT_EQ(copiesOf(last[p]), copies[p]);
            }
            last[p] = s;
            copies[p] = 0;
        }
        ++copies[p];
    }
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(kItems - 1, last[p]);
    EXPECT_EQ(0, pump.failures());
}

// Rounds in which every producer sends one item at the same moment, each round awaited before
// the next. Over TCP output-readiness edges come only after the socket was full, so an item
// left behind by a flush that was ending never goes out and its round times out.
TEST_F(SendQueueTest, StressRoundsOverTcpLeaveNoItemBehind) {
    const int kProducers = 4;
    const int kRounds = 400;
    auto tcp = tcpPair();
    ASSERT_GE(tcp.first, 0);
    int small = 4096;
    setsockopt(tcp.second, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    fcntl(tcp.second, F_SETFL, fcntl(tcp.second, F_GETFL) | O_NONBLOCK);
    SendQueueTcpClient client{TcpSocket(tcp.second)};
    OutputPump pump(tcp.second, client);

    std::atomic<int> round{-1};
    std::atomic<int> ready{0};
    std::atomic<bool> quit{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int r = 0; r < kRounds; ++r) {
                waitFor([&] { return quit.load() || round.load() >= r; }, 20000);
                if (quit.load() || round.load() < r) return;
                ++ready;
                while (ready.load() < kProducers * (r + 1)) {  // start together
                    if (quit.load()) return;
                    std::this_thread::yield();
                }
                std::string item;
                for (u32 c = 0; c < copiesOf(r); ++c) item += record(p, r);
                client.send(makeBuf(item), static_cast<u32>(item.size()));
            }
        });
    }
    std::string got;
    size_t expected = 0;
    int failedRound = -1;
    for (int r = 0; r < kRounds && failedRound < 0; ++r) {
        expected += 16u * copiesOf(r) * kProducers;
        round = r;
        std::string part = readAtLeast(tcp.first, expected - got.size(), 5000);
        got += part;
        if (got.size() < expected) failedRound = r;
    }
    quit = true;
    for (auto& t : producers) t.join();
    EXPECT_EQ(-1, failedRound) << "an item of this round was never written";
    EXPECT_EQ(expected, got.size());
    close(tcp.first);
    close(tcp.second);
}

}  // namespace

// A send source of count pieces of size bytes each (piece i filled with 'A' + i % 26), asked
// on the flushing thread; it records the threads and re-entry attempts it sees.
class PieceSource : public ISendSource {
public:
    PieceSource(SendQueueTcpClient& conn, int count, u32 size, int failAt = -1)
        : m_conn(conn), m_nCount(count), m_nSize(size), m_nFailAt(failAt) {}
    RET_E nextSendData(SafePointer_C<char>& data, u32& len, bool& finished) override {
        ++asked;
        // Re-entry from inside the flush is refused, and the flush goes on.
        if (!m_conn.setSendSource(nullptr)) ++refusedReentry;
        if (m_nNext == m_nFailAt) return RET_FAILED;
        data = makeBuf(std::string(m_nSize, static_cast<char>('A' + m_nNext % 26)));
        len = m_nSize;
        finished = ++m_nNext == m_nCount;
        return RET_SUCCESS;
    }
    std::string expected() const {
        std::string s;
        for (int i = 0; i < m_nCount; ++i)
            s += std::string(m_nSize, static_cast<char>('A' + i % 26));
        return s;
    }
    std::atomic<int> asked{0};
    std::atomic<int> refusedReentry{0};

private:
    SendQueueTcpClient& m_conn;
    int m_nCount;
    u32 m_nSize;
    int m_nFailAt;
    int m_nNext = 0;
};

TEST_F(SendQueueTest, SourceIsAskedOnlyAsTheQueueDrainsAndItsPiecesFollowInOrder) {
    SendQueueTcpClient client{TcpSocket(sp.fds[0])};
    PieceSource source(client, 40, 16384);
    ASSERT_TRUE(client.setSendSource(&source));
    client.send(makeBuf("head\n"), 5);
    // The socket is full long before 40 pieces: the source has not been asked for them all,
    // and nothing waits in the queue (one piece lives, the one being written).
    EXPECT_TRUE(client.isSending());
    EXPECT_LT(source.asked.load(), 40);
    EXPECT_EQ(0u, client.getQueueSize());
    const int askedWhileBlocked = source.asked.load();
    EXPECT_EQ(askedWhileBlocked, source.refusedReentry.load());

    OutputPump pump(sp.fds[0], client);
    const std::string want = "head\n" + source.expected();
    const std::string got = readAtLeast(sp.fds[1], want.size(), 10000);
    EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes";
    EXPECT_TRUE(waitFor([&] { return !client.isSending(); }));
    EXPECT_EQ(40, source.asked.load());  // never asked again once finished
    client.send(makeBuf("tail\n"), 5);
    EXPECT_EQ("tail\n", readAtLeast(sp.fds[1], 5));
    EXPECT_EQ(40, source.asked.load());
    EXPECT_EQ(0, pump.failures());
}

TEST_F(SendQueueTest, FailingSourceFailsTheFlushOnOutputReadiness) {
    SendQueueTcpClient client{TcpSocket(sp.fds[0])};
    PieceSource source(client, 40, 16384, 20);
    ASSERT_TRUE(client.setSendSource(&source));
    client.send(makeBuf("head\n"), 5);
    OutputPump pump(sp.fds[0], client);
    readAtLeast(sp.fds[1], 5 + 20 * 16384, 5000);
    EXPECT_TRUE(waitFor([&] { return pump.failures() > 0; }));
    EXPECT_EQ(21, source.asked.load());
}

// How a source may end: with its last piece, with nothing after it, by failing, or by giving
// nothing without finishing (a broken source, treated as a failure).
class EndingSource : public ISendSource {
public:
    enum End { kWithLastPiece, kWithNothing, kFail, kNothingUnfinished };
    explicit EndingSource(End end) : m_end(end) {}
    RET_E nextSendData(SafePointer_C<char>& data, u32& len, bool& finished) override {
        ++asked;
        finished = false;
        len = 0;
        if (m_nNext == 2) {
            if (m_end == kFail) return RET_FAILED;
            finished = m_end == kWithNothing;
            return RET_SUCCESS;
        }
        data = makeBuf(std::string(1, static_cast<char>('a' + m_nNext)));
        len = 1;
        finished = ++m_nNext == 2 && m_end == kWithLastPiece;
        return RET_SUCCESS;
    }
    int asked = 0;

private:
    End m_end;
    int m_nNext = 0;
};

TEST_F(SendQueueTest, SourceEndsWithItsLastPieceOrWithNothingAndABrokenOneFails) {
    struct Row {
        EndingSource::End end;
        RET_E flushed;
        int asked;
        bool sending;  // a failed flush leaves the output to the teardown
    };
    for (const Row r : {Row{EndingSource::kWithLastPiece, RET_SUCCESS, 2, false},
                        Row{EndingSource::kWithNothing, RET_SUCCESS, 3, false},
                        Row{EndingSource::kFail, RET_FAILED, 3, true},
                        Row{EndingSource::kNothingUnfinished, RET_FAILED, 3, true}}) {
        SocketPair pair;
        SendQueueTcpClient client{TcpSocket(pair.fds[0])};
        EndingSource source(r.end);
        ASSERT_TRUE(client.setSendSource(&source));
        EXPECT_EQ(r.flushed, client.flush()) << r.end;
        EXPECT_EQ(r.asked, source.asked) << r.end;
        EXPECT_EQ(r.sending, client.isSending()) << r.end;
        EXPECT_EQ("ab", readAtLeast(pair.fds[1], 2)) << r.end;
        // Forgotten once it ended: a later flush asks it nothing.
        EXPECT_EQ(RET_SUCCESS, client.flush()) << r.end;
        EXPECT_EQ(r.asked, source.asked) << r.end;
    }
}

// A source streaming on the output thread while another thread sends whole items: every item
// arrives intact (pieces and items interleave only at item boundaries) and nothing is stranded.
TEST_F(SendQueueTest, SourceAndConcurrentSenderShareTheOutputPath) {
    SendQueueTcpClient client{TcpSocket(sp.fds[0])};
    PieceSource source(client, 200, 4096);
    ASSERT_TRUE(client.setSendSource(&source));
    OutputPump pump(sp.fds[0], client);
    const std::string item(1000, '#');
    std::thread sender([&] {
        for (int i = 0; i < 200; ++i) client.send(makeBuf(item), static_cast<u32>(item.size()));
    });
    const size_t total = 200 * 4096 + 200 * item.size();
    const std::string got = readAtLeast(sp.fds[1], total, 20000);
    sender.join();
    ASSERT_EQ(total, got.size());
    // Split into runs: each '#' run is a whole number of items, each letter run whole pieces.
    size_t hashes = 0;
    std::string letters;
    for (size_t i = 0; i < got.size();) {
        size_t j = i;
        while (j < got.size() && got[j] == got[i]) ++j;
        if (got[i] == '#') {
            EXPECT_EQ(0u, (j - i) % item.size()) << "at " << i;
            hashes += j - i;
        } else {
            letters.append(got, i, j - i);
        }
        i = j;
    }
    EXPECT_EQ(200 * item.size(), hashes);
    EXPECT_TRUE(letters == source.expected());
    EXPECT_TRUE(waitFor([&] { return !client.isSending(); }));
    EXPECT_EQ(0, pump.failures());
}
