/*
 * Regular expressions: the matching rules through regexp -indices, the
 * compile errors, regsub, the argument and variable errors, the cache of
 * compiled patterns, Japanese characters in patterns, hostile inputs, and
 * a comparison of the matcher with a plain recursive walk of the same
 * program on random patterns.
 */

#include "testUtil.h"

#include "qelRegexp.h"

#include <chrono>
#include <functional>
#include <initializer_list>
#include <random>

namespace {

#ifdef QEL_SANITIZE
// Every time limit below is multiplied by this factor, so a limit of 1 second becomes 10 seconds
// when QEL_SANITIZE is defined.
constexpr double kSlowdown = 10.0;
#else
constexpr double kSlowdown = 1.0;
#endif

// Fixture that hands each command its words one by one instead of a script, so backslashes,
// brackets and dollar signs in a pattern need only C++ quoting. Variables stay set between the
// commands of one test, and several checks rely on that.
class RegexpTest : public InterpTest {
  protected:
    // The argument array points into the caller's strings, which live until the call returns. A
    // word with an embedded NUL would end there, since only the C string is passed on.
    int Run(std::initializer_list<std::string> words) {
        std::vector<const char *> argv;
        for (const std::string &w : words) {
            argv.push_back(w.c_str());
        }
        // The closing null is not part of the count passed to QelInvoke, which is words.size().
        argv.push_back(nullptr);
        return QelInvoke(interp, static_cast<int>(words.size()), argv.data(), 0);
    }
    // The same for word lists built at run time, as Indices and the table-driven tests need.
    int Run(const std::vector<std::string> &words) {
        std::vector<const char *> argv;
        for (const std::string &w : words) {
            argv.push_back(w.c_str());
        }
        argv.push_back(nullptr);
        return QelInvoke(interp, static_cast<int>(words.size()), argv.data(), 0);
    }
    // Gives a missing variable a text of its own, so that a test can tell a variable that was
    // never set from one set to an empty string.
    std::string Var(const char *name) {
        const char *v = Qel_GetVar(interp, name, 0);
        return v == nullptr ? "<unset>" : v;
    }
    /* regexp -indices over pattern and text: the pairs, or {} for no match. */
    std::vector<std::string> Indices(const std::string &pattern, const std::string &text,
                                     size_t vars) {
        std::vector<std::string> words = {"regexp", "-indices", "--", pattern, text};
        // v0 receives the whole match and v1 onward the groups; with vars = 3 the command ends in
        // "v0 v1 v2".
        for (size_t i = 0; i < vars; ++i) {
            words.push_back("v" + std::to_string(i));
        }
        EXPECT_EQ(Run(words), QEL_OK) << Result();
        std::vector<std::string> got;
        // The variables are read only after a match, because a miss leaves them as an earlier
        // command set them. Callers must ask for at least one variable, or a match would return
        // the same empty list as a miss.
        if (Result() == "1") {
            for (size_t i = 0; i < vars; ++i) {
                got.push_back(Var(("v" + std::to_string(i)).c_str()));
            }
        } else {
            EXPECT_EQ(Result(), "0");
        }
        return got;
    }
};

// Uses the steady clock, so a change of the system time cannot distort a measurement. A failed
// ASSERT inside the work leaves only the lambda; the test itself goes on with its next statement.
double Seconds(const std::function<void()> &f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/* ------------------------------------------------------------------------
 * Matching rules.
 */

TEST_F(RegexpTest, MatchRulesAndIndices) {
    // Pairs are the first and last byte, both inclusive, so an empty match ends one before it
    // starts: "$" on "abc" gives "3 2". A group that took no part gives "-1 -1". In "(a|b)*abb" on
    // "aababb" the loop first takes everything, then gives back until "abb" fits at 3 to 5; its
    // last iteration is then byte 2, hence "2 2". In "((a)|(b))+" on "ab" group 2 keeps "0 0" from
    // the first iteration, as the second one does not touch it.
    struct {
        const char *pattern;
        const char *text;
        std::vector<std::string> expect; /* Whole match, then groups; {} = none. */
    } cases[] = {
        /* The first alternative wins, not the longest. */
        {"a|ab", "ab", {"0 0"}},
        {"(a|ab)(c|bcd)", "abcd", {"0 3", "0 0", "1 3"}},
        /* Leftmost, even when empty. */
        {"b*", "abbb", {"0 -1"}},
        {"x*", "abc", {"0 -1"}},
        {"", "abc", {"0 -1"}},
        {"a|b|", "c", {"0 -1"}},
        {"b+", "abbb", {"1 3"}},
        /* Anchors: "^" only at the start, "$" only at the NUL. */
        {"^a", "ba", {}},
        {"^a", "ab", {"0 0"}},
        {"a^b", "a^b", {}},
        {"(^a|b)+", "aab", {"0 0", "0 0"}},
        {"a$", "a\n", {}},
        {"a$", "ba", {"1 1"}},
        {"$", "abc", {"3 2"}},
        /* "." takes a newline; "\x" is x itself. */
        {"a.b", "a\nb", {"0 2"}},
        {"\\d", "d", {"0 0"}},
        {"\\.", "a.", {"1 1"}},
        {"a\\*", "aa*", {"1 2"}},
        {"a\\^b", "a^b", {"0 2"}},
        /* Bracket expressions. */
        {"[a-c]+", "xxbcay", {"2 4"}},
        {"[^a-c]+", "abxyc", {"2 3"}},
        {"[]a]+", "b]a]", {"1 3"}},
        {"[^]a]", "]ab", {"2 2"}},
        {"[-a]+", "b-a-", {"1 3"}},
        {"[a-]+", "b-a", {"1 2"}},
        {"[a-c-e]", "d", {"0 0"}},
        {"[a-a]", "ba", {"1 1"}},
        {"[^a]*", "bbba", {"0 2"}},
        /* Repeats give back one byte at a time. */
        {"a*ab", "aaab", {"0 3"}},
        {"a*a", "aaa", {"0 2"}},
        {".*b", "abab", {"0 3"}},
        {"(a*)(a)", "aaa", {"0 2", "0 1", "2 2"}},
        {"ab?c", "ac", {"0 1"}},
        {"ab?c", "abc", {"0 2"}},
        /* Groups in loops report their last iteration. */
        {"(a)*", "aaa", {"0 2", "2 2"}},
        {"(ab)*c", "ababc", {"0 4", "2 3"}},
        {"((a)b)+", "abab", {"0 3", "2 3", "2 2"}},
        {"(a|b)*abb", "aababb", {"0 5", "2 2"}},
        {"((a)|(b))+", "ab", {"0 1", "1 1", "0 0", "1 1"}},
        /* Empty, non-participating and missing groups. */
        {"(x*)b", "b", {"0 0", "0 -1"}},
        {"(x)?b", "b", {"0 0", "-1 -1"}},
        {"()", "x", {"0 -1", "0 -1"}},
        {"a", "a", {"0 0", "-1 -1", "-1 -1"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
        // A row that expects no match still asks for one variable, so that an unwanted match
        // returns a non-empty list and fails the comparison. A row may also ask for more groups
        // than its pattern has, as the last one does.
        EXPECT_EQ(Indices(c.pattern, c.text, c.expect.empty() ? 1 : c.expect.size()), c.expect);
    }
}

TEST_F(RegexpTest, MatchTextsAndNoCase) {
    // g1 belongs to a group that took no part and g3 to a group the pattern does not have; both
    // are set to an empty string instead of being left unset.
    ASSERT_EQ(Run({"regexp", "(x)?(b+)", "abbc", "m", "g1", "g2", "g3"}), QEL_OK);
    EXPECT_EQ(Result(), "1");
    EXPECT_EQ(Var("m"), "bb");
    EXPECT_EQ(Var("g1"), "");
    EXPECT_EQ(Var("g2"), "bb");
    EXPECT_EQ(Var("g3"), "");

    /* -nocase matches lowered copies; texts come from the caller's string. */
    ASSERT_EQ(Run({"regexp", "-nocase", "ABC", "xabcx", "m"}), QEL_OK);
    EXPECT_EQ(Var("m"), "abc");
    // The match is found at bytes 1 to 4 of the lowered text "xabbby", and the same offsets in
    // "xAbBBy" give "AbBB" and, for the group at 2 to 4, "bBB".
    ASSERT_EQ(Run({"regexp", "-nocase", "a(B+)", "xAbBBy", "m", "g"}), QEL_OK);
    EXPECT_EQ(Var("m"), "AbBB");
    EXPECT_EQ(Var("g"), "bBB");
    // The first -nocase command above lowered its pattern to this same "abc". Ignoring case must
    // therefore not stick to the compiled pattern, or this command would match.
    ASSERT_EQ(Run({"regexp", "abc", "xABCx"}), QEL_OK);
    EXPECT_EQ(Result(), "0");

    /* No match leaves the variables alone. */
    ASSERT_EQ(Run({"regexp", "q", "abc", "m"}), QEL_OK);
    EXPECT_EQ(Result(), "0");
    // The value still comes from the -nocase match of "a(B+)" above.
    EXPECT_EQ(Var("m"), "AbBB");

    /* "--" ends the switches, so a pattern may begin with "-". */
    ASSERT_EQ(Run({"regexp", "--", "-a", "x-a", "m"}), QEL_OK);
    EXPECT_EQ(Var("m"), "-a");
    ASSERT_EQ(Run({"regexp", "-indices", "-nocase", "--", "B", "ab", "m"}), QEL_OK);
    EXPECT_EQ(Var("m"), "1 1");
}

TEST_F(RegexpTest, CompileErrors) {
    struct Case {
        std::string pattern;
        const char *message;
    };
    // A "]" directly after "[" or "[^" is a member of the set, so "[]" and "[^]" have nothing left
    // to close them. In "[a-c-b]" the second "-" starts another range at c, which would run
    // backwards to b; "[a-c-e]" in the matching table is accepted for the same reason, as a-c
    // followed by c-e.
    std::vector<Case> cases = {
        {"(a|)*", "*+ operand could be empty"},
        {"(a*)+", "*+ operand could be empty"},
        {"(a?)*", "*+ operand could be empty"},
        {"^*", "*+ operand could be empty"},
        {"a**", "nested *?+"},
        {"a+?", "nested *?+"},
        {"(ab)??", "nested *?+"},
        {"*a", "?+* follows nothing"},
        {"a|+b", "?+* follows nothing"},
        {"(?a)", "?+* follows nothing"},
        {"a\\", "trailing \\"},
        {"(a", "unmatched ()"},
        {"a(", "unmatched ()"},
        {"((a)", "unmatched ()"},
        {"a)", "unmatched ()"},
        {"a|b)", "unmatched ()"},
        {"[a", "unmatched []"},
        {"[]", "unmatched []"},
        {"[^]", "unmatched []"},
        {"[b-a]", "invalid [] range"},
        {"[a-c-b]", "invalid [] range"},
    };
    /* Twenty groups are one too many. */
    std::string groups;
    for (int i = 0; i < 20; ++i) {
        groups += "(a)";
    }
    cases.push_back({groups, "too many ()"});
    for (auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        // The text "x" plays no part: a pattern that does not compile stops the command before
        // matching.
        EXPECT_EQ(Run({"regexp", "--", c.pattern, "x"}), QEL_ERROR);
        EXPECT_EQ(Result(), std::string("couldn't compile regular expression pattern: ") + c.message);
    }

    /* Nineteen groups are fine. */
    groups.resize(19 * 3);
    std::vector<std::string> words = {"regexp", "-indices", groups, std::string(19, 'a')};
    // Twenty variables for nineteen groups, because g0 takes the whole match. Each group consumes
    // one letter, so g19 holds the nineteenth, at index 18.
    for (int i = 0; i <= 19; ++i) {
        words.push_back("g" + std::to_string(i));
    }
    ASSERT_EQ(Run(words), QEL_OK) << Result();
    EXPECT_EQ(Var("g19"), "18 18");

    /* A null pattern. */
    EXPECT_EQ(QelRegComp(nullptr), nullptr);
    // The engine keeps its message in a place of its own, read by QelGetRegError;
    // Qel_RegExpCompile copies it into the interpreter's result behind a fixed prefix.
    EXPECT_STREQ(QelGetRegError(), "NULL argument");
    // The result still holds the "1" of the match above and is cleared, so that the next check
    // sees only the new message.
    Qel_ResetResult(interp);
    EXPECT_EQ(Qel_RegExpCompile(interp, nullptr), nullptr);
    EXPECT_EQ(Result(), "couldn't compile regular expression pattern: NULL argument");
}

TEST_F(RegexpTest, ProgramSizeLimit) {
    /* magic + BRANCH + EXACTLY(3 + length + NUL) + END = length + 11 bytes. */
    std::string fits(32766 - 11, 'a');
    // 32755 letters make a program of 32766 bytes, the largest accepted; one letter more makes
    // 32767 and is refused.
    Qel_RegExp re = QelRegComp(fits.c_str());
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(QelRegExec(re, (fits + "!").c_str(), nullptr), 1);
    // A program from QelRegComp belongs to the caller, who must free it. One from
    // Qel_RegExpCompile stays in the interpreter's cache and is not freed by these tests.
    Qel_Free(reinterpret_cast<char *>(re));
    EXPECT_EQ(QelRegComp((fits + "a").c_str()), nullptr);
    EXPECT_STREQ(QelGetRegError(), "regexp too big");

    /* Each [a-z] is a 3-byte node, 26 members and a NUL: 7 + 30 n bytes. */
    std::string sets;
    // 1091 sets need 7 + 30 * 1091 = 32737 bytes. One more set gives 32767, one byte over the same
    // limit, so this checks the limit for sets as well as for literals.
    for (int i = 0; i < 1091; ++i) {
        sets += "[a-z]";
    }
    re = QelRegComp(sets.c_str());
    ASSERT_NE(re, nullptr);
    Qel_Free(reinterpret_cast<char *>(re));
    EXPECT_EQ(QelRegComp((sets + "[a-z]").c_str()), nullptr);
    EXPECT_STREQ(QelGetRegError(), "regexp too big");

    /* A syntax error anywhere wins over the size. */
    EXPECT_EQ(QelRegComp((fits + "aaaa(").c_str()), nullptr);
    EXPECT_STREQ(QelGetRegError(), "unmatched ()");
}

/* ------------------------------------------------------------------------
 * regsub.
 */

TEST_F(RegexpTest, Substitution) {
    // With -all, an empty match inserts the replacement and then copies one byte, which keeps the
    // scan moving. For "b*" on "abc": empty at 0 gives "-a", the "b" becomes "-", and empty before
    // "c" gives "-c", so "-a--c" with count 3. The scan stops once the last byte is copied, which
    // is why "x*" adds nothing at the end, while "x*$" finds its only match there. "^" holds only
    // at the start of the whole string, so "^a" replaces one letter of "aaa".
    struct {
        std::vector<std::string> args; /* Switches, exp, string, subSpec. */
        const char *result;
        const char *count;
    } cases[] = {
        {{"-all", "^a", "aaa", "X"}, "Xaa", "1"},
        {{"-all", "x*", "abc", "-"}, "-a-b-c", "3"},
        {{"-all", "b*", "abc", "-"}, "-a--c", "3"},
        {{"-all", "", "ab", "-"}, "-a-b", "2"},
        {{"-all", "x*$", "abc", "-"}, "abc-", "1"},
        {{"a", "abc", "[\\&]"}, "[&]bc", "1"},
        {{"(b)", "abc", "<\\1\\\\>"}, "a<b\\>c", "1"},
        {{"b", "abc", "\\0&"}, "abbc", "1"},
        {{"-all", "a|b", "abcab", "<&>"}, "<a><b>c<a><b>", "4"},
        {{"(a)(x)?", "ab", "[\\2]"}, "[]b", "1"},
        {{"-all", "(a)(b)?", "aab", "[\\1\\2\\3]"}, "[a][ab]", "2"},
        {{"a", "a", "\\n\\x"}, "\\n\\x", "1"},
        {{"a", "a", "x\\"}, "x\\", "1"},
        {{"-all", "a", "banana", "o"}, "bonono", "3"},
        {{"a", "banana", "o"}, "bonana", "1"},
        {{"x", "abc", "y"}, "abc", "0"},
        {{"a", "", "X"}, "", "0"},
        {{"--", "-a", "x-a", "b"}, "xb", "1"},
        {{"-nocase", "B", "aBc", "<&>"}, "a<B>c", "1"},
        {{"-nocase", "-all", "A", "aAbA", "x"}, "xxbx", "3"},
    };
    for (auto &c : cases) {
        std::vector<std::string> words = {"regsub"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        words.push_back("r");
        SCOPED_TRACE(testing::PrintToString(words));
        ASSERT_EQ(Run(words), QEL_OK) << Result();
        EXPECT_EQ(Result(), c.count);
        // The variable is shared by the rows, so a row with count 0 also shows that it is written
        // without a match: "abc" must replace the "bonana" left by the row before.
        EXPECT_EQ(Var("r"), c.result);
    }
}

TEST_F(RegexpTest, ArgumentAndVariableErrors) {
    const std::string regexpUsage =
        "wrong # args: should be \"regexp ?switches? exp string ?matchVar? "
        "?subMatchVar subMatchVar ...?\"";
    const std::string regsubUsage =
        "wrong # args: should be \"regsub ?switches? exp string subSpec varName\"";
    // Arguments are counted after the switches, so "-nocase a" is one argument short. Switches
    // must be spelled in full, a lone "-" counts as a bad switch, and each command refuses the
    // switch that belongs only to the other one.
    struct {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"regexp"}, regexpUsage},
        {{"regexp", "a"}, regexpUsage},
        {{"regexp", "-nocase", "a"}, regexpUsage},
        {{"regexp", "--"}, regexpUsage},
        {{"regexp", "-foo", "a", "b"}, "bad switch \"-foo\": must be -indices, -nocase, or --"},
        {{"regexp", "-nocas", "a", "b"}, "bad switch \"-nocas\": must be -indices, -nocase, or --"},
        {{"regexp", "-", "a", "b"}, "bad switch \"-\": must be -indices, -nocase, or --"},
        {{"regexp", "-all", "a", "b"}, "bad switch \"-all\": must be -indices, -nocase, or --"},
        {{"regsub", "a", "b", "c"}, regsubUsage},
        {{"regsub", "a", "b", "c", "d", "e"}, regsubUsage},
        {{"regsub", "-all", "--", "a", "b", "c"}, regsubUsage},
        {{"regsub", "-indices", "a", "b", "c", "d"},
         "bad switch \"-indices\": must be -all, -nocase, or --"},
        {{"regsub", "(", "b", "c", "d"}, "couldn't compile regular expression pattern: unmatched ()"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(Run(c.words), QEL_ERROR);
        EXPECT_EQ(Result(), c.message);
    }

    /* A variable that cannot be set stops the command; earlier ones stay set. */
    ASSERT_NE(Qel_SetVar(interp, "arr(x)", "1", 0), nullptr);
    EXPECT_EQ(Run({"regexp", "(a)(b)", "ab", "m", "arr", "g"}), QEL_ERROR);
    EXPECT_EQ(Result(), "couldn't set variable \"arr\"");
    EXPECT_EQ(Var("m"), "ab");
    // Variables are written from left to right, so g, which comes after the failing arr, was never
    // reached.
    EXPECT_EQ(Var("g"), "<unset>");
    EXPECT_EQ(Run({"regsub", "a", "a", "b", "arr"}), QEL_ERROR);
    EXPECT_EQ(Result(), "couldn't set variable \"arr\"");
    /* Array elements are fine. */
    ASSERT_EQ(Run({"regsub", "a", "a", "b", "arr(y)"}), QEL_OK);
    EXPECT_EQ(Var("arr(y)"), "b");
}

/*
 * A write trace that runs regexp with five other patterns evicts the
 * pattern of the running command from the cache; the remaining variables
 * still get the first command's groups.
 */
char *EvictingTrace(Qel_ClientData data, Qel_Interp *interp, const char *, const char *, int) {
    // The counter belongs to the test and is advanced here, so each pass uses a new pattern,
    // "(z0)" to "(z5)", and none can be found in the cache. Five new patterns are enough to push
    // the running command's pattern out of the five slots; the sixth goes one beyond that.
    auto *count = static_cast<int *>(data);
    for (int i = 0; i < 6; ++i) {
        std::string pattern = "(z" + std::to_string((*count)++) + ")";
        const char *argv[] = {"regexp", pattern.c_str(), "zzz", "junk", nullptr};
        QelInvoke(interp, 4, argv, 0);
    }
    return nullptr;
}

TEST_F(RegexpTest, TracesThatEvictThePatternDoNotDisturbTheCommand) {
    int count = 0;
    // The trace sits on m, which is written first, so g1 to g3 are filled in after the pattern has
    // left the cache.
    ASSERT_EQ(Qel_TraceVar(interp, "m", QEL_WRITES, EvictingTrace, &count), QEL_OK);
    ASSERT_EQ(Run({"regexp", "(a)(b)(c)", "xabc", "m", "g1", "g2", "g3"}), QEL_OK);
    // The nested commands find no match in "zzz", yet the outer command must still report its own
    // 1.
    EXPECT_EQ(Result(), "1");
    // Exactly six patterns show that the trace ran once. Had it not run, the checks of the groups
    // would prove nothing about eviction.
    EXPECT_EQ(count, 6);
    EXPECT_EQ(Var("m"), "abc");
    EXPECT_EQ(Var("g1"), "a");
    EXPECT_EQ(Var("g3"), "c");
}

/* ------------------------------------------------------------------------
 * The cache of compiled patterns.
 */

class RegexpCacheTest : public RegexpTest {
  protected:
    // Lists the slots from the front. A negative length marks a free slot, shown as "-"; for a
    // used slot the length decides how much of the pattern text is read.
    std::vector<std::string> Cached() {
        std::vector<std::string> out;
        for (int i = 0; i < NUM_REGEXPS; ++i) {
            int n = iPtr()->patLengths[i];
            out.push_back(n < 0 ? "-" : std::string(iPtr()->patterns[i], static_cast<size_t>(n)));
        }
        return out;
    }
};

TEST_F(RegexpCacheTest, MostRecentFirstFiveSlots) {
    EXPECT_EQ(Cached(), (std::vector<std::string>{"-", "-", "-", "-", "-"}));
    Qel_RegExp p[6];
    const char *names[] = {"p0", "p1", "p2", "p3", "p4", "p5"};
    // Five patterns fill the cache without evicting anything, and as each new one goes to the
    // front, the order comes out reversed.
    for (int i = 0; i < 5; ++i) {
        p[i] = Qel_RegExpCompile(interp, names[i]);
        ASSERT_NE(p[i], nullptr);
    }
    EXPECT_EQ(Cached(), (std::vector<std::string>{"p4", "p3", "p2", "p1", "p0"}));

    /* A hit returns the same compiled pattern and moves it to the front. */
    EXPECT_EQ(Qel_RegExpCompile(interp, "p1"), p[1]);
    // p1 moves from the fourth slot to the front, so p4, p3 and p2 each shift back by one, while
    // p0 behind it stays where it was.
    EXPECT_EQ(Cached(), (std::vector<std::string>{"p1", "p4", "p3", "p2", "p0"}));
    EXPECT_EQ(iPtr()->regexps[0], static_cast<void *>(p[1]));
    // A hit on the front slot must leave the order unchanged.
    EXPECT_EQ(Qel_RegExpCompile(interp, "p1"), p[1]);
    EXPECT_EQ(Cached(), (std::vector<std::string>{"p1", "p4", "p3", "p2", "p0"}));

    /* A failed compile leaves the cache as it was. */
    Qel_ResetResult(interp);
    EXPECT_EQ(Qel_RegExpCompile(interp, "p("), nullptr);
    EXPECT_EQ(Cached(), (std::vector<std::string>{"p1", "p4", "p3", "p2", "p0"}));

    /* A sixth pattern evicts the least recently used; using it again recompiles it. */
    p[5] = Qel_RegExpCompile(interp, "p5");
    EXPECT_EQ(Cached(), (std::vector<std::string>{"p5", "p1", "p4", "p3", "p2"}));
    // Compared with null only, not with p[0]: that program has been evicted, and a new one may
    // happen to get the same address. Compiling p0 again in turn pushes out p2, the last in the
    // list.
    ASSERT_NE(Qel_RegExpCompile(interp, "p0"), nullptr);
    EXPECT_EQ(Cached(), (std::vector<std::string>{"p0", "p5", "p1", "p4", "p3"}));
    EXPECT_EQ(Qel_RegExpMatch(interp, "xp0", "p0"), 1);
}

TEST_F(RegexpCacheTest, KeyedByTheWholeText) {
    // "ab" and "ba" have the same length, and "ab" is the beginning of "abc". A lookup that
    // compared only lengths, or only a prefix, would return the wrong program for one of them.
    Qel_RegExp ab = Qel_RegExpCompile(interp, "ab");
    Qel_RegExp ba = Qel_RegExpCompile(interp, "ba");
    Qel_RegExp abc = Qel_RegExpCompile(interp, "abc");
    EXPECT_NE(ab, ba);
    EXPECT_NE(ab, abc);
    EXPECT_EQ(Cached(), (std::vector<std::string>{"abc", "ba", "ab", "-", "-"}));
    EXPECT_EQ(Qel_RegExpCompile(interp, "ab"), ab);

    /* The commands cache what they compile: -nocase the lowered pattern. */
    ASSERT_EQ(Run({"regexp", "-nocase", "XYZ", "xyz"}), QEL_OK);
    EXPECT_EQ(Cached()[0], "xyz");
    // "XYZ" gets an entry separate from the lowered "xyz", because here the pattern is compiled as
    // given.
    EXPECT_EQ(Qel_RegExpMatch(interp, "aXYZ", "XYZ"), 1);
    EXPECT_EQ(Cached()[0], "XYZ");
}

/* ------------------------------------------------------------------------
 * The engine's C interface.
 */

TEST_F(RegexpTest, EngineInterface) {
    Qel_RegExp re = Qel_RegExpCompile(interp, "(b)(c)?");
    ASSERT_NE(re, nullptr);
    const char *text = "abd";
    // The first text is where the search starts, the second is where "^" holds. The match is
    // recorded in the program itself, so the ranges read below are those of the latest search.
    ASSERT_EQ(Qel_RegExpExec(interp, re, text, text), 1);
    const char *s, *e;
    Qel_RegExpRange(re, 0, &s, &e);
    EXPECT_EQ(s, text + 1);
    // The end pointer is one past the last byte, unlike the inclusive pairs of -indices: "b" at
    // index 1 is text + 1 to text + 2 here and "1 1" there.
    EXPECT_EQ(e, text + 2);
    // Group 2 exists but took no part, which is reported as two null pointers.
    Qel_RegExpRange(re, 2, &s, &e);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(e, nullptr);
    // Indices outside the range of groups, a negative one included, give null pointers as well.
    for (int index : {20, 21, -1}) {
        Qel_RegExpRange(re, index, &s, &e);
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(e, nullptr);
    }

    /* "^" holds only at the start that is passed, not at the searched string. */
    re = Qel_RegExpCompile(interp, "^b");
    EXPECT_EQ(Qel_RegExpExec(interp, re, text + 1, text), 0);
    EXPECT_EQ(Qel_RegExpExec(interp, re, text + 1, text + 1), 1);

    EXPECT_EQ(Qel_RegExpMatch(interp, "xay", "a"), 1);
    EXPECT_EQ(Qel_RegExpMatch(interp, "xay", "b"), 0);
    Qel_ResetResult(interp);
    // -1 tells a pattern that does not compile from a plain miss, which is 0.
    EXPECT_EQ(Qel_RegExpMatch(interp, "xay", "(a"), -1);
    EXPECT_EQ(Result(), "couldn't compile regular expression pattern: unmatched ()");

    EXPECT_EQ(QelRegExec(nullptr, "a", "a"), 0);
    EXPECT_STREQ(QelGetRegError(), "NULL parameter");
    // A null message clears the stored error. QelRegExec returns 0 for an error and for a miss
    // alike, so callers clear the message first and look at it afterwards, as
    // CompareWithRecursiveWalk does.
    QelRegError(nullptr);
    EXPECT_EQ(QelGetRegError(), nullptr);

    /* A damaged program is refused before it runs. */
    Qel_RegExp own = QelRegComp("a");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(QelRegExec(own, nullptr, "a"), 0);
    EXPECT_STREQ(QelGetRegError(), "NULL parameter");
    // The first byte is the magic number, checked before a match. Qel_RegExpExec turns the failure
    // into -1 and a message in the interpreter's result.
    own->program[0] = 0;
    EXPECT_EQ(Qel_RegExpExec(interp, own, "a", "a"), -1);
    EXPECT_EQ(Result(), "error while matching regular expression: corrupted program");
    Qel_Free(reinterpret_cast<char *>(own));
}

TEST(RegexpHints, FirstCharAnchorAndRequiredLiteral) {
    // Zero, false and null mean that there is no such hint. In "x*ab(c)*de" the candidates "ab"
    // and "de" are both two bytes long and the later one is kept; in "x?abc(d)*de" the three bytes
    // of "abc" beat "de".
    struct {
        const char *pattern;
        char firstChar;
        bool anchored;
        const char *mustHave;
    } cases[] = {
        {"abc", 'a', false, nullptr},
        {"^ab", 0, true, nullptr},
        {"a*bc", 0, false, "bc"},
        {"x*ab(c)*de", 0, false, "de"},   /* the later of equal lengths */
        {"x?abc(d)*de", 0, false, "abc"},
        {"a*bcd|x", 0, false, nullptr},   /* two alternatives: no hints */
        {"(ab)+c", 0, false, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        Qel_RegExp re = QelRegComp(c.pattern);
        ASSERT_NE(re, nullptr);
        EXPECT_EQ(re->firstChar, c.firstChar);
        EXPECT_EQ(re->anchored != 0, c.anchored);
        if (c.mustHave == nullptr) {
            EXPECT_EQ(re->mustHave, nullptr);
        } else {
            ASSERT_NE(re->mustHave, nullptr);
            // The required literal is read by its length, without relying on a NUL right after it.
            EXPECT_EQ(std::string(re->mustHave, static_cast<size_t>(re->mustLength)), c.mustHave);
        }
        Qel_Free(reinterpret_cast<char *>(re));
    }
}

/* ------------------------------------------------------------------------
 * Japanese characters.  Shift-JIS second bytes can equal "\", "[", "]",
 * "^" or "|" and ASCII letters; none of them is syntax or folded.
 */

const std::string kData = "\x83\x66\x81\x5b\x83\x5e";  /* データ: ー is 81 5B ("[") */
const std::string kHyo = "\x95\x5c";                    /* 表: second byte "\" */
const std::string kSo = "\x83\x5c";                     /* ソ */
const std::string kDash = "\x81\x5d";                   /* ‐: second byte "]" */
// This character and the next share their first byte and have the second bytes 41 and 61, "A" and
// "a". Lowering byte by byte would turn one into the other.
const std::string kA = "\x83\x41";                      /* ア: second byte "A" */
const std::string kSmallYa = "\x83\x61";                /* ャ: second byte "a" */

// Sets the global kanji switch for one scope. The destructor puts the old value back even when a
// failed ASSERT leaves the test early, so later tests do not inherit the setting.
class KanjiScan {
  public:
    // The old value is saved in the initializer, before the body overwrites the global.
    explicit KanjiScan(int on) : saved_(globalDoKanjiScan) { globalDoKanjiScan = on; }
    ~KanjiScan() { globalDoKanjiScan = saved_; }

  private:
    int saved_;
};

TEST_F(RegexpTest, JapaneseCharactersInPatterns) {
    // Indices count bytes, not characters: three characters of two bytes each after the "x" are 1
    // to 6.
    EXPECT_EQ(Indices(kData, "x" + kData + "y", 1), (std::vector<std::string>{"1 6"}));
    EXPECT_EQ(Indices(kHyo, "a" + kHyo, 1), (std::vector<std::string>{"1 2"}));
    EXPECT_EQ(Indices("(" + kHyo + ")", kHyo, 2), (std::vector<std::string>{"0 1", "0 1"}));
    /* An operator after a character applies to the whole character. */
    EXPECT_EQ(Indices(kSo + "+", kSo + kSo + "x", 1), (std::vector<std::string>{"0 3"}));
    // "a" is byte 0, the two repeated characters are bytes 1 to 4 and "b" is byte 5. If "*"
    // applied to the second byte alone, the second character could not match.
    EXPECT_EQ(Indices("a" + kSo + "*b", "a" + kSo + kSo + "b", 1),
              (std::vector<std::string>{"0 5"}));
    /* "\" before a character takes it literally. */
    EXPECT_EQ(Indices("\\" + kHyo + "x", kHyo + "x", 1), (std::vector<std::string>{"0 2"}));
    /* A "]" second byte does not close a set. */
    EXPECT_EQ(Indices("[" + kDash + "a]+", "xa" + kDash + "ay", 1),
              (std::vector<std::string>{"1 4"}));
    /* -nocase lowers ASCII letters only, never a second byte. */
    ASSERT_EQ(Run({"regexp", "-nocase", kA, kSmallYa}), QEL_OK);
    EXPECT_EQ(Result(), "0");
    ASSERT_EQ(Run({"regexp", "-nocase", kA + "B", "x" + kA + "b", "m"}), QEL_OK);
    EXPECT_EQ(Var("m"), kA + "b");
    /* A replacement's second byte "\" is no escape. */
    ASSERT_EQ(Run({"regsub", "(a)", "a", kHyo + "1", "r"}), QEL_OK);
    EXPECT_EQ(Var("r"), kHyo + "1");

    /* With kanji scanning off every byte is syntax, also for cached patterns. */
    ASSERT_EQ(Run({"regexp", kHyo, kHyo}), QEL_OK);
    EXPECT_EQ(Result(), "1");
    // Scanning stays off until the end of the test. The pattern has just been compiled with
    // scanning on, so a lookup that ignored the setting would return that program instead of the
    // error expected next.
    KanjiScan off(0);
    EXPECT_EQ(Run({"regexp", kHyo, "x"}), QEL_ERROR);
    EXPECT_EQ(Result(), "couldn't compile regular expression pattern: trailing \\");
    EXPECT_EQ(Run({"regexp", kData, "x"}), QEL_ERROR);
    EXPECT_EQ(Result(), "couldn't compile regular expression pattern: unmatched []");
    ASSERT_EQ(Run({"regsub", "(a)", "a", kHyo + "1", "r"}), QEL_OK);
    // Byte by byte the replacement is 95 followed by "\1", so the first byte is copied and the
    // group's "a" inserted. The same command with scanning on kept all three bytes.
    EXPECT_EQ(Var("r"), "\x95" "a");
}

/* ------------------------------------------------------------------------
 * Hostile inputs: long texts cannot exhaust the C stack and exponential
 * backtracking is cut short, with the same results.
 */

TEST_F(RegexpTest, LongTextsAndDeepMatches) {
    // Ten megabytes hold 5242880 pairs, one loop iteration each; a matcher that used a stack frame
    // per iteration would run out of stack.
    std::string ab;
    ab.reserve(10 << 20);
    // The length grows by two and lands exactly on the even limit, so the text ends in a complete
    // "ab" and "$" can hold after the last iteration.
    while (ab.size() < (10u << 20)) {
        ab += "ab";
    }
    double t = Seconds([&] {
        ASSERT_EQ(Run({"regexp", "-indices", "(ab)+$", ab, "m", "g"}), QEL_OK);
    });
    EXPECT_EQ(Result(), "1");
    EXPECT_EQ(Var("m"), "0 " + std::to_string(ab.size() - 1));
    EXPECT_EQ(Var("g"), std::to_string(ab.size() - 2) + " " + std::to_string(ab.size() - 1));
    EXPECT_LT(t, 10 * kSlowdown);

    /* (a|b)*c over a megabyte that ends in c, and one where c comes too late. */
    std::string text(1 << 20, 'a');
    // Puts a "b" at 1, 4, 7 and so on, so that the loop has to use both of its alternatives.
    for (size_t i = 1; i < text.size(); i += 3) {
        text[i] = 'b';
    }
    t = Seconds([&] {
        ASSERT_EQ(Run({"regexp", "-indices", "(a|b)*c", text + "c", "m", "g"}), QEL_OK);
        EXPECT_EQ(Var("m"), "0 " + std::to_string(text.size()));
        EXPECT_EQ(Var("g"), std::to_string(text.size() - 1) + " " +
                                std::to_string(text.size() - 1));
        // The "x" stops the loop from each start before it, so the match is the final "c" alone,
        // with no iterations. Trying a million starts that each walk up to a million bytes would
        // take far longer than the limit.
        ASSERT_EQ(Run({"regexp", "-indices", "(a|b)*c", text + "xc", "m"}), QEL_OK);
        EXPECT_EQ(Var("m"), std::to_string(text.size() + 1) + " " +
                                std::to_string(text.size() + 1));
        ASSERT_EQ(Run({"regexp", "(a|b)*c", text}), QEL_OK);
        EXPECT_EQ(Result(), "0");
    });
    EXPECT_LT(t, 10 * kSlowdown);
}

TEST_F(RegexpTest, ExponentialBacktrackingEnds) {
    // These patterns can divide a run of equal letters in a number of ways that grows
    // exponentially with its length. The answers need care: "(a|a)*b" matches the lone "b" after
    // "c" with no iterations, while "((a+)+)+b" needs an "a" directly before "b" and fails. In the
    // last row the only "y" is at the start, but "$" wants it at the end.
    struct {
        std::string pattern;
        std::string text;
        const char *expect;
    } cases[] = {
        {"(x+x+)+y", std::string(5000, 'x'), "0"},
        {"(x+x+)+y", std::string(5000, 'x') + "zy", "0"},
        {"(x+x+)+y", std::string(5000, 'x') + "y", "1"},
        {"(a|aa)+b", std::string(5000, 'a'), "0"},
        {"(a|a)*b", std::string(5000, 'a') + "cb", "1"},
        {"((a+)+)+b", std::string(5000, 'a') + "cb", "0"},
        {".*.*.*.*y", std::string(5000, 'a') + "y", "1"},
        {".*.*.*.*y$", "y" + std::string(5000, 'a'), "0"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.pattern + " on " + std::to_string(c.text.size()) + " bytes");
        double t = Seconds([&] { ASSERT_EQ(Run({"regexp", c.pattern, c.text}), QEL_OK); });
        EXPECT_EQ(Result(), c.expect);
        // The limit applies to each row separately, so one slow pattern cannot hide behind fast
        // ones.
        EXPECT_LT(t, 1.0 * kSlowdown);
    }
}

TEST_F(RegexpTest, ManyMatchesInOneSubstitution) {
    std::string text;
    for (int i = 0; i < 100000; ++i) {
        text += "ab";
    }
    // With this many matches, work that went over the whole text or the whole output again for
    // each match would exceed the limit.
    double t = Seconds([&] {
        ASSERT_EQ(Run({"regsub", "-all", "a", text, "<&>", "r"}), QEL_OK);
        EXPECT_EQ(Result(), "100000");
        EXPECT_EQ(Var("r").substr(0, 8), "<a>b<a>b");
        ASSERT_EQ(Run({"regsub", "-all", "x*", text, "-", "r"}), QEL_OK);
        EXPECT_EQ(Result(), "200000");
        // "x*" matches empty before each of the 200000 bytes, so each byte gets a "-" in front of
        // it and the length doubles.
        EXPECT_EQ(Var("r").size(), 400000u);
    });
    EXPECT_LT(t, 5 * kSlowdown);
}

TEST_F(RegexpTest, SubstitutionOutputIsBounded) {
    // The tuning is global, so it is saved here and put back at the end for the tests that follow.
    QelRegTuning saved = qelRegTuning;
    qelRegTuning.maxSubstituted = 1000;
    // 100 matches of 10 bytes give exactly 1000, which is still allowed.
    ASSERT_EQ(Run({"regsub", "-all", "a", std::string(100, 'a'), std::string(10, 'b'), "r"}),
              QEL_OK);
    EXPECT_EQ(Var("r"), std::string(1000, 'b'));
    // The empty pattern keeps the letters as well: 100 * (10 + 1) = 1100 bytes, over the limit.
    EXPECT_EQ(Run({"regsub", "-all", "", std::string(100, 'a'), std::string(10, 'b'), "r"}),
              QEL_ERROR);
    EXPECT_EQ(Result(), "substituted string too long");
    // The failed command left the variable with the value of the successful one before it.
    EXPECT_EQ(Var("r"), std::string(1000, 'b'));
    // Nothing matches here, but the unchanged text is itself 1001 bytes long, and the limit covers
    // copied text too.
    EXPECT_EQ(Run({"regsub", "x", std::string(1001, 'a'), "y", "r"}), QEL_ERROR);
    EXPECT_EQ(Result(), "substituted string too long");
    qelRegTuning = saved;
}

/* ------------------------------------------------------------------------
 * The matcher against a plain recursive walk of the same program, written
 * from the rules: first alternative wins, repeats give back one byte at a
 * time, groups are recorded on the way back when their slot is empty, and
 * every position is tried in order.
 */

class RecursiveMatcher {
  public:
    // Keeps both pointers without copying, so the program and the text must outlive the matcher.
    // bol is the only place where "^" holds and may lie before the string that is searched.
    RecursiveMatcher(const Qel_RegExp_ *re, const char *bol) : re_(re), bol_(bol) {}

    // Tries each start from left to right and stops at the first success. The loop tests the byte
    // after trying it, so the position of the closing NUL is tried too; without that, "$" on "abc"
    // would find nothing.
    bool Exec(const char *string) {
        const char *s = string;
        do {
            // Match writes a slot only while it is null, and the arrays have no initial values, so
            // they must be cleared first.
            for (int i = 0; i < QEL_NSUBEXP; ++i) {
                start[i] = end[i] = nullptr;
            }
            // The program's first byte is the magic number; the nodes begin after it.
            if (Match(re_->program + 1, s)) {
                start[0] = s;
                end[0] = matchEnd_;
                return true;
            }
        } while (*s++ != '\0');
        return false;
    }

    const char *start[QEL_NSUBEXP];
    const char *end[QEL_NSUBEXP];

  private:
    // Returns true only if everything from node to the end of the program matches at pos. Nodes
    // with a single way on are handled by the loop, and a recursive call is made where there is a
    // choice or a group to record. A true result is therefore final, and no caller has to undo
    // anything.
    bool Match(const unsigned char *node, const char *pos) {
        for (; node != nullptr; node = RegNext(node)) {
            int op = node[0];
            switch (op) {
            case REG_END:
                matchEnd_ = pos;
                return true;
            case REG_BOL:
                if (pos != bol_) return false;
                break;
            case REG_EOL:
                if (*pos != '\0') return false;
                break;
            case REG_ANY:
                if (*pos == '\0') return false;
                ++pos;
                break;
            case REG_EXACTLY: {
                // strncmp stops at the text's NUL, so a text shorter than the literal compares
                // unequal and is not read past its end.
                size_t n = static_cast<size_t>(RegLiteralLength(node));
                if (std::strncmp(RegLiteral(node), pos, n) != 0) return false;
                pos += n;
                break;
            }
            case REG_ANYOF:
            case REG_ANYBUT:
                // Sets and negated sets share one test without inverting it, so the stored set
                // must list the bytes that are accepted in both cases. The NUL is refused first,
                // as "[^a]" must not match the end of the text.
                if (*pos == '\0' || !RegInSet(RegSet(re_, node), static_cast<unsigned char>(*pos)))
                    return false;
                ++pos;
                break;
            // These consume nothing; they matter only for where RegNext leads from them.
            case REG_NOTHING:
            case REG_BACK:
                break;
            case REG_BRANCH: {
                const unsigned char *next = RegNext(node);
                // With a single alternative there is no choice, and its operand chain leads on to
                // the rest of the program.
                if (next == nullptr || next[0] != REG_BRANCH) {
                    return Match(RegOperand(node), pos);
                }
                // Each alternative is tried together with all that follows it, in order, so for
                // "a|ab" on "ab" the first one succeeds and the longer one is never tried.
                for (const unsigned char *b = node; b != nullptr && b[0] == REG_BRANCH;
                     b = RegNext(b)) {
                    if (Match(RegOperand(b), pos)) return true;
                }
                return false;
            }
            case REG_STAR:
            case REG_PLUS: {
                const unsigned char *operand = RegOperand(node);
                const unsigned char *next = RegNext(node);
                // If a literal follows, its first byte must come next, so other positions can be
                // skipped without trying them. This saves time and does not change the result; 0
                // means that nothing is known.
                int nextch = next != nullptr && next[0] == REG_EXACTLY ? RegLiteral(next)[0] : 0;
                long count = 0;
                while (pos[count] != '\0' && OneMatches(operand, pos + count)) ++count;
                // Starts from the longest run and gives back one byte at a time, down to one for
                // "+" and none for "*". For "a*ab" on "aaab" the count starts at 3, where "b" is
                // not the wanted "a"; at 2 the rest "ab" fits and the match is 0 to 3.
                for (long min = op == REG_PLUS; count >= min; --count) {
                    if ((nextch == 0 || pos[count] == nextch) && Match(next, pos + count))
                        return true;
                }
                return false;
            }
            default: {
                // The group number is part of the node code: codes below REG_CLOSE open group op -
                // REG_OPEN, the others close group op - REG_CLOSE.
                bool open = op < REG_CLOSE;
                int n = open ? op - REG_OPEN : op - REG_CLOSE;
                if (!Match(RegNext(node), pos)) return false;
                const char *&slot = open ? start[n] : end[n];
                // The slot is filled after the rest has matched, so the deepest call, the last
                // iteration, writes first and earlier ones find the slot taken. For "(a)*" on
                // "aaa" this leaves the group at byte 2.
                if (slot == nullptr) slot = pos;
                return true;
            }
            }
        }
        return false;
    }

    // Tests one byte for a repeat. The caller has already ruled out the NUL, so REG_ANY needs no
    // check, and a repeated literal is compared by its first byte only.
    bool OneMatches(const unsigned char *operand, const char *pos) {
        switch (operand[0]) {
        case REG_ANY: return true;
        case REG_EXACTLY: return *pos == RegLiteral(operand)[0];
        default: return RegInSet(RegSet(re_, operand), static_cast<unsigned char>(*pos));
        }
    }

    const Qel_RegExp_ *re_;
    const char *bol_;
    // Set when REG_END is reached and meaningful only after Match has returned true.
    const char *matchEnd_ = nullptr;
};

// Builds a pattern from nested groups, simple atoms and operators. The result need not compile: it
// may contain "^*" or a repeat of a group that can be empty, and the caller skips those.
std::string RandomPattern(std::mt19937 &rng, int depth) {
    static const char *atoms[] = {"a", "b", "ab", "ba", ".", "[ab]", "[^a]", "^", "$", "c"};
    static const char *ops[] = {"", "", "", "*", "+", "?"};
    std::string out;
    // One pattern in four gets two or three alternatives, the others a single one.
    int branches = rng() % 4 == 0 ? 2 + static_cast<int>(rng() % 2) : 1;
    for (int b = 0; b < branches; ++b) {
        if (b > 0) out += "|";
        // Zero pieces are allowed, so that empty alternatives and empty groups occur as well.
        int pieces = static_cast<int>(rng() % 4);
        for (int p = 0; p < pieces; ++p) {
            // Groups are made only at depths 0 to 2, which ends the recursion after at most three
            // nested levels.
            if (depth < 3 && rng() % 3 == 0) {
                out += "(" + RandomPattern(rng, depth + 1) + ")";
            } else {
                out += atoms[rng() % std::size(atoms)];
            }
            // Three of the six entries are empty, so about half of the pieces carry no operator.
            out += ops[rng() % std::size(ops)];
        }
    }
    return out;
}

void CompareWithRecursiveWalk(uint32_t seed, int patterns) {
    // The generator starts from a fixed seed, so a failing pattern and text come up again in the
    // next run.
    std::mt19937 rng(seed);
    int compared = 0;
    for (int i = 0; i < patterns; ++i) {
        std::string pattern = RandomPattern(rng, 0);
        Qel_RegExp re = QelRegComp(pattern.c_str());
        if (re == nullptr) {
            continue;
        }
        for (int t = 0; t < 12; ++t) {
            std::string text;
            for (int n = static_cast<int>(rng() % 11); n > 0; --n) {
                text += "abc"[rng() % 3];
            }
            SCOPED_TRACE(pattern + " on " + text);
            const char *s = text.c_str();
            /* Also search from the middle of the text, with "^" at its start. */
            const char *from = s + (text.empty() ? 0 : rng() % (text.size() + 1));
            // The walk gets the start of the text for "^" but searches from the chosen position,
            // just as QelRegExec does below.
            RecursiveMatcher ref(re, s);
            bool expect = ref.Exec(from);
            QelRegError(nullptr);
            ASSERT_EQ(QelRegExec(re, from, s), expect ? 1 : 0);
            ASSERT_EQ(QelGetRegError(), nullptr) << QelGetRegError();
            if (expect) {
                // Compares pointers into the same text for all slots, including those of groups
                // that took no part, which must be null on both sides.
                for (int k = 0; k < QEL_NSUBEXP; ++k) {
                    ASSERT_EQ(re->start[k], ref.start[k]) << "group " << k;
                    ASSERT_EQ(re->end[k], ref.end[k]) << "group " << k;
                }
            }
            ++compared;
        }
        Qel_Free(reinterpret_cast<char *>(re));
    }
    // Guards against a generator whose patterns mostly fail to compile. For 3000 patterns more
    // than 12000 comparisons are required, which at 12 texts each means that over 1000 patterns
    // compiled.
    EXPECT_GT(compared, patterns * 4);
}

TEST(RegexpRecursiveWalk, SameFirstMatchAsARecursiveWalk) {
    CompareWithRecursiveWalk(1, 3000);
}

TEST(RegexpRecursiveWalk, SameFirstMatchWhileRememberingFailures) {
    /* Remember failed states from the first step on. */
    QelRegTuning saved = qelRegTuning;
    // With both thresholds at zero the short texts used here also go through the code that
    // remembers failures, which must change the amount of work but not the match or its groups.
    qelRegTuning.memoAfterSteps = 0;
    qelRegTuning.memoStepsPerAttempt = 0;
    // Another seed than in the test above, so this run also covers other patterns and texts.
    CompareWithRecursiveWalk(2, 3000);
    qelRegTuning = saved;
}

}  // namespace
