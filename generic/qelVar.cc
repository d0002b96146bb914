/*
 * qelVar.cc --
 *
 *	Script variables: looking up plain, qualified and "name(index)"
 *	names in the current frame or namespace, reading, writing and
 *	unsetting scalars and array elements, traces on reads, writes and
 *	unsets, the teardown of whole tables of variables, and the links that
 *	upvar, global and variable make.  Host variables (qelLink.cc) and the
 *	variable commands (qelVarCmds.cc) build on this module.
 */

#include "qelInt.h"

#include <array>

namespace {

const char kNoSuchVar[] = "no such variable";
const char kIsArray[] = "variable is array";
const char kNeedArray[] = "variable isn't array";
const char kNoSuchElement[] = "no such element in array";
const char kDanglingElement[] = "upvar refers to element in deleted array";
const char kDanglingVar[] = "upvar refers to variable in deleted namespace";
const char kNoSuchNamespace[] = "parent namespace doesn't exist";
const char kMissingName[] = "missing variable name";

/* The bytes at which the scan of a name for its index stops: the end, "("
 * and the bytes that may start a multi-byte character. */
constexpr auto kSplitStops = [] {
    std::array<bool, 256> stops{};
    stops['\0'] = stops['('] = stops[0x1B] = true;
    for (int b = 0x80; b < 256; ++b) {
        stops[b] = true;
    }
    return stops;
}();

/*
 * A name of the form "name(index)" split into its two parts.  The name is
 * copied, so that callers' texts (which may be constants) are never
 * written.
 */
class SplitName {
  public:
    SplitName(const char *name1, const char *name2, int flags) : name1_(name1), name2_(name2) {
        if (!(flags & QEL_SPLIT_NAME)) {
            return;
        }
        name2_ = nullptr;
        size_t length = std::strlen(name1);
        if (length == 0 || name1[length - 1] != ')') {
            return;
        }
        /* The first "(" that is no part of a multi-byte character: the
         * loop stops only at bytes that may matter. */
        const char *stop = name1 + length;
        const bool kanji = globalDoKanjiScan != 0;
        const char *p = name1;
        for (;;) {
            while (!kSplitStops[static_cast<unsigned char>(*p)]) {
                ++p;
            }
            if (*p == '(' || *p == '\0') {
                break;
            }
            int n = kanji ? Qel_KanjiSkip(p, stop, nullptr) : 1;
            p += n > 0 ? n : 1;
        }
        if (*p != '(') {
            return;
        }
        size_t head = static_cast<size_t>(p - name1);
        char *copy = length < sizeof local_ ? local_ : Qel_Alloc(static_cast<unsigned>(length + 1));
        std::memcpy(copy, name1, length + 1);
        copy[head] = '\0';
        copy[length - 1] = '\0';
        name1_ = copy;
        name2_ = copy + head + 1;
        owned_ = copy != local_ ? copy : nullptr;
    }
    ~SplitName() {
        if (owned_ != nullptr) {
            Qel_Free(owned_);
        }
    }
    SplitName(const SplitName &) = delete;
    SplitName &operator=(const SplitName &) = delete;

    const char *name1() const { return name1_; }
    const char *name2() const { return name2_; }

