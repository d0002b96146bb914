/*
 * qelCommand.cc --
 *
 *	The command table of an interpreter: creating, replacing, deleting,
 *	renaming, hiding and exposing commands, command information, the two
 *	calling conventions and the adapters between them, and invoking a
 *	command from a vector of words.
 */

#include "qelInt.h"

namespace {

// The string adapter needs a slot for the terminating null, so 19 words fit there; the object
// vectors built here carry no terminator, so all 20 slots can hold words.
constexpr int kLocalWords = 20; /* up to 19 words and the terminating null */

// The hidden table lives in the interpreter's associated data and is made by the first
// Qel_HideCommand, so callers must expect null until then.
Qel_HashTable *HiddenTable(Interp *iPtr) {
    return static_cast<Qel_HashTable *>(
        Qel_GetAssocData(AsPublic(iPtr), "qelHiddenCmds", nullptr));
}

/* Deletes every hidden command and the table (interpreter deletion). */
void DeleteHiddenTable(Qel_ClientData data, Qel_Interp *interp) {
    auto *table = static_cast<Qel_HashTable *>(data);
    Qel_HashSearch search;
    // The search starts afresh on each pass because deleting a command removes its own entry
    // through tableEntry, and its delete procedure may change the table further. The loop ends
    // only because each command's tableEntry points into this table while it is hidden.
    for (Qel_HashEntry *e = Qel_FirstHashEntry(table, &search); e != nullptr;
         e = Qel_FirstHashEntry(table, &search)) {
        auto *cmd = static_cast<Command *>(Qel_GetHashValue(e));
        Qel_DeleteCommandFromToken(interp, reinterpret_cast<Qel_Command>(cmd));
    }
    Qel_DeleteHashTable(table);
    Qel_Free(reinterpret_cast<char *>(table));
}

/*
 * Finds where a command of the given name goes: the namespace part of a
 * qualified name (created as needed), else the global namespace.
 */
bool ResolveCreationTarget(Interp *iPtr, const char *name, Namespace **nsOut,
                           const char **tailOut) {
    // An unqualified name goes straight to the global namespace, whatever namespace is current.
    // Only a name with a namespace qualifier is looked up, which may create the namespaces on its
    // path.
    if (Qel_KanjiFindNamespace(name) != nullptr) {
        Namespace *ns, *alt, *actual;
        const char *tail;
        QelGetNamespaceForQualName(AsPublic(iPtr), name, nullptr, QEL_CREATE_NAMESPACES, &ns,
                                   &alt, &actual, &tail);
        if (ns == nullptr || tail == nullptr) {
            return false;
        }
        *nsOut = ns;
        *tailOut = tail;
    } else {
        *nsOut = iPtr->globalNs;
        *tailOut = name;
    }
    return true;
}

/*
 * Gets a fresh table entry for a new command named tail in ns.  An existing
 * command there is deleted first; its list of imports is handed back so
 * that they can be pointed at the new command.
 */
Qel_HashEntry *ClaimEntry(Interp *iPtr, Namespace *ns, const char *tail, ImportRef **importsOut) {
    int isNew;
    // Finding and creating are one step: a nonzero isNew means the name was free and the entry
    // still has no command, which NewCommand must then store.
    Qel_HashEntry *e = Qel_CreateHashEntry(&ns->commands, tail, &isNew);
    *importsOut = nullptr;
    if (isNew) {
        return e;
    }
    auto *old = static_cast<Command *>(Qel_GetHashValue(e));
    *importsOut = old->importedBy;
    // The import list must be detached before the deletion, since Qel_DeleteCommandFromToken
    // deletes every command still on it. Detached, the imports survive and NewCommand redirects
    // them.
    old->importedBy = nullptr;
    Qel_DeleteCommandFromToken(AsPublic(iPtr), reinterpret_cast<Qel_Command>(old));
    // The deletion removed the old entry, so the earlier pointer is no longer usable and the name
    // has to be claimed again.
    e = Qel_CreateHashEntry(&ns->commands, tail, &isNew);
    if (!isNew) {
        /*
         * The old command's delete procedure made a command of the same
         * name; the command being created takes the name.  The intruder is
         * detached without running its delete procedure (which could make it
         * again); cached references notice through its generation.
         */
        auto *intruder = static_cast<Command *>(Qel_GetHashValue(e));
        // The entry now belongs to the command being created, so the intruder must not keep a
        // pointer to it. With deleted set as well, a later deletion through its token does nothing
        // more than return.
        intruder->tableEntry = nullptr;
        intruder->deleted = 1;
        intruder->generation++;
        intruder->objectProc = nullptr;
        // This gives up the reference the table held; the structure stays in memory as long as
        // another holder has counted itself in refs.
        QelCleanupCommand(intruder);
    }
    return e;
}

// Builds a zeroed Command and stores it in the entry. Both calling slots are still null on return,
// so the creating function must fill them before the command can be invoked.
Command *NewCommand(Interp *iPtr, Qel_HashEntry *e, Namespace *ns, ImportRef *imports) {
    auto *cmd = reinterpret_cast<Command *>(Qel_Alloc(sizeof(Command)));
    std::memset(cmd, 0, sizeof(Command));
    cmd->tableEntry = e;
    cmd->ns = ns;
    // This one reference stands for the command's presence in the table and is dropped at the end
    // of Qel_DeleteCommandFromToken.
    cmd->refs = 1;
    cmd->importedBy = imports;
    Qel_SetHashValue(e, cmd);
    /* Commands imported from the replaced command now import this one. */
    for (ImportRef *r = imports; r != nullptr; r = r->next) {
        auto *data = static_cast<ImportedCmdData *>(r->importedCmd->objectData);
        data->realCmd = cmd;
    }
    QelResetShadowedCmdRefs(AsPublic(iPtr), cmd);
    return cmd;
}

// Sets the result to at most four joined parts. The first null ends the list, so omitted parts
// simply shorten the message; a fifth part needs a separate Qel_AppendResult, as in
// QelRenameCommand.
void SetErrorText(Qel_Interp *interp, const char *a, const char *b = nullptr,
                  const char *c = nullptr, const char *d = nullptr) {
    Qel_ResetResult(interp);
    Qel_AppendResult(interp, a, b, c, d, nullptr);
}

}  // namespace

