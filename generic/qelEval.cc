/*
 * qelEval.cc --
 *
 *	The evaluation entry points: a script value is compiled once into
 *	bytecode cached in the value (recompiled only when the cache has gone
 *	stale), executed by the engine, and its completion code turned into
 *	the code callers see; errors add their "while executing" lines.
 */

#include "qelCompile.h"

#include <cstdio>

namespace {

/*
 * A procedure body addresses the slots of its procedure's frame by index:
 * evaluated anywhere else (a body value handed to eval or uplevel), it is
 * compiled again as a plain script.
 */
inline bool FrameHasSlots(Interp *iPtr, ByteCode *code) {
    Proc *owner = code->ownerProc;
    if (owner == nullptr) {
        return true;
    }
    CallFrame *frame = iPtr->varFrame;
    return frame != nullptr && frame->proc == owner && frame->numLocals >= owner->numLocals;
}

/* Whether a value's cached bytecode may run in this interpreter now. */
bool ByteCodeIsCurrent(Interp *iPtr, Qel_Obj *script, const char *jumpedMessage) {
    ByteCode *code = ByteCodeOf(script);
    if (code->bcFlags & QEL_BYTECODE_EXPR) {
        return false; /* compiled as an expression, not as a script */
    }
    Namespace *ns = QelCurrentNamespace(iPtr);
    if (code->interp == iPtr && code->epoch == iPtr->epoch && code->ns == ns &&
        code->nsResolverEpoch == ns->resolverEpoch && FrameHasSlots(iPtr, code)) {
        return true;
    }
    if (code->bcFlags & QEL_BYTECODE_PRECOMPILED) {
        if (code->interp != iPtr) {
            panic("%s", jumpedMessage);
        }
        code->epoch = iPtr->epoch;
        return true;
    }
    return false;
}

void AddExecutingInfo(Interp *iPtr, const char *text, int length) {
    const char *ellipsis = "";
    if (length > 150) {
        length = 150;
        ellipsis = " ...";
    }
    Qel_DString ds;
    Qel_DStringInit(&ds);
    Qel_DStringAppend(&ds,
                      (iPtr->statusFlags & ERR_IN_PROGRESS) ? "\n    invoked from within\n\""
                                                            : "\n    while executing\n\"",
                      -1);
    Qel_DStringAppend(&ds, text, length);
    Qel_DStringAppend(&ds, ellipsis, -1);
    Qel_DStringAppend(&ds, "\"", 1);
    Qel_AddObjErrorInfo(AsPublic(iPtr), Qel_DStringValue(&ds), Qel_DStringLength(&ds));
    Qel_DStringFree(&ds);
}

/*
 * The evaluation of a value.  A procedure call has just found its body's
 * bytecode made for this interpreter, epoch and namespace (bodyChecked):
 * only what that check leaves out is looked at again.
 */
template <bool bodyChecked>
inline int EvalObj(Qel_Interp *interp, Qel_Obj *script) {
    Interp *iPtr = AsInterp(interp);
    int oldCount = iPtr->commandCount;
    Qel_ResetResult(interp);
    /*
     * Callers that asked for a bracket-terminated script read endOffset
     * even when it fails: it must never be left from an earlier script
     * (that would point past the end of this text), and the terminator
     * request must not outlive a script that stops before compiling.
     */
    iPtr->endOffset = 0;

    if (++iPtr->depth > iPtr->maxDepth) {
        iPtr->depth--;
        iPtr->evalOptions = 0;
        Qel_AppendResult(interp, "too many nested calls to Qel_EvalObj (infinite loop?)", nullptr);
        return QEL_ERROR;
    }
    if (iPtr->statusFlags & INTERP_DELETED) {
        iPtr->depth--;
        iPtr->evalOptions = 0;
        QelSetDeletedInterpError(interp);
        return QEL_ERROR;
    }

    bool stale = false;
    if (script->type == &qelByteCodeType) {
        ByteCode *code = ByteCodeOf(script);
        bool suspect = !bodyChecked || (code->bcFlags & QEL_BYTECODE_EXPR) ||
                       !FrameHasSlots(iPtr, code);
        stale = suspect &&
                !ByteCodeIsCurrent(iPtr, script, "Qel_EvalObj: compiled script jumped interps");
    }
    if (stale) {
        script->type->freeRep(script);
        script->type = nullptr;
    }
    if (script->type != &qelByteCodeType) {
        iPtr->errLine = 1;
        int code = QelSetByteCodeFromAny(interp, script);
        if (code != QEL_OK) {
            iPtr->depth--;
            iPtr->evalOptions = 0;
            return code;
        }
    }
    ByteCode *code = ByteCodeOf(script);
    int evalFlags = iPtr->evalOptions;
    iPtr->evalOptions = 0;

    int result;
    int numSrcChars = code->sourceLength;
    if (numSrcChars > 0 || (code->bcFlags & QEL_BYTECODE_PRECOMPILED)) {
        code->refs++;
        result = QelExecuteByteCode(interp, code);
        if (--code->refs <= 0) {
            QelCleanupByteCode(code);
        }
    } else {
        Qel_ResetResult(interp);
        result = QEL_OK;
    }
    if (iPtr->commandCount == oldCount && QelAsyncMarked()) {
        /* Nothing ran, so no command gave the handlers their chance. */
        result = Qel_AsyncInvoke(interp, result);
    }

    if (--iPtr->depth == 0) {
        if (result == QEL_RETURN) {
            result = QelUpdateReturnInfo(iPtr);
        }
        if (result != QEL_OK && result != QEL_ERROR && !(evalFlags & QEL_ALLOW_EXCEPTIONS)) {
            Qel_ResetResult(interp);
            if (result == QEL_BREAK) {
                Qel_AppendResult(interp, "invoked \"break\" outside of a loop", nullptr);
            } else if (result == QEL_CONTINUE) {
                Qel_AppendResult(interp, "invoked \"continue\" outside of a loop", nullptr);
            } else {
                char buf[64];
                std::snprintf(buf, sizeof buf, "command returned bad code: %d", result);
                Qel_AppendResult(interp, buf, nullptr);
            }
            result = QEL_ERROR;
        }
    }

    if (result == QEL_ERROR && !(iPtr->statusFlags & ERR_ALREADY_LOGGED)) {
        int length;
        const char *text = Qel_GetStringFromObj(script, &length);
        AddExecutingInfo(iPtr, text, numSrcChars < length ? numSrcChars : length);
    }
    iPtr->endOffset = numSrcChars;
    iPtr->statusFlags &= ~ERR_ALREADY_LOGGED;
    return result;
}

}  // namespace

