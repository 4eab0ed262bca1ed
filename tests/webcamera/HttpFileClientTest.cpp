// Static files over loopback from a temporary web root: the exact header in its own order with
// the content type and size, the whole content (also larger than the socket buffers), and the
// refused paths (no answer, the connection closed) including what is not a regular file; a
// large file read piece by piece with the memory it holds bounded, a file above 4 GiB, a file
// that shrinks while it is sent; the extension table and the ".." rule.
#include "HttpFileClient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <mutex>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ResponderTestUtil.h"

namespace {

std::string expectedHeader(const std::string& type, unsigned long long size) {
    return "HTTP/1.0 200 OK\r\nConnection: close\r\nCache-Control: no-store, no-cache, "
           "must-revalidate, pre-check=0, post-check=0, max-age=0\r\nExpires: Mon, 3 Jan 2000 "
           "12:34:56 GMT\r\nContent-type: " +
           type + "\r\nServer: MJPG-Streamer\r\nContent-Length: " + std::to_string(size) +
           "\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n\r\n";
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

class HttpFileClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        quietLogger();
        ASSERT_FALSE(dir.path().empty());
        root = dir.path() + "/www";
        mkdir(root.c_str(), 0755);
        mkdir((root + "/lib").c_str(), 0755);
        mkdir((root + "/dir.old").c_str(), 0755);
        mkdir((root + "/page.html").c_str(), 0755);  // a directory with a known extension
        ASSERT_TRUE(writeFile(root + "/index.html", "<html>camera</html>\n"));
        ASSERT_TRUE(writeFile(root + "/logo.PNG", "png"));
        ASSERT_TRUE(writeFile(root + "/lib/app.min.js", "var a=1;"));
        ASSERT_TRUE(writeFile(root + "/dir.old/readme", "old"));
        ASSERT_TRUE(writeFile(root + "/empty.txt", ""));
        ASSERT_TRUE(writeFile(root + "/big.png", pattern(600 * 1024)));
        ASSERT_TRUE(writeFile(root + "/v1..2.css", "b{}"));
        ASSERT_TRUE(writeFile(dir.path() + "/secret.txt", "outside the root"));
        ASSERT_EQ(0, mkfifo((root + "/pipe.html").c_str(), 0644));  // no writer: never ready
        ASSERT_EQ(0, symlink("/dev/null", (root + "/null.txt").c_str()));
        ASSERT_EQ(0, symlink("/dev/zero", (root + "/zero.jpg").c_str()));
        HttpFileClient::setRoot(root);
        ASSERT_TRUE(server.begin());
    }
    void TearDown() override { HttpFileClient::setRoot(HttpFileClient::DEFAULT_ROOT); }

    // Requests path; the answer read within the time-out, or "closed" when the connection is
    // closed without any byte.
    std::string fetch(const std::string& path, size_t expectedSize) {
        {
            std::lock_guard<std::mutex> lk(mtx);
            requested = path;
        }
        const int fd = server.request();
        if (fd < 0) return "no connection";
        std::string got;
        if (expectedSize == 0) {
            got = closedWithoutAnswer(fd) ? "closed" : "answered";
        } else {
            got = readExactly(fd, expectedSize, 10000);
        }
        close(fd);
        waitFor([&] { return server.alive() == 0; });
        return got;
    }

    TempDir dir;
    std::string root;
    std::mutex mtx;         // guards requested
    std::string requested;  // the path the next connection's responder is made for
    ResponderServer server{[this](SendQueueTcpClient* c) {
        std::lock_guard<std::mutex> lk(mtx);
        return new HttpFileClient(c, requested);
    }};
};

TEST_F(HttpFileClientTest, PathTable) {
    const std::string big = pattern(600 * 1024);
    struct Row {
        std::string path;
        const char* type;  // null: refused
        std::string content;
    };
    const std::vector<Row> rows = {
        {"/index.html", "text/html", "<html>camera</html>\n"},
        {"/lib/app.min.js", "text/javascript", "var a=1;"},  // only the last '.' counts
        {"/empty.txt", "text/plain", ""},
        {"/big.png", "image/png", big},     // larger than the socket buffers
        {"/v1..2.css", "text/css", "b{}"},  // ".." inside a name is no component
        {"/logo.PNG", nullptr, ""},         // upper-case extension
        {"/dir.old/readme", nullptr, ""},   // a '.' only in a directory name
        {"/../etc/passwd", nullptr, ""},
        {"/../secret.txt", nullptr, ""},  // readable and known, but outside the root
        {"/lib/../index.html", nullptr, ""},
        {"/", nullptr, ""},  // no extension
        {"/missing.html", nullptr, ""},
        {"/page.html", nullptr, ""},  // a directory
        {"/pipe.html", nullptr, ""},  // a FIFO: refused at once, the open does not wait
        {"/null.txt", nullptr, ""},   // devices
        {"/zero.jpg", nullptr, ""},
    };
    for (const Row& r : rows) {
        if (r.type == nullptr) {
            EXPECT_EQ(fetch(r.path, 0), "closed") << r.path;
            continue;
        }
        const std::string want = expectedHeader(r.type, r.content.size()) + r.content;
        EXPECT_TRUE(fetch(r.path, want.size()) == want) << r.path;
    }
}