  private:
    const char *name1_;
    const char *name2_;
    char *owned_ = nullptr;
    char local_[128];
};

/* "can't OP "NAME(INDEX)": REASON" */
void VarErrMsg(Qel_Interp *interp, const char *name1, const char *name2, const char *operation,
               const char *reason) {
    Qel_ResetResult(interp);
    Qel_AppendResult(interp, "can't ", operation, " \"", name1, nullptr);
    if (name2 != nullptr) {
        Qel_AppendResult(interp, "(", name2, ")", nullptr);
    }
    Qel_AppendResult(interp, "\": ", reason, nullptr);
}

void DeleteSearches(Var *array) {
    while (ArraySearch *s = array->searches) {
        array->searches = s->next;
        Qel_Free(reinterpret_cast<char *>(s));
    }
}

/* Takes a record's entry out of its table.  An element shares one block
 * with its entry (see CreateElement), so the entry goes when the record
 * is freed. */
inline void RemoveEntry(Var *var) {
    if (var->flags & VAR_ARRAY_ELEMENT) {
        QelUnlinkElement(var);
    } else {
        Qel_DeleteHashEntry(var->entry);
    }
}

/*
 * Frees a record (and then its array) that nothing needs any more.  An
 * array element is freed only when its array is known: deleting the
 * element's entry must also end the array's searches, whose walk
 * positions may point at that entry.  An element whose array is not
 * known stays in the table, undefined, until a later access through the
 * array or the array's deletion reclaims it; one whose array is gone
 * (no entry left) is simply freed.
 */
void CleanupVar(Var *var, Var *array) {
    if (VarIsUndefined(var) && var->refCount == 0 && var->traces == nullptr &&
        (var->flags & VAR_IN_HASHTABLE) &&
        (array != nullptr || !(var->flags & VAR_ARRAY_ELEMENT) || var->entry == nullptr)) {
        if (var->entry != nullptr) {
            if (array != nullptr && array->searches != nullptr) {
                DeleteSearches(array);
            }
            RemoveEntry(var);
        }
        Qel_Free(reinterpret_cast<char *>(var));
    }
    if (array != nullptr && VarIsUndefined(array) && array->refCount == 0 &&
        array->traces == nullptr && (array->flags & VAR_IN_HASHTABLE)) {
        if (array->entry != nullptr) {
            Qel_DeleteHashEntry(array->entry);
        }
        Qel_Free(reinterpret_cast<char *>(array));
    }
}

void FreeTraces(Interp *iPtr, Var *var, VarTrace *traces) {
    while (traces != nullptr) {
        VarTrace *next = traces->next;
        Qel_Free(reinterpret_cast<char *>(traces));
        traces = next;
    }
    for (ActiveVarTrace *a = iPtr->activeVarTraces; a != nullptr; a = a->next) {
        if (a->var == var) {
            a->nextTrace = nullptr;
        }
    }
}

/*
 * Calls the traces of an array and of one of its elements (or of a
 * scalar) for an event.  Returns null, or the error text of the first
 * trace that failed (unset traces cannot fail).
 */
char *CallTraces(Interp *iPtr, Var *array, Var *var, const char *name1, const char *name2,
                 int flags) {
    if (var->flags & VAR_TRACE_ACTIVE) {
        return nullptr;
    }
    var->flags |= VAR_TRACE_ACTIVE;
    var->refCount++;

    SplitName split(name1, name2, flags);
    name1 = split.name1();
    name2 = split.name2();
    flags &= ~QEL_SPLIT_NAME;

    char *result = nullptr;
    ActiveVarTrace active;
    active.next = iPtr->activeVarTraces;
    iPtr->activeVarTraces = &active;

    if (array != nullptr) {
        array->refCount++;
        active.var = array;
        for (VarTrace *t = array->traces; t != nullptr; t = active.nextTrace) {
            active.nextTrace = t->next;
            if (!(t->flags & flags)) {
                continue;
            }
            result = t->proc(t->data, AsPublic(iPtr), name1, name2, flags);
            if (result != nullptr) {
                if (flags & QEL_UNSETS) {
                    result = nullptr;
                } else {
                    goto done;
                }
            }
        }
    }

    if (flags & QEL_UNSETS) {
        flags |= QEL_TRACE_REMOVED;
    }
    active.var = var;
    for (VarTrace *t = var->traces; t != nullptr; t = active.nextTrace) {
        active.nextTrace = t->next;
        if (!(t->flags & flags)) {
            continue;
        }
        result = t->proc(t->data, AsPublic(iPtr), name1, name2, flags);
        if (result != nullptr) {
            if (flags & QEL_UNSETS) {
                result = nullptr;
            } else {
                goto done;
            }
        }
    }

done:
    if (array != nullptr) {
        array->refCount--;
    }
    var->flags &= ~VAR_TRACE_ACTIVE;
    var->refCount--;
    iPtr->activeVarTraces = active.next;
    return result;
}

inline bool HasTraces(const Var *var, const Var *array) {
    return var->traces != nullptr || (array != nullptr && array->traces != nullptr);
}

/*
 * Deletes the element table of an array that has already been detached
 * from its variable, calling the unset traces of the elements.  The
 * elements are first all detached from their entries and held, so that
 * nothing a trace does (through upvar links) can free an entry or record
 * the walk still needs.
 */
void DeleteArrayTable(Interp *iPtr, const char *arrayName, Qel_HashTable *table, int flags) {
    /*
     * Elements without traces go in one pass, each taken off the head of
     * its chain, so that the table stays whole: releasing their values
     * runs no script.  At the first element with traces the rest of the
     * table takes the general path below, in the same order.
     */
    constexpr int kAhead = 16;  /* chains fetched ahead: their blocks lie anywhere */
    for (int i = 0; i < table->bucketCount; ++i) {
        if (i + kAhead < table->bucketCount) {
            if (Qel_HashEntry *ahead = table->bucketArray[i + kAhead]) {
                __builtin_prefetch(QelElementOfEntry(ahead));
                __builtin_prefetch(ahead);
            }
        }
        while (Qel_HashEntry *e = table->bucketArray[i]) {
            auto *el = static_cast<Var *>(Qel_GetHashValue(e));
            if (el->traces != nullptr) {
                goto general;
            }
            table->bucketArray[i] = e->next;
            table->entryCount--;
            el->entry = nullptr;
            if (VarIsScalar(el) && el->value.obj != nullptr) {
                QelDecrRefCount(el->value.obj);
                el->value.obj = nullptr;
            }
            if (el->refCount == 0) {
                Qel_Free(reinterpret_cast<char *>(el));
            } else {
                /* A link still holds it: it stays, undefined, for its holder. */
                VarSetScalar(el);
                VarSetUndefined(el);
            }
        }
    }
general:
    int count = table->entryCount;
    Qel_HashEntry **entries = count > 0 ? reinterpret_cast<Qel_HashEntry **>(Qel_Alloc(
                                              static_cast<unsigned>(count * sizeof(Qel_HashEntry *))))
                                        : nullptr;
    Qel_HashSearch search;
    int n = 0;
    for (Qel_HashEntry *e = Qel_FirstHashEntry(table, &search); e != nullptr;
         e = Qel_NextHashEntry(&search)) {
        auto *el = static_cast<Var *>(Qel_GetHashValue(e));
        el->entry = nullptr;
        el->refCount++;
        entries[n++] = e;
    }
    /* The entries live on in their elements' blocks, each held until the end:
     * the table itself has nothing left to free. */
    for (int i = 0; i < table->bucketCount; ++i) {
        table->bucketArray[i] = nullptr;
    }
    table->entryCount = 0;
    for (int i = 0; i < n; ++i) {
        auto *el = static_cast<Var *>(Qel_GetHashValue(entries[i]));
        if (VarIsScalar(el) && el->value.obj != nullptr) {
            QelDecrRefCount(el->value.obj);
            el->value.obj = nullptr;
        }
        if (el->traces != nullptr) {
            el->flags &= ~VAR_TRACE_ACTIVE;
            CallTraces(iPtr, nullptr, el, arrayName, Qel_GetHashKey(table, entries[i]), flags);
            FreeTraces(iPtr, el, el->traces);
            el->traces = nullptr;
        }
        if (VarIsScalar(el) && el->value.obj != nullptr) {
            /* A trace set it again through a link. */
            QelDecrRefCount(el->value.obj);
            el->value.obj = nullptr;
        }
        VarSetScalar(el);
        VarSetUndefined(el);
    }
    for (int i = 0; i < n; ++i) {
        auto *el = static_cast<Var *>(Qel_GetHashValue(entries[i]));
        if (--el->refCount == 0) {
            Qel_Free(reinterpret_cast<char *>(el));
        }
    }
    Qel_Free(reinterpret_cast<char *>(entries));
    QelFreeElementTable(table);
}

/* Makes an array variable an undefined scalar and deletes its elements. */
void DeleteArray(Interp *iPtr, const char *arrayName, Var *var, int flags) {
    DeleteSearches(var);
    Qel_HashTable *table = var->value.table;
    var->value.obj = nullptr;
    VarSetScalar(var);
    VarSetUndefined(var);
    DeleteArrayTable(iPtr, arrayName, table, flags);
}

/* One record of a table (or a compiled slot) being torn down. */
void DeleteOneVar(Interp *iPtr, Var *var, Qel_HashTable *table, const char *name, int flags) {
    if (VarIsLink(var)) {
        Var *target = var->value.link;
        target->refCount--;
        if (target->refCount == 0 && VarIsUndefined(target) && target->traces == nullptr &&
            (target->flags & VAR_IN_HASHTABLE)) {
            if (target->entry == nullptr) {
                Qel_Free(reinterpret_cast<char *>(target));
            } else if (target->entry->table != table &&
                       !(target->flags & VAR_ARRAY_ELEMENT)) {
                /* An element waits for its array (see CleanupVar). */
                Qel_DeleteHashEntry(target->entry);
                Qel_Free(reinterpret_cast<char *>(target));
            }
        }
        var->value.link = nullptr;
        VarSetScalar(var);
    }
    if (var->traces != nullptr) {
        Qel_Obj *fullName = Qel_NewObj();
        Qel_IncrRefCount(fullName);
        if (name != nullptr) {
            Qel_AppendToObj(fullName, name, -1);
        } else {
            QelGetVariableFullName(iPtr, var, fullName);
        }
        CallTraces(iPtr, nullptr, var, Qel_GetStringFromObj(fullName, nullptr), nullptr, flags);
        QelDecrRefCount(fullName);
        FreeTraces(iPtr, var, var->traces);
        var->traces = nullptr;
    }
    if (VarIsArray(var)) {
        const char *arrayName = name;
        if (arrayName == nullptr && var->entry != nullptr) {
            arrayName = Qel_GetHashKey(var->entry->table, var->entry);
        }
        DeleteArray(iPtr, arrayName != nullptr ? arrayName : "", var, flags);
    }
    if (VarIsScalar(var) && var->value.obj != nullptr) {
        QelDecrRefCount(var->value.obj);
        var->value.obj = nullptr;
    }
    var->traces = nullptr;
    VarSetScalar(var);
    VarSetUndefined(var);
    if (var->flags & VAR_NAMESPACE_VAR) {
        var->flags &= ~VAR_NAMESPACE_VAR;
        var->refCount--;
    }
}

/* Whether a name is qualified.  Without a colon byte anywhere it cannot
 * be, and most names have none: the scan that steps over kanji is only
 * needed when there is one. */
inline bool HasNamespaceSeparator(const char *name) {
    return std::strchr(name, ':') != nullptr && Qel_KanjiFindNamespace(name) != nullptr;
}

/*
 * The compiled local slot of a procedure frame with this name (slots of
 * compiler temporaries have none), or null: the first named slot in slot
 * order among the frame's, found through the procedure's index of names.
 */
Var *FindCompiledLocal(CallFrame *frame, const char *name) {
    if (frame->proc == nullptr || frame->numLocals <= 0) {
        return nullptr;
    }
    int i = QelFindLocalSlot(frame->proc, name);
    return i >= 0 && i < frame->numLocals ? &frame->locals[i] : nullptr;
}

}  // namespace

Var *QelNewVar() {
    auto *var = reinterpret_cast<Var *>(Qel_Alloc(sizeof(Var)));
    std::memset(var, 0, sizeof(Var));
    var->flags = VAR_SCALAR | VAR_UNDEFINED | VAR_IN_HASHTABLE;
    return var;
}

