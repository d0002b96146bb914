/*
 * qelCompile.h --
 *
 *	Compiled scripts: the ByteCode record, exception ranges, auxiliary
 *	data, the compile environment in which code is assembled, and the
 *	functions shared by the script compiler, the inline compilers of the
 *	control commands, the expression compiler and the engine.
 */

#ifndef QEL_COMPILE_H
#define QEL_COMPILE_H

#include "qelInt.h"

#include <algorithm>
#include <cstdio>

/* ------------------------------------------------------------------------
 * The instruction set.
 */

enum Opcode : unsigned char {
#define QEL_OPCODE(op, name, bytes, count, k1, k2) OP_##name = op,
#include "qelOpcodes.h"
#undef QEL_OPCODE
    OP_LAST = OP_pushReturnCode
};

/* ------------------------------------------------------------------------
 * Exception ranges and auxiliary data.
 */

enum ExceptionKind { LOOP_EXCEPTION_RANGE = 0, CATCH_EXCEPTION_RANGE = 1 };

struct ExceptionRange {
    int kind;            /* LOOP_EXCEPTION_RANGE or CATCH_EXCEPTION_RANGE */
    int level;           /* Nesting depth of ranges at creation, from 0. */
    int start;           /* Code offset of the first covered instruction. */
    int length;          /* Bytes covered. */
    int breakTarget;     /* Loop ranges. */
    int continueTarget;  /* Loop ranges; -1 when there is none (yet). */
    int catchTarget;     /* Catch ranges. */
};

typedef void *(AuxDataDupProc)(void *clientData);
typedef void(AuxDataFreeProc)(void *clientData);

struct AuxDataType {
    const char *name;
    AuxDataDupProc *dupProc;
    AuxDataFreeProc *freeProc;
};

struct AuxData {
    const AuxDataType *type;
    void *clientData;
};

/* The loop description of an inline-compiled foreach ("ForeachInfo"). */
struct ForeachVarList {
    int numVars;
    int varIndexes[1];   /* Local slots of the variables, numVars of them. */
};

struct ForeachInfo {
    int numLists;
    int firstValueTemp;  /* Slot of the temporary holding the first list. */
    int loopCtTemp;      /* Slot of the iteration counter. */
    ForeachVarList *varLists[1]; /* numLists of them. */
};

QEL_INTERNAL extern const AuxDataType qelForeachInfoType;

/* ------------------------------------------------------------------------
 * Compiled code.
 */

#define QEL_BYTECODE_PRECOMPILED 0x0001
/* Compiled as an expression (Qel_ExprObj), never to be run as a script. */
#define QEL_BYTECODE_EXPR 0x0002

struct ByteCode {
    Interp *interp;
    int epoch;
    Namespace *ns;
    int nsResolverEpoch;
    int refs;
    int bcFlags;
    const char *sourceText;
    Proc *ownerProc;
    size_t totalBytes;
    int commandCount;
    int sourceLength;
    int codeLength;
    int literalCount;
    int rangeCount;
    int auxCount;
    int locMapBytes;
    int maxRangeDepth;
    int maxStack;
    unsigned char *code;
    Qel_Obj **literals;
    ExceptionRange *ranges;
    AuxData *auxItems;
    unsigned char *codeDeltas;
    unsigned char *codeLengths;
    unsigned char *sourceDeltas;
    unsigned char *sourceLengths;
};

QEL_INTERNAL extern const Qel_ObjType qelByteCodeType;
QEL_INTERNAL extern const Qel_ObjType qelCmdNameType;

inline ByteCode *ByteCodeOf(Qel_Obj *v) { return static_cast<ByteCode *>(v->rep.first); }

/* ------------------------------------------------------------------------
 * The compile environment.
 */

struct CmdLocation {
    int codeOffset;
    int numCodeBytes;
    int srcOffset;
    int numSrcBytes;
};

enum JumpKind { QEL_UNCONDITIONAL_JUMP = 0, QEL_TRUE_JUMP = 1, QEL_FALSE_JUMP = 2 };

struct JumpFixup {
    JumpKind kind;
    int codeOffset;
    int cmdIndex;
    int excRangeIndex;
};

constexpr int kJumpFixupInline = 10;

struct JumpFixupArray {
    JumpFixup *fixups;
    int next;
    int capacity;
    bool allocated;
    JumpFixup inlineSpace[kJumpFixupInline];
};

constexpr int kCodeInline = 250;
constexpr int kLiteralsInline = 40;
constexpr int kRangesInline = 5;
constexpr int kCmdMapInline = 40;
constexpr int kAuxInline = 5;

/* Bits of the options passed down through the compilers. */
#define QEL_COMPILE_BRACKET_TERM QEL_BRACKET_TERM

