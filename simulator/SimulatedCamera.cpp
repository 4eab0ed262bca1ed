#include "SimulatedCamera.h"

#include <linux/videodev2.h>
#include <sys/mman.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>

namespace {

// The discrete frame rates offered for MJPEG 640 x 480, fastest first.
const u32 kRates[] = {30, 25, 20, 15, 10, 5};

// Reports an error the way a system call does, so a method can end with "return fail(...)" after
// leaving its state as it should stay.
int fail(int err) {
    errno = err;
    return -1;
}

// Single-planar video capture is the one buffer type served; requests that carry another type end
// in EINVAL.
bool isCapture(u32 type) {
    return type == V4L2_BUF_TYPE_VIDEO_CAPTURE;
}

// The offered rate nearest to numerator/denominator seconds per frame.
u32 nearestRate(u32 numerator, u32 denominator) {
    // The fraction is seconds per frame, so it is turned over to get frames per second: 1/12 asks
    // for 12. The numerator must not be 0, which setParm checks before calling.
    const double asked = double(denominator) / double(numerator);
    u32 best = kRates[0];
    double bestDiff = -1;
    for (u32 r : kRates) {
        const double diff = asked > r ? asked - r : r - asked;
        // A negative bestDiff means nothing has been compared yet. The strict comparison keeps the
        // earlier, faster rate on a tie: 2/25 asks for 12.5, which is 2.5 away from both 15 and
        // 10, and yields 15. For 12 the differences are 3 and 2, so 10 wins.
        if (bestDiff < 0 || diff < bestDiff) {
            best = r;
            bestDiff = diff;
        }
    }
    return best;
}

// Fills a fixed-size V4L2 text field; snprintf cuts a text that is too long and still ends it with
// a NUL.
void copyName(u8* dst, size_t size, const char* text) {
    snprintf(reinterpret_cast<char*>(dst), size, "%s", text);
}

}  // namespace

// Takes ownership of the source. A null source is accepted: each dequeue then hands out an empty
// buffer marked as erroneous.
SimulatedCamera::SimulatedCamera(std::unique_ptr<IFrameSource> source)
    : m_pSource(std::move(source)) {}

SimulatedCamera::~SimulatedCamera() = default;

// ---- plug state -------------------------------------------------------------------------

void SimulatedCamera::unplug() {
    lock_t l(m_mtx);
    if (!m_bPlugged) return;
    m_bPlugged = false;
    ++m_nGeneration;  // every open descriptor now belongs to a device that is gone
    // The stream stops before the buffers are retired, because stopStreaming clears the queued
    // flag by walking m_buffers, which retireBuffers empties.
    stopStreaming();
    retireBuffers();
    m_nOwnerFd = -1;
    writeListLocked();
    m_cv.notify_all();
}

// The generation is left alone here: unplug already raised it, so descriptors from before stay
// stale and only a new open yields a working one.
void SimulatedCamera::replug() {
    lock_t l(m_mtx);
    if (m_bPlugged) return;
    m_bPlugged = true;
    m_nFps = DEFAULT_FPS;  // a new device starts with its default settings
    writeListLocked();
    m_cv.notify_all();
}

bool SimulatedCamera::isPlugged() {
    lock_t l(m_mtx);
    return m_bPlugged;
}

// Counts pictures with content only; a dequeue whose render returned 0 bytes is not included.
u32 SimulatedCamera::framesDelivered() {
    lock_t l(m_mtx);
    return m_nDelivered;
}

u32 SimulatedCamera::frameRate() {
    lock_t l(m_mtx);
    return m_nFps;
}

u32 SimulatedCamera::commandsReceived() {
    lock_t l(m_mtx);
    return m_nCommands;
}

