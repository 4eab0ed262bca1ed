// A frame source that plays the JPEG files of a folder in a loop, in name order, each file's
// bytes handed out unchanged. The files are read and checked once by load(); render() only
// copies. Called by one thread at a time.
#pragma once

#include <string>
#include <vector>

#include "FrameSource.h"

class JpegFolder : public IFrameSource {
public:
    // Reads every "*.jpg" / "*.jpeg" file (any case) of dir whose header decodes and whose size
    // is at most maxBytes; prints a line to stderr for each file it leaves out. Returns the
    // number of pictures kept (0 when the folder cannot be read).
    size_t load(const std::string& dir, u32 maxBytes);

    u32 render(u8* out, u32 capacity, u32 frameNumber, const struct timeval& when) override;
    const char* describe() const override { return m_strDescription.c_str(); }

    size_t size() const { return m_frames.size(); }

private:
    std::vector<std::vector<u8>> m_frames;  // in name order
    std::string m_strDescription;
};
