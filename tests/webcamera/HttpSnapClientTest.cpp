// Snapshots: the exact answer with its "Filename" header, never cut; the frame saved under the
// snapshot folder's "%s/%s" path, whole or not at all (a reader racing a kept-open snapshot,
// a full card); the file-name guards and names whose path does not fit; nothing while an item
// waits; a missing folder; a still's one answer without "Filename", saved nowhere; the
// correction with and
// without the plug-in; then over loopback with the running capture: a kept-open connection
// gets further complete answers, and stop() or the teardown ends the callbacks.
#include "HttpSnapClient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <regex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "HttpAnswerBuffer.h"
#include "SnapshotSaver.h"
#include "ResponderTestUtil.h"
#include "VideoProcessor.h"

// The test plug-ins are built beside the test executables, in plugins/.
static const char* pluginDirOfThisTest() {
    static std::string dir = [] {
        char exe[4096];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        std::string path(exe, n > 0 ? static_cast<size_t>(n) : 0);
        return path.substr(0, path.rfind('/')) + "/plugins";
    }();
    return dir.c_str();
}
#define FAKE_PLUGIN_DIR pluginDirOfThisTest()
#include "videoprocess/PluginTestUtil.h"

namespace {

std::string expectedHeader(u32 length, const std::string& timestamp, const std::string& name) {
    return "HTTP/1.0 200 OK\r\nConnection: close\r\nServer: MJPG-Streamer/0.2\r\nCache-Control: "
           "no-store, no-cache, must-revalidate, pre-check=0, post-check=0, max-age=0\r\nPragma: "
           "no-cache\r\nExpires: Mon, 3 Jan 2000 12:34:56 GMT\r\nContent-type: "
           "image/jpeg\r\nContent-Length: " +
           std::to_string(length) + "\r\nX-Timestamp: " + timestamp + "\r\nFilename: " + name +
           "\r\n\r\n";
}

// A still's header: the snapshot's without its "Filename" line.
std::string expectedStillHeader(u32 length, const std::string& timestamp) {
    // A still is "/?action=snapshot": web pages of any origin may read it.
    std::string header = expectedHeader(length, timestamp, "");
    return header.replace(header.find("Filename: \r\n"), 12, "Access-Control-Allow-Origin: *\r\n");
}

// One answer as it arrived.
struct Answer {
    std::string header;
    std::string timestamp;
    u32 length = 0;
    std::string body;
};

// Reads answers off a connection, keeping bytes of the next one for the next call.
class AnswerReader {
public:
    explicit AnswerReader(int fd) : m_fd(fd) {}
    // One complete answer within the time-out; false on a malformed header or time-out.
    bool next(Answer& a, int timeoutMs = 5000) {
        static const std::regex kHead(
            "HTTP/1.0 200 OK\r\n[\\s\\S]*\r\nContent-Length: ([0-9]+)\r\n"
            "X-Timestamp: ([0-9]+\\.[0-9]{6})\r\n"
            "(?:Filename: [^\r\n]*\r\n|Access-Control-Allow-Origin: \\*\r\n)?\r\n");
        size_t end = std::string::npos;
        if (!fill([&] { return (end = m_buf.find("\r\n\r\n")) != std::string::npos; }, timeoutMs)) {
            return false;
        }
        a.header = m_buf.substr(0, end + 4);
        std::smatch m;
        if (!std::regex_match(a.header, m, kHead)) return false;
        a.length = static_cast<u32>(std::stoul(m[1].str()));
        a.timestamp = m[2].str();
        const size_t total = a.header.size() + a.length;
        if (!fill([&] { return m_buf.size() >= total; }, timeoutMs)) return false;
        a.body = m_buf.substr(a.header.size(), a.length);
        m_buf.erase(0, total);
        return true;
    }
    // Whatever has arrived beyond the answers taken.
    std::string pending() {
        fill([] { return true; }, 0);
        return m_buf;
    }

private:
    bool fill(const std::function<bool()>& done, int timeoutMs) {
        char buf[65536];
        return waitFor(
            [&] {
                ssize_t n;
                while ((n = recv(m_fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) m_buf.append(buf, n);
                return done();
            },
            timeoutMs);
    }
    int m_fd;
    std::string m_buf;
};

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Files in a directory.
size_t fileCount(const std::string& dir) {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        (void)entry;
        ++n;
    }
    return n;
}

// A snapshot responder on one end of a socketpair, the folder a fresh temporary one.
class HttpSnapClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        quietLogger();
        sp.setNonBlocking(0);
        sp.setNonBlocking(1);
        ASSERT_FALSE(dir.path().empty());
        HttpSnapClient::setDirectory(dir.path() + "/");
        saver.setReserve(0, 0);  // the temporary folder's file system may be nearly full
        ASSERT_EQ(saver.start(dir.path() + "/"), RET_SUCCESS);
    }
    void TearDown() override {
        saver.stop();
        HttpSnapClient::setDirectory(HttpSnapClient::DEFAULT_DIR);
    }
    // One frame to the responder; returns once the save it handed over is done.
    void deliver(HttpSnapClient& snap, PVENC_FRAME_T& frame) {
        VideoFrameEvent e(0, &frame);
        EXPECT_EQ(snap.onSnapFrameEvent(e), 0);
        EXPECT_TRUE(saver.waitIdle(5000));
    }
    std::string saved(const std::string& name) {
        std::string content;
        return readFile(dir.path() + "/" + name, content) ? content : "<none>";
    }