// Builds a device list in the layout of /proc/bus/input/devices, where a blank line ends each
// entry. The power button entry is present with or without the camera, so a reader also meets a
// device that is not the camera.
std::string SimulatedCamera::inputDeviceList(bool withCamera) {
    std::string list =
        "I: Bus=0019 Vendor=0000 Product=0001 Version=0000\n"
        "N: Name=\"Power Button\"\n"
        "P: Phys=LNXPWRBN/button/input0\n"
        "S: Sysfs=/devices/LNXSYSTM:00/LNXPWRBN:00/input/input0\n"
        "U: Uniq=\n"
        "H: Handlers=kbd event0\n"
        "B: PROP=0\n"
        "B: EV=3\n"
        "B: KEY=10000000000000 0\n"
        "\n";
    if (withCamera) {
        char entry[512];
        snprintf(entry, sizeof(entry),
                 "I: Bus=0003 Vendor=%04x Product=%04x Version=0100\n"
                 "N: Name=\"Simulated USB Camera\"\n"
                 "P: Phys=usb-sim-1/button\n"
                 "S: Sysfs=/devices/platform/sim/usb1/1-1/1-1:1.0/input/input%d\n"
                 "U: Uniq=\n"
                 "H: Handlers=kbd event%d\n"
                 "B: PROP=0\n"
                 "B: EV=3\n"
                 "B: KEY=100000 0 0 0\n"
                 "\n",
                 VENDOR, PRODUCT, INPUT_EVENT, INPUT_EVENT);
        list += entry;
    }
    return list;
}

// Remembers the path so that later unplug and replug calls rewrite the file. Since writeListLocked
// returns nothing, the result comes from opening the path for reading afterwards.
bool SimulatedCamera::setInputDeviceList(const std::string& path) {
    lock_t l(m_mtx);
    m_strListPath = path;
    writeListLocked();
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    fclose(f);
    return true;
}

// Runs with m_mtx held, so the list matches the plug state. Without a path it does nothing.
void SimulatedCamera::writeListLocked() {
    if (m_strListPath.empty()) return;
    // The text goes to a neighbouring file that is then renamed over the real one, so a reader
    // sees either the old list or the new one, never half of one. If writing fails, the old list
    // stays.
    const std::string tmp = m_strListPath + ".new";
    FILE* f = fopen(tmp.c_str(), "w");
    if (f == nullptr) return;
    const std::string list = inputDeviceList(m_bPlugged);
    const bool ok = fwrite(list.data(), 1, list.size(), f) == list.size();
    // fclose flushes buffered data and can itself fail, so both results must be good before the
    // rename. It is tested first so that the file is closed in either case.
    if (fclose(f) == 0 && ok) {
        rename(tmp.c_str(), m_strListPath.c_str());
    } else {
        remove(tmp.c_str());
    }
}

// ---- helpers (m_mtx held) -----------------------------------------------------------------

int SimulatedCamera::checkFd(int fd) const {
    // Returns an errno value rather than setting it. EBADF means the descriptor was never opened
    // or is closed already; ENODEV means it is open but belongs to a device that has been
    // unplugged, even if a new one is plugged in now.
    auto it = m_fds.find(fd);
    if (it == m_fds.end()) return EBADF;
    if (!m_bPlugged || it->second != m_nGeneration) return ENODEV;
    return 0;
}

// Returns the waiting buffers to the client's side without filling them. They stay allocated and
// mapped, so a client that restarts the stream must queue them again. The notification lets
// waitReadable notice the stop.
void SimulatedCamera::stopStreaming() {
    m_bStreaming = false;
    m_queue.clear();
    for (const BufferPtr& b : m_buffers) b->queued = false;
    m_cv.notify_all();
}

void SimulatedCamera::retireBuffers() {
    for (const BufferPtr& b : m_buffers) {
        // The client may still read through its pointer to a mapped buffer, so the memory is kept
        // in m_retired until munmap names its address. Unmapped buffers are simply let go.
        if (b->mapped) m_retired.push_back(b);
    }
    m_buffers.clear();
}

// Whole microseconds, rounded down: 30 frames per second gives 33333, 25 gives 40000. m_nFps must
// never be 0.
SimulatedCamera::clock_t::duration SimulatedCamera::period() const {
    return std::chrono::duration_cast<clock_t::duration>(
        std::chrono::microseconds(1000000 / m_nFps));
}

// ---- the device interface -----------------------------------------------------------------

bool SimulatedCamera::isCharDevice(const char* path) {
    lock_t l(m_mtx);
    return m_bPlugged && path != nullptr && strcmp(path, NODE) == 0;
}

int SimulatedCamera::open(const char* path, int /*flags*/) {
    lock_t l(m_mtx);
    if (!m_bPlugged || path == nullptr || strcmp(path, NODE) != 0) return fail(ENOENT);
    // Numbers are handed out in rising order and not reused, so a stale descriptor cannot be
    // mistaken for a newer one. Several may be open at once; ownership is settled by REQBUFS, not
    // here.
    const int fd = m_nNextFd++;
    m_fds[fd] = m_nGeneration;
    return fd;
}

