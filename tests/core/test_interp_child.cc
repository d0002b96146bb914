/*
 * test_interp_child.cc --
 *
 *	C-level tests of child interpreters, aliases, safe interpreters and
 *	static packages: what scripts cannot show (the exported interface,
 *	the exact set of hidden commands, deleting deep trees within a small
 *	stack, the records of loaded packages).
 */

#include <pthread.h>

#include "qelInterpChild.h"
#include "testUtil.h"

namespace {

// Collects the keys of a string-keyed table, so that tables can be compared without regard to hash
// order. A null table gives an empty set, which HiddenCommands relies on when nothing is attached.
std::set<std::string> Keys(Qel_HashTable *table) {
    std::set<std::string> keys;
    if (table == nullptr) {
        return keys;
    }
    Qel_HashSearch search;
    for (Qel_HashEntry *e = Qel_FirstHashEntry(table, &search); e != nullptr;
         e = Qel_NextHashEntry(&search)) {
        keys.insert(Qel_GetHashKey(table, e));
    }
    return keys;
}

std::set<std::string> GlobalCommands(Qel_Interp *interp) {
    return Keys(&AsInterp(interp)->globalNs->commands);
}

// Hidden commands live in a table attached to the interpreter under this key, apart from the
// namespace's own commands.
std::set<std::string> HiddenCommands(Qel_Interp *interp) {
    return Keys(static_cast<Qel_HashTable *>(Qel_GetAssocData(interp, "qelHiddenCmds", nullptr)));
}

using ChildTest = InterpTest;

TEST_F(ChildTest, SafeInterpretersHideExactlyTheUnsafeRows) {
    // Names expected to be hidden, kept here independently of the library's table so that a change
    // to either one shows up as a failure.
    const std::set<std::string> unsafe = {"exit", "load", "cd",     "fconfigure", "file", "glob",
                                          "open", "pwd",  "socket", "exec",       "source"};
    std::set<std::string> trusted = GlobalCommands(interp);
    Qel_Interp *safe = Qel_CreateSlave(interp, "s", 1);
    ASSERT_NE(safe, nullptr);
    std::set<std::string> expectedHidden;
    for (const std::string &name : trusted) {
        // Only names the parent really has are expected, so a command from the list that is not
        // registered does not fail the test.
        if (unsafe.count(name)) {
            expectedHidden.insert(name);
        }
    }
    EXPECT_EQ(HiddenCommands(safe), expectedHidden);
    // Guards against an empty match: if the parent lacked these commands, the comparison above
    // could pass without proving much.
    EXPECT_TRUE(expectedHidden.count("open") && expectedHidden.count("source") &&
                expectedHidden.count("load"));
    std::set<std::string> visible = GlobalCommands(safe);
    for (const std::string &name : trusted) {
        // Checks both directions: a listed name must be gone from the visible commands, and each
        // other name must still be there once.
        EXPECT_EQ(visible.count(name), unsafe.count(name) ? 0u : 1u) << name;
    }
    EXPECT_TRUE(visible.count("puts"));
    EXPECT_TRUE(Qel_IsSafe(safe));
    EXPECT_FALSE(Qel_IsSafe(interp));
}

TEST_F(ChildTest, MakeSafeDropsStandardChannelsButKeepsThemOpen) {
    Qel_Interp *child = Qel_CreateSlave(interp, "c", 0);
    ASSERT_NE(child, nullptr);
    // Both interpreters look up the channel before the change, so its later absence in the child
    // is an effect of Qel_MakeSafe.
    ASSERT_NE(Qel_GetChannel(child, "stdout", nullptr), nullptr);
    ASSERT_NE(Qel_GetChannel(interp, "stdout", nullptr), nullptr);
    EXPECT_EQ(Qel_MakeSafe(child), QEL_OK);
    Qel_ResetResult(child);
    EXPECT_EQ(Qel_GetChannel(child, "stdout", nullptr), nullptr);
    EXPECT_STREQ(Qel_GetStringResult(child), "can not find channel named \"stdout\"");
    // The channel is shared, so dropping it from the child must not close it for the parent.
    EXPECT_NE(Qel_GetChannel(interp, "stdout", nullptr), nullptr);
    EXPECT_EQ(Qel_GetVar(child, "env", QEL_GLOBAL_SCOPE), nullptr);
    EXPECT_EQ(Qel_GetVar2(child, "env", "HOME", QEL_GLOBAL_SCOPE), nullptr);
    EXPECT_EQ(Qel_GetVar2(child, "qel_platform", "os", QEL_GLOBAL_SCOPE), nullptr);
    // The env array goes completely, but qel_platform loses single elements: "os" is removed while
    // "platform" stays readable.
    EXPECT_STREQ(Qel_GetVar2(child, "qel_platform", "platform", QEL_GLOBAL_SCOPE), "unix");
    EXPECT_EQ(Qel_GetVar(child, "qel_pkgPath", QEL_GLOBAL_SCOPE), nullptr);
}

TEST_F(ChildTest, SlavesMastersAndPaths) {
    Qel_Interp *a = Qel_CreateSlave(interp, "a", 0);
    // The name is a path: the last word is the new child and the words before it lead to its
    // parent. This one becomes "b" inside a, not a child of interp with a space in its name.
    Qel_Interp *b = Qel_CreateSlave(interp, "a b", 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Qel_GetSlave(interp, "a b"), b);
    EXPECT_EQ(Qel_GetSlave(a, "b"), b);
    EXPECT_EQ(Qel_GetSlave(interp, "a c"), nullptr);
    EXPECT_EQ(Result(), "interpreter named \"a c\" not found");
    EXPECT_EQ(Qel_GetMaster(b), a);
    EXPECT_EQ(Qel_GetMaster(a), interp);
    EXPECT_EQ(Qel_GetMaster(interp), nullptr);
    EXPECT_EQ(Qel_GetMaster(nullptr), nullptr);

    Qel_ResetResult(interp);
    EXPECT_EQ(Qel_GetInterpPath(interp, b), 0);
    EXPECT_EQ(Result(), "a b");
    Qel_ResetResult(interp);
    EXPECT_EQ(Qel_GetInterpPath(interp, interp), 0);
    EXPECT_EQ(Result(), "");
    // Paths lead downward; a is the parent of b and cannot be named from there.
    EXPECT_EQ(Qel_GetInterpPath(b, a), 1);

    EXPECT_EQ(Qel_CreateSlave(interp, "a", 0), nullptr);
    EXPECT_EQ(Result(), "interpreter named \"a\" already exists, cannot create");
    // Missing interpreters along the path are not created, so the error names the first word.
    EXPECT_EQ(Qel_CreateSlave(interp, "x y", 0), nullptr);
    EXPECT_EQ(Result(), "interpreter named \"x\" not found");
}

TEST_F(ChildTest, AliasesFromC) {
    Qel_Interp *child = Qel_CreateSlave(interp, "c", 0);
    const char *prefix[] = {"v"};
    // Prefix words go between the target command and the caller's words: "setv 42" in the child
    // runs "set v 42" in the parent.
    ASSERT_EQ(Qel_CreateAlias(child, "setv", interp, "set", 1, prefix), QEL_OK);
    ASSERT_EQ(Qel_Eval(child, "setv 42"), QEL_OK);
    EXPECT_EQ(GlobalVar("v"), "42");

    Qel_Interp *target;
    const char *targetName;
    int argc;
    const char **argv;
    ASSERT_EQ(Qel_GetAlias(child, "setv", &target, &targetName, &argc, &argv), QEL_OK);
    EXPECT_EQ(target, interp);
    EXPECT_STREQ(targetName, "set");
    ASSERT_EQ(argc, 1);
    EXPECT_STREQ(argv[0], "v");
    // The returned array belongs to the caller and is released as one block; the strings are not
    // freed separately.
    Qel_Free(reinterpret_cast<char *>(argv));

    int objc;
    Qel_Obj **objv;
    ASSERT_EQ(Qel_GetAliasObj(child, "setv", nullptr, nullptr, &objc, &objv), QEL_OK);
    ASSERT_EQ(objc, 1);
    EXPECT_EQ(Text(objv[0]), "v");

    EXPECT_EQ(Qel_GetAlias(child, "nope", nullptr, nullptr, nullptr, nullptr), QEL_ERROR);
    EXPECT_STREQ(Qel_GetStringResult(child), "alias \"nope\" not found");

    Value word(Qel_NewStringObj("w", -1));
    Qel_Obj *words[] = {word.get()};
    ASSERT_EQ(Qel_CreateAliasObj(child, "setw", interp, "set", 1, words), QEL_OK);
    ASSERT_EQ(Qel_Eval(child, "setw 7"), QEL_OK);
    EXPECT_EQ(GlobalVar("w"), "7");

    EXPECT_EQ(Qel_CreateAlias(child, "loop", child, "loop", 0, nullptr), QEL_ERROR);
    EXPECT_STREQ(Qel_GetStringResult(child),
                 "cannot define or rename alias \"loop\": would create a loop");
    // The refused alias must also leave no command behind under its name.
    EXPECT_EQ(Qel_FindCommand(child, "loop", nullptr, 0), nullptr);
}

/* Deletes a chain of children within a stack that nested deletions would overflow. */
void *DeleteOnSmallStack(void *data) {
    Qel_DeleteInterp(static_cast<Qel_Interp *>(data));
    return nullptr;
}

// Builds one long chain, each interpreter the child of the previous one. Deleting the root has to
// take down 3000 levels on a 128 KiB stack, about 43 bytes per level, so a deletion that called
// itself for each level would overflow.
TEST(ChildPlain, DeepTreeIsDeletedWithoutDeepRecursion) {
    Qel_Interp *root = Qel_CreateInterp();
    Qel_Interp *leaf = root;
    constexpr int kDepth = 3000;
    for (int i = 0; i < kDepth; ++i) {
        leaf = Qel_CreateSlave(leaf, "c", 0);
        ASSERT_NE(leaf, nullptr);
    }
    ASSERT_EQ(Qel_Eval(leaf, "set x 1"), QEL_OK);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 128 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, DeleteOnSmallStack, root), 0);
    // Waiting here is required before the test ends; root and the whole chain are gone afterwards
    // and must not be used again.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

