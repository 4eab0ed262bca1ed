// Registration records: a descriptor closed without its registration removed (releaseFd) while
// another holder keeps the socket open (a child between fork and exec; here a dup) still has
// its registration, and its events reach no record, not even the one that now has the same
// descriptor number; that record gets its own events only.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "EPoll.h"
#include "LogCapture.h"
#include "TestUtil.h"

namespace {

// Counts the input events per user slot and drains the descriptor it is given.
class Recorder {
public:
    RET_E onIn(Event& event) {
        EPollEvent& e = static_cast<EPollEvent&>(event);
        char buf[64];
        while (recv(e.m_nFd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
        }
        std::lock_guard<std::mutex> lk(m_mtx);
        m_users.push_back(e.m_pUser);
        return RET_SUCCESS;
    }
    u32 count(const void* user) {
        std::lock_guard<std::mutex> lk(m_mtx);
        u32 n = 0;
        for (const void* u : m_users) n += (u == user) ? 1 : 0;
        return n;
    }

private:
    std::mutex m_mtx;
    std::vector<void*> m_users;  // guarded by m_mtx
};

TEST(EPollRecordTest, EventOfAReleasedRecordStillRegisteredReachesNoRecord) {
    quietLogger();
    EPoll poll(8, "recordtest");
    Recorder recorder;
    poll.setOnPollIn(CB<Recorder, RET_E>(&recorder, &Recorder::onIn));
    int oldPair[2];
    int newPair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, oldPair));
    int oldUser = 1;
    int newUser = 2;
    int fd = oldPair[0];
    ASSERT_EQ(RET_SUCCESS, poll.addFd(fd, EPOLLIN | EPOLLET, &oldUser));
    // The second holder keeps the socket, and so its registration, after the close.
    const int holder = dup(oldPair[0]);
    ASSERT_GE(holder, 0);
    poll.releaseFd(oldPair[0]);
    close(oldPair[0]);
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, newPair));
    if (newPair[0] != fd) {
        for (int f : {holder, oldPair[1], newPair[0], newPair[1]}) close(f);
        GTEST_SKIP() << "the new socket did not get the released descriptor's number";
    }
    ASSERT_EQ(RET_SUCCESS, poll.addFd(fd, EPOLLIN | EPOLLET, &newUser));
    ASSERT_EQ(1u, poll.getRecordCount());
    ASSERT_EQ(0, poll.start());
    // The old socket's event is ready before the new one's, so it has been delivered (or
    // dropped) by the time the new one has arrived.
    ASSERT_EQ(1, write(oldPair[1], "o", 1));
    ASSERT_EQ(1, write(newPair[1], "n", 1));
    EXPECT_TRUE(waitFor([&] { return recorder.count(&newUser) >= 1; }));
    poll.stop();
    EXPECT_EQ(1u, recorder.count(&newUser));
    EXPECT_EQ(0u, recorder.count(&oldUser));
    poll.releaseFd(fd);
    EXPECT_EQ(0u, poll.getRecordCount());
    for (int f : {holder, oldPair[1], newPair[0], newPair[1]}) close(f);
}

}  // namespace
