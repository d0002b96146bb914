/*
 * qel.h --
 *
 *	The public C interface of the Qel interpreter library (libqel80jp).
 *	Everything an application or an extension needs to create
 *	interpreters, register commands, work with values, variables, lists,
 *	namespaces and Japanese text is declared here.  The header is plain C
 *	and may be included from C or C++.
 *
 *	Integers that scripts see are 32 bits wide on every platform: the
 *	"long" functions read and write values in the 32-bit range.
 */

#ifndef QEL_H
#define QEL_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QEL_MAJOR_VERSION 8
#define QEL_MINOR_VERSION 0
#define QEL_VERSION "8.0"
#define QEL_PATCH_LEVEL "8.0.5"

#if defined(QEL_BUILDING_LIBRARY)
#define QEL_EXTERN extern __attribute__((visibility("default")))
#else
#define QEL_EXTERN extern
#endif

typedef void *Qel_ClientData;

/* Completion codes. */
#define QEL_OK 0
#define QEL_ERROR 1
#define QEL_RETURN 2
#define QEL_BREAK 3
#define QEL_CONTINUE 4
#define QEL_COMPILE_AS_CALL 5

/*
 * The interpreter handle.  Only these three leading fields are public;
 * extensions may read them directly.
 */
typedef void(Qel_FreeProc)(char *block);

typedef struct Qel_Interp {
    char *resultText;        /* The string result. */
    Qel_FreeProc *resultFree; /* How resultText is released. */
    int errLine;             /* Line of the last error in its script. */
} Qel_Interp;

/* Free marks of a string result (the free argument of Qel_SetResult). */
#define QEL_STATIC ((Qel_FreeProc *)0)
#define QEL_VOLATILE ((Qel_FreeProc *)1)
#define QEL_DYNAMIC ((Qel_FreeProc *)3)

/* ------------------------------------------------------------------------
 * Values.
 */

struct Qel_Obj;

typedef void(Qel_FreeRepProc)(struct Qel_Obj *value);
typedef void(Qel_DupRepProc)(struct Qel_Obj *source, struct Qel_Obj *copy);
typedef void(Qel_UpdateTextProc)(struct Qel_Obj *value);
typedef int(Qel_ConvertFromProc)(Qel_Interp *interp, struct Qel_Obj *value);

typedef struct Qel_ObjType {
    const char *name;                 /* Key in the type registry. */
    Qel_FreeRepProc *freeRep;         /* Releases rep; null if it owns nothing. */
    Qel_DupRepProc *dupRep;           /* Copies rep into a new value. */
    Qel_UpdateTextProc *updateText;   /* Builds text from rep. */
    Qel_ConvertFromProc *convertFrom; /* Builds rep from text. */
} Qel_ObjType;

typedef struct Qel_Obj {
    int refs;                  /* Holders; shared when above 1. */
    char *text;                /* String form, NUL-terminated, or null. */
    int textLen;               /* Bytes in text, without the NUL. */
    const Qel_ObjType *type;   /* Type of rep, or null. */
    union {
        int asLong;            /* A 32-bit integer. */
        double asDouble;
        struct {
            void *first;
            void *second;
        };
    } rep;
} Qel_Obj;

QEL_EXTERN Qel_Obj *Qel_NewObj(void);
QEL_EXTERN Qel_Obj *Qel_DuplicateObj(Qel_Obj *value);
QEL_EXTERN void Qel_DbIncrRefCount(Qel_Obj *value, const char *file, int line);
QEL_EXTERN void Qel_DbDecrRefCount(Qel_Obj *value, const char *file, int line);
QEL_EXTERN int Qel_DbIsShared(Qel_Obj *value, const char *file, int line);
QEL_EXTERN void QelFreeObj(Qel_Obj *value);
QEL_EXTERN void QelAllocateFreeObjects(void);

#define Qel_IncrRefCount(v) ((void)++(v)->refs)
#define Qel_DecrRefCount(v)                                                    \
    do {                                                                       \
        Qel_Obj *_qel_v = (v);                                                 \
        if (--_qel_v->refs <= 0) {                                             \
            QelFreeObj(_qel_v);                                                \
        }                                                                      \
    } while (0)
#define Qel_IsShared(v) ((v)->refs > 1)

QEL_EXTERN char *Qel_GetStringFromObj(Qel_Obj *value, int *lengthOut);
QEL_EXTERN void Qel_InvalidateStringRep(Qel_Obj *value);
QEL_EXTERN int Qel_ConvertToType(Qel_Interp *interp, Qel_Obj *value,
                                 const Qel_ObjType *type);
QEL_EXTERN void Qel_RegisterObjType(const Qel_ObjType *type);
QEL_EXTERN const Qel_ObjType *Qel_GetObjType(const char *name);
QEL_EXTERN int Qel_AppendAllObjTypes(Qel_Interp *interp, Qel_Obj *list);

QEL_EXTERN Qel_Obj *Qel_NewBooleanObj(int flag);
QEL_EXTERN void Qel_SetBooleanObj(Qel_Obj *value, int flag);
QEL_EXTERN int Qel_GetBooleanFromObj(Qel_Interp *interp, Qel_Obj *value,
                                     int *out);
QEL_EXTERN Qel_Obj *Qel_NewIntObj(int n);
QEL_EXTERN Qel_Obj *Qel_NewLongObj(long n);
QEL_EXTERN void Qel_SetIntObj(Qel_Obj *value, int n);
QEL_EXTERN void Qel_SetLongObj(Qel_Obj *value, long n);
QEL_EXTERN int Qel_GetIntFromObj(Qel_Interp *interp, Qel_Obj *value, int *out);
QEL_EXTERN int Qel_GetLongFromObj(Qel_Interp *interp, Qel_Obj *value,
                                  long *out);
QEL_EXTERN Qel_Obj *Qel_NewDoubleObj(double d);
QEL_EXTERN void Qel_SetDoubleObj(Qel_Obj *value, double d);
QEL_EXTERN int Qel_GetDoubleFromObj(Qel_Interp *interp, Qel_Obj *value,
                                    double *out);
QEL_EXTERN Qel_Obj *Qel_NewStringObj(const char *bytes, int length);
QEL_EXTERN void Qel_SetStringObj(Qel_Obj *value, const char *bytes,
                                 int length);
QEL_EXTERN void Qel_SetObjLength(Qel_Obj *value, int length);
QEL_EXTERN void Qel_AppendToObj(Qel_Obj *value, const char *bytes, int length);
QEL_EXTERN void Qel_AppendStringsToObj(Qel_Obj *value, ...);

QEL_EXTERN Qel_Obj *Qel_DbNewObj(const char *file, int line);
QEL_EXTERN Qel_Obj *Qel_DbNewBooleanObj(int flag, const char *file, int line);
QEL_EXTERN Qel_Obj *Qel_DbNewDoubleObj(double d, const char *file, int line);
QEL_EXTERN Qel_Obj *Qel_DbNewLongObj(long n, const char *file, int line);
QEL_EXTERN Qel_Obj *Qel_DbNewStringObj(const char *bytes, int length,
                                       const char *file, int line);

/* Text readers and printers of numbers and booleans. */
QEL_EXTERN int Qel_GetInt(Qel_Interp *interp, const char *text, int *out);
QEL_EXTERN int QelGetLong(Qel_Interp *interp, const char *text, long *out);
QEL_EXTERN int Qel_GetDouble(Qel_Interp *interp, const char *text,
                             double *out);
QEL_EXTERN int Qel_GetBoolean(Qel_Interp *interp, const char *text, int *out);
#define QEL_DOUBLE_SPACE 28
QEL_EXTERN void Qel_PrintDouble(Qel_Interp *interp, double value,
                                char *buffer);
QEL_EXTERN int QelFormatInt(char *buffer, long n);
QEL_EXTERN int QelLooksLikeInt(const char *text);

/* ------------------------------------------------------------------------
 * Memory, panics, preserve and release.
 */

QEL_EXTERN char *Qel_Alloc(unsigned int size);
QEL_EXTERN char *Qel_Realloc(char *block, unsigned int size);
QEL_EXTERN void Qel_Free(char *block);
QEL_EXTERN char *Qel_DbCkalloc(unsigned int size, const char *file, int line);
QEL_EXTERN char *Qel_DbCkrealloc(char *block, unsigned int size,
                                 const char *file, int line);
QEL_EXTERN int Qel_DbCkfree(char *block, const char *file, int line);
QEL_EXTERN char *QelpAlloc(unsigned int size);
QEL_EXTERN char *QelpRealloc(char *block, unsigned int size);
QEL_EXTERN void QelpFree(char *block);
QEL_EXTERN void Qel_InitMemory(Qel_Interp *interp);
QEL_EXTERN int Qel_DumpActiveMemory(const char *fileName);
QEL_EXTERN void Qel_ValidateAllMemory(const char *file, int line);

/*
 * The panic hook receives a printf format and its arguments; the library
 * passes the finished message as the single argument of the format "%s".
 */
typedef void(Qel_PanicProc)(const char *format, ...);
QEL_EXTERN void panic(const char *format, ...)
    __attribute__((noreturn, format(printf, 1, 2)));
QEL_EXTERN void Qel_SetPanicProc(Qel_PanicProc *proc);

QEL_EXTERN void Qel_Preserve(Qel_ClientData data);
QEL_EXTERN void Qel_Release(Qel_ClientData data);
QEL_EXTERN void Qel_EventuallyFree(Qel_ClientData data, Qel_FreeProc *freeProc);