// Creates a command with a string procedure. A command already holding the name is deleted first,
// with its delete procedure run, and its imports move to the new one. Returns null if the
// interpreter is being deleted or the namespace part cannot be resolved.
Qel_Command Qel_CreateCommand(Qel_Interp *interp, const char *name, Qel_CmdProc *proc,
                              Qel_ClientData data, Qel_CmdDeleteProc *deleteProc) {
    Interp *iPtr = AsInterp(interp);
    if (iPtr->statusFlags & INTERP_DELETED) {
        return nullptr;
    }
    Namespace *ns;
    const char *tail;
    if (!ResolveCreationTarget(iPtr, name, &ns, &tail)) {
        return nullptr;
    }
    ImportRef *imports;
    Qel_HashEntry *e = ClaimEntry(iPtr, ns, tail, &imports);
    Command *cmd = NewCommand(iPtr, e, ns, imports);
    // The object slot gets an adapter whose data is the command itself, so that it can find
    // stringProc and stringData at call time. This adapter in objectProc is also how other
    // functions recognise a command without an object procedure of its own.
    cmd->objectProc = QelInvokeStringCommand;
    cmd->objectData = cmd;
    cmd->stringProc = proc;
    cmd->stringData = data;
    cmd->onDelete = deleteProc;
    cmd->onDeleteData = data;
    return reinterpret_cast<Qel_Command>(cmd);
}

// Creates a command with an object procedure. If the name belongs to a command that has only a
// string procedure, that command is upgraded in place; otherwise an existing command is deleted
// and replaced as in Qel_CreateCommand.
Qel_Command Qel_CreateObjCommand(Qel_Interp *interp, const char *name, Qel_ObjCmdProc *proc,
                                 Qel_ClientData data, Qel_CmdDeleteProc *deleteProc) {
    Interp *iPtr = AsInterp(interp);
    if (iPtr->statusFlags & INTERP_DELETED) {
        return nullptr;
    }
    Namespace *ns;
    const char *tail;
    if (!ResolveCreationTarget(iPtr, name, &ns, &tail)) {
        return nullptr;
    }
    if (Qel_HashEntry *existing = Qel_FindHashEntry(&ns->commands, tail)) {
        auto *cmd = static_cast<Command *>(Qel_GetHashValue(existing));
        // The adapter in objectProc shows that no real object procedure was set, so the slot can
        // be taken over without losing one.
        if (cmd->objectProc == QelInvokeStringCommand) {
            /* A string command gains an object entry; string callers keep
             * theirs.  Its inline compiler goes: compiled code must not go
             * on doing the old command's work in place of the new one (an
             * alias over set, say), so code that inlined it recompiles. */
            if (cmd->inlineCompiler != nullptr) {
                cmd->inlineCompiler = nullptr;
                iPtr->epoch++;
            }
            // The Command structure stays the same, so existing tokens, its table entry and its
            // imports remain valid, and stringProc keeps its value.
            cmd->objectProc = proc;
            cmd->objectData = data;
            cmd->onDelete = deleteProc;
            cmd->onDeleteData = data;
            return reinterpret_cast<Qel_Command>(cmd);
        }
    }
    ImportRef *imports;
    Qel_HashEntry *e = ClaimEntry(iPtr, ns, tail, &imports);
    Command *cmd = NewCommand(iPtr, e, ns, imports);
    cmd->objectProc = proc;
    cmd->objectData = data;
    // The mirror image of Qel_CreateCommand: string callers reach the object procedure through an
    // adapter that takes the command as its data.
    cmd->stringProc = QelInvokeObjectCommand;
    cmd->stringData = cmd;
    cmd->onDelete = deleteProc;
    cmd->onDeleteData = data;
    return reinterpret_cast<Qel_Command>(cmd);
}

