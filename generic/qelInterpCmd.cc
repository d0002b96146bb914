/*
 * qelInterpCmd.cc --
 *
 *	The interp command and the command that every child interpreter has
 *	in its master.  Both are thin: paths are resolved here and the work
 *	is done by the tree's module (qelInterpChild.cc), the command table
 *	(hide, expose, hidden invocation) and the channel layer (share and
 *	transfer).  A safe interpreter may use every subcommand except those
 *	that would let it reach hidden commands or lift its own restrictions:
 *	expose, hide, invokehidden and marktrusted refuse a safe caller.
 */

#include "qelInt.h"

#include "qelInterpChild.h"

#include <cstdio>

namespace {

/* The three message families of a path that does not resolve. */
enum class Missing { NotFound, CouldNotFind, Named };

// Clears the old result before the pieces are appended, so no piece may point into this
// interpreter's own result string. Unused pieces default to null, and the first null ends the
// list, so a null in the middle would cut the message short.
void SetError(Qel_Interp *interp, const char *a, const char *b = nullptr, const char *c = nullptr,
              const char *d = nullptr, const char *e = nullptr) {
    Qel_ResetResult(interp);
    Qel_AppendResult(interp, a, b, c, d, e, nullptr);
}

// A null return means the message is already in the caller's result, so call sites return
// QEL_ERROR at once. The family changes only the wording: with NotFound, the path "a b" gives:
// interpreter "a b" not found.
Qel_Interp *Resolve(Qel_Interp *interp, Qel_Obj *path, Missing family) {
    Qel_Interp *found = QelInterpFromPath(interp, path);
    if (found == nullptr) {
        const char *text = Qel_GetStringFromObj(path, nullptr);
        switch (family) {
        case Missing::NotFound:
            SetError(interp, "interpreter \"", text, "\" not found");
            break;
        case Missing::CouldNotFind:
            SetError(interp, "could not find interpreter \"", text, "\"");
            break;
        case Missing::Named:
            SetError(interp, "interpreter named \"", text, "\" not found");
            break;
        }
    }
    return found;
}

/* Moves an error left in another interpreter's result to the caller's. */
int MoveError(Qel_Interp *from, Qel_Interp *interp) {
    // When both are the same interpreter the message is already in place, and the reset below
    // would wipe it out.
    if (from != interp) {
        Qel_SetObjResult(interp, Qel_GetObjResult(from));
        Qel_ResetResult(from);
    }
    // Returned even after a successful move, so that callers can write "return MoveError(...)" as
    // their failure exit.
    return QEL_ERROR;
}

/* ------------------------------------------------------------------------
 * The work shared by interp and the child commands.
 */

int DoEval(Qel_Interp *interp, Qel_Interp *child, int objc, Qel_Obj *const objv[]) {
    // The permission check applies only when the call crosses into another interpreter; evaluating
    // in oneself skips it.
    if (child != interp && !QelCrossCallAllowed(interp)) {
        return QEL_ERROR;
    }
    // A single word is run as it stands, while several are joined first: the words "set x" and "1"
    // become the script "set x 1".
    ObjRef script(objc == 1 ? objv[0] : Qel_ConcatObj(objc, objv));
    // The script may delete either interpreter while it runs, yet both are still needed afterwards
    // to move the result, so both are held until return.
    Preserved keepChild(child);
    Preserved keepCaller(interp);
    int code = Qel_EvalObj(child, script.get());
    // Done for every completion code, not just errors, since the caller must see the child's
    // normal result as well.
    QelTransferResult(child, code, interp);
    return code;
}

// It is the caller's safety that counts, not the child's, and it is tested before the child is
// touched. The first name is looked up among the hidden commands and the second is the name the
// command gets when visible.
int DoExpose(Qel_Interp *interp, Qel_Interp *child, Qel_Obj *hidden, Qel_Obj *name) {
    if (Qel_IsSafe(interp)) {
        SetError(interp, "permission denied: safe interpreter cannot expose commands");
        return QEL_ERROR;
    }
    // The command table reports a failure in the child's result, where the calling script would
    // not see it, hence the move.
    if (Qel_ExposeCommand(child, Qel_GetStringFromObj(hidden, nullptr),
                          Qel_GetStringFromObj(name, nullptr)) != QEL_OK) {
        return MoveError(child, interp);
    }
    Qel_ResetResult(interp);
    return QEL_OK;
}

// Mirror of DoExpose with the roles of the names swapped: the visible name comes first, then the
// name to hide it under.
int DoHide(Qel_Interp *interp, Qel_Interp *child, Qel_Obj *name, Qel_Obj *hidden) {
    if (Qel_IsSafe(interp)) {
        SetError(interp, "permission denied: safe interpreter cannot hide commands");
        return QEL_ERROR;
    }
    if (Qel_HideCommand(child, Qel_GetStringFromObj(name, nullptr),
                        Qel_GetStringFromObj(hidden, nullptr)) != QEL_OK) {
        return MoveError(child, interp);
    }
    Qel_ResetResult(interp);
    return QEL_OK;
}

// Has no safety check, so a safe interpreter may list the names of hidden commands although it
// cannot invoke or expose them. The list goes to the caller's result, not the child's.
int DoHidden(Qel_Interp *interp, Qel_Interp *child) {
    Qel_SetObjResult(interp, QelTableKeys(static_cast<Qel_HashTable *>(
                                 Qel_GetAssocData(child, "qelHiddenCmds", nullptr))));
    return QEL_OK;
}

/* objv: ?-global? cmd ?arg ...?; the caller has checked there is a cmd. */
int DoInvokeHidden(Qel_Interp *interp, Qel_Interp *child, bool global, int objc,
                   Qel_Obj *const objv[]) {
    // Comes before the cross-call test, so a safe caller gets this message even when the target is
    // itself.
    if (Qel_IsSafe(interp)) {
        SetError(interp, "not allowed to invoke hidden commands from safe interpreter");
        return QEL_ERROR;
    }
    if (child != interp && !QelCrossCallAllowed(interp)) {
        return QEL_ERROR;
    }
    // Same reason as in DoEval: the invoked command may delete either interpreter before the
    // result is moved.
    Preserved keepChild(child);
    Preserved keepCaller(interp);
    // Both branches search the hidden commands; the global one runs the command at the child's
    // global level rather than in its current frame.
    int code = global ? QelObjInvokeGlobal(child, objc, objv, QEL_INVOKE_HIDDEN)
                      : QelObjInvoke(child, objc, objv, QEL_INVOKE_HIDDEN);
    QelTransferResult(child, code, interp);
    return code;
}

// The path is used only for the error text: for "a" the message starts with "a marktrusted" in
// quotes.
int DoMarkTrusted(Qel_Interp *interp, Qel_Interp *child, Qel_Obj *path) {
    if (Qel_IsSafe(interp)) {
        SetError(interp, "\"", Qel_GetStringFromObj(path, nullptr),
                 " marktrusted\" can only be invoked from a trusted interpreter");
        return QEL_ERROR;
    }
    // Clears this one flag and leaves the rest of the status alone. Commands that were hidden stay
    // hidden until they are exposed one by one.
    AsInterp(child)->statusFlags &= ~SAFE_INTERP;
    Qel_ResetResult(interp);
    return QEL_OK;
}

/* ------------------------------------------------------------------------
 * interp subcommands that need more than a line.
 */

/* Process-wide counter behind the generated names "interp%d". */
int nextInterpName = 0;

// Reads the options, picks a free name when no path is given, creates the child and answers with
// the last element of its path.
int InterpCreate(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    // The longest form, "interp create -safe -- path", has five words.
    if (objc > 5) {
        Qel_WrongNumArgs(interp, 2, objv, "?-safe? ?--? ?path?");
        return QEL_ERROR;
    }
    bool safe = false;
    bool options = true;
    Qel_Obj *path = nullptr;
    for (int i = 2; i < objc; ++i) {
        int length;
        const char *word = Qel_GetStringFromObj(objv[i], &length);
        // After "--" a word with a leading dash is taken as the path, which is the way to name a
        // child "-x".
        if (options && word[0] == '-') {
            if (std::strcmp(word, "--") == 0) {
                options = false;
            } else if (length >= 2 &&
                       std::strncmp(word, "-safe", static_cast<size_t>(length)) == 0) {
                // Any abbreviation of at least two characters is accepted, such as "-s" or "-sa".
                // A lone "-" fails the length test, and "-safer" fails because its sixth character
                // is compared with the terminating null of "-safe".
                safe = true;
            } else {
                SetError(interp, "bad option \"", word, "\": should be -safe");
                return QEL_ERROR;
            }
        } else {
            path = objv[i];
        }
    }
    ObjRef generated;
    if (path == nullptr) {
        MasterRecord *master = QelMasterRecord(interp);
        char name[32];
        // A name must be free both as a global command and as a child, because the child will be
        // known by a command of that name. If "interp0" is taken, the next try is "interp1"; the
        // counter advances on each try and is shared by all interpreters.
        for (;;) {
            // The longest text is "interp" plus 11 characters for a negative 32-bit number and the
            // null, 18 bytes in all, so the buffer has room to spare.
            std::snprintf(name, sizeof name, "interp%d", nextInterpName++);
            if (Qel_FindCommand(interp, name, nullptr, QEL_GLOBAL_SCOPE) == nullptr &&
                Qel_FindHashEntry(&master->children, name) == nullptr) {
                break;
            }
        }
        // Drops anything the search for a free name may have left in the result.
        Qel_ResetResult(interp);
        path = Qel_NewStringObj(name, -1);
    }
    // A generated path is a fresh object with no other owner, so it needs a holder through the
    // creation and the list access that follows.
    ObjRef hold(path);
    // A safe caller always gets a safe child, whether or not -safe was given; otherwise it could
    // escape its limits by creating a trusted one.
    if (QelCreateChild(interp, path, safe || Qel_IsSafe(interp)) == nullptr) {
        return QEL_ERROR;
    }
    int count;
    Qel_Obj **names;
    // The names point into the path object, which is still held. Creating {a b} returns "b", the
    // name the child has in its direct master, not the whole path.
    Qel_ListObjGetElements(nullptr, path, &count, &names);
    Qel_SetObjResult(interp, names[count - 1]);
    return QEL_OK;
}

// Paths are handled one at a time from left to right. If the second fails, the first interpreter
// is already gone and stays so. With no paths at all the call succeeds and does nothing.
int InterpDelete(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    for (int i = 2; i < objc; ++i) {
        ObjRef path(objv[i]);
        const char *text = Qel_GetStringFromObj(path.get(), nullptr);
        int count;
        Qel_Obj **names;
        if (Qel_ListObjGetElements(nullptr, path.get(), &count, &names) != QEL_OK) {
            SetError(interp, "bad interpreter path \"", text, "\"");
            return QEL_ERROR;
        }
        // A child is recorded in its direct master, so for {a b c} the prefix {a b} is resolved
        // and "c" is then looked up there. For a single name the master is the caller.
        Qel_Interp *master = interp;
        if (count > 1) {
            ObjRef parentPath(Qel_NewListObj(count - 1, names));
            master = QelInterpFromPath(interp, parentPath.get());
        }
        MasterRecord *record = master != nullptr ? QelMasterRecord(master) : nullptr;
        Qel_HashEntry *e =
            record == nullptr
                ? nullptr
                : Qel_FindHashEntry(&record->children,
                                    count > 0 ? Qel_GetStringFromObj(names[count - 1], nullptr) : "");
        // An unresolved parent, a parent without a record and an unknown child all end here, and
        // the message quotes the full path as the user wrote it.
        if (e == nullptr) {
            SetError(interp, "interpreter named \"", text, "\" not found");
            return QEL_ERROR;
        }
        auto *slave = static_cast<SlaveRecord *>(Qel_GetHashValue(e));
        // Deletion is started through the child's command in its master. A record that has no
        // command is passed over without an error.
        if (slave->childCommand != nullptr) {
            Qel_DeleteCommandFromToken(master, slave->childCommand);
        }
    }
    Qel_ResetResult(interp);
    return QEL_OK;
}

// Share and transfer follow the same steps; transfer differs only in the final removal from the
// source.
int InterpShare(Qel_Interp *interp, int objc, Qel_Obj *const objv[], bool transfer) {
    if (objc != 5) {
        Qel_WrongNumArgs(interp, 2, objv, "srcPath channelId destPath");
        return QEL_ERROR;
    }
    Qel_Interp *src = Resolve(interp, objv[2], Missing::NotFound);
    if (src == nullptr) {
        return QEL_ERROR;
    }
    Qel_Interp *dest = Resolve(interp, objv[4], Missing::NotFound);
    if (dest == nullptr) {
        return QEL_ERROR;
    }
    // Leaves the source's result empty, so that what MoveError carries over is the message of the
    // channel lookup alone.
    Qel_ResetResult(src);
    Qel_Channel chan = Qel_GetChannel(src, Qel_GetStringFromObj(objv[3], nullptr), nullptr);
    if (chan == nullptr) {
        return MoveError(src, interp);
    }
    Qel_ResetResult(interp);
    // Tested after the lookup, so an unknown channel is reported even when source and destination
    // are the same.
    if (src == dest) {
        return QEL_OK;
    }
    /* A different channel of the same name there would be lost. */
    const char *name = Qel_GetChannelName(chan);
    // Searches by the channel's own name, not by the argument text. Finding nothing is the usual
    // case, so the message it may leave in the destination is discarded on the next line.
    Qel_Channel there = Qel_GetChannel(dest, name, nullptr);
    Qel_ResetResult(dest);
    // Finding the very same channel is no conflict, so sharing it twice gets past this test.
    if (there != nullptr && there != chan) {
        SetError(interp, "channel named \"", name,
                 "\" already exists in the destination interpreter");
        return QEL_ERROR;
    }
    // Registration comes before the removal below, so that the channel is at no moment without an
    // interpreter that holds it.
    Qel_RegisterChannel(dest, chan);
    if (transfer && Qel_UnregisterChannel(src, chan) != QEL_OK) {
        return MoveError(src, interp);
    }
    Qel_ResetResult(interp);
    return QEL_OK;
}

int InterpTarget(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 4) {
        Qel_WrongNumArgs(interp, 2, objv, "path alias");
        return QEL_ERROR;
    }
    Qel_Interp *slave = Resolve(interp, objv[2], Missing::CouldNotFind);
    if (slave == nullptr) {
        return QEL_ERROR;
    }
    const char *aliasName = Qel_GetStringFromObj(objv[3], nullptr);
    const char *pathText = Qel_GetStringFromObj(objv[2], nullptr);
    SlaveRecord *record = QelSlaveRecord(slave);
    // An interpreter without a slave record is treated like one that lacks the alias.
    Qel_HashEntry *e = record != nullptr ? Qel_FindHashEntry(&record->aliases, aliasName) : nullptr;
    if (e == nullptr) {
        SetError(interp, "alias \"", aliasName, "\" in path \"", pathText, "\" not found");
        return QEL_ERROR;
    }
    auto *alias = static_cast<Alias *>(Qel_GetHashValue(e));
    Qel_ResetResult(interp);
    // On success this call leaves the target's path, relative to the caller, as the result.
    // Nothing after it may reset the result, which is why the reset stands before it.
    if (Qel_GetInterpPath(interp, alias->targetInterp) != 0) {
        SetError(interp, "target interpreter for alias \"", aliasName, "\" in path \"", pathText,
                 "\" is not my descendant");
        return QEL_ERROR;
    }
    return QEL_OK;
}

