/*
 * The variable commands and links where only C can reach: global, upvar
 * and variable inside procedure frames (pushed directly), the C link
 * functions, the rules of traces in tables of cases, reference and
 * memory safety of array get, array searches and lappend, and traces
 * that recurse.
 */

#include "testUtil.h"

#include <algorithm>
#include <functional>
#include <map>
#include <random>

namespace {

constexpr int G = QEL_GLOBAL_SCOPE;

class VarCmdTest : public InterpTest {
  protected:
    /* Evaluates a script; returns "ok: result" or "error: message". */
    std::string Eval(const char *script) {
        int code = Qel_Eval(interp, script);
        std::string r = Qel_GetStringResult(interp);
        return (code == QEL_OK ? "ok: " : "error: ") + r;
    }
    void PushProc(Qel_CallFrame *frame, Qel_Namespace *ns = nullptr) {
        Qel_PushCallFrame(interp, frame, ns, 1);
    }
    void Pop() { Qel_PopCallFrame(interp); }
};

struct Log {
    std::vector<std::string> events;
};

/* A trace procedure that records "<tag> <name1>(<name2>) <op>". */
struct Tracer {
    Tracer(Log *l, const char *t) : log(l), tag(t) {}
    Log *log;
    std::string tag;
    const char *fail = nullptr;
    std::function<void(Qel_Interp *)> action;
};

char *TracerProc(Qel_ClientData data, Qel_Interp *interp, const char *n1, const char *n2,
                 int flags) {
    auto *t = static_cast<Tracer *>(data);
    std::string e = t->tag + " " + n1 + (n2 ? std::string("(") + n2 + ")" : "") + " ";
    e += (flags & QEL_READS) ? "r" : (flags & QEL_WRITES) ? "w" : "u";
    t->log->events.push_back(e);
    if (t->action) t->action(interp);
    return const_cast<char *>(t->fail);
}

constexpr int kAll = QEL_READS | QEL_WRITES | QEL_UNSETS;

/* ---- links inside procedure frames ------------------------------------ */

TEST_F(VarCmdTest, GlobalLinksTheTailInAProcedure) {
    ASSERT_EQ(Eval("set g 1"), "ok: 1");
    Qel_Namespace *ns = Qel_CreateNamespace(interp, "ns", nullptr, nullptr);
    ASSERT_NE(ns, nullptr);
    Qel_CallFrame frame;
    PushProc(&frame);
    EXPECT_EQ(Eval("set g"), "error: can't read \"g\": no such variable");
    EXPECT_EQ(Eval("global g ::ns::q ns:::r"), "ok: ");
    EXPECT_EQ(Eval("set g"), "ok: 1");
    EXPECT_EQ(Eval("set g 2; set q nsvalue; set r third"), "ok: third");
    /* Linking again to the same variable is silent. */
    EXPECT_EQ(Eval("global g"), "ok: ");
    EXPECT_EQ(Eval("set local 1; global local"), "error: variable \"local\" already exists");
    Pop();
    EXPECT_EQ(GlobalVar("g"), "2");
    EXPECT_EQ(GlobalVar("::ns::q"), "nsvalue");
    EXPECT_EQ(GlobalVar("::ns::r"), "third");
    /* The frame's links went with it; the globals stay. */
    EXPECT_EQ(Eval("set local"), "error: can't read \"local\": no such variable");
}

TEST_F(VarCmdTest, UpvarLevelsFromNestedFrames) {
    Eval("set top T");
    Qel_CallFrame f1, f2, f3;
    PushProc(&f1);
    Eval("set one 1");
    PushProc(&f2);
    Eval("set two 2");
    PushProc(&f3);
    struct {
        const char *script;
        const char *expected;
    } cases[] = {
        {"upvar two a; set a", "ok: 2"},
        {"upvar 1 two b; set b", "ok: 2"},
        {"upvar 2 one c; set c", "ok: 1"},
        {"upvar 3 top d; set d", "ok: T"},
        {"upvar #0 top e; set e", "ok: T"},
        {"upvar #1 one f; set f", "ok: 1"},
        {"upvar #3 mine g; set g here; set mine", "ok: here"},
        {"upvar 4 top h", "error: bad level \"4\""},
        {"upvar #4 top h", "error: bad level \"#4\""},
        /* "-1" is not a level: it is the other variable's name. */
        {"upvar -1 x", "ok: "},
        {"upvar 1 two a", "ok: "},
        {"upvar 1 one a", "ok: "},
        {"set a", "error: can't read \"a\": no such variable"},
        {"upvar 0 self self", "error: can't upvar from variable to itself"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(Eval(c.script), c.expected) << c.script;
    }
    /* The variable named "-1" lives in the caller's frame. */
    Pop();
    EXPECT_EQ(Eval("set -1 5; set one"), "error: can't read \"one\": no such variable");
    PushProc(&f3);
    EXPECT_EQ(Eval("upvar -1 y; set y"), "ok: 5");
    Pop();
    Pop();
    Pop();
    EXPECT_EQ(GlobalVar("top"), "T");
}

TEST_F(VarCmdTest, UpvarToArraysAndElements) {
    Eval("set arr(k) v");
    Qel_CallFrame frame;
    PushProc(&frame);
    EXPECT_EQ(Eval("upvar arr a arr(k) e arr(new) n; list [set a(k)] $e"), "ok: v v");
    EXPECT_EQ(Eval("set n made; set a(x) 1; lsort [array names a]"), "ok: k new x");
    EXPECT_EQ(Eval("upvar 0 e(z) bad"), "error: can't access \"e(z)\": variable isn't array");
    Pop();
    EXPECT_EQ(GlobalVar("arr", "new"), "made");
    EXPECT_EQ(Eval("unset arr"), "ok: ");
    /* An element linked from a live frame survives the unset of its array. */
    Eval("set arr(k) v");
    PushProc(&frame);
    Eval("upvar arr(k) e");
    Pop();
    PushProc(&frame);
    EXPECT_EQ(Eval("upvar arr(k) e; unset ::arr; set e"),
              "error: can't read \"e\": no such variable");
    EXPECT_EQ(Eval("set e again"),
              "error: can't set \"e\": upvar refers to element in deleted array");
    Pop();
}

TEST_F(VarCmdTest, NamespaceVariablesAndTheirLinks) {
    Qel_Namespace *ns = Qel_CreateNamespace(interp, "ns", nullptr, nullptr);
    Qel_CallFrame nsFrame, proc;
    /* At namespace level "variable" only defines. */
    Qel_PushCallFrame(interp, &nsFrame, ns, 0);
    EXPECT_EQ(Eval("variable v 1 w"), "ok: ");
    Pop();
    EXPECT_EQ(GlobalVar("::ns::v"), "1");
    EXPECT_EQ(GlobalVar("::ns::w"), "<unset>");

    PushProc(&proc, ns);
    EXPECT_EQ(Eval("variable v; set v"), "ok: 1");
    EXPECT_EQ(Eval("variable w 2 v 3; list $w $v"), "ok: 2 3");
    EXPECT_EQ(Eval("variable ::ns::x 9; set x"), "ok: 9");
    EXPECT_EQ(Eval("set plain 1; variable plain"), "error: variable \"plain\" already exists");
    EXPECT_EQ(Eval("variable ::nons::y"),
              "error: can't define \"::nons::y\": parent namespace doesn't exist");
    /* A namespace variable may not become a link to a procedure variable. */
    EXPECT_EQ(Eval("set loc 1; upvar 0 loc ::ns::alias"),
              "error: bad variable name \"::ns::alias\": upvar won't create namespace variable "
              "that refers to procedure variable");
    EXPECT_EQ(Eval("set locarr(e) 1; upvar 0 locarr(e) ::ns::alias"),
              "error: bad variable name \"::ns::alias\": upvar won't create namespace variable "
              "that refers to procedure variable");
    EXPECT_EQ(Eval("upvar 0 v ::ns::alias; set ::ns::alias"), "ok: 3");
    Pop();

    /* A declared namespace variable keeps its record after unset. */
    EXPECT_EQ(Eval("unset ::ns::v; set ::ns::alias"),
              "error: can't read \"::ns::alias\": no such variable");
    Qel_DeleteNamespace(ns);
    EXPECT_EQ(GlobalVar("::ns::x"), "<unset>");
}

TEST_F(VarCmdTest, LinkFunctions) {
    Eval("set gv 1; set garr(e) 2");
    Qel_CallFrame frame;
    PushProc(&frame);
    EXPECT_EQ(Qel_UpVar(interp, "1", "gv", "a", 0), QEL_OK);
    EXPECT_EQ(Qel_UpVar(interp, "#0", "garr(e)", "b", 0), QEL_OK);
    EXPECT_EQ(Qel_UpVar2(interp, "1", "garr", "e", "c", 0), QEL_OK);
    /* The last byte must be ")" for a split. */
    EXPECT_EQ(Qel_UpVar(interp, "1", "garr(e)x", "d", 0), QEL_OK);
    EXPECT_EQ(Eval("list $a $b $c"), "ok: 1 2 2");
    EXPECT_EQ(Qel_UpVar(interp, "9", "gv", "z", 0), QEL_ERROR);
    EXPECT_EQ(Result(), "bad level \"9\"");
    /* With the global flag the local name is a global one. */
    EXPECT_EQ(Qel_UpVar(interp, "#0", "gv", "galias", QEL_GLOBAL_SCOPE), QEL_OK);
    Pop();
    EXPECT_EQ(GlobalVar("galias"), "1");
    EXPECT_EQ(GlobalVar("garr(e)x"), "<unset>");
}

TEST_F(VarCmdTest, GlobalAtTopLevelAndVariableOutsideProcs) {
    EXPECT_EQ(Eval("global x y"), "ok: ");
    EXPECT_EQ(Qel_FindHashEntry(&iPtr()->globalNs->variables, "x"), nullptr);
}

TEST_F(VarCmdTest, NamesSplitOnlyOutsideJapaneseText) {
    /* The "(" of the JIS escape ESC ( B is no index bracket. */
    const char *name = "v\x1b$B\x30\x21\x1b(Bx)";
    ASSERT_NE(Qel_SetVar(interp, name, "jis", QEL_GLOBAL_SCOPE | QEL_ERROR_MESSAGE), nullptr);
    EXPECT_STREQ(Qel_GetVar2(interp, name, nullptr, G), "jis");
    Qel_CallFrame frame;
    PushProc(&frame);
    EXPECT_EQ(Qel_UpVar(interp, "#0", name, "local", 0), QEL_OK);
    EXPECT_EQ(Eval("set local"), "ok: jis");
    Pop();
    /* Without kanji scanning the same name is an element. */
    globalDoKanjiScan = 0;
    Qel_SetVar(interp, name, "split", G);
    globalDoKanjiScan = 1;
    EXPECT_STREQ(Qel_GetVar2(interp, "v\x1b$B\x30\x21\x1b", "Bx", G), "split");
}

TEST_F(VarCmdTest, HostVariables) {
    int i = 7;
    double d = 1.5;
    int b = 1;
    char *str = QelStrDup("text");
    ASSERT_EQ(Qel_LinkVar(interp, "li", reinterpret_cast<char *>(&i), QEL_LINK_INT), QEL_OK);
    ASSERT_EQ(Qel_LinkVar(interp, "ld", reinterpret_cast<char *>(&d), QEL_LINK_DOUBLE), QEL_OK);
    ASSERT_EQ(Qel_LinkVar(interp, "lb", reinterpret_cast<char *>(&b), QEL_LINK_BOOLEAN), QEL_OK);
    ASSERT_EQ(Qel_LinkVar(interp, "ls", reinterpret_cast<char *>(&str), QEL_LINK_STRING), QEL_OK);
    struct {
        const char *script;
        const char *expected;
    } cases[] = {
        {"list $li $ld $lb $ls", "ok: 7 1.5 1 text"},
        {"set li 0x10; set ld 2; set lb no; set ls {new text}", "ok: new text"},
        {"set li abc", "error: can't set \"li\": variable must have integer value"},
        {"set ld abc", "error: can't set \"ld\": variable must have real value"},
        {"set lb abc", "error: can't set \"lb\": variable must have boolean value"},
        /* A refused value is replaced by the host's. */
        {"list $li $ld $lb", "ok: 16 2.0 0"},
        /* The link survives unset. */
        {"unset li ld; list $li $ld", "ok: 16 2.0"},
        {"append li 1", "ok: 161"},
        {"lappend lb 1", "error: can't set \"lb\": variable must have boolean value"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(Eval(c.script), c.expected) << c.script;
    }
    EXPECT_EQ(i, 161);
    EXPECT_EQ(d, 2.0);
    EXPECT_EQ(b, 0);
    EXPECT_STREQ(str, "new text");
    /* Host changes are seen on the next read; Qel_UpdateLinkedVar pushes them. */
    i = 42;
    EXPECT_EQ(Eval("set li"), "ok: 42");
    Log log;
    Tracer t(&log, "t");
    Qel_TraceVar(interp, "ld", G | QEL_WRITES, TracerProc, &t);
    d = 3.25;
    Qel_UpdateLinkedVar(interp, "ld");
    EXPECT_EQ(log.events, (std::vector<std::string>{"t ld w"}));
    EXPECT_EQ(Eval("set ld"), "ok: 3.25");
    Qel_UntraceVar(interp, "ld", G | QEL_WRITES, TracerProc, &t);
    for (const char *name : {"li", "ld", "lb", "ls"}) {
        Qel_UnlinkVar(interp, name);
    }
    i = 1;
    EXPECT_EQ(Eval("set li"), "ok: 42");
    Qel_Free(str);
}

/* ---- trace rules, table by table -------------------------------------- */


TEST_F(VarCmdTest, TraceOrderArrayBeforeElementNewestFirst) {
    Log log;
    Tracer a1{&log, "a1"}, a2{&log, "a2"}, e1{&log, "e1"}, e2{&log, "e2"};
    Eval("set arr(k) 0");
    Qel_TraceVar(interp, "arr", G | kAll, TracerProc, &a1);
    Qel_TraceVar(interp, "arr", G | kAll, TracerProc, &a2);
    Qel_TraceVar(interp, "arr(k)", G | kAll, TracerProc, &e1);
    Qel_TraceVar(interp, "arr(k)", G | kAll, TracerProc, &e2);
    struct {
        const char *script;
        std::vector<std::string> events;
    } cases[] = {
        {"set arr(k)", {"a2 arr(k) r", "a1 arr(k) r", "e2 arr(k) r", "e1 arr(k) r"}},
        {"set arr(k) 1", {"a2 arr(k) w", "a1 arr(k) w", "e2 arr(k) w", "e1 arr(k) w"}},
        {"append arr(k) x y", {"a2 arr(k) w", "a1 arr(k) w", "e2 arr(k) w", "e1 arr(k) w",
                               "a2 arr(k) w", "a1 arr(k) w", "e2 arr(k) w", "e1 arr(k) w"}},
        {"unset arr(k)", {"a2 arr(k) u", "a1 arr(k) u", "e2 arr(k) u", "e1 arr(k) u"}},
        /* The element's traces went with it; the array's stay. */
        {"set arr(k) 2", {"a2 arr(k) w", "a1 arr(k) w"}},
        {"set arr(j) 3; unset arr", {"a2 arr(j) w", "a1 arr(j) w", "a2 arr u", "a1 arr u"}},
    };
    for (auto &c : cases) {
        log.events.clear();
        Eval(c.script);
        EXPECT_EQ(log.events, c.events) << c.script;
    }
    DeleteNow();
}

TEST_F(VarCmdTest, TracesChangedWhileTheyRun) {
    /*
     * Each case has three traces, old, mid and new (new runs first); the
     * action of "new" changes the list during the walk.
     */
    struct Case {
        const char *what;
        std::function<void(Qel_Interp *, const char *, Tracer *, Tracer *, Tracer *, Tracer *)>
            action;
        std::vector<std::string> first, second;
    } cases[] = {
        {"deletes the next",
         [](Qel_Interp *i, const char *v, Tracer *, Tracer *mid, Tracer *, Tracer *) {
             Qel_UntraceVar(i, v, G | QEL_WRITES, TracerProc, mid);
         },
         {"new w", "old w"}, {"new w", "old w"}},
        {"deletes itself",
         [](Qel_Interp *i, const char *v, Tracer *, Tracer *, Tracer *self, Tracer *) {
             Qel_UntraceVar(i, v, G | QEL_WRITES, TracerProc, self);
         },
         {"new w", "mid w", "old w"}, {"mid w", "old w"}},
        {"adds one",
         [](Qel_Interp *i, const char *v, Tracer *, Tracer *, Tracer *, Tracer *added) {
             Qel_TraceVar(i, v, G | QEL_WRITES, TracerProc, added);
         },
         {"new w", "mid w", "old w"}, {"added w", "new w", "mid w", "old w"}},
        {"deletes the others",
         [](Qel_Interp *i, const char *v, Tracer *old, Tracer *mid, Tracer *, Tracer *) {
             Qel_UntraceVar(i, v, G | QEL_WRITES, TracerProc, old);
             Qel_UntraceVar(i, v, G | QEL_WRITES, TracerProc, mid);
         },
         {"new w"}, {"new w"}},
    };
    int n = 0;
    for (auto &c : cases) {
        std::string var = "v" + std::to_string(n++);
        Log log;
        Tracer old{&log, "old"}, mid{&log, "mid"}, nu{&log, "new"}, added{&log, "added"};
        Qel_TraceVar(interp, var.c_str(), G | QEL_WRITES, TracerProc, &old);
        Qel_TraceVar(interp, var.c_str(), G | QEL_WRITES, TracerProc, &mid);
        Qel_TraceVar(interp, var.c_str(), G | QEL_WRITES, TracerProc, &nu);
        auto action = c.action;
        nu.action = [&, action, var](Qel_Interp *i) {
            action(i, var.c_str(), &old, &mid, &nu, &added);
            nu.action = nullptr;
        };
        auto strip = [&](std::vector<std::string> events) {
            for (auto &e : events) {
                e = e.substr(0, e.find(' ')) + " w";
            }
            return events;
        };
        Qel_SetVar(interp, var.c_str(), "1", G);
        EXPECT_EQ(strip(log.events), c.first) << c.what;
        log.events.clear();
        Qel_SetVar(interp, var.c_str(), "2", G);
        EXPECT_EQ(strip(log.events), c.second) << c.what;
        for (Tracer *t : {&old, &mid, &nu, &added}) {
            Qel_UntraceVar(interp, var.c_str(), G | QEL_WRITES, TracerProc, t);
        }
    }
}

TEST_F(VarCmdTest, ErrorsOfTraces) {
    Log log;
    Tracer arrayTrace{&log, "array"}, elementTrace{&log, "element"};
    Eval("set e(x) old");
    Qel_TraceVar(interp, "e", G | kAll, TracerProc, &arrayTrace);
    Qel_TraceVar(interp, "e(x)", G | kAll, TracerProc, &elementTrace);
    struct {
        const char *failing; /* which trace fails */
        const char *script;
        const char *result;
        std::vector<std::string> events;
    } cases[] = {
        /* An array trace's error stops the walk before the element's traces. */
        {"array", "set e(x)", "error: can't read \"e(x)\": no", {"array e(x) r"}},
        {"element", "set e(x)", "error: can't read \"e(x)\": no", {"array e(x) r", "element e(x) r"}},
        /* A failed write keeps the value. */
        {"array", "set e(x) new", "error: can't set \"e(x)\": no", {"array e(x) w"}},
        {nullptr, "set e(x)", "ok: new", {"array e(x) r", "element e(x) r"}},
        /* Unset traces cannot fail an unset, and all of them run. */
        {"array", "unset e(x)", "ok: ", {"array e(x) u", "element e(x) u"}},
    };
    for (auto &c : cases) {
        log.events.clear();
        arrayTrace.fail = c.failing && std::string(c.failing) == "array" ? "no" : nullptr;
        elementTrace.fail = c.failing && std::string(c.failing) == "element" ? "no" : nullptr;
        EXPECT_EQ(Eval(c.script), c.result) << c.script;
        EXPECT_EQ(log.events, c.events) << c.script;
    }
    DeleteNow();
}

TEST_F(VarCmdTest, UnsetInsideTraces) {
    struct {
        const char *setup;
        const char *trace;   /* variable traced for reads */
        const char *victim;  /* unset by the trace */
        const char *script;
        const char *result;
    } cases[] = {
        {"set s 1", "s", "s", "set s", "error: can't read \"s\": no such variable"},
        {"set a(x) 1", "a(x)", "a(x)", "set a(x)", "error: can't read \"a(x)\": no such element in array"},
        {"set a(x) 1", "a(x)", "a", "set a(x)", "error: can't read \"a(x)\": no such variable"},
        {"set a(x) 1", "a", "a", "set a(x)", "error: can't read \"a(x)\": no such variable"},
        /* A write whose trace unsets the variable answers the empty value. */
        {"set s 1", "s", "s", "append s x", "ok: "},
    };
    for (auto &c : cases) {
        Log log;
        Tracer t{&log, "t"};
        std::string victim = c.victim;
        t.action = [victim](Qel_Interp *i) { Qel_UnsetVar(i, victim.c_str(), G); };
        Eval(c.setup);
        Qel_TraceVar(interp, c.trace, G | QEL_READS | QEL_WRITES, TracerProc, &t);
        EXPECT_EQ(Eval(c.script), c.result) << c.script;
        Qel_UntraceVar(interp, c.trace, G | QEL_READS | QEL_WRITES, TracerProc, &t);
        Qel_UnsetVar(interp, "s", G);
        Qel_UnsetVar(interp, "a", G);
    }
}

TEST_F(VarCmdTest, TracesOfAWholeArrayUnset) {
    Log log;
    Tracer arr{&log, "arr"}, ex{&log, "x"}, ey{&log, "y"};
    Eval("set a(x) 1; set a(y) 2");
    Qel_TraceVar(interp, "a", G | QEL_UNSETS, TracerProc, &arr);
    Qel_TraceVar(interp, "a(x)", G | QEL_UNSETS, TracerProc, &ex);
    Qel_TraceVar(interp, "a(y)", G | QEL_UNSETS, TracerProc, &ey);
    /* An element trace that sets the array again during its deletion. */
    ex.action = [](Qel_Interp *i) { Qel_SetVar2(i, "a", "z", "back", G); };
    EXPECT_EQ(Eval("unset a"), "ok: ");
    ASSERT_EQ(log.events.size(), 3u);
    EXPECT_EQ(log.events[0], "arr a u");
    /* Element traces run in hash order, once each. */
    std::vector<std::string> rest(log.events.begin() + 1, log.events.end());
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"x a(x) u", "y a(y) u"}));
    EXPECT_EQ(Eval("array get a"), "ok: z back");
}

