/*
 * Variables: lookup, read, write, unset, arrays, traces, the env array and
 * the teardown of variables with their unset traces.
 */

#include "testUtil.h"

#include <cstdlib>
#include <functional>

namespace {

// Both constants address global variables. GM also asks for an error message, so checks that
// compare Result() after a failure need it, while checks on a null return can pass G.
constexpr int G = QEL_GLOBAL_SCOPE;
constexpr int GM = QEL_GLOBAL_SCOPE | QEL_ERROR_MESSAGE;

// Fixture with short forms for writing and reading by full name. Set hands back the stored value,
// or null when the write fails.
class VarTest : public InterpTest {
  protected:
    const char *Set(const char *name, const char *value, int flags = GM) {
        return Qel_SetVar(interp, name, value, flags);
    }
    // A failed read comes back as "<error: ...>", so a null pointer never reaches std::string and
    // the message shows up in the failed assertion. The text inside is only meaningful with
    // QEL_ERROR_MESSAGE in the flags, because without it the read leaves no message.
    std::string Get(const char *name, int flags = GM) {
        const char *v = Qel_GetVar(interp, name, flags);
        return v == nullptr ? "<error: " + Result() + ">" : std::string(v);
    }
};

TEST_F(VarTest, ScalarsAndElements) {
    EXPECT_STREQ(Set("a", "1"), "1");
    EXPECT_EQ(Get("a"), "1");
    EXPECT_STREQ(Set("arr(x)", "X"), "X");
    EXPECT_STREQ(Qel_SetVar2(interp, "arr", "y z", "YZ", GM), "YZ");
    EXPECT_EQ(Get("arr(y z)"), "YZ");
    EXPECT_STREQ(Qel_GetVar2(interp, "arr", "x", GM), "X");
    /* Only a name whose last byte is ")" is split. */
    EXPECT_STREQ(Set("a(b)c", "plain"), "plain");
    EXPECT_EQ(Get("a(b)c"), "plain");
    // The first "(" splits the name and the final ")" is dropped, so "p((q))" is element "(q)" of
    // array "p".
    EXPECT_STREQ(Set("p((q))", "nested"), "nested");
    EXPECT_STREQ(Qel_GetVar2(interp, "p", "(q)", GM), "nested");
}

/* The "(" that splits a name is never a byte of a multi-byte character,
 * which is stepped over whole while kanji scanning is on. */
TEST_F(VarTest, SplitSkipsMultiByteCharacters) {
    struct {
        const char *name;
        const char *name1;  /* null: the name is a plain scalar */
        const char *name2;
    } cases[] = {
        {"j\x1b$B0!\x1b(Bx)", nullptr, nullptr},           /* "(" of a JIS escape */
        {"j\x1b$B0!\x1b(B(k)", "j\x1b$B0!\x1b(B", "k"},  /* the one after it */
        {"\x93\xfa(\x96\x7b)", "\x93\xfa", "\x96\x7b"},   /* Shift-JIS around it */
        {"m(\x1b(B)", "m", "\x1b(B"},                         /* only the first "(" */
    };
    for (auto &c : cases) {
        ASSERT_STREQ(Set(c.name, "v"), "v") << c.name;
        if (c.name1 == nullptr) {
            EXPECT_EQ(Qel_GetVar2(interp, c.name, nullptr, G), std::string("v")) << c.name;
        } else {
            // Reading by separate parts shows where the split fell. The read by full name below
            // would also succeed if reads and writes both split at the same wrong place.
            const char *v = Qel_GetVar2(interp, c.name1, c.name2, G);
            EXPECT_STREQ(v, "v") << c.name;
        }
        EXPECT_EQ(Get(c.name), "v");
    }
    /* With the scan off, every "(" counts. */
    globalDoKanjiScan = 0;
    EXPECT_STREQ(Set("n\x1b(Bx)", "w"), "w");
    // The flag is global to the process, so it is turned back on here. The lookup that follows
    // passes the two parts separately and needs no splitting.
    globalDoKanjiScan = 1;
    EXPECT_STREQ(Qel_GetVar2(interp, "n\x1b", "Bx", G), "w");
}

TEST_F(VarTest, MessagesOfTheOperations) {
    // One scalar and one array, shared by all the rows below. The rows run in order in one
    // interpreter, so a failed operation must not create or change a variable that a later row
    // relies on.
    Set("s", "1");
    Set("arr(e)", "1");
    struct {
        const char *op;
        const char *name;
        const char *message;
    } cases[] = {
        {"set", "s(x)", "can't set \"s(x)\": variable isn't array"},
        {"set", "arr", "can't set \"arr\": variable is array"},
        {"get", "arr", "can't read \"arr\": variable is array"},
        {"get", "missing", "can't read \"missing\": no such variable"},
        {"get", "arr(none)", "can't read \"arr(none)\": no such element in array"},
        {"get", "missing(i)", "can't read \"missing(i)\": no such variable"},
        {"unset", "missing", "can't unset \"missing\": no such variable"},
        {"unset", "arr(none)", "can't unset \"arr(none)\": no such element in array"},
        {"set", "::nons::v", "can't set \"::nons::v\": parent namespace doesn't exist"},
        {"set", "::", "can't set \"::\": missing variable name"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the message of the previous row, which could otherwise be taken for this row's.
        Qel_ResetResult(interp);
        bool failed;
        if (std::string(c.op) == "set") {
            failed = Set(c.name, "v") == nullptr;
        } else if (std::string(c.op) == "get") {
            failed = Qel_GetVar(interp, c.name, GM) == nullptr;
        } else {
            // Unset reports failure by status code, not by a null pointer as the other two
            // operations do.
            failed = Qel_UnsetVar(interp, c.name, GM) == QEL_ERROR;
        }
        EXPECT_TRUE(failed);
        EXPECT_EQ(Result(), c.message);
    }
    /* Without the message flag nothing is left in the result. */
    Qel_ResetResult(interp);
    EXPECT_EQ(Qel_GetVar(interp, "missing", G), nullptr);
    EXPECT_EQ(Result(), "");
    /* A failed read creates nothing. */
    EXPECT_EQ(Qel_FindHashEntry(&iPtr()->globalNs->variables, "missing"), nullptr);
}

TEST_F(VarTest, AppendAndListElementFlags) {
    // Appending to a variable that doesn't exist yet creates it with just the new text.
    EXPECT_STREQ(Set("x", "a", GM | QEL_APPEND), "a");
    EXPECT_STREQ(Set("x", "b", GM | QEL_APPEND), "ab");
    // As an element the value is quoted to stay one list item: braces serve for "one two", but a
    // lone "{" has to be escaped with a backslash.
    EXPECT_STREQ(Set("l", "one two", GM | QEL_APPEND | QEL_AS_ELEMENT), "{one two}");
    EXPECT_STREQ(Set("l", "three", GM | QEL_APPEND | QEL_AS_ELEMENT), "{one two} three");
    EXPECT_STREQ(Set("e", "{", GM | QEL_AS_ELEMENT), "\\{");
    Set("bad", "{unbalanced");
    // Appending an element needs the old value to be a well-formed list, so the unbalanced brace
    // stored above makes the write fail.
    EXPECT_EQ(Set("bad", "x", GM | QEL_APPEND | QEL_AS_ELEMENT), nullptr);
    EXPECT_EQ(Result(), "unmatched open brace in list");
    /* A shared value is copied before appending. */
    Qel_Obj *name = Qel_NewStringObj("shared", -1);
    Qel_IncrRefCount(name);
    Qel_Obj *v = Qel_NewStringObj("base", -1);
    // The test's own reference and the variable's together make the value shared. Without this one
    // the append would have no reason to copy, and the check that v still reads "base" would prove
    // nothing.
    Qel_IncrRefCount(v);
    Qel_ObjSetVar2(interp, name, nullptr, v, G);
    Qel_Obj *tail = Qel_NewStringObj("+more", -1);
    Qel_Obj *after = Qel_ObjSetVar2(interp, name, nullptr, tail, G | QEL_APPEND);
    EXPECT_EQ(Text(after), "base+more");
    EXPECT_EQ(Text(v), "base");
    Qel_DecrRefCount(v);
    Qel_DecrRefCount(name);
}

TEST_F(VarTest, UnsetWholeArrays) {
    Set("arr(1)", "a");
    Set("arr(2)", "b");
    EXPECT_EQ(Qel_UnsetVar(interp, "arr(1)", GM), QEL_OK);
    EXPECT_EQ(Get("arr(2)"), "b");
    EXPECT_EQ(Qel_UnsetVar(interp, "arr", GM), QEL_OK);
    EXPECT_EQ(Get("arr(2)"), "<error: can't read \"arr(2)\": no such variable>");
    // The name is free for a scalar only because the whole array is gone; while it existed, this
    // write would fail with "variable is array".
    EXPECT_STREQ(Set("arr", "scalar now"), "scalar now");
}

/* ---- traces ---------------------------------------------------------------- */

struct TraceLog {
    // One entry per trace call, in call order, such as "arr(k) w" or "arr(k) u+removed".
    std::vector<std::string> events;
    const char *fail = nullptr;          /* error text to return */
    // Runs inside the trace, after the event is recorded, so a test can re-enter the interpreter
    // in the middle of an operation.
    std::function<void(Qel_Interp *)> action;
};

// Trace callback shared by the tests. The client data must point to a TraceLog that outlives every
// trace registered with it, since the unset during interpreter teardown calls back too.
char *LogTrace(Qel_ClientData data, Qel_Interp *interp, const char *n1, const char *n2,
               int flags) {
    auto *log = static_cast<TraceLog *>(data);
    std::string e = std::string(n1) + (n2 ? std::string("(") + n2 + ")" : "") + " ";
    e += (flags & QEL_READS) ? "r" : (flags & QEL_WRITES) ? "w" : "u";
    if (flags & QEL_TRACE_REMOVED) e += "+removed";
    if (flags & QEL_INTERP_DYING) e += "+dying";
    log->events.push_back(e);
    if (log->action) log->action(interp);
    // Null reports success, and any other text becomes the reason in the error message of a read
    // or write.
    return const_cast<char *>(log->fail);
}

constexpr int kAll = QEL_READS | QEL_WRITES | QEL_UNSETS;

TEST_F(VarTest, TraceOrderArrayFirstNewestFirst) {
    TraceLog log;
    TraceLog second;
    Set("arr(k)", "0");
    Qel_TraceVar(interp, "arr", G | kAll, LogTrace, &log);
    Qel_TraceVar(interp, "arr(k)", G | kAll, LogTrace, &log);
    Qel_TraceVar(interp, "arr(k)", G | kAll, LogTrace, &second);
    // The log is registered on both the array and the element, so one read gives two events. The
    // array's trace also receives the element name.
    Get("arr(k)");
    EXPECT_EQ(log.events, (std::vector<std::string>{"arr(k) r", "arr(k) r"}));
    EXPECT_EQ(second.events.size(), 1u);
    log.events.clear();
    second.events.clear();
    Set("arr(k)", "1");
    Qel_UnsetVar(interp, "arr(k)", G);
    // Unsetting one element leaves the array and its trace in place, so that event lacks
    // "+removed". This difference shows that the array's trace runs before the element's.
    EXPECT_EQ(log.events,
              (std::vector<std::string>{"arr(k) w", "arr(k) w", "arr(k) u", "arr(k) u+removed"}));
    EXPECT_EQ(second.events, (std::vector<std::string>{"arr(k) w", "arr(k) u+removed"}));
    DeleteNow();
}

TEST_F(VarTest, TraceErrorsByOperation) {
    TraceLog log;
    log.fail = "nope";
    Set("v", "old");
    Qel_TraceVar(interp, "v", G | kAll, LogTrace, &log);
    EXPECT_EQ(Qel_GetVar(interp, "v", GM), nullptr);
    EXPECT_EQ(Result(), "can't read \"v\": nope");
    // Write traces run after the value is stored, so the call returns null although "new" stays in
    // the variable.
    EXPECT_EQ(Set("v", "new"), nullptr);
    EXPECT_EQ(Result(), "can't set \"v\": nope");
    // The trace also covers reads, so the error must be cleared before the value can be read back.
    log.fail = nullptr;
    EXPECT_EQ(Get("v"), "new"); /* the failed write kept its value */
    log.fail = "ignored";
    EXPECT_EQ(Qel_UnsetVar(interp, "v", GM), QEL_OK); /* unset traces cannot fail */
    EXPECT_EQ(Qel_GetVar(interp, "v", G), nullptr);
    DeleteNow();
}

TEST_F(VarTest, TraceThatUnsetsDuringARead) {
    TraceLog log;
    // The trace destroys the variable being read, so the read has to notice this after the trace
    // returns and report a missing variable.
    log.action = [](Qel_Interp *interp) { Qel_UnsetVar(interp, "victim", QEL_GLOBAL_SCOPE); };
    Set("victim", "here");
    Qel_TraceVar(interp, "victim", G | QEL_READS, LogTrace, &log);
    EXPECT_EQ(Qel_GetVar(interp, "victim", GM), nullptr);
    EXPECT_EQ(Result(), "can't read \"victim\": no such variable");
    DeleteNow();
}

TEST_F(VarTest, TraceDeletingTheNextTrace) {
    TraceLog first, second;
    // Static, so that the lambda can use it without a capture.
    static TraceLog *target;
    target = &first;
    // The newer trace runs first and removes the older one before its turn, so the walk over the
    // traces must not go on to the removed entry.
    second.action = [](Qel_Interp *interp) {
        Qel_UntraceVar(interp, "t", QEL_GLOBAL_SCOPE | QEL_WRITES, LogTrace, target);
    };
    Qel_TraceVar(interp, "t", G | QEL_WRITES, LogTrace, &first);
    Qel_TraceVar(interp, "t", G | QEL_WRITES, LogTrace, &second); /* runs first */
    Set("t", "1");
    EXPECT_EQ(second.events.size(), 1u);
    EXPECT_TRUE(first.events.empty());
    // A null last argument asks for the first match, and passing &second asks for the one after
    // it. Null there confirms that the older trace is gone.
    EXPECT_EQ(Qel_VarTraceInfo(interp, "t", G, LogTrace, nullptr), &second);
    EXPECT_EQ(Qel_VarTraceInfo(interp, "t", G, LogTrace, &second), nullptr);
    DeleteNow();
}

TEST_F(VarTest, TracesDoNotRecurse) {
    TraceLog log;
    // Writes the variable whose write trace is running. The trace must not fire again for this
    // inner write, or it would call itself without end.
    log.action = [](Qel_Interp *interp) {
        Qel_SetVar(interp, "rec", "inner", QEL_GLOBAL_SCOPE);
    };
    Qel_TraceVar(interp, "rec", G | QEL_WRITES, LogTrace, &log);
    Set("rec", "outer");
    EXPECT_EQ(log.events.size(), 1u);
    // The outer value is stored before the trace runs, so the inner write comes last and wins.
    EXPECT_EQ(Get("rec"), "inner");
    DeleteNow();
}

TEST_F(VarTest, UnsetOfAWholeArrayCallsElementTraces) {
    TraceLog log;
    Set("big(a)", "1");
    // This element has no trace, so the expected events don't depend on the order in which
    // elements are visited.
    Set("big(b)", "2");
    Qel_TraceVar(interp, "big(a)", G | QEL_UNSETS, LogTrace, &log);
    Qel_TraceVar(interp, "big", G | QEL_UNSETS, LogTrace, &log);
    Qel_UnsetVar(interp, "big", G);
    EXPECT_EQ(log.events, (std::vector<std::string>{"big u+removed", "big(a) u+removed"}));
    DeleteNow();
}

TEST_F(VarTest, TeardownRunsUnsetTracesWithFullNames) {
    TraceLog log;
    Set("gone", "1");
    Qel_TraceVar(interp, "gone", G | QEL_UNSETS, LogTrace, &log);
    Set("errorInfo", "kept");
    // Deletes the interpreter directly, and the pointer is then cleared so that the fixture isn't
    // left with a dangling one. The trace sees the qualified name "::gone" although it was set on
    // "gone".
    Qel_DeleteInterp(interp);
    interp = nullptr;
    EXPECT_EQ(log.events, (std::vector<std::string>{"::gone u+removed+dying"}));
}

/* ---- env --------------------------------------------------------------- */

TEST_F(VarTest, EnvMirrorsTheEnvironment) {
    // With a second interpreter, each change can be checked from a side that didn't make it.
    Qel_Interp *other = Qel_CreateInterp();
    ASSERT_NE(Qel_SetVar2(interp, "env", "QEL_TEST_ENV", "value 1", GM), nullptr);
    ASSERT_NE(std::getenv("QEL_TEST_ENV"), nullptr);
    EXPECT_STREQ(std::getenv("QEL_TEST_ENV"), "value 1");
    EXPECT_STREQ(Qel_GetVar2(other, "env", "QEL_TEST_ENV", G), "value 1");
    // Changes the environment without going through either interpreter's array, yet the new value
    // must show up there.
    Qel_PutEnv("QEL_TEST_ENV=second");
    EXPECT_STREQ(Qel_GetVar2(interp, "env", "QEL_TEST_ENV", G), "second");
    EXPECT_EQ(Qel_UnsetVar2(other, "env", "QEL_TEST_ENV", GM), QEL_OK);
    EXPECT_EQ(std::getenv("QEL_TEST_ENV"), nullptr);
    EXPECT_EQ(Qel_GetVar2(interp, "env", "QEL_TEST_ENV", G), nullptr);
    /* Unsetting the whole array ends mirroring for that interpreter only. */
    EXPECT_EQ(Qel_UnsetVar(other, "env", GM), QEL_OK);
    Qel_SetVar2(interp, "env", "QEL_TEST_ENV", "third", G);
    EXPECT_EQ(Qel_GetVar2(other, "env", "QEL_TEST_ENV", G), nullptr);
    Qel_DeleteInterp(other);
    // Removes the variable from the process environment too, so it doesn't leak into later tests.
    Qel_UnsetVar2(interp, "env", "QEL_TEST_ENV", G);
    EXPECT_EQ(std::getenv("QEL_TEST_ENV"), nullptr);
}

TEST(EnvPlain, NewInterpretersSeeTheEnvironment) {
    // Set through the C library before the interpreter exists, so the value read below can only
    // have come from the environment.
    setenv("QEL_TEST_SEEN", "yes", 1);
    Qel_Interp *interp = Qel_CreateInterp();
    EXPECT_STREQ(Qel_GetVar2(interp, "env", "QEL_TEST_SEEN", QEL_GLOBAL_SCOPE), "yes");
    Qel_DeleteInterp(interp);
    unsetenv("QEL_TEST_SEEN");
}

}  // namespace
