/*
 * Interpreters: creation and deletion, the command table, invoking words,
 * the result protocol, error information, attachments and command traces.
 */

#include "testUtil.h"

namespace {

/* A command that records its calls and answers with its client data. */
struct Recorder {
    // Counts add up across the commands registered with the same Recorder, so a test that shares
    // one must reset it or allow for the earlier calls.
    int calls = 0;
    int deletes = 0;
    // Words of the latest call, joined by single spaces. Word boundaries are lost: the two words
    // "a" and "b c" read back as "a b c".
    std::string lastArgs;
};

// Casts the client data to a Recorder without a check, so registration must pass the address of a
// Recorder that is still alive when the command runs. The fixed result "obj" tells a test that the
// object entry ran, not the string one.
int RecordObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    auto *r = static_cast<Recorder *>(data);
    r->calls++;
    r->lastArgs.clear();
    for (int i = 0; i < objc; ++i) {
        if (i) r->lastArgs += ' ';
        r->lastArgs += Text(objv[i]);
    }
    Qel_SetObjResult(interp, Qel_NewStringObj("obj", -1));
    return QEL_OK;
}

// Twin of RecordObjCmd for the string convention. It answers "str", so the result alone shows
// which of the two entries handled a call.
int RecordStringCmd(Qel_ClientData data, Qel_Interp *interp, int argc, const char **argv) {
    auto *r = static_cast<Recorder *>(data);
    r->calls++;
    r->lastArgs.clear();
    for (int i = 0; i < argc; ++i) {
        if (i) r->lastArgs += ' ';
        r->lastArgs += argv[i];
    }
    // The string convention promises a null pointer after the last word. Checking it here covers
    // each test that reaches this procedure, including calls converted from object words.
    EXPECT_EQ(argv[argc], nullptr);
    Qel_SetResult(interp, const_cast<char *>("str"), QEL_STATIC);
    return QEL_OK;
}

// Ignores its client data, so it can be registered with a null pointer. The message matters to
// callers, because errorInfo is expected to begin with exactly this text.
int FailCmd(Qel_ClientData, Qel_Interp *interp, int, Qel_Obj *const[]) {
    Qel_SetObjResult(interp, Qel_NewStringObj("it failed", -1));
    return QEL_ERROR;
}

// Delete procedure to pair with a Recorder as client data; it tells a test which registration was
// torn down and how often.
void CountDelete(Qel_ClientData data) { static_cast<Recorder *>(data)->deletes++; }

class CommandTest : public InterpTest {
  protected:
    // Runs a command from plain strings. A reference is held on each word for the length of the
    // call, so the command may take and drop its own without freeing a word early. The return code
    // comes back to the caller, while the result stays in the interpreter for Result().
    int Invoke(std::vector<std::string> words, int flags = 0) {
        std::vector<Qel_Obj *> objv;
        for (auto &w : words) {
            objv.push_back(Qel_NewStringObj(w.c_str(), -1));
            Qel_IncrRefCount(objv.back());
        }
        int code = QelObjInvoke(interp, static_cast<int>(objv.size()), objv.data(), flags);
        for (Qel_Obj *v : objv) {
            Qel_DecrRefCount(v);
        }
        return code;
    }
    // Gives the internal record behind a command token, or null when the name is not visible.
    // Tests use it both as an existence check and to reach fields such as generation.
    Command *Find(const char *name) {
        return reinterpret_cast<Command *>(Qel_FindCommand(interp, name, nullptr, 0));
    }
    Recorder rec;
};

TEST_F(CommandTest, CreateInvokeAndTheAdapters) {
    Qel_CreateObjCommand(interp, "objcmd", RecordObjCmd, &rec, CountDelete);
    Qel_CreateCommand(interp, "strcmd", RecordStringCmd, &rec, nullptr);
    EXPECT_EQ(Invoke({"objcmd", "a", "b c"}), QEL_OK);
    // The recorder saw three words; "b c" looks like two here because of the joining, not because
    // it was split.
    EXPECT_EQ(rec.lastArgs, "objcmd a b c");
    EXPECT_EQ(Result(), "obj");
    EXPECT_EQ(Invoke({"strcmd", "x"}), QEL_OK);
    EXPECT_EQ(rec.lastArgs, "strcmd x");
    EXPECT_EQ(Result(), "str");

    /* Through the string convention: the object command's result arrives as text. */
    const char *argv[] = {"objcmd", "1", nullptr};
    // The count is 2 although the array has three entries: the closing null is not a word.
    EXPECT_EQ(QelInvoke(interp, 2, argv, 0), QEL_OK);
    EXPECT_STREQ(interp->resultText, "obj");

    /* More than 19 words go through allocated vectors. */
    std::vector<std::string> many(30, "w");
    // Thirty words including the command name, so the 29 others are "w".
    many[0] = "strcmd";
    EXPECT_EQ(Invoke(many), QEL_OK);
    // Six characters for "strcmd", then a space and a letter for each of the 29 remaining words: 6
    // + 58 = 64.
    EXPECT_EQ(rec.lastArgs.size(), std::string("strcmd").size() + 29 * 2);
    // Two calls through Invoke, one through QelInvoke and the long one make four, so both calling
    // conventions are counted, and counted once each.
    EXPECT_EQ(iPtr()->commandCount, 4);
}

