// The camera HTTP service end to end: a real WebCamera on 127.0.0.1 (kernel-chosen port), the
// system module capturing from the fake camera, loopback clients. Exact bytes of every answer
// (the clock fields read back and formatted again), the one-read head, completion by body
// bytes, one request per connection, files from a temporary web root and snapshots into a
// temporary folder, the teardown that cancels a responder's frames, the close after a text
// answer, and the bounds: the request time-out that closes unfinished requests, the snapshot's
// bound that closes a /snap no frame came for, the wait after a text answer; no /live, file or
// answered /snap is closed by them; a reset tears a waiting /snap down at once. A path that only
// begins with a route's name is a file.
#include "WebCamera.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "HttpFileClient.h"
#include "HttpSnapClient.h"
#include "HttpAccess.h"
#include "ResponderTestUtil.h"
#include "ServiceStats.h"

namespace {

const char kStreamHeader[] =
    "HTTP/1.0 200 OK\r\n"
    "Connection: close\r\n"
    "Server: MJPG-Streamer/0.2\r\n"
    "Cache-Control: no-store, no-cache, must-revalidate, pre-check=0, post-check=0, "
    "max-age=0\r\n"
    "Pragma: no-cache\r\n"
    "Expires: Mon, 3 Jan 2000 12:34:56 GMT\r\n"
    "Content-Type: multipart/x-mixed-replace;boundary=boundarydonotcross\r\n"
    "\r\n"
    "--boundarydonotcross\r\n";
const char kBoundary[] = "\r\n--boundarydonotcross\r\n";
const char kAllowAnyOrigin[] = "Access-Control-Allow-Origin: *\r\n";

// A head with the line that lets web pages of any origin read it, as its last line.
std::string crossOrigin(const std::string& head) {
    std::string out = head;
    return out.insert(out.find("\r\n\r\n") + 2, kAllowAnyOrigin);
}
const u32 kFrameBytes = FakeVideoDevice::DEFAULT_FRAME_BYTES;

std::string textAnswer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\n"
           "Connection: close\r\n"
           "Server: MJPG-Streamer/0.2\r\n"
           "Cache-Control: no-store, no-cache, must-revalidate, pre-check=0, post-check=0, "
           "max-age=0\r\n"
           "Pragma: no-cache\r\n"
           "Expires: Mon, 3 Jan 2000 12:34:56 GMT\r\n"
           "Content-type: text/plain\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string snapHeader(u32 length, long sec, long usec, const std::string& name) {
    char buf[1024];
    snprintf(buf, sizeof(buf),
             "HTTP/1.0 200 OK\r\n"
             "Connection: close\r\n"
             "Server: MJPG-Streamer/0.2\r\n"
             "Cache-Control: no-store, no-cache, must-revalidate, pre-check=0, post-check=0, "
             "max-age=0\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Mon, 3 Jan 2000 12:34:56 GMT\r\n"
             "Content-type: image/jpeg\r\n"
             "Content-Length: %u\r\n"
             "X-Timestamp: %ld.%06ld\r\n"
             "Filename: %s\r\n"
             "\r\n",
             length, sec, usec, name.c_str());
    return buf;
}

std::string fileHeader(const char* type, size_t size) {
    return std::string(
               "HTTP/1.0 200 OK\r\n"
               "Connection: close\r\n"
               "Cache-Control: no-store, no-cache, must-revalidate, pre-check=0, post-check=0, "
               "max-age=0\r\n"
               "Expires: Mon, 3 Jan 2000 12:34:56 GMT\r\n"
               "Content-type: ") +
           type +
           "\r\n"
           "Server: MJPG-Streamer\r\n"
           "Content-Length: " +
           std::to_string(size) +
           "\r\n"
           "Cache-Control: no-cache\r\n"
           "Pragma: no-cache\r\n"
           "\r\n";
}

// The picture the fake camera draws, for the sequence number its first bytes carry.
std::string fakePicture(const std::string& payload) {
    if (payload.size() < 6) return "";
    const u32 seq = FakeVideoDevice::sequenceOf(reinterpret_cast<const u8*>(payload.data()));
    std::string out(payload.size(), '\0');
    for (u32 i = 0; i < payload.size(); ++i)
        out[i] = static_cast<char>(FakeVideoDevice::patternByte(seq, i));
    return out;
}

u32 sequenceOf(const std::string& payload) {
    return FakeVideoDevice::sequenceOf(reinterpret_cast<const u8*>(payload.data()));
}

