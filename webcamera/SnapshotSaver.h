// Writes snapshot pictures to the SD card on a thread of its own ("snapsaver"), so that the
// capture thread, which answers /snap, never waits for the card: it only hands over a share
// of the frame record it answered (submit), which takes the saver's mutex for a few compares
// and never a system call. submit() may be called from any thread; start() and stop() from
// the owner's thread (the camera server's owner); everything that touches the card runs on
// "snapsaver". m_mtx guards m_jobs, m_nJobs, m_bRunning, m_bBusy, m_busyPath, m_nDone, the
// counters and the reports.
//
// Bounded: at most MAX_WAITING saves wait. A picture for a name that already waits replaces
// the waiting one (the newest picture wins, the older one is never written); a picture for
// another name while MAX_WAITING wait is dropped, counted and reported (see below). The
// waiting saves never grow with the card's slowness.
//
// Each save is whole or nothing: the picture is written under a hidden temporary name beside
// the final one (".<pid>.<counter of PATH_SIZE digits>.part", a name no snapshot can have),
// synced, closed and renamed over the final name, so after a power cut the name holds the
// previous picture or the new one, never a part. A save that cannot complete removes its
// temporary file. start() removes temporary files of that form left in the folder by an
// earlier process (a stop during a save, a power cut); nothing else in the folder is touched.
//
// Free-space reserve: a save that would leave less than the reserve free on the card is not
// made (the card also holds the web UI and the print jobs). The reserve is the larger of
// reserve bytes and reserve percent of the card, by default DEFAULT_RESERVE_MIB MiB and
// DEFAULT_RESERVE_PERCENT % (settable with setReserve; the entry reads the environment).
//
// Every save that is not made is said, whatever its cause (Cause: no folder, as with no card
// inserted; a read-only or unwritable folder; a refused name; no descriptor free; no room on
// the card; any other failure of the card), in one warning line per cause, "snapshots are not
// being saved: <why> (last <path>; <n> saves refused since the last report)": at once for the
// first and then at most once per REPORT_INTERVAL_MS with the count since the last and the
// last name. The answer to the client is sent all the same (the responder does not wait for
// the card).
//
// A card mounted after start, or a folder made again: the first save into a folder other than
// the one swept (another device or inode) sweeps it first, so the temporary files an earlier
// process left on that card go too.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MonotonicCond.h"
#include "SafePointer.h"
#include "Types.h"
#include "VideoFrame.h"

class SnapshotSaver {
public:
    static constexpr u32 MAX_WAITING = 4;              // saves waiting for the card at most
    static constexpr u32 PATH_SIZE = 128;              // buffer of a saved file's path
    static constexpr u64 DEFAULT_RESERVE_MIB = 8;      // free space a save must leave, at least
    static constexpr u32 DEFAULT_RESERVE_PERCENT = 5;  // ... or this share of the card
    static constexpr i64 REPORT_INTERVAL_MS = 60000;   // a repeating report at most this often

    SnapshotSaver();
    // Stops the thread (the waiting saves are written first). A subclass that overrides the
    // file operations below stops it in its own destructor.
    virtual ~SnapshotSaver();
    SnapshotSaver(const SnapshotSaver&) = delete;
    SnapshotSaver& operator=(const SnapshotSaver&) = delete;

    // Owner's thread: removes the temporary files of earlier processes from dir (sweep) and
    // starts the thread. 0, or 1 when the thread cannot be created. Started twice: 0.
    RET_E start(const std::string& dir);
    // Owner's thread: writes the saves that wait, then ends the thread. Saves handed over
    // afterwards are dropped (counted like a full queue).
    void stop();

    // Any thread: hands over the save of frame's payload under dir/name, where dir is the
    // snapshot folder ("%s/%s", in a PATH_SIZE buffer). Never waits for the card. false when
    // nothing will be saved: an unsafe name ('/' in it, "." or ".."), a path that does not
    // fit, the saver not running, or MAX_WAITING other saves waiting (then reported).
    bool submit(const std::string& dir, const std::string& name, const PVENC_FRAME_T& frame);

    // Any thread: waits up to timeoutMs until every save handed over before the call is done
    // (written, refused or failed); false on time-out.
    bool waitIdle(int timeoutMs);