TEST_F(CommandTest, ObjectCommandOverAStringCommandKeepsTheStringEntry) {
    Recorder other;
    Qel_Command first = Qel_CreateCommand(interp, "dual", RecordStringCmd, &rec, CountDelete);
    // Adding an object procedure to an existing string command updates that command instead of
    // replacing it. The token stays the same and the first delete procedure does not run.
    Qel_Command second = Qel_CreateObjCommand(interp, "dual", RecordObjCmd, &other, CountDelete);
    EXPECT_EQ(first, second);
    EXPECT_EQ(rec.deletes, 0);
    Qel_CmdInfo info;
    ASSERT_EQ(Qel_GetCommandInfo(interp, "dual", &info), 1);
    // Both entries are now present: the string procedure from the first registration and the
    // object procedure from the second.
    EXPECT_EQ(info.proc, RecordStringCmd);
    EXPECT_EQ(info.objProc, RecordObjCmd);
    EXPECT_TRUE(info.isNativeObjectProc);
    const char *argv[] = {"dual", nullptr};
    QelInvoke(interp, 1, argv, 0);
    EXPECT_EQ(rec.calls + other.calls, 1);
    EXPECT_EQ(other.calls, 1); /* invocation uses the object entry */
    Qel_DeleteCommand(interp, "dual");
    // The second registration also replaced the delete data, so deletion reports to other.
    EXPECT_EQ(other.deletes, 1);
}

TEST_F(CommandTest, ReplacingACommandDeletesTheOldOne) {
    Recorder a, b;
    Qel_CreateObjCommand(interp, "c", RecordObjCmd, &a, CountDelete);
    // Unlike the string-then-object case, a second object registration is a true replacement: the
    // old delete procedure has run with a by the time this call returns.
    Qel_CreateObjCommand(interp, "c", RecordObjCmd, &b, CountDelete);
    EXPECT_EQ(a.deletes, 1);
    Invoke({"c"});
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(Qel_DeleteCommand(interp, "c"), 0);
    EXPECT_EQ(b.deletes, 1);
    // The name is already gone, which is reported as -1 and not as a repeated deletion; b.deletes
    // was 1 just before.
    EXPECT_EQ(Qel_DeleteCommand(interp, "c"), -1);
}

// A delete procedure receives client data but no interpreter, so the target is kept at namespace
// scope. It must be set before a command using RecreateOnDelete is deleted.
Qel_Interp *recreateInterp = nullptr;
Recorder recreated;
// Registers a new command under the name that is being deleted. The new one has no delete
// procedure, so the cycle ends after one round.
void RecreateOnDelete(Qel_ClientData) {
    Qel_CreateObjCommand(recreateInterp, "phoenix", RecordObjCmd, &recreated, nullptr);
}

TEST_F(CommandTest, DeleteProcedureThatRecreatesItsCommand) {
    recreateInterp = interp;
    recreated = Recorder{};
    Qel_CreateObjCommand(interp, "phoenix", RecordObjCmd, &rec, RecreateOnDelete);
    Qel_DeleteCommand(interp, "phoenix");
    // The command made inside the delete procedure must survive the rest of the deletion. This
    // would fail if the name were removed from the table again after the callback had run.
    ASSERT_NE(Find("phoenix"), nullptr);
    Invoke({"phoenix"});
    EXPECT_EQ(recreated.calls, 1);

    /* Replacing: the command being created takes the name. */
    Recorder fresh;
    // A lambda without captures converts to a plain function pointer, which is why it goes through
    // recreateInterp rather than the local interp.
    Qel_CreateObjCommand(interp, "phoenix2", RecordObjCmd, &rec, [](Qel_ClientData) {
        Qel_CreateObjCommand(recreateInterp, "phoenix2", RecordObjCmd, &recreated, nullptr);
    });
    // This creation deletes the old phoenix2, whose delete procedure puts another phoenix2 in its
    // place. The outer creation has to notice that and still end up owning the name.
    Qel_CreateObjCommand(interp, "phoenix2", RecordObjCmd, &fresh, nullptr);
    // The first half of the test left this at 1; without the reset the final check for 0 could not
    // hold.
    recreated.calls = 0;
    Invoke({"phoenix2"});
    EXPECT_EQ(fresh.calls, 1);
    EXPECT_EQ(recreated.calls, 0);
}

