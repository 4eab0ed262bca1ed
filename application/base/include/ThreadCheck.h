// CAMERA_CHECK_THREAD(cond): the owner-thread check of a method that one thread alone may call
// (the epoll thread, the capture thread). Unlike assert() it does not depend on NDEBUG, so it
// runs in every build the tests use; cond should be one compare of thread ids. On failure the
// expression, file, line and function go to stderr and the process aborts: a call on the wrong
// thread is a bug that would otherwise show only as a rare race. Building with
// CAMERA_THREAD_CHECKS=0 (the CMake option of that name) leaves cond unevaluated.
// No state; any thread.
#pragma once

#include <cstdio>
#include <cstdlib>

#ifndef CAMERA_THREAD_CHECKS
#define CAMERA_THREAD_CHECKS 1
#endif

[[noreturn]] inline void cameraThreadCheckFailed(const char* expr, const char* file, int line,
                                                 const char* func) {
    fprintf(stderr, "%s:%d: %s: called on the wrong thread: `%s' failed.\n", file, line, func,
            expr);
    abort();
}

#if CAMERA_THREAD_CHECKS
#define CAMERA_CHECK_THREAD(cond)                                         \
    do {                                                                  \
        if (__builtin_expect(!(cond), 0)) {                               \
            cameraThreadCheckFailed(#cond, __FILE__, __LINE__, __func__); \
        }                                                                 \
    } while (0)
#else
#define CAMERA_CHECK_THREAD(cond) \
    do {                          \
        (void)sizeof(cond);       \
    } while (0)
#endif
