/*
 * qelProc.cc --
 *
 *	Call frames: the stack of procedure activations and namespace
 *	evaluations of an interpreter.  A frame's storage is provided by its
 *	pusher, normally on the C stack; popping it deletes the variables the
 *	activation made and finishes the deletion of a namespace that was
 *	deleted while the frame used it.
 */

#include "qelInt.h"

int Qel_PushCallFrame(Qel_Interp *interp, Qel_CallFrame *storage, Qel_Namespace *nsIn,
                      int isProcFrame) {
    Interp *iPtr = AsInterp(interp);
    auto *frame = reinterpret_cast<CallFrame *>(storage);
    Namespace *ns = nsIn != nullptr ? reinterpret_cast<Namespace *>(nsIn) : QelCurrentNamespace(iPtr);
    if (ns->flags & NS_DEAD) {
        panic("Trying to push call frame for dead namespace");
    }
    ns->activationCount++;
    frame->ns = ns;
    frame->isProcFrame = isProcFrame;
    frame->objc = 0;
    frame->objv = nullptr;
    frame->caller = iPtr->frame;
    frame->callerVar = iPtr->varFrame;
    frame->level = iPtr->varFrame != nullptr ? iPtr->varFrame->level + 1 : 1;
    frame->proc = nullptr;
    frame->localTable = nullptr;
    frame->numLocals = 0;
    frame->locals = nullptr;
    iPtr->frame = frame;
    iPtr->varFrame = frame;
    return QEL_OK;
}

void Qel_PopCallFrame(Qel_Interp *interp) {
    Interp *iPtr = AsInterp(interp);
    CallFrame *frame = iPtr->frame;
    iPtr->frame = frame->caller;
    iPtr->varFrame = frame->callerVar;

    /* Unset traces run now; they must not clear an error in progress. */
    int savedErr = iPtr->statusFlags & ERR_IN_PROGRESS;
    if (frame->localTable != nullptr) {
        QelDeleteVars(iPtr, frame->localTable);
        Qel_Free(reinterpret_cast<char *>(frame->localTable));
        frame->localTable = nullptr;
    }
    if (frame->numLocals > 0) {
        QelDeleteCompiledLocalVars(iPtr, frame);
    }
    iPtr->statusFlags |= savedErr;

    Namespace *ns = frame->ns;
    ns->activationCount--;
    if ((ns->flags & NS_DYING) && ns->activationCount == 0) {
        Qel_DeleteNamespace(reinterpret_cast<Qel_Namespace *>(ns));
    }
    frame->ns = nullptr;
}

int QelUpdateReturnInfo(Interp *iPtr) {
    Qel_Interp *interp = AsPublic(iPtr);
    int code = iPtr->retCode;
    iPtr->retCode = 0;
    if (code == QEL_ERROR) {
        Qel_SetVar2(interp, "errorCode", nullptr,
                    iPtr->retErrorCode != nullptr ? iPtr->retErrorCode : "NONE", QEL_GLOBAL_SCOPE);
        iPtr->statusFlags |= ERROR_CODE_SET;
        if (iPtr->retErrorInfo != nullptr) {
            Qel_SetVar2(interp, "errorInfo", nullptr, iPtr->retErrorInfo, QEL_GLOBAL_SCOPE);
            iPtr->statusFlags |= ERR_IN_PROGRESS;
        }
    }
    return code;
}

/*
 * Reads a level ("#n" absolute, "n" relative) and finds its frame.
 * Returns 1 when the text was a level, 0 when it was not (the level is
 * then 1 and the caller treats the word as its first argument), -1 on
 * error.  A null frame means the global level.
 */
int QelGetFrame(Qel_Interp *interp, const char *text, CallFrame **frameOut) {
    Interp *iPtr = AsInterp(interp);
    int current = iPtr->varFrame != nullptr ? iPtr->varFrame->level : 0;
    int level;
    int result = 1;
    if (text[0] == '#') {
        if (Qel_GetInt(interp, text + 1, &level) != QEL_OK) {
            return -1;
        }
        if (level < 0) {
            goto badLevel;
        }
    } else if (text[0] >= '0' && text[0] <= '9') {
        if (Qel_GetInt(interp, text, &level) != QEL_OK) {
            return -1;
        }
        level = current - level;
    } else {
        level = current - 1;
        result = 0;
    }
    if (level == 0) {
        *frameOut = nullptr;
        return result;
    }
    for (CallFrame *frame = iPtr->varFrame; frame != nullptr; frame = frame->callerVar) {
        if (frame->level == level) {
            *frameOut = frame;
            return result;
        }
    }

badLevel:
    Qel_ResetResult(interp);
    Qel_AppendResult(interp, "bad level \"", text, "\"", nullptr);
    return -1;
}
