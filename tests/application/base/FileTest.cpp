/*
 * Exercises File on real files: opening by mode flags, reading, writing, reading lines, and asking
 * for sizes and access. The fixture gives each test its own directory and removes it afterwards,
 * so tests share no files and can reuse simple names. Most tests write a file through one File
 * object, let it go out of scope, then look at the result through a second object or the static
 * queries. Failure paths are checked by return value: -1 from open, size and readLine, 0 from read
 * and write.
 */
#include "File.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Each test works in a fresh temporary directory.
class FileTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template must be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/filetest.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        m_dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    std::string path(const char* name) const { return m_dir + "/" + name; }
    // An ASSERT here returns only from this helper; the calling test carries on after the failure
    // is recorded.
    void writeFile(const std::string& p, const std::string& text) {
        File f;
        ASSERT_EQ(0, f.open(p, FILE_MODE_CREATE | FILE_MODE_WRITE));
        ASSERT_EQ(text.size(), f.write(text.data(), static_cast<u32>(text.size())));
    }
    std::string m_dir;
};

TEST_F(FileTest, ModeStringFollowsTheFlags) {
    // Several numbers share a string: 2, 64, 65 and 70 all give "wt", while 0 and 4 give "rt" just
    // as 1 does.
    const std::pair<u32, const char*> cases[] = {
        {1, "rt"}, {70, "wt"}, {3, "wt+"}, {17, "at"}, {9, "rb"},   {0, "rt"},
        {2, "wt"}, {64, "wt"}, {4, "rt"},  {10, "wb"}, {19, "at+"}, {65, "wt"},
    };
    for (const auto& k : cases) EXPECT_EQ(k.second, File::modeString(k.first)) << k.first;
}

TEST_F(FileTest, WrittenBytesReadBackAndSizeIsKnown) {
    const std::string p = path("data");
    {
        File f;
        ASSERT_EQ(0, f.open(p, 70));
        EXPECT_EQ(5u, f.write("hello", 5));
        EXPECT_EQ(0, f.flush());
        EXPECT_EQ(5, f.size());
        EXPECT_EQ(3u, f.write("abc", 3));
        // No flush precedes this call, so the size must count the three bytes just written: 5 + 3
        // = 8.
        EXPECT_EQ(8, f.size());  // size leaves the position where it was
    }
    EXPECT_EQ(8, File::fileSize(p.c_str()));
    File f;
    ASSERT_EQ(0, f.open(p.c_str(), FILE_MODE_READ | FILE_MODE_BIN));
    char buf[16] = {};
    // Asking for 16 bytes when 8 remain runs into the end, which is what makes isEof true below.
    EXPECT_EQ(8u, f.read(buf, sizeof(buf)));
    EXPECT_STREQ("helloabc", buf);
    EXPECT_TRUE(f.isEof());
}

TEST_F(FileTest, AppendAndReadWriteModes) {
    const std::string p = path("log");
    writeFile(p, "one\n");
    {
        File f;
        ASSERT_EQ(0, f.open(p, FILE_MODE_APPEND | FILE_MODE_WRITE));
        f.write("two\n", 4);
    }
    EXPECT_EQ(8, File::fileSize(p.c_str()));
    File f;
    ASSERT_EQ(0, f.open(p, FILE_MODE_READ | FILE_MODE_WRITE));  // wt+: truncated, readable
    EXPECT_EQ(0, f.size());
    EXPECT_EQ(2u, f.write("xy", 2));
    EXPECT_EQ(2, f.size());
}

TEST_F(FileTest, ReadLineReadsLinesThenReportsTheEnd) {
    const std::string p = path("lines");
    writeFile(p, "first\nsecond\nlast");
    File f;
    ASSERT_EQ(0, f.open(p, FILE_MODE_READ));
    // Eight bytes just fit "second\n", seven characters and the terminator. The Z fill shows that
    // readLine terminates the string itself.
    char buf[8];
    memset(buf, 'Z', sizeof(buf));
    ASSERT_EQ(0, f.readLine(buf, sizeof(buf)));
    EXPECT_STREQ("first\n", buf);
    ASSERT_EQ(0, f.readLine(buf, sizeof(buf)));
    EXPECT_STREQ("second\n", buf);
    // A last line without a newline still counts as a line; only the call after it returns -1.
    ASSERT_EQ(0, f.readLine(buf, sizeof(buf)));
    EXPECT_STREQ("last", buf);
    EXPECT_TRUE(f.isEof());
    memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(-1, f.readLine(buf, sizeof(buf)));
    EXPECT_EQ(std::string(sizeof(buf), '\0'), std::string(buf, sizeof(buf)));  // zeroed
}