namespace {

/*
 * The element of an array under a key, made (undefined) when missing: a
 * new element ends the array's searches.  An element and its hash entry
 * share one block, the record first and the entry with its key after it:
 * a lookup finds the record beside the entry it has just compared, and an
 * element costs one allocation.  Freeing the record frees the entry with
 * it, so an element that outlives its table (held by a link or a trace
 * walk) keeps its key readable to the end.
 */
/* The record of a new element's entry, made undefined. */
Var *InitElement(Var *array, Qel_HashEntry *e) {
    if (array->searches != nullptr) {
        DeleteSearches(array);
    }
    Var *el = QelElementOfEntry(e);
    std::memset(el, 0, sizeof(Var));
    el->flags = VAR_SCALAR | VAR_UNDEFINED | VAR_IN_HASHTABLE | VAR_ARRAY_ELEMENT;
    el->entry = e;
    el->id.ns = VarNamespace(array);
    Qel_SetHashValue(e, el);
    return el;
}

Var *CreateElement(Var *array, const char *key) {
    int isNew;
    Qel_HashEntry *e = QelElementEntry(array->value.table, key, &isNew);
    if (!isNew) {
        return static_cast<Var *>(Qel_GetHashValue(e));
    }
    return InitElement(array, e);
}

}  // namespace

Var *QelLookupVar(Qel_Interp *interp, const char *name1In, const char *name2In, int flags,
                  const char *operation, bool createName1, bool createName2, Var **arrayOut) {
    Interp *iPtr = AsInterp(interp);
    CallFrame *frame = iPtr->varFrame;
    Namespace *cxt = ((flags & QEL_GLOBAL_SCOPE) || frame == nullptr) ? iPtr->globalNs : frame->ns;
    const char *reason = nullptr;
    Var *var = nullptr;
    *arrayOut = nullptr;

    SplitName split(name1In, name2In, flags);
    const char *name1 = split.name1();
    const char *name2 = split.name2();

    /* Resolvers may take the name first. */
    if (cxt->varResolver != nullptr || iPtr->resolvers != nullptr) {
        int result = QEL_CONTINUE;
        if (cxt->varResolver != nullptr) {
            result = cxt->varResolver(interp, name1, reinterpret_cast<Qel_Namespace *>(cxt),
                                      flags, &var);
        }
        for (ResolverScheme *r = iPtr->resolvers; result == QEL_CONTINUE && r != nullptr;
             r = r->next) {
            if (r->varResolver != nullptr) {
                result = r->varResolver(interp, name1, reinterpret_cast<Qel_Namespace *>(cxt),
                                        flags, &var);
            }
        }
        if (result == QEL_OK) {
            goto lookupDone;
        }
        if (result != QEL_CONTINUE) {
            return nullptr;
        }
        var = nullptr;
    }

    if ((flags & (QEL_GLOBAL_SCOPE | QEL_NAMESPACE_SCOPE)) || frame == nullptr ||
        !frame->isProcFrame || HasNamespaceSeparator(name1)) {
        var = QelFindNamespaceVar(interp, name1, nullptr, flags & ~QEL_ERROR_MESSAGE);
        if (var == nullptr) {
            if (!createName1) {
                reason = kNoSuchVar;
                goto done;
            }
            Namespace *ns, *alt, *actual;
            const char *tail;
            QelGetNamespaceForQualName(interp, name1, nullptr, flags, &ns, &alt, &actual, &tail);
            if (ns == nullptr) {
                reason = kNoSuchNamespace;
                goto done;
            }
            if (tail == nullptr || *tail == '\0') {
                reason = kMissingName;
                goto done;
            }
            int isNew;
            Qel_HashEntry *e = Qel_CreateHashEntry(&ns->variables, tail, &isNew);
            var = QelNewVar();
            Qel_SetHashValue(e, var);
            var->entry = e;
            var->id.ns = ns;
        }
    } else {
        /* A simple name inside a procedure: compiled slots, then the table. */
        var = FindCompiledLocal(frame, name1);
        if (var == nullptr) {
            Qel_HashTable *table = frame->localTable;
            if (createName1) {
                if (table == nullptr) {
                    table = reinterpret_cast<Qel_HashTable *>(Qel_Alloc(sizeof(Qel_HashTable)));
                    Qel_InitHashTable(table, QEL_STRING_KEYS);
                    frame->localTable = table;
                }
                int isNew;
                Qel_HashEntry *e = Qel_CreateHashEntry(table, name1, &isNew);
                if (isNew) {
                    var = QelNewVar();
                    Qel_SetHashValue(e, var);
                    var->entry = e;
                } else {
                    var = static_cast<Var *>(Qel_GetHashValue(e));
                }
            } else {
                Qel_HashEntry *e = table == nullptr ? nullptr : Qel_FindHashEntry(table, name1);
                if (e == nullptr) {
                    reason = kNoSuchVar;
                    goto done;
                }
                var = static_cast<Var *>(Qel_GetHashValue(e));
            }
        }
    }

lookupDone:
    while (VarIsLink(var)) {
        var = var->value.link;
    }

    if (name2 != nullptr) {
        if (VarIsUndefined(var) && !(var->flags & VAR_ARRAY_ELEMENT)) {
            if (!createName1) {
                reason = kNoSuchVar;
                goto done;
            }
            if ((var->flags & VAR_IN_HASHTABLE) && var->entry == nullptr) {
                reason = kDanglingVar;
                goto done;
            }
            VarSetArray(var);
            VarSetDefined(var);
            var->value.table = QelNewElementTable();
        } else if (!VarIsArray(var)) {
            reason = kNeedArray;
            goto done;
        }
        *arrayOut = var;
        if (createName2) {
            var = CreateElement(var, name2);
        } else {
            var = QelFindElement(var->value.table, name2);
            if (var == nullptr) {
                reason = kNoSuchElement;
                goto done;
            }
        }
    }
    return var;

done:
    if (reason != nullptr && (flags & QEL_ERROR_MESSAGE) && operation != nullptr) {
        VarErrMsg(interp, name1, name2, operation, reason);
    }
    return nullptr;
}

/* ------------------------------------------------------------------------
 * Reading.
 */

