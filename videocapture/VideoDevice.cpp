/*
 * Forwards each device operation to a system call or helper and keeps the pointer through which
 * callers reach this forwarder or a substitute.
 */
#include "VideoDevice.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "Utils.h"

namespace {

SystemVideoDevice g_systemDevice;
// Never null: it starts at the system device, and setVideoDevice turns null into that address.
std::atomic<IVideoDevice*> g_device{&g_systemDevice};

}  // namespace

bool SystemVideoDevice::isCharDevice(const char* path) {
    struct stat st;
    // stat follows symbolic links, so a link to a device node passes too.
    if (::stat(path, &st) != 0) return false;
    return S_ISCHR(st.st_mode);
}

int SystemVideoDevice::open(const char* path, int flags) {
    return ::open(path, flags);
}

int SystemVideoDevice::close(int fd) {
    return ::close(fd);
}

int SystemVideoDevice::ioctl(int fd, unsigned long request, void* arg) {
    return ::ioctl(fd, request, arg);
}

void* SystemVideoDevice::mmap(size_t length, int prot, int flags, int fd, off_t offset) {
    return ::mmap(nullptr, length, prot, flags, fd, offset);
}

int SystemVideoDevice::munmap(void* addr, size_t length) {
    return ::munmap(addr, length);
}

bool SystemVideoDevice::waitReadable(int fd, int timeoutMs) {
    // 0 s and the whole wait in microseconds; the wait converts it to milliseconds.
    return waitFdReadable(fd, 0, timeoutMs * 1000);
}

bool SystemVideoDevice::runCommand(const char* command) {
    // Without the leading :: this would call itself without end.
    return ::runCommand(command);
}

IVideoDevice* videoDevice() {
    // Pairs with the release in setVideoDevice: whoever sees a new pointer also sees the object's
    // construction.
    return g_device.load(std::memory_order_acquire);
}

IVideoDevice* setVideoDevice(IVideoDevice* device) {
    // One atomic step, so the returned pointer is exactly the one replaced and can be passed back
    // to restore it.
    return g_device.exchange(device != nullptr ? device : &g_systemDevice,
                             std::memory_order_acq_rel);
}