bool nothingToRead(int fd) {
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The peer's end arrives within the time-out with no byte before it and no reset.
bool endsCleanly(int fd, int timeoutMs = 5000) {
    ssize_t n = -1;
    waitFor(
        [&] {
            char c;
            n = recv(fd, &c, 1, MSG_DONTWAIT);
            return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        },
        timeoutMs);
    return n == 0;
}

// Closes fd with a reset (SO_LINGER of 0).
void resetAndClose(int fd) {
    struct linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(fd);
}

class WebCameraTest : public CaptureRunningTest {
protected:
    void SetUp() override {
        CaptureRunningTest::SetUp();
        quietLogger();
        ASSERT_FALSE(root.path().empty());
        www = root.path() + "/www";
        snaps = root.path() + "/camera/";
        ASSERT_EQ(0, mkdir(www.c_str(), 0755));
        ASSERT_EQ(0, mkdir(snaps.c_str(), 0755));
        HttpFileClient::setRoot(www);
        HttpSnapClient::setDirectory(snaps);
        server.getSaver().setReserve(0, 0);  // the temporary folder's file system may be full
        ASSERT_EQ(RET_SUCCESS, server.init());
        InetAddr addr;
        ASSERT_EQ(0, server.getListenAddr(addr));
        port = addr.port;
        ASSERT_NE(0, port);
        baseline = server.getRecordCount();
        ASSERT_EQ(0, server.start());
    }
    void TearDown() override {
        server.stop();
        server.uninit();
        HttpFileClient::setRoot(HttpFileClient::DEFAULT_ROOT);
        HttpSnapClient::setDirectory(HttpSnapClient::DEFAULT_DIR);
        CaptureRunningTest::TearDown();
    }

    // A connected client that has sent bytes (nothing when empty).
    int request(const std::string& bytes) {
        int fd = connectLoopback(port);
        EXPECT_GE(fd, 0);
        if (fd >= 0 && !bytes.empty()) {
            EXPECT_EQ(static_cast<ssize_t>(bytes.size()),
                      ::send(fd, bytes.data(), bytes.size(), 0));
        }
        return fd;
    }
    int get(const std::string& url) { return request("GET " + url + " HTTP/1.1\r\n\r\n"); }
    // Another connection answered: the single epoll thread has handled what other connections
    // had sent before this one was opened.
    void barrier() {
        int fd = get("/camera");
        EXPECT_EQ(textAnswer("invalid request"),
                  readExactly(fd, textAnswer("invalid request").size()));
        close(fd);
    }
    bool allTornDown() {
        return waitFor([&] { return server.getRecordCount() == baseline; });
    }

    TempDir root;
    std::string www;
    std::string snaps;
    WebCamera server{0, "127.0.0.1"};
    u16 port = 0;
    u32 baseline = 0;
};

TEST_F(WebCameraTest, CameraAnswersAreExactAndTheConnectionCloses) {
    struct Row {
        const char* url;
        std::string answer;
    } rows[] = {
        {"/camera", textAnswer("invalid request")},
        {"/camera?focus=", textAnswer("invalid request")},
        {"/camera?focus=1", textAnswer("{\"measure\":\"0.0000\"}")},
    };
    for (const Row& r : rows) {
        int fd = get(r.url);
        EXPECT_EQ(r.answer, readExactly(fd, r.answer.size())) << r.url;
        EXPECT_TRUE(endsCleanly(fd)) << r.url;  // right after the answer, as announced
        close(fd);
    }
    EXPECT_NE(std::string::npos, textAnswer("invalid request").find("\r\nContent-Length: 15\r\n"));
    EXPECT_TRUE(allTornDown());
}

TEST_F(WebCameraTest, MeasurementWithoutPluginAnswersAtOnce) {
    int fd = get("/camera?focus=1");
    const std::string answer = textAnswer("{\"measure\":\"0.0000\"}");
    EXPECT_EQ(answer, readExactly(fd, answer.size(), 1000));
    close(fd);
}

TEST_F(WebCameraTest, LiveStreamOfAnyIndexIsStreamZeroWithExactParts) {
    int fd = get("/live?stream=3");
    const std::string header = kStreamHeader;
    ASSERT_EQ(header, readExactly(fd, header.size()));
    const size_t partHeader = 26 + 26 + 48 + 2;
    u32 lastSeq = 0;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("part " + std::to_string(i));
        const std::string part = readExactly(fd, partHeader + kFrameBytes + 24);
        ASSERT_EQ(partHeader + kFrameBytes + 24, part.size());
        long sec = -1;
        long usec = -1;
        ASSERT_EQ(2, sscanf(part.c_str() + 26 + 26, "X-Timestamp: %ld.%ld", &sec, &usec));
        char expected[256];
        snprintf(
            expected, sizeof(expected),
            "Content-Type: image/jpeg\r\nContent-Length: %8u\r\nX-Timestamp: %16ld.%16ld\r\n\r\n",
            kFrameBytes, sec, usec);
        EXPECT_EQ(std::string(expected), part.substr(0, partHeader));
        const std::string payload = part.substr(partHeader, kFrameBytes);
        EXPECT_EQ(fakePicture(payload), payload);
        EXPECT_GT(sequenceOf(payload), lastSeq);
        lastSeq = sequenceOf(payload);
        EXPECT_EQ(kBoundary, part.substr(partHeader + kFrameBytes));
    }
    EXPECT_EQ(1u, producer()->consumerCount());
    close(fd);
    EXPECT_TRUE(allTornDown());
    EXPECT_EQ(0u, producer()->consumerCount());
}

