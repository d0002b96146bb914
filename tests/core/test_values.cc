/*
 * Values: the basic types, the number and boolean readers and printers,
 * string growth, the shared empty string and the shared-value panics.
 */

#include "testUtil.h"

#include <climits>
#include <cmath>
#include <cstdio>

namespace {

// Fixture for the tests that need an interpreter for error messages or variables; the others run
// as ValuesPlain.
class ValuesTest : public InterpTest {};

/* ---- integers ---------------------------------------------------------- */

struct IntCase {
    const char *text;
    bool ok;
    // Compared only when ok is true.
    int value;
    const char *message; /* for failures */
};

TEST_F(ValuesTest, IntegerReaderFollowsTheLanguageRules) {
    // Up to 32 bits of magnitude are accepted with either sign and then wrapped to int: 2147483648
    // becomes INT_MIN, 4294967295 becomes -1 and -4294967295 becomes 1, while 4294967296 needs a
    // 33rd bit and fails. A leading 0 means octal, so 017 is 1 * 8 + 7 = 15 and 08 is no integer
    // at all.
    const IntCase cases[] = {
        {"0x1F", true, 31, nullptr},
        {"0X1f", true, 31, nullptr},
        {"017", true, 15, nullptr},
        {" 12 ", true, 12, nullptr},
        {"\t\n-7\r", true, -7, nullptr},
        {"+5", true, 5, nullptr},
        {"0", true, 0, nullptr},
        {"2147483647", true, INT_MAX, nullptr},
        {"2147483648", true, INT_MIN, nullptr},
        {"4294967295", true, -1, nullptr},
        {"-4294967295", true, 1, nullptr},
        {"-2147483648", true, INT_MIN, nullptr},
        {"12a", false, 0, "expected integer but got \"12a\""},
        {"-", false, 0, "expected integer but got \"-\""},
        {"0x", false, 0, "expected integer but got \"0x\""},
        {"08", false, 0, "expected integer but got \"08\""},
        {"", false, 0, "expected integer but got \"\""},
        {"1.0", false, 0, "expected integer but got \"1.0\""},
        {"--5", false, 0, "expected integer but got \"--5\""},
        {"4294967296", false, 0, "integer value too large to represent"},
        {"-4294967296", false, 0, "integer value too large to represent"},
        {"0x100000000", false, 0, "integer value too large to represent"},
    };
    for (const IntCase &c : cases) {
        SCOPED_TRACE(c.text);
        // Clears the message of the row before, which could otherwise satisfy the check of this
        // one.
        Qel_ResetResult(interp);
        // A marker that no row expects: a failing read must leave the caller's variable untouched.
        int n = 12345;
        int code = Qel_GetInt(interp, c.text, &n);
        if (c.ok) {
            EXPECT_EQ(code, QEL_OK);
            EXPECT_EQ(n, c.value);
        } else {
            EXPECT_EQ(code, QEL_ERROR);
            EXPECT_EQ(Result(), c.message);
            EXPECT_EQ(n, 12345);
        }
    }
}

TEST_F(ValuesTest, IntegerOverflowSetsTheErrorCode) {
    int n;
    ASSERT_EQ(Qel_GetInt(interp, "99999999999", &n), QEL_ERROR);
    // The error code is a list of three elements; the message is braced because it contains
    // spaces.
    EXPECT_EQ(GlobalVar("errorCode"), "ARITH IOVERFLOW {integer value too large to represent}");
}

TEST_F(ValuesTest, IntegerConverterCutsTheTextAt50Bytes) {
    std::string longText(60, 'z');
    Value v(longText.c_str());
    int n;
    ASSERT_EQ(Qel_GetIntFromObj(interp, v, &n), QEL_ERROR);
    // Only the message is cut, to 50 of the 60 letters. The value keeps its whole text and, as the
    // conversion failed, gets no type.
    EXPECT_EQ(Result(), "expected integer but got \"" + std::string(50, 'z') + "\"");
    /* The value is left as it was. */
    EXPECT_EQ(v.get()->type, nullptr);
    EXPECT_EQ(v.str(), longText);
}

TEST_F(ValuesTest, IntegerConverterKeepsTheTextAndCaches) {
    Value v(" 0x10 ");
    int n;
    // The value gains the int type and the number 16 while its text keeps the spaces and the hex
    // form. Printing the number afresh would give "16" and lose what was written.
    ASSERT_EQ(Qel_GetIntFromObj(interp, v, &n), QEL_OK);
    EXPECT_EQ(n, 16);
    EXPECT_EQ(v.get()->type, &qelIntType);
    EXPECT_EQ(v.str(), " 0x10 ");
    /* Once typed, the getter does not read the text again. */
    v.get()->rep.asLong = 99;
    ASSERT_EQ(Qel_GetIntFromObj(interp, v, &n), QEL_OK);
    EXPECT_EQ(n, 99);
    long l;
    // The long getter is served by the same cached number.
    ASSERT_EQ(Qel_GetLongFromObj(interp, v, &l), QEL_OK);
    EXPECT_EQ(l, 99);
}

TEST(ValuesPlain, FormatIntAndLooksLikeInt) {
    char buf[32];
    struct {
        long n;
        const char *text;
    } printed[] = {{0, "0"}, {7, "7"}, {-45, "-45"}, {123456789, "123456789"},
                   {INT_MIN, "-2147483648"}, {INT_MAX, "2147483647"},
                   /* the edges of the two-digit steps */
                   {9, "9"}, {10, "10"}, {99, "99"}, {100, "100"}, {-9, "-9"},
                   {-100, "-100"}, {1000003, "1000003"}, {1000000000, "1000000000"},
                   {4294967296L + 5, "5"}};
    for (auto &c : printed) {
        // The returned length leaves out the terminating null. In the last row 4294967296 + 5
        // prints as 5, because only the low 32 bits count.
        int len = QelFormatInt(buf, c.n);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(len, static_cast<int>(strlen(c.text)));
    }
    /* Every power of ten and its neighbours, with both signs, against the
     * C library's printing: the length of the text is found before it is
     * written. */
    for (long p = 1; p <= 1000000000L; p *= 10) {
        for (long n : {p - 1, p, p + 1, -(p - 1), -p, -(p + 1), 2 * p, 9 * p}) {
            char expect[32];
            // Multiples such as 9 * 1000000000 do not fit an int, so the expected text goes
            // through the same reduction to 32 bits: 9000000000 becomes 410065408.
            std::snprintf(expect, sizeof expect, "%d", static_cast<int>(n));
            int len = QelFormatInt(buf, n);
            EXPECT_STREQ(buf, expect);
            EXPECT_EQ(len, static_cast<int>(strlen(expect)));
        }
    }
    struct {
        const char *text;
        int looks;
    } looks[] = {{"12", 1}, {" -3", 1}, {"+9x", 1}, {"1.5", 0}, {"1e3", 0},
                 {"1E3", 0}, {"abc", 0}, {"-", 0}, {"", 0}, {"  42  ", 1}};
    // A loose check of the start of the text: "+9x" passes despite the x. A point or an exponent
    // letter after the digits marks a double and fails, and a sign alone has no digit.
    for (auto &c : looks) {
        EXPECT_EQ(QelLooksLikeInt(c.text), c.looks) << c.text;
    }
    Qel_Obj *v = Qel_NewLongObj(-2147483648L);
    EXPECT_EQ(Text(v), "-2147483648");
    // The comma expression takes a reference first and then hands over v, so the decrement brings
    // the count from one to zero and frees the value.
    Qel_DecrRefCount((Qel_IncrRefCount(v), v));
}

/* ---- doubles ------------------------------------------------------------- */

TEST_F(ValuesTest, DoublesPrintWithAPointOrExponent) {
    struct {
        double d;
        const char *text;
    } cases[] = {{3.0, "3.0"}, {-0.0, "-0.0"}, {2147483648.0, "2147483648.0"},
                 {1e20, "1e+20"}, {0.5, "0.5"}, {1.0 / 3.0, "0.333333333333"},
                 {-1e-5, "-1e-05"}, {123456789012.0, "123456789012.0"}};
    // The default of 12 significant digits shows in the twelve threes of 1/3, and 123456789012.0
    // just fits without an exponent. A text that would read as an integer gets ".0"; 1e+20 already
    // has an exponent and stays as it is.
    for (auto &c : cases) {
        Value v(Qel_NewDoubleObj(c.d));
        EXPECT_EQ(v.str(), c.text);
    }
    char buf[QEL_DOUBLE_SPACE];
    // Printing works without an interpreter too; the caller supplies a buffer of QEL_DOUBLE_SPACE
    // bytes.
    Qel_PrintDouble(nullptr, 100.0, buf);
    EXPECT_STREQ(buf, "100.0");
}

TEST_F(ValuesTest, DoubleReaderIsDecimalOnly) {
    struct {
        const char *text;
        bool ok;
        double value;
    } cases[] = {{"1.5", true, 1.5},   {" -2e3 ", true, -2000}, {".5", true, 0.5},
                 {"5.", true, 5.0},    {"+7", true, 7},        {"0x10", false, 0},
                 {"inf", false, 0},    {"nan", false, 0},      {"1e", false, 0},
                 {"1.5x", false, 0},   {"", false, 0},         {"1,5", false, 0}};
    // The C library's strtod would take "0x10", "inf" and "nan", so the reader has to refuse them
    // itself. A point with digits on only one side is fine, as in ".5" and "5.".
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        Qel_ResetResult(interp);
        // No row expects -1, so a success that stored nothing would be noticed.
        double d = -1;
        int code = Qel_GetDouble(interp, c.text, &d);
        if (c.ok) {
            EXPECT_EQ(code, QEL_OK);
            EXPECT_EQ(d, c.value);
        } else {
            EXPECT_EQ(code, QEL_ERROR);
            EXPECT_EQ(Result(), std::string("expected floating-point number but got \"") +
                                    c.text + "\"");
        }
    }
}

