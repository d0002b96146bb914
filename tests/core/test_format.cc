/*
 * format and scan against the C library: every conversion they share with
 * snprintf and sscanf, under every combination of flags, widths and
 * precisions, gives what the C library gives for the same specifier and
 * value (the reference is computed here by the C library itself).  Also
 * the bound on the length of a result, and where scan writes its
 * variables.
 */

#include "testUtil.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>

namespace {

class FormatTest : public InterpTest {
  protected:
    /* Runs a command given as words; returns its completion code. */
    int Run(std::initializer_list<std::string> words) {
        std::vector<Qel_Obj *> objv;
        for (const std::string &w : words) {
            // The explicit size keeps any null bytes inside a word.
            Qel_Obj *v = Qel_NewStringObj(w.data(), static_cast<int>(w.size()));
            // A reference is held on each word across the call and dropped afterwards. The
            // command's result stays in the interpreter, so callers can still read it once the
            // words are released.
            Qel_IncrRefCount(v);
            objv.push_back(v);
        }
        int code = QelObjInvoke(interp, static_cast<int>(objv.size()), objv.data(), 0);
        for (Qel_Obj *v : objv) {
            Qel_DecrRefCount(v);
        }
        return code;
    }

    /* The result of format with one argument, or "<error: ...>". */
    std::string Format(const std::string &fmt, const std::string &arg) {
        if (Run({"format", fmt, arg}) != QEL_OK) {
            return "<error: " + Result() + ">";
        }
        // Copied by length, not up to the first null byte: "%c" with 0 puts such a byte in the
        // result, and the C library's side keeps it too.
        int length;
        const char *text = Qel_GetStringFromObj(Qel_GetObjResult(interp), &length);
        return std::string(text, static_cast<size_t>(length));
    }
};

// T must be the type the conversion expects, as value goes straight through snprintf's variable
// arguments. The result is built from the returned length, so the text must fit buf. The longest
// case, 1e300 with "%.40f", takes 301 digits, a point, 40 decimals and perhaps a sign, 343 bytes
// in all.
template <typename T>
std::string C(const std::string &fmt, T value) {
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, fmt.c_str(), value);
    return std::string(buf, static_cast<size_t>(n));
}

/* Every subset of the flags, and a choice of widths and precisions. */
std::vector<std::string> Flags() {
    static const char kFlags[] = " #+-0";
    std::vector<std::string> all;
    // Each of the five bits selects one flag, giving 32 subsets from "" to all five. For example,
    // mask 5 has bits 0 and 2 set and yields " +".
    for (int mask = 0; mask < 32; ++mask) {
        std::string f;
        for (int i = 0; i < 5; ++i) {
            if (mask & (1 << i)) {
                f += kFlags[i];
            }
        }
        all.push_back(f);
    }
    return all;
}
// "0" directly after the flags reads as the zero flag, not as a width. "14" is wider than the 11
// characters of -2147483648, so it shows the padding of plain integers.
const char *const kWidths[] = {"", "0", "1", "6", "14"};

TEST_F(FormatTest, IntegerConversionsMatchTheCLibrary) {
    // The smallest int is written as a subtraction because 2147483648 itself does not fit an int.
    const int values[] = {0, 1, -1, 42, -42, 65, 255, 70000, -70000, 2147483647, -2147483647 - 1};
    const char *const precisions[] = {"", ".", ".0", ".3", ".12"};
    int checked = 0;
    for (const std::string &flags : Flags()) {
        for (const char *width : kWidths) {
            for (const char *precision : precisions) {
                // "h" narrows the value to 16 bits, which the two 70000s exercise: "%hd" of 70000
                // gives 70000 - 65536 = 4464.
                for (const char *size : {"", "h"}) {
                    // Looping over a std::string visits just the seven letters; looping over the
                    // bare literal would also visit its terminating null.
                    for (char conv : std::string("diouxXc")) {
                        if (conv == 'c' && *size != '\0') {
                            continue; /* "h" is an integer size, not one of %c */
                        }
                        std::string fmt = "%" + flags + width + precision + size + conv;
                        for (int v : values) {
                            // The signed conversions and "%c" take an int, the others an unsigned,
                            // so the reference call passes the matching type. The command under
                            // test gets the signed decimal text in both cases, so "-1" must be
                            // accepted for "%x" as well.
                            std::string want = (conv == 'd' || conv == 'i' || conv == 'c')
                                                   ? C(fmt, v)
                                                   : C(fmt, static_cast<unsigned>(v));
                            ASSERT_EQ(Format(fmt, std::to_string(v)), want) << fmt << " " << v;
                            ++checked;
                        }
                    }
                }
            }
        }
    }
    // Guards against loops that silently run empty. There are 32 * 5 * 5 = 800 prefixes, 7 + 6 =
    // 13 size and letter pairs and 11 values, hence 114400 checks.
    EXPECT_GT(checked, 100000);
}

