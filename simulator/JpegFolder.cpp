#include "JpegFolder.h"

#include <dirent.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <strings.h>

namespace {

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

    tjhandle decoder = tjInitDecompress();
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        std::vector<u8> bytes;
        if (!readFile(path, maxBytes, bytes)) {
            fprintf(stderr, "usb-camera-sim: %s left out (unreadable or over %u bytes)\n",
                    path.c_str(), maxBytes);
            continue;
        }
        int w = 0, h = 0, sub = 0, space = 0;
        if (decoder == nullptr ||
            tjDecompressHeader3(decoder, bytes.data(), bytes.size(), &w, &h, &sub, &space) != 0) {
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
    if (decoder != nullptr) tjDestroy(decoder);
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