TEST_F(ValuesTest, DoubleRangeErrorsUseTheFloatMessages) {
    double d;
    // The largest double is about 1.8e308, so 1e999 overflows.
    ASSERT_EQ(Qel_GetDouble(interp, "1e999", &d), QEL_ERROR);
    EXPECT_EQ(Result(), "floating-point value too large to represent");
    EXPECT_EQ(GlobalVar("errorCode"),
              "ARITH OVERFLOW {floating-point value too large to represent}");
    Qel_ResetResult(interp);
    Value tiny("1e-400");
    // 1e-400 lies below the smallest subnormal, about 4.9e-324. The range error leaves the value
    // without a type, as a syntax error does.
    ASSERT_EQ(Qel_GetDoubleFromObj(interp, tiny, &d), QEL_ERROR);
    EXPECT_EQ(Result(), "floating-point value too small to represent");
    EXPECT_EQ(tiny.get()->type, nullptr);
    Qel_ResetResult(interp);
    /* A subnormal result is representable: the C library's ERANGE for it
     * is no error. */
    ASSERT_EQ(Qel_GetDouble(interp, "4.9e-324", &d), QEL_OK) << Result();
    EXPECT_GT(d, 0.0);
    EXPECT_LT(d, 1e-320);
    // The text is 70 nines and a q, but the message stops after 50 bytes, so the letter that
    // spoils the number does not appear in it.
    Value bad(std::string(70, '9').append("q").c_str());
    ASSERT_EQ(Qel_GetDoubleFromObj(interp, bad, &d), QEL_ERROR);
    EXPECT_EQ(Result(), "expected floating-point number but got \"" + std::string(50, '9') + "\"");
}

