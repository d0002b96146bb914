/*
 * qelNamespaceCmd.cc --
 *
 *	The namespace command: introspection of the namespace tree (children,
 *	current, parent, qualifiers, tail, which, origin), evaluation inside a
 *	namespace (eval, inscope, code), deletion, and the export and import
 *	of commands.  Every scan of a name for the "::" separator steps over
 *	whole multi-byte characters while kanji scanning is on.
 */

#include "qelInt.h"

#include <cstdio>

namespace {

// Replaces the result with up to four joined pieces. The unused parameters default to null, and
// the null that ends the argument list must stay last, so a call with three pieces passes its text
// followed by nulls.
void SetResultText(Qel_Interp *interp, const char *a, const char *b = nullptr,
                   const char *c = nullptr, const char *d = nullptr) {
    Qel_ResetResult(interp);
    Qel_AppendResult(interp, a, b, c, d, nullptr);
}

/*
 * Finds the last separator of a qualified name: a run of two or more
 * colons outside multi-byte characters.  Sets its start and its end (the
 * first byte after the run); false when there is none.
 */
bool FindLastSeparator(const char *name, int length, const char **startOut,
                       const char **endOut) {
    // The scan goes forward because the middle of a multi-byte character cannot be told from a
    // colon when reading backwards. Each later run overwrites the outputs, so the last one wins:
    // in "a::b:::c" the first run sets start 1 and end 3, the second start 4 and end 7.
    const char *end = name + length;
    const char *run = nullptr;
    bool found = false;
    for (const char *p = name; p < end;) {
        if (*p == ':') {
            if (run == nullptr) {
                run = p;
            }
            ++p;
            // A run is judged only at its last colon, so three or more colons form one separator.
            // The single colon in "a:b" has a run length of 1 and stays part of the name.
            if ((p == end || *p != ':') && p - run >= 2) {
                *startOut = run;
                *endOut = p;
                found = true;
            }
            continue;
        }
        // Any other character ends the run, so colons on either side of it are never counted
        // together.
        run = nullptr;
        p += QelUnitLength(p, end);
    }
    return found;
}

Namespace *CurrentNs(Qel_Interp *interp) { return QelCurrentNamespace(AsInterp(interp)); }

/* The namespace named by a word, relative to the current one, or null. */
Namespace *FindNs(Qel_Interp *interp, Qel_Obj *name) {
    // A null return carries no message from here. EvalCmd answers it by creating the namespace,
    // the second pass of DeleteCmd skips the name, and the other callers report it in their own
    // words.
    return reinterpret_cast<Namespace *>(
        Qel_FindNamespace(interp, Qel_GetStringFromObj(name, nullptr), nullptr, 0));
}

/* "::" for the global namespace, else the full name. */
void SetNsNameResult(Qel_Interp *interp, Namespace *ns) {
    Qel_SetObjResult(interp, Qel_NewStringObj(ns->fullName, -1));
}

// Lists the full names of the direct children of one namespace, the current one unless a name is
// given. The count includes "namespace" and "children", so the optional name is word 2 and the
// optional pattern word 3.
int ChildrenCmd(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc > 4) {
        Qel_WrongNumArgs(interp, 2, objv, "?name? ?pattern?");
        return QEL_ERROR;
    }
    Namespace *ns = CurrentNs(interp);
    if (objc >= 3) {
        ns = FindNs(interp, objv[2]);
        if (ns == nullptr) {
            SetResultText(interp, "unknown namespace \"", Qel_GetStringFromObj(objv[2], nullptr),
                          "\" in namespace children command");
            return QEL_ERROR;
        }
    }
    Qel_DString pattern;
    Qel_DStringInit(&pattern);
    if (objc == 4) {
        const char *given = Qel_GetStringFromObj(objv[3], nullptr);
        // Matching is done on full names, so a relative pattern is first qualified with the
        // namespace: "b*" under "::foo" becomes "::foo::b*". A pattern that already starts with
        // "::" is used as given.
        if (!(given[0] == ':' && given[1] == ':')) {
            Qel_DStringAppend(&pattern, ns->fullName, -1);
            // The full name of the global namespace is itself "::", so "b*" becomes "::b*" there.
            // Adding the separator again would give "::::b*", which matches no child.
            if (ns != AsInterp(interp)->globalNs) {
                Qel_DStringAppend(&pattern, "::", 2);
            }
        }
        Qel_DStringAppend(&pattern, given, -1);
    }
    Qel_Obj *list = Qel_NewListObj(0, nullptr);
    Qel_HashSearch search;
    for (Qel_HashEntry *e = Qel_FirstHashEntry(&ns->children, &search); e != nullptr;
         e = Qel_NextHashEntry(&search)) {
        auto *child = static_cast<Namespace *>(Qel_GetHashValue(e));
        if (objc == 4 && !Qel_StringMatch(child->fullName, Qel_DStringValue(&pattern))) {
            continue;
        }
        Qel_ListObjAppendElement(interp, list, Qel_NewStringObj(child->fullName, -1));
    }
    Qel_DStringFree(&pattern);
    Qel_SetObjResult(interp, list);
    return QEL_OK;
}

