// The fatal-signal handler is installed only in forked children: each test runs its body in a
// child whose standard output and error go to a pipe, and checks the text and the exit status.
#include "SignalHandler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <string>

#include "EventBus.h"
#include "Log.h"
#include "TestUtil.h"

namespace {

// Starts at -1, which WIFEXITED does not accept as a normal exit, so a failed pipe() makes the
// callers' exit checks fail. Otherwise it holds the raw waitpid status.
struct ChildResult {
    int status = -1;
    std::string out;  // standard output and error of the child and of its descendants
};

// Runs body in a forked child (exit status 0 if it returns) and reads its output until every
// writer has closed it or timeoutMs has passed.
ChildResult runInChild(const std::function<void()>& body, int timeoutMs = 15000) {
    ChildResult r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    // Text still buffered at the fork would be copied into the child, which could then write it
    // into the pipe as its own output.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[1]);
        Log::setOutputs(0);
        body();
        // _exit runs no static destructors and flushes no stdio, so a body that uses printf must
        // call fflush itself, and one that tests normal termination must call exit.
        _exit(0);
    }
    // While the parent kept its own write end open, read would never see end of file and each run
    // would last until the timeout.
    close(fds[1]);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // Only the direct child is killed. The marker added to the output makes exact text
            // comparisons fail visibly.
            kill(pid, SIGKILL);
            r.out += "<timed out>";
            break;
        }
        struct pollfd p = {fds[0], POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the remaining time is
        // computed again.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[512];
        ssize_t n = read(fds[0], buf, sizeof(buf));
        // End of file needs every inherited copy of the write end closed, so output from the
        // child's descendants is collected too. Reading before waitpid also keeps a child from
        // blocking forever on a full pipe.
        if (n <= 0) break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

// addr is text because %#lx prints zero as plain "0" but 16 as "0x10".
std::string report(int sig, const char* addr) {
    return std::string("\n\n* System is terminated . signal(") + std::to_string(sig) + ") addr(" +
           addr + ") \n";
}

// A failed ASSERT here leaves only this helper; the calling test goes on.
void expectExit9(const ChildResult& r) {
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(9, WEXITSTATUS(r.status)) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Sanitizer")) << r.out;
}

// Writes straight to the descriptor, so the text keeps its order relative to the handler's report
// and is not lost in a stdio buffer when the process ends abruptly.
void writeOut(const char* s) {
    size_t n = 0;
    while (s[n] != '\0') ++n;
    (void)!write(1, s, n);
}

TEST(SignalHandlerTest, ReportTextIsFormattedAsPrintfWould) {
    const std::pair<int, unsigned long> cases[] = {
        {15, 0}, {11, 0x10}, {7, 0xdeadbeefUL}, {-3, 1}, {INT_MAX, ULONG_MAX}};
    for (const auto& k : cases) {
        char expected[128];
        snprintf(expected, sizeof(expected),
                 "\n\n* System is terminated . signal(%d) addr(%#lx) \n", k.first, k.second);
        char buf[128];
        const u32 len = formatFatalSignalReport(buf, sizeof(buf), k.first, k.second);
        EXPECT_STREQ(expected, buf);
        EXPECT_EQ(strlen(expected), len);
    }
    char small[10];
    // Ten bytes hold nine characters and the terminator. The result is the length actually stored,
    // unlike snprintf, which returns the length the full text would need.
    EXPECT_EQ(9u, formatFatalSignalReport(small, sizeof(small), 1, 0));
    EXPECT_STREQ("\n\n* Syste", small);
}

TEST(SignalHandlerTest, InstallSetsTheActionsAndIgnoresSigpipe) {
    ChildResult r = runInChild([] {
        installSignalHandler(false, nullptr, Time(), 3);
        const int sigs[] = {SIGTERM, SIGINT, SIGQUIT, SIGILL,  SIGABRT, SIGFPE,  SIGBUS, SIGHUP,
                            SIGSEGV, SIGIO,  SIGSYS,  SIGTRAP, SIGTSTP, SIGXCPU, SIGXFSZ};
        for (int sig : sigs) {
            struct sigaction sa;
            sigaction(sig, nullptr, &sa);
            // SA_RESETHAND makes each handler one-shot: delivery puts the signal back at its
            // default action.
            const bool ok = (sa.sa_flags & SA_SIGINFO) && (sa.sa_flags & SA_RESETHAND) &&
                            sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
            if (!ok) printf("signal %d not handled\n", sig);
        }
        struct sigaction pipeAction;
        sigaction(SIGPIPE, nullptr, &pipeAction);
        if (pipeAction.sa_handler != SIG_IGN) printf("SIGPIPE not ignored\n");
        printf("checked\n");
        fflush(stdout);
    });
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(0, WEXITSTATUS(r.status));
    EXPECT_EQ("checked\n", r.out);
}

TEST(SignalHandlerTest, NormalExitAfterInstallEndsThePublisherThread) {
    ChildResult r = runInChild([] {
        installSignalHandler(false, nullptr, Time(), 2);
        exit(0);  // static destruction wakes and ends "sigquit"
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(0, WEXITSTATUS(r.status));
    EXPECT_EQ("", r.out);
}

TEST(SignalHandlerTest, SignalAtTheLimitReportsAndExitsWithStatus9) {
    struct Case {
        int sig;
        int limit;
    };
    // Limits 0 and 1 both mean that the first signal ends the process.
    const Case cases[] = {{SIGTERM, 1}, {SIGINT, 0}, {SIGHUP, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sig);
        ChildResult r = runInChild([&] {
            installSignalHandler(false, nullptr, Time(), k.limit);
            raise(k.sig);
            writeOut("handler returned\n");
        });
        expectExit9(r);
        EXPECT_EQ(report(k.sig, "0"), r.out);
    }
}

TEST(SignalHandlerTest, FaultReportsTheFaultingAddress) {
    ChildResult r = runInChild([] {
        installSignalHandler(false, nullptr, Time(), 1);
        // The address comes through a volatile so the compiler cannot see the deliberate fault.
        volatile uintptr_t address = 0x10;
        *reinterpret_cast<volatile int*>(address) = 1;
        writeOut("no fault\n");
    });
    expectExit9(r);
    EXPECT_EQ(report(SIGSEGV, "0x10"), r.out);
}

// Subscriber of the quit request in the child.
struct QuitListener {
    std::atomic<int> events{0};
    int onQuit(Event&) {
        writeOut("quit event\n");
        ++events;
        return 0;
    }
};

TEST(SignalHandlerTest, BelowTheLimitTheQuitEventIsPublishedAndTheHandlerReturns) {
    ChildResult r = runInChild([] {
        static QuitListener listener;
        // Subscribing before the signal is raised ensures that the event cannot be missed.
        EventBus<SystemNeedQuitEvent>::getInstance()->subscribe(&listener, &QuitListener::onQuit);
        installSignalHandler(false, nullptr, Time(), 2);
        raise(SIGTERM);
        // onQuit writes its line before it counts, so once the count is 1 "quit event" is already
        // in the pipe and the order of the lines below is fixed.
        if (!waitFor([] { return listener.events.load() == 1; })) writeOut("no event\n");
        struct sigaction sa;
        sigaction(SIGTERM, nullptr, &sa);
        if (sa.sa_handler == SIG_DFL) writeOut("SIGTERM back at default\n");
        writeOut("survived\n");
        // A different signal is needed: SIGTERM is back at its default, so raising it again would
        // kill the child instead of reaching the handler.
        raise(SIGINT);  // the second signal reaches the limit
        writeOut("handler returned\n");
    });
    expectExit9(r);
    EXPECT_EQ(report(SIGTERM, "0") + "quit event\nSIGTERM back at default\nsurvived\n" +
                  report(SIGINT, "0") + "quit event\n",
              r.out);
}

// The old process must have ended by itself before the restarter's kill; processes start
// slowly under ThreadSanitizer.
#ifdef __SANITIZE_THREAD__
const Time kRestartDelay(3, 0);
#else
const Time kRestartDelay(0, 500000);
#endif

TEST(SignalHandlerTest, RestartStartsANewCopyAfterKillingTheOldProcess) {
    // The fork gives the child its own copy of this variable, so the pid has to come back as text
    // in the output.
    pid_t childPid = 0;
    ChildResult r = runInChild([&] {
        static char prog[] = "/bin/echo";
        static char arg[] = "restarted";
        static char* argv[] = {prog, arg, nullptr};
        installSignalHandler(true, argv, kRestartDelay, 5);  // restart: the limit becomes 1
        printf("pid %d\n", static_cast<int>(getpid()));
        // Puts the pid line ahead of the handler's report, which the offsets checked below rely
        // on.
        fflush(stdout);
        raise(SIGTERM);
        writeOut("handler returned\n");
    });
    // An exit with status 9 differs from death by signal 9, so this also shows that the old
    // process ended by itself and not through the restarter's kill.
    expectExit9(r);
    ASSERT_EQ(1, sscanf(r.out.c_str(), "pid %d", &childPid)) << r.out;
    const std::string pidLine = "pid " + std::to_string(childPid) + "\n";
    const std::string kill = "kill -9 " + std::to_string(childPid) + "   (sub_fd:";
    const size_t reportAt = r.out.find(report(SIGTERM, "0"));
    const size_t killAt = r.out.find(kill);
    const size_t restartedAt = r.out.find("restarted\n");
    EXPECT_EQ(0u, r.out.find(pidLine)) << r.out;
    // The report must follow the pid line directly: after "pid 1234\n" it starts at offset 9.
    EXPECT_EQ(pidLine.size(), reportAt) << r.out;
    ASSERT_NE(std::string::npos, killAt) << r.out;
    EXPECT_GT(killAt, reportAt);
    EXPECT_GT(restartedAt, killAt);
    EXPECT_NE(std::string::npos, r.out.find(")\n", killAt)) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("handler returned"));
}

}  // namespace