TEST_F(ValuesTest, PrecisionVariableChangesPrintingEverywhere) {
    // Created before the precision changes, to show below that interpreters share one setting.
    Qel_Interp *other = Qel_CreateInterp();
    EXPECT_EQ(GlobalVar("qel_precision"), "12");
    // The valid range is 1 to 17, so 0 and 18 are the nearest refusals. A refused write returns
    // null, and the variable must read 12 again afterwards.
    for (const char *bad : {"0", "18", "5x", "", "-3"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Qel_SetVar(interp, "qel_precision", bad, QEL_GLOBAL_SCOPE | QEL_ERROR_MESSAGE),
                  nullptr);
        EXPECT_EQ(Result(), "can't set \"qel_precision\": improper value for precision");
        EXPECT_EQ(GlobalVar("qel_precision"), "12");
    }
    ASSERT_NE(Qel_SetVar(interp, "qel_precision", "17", QEL_GLOBAL_SCOPE), nullptr);
    {
        // A new value is needed for each precision, since a value that already has its text is not
        // printed again. With 17 digits the binary rounding of 0.1 becomes visible.
        Value v(Qel_NewDoubleObj(0.1));
        EXPECT_EQ(v.str(), "0.10000000000000001");
    }
    EXPECT_EQ(Qel_GetVar(other, "qel_precision", QEL_GLOBAL_SCOPE), std::string("17"));

    /* After an unset the trace is back. */
    EXPECT_EQ(Qel_UnsetVar(interp, "qel_precision", QEL_GLOBAL_SCOPE), QEL_OK);
    // The refusal of 99 proves that the check survived the unset, and the variable again shows the
    // precision in force, 17.
    EXPECT_EQ(Qel_SetVar(interp, "qel_precision", "99", QEL_GLOBAL_SCOPE), nullptr);
    EXPECT_EQ(GlobalVar("qel_precision"), "17");

    /* Safe interpreters may not change it. */
    AsInterp(other)->statusFlags |= SAFE_INTERP;
    // 5 is a valid precision, so only the safe flag can cause this refusal.
    EXPECT_EQ(Qel_SetVar(other, "qel_precision", "5", QEL_GLOBAL_SCOPE | QEL_ERROR_MESSAGE),
              nullptr);
    EXPECT_EQ(std::string(Qel_GetStringResult(other)),
              "can't set \"qel_precision\": can't modify precision from a safe interpreter");
    Qel_DeleteInterp(other);

    // The precision outlives this test's interpreter, so it is put back to 12; tests that run
    // later in the same process would otherwise print with 17 digits.
    ASSERT_NE(Qel_SetVar(interp, "qel_precision", "12", QEL_GLOBAL_SCOPE), nullptr);
    Value v(Qel_NewDoubleObj(0.1));
    EXPECT_EQ(v.str(), "0.1");
}

