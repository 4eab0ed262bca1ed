// Fixed-width integer names and the result code shared by every layer.
#pragma once

#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t i8;
typedef int16_t i16;
typedef int32_t i32;
typedef int64_t i64;

// 0 is success and 1 the usual failure; some layers add codes of their own.
enum RET_E {
    RET_SUCCESS = 0,
    RET_FAILED = 1,
    RET_TIMEOUT = 2,  // capture: the wait for a frame timed out
    RET_AGAIN = 3,    // capture: nothing usable this time, call again
    RET_PENDING = 4,  // send path: the buffer is only partly written
    RET_SENDING = 5,  // send path: a flush is already in progress
};
