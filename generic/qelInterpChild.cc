/*
 * qelInterpChild.cc --
 *
 *	The tree of interpreters: every interpreter carries a master record
 *	(its children by name, and the aliases that target it) and a slave
 *	record (its master, and the aliases defined in it).  This module
 *	creates and deletes children, makes interpreters safe, and creates,
 *	describes, invokes and deletes aliases, with the exported C interface
 *	for all of these.  The interp command and the per-child commands are
 *	in qelInterpCmd.cc.
 *
 *	Life times: a child lives until its command in the master goes; an
 *	alias until its command goes or its target interpreter is deleted.
 *	Interpreters that an alias call or an evaluation is using are
 *	preserved, so that a script that deletes them (even from inside their
 *	own call) only marks them and the memory goes when the call returns.
 *	Deleting a master deletes its whole subtree one level at a time, not
 *	by recursion, so that no depth of the tree can exhaust the C stack.
 */

#include "qelInt.h"

#include "qelInterpChild.h"

#include <pthread.h>

#include <cstdio>
#include <initializer_list>

#include <cstdint>

/*
 * The library start-up (init.qel search) that trusted children run.  It
 * belongs to the start-up module; until that module is linked in, trusted
 * children start without it.
 */
extern "C" int Qel_Init(Qel_Interp *interp) __attribute__((weak));

