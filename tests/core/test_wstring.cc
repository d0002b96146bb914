/*
 * Wide strings: the primitives, pattern matching, the growable wide
 * string and its hand-over to and from an interpreter's result, the
 * shared cache, and the byte searches that step over Japanese text.
 */

#include "kanjiTestUtil.h"
#include "testUtil.h"

#include <random>

namespace {

Units W(std::u16string_view s) { return Units(s.begin(), s.end()); }

/* A 0-terminated wide string that lives as long as the value. */
struct Wide {
    explicit Wide(std::u16string_view s) : p(ExactWide(W(s))) {}
    explicit Wide(const Units &u) : p(ExactWide(u)) {}
    operator const QelWChar *() const { return p.get(); }
    std::unique_ptr<QelWChar[]> p;
};

Units FromWide(const QelWChar *w) { return Units(w, w + Qel_WStrlen(w)); }

/* ------------------------------------------------------------------------
 * Primitives.
 */

TEST(WString, Primitives) {
    Wide kanji(u"a\xB0A1z");
    EXPECT_EQ(Qel_WStrlen(kanji), 3);
    EXPECT_EQ(Qel_WStrlen(Wide(u"")), 0);

    QelWChar buf[8];
    std::fill(std::begin(buf), std::end(buf), 0xEEEE);
    EXPECT_EQ(Qel_WStrcpy(buf, kanji), buf);
    EXPECT_EQ(FromWide(buf), W(u"a\xB0A1z"));
    EXPECT_EQ(buf[4], 0xEEEE);

    /* strncpy: fills with 0 past the source, writes no terminator when short. */
    std::fill(std::begin(buf), std::end(buf), 0xEEEE);
    Qel_WStrncpy(buf, kanji, 6);
    EXPECT_EQ(Units(buf, buf + 8), (Units{'a', 0xB0A1, 'z', 0, 0, 0, 0xEEEE, 0xEEEE}));
    std::fill(std::begin(buf), std::end(buf), 0xEEEE);
    Qel_WStrncpy(buf, kanji, 2);
    EXPECT_EQ(Units(buf, buf + 3), (Units{'a', 0xB0A1, 0xEEEE}));

    /* Comparison is by unsigned unit value. */
    EXPECT_EQ(Qel_WStrcmp(kanji, kanji), 0);
    EXPECT_EQ(Qel_WStrcmp(Wide(u"\xB0A1"), Wide(u"a")), 0xB0A1 - 'a');
    EXPECT_EQ(Qel_WStrcmp(Wide(u"ab"), Wide(u"a")), 'b');
    EXPECT_EQ(Qel_WStrcmp(Wide(u"a"), Wide(u"a\x8000")), -0x8000);
    EXPECT_EQ(Qel_WStrncmp(Wide(u"abX"), Wide(u"abY"), 2), 0);
    EXPECT_EQ(Qel_WStrncmp(Wide(u"abX"), Wide(u"abY"), 3), 'X' - 'Y');
    EXPECT_EQ(Qel_WStrncmp(Wide(u"ab"), Wide(u"ab"), 10), 0);
    EXPECT_EQ(Qel_WStrncmp(Wide(u"a"), Wide(u"b"), 0), 0);

    Wide hay(u"xx\xB0A1y\xB0A1yz");
    EXPECT_EQ(Qel_WStrstr(hay, Wide(u"\xB0A1y")), hay + 2);
    EXPECT_EQ(Qel_WStrstr(hay, Wide(u"yz")), hay + 5);
    EXPECT_EQ(Qel_WStrstr(hay, Wide(u"z")), hay + 6);
    EXPECT_EQ(Qel_WStrstr(hay, Wide(u"")), hay + 0);
    EXPECT_EQ(Qel_WStrstr(hay, Wide(u"zz")), nullptr);
    EXPECT_EQ(Qel_WStrstr(hay, Wide(u"xx\xB0A1y\xB0A1yz!")), nullptr);
    EXPECT_EQ(Qel_WStrstr(Wide(u""), Wide(u"a")), nullptr);
}

/* The linear-time search finds what a plain scan finds. */
TEST(WString, SearchAgreesWithPlainScan) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 20000; ++round) {
        int alphabet = 1 + static_cast<int>(rng() % 3);
        auto make = [&](size_t max) {
            Units u(rng() % (max + 1));
            for (auto &c : u) {
                c = static_cast<QelWChar>(0xB0A1 + rng() % static_cast<unsigned>(alphabet));
            }
            return u;
        };
        Units hay = make(40), needle = make(8);
        Wide h(hay), n(needle);
        const QelWChar *want = nullptr;
        for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
            if (std::equal(needle.begin(), needle.end(), hay.begin() + static_cast<long>(i))) {
                want = h + i;
                break;
            }
        }
        ASSERT_EQ(Qel_WStrstr(h, n), want) << "round " << round;
    }
    /* A periodic needle in a long haystack that almost matches everywhere. */
    Units hay(200000, 'a'), needle(5000, 'a');
    hay.push_back('b');
    needle.push_back('b');
    Wide h(hay), n(needle);
    EXPECT_EQ(Qel_WStrstr(h, n), h + (200001 - 5001));
}

