/*
 * test_expr.cc --
 *
 *	Expressions and the inline-compiled commands: numeric rules, errors
 *	of malformed expressions, math functions (built-in and from C), the
 *	text and typed evaluation forms, bytecode listings of the inline
 *	code, and the inline and invoked forms of each control command side
 *	by side.
 */

#include <cstring>
#include <string>
#include <vector>

#include "../../generic/qelCompile.h"
#include "testUtil.h"

namespace {

/* code N ?result?: returns completion code N. */
int CodeCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    int code = 0;
    if (objc < 2 || Qel_GetIntFromObj(interp, objv[1], &code) != QEL_OK) {
        return QEL_ERROR;
    }
    // Without a result argument the interpreter's result is left as it was, so "code 7" adds only
    // its number. A missing or non-integer N ends in QEL_ERROR too, the same code that "code 1"
    // returns on purpose.
    if (objc > 2) {
        Qel_SetObjResult(interp, objv[2]);
    }
    return code;
}

class ExprTest : public InterpTest {
  protected:
    // Only the fixture's interpreter gets the code command here. Tests that create interpreters of
    // their own must register CodeCmd in them before they run a script that uses it.
    void SetUp() override {
        InterpTest::SetUp();
        Qel_CreateObjCommand(interp, "code", CodeCmd, nullptr, nullptr);
    }

    int Eval(const std::string &script) { return Qel_Eval(interp, script.c_str()); }

    /* Evaluates an expression text through Qel_ExprObj. */
    int Expr(const std::string &text, std::string *out) {
        Value v(text.c_str());
        Qel_Obj *result = nullptr;
        int code = Qel_ExprObj(interp, v, &result);
        if (code == QEL_OK) {
            *out = Text(result);
            // On success the result object comes with a reference that belongs to the caller, so
            // it is given back here, after its text has been copied to out. On failure there is no
            // object to release, and the message is read from the interpreter's result instead.
            Qel_DecrRefCount(result);
        } else {
            *out = Result();
        }
        return code;
    }

    std::string Listing(Qel_Obj *script) {
        // The printer writes to standard output, so its text is caught there. Only one capture can
        // be active at a time, which means this must not be called while a test is capturing
        // output itself.
        testing::internal::CaptureStdout();
        QelPrintByteCodeObj(interp, script);
        return testing::internal::GetCapturedStdout();
    }

    /*
     * Compiles a script as the body of a procedure (its simple variables
     * get local slots) and runs it in a procedure frame of its own.
     * listing receives the bytecode listing when not null.
     */
    int EvalInProc(const std::string &script, std::string *listing = nullptr) {
        // The procedure lives on this function's stack and is never registered as a command.
        // Everything that points at it, the frame and the bytecode included, therefore has to be
        // undone before the function returns.
        Proc proc{};
        proc.interp = iPtr();
        proc.refCount = 1;
        Value body(script.c_str());
        // While this pointer is set the compiler gives simple variable names slots in proc. It is
        // cleared right after compiling, on failure too, so that scripts compiled later, among
        // them those the body evaluates while it runs, do not add slots to a procedure whose
        // locals have already been laid out.
        iPtr()->procBeingCompiled = &proc;
        int code = QelSetByteCodeFromAny(interp, body);
        iPtr()->procBeingCompiled = nullptr;
        if (code == QEL_OK) {
            // The listing is taken before the code runs, so a caller gets it even when the body
            // then ends with an error. If compiling fails, the caller's string is left unchanged.
            if (listing != nullptr) {
                *listing = Listing(body);
            }
            // Sized once, after compiling has fixed the number of slots, and never resized,
            // because the frame keeps a bare pointer to its elements. The vector outlives the
            // frame: the frame is popped inside the same block.
            std::vector<Var> locals(static_cast<size_t>(proc.numLocals));
            int i = 0;
            // Walks the slot list in step with the array, so the order of the list is what ties a
            // slot number to its variable. A slot with an empty name gets a null name and cannot
            // be reached by name. All variables start as undefined scalars; reading one before it
            // is set is an error, as for a new procedure call.
            for (LocalSlot *s = proc.firstLocal; s != nullptr; s = s->next, ++i) {
                Var &v = locals[static_cast<size_t>(i)];
                std::memset(&v, 0, sizeof v);
                v.id.name = s->nameLength > 0 ? s->name : nullptr;
                v.flags = VAR_SCALAR | VAR_UNDEFINED;
            }
            Qel_CallFrame storage;
            // The public Qel_CallFrame only provides the storage. After the push the interpreter's
            // current frame is that storage seen as the internal type, and the fields that make it
            // a procedure's frame can be filled in by hand.
            Qel_PushCallFrame(interp, &storage, nullptr, 1);
            CallFrame *frame = iPtr()->frame;
            frame->proc = &proc;
            frame->numLocals = proc.numLocals;
            frame->locals = locals.data();
            ByteCode *bc = ByteCodeOf(body);
            // The extra reference keeps the bytecode alive while it runs, even if the body value
            // loses it meanwhile. The count is dropped again after the run, and whoever brings it
            // to zero does the cleanup.
            bc->refs++;
            iPtr()->depth++; /* as inside a call: scripts it runs are nested */
            code = QelExecuteByteCode(interp, bc);
            iPtr()->depth--;
            if (--bc->refs <= 0) {
                QelCleanupByteCode(bc);
            }
            Qel_PopCallFrame(interp);
            /* The bytecode names the procedure; it must not outlive it. */
            body.get()->type->freeRep(body.get());
            // The representation has just been freed by hand. Clearing the type marks the value as
            // plain text, so that releasing body at the end of the function does not free the same
            // representation a second time.
            body.get()->type = nullptr;
        }
        // Runs after a failed compile as well, since slots may have been created before the error
        // was found. The next pointer is read before its slot is freed.
        for (LocalSlot *s = proc.firstLocal; s != nullptr;) {
            LocalSlot *next = s->next;
            Qel_Free(reinterpret_cast<char *>(s));
            s = next;
        }
        QelForgetLocalNames(&proc);
        return code;
    }

    /* The listing of a script compiled at global level. */
    std::string GlobalListing(const std::string &script) {
        // No procedure is being compiled here, so variables get no slots and the listing shows the
        // forms that take the name from the stack. The script is compiled but never run: variables
        // such as $n or $d in the callers' scripts need not exist.
        Value v(script.c_str());
        EXPECT_EQ(QelSetByteCodeFromAny(interp, v), QEL_OK) << Result();
        return Listing(v);
    }
};

// A plain substring test, so the patterns have to be exact enough themselves. "incrScalar1 " with
// its blank does not match "incrScalar1Imm ", while "invokeStk" without a digit matches every
// width of that instruction.
bool Has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

/* ---- numbers ---------------------------------------------------------------- */

struct NumberCase {
    // The text is used twice, once as it stands and once between the braces of an expr command, so
    // its own braces must balance.
    const char *expr;
    int code;
    const char *result;    /* the value, or the error message */
    // A null here means that errorCode is not checked for this row, not that it is expected to be
    // empty.
    const char *errorCode; /* for errors: the expected errorCode, or null */
};