namespace {

// Both keys are used twice, by QelInterpInit to attach a record and by QelMasterRecord or
// QelSlaveRecord to find it again, so the spelling has to be shared through these constants.
constexpr const char *kMasterKey = "qelMasterRecord";
constexpr const char *kSlaveKey = "qelSlaveRecord";

/* Counter behind the keys of target records (one per alias made). */
uintptr_t nextAliasId = 0;

/* Aliases alive in the process: bounds the walk that looks for loops. */
long liveAliases = 0;

/*
 * Children whose deletion waits for the current one to finish (see
 * SlaveCmdDeleteProc): linked through their slave records.
 */
int deleteNesting = 0;
// Head of a last-in, first-out list. Each interpreter on it has been preserved once by
// SlaveCmdDeleteProc, and taking it off the list goes with the matching release.
Qel_Interp *pendingDeletes = nullptr;

// Declared ahead because QelCreateChild registers it as the command procedure, while its body
// stands at the end of the module.
int SlaveObjCmdThunk(Qel_ClientData data, Qel_Interp *interp, int objc, Qel_Obj *const objv[]);

// Unused arguments stay null, and the append stops at the first null, so pieces must be given
// without gaps. The old result is dropped before the pieces are read, so no piece may point into
// the result of the same interpreter.
void SetError(Qel_Interp *interp, const char *a, const char *b = nullptr, const char *c = nullptr,
              const char *d = nullptr, const char *e = nullptr) {
    Qel_ResetResult(interp);
    Qel_AppendResult(interp, a, b, c, d, e, nullptr);
}

/* ------------------------------------------------------------------------
 * Records.
 */

void DeleteAliasRecord(Alias *alias) {
    // Only the record and what it owns go here; the hash tables are not touched. A caller must
    // have unlinked the alias first, or never linked it, as when QelAliasCreate fails to make the
    // command.
    for (int i = 0; i < alias->prefixCount; ++i) {
        QelDecrRefCount(alias->prefix[i]);
    }
    Qel_Free(reinterpret_cast<char *>(alias->prefix));
    Qel_Free(alias->name);
    Qel_Free(alias->targetName);
    Qel_Free(reinterpret_cast<char *>(alias));
    --liveAliases;
}

/* The delete procedure of an alias command: unlinks it from both tables. */
void AliasCmdDeleteProc(Qel_ClientData data) {
    auto *alias = static_cast<Alias *>(data);
    // A null entry means there is nothing left to unlink on that side: either creation stopped
    // before the alias was entered in the tables, or UnlinkAlias has already removed the entry.
    if (alias->aliasEntry != nullptr) {
        Qel_DeleteHashEntry(alias->aliasEntry);
        alias->aliasEntry = nullptr;
    }
    if (alias->targetEntry != nullptr) {
        // The Target record is reachable only through the entry's value, so it is freed before the
        // entry that leads to it.
        Qel_Free(static_cast<char *>(Qel_GetHashValue(alias->targetEntry)));
        Qel_DeleteHashEntry(alias->targetEntry);
        alias->targetEntry = nullptr;
    }
    DeleteAliasRecord(alias);
}

/*
 * Unlinks an alias whose command is already being deleted, so that the
 * walks below always end (its delete procedure unlinks it otherwise).
 */
void UnlinkAlias(Alias *alias, Qel_HashEntry *e) {
    // An alias sits in two tables, and e belongs to just one of them. Clearing only the matching
    // pointer leaves the other entry for the delete procedure, which will still run and free the
    // record.
    if (alias->aliasEntry == e) {
        alias->aliasEntry = nullptr;
    }
    if (alias->targetEntry == e) {
        Qel_Free(static_cast<char *>(Qel_GetHashValue(e)));
        alias->targetEntry = nullptr;
    }
    Qel_DeleteHashEntry(e);
}

// Removes the alias that table entry e stands for. Normally deleting the command is enough, since
// AliasCmdDeleteProc then drops both entries. For a command already under deletion, a second
// delete could not be relied on to remove e, and the callers' loops, which take the first entry
// until none is left, would see it again.
void DeleteAlias(Qel_Interp *owner, Alias *alias, Qel_HashEntry *e) {
    auto *cmd = reinterpret_cast<Command *>(alias->aliasCmd);
    if (cmd->deleted) {
        UnlinkAlias(alias, e);
    } else {
        Qel_DeleteCommandFromToken(owner, alias->aliasCmd);
    }
}

// Runs when the interpreter's associated data is torn down. Children are dealt with first, then
// the aliases elsewhere that point here, because those would otherwise keep a targetInterp that no
// longer exists.
void DeleteMasterRecord(Qel_ClientData data, Qel_Interp *interp) {
    auto *master = static_cast<MasterRecord *>(data);
    /* Children whose commands are still there (normally gone with the namespace). */
    Qel_HashSearch search;
    // The search starts again from the first entry each time, because deleting a child's command
    // removes entries from this very table and would invalidate a running iteration.
    while (Qel_HashEntry *e = Qel_FirstHashEntry(&master->children, &search)) {
        auto *slave = static_cast<SlaveRecord *>(Qel_GetHashValue(e));
        if (slave->childCommand != nullptr) {
            Qel_DeleteCommandFromToken(interp, slave->childCommand);
        }
        if (slave->masterEntry == e) {
            Qel_DeleteHashEntry(e);
            slave->masterEntry = nullptr;
            slave->master = nullptr;
        }
    }
    /* Aliases in other interpreters (or this one) whose target goes now. */
    while (Qel_HashEntry *e = Qel_FirstHashEntry(&master->targets, &search)) {
        // The Target holds only the command token and the owner, so the Alias is reached through
        // the command's client data. This works because QelAliasCreate registers Target records
        // for alias commands alone.
        auto *target = static_cast<Target *>(Qel_GetHashValue(e));
        auto *cmd = reinterpret_cast<Command *>(target->aliasCmd);
        DeleteAlias(target->slaveInterp, static_cast<Alias *>(cmd->objectData), e);
    }
    Qel_DeleteHashTable(&master->children);
    Qel_DeleteHashTable(&master->targets);
    Qel_Free(reinterpret_cast<char *>(master));
}

// Handles the case where a child is deleted directly, not through its command: the command in the
// master must go too, or it would be left with a freed record as its client data.
void DeleteSlaveRecord(Qel_ClientData data, Qel_Interp *interp) {
    auto *slave = static_cast<SlaveRecord *>(data);
    if (slave->childCommand != nullptr && slave->master != nullptr) {
        Qel_Command cmd = slave->childCommand;
        // Cleared before the deletion because SlaveCmdDeleteProc runs inside that call with this
        // same record. It removes the entry in the master's table, finds the child already marked
        // as deleted and returns, so the interpreter is not deleted twice.
        slave->childCommand = nullptr;
        Qel_DeleteCommandFromToken(slave->master, cmd);
    }
    /* Aliases not deleted with the namespaces (hidden ones, for instance). */
    Qel_HashSearch search;
    while (Qel_HashEntry *e = Qel_FirstHashEntry(&slave->aliases, &search)) {
        DeleteAlias(interp, static_cast<Alias *>(Qel_GetHashValue(e)), e);
    }
    Qel_DeleteHashTable(&slave->aliases);
    Qel_Free(reinterpret_cast<char *>(slave));
}

/*
 * The delete procedure of a child's command: the child leaves its
 * master's table and is deleted.  While another interpreter's deletion
 * is under way the child is only marked (and kept), and the outermost
 * deletion frees the marked ones afterwards, one after the other: a deep
 * tree is deleted in a loop rather than by nested deletions.
 */
void SlaveCmdDeleteProc(Qel_ClientData data) {
    auto *slave = static_cast<SlaveRecord *>(data);
    Qel_Interp *child = slave->interp;
    // The links to the master are cut before the child is deleted, so that DeleteSlaveRecord,
    // which may run inside that deletion, finds no command or master to go back to.
    if (slave->masterEntry != nullptr) {
        Qel_DeleteHashEntry(slave->masterEntry);
        slave->masterEntry = nullptr;
    }
    slave->childCommand = nullptr;
    slave->master = nullptr;
    // True when the deletion started at the interpreter itself and reached this command from
    // DeleteSlaveRecord; the child's own teardown is then already under way.
    if (Qel_InterpDeleted(child)) {
        return;
    }
    if (deleteNesting > 0) {
        // The order matters: the preserve has to come first, so that the deletion only marks the
        // child and its slave record stays available to carry the nextPending link.
        Qel_Preserve(child);
        Qel_DeleteInterp(child);
        slave->nextPending = pendingDeletes;
        pendingDeletes = child;
        return;
    }
    // For a chain a, b, c with a's command deleted, a is torn down here and its command for b goes
    // with the nesting at 1, so b is queued. Releasing b in the loop queues c, and the next pass
    // releases c. The C stack holds one level of teardown at a time, whatever the depth.
    ++deleteNesting;
    Qel_DeleteInterp(child);
    while (Qel_Interp *next = pendingDeletes) {
        // The link is read before the release, since the release may free the interpreter and with
        // it the record that holds the link. The release may also push new children, so the head
        // must already be up to date.
        pendingDeletes = QelSlaveRecord(next)->nextPending;
        Qel_Release(next);
    }
    --deleteNesting;
}

/* ------------------------------------------------------------------------
 * Invoking an alias.
 */

constexpr int kLocalWords = 20;

// Command procedure shared by alias commands. It builds a new word list from the stored prefix and
// the caller's arguments, calls the target command's procedure directly in the target interpreter,
// and moves the outcome back if that is a different interpreter. QelPreventAliasLoop also compares
// against this function's address to recognise an alias.
int AliasObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    auto *alias = static_cast<Alias *>(data);
    Qel_Interp *target = alias->targetInterp;
    Interp *tPtr = AsInterp(target);
    bool cross = target != interp;

