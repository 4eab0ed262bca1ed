// Fuzz target of the serial reply path: the controller's side of a pseudo-terminal sends the
// input (after one byte that sets the reply buffer size), and the print service reads it back
// reply by reply through its port and classifies each one, until the line is empty. Every
// reply must be NUL-terminated inside its buffer and no byte after the buffer may change.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Log.h"
#include "PrintService.h"
#include "UART.h"

namespace {

struct Line {
    int master = -1;
    UART uart;
    PrintService service;
    AcceptAllReplies classifier;  // the built-in one
    Line() {
        Log::setLevel(0);
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) abort();
        if (!uart.open(ptsname(master))) abort();
        if (!uart.setParams(115200, 8, 1, 0)) abort();
        service.setUart(&uart);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Line* line = new Line();
    if (size < 2 || size > 2048) return 0;
    const u32 bufSize = 2 + data[0];  // room for one byte and the NUL
    const char* reply = reinterpret_cast<const char*>(data + 1);
    const size_t len = size - 1;
    for (size_t off = 0; off < len;) {
        const ssize_t n = write(line->master, reply + off, len - off);
        if (n < 0 && errno == EINTR) continue;  // libFuzzer's time-out alarm
        if (n <= 0) {
            perror("fuzz_serial_reply: write to the controller side");
            abort();
        }
        off += static_cast<size_t>(n);
    }

    // The pseudo-terminal hands the bytes over asynchronously: wait until all have arrived, so
    // that every read below finds data and none waits for its time-out.
    const int fd = line->uart.getFd();
    int pending = 0;
    for (int i = 0; i < 2000; ++i) {
        if (ioctl(fd, FIONREAD, &pending) != 0) abort();
        if (static_cast<size_t>(pending) >= len) break;
        usleep(50);
    }
    std::vector<char> buf(bufSize + 16, '\x7f');
    IReplyClassifier* classifier = &line->classifier;
    for (size_t reads = 0; pending > 0; ++reads) {
        if (reads > len) abort();  // every read takes at least one byte
        line->service.readUart(buf.data(), bufSize, 0, 20000);
        // Nothing beyond the buffer is touched, and the reply ends inside it.
        for (size_t i = bufSize; i < buf.size(); ++i) {
            if (buf[i] != '\x7f') abort();
        }
        if (strnlen(buf.data(), bufSize) >= bufSize) abort();
        (void)classifier->isReplyOk(buf.data());
        (void)classifier->getErrorCode(buf.data());
        (void)classifier->getAlarmCode(buf.data());
        (void)classifier->getStatusCode(buf.data());
        if (ioctl(fd, FIONREAD, &pending) != 0) abort();
    }
    tcflush(line->uart.getFd(), TCIFLUSH);
    return 0;
}
