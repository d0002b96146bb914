/*
 * Procedures from C: the C stack a level of procedure call takes, slot
 * storage and its 4-byte operands, procedures deleted while they run,
 * precompiled bodies ("procbody" values), bodies evaluated outside their
 * procedure, and calls from C at the outermost level.
 */

#include "testUtil.h"

#include <pthread.h>

#include <cstdio>
#include <functional>
#include <map>
#include <vector>

#include "qelCompile.h"

namespace {

/* values ?word ...?: its arguments as a list. */
int ValuesCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    Qel_SetObjResult(interp, Qel_NewListObj(objc - 1, objv + 1));
    return QEL_OK;
}

class ProcTest : public InterpTest {
  protected:
    void SetUp() override {
        InterpTest::SetUp();
        Qel_CreateObjCommand(interp, "values", ValuesCmd, nullptr, nullptr);
    }
    int Eval(const std::string &script) { return Qel_Eval(interp, script.c_str()); }
    /* Runs a script that must succeed and returns its result. */
    std::string Run(const std::string &script) {
        EXPECT_EQ(Eval(script), QEL_OK) << script << ": " << Result();
        return Result();
    }
    Proc *FindProc(const char *name) { return QelFindProc(iPtr(), name); }
};

std::vector<const char *> stackMarks;

int ProbeCmd(Qel_ClientData, Qel_Interp *, int, Qel_Obj *const[]) {
    char mark;
    stackMarks.push_back(&mark);
    return QEL_OK;
}

TEST_F(ProcTest, ALevelOfRecursionFitsTheStack) {
    Qel_CreateObjCommand(interp, "probe", ProbeCmd, nullptr, nullptr);
    stackMarks.clear();
    ASSERT_EQ(Eval("proc r {} {probe; r}; r"), QEL_ERROR);
    EXPECT_EQ(Result(), "too many nested calls to Qel_EvalObj (infinite loop?)");
    ASSERT_GT(stackMarks.size(), 900u);
    long perLevel = static_cast<long>(stackMarks.front() - stackMarks.back()) /
                    static_cast<long>(stackMarks.size() - 1);
    std::printf("C stack per level of procedure call: %ld bytes\n", perLevel);
    /* A thousand levels leave most of the default 8 MB stack unused. */
    EXPECT_LT(perLevel * 1000, 6L * 1024 * 1024);
}

TEST_F(ProcTest, ManySlotsUseTheLongOperandForms) {
    std::string formals, body = "values";
    for (int i = 0; i < 300; ++i) {
        formals += " {a" + std::to_string(i) + " d" + std::to_string(i) + "}";
    }
    body += " $a0 $a255 $a256 $a299";
    ASSERT_EQ(Eval("proc wide {" + formals + "} {" + body + "}"), QEL_OK);
    EXPECT_EQ(Run("wide x"), "x d255 d256 d299");
    EXPECT_EQ(Run("wide x y"), "x d255 d256 d299");

    Proc *proc = FindProc("wide");
    ASSERT_NE(proc, nullptr);
    EXPECT_EQ(proc->numLocals, 300);
    ASSERT_EQ(proc->body->type, &qelByteCodeType);
    ByteCode *code = ByteCodeOf(proc->body);
    int shortLoads = 0, longLoads = 0;
    for (const unsigned char *pc = code->code; *pc != OP_done;) {
        if (*pc == OP_loadScalar1) {
            ++shortLoads;
        } else if (*pc == OP_loadScalar4) {
            ++longLoads;
            EXPECT_GE(QelReadUint4(pc + 1), 256u);
        }
        pc += QelGetInstructionTable()[*pc].numBytes;
    }
    EXPECT_EQ(shortLoads, 2);
    EXPECT_EQ(longLoads, 2);
}

/* Names seen by unset traces of locals, and whether the command was gone. */
std::vector<std::string> unsetNames;

char *RecordUnset(Qel_ClientData, Qel_Interp *, const char *name1, const char *, int) {
    unsetNames.emplace_back(name1);
    return nullptr;
}

/* doom name var: deletes a command and traces the unset of a local. */
int DoomCmd(Qel_ClientData, Qel_Interp *interp, int, Qel_Obj *const objv[]) {
    Qel_TraceVar(interp, Qel_GetStringFromObj(objv[2], nullptr), QEL_UNSETS, RecordUnset, nullptr);
    Qel_DeleteCommand(interp, Qel_GetStringFromObj(objv[1], nullptr));
    return QEL_OK;
}

