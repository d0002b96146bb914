/*
 * qelInt.h --
 *
 *	Declarations shared by the modules of the interpreter library: the
 *	private interpreter record, command, namespace, variable and call frame
 *	records, and the internal functions each module offers the others.
 *	Nothing here is visible outside the library.
 */

#ifndef QEL_INT_H
#define QEL_INT_H

#include "qel.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

/* Functions shared inside the library but not exported. */
#define QEL_INTERNAL __attribute__((visibility("hidden")))

#define QEL_UNUSED(x) ((void)(x))

struct ByteCode;
struct CompileEnv;
struct ExecEnv;
struct Proc;
struct Namespace;
struct CallFrame;
/* The variable record; its public handle is Qel_Var. */
typedef struct Qel_Var_ Var;
struct Interp;

/* ------------------------------------------------------------------------
 * Commands.
 */

/* An inline compiler: (interp, text after the command name, end of the
 * command text, options, environment) -> completion code. */
typedef int(QelCompileProc)(Qel_Interp *interp, const char *text, const char *end, int flags,
                            struct CompileEnv *env);

/* The inline compilers of the control commands (qelCompileCmds.cc). */
QEL_INTERNAL QelCompileProc QelCompileBreakCmd, QelCompileCatchCmd, QelCompileContinueCmd,
    QelCompileExprCmd, QelCompileForCmd, QelCompileForeachCmd, QelCompileIfCmd, QelCompileIncrCmd,
    QelCompileSetCmd, QelCompileWhileCmd;

/* One entry of a command's list of commands imported from it. */
struct ImportRef {
    struct Command *importedCmd;
    ImportRef *next;
};

/* Client data of an imported command: the real command and itself. */
struct ImportedCmdData {
    struct Command *realCmd;
    struct Command *selfCmd;
};

struct Command {
    Qel_HashEntry *tableEntry;      /* Holding table entry; null once removed. */
    Namespace *ns;                  /* Namespace that contains the command. */
    int refs;                       /* 1 for the table + cached references. */
    int generation;                 /* Bumped on delete, rename and hide. */
    QelCompileProc *inlineCompiler; /* Inline compile procedure or null. */
    Qel_ObjCmdProc *objectProc;
    Qel_ClientData objectData;
    Qel_CmdProc *stringProc;
    Qel_ClientData stringData;
    Qel_CmdDeleteProc *onDelete;
    Qel_ClientData onDeleteData;
    int deleted;                    /* Deletion has begun. */
    ImportRef *importedBy;          /* Commands imported from this one. */
};

/* A command trace (Qel_CreateTrace), newest first in the interpreter. */
struct CmdTrace {
    int level;
    Qel_CmdTraceProc *proc;
    Qel_ClientData data;
    CmdTrace *next;
};

/* Named attachment of the interpreter (assoc data). */
struct AssocData {
    Qel_InterpDeleteProc *proc;
    Qel_ClientData data;
};

/* ------------------------------------------------------------------------
 * Namespaces.
 */

/* The resolver procedures and records are public (qel.h). */

#define NS_DYING 0x1
#define NS_DEAD 0x2
#define NS_TEARDOWN 0x4                 /* Teardown under way: deletion requests wait. */

struct Namespace {
    /* The public head (Qel_Namespace), in the same order. */
    char *name;
    char *fullName;
    Qel_ClientData clientData;
    Qel_NamespaceDeleteProc *deleteProc;
    Namespace *parent;
    /* Private. */
    Qel_HashTable children;         /* Simple name -> Namespace. */
    long id;                        /* Unique; 0 after teardown. */
    Interp *interp;
    int flags;                      /* NS_DYING, NS_DEAD, NS_TEARDOWN. */
    int activationCount;            /* Call frames using the namespace. */
    int refCount;                   /* "nsName" values referring to it. */
    Qel_HashTable commands;         /* Simple name -> Command. */
    Qel_HashTable variables;        /* Simple name -> Var. */
    char **exportPatterns;
    int exportCount;
    int exportCapacity;
    int cmdRefEpoch;                /* Invalidates cached command lookups. */
    int resolverEpoch;              /* Invalidates resolved compiled locals. */
    Qel_ResolveCmdProc *cmdResolver;
    Qel_ResolveVarProc *varResolver;
    Qel_ResolveCompiledVarProc *compiledVarResolver;
};

static_assert(offsetof(Namespace, parent) == offsetof(Qel_Namespace, parent),
              "namespace head must match its public form");

/* Interpreter resolver entry, newest first. */
struct ResolverScheme {
    char *name;
    Qel_ResolveCmdProc *cmdResolver;
    Qel_ResolveVarProc *varResolver;
    Qel_ResolveCompiledVarProc *compiledVarResolver;
    ResolverScheme *next;
};

/* ------------------------------------------------------------------------
 * Hash tables: entries that live inside a larger record of the caller's.
 */