    // Owner's thread, before start: the free space a save must leave is the larger of minBytes
    // and percent % of the card.
    void setReserve(u64 minBytes, u32 percent);
    // The reserve for a card of total bytes.
    u64 reserveFor(u64 totalBytes) const;

    // Removes from dir every regular file whose name is of the temporary form above; returns
    // how many were removed. Any thread.
    static u32 sweep(const std::string& dir);
    // Whether name is of the temporary form (".<digits>.<PATH_SIZE digits>.part").
    static bool isTemporaryName(const char* name);

    // What a save that is not made was refused for; one report line each (see above).
    enum Cause {
        CAUSE_NO_FOLDER,
        CAUSE_NOT_WRITABLE,
        CAUSE_BAD_NAME,
        CAUSE_NO_DESCRIPTOR,
        CAUSE_NO_ROOM,
        CAUSE_FAILED,
        CAUSE_COUNT
    };

    // Any thread: the paths of the saves not yet written (the one being written first, then
    // those waiting), for the report of a stop that cannot wait for them.
    std::vector<std::string> undoneSaves();

    // Counters since start, for tests and reports. Any thread.
    u32 getSavedCount();
    u32 getRefusedCount();
    u32 getDroppedCount();
    // Saves not made for cause (dropped ones aside).
    u32 getRefusedCount(Cause cause);

protected:
    // The file operations of a save that a slow or failing card shows in: fsync and close of
    // the temporary file ("snapsaver"). Tests override them.
    virtual int syncFile(int fd);
    virtual int closeFile(int fd);

private:
    struct Job {
        char path[PATH_SIZE] = {};  // "%s/%s" of folder and name
        u32 dirLen = 0;             // the folder's part of path, without the separator
        PVENC_FRAME_T frame;        // a share of the answered record
    };
    // A line that repeats: the first at once, then one at most per REPORT_INTERVAL_MS with the
    // count of occurrences since the last line. Guarded by m_mtx.
    struct Report {
        i64 lastMs = -1;  // monotonic ms of the last line; -1 before the first
        u32 unreported = 0;
    };

    void run();
    // "snapsaver": writes one picture, whole or not at all.
    void save(const Job& job);
    // The space left after a save of len bytes would be below the reserve; the free space and
    // the reserve of the card in freeBytes and reserve. false when the card cannot be asked.
    bool belowReserve(const Job& job, u32 len, u64& freeBytes, u64& reserve);
    // A save not made for cause; reported at warning level (rate-limited per cause).
    void reportRefused(Cause cause, const char* why, const char* path);
    // The same with the cause and text of err (errno of the failing call).
    void reportErrno(int err, const char* path);
    // "snapsaver": sweeps the folder of job when it is not the one swept last (see above).
    void sweepNewFolder(const std::string& dir);
    // Whether the report r is due at nowMs (m_mtx held); counts the occurrence when it is not.
    static bool reportDue(Report& r, i64 nowMs, u32& count);

    std::mutex m_mtx;
    std::condition_variable m_cvWork;  // a job arrived, or stop
    MonotonicCond m_cvIdle;            // a job was done
    Job m_jobs[MAX_WAITING];           // m_jobs[0 .. m_nJobs) wait, oldest first
    u32 m_nJobs = 0;
    bool m_bRunning = false;
    bool m_bStopping = false;
    bool m_bBusy = false;  // "snapsaver" is saving a job it took out of m_jobs
    u64 m_nHanded = 0;     // jobs accepted (a replaced job counts as done)
    u64 m_nDone = 0;       // jobs finished or replaced
    u32 m_nSaved = 0;
    u32 m_nRefused = 0;
    u32 m_nDropped = 0;
    Report m_reports[CAUSE_COUNT];
    u32 m_nRefusedBy[CAUSE_COUNT] = {};
    Report m_dropReport;
    char m_busyPath[PATH_SIZE] = {};  // the save being written ("" when none)
    // The folder swept last (start, or the saver's first save into it): "snapsaver" only
    // after start.
    bool m_bSwept = false;
    u64 m_nSweptDev = 0;
    u64 m_nSweptIno = 0;
    u64 m_nReserveMin = DEFAULT_RESERVE_MIB * 1024 * 1024;  // owner's thread before start
    u32 m_nReservePercent = DEFAULT_RESERVE_PERCENT;
    std::thread m_thread;
};