TEST_F(VarCmdTest, TracesThroughLinksUseTheLinkName) {
    Log log;
    Tracer t{&log, "t"};
    Eval("set target 1");
    Qel_TraceVar(interp, "target", G | kAll, TracerProc, &t);
    Qel_CallFrame frame;
    PushProc(&frame);
    EXPECT_EQ(Eval("upvar target mine; set mine 2; set mine; global target; set target"),
              "ok: 2");
    EXPECT_EQ(Eval("unset mine"), "ok: ");
    Pop();
    EXPECT_EQ(log.events, (std::vector<std::string>{"t mine w", "t mine r", "t target r",
                                                   "t mine u"}));
}

/* ---- memory safety ------------------------------------------------------ */

TEST_F(VarCmdTest, ArrayGetSurvivesTracesThatUnsetOtherElements) {
    for (int i = 0; i < 40; ++i) {
        Qel_SetVar2(interp, "big", std::to_string(i).c_str(), "v", G);
    }
    Log log;
    Tracer t{&log, "t"};
    /* Every read unsets every other element and adds new ones. */
    t.action = [](Qel_Interp *i) {
        for (int k = 0; k < 40; ++k) {
            Qel_UnsetVar2(i, "big", std::to_string(k).c_str(), G);
        }
        for (int k = 100; k < 140; ++k) {
            Qel_SetVar2(i, "big", std::to_string(k).c_str(), "new", G);
        }
    };
    Qel_TraceVar(interp, "big", G | QEL_READS, TracerProc, &t);
    std::string r = Eval("array get big");
    EXPECT_EQ(r.rfind("error: can't read \"big(", 0), 0u) << r;
    EXPECT_NE(r.find("\": no such element in array"), std::string::npos) << r;
    EXPECT_EQ(log.events.size(), 1u);
    EXPECT_EQ(Eval("array size big"), "ok: 40");
    Qel_UntraceVar(interp, "big", G | QEL_READS, TracerProc, &t);
    /* Without traces all elements come back, names and values paired. */
    EXPECT_EQ(Eval("llength [array get big]"), "ok: 80");
}

