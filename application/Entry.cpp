#include "Entry.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "Assert.h"
#include "Log.h"
#include "ModuleManager.h"

RET_E setUpLogging() {
    Log::setLevel(5);
    Log::setFlags(71);
    Log::setOutputs(6);
    Log::init();
    Log::initFile("/tmp/usb-camera.log", 4096, 2);
    // A log server that listens without its thread would take clients and serve none.
    return Log::initServer(nullptr, 8001);
}

int cameraMain(int argc, char** argv) {
    // Under an init system or with output to a file stdout is block-buffered: each printed
    // line ("create log file:...", "logserver recv:...") is to leave when it is printed, not
    // 4 KiB later or never when the process is killed.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    char cmd[1024];
    if (ModuleManager::buildTracerCommand(argc, argv, static_cast<int>(syscall(SYS_gettid)), cmd,
                                          sizeof(cmd))) {
        int r = system(cmd);
        (void)r;
    }

    signal(SIGPIPE, SIG_IGN);

    const RET_E logServer = setUpLogging();
    if (logServer != RET_SUCCESS) return logServer;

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