TEST_F(FormatTest, DoubleConversionsMatchTheCLibrary) {
    // -0.0 checks that the sign of zero survives the trip through text, and the extreme magnitudes
    // force long "%f" output.
    const double values[] = {0.0, -0.0, 1.0, -1.5, 3.14159, 0.1, 1e-10, 2.5e-300, 1e300,
                             123456789.0, 1.0 / 3.0};
    const char *const precisions[] = {"", ".", ".0", ".3", ".17", ".40"};
    for (const std::string &flags : Flags()) {
        for (const char *width : kWidths) {
            for (const char *precision : precisions) {
                for (char conv : std::string("eEfgG")) {
                    std::string fmt = "%" + flags + width + precision + conv;
                    for (double v : values) {
                        char text[40];
                        // Seventeen significant digits identify a double exactly, so the command
                        // parses back the very value that the reference formats. Fewer digits
                        // would make precisions such as ".40" differ. Whole numbers arrive without
                        // a point, as "1", and must still be accepted by the floating conversions.
                        std::snprintf(text, sizeof text, "%.17g", v);
                        ASSERT_EQ(Format(fmt, text), C(fmt, v)) << fmt << " " << text;
                    }
                }
            }
        }
    }
}

// Precision counts bytes, as in the C library: "%.2s" keeps the first two bytes of the four-byte
// value. A lone "." means precision 0 and leaves only padding.
TEST_F(FormatTest, StringConversionMatchesTheCLibrary) {
    const char *const values[] = {"", "a", "hello world", "\x93\xfa\x96\x7b", " lead"};
    const char *const precisions[] = {"", ".", ".0", ".2", ".30"};
    for (const std::string &flags : Flags()) {
        for (const char *width : kWidths) {
            for (const char *precision : precisions) {
                std::string fmt = "%" + flags + width + precision + "s";
                for (const char *v : values) {
                    ASSERT_EQ(Format(fmt, v), C(fmt, v)) << fmt << " '" << v << "'";
                }
            }
        }
    }
}

// The reference formats leave the size letter out because a C long may have 64 bits. There "%lx"
// of -1 could print sixteen f's, whereas format must print eight.
TEST_F(FormatTest, SizeLettersAndAliases) {
    /* "l" means nothing (integers are 32 bits); "i" is "d". */
    EXPECT_EQ(Format("%ld", "-7"), C("%d", -7));
    EXPECT_EQ(Format("%lx", "-1"), C("%x", -1u));
    EXPECT_EQ(Format("%li", "9"), C("%d", 9));
    EXPECT_EQ(Format("%lf", "2.5"), C("%f", 2.5));
}

