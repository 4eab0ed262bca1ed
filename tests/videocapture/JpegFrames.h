// Small JPEG-shaped frames for the capture tests: the header segments a camera sends, joined
// in any order. The scan bytes are not a decodable picture; the walk never reads them.
#pragma once

#include <initializer_list>
#include <vector>

#include "Types.h"

namespace jpegframes {

typedef std::vector<u8> Bytes;

inline Bytes soi() {
    return {0xFF, 0xD8};
}
inline Bytes eoi() {
    return {0xFF, 0xD9};
}
inline Bytes app0() {
    return {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
}
inline Bytes com() {
    return {0xFF, 0xFE, 0x00, 0x05, 'a', 'b', 'c'};
}
inline Bytes dqt() {
    Bytes b = {0xFF, 0xDB, 0x00, 0x43, 0x00};
    b.resize(b.size() + 64, 0x10);
    return b;
}
inline Bytes sof0() {
    return {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x10, 0x00, 0x10, 0x03,
            0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
}
inline Bytes dri() {
    return {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x08};
}
// A DC table of its own (class 0, id 0): 12 symbols of codes 2 to 9 bits long.
inline Bytes dht() {
    Bytes b = {0xFF, 0xC4, 0x00, 0x1F, 0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    for (u8 v = 0; v < 12; ++v) b.push_back(v);
    return b;
}
inline Bytes sos() {
    return {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
}
// Entropy-coded bytes with a stuffed 0xFF and a restart marker, n bytes long (n >= 8).
inline Bytes scan(size_t n = 8) {
    Bytes b = {0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD0, 0x78};
    for (size_t i = b.size(); i < n; ++i) b.push_back(static_cast<u8>(i * 7));
    return b;
}

inline Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The offset of the first start of scan marker (0xFF 0xDA) in b, 0 when there is none.
inline u32 sosOffset(const Bytes& b) {
    for (size_t i = 0; i + 1 < b.size(); ++i) {
        if (b[i] == 0xFF && b[i + 1] == 0xDA) return static_cast<u32>(i);
    }
    return 0;
}

}  // namespace jpegframes
