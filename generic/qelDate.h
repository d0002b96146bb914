/*
 * qelDate.h --
 *
 *	Internal interfaces of the clock command: the free-form date parser
 *	(qelDate.cc) and the time formatter (qelClock.cc).  Times are seconds
 *	since 1970-01-01 00:00:00 GMT and must fit in 32 signed bits.
 */

#ifndef QEL_DATE_H
#define QEL_DATE_H

#include "qelInt.h"

#include <cstddef>

struct tm;

/* Days from 1970-01-01 to a date of the Gregorian calendar (month 1-12). */
constexpr long long QelDaysFromCivil(long long y, long long m, long long d) {
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

/* Zone argument of QelGetDate meaning GMT with daylight saving off. */
constexpr long QEL_GMT_ZONE = -50000;

/*
 * Parses a date and time text relative to baseSeconds.  zoneMinutes is the
 * zone to assume (minutes west of GMT, daylight saving decided by the
 * local rules), or QEL_GMT_ZONE.  Stores the time and returns 0, or
 * returns -1 when the text is not a valid date or the time leaves the
 * 32-bit range.
 */
QEL_INTERNAL int QelGetDate(const char *text, long baseSeconds, long zoneMinutes,
                            long *resultOut);

/*
 * Formats a broken-down time by a NUL-terminated format into buffer (size
 * bytes including the terminating NUL).  Returns the bytes written, not
 * counting the NUL, or 0 when the result does not fit or a weekday or
 * month is out of range.
 */
QEL_INTERNAL size_t QelStrftime(char *buffer, size_t size, const char *format,
                                const struct tm *time);

#endif /* QEL_DATE_H */
