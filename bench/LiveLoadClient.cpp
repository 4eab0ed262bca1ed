// live-load-client: N concurrent "/live" readers on loopback, read by a few epoll threads.
// After a warm-up it measures for a fixed time: the parts each reader receives (frames per
// second), the frames it missed (gaps in the X-Timestamp sequence, at the nominal frame
// interval), the latency from each part's X-Timestamp to the arrival of the part's last payload
// byte, the capture-to-client latency from the monotonic fill time the fake camera (or the
// reference writer) put into the picture (ClockStamp.h) to that same arrival, and, for the process
// given with --pid, its CPU time (the process's CPU-time clock, all its threads, to the
// nanosecond; utime + stime of /proc/<pid>/stat count in 10 ms ticks) per delivered client-frame,
// its VmRSS and its thread count. Optional extras: readers that send the request and never read
// (--stalled), log readers that never read (--log-stalled), short requests to keep the log busy
// (--churn), and JPEG pictures saved from the stream (--dump), each with an empty clock segment
// (ClockStamp.h) already in place, so that the fake camera playing them only writes its time
// into each buffer instead of moving the whole picture to make room for the segment.
//
// Fan-out spread: every reader notes, for each part completed in the window, the time its last
// payload byte arrived (CLOCK_MONOTONIC; all readers are threads of this process) and a key of
// the part's content: its Content-Length and a hash of its first 64 payload bytes (where the
// test pattern's comment carries the frame number) and of every 64th byte after. The same picture
// comes back only after the sender's whole cycle of pictures, so the copies of one frame are
// the arrivals with the same key that lie closer than 10 frame intervals to each other. For
// each frame that every reader received, the spread is the last arrival minus the first.
// Prints one line of key=value pairs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClockStamp.h"

