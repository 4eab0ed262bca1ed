// The live stream: the exact stream header with its first delimiter, the part header's field
// widths, payload and boundary bytes, raw frames, whole-frame dropping while two items wait,
// the frame shared with the queue instead of copied; then over loopback with the running
// capture on the fake camera: frames reach the socket, a slow reader loses whole frames only,
// two clients are independent, and stop() or the connection's teardown ends the callbacks.
#include "HttpLiveClient.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "HttpAnswerBuffer.h"
#include "ResponderTestUtil.h"

namespace {

const std::string kStreamHeader =
    "HTTP/1.0 200 OK\r\nConnection: close\r\nServer: MJPG-Streamer/0.2\r\nCache-Control: "
    "no-store, no-cache, must-revalidate, pre-check=0, post-check=0, max-age=0\r\nPragma: "
    "no-cache\r\nExpires: Mon, 3 Jan 2000 12:34:56 GMT\r\nContent-Type: "
    "multipart/x-mixed-replace;boundary=boundarydonotcross\r\n\r\n";
const std::string kFirstDelimiter = "--boundarydonotcross\r\n";
const std::string kBoundary = "\r\n--boundarydonotcross\r\n";
const size_t kPartHeaderLen = 102;  // for lengths of up to 8 digits

// One part of the stream as it arrived.
struct Part {
    u32 length = 0;
    long sec = 0;
    long usec = 0;
    std::string payload;
};

// Takes complete parts from the front of data (the stream after its header and first
// delimiter). false when the bytes are not a well-formed part; a partial part stays in data.
bool takeParts(std::string& data, std::vector<Part>& parts) {
    static const std::string kType = "Content-Type: image/jpeg\r\nContent-Length: ";
    for (;;) {
        if (data.size() < kPartHeaderLen) return true;
        if (data.compare(0, kType.size(), kType) != 0) return false;
        const std::string len = data.substr(kType.size(), 8);
        const std::string ts = data.substr(kType.size() + 8, kPartHeaderLen - kType.size() - 8);
        // "\r\nX-Timestamp: " 16 "." 16 "\r\n\r\n"
        if (ts.compare(0, 15, "\r\nX-Timestamp: ") != 0 || ts[31] != '.' ||
            ts.compare(48, 4, "\r\n\r\n") != 0) {
            return false;
        }
        const std::string sec = ts.substr(15, 16);
        const std::string usec = ts.substr(32, 16);
        for (const std::string* f : {&len, &sec, &usec}) {
            // Right-aligned and space-filled: blanks, then digits, no zero fill.
            const size_t first = f->find_first_not_of(' ');
            if (first == std::string::npos ||
                f->find_first_not_of("0123456789", first) != std::string::npos ||
                ((*f)[first] == '0' && first + 1 != f->size())) {
                return false;
            }
        }
        Part p;
        p.length = static_cast<u32>(std::stoul(len));
        p.sec = std::stol(sec);
        p.usec = std::stol(usec);
        if (p.usec >= 1000000) return false;
        const size_t total = kPartHeaderLen + p.length + kBoundary.size();
        if (data.size() < total) return true;
        if (data.compare(kPartHeaderLen + p.length, kBoundary.size(), kBoundary) != 0) return false;
        p.payload = data.substr(kPartHeaderLen, p.length);
        parts.push_back(p);
        data.erase(0, total);
    }
}

// Whether a part holds frame seq of the fake camera, whole.
bool isCameraFrame(const Part& p, u32 bytes) {
    if (p.payload.size() != bytes || p.length != bytes || bytes < 6) return false;
    const u32 seq = FakeVideoDevice::sequenceOf(reinterpret_cast<const u8*>(p.payload.data()));
    for (u32 i = 0; i < bytes; ++i) {
        if (static_cast<u8>(p.payload[i]) != FakeVideoDevice::patternByte(seq, i)) return false;
    }
    return true;
}

u32 sequenceOf(const Part& p) {
    return FakeVideoDevice::sequenceOf(reinterpret_cast<const u8*>(p.payload.data()));
}

// Reads the stream header and first delimiter, then parts until `count` have arrived.
// onPoll, when given, runs at every poll.
bool readParts(int fd, std::string& rest, std::vector<Part>& parts, size_t count,
               const std::function<void()>& onPoll = nullptr, int timeoutMs = 10000) {
    bool ok = true;
    char buf[65536];
    waitFor(
        [&] {
            if (onPoll) onPoll();
            ssize_t n;
            while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) rest.append(buf, n);
            ok = takeParts(rest, parts);
            return !ok || parts.size() >= count;
        },
        timeoutMs);
    return ok && parts.size() >= count;
}