/* Exit handlers: run, most recent first, by Qel_Exit and Qel_Finalize. */
typedef void(Qel_ExitProc)(Qel_ClientData data);
QEL_EXTERN void Qel_CreateExitHandler(Qel_ExitProc *proc, Qel_ClientData data);
QEL_EXTERN void Qel_DeleteExitHandler(Qel_ExitProc *proc, Qel_ClientData data);
QEL_EXTERN void Qel_Exit(int status) __attribute__((noreturn));
QEL_EXTERN void Qel_Finalize(void);

/* ------------------------------------------------------------------------
 * Hash tables.
 */

struct Qel_HashTable;

typedef struct Qel_HashEntry {
    struct Qel_HashEntry *next;         /* Next entry in the same bucket. */
    struct Qel_HashTable *table;        /* Owning table. */
    struct Qel_HashEntry **bucketSlot;  /* Slot that heads this chain. */
    Qel_ClientData value;               /* The caller's word. */
    union {                             /* The key; must be last. */
        char *oneWordValue;
        int words[1];
        char string[4];
    } key;
} Qel_HashEntry;

#define QEL_SMALL_HASH_TABLE 4

typedef struct Qel_HashTable {
    Qel_HashEntry **bucketArray;
    Qel_HashEntry *inlineBuckets[QEL_SMALL_HASH_TABLE];
    int bucketCount;
    int entryCount;
    int growAt;
    int shift;
    int indexMask;
    int keyKind;
    Qel_HashEntry *(*lookup)(struct Qel_HashTable *table, const char *key);
    Qel_HashEntry *(*insert)(struct Qel_HashTable *table, const char *key,
                             int *isNew);
} Qel_HashTable;

typedef struct Qel_HashSearch {
    Qel_HashTable *table;
    int nextIndex;
    Qel_HashEntry *nextEntry;
} Qel_HashSearch;

#define QEL_STRING_KEYS 0
#define QEL_ONE_WORD_KEYS 1

#define Qel_GetHashValue(e) ((e)->value)
#define Qel_SetHashValue(e, v) ((e)->value = (Qel_ClientData)(v))
#define Qel_GetHashKey(t, e)                                                   \
    ((char *)(((t)->keyKind == QEL_ONE_WORD_KEYS) ? (e)->key.oneWordValue      \
                                                  : (e)->key.string))
#define Qel_FindHashEntry(t, k) ((*((t)->lookup))((t), (const char *)(k)))
#define Qel_CreateHashEntry(t, k, n)                                           \
    ((*((t)->insert))((t), (const char *)(k), (n)))

QEL_EXTERN void Qel_InitHashTable(Qel_HashTable *table, int keyKind);
QEL_EXTERN void Qel_DeleteHashEntry(Qel_HashEntry *entry);
QEL_EXTERN void Qel_DeleteHashTable(Qel_HashTable *table);
QEL_EXTERN Qel_HashEntry *Qel_FirstHashEntry(Qel_HashTable *table,
                                             Qel_HashSearch *search);
QEL_EXTERN Qel_HashEntry *Qel_NextHashEntry(Qel_HashSearch *search);
QEL_EXTERN char *Qel_HashStats(Qel_HashTable *table);

/* ------------------------------------------------------------------------
 * Dynamic strings.
 */

#define QEL_DSTRING_STATIC_SIZE 200
typedef struct Qel_DString {
    char *buf;      /* Current buffer. */
    int used;       /* Bytes in use, without the NUL. */
    int capacity;   /* Size of buf. */
    char inlineSpace[QEL_DSTRING_STATIC_SIZE];
} Qel_DString;

#define Qel_DStringLength(ds) ((ds)->used)
#define Qel_DStringValue(ds) ((ds)->buf)

QEL_EXTERN void Qel_DStringInit(Qel_DString *ds);
QEL_EXTERN void Qel_DStringFree(Qel_DString *ds);
QEL_EXTERN char *Qel_DStringAppend(Qel_DString *ds, const char *bytes,
                                   int length);
QEL_EXTERN void Qel_DStringSetLength(Qel_DString *ds, int length);
QEL_EXTERN char *Qel_DStringAppendElement(Qel_DString *ds, const char *text);
QEL_EXTERN void Qel_DStringStartSublist(Qel_DString *ds);
QEL_EXTERN void Qel_DStringEndSublist(Qel_DString *ds);
QEL_EXTERN void Qel_DStringResult(Qel_Interp *interp, Qel_DString *ds);
QEL_EXTERN void Qel_DStringGetResult(Qel_Interp *interp, Qel_DString *ds);

/* ------------------------------------------------------------------------
 * Interpreters, commands and evaluation.
 */

typedef struct Qel_Command_ *Qel_Command;
typedef struct Qel_Trace_ *Qel_Trace;

typedef int(Qel_CmdProc)(Qel_ClientData data, Qel_Interp *interp, int argc,
                         const char **argv);
typedef int(Qel_ObjCmdProc)(Qel_ClientData data, Qel_Interp *interp, int objc,
                            Qel_Obj *const objv[]);
typedef void(Qel_CmdDeleteProc)(Qel_ClientData data);
typedef void(Qel_InterpDeleteProc)(Qel_ClientData data, Qel_Interp *interp);
typedef void(Qel_CmdTraceProc)(Qel_ClientData data, Qel_Interp *interp,
                               int level, char *command, Qel_CmdProc *proc,
                               Qel_ClientData cmdData, int argc,
                               const char **argv);

typedef void(Qel_NamespaceDeleteProc)(Qel_ClientData data);

/* The public head of a namespace record. */
typedef struct Qel_Namespace {
    char *name;                          /* Simple name; "" for the global. */
    char *fullName;                      /* "::" for the global namespace. */
    Qel_ClientData clientData;
    Qel_NamespaceDeleteProc *deleteProc;
    struct Qel_Namespace *parent;
} Qel_Namespace;

typedef struct Qel_CmdInfo {
    int isNativeObjectProc;     /* objProc is not the string adapter. */
    Qel_ObjCmdProc *objProc;
    Qel_ClientData objClientData;
    Qel_CmdProc *proc;
    Qel_ClientData clientData;
    Qel_CmdDeleteProc *deleteProc;
    Qel_ClientData deleteData;
    Qel_Namespace *namespacePtr;
} Qel_CmdInfo;

QEL_EXTERN Qel_Interp *Qel_CreateInterp(void);
QEL_EXTERN void Qel_DeleteInterp(Qel_Interp *interp);
QEL_EXTERN int Qel_InterpDeleted(Qel_Interp *interp);
QEL_EXTERN int QelHideUnsafeCommands(Qel_Interp *interp);
QEL_EXTERN int Qel_SetRecursionLimit(Qel_Interp *interp, int depth);
QEL_EXTERN void Qel_AllowExceptions(Qel_Interp *interp);
QEL_EXTERN int Qel_IsSafe(Qel_Interp *interp);

QEL_EXTERN Qel_Command Qel_CreateCommand(Qel_Interp *interp, const char *name,
                                         Qel_CmdProc *proc, Qel_ClientData data,
                                         Qel_CmdDeleteProc *deleteProc);
QEL_EXTERN Qel_Command Qel_CreateObjCommand(Qel_Interp *interp,
                                            const char *name,
                                            Qel_ObjCmdProc *proc,
                                            Qel_ClientData data,
                                            Qel_CmdDeleteProc *deleteProc);
QEL_EXTERN int Qel_DeleteCommand(Qel_Interp *interp, const char *name);
QEL_EXTERN int Qel_DeleteCommandFromToken(Qel_Interp *interp,
                                          Qel_Command command);
QEL_EXTERN int QelRenameCommand(Qel_Interp *interp, const char *oldName,
                                const char *newName);
QEL_EXTERN int Qel_HideCommand(Qel_Interp *interp, const char *name,
                               const char *hiddenName);
QEL_EXTERN int Qel_ExposeCommand(Qel_Interp *interp, const char *hiddenName,
                                 const char *name);
QEL_EXTERN int Qel_GetCommandInfo(Qel_Interp *interp, const char *name,
                                  Qel_CmdInfo *info);
QEL_EXTERN int Qel_SetCommandInfo(Qel_Interp *interp, const char *name,
                                  const Qel_CmdInfo *info);
QEL_EXTERN const char *Qel_GetCommandName(Qel_Interp *interp,
                                          Qel_Command command);
QEL_EXTERN void Qel_GetCommandFullName(Qel_Interp *interp, Qel_Command command,
                                       Qel_Obj *value);
QEL_EXTERN int QelInvokeStringCommand(Qel_ClientData data, Qel_Interp *interp,
                                      int objc, Qel_Obj *const objv[]);
QEL_EXTERN int QelInvokeObjectCommand(Qel_ClientData data, Qel_Interp *interp,
                                      int argc, const char **argv);

/* Evaluation. */
#define QEL_INVOKE_HIDDEN 1
#define QEL_INVOKE_NO_UNKNOWN 2

QEL_EXTERN int Qel_EvalObj(Qel_Interp *interp, Qel_Obj *script);
QEL_EXTERN int Qel_Eval(Qel_Interp *interp, const char *script);
QEL_EXTERN int Qel_VarEval(Qel_Interp *interp, ...);
QEL_EXTERN int Qel_GlobalEval(Qel_Interp *interp, const char *script);
QEL_EXTERN int Qel_GlobalEvalObj(Qel_Interp *interp, Qel_Obj *script);
QEL_EXTERN int QelInvoke(Qel_Interp *interp, int argc, const char **argv,
                         int flags);
QEL_EXTERN int QelObjInvoke(Qel_Interp *interp, int objc,
                            Qel_Obj *const objv[], int flags);
QEL_EXTERN int QelGlobalInvoke(Qel_Interp *interp, int argc, const char **argv,
                               int flags);