int SimulatedCamera::close(int fd) {
    lock_t l(m_mtx);
    // Needs no checkFd, so a descriptor left over from an unplugged device can still be closed.
    if (m_fds.erase(fd) == 0) return fail(EBADF);
    if (fd == m_nOwnerFd) {  // the buffers go with their owner, as on a real driver
        stopStreaming();
        retireBuffers();
        m_nOwnerFd = -1;
    }
    return 0;
}

void* SimulatedCamera::mmap(size_t length, int /*prot*/, int flags, int fd, off_t offset) {
    lock_t l(m_mtx);
    const int err = checkFd(fd);
    if (err != 0) {
        errno = err;
        return MAP_FAILED;
    }
    // Reverses the offset given by queryBuffer, which is index times BUFFER_LENGTH. The offset
    // must be an exact multiple, and a length shorter than the buffer is accepted.
    const size_t index = static_cast<size_t>(offset) / BUFFER_LENGTH;
    if (fd != m_nOwnerFd || (flags & MAP_SHARED) == 0 || offset < 0 ||
        static_cast<size_t>(offset) % BUFFER_LENGTH != 0 || index >= m_buffers.size() ||
        length == 0 || length > BUFFER_LENGTH) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    // A flag, not a count: one munmap ends the mapping however often the buffer was mapped. While
    // it is set, requestBuffers refuses to replace the buffers.
    m_buffers[index]->mapped = true;
    return m_buffers[index]->data.get();
}

// Takes no descriptor, so a client can still unmap after closing or after the camera is gone; such
// buffers are found in m_retired.
int SimulatedCamera::munmap(void* addr, size_t length) {
    lock_t l(m_mtx);
    if (length == 0 || length > BUFFER_LENGTH) return fail(EINVAL);
    for (const BufferPtr& b : m_buffers) {
        if (b->data.get() == addr && b->mapped) {
            b->mapped = false;
            return 0;
        }
    }
    for (auto it = m_retired.begin(); it != m_retired.end(); ++it) {
        if ((*it)->data.get() == addr) {
            m_retired.erase(it);  // the last user of a retired buffer: it is freed
            return 0;
        }
    }
    return fail(EINVAL);
}

bool SimulatedCamera::waitReadable(int fd, int timeoutMs) {
    lock_t l(m_mtx);
    // A zero or negative time-out checks once and does not wait.
    const clock_t::time_point deadline =
        clock_t::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        // A gone, closed or idle device makes the wait fail, which counts as readable: the
        // dequeue that follows reports why.
        if (checkFd(fd) != 0 || fd != m_nOwnerFd || !m_bStreaming) return true;
        const clock_t::time_point now = clock_t::now();
        // Tested before the deadline, so a picture that falls due just as the time runs out still
        // counts. A buffer must be queued as well as a picture due.
        if (!m_queue.empty() && now >= m_nextDue) return true;
        if (now >= deadline) return false;
        // With no buffer queued, the due time is of no use, so the wait runs to the deadline;
        // queueBuffer's notification ends it sooner. The loop then looks at everything afresh,
        // which also covers spurious wake-ups.
        const clock_t::time_point until =
            m_queue.empty() || m_nextDue > deadline ? deadline : m_nextDue;
        m_cv.wait_until(l, until);
    }
}

// The command is counted and not run; it always reports success.
bool SimulatedCamera::runCommand(const char* /*command*/) {
    lock_t l(m_mtx);
    ++m_nCommands;
    return true;
}

