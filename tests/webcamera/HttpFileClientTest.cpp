// Static files over loopback from a temporary web root: the exact header in its own order with
// the content type and size, the whole content (also larger than the socket buffers), and the
// refused paths (no answer, the connection closed); the extension table and the ".." rule.
#include "HttpFileClient.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "ResponderTestUtil.h"

namespace {

std::string expectedHeader(const std::string& type, size_t size) {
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
        {"/page.html", nullptr, ""},  // a directory: cannot be read, so no header either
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
