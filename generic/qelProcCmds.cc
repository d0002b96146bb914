/*
 * qelProcCmds.cc --
 *
 *	The commands of procedures and frames: proc (define a procedure),
 *	return (finish a procedure with a result and, through -code, with any
 *	completion code its caller is to see) and uplevel (evaluate a script
 *	in the variable context of an older frame).
 */

#include "qelInt.h"

#include <cstdio>

namespace {

// Implements three commands whose effects meet in the interpreter record. Defining a procedure
// resolves its name to a namespace, builds a Proc and binds it to a command. Finishing one leaves
// the value in the result and the requested completion in retCode, retErrorInfo and retErrorCode,
// while the C return value is QEL_RETURN. Evaluating in an older frame swaps varFrame for the
// length of one script and then puts it back.
void SetResultText(Qel_Interp *interp, const char *a, const char *b = nullptr,
                   const char *c = nullptr, const char *d = nullptr) {
    Qel_ResetResult(interp);
    // The first null ends the argument list, so omitted trailing parts drop out.
    Qel_AppendResult(interp, a, b, c, d, nullptr);
}

}  // namespace

/* proc name args body */
int Qel_ProcObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    Interp *iPtr = AsInterp(interp);
    if (objc != 4) {
        Qel_WrongNumArgs(interp, 1, objv, "name args body");
        return QEL_ERROR;
    }
    const char *fullName = Qel_GetStringFromObj(objv[1], nullptr);
    Namespace *ns, *alt, *actual;
    const char *tail;
    QelGetNamespaceForQualName(interp, fullName, nullptr, 0, &ns, &alt, &actual, &tail);
    if (ns == nullptr) {
        SetResultText(interp, "can't create procedure \"", fullName, "\": unknown namespace");
        return QEL_ERROR;
    }
    if (tail == nullptr) {
        SetResultText(interp, "can't create procedure \"", fullName, "\": bad procedure name");
        return QEL_ERROR;
    }
    // The name is later joined with "::", so a tail of ":b" would give ":::b", where the separator
    // can no longer be told from the name.
    if (ns != iPtr->globalNs && tail[0] == ':') {
        SetResultText(interp, "can't create procedure \"", tail,
                      "\" in non-global namespace with name starting with \":\"");
        return QEL_ERROR;
    }

    Proc *proc;
    if (QelCreateProc(interp, ns, fullName, objv[2], objv[3], &proc) != QEL_OK) {
        return QEL_ERROR;
    }

    Qel_DString name;
    Qel_DStringInit(&name);
    // The command goes into the namespace that was resolved above: "::a" and "f" give "::a::f",
    // while a global procedure keeps its bare tail.
    if (ns != iPtr->globalNs) {
        Qel_DStringAppend(&name, ns->fullName, -1);
        Qel_DStringAppend(&name, "::", 2);
    }
    Qel_DStringAppend(&name, tail, -1);
    const char *cmdName = Qel_DStringValue(&name);
    Qel_Command token = Qel_CreateCommand(interp, cmdName, QelProcInterpProc, proc,
                                          QelProcDeleteProc);
    if (token != nullptr) {
        /* The same command gains its object entry. */
        token = Qel_CreateObjCommand(interp, cmdName, QelObjInterpProc, proc, QelProcDeleteProc);
    }
    // cmdName points into this string, so it can be freed only after both registrations.
    Qel_DStringFree(&name);
    if (token == nullptr) {
        /* No command took the procedure (the interpreter is being deleted). */
        if (--proc->refCount <= 0) {
            QelProcCleanupProc(proc);
        }
        return QEL_ERROR;
    }
    proc->command = reinterpret_cast<Command *>(token);
    Qel_ResetResult(interp);
    return QEL_OK;
}

