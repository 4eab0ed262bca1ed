// The frame record's layout, its handle, and the consumers' callbacks.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>

#include "Consumer.h"
#include "VideoFrame.h"

namespace {

TEST(V4L2FrameRecordTest, HeaderIsPacked24Bytes) {
    EXPECT_EQ(24u, sizeof(VENC_FRAME_T));
    EXPECT_EQ(0u, offsetof(VENC_FRAME_T, length));
    EXPECT_EQ(4u, offsetof(VENC_FRAME_T, timestamp));
    EXPECT_EQ(12u, offsetof(VENC_FRAME_T, format));
    EXPECT_EQ(16u, offsetof(VENC_FRAME_T, width));
    EXPECT_EQ(20u, offsetof(VENC_FRAME_T, height));
}

TEST(V4L2FrameRecordTest, DataOfAHandleWithOffset24IsThePayload) {
    auto* rec = static_cast<VENC_FRAME_T*>(malloc(24 + 1000));
    rec->length = 1000;
    rec->payload()[0] = 0xAB;
    PVENC_FRAME_T frame(rec);
    frame.setOffset(VENC_FRAME_HEADER_SIZE);
    EXPECT_EQ(reinterpret_cast<char*>(rec) + 24, frame.data());
    EXPECT_EQ(0xAB, static_cast<u8>(*frame.data()));
    // A handle of another element type shares the record and its offset (the send queues).
    SafePointer_C<char> bytes(frame);
    EXPECT_EQ(frame.data(), bytes.data());
    EXPECT_EQ(2, frame.useCount());
}

class Owner {
public:
    int onFrame(Event& e) {
        auto& ev = dynamic_cast<VideoFrameEvent&>(e);
        lastStream = ev.m_nStream;
        kept = *ev.m_pFrame;  // keeps the record after the call
        ++calls;
        return 7;
    }
    int calls = 0;
    u32 lastStream = 99;
    PVENC_FRAME_T kept;
};

TEST(V4L2FrameRecordTest, ConsumerCallsItsOwnerAndAReceiverKeepsTheRecordByCopy) {
    Owner owner;
    VideoConsumer consumer(&owner, &Owner::onFrame, 0);
    {
        PVENC_FRAME_T frame(static_cast<VENC_FRAME_T*>(malloc(24 + 16)));
        VideoFrameEvent ev(0, &frame);
        EXPECT_EQ(7, consumer.consume(ev));
        EXPECT_EQ(2, frame.useCount());
    }
    EXPECT_EQ(1, owner.calls);
    EXPECT_EQ(0u, owner.lastStream);
    EXPECT_EQ(1, owner.kept.useCount());  // the publisher's handle is gone, the copy lives
}

TEST(V4L2FrameRecordTest, ConsumerStreamIndex) {
    Owner owner;
    VideoConsumer consumer(&owner, &Owner::onFrame, 1);
    EXPECT_EQ(1u, consumer.getStream());
    consumer.setStream(0);
    EXPECT_EQ(0u, consumer.getStream());
}

}  // namespace
