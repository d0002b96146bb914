/*
 * qelExecute.cc --
 *
 *	The execution engine: runs a ByteCode on the interpreter's evaluation
 *	stack.  Literals are pushed by reference, variables are read and
 *	written through the variable layer (by compiled slot inside
 *	procedures), commands are invoked with their words on the stack, and
 *	break, continue, catch and errors go through the exception ranges of
 *	the code.  Also the "cmdName" type that caches the command a word
 *	names.
 *
 *	Executions nest on one stack: a command may run further bytecode above
 *	its caller's items, and the stack may be reallocated meanwhile, so the
 *	engine stores its top before every call out and reads the stack
 *	address back afterwards.
 */

#include "qelCompile.h"
#include "qelExpr.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>

#ifdef QEL_FUZZ
int (*qelFuzzLoopHook)(Qel_Interp *interp) = nullptr;
#endif

namespace {

int traceExecLevel = 0;          /* qel_traceExec */
bool executionInitialized = false;

constexpr int kInitialStack = 2000;
constexpr int kCatchInline = 5;

/* ------------------------------------------------------------------------
 * The "cmdName" type.
 */

struct CmdNameRef {
    Command *cmd;
    Namespace *ns;
    long nsId;
    int nsCmdRefEpoch;
    int generation;
    int refCount;
};

inline CmdNameRef *RefOf(Qel_Obj *v) { return static_cast<CmdNameRef *>(v->rep.first); }

void FreeCmdNameRep(Qel_Obj *v) {
    CmdNameRef *ref = RefOf(v);
    if (ref != nullptr && --ref->refCount <= 0) {
        QelCleanupCommand(ref->cmd);
        Qel_Free(reinterpret_cast<char *>(ref));
    }
}

void DupCmdNameRep(Qel_Obj *src, Qel_Obj *copy) {
    CmdNameRef *ref = RefOf(src);
    copy->rep.first = ref;
    copy->rep.second = nullptr;
    if (ref != nullptr) {
        ref->refCount++;
    }
    copy->type = &qelCmdNameType;
}

[[noreturn]] void UpdateCmdNameText(Qel_Obj *) {
    panic("UpdateStringOfCmdName should never be invoked");
}

CmdNameRef *NewRef(Command *cmd, Namespace *ns) {
    auto *ref = reinterpret_cast<CmdNameRef *>(Qel_Alloc(sizeof(CmdNameRef)));
    *ref = CmdNameRef{cmd, ns, ns->id, ns->cmdRefEpoch, cmd->generation, 1};
    cmd->refs++;
    return ref;
}

void InstallRef(Qel_Obj *v, CmdNameRef *ref) {
    if (v->type != nullptr && v->type->freeRep != nullptr) {
        v->type->freeRep(v);
    }
    v->rep.first = ref;
    v->rep.second = nullptr;
    v->type = &qelCmdNameType;
}

int CmdNameFromAny(Qel_Interp *interp, Qel_Obj *v) {
    const char *name = Qel_GetStringFromObj(v, nullptr);
    auto *cmd = reinterpret_cast<Command *>(Qel_FindCommand(interp, name, nullptr, 0));
    InstallRef(v, cmd != nullptr ? NewRef(cmd, QelCurrentNamespace(AsInterp(interp))) : nullptr);
    return QEL_OK;
}

}  // namespace

const Qel_ObjType qelCmdNameType = {"cmdName", FreeCmdNameRep, DupCmdNameRep, UpdateCmdNameText,
                                    CmdNameFromAny};

namespace {

/* The command a "cmdName" value still names in the current namespace, or
 * null when the value must be looked up again. */
inline Command *StillCachedCommand(Interp *iPtr, Qel_Obj *v) {
    if (v->type != &qelCmdNameType) {
        return nullptr;
    }
    CmdNameRef *ref = RefOf(v);
    Namespace *current = QelCurrentNamespace(iPtr);
    if (ref != nullptr && ref->ns == current && ref->nsId == current->id &&
        ref->nsCmdRefEpoch == current->cmdRefEpoch && ref->generation == ref->cmd->generation) {
        return ref->cmd;
    }
    return nullptr;
}

[[gnu::noinline]] Command *LookUpCommandAgain(Qel_Interp *interp, Qel_Obj *v) {
    CmdNameFromAny(interp, v);
    CmdNameRef *ref = RefOf(v);
    return ref != nullptr ? ref->cmd : nullptr;
}

/* The engine's lookup: the check of the cache inline, the rest apart. */
inline Command *CommandOfWord(Qel_Interp *interp, Qel_Obj *v) {
    if (Command *cmd = StillCachedCommand(AsInterp(interp), v)) {
        return cmd;
    }
    return LookUpCommandAgain(interp, v);
}

}  // namespace

Command *QelGetCommandFromObj(Qel_Interp *interp, Qel_Obj *v) { return CommandOfWord(interp, v); }

Qel_Command Qel_GetCommandFromObj(Qel_Interp *interp, Qel_Obj *value) {
    return reinterpret_cast<Qel_Command>(QelGetCommandFromObj(interp, value));
}

void QelMakeCmdNameLiteral(Qel_Obj *literal, Command *cmd, Namespace *ns) {
    if (literal->type == &qelCmdNameType || literal->text == nullptr) {
        return;
    }
    InstallRef(literal, NewRef(cmd, ns));
}

int QelTraceExecLevel() { return traceExecLevel; }

namespace {
void GrowStack(ExecEnv *env);
void FreeRetiredStacks(ExecEnv *env);
}  // namespace

/* ------------------------------------------------------------------------
 * The execution environment.
 */

void QelCreateExecEnv(Interp *iPtr) {
    auto *env = reinterpret_cast<ExecEnv *>(Qel_Alloc(sizeof(ExecEnv)));
    env->stack = reinterpret_cast<Qel_Obj **>(
        Qel_Alloc(static_cast<unsigned>(kInitialStack * sizeof(Qel_Obj *))));
    env->top = -1;
    env->last = kInitialStack - 1;
    env->retiredCount = 0;
    iPtr->engine = env;
    if (!executionInitialized) {
        executionInitialized = true;
        QelInitAuxDataTypeTable();
        Qel_RegisterObjType(&qelCmdNameType);
        Qel_RegisterObjType(&qelByteCodeType);
        if (Qel_LinkVar(AsPublic(iPtr), "qel_traceExec", reinterpret_cast<char *>(&traceExecLevel),
                        QEL_LINK_INT) != QEL_OK) {
            panic("InitByteCodeExecution: can't create link for qel_traceExec variable");
        }
    }
}

void QelDeleteExecEnv(Interp *iPtr) {
    ExecEnv *env = iPtr->engine;
    if (env == nullptr) {
        return;
    }
    FreeRetiredStacks(env);
    Qel_Free(reinterpret_cast<char *>(env->stack));
    Qel_Free(reinterpret_cast<char *>(env));
    iPtr->engine = nullptr;
}

void QelFinalizeExecEnv() {
    executionInitialized = false;
    QelFinalizeAuxDataTypeTable();
}

/* ------------------------------------------------------------------------
 * Helpers of the instructions.
 */

/* The helpers of the instructions' fast paths are inlined into the engine
 * whatever its size; not in builds without optimisation, where each
 * inlined copy would take room of its own in the engine's frame. */
#ifdef __OPTIMIZE__
#define ENGINE_INLINE [[gnu::always_inline]] inline
#else
#define ENGINE_INLINE inline
#endif