TEST_F(ProcTest, DeletedWhileRunningFinishesWithItsOldBody) {
    Qel_CreateObjCommand(interp, "doom", DoomCmd, nullptr, nullptr);
    unsetNames.clear();
    Run("proc victim {x} {doom victim x; values still $x}");
    EXPECT_EQ(Run("victim here"), "still here");
    /* The traces of its locals ran after the procedure was deleted. */
    EXPECT_EQ(unsetNames, std::vector<std::string>{"x"});
    EXPECT_EQ(Eval("victim again"), QEL_ERROR);
    EXPECT_EQ(Result(), "invalid command name \"victim\"");

    /* Redefined by a command it calls, inside a recursion. */
    Run("proc twice {n} {if0 $n {proc twice {n} {values new}}; values old [twice 0]}");
    Qel_CreateObjCommand(
        interp, "if0",
        [](Qel_ClientData, Qel_Interp *ip, int, Qel_Obj *const ov[]) -> int {
            return Qel_GetStringFromObj(ov[1], nullptr)[0] == '1' ? Qel_EvalObj(ip, ov[2]) : QEL_OK;
        },
        nullptr, nullptr);
    EXPECT_EQ(Run("twice 1"), "old new");
    EXPECT_EQ(Run("twice 1"), "new");
}

TEST_F(ProcTest, ABodyEvaluatedOutsideItsProcedureIsCompiledAgain) {
    Run("proc reader {a} {values $a}");
    EXPECT_EQ(Run("reader 5"), "5");
    Proc *proc = FindProc("reader");
    Value body(proc->body);
    /* At global level there are no slots: the body reads "a" by name. */
    EXPECT_EQ(Qel_EvalObj(interp, body), QEL_ERROR);
    EXPECT_EQ(Result(), "can't read \"a\": no such variable");
    Qel_SetVar(interp, "a", "global a", QEL_GLOBAL_SCOPE);
    EXPECT_EQ(Qel_EvalObj(interp, body), QEL_OK);
    EXPECT_EQ(Result(), "{global a}");
    /* The procedure still works, compiling its own code again. */
    EXPECT_EQ(Run("reader 6"), "6");
}

TEST_F(ProcTest, CallsFromCAtTheOutermostLevel) {
    Run("proc fail {} {return -code error -errorcode {MY CODE} failed}");
    Value words[] = {Value("fail")};
    Qel_Obj *objv[] = {words[0]};
    EXPECT_EQ(QelObjInvoke(interp, 1, objv, 0), QEL_ERROR);
    EXPECT_EQ(Result(), "failed");
    EXPECT_EQ(GlobalVar("errorCode"), "MY CODE");

    /* The string entry of a procedure command. */
    Run("proc join2 {a b} {values $a $b}");
    const char *argv[] = {"join2", "x y", "z", nullptr};
    EXPECT_EQ(QelInvoke(interp, 3, argv, 0), QEL_OK);
    EXPECT_STREQ(iPtr()->resultText, "{x y} z");
    Qel_CmdInfo info;
    ASSERT_EQ(Qel_GetCommandInfo(interp, "join2", &info), 1);
    EXPECT_EQ(info.proc, QelGetInterpProc());
    EXPECT_EQ(info.objProc, QelGetObjInterpProc());
    EXPECT_EQ(info.proc(info.clientData, interp, 3, argv), QEL_OK);
    EXPECT_EQ(Result(), "{x y} z");
}

TEST_F(ProcTest, ProcedureLookupFollowsImports) {
    Run("namespace eval lib {namespace export tool; proc tool {} {}}");
    Run("namespace eval user {namespace import ::lib::tool}");
    Proc *proc = FindProc("::lib::tool");
    ASSERT_NE(proc, nullptr);
    EXPECT_EQ(FindProc("::user::tool"), proc);
    EXPECT_EQ(FindProc("values"), nullptr);
    EXPECT_EQ(FindProc("nothing"), nullptr);
}

/* ------------------------------------------------------------------------
 * Precompiled bodies.
 */

class ProcBodyTest : public ProcTest {
  protected:
    /* Defines a procedure with the words given, the body being a value. */
    int Define(const char *name, const char *formals, Qel_Obj *body) {
        Value w0("proc"), w1(name), w2(formals);
        Qel_Obj *objv[] = {w0, w1, w2, body};
        return QelObjInvoke(interp, 4, objv, 0);
    }
};

