#include "Entry.h"

#include <arpa/inet.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Assert.h"
#include "Event.h"
#include "EventBus.h"
#include "HttpAccess.h"
#include "Log.h"
#include "LogServer.h"
#include "ModuleManager.h"
#include "SnapshotSaver.h"
#include "TcpServer.h"
#include "WebCamera.h"

RET_E setUpLogging() {
    Log::setLevel(5);
    Log::setFlags(71);
    Log::setOutputs(6);
    Log::init();
    Log::initFile("/tmp/usb-camera.log", 4096, 2);
    // A log server that listens without its thread would take clients and serve none.
    return LogServer::startForLog(logServerAddress(), 8001);
}

namespace {

std::string g_httpAddress;  // main thread, set by readListenAddresses
std::string g_logAddress;

// An IPv4 address from the environment variable name into out (empty when unset); false after
// a message on stderr when it is not one.
bool envAddress(const char* name, std::string& out) {
    const char* text = getenv(name);
    out.clear();
    if (text == nullptr || *text == '\0') return true;
    in_addr addr;
    if (inet_pton(AF_INET, text, &addr) != 1) {
        fprintf(stderr, "usb-camera: %s=%s is not an IPv4 address (such as 127.0.0.1)\n", name,
                text);
        return false;
    }
    out = text;
    return true;
}

// A whole number from the environment variable name into value (fallback when unset or
// empty); false, said on stderr with the variable's name, when it is not one up to max.
bool envStrict(const char* name, unsigned long long fallback, unsigned long long max,
               unsigned long long& value) {
    value = fallback;
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') return true;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || *text < '0' || *text > '9' || v > max) {
        fprintf(stderr, "usb-camera: %s=%s is not a whole number from 0 to %llu\n", name, text,
                max);
        return false;
    }
    value = v;
    return true;
}

}  // namespace

const char* logServerAddress() {
    return g_logAddress.empty() ? nullptr : g_logAddress.c_str();
}

RET_E readListenAddresses() {
    if (!envAddress("CAMERA_HTTP_ADDRESS", g_httpAddress)) return RET_FAILED;
    if (!envAddress("CAMERA_LOG_ADDRESS", g_logAddress)) return RET_FAILED;
    return RET_SUCCESS;
}

RET_E applyHttpSettings() {
    WebCamera* camera = WebCamera::getInstance();
    camera->setListenAddress(WebCamera::PORT,
                             g_httpAddress.empty() ? nullptr : g_httpAddress.c_str());

    const char* guard = getenv("CAMERA_HTTP_GUARD");
    if (guard == nullptr || *guard == '\0' || strcmp(guard, "all") == 0) {
        camera->getAccess().setGuard(HttpAccess::Guard::ALL);
    } else if (strcmp(guard, "writes") == 0) {
        camera->getAccess().setGuard(HttpAccess::Guard::WRITES);
    } else {
        fprintf(stderr, "usb-camera: CAMERA_HTTP_GUARD=%s is neither \"all\" nor \"writes\"\n",
                guard);
        return RET_FAILED;
    }
    const char* users = getenv("CAMERA_HTTP_USERS");
    if (users == nullptr || *users == '\0') return RET_SUCCESS;
    std::string error;
    if (camera->getAccess().load(users, error) != RET_SUCCESS) {
        fprintf(stderr, "usb-camera: CAMERA_HTTP_USERS: %s\n", error.c_str());
        return RET_FAILED;
    }
    return RET_SUCCESS;
}

bool applyConnectionSettings() {
    unsigned long long limit = 0;
    unsigned long long loopback = 0;
    if (!envStrict("CAMERA_PEER_LIMIT", TcpServer::DEFAULT_PEER_LIMIT, 1000000, limit) ||
        !envStrict("CAMERA_PEER_LIMIT_LOOPBACK", 0, 1, loopback)) {
        return false;
    }
    TcpServer::setPeerLimit(static_cast<u32>(limit), loopback == 1);
    return true;
}

bool applySnapshotSettings() {
    const unsigned long long maxMib = ~0ULL >> 20;
    unsigned long long mib = 0;
    unsigned long long percent = 0;
    if (!envStrict("CAMERA_SNAP_RESERVE_MIB", SnapshotSaver::DEFAULT_RESERVE_MIB, maxMib, mib) ||
        !envStrict("CAMERA_SNAP_RESERVE_PERCENT", SnapshotSaver::DEFAULT_RESERVE_PERCENT, 100,
                   percent)) {
        return false;
    }
    WebCamera::getInstance()->getSaver().setReserve(mib << 20, static_cast<u32>(percent));
    return true;
}

bool lineBufferStdout() {
    if (setvbuf(stdout, nullptr, _IOLBF, 0) == 0) return true;
    fprintf(stderr, "usb-camera: stdout stays block-buffered: setvbuf failed\n");
    return false;
}

int cameraMain(int argc, char** argv) {
    char cmd[1024];
    if (ModuleManager::buildTracerCommand(argc, argv, static_cast<int>(syscall(SYS_gettid)), cmd,
                                          sizeof(cmd))) {
        int r = system(cmd);
        (void)r;
    }

    signal(SIGPIPE, SIG_IGN);
    if (!applyConnectionSettings()) return 1;

    // A service asked to run closed, or on one address, never runs open instead.
    if (readListenAddresses() != RET_SUCCESS) return 1;
    const RET_E logServer = setUpLogging();
    if (logServer != RET_SUCCESS) return logServer;
    if (!applySnapshotSettings()) return 1;
    if (applyHttpSettings() != RET_SUCCESS) return 1;

    ModuleManager* pModuleManager = ModuleManager::getInstance();
    FATAL_ASSERT(RET_SUCCESS == pModuleManager->initModule());
    FATAL_ASSERT(RET_SUCCESS == pModuleManager->startModule());

    RET_E r = pModuleManager->moduleInitialize();
    if (r != RET_SUCCESS) return r;

    FATAL_ASSERT(RET_SUCCESS == pModuleManager->systemLoop(argv));
    pModuleManager->moduleUnInitialize();
    FATAL_ASSERT(RET_SUCCESS == pModuleManager->stopModule());
    FATAL_ASSERT(RET_SUCCESS == pModuleManager->uninitModule());
    return 0;
}

void StopRequests::onSignal(int signo) {
    // The grace time is over, or a second request: end at once, as the asking signal would
    // have, saying which saves are lost.
    if (signo == SIGALRM) endStopped(m_nAsking, "the grace time is over");
    if (++m_nRequests > 1) endStopped(signo, "asked again");
    m_nAsking = signo;
    alarm(m_nGraceSeconds);
    SystemNeedQuitEvent quit;
    EventBus<SystemNeedQuitEvent>::getInstance()->publish(quit);
}

void endStopped(int signo, const char* why) {
    // The saves that wait and the one being written: what the stop could not wait for.
    const std::vector<std::string> undone = WebCamera::getInstance()->getSaver().undoneSaves();
    Log::print("Entry", __LINE__, __func__, LOG_WARN,
               "stop asked by %s not completed (%s): ending now, %u snapshot saves not done\n",
               strsignal(signo), why, static_cast<unsigned>(undone.size()));
    for (const std::string& path : undone) {
        Log::print("Entry", __LINE__, __func__, LOG_WARN,
                   "snapshot %s not saved: the stop did not complete\n", path.c_str());
    }
    fflush(stdout);
    // Blocked in every thread: the default action once unblocked here.
    signal(signo, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signo);
    _exit(128 + signo);
}
