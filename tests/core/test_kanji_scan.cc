/*
 * Recognition of kanji codes and the measuring of multi-byte units that
 * every scanner uses.
 */

#include "testUtil.h"

#include <cstdio>
#include <cstdlib>

#include "qelFileName.h"

namespace {

// Checks the functions that recognise a text's kanji code and step over its multi-byte units,
// first by direct calls and then through the commands that scan text. The detection test varies
// globalAssumeSjis through a scoped guard, while the skip tests pass a code variable that a call
// may both read and write, so it is set again where a fresh start matters. The last test runs one
// table twice, with scanning on and then off, using fixture helpers that turn each outcome into a
// comparable string. Both settings outlive a single call, so they are put back afterwards.
int Detect(const std::string &s) {
    int code;
    Qel_KanjiString(nullptr, s.data(), s.data() + s.size(), &code);
    return code;
}

// Scoped override of the preference: the old value is saved before the new one is stored, and the
// destructor restores it even when an assertion leaves the block early.
class AssumeSjis {
  public:
    explicit AssumeSjis(int v) : saved_(globalAssumeSjis) { globalAssumeSjis = v; }
    ~AssumeSjis() { globalAssumeSjis = saved_; }

  private:
    int saved_;
};

// The preference matters where the bytes fit both codes. B0 A1 is two half-width kana in Shift-JIS
// and one character in EUC, so the two columns differ. 88 A0 cannot be EUC because 88 is below the
// lead range, and E0 FD cannot be Shift-JIS because FD is no second byte there. The literal
// "\xe0\xa1" "a" is split because a hex escape would otherwise swallow the "a" as another digit.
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
            // Each guard has its own block, so the first is undone before the second saves the
            // value.
            AssumeSjis s(1);
            EXPECT_EQ(Detect(c.text), c.sjisPreferred);
        }
        {
            AssumeSjis s(0);
            EXPECT_EQ(Detect(c.text), c.eucPreferred);
        }
    }
    int code;
    // A null end means the text runs to its NUL. Text without kanji gives -1 but still stores
    // QEL_ANY, so the code can be read in either case.
    EXPECT_EQ(Qel_KanjiString(nullptr, "abc", nullptr, &code), -1);
    EXPECT_EQ(code, QEL_ANY);
    EXPECT_EQ(Qel_KanjiString(nullptr, "\x88\xa0", nullptr, &code), 0);
}

TEST(KanjiSkip, UnitExtents) {
    int code = QEL_ANY;
    // 95 5C is a single character although 5C alone is a backslash. The unit is 2 bytes long, and
    // the QEL_ANY passed in is replaced by the code found.
    EXPECT_EQ(Qel_KanjiSkip("\x95\\rest", nullptr, &code), 2);
    EXPECT_EQ(code, QEL_SJIS);
    code = QEL_ANY;
    EXPECT_EQ(Qel_KanjiSkip("\x95\\\x95{x", nullptr, &code), 4); /* a run */
    /* A JIS run reaches to its ESC ( B inclusive. */
    std::string jis = "\x1b$B0!\x1b(Bafter";
    code = QEL_ANY;
    // Three bytes of ESC $ B, two of text and three of ESC ( B make 8; "after" is left out.
    EXPECT_EQ(Qel_KanjiSkip(jis.c_str(), nullptr, &code), 8);
    EXPECT_EQ(code, QEL_JIS);
    /* No later escape: the whole rest. */
    code = QEL_ANY;
    // Three bytes of escape and four of text make 7. Without a return sequence the code variable
    // keeps QEL_ANY.
    EXPECT_EQ(Qel_KanjiSkip("\x1b$B0!0!", nullptr, &code), 7);
    EXPECT_EQ(code, QEL_ANY);
    /* Another escape ends the run just after it. */
    code = QEL_ANY;
    // The count is 3 + 2 + 1: the second ESC is included, but the "$B" behind it is not.
    EXPECT_EQ(Qel_KanjiSkip("\x1b$B0!\x1b$Bx", nullptr, &code), 6);
    /* Cut-off return sequence: up to the end. */
    code = QEL_ANY;
    EXPECT_EQ(Qel_KanjiSkip("\x1b$B0\x1b(", nullptr, &code), 6);
    /* Unrecognised high bytes are single units; the end is respected. */
    const char *bytes = "\xff\xff";
    // The end pointer is exclusive, so the second FF is out of reach here. The code pointer may be
    // null when the caller does not want the code.
    EXPECT_EQ(Qel_KanjiSkip(bytes, bytes + 1, nullptr), 1);
    EXPECT_EQ(Qel_KanjiSkip("\xff", nullptr, nullptr), 1);
    /* A lead byte at the very end of the text. */
    const char *cut = "\x95\x5c";
    code = QEL_SJIS;
    // With the code already given as Shift-JIS, a pair that finishes exactly at the end pointer is
    // still taken whole.
    EXPECT_EQ(Qel_KanjiSkip(cut, cut + 2, &code), 2);
}