/* Qel_CreateHashEntry on a string-key table, except that a new entry is
 * placed `prefix` bytes into its block: the caller's record comes first,
 * the entry and its key after it.  Hashing, chaining and growth are those
 * of every string-key entry.  Such an entry is taken out of its table with
 * QelUnlinkHashEntry and its block is freed at the caller's record. */
QEL_INTERNAL Qel_HashEntry *QelCreateStringEntryAfter(Qel_HashTable *table, const char *key,
                                                      unsigned prefix, int *isNew);
/* The same for a key the caller knows is not in the table: the entry is
 * made without searching its chain. */
QEL_INTERNAL Qel_HashEntry *QelAddStringEntryAfter(Qel_HashTable *table, const char *key,
                                                   unsigned prefix);
/* Qel_DeleteHashEntry without freeing the entry. */
QEL_INTERNAL void QelUnlinkHashEntry(Qel_HashEntry *entry);

/* ------------------------------------------------------------------------
 * Variables.
 */

#define VAR_SCALAR 0x001
#define VAR_ARRAY 0x002
#define VAR_LINK 0x004
#define VAR_UNDEFINED 0x008
#define VAR_IN_HASHTABLE 0x010
#define VAR_TRACE_ACTIVE 0x020
#define VAR_ARRAY_ELEMENT 0x040
#define VAR_NAMESPACE_VAR 0x080
#define VAR_ARGUMENT 0x100
#define VAR_TEMPORARY 0x200
#define VAR_RESOLVED 0x400

struct VarTrace {
    Qel_VarTraceProc *proc;
    Qel_ClientData data;
    int flags;                      /* QEL_READS, QEL_WRITES, QEL_UNSETS. */
    VarTrace *next;
};

/* One running walk over the traces of a variable (a stack in Interp). */
struct ActiveVarTrace {
    Var *var;
    VarTrace *nextTrace;
    ActiveVarTrace *next;
};

struct ArraySearch {
    int id;
    Var *array;
    Qel_HashSearch search;
    Qel_HashEntry *nextEntry;
    ArraySearch *next;
};

struct Qel_Var_ {
    union {
        Qel_Obj *obj;               /* Scalar value (a reference) or null. */
        Qel_HashTable *table;       /* Array elements: name -> Var. */
        Var *link;                  /* Linked-to record. */
    } value;
    /* A compiled local has a name and no namespace; a record in a table
     * has a namespace (or none) and its name in its entry.  One word holds
     * either, told apart by VAR_IN_HASHTABLE, which never changes: so a
     * record fits a 64-byte allocator block, and an element record with
     * its entry and a key of up to 32 bytes (one block) a 128-byte one. */
    union {
        const char *name;           /* Compiled local's name (not owned). */
        Namespace *ns;              /* Owning namespace or null. */
    } id;
    Qel_HashEntry *entry;           /* Holding table entry or null. */
    VarTrace *traces;               /* Newest first. */
    ArraySearch *searches;
    /* The two ints side by side, so that no padding follows either. */
    int refCount;                   /* Links and running trace walks. */
    int flags;
};

static_assert(sizeof(Qel_Var_) <= 48, "a variable record fits a 64-byte block with its header");

/*
 * Array element tables (qelElements.cc): string-key hash tables from
 * element name to element record that also find elements named by small
 * non-negative integers by number.  An element record and its entry share
 * one block, the record first; entries come and go only through these
 * functions.
 */
constexpr unsigned kElementEntryOffset = sizeof(Qel_Var_);
static_assert(kElementEntryOffset % alignof(Qel_HashEntry) == 0,
              "the entry after the record is aligned");
inline Var *QelElementOfEntry(Qel_HashEntry *e) {
    return reinterpret_cast<Var *>(reinterpret_cast<char *>(e) - kElementEntryOffset);
}
QEL_INTERNAL Qel_HashTable *QelNewElementTable();
/* Frees the table and its bucket array; the elements are the caller's. */
QEL_INTERNAL void QelFreeElementTable(Qel_HashTable *table);
QEL_INTERNAL Var *QelFindElement(Qel_HashTable *table, const char *name);
/* The element a value names, found by number; *number is the number, or
 * -1 when the value is no number the table can answer for that way (the
 * answer is then to be found by the name's text). */
QEL_INTERNAL Var *QelFindNumberedElement(Qel_HashTable *table, Qel_Obj *name, int32_t *number);
/* The record behind an array's element table (qelElements.cc). */
struct ElementTable {
    Qel_HashTable table;    /* First: the array's value points here. */
    Var **byNumber;         /* The element named k at [k], or null. */
    int32_t capacity;       /* Names below it are all in byNumber. */
    int32_t outside;        /* Elements with number names at or past it. */
    /* The element the last lookup by text found in the hash table, or null:
     * one name is often looked up twice in a row (a test of existence and
     * then a read or an increment).  Only an element still in the table is
     * kept here; taking it out clears this. */
    Var *recent;
};
static_assert(offsetof(ElementTable, table) == 0, "the table is the record's address");
/* The element an integer value without a text names, when the table's
 * vector covers it, else null (also when the answer needs the general
 * path): for the engine's own fast paths. */
