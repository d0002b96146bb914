/*
 * Start-up from C: the env array kept in step with the process
 * environment across interpreters, recording commands in the history,
 * the user's start-up file, the library search of Qel_Init and the
 * executable's name.  The tests link the shared library, as an
 * application does.
 */

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "qel.h"

namespace {

// Reads a variable at global scope and copies it into a string. A missing variable comes back as
// "<unset>", which keeps it distinct from one that exists with an empty value and avoids building
// a std::string from a null pointer. With index null the name is read as a scalar, otherwise as an
// array element.
std::string GlobalVar(Qel_Interp *interp, const char *name, const char *index = nullptr) {
    const char *v = Qel_GetVar2(interp, name, index, QEL_GLOBAL_SCOPE);
    return v == nullptr ? std::string("<unset>") : std::string(v);
}

// Looks at the process environment itself, not at an interpreter's env array, so a test can
// compare the two sides. The copy stays valid when a later setenv or unsetenv replaces the entry.
std::string Env(const char *name) {
    const char *v = std::getenv(name);
    return v == nullptr ? std::string("<unset>") : std::string(v);
}

// Gives each test two live interpreters, a and b, with both test variables absent from the
// environment. A test that deletes one of them must set its pointer to null, or TearDown would
// delete it a second time.
class Interps : public ::testing::Test {
  protected:
    void SetUp() override {
        // The variables are cleared before the interpreters exist because a new interpreter fills
        // its env array from the process environment.
        unsetenv("QEL_T_A");
        unsetenv("QEL_T_B");
        a = Qel_CreateInterp();
        b = Qel_CreateInterp();
    }
    void TearDown() override {
        if (a != nullptr) Qel_DeleteInterp(a);
        if (b != nullptr) Qel_DeleteInterp(b);
        unsetenv("QEL_T_A");
        unsetenv("QEL_T_B");
    }
    Qel_Interp *a = nullptr;
    Qel_Interp *b = nullptr;
};

TEST_F(Interps, EnvMirrorsTheEnvironmentEverywhere) {
    setenv("QEL_T_A", "from the process", 1);
    Qel_Interp *c = Qel_CreateInterp();
    EXPECT_EQ(GlobalVar(c, "env", "QEL_T_A"), "from the process");

    // A write through one interpreter has to reach the process and both of the other arrays,
    // including that of c, which was created later.
    ASSERT_NE(Qel_SetVar2(a, "env", "QEL_T_B", "one", QEL_GLOBAL_SCOPE), nullptr);
    EXPECT_EQ(Env("QEL_T_B"), "one");
    EXPECT_EQ(GlobalVar(b, "env", "QEL_T_B"), "one");
    EXPECT_EQ(GlobalVar(c, "env", "QEL_T_B"), "one");

    // The unset starts from b although a made the variable, so the spreading is shown not to
    // depend on who wrote first.
    EXPECT_EQ(Qel_UnsetVar2(b, "env", "QEL_T_B", QEL_GLOBAL_SCOPE), QEL_OK);
    EXPECT_EQ(Env("QEL_T_B"), "<unset>");
    EXPECT_EQ(GlobalVar(a, "env", "QEL_T_B"), "<unset>");
    EXPECT_EQ(GlobalVar(c, "env", "QEL_T_B"), "<unset>");

    /* Removed, not emptied. */
    bool found = false;
    for (char **p = environ; *p != nullptr; ++p) {
        // Seven characters are compared, so the name is caught with or without a following
        // "=value". An entry left behind as "QEL_T_B=" would therefore still count as found.
        found = found || std::strncmp(*p, "QEL_T_B", 7) == 0;
    }
    EXPECT_FALSE(found);
    Qel_DeleteInterp(c);
}

TEST_F(Interps, AnUnchangedValueLeavesTheEnvironmentAlone) {
    Qel_SetVar2(a, "env", "QEL_T_A", "same", QEL_GLOBAL_SCOPE);
    // The address is kept, not the text: writing the same value again must not replace the entry,
    // and comparing strings could not tell a replaced entry from an untouched one.
    const char *before = std::getenv("QEL_T_A");
    Qel_SetVar2(b, "env", "QEL_T_A", "same", QEL_GLOBAL_SCOPE);
    EXPECT_EQ(std::getenv("QEL_T_A"), before);
    Qel_SetVar2(b, "env", "QEL_T_A", "other", QEL_GLOBAL_SCOPE);
    EXPECT_EQ(Env("QEL_T_A"), "other");
    EXPECT_EQ(GlobalVar(a, "env", "QEL_T_A"), "other");
}

TEST_F(Interps, UnsetEnvEndsMirroring) {
    // A null element name unsets the whole array, which cuts a off in both directions: changes by
    // b no longer arrive, and a's later writes stay its own.
    ASSERT_EQ(Qel_UnsetVar2(a, "env", nullptr, QEL_GLOBAL_SCOPE), QEL_OK);
    Qel_SetVar2(b, "env", "QEL_T_A", "seen by b", QEL_GLOBAL_SCOPE);
    EXPECT_EQ(GlobalVar(a, "env", "QEL_T_A"), "<unset>");
    /* The new array of a is an ordinary array. */
    Qel_SetVar2(a, "env", "QEL_T_B", "only in a", QEL_GLOBAL_SCOPE);
    EXPECT_EQ(Env("QEL_T_B"), "<unset>");
    EXPECT_EQ(GlobalVar(b, "env", "QEL_T_B"), "<unset>");
}

TEST_F(Interps, DeletedInterpretersLeaveTheMirrorList) {
    Qel_DeleteInterp(a);
    // Tells TearDown that a is already gone.
    a = nullptr;
    Qel_SetVar2(b, "env", "QEL_T_A", "after", QEL_GLOBAL_SCOPE);
    EXPECT_EQ(Env("QEL_T_A"), "after");
}

/* A write trace on b's env that deletes interpreter c while the change spreads. */
Qel_Interp *victim = nullptr;
// The null check lets the same procedure serve several traces: the first one to fire deletes the
// victim and the later ones do nothing.
char *DeleteVictim(Qel_ClientData, Qel_Interp *, const char *, const char *, int) {
    if (victim != nullptr) {
        Qel_DeleteInterp(victim);
        victim = nullptr;
    }
    return nullptr;
}

// The change made in a must survive losing one of its receivers midway. Interpreter c is created
// between b and d, and both of these carry the trace, so whether the change spreads in creation
// order or in reverse, c is deleted before its turn. The trace takes over the deletion of c, which
// is why only d is deleted at the end.
TEST_F(Interps, ATraceMayDeleteAnInterpreterWhileAChangeSpreads) {
    Qel_Interp *c = Qel_CreateInterp();
    Qel_Interp *d = Qel_CreateInterp();
    victim = c;
    Qel_TraceVar2(d, "env", "QEL_T_A", QEL_GLOBAL_SCOPE | QEL_WRITES, DeleteVictim, nullptr);
    Qel_TraceVar2(b, "env", "QEL_T_A", QEL_GLOBAL_SCOPE | QEL_WRITES, DeleteVictim, nullptr);
    Qel_SetVar2(a, "env", "QEL_T_A", "spread", QEL_GLOBAL_SCOPE);
    EXPECT_EQ(victim, nullptr);
    EXPECT_EQ(GlobalVar(b, "env", "QEL_T_A"), "spread");
    EXPECT_EQ(GlobalVar(d, "env", "QEL_T_A"), "spread");
    Qel_DeleteInterp(d);
}

TEST_F(Interps, PutEnvTakesOnlyNameValueTexts) {
    // Null, a text without "=" and a text with an empty name must all be ignored.
    Qel_PutEnv(nullptr);
    Qel_PutEnv("QEL_T_A");
    Qel_PutEnv("=QEL_T_A");
    EXPECT_EQ(Env("QEL_T_A"), "<unset>");
    // Only the first "=" separates name from value, so "QEL_T_A=x=y" gives the value "x=y".
    Qel_PutEnv("QEL_T_A=x=y");
    EXPECT_EQ(Env("QEL_T_A"), "x=y");
    EXPECT_EQ(GlobalVar(b, "env", "QEL_T_A"), "x=y");
}

TEST(Environment, HomeFallsBackToThePasswordDatabase) {
    std::string saved = Env("HOME");
    unsetenv("HOME");
    Qel_Interp *interp = Qel_CreateInterp();
    std::string home = GlobalVar(interp, "env", "HOME");
    EXPECT_NE(home, "<unset>");
    EXPECT_FALSE(home.empty());
    // The directory found is put into the process environment as well, not just into the env
    // array.
    EXPECT_EQ(Env("HOME"), home);
    Qel_DeleteInterp(interp);
    if (saved != "<unset>") {
        setenv("HOME", saved.c_str(), 1);
    }
}

/* history: records its words in a list, as the script library's would. */
int HistoryCmd(Qel_ClientData data, Qel_Interp *, int objc, Qel_Obj *const objv[]) {
    // The client data is the test's log string, so that string must outlive the command. Skipping
    // the command's own name, "history add {set x 5}" is logged as "add|set x 5|".
    auto *log = static_cast<std::string *>(data);
    for (int i = 1; i < objc; ++i) {
        *log += Qel_GetStringFromObj(objv[i], nullptr);
        *log += '|';
    }
    return QEL_OK;
}

TEST(Record, RecordsThenEvaluates) {
    Qel_Interp *interp = Qel_CreateInterp();
    std::string log;
    Qel_CreateObjCommand(interp, "history", HistoryCmd, &log, nullptr);

    EXPECT_EQ(Qel_RecordAndEval(interp, "set x 5", 0), QEL_OK);
    // The field is read directly here, to check that the string result is filled in without a call
    // to Qel_GetStringResult.
    EXPECT_STREQ(interp->resultText, "5");
    EXPECT_EQ(log, "add|set x 5|");

    log.clear();
    // With QEL_NO_EVAL the command is recorded but not run, so y stays unset and the result is
    // empty.
    EXPECT_EQ(Qel_RecordAndEval(interp, "set y 6", QEL_NO_EVAL), QEL_OK);
    EXPECT_EQ(log, "add|set y 6|");
    EXPECT_EQ(GlobalVar(interp, "y"), "<unset>");
    EXPECT_STREQ(Qel_GetStringResult(interp), "");

    log.clear();
    // An empty command succeeds without being recorded.
    EXPECT_EQ(Qel_RecordAndEval(interp, "", 0), QEL_OK);
    EXPECT_EQ(log, "");

    EXPECT_EQ(Qel_RecordAndEval(interp, "error oops", 0), QEL_ERROR);
    EXPECT_STREQ(Qel_GetStringResult(interp), "oops");
    Qel_DeleteInterp(interp);
}

// No history command is created here, so recording cannot work; the command must still run and
// give its own result.
TEST(Record, AMissingHistoryDoesNotStopTheCommand) {
    Qel_Interp *interp = Qel_CreateInterp();
    Qel_Obj *command = Qel_NewStringObj("set z 7", -1);
    Qel_IncrRefCount(command);
    EXPECT_EQ(Qel_RecordAndEvalObj(interp, command, 0), QEL_OK);
    EXPECT_STREQ(Qel_GetStringFromObj(Qel_GetObjResult(interp), nullptr), "7");
    Qel_DecrRefCount(command);
    Qel_DeleteInterp(interp);
}

/* Evaluating at global level: a call frame pushed by C is left alone. */
TEST(Record, GlobalFlagEvaluatesAtGlobalLevel) {
    Qel_Interp *interp = Qel_CreateInterp();
    Qel_CallFrame frame;
    // The final 1 makes this a procedure's frame, so a plain "set" creates a local variable that
    // disappears with the frame. QEL_EVAL_GLOBAL must bypass the frame, which is why only the
    // second variable survives the pop.
    Qel_PushCallFrame(interp, &frame, Qel_GetGlobalNamespace(interp), 1);
    EXPECT_EQ(Qel_RecordAndEval(interp, "set local 1", 0), QEL_OK);
    EXPECT_EQ(Qel_RecordAndEval(interp, "set global 2", QEL_EVAL_GLOBAL), QEL_OK);
    Qel_PopCallFrame(interp);
    EXPECT_EQ(GlobalVar(interp, "local"), "<unset>");
    EXPECT_EQ(GlobalVar(interp, "global"), "2");
    Qel_DeleteInterp(interp);
}

// Gives each test a fresh directory of its own, removed with its contents afterwards.
class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array is needed because mkdtemp puts the generated name in place of the X
        // characters.
        char templ[] = "/tmp/qelstartup.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    std::string Write(const char *name, const char *text) {
        std::string path = dir + "/" + name;
        FILE *f = std::fopen(path.c_str(), "w");
        std::fputs(text, f);
        std::fclose(f);
        return path;
    }
    std::string dir;
};

