/*
 * Recognition of kanji codes and the measuring of multi-byte units that
 * every scanner uses.
 */

#include "testUtil.h"

#include <cstdlib>

namespace {

int Detect(const std::string &s) {
    int code;
    Qel_KanjiString(nullptr, s.data(), s.data() + s.size(), &code);
    return code;
}

class AssumeSjis {
  public:
    explicit AssumeSjis(int v) : saved_(globalAssumeSjis) { globalAssumeSjis = v; }
    ~AssumeSjis() { globalAssumeSjis = saved_; }

  private:
    int saved_;
};

TEST(KanjiDetect, TheWalkRules) {
    struct {
        std::string text;
        int sjisPreferred;  /* with globalAssumeSjis 1 */
        int eucPreferred;   /* with globalAssumeSjis 0 */
    } cases[] = {
        {"abc", QEL_ANY, QEL_ANY},
        {"\x88\xa0", QEL_SJIS, QEL_SJIS},
        {"\xb0\xa1", QEL_SJIS, QEL_EUC},
        {"\xe0\xfd", QEL_EUC, QEL_EUC},
        {"\xe0\xa1" "a", QEL_SJIS, QEL_EUC},        /* flag then ASCII: assumed */
        {"\xe0\x40", QEL_SJIS, QEL_SJIS},
        {"\x8e\xb1", QEL_SJIS, QEL_SJIS},           /* EUC kana lead reads as SJIS */
        {"\x8f\xb0\xa1", QEL_SJIS, QEL_SJIS},
        {"\xf0\xe0", QEL_SJIS, QEL_EUC},
        {"\x1b$B0!\x1b(B", QEL_JIS, QEL_JIS},
        {"\x1b$@", QEL_JIS, QEL_JIS},
        {"\x1b(B", QEL_JIS, QEL_JIS},               /* exactly two bytes follow */
        {"\x1b(Bxx", QEL_ANY, QEL_ANY},             /* three or more: "(B" is not enough */
        {"\x1b$(Bx", QEL_JIS, QEL_JIS},
        {"\x81", QEL_ANY, QEL_ANY},
        {"x", QEL_ANY, QEL_ANY},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        {
            AssumeSjis s(1);
            EXPECT_EQ(Detect(c.text), c.sjisPreferred);
        }
        {
            AssumeSjis s(0);
            EXPECT_EQ(Detect(c.text), c.eucPreferred);
        }
    }
    int code;
    EXPECT_EQ(Qel_KanjiString(nullptr, "abc", nullptr, &code), -1);
    EXPECT_EQ(code, QEL_ANY);
    EXPECT_EQ(Qel_KanjiString(nullptr, "\x88\xa0", nullptr, &code), 0);
}

TEST(KanjiSkip, UnitExtents) {
    int code = QEL_ANY;
    EXPECT_EQ(Qel_KanjiSkip("\x95\\rest", nullptr, &code), 2);
    EXPECT_EQ(code, QEL_SJIS);
    code = QEL_ANY;
    EXPECT_EQ(Qel_KanjiSkip("\x95\\\x95{x", nullptr, &code), 4); /* a run */
    /* A JIS run reaches to its ESC ( B inclusive. */
    std::string jis = "\x1b$B0!\x1b(Bafter";
    code = QEL_ANY;
    EXPECT_EQ(Qel_KanjiSkip(jis.c_str(), nullptr, &code), 8);
    EXPECT_EQ(code, QEL_JIS);
    /* No later escape: the whole rest. */
    code = QEL_ANY;
    EXPECT_EQ(Qel_KanjiSkip("\x1b$B0!0!", nullptr, &code), 7);
    EXPECT_EQ(code, QEL_ANY);
    /* Another escape ends the run just after it. */
    code = QEL_ANY;
    EXPECT_EQ(Qel_KanjiSkip("\x1b$B0!\x1b$Bx", nullptr, &code), 6);
    /* Cut-off return sequence: up to the end. */
    code = QEL_ANY;
    EXPECT_EQ(Qel_KanjiSkip("\x1b$B0\x1b(", nullptr, &code), 6);
    /* Unrecognised high bytes are single units; the end is respected. */
    const char *bytes = "\xff\xff";
    EXPECT_EQ(Qel_KanjiSkip(bytes, bytes + 1, nullptr), 1);
    EXPECT_EQ(Qel_KanjiSkip("\xff", nullptr, nullptr), 1);
    /* A lead byte at the very end of the text. */
    const char *cut = "\x95\x5c";
    code = QEL_SJIS;
    EXPECT_EQ(Qel_KanjiSkip(cut, cut + 2, &code), 2);
}

TEST(KanjiSkip, RunLengthsByCode) {
    EXPECT_EQ(Qel_KanjiLength("\x95\\\x95{a", nullptr, QEL_SJIS), 4);
    EXPECT_EQ(Qel_KanjiLength("a", nullptr, QEL_SJIS), 0);
    EXPECT_EQ(Qel_KanjiLength("\xb0\xa1\x8e\xb1\x8f\xb0\xa1z", nullptr, QEL_EUC), 7);
    const char *cut = "\x8f\xb0";
    EXPECT_EQ(Qel_KanjiLength(cut, cut + 2, QEL_EUC), 2);
    EXPECT_EQ(Qel_KanjiLength("x", nullptr, QEL_JIS), 0);
    EXPECT_EQ(Qel_KanjiLength("\x1b$B0!\x1b(B", nullptr, QEL_JIS), 8);
    EXPECT_EQ(Qel_KanjiLength("x", nullptr, QEL_ANY), 1);
}

TEST(KanjiSkip, StartEndAndBackslash) {
    int code = QEL_SJIS;
    EXPECT_EQ(Qel_KanjiStart("\x95\\", nullptr, &code), 1);
    code = QEL_EUC;
    EXPECT_EQ(Qel_KanjiStart("a", nullptr, &code), 0);
    code = QEL_ANY;
    EXPECT_EQ(Qel_KanjiStart("\x88\xa0", nullptr, &code), 1);
    EXPECT_EQ(code, QEL_SJIS);
    code = QEL_ANY; /* half-width kana: Shift-JIS, but a single byte */
    EXPECT_EQ(Qel_KanjiStart("\xb0\xa1", nullptr, &code), 0);
    EXPECT_EQ(code, QEL_SJIS);
    code = QEL_NOT_SCANNED;
    EXPECT_EQ(Qel_KanjiStart("\x95\\", nullptr, &code), 0);
    code = QEL_JIS;
    EXPECT_EQ(Qel_KanjiStart("\x1b$(B", nullptr, &code), 1);

    code = QEL_ANY;
    EXPECT_EQ(Qel_KanjiEnd("ab\x95\\", nullptr, &code), 1);
    code = QEL_ANY;
    EXPECT_EQ(Qel_KanjiEnd("\x95\\ab", nullptr, &code), 0);

    char c;
    int plain, count;
    EXPECT_EQ(Qel_KanjiBackslash("\\\x95\\", nullptr, &c, &plain, &count), QEL_SJIS);
    EXPECT_EQ(plain, 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(Qel_KanjiBackslash("\\x41", nullptr, &c, &plain, &count), QEL_ANY);
    EXPECT_EQ(plain, 1);
    EXPECT_EQ(c, 'A');
    EXPECT_EQ(count, 4);
    EXPECT_EQ(Qel_KanjiBackslashIsKanji("\\x95\\x5c", nullptr, &count), QEL_SJIS);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(Qel_KanjiBackslashIsKanji("\\x41", nullptr, &count), QEL_ANY);
}

TEST(KanjiCodes, NamesAndDefault) {
    int code;
    EXPECT_EQ(Qel_GetKanjiCode(nullptr, "EUC", &code), QEL_OK);
    EXPECT_EQ(code, QEL_EUC);
    Qel_Interp *interp = Qel_CreateInterp();
    EXPECT_EQ(Qel_GetKanjiCode(interp, "euc", &code), QEL_ERROR);
    EXPECT_STREQ(Qel_GetStringResult(interp),
                 "bad kanjiCode \"euc\": should be JIS, SJIS, EUC, or ANY");
    Qel_DeleteInterp(interp);
    EXPECT_STREQ(Qel_KanjiCodeStr[4], "NOT_SCANNED");
    EXPECT_EQ(Qel_KanjiCodeStr[5], nullptr);

    struct {
        const char *value;
        int code;
    } env[] = {{"", QEL_SJIS}, {"SJIS", QEL_SJIS}, {"EUC", QEL_EUC}, {"JIS", QEL_JIS},
               {"sjis", QEL_ANY}, {"ANY", QEL_ANY}, {"UTF8", QEL_ANY}};
    int saved = globalAssumeSjis;
    for (auto &e : env) {
        setenv("QEL_KANJICODE", e.value, 1);
        EXPECT_EQ(Qel_DefaultKanjiCode(), e.code) << e.value;
    }
    unsetenv("QEL_KANJICODE");
    EXPECT_EQ(Qel_DefaultKanjiCode(), QEL_SJIS);
    /* Only the process's first call may switch the preference to EUC. */
    EXPECT_EQ(globalAssumeSjis, saved);
}

TEST(KanjiDeathTest, SkippingNothingPanics) {
    EXPECT_DEATH(Qel_KanjiSkip("", nullptr, nullptr), "Qel_KanjiSkip: get NULL.");
}

TEST(Backslash, Sequences) {
    struct {
        const char *text;
        char result;
        int count;
    } cases[] = {
        {"\\", '\\', 1},   {"\\a", 7, 2},     {"\\b", 8, 2},      {"\\f", 12, 2},
        {"\\n", 10, 2},    {"\\r", 13, 2},    {"\\t", 9, 2},      {"\\v", 11, 2},
        {"\\x41", 'A', 4}, {"\\xg", 'x', 2},  {"\\x123456", 0x56, 8},
        {"\\101", 'A', 4}, {"\\18", 0x10, 3}, {"\\9", 9, 2},      {"\\1234", 'S', 4},
        {"\\\n  \tx", ' ', 5}, {"\\q", 'q', 2}, {"\\\\", '\\', 2},
    };
    for (auto &c : cases) {
        int count;
        EXPECT_EQ(Qel_Backslash(c.text, &count), c.result) << c.text;
        EXPECT_EQ(count, c.count) << c.text;
    }
}

}  // namespace
