/*
 * qelMathFuncs.cc --
 *
 *	The math functions of expressions: the 25 built-in functions that
 *	the callBuiltinFunc1 instruction calls by number, the functions that
 *	applications define from C (Qel_CreateMathFunc, called by callFunc1
 *	through their name), the per-interpreter random number generator,
 *	and the reporting of floating-point errors shared with the engine
 *	and the number readers.
 *
 *	Run-time library functions are called with errno cleared; afterwards
 *	errno and the result decide whether the call failed and how the
 *	failure is classed (QelExprFloatError).
 */

#include "qelExpr.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>

namespace {

enum ArgKind : unsigned char { D, E, I };

struct BuiltinFunc {
    const char *name;
    int argCount;
    ArgKind args[2];
};

/* In callBuiltinFunc1 order. */
constexpr BuiltinFunc kBuiltins[kNumBuiltinFuncs] = {
    {"acos", 1, {D}},       {"asin", 1, {D}},  {"atan", 1, {D}},  {"atan2", 2, {D, D}},
    {"ceil", 1, {D}},       {"cos", 1, {D}},   {"cosh", 1, {D}},  {"exp", 1, {D}},
    {"floor", 1, {D}},      {"fmod", 2, {D, D}}, {"hypot", 2, {D, D}}, {"log", 1, {D}},
    {"log10", 1, {D}},      {"pow", 2, {D, D}}, {"sin", 1, {D}},  {"sinh", 1, {D}},
    {"sqrt", 1, {D}},       {"tan", 1, {D}},   {"tanh", 1, {D}},  {"abs", 1, {E}},
    {"double", 1, {E}},     {"int", 1, {E}},   {"rand", 0, {}},   {"round", 1, {E}},
    {"srand", 1, {I}},
};

/* The run-time library functions behind built-ins 0-18, called through
 * pointers so that no call is folded away before its flags are read. */
using Unary = double (*)(double);
using Binary = double (*)(double, double);
const Unary kUnary[] = {::acos, ::asin, ::atan, nullptr, ::ceil, ::cos,  ::cosh,
                        ::exp,  ::floor, nullptr, nullptr, ::log, ::log10, nullptr,
                        ::sin,  ::sinh, ::sqrt, ::tan, ::tanh};
Binary BinaryFunc(int index) {
    switch (index) {
    case 3: return ::atan2;
    case 9: return ::fmod;
    case 10: return ::hypot;
    default: return ::pow;
    }
}

constexpr int kRandIA = 16807;
constexpr int kRandIM = 2147483647;
constexpr int kRandIQ = 127773;
constexpr int kRandIR = 2836;
constexpr int kRandZeroSeed = 123459876;

inline bool DoubleOutOfRange(double d) { return d > DBL_MAX || d < -DBL_MAX || std::isnan(d); }

inline double AsDouble(Qel_Obj *v) {
    return v->type == &qelIntType ? static_cast<double>(v->rep.asLong) : v->rep.asDouble;
}

Qel_Obj *SetError(Qel_Interp *interp, const char *msg) {
    Qel_ResetResult(interp);
    Qel_AppendResult(interp, msg, nullptr);
    return nullptr;
}

Qel_Obj *IntegerOverflow(Qel_Interp *interp) {
    const char *msg = "integer value too large to represent";
    SetError(interp, msg);
    Qel_SetErrorCode(interp, "ARITH", "IOVERFLOW", msg, nullptr);
    return nullptr;
}

/* A double result: out of range or not a number is a floating-point error. */
Qel_Obj *DoubleResult(Qel_Interp *interp, double d) {
    if (DoubleOutOfRange(d)) {
        errno = 0;
        QelExprFloatError(interp, d);
        return nullptr;
    }
    return Qel_NewDoubleObj(d);
}

/* Calls a run-time library function and checks how it went. */
template <typename Call>
Qel_Obj *CheckedCall(Qel_Interp *interp, Call call) {
    errno = 0;
    double r = call();
    if (errno != 0 || DoubleOutOfRange(r)) {
        QelExprFloatError(interp, r);
        return nullptr;
    }
    return Qel_NewDoubleObj(r);
}

/* Whether a double lies in lo..hi (false for NaN, which no cast may see). */
inline bool InRange(double d, double lo, double hi) { return d >= lo && d <= hi; }

/* The next number of the interpreter's generator, in (0, 1). */
double NextRandom(Interp *iPtr) {
    if (!(iPtr->statusFlags & RAND_SEED_INITIALIZED)) {
        iPtr->statusFlags |= RAND_SEED_INITIALIZED;
        iPtr->randomSeed = static_cast<int>(QelpGetClicks() & 0x7FFFFFFFUL);
    }
    if (iPtr->randomSeed == 0) {
        iPtr->randomSeed = kRandZeroSeed; /* the generator never leaves 0 */
    }
    /* Schrage's decomposition of seed * IA mod IM without overflow. */
    int64_t seed = iPtr->randomSeed;
    int64_t tmp = seed / kRandIQ;
    seed = kRandIA * (seed - tmp * kRandIQ) - kRandIR * tmp;
    if (seed < 0) {
        seed += kRandIM;
    }
    if (seed < 0 || seed >= kRandIM) {
        seed = ((seed % kRandIM) + kRandIM) % kRandIM; /* only from odd seeds */
    }
    iPtr->randomSeed = static_cast<int>(seed);
    return static_cast<double>(seed) * (1.0 / kRandIM);
}

}  // namespace

