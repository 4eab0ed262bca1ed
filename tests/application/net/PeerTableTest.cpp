// The per-peer connection counts: the limit, release, growth, and removal that keeps every
// other address findable (checked against a std::map through a long random run).
#include "PeerTable.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace {

TEST(PeerTableTest, CountsUpToTheLimitAndGivesBack) {
    struct Case {
        u32 limit;
        u32 tries;
        u32 counted;
    };
    const Case cases[] = {{0, 3, 0}, {1, 3, 1}, {2, 2, 2}, {6, 10, 6}, {32, 40, 32}};
    for (const Case& c : cases) {
        PeerTable t;
        u32 counted = 0;
        for (u32 i = 0; i < c.tries; ++i) counted += t.acquire(0x0a000001, c.limit) ? 1 : 0;
        EXPECT_EQ(c.counted, counted) << "limit " << c.limit;
        EXPECT_EQ(c.counted, t.count(0x0a000001));
        // Another address is not touched by the first one's limit.
        EXPECT_EQ(c.limit > 0, t.acquire(0x0a000002, c.limit)) << "limit " << c.limit;
        if (c.counted > 0) {
            t.release(0x0a000001);
            EXPECT_EQ(c.counted - 1, t.count(0x0a000001));
            EXPECT_TRUE(t.acquire(0x0a000001, c.limit)) << "a place given back is taken again";
        }
    }
}

TEST(PeerTableTest, AddressZeroIsNeverCounted) {
    PeerTable t;
    EXPECT_FALSE(t.acquire(0, 10));
    t.release(0);
    EXPECT_EQ(0u, t.size());
}

TEST(PeerTableTest, RandomRunAgreesWithAMapThroughGrowthAndRemoval) {
    PeerTable t;
    std::map<u32, u32> ref;
    std::mt19937 rng(30);
    // Addresses of one subnet and a few far ones: neighbours in the low bits, as peers are.
    std::uniform_int_distribution<u32> pick(0, 299);
    const u32 limit = 3;
    for (int step = 0; step < 200000; ++step) {
        const u32 n = pick(rng);
        const u32 address = (n < 250) ? (0xc0a80000u | n) : (0x0a000000u | (n << 16));
        if (rng() % 2 == 0) {
            const bool room = ref[address] < limit;
            ASSERT_EQ(room, t.acquire(address, limit)) << "step " << step;
            if (room) ++ref[address];
        } else if (ref[address] > 0) {
            t.release(address);
            --ref[address];
        }
        if (step % 997 == 0) {
            u32 live = 0;
            for (const auto& e : ref) {
                ASSERT_EQ(e.second, t.count(e.first)) << "step " << step;
                if (e.second > 0) ++live;
            }
            ASSERT_EQ(live, t.size());
        }
    }
    EXPECT_GE(t.capacity(), 512u);  // 300 addresses grew it from 64
}

TEST(PeerTableTest, SteadyChurnAtAPeakAllocatesNoMoreSlots) {
    PeerTable t;
    for (u32 a = 1; a <= 100; ++a) ASSERT_TRUE(t.acquire(a, 1));
    const u32 cap = t.capacity();
    for (int round = 0; round < 1000; ++round) {
        const u32 a = 1 + static_cast<u32>(round % 100);
        t.release(a);
        ASSERT_TRUE(t.acquire(a, 1));
    }
    EXPECT_EQ(cap, t.capacity());
    EXPECT_EQ(100u, t.size());
}

}  // namespace
