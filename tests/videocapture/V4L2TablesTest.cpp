// The capture's one copy makes frames standalone: a frame without Huffman tables reaches the
// bus with the standard ones before its start of scan and a length that counts them; a frame
// with tables, or one whose header cannot be walked, is the driver's buffer byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CaptureTestUtil.h"
#include "JpegFrames.h"
#include "JpegTables.h"
#include "V4L2.h"

namespace {

using namespace jpegframes;

class V4L2TablesTest : public FakeCameraTest {
protected:
    void TearDown() override {
        v4l2.uninit();
        FakeCameraTest::TearDown();
    }
    // The record the capture makes of one buffer holding frame.
    Bytes capture(const Bytes& frame) {
        fake.setFrameContent(frame);
        PVENC_FRAME_T got;
        int published = 0;
        Subscriber sub(&got, &published);
        PVENC_FRAME_T handle;
        EXPECT_EQ(RET_SUCCESS, v4l2.getVideoStream(handle, 1000));
        EXPECT_EQ(1, published);
        EXPECT_EQ(RET_SUCCESS, v4l2.releaseVideoStream());
        if (got.isEmpty()) return Bytes();
        const VENC_FRAME_T* rec = got.get();
        const u8* p = rec->payload();
        return Bytes(p, p + rec->length);
    }
    struct Subscriber {
        Subscriber(PVENC_FRAME_T* out, int* count) : m_pOut(out), m_pCount(count) {
            EventBus<VideoFrameEvent>::getInstance()->subscribe(this, &Subscriber::onFrame);
        }
        ~Subscriber() {
            EventBus<VideoFrameEvent>::getInstance()->unsubscribe(this, &Subscriber::onFrame);
        }
        int onFrame(Event& e) {
            *m_pOut = *static_cast<VideoFrameEvent&>(e).m_pFrame;
            ++*m_pCount;
            return 0;
        }
        PVENC_FRAME_T* m_pOut;
        int* m_pCount;
    };
    static constexpr u32 kStream = 0;
    V4L2 v4l2;
};

constexpr u32 V4L2TablesTest::kStream;

TEST_F(V4L2TablesTest, FramesWithoutTablesGetTheStandardOnes) {
    ASSERT_EQ(RET_SUCCESS, v4l2.init(&kStream));
    ASSERT_EQ(RET_SUCCESS, v4l2.streamOn());

    const Bytes bare = join({soi(), app0(), dqt(), sof0(), dri(), sos(), scan(400), eoi()});
    const Bytes own = join({soi(), dqt(), sof0(), dht(), sos(), scan(400), eoi()});
    const Bytes unwalkable = join({soi(), dqt(), {0x00}, sof0(), sos(), scan(400), eoi()});

    const u32 at = sosOffset(bare);
    Bytes expected(bare.size() + JpegTables::DHT_SEGMENT_BYTES);
    JpegTables::writeStandalone(bare.data(), static_cast<u32>(bare.size()), at, expected.data());
    const Bytes got = capture(bare);
    EXPECT_EQ(bare.size() + JpegTables::DHT_SEGMENT_BYTES, got.size());
    EXPECT_EQ(expected, got);

    EXPECT_EQ(own, capture(own));
    EXPECT_EQ(unwalkable, capture(unwalkable));
    // The next bare frame again, after frames that passed unchanged.
    EXPECT_EQ(expected, capture(bare));
}

}  // namespace