inline Var *QelNumberedElementOfInt(Qel_HashTable *table, const Qel_Obj *name) {
    auto *t = reinterpret_cast<ElementTable *>(table);
    auto n = static_cast<uint32_t>(name->rep.asLong);
    return n < static_cast<uint32_t>(t->capacity) ? t->byNumber[n] : nullptr;
}
/* A new entry for an element that QelFindNumberedElement answered for
 * with a number and no element; name is the number's plain text. */
QEL_INTERNAL Qel_HashEntry *QelAddNumberedElement(Qel_HashTable *table, int32_t number,
                                                  const char *name);
/* Qel_CreateHashEntry for elements: a new entry is placed
 * kElementEntryOffset bytes into its block. */
QEL_INTERNAL Qel_HashEntry *QelElementEntry(Qel_HashTable *table, const char *name, int *isNew);
/* Takes an element's entry out of its table (the block stays). */
QEL_INTERNAL void QelUnlinkElement(Var *element);

inline const char *VarLocalName(const Var *v) {
    return (v->flags & VAR_IN_HASHTABLE) ? nullptr : v->id.name;
}
inline Namespace *VarNamespace(const Var *v) {
    return (v->flags & VAR_IN_HASHTABLE) ? v->id.ns : nullptr;
}

inline bool VarIsScalar(const Var *v) { return v->flags & VAR_SCALAR; }
inline bool VarIsArray(const Var *v) { return v->flags & VAR_ARRAY; }
inline bool VarIsLink(const Var *v) { return v->flags & VAR_LINK; }
inline bool VarIsUndefined(const Var *v) { return v->flags & VAR_UNDEFINED; }
inline void VarSetScalar(Var *v) {
    v->flags = (v->flags & ~(VAR_ARRAY | VAR_LINK)) | VAR_SCALAR;
}
inline void VarSetArray(Var *v) {
    v->flags = (v->flags & ~(VAR_SCALAR | VAR_LINK)) | VAR_ARRAY;
}
inline void VarSetLink(Var *v) {
    v->flags = (v->flags & ~(VAR_SCALAR | VAR_ARRAY)) | VAR_LINK;
}
inline void VarSetDefined(Var *v) { v->flags &= ~VAR_UNDEFINED; }
inline void VarSetUndefined(Var *v) { v->flags |= VAR_UNDEFINED; }

/* ------------------------------------------------------------------------
 * Call frames.
 */

struct CallFrame {
    Namespace *ns;
    int isProcFrame;
    int objc;
    Qel_Obj *const *objv;
    CallFrame *caller;
    CallFrame *callerVar;
    int level;
    Proc *proc;
    Qel_HashTable *localTable;
    int numLocals;
    Var *locals;
    void *reserved[2];
};

static_assert(sizeof(CallFrame) == sizeof(Qel_CallFrame),
              "call frame storage must match its public form");

/* ------------------------------------------------------------------------
 * Procedures.
 */

struct LocalNameIndex;

/* Description of one compiled local slot of a procedure. */
struct LocalSlot {
    LocalSlot *next;
    int nameLength;
    int frameIndex;                 /* Position in the frame's slot array. */
    int flags;                      /* VAR_ bits; formals are 0x101. */
    Qel_Obj *defaultValue;          /* A reference, or null. */
    Qel_ResolvedVarInfo *resolveInfo; /* Owned, or null. */
    char name[4];                   /* Stored inline, NUL-terminated. */
};

struct Proc {
    Interp *interp;
    int refCount;                   /* The command, activations, procbody values. */
    Command *command;
    Qel_Obj *body;                  /* Holds a reference. */
    int numArgs;
    int numLocals;
    LocalSlot *firstLocal;
    LocalSlot *lastLocal;
    int activations;                /* Calls running now (their frames use the slots). */
    LocalNameIndex *nameIndex;      /* Named slots by name; made on first need. */
};

/* The frame index of a procedure's named (not temporary) slot with this
 * name, the first one in slot order, or -1: for the lookups by name of
 * the variable layer.  The index behind it is made on first need and
 * dropped by QelForgetLocalNames whenever the slots change. */
QEL_INTERNAL int QelFindLocalSlot(Proc *proc, const char *name);
QEL_INTERNAL void QelForgetLocalNames(Proc *proc);

/* A new slot (its default value referenced), and a slot added after the
 * procedure's last one; the caller counts it in numLocals. */
QEL_INTERNAL LocalSlot *QelNewLocalSlot(const char *name, int length, int index, int flags,
                                        Qel_Obj *defaultValue);