struct CompileEnv {
    Interp *interp;
    const char *source;
    Proc *proc;
    int commandCount;
    int rangeDepth;
    int maxRangeDepth;
    int maxStack;
    Qel_HashTable literalTable;
    int pushSimple;
    int lastWordSimple;
    int lastWordChars;
    int exprOnlyVarRef;
    int exprIsCompare;
    int consumed;
    /* Code buffer. */
    unsigned char *codeStart;
    unsigned char *codeNext;
    unsigned char *codeEnd;
    bool codeAllocated;
    /* Literals. */
    Qel_Obj **literals;
    int literalNext;
    int literalCapacity;
    bool literalsAllocated;
    /* Exception ranges. */
    ExceptionRange *ranges;
    int rangeNext;
    int rangeCapacity;
    bool rangesAllocated;
    /* Command location map. */
    CmdLocation *cmdMap;
    int cmdMapCapacity;
    bool cmdMapAllocated;
    /* Auxiliary data. */
    AuxData *aux;
    int auxNext;
    int auxCapacity;
    bool auxAllocated;
    int pendingKanjiCode;
    /* Nesting of command substitutions and scripts, against deep input. */
    int nesting;
    unsigned char codeSpace[kCodeInline];
    Qel_Obj *literalSpace[kLiteralsInline];
    ExceptionRange rangeSpace[kRangesInline];
    CmdLocation cmdMapSpace[kCmdMapInline];
    AuxData auxSpace[kAuxInline];
};

/*
 * The deepest nesting of scripts inside scripts (command substitutions,
 * quoted and bracketed words, inline bodies) that the compilers accept;
 * deeper input is an error, so that no script can exhaust the C stack.
 */
constexpr int kMaxCompileNesting = 1000;

QEL_INTERNAL void QelInitCompileEnv(Qel_Interp *interp, CompileEnv *env, const char *text);
QEL_INTERNAL void QelFreeCompileEnv(CompileEnv *env);
QEL_INTERNAL void QelReleaseCompiledLiterals(CompileEnv *env);
QEL_INTERNAL void QelInitByteCodeObj(Qel_Obj *value, CompileEnv *env);
QEL_INTERNAL void QelCleanupByteCode(ByteCode *code);
QEL_INTERNAL int QelObjIndexForString(const char *text, int length, bool makeText, bool owned,
                                      CompileEnv *env);
QEL_INTERNAL void QelExpandCodeArray(CompileEnv *env);
QEL_INTERNAL int QelCreateAuxData(void *clientData, const AuxDataType *type, CompileEnv *env);
QEL_INTERNAL int QelCreateExceptRange(ExceptionKind kind, CompileEnv *env);
QEL_INTERNAL void QelInitJumpFixupArray(JumpFixupArray *array);
QEL_INTERNAL void QelExpandJumpFixupArray(JumpFixupArray *array);
QEL_INTERNAL void QelFreeJumpFixupArray(JumpFixupArray *array);
QEL_INTERNAL void QelEmitForwardJump(CompileEnv *env, JumpKind kind, JumpFixup *fixup);
QEL_INTERNAL int QelFixupForwardJump(CompileEnv *env, JumpFixup *fixup, int distance,
                                     int threshold);
QEL_INTERNAL void QelRegisterAuxDataType(const AuxDataType *type);
QEL_INTERNAL const AuxDataType *QelGetAuxDataType(const char *name);
QEL_INTERNAL void QelInitAuxDataTypeTable();
QEL_INTERNAL void QelFinalizeAuxDataTypeTable();
QEL_INTERNAL void QelEnterCmdStartData(CompileEnv *env, int cmdIndex, int srcOffset,
                                       int codeOffset);
QEL_INTERNAL void QelEnterCmdExtentData(CompileEnv *env, int cmdIndex, int numSrcBytes,
                                        int numCodeBytes);
QEL_INTERNAL int QelLocalIndex(CompileEnv *env, const char *name, int length, bool create,
                               int flags, Proc *proc);
QEL_INTERNAL int QelTraceCompileLevel();

/* Source of the command at a code offset, for error tracebacks. */
QEL_INTERNAL const char *QelGetSrcInfoForPc(const unsigned char *pc, ByteCode *code,
                                            int *lengthOut);
QEL_INTERNAL ExceptionRange *QelGetExceptionRangeForPc(const unsigned char *pc, bool catchOnly,
                                                       ByteCode *code);

/* Printing. */
QEL_INTERNAL void QelPrintByteCodeObj(Qel_Interp *interp, Qel_Obj *value);
QEL_INTERNAL int QelPrintInstruction(ByteCode *code, const unsigned char *pc);
QEL_INTERNAL void QelPrintSource(FILE *stream, const char *text, int maxChars);
QEL_INTERNAL void QelPrintByteCodeHeader(ByteCode *code, bool executing);

