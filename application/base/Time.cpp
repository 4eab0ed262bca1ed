/*
 * Handles times as pairs of seconds and microseconds; comparison looks at seconds first, so it
 * expects usec between 0 and 999999.
 */
#include "Time.h"

#include <sys/select.h>
#include <time.h>

Time Time::operator-(const Time& other) const {
    Time r;
    int s = sec - other.sec;
    int us = usec;
    if (us < other.usec) {
        // Borrows one second: 5 s 200000 us minus 3 s 700000 us gives 1 s 500000 us.
        s -= 1;
        us += 1000000;
    }
    r.sec = s;
    r.usec = us - other.usec;
    return r;
}

bool Time::operator>(const Time& other) const {
    return sec > other.sec || (sec == other.sec && usec > other.usec);
}

bool Time::operator>=(const Time& other) const {
    return sec > other.sec || (sec == other.sec && usec >= other.usec);
}

Time Time::now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    Time t;
    t.sec = static_cast<int>(ts.tv_sec);
    t.usec = static_cast<int>(ts.tv_nsec / 1000);
    return t;
}

void Time::sleep(const Time& t) {
    struct timeval tv;
    tv.tv_sec = t.sec;
    tv.tv_usec = t.usec;
    select(0, nullptr, nullptr, nullptr, &tv);
}
