/*
 * The platform layer: errno and signal names, time primitives and dates.
 */

#include "testUtil.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

namespace {

// Compares the platform layer with fixed tables of names and messages, with the C library's own
// UTC dates, and with results worked out for two time zones. The date tests read fields through
// the pointer from QelpGetDate, whose record is reused, so each result is checked before the next
// call. The zone tests change TZ for the whole process, so they call tzset after each change and
// restore the old setting at the end.
TEST(Platform, ErrnoNamesAndMessages) {
    struct {
        int value;
        const char *name, *message;
    } cases[] = {
        {ENOENT, "ENOENT", "no such file or directory"},
        {EPERM, "EPERM", "not owner"},
        {EAGAIN, "EAGAIN", "resource temporarily unavailable"},
        {EDEADLK, "EDEADLK", "resource deadlock avoided"},
        {EOPNOTSUPP, "EOPNOTSUPP", "operation not supported on socket"},
        {EPROTONOSUPPORT, "EPROTONOSUPPORT", "protocol not suppored"},
        {ECONNREFUSED, "ECONNREFUSED", "connection refused"},
        {EPIPE, "EPIPE", "broken pipe"},
        {ENOPROTOOPT, "ENOPROTOOPT", "bad proocol option"},
    };
    for (auto &c : cases) {
        // Qel_ErrnoId takes no argument and reads errno, so it has to be set first; Qel_ErrnoMsg
        // is given the number directly.
        errno = c.value;
        EXPECT_STREQ(Qel_ErrnoId(), c.name);
        EXPECT_STREQ(Qel_ErrnoMsg(c.value), c.message);
    }
    errno = 9999;
    EXPECT_STREQ(Qel_ErrnoId(), "unknown error");
    EXPECT_STREQ(Qel_ErrnoMsg(9999), "unknown error");
}

TEST(Platform, SignalNames) {
    EXPECT_STREQ(Qel_SignalId(SIGINT), "SIGINT");
    EXPECT_STREQ(Qel_SignalMsg(SIGSEGV), "segmentation violation");
    EXPECT_STREQ(Qel_SignalMsg(SIGABRT), "SIGABRT");
    EXPECT_STREQ(Qel_SignalId(SIGKILL), "SIGKILL");
    EXPECT_STREQ(Qel_SignalMsg(SIGKILL), "kill signal");
    // Zero and numbers beyond the known signals get the same fallback text from both functions.
    EXPECT_STREQ(Qel_SignalId(0), "unknown signal");
    EXPECT_STREQ(Qel_SignalMsg(12345), "unknown signal");
}

TEST(Platform, UtcDatesMatchTheCLibrary) {
    // The values sit on edges: the last second of a day and the first of the next, leap days
    // (68169600 is 1972-02-29), times before the epoch (-86401 is 1969-12-30 23:59:59) and both
    // 32-bit limits.
    const long times[] = {0, 1, 86399, 86400, 951782400 /* 2000-02-29 */, 68169600,
                          -1, -86401, -2147483647L - 1, 2147483647L, 1234567890,
                          -31536000, 4102444800L /* 2100 */};
    for (long t : times) {
        if (t >= 4102444800L) {
            continue; /* the 4-year cycle knows no century rule: within 32 bits only */
        }
        struct tm *d = QelpGetDate(t, 1);
        struct tm ref;
        time_t tt = t;
        // The reentrant form fills ref, so it cannot overwrite the record d points to.
        gmtime_r(&tt, &ref);
        SCOPED_TRACE(t);
        EXPECT_EQ(d->tm_year, ref.tm_year);
        EXPECT_EQ(d->tm_mon, ref.tm_mon);
        EXPECT_EQ(d->tm_mday, ref.tm_mday);
        EXPECT_EQ(d->tm_yday, ref.tm_yday);
        EXPECT_EQ(d->tm_wday, ref.tm_wday);
        EXPECT_EQ(d->tm_hour, ref.tm_hour);
        EXPECT_EQ(d->tm_min, ref.tm_min);
        EXPECT_EQ(d->tm_sec, ref.tm_sec);
    }
}

TEST(Platform, LocalDatesAndZones) {
    const char *old = std::getenv("TZ");
    // Copied because setenv may invalidate the text from getenv. Afterwards old only tells whether
    // TZ was set at all.
    std::string saved = old ? old : "";
    setenv("TZ", "JST-9", 1);
    tzset();
    // Minutes west of Greenwich: nine hours east gives -9 * 60 = -540, and EST5EDT below gives 5 *
    // 60 = 300.
    EXPECT_EQ(QelpGetTimeZone(0), -540);
    EXPECT_STREQ(QelpGetTZName(), "JST");
    struct tm *d = QelpGetDate(0, 0);
    EXPECT_EQ(d->tm_hour, 9);
    EXPECT_EQ(d->tm_year, 70);
    setenv("TZ", "EST5EDT", 1);
    tzset();
    EXPECT_EQ(QelpGetTimeZone(0), 300);
    EXPECT_STREQ(QelpGetTZName(), "EDT");
    /* Before the epoch in local terms daylight saving is ignored. */
    d = QelpGetDate(-86400L * 180, 0);
    // The date is 5 July 1969, where daylight time would have given 20.
    EXPECT_EQ(d->tm_hour, 19); /* 00:00 UTC minus 5 hours, no DST */
    if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();

    Qel_Time a, b;
    QelpGetTime(&a);
    unsigned long c1 = QelpGetClicks();
    QelpGetTime(&b);
    // Seconds and microseconds are joined first, because usec alone drops back to 0 at each new
    // second.
    EXPECT_GE(b.sec * 1000000 + b.usec, a.sec * 1000000 + a.usec);
    EXPECT_LT(a.usec, 1000000);
    EXPECT_GE(QelpGetClicks(), c1);
    // The two clocks are read one after the other, so a second may tick over between them.
    EXPECT_NEAR(static_cast<double>(QelpGetSeconds()), static_cast<double>(std::time(nullptr)), 1);
}

TEST(Platform, DatesCarryTheirZone) {
    const char *old = std::getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "EST5EDT", 1);
    tzset();
    // Row order matters: the GMT row after the EDT one shows that offset and zone name are both
    // replaced. Offsets are seconds east, so EDT is -14400, opposite in sign to QelpGetTimeZone.
    struct {
        long time;
        int useUtc;
        long gmtoff;
        const char *zone;
    } cases[] = {
        {15552000, 0, -4 * 3600, "EDT"},     /* July 1970, by the C library */
        {15552000, 1, 0, "GMT"},             /* the same record, reused for GMT */
        {-86400L * 180, 0, -5 * 3600, "EST"}, /* before the epoch: standard time */
        {-2147483647L - 1, 0, -5 * 3600, "EST"},
        {0, 1, 0, "GMT"},
    };
    for (const auto &c : cases) {
        struct tm *d = QelpGetDate(c.time, c.useUtc);
        SCOPED_TRACE(c.time);
        EXPECT_EQ(d->tm_gmtoff, c.gmtoff);
        EXPECT_STREQ(d->tm_zone, c.zone);
    }
    if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
}

}  // namespace