TEST_F(FormatTest, PositionsStarsAndTextMatchTheCLibrary) {
    struct Case {
        std::vector<std::string> args;
        std::string want;
    };
    // Reused for every case; storing it in Case::want makes a copy before the next snprintf
    // overwrites it.
    char buf[256];
    std::vector<std::pair<std::string, Case>> cases;
    // Positions may appear out of order: "%2$d" takes -9 and "%1$x" takes 255, so the text starts
    // with "-9-ff".
    std::snprintf(buf, sizeof buf, "%2$d-%1$x|%3$8.3f|%4$-6s|", 255, -9, 2.71828, "ab");
    cases.push_back({"%2$d-%1$x|%3$8.3f|%4$-6s|", {{"255", "-9", "2.71828", "ab"}, buf}});
    // One argument may serve several positions, giving "77 00077 4d".
    std::snprintf(buf, sizeof buf, "%1$d %1$05d %1$x", 77);
    cases.push_back({"%1$d %1$05d %1$x", {{"77"}, buf}});
    // Each star takes an argument of its own ahead of the value, width before precision. "%*.*e"
    // therefore uses three: 12, 3 and -1234.5.
    std::snprintf(buf, sizeof buf, "<%*d|%-*s|%.*f|%*.*e>", 7, 42, 4, "x", 2, 3.14159, 12, 3,
                  -1234.5);
    cases.push_back({"<%*d|%-*s|%.*f|%*.*e>",
                     {{"7", "42", "4", "x", "2", "3.14159", "12", "3", "-1234.5"}, buf}});
    // A negative star precision counts as if none were given, so the result is "5|abc".
    std::snprintf(buf, sizeof buf, "%.*d|%.*s", -3, 5, -1, "abc");
    cases.push_back({"%.*d|%.*s", {{"-3", "5", "-1", "abc"}, buf}});
    // "%%" uses no argument. "%c" wants a character code on the command's side, hence 111 and 107
    // for "ok".
    std::snprintf(buf, sizeof buf, "100%% of %s and %c%c", "it", 'o', 'k');
    cases.push_back({"100%% of %s and %c%c", {{"it", "111", "107"}, buf}});

    for (const auto &[fmt, c] : cases) {
        // Built by hand because Run takes an initializer_list, whose length is fixed where it is
        // written, while these cases differ in their number of arguments.
        std::vector<Qel_Obj *> objv;
        objv.push_back(Qel_NewStringObj("format", -1));
        objv.push_back(Qel_NewStringObj(fmt.c_str(), -1));
        for (const std::string &a : c.args) {
            objv.push_back(Qel_NewStringObj(a.c_str(), -1));
        }
        for (Qel_Obj *v : objv) {
            Qel_IncrRefCount(v);
        }
        ASSERT_EQ(QelObjInvoke(interp, static_cast<int>(objv.size()), objv.data(), 0), QEL_OK)
            << fmt << ": " << Result();
        EXPECT_EQ(Result(), c.want) << fmt;
        for (Qel_Obj *v : objv) {
            Qel_DecrRefCount(v);
        }
    }
}

// In the first call the star uses up the only argument, "-8", so nothing is left for "%d" and the
// command fails. With a value supplied, width 0 adds no padding, where the C library would fill
// "42" out to eight columns.
TEST_F(FormatTest, NegativeStarWidthIsZeroNotLeftJustify) {
    /* Unlike the C library, where a negative "*" width left-justifies. */
    EXPECT_EQ(Format("%*d", "-8"), "<error: not enough arguments for all format specifiers>");
    ASSERT_EQ(Run({"format", "[%*d]", "-8", "42"}), QEL_OK);
    EXPECT_EQ(Result(), "[42]");
    ASSERT_EQ(Run({"format", "[%*d]", "8", "42"}), QEL_OK);
    EXPECT_EQ(Result(), C("[%8d]", 42));
}