TEST_F(CommandTest, RenameMessagesAndEffects) {
    Qel_CreateObjCommand(interp, "one", RecordObjCmd, &rec, CountDelete);
    Qel_CreateObjCommand(interp, "two", RecordObjCmd, &rec, CountDelete);
    // A refused rename must leave both commands in place, which the two lookups below confirm.
    EXPECT_EQ(QelRenameCommand(interp, "one", "two"), QEL_ERROR);
    EXPECT_EQ(Result(), "can't rename to \"two\": command already exists");
    EXPECT_NE(Find("one"), nullptr);
    EXPECT_NE(Find("two"), nullptr);
    EXPECT_EQ(QelRenameCommand(interp, "none", "x"), QEL_ERROR);
    EXPECT_EQ(Result(), "can't rename \"none\": command doesn't exist");
    // An empty new name asks for deletion, so the message says "delete" where the previous case
    // said "rename".
    EXPECT_EQ(QelRenameCommand(interp, "none", ""), QEL_ERROR);
    EXPECT_EQ(Result(), "can't delete \"none\": command doesn't exist");
    // The target ends in a namespace separator and so leaves no name for the command itself.
    EXPECT_EQ(QelRenameCommand(interp, "one", "::nope::"), QEL_ERROR);
    EXPECT_EQ(Result(), "can't rename to \"::nope::\": bad command name");

    Command *cmd = Find("one");
    // Taken before the rename so that the exact step of one can be checked afterwards.
    int generation = cmd->generation;
    ASSERT_EQ(QelRenameCommand(interp, "one", "uno"), QEL_OK);
    EXPECT_EQ(Find("one"), nullptr);
    // The record is moved, not copied: the old pointer stays valid and is found under the new
    // name. Its generation has risen, which lets holders of the pointer see that something
    // changed.
    EXPECT_EQ(Find("uno"), cmd);
    EXPECT_EQ(cmd->generation, generation + 1);
    EXPECT_STREQ(Qel_GetCommandName(interp, reinterpret_cast<Qel_Command>(cmd)), "uno");

    // The test creates neither ns1 nor ns2 beforehand, yet the rename into them is expected to
    // succeed.
    ASSERT_EQ(QelRenameCommand(interp, "uno", "::ns1::ns2::deep"), QEL_OK);
    Value full(Qel_NewObj());
    Qel_GetCommandFullName(interp, reinterpret_cast<Qel_Command>(cmd), full);
    EXPECT_EQ(full.str(), "::ns1::ns2::deep");

    ASSERT_EQ(QelRenameCommand(interp, "two", ""), QEL_OK);
    EXPECT_EQ(Find("two"), nullptr);
    // Both commands report to rec, so a total of 1 shows that renaming to the empty string ran the
    // delete procedure once and that the moves of the other command ran none.
    EXPECT_EQ(rec.deletes, 1);
}

TEST_F(CommandTest, EpochRisesForCommandsWithCompileProcedures) {
    Qel_CreateObjCommand(interp, "inl", RecordObjCmd, &rec, nullptr);
    Qel_CreateObjCommand(interp, "plain", RecordObjCmd, &rec, nullptr);
    // Any non-null value marks the command as one with a compile procedure. Address 1 must not be
    // called, so this test compiles no script that uses the command.
    Find("inl")->inlineCompiler = reinterpret_cast<QelCompileProc *>(1);
    int epoch = iPtr()->epoch;
    QelRenameCommand(interp, "plain", "plain2");
    // A command without a compile procedure cannot be built into compiled code, so renaming it
    // leaves the epoch alone.
    EXPECT_EQ(iPtr()->epoch, epoch);
    QelRenameCommand(interp, "inl", "inl2");
    // The increment advances the expected value along with the interpreter's, so each step below
    // demands a rise of exactly one.
    EXPECT_EQ(iPtr()->epoch, ++epoch);
    Qel_HideCommand(interp, "inl2", "hidden");
    EXPECT_EQ(iPtr()->epoch, ++epoch);
    Qel_ExposeCommand(interp, "hidden", "inl3");
    EXPECT_EQ(iPtr()->epoch, ++epoch);
    Qel_DeleteCommand(interp, "inl3");
    EXPECT_EQ(iPtr()->epoch, ++epoch);
    // The trace procedure is null, which works here because no command is invoked between creating
    // and deleting the trace.
    Qel_Trace t = Qel_CreateTrace(interp, 1, nullptr, nullptr);
    EXPECT_EQ(iPtr()->epoch, ++epoch);
    EXPECT_TRUE(iPtr()->statusFlags & DONT_COMPILE_CMDS_INLINE);
    Qel_DeleteTrace(interp, t);
    // With its one trace gone the interpreter may compile commands inline again.
    EXPECT_FALSE(iPtr()->statusFlags & DONT_COMPILE_CMDS_INLINE);
}