/* Creates a command from a row of the built-in table. */
Command *QelCreateBuiltinCommand(Interp *iPtr, const char *name, Qel_CmdProc *stringProc,
                                 Qel_ObjCmdProc *objProc, QelCompileProc *compileProc) {
    if (stringProc == nullptr && objProc == nullptr && compileProc == nullptr) {
        panic("Qel_CreateInterp: builtin command with NULL string and object command "
              "procs and a NULL compile proc\n");
    }
    int isNew;
    Qel_HashEntry *e = Qel_CreateHashEntry(&iPtr->globalNs->commands, name, &isNew);
    // A name already present is left untouched and null is returned; built-in rows never replace a
    // command.
    if (!isNew) {
        return nullptr;
    }
    auto *cmd = reinterpret_cast<Command *>(Qel_Alloc(sizeof(Command)));
    // Zeroing also leaves the client data of real built-in procedures null and the delete hook
    // unset; only the adapter slots below get data, namely the command itself.
    std::memset(cmd, 0, sizeof(Command));
    cmd->tableEntry = e;
    cmd->ns = iPtr->globalNs;
    cmd->refs = 1;
    // A non-null compiler is what later makes deleting, hiding, exposing or renaming this command
    // advance the interpreter's epoch.
    cmd->inlineCompiler = compileProc;
    if (objProc != nullptr) {
        cmd->objectProc = objProc;
    } else {
        cmd->objectProc = QelInvokeStringCommand;
        cmd->objectData = cmd;
    }
    if (stringProc != nullptr) {
        cmd->stringProc = stringProc;
    } else {
        cmd->stringProc = QelInvokeObjectCommand;
        cmd->stringData = cmd;
    }
    Qel_SetHashValue(e, cmd);
    return cmd;
}

// Returns -1 if no such command is found, otherwise the 0 of Qel_DeleteCommandFromToken.
int Qel_DeleteCommand(Qel_Interp *interp, const char *name) {
    Qel_Command cmd = Qel_FindCommand(interp, name, nullptr, 0);
    if (cmd == nullptr) {
        return -1;
    }
    return Qel_DeleteCommandFromToken(interp, cmd);
}

// Deletes a command in a fixed order: mark it, run its delete procedure, delete its imports, give
// up its name, then drop the table's reference. The token must not be used afterwards unless the
// caller holds a reference of its own.
int Qel_DeleteCommandFromToken(Qel_Interp *interp, Qel_Command token) {
    Interp *iPtr = AsInterp(interp);
    auto *cmd = reinterpret_cast<Command *>(token);
    if (cmd->deleted) {
        /* A delete procedure re-entered: only give up the name. */
        if (cmd->tableEntry != nullptr) {
            // Freeing the name here lets a delete procedure create a new command under it. The
            // outer call then finds tableEntry null and leaves the new command's entry alone.
            Qel_DeleteHashEntry(cmd->tableEntry);
            cmd->tableEntry = nullptr;
        }
        return 0;
    }
    // Compiled code may have inlined this command and would go on running it without looking up
    // the name; the new epoch makes such code recompile.
    if (cmd->inlineCompiler != nullptr) {
        iPtr->epoch++;
    }
    // This must be set before the delete procedure runs. Otherwise a procedure that deletes its
    // own command would be called again and the reference would be dropped twice.
    cmd->deleted = 1;
    if (cmd->onDelete != nullptr) {
        cmd->onDelete(cmd->onDeleteData);
    }
    cmd->generation++;
    // Each pass takes the current head of the list. The head must be gone by the end of the pass,
    // unlinked either by the imported command's deletion or by the check below, or the loop would
    // not end.
    while (ImportRef *r = cmd->importedBy) {
        Command *imported = r->importedCmd;
        Qel_DeleteCommandFromToken(interp, reinterpret_cast<Qel_Command>(imported));
        if (cmd->importedBy == r) {
            /* The imported command did not unlink itself; do it here. */
            cmd->importedBy = r->next;
            Qel_Free(reinterpret_cast<char *>(r));
        }
    }
    if (cmd->tableEntry != nullptr) {
        Qel_DeleteHashEntry(cmd->tableEntry);
        cmd->tableEntry = nullptr;
    }
    // Whoever still holds a reference to the structure finds no procedure to call.
    cmd->objectProc = nullptr;
    // This may free the structure, so nothing may read cmd after it.
    QelCleanupCommand(cmd);
    return 0;
}

