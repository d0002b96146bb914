/*
 * qelInfoCmd.cc --
 *
 *	The info command: what scripts can learn about procedures, commands,
 *	variables, call frames and the interpreter itself.  Each subcommand
 *	reads the records directly (procedure slots, namespace tables, call
 *	frames) and builds its answer as a fresh list or value.
 */

#include "qelCompile.h"
#include "qelInt.h"

#include <cstring>

namespace {

/* Appends a name to a list result, when it matches the pattern. */
void AppendMatching(Qel_Obj *list, const char *name, const char *pattern) {
    // A null pattern accepts every name. The append gets no interpreter, so it has nowhere to
    // leave a message; callers pass a list they have just created.
    if (pattern == nullptr || Qel_StringMatch(name, pattern)) {
        Qel_ListObjAppendElement(nullptr, list, Qel_NewStringObj(name, -1));
    }
}

/* The procedure named by a word, or null with the "isn't a procedure"
 * error in the result. */
Proc *ProcOrError(Qel_Interp *interp, Qel_Obj *name) {
    const char *text = Qel_GetStringFromObj(name, nullptr);
    Proc *proc = QelFindProc(AsInterp(interp), text);
    if (proc == nullptr) {
        Qel_ResetResult(interp);
        Qel_AppendResult(interp, "\"", text, "\" isn't a procedure", nullptr);
    }
    return proc;
}

/* Reads a global variable for the subcommands that report one. */
int GlobalValue(Qel_Interp *interp, const char *name) {
    // QEL_ERROR_MESSAGE makes the read leave its own message, so a failure needs only the code
    // passed on.
    const char *value = Qel_GetVar2(interp, name, nullptr, QEL_GLOBAL_SCOPE | QEL_ERROR_MESSAGE);
    if (value == nullptr) {
        return QEL_ERROR;
    }
    Qel_SetObjResult(interp, Qel_NewStringObj(value, -1));
    return QEL_OK;
}

inline bool Defined(const Var *var) { return !VarIsUndefined(var); }

/* The variable a hash entry of a variable table holds. */
inline Var *EntryVar(Qel_HashEntry *entry) {
    return static_cast<Var *>(Qel_GetHashValue(entry));
}

/* Names of a procedure frame's variables: compiled slots that are defined
 * and not temporaries, then frame-local variables that are defined;
 * links among the latter only when asked for. */
void FrameLocals(CallFrame *frame, const char *pattern, bool includeLinks, Qel_Obj *list) {
    // The slot list gives names and flags, the frame's array gives the values, and the two are
    // walked in step. A frame without a procedure has no slot list, and the loop is then skipped.
    LocalSlot *slot = frame->proc != nullptr ? frame->proc->firstLocal : nullptr;
    for (int i = 0; i < frame->numLocals && slot != nullptr; ++i, slot = slot->next) {
        Var *var = &frame->locals[i];
        // Whether a slot is a temporary is recorded in the procedure's description, whether it is
        // defined in this call's own record, so both have to be consulted.
        if ((slot->flags & VAR_TEMPORARY) || !Defined(var)) {
            continue;
        }
        if (!includeLinks && VarIsLink(var)) {
            continue;
        }
        AppendMatching(list, slot->name, pattern);
    }
    if (frame->localTable == nullptr) {
        return;
    }
    Qel_HashSearch search;
    for (Qel_HashEntry *e = Qel_FirstHashEntry(frame->localTable, &search); e != nullptr;
         e = Qel_NextHashEntry(&search)) {
        Var *var = EntryVar(e);
        if (!Defined(var) || (!includeLinks && VarIsLink(var))) {
            continue;
        }
        AppendMatching(list, Qel_GetHashKey(frame->localTable, e), pattern);
    }
}

// Gives null both when there is no variable frame and when the current one is not a procedure's,
// so callers need a single test for "not inside a procedure".
inline CallFrame *ProcFrame(Interp *iPtr) {
    CallFrame *frame = iPtr->varFrame;
    return frame != nullptr && frame->isProcFrame ? frame : nullptr;
}

/* Splits a pattern into its namespace and simple part.  Returns false
 * when the pattern names a namespace that does not exist. */
bool PatternNamespace(Qel_Interp *interp, const char *pattern, Namespace **nsOut,
                      const char **simpleOut) {
    // The lookup fills in several outputs; only the namespace and the simple name matter here.
    // Callers then compare the simple name's pointer with the pattern's: if they differ, the
    // pattern carried a qualifier.
    Namespace *ns, *alt, *cxt;
    QelGetNamespaceForQualName(interp, pattern, nullptr, 0, &ns, &alt, &cxt, simpleOut);
    *nsOut = ns;
    return ns != nullptr;
}

/* The full name of a member of a namespace. */
Qel_Obj *FullName(Namespace *ns, const char *simple) {
    Qel_Obj *name = Qel_NewStringObj(ns->fullName, -1);
    // The separator is added only below the root: a member "b" of "::a" becomes "::a::b", while
    // for the namespace without a parent the name follows its full name directly.
    if (ns->parent != nullptr) {
        Qel_AppendToObj(name, "::", 2);
    }
    Qel_AppendToObj(name, simple, -1);
    return name;
}

// Lists formals in slot order. The slot list also holds other locals and temporaries, so the
// argument flag decides what is reported.
int InfoArgs(Qel_Interp *interp, Qel_Obj *const objv[]) {
    Proc *proc = ProcOrError(interp, objv[2]);
    if (proc == nullptr) {
        return QEL_ERROR;
    }
    Qel_Obj *list = Qel_NewListObj(0, nullptr);
    for (LocalSlot *slot = proc->firstLocal; slot != nullptr; slot = slot->next) {
        if (slot->flags & VAR_ARGUMENT) {
            Qel_ListObjAppendElement(nullptr, list, Qel_NewStringObj(slot->name, -1));
        }
    }
    Qel_SetObjResult(interp, list);
    return QEL_OK;
}

// Normally hands out the procedure's own body value, not a copy. Only a precompiled body is
// replaced by a new value made from its text.
int InfoBody(Qel_Interp *interp, Qel_Obj *const objv[]) {
    Proc *proc = ProcOrError(interp, objv[2]);
    if (proc == nullptr) {
        return QEL_ERROR;
    }
    Qel_Obj *body = proc->body;
    if (body->type == &qelByteCodeType && (ByteCodeOf(body)->bcFlags & QEL_BYTECODE_PRECOMPILED)) {
        /* The compiled form of a precompiled body must not travel. */
        int length;
        const char *text = Qel_GetStringFromObj(body, &length);
        body = Qel_NewStringObj(text, length);
    }
    Qel_SetObjResult(interp, body);
    return QEL_OK;
}

// Collects from the namespace the pattern names, or from the current one, then adds global
// commands if the pattern had no qualifier. Names are returned in full only for a qualified
// pattern.
int InfoCommands(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    Interp *iPtr = AsInterp(interp);
    Namespace *current = QelCurrentNamespace(iPtr);
    Namespace *global = iPtr->globalNs;
    Qel_Obj *list = Qel_NewListObj(0, nullptr);
    const char *pattern = objc == 3 ? Qel_GetStringFromObj(objv[2], nullptr) : nullptr;
    const char *simple = pattern;
    Namespace *ns = current;
    if (pattern != nullptr) {
        // A pattern naming an unknown namespace is not an error; it simply matches nothing and
        // yields the empty list.
        if (!PatternNamespace(interp, pattern, &ns, &simple)) {
            Qel_SetObjResult(interp, list);
            return QEL_OK;
        }
    }
    // This compares pointers, not texts: the simple part starts somewhere other than the pattern
    // itself once a qualifier has been split off.
    bool qualified = pattern != nullptr && simple != pattern;
    Qel_HashSearch search;
    for (Qel_HashEntry *e = Qel_FirstHashEntry(&ns->commands, &search); e != nullptr;
         e = Qel_NextHashEntry(&search)) {
        const char *name = Qel_GetHashKey(&ns->commands, e);
        if (simple == nullptr || Qel_StringMatch(name, simple)) {
            Qel_ListObjAppendElement(nullptr, list,
                                     qualified ? FullName(ns, name) : Qel_NewStringObj(name, -1));
        }
    }
    // The walk over the global table is left out when the current namespace is the global one,
    // since every name would be considered twice.
    if (!qualified && ns != global) {
        for (Qel_HashEntry *e = Qel_FirstHashEntry(&global->commands, &search); e != nullptr;
             e = Qel_NextHashEntry(&search)) {
            const char *name = Qel_GetHashKey(&global->commands, e);
            // A global command whose name also exists in the current namespace is hidden by it and
            // skipped. If both have "run", the list gets "run" once, from the first walk.
            if (Qel_FindHashEntry(&ns->commands, name) == nullptr) {
                AppendMatching(list, name, simple);
            }
        }
    }
    Qel_SetObjResult(interp, list);
    return QEL_OK;
}

// Stores the default in the caller's variable and reports 1 or 0 for whether there was one. With a
// slot b that defaults to 5, the variable becomes 5 and the result 1; for a slot without a
// default, the variable becomes empty and the result 0.
int InfoDefault(Qel_Interp *interp, Qel_Obj *const objv[]) {
    Proc *proc = ProcOrError(interp, objv[2]);
    if (proc == nullptr) {
        return QEL_ERROR;
    }
    const char *procName = Qel_GetStringFromObj(objv[2], nullptr);
    const char *argName = Qel_GetStringFromObj(objv[3], nullptr);
    for (LocalSlot *slot = proc->firstLocal; slot != nullptr; slot = slot->next) {
        // The name test alone is not enough, because ordinary locals share this list; only formals
        // may answer.
        if (!(slot->flags & VAR_ARGUMENT) || std::strcmp(slot->name, argName) != 0) {
            continue;
        }
        Qel_Obj *value = slot->defaultValue != nullptr ? slot->defaultValue : Qel_NewObj();
        if (Qel_ObjSetVar2(interp, objv[4], nullptr, value, 0) == nullptr) {
            // Whatever the failed write left behind is cleared, so the message below stands alone.
            Qel_ResetResult(interp);
            Qel_AppendResult(interp, "couldn't store default value in variable \"",
                             Qel_GetStringFromObj(objv[4], nullptr), "\"", nullptr);
            return QEL_ERROR;
        }
        // The result object is fetched only now, after the variable write, and not held across it.
        Qel_SetIntObj(Qel_GetObjResult(interp), slot->defaultValue != nullptr ? 1 : 0);
        return QEL_OK;
    }
    // Reached only when no formal had the name, as the loop returns on the first match.
    Qel_ResetResult(interp);
    Qel_AppendResult(interp, "procedure \"", procName, "\" doesn't have an argument \"", argName,
                     "\"", nullptr);
    return QEL_ERROR;
}

int InfoExists(Qel_Interp *interp, Qel_Obj *const objv[]) {
    Var *array;
    // Both create arguments are false, so asking about a variable does not bring it into being.
    Var *var = QelLookupVar(interp, QelTextOf(objv[2]), nullptr, QEL_SPLIT_NAME, "access", false,
                            false, &array);
    // Clears anything the lookup may have left in the result: a missing variable is an ordinary
    // answer of 0 here, not an error.
    Qel_ResetResult(interp);
    // Finding a record is not sufficient, since one can exist while marked undefined. An array
    // counts as existing, as only the undefined flag is tested.
    Qel_SetIntObj(Qel_GetObjResult(interp), var != nullptr && Defined(var) ? 1 : 0);
    return QEL_OK;
}

// The pattern is compared with the bare names in the global table and is not split at namespace
// qualifiers, unlike in the commands and vars subcommands.
int InfoGlobals(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    Namespace *global = AsInterp(interp)->globalNs;
    const char *pattern = objc == 3 ? Qel_GetStringFromObj(objv[2], nullptr) : nullptr;
    Qel_Obj *list = Qel_NewListObj(0, nullptr);
    Qel_HashSearch search;
    for (Qel_HashEntry *e = Qel_FirstHashEntry(&global->variables, &search); e != nullptr;
         e = Qel_NextHashEntry(&search)) {
        // The table can hold records that are currently undefined; those are left out.
        if (Defined(EntryVar(e))) {
            AppendMatching(list, Qel_GetHashKey(&global->variables, e), pattern);
        }
    }
    Qel_SetObjResult(interp, list);
    return QEL_OK;
}

// Without an argument, reports the current level, 0 when there is no variable frame. With one,
// returns the words of the call running at that level.
int InfoLevel(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    Interp *iPtr = AsInterp(interp);
    int current = iPtr->varFrame != nullptr ? iPtr->varFrame->level : 0;
    if (objc == 2) {
        Qel_SetIntObj(Qel_GetObjResult(interp), current);
        return QEL_OK;
    }
    int level;
    if (Qel_GetIntFromObj(interp, objv[2], &level) != QEL_OK) {
        return QEL_ERROR;
    }
    // Zero and negative numbers count back from the current level: at level 3, 0 means 3 and -1
    // means 2. Positive numbers are taken as absolute.
    if (level <= 0) {
        level += current;
    }
    CallFrame *frame = iPtr->varFrame;
    // Follows callerVar rather than caller, so the search runs along the chain of variable frames,
    // the same chain the current level was read from.
    while (frame != nullptr && frame->level != level) {
        frame = frame->callerVar;
    }
    // The level is tested again after the adjustment: at level 1, -1 becomes 0, which is refused
    // even if a frame with level 0 was found.
    if (level <= 0 || frame == nullptr) {
        Qel_ResetResult(interp);
        Qel_AppendResult(interp, "bad level \"", Qel_GetStringFromObj(objv[2], nullptr), "\"",
                         nullptr);
        return QEL_ERROR;
    }
    // Builds a new list from the frame's words, the command name included.
    Qel_SetObjResult(interp, Qel_NewListObj(frame->objc, frame->objv));
    return QEL_OK;
}

int InfoLocals(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    Qel_Obj *list = Qel_NewListObj(0, nullptr);
    // Outside a procedure there are no locals, and the answer is an empty list rather than an
    // error. Links are left out because they stand for variables that live elsewhere.
    if (CallFrame *frame = ProcFrame(AsInterp(interp))) {
        FrameLocals(frame, objc == 3 ? Qel_GetStringFromObj(objv[2], nullptr) : nullptr, false,
                    list);
    }
    Qel_SetObjResult(interp, list);
    return QEL_OK;
}

// Searches only the current namespace. Global procedures are not added, and the pattern is matched
// against simple names without being split.
int InfoProcs(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    Namespace *ns = QelCurrentNamespace(AsInterp(interp));
    const char *pattern = objc == 3 ? Qel_GetStringFromObj(objv[2], nullptr) : nullptr;
    Qel_Obj *list = Qel_NewListObj(0, nullptr);
    Qel_HashSearch search;
    for (Qel_HashEntry *e = Qel_FirstHashEntry(&ns->commands, &search); e != nullptr;
         e = Qel_NextHashEntry(&search)) {
        if (QelIsProc(static_cast<Command *>(Qel_GetHashValue(e))) != nullptr) {
            AppendMatching(list, Qel_GetHashKey(&ns->commands, e), pattern);
        }
    }
    Qel_SetObjResult(interp, list);
    return QEL_OK;
}

// Answers from one of two sources: inside a procedure an unqualified request sees just that
// frame's variables, links included; otherwise the namespace tables are read, with global
// variables added for an unqualified request.
int InfoVars(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    Interp *iPtr = AsInterp(interp);
    Qel_Obj *list = Qel_NewListObj(0, nullptr);
    const char *pattern = objc == 3 ? Qel_GetStringFromObj(objv[2], nullptr) : nullptr;
    const char *simple = pattern;
    Namespace *ns = QelCurrentNamespace(iPtr);
    if (pattern != nullptr && !PatternNamespace(interp, pattern, &ns, &simple)) {
        Qel_SetObjResult(interp, list);
        return QEL_OK;
    }
    bool qualified = pattern != nullptr && simple != pattern;
    CallFrame *frame = ProcFrame(iPtr);
    // Returning here keeps namespace and global variables out of a procedure's answer unless the
    // procedure has linked to them. The whole pattern can be used, since it has no qualifier.
    if (frame != nullptr && !qualified) {
        FrameLocals(frame, pattern, true, list);
        Qel_SetObjResult(interp, list);
        return QEL_OK;
    }
    Qel_HashSearch search;
    for (Qel_HashEntry *e = Qel_FirstHashEntry(&ns->variables, &search); e != nullptr;
         e = Qel_NextHashEntry(&search)) {
        Var *var = EntryVar(e);
        // An undefined variable is still listed if it carries VAR_NAMESPACE_VAR; other undefined
        // records are skipped.
        if (!Defined(var) && !(var->flags & VAR_NAMESPACE_VAR)) {
            continue;
        }
        const char *name = Qel_GetHashKey(&ns->variables, e);
        if (simple == nullptr || Qel_StringMatch(name, simple)) {
            Qel_ListObjAppendElement(nullptr, list,
                                     qualified ? FullName(ns, name) : Qel_NewStringObj(name, -1));
        }
    }
    Namespace *global = iPtr->globalNs;
    if (!qualified && ns != global) {
        for (Qel_HashEntry *e = Qel_FirstHashEntry(&global->variables, &search); e != nullptr;
             e = Qel_NextHashEntry(&search)) {
            const char *name = Qel_GetHashKey(&global->variables, e);
            // Here a variable must be defined to be listed, and any entry of the same name in the
            // current namespace keeps the global one out, so a name never appears twice.
            if (Defined(EntryVar(e)) && Qel_FindHashEntry(&ns->variables, name) == nullptr) {
                AppendMatching(list, name, simple);
            }
        }
    }
    Qel_SetObjResult(interp, list);
    return QEL_OK;
}

/* The subcommands, in the order in which they are matched and listed. */
enum class Info {
    // The order matters: a position found in kNames is used as an index into kForms and cast to
    // this type, so a new subcommand has to go in at the same place in all three.
    Args, Body, CmdCount, Commands, Complete, Default, Exists, Globals, HostName, Level,
    Library, Loaded, Locals, NameOfExecutable, PatchLevel, Procs, Script, SharedLibExtension,
    QelVersion, Vars
};

// Lets the dispatcher check the number of words in one place, before any subcommand runs.
struct InfoForm {
    const char *name;
    int minWords;        /* Words after the subcommand. */
    int maxWords;
    // Null for subcommands without arguments; the message then ends after the subcommand's name.
    const char *usage;   /* Wrong-args text after "info name". */
};

// The limits count words after the subcommand, so "default" with 3 and 3 requires exactly five
// words in the whole command.
constexpr InfoForm kForms[] = {
    {"args", 1, 1, "procname"},
    {"body", 1, 1, "procname"},
    {"cmdcount", 0, 0, nullptr},
    {"commands", 0, 1, "?pattern?"},
    {"complete", 1, 1, "command"},
    {"default", 3, 3, "procname arg varname"},
    {"exists", 1, 1, "varName"},
    {"globals", 0, 1, "?pattern?"},
    {"hostname", 0, 0, nullptr},
    {"level", 0, 1, "?number?"},
    {"library", 0, 0, nullptr},
    {"loaded", 0, 1, "?interp?"},
    {"locals", 0, 1, "?pattern?"},
    {"nameofexecutable", 0, 0, nullptr},
    {"patchlevel", 0, 0, nullptr},
    {"procs", 0, 1, "?pattern?"},
    {"script", 0, 0, nullptr},
    {"sharedlibextension", 0, 0, nullptr},
    {"qelversion", 0, 0, nullptr},
    {"vars", 0, 1, "?pattern?"},
};

// The lookup stops at the closing null. The array is static because looked-up words remember its
// address and read the keywords back from it for error messages.
constexpr const char *kNames[] = {
    "args", "body", "cmdcount", "commands", "complete", "default", "exists", "globals",
    "hostname", "level", "library", "loaded", "locals", "nameofexecutable", "patchlevel",
    "procs", "script", "sharedlibextension", "qelversion", "vars", nullptr,
};

// Compares sizes only: 20 forms against 20 names and the null, 21 entries. A swapped order would
// pass unnoticed, so the order has to be kept by hand.
static_assert(sizeof kNames / sizeof kNames[0] == sizeof kForms / sizeof kForms[0] + 1,
              "every subcommand has a form");

}  // namespace