TEST_F(CommandTest, HideAndExposeMessages) {
    Qel_CreateObjCommand(interp, "secret", RecordObjCmd, &rec, CountDelete);
    Qel_CreateObjCommand(interp, "::ns::inner", RecordObjCmd, &rec, nullptr);
    EXPECT_EQ(Qel_HideCommand(interp, "secret", "a::b"), QEL_ERROR);
    EXPECT_EQ(Result(), "cannot use namespace qualifiers as hidden command token (rename)");
    EXPECT_EQ(Qel_HideCommand(interp, "missing", "m"), QEL_ERROR);
    EXPECT_EQ(Result(), "unknown command \"missing\"");
    EXPECT_EQ(Qel_HideCommand(interp, "::ns::inner", "inner"), QEL_ERROR);
    EXPECT_EQ(Result(), "can only hide global namespace commands (use rename then hide)");
    ASSERT_EQ(Qel_HideCommand(interp, "secret", "hs"), QEL_OK);
    EXPECT_EQ(Find("secret"), nullptr);
    // A visible command with the old name is put back, so the next failure comes from the token
    // "hs" being taken and not from a missing command. It also blocks the exposure to "secret"
    // further down.
    Qel_CreateObjCommand(interp, "secret", RecordObjCmd, &rec, nullptr);
    EXPECT_EQ(Qel_HideCommand(interp, "secret", "hs"), QEL_ERROR);
    EXPECT_EQ(Result(), "hidden command named \"hs\" already exists");

    /* Hidden commands are reached only with the hidden flag. */
    EXPECT_EQ(Invoke({"hs"}), QEL_ERROR);
    EXPECT_EQ(Result(), "invalid command name \"hs\"");
    EXPECT_EQ(Invoke({"hs", "1"}, QEL_INVOKE_HIDDEN), QEL_OK);
    EXPECT_EQ(rec.lastArgs, "hs 1");
    EXPECT_EQ(Invoke({"nothidden"}, QEL_INVOKE_HIDDEN), QEL_ERROR);
    EXPECT_EQ(Result(), "invalid hidden command name \"nothidden\"");

    EXPECT_EQ(Qel_ExposeCommand(interp, "hs", "a::b"), QEL_ERROR);
    EXPECT_EQ(Result(), "can not expose to a namespace (use expose to toplevel, then rename)");
    EXPECT_EQ(Qel_ExposeCommand(interp, "nope", "x"), QEL_ERROR);
    EXPECT_EQ(Result(), "unknown hidden command \"nope\"");
    // The replacement made above still owns this name. The failed attempt leaves "hs" hidden, so
    // exposing it as "visible" can succeed afterwards.
    EXPECT_EQ(Qel_ExposeCommand(interp, "hs", "secret"), QEL_ERROR);
    EXPECT_EQ(Result(), "exposed command \"secret\" already exists");
    ASSERT_EQ(Qel_ExposeCommand(interp, "hs", "visible"), QEL_OK);
    EXPECT_EQ(Invoke({"visible"}), QEL_OK);
}

TEST_F(CommandTest, HiddenCommandsDieWithTheInterpreter) {
    Qel_CreateObjCommand(interp, "h", RecordObjCmd, &rec, CountDelete);
    Qel_HideCommand(interp, "h", "h");
    Qel_DeleteInterp(interp);
    interp = nullptr;
    // Hiding keeps the delete procedure with the command, and it runs once when the interpreter
    // goes. The pointer is cleared first because it no longer refers to a live interpreter.
    EXPECT_EQ(rec.deletes, 1);
}

TEST_F(CommandTest, UnknownGetsTheWordsPrefixed) {
    EXPECT_EQ(Invoke({"nosuch", "a"}), QEL_ERROR);
    EXPECT_EQ(Result(), "invalid command name \"nosuch\"");
    Qel_CreateObjCommand(interp, "unknown", RecordObjCmd, &rec, nullptr);
    EXPECT_EQ(Invoke({"nosuch", "a"}), QEL_OK);
    // The handler gets its own name first, then the original words unchanged.
    EXPECT_EQ(rec.lastArgs, "unknown nosuch a");
    // The flag bypasses the handler although one is registered, and brings back the plain message.
    EXPECT_EQ(Invoke({"nosuch"}, QEL_INVOKE_NO_UNKNOWN), QEL_ERROR);
    EXPECT_EQ(Result(), "invalid command name \"nosuch\"");
    EXPECT_EQ(QelObjInvoke(interp, 0, nullptr, 0), QEL_ERROR);
    EXPECT_EQ(Result(), "illegal argument vector");
    // Without an interpreter there is nowhere to leave a message, so only the return code is
    // checked.
    EXPECT_EQ(QelObjInvoke(nullptr, 1, nullptr, 0), QEL_ERROR);
}