int Qel_EvalObj(Qel_Interp *interp, Qel_Obj *script) { return EvalObj<false>(interp, script); }

int QelEvalProcBody(Qel_Interp *interp, Qel_Obj *body) { return EvalObj<true>(interp, body); }

int Qel_Eval(Qel_Interp *interp, const char *script) {
    if (*script == '\0') {
        /* As Qel_EvalObj leaves it: nothing consumed, no terminator pending. */
        Interp *iPtr = AsInterp(interp);
        iPtr->endOffset = 0;
        iPtr->evalOptions = 0;
        Qel_ResetResult(interp);
        return QEL_OK;
    }
    Qel_Obj *value = Qel_NewStringObj(script, -1);
    Qel_IncrRefCount(value);
    int result = Qel_EvalObj(interp, value);
    Qel_Obj *res = Qel_GetObjResult(interp);
    Qel_IncrRefCount(res);
    Qel_SetResult(interp, Qel_GetStringFromObj(res, nullptr), QEL_VOLATILE);
    QelDecrRefCount(res);
    QelDecrRefCount(value);
    return result;
}

int Qel_VarEval(Qel_Interp *interp, ...) {
    Qel_DString ds;
    Qel_DStringInit(&ds);
    va_list args;
    va_start(args, interp);
    for (const char *s; (s = va_arg(args, const char *)) != nullptr;) {
        Qel_DStringAppend(&ds, s, -1);
    }
    va_end(args);
    int result = Qel_Eval(interp, Qel_DStringValue(&ds));
    Qel_DStringFree(&ds);
    return result;
}

int Qel_GlobalEval(Qel_Interp *interp, const char *script) {
    Interp *iPtr = AsInterp(interp);
    CallFrame *saved = iPtr->varFrame;
    iPtr->varFrame = nullptr;
    int result = Qel_Eval(interp, script);
    iPtr->varFrame = saved;
    return result;
}

int Qel_GlobalEvalObj(Qel_Interp *interp, Qel_Obj *script) {
    Interp *iPtr = AsInterp(interp);
    CallFrame *saved = iPtr->varFrame;
    iPtr->varFrame = nullptr;
    int result = Qel_EvalObj(interp, script);
    iPtr->varFrame = saved;
    return result;
}