namespace {

/*
 * Reads a variable record found by a lookup (array is its array, or null).
 * name1 and name2 are the names the caller used, for traces and messages.
 */
Qel_Obj *ReadVarRecord(Interp *iPtr, Var *var, Var *array, const char *name1, const char *name2,
                       int flags) {
    Qel_Interp *interp = AsPublic(iPtr);
    if (HasTraces(var, array)) {
        char *msg = CallTraces(iPtr, array, var, name1, name2,
                               (flags & (QEL_NAMESPACE_SCOPE | QEL_GLOBAL_SCOPE | QEL_SPLIT_NAME)) |
                                   QEL_READS);
        if (msg != nullptr) {
            if (flags & QEL_ERROR_MESSAGE) {
                SplitName split(name1, name2, flags);
                VarErrMsg(interp, split.name1(), split.name2(), "read", msg);
            }
            goto errorReturn;
        }
    }
    if (VarIsScalar(var) && !VarIsUndefined(var)) {
        return var->value.obj;
    }
    if (flags & QEL_ERROR_MESSAGE) {
        const char *reason;
        if (VarIsUndefined(var) && array != nullptr && !VarIsUndefined(array)) {
            reason = kNoSuchElement;
        } else if (VarIsArray(var)) {
            reason = kIsArray;
        } else {
            reason = kNoSuchVar;
        }
        SplitName split(name1, name2, flags);
        VarErrMsg(interp, split.name1(), split.name2(), "read", reason);
    }
errorReturn:
    if (VarIsUndefined(var)) {
        CleanupVar(var, array);
    }
    return nullptr;
}

Qel_Obj *GetVarByName(Qel_Interp *interp, const char *name1, const char *name2, int flags) {
    Var *array;
    Var *var = QelLookupVar(interp, name1, name2, flags, "read", false, false, &array);
    if (var == nullptr) {
        return nullptr;
    }
    return ReadVarRecord(AsInterp(interp), var, array, name1, name2, flags);
}

/* Writes a variable record found (or made) by a lookup. */
Qel_Obj *WriteVarRecord(Interp *iPtr, Var *var, Var *array, const char *name1,
                        const char *name2, Qel_Obj *newValue, int flags) {
    Qel_Interp *interp = AsPublic(iPtr);
    if ((var->flags & VAR_IN_HASHTABLE) && var->entry == nullptr) {
        if (flags & QEL_ERROR_MESSAGE) {
            SplitName split(name1, name2, flags);
            VarErrMsg(interp, split.name1(), split.name2(), "set",
                      (var->flags & VAR_ARRAY_ELEMENT) ? kDanglingElement : kDanglingVar);
        }
        goto cleanup;
    }
    if (VarIsArray(var) && !VarIsUndefined(var)) {
        if (flags & QEL_ERROR_MESSAGE) {
            SplitName split(name1, name2, flags);
            VarErrMsg(interp, split.name1(), split.name2(), "set", kIsArray);
        }
        goto cleanup;
    }

    {
        Qel_Obj *old = var->value.obj;
        if (flags & QEL_APPEND) {
            if (VarIsUndefined(var) && old != nullptr) {
                QelDecrRefCount(old);
                var->value.obj = nullptr;
                old = nullptr;
            }
            if (flags & QEL_AS_ELEMENT) {
                if (old == nullptr) {
                    old = QelNewEmptyObj();
                    var->value.obj = old;
                    Qel_IncrRefCount(old);
                } else if (Qel_IsShared(old)) {
                    var->value.obj = Qel_DuplicateObj(old);
                    QelDecrRefCount(old);
                    old = var->value.obj;
                    Qel_IncrRefCount(old);
                }
                if (Qel_ListObjAppendElement(interp, old, newValue) != QEL_OK) {
                    goto cleanup;
                }
            } else if (old == nullptr) {
                var->value.obj = newValue;
                Qel_IncrRefCount(newValue);
            } else {
                if (Qel_IsShared(old)) {
                    var->value.obj = Qel_DuplicateObj(old);
                    QelDecrRefCount(old);
                    old = var->value.obj;
                    Qel_IncrRefCount(old);
                }
                int length;
                const char *bytes = Qel_GetStringFromObj(newValue, &length);
                Qel_AppendToObj(old, bytes, length);
            }
        } else if (flags & QEL_AS_ELEMENT) {
            int length;
            const char *bytes = Qel_GetStringFromObj(newValue, &length);
            int listFlags;
            int needed = Qel_ScanCountedElement(bytes, length, &listFlags);
            Qel_Obj *element = QelNewEmptyObj();
            element->text = Qel_Alloc(static_cast<unsigned>(needed) + 1);
            element->textLen = Qel_ConvertCountedElement(bytes, length, element->text, listFlags);
            var->value.obj = element;
            Qel_IncrRefCount(element);
            if (old != nullptr) {
                QelDecrRefCount(old);
            }
        } else if (newValue != old) {
            var->value.obj = newValue;
            Qel_IncrRefCount(newValue);
            if (old != nullptr) {
                QelDecrRefCount(old);
            }
        }
    }
    VarSetScalar(var);
    VarSetDefined(var);
    if (array != nullptr) {
        VarSetDefined(array);
    }

    if (HasTraces(var, array)) {
        char *msg = CallTraces(iPtr, array, var, name1, name2,
                               (flags & (QEL_GLOBAL_SCOPE | QEL_NAMESPACE_SCOPE | QEL_SPLIT_NAME)) |
                                   QEL_WRITES);
        if (msg != nullptr) {
            if (flags & QEL_ERROR_MESSAGE) {
                SplitName split(name1, name2, flags);
                VarErrMsg(interp, split.name1(), split.name2(), "set", msg);
            }
            goto cleanup;
        }
    }
    if (VarIsScalar(var) && !VarIsUndefined(var)) {
        return var->value.obj;
    }
    return iPtr->sharedEmpty;

cleanup:
    if (VarIsUndefined(var)) {
        CleanupVar(var, array);
    }
    return nullptr;
}

Qel_Obj *SetVarByName(Qel_Interp *interp, const char *name1, const char *name2,
                      Qel_Obj *newValue, int flags) {
    ObjRef hold(newValue); /* released at the end; frees a value nobody kept */
    Var *array;
    Var *var = QelLookupVar(interp, name1, name2, flags, "set", true, true, &array);
    if (var == nullptr) {
        return nullptr;
    }
    return WriteVarRecord(AsInterp(interp), var, array, name1, name2, newValue, flags);
}

}  // namespace

Qel_Obj *QelAppendToVar(Qel_Interp *interp, Qel_Obj *nameObj, int count, Qel_Obj *const values[]) {
    constexpr int kFlags = QEL_ERROR_MESSAGE | QEL_SPLIT_NAME | QEL_APPEND;
    const char *name = Qel_GetStringFromObj(nameObj, nullptr);
    Var *array;
    Var *var = QelLookupVar(interp, name, nullptr, kFlags, "set", true, true, &array);
    if (var == nullptr) {
        return nullptr;
    }
    Qel_Obj *target = var->value.obj;
    if ((var->flags & (VAR_SCALAR | VAR_ARRAY | VAR_LINK | VAR_UNDEFINED)) == VAR_SCALAR &&
        !HasTraces(var, array) && !((var->flags & VAR_IN_HASHTABLE) && var->entry == nullptr) &&
        target != nullptr && !Qel_IsShared(target)) {
        /* The common case, a defined unshared value without traces: what
         * WriteVarRecord does for each piece, without its checks per
         * piece.  A piece that is the value itself grows with it. */
        for (int i = 0; i < count; ++i) {
            Qel_Obj *piece = values[i];
            if (piece->text == nullptr && piece->type == &qelIntType) {
                /* A number without a text is printed straight into the
                 * value: a text made for it would only be thrown away. */
                char buffer[16];
                Qel_AppendToObj(target, buffer, QelFormatInt(buffer, piece->rep.asLong));
                continue;
            }
            int length;
            const char *bytes = Qel_GetStringFromObj(piece, &length);
            Qel_AppendToObj(target, bytes, length);
        }
        return target;
    }
    Qel_Obj *value = nullptr;
    for (int i = 0; i < count; ++i) {
        if (i > 0 && HasTraces(var, array)) {
            /* A trace may have unset or relinked the variable: find it again. */
            value = Qel_ObjSetVar2(interp, nameObj, nullptr, values[i], kFlags);
        } else {
            ObjRef hold(values[i]);
            value = WriteVarRecord(AsInterp(interp), var, array, name, nullptr, values[i], kFlags);
        }
        if (value == nullptr) {
            return nullptr;
        }
    }
    return value;
}