TEST_F(CommandTest, InvokeErrorsAddAnInvocationLine) {
    Qel_CreateObjCommand(interp, "fail", FailCmd, nullptr, nullptr);
    EXPECT_EQ(Invoke({"fail", "x", "y"}), QEL_ERROR);
    // Three parts: the result left by FailCmd, a fixed line, and the quoted words joined by
    // spaces.
    EXPECT_EQ(GlobalVar("errorInfo"), "it failed\n    while invoking\n\"fail x y\"");
    EXPECT_EQ(GlobalVar("errorCode"), "NONE");
    /* A second line while the error is in progress. */
    Invoke({"fail"});
    Qel_AddErrorInfo(interp, "");
    std::string longWord(200, 'w');
    Qel_Obj *objv[] = {Qel_NewStringObj("fail", -1), Qel_NewStringObj(longWord.c_str(), -1)};
    for (auto *v : objv) Qel_IncrRefCount(v);
    EXPECT_EQ(QelObjInvoke(interp, 2, objv, 0), QEL_ERROR);
    std::string info = GlobalVar("errorInfo");
    std::string line = "\n    while invoking\n\"fail " + longWord;
    // The fixed text up to and including "fail " takes 26 characters, so cutting at 100 leaves 74
    // of the 200 letters. The dots and closing quote are added after the cut and do not count
    // toward it.
    line.resize(100);
    EXPECT_EQ(info, "it failed" + line + "...\"");
    for (auto *v : objv) Qel_DecrRefCount(v);
    EXPECT_FALSE(iPtr()->statusFlags & ERR_ALREADY_LOGGED);
}

TEST_F(CommandTest, DeletedInterpreterRefusesNewCommands) {
    // Holds the structure past Qel_DeleteInterp, so that the calls on the deleted interpreter
    // below still have valid memory to work on until Qel_Release.
    Qel_Preserve(interp);
    Qel_DeleteInterp(interp);
    EXPECT_TRUE(Qel_InterpDeleted(interp));
    EXPECT_EQ(Qel_CreateObjCommand(interp, "late", RecordObjCmd, &rec, nullptr), nullptr);
    EXPECT_EQ(Qel_CreateCommand(interp, "late", RecordStringCmd, &rec, nullptr), nullptr);
    // Refused like the two before it, so hiding, exposing and invoking "x" are tried without such
    // a command having been created.
    Qel_CreateObjCommand(interp, "x", RecordObjCmd, &rec, nullptr);
    EXPECT_EQ(Qel_HideCommand(interp, "x", "y"), QEL_ERROR);
    EXPECT_EQ(Qel_ExposeCommand(interp, "x", "y"), QEL_ERROR);
    EXPECT_EQ(Invoke({"x"}), QEL_ERROR);
    EXPECT_EQ(Result(), "attempt to call eval in deleted interpreter");
    // The code is a list of three elements; the message contains spaces and is therefore braced to
    // remain one element.
    EXPECT_EQ(GlobalVar("errorCode"), "CORE IDELETE {attempt to call eval in deleted interpreter}");
    Qel_DeleteInterp(interp); /* a second request is ignored */
    Qel_Release(interp);      /* the real deletion happens here */
    interp = nullptr;
}

TEST_F(CommandTest, CommandInfoRoundTrip) {
    Qel_CreateCommand(interp, "s", RecordStringCmd, &rec, nullptr);
    Qel_CmdInfo info;
    EXPECT_EQ(Qel_GetCommandInfo(interp, "missing", &info), 0);
    ASSERT_EQ(Qel_GetCommandInfo(interp, "s", &info), 1);
    EXPECT_FALSE(info.isNativeObjectProc);
    // A string command still has an object entry: the adapter that turns object words into
    // strings. That is why the native flag is false while objProc is not null.
    EXPECT_EQ(info.objProc, QelInvokeStringCommand);
    EXPECT_EQ(info.namespacePtr, Qel_GetGlobalNamespace(interp));
    Recorder other;
    info.objProc = RecordObjCmd;
    info.objClientData = &other;
    ASSERT_EQ(Qel_SetCommandInfo(interp, "s", &info), 1);
    Invoke({"s"});
    EXPECT_EQ(other.calls, 1);
    // The client data still points to other, yet the next call reaches rec. Restoring the adapter
    // thus also restores the data it needs, whatever objClientData says.
    info.objProc = nullptr; /* back to the string adapter */
    ASSERT_EQ(Qel_SetCommandInfo(interp, "s", &info), 1);
    Invoke({"s"});
    EXPECT_EQ(rec.calls, 1);
}

