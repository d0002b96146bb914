/*
 * The script compiler and the engine: bytecode caching, the listing,
 * literal and word encodings, the command location map, errorInfo
 * lines, command name caching, hostile scripts, and the arithmetic and
 * comparison instructions run from hand-assembled code.
 */

#include "testUtil.h"

#include <chrono>
#include <functional>

#include "qelCompile.h"

namespace {

/* args: returns its arguments as a list. */
int ArgsCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    // The command word itself is dropped, so "args a b" gives the list "a b", and "args" alone
    // gives an empty list.
    Qel_SetObjResult(interp, Qel_NewListObj(objc - 1, objv + 1));
    return QEL_OK;
}

/* code N ?result?: returns completion code N. */
int CodeCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    int code = 0;
    // The first argument is read without a look at objc, so scripts must give at least the code.
    // Without a second argument the interpreter's result is left as it was.
    Qel_GetIntFromObj(interp, objv[1], &code);
    if (objc > 2) {
        Qel_SetObjResult(interp, objv[2]);
    }
    return code;
}

/* recurse: evaluates its own script again, forever. */
int RecurseCmd(Qel_ClientData data, Qel_Interp *interp, int, Qel_Obj *const[]) {
    // The script comes in as client data and no reference is taken here, so the caller must keep
    // that value alive while the command can run. Recursion happens only if the script calls this
    // same command again; ErrorInfoLines passes a different script to get just one level of
    // nesting.
    return Qel_EvalObj(interp, static_cast<Qel_Obj *>(data));
}

// A global, because the compile callback is given no client data to count into. A test that reads
// it must set it to 0 first.
int compileCount = 0;
int CountingCompiler(Qel_Interp *, const char *, const char *, int, CompileEnv *) {
    ++compileCount;
    // Declining to compile inline leaves the command as an ordinary call, so the counter goes up
    // once per compiled command while the command still runs and returns its arguments.
    return QEL_COMPILE_AS_CALL;
}

// Fixture for tests that run scripts: it adds two probe commands to the base class's interpreter,
// one that shows which words arrived and one that produces a chosen completion code.
class EngineTest : public InterpTest {
  protected:
    // The base SetUp has to come first, since the commands are registered in the interpreter it
    // provides.
    void SetUp() override {
        InterpTest::SetUp();
        Qel_CreateObjCommand(interp, "args", ArgsCmd, nullptr, nullptr);
        Qel_CreateObjCommand(interp, "code", CodeCmd, nullptr, nullptr);
    }
    int Eval(const std::string &script) { return Qel_Eval(interp, script.c_str()); }
    // The printer writes to standard output, so the text is caught there. Googletest allows one
    // stdout capture at a time, so this must not be called while a test has its own capture open.
    std::string Listing(Qel_Obj *script) {
        testing::internal::CaptureStdout();
        QelPrintByteCodeObj(interp, script);
        return testing::internal::GetCapturedStdout();
    }
    /* Compiles a script value and returns its listing. */
    std::string Compile(Qel_Obj *script) {
        // Compiles the value in place without running it, so variables and commands in the script
        // need not exist. EXPECT is used because ASSERT cannot appear in a function that returns a
        // value.
        EXPECT_EQ(QelSetByteCodeFromAny(interp, script), QEL_OK) << Result();
        return Listing(script);
    }
};

TEST_F(EngineTest, ScriptsCompileOncePerValue) {
    // The token returned on creation is really a Command, and the cast gives access to its
    // inlineCompiler field, which the creation call does not set.
    Command *cmd = reinterpret_cast<Command *>(
        Qel_CreateObjCommand(interp, "counted", ArgsCmd, nullptr, nullptr));
    cmd->inlineCompiler = CountingCompiler;
    compileCount = 0;
    Value script("counted a; counted b");
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(Qel_EvalObj(interp, script), QEL_OK);
    }
    EXPECT_EQ(compileCount, 2); /* two commands, compiled once */
    EXPECT_EQ(Result(), "b");

    /* A copy has no bytecode and compiles again. */
    Value copy(Qel_DuplicateObj(script));
    EXPECT_EQ(copy.get()->type, nullptr);
    Qel_EvalObj(interp, copy);
    // The copy compiled both commands once more: 2 + 2 = 4.
    EXPECT_EQ(compileCount, 4);

    /* Renaming a command with a compile procedure makes code stale. */
    QelRenameCommand(interp, "counted", "counted2");
    // Renaming back makes "counted" resolve again, but the code compiled earlier must still be
    // thrown away. The next evaluation compiles both commands anew, 4 + 2 = 6.
    QelRenameCommand(interp, "counted2", "counted");
    ASSERT_EQ(Qel_EvalObj(interp, script), QEL_OK);
    EXPECT_EQ(compileCount, 6);

    /* While a command trace exists nothing is compiled inline. */
    Qel_Trace t = Qel_CreateTrace(interp, 100, nullptr, nullptr);
    compileCount = 0;
    Qel_EvalObj(interp, script);
    EXPECT_EQ(compileCount, 0);
    Qel_DeleteTrace(interp, t);
}

