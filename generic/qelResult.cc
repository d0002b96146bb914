/*
 * qelResult.cc --
 *
 *	The result protocol of an interpreter (a string result beside an
 *	object result, the append buffer behind Qel_AppendResult), the
 *	accumulation of errorInfo and errorCode, named attachments (assoc
 *	data) and command traces.
 */

#include "qelInt.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Both marks stand for heap text that goes back through Qel_Free. They are compared here and not
// called, so this test has to come before any call through the mark.
inline bool FreesWithQelFree(Qel_FreeProc *proc) {
    return proc == QEL_DYNAMIC || proc == reinterpret_cast<Qel_FreeProc *>(std::free);
}

/* Releases a string result by its free mark. */
void ReleaseText(char *text, Qel_FreeProc *freeProc) {
    // Static and volatile texts are not the interpreter's to free. resultBuffer and the append
    // buffer are kept under the static mark for this reason, so releasing a result that lies in
    // them does nothing.
    if (freeProc == QEL_STATIC || freeProc == QEL_VOLATILE) {
        return;
    }
    if (FreesWithQelFree(freeProc)) {
        Qel_Free(text);
    } else {
        (*freeProc)(text);
    }
}

/* An unshared empty value with no type: the object result as a reset
 * leaves it. */
inline bool IsEmptyResult(const Qel_Obj *v) {
    // The text is compared by address, so a value with an allocated text of length zero does not
    // count as empty here. A count of one means that the interpreter alone holds it, which is what
    // lets Qel_SetObjResult keep it as the spare.
    return v->refs == 1 && v->text == qelEmptyString && v->type == nullptr;
}

// Does not release the text it replaces: callers run ReleaseText on the old text and mark first,
// or that text would leak.
inline void EmptyStringResult(Interp *iPtr) {
    iPtr->resultBuffer[0] = '\0';
    iPtr->resultText = iPtr->resultBuffer;
    iPtr->resultFree = QEL_STATIC;
}

/*
 * Makes the append buffer the string result with room for newSpace more
 * bytes after its current text.
 */
void SetupAppendBuffer(Interp *iPtr, long newSpace) {
    // The result lies elsewhere, so the append buffer holds nothing needed and may be dropped.
    // Both append functions have by now copied any argument that points into it.
    if (iPtr->resultText != iPtr->appendBuf) {
        /* A large buffer is not kept for ever. */
        if (iPtr->appendSize > 500) {
            Qel_Free(iPtr->appendBuf);
            iPtr->appendBuf = nullptr;
            iPtr->appendSize = 0;
        }
        iPtr->appendUsed = static_cast<int>(std::strlen(iPtr->resultText));
    } else if (iPtr->resultText[iPtr->appendUsed] != '\0') {
        /* Someone wrote into the buffer behind our back. */
        iPtr->appendUsed = static_cast<int>(std::strlen(iPtr->resultText));
    }
    // Equality also forces a new buffer, which keeps one byte for the terminator. Doubling keeps
    // repeated appends cheap: 40 bytes in use plus 30 new make 70, below 100, so 200 are
    // allocated; later 150 in use plus 60 new make 210, so the buffer grows to 420.
    long total = static_cast<long>(newSpace) + iPtr->appendUsed;
    if (total >= iPtr->appendSize) {
        total = total < 100 ? 200 : 2 * total;
        // appendSize is an int, so a larger size could not be recorded.
        if (total > INT32_MAX) {
            panic("unable to alloc %ld bytes", total);
        }
        char *buf = Qel_Alloc(static_cast<unsigned>(total));
        // The current text is copied with its terminator before the old buffer is freed, because
        // resultText may be that very buffer.
        std::memcpy(buf, iPtr->resultText, static_cast<size_t>(iPtr->appendUsed) + 1);
        if (iPtr->appendBuf != nullptr) {
            /* If this was the string result, its free mark is static. */
            Qel_Free(iPtr->appendBuf);
        }
        iPtr->appendBuf = buf;
        iPtr->appendSize = static_cast<int>(total);
    } else if (iPtr->resultText != iPtr->appendBuf) {
        // The kept buffer is large enough, but the text still lies outside it and has to be
        // brought in.
        std::memcpy(iPtr->appendBuf, iPtr->resultText, static_cast<size_t>(iPtr->appendUsed) + 1);
    }
    // Only now, with the text copied, may the old string result go. This also empties the object
    // result, so that the append buffer is the one result left.
    Qel_FreeResult(AsPublic(iPtr));
    iPtr->resultFree = QEL_STATIC;
    iPtr->resultText = iPtr->appendBuf;
}

