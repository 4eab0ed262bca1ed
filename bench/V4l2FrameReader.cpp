// v4l2-frame-reader: the least a program can do to take frames from a V4L2 camera, so that the
// camera's own cost can be told apart from what a program does with the frames. It opens the
// device, sets MJPEG 640 x 480 and the frame rate, requests and maps the buffers (as many as the
// service asks for), queues them, starts streaming, and then, for the window, only waits for
// the device to be readable (poll), dequeues a buffer and queues it again: the pictures are not
// read. Run under the same preloaded fake camera as the service (LD_PRELOAD=libfakeuvc.so),
// everything it spends is the camera's own: the wait for the next frame, the buffer calls and
// the driver's copy of the picture into the mapped buffer.
//   v4l2-frame-reader [--device /dev/video0] [--seconds S] [--warmup S] [--fps N] [--buffers N]
//                     [--copy] [--sleep-ms N] [--progress]
// --copy and --sleep-ms take the service's capture pass apart, step by step: each frame copied
// out of the mapped buffer into a block of its own made for it (and freed), as the capture
// does, and a sleep of N ms after each frame, as the capture pass does.
// Prints one line: frames=N seconds=S cpu_s=C cpu_ms_per_s=M cpu_us_per_frame=U
// (the CPU of this process, every thread, over the window after the warm-up).
// --progress also writes the count of frames taken since the start over the start of standard
// output (a file) after each frame, for a sampler that reads it while the reader runs (the board
// figures count the reader's instructions under qemu, where its CPU time is the emulator's).
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Options {
    const char* device = "/dev/video0";
    double seconds = 5;
    double warmup = 1;
    unsigned fps = 25;
    unsigned buffers = 2;  // the service's V4L2::BUFFER_COUNT
    bool copy = false;
    unsigned sleepMs = 0;
    bool progress = false;
};

std::vector<void*> g_mapped;  // the buffers' mappings by index

double now(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int xioctl(int fd, unsigned long request, void* arg) {
    for (int i = 0; i < 64; ++i) {
        const int r = ioctl(fd, request, arg);
        if (r != -1 || errno != EINTR) return r;
    }
    return -1;
}

bool fail(const char* what) {
    fprintf(stderr, "v4l2-frame-reader: %s: %s\n", what, strerror(errno));
    return false;
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strcmp(a, "--copy") == 0) {
            o.copy = true;
            continue;
        }
        if (strcmp(a, "--progress") == 0) {
            o.progress = true;
            continue;
        }
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (v == nullptr) return false;
        if (strcmp(a, "--device") == 0) {
            o.device = v;
        } else if (strcmp(a, "--seconds") == 0) {
            o.seconds = atof(v);
        } else if (strcmp(a, "--warmup") == 0) {
            o.warmup = atof(v);
        } else if (strcmp(a, "--fps") == 0) {
            o.fps = static_cast<unsigned>(atoi(v));
        } else if (strcmp(a, "--buffers") == 0) {
            o.buffers = static_cast<unsigned>(atoi(v));
        } else if (strcmp(a, "--sleep-ms") == 0) {
            o.sleepMs = static_cast<unsigned>(atoi(v));
        } else {
            return false;
        }
        ++i;
    }
    return o.seconds > 0 && o.warmup >= 0 && o.fps > 0 && o.buffers > 0;
}