QEL_EXTERN int QelObjInvokeGlobal(Qel_Interp *interp, int objc,
                                  Qel_Obj *const objv[], int flags);

/* Expressions. */
QEL_EXTERN int Qel_ExprObj(Qel_Interp *interp, Qel_Obj *expr,
                           Qel_Obj **resultOut);
QEL_EXTERN int Qel_ExprLong(Qel_Interp *interp, const char *expr, long *out);
QEL_EXTERN int Qel_ExprDouble(Qel_Interp *interp, const char *expr,
                              double *out);
QEL_EXTERN int Qel_ExprBoolean(Qel_Interp *interp, const char *expr, int *out);
QEL_EXTERN int Qel_ExprString(Qel_Interp *interp, const char *expr);
QEL_EXTERN int Qel_ExprLongObj(Qel_Interp *interp, Qel_Obj *expr, long *out);
QEL_EXTERN int Qel_ExprDoubleObj(Qel_Interp *interp, Qel_Obj *expr,
                                 double *out);
QEL_EXTERN int Qel_ExprBooleanObj(Qel_Interp *interp, Qel_Obj *expr, int *out);

/* Math functions defined from C: argument and result values. */
typedef enum { QEL_INT, QEL_DOUBLE, QEL_EITHER } Qel_ValueType;
typedef struct Qel_Value {
    Qel_ValueType type;   /* QEL_INT or QEL_DOUBLE */
    long intValue;        /* 32-bit range */
    double doubleValue;
} Qel_Value;
typedef int(Qel_MathProc)(Qel_ClientData data, Qel_Interp *interp, Qel_Value *args,
                          Qel_Value *resultOut);
QEL_EXTERN void Qel_CreateMathFunc(Qel_Interp *interp, const char *name, int numArgs,
                                   const Qel_ValueType *argTypes, Qel_MathProc *proc,
                                   Qel_ClientData data);

/* Results and error information. */
QEL_EXTERN void Qel_SetResult(Qel_Interp *interp, char *text,
                              Qel_FreeProc *freeProc);
QEL_EXTERN const char *Qel_GetStringResult(Qel_Interp *interp);
QEL_EXTERN void Qel_SetObjResult(Qel_Interp *interp, Qel_Obj *value);
QEL_EXTERN Qel_Obj *Qel_GetObjResult(Qel_Interp *interp);
QEL_EXTERN void Qel_AppendResult(Qel_Interp *interp, ...);
QEL_EXTERN void Qel_AppendElement(Qel_Interp *interp, const char *text);
QEL_EXTERN void Qel_FreeResult(Qel_Interp *interp);
QEL_EXTERN void Qel_ResetResult(Qel_Interp *interp);
QEL_EXTERN void Qel_SetErrorCode(Qel_Interp *interp, ...);
QEL_EXTERN void Qel_SetObjErrorCode(Qel_Interp *interp, Qel_Obj *value);
QEL_EXTERN void Qel_AddErrorInfo(Qel_Interp *interp, const char *text);
QEL_EXTERN void Qel_AddObjErrorInfo(Qel_Interp *interp, const char *bytes,
                                    int length);

/* Command traces and attachments. */
QEL_EXTERN Qel_Trace Qel_CreateTrace(Qel_Interp *interp, int level,
                                     Qel_CmdTraceProc *proc,
                                     Qel_ClientData data);
QEL_EXTERN void Qel_DeleteTrace(Qel_Interp *interp, Qel_Trace trace);
QEL_EXTERN void Qel_SetAssocData(Qel_Interp *interp, const char *name,
                                 Qel_InterpDeleteProc *proc,
                                 Qel_ClientData data);
QEL_EXTERN Qel_ClientData Qel_GetAssocData(Qel_Interp *interp,
                                           const char *name,
                                           Qel_InterpDeleteProc **procOut);
QEL_EXTERN void Qel_DeleteAssocData(Qel_Interp *interp, const char *name);
QEL_EXTERN void Qel_CallWhenDeleted(Qel_Interp *interp,
                                    Qel_InterpDeleteProc *proc,
                                    Qel_ClientData data);
QEL_EXTERN void Qel_DontCallWhenDeleted(Qel_Interp *interp,
                                        Qel_InterpDeleteProc *proc,
                                        Qel_ClientData data);

/* ------------------------------------------------------------------------
 * Variables.
 */

#define QEL_GLOBAL_SCOPE 0x001
#define QEL_NAMESPACE_SCOPE 0x002
#define QEL_APPEND 0x004
#define QEL_AS_ELEMENT 0x008
#define QEL_READS 0x010
#define QEL_WRITES 0x020
#define QEL_UNSETS 0x040
#define QEL_TRACE_REMOVED 0x080
#define QEL_INTERP_DYING 0x100
#define QEL_ERROR_MESSAGE 0x200
#define QEL_SPLIT_NAME 0x400
#define QEL_CREATE_NAMESPACES 0x800
#define QEL_FIND_NAMESPACE 0x1000

/* Types of linked host variables. */
#define QEL_LINK_INT 1
#define QEL_LINK_DOUBLE 2
#define QEL_LINK_BOOLEAN 3
#define QEL_LINK_STRING 4
#define QEL_LINK_READ_ONLY 0x80

typedef char *(Qel_VarTraceProc)(Qel_ClientData data, Qel_Interp *interp,
                                 const char *name1, const char *name2,
                                 int flags);

QEL_EXTERN const char *Qel_GetVar(Qel_Interp *interp, const char *name,
                                  int flags);
QEL_EXTERN const char *Qel_GetVar2(Qel_Interp *interp, const char *name1,
                                   const char *name2, int flags);
QEL_EXTERN Qel_Obj *Qel_ObjGetVar2(Qel_Interp *interp, Qel_Obj *name1,
                                   Qel_Obj *name2, int flags);
QEL_EXTERN const char *Qel_SetVar(Qel_Interp *interp, const char *name,
                                  const char *text, int flags);
QEL_EXTERN const char *Qel_SetVar2(Qel_Interp *interp, const char *name1,
                                   const char *name2, const char *text,
                                   int flags);
QEL_EXTERN Qel_Obj *Qel_ObjSetVar2(Qel_Interp *interp, Qel_Obj *name1,
                                   Qel_Obj *name2, Qel_Obj *value, int flags);
QEL_EXTERN int Qel_UnsetVar(Qel_Interp *interp, const char *name, int flags);
QEL_EXTERN int Qel_UnsetVar2(Qel_Interp *interp, const char *name1,
                             const char *name2, int flags);
QEL_EXTERN int Qel_TraceVar(Qel_Interp *interp, const char *name, int flags,
                            Qel_VarTraceProc *proc, Qel_ClientData data);
QEL_EXTERN int Qel_TraceVar2(Qel_Interp *interp, const char *name1,
                             const char *name2, int flags,
                             Qel_VarTraceProc *proc, Qel_ClientData data);
QEL_EXTERN void Qel_UntraceVar(Qel_Interp *interp, const char *name, int flags,
                               Qel_VarTraceProc *proc, Qel_ClientData data);
QEL_EXTERN void Qel_UntraceVar2(Qel_Interp *interp, const char *name1,
                                const char *name2, int flags,
                                Qel_VarTraceProc *proc, Qel_ClientData data);
QEL_EXTERN Qel_ClientData Qel_VarTraceInfo(Qel_Interp *interp,
                                           const char *name, int flags,
                                           Qel_VarTraceProc *proc,
                                           Qel_ClientData prevData);
QEL_EXTERN Qel_ClientData Qel_VarTraceInfo2(Qel_Interp *interp,
                                            const char *name1,
                                            const char *name2, int flags,
                                            Qel_VarTraceProc *proc,
                                            Qel_ClientData prevData);
QEL_EXTERN int Qel_UpVar(Qel_Interp *interp, const char *frameName,
                         const char *varName, const char *localName,
                         int flags);
QEL_EXTERN int Qel_UpVar2(Qel_Interp *interp, const char *frameName,
                          const char *name1, const char *name2,
                          const char *localName, int flags);
QEL_EXTERN int Qel_LinkVar(Qel_Interp *interp, const char *name, char *address,
                           int type);
QEL_EXTERN void Qel_UnlinkVar(Qel_Interp *interp, const char *name);
QEL_EXTERN void Qel_UpdateLinkedVar(Qel_Interp *interp, const char *name);

/* ------------------------------------------------------------------------
 * Namespaces and call frames.
 */

/*
 * Storage for a call frame, provided by the caller of Qel_PushCallFrame
 * (normally on its stack).  The fields are private.
 */
typedef struct Qel_CallFrame {
    Qel_Namespace *ns;
    int isProcFrame;
    int objc;
    Qel_Obj *const *objv;
    void *caller;
    void *callerVar;
    int level;
    void *proc;
    void *localTable;
    int numLocals;
    void *locals;
    void *reserved[2];
} Qel_CallFrame;

QEL_EXTERN Qel_Namespace *Qel_GetCurrentNamespace(Qel_Interp *interp);
QEL_EXTERN Qel_Namespace *Qel_GetGlobalNamespace(Qel_Interp *interp);
QEL_EXTERN Qel_Namespace *Qel_CreateNamespace(Qel_Interp *interp,
                                              const char *name,
                                              Qel_ClientData data,
                                              Qel_NamespaceDeleteProc *proc);
QEL_EXTERN void Qel_DeleteNamespace(Qel_Namespace *ns);
QEL_EXTERN Qel_Namespace *Qel_FindNamespace(Qel_Interp *interp,
                                            const char *name,
                                            Qel_Namespace *context, int flags);
