// The simulated camera's moving test pattern: scrolling colour bars, a bouncing box, and the
// frame number and time of day drawn in a 5x7 pixel font, encoded as a 640 x 480 JPEG with
// libturbojpeg. Each picture carries a comment segment "usb-camera-sim frame=<n>" right after
// its start marker, so a reader can tell frames apart without decoding them.
// Called by one thread at a time (the camera serialises render()).
#pragma once

#include <string>
#include <vector>

#include "FrameSource.h"

class TestPattern : public IFrameSource {
public:
    static constexpr int WIDTH = 640;
    static constexpr int HEIGHT = 480;
    static constexpr int QUALITY = 80;

    TestPattern();
    ~TestPattern() override;
    TestPattern(const TestPattern&) = delete;
    TestPattern& operator=(const TestPattern&) = delete;

    u32 render(u8* out, u32 capacity, u32 frameNumber, const struct timeval& when) override;
    const char* describe() const override { return "moving test pattern"; }

    // The largest picture render() may write: the encoder's worst case plus the comment.
    static u32 maxJpegSize();
    // The frame number of a picture made by render(), or false when it carries no such comment.
    static bool frameNumberOf(const u8* jpeg, u32 length, u32* frameNumber);

    // Draws the picture of frameNumber at `when` into the RGB buffer (for tests and render()).
    void draw(u32 frameNumber, const struct timeval& when);
    const std::vector<u8>& rgb() const { return m_rgb; }

private:
    void fillRect(int x, int y, int w, int h, u8 r, u8 g, u8 b);
    void drawText(int x, int y, int scale, const std::string& text);

    void* m_hEncoder;       // tjhandle, created in the constructor
    std::vector<u8> m_rgb;  // WIDTH x HEIGHT x 3, the picture being drawn
    std::vector<u8> m_row;  // one row of colour bars
};
