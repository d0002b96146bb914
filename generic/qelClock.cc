/*
 * qelClock.cc --
 *
 *	The clock command: the millisecond tick count, the current time in
 *	seconds, formatting of a time by a strftime-style format and parsing
 *	of free-form date texts (the parser itself is in qelDate.cc).  The
 *	formatter is the library's own, with a fixed set of conversions that
 *	does not depend on the C library's locale or version; it reads the
 *	zone name and offset that the platform's broken-down times carry, so
 *	that %Z and %s are right for GMT as well as for local time.
 */

#include "qelDate.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace {

/* ------------------------------------------------------------------------
 * Keyword lookup and argument messages of the command.
 */

constexpr const char *kOptions[] = {"clicks", "format", "scan", "seconds", nullptr};
// The values are positions in kOptions, because the looked-up index is cast straight to Option.
// Adding or moving an entry has to be done in both places alike.
enum Option { OPT_CLICKS, OPT_FORMAT, OPT_SCAN, OPT_SECONDS };

// Position matters here: ClockFormat takes index 0 as the format string and any other match as the
// boolean. The null entry ends the table for the lookup.
constexpr const char *kFormatSwitches[] = {"-format", "-gmt", nullptr};
// ClockScan likewise reads index 0 as the base time and the other entry as the boolean, so the
// order cannot change on its own.
constexpr const char *kScanSwitches[] = {"-base", "-gmt", nullptr};

// Used when no -format is given. Time 0 in GMT starts as "Thu Jan 01 00:00:00", followed by the
// zone name and 1970.
constexpr const char *kDefaultFormat = "%a %b %d %X %Z %Y";

/* The interpreter's object result, unshared, for appending a message. */
Qel_Obj *ResultForAppend(Qel_Interp *interp) {
    Qel_Obj *result = Qel_GetObjResult(interp);
    // Appending to a shared object would change the value seen by its other holders, so a private
    // copy is made and installed as the result first.
    if (Qel_IsShared(result)) {
        result = Qel_DuplicateObj(result);
        Qel_SetObjResult(interp, result);
    }
    return result;
}

/* ------------------------------------------------------------------------
 * The formatter.
 */