// Integers wrap at 32 bits: 2147483647 * 2 is 4294967294, which reads as -2. The literal
// 4294967295 still fits as -1, but 4294967296 needs a 33rd bit and is an error. Division rounds
// down and the remainder takes the divisor's sign: -7/2 is -4 and -7%2 is 1, since -4 * 2 + 1 =
// -7. A shift count uses its low five bits, so 1 << 33 equals 1 << 1.
TEST_F(ExprTest, NumericRules) {
    // Precedence rows are chosen so that a wrong order changes the value. In "1 | 2 ^ 3 & 4", 3 &
    // 4 is 0, 2 ^ 0 is 2 and 1 | 2 is 3. In "6 & 3 == 3" the comparison comes first, leaving 6 &
    // 1, which is 0. "3 > 2 > 1" compares the 1 from 3 > 2 with 1 and gives 0.
    static const NumberCase cases[] = {
        {"1+2", QEL_OK, "3", nullptr},
        {"0x10 + 1", QEL_OK, "17", nullptr},
        {"010 + 1", QEL_OK, "9", nullptr},
        {"010", QEL_OK, "8", nullptr},
        {"0x1F", QEL_OK, "31", nullptr},
        {"1.5e3", QEL_OK, "1500.0", nullptr},
        {"2147483647 + 1", QEL_OK, "-2147483648", nullptr},
        {"2147483647 * 2", QEL_OK, "-2", nullptr},
        {"-2147483647 - 2", QEL_OK, "2147483647", nullptr},
        {"2147483648", QEL_OK, "-2147483648", nullptr},
        {"4294967295", QEL_OK, "-1", nullptr},
        {"4294967296", QEL_ERROR, "integer value too large to represent",
         "ARITH IOVERFLOW {integer value too large to represent}"},
        {"08", QEL_ERROR, "syntax error in expression \"08\"", nullptr},
        {"1/0", QEL_ERROR, "divide by zero", "ARITH DIVZERO {divide by zero}"},
        {"1.0/0", QEL_ERROR, "divide by zero", "ARITH DIVZERO {divide by zero}"},
        {"5 % 0", QEL_ERROR, "divide by zero", "ARITH DIVZERO {divide by zero}"},
        {"-2147483648 / -1", QEL_OK, "-2147483648", nullptr},
        {"-2147483648 % -1", QEL_OK, "0", nullptr},
        {"-7/2", QEL_OK, "-4", nullptr},
        {"-7%2", QEL_OK, "1", nullptr},
        {"7/-2", QEL_OK, "-4", nullptr},
        {"7%-2", QEL_OK, "-1", nullptr},
        {"5 / 2.0", QEL_OK, "2.5", nullptr},
        {"5 / 2", QEL_OK, "2", nullptr},
        {"1 << 31", QEL_OK, "-2147483648", nullptr},
        {"1 << 33", QEL_OK, "2", nullptr},
        {"-8 >> 1", QEL_OK, "-4", nullptr},
        {"~0", QEL_OK, "-1", nullptr},
        {"!0", QEL_OK, "1", nullptr},
        {"!2.5", QEL_OK, "0", nullptr},
        {"-(-3)", QEL_OK, "3", nullptr},
        {"+ 4", QEL_OK, "4", nullptr},
        {"2 + 3 * 4", QEL_OK, "14", nullptr},
        {"(2 + 3) * 4", QEL_OK, "20", nullptr},
        {"10 - 4 - 3", QEL_OK, "3", nullptr},
        {"100 / 10 / 5", QEL_OK, "2", nullptr},
        {"2 * 3 % 4", QEL_OK, "2", nullptr},
        {"1 | 2 ^ 3 & 4", QEL_OK, "3", nullptr},
        {"6 & 3 == 3", QEL_OK, "0", nullptr},
        {"1 + 2 == 3", QEL_OK, "1", nullptr},
        {"1 < 2 == 1", QEL_OK, "1", nullptr},
        {"3 > 2 > 1", QEL_OK, "0", nullptr},
        {"1 << 2 + 1", QEL_OK, "8", nullptr},
        {"\"abc\" < \"abd\"", QEL_OK, "1", nullptr},
        {"\"10\" < \"9\"", QEL_OK, "0", nullptr},
        {"\"1.0\" == \"1\"", QEL_OK, "1", nullptr},
        {"{a} == {a}", QEL_OK, "1", nullptr},
        {"{a} != {b}", QEL_OK, "1", nullptr},
        {"\"0x10\" == 16", QEL_OK, "1", nullptr},
        {"1.5 % 2", QEL_ERROR, "can't use floating-point value as operand of \"%\"", nullptr},
        {"{} + 1", QEL_ERROR, "can't use empty string as operand of \"+\"", nullptr},
        {"{x} * 2", QEL_ERROR, "can't use non-numeric string as operand of \"*\"", nullptr},
        {"- {x}", QEL_ERROR, "can't use non-numeric string as operand of \"-\"", nullptr},
        {"1 || [error x]", QEL_OK, "1", nullptr},
        {"0 && [error x]", QEL_OK, "0", nullptr},
        {"2 || 0", QEL_OK, "1", nullptr},
        {"0 || 0.0", QEL_OK, "0", nullptr},
        {"1 && 2 && 3", QEL_OK, "1", nullptr},
        {"0 || 0 || 7", QEL_OK, "1", nullptr},
        {"{yes} && 1", QEL_OK, "1", nullptr},
        {"{x} || 1", QEL_ERROR, "expected boolean value but got \"x\"", nullptr},
        {"0 || {x}", QEL_ERROR, "can't use non-numeric string as operand of \"||\"", nullptr},
        {"1 && {x}", QEL_ERROR, "can't use non-numeric string as operand of \"&&\"", nullptr},
        {"1 ? 2 : 3.0", QEL_OK, "2", nullptr},
        {"1 ? {a} : {b}", QEL_OK, "a", nullptr},
        {"0 ? 1 : 0x10", QEL_OK, "16", nullptr},
        {"0 ? 1 : 0 ? 2 : 3", QEL_OK, "3", nullptr},
        {"1 ? 0 ? 4 : 5 : 6", QEL_OK, "5", nullptr},
        {"0 ? [error x] : 9", QEL_OK, "9", nullptr},
        {"1e308 * 10", QEL_ERROR, "floating-point value too large to represent",
         "ARITH OVERFLOW {floating-point value too large to represent}"},
        {"1e400", QEL_ERROR, "floating-point value too large to represent",
         "ARITH OVERFLOW {floating-point value too large to represent}"},
        {"1e-400", QEL_ERROR, "floating-point value too small to represent",
         "ARITH UNDERFLOW {floating-point value too small to represent}"},
        {"1e-300 * 1e-300", QEL_OK, "0.0", nullptr},
        {"1.7976931348623157e308", QEL_OK, "1.79769313486e+308", nullptr},
        {"4.9e-324", QEL_OK, "4.94065645841e-324", nullptr},
        {"2.2250738585072014e-308", QEL_OK, "2.22507385851e-308", nullptr},
        {"1/3.0", QEL_OK, "0.333333333333", nullptr},
        {"sqrt(-1)", QEL_ERROR, "domain error: argument not in valid range",
         "ARITH DOMAIN {domain error: argument not in valid range}"},
        {"log(-1)", QEL_ERROR, "domain error: argument not in valid range", nullptr},
        {"acos(2)", QEL_ERROR, "domain error: argument not in valid range", nullptr},
        {"pow(0,-1)", QEL_ERROR, "floating-point value too large to represent",
         "ARITH OVERFLOW {floating-point value too large to represent}"},
        {"pow(-8, 0.5)", QEL_ERROR, "domain error: argument not in valid range", nullptr},
        {"exp(1000)", QEL_ERROR, "floating-point value too large to represent",
         "ARITH OVERFLOW {floating-point value too large to represent}"},
        {"exp(-1000)", QEL_ERROR, "floating-point value too small to represent",
         "ARITH UNDERFLOW {floating-point value too small to represent}"},
        {"sqrt(16)", QEL_OK, "4.0", nullptr},
        {"pow(2, 10)", QEL_OK, "1024.0", nullptr},
        {"atan2(0, -1) > 3.14", QEL_OK, "1", nullptr},
        {"fmod(7, 3)", QEL_OK, "1.0", nullptr},
        {"hypot(3, 4)", QEL_OK, "5.0", nullptr},
        {"floor(-1.5) + ceil(1.2)", QEL_OK, "0.0", nullptr},
        {"int(2147483647.0)", QEL_OK, "2147483647", nullptr},
        {"int(2147483647.9)", QEL_ERROR, "integer value too large to represent",
         "ARITH IOVERFLOW {integer value too large to represent}"},
        {"int(-2147483648.0)", QEL_OK, "-2147483648", nullptr},
        {"int(-2147483649.0)", QEL_ERROR, "integer value too large to represent", nullptr},
        {"int(-3.7)", QEL_OK, "-3", nullptr},
        {"int(7)", QEL_OK, "7", nullptr},
        {"round(-2.5)", QEL_OK, "-3", nullptr},
        {"round(2.5)", QEL_OK, "3", nullptr},
        {"round(-2.4)", QEL_OK, "-2", nullptr},
        {"round(2147483647.4)", QEL_OK, "2147483647", nullptr},
        {"round(2147483647.5)", QEL_ERROR, "integer value too large to represent", nullptr},
        {"round(-2147483648.4)", QEL_OK, "-2147483648", nullptr},
        {"round(-2147483648.5)", QEL_ERROR, "integer value too large to represent", nullptr},
        {"round(5)", QEL_OK, "5", nullptr},
        {"abs(-5)", QEL_OK, "5", nullptr},
        {"abs(-1.5)", QEL_OK, "1.5", nullptr},
        {"abs(-2147483647 - 1)", QEL_ERROR, "integer value too large to represent",
         "ARITH IOVERFLOW {integer value too large to represent}"},
        {"double(3)", QEL_OK, "3.0", nullptr},
        {"double(\"0x10\")", QEL_OK, "16.0", nullptr},
        {"sin({x})", QEL_ERROR, "argument to math function didn't have numeric value", nullptr},
        {"srand(1.5)", QEL_ERROR, "can't use floating-point value as argument to srand",
         nullptr},
        {"srand({x})", QEL_ERROR, "can't use non-numeric string as argument to srand", nullptr},
        {"sin(0) + cos(0)", QEL_OK, "1.0", nullptr},
    };
    for (const NumberCase &c : cases) {
        SCOPED_TRACE(c.expr);
        // Clears what the previous row left, so that a matching errorCode can only come from this
        // one.
        Qel_SetVar(interp, "errorCode", "", QEL_GLOBAL_SCOPE);
        std::string got;
        int code = Expr(c.expr, &got);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(got, c.result);
        // Checked before the expr command below runs, because that command fails in the same way
        // and would set errorCode itself.
        if (c.errorCode != nullptr) {
            EXPECT_EQ(GlobalVar("errorCode"), c.errorCode);
        }
        /* The same expression compiled inline by the expr command. */
        std::string script = std::string("expr {") + c.expr + "}";
        // The braces keep the command parser from substituting anything, so the expression
        // compiler sees the same text as above. Code and message have to match for malformed
        // expressions as well, such as "08".
        EXPECT_EQ(Eval(script), c.code);
        EXPECT_EQ(Result(), c.result);
    }
}

// The variable sets the number of significant digits, and trailing zeros are not printed. With 17
// digits 1/3.0 shows the digits of the stored double, 0.33333333333333331; with 6 digits 2.0/3 is
// rounded to 0.666667.
TEST_F(ExprTest, PrecisionOfPrintedDoubles) {
    std::string got;
    ASSERT_EQ(Eval("set qel_precision 17"), QEL_OK);
    Expr("1/3.0", &got);
    EXPECT_EQ(got, "0.33333333333333331");
    Expr("1e20 * 1e20", &got);
    EXPECT_EQ(got, "1e+40");
    ASSERT_EQ(Eval("set qel_precision 6"), QEL_OK);
    Expr("2.0/3", &got);
    EXPECT_EQ(got, "0.666667");
    Expr("1e20 * 1.0", &got);
    EXPECT_EQ(got, "1e+20");
}

TEST_F(ExprTest, UnbracedExpressionsSubstituteTwice) {
    // The parser replaces $a before expr sees its words, so the text evaluated is "1+2 + 1", which
    // is 4. In the same way "$a*2" becomes "1+2*2" and gives 5, not 6. Within braces $a is a
    // single operand whose value "1+2" is no number, hence the error.
    ASSERT_EQ(Eval("set a 1+2; expr $a + 1"), QEL_OK);
    EXPECT_EQ(Result(), "4");
    ASSERT_EQ(Eval("expr $a*2"), QEL_OK);
    EXPECT_EQ(Result(), "5");
    ASSERT_EQ(Eval("expr {$a*2}"), QEL_ERROR);
    EXPECT_EQ(Result(), "can't use non-numeric string as operand of \"*\"");
    /* Joined first into "$a + 2", whose operand $a is not a number. */
    ASSERT_EQ(Eval("expr {$a} + 2"), QEL_ERROR);
    EXPECT_EQ(Result(), "can't use non-numeric string as operand of \"+\"");
    ASSERT_EQ(Eval("expr 1 + 2 * 3"), QEL_OK);
    EXPECT_EQ(Result(), "7");
    // The quotes and braces belong to the command's words and are gone by the time the words are
    // joined: the expression is "3 + 4".
    ASSERT_EQ(Eval("expr \"3\" + {4}"), QEL_OK);
    EXPECT_EQ(Result(), "7");
    /* The value of a lone numeric string is canonical. */
    ASSERT_EQ(Eval("set h 0x10; expr $h"), QEL_OK);
    EXPECT_EQ(Result(), "16");
    // A lone operand that is not a number is no error, as no operator needs its value; the string
    // itself is the result.
    ASSERT_EQ(Eval("set s abc; expr {$s}"), QEL_OK);
    EXPECT_EQ(Result(), "abc");
}

TEST_F(ExprTest, FastPathsOfConditionsDropLoneVariablesAndComparisons) {
    /* Substituted first, 2 + 2 is 4, so 3 < 4. */
    ASSERT_EQ(Eval("set x 3; set y {2 + 2}; if $x<$y {set r yes} else {set r no}"), QEL_OK);
    EXPECT_EQ(Result(), "yes");
    /* The compiled form fails at run time; the substituted one runs. */
    ASSERT_EQ(Eval("set w 2*0; if $w+0 {set r t} else {set r f}"), QEL_OK);
    EXPECT_EQ(Result(), "f");
    /* The dropped attempt leaves no trace in errorInfo. */
    ASSERT_EQ(Eval("set errorInfo {}; if $w+0 {set r t}; set errorInfo"), QEL_OK);
    EXPECT_EQ(Result(), "");
    /* When the substituted form fails too, its error is the one reported. */
    ASSERT_EQ(Eval("set w {(}; if $w+0 {set r t}"), QEL_ERROR);
    // Here w holds an open parenthesis, so the substituted text is "(+0". The message quotes that
    // text and not "$w+0", which shows that it comes from the second attempt.
    EXPECT_EQ(Result(), "syntax error in expression \"(+0\"");
    EXPECT_EQ(GlobalVar("errorInfo"), "syntax error in expression \"(+0\"\n"
                                      "    while executing\n"
                                      "\"if $w+0 {set r t}\"");
    ASSERT_EQ(Eval("set w 0+1; if $w {set r t} else {set r f}"), QEL_OK);
    EXPECT_EQ(Result(), "t");
    // A braced test gets no second attempt with substituted text. $lim is the string "2+1", which
    // the addition cannot use, so the loop fails instead of running up to 3.
    ASSERT_EQ(Eval("set i 0; set lim 2+1; while {$i < $lim+0} {incr i}"), QEL_ERROR);
    // The catch range surrounds the inline attempt and exprStk evaluates the substituted text if
    // that attempt fails. A comparison of two lone variables has no such range, because it goes
    // straight to the substituted form.
    std::string listing = GlobalListing("if $w+0 {set r t}");
    EXPECT_TRUE(Has(listing, "beginCatch4")) << listing;
    EXPECT_TRUE(Has(listing, "exprStk")) << listing;
    listing = GlobalListing("if $x<$y {set r t}");
    EXPECT_FALSE(Has(listing, "beginCatch4")) << listing;
    listing = GlobalListing("expr 1 + 2");
    EXPECT_TRUE(Has(listing, "beginCatch4")) << listing;
    EXPECT_TRUE(Has(listing, "add")) << listing;
    listing = GlobalListing("expr $a + 1");
    EXPECT_FALSE(Has(listing, "beginCatch4")) << listing;
    // The three words and the two blanks that join them make the five pieces: $a, blank, +, blank,
    // 1.
    EXPECT_TRUE(Has(listing, "concat1 5")) << listing;
}