int SimulatedCamera::ioctl(int fd, unsigned long request, void* arg) {
    // The lock is held for the whole request, except that dequeue receives it and releases it
    // while a picture is made.
    lock_t l(m_mtx);
    const int err = checkFd(fd);
    if (err != 0) return fail(err);
    if (arg == nullptr) return fail(EFAULT);

    switch (request) {
        case VIDIOC_QUERYCAP: {
            auto* cap = static_cast<v4l2_capability*>(arg);
            memset(cap, 0, sizeof(*cap));
            copyName(cap->driver, sizeof(cap->driver), "usb-camera-sim");
            copyName(cap->card, sizeof(cap->card), "Simulated USB Camera");
            copyName(cap->bus_info, sizeof(cap->bus_info), "usb-sim-1");
            cap->version = 0x060100;
            cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
            // V4L2_CAP_DEVICE_CAPS tells the client that the device_caps field is filled in.
            cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
            return 0;
        }
        case VIDIOC_CROPCAP: {
            auto* c = static_cast<v4l2_cropcap*>(arg);
            if (!isCapture(c->type)) return fail(EINVAL);
            c->bounds = {0, 0, WIDTH, HEIGHT};
            c->defrect = c->bounds;
            c->pixelaspect = {1, 1};
            return 0;
        }
        case VIDIOC_S_CROP: {  // only the full picture can be had
            auto* c = static_cast<v4l2_crop*>(arg);
            if (!isCapture(c->type)) return fail(EINVAL);
            if (c->c.left != 0 || c->c.top != 0 || c->c.width != WIDTH || c->c.height != HEIGHT) {
                return fail(EINVAL);
            }
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* d = static_cast<v4l2_fmtdesc*>(arg);
            if (!isCapture(d->type) || d->index != 0) return fail(EINVAL);
            // Index and type are the client's input and must be returned, so they are saved before
            // the structure is cleared.
            const u32 index = d->index;
            const u32 type = d->type;
            memset(d, 0, sizeof(*d));
            d->index = index;
            d->type = type;
            d->flags = V4L2_FMT_FLAG_COMPRESSED;
            copyName(d->description, sizeof(d->description), "Motion-JPEG");
            d->pixelformat = V4L2_PIX_FMT_MJPEG;
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            auto* s = static_cast<v4l2_frmsizeenum*>(arg);
            if (s->pixel_format != V4L2_PIX_FMT_MJPEG || s->index != 0) return fail(EINVAL);
            s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
            s->discrete.width = WIDTH;
            s->discrete.height = HEIGHT;
            return 0;
        }
        case VIDIOC_ENUM_FRAMEINTERVALS: {
            auto* i = static_cast<v4l2_frmivalenum*>(arg);
            // Clients count the index up until EINVAL ends the list: 0 to 5 give 30 down to 5
            // frames per second, and 6 fails.
            if (i->pixel_format != V4L2_PIX_FMT_MJPEG || i->width != WIDTH || i->height != HEIGHT ||
                i->index >= sizeof(kRates) / sizeof(kRates[0])) {
                return fail(EINVAL);
            }
            i->type = V4L2_FRMIVAL_TYPE_DISCRETE;
            i->discrete.numerator = 1;
            i->discrete.denominator = kRates[i->index];
            return 0;
        }
        case VIDIOC_G_FMT:
        case VIDIOC_TRY_FMT:
            return setFormat(static_cast<v4l2_format*>(arg));
        case VIDIOC_S_FMT:
            // The format cannot be set during streaming or while another descriptor owns the
            // buffers. G_FMT and TRY_FMT have no such limit because setFormat changes nothing in
            // the camera.
            if (m_bStreaming || (m_nOwnerFd != -1 && m_nOwnerFd != fd)) return fail(EBUSY);
            return setFormat(static_cast<v4l2_format*>(arg));
        case VIDIOC_G_PARM: {
            auto* p = static_cast<v4l2_streamparm*>(arg);
            if (!isCapture(p->type)) return fail(EINVAL);
            memset(&p->parm, 0, sizeof(p->parm));
            p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
            p->parm.capture.timeperframe = {1, m_nFps};
            return 0;
        }
        case VIDIOC_S_PARM:
            return setParm(static_cast<v4l2_streamparm*>(arg));
        case VIDIOC_REQBUFS:
            return requestBuffers(fd, static_cast<v4l2_requestbuffers*>(arg));
        case VIDIOC_QUERYBUF:
            if (fd != m_nOwnerFd) return fail(EINVAL);
            return queryBuffer(static_cast<v4l2_buffer*>(arg));
        case VIDIOC_QBUF:
            return queueBuffer(fd, static_cast<v4l2_buffer*>(arg));
        case VIDIOC_DQBUF:
            return dequeue(fd, l, static_cast<v4l2_buffer*>(arg));
        case VIDIOC_STREAMON: {
            if (!isCapture(*static_cast<u32*>(arg))) return fail(EINVAL);
            if (fd != m_nOwnerFd) return fail(m_nOwnerFd == -1 ? EINVAL : EBUSY);
            if (m_buffers.empty()) return fail(EINVAL);
            // Starting a running stream succeeds and changes nothing, so the sequence numbers and
            // the due time carry on. A fresh start counts from 0, with the first picture one
            // period away.
            if (!m_bStreaming) {
                m_bStreaming = true;
                m_nSequence = 0;
                m_nextDue = clock_t::now() + period();
                m_cv.notify_all();
            }
            return 0;
        }
        case VIDIOC_STREAMOFF: {
            if (!isCapture(*static_cast<u32*>(arg))) return fail(EINVAL);
            if (m_nOwnerFd != -1 && fd != m_nOwnerFd) return fail(EBUSY);
            stopStreaming();
            return 0;
        }
        default:
            return fail(ENOTTY);
    }
}