TEST_F(VarCmdTest, SearchesEndWhenALinkedElementGoes) {
    Eval("set arr(a) 1; set arr(b) 2");
    Qel_CallFrame frame;
    PushProc(&frame);
    /* The link makes an undefined element, then a search starts (at global level). */
    EXPECT_EQ(Eval("upvar arr(c) c"), "ok: ");
    CallFrame *saved = iPtr()->varFrame;
    iPtr()->varFrame = nullptr;
    EXPECT_EQ(Eval("array startsearch arr"), "ok: s-1-arr");
    iPtr()->varFrame = saved;
    Pop(); /* the link goes; the undefined element may be reclaimed */
    std::string seen;
    for (int i = 0; i < 4; ++i) {
        std::string r = Eval("array nextelement arr s-1-arr");
        seen += r + ";";
    }
    /* Either the search still walks the defined elements or it ended. */
    EXPECT_TRUE(seen == "ok: a;ok: b;ok: ;ok: ;" || seen == "ok: b;ok: a;ok: ;ok: ;" ||
                seen.find("couldn't find search") != std::string::npos)
        << seen;
    EXPECT_EQ(Eval("lsort [array names arr]"), "ok: a b");
    EXPECT_EQ(Eval("set arr(c)"), "error: can't read \"arr(c)\": no such element in array");
    EXPECT_EQ(Eval("array size arr"), "ok: 2");
}