// Output readiness of the connection's socket delivered to onWrite on a thread of its own, as
// the server's epoll thread does.
class WritePump {
public:
    WritePump(int fd, TcpClient& client) : m_client(client), m_fd(fd) {
        m_epfd = epoll_create1(0);
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLET;
        epoll_ctl(m_epfd, EPOLL_CTL_ADD, fd, &ev);
        m_thread = std::thread([this] {
            epoll_event e;
            while (!m_bQuit.load() && m_nFailures.load() == 0) {
                if (epoll_wait(m_epfd, &e, 1, 20) != 1) continue;
                u32 flag = EPOLLOUT;
                void* user = &m_client;
                EPollEvent event(flag, m_fd, user);
                if (m_client.onWrite(event) != RET_SUCCESS) ++m_nFailures;
            }
        });
    }
    ~WritePump() {
        m_bQuit = true;
        m_thread.join();
        close(m_epfd);
    }
    int failures() const { return m_nFailures.load(); }

private:
    TcpClient& m_client;
    int m_fd;
    int m_epfd;
    std::atomic<bool> m_bQuit{false};
    std::atomic<int> m_nFailures{0};
    std::thread m_thread;
};

int queuedBytes(int fd, unsigned long request) {
    int n = 0;
    return ioctl(fd, request, &n) == 0 ? n : -1;
}

// A file many pieces long on a loopback connection whose reader stalls: the responder has read
// no more than what the kernel holds plus two pieces, and once the reader goes on every byte
// arrives as in the file.
TEST_F(HttpFileClientTest, LargeFileIsReadPieceByPieceAsTheConnectionDrains) {
    const std::string content = pattern(3 * 1024 * 1024 + 123);
    ASSERT_TRUE(writeFile(root + "/large.jpg", content));
    auto fds = tcpPair();
    ASSERT_GE(fds.first, 0);
    fcntl(fds.second, F_SETFL, fcntl(fds.second, F_GETFL) | O_NONBLOCK);
    int small = 35840;  // the camera server's buffers
    setsockopt(fds.second, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(fds.first, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    SendQueueTcpClient conn{TcpSocket(fds.second)};
    HttpFileClient file(&conn, "/large.jpg");
    ASSERT_EQ(RET_SUCCESS, file.start());
    EXPECT_EQ(static_cast<i64>(content.size()), file.getFileSize());
    EXPECT_TRUE(conn.isSending());
    EXPECT_FALSE(file.isQueuedWhole());
    EXPECT_EQ(0u, conn.getQueueSize());
    const std::string want = expectedHeader("image/jpeg", content.size()) + content;
    std::string head;
    {
        WritePump pump(fds.second, conn);
        head = readExactly(fds.first, 100000);
        ASSERT_EQ(100000u, head.size());
        // The reader stalls until the socket fills up and output stops.
        waitFor([&] { return queuedBytes(fds.second, SIOCOUTQ) > 20000; });
    }
    // The pump (the output thread) has ended: what the kernel holds on both ends, plus the
    // piece in the connection and the first piece, is all that can have been read.
    const int inFlight = queuedBytes(fds.second, SIOCOUTQ) + queuedBytes(fds.first, SIOCINQ);
    EXPECT_LE(static_cast<size_t>(file.getBytesRead()),
              head.size() + static_cast<size_t>(inFlight) + 2 * HttpFileClient::PIECE_SIZE);
    EXPECT_LT(file.getBytesRead(), static_cast<i64>(content.size()));
    {
        WritePump pump(fds.second, conn);
        const std::string rest = readExactly(fds.first, want.size() - head.size(), 10000);
        EXPECT_TRUE(head + rest == want) << head.size() + rest.size() << " of " << want.size();
        EXPECT_TRUE(waitFor([&] { return !conn.isSending(); }));
        EXPECT_EQ(0, pump.failures());
    }
    EXPECT_TRUE(file.isQueuedWhole());
    EXPECT_EQ(RET_SUCCESS, file.stop());
    close(fds.first);
    close(fds.second);
}

// A responder that stops itself while its connection's flush asks it for data: the connection
// cannot forget it there, so the stop ends the process instead of leaving the connection with a
// responder its owner deletes.
class SelfStoppingFileClient : public HttpFileClient {
public:
    using HttpFileClient::HttpFileClient;
    RET_E nextSendData(SafePointer_C<char>& data, u32& len, bool& finished) override {
        stop();
        return HttpFileClient::nextSendData(data, len, finished);
    }
};

TEST_F(HttpFileClientTest, StopInsideItsOwnFlushEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, threadsafeDeathTestStyle());
    ASSERT_TRUE(writeFile(root + "/large.jpg", pattern(3 * 1024 * 1024)));
    EXPECT_DEATH(
        {
            auto fds = tcpPair();
            SendQueueTcpClient conn{TcpSocket(fds.second)};
            SelfStoppingFileClient file(&conn, "/large.jpg");
            file.start();  // the header's flush asks the responder for the first piece
        },
        "sourceRemoved");
}

// Sizes above 32 bits: the header carries the true size and the content streams (a sparse file
// of holes; only its first bytes are read).
TEST_F(HttpFileClientTest, FilesAbove4GiBAnnounceTheirTrueSize) {
    const std::string start = pattern(1000);
    for (long long size : {4294967296LL, 4831838211LL}) {
        const std::string path = root + "/huge.png";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(static_cast<ssize_t>(start.size()), write(fd, start.data(), start.size()));
        ASSERT_EQ(0, ftruncate(fd, size));
        close(fd);
        const std::string header =
            expectedHeader("image/png", static_cast<unsigned long long>(size));
        EXPECT_NE(std::string::npos, header.find("Content-Length: " + std::to_string(size)));
        const std::string want = header + start + std::string(200000, '\0');
        EXPECT_TRUE(fetch("/huge.png", want.size()) == want) << size;
        unlink(path.c_str());
    }
}

// A file that shrinks after its header went out: the connection is closed after the bytes that
// could be read, never padded.
TEST_F(HttpFileClientTest, FileThatShrinksWhileSentClosesTheConnection) {
    const std::string content = pattern(2 * 1024 * 1024);
    const std::string path = root + "/shrinks.txt";
    ASSERT_TRUE(writeFile(path, content));
    {
        std::lock_guard<std::mutex> lk(mtx);
        requested = "/shrinks.txt";
    }
    const int fd = server.request();
    ASSERT_GE(fd, 0);
    const std::string header = expectedHeader("text/plain", content.size());
    const std::string head = readExactly(fd, header.size() + 1000);
    ASSERT_EQ(header.size() + 1000, head.size());
    ASSERT_EQ(0, truncate(path.c_str(), 300 * 1024));
    bool closed = false;
    std::string got = head;
    waitFor(
        [&] {
            char buf[65536];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) got.append(buf, n);
            closed = n == 0;
            return closed;
        },
        10000);
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_LT(got.size(), header.size() + content.size());
    EXPECT_TRUE(got == (header + content).substr(0, got.size()));
    EXPECT_TRUE(waitFor([&] { return server.alive() == 0; }));
}