TEST_F(EngineTest, ListingOfASimpleScript) {
    // The variable v is never set; that does not matter because the script is only compiled and
    // listed.
    Value script("args 12 012 x; args $v");
    std::string out = Compile(script);
    EXPECT_NE(out.find("  Source \"args 12 012 x; args $v\""), std::string::npos) << out;
    // 13 characters for the first command, 2 for the semicolon and space, 7 for the second: 22. In
    // the code, four 2-byte pushes, a 2-byte invoke and a 1-byte pop fill pc 0 to 10. Both
    // commands share literal 0 for "args", so "v" becomes literal 4.
    EXPECT_NE(out.find("Cmds 2, chars 22,"), std::string::npos) << out;
    /* The pop between commands counts into the first one's code. */
    EXPECT_NE(out.find("  Commands 2:\n      1: pc 0-10, source 0-12\t   2: pc 11-17, source 15-21"
                       "  Command 1: \"args 12 012 x\"\n"
                       "    (0) push1 0  \t# \"args\"\n"
                       "    (2) push1 1  \t# \"12\"\n"
                       "    (4) push1 2  \t# \"012\"\n"
                       "    (6) push1 3  \t# \"x\"\n"
                       "    (8) invokeStk1 4 \n"
                       "    (10) pop \n"
                       "  Command 2: \"args $v\"\n"
                       "    (11) push1 0  \t# \"args\"\n"
                       "    (13) push1 4  \t# \"v\"\n"
                       "    (15) loadScalarStk \n"
                       "    (16) invokeStk1 2 \n"
                       "    (18) done \n"),
              std::string::npos)
        << out;
    /* 12 is an integer literal, 012 a string; the command name is cached. */
    ByteCode *code = ByteCodeOf(script);
    // Only a word whose integer form prints back the same may become an integer: 012 as a number
    // would lose its leading zero, so it stays a plain string.
    EXPECT_EQ(code->literals[1]->type, &qelIntType);
    EXPECT_EQ(code->literals[2]->type, nullptr);
    EXPECT_EQ(code->literals[0]->type, &qelCmdNameType);
    // The peak is the first command's four words. Its result is popped before the second command
    // pushes its two, so the depths do not add up.
    EXPECT_EQ(code->maxStack, 4);
}

TEST_F(EngineTest, EmptyScriptsPushTheEmptyString) {
    // Nothing at all, only separators, and only comments: in each case the done instruction still
    // needs a value on the stack to return, so one empty literal is pushed.
    for (const char *text : {"", "  \n ; ", "# only a comment\n# and another"}) {
        Value script(text);
        std::string out = Compile(script);
        EXPECT_NE(out.find("(0) push1 0  \t# \"\"\n    (2) done"), std::string::npos) << out;
    }
}

TEST_F(EngineTest, LargeOperandForms) {
    std::string words = "args";
    for (int i = 0; i < 300; ++i) {
        // Literal 0 is "args" and w0 is literal 1, so w255 is literal 256, the first index that no
        // longer fits a one-byte operand. The call has 301 words, also over 255, and needs the
        // four-byte form too.
        words += " w" + std::to_string(i);
    }
    Value many(words.c_str());
    std::string out = Compile(many);
    EXPECT_NE(out.find("push4 256  \t# \"w255\""), std::string::npos);
    EXPECT_NE(out.find("invokeStk4 301"), std::string::npos);
    ASSERT_EQ(Qel_EvalObj(interp, many), QEL_OK);
    int count;
    Qel_ListObjLength(interp, Qel_GetObjResult(interp), &count);
    EXPECT_EQ(count, 300);

    std::string parts = "args \"";
    for (int i = 0; i < 150; ++i) {
        // Each round adds two parts, a dot and a variable, so 150 rounds give 300 parts to join.
        parts += ".$x";
    }
    parts += "\"";
    Value concat(parts.c_str());
    out = Compile(concat);
    // The count operand is one byte, so at most 255 parts are joined at once. That leaves one
    // joined piece and 45 further parts, which the second instruction joins as 46.
    EXPECT_NE(out.find("concat1 255"), std::string::npos);
    EXPECT_NE(out.find("concat1 46"), std::string::npos);
    // Compiling did not need x, but running does.
    Qel_SetVar(interp, "x", "-", 0);
    ASSERT_EQ(Qel_EvalObj(interp, concat), QEL_OK);
    std::string expected;
    for (int i = 0; i < 150; ++i) {
        expected += ".-";
    }
    EXPECT_EQ(Result(), expected);
}

