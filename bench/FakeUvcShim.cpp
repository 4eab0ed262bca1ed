// fakeuvc: a USB camera in user space for the production usb-camera binary, loaded with
// LD_PRELOAD, so that the benchmark measures the very executable a board runs (its system-call
// device, not the simulator's device interface). It puts the simulated camera (a folder of JPEG
// pictures, MJPEG 640 x 480, memory-mapped buffers, frames at the pace the service sets) behind
// the C library calls the capture makes:
//   stat/open/close/ioctl/mmap/munmap/poll on "/dev/video0", and fopen of the kernel's
//   input-device list ("/proc/bus/input/devices"), which is answered with a list that names it.
// Each dequeued picture gets a comment segment right after its start-of-image marker that holds
// the monotonic time at which the buffer was filled (ClockStamp.h), so that a reader can take
// the latency from the camera to its socket.
// Every other call goes to the C library unchanged. A camera descriptor is a real descriptor
// (an eventfd that is never signalled) so that its number cannot collide with a socket; the
// shim maps it to the simulated camera's own. Any thread: m_mtx guards the two tables, the
// camera locks itself.
//   LD_PRELOAD=libfakeuvc.so FAKE_UVC_JPEG_DIR=folder usb-camera
#include <dlfcn.h>
#include <linux/videodev2.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ClockStamp.h"
#include "JpegFolder.h"
#include "SimulatedCamera.h"

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const char kInputList[] = "/proc/bus/input/devices";

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

class Shim {
public:
    // Made on the first call that names the camera or the list; null (and said once on stderr)
    // without a usable picture folder.
    static Shim* get();
    // The shim once it exists: descriptor calls before that cannot be the camera's.
    static Shim* ifMade() { return s_made.load(std::memory_order_acquire); }

    int open(const char* path);
    bool close(int fd);  // true when fd was the camera's (then closed)
    int cameraFd(int fd);
    void* mmap(size_t length, int prot, int flags, int camFd, off_t offset);
    bool munmap(void* addr, size_t length, int& result);
    // A buffer just dequeued: its picture gets the fill time (see above).
    void stamp(v4l2_buffer& b);
    SimulatedCamera& camera() { return *m_pCamera; }
    const std::string& listPath() const { return m_strListPath; }

private:
    static std::atomic<Shim*> s_made;

    std::unique_ptr<SimulatedCamera> m_pCamera;
    std::string m_strListPath;
    std::mutex m_mtx;
    std::map<int, int> m_fds;          // placeholder descriptor -> camera descriptor
    std::map<void*, size_t> m_mapped;  // the camera's mapped buffers
    std::map<off_t, u8*> m_byOffset;   // the mapped buffers by their offset
};

std::atomic<Shim*> Shim::s_made{nullptr};

Shim* Shim::get() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* dir = getenv("FAKE_UVC_JPEG_DIR");
        std::unique_ptr<JpegFolder> folder(new JpegFolder());
        if (dir == nullptr || folder->load(dir, SimulatedCamera::BUFFER_LENGTH) == 0) {
            fprintf(stderr, "fakeuvc: FAKE_UVC_JPEG_DIR names no folder of JPEG pictures\n");
            return;
        }
        Shim* shim = new Shim();  // lives as long as the process
        shim->m_pCamera.reset(new SimulatedCamera(std::move(folder)));
        char dirTemplate[] = "/tmp/fakeuvc.XXXXXX";
        if (mkdtemp(dirTemplate) == nullptr) return;
        shim->m_strListPath = std::string(dirTemplate) + "/devices";
        if (!shim->m_pCamera->setInputDeviceList(shim->m_strListPath)) return;
        s_made.store(shim, std::memory_order_release);
    });
    return ifMade();
}

