// connection-rate: requests per second when every request takes a new connection. T epoll
// threads keep C connections in flight on loopback between them; each connects, sends one GET,
// reads the answer header and as many body bytes as its Content-Length says, closes, and is
// replaced (--header LINE adds a head line, such as credentials). Each request says
// "Connection: close", as wrk -H 'Connection: close' does: the server then closes first, right
// after its answer. Without it an HTTP/1.1 server such as nginx keeps the connection for the
// next request and pays a second wake-up, a read of the client's close and its keep-alive
// set-up and tear-down for every answer, which this service (it closes after each answer
// anyway) does not; --keep-alive-header leaves the line out. Prints one line of key=value
// pairs (answers per second, failures; with --pid PID
// the server's CPU time, utime + stime from /proc/PID/stat, per answer and its share of a core).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Conn {
    int fd = -1;
    bool sent = false;
    std::string got;
    size_t need = 0;  // header plus body length, once the header is complete
};

struct Totals {
    long long answers = 0, failures = 0, bytes = 0;
};

// One thread's share: concurrency connections on its own epoll set until the time is up.
void run(sockaddr_in addr, const std::string& request, double seconds, int concurrency,
         Totals& totals) {
    int ep = epoll_create1(0);
    long long answers = 0, failures = 0, bytes = 0;
    std::vector<Conn> conns(static_cast<size_t>(concurrency));
    auto open = [&](Conn& c) {
        c = Conn();
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const int r = connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        if (r != 0 && errno != EINPROGRESS) {
            ++failures;
            close(c.fd);
            c.fd = -1;
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.ptr = &c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    };
    auto finish = [&](Conn& c, bool ok) {
        if (ok)
            ++answers;
        else
            ++failures;
        close(c.fd);  // closing drops it from the epoll set
        open(c);
    };

    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const auto start = std::chrono::steady_clock::now();
    for (Conn& c : conns) open(c);
    std::vector<epoll_event> evs(256);
    char buf[65536];
    while (std::chrono::steady_clock::now() < until) {
        for (Conn& c : conns) {
            if (c.fd < 0) open(c);
        }
        const int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 20);
        for (int k = 0; k < n; ++k) {
            Conn& c = *static_cast<Conn*>(evs[k].data.ptr);
            if (c.fd < 0) continue;
            if (!c.sent && (evs[k].events & EPOLLOUT)) {
                if (send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(request.size())) {
                    finish(c, false);
                    continue;
                }
                c.sent = true;
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.ptr = &c;
                epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
            }
            if (!(evs[k].events & (EPOLLIN | EPOLLERR | EPOLLHUP))) continue;
            const ssize_t got = recv(c.fd, buf, sizeof(buf), 0);
            // ENOTCONN: a stale event of a descriptor number already reused by a new connection.
            if (got < 0 && (errno == EAGAIN || errno == ENOTCONN)) continue;
            if (got <= 0) {
                finish(c, false);
                continue;
            }
            c.got.append(buf, static_cast<size_t>(got));
            if (c.need == 0) {
                const size_t end = c.got.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                const char* cl = strcasestr(c.got.c_str(), "Content-Length:");
                if (cl == nullptr) {
                    finish(c, false);
                    continue;
                }
                c.need = end + 4 + strtoul(cl + 15, nullptr, 10);
            }
            if (c.got.size() >= c.need) {
                bytes += static_cast<long long>(c.got.size());
                finish(c, true);
            }
        }
    }
    (void)start;
    for (Conn& c : conns) {
        if (c.fd >= 0) close(c.fd);
    }
    close(ep);
    totals.answers = answers;
    totals.failures = failures;
    totals.bytes = bytes;
}

// utime + stime of a process in seconds; 0 when it cannot be read.
double cpuSeconds(int pid) {
    if (pid <= 0) return 0;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    if (paren == std::string::npos) return 0;
    // Fields after the command: state is the 3rd of the line, utime the 14th, stime the 15th.
    unsigned long long utime = 0, stime = 0;
    if (sscanf(line.c_str() + paren + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
               &utime, &stime) != 2) {
        return 0;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
    int port = 8329;
    std::string path = "/index.html";
    double seconds = 5;
    int concurrency = 16;
    int threads = 4;
    int pid = 0;
    std::string header;  // an extra head line, such as credentials
    bool connectionClose = true;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--keep-alive-header") connectionClose = false;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--keep-alive-header") {
            --i;  // takes no value
            continue;
        }
        if (a == "--port")
            port = atoi(argv[i + 1]);
        else if (a == "--path")
            path = argv[i + 1];
        else if (a == "--seconds")
            seconds = atof(argv[i + 1]);
        else if (a == "--concurrency")
            concurrency = atoi(argv[i + 1]);
        else if (a == "--threads")
            threads = atoi(argv[i + 1]);
        else if (a == "--pid")
            pid = atoi(argv[i + 1]);
        else if (a == "--header")
            header = std::string(argv[i + 1]) + "\r\n";
    }
    threads = std::max(1, std::min(threads, concurrency));
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                (connectionClose ? "Connection: close\r\n" : "") + header + "\r\n";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));

    const double cpuBefore = cpuSeconds(pid);
    const auto start = std::chrono::steady_clock::now();
    std::vector<Totals> totals(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        const int mine = concurrency / threads + (t < concurrency % threads ? 1 : 0);
        pool.emplace_back(run, addr, std::cref(request), seconds, mine, std::ref(totals[t]));
    }
    for (auto& t : pool) t.join();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds(pid) - cpuBefore;
    long long answers = 0, failures = 0, bytes = 0;
    for (const Totals& t : totals) {
        answers += t.answers;
        failures += t.failures;
        bytes += t.bytes;
    }
    printf(
        "path=%s close=%d concurrency=%d threads=%d seconds=%.2f answers=%lld rate=%.1f "
        "failures=%lld bytes=%lld",
        path.c_str(), connectionClose ? 1 : 0, concurrency, threads, elapsed, answers,
        static_cast<double>(answers) / elapsed, failures, bytes);
    if (pid > 0 && answers > 0) {
        printf(" cpu_us_per_answer=%.1f cpu_share=%.2f", cpu * 1e6 / static_cast<double>(answers),
               cpu / elapsed);
    }
    printf("\n");
    return 0;
}