/* The optional path of aliases, exists, hidden, issafe and slaves. */
bool OptionalPath(Qel_Interp *interp, int objc, Qel_Obj *const objv[], Qel_Interp **out) {
    if (objc > 3) {
        Qel_WrongNumArgs(interp, 2, objv, "?path?");
        return false;
    }
    // With no path given, the question is about the caller itself.
    if (objc == 2) {
        *out = interp;
        return true;
    }
    *out = Resolve(interp, objv[2], Missing::NotFound);
    return *out != nullptr;
}

// The position of a word here is used directly as an InterpOption value, so both lists must keep
// the same order: "create" is entry 2 and kCreate is 2. The null ends the table for the lookup.
constexpr const char *kInterpOptions[] = {
    "alias",  "aliases",      "create",      "delete", "eval",  "exists",
    "expose", "hide",         "hidden",      "issafe", "invokehidden",
    "marktrusted", "slaves",  "share",       "target", "transfer", nullptr};

enum InterpOption {
    kAlias, kAliases, kCreate, kDelete, kEval, kExists, kExpose, kHide, kHidden, kIsSafe,
    kInvokeHidden, kMarkTrusted, kSlaves, kShare, kTarget, kTransfer
};

// Paired with SlaveOption in the same way. Positions differ from the interp table, for example
// "expose" is 3 here and 6 there, so the two sets of constants cannot be mixed.
constexpr const char *kSlaveOptions[] = {"alias", "aliases",      "eval",        "expose",
                                         "hide",  "hidden",       "issafe",      "invokehidden",
                                         "marktrusted", nullptr};