QEL_EXTERN Qel_Command Qel_FindCommand(Qel_Interp *interp, const char *name,
                                       Qel_Namespace *context, int flags);
QEL_EXTERN int Qel_PushCallFrame(Qel_Interp *interp, Qel_CallFrame *frame,
                                 Qel_Namespace *ns, int isProcFrame);
QEL_EXTERN void Qel_PopCallFrame(Qel_Interp *interp);

/* A namespace variable (the handle of a variable record). */
typedef struct Qel_Var_ *Qel_Var;

QEL_EXTERN Qel_Var Qel_FindNamespaceVar(Qel_Interp *interp, const char *name,
                                        Qel_Namespace *context, int flags);

/* Exporting and importing commands. */
QEL_EXTERN int Qel_Export(Qel_Interp *interp, Qel_Namespace *ns,
                          const char *pattern, int resetListFirst);
QEL_EXTERN int Qel_AppendExportList(Qel_Interp *interp, Qel_Namespace *ns,
                                    Qel_Obj *list);
QEL_EXTERN int Qel_Import(Qel_Interp *interp, Qel_Namespace *ns,
                          const char *pattern, int allowOverwrite);
QEL_EXTERN int Qel_ForgetImport(Qel_Interp *interp, Qel_Namespace *ns,
                                const char *pattern);

/*
 * Resolvers: procedures through which an extension takes over the lookup
 * of command and variable names.  Each answers QEL_OK when it resolved
 * the name (result in the out argument), QEL_CONTINUE to let the next
 * resolver and then the normal lookup decide, or anything else to make
 * the lookup fail.  A compiled-variable resolver is asked, at each
 * activation of a procedure, about the compiled locals it may take; its
 * record's fetch procedure then gives the variable for that activation.
 */
typedef int(Qel_ResolveCmdProc)(Qel_Interp *interp, const char *name,
                                Qel_Namespace *context, int flags,
                                Qel_Command *commandOut);
typedef int(Qel_ResolveVarProc)(Qel_Interp *interp, const char *name,
                                Qel_Namespace *context, int flags,
                                Qel_Var *varOut);
struct Qel_ResolvedVarInfo;
typedef Qel_Var(Qel_ResolveRuntimeVarProc)(Qel_Interp *interp,
                                           struct Qel_ResolvedVarInfo *info);
typedef void(Qel_ResolveVarDeleteProc)(struct Qel_ResolvedVarInfo *info);

/*
 * The head of a resolver's own record.  The record is owned by the
 * compiled local: it is freed with its delete procedure when there is one,
 * else with Qel_Free.
 */
typedef struct Qel_ResolvedVarInfo {
    Qel_ResolveRuntimeVarProc *fetchProc;
    Qel_ResolveVarDeleteProc *deleteProc;
} Qel_ResolvedVarInfo;

typedef int(Qel_ResolveCompiledVarProc)(Qel_Interp *interp, const char *name,
                                        int length, Qel_Namespace *context,
                                        Qel_ResolvedVarInfo **infoOut);

typedef struct Qel_ResolverInfo {
    Qel_ResolveCmdProc *cmdResProc;
    Qel_ResolveVarProc *varResProc;
    Qel_ResolveCompiledVarProc *compiledVarResProc;
} Qel_ResolverInfo;

QEL_EXTERN void Qel_AddInterpResolvers(Qel_Interp *interp, const char *name,
                                       Qel_ResolveCmdProc *cmdProc,
                                       Qel_ResolveVarProc *varProc,
                                       Qel_ResolveCompiledVarProc *compiledVarProc);
QEL_EXTERN int Qel_GetInterpResolvers(Qel_Interp *interp, const char *name,
                                      Qel_ResolverInfo *info);
QEL_EXTERN int Qel_RemoveInterpResolvers(Qel_Interp *interp, const char *name);
QEL_EXTERN void Qel_SetNamespaceResolvers(Qel_Namespace *ns,
                                          Qel_ResolveCmdProc *cmdProc,
                                          Qel_ResolveVarProc *varProc,
                                          Qel_ResolveCompiledVarProc *compiledVarProc);
QEL_EXTERN int Qel_GetNamespaceResolvers(Qel_Namespace *ns,
                                         Qel_ResolverInfo *info);

/* ------------------------------------------------------------------------
 * The list format and list values.
 */

QEL_EXTERN int QelFindElement(Qel_Interp *interp, const char *list, int length,
                              const char **elementOut, const char **nextOut,
                              int *sizeOut, int *bracedOut);
QEL_EXTERN int QelCopyAndCollapse(int count, const char *source, char *dest);
QEL_EXTERN int Qel_SplitList(Qel_Interp *interp, const char *list,
                             int *countOut, char ***arrayOut);
QEL_EXTERN int Qel_ScanElement(const char *text, int *flagsOut);
QEL_EXTERN int Qel_ScanCountedElement(const char *bytes, int length,
                                      int *flagsOut);
QEL_EXTERN int Qel_ConvertElement(const char *text, char *dest, int flags);
QEL_EXTERN int Qel_ConvertCountedElement(const char *bytes, int length,
                                         char *dest, int flags);
QEL_EXTERN char *Qel_Merge(int count, const char *const *texts);
QEL_EXTERN char *Qel_Concat(int count, const char *const *texts);
QEL_EXTERN Qel_Obj *Qel_ConcatObj(int count, Qel_Obj *const values[]);
QEL_EXTERN int QelNeedSpace(const char *start, const char *end);
QEL_EXTERN int Qel_StringMatch(const char *text, const char *pattern);

QEL_EXTERN Qel_Obj *Qel_NewListObj(int count, Qel_Obj *const values[]);
QEL_EXTERN Qel_Obj *Qel_DbNewListObj(int count, Qel_Obj *const values[],
                                     const char *file, int line);
QEL_EXTERN void Qel_SetListObj(Qel_Obj *value, int count,
                               Qel_Obj *const values[]);
QEL_EXTERN int Qel_ListObjGetElements(Qel_Interp *interp, Qel_Obj *list,
                                      int *countOut, Qel_Obj ***arrayOut);
QEL_EXTERN int Qel_ListObjAppendList(Qel_Interp *interp, Qel_Obj *list,
                                     Qel_Obj *elements);
QEL_EXTERN int Qel_ListObjAppendElement(Qel_Interp *interp, Qel_Obj *list,
                                        Qel_Obj *value);
QEL_EXTERN int Qel_ListObjIndex(Qel_Interp *interp, Qel_Obj *list, int index,
                                Qel_Obj **valueOut);
QEL_EXTERN int Qel_ListObjLength(Qel_Interp *interp, Qel_Obj *list,
                                 int *countOut);
QEL_EXTERN int Qel_ListObjReplace(Qel_Interp *interp, Qel_Obj *list, int first,
                                  int count, int newCount,
                                  Qel_Obj *const values[]);

/* ------------------------------------------------------------------------
 * Japanese text: kanji codes.
 */

#define QEL_JIS 0
#define QEL_SJIS 1
#define QEL_EUC 2
#define QEL_ANY 3
#define QEL_NOT_SCANNED 4

typedef unsigned short QelWChar;

QEL_EXTERN const char *Qel_KanjiCodeStr[];
QEL_EXTERN int globalDoKanjiScan;
QEL_EXTERN int globalAssumeSjis;

QEL_EXTERN int Qel_DefaultKanjiCode(void);
QEL_EXTERN int Qel_KanjiCode(Qel_Interp *interp);
QEL_EXTERN int Qel_GetKanjiCode(Qel_Interp *interp, const char *name,
                                int *codeOut);
QEL_EXTERN int Qel_KanjiString(Qel_Interp *interp, const char *text,
                               const char *end, int *codeOut);
QEL_EXTERN int Qel_KanjiSkip(const char *text, const char *end, int *codeOut);
QEL_EXTERN int Qel_KanjiLength(const char *text, const char *end, int code);
QEL_EXTERN int Qel_KanjiStart(const char *text, const char *end, int *codeOut);
QEL_EXTERN int Qel_KanjiEnd(const char *text, const char *end, int *codeOut);
QEL_EXTERN const char *Qel_KanjiFindNamespace(const char *text);
QEL_EXTERN int Qel_KanjiBackslash(const char *text, const char *end,
                                  char *charOut, int *isPlainOut,
                                  int *countOut);
QEL_EXTERN int Qel_KanjiBackslashIsKanji(const char *text, const char *end,
                                         int *countOut);

/* Conversion between the kanji codes and the wide form. */

/*
 * The encoders read NUL-terminated text and write one unit per character
 * and a terminating 0 unit; the decoders write the bytes and a NUL.  Both
 * answer the number of units or bytes without the terminator and only
 * count when the output is null.
 */
QEL_EXTERN int Qel_KanjiEncode(int code, const char *text, QelWChar *wideOut);
QEL_EXTERN int Qel_KanjiDecode(int code, const QelWChar *wide, char *textOut);
QEL_EXTERN int Qel_EncodeJIS(const char *text, QelWChar *wideOut);
QEL_EXTERN int Qel_DecodeJIS(const QelWChar *wide, char *textOut);
QEL_EXTERN int Qel_EncodeSJIS(const char *text, QelWChar *wideOut);
QEL_EXTERN int Qel_DecodeSJIS(const QelWChar *wide, char *textOut);
QEL_EXTERN int Qel_EncodeEUC(const char *text, QelWChar *wideOut);
QEL_EXTERN int Qel_DecodeEUC(const QelWChar *wide, char *textOut);
QEL_EXTERN int Qel_EncodeANY(const char *text, QelWChar *wideOut);
QEL_EXTERN int Qel_DecodeANY(const QelWChar *wide, char *textOut);