// Resolves the subcommand, checks the word count against its form, then dispatches. Short answers
// are written straight into the result object; longer ones are left to the helpers above.
int Qel_InfoObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 2) {
        Qel_WrongNumArgs(interp, 1, objv, "option ?arg arg ...?");
        return QEL_ERROR;
    }
    int index;
    // Unique abbreviations are accepted: "comm" finds commands, but "com" also fits complete and
    // is reported as ambiguous. Success turns the word into an index value, so a repeated use
    // skips the search.
    if (Qel_GetIndexFromObj(interp, objv[1], kNames, "option", 0, &index) !=
        QEL_OK) {
        return QEL_ERROR;
    }
    const InfoForm &form = kForms[index];
    int words = objc - 2;
    // The helpers rely on this check: they read objv[2] and, for default, up to objv[4] without
    // looking at the count, or treat objc == 3 as "a pattern was given".
    if (words < form.minWords || words > form.maxWords) {
        // Passes the first two words, so the message shows the command and the full subcommand
        // name even if it was abbreviated.
        Qel_WrongNumArgs(interp, 2, objv, form.usage);
        return QEL_ERROR;
    }
    Interp *iPtr = AsInterp(interp);
    Qel_Obj *result = Qel_GetObjResult(interp);
    switch (static_cast<Info>(index)) {
    case Info::Args:
        return InfoArgs(interp, objv);
    case Info::Body:
        return InfoBody(interp, objv);
    case Info::CmdCount:
        Qel_SetIntObj(result, iPtr->commandCount);
        return QEL_OK;
    case Info::Commands:
        return InfoCommands(interp, objc, objv);
    case Info::Complete:
        Qel_SetIntObj(result, QelObjCommandComplete(objv[2]));
        return QEL_OK;
    case Info::Default:
        return InfoDefault(interp, objv);
    case Info::Exists:
        return InfoExists(interp, objv);
    case Info::Globals:
        return InfoGlobals(interp, objc, objv);
    case Info::HostName: {
        const char *name = Qel_GetHostName();
        // An empty host name is how failure shows up here, so it becomes an error instead of an
        // empty answer.
        if (*name == '\0') {
            Qel_SetStringObj(result, "unable to determine name of host", -1);
            return QEL_ERROR;
        }
        Qel_SetStringObj(result, name, -1);
        return QEL_OK;
    }
    case Info::Level:
        return InfoLevel(interp, objc, objv);
    case Info::Library:
        // Probes without QEL_ERROR_MESSAGE so that an unset variable gets the specific message
        // below, not the general one GlobalValue would leave.
        if (Qel_GetVar2(interp, "qel_library", nullptr, QEL_GLOBAL_SCOPE) == nullptr) {
            Qel_SetStringObj(result, "no library has been specified for Qel", -1);
            return QEL_ERROR;
        }
        return GlobalValue(interp, "qel_library");
    case Info::Loaded:
        return QelGetLoadedPackages(interp, objc == 3 ? Qel_GetStringFromObj(objv[2], nullptr)
                                                      : nullptr);
    case Info::Locals:
        return InfoLocals(interp, objc, objv);
    case Info::NameOfExecutable: {
        const char *name = Qel_GetNameOfExecutable();
        // An unknown name gives an empty string and success, not an error.
        Qel_SetStringObj(result, name != nullptr ? name : "", -1);
        return QEL_OK;
    }
    case Info::PatchLevel:
        return GlobalValue(interp, "qel_patchLevel");
    case Info::Procs:
        return InfoProcs(interp, objc, objv);
    case Info::Script:
        // No file being sourced likewise gives an empty string.
        Qel_SetStringObj(result, iPtr->sourcingFile != nullptr ? iPtr->sourcingFile : "", -1);
        return QEL_OK;
    case Info::SharedLibExtension:
        /* Shared libraries on this platform. */
        Qel_SetStringObj(result, ".so", -1);
        return QEL_OK;
    case Info::QelVersion:
        return GlobalValue(interp, "qel_version");
    case Info::Vars:
        return InfoVars(interp, objc, objv);
    }
    // Each case above returns by itself; this line only gives the function a value for an index
    // outside the enumeration, which the lookup does not produce.
    return QEL_OK;
}
