// The camera connection on a socketpair, driven as the server's epoll thread drives it: a read
// that finds nothing is not a request, a request split at any byte is answered as the same
// request in one read is, a head is gathered up to the receive buffer's size, a text answer
// shuts down the sending side and closes at the peer's end, the bounded write reports a peer
// that has gone, and a peer that shuts down its sending side after its request gets the whole
// answer before the connection asks to be closed.
#include "WebCameraClient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "EPoll.h"
#include "HttpFileClient.h"
#include "HttpSnapClient.h"
#include "ResponderTestUtil.h"
#include "SnapshotSaver.h"
#include "application/net/NetTestUtil.h"

namespace {

class WebCameraClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        quietLogger();
        ASSERT_GE(sp.fds[0], 0);
        sp.setNonBlocking(0);
        client.setSocket(TcpSocket(sp.fds[0]));
        ASSERT_EQ(RET_SUCCESS, client.init());
    }
    RET_E onWrite() {
        u32 flag = EPOLLOUT;
        int fd = sp.fds[0];
        void* user = &client;
        EPollEvent event(flag, fd, user);
        return client.onWrite(event);
    }
    RET_E onRead() {
        u32 flag = EPOLLIN;
        int fd = sp.fds[0];
        void* user = &client;
        EPollEvent event(flag, fd, user);
        return client.onRead(event);
    }
    void peerSends(const std::string& bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
                  ::send(sp.fds[1], bytes.data(), bytes.size(), 0));
    }

    static RET_E onWriteOf(WebCameraClient& c, int fd) {
        u32 flag = EPOLLOUT;
        void* user = &c;
        EPollEvent event(flag, fd, user);
        return c.onWrite(event);
    }

    SocketPair sp;  // fds[0] is the connection's socket, closed by the pair
    WebCameraClient client;
};

