/*
 * qelListObj.cc --
 *
 *	The "list" value type: the split form of a list text cached as an
 *	array of element values, and the exported functions that build and
 *	change list values.  The text stays authoritative: a list value made
 *	from a text keeps that text until the list is changed.
 */

#include "qelInt.h"

namespace {

// The element slots are left unset and count starts at 0, so a caller fills a slot before counting
// it. FreeList releases just the slots below count. A capacity of 0 gives a null elements pointer.
List *NewList(int capacity) {
    /* Stops a count whose size in bytes would wrap around. */
    (void)QelGrowCapacity(capacity, sizeof(Qel_Obj *));
    auto *list = reinterpret_cast<List *>(Qel_Alloc(sizeof(List)));
    list->capacity = capacity;
    list->count = 0;
    list->elements = capacity > 0 ? reinterpret_cast<Qel_Obj **>(Qel_Alloc(
                                        static_cast<unsigned>(capacity * sizeof(Qel_Obj *))))
                                  : nullptr;
    return list;
}

// Valid only while v->type is &qelListType. Nothing here checks that, so callers run EnsureList
// first or are reached through the type's own table.
inline List *ListOf(Qel_Obj *v) { return static_cast<List *>(v->rep.first); }

// Drops one reference per element, then frees the array and its header. v->type still names the
// list type afterwards, so the caller must install another representation or clear the type, as
// Qel_SetListObj does.
void FreeList(Qel_Obj *v) {
    List *list = ListOf(v);
    for (int i = 0; i < list->count; ++i) {
        QelDecrRefCount(list->elements[i]);
    }
    Qel_Free(reinterpret_cast<char *>(list->elements));
    Qel_Free(reinterpret_cast<char *>(list));
}

// The copy gets its own array with the same spare capacity, but shares the element values, so each
// of them gains a reference.
void DupList(Qel_Obj *src, Qel_Obj *copy) {
    List *old = ListOf(src);
    List *list = NewList(old->capacity);
    list->count = old->count;
    for (int i = 0; i < old->count; ++i) {
        list->elements[i] = old->elements[i];
        Qel_IncrRefCount(list->elements[i]);
    }
    copy->rep.first = list;
    copy->type = &qelListType;
}

// Builds the text in two passes: the first sums the sizes and records quoting flags per element,
// the second writes with those same flags into one allocation. Elements a and bc, needing no
// quotes, are written as "a bc " and the last space becomes the terminator, so textLen is 4.
void UpdateListText(Qel_Obj *v) {
    List *list = ListOf(v);
    int count = list->count;
    if (count == 0) {
        v->text = qelEmptyString;
        v->textLen = 0;
        return;
    }
    int localFlags[32];
    int *flags = count <= 32 ? localFlags
                             : reinterpret_cast<int *>(
                                   Qel_Alloc(static_cast<unsigned>(count * sizeof(int))));
    size_t total = 1;
    for (int i = 0; i < count; ++i) {
        int length;
        // This call also makes sure the element has a text, which is why the second pass can read
        // e->text and e->textLen directly.
        const char *s = Qel_GetStringFromObj(list->elements[i], &length);
        total += static_cast<size_t>(Qel_ScanCountedElement(s, length, &flags[i])) + 1;
    }
    // The sum is kept in size_t and checked here because textLen is an int and the allocation size
    // is cast to unsigned.
    if (total > static_cast<size_t>(INT32_MAX)) {
        panic("unable to alloc %lu bytes", static_cast<unsigned long>(total));
    }
    char *text = Qel_Alloc(static_cast<unsigned>(total));
    char *d = text;
    for (int i = 0; i < count; ++i) {
        Qel_Obj *e = list->elements[i];
        d += Qel_ConvertCountedElement(e->text, e->textLen, d,
                                       flags[i] | (i == count - 1 ? QEL_ENDS_TEXT : 0));
        *d++ = ' ';
    }
    *--d = '\0';
    if (flags != localFlags) {
        Qel_Free(reinterpret_cast<char *>(flags));
    }
    v->text = text;
    v->textLen = static_cast<int>(d - text);
}

// Parses the text of v into a new list and installs it only when the whole text has parsed. On an
// error v keeps its former type and representation, and the elements built so far are released.
int ListFromAny(Qel_Interp *interp, Qel_Obj *v) {
    int length;
    const char *text = Qel_GetStringFromObj(v, &length);
    const char *limit = text + length;
    // One more than the number of white space characters bounds the number of elements, since
    // separators stand between them. For "a b {c d}" the estimate is 4 and 3 slots get used; the
    // space inside the braces only wastes a slot.
    int estimate = 1;
    for (const char *p = text; p < limit; ++p) {
        if (QelIsSpace(static_cast<unsigned char>(*p))) {
            ++estimate;
        }
    }
    List *list = NewList(estimate);
    for (const char *p = text; p < limit;) {
        const char *element, *next;
        int size, braced;
        if (QelFindElement(interp, p, static_cast<int>(limit - p), &element, &next, &size,
                           &braced) != QEL_OK) {
            for (int i = 0; i < list->count; ++i) {
                QelDecrRefCount(list->elements[i]);
            }
            Qel_Free(reinterpret_cast<char *>(list->elements));
            Qel_Free(reinterpret_cast<char *>(list));
            return QEL_ERROR;
        }
        // Only white space was left after the last element, so there is nothing to add.
        if (element >= limit) {
            break;
        }
        if (list->count >= estimate) {
            panic("SetListFromAny: bad size estimate for list");
        }
        Qel_Obj *e = QelNewEmptyObj();
        // An empty element such as {} keeps the empty text it was created with. Otherwise a braced
        // element is copied as it stands, while the other kind has its backslash sequences
        // replaced, so its length comes from the copy.
        if (size > 0) {
            e->text = Qel_Alloc(static_cast<unsigned>(size) + 1);
            if (braced) {
                std::memcpy(e->text, element, static_cast<size_t>(size));
                e->text[size] = '\0';
                e->textLen = size;
            } else {
                e->textLen = QelCopyAndCollapse(size, element, e->text);
            }
        }
        Qel_IncrRefCount(e);
        list->elements[list->count++] = e;
        p = next;
    }
    // The old representation goes last, once nothing can fail any more. The text of v is kept, as
    // the list was made from it.
    if (v->type != nullptr && v->type->freeRep != nullptr) {
        v->type->freeRep(v);
    }
    v->rep.first = list;
    v->type = &qelListType;
    return QEL_OK;
}

inline int EnsureList(Qel_Interp *interp, Qel_Obj *v) {
    return v->type == &qelListType ? QEL_OK : ListFromAny(interp, v);
}

}  // namespace