/* Moves an object result into the (empty) string result. */
inline void MoveObjResultToText(Qel_Interp *interp) {
    Interp *iPtr = AsInterp(interp);
    // A string result that is not empty takes precedence and stays. The volatile mark is needed
    // because the source text belongs to the object result, which Qel_SetResult empties as its
    // last step.
    if (iPtr->resultText[0] == '\0') {
        Qel_SetResult(interp, Qel_GetStringFromObj(iPtr->resultObj, nullptr), QEL_VOLATILE);
    }
}

}  // namespace

// Leaves the interpreter with an unshared, empty, untyped object result. A value that others also
// hold is given up and replaced, so they never see it change; one held by the interpreter alone is
// emptied in place.
void QelResetObjResult(Interp *iPtr) {
    Qel_Obj *v = iPtr->resultObj;
    if (Qel_IsShared(v)) {
        QelDecrRefCount(v);
        if (iPtr->spareResult != nullptr) {
            // The spare was stored with the interpreter's reference still counted, so its count is
            // already one and must not be raised.
            v = iPtr->spareResult;
            iPtr->spareResult = nullptr;
        } else {
            v = QelNewEmptyObj();
            v->refs = 1;
        }
        iPtr->resultObj = v;
        return;
    }
    // qelEmptyString is a common constant and must not be freed, hence the test by address.
    if (v->text != qelEmptyString) {
        QelFreeText(v);
        v->text = qelEmptyString;
    }
    v->textLen = 0;
    // The type's own data is freed while the type is still set; clearing the type first would lose
    // the way to free it.
    if (v->type != nullptr && v->type->freeRep != nullptr) {
        v->type->freeRep(v);
    }
    v->type = nullptr;
}

// Installs a string result and empties the object result. The old text is remembered at the start
// and released only after the new one is in place, since the new text may be part of the old.
void Qel_SetResult(Qel_Interp *interp, char *text, Qel_FreeProc *freeProc) {
    Interp *iPtr = AsInterp(interp);
    char *oldText = iPtr->resultText;
    Qel_FreeProc *oldFree = iPtr->resultFree;

    if (text == nullptr) {
        iPtr->resultBuffer[0] = '\0';
        iPtr->resultText = iPtr->resultBuffer;
        iPtr->resultFree = QEL_STATIC;
    } else if (freeProc == QEL_VOLATILE) {
        size_t length = std::strlen(text);
        // A text of exactly QEL_RESULT_SIZE bytes still goes into resultBuffer, which therefore
        // needs one byte more for the terminator.
        if (length > QEL_RESULT_SIZE) {
            iPtr->resultText = Qel_Alloc(static_cast<unsigned>(length + 1));
            iPtr->resultFree = QEL_DYNAMIC;
        } else {
            iPtr->resultText = iPtr->resultBuffer;
            iPtr->resultFree = QEL_STATIC;
        }
        /* The text may already lie in the result buffer. */
        std::memmove(iPtr->resultText, text, length + 1);
    } else {
        iPtr->resultText = text;
        iPtr->resultFree = freeProc;
    }
    // The address is unchanged when resultBuffer is reused or the caller hands back the current
    // result; releasing it then would destroy the new result.
    if (oldText != iPtr->resultText) {
        ReleaseText(oldText, oldFree);
    }
    // This comes last because the text just copied may have belonged to the object result, as it
    // does in Qel_GetStringResult.
    QelResetObjResult(iPtr);
}

// Reading has a side effect: when the string result is empty, the object result is turned into
// text, copied over and then emptied. The returned pointer belongs to the interpreter and holds
// only until the result changes.
const char *Qel_GetStringResult(Qel_Interp *interp) {
    Interp *iPtr = AsInterp(interp);
    if (iPtr->resultText[0] == '\0') {
        Qel_SetResult(interp, Qel_GetStringFromObj(iPtr->resultObj, nullptr), QEL_VOLATILE);
    }
    return iPtr->resultText;
}