    if (tPtr->statusFlags & INTERP_DELETED) {
        QelSetDeletedInterpError(interp);
        return QEL_ERROR;
    }
    // Only calls that change interpreter need the stack check; within one interpreter the depth
    // counter below already limits nesting.
    if (cross && !QelCrossCallAllowed(interp)) {
        return QEL_ERROR;
    }

    /*
     * Everything the call needs is taken from the alias now: the target
     * command may delete the alias (and free its record) while it runs.
     */
    Qel_Command cmd = Qel_FindCommand(target, alias->targetName, nullptr, QEL_GLOBAL_SCOPE);
    int extra = cmd != nullptr ? 0 : 2;     /* "unknown" and the target name */
    // An upper bound for the array, not the exact length. With two prefix words and a call of
    // three words (objc 3), a found target gives 0+1+2+2 = 5, all used. A missing target gives
    // 2+1+2+2 = 7, of which 6 are filled, so the loops below run to n and not to count.
    int count = extra + 1 + alias->prefixCount + (objc - 1);
    Qel_Obj *local[kLocalWords];
    Qel_Obj **words = local;
    if (count > kLocalWords) {
        words = reinterpret_cast<Qel_Obj **>(
            Qel_Alloc(static_cast<unsigned>(count) * sizeof(Qel_Obj *)));
    }
    int n = 0;
    if (cmd == nullptr) {
        words[n++] = Qel_NewStringObj("unknown", -1);
        words[n++] = Qel_NewStringObj(alias->targetName, -1);
    } else {
        // The first word passed on is the name the alias was called by, not the target's name.
        words[n++] = objv[0];
    }
    for (int i = 0; i < alias->prefixCount; ++i) {
        words[n++] = alias->prefix[i];
    }
    for (int i = 1; i < objc; ++i) {
        words[n++] = objv[i];
    }
    // These references keep the prefix words alive even if the target command deletes the alias,
    // whose record would otherwise hold the last reference to them.
    for (int i = 0; i < n; ++i) {
        Qel_IncrRefCount(words[i]);
    }

    // Either interpreter may be deleted by the script that runs next, yet both are used
    // afterwards: the target for its depth and result, the caller to receive the result.
    Qel_Preserve(interp);
    Qel_Preserve(target);
    int code;
    if (cmd == nullptr) {
        // The word list already starts with the fallback command, so the invocation is told not to
        // try that fallback again.
        code = QelObjInvoke(target, n, words, QEL_INVOKE_NO_UNKNOWN);
    } else if (++tPtr->depth > tPtr->maxDepth) {
        // The increment is undone on refusal, since this path does not reach the decrement that
        // follows a completed call.
        tPtr->depth--;
        SetError(target, "too many nested calls to Qel_EvalObj (infinite loop?)");
        code = QEL_ERROR;
    } else {
        auto *c = reinterpret_cast<Command *>(cmd);
        // The procedure is called without going through the evaluator, so the previous result has
        // to be cleared here; otherwise a command that sets no result would appear to return the
        // old one.
        Qel_ResetResult(target);
        code = c->objectProc(c->objectData, target, n, words);
        // Depth 0 means that no evaluation is active in the target, so there is no loop or
        // procedure there to take a break, continue or return. Such codes are turned into errors.
        // At a greater depth the code is handed back unchanged.
        if (--tPtr->depth == 0) {
            // Return is resolved first because the code it yields may itself be break, continue or
            // an unusual number, which the next test must still see.
            if (code == QEL_RETURN) {
                code = QelUpdateReturnInfo(tPtr);
            }
            if (code != QEL_OK && code != QEL_ERROR) {
                if (code == QEL_BREAK) {
                    SetError(target, "invoked \"break\" outside of a loop");
                } else if (code == QEL_CONTINUE) {
                    SetError(target, "invoked \"continue\" outside of a loop");
                } else {
                    char buf[64];
                    std::snprintf(buf, sizeof buf, "command returned bad code: %d", code);
                    SetError(target, buf);
                }
                code = QEL_ERROR;
            }
        }
    }
    // When the alias stays within one interpreter the result is already where the caller expects
    // it.
    if (cross) {
        QelTransferResult(target, code, interp);
    }
    for (int i = 0; i < n; ++i) {
        QelDecrRefCount(words[i]);
    }
    if (words != local) {
        Qel_Free(reinterpret_cast<char *>(words));
    }
    // Released last, after the final use of the target's depth and result; from here on neither
    // interpreter may be touched.
    Qel_Release(target);
    Qel_Release(interp);
    return code;
}

// Looks the alias up by the name it was created with. Renaming the command does not change that
// key, so a renamed alias is still found under its old name. Null covers both a missing slave
// record and an unknown name.
Alias *FindAlias(Qel_Interp *slaveInterp, const char *name) {
    SlaveRecord *slave = QelSlaveRecord(slaveInterp);
    Qel_HashEntry *e = slave != nullptr ? Qel_FindHashEntry(&slave->aliases, name) : nullptr;
    return e != nullptr ? static_cast<Alias *>(Qel_GetHashValue(e)) : nullptr;
}

