// The narrow interface through which the capture reaches the camera driver (node check, open,
// close, requests, map, unmap, the wait for a frame, camera tool commands); SystemVideoDevice is
// the plain system calls. One process-wide current device (atomic pointer), replaced only while
// no capture runs; implementations are called from the capture and the controlling threads.
#pragma once

#include <sys/types.h>

#include <cstddef>

class IVideoDevice {
public:
    virtual ~IVideoDevice() = default;

    // The path exists and is a character device.
    virtual bool isCharDevice(const char* path) = 0;
    // open(2): a descriptor, or -1 with errno set.
    virtual int open(const char* path, int flags) = 0;
    // close(2): 0, or -1 with errno set.
    virtual int close(int fd) = 0;
    // One attempt of a request, as ioctl(2): -1 with errno set on failure (EINTR included;
    // the caller repeats).
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    // mmap(2) of a device region: the address, or MAP_FAILED with errno set.
    virtual void* mmap(size_t length, int prot, int flags, int fd, off_t offset) = 0;
    // munmap(2): 0, or -1 with errno set.
    virtual int munmap(void* addr, size_t length) = 0;
    // Waits up to timeoutMs until fd is readable (poll, restarted after a signal). false only
    // on time-out: a failing wait counts as readable, so the following dequeue reports it.
    virtual bool waitReadable(int fd, int timeoutMs) = 0;
    // Runs a camera tool's shell command and waits for it; true when it exited with 0.
    virtual bool runCommand(const char* command) = 0;
};

// The plain system calls.
class SystemVideoDevice : public IVideoDevice {
public:
    bool isCharDevice(const char* path) override;
    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void* mmap(size_t length, int prot, int flags, int fd, off_t offset) override;
    int munmap(void* addr, size_t length) override;
    bool waitReadable(int fd, int timeoutMs) override;
    bool runCommand(const char* command) override;
};

// The current device; any thread.
IVideoDevice* videoDevice();
// Installs device (null: the system device) and returns the previous one; not owned.
// Call only while no capture uses the device.
IVideoDevice* setVideoDevice(IVideoDevice* device);
