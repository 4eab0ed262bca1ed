// Coalescing of a log line that peers can repeat without limit (a reset connection, a failed
// write, the address of a connection already gone): one LogRepeat per call site, a static at
// the site, logged through LOG_REPEAT. The first line is written as it always is. Repeats within
// INTERVAL_MS after it are only counted. Once the interval has ended, the count is written as one
// line at the first line's level and under its file, line and function:
//     "last message repeated <n> times in 10 s: <the first line's message>"
// either by the next occurrence, which is then written too and opens a new interval, or by
// flushDue, which the servers' epoll threads call after each wait, so that the count of a storm's
// last interval is not lost. An interval without repeats writes no summary.
//
// Any thread. m_mtx guards one site's fields below it; it is held for a few assignments, never
// while a line is formatted or published, and nothing else is taken while it is held. A site
// that has written a line joins a list of sites for flushDue (pushed once, never removed; the
// sites are statics that live as long as the process). A repeat costs the level test, one clock
// read and the site's lock.
#pragma once

#include <atomic>
#include <mutex>

#include "Types.h"

class LogRepeat {
public:
    static constexpr u32 INTERVAL_MS = 10000;

    constexpr LogRepeat() = default;
    LogRepeat(const LogRepeat&) = delete;
    LogRepeat& operator=(const LogRepeat&) = delete;

    // One occurrence of the site's line; as Log::print otherwise. file, function and format are
    // strings that live as long as the process (literals, __func__).
    void print(const char* file, u32 line, const char* function, u32 level, const char* format, ...)
        __attribute__((format(printf, 6, 7)));

    // Any thread: writes the summary of each site whose interval has ended with repeats
    // counted. One relaxed load while no site has any, and a walk of the sites at most every
    // FLUSH_SPACING_MS otherwise.
    static void flushDue();
    // Any thread: writes every summary counted so far, ended or not (at the logger's shutdown).
    static void flushAll();

    // Tests: writes every counted summary and ends every interval, so that each site's next line
    // is a first line again (a test's capture sees the lines of its own calls).
    static void restartAllForTest();
    // Tests: repeats counted at this site and not yet written.
    u32 pendingRepeats();
    // Tests: the clock in milliseconds that the sites read (null: the monotonic clock); the
    // next flushDue walks the sites whenever the last walk was.
    static void setClockForTest(i64 (*nowMs)());

private:
    static constexpr i64 FLUSH_SPACING_MS = 250;

    // A counted interval taken off a site, written with no lock held.
    struct Summary {
        const char* file = nullptr;
        u32 line = 0;
        const char* function = nullptr;
        u32 level = 0;
        u32 repeats = 0;
        char* message = nullptr;  // malloc'ed; freed by write
        u32 length = 0;
        void write();
    };

    static i64 nowMs();
    static void flush(bool all);
    // Caller holds m_mtx: moves the counted interval into out (repeats 0: nothing counted).
    void takeSummary(Summary& out);
    // The message of the first line of interval generation, an exact copy.
    void keepMessage(u32 generation, const char* text, u32 length);

    std::mutex m_mtx;
    i64 m_nStartMs = 0;     // when the open interval's first line was written
    u32 m_nRepeats = 0;     // repeats counted in it, not yet written
    u32 m_nGeneration = 0;  // intervals opened: pairs a first line's message with its interval
    bool m_bOpen = false;   // an interval is open
    bool m_bListed = false;
    const char* m_pFile = nullptr;  // the first line's call
    u32 m_nLine = 0;
    const char* m_pFunction = nullptr;
    u32 m_nLevel = 0;
    char* m_pMessage = nullptr;  // the first line without its prefix, malloc'ed, exact size
    u32 m_nMessageLen = 0;
    LogRepeat* m_pNext = nullptr;  // the list of sites: set once before the site is pushed
};

// The coalesced log call of a site: LOG_REPEAT(s_site, LOG_WARN, "...\n", ...) with a static
// LogRepeat s_site of the calling function (LOG_TAG defined as for the other helpers).
#define LOG_REPEAT(site, level, ...) (site).print(LOG_TAG, __LINE__, __func__, (level), __VA_ARGS__)
