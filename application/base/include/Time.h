// A time value of whole seconds and microseconds, used both as a duration and as a point of the
// monotonic clock, with the sleep that the time-outs of the system are written with.
// A plain value: any thread, no locks.
#pragma once

class Time {
public:
    constexpr Time() : sec(0), usec(0) {}
    // Negative arguments become 0; no other normalisation (Time(1, 1000) is 1.001 s).
    constexpr Time(int s, int us) : sec(s < 0 ? 0 : s), usec(us < 0 ? 0 : us) {}
    // Seconds as a double: negative gives zero; both parts are truncated, not rounded.
    constexpr Time(double d)
        : sec(d < 0 ? 0 : static_cast<int>(d)),
          usec(d < 0 ? 0 : static_cast<int>((d - static_cast<int>(d)) * 1000000)) {}

    // Difference with a borrow from the seconds; the result may be negative.
    Time operator-(const Time& other) const;
    bool operator>(const Time& other) const;
    bool operator>=(const Time& other) const;

    // The monotonic clock (CLOCK_MONOTONIC).
    static Time now();
    // Sleeps for t on the calling thread; a signal ends the sleep early and it is not resumed.
    // Async-signal-safe (select).
    static void sleep(const Time& t);

    int sec;
    int usec;
};
