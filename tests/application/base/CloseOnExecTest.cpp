// Every descriptor the service opens is close-on-exec: a child started the way the service
// starts children (system() for a shell command, popen for a command whose output is read)
// lists the descriptors it inherited, and with a listener, accepted connections, the epoll
// and its eventfds, a log file, a serial line, a signalfd and a read pipe open it inherits
// nothing beyond what the test process had before.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "File.h"
#include "application/net/NetTestUtil.h"
#include "SendQueueTcpClient.h"
#include "printservice/SerialTestUtil.h"
#include "SignalControl.h"
#include "TcpServer.h"
#include "UART.h"
#include "Utils.h"

namespace {

std::atomic<int> g_nStarted{0};  // connections started (the server's count is its thread's)

class PlainClient : public SendQueueTcpClient {
public:
    RET_E start() override {
        ++g_nStarted;
        return RET_SUCCESS;
    }
};

class PlainServer : public TcpServer {
public:
    PlainServer() : TcpServer("cloexec") {}
    ~PlainServer() override { stop(); }

protected:
    TcpClient* createClient() override { return new PlainClient(); }
};

std::set<int> parseFds(const std::string& listing) {
    std::set<int> fds;
    std::istringstream in(listing);
    int fd = -1;
    while (in >> fd) fds.insert(fd);
    return fds;
}

// The descriptors a child started through popen has (its own pipe to us is its stdout).
std::set<int> inheritedByPopenChild() {
    char buf[4096];
    u32 count = 0;
    if (runCommandRead("ls /proc/$$/fd", buf, sizeof(buf) - 1, &count) != 0) return {-1};
    return parseFds(std::string(buf, count));
}

// The same for a child started through system(), its listing written to a file.
std::set<int> inheritedBySystemChild(const std::string& out) {
    const std::string command = "ls /proc/$$/fd > " + out;
    if (!runCommand(command.c_str())) return {-1};
    FILE* f = fopen(out.c_str(), "r");
    if (f == nullptr) return {-1};
    std::string text;
    char buf[512];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    fclose(f);
    return parseFds(text);
}

TEST(CloseOnExecTest, ChildOfTheServiceInheritsNoneOfItsDescriptors) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string listing = dir.path() + "/fds";
    const std::set<int> popenBefore = inheritedByPopenChild();
    const std::set<int> systemBefore = inheritedBySystemChild(listing);
    ASSERT_FALSE(popenBefore.count(-1));
    ASSERT_FALSE(systemBefore.count(-1));

    quietLogger();
    PlainServer server;  // the epoll descriptor and its two eventfds
    ASSERT_EQ(RET_SUCCESS, server.init(0, "127.0.0.1", 4096, 4096));
    ASSERT_EQ(RET_SUCCESS, server.start());
    InetAddr addr;
    ASSERT_EQ(0, server.getListenAddr(addr));
    const int c1 = connectLoopback(addr.port);
    const int c2 = connectLoopback(addr.port);
    ASSERT_GE(c1, 0);
    ASSERT_GE(c2, 0);
    // The test's own ends of the connections are not the service's.
    ASSERT_TRUE(setCloseOnExec(c1));
    ASSERT_TRUE(setCloseOnExec(c2));
    ASSERT_TRUE(waitFor([&] { return g_nStarted.load() == 2; }, 5000));

    File log;
    ASSERT_EQ(0, log.open(dir.path() + "/usb-camera.log.x", FILE_MODE_CREATE | FILE_MODE_WRITE));
    File served;
    i64 size = -1;
    ASSERT_EQ(0, served.openRegular(listing.c_str(), size));
    PtyPair pty;
    if (!pty.ok()) GTEST_SKIP() << pty.why();
    UART uart;
    ASSERT_TRUE(uart.open(pty.slave().c_str()));
    SignalControl control;
    const sigset_t set = SignalControl::makeSet({SIGUSR2});
    ASSERT_TRUE(SignalControl::blockSignals(set));
    ASSERT_TRUE(control.start(set, "cloexecsig", [](int) {}));
    TcpSocket extra;  // a socket made by the service's own call
    ASSERT_EQ(0, extra.create());

    // Only what the children had before: the test's own inheritance, and the child's own
    // descriptors (its pipe, the listing's file, the folder ls reads).
    EXPECT_EQ(popenBefore, inheritedByPopenChild());
    EXPECT_EQ(systemBefore, inheritedBySystemChild(listing));

    extra.close();
    control.stop();
    uart.close();
    server.stop();
    server.uninit();
    close(c1);
    close(c2);
}

}  // namespace
