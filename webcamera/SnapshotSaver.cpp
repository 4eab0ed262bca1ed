#define LOG_TAG "webcamera/SnapshotSaver"

#include "SnapshotSaver.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "Log.h"

namespace {

// Numbers the temporary files of this process, so that two saves never share one.
std::atomic<u32> g_nTempCounter{0};

i64 nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Writes all len bytes, going on after short writes and interrupted calls.
bool writeAll(int fd, const u8* data, u32 len) {
    while (len > 0) {
        const ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<u32>(n);
    }
    return true;
}

bool isNoSpace(int err) {
    return err == ENOSPC || err == EDQUOT;
}

// The level-7 line of a save that found no room on the card, under the name of the snapshot
// responder's frame callback, whose step the save is.
void logNoSpace(const char* path) {
    Log::print("webcamera/HttpSnapClient", __LINE__, "onSnapFrameEvent", LOG_DEBUG,
               "Save %s : TF-Card has no enough space !!!\n", path);
}

// Skips a run of decimal digits; the number skipped in count.
const char* skipDigits(const char* p, u32& count) {
    count = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        ++p;
        ++count;
    }
    return p;
}

}  // namespace

SnapshotSaver::SnapshotSaver() = default;

SnapshotSaver::~SnapshotSaver() {
    stop();
}

void SnapshotSaver::setReserve(u64 minBytes, u32 percent) {
    std::lock_guard<std::mutex> lk(m_mtx);
    m_nReserveMin = minBytes;
    m_nReservePercent = percent > 100 ? 100 : percent;
}

u64 SnapshotSaver::reserveFor(u64 totalBytes) const {
    const u64 share =
        totalBytes / 100 * m_nReservePercent + totalBytes % 100 * m_nReservePercent / 100;
    return share > m_nReserveMin ? share : m_nReserveMin;
}

RET_E SnapshotSaver::start(const std::string& dir) {
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        if (m_bRunning) return RET_SUCCESS;
    }
    const u32 removed = sweep(dir);
    if (removed > 0) LOGW("removed %u unfinished snapshot files from %s\n", removed, dir.c_str());
    struct stat st;
    m_bSwept = stat(dir.c_str(), &st) == 0;
    m_nSweptDev = m_bSwept ? static_cast<u64>(st.st_dev) : 0;
    m_nSweptIno = m_bSwept ? static_cast<u64>(st.st_ino) : 0;
    try {
        m_thread = std::thread(&SnapshotSaver::run, this);
    } catch (const std::system_error& e) {
        LOGE("snapshot saver thread was not created: %s\n", e.what());
        return RET_FAILED;
    }
    std::lock_guard<std::mutex> lk(m_mtx);
    m_bRunning = true;
    m_bStopping = false;
    return RET_SUCCESS;
}

void SnapshotSaver::stop() {
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        if (!m_thread.joinable()) return;
        m_bStopping = true;
    }
    m_cvWork.notify_all();
    m_thread.join();
    std::lock_guard<std::mutex> lk(m_mtx);
    m_bRunning = false;
    m_bStopping = false;
}

bool SnapshotSaver::submit(const std::string& dir, const std::string& name,
                           const PVENC_FRAME_T& frame) {
    if (frame.isEmpty()) return false;
    Job job;
    // A path that does not fit is not saved: never under a cut name.
    const int n = snprintf(job.path, sizeof(job.path), "%s/%s", dir.c_str(), name.c_str());
    if (name.find('/') != std::string::npos || name == "." || name == ".." || n < 0 ||
        static_cast<u32>(n) >= sizeof(job.path)) {
        // The path as far as it fits: the line says which name it was.
        reportRefused(CAUSE_BAD_NAME, "the name is refused ('/' in it, \".\", \"..\" or too long)",
                      job.path);
        return false;
    }
    job.dirLen = static_cast<u32>(dir.size());
    job.frame = frame;

    PVENC_FRAME_T replaced;  // released after the lock
    u32 dropped = 0;
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        if (!m_bRunning || m_bStopping) {
            ++m_nDropped;
            return false;
        }
        for (u32 i = 0; i < m_nJobs; ++i) {
            if (strcmp(m_jobs[i].path, job.path) == 0) {
                // The newest picture wins: the waiting one for this name is never written.
                replaced = m_jobs[i].frame;
                m_jobs[i].frame = frame;
                ++m_nHanded;
                ++m_nDone;
                return true;
            }
        }
        if (m_nJobs < MAX_WAITING) {
            m_jobs[m_nJobs++] = std::move(job);
            ++m_nHanded;
            m_cvWork.notify_one();
            return true;
        }
        ++m_nDropped;
        if (!reportDue(m_dropReport, nowMs(), dropped)) return false;
    }
    LOGW(
        "snapshot %s dropped: %u saves already wait for the card (%u dropped since the last "
        "report)\n",
        job.path, MAX_WAITING, dropped);
    return false;
}