char *RefuseWrites(Qel_ClientData, Qel_Interp *, const char *, const char *, int) {
    return const_cast<char *>("refused");
}

TEST_F(VarCmdTest, LappendReleasesItsListWhenTheWriteFails) {
    /* Run under the leak checker: every refused write must free its list. */
    int host = 5;
    ASSERT_EQ(Qel_LinkVar(interp, "ro", reinterpret_cast<char *>(&host),
                          QEL_LINK_INT | QEL_LINK_READ_ONLY),
              QEL_OK);
    EXPECT_EQ(Eval("lappend ro 6"), "error: can't set \"ro\": linked variable is read-only");
    EXPECT_EQ(Eval("set ro"), "ok: 5");
    Qel_TraceVar(interp, "w", G | QEL_WRITES, RefuseWrites, nullptr);
    Qel_TraceVar(interp, "e(x)", G | QEL_WRITES, RefuseWrites, nullptr);
    for (const char *script : {"lappend w a b", "lappend e(x) a", "lappend w c"}) {
        EXPECT_EQ(Eval(script).rfind("error: can't set", 0), 0u) << script;
    }
    /* The refused writes stored their values (a failed write keeps it). */
    Qel_UntraceVar(interp, "w", G | QEL_WRITES, RefuseWrites, nullptr);
    EXPECT_EQ(Eval("set w"), "ok: a b c");
    EXPECT_EQ(Eval("set arr(x) 1; lappend arr q"), "error: can't set \"arr\": variable is array");
    Qel_UnlinkVar(interp, "ro");
}

