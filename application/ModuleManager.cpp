/*
 * Takes the modules through init, start, stop and uninit, and keeps the main thread looping in
 * between. A module enters m_moduleList only after its init and start both succeeded, and the
 * teardown walks that list. A quit event reaches onSystemNeedQuit over the event bus and sets the
 * flag that systemLoop polls. Console lines either publish that quit event or are split into
 * shared word storage and published as a DebugCmdEvent.
 */
#include "ModuleManager.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "CommucationModule.h"
#include "EventBus.h"
#include "SystemModule.h"
#include "Thread.h"
#include "Time.h"

#define LOG_TAG "ModuleManager"

namespace {

// Console word storage, shared by every console line; DebugCmdEvent points into it.
char g_words[ModuleManager::CONSOLE_WORDS][ModuleManager::CONSOLE_WORD_SIZE];
char* g_wordPtrs[ModuleManager::CONSOLE_WORDS];
int g_wordCount = 0;

// Splits a line into at most CONSOLE_WORDS blank-separated words. A word longer than the
// buffer keeps its first CONSOLE_WORD_SIZE - 1 characters; the rest of it is dropped.
int splitWords(const char* line) {
    // Clears the previous line's words and also supplies the terminators: the copy below writes at
    // most 127 characters and no '\0', so the last byte of each word stays zero.
    memset(g_words, 0, sizeof(g_words));
    int count = 0;
    const char* p = line;
    while (count < ModuleManager::CONSOLE_WORDS) {
        while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) ++p;
        if (*p == '\0') break;
        int n = 0;
        while (*p != '\0' && !isspace(static_cast<unsigned char>(*p))) {
            if (n < ModuleManager::CONSOLE_WORD_SIZE - 1) g_words[count][n++] = *p;
            ++p;
        }
        ++count;
    }
    return count;
}

}  // namespace

ModuleManager* ModuleManager::getInstance() {
    static ModuleManager s_manager;
    return &s_manager;
}

ModuleManager::ModuleManager() {
    m_pDebugThread = new Thread(&ModuleManager::debugCmdThread, this, "tty_debug", 0, 0, 0, false);
    m_moduleList.clear();
    EventBus<SystemNeedQuitEvent>::getInstance()->subscribe(this, &ModuleManager::onSystemNeedQuit);
    m_moduleList.clear();
}

ModuleManager::~ModuleManager() {
    m_moduleList.clear();
    EventBus<SystemNeedQuitEvent>::getInstance()->unsubscribe(this,
                                                              &ModuleManager::onSystemNeedQuit);
    delete m_pDebugThread;
    m_pDebugThread = nullptr;
}

RET_E ModuleManager::moduleInitialize() {
    // The modules of the system, in start order; a failure undoes the ones already running.
    RET_E r = initModule<SystemModule>();
    if (r != RET_SUCCESS) {
        moduleUnInitialize();
        return r;
    }
    // If this one fails, the list holds only SystemModule, so the undo stops just that; a failure
    // of SystemModule itself finds the list empty.
    r = initModule<CommucationModule>();
    if (r != RET_SUCCESS) {
        moduleUnInitialize();
        return r;
    }
    return RET_SUCCESS;
}

// Polls the flag, so a quit takes effect when the current sleep ends, up to about a second later.
RET_E ModuleManager::systemLoop(char**) {
    while (!m_bQuit.load()) Time::sleep(Time(1, 1000));
    return RET_SUCCESS;
}

RET_E ModuleManager::moduleUnInitialize() {
    // Newest first, so CommucationModule stops while SystemModule still runs. The first stop or
    // uninit that fails ends the walk with its code, leaving modules started earlier untouched.
    for (auto it = m_moduleList.rbegin(); it != m_moduleList.rend(); ++it) {
        IModule* m = *it;
        const char* name = typeid(*m).name();
        LOGD("%s stop ...\n", name);
        RET_E r = m->stop();
        if (r != RET_SUCCESS) {
            LOGD("%s stop failed, error(%d)\n", name, r);
            return r;
        }
        LOGD("%s uninit ...\n", name);
        r = m->uninit();
        if (r != RET_SUCCESS) {
            LOGD("%s uninit failed, error(%d) ...\n", name, r);
            return r;
        }
    }
    return RET_SUCCESS;
}

int ModuleManager::onSystemNeedQuit(Event&) {
    m_bQuit.store(true);
    return 0;
}

int ModuleManager::debugCmdThread() {
    if (g_wordPtrs[0] == nullptr) {
        for (int i = 0; i < CONSOLE_WORDS; ++i) g_wordPtrs[i] = g_words[i];
    }
    char line[CONSOLE_LINE_SIZE];
    fflush(m_pInput);
    // A line longer than 255 characters arrives in pieces, each handled as a line of its own.
    if (fgets(line, sizeof(line), m_pInput) == nullptr) {
        LOGE("fgets err\n");
        return -1;
    }
    return handleConsoleLine(line);
}

int ModuleManager::handleConsoleLine(const char* line) {
    // Repeated from debugCmdThread because this method is public and may be called without it; a
    // null first entry means the table is not yet filled.
    if (g_wordPtrs[0] == nullptr) {
        for (int i = 0; i < CONSOLE_WORDS; ++i) g_wordPtrs[i] = g_words[i];
    }
    if (strcmp(line, "\n") == 0) return 0;
    // fgets keeps the newline, so the match includes it. "quit \n" does not match; it splits into
    // one word and is dropped below.
    if (strcmp(line, "quit\n") == 0 || strcmp(line, "q\n") == 0) {
        SystemNeedQuitEvent quit;
        EventBus<SystemNeedQuitEvent>::getInstance()->publish(quit);
        return 1;
    }
    g_wordCount = splitWords(line);
    if (g_wordCount < 2) return 0;
    // The event carries pointers to the shared count and words, which the next console line
    // overwrites; a handler that needs them later must copy them.
    DebugCmdEvent cmd(&g_wordCount, g_wordPtrs);
    EventBus<DebugCmdEvent>::getInstance()->publish(cmd);
    return 0;
}

int ModuleManager::onDebugCmd(Event& event) {
    DebugCmdEvent& cmd = static_cast<DebugCmdEvent&>(event);
    if (*cmd.m_pArgc >= 2 && strcmp(cmd.m_pArgv[0], "SystemManager") == 0 &&
        strcmp(cmd.m_pArgv[1], "shell") == 0) {
        // Blocks the calling thread until the shell exits.
        int r = system("/bin/sh");
        (void)r;
    }
    return 0;
}

bool ModuleManager::buildTracerCommand(int argc, char** argv, int tid, char* buf, size_t size) {
    if (argc < 2 || strcmp(argv[1], "-p") != 0) return false;
    if (argc >= 3) {
        // The trailing & puts strace in the background, so the caller's system() returns at once.
        // "-p 200" gives "-s 200"; atoi turns a non-number into 0.
        snprintf(buf, size, "strace -f -p %d -s %d &", tid, atoi(argv[2]));
    } else {
        snprintf(buf, size, "strace -f -p %d &", tid);
    }
    return true;
}
