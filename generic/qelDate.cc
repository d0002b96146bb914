/*
 * qelDate.cc --
 *
 *	The free-form date parser behind "clock scan".  A small lexer turns
 *	the text into numbers, keywords (months, days, zones, units and a few
 *	other words) and single characters; a hand-written parser reads the
 *	sequence of items (time, date, zone, day, relative items and bare
 *	numbers), each kind except relative items at most once; QelGetDate
 *	then turns the collected fields into seconds: the absolute part
 *	first, then the relative seconds, the relative months (clamping the
 *	day of the month) and finally a move to a requested weekday.
 *
 *	The grammar is LALR(1) in nature and the parser resolves its
 *	ambiguities the way a shift-preferring parser would: a word or
 *	number always extends the item it can extend ("2 jan 1998" takes
 *	1998 as the year, "10:30 +1" takes +1 as a numeric zone).
 *
 *	Arithmetic is done in 64 bits with overflow checks, and every moment
 *	the conversion passes through must be a 32-bit time, so that no text
 *	can wrap around or read the calendar outside the supported years.
 */

#include "qelDate.h"

#include <cstdint>
#include <ctime>
#include <string_view>

namespace {

using std::int64_t;

/* ------------------------------------------------------------------------
 * Tokens and keyword tables.
 */

enum class Tok {
    End,
    Char,       /* Any other character, in ch. */
    UNumber,    /* Unsigned number (also "last" and "next"). */
    SNumber,    /* Number with a sign directly before it. */
    Meridian,
    Month,
    Day,
    Zone,       /* Standard zone, minutes west. */
    DayZone,    /* Daylight-saving zone, its standard offset. */
    Dst,
    MinuteUnit, /* Relative unit in minutes. */
    SecUnit,
    MonthUnit,
    Ago,
    Epoch,
    Bad,        /* An identifier or a number too large: fits no rule. */
};

enum class Meridian { Am, Pm, H24 };
enum class DstMode { On, Off, Maybe };

struct Token {
    Tok kind = Tok::End;
    int64_t value = 0;
    char ch = 0;
};

struct Keyword {
    std::string_view name;
    Tok kind;
    int value;
};

constexpr Keyword kMonthDayTable[] = {
    {"january", Tok::Month, 1},     {"february", Tok::Month, 2},
    {"march", Tok::Month, 3},       {"april", Tok::Month, 4},
    {"may", Tok::Month, 5},         {"june", Tok::Month, 6},
    {"july", Tok::Month, 7},        {"august", Tok::Month, 8},
    {"september", Tok::Month, 9},   {"sept", Tok::Month, 9},
    {"october", Tok::Month, 10},    {"november", Tok::Month, 11},
    {"december", Tok::Month, 12},   {"sunday", Tok::Day, 0},
    {"monday", Tok::Day, 1},        {"tuesday", Tok::Day, 2},
    {"tues", Tok::Day, 2},          {"wednesday", Tok::Day, 3},
    {"wednes", Tok::Day, 3},        {"thursday", Tok::Day, 4},
    {"thur", Tok::Day, 4},          {"thurs", Tok::Day, 4},
    {"friday", Tok::Day, 5},        {"saturday", Tok::Day, 6},
};

constexpr Keyword kUnitsTable[] = {
    {"year", Tok::MonthUnit, 12},        {"month", Tok::MonthUnit, 1},
    {"fortnight", Tok::MinuteUnit, 20160}, {"week", Tok::MinuteUnit, 10080},
    {"day", Tok::MinuteUnit, 1440},      {"hour", Tok::MinuteUnit, 60},
    {"minute", Tok::MinuteUnit, 1},      {"min", Tok::MinuteUnit, 1},
    {"second", Tok::SecUnit, 1},         {"sec", Tok::SecUnit, 1},
};

constexpr Keyword kOtherTable[] = {
    {"tomorrow", Tok::MinuteUnit, 1440}, {"yesterday", Tok::MinuteUnit, -1440},
    {"today", Tok::MinuteUnit, 0},       {"now", Tok::MinuteUnit, 0},
    {"this", Tok::MinuteUnit, 0},        {"last", Tok::UNumber, -1},
    {"next", Tok::UNumber, 2},           {"ago", Tok::Ago, 0},
    {"epoch", Tok::Epoch, 0},
};

/* Minutes west of GMT; daylight zones carry their standard offset. */
constexpr Keyword kZoneTable[] = {
    {"gmt", Tok::Zone, 0},        {"ut", Tok::Zone, 0},
    {"utc", Tok::Zone, 0},        {"wet", Tok::Zone, 0},
    {"bst", Tok::DayZone, 0},     {"wat", Tok::Zone, 60},
    {"at", Tok::Zone, 120},       {"nft", Tok::Zone, 210},
    {"nst", Tok::Zone, 210},      {"ndt", Tok::DayZone, 210},
    {"ast", Tok::Zone, 240},      {"adt", Tok::DayZone, 240},
    {"est", Tok::Zone, 300},      {"edt", Tok::DayZone, 300},
    {"cst", Tok::Zone, 360},      {"cdt", Tok::DayZone, 360},
    {"mst", Tok::Zone, 420},      {"mdt", Tok::DayZone, 420},
    {"pst", Tok::Zone, 480},      {"pdt", Tok::DayZone, 480},
    {"yst", Tok::Zone, 540},      {"ydt", Tok::DayZone, 540},
    {"hst", Tok::Zone, 600},      {"hdt", Tok::DayZone, 600},
    {"cat", Tok::Zone, 600},      {"ahst", Tok::Zone, 600},
    {"nt", Tok::Zone, 660},       {"idlw", Tok::Zone, 720},
    {"cet", Tok::Zone, -60},      {"met", Tok::Zone, -60},
    {"mewt", Tok::Zone, -60},     {"mest", Tok::DayZone, -60},
    {"swt", Tok::Zone, -60},      {"sst", Tok::DayZone, -60},
    {"fwt", Tok::Zone, -60},      {"fst", Tok::DayZone, -60},
    {"eet", Tok::Zone, -120},     {"bt", Tok::Zone, -180},
    {"it", Tok::Zone, -210},      {"zp4", Tok::Zone, -240},
    {"zp5", Tok::Zone, -300},     {"ist", Tok::Zone, -330},
    {"zp6", Tok::Zone, -360},     {"wast", Tok::Zone, -420},
    {"wadt", Tok::DayZone, -420}, {"jt", Tok::Zone, -450},
    {"cct", Tok::Zone, -480},     {"jst", Tok::Zone, -540},
    {"cast", Tok::Zone, -570},    {"cadt", Tok::DayZone, -570},
    {"east", Tok::Zone, -600},    {"eadt", Tok::DayZone, -600},
    {"gst", Tok::Zone, -600},     {"nzt", Tok::Zone, -720},
    {"nzst", Tok::Zone, -720},    {"nzdt", Tok::DayZone, -720},
    {"idle", Tok::Zone, -720},    {"dst", Tok::Dst, 0},
};

/* Military zones by letter; j is not a zone. */
constexpr int kNoZone = 1 << 20;
constexpr int kMilitaryZones[26] = {
    60,   120,  180,  240,  300,  360,  420,  480,  540, kNoZone, 600,  660,  720,
    -60,  -120, -180, -240, -300, -360, -420, -480, -540, -600,  -660, -720, 0,
};

constexpr int64_t kMaxNumber = INT32_MAX;
constexpr size_t kWordMax = 19;

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool FindKeyword(std::string_view word, const Keyword *table, size_t count, Token *out) {
    for (size_t i = 0; i < count; ++i) {
        if (table[i].name == word) {
            out->kind = table[i].kind;
            out->value = table[i].value;
            return true;
        }
    }
    return false;
}

template <size_t N>
bool FindKeyword(std::string_view word, const Keyword (&table)[N], Token *out) {
    return FindKeyword(word, table, N, out);
}

/* Classifies a word already lowered to lower case (at most kWordMax bytes). */
Token LookupWord(char *buf, size_t len) {
    Token t;
    std::string_view word(buf, len);
    if (word == "am" || word == "a.m.") {
        t.kind = Tok::Meridian;
        t.value = static_cast<int64_t>(Meridian::Am);
        return t;
    }
    if (word == "pm" || word == "p.m.") {
        t.kind = Tok::Meridian;
        t.value = static_cast<int64_t>(Meridian::Pm);
        return t;
    }

    /* Three letters, or four with a final dot (dropped for good), abbreviate. */
    bool abbrev = false;
    if (len == 3) {
        abbrev = true;
    } else if (len == 4 && buf[3] == '.') {
        abbrev = true;
        len = 3;
        word = std::string_view(buf, len);
    }
    for (const Keyword &k : kMonthDayTable) {
        if (abbrev ? k.name.substr(0, 3) == word : k.name == word) {
            t.kind = k.kind;
            t.value = k.value;
            return t;
        }
    }
    if (FindKeyword(word, kZoneTable, &t) || FindKeyword(word, kUnitsTable, &t)) {
        return t;
    }
    if (len > 1 && word.back() == 's' && FindKeyword(word.substr(0, len - 1), kUnitsTable, &t)) {
        return t;
    }
    if (FindKeyword(word, kOtherTable, &t)) {
        return t;
    }
    if (len == 1) {
        int zone = kMilitaryZones[buf[0] - 'a'];
        if (zone != kNoZone) {
            t.kind = Tok::Zone;
            t.value = zone;
            return t;
        }
    }
    size_t kept = 0;
    for (size_t i = 0; i < len; ++i) {
        if (buf[i] != '.') {
            buf[kept++] = buf[i];
        }
    }
    if (kept != len && FindKeyword(std::string_view(buf, kept), kZoneTable, &t)) {
        return t;
    }
    t.kind = Tok::Bad;
    return t;
}

class Lexer {
  public:
    Lexer(const char *text, const char *end) : p_(text), end_(end) { Advance(); }