void QelSetDeletedInterpError(Qel_Interp *interp) {
    const char *msg = "attempt to call eval in deleted interpreter";
    Qel_ResetResult(interp);
    Qel_AppendResult(interp, msg, nullptr);
    // The error code has three elements, the last being the same text as the result, so scripts
    // can test the code rather than the message.
    Qel_SetErrorCode(interp, "CORE", "IDELETE", msg, nullptr);
}

// Drops one reference and frees the structure when none is left. It touches neither the table
// entry nor the delete procedure; those must be dealt with before the last reference goes.
void QelCleanupCommand(Command *cmd) {
    if (--cmd->refs <= 0) {
        Qel_Free(reinterpret_cast<char *>(cmd));
    }
}

// Moves a command to a new name, or deletes it if the new name is empty. The new entry is made
// before the old one is removed, so a refused rename can be undone.
int QelRenameCommand(Qel_Interp *interp, const char *oldName, const char *newName) {
    Interp *iPtr = AsInterp(interp);
    auto *cmd = reinterpret_cast<Command *>(Qel_FindCommand(interp, oldName, nullptr, 0));
    if (cmd == nullptr) {
        // For a missing command foo and an empty new name this gives: can't delete "foo": command
        // doesn't exist. The last part is appended separately because SetErrorText takes only
        // four.
        SetErrorText(interp, "can't ", *newName == '\0' ? "delete" : "rename", " \"", oldName);
        Qel_AppendResult(interp, "\": command doesn't exist", nullptr);
        return QEL_ERROR;
    }
    if (*newName == '\0') {
        Qel_DeleteCommandFromToken(interp, reinterpret_cast<Qel_Command>(cmd));
        return QEL_OK;
    }
    Namespace *ns, *alt, *actual;
    const char *tail;
    // Unlike the creating functions, this sends unqualified names through the namespace lookup
    // too, instead of putting them directly in the global namespace.
    QelGetNamespaceForQualName(interp, newName, nullptr, QEL_CREATE_NAMESPACES, &ns, &alt,
                               &actual, &tail);
    if (ns == nullptr || tail == nullptr || *tail == '\0') {
        SetErrorText(interp, "can't rename to \"", newName, "\": bad command name");
        return QEL_ERROR;
    }
    // Renaming never replaces a command. Renaming a command to its present name is refused as
    // well, because its own entry is found here.
    if (Qel_FindHashEntry(&ns->commands, tail) != nullptr) {
        SetErrorText(interp, "can't rename to \"", newName, "\": command already exists");
        return QEL_ERROR;
    }
    int isNew;
    Qel_HashEntry *newEntry = Qel_CreateHashEntry(&ns->commands, tail, &isNew);
    Qel_HashEntry *oldEntry = cmd->tableEntry;
    Namespace *oldNs = cmd->ns;
    // The command takes on its new name and namespace before the alias check, so that the check
    // sees it as it would be after the rename.
    Qel_SetHashValue(newEntry, cmd);
    cmd->tableEntry = newEntry;
    cmd->ns = ns;
    QelResetShadowedCmdRefs(interp, cmd);
    if (QelPreventAliasLoop(interp, interp, reinterpret_cast<Qel_Command>(cmd)) != QEL_OK) {
        // The old entry still points at the command, so removing the new one and restoring two
        // fields brings back the former state.
        Qel_DeleteHashEntry(newEntry);
        cmd->tableEntry = oldEntry;
        cmd->ns = oldNs;
        return QEL_ERROR;
    }
    Qel_DeleteHashEntry(oldEntry);
    // References cached under the old name notice the change through the generation.
    cmd->generation++;
    if (cmd->inlineCompiler != nullptr) {
        iPtr->epoch++;
    }
    return QEL_OK;
}

// Looks up a hidden command by its exact token. Null means either that nothing was ever hidden or
// that the token is unknown.
Command *QelFindHiddenCommand(Interp *iPtr, const char *name) {
    Qel_HashTable *table = HiddenTable(iPtr);
    if (table == nullptr) {
        return nullptr;
    }
    Qel_HashEntry *e = Qel_FindHashEntry(table, name);
    return e == nullptr ? nullptr : static_cast<Command *>(Qel_GetHashValue(e));
}