/* ------------------------------------------------------------------------
 * Pattern matching.
 */

TEST(WString, Match) {
    struct {
        std::u16string string, pattern;
        int result;
    } cases[] = {
        {u"", u"", 1},
        {u"abc", u"abc", 1},
        {u"abc", u"ab", 0},
        {u"ab", u"abc", 0},
        {u"a\xB0A1z", u"a?z", 1},
        {u"a\xB0A1z", u"*\xB0A1*", 1},
        {u"", u"*", 1},
        {u"abc", u"a*", 1},
        {u"abc", u"*c", 1},
        {u"abc", u"*b", 0},
        {u"aXbYc", u"a*b*c", 1},
        {u"aXbYd", u"a*b*c", 0},
        {u"abcbc", u"*bc", 1},
        {u"a", u"[a", 1},              /* unclosed class ends at the pattern's end */
        {u"ab", u"[a", 0},
        {u"]", u"[]", 0},              /* "]" right after "[" fails */
        {u"", u"[]", 0},
        {u"a", u"[]a]", 0},
        {u"b", u"[abc]", 1},
        {u"d", u"[abc]", 0},
        {u"a", u"[a-", 1},             /* the unit matched before the range */
        {u"b", u"[a-", 0},             /* a range cut by the end fails */
        {u"\xB0A3", u"[\xB0A1-\xB0A5]", 1},
        {u"\xB0A3", u"[\xB0A5-\xB0A1]", 1}, /* either order */
        {u"\xB0A6", u"[\xB0A5-\xB0A1]", 0},
        {u"\x8000", u"[a-\xB0A1]", 1},      /* unsigned, unlike the byte matcher */
        {u"x", u"[a-cx-z]", 1},
        {u"bz", u"[a-c]z", 1},
        {u"*", u"\\*", 1},
        {u"x", u"\\*", 0},
        {u"\xB0A1", u"\\\xB0A1", 1},
        {u"a", u"a\\", 0},             /* a trailing backslash fails */
        {u"a\\", u"a\\", 0},
        {u"abc", u"*?", 1},
        {u"", u"?", 0},
        {u"ab", u"*[b]", 1},
        {u"ab", u"*[", 0},
    };
    for (const auto &c : cases) {
        Wide s(c.string), p(c.pattern);
        EXPECT_EQ(Qel_WStringMatch(s, p), c.result)
            << Hex(Decode(QEL_EUC, W(c.string))) << " / " << Hex(Decode(QEL_EUC, W(c.pattern)));
    }
}

/* On ASCII text the wide matcher and the byte matcher agree. */
TEST(WString, MatchAgreesWithByteMatcherOnAscii) {
    std::mt19937 rng(777);
    const std::string patternChars = "ab*?[]-\\";
    for (int round = 0; round < 20000; ++round) {
        std::string s, p;
        for (size_t n = rng() % 7; n > 0; --n) s += "ab-]"[rng() % 4];
        for (size_t n = rng() % 7; n > 0; --n) p += patternChars[rng() % patternChars.size()];
        Wide ws(Encode(QEL_ANY, s)), wp(Encode(QEL_ANY, p));
        auto es = ExactText(s), ep = ExactText(p);
        ASSERT_EQ(Qel_WStringMatch(ws, wp), Qel_StringMatch(es.get(), ep.get()))
            << "\"" << s << "\" / \"" << p << "\"";
    }
}

TEST(WString, MatchNeedsNoDeepStackNorExponentialTime) {
    Units stars(200000, '*');
    stars.push_back('x');
    Wide many(stars), text(u"abcx"), none(u"abc");
    EXPECT_EQ(Qel_WStringMatch(text, many), 1);
    EXPECT_EQ(Qel_WStringMatch(none, many), 0);

    Units pattern;
    for (int i = 0; i < 30; ++i) {
        pattern.push_back('*');
        pattern.push_back('a');
    }
    pattern.push_back('b');
    Wide p(pattern), s(Units(5000, 'a'));
    EXPECT_EQ(Qel_WStringMatch(s, p), 0);
}

