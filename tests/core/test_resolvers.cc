/*
 * Name resolvers: registration, the order in which the interpreter's and
 * a namespace's resolvers are asked, and the invalidation of cached
 * command references, compiled code and compiled locals when resolvers
 * change.
 */

#include "testUtil.h"

#include "qelCompile.h"

namespace {

// Returns its arguments as a list, with the client data string in front when there is one. One
// procedure serves several commands this way: "foo" answers "real" and "alt" answers "mapped", so
// a result shows which command a name was resolved to.
int ValuesCmd(Qel_ClientData data, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    Qel_Obj *list = Qel_NewListObj(objc - 1, objv + 1);
    if (data != nullptr) {
        Qel_Obj *tag = Qel_NewStringObj(static_cast<const char *>(data), -1);
        Qel_ListObjReplace(interp, list, 0, 0, 1, &tag);
    }
    Qel_SetObjResult(interp, list);
    return QEL_OK;
}

/* What the resolvers below map names to, and how often they were asked. */
Qel_Command mappedCommand = nullptr;
// Points at ::store of the current test's interpreter; SetUp must set it again before a resolver
// hands it out.
Qel_Var mappedVar = nullptr;
int cmdAsked = 0, varAsked = 0, compiledAsked = 0, fetched = 0, infoFreed = 0;

// A resolver has three answers: QEL_OK with *out filled in settles the lookup, QEL_ERROR makes it
// fail at once, and QEL_CONTINUE leaves the name to the ordinary rules.
int MapFoo(Qel_Interp *, const char *name, Qel_Namespace *, int, Qel_Command *out) {
    ++cmdAsked;
    if (std::strcmp(name, "foo") == 0) {
        *out = mappedCommand;
        return QEL_OK;
    }
    if (std::strcmp(name, "forbidden") == 0) {
        return QEL_ERROR;
    }
    return QEL_CONTINUE;
}

int MapMagic(Qel_Interp *, const char *name, Qel_Namespace *, int, Qel_Var *out) {
    ++varAsked;
    if (std::strcmp(name, "magic") == 0) {
        *out = mappedVar;
        return QEL_OK;
    }
    return QEL_CONTINUE;
}

// Runs at each activation of a procedure whose slot was resolved, and supplies the variable that
// the slot stands for during that call.
Qel_Var FetchMapped(Qel_Interp *, Qel_ResolvedVarInfo *) {
    ++fetched;
    return mappedVar;
}

// Gives back the block that MapCompiledMagic allocated; the count shows when a resolution is
// dropped.
void FreeInfo(Qel_ResolvedVarInfo *info) {
    ++infoFreed;
    Qel_Free(reinterpret_cast<char *>(info));
}

int MapCompiledMagic(Qel_Interp *, const char *name, int length, Qel_Namespace *,
                     Qel_ResolvedVarInfo **out) {
    ++compiledAsked;
    // The name comes with a length, so that is tested first: strncmp over 5 characters alone would
    // also accept "magical".
    if (length == 5 && std::strncmp(name, "magic", 5) == 0) {
        // The interpreter owns this block once QEL_OK is returned, and releases it through
        // deleteProc.
        auto *info = reinterpret_cast<Qel_ResolvedVarInfo *>(Qel_Alloc(sizeof(Qel_ResolvedVarInfo)));
        info->fetchProc = FetchMapped;
        info->deleteProc = FreeInfo;
        *out = info;
        return QEL_OK;
    }
    return QEL_CONTINUE;
}

class ResolverTest : public InterpTest {
  protected:
    void SetUp() override {
        InterpTest::SetUp();
        // The counters are globals shared by all tests in the process, so exact counts hold only
        // if each test starts from zero.
        cmdAsked = varAsked = compiledAsked = fetched = infoFreed = 0;
        Qel_CreateObjCommand(interp, "values", ValuesCmd, nullptr, nullptr);
        Qel_CreateObjCommand(interp, "foo", ValuesCmd, const_cast<char *>("real"), nullptr);
        mappedCommand =
            Qel_CreateObjCommand(interp, "alt", ValuesCmd, const_cast<char *>("mapped"), nullptr);
        // The variable must exist before it is looked up, or mappedVar would be null.
        Run("set ::store stored");
        mappedVar = Qel_FindNamespaceVar(interp, "::store", nullptr, 0);
    }
    // A failing script is recorded as a test failure but does not stop the test, so scripts that
    // are meant to fail call Qel_Eval directly.
    std::string Run(const std::string &script) {
        EXPECT_EQ(Qel_Eval(interp, script.c_str()), QEL_OK) << script << ": " << Result();
        return Result();
    }
};

TEST_F(ResolverTest, InterpreterCommandResolversAndCachedReferences) {
    Run("proc caller {} {foo}");
    // This call compiles the body and caches its reference to foo, giving the resolver added below
    // something to invalidate.
    EXPECT_EQ(Run("caller"), "real");
    int epoch = iPtr()->epoch;
    Qel_AddInterpResolvers(interp, "mapper", MapFoo, nullptr, nullptr);
    EXPECT_GT(iPtr()->epoch, epoch);
    /* The reference cached in the compiled body is looked up again. */
    EXPECT_EQ(Run("caller"), "mapped");
    EXPECT_GT(cmdAsked, 0);
    EXPECT_EQ(Qel_Eval(interp, "forbidden"), QEL_ERROR);
    EXPECT_EQ(Result(), "invalid command name \"forbidden\"");

    Qel_ResolverInfo info;
    ASSERT_EQ(Qel_GetInterpResolvers(interp, "mapper", &info), 1);
    EXPECT_EQ(info.cmdResProc, MapFoo);
    EXPECT_EQ(info.varResProc, nullptr);
    EXPECT_EQ(Qel_GetInterpResolvers(interp, "other", &info), 0);

    EXPECT_EQ(Qel_RemoveInterpResolvers(interp, "mapper"), 1);
    EXPECT_EQ(Qel_RemoveInterpResolvers(interp, "mapper"), 0);
    // Removal has to invalidate the cached reference as well, or caller would still answer
    // "mapped".
    EXPECT_EQ(Run("caller"), "real");
}

TEST_F(ResolverTest, AddingUnderAnExistingNameReplacesTheProcedures) {
    Qel_AddInterpResolvers(interp, "r", MapFoo, nullptr, nullptr);
    // The second call replaces the whole set instead of merging: its null command procedure clears
    // MapFoo, and the list keeps a single entry.
    Qel_AddInterpResolvers(interp, "r", nullptr, MapMagic, nullptr);
    Qel_ResolverInfo info;
    ASSERT_EQ(Qel_GetInterpResolvers(interp, "r", &info), 1);
    EXPECT_EQ(info.cmdResProc, nullptr);
    EXPECT_EQ(info.varResProc, MapMagic);
    ASSERT_NE(iPtr()->resolvers, nullptr);
    EXPECT_EQ(iPtr()->resolvers->next, nullptr);
    EXPECT_EQ(Run("foo"), "real");
    EXPECT_EQ(Run("set magic"), "stored");
}

TEST_F(ResolverTest, NamespaceResolversComeFirst) {
    Run("namespace eval rs {proc caller {} {foo}}");
    EXPECT_EQ(Run("rs::caller"), "real");
    auto *ns = Qel_FindNamespace(interp, "::rs", nullptr, 0);
    Qel_ResolverInfo info;
    EXPECT_EQ(Qel_GetNamespaceResolvers(ns, &info), 0);
    // A namespace counts its own resolver changes, apart from the interpreter's epoch.
    int resolverEpoch = reinterpret_cast<Namespace *>(ns)->resolverEpoch;
    Qel_SetNamespaceResolvers(ns, MapFoo, MapMagic, nullptr);
    EXPECT_NE(reinterpret_cast<Namespace *>(ns)->resolverEpoch, resolverEpoch);
    ASSERT_EQ(Qel_GetNamespaceResolvers(ns, &info), 1);
    EXPECT_EQ(info.cmdResProc, MapFoo);
    EXPECT_EQ(Run("rs::caller"), "mapped");
    /* Only lookups made in ::rs go through its resolvers. */
    EXPECT_EQ(Run("foo"), "real");
    EXPECT_EQ(Run("namespace eval rs {set magic}"), "stored");
    EXPECT_EQ(Qel_Eval(interp, "set magic"), QEL_ERROR);
    // Three null procedures take the namespace's resolvers away, and the cached reference goes
    // back to the real foo.
    Qel_SetNamespaceResolvers(ns, nullptr, nullptr, nullptr);
    EXPECT_EQ(Run("rs::caller"), "real");
}

TEST_F(ResolverTest, VariableResolversAndNamespaceVariables) {
    Qel_AddInterpResolvers(interp, "vars", nullptr, MapMagic, nullptr);
    EXPECT_EQ(Run("set magic"), "stored");
    // Writes are resolved too: the new value turns up in ::store.
    Run("set magic changed");
    EXPECT_EQ(GlobalVar("store"), "changed");
    EXPECT_EQ(Qel_FindNamespaceVar(interp, "magic", nullptr, 0), mappedVar);
    Qel_RemoveInterpResolvers(interp, "vars");

    Run("namespace eval nv {set inner 1}");
    Qel_Var inner = Qel_FindNamespaceVar(interp, "::nv::inner", nullptr, 0);
    ASSERT_NE(inner, nullptr);
    auto *nv = Qel_FindNamespace(interp, "::nv", nullptr, 0);
    EXPECT_EQ(Qel_FindNamespaceVar(interp, "inner", nv, 0), inner);
    EXPECT_EQ(Qel_FindNamespaceVar(interp, "store", nv, 0), mappedVar); /* through ::store */
    // With QEL_GLOBAL_SCOPE the nv argument is passed over and only the global namespace is
    // searched, which has no inner.
    EXPECT_EQ(Qel_FindNamespaceVar(interp, "inner", nv, QEL_GLOBAL_SCOPE), nullptr);
    EXPECT_EQ(Qel_FindNamespaceVar(interp, "nothing", nullptr, QEL_ERROR_MESSAGE), nullptr);
    EXPECT_EQ(Result(), "unknown variable \"nothing\"");
}

TEST_F(ResolverTest, CompiledLocalsAreResolvedAtActivation) {
    Qel_AddInterpResolvers(interp, "compiled", nullptr, nullptr, MapCompiledMagic);
    Run("proc user {} {values [set magic]}");
    // The body has no compiled local named magic yet, and this resolver set has no procedure for
    // lookups by name, so the read fails.
    EXPECT_EQ(Qel_Eval(interp, "user"), QEL_ERROR);
    EXPECT_EQ(Result(), "can't read \"magic\": no such variable");
    /* A compiled local named magic, as an inline compiler would add it. */
    Proc *proc = QelFindProc(iPtr(), "user");
    // The procedure has no arguments or other locals, so the new slot gets index 0.
    ASSERT_EQ(QelLocalIndex(nullptr, "magic", 5, true, VAR_SCALAR, proc), 0);

    EXPECT_EQ(Run("user"), "stored");
    EXPECT_EQ(compiledAsked, 1);
    EXPECT_EQ(fetched, 1);
    EXPECT_TRUE(proc->firstLocal->flags & VAR_RESOLVED);
    EXPECT_EQ(Run("user"), "stored");
    EXPECT_EQ(compiledAsked, 1); /* resolved once, fetched at every call */
    EXPECT_EQ(fetched, 2);

    /* A resolver change in the namespace: the slot is resolved again. */
    Qel_SetNamespaceResolvers(Qel_GetGlobalNamespace(interp), nullptr, nullptr, nullptr);
    EXPECT_EQ(Run("user"), "stored");
    // The old resolution is freed before the slot is resolved anew: one block released, two
    // requests made so far.
    EXPECT_EQ(infoFreed, 1);
    EXPECT_EQ(compiledAsked, 2);

    /* Without the resolver the body is compiled again, without the slot. */
    Qel_RemoveInterpResolvers(interp, "compiled");
    EXPECT_EQ(Qel_Eval(interp, "user"), QEL_ERROR);
    EXPECT_EQ(Result(), "can't read \"magic\": no such variable");
    // Both blocks handed out have now been released, one for each resolution.
    EXPECT_EQ(infoFreed, 2);
    EXPECT_EQ(proc->numLocals, 0);
}

}  // namespace
