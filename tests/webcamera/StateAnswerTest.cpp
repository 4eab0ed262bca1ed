// The "/state" answer: the exact head (the text answer's, typed application/json), a body that
// parses as JSON with every field, and fields that follow the fake camera being unplugged and
// plugged in again, live readers coming and going, a snapshot waiting for a frame, and a live
// reader too slow for the frames. A real WebCamera on 127.0.0.1 (kernel-chosen port).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <map>
#include <string>

#include "ResponderTestUtil.h"
#include "ServiceStats.h"
#include "WebCamera.h"
#include "WebCameraHttpDataProcessor.h"

namespace {

// A small JSON reader for the answer: objects, unsigned integers, true and false; each value is
// stored under its dotted path ("camera.online"). Anything else fails the parse.
class JsonReader {
public:
    // Starts from a clean state, so one reader can be reused. The text has to be a single object
    // with nothing but whitespace after it: {} passes, while {} {} fails on the second brace.
    // After a false result, values() may still hold the fields read before the failure.
    bool parse(const std::string& text) {
        m_s = text;
        m_i = 0;
        m_values.clear();
        if (!object("")) return false;
        skipSpace();
        return m_i == m_s.size();
    }
    const std::map<std::string, std::string>& values() const { return m_values; }

private:
    void skipSpace() {
        while (m_i < m_s.size() && isspace(static_cast<unsigned char>(m_s[m_i]))) ++m_i;
    }
    // Consumes c only on a match. On a mismatch just the whitespace before it is gone, so a caller
    // can try another character at the same place, as object() does with '}' and then a key.
    bool take(char c) {
        skipSpace();
        if (m_i >= m_s.size() || m_s[m_i] != c) return false;
        ++m_i;
        return true;
    }
    bool string(std::string& out) {
        if (!take('"')) return false;
        const size_t end = m_s.find('"', m_i);
        if (end == std::string::npos) return false;
        out = m_s.substr(m_i, end - m_i);
        m_i = end + 1;
        return out.find('\\') == std::string::npos;
    }
    // Recurses with value(), which hands the path down as the prefix: {"camera":{"fps":25}} stores
    // camera.fps = 25. A comma must be followed by another key, so {"a":1,} fails in string().
    bool object(const std::string& prefix) {
        if (!take('{')) return false;
        if (take('}')) return true;
        do {
            std::string key;
            if (!string(key) || !take(':')) return false;
            const std::string path = prefix.empty() ? key : prefix + "." + key;
            if (m_values.count(path) != 0) return false;  // a key twice
            if (!value(path)) return false;
        } while (take(','));
        return take('}');
    }
    // Stores only leaf values; a nested object adds entries through its own keys. The words are
    // matched as prefixes, and whatever follows is left to object(): truex takes true, then fails
    // because x is neither a comma nor a closing brace.
    bool value(const std::string& path) {
        skipSpace();
        if (m_i < m_s.size() && m_s[m_i] == '{') return object(path);
        for (const char* word : {"true", "false"}) {
            if (m_s.compare(m_i, strlen(word), word) == 0) {
                m_values[path] = word;
                m_i += strlen(word);
                return true;
            }
        }
        const size_t from = m_i;
        while (m_i < m_s.size() && isdigit(static_cast<unsigned char>(m_s[m_i]))) ++m_i;
        // No digit at all covers an empty value, a minus sign and a quoted string. A lone 0 passes
        // but 007 does not. For 1.5 the digits stop after 1, and object() then fails on the dot.
        if (m_i == from || (m_s[from] == '0' && m_i - from > 1)) return false;
        m_values[path] = m_s.substr(from, m_i - from);
        return true;
    }

