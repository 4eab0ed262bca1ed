// The camera connection on a socketpair, driven as the server's epoll thread drives it: a read
// that finds nothing is not a request, a request split over reads is answered once, and the
// bounded write reports a peer that has gone.
#include "WebCameraClient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "EPoll.h"
#include "application/base/NetTestUtil.h"

namespace {

class WebCameraClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        quietLogger();
        ASSERT_GE(sp.fds[0], 0);
        sp.setNonBlocking(0);
        client.setSocket(TcpSocket(sp.fds[0]));
        ASSERT_EQ(RET_SUCCESS, client.init());
    }
    RET_E onRead() {
        u32 flag = EPOLLIN;
        int fd = sp.fds[0];
        void* user = &client;
        EPollEvent event(flag, fd, user);
        return client.onRead(event);
    }
    void peerSends(const std::string& bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
                  ::send(sp.fds[1], bytes.data(), bytes.size(), 0));
    }

    SocketPair sp;  // fds[0] is the connection's socket, closed by the pair
    WebCameraClient client;
};

TEST_F(WebCameraClientTest, ReadThatFindsNothingIsNotARequest) {
    EXPECT_EQ(RET_SUCCESS, onRead());
    EXPECT_FALSE(client.getProcessor().isRouted());
    peerSends("GET /camera?focus=1 HTTP/1.1\r\n");
    EXPECT_EQ(RET_SUCCESS, onRead());
    EXPECT_TRUE(client.getProcessor().isRouted());
    const std::string answer = readAtLeast(sp.fds[1], 1);
    EXPECT_EQ(0u, answer.find("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(std::string::npos, answer.find("\r\n\r\n{\"measure\":\"0.0000\"}"));
}

TEST_F(WebCameraClientTest, ReadsAreAtMostTheReceiveBufferAndTheHeadIsTheFirst) {
    // The URL of a head longer than one read is cut where the read ends.
    const std::string prefix = "GET /camera?focus=1&pad=";
    peerSends(prefix + std::string(3000, 'p') + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(RET_SUCCESS, onRead());
    const auto& params = client.getProcessor().getParams();
    ASSERT_EQ(1u, params.count("pad"));
    EXPECT_EQ(WebCameraClient::RECV_SIZE - prefix.size(), params.at("pad").size());
    EXPECT_EQ(std::string::npos, params.at("pad").find_first_not_of('p'));
    EXPECT_EQ(RET_SUCCESS, onRead());  // the rest is discarded
    EXPECT_EQ(RET_SUCCESS, onRead());
}

TEST_F(WebCameraClientTest, PeerClosedFailsTheReadAndTheWrite) {
    shutdown(sp.fds[1], SHUT_RDWR);
    EXPECT_EQ(RET_FAILED, onRead());
    EXPECT_EQ(RET_FAILED, client.write("x", 1));
}

}  // namespace