constexpr const char *kDayAbbrev[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Both weekday tables are indexed by tm_wday, so Sunday has to stay at 0.
constexpr const char *kDayName[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
// Both month tables are indexed by tm_mon, which counts from 0 for January.
constexpr const char *kMonthAbbrev[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char *kMonthName[12] = {"January", "February", "March",     "April",
                                        "May",     "June",     "July",      "August",
                                        "September", "October", "November", "December"};

/* Output with a byte limit; once the limit is passed nothing more is kept. */
class Output {
  public:
    // The string should hold no more than limit bytes at this point, since Put subtracts its
    // length from the limit without a sign. Length also counts whatever it already held.
    Output(Qel_DString *ds, size_t limit) : ds_(ds), limit_(limit) {}

    void Put(const char *bytes, size_t n) {
        // A piece goes in whole or not at all, so a number or name is never cut in the middle.
        // Because used never passes limit_, the unsigned subtraction cannot wrap.
        if (full_ || n > limit_ - static_cast<size_t>(ds_->used)) {
            full_ = true;
            return;
        }
        Qel_DStringAppend(ds_, bytes, static_cast<int>(n));
    }
    void Put(std::string_view s) { Put(s.data(), s.size()); }

    /* A number padded to width with zeros or blanks. */
    void Number(int64_t value, int width, char pad) {
        char digits[24];
        int n = 0;
        // The magnitude is taken in unsigned arithmetic because negating the smallest int64_t
        // directly would overflow.
        uint64_t u = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        // The digits come out lowest first and are reversed below. Testing at the end of the loop
        // makes the value 0 give one digit instead of none.
        do {
            digits[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        char text[48];
        int len = 0;
        if (value < 0) {
            text[len++] = '-';
        }
        // The sign counts towards the width and stands before the padding. With zeros, 7 at width
        // 3 becomes "007" and -5 at width 4 becomes "-005"; a number wider than width is written
        // in full.
        for (int fill = width - n - len; fill > 0; --fill) {
            text[len++] = pad;
        }
        while (n > 0) {
            text[len++] = digits[--n];
        }
        Put(text, static_cast<size_t>(len));
    }

    bool Full() const { return full_; }
    size_t Length() const { return static_cast<size_t>(ds_->used); }

  private:
    Qel_DString *ds_;
    size_t limit_;
    bool full_ = false;
};

// The long long constant widens the sum, so a tm_year near the top of int does not overflow.
inline int64_t FullYear(const struct tm *t) { return t->tm_year + 1900LL; }

// Maps the 24-hour clock to 12, 1, ..., 11: hours 0 and 12 both give 12, and 13 gives 1.
inline int64_t Hour12(const struct tm *t) {
    int h = t->tm_hour % 12;
    return h == 0 ? 12 : h;
}

/* Weeks in a Gregorian year by the ISO 8601 rule (52 or 53). */
int IsoWeeksInYear(int64_t y) {
    // p gives the weekday of 31 December, with 0 for Sunday. A year has 53 weeks when it ends on a
    // Thursday (4), or when the year before ended on a Wednesday (3) so that this one begins on a
    // Thursday. For 2020 the sum is 2020 + 505 - 20 + 5 = 2510, and 2510 % 7 is 4, hence 53.
    auto p = [](int64_t year) { return (year + year / 4 - year / 100 + year / 400) % 7; };
    return (p(y) == 4 || p(y - 1) == 3) ? 53 : 52;
}

// Finds the week from the day of the year and the weekday counted from Monday. A 1 January on a
// Thursday gives (0 - 3 + 10) / 7 = 1; on a Friday it gives (0 - 4 + 10) / 7 = 0, meaning the day
// belongs to the last week of the year before.
int64_t IsoWeek(const struct tm *t) {
    int64_t mondayBased = ((t->tm_wday + 6) % 7 + 7) % 7;
    int64_t week = (t->tm_yday - mondayBased + 10) / 7;
    if (week < 1) {
        return IsoWeeksInYear(FullYear(t) - 1);
    }
    // The last days of December can belong to week 1 of the next year. Day index 364 on a Monday
    // gives 374 / 7 = 53, which becomes 1 in a year of 52 weeks.
    if (week > IsoWeeksInYear(FullYear(t))) {
        return 1;
    }
    return week;
}

/* The epoch seconds of a broken-down time, from its fields and offset. */
int64_t EpochSeconds(const struct tm *t) {
    // Months outside 0 to 11 are carried into the year. A tm_mon of 14 becomes March of the next
    // year; -1 leaves a remainder of -1, which the branch below turns into December of the year
    // before.
    int64_t year = FullYear(t) + t->tm_mon / 12;
    int64_t month = t->tm_mon % 12;
    if (month < 0) {
        month += 12;
        --year;
    }
    // Counting from the first of the month and adding tm_mday lets a day beyond the month's end
    // run on into the next month.
    int64_t days = QelDaysFromCivil(year, month + 1, 1) + t->tm_mday - 1;
    // tm_gmtoff is the number of seconds east of UTC, so it is subtracted to get from local to
    // universal time. With an offset of 3600, 01:00 on 1 January 1970 gives 0.
    return days * 86400 + t->tm_hour * 3600LL + t->tm_min * 60LL + t->tm_sec - t->tm_gmtoff;
}

// These two checks guard the name tables: an index outside them would read past the arrays.
inline bool ValidWeekday(const struct tm *t) { return t->tm_wday >= 0 && t->tm_wday <= 6; }
inline bool ValidMonth(const struct tm *t) { return t->tm_mon >= 0 && t->tm_mon <= 11; }

/*
 * Formats [format, end) into out.  False when a weekday or month name is
 * asked for and out of range (the whole result is then void).
 */
bool FormatInto(Output &out, const char *format, const char *end, const struct tm *t) {
    // Composite conversions are expanded by running their parts through the same Output, so they
    // share its limit and its full state.
    auto nested = [&](std::string_view f) {
        return FormatInto(out, f.data(), f.data() + f.size(), t);
    };
    const char *p = format;
    while (p < end) {
        if (*p != '%') {
            /* A multi-byte character is copied whole: its bytes are no syntax. */
            int n = QelUnitLength(p, end);
            out.Put(p, static_cast<size_t>(n));
            p += n;
            continue;
        }
        ++p;
        // The E and O modifiers are skipped without effect, so %Ey prints the same as %y.
        while (p < end && (*p == 'E' || *p == 'O')) {
            ++p;
        }
        // A format that ends right after the percent, or after its modifiers, yields a single
        // percent sign.
        if (p == end) {
            out.Put("%", 1);
            break;
        }
        switch (*p) {
        case 'a':
        case 'A':
            if (!ValidWeekday(t)) {
                return false;
            }
            out.Put((*p == 'a' ? kDayAbbrev : kDayName)[t->tm_wday]);
            break;
        case 'b':
        case 'h':
        case 'B':
            if (!ValidMonth(t)) {
                return false;
            }
            out.Put((*p == 'B' ? kMonthName : kMonthAbbrev)[t->tm_mon]);
            break;
        case 'c':
            // This expansion contains names and can fail, so its result is passed on. The other
            // composites below use only numbers and AM or PM, which cannot return false, and their
            // result is ignored.
            if (!nested("%a %b %d %H:%M:%S %Y")) {
                return false;
            }
            break;
        case 'C':
            out.Number(FullYear(t) / 100, 2, '0');
            break;
        case 'd':
            out.Number(t->tm_mday, 2, '0');
            break;
        case 'D':
        case 'x':
            nested("%m/%d/%y");
            break;
        case 'e':
            out.Number(t->tm_mday, 2, ' ');
            break;
        case 'H':
            out.Number(t->tm_hour, 2, '0');
            break;
        case 'I':
            out.Number(Hour12(t), 2, '0');
            break;
        case 'j':
            // tm_yday counts from 0, while the printed day of the year starts at 001.
            out.Number(t->tm_yday + 1, 3, '0');
            break;
        case 'k':
            out.Number(t->tm_hour, 2, ' ');
            break;
        case 'l':
            out.Number(Hour12(t), 2, ' ');
            break;
        case 'm':
            out.Number(t->tm_mon + 1LL, 2, '0');
            break;
        case 'M':
            out.Number(t->tm_min, 2, '0');
            break;
        case 'n':
            out.Put("\n", 1);
            break;
        case 'p':
            out.Put(t->tm_hour < 12 ? "AM" : "PM", 2);
            break;
        case 'r':
            nested("%I:%M:%S %p");
            break;
        case 'R':
            nested("%H:%M");
            break;
        case 's':
            out.Number(EpochSeconds(t), 1, '0');
            break;
        case 'S':
            out.Number(t->tm_sec, 2, '0');
            break;
        case 't':
            out.Put("\t", 1);
            break;
        case 'T':
        case 'X':
            nested("%H:%M:%S");
            break;
        case 'u':
            // %u numbers Monday to Sunday as 1 to 7, so Sunday's 0 becomes 7; %w below keeps the
            // 0.
            out.Number(t->tm_wday == 0 ? 7 : t->tm_wday, 1, '0');
            break;
        case 'U':
            // Weeks begin on Sunday, and days before the first Sunday are in week 00. A 1 January
            // on a Wednesday gives (0 + 7 - 3) / 7 = 0, on a Sunday 7 / 7 = 1.
            out.Number((t->tm_yday + 7LL - t->tm_wday) / 7, 2, '0');
            break;
        case 'V':
            out.Number(IsoWeek(t), 2, '0');
            break;
        case 'w':
            out.Number(t->tm_wday, 1, '0');
            break;
        case 'W':
            // The same count with weeks beginning on Monday: the weekday is shifted first so that
            // Monday is 0 and Sunday is 6.
            out.Number((t->tm_yday + 7LL - ((t->tm_wday + 6) % 7)) / 7, 2, '0');
            break;
        case 'y':
            // The second modulo keeps the result in 0 to 99 for negative years too: -5 gives 95.
            out.Number((FullYear(t) % 100 + 100) % 100, 2, '0');
            break;
        case 'Y':
            out.Number(FullYear(t), 1, '0');
            break;
        case 'Z': {
            // The zone name carried by the time itself comes first, as it fits that very time; the
            // platform's name is the fallback. If both are null the conversion prints nothing.
            const char *zone = t->tm_zone != nullptr ? t->tm_zone : QelpGetTZName();
            if (zone != nullptr) {
                out.Put(zone);
            }
            break;
        }
        case '%':
            out.Put("%", 1);
            break;
        default: {
            /* Unknown conversions stand for themselves, without the percent. */
            int n = QelUnitLength(p, end);
            out.Put(p, static_cast<size_t>(n));
            p += n;
            // Here p already stands past the whole character, so the shared increment after the
            // switch has to be skipped or the next format byte would be lost.
            continue;
        }
        }
        // In the cases that reach this point p is still on the conversion letter, which is one
        // byte long.
        ++p;
    }
    return true;
}

/*
 * Formats into ds with at most limit bytes; returns the length, or 0 when
 * the result would not fit or a name is out of range.
 */
size_t FormatCounted(Qel_DString *ds, size_t limit, const char *format, size_t length,
                     const struct tm *t) {
    // ds has to be empty on entry, since the length returned is that of the whole string.
    Output out(ds, limit);
    if (!FormatInto(out, format, format + length, t) || out.Full()) {
        // Partial output is dropped, so a caller that gets 0 also finds an empty string.
        Qel_DStringSetLength(ds, 0);
        return 0;
    }
    return out.Length();
}

int FormatClock(Qel_Interp *interp, long clockVal, bool useGmt, const char *format, int length) {
    // The structure is copied, so the formatting does not depend on the storage behind the
    // returned pointer.
    struct tm t = *QelpGetDate(clockVal, useGmt);
    size_t percents = 0;
    for (int i = 0; i < length; ++i) {
        percents += format[i] == '%';
    }
    /* Room for the result: one byte per format byte and 40 per conversion. */
    size_t size = 1 + static_cast<size_t>(length) + 40 * percents;
    // The spare byte is not part of the limit. The default format has 17 bytes and 6 percents, so
    // size is 1 + 17 + 240 = 258 and limit 257. The upper bound keeps lengths within the int that
    // the string functions take.
    size_t limit = std::min<size_t>(size - 1, INT32_MAX - 1);
    Qel_DString ds;
    Qel_DStringInit(&ds);
    size_t n = FormatCounted(&ds, limit, format, static_cast<size_t>(length), &t);
    // A length of 0 stands for failure, except that an empty format rightly gives an empty result.
    // A non-empty format that produces no bytes is therefore reported as bad as well.
    if (n == 0 && length > 0) {
        Qel_DStringFree(&ds);
        Qel_Obj *result = ResultForAppend(interp);
        Qel_AppendToObj(result, "bad format string \"", -1);
        Qel_AppendToObj(result, format, length);
        Qel_AppendToObj(result, "\"", 1);
        return QEL_ERROR;
    }
    // The object is built from the buffer in ds, so this has to come before ds is freed.
    Qel_SetObjResult(interp, Qel_NewStringObj(Qel_DStringValue(&ds), static_cast<int>(n)));
    Qel_DStringFree(&ds);
    return QEL_OK;
}

/* ------------------------------------------------------------------------
 * The subcommands.
 */

int ClockFormat(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    // Switches come in pairs after the clock value. An even remainder guarantees that objv[i + 1]
    // exists throughout the loop below.
    if (objc < 3 || (objc - 3) % 2 != 0) {
        Qel_WrongNumArgs(interp, 2, objv, "clockval ?-format string? ?-gmt boolean?");
        return QEL_ERROR;
    }
    long clockVal;
    if (Qel_GetLongFromObj(interp, objv[2], &clockVal) != QEL_OK) {
        return QEL_ERROR;
    }
    const char *format = kDefaultFormat;
    int length = static_cast<int>(std::strlen(kDefaultFormat));
    int useGmt = 0;
    // Switches are taken from left to right, so when one is repeated the last value counts.
    for (int i = 3; i < objc; i += 2) {
        int index;
        if (Qel_GetIndexFromObj(interp, objv[i], kFormatSwitches, "switch", 0, &index) != QEL_OK) {
            return QEL_ERROR;
        }
        if (index == 0) {
            format = Qel_GetStringFromObj(objv[i + 1], &length);
        } else if (Qel_GetBooleanFromObj(interp, objv[i + 1], &useGmt) != QEL_OK) {
            return QEL_ERROR;
        }
    }
    return FormatClock(interp, clockVal, useGmt != 0, format, length);
}

int ClockScan(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 3 || (objc - 3) % 2 != 0) {
        Qel_WrongNumArgs(interp, 2, objv, "dateString ?-base clockValue? ?-gmt boolean?");
        return QEL_ERROR;
    }
    long base = 0;
    // A separate flag is needed because 0 is a valid base and cannot stand for "not given".
    bool haveBase = false;
    int useGmt = 0;
    for (int i = 3; i < objc; i += 2) {
        int index;
        if (Qel_GetIndexFromObj(interp, objv[i], kScanSwitches, "switch", 0, &index) != QEL_OK) {
            return QEL_ERROR;
        }
        if (index == 0) {
            if (Qel_GetLongFromObj(interp, objv[i + 1], &base) != QEL_OK) {
                return QEL_ERROR;
            }
            haveBase = true;
        } else if (Qel_GetBooleanFromObj(interp, objv[i + 1], &useGmt) != QEL_OK) {
            return QEL_ERROR;
        }
    }
    if (!haveBase) {
        base = static_cast<int32_t>(QelpGetSeconds());
    }
    // The local zone is looked up for the base time and not for the present moment, so this has to
    // follow the choice of base. With -gmt the platform is not asked at all.
    long zone = useGmt ? QEL_GMT_ZONE : QelpGetTimeZone(static_cast<unsigned long>(base));

    int length;
    const char *text = Qel_GetStringFromObj(objv[2], &length);
    long result;
    /* An embedded NUL is no part of any date: the text is rejected whole. */
    if (std::strlen(text) != static_cast<size_t>(length) ||
        QelGetDate(text, base, zone, &result) < 0) {
        Qel_Obj *message = ResultForAppend(interp);
        Qel_AppendToObj(message, "unable to convert date-time string \"", -1);
        Qel_AppendToObj(message, text, length);
        Qel_AppendToObj(message, "\"", 1);
        return QEL_ERROR;
    }
    Qel_SetObjResult(interp, Qel_NewLongObj(result));
    return QEL_OK;
}

}  // namespace

// Works like strftime on a caller's buffer: at most size - 1 bytes plus a terminator. It returns 0
// with an empty string when the text does not fit or a name is out of range; an empty format gives
// the same, so 0 alone does not tell them apart.
size_t QelStrftime(char *buffer, size_t size, const char *format, const struct tm *time) {
    // With no room even for the terminator nothing is written; this also keeps size - 1 below from
    // wrapping to a huge limit.
    if (size == 0) {
        return 0;
    }
    Qel_DString ds;
    Qel_DStringInit(&ds);
    size_t limit = std::min<size_t>(size - 1, INT32_MAX - 1);
    size_t n = FormatCounted(&ds, limit, format, std::strlen(format), time);
    std::memcpy(buffer, Qel_DStringValue(&ds), n);
    // n is at most size - 1, so the terminator stays within the buffer.
    buffer[n] = '\0';
    Qel_DStringFree(&ds);
    return n;
}

int Qel_ClockObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 2) {
        Qel_WrongNumArgs(interp, 1, objv, "option ?arg ...?");
        return QEL_ERROR;
    }
    int index;
    // The lookup is given interp to report an unknown option, so nothing is added to the result
    // here.
    if (Qel_GetIndexFromObj(interp, objv[1], kOptions, "option", 0, &index) != QEL_OK) {
        return QEL_ERROR;
    }
    switch (static_cast<Option>(index)) {
    case OPT_CLICKS:
        if (objc != 2) {
            Qel_WrongNumArgs(interp, 2, objv, nullptr);
            return QEL_ERROR;
        }
        /* The tick count wraps in 32 bits, as a 32-bit counter would. */
        Qel_SetObjResult(interp, Qel_NewLongObj(static_cast<int32_t>(
                                     static_cast<uint32_t>(QelpGetClicks()))));
        return QEL_OK;
    case OPT_FORMAT:
        return ClockFormat(interp, objc, objv);
    case OPT_SCAN:
        return ClockScan(interp, objc, objv);
    case OPT_SECONDS:
        if (objc != 2) {
            Qel_WrongNumArgs(interp, 2, objv, nullptr);
            return QEL_ERROR;
        }
        Qel_SetObjResult(interp, Qel_NewLongObj(static_cast<int32_t>(QelpGetSeconds())));
        return QEL_OK;
    }
    // Each Option value returns inside the switch, so only an index outside the enum would get
    // here.
    return QEL_ERROR;
}