TEST_F(VarCmdTest, LappendAppendsInPlaceWhenUnshared) {
    Value name("l");
    Eval("lappend l a");
    Qel_Obj *before = Qel_ObjGetVar2(interp, name, nullptr, G);
    EXPECT_EQ(Eval("lappend l b; lappend l c"), "ok: a b c");
    Qel_Obj *after = Qel_ObjGetVar2(interp, name, nullptr, G);
    EXPECT_EQ(before, after);
    /* A shared value is copied and the other holder is unchanged. */
    Value held(after);
    EXPECT_EQ(Eval("lappend l d"), "ok: a b c d");
    EXPECT_EQ(held.str(), "a b c");
}

TEST_F(VarCmdTest, ScriptTracesThatRecurseStopAtTheNestingLimit) {
    std::string r = Eval("set log {}; trace variable ar w {lappend log x; set ar($log) 1; list}; "
                         "set ar(a) 1");
    EXPECT_EQ(r.rfind("error: can't set \"ar(a)\": can't set \"ar(x)\"", 0), 0u);
    const std::string tail = "too many nested calls to Qel_EvalObj (infinite loop?)";
    ASSERT_GE(r.size(), tail.size());
    EXPECT_EQ(r.substr(r.size() - tail.size()), tail);
    /* The interpreter is usable afterwards. */
    EXPECT_EQ(Eval("set ok 1"), "ok: 1");
}