TEST_F(EngineTest, LocationMapEncodesEveryDelta) {
    /* Assemble a map with source deltas that need every encoding. */
    std::string src(1000, 'x');
    CompileEnv env;
    QelInitCompileEnv(interp, &env, src.c_str());
    // The steps from one offset to the next, starting at 0, are 500, -1, 101, -200, 0, 127 and
    // -527. They cover both signs, zero, the largest signed byte and values too large for a byte.
    const int offsets[] = {500, 499, 600, 400, 400, 527, 0};
    int i = 0;
    for (int srcOffset : offsets) {
        // The start of each command is entered before its code is emitted and the extent after it.
        // Command i is one 2-byte push at pc 2 * i, with a source length of 1 + i so that the
        // lookups can tell the commands apart.
        QelEnterCmdStartData(&env, i, srcOffset, i * 2);
        QelEmit1(&env, OP_push1);
        QelEmit1(&env, 0);
        QelEnterCmdExtentData(&env, i, 1 + i, 2);
        ++i;
    }
    // This creates the literal that the operand 0 in the pushes above refers to.
    QelEmitPush(&env, QelObjIndexForString("", 0, true, false, &env));
    QelEmit1(&env, OP_done);
    // Set by hand, because no compiler has walked over the 1000 characters of source.
    env.consumed = 1000;
    Value holder(Qel_NewObj());
    QelInitByteCodeObj(holder, &env);
    // The environment goes away before the lookups, so the map they read must belong to the byte
    // code object and not to env.
    QelFreeCompileEnv(&env);
    ByteCode *code = ByteCodeOf(holder);
    for (int k = 0; k < 7; ++k) {
        int length;
        // Passing the first pc of command k makes the lookup add up the deltas as far as that
        // command, so one wrongly decoded delta would shift the offsets that follow it.
        const char *at = QelGetSrcInfoForPc(code->code + 2 * k, code, &length);
        EXPECT_EQ(at - code->sourceText, offsets[k]) << k;
        EXPECT_EQ(length, 1 + k);
    }
    /* -1 takes the 5-byte form: it would read as the escape byte. */
    EXPECT_EQ(code->sourceDeltas[0], 0xFF); /* 500 */
    EXPECT_EQ(code->sourceDeltas[5], 0xFF);
    EXPECT_EQ(QelReadInt4(code->sourceDeltas + 6), -1);
    EXPECT_EQ(code->sourceDeltas[10], 101); /* 499 -> 600 */
}

TEST_F(EngineTest, ErrorInfoLines) {
    Qel_Obj *v = Qel_NewObj();
    Qel_IncrRefCount(v);
    EXPECT_EQ(Eval("args a\nargs b\ncode 1 failed"), QEL_ERROR);
    EXPECT_EQ(GlobalVar("errorInfo"), "failed\n    while executing\n\"code 1 failed\"");
    // The failing command stands on the third line of the script, and errorInfo quotes that
    // command alone, not the two that succeeded before it.
    EXPECT_EQ(interp->errLine, 3);

    /* A long command: the engine cuts at 150 bytes with "...". */
    std::string longCmd = "code 1 fail " + std::string(200, 'z');
    // The command is 12 + 200 = 212 characters long, so the quoted text keeps the first 150 of
    // them and the dots follow.
    EXPECT_EQ(Eval(longCmd), QEL_ERROR);
    EXPECT_EQ(GlobalVar("errorInfo"),
              "fail\n    while executing\n\"" + longCmd.substr(0, 150) + "...\"");

    /* Nested evaluations add "invoked from within". */
    Value inner("code 1 deep");
    Qel_CreateObjCommand(interp, "nested", RecurseCmd, inner.get(), nullptr);
    // The inner script fails and records its own command first; the outer level then adds
    // "nested", not the whole line "args x; nested".
    EXPECT_EQ(Eval("args x; nested"), QEL_ERROR);
    EXPECT_EQ(GlobalVar("errorInfo"),
              "deep\n    while executing\n\"code 1 deep\"\n    invoked from within\n\"nested\"");
    Qel_DecrRefCount(v);
}

TEST_F(EngineTest, ExceptionalCodesAtTheTopLevel) {
    // Codes that no loop or procedure has handled become errors at the outermost evaluation, with
    // special messages for 3 and 4 and a general one for other codes such as 7.
    EXPECT_EQ(Eval("code 3"), QEL_ERROR);
    EXPECT_EQ(Result(), "invoked \"break\" outside of a loop");
    EXPECT_EQ(Eval("code 4"), QEL_ERROR);
    EXPECT_EQ(Result(), "invoked \"continue\" outside of a loop");
    EXPECT_EQ(Eval("code 7"), QEL_ERROR);
    EXPECT_EQ(Result(), "command returned bad code: 7");
    Qel_AllowExceptions(interp);
    EXPECT_EQ(Eval("code 3"), QEL_BREAK);
    EXPECT_EQ(Eval("code 3"), QEL_ERROR); /* only for the next evaluation */
    EXPECT_EQ(Eval(""), QEL_OK);
    // The nesting depth must return to zero after failures and after an empty script, or later
    // evaluations would start closer to the recursion limit.
    EXPECT_EQ(iPtr()->depth, 0);
}

