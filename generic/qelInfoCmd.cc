/*
 * qelInfoCmd.cc --
 *
 *	The info command: what scripts can learn about the interpreter, its
 *	procedures, variables, call frames and commands, and about the
 *	program and the platform it runs on.  Lists of names follow the
 *	namespace rules: an unqualified pattern looks in the current
 *	namespace and then in the global one for names it does not shadow; a
 *	qualified pattern looks in the namespace it names only and answers
 *	full names.
 */

#include "qelInt.h"

#include "qelCompile.h"

#include <cstdio>
#include <unistd.h>

namespace {

constexpr const char *kOptions[] = {
    "args",    "body",     "cmdcount", "commands",         "complete",           "default",
    "exists",  "globals",  "hostname", "level",            "library",            "loaded",
    "locals",  "nameofexecutable",     "patchlevel",       "procs",              "script",
    "sharedlibextension",  "qelversion",                   "vars",               nullptr};

enum class Option {
    Args, Body, CmdCount, Commands, Complete, Default, Exists, Globals, Hostname, Level,
    Library, Loaded, Locals, NameOfExecutable, PatchLevel, Procs, Script, SharedLibExtension,
    QelVersion, Vars
};

inline const char *Text(Qel_Obj *v) { return Qel_GetStringFromObj(v, nullptr); }

/* The wrong-args message for "info option" followed by usage (may be null). */
int Usage(Qel_Interp *interp, Qel_Obj *const objv[], const char *usage) {
    Qel_WrongNumArgs(interp, 2, objv, usage);
    return QEL_ERROR;
}

/* True when no pattern was given or the name matches it. */
inline bool Matches(const char *pattern, const char *name) {
    return pattern == nullptr || Qel_StringMatch(name, pattern);
}

void AppendName(Qel_Obj *list, const char *name) {
    Qel_ListObjAppendElement(nullptr, list, Qel_NewStringObj(name, -1));
}

/* The procedure of the name, or null with the "isn't a procedure" message. */
Proc *GetProc(Qel_Interp *interp, Qel_Obj *name) {
    Proc *proc = QelFindProc(AsInterp(interp), Text(name));
    if (proc == nullptr) {
        Qel_AppendResult(interp, "\"", Text(name), "\" isn't a procedure", nullptr);
    }
    return proc;
}

inline bool IsFormal(const LocalSlot *slot) { return (slot->flags & VAR_ARGUMENT) != 0; }

int InfoArgs(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 3) {
        return Usage(interp, objv, "procname");
    }
    Proc *proc = GetProc(interp, objv[2]);
    if (proc == nullptr) {
        return QEL_ERROR;
    }
    Qel_Obj *list = Qel_NewListObj(0, nullptr);
    for (LocalSlot *slot = proc->firstLocal; slot != nullptr; slot = slot->next) {
        if (IsFormal(slot)) {
            AppendName(list, slot->name);
        }
    }
    Qel_SetObjResult(interp, list);
    return QEL_OK;
}

int InfoBody(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 3) {
        return Usage(interp, objv, "procname");
    }
    Proc *proc = GetProc(interp, objv[2]);
    if (proc == nullptr) {
        return QEL_ERROR;
    }
    Qel_Obj *body = proc->body;
    if (body->type == &qelByteCodeType && (ByteCodeOf(body)->bcFlags & QEL_BYTECODE_PRECOMPILED)) {
        /* The caller must not get hold of the precompiled code itself. */
        int length;
        const char *text = Qel_GetStringFromObj(body, &length);
        body = Qel_NewStringObj(text, length);
    }
    Qel_SetObjResult(interp, body);
    return QEL_OK;
}

int InfoDefault(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 5) {
        return Usage(interp, objv, "procname arg varname");
    }
    Proc *proc = GetProc(interp, objv[2]);
    if (proc == nullptr) {
        return QEL_ERROR;
    }
    const char *arg = Text(objv[3]);
    for (LocalSlot *slot = proc->firstLocal; slot != nullptr; slot = slot->next) {
        if (!IsFormal(slot) || std::strcmp(slot->name, arg) != 0) {
            continue;
        }
        Qel_Obj *value = slot->defaultValue != nullptr ? slot->defaultValue : Qel_NewObj();
        if (Qel_ObjSetVar2(interp, objv[4], nullptr, value, 0) == nullptr) {
            Qel_ResetResult(interp);
            Qel_AppendResult(interp, "couldn't store default value in variable \"",
                             Text(objv[4]), "\"", nullptr);
            return QEL_ERROR;
        }
        Qel_SetObjResult(interp, Qel_NewIntObj(slot->defaultValue != nullptr ? 1 : 0));
        return QEL_OK;
    }
    Qel_AppendResult(interp, "procedure \"", Text(objv[2]), "\" doesn't have an argument \"", arg,
                     "\"", nullptr);
    return QEL_ERROR;
}

