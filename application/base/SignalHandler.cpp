#include "SignalHandler.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "Event.h"
#include "EventBus.h"
#include "Thread.h"
#include "Utils.h"

namespace {

// The process-wide record; constant-initialised, so the handler never runs an initialiser.
struct FatalSignalState {
    std::atomic<int> count{0};  // fatal signals handled so far
    int limit = 0;
    bool restart = false;
    char** argv = nullptr;
    Time delay;
    int publishedBase = 0;  // quit events published before this installation
};

FatalSignalState& fatalState() {
    static FatalSignalState s_state;
    return s_state;
}

// Write end of the pipe to "sigquit"; -1 while there is none.
std::atomic<int> g_wakeFd{-1};

class QuitPublisher;
// The publisher, once installSignalHandler has created it; the handler reads only this.
std::atomic<QuitPublisher*> g_publisher{nullptr};

// --- async-signal-safe text helpers ---

struct Text {
    char* buf;
    u32 size;
    u32 len;
    void add(char c) {
        if (len + 1 < size) buf[len++] = c;
    }
    void add(const char* s) {
        while (*s != '\0') add(*s++);
    }
    void addUnsigned(unsigned long v, unsigned base) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[v % base];
            v /= base;
        } while (v != 0);
        while (n > 0) add(digits[--n]);
    }
    void addInt(long v) {
        if (v < 0) {
            add('-');
            addUnsigned(0UL - static_cast<unsigned long>(v), 10);
        } else {
            addUnsigned(static_cast<unsigned long>(v), 10);
        }
    }
    void finish() {
        if (size > 0) buf[len] = '\0';
    }
};

void writeAll(int fd, const char* data, u32 len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        len -= static_cast<u32>(n);
    }
}

void writeText(int fd, const char* s) {
    u32 n = 0;
    while (s[n] != '\0') ++n;
    writeAll(fd, s, n);
}

// --- the quit publisher ---

// Owns the thread "sigquit": each pass reads one byte from the wake pipe and publishes one
// SystemNeedQuitEvent. Runs on "sigquit" (publishOnce) and on the installing thread.
class QuitPublisher {
public:
    static QuitPublisher* getInstance() {
        static QuitPublisher s_publisher;
        return &s_publisher;
    }
    QuitPublisher(const QuitPublisher&) = delete;
    QuitPublisher& operator=(const QuitPublisher&) = delete;

    ~QuitPublisher() {
        g_publisher.store(nullptr);
        g_wakeFd.store(-1);
        m_bQuit.store(true);
        if (m_fds[1] >= 0) writeAll(m_fds[1], "", 1);  // ends the blocking read
        delete m_pThread;
        m_pThread = nullptr;
        if (m_fds[0] >= 0) close(m_fds[0]);
        if (m_fds[1] >= 0) close(m_fds[1]);
    }

    void start() {
        if (m_pThread != nullptr) m_pThread->start();
    }

    int publishOnce() {
        char byte;
        ssize_t n = read(m_fds[0], &byte, 1);
        if (m_bQuit.load()) return 1;
        if (n == 1) {
            SystemNeedQuitEvent event;
            EventBus<SystemNeedQuitEvent>::getInstance()->publish(event);
            m_published.fetch_add(1);
        } else if (n == 0 || errno != EINTR) {
            writeText(2, "signal wake pipe read failed\n");
            return 1;
        }
        return 0;
    }

    int published() const { return m_published.load(); }

    // Handler side: waits, bounded, until `events` quit events have been published in all.
    void waitPublished(int events) {
        if (m_pThread == nullptr) return;
        if (static_cast<int>(syscall(SYS_gettid)) == m_pThread->getTid()) return;
        struct timespec begin, now;
        clock_gettime(CLOCK_MONOTONIC, &begin);
        for (;;) {
            if (m_published.load() >= events) return;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - begin.tv_sec >= 2) return;
            struct timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
        }
    }

private:
    QuitPublisher() {
        // Created first, so they are destroyed after this object at process exit.
        EventBus<SystemNeedQuitEvent>::getInstance();
        Log::getInstance();
        if (pipe2(m_fds, O_CLOEXEC) != 0) {
            writeText(2, "signal wake pipe failed\n");
            m_fds[0] = m_fds[1] = -1;
            return;
        }
        m_pThread = new Thread(&QuitPublisher::publishOnce, this, "sigquit", 0, 0, 0, false);
        g_wakeFd.store(m_fds[1]);
    }

    int m_fds[2] = {-1, -1};           // the wake pipe: read end for "sigquit", write end
    Thread* m_pThread = nullptr;       // owned; "sigquit"
    std::atomic<bool> m_bQuit{false};  // set at destruction: the thread ends
    std::atomic<int> m_published{0};   // quit events published so far
};