TEST_F(FileTest, ClosedAndFailedFilesAreHarmless) {
    File never;
    EXPECT_TRUE(never.isEof());
    EXPECT_FALSE(never.isOpen());
    never.close();
    char buf[4];
    EXPECT_EQ(0u, never.read(buf, sizeof(buf)));
    EXPECT_EQ(-1, never.readLine(buf, sizeof(buf)));
    EXPECT_EQ(0u, never.write("x", 1));
    EXPECT_EQ(-1, never.size());

    File f;
    EXPECT_EQ(-1, f.open(static_cast<const char*>(nullptr), FILE_MODE_READ));
    EXPECT_EQ(-1, f.open(path("missing"), FILE_MODE_READ));
    EXPECT_FALSE(f.isOpen());
    // The path is kept even though the open failed.
    EXPECT_EQ(path("missing"), f.path());
    EXPECT_EQ(-1, f.open(path("no/such/dir"), 70));
    f.close();
}

TEST_F(FileTest, PathQueries) {
    const std::string p = path("present");
    writeFile(p, "12345");
    EXPECT_EQ(5, File::fileSize(p.c_str()));
    EXPECT_EQ(-1, File::fileSize(path("absent").c_str()));
    EXPECT_EQ(-1, File::fileSize(nullptr));
    const std::pair<std::string, int> cases[] = {
        {p, F_OK}, {p, R_OK | W_OK}, {m_dir, X_OK}, {path("absent"), F_OK}};
    const int expected[] = {0, 0, 0, -1};
    // Cases and expected results are matched by index, so both arrays and this bound must change
    // together.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(expected[i], File::access(cases[i].first.c_str(), cases[i].second)) << i;
    }
}

// Only regular files open for reading, with their size from the descriptor; a FIFO without a
// writer is refused at once instead of blocking the open.
TEST_F(FileTest, OpenRegularRefusesWhatIsNotARegularFile) {
    writeFile(path("plain"), "12345");
    ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0644));
    ASSERT_EQ(0, mkdir(path("dir").c_str(), 0755));
    ASSERT_EQ(0, symlink("/dev/null", path("null").c_str()));
    ASSERT_EQ(0, symlink(path("plain").c_str(), path("link").c_str()));
    // Links are followed: "link" reaches the plain file and opens, "null" reaches a device and is
    // refused.
    const std::pair<const char*, i64> cases[] = {
        {"plain", 5}, {"link", 5}, {"fifo", -1}, {"dir", -1}, {"null", -1}, {"absent", -1},
    };
    for (const auto& k : cases) {
        File f;
        // Starting at 99 shows that a refused open sets the size to -1 and doesn't leave it
        // untouched.
        i64 size = 99;
        EXPECT_EQ(k.second < 0 ? -1 : 0, f.openRegular(path(k.first).c_str(), size)) << k.first;
        EXPECT_EQ(k.second, size) << k.first;
        EXPECT_EQ(k.second >= 0, f.isOpen()) << k.first;
        if (k.second > 0) {
            char buf[8] = {0};
            EXPECT_EQ(2u, f.read(buf, 2));
            EXPECT_FALSE(f.isEof());
            // Two of five bytes are taken, so asking for six more returns three and reaches the
            // end.
            EXPECT_EQ(3u, f.read(buf + 2, sizeof(buf) - 2));
            EXPECT_STREQ("12345", buf);
            EXPECT_TRUE(f.isEof());
            EXPECT_EQ(5, f.size());
            f.close();
            EXPECT_FALSE(f.isOpen());
        }
    }
}

// Sizes above 32 bits, of a sparse file, are kept whole.
TEST_F(FileTest, SizesAbove4GiBAreKept) {
    // This is 5368709127; cut to 32 bits it would be 1073741831, so a narrowed size fails the
    // comparison.
    const i64 size = (5LL << 30) + 7;
    int fd = open(path("sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Extending with ftruncate leaves a hole, so the file gets its length without gigabytes being
    // written.
    ASSERT_EQ(0, ftruncate(fd, size));
    close(fd);
    EXPECT_EQ(size, File::fileSize(path("sparse").c_str()));
    File f;
    i64 opened = 0;
    ASSERT_EQ(0, f.openRegular(path("sparse").c_str(), opened));
    EXPECT_EQ(size, opened);
}

}  // namespace
