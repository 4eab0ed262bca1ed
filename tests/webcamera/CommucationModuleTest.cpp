// The camera module: its lifecycle is the camera server's (on a loopback port of the kernel's
// choice in this process), debug commands change nothing, and in forked children isolated in
// a network namespace of their own the process entry serves port 8329 after the system module,
// and ends with status 1 after undoing the system module when the port is taken.
#include "CommucationModule.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Entry.h"
#include "EventBus.h"
#include "ModuleManager.h"
#include "SystemModule.h"
#include "TestUtil.h"
#include "WebCamera.h"
#include "application/net/NetTestUtil.h"

namespace {

const std::string kMeasureAnswer =
    "HTTP/1.1 200 OK\r\n"
    "Connection: close\r\n"
    "Server: MJPG-Streamer/0.2\r\n"
    "Cache-Control: no-store, no-cache, must-revalidate, pre-check=0, post-check=0, "
    "max-age=0\r\n"
    "Pragma: no-cache\r\n"
    "Expires: Mon, 3 Jan 2000 12:34:56 GMT\r\n"
    "Content-type: text/plain\r\n"
    "Content-Length: 20\r\n"
    "\r\n"
    "{\"measure\":\"0.0000\"}";

// The measurement answer of the server on port, or what arrived instead.
std::string askMeasure(u16 port) {
    int fd = connectLoopback(port);
    if (fd < 0) return "<no connection>";
    const char request[] = "GET /camera?focus=1 HTTP/1.1\r\n\r\n";
    ::send(fd, request, sizeof(request) - 1, 0);
    std::string answer = readAtLeast(fd, kMeasureAnswer.size());
    close(fd);
    return answer;
}

// The loopback interface of a new network namespace starts down.
bool loopbackUp() {
    int ctl = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo;
    memset(&lo, 0, sizeof(lo));
    strcpy(lo.ifr_name, "lo");
    bool ok = ioctl(ctl, SIOCGIFFLAGS, &lo) == 0;
    lo.ifr_flags |= IFF_UP;
    ok = ok && ioctl(ctl, SIOCSIFFLAGS, &lo) == 0;
    close(ctl);
    return ok;
}

// Runs body in a forked child isolated by isolateChild (exit status 77 when that is refused);
// the child's report lines come back through a pipe. Returns the exit status.
int runIsolated(const std::function<int(FILE*)>& body, std::string& report) {
    int out[2];
    if (pipe(out) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        if (!isolateChild()) _exit(77);
        if (!loopbackUp()) _exit(78);
        FILE* f = fdopen(out[1], "w");
        const int r = body(f);
        fclose(f);
        _exit(r);
    }
    close(out[1]);
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0) report.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The process entry, in an isolated child (of a process whose camera server has not run yet:
// a fork keeps no thread but the forking one): the modules are the system module, then this one,
// and the camera server answers on port 8329 until the quit request.
TEST(CommucationModuleProcess, EntryServesPort8329AfterTheSystemModule) {
    SKIP_WITHOUT_ISOLATION();
    std::string report;
    const int status = runIsolated(
        [](FILE* out) {
            std::thread client([out] {
                waitFor(
                    [] {
                        const int probe = connectLoopback(WebCamera::PORT);
                        if (probe >= 0) close(probe);
                        return probe >= 0;
                    },
                    10000);
                const bool answered = askMeasure(WebCamera::PORT) == kMeasureAnswer;
                fprintf(out, "answered=%d ", answered ? 1 : 0);
                fflush(out);
                SystemNeedQuitEvent quit;
                EventBus<SystemNeedQuitEvent>::getInstance()->publish(quit);
            });
            char prog[] = "usb-camera";
            char* argv[] = {prog, nullptr};
            const int r = cameraMain(1, argv);
            client.join();
            // The list keeps the modules that were started, in start order.
            const auto& modules = ModuleManager::getInstance()->getModules();
            std::vector<IModule*> list(modules.begin(), modules.end());
            fprintf(out, "modules=%d first=%d second=%d\n", static_cast<int>(list.size()),
                    list.size() > 0 && list[0] == SystemModule::getInstance(),
                    list.size() > 1 && list[1] == CommucationModule::getInstance());
            return r;
        },
        report);
    if (status == 77 || status == 78) GTEST_SKIP() << "the child could not be isolated";
    EXPECT_EQ(0, status);
    EXPECT_EQ("answered=1 modules=2 first=1 second=1\n", report);
}

TEST(CommucationModuleProcess, PortInUseEndsWithStatusOneAfterUndoingTheSystemModule) {
    SKIP_WITHOUT_ISOLATION();
    std::string report;
    const int status = runIsolated(
        [](FILE* out) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            a.sin_port = htons(WebCamera::PORT);
            // Not reusable by the server's SO_REUSEADDR: this socket listens.
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
                listen(fd, 1) != 0) {
                fprintf(out, "could not take the port\n");
                return 99;
            }
            char prog[] = "usb-camera";
            char* argv[] = {prog, nullptr};
            const int r = cameraMain(1, argv);
            const MODULE_STATUS_E camera = CommucationModule::getInstance()->getStatus();
            fprintf(out, "system=%d camera_running=%d modules=%d\n",
                    static_cast<int>(SystemModule::getInstance()->getStatus()),
                    camera == MODULE_STATUS_INITED || camera == MODULE_STATUS_STARTED,
                    static_cast<int>(ModuleManager::getInstance()->getModules().size()));
            return r;
        },
        report);
    if (status == 77 || status == 78) GTEST_SKIP() << "the child could not be isolated";
    EXPECT_EQ(1, status);
    // The system module was started (it is on the list) and has been stopped and uninitialised.
    EXPECT_EQ("system=" + std::to_string(MODULE_STATUS_UNINITED) + " camera_running=0 modules=1\n",
              report);
}

class CommucationModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        quietLogger();
        WebCamera::getInstance()->setListenAddress(0, "127.0.0.1");
    }
    void TearDown() override {
        if (module->getStatus() == MODULE_STATUS_STARTED) module->stop();
        if (module->getStatus() == MODULE_STATUS_INITED ||
            module->getStatus() == MODULE_STATUS_STOPPED) {
            module->uninit();
        }
        WebCamera::getInstance()->setListenAddress(WebCamera::PORT, nullptr);
    }
    u16 listenPort() {
        InetAddr addr;
        return WebCamera::getInstance()->getListenAddr(addr) == 0 ? addr.port : 0;
    }

    IModule* module = CommucationModule::getInstance();
};

TEST_F(CommucationModuleTest, LifecycleRunsTheCameraServer) {
    EXPECT_EQ(module, CommucationModule::getInstance());
    ASSERT_EQ(RET_SUCCESS, module->init());
    const u16 port = listenPort();
    ASSERT_NE(0, port);
    EXPECT_EQ(RET_SUCCESS, module->start());
    EXPECT_EQ(kMeasureAnswer, askMeasure(port));
    EXPECT_EQ(RET_SUCCESS, module->stop());
    EXPECT_EQ(RET_SUCCESS, module->uninit());
    EXPECT_EQ(MODULE_STATUS_UNINITED, module->getStatus());
    EXPECT_EQ(-1, connectLoopback(port));  // the listening socket is closed
    // Initialised again from uninited, as the status machine allows.
    ASSERT_EQ(RET_SUCCESS, module->init());
    EXPECT_EQ(RET_SUCCESS, module->start());
    EXPECT_EQ(kMeasureAnswer, askMeasure(listenPort()));
}

TEST_F(CommucationModuleTest, ServerFailureIsReducedToOne) {
    u16 taken = 0;
    const int fd = listenLoopback(taken);
    ASSERT_GE(fd, 0);
    WebCamera::getInstance()->setListenAddress(taken, "127.0.0.1");
    const MODULE_STATUS_E before = module->getStatus();
    EXPECT_EQ(RET_FAILED, module->init());
    EXPECT_EQ(before, module->getStatus());
    close(fd);
    // Nothing of the failed attempt is left: the next init listens.
    WebCamera::getInstance()->setListenAddress(0, "127.0.0.1");
    ASSERT_EQ(RET_SUCCESS, module->init());
    EXPECT_EQ(RET_SUCCESS, module->start());
    EXPECT_EQ(kMeasureAnswer, askMeasure(listenPort()));
}

TEST_F(CommucationModuleTest, DebugCommandChangesNothing) {
    ASSERT_EQ(RET_SUCCESS, module->init());
    char w0[] = "CommucationModule";
    char w1[] = "anything";
    char w2[] = "more";
    for (int argc : {1, 2, 3}) {
        char* argv[] = {w0, w1, w2};
        DebugCmdEvent cmd(&argc, argv);
        EXPECT_EQ(0, module->onDebugCmd(cmd));
        EventBus<DebugCmdEvent>::getInstance()->publish(cmd);
        EXPECT_EQ(MODULE_STATUS_INITED, module->getStatus());
    }
    EXPECT_EQ(RET_SUCCESS, module->start());
    EXPECT_EQ(kMeasureAnswer, askMeasure(listenPort()));
}

}  // namespace