    std::string m_s;
    // Index of the next unread byte. It never passes m_s.size(), which the compare() in value()
    // relies on, since a start beyond the end would throw.
    size_t m_i = 0;
    std::map<std::string, std::string> m_values;
};

// The complete set of paths. The first camera test checks both that each one is present and that
// the answer has no others, so a new field has to be added here too.
const char* const kFields[] = {
    "camera.online", "camera.width",    "camera.height",
    "camera.fps",    "frames.captured", "frames.dropped_for_slow_readers",
    "clients.live",  "clients.snap",    "clients.log",
    "uptime_s",
};

// The complete head, compared as one string, so header order, spelling and line ends all count.
// Only the length varies.
std::string stateHead(size_t length) {
    return "HTTP/1.1 200 OK\r\n"
           "Connection: close\r\n"
           "Server: MJPG-Streamer/0.2\r\n"
           "Cache-Control: no-store, no-cache, must-revalidate, pre-check=0, post-check=0, "
           "max-age=0\r\n"
           "Pragma: no-cache\r\n"
           "Expires: Mon, 3 Jan 2000 12:34:56 GMT\r\n"
           "Content-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

TEST(StateFormatTest, EveryFieldParsesAndTheLargestNumbersFit) {
    // An offline camera with all counters zero, an ordinary case, and the widest decimal numbers,
    // which show that STATE_SIZE leaves room for the longest text.
    const ServiceStats::Snapshot rows[] = {
        {false, 0, 0, 0, 0, 0, 0, 0, 0},
        {true, 640, 480, 25, 12345, 67, 3, 1, 2},
        {true, UINT_MAX, UINT_MAX, UINT_MAX, UINT_MAX, UINT_MAX, UINT_MAX, UINT_MAX, UINT_MAX},
    };
    for (const ServiceStats::Snapshot& s : rows) {
        char buf[WebCameraHttpDataProcessor::STATE_SIZE];
        // The log count is passed separately from the snapshot. Giving it live + 1 makes it differ
        // from clients.live, so a mix-up of the two would show.
        const int n = WebCameraHttpDataProcessor::formatState(buf, sizeof(buf), s, s.live + 1);
        ASSERT_GT(n, 0);
        JsonReader json;
        // The string is built from the returned length, not from a terminating zero, so a count
        // that is too short or too long fails the parse.
        ASSERT_TRUE(json.parse(std::string(buf, static_cast<size_t>(n)))) << buf;
        const std::map<std::string, std::string> want = {
            {"camera.online", s.online ? "true" : "false"},
            {"camera.width", std::to_string(s.width)},
            {"camera.height", std::to_string(s.height)},
            {"camera.fps", std::to_string(s.fps)},
            {"frames.captured", std::to_string(s.captured)},
            {"frames.dropped_for_slow_readers", std::to_string(s.droppedForSlowReaders)},
            {"clients.live", std::to_string(s.live)},
            {"clients.snap", std::to_string(s.snap)},
            {"clients.log", std::to_string(s.live + 1u)},
            {"uptime_s", std::to_string(s.uptimeSec)},
        };
        // Comparing whole maps catches a missing, renamed or additional field as well as a wrong
        // value.
        EXPECT_EQ(want, json.values()) << buf;
    }
    // Too small a buffer is refused, never cut.
    char tiny[16];
    EXPECT_EQ(-1, WebCameraHttpDataProcessor::formatState(tiny, sizeof(tiny), rows[1], 0));
}

// Runs a server of its own for each test, next to the capture that the base fixture sets up. The
// helpers talk to it through real sockets and get a fresh answer on every call.
class StateAnswerTest : public CaptureRunningTest {
protected:
    void SetUp() override {
        fake.setFormatSize(320, 240);  // the driver's answer to the 640 x 480 asked for
        CaptureRunningTest::SetUp();
        quietLogger();
        ASSERT_EQ(RET_SUCCESS, server.init());
        InetAddr addr;
        ASSERT_EQ(0, server.getListenAddr(addr));
        // Port 0 was asked for, so the real number has to be read back after init(). It is kept in
        // host byte order; get() converts it.
        port = addr.port;
        ASSERT_EQ(0, server.start());
    }
    void TearDown() override {
        // The server goes down before the base fixture's teardown, the reverse of SetUp().
        server.stop();
        server.uninit();
        CaptureRunningTest::TearDown();
    }
    // Sends the request and returns without reading anything. The caller owns the descriptor and
    // has to close it.
    int get(const std::string& url, int rcvBuf = 0) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        // Set before connect(), because the receive window offered to the sender is based on this
        // buffer from the handshake on.
        if (rcvBuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof(rcvBuf));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
        const std::string req = "GET " + url + " HTTP/1.1\r\n\r\n";
        EXPECT_EQ(static_cast<ssize_t>(req.size()), ::send(fd, req.data(), req.size(), 0));
        return fd;
    }
    // One /state answer: checks its head and parses its body into fields.
    std::map<std::string, std::string> state() {
        int fd = get("/state");
        const std::string head = readHeadLines(fd);
        const size_t at = head.find("Content-Length: ");
        size_t length = 0;
        // 16 is the length of "Content-Length: ", and stoul stops at the carriage return. If the
        // header is absent, length stays 0 and the head comparison below reports it.
        if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
        // The length comes from the answer itself, so this checks everything around it. The parse
        // of exactly that many body bytes then checks the number.
        EXPECT_EQ(stateHead(length), head);
        const std::string body = readExactly(fd, length);
        close(fd);
        JsonReader json;
        EXPECT_TRUE(json.parse(body)) << body;
        return json.values();
    }
    // Each call makes its own request, so two calls may see different moments. A missing field
    // gives UINT_MAX, not 0, which could pass for a real count.
    u32 number(const std::string& field) {
        const auto values = state();
        auto it = values.find(field);
        return it == values.end() ? UINT_MAX : static_cast<u32>(std::stoul(it->second));
    }
    // A missing field yields an empty string here and so counts as offline.
    bool online() { return state()["camera.online"] == "true"; }

    WebCamera server{0, "127.0.0.1"};
    u16 port = 0;
};

TEST_F(StateAnswerTest, AnswersEveryFieldWithTheNegotiatedSize) {
    ASSERT_TRUE(waitFor([&] { return online(); }));
    const auto values = state();
    for (const char* field : kFields) EXPECT_EQ(1u, values.count(field)) << field;
    // The size the driver settled on, not the 640 x 480 requested.
    EXPECT_EQ("320", values.at("camera.width"));
    EXPECT_EQ("240", values.at("camera.height"));
    EXPECT_EQ("25", values.at("camera.fps"));
    EXPECT_EQ(values.size(), sizeof(kFields) / sizeof(kFields[0]));
}

TEST_F(StateAnswerTest, OnlineFollowsUnplugAndReplug) {
    ASSERT_TRUE(waitFor([&] { return online(); }));
    const u32 before = number("frames.captured");
    // Shows that the counter moves while the camera is present; otherwise the unchanged count
    // checked below would prove nothing.
    ASSERT_TRUE(waitFor([&] { return number("frames.captured") > before; }));

    fake.setPresent(false);
    ASSERT_TRUE(waitFor([&] { return !online(); }, 6000));
    // Offline while it stays away: no frame is counted and every answer says so.
    const u32 gone = number("frames.captured");
    ASSERT_TRUE(waitFor([&] { return fake.nodeChecks() >= 2; }, 6000));
    EXPECT_FALSE(online());
    EXPECT_EQ(gone, number("frames.captured"));

    fake.setPresent(true);
    ASSERT_TRUE(waitFor([&] { return online(); }, 6000));
    // There is no wait here: by the time the camera is online again a new frame must already be
    // counted. The count goes on from its old value and does not restart at 0.
    EXPECT_GT(number("frames.captured"), gone);
}

TEST_F(StateAnswerTest, CountsLiveReadersAndAWaitingSnapshot) {
    // Later checks are relative to these starting counts. Each is polled, because the server
    // notices a connection or a close some time after the client's call returns.
    const u32 live = number("clients.live");
    const u32 snap = number("clients.snap");
    int a = get("/live");
    int b = get("/live");
    EXPECT_TRUE(waitFor([&] { return number("clients.live") == live + 2; }));
    close(a);
    EXPECT_TRUE(waitFor([&] { return number("clients.live") == live + 1; }));
    close(b);
    EXPECT_TRUE(waitFor([&] { return number("clients.live") == live; }));

    // Without a camera a snapshot waits, and is counted while it does.
    fake.setPresent(false);
    // Offline has to be confirmed before the request, or a last frame could answer the snapshot
    // before it is seen waiting.
    ASSERT_TRUE(waitFor([&] { return !online(); }, 6000));
    int s = get("/snap");
    EXPECT_TRUE(waitFor([&] { return number("clients.snap") == snap + 1; }));
    // A peer's close reads like a half-close: the responder stays until its answer's write
    // fails, once frames come again.
    close(s);
    fake.setPresent(true);
    EXPECT_TRUE(waitFor([&] { return number("clients.snap") == snap; }, 6000));
}

TEST_F(StateAnswerTest, CountsFramesDroppedForASlowReader) {
    // One frame is several times the 4096 bytes asked for as the reader's receive buffer, so an
    // unread connection backs up quickly.
    fake.setFrameBytes(30000);
    const u32 dropped = number("frames.dropped_for_slow_readers");
    int fd = get("/live", 4096);  // never read: its queue fills and frames are dropped
    // At least 5, because the count can rise by more than one between two polls and an exact value
    // might be skipped.
    EXPECT_TRUE(waitFor([&] { return number("frames.dropped_for_slow_readers") >= dropped + 5; }));
    close(fd);
}

}  // namespace