/* An alias made from C: the interp used for messages is the slave. */
int CreateAliasFromC(Qel_Interp *slaveInterp, const char *aliasName, Qel_Interp *targetInterp,
                     const char *targetName, int objc, Qel_Obj *const objv[]) {
    ObjRef name(Qel_NewStringObj(aliasName, -1));
    ObjRef tname(Qel_NewStringObj(targetName, -1));
    return QelAliasCreate(slaveInterp, slaveInterp, targetInterp, name.get(), tname.get(), objc,
                          objv);
}

}  // namespace

/* ------------------------------------------------------------------------
 * Shared helpers.
 */

MasterRecord *QelMasterRecord(Qel_Interp *interp) {
    return static_cast<MasterRecord *>(Qel_GetAssocData(interp, kMasterKey, nullptr));
}

// Callers in this module test the pointer where the interpreter may have no record, for example in
// FindAlias and Qel_GetInterpPath.
SlaveRecord *QelSlaveRecord(Qel_Interp *interp) {
    return static_cast<SlaveRecord *>(Qel_GetAssocData(interp, kSlaveKey, nullptr));
}

// Treats keys as strings, so it fits the children and aliases tables but not targets, whose keys
// are numbers. The list is returned without a reference of its own, and the order is that of the
// hash table. A null table gives an empty list.
Qel_Obj *QelTableKeys(Qel_HashTable *table) {
    Qel_Obj *list = Qel_NewListObj(0, nullptr);
    if (table == nullptr) {
        return list;
    }
    Qel_HashSearch search;
    for (Qel_HashEntry *e = Qel_FirstHashEntry(table, &search); e != nullptr;
         e = Qel_NextHashEntry(&search)) {
        Qel_ListObjAppendElement(nullptr, list,
                                 Qel_NewStringObj(Qel_GetHashKey(table, e), -1));
    }
    return list;
}

// Needed after a call that ran in another interpreter. The variables are read from the callee and
// written to the caller before the result is moved, because the callee is reset at the end.
void QelTransferResult(Qel_Interp *callee, int code, Qel_Interp *caller) {
    if (callee == caller) {
        return;
    }
    if (code == QEL_ERROR) {
        Interp *cPtr = AsInterp(callee);
        // If the error was not logged yet, adding an empty piece makes the callee start its
        // errorInfo from the error message, so there is a trace to copy. The flag is then cleared
        // so that the next error in the callee starts afresh.
        if (!(cPtr->statusFlags & ERR_ALREADY_LOGGED)) {
            Qel_AddErrorInfo(callee, "");
        }
        cPtr->statusFlags &= ~ERR_ALREADY_LOGGED;
        Qel_ResetResult(caller);
        ObjRef infoName(Qel_NewStringObj("errorInfo", -1));
        ObjRef codeName(Qel_NewStringObj("errorCode", -1));
        ObjRef info(Qel_ObjGetVar2(callee, infoName.get(), nullptr, QEL_GLOBAL_SCOPE));
        ObjRef errorCode(Qel_ObjGetVar2(callee, codeName.get(), nullptr, QEL_GLOBAL_SCOPE));
        int length = 0;
        const char *text = info.get() != nullptr ? Qel_GetStringFromObj(info.get(), &length) : "";
        Qel_AddObjErrorInfo(caller, text, length);
        // Without an errorCode in the callee the caller gets NONE, so that it does not keep the
        // code of an earlier error.
        Qel_SetObjErrorCode(caller, errorCode.get() != nullptr ? errorCode.get()
                                                               : Qel_NewStringObj("NONE", -1));
    }
    Qel_SetObjResult(caller, Qel_GetObjResult(callee));
    Qel_ResetResult(callee);
}

bool QelCrossCallAllowed(Qel_Interp *caller) {
    /*
     * The limit keeps half of the thread's stack for the interpreter that
     * is entered: its own nesting limit must still fit.
     */
    static char *stackLow = nullptr;
    static size_t stackSize = 0;
    static bool known = false;
    if (!known) {
        known = true;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void *addr;
            size_t size;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
                stackLow = static_cast<char *>(addr);
                stackSize = size;
            }
            pthread_attr_destroy(&attr);
        }
    }
    char here;
    // The address of a local variable stands for the current stack position. The stack grows
    // downwards, so the distance to its low end is what remains. On a stack of 8 MB the call goes
    // ahead while more than 4 MB remain and is refused from 4 MB down. If the bounds could not be
    // found, no limit applies.
    if (stackLow == nullptr || &here < stackLow ||
        static_cast<size_t>(&here - stackLow) > stackSize / 2) {
        return true;
    }
    SetError(caller, "too many nested calls to Qel_EvalObj (infinite loop?)");
    return false;
}

// Takes one path element per level: for the path "a b", a is looked up among the children of
// interp and b among the children of a. An empty list makes no step and yields interp itself. A
// malformed list and an unknown name both give null. The caller must hold a reference to path,
// since none is taken here.
Qel_Interp *QelInterpFromPath(Qel_Interp *interp, Qel_Obj *path) {
    int count;
    Qel_Obj **names;
    if (Qel_ListObjGetElements(nullptr, path, &count, &names) != QEL_OK) {
        return nullptr;
    }
    Qel_Interp *current = interp;
    for (int i = 0; i < count; ++i) {
        MasterRecord *master = QelMasterRecord(current);
        Qel_HashEntry *e = master != nullptr
                               ? Qel_FindHashEntry(&master->children,
                                                   Qel_GetStringFromObj(names[i], nullptr))
                               : nullptr;
        if (e == nullptr) {
            return nullptr;
        }
        current = static_cast<SlaveRecord *>(Qel_GetHashValue(e))->interp;
    }
    return current;
}

