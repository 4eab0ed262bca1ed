// The real service, usb-camera-sim with its simulated camera, run as a child of the test in a
// network namespace and a private /tmp of the test process's own (so its fixed ports and files
// never meet a running copy or another test), and the clients the fault tests drive it with.
// One test process, one service: every test runs in its own process under ctest.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TestUtil.h"

namespace reliability {

constexpr int HTTP_PORT = 8329;
constexpr int LOG_PORT = 8001;
const std::string kRoot = "/tmp/run/mountd/mmcblk0p1/vellum-server";
const std::string kBoundary = "\r\n--boundarydonotcross\r\n";

// The service executable, opened before /tmp is replaced: a checkout under /tmp would
// otherwise vanish behind the private tmpfs. Started with fexecve.
inline int serviceExecutable() {
    // Close-on-exec: fexecve of a binary (not a script) needs the descriptor only until the
    // exec, and the service must not inherit it.
    static const int s_fd = open(CAMERA_SIM_PATH, O_RDONLY | O_CLOEXEC);
    return s_fd;
}

// The slow-card library (SlowSyncShim.cpp), opened before /tmp is replaced like the executable;
// copied into the private /tmp by slowCard().
inline int slowSyncShim() {
    static const int s_fd = open(SLOW_SYNC_SHIM_PATH, O_RDONLY | O_CLOEXEC);
    return s_fd;
}

// A network namespace with loopback up and a private tmpfs /tmp for this process and its
// children. false (with why) when the kernel refuses, e.g. without root.
inline bool isolateProcess(std::string& why) {
    if (serviceExecutable() < 0) {
        why = std::string("cannot open ") + CAMERA_SIM_PATH;
        return false;
    }
    slowSyncShim();
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        why = std::string("unshare: ") + strerror(errno);
        return false;
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "size=64m") != 0) {
        why = std::string("mount: ") + strerror(errno);
        return false;
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0) close(s);
    if (!up) why = "loopback cannot be brought up";
    return up;
}

inline void makeDirs(const std::string& path) {
    std::string p;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty()) continue;
        p += "/" + part;
        mkdir(p.c_str(), 0755);
    }
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A connected TCP client of 127.0.0.1; -1 when the connect fails.
inline int connectTo(int port, int timeoutMs = 2000) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads what arrives within timeoutMs, until the peer closes or max bytes; closed tells which.
inline std::string readFor(int fd, int timeoutMs, size_t max, bool* closed = nullptr) {
    std::string got;
    if (closed != nullptr) *closed = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < max) {
        const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              end - std::chrono::steady_clock::now())
                                              .count());
        if (left <= 0) break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        char buf[65536];
        ssize_t n = recv(fd, buf, std::min(sizeof(buf), max - got.size()), 0);
        if (n <= 0) {
            if (closed != nullptr) *closed = true;
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Reads until text has been seen count times after the bytes already in *seen, or the time
// is up; true when it was.
inline bool readUntilCount(int fd, const std::string& text, int count, int timeoutMs) {
    std::string got;
    int found = 0;
    size_t from = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (found < count && std::chrono::steady_clock::now() < end) {
        got += readFor(fd, 50, 1 << 20);
        size_t at;
        while ((at = got.find(text, from)) != std::string::npos) {
            ++found;
            from = at + text.size();
        }
        if (from > text.size()) {
            got.erase(0, from - text.size());
            from = text.size();
        }
    }
    return found >= count;
}

// A /live reader past its stream header and first frame, or -1.
inline int liveReader() {
    int fd = connectTo(HTTP_PORT);
    if (fd < 0) return -1;
    sendAll(fd, "GET /live HTTP/1.1\r\n\r\n");
    if (!readUntilCount(fd, kBoundary, 1, 5000)) {
        close(fd);
        return -1;
    }
    return fd;
}

// One whole request and what comes back until the service closes, until is seen (when not
// empty), or timeoutMs passes. The service closes after a text answer; a caller that names the
// answer's end stops as soon as it has arrived.
inline std::string request(const std::string& bytes, int timeoutMs = 5000,
                           const std::string& until = "") {
    int fd = connectTo(HTTP_PORT);
    if (fd < 0) return "";
    sendAll(fd, bytes);
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < end) {
        got += readFor(fd, 20, 1 << 24, &closed);
        if (!until.empty() && got.find(until) != std::string::npos) break;
    }
    close(fd);
    return got;
}

inline bool measureAnswers() {
    return request("GET /camera?focus=1 HTTP/1.1\r\n\r\n", 5000, "\"}").find("{\"measure\":") !=
           std::string::npos;
}

// A value from /proc/<pid>/status ("VmRSS", "Threads"); -1 when absent.
inline long procStatus(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return atol(line.c_str() + key.size() + 1);
    }
    return -1;
}

inline int countFds(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}