TEST_F(WebCameraTest, SnapshotIsAnsweredSavedAndRepeatedOnAKeptOpenConnection) {
    struct Row {
        const char* url;
        const char* name;
    } rows[] = {
        {"/snap?filename=a.jpg", "a.jpg"},
        {"/snap", "photo.jpg"},
        {"/snap?filename=&mode=Correction", "photo.jpg"},
        {"/snap?stream=7&filename=b.jpg&mode=correction", "b.jpg"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.url);
        int fd = get(r.url);
        u32 lastSeq = 0;
        for (int i = 0; i < 2; ++i) {  // the connection stays open: further complete answers
            const std::string head = readHeadLines(fd);
            long sec = -1;
            long usec = -1;
            const size_t ts = head.find("X-Timestamp: ");
            ASSERT_NE(std::string::npos, ts) << head;
            ASSERT_EQ(2, sscanf(head.c_str() + ts, "X-Timestamp: %ld.%ld", &sec, &usec));
            EXPECT_EQ(snapHeader(kFrameBytes, sec, usec, r.name), head);
            const std::string payload = readExactly(fd, kFrameBytes);
            ASSERT_EQ(kFrameBytes, payload.size());
            EXPECT_EQ(fakePicture(payload), payload);
            EXPECT_GT(sequenceOf(payload), lastSeq);
            lastSeq = sequenceOf(payload);
        }
        // The file is written again for every answer; once the teardown has stopped the
        // responder, it holds the last one whole.
        close(fd);
        ASSERT_TRUE(allTornDown());
        ASSERT_TRUE(server.getSaver().waitIdle(5000));
        std::string saved;
        ASSERT_TRUE(readFile(snaps + r.name, saved));
        EXPECT_EQ(kFrameBytes, saved.size());
        EXPECT_EQ(fakePicture(saved), saved);
        EXPECT_GE(sequenceOf(saved), lastSeq);
    }
}

TEST_F(WebCameraTest, FileTable) {
    ASSERT_EQ(0, mkdir((www + "/lib").c_str(), 0755));
    ASSERT_EQ(0, mkdir((www + "/dir.old").c_str(), 0755));
    ASSERT_EQ(0, mkdir((root.path() + "/etc").c_str(), 0755));
    const std::string html = "<html><body>camera</body></html>\n";
    const std::string js(70000, 'j');  // larger than one socket write
    ASSERT_TRUE(writeFile(www + "/index.html", html));
    ASSERT_TRUE(writeFile(www + "/logo.PNG", "png"));
    ASSERT_TRUE(writeFile(www + "/lib/app.min.js", js));
    ASSERT_TRUE(writeFile(www + "/dir.old/readme", "readme"));
    ASSERT_TRUE(writeFile(www + "/empty.txt", ""));
    ASSERT_TRUE(writeFile(www + "/Live", "not the stream"));
    ASSERT_TRUE(writeFile(root.path() + "/etc/passwd", "root:x:0:0"));
    struct Row {
        const char* url;
        std::string answer;  // empty: closed without an answer
    } rows[] = {
        {"/index.html", fileHeader("text/html", html.size()) + html},
        {"/index.html?v=2", fileHeader("text/html", html.size()) + html},
        {"/lib/app.min.js", fileHeader("text/javascript", js.size()) + js},
        {"/empty.txt", fileHeader("text/plain", 0)},
        {"/logo.PNG", ""},
        {"/dir.old/readme", ""},
        {"/../etc/passwd", ""},
        {"/", ""},
        {"/Live", ""},
        {"/missing.html", ""},
    };
    for (const Row& r : rows) {
        int fd = get(r.url);
        if (r.answer.empty()) {
            EXPECT_TRUE(closedWithoutAnswer(fd)) << r.url;
        } else {
            EXPECT_EQ(r.answer, readExactly(fd, r.answer.size())) << r.url;
            EXPECT_TRUE(endsCleanly(fd)) << r.url;  // nothing more: the end follows at once
        }
        close(fd);
    }
    EXPECT_TRUE(allTornDown());
}

