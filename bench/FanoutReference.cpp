// fanout-reference: the least work that serving the live stream can take, as a yardstick for
// the service. One epoll thread accepts loopback connections, reads a request, sends the
// service's stream header, and every frame interval sends the next picture of a folder of JPEG
// files to every stream as the service frames it (part header with Content-Length and
// X-Timestamp, the picture, the boundary line) with one non-blocking writev. A stream still
// writing the previous frame skips the new one whole. Nothing else: no log, no locks, no copies.
// Each picture gets the clock segment (ClockStamp.h) when it is loaded, and the time of the
// frame tick is written into it before the frame goes to the streams, as the fake camera stamps
// the buffer it fills: the readers' capture-to-client latency of the two is comparable.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ClockStamp.h"

namespace {

// Ends with a boundary line, so the first frame can begin directly with its part header. Each
// frame then closes with kBoundary, which opens the next part, and a stream that misses frames
// still sees a well-formed multipart body.
const char kStreamHeader[] =
    "HTTP/1.0 200 OK\r\n"
    "Connection: close\r\n"
    "Server: MJPG-Streamer/0.2\r\n"
    "Cache-Control: no-store, no-cache, must-revalidate, pre-check=0, post-check=0, "
    "max-age=0\r\n"
    "Pragma: no-cache\r\n"
    "Expires: Mon, 3 Jan 2000 12:34:56 GMT\r\n"
    "Content-Type: multipart/x-mixed-replace;boundary=boundarydonotcross\r\n"
    "\r\n"
    "--boundarydonotcross\r\n";
// The leading CRLF ends the picture's bytes. It is sent as sizeof - 1 bytes, 24, without the
// terminating NUL.
const char kBoundary[] = "\r\n--boundarydonotcross\r\n";

// One connection. Its address is the epoll tag and iov may point into its own head, so it must not
// move: it lives on the heap, the streams vector in main holds the pointer, and drop frees it.
struct Stream {
    int fd = -1;
    bool streaming = false;  // request read, header queued
    // Grows until the blank line that ends the request has arrived; input after that is read and
    // thrown away.
    std::string request;
    // The bytes still to write: a tail of the current header, picture and boundary.
    iovec iov[3] = {};
    // Zero means idle. While it is above zero the stream is busy and the frame tick passes it
    // over.
    int iovCount = 0;
    // The stream's own copy of the part header: an unfinished write still needs it after the
    // tick's local buffer is gone.
    char head[128];
    // True while EPOLLOUT is in the stream's epoll mask.
    bool waitingOutput = false;
};

// Loads the pictures in name order, since readdir promises none. A folder that cannot be opened
// gives an empty list, on which main prints the usage and exits.
std::vector<std::string> loadFolder(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".jpg") == 0) names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> pictures;
    for (const std::string& n : names) {
        std::ifstream in(dir + "/" + n, std::ios::binary);
        std::string pic(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
        // insert needs room behind the picture. A 1000-byte JPEG grows to 1024, insert is told
        // 1000 and returns 1024. If the segment is already there, or the file does not start with
        // SOI, it returns 1000 and the resize below cuts the padding off again.
        pic.resize(pic.size() + ClockStamp::SEGMENT_BYTES);
        const uint32_t len =
            ClockStamp::insert(reinterpret_cast<uint8_t*>(&pic[0]),
                               static_cast<uint32_t>(pic.size() - ClockStamp::SEGMENT_BYTES), 0);
        pic.resize(len);
        pictures.push_back(std::move(pic));
    }
    return pictures;
}