// The limit is inclusive. The full text has 2 + 5 + 1 + 5 = 13 bytes, so every limit from 0 to 12
// must fail and 13 must succeed.
TEST_F(FormatTest, ResultLengthIsBounded) {
    Value fmt("ab%5sc%d");
    Value arg1("xyz");
    Value arg2("12345");
    Qel_Obj *args[] = {arg1, arg2};
    const std::string full = "ab  xyzc12345";

    for (size_t limit = 0; limit < full.size(); ++limit) {
        // Clears the message of the previous round, so that the check below sees only what this
        // call left.
        Qel_ResetResult(interp);
        EXPECT_EQ(QelFormatObj(interp, fmt, 2, args, limit), nullptr) << limit;
        EXPECT_EQ(Result(), "format result would exceed " + std::to_string(limit) + " bytes");
    }
    Qel_Obj *v = QelFormatObj(interp, fmt, 2, args, full.size());
    ASSERT_NE(v, nullptr);
    Value hold(v);
    EXPECT_EQ(hold.str(), full);
    // The stored length must agree with the text, since other code reads strings by length.
    EXPECT_EQ(hold.get()->textLen, static_cast<int>(full.size()));

    /* A position reused many times is bounded the same way. */
    std::string many;
    // Fifty fields of 100000 bytes ask for 5000000 bytes from a single one-digit argument. The
    // size of the arguments therefore says nothing about the size of the result; the bound has to
    // be applied to the fields as they add up.
    for (int i = 0; i < 50; ++i) {
        many += "%1$100000d";
    }
    Value manyFormat(many.c_str());
    Value one("1");
    Qel_Obj *oneArg[] = {one};
    EXPECT_EQ(QelFormatObj(interp, manyFormat, 1, oneArg, 1000000), nullptr);
    EXPECT_EQ(Result(), "format result would exceed 1000000 bytes");
}

/* ------------------------------------------------------------------------
 * scan.
 */

/* What a field of the reference stores. */
enum Kind { INT = 'i', UNSIGNED = 'u', DOUBLE = 'f', CHAR = 'c', STRING = 's' };

// The two formats differ where the storage does. sscanf needs "%lf" to fill a double, and "%d" in
// place of "%hd" or "%ld" because the slot is an int.
struct ScanCase {
    const char *input;
    const char *format;   /* scan's format */
    const char *cFormat;  /* the same conversions for sscanf */
    const char *kinds;    /* one Kind per stored field */
};

// A suppressed field such as "%*d" stores nothing and gets no letter in kinds. At most six letters
// are possible, because ReferenceScan has six slots. Among the results, "%3d%d" splits "123456"
// into 123 and 456, and "%hd" keeps 70000 whole.
const ScanCase kScanCases[] = {
    {"12 abc", "%d %s", "%d %s", "is"},
    {"70000 -70000", "%hd %ld", "%d %d", "ii"},
    {"-1 4294967295", "%u %u", "%u %u", "uu"},
    {"2147483647 -2147483648", "%d %d", "%d %d", "ii"},
    {"0x1f 017 0x10 017 9", "%x %o %i %i %i", "%x %o %i %i %i", "iiiii"},
    {"1.5 2 1e3 -0.25", "%f %e %g %lf", "%lf %lf %lf %lf", "ffff"},
    {"3.0e-5 .5 7.", "%f%f%f", "%lf%lf%lf", "fff"},
    {"0.1 1e300 2.5e-300", "%Lf %f %f", "%lf %lf %lf", "fff"},
    {"inf -nan", "%f %f", "%lf %lf", "ff"},
    {"A\xff z", "%c%c%c", "%c%c%c", "ccc"},
    {"abc]def", "%[a-c]]%s", "%[a-c]]%s", "ss"},
    {"]]x", "%[]]%s", "%[]]%s", "ss"},
    {"abc", "%[^c]%c", "%[^c]%c", "sc"},
    {"  42xyz!", "%d%[xyz]", "%d%[xyz]", "is"},
    {"123456", "%3d%d", "%3d%d", "ii"},
    {"abcdef", "%2s%100s", "%2s%100s", "ss"},
    {"ab cd", "%1s%s", "%1s%s", "ss"},
    {"12 ", "%d %d", "%d %d", "ii"},
    {"", "%d", "%d", "i"},
    {"   ", "%s", "%s", "s"},
    {"abc", "%d", "%d", "i"},
    {"x 5", "%d %d", "%d %d", "ii"},
    {"1 2 3", "%d %*d %d", "%d %*d %d", "ii"},
    {"1 two 3", "%d %*s %d", "%d %*s %d", "ii"},
    {"5% 6", "%d%% %d", "%d%% %d", "ii"},
    {"a=1,b=2", "a=%d,b=%d", "a=%d,b=%d", "ii"},
    {"a=1;b=2", "a=%d,b=%d", "a=%d,b=%d", "ii"},
    {"  -17e", "%i%c", "%i%c", "ic"},
    {"+8 -0", "%u %u", "%u %u", "uu"},
    {"\x93\xfa\x96\x7b x", "%s %c", "%s %c", "sc"},
};

