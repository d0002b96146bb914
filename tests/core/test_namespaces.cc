/*
 * Namespaces: qualified names, the search order, creation, deferred
 * deletion, teardown and the invalidation of shadowed command lookups.
 */

#include "testUtil.h"

#include "qelCompile.h"

namespace {

// Exercises namespace handling in an interpreter supplied by the InterpTest fixture. Tests build
// small trees, often ::a::b beside a global ::b, so that one relative name has two possible
// targets, then compare record pointers, result text, flags and epoch counters. Setup order
// matters: a command or variable has to exist globally before a namespace one can shadow it, and
// counters are read only after the setup that might move them. The last test makes its own
// interpreter, because its body has to die in a child process.
class NsTest : public InterpTest {
  protected:
    // Gives null when creation fails and leaves the reason in the interpreter result, so Result()
    // has to be read before another call replaces it.
    Namespace *Create(const char *name) {
        return reinterpret_cast<Namespace *>(Qel_CreateNamespace(interp, name, nullptr, nullptr));
    }
    struct Split {
        Namespace *ns, *alt, *actual;
        const char *simple;
    };
    // The struct starts zeroed, so an output that the lookup left untouched would read as null.
    // Callers tell null apart from an empty string in simple.
    Split Qual(const char *name, Namespace *context = nullptr, int flags = 0) {
        Split s{};
        QelGetNamespaceForQualName(interp, name, context, flags, &s.ns, &s.alt, &s.actual,
                                   &s.simple);
        return s;
    }
    Namespace *Global() { return iPtr()->globalNs; }
};

// Commands need a handler to be registered; the tests look at which command is found, not at what
// it does.
int Noop(Qel_ClientData, Qel_Interp *, int, Qel_Obj *const[]) { return QEL_OK; }

TEST_F(NsTest, CreationAndFullNames) {
    Namespace *xy = Create("::x::y");
    ASSERT_NE(xy, nullptr);
    EXPECT_STREQ(xy->fullName, "::x::y");
    EXPECT_STREQ(xy->name, "y");
    ASSERT_NE(xy->parent, nullptr);
    EXPECT_STREQ(xy->parent->fullName, "::x");
    EXPECT_STREQ(Global()->fullName, "::");
    // A trailing separator is ignored and the call hands back the existing ::x, whereas naming an
    // existing namespace without one, as just below, is an error.
    EXPECT_EQ(reinterpret_cast<Namespace *>(Qel_CreateNamespace(interp, "::x::", nullptr, nullptr)),
              xy->parent);
    EXPECT_EQ(Create("::x::y"), nullptr);
    EXPECT_EQ(Result(), "can't create namespace \"::x::y\": already exists");
    EXPECT_EQ(Create(""), nullptr);
    EXPECT_EQ(Result(), "can't create namespace \"\": only global namespace can have empty name");
    EXPECT_NE(xy->id, xy->parent->id);
}

TEST_F(NsTest, QualifiedNameSplitting) {
    Namespace *a = Create("::a");
    Namespace *ab = Create("::a::b");
    Namespace *b = Create("::b");

    // An absolute name has a single starting point, so there is no alternate. The last part is
    // only split off: no c exists here.
    Split s = Qual("::a::b::c");
    EXPECT_EQ(s.ns, ab);
    EXPECT_EQ(s.alt, nullptr);
    EXPECT_STREQ(s.simple, "c");

    s = Qual("b::c", a); /* relative: ::a::b::c, then ::b::c */
    EXPECT_EQ(s.ns, ab);
    EXPECT_EQ(s.alt, b);
    EXPECT_EQ(s.actual, a);
    EXPECT_STREQ(s.simple, "c");

    // A trailing separator makes the whole name a qualifier. The simple part is then empty but not
    // null, unlike the lookups below that end in null.
    s = Qual("a::", nullptr);
    EXPECT_EQ(s.ns, a);
    EXPECT_STREQ(s.simple, "");

    // A run of two or more colons is one separator, so five colons mean the global namespace with
    // an empty tail.
    s = Qual(":::::");
    EXPECT_EQ(s.ns, Global());
    EXPECT_STREQ(s.simple, "");

    // With this flag the last part is a namespace as well, so nothing remains for simple and it
    // becomes null.
    s = Qual("::a:::b", nullptr, QEL_FIND_NAMESPACE);
    EXPECT_EQ(s.ns, ab);
    EXPECT_EQ(s.simple, nullptr);

    s = Qual("nope::x");
    EXPECT_EQ(s.ns, nullptr);
    EXPECT_EQ(s.simple, nullptr);

    // Missing qualifiers are created on the way, but leaf is only returned as the tail and no
    // namespace is made for it.
    s = Qual("::new1::new2::leaf", nullptr, QEL_CREATE_NAMESPACES);
    ASSERT_NE(s.ns, nullptr);
    EXPECT_STREQ(s.ns->fullName, "::new1::new2");
    EXPECT_STREQ(s.simple, "leaf");

    EXPECT_EQ(Qel_FindNamespace(interp, "::a::b", nullptr, 0),
              reinterpret_cast<Qel_Namespace *>(ab));
    EXPECT_EQ(Qel_FindNamespace(interp, "::zz", nullptr, QEL_ERROR_MESSAGE), nullptr);
    EXPECT_EQ(Result(), "unknown namespace \"::zz\"");
    EXPECT_EQ(Qel_FindNamespace(interp, "", nullptr, 0),
              reinterpret_cast<Qel_Namespace *>(Global()));
}

TEST_F(NsTest, KanjiRunsHideSeparators) {
    /* ESC $ B, "::" inside the JIS run, ESC ( B */
    std::string name = "\x1b$B::\x1b(B";
    // Null means that no separator was found. The splitter has to agree, so the whole string comes
    // back as a simple name in the global namespace.
    EXPECT_EQ(Qel_KanjiFindNamespace(name.c_str()), nullptr);
    Split s = Qual(name.c_str());
    EXPECT_EQ(s.ns, Global());
    EXPECT_STREQ(s.simple, name.c_str());
    // With scanning off the same bytes are plain characters and the colons count. The switch is
    // global, so it has to be turned on again for the checks that follow.
    globalDoKanjiScan = 0;
    EXPECT_NE(Qel_KanjiFindNamespace(name.c_str()), nullptr);
    globalDoKanjiScan = 1;
    // If 0x95 swallowed the byte after it, the pairs would be 95 3A, 95 3A, and a single colon
    // would be left before x, which is no separator.
    std::string sjis = "\x95:\x95::x"; /* 0x95 0x3A is not a character: ':' counts */
    EXPECT_NE(Qel_KanjiFindNamespace(sjis.c_str()), nullptr);
}

TEST_F(NsTest, CommandSearchOrder) {
    Namespace *a = Create("::a");
    Qel_CreateObjCommand(interp, "::set2", Noop, nullptr, nullptr);
    // Looked up before ::a::set2 exists, so the search in ::a fails and falls back to the global
    // command.
    Qel_Command global = Qel_FindCommand(interp, "set2", reinterpret_cast<Qel_Namespace *>(a), 0);
    EXPECT_NE(global, nullptr);
    Qel_Command local = Qel_CreateObjCommand(interp, "::a::set2", Noop, nullptr, nullptr);
    EXPECT_EQ(Qel_FindCommand(interp, "set2", reinterpret_cast<Qel_Namespace *>(a), 0), local);
    EXPECT_EQ(Qel_FindCommand(interp, "set2", reinterpret_cast<Qel_Namespace *>(a),
                              QEL_GLOBAL_SCOPE),
              global);
    EXPECT_EQ(Qel_FindCommand(interp, "::set2", reinterpret_cast<Qel_Namespace *>(a), 0), global);
    EXPECT_EQ(Qel_FindCommand(interp, "nothing", nullptr, QEL_ERROR_MESSAGE), nullptr);
    EXPECT_EQ(Result(), "unknown command \"nothing\"");
    /* A simple name given to Qel_CreateCommand goes to the global namespace. */
    Qel_CallFrame frame;
    // Makes ::a the current namespace, which shows that even then an unqualified new command does
    // not land in it.
    Qel_PushCallFrame(interp, &frame, reinterpret_cast<Qel_Namespace *>(a), 0);
    Qel_Command made = Qel_CreateObjCommand(interp, "fromframe", Noop, nullptr, nullptr);
    Qel_PopCallFrame(interp);
    EXPECT_EQ(reinterpret_cast<Command *>(made)->ns, Global());
}

TEST_F(NsTest, VariablesAtNamespaceLevel) {
    Namespace *a = Create("::a");
    // Has to exist before the frame is pushed: that is the only difference between w, which is
    // written globally, and fresh, which is not.
    Qel_SetVar(interp, "w", "global", QEL_GLOBAL_SCOPE);
    Qel_CallFrame frame;
    Qel_PushCallFrame(interp, &frame, reinterpret_cast<Qel_Namespace *>(a), 0);
    /* An existing global is written; a new name is made in the namespace. */
    Qel_SetVar(interp, "w", "changed", 0);
    Qel_SetVar(interp, "fresh", "made here", 0);
    Qel_PopCallFrame(interp);
    EXPECT_EQ(GlobalVar("w"), "changed");
    EXPECT_EQ(GlobalVar("fresh"), "<unset>");
    EXPECT_STREQ(Qel_GetVar(interp, "::a::fresh", 0), "made here");
}

TEST_F(NsTest, DeletionIsDeferredWhileFramesUseIt) {
    Namespace *d = Create("::doomed");
    Qel_CreateObjCommand(interp, "::doomed::cmd", Noop, nullptr, nullptr);
    Qel_CallFrame frame;
    // The active frame is what keeps the namespace alive through the deletion below.
    Qel_PushCallFrame(interp, &frame, reinterpret_cast<Qel_Namespace *>(d), 0);
    Qel_DeleteNamespace(reinterpret_cast<Qel_Namespace *>(d));
    EXPECT_TRUE(d->flags & NS_DYING);
    // Lookup by name already fails, yet the frame still has the namespace as its current one and
    // finds its commands.
    EXPECT_EQ(Qel_FindNamespace(interp, "::doomed", nullptr, 0), nullptr);
    EXPECT_STREQ(Qel_GetCurrentNamespace(interp)->fullName, "::doomed");
    EXPECT_NE(Qel_FindCommand(interp, "cmd", nullptr, 0), nullptr);
    Qel_PopCallFrame(interp); /* the deletion completes here */
    EXPECT_EQ(Qel_FindCommand(interp, "::doomed::cmd", nullptr, 0), nullptr);
}

TEST_F(NsTest, NsNameValuesFollowTheNamespace) {
    Namespace *n = Create("::named");
    Value v("::named");
    EXPECT_EQ(QelGetNamespaceFromObj(interp, v), n);
    // The lookup turned the value into a namespace name type that remembers the record it found.
    EXPECT_EQ(v.get()->type, &qelNsNameType);
    Qel_DeleteNamespace(reinterpret_cast<Qel_Namespace *>(n));
    /* The record stays while the value refers to it, but is dead. */
    EXPECT_EQ(QelGetNamespaceFromObj(interp, v), nullptr);
    // The new record has the same name but is a different one, so the value has to be resolved
    // again instead of reusing what it remembered.
    Namespace *again = Create("::named");
    EXPECT_EQ(QelGetNamespaceFromObj(interp, v), again);
}

TEST_F(NsTest, ShadowingRaisesTheCommandEpoch) {
    Namespace *a = Create("::a");
    Namespace *ab = Create("::a::b");
    Create("::b");
    Qel_CreateObjCommand(interp, "::g", Noop, nullptr, nullptr);
    Qel_CreateObjCommand(interp, "::b::k", Noop, nullptr, nullptr);
    int aEpoch = a->cmdRefEpoch, abEpoch = ab->cmdRefEpoch;

    Qel_CreateObjCommand(interp, "::a::g", Noop, nullptr, nullptr);
    EXPECT_EQ(a->cmdRefEpoch, aEpoch + 1); /* ::a used to find ::g */
    // Unqualified lookup from ::a::b tries that namespace and then the global one, never the
    // parent ::a, so its results did not change.
    EXPECT_EQ(ab->cmdRefEpoch, abEpoch);

    Qel_CreateObjCommand(interp, "::a::b::k", Noop, nullptr, nullptr);
    EXPECT_EQ(a->cmdRefEpoch, aEpoch + 2); /* "b::k" from ::a used to be ::b::k */
    EXPECT_EQ(ab->cmdRefEpoch, abEpoch);

    // Neither ::unique nor ::b::unique exists, so nothing is shadowed and no cached lookup has to
    // be dropped.
    Qel_CreateObjCommand(interp, "::a::b::unique", Noop, nullptr, nullptr);
    EXPECT_EQ(a->cmdRefEpoch, aEpoch + 2);
    EXPECT_EQ(ab->cmdRefEpoch, abEpoch);

    /* A deep tree exercises the growing trail. */
    Create("::p1::p2::p3::p4::p5::p6::p7");
    Create("::p2::p3::p4::p5::p6::p7");
    // Has to come first: from ::p1 the name p2::p3::p4::p5::p6::p7::deep resolves to this command
    // until the next one shadows it.
    Qel_CreateObjCommand(interp, "::p2::p3::p4::p5::p6::p7::deep", Noop, nullptr, nullptr);
    Namespace *p1 = reinterpret_cast<Namespace *>(Qel_FindNamespace(interp, "::p1", nullptr, 0));
    int p1Epoch = p1->cmdRefEpoch;
    Qel_CreateObjCommand(interp, "::p1::p2::p3::p4::p5::p6::p7::deep", Noop, nullptr, nullptr);
    EXPECT_EQ(p1->cmdRefEpoch, p1Epoch + 1);
}

// No script is compiled in the test below, so it matters only that the command has an inline
// compiler at all.
int CompileAsCall(Qel_Interp *, const char *, const char *, int, CompileEnv *) {
    return QEL_COMPILE_AS_CALL;
}

TEST_F(NsTest, ShadowingACompiledCommandMakesCodeStale) {
    Namespace *a = Create("::a");
    auto *inlined = reinterpret_cast<Command *>(
        Qel_CreateObjCommand(interp, "::inl", Noop, nullptr, nullptr));
    inlined->inlineCompiler = CompileAsCall;
    int epoch = iPtr()->epoch;
    // Shadows nothing, so the interpreter-wide epoch must stay put. It rises only when the
    // shadowed command has an inline compiler, since inlined code no longer looks the command up.
    Qel_CreateObjCommand(interp, "::a::other", Noop, nullptr, nullptr);
    EXPECT_EQ(iPtr()->epoch, epoch);
    int aEpoch = a->cmdRefEpoch;
    /* Code compiled in ::a may have compiled ::inl inline. */
    Qel_CreateObjCommand(interp, "::a::inl", Noop, nullptr, nullptr);
    EXPECT_EQ(iPtr()->epoch, epoch + 1);
    EXPECT_EQ(a->cmdRefEpoch, aEpoch + 1);
}

TEST_F(NsTest, TeardownKeepsErrorVariables) {
    Qel_SetVar(interp, "errorInfo", "the info", QEL_GLOBAL_SCOPE);
    Qel_SetVar(interp, "errorCode", "THE CODE", QEL_GLOBAL_SCOPE);
    Qel_SetVar(interp, "other", "x", QEL_GLOBAL_SCOPE);
    // Tears down the global namespace of a live interpreter; the two error variables keep their
    // values while ordinary ones go.
    QelTeardownNamespace(Global());
    EXPECT_EQ(GlobalVar("errorInfo"), "the info");
    EXPECT_EQ(GlobalVar("errorCode"), "THE CODE");
    EXPECT_EQ(GlobalVar("other"), "<unset>");
}

// The value resolved before the deletion holds a reference to the namespace, so its record
// outlives the deletion and the push meets a dead record instead of released memory.
TEST(NsDeathTest, PushingAFrameForADeadNamespacePanics) {
    EXPECT_DEATH(
        {
            Qel_Interp *interp = Qel_CreateInterp();
            Qel_Namespace *ns = Qel_CreateNamespace(interp, "::dead", nullptr, nullptr);
            Qel_Obj *v = Qel_NewStringObj("::dead", -1);
            Qel_IncrRefCount(v);
            QelGetNamespaceFromObj(interp, v);
            Qel_DeleteNamespace(ns);
            Qel_CallFrame frame;
            Qel_PushCallFrame(interp, &frame, ns, 0);
        },
        "Trying to push call frame for dead namespace");
}

}  // namespace