TEST_F(ExprTest, LongOperandsGrowTheJumpsOfLogicalOperators) {
    // Thirty set commands to pad an operand, so that the jump across it no longer fits in one
    // byte. The values are not looked at; only the last command of each bracket, the one that sets
    // z, gives the operand its value.
    std::string sets;
    for (int i = 0; i < 30; ++i) {
        sets += "set v" + std::to_string(i) + " " + std::to_string(i) + "; ";
    }
    static const struct {
        const char *expr;
        const char *result;
    } cases[] = {
        {"0 || [@set z 5]", "1"},      {"1 || [@set z 5]", "1"},
        {"1 && [@set z 0]", "0"},      {"0 && [@set z 1]", "0"},
        {"1 ? [@set z 7] : 2", "7"},   {"0 ? [@set z 7] : 2", "2"},
        {"0 ? 1 : [@set z 8]", "8"},   {"[@set z 0] || [@set z 3] || 0", "1"},
        {"(0 || [@set z 0]) ? [@set z 4] : [@set z 9]", "9"},
    };
    for (const auto &c : cases) {
        std::string text = c.expr;
        // Each @ becomes the padding, which holds no @ itself, so the search comes to an end. Rows
        // whose padded operand is skipped check that a grown jump lands behind it; those that
        // evaluate it check that the code inside was moved correctly.
        for (size_t at; (at = text.find('@')) != std::string::npos;) {
            text.replace(at, 1, sets);
        }
        SCOPED_TRACE(c.expr);
        std::string got;
        EXPECT_EQ(Expr(text, &got), QEL_OK) << got;
        EXPECT_EQ(got, c.result);
    }
    /* The listing shows the grown forms. */
    std::string text = "expr {0 || [" + sets + "set z 5]}";
    std::string listing = GlobalListing(text);
    EXPECT_TRUE(Has(listing, "jumpTrue4")) << listing;
    text = "expr {0 ? [" + sets + "set z 5] : 1}";
    listing = GlobalListing(text);
    EXPECT_TRUE(Has(listing, "jumpFalse4")) << listing;
}

/* ---- malformed expressions ---------------------------------------------------- */

TEST_F(ExprTest, MalformedExpressions) {
    // The rows also fix which error wins. "atan2(1,)" is a syntax error and not a missing
    // argument, because a comma must be followed by an operand. "sin" without parentheses is a
    // syntax error too, while "foo(1)" is well-formed and fails only when the function is looked
    // up. An open brace, quote or bracket is reported without quoting the expression.
    static const struct {
        const char *expr;
        const char *message;
    } cases[] = {
        {"", "syntax error in expression \"\""},
        {"1 +", "syntax error in expression \"1 +\""},
        {"(1 + 2", "syntax error in expression \"(1 + 2\""},
        {"1 + 2)", "syntax error in expression \"1 + 2)\""},
        {"()", "syntax error in expression \"()\""},
        {"1 2", "syntax error in expression \"1 2\""},
        {"1 = 2", "syntax error in expression \"1 = 2\""},
        {"sin", "syntax error in expression \"sin\""},
        {"1 ? 2", "syntax error in expression \"1 ? 2\""},
        {"1 @ 2", "syntax error in expression \"1 @ 2\""},
        {"foo(1)", "unknown math function \"foo\""},
        {"sin(1,2)", "too many arguments for math function"},
        {"rand(1)", "too many arguments for math function"},
        {"atan2(1)", "too few arguments for math function"},
        {"atan2(1,)", "syntax error in expression \"atan2(1,)\""},
        {"sin(1", "syntax error in expression \"sin(1\""},
        {"{abc", "missing close-brace"},
        {"\"abc", "missing \""},
        {"[set x", "missing close-bracket"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expr);
        std::string got;
        EXPECT_EQ(Expr(c.expr, &got), QEL_ERROR);
        EXPECT_EQ(got, c.message);
    }
}

TEST_F(ExprTest, DeepNestingIsAnErrorNotACrash) {
    // Each form makes the parser recurse in another way: groups, unary operators, function
    // arguments and the conditional. Nothing is closed, so for some of them a syntax error would
    // be due as well; the depth has to be noticed first, which is why the message is checked and
    // not just the code.
    for (const char *open : {"(", "-", "!", "sin(", "1?"}) {
        SCOPED_TRACE(open);
        std::string text;
        for (int i = 0; i < 10000; ++i) {
            text += open;
        }
        text += "1";
        std::string got;
        EXPECT_EQ(Expr(text, &got), QEL_ERROR);
        EXPECT_TRUE(Has(got, "nested too deeply")) << got.substr(0, 100);
    }
    /* Moderate nesting still works. */
    std::string text(200, '(');
    // Two hundred levels, closed properly this time, so that the bound cannot be lowered to a
    // point where ordinary nesting fails.
    text += "7" + std::string(200, ')');
    std::string got;
    EXPECT_EQ(Expr(text, &got), QEL_OK);
    EXPECT_EQ(got, "7");
}

TEST_F(ExprTest, DeeplyNestedInlineCommandsAreAnErrorNotACrash) {
    static const struct {
        const char *open;
        const char *close;
    } forms[] = {
        {"if 1 {", "}"},
        {"while 1 {", "}"},
        {"for {} 1 {} {", "}"},
        {"catch {", "}"},
        {"expr {[", "]}"},
        {"set x [", "]"},
        {"if {[", "]} {}"},
    };
    for (const auto &f : forms) {
        SCOPED_TRACE(f.open);
        /* Past the bound of 1000 levels, and no deeper: every level scans
         * the rest of the text once. */
        std::string script;
        // Openers and closers come in equal numbers, so the script is well-formed and its depth of
        // 1500 is the only reason to refuse it.
        for (int i = 0; i < 1500; ++i) {
            script += f.open;
        }
        script += "set y 1";
        for (int i = 0; i < 1500; ++i) {
            script += f.close;
        }
        /* Refused by the compilers' nesting bound (or, for words, by the
         * scanners' own), never by exhausting the C stack. */
        EXPECT_EQ(Eval(script), QEL_ERROR);
        // Which message appears depends on the form: the compilers speak of nesting, while a
        // scanner that gives up inside brackets reports the close bracket as missing. Either one
        // is a controlled refusal.
        EXPECT_TRUE(Has(Result(), "nested") || Has(Result(), "missing close-bracket"))
            << Result().substr(0, 200);
    }
}

/* Random token soups: every one compiles and runs or fails cleanly. */
TEST_F(ExprTest, RandomExpressionsFailCleanly) {
    // Fragments rather than whole operands: unmatched braces, quotes and brackets, a lone
    // backslash or $, "1e" and "08" are there to reach the scanner's error paths. None of them is
    // a break, continue or return, which is why QEL_OK and QEL_ERROR are the only codes accepted
    // below.
    static const char *tokens[] = {
        "1",    "0",    "-",    "+",      "*",      "/",      "%",     "(",      ")",
        "?",    ":",    "||",   "&&",     "!",      "~",      "<<",    ">>",     "<",
        "==",   "!=",   "&",    "|",      "^",      ",",      "$x",    "$y",     "${x}",
        "$a(1)", "[set x]", "[", "]",     "{",      "}",      "\"",   "sin(",   "atan2(",
        "rand()", "int(", "round(", "abs(", "2147483648", "0x7fffffff", "1e308", "1.5", "010",
        "08",   "abc",  "\\", " ",      "\n",    "$",      "=",     "1e",     ".5",
    };
    constexpr int kTokens = sizeof tokens / sizeof tokens[0];
    ASSERT_EQ(Eval("set x 3; set y 2.5; set a(1) 7"), QEL_OK);
    uint32_t seed = 12345;
    // A small linear congruential generator with a fixed seed, so a failing text turns up again in
    // every run. The state wraps at 32 bits and bits 16 to 30 are returned, a value from 0 to
    // 32767. From 12345 the first call gives 21468, and 1 + 21468 % 12 makes the first text one
    // token long.
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    int ok = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        int n = 1 + static_cast<int>(next() % 12);
        for (int j = 0; j < n; ++j) {
            text += tokens[next() % kTokens];
        }
        std::string got;
        int code = Expr(text, &got);
        ASSERT_TRUE(code == QEL_OK || code == QEL_ERROR) << text;
        ok += code == QEL_OK;
        /* The same text as a command word of if and of expr, unbraced. */
        Value script((std::string("if {") + text + "} {set r 1} else {set r 0}").c_str());
        // Inside if the braces of the random text count as well: a stray close brace ends the
        // condition early and turns the rest into further words, so this reaches errors that the
        // bare expression does not.
        code = Qel_EvalObj(interp, script);
        ASSERT_TRUE(code == QEL_OK || code == QEL_ERROR) << text;
    }
    // Keeps the test from passing on errors alone. If a change to the tokens made nearly every
    // text malformed, code generation and execution would hardly be exercised any more.
    EXPECT_GT(ok, 100);
}

/* Random scripts of the inline commands (with loops that end). */
TEST_F(ExprTest, RandomScriptsFailCleanly) {
    // The loops in this list have a false test or a short list to walk, so random bodies cannot
    // run forever; a token such as "while 1 " would break that. "$c " expands to if and mixes an
    // invoked command in with the inline ones.
    static const char *tokens[] = {
        "if ",      "if 1 ",    "elseif ", "else ",      "then ",   "catch ",   "break",
        "continue", "expr ",    "incr x",  "incr a(1) ", "set x ",  "set ",     "$x",
        "{",        "}",        "[",       "]",          "\"",     ";",        "\n",
        " ",        "1",        "0",       "-5",         "x",       "while 0 ", "for {} 0 {} ",
        "foreach i {1 2} ", "foreach {} {1} ", "foreach {a b} $x ", "catch {error e} m",
        "{$x < 3}", "{incr x}", "$c ",     "(",          ")",       "\\",     "#",
    };
    constexpr int kTokens = sizeof tokens / sizeof tokens[0];
    uint32_t seed = 777;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    for (int i = 0; i < 10000; ++i) {
        std::string text = "set x 1; set c if; ";
        int n = 1 + static_cast<int>(next() % 14);
        for (int j = 0; j < n; ++j) {
            text += tokens[next() % kTokens];
        }
        int code = Eval(text);
        // With break and continue among the tokens, any completion code from QEL_OK up to
        // QEL_CONTINUE is acceptable; a number outside that range would mean that the code ran
        // astray.
        ASSERT_TRUE(code >= QEL_OK && code <= QEL_CONTINUE) << text;
        code = EvalInProc(text);
        ASSERT_TRUE(code >= QEL_OK && code <= QEL_CONTINUE) << text;
    }
}