// Works in this order: find the parent, reserve the name in its table, create the interpreter, tie
// both together with a command, then make the child safe or run its start-up. Errors are reported
// in interp, which need not be the direct master of the new child.
Qel_Interp *QelCreateChild(Qel_Interp *interp, Qel_Obj *path, int safe) {
    // Takes a reference, so that a caller may pass a new object and have it freed on return, and
    // so that the names array taken from it stays valid.
    ObjRef hold(path);
    int count;
    Qel_Obj **names;
    if (Qel_ListObjGetElements(interp, path, &count, &names) != QEL_OK) {
        return nullptr;
    }
    if (count == 0) {
        /* The empty path is the interpreter itself, which exists. */
        SetError(interp, "interpreter named \"\" already exists, cannot create");
        return nullptr;
    }
    Qel_Interp *master = interp;
    if (count > 1) {
        // The path without its last element names the parent: for "a b c" the parent is "a b" and
        // the new child is c.
        ObjRef parentPath(Qel_NewListObj(count - 1, names));
        master = QelInterpFromPath(interp, parentPath.get());
        if (master == nullptr) {
            SetError(interp, "interpreter named \"", Qel_GetStringFromObj(parentPath.get(), nullptr),
                     "\" not found");
            return nullptr;
        }
    }
    // Safety is inherited: a safe interpreter cannot obtain a trusted child, neither by asking for
    // one directly nor by creating it below another interpreter.
    if (Qel_IsSafe(interp) || Qel_IsSafe(master)) {
        safe = 1;
    }
    ObjRef nameObj(names[count - 1]);
    const char *name = Qel_GetStringFromObj(nameObj.get(), nullptr);
    MasterRecord *masterRecord = QelMasterRecord(master);
    if (masterRecord == nullptr || Qel_InterpDeleted(master)) {
        SetError(interp, "interpreter named \"", Qel_GetStringFromObj(path, nullptr),
                 "\" not found");
        return nullptr;
    }
    int isNew;
    // Creating the entry both tests for a duplicate and reserves the name. It has no value until
    // the slave record is stored in it below.
    Qel_HashEntry *entry = Qel_CreateHashEntry(&masterRecord->children, name, &isNew);
    if (!isNew) {
        SetError(interp, "interpreter named \"", name, "\" already exists, cannot create");
        return nullptr;
    }

    Qel_Interp *child = Qel_CreateInterp();
    if (child == nullptr) {
        panic("CreateSlave: out of memory while creating a new interpreter");
    }
    SlaveRecord *slave = QelSlaveRecord(child);
    slave->master = master;
    slave->masterEntry = entry;
    Qel_SetHashValue(entry, slave);
    // The slave record is the client data both for calls and for deletion; from here on, deleting
    // this command is what deletes the child.
    slave->childCommand = Qel_CreateObjCommand(master, name, SlaveObjCmdThunk, slave,
                                               SlaveCmdDeleteProc);
    if (slave->childCommand == nullptr) {
        // Without a command nothing else would undo the links, so the entry and the back pointers
        // are cleared by hand before the child is deleted.
        Qel_DeleteHashEntry(entry);
        slave->masterEntry = nullptr;
        slave->master = nullptr;
        Qel_DeleteInterp(child);
        SetError(interp, "can't create a command named \"", name, "\" for the interpreter");
        return nullptr;
    }
    Qel_SetVar(child, "qel_interactive", "0", QEL_GLOBAL_SCOPE);
    // The nesting limit is copied once at creation; a later change in the master does not reach
    // this child through this code.
    AsInterp(child)->maxDepth = AsInterp(master)->maxDepth;

    int code = QEL_OK;
    if (safe) {
        // Start-up is for trusted children only; a safe child goes straight to the removal of
        // commands and variables. The test of the function's address below works because the
        // symbol is weak and is null when nothing defines it.
        code = Qel_MakeSafe(child);
    } else if (Qel_Init != nullptr) {
        Qel_Preserve(child);
        code = Qel_Init(child);
        Qel_Release(child);
    }
    if (code != QEL_OK) {
        // The error code is passed explicitly, so that any outcome other than success carries the
        // trace along. This must come before the deletion, which takes the child's result and
        // variables with it.
        QelTransferResult(child, QEL_ERROR, interp);
        if (slave->childCommand != nullptr) {
            Qel_DeleteCommandFromToken(master, slave->childCommand);
        }
        return nullptr;
    }
    return child;
}

/* ------------------------------------------------------------------------
 * Alias creation, description and deletion.
 */