QEL_INTERNAL void QelAppendLocalSlot(Proc *proc, LocalSlot *slot);

/* Compiled local slots an activation holds without allocating. */
constexpr int kInlineLocalSlots = 20;

QEL_INTERNAL extern const Qel_ObjType qelProcBodyType;

QEL_INTERNAL int QelCreateProc(Qel_Interp *interp, Namespace *ns, const char *procName,
                               Qel_Obj *formals, Qel_Obj *body, Proc **procOut);
QEL_INTERNAL int QelProcInterpProc(Qel_ClientData data, Qel_Interp *interp, int argc,
                                   const char **argv);
QEL_INTERNAL int QelObjInterpProc(Qel_ClientData data, Qel_Interp *interp, int objc,
                                  Qel_Obj *const objv[]);
QEL_INTERNAL int QelProcCompileProc(Qel_Interp *interp, Proc *proc, Qel_Obj *body,
                                    Namespace *ns, const char *description,
                                    const char *procName);
QEL_INTERNAL void QelInitCompiledLocals(Interp *iPtr, Proc *proc, Namespace *ns, Var *locals);
/* Qel_EvalObj for a body whose bytecode was just found current for this
 * interpreter, epoch and namespace (qelEval.cc). */
QEL_INTERNAL int QelEvalProcBody(Qel_Interp *interp, Qel_Obj *body);
QEL_INTERNAL void QelProcDeleteProc(Qel_ClientData data);
QEL_INTERNAL void QelProcCleanupProc(Proc *proc);
QEL_INTERNAL Proc *QelFindProc(Interp *iPtr, const char *name);
QEL_INTERNAL Proc *QelIsProc(Command *cmd);
QEL_INTERNAL Qel_CmdProc *QelGetInterpProc();
QEL_INTERNAL Qel_ObjCmdProc *QelGetObjInterpProc();
QEL_INTERNAL Qel_Obj *QelNewProcBodyObj(Proc *proc);

/* ------------------------------------------------------------------------
 * The interpreter.
 */

#define INTERP_DELETED 0x01
#define ERR_IN_PROGRESS 0x02
#define ERR_ALREADY_LOGGED 0x04
#define ERROR_CODE_SET 0x08
#define EXPR_INITIALIZED 0x10
#define DONT_COMPILE_CMDS_INLINE 0x20
#define RAND_SEED_INITIALIZED 0x40
#define SAFE_INTERP 0x80

/* Bits of evalOptions. */
#define QEL_BRACKET_TERM 0x01
#define QEL_ALLOW_EXCEPTIONS 0x04

#define NUM_REGEXPS 5

/* Size of the interpreter's own result buffer (200 bytes and the NUL). */
#define QEL_RESULT_SIZE 200

struct Interp {
    /* The public head (Qel_Interp), in the same order. */
    char *resultText;
    Qel_FreeProc *resultFree;
    int errLine;
    /* Private. */
    Qel_Obj *resultObj;
    /* An unshared empty value that a result replaced, kept (with its
     * reference) for the next reset to reuse; null when none. */
    Qel_Obj *spareResult;
    Namespace *globalNs;
    Qel_HashTable mathFuncs;
    int depth;
    int maxDepth;
    CallFrame *frame;
    CallFrame *varFrame;
    ActiveVarTrace *activeVarTraces;
    int retCode;
    char *retErrorInfo;
    char *retErrorCode;
    char *appendBuf;
    int appendSize;
    int appendUsed;
    char *patterns[NUM_REGEXPS];
    int patLengths[NUM_REGEXPS];
    void *regexps[NUM_REGEXPS];
    Qel_HashTable packages;
    char *unknownPackageScript;
    int commandCount;
    int evalOptions;
    int endOffset;
    int epoch;
    Proc *procBeingCompiled;
    ResolverScheme *resolvers;
    char *sourcingFile;
    int statusFlags;
    int randomSeed;
    CmdTrace *cmdTraces;
    Qel_HashTable *assocTable;
    ExecEnv *engine;
    Qel_Obj *sharedEmpty;
    char resultBuffer[QEL_RESULT_SIZE + 1];
    int internalCode;
    int defaultInputCode;
    int defaultOutputCode;
    int convertWhenCompile;
};

static_assert(offsetof(Interp, errLine) == offsetof(Qel_Interp, errLine),
              "interpreter head must match its public form");

inline Interp *AsInterp(Qel_Interp *interp) {
    return reinterpret_cast<Interp *>(interp);
}
inline Qel_Interp *AsPublic(Interp *interp) {
    return reinterpret_cast<Qel_Interp *>(interp);
}

/* ------------------------------------------------------------------------
 * Values: the record free list and inline reference counting.
 */

QEL_INTERNAL extern Qel_Obj *qelFreeObjList;
QEL_INTERNAL extern char *qelEmptyString;