// The address of this table is what marks a value as a list: EnsureList compares v->type with it
// and skips parsing when they match.
const Qel_ObjType qelListType = {"list", FreeList, DupList, UpdateListText, ListFromAny};

// With no elements the result is a plain empty value without the list type; the first list
// operation on it converts it. Otherwise the text is null until UpdateListText builds it from the
// elements.
Qel_Obj *Qel_NewListObj(int count, Qel_Obj *const values[]) {
    Qel_Obj *v = QelNewEmptyObj();
    if (count <= 0) {
        return v;
    }
    List *list = NewList(count);
    for (int i = 0; i < count; ++i) {
        list->elements[i] = values[i];
        Qel_IncrRefCount(values[i]);
    }
    list->count = count;
    v->text = nullptr;
    v->rep.first = list;
    v->type = &qelListType;
    return v;
}

Qel_Obj *Qel_DbNewListObj(int count, Qel_Obj *const values[], const char *, int) {
    return Qel_NewListObj(count, values);
}

void Qel_SetListObj(Qel_Obj *v, int count, Qel_Obj *const values[]) {
    if (Qel_IsShared(v)) {
        panic("Qel_SetListObj called with shared object");
    }
    /* Take the new references first: a value may be one of our elements. */
    for (int i = 0; i < count; ++i) {
        Qel_IncrRefCount(values[i]);
    }
    QelFreeText(v);
    if (v->type != nullptr && v->type->freeRep != nullptr) {
        v->type->freeRep(v);
    }
    v->type = nullptr;
    if (count <= 0) {
        v->text = qelEmptyString;
        v->textLen = 0;
        return;
    }
    List *list = NewList(count);
    std::memcpy(list->elements, values, static_cast<size_t>(count) * sizeof(Qel_Obj *));
    list->count = count;
    v->rep.first = list;
    v->type = &qelListType;
}