int QelAliasCreate(Qel_Interp *interp, Qel_Interp *slaveInterp, Qel_Interp *targetInterp,
                   Qel_Obj *namePtr, Qel_Obj *targetNamePtr, int objc, Qel_Obj *const objv[]) {
    const char *name = Qel_GetStringFromObj(namePtr, nullptr);
    const char *targetName = Qel_GetStringFromObj(targetNamePtr, nullptr);
    // An empty target name is a request to delete, but only without prefix words; with them the
    // call is refused as malformed.
    if (*targetName == '\0') {
        if (objc == 0) {
            return QelAliasDelete(interp, slaveInterp, namePtr);
        }
        SetError(interp, "malformed command: should be", " \"alias ", name, " {}\"");
        return QEL_ERROR;
    }
    SlaveRecord *slave = QelSlaveRecord(slaveInterp);
    MasterRecord *targetMaster = QelMasterRecord(targetInterp);
    if (slave == nullptr || targetMaster == nullptr || Qel_InterpDeleted(slaveInterp) ||
        Qel_InterpDeleted(targetInterp)) {
        SetError(interp, "can't create alias \"", name, "\": interpreter deleted");
        return QEL_ERROR;
    }

    auto *alias = reinterpret_cast<Alias *>(Qel_Alloc(sizeof(Alias)));
    // The cleared record matters for failures: if the loop test rejects the alias, the delete
    // procedure runs while both entries are still null and skips the unlinking.
    std::memset(alias, 0, sizeof(Alias));
    ++liveAliases;
    alias->name = QelStrDup(name);
    alias->targetName = QelStrDup(targetName);
    alias->targetInterp = targetInterp;
    alias->interp = slaveInterp;
    alias->prefixCount = objc;
    // At least one slot is allocated, so the request is never for zero bytes, even without prefix
    // words.
    alias->prefix = reinterpret_cast<Qel_Obj **>(
        Qel_Alloc(static_cast<unsigned>(objc > 0 ? objc : 1) * sizeof(Qel_Obj *)));
    for (int i = 0; i < objc; ++i) {
        alias->prefix[i] = objv[i];
        Qel_IncrRefCount(objv[i]);
    }
    alias->aliasCmd = Qel_CreateObjCommand(slaveInterp, name, AliasObjCmd, alias,
                                           AliasCmdDeleteProc);
    if (alias->aliasCmd == nullptr) {
        DeleteAliasRecord(alias);
        SetError(interp, "can't create alias \"", name, "\": bad command name");
        return QEL_ERROR;
    }
    // The command must exist before this test, since a loop is recognised by arriving at the new
    // command itself. The alias is entered in the tables only after it has passed.
    if (QelPreventAliasLoop(interp, slaveInterp, alias->aliasCmd) != QEL_OK) {
        /* The message stays in interp; the command goes with the record. */
        Qel_Obj *message = Qel_GetObjResult(interp);
        // Deleting the command may run other code that changes the result, so the message is held
        // and put back afterwards.
        Qel_IncrRefCount(message);
        Qel_DeleteCommandFromToken(slaveInterp, alias->aliasCmd);
        Qel_SetObjResult(interp, message);
        QelDecrRefCount(message);
        return QEL_ERROR;
    }

    /* An older alias of that name whose command was renamed goes now. */
    int isNew;
    // If a command of this name was replaced above, its delete procedure has already removed its
    // entry. An entry still present therefore belongs to an alias whose command now has another
    // name.
    Qel_HashEntry *e = Qel_CreateHashEntry(&slave->aliases, name, &isNew);
    while (!isNew) {
        auto *old = static_cast<Alias *>(Qel_GetHashValue(e));
        Qel_DeleteCommandFromToken(slaveInterp, old->aliasCmd);
        e = Qel_CreateHashEntry(&slave->aliases, name, &isNew);
        // The old entry can survive when its command was already being deleted. The entry is then
        // taken over, and the old alias loses its pointer to it, so that its own delete procedure
        // cannot remove the entry of the new alias.
        if (!isNew && Qel_GetHashValue(e) == old) {
            old->aliasEntry = nullptr;
            Qel_SetHashValue(e, nullptr);
            isNew = 1;
        }
    }
    alias->aliasEntry = e;
    Qel_SetHashValue(e, alias);

    auto *target = reinterpret_cast<Target *>(Qel_Alloc(sizeof(Target)));
    target->aliasCmd = alias->aliasCmd;
    target->slaveInterp = slaveInterp;
    // The counter is incremented before use, so keys start at 1 and two aliases do not share one,
    // even with the same names. The number itself is the key; the cast to a pointer only suits the
    // table's interface and is not an address to follow.
    Qel_HashEntry *t = Qel_CreateHashEntry(&targetMaster->targets,
                                           reinterpret_cast<const char *>(++nextAliasId), &isNew);
    Qel_SetHashValue(t, target);
    alias->targetEntry = t;

    Qel_SetObjResult(interp, namePtr);
    return QEL_OK;
}

int QelAliasDelete(Qel_Interp *interp, Qel_Interp *slaveInterp, Qel_Obj *namePtr) {
    const char *name = Qel_GetStringFromObj(namePtr, nullptr);
    Alias *alias = FindAlias(slaveInterp, name);
    if (alias == nullptr) {
        SetError(interp, "alias \"", name, "\" not found");
        return QEL_ERROR;
    }
    // The stored token follows the command through a rename, so this works whatever the command is
    // called now. The delete procedure frees the alias, which must not be used after this line.
    Qel_DeleteCommandFromToken(slaveInterp, alias->aliasCmd);
    Qel_ResetResult(interp);
    return QEL_OK;
}

// Gives a list of the target name followed by the prefix words. An unknown alias is no error here:
// the result is simply empty, unlike QelAliasDelete, which reports it.
int QelAliasDescribe(Qel_Interp *interp, Qel_Interp *slaveInterp, Qel_Obj *namePtr) {
    Alias *alias = FindAlias(slaveInterp, Qel_GetStringFromObj(namePtr, nullptr));
    Qel_ResetResult(interp);
    if (alias == nullptr) {
        return QEL_OK;
    }
    Qel_Obj *list = Qel_NewListObj(0, nullptr);
    Qel_ListObjAppendElement(nullptr, list, Qel_NewStringObj(alias->targetName, -1));
    for (int i = 0; i < alias->prefixCount; ++i) {
        Qel_ListObjAppendElement(nullptr, list, alias->prefix[i]);
    }
    Qel_SetObjResult(interp, list);
    return QEL_OK;
}