/*
 * The namespace and simple pattern of an optional pattern argument: the
 * current namespace and everything without one.  A qualified pattern
 * (its simple part differs from the whole) sets *qualified; a namespace
 * that does not exist gives null.
 */
Namespace *PatternNamespace(Qel_Interp *interp, const char *pattern, const char **simpleOut,
                            bool *qualified) {
    Interp *iPtr = AsInterp(interp);
    *qualified = false;
    *simpleOut = pattern;
    if (pattern == nullptr) {
        return QelCurrentNamespace(iPtr);
    }
    Namespace *ns, *alt, *actual;
    const char *simple;
    QelGetNamespaceForQualName(interp, pattern, nullptr, 0, &ns, &alt, &actual, &simple);
    *qualified = simple != pattern;
    *simpleOut = simple;
    return ns;
}

/* info commands and info procs: the commands (or procedures only) of a namespace. */
int InfoCommands(Qel_Interp *interp, int objc, Qel_Obj *const objv[], bool procsOnly) {
    if (objc > 3) {
        return Usage(interp, objv, "?pattern?");
    }
    Interp *iPtr = AsInterp(interp);
    const char *simple;
    bool qualified;
    Namespace *ns = PatternNamespace(interp, objc == 3 ? Text(objv[2]) : nullptr, &simple,
                                     &qualified);
    if (procsOnly) {
        /* Procedures are listed for the current namespace only, by simple name. */
        ns = QelCurrentNamespace(iPtr);
        simple = objc == 3 ? Text(objv[2]) : nullptr;
        qualified = false;
    }
    Qel_Obj *list = Qel_NewListObj(0, nullptr);
    if (ns == nullptr) {
        Qel_SetObjResult(interp, list);
        return QEL_OK;
    }
    Qel_HashSearch search;
    for (Qel_HashEntry *e = Qel_FirstHashEntry(&ns->commands, &search); e != nullptr;
         e = Qel_NextHashEntry(&search)) {
        const char *name = Qel_GetHashKey(&ns->commands, e);
        auto *cmd = static_cast<Command *>(Qel_GetHashValue(e));
        if (!Matches(simple, name) || (procsOnly && QelIsProc(cmd) == nullptr)) {
            continue;
        }
        if (qualified) {
            Qel_Obj *full = Qel_NewObj();
            Qel_GetCommandFullName(interp, reinterpret_cast<Qel_Command>(cmd), full);
            Qel_ListObjAppendElement(nullptr, list, full);
        } else {
            AppendName(list, name);
        }
    }
    Namespace *global = iPtr->globalNs;
    if (!procsOnly && !qualified && ns != global) {
        for (Qel_HashEntry *e = Qel_FirstHashEntry(&global->commands, &search); e != nullptr;
             e = Qel_NextHashEntry(&search)) {
            const char *name = Qel_GetHashKey(&global->commands, e);
            if (Matches(simple, name) && Qel_FindHashEntry(&ns->commands, name) == nullptr) {
                AppendName(list, name);
            }
        }
    }
    Qel_SetObjResult(interp, list);
    return QEL_OK;
}

int InfoExists(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 3) {
        return Usage(interp, objv, "varName");
    }
    Var *array;
    Var *var = QelLookupVar(interp, Text(objv[2]), nullptr, QEL_SPLIT_NAME, "access", false,
                            false, &array);
    Qel_SetObjResult(interp, Qel_NewIntObj(var != nullptr && !VarIsUndefined(var) ? 1 : 0));
    return QEL_OK;
}

int InfoGlobals(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc > 3) {
        return Usage(interp, objv, "?pattern?");
    }
    const char *pattern = objc == 3 ? Text(objv[2]) : nullptr;
    Namespace *global = AsInterp(interp)->globalNs;
    Qel_Obj *list = Qel_NewListObj(0, nullptr);
    Qel_HashSearch search;
    for (Qel_HashEntry *e = Qel_FirstHashEntry(&global->variables, &search); e != nullptr;
         e = Qel_NextHashEntry(&search)) {
        auto *var = static_cast<Var *>(Qel_GetHashValue(e));
        const char *name = Qel_GetHashKey(&global->variables, e);
        if (!VarIsUndefined(var) && Matches(pattern, name)) {
            AppendName(list, name);
        }
    }
    Qel_SetObjResult(interp, list);
    return QEL_OK;
}

int InfoHostname(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 2) {
        return Usage(interp, objv, nullptr);
    }
    char name[256];
    if (gethostname(name, sizeof name) != 0 || name[0] == '\0') {
        Qel_AppendResult(interp, "unable to determine name of host", nullptr);
        return QEL_ERROR;
    }
    name[sizeof name - 1] = '\0';
    Qel_SetObjResult(interp, Qel_NewStringObj(name, -1));
    return QEL_OK;
}

