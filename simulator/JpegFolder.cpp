#include "JpegFolder.h"

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>

#ifdef JPEG_FOLDER_HEADER_WALK
#include "JpegTables.h"
#else
#include <turbojpeg.h>
#endif

namespace {

#ifdef JPEG_FOLDER_HEADER_WALK
// Without libturbojpeg (a target that has none, e.g. the board's C library build of the bench's
// fake camera): the picture's size from its frame header (SOF0 to SOF3), found by walking the
// markers from the start of image; false when the walk fails or reaches the scan first.
bool pictureSize(const std::vector<u8>& bytes, int& w, int& h) {
    const u8* b = bytes.data();
    const u32 length = static_cast<u32>(bytes.size());
    JpegTables::Segment seg;
    if (!JpegTables::readSegment(b, length, 0, seg) || seg.marker != JpegTables::MARKER_SOI) {
        return false;
    }
    for (int i = 0; i < 256 && JpegTables::readSegment(b, length, seg.end, seg); ++i) {
        if (seg.marker == JpegTables::MARKER_SOS) return false;
        if (seg.marker < 0xC0 || seg.marker > 0xC3) continue;
        u32 code = seg.at;
        while (code < seg.end && b[code] == 0xFF) ++code;
        // The marker code, the length (2), the precision (1), the height (2), the width (2).
        if (code + 8 > seg.end) return false;
        h = (b[code + 4] << 8) | b[code + 5];
        w = (b[code + 6] << 8) | b[code + 7];
        return true;
    }
    return false;
}
#endif

bool hasJpegExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const char* ext = name.c_str() + dot;
    return strcasecmp(ext, ".jpg") == 0 || strcasecmp(ext, ".jpeg") == 0;
}

bool readFile(const std::string& path, u32 maxBytes, std::vector<u8>& out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    out.clear();
    u8 chunk[65536];
    size_t n;
    bool ok = true;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) {
        if (out.size() + n > maxBytes) {
            ok = false;
            break;
        }
        out.insert(out.end(), chunk, chunk + n);
    }
    if (ferror(f)) ok = false;
    fclose(f);
    return ok;
}

}  // namespace

size_t JpegFolder::load(const std::string& dir, u32 maxBytes) {
    m_frames.clear();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        fprintf(stderr, "usb-camera-sim: cannot read the folder %s\n", dir.c_str());
        return 0;
    }
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        if (hasJpegExtension(e->d_name)) names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());

#ifndef JPEG_FOLDER_HEADER_WALK
    tjhandle decoder = tjInitDecompress();
#endif
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        std::vector<u8> bytes;
        if (!readFile(path, maxBytes, bytes)) {
            fprintf(stderr, "usb-camera-sim: %s left out (unreadable or over %u bytes)\n",
                    path.c_str(), maxBytes);
            continue;
        }
        int w = 0, h = 0;
#ifdef JPEG_FOLDER_HEADER_WALK
        if (!pictureSize(bytes, w, h)) {
#else
        int sub = 0, space = 0;
        if (decoder == nullptr ||
            tjDecompressHeader3(decoder, bytes.data(), bytes.size(), &w, &h, &sub, &space) != 0) {
#endif
            fprintf(stderr, "usb-camera-sim: %s left out (not a JPEG picture)\n", path.c_str());
            continue;
        }
        if (w != 640 || h != 480) {
            fprintf(stderr,
                    "usb-camera-sim: %s is %dx%d, played as it is (the camera is 640x480)\n",
                    path.c_str(), w, h);
        }
        m_frames.push_back(std::move(bytes));
    }
#ifndef JPEG_FOLDER_HEADER_WALK
    if (decoder != nullptr) tjDestroy(decoder);
#endif
    m_strDescription = std::to_string(m_frames.size()) + " JPEG files of " + dir + " in a loop";
    return m_frames.size();
}

u32 JpegFolder::render(u8* out, u32 capacity, u32 frameNumber, const struct timeval& /*when*/) {
    if (m_frames.empty() || frameNumber == 0) return 0;
    const std::vector<u8>& f = m_frames[(frameNumber - 1) % m_frames.size()];
    if (f.size() > capacity) return 0;
    std::copy(f.begin(), f.end(), out);
    return static_cast<u32>(f.size());
}
