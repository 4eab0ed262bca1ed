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
    std::string path = m_strName + "." + getTimeString(1);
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

// Keeps the m_nMaxFiles newest files whose path begins with the base name and removes the
// rest. The directory is read directly: the names are never handed to a shell.
void LogFile::prune() {
    std::string dir = ".";
    std::string prefix = m_strName;
    size_t slash = m_strName.rfind('/');
    if (slash != std::string::npos) {
        dir = (slash == 0) ? "/" : m_strName.substr(0, slash);
        prefix = m_strName.substr(slash + 1);
    }
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    struct Entry {
        std::string path;
        struct timespec mtime;
    };
    std::vector<Entry> entries;
    while (struct dirent* e = readdir(d)) {
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string path = (dir == "/") ? "/" + std::string(e->d_name) : dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        entries.push_back({path, st.st_mtim});
    }
    closedir(d);
    if (entries.size() <= m_nMaxFiles) return;
    // Newest first; equal times in name order, as a time-sorted listing gives them.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
        if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
        return a.path < b.path;
    });
    for (size_t i = m_nMaxFiles; i < entries.size(); ++i) {
        // The file being written is the newest; never remove it even on a coarse clock.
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