int QelLappendToVar(Qel_Interp *interp, Qel_Obj *nameObj, int count, Qel_Obj *const values[],
                    Qel_Obj **resultOut) {
    const char *name = QelTextOf(nameObj);
    Var *array;
    Var *var = QelLookupVar(interp, name, nullptr, QEL_SPLIT_NAME, nullptr, false, false, &array);
    if (var == nullptr || (var->flags & (VAR_ARRAY | VAR_LINK)) || HasTraces(var, array)) {
        return QEL_CONTINUE;
    }
    Qel_Obj *list = VarIsUndefined(var) ? nullptr : var->value.obj;
    if (list == nullptr) {
        list = Qel_NewObj();
    } else if (Qel_IsShared(list)) {
        list = Qel_DuplicateObj(list);
    }
    /* One value (the usual case) is appended in place, its array grown by
     * reallocation; more go in with one replace. */
    int length;
    if (count == 1 ? Qel_ListObjAppendElement(interp, list, values[0]) != QEL_OK
                   : (Qel_ListObjLength(interp, list, &length) != QEL_OK ||
                      Qel_ListObjReplace(interp, list, length, 0, count, values) != QEL_OK)) {
        if (list->refs == 0) {
            Qel_IncrRefCount(list);
            QelDecrRefCount(list);
        }
        return QEL_ERROR;
    }
    if (list == var->value.obj && array == nullptr && !VarIsUndefined(var) &&
        !((var->flags & VAR_IN_HASHTABLE) && var->entry == nullptr)) {
        /* The variable's own list grew in place: a write would store the
         * same value again and call no traces. */
        *resultOut = list;
        return QEL_OK;
    }
    Qel_IncrRefCount(list);
    Qel_Obj *result = WriteVarRecord(AsInterp(interp), var, array, name, nullptr, list,
                                     QEL_ERROR_MESSAGE | QEL_SPLIT_NAME);
    QelDecrRefCount(list);
    *resultOut = result;
    return result != nullptr ? QEL_OK : QEL_ERROR;
}

namespace {

inline const char *TextOrNull(Qel_Obj *v) {
    return v == nullptr ? nullptr : Qel_GetStringFromObj(v, nullptr);
}

/* Moves an error left in the object result into the string result. */
inline void MoveErrorToText(Qel_Interp *interp) {
    Qel_Obj *result = Qel_GetObjResult(interp);
    Qel_IncrRefCount(result);
    Qel_SetResult(interp, Qel_GetStringFromObj(result, nullptr), QEL_VOLATILE);
    QelDecrRefCount(result);
}

}  // namespace

Qel_Obj *Qel_ObjGetVar2(Qel_Interp *interp, Qel_Obj *name1, Qel_Obj *name2, int flags) {
    return GetVarByName(interp, Qel_GetStringFromObj(name1, nullptr), TextOrNull(name2), flags);
}

const char *Qel_GetVar2(Qel_Interp *interp, const char *name1, const char *name2, int flags) {
    Qel_Obj *v = GetVarByName(interp, name1, name2, flags);
    if (v == nullptr) {
        if (flags & QEL_ERROR_MESSAGE) {
            MoveErrorToText(interp);
        }
        return nullptr;
    }
    return Qel_GetStringFromObj(v, nullptr);
}

const char *Qel_GetVar(Qel_Interp *interp, const char *name, int flags) {
    return Qel_GetVar2(interp, name, nullptr, flags | QEL_SPLIT_NAME);
}

Qel_Obj *Qel_ObjSetVar2(Qel_Interp *interp, Qel_Obj *name1, Qel_Obj *name2, Qel_Obj *value,
                        int flags) {
    return SetVarByName(interp, Qel_GetStringFromObj(name1, nullptr), TextOrNull(name2), value,
                        flags);
}

const char *Qel_SetVar2(Qel_Interp *interp, const char *name1, const char *name2,
                        const char *text, int flags) {
    Qel_Obj *v = SetVarByName(interp, name1, name2, Qel_NewStringObj(text, -1), flags);
    if (v == nullptr) {
        if (flags & QEL_ERROR_MESSAGE) {
            MoveErrorToText(interp);
        }
        return nullptr;
    }
    return Qel_GetStringFromObj(v, nullptr);
}

const char *Qel_SetVar(Qel_Interp *interp, const char *name, const char *text, int flags) {
    return Qel_SetVar2(interp, name, nullptr, text, flags | QEL_SPLIT_NAME);
}

/* ------------------------------------------------------------------------
 * Unsetting.
 */

int Qel_UnsetVar2(Qel_Interp *interp, const char *name1, const char *name2, int flags) {
    Interp *iPtr = AsInterp(interp);
    Var *array;
    Var *var = QelLookupVar(interp, name1, name2, flags, "unset", false, false, &array);
    if (var == nullptr) {
        return QEL_ERROR;
    }
    int result = VarIsUndefined(var) ? QEL_ERROR : QEL_OK;
    if (array != nullptr && array->searches != nullptr) {
        DeleteSearches(array);
    }

    /* Move the contents aside: the record is undefined while traces run. */
    Var copy = *var;
    VarSetScalar(var);
    VarSetUndefined(var);
    var->value.obj = nullptr;
    var->traces = nullptr;
    var->searches = nullptr;

    /*
     * The record is held until the old contents are gone: the unset
     * traces of the variable and of its elements may unset it again,
     * and such a nested unset must not free it under us.
     */
    var->refCount++;
    if (copy.traces != nullptr || (array != nullptr && array->traces != nullptr)) {
        copy.flags &= ~VAR_TRACE_ACTIVE;
        CallTraces(iPtr, array, &copy, name1, name2,
                   (flags & (QEL_GLOBAL_SCOPE | QEL_NAMESPACE_SCOPE | QEL_SPLIT_NAME)) | QEL_UNSETS);
        FreeTraces(iPtr, var, copy.traces);
        copy.traces = nullptr;
    }
    if (VarIsArray(&copy) && !VarIsUndefined(&copy)) {
        DeleteSearches(&copy);
        SplitName split(name1, name2, flags);
        DeleteArrayTable(iPtr, split.name1(), copy.value.table,
                         (flags & (QEL_GLOBAL_SCOPE | QEL_NAMESPACE_SCOPE)) | QEL_UNSETS);
    } else if (VarIsScalar(&copy) && copy.value.obj != nullptr) {
        QelDecrRefCount(copy.value.obj);
    }
    var->refCount--;
    if (var->flags & VAR_NAMESPACE_VAR) {
        var->flags &= ~VAR_NAMESPACE_VAR;
        var->refCount--;
    }
    if (result != QEL_OK && (flags & QEL_ERROR_MESSAGE)) {
        SplitName split(name1, name2, flags);
        VarErrMsg(interp, split.name1(), split.name2(), "unset",
                  array == nullptr ? kNoSuchVar : kNoSuchElement);
    }
    CleanupVar(var, array);
    return result;
}

int Qel_UnsetVar(Qel_Interp *interp, const char *name, int flags) {
    return Qel_UnsetVar2(interp, name, nullptr, flags | QEL_SPLIT_NAME);
}

/* ------------------------------------------------------------------------
 * Traces.
 */

int Qel_TraceVar2(Qel_Interp *interp, const char *name1, const char *name2, int flags,
                  Qel_VarTraceProc *proc, Qel_ClientData data) {
    Var *array;
    Var *var = QelLookupVar(interp, name1, name2, flags | QEL_ERROR_MESSAGE, "trace", true, true,
                            &array);
    if (var == nullptr) {
        return QEL_ERROR;
    }
    if ((var->flags & VAR_IN_HASHTABLE) && var->entry == nullptr) {
        /*
         * Reached through a link after its array or namespace was deleted:
         * nothing would ever call or free a trace on it.
         */
        SplitName split(name1, name2, flags);
        VarErrMsg(interp, split.name1(), split.name2(), "trace",
                  (var->flags & VAR_ARRAY_ELEMENT) ? kDanglingElement : kDanglingVar);
        return QEL_ERROR;
    }
    auto *t = reinterpret_cast<VarTrace *>(Qel_Alloc(sizeof(VarTrace)));
    t->proc = proc;
    t->data = data;
    t->flags = flags & (QEL_READS | QEL_WRITES | QEL_UNSETS);
    t->next = var->traces;
    var->traces = t;
    return QEL_OK;
}

int Qel_TraceVar(Qel_Interp *interp, const char *name, int flags, Qel_VarTraceProc *proc,
                 Qel_ClientData data) {
    return Qel_TraceVar2(interp, name, nullptr, flags | QEL_SPLIT_NAME, proc, data);
}

