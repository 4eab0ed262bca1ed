// Every place that builds a shared handle from a fresh block, with the holder allocation of
// that one item failing: the item (a frame, a log line, an answer, a corrected frame, a receive
// buffer) is dropped or refused, said where the place logs, and the next item goes out.
// Nothing is freed twice or written after it was freed: the AddressSanitizer build checks it.
#define LOG_TAG "AllocationFailureTest"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "HttpFileClient.h"
#include "HttpLiveClient.h"
#include "HttpSnapClient.h"
#include "LogClient.h"
#include "SafePointer.h"
#include "V4L2.h"
#include "VideoProcessor.h"
#include "WebCameraClient.h"
#include "videoprocess/PluginTestUtil.h"
#include "webcamera/ResponderTestUtil.h"

namespace {

// Makes the n-th holder allocation from here on fail: placed right before the item.
void failHolder(u32 n) {
    ISafePointer_C::failHolderAllocation(n);
}

// True when nothing at all is waiting to be read on fd.
bool nothingArrived(int fd) {
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// What has arrived on fd once it ends with tail (within the time-out; what arrived otherwise).
std::string readUntilEnd(int fd, const std::string& tail, int timeoutMs = 5000) {
    std::string got;
    waitFor(
        [&] {
            char buf[4096];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) got.append(buf, n);
            return got.size() >= tail.size() &&
                   got.compare(got.size() - tail.size(), tail.size(), tail) == 0;
        },
        timeoutMs);
    return got;
}

// A responder's connection over one end of a socketpair; the test reads the other end.
struct Connection {
    Connection() {
        sp.setNonBlocking(0);
        sp.setNonBlocking(1);
    }
    SocketPair sp;
    SendQueueTcpClient conn{TcpSocket(sp.fds[0])};
};

void deliver(IClient& responder, PVENC_FRAME_T& frame, bool snap) {
    VideoFrameEvent e(0, &frame);
    if (snap) {
        EXPECT_EQ(0, static_cast<HttpSnapClient&>(responder).onSnapFrameEvent(e));
    } else {
        EXPECT_EQ(0, static_cast<HttpLiveClient&>(responder).onFrame(e));
    }
}

// The capture's frame record: that frame is dropped and its buffer queued again; the next
// frame is delivered.
void captureFrame(u32 n) {
    FakeVideoDevice fake;
    ScopedDevice device(&fake);
    UvcProber::getInstance()->setPath(fixturePath("devices-camera-event6.txt"));
    LogCapture log{LogCapture::Quiet{}};
    V4L2 v4l2;
    const u32 stream = 0;
    ASSERT_EQ(RET_SUCCESS, v4l2.init(&stream));
    ASSERT_EQ(RET_SUCCESS, v4l2.streamOn());
    log.clear();
    PVENC_FRAME_T lost;
    failHolder(n);
    EXPECT_EQ(RET_AGAIN, v4l2.getVideoStream(lost, 100));
    EXPECT_TRUE(lost.isEmpty());
    EXPECT_EQ(2, fake.queuedCount());
    EXPECT_EQ(1, log.count("[0] no memory for a frame of 1000 bytes, frame dropped\n"));
    PVENC_FRAME_T next;
    ASSERT_EQ(RET_SUCCESS, v4l2.getVideoStream(next, 100));
    EXPECT_EQ(2u, FakeVideoDevice::sequenceOf(next->payload()));
    EXPECT_EQ(RET_SUCCESS, v4l2.releaseVideoStream());
    v4l2.streamOff();
    v4l2.uninit();
    UvcProber::getInstance()->setPath(UvcProber::DEFAULT_PATH);
}

// A log line: that line is dropped, the next one goes out.
void logLine(u32 n) {
    LogCapture log{LogCapture::Quiet{}};
    Log::setFlags(127);  // every prefix: the most writing into the line
    failHolder(n);
    LOGE("lost %d\n", 1);
    LOGE("kept %d\n", 2);
    Log::setFlags(0);
    const std::vector<std::string> lines = log.texts();
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("] kept 2\n"));
}