// A connection over one end of a socketpair; the test reads the other end.
class HttpLiveClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        quietLogger();
        sp.setNonBlocking(0);
        sp.setNonBlocking(1);
    }
    // Reads what arrives and flushes the connection in turn, until want bytes are in.
    std::string drain(size_t want) {
        std::string got;
        char buf[65536];
        waitFor([&] {
            ssize_t n;
            while ((n = recv(sp.fds[1], buf, sizeof(buf), MSG_DONTWAIT)) > 0) got.append(buf, n);
            conn.flush();
            return got.size() >= want;
        });
        return got;
    }
    void deliver(HttpLiveClient& live, PVENC_FRAME_T& frame) {
        VideoFrameEvent e(0, &frame);
        EXPECT_EQ(live.onFrame(e), 0);
    }

    SocketPair sp;
    SendQueueTcpClient conn{TcpSocket(sp.fds[0])};
};

TEST_F(HttpLiveClientTest, StreamHeaderIsFollowedByOneDelimiter) {
    EXPECT_EQ(kStreamHeader.size(), 281u);
    HttpLiveClient live(&conn, 0);
    EXPECT_EQ(live.start(), RET_SUCCESS);
    EXPECT_EQ(readExactly(sp.fds[1], 400, 200), kStreamHeader + kFirstDelimiter);
    EXPECT_EQ(live.stop(), RET_SUCCESS);
}

TEST_F(HttpLiveClientTest, PartHeaderHasFixedSpaceFilledWidths) {
    struct Row {
        u32 length;
        long sec, usec;
        const char* text;
    };
    const Row rows[] = {
        {512, 1700000000, 42,
         "Content-Type: image/jpeg\r\nContent-Length:      512\r\n"
         "X-Timestamp:       1700000000.              42\r\n\r\n"},
        {0, 0, 0,
         "Content-Type: image/jpeg\r\nContent-Length:        0\r\n"
         "X-Timestamp:                0.               0\r\n\r\n"},
        {12345678, 1, 999999,
         "Content-Type: image/jpeg\r\nContent-Length: 12345678\r\n"
         "X-Timestamp:                1.          999999\r\n\r\n"},
        {123456789, 1700000000, 100000,  // wider than the field: widened, never cut
         "Content-Type: image/jpeg\r\nContent-Length: 123456789\r\n"
         "X-Timestamp:       1700000000.          100000\r\n\r\n"},
    };
    std::vector<Row> all(std::begin(rows), std::end(rows));
    // Seconds past 32 bits, where long is wider (the digits are made with 64-bit arithmetic).
    if (sizeof(long) > 4) {
        all.push_back({7, static_cast<long>(4294967296LL * 3 + 5), 1,
                       "Content-Type: image/jpeg\r\nContent-Length:        7\r\n"
                       "X-Timestamp:      12884901893.               1\r\n\r\n"});
    }
    for (const Row& r : all) {
        SafePointer_C<char> buf;
        const i32 n = HttpLiveClient::formatPartHeader(buf, r.length, r.sec, r.usec);
        ASSERT_GT(n, 0) << r.length;
        EXPECT_EQ(std::string(buf.get(), n), r.text);
    }
}

TEST_F(HttpLiveClientTest, JpegFrameIsPartHeaderPayloadAndBoundary) {
    HttpLiveClient live(&conn, 0);
    live.start();
    ASSERT_EQ(readExactly(sp.fds[1], kStreamHeader.size() + kFirstDelimiter.size()),
              kStreamHeader + kFirstDelimiter);
    PVENC_FRAME_T frame = makeTestFrame(1000, 7);
    timeval before, after;
    gettimeofday(&before, nullptr);
    deliver(live, frame);
    gettimeofday(&after, nullptr);

    std::string got = readExactly(sp.fds[1], kPartHeaderLen + 1000 + kBoundary.size());
    const std::string start =
        "Content-Type: image/jpeg\r\nContent-Length:     1000\r\nX-Timestamp: ";
    EXPECT_EQ(got.substr(0, start.size()), start);
    std::vector<Part> parts;
    ASSERT_TRUE(takeParts(got, parts));
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(parts[0].payload, payloadOf(frame, 1000));
    const long long at = parts[0].sec * 1000000LL + parts[0].usec;
    EXPECT_GE(at, before.tv_sec * 1000000LL + before.tv_usec);
    EXPECT_LE(at, after.tv_sec * 1000000LL + after.tv_usec);
    live.stop();
}