/* The reference: sscanf with typed storage, printed as scan prints. */
void ReferenceScan(const ScanCase &c, int *countOut, std::vector<std::string> *texts) {
    struct Slot {
        int i;
        unsigned u;
        double d;
        char ch;
        // Bounds what a string field may match: at most 255 bytes and the terminating null.
        char s[256];
    } slots[6] = {};
    void *ptrs[6];
    size_t fields = std::strlen(c.kinds);
    // All six pointers are set because the sscanf call below always passes six; those beyond the
    // format's conversions are ignored. The test against fields keeps the index from running past
    // the end of kinds.
    for (size_t k = 0; k < 6; ++k) {
        switch (k < fields ? c.kinds[k] : static_cast<char>(STRING)) {
        case INT: ptrs[k] = &slots[k].i; break;
        case UNSIGNED: ptrs[k] = &slots[k].u; break;
        case DOUBLE: ptrs[k] = &slots[k].d; break;
        case CHAR: ptrs[k] = &slots[k].ch; break;
        default: ptrs[k] = slots[k].s; break;
        }
    }
    // Returns the number of stored fields: 0 if the first one does not match, as for "abc" with
    // "%d", and EOF, a negative value, if the input ends before it. In both cases the loop below
    // adds no texts.
    int n = std::sscanf(c.input, c.cFormat, ptrs[0], ptrs[1], ptrs[2], ptrs[3], ptrs[4], ptrs[5]);
    *countOut = n;
    for (int k = 0; k < n; ++k) {
        char buf[QEL_DOUBLE_SPACE + 8];
        switch (c.kinds[k]) {
        case INT: std::snprintf(buf, sizeof buf, "%d", slots[k].i); break;
        case UNSIGNED: std::snprintf(buf, sizeof buf, "%u", slots[k].u); break;
        // Uses the library's own printing of doubles, so the comparison is about the scanned value
        // and not about how many digits are shown.
        case DOUBLE: Qel_PrintDouble(nullptr, slots[k].d, buf); break;
        // The cast keeps byte 0xFF at 255; where char is signed it would otherwise print as -1.
        case CHAR: std::snprintf(buf, sizeof buf, "%d", static_cast<unsigned char>(slots[k].ch)); break;
        // Strings are stored directly because they may be longer than buf, and continue skips the
        // shared push_back below.
        default: texts->push_back(slots[k].s); continue;
        }
        texts->push_back(buf);
    }
}

TEST_F(FormatTest, ScanMatchesTheCLibrary) {
    for (const ScanCase &c : kScanCases) {
        int want;
        std::vector<std::string> wantTexts;
        ReferenceScan(c, &want, &wantTexts);

        // A new interpreter for each case, because the names v0, v1 and so on repeat. A variable
        // left by an earlier case would spoil the check that unmatched fields stay unset.
        Qel_Interp *fresh = Qel_CreateInterp();
        std::vector<std::string> names;
        std::vector<const char *> argv = {"scan", c.input, c.format};
        for (size_t k = 0; k < std::strlen(c.kinds); ++k) {
            names.push_back("v" + std::to_string(k));
        }
        // Pointers are taken only once names is complete. Adding to the vector may move its
        // strings, which would leave earlier c_str() pointers dangling.
        for (const std::string &n : names) {
            argv.push_back(n.c_str());
        }
        ASSERT_EQ(QelInvoke(fresh, static_cast<int>(argv.size()), argv.data(), 0), QEL_OK)
            << c.format << ": " << Qel_GetStringResult(fresh);
        // The command succeeds even when nothing matches; its result is the count, including the
        // negative one for input that ends too early.
        EXPECT_EQ(std::string(Qel_GetStringResult(fresh)), std::to_string(want))
            << "'" << c.input << "' " << c.format;
        for (size_t k = 0; k < names.size(); ++k) {
            const char *got = Qel_GetVar(fresh, names[k].c_str(), QEL_GLOBAL_SCOPE);
            // want may be negative, so k is cast to int; compared as unsigned, a negative count
            // would seem larger than any k. For "12 " with "%d %d" the count is 1, so v0 must be
            // "12" and v1 must not exist.
            if (static_cast<int>(k) < want) {
                ASSERT_NE(got, nullptr) << c.format << " field " << k;
                EXPECT_EQ(std::string(got), wantTexts[k]) << "'" << c.input << "' " << c.format;
            } else {
                EXPECT_EQ(got, nullptr) << c.format << " field " << k << " should stay unset";
            }
        }
        Qel_DeleteInterp(fresh);
    }
}

