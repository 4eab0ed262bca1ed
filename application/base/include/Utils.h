// Process-level helpers: running shell commands, the local-time text, waiting for descriptor
// readiness, repeating interrupted ioctls and giving free heap memory back. No shared state:
// any thread may call them.
// They report through their results and do not log.
#pragma once

#include <ctime>
#include <string>

#include "Types.h"

// Runs command through system() and waits for it: true when the shell ran it and it exited
// with status 0; false when system() failed, the shell was ended by a signal, or the status
// is not 0 (127 for a command that does not exist).
bool runCommand(const char* command);

// Runs command through popen and reads its output with one fread of at most size bytes into
// buf (zeroed first); *count receives the bytes read. The text is NUL-terminated only when the
// output is shorter than the buffer. 0, or -1 for a null pointer or a command that cannot be
// started.
int runCommandRead(const char* command, char* buf, u32 size, u32* count);

// The current local time: mode 0 "HH:MM:SS", mode 1 "YYYY-MM-DD_HH:MM:SS", other modes "".
std::string getTimeString(int mode);
// The same for a given calendar time.
std::string getTimeString(int mode, time_t when);

// Waits up to sec seconds and usec microseconds (rounded up to whole milliseconds) until fd
// is readable (writable), repeating the wait after a signal for the time that is left. false
// only on time-out: a poll error, a hang-up or error condition and a descriptor that is not
// open also give true, so the caller's next read or write meets it; so does a negative fd.
// Any descriptor number works (poll, not a descriptor set).
bool waitFdReadable(int fd, int sec, int usec);
bool waitFdWritable(int fd, int sec, int usec);

// One poll of fd for events, repeated after a signal for the time that is left: the returned
// events (POLLIN, POLLOUT, POLLHUP, POLLERR, POLLNVAL...), 0 on time-out, -1 when poll fails
// or fd is negative; a negative time-out is taken as 0. For callers that must tell input
// apart from an error.
int pollFd(int fd, short events, int timeoutMs);

// ioctl, repeated for as long as it fails with EINTR; the last result.
int ioctlRetry(int fd, unsigned long request, void* arg);

// Gives the allocator's free memory back to the system where the C library can: glibc's
// malloc_trim returns every free page of every arena; uClibc-ng's standard malloc (dlmalloc)
// only the free top of its single heap; with any other allocator nothing happens. It walks the
// free lists under the allocator's locks, so callers rate-limit it. true when memory was given
// back.
bool releaseFreeHeap();

// Sets FD_CLOEXEC on fd (for descriptors a call could not open with it); false when fcntl
// fails. Any thread.
bool setCloseOnExec(int fd);