// Raw frames go out without a part header, at width x height bytes, but never past the record;
// the shared record is not written (another thread may read it).
TEST_F(HttpLiveClientTest, RawFrameIsSentWithoutPartHeader) {
    LogCapture log;
    HttpLiveClient live(&conn, 0);
    live.start();
    readExactly(sp.fds[1], kStreamHeader.size() + kFirstDelimiter.size());
    struct Row {
        u32 width, height, sent;
    };
    for (const Row& r : {Row{10, 20, 200}, Row{100, 100, 1000}}) {
        PVENC_FRAME_T frame = makeTestFrame(1000, 3, VENC_FORMAT_RAW, r.width, r.height);
        log.clear();
        deliver(live, frame);
        EXPECT_EQ(frame->length, 1000u);
        EXPECT_EQ(readExactly(sp.fds[1], r.sent + kBoundary.size()),
                  payloadOf(frame, r.sent) + kBoundary);
        EXPECT_TRUE(log.contains("unsport frame type !\n", LOG_DEBUG));
    }
    live.stop();
}

// A raw record delivered while another thread reads it, as the saver thread reads the records
// it writes: the responder only reads the shared record (a write would be a data race, which
// ThreadSanitizer reports).
TEST_F(HttpLiveClientTest, RawRecordStaysReadOnlyWhileAnotherThreadReadsIt) {
    HttpLiveClient live(&conn, 0);
    live.start();
    readExactly(sp.fds[1], kStreamHeader.size() + kFirstDelimiter.size());
    PVENC_FRAME_T frame = makeTestFrame(1000, 3, VENC_FORMAT_RAW, 10, 20);
    const VENC_FRAME_T* record = frame.get();
    std::atomic<bool> reading{false};
    std::atomic<bool> done{false};
    std::atomic<u32> seen{0};  // 32 bits: the board has no 64-bit atomics
    std::thread reader([&] {
        u32 sum = 0;
        for (u32 i = 0; i < 10000000; ++i) {
            sum += record->length;
            reading.store(true);
            if (done.load()) break;
        }
        seen.store(sum);
    });
    ASSERT_TRUE(waitFor([&] { return reading.load(); }));
    deliver(live, frame);
    done.store(true);
    reader.join();
    EXPECT_GT(seen.load(), 0u);
    EXPECT_EQ(record->length, 1000u);
    EXPECT_EQ(readExactly(sp.fds[1], 200 + kBoundary.size()), payloadOf(frame, 200) + kBoundary);
    live.stop();
}