/* ------------------------------------------------------------------------
 * Growable wide strings.
 */

TEST(DWString, GrowthAndLength) {
    Qel_DWString ds;
    Qel_DWStringInit(&ds);
    EXPECT_EQ(ds.string, ds.staticSpace);
    EXPECT_EQ(ds.length, 0);
    EXPECT_EQ(ds.spaceAvl, 200);
    EXPECT_EQ(ds.string[0], 0);

    Units hundred(100), more(150);
    for (size_t i = 0; i < hundred.size(); ++i) hundred[i] = static_cast<QelWChar>(0xB0A1 + i);
    for (size_t i = 0; i < more.size(); ++i) more[i] = static_cast<QelWChar>('a' + i % 26);
    Wide h(hundred), m(more);
    Qel_DWStringAppend(&ds, h, -1);
    EXPECT_EQ(ds.string, ds.staticSpace);
    EXPECT_EQ(Qel_DWStringAppend(&ds, m, 150), ds.string);
    EXPECT_NE(ds.string, ds.staticSpace);
    EXPECT_EQ(ds.spaceAvl, 500);          /* 2 x (100 + 150) */
    EXPECT_EQ(ds.length, 250);
    Units all = hundred;
    all.insert(all.end(), more.begin(), more.end());
    EXPECT_EQ(FromWide(ds.string), all);

    /* Appending part of the string to itself across a move. */
    Qel_DWStringAppend(&ds, ds.string, 250);
    EXPECT_EQ(ds.spaceAvl, 1000);
    EXPECT_EQ(ds.length, 500);
    Units twice = all;
    twice.insert(twice.end(), all.begin(), all.end());
    EXPECT_EQ(FromWide(ds.string), twice);

    Qel_DWStringSetLength(&ds, 3);
    EXPECT_EQ(ds.length, 3);
    EXPECT_EQ(FromWide(ds.string), Units(hundred.begin(), hundred.begin() + 3));
    Qel_DWStringSetLength(&ds, 1000);    /* reaches the capacity: length + 1 */
    EXPECT_EQ(ds.spaceAvl, 1001);
    EXPECT_EQ(ds.string[1000], 0);
    EXPECT_EQ(ds.string[2], hundred[2]);
    Qel_DWStringSetLength(&ds, -5);
    EXPECT_EQ(ds.length, 0);
    EXPECT_EQ(ds.string[0], 0);

    Qel_DWStringFree(&ds);
    EXPECT_EQ(ds.string, ds.staticSpace);
    EXPECT_EQ(ds.length, 0);
    EXPECT_EQ(ds.spaceAvl, 200);

    Qel_DWStringSetLength(&ds, 250);
    EXPECT_EQ(ds.spaceAvl, 251);
    Qel_DWStringFree(&ds);
}

class DWStringResultTest : public InterpTest {};

TEST_F(DWStringResultTest, ResultIsDecodedInTheInternalCode) {
    struct {
        int code;
        std::string text;
    } cases[] = {{QEL_EUC, "\xb0\xa1z"}, {QEL_SJIS, "\x88\x9fz"}, {QEL_JIS, "\x1b$B0!\x1b(Bz"}};
    for (const auto &c : cases) {
        iPtr()->internalCode = c.code;
        Qel_DWString ds;
        Qel_DWStringInit(&ds);
        Wide w(u"\xB0A1z");
        Qel_DWStringAppend(&ds, w, -1);
        Qel_SetResult(interp, const_cast<char *>("old"), QEL_VOLATILE);
        Qel_DWStringResult(interp, &ds);
        EXPECT_EQ(Result(), c.text);
        EXPECT_EQ(ds.string, ds.staticSpace);
        EXPECT_EQ(ds.length, 0);
    }
    /* A long result, from an allocated buffer. */
    iPtr()->internalCode = QEL_EUC;
    Qel_DWString ds;
    Qel_DWStringInit(&ds);
    Wide w(Units(300, 0xB0A1));
    Qel_DWStringAppend(&ds, w, -1);
    Qel_DWStringResult(interp, &ds);
    std::string want;
    for (int i = 0; i < 300; ++i) want += "\xb0\xa1";
    EXPECT_EQ(Result(), want);
    EXPECT_EQ(ds.string, ds.staticSpace);
}

