// Per-frame costs of the capture: handing one frame to N consumers that each keep a handle
// (as the stream responders do when they queue it), and one capture from the fake camera
// (wait, dequeue, the single copy into the record, publish, requeue): of a buffer whose header
// is not walked past its first bytes, of a frame with Huffman tables (walked, then copied), and
// of one without (walked, then copied with the standard tables inserted).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "../tests/videocapture/FakeVideoDevice.h"
#include "../tests/videocapture/JpegFrames.h"
#include "JpegTables.h"
#include "Log.h"
#include "UvcProber.h"
#include "V4L2.h"
#include "VideoDevice.h"
#include "VideoStreamProducer.h"

namespace {

constexpr u32 kFrameBytes = 30 * 1024;  // a 640 x 480 MJPEG picture

struct Keeper {
    Keeper() : consumer(this, &Keeper::onFrame, 0) {}
    int onFrame(Event& e) {
        kept = *static_cast<VideoFrameEvent&>(e).m_pFrame;  // shares, releases the previous
        return 0;
    }
    PVENC_FRAME_T kept;
    VideoConsumer consumer;
};

void BM_HandOut(benchmark::State& state) {
    Log::setLevel(5);
    Log::setOutputs(0);
    VideoStreamProducer producer;
    std::vector<std::unique_ptr<Keeper>> keepers;
    for (int i = 0; i < state.range(0); ++i) {
        keepers.push_back(std::make_unique<Keeper>());
        producer.registerConsumer(&keepers.back()->consumer);
    }
    auto* rec = static_cast<VENC_FRAME_T*>(malloc(VENC_FRAME_HEADER_SIZE + kFrameBytes));
    rec->length = kFrameBytes;
    PVENC_FRAME_T frame(rec);
    frame.setOffset(VENC_FRAME_HEADER_SIZE);
    for (auto _ : state) producer.handOut(frame);
    for (auto& k : keepers) producer.cancelConsumer(&k->consumer);
}
BENCHMARK(BM_HandOut)->Arg(1)->Arg(10)->Arg(100);

enum FrameKind { kPattern = 0, kWithTables = 1, kWithoutTables = 2 };

// A kFrameBytes frame with a camera's header: APP0, two quantisation tables, SOF0, the four
// Huffman tables or none, SOS, then scan bytes.
std::vector<u8> cameraFrame(bool tables) {
    using namespace jpegframes;
    const u8* dht = JpegTables::dhtSegment();
    std::vector<u8> f = join({soi(), app0(), dqt(), dqt(), sof0()});
    if (tables) f.insert(f.end(), dht, dht + JpegTables::DHT_SEGMENT_BYTES);
    const std::vector<u8> start = sos();
    f.insert(f.end(), start.begin(), start.end());
    f.resize(kFrameBytes - 2, 0x55);
    f.push_back(0xFF);
    f.push_back(0xD9);
    return f;
}

void BM_CaptureOneFrame(benchmark::State& state) {
    Log::setLevel(5);
    Log::setOutputs(0);
    FakeVideoDevice fake;
    fake.setFrameBytes(kFrameBytes);
    const int kind = static_cast<int>(state.range(0));
    if (kind != kPattern) fake.setFrameContent(cameraFrame(kind == kWithTables));
    // Measure the capture, not the fake camera's drawing: it writes only the header.
    fake.setFillPattern(false);
    IVideoDevice* previous = setVideoDevice(&fake);
    char list[] = "/tmp/capturebench.XXXXXX";
    int fd = mkstemp(list);
    const char text[] =
        "I: Bus=0003 Vendor=05a3 Product=9230 Version=0100\n"
        "H: Handlers=kbd event6\n";
    if (fd < 0 || write(fd, text, sizeof(text) - 1) < 0) return;
    close(fd);
    UvcProber::getInstance()->setPath(list);
    V4L2 v4l2;
    const u32 stream = 0;
    if (v4l2.init(&stream) != RET_SUCCESS || v4l2.streamOn() != RET_SUCCESS) {
        state.SkipWithError("fake camera set-up failed");
    } else {
        for (auto _ : state) {
            PVENC_FRAME_T frame;
            if (v4l2.getVideoStream(frame, 1000) == RET_SUCCESS) v4l2.releaseVideoStream();
            benchmark::DoNotOptimize(frame.get());
        }
        state.SetBytesProcessed(state.iterations() * kFrameBytes);
    }
    v4l2.streamOff();
    v4l2.uninit();
    UvcProber::getInstance()->setPath(UvcProber::DEFAULT_PATH);
    unlink(list);
    setVideoDevice(previous);
}
BENCHMARK(BM_CaptureOneFrame)
    ->ArgName("frame")
    ->Arg(kPattern)
    ->Arg(kWithTables)
    ->Arg(kWithoutTables);

}  // namespace
