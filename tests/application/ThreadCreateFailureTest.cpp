// A thread that cannot be created makes its owner's start fail: a TCP server, the log server
// (which then no longer listens), and in the process entry each of the three threads the
// start-up needs ends the process with status 1 after the modules already started are undone.
// The process paths run in forked children isolated in a network namespace of their own.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "CommucationModule.h"
#include "Entry.h"
#include "Log.h"
#include "LogServer.h"
#include "ModuleManager.h"
#include "SystemModule.h"
#include "TestUtil.h"
#include "Thread.h"
#include "application/net/NetTestUtil.h"

namespace {

class EchoServer : public TcpServer {
public:
    explicit EchoServer(const char* name) : TcpServer(name) {}
    ~EchoServer() override { stop(); }

protected:
    TcpClient* createClient() override { return nullptr; }
};

TEST(ThreadCreateFailure, ServerStartFailsWithTheCreationError) {
    quietLogger();
    Thread::setCreateFault("nothread", EAGAIN);
    EchoServer broken("nothread");
    Thread::setCreateFault("nothread", 0);
    ASSERT_EQ(RET_SUCCESS, broken.init(0, "127.0.0.1", 4096, 4096));  // listening is not the fault
    EXPECT_EQ(EAGAIN, broken.start());
    EXPECT_EQ(RET_SUCCESS, broken.uninit());

    EchoServer fine("nothread");  // the fault is gone: this one has its thread
    ASSERT_EQ(RET_SUCCESS, fine.init(0, "127.0.0.1", 4096, 4096));
    EXPECT_EQ(0, fine.start());
    fine.stop();
    fine.uninit();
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

// Runs body in a forked child of this process, whose singletons have not been built (the
// child builds its own), isolated by isolateChild (status 77 when refused); what the child
// writes to out comes back in report. Returns the exit status.
int runIsolated(const std::function<int(FILE*)>& body, std::string& report) {
    int out[2];
    if (pipe(out) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        if (!isolateChild() || !loopbackUp()) _exit(77);
        FILE* f = fdopen(out[1], "w");
        const int r = body(f);
        fclose(f);
        _exit(r);  // no exit handlers: the singletons' threads may still be parked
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

TEST(ThreadCreateFailure, LogServerWithoutItsThreadFailsAndStopsListening) {
    SKIP_WITHOUT_ISOLATION();
    std::string report;
    const int status = runIsolated(
        [](FILE* out) {
            quietLogger();
            Log::setOutputs(LOG_OUT_SERVER);
            Thread::setCreateFault("LogServer", EAGAIN);
            const RET_E r = LogServer::startForLog("127.0.0.1", 0);
            InetAddr addr;
            fprintf(out, "listening=%d\n", LogServer::getInstance()->getListenAddr(addr) == 0);
            return r;
        },
        report);
    if (status == 77) GTEST_SKIP() << "the child could not be isolated";
    EXPECT_EQ(RET_FAILED, status);
    EXPECT_EQ("listening=0\n", report);
}

// The process entry with one start-up thread refused. The modules' states afterwards: the
// system module is undone (uninitialised) once it had started, and left initialised when its
// own start failed; nothing after the failing step is started.
TEST(ThreadCreateFailure, EntryEndsWithStatusOneWhenAStartUpThreadIsRefused) {
    SKIP_WITHOUT_ISOLATION();
    struct Case {
        const char* thread;
        const char* report;
    };
    const std::string uninited = std::to_string(MODULE_STATUS_UNINITED);
    const std::string inited = std::to_string(MODULE_STATUS_INITED);
    const std::string none = std::to_string(MODULE_STATUS_NONE);
    const std::string webcamera = "system=" + uninited + " camera=" + inited + " modules=1\n";
    const std::string capture = "system=" + inited + " camera=" + none + " modules=0\n";
    const std::string logServer = "system=" + none + " camera=" + none + " modules=0\n";
    const Case cases[] = {
        {"webcamera", webcamera.c_str()},
        {"videocapture0", capture.c_str()},
        {"LogServer", logServer.c_str()},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.thread);
        std::string report;
        const std::string thread = k.thread;
        const int status = runIsolated(
            [&thread](FILE* out) {
                Thread::setCreateFault(thread, EAGAIN);
                char prog[] = "usb-camera";
                char* argv[] = {prog, nullptr};
                const int r = cameraMain(1, argv);
                fprintf(out, "system=%d camera=%d modules=%d\n",
                        static_cast<int>(SystemModule::getInstance()->getStatus()),
                        static_cast<int>(CommucationModule::getInstance()->getStatus()),
                        static_cast<int>(ModuleManager::getInstance()->getModules().size()));
                return r;
            },
            report);
        if (status == 77) GTEST_SKIP() << "the child could not be isolated";
        EXPECT_EQ(1, status);
        EXPECT_EQ(k.report, report);
    }
}

}  // namespace