// The URLs camera clients ask by default: "/?action=stream" is the live stream, and
// "/?action=snapshot" one picture of a current frame with the snapshot's head less its
// "Filename" line, saved nowhere, then the connection closes. Only the path "/" with exactly
// those values takes them; near misses are handled as before ("/" is no file; other paths are).
TEST_F(WebCameraTest, StreamAndSnapshotActionsOfTheRootPath) {
    const std::string html = "<html>index</html>\n";
    ASSERT_TRUE(writeFile(www + "/index.html", html));
    {
        int fd = get("/?action=stream");
        const std::string header = crossOrigin(kStreamHeader);
        ASSERT_EQ(header, readExactly(fd, header.size()));
        const size_t partHeader = 26 + 26 + 48 + 2;
        const std::string part = readExactly(fd, partHeader + kFrameBytes + 24);
        ASSERT_EQ(partHeader + kFrameBytes + 24, part.size());
        const std::string payload = part.substr(partHeader, kFrameBytes);
        EXPECT_EQ(fakePicture(payload), payload);
        EXPECT_EQ(1u, producer()->consumerCount());
        close(fd);
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("snapshot " + std::to_string(i));
        int fd = get("/?action=snapshot&filename=x.jpg");
        const std::string head = readHeadLines(fd);
        long sec = -1;
        long usec = -1;
        const size_t ts = head.find("X-Timestamp: ");
        ASSERT_NE(std::string::npos, ts) << head;
        ASSERT_EQ(2, sscanf(head.c_str() + ts, "X-Timestamp: %ld.%ld", &sec, &usec));
        std::string want = snapHeader(kFrameBytes, sec, usec, "x");
        want.replace(want.find("Filename: x\r\n"), 13, kAllowAnyOrigin);
        EXPECT_EQ(want, head);
        const std::string payload = readExactly(fd, kFrameBytes);
        EXPECT_EQ(fakePicture(payload), payload);
        EXPECT_TRUE(closedWithoutAnswer(fd));  // nothing more: the service closes
        close(fd);
    }
    const struct {
        const char* url;
        const char* file;  // null: "/" itself, which is no file
    } misses[] = {
        {"/?action=Stream", nullptr},
        {"/?action=", nullptr},
        {"/?action=snapshots", nullptr},
        {"/?mode=stream", nullptr},
        {"/", nullptr},
        {"/index.html?action=stream", "index.html"},
        {"/index.html?action=snapshot", "index.html"},
    };
    for (const auto& m : misses) {
        SCOPED_TRACE(m.url);
        int fd = get(m.url);
        if (m.file == nullptr) {
            EXPECT_TRUE(closedWithoutAnswer(fd));
        } else {
            const std::string answer = fileHeader("text/html", html.size()) + html;
            EXPECT_EQ(answer, readExactly(fd, answer.size()));
        }
        close(fd);
    }
    {
        int fd = get("/x?action=stream");
        EXPECT_TRUE(closedWithoutAnswer(fd));  // no such file
        close(fd);
    }
    EXPECT_TRUE(allTornDown());
    EXPECT_EQ(0u, producer()->consumerCount());
    ASSERT_TRUE(server.getSaver().waitIdle(5000));
    EXPECT_TRUE(std::filesystem::is_empty(snaps));  // no snapshot saved by any of them
}

// A route is its whole path: a path that only begins with a route's name names a file, and a
// file of that name in the web root is what it gets (or no answer when its type has none).
TEST_F(WebCameraTest, PathThatOnlyBeginsWithARouteIsAFile) {
    struct Row {
        const char* url;
        const char* file;  // in the web root
        const char* type;  // null: a file without a content type, closed without an answer
    } rows[] = {
        {"/live.html", "live.html", "text/html"},
        {"/livestream.txt", "livestream.txt", "text/plain"},
        {"/snapper", "snapper", nullptr},
        {"/snap.jpg?filename=x.jpg", "snap.jpg", "image/jpeg"},
        {"/camera.css?focus=1", "camera.css", "text/css"},
        {"/cameras.txt", "cameras.txt", "text/plain"},
        {"/state.json", "state.json", nullptr},
        {"/state.txt", "state.txt", "text/plain"},
    };
    for (const Row& r : rows) {
        const std::string content = std::string("the file ") + r.file + "\n";
        ASSERT_TRUE(writeFile(www + "/" + r.file, content));
    }
    for (const Row& r : rows) {
        SCOPED_TRACE(r.url);
        int fd = get(r.url);
        if (r.type == nullptr) {
            EXPECT_TRUE(closedWithoutAnswer(fd));
        } else {
            const std::string content = std::string("the file ") + r.file + "\n";
            const std::string answer = fileHeader(r.type, content.size()) + content;
            EXPECT_EQ(answer, readExactly(fd, answer.size()));
            EXPECT_TRUE(endsCleanly(fd));  // nothing more: the end follows at once
        }
        close(fd);
    }
    EXPECT_TRUE(allTornDown());
    // No snapshot was taken for any of them.
    EXPECT_NE(0, access((snaps + "x.jpg").c_str(), F_OK));
    EXPECT_NE(0, access((snaps + "photo.jpg").c_str(), F_OK));
}

TEST_F(WebCameraTest, BodySplitAcrossReadsIsRoutedAfterItsLastByte) {
    int fd = request("POST /camera?focus=1 HTTP/1.1\r\nContent-Length: 10\r\n\r\n01234");
    barrier();
    EXPECT_TRUE(nothingToRead(fd));
    ASSERT_EQ(4, ::send(fd, "5678", 4, 0));
    barrier();
    EXPECT_TRUE(nothingToRead(fd));
    ASSERT_EQ(1, ::send(fd, "9", 1, 0));
    const std::string answer = textAnswer("{\"measure\":\"0.0000\"}");
    EXPECT_EQ(answer, readExactly(fd, answer.size()));
    close(fd);
}

TEST_F(WebCameraTest, LowerCaseContentLengthIsNotRecognised) {
    int fd = request("POST /camera?focus=1 HTTP/1.1\r\ncontent-length: 10\r\n\r\n");
    const std::string answer = textAnswer("{\"measure\":\"0.0000\"}");
    EXPECT_EQ(answer, readExactly(fd, answer.size()));  // routed without its body
    close(fd);
}

