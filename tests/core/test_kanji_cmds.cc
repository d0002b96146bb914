/*
 * The kanji-aware commands from C: what only C can show.  Safe
 * interpreters may read but not change the process-wide switches; the
 * settings a new interpreter starts with; conversion of Japanese text met
 * by the quote and brace parsers; and malformed text through every
 * command, with each argument in a block of exactly its size so that the
 * sanitizer build catches any read past it.
 */

#include "testUtil.h"

#include "kanjiTestUtil.h"
#include "qelParse.h"

#include <cstdlib>
#include <unistd.h>

namespace {

class KanjiCmdTest : public InterpTest {
  protected:
    int Eval(const char *script) {
        Qel_ResetResult(interp);
        return Qel_Eval(interp, script);
    }

    /* Invokes a command whose words are copied into exact-size blocks. */
    int Invoke(const std::vector<std::string> &words) {
        std::vector<std::unique_ptr<char[]>> copies;
        std::vector<const char *> argv;
        for (auto &w : words) {
            copies.push_back(ExactText(w));
            argv.push_back(copies.back().get());
        }
        Qel_ResetResult(interp);
        return QelInvoke(interp, static_cast<int>(argv.size()), argv.data(), 0);
    }

    /* Makes the interpreter safe as creating a safe interpreter does. */
    void MakeSafe() {
        iPtr()->statusFlags |= SAFE_INTERP;
        ASSERT_EQ(QelHideUnsafeCommands(interp), QEL_OK);
    }
};

TEST_F(KanjiCmdTest, SafeInterpretersCannotChangeProcessWideSwitches) {
    MakeSafe();
    ASSERT_TRUE(Qel_IsSafe(interp));
    struct {
        const char *set;
        const char *message;
        int *global;
    } cases[] = {
        {"kanji scanKanjiToken 0", "can't modify scanKanjiToken from a safe interpreter",
         &globalDoKanjiScan},
        {"kanji s off", "can't modify scanKanjiToken from a safe interpreter", &globalDoKanjiScan},
        {"kanji preferSjis 0", "can't modify preferSjis from a safe interpreter",
         &globalAssumeSjis},
        {"kanji p no", "can't modify preferSjis from a safe interpreter", &globalAssumeSjis},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.set);
        EXPECT_EQ(Eval(c.set), QEL_ERROR);
        EXPECT_EQ(Result(), c.message);
        EXPECT_EQ(*c.global, 1);
    }
    /* Reading stays allowed. */
    ASSERT_EQ(Eval("kanji scanKanjiToken"), QEL_OK);
    EXPECT_EQ(Result(), "yes");
    ASSERT_EQ(Eval("kanji preferSjis"), QEL_OK);
    EXPECT_EQ(Result(), "yes");
    /* So does everything that is the interpreter's own. */
    ASSERT_EQ(Eval("kanji internalCode EUC"), QEL_OK);
    EXPECT_EQ(Qel_KanjiCode(interp), QEL_EUC);
    ASSERT_EQ(Eval("kanji convertWhenCompile 0"), QEL_OK);
    EXPECT_EQ(iPtr()->convertWhenCompile, 0);
    ASSERT_EQ(Eval("kanji defaultInputCode JIS"), QEL_OK);
    EXPECT_EQ(iPtr()->defaultInputCode, QEL_JIS);
    /* All five commands stay visible. */
    ASSERT_EQ(Eval("kstring length \xb0\xa1; ksplit a; klsort b; klsearch a a"), QEL_OK);
    EXPECT_EQ(Result(), "0");
    ASSERT_EQ(Eval("kstring length \xb0\xa1"), QEL_OK);
    EXPECT_EQ(Result(), "1");
}

/* The channel codes stay allowed: a safe interpreter reaches only its own channels. */
TEST_F(KanjiCmdTest, SafeInterpretersReachOnlyTheirOwnChannels) {
    char path[] = "/tmp/kanjicmdsXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string open = std::string("open ") + path;
    Qel_Interp *trusted = Qel_CreateInterp();
    ASSERT_EQ(Qel_Eval(trusted, open.c_str()), QEL_OK) << Qel_GetStringResult(trusted);
    std::string theirs = Qel_GetStringResult(trusted);
    ASSERT_EQ(Eval(open.c_str()), QEL_OK) << Result();
    std::string mine = Result();
    MakeSafe();

    EXPECT_EQ(Invoke({"kanji", "inputCode", theirs, "EUC"}), QEL_ERROR);
    EXPECT_EQ(Result(), "can not find channel named \"" + theirs + "\"");
    ASSERT_EQ(Invoke({"kanji", "inputCode", mine, "JIS"}), QEL_OK);
    EXPECT_EQ(Result(), "JIS");
    std::string get = "kanji inputCode " + theirs;
    ASSERT_EQ(Qel_Eval(trusted, get.c_str()), QEL_OK);
    EXPECT_STREQ(Qel_GetStringResult(trusted), "ANY");

    EXPECT_EQ(Invoke({"close", mine}), QEL_OK);
    EXPECT_EQ(Qel_Eval(trusted, ("close " + theirs).c_str()), QEL_OK);
    Qel_DeleteInterp(trusted);
    unlink(path);
}

