#include "Entry.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "EventBus.h"
#include "ModuleManager.h"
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
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no namespaces here (needs root)";
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(0u, text.find("create log file:/tmp/usb-camera.log.")) << text;
}

}  // namespace
