#include "Entry.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "EventBus.h"
#include "ModuleManager.h"
#include "TcpServer.h"
#include "TestUtil.h"

namespace {

bool logFileExists() {
    DIR* d = opendir("/tmp");
    if (d == nullptr) return false;
    bool found = false;
    while (struct dirent* e = readdir(d)) {
        if (strncmp(e->d_name, "usb-camera.log.", 15) == 0) found = true;
    }
    closedir(d);
    return found;
}

// The whole process path in a forked, isolated child: logger set-up, log file, manager, the
// system loop, and the orderly stop after a published quit, ending with status 0.
TEST(EntryTest, QuitRequestLeadsToAnOrderlyStopWithStatusZero) {
    SKIP_WITHOUT_ISOLATION();
    int out[2];
    ASSERT_EQ(0, pipe(out));
    pid_t pid = fork();
    if (pid == 0) {
        if (!isolateChild()) _exit(77);
        dup2(out[1], 1);
        std::thread quitter([] {
            // Wait until the log file exists and the manager is built, then ask it to quit.
            waitFor([] { return logFileExists(); }, 5000);
            ModuleManager::getInstance();
            SystemNeedQuitEvent quit;
            EventBus<SystemNeedQuitEvent>::getInstance()->publish(quit);
        });
        quitter.detach();
        char prog[] = "usb-camera";
        char* argv[] = {prog, nullptr};
        int r = cameraMain(1, argv);
        fflush(stdout);
        exit(r);  // runs the singletons' destructors, as the process does after an orderly stop
    }
    close(out[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the child could not be isolated";
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(0u, text.find("create log file:/tmp/usb-camera.log.")) << text;
}

// stdout into a pipe is block-buffered unless main() makes it line-buffered: the printed line
// must be readable while the process still runs, not only when it ends.
TEST(EntryTest, PrintedLineReachesAPipeWhileTheProcessRuns) {
    SKIP_WITHOUT_ISOLATION();
    int out[2];
    int go[2];
    ASSERT_EQ(0, pipe(out));
    ASSERT_EQ(0, pipe(go));
    pid_t pid = fork();
    if (pid == 0) {
        if (!isolateChild()) _exit(77);
        close(out[0]);
        close(go[1]);
        // A stream that nothing used yet, as stdout is when main() makes it line-buffered (this
        // program's own stdout has printed already, and some C libraries then refuse to change
        // its buffering).
        stdout = fdopen(out[1], "w");
        if (stdout == nullptr || !lineBufferStdout()) _exit(78);
        const int goFd = go[0];
        std::thread quitter([goFd] {
            // The parent says when it has seen the line (or given up): then quit.
            char c;
            while (read(goFd, &c, 1) < 0 && errno == EINTR) {
            }
            ModuleManager::getInstance();
            SystemNeedQuitEvent quit;
            EventBus<SystemNeedQuitEvent>::getInstance()->publish(quit);
        });
        quitter.detach();
        char prog[] = "usb-camera";
        char* argv[] = {prog, nullptr};
        _exit(cameraMain(1, argv));  // no flush at exit: what was not written is lost
    }
    close(out[1]);
    close(go[0]);
    std::string text;
    const bool seen = waitFor(
        [&] {
            struct pollfd p = {out[0], POLLIN, 0};
            char buf[512];
            if (poll(&p, 1, 0) > 0) {
                const ssize_t n = read(out[0], buf, sizeof(buf));
                if (n > 0) text.append(buf, static_cast<size_t>(n));
            }
            return text.find('\n') != std::string::npos;
        },
        10000);
    int status = 0;
    // A child that has ended already is reaped here, and only here.
    const pid_t reaped = waitpid(pid, &status, WNOHANG);
    const bool running = reaped == 0;
    if (running) {
        ASSERT_EQ(1, write(go[1], "q", 1));
    }
    close(go[1]);
    ASSERT_EQ(pid, running ? waitpid(pid, &status, 0) : reaped);
    close(out[0]);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the child could not be isolated";
    ASSERT_NE(78, WEXITSTATUS(status)) << "line buffering refused on a stream not used yet";
    EXPECT_TRUE(seen) << text;
    EXPECT_TRUE(running);
    EXPECT_EQ(0u, text.find("create log file:/tmp/usb-camera.log.")) << text;
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace

// The per-peer limit's settings: a table of values; a bad one is refused with the variable's
// name on stderr (the start then ends with 1), a good one is applied.
TEST(EntrySettingsTest, PeerLimitSettingsAreParsedOnceAndBadValuesNamed) {
    const struct {
        const char* limit;     // null: unset
        const char* loopback;  // null: unset
        bool ok;
        u32 applied;
    } rows[] = {
        {nullptr, nullptr, true, TcpServer::DEFAULT_PEER_LIMIT},
        {"", "", true, TcpServer::DEFAULT_PEER_LIMIT},
        {"8", "1", true, 8},
        {"0", "0", true, 0},
        {"abc", nullptr, false, 0},
        {"-3", nullptr, false, 0},
        {"12x", nullptr, false, 0},
        {"99999999999", nullptr, false, 0},
        {"8", "2", false, 0},
        {"8", "yes", false, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.limit ? r.limit : "(unset)") + " / " +
                     (r.loopback ? r.loopback : "(unset)"));
        r.limit ? setenv("CAMERA_PEER_LIMIT", r.limit, 1) : unsetenv("CAMERA_PEER_LIMIT");
        r.loopback ? setenv("CAMERA_PEER_LIMIT_LOOPBACK", r.loopback, 1)
                   : unsetenv("CAMERA_PEER_LIMIT_LOOPBACK");
        TcpServer::setPeerLimit(12345, false);
        testing::internal::CaptureStderr();
        const bool ok = applyConnectionSettings();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.ok, ok);
        if (r.ok) {
            EXPECT_EQ(r.applied, TcpServer::getPeerLimit());
            EXPECT_EQ("", err);
        } else {
            EXPECT_NE(std::string::npos, err.find("CAMERA_PEER_LIMIT")) << err;
            EXPECT_EQ(12345u, TcpServer::getPeerLimit()) << "nothing applied";
        }
    }
    unsetenv("CAMERA_PEER_LIMIT");
    unsetenv("CAMERA_PEER_LIMIT_LOOPBACK");
    TcpServer::setPeerLimit(TcpServer::DEFAULT_PEER_LIMIT, false);
}

// The snapshot reserve's settings: a value that is not a whole number, or a percentage over
// 100, stops the start with the variable's name; unset, empty and whole numbers are taken.
TEST(EntrySettingsTest, SnapshotReserveSettingsRefuseBadValues) {
    const struct {
        const char* mib;      // null: unset
        const char* percent;  // null: unset
        bool ok;
        const char* named;  // the variable the refusal names
    } rows[] = {
        {nullptr, nullptr, true, ""},
        {"", "", true, ""},
        {"16", "10", true, ""},
        {"0", "0", true, ""},
        {"0", "100", true, ""},
        {"8MiB", nullptr, false, "CAMERA_SNAP_RESERVE_MIB"},
        {"-1", nullptr, false, "CAMERA_SNAP_RESERVE_MIB"},
        {nullptr, "101", false, "CAMERA_SNAP_RESERVE_PERCENT"},
        {nullptr, "5%", false, "CAMERA_SNAP_RESERVE_PERCENT"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.mib ? r.mib : "(unset)") + " / " +
                     (r.percent ? r.percent : "(unset)"));
        r.mib ? setenv("CAMERA_SNAP_RESERVE_MIB", r.mib, 1) : unsetenv("CAMERA_SNAP_RESERVE_MIB");
        r.percent ? setenv("CAMERA_SNAP_RESERVE_PERCENT", r.percent, 1)
                  : unsetenv("CAMERA_SNAP_RESERVE_PERCENT");
        testing::internal::CaptureStderr();
        const bool ok = applySnapshotSettings();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.ok, ok);
        if (r.ok) {
            EXPECT_EQ("", err);
        } else {
            EXPECT_NE(std::string::npos, err.find(r.named)) << err;
        }
    }
    unsetenv("CAMERA_SNAP_RESERVE_MIB");
    unsetenv("CAMERA_SNAP_RESERVE_PERCENT");
    EXPECT_TRUE(applySnapshotSettings());
}