    TempDir dir;
    SnapshotSaver saver;
    SocketPair sp;
    SendQueueTcpClient conn{TcpSocket(sp.fds[0])};
    AnswerReader reader{sp.fds[1]};
};

TEST_F(HttpSnapClientTest, AnswerHeaderIsExactAndNeverCut) {
    SafePointer_C<char> buf;
    i32 n = HttpSnapClient::formatAnswerHeader(buf, 1000, 1700000000, 42, "a.jpg");
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf.get(), n), expectedHeader(1000, "1700000000.000042", "a.jpg"));

    // The largest header that fits holds 1023 characters; one more and there is none.
    const size_t fixed = expectedHeader(1000, "1700000000.000042", "").size();
    const std::string fits(HttpSnapClient::HEADER_SIZE - 1 - fixed, 'n');
    n = HttpSnapClient::formatAnswerHeader(buf, 1000, 1700000000, 42, fits);
    EXPECT_EQ(n, static_cast<i32>(HttpSnapClient::HEADER_SIZE - 1));
    SafePointer_C<char> none;
    EXPECT_EQ(HttpSnapClient::formatAnswerHeader(none, 1000, 1700000000, 42, fits + "n"), -1);
    EXPECT_TRUE(none.isEmpty());
}

TEST_F(HttpSnapClientTest, AnswersTheFrameAndSavesItUnderTheFolder) {
    HttpSnapClient snap(&conn, 0, "a.jpg", false, &saver);
    ASSERT_EQ(snap.start(), RET_SUCCESS);
    PVENC_FRAME_T frame = makeTestFrame(1000, 5);
    timeval before, after;
    gettimeofday(&before, nullptr);
    deliver(snap, frame);
    gettimeofday(&after, nullptr);

    Answer a;
    ASSERT_TRUE(reader.next(a));
    EXPECT_EQ(a.header, expectedHeader(1000, a.timestamp, "a.jpg"));
    EXPECT_EQ(a.body, payloadOf(frame, 1000));
    const long long at = std::stoll(a.timestamp.substr(0, a.timestamp.find('.'))) * 1000000LL +
                         std::stoll(a.timestamp.substr(a.timestamp.find('.') + 1));
    EXPECT_GE(at, before.tv_sec * 1000000LL + before.tv_usec);
    EXPECT_LE(at, after.tv_sec * 1000000LL + after.tv_usec);
    EXPECT_EQ(saved("a.jpg"), payloadOf(frame, 1000));
    EXPECT_EQ(frame.useCount(), 1);  // written out: the queue gave its reference back
    EXPECT_EQ(snap.stop(), RET_SUCCESS);
}