namespace {

struct Options {
    int port = 8329;
    int clients = 1;
    double seconds = 10;
    double warmup = 2;
    int pid = 0;
    int threads = 4;
    int stalled = 0;
    int logStalled = 0;
    int logPort = 8001;
    int churn = 0;  // short requests per second
    std::string dumpDir;
    int dumpFrames = 0;
    double interval = 0.040;  // nominal frame interval, seconds
};

long long wallMicros() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int connectTo(int port, bool nonBlocking, int rcvBuf = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (rcvBuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof(rcvBuf));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    if (nonBlocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

bool sendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

constexpr size_t kSampleStep = 64;
constexpr unsigned long long kFnvOffset = 14695981039346656037ULL;
constexpr unsigned long long kFnvPrime = 1099511628211ULL;

// One part completed: which frame (content key) and when its last byte arrived.
struct Arrival {
    unsigned long long key;
    long long monoMicros;
};

long long monoMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// One reader's stream parser: HTTP header, then part header / payload / boundary, repeated.
struct Reader {
    int fd = -1;
    enum { HEAD, PART, BODY } state = HEAD;
    std::string text;  // header bytes not yet complete
    size_t remaining = 0;
    long long partStamp = 0;
    long long lastStamp = 0;
    unsigned long long hash = 0;  // of the payload's sampled bytes so far
    size_t length = 0;            // the part's Content-Length
    std::vector<char> picture;    // payload being saved (dump only)
    uint8_t lead[kSampleStep];    // the payload's first bytes: clock segment and hashed start
    size_t leadLen = 0;
    // Measured (reset at the start of the window).
    long long parts = 0;
    long long lost = 0;
    std::vector<long long> latencies;
    std::vector<long long> captureLatencies;  // from the picture's clock segment
    std::vector<Arrival> arrivals;
    bool closed = false;
};

struct Shared {
    std::atomic<bool> measuring{false};
    std::atomic<bool> quit{false};
    Options opt;
    std::mutex dumpMutex;  // guards dumped
    int dumped = 0;
};

// Hashes the payload's first bytes, leaving out a clock segment.
void hashLead(Reader& r) {
    const bool stamped = ClockStamp::has(r.lead, static_cast<uint32_t>(r.leadLen));
    for (size_t i = 0; i < r.leadLen; ++i) {
        if (stamped && i >= ClockStamp::AT && i < ClockStamp::AT + ClockStamp::SEGMENT_BYTES)
            continue;
        r.hash = (r.hash ^ r.lead[i]) * kFnvPrime;
    }
}

bool parsePartHeader(const std::string& head, size_t& length, long long& stamp) {
    const char* cl = strstr(head.c_str(), "Content-Length:");
    const char* ts = strstr(head.c_str(), "X-Timestamp:");
    if (cl == nullptr || ts == nullptr) return false;
    length = strtoul(cl + 15, nullptr, 10);
    char* end = nullptr;
    const long long sec = strtoll(ts + 12, &end, 10);
    if (end == nullptr || *end != '.') return false;
    const long long usec = strtoll(end + 1, nullptr, 10);
    stamp = sec * 1000000 + usec;
    return true;
}

void consume(Reader& r, const char* data, size_t len, long long now, long long mono, Shared& sh) {
    while (len > 0) {
        if (r.state == Reader::BODY) {
            const size_t take = std::min(len, r.remaining);
            // data[0] is at payload offset length - remaining: the first kSampleStep bytes (the
            // test pattern's comment with its frame number) are kept and hashed once complete,
            // without the clock segment (a different time in every frame), then every
            // kSampleStep-th byte after.
            const size_t offset = r.length - r.remaining;
            size_t i = 0;
            for (; i < take && offset + i < kSampleStep; ++i) r.lead[r.leadLen++] = data[i];
            if (r.leadLen == kSampleStep && offset < kSampleStep) hashLead(r);
            for (i += (kSampleStep - (offset + i) % kSampleStep) % kSampleStep; i < take;
                 i += kSampleStep) {
                r.hash = (r.hash ^ static_cast<unsigned char>(data[i])) * kFnvPrime;
            }
            if (!r.picture.empty() || (sh.opt.dumpFrames > 0 && r.remaining > 0)) {
                r.picture.insert(r.picture.end(), data, data + take);
            }
            r.remaining -= take;
            data += take;
            len -= take;
            if (r.remaining == 0) {
                if (r.leadLen < kSampleStep) hashLead(r);
                if (sh.measuring.load(std::memory_order_relaxed)) {
                    ++r.parts;
                    r.latencies.push_back(now - r.partStamp);
                    const long long filled =
                        ClockStamp::read(r.lead, static_cast<uint32_t>(r.leadLen));
                    if (filled > 0) r.captureLatencies.push_back(mono - filled);
                    r.arrivals.push_back({(r.hash ^ r.length) * kFnvPrime, mono});
                    if (r.lastStamp != 0) {
                        const double gap =
                            static_cast<double>(r.partStamp - r.lastStamp) / 1e6 / sh.opt.interval;
                        const long long missed = std::llround(gap) - 1;
                        if (missed > 0) r.lost += missed;
                    }
                }
                r.lastStamp = r.partStamp;
                if (!r.picture.empty()) {
                    std::lock_guard<std::mutex> lk(sh.dumpMutex);
                    if (sh.dumped < sh.opt.dumpFrames) {
                        char name[64];
                        snprintf(name, sizeof(name), "/frame%03d.jpg", sh.dumped++);
                        std::vector<char>& pic = r.picture;
                        pic.resize(pic.size() + ClockStamp::SEGMENT_BYTES);
                        const uint32_t len = ClockStamp::insert(
                            reinterpret_cast<uint8_t*>(pic.data()),
                            static_cast<uint32_t>(pic.size() - ClockStamp::SEGMENT_BYTES), 0);
                        pic.resize(len);
                        std::ofstream out(sh.opt.dumpDir + name, std::ios::binary);
                        out.write(pic.data(), static_cast<std::streamsize>(pic.size()));
                    }
                    r.picture.clear();
                }
                r.state = Reader::PART;
            }
            continue;
        }
        // Header text: up to and including the blank line.
        const size_t before = r.text.size();
        r.text.append(data, std::min(len, static_cast<size_t>(512)));
        const size_t end = r.text.find("\r\n\r\n");
        if (end == std::string::npos) {
            const size_t used = r.text.size() - before;
            data += used;
            len -= used;
            if (r.text.size() > 4096) r.closed = true;  // not a stream we understand
            if (r.closed) return;
            continue;
        }
        const size_t used = end + 4 - before;
        data += used;
        len -= used;
        if (r.state == Reader::HEAD) {
            r.state = Reader::PART;
        } else {
            size_t length = 0;
            if (!parsePartHeader(r.text, length, r.partStamp)) {
                r.closed = true;
                return;
            }
            r.remaining = length;
            r.length = length;
            r.hash = kFnvOffset;
            r.leadLen = 0;
            r.state = Reader::BODY;
            if (length == 0) r.state = Reader::PART;
        }
        r.text.clear();
    }
}

void readLoop(std::vector<Reader*> readers, Shared& sh) {
    int ep = epoll_create1(0);
    for (size_t i = 0; i < readers.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = readers[i];
        epoll_ctl(ep, EPOLL_CTL_ADD, readers[i]->fd, &ev);
    }
    std::vector<char> buf(256 * 1024);
    std::vector<epoll_event> evs(256);
    while (!sh.quit.load()) {
        const int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 50);
        for (int k = 0; k < n; ++k) {
            Reader& r = *static_cast<Reader*>(evs[k].data.ptr);
            for (;;) {
                const ssize_t got = recv(r.fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (got <= 0) {
                    if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                        r.closed = true;
                        epoll_ctl(ep, EPOLL_CTL_DEL, r.fd, nullptr);
                    }
                    break;
                }
                consume(r, buf.data(), static_cast<size_t>(got), wallMicros(), monoMicros(), sh);
                if (r.closed) {
                    epoll_ctl(ep, EPOLL_CTL_DEL, r.fd, nullptr);
                    break;
                }
                if (static_cast<size_t>(got) < buf.size()) break;
            }
        }
    }
    close(ep);
}

struct ProcSample {
    double cpu = 0;  // seconds
    long rssKiB = 0;
    int threads = 0;
};

ProcSample sampleProcess(int pid) {
    ProcSample s;
    if (pid <= 0) return s;
    // The process's CPU-time clock sums every thread, ended ones too, to the nanosecond; a
    // window of a few seconds at a few milliseconds per second is lost in the 10 ms ticks of
    // /proc/<pid>/stat, which is read only where the clock cannot be had.
    clockid_t clock;
    timespec ts{};
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &ts) == 0) {
        s.cpu = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    if (s.cpu == 0 && paren != std::string::npos) {
        std::istringstream in(line.substr(paren + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && in >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        s.cpu = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) s.threads = atoi(line.c_str() + 8);
    }
    return s;
}

long long percentile(std::vector<long long>& v, double p) {
    if (v.empty()) return 0;
    const size_t at =
        std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(at), v.end());
    return v[at];
}

struct Spread {
    long long median = 0, p95 = 0, max = 0;
    long long frames = 0;    // frames every reader received in the window
    long long partial = 0;   // frames some reader did not receive in the window (edges, skips)
    long long distinct = 0;  // content keys seen: the pictures in the sender's cycle
};

// Groups the arrivals into frames (same key, each less than `gap` after the one before) and
// takes, for each frame that all `readers` received, the last arrival minus the first.
Spread fanoutSpread(std::vector<Arrival>& all, size_t readers, long long gap) {
    Spread out;
    std::sort(all.begin(), all.end(), [](const Arrival& a, const Arrival& b) {
        return a.key != b.key ? a.key < b.key : a.monoMicros < b.monoMicros;
    });
    std::vector<long long> spreads;
    for (size_t i = 0; i < all.size();) {
        size_t j = i + 1;
        while (j < all.size() && all[j].key == all[i].key &&
               all[j].monoMicros - all[j - 1].monoMicros < gap) {
            ++j;
        }
        if (i == 0 || all[i].key != all[i - 1].key) ++out.distinct;
        if (j - i == readers)
            spreads.push_back(all[j - 1].monoMicros - all[i].monoMicros);
        else
            ++out.partial;
        i = j;
    }
    out.frames = static_cast<long long>(spreads.size());
    out.median = percentile(spreads, 0.5);
    out.p95 = percentile(spreads, 0.95);
    out.max = spreads.empty() ? 0 : *std::max_element(spreads.begin(), spreads.end());
    return out;
}

void churnOnce(int port) {
    int fd = connectTo(port, false);
    if (fd < 0) return;
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sendAll(fd, "GET /camera?focus=1 HTTP/1.1\r\n\r\n");
    char buf[1024];
    std::string got;
    for (;;) {  // the answer is small: header and body until Content-Length is reached
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        const size_t end = got.find("\r\n\r\n");
        const char* cl = strcasestr(got.c_str(), "Content-Length:");
        if (end != std::string::npos && cl != nullptr &&
            got.size() >= end + 4 + strtoul(cl + 15, nullptr, 10)) {
            break;
        }
    }
    close(fd);
}

bool parseArgs(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--port")
            o.port = atoi(next());
        else if (a == "--clients")
            o.clients = atoi(next());
        else if (a == "--seconds")
            o.seconds = atof(next());
        else if (a == "--warmup")
            o.warmup = atof(next());
        else if (a == "--pid")
            o.pid = atoi(next());
        else if (a == "--threads")
            o.threads = atoi(next());
        else if (a == "--stalled")
            o.stalled = atoi(next());
        else if (a == "--log-stalled")
            o.logStalled = atoi(next());
        else if (a == "--log-port")
            o.logPort = atoi(next());
        else if (a == "--churn")
            o.churn = atoi(next());
        else if (a == "--dump")
            o.dumpDir = next();
        else if (a == "--dump-frames")
            o.dumpFrames = atoi(next());
        else if (a == "--interval-ms")
            o.interval = atof(next()) / 1000.0;
        else {
            fprintf(stderr,
                    "usage: live-load-client [--port P] [--clients N] [--seconds S] [--warmup W]\n"
                    "  [--pid PID] [--threads T] [--stalled K] [--log-stalled K] [--log-port P]\n"
                    "  [--churn R] [--dump DIR --dump-frames K] [--interval-ms MS]\n");
            return false;
        }
    }
    return o.clients >= 0 && o.seconds > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Shared sh;
    if (!parseArgs(argc, argv, sh.opt)) return 2;
    const Options& o = sh.opt;