// The new value gains its reference before the old one loses its own, so setting the current
// result again is harmless: its count goes from 1 to 2 and back to 1. The count of 2 also keeps it
// from being taken for an empty spare.
void Qel_SetObjResult(Qel_Interp *interp, Qel_Obj *value) {
    Interp *iPtr = AsInterp(interp);
    Qel_Obj *old = iPtr->resultObj;
    iPtr->resultObj = value;
    Qel_IncrRefCount(value);
    /* Mostly the empty value of the last reset, which the next reset of
     * a shared result needs again: kept rather than freed and made anew. */
    if (IsEmptyResult(old) && iPtr->spareResult == nullptr) {
        // The reference passes from resultObj to spareResult, so the count stays at one.
        iPtr->spareResult = old;
    } else {
        QelDecrRefCount(old);
    }
    ReleaseText(iPtr->resultText, iPtr->resultFree);
    EmptyStringResult(iPtr);
}

// The counterpart of Qel_GetStringResult: a string result that is not empty is moved into the
// object result. The returned value carries no reference for the caller, who must add one to keep
// it past the next change of the result.
Qel_Obj *Qel_GetObjResult(Qel_Interp *interp) {
    Interp *iPtr = AsInterp(interp);
    if (iPtr->resultText[0] != '\0') {
        // The reset comes first so that the text is put into an unshared, empty value and not into
        // one that others hold. The string result is released only after its text has been taken
        // over.
        QelResetObjResult(iPtr);
        Qel_Obj *v = iPtr->resultObj;
        QelInitText(v, iPtr->resultText, static_cast<int>(std::strlen(iPtr->resultText)));
        ReleaseText(iPtr->resultText, iPtr->resultFree);
        EmptyStringResult(iPtr);
    }
    return iPtr->resultObj;
}

// Leaves resultText pointing at the released text, so a caller must assign it next, as
// SetupAppendBuffer does. Unlike Qel_ResetResult, it keeps the error flags.
void Qel_FreeResult(Qel_Interp *interp) {
    Interp *iPtr = AsInterp(interp);
    ReleaseText(iPtr->resultText, iPtr->resultFree);
    iPtr->resultFree = QEL_STATIC;
    QelResetObjResult(iPtr);
}

void Qel_ResetResult(Qel_Interp *interp) {
    Interp *iPtr = AsInterp(interp);
    /* Most resets find the object result empty already (one was just
     * made): only a value with something in it is emptied. */
    Qel_Obj *v = iPtr->resultObj;
    if (!IsEmptyResult(v)) {
        QelResetObjResult(iPtr);
    }
    ReleaseText(iPtr->resultText, iPtr->resultFree);
    EmptyStringResult(iPtr);
    // With these flags cleared, the next call of Qel_AddObjErrorInfo starts a new errorInfo. An
    // error code must therefore be set after the reset, or it would be replaced by NONE.
    iPtr->statusFlags &= ~(ERR_IN_PROGRESS | ERR_ALREADY_LOGGED | ERROR_CODE_SET);
}

