// minimal-camera-reader: the least a capture can do, for the board figures' comparison
// (scripts/board-figures): opens /dev/video0, asks for MJPEG 640 x 480 at 25 frames/s in two
// memory-mapped buffers and, until it is killed, waits for each frame, takes it and gives the
// buffer back, touching none of its bytes, and writes the count of frames over the start of its
// standard output (a file). Run on the fake camera (libfakeuvc.so preloaded), what it costs is
// the fake's own work. One thread.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <stdio.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

static int fail(const char* what) {
    perror(what);
    return 1;
}

int main(void) {
    const int fd = open("/dev/video0", O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail("open /dev/video0");
    struct v4l2_format fmt;
    memset(&fmt, 0, sizeof(fmt));
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = 640;
    fmt.fmt.pix.height = 480;
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
    if (ioctl(fd, VIDIOC_S_FMT, &fmt) != 0) return fail("VIDIOC_S_FMT");
    struct v4l2_streamparm parm;
    memset(&parm, 0, sizeof(parm));
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe.numerator = 1;
    parm.parm.capture.timeperframe.denominator = 25;
    if (ioctl(fd, VIDIOC_S_PARM, &parm) != 0) return fail("VIDIOC_S_PARM");
    struct v4l2_requestbuffers req;
    memset(&req, 0, sizeof(req));
    req.count = 2;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (ioctl(fd, VIDIOC_REQBUFS, &req) != 0) return fail("VIDIOC_REQBUFS");
    for (unsigned i = 0; i < req.count; ++i) {
        struct v4l2_buffer b;
        memset(&b, 0, sizeof(b));
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (ioctl(fd, VIDIOC_QUERYBUF, &b) != 0) return fail("VIDIOC_QUERYBUF");
        if (mmap(NULL, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset) ==
            MAP_FAILED) {
            return fail("mmap");
        }
        if (ioctl(fd, VIDIOC_QBUF, &b) != 0) return fail("VIDIOC_QBUF");
    }
    enum v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ioctl(fd, VIDIOC_STREAMON, &type) != 0) return fail("VIDIOC_STREAMON");
    for (unsigned long frames = 0;; ++frames) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) return fail("poll");
        struct v4l2_buffer b;
        memset(&b, 0, sizeof(b));
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (ioctl(fd, VIDIOC_DQBUF, &b) != 0) return fail("VIDIOC_DQBUF");
        if (ioctl(fd, VIDIOC_QBUF, &b) != 0) return fail("VIDIOC_QBUF");
        // The count so far, over the start of standard output (a file): a few instructions
        // and one call per frame.
        char text[24];
        size_t n = sizeof(text);
        unsigned long v = frames + 1;
        do {
            text[--n] = (char)('0' + v % 10);
            v /= 10;
        } while (v != 0 && n > 0);
        if (pwrite(1, text + n, sizeof(text) - n, 0) < 0) return fail("pwrite");
    }
}
