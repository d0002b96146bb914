/*
 * The list text format (finding, collapsing, quoting, merging, separators,
 * glob matching) and list values.
 */

#include "testUtil.h"

#include <random>

namespace {

std::vector<std::string> Split(const char *text, std::string *error = nullptr) {
    Qel_Interp *interp = Qel_CreateInterp();
    int count;
    char **array;
    std::vector<std::string> out;
    if (Qel_SplitList(interp, text, &count, &array) == QEL_OK) {
        for (int i = 0; i < count; ++i) {
            out.emplace_back(array[i]);
        }
        EXPECT_EQ(array[count], nullptr);
        Qel_Free(reinterpret_cast<char *>(array));
    } else if (error != nullptr) {
        *error = Qel_GetStringResult(interp);
    }
    Qel_DeleteInterp(interp);
    return out;
}

std::string Merge(std::vector<std::string> elements) {
    std::vector<const char *> ptrs;
    for (auto &e : elements) {
        ptrs.push_back(e.c_str());
    }
    char *text = Qel_Merge(static_cast<int>(ptrs.size()), ptrs.data());
    std::string out(text);
    Qel_Free(text);
    return out;
}

using V = std::vector<std::string>;

TEST(ListFormat, SplittingFindsElements) {
    EXPECT_EQ(Split("a {b x} \"d e\" f\\ g"), (V{"a", "b x", "d e", "f g"}));
    EXPECT_EQ(Split("  "), V{});
    EXPECT_EQ(Split(""), V{});
    EXPECT_EQ(Split("{} \"\" x"), (V{"", "", "x"}));
    EXPECT_EQ(Split("{a {b c} d}"), (V{"a {b c} d"}));
    EXPECT_EQ(Split("{a\\}b}"), (V{"a\\}b"})); /* braced text is kept as it is */
    EXPECT_EQ(Split("a\\x41z \\101 \\n"), (V{"aAz", "A", "\n"}));
    /* Every hexadecimal digit is read; the low 8 bits count. */
    EXPECT_EQ(Split("a\\x41b"), (V{"a\x1b"}));
    EXPECT_EQ(Split("x{y z"), (V{"x{y", "z"}));
}

TEST(ListFormat, SyntaxErrors) {
    struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"{a}b", "list element in braces followed by \"b\" instead of space"},
        {"{a}bc d", "list element in braces followed by \"bc\" instead of space"},
        {"\"a\"b", "list element in quotes followed by \"b\" instead of space"},
        {"{", "unmatched open brace in list"},
        {"a {b", "unmatched open brace in list"},
        {"\"abc", "unmatched open quote in list"},
    };
    for (auto &c : cases) {
        std::string error;
        V got = Split(c.text, &error);
        EXPECT_TRUE(got.empty()) << c.text;
        EXPECT_EQ(error, c.message) << c.text;
    }
    /* A quote later in a bare word is ordinary. */
    EXPECT_EQ(Split("a\"b c"), (V{"a\"b", "c"}));
}

