#include "SafePointer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

const char* const kNullMessage = "err: NULL pointer(safe pointer) !\n";

char* makeBlock(const char* text) {
    char* p = static_cast<char*>(malloc(64));
    strcpy(p, text);
    return p;
}

struct Frame {
    u32 header[6];
    char payload[8];
};

TEST(SafePointerTest, EmptyHandlesPrintAndStayEmpty) {
    testing::internal::CaptureStdout();
    SafePointer_C<char> fromNull(nullptr);
    SafePointer_C<char> empty;
    SafePointer_C<char> copyOfEmpty(empty);
    SafePointer_C<char> target(makeBlock("kept"));
    target = empty;
    SafePointer_C<char> resetNull;
    resetNull.reset(nullptr);
    std::string out = testing::internal::GetCapturedStdout();

    std::string expected;
    for (int i = 0; i < 4; ++i) expected += kNullMessage;
    EXPECT_EQ(expected, out);
    EXPECT_EQ(nullptr, fromNull.get());
    EXPECT_EQ(nullptr, fromNull.data());
    EXPECT_EQ(nullptr, copyOfEmpty.get());
    EXPECT_EQ(nullptr, resetNull.get());
    EXPECT_STREQ("kept", target.get());  // assignment from an empty handle changes nothing
    EXPECT_EQ(1, target.useCount());
}

TEST(SafePointerTest, SharedBlockCountsReferencesAndOffsetsForAll) {
    SafePointer_C<char> a(makeBlock("0123456789abcdefghijklmnopqrstuvwxyz"));
    {
        SafePointer_C<char> b(a);
        SafePointer_C<char> c;
        c.reset(makeBlock("other"));
        c = b;  // releases "other", shares a's block
        EXPECT_EQ(3, a.useCount());
        EXPECT_EQ(a.get(), c.get());

        b.setOffset(24);
        EXPECT_EQ(a.get() + 24, a.data());
        EXPECT_EQ(a.get() + 24, c.data());
        EXPECT_EQ('o', *c.data());

        c = c;  // self-assignment keeps the count
        EXPECT_EQ(3, a.useCount());
    }
    EXPECT_EQ(1, a.useCount());
}

TEST(SafePointerTest, HandlesOfDifferentTypesShareOneHolder) {
    Frame* f = static_cast<Frame*>(malloc(sizeof(Frame)));
    memcpy(f->payload, "JPEGDATA", 8);
    SafePointer_C<Frame> frame(f);
    frame.setOffset(24);
    SafePointer_C<char> bytes(frame);
    EXPECT_EQ(2, frame.useCount());
    EXPECT_EQ(0, memcmp(bytes.data(), "JPEGDATA", 8));
    frame = SafePointer_C<Frame>();  // prints, leaves frame unchanged
    EXPECT_EQ(2, bytes.useCount());
}

// Many threads copy and drop handles of one block; the last release frees it exactly once
// (AddressSanitizer reports a double free or a leak otherwise).
TEST(SafePointerTest, ConcurrentCopiesReleaseOnce) {
    SafePointer_C<char>* shared = new SafePointer_C<char>(makeBlock("frame"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([shared] {
            for (int i = 0; i < 2000; ++i) {
                SafePointer_C<char> copy(*shared);
                SafePointer_C<char> second;
                second = copy;
                ASSERT_STREQ("frame", second.get());
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(1, shared->useCount());
    delete shared;
}

}  // namespace