// The receive buffer of a log connection and of a camera connection: init refuses (the server
// then closes that connection); the next init succeeds.
void logConnection(u32 n) {
    LogClient client(nullptr);  // init needs no server
    failHolder(n);
    EXPECT_EQ(RET_FAILED, client.init());
    EXPECT_EQ(RET_SUCCESS, client.init());
}

void cameraConnection(u32 n) {
    WebCameraClient client;
    failHolder(n);
    EXPECT_EQ(RET_FAILED, client.init());
    EXPECT_EQ(RET_SUCCESS, client.init());
}

// The live stream's header: no answer, the start fails (the connection is closed); the next
// stream starts with its header.
void liveStreamHeader(u32 n) {
    quietLogger(0, LOG_WARN);
    Connection c;
    {
        HttpLiveClient live(&c.conn, 0);
        failHolder(n);
        EXPECT_EQ(RET_FAILED, live.start());
        EXPECT_TRUE(nothingArrived(c.sp.fds[1]));
    }
    HttpLiveClient live(&c.conn, 0);
    EXPECT_EQ(RET_SUCCESS, live.start());
    EXPECT_EQ("HTTP/1.0 200 OK\r\n", readExactly(c.sp.fds[1], 17));
    live.stop();
}

// A part header of the live stream: that frame is dropped whole,
// the next one goes out whole.
void liveStreamFrame(u32 n) {
    quietLogger(0, LOG_WARN);
    Connection c;
    HttpLiveClient live(&c.conn, 0);
    ASSERT_EQ(RET_SUCCESS, live.start());
    const std::string head = readUntilEnd(c.sp.fds[1], "--boundarydonotcross\r\n");
    ASSERT_EQ(0u, head.find("HTTP/1.0 200 OK\r\n"));
    PVENC_FRAME_T lost = makeTestFrame(1000, 1);
    PVENC_FRAME_T next = makeTestFrame(500, 2);
    failHolder(n);
    deliver(live, lost, false);
    EXPECT_EQ(1, lost.useCount());  // not queued
    EXPECT_TRUE(nothingArrived(c.sp.fds[1]));
    deliver(live, next, false);
    const std::string boundary = "\r\n--boundarydonotcross\r\n";
    const size_t partHeader = 102;
    const std::string got = readExactly(c.sp.fds[1], partHeader + 500 + boundary.size());
    ASSERT_EQ(partHeader + 500 + boundary.size(), got.size());
    EXPECT_EQ(payloadOf(next, 500) + boundary, got.substr(partHeader));
    live.stop();
}

// The snapshot's answer header: that frame gets no answer, the next one is answered.
void snapshotHeader(u32 n) {
    quietLogger(0, LOG_WARN);
    TempDir dir;
    HttpSnapClient::setDirectory(dir.path() + "/");
    Connection c;
    HttpSnapClient snap(&c.conn, 0, "a.jpg", false);
    ASSERT_EQ(RET_SUCCESS, snap.start());
    PVENC_FRAME_T lost = makeTestFrame(1000, 1);
    PVENC_FRAME_T next = makeTestFrame(700, 2);
    failHolder(n);
    deliver(snap, lost, true);
    EXPECT_TRUE(nothingArrived(c.sp.fds[1]));
    deliver(snap, next, true);
    const std::string got = readUntilEnd(c.sp.fds[1], payloadOf(next, 700));
    EXPECT_EQ(0u, got.find("HTTP/1.0 200 OK\r\n"));
    EXPECT_NE(std::string::npos, got.find("\r\n\r\n" + payloadOf(next, 700)));
    snap.stop();
    HttpSnapClient::setDirectory(HttpSnapClient::DEFAULT_DIR);
}

