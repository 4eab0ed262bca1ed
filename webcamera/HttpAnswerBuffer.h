// Answer buffers of the camera HTTP responders: a zeroed malloc'ed block in a shared handle,
// filled with formatted text that is either complete or not made at all (an answer header is
// never cut). No state of its own; any thread.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "SafePointer.h"
#include "Types.h"

// A zeroed block of size bytes (data offset 0); an empty handle when the block or its holder
// cannot be allocated (the handle has then freed the block). Callers check isEmpty().
inline SafePointer_C<char> newAnswerBuffer(u32 size) {
    char* block = static_cast<char*>(calloc(1, size));
    if (block == nullptr) return SafePointer_C<char>();
    return SafePointer_C<char>(block);
}

// Formats into a new buffer of size bytes. Returns the text's length, or -1 when the buffer
// cannot be allocated or the text (with its NUL) does not fit; out is then left empty.
inline i32 formatAnswerBuffer(SafePointer_C<char>& out, u32 size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

inline i32 formatAnswerBuffer(SafePointer_C<char>& out, u32 size, const char* format, ...) {
    SafePointer_C<char> buf = newAnswerBuffer(size);
    if (buf.isEmpty()) return -1;
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(buf.get(), size, format, ap);
    va_end(ap);
    if (n < 0 || static_cast<u32>(n) >= size) return -1;
    out = buf;
    return n;
}