bool SnapshotSaver::waitIdle(int timeoutMs) {
    std::unique_lock<std::mutex> lk(m_mtx);
    const u64 target = m_nHanded;
    return m_cvIdle.waitFor(lk, timeoutMs, [&] { return m_nDone >= target; });
}

u32 SnapshotSaver::getSavedCount() {
    std::lock_guard<std::mutex> lk(m_mtx);
    return m_nSaved;
}

u32 SnapshotSaver::getRefusedCount() {
    std::lock_guard<std::mutex> lk(m_mtx);
    return m_nRefused;
}

u32 SnapshotSaver::getRefusedCount(Cause cause) {
    std::lock_guard<std::mutex> lk(m_mtx);
    return cause < CAUSE_COUNT ? m_nRefusedBy[cause] : 0;
}

std::vector<std::string> SnapshotSaver::undoneSaves() {
    std::vector<std::string> paths;
    std::lock_guard<std::mutex> lk(m_mtx);
    if (m_bBusy && m_busyPath[0] != '\0') paths.emplace_back(m_busyPath);
    for (u32 i = 0; i < m_nJobs; ++i) paths.emplace_back(m_jobs[i].path);
    return paths;
}

u32 SnapshotSaver::getDroppedCount() {
    std::lock_guard<std::mutex> lk(m_mtx);
    return m_nDropped;
}

void SnapshotSaver::run() {
    pthread_setname_np(pthread_self(), "snapsaver");
    std::unique_lock<std::mutex> lk(m_mtx);
    for (;;) {
        m_cvWork.wait(lk, [&] { return m_nJobs > 0 || m_bStopping; });
        if (m_nJobs == 0) break;  // stopping, and every waiting save is written
        // Moved, not copied: the slots behind the last job are left empty.
        Job job = std::move(m_jobs[0]);
        for (u32 i = 1; i < m_nJobs; ++i) m_jobs[i - 1] = std::move(m_jobs[i]);
        --m_nJobs;
        m_bBusy = true;
        memcpy(m_busyPath, job.path, sizeof(m_busyPath));
        lk.unlock();
        save(job);
        {
            PVENC_FRAME_T done(std::move(job.frame));  // the share goes back outside the lock
        }
        lk.lock();
        m_bBusy = false;
        m_busyPath[0] = '\0';
        ++m_nDone;
        m_cvIdle.notifyAll();
    }
}

bool SnapshotSaver::belowReserve(const Job& job, u32 len, u64& freeBytes, u64& reserve) {
    const std::string dir(job.path, job.dirLen);
    struct statvfs st;
    if (statvfs(dir.c_str(), &st) != 0) return false;  // unknown: the write itself will tell
    const u64 unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    freeBytes = static_cast<u64>(st.f_bavail) * unit;
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        reserve = reserveFor(static_cast<u64>(st.f_blocks) * unit);
    }
    // The file takes whole blocks of the card.
    const u64 blocks = unit != 0 ? (static_cast<u64>(len) + unit - 1) / unit * unit : len;
    return freeBytes < reserve || freeBytes - reserve < blocks;
}

void SnapshotSaver::save(const Job& job) {
    const std::string dir(job.path, job.dirLen);
    // A missing or read-only folder (no card, or a card the kernel remounted read-only after
    // an error) skips the save, and says so.
    if (access(dir.c_str(), F_OK) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) {
            reportRefused(CAUSE_NO_FOLDER, "no snapshot folder (no card inserted?)", job.path);
        } else {
            reportErrno(err, job.path);
        }
        return;
    }
    if (access(dir.c_str(), W_OK) != 0) {
        const int err = errno;
        char why[96];
        snprintf(why, sizeof(why), "the snapshot folder is not writable: %s", strerror(err));
        reportRefused(CAUSE_NOT_WRITABLE, why, job.path);
        return;
    }
    sweepNewFolder(dir);
    const VENC_FRAME_T& frame = *job.frame.get();

    u64 freeBytes = 0;
    u64 reserve = 0;
    if (belowReserve(job, frame.length, freeBytes, reserve)) {
        char why[96];
        snprintf(why, sizeof(why), "%llu bytes free on the card, %llu are kept free",
                 static_cast<unsigned long long>(freeBytes),
                 static_cast<unsigned long long>(reserve));
        logNoSpace(job.path);
        reportRefused(CAUSE_NO_ROOM, why, job.path);
        return;
    }

    char temp[PATH_SIZE + PATH_SIZE + 32];
    const int t = snprintf(temp, sizeof(temp), "%.*s/.%d.%0*u.part", static_cast<int>(job.dirLen),
                           job.path, static_cast<int>(getpid()), static_cast<int>(PATH_SIZE),
                           g_nTempCounter.fetch_add(1));
    if (t < 0 || static_cast<u32>(t) >= sizeof(temp)) {
        reportRefused(CAUSE_BAD_NAME, "the temporary name does not fit", job.path);
        return;
    }

    const int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        // A card without room for one more entry is reported like one without room for data.
        const int err = errno;
        if (isNoSpace(err)) logNoSpace(job.path);
        reportErrno(err, job.path);
        return;
    }
    // A full card may show only when the data reaches it: the sync and the close count too.
    // The sync also keeps a power cut from leaving the renamed name without its data.
    bool whole = writeAll(fd, frame.payload(), frame.length) && syncFile(fd) == 0;
    int err = whole ? 0 : errno;
    if (closeFile(fd) != 0 && whole) {
        whole = false;
        err = errno;
    }
    if (!whole) {
        unlink(temp);
        if (err == 0 || isNoSpace(err)) {
            logNoSpace(job.path);
            reportRefused(CAUSE_NO_ROOM, err != 0 ? strerror(err) : "short write", job.path);
        } else {
            reportErrno(err, job.path);
        }
        return;
    }
    if (rename(temp, job.path) != 0) {
        err = errno;
        unlink(temp);
        if (isNoSpace(err)) logNoSpace(job.path);
        reportErrno(err, job.path);
        return;
    }
    std::lock_guard<std::mutex> lk(m_mtx);
    ++m_nSaved;
}

