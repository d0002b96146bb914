/*
 * The clock command: its options and messages, the formatter (checked
 * against the C library's strftime where the conversions mean the same),
 * the date grammar of clock scan, and reading back what clock format
 * writes.  Every test that depends on local time fixes TZ for its scope.
 */

#include "testUtil.h"

#include "qelDate.h"

#include <climits>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace {

/* Sets TZ for a scope and restores it (and the C library's idea of it). */
class ZoneScope {
  public:
    explicit ZoneScope(const char *zone) {
        const char *old = std::getenv("TZ");
        hadOld_ = old != nullptr;
        old_ = old ? old : "";
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneScope() {
        if (hadOld_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ZoneScope(const ZoneScope &) = delete;
    ZoneScope &operator=(const ZoneScope &) = delete;

  private:
    bool hadOld_;
    std::string old_;
};

/* The C locale for the time conversions of strftime, for a scope. */
class CTimeLocale {
  public:
    CTimeLocale() : old_(std::setlocale(LC_TIME, nullptr)) { std::setlocale(LC_TIME, "C"); }
    ~CTimeLocale() { std::setlocale(LC_TIME, old_.c_str()); }

  private:
    std::string old_;
};

/* Seconds of a calendar time in UTC, by the C library. */
long Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return static_cast<long>(timegm(&t));
}

std::string CFormat(const char *format, long t, bool gmt) {
    time_t tt = t;
    struct tm ref;
    if (gmt) {
        gmtime_r(&tt, &ref);
    } else {
        localtime_r(&tt, &ref);
    }
    char buf[256];
    size_t n = std::strftime(buf, sizeof buf, format, &ref);
    return std::string(buf, n);
}

constexpr long kFail = LONG_MIN;
constexpr long kBase = 883737000; /* Friday 1998-01-02 10:30:00 UTC */

class ClockTest : public InterpTest {
  protected:
    /* Invokes a command from its words (which may hold NUL bytes). */
    int Run(std::initializer_list<std::string_view> words) {
        std::vector<Qel_Obj *> objv;
        for (std::string_view w : words) {
            Qel_Obj *v = Qel_NewStringObj(w.data(), static_cast<int>(w.size()));
            Qel_IncrRefCount(v);
            objv.push_back(v);
        }
        int code = QelObjInvoke(interp, static_cast<int>(objv.size()), objv.data(), 0);
        for (Qel_Obj *v : objv) {
            Qel_DecrRefCount(v);
        }
        return code;
    }

    /* The result with all its bytes. */
    std::string Bytes() {
        int length;
        const char *text = Qel_GetStringFromObj(Qel_GetObjResult(interp), &length);
        return std::string(text, static_cast<size_t>(length));
    }

    std::string Format(long t, std::string_view format, bool gmt) {
        std::string clockVal = std::to_string(t);
        int code = Run({"clock", "format", clockVal, "-format", format, "-gmt", gmt ? "1" : "0"});
        EXPECT_EQ(code, QEL_OK) << format << ": " << Bytes();
        return Bytes();
    }

    /* The time clock scan gives, or kFail. */
    long Scan(std::string_view text, long base, bool gmt) {
        std::string b = std::to_string(base);
        if (Run({"clock", "scan", text, "-base", b, "-gmt", gmt ? "1" : "0"}) != QEL_OK) {
            EXPECT_EQ(Bytes(), "unable to convert date-time string \"" + std::string(text) + "\"");
            return kFail;
        }
        long value;
        EXPECT_EQ(Qel_GetLongFromObj(interp, Qel_GetObjResult(interp), &value), QEL_OK);
        return value;
    }
};

/* ------------------------------------------------------------------------
 * The command and its messages.
 */

TEST_F(ClockTest, OptionsSwitchesAndMessages) {
    ZoneScope zone("UTC");
    const std::string fmtUsage =
        "wrong # args: should be \"clock format clockval ?-format string? ?-gmt boolean?\"";
    const std::string scanUsage =
        "wrong # args: should be \"clock scan dateString ?-base clockValue? ?-gmt boolean?\"";
    struct Case {
        std::vector<std::string> words;
        int code;
        std::string result;
    } cases[] = {
        {{"clock"}, QEL_ERROR, "wrong # args: should be \"clock option ?arg ...?\""},
        {{"clock", "foo"},
         QEL_ERROR,
         "bad option \"foo\": must be clicks, format, scan, or seconds"},
        {{"clock", ""},
         QEL_ERROR,
         "ambiguous option \"\": must be clicks, format, scan, or seconds"},
        {{"clock", "s"},
         QEL_ERROR,
         "ambiguous option \"s\": must be clicks, format, scan, or seconds"},
        {{"clock", "clicks", "x"}, QEL_ERROR, "wrong # args: should be \"clock clicks\""},
        {{"clock", "sec", "x"}, QEL_ERROR, "wrong # args: should be \"clock seconds\""},
        {{"clock", "f"}, QEL_ERROR, fmtUsage},
        {{"clock", "format", "0", "-gmt"}, QEL_ERROR, fmtUsage},
        {{"clock", "format", "0", "-x", "1"},
         QEL_ERROR,
         "bad switch \"-x\": must be -format, or -gmt"},
        {{"clock", "format", "0", "-", "1"},
         QEL_ERROR,
         "ambiguous switch \"-\": must be -format, or -gmt"},
        {{"clock", "format", "0", "-base", "1"},
         QEL_ERROR,
         "bad switch \"-base\": must be -format, or -gmt"},
        {{"clock", "format", "abc"}, QEL_ERROR, "expected integer but got \"abc\""},
        {{"clock", "format", "0", "-gmt", "maybe"},
         QEL_ERROR,
         "expected boolean value but got \"maybe\""},
        {{"clock", "fo", "0", "-f", "%Y", "-g", "1"}, QEL_OK, "1970"},
        {{"clock", "format", "0", "-format", "%Y", "-format", "%m", "-gmt", "yes"}, QEL_OK, "01"},
        {{"clock", "format", "0", "-gmt", "1"}, QEL_OK, "Thu Jan 01 00:00:00 GMT 1970"},
        {{"clock", "format", "0", "-format", ""}, QEL_OK, ""},
        {{"clock", "sc"}, QEL_ERROR, scanUsage},
        {{"clock", "scan", "1/1/1998", "-g"}, QEL_ERROR, scanUsage},
        {{"clock", "scan", "1/1/1998", "-format", "x"},
         QEL_ERROR,
         "bad switch \"-format\": must be -base, or -gmt"},
        {{"clock", "scan", "1/1/1998", "-b", "x"}, QEL_ERROR, "expected integer but got \"x\""},
        {{"clock", "scan", "junk"}, QEL_ERROR, "unable to convert date-time string \"junk\""},
        {{"clock", "scan", "1/2/1998 10:30", "-gmt", "1"}, QEL_OK, "883737000"},
        {{"clock", "scan", "1/2/1998 10:30", "-g", "true", "-b", "0"}, QEL_OK, "883737000"},
    };
    for (const Case &c : cases) {
        std::vector<Qel_Obj *> objv;
        for (const std::string &w : c.words) {
            objv.push_back(Qel_NewStringObj(w.data(), static_cast<int>(w.size())));
            Qel_IncrRefCount(objv.back());
        }
        int code = QelObjInvoke(interp, static_cast<int>(objv.size()), objv.data(), 0);
        SCOPED_TRACE(c.words.size() > 1 ? c.words[1] : c.words[0]);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(Bytes(), c.result);
        for (Qel_Obj *v : objv) {
            Qel_DecrRefCount(v);
        }
    }
}

TEST_F(ClockTest, SecondsAndClicks) {
    long before = static_cast<long>(std::time(nullptr));
    ASSERT_EQ(Run({"clock", "seconds"}), QEL_OK);
    long seconds;
    ASSERT_EQ(Qel_GetLongFromObj(interp, Qel_GetObjResult(interp), &seconds), QEL_OK);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, static_cast<long>(std::time(nullptr)));

    ASSERT_EQ(Run({"clock", "clicks"}), QEL_OK);
    long c1;
    ASSERT_EQ(Qel_GetLongFromObj(interp, Qel_GetObjResult(interp), &c1), QEL_OK);
    struct timespec pause = {0, 30 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    ASSERT_EQ(Run({"clock", "cl"}), QEL_OK);
    long c2;
    ASSERT_EQ(Qel_GetLongFromObj(interp, Qel_GetObjResult(interp), &c2), QEL_OK);
    /* Milliseconds in a 32-bit counter that may wrap. */
    uint32_t elapsed = static_cast<uint32_t>(c2) - static_cast<uint32_t>(c1);
    EXPECT_GE(elapsed, 25u);
    EXPECT_LT(elapsed, 10000u);
}

/* ------------------------------------------------------------------------
 * Formatting.
 */

/* Times that reach the corners of the calendar and of the conversions. */
std::vector<long> SampleTimes() {
    std::vector<long> times = {
        0,
        1,
        43199,
        43200,
        46800,
        86399,
        -1,
        -86400,
        INT32_MIN,
        INT32_MAX,
        Utc(1901, 12, 31, 23, 59, 59),
        Utc(1902, 1, 1),
        Utc(1969, 12, 31, 12),
        Utc(1998, 1, 2, 10, 30),
        Utc(1998, 12, 31, 23),
        Utc(1999, 1, 1),
        Utc(2000, 1, 2),
        Utc(2000, 2, 29, 12),
        Utc(2004, 12, 31),
        Utc(2005, 1, 1, 0, 0, 1),
        Utc(2008, 12, 29),
        Utc(2009, 12, 31),
        Utc(2010, 1, 3),
        Utc(2037, 12, 31, 23, 59, 59),
    };
    /* And a spread of others, by a fixed linear congruential sequence. */
    uint32_t x = 12345;
    for (int i = 0; i < 300; ++i) {
        x = x * 1103515245u + 12345u;
        times.push_back(static_cast<int32_t>(x));
    }
    return times;
}

TEST_F(ClockTest, FormatAgreesWithStrftime) {
    CTimeLocale locale;
    /* Every conversion whose meaning the C library shares. */
    constexpr std::string_view kShared = "aAbhBCdDeHIjklmMnpRrSTtuUVwWxXyYZ%";
    std::string all;
    for (char c : kShared) {
        all += std::string("<%") + c + ">";
    }
    for (const char *zone : {"UTC", "Asia/Tokyo"}) {
        ZoneScope scope(zone);
        for (long t : SampleTimes()) {
            for (bool gmt : {false, true}) {
                /* Before the epoch local time ignores daylight saving and old offsets. */
                if (!gmt && t < 0) {
                    continue;
                }
                SCOPED_TRACE(std::string(zone) + " " + std::to_string(t) +
                             (gmt ? " gmt" : " local"));
                for (char c : kShared) {
                    std::string f = std::string("%") + c;
                    EXPECT_EQ(Format(t, f, gmt), CFormat(f.c_str(), t, gmt)) << f;
                }
                EXPECT_EQ(Format(t, all, gmt), CFormat(all.c_str(), t, gmt));
                /* %s is the true epoch time; the C library's agrees except on a GMT record in
                 * another zone. */
                EXPECT_EQ(Format(t, "%s", gmt), std::to_string(t));
                if (!gmt || std::string_view(zone) == "UTC") {
                    EXPECT_EQ(Format(t, "%s", gmt), CFormat("%s", t, gmt));
                }
            }
        }
    }
}

TEST_F(ClockTest, FormatRulesOfItsOwn) {
    ZoneScope zone("Asia/Tokyo");
    CTimeLocale locale;
    /*
     * Where the rules differ from the C library's strftime: %c writes the
     * day with two digits; E and O are dropped before any letter; unknown
     * conversions (also the C library's F, G, g, P, z, +) are the letter
     * alone; a lone % at the end stays; %s under -gmt is the epoch time.
     */
    struct Case {
        const char *format;
        const char *expected;
    } cases[] = {
        {"%c", "Fri Jan 02 10:30:00 1998"},
        {"%Ec", "Fri Jan 02 10:30:00 1998"},
        {"%Ea|%OB|%EOy", "Fri|January|98"},
        {"%q%F%G%g%P%z%+", "qFGgPz+"},
        {"%-d %5d", "-d 5d"},
        {"100%", "100%"},
        {"%E", "%"},
        {"%%d", "%d"},
        {"%s", "883737000"},
        {"%e|%k|%l|%I|%p", " 2|10|10|10|AM"},
        {"%Z", "GMT"},
        {"%a %b %d %X %Z %Y", "Fri Jan 02 10:30:00 GMT 1998"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Format(kBase, c.format, true), c.expected) << c.format;
    }
    EXPECT_NE(CFormat("%c", kBase, true), "Fri Jan 02 10:30:00 1998");
    /* Blank padding and the 12-hour clock just after midnight. */
    EXPECT_EQ(Format(Utc(1998, 1, 2, 0, 5), "%e|%k|%l|%I|%p", true), " 2| 0|12|12|AM");
    EXPECT_EQ(Format(Utc(1998, 1, 2, 12, 5), "%l|%I|%p|%r", true), "12|12|PM|12:05:00 PM");
}

TEST_F(ClockTest, FormatNamesTheZoneOfTheTime) {
    /* The -gmt record is named GMT, not after the local zone. */
    {
        ZoneScope zone("Asia/Tokyo");
        EXPECT_EQ(Format(0, "%Z", true), "GMT");
        EXPECT_EQ(Format(0, "%Z %H", false), "JST 09");
        ASSERT_EQ(Run({"clock", "format", "0"}), QEL_OK);
        EXPECT_EQ(Bytes(), "Thu Jan 01 09:00:00 JST 1970");
    }
    /* In a zone with daylight saving the name follows the season. */
    ZoneScope zone("America/New_York");
    EXPECT_EQ(Format(Utc(1998, 1, 15, 17), "%a %b %d %X %Z %Y", false),
              "Thu Jan 15 12:00:00 EST 1998");
    EXPECT_EQ(Format(Utc(1998, 7, 15, 16), "%a %b %d %X %Z %Y", false),
              "Wed Jul 15 12:00:00 EDT 1998");
    EXPECT_EQ(Format(Utc(1998, 7, 15, 16), "%Z %s", true),
              "GMT " + std::to_string(Utc(1998, 7, 15, 16)));
    /* Before the epoch local time is standard time throughout. */
    EXPECT_EQ(Format(Utc(1960, 7, 1, 17), "%H %Z %s", false),
              "12 EST " + std::to_string(Utc(1960, 7, 1, 17)));
}

TEST_F(ClockTest, FormatBufferRuleAndFailures) {
    struct tm t = *QelpGetDate(kBase, 1);
    char buf[64];
    /* The buffer counts the terminating NUL; a result that does not fit is 0. */
    EXPECT_EQ(QelStrftime(buf, 5, "%Y", &t), 4u);
    EXPECT_STREQ(buf, "1998");
    EXPECT_EQ(QelStrftime(buf, 4, "%Y", &t), 0u);
    EXPECT_EQ(QelStrftime(buf, 0, "%Y", &t), 0u);
    EXPECT_EQ(QelStrftime(buf, sizeof buf, "", &t), 0u);
    /* A weekday or month out of range voids the whole result. */
    struct tm bad = t;
    bad.tm_mon = 12;
    EXPECT_EQ(QelStrftime(buf, sizeof buf, "%d", &bad), 2u);
    EXPECT_EQ(QelStrftime(buf, sizeof buf, "%Y %b", &bad), 0u);
    EXPECT_EQ(QelStrftime(buf, sizeof buf, "%B", &bad), 0u);
    bad = t;
    bad.tm_wday = -1;
    EXPECT_EQ(QelStrftime(buf, sizeof buf, "%c", &bad), 0u);
    EXPECT_EQ(QelStrftime(buf, sizeof buf, "%A", &bad), 0u);
    EXPECT_EQ(QelStrftime(buf, sizeof buf, "%w%m", &bad), 4u);
    EXPECT_STREQ(buf, "-101");

    /*
     * The command's buffer is 1 + 1 per format byte + 40 per "%": a zone
     * name of 52 letters does not fit "%Z" (room for 42 bytes) but fits
     * "%Z%%" (room for 84).
     */
    const std::string name = "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZ";
    ZoneScope zone(("<" + name + ">-9").c_str());
    EXPECT_EQ(Run({"clock", "format", "0", "-format", "%Z"}), QEL_ERROR);
    EXPECT_EQ(Bytes(), "bad format string \"%Z\"");
    EXPECT_EQ(Format(0, "%Z%%", false), name + "%");
}

TEST_F(ClockTest, FormatKeepsKanjiAndNulBytes) {
    ZoneScope zone("UTC");
    ASSERT_EQ(globalDoKanjiScan, 1);
    /* Shift-JIS text around conversions is copied unchanged. */
    EXPECT_EQ(Format(kBase, "\x94\x4e%Y\x8c\x8e", true),
              "\x94\x4e"
              "1998\x8c\x8e");
    /* A % inside a JIS kanji run is a byte of a character, not a conversion. */
    const std::string jis = "\x1b$B%Y\x1b(B";
    EXPECT_EQ(Format(kBase, jis + "%Y", true), jis + "1998");
    globalDoKanjiScan = 0;
    EXPECT_EQ(Format(kBase, jis, true), "\x1b$B1998\x1b(B");
    globalDoKanjiScan = 1;
    /* A NUL byte in the format is kept like any other. */
    EXPECT_EQ(Format(kBase, std::string_view("a\0%Y", 4), true), std::string("a\0"
                                                                             "1998",
                                                                             6));
}

/* ------------------------------------------------------------------------
 * Scanning.
 */

TEST_F(ClockTest, ScanReadsBackWhatFormatWrites) {
    struct Common {
        const char *format;
        bool twoDigitYear;
        bool gmtToo; /* Also read back under -gmt. */
    } formats[] = {
        {"%a %b %d %X %Z %Y", false, true},
        {"%a %b %d %H:%M:%S %Z %Y", false, true},
        {"%c", false, true},
        {"%A, %B %d, %Y %r", false, true},
        {"%B %d, %Y %I:%M:%S %p %Z", false, true},
        {"%d %b %Y %H:%M:%S", false, true},
        {"%m/%d/%Y %H:%M:%S", false, true},
        {"%b %d %H:%M:%S %Y", false, true},
        {"%x %X", true, true},
        {"%D %T", true, true},
        {"%m/%d/%y %l:%M:%S %p", true, true},
        /* A time alone takes the date of the base, which is local. */
        {"%T", false, false},
        {"%X %Z", false, false},
    };
    const long times[] = {
        Utc(1902, 1, 2),
        -2000000000,
        -1000000000,
        -17280000,
        -1,
        0,
        43200,
        5097600,
        kBase,
        Utc(1998, 7, 1, 11),
        Utc(2000, 2, 29, 12),
        1234567890,
        Utc(2037, 12, 30, 23, 59, 59),
    };
    for (const char *zone : {"UTC", "Asia/Tokyo", "America/New_York"}) {
        ZoneScope scope(zone);
        for (long t : times) {
            for (bool gmt : {false, true}) {
                std::string year = Format(t, "%Y", gmt);
                bool twoDigitsOk = year >= "1969" && year <= "2037";
                for (const Common &f : formats) {
                    if ((gmt && !f.gmtToo) || (f.twoDigitYear && !twoDigitsOk)) {
                        continue;
                    }
                    std::string text = Format(t, f.format, gmt);
                    EXPECT_EQ(Scan(text, t, gmt), t)
                        << zone << (gmt ? " gmt " : " local ") << f.format << ": " << text;
                }
            }
        }
    }
}

TEST_F(ClockTest, ScanGrammar) {
    ZoneScope zone("UTC");
    const long b = kBase;
    const long day = 86400;
    struct Case {
        const char *text;
        long expected;
    } cases[] = {
        /* Dates and times in their forms. */
        {"1/2/1998 10:30", b},
        {"Jan 2 10:30 1998", b},
        {"January 2 1998", kFail}, /* 1998 is the time 19:98 */
        {"2 jan 1998 10:30", b},
        {"2 jan 10:30", kFail}, /* 10 is taken as the year */
        {"Jan 2, 1998 10:30:00 am", b},
        {"JANUARY 2, 1998 10:30", b},
        {"friday, jan 2, 1998 10:30", b},
        {"Jan 2, 10:30", kFail},
        {"10:30pm 1/2/1998", Utc(1998, 1, 2, 22, 30)},
        {"12:30 am 1/2/1998", Utc(1998, 1, 2, 0, 30)},
        {"12:00 pm 1/2/1998", Utc(1998, 1, 2, 12)},
        {"10 am 1/2/1998", Utc(1998, 1, 2, 10)},
        {"23:59:59 1/2/1998", Utc(1998, 1, 2, 23, 59, 59)},
        {"0:30 am", kFail},
        {"13:00 pm", kFail},
        {"24:00", kFail},
        {"23:60", kFail},
        {"10:30:60", kFail},
        {"1030 1/2/1998", b},
        {"5 1/2/1998", Utc(1998, 1, 2, 0, 5)},
        {"1998 1/2/1998", kFail},
        {"1/2/1998 10:30 1999", Utc(1999, 1, 2, 10, 30)},
        {"1/2/1998 10:30 1 day 1999", kFail}, /* after a relative item: a second time */
        {"jan 2", Utc(1998, 1, 2)},
        {"1/2", Utc(1998, 1, 2)},
        {"epoch", 0},
        {"epoch 10:30", 37800},
        {"epoch +1 day", day},
        /* Zones. */
        {"1/2/1998 10:30 -0530", Utc(1998, 1, 2, 16, 0)},
        {"1/2/1998 10:30 +0900", Utc(1998, 1, 2, 1, 30)},
        {"1/2/1998 10:30:15 -0530", Utc(1998, 1, 2, 16, 0, 15)},
        {"1/2/1998 10:30 -0530 est", Utc(1998, 1, 2, 15, 30)}, /* a numeric zone is no zone item */
        {"1/2/1998 10:30 est", Utc(1998, 1, 2, 15, 30)},
        {"1/2/1998 10:30 EDT", Utc(1998, 1, 2, 14, 30)},
        {"1/2/1998 10:30 est dst", Utc(1998, 1, 2, 14, 30)},
        {"1/2/1998 10:30 jst", Utc(1998, 1, 2, 1, 30)},
        {"1/2/1998 10:30 ist", Utc(1998, 1, 2, 5, 0)},
        {"1/2/1998 10:30 nft", Utc(1998, 1, 2, 14, 0)},
        {"1/2/1998 10:30 z", b},
        {"1/2/1998 10:30 a", Utc(1998, 1, 2, 11, 30)},
        {"1/2/1998 10:30 m", Utc(1998, 1, 2, 22, 30)},
        {"1/2/1998 10:30 n", Utc(1998, 1, 2, 9, 30)},
        {"1/2/1998 10:30 y", Utc(1998, 1, 1, 22, 30)},
        {"1/2/1998 10:30 j", kFail},
        {"1/2/1998 10:30 u.t.c.", b},
        {"1/2/1998 10:30 e.s.t.", Utc(1998, 1, 2, 15, 30)},
        {"1/2/1998 10:30 est.", Utc(1998, 1, 2, 15, 30)},
        {"1/2/1998 10:30 gmt est", kFail},
        {"1/2/1998 10:30 xyz", kFail},
        {"1/2/1998 dst", kFail},
        /* Dotted and abbreviated words. */
        {"10:30 a.m. 1/2/1998", b},
        {"10:30 P.M. 1/2/1998", Utc(1998, 1, 2, 22, 30)},
        {"jan. 2, 1998", Utc(1998, 1, 2)},
        {"sep. 2, 1998", Utc(1998, 9, 2)},
        {"sept 2, 1998", Utc(1998, 9, 2)},
        {"sept. 2, 1998", kFail},
        {"febr 2", kFail},
        /* Comments. */
        {"1/2/1998 (a (nested) comment) 10:30", b},
        {"1/2/1998 10:30 (left open (", b},
        {"1/2/1998 ) 10:30", kFail},
        /* At most one of each kind. */
        {"1/2/1998 1/3/1998", kFail},
        {"10:30 11:30", kFail},
        {"10:30 1130", kFail},
        {"monday tuesday", kFail},
        {"jan 2 epoch", kFail},
        /* Years and the calendar. */
        {"1/1/69", Utc(1969, 1, 1)},
        {"12/31/69", Utc(1969, 12, 31)},
        {"1/1/68", kFail}, /* 2068 */
        {"1/1/37", Utc(2037, 1, 1)},
        {"1/1/00", Utc(2000, 1, 1)},
        {"1/1/99", Utc(1999, 1, 1)},
        {"1/1/1902", Utc(1902, 1, 1)},
        {"12/31/1901", kFail},
        {"12/31/2037 23:59:59", Utc(2037, 12, 31, 23, 59, 59)},
        {"1/1/2038", kFail},
        {"march 1, 2038", kFail},
        {"2/29/2000", Utc(2000, 2, 29)},
        {"2/29/1996", Utc(1996, 2, 29)},
        {"2/29/1997", kFail},
        {"2/30/2000", kFail},
        {"4/31/1998", kFail},
        {"13/1/1998", kFail},
        {"0/1/1998", kFail},
        {"1/0/1998", kFail},
        /* Relative items keep the base time; nothing at all is midnight. */
        {"", Utc(1998, 1, 2)},
        {"today", b},
        {"now", b},
        {"this", b},
        {"tomorrow", b + day},
        {"yesterday", b - day},
        {"1 day", b + day},
        {"2 days ago", b - 2 * day},
        {"1 day 2 hours ago", b - day - 7200},
        {"2 hours ago 1 day", b + day - 7200},
        {"1 day ago 2 hours ago", b + day - 7200}, /* ago negates all so far */
        {"next hour", b + 7200},
        {"last hour", b - 3600},
        {"next week", b + 14 * day},
        {"+90 minutes", b + 5400},
        {"-1 fortnight", b - 14 * day},
        {"3 secs", b + 3},
        {"second", b + 1},
        {"sec ago", b - 1},
        {"2 mins", b + 120},
        {"2147483647 seconds ago", b - 2147483647L},
        {"1 year", Utc(1999, 1, 2, 10, 30)},
        {"1 month", Utc(1998, 2, 2, 10, 30)},
        {"-2 months", Utc(1997, 11, 2, 10, 30)},
        {"1/31/1998 +1 month", Utc(1998, 2, 28)},
        {"1/31/2000 1 month", Utc(2000, 2, 29)},
        {"3/31/1998 -1 month", Utc(1998, 2, 28)},
        {"jan 31 +1 month", Utc(1998, 2, 28)},
        {"1/2/1998 10:30 +1 month", Utc(1998, 2, 2, 10, 29)}, /* +1 is a zone after a time */
        {"1/2/1998 10:30 ist 1 month", Utc(1998, 2, 2, 5, 0)},
        {"12/31/2037 1 month", kFail},
        {"12/31/2037 +30 days", kFail}, /* beyond 32 bits */
        {"2147483647 seconds", kFail},
        {"1 day ago ago", kFail},
        {"ago", kFail},
        {"+5", kFail},
        {"- 5 days", kFail},
        {"5 days -", kFail},
        /* Days of the week (the base is a Friday). */
        {"monday", Utc(1998, 1, 5)},
        {"friday", Utc(1998, 1, 2)},
        {"next monday", Utc(1998, 1, 12)},
        {"last monday", Utc(1997, 12, 29)},
        {"last friday", Utc(1997, 12, 26)},
        {"2 monday", Utc(1998, 1, 12)},
        {"0 monday", Utc(1998, 1, 5)},
        {"monday 10:30", Utc(1998, 1, 5, 10, 30)},
        {"monday 1 week", Utc(1998, 1, 12)},
        {"monday, 1/5/1998", Utc(1998, 1, 5)},
        {"friday 1/5/1998", Utc(1998, 1, 5)}, /* with a date the day does not move it */
        {"tues", Utc(1998, 1, 6)},
        {"thu", Utc(1998, 1, 8)},
        {"wed.", Utc(1998, 1, 7)},
        {"Sat", Utc(1998, 1, 3)},
        /* Words and characters that fit no rule. */
        {"junk", kFail},
        {"10:30 junk", kFail},
        {"jan", kFail},
        {"1/", kFail},
        {"10:", kFail},
        {"10:30:", kFail},
        {"am", kFail},
        {"1998\x94\x4e", kFail},
        {"wednesdayxxxxxxxxxxxxxxxxx", kFail},
        /* A word keeps 19 characters: the x is dropped only in the first. */
        {"1/2/1998 10:30 u.t.c..............x", b},
        {"1/2/1998 10:30 u.t.c.............x", kFail},
        {"99999999999 days", kFail},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Scan(c.text, b, true), c.expected) << "\"" << c.text << "\"";
    }
    /* A NUL byte is not the end of the text. */
    EXPECT_EQ(Scan(std::string_view("1/2/1998\0junk", 13), b, true), kFail);
}

TEST_F(ClockTest, ScanTakesLocalDateAndWeekdayEvenUnderGmt) {
    ZoneScope zone("Asia/Tokyo");
    /* Sunday 20:00 GMT is Monday 05:00 in Tokyo. */
    const long base = Utc(1998, 1, 4, 20);
    EXPECT_EQ(Scan("10:30", base, true), Utc(1998, 1, 5, 10, 30));
    EXPECT_EQ(Scan("10:30", base, false), Utc(1998, 1, 5, 1, 30));
    EXPECT_EQ(Scan("", base, true), Utc(1998, 1, 4, 15)); /* local midnight */
    EXPECT_EQ(Scan("monday", base, true), Utc(1998, 1, 5));
    EXPECT_EQ(Scan("sunday", base, true), Utc(1998, 1, 11));
    EXPECT_EQ(Scan("1 month", base, true), Utc(1998, 2, 4, 20));
    /* Months shift the local fields, which convert back in the local zone. */
    EXPECT_EQ(Scan("1 month", Utc(1998, 1, 4, 11), true), Utc(1998, 2, 4, 11));
    EXPECT_EQ(Scan("1/31/1998 10:30 1 month", base, true), Utc(1998, 2, 28, 10, 30));
    EXPECT_EQ(Scan("1/2/1998 10:30", base, false), Utc(1998, 1, 2, 1, 30));
}

TEST_F(ClockTest, ScanDaylightSaving) {
    ZoneScope zone("America/New_York");
    const long base = Utc(1998, 1, 2, 12);
    EXPECT_EQ(Scan("7/1/1998 12:00", base, false), Utc(1998, 7, 1, 16));
    EXPECT_EQ(Scan("1/1/1998 12:00", base, false), Utc(1998, 1, 1, 17));
    EXPECT_EQ(Scan("7/1/1998 12:00 est", base, false), Utc(1998, 7, 1, 17));
    EXPECT_EQ(Scan("7/1/1998 12:00 edt", base, false), Utc(1998, 7, 1, 16));
    EXPECT_EQ(Scan("1/1/1998 12:00 est dst", base, false), Utc(1998, 1, 1, 16));
    /* Relative seconds are exact across a change... */
    const long afterChange = Utc(1998, 4, 8, 16); /* 12:00 EDT */
    EXPECT_EQ(Scan("1 week ago", afterChange, false), afterChange - 604800);
    /* ...relative months and weekday moves keep the local hour. */
    EXPECT_EQ(Scan("1 month", Utc(1998, 3, 15, 17), false), Utc(1998, 4, 15, 16));
    EXPECT_EQ(Scan("monday", Utc(1998, 4, 4, 17), false), Utc(1998, 4, 6, 4));
    EXPECT_EQ(Scan("next monday", Utc(1998, 4, 4, 17), false), Utc(1998, 4, 13, 4));
    /* Midnight of the days of the change. */
    EXPECT_EQ(Scan("", Utc(1998, 4, 5, 16), false), Utc(1998, 4, 5, 5));
    EXPECT_EQ(Scan("", Utc(1998, 10, 25, 17), false), Utc(1998, 10, 25, 4));
}

TEST_F(ClockTest, ScanHostileInputs) {
    ZoneScope zone("UTC");
    std::string many;
    for (int i = 0; i < 100000; ++i) {
        many += "1 sec ";
    }
    EXPECT_EQ(Scan(many, kBase, true), kBase + 100000);
    std::string huge;
    for (int i = 0; i < 4000; ++i) {
        huge += "2147483647 fortnights 2147483647 years ";
    }
    EXPECT_EQ(Scan(huge, kBase, true), kFail);
    std::string deep(200000, '(');
    EXPECT_EQ(Scan("1/2/1998 10:30 " + deep, kBase, true), kBase);
    EXPECT_EQ(Scan("1/2/1998 " + deep + std::string(200000, ')') + " 10:30", kBase, true), kBase);
    std::string digits(100000, '9');
    EXPECT_EQ(Scan(digits, kBase, true), kFail);
    EXPECT_EQ(Scan("1/2/1998 10:30 -" + digits, kBase, true), kFail);
    /* Base times at the limits. */
    EXPECT_EQ(Scan("1 sec", INT32_MAX, true), kFail);
    EXPECT_EQ(Scan("1 sec ago", INT32_MIN, true), kFail);
    EXPECT_EQ(Scan("now", INT32_MIN, true), INT32_MIN);
}

TEST_F(ClockTest, ScanDefaultsToTheCurrentTime) {
    ZoneScope zone("UTC");
    long before = static_cast<long>(std::time(nullptr));
    ASSERT_EQ(Run({"clock", "scan", "now"}), QEL_OK);
    long now;
    ASSERT_EQ(Qel_GetLongFromObj(interp, Qel_GetObjResult(interp), &now), QEL_OK);
    EXPECT_GE(now, before);
    EXPECT_LE(now, static_cast<long>(std::time(nullptr)));
}

}  // namespace