    std::vector<int> idle;  // stalled readers: a small receive buffer, never read
    for (int i = 0; i < o.stalled; ++i) {
        int fd = connectTo(o.port, false, 4096);
        if (fd >= 0 && sendAll(fd, "GET /live HTTP/1.1\r\n\r\n")) idle.push_back(fd);
    }
    for (int i = 0; i < o.logStalled; ++i) {
        int fd = connectTo(o.logPort, false, 4096);
        if (fd >= 0) idle.push_back(fd);
    }

    std::vector<Reader> readers(static_cast<size_t>(o.clients));
    for (int i = 0; i < o.clients; ++i) {
        readers[i].fd = connectTo(o.port, false);
        if (readers[i].fd < 0 || !sendAll(readers[i].fd, "GET /live HTTP/1.1\r\n\r\n")) {
            fprintf(stderr, "live-load-client: connection %d failed: %s\n", i, strerror(errno));
            return 1;
        }
        fcntl(readers[i].fd, F_SETFL, fcntl(readers[i].fd, F_GETFL) | O_NONBLOCK);
        // The service's accept queue is short: let it take each small batch before the next.
        if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    const int threads = std::max(1, std::min(o.threads, o.clients));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads && o.clients > 0; ++t) {
        std::vector<Reader*> mine;
        for (int i = t; i < o.clients; i += threads) mine.push_back(&readers[i]);
        pool.emplace_back(readLoop, mine, std::ref(sh));
    }