// Moves a global command's entry into the hidden table under a token of its own. The Command
// structure, its references and its delete procedure are unaffected; only the name by which it is
// reached changes.
int Qel_HideCommand(Qel_Interp *interp, const char *name, const char *hiddenName) {
    Interp *iPtr = AsInterp(interp);
    if (iPtr->statusFlags & INTERP_DELETED) {
        return QEL_ERROR;
    }
    // The hidden table is flat and keyed by the whole token, so a qualifier in it would have no
    // meaning.
    if (Qel_KanjiFindNamespace(hiddenName) != nullptr) {
        SetErrorText(interp, "cannot use namespace qualifiers as hidden command",
                     " token (rename)");
        return QEL_ERROR;
    }
    auto *cmd = reinterpret_cast<Command *>(
        Qel_FindCommand(interp, name, nullptr, QEL_GLOBAL_SCOPE | QEL_ERROR_MESSAGE));
    if (cmd == nullptr) {
        return QEL_ERROR;
    }
    // Qel_ExposeCommand puts commands back only into the global namespace, so one from another
    // namespace could not return to where it came from.
    if (cmd->ns != iPtr->globalNs) {
        SetErrorText(interp, "can only hide global namespace commands", " (use rename then hide)");
        return QEL_ERROR;
    }
    Qel_HashTable *table = HiddenTable(iPtr);
    if (table == nullptr) {
        table = reinterpret_cast<Qel_HashTable *>(Qel_Alloc(sizeof(Qel_HashTable)));
        Qel_InitHashTable(table, QEL_STRING_KEYS);
        // The delete procedure is registered together with the table, so hidden commands are
        // deleted along with the interpreter.
        Qel_SetAssocData(interp, "qelHiddenCmds", DeleteHiddenTable, table);
    }
    // This is the last check that can fail, and it comes before the visible entry is removed, so a
    // refused call leaves the command in place.
    if (Qel_FindHashEntry(table, hiddenName) != nullptr) {
        SetErrorText(interp, "hidden command named \"", hiddenName, "\" already exists");
        return QEL_ERROR;
    }
    Qel_DeleteHashEntry(cmd->tableEntry);
    // Callers that cached the command under its visible name must notice that the name no longer
    // leads to it.
    cmd->generation++;
    int isNew;
    Qel_HashEntry *e = Qel_CreateHashEntry(table, hiddenName, &isNew);
    Qel_SetHashValue(e, cmd);
    // tableEntry must follow the move: deletion removes whatever entry it points to, and
    // DeleteHiddenTable relies on that to empty the table.
    cmd->tableEntry = e;
    if (cmd->inlineCompiler != nullptr) {
        // Without this, code that inlined the command would go on doing its work although it is
        // hidden.
        iPtr->epoch++;
    }
    return QEL_OK;
}

// The reverse of Qel_HideCommand: moves a command from the hidden table back to the global
// namespace, under a name that may differ from its former one.
int Qel_ExposeCommand(Qel_Interp *interp, const char *hiddenName, const char *name) {
    Interp *iPtr = AsInterp(interp);
    if (iPtr->statusFlags & INTERP_DELETED) {
        return QEL_ERROR;
    }
    // Only plain names are accepted, because the entry is created directly in the global table
    // with the whole string as its key.
    if (Qel_KanjiFindNamespace(name) != nullptr) {
        SetErrorText(interp, "can not expose to a namespace ",
                     "(use expose to toplevel, then rename)");
        return QEL_ERROR;
    }
    Qel_HashTable *table = HiddenTable(iPtr);
    Qel_HashEntry *hidden = table == nullptr ? nullptr : Qel_FindHashEntry(table, hiddenName);
    if (hidden == nullptr) {
        SetErrorText(interp, "unknown hidden command \"", hiddenName, "\"");
        return QEL_ERROR;
    }
    auto *cmd = static_cast<Command *>(Qel_GetHashValue(hidden));
    if (cmd->ns != iPtr->globalNs) {
        SetErrorText(interp, "trying to expose a non global command name space command");
        return QEL_ERROR;
    }
    int isNew;
    // Creating the entry also tests whether the name is taken. If it is, the existing entry is
    // left as it was; if not, nothing below can fail, so the new entry is sure to receive a
    // command.
    Qel_HashEntry *e = Qel_CreateHashEntry(&iPtr->globalNs->commands, name, &isNew);
    if (!isNew) {
        SetErrorText(interp, "exposed command \"", name, "\" already exists");
        return QEL_ERROR;
    }
    // tableEntry still points into the hidden table here, so this removes the hidden token.
    Qel_DeleteHashEntry(cmd->tableEntry);
    Qel_SetHashValue(e, cmd);
    cmd->tableEntry = e;
    if (cmd->inlineCompiler != nullptr) {
        iPtr->epoch++;
    }
    return QEL_OK;
}