TEST_F(CommandTest, UnsafeHidingAndLimits) {
    EXPECT_EQ(QelHideUnsafeCommands(nullptr), QEL_ERROR);
    EXPECT_EQ(QelHideUnsafeCommands(interp), QEL_OK);
    // The return value is the limit before the call. Zero and negative values change nothing and
    // so act as queries: after 50 is set, the call with 0 returns 50, and the one with -1 still
    // returns 50.
    EXPECT_EQ(Qel_SetRecursionLimit(interp, 50), 1000);
    EXPECT_EQ(Qel_SetRecursionLimit(interp, 0), 50);
    EXPECT_EQ(Qel_SetRecursionLimit(interp, -1), 50);
    Qel_AllowExceptions(interp);
    EXPECT_TRUE(iPtr()->evalOptions & QEL_ALLOW_EXCEPTIONS);
    // Hiding commands does not by itself mark the interpreter as a safe one.
    EXPECT_FALSE(Qel_IsSafe(interp));
    EXPECT_FALSE(Qel_IsSafe(nullptr));
}

/* ---- results ------------------------------------------------------------ */

class ResultTest : public InterpTest {};

TEST_F(ResultTest, StringAndObjectResults) {
    Qel_SetResult(interp, const_cast<char *>("volatile"), QEL_VOLATILE);
    EXPECT_EQ(interp->resultText, iPtr()->resultBuffer);
    // One character above what the built-in buffer takes: 201 go to allocated memory, marked
    // QEL_DYNAMIC so it gets freed, while the 200 below fit again.
    std::string text201(201, 'v');
    Qel_SetResult(interp, const_cast<char *>(text201.c_str()), QEL_VOLATILE);
    EXPECT_NE(interp->resultText, iPtr()->resultBuffer);
    EXPECT_EQ(interp->resultFree, QEL_DYNAMIC);
    std::string text200(200, 'w');
    Qel_SetResult(interp, const_cast<char *>(text200.c_str()), QEL_VOLATILE);
    EXPECT_EQ(interp->resultText, iPtr()->resultBuffer);

    // Asking for the object moves a string result into it and leaves the string side empty, so the
    // text is not held in two places.
    Qel_Obj *obj = Qel_GetObjResult(interp);
    EXPECT_EQ(Text(obj), text200);
    EXPECT_STREQ(interp->resultText, "");

    Qel_SetObjResult(interp, Qel_NewIntObj(7));
    EXPECT_STREQ(Qel_GetStringResult(interp), "7");
    EXPECT_EQ(Text(Qel_GetObjResult(interp)), "7");

    /* Resetting a shared object result replaces it. */
    Qel_Obj *held = Qel_GetObjResult(interp);
    // The extra reference makes the result shared. A reset may then not empty it in place, or the
    // holder would see its "7" vanish.
    Qel_IncrRefCount(held);
    Qel_ResetResult(interp);
    EXPECT_NE(Qel_GetObjResult(interp), held);
    EXPECT_EQ(Text(held), "7");
    Qel_DecrRefCount(held);
    Qel_SetResult(interp, nullptr, QEL_STATIC);
    EXPECT_STREQ(interp->resultText, "");
}

/* The empty value a result replaces is reused by the next reset of a
 * shared result: always unshared and empty there, whatever the holders of
 * the old results do; an interpreter deleted with one kept frees it. */
TEST_F(ResultTest, ResetReusesTheReplacedEmptyValue) {
    Qel_ResetResult(interp);
    Qel_Obj *empty = Qel_GetObjResult(interp);
    Qel_Obj *first = Qel_NewIntObj(1);
    // The test's own reference keeps first alive across both resets and makes it a shared value
    // while it is the result.
    Qel_IncrRefCount(first);
    Qel_SetObjResult(interp, first); /* the empty value is kept */
    Qel_ResetResult(interp);         /* first is shared: replaced */
    Qel_Obj *reused = Qel_GetObjResult(interp);
    EXPECT_EQ(reused, empty);
    // One reference, the interpreter's own: this is what permits the change in place that follows.
    EXPECT_EQ(reused->refs, 1);
    EXPECT_EQ(Text(reused), "");
    EXPECT_EQ(reused->type, nullptr);
    Qel_SetIntObj(reused, 5); /* an unshared result may be changed in place */
    EXPECT_EQ(Text(Qel_GetObjResult(interp)), "5");
    EXPECT_EQ(Text(first), "1");
    Qel_ResetResult(interp); /* unshared: emptied in place, nothing kept */
    // Sets up the replacement a second time, to show that changing the reused value to 5 earlier
    // does not leak into the next reset.
    Qel_SetObjResult(interp, first);
    Qel_ResetResult(interp);
    EXPECT_EQ(Text(Qel_GetObjResult(interp)), "");
    EXPECT_EQ(Qel_GetObjResult(interp)->refs, 1);
    Qel_DecrRefCount(first);

    Qel_Interp *other = Qel_CreateInterp();
    Qel_SetObjResult(other, Qel_NewIntObj(2));
    // A single object result in a new interpreter is enough to put the replaced empty value aside,
    // so the deletion below has one to free.
    ASSERT_NE(AsInterp(other)->spareResult, nullptr);
    Qel_DeleteInterp(other); /* the sanitizer build finds a leaked value */
}

