// The snapshot saver: hand-overs never wait for the card and stay bounded (the newest picture
// of a name wins, the rest beyond the bound is dropped and reported once); a save is whole or
// nothing in power-loss order (the final name keeps the previous picture until the synced
// temporary file is renamed over it); a failing sync or close leaves the previous picture and
// no temporary file; the free-space reserve on a small card of its own; the start-up sweep.
#include "SnapshotSaver.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "ResponderTestUtil.h"

namespace {

// A saver whose sync can be held (a slow card) or failed, and whose close can be failed.
class ControlledSaver : public SnapshotSaver {
public:
    ~ControlledSaver() override {
        release();
        stop();
    }
    // Every sync from now on waits until release().
    void hold() {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_bHeld = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lk(m_mtx);
            m_bHeld = false;
        }
        m_cv.notify_all();
    }
    // Waits until a sync is being held; false after 5 s.
    bool waitHeld() {
        std::unique_lock<std::mutex> lk(m_mtx);
        return m_cv.wait_for(lk, std::chrono::seconds(5), [&] { return m_nHolding > 0; });
    }
    int failSync = 0;   // errno of the next sync, 0: none
    int failClose = 0;  // errno of the next close, 0: none

protected:
    int syncFile(int fd) override {
        std::unique_lock<std::mutex> lk(m_mtx);
        ++m_nHolding;
        m_cv.notify_all();
        m_cv.wait(lk, [&] { return !m_bHeld; });
        --m_nHolding;
        if (failSync != 0) {
            errno = failSync;
            failSync = 0;
            return -1;
        }
        return SnapshotSaver::syncFile(fd);
    }
    int closeFile(int fd) override {
        const int r = SnapshotSaver::closeFile(fd);
        if (failClose != 0) {
            errno = failClose;
            failClose = 0;
            return -1;
        }
        return r;
    }

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    bool m_bHeld = false;
    int m_nHolding = 0;
};

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

u32 temporaryFiles(const std::string& dir) {
    u32 n = 0;
    for (const std::string& name : namesIn(dir)) n += SnapshotSaver::isTemporaryName(name.c_str());
    return n;
}

std::string contentOf(const std::string& path) {
    std::string content;
    return readFile(path, content) ? content : "<none>";
}

class SnapshotSaverTest : public ::testing::Test {
protected:
    void SetUp() override {
        quietLogger();
        ASSERT_FALSE(dir.path().empty());
        folder = dir.path() + "/";
        saver.setReserve(0, 0);
        ASSERT_EQ(RET_SUCCESS, saver.start(folder));
    }
    std::string file(const std::string& name) { return dir.path() + "/" + name; }

    TempDir dir;
    std::string folder;
    ControlledSaver saver;
};

