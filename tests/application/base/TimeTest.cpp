/*
 * Checks a time value held as separate seconds and microseconds. The first three tests walk tables
 * of cases through construction, subtraction and comparison. The last one measures a real sleep
 * and judges it with that same subtraction and comparison.
 */
#include "Time.h"

#include <gtest/gtest.h>

namespace {

void expectTime(const Time& t, int sec, int usec) {
    EXPECT_EQ(sec, t.sec);
    EXPECT_EQ(usec, t.usec);
}

TEST(TimeTest, ConstructionClampsNegativesAndTruncates) {
    struct Case {
        Time t;
        int sec;
        int usec;
    };
    // Microseconds given as an integer are not carried into seconds, so 2500000 stays as it is. A
    // floating-point value is split by truncation: 0.0000019 s is 1.9 us and becomes 1.
    const Case cases[] = {
        {Time(1, 1000), 1, 1000},       {Time(-5, 200), 0, 200}, {Time(3, -1), 3, 0},
        {Time(0, 2500000), 0, 2500000}, {Time(-0.5), 0, 0},      {Time(1.25), 1, 250000},
        {Time(0.0000019), 0, 1},        {Time(2.0), 2, 0},       {Time(), 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.sec << "s " << k.usec << "us");
        expectTime(k.t, k.sec, k.usec);
    }
}

TEST(TimeTest, SubtractionBorrowsAndMayGoNegative) {
    struct Case {
        Time a, b;
        int sec, usec;
    };
    // A negative microsecond difference borrows one second: 3 s 50 us minus 2 s 100 us gives 1 and
    // -50, hence 0 and 999950. In the last row -1 and -1 become -2 and 999999, so only the seconds
    // carry the sign.
    const Case cases[] = {
        {Time(3, 50), Time(2, 100), 0, 999950},
        {Time(5, 700), Time(2, 200), 3, 500},
        {Time(1, 0), Time(1, 0), 0, 0},
        {Time(1, 0), Time(2, 1), -2, 999999},
    };
    for (const Case& k : cases) expectTime(k.a - k.b, k.sec, k.usec);
}

TEST(TimeTest, ComparesSecondsThenMicroseconds) {
    struct Case {
        Time a, b;
        bool greater, greaterEqual;
    };
    const Case cases[] = {
        {Time(2, 0), Time(1, 999999), true, true},   {Time(1, 5), Time(1, 4), true, true},
        {Time(1, 5), Time(1, 5), false, true},       {Time(1, 4), Time(1, 5), false, false},
        {Time(0, 999999), Time(1, 0), false, false},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(k.greater, k.a > k.b);
        EXPECT_EQ(k.greaterEqual, k.a >= k.b);
    }
}

TEST(TimeTest, NowIsMonotonicAndSleepLastsAtLeastItsDuration) {
    const Time begin = Time::now();
    EXPECT_GE(begin.usec, 0);
    EXPECT_LT(begin.usec, 1000000);
    Time::sleep(Time(0, 20000));
    const Time slept = Time::now() - begin;
    EXPECT_TRUE(slept >= Time(0, 20000));
    EXPECT_TRUE(Time(2, 0) > slept);  // generous bound for loaded machines
}

}  // namespace