/*
 * Answers the text converted into the interpreter's kanji code (a new
 * allocation, freed with Qel_Free) or the text itself when no conversion
 * is needed; stores the code recognised in the text (or ANY).
 */
QEL_EXTERN char *Qel_ConvertToInternal(Qel_Interp *interp, const char *text,
                                       int *codeOut);

/* ------------------------------------------------------------------------
 * Script syntax helpers.
 */

QEL_EXTERN char Qel_Backslash(const char *text, int *countOut);
QEL_EXTERN int Qel_CommandComplete(const char *text);
QEL_EXTERN int QelObjCommandComplete(Qel_Obj *value);

/* ------------------------------------------------------------------------
 * Keyword lookup and argument messages.
 */

#define QEL_EXACT 1

QEL_EXTERN int Qel_GetIndexFromObj(Qel_Interp *interp, Qel_Obj *value,
                                   const char *const *table, const char *message,
                                   int flags, int *indexOut);
QEL_EXTERN int QelGetIntForIndex(Qel_Interp *interp, Qel_Obj *value, int endValue,
                                 int *indexOut);
QEL_EXTERN void Qel_WrongNumArgs(Qel_Interp *interp, int objc, Qel_Obj *const objv[],
                                 const char *message);

/* ------------------------------------------------------------------------
 * Compiled code.
 */

/* Kinds of instruction operands. */
#define QEL_OPERAND_NONE 0
#define QEL_OPERAND_INT1 1
#define QEL_OPERAND_INT4 2
#define QEL_OPERAND_UINT1 3
#define QEL_OPERAND_UINT4 4

typedef struct Qel_InstructionDesc {
    const char *name;     /* null after the last instruction */
    int numBytes;         /* opcode and operands */
    int numOperands;
    int operandTypes[2];
} Qel_InstructionDesc;

QEL_EXTERN const Qel_InstructionDesc *QelGetInstructionTable(void);
QEL_EXTERN Qel_Command Qel_GetCommandFromObj(Qel_Interp *interp, Qel_Obj *value);

/* ------------------------------------------------------------------------
 * Child and safe interpreters, aliases.
 */

QEL_EXTERN Qel_Interp *Qel_CreateSlave(Qel_Interp *interp, const char *slavePath,
                                       int isSafe);
QEL_EXTERN Qel_Interp *Qel_GetSlave(Qel_Interp *interp, const char *slavePath);
QEL_EXTERN Qel_Interp *Qel_GetMaster(Qel_Interp *interp);
/* 0 with the path appended to askingInterp's result; 1 if not a descendant. */
QEL_EXTERN int Qel_GetInterpPath(Qel_Interp *askingInterp,
                                 Qel_Interp *targetInterp);
QEL_EXTERN int Qel_MakeSafe(Qel_Interp *interp);
QEL_EXTERN int Qel_CreateAlias(Qel_Interp *slaveInterp, const char *aliasName,
                               Qel_Interp *targetInterp, const char *targetName,
                               int argc, const char **argv);
QEL_EXTERN int Qel_CreateAliasObj(Qel_Interp *slaveInterp, const char *aliasName,
                                  Qel_Interp *targetInterp,
                                  const char *targetName, int objc,
                                  Qel_Obj *const objv[]);
/* The prefix words of Qel_GetAlias are a new array, freed with Qel_Free;
 * those of Qel_GetAliasObj belong to the alias. */
QEL_EXTERN int Qel_GetAlias(Qel_Interp *interp, const char *aliasName,
                            Qel_Interp **targetOut, const char **targetNameOut,
                            int *argcOut, const char ***argvOut);
QEL_EXTERN int Qel_GetAliasObj(Qel_Interp *interp, const char *aliasName,
                               Qel_Interp **targetOut,
                               const char **targetNameOut, int *objcOut,
                               Qel_Obj ***objvOut);

/* ------------------------------------------------------------------------
 * Packages and loading.
 */

/* The initialisation procedure of a package (Name_Init, Name_SafeInit). */
typedef int(Qel_PackageInitProc)(Qel_Interp *interp);

QEL_EXTERN int Qel_PkgProvide(Qel_Interp *interp, const char *name,
                              const char *version);
/* The version provided, or null with the message in the result. */
QEL_EXTERN const char *Qel_PkgRequire(Qel_Interp *interp, const char *name,
                                      const char *version, int exact);
/* A package linked into the program; with an interpreter it counts as
 * loaded there already. */
QEL_EXTERN void Qel_StaticPackage(Qel_Interp *interp, const char *packageName,
                                  Qel_PackageInitProc *initProc,
                                  Qel_PackageInitProc *safeInitProc);

/* ------------------------------------------------------------------------
 * The registry extension (libqelreg80jp), loaded at run time: its entry
 * point creates the registry command and provides package "registry".
 */

#if defined(QEL_BUILDING_REGISTRY)
#define QEL_REGISTRY_EXTERN extern __attribute__((visibility("default")))
#else
#define QEL_REGISTRY_EXTERN extern
#endif

QEL_REGISTRY_EXTERN int Registry_Init(Qel_Interp *interp);

/* ------------------------------------------------------------------------
 * Start-up: the script library, the user's start-up file, the main
 * program of a shell and the command history.
 */

/* An application's initialisation, called by Qel_Main with its interpreter. */
typedef int(Qel_AppInitProc)(Qel_Interp *interp);

/* Flags of Qel_RecordAndEval: record without evaluating; evaluate globally. */
#define QEL_NO_EVAL 0x10000
#define QEL_EVAL_GLOBAL 0x20000

QEL_EXTERN int Qel_Init(Qel_Interp *interp);
QEL_EXTERN void Qel_SourceRCFile(Qel_Interp *interp);
QEL_EXTERN const char *QelSetPreInitScript(const char *script);
QEL_EXTERN int Qel_Main(int argc, char **argv, Qel_AppInitProc *appInitProc);
QEL_EXTERN int Qel_RecordAndEval(Qel_Interp *interp, const char *command, int flags);
QEL_EXTERN int Qel_RecordAndEvalObj(Qel_Interp *interp, Qel_Obj *command, int flags);


/* ------------------------------------------------------------------------
 * Environment, system errors and time.
 */

QEL_EXTERN void Qel_PutEnv(const char *assignment);

QEL_EXTERN const char *Qel_ErrnoId(void);
QEL_EXTERN const char *Qel_ErrnoMsg(int value);
QEL_EXTERN const char *Qel_SignalId(int value);
QEL_EXTERN const char *Qel_SignalMsg(int value);

/* A point in time or an interval: seconds and microseconds. */
typedef struct Qel_Time {
    long sec;
    long usec;
} Qel_Time;

struct tm;
QEL_EXTERN long QelpGetSeconds(void);
QEL_EXTERN unsigned long QelpGetClicks(void);
QEL_EXTERN void QelpGetTime(Qel_Time *timeOut);
QEL_EXTERN int QelpGetTimeZone(unsigned long currentTime);
QEL_EXTERN const char *QelpGetTZName(void);
QEL_EXTERN struct tm *QelpGetDate(long time, int useUtc);

/* ------------------------------------------------------------------------
 * The procedures of the built-in commands, named after the commands:
 * Qel_<Name>ObjCmd for object-form and Qel_<Name>Cmd for string-form
 * procedures.  Each module adds its own here, in the order of the
 * command table.
 */

QEL_EXTERN int Qel_AppendObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                                Qel_Obj *const objv[]);
QEL_EXTERN int Qel_ArrayObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                               Qel_Obj *const objv[]);
QEL_EXTERN int Qel_BinaryObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                                Qel_Obj *const objv[]);
QEL_EXTERN int Qel_BreakCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                            const char **argv);
QEL_EXTERN int Qel_CaseObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                              Qel_Obj *const objv[]);
QEL_EXTERN int Qel_CatchObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                               Qel_Obj *const objv[]);
QEL_EXTERN int Qel_ClockObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                               Qel_Obj *const objv[]);
QEL_EXTERN int Qel_ConcatObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                                Qel_Obj *const objv[]);
QEL_EXTERN int Qel_ContinueCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                               const char **argv);
QEL_EXTERN int Qel_ErrorObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                               Qel_Obj *const objv[]);
QEL_EXTERN int Qel_EvalObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                              Qel_Obj *const objv[]);
QEL_EXTERN int Qel_ExitObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                              Qel_Obj *const objv[]);
QEL_EXTERN int Qel_ExprObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                              Qel_Obj *const objv[]);
QEL_EXTERN int Qel_FcopyObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                               Qel_Obj *const objv[]);
QEL_EXTERN int Qel_FileEventCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                                const char **argv);
QEL_EXTERN int Qel_ForCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                          const char **argv);
QEL_EXTERN int Qel_ForeachObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                                 Qel_Obj *const objv[]);
QEL_EXTERN int Qel_FormatObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                                Qel_Obj *const objv[]);
QEL_EXTERN int Qel_GlobalObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                                Qel_Obj *const objv[]);
QEL_EXTERN int Qel_IfCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                         const char **argv);
QEL_EXTERN int Qel_IncrCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                           const char **argv);
QEL_EXTERN int Qel_InfoObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                              Qel_Obj *const objv[]);
QEL_EXTERN int Qel_InterpObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                                Qel_Obj *const objv[]);
QEL_EXTERN int Qel_JoinObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                              Qel_Obj *const objv[]);
QEL_EXTERN int Qel_KanjiCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                            const char **argv);
QEL_EXTERN int Qel_KlsearchCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                               const char **argv);
QEL_EXTERN int Qel_KlsortCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                             const char **argv);
QEL_EXTERN int Qel_KsplitCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                             const char **argv);
QEL_EXTERN int Qel_KstringCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                              const char **argv);
QEL_EXTERN int Qel_LappendObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                                 Qel_Obj *const objv[]);
QEL_EXTERN int Qel_LindexObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                                Qel_Obj *const objv[]);
QEL_EXTERN int Qel_LinsertObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                                 Qel_Obj *const objv[]);
QEL_EXTERN int Qel_ListObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                              Qel_Obj *const objv[]);
QEL_EXTERN int Qel_LlengthObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                                 Qel_Obj *const objv[]);
QEL_EXTERN int Qel_LoadCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                           const char **argv);
QEL_EXTERN int Qel_LrangeObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                                Qel_Obj *const objv[]);
QEL_EXTERN int Qel_LreplaceObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                                  Qel_Obj *const objv[]);
QEL_EXTERN int Qel_LsearchObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                                 Qel_Obj *const objv[]);
QEL_EXTERN int Qel_LsortObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                               Qel_Obj *const objv[]);
QEL_EXTERN int Qel_NamespaceObjCmd(Qel_ClientData data, Qel_Interp *interp,
                                   int objc, Qel_Obj *const objv[]);