// Writes what is left of the stream's iovecs. False: the connection is broken.
bool writeOut(Stream& s) {
    // Repeats after a short write. With a header of 102 bytes, a picture of 1000 and a boundary of
    // 24, a writev of 500 uses up the header and 398 bytes of the picture; 602 bytes and the
    // boundary move to the front and iovCount becomes 2.
    while (s.iovCount > 0) {
        const ssize_t n = writev(s.fd, s.iov, s.iovCount);
        // A full socket buffer also returns true, with iovCount still above zero, so callers must
        // check iovCount to tell finished from waiting.
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        size_t left = static_cast<size_t>(n);
        int first = 0;
        while (first < s.iovCount && left >= s.iov[first].iov_len) left -= s.iov[first++].iov_len;
        if (first < s.iovCount) {
            s.iov[first].iov_base = static_cast<char*>(s.iov[first].iov_base) + left;
            s.iov[first].iov_len -= left;
        }
        std::copy(s.iov + first, s.iov + s.iovCount, s.iov);
        s.iovCount -= first;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 8330;
    std::string dir;
    double fps = 25;
    int sndbuf = 0;  // 0: the kernel's default
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--port")
            port = atoi(argv[i + 1]);
        else if (a == "--dir")
            dir = argv[i + 1];
        else if (a == "--fps")
            fps = atof(argv[i + 1]);
        else if (a == "--sndbuf")
            sndbuf = atoi(argv[i + 1]);
    }
    std::vector<std::string> pictures = loadFolder(dir);
    if (pictures.empty()) {
        fprintf(stderr, "usage: fanout-reference --dir FOLDER_OF_JPG [--port P] [--fps F]\n");
        return 2;
    }
    // writev takes no MSG_NOSIGNAL flag. Without this, writing to a closed connection would end
    // the process; now it fails with EPIPE and writeOut returns false.
    signal(SIGPIPE, SIG_IGN);

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listener, 512)) {
        perror("fanout-reference: listen");
        return 1;
    }
    int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    // 25 fps gives 40,000,000 ns, used both as the interval and as the delay to the first tick; a
    // first delay of zero would leave the timer disarmed.
    const long nanos = static_cast<long>(1e9 / fps);
    itimerspec period{{nanos / 1000000000, nanos % 1000000000}, {0, nanos}};
    timerfd_settime(timer, 0, &period, nullptr);

    int ep = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The tag tells the events apart: null is the listener, the address of timer is the frame
    // tick, and other values are a Stream.
    ev.data.ptr = nullptr;
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    ev.data.ptr = &timer;
    epoll_ctl(ep, EPOLL_CTL_ADD, timer, &ev);
    printf("fanout-reference: %zu pictures, port %d, %.1f fps (pid %d)\n", pictures.size(), port,
           fps, static_cast<int>(getpid()));
    fflush(stdout);

    std::vector<Stream*> streams;
    size_t next = 0;
    std::vector<epoll_event> evs(512);
    // Closing the descriptor also takes it out of the epoll set. The Stream is freed here, so
    // callers must not touch it afterwards.
    auto drop = [&](Stream* s) {
        close(s->fd);
        streams.erase(std::find(streams.begin(), streams.end(), s));
        delete s;
    };
    for (;;) {
        const int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), -1);
        for (int k = 0; k < n; ++k) {
            void* tag = evs[k].data.ptr;
            if (tag == nullptr) {
                // Empties the backlog; the listener is non-blocking, so accept4 fails once nobody
                // is waiting.
                for (;;) {
                    int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
                    if (fd < 0) break;
                    if (sndbuf > 0) {
                        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
                        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof(sndbuf));
                    }
                    Stream* s = new Stream;
                    s->fd = fd;
                    streams.push_back(s);
                    epoll_event e{};
                    e.events = EPOLLIN;
                    e.data.ptr = s;
                    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
                }
            } else if (tag == &timer) {
                uint64_t ticks = 0;
                // The read clears the timer's readiness. The tick count is not used: after a delay
                // spanning several ticks one picture goes out, not a burst.
                if (read(timer, &ticks, sizeof(ticks)) < 0) continue;
                std::string& pic = pictures[next++ % pictures.size()];
                if (ClockStamp::has(reinterpret_cast<const uint8_t*>(pic.data()),
                                    static_cast<uint32_t>(pic.size()))) {
                    // Overwrites 16 digits in place, so the picture's size and the addresses held
                    // in iovecs do not change.
                    ClockStamp::write(reinterpret_cast<uint8_t*>(&pic[0]), ClockStamp::nowMicros());
                }
                timeval now;
                gettimeofday(&now, nullptr);
                char head[128];
                // Formatted once per tick and copied to each idle stream. The padded fields make
                // it 102 bytes for pictures of up to 8 length digits, within the 128 of head.
                const int len =
                    snprintf(head, sizeof(head),
                             "Content-Type: image/jpeg\r\n"
                             "Content-Length: %8u\r\n"
                             "X-Timestamp: %16ld.%16ld\r\n"
                             "\r\n",
                             static_cast<unsigned>(pic.size()), static_cast<long>(now.tv_sec),
                             static_cast<long>(now.tv_usec));
                // Collected first, because drop erases from the vector this loop walks.
                std::vector<Stream*> broken;
                for (Stream* s : streams) {
                    if (!s->streaming || s->iovCount > 0) continue;  // busy: skip this frame
                    memcpy(s->head, head, static_cast<size_t>(len));
                    s->iov[0] = {s->head, static_cast<size_t>(len)};
                    s->iov[1] = {const_cast<char*>(pic.data()), pic.size()};
                    s->iov[2] = {const_cast<char*>(kBoundary), sizeof(kBoundary) - 1};
                    s->iovCount = 3;
                    if (!writeOut(*s)) {
                        broken.push_back(s);
                    } else if (s->iovCount > 0 && !s->waitingOutput) {
                        // EPOLLOUT is requested only when bytes are left over: epoll is
                        // level-triggered here, so an idle writable socket would wake the loop
                        // constantly.
                        epoll_event e{};
                        e.events = EPOLLIN | EPOLLOUT;
                        e.data.ptr = s;
                        epoll_ctl(ep, EPOLL_CTL_MOD, s->fd, &e);
                        s->waitingOutput = true;
                    }
                }
                for (Stream* s : broken) drop(s);
            } else {
                Stream* s = static_cast<Stream*>(tag);
                if (evs[k].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
                    char buf[2048];
                    // Streaming connections are read too, so that pending input stops waking the
                    // loop and a closing client is noticed.
                    const ssize_t got = recv(s->fd, buf, sizeof(buf), 0);
                    if (got <= 0) {
                        if (got < 0 && errno == EAGAIN) continue;
                        drop(s);
                        continue;
                    }
                    if (!s->streaming) {
                        s->request.append(buf, static_cast<size_t>(got));
                        // Searches all that has arrived, so a blank line split over two reads is
                        // found. Method and path are not examined.
                        if (s->request.find("\r\n\r\n") != std::string::npos) {
                            s->streaming = true;
                            s->iov[0] = {const_cast<char*>(kStreamHeader),
                                         sizeof(kStreamHeader) - 1};
                            s->iovCount = 1;
                            if (!writeOut(*s)) {
                                drop(s);
                                continue;
                            }
                        }
                    }
                }
                if (evs[k].events & EPOLLOUT) {
                    if (!writeOut(*s)) {
                        drop(s);
                        continue;
                    }
                    // All written: stop watching for output, and the next tick may queue a frame
                    // again.
                    if (s->iovCount == 0) {
                        epoll_event e{};
                        e.events = EPOLLIN;
                        e.data.ptr = s;
                        epoll_ctl(ep, EPOLL_CTL_MOD, s->fd, &e);
                        s->waitingOutput = false;
                    }
                }
            }
        }
    }
}
