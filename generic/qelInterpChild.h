/*
 * qelInterpChild.h --
 *
 *	The master and slave records that every interpreter carries.
 */

#ifndef QEL_INTERP_CHILD_H
#define QEL_INTERP_CHILD_H

#include "qelInt.h"

/* "qelMasterRecord": children by name, and aliases that target us. */
struct MasterRecord {
    Qel_HashTable children;   /* Child name -> SlaveRecord of the child. */
    Qel_HashTable targets;    /* Alias id -> target record. */
};

/* "qelSlaveRecord": our place in the tree, and the aliases defined in us. */
struct SlaveRecord {
    Qel_Interp *master;          /* Null for a top-level interpreter. */
    Qel_HashEntry *masterEntry;  /* Our entry in the master's child table. */
    Qel_Interp *interp;          /* This interpreter. */
    Qel_Command childCommand;    /* The command named after us in the master. */
    Qel_HashTable aliases;       /* Alias name -> alias record. */
};

#endif /* QEL_INTERP_CHILD_H */
