#include "TestPattern.h"

#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr char kCommentPrefix[] = "usb-camera-sim frame=";

// 5 x 7 glyphs, one byte per row, the leftmost pixel in bit 4.
struct Glyph {
    char c;
    u8 rows[7];
};
const Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
};

const u8* glyphOf(char c) {
    for (const Glyph& g : kFont) {
        if (g.c == c) return g.rows;
    }
    return nullptr;  // drawn as a blank
}

// The eight classic bar colours, white to black.
const u8 kBars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                        {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};

// Position on a path of `span` pixels travelled forth and back at `speed` pixels per frame.
int bounce(u32 frame, int speed, int span) {
    if (span <= 0) return 0;
    const u32 period = 2u * static_cast<u32>(span);
    const int p = static_cast<int>((frame * static_cast<u32>(speed)) % period);
    return p < span ? p : static_cast<int>(period) - p;
}

}  // namespace

TestPattern::TestPattern()
    : m_hEncoder(tjInitCompress()), m_rgb(size_t(WIDTH) * HEIGHT * 3), m_row(size_t(WIDTH) * 3) {}

TestPattern::~TestPattern() {
    if (m_hEncoder != nullptr) tjDestroy(static_cast<tjhandle>(m_hEncoder));
}

u32 TestPattern::maxJpegSize() {
    return static_cast<u32>(tjBufSize(WIDTH, HEIGHT, TJSAMP_420)) + 64;
}

void TestPattern::fillRect(int x, int y, int w, int h, u8 r, u8 g, u8 b) {
    const int x0 = x < 0 ? 0 : x;
    const int y0 = y < 0 ? 0 : y;
    const int x1 = x + w > WIDTH ? WIDTH : x + w;
    const int y1 = y + h > HEIGHT ? HEIGHT : y + h;
    for (int row = y0; row < y1; ++row) {
        u8* p = &m_rgb[(size_t(row) * WIDTH + x0) * 3];
        for (int col = x0; col < x1; ++col) {
            *p++ = r;
            *p++ = g;
            *p++ = b;
        }
    }
}

void TestPattern::drawText(int x, int y, int scale, const std::string& text) {
    for (char c : text) {
        const u8* rows = glyphOf(c);
        for (int gy = 0; rows != nullptr && gy < 7; ++gy) {
            for (int gx = 0; gx < 5; ++gx) {
                if ((rows[gy] >> (4 - gx)) & 1) {
                    fillRect(x + gx * scale, y + gy * scale, scale, scale, 255, 255, 255);
                }
            }
        }
        x += 6 * scale;
    }
}

void TestPattern::draw(u32 frameNumber, const struct timeval& when) {
    // Colour bars scrolling left by 4 pixels a frame: one row, copied down the picture.
    const int barWidth = WIDTH / 8;
    const int shift = static_cast<int>((frameNumber * 4u) % WIDTH);
    for (int col = 0; col < WIDTH; ++col) {
        const u8* c = kBars[((col + shift) % WIDTH) / barWidth];
        memcpy(&m_row[size_t(col) * 3], c, 3);
    }
    for (int row = 0; row < HEIGHT; ++row) {
        memcpy(&m_rgb[size_t(row) * WIDTH * 3], m_row.data(), m_row.size());
    }

    // A box bouncing over the lower part of the picture.
    const int box = 72;
    const int bx = bounce(frameNumber, 7, WIDTH - box);
    const int by = 150 + bounce(frameNumber, 5, HEIGHT - 150 - box);
    fillRect(bx, by, box, box, 0, 0, 0);
    fillRect(bx + 6, by + 6, box - 12, box - 12, 255, 140, 0);

    // The frame number and the time of day (local time, milliseconds) on a dark plate.
    char number[32];
    snprintf(number, sizeof(number), "FRAME %06u", frameNumber);
    struct tm local;
    const time_t seconds = when.tv_sec;
    localtime_r(&seconds, &local);
    char clock[32];
    snprintf(clock, sizeof(clock), "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
             static_cast<int>(when.tv_usec / 1000));
    const int scale = 5;
    fillRect(16, 16, 12 * 6 * scale + 16, 2 * 9 * scale + 8, 24, 24, 24);
    drawText(24, 24, scale, number);
    drawText(24, 24 + 9 * scale, scale, clock);
}

u32 TestPattern::render(u8* out, u32 capacity, u32 frameNumber, const struct timeval& when) {
    if (m_hEncoder == nullptr || capacity < maxJpegSize()) return 0;
    draw(frameNumber, when);

    // The comment segment goes right behind the start marker. The encoder writes the picture
    // `lead` bytes in, so that its own start marker is overwritten by the segment's tail and
    // the rest of the picture follows the segment directly: no copy.
    char text[48];
    const int textLen = snprintf(text, sizeof(text), "%s%u", kCommentPrefix, frameNumber);
    const u32 lead = 4 + static_cast<u32>(textLen);
    unsigned char* dst = out + lead;
    unsigned long size = capacity - lead;
    if (tjCompress2(static_cast<tjhandle>(m_hEncoder), m_rgb.data(), WIDTH, 0, HEIGHT, TJPF_RGB,
                    &dst, &size, TJSAMP_420, QUALITY, TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0) {
        return 0;
    }
    out[0] = 0xFF;
    out[1] = 0xD8;
    out[2] = 0xFF;
    out[3] = 0xFE;  // COM
    const u32 segLen = 2 + static_cast<u32>(textLen);
    out[4] = static_cast<u8>(segLen >> 8);
    out[5] = static_cast<u8>(segLen);
    memcpy(out + 6, text, static_cast<size_t>(textLen));
    return lead + static_cast<u32>(size);
}

bool TestPattern::frameNumberOf(const u8* jpeg, u32 length, u32* frameNumber) {
    const u32 prefixLen = sizeof(kCommentPrefix) - 1;
    if (length < 6 + prefixLen || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg[2] != 0xFF ||
        jpeg[3] != 0xFE) {
        return false;
    }
    const u32 segLen = (u32(jpeg[4]) << 8) | jpeg[5];
    if (segLen < 2 + prefixLen || 4 + segLen > length) return false;
    if (memcmp(jpeg + 6, kCommentPrefix, prefixLen) != 0) return false;
    u32 n = 0;
    u32 digits = 0;
    for (u32 i = 6 + prefixLen; i < 4 + segLen; ++i, ++digits) {
        if (jpeg[i] < '0' || jpeg[i] > '9') return false;
        n = n * 10 + (jpeg[i] - '0');
    }
    if (digits == 0) return false;
    *frameNumber = n;
    return true;
}