TEST_F(KanjiCmdTest, TrustedInterpretersChangeTheSwitchesForAll) {
    AssumeSjisScope keepPreference(1);
    Qel_Interp *other = Qel_CreateInterp();
    ASSERT_EQ(Eval("kanji scanKanjiToken 0"), QEL_OK);
    EXPECT_EQ(Result(), "0");
    EXPECT_EQ(globalDoKanjiScan, 0);
    ASSERT_EQ(Qel_Eval(other, "kanji scanKanjiToken"), QEL_OK);
    EXPECT_STREQ(Qel_GetStringResult(other), "no");
    ASSERT_EQ(Eval("kanji scanKanjiToken 1"), QEL_OK);
    EXPECT_EQ(globalDoKanjiScan, 1);
    /* A bad value changes nothing. */
    EXPECT_EQ(Eval("kanji preferSjis maybe"), QEL_ERROR);
    EXPECT_EQ(globalAssumeSjis, 1);
    ASSERT_EQ(Eval("kanji preferSjis false"), QEL_OK);
    EXPECT_EQ(Result(), "false");
    EXPECT_EQ(globalAssumeSjis, 0);
    ASSERT_EQ(Eval("kanji preferSjis on"), QEL_OK);
    EXPECT_EQ(Result(), "on");
    EXPECT_EQ(globalAssumeSjis, 1);
    /* Each interpreter keeps its own code. */
    ASSERT_EQ(Eval("kanji internalCode JIS"), QEL_OK);
    EXPECT_EQ(Qel_KanjiCode(other), QEL_SJIS);
    Qel_DeleteInterp(other);
}

TEST(KanjiSettings, NewInterpretersStartAsSpecified) {
    setenv("QEL_KANJICODE", "JIS", 1);
    Qel_Interp *jis = Qel_CreateInterp();
    unsetenv("QEL_KANJICODE");
    Qel_Interp *plain = Qel_CreateInterp();
    struct {
        Qel_Interp *interp;
        const char *script;
        const char *result;
    } cases[] = {
        {jis, "kanji internalCode", "JIS"},      {plain, "kanji internalCode", "SJIS"},
        {jis, "kanji defaultInputCode", "ANY"},  {jis, "kanji defaultOutputCode", "ANY"},
        {jis, "kanji convertWhenCompile", "yes"},
    };
    for (auto &c : cases) {
        ASSERT_EQ(Qel_Eval(c.interp, c.script), QEL_OK) << c.script;
        EXPECT_STREQ(Qel_GetStringResult(c.interp), c.result) << c.script;
    }
    Qel_DeleteInterp(jis);
    Qel_DeleteInterp(plain);
}