// While the card is busy with one save, the hand-overs return at once and at most MAX_WAITING
// wait: a newer picture for a waiting name replaces it, a further name is dropped, counted and
// reported once at warning level. The record shares go back when the saves are done.
TEST_F(SnapshotSaverTest, HandOverIsBoundedAndTheNewestPictureOfANameWins) {
    LogCapture log;
    saver.hold();
    PVENC_FRAME_T busy = makeTestFrame(500, 1);
    ASSERT_TRUE(saver.submit(folder, "busy.jpg", busy));
    ASSERT_TRUE(saver.waitHeld());

    std::vector<PVENC_FRAME_T> frames;
    for (u8 i = 0; i < 8; ++i) frames.push_back(makeTestFrame(600 + i, static_cast<u8>(10 + i)));
    const char* names[] = {"a.jpg", "b.jpg", "c.jpg", "d.jpg"};
    for (u32 i = 0; i < SnapshotSaver::MAX_WAITING; ++i) {
        EXPECT_TRUE(saver.submit(folder, names[i], frames[i]));
    }
    EXPECT_TRUE(saver.submit(folder, "b.jpg", frames[4]));   // replaces the waiting b.jpg
    EXPECT_FALSE(saver.submit(folder, "e.jpg", frames[5]));  // beyond the bound
    EXPECT_FALSE(saver.submit(folder, "f.jpg", frames[6]));
    EXPECT_EQ(2u, saver.getDroppedCount());
    EXPECT_EQ(1, frames[1].useCount());  // the replaced picture is let go at once
    EXPECT_EQ(1, log.countContaining("snapshot " + folder +
                                     "/e.jpg dropped: 4 saves already wait "
                                     "for the card (1 dropped since the last report)"));
    EXPECT_EQ(0, log.countContaining("f.jpg dropped"));  // within the report interval

    saver.release();
    ASSERT_TRUE(saver.waitIdle(5000));
    EXPECT_EQ(payloadOf(busy, 500), contentOf(file("busy.jpg")));
    EXPECT_EQ(payloadOf(frames[0], 600), contentOf(file("a.jpg")));
    EXPECT_EQ(payloadOf(frames[4], 604), contentOf(file("b.jpg")));
    EXPECT_EQ(payloadOf(frames[2], 602), contentOf(file("c.jpg")));
    EXPECT_EQ(payloadOf(frames[3], 603), contentOf(file("d.jpg")));
    EXPECT_EQ((std::vector<std::string>{"a.jpg", "b.jpg", "busy.jpg", "c.jpg", "d.jpg"}),
              namesIn(dir.path()));
    EXPECT_EQ(5u, saver.getSavedCount());
    for (const PVENC_FRAME_T& f : frames) EXPECT_EQ(1, f.useCount());
    EXPECT_EQ(1, busy.useCount());
}

// Power-loss order: while the new picture is being synced, the name still holds the previous
// picture and the whole new one is in a temporary file beside it; then the rename swaps them.
TEST_F(SnapshotSaverTest, NameHoldsThePreviousPictureUntilTheSyncedOneIsRenamed) {
    PVENC_FRAME_T previous = makeTestFrame(4000, 1);
    PVENC_FRAME_T next = makeTestFrame(5000, 2);
    ASSERT_TRUE(saver.submit(folder, "p.jpg", previous));
    ASSERT_TRUE(saver.waitIdle(5000));
    saver.hold();
    ASSERT_TRUE(saver.submit(folder, "p.jpg", next));
    ASSERT_TRUE(saver.waitHeld());
    EXPECT_EQ(payloadOf(previous, 4000), contentOf(file("p.jpg")));
    std::vector<std::string> names = namesIn(dir.path());
    ASSERT_EQ(2u, names.size());
    const std::string& temp = names[0] == "p.jpg" ? names[1] : names[0];
    EXPECT_TRUE(SnapshotSaver::isTemporaryName(temp.c_str())) << temp;
    EXPECT_EQ(payloadOf(next, 5000), contentOf(file(temp)));
    saver.release();
    ASSERT_TRUE(saver.waitIdle(5000));
    EXPECT_EQ(payloadOf(next, 5000), contentOf(file("p.jpg")));
    EXPECT_EQ(std::vector<std::string>{"p.jpg"}, namesIn(dir.path()));
}

// A save whose sync or close fails leaves the previous picture under the name and no
// temporary file, and says so at warning level.
TEST_F(SnapshotSaverTest, FailedSyncOrCloseKeepsThePreviousPictureAndNoTemporaryFile) {
    struct Row {
        const char* what;
        int sync;
        int close;
    };
    const Row rows[] = {{"sync", EIO, 0}, {"close", 0, EIO}, {"sync, no space", ENOSPC, 0}};
    PVENC_FRAME_T previous = makeTestFrame(3000, 7);
    ASSERT_TRUE(saver.submit(folder, "k.jpg", previous));
    ASSERT_TRUE(saver.waitIdle(5000));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SnapshotSaver::sweep(folder);
        LogCapture log;
        saver.failSync = r.sync;
        saver.failClose = r.close;
        PVENC_FRAME_T frame = makeTestFrame(3500, 8);
        ASSERT_TRUE(saver.submit(folder, "k.jpg", frame));
        ASSERT_TRUE(saver.waitIdle(5000));
        EXPECT_EQ(payloadOf(previous, 3000), contentOf(file("k.jpg")));
        EXPECT_EQ(std::vector<std::string>{"k.jpg"}, namesIn(dir.path()));
        EXPECT_EQ(1, frame.useCount());
    }
    EXPECT_EQ(3u, saver.getRefusedCount());
}