QEL_EXTERN int Qel_PackageCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                              const char **argv);
QEL_EXTERN int Qel_ProcObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                              Qel_Obj *const objv[]);
QEL_EXTERN int Qel_RegexpCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                             const char **argv);
QEL_EXTERN int Qel_RegsubCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                             const char **argv);
QEL_EXTERN int Qel_RenameObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                                Qel_Obj *const objv[]);
QEL_EXTERN int Qel_ReturnObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                                Qel_Obj *const objv[]);
QEL_EXTERN int Qel_ScanCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                           const char **argv);
QEL_EXTERN int Qel_SetCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                          const char **argv);
QEL_EXTERN int Qel_SplitObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                               Qel_Obj *const objv[]);
QEL_EXTERN int Qel_StringObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                                Qel_Obj *const objv[]);
QEL_EXTERN int Qel_SubstCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                            const char **argv);
QEL_EXTERN int Qel_SwitchObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                                Qel_Obj *const objv[]);
QEL_EXTERN int Qel_TraceCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                            const char **argv);
QEL_EXTERN int Qel_UnsetObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                               Qel_Obj *const objv[]);
QEL_EXTERN int Qel_UplevelObjCmd(Qel_ClientData data, Qel_Interp *interp,
                                 int objc, Qel_Obj *const objv[]);
QEL_EXTERN int Qel_UpvarObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                               Qel_Obj *const objv[]);
QEL_EXTERN int Qel_VariableObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                                  Qel_Obj *const objv[]);
QEL_EXTERN int Qel_WhileCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                            const char **argv);
QEL_EXTERN int Qel_AfterObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                               Qel_Obj *const objv[]);
QEL_EXTERN int Qel_CdObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                            Qel_Obj *const objv[]);
QEL_EXTERN int Qel_CloseObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                               Qel_Obj *const objv[]);
QEL_EXTERN int Qel_EofObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                             Qel_Obj *const objv[]);
QEL_EXTERN int Qel_FblockedObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                                  Qel_Obj *const objv[]);
QEL_EXTERN int Qel_FconfigureCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                                 const char **argv);
QEL_EXTERN int Qel_FileObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                              Qel_Obj *const objv[]);
QEL_EXTERN int Qel_FlushObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                               Qel_Obj *const objv[]);
QEL_EXTERN int Qel_GetsObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                              Qel_Obj *const objv[]);
QEL_EXTERN int Qel_GlobCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                           const char **argv);
QEL_EXTERN int Qel_OpenObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                              Qel_Obj *const objv[]);
QEL_EXTERN int Qel_PidObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                             Qel_Obj *const objv[]);
QEL_EXTERN int Qel_PutsObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                              Qel_Obj *const objv[]);
QEL_EXTERN int Qel_PwdCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                         const char **argv);
QEL_EXTERN int Qel_ReadObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                              Qel_Obj *const objv[]);
QEL_EXTERN int Qel_SeekCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                           const char **argv);
QEL_EXTERN int Qel_SocketCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                             const char **argv);
QEL_EXTERN int Qel_TellCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                           const char **argv);
QEL_EXTERN int Qel_TimeObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                              Qel_Obj *const objv[]);
QEL_EXTERN int Qel_UpdateCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                             const char **argv);
QEL_EXTERN int Qel_VwaitCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                            const char **argv);
QEL_EXTERN int Qel_ExecCmd(Qel_ClientData data, Qel_Interp *interp, int argc,
                           const char **argv);
QEL_EXTERN int Qel_SourceObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                                Qel_Obj *const objv[]);

/* ------------------------------------------------------------------------
 * File names.
 */

#define QEL_PATH_ABSOLUTE 0
#define QEL_PATH_RELATIVE 1
#define QEL_PATH_VOLUME_RELATIVE 2

QEL_EXTERN int Qel_GetPathType(const char *name);
QEL_EXTERN void Qel_SplitPath(const char *name, int *countOut, char ***arrayOut);
QEL_EXTERN char *Qel_JoinPath(int count, const char *const *elements, Qel_DString *ds);
QEL_EXTERN char *Qel_TranslateFileName(Qel_Interp *interp, const char *name,
                                       Qel_DString *ds);
QEL_EXTERN const char *QelGetExtension(const char *name);

/* ------------------------------------------------------------------------
 * File operations (the file command and the platform beneath it).
 *
 * The platform operations answer 0 on success and 1 on failure with errno
 * set; those that walk a tree append the path that failed to the caller's
 * initialised dynamic string (when one is given).  Trees are walked
 * without recursion and never through a symbolic link: a link is copied
 * or deleted as a link.
 */

struct stat;
QEL_EXTERN int QelpRenameFile(const char *source, const char *target);
QEL_EXTERN int QelpCopyFile(const char *source, const char *target);
QEL_EXTERN int QelpDeleteFile(const char *name);
QEL_EXTERN int QelpCreateDirectory(const char *name);
QEL_EXTERN int QelpCopyDirectory(const char *source, const char *target,
                                 Qel_DString *errorPath);
QEL_EXTERN int QelpRemoveDirectory(const char *name, int recursive,
                                   Qel_DString *errorPath);
QEL_EXTERN int QelpListVolumes(Qel_Interp *interp);
QEL_EXTERN int QelpLstat(const char *name, struct stat *buf);

/* The current directory; QelGetCwd's text stays valid until its next call. */
QEL_EXTERN int QelChdir(Qel_Interp *interp, const char *dirName);
QEL_EXTERN const char *QelGetCwd(Qel_Interp *interp);

/* The full name of the running program, recorded once at start-up. */
QEL_EXTERN void Qel_FindExecutable(const char *argv0);
QEL_EXTERN const char *Qel_GetNameOfExecutable(void);

/* The work of file copy, rename, delete, mkdir (the words of the whole
 * command) and file attributes (the words after "attributes"). */
QEL_EXTERN int QelFileCopyCmd(Qel_Interp *interp, int argc, const char **argv);
QEL_EXTERN int QelFileRenameCmd(Qel_Interp *interp, int argc, const char **argv);
QEL_EXTERN int QelFileDeleteCmd(Qel_Interp *interp, int argc, const char **argv);
QEL_EXTERN int QelFileMakeDirsCmd(Qel_Interp *interp, int argc, const char **argv);
QEL_EXTERN int QelFileAttrsCmd(Qel_Interp *interp, int objc, Qel_Obj *const objv[]);

/* ------------------------------------------------------------------------
 * Wide strings.
 */

/* Primitives on 0-terminated wide strings; none of them allocates. */
QEL_EXTERN int Qel_WStrlen(const QelWChar *s);
QEL_EXTERN QelWChar *Qel_WStrcpy(QelWChar *dst, const QelWChar *src);
QEL_EXTERN QelWChar *Qel_WStrncpy(QelWChar *dst, const QelWChar *src, int n);
QEL_EXTERN int Qel_WStrcmp(const QelWChar *a, const QelWChar *b);
QEL_EXTERN int Qel_WStrncmp(const QelWChar *a, const QelWChar *b, int n);
QEL_EXTERN QelWChar *Qel_WStrstr(const QelWChar *hay, const QelWChar *needle);
QEL_EXTERN int Qel_WStringMatch(const QelWChar *string,
                                const QelWChar *pattern);

/* Growable wide string with 200 units of inline space. */
#define QEL_DWSTRING_STATIC_SIZE 200
typedef struct Qel_DWString {
    QelWChar *string;   /* Current buffer: staticSpace or an allocation. */
    int length;         /* Units in use, without the terminator. */
    int spaceAvl;       /* Units available in the current buffer. */
    QelWChar staticSpace[QEL_DWSTRING_STATIC_SIZE];
} Qel_DWString;

#define Qel_DWStringLength(ds) ((ds)->length)
#define Qel_DWStringValue(ds) ((ds)->string)

QEL_EXTERN void Qel_DWStringInit(Qel_DWString *ds);
QEL_EXTERN QelWChar *Qel_DWStringAppend(Qel_DWString *ds,
                                        const QelWChar *wide, int count);
QEL_EXTERN void Qel_DWStringSetLength(Qel_DWString *ds, int length);
QEL_EXTERN void Qel_DWStringFree(Qel_DWString *ds);
QEL_EXTERN void Qel_DWStringResult(Qel_Interp *interp, Qel_DWString *ds);
QEL_EXTERN void Qel_DWStringGetResult(Qel_Interp *interp, Qel_DWString *ds);