enum SlaveOption {
    sAlias, sAliases, sEval, sExpose, sHide, sHidden, sIsSafe, sInvokeHidden, sMarkTrusted
};

}  // namespace

// Dispatches on objv[1]; where a subcommand takes a path it is objv[2]. Each case checks its word
// count before it reads further words.
int Qel_InterpObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 2) {
        Qel_WrongNumArgs(interp, 1, objv, "cmd ?arg ...?");
        return QEL_ERROR;
    }
    // InterpCreate uses the record without a null test and relies on this check.
    if (QelMasterRecord(interp) == nullptr) {
        panic("Qel_InterpCmd: could not find master record");
    }
    int index;
    if (Qel_GetIndexFromObj(interp, objv[1], kInterpOptions, "option", 0, &index) != QEL_OK) {
        return QEL_ERROR;
    }
    Qel_Interp *slave = nullptr;
    switch (index) {
    case kAlias: {
        if (objc < 4) {
            Qel_WrongNumArgs(interp, 2, objv, "slavePath slaveCmd masterPath masterCmd ?args ..?");
            return QEL_ERROR;
        }
        if ((slave = Resolve(interp, objv[2], Missing::CouldNotFind)) == nullptr) {
            return QEL_ERROR;
        }
        // The word count selects the form: four words describe the alias, five with an empty last
        // word delete it, and six or more create it.
        if (objc == 4) {
            return QelAliasDescribe(interp, slave, objv[3]);
        }
        if (objc == 5) {
            int length;
            Qel_GetStringFromObj(objv[4], &length);
            if (length == 0) {
                return QelAliasDelete(interp, slave, objv[3]);
            }
            // Five words with a non-empty last one name a master path but no command to go with
            // it.
            Qel_WrongNumArgs(interp, 2, objv, "slavePath slaveCmd masterPath masterCmd ?args ..?");
            return QEL_ERROR;
        }
        Qel_Interp *target = Resolve(interp, objv[4], Missing::CouldNotFind);
        if (target == nullptr) {
            return QEL_ERROR;
        }
        // For "interp alias a foo {} bar x" there are seven words: the target path is objv[4], the
        // target command is "bar", and one extra argument, "x", is passed on.
        return QelAliasCreate(interp, slave, target, objv[3], objv[5], objc - 6, objv + 6);
    }
    case kAliases:
        if (!OptionalPath(interp, objc, objv, &slave)) {
            return QEL_ERROR;
        }
        return QelAliasList(interp, slave);
    case kCreate:
        return InterpCreate(interp, objc, objv);
    case kDelete:
        return InterpDelete(interp, objc, objv);
    case kEval:
        if (objc < 4) {
            Qel_WrongNumArgs(interp, 2, objv, "path arg ?arg ...?");
            return QEL_ERROR;
        }
        if ((slave = Resolve(interp, objv[2], Missing::Named)) == nullptr) {
            return QEL_ERROR;
        }
        return DoEval(interp, slave, objc - 3, objv + 3);
    case kExists: {
        if (objc > 3) {
            Qel_WrongNumArgs(interp, 2, objv, "?path?");
            return QEL_ERROR;
        }
        // A path that does not resolve is an answer here, not an error, so Resolve and its message
        // are bypassed.
        bool exists = objc == 2 || QelInterpFromPath(interp, objv[2]) != nullptr;
        Qel_SetObjResult(interp, Qel_NewIntObj(exists ? 1 : 0));
        return QEL_OK;
    }
    case kExpose:
        if (objc < 4 || objc > 5) {
            Qel_WrongNumArgs(interp, 2, objv, "path hiddenCmdName ?cmdName?");
            return QEL_ERROR;
        }
        // A safe caller is turned away before the path is resolved, so it gets the permission
        // error whether or not the path exists. Passing itself as the child has no effect, because
        // DoExpose refuses first.
        if (Qel_IsSafe(interp)) {
            return DoExpose(interp, interp, objv[3], objv[3]);
        }
        if ((slave = Resolve(interp, objv[2], Missing::NotFound)) == nullptr) {
            return QEL_ERROR;
        }
        // Without a second name the command becomes visible under its hidden name.
        return DoExpose(interp, slave, objv[3], objv[objc == 5 ? 4 : 3]);
    case kHide:
        if (objc < 4 || objc > 5) {
            Qel_WrongNumArgs(interp, 2, objv, "path cmdName ?hiddenCmdName?");
            return QEL_ERROR;
        }
        // Refused ahead of path resolution, as for expose.
        if (Qel_IsSafe(interp)) {
            return DoHide(interp, interp, objv[3], objv[3]);
        }
        if ((slave = Resolve(interp, objv[2], Missing::NotFound)) == nullptr) {
            return QEL_ERROR;
        }
        return DoHide(interp, slave, objv[3], objv[objc == 5 ? 4 : 3]);
    case kHidden:
        if (!OptionalPath(interp, objc, objv, &slave)) {
            return QEL_ERROR;
        }
        return DoHidden(interp, slave);
    case kIsSafe:
        if (!OptionalPath(interp, objc, objv, &slave)) {
            return QEL_ERROR;
        }
        Qel_SetObjResult(interp, Qel_NewIntObj(Qel_IsSafe(slave) ? 1 : 0));
        return QEL_OK;
    case kInvokeHidden: {
        // The option counts only directly after the path; anywhere later it is an ordinary
        // argument of the command.
        bool global = objc > 3 && std::strcmp(Qel_GetStringFromObj(objv[3], nullptr), "-global") == 0;
        int first = global ? 4 : 3;
        // In "interp invokehidden a -global" there are four words and the command would be word
        // four, so it is a usage error.
        if (objc <= first) {
            Qel_WrongNumArgs(interp, 2, objv, "path ?-global? cmd ?arg ..?");
            return QEL_ERROR;
        }
        if (Qel_IsSafe(interp)) {
            return DoInvokeHidden(interp, interp, global, objc - first, objv + first);
        }
        if ((slave = Resolve(interp, objv[2], Missing::NotFound)) == nullptr) {
            return QEL_ERROR;
        }
        return DoInvokeHidden(interp, slave, global, objc - first, objv + first);
    }
    case kMarkTrusted:
        if (objc != 3) {
            Qel_WrongNumArgs(interp, 2, objv, "path");
            return QEL_ERROR;
        }
        if (Qel_IsSafe(interp)) {
            return DoMarkTrusted(interp, interp, objv[2]);
        }
        if ((slave = Resolve(interp, objv[2], Missing::NotFound)) == nullptr) {
            return QEL_ERROR;
        }
        return DoMarkTrusted(interp, slave, objv[2]);
    case kSlaves:
        if (!OptionalPath(interp, objc, objv, &slave)) {
            return QEL_ERROR;
        }
        // Lists direct children only, by name; grandchildren are seen by giving the child's path.
        Qel_SetObjResult(interp, QelTableKeys(&QelMasterRecord(slave)->children));
        return QEL_OK;
    case kShare:
        return InterpShare(interp, objc, objv, false);
    case kTarget:
        return InterpTarget(interp, objc, objv);
    case kTransfer:
        return InterpShare(interp, objc, objv, true);
    }
    // Every option has a case that returns, so this is reached only if the table and the enum no
    // longer match.
    return QEL_ERROR;
}