/* ---- booleans ------------------------------------------------------------ */

TEST_F(ValuesTest, BooleanConverterOnValues) {
    struct {
        const char *text;
        int expect; /* 1, 0, or -1 for failure */
    } cases[] = {{"1", 1},     {"0", 0},      {"Y", 1},      {"yes", 1},   {"tRuE", 1},
                 {"t", 1},     {"FALSE", 0},  {"f", 0},      {"n", 0},     {"NO", 0},
                 {"on", 1},    {"of", 0},     {"off", 0},    {"o", -1},    {"onx", -1},
                 {"2.5", 1},   {"0.0", 0},    {" 1 ", 1},    {"00", 0},    {"ye s", -1},
                 {"yess", -1}, {"", -1},      {"maybe", -1}, {"0x10", -1}, {"-1", 1}};
    // Words match in any case and may be shortened while they stay unique: "of" can only be off,
    // but "o" could be on or off and fails. Numbers count as true unless zero, so "2.5" and "-1"
    // give 1 and "00" gives 0.
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        Qel_ResetResult(interp);
        Value v(c.text);
        // 7 is neither answer, so a success that stored nothing would fail the comparison.
        int b = 7;
        int code = Qel_GetBooleanFromObj(interp, v, &b);
        if (c.expect < 0) {
            EXPECT_EQ(code, QEL_ERROR);
            EXPECT_EQ(Result(), std::string("expected boolean value but got \"") + c.text + "\"");
        } else {
            EXPECT_EQ(code, QEL_OK);
            EXPECT_EQ(b, c.expect);
            EXPECT_EQ(v.get()->type, &qelBooleanType);
        }
    }
}

TEST_F(ValuesTest, BooleanReaderOnTexts) {
    struct {
        const char *text;
        int expect;
    } cases[] = {{"1", 1},   {"0", 0},       {"Yes", 1},  {"tr", 1},    {"OFF", 0},
                 {"2", -1},  {"truex", -1},  {"o", -1},   {"0.0", -1},  {"", -1},
                 {"on", 1},  {"falsehood", -1}};
    // Stricter than the converter for values: the only numbers taken are 0 and 1, so "2" and "0.0"
    // fail here. Shortened words such as "tr" still work, but a text that runs on past the word,
    // as "truex" does, is refused.
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        Qel_ResetResult(interp);
        int b = 7;
        int code = Qel_GetBoolean(interp, c.text, &b);
        if (c.expect < 0) {
            EXPECT_EQ(code, QEL_ERROR);
            EXPECT_EQ(Result(), std::string("expected boolean value but got \"") + c.text + "\"");
        } else {
            EXPECT_EQ(code, QEL_OK);
            EXPECT_EQ(b, c.expect);
        }
    }
}