// Every name is answered under its own name; only safe names whose path fits are saved, and a
// path that does not fit is never saved under a cut name.
TEST_F(HttpSnapClientTest, FileNameTable) {
    const size_t room = HttpSnapClient::PATH_SIZE - 1 - (dir.path().size() + 2);  // "dir/" "/"
    const std::string escape = "../respondertest-escape.jpg";
    struct Row {
        std::string name;
        bool saved;
    };
    const std::vector<Row> rows = {
        {"photo.jpg", true},
        {"..jpg", true},
        {"...", true},
        {".hidden.jpg", true},
        {".1.part", true},
        {std::string(room, 'p'), true},
        {std::string(room + 1, 'q'), false},
        {std::string(200, 'r'), false},
        {escape, false},
        {"sub/x.jpg", false},
        {".", false},
        {"..", false},
    };
    std::remove((dir.path() + "/" + escape).c_str());
    size_t files = 0;
    for (const Row& r : rows) {
        HttpSnapClient snap(&conn, 0, r.name.c_str(), false, &saver);
        ASSERT_EQ(snap.start(), RET_SUCCESS) << r.name;
        PVENC_FRAME_T frame = makeTestFrame(300, static_cast<u8>(r.name.size()));
        deliver(snap, frame);
        Answer a;
        ASSERT_TRUE(reader.next(a)) << r.name;
        EXPECT_EQ(a.header, expectedHeader(300, a.timestamp, r.name)) << r.name;
        EXPECT_EQ(a.body, payloadOf(frame, 300));
        if (r.saved) {
            ++files;
            EXPECT_EQ(saved(r.name), payloadOf(frame, 300)) << r.name;
        }
        EXPECT_EQ(fileCount(dir.path()), files) << r.name;  // nothing under another name
        snap.stop();
    }
    EXPECT_FALSE(exists(dir.path() + "/" + escape));
}

// A name that no answer header can hold is refused at start: no answer, nothing saved.
TEST_F(HttpSnapClientTest, NameTooLongForTheHeaderIsRefused) {
    const std::string name(HttpSnapClient::HEADER_SIZE, 'x');
    HttpSnapClient snap(&conn, 0, name.c_str(), false, &saver);
    EXPECT_EQ(snap.start(), RET_FAILED);
    PVENC_FRAME_T frame = makeTestFrame(100);
    deliver(snap, frame);  // even if a frame came, no cut header would go out
    EXPECT_EQ(reader.pending(), "");
    EXPECT_EQ(fileCount(dir.path()), 0u);
    EXPECT_EQ(snap.stop(), RET_SUCCESS);
}

// While an item waits in the send queue the frame is neither answered nor saved.
TEST_F(HttpSnapClientTest, NothingWhileAnItemWaits) {
    int small = 4096;
    setsockopt(sp.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    const std::string filler(256 * 1024, 'f');
    SafePointer_C<char> big = newAnswerBuffer(static_cast<u32>(filler.size()));
    memcpy(big.get(), filler.data(), filler.size());
    conn.send(big, static_cast<u32>(filler.size()));  // blocks part-way
    conn.send(big, 10);                               // waits in the queue
    ASSERT_EQ(conn.getQueueSize(), 1u);

    HttpSnapClient snap(&conn, 0, "a.jpg", false, &saver);
    snap.start();
    PVENC_FRAME_T frame = makeTestFrame(1000, 1);
    deliver(snap, frame);
    EXPECT_EQ(conn.getQueueSize(), 1u);
    EXPECT_FALSE(exists(dir.path() + "/a.jpg"));

    std::string got;
    char buf[65536];
    ASSERT_TRUE(waitFor([&] {
        ssize_t n;
        while ((n = recv(sp.fds[1], buf, sizeof(buf), MSG_DONTWAIT)) > 0) got.append(buf, n);
        conn.flush();
        return got.size() >= filler.size() + 10;
    }));
    EXPECT_EQ(got.size(), filler.size() + 10);
    PVENC_FRAME_T next = makeTestFrame(1000, 2);
    deliver(snap, next);  // the queue is empty again
    Answer a;
    ASSERT_TRUE(reader.next(a));
    EXPECT_EQ(a.body, payloadOf(next, 1000));
    EXPECT_EQ(saved("a.jpg"), payloadOf(next, 1000));
    snap.stop();
}

TEST_F(HttpSnapClientTest, MissingFolderOnlySkipsTheSave) {
    HttpSnapClient::setDirectory(dir.path() + "/absent/");
    HttpSnapClient snap(&conn, 0, "a.jpg", false, &saver);
    snap.start();
    PVENC_FRAME_T frame = makeTestFrame(1000, 1);
    deliver(snap, frame);
    Answer a;
    ASSERT_TRUE(reader.next(a));
    EXPECT_EQ(a.header, expectedHeader(1000, a.timestamp, "a.jpg"));
    EXPECT_EQ(a.body, payloadOf(frame, 1000));
    EXPECT_EQ(fileCount(dir.path()), 0u);
    snap.stop();
}

// A still answers the first frame once, with the snapshot's header less its "Filename" line,
// and is finished; it saves nothing, even given a saver and a name, and answers no later frame.
TEST_F(HttpSnapClientTest, StillAnswersOneFrameAndSavesNothing) {
    const struct {
        const char* name;
        u32 length;
    } rows[] = {{"", 1000}, {"a.jpg", 300}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("name \"") + r.name + "\"");
        HttpSnapClient still(&conn, 0, r.name, false, &saver, HttpSnapClient::Kind::STILL);
        ASSERT_EQ(still.start(), RET_SUCCESS);
        EXPECT_TRUE(still.isStill());
        EXPECT_FALSE(still.isFinished());
        PVENC_FRAME_T first = makeTestFrame(r.length, 1);
        deliver(still, first);
        EXPECT_TRUE(still.isFinished());
        PVENC_FRAME_T second = makeTestFrame(r.length, 2);
        deliver(still, second);

        Answer a;
        ASSERT_TRUE(reader.next(a));
        EXPECT_EQ(a.header, expectedStillHeader(r.length, a.timestamp));
        EXPECT_EQ(a.body, payloadOf(first, r.length));
        EXPECT_EQ(reader.pending(), "");  // the second frame went nowhere
        EXPECT_EQ(fileCount(dir.path()), 0u);
        EXPECT_EQ(first.useCount(), 1);  // neither the queue nor the saver holds a frame
        EXPECT_EQ(second.useCount(), 1);
        EXPECT_EQ(still.stop(), RET_SUCCESS);
    }
}