int QelAliasList(Qel_Interp *interp, Qel_Interp *slaveInterp) {
    SlaveRecord *slave = QelSlaveRecord(slaveInterp);
    Qel_SetObjResult(interp, QelTableKeys(slave != nullptr ? &slave->aliases : nullptr));
    return QEL_OK;
}

/*
 * Follows the chain of alias targets from a command; reaching the
 * command again means the alias (just made or renamed) would call itself
 * for ever.  The walk is bounded by the number of aliases, so that a
 * loop that does not pass through the command cannot keep it going.
 */
int QelPreventAliasLoop(Qel_Interp *interp, Qel_Interp *, Qel_Command command) {
    auto *cmd = reinterpret_cast<Command *>(command);
    if (cmd->objectProc != AliasObjCmd) {
        return QEL_OK;
    }
    auto *start = static_cast<Alias *>(cmd->objectData);
    Alias *next = start;
    // Take alias a targeting b, and b targeting a, with a as the command tested. The first step
    // finds b, an alias, and moves on; the second finds a itself and reports the loop. A missing
    // target or one that is not an alias ends the chain with success.
    for (long steps = 0; steps <= liveAliases; ++steps) {
        Qel_Command found =
            Qel_FindCommand(next->targetInterp, next->targetName, nullptr, QEL_GLOBAL_SCOPE);
        if (found == nullptr) {
            return QEL_OK;
        }
        if (found == command) {
            SetError(interp, "cannot define or rename alias \"", start->name,
                     "\": would create a loop");
            return QEL_ERROR;
        }
        auto *f = reinterpret_cast<Command *>(found);
        if (f->objectProc != AliasObjCmd) {
            return QEL_OK;
        }
        next = static_cast<Alias *>(f->objectData);
    }
    return QEL_OK;
}

/* ------------------------------------------------------------------------
 * Set-up at interpreter creation.
 */

int QelInterpInit(Qel_Interp *interp) {
    // Only the two tables make up this record and both are initialised here, so it needs no
    // clearing, unlike the slave record below.
    auto *master = reinterpret_cast<MasterRecord *>(Qel_Alloc(sizeof(MasterRecord)));
    Qel_InitHashTable(&master->children, QEL_STRING_KEYS);
    Qel_InitHashTable(&master->targets, QEL_ONE_WORD_KEYS);
    Qel_SetAssocData(interp, kMasterKey, DeleteMasterRecord, master);

    auto *slave = reinterpret_cast<SlaveRecord *>(Qel_Alloc(sizeof(SlaveRecord)));
    // Clearing leaves the new interpreter without a master or command, as for a top-level one;
    // QelCreateChild fills those links in when it is a child.
    std::memset(slave, 0, sizeof(SlaveRecord));
    slave->interp = interp;
    Qel_InitHashTable(&slave->aliases, QEL_STRING_KEYS);
    Qel_SetAssocData(interp, kSlaveKey, DeleteSlaveRecord, slave);
    return QEL_OK;
}

/* ------------------------------------------------------------------------
 * The exported interface.
 */

Qel_Interp *Qel_CreateSlave(Qel_Interp *interp, const char *slavePath, int isSafe) {
    // The new object has no reference yet; QelCreateChild takes one and drops it on return, so
    // nothing has to be freed here.
    return QelCreateChild(interp, Qel_NewStringObj(slavePath, -1), isSafe);
}

Qel_Interp *Qel_GetSlave(Qel_Interp *interp, const char *slavePath) {
    ObjRef path(Qel_NewStringObj(slavePath, -1));
    Qel_Interp *slave = QelInterpFromPath(interp, path.get());
    if (slave == nullptr) {
        SetError(interp, "interpreter named \"", slavePath, "\" not found");
    }
    return slave;
}

Qel_Interp *Qel_GetMaster(Qel_Interp *interp) {
    if (interp == nullptr) {
        return nullptr;
    }
    SlaveRecord *slave = QelSlaveRecord(interp);
    // Null also results for a child whose command has been deleted, since SlaveCmdDeleteProc cuts
    // the link before the interpreter itself goes.
    return slave != nullptr ? slave->master : nullptr;
}

// Climbs from the target to the asking interpreter twice: once to count the levels, once to
// collect the names. It returns 1 if the climb ends without meeting the asking interpreter,
// leaving the result untouched.
int Qel_GetInterpPath(Qel_Interp *askingInterp, Qel_Interp *targetInterp) {
    int count = 0;
    for (Qel_Interp *i = targetInterp; i != askingInterp; ++count) {
        SlaveRecord *slave = QelSlaveRecord(i);
        if (slave == nullptr || slave->master == nullptr || slave->masterEntry == nullptr) {
            return 1;
        }
        i = slave->master;
    }
    if (count == 0) {
        return 0;
    }
    auto **names = reinterpret_cast<const char **>(
        Qel_Alloc(static_cast<unsigned>(count) * sizeof(const char *)));
    int k = count;
    for (Qel_Interp *i = targetInterp; i != askingInterp;) {
        SlaveRecord *slave = QelSlaveRecord(i);
        // The climb meets the names in reverse, so the array is filled from its end. For a target
        // c inside b inside a, count is 3 and c, b, a go to slots 2, 1, 0, which reads as the path
        // "a b c".
        names[--k] = Qel_GetHashKey(&QelMasterRecord(slave->master)->children, slave->masterEntry);
        i = slave->master;
    }
    for (int j = 0; j < count; ++j) {
        // The names are added to whatever result is already there; nothing is reset here.
        Qel_AppendElement(askingInterp, names[j]);
    }
    Qel_Free(reinterpret_cast<char *>(names));
    return 0;
}

