/*
 * qelExpr.h --
 *
 *	Declarations shared by the expression compiler, the math functions,
 *	the inline compilers of the control commands and the engine: the
 *	math function record, the compiler entry and the run-time calls of
 *	math functions.
 */

#ifndef QEL_EXPR_H
#define QEL_EXPR_H

#include "qelCompile.h"

/* Built-in math functions, numbered as the callBuiltinFunc1 operand. */
constexpr int kNumBuiltinFuncs = 25;
constexpr int kMaxMathArgs = 5;

/* One entry of an interpreter's mathFuncs table (allocated with Qel_Alloc). */
struct MathFunc {
    int builtinIndex;               /* 0-24, or -1 for a function from C. */
    int argCount;                   /* 0-5 */
    Qel_ValueType argTypes[kMaxMathArgs];
    Qel_MathProc *proc;
    Qel_ClientData procData;
};

/* Compiles one expression from text up to end; sets the env's consumed,
 * maxStack, exprOnlyVarRef and exprIsCompare. */
QEL_INTERNAL int QelCompileExpr(Qel_Interp *interp, const char *text, const char *end,
                                int flags, CompileEnv *env);

/* Registers the built-in functions on an interpreter's first expression. */
QEL_INTERNAL void QelInitBuiltinMathFuncs(Interp *iPtr);
QEL_INTERNAL const char *QelBuiltinFuncName(int index);
QEL_INTERNAL int QelBuiltinFuncArgCount(int index);

/*
 * The run-time calls (callBuiltinFunc1 and callFunc1).  args points at the
 * arguments on the evaluation stack (for callFunc1 the function name comes
 * first).  They return a new value without references, or null with the
 * error in the interpreter's result.
 */
QEL_INTERNAL Qel_Obj *QelCallBuiltinFunc(Qel_Interp *interp, int index, Qel_Obj *const *args);
QEL_INTERNAL Qel_Obj *QelCallMathFunc(Qel_Interp *interp, int objc, Qel_Obj *const *objv);

/*
 * After an error at pc (logged by the engine now, or earlier by a nested
 * evaluation), adds to errorInfo the context lines that the invoked forms
 * of the inline-compiled commands around pc would add, up to the catch
 * range that handles the error (null: none).
 */
QEL_INTERNAL void QelAddInlineErrorInfo(Qel_Interp *interp, const unsigned char *pc,
                                        ByteCode *code, const ExceptionRange *handler,
                                        bool loggedHere);

/* Makes an operand an int or double in place when its text allows. */
QEL_INTERNAL bool QelExprToNumeric(Qel_Obj *v);

#endif /* QEL_EXPR_H */