int SimulatedCamera::setFormat(v4l2_format* f) {
    if (!isCapture(f->type)) return fail(EINVAL);
    // One size and one format: whatever is asked for, this is what the camera gives.
    v4l2_pix_format& p = f->fmt.pix;
    // Clears the whole union but not the type, which lies outside it.
    memset(&f->fmt, 0, sizeof(f->fmt));
    p.width = WIDTH;
    p.height = HEIGHT;
    p.pixelformat = V4L2_PIX_FMT_MJPEG;
    p.field = V4L2_FIELD_NONE;
    p.bytesperline = 0;
    p.sizeimage = BUFFER_LENGTH;
    p.colorspace = V4L2_COLORSPACE_SRGB;
    return 0;
}

int SimulatedCamera::setParm(v4l2_streamparm* p) {
    if (!isCapture(p->type)) return fail(EINVAL);
    const v4l2_fract asked = p->parm.capture.timeperframe;
    // A zero in either part leaves the rate unchanged, and the reply then reports the current one.
    // Otherwise the reply holds the rate chosen: asking for 1/12 returns 1/10. A new rate affects
    // the schedule from the next dequeue on, as m_nextDue is not moved here.
    if (asked.numerator != 0 && asked.denominator != 0) {
        m_nFps = nearestRate(asked.numerator, asked.denominator);
    }
    memset(&p->parm, 0, sizeof(p->parm));
    p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
    p->parm.capture.timeperframe = {1, m_nFps};
    m_cv.notify_all();
    return 0;
}