QEL_INTERNAL extern const Qel_ObjType qelBooleanType;
QEL_INTERNAL extern const Qel_ObjType qelDoubleType;
QEL_INTERNAL extern const Qel_ObjType qelIntType;
QEL_INTERNAL extern const Qel_ObjType qelStringType;
QEL_INTERNAL extern const Qel_ObjType qelListType;

/* A fresh empty value with no type (the fast path of Qel_NewObj). */
inline Qel_Obj *QelNewEmptyObj() {
    if (qelFreeObjList == nullptr) {
        QelAllocateFreeObjects();
    }
    Qel_Obj *v = qelFreeObjList;
    qelFreeObjList = static_cast<Qel_Obj *>(v->rep.first);
    v->refs = 0;
    v->text = qelEmptyString;
    v->textLen = 0;
    v->type = nullptr;
    return v;
}

/* Qel_NewIntObj and Qel_NewDoubleObj without a call, for the arithmetic
 * of the engine, which makes one for most results: a value of the type
 * with no text, its number set by the caller. */
inline Qel_Obj *QelNewNumber(const Qel_ObjType *type) {
    Qel_Obj *v = QelNewEmptyObj();
    v->text = nullptr;
    v->type = type;
    return v;
}

inline Qel_Obj *QelNewInt(int n) {
    Qel_Obj *v = QelNewNumber(&qelIntType);
    v->rep.asLong = n;
    return v;
}

inline Qel_Obj *QelNewDouble(double d) {
    Qel_Obj *v = QelNewNumber(&qelDoubleType);
    v->rep.asDouble = d;
    return v;
}

/* What QelFreeObj does with an int or double without text: its record goes
 * back on the free list (to the C library under the sanitizer). */
inline void QelFreeNumberRecord(Qel_Obj *v) {
#ifdef QEL_SANITIZE
    QelFreeObj(v);
#else
    v->rep.first = qelFreeObjList;
    qelFreeObjList = v;
#endif
}

inline void QelDecrRefCount(Qel_Obj *v) {
    if (--v->refs <= 0) {
        QelFreeObj(v);
    }
}

/* The string form of a value, made only when it has none: the call is
 * left out for the values that have one. */
inline const char *QelTextOf(Qel_Obj *v) {
    return v->text != nullptr ? v->text : Qel_GetStringFromObj(v, nullptr);
}

/* The length of a value's string form, made the same way. */
inline int QelTextLengthOf(Qel_Obj *v) {
    QelTextOf(v);
    return v->textLen;
}

/* Releases the string form of a value, leaving text null. */
inline void QelFreeText(Qel_Obj *v) {
    if (v->text != nullptr && v->text != qelEmptyString) {
        Qel_Free(v->text);
    }
    v->text = nullptr;
}

/* Gives a value a copy of the bytes as its string form. */
QEL_INTERNAL void QelInitText(Qel_Obj *v, const char *bytes, int length);
QEL_INTERNAL void QelRegisterBuiltinTypes();
QEL_INTERNAL int QelGetLongFromText(Qel_Interp *interp, const char *text,
                                    long *out, bool quoteWhole);
QEL_INTERNAL int QelParseDouble(const char *text, double *out,
                                const char **endOut, int *errnoOut);
QEL_INTERNAL const char *qelDoubleFormat();
QEL_INTERNAL char *QelPrecTraceProc(Qel_ClientData data, Qel_Interp *interp,
                                    const char *name1, const char *name2,
                                    int flags);
QEL_INTERNAL void QelExprFloatError(Qel_Interp *interp, double value);

/* ------------------------------------------------------------------------
 * Commands and results.
 */

QEL_INTERNAL void QelCleanupCommand(Command *cmd);
QEL_INTERNAL void QelSetDeletedInterpError(Qel_Interp *interp);
QEL_INTERNAL void QelResetShadowedCmdRefs(Qel_Interp *interp, Command *cmd);
QEL_INTERNAL Command *QelFindHiddenCommand(Interp *iPtr, const char *name);
QEL_INTERNAL void QelResetObjResult(Interp *iPtr);
QEL_INTERNAL void QelLogCommandInfo(Interp *iPtr, const char *script,
                                    const char *command, int length);
QEL_INTERNAL void QelInitBuiltinCommands(Interp *iPtr);
QEL_INTERNAL Command *QelCreateBuiltinCommand(Interp *iPtr, const char *name,
                                              Qel_CmdProc *stringProc,
                                              Qel_ObjCmdProc *objProc,
                                              QelCompileProc *compileProc);
QEL_INTERNAL int QelPreventAliasLoop(Qel_Interp *interp, Qel_Interp *cmdInterp,
                                     Qel_Command command);

/* Set while an async handler is marked (qelAsync.cc); the engine reads it
 * after every command, so it is read here without a call. */