/* ---- list commands that need C -------------------------------------- */

int Reverse(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    /* A comparison that answers the opposite of byte order, or fails. */
    if (objc != 3) {
        return QEL_ERROR;
    }
    int c = std::strcmp(Qel_GetStringFromObj(objv[1], nullptr),
                        Qel_GetStringFromObj(objv[2], nullptr));
    Qel_SetObjResult(interp, Qel_NewIntObj(c < 0 ? 1 : c > 0 ? -1 : 0));
    return QEL_OK;
}

int Extreme(Qel_ClientData, Qel_Interp *interp, int, Qel_Obj *const[]) {
    Qel_SetObjResult(interp, Qel_NewIntObj(INT32_MIN));
    return QEL_OK;
}

TEST_F(VarCmdTest, SortWithCommandsAndHighBytes) {
    Qel_CreateObjCommand(interp, "rev", Reverse, nullptr, nullptr);
    Qel_CreateObjCommand(interp, "extreme", Extreme, nullptr, nullptr);
    EXPECT_EQ(Eval("lsort -command rev {b c a}"), "ok: c b a");
    EXPECT_EQ(Eval("lsort -command rev -decreasing {b c a}"), "ok: a b c");
    /* The most negative answer reversed is still "greater". */
    EXPECT_EQ(Eval("lsort -command extreme -decreasing {a b c}"), "ok: c b a");
    /* Bytes compare unsigned in ascii order; dictionary treats them as plain bytes. */
    Qel_Obj *words[] = {Qel_NewStringObj("\xe0", -1), Qel_NewStringObj("b", -1),
                        Qel_NewStringObj("A", -1)};
    Value list(Qel_NewListObj(3, words));
    Value word("lsort");
    Qel_Obj *args[] = {word.get(), list.get()};
    ASSERT_EQ(QelObjInvoke(interp, 2, args, 0), QEL_OK);
    EXPECT_EQ(Text(Qel_GetObjResult(interp)), "A b \xe0");
}

}  // namespace

