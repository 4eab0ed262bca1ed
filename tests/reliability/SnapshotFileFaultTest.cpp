// The saved snapshot as another program on the card sees it: a kept-open /snap rewrites the
// file on every answered frame while a reader opens and reads it in a loop for a few seconds.
// Every read must find no file (before the first save) or one whole picture that the client
// was also answered; never an empty or cut one. Runs the real service in a namespace and a
// /tmp of its own; needs root, skipped with the reason otherwise.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "ServiceFaultFixture.h"
#include "ServiceProcess.h"

using namespace reliability;

namespace {

// The bodies of the answers on a kept-open /snap connection, until stop is set.
class SnapAnswers {
public:
    explicit SnapAnswers(int fd) : m_fd(fd) {}
    void run(const std::atomic<bool>& stop) {
        std::string buf;
        while (!stop.load()) {
            buf += readFor(m_fd, 20, 1 << 22);
            for (;;) {
                const size_t head = buf.find("\r\n\r\n");
                if (head == std::string::npos) break;
                const size_t at = buf.find("Content-Length: ");
                if (at == std::string::npos || at > head) {
                    m_bMalformed = true;
                    return;
                }
                const size_t len = std::stoul(buf.substr(at + 16));
                if (buf.size() < head + 4 + len) break;
                remember(buf.substr(head + 4, len));
                buf.erase(0, head + 4 + len);
            }
        }
    }
    size_t count() {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_count;
    }
    bool answered(const std::string& body) {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_bodies.count(std::hash<std::string>()(body) ^ body.size()) != 0;
    }
    bool malformed() const { return m_bMalformed; }

private:
    void remember(const std::string& body) {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_bodies.insert(std::hash<std::string>()(body) ^ body.size());
        ++m_count;
    }
    int m_fd;
    std::mutex m_mtx;  // guards the bodies and the count
    std::set<size_t> m_bodies;
    size_t m_count = 0;
    std::atomic<bool> m_bMalformed{false};
};

bool readWhole(const std::string& path, std::string& out) {
    out.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return true;
}

bool isWholeJpeg(const std::string& p) {
    return p.size() >= 4 && static_cast<unsigned char>(p[0]) == 0xFF &&
           static_cast<unsigned char>(p[1]) == 0xD8 &&
           static_cast<unsigned char>(p[p.size() - 2]) == 0xFF &&
           static_cast<unsigned char>(p[p.size() - 1]) == 0xD9;
}

class SnapshotFileFaultTest : public ServiceFaultFixture {
protected:
};

TEST_F(SnapshotFileFaultTest, ReaderOfAKeptOpenSnapshotSeesNoFileOrAWholePicture) {
    ASSERT_TRUE(service.start());
    const std::string dir = kRoot + "/camera";
    const std::string path = dir + "/kept.jpg";
    int fd = connectTo(HTTP_PORT);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /snap?filename=kept.jpg HTTP/1.1\r\n\r\n"));

    std::atomic<bool> stop{false};
    SnapAnswers answers(fd);
    std::thread client([&] { answers.run(stop); });
    // Reads for three seconds (bounded in count too); the pictures are checked against the
    // answers once the client has them all.
    std::vector<std::string> pictures;
    size_t reads = 0, absent = 0, torn = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::string content;
    while (std::chrono::steady_clock::now() < end && reads < 2000000) {
        ++reads;
        if (!readWhole(path, content)) {
            ++absent;
            continue;
        }
        if (!isWholeJpeg(content)) {
            ++torn;
        } else if (pictures.empty() || pictures.back() != content) {
            pictures.push_back(content);
        }
    }
    // A little more time so that the answers of the last saved pictures have arrived.
    EXPECT_TRUE(waitFor([&] { return pictures.empty() || answers.answered(pictures.back()); }));
    stop.store(true);
    client.join();
    close(fd);

    size_t unanswered = 0;
    for (const std::string& p : pictures) unanswered += answers.answered(p) ? 0 : 1;
    RecordProperty("reads", static_cast<int>(reads));
    RecordProperty("torn", static_cast<int>(torn));
    printf(
        "%zu reads: %zu absent, %zu torn, %zu distinct pictures (%zu not answered), "
        "%zu answers\n",
        reads, absent, torn, pictures.size(), unanswered, answers.count());
    EXPECT_FALSE(answers.malformed());
    EXPECT_GE(answers.count(), 25u);  // the connection stayed open and kept being answered
    EXPECT_GE(pictures.size(), 10u);
    EXPECT_EQ(torn, 0u);
    EXPECT_EQ(unanswered, 0u);
    // Once the connection is gone nothing but the picture is left in the folder.
    std::vector<std::string> names;
    const auto listing = [&] {
        names = listFolder(dir);
        return names == std::vector<std::string>{"kept.jpg"};
    };
    if (!waitFor(listing)) {
        std::string all;
        for (const std::string& n : names) all += n + " ";
        ADD_FAILURE() << "folder holds: " << all;
    }
    EXPECT_EQ(0, service.stop());
}

}  // namespace