TEST_F(DWStringResultTest, GetResultMovesTheResultIn) {
    iPtr()->internalCode = QEL_SJIS;
    Qel_DWString ds;
    Qel_DWStringInit(&ds);
    Qel_DWStringSetLength(&ds, 400);        /* an allocation to be replaced */

    Qel_SetResult(interp, const_cast<char *>("\x88\x9fz"), QEL_VOLATILE);
    Qel_DWStringGetResult(interp, &ds);
    EXPECT_EQ(Result(), "");
    EXPECT_EQ(ds.string, ds.staticSpace);
    EXPECT_EQ(ds.spaceAvl, 200);
    EXPECT_EQ(FromWide(ds.string), W(u"\xB0A1z"));
    EXPECT_EQ(ds.length, 2);

    /* 200 units or more: the encoded allocation becomes the buffer. */
    std::string big;
    for (int i = 0; i < 200; ++i) big += "\x88\x9f";
    Qel_SetObjResult(interp, Qel_NewStringObj(big.c_str(), -1));
    Qel_DWStringGetResult(interp, &ds);
    EXPECT_EQ(Result(), "");
    EXPECT_NE(ds.string, ds.staticSpace);
    EXPECT_EQ(ds.length, 200);
    EXPECT_EQ(ds.spaceAvl, 201);
    EXPECT_EQ(FromWide(ds.string), Units(200, 0xB0A1));

    /* With ANY every byte is a unit. */
    iPtr()->internalCode = QEL_ANY;
    Qel_SetResult(interp, const_cast<char *>("\x88\x9f"), QEL_VOLATILE);
    Qel_DWStringGetResult(interp, &ds);
    EXPECT_EQ(FromWide(ds.string), (Units{0x88, 0x9F}));
    Qel_DWStringFree(&ds);
}

/* ------------------------------------------------------------------------
 * The cache.
 */

/* Every panic of a cache call made before the cache exists. */
TEST(WStrCacheDeathTest, CallsBeforeTheFirstGetPanic) {
    /* A fresh process for each statement: the cache must not exist yet. */
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Wide w(u"a");
    EXPECT_DEATH(Qel_FreeWStr(w), "Qel_FreeWStr called before Qel_GetWStr");
    EXPECT_DEATH(Qel_DecodeWStr(nullptr, w, nullptr), "Qel_DecodeWStr called before Qel_GetWStr");
    EXPECT_DEATH(Qel_InsertWStr(nullptr, w, 0, w), "Qel_InsertWStr called before Qel_GetWStr");
    EXPECT_DEATH(Qel_DeleteWStr(nullptr, w, 0, 1), "Qel_DeleteWStr called before Qel_GetWStr");
}

TEST(WStrCacheDeathTest, UnknownWideStringsPanic) {
    Qel_FreeWStr(Qel_GetWStr(nullptr, "make the cache", nullptr));
    Wide w(u"a");
    EXPECT_DEATH(Qel_FreeWStr(w), "Qel_FreeWStr received unknown wstr argument");
    EXPECT_DEATH(Qel_DecodeWStr(nullptr, w, nullptr),
                 "Qel_DecodeWStr received unknown wstr argument");
    /* A wide string is unknown again once its last reference is gone. */
    const QelWChar *gone = Qel_GetWStr(nullptr, "short-lived", nullptr);
    Qel_FreeWStr(gone);
    EXPECT_DEATH(Qel_FreeWStr(gone), "Qel_FreeWStr received unknown wstr argument");
}

class WStrCacheTest : public InterpTest {};

TEST_F(WStrCacheTest, EqualTextsShareOneWideString) {
    iPtr()->internalCode = QEL_EUC;
    int code = -2;
    const QelWChar *a = Qel_GetWStr(interp, "\xb0\xa1 shared", &code);
    EXPECT_EQ(code, QEL_EUC);
    EXPECT_EQ(FromWide(a), W(u"\xB0A1 shared"));
    std::string copy = "\xb0\xa1 shared";
    const QelWChar *b = Qel_GetWStr(interp, copy.c_str(), nullptr);
    EXPECT_EQ(a, b);
    Qel_FreeWStr(a);
    /* The second reference keeps it alive. */
    EXPECT_STREQ(Qel_DecodeWStr(interp, b, nullptr), "\xb0\xa1 shared");
    Qel_FreeWStr(b);
}