/* ------------------------------------------------------------------------
 * Emitting instructions.
 */

inline void QelEnsureCode(CompileEnv *env, int bytes) {
    while (env->codeNext + bytes > env->codeEnd) {
        QelExpandCodeArray(env);
    }
}

inline void QelEmit1(CompileEnv *env, int op) {
    QelEnsureCode(env, 1);
    *env->codeNext++ = static_cast<unsigned char>(op);
}

inline void QelEmitInt1(CompileEnv *env, int op, int operand) {
    QelEnsureCode(env, 2);
    *env->codeNext++ = static_cast<unsigned char>(op);
    *env->codeNext++ = static_cast<unsigned char>(operand);
}

inline void QelStoreInt4(unsigned char *p, int value) {
    uint32_t u = static_cast<uint32_t>(value);
    p[0] = static_cast<unsigned char>(u >> 24);
    p[1] = static_cast<unsigned char>(u >> 16);
    p[2] = static_cast<unsigned char>(u >> 8);
    p[3] = static_cast<unsigned char>(u);
}

inline void QelEmitInt4(CompileEnv *env, int op, int operand) {
    QelEnsureCode(env, 5);
    *env->codeNext++ = static_cast<unsigned char>(op);
    QelStoreInt4(env->codeNext, operand);
    env->codeNext += 4;
}

/* An instruction with a 1- or 4-byte unsigned operand, by its value. */
inline void QelEmitSized(CompileEnv *env, int op1, int op4, int operand) {
    if (operand < 256) {
        QelEmitInt1(env, op1, operand);
    } else {
        QelEmitInt4(env, op4, operand);
    }
}

inline void QelEmitPush(CompileEnv *env, int literal) {
    QelEmitSized(env, OP_push1, OP_push4, literal);
}

inline int QelCurrentOffset(const CompileEnv *env) {
    return static_cast<int>(env->codeNext - env->codeStart);
}

inline int QelReadInt4(const unsigned char *p) {
    return static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 24) |
                                (static_cast<uint32_t>(p[1]) << 16) |
                                (static_cast<uint32_t>(p[2]) << 8) | p[3]);
}

inline unsigned QelReadUint4(const unsigned char *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

/* ------------------------------------------------------------------------
 * The script compiler and the word scanners.
 */

QEL_INTERNAL int QelCompileString(Qel_Interp *interp, const char *text, const char *end,
                                  int flags, CompileEnv *env);
QEL_INTERNAL int QelCompileQuotes(Qel_Interp *interp, const char *text, const char *end,
                                  int terminator, int flags, CompileEnv *env);
QEL_INTERNAL int QelCompileBraces(Qel_Interp *interp, const char *text, const char *end,
                                  int flags, CompileEnv *env);
QEL_INTERNAL int QelCompileWord(Qel_Interp *interp, const char *text, const char *end,
                                int flags, CompileEnv *env);
QEL_INTERNAL int QelCompileDollarVar(Qel_Interp *interp, const char *text, const char *end,
                                     int flags, CompileEnv *env);
QEL_INTERNAL void QelAddCompileErrorInfo(Qel_Interp *interp, const char *script,
                                         const char *command, const char *end, int flags,
                                         bool bareWordError);
QEL_INTERNAL int QelSetByteCodeFromAny(Qel_Interp *interp, Qel_Obj *value);
QEL_INTERNAL int QelIntLiteralIndex(const char *text, int length, CompileEnv *env);

/* ------------------------------------------------------------------------
 * The engine.
 */

struct ExecEnv {
    Qel_Obj **stack;
    int top;    /* Index of the topmost item; -1 when empty. */
    int last;   /* Highest usable index. */
    /* Arrays the stack outgrew, kept while executions may point into them. */
    static constexpr int kMaxRetired = 40;
    Qel_Obj **retired[kMaxRetired];
    int retiredCount;
};

QEL_INTERNAL void QelCreateExecEnv(Interp *iPtr);
QEL_INTERNAL void QelDeleteExecEnv(Interp *iPtr);
/* Forgets the engine's process-wide set-up (Qel_Finalize). */
QEL_INTERNAL void QelFinalizeExecEnv();
QEL_INTERNAL int QelExecuteByteCode(Qel_Interp *interp, ByteCode *code);
QEL_INTERNAL Command *QelGetCommandFromObj(Qel_Interp *interp, Qel_Obj *value);
QEL_INTERNAL int QelTraceExecLevel();
QEL_INTERNAL void QelMakeCmdNameLiteral(Qel_Obj *literal, Command *cmd, Namespace *ns);

#endif /* QEL_COMPILE_H */
