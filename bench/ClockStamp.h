// The capture time carried inside a benchmark picture: a JPEG comment segment (COM, FF FE) right
// after the start-of-image marker whose text is "CLK:" and the CLOCK_MONOTONIC time in
// microseconds as 16 decimal digits. The fake camera (FakeUvcShim) puts it into each buffer it
// fills and the reference writer (FanoutReference) into each picture it sends; the live reader
// (LiveLoadClient) subtracts it from the arrival of the picture's last byte. A comment changes
// no pixel: a browser shows the picture as before. Header-only, no state; any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <ctime>

namespace ClockStamp {

constexpr uint32_t AT = 2;              // the segment's offset: right after SOI
constexpr uint32_t DIGITS = 16;         // width of the time in microseconds
constexpr uint32_t SEGMENT_BYTES = 24;  // FF FE, length (2), "CLK:", 16 digits
constexpr uint32_t TEXT_AT = AT + 8;    // where the digits start

inline long long nowMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Whether the picture of len bytes starts with SOI and a clock segment.
inline bool has(const uint8_t* p, uint32_t len) {
    return len >= AT + SEGMENT_BYTES && p[0] == 0xFF && p[1] == 0xD8 && p[AT] == 0xFF &&
           p[AT + 1] == 0xFE && memcmp(p + AT + 4, "CLK:", 4) == 0;
}

// Writes t (not negative; the last 16 digits) into the digits of a picture that has the
// segment, zero-filled, by hand: the fake camera does it for every frame.
inline void write(uint8_t* p, long long t) {
    unsigned long long v = t < 0 ? 0 : static_cast<unsigned long long>(t);
    for (uint32_t i = DIGITS; i > 0; --i) {
        p[TEXT_AT + i - 1] = static_cast<uint8_t>('0' + v % 10);
        v /= 10;
    }
}

// Inserts the segment holding t into a picture of len bytes that starts with SOI (the buffer
// has room for SEGMENT_BYTES more) and returns the new length; a picture that already has one
// only gets the new time (no move of the picture: the way to keep the fake camera's work per
// frame to the one copy a driver makes, see LiveLoadClient --dump).
inline uint32_t insert(uint8_t* p, uint32_t len, long long t) {
    if (len < AT || p[0] != 0xFF || p[1] != 0xD8) return len;
    if (!has(p, len)) {
        memmove(p + AT + SEGMENT_BYTES, p + AT, len - AT);
        const uint8_t head[8] = {0xFF, 0xFE, 0x00, SEGMENT_BYTES - 2, 'C', 'L', 'K', ':'};
        memcpy(p + AT, head, sizeof(head));
        len += SEGMENT_BYTES;
    }
    write(p, t);
    return len;
}

// The time of a picture's first bytes (at least AT + SEGMENT_BYTES of them), or -1.
inline long long read(const uint8_t* p, uint32_t len) {
    if (!has(p, len)) return -1;
    long long t = 0;
    for (uint32_t i = 0; i < DIGITS; ++i) {
        const uint8_t c = p[TEXT_AT + i];
        if (c < '0' || c > '9') return -1;
        t = t * 10 + (c - '0');
    }
    return t;
}

}  // namespace ClockStamp