// Used on new safe children, but it works on an existing interpreter as well: it hides commands,
// sets the flag that Qel_MakeSafe's callers rely on being inherited, then removes variables that
// describe the host and its library paths, and gives up the standard channels.
int Qel_MakeSafe(Qel_Interp *interp) {
    QelHideUnsafeCommands(interp);
    AsInterp(interp)->statusFlags |= SAFE_INTERP;
    Qel_UnsetVar(interp, "env", QEL_GLOBAL_SCOPE);
    for (const char *element : {"os", "osVersion", "machine"}) {
        Qel_UnsetVar2(interp, "qel_platform", element, QEL_GLOBAL_SCOPE);
    }
    for (const char *name : {"qelDefaultLibrary", "qel_library", "qel_pkgPath"}) {
        Qel_UnsetVar(interp, name, QEL_GLOBAL_SCOPE);
    }
    /* Only channels that the interpreter holds: a lookup never adds them now. */
    for (int kind : {QEL_STDIN, QEL_STDOUT, QEL_STDERR}) {
        if (Qel_Channel chan = Qel_GetStdChannel(kind)) {
            // The channel found by name must be the very same one before it is unregistered, as
            // the interpreter may not hold the standard channel at all.
            if (Qel_GetChannel(interp, Qel_GetChannelName(chan), nullptr) == chan) {
                Qel_UnregisterChannel(interp, chan);
            }
        }
    }
    // Drops anything the steps above left in the result, such as a message from a failed channel
    // lookup, so that success comes with an empty result.
    Qel_ResetResult(interp);
    return QEL_OK;
}

int Qel_CreateAlias(Qel_Interp *slaveInterp, const char *aliasName, Qel_Interp *targetInterp,
                    const char *targetName, int argc, const char **argv) {
    Qel_Obj *local[kLocalWords] = {};
    Qel_Obj **objv = local;
    // Up to 20 words fit in the local array; from 21 on the array is allocated, and freed at the
    // end by comparing the pointers.
    if (argc > kLocalWords) {
        objv = reinterpret_cast<Qel_Obj **>(
            Qel_Alloc(static_cast<unsigned>(argc) * sizeof(Qel_Obj *)));
    }
    for (int i = 0; i < argc; ++i) {
        objv[i] = Qel_NewStringObj(argv[i], -1);
        Qel_IncrRefCount(objv[i]);
    }
    int code = CreateAliasFromC(slaveInterp, aliasName, targetInterp, targetName, argc, objv);
    for (int i = 0; i < argc; ++i) {
        // The alias took its own references when it was made, so these can go whether or not
        // creation succeeded.
        QelDecrRefCount(objv[i]);
    }
    if (objv != local) {
        Qel_Free(reinterpret_cast<char *>(objv));
    }
    return code;
}

int Qel_CreateAliasObj(Qel_Interp *slaveInterp, const char *aliasName, Qel_Interp *targetInterp,
                       const char *targetName, int objc, Qel_Obj *const objv[]) {
    return CreateAliasFromC(slaveInterp, aliasName, targetInterp, targetName, objc, objv);
}

// The name and the prefix array handed out belong to the alias: the caller must not free them, and
// they are valid only while the alias exists. A null output pointer means that the value is not
// wanted.
int Qel_GetAliasObj(Qel_Interp *interp, const char *aliasName, Qel_Interp **targetOut,
                    const char **targetNameOut, int *objcOut, Qel_Obj ***objvOut) {
    Alias *alias = FindAlias(interp, aliasName);
    if (alias == nullptr) {
        SetError(interp, "alias \"", aliasName, "\" not found");
        return QEL_ERROR;
    }
    if (targetOut != nullptr) *targetOut = alias->targetInterp;
    if (targetNameOut != nullptr) *targetNameOut = alias->targetName;
    if (objcOut != nullptr) *objcOut = alias->prefixCount;
    if (objvOut != nullptr) *objvOut = alias->prefix;
    return QEL_OK;
}

int Qel_GetAlias(Qel_Interp *interp, const char *aliasName, Qel_Interp **targetOut,
                 const char **targetNameOut, int *argcOut, const char ***argvOut) {
    Alias *alias = FindAlias(interp, aliasName);
    if (alias == nullptr) {
        SetError(interp, "alias \"", aliasName, "\" not found");
        return QEL_ERROR;
    }
    if (targetOut != nullptr) *targetOut = alias->targetInterp;
    if (targetNameOut != nullptr) *targetNameOut = alias->targetName;
    if (argcOut != nullptr) *argcOut = alias->prefixCount;
    if (argvOut != nullptr) {
        // Only this array is new and passes to the caller to free; the strings in it belong to the
        // prefix objects and last no longer than those do. One extra slot holds the closing null,
        // so the array is valid even without prefix words.
        auto **argv = reinterpret_cast<const char **>(
            Qel_Alloc(static_cast<unsigned>(alias->prefixCount + 1) * sizeof(const char *)));
        for (int i = 0; i < alias->prefixCount; ++i) {
            argv[i] = Qel_GetStringFromObj(alias->prefix[i], nullptr);
        }
        argv[alias->prefixCount] = nullptr;
        *argvOut = argv;
    }
    return QEL_OK;
}

namespace {

// Adapts the command interface to QelSlaveObjCmd, which takes the child itself first and then the
// interpreter in which the command was called.
int SlaveObjCmdThunk(Qel_ClientData data, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    auto *slave = static_cast<SlaveRecord *>(data);
    return QelSlaveObjCmd(slave->interp, interp, objc, objv);
}

}  // namespace