namespace {

const char *OperatorText(int op) {
    switch (op) {
    case OP_lor: return "||";
    case OP_land: return "&&";
    case OP_bitor: return "|";
    case OP_bitxor: return "^";
    case OP_bitand: return "&";
    case OP_eq: return "==";
    case OP_neq: return "!=";
    case OP_lt: return "<";
    case OP_gt: return ">";
    case OP_le: return "<=";
    case OP_ge: return ">=";
    case OP_lshift: return "<<";
    case OP_rshift: return ">>";
    case OP_add:
    case OP_uplus: return "+";
    case OP_sub:
    case OP_uminus: return "-";
    case OP_mult: return "*";
    case OP_div: return "/";
    case OP_mod: return "%";
    case OP_bitnot: return "~";
    case OP_not: return "!";
    default: return "?";
    }
}

void OperandTypeError(Qel_Interp *interp, int op, Qel_Obj *operand) {
    int length;
    Qel_GetStringFromObj(operand, &length);
    Qel_ResetResult(interp);
    if (length == 0) {
        Qel_AppendResult(interp, "can't use empty string as operand of \"", OperatorText(op),
                         "\"", nullptr);
    } else {
        Qel_AppendResult(interp, "can't use ",
                         operand->type == &qelDoubleType ? "floating-point value"
                                                         : "non-numeric string",
                         " as operand of \"", OperatorText(op), "\"", nullptr);
    }
}

void DivideByZero(Qel_Interp *interp) {
    Qel_ResetResult(interp);
    Qel_AppendResult(interp, "divide by zero", nullptr);
    Qel_SetErrorCode(interp, "ARITH", "DIVZERO", "divide by zero", nullptr);
}

/* Converts an operand to an int or double in place when its text allows. */
inline bool ToNumeric(Qel_Obj *v) {
    if (v->type == &qelIntType || v->type == &qelDoubleType) {
        return true;
    }
    const char *text = Qel_GetStringFromObj(v, nullptr);
    if (QelLooksLikeInt(text)) {
        long n;
        return Qel_GetLongFromObj(nullptr, v, &n) == QEL_OK;
    }
    double d;
    return Qel_GetDoubleFromObj(nullptr, v, &d) == QEL_OK;
}

/* An operand that must be an integer: converted as any operand first, so
 * that a double is reported as a floating-point value. */
inline bool ToInteger(Qel_Obj *v, int32_t *out) {
    if (!ToNumeric(v) || v->type != &qelIntType) {
        return false;
    }
    *out = v->rep.asLong;
    return true;
}

/*
 * A compiled local that the engine may read directly: a defined scalar
 * (so not a link) without traces.
 */
inline bool PlainScalar(const Var *var) {
    return (var->flags & (VAR_SCALAR | VAR_UNDEFINED)) == VAR_SCALAR && var->traces == nullptr;
}

/*
 * One that it may assign directly: a scalar or undefined slot, neither
 * link nor array nor a record of a table, without traces (the fast path
 * of QelSetIndexedScalar).
 */
/* A local slot holding a defined array (not through a link) without
 * traces on the array. */
inline bool PlainArraySlot(const Var *var) {
    return (var->flags & (VAR_ARRAY | VAR_UNDEFINED)) == VAR_ARRAY && var->traces == nullptr;
}

/* An element record that may be read or written without the general
 * paths: a scalar (or undefined) record still in its table, without
 * traces (those of its array are checked apart). */
inline bool PlainElementRecord(const Var *var) {
    return (var->flags & (VAR_ARRAY | VAR_LINK)) == 0 && var->entry != nullptr &&
           var->traces == nullptr;
}

inline bool PlainScalarSlot(const Var *var) {
    return (var->flags & (VAR_SCALAR | VAR_ARRAY | VAR_LINK | VAR_IN_HASHTABLE)) == VAR_SCALAR &&
           var->traces == nullptr;
}

/*
 * Whether one instruction may take the next into account (a store and the
 * pop after it, a comparison and the jump on it).  Not while every
 * instruction is traced, so that the trace shows each one.
 */
inline bool Fusable() { return traceExecLevel != 3; }

/* Gives an unshared operand a numeric result in place: a text-less value
 * of the same type only needs its number changed. */
inline void SetIntInPlace(Qel_Obj *v, int32_t n) {
    if (v->type == &qelIntType && v->text == nullptr) {
        v->rep.asLong = n;
    } else {
        Qel_SetIntObj(v, n);
    }
}

inline void SetDoubleInPlace(Qel_Obj *v, double d) {
    if (v->type == &qelDoubleType && v->text == nullptr) {
        v->rep.asDouble = d;
    } else {
        Qel_SetDoubleObj(v, d);
    }
}

ENGINE_INLINE double AsDouble(const Qel_Obj *v) {
    return v->type == &qelIntType ? static_cast<double>(v->rep.asLong) : v->rep.asDouble;
}

/* Infinite, not a number, or beyond the largest double: one comparison. */
ENGINE_INLINE bool DoubleOutOfRange(double d) { return !(std::fabs(d) <= DBL_MAX); }

/*
 * A truth value for the logical operators: ints and booleans directly,
 * doubles as != 0, other texts as integers when they look like integers,
 * else as booleans.
 */
bool LogicalValueOfText(Qel_Obj *v, int *out);

inline bool LogicalValue(Qel_Obj *v, int *out) {
    if (v->type == &qelIntType || v->type == &qelBooleanType) {
        *out = v->rep.asLong != 0;
        return true;
    }
    if (v->type == &qelDoubleType) {
        *out = v->rep.asDouble != 0.0;
        return true;
    }
    return LogicalValueOfText(v, out);
}

/* The operand that is not yet a number or a truth value. */
[[gnu::noinline]] bool LogicalValueOfText(Qel_Obj *v, int *out) {
    const char *text = Qel_GetStringFromObj(v, nullptr);
    if (QelLooksLikeInt(text)) {
        long n;
        if (Qel_GetLongFromObj(nullptr, v, &n) != QEL_OK) {
            return false;
        }
        *out = n != 0;
        return true;
    }
    return Qel_GetBooleanFromObj(nullptr, v, out) == QEL_OK;
}

/* Floor division and modulo with the sign of the divisor, on 32 bits. */
inline int32_t FloorDiv(int32_t a, int32_t b) {
    int64_t q = static_cast<int64_t>(a) / b;
    int64_t r = static_cast<int64_t>(a) % b;
    if (r != 0 && ((r < 0) != (b < 0))) {
        --q;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(q));
}

inline int32_t FloorMod(int32_t a, int32_t b) {
    int64_t r = static_cast<int64_t>(a) % b;
    if (r != 0 && ((r < 0) != (b < 0))) {
        r += b;
    }
    return static_cast<int32_t>(r);
}

inline int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

/* ------------------------------------------------------------------------
 * Binary instructions on operands that are numbers already.
 */

/* What such an instruction makes: an int or a double. */
struct Number {
    bool isDouble = false;
    int32_t i = 0;
    double d = 0.0;
};

/* A conditional jump instruction (the four forms are numbered in one run). */
constexpr bool IsConditionalJump(unsigned op) { return op >= OP_jumpTrue1 && op <= OP_jumpFalse4; }

ENGINE_INLINE bool IsNumber(const Qel_Obj *v) {
    return v->type == &qelIntType || v->type == &qelDoubleType;
}

constexpr bool IsComparison(unsigned op) { return op >= OP_eq && op <= OP_ge; }

constexpr bool NeedsIntegers(unsigned op) {
    return op == OP_bitor || op == OP_bitxor || op == OP_bitand || op == OP_lshift ||
           op == OP_rshift || op == OP_mod;
}

/* The comparison Op of two ints or of two doubles. */
template <unsigned Op, typename T>
ENGINE_INLINE int32_t Compare(T x, T y) {
    if constexpr (Op == OP_eq) {
        return x == y;
    } else if constexpr (Op == OP_neq) {
        return x != y;
    } else if constexpr (Op == OP_lt) {
        return x < y;
    } else if constexpr (Op == OP_gt) {
        return x > y;
    } else if constexpr (Op == OP_le) {
        return x <= y;
    } else {
        static_assert(Op == OP_ge);
        return x >= y;
    }
}

/*
 * The instruction Op on two ints or doubles, when nothing can go wrong.
 * False leaves everything to the instruction's general code (an operand
 * to convert, an operand-type error, a division by zero, a double out of
 * range), which then computes the same number or reports the error.
 */
template <unsigned Op>
ENGINE_INLINE bool NumericBinary(const Qel_Obj *a, const Qel_Obj *b, Number *r) {
    if (a->type == &qelIntType && b->type == &qelIntType) {
        int32_t x = a->rep.asLong, y = b->rep.asLong;
        r->isDouble = false;
        if constexpr (Op == OP_add) {
            r->i = Wrap(static_cast<int64_t>(x) + y);
        } else if constexpr (Op == OP_sub) {
            r->i = Wrap(static_cast<int64_t>(x) - y);
        } else if constexpr (Op == OP_mult) {
            r->i = Wrap(static_cast<int64_t>(x) * y);
        } else if constexpr (Op == OP_div || Op == OP_mod) {
            if (y == 0) {
                return false;
            }
            r->i = Op == OP_div ? FloorDiv(x, y) : FloorMod(x, y);
        } else if constexpr (Op == OP_bitor) {
            r->i = x | y;
        } else if constexpr (Op == OP_bitxor) {
            r->i = x ^ y;
        } else if constexpr (Op == OP_bitand) {
            r->i = x & y;
        } else if constexpr (Op == OP_lshift) {
            r->i = static_cast<int32_t>(static_cast<uint32_t>(x) << (y & 31));
        } else if constexpr (Op == OP_rshift) {
            r->i = x >> (y & 31);
        } else {
            static_assert(IsComparison(Op));
            r->i = Compare<Op>(x, y);
        }
        return true;
    }
    if constexpr (NeedsIntegers(Op)) {
        return false;
    } else {
        if (!IsNumber(a) || !IsNumber(b)) {
            return false;
        }
        double x = AsDouble(a), y = AsDouble(b);
        if constexpr (IsComparison(Op)) {
            /* Not a number compares unequal to everything. */
            r->isDouble = false;
            r->i = Compare<Op>(x, y);
            return true;
        } else {
            double d;
            if constexpr (Op == OP_add) {
                d = x + y;
            } else if constexpr (Op == OP_sub) {
                d = x - y;
            } else if constexpr (Op == OP_mult) {
                d = x * y;
            } else {
                static_assert(Op == OP_div);
                if (y == 0.0) {
                    return false;
                }
                d = x / y;
            }
            if (DoubleOutOfRange(d)) {
                return false;
            }
            r->isDouble = true;
            r->d = d;
            return true;
        }
    }
}

/* Gives an int or double value that only the engine holds the number r:
 * neither type has an internal form to free. */
ENGINE_INLINE void SetNumber(Qel_Obj *v, const Number &r) {
    if (v->text != nullptr) {
        QelFreeText(v);
    }
    if (r.isDouble) {
        v->type = &qelDoubleType;
        v->rep.asDouble = r.d;
    } else {
        v->type = &qelIntType;
        v->rep.asLong = r.i;
    }
}

/* QelDecrRefCount, inlined whatever the size of the engine; the last
 * reference to a number without text, which the arithmetic frees most
 * often, puts its record back on the free list without a call. */
ENGINE_INLINE void Release(Qel_Obj *v) {
    if (--v->refs <= 0) {
        if (v->text == nullptr && IsNumber(v)) {
            QelFreeNumberRecord(v);
        } else {
            QelFreeObj(v);
        }
    }
}

/* A plain record given the value on top of the stack.  When a pop
 * follows (the result is not used), the stack's reference moves to the
 * record; otherwise the record takes one of its own. */
ENGINE_INLINE void AssignFromStack(Var *var, Qel_Obj *value, bool popFollows) {
    Qel_Obj *old = var->value.obj;
    if (!popFollows && old == value) {
        return;
    }
    var->value.obj = value;
    if (!popFollows) {
        Qel_IncrRefCount(value);
    }
    if (old != nullptr) {
        Release(old);
    }
}

/* A new value holding r, with the reference of its stack slot. */
ENGINE_INLINE Qel_Obj *NewNumber(const Number &r) {
    Qel_Obj *v = r.isDouble ? QelNewDouble(r.d) : QelNewInt(r.i);
    v->refs = 1;
    return v;
}

ENGINE_INLINE bool Truth(const Number &r) { return r.isDouble ? r.d != 0.0 : r.i != 0; }

/*
 * The range that handles a continue at pc: the innermost one, passing over
 * loops without a continue target (the next script of a for loop), so that
 * an enclosing loop continues as it would after the invoked for command
 * returned the code.
 */
ExceptionRange *ContinueRangeForPc(const unsigned char *pc, ByteCode *code) {
    int offset = static_cast<int>(pc - code->code);
    ExceptionRange *best = nullptr;
    for (int i = 0; i < code->rangeCount; ++i) {
        ExceptionRange *r = &code->ranges[i];
        if (offset < r->start || offset >= r->start + r->length ||
            (r->kind == LOOP_EXCEPTION_RANGE && r->continueTarget == -1)) {
            continue;
        }
        if (best == nullptr || r->level > best->level) {
            best = r;
        }
    }
    return best;
}

/* The command text at pc, for tracebacks: "while executing" lines. */
void RecordTracebackInfo(Qel_Interp *interp, const unsigned char *pc, ByteCode *code) {
    Interp *iPtr = AsInterp(interp);
    int length = 0;
    const char *cmd = QelGetSrcInfoForPc(pc, code, &length);
    if (cmd == nullptr) {
        return;
    }
    iPtr->errLine = 1;
    for (const char *p = code->sourceText; p < cmd; ++p) {
        if (*p == '\n') {
            iPtr->errLine++;
        }
    }
    const char *ellipsis = "";
    if (length > 150) {
        length = 150;
        ellipsis = "...";
    }
    Qel_DString ds;
    Qel_DStringInit(&ds);
    Qel_DStringAppend(&ds,
                      (iPtr->statusFlags & ERR_IN_PROGRESS) ? "\n    invoked from within\n\""
                                                            : "\n    while executing\n\"",
                      -1);
    Qel_DStringAppend(&ds, cmd, length);
    Qel_DStringAppend(&ds, ellipsis, -1);
    Qel_DStringAppend(&ds, "\"", 1);
    Qel_AddObjErrorInfo(interp, Qel_DStringValue(&ds), Qel_DStringLength(&ds));
    Qel_DStringFree(&ds);
    iPtr->statusFlags |= ERR_ALREADY_LOGGED;
}

void CallCommandTraces(Interp *iPtr, Command *cmd, const unsigned char *pc, ByteCode *code,
                       int objc, Qel_Obj **objv) {
    int length = 0;
    const char *src = QelGetSrcInfoForPc(pc, code, &length);
    char *command = src != nullptr ? QelStrNDup(src, length) : QelStrDup("");
    const char *local[20];
    const char **argv = objc + 1 <= 20 ? local
                                       : reinterpret_cast<const char **>(Qel_Alloc(
                                             static_cast<unsigned>((objc + 1) * sizeof(char *))));
    for (int i = 0; i < objc; ++i) {
        argv[i] = Qel_GetStringFromObj(objv[i], nullptr);
    }
    argv[objc] = nullptr;
    for (CmdTrace *t = iPtr->cmdTraces; t != nullptr;) {
        CmdTrace *next = t->next;
        if (t->level >= iPtr->depth && t->proc != nullptr) {
            t->proc(t->data, AsPublic(iPtr), iPtr->depth, command, cmd->stringProc,
                    cmd->stringData, objc, argv);
        }
        t = next;
    }
    if (argv != local) {
        Qel_Free(reinterpret_cast<char *>(argv));
    }
    Qel_Free(command);
}

/*
 * Doubles the stack.  The old array is kept until the outermost execution
 * ends: commands called from enclosing executions still hold pointers to
 * their words in it.
 */
void GrowStack(ExecEnv *env) {
    int newSize = 2 * (env->last + 1);
    auto **grown = reinterpret_cast<Qel_Obj **>(
        Qel_Alloc(static_cast<unsigned>(newSize * sizeof(Qel_Obj *))));
    std::memcpy(grown, env->stack, static_cast<size_t>(env->top + 1) * sizeof(Qel_Obj *));
    if (env->retiredCount == ExecEnv::kMaxRetired) {
        panic("QelExecuteByteCode: evaluation stack grown too often");
    }
    env->retired[env->retiredCount++] = env->stack;
    env->stack = grown;
    env->last = newSize - 1;
}

void FreeRetiredStacks(ExecEnv *env) {
    while (env->retiredCount > 0) {
        Qel_Free(reinterpret_cast<char *>(env->retired[--env->retiredCount]));
    }
}

void PrintTraceHeader(ByteCode *code, int stackTop) {
    QelPrintByteCodeHeader(code, true);
    std::printf("  Starting stack top=%d\n", stackTop);
    std::fflush(stdout);
}

}  // namespace

