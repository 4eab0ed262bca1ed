// Frames without Huffman tables, made and mended: a picture encoded with the standard tables,
// its DHT segments taken out (as a camera sends it), then made standalone again, decodes to the
// same pixels; the inserted tables are the ones the encoder wrote. Also the simulator's option.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <string>
#include <vector>

#include "JpegTables.h"
#include "SimulatorOptions.h"
#include "TablelessSource.h"
#include "TestPattern.h"

namespace {

typedef std::vector<u8> Bytes;

// A picture of w x h with edges and gradients, so every table is used.
Bytes encode(int w, int h, int subsampling) {
    Bytes rgb(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            u8* p = &rgb[(size_t(y) * w + x) * 3];
            p[0] = static_cast<u8>(x * 255 / w);
            p[1] = static_cast<u8>(((x / 5 + y / 3) % 2) * 200);
            p[2] = static_cast<u8>((x * y * 37) & 0xFF);
        }
    }
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int r = tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, subsampling, 80, 0);
    Bytes jpeg;
    if (r == 0) jpeg.assign(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return jpeg;
}

// The decoded RGB pixels; empty when the decoder refuses the picture.
Bytes decode(const Bytes& jpeg) {
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, space = 0;
    Bytes rgb;
    if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &space) == 0) {
        rgb.resize(size_t(w) * h * 3);
        if (tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) != 0) {
            rgb.clear();
        }
    }
    tjDestroy(tj);
    return rgb;
}

// The table definitions of every DHT segment before the scan, joined (lengths left out).
Bytes tableBodies(const Bytes& jpeg) {
    Bytes out;
    JpegTables::Segment s;
    const u32 n = static_cast<u32>(jpeg.size());
    for (u32 pos = 2; JpegTables::readSegment(jpeg.data(), n, pos, s); pos = s.end) {
        if (s.marker == JpegTables::MARKER_SOS) break;
        if (s.marker != JpegTables::MARKER_DHT) continue;
        u32 body = s.at;
        while (jpeg[body + 1] == 0xFF) ++body;  // fill bytes
        body += 4;                              // marker and length
        out.insert(out.end(), jpeg.begin() + body, jpeg.begin() + s.end);
    }
    return out;
}

Bytes strip(Bytes jpeg) {
    jpeg.resize(TablelessSource::stripTables(jpeg.data(), static_cast<u32>(jpeg.size())));
    return jpeg;
}

Bytes standalone(const Bytes& frame) {
    const u32 n = static_cast<u32>(frame.size());
    const u32 at = JpegTables::insertionPoint(frame.data(), n);
    if (at == 0) return frame;
    Bytes out(n + JpegTables::DHT_SEGMENT_BYTES);
    JpegTables::writeStandalone(frame.data(), n, at, out.data());
    return out;
}

TEST(TablelessFramesTest, StandaloneFrameDecodesToThePixelsOfTheOriginal) {
    const struct {
        const char* name;
        int w, h, subsampling;
    } pictures[] = {{"4:2:0", 48, 32, TJSAMP_420},
                    {"4:2:2", 40, 24, TJSAMP_422},
                    {"4:4:4", 17, 9, TJSAMP_444},
                    {"grey", 32, 16, TJSAMP_GRAY}};
    for (const auto& p : pictures) {
        SCOPED_TRACE(p.name);
        const Bytes original = encode(p.w, p.h, p.subsampling);
        ASSERT_FALSE(original.empty());
        const Bytes pixels = decode(original);
        ASSERT_FALSE(pixels.empty());

        const Bytes bare = strip(original);
        ASSERT_LT(bare.size(), original.size());
        EXPECT_TRUE(tableBodies(bare).empty());

        const Bytes mended = standalone(bare);
        ASSERT_EQ(bare.size() + JpegTables::DHT_SEGMENT_BYTES, mended.size());
        EXPECT_EQ(pixels, decode(mended));
        // The encoder writes the standard tables, so what it wrote is what came back (a grey
        // picture uses the luminance pair only).
        const Bytes written = tableBodies(original);
        const Bytes inserted = tableBodies(mended);
        ASSERT_LE(written.size(), inserted.size());
        EXPECT_EQ(written, Bytes(inserted.begin(), inserted.begin() + written.size()));
        // A frame that has its tables is left alone.
        EXPECT_EQ(original, standalone(original));
    }
}

TEST(TablelessFramesTest, TablelessSourceSendsThePatternWithoutTables) {
    std::unique_ptr<IFrameSource> pattern(new TestPattern());
    const std::string inner = pattern->describe();
    TablelessSource source(std::move(pattern));
    EXPECT_EQ(inner + ", without Huffman tables", source.describe());

    Bytes out(TestPattern::maxJpegSize());
    struct timeval when = {1000, 0};
    out.resize(source.render(out.data(), static_cast<u32>(out.size()), 7, when));
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(tableBodies(out).empty());
    EXPECT_NE(0u, JpegTables::insertionPoint(out.data(), static_cast<u32>(out.size())));
    EXPECT_FALSE(decode(standalone(out)).empty());
}

TEST(TablelessFramesTest, StripLeavesAFrameThatCannotBeWalked) {
    const Bytes original = encode(16, 16, TJSAMP_420);
    ASSERT_FALSE(original.empty());
    // Cut inside the header: the DHT segments stay where they are.
    for (u32 cut : {1u, 3u, 100u, 300u}) {
        SCOPED_TRACE(cut);
        Bytes head(original.begin(), original.begin() + cut);
        const Bytes before = head;
        EXPECT_EQ(cut, TablelessSource::stripTables(head.data(), cut));
        EXPECT_EQ(before, head);
    }
}

TEST(TablelessFramesTest, NoHuffmanOption) {
    const char* argv[] = {"usb-camera-sim", "--no-huffman", "-p"};
    SimulatorOptions o;
    std::string error;
    ASSERT_TRUE(o.parse(3, const_cast<char**>(argv), error));
    EXPECT_TRUE(o.bNoHuffman);
    EXPECT_EQ(o.serviceArgs, (std::vector<std::string>{"usb-camera-sim", "-p"}));
    SimulatorOptions plain;
    ASSERT_TRUE(plain.parse(1, const_cast<char**>(argv), error));
    EXPECT_FALSE(plain.bNoHuffman);
}

}  // namespace