// A frame is dropped whole while two items wait; the queued frame is the capture's record
// itself (one more reference), not a copy.
// The drop rule at its bound: with the socket blocked part-way through a big frame, padding
// items make exactly `waiting` items wait; a frame is admitted (three more items) below
// MAX_QUEUED and dropped whole at it and above.
TEST_F(HttpLiveClientTest, FrameIsDroppedExactlyAtTheQueueBound) {
    ASSERT_EQ(HttpLiveClient::MAX_QUEUED, 2u);
    const struct {
        u32 waiting;
        bool admitted;
    } rows[] = {{1, true}, {2, false}, {3, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.waiting);
        SocketPair pair;
        pair.setNonBlocking(0);
        int small = 4096;
        setsockopt(pair.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        SendQueueTcpClient c{TcpSocket(pair.fds[0])};
        HttpLiveClient live(&c, 0);
        ASSERT_EQ(live.start(), RET_SUCCESS);
        PVENC_FRAME_T big = makeTestFrame(1 << 20, 1);
        deliver(live, big);
        ASSERT_TRUE(c.isSending());
        ASSERT_EQ(c.getQueueSize(), 1u);  // the big frame's boundary
        for (u32 i = 1; i < r.waiting; ++i) {
            SafePointer_C<char> pad = newAnswerBuffer(8);
            ASSERT_FALSE(pad.isEmpty());
            c.send(pad, 8);
        }
        ASSERT_EQ(c.getQueueSize(), r.waiting);

        PVENC_FRAME_T next = makeTestFrame(100, 2);
        deliver(live, next);
        EXPECT_EQ(c.getQueueSize(), r.waiting + (r.admitted ? 3u : 0u));
        EXPECT_EQ(next.useCount(), r.admitted ? 2 : 1);
        live.stop();
    }
}

TEST_F(HttpLiveClientTest, DropsWholeFramesWhileTwoItemsWaitAndSharesTheRecord) {
    int small = 4096;
    setsockopt(sp.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    HttpLiveClient live(&conn, 0);
    live.start();
    std::string expected = kStreamHeader + kFirstDelimiter;

    PVENC_FRAME_T big = makeTestFrame(1 << 20, 1);  // blocks the socket part-way
    deliver(live, big);
    EXPECT_TRUE(conn.isSending());
    EXPECT_EQ(conn.getQueueSize(), 1u);  // the boundary waits behind the frame
    EXPECT_EQ(big.useCount(), 2);        // the test's handle and the one being written

    PVENC_FRAME_T second = makeTestFrame(500, 2);
    deliver(live, second);  // one item waits: admitted
    EXPECT_EQ(conn.getQueueSize(), 4u);
    EXPECT_EQ(second.useCount(), 2);
    PVENC_FRAME_T third = makeTestFrame(300, 3);
    deliver(live, third);  // four wait: dropped whole
    EXPECT_EQ(conn.getQueueSize(), 4u);
    EXPECT_EQ(third.useCount(), 1);

    std::string got =
        drain(expected.size() + 2 * (kPartHeaderLen + kBoundary.size()) + (1 << 20) + 500);
    ASSERT_EQ(got.compare(0, expected.size(), expected), 0);
    got.erase(0, expected.size());
    std::vector<Part> parts;
    ASSERT_TRUE(takeParts(got, parts));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(parts[0].payload, payloadOf(big, 1 << 20));
    EXPECT_EQ(parts[1].payload, payloadOf(second, 500));
    EXPECT_EQ(conn.getQueueSize(), 0u);
    EXPECT_EQ(big.useCount(), 1);  // the written items gave their references back

    PVENC_FRAME_T fourth = makeTestFrame(200, 4);
    deliver(live, fourth);  // the queue is empty again: sent
    got = drain(kPartHeaderLen + 200 + kBoundary.size());
    parts.clear();
    ASSERT_TRUE(takeParts(got, parts));
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].payload, payloadOf(fourth, 200));
    live.stop();
}

// Over loopback with the system module running the capture on the fake camera.
class HttpLiveClientCaptureTest : public CaptureRunningTest {
protected:
    bool readHead(int fd) {
        return readExactly(fd, kStreamHeader.size() + kFirstDelimiter.size()) ==
               kStreamHeader + kFirstDelimiter;
    }

    ResponderFactory live = [](SendQueueTcpClient* c) { return new HttpLiveClient(c, 0); };
};

TEST_F(HttpLiveClientCaptureTest, CapturedFramesReachTheSocketWhole) {
    ResponderServer server(live);
    ASSERT_TRUE(server.begin());
    int fd = server.request();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(readHead(fd));
    std::string rest;
    std::vector<Part> parts;
    ASSERT_TRUE(readParts(fd, rest, parts, 5));
    for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_TRUE(isCameraFrame(parts[i], FakeVideoDevice::DEFAULT_FRAME_BYTES)) << i;
        if (i > 0) {
            EXPECT_GT(sequenceOf(parts[i]), sequenceOf(parts[i - 1]));
        }
    }
    close(fd);
}

// A reader that stops reading: its queue holds at most one admitted frame's three items and
// one older item; frames meanwhile are dropped whole, and reading again yields whole frames.
TEST_F(HttpLiveClientCaptureTest, SlowReaderLosesWholeFramesOnly) {
    const u32 kBytes = 30000;
    fake.setFrameBytes(kBytes);
    ResponderServer server(live, 4096);
    ASSERT_TRUE(server.begin());
    int fd = server.request(4096);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitFor([&] { return server.last() != nullptr; }));
    SendQueueTcpClient* conn = server.last();

    // Not reading: let 40 frames pass and watch the queue between them.
    const u32 from = fake.framesDelivered();
    u32 maxQueued = 0;
    waitFor([&] {
        maxQueued = std::max(maxQueued, conn->getQueueSize());
        return fake.framesDelivered() >= from + 40;
    });
    EXPECT_GE(fake.framesDelivered(), from + 40);
    EXPECT_GE(maxQueued, 2u);  // the reader was felt
    EXPECT_LE(maxQueued, 4u);

    ASSERT_TRUE(readHead(fd));
    std::string rest;
    std::vector<Part> parts;
    ASSERT_TRUE(readParts(fd, rest, parts, 8));
    bool gap = false;
    for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_TRUE(isCameraFrame(parts[i], kBytes)) << i;
        if (i > 0) {
            EXPECT_GT(sequenceOf(parts[i]), sequenceOf(parts[i - 1]));
            gap = gap || sequenceOf(parts[i]) > sequenceOf(parts[i - 1]) + 1;
        }
    }
    EXPECT_TRUE(gap);  // frames were dropped, between parts and never inside one
    close(fd);
}