int Shim::open(const char* path) {
    const int camFd = m_pCamera->open(path, O_RDWR);
    if (camFd < 0) return -1;
    const int placeholder = eventfd(0, EFD_CLOEXEC);
    if (placeholder < 0) {
        m_pCamera->close(camFd);
        return -1;
    }
    std::lock_guard<std::mutex> lk(m_mtx);
    m_fds[placeholder] = camFd;
    return placeholder;
}

bool Shim::close(int fd) {
    int camFd = -1;
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        auto it = m_fds.find(fd);
        if (it == m_fds.end()) return false;
        camFd = it->second;
        m_fds.erase(it);
    }
    m_pCamera->close(camFd);
    return true;
}

int Shim::cameraFd(int fd) {
    std::lock_guard<std::mutex> lk(m_mtx);
    auto it = m_fds.find(fd);
    return it == m_fds.end() ? -1 : it->second;
}

void* Shim::mmap(size_t length, int prot, int flags, int camFd, off_t offset) {
    void* p = m_pCamera->mmap(length, prot, flags, camFd, offset);
    if (p != MAP_FAILED) {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_mapped[p] = length;
        m_byOffset[offset] = static_cast<u8*>(p);
    }
    return p;
}

void Shim::stamp(v4l2_buffer& b) {
    u8* data = nullptr;
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        auto it = m_byOffset.find(static_cast<off_t>(b.m.offset));
        if (it != m_byOffset.end()) data = it->second;
    }
    const u32 room = b.length;
    if (data == nullptr || b.bytesused < 2 || b.bytesused + ClockStamp::SEGMENT_BYTES > room)
        return;
    b.bytesused = ClockStamp::insert(data, b.bytesused, ClockStamp::nowMicros());
}

bool Shim::munmap(void* addr, size_t length, int& result) {
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        auto it = m_mapped.find(addr);
        if (it == m_mapped.end()) return false;
        m_mapped.erase(it);
        for (auto o = m_byOffset.begin(); o != m_byOffset.end(); ++o) {
            if (o->second == addr) {
                m_byOffset.erase(o);
                break;
            }
        }
    }
    result = m_pCamera->munmap(addr, length);
    return true;
}

bool isNode(const char* path) {
    return path != nullptr && strcmp(path, SimulatedCamera::NODE) == 0;
}

typedef int (*open_t)(const char*, int, ...);
typedef FILE* (*fopen_t)(const char*, const char*);

int openFile(open_t next, const char* path, int flags, va_list args) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        mode = static_cast<mode_t>(va_arg(args, int));
    }
    if (isNode(path)) {
        Shim* shim = Shim::get();
        if (shim == nullptr) {
            errno = ENOENT;
            return -1;
        }
        return shim->open(path);
    }
    return next(path, flags, mode);
}

template <typename Stat>
int statNode(const char* path, Stat* st) {
    Shim* shim = Shim::get();
    if (shim == nullptr || !shim->camera().isCharDevice(path)) {
        errno = ENOENT;
        return -1;
    }
    memset(st, 0, sizeof(*st));
    st->st_mode = S_IFCHR | 0660;
    st->st_rdev = makedev(81, 0);
    return 0;
}

template <typename Off>
void* mapFile(void* (*next)(void*, size_t, int, int, int, Off), void* addr, size_t length, int prot,
              int flags, int fd, Off offset) {
    Shim* shim = Shim::ifMade();
    const int camFd = shim != nullptr && fd >= 0 ? shim->cameraFd(fd) : -1;
    if (camFd >= 0) return shim->mmap(length, prot, flags, camFd, static_cast<off_t>(offset));
    return next(addr, length, prot, flags, fd, offset);
}

FILE* openStream(fopen_t next, const char* path, const char* mode) {
    if (path != nullptr && strcmp(path, kInputList) == 0) {
        Shim* shim = Shim::get();
        if (shim != nullptr) return next(shim->listPath().c_str(), mode);
    }
    return next(path, mode);
}

}  // namespace

SHIM_EXPORT int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    static const open_t next = real<open_t>("open");
    const int fd = openFile(next, path, flags, args);
    va_end(args);
    return fd;
}

