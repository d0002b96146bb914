/*
 * qelDString.cc --
 *
 *	Dynamic strings: growable texts that keep up to 199 bytes inside the
 *	record, so that most command building needs no allocation, and the
 *	hand-over of a dynamic string to and from an interpreter's result.
 */

#include "qelInt.h"

#include <cstdlib>

namespace {

/* Replaces the buffer by a new one of the given size, keeping the text. */
void Grow(Qel_DString *ds, int newCapacity) {
    // newCapacity must be at least used. Only the text is copied, not its NUL, so a caller has to
    // write the terminator again. A heap buffer is released here, which makes pointers returned by
    // earlier appends stale.
    char *buf = Qel_Alloc(static_cast<unsigned>(newCapacity));
    std::memcpy(buf, ds->buf, static_cast<size_t>(ds->used));
    if (ds->buf != ds->inlineSpace) {
        Qel_Free(ds->buf);
    }
    ds->buf = buf;
    ds->capacity = newCapacity;
}

// Tells whether a result can be adopted as a dynamic string's buffer, which is later released with
// Qel_Free. Memory marked with plain free counts as well.
inline bool FreesWithQelFree(Qel_FreeProc *proc) {
    return proc == QEL_DYNAMIC || proc == reinterpret_cast<Qel_FreeProc *>(std::free);
}

}  // namespace

// Releases nothing: on a record that owns a heap buffer, that buffer would be lost.
// Qel_DStringFree is the call for a record in use.
void Qel_DStringInit(Qel_DString *ds) {
    ds->buf = ds->inlineSpace;
    ds->used = 0;
    ds->capacity = QEL_DSTRING_STATIC_SIZE;
    ds->inlineSpace[0] = '\0';
}

void Qel_DStringFree(Qel_DString *ds) {
    if (ds->buf != ds->inlineSpace) {
        Qel_Free(ds->buf);
    }
    Qel_DStringInit(ds);
}

char *Qel_DStringAppend(Qel_DString *ds, const char *bytes, int length) {
    if (length < 0) {
        length = static_cast<int>(std::strlen(bytes));
    }
    // Summed in 64 bits, since two large ints could overflow an int.
    long long wanted = ds->used + static_cast<long long>(length);
    // Equality grows too, because the NUL needs a byte: with 190 bytes in the inline space, 9 more
    // still fit, while 10 more make 200 and move the text to the heap.
    if (wanted >= ds->capacity) {
        (void)QelGrowCapacity(wanted + 1, 1); /* the text and its NUL must fit */
        Grow(ds, QelGrowCapacity(wanted, 1));
    }
    int newUsed = static_cast<int>(wanted);
    std::memcpy(ds->buf + ds->used, bytes, static_cast<size_t>(length));
    ds->used = newUsed;
    ds->buf[newUsed] = '\0';
    return ds->buf;
}

// A negative length counts as 0. Shortening keeps the buffer; lengthening leaves the added bytes
// unset for the caller to fill.
void Qel_DStringSetLength(Qel_DString *ds, int length) {
    if (length < 0) {
        length = 0;
    }
    if (length >= ds->capacity) {
        /* Exactly the size asked for; the check stops a size that cannot exist. */
        (void)QelGrowCapacity(length + 1LL, 1);
        Grow(ds, length + 1);
    }
    ds->used = length;
    ds->buf[length] = '\0';
}

char *Qel_DStringAppendElement(Qel_DString *ds, const char *text) {
    int flags;
    int bound = Qel_ScanElement(text, &flags);
    // The scan's figure only reserves room, with one byte more for a separating space; used
    // advances by what the conversion reports.
    long long needed = ds->used + static_cast<long long>(bound) + 1;
    if (needed >= ds->capacity) {
        (void)QelGrowCapacity(needed + 1, 1);
        Grow(ds, QelGrowCapacity(needed, 1));
    }
    // Taken after Grow, which may have moved the buffer.
    char *dst = ds->buf + ds->used;
    if (QelNeedSpace(ds->buf, dst)) {
        *dst++ = ' ';
        ds->used++;
    }
    ds->used += Qel_ConvertElement(text, dst, flags);
    ds->buf[ds->used] = '\0';
    return ds->buf;
}

void Qel_DStringStartSublist(Qel_DString *ds) {
    if (QelNeedSpace(ds->buf, ds->buf + ds->used)) {
        Qel_DStringAppend(ds, " {", -1);
    } else {
        Qel_DStringAppend(ds, "{", -1);
    }
}

void Qel_DStringEndSublist(Qel_DString *ds) { Qel_DStringAppend(ds, "}", -1); }

void Qel_DStringResult(Qel_Interp *interp, Qel_DString *ds) {
    Interp *iPtr = AsInterp(interp);
    Qel_ResetResult(interp);
    // A heap buffer changes owner without a copy; the interpreter frees it later through
    // QEL_DYNAMIC.
    if (ds->buf != ds->inlineSpace) {
        iPtr->resultText = ds->buf;
        iPtr->resultFree = QEL_DYNAMIC;
    } else {
        /* Inline text is always shorter than the result buffer. */
        iPtr->resultText = iPtr->resultBuffer;
        std::memcpy(iPtr->resultBuffer, ds->buf, static_cast<size_t>(ds->used) + 1);
    }
    // Reset by hand, as Qel_DStringFree would release text the interpreter now owns.
    ds->buf = ds->inlineSpace;
    ds->capacity = QEL_DSTRING_STATIC_SIZE;
    ds->used = 0;
    ds->inlineSpace[0] = '\0';
}

// ds must be initialized, since its old buffer is released first.
void Qel_DStringGetResult(Qel_Interp *interp, Qel_DString *ds) {
    Interp *iPtr = AsInterp(interp);
    if (ds->buf != ds->inlineSpace) {
        Qel_Free(ds->buf);
    }

    /* An object result moves into the string result first. */
    if (iPtr->resultText[0] == '\0' && iPtr->resultObj->textLen != 0) {
        Qel_GetStringResult(interp);
    }

    int length = static_cast<int>(std::strlen(iPtr->resultText));
    if (FreesWithQelFree(iPtr->resultFree)) {
        ds->buf = iPtr->resultText;
        ds->used = length;
        // No spare room: an adopted 5-byte text gets capacity 6, so the next byte appended makes
        // it grow.
        ds->capacity = length + 1;
    } else {
        // A custom release procedure does not match Qel_Free, so the text is copied, to the heap
        // even when short, before that procedure runs.
        if (iPtr->resultFree != QEL_STATIC && iPtr->resultFree != QEL_VOLATILE) {
            ds->buf = Qel_Alloc(static_cast<unsigned>(length + 1));
            ds->capacity = length + 1;
            std::memcpy(ds->buf, iPtr->resultText, static_cast<size_t>(length) + 1);
            (*iPtr->resultFree)(iPtr->resultText);
        } else if (length < QEL_DSTRING_STATIC_SIZE) {
            ds->buf = ds->inlineSpace;
            ds->capacity = QEL_DSTRING_STATIC_SIZE;
            std::memcpy(ds->buf, iPtr->resultText, static_cast<size_t>(length) + 1);
        } else {
            ds->buf = Qel_Alloc(static_cast<unsigned>(length + 1));
            ds->capacity = length + 1;
            std::memcpy(ds->buf, iPtr->resultText, static_cast<size_t>(length) + 1);
        }
        ds->used = length;
    }
    // The old text has been adopted, released or merely copied by now, so it is dropped without
    // another free.
    iPtr->resultText = iPtr->resultBuffer;
    iPtr->resultFree = QEL_STATIC;
    iPtr->resultBuffer[0] = '\0';
}