TEST_F(ValuesTest, BooleanGetterAlwaysRereadsTheText) {
    Value v(Qel_NewIntObj(0));
    int b = 7;
    ASSERT_EQ(Qel_GetBooleanFromObj(interp, v, &b), QEL_OK);
    EXPECT_EQ(b, 0);
    /* A stale boolean rep is not trusted: the text decides. */
    v.get()->rep.asLong = 1;
    ASSERT_EQ(Qel_GetBooleanFromObj(interp, v, &b), QEL_OK);
    EXPECT_EQ(b, 0);
    // 0.25 must count as true; cutting it to an integer first would give 0.
    Value d(Qel_NewDoubleObj(0.25));
    ASSERT_EQ(Qel_GetBooleanFromObj(interp, d, &b), QEL_OK);
    EXPECT_EQ(b, 1);
}

/* ---- life cycle and strings ---------------------------------------------- */

TEST(ValuesPlain, EmptyValuesShareOneText) {
    Value a(Qel_NewObj());
    Value b(Qel_NewStringObj("", 0));
    Value c(Qel_NewStringObj(nullptr, -1));
    Value d(Qel_DuplicateObj(a));
    // The pointers are compared, not the contents: an empty string, a null pointer and a copy of
    // an empty value all lead to the same address. No value may therefore free it or write through
    // it.
    EXPECT_EQ(a.get()->text, b.get()->text);
    EXPECT_EQ(a.get()->text, c.get()->text);
    EXPECT_EQ(a.get()->text, d.get()->text);
    // Duplicating took no lasting reference on the original.
    EXPECT_EQ(a.get()->refs, 1);
    Value e(Qel_NewStringObj("abc", 3));
    // Emptying a value that had its own buffer brings it back to the shared address.
    Qel_SetStringObj(e, "", 0);
    EXPECT_EQ(e.get()->text, a.get()->text);
}

TEST(ValuesPlain, DuplicateCopiesTextAndRep) {
    Value src(Qel_NewIntObj(42));
    // A number has no text until someone asks for it, and duplicating must not force one: the copy
    // takes over the type and the 42 alone.
    EXPECT_EQ(src.get()->text, nullptr);
    Value copy(Qel_DuplicateObj(src));
    EXPECT_EQ(copy.get()->text, nullptr);
    EXPECT_EQ(copy.get()->type, &qelIntType);
    EXPECT_EQ(copy.get()->rep.asLong, 42);
    EXPECT_EQ(copy.get()->refs, 1);
    Value s("text");
    Value s2(Qel_DuplicateObj(s));
    // Text that is not empty is copied into a buffer of its own, so a change to one value cannot
    // reach the other.
    EXPECT_NE(s.get()->text, s2.get()->text);
    EXPECT_EQ(s2.str(), "text");
}

TEST(ValuesPlain, AppendDoublesTheBuffer) {
    Value v(Qel_NewObj());
    Qel_AppendToObj(v, "abc", 3);
    EXPECT_EQ(v.get()->type, &qelStringType);
    // For a string value this field holds the capacity. Growth doubles the length needed: 3 bytes
    // give 6, "abcde" still fits, and the 7 bytes of "abcdefg" give 14.
    EXPECT_EQ(v.get()->rep.asLong, 6);
    Qel_AppendToObj(v, "de", -1);
    EXPECT_EQ(v.get()->rep.asLong, 6);
    Qel_AppendToObj(v, "fg", 2);
    EXPECT_EQ(v.get()->rep.asLong, 14);
    EXPECT_EQ(v.str(), "abcdefg");
    Qel_AppendToObj(v, "", 0);
    EXPECT_EQ(v.str(), "abcdefg");
    /* Appending a value's own text to itself. */
    Qel_AppendToObj(v, v.get()->text, v.get()->textLen);
    EXPECT_EQ(v.str(), "abcdefgabcdefg");

    Value w(Qel_NewObj());
    Qel_AppendStringsToObj(w, "ab", "cd", nullptr);
    EXPECT_EQ(w.get()->rep.asLong, 4); /* first growth of an empty value: exact */
    Qel_AppendStringsToObj(w, "e", nullptr);
    // Only the first growth is exact: now 5 bytes are needed, 4 are there, and doubling gives 10.
    EXPECT_EQ(w.get()->rep.asLong, 10);
    Qel_AppendStringsToObj(w, "", "", nullptr);
    EXPECT_EQ(w.str(), "abcde");

    Qel_SetObjLength(w, 2);
    EXPECT_EQ(w.str(), "ab");
    EXPECT_EQ(w.get()->rep.asLong, 10); /* never shrinks */
    // Setting a length grows the buffer to just what is asked, 30, without doubling.
    Qel_SetObjLength(w, 30);
    EXPECT_EQ(w.get()->rep.asLong, 30);
    EXPECT_EQ(w.get()->textLen, 30);
}