    const Token &Peek() const { return next_; }
    Token Take() {
        Token t = next_;
        Advance();
        return t;
    }
    bool TakeChar(char c) {
        if (next_.kind == Tok::Char && next_.ch == c) {
            Advance();
            return true;
        }
        return false;
    }
    bool Take(Tok kind, Token *out = nullptr) {
        if (next_.kind != kind) {
            return false;
        }
        Token t = Take();
        if (out != nullptr) {
            *out = t;
        }
        return true;
    }

  private:
    void Advance() { next_ = Scan(); }

    Token Scan() {
        Token t;
        for (;;) {
            while (p_ < end_ && QelIsSpace(static_cast<unsigned char>(*p_))) {
                ++p_;
            }
            if (p_ == end_) {
                return t;
            }
            char c = *p_;
            bool sign = (c == '-' || c == '+') && p_ + 1 < end_ && IsDigit(p_[1]);
            if (sign || IsDigit(c)) {
                if (sign) {
                    ++p_;
                }
                int64_t n = 0;
                bool tooLarge = false;
                for (; p_ < end_ && IsDigit(*p_); ++p_) {
                    n = 10 * n + (*p_ - '0');
                    if (n > kMaxNumber) {
                        tooLarge = true;
                        n = 0;
                    }
                }
                t.kind = tooLarge ? Tok::Bad : sign ? Tok::SNumber : Tok::UNumber;
                t.value = c == '-' ? -n : n;
                return t;
            }
            if (IsLetter(c)) {
                char buf[kWordMax];
                size_t len = 0;
                for (; p_ < end_ && (IsLetter(*p_) || *p_ == '.'); ++p_) {
                    if (len < kWordMax) {
                        char b = *p_;
                        buf[len++] = (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : b;
                    }
                }
                return LookupWord(buf, len);
            }
            if (c != '(') {
                ++p_;
                t.kind = Tok::Char;
                t.ch = c;
                return t;
            }
            /* A comment, nested; one left open runs to the end of the text. */
            size_t depth = 0;
            do {
                if (p_ == end_) {
                    return t;
                }
                if (*p_ == '(') {
                    ++depth;
                } else if (*p_ == ')') {
                    --depth;
                }
                ++p_;
            } while (depth > 0);
        }
    }

    const char *p_;
    const char *end_;
    Token next_;
};

/* ------------------------------------------------------------------------
 * The parser: collects the fields of the items.
 */

struct DateFields {
    int64_t year = 0, month = 0, day = 0;
    int64_t hour = 0, minutes = 0, seconds = 0;
    Meridian meridian = Meridian::H24;
    int64_t zone = 0;
    DstMode dst = DstMode::Maybe;
    int64_t relSeconds = 0, relMonths = 0;
    int64_t dayOrdinal = 0, dayNumber = 0;
    int haveDate = 0, haveTime = 0, haveZone = 0, haveDay = 0;
    bool haveRel = false;
    bool overflow = false;
};

/* Counts an item of a kind that may occur once (saturating: 2 means "more"). */
inline void Count(int &have) { have = have < 2 ? have + 1 : 2; }

inline int64_t Add(DateFields &f, int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) {
        f.overflow = true;
        return 0;
    }
    return r;
}

inline int64_t Mul(DateFields &f, int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) {
        f.overflow = true;
        return 0;
    }
    return r;
}

