// Makes camera frames standalone JPEG files: a USB camera may leave the Huffman tables out of
// its MJPEG frames and rely on the standard ones (ISO/IEC 10918-1 Annex K.3), which many
// decoders do not supply. The capture measures a frame's header in the driver's buffer, sizes
// the frame record for it, and writes the frame into the record with the standard tables as one
// DHT segment before the start of scan. Pure functions on caller-owned bytes; any thread.
#pragma once

#include <cstddef>

#include "Types.h"

class JpegTables {
public:
    // One marker of the header: at (its first fill byte or its 0xFF), marker (its code), end
    // (the offset behind its segment; behind the code for a marker without a length).
    struct Segment {
        u32 at;
        u8 marker;
        u32 end;
    };

    static constexpr u8 MARKER_SOI = 0xD8;
    static constexpr u8 MARKER_DHT = 0xC4;
    static constexpr u8 MARKER_SOS = 0xDA;
    // The DHT segment of the four standard tables: marker, length and 4 x (class/id, 16
    // counts, symbols) with 12 + 162 + 12 + 162 symbols.
    static constexpr u32 DHT_SEGMENT_BYTES = 4 + 4 * 17 + 12 + 162 + 12 + 162;

    // Reads the marker at pos (fill bytes 0xFF first); false when there is none there: no 0xFF,
    // 0xFF 0x00 or a reserved code, the end of the frame, or a length that does not fit.
    static bool readSegment(const u8* frame, u32 length, u32 pos, Segment& segment);

    // Where the standard tables belong in frame: the offset of its start of scan when no DHT
    // comes before it; 0 when the frame has tables or its header cannot be walked (no SOI, a
    // bad marker or length, no SOS before the end), and the frame is then used as it is.
    static u32 insertionPoint(const u8* frame, u32 length);

    // Writes frame into out with the DHT segment at `at` (an insertion point, not 0): out holds
    // length + DHT_SEGMENT_BYTES bytes, and does not overlap frame.
    static void writeStandalone(const u8* frame, u32 length, u32 at, u8* out);

    // The DHT segment written, marker included (DHT_SEGMENT_BYTES bytes).
    static const u8* dhtSegment();
};
