/*
 * qelUnixTime.cc --
 *
 *	The time primitives of the platform layer: the current time in
 *	seconds and microseconds, a millisecond tick count, the local time
 *	zone, and the breaking down of a time into calendar fields.  Times
 *	are 64-bit inside, so that timers and dates keep working after 2038.
 *	Every broken-down time also carries its zone (tm_gmtoff, tm_zone),
 *	so that a formatter can name the zone and recover the epoch seconds.
 */

#include "qelInt.h"

#include <ctime>
#include <sys/time.h>

namespace {

constexpr long kFourYears = 126230400L; /* 365 * 3 + 366 days */
constexpr long kYear = 31536000L;
constexpr long kLeapYear = 31622400L;
constexpr long kDay = 86400L;

constexpr int kNormalMonths[13] = {-1, 30, 58, 89, 119, 150, 180, 211, 242, 272, 303, 333, 364};
constexpr int kLeapMonths[13] = {-1, 30, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

struct tm dateResult;

inline long FloorDiv(long a, long b) {
    long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

/* The calendar fields of a time in UTC, by the 4-year cycle from 1970. */
void ComputeUtc(long t, struct tm *out) {
    long cycle = FloorDiv(t, kFourYears);
    long rem = t - cycle * kFourYears;
    int year = 70 + static_cast<int>(cycle * 4);
    bool leap = false;
    /* Within a cycle: 1970-like, 1971-like, a leap year, then 1973-like. */
    const long lengths[4] = {kYear, kYear, kLeapYear, kYear};
    for (int i = 0; i < 4; ++i) {
        if (rem < lengths[i]) {
            leap = i == 2;
            break;
        }
        rem -= lengths[i];
        ++year;
    }
    int yday = static_cast<int>(rem / kDay);
    long secs = rem % kDay;
    const int *table = leap ? kLeapMonths : kNormalMonths;
    int month = 0;
    for (int i = 0; i < 12; ++i) {
        if (table[i] < yday) {
            month = i;
        }
    }
    out->tm_year = year;
    out->tm_yday = yday;
    out->tm_mon = month;
    out->tm_mday = yday - table[month];
    out->tm_hour = static_cast<int>(secs / 3600);
    out->tm_min = static_cast<int>((secs % 3600) / 60);
    out->tm_sec = static_cast<int>(secs % 60);
    long days = FloorDiv(t, kDay);
    int wday = static_cast<int>((days + 4) % 7);
    out->tm_wday = wday < 0 ? wday + 7 : wday;
    out->tm_isdst = 0;
    /* The record is shared with the local conversion: never leave its zone. */
    out->tm_gmtoff = 0;
    out->tm_zone = "GMT";
}

/*
 * Marks a local result computed without the C library as being in the
 * standard zone (daylight saving is ignored there), offset seconds west.
 */
void SetStandardZone(struct tm *d, long offset) {
    d->tm_gmtoff = -offset;
    d->tm_zone = tzname[0];
}

}  // namespace

long QelpGetSeconds() { return static_cast<long>(std::time(nullptr)); }

unsigned long QelpGetClicks() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long>(ts.tv_sec) * 1000UL +
           static_cast<unsigned long>(ts.tv_nsec / 1000000);
}

void QelpGetTime(Qel_Time *out) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    out->sec = tv.tv_sec;
    out->usec = tv.tv_usec;
}

int QelpGetTimeZone(unsigned long) {
    tzset();
    return static_cast<int>(timezone / 60);
}

const char *QelpGetTZName() {
    tzset();
    if (daylight && tzname[1] != nullptr && tzname[1][0] != '\0') {
        return tzname[1];
    }
    return tzname[0];
}

struct tm *QelpGetDate(long time, int useUtc) {
    if (useUtc) {
        ComputeUtc(time, &dateResult);
        return &dateResult;
    }
    long offset = QelpGetTimeZone(0) * 60L;
    long t = time - offset;
    if (t >= 0) {
        time_t tt = static_cast<time_t>(time);
        if (localtime_r(&tt, &dateResult) != nullptr) {
            return &dateResult;
        }
        /* Beyond the C library's years: the standard zone, as below. */
        ComputeUtc(t, &dateResult);
        SetStandardZone(&dateResult, offset);
        return &dateResult;
    }
    /* Before the epoch in local terms: daylight saving is ignored. */
    if (time > -2147310848L && time < 2147310847L) {
        ComputeUtc(t, &dateResult);
        SetStandardZone(&dateResult, offset);
        return &dateResult;
    }
    ComputeUtc(time, &dateResult);
    struct tm *d = &dateResult;
    long secs = d->tm_sec - offset % 60;
    long carry = FloorDiv(secs, 60);
    d->tm_sec = static_cast<int>(secs - carry * 60);
    long mins = d->tm_min - (offset / 60) % 60 + carry;
    carry = FloorDiv(mins, 60);
    d->tm_min = static_cast<int>(mins - carry * 60);
    long hours = d->tm_hour - offset / 3600 + carry;
    carry = FloorDiv(hours, 24);
    d->tm_hour = static_cast<int>(hours - carry * 24);
    d->tm_mday += static_cast<int>(carry);
    d->tm_yday += static_cast<int>(carry);
    d->tm_wday = static_cast<int>(((d->tm_wday + carry) % 7 + 7) % 7);
    SetStandardZone(d, offset);
    return d;
}
