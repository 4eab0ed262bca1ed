/*
 * Prints through the logger's static interface and compares the emitted text: prefixes, level
 * threshold, length cut, console colours and choice of outputs. Flags, level, outputs and the
 * colour decision are state shared by all tests in the process, so a test sets what it relies on
 * before it prints. Captured lines come back through the fixture's LogCapture, console bytes
 * through a redirected stdout.
 */
#include "Log.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "LogCapture.h"

namespace {

// Captures every emitted line (console output off); the logger's defaults come back afterwards.
class LogTest : public testing::Test {
protected:
    void TearDown() override {
        // Each line's length is that of its NUL-terminated text.
        for (const LogCapture::Line& l : log.lines())
            EXPECT_EQ(std::string::npos, l.text.find('\0'));
        // The colour decision outlives a single print, so it is dropped here; otherwise the next
        // test would inherit it.
        Log::resetColorTest();
    }
    std::string one(u32 flags, u32 level = LOG_WARN) {
        Log::setFlags(flags);
        log.clear();
        Log::print("Source.cpp", 27, "fn", level, "msg %d\n", 42);
        const std::vector<std::string> lines = log.texts();
        return lines.empty() ? "<none>" : lines.back();
    }
    // Returns the raw console bytes, escape sequences included. A null term unsets TERM; the
    // changed TERM is not restored, while the outputs end at 0 again.
    std::string console(const char* term, u32 level) {
        if (term == nullptr) {
            unsetenv("TERM");
        } else {
            setenv("TERM", term, 1);
        }
        Log::setFlags(0);
        Log::setOutputs(LOG_OUT_CONSOLE);
        testing::internal::CaptureStdout();
        Log::print("f", 1, "fn", level, "hi\n");
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        Log::setOutputs(0);
        return out;
    }
    LogCapture log{LogCapture::Quiet{kEveryLogPrefix}};
};

TEST_F(LogTest, PrefixPiecesFollowTheFlags) {
    // The flags are bits, and neighbouring pieces share one bracket: 6 is 2 + 4, date and time
    // together, and 24 is 8 + 16, file and line together.
    const struct {
        u32 flags;
        const char* pattern;  // regular expression of the whole line
    } cases[] = {
        {0, "msg 42\n"},
        {1, "\\[warn \\] msg 42\n"},
        {2, "\\[\\d\\d-\\d\\d \\] msg 42\n"},
        {4, "\\[\\d\\d:\\d\\d:\\d\\d\\] msg 42\n"},
        {6, "\\[\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] msg 42\n"},
        {8, "\\[Source.cpp \\] msg 42\n"},
        {16, "\\[\\+27\\] msg 42\n"},
        {24, "\\[Source.cpp \\+27\\] msg 42\n"},
        {32, "\\[fn\\] msg 42\n"},
        {64, "TID msg 42\n"},
        {127,
         "\\[warn \\] \\[\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] \\[Source.cpp \\+27\\] \\[fn\\] TID "
         "msg 42\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        std::string pat = c.pattern;
        size_t at = pat.find("TID");
        if (at != std::string::npos) {
            // The thread id is known only at run time. Four characters are replaced, "TID" and its
            // space, because the new text brings its own space.
            std::string esc = "\\[" + std::to_string(syscall(SYS_gettid)) + "\\] ";
            pat.replace(at, 4, esc);
        }
        std::string line = one(c.flags);
        EXPECT_TRUE(std::regex_match(line, std::regex(pat))) << line;
    }
}

TEST_F(LogTest, ThresholdFiltersByLevel) {
    Log::setFlags(1);
    for (u32 threshold : {0u, 5u, 8u}) {
        Log::setLevel(threshold);
        log.clear();
        // A level passes when it is not above the threshold: threshold 5 lets 0 to 5 through, six
        // lines, and 8 lets all nine through.
        for (u32 level = 0; level <= 8; ++level) Log::print("f", 1, "fn", level, "x");
        const std::vector<std::string> lines = log.texts();
        EXPECT_EQ(threshold + 1, lines.size()) << threshold;
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ("[] x", lines.front());  // level 0 is always emitted, with an empty name
    }
    Log::setLevel(5);
    EXPECT_EQ("<none>", one(1, LOG_NOTICE));
    Log::setLevel(8);
    EXPECT_EQ("[notice] msg 42\n", one(1, LOG_NOTICE));
    EXPECT_EQ("[crit ] msg 42\n", one(1, LOG_CRIT));
}

TEST_F(LogTest, LongMessageIsCutTo4093Characters) {
    std::string big(5000, 'a');
    Log::setFlags(1);
    log.clear();
    Log::print("f", 1, "fn", LOG_ERROR, "%s", big.c_str());
    const std::vector<std::string> lines = log.texts();
    ASSERT_EQ(1u, lines.size());
    // The limit includes the prefix: "[error] " takes 8 characters, which leaves 4085 of the 5000.
    EXPECT_EQ(4093u, lines[0].size());
    EXPECT_EQ("[error] aaa", lines[0].substr(0, 11));
}

// The order of the calls matters: the first print with TERM set fixes the decision until
// resetColorTest(). The closing reset sequence comes after the newline, even without colour.
TEST_F(LogTest, ConsoleColoursFollowTerm) {
    EXPECT_EQ("hi\n\033[m", console(nullptr, LOG_ERROR));  // unset: no colour, decided later
    EXPECT_EQ("\033[0;35mhi\n\033[m", console("xterm", LOG_ERROR));
    EXPECT_EQ("\033[mhi\n\033[m", console("xterm", LOG_DEBUG));
    EXPECT_EQ("\033[mhi\n\033[m", console("xterm", LOG_INFO));
    EXPECT_EQ("\033[0;32mhi\n\033[m", console("dumb", LOG_WARN));  // decision kept
    Log::resetColorTest();
    EXPECT_EQ("hi\n\033[m", console("dumb", LOG_WARN));
    EXPECT_EQ("hi\n\033[m", console("xterm", LOG_WARN));  // a later change has no effect
}

TEST_F(LogTest, StartupOutputsWriteNothingToStdout) {
    Log::setOutputs(LOG_OUT_FILE | LOG_OUT_SERVER);
    // 71 is 64 + 4 + 2 + 1, so the prefix holds a time and a thread id, and the text is searched
    // for instead of compared whole.
    Log::setFlags(71);
    testing::internal::CaptureStdout();
    Log::print("f", 1, "fn", LOG_WARN, "quiet\n");
    fflush(stdout);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    const std::vector<LogCapture::Line> lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(LOG_WARN, lines.back().level);
    EXPECT_NE(std::string::npos, lines.back().text.find("quiet\n"));
}

}  // namespace