TEST_F(WebCameraTest, SecondRequestOnAConnectionGetsNothing) {
    const std::string answer = textAnswer("{\"measure\":\"0.0000\"}");
    // After the first answer, and in the same read as the first request: the end follows the
    // first answer.
    int fd = get("/camera?focus=1");
    EXPECT_EQ(answer, readExactly(fd, answer.size()));
    ASSERT_EQ(24, ::send(fd, "GET /camera HTTP/1.1\r\n\r\n", 24, 0));
    EXPECT_TRUE(endsCleanly(fd));
    close(fd);

    fd = request("GET /camera?focus=1 HTTP/1.1\r\n\r\nGET /camera HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer, readExactly(fd, answer.size()));
    EXPECT_TRUE(endsCleanly(fd));
    close(fd);

    // A second request on a live stream disturbs nothing: parts keep coming whole.
    fd = get("/live");
    const std::string header = kStreamHeader;
    ASSERT_EQ(header, readExactly(fd, header.size()));
    ASSERT_EQ(24, ::send(fd, "GET /camera HTTP/1.1\r\n\r\n", 24, 0));
    for (int i = 0; i < 2; ++i) {
        const std::string part = readExactly(fd, 102 + kFrameBytes + 24);
        EXPECT_EQ(0u, part.find("Content-Type: image/jpeg\r\n"));
        EXPECT_EQ(kBoundary, part.substr(102 + kFrameBytes));
    }
    close(fd);
    EXPECT_TRUE(allTornDown());
}

TEST_F(WebCameraTest, RejectedRequestsCloseTheConnectionWithoutAnAnswer) {
    // The last has no empty line: the parser's refusal hands it over at once.
    for (const char* bytes :
         {"GARBAGE\r\n\r\n", "GET http://board HTTP/1.1\r\n\r\n", "\x01\x02GET /camera"}) {
        int fd = request(bytes);
        EXPECT_TRUE(closedWithoutAnswer(fd)) << bytes;
        close(fd);
    }
    // A head beyond one read is handled with what the first read held: here a cut path, which
    // names no file.
    int fd = request("GET /" + std::string(4096, 'a') + ".html HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(closedWithoutAnswer(fd));
    close(fd);
    EXPECT_TRUE(allTornDown());
}

TEST_F(WebCameraTest, PeerThatConnectsAndClosesIsTornDown) {
    int fd = request("");
    barrier();
    EXPECT_TRUE(waitFor([&] { return server.getRecordCount() == baseline + 1; }));
    close(fd);
    EXPECT_TRUE(allTornDown());
}

// The bounds shortened, so that their expiry is seen within a test.
class WebCameraBoundsTest : public WebCameraTest {
protected:
    static constexpr u32 kTimeOutMs = 300;
    void SetUp() override {
        server.setRequestTimeOut(kTimeOutMs);
        server.setSnapTimeOut(kTimeOutMs);
        server.setLingerTimeOut(kTimeOutMs);
        WebCameraTest::SetUp();
    }
    static long msSince(std::chrono::steady_clock::time_point t) {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - t)
                                     .count());
    }
    // The camera unplugged, seen by the capture: a /snap waits.
    void unplug() {
        fake.setPresent(false);
        ASSERT_TRUE(waitFor([] { return !ServiceStats::instance().read().online; }, 6000));
    }
};

TEST_F(WebCameraBoundsTest, UnfinishedRequestsAreClosedAndRoutedConnectionsStay) {
    // Routed first, so their time-outs are due before those of the unfinished requests.
    int live = get("/live");
    const std::string header = kStreamHeader;
    ASSERT_EQ(header, readExactly(live, header.size()));
    int snap = get("/snap");  // kept open, answered: it stays
    ASSERT_NE(std::string::npos, readHeadLines(snap).find("Content-type: image/jpeg\r\n"));

    const auto t0 = std::chrono::steady_clock::now();
    struct Row {
        const char* name;
        std::string bytes;
    } unfinished[] = {
        {"nothing sent", ""},
        {"part of a request line", "GET /cam"},
        {"head without its empty line", "GET /camera?focus=1 HTTP/1.1\r\nHost: x\r\n"},
        {"head without its body", "POST /index.html HTTP/1.1\r\nContent-Length: 5\r\n\r\n"},
        {"head with part of its body",
         "POST /camera?focus=1 HTTP/1.1\r\nContent-Length: 10\r\n\r\n01234"},
    };
    std::vector<int> fds;
    for (const Row& r : unfinished) fds.push_back(request(r.bytes));
    for (size_t i = 0; i < fds.size(); ++i) {
        EXPECT_TRUE(closedWithoutAnswer(fds[i], 5000)) << unfinished[i].name;
    }
    const long took = msSince(t0);
    EXPECT_GE(took, kTimeOutMs);
    EXPECT_LT(took, kTimeOutMs + 2500);  // checked at least once a second
    for (int fd : fds) close(fd);

    // Well past every bound: the routed ones are still served.
    readExactly(snap, 1 << 20, 3 * kTimeOutMs);
    EXPECT_TRUE(waitFor([&] { return server.getRecordCount() == baseline + 2; }));
    EXPECT_NE(std::string::npos, readHeadLines(snap).find("Content-type: image/jpeg\r\n"));
    readExactly(live, 1 << 20, 100);  // what queued up while the test looked elsewhere
    EXPECT_EQ(1000u, readExactly(live, 1000).size());
    for (int fd : {live, snap}) close(fd);
    EXPECT_TRUE(allTornDown());
}

