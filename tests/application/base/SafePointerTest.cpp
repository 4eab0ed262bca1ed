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

// The handle takes the block over even when its holder cannot be had: the block is freed at
// once (AddressSanitizer reports a leak otherwise) and the handle is empty; the failure hits
// the chosen allocation only, by constructor or by reset alike.
TEST(SafePointerTest, FailedHolderFreesTheBlockAndLeavesTheHandleEmpty) {
    for (int failing = 1; failing <= 3; ++failing) {
        SCOPED_TRACE(failing);
        ISafePointer_C::failHolderAllocation(static_cast<u32>(failing));
        SafePointer_C<char> first(makeBlock("one"));
        SafePointer_C<char> second;
        second.reset(makeBlock("two"));
        SafePointer_C<char> third(makeBlock("three"));
        EXPECT_FALSE(ISafePointer_C::holderFailurePending());
        EXPECT_EQ(failing == 1, first.isEmpty());
        EXPECT_EQ(failing == 2, second.isEmpty());
        EXPECT_EQ(failing == 3, third.isEmpty());
        EXPECT_EQ(failing == 2 ? 0 : 1, second.useCount());
    }
    ISafePointer_C::failHolderAllocation(1);
    ISafePointer_C::failHolderAllocation(0);  // cancelled: nothing fails
    SafePointer_C<char> kept(makeBlock("kept"));
    EXPECT_STREQ("kept", kept.get());
}

// Threads that build handles at once take one step of the countdown each: exactly one of them
// gets the failure.
TEST(SafePointerTest, HolderFailureHitsExactlyOneOfConcurrentAllocations) {
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    ISafePointer_C::failHolderAllocation(777);
    std::vector<int> empties(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &empties] {
            for (int i = 0; i < kEach; ++i) {
                SafePointer_C<char> h(makeBlock("x"));
                if (h.isEmpty()) ++empties[t];
            }
        });
    }
    for (auto& t : threads) t.join();
    int total = 0;
    for (int n : empties) total += n;
    EXPECT_EQ(1, total);
    EXPECT_FALSE(ISafePointer_C::holderFailurePending());
}

}  // namespace