void Qel_UntraceVar2(Qel_Interp *interp, const char *name1, const char *name2, int flags,
                     Qel_VarTraceProc *proc, Qel_ClientData data) {
    Interp *iPtr = AsInterp(interp);
    Var *array;
    Var *var = QelLookupVar(interp, name1, name2,
                            flags & (QEL_GLOBAL_SCOPE | QEL_NAMESPACE_SCOPE | QEL_SPLIT_NAME),
                            nullptr, false, false, &array);
    if (var == nullptr) {
        return;
    }
    int mask = flags & (QEL_READS | QEL_WRITES | QEL_UNSETS);
    VarTrace **link = &var->traces;
    for (; *link != nullptr; link = &(*link)->next) {
        VarTrace *t = *link;
        if (t->proc == proc && t->flags == mask && t->data == data) {
            break;
        }
    }
    VarTrace *t = *link;
    if (t == nullptr) {
        return;
    }
    for (ActiveVarTrace *a = iPtr->activeVarTraces; a != nullptr; a = a->next) {
        if (a->nextTrace == t) {
            a->nextTrace = t->next;
        }
    }
    *link = t->next;
    Qel_Free(reinterpret_cast<char *>(t));
    if (VarIsUndefined(var)) {
        CleanupVar(var, array);
    }
}

void Qel_UntraceVar(Qel_Interp *interp, const char *name, int flags, Qel_VarTraceProc *proc,
                    Qel_ClientData data) {
    Qel_UntraceVar2(interp, name, nullptr, flags | QEL_SPLIT_NAME, proc, data);
}

Qel_ClientData Qel_VarTraceInfo2(Qel_Interp *interp, const char *name1, const char *name2,
                                 int flags, Qel_VarTraceProc *proc, Qel_ClientData prevData) {
    Var *array;
    Var *var = QelLookupVar(interp, name1, name2,
                            flags & (QEL_GLOBAL_SCOPE | QEL_NAMESPACE_SCOPE | QEL_SPLIT_NAME),
                            nullptr, false, false, &array);
    if (var == nullptr) {
        return nullptr;
    }
    VarTrace *t = var->traces;
    if (prevData != nullptr) {
        for (; t != nullptr; t = t->next) {
            if (t->data == prevData && t->proc == proc) {
                t = t->next;
                break;
            }
        }
    }
    for (; t != nullptr; t = t->next) {
        if (t->proc == proc) {
            return t->data;
        }
    }
    return nullptr;
}

Qel_ClientData Qel_VarTraceInfo(Qel_Interp *interp, const char *name, int flags,
                                Qel_VarTraceProc *proc, Qel_ClientData prevData) {
    return Qel_VarTraceInfo2(interp, name, nullptr, flags | QEL_SPLIT_NAME, proc, prevData);
}

/* ------------------------------------------------------------------------
 * Access by compiled local slot, for the engine.  The slot's name is the
 * variable name in traces and messages.
 */

namespace {

inline Var *LocalSlotVar(Interp *iPtr, int index, const char **nameOut) {
    Var *var = &iPtr->varFrame->locals[index];
    *nameOut = var->id.name != nullptr ? var->id.name : "";
    while (VarIsLink(var)) {
        var = var->value.link;
    }
    return var;
}

/*
 * Finds an element of the array held in a slot (already following links),
 * making the array and the element when asked.
 */
Var *SlotElement(Interp *iPtr, Var *array, const char *arrayName, const char *element,
                 bool create, bool createElement, const char *operation, bool leaveMessage) {
    const char *reason = nullptr;
    if (VarIsUndefined(array) && !(array->flags & VAR_ARRAY_ELEMENT)) {
        if (!create) {
            reason = kNoSuchVar;
        } else if ((array->flags & VAR_IN_HASHTABLE) && array->entry == nullptr) {
            reason = kDanglingVar;
        } else {
            VarSetArray(array);
            VarSetDefined(array);
            array->value.table = QelNewElementTable();
        }
    } else if (!VarIsArray(array)) {
        reason = kNeedArray;
    }
    if (reason == nullptr) {
        if (createElement) {
            return CreateElement(array, element);
        }
        if (Var *var = QelFindElement(array->value.table, element)) {
            return var;
        }
        reason = kNoSuchElement;
    }
    if (leaveMessage) {
        VarErrMsg(AsPublic(iPtr), arrayName, element, operation, reason);
    }
    return nullptr;
}

/*
 * The text of an element name.  An integer without a string form is
 * printed into the caller's buffer rather than given one: a loop counter
 * used as an index changes at every step, and its text would be made and
 * thrown away each time.  The text serves for the call only.
 */
inline const char *ElementName(Qel_Obj *v, char (&buffer)[16]) {
    if (v->text == nullptr && v->type == &qelIntType) {
        QelFormatInt(buffer, v->rep.asLong);
        return buffer;
    }
    return Qel_GetStringFromObj(v, nullptr);
}

/* The element a value names, found by number when it can be, else by the
 * name's text; null when there is none. */
inline Var *IndexedElement(Qel_HashTable *table, Qel_Obj *elementObj) {
    int32_t number;
    Var *var = QelFindNumberedElement(table, elementObj, &number);
    if (number >= 0) {
        return var;
    }
    char buffer[16];
    return QelFindElement(table, ElementName(elementObj, buffer));
}

/* An element that may be read or written without the general paths: no
 * traces on it or on its array, a scalar (or undefined) record that is
 * still in its table. */
inline bool PlainElement(const Var *var, const Var *array) {
    return (var->flags & (VAR_ARRAY | VAR_LINK)) == 0 && var->entry != nullptr &&
           var->traces == nullptr && array->traces == nullptr;
}

/* The same, and defined: its value may be read as it stands. */
inline bool PlainDefined(const Var *var, const Var *array) {
    return var != nullptr && PlainElement(var, array) && (var->flags & VAR_UNDEFINED) == 0;
}

Qel_Obj *IncrRecord(Qel_Interp *interp, Qel_Obj *value, long increment) {
    /* A shared integer gives a new one (the same as a copy set to the sum,
     * without copying its text). */
    if (value->type == &qelIntType && (Qel_IsShared(value) || value->text == nullptr)) {
        int32_t n = static_cast<int32_t>(static_cast<uint32_t>(value->rep.asLong) +
                                         static_cast<uint32_t>(increment));
        if (Qel_IsShared(value)) {
            return Qel_NewIntObj(n);
        }
        value->rep.asLong = n;
        return value;
    }
    /* Works on a copy when the value is shared; releases it on error. */
    bool copied = Qel_IsShared(value);
    Qel_Obj *target = copied ? Qel_DuplicateObj(value) : value;
    long n;
    if (Qel_GetLongFromObj(interp, target, &n) != QEL_OK) {
        if (copied) {
            Qel_IncrRefCount(target);
            QelDecrRefCount(target);
        }
        return nullptr;
    }
    Qel_SetLongObj(target, static_cast<int32_t>(static_cast<uint32_t>(n) +
                                               static_cast<uint32_t>(increment)));
    return target;
}

}  // namespace

Qel_Obj *QelGetIndexedScalar(Qel_Interp *interp, int index, bool leaveMessage) {
    Interp *iPtr = AsInterp(interp);
    const char *name;
    Var *var = LocalSlotVar(iPtr, index, &name);
    /* The fast path: a defined scalar with no traces. */
    if ((var->flags & (VAR_SCALAR | VAR_UNDEFINED)) == VAR_SCALAR && var->traces == nullptr) {
        return var->value.obj;
    }
    return ReadVarRecord(iPtr, var, nullptr, name, nullptr, leaveMessage ? QEL_ERROR_MESSAGE : 0);
}