/* ------------------------------------------------------------------------
 * Floating-point errors.
 */

void QelExprFloatError(Qel_Interp *interp, double value) {
    const char *msg;
    const char *code;
    char buf[64];
    if (errno == EDOM) {
        msg = "domain error: argument not in valid range";
        code = "DOMAIN";
    } else if (errno == ERANGE || DoubleOutOfRange(value)) {
        /* Tiny results (zero or denormal) underflowed; others overflowed. */
        if (value != 0.0 && !std::isnan(value) && std::fabs(value) >= DBL_MIN) {
            msg = "floating-point value too large to represent";
            code = "OVERFLOW";
        } else {
            msg = "floating-point value too small to represent";
            code = "UNDERFLOW";
        }
    } else {
        std::snprintf(buf, sizeof buf, "unknown floating-point error, errno = %d", errno);
        msg = buf;
        code = "UNKNOWN";
    }
    Qel_ResetResult(interp);
    Qel_AppendResult(interp, msg, nullptr);
    Qel_SetErrorCode(interp, "ARITH", code, msg, nullptr);
}

/* ------------------------------------------------------------------------
 * Defining functions.
 */

const char *QelBuiltinFuncName(int index) {
    return index >= 0 && index < kNumBuiltinFuncs ? kBuiltins[index].name : nullptr;
}

int QelBuiltinFuncArgCount(int index) {
    if (index < 0 || index >= kNumBuiltinFuncs) {
        panic("QelExecuteByteCode: unrecognized builtin function code %d", index);
    }
    return kBuiltins[index].argCount;
}

void QelInitBuiltinMathFuncs(Interp *iPtr) {
    iPtr->statusFlags |= EXPR_INITIALIZED;
    Qel_Interp *interp = AsPublic(iPtr);
    for (const BuiltinFunc &b : kBuiltins) {
        Qel_ValueType types[2];
        for (int i = 0; i < b.argCount; ++i) {
            types[i] = b.args[i] == D ? QEL_DOUBLE : b.args[i] == I ? QEL_INT : QEL_EITHER;
        }
        Qel_CreateMathFunc(interp, b.name, b.argCount, types, nullptr, nullptr);
    }
    for (int i = 0; i < kNumBuiltinFuncs; ++i) {
        Qel_HashEntry *e = Qel_FindHashEntry(&iPtr->mathFuncs, kBuiltins[i].name);
        if (e == nullptr) {
            panic("QelCompileExpr: Qel_CreateMathFunc incorrectly registered '%s'",
                  kBuiltins[i].name);
        }
        static_cast<MathFunc *>(Qel_GetHashValue(e))->builtinIndex = i;
    }
}