QEL_INTERNAL extern std::atomic<int> qelAsyncMarked;
inline bool QelAsyncMarked() { return qelAsyncMarked.load(std::memory_order_relaxed) != 0; }

/* ------------------------------------------------------------------------
 * Namespaces and call frames.
 */

QEL_INTERNAL void QelInitNamespaces();
/* The namespace of the current variable frame, else the global one. */
inline Namespace *QelCurrentNamespace(Interp *iPtr) {
    return iPtr->varFrame != nullptr ? iPtr->varFrame->ns : iPtr->globalNs;
}
QEL_INTERNAL int QelGetNamespaceForQualName(Qel_Interp *interp,
                                            const char *qualName,
                                            Namespace *context, int flags,
                                            Namespace **nsOut,
                                            Namespace **altNsOut,
                                            Namespace **actualContextOut,
                                            const char **simpleNameOut);
QEL_INTERNAL Var *QelFindNamespaceVar(Qel_Interp *interp, const char *name,
                                      Namespace *context, int flags);
QEL_INTERNAL void QelTeardownNamespace(Namespace *ns);
QEL_INTERNAL Namespace *QelGetNamespaceFromObj(Qel_Interp *interp, Qel_Obj *value);
QEL_INTERNAL extern const Qel_ObjType qelNsNameType;
QEL_INTERNAL Command *QelGetOriginalCommand(Command *cmd);
QEL_INTERNAL int QelNextResolverEpoch();

/* ------------------------------------------------------------------------
 * Variables.
 */

QEL_INTERNAL Var *QelLookupVar(Qel_Interp *interp, const char *name1,
                               const char *name2, int flags,
                               const char *operation, bool createName1,
                               bool createName2, Var **arrayOut);
QEL_INTERNAL Var *QelNewVar();
QEL_INTERNAL void QelDeleteVars(Interp *iPtr, Qel_HashTable *table);
QEL_INTERNAL void QelDeleteCompiledLocalVars(Interp *iPtr, CallFrame *frame);
QEL_INTERNAL void QelGetVariableFullName(Interp *iPtr, Var *var,
                                         Qel_Obj *result);
QEL_INTERNAL Qel_Obj *QelGetIndexedScalar(Qel_Interp *interp, int index, bool leaveMessage);
QEL_INTERNAL Qel_Obj *QelGetElementOfIndexedArray(Qel_Interp *interp, int index,
                                                 Qel_Obj *element, bool leaveMessage);
QEL_INTERNAL Qel_Obj *QelSetIndexedScalar(Qel_Interp *interp, int index, Qel_Obj *value,
                                         bool leaveMessage);
QEL_INTERNAL Qel_Obj *QelSetElementOfIndexedArray(Qel_Interp *interp, int index,
                                                 Qel_Obj *element, Qel_Obj *value,
                                                 bool leaveMessage);
/* append's writes: one per value (each fires the write traces), the
 * variable looked up once while it has no traces. */
QEL_INTERNAL Qel_Obj *QelAppendToVar(Qel_Interp *interp, Qel_Obj *name, int count,
                                     Qel_Obj *const values[]);
/* lappend's read and write with one lookup, for a variable that exists
 * (or is an unset slot) and has no traces; QEL_CONTINUE when the command
 * must take its general path. */
QEL_INTERNAL int QelLappendToVar(Qel_Interp *interp, Qel_Obj *name, int count,
                                 Qel_Obj *const values[], Qel_Obj **resultOut);
QEL_INTERNAL Qel_Obj *QelIncrVar2(Qel_Interp *interp, Qel_Obj *name1, Qel_Obj *name2,
                                 long increment, bool splitName);
QEL_INTERNAL Qel_Obj *QelIncrIndexedScalar(Qel_Interp *interp, int index, long increment);
QEL_INTERNAL Qel_Obj *QelIncrElementOfIndexedArray(Qel_Interp *interp, int index,
                                                  Qel_Obj *element, long increment);
/* Links (upvar, global, variable) and helpers of the variable commands. */
QEL_INTERNAL int QelMakeUpvar(Qel_Interp *interp, CallFrame *frame, const char *otherName1,
                              const char *otherName2, int otherFlags, const char *myName,
                              int myFlags);
QEL_INTERNAL void QelVarErrMsg(Qel_Interp *interp, const char *name1, const char *name2,
                               const char *operation, const char *reason);
QEL_INTERNAL int QelUpdateReturnInfo(Interp *iPtr);
QEL_INTERNAL int QelGetFrame(Qel_Interp *interp, const char *text, CallFrame **frameOut);

/* ------------------------------------------------------------------------
 * Kanji scanning shared by every scanner.
 */

/* True when the byte starts a multi-byte unit while kanji scanning is on. */
inline bool QelIsKanjiStart(unsigned char b) {
    return globalDoKanjiScan && (b == 0x1B || b >= 0x80);
}