/* Whether a script already is "namespace inscope ...". */
bool IsInscopeScript(const char *text, int length) {
    // "namespace inscope" with one blank is 9 + 1 + 7 = 17 characters, so a text of that length or
    // less has no room for arguments and cannot be a complete inscope script.
    if (length <= 17 || std::strncmp(text, "namespace", 9) != 0) {
        return false;
    }
    const char *p = text + 9;
    if (*p != ' ' && *p != '\t') {
        return false;
    }
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    return std::strncmp(p, "inscope", 7) == 0;
}

// Wraps a script so that it can run later from elsewhere in the namespace that is current now. A
// script that is already wrapped comes back unchanged, which keeps its first namespace and avoids
// nesting one wrapper in another.
int CodeCmd(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 3) {
        Qel_WrongNumArgs(interp, 2, objv, "arg");
        return QEL_ERROR;
    }
    int length;
    const char *text = Qel_GetStringFromObj(objv[2], &length);
    if (IsInscopeScript(text, length)) {
        Qel_SetObjResult(interp, objv[2]);
        return QEL_OK;
    }
    // Building a list rather than joining text keeps the script a single word: "puts hi" wrapped
    // in "::a" becomes namespace inscope ::a {puts hi}, the form that InscopeCmd takes apart.
    Qel_Obj *words[4] = {Qel_NewStringObj("namespace", -1), Qel_NewStringObj("inscope", -1),
                         Qel_NewStringObj(CurrentNs(interp)->fullName, -1), objv[2]};
    Qel_SetObjResult(interp, Qel_NewListObj(4, words));
    return QEL_OK;
}

int CurrentCmd(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 2) {
        Qel_WrongNumArgs(interp, 2, objv, nullptr);
        return QEL_ERROR;
    }
    SetNsNameResult(interp, CurrentNs(interp));
    return QEL_OK;
}

// Works in two passes, so one unknown name leaves every namespace in place. With no names both
// loops are skipped and the command succeeds with an empty result.
int DeleteCmd(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    /* Every name must exist before anything is deleted. */
    for (int i = 2; i < objc; ++i) {
        if (FindNs(interp, objv[i]) == nullptr) {
            SetResultText(interp, "unknown namespace \"", Qel_GetStringFromObj(objv[i], nullptr),
                          "\" in namespace delete command");
            return QEL_ERROR;
        }
    }
    for (int i = 2; i < objc; ++i) {
        /* An earlier name may have taken this one with it. */
        if (Namespace *ns = FindNs(interp, objv[i])) {
            Qel_DeleteNamespace(reinterpret_cast<Qel_Namespace *>(ns));
        }
    }
    Qel_ResetResult(interp);
    return QEL_OK;
}