SHIM_EXPORT int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    static const open_t next = real<open_t>("open64");
    const int fd = openFile(next, path, flags, args);
    va_end(args);
    return fd;
}

SHIM_EXPORT FILE* fopen(const char* path, const char* mode) {
    static const fopen_t next = real<fopen_t>("fopen");
    return openStream(next, path, mode);
}

SHIM_EXPORT FILE* fopen64(const char* path, const char* mode) {
    static const fopen_t next = real<fopen_t>("fopen64");
    return openStream(next, path, mode);
}

SHIM_EXPORT int stat(const char* path, struct stat* st) __THROW {
    typedef int (*stat_t)(const char*, struct stat*);
    static const stat_t next = real<stat_t>("stat");
    return isNode(path) ? statNode(path, st) : next(path, st);
}

SHIM_EXPORT int stat64(const char* path, struct stat64* st) __THROW {
    typedef int (*stat_t)(const char*, struct stat64*);
    static const stat_t next = real<stat_t>("stat64");
    return isNode(path) ? statNode(path, st) : next(path, st);
}

SHIM_EXPORT int close(int fd) {
    typedef int (*close_t)(int);
    static close_t next = real<close_t>("close");
    Shim* shim = Shim::ifMade();
    if (shim != nullptr) shim->close(fd);  // the placeholder is closed below either way
    return next(fd);
}

SHIM_EXPORT int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    Shim* shim = Shim::ifMade();
    const int camFd = shim != nullptr ? shim->cameraFd(fd) : -1;
    if (camFd >= 0) {
        const int r = shim->camera().ioctl(camFd, request, arg);
        if (r == 0 && request == VIDIOC_DQBUF) shim->stamp(*static_cast<v4l2_buffer*>(arg));
        return r;
    }
    typedef int (*ioctl_t)(int, unsigned long, ...);
    static ioctl_t next = real<ioctl_t>("ioctl");
    return next(fd, request, arg);
}

SHIM_EXPORT void* mmap(void* addr, size_t length, int prot, int flags, int fd,
                       off_t offset) __THROW {
    typedef void* (*mmap_t)(void*, size_t, int, int, int, off_t);
    static const mmap_t next = real<mmap_t>("mmap");
    return mapFile(next, addr, length, prot, flags, fd, offset);
}

SHIM_EXPORT void* mmap64(void* addr, size_t length, int prot, int flags, int fd,
                         off64_t offset) __THROW {
    typedef void* (*mmap_t)(void*, size_t, int, int, int, off64_t);
    static const mmap_t next = real<mmap_t>("mmap64");
    return mapFile(next, addr, length, prot, flags, fd, offset);
}

SHIM_EXPORT int munmap(void* addr, size_t length) __THROW {
    Shim* shim = Shim::ifMade();
    int result = 0;
    if (shim != nullptr && shim->munmap(addr, length, result)) return result;
    typedef int (*munmap_t)(void*, size_t);
    static munmap_t next = real<munmap_t>("munmap");
    return next(addr, length);
}

// The C library declares poll's array write-only, so reading the descriptor warns; it is read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
SHIM_EXPORT int poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
    Shim* shim = Shim::ifMade();
    const int camFd =
        shim != nullptr && count == 1 && fds != nullptr ? shim->cameraFd(fds[0].fd) : -1;
    if (camFd >= 0) {
        // The wait for a frame: readable once the next one is due (or at once on a fault).
        const bool ready = shim->camera().waitReadable(camFd, timeoutMs);
        fds[0].revents = ready ? static_cast<short>(fds[0].events & POLLIN) : 0;
        return ready ? 1 : 0;
    }
    typedef int (*poll_t)(struct pollfd*, nfds_t, int);
    static poll_t next = real<poll_t>("poll");
    return next(fds, count, timeoutMs);
}
#pragma GCC diagnostic pop
