// Fuzz target of the console line handling: the input is cut into lines as fgets would hand
// them (at most CONSOLE_LINE_SIZE - 1 bytes, ending after a line end) and each is handled.
// The manager's own command reaction (it starts a shell) is replaced by a checker of the
// command event: at most CONSOLE_WORDS words, each NUL-terminated within CONSOLE_WORD_SIZE,
// none empty or holding a blank.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Event.h"
#include "EventBus.h"
#include "Log.h"
#include "ModuleManager.h"

namespace {

class CommandChecker {
public:
    int onDebugCmd(Event& event) {
        DebugCmdEvent& cmd = static_cast<DebugCmdEvent&>(event);
        const int argc = *cmd.m_pArgc;
        if (argc < 2 || argc > ModuleManager::CONSOLE_WORDS) abort();
        for (int i = 0; i < argc; ++i) {
            const char* w = cmd.m_pArgv[i];
            const size_t n = strnlen(w, ModuleManager::CONSOLE_WORD_SIZE);
            if (n == 0 || n >= static_cast<size_t>(ModuleManager::CONSOLE_WORD_SIZE)) abort();
            for (size_t k = 0; k < n; ++k) {
                if (isspace(static_cast<unsigned char>(w[k]))) abort();
            }
        }
        return 0;
    }
};

CommandChecker g_checker;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ModuleManager* manager = [] {
        Log::setLevel(0);
        ModuleManager* m = ModuleManager::getInstance();
        EventBus<DebugCmdEvent>::getInstance()->unsubscribe(static_cast<IModule*>(m),
                                                            &IModule::onDebugCmd);
        EventBus<DebugCmdEvent>::getInstance()->subscribe(&g_checker, &CommandChecker::onDebugCmd);
        return m;
    }();
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + size;
    while (p < end) {
        std::string line;
        while (p < end && line.size() < ModuleManager::CONSOLE_LINE_SIZE - 1) {
            const char c = *p++;
            if (c == '\0') break;  // fgets keeps a NUL, but the text ends there
            line.push_back(c);
            if (c == '\n') break;
        }
        manager->handleConsoleLine(line.c_str());
    }
    return 0;
}