TEST_F(EngineTest, RecursionIsLimited) {
    Value script("recurse");
    // The command receives the very script that calls it, so each evaluation enters the next one
    // until the depth limit stops it.
    Qel_CreateObjCommand(interp, "recurse", RecurseCmd, script.get(), nullptr);
    EXPECT_EQ(Qel_EvalObj(interp, script), QEL_ERROR);
    EXPECT_EQ(Result(), "too many nested calls to Qel_EvalObj (infinite loop?)");
    EXPECT_EQ(iPtr()->depth, 0);
    // The lowered limit must still end the recursion with an error; the unwinding checked above
    // left the depth at 0, so this run starts afresh.
    Qel_SetRecursionLimit(interp, 10);
    EXPECT_EQ(Qel_EvalObj(interp, script), QEL_ERROR);
}

/* A change of the trace level takes effect at the next instruction of the
 * running code: whether a command or a trace on errorInfo makes it. */
TEST_F(EngineTest, InstructionTraceFollowsLevelChangesWhileRunning) {
    ASSERT_EQ(Eval("proc p {} {set a 1; set ::qel_traceExec 3; set b 2; set ::qel_traceExec 0;"
                   " set c 3}\n"
                   "proc on {args} {set ::qel_traceExec 3}\n"
                   "proc q {} {catch {error x}; set d 4; set ::qel_traceExec 0}"),
              QEL_OK)
        << Result();
    testing::internal::CaptureStdout();
    // The code is kept and checked only after the capture has ended. A failing ASSERT returns at
    // once and would leave standard output captured for later tests.
    int code = Eval("p");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(code, QEL_OK) << Result();
    EXPECT_EQ(out.find("var \"a\""), std::string::npos) << out;
    // The procedure's variables take slots in order of appearance, a in 0 and b in 1. Only b is
    // stored while the level is 3, so neither a nor c may show up in the output.
    EXPECT_NE(out.find("storeScalar1 1\t# var \"b\""), std::string::npos) << out;
    EXPECT_EQ(out.find("var \"c\""), std::string::npos) << out;

    // From now on a write to errorInfo calls "on", which raises the level. The caught error in q
    // causes such a write in the middle of q, so the store to d that follows must be traced. q
    // then sets the level back to 0 itself.
    ASSERT_EQ(Eval("trace variable ::errorInfo w on"), QEL_OK) << Result();
    testing::internal::CaptureStdout();
    code = Eval("q");
    out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(code, QEL_OK) << Result();
    EXPECT_NE(out.find("var \"d\""), std::string::npos) << out;
}

TEST_F(EngineTest, CommandNameCacheFollowsChanges) {
    Value script("target");
    Qel_CreateObjCommand(interp, "target", ArgsCmd, nullptr, nullptr);
    // This first run caches the command found for the name. After the deletion the same value must
    // fail instead of calling through the old entry.
    ASSERT_EQ(Qel_EvalObj(interp, script), QEL_OK);
    Qel_DeleteCommand(interp, "target");
    EXPECT_EQ(Qel_EvalObj(interp, script), QEL_ERROR);
    EXPECT_EQ(Result(), "invalid command name \"target\"");
    // The name comes back with a different procedure, so the result shows which one ran: this one
    // returns only its second argument, while the first returned every argument.
    Qel_CreateObjCommand(interp, "target", CodeCmd, nullptr, nullptr);
    Value withArg("target 0 again");
    ASSERT_EQ(Qel_EvalObj(interp, withArg), QEL_OK);
    EXPECT_EQ(Result(), "again");

    /* A command made in a namespace shadows the global one it used. */
    Value inNs("target 0 global");
    Qel_Namespace *ns = Qel_CreateNamespace(interp, "::ns", nullptr, nullptr);
    Qel_CallFrame frame;
    // Makes ns the current namespace for name lookup. The frame is a local variable, so it must be
    // popped before the test returns.
    Qel_PushCallFrame(interp, &frame, ns, 0);
    ASSERT_EQ(Qel_EvalObj(interp, inNs), QEL_OK);
    EXPECT_EQ(Result(), "global");
    // The cached global command is still valid here, but it is no longer the right one: creating a
    // command in the current namespace has to force a new lookup. "0 global" instead of "global"
    // proves that the namespace's command ran.
    Qel_CreateObjCommand(interp, "::ns::target", ArgsCmd, nullptr, nullptr);
    ASSERT_EQ(Qel_EvalObj(interp, inNs), QEL_OK);
    EXPECT_EQ(Result(), "0 global");
    Qel_PopCallFrame(interp);

    /* unknown receives every word. */
    Qel_CreateObjCommand(interp, "unknown", ArgsCmd, nullptr, nullptr);
    // The missing command's name is passed as the first argument, so it appears in the list, while
    // the word "unknown" is dropped as the command word.
    ASSERT_EQ(Eval("nosuch a b"), QEL_OK);
    EXPECT_EQ(Result(), "nosuch a b");
}