class Parser {
  public:
    Parser(Lexer &lex, DateFields &f) : lex_(lex), f_(f) {}

    /* Reads the whole text; false on a syntax error. */
    bool Parse() {
        while (lex_.Peek().kind != Tok::End) {
            if (!Item() || f_.overflow) {
                return false;
            }
        }
        return true;
    }

  private:
    bool Item() {
        Token t = lex_.Take();
        switch (t.kind) {
        case Tok::UNumber:
            return NumberItem(t.value);
        case Tok::SNumber:
            return RelativeItem(t.value, true);
        case Tok::MinuteUnit:
        case Tok::SecUnit:
        case Tok::MonthUnit:
            Relative(t, 0, false);
            return true;
        case Tok::Zone:
            f_.zone = t.value;
            f_.dst = lex_.Take(Tok::Dst) ? DstMode::On : DstMode::Off;
            Count(f_.haveZone);
            return true;
        case Tok::DayZone:
            f_.zone = t.value;
            f_.dst = DstMode::On;
            Count(f_.haveZone);
            return true;
        case Tok::Day:
            lex_.TakeChar(',');
            SetDay(1, t.value);
            return true;
        case Tok::Month: {
            Token d;
            if (!lex_.Take(Tok::UNumber, &d)) {
                return false;
            }
            f_.month = t.value;
            f_.day = d.value;
            if (lex_.TakeChar(',')) {
                Token y;
                if (!lex_.Take(Tok::UNumber, &y)) {
                    return false;
                }
                f_.year = y.value;
            }
            Count(f_.haveDate);
            return true;
        }
        case Tok::Epoch:
            f_.month = 1;
            f_.day = 1;
            f_.year = 1970;
            Count(f_.haveDate);
            return true;
        default:
            return false;
        }
    }