TEST(ListFormat, QuotingRules) {
    EXPECT_EQ(Merge({"a b", "", "{x", "a\\"}), "{a b} {} \\{x a\\\\");
    struct {
        const char *element;
        const char *quoted;
    } cases[] = {
        {"plain", "plain"},      {"a b", "{a b}"},         {"$x", "{$x}"},
        {"a;b", "{a;b}"},        {"[x]", "{[x]}"},         {"a\"b", "a\\\"b"},
        {"a]b", "a\\]b"},        {"{a}", "{{a}}"},         {"\"q", "{\"q}"},
        {"a\\nb", "{a\\nb}"},    {"x}", "x\\}"},           {"}x{", "\\}x\\{"},
        {"a\nb", "{a\nb}"},      {"tab\there", "{tab\there}"}, {"end\\", "end\\\\"},
        {"a\\\nb", "a\\\\\\nb"}, {"#x", "#x"},             {"{", "\\{"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(Merge({c.element}), c.quoted) << c.element;
    }
}

TEST(ListFormat, EveryQuotedTextSplitsBack) {
    std::mt19937 rng(11);
    const char alphabet[] = "ab {}[]$;\"\\\t\n #x";
    for (int round = 0; round < 3000; ++round) {
        V elements;
        int n = static_cast<int>(rng() % 4);
        for (int i = 0; i < n; ++i) {
            std::string e;
            int len = static_cast<int>(rng() % 7);
            for (int j = 0; j < len; ++j) {
                if (rng() % 8 == 0) {
                    /* A Shift-JIS character whose second byte is a syntax byte. */
                    const char trails[] = "\\{}[]";
                    e += '\x95';
                    e += trails[rng() % 5];
                } else {
                    e += alphabet[rng() % (sizeof alphabet - 1)];
                }
            }
            elements.push_back(e);
        }
        std::string text = Merge(elements);
        ASSERT_EQ(Split(text.c_str()), elements) << "text: " << text;
    }
}

TEST(ListFormat, ShiftJisTrailBytesAreNotSyntax) {
    /* 0x95 0x5C is a Shift-JIS character whose second byte is a backslash. */
    EXPECT_EQ(Merge({"\x95\\"}), "\x95\\");
    EXPECT_EQ(Split("{\x95} x} y"), (V{"\x95} x", "y"}));
    EXPECT_EQ(Split("{\x95}}"), (V{"\x95}"}));
    EXPECT_EQ(Split("\"\x95]\""), (V{"\x95]"}));
    EXPECT_EQ(Split("a\x95\\ b"), (V{"a\x95\\", "b"}));
    /* A backslash directly before a Japanese character is dropped. */
    EXPECT_EQ(Split("\\\x95\x5c"), (V{"\x95\x5c"}));
    globalDoKanjiScan = 0;
    EXPECT_EQ(Split("{\x95}} x"), V{});
    globalDoKanjiScan = 1;
}

TEST(ListFormat, EucTextIsCopiedWhole) {
    /* With EUC assumed, "mikan" (a4df a4ab a4f3) ends with a byte that is a
     * Shift-JIS lead byte; as EUC it is the second byte of a pair and the
     * element needs no escape wherever it stands in the list. */
    int saved = globalAssumeSjis;
    globalAssumeSjis = 0;
    const std::string mikan = "\xa4\xdf\xa4\xab\xa4\xf3";
    EXPECT_EQ(Merge({mikan, "x"}), mikan + " x");
    EXPECT_EQ(Merge({"a b", mikan, "c"}), "{a b} " + mikan + " c");
    EXPECT_EQ(Split(Merge({mikan + " " + mikan, "y"}).c_str()), (V{mikan + " " + mikan, "y"}));
    globalAssumeSjis = saved;
}

TEST(ListFormat, ALeadByteBeforeAControlCharacterStandsAlone) {
    /* 0x9f before a form feed completes no Shift-JIS character: quoted as
     * a pair, the form feed read back in the longer list text became a
     * separator (found by the list fuzz target). */
    int saved = globalAssumeSjis;
    for (int scan : {1, 0})
    for (int assume : {1, 0}) {
        globalAssumeSjis = assume;
        globalDoKanjiScan = scan;
        const std::string odd = "1\x9f" + std::string(36, '\x0c') + "\xf4\xf3\xf3\xed" +
                                std::string(13, '\x0c') + "M\x88";
        const std::string dollars = "$$" + std::string(36, '\x0c') + "M\x88";
        /* An EUC-looking run of odd length: its last byte has no partner. */
        const std::string oddRun = "ad\xe2\xe2\"\xe1\xe2\xe2\"\xe1\xfd\"";
        /* Pairs in one code, misaligned in another: read back, the last
         * one took the backslash of the escape after it. */
        const std::string shifted = "\xe0\xfd" + std::string(6, '\x8e') + "\x8a" +
                                    std::string(14, '\x8e') + "]";
        for (const V &elements : {V{"kst", odd, dollars, "$$a"}, V{"\x9f\x0c", "\x9f "},
                                  V{"anji", oddRun}, V{shifted}, V{shifted, "x"},
                                  /* an escape ending with a lead byte, kanji scanning off:
                                   * the room for the escapes was not counted */
                                  V{std::string(20, '\xff') + "\\\x95", "y"}}) {
            EXPECT_EQ(Split(Merge(elements).c_str()), elements) << assume << scan;
        }
    }
    globalAssumeSjis = saved;
    globalDoKanjiScan = 1;
}

TEST(ListFormat, SeparatorRule) {
    auto need = [](const char *s) { return QelNeedSpace(s, s + std::strlen(s)); };
    EXPECT_EQ(need(""), 0);
    EXPECT_EQ(need("a"), 1);
    EXPECT_EQ(need("a "), 0);
    EXPECT_EQ(need("a\\ "), 1);
    EXPECT_EQ(need("{"), 0);
    EXPECT_EQ(need("a {"), 0);
    EXPECT_EQ(need("a{{"), 1);
    EXPECT_EQ(need("\x95\x40 "), 1); /* white space right after a kanji */
}

TEST(ListFormat, ConcatTrimsPieces) {
    const char *pieces[] = {"  a b ", "", " c\\ ", "\t", "d"};
    char *text = Qel_Concat(5, pieces);
    EXPECT_STREQ(text, "a b c\\  d");
    Qel_Free(text);
    Value a("  x  "), b(" "), c("y");
    Qel_Obj *values[] = {a, b, c};
    Value joined(Qel_ConcatObj(3, values));
    EXPECT_EQ(joined.str(), "x y");
    Qel_Obj *none[] = {b.get()};
    Value empty(Qel_ConcatObj(1, none));
    EXPECT_EQ(empty.str(), "");
}

TEST(ListFormat, GlobMatching) {
    struct {
        const char *text, *pattern;
        int match;
    } cases[] = {
        {"abx", "a?x", 1},   {"m", "[z-a]", 1},    {"m", "[a-z]", 1},  {"M", "[a-z]", 0},
        {"*", "\\*", 1},     {"x", "\\*", 0},      {"", "*", 1},       {"abc", "*", 1},
        {"abc", "a*c", 1},   {"abc", "a*b", 0},    {"a", "a\\", 0},    {"ab", "[ab][ab]", 1},
        {"b", "[]", 0},      {"b", "[a", 0},       {"a", "[a", 1},     {"aaab", "*a*ab", 1},
        {"abcabd", "*abd", 1}, {"x.txt", "*.txt", 1}, {"x.txq", "*.txt", 0}, {"", "", 1},
        {"a", "", 0},        {"", "?", 0},         {"b", "[a-]", 0},   {"\xe0", "[\xa0-\xf0]", 1},
    };
    for (auto &c : cases) {
        EXPECT_EQ(Qel_StringMatch(c.text, c.pattern), c.match)
            << "text " << c.text << " pattern " << c.pattern;
    }
    /* Many stars on a long text finish quickly. */
    std::string text(5000, 'a');
    std::string pattern;
    for (int i = 0; i < 50; ++i) pattern += "*a";
    pattern += "*b";
    EXPECT_EQ(Qel_StringMatch(text.c_str(), pattern.c_str()), 0);
}

/* ---- list values --------------------------------------------------------- */

TEST(ListValues, ConvertAndRebuild) {
    Value list("a {b c}  d");
    int count;
    Qel_Obj **elements;
    ASSERT_EQ(Qel_ListObjGetElements(nullptr, list, &count, &elements), QEL_OK);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(Text(elements[1]), "b c");
    EXPECT_EQ(list.str(), "a {b c}  d"); /* the text stays until the list changes */
    ASSERT_EQ(Qel_ListObjAppendElement(nullptr, list, Qel_NewStringObj("e f", -1)), QEL_OK);
    EXPECT_EQ(list.str(), "a {b c} d {e f}");
    Qel_Obj *e;
    ASSERT_EQ(Qel_ListObjIndex(nullptr, list, 5, &e), QEL_OK);
    EXPECT_EQ(e, nullptr);
    ASSERT_EQ(Qel_ListObjIndex(nullptr, list, -1, &e), QEL_OK);
    EXPECT_EQ(e, nullptr);
    ASSERT_EQ(Qel_ListObjIndex(nullptr, list, 0, &e), QEL_OK);
    EXPECT_EQ(Text(e), "a");
}

TEST(ListValues, ConversionErrorsLeaveTheValueAlone) {
    Qel_Interp *interp = Qel_CreateInterp();
    Value bad("a {b");
    int count;
    EXPECT_EQ(Qel_ListObjLength(interp, bad, &count), QEL_ERROR);
    EXPECT_STREQ(Qel_GetStringResult(interp), "unmatched open brace in list");
    EXPECT_EQ(bad.get()->type, nullptr);
    Qel_DeleteInterp(interp);
}

TEST(ListValues, ReplaceClampsAndGrows) {
    Value list(Qel_NewListObj(0, nullptr));
    EXPECT_EQ(list.get()->type, nullptr);
    for (int i = 0; i < 5; ++i) {
        Qel_ListObjAppendElement(nullptr, list, Qel_NewIntObj(i));
    }
    EXPECT_EQ(list.str(), "0 1 2 3 4");
    Qel_Obj *x[] = {Qel_NewStringObj("x", -1), Qel_NewStringObj("y", -1)};
    ASSERT_EQ(Qel_ListObjReplace(nullptr, list, 1, 2, 2, x), QEL_OK);
    EXPECT_EQ(list.str(), "0 x y 3 4");
    ASSERT_EQ(Qel_ListObjReplace(nullptr, list, -5, -1, 1, x), QEL_OK);
    EXPECT_EQ(list.str(), "x 0 x y 3 4");
    ASSERT_EQ(Qel_ListObjReplace(nullptr, list, 100, 100, 1, x + 1), QEL_OK);
    EXPECT_EQ(list.str(), "x 0 x y 3 4 y");
    ASSERT_EQ(Qel_ListObjReplace(nullptr, list, 2, 100, 0, nullptr), QEL_OK);
    EXPECT_EQ(list.str(), "x 0");
    /* Replacing an element by itself keeps it alive. */
    Qel_Obj *first;
    Qel_ListObjIndex(nullptr, list, 0, &first);
    ASSERT_EQ(Qel_ListObjReplace(nullptr, list, 0, 1, 1, &first), QEL_OK);
    EXPECT_EQ(list.str(), "x 0");
    /* Appending a list to itself. */
    ASSERT_EQ(Qel_ListObjAppendList(nullptr, list, list), QEL_OK);
    EXPECT_EQ(list.str(), "x 0 x 0");
}

TEST(ListValues, SetListObjAndSharing) {
    Value v(Qel_NewIntObj(5));
    Qel_SetListObj(v, 0, nullptr);
    EXPECT_EQ(v.get()->type, nullptr);
    EXPECT_EQ(v.str(), "");
    Qel_Obj *e[] = {Qel_NewStringObj("p q", -1), Qel_NewStringObj("", 0)};
    Qel_SetListObj(v, 2, e);
    EXPECT_EQ(v.str(), "{p q} {}");
    Value copy(Qel_DuplicateObj(v));
    int count;
    Qel_Obj **a, **b;
    Qel_ListObjGetElements(nullptr, v, &count, &a);
    Qel_ListObjGetElements(nullptr, copy, &count, &b);
    EXPECT_EQ(a[0], b[0]); /* elements are shared, not copied */
    EXPECT_EQ(a[0]->refs, 2);
}

}  // namespace