TEST_F(FormatTest, ScanWritesVariablesOfTheCurrentFrame) {
    // The frame lives in this function and must stay valid until Qel_PopCallFrame.
    Qel_CallFrame frame;
    ASSERT_EQ(Qel_PushCallFrame(interp, &frame, Qel_GetGlobalNamespace(interp), 1), QEL_OK);
    // "b(x)" names an array element, so scan has to handle that form as well as plain variables.
    const char *argv[] = {"scan", "7 8", "%d %d", "a", "b(x)"};
    ASSERT_EQ(QelInvoke(interp, 5, argv, 0), QEL_OK) << Result();
    EXPECT_EQ(Result(), "2");
    EXPECT_STREQ(Qel_GetVar(interp, "a", 0), "7");
    EXPECT_STREQ(Qel_GetVar2(interp, "b", "x", 0), "8");
    Qel_PopCallFrame(interp);
    // Once the frame is popped, neither name may exist globally, which shows that scan wrote to
    // the frame and not to the global scope.
    EXPECT_EQ(Qel_GetVar(interp, "a", QEL_GLOBAL_SCOPE), nullptr);
    EXPECT_EQ(Qel_GetVar(interp, "b", QEL_GLOBAL_SCOPE), nullptr);
}

/*
 * A comma-decimal numeric locale must not change format's or scan's text.
 * The locale is compiled for the test into a temporary directory.
 */
TEST_F(FormatTest, NumbersIgnoreTheApplicationLocale) {
    char dir[] = "/tmp/qelLocaleXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // localedef writes the compiled locale under dir, and LOCPATH then points setlocale there. The
    // variable has to be set before the locale is selected.
    std::string command = std::string("localedef -i de_DE -f UTF-8 ") + dir +
                          "/de_DE.UTF-8 >/dev/null 2>&1";
    int built = std::system(command.c_str());
    setenv("LOCPATH", dir, 1);
    // Copied because later setlocale calls may overwrite the returned string.
    std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    // If the build failed, setlocale is not called at all; if it returns null, the locale is
    // unchanged. Either way there is nothing to restore.
    bool switched = built == 0 && std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    std::string formatted, scanned, cText;
    if (switched) {
        // Serves as the control: the C library must print a comma here, or the comparisons would
        // prove nothing.
        cText = C("%.2f", 3.14159);
        ASSERT_EQ(Run({"format", "%.2f|%g|%e", "3.14159", "0.5", "1.5"}), QEL_OK);
        formatted = Result();
        const char *argv[] = {"scan", "1.25", "%f", "x"};
        ASSERT_EQ(QelInvoke(interp, 4, argv, 0), QEL_OK);
        scanned = Qel_GetVar(interp, "x", 0);
        // The results are already held in strings, so the locale can be put back before they are
        // compared.
        std::setlocale(LC_NUMERIC, saved.c_str());
    }
    unsetenv("LOCPATH");
    // Passing an error_code keeps remove_all from throwing on file system errors, so a failed
    // cleanup does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    // Comes after the cleanup because GTEST_SKIP returns from the test at once.
    if (!switched) {
        GTEST_SKIP() << "localedef could not build a comma-decimal locale";
    }
    EXPECT_EQ(cText, "3,14"); /* the locale really is in effect */
    EXPECT_EQ(formatted, "3.14|0.5|1.500000e+00");
    EXPECT_EQ(scanned, "1.25");
}

}  // namespace