    /* An item that starts with an unsigned number n. */
    bool NumberItem(int64_t n) {
        const Token &next = lex_.Peek();
        switch (next.kind) {
        case Tok::Meridian:
            SetTime(n, 0, 0, static_cast<Meridian>(lex_.Take().value));
            return true;
        case Tok::Month:
            f_.day = n;
            f_.month = lex_.Take().value;
            if (lex_.Peek().kind == Tok::UNumber) {
                f_.year = lex_.Take().value;
            }
            Count(f_.haveDate);
            return true;
        case Tok::Day:
            SetDay(n, lex_.Take().value);
            return true;
        case Tok::MinuteUnit:
        case Tok::SecUnit:
        case Tok::MonthUnit:
            return RelativeItem(n, true);
        case Tok::Char:
            if (next.ch == ':') {
                lex_.Take();
                return TimeItem(n);
            }
            if (next.ch == '/') {
                lex_.Take();
                Token d;
                if (!lex_.Take(Tok::UNumber, &d)) {
                    return false;
                }
                f_.month = n;
                f_.day = d.value;
                if (lex_.TakeChar('/')) {
                    Token y;
                    if (!lex_.Take(Tok::UNumber, &y)) {
                        return false;
                    }
                    f_.year = y.value;
                }
                Count(f_.haveDate);
                return true;
            }
            break;
        default:
            break;
        }
        /* A bare number: the year after a date and a time, else a time. */
        if (f_.haveTime && f_.haveDate && !f_.haveRel) {
            f_.year = n;
        } else if (n >= 100) {
            SetTime(n / 100, n % 100, 0, Meridian::H24);
        } else {
            SetTime(0, n, 0, Meridian::H24);
        }
        return true;
    }

    /* hour ":" already read. */
    bool TimeItem(int64_t hour) {
        Token m, s;
        if (!lex_.Take(Tok::UNumber, &m)) {
            return false;
        }
        if (lex_.TakeChar(':') && !lex_.Take(Tok::UNumber, &s)) {
            return false;
        }
        Meridian meridian = Meridian::H24;
        Token z;
        if (lex_.Peek().kind == Tok::Meridian) {
            meridian = static_cast<Meridian>(lex_.Take().value);
        } else if (lex_.Take(Tok::SNumber, &z)) {
            /* A numeric zone, hhmm east positive; C division truncates. */
            f_.zone = -(z.value % 100 + (z.value / 100) * 60);
            f_.dst = DstMode::Off;
        }
        SetTime(hour, m.value, s.value, meridian);
        return true;
    }