namespace {

/* Array elements named by numbers are also found by number, but the
 * table alone decides the order of a walk: an array built and thinned
 * through the numbered paths lists its names exactly as a plain hash
 * table given the same creations and deletions visits its keys. */
TEST_F(VarCmdTest, NumberedElementsKeepTheOrderOfTheirHashTable) {
    ASSERT_EQ(Eval("proc build {} {"
                   "  set a(100000) x; set a(word) x; set a(07) x\n"
                   "  for {set i 0} {$i < 3000} {incr i} {set a([expr {($i * 7919) % 3000}]) $i}\n"
                   "  for {set i 0} {$i < 3000} {incr i 5} {unset a($i)}\n"
                   "  set a(3000) y; set a(5) again\n"
                   "  array names a"
                   "}"),
              "ok: ");
    std::string names = Eval("build");

    Qel_HashTable table;
    Qel_InitHashTable(&table, QEL_STRING_KEYS);
    int isNew;
    auto create = [&](const std::string &key) { Qel_CreateHashEntry(&table, key.c_str(), &isNew); };
    for (const char *key : {"100000", "word", "07"}) {
        create(key);
    }
    for (int i = 0; i < 3000; ++i) {
        create(std::to_string((i * 7919) % 3000));
    }
    for (int i = 0; i < 3000; i += 5) {
        Qel_DeleteHashEntry(Qel_FindHashEntry(&table, std::to_string(i).c_str()));
    }
    create("3000");
    create("5");
    std::string expected = "ok:";
    Qel_HashSearch search;
    for (Qel_HashEntry *e = Qel_FirstHashEntry(&table, &search); e != nullptr;
         e = Qel_NextHashEntry(&search)) {
        expected += std::string(" ") + Qel_GetHashKey(&table, e);
    }
    Qel_DeleteHashTable(&table);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(Eval("llength [build]"), "ok: 2405");
}

}  // namespace