TEST_F(ProcBodyTest, APrecompiledProcedureIsShared) {
    Run("proc orig {a {b 2}} {values $a $b}");
    EXPECT_EQ(Run("orig 1"), "1 2");
    Proc *proc = FindProc("orig");
    int refs = proc->refCount;
    Value body(QelNewProcBodyObj(proc));
    EXPECT_EQ(proc->refCount, refs + 1);
    EXPECT_EQ(body.get()->type, &qelProcBodyType);
    EXPECT_EQ(body.str(), "");
    {
        Value copy(Qel_DuplicateObj(body));
        EXPECT_EQ(proc->refCount, refs + 2);
    }
    EXPECT_EQ(proc->refCount, refs + 1);
    EXPECT_EQ(QelNewProcBodyObj(nullptr), nullptr);

    ASSERT_EQ(Define("copy", "a {b 2}", body), QEL_OK) << Result();
    EXPECT_EQ(FindProc("copy"), proc);
    EXPECT_EQ(Run("copy 7"), "7 2");
    /* Fewer formals than the precompiled header is accepted. */
    ASSERT_EQ(Define("shorter", "a", body), QEL_OK) << Result();

    /* Both commands go; the procedure stays with the value. */
    Qel_DeleteCommand(interp, "copy");
    Qel_DeleteCommand(interp, "shorter");
    EXPECT_EQ(Run("orig 3 4"), "3 4");
    Qel_DeleteCommand(interp, "orig");
    EXPECT_EQ(proc->refCount, 1);
}

TEST_F(ProcBodyTest, FormalsMustMatchThePrecompiledHeader) {
    Run("proc orig {a {b 2}} {values $a $b}");
    Value body(QelNewProcBodyObj(FindProc("orig")));
    struct Case {
        const char *formals;
        const char *message;
    } cases[] = {
        {"a b c", "procedure \"bad\": arg list contains 3 entries, precompiled header expects 2"},
        {"x {b 2}", "procedure \"bad\": formal parameter 0 is inconsistent with precompiled body"},
        {"a b", "procedure \"bad\": formal parameter 1 is inconsistent with precompiled body"},
        {"{a 1} {b 2}",
         "procedure \"bad\": formal parameter 0 is inconsistent with precompiled body"},
        {"a {b 3}", "procedure \"bad\": formal parameter \"b\" has default value inconsistent "
                    "with precompiled body"},
    };
    int refs = FindProc("orig")->refCount;
    for (const Case &c : cases) {
        EXPECT_EQ(Define("bad", c.formals, body), QEL_ERROR) << c.formals;
        EXPECT_EQ(Result(), c.message);
        EXPECT_EQ(FindProc("orig")->refCount, refs);
    }
    EXPECT_EQ(Qel_FindCommand(interp, "bad", nullptr, 0), nullptr);
}

TEST_F(ProcBodyTest, PrecompiledCodeStaysInItsInterpreter) {
    Run("proc orig {a} {values $a}");
    EXPECT_EQ(Run("orig 1"), "1");
    Proc *proc = FindProc("orig");
    ByteCodeOf(proc->body)->bcFlags |= QEL_BYTECODE_PRECOMPILED;
    Value body(QelNewProcBodyObj(proc));

    /* A compile epoch change keeps precompiled code in place. */
    iPtr()->epoch++;
    EXPECT_EQ(Run("orig 2"), "2");

    Qel_Interp *other = Qel_CreateInterp();
    Qel_CreateObjCommand(other, "values", ValuesCmd, nullptr, nullptr);
    Value w0("proc"), w1("moved"), w2("a");
    Qel_Obj *objv[] = {w0, w1, w2, body};
    ASSERT_EQ(QelObjInvoke(other, 4, objv, 0), QEL_OK);
    EXPECT_EQ(Qel_Eval(other, "moved 3"), QEL_ERROR);
    EXPECT_STREQ(Qel_GetStringResult(other), "a precompiled script jumped interps");
    Qel_DeleteInterp(other);
}

TEST(ProcBodyDeathTest, ConvertingToAProcBodyPanics) {
    EXPECT_DEATH(
        {
            Value v("text");
            Qel_ConvertToType(nullptr, v, &qelProcBodyType);
        },
        "called ProcBodySetFromAny");
}

/* ------------------------------------------------------------------------
 * Deep structures that must not need a deep C stack.
 */

std::vector<std::string> deletedNamespaces;

void RecordNsDelete(Qel_ClientData data) {
    deletedNamespaces.emplace_back(static_cast<const char *>(data));
    Qel_Free(static_cast<char *>(data));
}

/*
 * Runs work on a thread with a small stack (the interpreter is used by one
 * thread at a time): work that recursed once per level of a deep
 * structure would overflow it.
 */
