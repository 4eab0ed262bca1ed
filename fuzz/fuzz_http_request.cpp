// Fuzz target of the request path: raw bytes from a peer reach a camera connection on a
// socketpair, which reads them, parses the head, collects the body and routes the request
// (live stream, snapshot, measurement, static file) exactly as its server's epoll thread does.
// The first input byte sets the size of the first read (the rest follows in reads of the
// receive buffer's size); what the connection answers is drained from the peer's side.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "EPoll.h"
#include "Log.h"
#include "WebCameraClient.h"

namespace {

void drain(int fd) {
    char buf[4096];
    while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        Log::setLevel(0);
        return true;
    }();
    (void)once;
    if (size < 1 || size > 16384) return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    {
        WebCameraClient client;
        client.setSocket(TcpSocket(fds[0]));
        if (client.init() != RET_SUCCESS) abort();
        const char* p = reinterpret_cast<const char*>(data + 1);
        size_t left = size - 1;
        size_t piece = data[0] == 0 ? WebCameraClient::RECV_SIZE : data[0];
        bool open = true;
        while (open && left > 0) {
            const size_t n = piece < left ? piece : left;
            if (send(fds[1], p, n, 0) != static_cast<ssize_t>(n)) abort();
            p += n;
            left -= n;
            piece = WebCameraClient::RECV_SIZE;
            // Everything sent is read: one read takes at most RECV_SIZE bytes.
            for (int i = 0; open && i < 2; ++i) {
                u32 flag = EPOLLIN;
                int fd = fds[0];
                void* user = &client;
                EPollEvent event(flag, fd, user);
                open = client.onRead(event) == RET_SUCCESS;
                drain(fds[1]);
            }
        }
        drain(fds[1]);
    }
    close(fds[0]);
    close(fds[1]);
    return 0;
}