namespace {

/* Random creations, reads and deletions of elements, by name from C and
 * by integer value from compiled code, against a model: whichever path
 * made or removed an element (numbers in plain form, the same numbers
 * written otherwise, numbers too large to be numbered, words), every
 * later path finds what the model holds. */
TEST_F(VarCmdTest, NumberedElementsMatchAModelUnderRandomChanges) {
    ASSERT_EQ(Eval("proc put {i v} {global a; set a([expr {$i + 0}]) $v}\n"
                   "proc drop {i} {global a; unset a([expr {$i + 0}])}\n"
                   "proc get {i} {global a; set a([expr {$i + 0}])}"),
              "ok: ");
    std::mt19937 random(11);
    std::map<std::string, std::string> model{{"init", "x"}};
    Qel_SetVar2(interp, "a", "init", "x", G);
    auto pick = [&](bool *plain) {
        int n = static_cast<int>(random() % 4000);
        *plain = true;
        switch (random() % 8) {
        case 0: *plain = false; return "0" + std::to_string(n);
        case 1: *plain = false; return "w" + std::to_string(n % 50);
        case 2: return std::to_string(n * 1000 + 5000000);
        default: return std::to_string(n);
        }
    };
    for (int step = 0; step < 20000; ++step) {
        bool plain;
        std::string key = pick(&plain);
        bool byNumber = plain && random() % 2 == 0;
        std::string value = "v" + std::to_string(step);
        bool present = model.count(key) != 0;
        switch (random() % 3) {
        case 0:
            if (byNumber) {
                ASSERT_EQ(Eval(("put " + key + " " + value).c_str()), "ok: " + value);
            } else {
                Qel_SetVar2(interp, "a", key.c_str(), value.c_str(), G);
            }
            model[key] = value;
            break;
        case 1:
            if (byNumber) {
                ASSERT_EQ(Eval(("drop " + key).c_str()).rfind(present ? "ok: " : "error: ", 0), 0u)
                    << key;
            } else {
                ASSERT_EQ(Qel_UnsetVar2(interp, "a", key.c_str(), G), present ? QEL_OK : QEL_ERROR)
                    << key;
            }
            model.erase(key);
            break;
        default:
            if (byNumber) {
                ASSERT_EQ(Eval(("get " + key).c_str()),
                          present ? "ok: " + model[key]
                                  : "error: can't read \"a(" + key + ")\": no such element in array");
            } else {
                const char *got = Qel_GetVar2(interp, "a", key.c_str(), G);
                ASSERT_EQ(got != nullptr ? std::string(got) : "<none>",
                          present ? model[key] : "<none>")
                    << key;
            }
            break;
        }
    }
    std::string names = "ok:";
    for (const auto &entry : model) {
        names += " " + entry.first;
    }
    EXPECT_EQ(Eval("lsort [array names a]"), names);
    EXPECT_EQ(Eval("array size a"), "ok: " + std::to_string(model.size()));
}

}  // namespace