int SimulatedCamera::requestBuffers(int fd, v4l2_requestbuffers* r) {
    if (!isCapture(r->type) || r->memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
    if (m_nOwnerFd != -1 && m_nOwnerFd != fd) return fail(EBUSY);
    if (m_bStreaming) return fail(EBUSY);
    // Checked before anything is released, so a refused request leaves the existing buffers and
    // their owner as they were.
    for (const BufferPtr& b : m_buffers) {
        if (b->mapped) return fail(EBUSY);
    }
    m_buffers.clear();
    m_queue.clear();
    // A count of 0 is how a client frees the buffers and gives up ownership, which lets another
    // descriptor request its own.
    if (r->count == 0) {
        m_nOwnerFd = -1;
        return 0;
    }
    const u32 n = r->count < MIN_BUFFERS   ? MIN_BUFFERS
                  : r->count > MAX_BUFFERS ? MAX_BUFFERS
                                           : r->count;
    for (u32 i = 0; i < n; ++i) {
        BufferPtr b = std::make_shared<Buffer>();
        b->data.reset(new (std::nothrow) u8[BUFFER_LENGTH]);
        if (!b->data) {
            m_buffers.clear();
            return fail(ENOMEM);
        }
        m_buffers.push_back(b);
    }
    // The client must use the count returned, which can be higher or lower than the one it asked
    // for because of the limits above.
    r->count = n;
    m_nOwnerFd = fd;
    return 0;
}

int SimulatedCamera::queryBuffer(v4l2_buffer* b) {
    if (!isCapture(b->type) || b->index >= m_buffers.size()) return fail(EINVAL);
    const Buffer& buffer = *m_buffers[b->index];
    b->memory = V4L2_MEMORY_MMAP;
    b->length = BUFFER_LENGTH;
    // This offset is the value the client passes to mmap to reach the buffer.
    b->m.offset = b->index * BUFFER_LENGTH;
    b->bytesused = buffer.bytesused;
    b->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | (buffer.mapped ? V4L2_BUF_FLAG_MAPPED : 0) |
               (buffer.queued ? V4L2_BUF_FLAG_QUEUED : 0);
    return 0;
}

int SimulatedCamera::queueBuffer(int fd, v4l2_buffer* b) {
    if (fd != m_nOwnerFd) return fail(m_nOwnerFd == -1 ? EINVAL : EBUSY);
    if (!isCapture(b->type) || b->memory != V4L2_MEMORY_MMAP || b->index >= m_buffers.size()) {
        return fail(EINVAL);
    }
    Buffer& buffer = *m_buffers[b->index];
    // A buffer can be queued only once, and not while dequeue is rendering into it, when it is
    // already off the queue but not yet back with the client.
    if (buffer.queued || buffer.filling) return fail(EINVAL);
    buffer.queued = true;
    m_queue.push_back(b->index);
    b->flags |= V4L2_BUF_FLAG_QUEUED;
    m_cv.notify_all();
    return 0;
}

// Does not block: with no buffer queued or no picture due it fails with EAGAIN, so clients call
// waitReadable first. Buffers come back in the order they were queued.
int SimulatedCamera::dequeue(int fd, lock_t& l, v4l2_buffer* b) {
    if (!isCapture(b->type) || b->memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
    if (fd != m_nOwnerFd || !m_bStreaming) return fail(EINVAL);
    const clock_t::time_point now = clock_t::now();
    if (m_queue.empty() || now < m_nextDue) return fail(EAGAIN);

    const u32 index = m_queue.front();
    m_queue.pop_front();
    // This copy of the shared pointer keeps the memory alive if the buffer is dropped from
    // m_buffers while the lock is released for rendering.
    BufferPtr buffer = m_buffers[index];
    buffer->queued = false;
    buffer->filling = true;
    buffer->sequence = m_nSequence++;
    // The next picture is due one period later; pictures that nobody fetched in time are
    // skipped, as a camera drops frames when no buffer is queued.
    const clock_t::duration p = period();
    const clock_t::duration late = now - m_nextDue;
    // Moves on by whole periods to the first due time after now. With a period of 33333
    // microseconds and a dequeue 70000 late, 70000 / 33333 + 1 is 3, so the due time advances by
    // 99999 and the missed pictures are not caught up.
    m_nextDue += p * (late / p + 1);
    // Unlike the sequence number, this count does not restart with the stream, so the source
    // continues where it left off. It also rises when rendering fails.
    const u32 frameNumber = ++m_nPictures;
    const u32 generation = m_nGeneration;

    struct timeval wall;
    gettimeofday(&wall, nullptr);
    // Rendering may take a while; without the lock, other threads can queue buffers, stop the
    // stream or unplug the camera meanwhile.
    l.unlock();
    u32 bytes;
    {
        // Keeps render to one call at a time, as sources rely on. It is released before m_mtx is
        // taken again, so the two locks are never held together here.
        std::lock_guard<std::mutex> s(m_mtxSource);
        bytes =
            m_pSource ? m_pSource->render(buffer->data.get(), BUFFER_LENGTH, frameNumber, wall) : 0;
    }
    l.lock();
    buffer->filling = false;
    // The state may have changed during rendering. Comparing generations also catches an unplug
    // followed by a replug, when m_bPlugged is true again.
    if (!m_bPlugged || generation != m_nGeneration) return fail(ENODEV);
    if (fd != m_nOwnerFd || !m_bStreaming) return fail(EINVAL);

    buffer->bytesused = bytes;
    if (bytes > 0) ++m_nDelivered;
    // The buffer's time stamp comes from clock_t, not from the wall-clock time given to the
    // source. It is split into seconds and microseconds: 1234567890 becomes 1234 and 567890.
    const auto mono =
        std::chrono::duration_cast<std::chrono::microseconds>(clock_t::now().time_since_epoch())
            .count();
    b->index = index;
    b->bytesused = bytes;
    b->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_DONE | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC |
               (bytes == 0 ? V4L2_BUF_FLAG_ERROR : 0);
    b->field = V4L2_FIELD_NONE;
    b->timestamp.tv_sec = static_cast<time_t>(mono / 1000000);
    b->timestamp.tv_usec = static_cast<suseconds_t>(mono % 1000000);
    b->sequence = buffer->sequence;
    b->length = BUFFER_LENGTH;
    b->m.offset = index * BUFFER_LENGTH;
    return 0;
}