// A stalled client does not hold back another one.
TEST_F(HttpLiveClientCaptureTest, TwoClientsAreIndependent) {
    const u32 kBytes = 30000;
    fake.setFrameBytes(kBytes);
    ResponderServer server(live, 4096);
    ASSERT_TRUE(server.begin());
    int stalled = server.request(4096);
    ASSERT_TRUE(waitFor([&] { return server.last() != nullptr; }));
    SendQueueTcpClient* stalledConn = server.last();
    int reading = server.request();
    ASSERT_GE(stalled, 0);
    ASSERT_GE(reading, 0);
    ASSERT_TRUE(readHead(reading));

    std::string rest;
    std::vector<Part> parts;
    u32 maxQueued = 0;
    ASSERT_TRUE(readParts(reading, rest, parts, 30,
                          [&] { maxQueued = std::max(maxQueued, stalledConn->getQueueSize()); }));
    for (const Part& p : parts) EXPECT_TRUE(isCameraFrame(p, kBytes));
    EXPECT_LE(maxQueued, 4u);

    ASSERT_TRUE(readHead(stalled));
    std::string rest2;
    std::vector<Part> parts2;
    ASSERT_TRUE(readParts(stalled, rest2, parts2, 3));
    for (const Part& p : parts2) EXPECT_TRUE(isCameraFrame(p, kBytes));
    close(stalled);
    close(reading);
}

// After stop() no frame reaches the responder: nothing more is queued or written, and it can
// be deleted at once; repeated while the capture runs.
TEST_F(HttpLiveClientCaptureTest, StopEndsTheFrameCallbacks) {
    SocketPair sp;
    sp.setNonBlocking(0);
    sp.setNonBlocking(1);
    SendQueueTcpClient conn{TcpSocket(sp.fds[0])};
    char buf[65536];
    for (int round = 0; round < 10; ++round) {
        auto* responder = new HttpLiveClient(&conn, 0);
        ASSERT_EQ(responder->start(), RET_SUCCESS);
        EXPECT_EQ(producer()->consumerCount(), 1u);
        std::string rest;
        std::vector<Part> parts;
        if (round == 0) {
            ASSERT_TRUE(readExactly(sp.fds[1], kStreamHeader.size() + kFirstDelimiter.size()) ==
                        kStreamHeader + kFirstDelimiter);
            ASSERT_TRUE(readParts(sp.fds[1], rest, parts, 1));
        }
        EXPECT_EQ(responder->stop(), RET_SUCCESS);
        EXPECT_EQ(producer()->consumerCount(), 0u);
        delete responder;
        // Whatever was queued before stop goes out; then the socket stays silent.
        ASSERT_TRUE(waitFor([&] {
            while (recv(sp.fds[1], buf, sizeof(buf), MSG_DONTWAIT) > 0) {
            }
            conn.flush();
            return conn.getQueueSize() == 0 && !conn.isSending();
        }));
        while (recv(sp.fds[1], buf, sizeof(buf), MSG_DONTWAIT) > 0) {
        }
        const u32 seen = fake.framesDelivered();
        ASSERT_TRUE(waitFor([&] { return fake.framesDelivered() >= seen + 3; }));
        EXPECT_LT(recv(sp.fds[1], buf, sizeof(buf), MSG_DONTWAIT), 0);  // nothing new
    }
}

// The peer closing tears the connection down, which stops and deletes the responder.
TEST_F(HttpLiveClientCaptureTest, TeardownCancelsTheConsumer) {
    ResponderServer server(live);
    ASSERT_TRUE(server.begin());
    int fd = server.request();
    ASSERT_TRUE(readHead(fd));
    // The header is queued before the registration: wait for the latter.
    EXPECT_TRUE(waitFor([&] { return producer()->consumerCount() == 1u; }));
    close(fd);
    EXPECT_TRUE(waitFor([&] { return server.alive() == 0; }));
    EXPECT_EQ(producer()->consumerCount(), 0u);
}

}  // namespace
