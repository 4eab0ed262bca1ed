// Fuzz target of the input-device list: the input, after two bytes of vendor and two of product
// number, is the list the prober reads.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "UvcProber.h"

namespace {

// The list lives in an in-memory file reached by its /proc path (a disk file's truncation
// costs more than the parse).
const char* listPath(int& fd) {
    static int s_fd = -1;
    static char s_path[64];
    if (s_fd < 0) {
        s_fd = memfd_create("input-devices", 0);
        if (s_fd < 0) abort();
        snprintf(s_path, sizeof(s_path), "/proc/self/fd/%d", s_fd);
    }
    fd = s_fd;
    return s_path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const u16 vendor = static_cast<u16>(data[0] << 8 | data[1]);
    const u16 product = static_cast<u16>(data[2] << 8 | data[3]);
    int fd = -1;
    const char* path = listPath(fd);
    if (ftruncate(fd, 0) != 0) abort();
    const size_t n = size - 4;
    if (n > 0 && pwrite(fd, data + 4, n, 0) != static_cast<ssize_t>(n)) abort();
    UvcProber::getInstance()->setPath(path);
    const i32 node = UvcProber::getInstance()->probe(vendor, product);
    if (node < -1) abort();
    return 0;
}
