// The process-wide logger. Log::print may be called from any thread: each emitted line is
// formatted, without a lock, into its own 4096-byte shared buffer and published as a LogEvent
// on the logging thread. Publishing takes the log bus's lock around each subscriber call (not
// during it), and each subscriber takes its own: the log file its mutex while it writes the
// line, each log-server connection its send queue's lock while it queues it. So a line waits
// for other threads' lines at those locks; none of them is held while a line is formatted.
#pragma once

#include <atomic>
#include <cstdarg>

#include "Event.h"
#include "SafePointer.h"
#include "Types.h"

enum LOG_LEVEL_E {
    LOG_FATAL = 1,
    LOG_ERROR = 2,
    LOG_ALERT = 3,
    LOG_CRIT = 4,
    LOG_WARN = 5,
    LOG_NOTICE = 6,
    LOG_DEBUG = 7,
    LOG_INFO = 8,
};

enum LOG_FLAG_E {
    LOG_FLAG_LEVEL = 1,
    LOG_FLAG_DATE = 2,
    LOG_FLAG_TIME = 4,
    LOG_FLAG_FILE = 8,
    LOG_FLAG_LINE = 16,
    LOG_FLAG_FUNC = 32,
    LOG_FLAG_TID = 64,
};

enum LOG_OUT_E {
    LOG_OUT_CONSOLE = 1,
    LOG_OUT_FILE = 2,
    LOG_OUT_SERVER = 4,
};

// One emitted line. Copying shares the buffer; subscribers copy the event to keep the line.
class LogEvent : public Event {
public:
    LogEvent() = default;
    LogEvent(const SafePointer_C<char>& buf, u32 len, u32 level)
        : m_pBuf(buf), m_nLen(len), m_nLevel(level) {}
    ~LogEvent() override = default;

    SafePointer_C<char> m_pBuf;  // NUL-terminated text
    u32 m_nLen = 0;              // characters, without the NUL
    u32 m_nLevel = 0;
};

class Log {
public:
    static constexpr u32 LINE_BUF_SIZE = 4096;
    static constexpr u32 LINE_LIMIT = 4094;  // text and NUL together

    static Log* getInstance();

    // Configuration: set once at start, before other threads log.
    static void setLevel(u32 level);
    static void setFlags(u32 flags);
    static void setOutputs(u32 outputs);
    static bool init();
    // Opens the rotating log file when LOG_OUT_FILE is set.
    static void initFile(const char* path, u32 maxSizeKiB, u32 maxFiles);
    // The ending of the server output, which lives in a layer above the logger (the TCP log
    // server's startForLog sets it): shutdownOutputs calls it once when LOG_OUT_SERVER is set.
    // Any thread; null for none.
    static void setServerEnd(void (*end)());
    static u32 getOutputs() { return getInstance()->m_nOutputs.load(std::memory_order_relaxed); }

    static u32 getLevel() { return getInstance()->m_nLevel.load(std::memory_order_relaxed); }

    // The log call; any thread. The caller supplies the line end.
    static void print(const char* file, u32 line, const char* function, u32 level,
                      const char* format, ...) __attribute__((format(printf, 5, 6)));

    // A line as print emitted it: the shared text and where its message begins after the prefix.
    struct Emitted {
        SafePointer_C<char> text;
        u32 length = 0;
        u32 messageAt = 0;
    };
    // As print, with the arguments in ap; out, when not null, receives the line once it has been
    // published (its text empty when none was emitted). For the coalesced lines (LogRepeat).
    static void vprint(const char* file, u32 line, const char* function, u32 level,
                       const char* format, va_list ap, Emitted* out)
        __attribute__((format(printf, 5, 0)));

    // Ends the server and file outputs, as the destructor does at process exit.
    static void shutdownOutputs();

    // Colour test of standard output, reset for tests.
    static bool isColorTerminal();
    static void resetColorTest();

    virtual ~Log();

private:
    Log();

    std::atomic<u32> m_nLevel{8};
    std::atomic<u32> m_nFlags{127};
    std::atomic<u32> m_nOutputs{1};
    std::atomic<bool> m_bOutputsEnded{false};
    std::atomic<void (*)()> m_pServerEnd{nullptr};  // see setServerEnd
};

// Helpers for callers: each source file defines LOG_TAG before using them.
#define LOG_PRINT(level, ...) Log::print(LOG_TAG, __LINE__, __func__, (level), __VA_ARGS__)
#define LOGE(...) LOG_PRINT(LOG_ERROR, __VA_ARGS__)
#define LOGW(...) LOG_PRINT(LOG_WARN, __VA_ARGS__)
#define LOGD(...) LOG_PRINT(LOG_DEBUG, __VA_ARGS__)
#define LOGI(...) LOG_PRINT(LOG_INFO, __VA_ARGS__)
