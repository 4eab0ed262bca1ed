// Fuzz target of the JPEG header walk that gives frames without Huffman tables the standard ones
// (videocapture/JpegTables), as the capture copies a driver buffer into a frame record of
// exactly the frame's length. Every frame keeps its bytes around the one inserted segment: the
// record is the input itself when nothing is inserted, and otherwise input[0, at), the DHT
// segment, input[at, end), with `at` a start-of-scan marker behind the SOI. A frame that
// libturbojpeg decodes without an error or a warning must decode after the copy to the same
// pixels. The decode is bounded: frames whose header claims more than 1024 x 1024 pixels are
// not decoded, nor the scans beyond libturbojpeg's limit.
// Seeds (fuzz/corpus/jpeg_tables/): small pictures written by libturbojpeg, each also with its
// DHT segments taken out, and header-shaped frames like those of the capture tests.
#include <turbojpeg.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "JpegTables.h"

namespace {

constexpr int kMaxSide = 1024;
constexpr size_t kMaxFrame = 1 << 20;

void fail(const char* what) {
    fprintf(stderr, "fuzz_jpeg_tables: %s\n", what);
    abort();
}

// One decompressor, replaced by a fresh one after any failure: a handle whose decode failed is
// not used for another picture.
class Decoder {
public:
    ~Decoder() { reset(); }
    // True, with the header's size and the RGB pixels, when the frame decodes cleanly.
    bool decode(const u8* data, size_t size, int& width, int& height, std::vector<u8>& pixels) {
        if (m_handle == nullptr) m_handle = tjInitDecompress();
        if (m_handle == nullptr) fail("tjInitDecompress");
        int subsampling = 0;
        int colorspace = 0;
        bool ok = tjDecompressHeader3(m_handle, data, static_cast<unsigned long>(size), &width,
                                      &height, &subsampling, &colorspace) == 0 &&
                  width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide;
        if (ok) {
            pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 3, 0);
            ok = tjDecompress2(m_handle, data, static_cast<unsigned long>(size), pixels.data(),
                               width, 0, height, TJPF_RGB,
                               TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) == 0;
        }
        if (!ok) reset();
        return ok;
    }

private:
    void reset() {
        if (m_handle != nullptr) tjDestroy(m_handle);
        m_handle = nullptr;
    }
    tjhandle m_handle = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Decoder* decoder = new Decoder();
    if (size > kMaxFrame) return 0;
    const u32 length = static_cast<u32>(size);

    // The capture's copy: a record of exactly the frame's length, so any byte written past it
    // is a heap overflow.
    const u32 at = JpegTables::insertionPoint(data, length);
    const u32 dht = JpegTables::DHT_SEGMENT_BYTES;
    std::vector<u8> frame(length + (at != 0 ? dht : 0));
    if (at != 0) {
        JpegTables::writeStandalone(data, length, at, frame.data());
    } else if (length != 0) {
        memcpy(frame.data(), data, length);
    }

    if (at == 0) {
        if (length != 0 && memcmp(frame.data(), data, length) != 0) fail("a frame changed");
    } else {
        // Behind the SOI, at a marker whose code after its fill bytes is SOS.
        if (at < 2 || at >= length || data[0] != 0xFF || data[1] != JpegTables::MARKER_SOI) {
            fail("an insertion point outside a frame's header");
        }
        u32 code = at;
        while (code < length && data[code] == 0xFF) ++code;
        if (code == at || code >= length || data[code] != JpegTables::MARKER_SOS) {
            fail("an insertion point that is not a start of scan");
        }
        if (memcmp(frame.data(), data, at) != 0) fail("the bytes before the tables changed");
        if (memcmp(frame.data() + at, JpegTables::dhtSegment(), dht) != 0) {
            fail("the inserted segment is not the standard tables");
        }
        if (memcmp(frame.data() + at + dht, data + at, length - at) != 0) {
            fail("the bytes after the tables changed");
        }
    }

    // The same picture before and after.
    int width = 0;
    int height = 0;
    std::vector<u8> before;
    if (at == 0 || !decoder->decode(data, size, width, height, before)) return 0;
    int widthAfter = 0;
    int heightAfter = 0;
    std::vector<u8> after;
    if (!decoder->decode(frame.data(), frame.size(), widthAfter, heightAfter, after)) {
        fail("a frame that decoded does not decode with the standard tables");
    }
    if (widthAfter != width || heightAfter != height || after != before) {
        fail("the standard tables changed the picture");
    }
    return 0;
}