Qel_Obj *QelGetElementOfIndexedArray(Qel_Interp *interp, int index, Qel_Obj *elementObj,
                                     bool leaveMessage) {
    Interp *iPtr = AsInterp(interp);
    const char *name;
    Var *array = LocalSlotVar(iPtr, index, &name);
    if ((array->flags & (VAR_ARRAY | VAR_UNDEFINED)) == VAR_ARRAY) {
        /* The fast path: an element found by number, plain and defined. */
        int32_t number;
        Var *var = QelFindNumberedElement(array->value.table, elementObj, &number);
        if (PlainDefined(var, array)) {
            return var->value.obj;
        }
    }
    char buffer[16];
    const char *element = ElementName(elementObj, buffer);
    Var *var = SlotElement(iPtr, array, name, element, false, false, "read", leaveMessage);
    if (var == nullptr) {
        return nullptr;
    }
    if (PlainDefined(var, array)) {
        return var->value.obj;
    }
    return ReadVarRecord(iPtr, var, array, name, element, leaveMessage ? QEL_ERROR_MESSAGE : 0);
}

namespace {

/* A record's value replaced by another (or the same) one. */
inline void StoreValue(Var *var, Qel_Obj *value) {
    Qel_Obj *old = var->value.obj;
    if (old != value) {
        var->value.obj = value;
        Qel_IncrRefCount(value);
        if (old != nullptr) {
            QelDecrRefCount(old);
        }
    }
}

}  // namespace

Qel_Obj *QelSetIndexedScalar(Qel_Interp *interp, int index, Qel_Obj *value, bool leaveMessage) {
    Interp *iPtr = AsInterp(interp);
    const char *name;
    Var *var = LocalSlotVar(iPtr, index, &name);
    if ((var->flags & (VAR_SCALAR | VAR_ARRAY | VAR_LINK)) == VAR_SCALAR &&
        var->traces == nullptr && !((var->flags & VAR_IN_HASHTABLE) && var->entry == nullptr)) {
        /* The fast path: a scalar (or undefined) slot with no traces. */
        StoreValue(var, value);
        VarSetDefined(var);
        return value;
    }
    ObjRef hold(value);
    return WriteVarRecord(iPtr, var, nullptr, name, nullptr, value,
                          leaveMessage ? QEL_ERROR_MESSAGE : 0);
}

Qel_Obj *QelSetElementOfIndexedArray(Qel_Interp *interp, int index, Qel_Obj *elementObj,
                                     Qel_Obj *value, bool leaveMessage) {
    Interp *iPtr = AsInterp(interp);
    ObjRef hold(value);
    const char *name;
    Var *array = LocalSlotVar(iPtr, index, &name);
    Var *var = nullptr;
    int32_t number = -1;
    if ((array->flags & (VAR_ARRAY | VAR_UNDEFINED)) == VAR_ARRAY) {
        var = QelFindNumberedElement(array->value.table, elementObj, &number);
    }
    char buffer[16];
    const char *element = nullptr;
    if (var == nullptr) {
        element = ElementName(elementObj, buffer);
        if (number >= 0) {
            /* A new element the number vector covers: linked in without
             * a search of its chain. */
            var = InitElement(array, QelAddNumberedElement(array->value.table, number, element));
        } else {
            var = SlotElement(iPtr, array, name, element, true, true, "set", leaveMessage);
            if (var == nullptr) {
                return nullptr;
            }
        }
    }
    if (PlainElement(var, array)) {
        /* What WriteVarRecord does for a plain assignment without traces. */
        StoreValue(var, value);
        VarSetScalar(var);
        VarSetDefined(var);
        VarSetDefined(array);
        return value;
    }
    if (element == nullptr) {
        element = ElementName(elementObj, buffer);
    }
    return WriteVarRecord(iPtr, var, array, name, element, value,
                          leaveMessage ? QEL_ERROR_MESSAGE : 0);
}

Qel_Obj *QelIncrVar2(Qel_Interp *interp, Qel_Obj *name1, Qel_Obj *name2, long increment,
                     bool splitName) {
    int flags = QEL_ERROR_MESSAGE | (splitName ? QEL_SPLIT_NAME : 0);
    {
        /* A defined scalar without traces: read and written through one
         * lookup.  Anything else reads and writes by name. */
        const char *text1 = QelTextOf(name1);
        const char *text2 = name2 != nullptr ? QelTextOf(name2) : nullptr;
        Var *array;
        Var *var = QelLookupVar(interp, text1, text2, flags & QEL_SPLIT_NAME, nullptr, false,
                                false, &array);
        if (var != nullptr && (var->flags & (VAR_SCALAR | VAR_UNDEFINED)) == VAR_SCALAR &&
            !HasTraces(var, array) && !((var->flags & VAR_IN_HASHTABLE) && var->entry == nullptr)) {
            Qel_Obj *result = IncrRecord(interp, var->value.obj, increment);
            if (result == nullptr) {
                return nullptr;
            }
            if (array == nullptr || !VarIsUndefined(array)) {
                /* All that a write would do here: no traces to call, no
                 * array to make defined. */
                StoreValue(var, result);
                return result;
            }
            ObjRef hold(result);
            return WriteVarRecord(AsInterp(interp), var, array, text1, text2, result, flags);
        }
    }
    Qel_Obj *value = Qel_ObjGetVar2(interp, name1, name2, flags);
    if (value == nullptr) {
        Qel_AddErrorInfo(interp, "\n    (reading value of variable to increment)");
        return nullptr;
    }
    Qel_Obj *result = IncrRecord(interp, value, increment);
    if (result == nullptr) {
        return nullptr;
    }
    return Qel_ObjSetVar2(interp, name1, name2, result, flags);
}

Qel_Obj *QelIncrIndexedScalar(Qel_Interp *interp, int index, long increment) {
    Qel_Obj *value = QelGetIndexedScalar(interp, index, true);
    if (value == nullptr) {
        Qel_AddErrorInfo(interp, "\n    (reading value of variable to increment)");
        return nullptr;
    }
    Qel_Obj *result = IncrRecord(interp, value, increment);
    if (result == nullptr) {
        return nullptr;
    }
    return QelSetIndexedScalar(interp, index, result, true);
}

namespace {

/* The element of a local array that incr may change through one lookup:
 * defined, without traces, in an array without traces; else null. */
Var *PlainDefinedElement(Interp *iPtr, int index, Qel_Obj *elementObj) {
    const char *name;
    Var *array = LocalSlotVar(iPtr, index, &name);
    if ((array->flags & (VAR_ARRAY | VAR_UNDEFINED)) != VAR_ARRAY || array->traces != nullptr) {
        return nullptr;
    }
    Var *var = IndexedElement(array->value.table, elementObj);
    return PlainDefined(var, array) ? var : nullptr;
}

}  // namespace

Qel_Obj *QelIncrElementOfIndexedArray(Qel_Interp *interp, int index, Qel_Obj *elementObj,
                                      long increment) {
    /* Anything but a plain defined element reads and writes through the
     * general paths, each with its own lookup. */
    if (Var *var = PlainDefinedElement(AsInterp(interp), index, elementObj)) {
        Qel_Obj *result = IncrRecord(interp, var->value.obj, increment);
        if (result != nullptr) {
            StoreValue(var, result);
        }
        return result;
    }
    Qel_Obj *value = QelGetElementOfIndexedArray(interp, index, elementObj, true);
    if (value == nullptr) {
        Qel_AddErrorInfo(interp, "\n    (reading value of variable to increment)");
        return nullptr;
    }
    Qel_Obj *result = IncrRecord(interp, value, increment);
    if (result == nullptr) {
        return nullptr;
    }
    return QelSetElementOfIndexedArray(interp, index, elementObj, result, true);
}

/* ------------------------------------------------------------------------
 * Tearing down tables of variables.
 */