// Takes strings up to a null pointer and joins them to the current result. It first gathers the
// pieces and their total length, then copies out those that the buffer work could destroy, and
// only then lets SetupAppendBuffer move or free anything.
void Qel_AppendResult(Qel_Interp *interp, ...) {
    Interp *iPtr = AsInterp(interp);
    MoveObjResultToText(interp);

    /* Collect the pieces; copy any that lie in the buffers we may move. */
    constexpr int kLocal = 10;
    const char *localPieces[kLocal];
    const char **pieces = localPieces;
    int count = 0, capacity = kLocal;
    long total = 0;
    va_list args;
    va_start(args, interp);
    for (const char *s; (s = va_arg(args, const char *)) != nullptr;) {
        // The local array serves ten pieces; after that the array moves to the heap and doubles,
        // to 20, 40 and so on. Only heap arrays are freed, never the local one.
        if (count == capacity) {
            capacity *= 2;
            auto **grown = reinterpret_cast<const char **>(
                Qel_Alloc(static_cast<unsigned>(capacity * sizeof(char *))));
            std::memcpy(grown, pieces, static_cast<size_t>(count) * sizeof(char *));
            if (pieces != localPieces) {
                Qel_Free(reinterpret_cast<char *>(pieces));
            }
            pieces = grown;
        }
        pieces[count++] = s;
        total += static_cast<long>(std::strlen(s));
    }
    va_end(args);

    bool aliased = false;
    for (int i = 0; i < count; ++i) {
        const char *s = pieces[i];
        // The first range is the whole allocated append buffer, even if it is not the current
        // result, since it may be freed or overwritten. The second is the current result including
        // its terminator, so an empty string at its very end counts too.
        if ((iPtr->appendBuf != nullptr && s >= iPtr->appendBuf &&
             s < iPtr->appendBuf + iPtr->appendSize) ||
            (s >= iPtr->resultText && s <= iPtr->resultText + std::strlen(iPtr->resultText))) {
            aliased = true;
        }
    }
    char *copy = nullptr;
    // One piece inside the buffers is enough to join all of them into a private copy, which then
    // serves as the only piece. The total stays the same.
    if (aliased) {
        copy = Qel_Alloc(static_cast<unsigned>(total + 1));
        char *d = copy;
        for (int i = 0; i < count; ++i) {
            size_t n = std::strlen(pieces[i]);
            std::memcpy(d, pieces[i], n);
            d += n;
        }
        *d = '\0';
        pieces[0] = copy;
        count = 1;
    }

    // Half the int range is the limit because SetupAppendBuffer doubles the size it needs.
    if (total > INT32_MAX / 2) {
        panic("unable to alloc %ld bytes", total);
    }
    SetupAppendBuffer(iPtr, static_cast<int>(total));
    // Computed only after the setup, which may have moved the buffer and recounted appendUsed.
    char *dst = iPtr->appendBuf + iPtr->appendUsed;
    for (int i = 0; i < count; ++i) {
        size_t n = std::strlen(pieces[i]);
        std::memcpy(dst, pieces[i], n);
        dst += n;
    }
    *dst = '\0';
    iPtr->appendUsed = static_cast<int>(dst - iPtr->appendBuf);
    if (copy != nullptr) {
        Qel_Free(copy);
    }
    if (pieces != localPieces) {
        Qel_Free(reinterpret_cast<char *>(pieces));
    }
}

// Adds the text to the result as one list element, quoted where needed. The scan gives an upper
// bound for the space and the flags that the conversion needs, so both must see the same text,
// which is why the copy is made before the scan.
void Qel_AppendElement(Qel_Interp *interp, const char *text) {
    Interp *iPtr = AsInterp(interp);
    MoveObjResultToText(interp);
    char *local = nullptr;
    /*
     * A text inside either buffer is copied first.  While the result is
     * the append buffer the first test covers it: measuring the result
     * on every call would make building a long list quadratic.
     */
    if ((iPtr->appendBuf != nullptr && text >= iPtr->appendBuf &&
         text < iPtr->appendBuf + iPtr->appendSize) ||
        (iPtr->resultText != iPtr->appendBuf && text >= iPtr->resultText &&
         text <= iPtr->resultText + std::strlen(iPtr->resultText))) {
        local = QelStrDup(text);
        text = local;
    }
    int flags;
    /* The bound may be the largest int: the sum is made in a long. */
    long size = static_cast<long>(Qel_ScanElement(text, &flags)) + 1;
    SetupAppendBuffer(iPtr, size);
    char *dst = iPtr->appendBuf + iPtr->appendUsed;
    // The space is decided by what already stands in the buffer. Its byte is the one added to the
    // scan's bound above, and dst and appendUsed must advance together.
    if (QelNeedSpace(iPtr->appendBuf, dst)) {
        iPtr->appendUsed++;
        *dst++ = ' ';
    }
    iPtr->appendUsed += Qel_ConvertElement(text, dst, flags);
    if (local != nullptr) {
        Qel_Free(local);
    }
}

/* ------------------------------------------------------------------------
 * Error information.
 */