// A text or file answer closes however the peer behaves, and always with the peer's answer
// whole and no reset: at once when the peer closes, within the bound when it keeps the
// connection open, quiet or still sending. A file larger than the socket takes is closed once
// its last piece has gone out. A request that asks for the close, with nothing after it, is
// closed by the service as soon as its answer is out, whatever the peer does; one that may be
// followed by more (keep-alive, a second request behind it) waits for the peer as before.
TEST_F(WebCameraBoundsTest, WrittenAnswerIsClosedWithoutAResetWhateverThePeerDoes) {
    ASSERT_TRUE(writeFile(www + "/index.html", "<html>camera</html>\n"));
    ASSERT_TRUE(writeFile(www + "/app.js", std::string(300000, 'j')));
    const char* const kKeepAlive = " HTTP/1.1\r\n\r\n";
    const char* const kClose = " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    struct Row {
        const char* url;
        const char* rest;  // the request after its URL
        const char* peer;
        bool closes;     // the peer closes after the answer
        bool sendsMore;  // the peer sends bytes after the answer
        bool atOnce;     // the service closes without waiting for the peer
    } rows[] = {
        {"/camera?focus=1", kKeepAlive, "closes", true, false, false},
        {"/camera?focus=1", kKeepAlive, "keeps it open", false, false, false},
        {"/camera", kKeepAlive, "sends more", false, true, false},
        {"/state", kKeepAlive, "keeps it open", false, false, false},
        {"/index.html", kKeepAlive, "closes", true, false, false},
        {"/index.html", kKeepAlive, "keeps it open", false, false, false},
        {"/app.js", kKeepAlive, "keeps it open", false, false, false},
        {"/app.js", kKeepAlive, "sends more", false, true, false},
        {"/camera?focus=1", kClose, "keeps it open", false, false, true},
        {"/state", kClose, "keeps it open", false, false, true},
        {"/index.html", kClose, "keeps it open", false, false, true},
        {"/app.js", kClose, "keeps it open", false, false, true},
        {"/index.html", " HTTP/1.0\r\n\r\n", "keeps it open", false, false, true},
        {"/index.html", " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keeps it open", false,
         false, false},
        {"/camera", " HTTP/1.1\r\nConnection: close\r\n\r\nGET /camera HTTP/1.1\r\n\r\n",
         "keeps it open", false, false, false},
        // Sent after the answer's head: a file longer than the socket takes is still going out.
        {"/app.js", kClose, "sends more mid-answer", false, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.url) + r.rest + ", the peer " + r.peer);
        const auto t0 = std::chrono::steady_clock::now();
        int fd = request(std::string("GET ") + r.url + r.rest);
        const std::string head = readHeadLines(fd);
        if (strcmp(r.peer, "sends more mid-answer") == 0) {
            ASSERT_EQ(24, ::send(fd, "GET /camera HTTP/1.1\r\n\r\n", 24, 0));
        }
        const bool file = strchr(r.url, '.') != nullptr;
        EXPECT_EQ(0u, head.find(file ? "HTTP/1.0 200 OK\r\nConnection: close\r\n"
                                     : "HTTP/1.1 200 OK\r\nConnection: close\r\n"));
        const size_t at = head.find("Content-Length: ");
        ASSERT_NE(std::string::npos, at);
        const size_t length = std::stoul(head.substr(at + 16));
        EXPECT_EQ(length, readExactly(fd, length).size());
        if (r.sendsMore) {
            ASSERT_EQ(24, ::send(fd, "GET /camera HTTP/1.1\r\n\r\n", 24, 0));
        }
        EXPECT_TRUE(endsCleanly(fd));  // the end follows the answer at once
        if (r.closes) close(fd);
        EXPECT_TRUE(waitFor([&] { return server.getRecordCount() == baseline; }, 5000));
        const long took = msSince(t0);
        if (r.closes || r.atOnce) {
            EXPECT_LT(took, static_cast<long>(kTimeOutMs));
        } else {
            EXPECT_GE(took, static_cast<long>(kTimeOutMs));
            EXPECT_LT(took, kTimeOutMs + 2500L);
        }
        if (!r.closes) {
            char c;
            EXPECT_EQ(0, recv(fd, &c, 1, MSG_DONTWAIT)) << strerror(errno);  // no reset
            close(fd);
        }
    }
}