// The child is fixed by the command itself, so no path is resolved and objv[0] is the child's
// command name. The work goes to the same helpers as the interp command, with the word positions
// moved one to the left.
int QelSlaveObjCmd(Qel_Interp *child, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 2) {
        Qel_WrongNumArgs(interp, 1, objv, "cmd ?arg ...?");
        return QEL_ERROR;
    }
    // The command can still be called when its interpreter is already being torn down, so this
    // must come before any use of the child.
    if (child == nullptr || Qel_InterpDeleted(child)) {
        SetError(interp, "interpreter ", Qel_GetStringFromObj(objv[0], nullptr),
                 " has been deleted");
        return QEL_ERROR;
    }
    int index;
    if (Qel_GetIndexFromObj(interp, objv[1], kSlaveOptions, "option", 0, &index) != QEL_OK) {
        return QEL_ERROR;
    }
    switch (index) {
    case sAlias:
        if (objc < 3) {
            Qel_WrongNumArgs(interp, 2, objv, "aliasName ?targetName? ?args..?");
            return QEL_ERROR;
        }
        if (objc == 3) {
            return QelAliasDescribe(interp, child, objv[2]);
        }
        // The target is always the calling interpreter. For "a alias foo bar x" the target command
        // is "bar" and one extra argument is passed.
        return QelAliasCreate(interp, child, interp, objv[2], objv[3], objc - 4, objv + 4);
    case sAliases:
        if (objc != 2) {
            Qel_WrongNumArgs(interp, 2, objv, nullptr);
            return QEL_ERROR;
        }
        return QelAliasList(interp, child);
    case sEval:
        if (objc < 3) {
            Qel_WrongNumArgs(interp, 2, objv, "arg ?arg ...?");
            return QEL_ERROR;
        }
        return DoEval(interp, child, objc - 2, objv + 2);
    case sExpose:
        if (objc < 3 || objc > 4) {
            Qel_WrongNumArgs(interp, 2, objv, "hiddenCmdName ?cmdName?");
            return QEL_ERROR;
        }
        // As in interp expose, a missing second name means the first serves for both.
        return DoExpose(interp, child, objv[2], objv[objc == 4 ? 3 : 2]);
    case sHide:
        if (objc < 3 || objc > 4) {
            Qel_WrongNumArgs(interp, 2, objv, "cmdName ?hiddenCmdName?");
            return QEL_ERROR;
        }
        return DoHide(interp, child, objv[2], objv[objc == 4 ? 3 : 2]);
    case sHidden:
        if (objc != 2) {
            Qel_WrongNumArgs(interp, 2, objv, nullptr);
            return QEL_ERROR;
        }
        return DoHidden(interp, child);
    case sIsSafe:
        if (objc != 2) {
            Qel_WrongNumArgs(interp, 2, objv, nullptr);
            return QEL_ERROR;
        }
        Qel_SetObjResult(interp, Qel_NewIntObj(Qel_IsSafe(child) ? 1 : 0));
        return QEL_OK;
    case sInvokeHidden: {
        // Same parsing as interp invokehidden with no path word, so the command is word 2, or word
        // 3 after -global.
        bool global = objc > 2 && std::strcmp(Qel_GetStringFromObj(objv[2], nullptr), "-global") == 0;
        int first = global ? 3 : 2;
        if (objc <= first) {
            Qel_WrongNumArgs(interp, 2, objv, "?-global? cmd ?arg ..?");
            return QEL_ERROR;
        }
        return DoInvokeHidden(interp, child, global, objc - first, objv + first);
    }
    case sMarkTrusted:
        if (objc != 2) {
            Qel_WrongNumArgs(interp, 2, objv, nullptr);
            return QEL_ERROR;
        }
        // The child's command name stands in for the path in the error text.
        return DoMarkTrusted(interp, child, objv[0]);
    }
    return QEL_ERROR;
}