void Qel_AddObjErrorInfo(Qel_Interp *interp, const char *bytes, int length) {
    Interp *iPtr = AsInterp(interp);
    // The first call for an error starts errorInfo with the message in the result; the flag makes
    // later calls only append, so the trace builds up as the error passes outwards.
    if (!(iPtr->statusFlags & ERR_IN_PROGRESS)) {
        iPtr->statusFlags |= ERR_IN_PROGRESS;
        // The message is taken from whichever form of the result holds it, without converting one
        // into the other.
        if (iPtr->resultText[0] == '\0') {
            Qel_Obj *name = Qel_NewStringObj("errorInfo", -1);
            Qel_IncrRefCount(name);
            Qel_ObjSetVar2(interp, name, nullptr, iPtr->resultObj, QEL_GLOBAL_SCOPE);
            QelDecrRefCount(name);
        } else {
            Qel_SetVar2(interp, "errorInfo", nullptr, iPtr->resultText, QEL_GLOBAL_SCOPE);
        }
        // A code set earlier by Qel_SetErrorCode or Qel_SetObjErrorCode is kept; otherwise an old
        // code from a former error would remain.
        if (!(iPtr->statusFlags & ERROR_CODE_SET)) {
            Qel_SetVar2(interp, "errorCode", nullptr, "NONE", QEL_GLOBAL_SCOPE);
        }
    }
    // A length of zero only starts the record. A negative length, as Qel_AddErrorInfo passes,
    // takes the text up to its terminator.
    if (length != 0) {
        Qel_Obj *name = Qel_NewStringObj("errorInfo", -1);
        Qel_Obj *message = Qel_NewStringObj(bytes, length);
        Qel_IncrRefCount(name);
        Qel_IncrRefCount(message);
        Qel_ObjSetVar2(interp, name, nullptr, message, QEL_GLOBAL_SCOPE | QEL_APPEND);
        QelDecrRefCount(message);
        QelDecrRefCount(name);
    }
}

void Qel_AddErrorInfo(Qel_Interp *interp, const char *text) {
    Qel_AddObjErrorInfo(interp, text, -1);
}

// Builds errorCode as a list from strings ended by a null pointer. The first replaces the old
// value, and the append flag joins the rest as further elements: "A" and "B c" give a list of two
// elements, not three.
void Qel_SetErrorCode(Qel_Interp *interp, ...) {
    Interp *iPtr = AsInterp(interp);
    int flags = QEL_GLOBAL_SCOPE | QEL_AS_ELEMENT;
    va_list args;
    va_start(args, interp);
    for (const char *s; (s = va_arg(args, const char *)) != nullptr;) {
        Qel_SetVar2(interp, "errorCode", nullptr, s, flags);
        flags |= QEL_APPEND;
    }
    va_end(args);
    iPtr->statusFlags |= ERROR_CODE_SET;
}

// Stores the value whole, so a caller wanting several elements passes a list. The flag keeps
// Qel_AddObjErrorInfo from writing NONE over it.
void Qel_SetObjErrorCode(Qel_Interp *interp, Qel_Obj *value) {
    Interp *iPtr = AsInterp(interp);
    Qel_Obj *name = Qel_NewStringObj("errorCode", -1);
    Qel_IncrRefCount(name);
    Qel_ObjSetVar2(interp, name, nullptr, value, QEL_GLOBAL_SCOPE);
    QelDecrRefCount(name);
    iPtr->statusFlags |= ERROR_CODE_SET;
}

/* ------------------------------------------------------------------------
 * Attachments.
 */

void Qel_SetAssocData(Qel_Interp *interp, const char *name, Qel_InterpDeleteProc *proc,
                      Qel_ClientData data) {
    Interp *iPtr = AsInterp(interp);
    // The table is made on first use, so the other functions here must accept a null table as
    // having no attachments.
    if (iPtr->assocTable == nullptr) {
        iPtr->assocTable = reinterpret_cast<Qel_HashTable *>(Qel_Alloc(sizeof(Qel_HashTable)));
        Qel_InitHashTable(iPtr->assocTable, QEL_STRING_KEYS);
    }
    int isNew;
    Qel_HashEntry *e = Qel_CreateHashEntry(iPtr->assocTable, name, &isNew);
    AssocData *d;
    if (isNew) {
        d = reinterpret_cast<AssocData *>(Qel_Alloc(sizeof(AssocData)));
        Qel_SetHashValue(e, d);
    } else {
        // A name already in use keeps its record and gets the new procedure and data; the former
        // procedure is not called.
        d = static_cast<AssocData *>(Qel_GetHashValue(e));
    }
    d->proc = proc;
    d->data = data;
}