/* Length of the unit at p (1 for an ordinary byte); never passes end. */
inline int QelUnitLength(const char *p, const char *end) {
    if (QelIsKanjiStart(static_cast<unsigned char>(*p))) {
        int n = Qel_KanjiSkip(p, end, nullptr);
        return n > 0 ? n : 1;
    }
    return 1;
}

QEL_INTERNAL int QelDetectKanjiCode(const unsigned char *text, int n);
/* Text converted between two codes through the wide form (a new allocation). */
QEL_INTERNAL char *QelKanjiConvert(int fromCode, int toCode, const char *text,
                                   int *lengthOut);
QEL_INTERNAL char QelBackslashN(const char *text, const char *end, int *countOut);

/* ------------------------------------------------------------------------
 * The list format.
 */

#define QEL_DONT_USE_BRACES 1
#define QEL_USE_BRACES 2
#define QEL_BRACES_UNMATCHED 4
/* Given by the list builders for the last element of a text: nothing
 * follows it, so a trailing lead byte needs no escape. */
#define QEL_ENDS_TEXT 0x100
/* Set by the scan for an element with a lead byte that stands alone:
 * every byte from 0x80 up is then written as an escape, since how such
 * bytes pair up when read back depends on the text around them. */
#define QEL_ESCAPE_HIGH_BYTES 0x200
/* ... and that lead byte is the element's last byte: when nothing follows
 * in the text either, the element is written as it is. */
#define QEL_LONE_ONLY_AT_END 0x400

struct List {
    int capacity;
    int count;
    Qel_Obj **elements;
};

/* Whether two texts are the same; they are mostly short names, for which
 * a loop costs less than a call of strcmp. */
inline bool QelSameText(const char *a, const char *b) {
    while (*a == *b) {
        if (*a == '\0') {
            return true;
        }
        ++a;
        ++b;
    }
    return false;
}

inline bool QelIsSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

/* ------------------------------------------------------------------------
 * Platform layer (unix/).
 */

QEL_INTERNAL void QelPlatformInit(Qel_Interp *interp);
QEL_INTERNAL void QelSetupEnv(Qel_Interp *interp);
QEL_INTERNAL void QelSetEnv(const char *name, const char *value);
QEL_INTERNAL void QelUnsetEnv(const char *name);
QEL_INTERNAL const char *QelGetEnv(const char *name);

/* A chunk of size bytes (a power of two) aligned to its size for the
 * allocator's pages, never given back; large asks for the system's large
 * pages where it has them (unix/qelUnixMemory.cc).  Null if none. */
QEL_INTERNAL char *QelpMapChunk(size_t size, bool large);

/* ------------------------------------------------------------------------
 * The event loop: descriptors watched by the platform's wait
 * (unix/qelUnixNotify.cc).
 *
 * Channel drivers and the toolkit's display connection register the
 * descriptors they want to hear about.  Qel_WaitForEvent polls them
 * together with its wake-up pipe; for each one found ready it calls the
 * registered procedure with the ready bits (only bits that were asked for)
 * and then returns 1, like any other dispatched system event.  The
 * procedure normally queues an event (Qel_QueueEvent) or sets a flag that
 * its event source's check procedure turns into one; it may watch or
 * unwatch any descriptor, its own included.
 *
 * - One registration per descriptor: watching again replaces the mask,
 *   procedure and data; a mask of 0 unwatches.
 * - Readiness is level-triggered: a descriptor that stays ready is
 *   reported again by the next wait.
 * - Hang-up and error conditions report every bit that was asked for, so
 *   that the owner goes on to read the end of file or the error.  A
 *   descriptor closed while still watched is reported once in the same
 *   way and then dropped.
 * - Qel_WaitForEvent(null) returns -1 at once while nothing is watched:
 *   the wake-up pipe does not count.
 * - QelpWakeNotifier is async-signal-safe and thread-safe: it makes a
 *   blocked (or the next) wait return.
 */

#define QELP_READABLE 2
#define QELP_WRITABLE 4
#define QELP_EXCEPTION 8

typedef void(QelpFdProc)(Qel_ClientData data, int readyMask);

QEL_INTERNAL void QelpWatchFd(int fd, int mask, QelpFdProc *proc, Qel_ClientData data);
QEL_INTERNAL void QelpUnwatchFd(int fd);
QEL_INTERNAL int QelpWatchedFdCount();
QEL_INTERNAL void QelpWakeNotifier();
/* Interval of the timer that Qel_SetTimer armed, in ms; 0 when none. */
QEL_INTERNAL long QelpArmedTimerInterval();

/*
 * Removes, in one walk of the idle list, every idle callback of the
 * procedure whose client data the predicate selects (many at once cost
 * what one Qel_CancelIdleCall costs).
 */
