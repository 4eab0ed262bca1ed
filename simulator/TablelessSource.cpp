/*
 * Lets the wrapped source render, then cuts the tables out in the same buffer, so a picture never
 * grows past capacity.
 */
#include "TablelessSource.h"

#include <cstring>

#include "JpegTables.h"

// m_pInner is declared, so initialised, first; the description reads it because inner is moved
// from.
TablelessSource::TablelessSource(std::unique_ptr<IFrameSource> inner)
    : m_pInner(std::move(inner)),
      m_strDescription(std::string(m_pInner->describe()) + ", without Huffman tables") {}

u32 TablelessSource::render(u8* out, u32 capacity, u32 frameNumber, const struct timeval& when) {
    const u32 n = m_pInner->render(out, capacity, frameNumber, when);
    return n == 0 ? 0 : stripTables(out, n);
}

u32 TablelessSource::stripTables(u8* frame, u32 length) {
    if (length < 2 || frame[0] != 0xFF || frame[1] != JpegTables::MARKER_SOI) return length;
    // Check the whole header first, so that a frame that cannot be walked stays untouched.
    JpegTables::Segment s;
    u32 pos = 2;
    while (JpegTables::readSegment(frame, length, pos, s) && s.marker != JpegTables::MARKER_SOS) {
        pos = s.end;
    }
    // Fails when the walk stopped at an unreadable segment, not at the start of scan.
    if (!JpegTables::readSegment(frame, length, pos, s)) return length;

    for (pos = 2; JpegTables::readSegment(frame, length, pos, s);) {
        if (s.marker == JpegTables::MARKER_SOS) break;
        if (s.marker != JpegTables::MARKER_DHT) {
            pos = s.end;
            continue;
        }
        // pos stays, as the next segment slides into the gap: cutting bytes 20 to 440 of 1000
        // moves 560 and leaves 580.
        const u32 cut = s.end - s.at;
        memmove(frame + s.at, frame + s.end, length - s.end);
        length -= cut;
    }
    return length;
}