// Copies the command's slots and returns 1, or returns 0 and leaves info unchanged if the command
// is not found.
int Qel_GetCommandInfo(Qel_Interp *interp, const char *name, Qel_CmdInfo *info) {
    auto *cmd = reinterpret_cast<Command *>(Qel_FindCommand(interp, name, nullptr, 0));
    if (cmd == nullptr) {
        return 0;
    }
    // For a command created by Qel_CreateCommand this is 0, and objProc and objClientData are then
    // the adapter and the command itself.
    info->isNativeObjectProc = cmd->objectProc != QelInvokeStringCommand;
    info->objProc = cmd->objectProc;
    info->objClientData = cmd->objectData;
    info->proc = cmd->stringProc;
    info->clientData = cmd->stringData;
    info->deleteProc = cmd->onDelete;
    info->deleteData = cmd->onDeleteData;
    info->namespacePtr = reinterpret_cast<Qel_Namespace *>(cmd->ns);
    return 1;
}

// Replaces both procedures and the delete hook of an existing command. The isNativeObjectProc and
// namespacePtr fields are ignored, so this cannot move a command to another namespace.
int Qel_SetCommandInfo(Qel_Interp *interp, const char *name, const Qel_CmdInfo *info) {
    auto *cmd = reinterpret_cast<Command *>(Qel_FindCommand(interp, name, nullptr, 0));
    if (cmd == nullptr) {
        return 0;
    }
    if (info->objProc == nullptr && info->proc == nullptr) {
        return 0; /* a command must stay callable */
    }
    // A null procedure is replaced by the adapter to the other convention. With only proc given,
    // for example, objectProc becomes QelInvokeStringCommand, which calls the new stringProc. The
    // check above keeps the two adapters from being installed together and calling each other
    // forever.
    if (info->proc != nullptr) {
        cmd->stringProc = info->proc;
        cmd->stringData = info->clientData;
    } else {
        cmd->stringProc = QelInvokeObjectCommand;
        cmd->stringData = cmd;
    }
    if (info->objProc != nullptr) {
        cmd->objectProc = info->objProc;
        cmd->objectData = info->objClientData;
    } else {
        cmd->objectProc = QelInvokeStringCommand;
        cmd->objectData = cmd;
    }
    cmd->onDelete = info->deleteProc;
    cmd->onDeleteData = info->deleteData;
    return 1;
}

const char *Qel_GetCommandName(Qel_Interp *, Qel_Command token) {
    auto *cmd = reinterpret_cast<Command *>(token);
    // A command whose name has been given up, as during or after deletion, yields an empty string
    // rather than null.
    if (cmd == nullptr || cmd->tableEntry == nullptr) {
        return "";
    }
    // The key is read through the entry's own table, so a hidden command reports its hidden token.
    return Qel_GetHashKey(cmd->tableEntry->table, cmd->tableEntry);
}

// Appends to value without clearing it first, and appends nothing if the command has no name any
// more.
void Qel_GetCommandFullName(Qel_Interp *interp, Qel_Command token, Qel_Obj *value) {
    Interp *iPtr = AsInterp(interp);
    auto *cmd = reinterpret_cast<Command *>(token);
    if (cmd == nullptr || cmd->tableEntry == nullptr) {
        return;
    }
    if (cmd->ns != nullptr) {
        Qel_AppendToObj(value, cmd->ns->fullName, -1);
        // The separator is added only for namespaces other than the global one: a fullName of ::a
        // and a command b give ::a::b.
        if (cmd->ns != iPtr->globalNs) {
            Qel_AppendToObj(value, "::", 2);
        }
    }
    Qel_AppendToObj(value, Qel_GetHashKey(cmd->tableEntry->table, cmd->tableEntry), -1);
}

/* ------------------------------------------------------------------------
 * The adapters between the two calling conventions.
 */

int QelInvokeStringCommand(Qel_ClientData data, Qel_Interp *interp, int objc,
                           Qel_Obj *const objv[]) {
    // The client data is the command itself, as set wherever this adapter is installed; the real
    // procedure and its data are read at call time, so later changes to them take effect.
    auto *cmd = static_cast<Command *>(data);
    const char *local[kLocalWords];
    const char **argv = local;
    // The terminator counts: 19 words need 20 slots and stay local, 20 words need 21 and are
    // allocated.
    if (objc + 1 > kLocalWords) {
        argv = reinterpret_cast<const char **>(
            Qel_Alloc(static_cast<unsigned>((objc + 1) * sizeof(char *))));
    }
    for (int i = 0; i < objc; ++i) {
        // The strings belong to the word objects and are not copied, so the objects must stay
        // alive and unchanged during the call.
        argv[i] = Qel_GetStringFromObj(objv[i], nullptr);
    }
    argv[objc] = nullptr;
    // cmd is not read after this call, because the procedure may delete its own command.
    int code = cmd->stringProc(cmd->stringData, interp, objc, argv);
    if (argv != local) {
        Qel_Free(reinterpret_cast<char *>(argv));
    }
    return code;
}