/* Evaluates words in a namespace frame; one word as it is, several joined. */
int EvalInNamespace(Qel_Interp *interp, Namespace *ns, Qel_Obj *script, const char *what) {
    Interp *iPtr = AsInterp(interp);
    // The frame lives on the C stack, so it has to be popped before this function returns. For
    // that reason there is no return between the push and the pop, even when the script fails.
    CallFrame frame;
    Qel_PushCallFrame(interp, reinterpret_cast<Qel_CallFrame *>(&frame),
                      reinterpret_cast<Qel_Namespace *>(ns), 0);
    // The script may be a new object from Qel_ConcatObj that nobody else holds. This reference
    // keeps it alive during evaluation, and dropping it afterwards releases such a temporary.
    Qel_IncrRefCount(script);
    int result = Qel_EvalObj(interp, script);
    QelDecrRefCount(script);
    if (result == QEL_ERROR) {
        char buf[300];
        // The precision of 200 bounds the namespace name. The fixed text, the longest label
        // "inscope" and a full-width line number then still fit in the 300 bytes.
        std::snprintf(buf, sizeof buf, "\n    (in namespace %s \"%.200s\" script line %d)", what,
                      ns->fullName, iPtr->errLine);
        Qel_AddErrorInfo(interp, buf);
    }
    Qel_PopCallFrame(interp);
    return result;
}

// Unlike InscopeCmd, creates the namespace when it does not exist yet. If the creation fails, the
// error is passed on without a message being added here.
int EvalCmd(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 4) {
        Qel_WrongNumArgs(interp, 2, objv, "name arg ?arg...?");
        return QEL_ERROR;
    }
    Namespace *ns = FindNs(interp, objv[2]);
    if (ns == nullptr) {
        ns = reinterpret_cast<Namespace *>(Qel_CreateNamespace(
            interp, Qel_GetStringFromObj(objv[2], nullptr), nullptr, nullptr));
        if (ns == nullptr) {
            return QEL_ERROR;
        }
    }
    // The script words start at index 3. "namespace eval a set x 1" has 6 words, so the last 3 are
    // joined into one script, while a single script word is evaluated as it stands.
    Qel_Obj *script = objc == 4 ? objv[3] : Qel_ConcatObj(objc - 3, objv + 3);
    return EvalInNamespace(interp, ns, script, "eval");
}

// Without further words, returns the export list; otherwise adds each pattern in turn. A failure
// stops the loop, and the patterns handled before it are not taken back.
int ExportCmd(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc == 2) {
        Qel_Obj *list = Qel_NewListObj(0, nullptr);
        // Holding a reference here lets the release below free the list when the call fails, while
        // on success the interpreter's result keeps it.
        Qel_IncrRefCount(list);
        int result = Qel_AppendExportList(interp, nullptr, list);
        if (result == QEL_OK) {
            Qel_SetObjResult(interp, list);
        }
        QelDecrRefCount(list);
        return result;
    }
    int first = 2;
    int resetFirst = 0;
    if (std::strcmp(Qel_GetStringFromObj(objv[2], nullptr), "-clear") == 0) {
        resetFirst = 1;
        first = 3;
    }
    for (int i = first; i < objc; ++i) {
        if (Qel_Export(interp, nullptr, Qel_GetStringFromObj(objv[i], nullptr), resetFirst) !=
            QEL_OK) {
            return QEL_ERROR;
        }
        // Only the first call may clear the list; otherwise each pattern would wipe out the one
        // before it. Since the clearing travels with that call, "-clear" without a pattern makes
        // no call at all.
        resetFirst = 0;
    }
    Qel_ResetResult(interp);
    return QEL_OK;
}

// Handles the patterns in order and stops at the first failure, leaving the earlier ones
// forgotten. No patterns at all is a success.
int ForgetCmd(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    for (int i = 2; i < objc; ++i) {
        if (Qel_ForgetImport(interp, nullptr, Qel_GetStringFromObj(objv[i], nullptr)) != QEL_OK) {
            return QEL_ERROR;
        }
    }
    Qel_ResetResult(interp);
    return QEL_OK;
}