// The array handed out is the list's own storage, not a copy, and no references are added. It
// stops being valid when the list grows, is set anew or takes another type.
int Qel_ListObjGetElements(Qel_Interp *interp, Qel_Obj *v, int *countOut,
                           Qel_Obj ***arrayOut) {
    if (EnsureList(interp, v) != QEL_OK) {
        return QEL_ERROR;
    }
    List *list = ListOf(v);
    *countOut = list->count;
    *arrayOut = list->elements;
    return QEL_OK;
}

// Takes its own reference to element, but only on success; when v is not a valid list, element is
// left untouched.
int Qel_ListObjAppendElement(Qel_Interp *interp, Qel_Obj *v, Qel_Obj *element) {
    if (Qel_IsShared(v)) {
        panic("Qel_ListObjAppendElement called with shared object");
    }
    if (EnsureList(interp, v) != QEL_OK) {
        return QEL_ERROR;
    }
    List *list = ListOf(v);
    if (list->capacity < list->count + 1) {
        // The sum is made in long long so that a count near the int limit cannot wrap before
        // QelGrowCapacity sees it.
        int capacity = QelGrowCapacity(list->count + 1LL, sizeof(Qel_Obj *));
        list->elements = reinterpret_cast<Qel_Obj **>(
            Qel_Realloc(reinterpret_cast<char *>(list->elements),
                        static_cast<unsigned>(capacity * sizeof(Qel_Obj *))));
        list->capacity = capacity;
    }
    list->elements[list->count++] = element;
    Qel_IncrRefCount(element);
    // The text no longer matches the elements, so it is dropped and rebuilt on demand.
    QelFreeText(v);
    return QEL_OK;
}

// Appending is a replacement of zero elements at the end. elements may be v itself: a list of 2
// then passes its own array with first 2 and newCount 2, and Qel_ListObjReplace reads that array
// before freeing it.
int Qel_ListObjAppendList(Qel_Interp *interp, Qel_Obj *v, Qel_Obj *elements) {
    if (Qel_IsShared(v)) {
        panic("Qel_ListObjAppendList called with shared object");
    }
    if (EnsureList(interp, v) != QEL_OK) {
        return QEL_ERROR;
    }
    int count;
    Qel_Obj **array;
    if (Qel_ListObjGetElements(interp, elements, &count, &array) != QEL_OK) {
        return QEL_ERROR;
    }
    return Qel_ListObjReplace(interp, v, ListOf(v)->count, 0, count, array);
}

// An index out of range is not an error: the answer is QEL_OK with a null value. A value that is
// found is lent without a new reference.
int Qel_ListObjIndex(Qel_Interp *interp, Qel_Obj *v, int index, Qel_Obj **valueOut) {
    if (EnsureList(interp, v) != QEL_OK) {
        return QEL_ERROR;
    }
    List *list = ListOf(v);
    *valueOut = (index < 0 || index >= list->count) ? nullptr : list->elements[index];
    return QEL_OK;
}

int Qel_ListObjLength(Qel_Interp *interp, Qel_Obj *v, int *countOut) {
    if (EnsureList(interp, v) != QEL_OK) {
        return QEL_ERROR;
    }
    *countOut = ListOf(v)->count;
    return QEL_OK;
}