int QelInvokeObjectCommand(Qel_ClientData data, Qel_Interp *interp, int argc,
                           const char **argv) {
    auto *cmd = static_cast<Command *>(data);
    Qel_Obj *local[kLocalWords] = {};
    Qel_Obj **objv = local;
    // There is no terminator in this vector, so 20 words still fit locally and 21 are allocated.
    if (argc > kLocalWords) {
        objv = reinterpret_cast<Qel_Obj **>(
            Qel_Alloc(static_cast<unsigned>(argc * sizeof(Qel_Obj *))));
    }
    for (int i = 0; i < argc; ++i) {
        objv[i] = Qel_NewStringObj(argv[i], -1);
        // The reference keeps each word alive even if the called procedure takes and releases
        // references of its own.
        Qel_IncrRefCount(objv[i]);
    }
    int code = cmd->objectProc(cmd->objectData, interp, argc, objv);
    /* The object result becomes a volatile copy in the string result. */
    Qel_Obj *result = Qel_GetObjResult(interp);
    // The extra reference keeps the object and its string valid while the interpreter's result is
    // being replaced by the copy.
    Qel_IncrRefCount(result);
    Qel_SetResult(interp, Qel_GetStringFromObj(result, nullptr), QEL_VOLATILE);
    QelDecrRefCount(result);
    for (int i = 0; i < argc; ++i) {
        QelDecrRefCount(objv[i]);
    }
    if (objv != local) {
        Qel_Free(reinterpret_cast<char *>(objv));
    }
    return code;
}

/* ------------------------------------------------------------------------
 * Invoking a command from words.
 */

int QelObjInvoke(Qel_Interp *interp, int objc, Qel_Obj *const objv[], int flags) {
    // Without an interpreter there is nowhere to leave a message, so only the code reports the
    // failure.
    if (interp == nullptr) {
        return QEL_ERROR;
    }
    Interp *iPtr = AsInterp(interp);
    // This must come before objv[0] is read. QelInvoke relies on it by passing a null vector when
    // it has no words.
    if (objc <= 0 || objv == nullptr) {
        SetErrorText(interp, "illegal argument vector");
        return QEL_ERROR;
    }
    if (iPtr->statusFlags & INTERP_DELETED) {
        QelSetDeletedInterpError(interp);
        return QEL_ERROR;
    }
    const char *name = Qel_GetStringFromObj(objv[0], nullptr);
    Command *cmd;
    Qel_Obj **words = const_cast<Qel_Obj **>(objv);
    Qel_Obj **withUnknown = nullptr;
    // Hidden commands are searched only in their own table, and a miss is an error at once: the
    // unknown command is not tried.
    if (flags & QEL_INVOKE_HIDDEN) {
        cmd = QelFindHiddenCommand(iPtr, name);
        if (cmd == nullptr) {
            SetErrorText(interp, "invalid hidden command name \"", name, "\"");
            return QEL_ERROR;
        }
    } else {
        cmd = reinterpret_cast<Command *>(Qel_FindCommand(interp, name, nullptr, QEL_GLOBAL_SCOPE));
        // A missing command is handed to the command named unknown, if there is one and the
        // caller's flags allow it.
        if (cmd == nullptr && !(flags & QEL_INVOKE_NO_UNKNOWN)) {
            cmd = reinterpret_cast<Command *>(
                Qel_FindCommand(interp, "unknown", nullptr, QEL_GLOBAL_SCOPE));
            if (cmd != nullptr) {
                withUnknown = reinterpret_cast<Qel_Obj **>(
                    Qel_Alloc(static_cast<unsigned>((objc + 1) * sizeof(Qel_Obj *))));
                withUnknown[0] = Qel_NewStringObj("unknown", -1);
                Qel_IncrRefCount(withUnknown[0]);
                // The words foo 1 become unknown foo 1 and objc goes from 2 to 3. The copied
                // pointers gain no references; only the new first word is owned here, and only it
                // is released at the end.
                std::memcpy(withUnknown + 1, objv, static_cast<size_t>(objc) * sizeof(Qel_Obj *));
                ++objc;
                words = withUnknown;
            }
        }
        if (cmd == nullptr) {
            SetErrorText(interp, "invalid command name \"", name, "\"");
            return QEL_ERROR;
        }
    }

    // The command starts with an empty result, so nothing left by the lookup or an earlier command
    // mixes with its own.
    Qel_ResetResult(interp);
    iPtr->commandCount++;
    int code = cmd->objectProc(cmd->objectData, interp, objc, words);

    // Adds the failed words to the error trace, unless the error has been logged already. The
    // opening phrase depends on whether a trace is already under way.
    if (code == QEL_ERROR && !(iPtr->statusFlags & ERR_ALREADY_LOGGED)) {
        Qel_DString ds;
        Qel_DStringInit(&ds);
        Qel_DStringAppend(&ds,
                          (iPtr->statusFlags & ERR_IN_PROGRESS) ? "\n    invoked from within\n\""
                                                                : "\n    while invoking\n\"",
                          -1);
        for (int i = 0; i < objc; ++i) {
            int length;
            const char *bytes = Qel_GetStringFromObj(words[i], &length);
            Qel_DStringAppend(&ds, bytes, length);
            if (i < objc - 1) {
                // The length is checked only once the last word is in, and it includes the opening
                // phrase. That phrase takes 21 bytes in the "while invoking" form, so 79 bytes of
                // words remain before the text is cut at 100 and given its dots.
                Qel_DStringAppend(&ds, " ", 1);
            } else if (Qel_DStringLength(&ds) > 100) {
                Qel_DStringSetLength(&ds, 100);
                Qel_DStringAppend(&ds, "...", 3);
                break;
            }
        }
        Qel_DStringAppend(&ds, "\"", 1);
        Qel_AddObjErrorInfo(interp, Qel_DStringValue(&ds), Qel_DStringLength(&ds));
        Qel_DStringFree(&ds);
        iPtr->statusFlags &= ~ERR_ALREADY_LOGGED;
    }
    if (withUnknown != nullptr) {
        QelDecrRefCount(withUnknown[0]);
        Qel_Free(reinterpret_cast<char *>(withUnknown));
    }
    return code;
}

