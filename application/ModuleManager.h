// The process-wide module manager: initialises and starts the modules in a fixed order, runs
// the system loop until a SystemNeedQuitEvent arrives, then stops them newest first.
// Lifecycle and the system loop run on the main thread; the console function runs on the
// "tty_debug" thread, which is created parked and never started by the system itself.
// m_bQuit is the only state shared between threads (an atomic flag, false to true only).
#pragma once

#include <atomic>
#include <cstdio>
#include <list>
#include <typeinfo>

#include "IModule.h"
#include "Log.h"

class Thread;

class ModuleManager : public IModule {
public:
    static constexpr int CONSOLE_WORDS = 10;
    static constexpr int CONSOLE_WORD_SIZE = 128;
    static constexpr int CONSOLE_LINE_SIZE = 256;

    static ModuleManager* getInstance();
    ~ModuleManager() override;

    RET_E initModule() override { return RET_SUCCESS; }
    RET_E startModule() override { return RET_SUCCESS; }
    RET_E stopModule() override { return RET_SUCCESS; }
    RET_E uninitModule() override { return RET_SUCCESS; }
    int onDebugCmd(Event& event) override;

    // Main thread.
    RET_E moduleInitialize();
    RET_E systemLoop(char** argv);
    RET_E moduleUnInitialize();
    template <typename T>
    RET_E initModule();

    // Console thread: reads one line from the console input and handles it.
    int debugCmdThread();
    // The handling of one console line (steps after the read); 0 to go on, non-zero to end.
    int handleConsoleLine(const char* line);
    // Where the console reads from (standard input unless a test says otherwise).
    void setConsoleInput(FILE* input) { m_pInput = input; }

    int onSystemNeedQuit(Event& event);
    bool isQuitRequested() const { return m_bQuit.load(); }
    Thread* getDebugThread() const { return m_pDebugThread; }
    const std::list<IModule*>& getModules() const { return m_moduleList; }

    // The "-p" tracer command for the given arguments and thread id, or false when the
    // arguments ask for none.
    static bool buildTracerCommand(int argc, char** argv, int tid, char* buf, size_t size);

private:
    ModuleManager();

    std::atomic<bool> m_bQuit{false};
    Thread* m_pDebugThread = nullptr;  // owned; "tty_debug"
    std::list<IModule*> m_moduleList;  // not owned; modules that completed init and start
    FILE* m_pInput = stdin;
};

template <typename T>
RET_E ModuleManager::initModule() {
    IModule* m = T::getInstance();
    const char* name = typeid(T).name();
    Log::print("ModuleManager", __LINE__, "initModule", LOG_DEBUG, "%s init ...\n", name);
    RET_E r = m->init();
    if (r != RET_SUCCESS) {
        Log::print("ModuleManager", __LINE__, "initModule", LOG_DEBUG,
                   "%s init failed, error(%d)\n", name, r);
        return r;
    }
    Log::print("ModuleManager", __LINE__, "initModule", LOG_DEBUG, "%s running ...\n", name);
    r = m->start();
    if (r != RET_SUCCESS) {
        Log::print("ModuleManager", __LINE__, "initModule", LOG_DEBUG,
                   "%s start failed, error(%d)\n", name, r);
        return r;
    }
    m_moduleList.push_back(m);
    return RET_SUCCESS;
}