int InfoLevel(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    Interp *iPtr = AsInterp(interp);
    int current = iPtr->varFrame != nullptr ? iPtr->varFrame->level : 0;
    if (objc == 2) {
        Qel_SetObjResult(interp, Qel_NewIntObj(current));
        return QEL_OK;
    }
    if (objc != 3) {
        return Usage(interp, objv, "?number?");
    }
    int level;
    if (Qel_GetIntFromObj(interp, objv[2], &level) != QEL_OK) {
        return QEL_ERROR;
    }
    if (level <= 0) {
        level += current;
    }
    if (level > 0) {
        for (CallFrame *frame = iPtr->varFrame; frame != nullptr; frame = frame->callerVar) {
            if (frame->level == level) {
                Qel_SetObjResult(interp, Qel_NewListObj(frame->objc, frame->objv));
                return QEL_OK;
            }
        }
    }
    Qel_AppendResult(interp, "bad level \"", Text(objv[2]), "\"", nullptr);
    return QEL_ERROR;
}

/* The value of a global variable, or its read error. */
int GlobalValue(Qel_Interp *interp, const char *name) {
    Qel_Obj *value = Qel_ObjGetVar2(interp, Qel_NewStringObj(name, -1), nullptr,
                                    QEL_GLOBAL_SCOPE | QEL_ERROR_MESSAGE);
    if (value == nullptr) {
        return QEL_ERROR;
    }
    Qel_SetObjResult(interp, value);
    return QEL_OK;
}

/*
 * The variables of a procedure frame: its compiled slots that hold a
 * value (never the compiler's temporaries), then its other local
 * variables, links among them only when withLinks is set.
 */
void FrameVars(CallFrame *frame, const char *pattern, bool withLinks, Qel_Obj *list) {
    for (int i = 0; i < frame->numLocals; ++i) {
        Var *var = &frame->locals[i];
        if (var->name != nullptr && !VarIsUndefined(var) && !(var->flags & VAR_TEMPORARY) &&
            Matches(pattern, var->name)) {
            AppendName(list, var->name);
        }
    }
    if (frame->localTable == nullptr) {
        return;
    }
    Qel_HashSearch search;
    for (Qel_HashEntry *e = Qel_FirstHashEntry(frame->localTable, &search); e != nullptr;
         e = Qel_NextHashEntry(&search)) {
        auto *var = static_cast<Var *>(Qel_GetHashValue(e));
        const char *name = Qel_GetHashKey(frame->localTable, e);
        if (!VarIsUndefined(var) && (withLinks || !VarIsLink(var)) && Matches(pattern, name)) {
            AppendName(list, name);
        }
    }
}

int InfoLocals(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc > 3) {
        return Usage(interp, objv, "?pattern?");
    }
    CallFrame *frame = AsInterp(interp)->varFrame;
    Qel_Obj *list = Qel_NewListObj(0, nullptr);
    if (frame != nullptr && frame->isProcFrame) {
        FrameVars(frame, objc == 3 ? Text(objv[2]) : nullptr, false, list);
    }
    Qel_SetObjResult(interp, list);
    return QEL_OK;
}

int InfoVars(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc > 3) {
        return Usage(interp, objv, "?pattern?");
    }
    Interp *iPtr = AsInterp(interp);
    const char *pattern = objc == 3 ? Text(objv[2]) : nullptr;
    Qel_Obj *list = Qel_NewListObj(0, nullptr);
    CallFrame *frame = iPtr->varFrame;
    bool unqualified = pattern == nullptr || Qel_KanjiFindNamespace(pattern) == nullptr;
    if (frame != nullptr && frame->isProcFrame && unqualified) {
        FrameVars(frame, pattern, true, list);
        Qel_SetObjResult(interp, list);
        return QEL_OK;
    }
    const char *simple;
    bool qualified;
    Namespace *ns = PatternNamespace(interp, pattern, &simple, &qualified);
    if (ns == nullptr) {
        Qel_SetObjResult(interp, list);
        return QEL_OK;
    }
    Qel_HashSearch search;
    for (Qel_HashEntry *e = Qel_FirstHashEntry(&ns->variables, &search); e != nullptr;
         e = Qel_NextHashEntry(&search)) {
        auto *var = static_cast<Var *>(Qel_GetHashValue(e));
        const char *name = Qel_GetHashKey(&ns->variables, e);
        if ((VarIsUndefined(var) && !(var->flags & VAR_NAMESPACE_VAR)) || !Matches(simple, name)) {
            continue;
        }
        if (qualified) {
            Qel_Obj *full = Qel_NewObj();
            QelGetVariableFullName(iPtr, var, full);
            Qel_ListObjAppendElement(nullptr, list, full);
        } else {
            AppendName(list, name);
        }
    }
    Namespace *global = iPtr->globalNs;
    if (!qualified && ns != global) {
        for (Qel_HashEntry *e = Qel_FirstHashEntry(&global->variables, &search); e != nullptr;
             e = Qel_NextHashEntry(&search)) {
            auto *var = static_cast<Var *>(Qel_GetHashValue(e));
            const char *name = Qel_GetHashKey(&global->variables, e);
            if (!VarIsUndefined(var) && Matches(simple, name) &&
                Qel_FindHashEntry(&ns->variables, name) == nullptr) {
                AppendName(list, name);
            }
        }
    }
    Qel_SetObjResult(interp, list);
    return QEL_OK;
}