// Returns null for an unknown name and then leaves procOut unwritten. Data stored as null looks
// the same to the caller.
Qel_ClientData Qel_GetAssocData(Qel_Interp *interp, const char *name,
                                Qel_InterpDeleteProc **procOut) {
    Interp *iPtr = AsInterp(interp);
    if (iPtr->assocTable == nullptr) {
        return nullptr;
    }
    Qel_HashEntry *e = Qel_FindHashEntry(iPtr->assocTable, name);
    if (e == nullptr) {
        return nullptr;
    }
    auto *d = static_cast<AssocData *>(Qel_GetHashValue(e));
    if (procOut != nullptr) {
        *procOut = d->proc;
    }
    return d->data;
}

void Qel_DeleteAssocData(Qel_Interp *interp, const char *name) {
    Interp *iPtr = AsInterp(interp);
    if (iPtr->assocTable == nullptr) {
        return;
    }
    Qel_HashEntry *e = Qel_FindHashEntry(iPtr->assocTable, name);
    if (e == nullptr) {
        return;
    }
    auto *d = static_cast<AssocData *>(Qel_GetHashValue(e));
    // The entry goes before the procedure runs, so a procedure that looks up or sets the same name
    // finds it free. The record itself is held until the call is over.
    Qel_DeleteHashEntry(e);
    if (d->proc != nullptr) {
        d->proc(d->data, interp);
    }
    Qel_Free(reinterpret_cast<char *>(d));
}

// Registers under a made-up name, kept distinct by a counter that all interpreters share. The name
// takes 16 characters plus at most 11 for the number, which fits the 40 bytes.
void Qel_CallWhenDeleted(Qel_Interp *interp, Qel_InterpDeleteProc *proc, Qel_ClientData data) {
    static int assocDataCounter = 0;
    char name[40];
    std::snprintf(name, sizeof name, "Assoc Data Key #%d", assocDataCounter++);
    Qel_SetAssocData(interp, name, proc, data);
}

// Searches by procedure and data because the made-up name is not given to the caller. The
// procedure is not called, and only one match is removed, so a pair registered twice needs two
// calls.
void Qel_DontCallWhenDeleted(Qel_Interp *interp, Qel_InterpDeleteProc *proc,
                             Qel_ClientData data) {
    Interp *iPtr = AsInterp(interp);
    if (iPtr->assocTable == nullptr) {
        return;
    }
    Qel_HashSearch search;
    for (Qel_HashEntry *e = Qel_FirstHashEntry(iPtr->assocTable, &search); e != nullptr;
         e = Qel_NextHashEntry(&search)) {
        auto *d = static_cast<AssocData *>(Qel_GetHashValue(e));
        if (d->proc == proc && d->data == data) {
            Qel_Free(reinterpret_cast<char *>(d));
            Qel_DeleteHashEntry(e);
            // Returning at once also means that the search is not continued from a deleted entry.
            return;
        }
    }
}

/* ------------------------------------------------------------------------
 * Command traces.
 */

Qel_Trace Qel_CreateTrace(Qel_Interp *interp, int level, Qel_CmdTraceProc *proc,
                          Qel_ClientData data) {
    Interp *iPtr = AsInterp(interp);
    auto *t = reinterpret_cast<CmdTrace *>(Qel_Alloc(sizeof(CmdTrace)));
    *t = CmdTrace{level, proc, data, iPtr->cmdTraces};
    // The newest trace stands at the head of the list.
    iPtr->cmdTraces = t;
    /* Every command must now go through the invoke path, where traces run. */
    iPtr->epoch++;
    // Both steps are needed: the epoch makes code that is already compiled stale, and the flag
    // keeps the commands from being compiled inline again while a trace exists.
    iPtr->statusFlags |= DONT_COMPILE_CMDS_INLINE;
    return reinterpret_cast<Qel_Trace>(t);
}

void Qel_DeleteTrace(Qel_Interp *interp, Qel_Trace trace) {
    Interp *iPtr = AsInterp(interp);
    auto *target = reinterpret_cast<CmdTrace *>(trace);
    // Walking the links rather than the records lets the head be unlinked like any other. A trace
    // that is not in the list is neither touched nor freed.
    for (CmdTrace **link = &iPtr->cmdTraces; *link != nullptr; link = &(*link)->next) {
        if (*link == target) {
            *link = target->next;
            Qel_Free(reinterpret_cast<char *>(target));
            break;
        }
    }
    // Inline compilation returns only when the last trace is gone.
    if (iPtr->cmdTraces == nullptr) {
        iPtr->statusFlags &= ~DONT_COMPILE_CMDS_INLINE;
    }
}