// Raises this process's soft descriptor limit to its hard limit (the service started after it
// inherits it); true when the limit then exceeds need.
inline bool raiseDescriptorLimit(int need) {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
        if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    }
    return lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > static_cast<rlim_t>(need);
}

// The size of a file in bytes, -1 when it cannot be read.
inline long long fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The names in a folder, without "." and "..", sorted.
inline std::vector<std::string> listFolder(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names.push_back(e->d_name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The service child: started after the test has prepared /tmp, stopped with SIGINT (its
// orderly stop, or another signal) by stop(), or killed by the destructor when a test ends
// early.
class ServiceProcess {
public:
    ~ServiceProcess() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    // The descriptor limit (RLIMIT_NOFILE, soft and hard) of the service started next; 0 leaves
    // the test's own.
    void setFileLimit(rlim_t limit) { m_fileLimit = limit; }
    // A variable of the environment of the service started next, over the test's own.
    void setEnv(const std::string& name, const std::string& value) {
        m_env.erase(
            std::remove_if(m_env.begin(), m_env.end(),
                           [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; }),
            m_env.end());
        m_env.push_back(name + "=" + value);
    }
    // Starts the executable with its output in /tmp/service.out; true once both ports accept
    // and a measurement request is answered (within timeoutMs).
    bool start(int timeoutMs = 20000) {
        // Made before the fork: the child only calls what is safe after it.
        std::vector<std::string> env = m_env;
        for (char** e = environ; *e != nullptr; ++e) {
            const char* eq = strchr(*e, '=');
            const std::string name(*e, eq != nullptr ? static_cast<size_t>(eq - *e) : strlen(*e));
            if (std::none_of(m_env.begin(), m_env.end(), [&](const std::string& own) {
                    return own.compare(0, name.size() + 1, name + "=") == 0;
                })) {
                env.push_back(*e);
            }
        }
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            if (m_fileLimit > 0) {
                struct rlimit rl = {m_fileLimit, m_fileLimit};
                if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(126);
            }
            int out = open("/tmp/service.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
                if (out > 2) close(out);
            }
            char name[] = "usb-camera-sim";
            char* argv[] = {name, nullptr};
            fexecve(serviceExecutable(), argv, envp.data());
            _exit(127);
        }
        if (m_pid < 0) return false;
        return waitFor(
            [&] {
                int fd = connectTo(LOG_PORT);
                if (fd < 0) return false;
                close(fd);
                return measureAnswers();
            },
            timeoutMs);
    }
    pid_t pid() const { return m_pid; }
    bool alive() const { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }
    void signal(int signo) const { kill(m_pid, signo); }
    // signo (SIGINT by default) and the exit status (-1 when it did not end within timeoutMs;
    // then it is killed).
    int stop(int timeoutMs = 20000, int signo = SIGINT) {
        kill(m_pid, signo);
        int status = 0;
        const bool ended =
            waitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeoutMs);
        if (!ended) return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    static std::string output() {
        std::ifstream in("/tmp/service.out");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    pid_t m_pid = -1;
    rlim_t m_fileLimit = 0;
    std::vector<std::string> m_env;  // "NAME=value" over the test's environment
};

// Makes the card of the service started next slow: every fsync and fdatasync of service waits
// syncMs first (the preloaded SlowSyncShim, copied into the private /tmp). false, with why, when
// the library cannot be installed.
inline bool slowCard(ServiceProcess& service, int syncMs, std::string& why) {
    const std::string path = "/tmp/slow-sync-shim.so";
    const int in = slowSyncShim();
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    bool copied = in >= 0 && out >= 0 && lseek(in, 0, SEEK_SET) == 0;
    char buf[65536];
    ssize_t n;
    while (copied && (n = read(in, buf, sizeof(buf))) > 0) {
        copied = write(out, buf, static_cast<size_t>(n)) == n;
    }
    if (out >= 0) close(out);
    if (!copied) {
        why = std::string("cannot copy ") + SLOW_SYNC_SHIM_PATH;
        return false;
    }
    service.setEnv("LD_PRELOAD", path);
    service.setEnv("SLOW_SYNC_MS", std::to_string(syncMs));
#if defined(__SANITIZE_ADDRESS__)
    // The address checker wants its runtime first in the list of libraries; the library in
    // front of it calls no allocator and needs none of its checks.
    const char* asan = getenv("ASAN_OPTIONS");
    service.setEnv("ASAN_OPTIONS",
                   (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                       "verify_asan_link_order=0");
#endif
    return true;
}

// How many syncs the slow card has delayed in the service's output so far; -1 when the library
// was not loaded.
inline int delayedSyncs() {
    const std::string out = ServiceProcess::output();
    if (out.find("slow-sync shim: ") == std::string::npos) return -1;
    int n = 0;
    for (size_t at = out.find("slow-sync: delayed\n"); at != std::string::npos;
         at = out.find("slow-sync: delayed\n", at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace reliability