/* The options without arguments whose result is a fixed kind of text. */
int NoArgs(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 2) {
        Usage(interp, objv, nullptr);
        return QEL_ERROR;
    }
    return QEL_OK;
}

}  // namespace

int Qel_InfoObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 2) {
        Qel_WrongNumArgs(interp, 1, objv, "option ?arg arg ...?");
        return QEL_ERROR;
    }
    int index;
    if (Qel_GetIndexFromObj(interp, objv[1], kOptions, "option", 0, &index) != QEL_OK) {
        return QEL_ERROR;
    }
    Interp *iPtr = AsInterp(interp);
    switch (static_cast<Option>(index)) {
    case Option::Args: return InfoArgs(interp, objc, objv);
    case Option::Body: return InfoBody(interp, objc, objv);
    case Option::CmdCount:
        if (NoArgs(interp, objc, objv) != QEL_OK) return QEL_ERROR;
        Qel_SetObjResult(interp, Qel_NewIntObj(iPtr->commandCount));
        return QEL_OK;
    case Option::Commands: return InfoCommands(interp, objc, objv, false);
    case Option::Complete:
        if (objc != 3) {
            return Usage(interp, objv, "command");
        }
        Qel_SetObjResult(interp, Qel_NewIntObj(QelObjCommandComplete(objv[2]) ? 1 : 0));
        return QEL_OK;
    case Option::Default: return InfoDefault(interp, objc, objv);
    case Option::Exists: return InfoExists(interp, objc, objv);
    case Option::Globals: return InfoGlobals(interp, objc, objv);
    case Option::Hostname: return InfoHostname(interp, objc, objv);
    case Option::Level: return InfoLevel(interp, objc, objv);
    case Option::Library: {
        if (NoArgs(interp, objc, objv) != QEL_OK) return QEL_ERROR;
        const char *library = Qel_GetVar(interp, "qel_library", QEL_GLOBAL_SCOPE);
        if (library == nullptr) {
            Qel_AppendResult(interp, "no library has been specified for Qel", nullptr);
            return QEL_ERROR;
        }
        Qel_SetObjResult(interp, Qel_NewStringObj(library, -1));
        return QEL_OK;
    }
    case Option::Loaded:
        /* Libraries are loaded by the load command: none has been so far. */
        if (objc > 3) {
            return Usage(interp, objv, "?interp?");
        }
        Qel_ResetResult(interp);
        return QEL_OK;
    case Option::Locals: return InfoLocals(interp, objc, objv);
    case Option::NameOfExecutable: {
        if (NoArgs(interp, objc, objv) != QEL_OK) return QEL_ERROR;
        const char *name = Qel_GetNameOfExecutable();
        Qel_SetObjResult(interp, Qel_NewStringObj(name != nullptr ? name : "", -1));
        return QEL_OK;
    }
    case Option::PatchLevel:
        if (NoArgs(interp, objc, objv) != QEL_OK) return QEL_ERROR;
        return GlobalValue(interp, "qel_patchLevel");
    case Option::Procs: return InfoCommands(interp, objc, objv, true);
    case Option::Script:
        if (NoArgs(interp, objc, objv) != QEL_OK) return QEL_ERROR;
        Qel_SetObjResult(interp,
                         Qel_NewStringObj(iPtr->sourcingFile != nullptr ? iPtr->sourcingFile : "",
                                          -1));
        return QEL_OK;
    case Option::SharedLibExtension:
        if (NoArgs(interp, objc, objv) != QEL_OK) return QEL_ERROR;
        Qel_SetObjResult(interp, Qel_NewStringObj(".so", -1));
        return QEL_OK;
    case Option::QelVersion:
        if (NoArgs(interp, objc, objv) != QEL_OK) return QEL_ERROR;
        return GlobalValue(interp, "qel_version");
    case Option::Vars: return InfoVars(interp, objc, objv);
    }
    return QEL_OK;
}