void Qel_CreateMathFunc(Qel_Interp *interp, const char *name, int numArgs,
                        const Qel_ValueType *argTypes, Qel_MathProc *proc,
                        Qel_ClientData data) {
    Interp *iPtr = AsInterp(interp);
    /* The built-ins come first, so that they never replace this definition. */
    if (!(iPtr->statusFlags & EXPR_INITIALIZED)) {
        QelInitBuiltinMathFuncs(iPtr);
    }
    numArgs = std::clamp(numArgs, 0, kMaxMathArgs);
    int isNew;
    Qel_HashEntry *e = Qel_CreateHashEntry(&iPtr->mathFuncs, name, &isNew);
    MathFunc *f;
    if (isNew) {
        f = reinterpret_cast<MathFunc *>(Qel_Alloc(sizeof(MathFunc)));
        Qel_SetHashValue(e, f);
    } else {
        f = static_cast<MathFunc *>(Qel_GetHashValue(e));
        if (f->builtinIndex >= 0 || f->argCount != numArgs) {
            iPtr->epoch++; /* compiled calls of the old definition are stale */
        }
    }
    f->builtinIndex = -1;
    f->argCount = numArgs;
    for (int i = 0; i < kMaxMathArgs; ++i) {
        f->argTypes[i] = i < numArgs && argTypes != nullptr ? argTypes[i] : QEL_EITHER;
    }
    f->proc = proc;
    f->procData = data;
}

/* ------------------------------------------------------------------------
 * Calling functions.
 */

