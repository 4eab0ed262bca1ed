// A frame source that sends its pictures as many USB cameras do: without Huffman tables (the
// decoder is to use the standard ones). Wraps another source and takes the DHT segments out of
// the header of each picture it renders. Called like any frame source: from the dequeuing
// thread, one call at a time; no lock of its own.
#pragma once

#include <memory>
#include <string>

#include "FrameSource.h"

class TablelessSource : public IFrameSource {
public:
    explicit TablelessSource(std::unique_ptr<IFrameSource> inner);

    u32 render(u8* out, u32 capacity, u32 frameNumber, const struct timeval& when) override;
    const char* describe() const override { return m_strDescription.c_str(); }

    // Removes every DHT segment before the start of scan of frame, in place, and returns the
    // new length; a frame whose header cannot be walked is left as it is.
    static u32 stripTables(u8* frame, u32 length);

private:
    std::unique_ptr<IFrameSource> m_pInner;
    std::string m_strDescription;
};