TEST_F(TempDir, SourceRCFileRunsTheNamedFileOnly) {
    Qel_Interp *interp = Qel_CreateInterp();
    Qel_SourceRCFile(interp); /* no qel_rcFileName: nothing to do */
    std::string rc = Write("rc.qel", "set fromRc yes\n");
    Qel_SetVar(interp, "qel_rcFileName", rc.c_str(), QEL_GLOBAL_SCOPE);
    Qel_SourceRCFile(interp);
    EXPECT_EQ(GlobalVar(interp, "fromRc"), "yes");

    /* Missing files and directories are silently ignored. */
    Qel_SetVar(interp, "qel_rcFileName", (dir + "/missing.qel").c_str(), QEL_GLOBAL_SCOPE);
    Qel_SourceRCFile(interp);
    Qel_SetVar(interp, "qel_rcFileName", dir.c_str(), QEL_GLOBAL_SCOPE);
    Qel_SourceRCFile(interp);
    EXPECT_STREQ(Qel_GetStringResult(interp), "");
    Qel_DeleteInterp(interp);
}

TEST_F(TempDir, SourceRCFileExpandsTheTilde) {
    std::string saved = Env("HOME");
    // HOME is changed before the interpreter is created, so its env array starts with the
    // temporary directory and the tilde expands to it.
    setenv("HOME", dir.c_str(), 1);
    Qel_Interp *interp = Qel_CreateInterp();
    Write("qelshrc.qel", "set fromHome 1\n");
    Qel_SetVar(interp, "qel_rcFileName", "~/qelshrc.qel", QEL_GLOBAL_SCOPE);
    Qel_SourceRCFile(interp);
    EXPECT_EQ(GlobalVar(interp, "fromHome"), "1");
    Qel_DeleteInterp(interp);
    setenv("HOME", saved.c_str(), 1);
}