int ImportCmd(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    int first = 2;
    int allowOverwrite = 0;
    // The count is tested first because "namespace import" alone has no word 2. "-force" is
    // recognized only in that place, and it applies to every pattern that follows, unlike "-clear"
    // in ExportCmd.
    if (objc > 2 && std::strcmp(Qel_GetStringFromObj(objv[2], nullptr), "-force") == 0) {
        allowOverwrite = 1;
        first = 3;
    }
    for (int i = first; i < objc; ++i) {
        if (Qel_Import(interp, nullptr, Qel_GetStringFromObj(objv[i], nullptr), allowOverwrite) !=
            QEL_OK) {
            return QEL_ERROR;
        }
    }
    Qel_ResetResult(interp);
    return QEL_OK;
}

// Runs a script of the kind CodeCmd produces. The namespace must already exist: a missing one is
// an error here, where EvalCmd would create it.
int InscopeCmd(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 4) {
        Qel_WrongNumArgs(interp, 2, objv, "name arg ?arg...?");
        return QEL_ERROR;
    }
    Namespace *ns = FindNs(interp, objv[2]);
    if (ns == nullptr) {
        SetResultText(interp, "unknown namespace \"", Qel_GetStringFromObj(objv[2], nullptr),
                      "\" in inscope namespace command");
        return QEL_ERROR;
    }
    Qel_Obj *script = objv[3];
    if (objc > 4) {
        /* The callback script followed by the further words, as list elements. */
        Qel_Obj *parts[2] = {objv[3], Qel_NewListObj(objc - 4, objv + 4)};
        Qel_IncrRefCount(parts[1]);
        script = Qel_ConcatObj(2, parts);
        QelDecrRefCount(parts[1]);
    }
    return EvalInNamespace(interp, ns, script, "inscope");
}

int OriginCmd(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 3) {
        Qel_WrongNumArgs(interp, 2, objv, "name");
        return QEL_ERROR;
    }
    const char *name = Qel_GetStringFromObj(objv[2], nullptr);
    auto *cmd = reinterpret_cast<Command *>(Qel_FindCommand(interp, name, nullptr, 0));
    if (cmd == nullptr) {
        SetResultText(interp, "invalid command name \"", name, "\"");
        return QEL_ERROR;
    }
    // A null answer means there is no other command behind this one, so the command that was found
    // is reported itself.
    if (Command *original = QelGetOriginalCommand(cmd)) {
        cmd = original;
    }
    Qel_Obj *result = Qel_NewObj();
    Qel_GetCommandFullName(interp, reinterpret_cast<Qel_Command>(cmd), result);
    Qel_SetObjResult(interp, result);
    return QEL_OK;
}

int ParentCmd(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc > 3) {
        Qel_WrongNumArgs(interp, 2, objv, "?name?");
        return QEL_ERROR;
    }
    Namespace *ns = CurrentNs(interp);
    if (objc == 3) {
        ns = FindNs(interp, objv[2]);
        if (ns == nullptr) {
            SetResultText(interp, "unknown namespace \"", Qel_GetStringFromObj(objv[2], nullptr),
                          "\" in namespace parent command");
            return QEL_ERROR;
        }
    }
    // A namespace without a parent gives an empty result, not an error.
    if (ns->parent != nullptr) {
        SetNsNameResult(interp, ns->parent);
    } else {
        Qel_ResetResult(interp);
    }
    return QEL_OK;
}

int QualifiersCmd(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 3) {
        Qel_WrongNumArgs(interp, 2, objv, "string");
        return QEL_ERROR;
    }
    int length;
    const char *name = Qel_GetStringFromObj(objv[2], &length);
    const char *start, *end;
    // start is set only when a separator was found, so it is read only in that case. "::a::b"
    // keeps 3 bytes, "::a"; "b" and "::b" both keep 0 and give an empty string.
    int keep = FindLastSeparator(name, length, &start, &end) ? static_cast<int>(start - name) : 0;
    Qel_SetObjResult(interp, Qel_NewStringObj(name, keep));
    return QEL_OK;
}