// Without a camera a /snap waits: it is closed without an answer once the bound has passed,
// whatever its peer did meanwhile (waits, half-closes, closes).
TEST_F(WebCameraBoundsTest, SnapshotWithoutAFrameIsClosedAtItsBound) {
    unplug();
    const u32 snapsBefore = ServiceStats::instance().read().snap;
    struct Row {
        const char* peer;
        int how;  // shutdown() of the peer, or -1 for none
    } rows[] = {{"waits", -1}, {"half-closes", SHUT_WR}, {"closes", SHUT_RDWR}};
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<int> fds;
    for (const Row& r : rows) {
        int fd = get("/snap");
        if (r.how >= 0) shutdown(fd, r.how);
        fds.push_back(fd);
    }
    EXPECT_TRUE(waitFor([&] { return ServiceStats::instance().read().snap == snapsBefore + 3; }));
    for (size_t i = 0; i < fds.size(); ++i) {
        if (rows[i].how != SHUT_RDWR) {
            EXPECT_TRUE(closedWithoutAnswer(fds[i], 5000)) << rows[i].peer;
        }
    }
    EXPECT_TRUE(allTornDown());
    const long took = msSince(t0);
    EXPECT_GE(took, static_cast<long>(kTimeOutMs));
    EXPECT_LT(took, kTimeOutMs + 2500L);
    EXPECT_EQ(snapsBefore, ServiceStats::instance().read().snap);
    for (int fd : fds) close(fd);
    fake.setPresent(true);
}

// A reset from the peer of a waiting /snap tears it down at once (well before its 30 s bound),
// also after the peer half-closed, when the connection has stopped reading.
TEST_F(WebCameraTest, ResetTearsAWaitingSnapshotDownAtOnce) {
    fake.setPresent(false);
    ASSERT_TRUE(waitFor([] { return !ServiceStats::instance().read().online; }, 6000));
    for (bool halfClosed : {false, true}) {
        SCOPED_TRACE(halfClosed ? "after a half-close" : "while the peer waits");
        int fd = get("/snap");
        ASSERT_TRUE(waitFor([&] { return server.getRecordCount() == baseline + 1; }));
        if (halfClosed) {
            shutdown(fd, SHUT_WR);
            barrier();  // the end of input has been read: the connection reads no more
        }
        const auto t0 = std::chrono::steady_clock::now();
        resetAndClose(fd);
        EXPECT_TRUE(waitFor([&] { return server.getRecordCount() == baseline; }, 2000));
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count(),
                  500);
    }
    fake.setPresent(true);
}

// The two URLs pages of other origins read: an OPTIONS preflight is answered at once and a HEAD
// gets the head alone, both without a frame (the camera is away here), then the close.
TEST_F(WebCameraTest, PreflightAndHeadOfThePrinterUrlsNeedNoFrame) {
    fake.setPresent(false);
    ASSERT_TRUE(waitFor([] { return !ServiceStats::instance().read().online; }, 6000));
    const std::string preflight =
        "HTTP/1.1 204 No Content\r\n"
        "Connection: close\r\n"
        "Server: MJPG-Streamer/0.2\r\n"
        "Access-Control-Allow-Origin: *\r\n"
        "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Authorization, Cache-Control, Pragma, Range\r\n"
        "Access-Control-Max-Age: 86400\r\n"
        "Content-Length: 0\r\n"
        "\r\n";
    std::string stillHead = snapHeader(0, 0, 0, "x");
    stillHead.erase(stillHead.find("Content-Length"));
    stillHead += std::string(kAllowAnyOrigin) + "\r\n";
    std::string streamHead = crossOrigin(kStreamHeader);
    streamHead.erase(streamHead.find("\r\n\r\n") + 4);
    const struct {
        const char* request;
        std::string answer;
    } rows[] = {
        {"OPTIONS /?action=stream HTTP/1.1\r\nOrigin: http://printer\r\n"
         "Access-Control-Request-Method: GET\r\n"
         "Access-Control-Request-Headers: authorization\r\n\r\n",
         preflight},
        {"OPTIONS /?action=snapshot&timestamp=1 HTTP/1.1\r\n\r\n", preflight},
        {"HEAD /?action=snapshot HTTP/1.1\r\n\r\n", stillHead},
        {"HEAD /?action=stream&cacheBust=5 HTTP/1.1\r\n\r\n", streamHead},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.request);
        int fd = request(r.request);
        EXPECT_EQ(r.answer, readExactly(fd, r.answer.size()));
        EXPECT_TRUE(endsCleanly(fd));
        close(fd);
    }
    EXPECT_EQ(0u, producer()->consumerCount());
    EXPECT_TRUE(allTornDown());
    fake.setPresent(true);
}

const char kUnauthorized[] =
    "HTTP/1.1 401 Unauthorized\r\n"
    "Connection: close\r\n"
    "Server: MJPG-Streamer/0.2\r\n"
    "WWW-Authenticate: Basic realm=\"usb-camera\", charset=\"UTF-8\"\r\n"
    "Content-type: text/plain\r\n"
    "Content-Length: 13\r\n"
    "\r\n"
    "Unauthorized\n";