TEST_F(ResultTest, AppendResultAndElement) {
    Qel_SetObjResult(interp, Qel_NewStringObj("start", -1));
    Qel_AppendResult(interp, " a", " b", nullptr);
    // The starting text was an object result; appending first brings it over to the string side.
    EXPECT_EQ(Result(), "start a b");
    Qel_AppendElement(interp, "c d");
    Qel_AppendElement(interp, "");
    // List quoting: the space forces braces around "c d", and an empty element has to be written
    // as {} to be visible.
    EXPECT_EQ(Result(), "start a b {c d} {}");
    /* Someone appended to the buffer: the next append notices. */
    std::strcat(interp->resultText, "!");
    Qel_AppendResult(interp, "?", nullptr);
    EXPECT_EQ(Result(), "start a b {c d} {}!?");
    Qel_ResetResult(interp);
    Qel_AppendResult(interp, "start!", nullptr);
    /* Large appends grow the buffer; appending the result to itself works. */
    std::string big(1000, 'x');
    Qel_AppendResult(interp, big.c_str(), nullptr);
    // The source is the very buffer that has to grow from 1006 to 2012 characters. Freeing or
    // overwriting it before the copy would spoil the appended half.
    Qel_AppendResult(interp, interp->resultText, nullptr);
    EXPECT_EQ(Result(), "start!" + big + "start!" + big);
    Qel_ResetResult(interp);
    Qel_AppendElement(interp, "{");
    // A lone open brace cannot be quoted with braces, since they would not balance, so a backslash
    // is used.
    EXPECT_EQ(Result(), "\\{");
}

TEST_F(ResultTest, ErrorInfoAndErrorCode) {
    Qel_SetResult(interp, const_cast<char *>("boom"), QEL_STATIC);
    Qel_AddErrorInfo(interp, "\n    first");
    // Eleven characters are a newline, four spaces and "second"; the XXX lies beyond the length
    // and must not appear.
    Qel_AddObjErrorInfo(interp, "\n    secondXXX", 11);
    // The first addition starts errorInfo from the current result, "boom"; the second just
    // appends.
    EXPECT_EQ(GlobalVar("errorInfo"), "boom\n    first\n    second");
    EXPECT_EQ(GlobalVar("errorCode"), "NONE");
    EXPECT_TRUE(iPtr()->statusFlags & ERR_IN_PROGRESS);
    Qel_ResetResult(interp);
    EXPECT_FALSE(iPtr()->statusFlags & ERR_IN_PROGRESS);

    Qel_SetObjResult(interp, Qel_NewStringObj("from object", -1));
    Qel_SetErrorCode(interp, "POSIX", "ENOENT", "no such file or directory", nullptr);
    // Adding an empty text still starts the error, which copies the object result into errorInfo.
    Qel_AddErrorInfo(interp, "");
    EXPECT_EQ(GlobalVar("errorInfo"), "from object");
    EXPECT_EQ(GlobalVar("errorCode"), "POSIX ENOENT {no such file or directory}");
    Qel_ResetResult(interp);
    Qel_SetObjErrorCode(interp, Qel_NewStringObj("MY CODE", -1));
    Qel_AddErrorInfo(interp, "x");
    // The object is stored as it stands, without a further level of list quoting.
    EXPECT_EQ(GlobalVar("errorCode"), "MY CODE");
}

/* ---- attachments ---------------------------------------------------------- */

std::vector<std::string> assocLog;

TEST_F(ResultTest, AssocDataLifeCycle) {
    assocLog.clear();
    auto logProc = [](Qel_ClientData data, Qel_Interp *) {
        assocLog.push_back(static_cast<const char *>(data));
    };
    Qel_SetAssocData(interp, "k", logProc, const_cast<char *>("first"));
    Qel_InterpDeleteProc *proc = nullptr;
    EXPECT_STREQ(static_cast<char *>(Qel_GetAssocData(interp, "k", &proc)), "first");
    EXPECT_EQ(proc, static_cast<Qel_InterpDeleteProc *>(logProc));
    Qel_SetAssocData(interp, "k", logProc, const_cast<char *>("second"));
    EXPECT_TRUE(assocLog.empty()); /* overwritten, not deleted */
    Qel_DeleteAssocData(interp, "k");
    EXPECT_EQ(assocLog, std::vector<std::string>{"second"});
    EXPECT_EQ(Qel_GetAssocData(interp, "k", nullptr), nullptr);

    Qel_CallWhenDeleted(interp, logProc, const_cast<char *>("keep"));
    Qel_CallWhenDeleted(interp, logProc, const_cast<char *>("drop"));
    // The same procedure is registered twice, so the data pointer must take part in the match;
    // otherwise "keep" could be removed as well.
    Qel_DontCallWhenDeleted(interp, logProc, const_cast<char *>("drop"));
    /* A delete procedure that attaches more data: handled by the next pass. */
    static Qel_Interp *self;
    self = interp;
    Qel_SetAssocData(interp, "chain", [](Qel_ClientData, Qel_Interp *) {
        assocLog.push_back("chain");
        Qel_SetAssocData(self, "late", [](Qel_ClientData, Qel_Interp *) {
            assocLog.push_back("late");
        }, nullptr);
    }, nullptr);
    Qel_DeleteInterp(interp);
    interp = nullptr;
    // Compared as a set, which leaves the order of the callbacks open. "second" is still in the
    // log from the explicit deletion earlier; "drop" must be missing.
    std::set<std::string> got(assocLog.begin(), assocLog.end());
    EXPECT_EQ(got, (std::set<std::string>{"second", "keep", "chain", "late"}));
}