TEST_F(EngineTest, MalformedScriptsFailCleanly) {
    struct {
        std::string script;
        const char *message;
    } cases[] = {
        {"args {a", "missing close-brace"},
        {"args \"a", "missing \""},
        {"args [args", "missing close-bracket"},
        {"args {a}b", "extra characters after close-brace"},
        {"args \"a\"b", "extra characters after close-quote"},
        {"args ${a", "missing close-brace for variable name"},
        {"args $a(b", "missing )"},
        {std::string(100000, '['), "too many nested scripts: nesting is deeper than 1000 levels"},
        {std::string(100000, '{'), "missing close-brace"},
        {"args \"" + std::string(100000, '[') , "too many nested scripts: nesting is deeper than 1000 levels"},
    };
    for (auto &c : cases) {
        // The label is cut to 20 characters, since some scripts are 100,000 characters long.
        SCOPED_TRACE(c.script.substr(0, 20));
        // Open brackets nest scripts and so hit the limit of 1000 levels, also inside quotes. Open
        // braces are merely counted within one word, so the same number of them gives the ordinary
        // message about a missing brace.
        EXPECT_EQ(Eval(c.script), QEL_ERROR);
        EXPECT_EQ(Result(), c.message);
    }
    /* A lone backslash at the end is a backslash. */
    ASSERT_EQ(Eval("args a\\"), QEL_OK);
    // The result is a list, so the backslash in the element is itself quoted: two backslashes
    // stand for the one in the word.
    EXPECT_EQ(Result(), "a\\\\");
    /* 100,000 balanced nested braces are one word. */
    std::string deep = "args " + std::string(100000, '{') + std::string(100000, '}');
    ASSERT_EQ(Eval(deep), QEL_OK);
    /* A compile error stops the whole script before anything runs. */
    Qel_SetVar(interp, "ran", "no", 0);
    // The first line is valid by itself, but the open brace on the second makes the compile fail,
    // so ran keeps its old value.
    EXPECT_EQ(Eval("set ran yes\nargs {"), QEL_ERROR);
    EXPECT_EQ(GlobalVar("ran"), "no");
}

TEST_F(EngineTest, KanjiSecondBytesAreNotSyntax) {
    /* 0x95 followed by a syntax byte is one Shift-JIS character. */
    struct {
        std::string script;
        std::string result;
    } cases[] = {
        {"args {\x95}}", "\x95}"},
        {"args {\x95{}", "\x95{"},
        {"args \"\x95\\\"", "\x95\\"},
        {"args \x95[ x", "\x95[ x"},
        {"args \x95]", "\x95]"},
        {"args \\\x95\\", "\x95\\"},
    };
    for (auto &c : cases) {
        // In the first case the brace right after 0x95 belongs to the character and the next one
        // closes the word. The same holds for a second byte that is a bracket or backslash: it
        // neither starts a command nor escapes the closing quote.
        ASSERT_EQ(Eval(c.script), QEL_OK) << Result();
        EXPECT_EQ(Result(), c.result);
    }
    EXPECT_FALSE(Qel_CommandComplete("args {\x95}")); /* the brace is a second byte */
    // With scanning off 0x95 is an ordinary byte, so the first brace closes the word and the
    // second one is an error. The flag is global and must be set back; only EXPECT is used until
    // then, so a failure cannot skip that line.
    globalDoKanjiScan = 0;
    EXPECT_TRUE(Qel_CommandComplete("args {\x95}"));
    EXPECT_EQ(Eval("args {\x95}}"), QEL_ERROR);
    globalDoKanjiScan = 1;
}

TEST(EngineParse, CommandCompleteness) {
    struct {
        const char *text;
        int complete;
    } cases[] = {
        {"", 1},           {"set a {", 0},       {"set a {}", 1},    {"puts \"a", 0},
        {"set a \\\n", 0}, {"set a [b", 0},      {"set a [b]", 1},   {"# {\n", 1},
        {"# x \\\n", 0},   {"a; # {", 1},        {"a \"{\"", 1},     {"a $x(", 0},
        {"a ${x", 0},      {"a\n\n", 1},         {"a [b {]}]", 1},   {"a {\\}", 0},
    };
    for (auto &c : cases) {
        // Braces in a comment do not count, yet a backslash-newline carries the comment on and
        // leaves it incomplete. A bracket inside braces does not close a command, and an escaped
        // brace does not close a word.
        EXPECT_EQ(Qel_CommandComplete(c.text), c.complete) << c.text;
    }
    Value v("a {");
    EXPECT_EQ(QelObjCommandComplete(v), 0);
}

/* ---- keyword lookup and argument messages -------------------------------- */