int staticInits = 0;
// Leaves three traces to check: the counter, the variable with "yes", and the provided package
// version. The safe variant sets "safely" and does not touch the counter.
int StaticInit(Qel_Interp *interp) {
    ++staticInits;
    Qel_SetVar(interp, "staticLoaded", "yes", QEL_GLOBAL_SCOPE);
    return Qel_PkgProvide(interp, "Stat", "2.5");
}
int StaticSafeInit(Qel_Interp *interp) {
    Qel_SetVar(interp, "staticLoaded", "safely", QEL_GLOBAL_SCOPE);
    return QEL_OK;
}

TEST_F(ChildTest, StaticPackagesAndTheLoadedLists) {
    staticInits = 0;
    // Given an interpreter, the package is recorded as already loaded there and its init procedure
    // is not run. The call with null that follows names no interpreter.
    Qel_StaticPackage(interp, "Stat", StaticInit, StaticSafeInit);
    Qel_StaticPackage(nullptr, "Stat", StaticInit, StaticSafeInit);
    /* Counted as loaded in interp: loading there does nothing. */
    ASSERT_EQ(Qel_Eval(interp, "load {} stat"), QEL_OK) << Result();
    EXPECT_EQ(staticInits, 0);
    EXPECT_EQ(GlobalVar("staticLoaded"), "<unset>");

    ASSERT_EQ(Qel_Eval(interp, "interp create c; load {} Stat c; c eval {set staticLoaded}"),
              QEL_OK)
        << Result();
    EXPECT_EQ(Result(), "yes");
    EXPECT_EQ(staticInits, 1);
    ASSERT_EQ(Qel_Eval(interp, "load {} Stat c"), QEL_OK);
    // A second load into the same child finds the package recorded there, so the counter stays at
    // 1.
    EXPECT_EQ(staticInits, 1);
    ASSERT_EQ(Qel_Eval(interp, "interp create -safe s; load {} Stat s; s eval {set staticLoaded}"),
              QEL_OK)
        << Result();
    EXPECT_EQ(Result(), "safely");

    ASSERT_EQ(QelGetLoadedPackages(interp, "c"), QEL_OK);
    EXPECT_EQ(Result(), "{{} Stat}");
    ASSERT_EQ(QelGetLoadedPackages(interp, nullptr), QEL_OK);
    // A null target asks for the packages of the whole process, where other entries may be
    // present, hence the search instead of an exact match.
    EXPECT_NE(Result().find("{{} Stat}"), std::string::npos);
    ASSERT_EQ(QelGetLoadedPackages(interp, ""), QEL_OK);
    // An empty name means the calling interpreter itself, which lists Stat because of the
    // registration at the top.
    EXPECT_EQ(Result(), "{{} Stat}");
    EXPECT_EQ(QelGetLoadedPackages(interp, "nope"), QEL_ERROR);
    EXPECT_EQ(Result(), "couldn't find slave interpreter named \"nope\"");
}

TEST_F(ChildTest, PkgRequireFromC) {
    ASSERT_EQ(Qel_Eval(interp, "package ifneeded z 1.4 {package provide z 1.4}"), QEL_OK);
    // With the exact flag at 0, version 1.4 satisfies a request for 1.1, and the ifneeded script
    // is run to provide it. The same request with the flag at 1 is a conflict.
    const char *got = Qel_PkgRequire(interp, "z", "1.1", 0);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "1.4");
    EXPECT_EQ(Qel_PkgRequire(interp, "z", "1.1", 1), nullptr);
    EXPECT_EQ(Result(), "version conflict for package \"z\": have 1.4, need 1.1");
    Qel_ResetResult(interp);
    // A null version accepts whatever is provided.
    EXPECT_STREQ(Qel_PkgRequire(interp, "Qel", nullptr, 0), "8.0");
}

}  // namespace
