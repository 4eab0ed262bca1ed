#include "Log.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "EventBus.h"
#include "LogFile.h"
#include "LogRepeat.h"

namespace {

const char* const kLevelNames[] = {"",      "fatal",  "error", "alert", "crit ",
                                   "warn ", "notice", "debug", "info "};
const char* const kLevelColors[] = {"\033[m",        "\033[0;32;31m", "\033[0;35m",
                                    "\033[0;32;31m", "\033[0;32;33m", "\033[0;32m",
                                    "\033[0;32;34m", "\033[m",        "\033[m"};
const u32 kLevelCount = sizeof(kLevelNames) / sizeof(kLevelNames[0]);

// Colour test state: decided once TERM is set; re-read while it is unset or empty.
enum { COLOR_UNDECIDED = 0, COLOR_YES = 1, COLOR_NO = 2 };
std::atomic<int> g_colorState{COLOR_UNDECIDED};

// Appends with snprintf semantics and advances pos by what snprintf reports, clamped to the
// room, so the position never passes the limit.
void append(char* buf, u32& pos, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void append(char* buf, u32& pos, const char* fmt, ...) {
    if (pos >= Log::LINE_LIMIT - 1) return;
    u32 room = Log::LINE_LIMIT - pos;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + pos, room, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    pos += (static_cast<u32>(n) < room) ? static_cast<u32>(n) : room - 1;
}

// The kernel thread id of the calling thread, looked up once per thread. A forked child's
// thread has a new id, so the cache of the forking thread is cleared in the child.
thread_local int t_tid = 0;
void clearTidAfterFork() {
    t_tid = 0;
}
int currentTid() {
    if (t_tid == 0) {
        static const int s_registered = pthread_atfork(nullptr, nullptr, clearTidAfterFork);
        (void)s_registered;
        t_tid = static_cast<int>(syscall(SYS_gettid));
    }
    return t_tid;
}

}  // namespace

Log* Log::getInstance() {
    static Log s_log;
    return &s_log;
}

// The bus and the log file are made first so that they are destroyed after the logger, whose
// destruction at exit still ends the file output through them.
Log::Log() {
    EventBus<LogEvent>::getInstance();
    LogFile::getInstance();
}

Log::~Log() {
    shutdownOutputs();
}

void Log::setLevel(u32 level) {
    getInstance()->m_nLevel.store(level, std::memory_order_relaxed);
}
void Log::setFlags(u32 flags) {
    getInstance()->m_nFlags.store(flags, std::memory_order_relaxed);
}
void Log::setOutputs(u32 outputs) {
    getInstance()->m_nOutputs.store(outputs, std::memory_order_relaxed);
}

bool Log::init() {
    getInstance();
    return true;
}

void Log::initFile(const char* path, u32 maxSizeKiB, u32 maxFiles) {
    if ((getInstance()->m_nOutputs.load() & LOG_OUT_FILE) == 0) return;
    LogFile::getInstance()->open(path != nullptr ? path : "log", maxSizeKiB, maxFiles);
}

void Log::setServerEnd(void (*end)()) {
    getInstance()->m_pServerEnd.store(end);
}

void Log::shutdownOutputs() {
    Log* log = getInstance();
    if (log->m_bOutputsEnded.exchange(true)) return;
    // The counts of coalesced lines not yet written still reach the outputs.
    LogRepeat::flushAll();
    u32 outputs = log->m_nOutputs.load();
    if (outputs & LOG_OUT_SERVER) {
        void (*end)() = log->m_pServerEnd.exchange(nullptr);
        if (end != nullptr) end();
    }
    if (outputs & LOG_OUT_FILE) LogFile::getInstance()->close();
}

bool Log::isColorTerminal() {
    int state = g_colorState.load(std::memory_order_relaxed);
    if (state != COLOR_UNDECIDED) return state == COLOR_YES;
    const char* term = getenv("TERM");
    if (term == nullptr || term[0] == '\0') return false;
    static const char* const kColorTerms[] = {"xterm",  "xterm-color", "xterm-256color",
                                              "screen", "linux",       "cygwin"};
    state = COLOR_NO;
    for (const char* t : kColorTerms) {
        if (strcmp(term, t) == 0) state = COLOR_YES;
    }
    g_colorState.store(state, std::memory_order_relaxed);
    return state == COLOR_YES;
}

void Log::resetColorTest() {
    g_colorState.store(COLOR_UNDECIDED);
}

void Log::print(const char* file, u32 line, const char* function, u32 level, const char* format,
                ...) {
    // The threshold first: a line above it costs the comparison only.
    if (level > getInstance()->m_nLevel.load(std::memory_order_relaxed)) return;
    va_list ap;
    va_start(ap, format);
    vprint(file, line, function, level, format, ap, nullptr);
    va_end(ap);
}

void Log::vprint(const char* file, u32 line, const char* function, u32 level, const char* format,
                 va_list ap, Emitted* out) {
    Log* log = getInstance();
    if (level > log->m_nLevel.load(std::memory_order_relaxed)) return;

    char* block = static_cast<char*>(malloc(LINE_BUF_SIZE));
    if (block == nullptr) return;
    // The handle takes the block over; without a holder it has freed it, and the line is
    // dropped. From here on the line is written only through the handle.
    SafePointer_C<char> line_buf(block);
    if (line_buf.isEmpty()) return;
    char* buf = line_buf.get();
    buf[0] = '\0';
    const u32 flags = log->m_nFlags.load(std::memory_order_relaxed);
    const char* name = (level < kLevelCount) ? kLevelNames[level] : "";
    u32 pos = 0;

    if (flags & LOG_FLAG_LEVEL) append(buf, pos, "[%s] ", name);
    if (flags & (LOG_FLAG_DATE | LOG_FLAG_TIME)) {
        time_t now = time(nullptr);
        struct tm tmv;
        localtime_r(&now, &tmv);
        append(buf, pos, "[");
        if (flags & LOG_FLAG_DATE) append(buf, pos, "%02d-%02d ", tmv.tm_mon + 1, tmv.tm_mday);
        if (flags & LOG_FLAG_TIME) {
            append(buf, pos, "%02d:%02d:%02d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
        }
        append(buf, pos, "] ");
    }
    if (flags & (LOG_FLAG_FILE | LOG_FLAG_LINE)) {
        append(buf, pos, "[");
        if (flags & LOG_FLAG_FILE) append(buf, pos, "%s ", file != nullptr ? file : "");
        if (flags & LOG_FLAG_LINE) append(buf, pos, "+%d", static_cast<int>(line));
        append(buf, pos, "] ");
    }
    if (flags & LOG_FLAG_FUNC) append(buf, pos, "[%s] ", function != nullptr ? function : "");
    if (flags & LOG_FLAG_TID) append(buf, pos, "[%d] ", currentTid());

    const u32 messageAt = pos;
    if (pos < LINE_LIMIT - 1 && format != nullptr) {
        u32 room = LINE_LIMIT - pos;
        int n = vsnprintf(buf + pos, room, format, ap);
        if (n < 0) {
            buf[pos] = '\0';
            n = 0;
        }
        pos += (static_cast<u32>(n) < room) ? static_cast<u32>(n) : room - 1;
    }

    if (log->m_nOutputs.load(std::memory_order_relaxed) & LOG_OUT_CONSOLE) {
        if (isColorTerminal()) fputs(kLevelColors[level < kLevelCount ? level : 0], stdout);
        printf("%.*s", static_cast<int>(pos), buf);
        fwrite("\033[m", 1, 3, stdout);
    }

    LogEvent event(line_buf, pos, level);
    EventBus<LogEvent>::getInstance()->publish(event);
    if (out != nullptr) {
        out->text = line_buf;
        out->length = pos;
        out->messageAt = messageAt;
    }
}
