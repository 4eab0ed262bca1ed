// The header walk that finds frames without Huffman tables, and the standalone frame written
// with the standard tables: which frames get them and where, which pass as they are.
#include "JpegTables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JpegFrames.h"

namespace {

using namespace jpegframes;

struct Case {
    const char* name;
    Bytes frame;
    bool insert;  // tables go before the first start of scan; otherwise the frame passes
};

std::vector<Case> cases() {
    return {
        {"no tables", join({soi(), app0(), dqt(), sof0(), sos(), scan(), eoi()}), true},
        {"own tables", join({soi(), dqt(), sof0(), dht(), sos(), scan(), eoi()}), false},
        {"own tables first", join({soi(), dht(), dqt(), sof0(), sos(), scan(), eoi()}), false},
        {"restart interval", join({soi(), dqt(), sof0(), dri(), sos(), scan(), eoi()}), true},
        {"app and comment", join({soi(), app0(), com(), dqt(), sof0(), sos(), scan()}), true},
        {"fill bytes", join({soi(), {0xFF, 0xFF}, dqt(), {0xFF}, sof0(), sos(), scan()}), true},
        {"standalone markers",
         join({soi(), {0xFF, 0xD3}, {0xFF, 0x01}, soi(), dqt(), sof0(), sos(), scan()}), true},
        {"no SOI", join({app0(), dqt(), sof0(), sos(), scan()}), false},
        {"EOI before SOS", join({soi(), dqt(), sof0(), eoi(), sos(), scan()}), false},
        {"no SOS", join({soi(), dqt(), sof0(), scan()}), false},
        {"ends after the header", join({soi(), dqt(), sof0()}), false},
        {"garbage between segments", join({soi(), dqt(), {0x12}, sof0(), sos(), scan()}), false},
        {"stuffed zero in the header", join({soi(), {0xFF, 0x00}, sof0(), sos(), scan()}), false},
        {"reserved marker", join({soi(), {0xFF, 0x02, 0x00, 0x02}, sof0(), sos(), scan()}), false},
        {"length below two", join({soi(), {0xFF, 0xE1, 0x00, 0x01}, sof0(), sos()}), false},
        {"length past the end", join({soi(), {0xFF, 0xE1, 0xFF, 0xFF}, sof0(), sos()}), false},
        {"only SOI", soi(), false},
        {"empty", Bytes(), false},
    };
}

Bytes standalone(const Bytes& frame, u32 at) {
    Bytes out(frame.size() + JpegTables::DHT_SEGMENT_BYTES);
    JpegTables::writeStandalone(frame.data(), static_cast<u32>(frame.size()), at, out.data());
    return out;
}

TEST(JpegTablesTest, InsertionPointOfEachFrame) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const u32 expected = c.insert ? sosOffset(c.frame) : 0;
        if (c.insert) {
            ASSERT_NE(0u, expected);
        }
        EXPECT_EQ(expected,
                  JpegTables::insertionPoint(c.frame.data(), static_cast<u32>(c.frame.size())));
    }
}

// Cut anywhere before the end of the SOS segment the frame cannot be walked; from there on
// the scan may be short, the header is whole.
TEST(JpegTablesTest, TruncatedAtEveryOffset) {
    const Bytes frame = join({soi(), app0(), dqt(), sof0(), dri(), sos(), scan(), eoi()});
    const u32 at = sosOffset(frame);
    const u32 headerEnd = at + static_cast<u32>(sos().size());
    for (u32 cut = 0; cut <= frame.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(cut < headerEnd ? 0u : at, JpegTables::insertionPoint(frame.data(), cut));
    }
}

TEST(JpegTablesTest, StandaloneFrameIsTheFrameWithOneDhtBeforeSos) {
    const Bytes frame = join({soi(), app0(), dqt(), sof0(), dri(), sos(), scan(40), eoi()});
    const u32 at = JpegTables::insertionPoint(frame.data(), static_cast<u32>(frame.size()));
    ASSERT_NE(0u, at);
    const Bytes out = standalone(frame, at);

    const u8* dht = JpegTables::dhtSegment();
    const Bytes expected = join({Bytes(frame.begin(), frame.begin() + at),
                                 Bytes(dht, dht + JpegTables::DHT_SEGMENT_BYTES),
                                 Bytes(frame.begin() + at, frame.end())});
    EXPECT_EQ(expected, out);

    // The inserted segment walks as one DHT whose length covers it, and the result has tables.
    JpegTables::Segment s;
    ASSERT_TRUE(JpegTables::readSegment(out.data(), static_cast<u32>(out.size()), at, s));
    EXPECT_EQ(JpegTables::MARKER_DHT, s.marker);
    EXPECT_EQ(at + JpegTables::DHT_SEGMENT_BYTES, s.end);
    EXPECT_EQ(0u, JpegTables::insertionPoint(out.data(), static_cast<u32>(out.size())));
}

// Four tables in the segment: luminance DC and AC, chrominance DC and AC, each a class/id byte,
// 16 counts and as many symbols as the counts add up to.
TEST(JpegTablesTest, SegmentHoldsTheFourStandardTables) {
    const u8* seg = JpegTables::dhtSegment();
    EXPECT_EQ(418u, (u32(seg[2]) << 8) | seg[3]);
    const u8 ids[] = {0x00, 0x10, 0x01, 0x11};
    const u32 symbols[] = {12, 162, 12, 162};
    u32 pos = 4;
    for (int t = 0; t < 4; ++t) {
        SCOPED_TRACE(t);
        ASSERT_LT(pos, JpegTables::DHT_SEGMENT_BYTES);
        EXPECT_EQ(ids[t], seg[pos]);
        u32 n = 0;
        for (u32 i = 1; i <= 16; ++i) n += seg[pos + i];
        EXPECT_EQ(symbols[t], n);
        pos += 17 + n;
    }
    EXPECT_EQ(JpegTables::DHT_SEGMENT_BYTES, pos);
}

}  // namespace
