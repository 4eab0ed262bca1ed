#include "LogFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EventBus.h"
#include "Log.h"

namespace {

class LogFileTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/logfiletest.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        base = dir + "/cam.log";
        Log::setLevel(8);
        Log::setFlags(0);
        Log::setOutputs(0);
    }
    void TearDown() override {
        LogFile::getInstance()->close();
        for (const std::string& f : files()) unlink((dir + "/" + f).c_str());
        rmdir(dir.c_str());
        Log::setFlags(127);
        Log::setOutputs(1);
    }
    std::vector<std::string> files() {
        std::vector<std::string> out;
        DIR* d = opendir(dir.c_str());
        while (struct dirent* e = d ? readdir(d) : nullptr) {
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        }
        if (d) closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir, base;
};

TEST_F(LogFileTest, InitFileNeedsTheFileOutputAtTheTimeOfTheCall) {
    Log::setOutputs(0);
    Log::initFile(base.c_str(), 4096, 2);
    Log::setOutputs(LOG_OUT_FILE);
    Log::print("f", 1, "fn", LOG_ERROR, "line\n");
    EXPECT_TRUE(files().empty());

    testing::internal::CaptureStdout();
    Log::initFile(base.c_str(), 4096, 2);
    std::string out = testing::internal::GetCapturedStdout();
    std::string path = LogFile::getInstance()->currentPath();
    EXPECT_EQ("create log file:" + path + "\n", out);
    EXPECT_EQ(base + ".", path.substr(0, base.size() + 1));
    // YYYY-MM-DD_HH:MM:SS, then the creation sequence: the first in an empty folder
    EXPECT_EQ(base.size() + 1 + 19 + 2, path.size());
    EXPECT_EQ(".1", path.substr(path.size() - 2));
    Log::print("f", 1, "fn", LOG_ERROR, "written\n");
    EXPECT_EQ("written\n", read(path));
}

TEST_F(LogFileTest, EmptyNameIsRefusedAndNothingSubscribed) {
    u32 before = EventBus<LogEvent>::getInstance()->size();
    EXPECT_EQ(1, LogFile::getInstance()->open("", 4096, 2));
    EXPECT_EQ(before, EventBus<LogEvent>::getInstance()->size());
}

// A file that cannot be created (root ignores permissions, so the folder is missing or is a
// regular file): the usual line on stdout, one more on stderr with the path and the errno
// text, and the lines still count, so that once they reach the size limit the next attempt
// is made, and succeeds when the folder has come.
TEST_F(LogFileTest, UncreatableFileIsSaidAndTriedAgainAtTheSizeLimit) {
    struct Case {
        const char* parent;  // made a regular file when set
        const char* folder;
        const char* errnoText;
    } cases[] = {
        {nullptr, "missing", "No such file or directory"},
        {"plain", "plain", "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string folder = dir + "/" + c.folder;
        if (c.parent != nullptr) std::ofstream(dir + "/" + c.parent) << "x";
        const std::string name = folder + "/cam.log";
        const u32 before = EventBus<LogEvent>::getInstance()->size();

        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(1, LogFile::getInstance()->open(name, 1, 2));
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(0u, out.find("create log file:" + name + ".")) << out;
        const std::string path = out.substr(16, out.size() - 17);
        EXPECT_EQ("create log file:" + path + " failed:" + c.errnoText + "\n", err);
        EXPECT_EQ(before + 1, EventBus<LogEvent>::getInstance()->size());
        EXPECT_EQ("", LogFile::getInstance()->currentPath());

        // The folder comes; lines short of the limit make no attempt.
        if (c.parent != nullptr) unlink((dir + "/" + c.parent).c_str());
        ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
        const std::string line(99, 'x');
        testing::internal::CaptureStdout();
        for (int i = 0; i < 10; ++i) Log::print("f", 1, "fn", LOG_ERROR, "%s\n", line.c_str());
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
        // The eleventh line reaches 1 KiB: the next attempt, then lines go to the new file.
        testing::internal::CaptureStdout();
        Log::print("f", 1, "fn", LOG_ERROR, "%s\n", line.c_str());
        Log::print("f", 1, "fn", LOG_ERROR, "kept\n");
        EXPECT_EQ(0u, testing::internal::GetCapturedStdout().find("create log file:" + name));
        const std::string current = LogFile::getInstance()->currentPath();
        EXPECT_EQ(name + ".", current.substr(0, name.size() + 1));
        EXPECT_EQ("kept\n", read(current));

        LogFile::getInstance()->close();
        unlink(current.c_str());
        rmdir(folder.c_str());
    }
}

// Opening prunes to the newest files by modification time, not by name: the files are made with
// distinct times (set, not waited for). A foreign file named like a shell command is pruned as
// a plain file and never run; files without the prefix and a directory with it are left.
TEST_F(LogFileTest, OpeningKeepsTheNewestFilesByTimeAndNeverRunsNames) {
    const std::string evil = "cam.log;touch pwned";  // the command would make ./pwned
    const struct {
        std::string name;
        time_t mtime;
    } made[] = {
        {"cam.log.a", 3000},  // newest of the old ones although first by name
        {"cam.log.m", 1000}, {"cam.log.z", 2000},
        {evil, 1500},        {"other.log", 10},  // no prefix: not a log file of ours
    };
    for (const auto& f : made) {
        const std::string path = dir + "/" + f.name;
        std::ofstream(path) << "x";
        const struct timespec times[2] = {{f.mtime, 0}, {f.mtime, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0)) << f.name;
    }
    ASSERT_EQ(0, mkdir((base + ".dir").c_str(), 0700));
    ASSERT_EQ(6u, files().size());

    // A name handed to a shell would run with the directory as its working directory.
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    ASSERT_EQ(0, chdir(dir.c_str()));
    testing::internal::CaptureStdout();
    const int opened = LogFile::getInstance()->open(base, 4096, 3);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(0, chdir(cwd));
    ASSERT_EQ(0, opened);

    const std::string current = LogFile::getInstance()->currentPath().substr(dir.size() + 1);
    std::vector<std::string> want = {"cam.log.a", "cam.log.dir", "cam.log.z", current, "other.log"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, files());
    rmdir((base + ".dir").c_str());
}

// The files kept are the newest by the order this service created them, told by the sequence
// in their names, not by the clock: files of an earlier run whose times lie ahead of the clock
// (set with touch -d, as after the clock is stepped back) are the oldest all the same, and
// every rotation keeps the current history.
TEST_F(LogFileTest, ClockSteppedBackNeverDeletesTheNewestHistory) {
    for (const char* name : {"cam.log.2031-05-01_10:00:00.5", "cam.log.2031-05-01_10:00:09.6"}) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << "before the step\n";
        const std::string touch = "touch -d '2031-05-02 12:00' '" + path + "'";
        ASSERT_EQ(0, system(touch.c_str())) << touch;
    }
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, LogFile::getInstance()->open(base, 1, 2));
    const std::string first = LogFile::getInstance()->currentPath().substr(dir.size() + 1);
    EXPECT_EQ(".7", first.substr(first.size() - 2)) << "the sequence goes on from the folder's";
    std::vector<std::string> want = {"cam.log.2031-05-01_10:00:09.6", first};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, files());
    // Two rotations: each keeps the file it starts and the one before it.
    std::string line(99, 'x');
    line += '\n';
    std::vector<std::string> made = {first};
    for (int rotation = 0; rotation < 2; ++rotation) {
        for (int i = 0; i < 11; ++i) Log::print("f", 1, "fn", LOG_ERROR, "%s", line.c_str());
        made.push_back(LogFile::getInstance()->currentPath().substr(dir.size() + 1));
        ASSERT_NE(made[made.size() - 2], made.back());
        want = {made[made.size() - 2], made.back()};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(want, files()) << "rotation " << rotation;
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(".9", made.back().substr(made.back().size() - 2));
}