/*
 * The same bytes read in another code are other characters: the cache
 * keys its records by the text and the code together.
 */
TEST_F(WStrCacheTest, SameBytesInAnotherCodeAreAnotherString) {
    const char *bytes = "\xb0\xa1";
    iPtr()->internalCode = QEL_EUC;
    int eucCode, sjisCode, detectedCode;
    const QelWChar *euc = Qel_GetWStr(interp, bytes, &eucCode);
    iPtr()->internalCode = QEL_SJIS;
    const QelWChar *sjis = Qel_GetWStr(interp, bytes, &sjisCode);
    EXPECT_NE(euc, sjis);
    EXPECT_EQ(eucCode, QEL_EUC);
    EXPECT_EQ(sjisCode, QEL_SJIS);
    EXPECT_EQ(FromWide(euc), W(u"\xB0A1"));
    EXPECT_EQ(FromWide(sjis), (Units{0xB0, 0xA1}));  /* two half-width kana */

    /* Without an interpreter the code is detected: here as Shift-JIS. */
    {
        AssumeSjisScope prefer(1);
        EXPECT_EQ(Qel_GetWStr(nullptr, bytes, &detectedCode), sjis);
        EXPECT_EQ(detectedCode, QEL_SJIS);
        Qel_FreeWStr(sjis);
    }
    {
        AssumeSjisScope prefer(0);
        EXPECT_EQ(Qel_GetWStr(nullptr, bytes, &detectedCode), euc);
        EXPECT_EQ(detectedCode, QEL_EUC);
        Qel_FreeWStr(euc);
    }
    iPtr()->internalCode = QEL_ANY;
    const QelWChar *plain = Qel_GetWStr(interp, "plain", &detectedCode);
    EXPECT_EQ(detectedCode, QEL_ANY);
    EXPECT_EQ(FromWide(plain), W(u"plain"));
    Qel_FreeWStr(plain);
    Qel_FreeWStr(euc);
    Qel_FreeWStr(sjis);
}

TEST_F(WStrCacheTest, DecodedTextsAreMadeOnceAndKept) {
    iPtr()->internalCode = QEL_SJIS;
    const QelWChar *w = Qel_GetWStr(interp, "x\x88\x9f", nullptr);
    int code = -2;
    const char *sjis = Qel_DecodeWStr(interp, w, &code);
    EXPECT_EQ(code, QEL_SJIS);
    EXPECT_STREQ(sjis, "x\x88\x9f");
    iPtr()->internalCode = QEL_EUC;
    const char *euc = Qel_DecodeWStr(interp, w, &code);
    EXPECT_EQ(code, QEL_SJIS);                 /* the registering code */
    EXPECT_STREQ(euc, "x\xb0\xa1");
    EXPECT_EQ(Qel_DecodeWStr(interp, w, nullptr), euc);
    iPtr()->internalCode = QEL_JIS;
    EXPECT_STREQ(Qel_DecodeWStr(interp, w, nullptr), "x\x1b$B0!\x1b(B");
    /* Without an interpreter, or with ANY, the record's own code. */
    EXPECT_EQ(Qel_DecodeWStr(nullptr, w, nullptr), sjis);
    iPtr()->internalCode = QEL_ANY;
    EXPECT_EQ(Qel_DecodeWStr(interp, w, nullptr), sjis);
    Qel_FreeWStr(w);
}

