/*
 * qelBgError.cc --
 *
 *	Background errors: an error raised by a script that ran from the event
 *	loop (a timer, a file event, a binding) has no caller to return to.
 *	Qel_BackgroundError queues it on its interpreter, with copies of the
 *	message, errorInfo and errorCode, and one idle callback reports the
 *	queued errors in order through the bgerror command.  errorInfo and
 *	errorCode are restored from the copies before each call.  A bgerror
 *	that returns break drops the errors still queued; one that fails, or
 *	the lack of one, sends the report to the standard error channel.
 */

#include "qelInt.h"

#include <string_view>

namespace {

constexpr const char *kQueueKey = "qelBgError";

struct PendingBgError {
    Qel_Interp *interp; /* null once the error is to be dropped */
    char *message;
    char *errorInfo;
    char *errorCode;
    PendingBgError *next;
};

struct BgErrorQueue {
    Qel_Interp *interp;
    PendingBgError *first;
    PendingBgError *last;
};

void FreeError(PendingBgError *e) {
    Qel_Free(e->message);
    Qel_Free(e->errorInfo);
    Qel_Free(e->errorCode);
    Qel_Free(reinterpret_cast<char *>(e));
}

/*
 * Writes to the standard error channel, if there is one, and flushes it
 * so that the report goes out at once, after what standard output still
 * holds.
 */
void WriteStderr(std::string_view text) {
    Qel_Channel err = Qel_GetStdChannel(QEL_STDERR);
    if (err == nullptr) {
        return;
    }
    if (Qel_Channel out = Qel_GetStdChannel(QEL_STDOUT); out != nullptr && out != err &&
                                                          (Qel_GetChannelMode(out) & QEL_WRITABLE)) {
        Qel_Flush(out);
    }
    Qel_Write(err, text.data(), static_cast<int>(text.size()));
    Qel_Flush(err);
}

/*
 * Calls bgerror with the message, at global level, and leaves its result
 * in the interpreter.  The command is the two-word list of "bgerror" and
 * the message; invoking those two words directly is what evaluating that
 * list at global level comes to.
 */
int CallBgError(Qel_Interp *interp, const char *message) {
    /* The message is quoted as one list element of the command. */
    const char *words[2] = {"bgerror", message};
    char *command = Qel_Merge(2, words);
    Qel_AllowExceptions(interp);
    Qel_Preserve(interp);
    int code = Qel_GlobalEval(interp, command);
    Qel_Release(interp);
    Qel_Free(command);
    return code;
}

/* A failing bgerror in a safe interpreter goes to its hidden bgerror, if any. */
void CallHiddenBgError(Qel_Interp *interp, const char *message) {
    Qel_Obj *words[2] = {Qel_NewStringObj("bgerror", -1), Qel_NewStringObj(message, -1)};
    Qel_IncrRefCount(words[0]);
    Qel_IncrRefCount(words[1]);
    QelObjInvokeGlobal(interp, 2, words, QEL_INVOKE_HIDDEN);
    QelDecrRefCount(words[0]);
    QelDecrRefCount(words[1]);
}

void ReportFailure(Qel_Interp *interp, const PendingBgError *e) {
    if (Qel_IsSafe(interp)) {
        if (QelFindHiddenCommand(AsInterp(interp), "bgerror") != nullptr) {
            CallHiddenBgError(interp, e->message);
        }
        return;
    }
    /*
     * Whether bgerror exists decides between the two reports: no result
     * text can tell a missing command from one that failed.
     */
    Qel_DString out;
    Qel_DStringInit(&out);
    if (Qel_FindCommand(interp, "bgerror", nullptr, QEL_GLOBAL_SCOPE) == nullptr) {
        Qel_DStringAppend(&out, e->errorInfo, -1);
        Qel_DStringAppend(&out, "\n", 1);
    } else {
        Qel_DStringAppend(&out, "bgerror failed to handle background error.\n", -1);
        Qel_DStringAppend(&out, "    Original error: ", -1);
        Qel_DStringAppend(&out, e->message, -1);
        Qel_DStringAppend(&out, "\n", 1);
        Qel_DStringAppend(&out, "    Error in bgerror: ", -1);
        Qel_DStringAppend(&out, Qel_GetStringResult(interp), -1);
        Qel_DStringAppend(&out, "\n", 1);
    }
    WriteStderr(std::string_view(Qel_DStringValue(&out),
                                 static_cast<size_t>(Qel_DStringLength(&out))));
    Qel_DStringFree(&out);
}

/* The idle callback: reports every queued error of one interpreter. */
void HandleBgErrors(Qel_ClientData data) {
    auto *queue = static_cast<BgErrorQueue *>(data);
    Qel_Preserve(queue);
    while (PendingBgError *e = queue->first) {
        Qel_Interp *interp = e->interp;
        if (interp != nullptr && Qel_InterpDeleted(interp)) {
            interp = nullptr; /* its deletion is under way: nobody to report to */
        }
        if (interp != nullptr) {
            Qel_Preserve(interp);
            Qel_SetVar(interp, "errorInfo", e->errorInfo, QEL_GLOBAL_SCOPE);
            Qel_SetVar(interp, "errorCode", e->errorCode, QEL_GLOBAL_SCOPE);
            int code = CallBgError(interp, e->message);
            if (code == QEL_ERROR) {
                ReportFailure(interp, e);
            } else if (code == QEL_BREAK) {
                for (PendingBgError *p = e; p != nullptr; p = p->next) {
                    p->interp = nullptr;
                }
            }
        }
        /* Unlink before the release: it may delete the interpreter and the queue's errors. */
        queue->first = e->next;
        if (queue->first == nullptr) {
            queue->last = nullptr;
        }
        FreeError(e);
        if (interp != nullptr) {
            Qel_Release(interp);
        }
    }
    queue->last = nullptr;
    Qel_Release(queue);
}

void FreeQueue(char *block) { Qel_Free(block); }

/* Interpreter deletion: drop what is queued; a running report finishes first. */
void BgErrorDeleteProc(Qel_ClientData data, Qel_Interp *) {
    auto *queue = static_cast<BgErrorQueue *>(data);
    while (PendingBgError *e = queue->first) {
        queue->first = e->next;
        FreeError(e);
    }
    queue->last = nullptr;
    Qel_CancelIdleCall(HandleBgErrors, queue);
    Qel_EventuallyFree(queue, FreeQueue);
}

char *CopyOf(const char *text) { return QelStrDup(text == nullptr ? "" : text); }

}  // namespace