TEST_F(ExprTest, LiteralsAreSharedAndErrorsLeaveNoCode) {
    /* A compile error leaves the value without bytecode. */
    Value v("1 +");
    Qel_Obj *r = nullptr;
    EXPECT_EQ(Qel_ExprObj(interp, v, &r), QEL_ERROR);
    // The failed compile must not leave half-made bytecode on the value, or a later use would run
    // it instead of reporting the error again.
    EXPECT_NE(v.get()->type, &qelByteCodeType);
    /* An expression value keeps its bytecode; a script use recompiles it. */
    Value e("1 + 1");
    ASSERT_EQ(Qel_ExprObj(interp, e, &r), QEL_OK);
    Qel_DecrRefCount(r);
    EXPECT_EQ(e.get()->type, &qelByteCodeType);
    // The bytecode on e was made from an expression. Running it as a script would give 2; compiled
    // anew as a script, the first word "1" is taken for a command name.
    EXPECT_EQ(Qel_EvalObj(interp, e), QEL_ERROR);
    EXPECT_EQ(Result(), "invalid command name \"1\"");
}

/* Second bytes of Shift-JIS characters that look like syntax stay text. */
TEST_F(ExprTest, KanjiInExpressionsAndBodies) {
    static const struct {
        const char *script;
        const char *result;
    } cases[] = {
        {"expr {\"\x83\x7D\" == \"\x83\x7D\"}", "1"},
        {"expr {\"\x83\x7B\" != \"\x83\x7D\"}", "1"},
        {"expr {{\x83\x7D} == \"\x83\x7D\"}", "1"},
        {"set x \x83\x5B\x95\x5C; if {$x == \"\x83\x5B\x95\x5C\"} {set r same}", "same"},
        {"set r {}; foreach c {\x83\x7D \x83\x5D} {set r $r<$c>}; set r",
         "<\x83\x7D><\x83\x5D>"},
        {"set r 0; while {$r < 2} {incr r; set k \x83\x7D}; set k", "\x83\x7D"},
        {"catch {error \x95\x5C} m; set m", "\x95\x5C"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        ASSERT_EQ(Eval(c.script), QEL_OK) << Result();
        EXPECT_EQ(Result(), c.result);
        // Run again as a procedure body, because foreach and catch with a variable are compiled
        // inline only there and scan the characters in code of their own.
        ASSERT_EQ(EvalInProc(c.script), QEL_OK) << Result();
        EXPECT_EQ(Result(), c.result);
    }
}

/* ---- math functions --------------------------------------------------------------- */

TEST_F(ExprTest, RandomNumbersFollowTheSeed) {
    // The expected numbers below are written with 12 significant digits, so the precision is set
    // first.
    ASSERT_EQ(Eval("set qel_precision 12"), QEL_OK);
    const char *expected[] = {"7.82636925943e-06", "0.131537788143", "0.755605322195",
                              "0.458650131923", "0.532767237412"};
    std::string got;
    // srand returns the first number of the new sequence itself. The four rand() calls therefore
    // start at expected[1] and not at expected[0].
    ASSERT_EQ(Expr("srand(1)", &got), QEL_OK);
    EXPECT_EQ(got, expected[0]);
    for (int i = 1; i < 5; ++i) {
        ASSERT_EQ(Expr("rand()", &got), QEL_OK);
        EXPECT_EQ(got, expected[i]);
    }
    /* A seed of 0 is replaced. */
    ASSERT_EQ(Expr("srand(0)", &got), QEL_OK);
    // Both seeds must give the same number, which shows that 0 is replaced by 123459876. A
    // generator that multiplies its state would stay at 0 forever if it started there.
    ASSERT_EQ(Expr("srand(123459876)", &got), QEL_OK);
    std::string again;
    ASSERT_EQ(Expr("srand(0)", &again), QEL_OK);
    EXPECT_EQ(got, again);
    /* Without a seed, rand() still lies in (0, 1). */
    ASSERT_EQ(Expr("rand() > 0 && rand() < 1", &got), QEL_OK);
    EXPECT_EQ(got, "1");
    /* Negative and huge seeds stay in range. */
    for (const char *seed : {"-5", "-2147483647", "2147483647", "2147483646"}) {
        ASSERT_EQ(Expr(std::string("srand(") + seed + ") >= 0 && rand() >= 0 && rand() < 1",
                       &got),
                  QEL_OK);
        EXPECT_EQ(got, "1") << seed;
    }
}

// Declared with two QEL_INT arguments, so both have been converted before the call and intValue
// can be read without a look at the type. The data points to a counter in the test, which is how
// calls that never get this far are told apart.
int Add2(Qel_ClientData data, Qel_Interp *, Qel_Value *args, Qel_Value *result) {
    ++*static_cast<int *>(data);
    result->type = QEL_INT;
    result->intValue = args[0].intValue + args[1].intValue;
    return QEL_OK;
}

// Registered with QEL_EITHER, which leaves the argument in the type it had. The type field then
// says which member is valid: kind(1) is 1 and kind(1.0) is 2.
int Kind(Qel_ClientData, Qel_Interp *, Qel_Value *args, Qel_Value *result) {
    result->type = QEL_INT;
    result->intValue = args[0].type == QEL_INT ? 1 : 2;
    return QEL_OK;
}

// The argument is declared as a double, so even the integer 3 arrives in doubleValue as 3.0 and
// the result is 1.5.
int Half(Qel_ClientData, Qel_Interp *, Qel_Value *args, Qel_Value *result) {
    result->type = QEL_DOUBLE;
    result->doubleValue = args[0].doubleValue / 2;
    return QEL_OK;
}

// Reports failure through the interpreter's result and leaves the value slot unset, so a caller
// must not read that slot after QEL_ERROR.
int Fails(Qel_ClientData, Qel_Interp *interp, Qel_Value *, Qel_Value *) {
    Qel_SetResult(interp, const_cast<char *>("no good"), QEL_STATIC);
    return QEL_ERROR;
}

// Returns the double that the data points to, which must outlive the registration's use. It never
// looks at its arguments, so it may be registered with any number of them and without a type list.
int Constant(Qel_ClientData data, Qel_Interp *, Qel_Value *, Qel_Value *result) {
    result->type = QEL_DOUBLE;
    result->doubleValue = *static_cast<double *>(data);
    return QEL_OK;
}

TEST_F(ExprTest, MathFunctionsFromC) {
    int calls = 0;
    Qel_ValueType ints[] = {QEL_INT, QEL_INT};
    Qel_CreateMathFunc(interp, "add2", 2, ints, Add2, &calls);
    Qel_ValueType either[] = {QEL_EITHER};
    Qel_CreateMathFunc(interp, "kind", 1, either, Kind, nullptr);
    Qel_ValueType dbl[] = {QEL_DOUBLE};
    Qel_CreateMathFunc(interp, "half", 1, dbl, Half, nullptr);
    Qel_CreateMathFunc(interp, "fails", 0, nullptr, Fails, nullptr);
    static const struct {
        const char *expr;
        int code;
        const char *result;
    } cases[] = {
        {"add2(3, 4)", QEL_OK, "7"},
        {"add2(3.7, 1)", QEL_OK, "4"},
        {"add2(1, 2) * add2(3, 4)", QEL_OK, "21"},
        {"add2(\"0x10\", 1)", QEL_OK, "17"},
        {"add2(1)", QEL_ERROR, "too few arguments for math function"},
        {"add2(1, 2, 3)", QEL_ERROR, "too many arguments for math function"},
        {"add2({a}, 1)", QEL_ERROR, "argument to math function didn't have numeric value"},
        {"add2(1e20, 1)", QEL_ERROR, "integer value too large to represent"},
        {"kind(1)", QEL_OK, "1"},
        {"kind(1.0)", QEL_OK, "2"},
        {"half(3)", QEL_OK, "1.5"},
        {"fails()", QEL_ERROR, "no good"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expr);
        std::string got;
        EXPECT_EQ(Expr(c.expr, &got), c.code);
        EXPECT_EQ(got, c.result);
    }
    // Five rows' worth of arguments get through: one call each for (3, 4), (3.7, 1) and ("0x10",
    // 1), and two for the product. Wrong counts and arguments that cannot be converted are refused
    // before the function is entered, so those rows add nothing.
    EXPECT_EQ(calls, 5);

    /* A result out of the double range is an error. */
    double huge = 1e308 * 10;
    Qel_CreateMathFunc(interp, "huge", 0, nullptr, Constant, &huge);
    std::string got;
    // The function itself returns QEL_OK with an infinite value; the range check on its result
    // turns that into the error.
    EXPECT_EQ(Expr("huge()", &got), QEL_ERROR);
    EXPECT_EQ(got, "floating-point value too large to represent");
}

TEST_F(ExprTest, RedefiningAFunctionRecompilesExpressions) {
    Value e("sin(0) + 1");
    Value script("expr {sin(0) + 1}");
    Qel_Obj *r;
    // This first evaluation puts bytecode for the built-in sin on both values, e and script. The
    // same two values are evaluated again after the redefinition; fresh ones would be compiled
    // anyway and prove nothing.
    ASSERT_EQ(Qel_ExprObj(interp, e, &r), QEL_OK);
    EXPECT_EQ(Text(r), "1.0");
    Qel_DecrRefCount(r);
    ASSERT_EQ(Qel_EvalObj(interp, script), QEL_OK);
    int epoch = iPtr()->epoch;
    double seven = 7.0;
    Qel_CreateMathFunc(interp, "sin", 1, nullptr, Constant, &seven);
    // Raising the epoch marks existing bytecode as out of date. Without it the old code would go
    // on calling the built-in function and give 1.0 instead of 7.0 + 1 = 8.0.
    EXPECT_GT(iPtr()->epoch, epoch);
    ASSERT_EQ(Qel_ExprObj(interp, e, &r), QEL_OK);
    EXPECT_EQ(Text(r), "8.0");
    Qel_DecrRefCount(r);
    ASSERT_EQ(Qel_EvalObj(interp, script), QEL_OK);
    EXPECT_EQ(Result(), "8.0");
    /* Same count, user-defined already: no new epoch needed. */
    epoch = iPtr()->epoch;
    Qel_CreateMathFunc(interp, "sin", 1, nullptr, Constant, &seven);
    EXPECT_EQ(iPtr()->epoch, epoch);
    // The number of arguments is checked when an expression is compiled, so a new count has to
    // invalidate old code even though the function was user-defined before.
    Qel_CreateMathFunc(interp, "sin", 2, nullptr, Constant, &seven);
    EXPECT_GT(iPtr()->epoch, epoch);
    std::string got;
    EXPECT_EQ(Expr("sin(1)", &got), QEL_ERROR);
    EXPECT_EQ(got, "too few arguments for math function");
}

/* ---- evaluation forms ----------------------------------------------------------------- */

TEST_F(ExprTest, TextAndTypedForms) {
    long l = -1;
    double d = -1;
    int b = -1;
    // The text forms accept an empty string as 0, although Qel_ExprObj reports a syntax error for
    // it.
    EXPECT_EQ(Qel_ExprLong(interp, "", &l), QEL_OK);
    EXPECT_EQ(l, 0);
    EXPECT_EQ(Qel_ExprLong(interp, "3.9", &l), QEL_OK);
    EXPECT_EQ(l, 3);
    // Two roundings that differ: the integer division rounds down to -4, while converting 3.9
    // above cuts off the fraction and gives 3.
    EXPECT_EQ(Qel_ExprLong(interp, "-7/2", &l), QEL_OK);
    EXPECT_EQ(l, -4);
    EXPECT_EQ(Qel_ExprLong(interp, "{abc}", &l), QEL_ERROR);
    EXPECT_EQ(Result(), "expression didn't have numeric value");
    // The message has to be in the interpreter's string field as well as in its result object,
    // since C callers of the text forms read that field directly.
    EXPECT_STREQ(interp->resultText, "expression didn't have numeric value");
    // The expression is evaluated by its own rules first, so 7/2 is the integer 3 and only then
    // becomes 3.0.
    EXPECT_EQ(Qel_ExprDouble(interp, "7/2", &d), QEL_OK);
    EXPECT_EQ(d, 3.0);
    EXPECT_EQ(Qel_ExprDouble(interp, "", &d), QEL_OK);
    EXPECT_EQ(d, 0.0);
    EXPECT_EQ(Qel_ExprDouble(interp, "{x}", &d), QEL_ERROR);
    EXPECT_EQ(Result(), "expression didn't have numeric value");
    EXPECT_EQ(Qel_ExprBoolean(interp, "{yes}", &b), QEL_OK);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(Qel_ExprBoolean(interp, "0.0", &b), QEL_OK);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(Qel_ExprBoolean(interp, "{x}", &b), QEL_ERROR);
    EXPECT_EQ(Result(), "expected boolean value but got \"x\"");
    EXPECT_EQ(Qel_ExprBoolean(interp, "1 +", &b), QEL_ERROR);
    EXPECT_STREQ(interp->resultText, "syntax error in expression \"1 +\"");
    EXPECT_EQ(Qel_ExprString(interp, ""), QEL_OK);
    EXPECT_EQ(Result(), "0");
    EXPECT_EQ(Qel_ExprString(interp, "1.5*2"), QEL_OK);
    EXPECT_EQ(Result(), "3.0");
    EXPECT_EQ(Qel_ExprString(interp, "0x10"), QEL_OK);
    EXPECT_EQ(Result(), "16");
    EXPECT_EQ(Qel_ExprString(interp, "{a b}"), QEL_OK);
    EXPECT_EQ(Result(), "a b");

    Value twelve("{12}"), word("{abc}"), half("1/2.0"), yes("{on}");
    EXPECT_EQ(Qel_ExprLongObj(interp, twelve, &l), QEL_OK);
    EXPECT_EQ(l, 12);
    // The object forms convert the result value like any other integer argument, which is why the
    // message differs from the one of Qel_ExprLong.
    EXPECT_EQ(Qel_ExprLongObj(interp, word, &l), QEL_ERROR);
    EXPECT_EQ(Result(), "expected integer but got \"abc\"");
    EXPECT_EQ(Qel_ExprDoubleObj(interp, half, &d), QEL_OK);
    EXPECT_EQ(d, 0.5);
    EXPECT_EQ(Qel_ExprLongObj(interp, half, &l), QEL_OK);
    EXPECT_EQ(l, 0);
    EXPECT_EQ(Qel_ExprBooleanObj(interp, yes, &b), QEL_OK);
    EXPECT_EQ(b, 1);
    // The truth of 0.5 is taken from the double itself. Going through an integer would make it 0,
    // as Qel_ExprLongObj does just above, and so false.
    EXPECT_EQ(Qel_ExprBooleanObj(interp, half, &b), QEL_OK);
    EXPECT_EQ(b, 1);
}

TEST_F(ExprTest, EvaluationKeepsTheInterpreterResult) {
    // The result is tried both as an object and, further down, as a static string, because the
    // interpreter keeps the two in different places and an evaluation has to preserve whichever is
    // in use.
    Qel_SetObjResult(interp, Qel_NewStringObj("keep", -1));
    Value e("1+1");
    Qel_Obj *r;
    ASSERT_EQ(Qel_ExprObj(interp, e, &r), QEL_OK);
    EXPECT_EQ(Text(r), "2");
    Qel_DecrRefCount(r);
    EXPECT_EQ(Result(), "keep");
    Qel_SetResult(interp, const_cast<char *>("text"), QEL_STATIC);
    ASSERT_EQ(Qel_ExprObj(interp, e, &r), QEL_OK);
    Qel_DecrRefCount(r);
    EXPECT_EQ(Result(), "text");
    /* On error the error result stays. */
    Value bad("1/0");
    EXPECT_EQ(Qel_ExprObj(interp, bad, &r), QEL_ERROR);
    EXPECT_EQ(Result(), "divide by zero");
}

/* ---- bytecode of the inline commands -------------------------------------------------- */

TEST_F(ExprTest, ListingsOfLoopsInProcedures) {
    std::string listing;
    ASSERT_EQ(EvalInProc("set s 0\n"
                         "for {set i 0} {$i < 10} {incr i} {incr s $i}\n"
                         "set s",
                         &listing),
              QEL_OK);
    EXPECT_EQ(Result(), "45");
    // No call instruction at all means that set, for and both incr commands were compiled inline.
    // "incr i" carries its amount in the instruction; "incr s $i" takes it from the stack, so it
    // uses the form without Imm.
    EXPECT_FALSE(Has(listing, "invokeStk")) << listing;
    EXPECT_TRUE(Has(listing, "storeScalar1 ")) << listing;
    EXPECT_TRUE(Has(listing, "incrScalar1Imm ")) << listing;
    EXPECT_TRUE(Has(listing, "incrScalar1 ")) << listing;
    EXPECT_TRUE(Has(listing, "loadScalar1 ")) << listing;
    EXPECT_TRUE(Has(listing, "lt")) << listing;
    EXPECT_TRUE(Has(listing, "jumpFalse1")) << listing;
    EXPECT_TRUE(Has(listing, "loop, pc")) << listing;

    ASSERT_EQ(EvalInProc("set r {}\n"
                         "foreach {a b} {1 2 3} {set r $r$a-$b.}\n"
                         "set r",
                         &listing),
              QEL_OK);
    // Three elements for two variables make two rounds. In the second one b finds no element and
    // is set to the empty string, which gives "1-2." and then "3-.".
    EXPECT_EQ(Result(), "1-2.3-.");
    EXPECT_FALSE(Has(listing, "invokeStk")) << listing;
    EXPECT_TRUE(Has(listing, "foreach_start4")) << listing;
    EXPECT_TRUE(Has(listing, "foreach_step4")) << listing;

    ASSERT_EQ(EvalInProc("set n 0\nwhile {$n < 5} {incr n 2}\nset n", &listing), QEL_OK);
    // n goes 0, 2, 4, 6 and the test fails at 6, one step past the limit.
    EXPECT_EQ(Result(), "6");
    EXPECT_FALSE(Has(listing, "invokeStk")) << listing;

    ASSERT_EQ(EvalInProc("catch {error boom} msg\nset msg", &listing), QEL_OK);
    EXPECT_EQ(Result(), "boom");
    EXPECT_TRUE(Has(listing, "pushResult")) << listing;
    EXPECT_TRUE(Has(listing, "pushReturnCode")) << listing;
    ASSERT_EQ(EvalInProc("catch {code 2 x} msg"), QEL_OK);
    // The value is that of catch itself, the code 2 returned by the body; the x went into msg.
    EXPECT_EQ(Result(), "2");
    ASSERT_EQ(EvalInProc("set a(1) x; set a(1)", &listing), QEL_OK);
    EXPECT_EQ(Result(), "x");
    EXPECT_TRUE(Has(listing, "storeArray1")) << listing;
    EXPECT_TRUE(Has(listing, "loadArray1")) << listing;
    ASSERT_EQ(EvalInProc("set a(1) 5; incr a(1) 3", &listing), QEL_OK);
    EXPECT_EQ(Result(), "8");
    EXPECT_TRUE(Has(listing, "incrArray1Imm")) << listing;
}

TEST_F(ExprTest, ListingsAtGlobalLevel) {
    // The same kind of loop as in a procedure, but without slots: each access pushes the
    // variable's name and uses a Stk instruction. A name that is only known at run time, such as
    // $n below, gets the general storeStk and loadStk, since it might turn out to name an array
    // element.
    std::string listing = GlobalListing("for {set i 0} {$i < 10} {incr i} {set s $i}");
    EXPECT_FALSE(Has(listing, "invokeStk")) << listing;
    EXPECT_TRUE(Has(listing, "storeScalarStk")) << listing;
    EXPECT_TRUE(Has(listing, "incrScalarStkImm 1")) << listing;
    EXPECT_TRUE(Has(listing, "loadScalarStk")) << listing;
    listing = GlobalListing("set a");
    EXPECT_TRUE(Has(listing, "loadScalarStk")) << listing;
    listing = GlobalListing("set a 5");
    EXPECT_TRUE(Has(listing, "storeScalarStk")) << listing;
    listing = GlobalListing("set $n 5; set $n");
    EXPECT_TRUE(Has(listing, "storeStk")) << listing;
    EXPECT_TRUE(Has(listing, "loadStk")) << listing;
    listing = GlobalListing("set a($i) 5");
    EXPECT_TRUE(Has(listing, "storeArrayStk")) << listing;
    /* Braced or quoted names are left to the command. */
    listing = GlobalListing("set {a b} 1");
    // The operand of invokeStk1 is the number of words including the command name, here set, {a b}
    // and 1. The checks below count in the same way.
    EXPECT_TRUE(Has(listing, "invokeStk1 3")) << listing;
    listing = GlobalListing("set \"a b\"");
    EXPECT_TRUE(Has(listing, "invokeStk1 2")) << listing;
    /* Immediates only for -127..127. */
    listing = GlobalListing("incr i 127; incr i -127; incr i 128; incr i -128; incr i $d");
    EXPECT_TRUE(Has(listing, "incrScalarStkImm 127")) << listing;
    EXPECT_TRUE(Has(listing, "incrScalarStkImm -127")) << listing;
    // Outside the immediate range the amount is pushed as a literal, which the listing shows in
    // quotes.
    EXPECT_TRUE(Has(listing, "\"128\"")) << listing;
    EXPECT_TRUE(Has(listing, "\"-128\"")) << listing;
    // The blank and the newline after the name rule out incrScalarStkImm, which would match a
    // shorter pattern.
    EXPECT_TRUE(Has(listing, "incrScalarStk \n")) << listing;
    /* foreach and catch with a variable are calls outside procedures. */
    listing = GlobalListing("foreach x {1 2} {}; catch {} m");
    EXPECT_TRUE(Has(listing, "invokeStk1 4")) << listing;
    EXPECT_TRUE(Has(listing, "invokeStk1 3")) << listing;
    /* Unbraced loop tests are calls too. */
    listing = GlobalListing("while $x {}");
    EXPECT_TRUE(Has(listing, "invokeStk1 3")) << listing;
    listing = GlobalListing("for {} $x {} {}");
    EXPECT_TRUE(Has(listing, "invokeStk1 5")) << listing;
}

TEST_F(ExprTest, TraceCompilePrintsTheInlineCode) {
    ASSERT_EQ(Eval("set qel_traceCompile 2"), QEL_OK);
    if (QelTraceCompileLevel() != 2) {
        /* The variable is linked in the first interpreter of the process. */
        GTEST_SKIP() << "qel_traceCompile is linked in another interpreter";
    }
    testing::internal::CaptureStdout();
    int code = Eval("for {set i 0} {$i < 3} {incr i} {if {$i & 1} {set odd $i}}");
    std::string out = testing::internal::GetCapturedStdout();
    // Switched off before the first assertion on the outcome, because a failing ASSERT leaves the
    // test at once and tracing would stay on for the tests that follow.
    Eval("set qel_traceCompile 0");
    ASSERT_EQ(code, QEL_OK) << Result();
    EXPECT_TRUE(Has(out, "Exception ranges 2, depth 1:")) << out;
    EXPECT_TRUE(Has(out, "incrScalarStkImm 1")) << out;
    EXPECT_TRUE(Has(out, "bitand")) << out;
    EXPECT_FALSE(Has(out, "invokeStk")) << out;
    // Of 0, 1 and 2 only 1 has its lowest bit set, so the assignment ran exactly once.
    EXPECT_EQ(GlobalVar("odd"), "1");
}

/* While a command trace exists the control commands run as calls. */
TEST_F(ExprTest, CommandTracesTurnInlineCommandsIntoCalls) {
    // Static because the trace callback is a plain function pointer: its lambda cannot capture
    // anything and has to reach the list without help. It is cleared first in case the test is
    // repeated in the same process.
    static std::vector<std::string> seen;
    seen.clear();
    const char *script =
        "set s {}; for {set i 0} {$i < 3} {incr i} {if {$i % 2} {set s $s$i} else {set s "
        "${s}e}}; set s";
    ASSERT_EQ(Eval(script), QEL_OK);
    EXPECT_EQ(Result(), "e1e");
    Qel_Trace trace = Qel_CreateTrace(
        interp, 1000,
        [](Qel_ClientData, Qel_Interp *, int, char *, Qel_CmdProc *, Qel_ClientData, int,
           const char **argv) { seen.push_back(argv[0]); },
        nullptr);
    // The listing is made while the trace exists. It only compiles the loop, so nothing is added
    // to seen by it.
    std::string listing = GlobalListing("for {set i 0} {$i < 3} {incr i} {}");
    EXPECT_TRUE(Has(listing, "invokeStk1 5")) << listing;
    ASSERT_EQ(Eval(script), QEL_OK);
    EXPECT_EQ(Result(), "e1e");
    Qel_DeleteTrace(interp, trace);
    int fors = 0, ifs = 0, incrs = 0;
    for (const std::string &word : seen) {
        fors += word == "for";
        ifs += word == "if";
        incrs += word == "incr";
    }
    // One for command runs three rounds, each with one if and one incr. Had any of them stayed
    // inline, the trace would not have seen it and its count would be 0.
    EXPECT_EQ(fors, 1);
    EXPECT_EQ(ifs, 3);
    EXPECT_EQ(incrs, 3);
}

TEST_F(ExprTest, IncrementsBeyondOneByteSlots) {
    /* 300 locals: slots from 256 on use the name forms. */
    std::string script;
    // Slots are handed out in the order in which names first appear, so v0 to v299 get slots 0 to
    // 299, and those from 256 on no longer fit in a one-byte operand.
    for (int i = 0; i < 300; ++i) {
        script += "set v" + std::to_string(i) + " " + std::to_string(i) + "\n";
    }
    script += "incr v299 2\nincr v1 2\nexpr {$v299 + $v1}";
    std::string listing;
    ASSERT_EQ(EvalInProc(script, &listing), QEL_OK);
    EXPECT_EQ(Result(), "304");
    EXPECT_TRUE(Has(listing, "storeScalar4 ")) << listing.substr(0, 400);
    EXPECT_TRUE(Has(listing, "loadScalar4 ")) << listing.substr(0, 400);
    // Loads and stores have a four-byte slot form, but the increment has none: v299 is increased
    // by name, while v1 uses slot 1 with the amount 2. The sum is 301 + 3 = 304.
    EXPECT_TRUE(Has(listing, "incrScalarStkImm 2")) << listing.substr(0, 400);
    EXPECT_TRUE(Has(listing, "incrScalar1Imm 1 2")) << listing.substr(0, 400);
}

TEST_F(ExprTest, EmptyForeachVariableListIsACallInsideProcedures) {
    std::string listing;
    EXPECT_EQ(EvalInProc("foreach {} {1 2} {set x 1}", &listing), QEL_ERROR);
    EXPECT_EQ(Result(), "foreach varlist is empty");
    // The compiler leaves an empty variable list to the command, so the error is raised at run
    // time. That is also why there is a listing to look at even though the script fails.
    EXPECT_TRUE(Has(listing, "invokeStk1 4")) << listing;
    EXPECT_FALSE(Has(listing, "foreach_start4")) << listing;
    EXPECT_EQ(EvalInProc("foreach a {1 2} {} {3} {set x 1}"), QEL_ERROR);
    EXPECT_EQ(Result(), "foreach varlist is empty");
    /* A loop variable that cannot be set, inline and invoked. */
    EXPECT_EQ(EvalInProc("set arr(1) 1; foreach arr {1} {}"), QEL_ERROR);
    EXPECT_EQ(Result(), "couldn't set loop variable: \"arr\"");
    EXPECT_EQ(EvalInProc("set arr(1) 1; foreach {x arr} {1} {}"), QEL_ERROR);
    EXPECT_EQ(Result(), "couldn't set loop variable: \"arr\"");
    EXPECT_EQ(Eval("set arr(1) 1; foreach arr {1} {}"), QEL_ERROR);
    EXPECT_EQ(Result(), "couldn't set loop variable: \"arr\"");
    /* Lists of different lengths: the longest decides, with empty fill. */
    ASSERT_EQ(EvalInProc("set r {}; foreach a {1 2 3} {b c} {x} {set r $r<$a$b$c>}; set r"),
              QEL_OK);
    // The first list needs three rounds. The pair b, c gets x and nothing in the first, and both
    // are empty in the other two.
    EXPECT_EQ(Result(), "<1x><2><3>");
}

/* Loops whose bodies pass the 1-byte jump range. */
TEST_F(ExprTest, LongBodiesGrowTheirJumps) {
    std::string filler;
    // Forty set commands put enough code between a jump and its target that one byte cannot hold
    // the distance. They replace the @ in the templates, placed so that loop tests, continue,
    // break and the branches of if all have to jump across them.
    for (int i = 0; i < 40; ++i) {
        filler += "set f" + std::to_string(i) + " " + std::to_string(i) + "\n";
    }
    static const char *templates[] = {
        "set s {}; set i 0\n"
        "while {$i < 8} {incr i\nif {$i == 2} continue\nif {$i == 6} break\n@set s $s$i}\nset s",
        "set s {}\n"
        "for {set i 0} {$i < 8} {incr i} {if {$i == 2} continue\nif {$i == 6} break\n@set s $s$i}"
        "\nset s",
        "set s {}\n"
        "foreach i {0 1 2 3 4 5 6 7} {if {$i == 2} continue\nif {$i == 6} break\n@set s $s$i}"
        "\nset s",
        "set s {}\n"
        "for {set i 0} {$i < 8} {incr i} {if {$i % 2} {@set s ${s}o} elseif {$i == 4} {@set s "
        "${s}f} else {@set s ${s}e}}\nset s",
    };
    // The while body increases i first, so it starts at 1, leaves out 2 and stops at 6: 1345. The
    // for and foreach loops see 0 as well. In the last one odd numbers add o, 4 adds f and the
    // other even numbers add e, which gives eoeofoeo for 0 to 7.
    static const char *expected[] = {"1345", "01345", "01345", "eoeofoeo"};
    for (int t = 0; t < 4; ++t) {
        std::string script = templates[t];
        for (size_t at; (at = script.find('@')) != std::string::npos;) {
            script.replace(at, 1, filler);
        }
        SCOPED_TRACE(t);
        for (bool inProc : {false, true}) {
            std::string listing;
            if (inProc) {
                ASSERT_EQ(EvalInProc(script, &listing), QEL_OK) << Result();
            } else {
                ASSERT_EQ(Eval(script), QEL_OK) << Result();
                // At global level the script is compiled once more just for the listing, while
                // EvalInProc lists the very code it runs.
                listing = GlobalListing(script);
            }
            EXPECT_EQ(Result(), expected[t]);
            if (inProc || t != 2) { /* foreach is a call outside procedures */
                EXPECT_TRUE(Has(listing, "jump4")) << listing;
                EXPECT_TRUE(Has(listing, "jumpFalse4")) << listing;
            }
        }
    }
}

TEST_F(ExprTest, ContinueInTheNextScriptOfForIsNotItsOwn) {
    ASSERT_EQ(Eval("set n 0; set k 0\n"
                   "while {$n < 3} {incr n; for {set i 0} {$i < 5} {incr i; continue} "
                   "{incr k}}\n"
                   "set n"),
              QEL_OK)
        << Result();
    EXPECT_EQ(GlobalVar("n"), "3");
    // Each round of while runs the body of for once, then its next script continues the outer loop
    // instead. So k grows by 1 per round and ends at 3; if the for loop took the continue as its
    // own, k would reach 15.
    EXPECT_EQ(GlobalVar("k"), "3");
    EXPECT_EQ(Eval("for {} {1} {continue} {}"), QEL_ERROR);
    EXPECT_EQ(Result(), "invoked \"continue\" outside of a loop");
    ASSERT_EQ(Eval("catch {for {} {1} {continue} {}}"), QEL_OK);
    // The code of a continue, which leaves the for command and is caught as such.
    EXPECT_EQ(Result(), "4");
}

TEST_F(ExprTest, CatchPushesTheRawCode) {
    // Without a variable, as here, catch is compiled inline at global level too; " m" is added for
    // the procedure run, where a variable gets a slot. Even codes without a meaning of their own,
    // such as 7, come through unchanged.
    static const struct {
        const char *script;
        const char *code;
    } cases[] = {
        {"catch {error x}", "1"},   {"catch {break}", "3"},      {"catch {continue}", "4"},
        {"catch {code 2 r}", "2"},  {"catch {code 7}", "7"},     {"catch {set y 3}", "0"},
        {"catch break", "3"},       {"catch {}", "0"},           {"catch \"code 5\"", "5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        ASSERT_EQ(Eval(c.script), QEL_OK);
        EXPECT_EQ(Result(), c.code);
        ASSERT_EQ(EvalInProc(std::string(c.script) + " m"), QEL_OK);
        EXPECT_EQ(Result(), c.code);
    }
    ASSERT_EQ(EvalInProc("catch {code 2 ret} m; set m"), QEL_OK);
    EXPECT_EQ(Result(), "ret");
    /* break inside a catch inside a loop is the catch's. */
    ASSERT_EQ(Eval("set n 0; while {$n < 3} {incr n; set c [catch break]}; set n"), QEL_OK);
    // The break ends only the body of catch, so all three rounds take place and c holds the code
    // 3.
    EXPECT_EQ(GlobalVar("n"), "3");
    EXPECT_EQ(GlobalVar("c"), "3");
}

TEST_F(ExprTest, CompileErrorsOfInlineCommands) {
    static const struct {
        const char *script;
        const char *message;
        const char *info; /* a part of errorInfo, or null */
    } cases[] = {
        {"set", "wrong # args: should be \"set varName ?newValue?\"", nullptr},
        {"set a b c", "wrong # args: should be \"set varName ?newValue?\"", nullptr},
        {"incr", "wrong # args: should be \"incr varName ?increment?\"", nullptr},
        {"incr a 1 2", "wrong # args: should be \"incr varName ?increment?\"", nullptr},
        {"while 1", "wrong # args: should be \"while test command\"", nullptr},
        {"for {} {} {}", "wrong # args: should be \"for start test next command\"", nullptr},
        {"catch", "wrong # args: should be \"catch command ?varName?\"", nullptr},
        {"break 1", "wrong # args: should be \"break\"", nullptr},
        {"continue 1", "wrong # args: should be \"continue\"", nullptr},
        {"expr", "wrong # args: should be \"expr arg ?arg ...?\"", nullptr},
        {"if", "wrong # args: no expression after \"if\" argument", nullptr},
        {"if 0 {} elseif", "wrong # args: no expression after \"elseif\" argument", nullptr},
        {"if 1", "wrong # args: no script following \"1\" argument", nullptr},
        {"if {$aaaaaaaaaaaaaaaaaaaaaaaaaaaaa}",
         "wrong # args: no script following \"$aaaaaaaaaaaaaaaaaaa\" argument", nullptr},
        {"if 1 then", "wrong # args: no script following \"then\" argument", nullptr},
        {"if 0 {} else", "wrong # args: no script following \"else\" argument", nullptr},
        {"if 0 {} else {} x",
         "wrong # args: extra words after \"else\" clause in \"if\" command", nullptr},
        {"if {1 +} {}", "syntax error in expression \"1 +\"", "(\"if\" test expression)"},
        {"while {1 +} {}", "syntax error in expression \"1 +\"", "(\"while\" test expression)"},
        {"for {} {)} {} {}", "syntax error in expression \")\"", "(\"for\" test expression)"},
        {"if 1 {\nfoo \"b\"c}", "extra characters after close-quote",
         "(\"if\" then script line 2)"},
        {"if 0 {} else {foo {b}c}", "extra characters after close-brace",
         "(\"if\" else script line 1)"},
        {"while {1} {\n\nfoo \"b\"c}", "extra characters after close-quote",
         "(\"while\" body line 3)"},
        {"for {foo \"b\"c} {1} {} {}", "extra characters after close-quote",
         "(\"for\" initial command)"},
        {"for {} {1} {foo \"b\"c} {}", "extra characters after close-quote",
         "(\"for\" loop-end command)"},
        {"for {} {1} {} {foo \"b\"c}", "extra characters after close-quote",
         "(\"for\" body line 1)"},
        {"catch {foo \"b\"c}", "extra characters after close-quote", "(\"catch\" body line 1)"},
        /* The word ends at the blank inside the second group. */
        {"if 1 {set x 1}{set y 2}", "argument word in braces doesn't terminate properly",
         nullptr},
        {"if 1 {set}{x}", "extra characters after close-brace", nullptr},
        {"if 1 \"set x 1\"y\"", "extra characters after close-quote", nullptr},
        {"while {1}{2} {}", "extra characters after close-brace", nullptr},
        {"expr {1}{2}", "extra characters after close-brace", nullptr},
        {"for {} {1} {} {}{}", "extra characters after close-brace", nullptr},
        {"set a \"b", "quoted string doesn't terminate properly", nullptr},
        {"set a {b", "missing close-brace", nullptr},
        {"set a \"b\"c", "quoted string doesn't terminate properly", nullptr},
        {"set a {b}c", "argument word in braces doesn't terminate properly", nullptr},
        {"set a [set b", "missing close-bracket or close-brace", nullptr},
        {"set a($i 1", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        int code = Eval(c.script);
        if (c.message == nullptr) {
            continue; /* only: no crash */
        }
        EXPECT_EQ(code, QEL_ERROR);
        EXPECT_EQ(Result(), c.message);
        if (c.info != nullptr) {
            // Only a part is compared, because the rest of errorInfo quotes the failing command.
            EXPECT_TRUE(Has(GlobalVar("errorInfo"), c.info)) << GlobalVar("errorInfo");
        }
    }
    /* A bracketed command that lacks its close bracket. */
    ASSERT_EQ(Eval("set x [set y"), QEL_ERROR);
}

/* ---- inline and invoked forms side by side ---------------------------------------------- */

struct SideCase {
    // Used in two ways: put in place of %C for the inline form, and as the value of the variable c
    // for the invoked form.
    const char *cmd;
    const char *script; /* %C stands for the command word */
    bool compareInfo;   /* compile errors differ in errorInfo by nature */
};

// Only a % followed by C is replaced, so a modulo operator in a script passes through unchanged.
// The inserted word is not scanned again, and a % at the very end is copied as it is.
std::string Instantiate(const std::string &script, const std::string &word) {
    std::string out;
    for (size_t i = 0; i < script.size(); ++i) {
        if (script[i] == '%' && i + 1 < script.size() && script[i + 1] == 'C') {
            out += word;
            ++i;
        } else {
            out += script[i];
        }
    }
    return out;
}

// When adding a row, keep its variables among those that the comparing test reads (r, s, i, x, m,
// k), or a difference in them goes unnoticed. The name c is taken: the invoked form keeps its
// command word there. Rows that fail while compiling have compareInfo false.
const SideCase kSideCases[] = {
    {"for", "set s {}; %C {set i 0} {$i < 5} {incr i} {set s $s$i}", true},
    {"for", "set s {}; %C {set i 0} {$i < 9} {incr i} {if {$i == 2} continue\n"
            "if {$i == 5} break; set s $s$i}; set s",
     true},
    {"for", "%C {set i 0} {$i < 5} {incr i} {set s 1\nerror boom}", true},
    {"for", "%C {error init} {1} {} {}", true},
    {"for", "%C {set i 0} {$i < 2} {error nexterr} {}", true},
    {"for", "%C {set i 0} {$i < $nosuch} {incr i} {}", true},
    {"for", "%C {set i 0} {[error intest]} {incr i} {}", true},
    {"for", "%C {set i 0} {$i < 3} {incr i} {if {$i == 1} {\nerror deep}}", true},
    {"for", "%C {set i 0} {$i < 3} {incr i} {while 1 {\n\nerror inner}}", true},
    {"for", "%C {set i 0} {$i < 3} {incr i} {set x [expr {1/0}]}", true},
    {"for", "set n 0; while {$n < 3} {incr n; %C {set i 0} {$i < 5} {incr i; continue} "
            "{incr k}}; set n",
     true},
    {"for", "%C {set i 0} {$i < 3} {incr i} {code 2 r}", true},
    {"for", "%C {} {} {}", false},
    {"while", "set i 0; %C {$i < 3} {incr i}; set i", true},
    {"while", "set i 0; %C {$i < 7} {incr i; if {$i == 3} continue; if {$i == 5} break}; set i",
     true},
    {"while", "set i 0; %C {$i < 3} {incr i\nset x 1\nerror boom$i}", true},
    {"while", "%C {$nosuch} {}", true},
    {"while", "set i 0; %C {$i < 3} {incr i; catch {error caught}}; set errorInfo", true},
    {"while", "%C 1", false},
    {"if", "%C 0 {set r a} elseif 1 {set r b} else {set r c}", true},
    {"if", "%C 0 {set r a} elseif 0 {set r b}", true},
    {"if", "%C 1 then {set r t}", true},
    {"if", "%C 0 {set r t} {set r e}", true},
    {"if", "%C 0 then {set r t} else {set r e}", true},
    {"if", "%C {2 > 1} {set r x\nerror inthen}", true},
    {"if", "%C 0 {} else {error inelse}", true},
    {"if", "%C {$nosuch} {}", true},
    {"if", "%C {[error incond]} {}", true},
    {"if", "%C {1 +} {}", false},
    {"if", "%C 0 {} elseif", false},
    {"if", "%C 1", false},
    {"if", "%C 1 then", false},
    {"if", "%C 0 {} else", false},
    {"if", "%C 0 {} else {} x", false},
    {"if", "%C 1 {set}{r}", false},
    {"catch", "%C {set}{r}", false},
    {"expr", "%C {1}{2}", false},
    {"while", "%C {0}{1} {}", false},
    {"if", "%C 1 {set r t} else {} x", false},
    {"if", "%C 1 {set r t} elseif", false},
    {"incr", "set x 5; %C x 3", true},
    {"incr", "set x 5; %C x", true},
    {"incr", "set x 2147483647; %C x", true},
    {"incr", "set x a; %C x", true},
    {"incr", "set x 1; set y z; %C x $y", true},
    {"incr", "set x 1; %C x 1.5", true},
    {"incr", "%C nosuch", true},
    {"incr", "set a(1) 4; %C a(1) -2", true},
    {"incr", "%C", false},
    {"catch", "%C {error boom}", true},
    {"catch", "%C {set y 3}", true},
    {"catch", "%C break", true},
    {"catch", "%C {code 2}", true},
    {"catch", "%C {for {} 1 {} {error deep}}; set errorInfo", true},
    {"catch", "%C {error boom} m; set m", true},
    {"expr", "%C 1 + 2", true},
    {"expr", "%C {1 + 2}", true},
    {"expr", "set a 1+2; %C $a + 1", true},
    {"expr", "%C {1 +}", false},
    {"expr", "%C 1 / 0", true},
    {"expr", "%C {[error x]}", true},
    {"expr", "%C {$nosuch + 1}", true},
    {"break", "%C", true},
    {"break", "%C x", false},
    {"continue", "%C", true},
    {"continue", "%C x", false},
    {"foreach", "set r {}; %C {a b} {1 2 3} {set r $r$a-$b}; set r", true},
    {"foreach", "%C {} {1 2} {}", true},
    {"set", "%C x 5", true},
    {"set", "%C nosuch", true},
    {"set", "%C a(1) 2; %C a(1)", true},
    {"set", "%C {a b} 3; %C {a b}", true},
};

TEST_F(ExprTest, InlineAndInvokedFormsAgree) {
    for (const SideCase &c : kSideCases) {
        std::string inlineScript = Instantiate(c.script, c.cmd);
        // With $c as its first word the compiler cannot know which command will run, so it has to
        // emit a call. The command then does at run time what the inline code does in the other
        // interpreter.
        std::string invokedScript = Instantiate(c.script, "$c");
        SCOPED_TRACE(inlineScript);

        // Two new interpreters for every row, so that neither variables nor errorInfo can pass
        // from one row, or from one form, to the other.
        Qel_Interp *a = Qel_CreateInterp();
        Qel_Interp *b = Qel_CreateInterp();
        for (Qel_Interp *i : {a, b}) {
            Qel_CreateObjCommand(i, "code", CodeCmd, nullptr, nullptr);
        }
        Qel_SetVar(b, "c", c.cmd, 0);
        int codeA = Qel_Eval(a, inlineScript.c_str());
        int codeB = Qel_Eval(b, invokedScript.c_str());
        EXPECT_EQ(codeA, codeB);
        EXPECT_EQ(std::string(Qel_GetStringResult(a)), std::string(Qel_GetStringResult(b)));
        for (const char *var : {"r", "s", "i", "x", "m", "k"}) {
            const char *va = Qel_GetVar(a, var, QEL_GLOBAL_SCOPE);
            const char *vb = Qel_GetVar(b, var, QEL_GLOBAL_SCOPE);
            // An unset variable is turned into a marker text, since it has to be unset in both
            // interpreters to count as equal and a null pointer cannot be compared as a string.
            EXPECT_EQ(va == nullptr ? "<unset>" : va, std::string(vb == nullptr ? "<unset>" : vb))
                << var;
        }
        if (c.compareInfo && codeA == QEL_ERROR) {
            const char *ia = Qel_GetVar(a, "errorInfo", QEL_GLOBAL_SCOPE);
            const char *ib = Qel_GetVar(b, "errorInfo", QEL_GLOBAL_SCOPE);
            std::string infoB = ib == nullptr ? "" : ib;
            /* The invoked form names its command "$c". */
            for (size_t at; (at = infoB.find("$c")) != std::string::npos;) {
                // Puts the real name where errorInfo quotes "$c". No command name contains "$c",
                // so the loop ends.
                infoB.replace(at, 2, c.cmd);
            }
            EXPECT_EQ(std::string(ia == nullptr ? "" : ia), infoB);
        }
        Qel_DeleteInterp(a);
        Qel_DeleteInterp(b);
    }
}

/*
 * Random well-formed scripts of the control commands, run once compiled
 * inline and once with every control command invoked by name: the codes,
 * results, variables and errorInfo agree.
 */
class ScriptGen {
  public:
    // Two generators with the same seed draw the same numbers and so build the same script,
    // differing only in how command words are written. That holds because Cmd draws no number; a
    // Pick that depended on invoked_ would make the two scripts drift apart.
    ScriptGen(uint32_t seed, bool invoked) : seed_(seed), invoked_(invoked) {}

    // One to three statements, separated by a newline or a semicolon at random, so that the line
    // numbers in errorInfo vary as well.
    std::string Script(int depth) {
        std::string out;
        int n = 1 + Pick(3);
        for (int i = 0; i < n; ++i) {
            out += (i > 0 ? (Pick(2) ? "\n" : "; ") : "") + Stmt(depth);
        }
        return out;
    }

  private:
    uint32_t Next() {
        seed_ = seed_ * 1103515245u + 12345u;
        return (seed_ >> 16) & 0x7FFF;
    }
    // Gives 0 to n - 1; n must not be 0.
    int Pick(int n) { return static_cast<int>(Next() % static_cast<uint32_t>(n)); }
    /* set stays literal: its string form keeps only the printed digits of
     * a double, which would make the runs differ for that reason alone. */
    std::string Cmd(const char *name) {
        // An invoked name becomes a variable such as $c_while, which the test has to set to the
        // command's name before the script runs.
        return invoked_ && std::strcmp(name, "set") != 0 ? std::string("$c_") + name
                                                         : std::string(name);
    }
    std::string Expr() {
        static const char *exprs[] = {"$x + 1", "$x * 2 - 3", "$x % 3", "$x < 4",
                                      "$x == 2 ? 10 : 20", "$x && 0", "$x || 0",
                                      "double($x) / 4", "$x / 0", "[set x] + 0"};
        // The bound must equal the number of entries above. "$x / 0" is among them so that errors
        // also arise deep inside nested commands.
        return exprs[Pick(10)];
    }
    std::string Stmt(int depth) {
        // Choices 0 to 7 contain no nested script. From depth 3 on only those are drawn, which
        // bounds the recursion; above that all 21 are possible, with 20 handled by the default
        // case.
        int choice = Pick(depth >= 3 ? 8 : 21);
        // The depth becomes part of loop variable names such as w0 or k1. Otherwise an inner loop
        // would reset the counter of the loop around it, and the script might never end.
        std::string d = std::to_string(depth);
        switch (choice) {
        case 0: return Cmd("set") + " x [" + Cmd("expr") + " {" + Expr() + "}]";
        case 1: return Cmd("incr") + " x";
        case 2: return Cmd("incr") + " x -2";
        case 3: return Cmd("set") + " r [" + Cmd("expr") + " {" + Expr() + "}]";
        case 4: return Cmd("break");
        case 5: return Cmd("continue");
        case 6: return "error boom" + d;
        case 7: return Cmd("set") + " r $x";
        case 8:
            return Cmd("if") + " {" + Expr() + "} {" + Script(depth + 1) + "} else {" +
                   Script(depth + 1) + "}";
        case 9:
            return Cmd("if") + " {" + Expr() + "} then {" + Script(depth + 1) + "} elseif {" +
                   Expr() + "} {" + Script(depth + 1) + "}";
        case 10:
            // The counter is increased first in the body, so a continue drawn for the nested
            // script cannot skip it and the loop still ends.
            return Cmd("set") + " w" + d + " 0; " + Cmd("while") + " {$w" + d + " < 3} {" +
                   Cmd("incr") + " w" + d + "\n" + Script(depth + 1) + "}";
        case 11:
            return Cmd("for") + " {" + Cmd("set") + " k" + d + " 0} {$k" + d + " < 3} {" +
                   Cmd("incr") + " k" + d + "} {" + Script(depth + 1) + "}";
        case 12: return Cmd("foreach") + " v" + d + " {1 2 3} {" + Script(depth + 1) + "}";
        case 13: return Cmd("set") + " r [" + Cmd("catch") + " {" + Script(depth + 1) + "}]";
        case 14: return Cmd("catch") + " {" + Script(depth + 1) + "} m";
        // The unbraced condition takes the path with substituted text, unlike the braced ones
        // above; case 16 does the same for expr.
        case 15: return Cmd("if") + " $x {" + Script(depth + 1) + "}";
        case 16: return Cmd("set") + " r [" + Cmd("expr") + " $x + 1]; " + Cmd("incr") + " r";
        case 17:
            // The continue in the next script acts on an enclosing loop or, without one, is an
            // error. Both forms have to agree on that too.
            return Cmd("for") + " {" + Cmd("set") + " k" + d + " 0} {$k" + d + " < 2} {" +
                   Cmd("incr") + " k" + d + "; " + Cmd("continue") + "} {" + Script(depth + 1) +
                   "}";
        case 18:
            // Two lists of unequal shape give two rounds: p, q and r are 1, 2, a and then 3,
            // empty, b.
            return Cmd("foreach") + " {p" + d + " q" + d + "} {1 2 3} r" + d + " {a b} {" +
                   Script(depth + 1) + "}";
        case 19:
            // The test itself counts: it yields 1, 2, 3 and then 4, so the body runs at most three
            // times whatever it does.
            return Cmd("set") + " u" + d + " 0; " + Cmd("while") + " {[" + Cmd("incr") + " u" + d +
                   "] < 4} {" + Script(depth + 1) + "}";
        default:
            return Cmd("if") + " {[" + Cmd("catch") + " {" + Script(depth + 1) + "}]} {" +
                   Cmd("set") + " r caught} {" + Cmd("set") + " r clean}";
        }
    }

    uint32_t seed_;
    bool invoked_;
};

TEST_F(ExprTest, RandomScriptsAgreeInlineAndInvoked) {
    static const char *names[] = {"set", "incr", "expr", "break", "continue", "if",
                                  "while", "for", "foreach", "catch"};
    // These counters tell at the end whether the random scripts reached enough of the interesting
    // cases.
    int errors = 0, compared = 0, procRuns = 0;
    for (uint32_t seed = 1; seed <= 3000; ++seed) {
        std::string inlineScript = "set x 1\n" + ScriptGen(seed, false).Script(0);
        std::string invokedScript = "set x 1\n" + ScriptGen(seed, true).Script(0);
        Qel_Interp *a = Qel_CreateInterp();
        Qel_Interp *b = Qel_CreateInterp();
        for (const char *name : names) {
            // Sets c_set, c_incr and so on in the second interpreter, matching the names that the
            // generator writes for invoked commands.
            Qel_SetVar(b, (std::string("c_") + name).c_str(), name, 0);
        }
        int codeA = Qel_Eval(a, inlineScript.c_str());
        int codeB = Qel_Eval(b, invokedScript.c_str());
        SCOPED_TRACE(inlineScript);
        EXPECT_EQ(codeA, codeB);
        EXPECT_EQ(std::string(Qel_GetStringResult(a)), std::string(Qel_GetStringResult(b)));
        // Besides the general x, r and m these are foreach variables of depth 0 and 1. They show
        // that both forms leave the same last values behind, also after a break.
        for (const char *var : {"x", "r", "m", "r0", "q0", "p1"}) {
            const char *va = Qel_GetVar(a, var, QEL_GLOBAL_SCOPE);
            const char *vb = Qel_GetVar(b, var, QEL_GLOBAL_SCOPE);
            EXPECT_EQ(std::string(va == nullptr ? "<unset>" : va),
                      std::string(vb == nullptr ? "<unset>" : vb))
                << var;
        }
        if (codeA == QEL_ERROR) {
            ++errors;
            std::string infoA = Qel_GetVar(a, "errorInfo", QEL_GLOBAL_SCOPE);
            std::string infoB = Qel_GetVar(b, "errorInfo", QEL_GLOBAL_SCOPE);
            for (const char *name : names) {
                std::string from = std::string("$c_") + name;
                for (size_t at; (at = infoB.find(from)) != std::string::npos;) {
                    // "$c_for" is also the start of "$c_foreach". Replacing it there leaves "for"
                    // followed by "each", which is again the right word, so the order of the names
                    // does no harm.
                    infoB.replace(at, from.size(), name);
                }
            }
            /* Texts cut at 150 bytes are cut at other places. */
            if (!Has(infoA, "...\"") && !Has(infoB, "...\"")) {
                ++compared;
                EXPECT_EQ(infoA, infoB);
            }
        }
        Qel_DeleteInterp(a);
        Qel_DeleteInterp(b);

        /* The same inside a procedure frame, where the inline code uses
         * slots and the invoked commands reach them by name. */
        std::string names2;
        // The procedure frame does not see global variables, so the command names have to be set
        // as locals at the start of the body.
        for (const char *name : names) {
            names2 += std::string("set c_") + name + " " + name + "\n";
        }
        // Ends with "set x", so a run that succeeds is compared by the final value of x and a
        // failing one by its error message.
        int procA = EvalInProc(inlineScript + "\nset x");
        std::string resultA = Result();
        int procB = EvalInProc(names2 + invokedScript + "\nset x");
        EXPECT_EQ(procA, procB);
        EXPECT_EQ(resultA, Result());
        procRuns += procA == QEL_OK;
        // Stops at the first seed that fails; the trace above then names a single script instead
        // of flooding the output with thousands.
        if (HasFailure()) {
            break;
        }
    }
    // Lower limits, not exact counts. They fail if a change to the generator makes nearly all
    // scripts succeed, fail, or be left out of the errorInfo comparison, in which case the
    // agreement checked above would mean little.
    EXPECT_GT(errors, 300);
    EXPECT_GT(compared, 200);
    EXPECT_GT(procRuns, 1000);
}

/* The same table inside procedure bodies, where the loops use local slots. */
TEST_F(ExprTest, InlineFormsInProceduresGiveTheSameResults) {
    for (const SideCase &c : kSideCases) {
        std::string script = Instantiate(c.script, c.cmd);
        SCOPED_TRACE(script);
        // A separate interpreter runs the script at global level to give the expected code and
        // result. The result is copied into a string before the interpreter that owns it is
        // deleted.
        Qel_Interp *global = Qel_CreateInterp();
        Qel_CreateObjCommand(global, "code", CodeCmd, nullptr, nullptr);
        int codeGlobal = Qel_Eval(global, script.c_str());
        std::string resultGlobal = Qel_GetStringResult(global);
        Qel_DeleteInterp(global);
        // Each call has a frame of its own, so the locals of one row are gone before the next,
        // although the fixture's interpreter is shared by all rows.
        int code = EvalInProc(script);
        /* As a procedure body ends: a return is normal, break and continue
         * outside loops are errors. */
        if (code == QEL_RETURN) {
            code = QEL_OK;
        } else if (code == QEL_BREAK || code == QEL_CONTINUE) {
            // EvalInProc returns the bare code of the body, whereas Qel_Eval at the top level has
            // already turned a stray break or continue into an error with this message. Doing the
            // same here makes the two comparable.
            Qel_SetResult(interp,
                          const_cast<char *>(code == QEL_BREAK
                                                 ? "invoked \"break\" outside of a loop"
                                                 : "invoked \"continue\" outside of a loop"),
                          QEL_STATIC);
            code = QEL_ERROR;
        }
        if (std::string(c.script).find("errorInfo") != std::string::npos) {
            continue; /* errorInfo is global; the procedure reads a local */
        }
        EXPECT_EQ(code, codeGlobal);
        EXPECT_EQ(Result(), resultGlobal);
        /* Invoked by name inside the procedure, on the same slots. */
        int invoked = EvalInProc(std::string("set c ") + c.cmd + "\n" +
                                 Instantiate(c.script, "$c"));
        if (invoked == QEL_RETURN) {
            invoked = QEL_OK;
        }
        // A bare break or continue is not turned into its error message a second time; the inline
        // run of the same row has been compared already.
        if (invoked == QEL_BREAK || invoked == QEL_CONTINUE) {
            continue;
        }
        EXPECT_EQ(invoked, code);
        EXPECT_EQ(Result(), resultGlobal);
    }
}

}  // namespace