bool QelExprToNumeric(Qel_Obj *v) {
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

Qel_Obj *QelCallBuiltinFunc(Qel_Interp *interp, int index, Qel_Obj *const *args) {
    if (index < 0 || index >= kNumBuiltinFuncs) {
        panic("QelExecuteByteCode: unrecognized builtin function code %d", index);
    }
    const BuiltinFunc &f = kBuiltins[index];
    for (int i = 0; i < f.argCount; ++i) {
        if (!QelExprToNumeric(args[i])) {
            if (f.args[i] == I) {
                return SetError(interp, "can't use non-numeric string as argument to srand");
            }
            return SetError(interp, "argument to math function didn't have numeric value");
        }
    }

    if (index <= 18) {
        if (f.argCount == 1) {
            Unary fn = kUnary[index];
            double x = AsDouble(args[0]);
            return CheckedCall(interp, [fn, x] { return fn(x); });
        }
        Binary fn = BinaryFunc(index);
        double x = AsDouble(args[0]), y = AsDouble(args[1]);
        return CheckedCall(interp, [fn, x, y] { return fn(x, y); });
    }

    Qel_Obj *arg = f.argCount > 0 ? args[0] : nullptr;
    bool isInt = arg != nullptr && arg->type == &qelIntType;
    switch (index) {
    case 19: /* abs */
        if (isInt) {
            int32_t n = arg->rep.asLong;
            if (n == INT32_MIN) {
                return IntegerOverflow(interp);
            }
            return Qel_NewIntObj(n < 0 ? -n : n);
        }
        return DoubleResult(interp, std::fabs(arg->rep.asDouble));
    case 20: /* double */
        return Qel_NewDoubleObj(AsDouble(arg));
    case 21: { /* int: toward zero, in the 32-bit range */
        if (isInt) {
            return Qel_NewIntObj(arg->rep.asLong);
        }
        double d = arg->rep.asDouble;
        if (!InRange(d, -2147483648.0, 2147483647.0)) {
            return IntegerOverflow(interp);
        }
        return Qel_NewIntObj(static_cast<int32_t>(d));
    }
    case 22: /* rand */
        return Qel_NewDoubleObj(NextRandom(AsInterp(interp)));
    case 23: { /* round: halves away from zero */
        if (isInt) {
            return Qel_NewIntObj(arg->rep.asLong);
        }
        double d = arg->rep.asDouble;
        if (d < 0.0) {
            if (!(d > -2147483648.5)) {
                return IntegerOverflow(interp);
            }
            return Qel_NewIntObj(static_cast<int32_t>(static_cast<int64_t>(d - 0.5)));
        }
        if (!(d < 2147483647.5)) {
            return IntegerOverflow(interp); /* also NaN */
        }
        return Qel_NewIntObj(static_cast<int32_t>(static_cast<int64_t>(d + 0.5)));
    }
    default: { /* srand */
        if (!isInt) {
            return SetError(interp, "can't use floating-point value as argument to srand");
        }
        Interp *iPtr = AsInterp(interp);
        iPtr->randomSeed = arg->rep.asLong;
        iPtr->statusFlags |= RAND_SEED_INITIALIZED;
        return Qel_NewDoubleObj(NextRandom(iPtr));
    }
    }
}

Qel_Obj *QelCallMathFunc(Qel_Interp *interp, int objc, Qel_Obj *const *objv) {
    Interp *iPtr = AsInterp(interp);
    const char *name = Qel_GetStringFromObj(objv[0], nullptr);
    Qel_HashEntry *e = Qel_FindHashEntry(&iPtr->mathFuncs, name);
    if (e == nullptr) {
        Qel_ResetResult(interp);
        Qel_AppendResult(interp, "unknown math function \"", name, "\"", nullptr);
        return nullptr;
    }
    auto *f = static_cast<MathFunc *>(Qel_GetHashValue(e));
    int count = objc - 1;
    if (f->argCount != count) {
        /* Redefined with another count while code compiled for the old one
         * still runs: a plain error rather than a stop of the process. */
        return SetError(interp, f->argCount > count ? "too few arguments for math function"
                                                    : "too many arguments for math function");
    }
    if (f->proc == nullptr) {
        /* Only built-ins lack a procedure, and those compile to their own
         * instruction; a definition without one cannot be called. */
        Qel_ResetResult(interp);
        Qel_AppendResult(interp, "unknown math function \"", name, "\"", nullptr);
        return nullptr;
    }

    Qel_Value args[kMaxMathArgs];
    for (int i = 0; i < count; ++i) {
        Qel_Obj *v = objv[i + 1];
        if (!QelExprToNumeric(v)) {
            return SetError(interp, "argument to math function didn't have numeric value");
        }
        bool isInt = v->type == &qelIntType;
        Qel_ValueType want = f->argTypes[i];
        if (want == QEL_EITHER) {
            want = isInt ? QEL_INT : QEL_DOUBLE;
        }
        args[i].type = want;
        if (want == QEL_DOUBLE) {
            args[i].doubleValue = AsDouble(v);
            args[i].intValue = 0;
        } else if (isInt) {
            args[i].intValue = v->rep.asLong;
            args[i].doubleValue = 0.0;
        } else {
            double d = v->rep.asDouble;
            if (!InRange(d, -2147483648.0, 2147483647.0)) {
                return IntegerOverflow(interp);
            }
            args[i].intValue = static_cast<int32_t>(d);
            args[i].doubleValue = 0.0;
        }
    }

    Qel_Value result{QEL_INT, 0, 0.0};
    Qel_ClientData data = f->procData;
    Qel_MathProc *proc = f->proc;
    Qel_ResetResult(interp);
    if (proc(data, interp, args, &result) != QEL_OK) {
        return nullptr;
    }
    if (result.type == QEL_DOUBLE) {
        return DoubleResult(interp, result.doubleValue);
    }
    return Qel_NewLongObj(result.intValue);
}