    auto churnFor = [&](double secs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
        if (o.churn <= 0) {
            std::this_thread::sleep_until(until);
            return;
        }
        const auto step = std::chrono::duration<double>(1.0 / o.churn);
        auto next = std::chrono::steady_clock::now();
        while (next < until) {
            churnOnce(o.port);
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step);
            std::this_thread::sleep_until(next);
        }
    };

    churnFor(o.warmup);
    const ProcSample before = sampleProcess(o.pid);
    const auto start = std::chrono::steady_clock::now();
    sh.measuring = true;
    churnFor(o.seconds);
    sh.measuring = false;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const ProcSample after = sampleProcess(o.pid);
    sh.quit = true;
    for (auto& t : pool) t.join();

    std::vector<double> fps;
    std::vector<long long> lat;
    std::vector<long long> capLat;
    std::vector<Arrival> arrivals;
    long long parts = 0, lost = 0;
    int closed = 0;
    for (Reader& r : readers) {
        arrivals.insert(arrivals.end(), r.arrivals.begin(), r.arrivals.end());
        fps.push_back(static_cast<double>(r.parts) / elapsed);
        parts += r.parts;
        lost += r.lost;
        closed += r.closed ? 1 : 0;
        lat.insert(lat.end(), r.latencies.begin(), r.latencies.end());
        capLat.insert(capLat.end(), r.captureLatencies.begin(), r.captureLatencies.end());
        close(r.fd);
    }
    for (int fd : idle) close(fd);
    std::sort(fps.begin(), fps.end());
    const double cpu = after.cpu - before.cpu;
    const long long latMed = percentile(lat, 0.5);
    const long long latP99 = percentile(lat, 0.99);
    const long long capMed = percentile(capLat, 0.5);
    const long long capP99 = percentile(capLat, 0.99);
    const Spread spread = fanoutSpread(arrivals, readers.size() - static_cast<size_t>(closed),
                                       static_cast<long long>(10 * o.interval * 1e6));
    printf(
        "clients=%d seconds=%.2f fps_min=%.2f fps_med=%.2f parts=%lld lost=%lld "
        "delivered_pct=%.3f lat_med_us=%lld lat_p99_us=%lld cpu_s=%.6f cpu_us_per_frame=%.3f "
        "rss_start_kib=%ld rss_kib=%ld threads=%d closed=%d spread_med_us=%lld "
        "spread_p95_us=%lld spread_max_us=%lld spread_frames=%lld spread_partial=%lld "
        "distinct_frames=%lld cap_frames=%zu cap_med_us=%lld cap_p99_us=%lld\n",
        o.clients, elapsed, fps.empty() ? 0.0 : fps.front(),
        fps.empty() ? 0.0 : fps[fps.size() / 2], parts, lost,
        parts + lost > 0 ? 100.0 * static_cast<double>(parts) / (parts + lost) : 0.0, latMed,
        latP99, cpu, parts > 0 ? cpu * 1e6 / static_cast<double>(parts) : 0.0, before.rssKiB,
        after.rssKiB, after.threads, closed, spread.median, spread.p95, spread.max, spread.frames,
        spread.partial, spread.distinct, capLat.size(), capMed, capP99);
    return 0;
}