    /* A relative unit after its number (the token is the next one). */
    bool RelativeItem(int64_t n, bool haveNumber) {
        Token u = lex_.Take();
        if (u.kind != Tok::MinuteUnit && u.kind != Tok::SecUnit && u.kind != Tok::MonthUnit) {
            return false;
        }
        Relative(u, n, haveNumber);
        return true;
    }

    void Relative(const Token &unit, int64_t n, bool haveNumber) {
        switch (unit.kind) {
        case Tok::MinuteUnit:
            f_.relSeconds = Add(f_, f_.relSeconds,
                                Mul(f_, haveNumber ? Mul(f_, n, unit.value) : unit.value, 60));
            break;
        case Tok::SecUnit:
            f_.relSeconds = Add(f_, f_.relSeconds, haveNumber ? n : 1);
            break;
        default:
            f_.relMonths = Add(f_, f_.relMonths, haveNumber ? Mul(f_, n, unit.value) : unit.value);
            break;
        }
        if (lex_.Take(Tok::Ago)) {
            /* Negates everything relative so far, not only this unit. */
            f_.relSeconds = Mul(f_, f_.relSeconds, -1);
            f_.relMonths = Mul(f_, f_.relMonths, -1);
        }
        f_.haveRel = true;
    }

    void SetTime(int64_t h, int64_t m, int64_t s, Meridian meridian) {
        f_.hour = h;
        f_.minutes = m;
        f_.seconds = s;
        f_.meridian = meridian;
        Count(f_.haveTime);
    }

    void SetDay(int64_t ordinal, int64_t weekday) {
        f_.dayOrdinal = ordinal;
        f_.dayNumber = weekday;
        Count(f_.haveDay);
    }

    Lexer &lex_;
    DateFields &f_;
};

/* ------------------------------------------------------------------------
 * Conversion.
 */

constexpr int64_t kDay = 86400;

inline bool InTimeRange(int64_t t) { return t >= INT32_MIN && t <= INT32_MAX; }

inline bool IsLeapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

/* Seconds into the day of a time, or -1 when out of range. */
int64_t ToSeconds(int64_t h, int64_t m, int64_t s, Meridian meridian) {
    if (m < 0 || m > 59 || s < 0 || s > 59) {
        return -1;
    }
    switch (meridian) {
    case Meridian::H24:
        if (h < 0 || h > 23) {
            return -1;
        }
        break;
    case Meridian::Am:
    case Meridian::Pm:
        if (h < 1 || h > 12) {
            return -1;
        }
        h = h % 12 + (meridian == Meridian::Pm ? 12 : 0);
        break;
    }
    return (h * 60 + m) * 60 + s;
}

/* A local time in the zone to seconds; false when out of range. */
bool Convert(int64_t month, int64_t day, int64_t year, int64_t h, int64_t m, int64_t s,
             Meridian meridian, DstMode dst, int64_t zone, int64_t *out) {
    static constexpr int kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || year < 1902 || year > 2037) {
        return false;
    }
    int dim = kDaysInMonth[month - 1] + (month == 2 && IsLeapYear(year));
    if (day < 1 || day > dim) {
        return false;
    }
    int64_t tod = ToSeconds(h, m, s, meridian);
    /* Zones are parsed from 32-bit numbers: this cannot overflow. */
    if (tod < 0 || zone < -INT32_MAX || zone > INT32_MAX) {
        return false;
    }
    int64_t t = QelDaysFromCivil(year, month, day) * kDay + zone * 60 + tod;
    if (!InTimeRange(t - 3600) && !InTimeRange(t)) {
        return false;
    }
    bool summer = dst == DstMode::On ||
                  (dst == DstMode::Maybe && QelpGetDate(static_cast<long>(t), 0)->tm_isdst > 0);
    if (summer) {
        t -= 3600;
    }
    *out = t;
    return true;
}

inline int LocalHour(int64_t t) { return QelpGetDate(static_cast<long>(t), 0)->tm_hour; }

/* The distance between two moments, keeping the local hour across a change. */
int64_t DstCorrect(int64_t start, int64_t future) {
    int64_t startHour = (LocalHour(start) + 1) % 24;
    int64_t futureHour = (LocalHour(future) + 1) % 24;
    return (future - start) + (startHour - futureHour) * 3600;
}