TEST(PreInit, APreInitErrorIsReturnedAsIs) {
    Qel_Interp *interp = Qel_CreateInterp();
    EXPECT_EQ(QelSetPreInitScript("error {pre-init failed}"), nullptr);
    EXPECT_EQ(Qel_Init(interp), QEL_ERROR);
    EXPECT_STREQ(Qel_GetStringResult(interp), "pre-init failed");
    // The setter returns the previous script, so this call both checks what was stored and clears
    // it. The script is shared by the whole process, and leaving it set would make Qel_Init fail
    // in later tests.
    EXPECT_STREQ(QelSetPreInitScript(nullptr), "error {pre-init failed}");
    /* The version is untouched: the search never started. */
    EXPECT_EQ(GlobalVar(interp, "qel_version"), QEL_VERSION);
    Qel_DeleteInterp(interp);
}

TEST_F(TempDir, InitWithQelLibraryTriesOnlyThatDirectory) {
    Qel_Interp *interp = Qel_CreateInterp();
    std::string missing = dir + "/nowhere";
    Qel_SetVar(interp, "qel_library", missing.c_str(), QEL_GLOBAL_SCOPE);
    ASSERT_EQ(Qel_Init(interp), QEL_ERROR);
    // The run of four newlines marks the place where errors of tried scripts would be listed; the
    // directory does not exist, so there are none.
    EXPECT_EQ(std::string(Qel_GetStringResult(interp)),
              "Can't find a usable init.qel in the following directories: \n    " + missing +
                  "\n\n\n\nThis probably means that Qel wasn't installed properly.\n");
    /* A failed search leaves the edition's suffix on the version. */
    EXPECT_EQ(GlobalVar(interp, "qel_version"), "8.0jp");
    Qel_DeleteInterp(interp);
}