// Set-up up to streaming; the mappings are left to the process's end.
bool setUp(int fd, const Options& o) {
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = 640;
    fmt.fmt.pix.height = 480;
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    if (xioctl(fd, VIDIOC_S_FMT, &fmt) == -1) return fail("VIDIOC_S_FMT");
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe.numerator = 1;
    parm.parm.capture.timeperframe.denominator = o.fps;
    if (xioctl(fd, VIDIOC_S_PARM, &parm) == -1) return fail("VIDIOC_S_PARM");
    v4l2_requestbuffers req{};
    req.count = o.buffers;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_REQBUFS, &req) == -1) return fail("VIDIOC_REQBUFS");
    for (unsigned i = 0; i < req.count; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (xioctl(fd, VIDIOC_QUERYBUF, &b) == -1) return fail("VIDIOC_QUERYBUF");
        void* p = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
        if (p == MAP_FAILED) return fail("mmap");
        g_mapped.push_back(p);
        if (xioctl(fd, VIDIOC_QBUF, &b) == -1) return fail("VIDIOC_QBUF");
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_STREAMON, &type) == -1) return fail("VIDIOC_STREAMON");
    return true;
}

// The count of frames taken since the start over the start of standard output; false on a
// failure (said on stderr).
bool writeProgress(unsigned long taken) {
    char text[24];
    size_t n = sizeof(text);
    do {
        text[--n] = static_cast<char>('0' + taken % 10);
        taken /= 10;
    } while (taken != 0 && n > 0);
    return pwrite(1, text + n, sizeof(text) - n, 0) >= 0 || fail("pwrite");
}

unsigned long g_taken = 0;  // frames taken since the start, warm-up included

// Waits for, dequeues and requeues frames until the monotonic time end; the frames taken, or
// -1 on a failure (said on stderr).
long takeFrames(int fd, double end, const Options& o) {
    long frames = 0;
    // Bounded: at most a frame a millisecond over the window, and each wait at most a second.
    const long bound = static_cast<long>((end - now(CLOCK_MONOTONIC)) * 1000) + 1000;
    for (long i = 0; i < bound && now(CLOCK_MONOTONIC) < end; ++i) {
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, 1000);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            fail("poll");
            return -1;
        }
        if (r == 0) continue;  // no frame within a second: try again until the window ends
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd, VIDIOC_DQBUF, &b) == -1) {
            if (errno == EAGAIN) continue;
            fail("VIDIOC_DQBUF");
            return -1;
        }
        ++frames;
        void* copy = nullptr;
        if (o.copy && b.index < g_mapped.size()) {
            copy = malloc(b.bytesused);
            if (copy != nullptr) memcpy(copy, g_mapped[b.index], b.bytesused);
        }
        if (xioctl(fd, VIDIOC_QBUF, &b) == -1) {
            fail("VIDIOC_QBUF");
            return -1;
        }
        free(copy);
        ++g_taken;
        if (o.progress && !writeProgress(g_taken)) return -1;
        if (o.sleepMs > 0) {
            const timespec pause{0, static_cast<long>(o.sleepMs) * 1000000L};
            nanosleep(&pause, nullptr);
        }
    }
    return frames;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        fprintf(stderr,
                "usage: v4l2-frame-reader [--device PATH] [--seconds S] [--warmup S] [--fps N] "
                "[--buffers N] [--copy] [--sleep-ms N] [--progress]\n");
        return 2;
    }
    const int fd = open(o.device, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fail(o.device);
        return 1;
    }
    if (!setUp(fd, o)) return 1;
    if (takeFrames(fd, now(CLOCK_MONOTONIC) + o.warmup, o) < 0) return 1;
    const double cpu0 = now(CLOCK_PROCESS_CPUTIME_ID);
    const double t0 = now(CLOCK_MONOTONIC);
    const long frames = takeFrames(fd, t0 + o.seconds, o);
    const double secs = now(CLOCK_MONOTONIC) - t0;
    const double cpu = now(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    if (frames < 0) return 1;
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(fd, VIDIOC_STREAMOFF, &type);
    close(fd);
    printf("frames=%ld seconds=%.3f cpu_s=%.6f cpu_ms_per_s=%.3f cpu_us_per_frame=%.2f\n", frames,
           secs, cpu, secs > 0 ? cpu * 1e3 / secs : 0.0,
           frames > 0 ? cpu * 1e6 / static_cast<double>(frames) : 0.0);
    return frames > 0 ? 0 : 1;
}
