// Appending a group of items at once: all or none at the bound, in order on the wire, and the
// nodes of written items reused without keeping their buffers alive; a group sent at once on an
// idle connection, and queued behind the piece the socket cut short, ahead of later items.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "NetTestUtil.h"
#include "SendQueueTcpClient.h"

namespace {

SafePointer_C<char> text(const char* s) {
    SafePointer_C<char> p = SafePointer_C<char>::allocate(strlen(s));
    memcpy(p.get(), s, strlen(s));
    return p;
}

// What the flush has put on the socket: on a socketpair it is there once the flush returns.
std::string available(int fd) {
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) got.append(buf, n);
    return got;
}

TEST(SendQueueGroupTest, GroupIsQueuedWholeOrNotAtAllAtTheBound) {
    SocketPair sp;
    sp.setNonBlocking(0);
    SendQueueTcpClient conn{TcpSocket(sp.fds[0])};
    SafePointer_C<char> a = text("head|"), b = text("body|"), c = text("tail|");
    const SendPiece group[] = {{&a, 5}, {&b, 5}, {&c, 5}};
    struct Row {
        u32 waiting;  // items queued before the group
        bool taken;
    };
    for (const Row r : {Row{0, true}, Row{1, true}, Row{2, false}}) {
        SendQueueTcpClient q{TcpSocket(-1)};
        bool needFlush = false;
        for (u32 i = 0; i < r.waiting; ++i) ASSERT_TRUE(q.enqueue(a, 5, 0, needFlush));
        EXPECT_EQ(r.taken, q.enqueueAll(group, 3, 2, needFlush)) << r.waiting;
        EXPECT_EQ(r.waiting + (r.taken ? 3u : 0u), q.getQueueSize());
    }
    bool needFlush = false;
    ASSERT_TRUE(conn.enqueueAll(group, 3, 2, needFlush));
    EXPECT_TRUE(needFlush);
    conn.flush();
    EXPECT_EQ("head|body|tail|", available(sp.fds[1]));
    // Written items are not kept alive by their recycled nodes.
    EXPECT_EQ(1, a.useCount());
    EXPECT_EQ(1, b.useCount());
    EXPECT_EQ(1, c.useCount());
    // A reused node carries the new item.
    ASSERT_TRUE(conn.enqueueAll(group + 1, 2, 2, needFlush));
    conn.flush();
    EXPECT_EQ("body|tail|", available(sp.fds[1]));
}

TEST(SendQueueGroupTest, EmptyPieceRefusesTheWholeGroup) {
    SendQueueTcpClient q{TcpSocket(-1)};
    SafePointer_C<char> a = text("x"), empty;
    const SendPiece group[] = {{&a, 1}, {&empty, 1}};
    bool needFlush = true;
    EXPECT_FALSE(q.enqueueAll(group, 2, 0, needFlush));
    EXPECT_FALSE(needFlush);
    EXPECT_EQ(0u, q.getQueueSize());
    EXPECT_EQ(1, a.useCount());
}

TEST(SendQueueGroupTest, GroupGoesOutAtOnceWhenIdleAndItsRestQueuesFirstWhenCutShort) {
    SocketPair sp;
    sp.setNonBlocking(0);
    int small = 4096;  // the kernel keeps its own minimum
    setsockopt(sp.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    SendQueueTcpClient conn{TcpSocket(sp.fds[0])};
    SafePointer_C<char> a = text("head|"), c = text("tail|");
    const SendPiece group[] = {{&a, 5}, {&c, 5}};
    // Idle: written by the call, nothing kept.
    ASSERT_TRUE(conn.sendAllNow(group, 2, 2));
    EXPECT_FALSE(conn.isSending());
    EXPECT_EQ(0u, conn.getQueueSize());
    EXPECT_EQ("head|tail|", available(sp.fds[1]));
    EXPECT_EQ(1, a.useCount());
    EXPECT_EQ(1, c.useCount());

    // A piece bigger than the socket takes: it stays in progress, the tail heads the queue and
    // an item sent meanwhile follows it; at the bound a further group is dropped whole.
    const std::string bigText(1 << 20, 'b');
    SafePointer_C<char> big = text(bigText.c_str());
    const SendPiece frame[] = {{&a, 5}, {&big, static_cast<u32>(bigText.size())}, {&c, 5}};
    ASSERT_TRUE(conn.sendAllNow(frame, 3, 2));
    EXPECT_TRUE(conn.isSending());
    EXPECT_EQ(1u, conn.getQueueSize());
    EXPECT_EQ(2, big.useCount());  // held as the buffer in progress
    conn.send(text("more|"), 5);
    EXPECT_EQ(2u, conn.getQueueSize());
    EXPECT_FALSE(conn.sendAllNow(group, 2, 2));
    EXPECT_EQ(2u, conn.getQueueSize());

    // Drained as output readiness would: every byte once, in order.
    std::string got;
    for (int i = 0; i < 100000 && (conn.isSending() || got.size() < bigText.size() + 15); ++i) {
        got += available(sp.fds[1]);
        conn.flush();
    }
    got += available(sp.fds[1]);
    EXPECT_TRUE(got == "head|" + bigText + "tail|more|") << got.size() << " bytes";
    EXPECT_FALSE(conn.isSending());
    EXPECT_EQ(1, big.useCount());
}

}  // namespace
