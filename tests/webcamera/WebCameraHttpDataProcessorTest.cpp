// The request processor without a network: reads fed one by one, text answers caught by a
// recording ICommucation. Completion by counted body bytes (a body split at every offset),
// one request per connection, the lower-case content-length, the text answers' exact bytes,
// and the requests that close the connection without an answer.
#include "WebCameraHttpDataProcessor.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "HttpFileClient.h"
#include "ICommucation.h"
#include "application/net/NetTestUtil.h"

namespace {

// Stands in for the connection and keeps each write as a separate string, so a test can check how
// many writes were made as well as their bytes. An answer sent in two pieces would not match a
// one-element vector.
class RecordingComm : public ICommucation {
public:
    RET_E write(const char* data, u32 len) override {
        writes.emplace_back(data, len);
        return result;
    }
    std::vector<std::string> writes;
    // What write() returns. The bytes are recorded even when this is set to a failure.
    RET_E result = RET_SUCCESS;
};

// Builds the expected answer, head and body in one string, with the length taken from the body.
// The header is spelled Content-type here, unlike in the state answer, and the comparison is
// exact.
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

// 20 bytes long, so a correct answer carries Content-Length: 20.
const std::string kMeasure = "{\"measure\":\"0.0000\"}";

// Tests with a single processor use the shared comm. Those that loop over requests create a
// recorder for each round, since writes accumulate.
class WebCameraHttpDataProcessorTest : public ::testing::Test {
protected:
    void SetUp() override { quietLogger(); }
    // Feeds one read from a block of exactly its size (the processor keeps no pointer into it).
    RET_E feed(WebCameraHttpDataProcessor& p, const std::string& bytes) {
        // No terminating zero follows the bytes, so the processor has to go by the length. The
        // block is freed on return, which lets a memory checker catch a pointer kept from an
        // earlier read.
        std::vector<char> block(bytes.begin(), bytes.end());
        return p.process(block.data(), static_cast<u32>(block.size()));
    }
    RecordingComm comm;
};

TEST_F(WebCameraHttpDataProcessorTest, CameraTextAnswersAreExact) {
    // What decides is whether focus has a value, not what the value is: an absent or empty one
    // gives "invalid request", while 1, 0 and anything all give the measure text. Other parameters
    // make no difference.
    struct Row {
        const char* url;
        std::string answer;
    } rows[] = {
        {"/camera", textAnswer("invalid request")},
        {"/camera?focus=", textAnswer("invalid request")},
        {"/camera?mode=1", textAnswer("invalid request")},
        {"/camera?focus=1", textAnswer(kMeasure)},
        {"/camera?focus=anything&x=2", textAnswer(kMeasure)},
        {"/camera?stream=0&focus=0", textAnswer(kMeasure)},
    };
    for (const Row& r : rows) {
        RecordingComm c;
        WebCameraHttpDataProcessor p(&c, nullptr);
        EXPECT_EQ(RET_SUCCESS, feed(p, std::string("GET ") + r.url + " HTTP/1.1\r\n\r\n"));
        EXPECT_TRUE(p.isRouted());
        EXPECT_EQ(nullptr, p.getResponder());  // the camera request creates no responder
        EXPECT_EQ(std::vector<std::string>{r.answer}, c.writes) << r.url;
    }
    // Checks the helper itself against a hand-counted length: "invalid request" has 15 characters.
    EXPECT_NE(std::string::npos, textAnswer("invalid request").find("Content-Length: 15\r\n"));
}

// Every split of the body: nothing is routed before the last announced byte, and exactly once
// with it; a split inside the body of one read at a time as well.
TEST_F(WebCameraHttpDataProcessorTest, BodySplitAtEveryOffsetIsRoutedAfterItsLastByte) {
    const std::string head = "POST /camera?focus=1 HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
    const std::string request = head + "0123456789";
    // Runs from a first read with the head alone to one with the whole request. With 4 body bytes
    // in the first read, getRecvLen() is 4 and nothing is written; the second read brings the
    // other 6 and the answer.
    for (size_t k = head.size(); k <= request.size(); ++k) {
        SCOPED_TRACE("first read of " + std::to_string(k) + " bytes");
        RecordingComm c;
        WebCameraHttpDataProcessor p(&c, nullptr);
        ASSERT_EQ(RET_SUCCESS, feed(p, request.substr(0, k)));
        EXPECT_EQ(k - head.size(), p.getRecvLen());
        EXPECT_EQ(k == request.size(), p.isRouted());
        EXPECT_EQ(k == request.size() ? 1u : 0u, c.writes.size());
        // When the first read held everything there is nothing left to send, and the checks below
        // then confirm that single answer.
        if (k < request.size()) {
            ASSERT_EQ(RET_SUCCESS, feed(p, request.substr(k)));
        }
        EXPECT_TRUE(p.isRouted());
        EXPECT_EQ(std::vector<std::string>{textAnswer(kMeasure)}, c.writes);
    }
    WebCameraHttpDataProcessor p(&comm, nullptr);
    ASSERT_EQ(RET_SUCCESS, feed(p, head));
    for (char b : std::string("0123456789")) {
        // Checked before each byte, the tenth included, so the answer can only have come with the
        // last one.
        EXPECT_TRUE(comm.writes.empty());
        ASSERT_EQ(RET_SUCCESS, feed(p, std::string(1, b)));
    }
    EXPECT_EQ(std::vector<std::string>{textAnswer(kMeasure)}, comm.writes);
}

TEST_F(WebCameraHttpDataProcessorTest, BytesBeyondTheAnnouncedLengthAreNotCounted) {
    WebCameraHttpDataProcessor p(&comm, nullptr);
    ASSERT_EQ(RET_SUCCESS, feed(p, "POST /camera HTTP/1.1\r\nContent-Length: 4\r\n\r\nab"));
    // Two bytes are still owed, so c and d complete the body. The other four are neither counted
    // nor taken for a new request, and there is still just one answer.
    ASSERT_EQ(RET_SUCCESS, feed(p, "cdefgh"));
    EXPECT_EQ(4u, p.getRecvLen());
    EXPECT_EQ(std::vector<std::string>{textAnswer("invalid request")}, comm.writes);
}

// The body is counted, not stored: any announced length is accepted and waited for.
TEST_F(WebCameraHttpDataProcessorTest, HugeAnnouncedLengthIsWaitedForWithoutAnAllocation) {
    WebCameraHttpDataProcessor p(&comm, nullptr);
    ASSERT_EQ(RET_SUCCESS,
              feed(p, "POST /camera?focus=1 HTTP/1.1\r\nContent-Length: 4000000000\r\n\r\nab"));
    // The value fits in an unsigned 32-bit number but not in a signed one, whose limit is
    // 2147483647.
    EXPECT_EQ(4000000000u, p.getContentLength());
    const std::string block(2048, 'x');
    for (int i = 0; i < 4; ++i) ASSERT_EQ(RET_SUCCESS, feed(p, block));
    // Two bytes came with the head and four blocks of 2048 followed, 8194 in all, far short of the
    // announced length.
    EXPECT_EQ(2u + 4 * 2048, p.getRecvLen());
    EXPECT_FALSE(p.isRouted());
    EXPECT_TRUE(comm.writes.empty());
}

// The header name is matched with its exact capitals. The other two spellings count as no length
// at all, so the request is answered at once and does not wait for 10 bytes.
TEST_F(WebCameraHttpDataProcessorTest, RequestWithoutContentLengthIsRoutedFromTheFirstRead) {
    for (const char* request : {"GET /camera?focus=1 HTTP/1.1\r\n\r\n",
                                "GET /camera?focus=1 HTTP/1.1\r\ncontent-length: 10\r\n\r\n",
                                "GET /camera?focus=1 HTTP/1.1\r\nContent-length: 10\r\n\r\n"}) {
        RecordingComm c;
        WebCameraHttpDataProcessor p(&c, nullptr);
        ASSERT_EQ(RET_SUCCESS, feed(p, request)) << request;
        EXPECT_EQ(0u, p.getContentLength());
        EXPECT_EQ(std::vector<std::string>{textAnswer(kMeasure)}, c.writes) << request;
    }
}

TEST_F(WebCameraHttpDataProcessorTest, SecondRequestGetsNothing) {
    WebCameraHttpDataProcessor p(&comm, nullptr);
    // The second request would be answered "invalid request", so an answer to it could not be
    // mistaken for the first one's.
    ASSERT_EQ(RET_SUCCESS,
              feed(p, "GET /camera?focus=1 HTTP/1.1\r\n\r\nGET /camera HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(RET_SUCCESS, feed(p, "GET /camera HTTP/1.1\r\n\r\n"));
    // This text fails as a first request, as the next test shows. Once a request is routed, later
    // bytes are not parsed, so the read succeeds.
    ASSERT_EQ(RET_SUCCESS, feed(p, "GARBAGE\r\n\r\n"));
    EXPECT_EQ("/camera", p.getPath());
    EXPECT_EQ(std::vector<std::string>{textAnswer(kMeasure)}, comm.writes);
}

TEST_F(WebCameraHttpDataProcessorTest, RejectedRequestsCloseWithoutAnAnswer) {
    // The last row is an unfinished head: the processor takes its first read as the whole head and
    // does not wait for more. Gathering a head that arrives in pieces is the connection's job,
    // done before process() is called.
    for (const char* request : {"GARBAGE\r\n\r\n", "GET http://board HTTP/1.1\r\n\r\n",
                                "CONNECT board:80 HTTP/1.1\r\n\r\n", "GET "}) {
        RecordingComm c;
        WebCameraHttpDataProcessor p(&c, nullptr);
        EXPECT_EQ(RET_FAILED, feed(p, request)) << request;
        EXPECT_TRUE(c.writes.empty()) << request;
    }
}

TEST_F(WebCameraHttpDataProcessorTest, FailedTextAnswerFailsTheRequest) {
    comm.result = RET_FAILED;
    WebCameraHttpDataProcessor p(&comm, nullptr);
    EXPECT_EQ(RET_FAILED, feed(p, "GET /camera HTTP/1.1\r\n\r\n"));
    // The answer is tried once; a failed write is passed on as the result of process() and not
    // repeated.
    EXPECT_EQ(1u, comm.writes.size());
}

TEST_F(WebCameraHttpDataProcessorTest, LaterDuplicateParameterReplacesTheEarlier) {
    WebCameraHttpDataProcessor p(&comm, nullptr);
    ASSERT_EQ(RET_SUCCESS, feed(p, "GET /camera?focus=1&focus=2&a=b HTTP/1.1\r\n\r\n"));
    // Comparing the whole map also shows that the duplicate leaves one entry, and that the
    // parameter after it is kept.
    EXPECT_EQ((std::map<std::string, std::string>{{"focus", "2"}, {"a", "b"}}), p.getParams());
}

}  // namespace

namespace {

// At the process's descriptor limit, with no spare descriptor to give (no server here), a file
// that exists is answered "503 Service Unavailable" instead of a close without a byte; a file
// that does not exist is still refused without an answer.
TEST_F(WebCameraHttpDataProcessorTest, FileAtTheDescriptorLimitIsAnswered503) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "UndefinedBehaviorSanitizer's vptr check opens a pipe on a type-cache miss; "
                    "with no descriptor free that fails and is reported as an invalid object";
#endif
    char tmpl[] = "/tmp/fdlimitroot.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string root = tmpl;
    const std::string file = root + "/index.html";
    FILE* f = fopen(file.c_str(), "we");
    ASSERT_NE(nullptr, f);
    fputs("<html></html>\n", f);
    fclose(f);
    HttpFileClient::setRoot(root);
    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    const int lowest = dup(0);  // the lowest free descriptor: the limit leaves none free
    ASSERT_GE(lowest, 0);
    close(lowest);
    struct rlimit none = old;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    RecordingComm present;
    RecordingComm missing;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &none));
    RET_E presentResult = RET_FAILED;
    RET_E missingResult = RET_SUCCESS;
    {
        WebCameraHttpDataProcessor p(&present, nullptr);
        presentResult = feed(p, "GET /index.html HTTP/1.1\r\n\r\n");
        WebCameraHttpDataProcessor q(&missing, nullptr);
        missingResult = feed(q, "GET /nothing.html HTTP/1.1\r\n\r\n");
    }
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old));
    HttpFileClient::setRoot(HttpFileClient::DEFAULT_ROOT);
    unlink(file.c_str());
    rmdir(root.c_str());
    EXPECT_EQ(RET_SUCCESS, presentResult);
    ASSERT_EQ(1u, present.writes.size());
    EXPECT_EQ(0u, present.writes[0].find("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_EQ(RET_FAILED, missingResult);
    EXPECT_TRUE(missing.writes.empty());
}

}  // namespace