TEST_F(WebCameraClientTest, ReadThatFindsNothingIsNotARequest) {
    EXPECT_EQ(RET_SUCCESS, onRead());
    EXPECT_FALSE(client.getProcessor().isRouted());
    peerSends("GET /camera?focus=1 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(RET_SUCCESS, onRead());
    EXPECT_TRUE(client.getProcessor().isRouted());
    const std::string answer = readAtLeast(sp.fds[1], 1);
    EXPECT_EQ(0u, answer.find("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(std::string::npos, answer.find("\r\n\r\n{\"measure\":\"0.0000\"}"));
}

// What a connection made of one request's pieces ends with: the processor's view of the
// request and the bytes the peer got before the connection closed or went quiet.
struct Outcome {
    RET_E last = RET_SUCCESS;  // the result of the last read
    bool routed = false;
    std::string path;
    std::map<std::string, std::string> params;
    u32 contentLength = 0;
    u32 recvLen = 0;
    std::string answer;
};

// Sends the pieces one at a time, each followed by the reads the server's loop would make
// (until one finds nothing), and stops at the first read that asks for the teardown.
Outcome feed(const std::vector<std::string>& pieces) {
    Outcome out;
    SocketPair pair;
    pair.setNonBlocking(0);
    WebCameraClient c;
    c.setSocket(TcpSocket(pair.fds[0]));
    EXPECT_EQ(RET_SUCCESS, c.init());
    u32 flag = EPOLLIN;
    int fd = pair.fds[0];
    void* user = &c;
    EPollEvent event(flag, fd, user);
    for (const std::string& piece : pieces) {
        EXPECT_EQ(static_cast<ssize_t>(piece.size()),
                  ::send(pair.fds[1], piece.data(), piece.size(), 0));
        for (int i = 0; i < 4 && out.last == RET_SUCCESS && c.getSocket().hasInput(); ++i) {
            out.last = c.onRead(event);
        }
        if (out.last != RET_SUCCESS) break;
    }
    const WebCameraHttpDataProcessor& p = c.getProcessor();
    out.routed = p.isRouted();
    out.path = p.getPath();
    out.params = p.getParams();
    out.contentLength = p.getContentLength();
    out.recvLen = p.getRecvLen();
    out.answer = readAtLeast(pair.fds[1], 1 << 20, 0);
    return out;
}

// Every split point of each request, in two reads, ends exactly as the request in one read:
// same result, same path, parameters and body count, same answer bytes. The rows cover a
// head with headers and a body whose first bytes share the head's read, a bare LF head, a
// request answered "invalid request", one with no body announced and trailing bytes of a
// second request, and one the parser rejects (closed without an answer).
TEST_F(WebCameraClientTest, RequestSplitAtEveryByteIsHandledAsInOneRead) {
    const std::string rows[] = {
        "POST /camera?focus=1&x=y HTTP/1.1\r\nHost: board\r\nContent-Length: 4\r\n\r\nbody",
        "GET /camera?focus=2 HTTP/1.0\nUser-Agent: t\n\n",
        "GET /camera HTTP/1.1\r\n\r\n",
        "GET /camera?focus=1 HTTP/1.1\r\n\r\nGET /live HTTP/1.1\r\n\r\n",
        "FROB /camera?focus=1 HTTP/1.1\r\n\r\n",
    };
    for (const std::string& request : rows) {
        SCOPED_TRACE(request);
        const Outcome whole = feed({request});
        EXPECT_EQ(request[0] != 'F', whole.routed);
        for (size_t at = 1; at < request.size(); ++at) {
            const Outcome split = feed({request.substr(0, at), request.substr(at)});
            ASSERT_EQ(whole.last, split.last) << "split at " << at;
            ASSERT_EQ(whole.routed, split.routed) << "split at " << at;
            ASSERT_EQ(whole.path, split.path) << "split at " << at;
            ASSERT_EQ(whole.params, split.params) << "split at " << at;
            ASSERT_EQ(whole.contentLength, split.contentLength) << "split at " << at;
            ASSERT_EQ(whole.recvLen, split.recvLen) << "split at " << at;
            ASSERT_EQ(whole.answer, split.answer) << "split at " << at;
        }
    }
}

// A head longer than the receive buffer is handled with what the buffer holds once it is full,
// whether it came in one read or in pieces: here the URL is cut where the buffer ends, and the
// rest is discarded.
TEST_F(WebCameraClientTest, HeadIsGatheredUntilTheReceiveBufferIsFull) {
    const std::string prefix = "GET /camera?focus=1&pad=";
    const std::string request = prefix + std::string(3000, 'p') + " HTTP/1.1\r\n\r\n";
    const std::vector<std::vector<std::string>> ways = {
        {request},
        {request.substr(0, 1000), request.substr(1000)},
        {request.substr(0, 10), request.substr(10, 2000), request.substr(2010)},
    };
    for (const auto& pieces : ways) {
        SCOPED_TRACE(std::to_string(pieces.size()) + " pieces");
        const Outcome out = feed(pieces);
        ASSERT_EQ(1u, out.params.count("pad"));
        EXPECT_EQ(WebCameraClient::RECV_SIZE - prefix.size(), out.params.at("pad").size());
        EXPECT_EQ(std::string::npos, out.params.at("pad").find_first_not_of('p'));
        EXPECT_EQ(0u, out.answer.find("HTTP/1.1 200 OK\r\n"));
    }
    // Until then nothing is parsed.
    const Outcome part = feed({request.substr(0, 2000)});
    EXPECT_FALSE(part.routed);
    EXPECT_EQ(RET_SUCCESS, part.last);
    EXPECT_EQ("", part.answer);
}

// After a text answer the connection shuts down its sending side (the peer reads the end right
// after the answer), reads and drops what the peer still sends, and asks for its teardown at
// the peer's end of input; nothing it drops is parsed or answered.
TEST_F(WebCameraClientTest, TextAnswerEndsTheSendingSideAndClosesAtThePeersEnd) {
    peerSends("GET /camera?focus=1 HTTP/1.1\r\n\r\n");
    ASSERT_EQ(RET_SUCCESS, onRead());
    EXPECT_TRUE(client.isClosing());
    std::string got;
    ASSERT_TRUE(waitFor([&] {
        char buf[1024];
        const ssize_t n = recv(sp.fds[1], buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        return n == 0;  // the end, after the answer
    }));
    EXPECT_NE(std::string::npos, got.find("\r\n\r\n{\"measure\":\"0.0000\"}"));
    peerSends("GET /camera HTTP/1.1\r\n\r\n");
    EXPECT_EQ(RET_SUCCESS, onRead());  // dropped
    char c;
    EXPECT_EQ(0, recv(sp.fds[1], &c, 1, MSG_DONTWAIT));  // nothing more came
    shutdown(sp.fds[1], SHUT_WR);
    EXPECT_EQ(RET_FAILED, onRead());  // the peer's end: close
}

// A text answer due while the peer's receive window is full: the read returns at once (no
// blocking write on the epoll thread), the answer waits in the queue and the connection is
// not closing; once the peer reads, output readiness writes the rest and the close begins.
TEST_F(WebCameraClientTest, TextAnswerToAFullWindowIsQueuedNotWaitedFor) {
    std::string filler(4096, 'f');
    u64 filled = 0;
    for (u32 i = 0; i < 100000; ++i) {
        const ssize_t n = ::send(sp.fds[0], filler.data(), filler.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        filled += static_cast<u64>(n);
    }
    ASSERT_GT(filled, 0u);
    peerSends("GET /camera?focus=1 HTTP/1.1\r\n\r\n");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(RET_SUCCESS, onRead());
    // A blocking write would wait for the peer (the old bound was 5 s).
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_TRUE(client.getProcessor().isTextAnswer());
    EXPECT_TRUE(client.isWritingTextAnswer());
    EXPECT_FALSE(client.isClosing());
    sp.setNonBlocking(1);
    std::string got;
    EXPECT_TRUE(waitFor([&] {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(sp.fds[1], buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        if (onWrite() != RET_SUCCESS) return false;
        return client.isClosing() && got.find("\r\n\r\n{\"measure\"") != std::string::npos;
    }));
    ASSERT_GE(got.size(), filled);
    EXPECT_EQ(filled, got.find("HTTP/1.1 200 OK\r\n"));
    EXPECT_FALSE(client.isWritingTextAnswer());
}

TEST_F(WebCameraClientTest, PeerClosedFailsTheReadAndTheWrite) {
    shutdown(sp.fds[1], SHUT_RDWR);
    EXPECT_EQ(RET_FAILED, onRead());
    EXPECT_EQ(RET_FAILED, client.write("x", 1));
}

// End of input: before a complete request it closes; after a text answer it closes at once
// (the answer is out); a head that ends with the input is handed over as it is; a snapshot
// waiting for its frame stops reading and stays.
TEST_F(WebCameraClientTest, EndOfInputClosesOnlyWhenNoAnswerIsOwed) {
    struct Row {
        const char* request;
        RET_E atEnd;
        bool answer;
    };
    const Row rows[] = {
        {"POST /camera HTTP/1.1\r\nContent-Length: 9\r\n\r\nab", RET_FAILED, false},  // cut
        {"GET /camera?focus=1 HTTP/1.1\r\n\r\n", RET_FAILED, true},
        {"GET /camera?focus=1 HTTP/1.1\r\nHost: x", RET_FAILED, true},  // the head as it is
        {"GET /snap HTTP/1.1\r\n\r\n", RET_SUCCESS, false},
    };
    for (const Row& r : rows) {
        SocketPair pair;
        pair.setNonBlocking(0);
        WebCameraClient c;
        c.setSocket(TcpSocket(pair.fds[0]));
        ASSERT_EQ(RET_SUCCESS, c.init());
        const std::string req = r.request;
        ASSERT_EQ(static_cast<ssize_t>(req.size()), ::send(pair.fds[1], req.data(), req.size(), 0));
        shutdown(pair.fds[1], SHUT_WR);
        u32 flag = EPOLLIN;
        int fd = pair.fds[0];
        void* user = &c;
        EPollEvent event(flag, fd, user);
        RET_E got = c.onRead(event);
        if (got == RET_SUCCESS) got = c.onRead(event);
        EXPECT_EQ(r.atEnd, got) << r.request;
        if (r.atEnd == RET_SUCCESS) {
            EXPECT_TRUE(c.isInputEnded()) << r.request;
            EXPECT_EQ(RET_SUCCESS, c.onRead(event)) << r.request;  // reads no more
        }
        EXPECT_EQ(r.answer, readAtLeast(pair.fds[1], 1, 100).find("200 OK") != std::string::npos)
            << r.request;
    }
}

// A file to a peer that half-closed right after its request and reads nothing until the request
// is routed, on a connection with a 4 KiB send buffer: reading stops at the end of input, every
// byte goes out on output readiness, and only then does the connection ask to be closed. A
// file of one piece is queued whole with its header at once, so the answer is complete long
// before it is written out; a file of many pieces is read on as the socket drains.
TEST_F(WebCameraClientTest, HalfClosedPeerGetsTheWholeFileThenTheConnectionCloses) {
    char tmpl[] = "/tmp/webcameraclienttestXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string root = tmpl;
    HttpFileClient::setRoot(root);
    struct Row {
        const char* name;
        size_t size;
    } rows[] = {
        {"one-piece.txt", 60 * 1024},
        {"many-pieces.txt", 1000000},
    };
    static_assert(60 * 1024 < HttpFileClient::PIECE_SIZE, "a file of one piece");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = root + "/" + r.name;
        std::string content(r.size, '\0');
        for (size_t i = 0; i < content.size(); ++i) {
            content[i] = static_cast<char>(i * 13 + i / 977);
        }
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        ASSERT_EQ(content.size(), fwrite(content.data(), 1, content.size(), f));
        fclose(f);

        SocketPair pair;
        pair.setNonBlocking(0);
        int small = 4096;
        ASSERT_EQ(0, setsockopt(pair.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)));
        WebCameraClient c;
        c.setSocket(TcpSocket(pair.fds[0]));
        ASSERT_EQ(RET_SUCCESS, c.init());
        const std::string req = std::string("GET /") + r.name + " HTTP/1.0\r\n\r\n";
        ASSERT_EQ(static_cast<ssize_t>(req.size()), ::send(pair.fds[1], req.data(), req.size(), 0));
        shutdown(pair.fds[1], SHUT_WR);
        int fd = pair.fds[0];
        void* user = &c;
        u32 in = EPOLLIN;
        EPollEvent readable(in, fd, user);
        u32 out = EPOLLOUT;
        EPollEvent writable(out, fd, user);

        // Any call that does not return 0 is the connection asking for its teardown: what has
        // not reached the socket by then is lost.
        bool closed = c.onRead(readable) != RET_SUCCESS;  // routed, the answer begins
        ASSERT_FALSE(closed);
        ASSERT_TRUE(c.getProcessor().isRouted());
        EXPECT_TRUE(c.isSending());                  // more than the send buffer holds
        closed = c.onRead(readable) != RET_SUCCESS;  // end of input
        EXPECT_TRUE(c.isInputEnded());
        std::string got;
        waitFor(
            [&] {
                got += readAtLeast(pair.fds[1], 1, 0);
                if (!closed) closed = c.onWrite(writable) != RET_SUCCESS;
                return closed;
            },
            10000);
        got += readAtLeast(pair.fds[1], 1, 100);
        EXPECT_TRUE(closed);  // the answer is out: close
        const size_t body = got.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, body);
        EXPECT_NE(std::string::npos,
                  got.find("Content-Length: " + std::to_string(r.size) + "\r\n"));
        EXPECT_EQ(content.size(), got.size() - body - 4);
        EXPECT_TRUE(got.compare(body + 4, std::string::npos, content) == 0);
        remove(path.c_str());
    }
    HttpFileClient::setRoot(HttpFileClient::DEFAULT_ROOT);
    remove(root.c_str());
}

// A snapshot's peer that ends its input gets one answer at most after it, and the card holds
// exactly the bytes of the last answer it received: a client that reads its answer and closes
// (the usual curl, browser or script) gets no second picture answered or saved; one that
// half-closes right after its request gets its one answer, and then the connection closes.
// While the peer still sends, every answer is saved (the kept-open connection).
TEST_F(WebCameraClientTest, SnapshotPeerAtEndOfInputGetsOneAnswerSavedAsReceived) {
    TempDir dir;
    HttpSnapClient::setDirectory(dir.path() + "/");
    SnapshotSaver saver;
    saver.setReserve(0, 0);
    ASSERT_EQ(RET_SUCCESS, saver.start(dir.path() + "/"));
    struct Row {
        const char* what;
        u32 keptOpenAnswers;  // answers before the peer ends its input
    };
    const Row rows[] = {{"reads one answer and closes", 1},
                        {"reads two answers and closes", 2},
                        {"half-closes after the request", 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SocketPair pair;
        pair.setNonBlocking(0);
        WebCameraClient c;
        c.setSocket(TcpSocket(pair.fds[0]));
        c.setSaver(&saver);
        ASSERT_EQ(RET_SUCCESS, c.init());
        const std::string req = "GET /snap?filename=s.jpg HTTP/1.1\r\n\r\n";
        ASSERT_EQ(static_cast<ssize_t>(req.size()), ::send(pair.fds[1], req.data(), req.size(), 0));
        u32 flag = EPOLLIN;
        int fd = pair.fds[0];
        void* user = &c;
        EPollEvent event(flag, fd, user);
        ASSERT_EQ(RET_SUCCESS, c.onRead(event));
        auto* snap = dynamic_cast<HttpSnapClient*>(c.getProcessor().getResponder());
        ASSERT_NE(nullptr, snap);
        std::remove((dir.path() + "/s.jpg").c_str());
        const u32 savedBefore = saver.getSavedCount();

        u8 seed = 1;
        auto deliver = [&] {
            PVENC_FRAME_T frame = makeTestFrame(3000, seed++);
            VideoFrameEvent e(0, &frame);
            snap->onSnapFrameEvent(e);
            EXPECT_TRUE(saver.waitIdle(5000));
            return payloadOf(frame, 3000);
        };
        // One answer of a 3000-byte picture: its body.
        auto answer = [&] {
            std::string got = readAtLeast(pair.fds[1], 1, 1000);
            for (int i = 0; i < 100; ++i) {
                const size_t head = got.find("\r\n\r\n");
                if (head != std::string::npos && got.size() >= head + 4 + 3000) break;
                got += readAtLeast(pair.fds[1], 1, 100);
            }
            return got.size() >= 3000 ? got.substr(got.size() - 3000) : got;
        };
        std::string last;
        for (u32 i = 0; i < r.keptOpenAnswers; ++i) {
            last = deliver();
            EXPECT_TRUE(answer() == last);
        }
        shutdown(pair.fds[1], SHUT_WR);
        if (r.keptOpenAnswers > 0) {
            // The answer is out and the peer ended: the connection closes at once.
            EXPECT_EQ(RET_FAILED, c.onRead(event));
            EXPECT_TRUE(c.getProcessor().isAnswerComplete());
        } else {
            EXPECT_EQ(RET_SUCCESS, c.onRead(event));  // waits for its frame, reads no more
            EXPECT_FALSE(c.getProcessor().isAnswerComplete());
            last = deliver();
            EXPECT_TRUE(c.getProcessor().isAnswerComplete());
            EXPECT_EQ(RET_FAILED, onWriteOf(c, pair.fds[0]));  // written: close
            EXPECT_TRUE(answer() == last);
        }
        deliver();  // after the end: neither answered nor saved
        EXPECT_EQ("", readAtLeast(pair.fds[1], 1, 50));
        std::string saved;
        ASSERT_TRUE(readFile(dir.path() + "/s.jpg", saved));
        EXPECT_TRUE(saved == last);
        EXPECT_EQ(savedBefore + (r.keptOpenAnswers > 0 ? r.keptOpenAnswers : 1),
                  saver.getSavedCount());
    }
    saver.stop();
    HttpSnapClient::setDirectory(HttpSnapClient::DEFAULT_DIR);
}

}  // namespace