// The names a save is never made under: unsafe ones, paths that do not fit, a stopped saver.
TEST_F(SnapshotSaverTest, UnsafeNamesLongPathsAndAStoppedSaverSaveNothing) {
    LogCapture log;
    PVENC_FRAME_T frame = makeTestFrame(100, 3);
    const std::string tooLong(SnapshotSaver::PATH_SIZE, 'x');
    for (const std::string& name : {std::string("../x.jpg"), std::string("a/b.jpg"),
                                    std::string("."), std::string(".."), tooLong}) {
        EXPECT_FALSE(saver.submit(folder, name, frame)) << name;
    }
    // Said, once for the five (coalesced), with the count left to the next report.
    EXPECT_EQ(5u, saver.getRefusedCount(SnapshotSaver::CAUSE_BAD_NAME));
    EXPECT_EQ(1, log.countContaining("snapshots are not being saved: the name is refused"));
    EXPECT_EQ(1, log.countContaining("(last " + folder + "/../x.jpg; 1 saves refused"));
    saver.stop();
    EXPECT_FALSE(saver.submit(folder, "late.jpg", frame));
    EXPECT_TRUE(namesIn(dir.path()).empty());
    EXPECT_EQ(1, frame.useCount());
}

// At the process's descriptor limit the save cannot open its file: nothing is saved, and the
// warning says why (the answer does not wait for the card, so the log is where it shows).
TEST_F(SnapshotSaverTest, SaveWithoutAFreeDescriptorIsSaid) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "UndefinedBehaviorSanitizer's vptr check opens a pipe on a type-cache miss; "
                    "with no descriptor free that fails and is reported as an invalid object";
#endif
    LogCapture log;
    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    const int lowest = dup(0);  // the lowest free descriptor: the limit leaves none free
    ASSERT_GE(lowest, 0);
    close(lowest);
    struct rlimit none = old;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &none));
    PVENC_FRAME_T frame = makeTestFrame(100, 3);
    const bool handed = saver.submit(folder, "n.jpg", frame);
    const bool idle = saver.waitIdle(5000);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old));
    ASSERT_TRUE(handed);
    ASSERT_TRUE(idle);
    EXPECT_TRUE(namesIn(dir.path()).empty());
    EXPECT_EQ(1u, saver.getRefusedCount(SnapshotSaver::CAUSE_NO_DESCRIPTOR));
    EXPECT_EQ(1, log.countContaining("snapshots are not being saved: no descriptor free: " +
                                     std::string(strerror(EMFILE))));
}

TEST(SnapshotSaverReserveTest, ReserveIsTheLargerOfItsTwoSettings) {
    struct Row {
        u64 minBytes;
        u32 percent;
        u64 total;
        u64 reserve;
    };
    const u64 MiB = 1024 * 1024;
    const Row rows[] = {
        {8 * MiB, 5, 64 * MiB, 8 * MiB},        // a small card: the bytes
        {8 * MiB, 5, 32768 * MiB, 1717986918},  // a 32 GiB card: 5 %
        {0, 0, 64 * MiB, 0},
        {0, 100, 64 * MiB, 64 * MiB},
        {MiB, 5, 0, MiB},
        {0, 5, ~0ULL, ~0ULL / 100 * 5 + (~0ULL % 100) * 5 / 100},  // no overflow
    };
    for (const Row& r : rows) {
        SnapshotSaver saver;
        saver.setReserve(r.minBytes, r.percent);
        EXPECT_EQ(r.reserve, saver.reserveFor(r.total))
            << r.minBytes << " " << r.percent << " " << r.total;
    }
}