/*
 * The process-wide cache of shared wide strings.  A wide string from
 * Qel_GetWStr, Qel_InsertWStr or Qel_DeleteWStr is shared: it must not be
 * modified and stays valid until it has been given back with
 * Qel_FreeWStr as many times as it was obtained.
 */
QEL_EXTERN const QelWChar *Qel_GetWStr(Qel_Interp *interp, const char *text,
                                       int *codeOut);
QEL_EXTERN void Qel_FreeWStr(const QelWChar *wide);
QEL_EXTERN const QelWChar *Qel_InsertWStr(Qel_Interp *interp,
                                          const QelWChar *wide, int index,
                                          const QelWChar *insertWide);
QEL_EXTERN const QelWChar *Qel_DeleteWStr(Qel_Interp *interp,
                                          const QelWChar *wide, int index,
                                          int count);
QEL_EXTERN const char *Qel_DecodeWStr(Qel_Interp *interp, const QelWChar *wide,
                                      int *codeOut);

/* Byte searches that never match inside a multi-byte character. */
QEL_EXTERN char *Qel_KStrchr(const char *text, int ch);
QEL_EXTERN char *Qel_KStrrchr(const char *text, int ch);
QEL_EXTERN char *Qel_KStrpbrk(const char *text, const char *set);

/* ------------------------------------------------------------------------
 * The event loop: notifier, timers, idle callbacks, async handlers.
 */

/* Kinds of events (flags of Qel_DoOneEvent, handlers and sources). */
#define QEL_EVENTS_NOWAIT 2
#define QEL_EVENTS_WINDOW 4
#define QEL_EVENTS_FILE 8
#define QEL_EVENTS_TIMER 16
#define QEL_EVENTS_IDLE 32
#define QEL_EVENTS_ALL (~QEL_EVENTS_NOWAIT)

/* Where Qel_QueueEvent links an event in. */
#define QUEUE_POS_TAIL 0
#define QUEUE_POS_HEAD 1
#define QUEUE_POS_MARK 2

/* Service modes: whether Qel_ServiceAll may run the queue. */
#define SERVICE_MODE_NONE 0
#define SERVICE_MODE_ALL 1

/*
 * The head of every queued event.  The producer allocates a larger block
 * with Qel_Alloc and keeps its own fields behind the head; the queue owns
 * the block from Qel_QueueEvent on and frees it with Qel_Free.  The
 * handler returns 1 when the event is done, 0 to leave it queued.
 */
struct QueuedEvent;
typedef int(Qel_EventProc)(struct QueuedEvent *event, int flags);
typedef struct QueuedEvent {
    Qel_EventProc *proc;
    struct QueuedEvent *next;
} QueuedEvent;

typedef void(Qel_EventSetupProc)(Qel_ClientData data, int flags);
typedef void(Qel_EventCheckProc)(Qel_ClientData data, int flags);
typedef int(Qel_EventDeleteProc)(QueuedEvent *event, Qel_ClientData data);

QEL_EXTERN void Qel_CreateEventSource(Qel_EventSetupProc *setupProc,
                                      Qel_EventCheckProc *checkProc,
                                      Qel_ClientData data);
QEL_EXTERN void Qel_DeleteEventSource(Qel_EventSetupProc *setupProc,
                                      Qel_EventCheckProc *checkProc,
                                      Qel_ClientData data);
QEL_EXTERN void Qel_QueueEvent(QueuedEvent *event, int position);
QEL_EXTERN void Qel_DeleteEvents(Qel_EventDeleteProc *proc,
                                 Qel_ClientData data);
QEL_EXTERN int Qel_ServiceEvent(int flags);
QEL_EXTERN int Qel_GetServiceMode(void);
QEL_EXTERN int Qel_SetServiceMode(int mode);
QEL_EXTERN void Qel_SetMaxBlockTime(const Qel_Time *time);
QEL_EXTERN int Qel_DoOneEvent(int flags);
QEL_EXTERN int Qel_ServiceAll(void);

/* The platform's wait: the notifier calls nothing else of the system. */
QEL_EXTERN void Qel_SetTimer(const Qel_Time *time);
QEL_EXTERN int Qel_WaitForEvent(const Qel_Time *time);
QEL_EXTERN void Qel_Sleep(int milliseconds);

/* Timer handlers and idle callbacks. */
typedef struct Qel_TimerToken_ *Qel_TimerToken;
typedef void(Qel_TimerProc)(Qel_ClientData data);
typedef void(Qel_IdleProc)(Qel_ClientData data);

QEL_EXTERN Qel_TimerToken Qel_CreateTimerHandler(int milliseconds,
                                                 Qel_TimerProc *proc,
                                                 Qel_ClientData data);
QEL_EXTERN void Qel_DeleteTimerHandler(Qel_TimerToken token);
QEL_EXTERN void Qel_DoWhenIdle(Qel_IdleProc *proc, Qel_ClientData data);
QEL_EXTERN void Qel_CancelIdleCall(Qel_IdleProc *proc, Qel_ClientData data);
QEL_EXTERN int QelServiceIdle(void);

/*
 * Asynchronous handlers.  Qel_AsyncMark is the one entry that may be
 * called from a signal handler or another thread; the handler itself runs
 * later, at a safe point of the loop or the engine.
 */
typedef struct Qel_AsyncHandler_ *Qel_AsyncHandler;
typedef int(Qel_AsyncProc)(Qel_ClientData data, Qel_Interp *interp, int code);

QEL_EXTERN Qel_AsyncHandler Qel_AsyncCreate(Qel_AsyncProc *proc,
                                            Qel_ClientData data);
QEL_EXTERN void Qel_AsyncMark(Qel_AsyncHandler handler);
QEL_EXTERN int Qel_AsyncInvoke(Qel_Interp *interp, int code);
QEL_EXTERN void Qel_AsyncDelete(Qel_AsyncHandler handler);
QEL_EXTERN int Qel_AsyncReady(void);

/* Errors of scripts run from the event loop, reported by bgerror. */
QEL_EXTERN void Qel_BackgroundError(Qel_Interp *interp);

/* True while Qel_Finalize runs the exit handlers. */
QEL_EXTERN int QelInExit(void);

/* ------------------------------------------------------------------------
 * Regular expressions.
 */

/*
 * A compiled pattern.  Patterns from QelRegComp belong to the caller, who
 * frees them with Qel_Free; those from Qel_RegExpCompile belong to the
 * interpreter's cache and stay valid only until the next compilation.
 */
typedef struct Qel_RegExp_ *Qel_RegExp;

QEL_EXTERN Qel_RegExp QelRegComp(const char *pattern);
QEL_EXTERN int QelRegExec(Qel_RegExp regexp, const char *string,
                          const char *start);
QEL_EXTERN void QelRegError(const char *text);
QEL_EXTERN const char *QelGetRegError(void);
QEL_EXTERN Qel_RegExp Qel_RegExpCompile(Qel_Interp *interp,
                                        const char *pattern);
QEL_EXTERN int Qel_RegExpExec(Qel_Interp *interp, Qel_RegExp regexp,
                              const char *string, const char *start);
QEL_EXTERN int Qel_RegExpMatch(Qel_Interp *interp, const char *string,
                               const char *pattern);
QEL_EXTERN void Qel_RegExpRange(Qel_RegExp regexp, int index,
                                const char **startOut, const char **endOut);

/* ------------------------------------------------------------------------
 * Channels.
 */

/* Directions and readiness masks of channels and channel handlers. */
#define QEL_READABLE 2
#define QEL_WRITABLE 4
#define QEL_EXCEPTION 8

/* Kinds of standard channel (Qel_GetStdChannel, Qel_SetStdChannel). */
#define QEL_STDIN 2
#define QEL_STDOUT 4
#define QEL_STDERR 8

/* Modes of a driver's block-mode procedure. */
#define QEL_MODE_BLOCKING 0
#define QEL_MODE_NONBLOCKING 1

/* Origins of Qel_Seek. */
#define QEL_SEEK_SET 0
#define QEL_SEEK_CUR 1
#define QEL_SEEK_END 2

typedef struct ChannelRecord ChannelRecord;
typedef ChannelRecord *Qel_Channel;

/*
 * The operations of one kind of channel.  Procedures that fail answer -1
 * (or an errno value where they answer 0 on success) and store the errno
 * value in their error word.  A driver handle is the system's own: on
 * Linux a file descriptor, passed as an integer in the pointer.
 */
typedef int(Qel_DriverBlockModeProc)(Qel_ClientData instanceData, int mode);
typedef int(Qel_DriverCloseProc)(Qel_ClientData instanceData, Qel_Interp *interp);
typedef int(Qel_DriverInputProc)(Qel_ClientData instanceData, char *buffer, int count,
                                 int *errorOut);
typedef int(Qel_DriverOutputProc)(Qel_ClientData instanceData, const char *bytes, int count,
                                  int *errorOut);
typedef long(Qel_DriverSeekProc)(Qel_ClientData instanceData, long offset, int mode,
                                 int *errorOut);
typedef int(Qel_DriverSetOptionProc)(Qel_ClientData instanceData, Qel_Interp *interp,
                                     const char *name, const char *value);
typedef int(Qel_DriverGetOptionProc)(Qel_ClientData instanceData, Qel_Interp *interp,
                                     const char *name, Qel_DString *valueOut);
typedef void(Qel_DriverWatchProc)(Qel_ClientData instanceData, int mask);
typedef int(Qel_DriverGetHandleProc)(Qel_ClientData instanceData, int direction,
                                     Qel_ClientData *handleOut);