TEST(ValuesPlain, AppendToAListValueMakesItAString) {
    Value list("a b");
    int count;
    // Asking for the length turns the value into a list, which the append below has to undo.
    ASSERT_EQ(Qel_ListObjLength(nullptr, list, &count), QEL_OK);
    EXPECT_EQ(count, 2);
    // The bytes are added to the text, not as a list element. Read as a list again, "{c d}" counts
    // as one element, which makes 3.
    Qel_AppendToObj(list, " {c d}", -1);
    EXPECT_EQ(list.get()->type, &qelStringType);
    ASSERT_EQ(Qel_ListObjLength(nullptr, list, &count), QEL_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(list.str(), "a b {c d}");
}

TEST(ValuesPlain, TypedSettersDropTheText) {
    Value v("junk");
    Qel_SetIntObj(v, 5);
    // The old text must go at once, or "junk" would still be returned for the number 5. The new
    // text is made on demand by str().
    EXPECT_EQ(v.get()->text, nullptr);
    EXPECT_EQ(v.str(), "5");
    Qel_SetDoubleObj(v, 2.0);
    EXPECT_EQ(v.str(), "2.0");
    // Any nonzero input is stored as 1, so 9 prints as "1".
    Qel_SetBooleanObj(v, 9);
    EXPECT_EQ(v.str(), "1");
    Qel_SetLongObj(v, -3);
    EXPECT_EQ(v.str(), "-3");
    // Only the first 2 bytes of "xyz" are taken, and the numeric type is cleared.
    Qel_SetStringObj(v, "xyz", 2);
    EXPECT_EQ(v.get()->type, nullptr);
    EXPECT_EQ(v.str(), "xy");
}

TEST(ValuesPlain, TypeRegistryKnowsTheBasicTypes) {
    Qel_DeleteInterp(Qel_CreateInterp()); /* creation registers the namespace types */
    for (const char *name : {"boolean", "double", "int", "string", "list"}) {
        ASSERT_NE(Qel_GetObjType(name), nullptr) << name;
        EXPECT_STREQ(Qel_GetObjType(name)->name, name);
    }
    EXPECT_EQ(Qel_GetObjType("no such type"), nullptr);
    Value list(Qel_NewObj());
    ASSERT_EQ(Qel_AppendAllObjTypes(nullptr, list), QEL_OK);
    int count;
    Qel_Obj **names;
    ASSERT_EQ(Qel_ListObjGetElements(nullptr, list, &count, &names), QEL_OK);
    // Collected in a set because the order of the registered names is not part of the check.
    std::set<std::string> seen;
    for (int i = 0; i < count; ++i) {
        seen.insert(Text(names[i]));
    }
    EXPECT_TRUE(seen.count("int") && seen.count("list") && seen.count("nsName"));

    // Static because the registry keeps this very address, as the last check shows; the structure
    // has to outlive the test.
    static const Qel_ObjType custom = {"custom", nullptr, nullptr, nullptr, nullptr};
    Qel_RegisterObjType(&custom);
    EXPECT_EQ(Qel_GetObjType("custom"), &custom);
}

TEST(ValuesPlain, DeeplyNestedValuesFreeWithoutRecursion) {
    Qel_Obj *inner = Qel_NewStringObj("leaf", -1);
    // Each round wraps the value so far as the only element of a new list, which gives a chain one
    // million levels deep.
    for (int i = 0; i < 1000000; ++i) {
        inner = Qel_NewListObj(1, &inner);
    }
    // Takes the one reference whose release below frees the whole chain.
    Qel_IncrRefCount(inner);
    Qel_DecrRefCount(inner); /* would exhaust the C stack if freed recursively */
    SUCCEED();
}

using ValuesDeathTest = ValuesTest;

TEST(ValuesPlain, GrowthDoublesUntilTheSizeLimits) {
    // The arguments are the number of elements needed and the size of one; the result is twice the
    // need while that stays within the limits.
    EXPECT_EQ(QelGrowCapacity(10, 1), 20);
    // Doubling would pass INT_MAX, so the result is clamped to it.
    EXPECT_EQ(QelGrowCapacity(INT_MAX - 5, 1), INT_MAX);
    EXPECT_EQ(QelGrowCapacity(100, sizeof(Qel_Obj *)), 200);
    /* The allocator's unsigned size holds about 536 million 8-byte
     * pointers: growth near that clamps to the limit instead of doubling. */
    long long maxPointers = (UINT_MAX - 64u) / sizeof(Qel_Obj *);
    EXPECT_EQ(QelGrowCapacity(maxPointers - 1, sizeof(Qel_Obj *)), maxPointers);
}

TEST(ValuesDeathTest, GrowthBeyondTheLimitsStopsLikeAFailedAllocation) {
    // The LL suffix makes the sum a long long; as an int it would overflow before the call.
    EXPECT_DEATH(QelGrowCapacity(INT_MAX + 1LL, 1), "unable to alloc");
    // 600000000 fits an int, but that many pointers exceed the limit of 536870903, so the element
    // size decides here.
    EXPECT_DEATH(QelGrowCapacity(600000000LL, sizeof(Qel_Obj *)), "unable to alloc");
}

TEST(ValuesDeathTest, SettersPanicOnSharedValues) {
    // A plain function pointer is enough for the table because the lambdas capture nothing.
    struct {
        void (*op)(Qel_Obj *);
        const char *message;
    } cases[] = {
        {[](Qel_Obj *v) { Qel_SetIntObj(v, 1); }, "Qel_SetIntObj called with shared object"},
        {[](Qel_Obj *v) { Qel_SetLongObj(v, 1); }, "Qel_SetLongObj called with shared object"},
        {[](Qel_Obj *v) { Qel_SetBooleanObj(v, 1); },
         "Qel_SetBooleanObj called with shared object"},
        {[](Qel_Obj *v) { Qel_SetDoubleObj(v, 1); },
         "Qel_SetDoubleObj called with shared object"},
        {[](Qel_Obj *v) { Qel_SetStringObj(v, "x", 1); },
         "Qel_SetStringObj called with shared object"},
        {[](Qel_Obj *v) { Qel_SetObjLength(v, 1); },
         "Qel_SetObjLength called with shared object"},
        {[](Qel_Obj *v) { Qel_AppendToObj(v, "", 0); },
         "Qel_AppendToObj called with shared object"},
        {[](Qel_Obj *v) { Qel_AppendStringsToObj(v, "", nullptr); },
         "Qel_AppendStringsToObj called with shared object"},
        {[](Qel_Obj *v) { Qel_SetListObj(v, 0, nullptr); },
         "Qel_SetListObj called with shared object"},
        {[](Qel_Obj *v) { Qel_ListObjAppendElement(nullptr, v, v); },
         "Qel_ListObjAppendElement called with shared object"},
    };
    // The statement runs in a child process, so a panic ends only the child and the next row can
    // follow. Two references make the value shared. The appends of empty text panic as well, so
    // the check must come before any shortcut for having nothing to add.
    for (auto &c : cases) {
        EXPECT_DEATH(
            {
                Qel_Obj *v = Qel_NewStringObj("shared", -1);
                Qel_IncrRefCount(v);
                Qel_IncrRefCount(v);
                c.op(v);
            },
            c.message);
    }
}

// Returns to its caller instead of ending the process, so the test that uses it shows that panic
// stops the process by itself afterwards.
void HookedPanic(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "hooked: ");
    vfprintf(stderr, format, args);
    va_end(args);
}

TEST(ValuesDeathTest, PanicHookSeesTheMessageAndTheProcessStops) {
    // The hook is installed inside the statement, so it exists only in the child process and
    // cannot affect other tests. The prefix in the expected text proves that the hook printed the
    // message, with its arguments filled in.
    EXPECT_DEATH(
        {
            Qel_SetPanicProc(HookedPanic);
            panic("value %d of %s", 3, "x");
        },
        "hooked: value 3 of x");
}

}  // namespace