TEST_F(TempDir, InitCollectsTheErrorsOfTheScriptsItTried) {
    Write("init.qel", "error {library broken}\n");
    Qel_Interp *interp = Qel_CreateInterp();
    Qel_SetVar(interp, "qel_library", dir.c_str(), QEL_GLOBAL_SCOPE);
    ASSERT_EQ(Qel_Init(interp), QEL_ERROR);
    std::string message = Qel_GetStringResult(interp);
    // The error text appears twice, first as the message after the script's path and then as the
    // first line of the stack trace.
    std::string head = "Can't find a usable init.qel in the following directories: \n    " + dir +
                       "\n\n" + dir + "/init.qel: library broken\nlibrary broken\n    while executing\n";
    // Only the beginning and the end are compared, which leaves the details of the trace between
    // them open.
    EXPECT_EQ(message.rfind(head, 0), 0u) << message;
    std::string tail = "\n\n\nThis probably means that Qel wasn't installed properly.\n";
    // Guards the subtraction below, which would wrap around if the message were shorter than the
    // tail.
    ASSERT_GT(message.size(), tail.size());
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
    Qel_DeleteInterp(interp);
}

TEST_F(TempDir, InitFindsTheLibraryOfTheEnvironment) {
    // The script saves what it sees while running, because the version carries its suffix only
    // during the search: "8.0jp" inside init.qel, "8.0" again after success.
    Write("init.qel", "set versionDuringInit $qel_version\nset libraryDuringInit $qel_library\n");
    setenv("QEL_LIBRARY", dir.c_str(), 1);
    Qel_Interp *interp = Qel_CreateInterp();
    int code = Qel_Init(interp);
    // Cleared before the assertion, since a failing ASSERT leaves the test at once and the
    // variable would affect later ones.
    unsetenv("QEL_LIBRARY");
    ASSERT_EQ(code, QEL_OK) << Qel_GetStringResult(interp);
    EXPECT_EQ(GlobalVar(interp, "versionDuringInit"), "8.0jp");
    EXPECT_EQ(GlobalVar(interp, "qel_version"), "8.0");
    EXPECT_EQ(GlobalVar(interp, "libraryDuringInit"), dir);
    EXPECT_EQ(GlobalVar(interp, "qel_library"), dir);
    EXPECT_EQ(GlobalVar(interp, "qelDefaultLibrary"), "<unset>");
    /* The search procedure removed itself. */
    EXPECT_EQ(Qel_Eval(interp, "info commands qelInit"), QEL_OK);
    EXPECT_STREQ(Qel_GetStringResult(interp), "");
    Qel_DeleteInterp(interp);
}