TEST(LogFileNameTest, SequenceIsReadOnlyFromNamesOfTheServicesForm) {
    const struct {
        const char* rest;  // the name after the base name
        u64 seq;           // 0: not of the form
    } rows[] = {
        {".2026-12-17_10:28:13.1", 1},
        {".2026-12-17_10:28:13.42", 42},
        {".2026-12-17_10:28:13", 0},
        {".2026-12-17_10:28:13.", 0},
        {".2026-12-17_10:28:13.0", 0},
        {".2026-12-17_10:28:13.4x", 0},
        {".2026-12-17_10:28.13.4", 0},
        {".old1", 0},
        {"", 0},
        {".2026-12-17_10:28:13.99999999999999999999", 0},
    };
    for (const auto& r : rows) {
        u64 seq = 99;
        EXPECT_EQ(r.seq != 0, LogFile::parseSequence(r.rest, seq)) << r.rest;
        EXPECT_EQ(r.seq, seq) << r.rest;
    }
}

// A rotation prunes too: with one file kept, the old files made after opening are gone once the
// size limit starts a new file, and the file being written stays below two limits.
TEST_F(LogFileTest, RotationRemovesOlderFiles) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, LogFile::getInstance()->open(base, 1, 1));
    for (const char* name : {"cam.log.old1", "cam.log.old2"}) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << "x";
        const struct timespec times[2] = {{1000, 0}, {1000, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    }
    ASSERT_EQ(3u, files().size());
    std::string line(99, 'x');
    line += '\n';
    for (int i = 0; i < 31; ++i) Log::print("f", 1, "fn", LOG_ERROR, "%s", line.c_str());
    testing::internal::GetCapturedStdout();

    const std::string current = LogFile::getInstance()->currentPath();
    EXPECT_EQ(std::vector<std::string>{current.substr(dir.size() + 1)}, files());
    EXPECT_LT(read(current).size(), 2048u);
}

TEST_F(LogFileTest, LinesOfSeveralThreadsNeverInterleaveAcrossRotations) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, LogFile::getInstance()->open(base, 4, 100));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 300; ++i) {
                Log::print("f", 1, "fn", LOG_ERROR, "thread %d line %04d %s\n", t, i,
                           "................................");
            }
        });
    }
    for (auto& th : threads) th.join();
    LogFile::getInstance()->close();
    testing::internal::GetCapturedStdout();

    size_t count = 0;
    for (const std::string& f : files()) {
        std::istringstream in(read(dir + "/" + f));
        std::string l;
        while (std::getline(in, l)) {
            ++count;
            ASSERT_EQ(51u, l.size()) << l;
            ASSERT_EQ("thread ", l.substr(0, 7));
        }
    }
    // Rotations within one second reuse the name and truncate, so only a bound holds here.
    EXPECT_GT(count, 0u);
    EXPECT_LE(count, 1200u);
}

}  // namespace
