#include "LogRepeat.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "Log.h"

// The sites are statics at their call sites: constant-initialised and never destroyed, so a
// thread that still logs while the process exits finds them intact.
static_assert(std::is_trivially_destructible<LogRepeat>::value,
              "a coalesced site must outlive every thread that logs");

namespace {

std::atomic<LogRepeat*> g_sites{nullptr};  // the sites that have written a line
std::atomic<u32> g_counting{0};            // sites with repeats not yet written
// flushDue walks the sites from then on. A 64-bit value under a mutex, not an atomic: 32-bit
// MIPS has no 64-bit atomic operations without libatomic.
std::mutex g_mtxWalk;
i64 g_nextWalkMs = 0;  // guarded by g_mtxWalk
std::atomic<i64 (*)()> g_testClock{nullptr};

}  // namespace

i64 LogRepeat::nowMs() {
    i64 (*clock)() = g_testClock.load(std::memory_order_relaxed);
    if (clock != nullptr) return clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void LogRepeat::setClockForTest(i64 (*nowMs)()) {
    g_testClock.store(nowMs);
    std::lock_guard<std::mutex> lk(g_mtxWalk);
    g_nextWalkMs = 0;
}

void LogRepeat::print(const char* file, u32 line, const char* function, u32 level,
                      const char* format, ...) {
    if (level > Log::getLevel()) return;
    const i64 now = nowMs();
    Summary ended;
    char* unused = nullptr;
    bool list = false;
    u32 generation = 0;
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        if (m_bOpen && now - m_nStartMs < static_cast<i64>(INTERVAL_MS)) {
            if (m_nRepeats++ == 0) g_counting.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        takeSummary(ended);
        // A message not taken by a summary is replaced by this line's.
        unused = m_pMessage;
        m_pMessage = nullptr;
        m_nMessageLen = 0;
        m_bOpen = true;
        m_nStartMs = now;
        generation = ++m_nGeneration;
        m_pFile = file;
        m_nLine = line;
        m_pFunction = function;
        m_nLevel = level;
        list = !m_bListed;
        m_bListed = true;
    }
    free(unused);
    if (list) {
        // Pushed once; m_pNext is not written again, so a walk may follow it without a lock.
        LogRepeat* head = g_sites.load(std::memory_order_relaxed);
        do {
            m_pNext = head;
        } while (!g_sites.compare_exchange_weak(head, this, std::memory_order_release,
                                                std::memory_order_relaxed));
    }
    ended.write();
    Log::Emitted emitted;
    va_list ap;
    va_start(ap, format);
    Log::vprint(file, line, function, level, format, ap, &emitted);
    va_end(ap);
    if (!emitted.text.isEmpty()) {
        keepMessage(generation, emitted.text.get() + emitted.messageAt,
                    emitted.length - emitted.messageAt);
    }
}

void LogRepeat::takeSummary(Summary& out) {
    if (!m_bOpen || m_nRepeats == 0) return;
    out.file = m_pFile;
    out.line = m_nLine;
    out.function = m_pFunction;
    out.level = m_nLevel;
    out.repeats = m_nRepeats;
    out.message = m_pMessage;
    out.length = m_nMessageLen;
    m_pMessage = nullptr;
    m_nMessageLen = 0;
    m_nRepeats = 0;
    m_bOpen = false;
    g_counting.fetch_sub(1, std::memory_order_relaxed);
}

void LogRepeat::keepMessage(u32 generation, const char* text, u32 length) {
    // Copied before the lock is taken: the lock is held for the assignments only.
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy == nullptr) return;
    memcpy(copy, text, length);
    copy[length] = '\0';
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        // Not when a later interval has been opened (or its summary taken) meanwhile.
        if (m_bOpen && m_nGeneration == generation && m_pMessage == nullptr) {
            m_pMessage = copy;
            m_nMessageLen = length;
            copy = nullptr;
        }
    }
    free(copy);
}

void LogRepeat::Summary::write() {
    if (repeats == 0) return;
    if (message != nullptr) {
        Log::print(file, line, function, level, "last message repeated %u times in %u s: %.*s",
                   repeats, INTERVAL_MS / 1000, static_cast<int>(length), message);
    } else {
        // The first line could not be kept (no memory): the count still goes out.
        Log::print(file, line, function, level, "last message repeated %u times in %u s\n", repeats,
                   INTERVAL_MS / 1000);
    }
    free(message);
    message = nullptr;
}

u32 LogRepeat::pendingRepeats() {
    std::lock_guard<std::mutex> lk(m_mtx);
    return m_nRepeats;
}

void LogRepeat::flushDue() {
    flush(false);
}

void LogRepeat::flushAll() {
    flush(true);
}

void LogRepeat::restartAllForTest() {
    flushAll();
    for (LogRepeat* site = g_sites.load(std::memory_order_acquire); site != nullptr;
         site = site->m_pNext) {
        std::lock_guard<std::mutex> lk(site->m_mtx);
        site->m_bOpen = false;
    }
}

void LogRepeat::flush(bool all) {
    if (g_counting.load(std::memory_order_relaxed) == 0) return;
    const i64 now = nowMs();
    if (!all) {
        std::lock_guard<std::mutex> lk(g_mtxWalk);
        if (now < g_nextWalkMs) return;
        g_nextWalkMs = now + FLUSH_SPACING_MS;
    }
    for (LogRepeat* site = g_sites.load(std::memory_order_acquire); site != nullptr;
         site = site->m_pNext) {
        Summary ended;
        {
            std::lock_guard<std::mutex> lk(site->m_mtx);
            if (all || now - site->m_nStartMs >= static_cast<i64>(INTERVAL_MS)) {
                site->takeSummary(ended);
            }
        }
        ended.write();
    }
}
