// Posts to the epoll thread: a batch is handled after the pass's events, one call per post in
// order; a handler that cancels a later post of the same batch (a connection it tears down)
// keeps that call from happening, and a post made by a handler is handled on a later pass.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "TcpServer.h"
#include "LogCapture.h"
#include "TestUtil.h"

namespace {

class PostingServer : public TcpServer {
public:
    PostingServer() : TcpServer("posttest") {}
    ~PostingServer() override { stop(); }

    std::vector<int> handled() {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_handled;
    }
    int a = 1, b = 2, c = 3;

protected:
    TcpClient* createClient() override { return nullptr; }
    void onPosted(void* user) override {
        {
            std::lock_guard<std::mutex> lk(m_mtx);
            m_handled.push_back(*static_cast<int*>(user));
        }
        if (user == &a) {
            cancelPosted(&b);  // b is in the batch being handled
            post(&c);          // waits for the next pass
        }
    }

private:
    std::mutex m_mtx;
    std::vector<int> m_handled;  // guarded by m_mtx
};

TEST(EPollPostTest, CancelledPostOfTheBatchIsSkippedAndAHandlersPostComesLater) {
    quietLogger();
    PostingServer server;
    // Posted while stopped: the first pass takes all three in one batch.
    server.post(&server.a);
    server.post(&server.b);
    server.post(&server.a);
    ASSERT_EQ(0, server.start());
    ASSERT_TRUE(waitFor([&] { return server.handled().size() >= 4; }));
    server.stop();
    // a, (b cancelled), a again (cancelling nothing more), then the two c's it posted.
    EXPECT_EQ((std::vector<int>{1, 1, 3, 3}), server.handled());
}

}  // namespace