/* return ?-code code? ?-errorinfo info? ?-errorcode code? ?string? */
int Qel_ReturnObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    Interp *iPtr = AsInterp(interp);
    // This path is taken only when no error texts are left from an earlier return; otherwise the
    // code below must free them first.
    if (objc == 2 && iPtr->retErrorInfo == nullptr && iPtr->retErrorCode == nullptr) {
        /* The common "return value". */
        Qel_SetObjResult(interp, objv[1]);
        iPtr->retCode = QEL_OK;
        return QEL_RETURN;
    }
    if (iPtr->retErrorInfo != nullptr) {
        Qel_Free(iPtr->retErrorInfo);
        iPtr->retErrorInfo = nullptr;
    }
    if (iPtr->retErrorCode != nullptr) {
        Qel_Free(iPtr->retErrorCode);
        iPtr->retErrorCode = nullptr;
    }

    int code = QEL_OK;
    int i = 1;
    // Words are taken in pairs while at least two remain. For "return -code error msg", objc is 4:
    // i = 1 takes the pair, i = 3 stops, and objv[3] becomes the result. A lone "-code" is
    // therefore a plain value.
    for (; objc - i >= 2; i += 2) {
        const char *option = Qel_GetStringFromObj(objv[i], nullptr);
        const char *value = Qel_GetStringFromObj(objv[i + 1], nullptr);
        if (std::strcmp(option, "-code") == 0) {
            static constexpr const char *kCodes[] = {"ok", "error", "return", "break", "continue"};
            int found = -1;
            for (int c = 0; c < 5; ++c) {
                // The index in the table is the completion code itself, so "break" gives 3.
                if (std::strcmp(value, kCodes[c]) == 0) {
                    found = c;
                    break;
                }
            }
            // Integers are tried only after the five words fail, so a value such as 7 passes
            // through unchanged.
            if (found < 0 && Qel_GetIntFromObj(nullptr, objv[i + 1], &found) != QEL_OK) {
                SetResultText(interp, "bad completion code \"", value,
                              "\": must be ok, error, return, break, continue, or an integer");
                return QEL_ERROR;
            }
            code = found;
        } else if (std::strcmp(option, "-errorinfo") == 0) {
            // A repeated option replaces the earlier copy, so the last one wins.
            Qel_Free(iPtr->retErrorInfo);
            iPtr->retErrorInfo = QelStrDup(value);
        } else if (std::strcmp(option, "-errorcode") == 0) {
            Qel_Free(iPtr->retErrorCode);
            iPtr->retErrorCode = QelStrDup(value);
        } else {
            SetResultText(interp, "bad option \"", option,
                          "\": must be -code, -errorcode, or -errorinfo");
            return QEL_ERROR;
        }
    }
    if (i < objc) {
        Qel_SetObjResult(interp, objv[i]);
    } else {
        Qel_ResetResult(interp);
    }
    // Stored only after every option has parsed, so a bad option leaves retCode as it was.
    iPtr->retCode = code;
    return QEL_RETURN;
}

/* uplevel ?level? command ?arg ...? */
int Qel_UplevelObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    Interp *iPtr = AsInterp(interp);
    CallFrame *target = nullptr;
    int isLevel = 0;
    if (objc >= 2) {
        isLevel = QelGetFrame(interp, Qel_GetStringFromObj(objv[1], nullptr), &target);
        if (isLevel < 0) {
            return QEL_ERROR;
        }
    }
    // isLevel counts the words used up by the level, 0 or 1. "uplevel 1" alone gives first = 2
    // with objc 2, which is a usage error.
    int first = 1 + isLevel;
    if (first >= objc) {
        Qel_WrongNumArgs(interp, 1, objv, "?level? command ?arg ...?");
        return QEL_ERROR;
    }

    /* Only the variable frame changes: levels seen by introspection stay. */
    CallFrame *savedVarFrame = iPtr->varFrame;
    iPtr->varFrame = target;
    int result;
    if (objc - first == 1) {
        result = Qel_EvalObj(interp, objv[first]);
    } else {
        Qel_Obj *script = Qel_ConcatObj(objc - first, objv + first);
        // The reference keeps the joined script alive while it is evaluated.
        Qel_IncrRefCount(script);
        result = Qel_EvalObj(interp, script);
        QelDecrRefCount(script);
    }
    if (result == QEL_ERROR) {
        char buf[60];
        std::snprintf(buf, sizeof buf, "\n    (\"uplevel\" body line %d)", iPtr->errLine);
        Qel_AddErrorInfo(interp, buf);
    }
    // No path returns between the swap and this line, so the caller's frame comes back after
    // errors too.
    iPtr->varFrame = savedVarFrame;
    return result;
}