typedef bool(QelIdleSelectProc)(Qel_ClientData data, Qel_ClientData arg);
QEL_INTERNAL void QelCancelIdleCallsIf(Qel_IdleProc *proc, QelIdleSelectProc *select,
                                       Qel_ClientData arg);

/* ------------------------------------------------------------------------
 * Channels: what the platform's file channels share with the layer.
 */

/* The default standard channel of a kind (QEL_STDIN...), made by the platform. */
QEL_INTERNAL Qel_Channel QelGetDefaultStdChannel(int kind);

/* The port of a service name for a protocol ("tcp"), or -1 when unknown. */
QEL_INTERNAL int QelpGetServicePort(const char *name, const char *protocol);

/* ------------------------------------------------------------------------
 * Child interpreters and packages (the parts interpreter creation needs).
 */

QEL_INTERNAL int QelInterpInit(Qel_Interp *interp);
QEL_INTERNAL void QelFreePackageInfo(Qel_Interp *interp);
QEL_INTERNAL int QelComparePkgVersions(const char *v1, const char *v2, int *satisfiesOut);
/* info loaded: {fileName packageName} pairs of the process, or of the
 * interpreter at a path (null: the process), newest first. */
QEL_INTERNAL int QelGetLoadedPackages(Qel_Interp *interp, const char *targetName);
/* The platform's library loading (unix/qelUnixLoad.cc): the two
 * procedures are null when the library does not define them. */
QEL_INTERNAL int QelLoadFile(Qel_Interp *interp, const char *fileName, const char *initName,
                             const char *safeInitName, Qel_PackageInitProc **initOut,
                             Qel_PackageInitProc **safeInitOut);
QEL_INTERNAL int QelGuessPackageName(const char *fileName, Qel_DString *nameOut);

/* ------------------------------------------------------------------------
 * Regular expressions.
 */

/* Frees the interpreter's cache of compiled patterns. */
QEL_INTERNAL void QelFreeRegExpCache(Interp *iPtr);

/* ------------------------------------------------------------------------
 * Text building commands (format, binary format).
 */

/*
 * The longest text that format and binary format build.  Longer values
 * could not be appended to (appending doubles the allocation), and a
 * larger request is more likely a runaway count than a need.
 */
constexpr int64_t qelMaxBuiltLength = INT32_MAX / 2;

/* format's work: the result of a format string applied to objc values
 * (no more than maxLength bytes), or null with the error in the result. */
QEL_INTERNAL Qel_Obj *QelFormatObj(Qel_Interp *interp, Qel_Obj *format, int objc,
                                   Qel_Obj *const objv[], size_t maxLength);

/* ------------------------------------------------------------------------
 * Small helpers.
 */

/* The capacity, in units of unitSize bytes, of a growing buffer that must
 * hold `needed` units: twice the need while that fits both an int count and
 * the allocator's unsigned size, else the need itself.  A need beyond those
 * limits stops the process as a failed allocation does, before any size
 * can wrap around. */
QEL_INTERNAL int QelGrowCapacity(long long needed, size_t unitSize);

/* A copy of a NUL-terminated text in the interpreter allocator. */
inline char *QelStrDup(const char *text) {
    size_t n = std::strlen(text);
    char *copy = Qel_Alloc(static_cast<unsigned>(n + 1));
    std::memcpy(copy, text, n + 1);
    return copy;
}

inline char *QelStrNDup(const char *text, int n) {
    char *copy = Qel_Alloc(static_cast<unsigned>(n + 1));
    std::memcpy(copy, text, static_cast<size_t>(n));
    copy[n] = '\0';
    return copy;
}

/* Keeps a record alive across callbacks that might free it. */
class Preserved {
  public:
    explicit Preserved(Qel_ClientData data) : data_(data) { Qel_Preserve(data_); }
    ~Preserved() { Qel_Release(data_); }
    Preserved(const Preserved &) = delete;
    Preserved &operator=(const Preserved &) = delete;

  private:
    Qel_ClientData data_;
};

/* Holds one reference to a value for the lifetime of a scope. */
class ObjRef {
  public:
    explicit ObjRef(Qel_Obj *v = nullptr) : v_(v) {
        if (v_) Qel_IncrRefCount(v_);
    }
    ~ObjRef() {
        if (v_) QelDecrRefCount(v_);
    }
    ObjRef(const ObjRef &) = delete;
    ObjRef &operator=(const ObjRef &) = delete;
    Qel_Obj *get() const { return v_; }
    Qel_Obj *operator->() const { return v_; }

  private:
    Qel_Obj *v_;
};

#ifdef QEL_FUZZ
/*
 * Fuzz builds only: asked at every backward jump of the engine, so that a
 * loop that invokes no command still meets the fuzz target's budget.  A
 * hook that answers QEL_ERROR has set the interpreter's result.
 */
QEL_INTERNAL extern int (*qelFuzzLoopHook)(Qel_Interp *interp);
#endif

#endif /* QEL_INT_H */