// Invokes a command from plain strings: wraps them as objects, calls QelObjInvoke and copies the
// object result to the string result, which also carries over any error message.
int QelInvoke(Qel_Interp *interp, int argc, const char **argv, int flags) {
    if (interp == nullptr) {
        return QEL_ERROR;
    }
    Qel_Obj *local[kLocalWords] = {};
    Qel_Obj **objv = local;
    if (argc > kLocalWords) {
        objv = reinterpret_cast<Qel_Obj **>(
            Qel_Alloc(static_cast<unsigned>(argc * sizeof(Qel_Obj *))));
    }
    for (int i = 0; i < argc; ++i) {
        objv[i] = Qel_NewStringObj(argv[i], -1);
        Qel_IncrRefCount(objv[i]);
    }
    // With no words the vector is passed as null, so QelObjInvoke reports an illegal argument
    // vector instead of reading an empty slot.
    int code = QelObjInvoke(interp, argc, argc > 0 ? objv : nullptr, flags);
    Qel_Obj *result = Qel_GetObjResult(interp);
    Qel_IncrRefCount(result);
    Qel_SetResult(interp, Qel_GetStringFromObj(result, nullptr), QEL_VOLATILE);
    QelDecrRefCount(result);
    for (int i = 0; i < argc; ++i) {
        QelDecrRefCount(objv[i]);
    }
    if (objv != local) {
        Qel_Free(reinterpret_cast<char *>(objv));
    }
    return code;
}

// Runs QelInvoke with no variable frame, so that the command does not work on the local variables
// of the procedure now running. The interpreter must not be null: its frame is read before
// QelInvoke makes its own check.
int QelGlobalInvoke(Qel_Interp *interp, int argc, const char **argv, int flags) {
    Interp *iPtr = AsInterp(interp);
    CallFrame *saved = iPtr->varFrame;
    iPtr->varFrame = nullptr;
    int code = QelInvoke(interp, argc, argv, flags);
    // The frame is put back whatever the return code, or the calling procedure would lose its
    // local variables.
    iPtr->varFrame = saved;
    return code;
}

// The same for words that are already objects; the result stays an object and is not copied to the
// string result.
int QelObjInvokeGlobal(Qel_Interp *interp, int objc, Qel_Obj *const objv[], int flags) {
    Interp *iPtr = AsInterp(interp);
    CallFrame *saved = iPtr->varFrame;
    iPtr->varFrame = nullptr;
    int code = QelObjInvoke(interp, objc, objv, flags);
    iPtr->varFrame = saved;
    return code;
}