int TailCmd(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 3) {
        Qel_WrongNumArgs(interp, 2, objv, "string");
        return QEL_ERROR;
    }
    int length;
    const char *name = Qel_GetStringFromObj(objv[2], &length);
    const char *start, *end;
    // Without a separator the whole word is its own tail, so the object is returned as it is.
    if (!FindLastSeparator(name, length, &start, &end)) {
        Qel_SetObjResult(interp, objv[2]);
        return QEL_OK;
    }
    // For "::a::b" the end offset is 5 of 6 bytes, leaving "b". A name that ends in a separator,
    // such as "a::", leaves 0 bytes and an empty tail.
    Qel_SetObjResult(interp, Qel_NewStringObj(end, static_cast<int>(name + length - end)));
    return QEL_OK;
}

// Reports the full name of a command, or of a variable with "-variable". A name that is not found
// gives an empty result and still succeeds, in contrast to OriginCmd.
int WhichCmd(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    bool variable = false;
    // An option is looked for only when there are four words. With three, the last word is the
    // name even if it reads "-variable".
    if (objc == 4) {
        const char *option = Qel_GetStringFromObj(objv[2], nullptr);
        if (std::strcmp(option, "-variable") == 0) {
            variable = true;
        } else if (std::strcmp(option, "-command") != 0) {
            objc = 0; /* a wrong option counts as a wrong count */
        }
    }
    if (objc != 3 && objc != 4) {
        Qel_WrongNumArgs(interp, 2, objv, "?-command? ?-variable? name");
        return QEL_ERROR;
    }
    const char *name = Qel_GetStringFromObj(objv[objc - 1], nullptr);
    Qel_Obj *result = Qel_NewObj();
    if (variable) {
        if (Var *var = QelFindNamespaceVar(interp, name, nullptr, 0)) {
            QelGetVariableFullName(AsInterp(interp), var, result);
        }
    } else if (Qel_Command cmd = Qel_FindCommand(interp, name, nullptr, 0)) {
        Qel_GetCommandFullName(interp, cmd, result);
    }
    Qel_SetObjResult(interp, result);
    return QEL_OK;
}

typedef int(SubcommandProc)(Qel_Interp *interp, int objc, Qel_Obj *const objv[]);

/* The subcommands, in the order of their names in kSubcommandNames. */
constexpr SubcommandProc *kSubcommands[] = {
    ChildrenCmd, CodeCmd, CurrentCmd, DeleteCmd, EvalCmd, ExportCmd, ForgetCmd,
    ImportCmd, InscopeCmd, OriginCmd, ParentCmd, QualifiersCmd, TailCmd, WhichCmd,
};

// An index found in this table selects the procedure in kSubcommands, so a new subcommand must be
// inserted at the same position in both. The null ends the table for the lookup.
constexpr const char *kSubcommandNames[] = {
    "children", "code", "current", "delete", "eval", "export", "forget",
    "import", "inscope", "origin", "parent", "qualifiers", "tail", "which", nullptr,
};

// The extra 1 stands for the closing null: 14 procedures against 15 entries. This checks the
// counts only; a swapped order would still compile.
static_assert(sizeof kSubcommands / sizeof kSubcommands[0] + 1 ==
                  sizeof kSubcommandNames / sizeof kSubcommandNames[0],
              "one procedure per subcommand name");

}  // namespace

// Picks the subcommand from word 1 and hands over the words unshifted, which is why the procedures
// read their arguments from index 2 and pass 2 as the number of leading words to Qel_WrongNumArgs.
int Qel_NamespaceObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 2) {
        Qel_WrongNumArgs(interp, 1, objv, "subcommand ?arg ...?");
        return QEL_ERROR;
    }
    int index;
    if (Qel_GetIndexFromObj(interp, objv[1], kSubcommandNames, "option", 0, &index) != QEL_OK) {
        return QEL_ERROR;
    }
    return kSubcommands[index](interp, objc, objv);
}