TEST(KanjiSkip, RunLengthsByCode) {
    // Here the code is passed by value and fixes how the bytes are measured. The run stops at the
    // first byte outside it, so two pairs before "a" give 4, and a text starting with "a" gives 0.
    EXPECT_EQ(Qel_KanjiLength("\x95\\\x95{a", nullptr, QEL_SJIS), 4);
    EXPECT_EQ(Qel_KanjiLength("a", nullptr, QEL_SJIS), 0);
    // EUC characters differ in length: 2 bytes for B0 A1, 2 for the kana after 8E and 3 for the
    // form after 8F, together 7.
    EXPECT_EQ(Qel_KanjiLength("\xb0\xa1\x8e\xb1\x8f\xb0\xa1z", nullptr, QEL_EUC), 7);
    const char *cut = "\x8f\xb0";
    // The form led by 8F needs 3 bytes but the text has 2; the length is held to the end pointer.
    EXPECT_EQ(Qel_KanjiLength(cut, cut + 2, QEL_EUC), 2);
    EXPECT_EQ(Qel_KanjiLength("x", nullptr, QEL_JIS), 0);
    EXPECT_EQ(Qel_KanjiLength("\x1b$B0!\x1b(B", nullptr, QEL_JIS), 8);
    // With QEL_ANY a plain byte counts as 1, unlike the 0 that the specific codes give for it.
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
    // QEL_NOT_SCANNED turns recognition off: the same bytes that gave 1 under QEL_SJIS now give 0.
    code = QEL_NOT_SCANNED;
    EXPECT_EQ(Qel_KanjiStart("\x95\\", nullptr, &code), 0);
    code = QEL_JIS;
    EXPECT_EQ(Qel_KanjiStart("\x1b$(B", nullptr, &code), 1);

    code = QEL_ANY;
    // The result is 1 when the character occupies the last bytes of the text, and 0 below, where
    // ASCII follows it.
    EXPECT_EQ(Qel_KanjiEnd("ab\x95\\", nullptr, &code), 1);
    code = QEL_ANY;
    EXPECT_EQ(Qel_KanjiEnd("\x95\\ab", nullptr, &code), 0);

    char c;
    int plain, count;
    // A backslash in front of a kanji consumes just itself: count is 1 and plain is 0, leaving
    // both bytes of the character to the caller. An ordinary escape sets plain to 1, stores the
    // byte in c and counts the whole sequence.
    EXPECT_EQ(Qel_KanjiBackslash("\\\x95\\", nullptr, &c, &plain, &count), QEL_SJIS);
    EXPECT_EQ(plain, 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(Qel_KanjiBackslash("\\x41", nullptr, &c, &plain, &count), QEL_ANY);
    EXPECT_EQ(plain, 1);
    EXPECT_EQ(c, 'A');
    EXPECT_EQ(count, 4);
    // Two escapes in a row can spell one character, here 95 5C. The code is reported, yet count
    // covers the first escape's 4 bytes and not all 8.
    EXPECT_EQ(Qel_KanjiBackslashIsKanji("\\x95\\x5c", nullptr, &count), QEL_SJIS);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(Qel_KanjiBackslashIsKanji("\\x41", nullptr, &count), QEL_ANY);
}

TEST(KanjiCodes, NamesAndDefault) {
    int code;
    // A null interpreter is accepted for a valid name. Matching is case-sensitive, so "euc" fails
    // below.
    EXPECT_EQ(Qel_GetKanjiCode(nullptr, "EUC", &code), QEL_OK);
    EXPECT_EQ(code, QEL_EUC);
    Qel_Interp *interp = Qel_CreateInterp();
    EXPECT_EQ(Qel_GetKanjiCode(interp, "euc", &code), QEL_ERROR);
    EXPECT_STREQ(Qel_GetStringResult(interp),
                 "bad kanjiCode \"euc\": should be JIS, SJIS, EUC, or ANY");
    Qel_DeleteInterp(interp);
    // The table holds five names, indexed by code, and a null entry ends it.
    EXPECT_STREQ(Qel_KanjiCodeStr[4], "NOT_SCANNED");
    EXPECT_EQ(Qel_KanjiCodeStr[5], nullptr);

    // An empty value acts like an unset variable and gives Shift-JIS, while unknown or lower-case
    // names give QEL_ANY. The EUC row is not first, so even if this loop makes the process's first
    // call, it comes too late to switch the preference.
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
    // The panic ends the process, so EXPECT_DEATH runs the call in a child process and matches its
    // error output against the pattern.
    EXPECT_DEATH(Qel_KanjiSkip("", nullptr, nullptr), "Qel_KanjiSkip: get NULL.");
}

TEST(Backslash, Sequences) {
    // Hex takes every digit that follows and keeps the low byte: \x123456 gives 0x56 after 8
    // characters. Octal stops after three digits: \1234 reads 123, which is 64 + 16 + 3 = 83 or
    // "S". The digits 8 and 9 are accepted too, so \18 is 1 * 8 + 8 = 0x10. A backslash-newline
    // swallows the blanks after it and yields one space.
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

/*
 * The scanning rule in every scanner: a Shift-JIS character whose second
 * byte is a syntax byte is stepped over whole while kanji scanning is on,
 * and its second byte is syntax once `kanji scanKanjiToken 0` switched
 * scanning off.  0x95 followed by "\", "{", "}", "[" or "]" is a
 * character by itself.  "$", the double quote, ";", ":" and "/" are no
 * Shift-JIS second bytes: after 0x95 they join the character only because
 * the kanji that follows decides the text for Shift-JIS, and the run of
 * lead bytes then takes them in.
 */
std::string Printable(const std::string &bytes) {
    std::string out;
    // The unsigned type matters: a negative char would be widened to a negative int, and %02x
    // would print eight digits instead of two.
    for (unsigned char c : bytes) {
        // The backslash is escaped as well, so that a literal "\x95" in the text cannot be
        // mistaken for the byte 95.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// Fixture whose table-driven helpers share one signature, string in and outcome string out, so the
// cases can name them by member pointer.
class ScanRuleTest : public InterpTest {
  public:
    /* "=" and the outcome, or "!" and the error message. */
    std::string Outcome(int code, const std::string &text) {
        return (code == QEL_OK ? "=" : "!") + text;
    }

    std::string Script(const std::string &word) {
        // The word is pasted in unquoted on purpose, since the script parser itself is under test.
        // The value is then read back from x.
        std::string script = "set x " + word;
        int code = Qel_Eval(interp, script.c_str());
        return Outcome(code, code == QEL_OK ? GlobalVar("x") : Result());
    }

    std::string List(const std::string &text) {
        int count;
        char **elements;
        if (Qel_SplitList(interp, text.c_str(), &count, &elements) != QEL_OK) {
            return Outcome(QEL_ERROR, Result());
        }
        std::string joined;
        for (int i = 0; i < count; ++i) {
            joined += (i ? "|" : "") + std::string(elements[i]);
        }
        // The elements were copied into joined first; this one call releases the array.
        Qel_Free(reinterpret_cast<char *>(elements));
        return Outcome(QEL_OK, joined);
    }

    std::string Invoke(std::vector<const char *> argv) {
        // Clearing the result keeps an earlier case's message out of this outcome. The words go to
        // the command ready-made, so the script parser does not apply the scanning rule to them
        // beforehand.
        Qel_ResetResult(interp);
        int code = QelInvoke(interp, static_cast<int>(argv.size()), argv.data(), 0);
        return Outcome(code, Result());
    }

    std::string Subst(const std::string &text) { return Invoke({"subst", text.c_str()}); }

    std::string RegsubReplacement(const std::string &replacement) {
        std::string o = Invoke({"regsub", "b", "abc", replacement.c_str(), "v"});
        return o[0] == '=' ? Outcome(QEL_OK, GlobalVar("v")) : o;
    }

    std::string RegsubPattern(const std::string &pattern) {
        // The subject is the pattern itself between "x" and "y", so a pattern read literally gives
        // "xZy". The temporary string lives until the call returns, which keeps its c_str() valid.
        std::string o = Invoke({"regsub", pattern.c_str(), ("x" + pattern + "y").c_str(), "Z", "v"});
        return o[0] == '=' ? Outcome(QEL_OK, GlobalVar("v")) : o;
    }

    std::string Path(const std::string &name) {
        int count;
        char **elements;
        // The Unix rules are named explicitly so that "/" separates on any host.
        QelSplitPathConv(name.c_str(), QEL_PLATFORM_UNIX, &count, &elements);
        std::string joined;
        for (int i = 0; i < count; ++i) {
            joined += (i ? "|" : "") + std::string(elements[i]);
        }
        Qel_Free(reinterpret_cast<char *>(elements));
        return Outcome(QEL_OK, joined);
    }

    std::string Glob(const std::string &pattern) {
        return Invoke({"glob", pattern.c_str()});
    }

    std::string NsName(const std::string &name) {
        Namespace *ns, *alt, *actual;
        const char *simple;
        // Missing namespaces are created, so a qualifier that was split off shows up as ns. With
        // scanning on, the first colon belongs to the character and the whole name stays simple in
        // "::".
        QelGetNamespaceForQualName(interp, name.c_str(), nullptr, QEL_CREATE_NAMESPACES, &ns,
                                   &alt, &actual, &simple);
        return Outcome(QEL_OK, std::string(ns != nullptr ? ns->fullName : "-") + "|" + simple);
    }

    void SetScanning(const char *on) {
        std::string script = std::string("kanji scanKanjiToken ") + on;
        // ASSERT_EQ returns from this helper alone; the calling test carries on after a failure.
        ASSERT_EQ(Qel_Eval(interp, script.c_str()), QEL_OK) << Result();
    }
};

TEST_F(ScanRuleTest, SecondBytesAreSyntaxOnlyWithScanningOff) {
    const std::string bs = "\x95\\", ob = "\x95{", cb = "\x95}", os = "\x95[", cs = "\x95]";
    const std::string k = "\x88\x9f"; /* decides the text for Shift-JIS */
    const std::string dollar = "\x95$", quote = "\x95\"", semi = "\x95;", colon = "\x95:",
                      slash = "\x95/";
    using Scan = std::string (ScanRuleTest::*)(const std::string &);
    struct Case {
        const char *scanner;
        Scan run;
        std::string input;
        // Expected outcomes with scanning on and off. For a, 95, "[set y]" in quotes, on keeps the
        // bytes, while off runs the command and gives a, 95, Q.
        std::string on, off;
    } cases[] = {
        {"script", &ScanRuleTest::Script, "a" + bs + "nb", "=a" + bs + "nb", "=a\x95\nb"},
        {"script", &ScanRuleTest::Script, "{a" + cb + "b}", "=a" + cb + "b",
         "!extra characters after close-brace"},
        {"script", &ScanRuleTest::Script, "{" + ob + "}", "=" + ob, "!missing close-brace"},
        {"script", &ScanRuleTest::Script, "\"a" + os + "set y]\"", "=a" + os + "set y]",
         "=a\x95Q"},
        {"script", &ScanRuleTest::Script, "[set z " + cs + "a]", "=" + cs + "a", "=\x95" "a]"},
        {"script", &ScanRuleTest::Script, "a" + dollar + "y" + k, "=a" + dollar + "y" + k,
         "=a\x95Q" + k},
        {"script", &ScanRuleTest::Script, "\"a" + quote + k + "\"", "=a" + quote + k,
         "!extra characters after close-quote"},
        {"script", &ScanRuleTest::Script, "a" + semi + k, "=a" + semi + k,
         "!invalid command name \"" + k + "\""},
        {"list", &ScanRuleTest::List, "a" + bs + " b", "=a" + bs + "|b", "=a\x95 b"},
        {"list", &ScanRuleTest::List, "{a" + cb + "b} c", "=a" + cb + "b|c",
         "!list element in braces followed by \"b}\" instead of space"},
        {"list", &ScanRuleTest::List, "{" + ob + "} c", "=" + ob + "|c",
         "!unmatched open brace in list"},
        {"list", &ScanRuleTest::List, "\"a" + quote + k + "\" c", "=a" + quote + k + "|c",
         "!list element in quotes followed by \"" + k + "\"\" instead of space"},
        /* Brackets are no list syntax. */
        {"list", &ScanRuleTest::List, os + " " + cs, "=" + os + "|" + cs, "=" + os + "|" + cs},
        {"subst", &ScanRuleTest::Subst, "a" + bs + "nb", "=a" + bs + "nb", "=a\x95\nb"},
        {"subst", &ScanRuleTest::Subst, "a" + dollar + "y" + k, "=a" + dollar + "y" + k,
         "=a\x95Q" + k},
        {"subst", &ScanRuleTest::Subst, "a" + os + "set y]", "=a" + os + "set y]", "=a\x95Q"},
        /* Braces and quotes are no subst syntax. */
        {"subst", &ScanRuleTest::Subst, "a" + cb + quote + k, "=a" + cb + quote + k,
         "=a" + cb + quote + k},
        {"regsub", &ScanRuleTest::RegsubReplacement, bs + "0", "=a" + bs + "0c", "=a\x95" "bc"},
        {"regsub", &ScanRuleTest::RegsubPattern, os, "=xZy",
         "!couldn't compile regular expression pattern: unmatched []"},
        {"file name", &ScanRuleTest::Path, "a" + slash + k + "/b", "=a" + slash + k + "|b",
         "=a\x95|" + k + "|b"},
        {"glob", &ScanRuleTest::Glob, "/nonexistent" + ob,
         "!no files matched glob pattern \"/nonexistent" + ob + "\"",
         "!unmatched open-brace in file name"},
        {"namespace", &ScanRuleTest::NsName, "a" + colon + ":b" + k,
         "=::|a" + colon + ":b" + k, "=::a\x95|b" + k},
    };
    // The cases with $y and [set y] depend on this value; it must be set before the loop.
    ASSERT_EQ(Qel_Eval(interp, "set y Q"), QEL_OK);
    for (const char *scanning : {"1", "0"}) {
        SetScanning(scanning);
        for (auto &c : cases) {
            SCOPED_TRACE(std::string(c.scanner) + " " + Printable(c.input) + " scanning " + scanning);
            std::string got = (this->*c.run)(c.input);
            // Both sides go through Printable, so a failure message shows the raw bytes legibly.
            EXPECT_EQ(Printable(got), Printable(*scanning == '1' ? c.on : c.off));
        }
    }
    // The setting is held in a global, so leaving it off would change the tests that run later in
    // the same process.
    SetScanning("1");
    EXPECT_EQ(globalDoKanjiScan, 1);
}

}  // namespace