// The server with a credentials file of one user, alice:secret, loaded before its start.
class WebCameraAccessTest : public WebCameraTest {
protected:
    void SetUp() override {
        ASSERT_FALSE(users.path().empty());
        const std::string path = users.path() + "/users";
        ASSERT_TRUE(
            writeFile(path, "alice:" + HttpAccess::hashOf("secret", "$5$rounds=1000$s") + "\n"));
        std::string error;
        ASSERT_EQ(RET_SUCCESS, server.getAccess().load(path.c_str(), error)) << error;
        server.getAccess().setGuard(guard);
        WebCameraTest::SetUp();
    }
    // A GET of url with the given extra head lines; the answer's first line.
    std::string statusOf(const std::string& url, const std::string& lines) {
        int fd = request("GET " + url + " HTTP/1.1\r\n" + lines + "\r\n");
        const std::string head = readHeadLines(fd);
        close(fd);
        return head.substr(0, head.find("\r\n"));
    }

    TempDir users;
    HttpAccess::Guard guard = HttpAccess::Guard::ALL;
};

const char kAlice[] = "Authorization: Basic YWxpY2U6c2VjcmV0\r\n";

// Every route needs credentials; each bad form of them is a 401 that changes nothing else,
// and the server goes on serving. A preflight is answered without any.
TEST_F(WebCameraAccessTest, EveryRouteNeedsValidCredentials) {
    ASSERT_TRUE(writeFile(www + "/index.html", "<html>index</html>\n"));
    for (const char* url : {"/state", "/camera?focus=1", "/index.html", "/live", "/snap",
                            "/?action=stream", "/?action=snapshot"}) {
        SCOPED_TRACE(url);
        int fd = get(url);
        std::string want = kUnauthorized;
        if (std::string(url).find("action") != std::string::npos) want = crossOrigin(want);
        EXPECT_EQ(want, readExactly(fd, want.size()));
        EXPECT_TRUE(endsCleanly(fd));
        close(fd);
        EXPECT_EQ("HTTP/1.1 200 OK", statusOf("/state", kAlice));
    }
    EXPECT_EQ("HTTP/1.0 200 OK", statusOf("/?action=snapshot", kAlice));
    EXPECT_EQ("HTTP/1.0 200 OK", statusOf("/index.html", kAlice));
    const std::string over = "Authorization: Basic " + std::string(600, 'A') + "\r\n";
    const struct {
        const char* what;
        std::string lines;
    } bad[] = {
        {"wrong password", "Authorization: Basic YWxpY2U6d3Jvbmc=\r\n"},
        {"unknown user", "Authorization: Basic Ym9iOnNlY3JldA==\r\n"},
        {"malformed base64", "Authorization: Basic YWxp!2U6c2VjcmV0\r\n"},
        {"over-long header", over},
        {"no colon", "Authorization: Basic YWxpY2VzZWNyZXQ=\r\n"},
        {"second header", std::string(kAlice) + kAlice},
        {"other scheme", "Authorization: Bearer YWxpY2U6c2VjcmV0\r\n"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.what);
        EXPECT_EQ("HTTP/1.1 401 Unauthorized", statusOf("/snap?filename=bad.jpg", b.lines));
    }
    // Lower-case name, as some clients send it.
    EXPECT_EQ("HTTP/1.1 200 OK", statusOf("/state", "authorization: Basic YWxpY2U6c2VjcmV0\r\n"));
    int fd = request("OPTIONS /?action=stream HTTP/1.1\r\n\r\n");
    EXPECT_EQ(0u, readHeadLines(fd).find("HTTP/1.1 204 No Content\r\n"));
    close(fd);
    EXPECT_TRUE(allTornDown());
    ASSERT_TRUE(server.getSaver().waitIdle(5000));
    EXPECT_TRUE(std::filesystem::is_empty(snaps));  // no 401 saved anything
}

class WebCameraWritesGuardTest : public WebCameraAccessTest {
protected:
    void SetUp() override {
        guard = HttpAccess::Guard::WRITES;
        WebCameraAccessTest::SetUp();
    }
};

// "writes": the reading routes are open, /snap needs credentials.
TEST_F(WebCameraWritesGuardTest, OnlyTheSnapshotRouteNeedsCredentials) {
    ASSERT_TRUE(writeFile(www + "/index.html", "<html>index</html>\n"));
    EXPECT_EQ("HTTP/1.1 200 OK", statusOf("/state", ""));
    EXPECT_EQ("HTTP/1.1 200 OK", statusOf("/camera?focus=1", ""));
    EXPECT_EQ("HTTP/1.0 200 OK", statusOf("/index.html", ""));
    EXPECT_EQ("HTTP/1.0 200 OK", statusOf("/?action=snapshot", ""));
    EXPECT_EQ("HTTP/1.0 200 OK", statusOf("/live", ""));
    EXPECT_EQ("HTTP/1.1 401 Unauthorized", statusOf("/snap?filename=a.jpg", ""));
    EXPECT_EQ("HTTP/1.0 200 OK", statusOf("/snap?filename=a.jpg", kAlice));
}

}  // namespace
