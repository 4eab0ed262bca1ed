#include "LogFile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "EventBus.h"
#include "Log.h"
#include "Utils.h"

LogFile* LogFile::getInstance() {
    static LogFile s_file;
    return &s_file;
}

// The bus is made first so that it outlives this singleton, whose destruction unsubscribes.
LogFile::LogFile() {
    EventBus<LogEvent>::getInstance();
}

LogFile::~LogFile() {
    close();
}

int LogFile::open(const std::string& name, u32 maxSizeKiB, u32 maxFiles) {
    if (name.empty()) return 1;
    int created = 0;
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_strName = name;
        m_nMaxSize = maxSizeKiB;
        m_nMaxFiles = maxFiles;
        // The sequence goes on from the highest a file of an earlier run carries.
        m_nSeq = highestSequence();
        // A first file that cannot be created is reported (1), but the lines are subscribed
        // all the same: they are counted, and the rotation tries again (onLogEvent).
        created = createFile();
        if (m_bSubscribed) return created;
        m_bSubscribed = true;
    }
    EventBus<LogEvent>::getInstance()->subscribe(this, &LogFile::onLogEvent);
    return created;
}

int LogFile::close() {
    bool subscribed;
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_file.close();
        m_bOpen = false;
        m_strPath.clear();
        subscribed = m_bSubscribed;
        m_bSubscribed = false;
    }
    // Outside m_mtx: unsubscribe waits for calls of onLogEvent running on other threads.
    if (subscribed) EventBus<LogEvent>::getInstance()->unsubscribe(this, &LogFile::onLogEvent);
    return 0;
}

std::string LogFile::currentPath() {
    std::lock_guard<std::mutex> lk(m_mtx);
    return m_strPath;
}

int LogFile::createFile() {
    m_file.close();
    m_bOpen = false;
    // The creation time as in every name, then the creation sequence of this service: the
    // order of the files, which the pruning keeps to, whatever the clock said.
    ++m_nSeq;
    std::string path = m_strName + "." + getTimeString(1) + "." + std::to_string(m_nSeq);
    // Counted from here whether or not the file opens: the bytes of lines that cannot be
    // written bring on the next attempt as the bytes of a written file bring on the rotation.
    m_nSize = 0;
    printf("create log file:%s\n", path.c_str());
    if (m_file.open(path.c_str(), FILE_MODE_CREATE | 4 | FILE_MODE_WRITE) != 0) {
        const int err = errno;
        fprintf(stderr, "create log file:%s failed:%s\n", path.c_str(), strerror(err));
        m_strPath.clear();
        return 1;
    }
    m_bOpen = true;
    m_strPath = path;
    prune();
    return 0;
}

namespace {

const size_t kTimeTextLen = 19;  // "%04d-%02d-%02d_%02d:%02d:%02d"

}  // namespace

bool LogFile::parseSequence(const std::string& rest, u64& seq) {
    // ".<time>.<sequence>"
    seq = 0;
    if (rest.size() < kTimeTextLen + 3 || rest[0] != '.' || rest[kTimeTextLen + 1] != '.') {
        return false;
    }
    if (rest.find('.', 1) != kTimeTextLen + 1) return false;
    u64 value = 0;
    for (size_t i = kTimeTextLen + 2; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c < '0' || c > '9' || value > (~0ULL - 9) / 10) return false;
        value = value * 10 + static_cast<u64>(c - '0');
    }
    if (value == 0) return false;
    seq = value;
    return true;
}

std::vector<LogFile::Entry> LogFile::listFiles() const {
    std::string dir = ".";
    std::string prefix = m_strName;
    size_t slash = m_strName.rfind('/');
    if (slash != std::string::npos) {
        dir = (slash == 0) ? "/" : m_strName.substr(0, slash);
        prefix = m_strName.substr(slash + 1);
    }
    std::vector<Entry> entries;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return entries;
    while (struct dirent* e = readdir(d)) {
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string path = (dir == "/") ? "/" + std::string(e->d_name) : dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        Entry entry{path, 0, st.st_mtim};
        parseSequence(std::string(e->d_name + prefix.size()), entry.seq);
        entries.push_back(entry);
    }
    closedir(d);
    return entries;
}

u64 LogFile::highestSequence() const {
    u64 highest = 0;
    for (const Entry& e : listFiles()) highest = e.seq > highest ? e.seq : highest;
    return highest;
}

// Keeps the m_nMaxFiles newest files whose path begins with the base name and removes the
// rest. Newest is the order of creation, told by the sequence number in the name, never the
// clock: a clock stepped back or forward cannot make the current history look old. Files
// without a sequence (of an older version of the service, or foreign) are older than any with
// one, and among themselves ordered by modification time. The directory is read directly: the
// names are never handed to a shell.
void LogFile::prune() {
    std::vector<Entry> entries = listFiles();
    if (entries.size() <= m_nMaxFiles) return;
    // Newest first; equal times in name order, as a time-sorted listing gives them.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.seq != b.seq) return a.seq > b.seq;
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
        if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
        return a.path < b.path;
    });
    for (size_t i = m_nMaxFiles; i < entries.size(); ++i) {
        // The file being written is the newest; never remove it.
        if (entries[i].path == m_strPath) continue;
        unlink(entries[i].path.c_str());
    }
}

int LogFile::onLogEvent(Event& event) {
    LogEvent line = static_cast<LogEvent&>(event);
    std::lock_guard<std::mutex> lk(m_mtx);
    if (!m_bSubscribed || line.m_pBuf.get() == nullptr) return 0;
    if (m_bOpen) {
        m_nSize += m_file.write(line.m_pBuf.get(), line.m_nLen);
        m_file.flush();
    } else {
        m_nSize += line.m_nLen;  // not written: the file could not be created
    }
    // The file is created empty and written only here, so the count of bytes written is its
    // size; this spares two seeks per line.
    if (m_nSize >= static_cast<u64>(m_nMaxSize) * 1024) createFile();
    return 0;
}