// --- the handler ---

// Forks the restart process; the failing process returns at once. The children run outside
// the handler's process, single-threaded, and may do ordinary work after the second fork.
void restartProgram(char** argv, const Time& delay) {
    char command[64];
    Text cmd = {command, sizeof(command), 0};
    cmd.add("kill -9 ");
    cmd.addInt(getpid());
    cmd.finish();

    pid_t pid = fork();
    if (pid < 0) {
        writeText(2, "fork() failed\n");
        _exit(1);
    }
    if (pid > 0) return;

    // First child: leave the old process's session and descriptors behind.
    for (int fd = 3; fd < 256; ++fd) close(fd);
    if (setsid() < 0) {
        writeText(2, "setsid() failed\n");
        _exit(1);
    }
    pid = fork();
    if (pid < 0) {
        writeText(2, "fork() failed\n");
        _exit(1);
    }
    if (pid > 0) _exit(0);

    // Second child: the restarter.
    Time::sleep(delay);
    char line[96];
    Text out = {line, sizeof(line), 0};
    out.add(command);
    out.add("   (sub_fd:");
    out.addInt(getpid());
    out.add(")\n");
    writeAll(1, line, out.len);
    runCommand(command);
    Time::sleep(Time(3, 0));
    if (argv != nullptr && argv[0] != nullptr) execv(argv[0], argv);
    writeText(2, "execv() failed\n");
    _exit(1);
}

// si_addr holds an address only for a fault the kernel raised (si_code > 0) with SIGILL,
// SIGFPE, SIGSEGV or SIGBUS; for a signal sent by kill or raise the same bytes are the sender's
// pid and uid, so the report shows 0 then.
unsigned long faultAddress(int sig, const siginfo_t* info) {
    if (info == nullptr || info->si_code <= 0) return 0;
    if (sig != SIGILL && sig != SIGFPE && sig != SIGSEGV && sig != SIGBUS) return 0;
    return reinterpret_cast<unsigned long>(info->si_addr);
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
    const int savedErrno = errno;
    FatalSignalState& state = fatalState();
    const int count = state.count.fetch_add(1) + 1;
    if (state.restart) restartProgram(state.argv, state.delay);

    char line[128];
    writeAll(1, line, formatFatalSignalReport(line, sizeof(line), sig, faultAddress(sig, info)));

    const int fd = g_wakeFd.load();
    if (fd >= 0) {
        const char byte = static_cast<char>(sig);
        writeAll(fd, &byte, 1);
    }
    if (count >= state.limit) {
        QuitPublisher* publisher = g_publisher.load();
        if (publisher != nullptr) publisher->waitPublished(state.publishedBase + count);
        _exit(9);
    }
    errno = savedErrno;
}

const int kFatalSignals[] = {SIGTERM, SIGINT, SIGQUIT, SIGILL,  SIGABRT, SIGFPE,  SIGBUS, SIGHUP,
                             SIGSEGV, SIGIO,  SIGSYS,  SIGTRAP, SIGTSTP, SIGXCPU, SIGXFSZ};

}  // namespace

u32 formatFatalSignalReport(char* buf, u32 size, int sig, unsigned long addr) {
    if (buf == nullptr || size == 0) return 0;
    Text t = {buf, size, 0};
    t.add("\n\n* System is terminated . signal(");
    t.addInt(sig);
    t.add(") addr(");
    if (addr != 0) t.add("0x");
    t.addUnsigned(addr, 16);
    t.add(") \n");
    t.finish();
    return t.len;
}

int installSignalHandler(bool restart, char** argv, const Time& delay, int limit) {
    // The publisher exists before the handler can run: the handler never constructs it.
    QuitPublisher* publisher = QuitPublisher::getInstance();

    FatalSignalState& state = fatalState();
    state.count.store(0);
    state.limit = restart ? 1 : limit;
    state.restart = restart;
    state.argv = argv;
    state.delay = delay;
    state.publishedBase = publisher->published();
    g_publisher.store(publisher);

    struct sigaction sa;
    sa.sa_sigaction = onFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    publisher->start();
    return 0;
}