void OnSmallStack(const std::function<void()> &work) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    auto run = [](void *arg) -> void * {
        (*static_cast<const std::function<void()> *>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()> *>(&work)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST_F(ProcTest, DeepNamespaceTreesAreDeletedChildrenFirst) {
    deletedNamespaces.clear();
    constexpr int kDepth = 5000;
    Qel_Namespace *parent = Qel_GetGlobalNamespace(interp);
    for (int i = 0; i < kDepth; ++i) {
        /* Made from a frame of the parent, by a relative name. */
        Qel_CallFrame frame;
        Qel_PushCallFrame(interp, &frame, parent, 0);
        parent = Qel_CreateNamespace(interp, "n", QelStrDup(std::to_string(i).c_str()),
                                     RecordNsDelete);
        Qel_PopCallFrame(interp);
        ASSERT_NE(parent, nullptr);
    }
    Qel_CreateNamespace(interp, "::n::side", QelStrDup("side"), RecordNsDelete);
    OnSmallStack([&] { EXPECT_EQ(Eval("namespace delete ::n"), QEL_OK); });
    ASSERT_EQ(deletedNamespaces.size(), static_cast<size_t>(kDepth + 1));
    /* Every namespace goes after its children. */
    std::map<std::string, size_t> position;
    for (size_t i = 0; i < deletedNamespaces.size(); ++i) {
        position[deletedNamespaces[i]] = i;
    }
    for (int i = 1; i < kDepth; ++i) {
        ASSERT_LT(position[std::to_string(i)], position[std::to_string(i - 1)]) << i;
    }
    EXPECT_LT(position["side"], position["0"]);
    EXPECT_EQ(deletedNamespaces.back(), "0");
}

TEST_F(ProcTest, LongChainsOfImportsNeedNoDeepStack) {
    constexpr int kLength = 10000;
    Run("namespace eval c0 {namespace export k; proc k {} {values end of chain}}");
    for (int i = 1; i <= kLength; ++i) {
        std::string name = "::c" + std::to_string(i);
        Qel_Namespace *ns = Qel_CreateNamespace(interp, name.c_str(), nullptr, nullptr);
        ASSERT_EQ(Qel_Export(interp, ns, "k", 0), QEL_OK);
        std::string pattern = "::c" + std::to_string(i - 1) + "::k";
        ASSERT_EQ(Qel_Import(interp, ns, pattern.c_str(), 0), QEL_OK) << Result();
    }
    std::string last = "c" + std::to_string(kLength) + "::k";
    OnSmallStack([&] {
        EXPECT_EQ(Run(last), "end of chain");
        EXPECT_EQ(Run("namespace origin " + last), "::c0::k");
        /* Deleting a link deletes the rest of the chain, and only that. */
        Run("namespace delete c10");
        EXPECT_EQ(Run("namespace which " + last), "");
        EXPECT_EQ(Run("c9::k"), "end of chain");
        /* Deleting the real command deletes the whole chain. */
        Run("namespace delete c0");
        EXPECT_EQ(Run("namespace which c9::k"), "");
    });
}

TEST_F(ProcTest, DeletingTheGlobalNamespaceEmptiesIt) {
    Run("proc p {} {}; set g 1");
    EXPECT_EQ(Eval("namespace delete ::; proc q {} {}"), QEL_ERROR);
    EXPECT_EQ(Result(), "invalid command name \"proc\"");
    EXPECT_EQ(Qel_FindCommand(interp, "p", nullptr, 0), nullptr);
    EXPECT_EQ(Qel_GetVar(interp, "g", QEL_GLOBAL_SCOPE), nullptr);
    /* Still usable from C, and deleted cleanly with the interpreter. */
    Qel_CreateObjCommand(interp, "values", ValuesCmd, nullptr, nullptr);
    EXPECT_EQ(Run("values ok"), "ok");
}

TEST_F(ProcTest, TeardownTracesSeeFullNames) {
    unsetNames.clear();
    Run("namespace eval tn {set v 1; set w 2}");
    Qel_TraceVar(interp, "::tn::v", QEL_UNSETS, RecordUnset, nullptr);
    Qel_TraceVar(interp, "::tn::w", QEL_UNSETS, RecordUnset, nullptr);
    Run("namespace delete tn");
    std::set<std::string> seen(unsetNames.begin(), unsetNames.end());
    EXPECT_EQ(seen, (std::set<std::string>{"::tn::v", "::tn::w"}));
}

TEST_F(ProcTest, NamespaceNamesKeepSeparatorsInsideKanji) {
    /* A JIS run whose bytes include "::" is one character, not a separator. */
    std::string jis = "\x1b$B::\x1b(B";
    std::string name = "::a::" + jis;
    struct Case {
        const char *subcommand;
        std::string expected;
    } cases[] = {{"tail", jis}, {"qualifiers", "::a"}};
    for (const Case &c : cases) {
        Value w0("namespace"), w1(c.subcommand), w2(name.c_str());
        Qel_Obj *objv[] = {w0, w1, w2};
        ASSERT_EQ(QelObjInvoke(interp, 3, objv, 0), QEL_OK);
        EXPECT_EQ(Result(), c.expected) << c.subcommand;
    }
    Value w0("namespace"), w1("tail"), w2(jis.c_str());
    Qel_Obj *objv[] = {w0, w1, w2};
    ASSERT_EQ(QelObjInvoke(interp, 3, objv, 0), QEL_OK);
    EXPECT_EQ(Result(), jis);
}

}  // namespace