/* ------------------------------------------------------------------------
 * The engine.
 */

/*
 * Global common subexpression elimination hoists loads shared by many
 * instructions to the dispatch points of threaded code, which costs
 * registers on every path; the engine runs faster without it.
 */
#if defined(__GNUC__) && !defined(__clang__)
#define ENGINE_OPTIMIZE __attribute__((optimize("no-gcse")))
#else
#define ENGINE_OPTIMIZE
#endif

ENGINE_OPTIMIZE int QelExecuteByteCode(Qel_Interp *interp, ByteCode *code) {
    Interp *iPtr = AsInterp(interp);
    ExecEnv *env = iPtr->engine;

    if (traceExecLevel > 1) {
        PrintTraceHeader(code, env->top);
    }

    int catchLocal[kCatchInline];
    int *catchStack = catchLocal;
    if (code->maxRangeDepth > kCatchInline) {
        catchStack = reinterpret_cast<int *>(
            Qel_Alloc(static_cast<unsigned>(code->maxRangeDepth * sizeof(int))));
    }
    int catchTop = -1;

    /* Room for the code's stack need plus one slot for an "unknown" shift. */
    while (env->last < env->top + code->maxStack + 1) {
        GrowStack(env);
    }

    Qel_Obj **stack = env->stack;
    int top = env->top;
    const int initialTop = top;
    const unsigned char *pc = code->code;
    int result = QEL_OK;

#define PUSH(v)                                                                                \
    do {                                                                                       \
        Qel_Obj *_pv = (v);                                                                    \
        stack[++top] = _pv;                                                                    \
        Qel_IncrRefCount(_pv);                                                                 \
    } while (0)
#define POP() (stack[top--])
#define TOP() (stack[top])
#define SAVE_STACK() (env->top = top)
#define RELOAD_STACK()                                                                         \
    (stack = env->stack, table = traceExecLevel == 3 ? kTraceDispatch : kDispatch)

    /*
     * Threaded dispatch: every instruction ends by jumping straight to the
     * code of the next one through this table, so there is one indirect
     * branch per instruction and no trip through the switch.  While every
     * instruction is traced, the table in use is one whose entries all
     * lead to the tracing step.  Only code called out to can change the
     * trace level: the table is chosen again after each such call.
     */
#define QEL_OPCODE(opcode, name, bytes, count, k1, k2) &&op_##name,
    /* Every byte has an entry, the unused ones the bad-opcode stop, so
     * that the step to the next instruction needs no range check. */
#define BAD1 &&badOpcode,
#define BAD2 BAD1 BAD1
#define BAD4 BAD2 BAD2
#define BAD8 BAD4 BAD4
#define BAD16 BAD8 BAD8
#define BAD32 BAD16 BAD16
#define BAD64 BAD32 BAD32
    static const void *const kDispatch[256] = {
#include "qelOpcodes.h"
        BAD64 BAD64 BAD32 BAD16 BAD4 BAD2 BAD1
    };
#undef BAD1
#undef BAD2
#undef BAD4
#undef BAD8
#undef BAD16
#undef BAD32
#undef BAD64
#undef QEL_OPCODE
    static_assert(OP_LAST + 1 + 64 + 64 + 32 + 16 + 4 + 2 + 1 == 256,
                  "the dispatch table has one entry per byte value");
#define TRACE1 &&dispatch,
#define TRACE4 TRACE1 TRACE1 TRACE1 TRACE1
#define TRACE16 TRACE4 TRACE4 TRACE4 TRACE4
#define TRACE64 TRACE16 TRACE16 TRACE16 TRACE16
    static const void *const kTraceDispatch[256] = {TRACE64 TRACE64 TRACE64 TRACE64};
#undef TRACE1
#undef TRACE4
#undef TRACE16
#undef TRACE64
    const void *const *table = traceExecLevel == 3 ? kTraceDispatch : kDispatch;
#define OPCASE(name) case OP_##name: op_##name
/*
 * Fuzz builds ask their budget at every backward jump, so that a loop that
 * invokes no command still ends; other builds compile it away.
 */
#ifdef QEL_FUZZ
#define LOOP_BUDGET_CHECK(offset)                                                              \
    do {                                                                                       \
        if ((offset) < 0 && qelFuzzLoopHook != nullptr && qelFuzzLoopHook(interp) != QEL_OK) { \
            result = QEL_ERROR;                                                                \
            goto checkForCatch;                                                                \
        }                                                                                      \
    } while (0)
#else
#define LOOP_BUDGET_CHECK(offset) ((void)0)
#endif
#define NEXT()                                                                                 \
    do {                                                                                       \
        op = *pc;                                                                              \
        goto *table[op];                                                                       \
    } while (0)

/*
 * The end of a conditional jump whose opcode is `jump` (pc at it): to its
 * target when the truth is the one it jumps on, else past it.
 */
#define CONDITIONAL_JUMP(jump, truth)                                                          \
    do {                                                                                       \
        bool wantTrue = (jump) == OP_jumpTrue1 || (jump) == OP_jumpTrue4;                      \
        bool wide = (jump) == OP_jumpTrue4 || (jump) == OP_jumpFalse4;                         \
        if ((truth) == wantTrue) {                                                             \
            int offset = wide ? QelReadInt4(pc + 1) : static_cast<signed char>(pc[1]);         \
            LOOP_BUDGET_CHECK(offset);                                                         \
            pc += offset;                                                                      \
        } else {                                                                               \
            pc += wide ? 5 : 2;                                                                \
        }                                                                                      \
        NEXT();                                                                                \
    } while (0)

/*
 * The end of a binary instruction that made the number r of its operands
 * a and b.  Each is held by the stack (a at the top, b popped already) or
 * handed over by the instructions before, with no reference of the stack
 * (aHeld, bHeld; a held implies b held or handed over, a handed over
 * implies b handed over); pc at the next instruction.  A conditional jump
 * there tests r at once; a store into a local followed by a pop, when the
 * local's number is held by nothing else, writes r into it; otherwise r
 * takes the place of an unshared operand, or is a new value.
 */
#define FINISH_BINARY(a, aHeld, b, bHeld, r)                                                   \
    do {                                                                                       \
        if (Fusable()) {                                                                       \
            unsigned next_ = *pc;                                                              \
            if (IsConditionalJump(next_)) {                                                    \
                RELEASE_OPERANDS(a, aHeld, b, bHeld);                                          \
                CONDITIONAL_JUMP(next_, Truth(r));                                             \
            }                                                                                  \
            if (next_ == OP_storeScalar1 && pc[2] == OP_pop) {                                 \
                Var *var_ = &iPtr->varFrame->locals[pc[1]];                                    \
                Qel_Obj *old_ = var_->value.obj;                                               \
                if (PlainScalarSlot(var_) && !VarIsUndefined(var_) && old_->refs == 1 &&       \
                    IsNumber(old_)) {                                                          \
                    SetNumber(old_, r);                                                        \
                    RELEASE_OPERANDS(a, aHeld, b, bHeld);                                      \
                    pc += 3;                                                                   \
                    NEXT();                                                                    \
                }                                                                              \
            }                                                                                  \
        }                                                                                      \
        if (!(aHeld)) {                                                                        \
            stack[++top] = NewNumber(r);                                                       \
        } else if (!Qel_IsShared(a)) {                                                         \
            if (bHeld) {                                                                       \
                Release(b);                                                                    \
            }                                                                                  \
            SetNumber(a, r);                                                                   \
        } else if ((bHeld) && !Qel_IsShared(b)) {                                              \
            Release(a);                                                                        \
            SetNumber(b, r);                                                                   \
            stack[top] = b;                                                                    \
        } else {                                                                               \
            if (bHeld) {                                                                       \
                Release(b);                                                                    \
            }                                                                                  \
            Release(a);                                                                        \
            stack[top] = NewNumber(r);                                                         \
        }                                                                                      \
        NEXT();                                                                                \
    } while (0)
#define RELEASE_OPERANDS(a, aHeld, b, bHeld)                                                   \
    do {                                                                                       \
        if (bHeld) {                                                                           \
            Release(b);                                                                        \
        }                                                                                      \
        if (aHeld) {                                                                           \
            --top;                                                                             \
            Release(a);                                                                        \
        }                                                                                      \
    } while (0)

    /* The binary instructions in opcode order, with the general code of each. */
#define BINARY_INSTRUCTIONS(X)                                                                 \
    X(bitor, integerGeneral) X(bitxor, integerGeneral) X(bitand, integerGeneral)               \
    X(eq, compareGeneral) X(neq, compareGeneral) X(lt, compareGeneral) X(gt, compareGeneral)   \
    X(le, compareGeneral) X(ge, compareGeneral) X(lshift, integerGeneral)                      \
    X(rshift, integerGeneral) X(add, arithGeneral) X(sub, arithGeneral)                        \
    X(mult, arithGeneral) X(div, arithGeneral) X(mod, integerGeneral)
#define WITH_OPERAND_ENTRY(name, general) &&withOperand_##name,
#define WITH_OPERANDS_ENTRY(name, general) &&withOperands_##name,
    static const void *const kWithOperand[OP_mod - OP_bitor + 1] = {
        BINARY_INSTRUCTIONS(WITH_OPERAND_ENTRY)};
    static const void *const kWithOperands[OP_mod - OP_bitor + 1] = {
        BINARY_INSTRUCTIONS(WITH_OPERANDS_ENTRY)};
#undef WITH_OPERAND_ENTRY
#undef WITH_OPERANDS_ENTRY
    static_assert(OP_bitor == 42 && OP_mod == 57 && OP_mod - OP_bitor == 15,
                  "the binary instructions are numbered in one run");
    /* The operands handed to a binary instruction (see above): the right
     * one, and the left one when both are. */
    Qel_Obj *operand = nullptr;
    Qel_Obj *leftOperand = nullptr;
    /*
     * The number each binary instruction makes.  Without optimisation (the
     * sanitizer's build) one variable serves them all: a variable of each
     * would take room of its own in the engine's frame, and so on the C
     * stack at every level of nested execution.
     */
#ifdef __OPTIMIZE__
#define BINARY_RESULT(r) Number r
#else
#define BINARY_RESULT(r) (void)0
    Number r;
#endif

/*
 * A load or push of the value `pushed` at pc (an instruction of 2 bytes): when a
 * binary instruction follows, the value goes to it as its right operand
 * without being pushed; when a load of a plain local or a push follows and
 * a binary instruction after that, both values go to it; a store into a
 * plain local and a pop after it assign the value directly.
 */
#define IS_BINARY(opcode)                                                                      \
    (static_cast<unsigned>(opcode) - OP_bitor <= static_cast<unsigned>(OP_mod - OP_bitor))
#define PUSH_OR_HAND_OVER(pushed)                                                              \
    do {                                                                                       \
        Qel_Obj *v_ = (pushed);                                                                \
        unsigned next_ = pc[2];                                                                \
        if (IS_BINARY(next_) && Fusable()) {                                                   \
            operand = v_;                                                                      \
            pc += 2;                                                                           \
            goto *kWithOperand[next_ - OP_bitor];                                              \
        }                                                                                      \
        if ((next_ == OP_loadScalar1 || next_ == OP_push1) && IS_BINARY(pc[4]) && Fusable()) { \
            Qel_Obj *right_;                                                                   \
            if (next_ == OP_push1) {                                                           \
                right_ = code->literals[pc[3]];                                                \
            } else {                                                                           \
                Var *var_ = &iPtr->varFrame->locals[pc[3]];                                    \
                right_ = PlainScalar(var_) ? var_->value.obj : nullptr;                        \
            }                                                                                  \
            if (right_ != nullptr) {                                                           \
                leftOperand = v_;                                                              \
                operand = right_;                                                              \
                pc += 4;                                                                       \
                goto *kWithOperands[pc[0] - OP_bitor];                                         \
            }                                                                                  \
        }                                                                                      \
        if (next_ == OP_storeScalar1 && pc[4] == OP_pop && Fusable()) {                        \
            Var *var_ = &iPtr->varFrame->locals[pc[3]];                                        \
            if (PlainScalarSlot(var_)) {                                                       \
                VarSetDefined(var_);                                                           \
                AssignFromStack(var_, v_, false);                                              \
                pc += 5;                                                                       \
                NEXT();                                                                        \
            }                                                                                  \
        }                                                                                      \
        PUSH(v_);                                                                              \
        pc += 2;                                                                               \
        NEXT();                                                                                \
    } while (0)

    unsigned op;
    for (;;) {
    dispatch:
        if (traceExecLevel == 3) {
            std::printf("%d: %d ", iPtr->depth, top);
            QelPrintInstruction(code, pc);
            std::fflush(stdout);
        }
        op = *pc;
        if (op > OP_LAST) {
            goto badOpcode;
        }
        goto *kDispatch[op];
        switch (op) {
        OPCASE(done): {
            Qel_Obj *v = POP();
            Qel_SetObjResult(interp, v);
            QelDecrRefCount(v);
            if (top != initialTop) {
                std::fprintf(stderr,
                             "\nQelExecuteByteCode: done instruction at pc %u: stack top %d != "
                             "entry stack top %d\n",
                             static_cast<unsigned>(pc - code->code), top, initialTop);
                std::fprintf(stderr, "  Source: ");
                QelPrintSource(stderr, code->sourceText, 150);
                panic("QelExecuteByteCode execution failure: end stack top != start stack top");
            }
            goto leave;
        }

        OPCASE(push1):
            if (pc[2] == OP_jump1 && Fusable()) {
                /* The value of a branch (the 0 or 1 of && and ||): pushed,
                 * and on at once to where the jump after it goes, where
                 * the next operator's test of a copy of it is mostly done
                 * too (as dup does it). */
                Qel_Obj *v = code->literals[pc[1]];
                PUSH(v);
                int offset = static_cast<signed char>(pc[3]);
                LOOP_BUDGET_CHECK(offset);
                pc += 2 + offset;
                if (pc[0] == OP_dup && IsConditionalJump(pc[1]) && v->type == &qelIntType) {
                    unsigned jump = *++pc;
                    CONDITIONAL_JUMP(jump, v->rep.asLong != 0);
                }
                NEXT();
            }
            PUSH_OR_HAND_OVER(code->literals[pc[1]]);
        OPCASE(push4):
            PUSH(code->literals[QelReadUint4(pc + 1)]);
            pc += 5;
            NEXT();

        OPCASE(pop): {
            Qel_Obj *v = POP();
            QelDecrRefCount(v);
            pc += 1;
            NEXT();
        }
        OPCASE(dup): {
            Qel_Obj *v = TOP();
            if (IsConditionalJump(pc[1]) &&
                (v->type == &qelIntType || v->type == &qelDoubleType) && Fusable()) {
                /* The jump of a short-circuit operator tests the copy and
                 * pops it: a number is tested as it stands, with no copy
                 * made and freed.  Other values take both steps, so that
                 * only the copy is converted by the test. */
                bool truth = v->type == &qelIntType ? v->rep.asLong != 0 : v->rep.asDouble != 0.0;
                unsigned jump = *++pc;
                CONDITIONAL_JUMP(jump, truth);
            }
            PUSH(Qel_DuplicateObj(v));
            pc += 1;
            NEXT();
        }

        OPCASE(concat1): {
            int n = pc[1];
            long total = 0;
            for (int i = top - n + 1; i <= top; ++i) {
                total += QelTextLengthOf(stack[i]);
            }
            if (total > INT32_MAX - 1) {
                Qel_ResetResult(interp);
                Qel_AppendResult(interp, "string too long to concatenate", nullptr);
                result = QEL_ERROR;
                goto checkForCatch;
            }
            Qel_Obj *joined = QelNewEmptyObj();
            if (total > 0) {
                char *d = Qel_Alloc(static_cast<unsigned>(total) + 1);
                joined->text = d;
                joined->textLen = static_cast<int>(total);
                for (int i = top - n + 1; i <= top; ++i) {
                    /* Pieces are mostly a few bytes: a loop copies those
                     * for less than a call. */
                    const char *from = stack[i]->text;
                    int length = stack[i]->textLen;
                    if (length <= 16) {
                        for (int j = 0; j < length; ++j) {
                            d[j] = from[j];
                        }
                    } else {
                        std::memcpy(d, from, static_cast<size_t>(length));
                    }
                    d += length;
                }
                *d = '\0';
            }
            for (int i = 0; i < n; ++i) {
                Qel_Obj *v = POP();
                QelDecrRefCount(v);
            }
            PUSH(joined);
            pc += 2;
            NEXT();
        }

        OPCASE(invokeStk1):
        OPCASE(invokeStk4): {
            int objc = op == OP_invokeStk1 ? pc[1] : static_cast<int>(QelReadUint4(pc + 1));
            int instLength = op == OP_invokeStk1 ? 2 : 5;
            if (iPtr->statusFlags & INTERP_DELETED) {
                QelSetDeletedInterpError(interp);
                result = QEL_ERROR;
                goto checkForCatch;
            }
            Qel_Obj **objv = &stack[top - objc + 1];
            Command *cmd = CommandOfWord(interp, objv[0]);
            if (cmd == nullptr) {
                cmd = reinterpret_cast<Command *>(
                    Qel_FindCommand(interp, "unknown", nullptr, QEL_GLOBAL_SCOPE));
                if (cmd == nullptr) {
                    Qel_ResetResult(interp);
                    Qel_AppendResult(interp, "invalid command name \"",
                                     Qel_GetStringFromObj(objv[0], nullptr), "\"", nullptr);
                    result = QEL_ERROR;
                    goto checkForCatch;
                }
                for (int i = top; i >= top - objc + 1; --i) {
                    stack[i + 1] = stack[i];
                }
                Qel_Obj *word = Qel_NewStringObj("unknown", 7);
                Qel_IncrRefCount(word);
                stack[top - objc + 1] = word;
                ++top;
                ++objc;
                objv = &stack[top - objc + 1];
            }
            if (iPtr->cmdTraces != nullptr) {
                SAVE_STACK();
                CallCommandTraces(iPtr, cmd, pc, code, objc, objv);
                RELOAD_STACK();
                objv = &stack[top - objc + 1];
            }
            if (traceExecLevel > 1) {
                std::printf("%d: (%u) invoking ", iPtr->depth,
                            static_cast<unsigned>(pc - code->code));
                for (int i = 0; i < objc; ++i) {
                    QelPrintSource(stdout, Qel_GetStringFromObj(objv[i], nullptr), 15);
                    std::printf(" ");
                }
                std::printf("\n");
                std::fflush(stdout);
            }
            iPtr->commandCount++;
            SAVE_STACK();
            if (cmd->objectProc == Qel_ReturnObjCmd && objc == 2 &&
                iPtr->retErrorInfo == nullptr && iPtr->retErrorCode == nullptr) {
                /* "return value", the end of most procedure bodies, done
                 * here as the command does it: the reset of the result
                 * before a command is part of setting it. */
                iPtr->statusFlags &= ~(ERR_IN_PROGRESS | ERR_ALREADY_LOGGED | ERROR_CODE_SET);
                Qel_SetObjResult(interp, objv[1]);
                iPtr->retCode = QEL_OK;
                result = QEL_RETURN;
                if (code->rangeCount == 0 && !QelAsyncMarked()) {
                    /* No range can catch the code: the words go with the
                     * rest of the stack as the code is left. */
                    RELOAD_STACK();
                    goto abnormalReturn;
                }
            } else {
                Qel_ResetResult(interp);
                result = cmd->objectProc(cmd->objectData, interp, objc, objv);
            }
            if (QelAsyncMarked()) {
                result = Qel_AsyncInvoke(interp, result);
            }
            RELOAD_STACK();
            if (iPtr->resultText[0] != '\0') {
                Qel_GetObjResult(interp);
            }
            for (int i = 0; i < objc; ++i) {
                Qel_Obj *v = POP();
                QelDecrRefCount(v);
            }
            if (result == QEL_OK) {
                PUSH(iPtr->resultObj);
                pc += instLength;
                NEXT();
            }
            if (result == QEL_BREAK || result == QEL_CONTINUE) {
                goto processBreakContinue;
            }
            goto checkForCatch;
        }

        OPCASE(evalStk): {
            Qel_Obj *script = POP();
            SAVE_STACK();
            result = Qel_EvalObj(interp, script);
            RELOAD_STACK();
            QelDecrRefCount(script);
            if (result == QEL_OK) {
                PUSH(Qel_GetObjResult(interp));
                pc += 1;
                NEXT();
            }
            if (result == QEL_BREAK || result == QEL_CONTINUE) {
                goto processBreakContinue;
            }
            goto checkForCatch;
        }

        OPCASE(loadScalar1): {
            /* The commonest instruction: a plain local by its one-byte
             * index, with nothing to decode. */
            Var *var = &iPtr->varFrame->locals[pc[1]];
            if (PlainScalar(var)) {
                PUSH_OR_HAND_OVER(var->value.obj);
            }
            goto loadScalarGeneral;
        }
        OPCASE(loadScalar4):
        loadScalarGeneral: {
            int index = op == OP_loadScalar1 ? pc[1] : static_cast<int>(QelReadUint4(pc + 1));
            int length = op == OP_loadScalar1 ? 2 : 5;
            Var *var = &iPtr->varFrame->locals[index];
            if (PlainScalar(var)) {
                PUSH(var->value.obj);
                pc += length;
                NEXT();
            }
            SAVE_STACK();
            Qel_Obj *v = QelGetIndexedScalar(interp, index, true);
            RELOAD_STACK();
            if (v == nullptr) {
                result = QEL_ERROR;
                goto checkForCatch;
            }
            PUSH(v);
            pc += length;
            NEXT();
        }
        OPCASE(loadScalarStk):
        OPCASE(loadStk): {
            Qel_Obj *name = TOP();
            SAVE_STACK();
            Qel_Obj *v = Qel_ObjGetVar2(interp, name, nullptr,
                                        QEL_ERROR_MESSAGE | (op == OP_loadStk ? QEL_SPLIT_NAME : 0));
            RELOAD_STACK();
            if (v == nullptr) {
                result = QEL_ERROR;
                goto checkForCatch;
            }
            Qel_IncrRefCount(v);
            stack[top] = v;
            QelDecrRefCount(name);
            pc += 1;
            NEXT();
        }
        OPCASE(loadArray1): {
            /* An element of a plain local array named by an integer
             * without a text, found by number, plain and defined: read as
             * the variable layer's fast path reads it. */
            Var *array = &iPtr->varFrame->locals[pc[1]];
            Qel_Obj *element = TOP();
            if (PlainArraySlot(array) && element->text == nullptr && element->type == &qelIntType) {
                Var *el = QelNumberedElementOfInt(array->value.table, element);
                if (el != nullptr && PlainElementRecord(el) && !VarIsUndefined(el)) {
                    Qel_Obj *v = el->value.obj;
                    Qel_IncrRefCount(v);
                    stack[top] = v;
                    QelDecrRefCount(element);
                    pc += 2;
                    NEXT();
                }
            }
            goto loadArrayGeneral;
        }
        OPCASE(loadArray4):
        loadArrayGeneral: {
            int index = op == OP_loadArray1 ? pc[1] : static_cast<int>(QelReadUint4(pc + 1));
            Qel_Obj *element = TOP();
            SAVE_STACK();
            Qel_Obj *v = QelGetElementOfIndexedArray(interp, index, element, true);
            RELOAD_STACK();
            if (v == nullptr) {
                result = QEL_ERROR;
                goto checkForCatch;
            }
            Qel_IncrRefCount(v);
            stack[top] = v;
            QelDecrRefCount(element);
            pc += op == OP_loadArray1 ? 2 : 5;
            NEXT();
        }
        OPCASE(loadArrayStk): {
            Qel_Obj *element = stack[top];
            Qel_Obj *name = stack[top - 1];
            SAVE_STACK();
            Qel_Obj *v = Qel_ObjGetVar2(interp, name, element, QEL_ERROR_MESSAGE);
            RELOAD_STACK();
            if (v == nullptr) {
                result = QEL_ERROR;
                goto checkForCatch;
            }
            Qel_IncrRefCount(v);
            top -= 1;
            stack[top] = v;
            QelDecrRefCount(element);
            QelDecrRefCount(name);
            pc += 1;
            NEXT();
        }

        OPCASE(storeScalar1):
        OPCASE(storeScalar4): {
            int index = op == OP_storeScalar1 ? pc[1] : static_cast<int>(QelReadUint4(pc + 1));
            int length = op == OP_storeScalar1 ? 2 : 5;
            Qel_Obj *value = TOP();
            Var *var = &iPtr->varFrame->locals[index];
            if (PlainScalarSlot(var)) {
                /* The assignment of the variable layer's fast path, done
                 * here.  When a pop follows (a set whose result is not
                 * used), the stack's reference moves to the variable. */
                VarSetDefined(var);
                if (pc[length] == OP_pop && Fusable()) {
                    AssignFromStack(var, value, true);
                    --top;
                    pc += length + 1;
                    NEXT();
                }
                AssignFromStack(var, value, false);
                pc += length;
                NEXT();
            }
            SAVE_STACK();
            Qel_Obj *v = QelSetIndexedScalar(interp, index, value, true);
            RELOAD_STACK();
            if (v == nullptr) {
                result = QEL_ERROR;
                goto checkForCatch;
            }
            if (v != value) {
                Qel_IncrRefCount(v);
                stack[top] = v;
                QelDecrRefCount(value);
            }
            pc += length;
            NEXT();
        }
        OPCASE(storeScalarStk):
        OPCASE(storeStk): {
            Qel_Obj *value = stack[top];
            Qel_Obj *name = stack[top - 1];
            SAVE_STACK();
            Qel_Obj *v = Qel_ObjSetVar2(interp, name, nullptr, value,
                                        QEL_ERROR_MESSAGE | (op == OP_storeStk ? QEL_SPLIT_NAME : 0));
            RELOAD_STACK();
            if (v == nullptr) {
                result = QEL_ERROR;
                goto checkForCatch;
            }
            Qel_IncrRefCount(v);
            top -= 1;
            stack[top] = v;
            QelDecrRefCount(value);
            QelDecrRefCount(name);
            pc += 1;
            NEXT();
        }
        OPCASE(storeArray1): {
            /* The same for an assignment; the value's reference on the
             * stack becomes the result's, or the element's when a pop
             * follows. */
            Var *array = &iPtr->varFrame->locals[pc[1]];
            Qel_Obj *value = stack[top];
            Qel_Obj *element = stack[top - 1];
            if (PlainArraySlot(array) && element->text == nullptr && element->type == &qelIntType) {
                Var *el = QelNumberedElementOfInt(array->value.table, element);
                if (el != nullptr && PlainElementRecord(el)) {
                    VarSetScalar(el);
                    VarSetDefined(el);
                    QelDecrRefCount(element);
                    if (pc[2] == OP_pop && Fusable()) {
                        AssignFromStack(el, value, true);
                        top -= 2;
                        pc += 3;
                        NEXT();
                    }
                    AssignFromStack(el, value, false);
                    top -= 1;
                    stack[top] = value;
                    pc += 2;
                    NEXT();
                }
            }
            goto storeArrayGeneral;
        }
        OPCASE(storeArray4):
        storeArrayGeneral: {
            int index = op == OP_storeArray1 ? pc[1] : static_cast<int>(QelReadUint4(pc + 1));
            Qel_Obj *value = stack[top];
            Qel_Obj *element = stack[top - 1];
            SAVE_STACK();
            Qel_Obj *v = QelSetElementOfIndexedArray(interp, index, element, value, true);
            RELOAD_STACK();
            if (v == nullptr) {
                result = QEL_ERROR;
                goto checkForCatch;
            }
            Qel_IncrRefCount(v);
            top -= 1;
            stack[top] = v;
            QelDecrRefCount(value);
            QelDecrRefCount(element);
            pc += op == OP_storeArray1 ? 2 : 5;
            NEXT();
        }
        OPCASE(storeArrayStk): {
            Qel_Obj *value = stack[top];
            Qel_Obj *element = stack[top - 1];
            Qel_Obj *name = stack[top - 2];
            SAVE_STACK();
            Qel_Obj *v = Qel_ObjSetVar2(interp, name, element, value, QEL_ERROR_MESSAGE);
            RELOAD_STACK();
            if (v == nullptr) {
                result = QEL_ERROR;
                goto checkForCatch;
            }
            Qel_IncrRefCount(v);
            top -= 2;
            stack[top] = v;
            QelDecrRefCount(value);
            QelDecrRefCount(element);
            QelDecrRefCount(name);
            pc += 1;
            NEXT();
        }

        OPCASE(incrScalar1):
        OPCASE(incrScalar1Imm): {
            /*
             * incr of a local holding an int without a string form to
             * rebuild: the number is changed in place when only the
             * variable holds the value, else the variable gets a new int.
             * That is what the general path does (copy a shared value,
             * add, store), without its copy of the text.
             */
            Var *var = &iPtr->varFrame->locals[pc[1]];
            bool immediate = op == OP_incrScalar1Imm;
            Qel_Obj *incr = immediate ? nullptr : stack[top];
            if (PlainScalarSlot(var) && !VarIsUndefined(var) &&
                var->value.obj->type == &qelIntType &&
                (immediate || incr->type == &qelIntType)) {
                Qel_Obj *v = var->value.obj;
                int32_t increment = immediate ? static_cast<signed char>(pc[2]) : incr->rep.asLong;
                int length = immediate ? 3 : 2;
                if (!immediate) {
                    --top;
                    QelDecrRefCount(incr);
                }
                int32_t n = Wrap(static_cast<int64_t>(v->rep.asLong) + increment);
                if (v->refs == 1) {
                    QelFreeText(v);
                    v->rep.asLong = n;
                } else {
                    --v->refs; /* still held elsewhere */
                    v = Qel_NewIntObj(n);
                    v->refs = 1;
                    var->value.obj = v;
                }
                if (pc[length] == OP_pop && Fusable()) {
                    pc += length + 1;
                    if (*pc == OP_jump1) {
                        /* The end of a loop body or next script: back
                         * to the test at once. */
                        int offset = static_cast<signed char>(pc[1]);
                        LOOP_BUDGET_CHECK(offset);
                        pc += offset;
                    }
                    NEXT();
                }
                PUSH(v);
                pc += length;
                NEXT();
            }
            goto incrGeneral;
        }
        OPCASE(incrScalarStk):
        OPCASE(incrStk):
        OPCASE(incrArray1):
        OPCASE(incrArrayStk):
        incrGeneral:
        OPCASE(incrScalarStkImm):
        OPCASE(incrArray1Imm):
        OPCASE(incrArrayStkImm):
        OPCASE(incrStkImm): {
            bool immediate = op >= OP_incrScalar1Imm;
            long increment;
            int instLength;
            int popped = 0; /* stack items used below the new value */
            if (immediate) {
                bool hasIndex = op == OP_incrScalar1Imm || op == OP_incrArray1Imm;
                increment = static_cast<signed char>(pc[hasIndex ? 2 : 1]);
                instLength = hasIndex ? 3 : 2;
            } else {
                instLength = (op == OP_incrScalar1 || op == OP_incrArray1) ? 2 : 1;
                Qel_Obj *incr = stack[top];
                long n;
                if (Qel_GetLongFromObj(interp, incr, &n) != QEL_OK) {
                    /* The same context line as the incr command's. */
                    Qel_AddErrorInfo(interp, "\n    (reading increment)");
                    result = QEL_ERROR;
                    goto checkForCatch;
                }
                increment = n;
                popped = 1;
            }
            Qel_Obj *v;
            int names = 0;
            SAVE_STACK();
            switch (op) {
            case OP_incrScalar1:
            case OP_incrScalar1Imm:
                v = QelIncrIndexedScalar(interp, pc[1], increment);
                break;
            case OP_incrArray1:
            case OP_incrArray1Imm:
                v = QelIncrElementOfIndexedArray(interp, pc[1], stack[top - popped], increment);
                names = 1;
                break;
            case OP_incrScalarStk:
            case OP_incrScalarStkImm:
                v = QelIncrVar2(interp, stack[top - popped], nullptr, increment, false);
                names = 1;
                break;
            case OP_incrStk:
            case OP_incrStkImm:
                v = QelIncrVar2(interp, stack[top - popped], nullptr, increment, true);
                names = 1;
                break;
            default: /* incrArrayStk, incrArrayStkImm */
                v = QelIncrVar2(interp, stack[top - popped - 1], stack[top - popped], increment,
                                false);
                names = 2;
                break;
            }
            RELOAD_STACK();
            if (v == nullptr) {
                result = QEL_ERROR;
                goto checkForCatch;
            }
            for (int i = 0; i < popped + names; ++i) {
                Qel_Obj *old = POP();
                QelDecrRefCount(old);
            }
            PUSH(v);
            pc += instLength;
            NEXT();
        }

        OPCASE(jump1):
        OPCASE(jump4): {
            int offset = op == OP_jump1 ? static_cast<signed char>(pc[1]) : QelReadInt4(pc + 1);
            LOOP_BUDGET_CHECK(offset);
            pc += offset;
            NEXT();
        }

        OPCASE(jumpTrue1):
        OPCASE(jumpTrue4):
        OPCASE(jumpFalse1):
        OPCASE(jumpFalse4): {
            Qel_Obj *v = stack[top];
            int truth;
            if (v->type == &qelIntType) {
                truth = v->rep.asLong != 0;
            } else if (v->type == &qelDoubleType) {
                truth = v->rep.asDouble != 0.0;
            } else if (Qel_GetBooleanFromObj(interp, v, &truth) != QEL_OK) {
                result = QEL_ERROR;
                goto checkForCatch;
            }
            --top;
            Release(v);
            CONDITIONAL_JUMP(op, truth != 0);
        }

        OPCASE(lor):
        OPCASE(land): {
            Qel_Obj *b = stack[top];
            Qel_Obj *a = stack[top - 1];
            int va, vb;
            if (!LogicalValue(a, &va)) {
                OperandTypeError(interp, static_cast<int>(op), a);
                result = QEL_ERROR;
                goto checkForCatch;
            }
            if (!LogicalValue(b, &vb)) {
                OperandTypeError(interp, static_cast<int>(op), b);
                result = QEL_ERROR;
                goto checkForCatch;
            }
            int r = op == OP_lor ? (va || vb) : (va && vb);
            top -= 2;
            if (IsConditionalJump(pc[1]) && Fusable()) {
                /* The jump at the end of the operator's code: it tests the
                 * truth at once, with no value made for it. */
                Release(b);
                Release(a);
                unsigned jump = *++pc;
                CONDITIONAL_JUMP(jump, r != 0);
            }
            if (!Qel_IsShared(a)) {
                QelDecrRefCount(b);
                SetIntInPlace(a, r);
                ++top;
            } else if (!Qel_IsShared(b)) {
                /* The left side is mostly the shared literal 0 or 1 of the
                 * short-circuit code; the right one a fresh result. */
                QelDecrRefCount(a);
                SetIntInPlace(b, r);
                stack[++top] = b;
            } else {
                QelDecrRefCount(b);
                QelDecrRefCount(a);
                PUSH(Qel_NewIntObj(r));
            }
            pc += 1;
            NEXT();
        }

        /*
         * The binary instructions, each with its own code for operands
         * that are numbers already, and a second entry for a right operand
         * that the instruction before (a load of a local or a push of a
         * literal) hands over without pushing it.  Any other case, errors
         * included, goes to the general code of its family with the
         * operands on the stack as the instructions left them.
         */
#define BINARY_INSTRUCTION(name, general)                                                      \
        OPCASE(name): {                                                                        \
            BINARY_RESULT(r);                                                                  \
            Qel_Obj *a = stack[top - 1];                                                       \
            Qel_Obj *b = stack[top];                                                           \
            if (!NumericBinary<OP_##name>(a, b, &r)) {                                         \
                goto general;                                                                  \
            }                                                                                  \
            --top;                                                                             \
            pc += 1;                                                                           \
            FINISH_BINARY(a, true, b, true, r);                                                \
        }                                                                                      \
        withOperand_##name: {                                                                  \
            BINARY_RESULT(r);                                                                  \
            Qel_Obj *a = stack[top];                                                           \
            if (!NumericBinary<OP_##name>(a, operand, &r)) {                                   \
                PUSH(operand);                                                                 \
                op = OP_##name;                                                                \
                goto general;                                                                  \
            }                                                                                  \
            pc += 1;                                                                           \
            FINISH_BINARY(a, true, operand, false, r);                                         \
        }                                                                                      \
        withOperands_##name: {                                                                 \
            BINARY_RESULT(r);                                                                  \
            if (!NumericBinary<OP_##name>(leftOperand, operand, &r)) {                         \
                PUSH(leftOperand);                                                             \
                PUSH(operand);                                                                 \
                op = OP_##name;                                                                \
                goto general;                                                                  \
            }                                                                                  \
            pc += 1;                                                                           \
            FINISH_BINARY(leftOperand, false, operand, false, r);                              \
        }
        BINARY_INSTRUCTIONS(BINARY_INSTRUCTION)
#undef BINARY_INSTRUCTION

        integerGeneral: {
            Qel_Obj *b = stack[top];
            Qel_Obj *a = stack[top - 1];
            int32_t ia, ib;
            if (!ToInteger(a, &ia)) {
                OperandTypeError(interp, static_cast<int>(op), a);
                result = QEL_ERROR;
                goto checkForCatch;
            }
            if (!ToInteger(b, &ib)) {
                OperandTypeError(interp, static_cast<int>(op), b);
                result = QEL_ERROR;
                goto checkForCatch;
            }
            int32_t r;
            switch (op) {
            case OP_bitor: r = ia | ib; break;
            case OP_bitxor: r = ia ^ ib; break;
            case OP_bitand: r = ia & ib; break;
            case OP_lshift: r = Wrap(static_cast<int64_t>(static_cast<uint32_t>(ia) << (ib & 31))); break;
            case OP_rshift: r = ia >> (ib & 31); break;
            default:
                if (ib == 0) {
                    DivideByZero(interp);
                    result = QEL_ERROR;
                    goto checkForCatch;
                }
                r = FloorMod(ia, ib);
                break;
            }
            top -= 2;
            QelDecrRefCount(b);
            if (Qel_IsShared(a)) {
                QelDecrRefCount(a);
                PUSH(Qel_NewIntObj(r));
            } else {
                SetIntInPlace(a, r);
                ++top;
            }
            pc += 1;
            NEXT();
        }

        compareGeneral: {
            Qel_Obj *b = stack[top];
            Qel_Obj *a = stack[top - 1];
            int cmp;
            if (a->type == &qelIntType && b->type == &qelIntType) {
                cmp = a->rep.asLong < b->rep.asLong ? -1 : a->rep.asLong > b->rep.asLong ? 1 : 0;
            } else if (!(ToNumeric(a) && ToNumeric(b))) {
                cmp = std::strcmp(Qel_GetStringFromObj(a, nullptr), Qel_GetStringFromObj(b, nullptr));
                cmp = cmp < 0 ? -1 : cmp > 0 ? 1 : 0;
            } else if (a->type == &qelIntType && b->type == &qelIntType) {
                cmp = a->rep.asLong < b->rep.asLong ? -1 : a->rep.asLong > b->rep.asLong ? 1 : 0;
            } else {
                double da = AsDouble(a), db = AsDouble(b);
                cmp = da < db ? -1 : da > db ? 1 : (da == db ? 0 : 2);
            }
            int r;
            switch (op) {
            case OP_eq: r = cmp == 0; break;
            case OP_neq: r = cmp != 0; break;
            case OP_lt: r = cmp == -1; break;
            case OP_gt: r = cmp == 1; break;
            case OP_le: r = cmp == -1 || cmp == 0; break;
            default: r = cmp == 1 || cmp == 0; break;
            }
            if (IsConditionalJump(pc[1]) && Fusable()) {
                /* The conditional jump after it tests the result at once:
                 * no value is made for it to test and pop. */
                top -= 2;
                QelDecrRefCount(b);
                QelDecrRefCount(a);
                unsigned jump = *++pc;
                CONDITIONAL_JUMP(jump, r != 0);
            }
            top -= 2;
            QelDecrRefCount(b);
            if (Qel_IsShared(a)) {
                QelDecrRefCount(a);
                PUSH(Qel_NewIntObj(r));
            } else {
                SetIntInPlace(a, r);
                ++top;
            }
            pc += 1;
            NEXT();
        }

        arithGeneral: {
            Qel_Obj *b = stack[top];
            Qel_Obj *a = stack[top - 1];
            if (!ToNumeric(a)) {
                OperandTypeError(interp, static_cast<int>(op), a);
                result = QEL_ERROR;
                goto checkForCatch;
            }
            if (!ToNumeric(b)) {
                OperandTypeError(interp, static_cast<int>(op), b);
                result = QEL_ERROR;
                goto checkForCatch;
            }
            bool isDouble = false;
            int32_t ir = 0;
            double dr = 0;
            if (a->type == &qelIntType && b->type == &qelIntType) {
                int32_t ia = a->rep.asLong, ib = b->rep.asLong;
                switch (op) {
                case OP_add: ir = Wrap(static_cast<int64_t>(ia) + ib); break;
                case OP_sub: ir = Wrap(static_cast<int64_t>(ia) - ib); break;
                case OP_mult: ir = Wrap(static_cast<int64_t>(ia) * ib); break;
                default:
                    if (ib == 0) {
                        DivideByZero(interp);
                        result = QEL_ERROR;
                        goto checkForCatch;
                    }
                    ir = FloorDiv(ia, ib);
                    break;
                }
            } else {
                isDouble = true;
                double da = AsDouble(a), db = AsDouble(b);
                switch (op) {
                case OP_add: dr = da + db; break;
                case OP_sub: dr = da - db; break;
                case OP_mult: dr = da * db; break;
                default:
                    if (db == 0.0) {
                        DivideByZero(interp);
                        result = QEL_ERROR;
                        goto checkForCatch;
                    }
                    dr = da / db;
                    break;
                }
                if (DoubleOutOfRange(dr)) {
                    errno = 0;
                    QelExprFloatError(interp, dr);
                    result = QEL_ERROR;
                    goto checkForCatch;
                }
            }
            top -= 2;
            QelDecrRefCount(b);
            if (Qel_IsShared(a)) {
                QelDecrRefCount(a);
                PUSH(isDouble ? QelNewDouble(dr) : QelNewInt(ir));
            } else {
                if (isDouble) {
                    SetDoubleInPlace(a, dr);
                } else {
                    SetIntInPlace(a, ir);
                }
                ++top;
            }
            pc += 1;
            NEXT();
        }

        OPCASE(uplus):
        OPCASE(uminus):
        OPCASE(not):
        OPCASE(bitnot): {
            Qel_Obj *v = stack[top];
            Qel_Obj *r = nullptr;
            if (op == OP_bitnot) {
                int32_t n;
                if (!ToInteger(v, &n)) {
                    OperandTypeError(interp, static_cast<int>(op), v);
                    result = QEL_ERROR;
                    goto checkForCatch;
                }
                r = Qel_NewIntObj(~n);
            } else {
                if (!ToNumeric(v)) {
                    OperandTypeError(interp, static_cast<int>(op), v);
                    result = QEL_ERROR;
                    goto checkForCatch;
                }
                if (op == OP_uplus) {
                    pc += 1;
                    NEXT();
                }
                if (op == OP_uminus) {
                    r = v->type == &qelIntType ? Qel_NewIntObj(Wrap(-static_cast<int64_t>(v->rep.asLong)))
                                               : Qel_NewDoubleObj(-v->rep.asDouble);
                } else {
                    bool zero = v->type == &qelIntType ? v->rep.asLong == 0 : v->rep.asDouble == 0.0;
                    r = Qel_NewIntObj(zero ? 1 : 0);
                }
            }
            if (!Qel_IsShared(v)) {
                /* Reuse the operand's record for the result. */
                if (r->type == &qelIntType) {
                    Qel_SetIntObj(v, r->rep.asLong);
                } else {
                    Qel_SetDoubleObj(v, r->rep.asDouble);
                }
                Qel_IncrRefCount(r);
                QelDecrRefCount(r);
            } else {
                --top;
                QelDecrRefCount(v);
                PUSH(r);
            }
            pc += 1;
            NEXT();
        }

        OPCASE(exprStk): {
            Qel_Obj *expr = stack[top];
            Qel_Obj *value;
            Qel_ResetResult(interp);
            SAVE_STACK();
            result = Qel_ExprObj(interp, expr, &value);
            RELOAD_STACK();
            if (result != QEL_OK) {
                goto checkForCatch;
            }
            stack[top] = value; /* the reference Qel_ExprObj gave */
            QelDecrRefCount(expr);
            pc += 1;
            NEXT();
        }

        OPCASE(callBuiltinFunc1):
        OPCASE(callFunc1): {
            /* A built-in function by its index, or any function by the
             * name that heads the argc words on the stack. */
            bool builtin = op == OP_callBuiltinFunc1;
            int argc = builtin ? QelBuiltinFuncArgCount(pc[1]) : pc[1];
            Qel_Obj **args = &stack[top - argc + 1];
            SAVE_STACK();
            Qel_Obj *value = builtin ? QelCallBuiltinFunc(interp, pc[1], args)
                                     : QelCallMathFunc(interp, argc, args);
            RELOAD_STACK();
            if (value == nullptr) {
                result = QEL_ERROR;
                goto checkForCatch;
            }
            for (int i = 0; i < argc; ++i) {
                Qel_Obj *v = POP();
                QelDecrRefCount(v);
            }
            PUSH(value);
            pc += 2;
            NEXT();
        }

        OPCASE(tryCvtToNumeric): {
            Qel_Obj *v = stack[top];
            if (v->type == &qelIntType && IsConditionalJump(pc[1]) && Fusable()) {
                /* An integer tested by the jump after it: its canonical
                 * form would only be made to be popped at once. */
                bool truth = v->rep.asLong != 0;
                --top;
                QelDecrRefCount(v);
                unsigned jump = *++pc;
                CONDITIONAL_JUMP(jump, truth);
            }
            if (v->type != &qelIntType && v->type != &qelDoubleType && ToNumeric(v)) {
                /* a numeric text: fall through to canonicalise */
            } else if (v->type != &qelIntType && v->type != &qelDoubleType) {
                pc += 1;
                NEXT();
            }
            if (v->type == &qelDoubleType && DoubleOutOfRange(v->rep.asDouble)) {
                errno = 0;
                QelExprFloatError(interp, v->rep.asDouble);
                result = QEL_ERROR;
                goto checkForCatch;
            }
            if (v->text != nullptr) {
                if (!Qel_IsShared(v)) {
                    Qel_InvalidateStringRep(v);
                } else {
                    Qel_Obj *n = v->type == &qelIntType ? Qel_NewIntObj(v->rep.asLong)
                                                        : Qel_NewDoubleObj(v->rep.asDouble);
                    --top;
                    QelDecrRefCount(v);
                    PUSH(n);
                }
            }
            pc += 1;
            NEXT();
        }

        OPCASE(break):
            Qel_ResetResult(interp);
            result = QEL_BREAK;
            goto processBreakContinue;
        OPCASE(continue):
            Qel_ResetResult(interp);
            result = QEL_CONTINUE;
            goto processBreakContinue;

        OPCASE(foreach_start4): {
            auto *info = static_cast<ForeachInfo *>(code->auxItems[QelReadUint4(pc + 1)].clientData);
            Var *counter = &iPtr->varFrame->locals[info->loopCtTemp];
            Qel_Obj *old = counter->value.obj;
            counter->value.obj = Qel_NewIntObj(-1);
            Qel_IncrRefCount(counter->value.obj);
            if (old != nullptr) {
                QelDecrRefCount(old);
            }
            VarSetScalar(counter);
            VarSetDefined(counter);
            pc += 5;
            NEXT();
        }
        OPCASE(foreach_step4): {
            auto *info = static_cast<ForeachInfo *>(code->auxItems[QelReadUint4(pc + 1)].clientData);
            Var *locals = iPtr->varFrame->locals;
            Var *counter = &locals[info->loopCtTemp];
            int k = counter->value.obj->rep.asLong + 1;
            if (Qel_IsShared(counter->value.obj)) {
                QelDecrRefCount(counter->value.obj);
                counter->value.obj = Qel_NewIntObj(k);
                Qel_IncrRefCount(counter->value.obj);
            } else {
                SetIntInPlace(counter->value.obj, k);
            }
            bool more = false;
            for (int i = 0; i < info->numLists; ++i) {
                Qel_Obj *list = locals[info->firstValueTemp + i].value.obj;
                int length;
                if (Qel_ListObjLength(interp, list, &length) != QEL_OK) {
                    result = QEL_ERROR;
                    goto checkForCatch;
                }
                if (static_cast<long>(info->varLists[i]->numVars) * k < length) {
                    more = true;
                }
            }
            if (more) {
                for (int i = 0; i < info->numLists; ++i) {
                    ForeachVarList *vars = info->varLists[i];
                    Qel_Obj *list = locals[info->firstValueTemp + i].value.obj;
                    Qel_IncrRefCount(list);
                    int count;
                    Qel_Obj **elements;
                    Qel_ListObjGetElements(interp, list, &count, &elements);
                    for (int j = 0; j < vars->numVars; ++j) {
                        long at = static_cast<long>(vars->numVars) * k + j;
                        Qel_Obj *value = at < count ? elements[at] : QelNewEmptyObj();
                        Qel_IncrRefCount(value);
                        SAVE_STACK();
                        Qel_Obj *set = QelSetIndexedScalar(interp, vars->varIndexes[j], value, true);
                        RELOAD_STACK();
                        QelDecrRefCount(value);
                        if (set == nullptr) {
                            /* The message of the foreach command. */
                            const char *name = VarLocalName(&iPtr->varFrame->locals[vars->varIndexes[j]]);
                            Qel_ResetResult(interp);
                            Qel_AppendResult(interp, "couldn't set loop variable: \"",
                                             name != nullptr ? name : "", "\"", nullptr);
                            QelDecrRefCount(list);
                            result = QEL_ERROR;
                            goto checkForCatch;
                        }
                        /* the list may have changed: read its elements again */
                        Qel_ListObjGetElements(interp, list, &count, &elements);
                        locals = iPtr->varFrame->locals;
                    }
                    QelDecrRefCount(list);
                }
            }
            if (IsConditionalJump(pc[5]) && Fusable()) {
                /* The conditional jump after the step tests its answer at
                 * once: no value is made for it to test and pop. */
                pc += 5;
                unsigned jump = *pc;
                CONDITIONAL_JUMP(jump, more);
            }
            PUSH(Qel_NewIntObj(more ? 1 : 0));
            pc += 5;
            NEXT();
        }

        OPCASE(beginCatch4):
            catchStack[++catchTop] = top;
            pc += 5;
            NEXT();
        OPCASE(endCatch):
            --catchTop;
            result = QEL_OK;
            pc += 1;
            NEXT();
        OPCASE(pushResult):
            PUSH(Qel_GetObjResult(interp));
            pc += 1;
            NEXT();
        OPCASE(pushReturnCode):
            PUSH(Qel_NewIntObj(result));
            pc += 1;
            NEXT();

        default:
        badOpcode:
            panic("QelExecuteByteCode: unrecognized opCode %u", op);
        }

    processBreakContinue: {
        ExceptionRange *range = result == QEL_CONTINUE ? ContinueRangeForPc(pc, code)
                                                       : QelGetExceptionRangeForPc(pc, false, code);
        if (range == nullptr) {
            goto abnormalReturn;
        }
        if (range->kind == CATCH_EXCEPTION_RANGE) {
            goto processCatch;
        }
        if (range->kind != LOOP_EXCEPTION_RANGE) {
            panic("QelExecuteByteCode: unrecognized ExceptionRange type %d\n", range->kind);
        }
        if (result == QEL_BREAK) {
            result = QEL_OK;
            pc = code->code + range->breakTarget;
            continue;
        }
        if (range->continueTarget == -1) {
            goto checkForCatch; /* no continue target: an enclosing catch decides */
        }
        result = QEL_OK;
        pc = code->code + range->continueTarget;
        continue;
    }

    checkForCatch:
        {
            ExceptionRange *range =
                code->rangeCount > 0 ? QelGetExceptionRangeForPc(pc, true, code) : nullptr;
            /* A compiled condition or expression that failed falls back to
             * its substituted form (whose first instruction is endCatch):
             * that error is dropped, so it leaves no traceback. */
            bool fallback = range != nullptr && code->code[range->catchTarget] == OP_endCatch;
            if (result == QEL_ERROR && !fallback) {
                bool logNow = !(iPtr->statusFlags & ERR_ALREADY_LOGGED);
                if (logNow) {
                    RecordTracebackInfo(interp, pc, code);
                }
                /* The context lines of the inline-compiled bodies it leaves. */
                QelAddInlineErrorInfo(interp, pc, code, range, logNow);
                RELOAD_STACK(); /* traces on errorInfo may have run */
            }
            if (range == nullptr) {
                goto abnormalReturn;
            }
            pc = code->code + range->catchTarget;
            while (top > catchStack[catchTop]) {
                Qel_Obj *v = POP();
                QelDecrRefCount(v);
            }
            continue;
        }

    processCatch: {
        ExceptionRange *range = QelGetExceptionRangeForPc(pc, true, code);
        while (top > catchStack[catchTop]) {
            Qel_Obj *v = POP();
            QelDecrRefCount(v);
        }
        pc = code->code + range->catchTarget;
        continue;
    }
    }

abnormalReturn:
    while (top > initialTop) {
        Qel_Obj *v = POP();
        QelDecrRefCount(v);
    }

leave:
    if (catchStack != catchLocal) {
        Qel_Free(reinterpret_cast<char *>(catchStack));
    }
    env->top = initialTop;
    if (initialTop < 0) {
        FreeRetiredStacks(env);
    }
    return result;

#undef OPCASE
#undef BINARY_INSTRUCTIONS
#undef FINISH_BINARY
#undef BINARY_RESULT
#undef RELEASE_OPERANDS
#undef IS_BINARY
#undef PUSH_OR_HAND_OVER
#undef NEXT
#undef CONDITIONAL_JUMP
#undef PUSH
#undef POP
#undef TOP
#undef SAVE_STACK
#undef RELOAD_STACK
}