// A small card of its own (a tmpfs in a mount namespace private to this thread; the saver's
// thread is made afterwards, so it sees it too): saves are made while they leave the reserve
// free, refused once they would not, reported once at warning level with the count.
TEST(SnapshotSaverReserveTest, SaveThatWouldEatIntoTheReserveIsNotMade) {
    TempDir dir;
    const std::string card = dir.path() + "/card";
    ASSERT_EQ(0, mkdir(card.c_str(), 0755));
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", card.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "no small file system of its own: " << strerror(errno);
    }
    quietLogger(LOG_FLAG_FUNC, LOG_DEBUG);
    LogCapture log;
    {
        ControlledSaver saver;
        saver.setReserve(512 * 1024, 0);
        ASSERT_EQ(RET_SUCCESS, saver.start(card));
        u32 made = 0;
        for (u8 i = 0; i < 12; ++i) {
            PVENC_FRAME_T frame = makeTestFrame(100 * 1024, i);
            ASSERT_TRUE(saver.submit(card, "s" + std::to_string(i) + ".jpg", frame));
            ASSERT_TRUE(saver.waitIdle(5000));
            struct statvfs st;
            ASSERT_EQ(0, statvfs(card.c_str(), &st));
            EXPECT_GE(static_cast<u64>(st.f_bavail) * st.f_frsize, 512u * 1024) << i;
            made = saver.getSavedCount();
        }
        EXPECT_GE(made, 3u);
        EXPECT_LE(made, 5u);
        EXPECT_EQ(12u, made + saver.getRefusedCount());
        EXPECT_EQ(made, namesIn(card).size());
        EXPECT_EQ(0u, temporaryFiles(card));
        saver.stop();
    }
    // Every refusal says so at level 7; the warning comes once, for the first.
    EXPECT_EQ(12 - static_cast<int>(namesIn(card).size()),
              log.countContaining("TF-Card has no enough space !!!"));
    EXPECT_EQ(1, log.countContaining("snapshots are not being saved: ", "are kept free"));
    umount(card.c_str());
    quietLogger();
}

// At start, the temporary files of an earlier process go; nothing else in the folder does.
TEST(SnapshotSaverSweepTest, StartRemovesOnlyTemporaryFilesOfItsOwnForm) {
    quietLogger();
    TempDir dir;
    const std::string digits(SnapshotSaver::PATH_SIZE, '7');
    struct Row {
        std::string name;
        bool folder;
        bool removed;
    };
    const std::vector<Row> rows = {
        {".123." + digits + ".part", false, true},
        {".9." + std::string(SnapshotSaver::PATH_SIZE, '0') + ".part", false, true},
        {".123." + digits.substr(1) + ".part", false, false},  // one digit short
        {".123." + digits + "7.part", false, false},           // one digit more
        {".123." + digits + ".part.jpg", false, false},
        {"." + digits + ".part", false, false},  // no process id
        {".12a." + digits + ".part", false, false},
        {"photo.jpg", false, false},
        {".1.part", false, false},
        {".5." + digits + ".part", true, false},  // a folder of that name stays
    };
    for (const Row& r : rows) {
        const std::string path = dir.path() + "/" + r.name;
        if (r.folder) {
            ASSERT_EQ(0, mkdir(path.c_str(), 0755));
        } else {
            ASSERT_TRUE(writeFile(path, "x"));
        }
        EXPECT_EQ(r.removed, SnapshotSaver::isTemporaryName(r.name.c_str()) && !r.folder) << r.name;
    }
    SnapshotSaver saver;
    ASSERT_EQ(RET_SUCCESS, saver.start(dir.path() + "/"));
    saver.stop();
    for (const Row& r : rows) {
        struct stat st;
        EXPECT_EQ(!r.removed, lstat((dir.path() + "/" + r.name).c_str(), &st) == 0) << r.name;
    }
}

}  // namespace