TEST_F(WStrCacheTest, InsertAndDelete) {
    iPtr()->internalCode = QEL_EUC;
    Wide kanji(u"\xB0A1");

    /* A new text: a new record; the caller's old reference is given up. */
    const QelWChar *ab = Qel_GetWStr(interp, "ab", nullptr);
    const QelWChar *held = Qel_GetWStr(interp, "ab", nullptr);
    const QelWChar *inserted = Qel_InsertWStr(interp, ab, 1, kanji);
    EXPECT_EQ(FromWide(inserted), W(u"a\xB0A1" "b"));
    int code;
    EXPECT_STREQ(Qel_DecodeWStr(interp, inserted, &code), "a\xb0\xa1" "b");
    EXPECT_EQ(code, QEL_EUC);
    EXPECT_EQ(Qel_GetWStr(interp, "a\xb0\xa1" "b", nullptr), inserted);
    Qel_FreeWStr(inserted);

    /* A text already cached: its record is shared. */
    const QelWChar *again = Qel_InsertWStr(interp, held, 1, kanji);
    EXPECT_EQ(again, inserted);
    Qel_FreeWStr(again);
    EXPECT_EQ(FromWide(inserted), W(u"a\xB0A1" "b"));  /* one reference left */

    /* Deleting back to "ab", which is no longer cached. */
    const QelWChar *deleted = Qel_DeleteWStr(interp, inserted, 1, 1);
    EXPECT_EQ(FromWide(deleted), W(u"ab"));
    EXPECT_STREQ(Qel_DecodeWStr(interp, deleted, nullptr), "ab");

    /* Out-of-range positions are held to the string. */
    const QelWChar *w = Qel_InsertWStr(interp, deleted, 99, Wide(u"!"));
    EXPECT_EQ(FromWide(w), W(u"ab!"));
    w = Qel_InsertWStr(interp, w, -3, Wide(u"<"));
    EXPECT_EQ(FromWide(w), W(u"<ab!"));
    w = Qel_DeleteWStr(interp, w, 2, 100);
    EXPECT_EQ(FromWide(w), W(u"<a"));
    w = Qel_DeleteWStr(interp, w, -1, 1);
    EXPECT_EQ(FromWide(w), W(u"a"));
    w = Qel_DeleteWStr(interp, w, 0, 1);
    EXPECT_EQ(FromWide(w), W(u""));
    Qel_FreeWStr(w);
}

TEST_F(WStrCacheTest, InsertWithoutInterpreterUsesTheProcessDefault) {
    unsetenv("QEL_KANJICODE");
    const QelWChar *w = Qel_GetWStr(nullptr, "x", nullptr);
    w = Qel_InsertWStr(nullptr, w, 1, Wide(u"\xB0A1"));
    int code;
    EXPECT_STREQ(Qel_DecodeWStr(nullptr, w, &code), "x\x88\x9f");
    EXPECT_EQ(code, QEL_SJIS);
    Qel_FreeWStr(w);
}

/* ------------------------------------------------------------------------
 * Kanji-aware byte searches.
 */

TEST(KStr, SearchesStepOverMultiByteCharacters) {
    /* The JIS kanji 0x2E21 holds a ".". */
    auto jis = ExactText("\x1b$B.!\x1b(B.");
    EXPECT_EQ(Qel_KStrchr(jis.get(), '.'), jis.get() + 8);
    EXPECT_EQ(Qel_KStrrchr(jis.get(), '.'), jis.get() + 8);
    EXPECT_EQ(Qel_KStrpbrk(jis.get(), ".!"), jis.get() + 8);

    /* Shift-JIS: the trail 0x5C is no backslash; a lead byte can be found. */
    auto sjis = ExactText("a\\b\x95\\c");
    EXPECT_EQ(Qel_KStrchr(sjis.get(), '\\'), sjis.get() + 1);
    EXPECT_EQ(Qel_KStrrchr(sjis.get(), '\\'), sjis.get() + 1);
    EXPECT_EQ(Qel_KStrchr(sjis.get(), 0x95), sjis.get() + 3);
    EXPECT_EQ(Qel_KStrchr(sjis.get(), 'c'), sjis.get() + 5);
    EXPECT_EQ(Qel_KStrchr(sjis.get(), 0), sjis.get() + 6);
    auto trail = ExactText("\x95\\x");
    EXPECT_EQ(Qel_KStrchr(trail.get(), '\\'), nullptr);
    EXPECT_EQ(Qel_KStrrchr(trail.get(), '\\'), nullptr);
    EXPECT_EQ(Qel_KStrpbrk(trail.get(), "\\"), nullptr);
    EXPECT_EQ(Qel_KStrpbrk(trail.get(), "\\x"), trail.get() + 2);
    EXPECT_EQ(Qel_KStrrchr(trail.get(), 0), nullptr);

    /* A JIS run without its return sequence reaches to the end. */
    auto open = ExactText("\x1b$B.!.");
    EXPECT_EQ(Qel_KStrchr(open.get(), '.'), nullptr);

    /* With kanji scanning off every byte counts. */
    int saved = globalDoKanjiScan;
    globalDoKanjiScan = 0;
    EXPECT_EQ(Qel_KStrchr(trail.get(), '\\'), trail.get() + 1);
    EXPECT_EQ(Qel_KStrrchr(sjis.get(), '\\'), sjis.get() + 4);
    EXPECT_EQ(Qel_KStrpbrk(jis.get(), "."), jis.get() + 3);
    globalDoKanjiScan = saved;
}

}  // namespace