// Replaces count elements from first on with newCount values. Positions are clamped rather than
// refused: in a list of 5, first 3 with count 10 removes 2 elements, and a first beyond the end
// appends.
int Qel_ListObjReplace(Qel_Interp *interp, Qel_Obj *v, int first, int count, int newCount,
                       Qel_Obj *const values[]) {
    if (Qel_IsShared(v)) {
        panic("Qel_ListObjReplace called with shared object");
    }
    if (EnsureList(interp, v) != QEL_OK) {
        return QEL_ERROR;
    }
    List *list = ListOf(v);
    int oldCount = list->count;
    if (first < 0) {
        first = 0;
    }
    if (first > oldCount) {
        first = oldCount;
    }
    if (count < 0) {
        count = 0;
    }
    if (count > oldCount - first) {
        count = oldCount - first;
    }
    if (newCount < 0) {
        newCount = 0;
    }
    /* New references first: the new values may be elements being removed. */
    for (int i = 0; i < newCount; ++i) {
        Qel_IncrRefCount(values[i]);
    }
    // Computed in long long and passed through the capacity check before it is narrowed to int
    // below.
    long long wantedSize = static_cast<long long>(oldCount) - count + newCount;
    if (wantedSize > list->capacity) {
        (void)QelGrowCapacity(wantedSize, sizeof(Qel_Obj *));
    }
    int newSize = static_cast<int>(wantedSize);
    int tail = oldCount - first - count;
    if (newSize > list->capacity) {
        int capacity = QelGrowCapacity(newSize, sizeof(Qel_Obj *));
        auto **elements = reinterpret_cast<Qel_Obj **>(
            Qel_Alloc(static_cast<unsigned>(capacity * sizeof(Qel_Obj *))));
        // The new array is put together from the kept head, the new values and the kept tail. The
        // old array is freed after the last copy, since values may point into it.
        std::memcpy(elements, list->elements, static_cast<size_t>(first) * sizeof(Qel_Obj *));
        for (int i = first; i < first + count; ++i) {
            QelDecrRefCount(list->elements[i]);
        }
        std::memcpy(elements + first + newCount, list->elements + first + count,
                    static_cast<size_t>(tail) * sizeof(Qel_Obj *));
        if (newCount > 0) {
            std::memcpy(elements + first, values, static_cast<size_t>(newCount) * sizeof(Qel_Obj *));
        }
        Qel_Free(reinterpret_cast<char *>(list->elements));
        list->elements = elements;
        list->capacity = capacity;
    } else {
        /* Release the removed elements after saving what we still need. */
        Qel_Obj *localRemoved[16];
        // The slots of the removed elements are about to be overwritten, so their pointers are set
        // aside first and released once the array is whole again. Up to 16 fit on the stack.
        Qel_Obj **removed = count <= 16 ? localRemoved
                                        : reinterpret_cast<Qel_Obj **>(Qel_Alloc(
                                              static_cast<unsigned>(count * sizeof(Qel_Obj *))));
        if (count > 0) {
            std::memcpy(removed, list->elements + first,
                        static_cast<size_t>(count) * sizeof(Qel_Obj *));
        }
        // Source and target can overlap, hence memmove. Replacing 2 elements at 1 in A B C D E by
        // X gives a tail of 2: D and E move from slot 3 to slot 2, X goes into slot 1, and the
        // result is A X D E.
        std::memmove(list->elements + first + newCount, list->elements + first + count,
                     static_cast<size_t>(tail) * sizeof(Qel_Obj *));
        if (newCount > 0) {
            std::memcpy(list->elements + first, values,
                        static_cast<size_t>(newCount) * sizeof(Qel_Obj *));
        }
        for (int i = 0; i < count; ++i) {
            QelDecrRefCount(removed[i]);
        }
        if (removed != localRemoved) {
            Qel_Free(reinterpret_cast<char *>(removed));
        }
    }
    list->count = newSize;
    QelFreeText(v);
    return QEL_OK;
}