TEST_F(EngineTest, IndexLookup) {
    // Tables end with a null pointer. They are static so that their addresses stay valid while a
    // value may still have a lookup cached against them.
    static const char *const table[] = {"first", "format", nullptr};
    static const char *const single[] = {"only", nullptr};
    struct {
        const char *word;
        const char *const *table;
        int index; /* -1: failure */
        const char *message;
    } cases[] = {
        {"fi", table, 0, nullptr},
        {"fo", table, 1, nullptr},
        {"format", table, 1, nullptr},
        {"f", table, -1, "ambiguous option \"f\": must be first, or format"},
        {"x", table, -1, "bad option \"x\": must be first, or format"},
        {"", table, -1, "ambiguous option \"\": must be first, or format"},
        {"", single, 0, nullptr},
        {"z", single, -1, "bad option \"z\": must be only"},
    };
    for (auto &c : cases) {
        Qel_ResetResult(interp);
        Value word(c.word);
        // A value that no lookup can produce, so an index that was never written is noticed.
        int index = -99;
        // An exact match or a unique prefix is accepted. The empty word is a prefix of every
        // entry, hence ambiguous with two entries and accepted with one.
        int code = Qel_GetIndexFromObj(interp, word, c.table, "option", 0, &index);
        if (c.index >= 0) {
            EXPECT_EQ(code, QEL_OK) << c.word;
            EXPECT_EQ(index, c.index) << c.word;
        } else {
            EXPECT_EQ(code, QEL_ERROR) << c.word;
            EXPECT_EQ(Result(), c.message);
        }
    }
    static const char *const three[] = {"a", "b", "c", nullptr};
    Value bad("q");
    int index;
    Qel_ResetResult(interp);
    Qel_GetIndexFromObj(interp, bad, three, "mode", 0, &index);
    EXPECT_EQ(Result(), "bad mode \"q\": must be a, b, or c");
    Value exact("fi");
    Qel_ResetResult(interp);
    // With QEL_EXACT the prefix "fi", accepted above, is refused, and the message says "bad"
    // rather than "ambiguous".
    EXPECT_EQ(Qel_GetIndexFromObj(interp, exact, table, "option", QEL_EXACT, &index), QEL_ERROR);
    EXPECT_EQ(Result(), "bad option \"fi\": must be first, or format");

    /* The cache is per table. */
    Value cached("fo");
    Qel_GetIndexFromObj(interp, cached, table, "option", 0, &index);
    static const char *const other[] = {"fox", "dog", nullptr};
    // "fo" was entry 1 in the first table and is the prefix of entry 0 in this one; an index
    // reused without comparing tables would give 1.
    ASSERT_EQ(Qel_GetIndexFromObj(interp, cached, other, "animal", 0, &index), QEL_OK);
    EXPECT_EQ(index, 0);

    /* The wrong-args message names the full keyword. */
    Value cmd("string"), sub("len");
    static const char *const subs[] = {"length", "range", nullptr};
    // This lookup leaves the matched entry with the value sub, which is how the message below can
    // print "length" although the word was "len".
    Qel_GetIndexFromObj(interp, sub, subs, "option", 0, &index);
    Qel_Obj *words[] = {cmd, sub};
    Qel_ResetResult(interp);
    Qel_WrongNumArgs(interp, 2, words, "string");
    EXPECT_EQ(Result(), "wrong # args: should be \"string length string\"");
    Qel_ResetResult(interp);
    Qel_WrongNumArgs(interp, 0, words, "msg");
    // With no words to show, the space before the message remains.
    EXPECT_EQ(Result(), "wrong # args: should be \" msg\"");
}

TEST_F(EngineTest, IndexArguments) {
    struct {
        const char *text;
        int expect;
        bool ok;
    } cases[] = {{"e", 9, true}, {"en", 9, true}, {"end", 9, true}, {"3", 3, true},
                 {" 0x10 ", 16, true}, {"ends", 0, false}, {"x", 0, false}, {"end-1", 0, false}};
    for (auto &c : cases) {
        Value v(c.text);
        int index = -1;
        Qel_ResetResult(interp);
        // The 9 is what "end" and its prefixes stand for. It is no upper bound: " 0x10 " gives 16.
        // Arithmetic such as "end-1" is refused.
        int code = QelGetIntForIndex(interp, v, 9, &index);
        EXPECT_EQ(code == QEL_OK, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(index, c.expect);
        } else {
            EXPECT_EQ(Result(), std::string("bad index \"") + c.text + "\": must be integer or \"end\"");
        }
    }
}

/* ---- hand-assembled code for the arithmetic instructions ------------------ */

class Assembler {
  public:
    // Builds byte code by hand over an empty source, so instructions can be tested without the
    // compiler choosing them. Push and Op append to the environment and return the object for
    // chaining; Run closes the code and executes it. Use a new object for each run, since Run
    // appends done to the same environment.
    explicit Assembler(Qel_Interp *interp) : interp_(interp) {
        QelInitCompileEnv(interp, &env_, "");
    }
    ~Assembler() { QelFreeCompileEnv(&env_); }
    Assembler &Push(Qel_Obj *value) {
        // Borrows a literal slot by asking for an empty string, then swaps in the caller's value
        // with its type and sharing intact, which going through a string would lose.
        int index = QelObjIndexForString("", 0, true, false, &env_);
        /* replace the fresh literal by the given value */
        QelDecrRefCount(env_.literals[index]);
        env_.literals[index] = value;
        Qel_IncrRefCount(value);
        // The table still maps the empty string to this slot, which now holds something else.
        // Emptying it makes the next Push get a slot of its own; otherwise a second operand could
        // overwrite the first.
        Qel_DeleteHashTable(&env_.literalTable);
        Qel_InitHashTable(&env_.literalTable, QEL_STRING_KEYS);
        QelEmitPush(&env_, index);
        return *this;
    }
    Assembler &Op(int op) {
        QelEmit1(&env_, op);
        return *this;
    }
    int Run(std::string *result) {
        QelEmit1(&env_, OP_done);
        // Op emits bare bytes without tracking stack use, so the depth is set by hand. The tests
        // push at most two operands.
        env_.maxStack = 8;
        env_.consumed = 0;
        Value holder(Qel_NewObj());
        QelInitByteCodeObj(holder, &env_);
        int code = QelExecuteByteCode(interp_, ByteCodeOf(holder));
        *result = Qel_GetStringResult(interp_);
        return code;
    }

