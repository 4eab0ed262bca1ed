// Sending a group of items at once: all or none at the bound, an empty piece refusing the
// group, in order on the wire, and the nodes of written items reused without keeping their
// buffers alive; a group written at once on an idle connection, and its rest queued behind the
// piece the socket cut short, ahead of later items.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "NetTestUtil.h"
#include "SendQueueTcpClient.h"

namespace {

SafePointer_C<char> text(const std::string& s) {
    SafePointer_C<char> p = SafePointer_C<char>::allocate(s.size());
    memcpy(p.get(), s.data(), s.size());
    return p;
}

// What the flush has put on the socket: on a socketpair it is there once the flush returns.
std::string available(int fd) {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) got.append(buf, n);
    return got;
}

// A socketpair whose writing end has the kernel's smallest send buffer.
struct SmallPair {
    SmallPair() {
        sp.setNonBlocking(0);
        int small = 4096;  // the kernel keeps its own minimum
        setsockopt(sp.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    }
    // Reads and flushes, as output readiness would, until conn is idle.
    std::string drain(SendQueueTcpClient& conn) {
        std::string got;
        for (int i = 0; i < 100000 && conn.isSending(); ++i) {
            got += available(sp.fds[1]);
            conn.flush();
        }
        return got + available(sp.fds[1]);
    }
    SocketPair sp;
};

const std::string kBig(1 << 20, 'b');  // more than the socket takes at once

TEST(SendQueueGroupTest, GroupIsQueuedWholeOrNotAtAllAtTheBound) {
    SafePointer_C<char> a = text("head|"), b = text("body|"), c = text("tail|");
    SafePointer_C<char> big = text(kBig);
    const SendPiece group[] = {{&a, 5}, {&b, 5}, {&c, 5}};
    struct Row {
        u32 waiting;  // items queued before the group
        bool taken;
    };
    for (const Row r : {Row{0, true}, Row{1, true}, Row{2, false}}) {
        SmallPair pair;
        SendQueueTcpClient conn{TcpSocket(pair.sp.fds[0])};
        conn.send(big, static_cast<u32>(kBig.size()));  // in progress: what follows waits
        ASSERT_TRUE(conn.isSending());
        std::string want = kBig;
        for (u32 i = 0; i < r.waiting; ++i) {
            conn.send(a, 5);
            want += "head|";
        }
        EXPECT_EQ(r.taken, conn.sendAll(group, 3, 2)) << r.waiting;
        EXPECT_EQ(r.waiting + (r.taken ? 3u : 0u), conn.getQueueSize());
        if (r.taken) want += "head|body|tail|";
        EXPECT_TRUE(pair.drain(conn) == want) << r.waiting;
        EXPECT_EQ(0u, conn.getQueueSize());
    }
    // Written items are not kept alive by their recycled nodes.
    EXPECT_EQ(1, a.useCount());
    EXPECT_EQ(1, b.useCount());
    EXPECT_EQ(1, c.useCount());
    EXPECT_EQ(1, big.useCount());
}

TEST(SendQueueGroupTest, EmptyPieceRefusesTheWholeGroup) {
    SendQueueTcpClient q{TcpSocket(-1)};
    SafePointer_C<char> a = text("x"), empty;
    const SendPiece group[] = {{&a, 1}, {&empty, 1}};
    EXPECT_FALSE(q.sendAll(group, 2, 0));
    EXPECT_FALSE(q.isSending());
    EXPECT_EQ(0u, q.getQueueSize());
    EXPECT_EQ(1, a.useCount());
}

TEST(SendQueueGroupTest, GroupGoesOutAtOnceWhenIdleAndItsRestQueuesFirstWhenCutShort) {
    SmallPair pair;
    SendQueueTcpClient conn{TcpSocket(pair.sp.fds[0])};
    SafePointer_C<char> a = text("head|"), c = text("tail|");
    const SendPiece group[] = {{&a, 5}, {&c, 5}};
    // Idle: written by the call, nothing kept.
    ASSERT_TRUE(conn.sendAll(group, 2, 2));
    EXPECT_FALSE(conn.isSending());
    EXPECT_EQ(0u, conn.getQueueSize());
    EXPECT_EQ("head|tail|", available(pair.sp.fds[1]));
    EXPECT_EQ(1, a.useCount());
    EXPECT_EQ(1, c.useCount());
    // Reused nodes carry the new items.
    ASSERT_TRUE(conn.sendAll(group + 1, 1, 2));
    EXPECT_EQ("tail|", available(pair.sp.fds[1]));

    // A piece bigger than the socket takes: it stays in progress, the tail heads the queue and
    // an item sent meanwhile follows it; at the bound a further group is dropped whole.
    SafePointer_C<char> big = text(kBig);
    const SendPiece frame[] = {{&a, 5}, {&big, static_cast<u32>(kBig.size())}, {&c, 5}};
    ASSERT_TRUE(conn.sendAll(frame, 3, 2));
    EXPECT_TRUE(conn.isSending());
    EXPECT_EQ(1u, conn.getQueueSize());
    EXPECT_EQ(2, big.useCount());  // held as the item in progress
    conn.send(text("more|"), 5);
    EXPECT_EQ(2u, conn.getQueueSize());
    EXPECT_FALSE(conn.sendAll(group, 2, 2));
    EXPECT_EQ(2u, conn.getQueueSize());

    // Every byte once, in order.
    const std::string got = pair.drain(conn);
    EXPECT_TRUE(got == "head|" + kBig + "tail|more|") << got.size() << " bytes";
    EXPECT_FALSE(conn.isSending());
    EXPECT_EQ(1, big.useCount());
}

}  // namespace