TEST(Init, AnApplicationsOwnSearchReplacesTheBuiltInOne) {
    Qel_Interp *interp = Qel_CreateInterp();
    // A qelInit procedure that already exists is called in place of the built-in search, so no
    // library directory is needed. The version still gets its suffix for the duration of the call.
    ASSERT_EQ(Qel_Eval(interp, "proc qelInit {} {set ::custom $::qel_version}"), QEL_OK);
    ASSERT_EQ(Qel_Init(interp), QEL_OK) << Qel_GetStringResult(interp);
    EXPECT_EQ(GlobalVar(interp, "custom"), "8.0jp");
    EXPECT_EQ(GlobalVar(interp, "qel_version"), "8.0");
    Qel_DeleteInterp(interp);
}

TEST(Executable, TheNameIsTheRunningProgram) {
    Qel_FindExecutable("whatever");
    const char *name = Qel_GetNameOfExecutable();
    ASSERT_NE(name, nullptr);
    char buffer[4096];
    // readlink does not terminate the text, so one byte is held back for the NUL added below.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    ASSERT_GT(n, 0);
    buffer[n] = '\0';
    EXPECT_STREQ(name, buffer);
}

// The first three constants share their number with another name on Linux, so the table expects
// the one name reported for that number, such as EAGAIN for EWOULDBLOCK.
TEST(Errors, LinuxNamesAndMessages) {
    struct {
        int value;
        const char *name, *message;
    } cases[] = {
        {EWOULDBLOCK, "EAGAIN", "resource temporarily unavailable"},
        {EDEADLOCK, "EDEADLK", "resource deadlock avoided"},
        {ENOTSUP, "EOPNOTSUPP", "operation not supported on socket"},
        {EISDIR, "EISDIR", "illegal operation on a directory"},
        {EHOSTUNREACH, "EHOSTUNREACH", "host is unreachable"},
    };
    for (auto &c : cases) {
        // Qel_ErrnoId takes no argument and works from errno, while Qel_ErrnoMsg is given the
        // value.
        errno = c.value;
        EXPECT_STREQ(Qel_ErrnoId(), c.name);
        EXPECT_STREQ(Qel_ErrnoMsg(c.value), c.message);
    }
    EXPECT_STREQ(Qel_SignalId(SIGPIPE), "SIGPIPE");
    EXPECT_STREQ(Qel_SignalId(SIGCHLD), "SIGCHLD");
    EXPECT_STREQ(Qel_SignalMsg(SIGUSR1), "user-defined signal 1");
    EXPECT_STREQ(Qel_SignalMsg(SIGTERM), "software termination signal");
}

}  // namespace