// A small file system of its own for this thread: a tmpfs of a few pages mounted in a mount
// namespace private to the calling thread, unmounted at the end. Needs root.
class SmallCard {
public:
    explicit SmallCard(const std::string& at) : m_strPath(at) {
        if (mkdir(at.c_str(), 0755) != 0) {
            m_strWhy = std::string("mkdir: ") + strerror(errno);
        } else if (unshare(CLONE_NEWNS) != 0) {
            m_strWhy = std::string("unshare: ") + strerror(errno);
        } else if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                   mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k") != 0) {
            m_strWhy = std::string("mount: ") + strerror(errno);
        } else {
            m_bMounted = true;
        }
    }
    ~SmallCard() {
        if (m_bMounted) umount(m_strPath.c_str());
    }
    bool ok() const { return m_bMounted; }
    const std::string& why() const { return m_strWhy; }
    // Fills the card to the last byte with a file of that name.
    bool fill(const std::string& name) {
        const int fd = open((m_strPath + "/" + name).c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0) return false;
        const std::string block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        const bool full = errno == ENOSPC;
        close(fd);
        return full;
    }

private:
    std::string m_strPath;
    std::string m_strWhy;
    bool m_bMounted = false;
};

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A save that cannot be completed on a full card leaves no file under its name (the previous
// picture of that name stays) and no temporary one, and says so at level 7 under the frame
// callback's name; the answer still goes out whole. Once there is room again it saves.
TEST_F(HttpSnapClientTest, FullCardKeepsThePreviousPictureAndLeavesNoFragment) {
    const std::string card = dir.path() + "/card";
    SmallCard small(card);
    if (!small.ok()) GTEST_SKIP() << "no small file system of its own: " << small.why();
    quietLogger(LOG_FLAG_FUNC, LOG_DEBUG);
    HttpSnapClient::setDirectory(card + "/");
    // The card is mounted for this thread only: the saver's thread must be made after it.
    saver.stop();
    ASSERT_EQ(saver.start(card + "/"), RET_SUCCESS);
    PVENC_FRAME_T previous = makeTestFrame(1000, 1);
    {
        HttpSnapClient snap(&conn, 0, "old.jpg", false, &saver);
        snap.start();
        deliver(snap, previous);
        Answer a;
        ASSERT_TRUE(reader.next(a));
    }
    ASSERT_TRUE(small.fill("filler"));

    struct Row {
        const char* name;
        const std::string* kept;  // what the name holds afterwards, null for nothing
    };
    const std::string old = payloadOf(previous, 1000);
    const Row rows[] = {{"old.jpg", &old}, {"new.jpg", nullptr}};
    for (const Row& r : rows) {
        LogCapture log;
        HttpSnapClient snap(&conn, 0, r.name, false, &saver);
        snap.start();
        PVENC_FRAME_T frame = makeTestFrame(20000, 2);
        deliver(snap, frame);
        Answer a;
        ASSERT_TRUE(reader.next(a)) << r.name;
        EXPECT_EQ(a.body, payloadOf(frame, 20000)) << r.name;
        EXPECT_TRUE(log.contains("[onSnapFrameEvent] Save " + card + "//" + r.name +
                                     " : TF-Card has no enough space !!!\n",
                                 LOG_DEBUG))
            << r.name;
        std::string content;
        const bool there = readFile(card + "/" + r.name, content);
        EXPECT_EQ(there, r.kept != nullptr) << r.name;
        if (r.kept != nullptr) {
            EXPECT_TRUE(content == *r.kept) << r.name << ": " << content.size() << " bytes";
        }
        EXPECT_EQ(namesIn(card), (std::vector<std::string>{"filler", "old.jpg"})) << r.name;
        snap.stop();
    }

    ASSERT_EQ(unlink((card + "/filler").c_str()), 0);
    HttpSnapClient snap(&conn, 0, "new.jpg", false, &saver);
    snap.start();
    PVENC_FRAME_T frame = makeTestFrame(20000, 3);
    deliver(snap, frame);
    std::string content;
    EXPECT_TRUE(readFile(card + "/new.jpg", content));
    EXPECT_TRUE(content == payloadOf(frame, 20000)) << content.size() << " bytes";
    EXPECT_EQ(namesIn(card), (std::vector<std::string>{"new.jpg", "old.jpg"}));
    snap.stop();
    quietLogger();
}

// A reader polling the file while a kept-open snapshot rewrites it on every frame finds no
// file before the first save and a whole picture after it, never a part; the folder holds
// nothing but the picture after every save.
TEST_F(HttpSnapClientTest, ReaderRacingAKeptOpenSnapshotSeesOnlyWholePictures) {
    const u32 kFrames = 150;
    std::vector<PVENC_FRAME_T> frames;
    std::set<std::string> pictures;
    for (u32 i = 0; i < kFrames; ++i) {
        const u32 length = 16384 + (i * 7919) % (192 * 1024);  // lengths differ frame to frame
        frames.push_back(makeTestFrame(length, static_cast<u8>(i)));
        pictures.insert(payloadOf(frames.back(), length));
    }
    const std::string file = dir.path() + "/r.jpg";
    std::atomic<bool> stop{false};
    std::atomic<u32> reads{0}, wholes{0}, parts{0};
    std::thread racer([&] {
        std::string content;
        for (u32 i = 0; i < 10000000 && !stop.load(); ++i) {
            reads.fetch_add(1);
            if (!readFile(file, content)) continue;
            (pictures.count(content) != 0 ? wholes : parts).fetch_add(1);
        }
    });
    HttpSnapClient snap(&conn, 0, "r.jpg", false, &saver);
    snap.start();
    for (PVENC_FRAME_T& frame : frames) {
        deliver(snap, frame);
        Answer a;
        ASSERT_TRUE(reader.next(a));
        ASSERT_EQ(namesIn(dir.path()), std::vector<std::string>{"r.jpg"});
    }
    stop.store(true);
    racer.join();
    snap.stop();
    EXPECT_EQ(parts.load(), 0u) << "of " << reads.load() << " reads";
    EXPECT_GT(wholes.load(), 0u);
    std::string last;
    EXPECT_TRUE(readFile(file, last));
    EXPECT_TRUE(last == payloadOf(frames.back(), frames.back()->length));
}

// Without the plug-in the corrected answer is the captured frame.
TEST_F(HttpSnapClientTest, CorrectionWithoutPluginAnswersTheCapturedFrame) {
    HttpSnapClient snap(&conn, 0, "c.jpg", true, &saver);
    snap.start();
    PVENC_FRAME_T frame = makeTestFrame(1000, 9);
    deliver(snap, frame);
    Answer a;
    ASSERT_TRUE(reader.next(a));
    EXPECT_EQ(a.header, expectedHeader(1000, a.timestamp, "c.jpg"));
    EXPECT_EQ(a.body, payloadOf(frame, 1000));
    EXPECT_EQ(saved("c.jpg"), payloadOf(frame, 1000));
    snap.stop();
}

// With the plug-in: a corrected picture is answered, an empty or failed correction answers the
// captured frame; the saved file is always the captured frame; no flag, no correction.
TEST_F(HttpSnapClientTest, CorrectionWithPluginTable) {
    if (!exists(std::string(FAKE_PLUGIN_DIR) + "/libfake_frame_process_full.so")) {
        GTEST_SKIP() << "test plug-in not built (build all targets)";
    }
    PluginDir plugin("full");
    ASSERT_EQ(VideoProcessor::getInstance()->init(), RET_SUCCESS);
    FakeFrameProcessState* st = plugin.state();
    ASSERT_NE(st, nullptr);
    std::vector<u8> corrected(500);
    for (size_t i = 0; i < corrected.size(); ++i) corrected[i] = static_cast<u8>(200 - i);
    const std::string correctedText(corrected.begin(), corrected.end());

    struct Row {
        const char* what;
        bool flag;
        int result;
        UNDISTORT_RESULT out;
        bool answersCorrected;
        int calls;
    };
    const Row rows[] = {
        {"corrected", true, 0, {500, 160, 120, corrected.data()}, true, 1},
        {"empty picture", true, 0, {0, 160, 120, corrected.data()}, false, 1},
        {"no width", true, 0, {500, 0, 120, corrected.data()}, false, 1},
        {"failed", true, 1, {500, 160, 120, corrected.data()}, false, 1},
        {"not asked", false, 0, {500, 160, 120, corrected.data()}, false, 0},
    };
    for (const Row& r : rows) {
        st->undistortResult = r.result;
        st->undistortOut = r.out;
        const int callsBefore = st->undistortCalls.load();
        HttpSnapClient snap(&conn, 0, "k.jpg", r.flag, &saver);
        snap.start();
        PVENC_FRAME_T frame = makeTestFrame(1000, 4);
        deliver(snap, frame);
        Answer a;
        ASSERT_TRUE(reader.next(a)) << r.what;
        const std::string want = r.answersCorrected ? correctedText : payloadOf(frame, 1000);
        EXPECT_EQ(a.header, expectedHeader(static_cast<u32>(want.size()), a.timestamp, "k.jpg"))
            << r.what;
        EXPECT_EQ(a.body, want) << r.what;
        EXPECT_EQ(saved("k.jpg"), payloadOf(frame, 1000)) << r.what;
        EXPECT_EQ(st->undistortCalls.load() - callsBefore, r.calls) << r.what;
        snap.stop();
    }
    VideoProcessor::getInstance()->uninit();
}

// A half-close while a kept-open connection's next answer is in progress (the frame held in
// its correction, before its header is queued): the responder is not finished, so the
// connection is not closed between the answer's header and its picture; once the answer is
// counted it is finished, and the answer arrives whole.
TEST_F(HttpSnapClientTest, EndOfInputDuringAnAnswerWaitsForTheWholeAnswer) {
    if (!exists(std::string(FAKE_PLUGIN_DIR) + "/libfake_frame_process_full.so")) {
        GTEST_SKIP() << "test plug-in not built (build all targets)";
    }
    PluginDir plugin("full");
    ASSERT_EQ(VideoProcessor::getInstance()->init(), RET_SUCCESS);
    FakeFrameProcessState* st = plugin.state();
    ASSERT_NE(st, nullptr);
    st->undistortResult = 1;  // the captured frame is answered
    HttpSnapClient snap(&conn, 0, "k.jpg", true, &saver);
    snap.start();
    PVENC_FRAME_T first = makeTestFrame(1000, 4);
    deliver(snap, first);
    Answer a;
    ASSERT_TRUE(reader.next(a));
    st->undistortHold.store(true);
    PVENC_FRAME_T second = makeTestFrame(1000, 5);
    std::thread capture([&] { deliver(snap, second); });
    const bool held = waitFor([&] { return st->undistortHeld.load(); });
    snap.endOfInput();
    const bool finishedMidAnswer = snap.isFinished();
    st->undistortHold.store(false);
    capture.join();
    ASSERT_TRUE(held);
    EXPECT_FALSE(finishedMidAnswer);
    EXPECT_TRUE(snap.isFinished());
    ASSERT_TRUE(reader.next(a));
    EXPECT_EQ(a.body, payloadOf(second, 1000));
    snap.stop();
    VideoProcessor::getInstance()->uninit();
}

// Over loopback with the running capture.
class HttpSnapClientCaptureTest : public CaptureRunningTest {
protected:
    void SetUp() override {
        CaptureRunningTest::SetUp();
        HttpSnapClient::setDirectory(dir.path() + "/");
        saver.setReserve(0, 0);
        ASSERT_EQ(saver.start(dir.path() + "/"), RET_SUCCESS);
    }
    void TearDown() override {
        saver.stop();
        HttpSnapClient::setDirectory(HttpSnapClient::DEFAULT_DIR);
        CaptureRunningTest::TearDown();
    }
    static bool isCameraFrame(const std::string& body) {
        if (body.size() != FakeVideoDevice::DEFAULT_FRAME_BYTES) return false;
        const u32 seq = FakeVideoDevice::sequenceOf(reinterpret_cast<const u8*>(body.data()));
        for (u32 i = 0; i < body.size(); ++i) {
            if (static_cast<u8>(body[i]) != FakeVideoDevice::patternByte(seq, i)) return false;
        }
        return true;
    }

    TempDir dir;
    SnapshotSaver saver;
    ResponderFactory snap = [this](SendQueueTcpClient* c) {
        return new HttpSnapClient(c, 0, "a.jpg", false, &saver);
    };
};

TEST_F(HttpSnapClientCaptureTest, KeptOpenConnectionGetsFurtherCompleteAnswers) {
    ResponderServer server(snap);
    ASSERT_TRUE(server.begin());
    int fd = server.request();
    ASSERT_GE(fd, 0);
    AnswerReader reader(fd);
    u32 lastSeq = 0;
    for (int i = 0; i < 3; ++i) {
        Answer a;
        ASSERT_TRUE(reader.next(a)) << i;
        EXPECT_EQ(a.header, expectedHeader(a.length, a.timestamp, "a.jpg"));
        ASSERT_TRUE(isCameraFrame(a.body)) << i;
        const u32 seq = FakeVideoDevice::sequenceOf(reinterpret_cast<const u8*>(a.body.data()));
        EXPECT_GT(seq, lastSeq);
        lastSeq = seq;
    }
    close(fd);
    EXPECT_TRUE(waitFor([&] { return server.alive() == 0; }));
    EXPECT_EQ(producer()->consumerCount(), 0u);
    // Read once the responder is gone and its saves are done: every answered frame rewrites
    // the file.
    ASSERT_TRUE(saver.waitIdle(5000));
    std::string file;
    ASSERT_TRUE(readFile(dir.path() + "/a.jpg", file));
    EXPECT_TRUE(isCameraFrame(file));
}

// After stop() the responder neither answers nor saves, and may be deleted at once.
TEST_F(HttpSnapClientCaptureTest, StopEndsTheFrameCallbacks) {
    SocketPair sp;
    sp.setNonBlocking(0);
    sp.setNonBlocking(1);
    SendQueueTcpClient conn{TcpSocket(sp.fds[0])};
    AnswerReader reader(sp.fds[1]);
    const std::string file = dir.path() + "/a.jpg";
    for (int round = 0; round < 10; ++round) {
        auto* responder = new HttpSnapClient(&conn, 0, "a.jpg", false, &saver);
        ASSERT_EQ(responder->start(), RET_SUCCESS);
        if (round == 0) {
            Answer a;
            ASSERT_TRUE(reader.next(a));
        }
        EXPECT_EQ(responder->stop(), RET_SUCCESS);
        EXPECT_EQ(producer()->consumerCount(), 0u);
        delete responder;
        ASSERT_TRUE(waitFor([&] {
            reader.pending();
            conn.flush();
            return conn.getQueueSize() == 0 && !conn.isSending();
        }));
        const size_t before = reader.pending().size();
        ASSERT_TRUE(saver.waitIdle(5000));  // the saves of the answers before the stop
        std::remove(file.c_str());
        const u32 seen = fake.framesDelivered();
        ASSERT_TRUE(waitFor([&] { return fake.framesDelivered() >= seen + 3; }));
        ASSERT_TRUE(saver.waitIdle(5000));
        EXPECT_EQ(reader.pending().size(), before);
        EXPECT_FALSE(exists(file));
    }
}

}  // namespace