/*
 * Shifts start by months in local time; false when the result is invalid.
 * The shifted fields are local, so they are converted back in the local
 * zone, not in a zone the text named (which would count that zone twice).
 */
bool RelativeMonth(int64_t start, int64_t months, int64_t *delta) {
    *delta = 0;
    if (months == 0) {
        return true;
    }
    struct tm local = *QelpGetDate(static_cast<long>(start), 0);
    int64_t zone = QelpGetTimeZone(static_cast<unsigned long>(start));
    int64_t total;
    if (__builtin_add_overflow(12 * (local.tm_year + 1900LL) + local.tm_mon, months, &total)) {
        return false;
    }
    int64_t year = total / 12;
    int64_t month = total % 12 + 1;
    int64_t day = local.tm_mday;
    int64_t result;
    while (!Convert(month, day, year, local.tm_hour, local.tm_min, local.tm_sec, Meridian::H24,
                    DstMode::Maybe, zone, &result)) {
        if (day <= 28) {
            return false;
        }
        --day;
    }
    if (!InTimeRange(result)) {
        return false;
    }
    *delta = DstCorrect(start, result);
    return true;
}

/* Moves start to the ordinal-th given weekday (local time). */
bool RelativeDate(int64_t start, int64_t ordinal, int64_t weekday, int64_t *delta) {
    int wday = QelpGetDate(static_cast<long>(start), 0)->tm_wday;
    int64_t now = start + kDay * ((weekday - wday + 7) % 7);
    now += 7 * kDay * (ordinal <= 0 ? ordinal : ordinal - 1);
    if (!InTimeRange(now)) {
        return false;
    }
    *delta = DstCorrect(start, now);
    return true;
}

}  // namespace

int QelGetDate(const char *text, long baseSeconds, long zoneMinutes, long *resultOut) {
    if (!InTimeRange(baseSeconds)) {
        return -1;
    }
    DateFields f;
    const struct tm *base = QelpGetDate(baseSeconds, 0);
    f.year = base->tm_year + 1900LL;
    f.month = base->tm_mon + 1;
    f.day = base->tm_mday;
    if (zoneMinutes == QEL_GMT_ZONE) {
        f.zone = 0;
        f.dst = DstMode::Off;
    } else {
        f.zone = zoneMinutes;
        f.dst = DstMode::Maybe;
    }

    Lexer lex(text, text + std::strlen(text));
    if (!Parser(lex, f).Parse()) {
        return -1;
    }
    if (f.haveTime > 1 || f.haveZone > 1 || f.haveDate > 1 || f.haveDay > 1) {
        return -1;
    }

    int64_t start;
    if (f.haveDate || f.haveTime || f.haveDay) {
        int64_t year = f.year < 0 ? -f.year : f.year;
        if (year < 100) {
            year += year < 69 ? 2000 : 1900;
        }
        if (!Convert(f.month, f.day, year, f.hour, f.minutes, f.seconds, f.meridian, f.dst,
                     f.zone, &start)) {
            return -1;
        }
    } else {
        start = baseSeconds;
        if (!f.haveRel) {
            /*
             * Nothing at all: local midnight of the base day.  Going back
             * by the clock reading lands an hour off on a day when daylight
             * saving changed; the difference of the zone offsets mends it.
             */
            base = QelpGetDate(baseSeconds, 0);
            long offset = base->tm_gmtoff;
            start -= base->tm_hour * 3600LL + base->tm_min * 60LL + base->tm_sec;
            if (InTimeRange(start)) {
                start += offset - QelpGetDate(static_cast<long>(start), 0)->tm_gmtoff;
            }
        }
    }
    if (!InTimeRange(start)) {
        return -1;
    }

    if (__builtin_add_overflow(start, f.relSeconds, &start) || !InTimeRange(start)) {
        return -1;
    }
    int64_t delta;
    if (!RelativeMonth(start, f.relMonths, &delta)) {
        return -1;
    }
    start += delta;
    if (!InTimeRange(start)) {
        return -1;
    }
    if (f.haveDay && !f.haveDate) {
        if (!RelativeDate(start, f.dayOrdinal, f.dayNumber, &delta)) {
            return -1;
        }
        start += delta;
        if (!InTimeRange(start)) {
            return -1;
        }
    }
    *resultOut = static_cast<long>(start);
    return 0;
}
