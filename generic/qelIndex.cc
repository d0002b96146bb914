/*
 * qelIndex.cc --
 *
 *	Helpers that almost every command uses: looking a word up in a table
 *	of keywords with unique abbreviations (caching the answer in the word
 *	as an "index" value), reading a list or string index that may be
 *	"end", and the standard "wrong # args" message.
 */

#include "qelInt.h"

namespace {

// Declared ahead because the type record below needs its address, while its definition needs the
// record's own address in turn.
void DupIndexRep(Qel_Obj *src, Qel_Obj *copy);

// An index value has to keep its text: the table position alone is not turned back into a string,
// so code that clears the text of such a value would end here.
[[noreturn]] void UpdateIndexText(Qel_Obj *) {
    panic("UpdateStringOfIndex should never be invoked");
}

// Refuses every conversion, since an index means nothing without the keyword table it belongs to,
// and this signature has no place for one.
int IndexFromAny(Qel_Interp *interp, Qel_Obj *) {
    if (interp != nullptr) {
        Qel_AppendResult(interp, "can't convert value to index except via Qel_GetIndexFromObj API",
                         nullptr);
    }
    return QEL_ERROR;
}

}  // namespace

/* Never registered: values become "index" only through Qel_GetIndexFromObj. */
const Qel_ObjType qelIndexType = {"index", nullptr, DupIndexRep, UpdateIndexText, IndexFromAny};

namespace {

// Copies the table pointer and the position without duplicating anything. Neither is owned by the
// value, which is also why the type has no freeRep procedure.
void DupIndexRep(Qel_Obj *src, Qel_Obj *copy) {
    copy->rep.first = src->rep.first;
    copy->rep.second = src->rep.second;
    copy->type = &qelIndexType;
}

}  // namespace

int Qel_GetIndexFromObj(Qel_Interp *interp, Qel_Obj *value, const char *const *table,
                        const char *message, int flags, int *indexOut) {
    // The cached answer counts only for the very table it was made from, compared by address. A
    // table must therefore stay in place and keep its order as long as values may refer to it.
    if (value->type == &qelIndexType && value->rep.first == static_cast<const void *>(table)) {
        *indexOut = static_cast<int>(reinterpret_cast<intptr_t>(value->rep.second));
        return QEL_OK;
    }
    int length;
    // Besides supplying the key, this makes sure the value has a text before its old
    // representation is dropped further down; the index type could not rebuild one.
    const char *key = Qel_GetStringFromObj(value, &length);
    int index = -1;
    int prefixMatches = 0;
    for (int i = 0; table[i] != nullptr; ++i) {
        const char *entry = table[i];
        // An exact match wins at once, even when the key is also a prefix of other entries. The
        // jump skips the count and flag tests below, so it satisfies QEL_EXACT too.
        if (std::strcmp(key, entry) == 0) {
            index = i;
            prefixMatches = 1;
            goto found;
        }
        // Counts the entries that begin with the key. An empty key compares zero bytes and so
        // matches every entry, which makes it ambiguous in a table of two or more.
        if (std::strncmp(key, entry, static_cast<size_t>(length)) == 0) {
            ++prefixMatches;
            index = i;
        }
    }
    if (prefixMatches != 1 || (flags & QEL_EXACT)) {
        if (interp != nullptr) {
            Qel_Obj *result = Qel_GetObjResult(interp);
            // A shared result may be held elsewhere, so the message is appended to a private copy
            // that first becomes the result.
            if (Qel_IsShared(result)) {
                result = Qel_DuplicateObj(result);
                Qel_SetObjResult(interp, result);
            }
            Qel_AppendStringsToObj(result, (prefixMatches > 1 && !(flags & QEL_EXACT))
                                               ? "ambiguous "
                                               : "bad ",
                                   message, " \"", key, "\": must be ", table[0], nullptr);
            // With the entries a, b and c the list reads "a, b, or c": the separator turns into ",
            // or " when the entry after the current one is the terminating null.
            for (int i = 1; table[i] != nullptr; ++i) {
                Qel_AppendStringsToObj(result, table[i + 1] == nullptr ? ", or " : ", ",
                                       table[i], nullptr);
            }
        }
        return QEL_ERROR;
    }

found:
    // The old representation is released by its own type before the two words are overwritten;
    // afterwards nothing would point to what it owned.
    if (value->type != nullptr && value->type->freeRep != nullptr) {
        value->type->freeRep(value);
    }
    value->rep.first = const_cast<char **>(table);
    value->rep.second = reinterpret_cast<void *>(static_cast<intptr_t>(index));
    value->type = &qelIndexType;
    *indexOut = index;
    return QEL_OK;
}

// Only translates the index and checks no range: negative numbers and numbers past endValue come
// back as they are, for the caller to handle.
int QelGetIntForIndex(Qel_Interp *interp, Qel_Obj *value, int endValue, int *indexOut) {
    if (value->type == &qelIntType) {
        *indexOut = value->rep.asLong;
        return QEL_OK;
    }
    int length;
    const char *text = Qel_GetStringFromObj(value, &length);
    // Accepts "e", "en" and "end". A longer word such as "endx" fails because the comparison
    // covers its full length and runs into the end of "end".
    if (length > 0 && text[0] == 'e' && std::strncmp(text, "end", static_cast<size_t>(length)) == 0) {
        *indexOut = endValue;
        return QEL_OK;
    }
    int n;
    // Passing no interpreter keeps the general integer error out of the result; the message below
    // also mentions "end".
    if (Qel_GetIntFromObj(nullptr, value, &n) != QEL_OK) {
        if (interp != nullptr) {
            Qel_ResetResult(interp);
            Qel_AppendResult(interp, "bad index \"", text, "\": must be integer or \"end\"",
                             nullptr);
        }
        return QEL_ERROR;
    }
    *indexOut = n;
    return QEL_OK;
}

void Qel_WrongNumArgs(Qel_Interp *interp, int objc, Qel_Obj *const objv[], const char *message) {
    Qel_Obj *result = Qel_GetObjResult(interp);
    if (Qel_IsShared(result)) {
        result = Qel_DuplicateObj(result);
        Qel_SetObjResult(interp, result);
    }
    Qel_AppendToObj(result, "wrong # args: should be \"", -1);
    for (int i = 0; i < objc; ++i) {
        Qel_Obj *word = objv[i];
        const char *text;
        // An index word is shown as the full keyword from its table, so an abbreviation typed by
        // the user is spelled out. The words "info" and "lev" with the message "?number?" give:
        // wrong # args: should be "info level ?number?".
        if (word->type == &qelIndexType) {
            auto *table = static_cast<const char *const *>(word->rep.first);
            text = table[reinterpret_cast<intptr_t>(word->rep.second)];
        } else {
            text = Qel_GetStringFromObj(word, nullptr);
        }
        Qel_AppendToObj(result, text, -1);
        if (i < objc - 1) {
            Qel_AppendToObj(result, " ", 1);
        }
    }
    if (message != nullptr) {
        Qel_AppendStringsToObj(result, " ", message, nullptr);
    }
    Qel_AppendToObj(result, "\"", 1);
}