void Qel_BackgroundError(Qel_Interp *interp) {
    Qel_AddErrorInfo(interp, "");
    auto *e = reinterpret_cast<PendingBgError *>(Qel_Alloc(sizeof(PendingBgError)));
    e->interp = interp;
    e->message = CopyOf(Qel_GetStringResult(interp));
    const char *info = Qel_GetVar(interp, "errorInfo", QEL_GLOBAL_SCOPE);
    e->errorInfo = CopyOf(info != nullptr ? info : e->message);
    e->errorCode = CopyOf(Qel_GetVar(interp, "errorCode", QEL_GLOBAL_SCOPE));
    e->next = nullptr;

    auto *queue = static_cast<BgErrorQueue *>(Qel_GetAssocData(interp, kQueueKey, nullptr));
    if (queue == nullptr) {
        queue = reinterpret_cast<BgErrorQueue *>(Qel_Alloc(sizeof(BgErrorQueue)));
        *queue = BgErrorQueue{interp, nullptr, nullptr};
        Qel_SetAssocData(interp, kQueueKey, BgErrorDeleteProc, queue);
    }
    if (queue->first == nullptr) {
        queue->first = e;
        Qel_DoWhenIdle(HandleBgErrors, queue);
    } else {
        queue->last->next = e;
    }
    queue->last = e;
    Qel_ResetResult(interp);
}