  private:
    Qel_Interp *interp_;
    CompileEnv env_;
};

struct BinaryCase {
    int op;
    Qel_Obj *(*a)();
    Qel_Obj *(*b)();
    const char *result;
    bool error;
};

Qel_Obj *Int(int n) { return Qel_NewIntObj(n); }
Qel_Obj *Str(const char *s) { return Qel_NewStringObj(s, -1); }

// Integer division rounds down and the remainder takes the divisor's sign: 7 / -2 is -4, and 7 -
// (-4 * -2) leaves -1. Integer overflow wraps, also for the smallest integer divided by -1, while
// a floating-point overflow is an error. A shift count of 33 acts as 1, so 1 becomes 2.
TEST_F(EngineTest, ArithmeticAndComparisonInstructions) {
    struct {
        int op;
        // The first value is pushed first and is the left operand. Comparison is numeric when both
        // sides are numbers, so "10" is not less than "9" and "1.0" equals "1". "08" is no valid
        // octal number, so it is compared with 8 as text and differs.
        Qel_Obj *a, *b;
        // The expected result text, or the expected message when error is set.
        const char *result;
        bool error;
    } cases[] = {
        {OP_div, Int(7), Int(-2), "-4", false},
        {OP_mod, Int(7), Int(-2), "-1", false},
        {OP_div, Int(-7), Int(2), "-4", false},
        {OP_mod, Int(-7), Int(2), "1", false},
        {OP_div, Int(INT32_MIN), Int(-1), "-2147483648", false},
        {OP_mod, Int(INT32_MIN), Int(-1), "0", false},
        {OP_add, Int(2147483647), Int(1), "-2147483648", false},
        {OP_mult, Str("1e308"), Str("10"), "floating-point value too large to represent", true},
        {OP_div, Int(1), Int(0), "divide by zero", true},
        {OP_div, Str("1.0"), Int(0), "divide by zero", true},
        {OP_mod, Int(1), Int(0), "divide by zero", true},
        {OP_lt, Str("abc"), Str("abd"), "1", false},
        {OP_lt, Str("10"), Str("9"), "0", false},
        {OP_eq, Str("1.0"), Str("1"), "1", false},
        {OP_eq, Str("08"), Int(8), "0", false},
        {OP_eq, Str("0x10"), Str("16"), "1", false},
        {OP_mod, Str("1.5"), Int(2), "can't use floating-point value as operand of \"%\"", true},
        {OP_add, Str(""), Int(1), "can't use empty string as operand of \"+\"", true},
        {OP_sub, Str("abc"), Int(1), "can't use non-numeric string as operand of \"-\"", true},
        {OP_lshift, Int(1), Int(33), "2", false},
        {OP_rshift, Int(-8), Int(1), "-4", false},
        {OP_bitand, Int(12), Int(10), "8", false},
        {OP_bitor, Int(12), Int(10), "14", false},
        {OP_bitxor, Int(12), Int(10), "6", false},
        {OP_add, Str("0x10"), Str("1.5"), "17.5", false},
        {OP_land, Str("yes"), Int(0), "0", false},
        {OP_lor, Str("no"), Str("3"), "1", false},
        {OP_land, Str("maybe"), Int(1), "can't use non-numeric string as operand of \"&&\"", true},
        {OP_ge, Str("b"), Str("a"), "1", false},
        {OP_le, Int(3), Str("3.0"), "1", false},
        {OP_neq, Str("a"), Str("a"), "0", false},
    };
    for (auto &c : cases) {
        Assembler as(interp);
        as.Push(c.a).Push(c.b).Op(c.op);
        std::string result;
        int code = as.Run(&result);
        EXPECT_EQ(code, c.error ? QEL_ERROR : QEL_OK) << result;
        EXPECT_EQ(result, c.result);
        // Clears the result so that a message from this case cannot carry over into the next one.
        Qel_ResetResult(interp);
    }
}