int SnapshotSaver::syncFile(int fd) {
    return fsync(fd);
}

int SnapshotSaver::closeFile(int fd) {
    return close(fd);
}

bool SnapshotSaver::reportDue(Report& r, i64 now, u32& count) {
    ++r.unreported;
    if (r.lastMs >= 0 && now - r.lastMs < REPORT_INTERVAL_MS) return false;
    count = r.unreported;
    r.unreported = 0;
    r.lastMs = now;
    return true;
}

void SnapshotSaver::reportErrno(int err, const char* path) {
    Cause cause = CAUSE_FAILED;
    if (isNoSpace(err)) {
        cause = CAUSE_NO_ROOM;
    } else if (err == EMFILE || err == ENFILE) {
        cause = CAUSE_NO_DESCRIPTOR;
    } else if (err == EROFS || err == EACCES || err == EPERM) {
        cause = CAUSE_NOT_WRITABLE;
    } else if (err == ENOENT || err == ENOTDIR) {
        cause = CAUSE_NO_FOLDER;
    } else if (err == ENAMETOOLONG) {
        cause = CAUSE_BAD_NAME;
    }
    char why[96];
    const char* what = "the save failed";
    if (cause == CAUSE_NO_DESCRIPTOR) what = "no descriptor free";
    if (cause == CAUSE_NOT_WRITABLE) what = "the snapshot folder is not writable";
    if (cause == CAUSE_NO_FOLDER) what = "the snapshot folder is gone";
    snprintf(why, sizeof(why), "%s: %s", what, strerror(err));
    reportRefused(cause, cause == CAUSE_NO_ROOM ? strerror(err) : why, path);
}

void SnapshotSaver::sweepNewFolder(const std::string& dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return;
    const u64 dev = static_cast<u64>(st.st_dev);
    const u64 ino = static_cast<u64>(st.st_ino);
    if (m_bSwept && dev == m_nSweptDev && ino == m_nSweptIno) return;
    m_bSwept = true;
    m_nSweptDev = dev;
    m_nSweptIno = ino;
    const u32 removed = sweep(dir);
    if (removed > 0) LOGW("removed %u unfinished snapshot files from %s\n", removed, dir.c_str());
}

void SnapshotSaver::reportRefused(Cause cause, const char* why, const char* path) {
    u32 count = 0;
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        ++m_nRefused;
        ++m_nRefusedBy[cause];
        if (!reportDue(m_reports[cause], nowMs(), count)) return;
    }
    LOGW("snapshots are not being saved: %s (last %s; %u saves refused since the last report)\n",
         why, path, count);
}

bool SnapshotSaver::isTemporaryName(const char* name) {
    if (name[0] != '.') return false;
    u32 digits = 0;
    const char* p = skipDigits(name + 1, digits);
    if (digits == 0 || *p != '.') return false;
    p = skipDigits(p + 1, digits);
    return digits == PATH_SIZE && strcmp(p, ".part") == 0;
}

u32 SnapshotSaver::sweep(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    u32 removed = 0;
    const int dfd = dirfd(d);
    for (dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
        if (!isTemporaryName(e->d_name)) continue;
        struct stat st;
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        if (unlinkat(dfd, e->d_name, 0) == 0) ++removed;
    }
    closedir(d);
    return removed;
}