void QelDeleteVars(Interp *iPtr, Qel_HashTable *table) {
    int flags = QEL_UNSETS;
    if (iPtr->globalNs != nullptr && table == &iPtr->globalNs->variables) {
        flags |= QEL_INTERP_DYING | QEL_GLOBAL_SCOPE;
    } else if (table == &QelCurrentNamespace(iPtr)->variables) {
        flags |= QEL_NAMESPACE_SCOPE;
    }

    /*
     * Work on snapshots of the table: traces may create or unset variables
     * meanwhile.  Each record of a snapshot is held until it is done.
     */
    while (table->entryCount > 0) {
        int count = table->entryCount;
        Var **snapshot = reinterpret_cast<Var **>(
            Qel_Alloc(static_cast<unsigned>(count * sizeof(Var *))));
        int n = 0;
        Qel_HashSearch search;
        for (Qel_HashEntry *e = Qel_FirstHashEntry(table, &search); e != nullptr;
             e = Qel_NextHashEntry(&search)) {
            auto *var = static_cast<Var *>(Qel_GetHashValue(e));
            var->refCount++;
            snapshot[n++] = var;
        }
        for (int i = 0; i < n; ++i) {
            Var *var = snapshot[i];
            DeleteOneVar(iPtr, var, table, nullptr, flags);
            if (var->entry != nullptr) {
                Qel_DeleteHashEntry(var->entry);
                var->entry = nullptr;
            }
        }
        for (int i = 0; i < n; ++i) {
            Var *var = snapshot[i];
            if (--var->refCount == 0) {
                Qel_Free(reinterpret_cast<char *>(var));
            }
        }
        Qel_Free(reinterpret_cast<char *>(snapshot));
    }
    Qel_DeleteHashTable(table);
}

void QelDeleteCompiledLocalVars(Interp *iPtr, CallFrame *frame) {
    Var *local = frame->locals;
    for (int i = 0; i < frame->numLocals; ++i, ++local) {
        const char *name = VarLocalName(local);
        DeleteOneVar(iPtr, local, nullptr, name != nullptr ? name : "", QEL_UNSETS);
    }
}

void QelGetVariableFullName(Interp *iPtr, Var *var, Qel_Obj *result) {
    if (var == nullptr || (var->flags & VAR_ARRAY_ELEMENT)) {
        return;
    }
    if (Namespace *ns = VarNamespace(var); ns != nullptr) {
        Qel_AppendToObj(result, ns->fullName, -1);
        if (ns != iPtr->globalNs) {
            Qel_AppendToObj(result, "::", 2);
        }
    }
    if (const char *name = VarLocalName(var); name != nullptr) {
        Qel_AppendToObj(result, name, -1);
    } else if (var->entry != nullptr) {
        Qel_AppendToObj(result, Qel_GetHashKey(var->entry->table, var->entry), -1);
    }
}

/* ------------------------------------------------------------------------
 * Links: upvar, global and variable.
 */

void QelVarErrMsg(Qel_Interp *interp, const char *name1, const char *name2,
                  const char *operation, const char *reason) {
    VarErrMsg(interp, name1, name2, operation, reason);
}

namespace {

/* The record of a simple name in a procedure frame, made when missing. */
Var *FrameVarForLink(CallFrame *frame, const char *name) {
    if (Var *local = FindCompiledLocal(frame, name)) {
        return local;
    }
    Qel_HashTable *table = frame->localTable;
    if (table == nullptr) {
        table = reinterpret_cast<Qel_HashTable *>(Qel_Alloc(sizeof(Qel_HashTable)));
        Qel_InitHashTable(table, QEL_STRING_KEYS);
        frame->localTable = table;
    }
    int isNew;
    Qel_HashEntry *e = Qel_CreateHashEntry(table, name, &isNew);
    if (!isNew) {
        return static_cast<Var *>(Qel_GetHashValue(e));
    }
    Var *var = QelNewVar();
    Qel_SetHashValue(e, var);
    var->entry = e;
    var->id.ns = frame->ns;
    return var;
}

void LinkError(Qel_Interp *interp, const char *before, const char *name, const char *after) {
    Qel_ResetResult(interp);
    Qel_AppendResult(interp, before, name, after, nullptr);
}

}  // namespace

int QelMakeUpvar(Qel_Interp *interp, CallFrame *frame, const char *otherName1,
                 const char *otherName2, int otherFlags, const char *myName, int myFlags) {
    Interp *iPtr = AsInterp(interp);
    Var *otherArray;
    Var *other;
    if (otherFlags & QEL_NAMESPACE_SCOPE) {
        other = QelLookupVar(interp, otherName1, otherName2, otherFlags | QEL_ERROR_MESSAGE,
                             "access", true, true, &otherArray);
    } else {
        CallFrame *saved = iPtr->varFrame;
        iPtr->varFrame = frame;
        other = QelLookupVar(interp, otherName1, otherName2, otherFlags | QEL_ERROR_MESSAGE,
                             "access", true, true, &otherArray);
        iPtr->varFrame = saved;
    }
    if (other == nullptr) {
        return QEL_ERROR;
    }

    /* The held reference keeps the other record alive while we work. */
    other->refCount++;
    Var *var = nullptr;
    CallFrame *current = iPtr->varFrame;
    const char *error = nullptr;
    if (!(myFlags & (QEL_GLOBAL_SCOPE | QEL_NAMESPACE_SCOPE)) && current != nullptr &&
        current->isProcFrame && !HasNamespaceSeparator(myName)) {
        var = FrameVarForLink(current, myName);
    } else {
        Namespace *ns, *alt, *actual;
        const char *tail;
        QelGetNamespaceForQualName(interp, myName, nullptr, myFlags, &ns, &alt, &actual, &tail);
        if (ns == nullptr) {
            ns = alt;
        }
        if (ns == nullptr || tail == nullptr) {
            LinkError(interp, "bad variable name \"", myName, "\": unknown namespace");
            goto failed;
        }
        if (VarNamespace(otherArray != nullptr ? otherArray : other) == nullptr) {
            LinkError(interp, "bad variable name \"", myName,
                      "\": upvar won't create namespace variable that refers to procedure variable");
            goto failed;
        }
        int isNew;
        Qel_HashEntry *e = Qel_CreateHashEntry(&ns->variables, tail, &isNew);
        if (isNew) {
            var = QelNewVar();
            Qel_SetHashValue(e, var);
            var->entry = e;
            var->id.ns = ns;
        } else {
            var = static_cast<Var *>(Qel_GetHashValue(e));
        }
    }

    if (var == other) {
        Qel_ResetResult(interp);
        Qel_AppendResult(interp, "can't upvar from variable to itself", nullptr);
        goto failed;
    }
    if (VarIsLink(var)) {
        Var *old = var->value.link;
        if (old == other) {
            other->refCount--;
            return QEL_OK;
        }
        old->refCount--;
        CleanupVar(old, nullptr);
    } else if (!VarIsUndefined(var)) {
        error = "\" already exists";
    } else if (var->traces != nullptr) {
        error = "\" has traces: can't use for upvar";
    }
    if (error != nullptr) {
        LinkError(interp, "variable \"", myName, error);
        goto failed;
    }
    VarSetLink(var);
    VarSetDefined(var);
    var->value.link = other;
    /* The reference taken above now belongs to the link. */
    return QEL_OK;

failed:
    other->refCount--;
    if (var != nullptr && var != other && VarIsUndefined(var) && !VarIsLink(var)) {
        CleanupVar(var, nullptr);
    }
    CleanupVar(other, otherArray);
    return QEL_ERROR;
}

int Qel_UpVar2(Qel_Interp *interp, const char *frameName, const char *name1, const char *name2,
               const char *localName, int flags) {
    CallFrame *frame;
    if (QelGetFrame(interp, frameName, &frame) == -1) {
        return QEL_ERROR;
    }
    return QelMakeUpvar(interp, frame, name1, name2, 0, localName, flags);
}

int Qel_UpVar(Qel_Interp *interp, const char *frameName, const char *varName,
              const char *localName, int flags) {
    CallFrame *frame;
    if (QelGetFrame(interp, frameName, &frame) == -1) {
        return QEL_ERROR;
    }
    return QelMakeUpvar(interp, frame, varName, nullptr, QEL_SPLIT_NAME, localName, flags);
}
