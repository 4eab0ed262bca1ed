/*
 * Exercises the module manager in process: console lines become quit or command events, tracer
 * arguments become a command text, a console line opens a shell, and modules start and are undone
 * in order. The fixture subscribes a Collector to both event buses around each test that uses it,
 * so what the manager publishes ends up in plain counters. The fake modules write to one global
 * call list instead. The manager and the fakes are singletons, so a quit request or a changed
 * result outlasts the test that caused it.
 */
#include "ModuleManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "EventBus.h"
#include "Thread.h"

namespace {

// Shared by all FakeModule types, so a single list shows the order across modules. An entry is the
// module number and the step, such as 2init.
std::vector<std::string> g_calls;

// initModule takes a type, not an object, so the number gives each fake a type and a static
// instance of its own.
template <int N>
class FakeModule : public IModule {
public:
    static IModule* getInstance() {
        static FakeModule<N> s_module;
        return &s_module;
    }
    RET_E initModule() override { return slot("init", initResult); }
    RET_E startModule() override { return slot("start", startResult); }
    RET_E stopModule() override { return slot("stop", RET_SUCCESS); }
    RET_E uninitModule() override { return slot("uninit", RET_SUCCESS); }
    // Records the call before returning the result, so a refused start is in the list too.
    RET_E slot(const char* what, RET_E r) {
        g_calls.push_back(std::to_string(N) + what);
        return r;
    }
    RET_E initResult = RET_SUCCESS;
    RET_E startResult = RET_SUCCESS;
};

struct Collector {
    int onQuit(Event&) {
        ++quits;
        return 0;
    }
    int onCmd(Event& e) {
        // The cast holds because this handler is subscribed to the DebugCmdEvent bus alone. The
        // words are copied so that they can be read after the publish has returned.
        auto& c = static_cast<DebugCmdEvent&>(e);
        argc = *c.m_pArgc;
        words.clear();
        for (int i = 0; i < argc; ++i) words.push_back(c.m_pArgv[i]);
        ++cmds;
        return 0;
    }
    int quits = 0, cmds = 0, argc = 0;
    std::vector<std::string> words;
};

class ModuleManagerTest : public testing::Test {
protected:
    void SetUp() override {
        EventBus<SystemNeedQuitEvent>::getInstance()->subscribe(&c, &Collector::onQuit);
        EventBus<DebugCmdEvent>::getInstance()->subscribe(&c, &Collector::onCmd);
    }
    // The buses outlive the fixture: a subscription left here would point at a destroyed
    // Collector.
    void TearDown() override {
        EventBus<SystemNeedQuitEvent>::getInstance()->unsubscribe(&c, &Collector::onQuit);
        EventBus<DebugCmdEvent>::getInstance()->unsubscribe(&c, &Collector::onCmd);
    }
    Collector c;
};

TEST_F(ModuleManagerTest, ConsoleLinesBecomeEvents) {
    const std::string longWord(300, 'w');
    // An argc of -1 stands for no command event: the loop presets it and only onCmd overwrites it.
    // The line of twelve words is expected to arrive cut to 10.
    const struct {
        std::string line;
        int result, quits, argc;
    } cases[] = {
        {"\n", 0, 0, -1},
        {"quit\n", 1, 1, -1},
        {"q\n", 1, 1, -1},
        {"quit", 0, 0, -1},     // no newline: a one-word line
        {"quit \n", 0, 0, -1},  // only the exact lines ask to quit
        {"QUIT\n", 0, 0, -1},
        {"   \t \n", 0, 0, -1},
        {"SystemModule\n", 0, 0, -1},
        {"SystemModule status\n", 0, 0, 2},
        {"a b c d e f g h i j k l\n", 0, 0, 10},
        {longWord + " x\n", 0, 0, 2},
    };
    ModuleManager* m = ModuleManager::getInstance();
    for (const auto& t : cases) {
        SCOPED_TRACE(t.line.substr(0, 40));
        c.quits = c.cmds = 0;
        c.argc = -1;
        EXPECT_EQ(t.result, m->handleConsoleLine(t.line.c_str()));
        EXPECT_EQ(t.quits, c.quits);
        EXPECT_EQ(t.argc, c.argc);
    }
    // The long word keeps its first 127 characters; the word after it stays a word of its own.
    ASSERT_EQ(2u, c.words.size());
    EXPECT_EQ(longWord.substr(0, 127), c.words[0]);
    EXPECT_EQ("x", c.words[1]);
    // The lines after the two quit lines returned 0 but did not take the request back.
    EXPECT_TRUE(m->isQuitRequested());
}

TEST_F(ModuleManagerTest, ConsoleReadFailureEndsTheThreadFunction) {
    FILE* in = tmpfile();
    // One complete line and one without its newline, so the third call meets the end of input. The
    // rewind is also what allows reading after writing on the same stream.
    fputs("a b\nquit", in);
    rewind(in);
    ModuleManager* m = ModuleManager::getInstance();
    m->setConsoleInput(in);
    EXPECT_EQ(0, m->debugCmdThread());  // "a b"
    EXPECT_EQ(1, c.cmds);
    EXPECT_EQ(0, m->debugCmdThread());  // "quit" without newline: ignored
    EXPECT_EQ(0, c.quits);
    EXPECT_EQ(-1, m->debugCmdThread());  // end of input
    // The singleton keeps the stream it was given, so stdin goes back in before the file is
    // closed.
    m->setConsoleInput(stdin);
    fclose(in);
}

TEST_F(ModuleManagerTest, ConsoleThreadIsCreatedAndParked) {
    Thread* t = ModuleManager::getInstance()->getDebugThread();
    ASSERT_NE(nullptr, t);
    EXPECT_FALSE(t->isRunning());
}

TEST(ModuleManagerTracer, CommandFollowsTheArguments) {
    char prog[] = "usb-camera", p[] = "-p", size[] = "256", other[] = "-x";
    const struct {
        std::vector<char*> args;
        const char* expected;  // null: nothing to run
    } cases[] = {
        {{prog}, nullptr},
        {{prog, other}, nullptr},
        {{prog, p}, "strace -f -p 77 &"},
        {{prog, p, size}, "strace -f -p 77 -s 256 &"},
    };
    for (const auto& t : cases) {
        char buf[1024] = "";
        // The builder takes writable argument pointers, which the const table cannot give, hence
        // the copy.
        std::vector<char*> args = t.args;
        bool run = ModuleManager::buildTracerCommand(static_cast<int>(args.size()), args.data(), 77,
                                                     buf, sizeof(buf));
        EXPECT_EQ(t.expected != nullptr, run);
        if (t.expected != nullptr) {
            EXPECT_STREQ(t.expected, buf);
        }
    }
}

TEST(ModuleManagerShell, SystemManagerShellRunsAShellOnStdin) {
    char tmpl[] = "/tmp/shelltest.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string marker = std::string(tmpl) + "/ran";
    // The line that must not open a shell comes first: the marker is not removed between rounds,
    // so a marker from an earlier round would spoil its check.
    for (const char* line : {"SystemManager Shell\n", "SystemManager shell extra\n"}) {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        std::string script = "touch " + marker + "\nexit\n";
        ASSERT_EQ(static_cast<ssize_t>(script.size()), write(fds[1], script.data(), script.size()));
        // Closed before the fork, so the child does not inherit a write end and its shell meets
        // end of file after the script.
        close(fds[1]);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[0], 0);
            ModuleManager::getInstance()->handleConsoleLine(line);
            // Leaves without exit handlers, which belong to the parent's test run.
            _exit(0);
        }
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_EQ(0, status);
        bool ran = access(marker.c_str(), F_OK) == 0;
        EXPECT_EQ(strstr(line, "shell") != nullptr, ran) << line;
    }
    unlink(marker.c_str());
    rmdir(tmpl);
}

TEST(ModuleManagerModules, StartInOrderUndoNewestFirstAndStopAtAFailure) {
    ModuleManager* m = ModuleManager::getInstance();
    g_calls.clear();
    EXPECT_EQ(RET_SUCCESS, m->initModule<FakeModule<1>>());
    EXPECT_EQ(RET_SUCCESS, m->initModule<FakeModule<2>>());
    // The manager must hand back this very value, not a general failure code.
    static_cast<FakeModule<3>*>(FakeModule<3>::getInstance())->startResult = static_cast<RET_E>(6);
    EXPECT_EQ(6, m->initModule<FakeModule<3>>());  // initialised, not started, not recorded
    EXPECT_EQ(2u, m->getModules().size());
    EXPECT_EQ(MODULE_STATUS_INITED, FakeModule<3>::getInstance()->getStatus());

    // The third module was initialised but not recorded, so the list has no 3stop or 3uninit.
    EXPECT_EQ(RET_SUCCESS, m->moduleUnInitialize());
    EXPECT_EQ((std::vector<std::string>{"1init", "1start", "2init", "2start", "3init", "3start",
                                        "2stop", "2uninit", "1stop", "1uninit"}),
              g_calls);
}

}  // namespace
