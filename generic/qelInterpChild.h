/*
 * qelInterpChild.h --
 *
 *	The records that tie interpreters into a tree: the master and slave
 *	records every interpreter carries, aliases and their target records,
 *	and what the interp command (qelInterpCmd.cc) shares with the tree's
 *	own module (qelInterpChild.cc).
 */

#ifndef QEL_INTERP_CHILD_H
#define QEL_INTERP_CHILD_H

#include "qelInt.h"

/* "qelMasterRecord": children by name, and aliases that target us. */
struct MasterRecord {
    Qel_HashTable children;   /* Child name -> SlaveRecord of the child. */
    Qel_HashTable targets;    /* Alias id -> Target record. */
};

/* "qelSlaveRecord": our place in the tree, and the aliases defined in us. */
struct SlaveRecord {
    Qel_Interp *master;          /* Null for a top-level interpreter. */
    Qel_HashEntry *masterEntry;  /* Our entry in the master's child table. */
    Qel_Interp *interp;          /* This interpreter. */
    Qel_Command childCommand;    /* The command named after us in the master. */
    Qel_HashTable aliases;       /* Alias name -> Alias record. */
    Qel_Interp *nextPending;     /* Next child whose deletion waits. */
};

/* One alias: a command of one interpreter forwarded to another's. */
struct Alias {
    char *name;                  /* Alias name as created (owned). */
    char *targetName;            /* Target command name (owned). */
    Qel_Interp *targetInterp;
    int prefixCount;
    Qel_Obj **prefix;            /* Prefix words; each holds a reference. */
    Qel_HashEntry *aliasEntry;   /* Entry in the owner's alias table. */
    Qel_HashEntry *targetEntry;  /* Entry in the target's target table. */
    Qel_Interp *interp;          /* The interpreter the alias lives in. */
    Qel_Command aliasCmd;
};

/* An alias that targets this interpreter, seen from the target. */
struct Target {
    Qel_Command aliasCmd;
    Qel_Interp *slaveInterp;     /* The interpreter that owns the alias. */
};

QEL_INTERNAL MasterRecord *QelMasterRecord(Qel_Interp *interp);
QEL_INTERNAL SlaveRecord *QelSlaveRecord(Qel_Interp *interp);

/* The interpreter a path names, relative to interp, or null (no message). */
QEL_INTERNAL Qel_Interp *QelInterpFromPath(Qel_Interp *interp, Qel_Obj *path);

/* Creates a child from a path (the interp create work); null on error. */
QEL_INTERNAL Qel_Interp *QelCreateChild(Qel_Interp *interp, Qel_Obj *path, int safe);

/*
 * Alias work shared by interp alias and the child command.  create: an
 * empty target name deletes the alias (no prefix words) or is malformed.
 */
QEL_INTERNAL int QelAliasCreate(Qel_Interp *interp, Qel_Interp *slaveInterp,
                                Qel_Interp *targetInterp, Qel_Obj *name, Qel_Obj *targetName,
                                int objc, Qel_Obj *const objv[]);
QEL_INTERNAL int QelAliasDelete(Qel_Interp *interp, Qel_Interp *slaveInterp, Qel_Obj *name);
QEL_INTERNAL int QelAliasDescribe(Qel_Interp *interp, Qel_Interp *slaveInterp, Qel_Obj *name);
QEL_INTERNAL int QelAliasList(Qel_Interp *interp, Qel_Interp *slaveInterp);

/*
 * Moves the outcome of a call into another interpreter to the caller:
 * on error the caller's errorInfo starts with the callee's and errorCode
 * is copied; the callee's result becomes the caller's and is reset.
 */
QEL_INTERNAL void QelTransferResult(Qel_Interp *callee, int code, Qel_Interp *caller);

/*
 * Refuses a call into another interpreter when the C stack is nearly
 * used up: each interpreter limits its own nesting, and calls that hop
 * between interpreters could otherwise add those limits up.
 */
QEL_INTERNAL bool QelCrossCallAllowed(Qel_Interp *caller);

/* The command named after a child, in its master (qelInterpCmd.cc). */
QEL_INTERNAL int QelSlaveObjCmd(Qel_Interp *child, Qel_Interp *interp, int objc,
                                Qel_Obj *const objv[]);

/* Names of the entries of a table, as a list value. */
QEL_INTERNAL Qel_Obj *QelTableKeys(Qel_HashTable *table);

#endif /* QEL_INTERP_CHILD_H */
