// The tests' one capture of emitted log lines, and the logger settings the tests log with.
//
// Threads: a LogCapture is made and read on the test's thread; its callback runs on whichever
// thread logs. m_mtx guards m_lines and is held only to append, copy or clear them, never
// while the logger or the bus is called. The destructor unsubscribes, which waits for calls
// still running on other threads, so the capture may be destroyed while others log.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "EventBus.h"
#include "Log.h"
#include "LogRepeat.h"

// Every prefix the logger knows, its setting at start.
constexpr u32 kEveryLogPrefix = LOG_FLAG_LEVEL | LOG_FLAG_DATE | LOG_FLAG_TIME | LOG_FLAG_FILE |
                                LOG_FLAG_LINE | LOG_FLAG_FUNC | LOG_FLAG_TID;

// Nothing on the console; the given prefixes (bare messages by default) and level.
inline void quietLogger(u32 flags = 0, u32 level = LOG_INFO) {
    Log::setLevel(level);
    Log::setFlags(flags);
    Log::setOutputs(0);
}

// The logger's settings at start: every level, every prefix, the console.
inline void defaultLogger() {
    Log::setLevel(LOG_INFO);
    Log::setFlags(kEveryLogPrefix);
    Log::setOutputs(LOG_OUT_CONSOLE);
}

// Collects every line published while it is alive: its text, level and time of arrival.
class LogCapture {
public:
    struct Line {
        std::string text;
        u32 level;
        std::chrono::steady_clock::time_point at;
    };
    // What a quiet capture sets for its lifetime; the defaults come back when it ends.
    struct Quiet {
        u32 flags = 0;
        u32 level = LOG_INFO;
    };

    // Leaves the logger's settings as they are. Every coalesced line (LogRepeat) starts afresh,
    // so that the capture sees the first lines of the calls it is made for.
    LogCapture() {
        LogRepeat::restartAllForTest();
        EventBus<LogEvent>::getInstance()->subscribe(this, &LogCapture::onLog);
    }
    explicit LogCapture(const Quiet& quiet) : m_bQuiet(true) {
        LogRepeat::restartAllForTest();
        quietLogger(quiet.flags, quiet.level);
        EventBus<LogEvent>::getInstance()->subscribe(this, &LogCapture::onLog);
    }
    ~LogCapture() {
        EventBus<LogEvent>::getInstance()->unsubscribe(this, &LogCapture::onLog);
        if (m_bQuiet) defaultLogger();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_lines;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const Line& l : lines()) out.push_back(l.text);
        return out;
    }
    size_t size() {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_lines.size();
    }
    void clear() {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_lines.clear();
    }

    // Lines that are exactly text.
    int count(const std::string& text) {
        return countIf([&](const Line& l) { return l.text == text; });
    }
    bool has(const std::string& text) { return count(text) > 0; }
    // A line that is exactly text, at that level.
    bool contains(const std::string& text, u32 level) {
        return countIf([&](const Line& l) { return l.text == text && l.level == level; }) > 0;
    }
    // Lines that contain part, and also the second part when one is given.
    int countContaining(const std::string& part, const std::string& also = "") {
        return countIf([&](const Line& l) {
            return l.text.find(part) != std::string::npos && l.text.find(also) != std::string::npos;
        });
    }
    // Lines that end with text: the message after the logger's prefixes.
    int countEndingWith(const std::string& text) {
        return countIf([&](const Line& l) {
            return l.text.size() >= text.size() &&
                   l.text.compare(l.text.size() - text.size(), text.size(), text) == 0;
        });
    }

private:
    int onLog(Event& event) {
        const LogEvent& e = static_cast<LogEvent&>(event);
        Line line{std::string(e.m_pBuf.get(), e.m_nLen), e.m_nLevel,
                  std::chrono::steady_clock::now()};
        std::lock_guard<std::mutex> lk(m_mtx);
        m_lines.push_back(std::move(line));
        return 0;
    }
    template <typename Pred>
    int countIf(Pred pred) {
        std::lock_guard<std::mutex> lk(m_mtx);
        return static_cast<int>(std::count_if(m_lines.begin(), m_lines.end(), pred));
    }

    const bool m_bQuiet = false;
    std::mutex m_mtx;  // guards m_lines
    std::vector<Line> m_lines;
};