typedef struct ChannelDriver {
    const char *typeName;
    Qel_DriverBlockModeProc *blockModeProc;     /* may be null */
    Qel_DriverCloseProc *closeProc;
    Qel_DriverInputProc *inputProc;
    Qel_DriverOutputProc *outputProc;
    Qel_DriverSeekProc *seekProc;               /* null: the stream cannot seek */
    Qel_DriverSetOptionProc *setOptionProc;     /* may be null */
    Qel_DriverGetOptionProc *getOptionProc;     /* may be null */
    Qel_DriverWatchProc *watchProc;
    Qel_DriverGetHandleProc *getHandleProc;
} ChannelDriver;

typedef void(Qel_CloseProc)(Qel_ClientData data);
typedef void(Qel_ChannelProc)(Qel_ClientData data, int mask);

/* Creation, registration and lookup. */
QEL_EXTERN Qel_Channel Qel_CreateChannel(const ChannelDriver *type, const char *name,
                                         Qel_ClientData instanceData, int mask);
QEL_EXTERN void Qel_RegisterChannel(Qel_Interp *interp, Qel_Channel chan);
QEL_EXTERN int Qel_UnregisterChannel(Qel_Interp *interp, Qel_Channel chan);
QEL_EXTERN Qel_Channel Qel_GetChannel(Qel_Interp *interp, const char *name, int *modeOut);
QEL_EXTERN Qel_Channel Qel_GetStdChannel(int kind);
QEL_EXTERN void Qel_SetStdChannel(Qel_Channel chan, int kind);
QEL_EXTERN int Qel_GetChannelMode(Qel_Channel chan);
QEL_EXTERN const char *Qel_GetChannelName(Qel_Channel chan);
QEL_EXTERN const ChannelDriver *Qel_GetChannelType(Qel_Channel chan);
QEL_EXTERN Qel_ClientData Qel_GetChannelInstanceData(Qel_Channel chan);
QEL_EXTERN int Qel_GetChannelHandle(Qel_Channel chan, int direction, Qel_ClientData *handleOut);
QEL_EXTERN void Qel_CreateCloseHandler(Qel_Channel chan, Qel_CloseProc *proc,
                                       Qel_ClientData data);
QEL_EXTERN void Qel_DeleteCloseHandler(Qel_Channel chan, Qel_CloseProc *proc,
                                       Qel_ClientData data);

/* Data. */
QEL_EXTERN int Qel_Write(Qel_Channel chan, const char *bytes, int length);
QEL_EXTERN int Qel_Read(Qel_Channel chan, char *buffer, int count);
QEL_EXTERN int Qel_Gets(Qel_Channel chan, Qel_DString *line);
QEL_EXTERN int Qel_GetsObj(Qel_Channel chan, Qel_Obj *line);
QEL_EXTERN int Qel_Ungets(Qel_Channel chan, const char *bytes, int length, int atEnd);
QEL_EXTERN int Qel_Flush(Qel_Channel chan);
QEL_EXTERN long Qel_Seek(Qel_Channel chan, long offset, int mode);
QEL_EXTERN long Qel_Tell(Qel_Channel chan);
QEL_EXTERN int Qel_Eof(Qel_Channel chan);
QEL_EXTERN int Qel_InputBlocked(Qel_Channel chan);
QEL_EXTERN int Qel_InputBuffered(Qel_Channel chan);
QEL_EXTERN int Qel_Close(Qel_Interp *interp, Qel_Channel chan);

/* Options. */
QEL_EXTERN int Qel_SetChannelOption(Qel_Interp *interp, Qel_Channel chan, const char *name,
                                    const char *value);
QEL_EXTERN int Qel_GetChannelOption(Qel_Interp *interp, Qel_Channel chan, const char *name,
                                    Qel_DString *valueOut);
QEL_EXTERN int Qel_BadChannelOption(Qel_Interp *interp, const char *name,
                                    const char *extraNames);
QEL_EXTERN void Qel_SetChannelBufferSize(Qel_Channel chan, int size);
QEL_EXTERN int Qel_GetChannelBufferSize(Qel_Channel chan);

/* Events and background copies. */
QEL_EXTERN void Qel_CreateChannelHandler(Qel_Channel chan, int mask, Qel_ChannelProc *proc,
                                         Qel_ClientData data);
QEL_EXTERN void Qel_DeleteChannelHandler(Qel_Channel chan, Qel_ChannelProc *proc,
                                         Qel_ClientData data);
QEL_EXTERN void Qel_NotifyChannel(Qel_Channel chan, int mask);
QEL_EXTERN int QelCopyChannel(Qel_Interp *interp, Qel_Channel inChan, Qel_Channel outChan,
                              int count, Qel_Obj *command);

/* Opening files, evaluating script files, system errors. */
QEL_EXTERN int QelGetOpenMode(Qel_Interp *interp, const char *access, int *seekToEndOut);
QEL_EXTERN int Qel_EvalFile(Qel_Interp *interp, const char *fileName);
QEL_EXTERN int Qel_GetErrno(void);
QEL_EXTERN void Qel_SetErrno(int value);
QEL_EXTERN const char *Qel_PosixError(Qel_Interp *interp);

/*
 * The replaceable procedures behind QelStat, QelAccess and
 * Qel_OpenFileChannel: those inserted last are asked first; the platform's
 * own procedure answers when all others decline (-1, or a null channel).
 */
struct stat;
typedef int(QelStatProc)(const char *name, struct stat *buf);
typedef int(QelAccessProc)(const char *name, int mode);
typedef Qel_Channel(QelOpenFileChannelProc)(Qel_Interp *interp, const char *name,
                                            const char *access, int permissions);

QEL_EXTERN int QelStat(const char *name, struct stat *buf);
QEL_EXTERN int QelAccess(const char *name, int mode);
QEL_EXTERN Qel_Channel Qel_OpenFileChannel(Qel_Interp *interp, const char *name,
                                           const char *access, int permissions);
QEL_EXTERN int QelStatInsertProc(QelStatProc *proc);
QEL_EXTERN int QelStatDeleteProc(QelStatProc *proc);
QEL_EXTERN int QelAccessInsertProc(QelAccessProc *proc);
QEL_EXTERN int QelAccessDeleteProc(QelAccessProc *proc);
QEL_EXTERN int QelOpenFileChannelInsertProc(QelOpenFileChannelProc *proc);
QEL_EXTERN int QelOpenFileChannelDeleteProc(QelOpenFileChannelProc *proc);

/* File channels of the platform: files, serial ports, the standard streams. */
QEL_EXTERN Qel_Channel QelpOpenFileChannel(Qel_Interp *interp, const char *name,
                                           const char *access, int permissions);
QEL_EXTERN Qel_Channel Qel_MakeFileChannel(Qel_ClientData handle, int mode);
QEL_EXTERN int QelpStat(const char *name, struct stat *buf);
QEL_EXTERN int QelpAccess(const char *name, int mode);

/* The kanji code of a file, found line by line. */
QEL_EXTERN int Qel_KanjiFile(Qel_Interp *interp, const char *fileName, int *codeOut);

/* ------------------------------------------------------------------------
 * TCP sockets.
 */

/*
 * Called for every connection a server accepts, with its new channel,
 * the peer's dotted address and the peer's port.
 */
typedef void(Qel_TcpAcceptProc)(Qel_ClientData data, Qel_Channel chan, char *address, int port);

/* 0 when sockets can be used; 1 (and the reason in the interpreter) when not. */
QEL_EXTERN int QelHasSockets(Qel_Interp *interp);
QEL_EXTERN Qel_Channel Qel_OpenTcpClient(Qel_Interp *interp, int port, const char *host,
                                         const char *myAddr, int myPort, int async);
QEL_EXTERN Qel_Channel Qel_OpenTcpServer(Qel_Interp *interp, int port, const char *myAddr,
                                         Qel_TcpAcceptProc *acceptProc, Qel_ClientData data);
/* Wraps a connected stream socket (a descriptor passed in the pointer). */
QEL_EXTERN Qel_Channel Qel_MakeTcpClientChannel(Qel_ClientData sock);
QEL_EXTERN const char *Qel_GetHostName(void);
/* A port number or service name (for the protocol) read into *portOut. */
QEL_EXTERN int QelSockGetPort(Qel_Interp *interp, const char *string, const char *proto,
                              int *portOut);
QEL_EXTERN int QelSockMinimumBuffers(int sock, int size);

/* ------------------------------------------------------------------------
 * Child processes and command pipelines.
 */

/* A child process as the pipeline layer knows it: on Linux its process id. */
typedef int Qel_Pid;

/*
 * Standard-stream flags of Qel_OpenCommandChannel: QEL_STDIN gives the
 * caller a pipe to the first program's input, QEL_STDOUT one from the last
 * program's output, QEL_STDERR collects standard error in a temporary
 * file; QEL_ENFORCE_MODE makes a requested pipe that a redirection
 * replaced an error.
 */
#define QEL_ENFORCE_MODE 16

/* Option of Qel_WaitPid: answer at once when the process is still running. */
#define QEL_WNOHANG 1

QEL_EXTERN Qel_Channel Qel_OpenCommandChannel(Qel_Interp *interp, int argc, const char **argv,
                                              int flags);
QEL_EXTERN void Qel_DetachPids(int numPids, const Qel_Pid *pids);
QEL_EXTERN void Qel_ReapDetachedProcs(void);
QEL_EXTERN Qel_Pid Qel_WaitPid(Qel_Pid pid, int *statusOut, int options);


#ifdef __cplusplus
}
#endif

#endif /* QEL_H */
