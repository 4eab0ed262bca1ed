// Helpers for serial-link tests: a pseudo-terminal pair standing in for the controller's line,
// a fake controller thread on the master side that records what arrives and answers lines, a
// temporary directory that can be the working directory, and a capture of stdout or stderr.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"

// A pseudo-terminal; the slave path is what the code under test opens.
class PtyPair {
public:
    PtyPair() {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0) {
            m_why = std::string("posix_openpt: ") + strerror(errno);
            return;
        }
        if (grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
            m_why = std::string("grantpt/unlockpt: ") + strerror(errno);
            return;
        }
        const char* name = ptsname(m_master);
        if (name != nullptr) m_slave = name;
        // Held open so that the line stays up while the code under test reopens the slave.
        m_slaveKeep = open(m_slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_slaveKeep < 0) m_why = "open of " + m_slave + ": " + strerror(errno);
    }
    ~PtyPair() {
        if (m_slaveKeep >= 0) close(m_slaveKeep);
        if (m_master >= 0) close(m_master);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return m_master >= 0 && !m_slave.empty() && m_slaveKeep >= 0; }
    // Why the pair could not be made (a chroot without /dev/pts), with the errno text.
    std::string why() const { return "no pseudo-terminal: " + m_why; }
    int master() const { return m_master; }
    const std::string& slave() const { return m_slave; }

    // What arrives at the master within timeoutMs, at most max bytes.
    std::string readMaster(size_t max, int timeoutMs) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got.size() < max) {
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  end - std::chrono::steady_clock::now())
                                                  .count());
            if (left <= 0) break;
            struct pollfd p = {m_master, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) break;
            char buf[4096];
            ssize_t n = read(m_master, buf, std::min(sizeof(buf), max - got.size()));
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

private:
    int m_master = -1;
    int m_slaveKeep = -1;
    std::string m_slave;
    std::string m_why;
};

// Reads the master side on its own thread, keeps every byte, splits the stream into lines at
// "\n" and answers each line with what the reply function returns (nothing for "").
class FakeController {
public:
    using ReplyFn = std::function<std::string(const std::string& line)>;

    explicit FakeController(int master) : m_master(master) {
        m_thread = std::thread([this] { run(); });
    }
    ~FakeController() { stop(); }
    FakeController(const FakeController&) = delete;
    FakeController& operator=(const FakeController&) = delete;

    void stop() {
        m_bStop.store(true);
        if (m_thread.joinable()) m_thread.join();
    }
    void setReply(ReplyFn fn) {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_reply = std::move(fn);
    }
    // Sends text to the code under test unasked.
    void say(const std::string& text) {
        std::lock_guard<std::mutex> lk(m_writeMtx);
        writeAll(text);
    }

    std::string raw() {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_raw;
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_lines;
    }
    size_t lineCount() {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_lines.size();
    }
    // Lines that are not empty, in arrival order.
    std::vector<std::string> textLines() {
        std::vector<std::string> out;
        for (const std::string& l : lines()) {
            if (!l.empty()) out.push_back(l);
        }
        return out;
    }
    bool waitRaw(size_t bytes, int timeoutMs = 5000) {
        return waitFor([&] { return raw().size() >= bytes; }, timeoutMs);
    }
    bool waitTextLines(size_t n, int timeoutMs = 5000) {
        return waitFor([&] { return textLines().size() >= n; }, timeoutMs);
    }

private:
    void run() {
        std::string partial;
        while (!m_bStop.load()) {
            struct pollfd p = {m_master, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            char buf[4096];
            ssize_t n = read(m_master, buf, sizeof(buf));
            if (n <= 0) continue;
            std::vector<std::string> complete;
            ReplyFn reply;
            {
                std::lock_guard<std::mutex> lk(m_mtx);
                m_raw.append(buf, static_cast<size_t>(n));
                partial.append(buf, static_cast<size_t>(n));
                size_t pos;
                while ((pos = partial.find('\n')) != std::string::npos) {
                    complete.push_back(partial.substr(0, pos));
                    partial.erase(0, pos + 1);
                }
                for (const std::string& l : complete) m_lines.push_back(l);
                reply = m_reply;
            }
            if (!reply) continue;
            for (const std::string& l : complete) {
                const std::string answer = reply(l);
                if (!answer.empty()) say(answer);
            }
        }
    }
    void writeAll(const std::string& text) {
        size_t done = 0;
        for (int i = 0; i < 1000 && done < text.size(); ++i) {
            ssize_t n = write(m_master, text.data() + done, text.size() - done);
            if (n > 0) done += static_cast<size_t>(n);
        }
    }

    int m_master;
    std::atomic<bool> m_bStop{false};
    std::mutex m_mtx;  // guards the recorded bytes and lines and the reply function
    std::mutex m_writeMtx;
    std::string m_raw;
    std::vector<std::string> m_lines;
    ReplyFn m_reply;
    std::thread m_thread;
};

// A fresh directory under /tmp, removed with its contents.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/serialtestXXXXXX";
        if (mkdtemp(tmpl) != nullptr) m_path = tmpl;
    }
    ~TempDir() {
        if (!m_path.empty()) {
            const std::string cmd = "rm -rf '" + m_path + "'";
            if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", m_path.c_str());
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Makes a directory the working directory for a scope.
class CwdGuard {
public:
    explicit CwdGuard(const std::string& dir) {
        char buf[4096];
        if (getcwd(buf, sizeof(buf)) != nullptr) m_saved = buf;
        m_ok = chdir(dir.c_str()) == 0;
    }
    ~CwdGuard() {
        if (!m_saved.empty() && chdir(m_saved.c_str()) != 0) perror("chdir back");
    }
    bool ok() const { return m_ok; }

private:
    std::string m_saved;
    bool m_ok = false;
};

inline std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool fileExists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Redirects descriptor 1 or 2 into a file for a scope; text() may be read while it lasts.
class OutputCapture {
public:
    explicit OutputCapture(int fd) : m_fd(fd) {
        char tmpl[] = "/tmp/outcaptureXXXXXX";
        int file = mkstemp(tmpl);
        m_path = tmpl;
        flushStream();
        m_saved = dup(m_fd);
        dup2(file, m_fd);
        close(file);
    }
    ~OutputCapture() {
        flushStream();
        dup2(m_saved, m_fd);
        close(m_saved);
        unlink(m_path.c_str());
    }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    std::string text() {
        flushStream();
        return readWholeFile(m_path);
    }
    bool waitText(const std::string& part, int timeoutMs = 5000) {
        return waitFor([&] { return text().find(part) != std::string::npos; }, timeoutMs);
    }

private:
    void flushStream() { fflush(m_fd == 1 ? stdout : stderr); }

    int m_fd;
    int m_saved = -1;
    std::string m_path;
};