// Unary plus checks that the operand is a number but keeps its spelling, as in " 7". The
// conversion instruction rewrites "0x10" as 16, yet lets "abc" pass unchanged without an error,
// and likewise 1e999, which is too large for a double.
TEST_F(EngineTest, UnaryInstructionsAndNumericConversion) {
    struct {
        int op;
        Qel_Obj *a;
        const char *result;
        bool error;
    } cases[] = {
        {OP_uminus, Int(5), "-5", false},
        {OP_uminus, Int(INT32_MIN), "-2147483648", false},
        {OP_uminus, Str("2.5"), "-2.5", false},
        {OP_not, Int(0), "1", false},
        {OP_not, Str("0.0"), "1", false},
        {OP_bitnot, Int(0), "-1", false},
        {OP_bitnot, Str("1.5"), "can't use floating-point value as operand of \"~\"", true},
        {OP_uplus, Str("x"), "can't use non-numeric string as operand of \"+\"", true},
        {OP_uplus, Str(" 7"), " 7", false},
        {OP_tryCvtToNumeric, Str("0x10"), "16", false},
        {OP_tryCvtToNumeric, Str("abc"), "abc", false},
        {OP_tryCvtToNumeric, Str("1e999"), "1e999", false},
    };
    for (auto &c : cases) {
        Assembler as(interp);
        as.Push(c.a).Op(c.op);
        std::string result;
        int code = as.Run(&result);
        EXPECT_EQ(code, c.error ? QEL_ERROR : QEL_OK) << result;
        EXPECT_EQ(result, c.result);
        Qel_ResetResult(interp);
    }
    /* A shared value is replaced, not changed: the variable keeps 0x10. */
    Qel_Obj *shared = Str("0x10");
    // The test's own reference, next to the one held by the assembler's literals, is what makes
    // the value shared during the run.
    Qel_IncrRefCount(shared);
    Assembler as(interp);
    as.Push(shared).Op(OP_tryCvtToNumeric);
    std::string result;
    as.Run(&result);
    EXPECT_EQ(result, "16");
    EXPECT_EQ(Text(shared), "0x10");
    Qel_DecrRefCount(shared);
}

}  // namespace

namespace {

TEST_F(EngineTest, LiteralsConvertToTheInternalCode) {
    /* SJIS 0x88 0x9F is the character whose EUC form is 0xB0 0xA1. */
    iPtr()->internalCode = QEL_EUC;
    // Fails because v is unset; the same script passes once v is an empty string, which adds
    // nothing to the third word.
    ASSERT_EQ(Eval("args \x88\x9fx {\x88\x9f} \"\x88\x9f$v\""), QEL_ERROR); /* $v unset */
    Qel_SetVar(interp, "v", "", 0);
    ASSERT_EQ(Eval("args \x88\x9fx {\x88\x9f} \"\x88\x9f$v\""), QEL_OK);
    EXPECT_EQ(Result(), "\xb0\xa1x \xb0\xa1 \xb0\xa1");
    /* Kanji written with backslashes are converted once. */
    ASSERT_EQ(Eval("args \\x88\\x9f"), QEL_OK);
    EXPECT_EQ(Result(), "\xb0\xa1");
    // With the flag off, the bytes reach the command as written, although the internal code is
    // still EUC.
    iPtr()->convertWhenCompile = 0;
    ASSERT_EQ(Eval("args \x88\x9f"), QEL_OK);
    EXPECT_EQ(Result(), "\x88\x9f");
    iPtr()->convertWhenCompile = 1;
    // The flag is on again, but QEL_ANY names no target code, so the bytes stay unchanged here
    // too.
    iPtr()->internalCode = QEL_ANY;
    ASSERT_EQ(Eval("args \x88\x9f"), QEL_OK);
    EXPECT_EQ(Result(), "\x88\x9f");
}

TEST_F(EngineTest, UndecidableBytesScanInLinearTime) {
    /* Bytes that decide no kanji code must not make scanning quadratic. */
    std::string script = "args {" + std::string(1 << 20, '\xff') + "}";
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Eval(script), QEL_OK);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 5.0);
}

}  // namespace

/* A byte that is no opcode stops the process, as the first instruction
 * and as one reached from another. */
using EngineDeathTest = EngineTest;

// The DeathTest ending makes googletest run this suite before the others.
TEST_F(EngineDeathTest, ByteThatIsNoOpcodeStops) {
    // The first value past the last opcode, one further on, and the largest value a byte can hold.
    for (int bad : {OP_LAST + 1, 200, 255}) {
        std::string pattern = "unrecognized opCode " + std::to_string(bad);
        // The statement runs in a child process, so the abort does not end the test program. The
        // pattern is matched against what the child writes to standard error.
        EXPECT_DEATH(
            {
                Assembler a(interp);
                std::string r;
                a.Op(bad).Run(&r);
            },
            pattern);
        // Here a push and a pop run first and leave the stack empty, so the bad byte is reached by
        // the step from one instruction to the next.
        EXPECT_DEATH(
            {
                Assembler a(interp);
                std::string r;
                a.Push(Int(1)).Op(OP_pop).Op(bad).Run(&r);
            },
            pattern);
    }
}