TEST_F(HttpFileClientTest, ResponderResultsAndFilePath) {
    SocketPair sp;
    SendQueueTcpClient conn{TcpSocket(sp.fds[0])};
    HttpFileClient ok(&conn, "/index.html");
    EXPECT_EQ(ok.getFilePath(), root + "/index.html");
    EXPECT_EQ(ok.start(), RET_SUCCESS);
    EXPECT_EQ(ok.stop(), RET_SUCCESS);
    HttpFileClient refused(&conn, "/logo.PNG");
    EXPECT_EQ(refused.start(), RET_FAILED);
    EXPECT_EQ(refused.stop(), RET_SUCCESS);
    HttpFileClient::setRoot(HttpFileClient::DEFAULT_ROOT);
    EXPECT_EQ(HttpFileClient(&conn, "/index.html").getFilePath(),
              "/tmp/run/mountd/mmcblk0p1/vellum-server/www/index.html");
}

TEST(HttpFileClientTypes, ExtensionTable) {
    struct Row {
        const char* path;
        const char* type;
    };
    const Row rows[] = {
        {"/w/a.html", "text/html"},     {"/w/a.htm", "text/html"},  {"/w/a.css", "text/css"},
        {"/w/a.js", "text/javascript"}, {"/w/a.txt", "text/plain"}, {"/w/a.jpg", "image/jpeg"},
        {"/w/a.jpeg", "image/jpeg"},    {"/w/a.png", "image/png"},  {"/w/a.ico", "image/x-icon"},
        {"/w/a.HTML", nullptr},         {"/w/a.jsx", nullptr},      {"/w/a.html.bak", nullptr},
        {"/w/readme", nullptr},         {"/w.d/readme", nullptr},   {"/w/a.", nullptr},
        {"/w/.html", "text/html"},
    };
    for (const Row& r : rows) {
        const char* got = HttpFileClient::contentTypeOf(r.path);
        if (r.type == nullptr) {
            EXPECT_EQ(got, nullptr) << r.path;
        } else {
            ASSERT_NE(got, nullptr) << r.path;
            EXPECT_STREQ(got, r.type) << r.path;
        }
    }
}

TEST(HttpFileClientTypes, ParentComponentTable) {
    struct Row {
        const char* path;
        bool parent;
    };
    const Row rows[] = {
        {"/../etc/passwd", true}, {"/a/../b.html", true}, {"/a/..", true},  {"..", true},
        {"/..a/b.html", false},   {"/a../b.html", false}, {"/a..b", false}, {"/.../x", false},
        {"/./x.html", false},     {"/", false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(HttpFileClient::hasParentComponent(r.path), r.parent) << r.path;
}

}  // namespace