TEST(InterpPlain, CreationSetsTheGlobals) {
    Qel_Interp *interp = Qel_CreateInterp();
    EXPECT_STREQ(Qel_GetVar(interp, "qel_version", QEL_GLOBAL_SCOPE), "8.0");
    EXPECT_STREQ(Qel_GetVar(interp, "qel_patchLevel", QEL_GLOBAL_SCOPE), "8.0.5");
    EXPECT_STREQ(Qel_GetVar2(interp, "qel_platform", "byteOrder", QEL_GLOBAL_SCOPE),
                 "littleEndian");
    EXPECT_STREQ(Qel_GetVar2(interp, "qel_platform", "platform", QEL_GLOBAL_SCOPE), "unix");
    EXPECT_NE(Qel_GetVar2(interp, "qel_platform", "os", QEL_GLOBAL_SCOPE), nullptr);
    EXPECT_NE(Qel_GetVar2(interp, "env", "HOME", QEL_GLOBAL_SCOPE), nullptr);
    // Trailing zero components do not matter, so this agrees with the version already provided.
    // The conflict message below still names 8.0, not 8.0.0.
    EXPECT_EQ(Qel_PkgProvide(interp, "Qel", "8.0.0"), QEL_OK);
    EXPECT_EQ(Qel_PkgProvide(interp, "Qel", "8.1"), QEL_ERROR);
    EXPECT_STREQ(Qel_GetStringResult(interp),
                 "conflicting versions provided for package \"Qel\": 8.0, then 8.1");
    AsInterp(interp)->internalCode = QEL_SJIS;
    EXPECT_EQ(Qel_KanjiCode(interp), QEL_SJIS);
    EXPECT_EQ(AsInterp(interp)->defaultInputCode, QEL_ANY);
    EXPECT_EQ(AsInterp(interp)->convertWhenCompile, 1);
    EXPECT_EQ(AsInterp(interp)->maxDepth, 1000);
    Qel_DeleteInterp(interp);
}

TEST(InterpPlain, PackageVersionsCompareByComponents) {
    int sat;
    // A missing component counts as zero, so 1.0 and 1 are equal, and an equal version satisfies.
    EXPECT_EQ(QelComparePkgVersions("1.0", "1", &sat), 0);
    EXPECT_TRUE(sat);
    // Components compare as numbers, not text: 2 is below 10. The flag says whether the first
    // version can serve a request for the second, which needs the same major number and no lower
    // version.
    EXPECT_EQ(QelComparePkgVersions("1.2", "1.10", &sat), -1);
    EXPECT_FALSE(sat);
    EXPECT_EQ(QelComparePkgVersions("1.10", "1.2", &sat), 1);
    EXPECT_TRUE(sat);
    EXPECT_EQ(QelComparePkgVersions("2.0", "1.5", &sat), 1);
    EXPECT_FALSE(sat); /* another major version never satisfies */
    Qel_Interp *interp = Qel_CreateInterp();
    EXPECT_EQ(Qel_PkgProvide(interp, "p", "1.0"), QEL_OK);
    EXPECT_EQ(Qel_PkgProvide(interp, "p", "1.0.0"), QEL_OK);
    EXPECT_EQ(Qel_PkgProvide(interp, "p", "2.0"), QEL_ERROR);
    EXPECT_STREQ(Qel_GetStringResult(interp),
                 "conflicting versions provided for package \"p\": 1.0, then 2.0");
    Qel_DeleteInterp(interp);
}

TEST(InterpDeathTest, DeletingWhileEvaluationsAreActivePanics) {
    // The statement runs in a child process, so neither the panic nor the abandoned interpreter
    // touches the test program. Setting depth to 1 by hand stands for an evaluation in progress.
    EXPECT_DEATH(
        {
            Qel_Interp *interp = Qel_CreateInterp();
            AsInterp(interp)->depth = 1;
            Qel_DeleteInterp(interp);
        },
        "DeleteInterpProc called with active evals");
}

}  // namespace