/* Japanese text met by the quote and brace parsers. */
TEST_F(KanjiCmdTest, ParsersConvertRunsIntoTheInternalCode) {
    struct {
        int internal;
        int code;
        std::string src;
        std::string out;
        int consumed;
    } cases[] = {
        {QEL_EUC, QEL_SJIS, "\x88\x9f\x88\xa0x", "\xb0\xa1\xb0\xa2", 4},
        {QEL_SJIS, QEL_EUC, "\xb0\xa1\xb0\xa2x", "\x88\x9f\x88\xa0", 4},
        {QEL_JIS, QEL_SJIS, "\x88\x9fx", "\x1b$B0!\x1b(B", 2},
        {QEL_SJIS, QEL_JIS, "\x1b$B0!\x1b(Bx", "\x88\x9f", 8},
        {QEL_SJIS, QEL_SJIS, "\x88\x9fx", "\x88\x9f", 2},
        {QEL_ANY, QEL_SJIS, "\x88\x9fx", "\x88\x9f", 2},
        /* A lead byte cut off by the end: measured, converted to nothing. */
        {QEL_EUC, QEL_SJIS, "\x88", "", 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(Hex(c.src));
        iPtr()->internalCode = c.internal;
        auto src = ExactText(c.src);
        /* A small buffer, so that the converted run must grow it. */
        char space[2];
        ParseValue pv;
        QelInitParseValue(&pv, space, sizeof space);
        const char *term;
        QelParseKanji(interp, src.get(), nullptr, c.code, &term, &pv);
        EXPECT_EQ(std::string(pv.buffer, static_cast<size_t>(pv.next - pv.buffer)), c.out);
        EXPECT_EQ(term - src.get(), c.consumed);
        QelFreeParseValue(&pv);
    }
    iPtr()->internalCode = QEL_SJIS;
}

/*
 * Truncated multi-byte characters, lone and unknown escapes and stray
 * high bytes through every command, in every internal code: each call
 * succeeds or fails with a message, and the counts agree with the
 * encoder's.
 */
TEST_F(KanjiCmdTest, MalformedTextThroughEveryCommand) {
    const std::string texts[] = {
        "",          "\x88",        "a\x88",          "\x8f\xb0",     "\x8e",
        "\x1b",      "\x1b$",       "\x1b$B",         "\x1b$B0",      "\x1b$Z\x1b(",
        "\x1b(",     "\xff\xfe\xfd", "\x88\x9f\x1b$B0!", "\x95\\",       "\\\x95",
        "{\x95}",    "\x80\xa0",    "\xe0\xfd\xe0",   "\x1b$B\x1b$B",  "\x1b$(B0",
    };
    const char *codes[] = {"JIS", "SJIS", "EUC", "ANY"};
    for (const char *code : codes) {
        ASSERT_EQ(Invoke({"kanji", "internalCode", code}), QEL_OK);
        int internal = Qel_KanjiCode(interp);
        for (auto &t : texts) {
            SCOPED_TRACE(std::string(code) + " " + Hex(t));
            ASSERT_EQ(Invoke({"kstring", "length", t}), QEL_OK);
            EXPECT_EQ(Result(), std::to_string(Encode(internal, t).size()));
            EXPECT_EQ(Invoke({"kanji", "code", t}), QEL_OK);
            for (const char *to : codes) {
                EXPECT_EQ(Invoke({"kanji", "conversion", code, to, t}), QEL_OK);
                EXPECT_EQ(Invoke({"kanji", "conversion", to, code, t}), QEL_OK);
            }
            const std::vector<std::vector<std::string>> calls = {
                {"kstring", "compare", t, "a"}, {"kstring", "first", t, t},
                {"kstring", "last", t, t + t},  {"kstring", "index", t, "0"},
                {"kstring", "match", t, t},     {"kstring", "match", "*" + t + "*", t},
                {"kstring", "range", t, "0", "end"}, {"kstring", "tolower", t},
                {"kstring", "toupper", t},      {"kstring", "trim", t, t},
                {"kstring", "trimleft", t},     {"kstring", "trimright", t, "\x1b"},
                {"ksplit", t},                  {"ksplit", t, ""},
                {"ksplit", "a" + t + "b", t},   {"ksplit", t + "," + t, ","},
            };
            for (auto &call : calls) {
                EXPECT_EQ(Invoke(call), QEL_OK) << call[0] << " " << call[1] << ": " << Result();
            }
            /* A text that is not a list fails with the list's message. */
            for (auto call : {std::vector<std::string>{"klsort", t},
                              std::vector<std::string>{"klsearch", t, t}}) {
                int rc = Invoke(call);
                EXPECT_TRUE(rc == QEL_OK || Result() == "unmatched open brace in list")
                    << call[0] << ": " << Result();
            }
        }
    }
    ASSERT_EQ(Invoke({"kanji", "internalCode", "SJIS"}), QEL_OK);
}

/*
 * With no split characters each unit of a run is decoded alone: a JIS
 * kanji as its own shifted sequence.  The JIS run ends at the escape of
 * ESC ( I, taken in as a lone ESC unit, and the kana shift's remaining
 * bytes are single characters.
 */
TEST_F(KanjiCmdTest, EmptySplitSetDecodesEachUnitAlone) {
    const std::string jis = "\x1b$B0!0\"\x1b(I1\x1b(B";
    ASSERT_EQ(Invoke({"kanji", "internalCode", "ANY"}), QEL_OK);
    ASSERT_EQ(Invoke({"ksplit", jis, ""}), QEL_OK);
    EXPECT_EQ(Result(), "\x1b$B0!\x1b(B \x1b$B0\"\x1b(B \x1b ( I 1 \x1b ( B");
    ASSERT_EQ(Invoke({"kanji", "internalCode", "JIS"}), QEL_OK);
    ASSERT_EQ(Invoke({"ksplit", jis, ""}), QEL_OK);
    EXPECT_EQ(Result(), "\x1b$B0!\x1b(B \x1b$B0\"\x1b(B \x1b ( I 1 \x1b ( B");
    ASSERT_EQ(Invoke({"kanji", "internalCode", "SJIS"}), QEL_OK);
}

}  // namespace