// A static file's answer: a small file's one block (n = 1), or a file larger than a piece
// (big) with its first piece (n = 1) or its header (n = 2). No answer, the start fails (the
// connection is closed); the next request is answered.
void staticFile(u32 n, bool big) {
    quietLogger(0, LOG_WARN);
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.path() + "/index.html", "<html>camera</html>\n"));
    ASSERT_TRUE(
        writeFile(dir.path() + "/app.js", std::string(HttpFileClient::PIECE_SIZE + 1, 'j')));
    HttpFileClient::setRoot(dir.path());
    Connection c;
    {
        HttpFileClient file(&c.conn, big ? "/app.js" : "/index.html");
        failHolder(n);
        EXPECT_EQ(RET_FAILED, file.start());
        EXPECT_TRUE(nothingArrived(c.sp.fds[1]));
        file.stop();
    }
    HttpFileClient file(&c.conn, "/index.html");
    EXPECT_EQ(RET_SUCCESS, file.start());
    const std::string got = readUntilEnd(c.sp.fds[1], "\r\n\r\n<html>camera</html>\n");
    EXPECT_EQ(0u, got.find("HTTP/1.0 200 OK\r\n"));
    EXPECT_NE(std::string::npos, got.find("\r\n\r\n<html>camera</html>\n"));
    HttpFileClient::setRoot(HttpFileClient::DEFAULT_ROOT);
}
void smallFile(u32 n) {
    staticFile(n, false);
}
void bigFile(u32 n) {
    staticFile(n, true);
}

// The corrected frame's record: the correction returns 1 with no record (the snapshot then
// answers the captured frame); the next correction gives one.
void correctedFrame(u32 n) {
    LogCapture log{LogCapture::Quiet{}};
    PluginDir dir("full");
    VideoProcessor* host = VideoProcessor::getInstance();
    ASSERT_EQ(RET_SUCCESS, host->init());
    FakeFrameProcessState* st = dir.state();
    ASSERT_NE(nullptr, st);
    std::vector<u8> pixels(800, 0x5A);
    st->undistortResult = 0;
    st->undistortOut = {800, 320, 240, pixels.data()};
    PVENC_FRAME_T in = makeFrame(1, 500, 640, 480);
    PVENC_FRAME_T lost;
    failHolder(n);
    EXPECT_EQ(RET_FAILED, host->undistortFrame(in, lost));
    EXPECT_TRUE(lost.isEmpty());
    EXPECT_EQ(1, in.useCount());
    EXPECT_EQ(1, log.count("no memory for a corrected frame of 800 bytes\n"));
    PVENC_FRAME_T out;
    ASSERT_EQ(RET_SUCCESS, host->undistortFrame(in, out));
    EXPECT_EQ(800u, out->length);
    EXPECT_EQ(0, memcmp(out->payload(), pixels.data(), pixels.size()));
    host->uninit();
}

struct Row {
    const char* name;
    u32 failing;  // which holder allocation fails, counted from the item on
    void (*run)(u32 failing);
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class AllocationFailureTest : public testing::TestWithParam<Row> {
protected:
    void TearDown() override {
        ISafePointer_C::failHolderAllocation(0);
        Log::setLevel(LOG_WARN);
        Log::setFlags(0);
        Log::setOutputs(0);
    }
};

TEST_P(AllocationFailureTest, ThatItemIsDroppedAndTheNextGoesOut) {
    const Row& row = GetParam();
    row.run(row.failing);
    // The failure was spent on the item, not left over or taken by something else.
    EXPECT_FALSE(ISafePointer_C::holderFailurePending());
}

INSTANTIATE_TEST_SUITE_P(
    EveryHandleBuilder, AllocationFailureTest,
    testing::Values(Row{"CaptureFrameRecord", 1, captureFrame}, Row{"LogLine", 1, logLine},
                    Row{"LogConnectionBuffer", 1, logConnection},
                    Row{"CameraConnectionBuffer", 1, cameraConnection},
                    Row{"LiveStreamHeader", 1, liveStreamHeader},
                    Row{"LivePartHeader", 1, liveStreamFrame},
                    Row{"SnapshotAnswerHeader", 1, snapshotHeader}, Row{"StaticFile", 1, smallFile},
                    Row{"StaticFileFirstPiece", 1, bigFile}, Row{"StaticFileHeader", 2, bigFile},
                    Row{"CorrectedFrame", 1, correctedFrame}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
