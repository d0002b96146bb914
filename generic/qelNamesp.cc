/*
 * qelNamesp.cc --
 *
 *	Namespaces: the tree of namespace records, splitting of qualified
 *	names, the fixed search order for commands and namespace variables,
 *	creation and (possibly deferred) deletion, teardown, the "nsName"
 *	value type and the invalidation of cached command lookups that a new
 *	command shadows.  Export, import, resolvers' registration and the
 *	namespace command build on this module.
 *
 *	Every scan for the "::" separator steps over whole multi-byte
 *	characters while kanji scanning is on.
 */

#include "qelInt.h"

namespace {

// The last id handed out. Qel_CreateNamespace increments before use, so ids start at 1. Teardown
// sets a namespace's id to 0, which no id cached at creation can equal.
long namespaceCounter = 0;
bool namespacesReady = false;

/* ------------------------------------------------------------------------
 * The "nsName" type: a name resolved to a namespace, cached together with
 * the context it was resolved in.
 */

struct ResolvedNsName {
    // The record behind this pointer outlives the namespace's deletion, because NsNameFromAny
    // counts a reference in ns->refCount. Reading ns->id and ns->flags through it therefore stays
    // valid.
    Namespace *ns;
    // Copy of ns->id at resolution time. A later difference means the namespace has been torn down
    // since.
    long nsId;
    // Compared only by address with the current namespace, as a relative name can mean something
    // else in another context. No reference is counted for it.
    Namespace *context;
    // Number of values sharing this record; DupNsName adds one and FreeNsName takes one away.
    int refCount;
};

void FreeNamespace(Namespace *ns);

// Gives up one value's share of the resolution. With two sharing values, the first call only
// lowers the count from 2 to 1. The second lets go of the namespace too, and that frees its record
// if deletion had left it waiting for this last reference. A null representation, meaning the name
// was not found, has nothing to release.
void FreeNsName(Qel_Obj *v) {
    auto *r = static_cast<ResolvedNsName *>(v->rep.first);
    if (r == nullptr) {
        return;
    }
    if (--r->refCount <= 0) {
        Namespace *ns = r->ns;
        // Both conditions are needed: a live namespace normally has a count of zero and still
        // belongs to the tree, where FinishDeletion will free it.
        if (--ns->refCount <= 0 && (ns->flags & NS_DEAD)) {
            FreeNamespace(ns);
        }
        Qel_Free(reinterpret_cast<char *>(r));
    }
}

void DupNsName(Qel_Obj *src, Qel_Obj *copy);
void UpdateNsNameText(Qel_Obj *v);
int NsNameFromAny(Qel_Interp *interp, Qel_Obj *v);

}  // namespace

const Qel_ObjType qelNsNameType = {"nsName", FreeNsName, DupNsName, UpdateNsNameText,
                                   NsNameFromAny};

namespace {

// Shares the resolution instead of copying it, so ns->refCount counts ResolvedNsName records and
// not values.
void DupNsName(Qel_Obj *src, Qel_Obj *copy) {
    auto *r = static_cast<ResolvedNsName *>(src->rep.first);
    copy->rep.first = r;
    if (r != nullptr) {
        r->refCount++;
    }
    copy->type = &qelNsNameType;
}

// Builds the text from the namespace's full name. A name that was never found, or whose namespace
// has been torn down since, gives the empty string.
void UpdateNsNameText(Qel_Obj *v) {
    auto *r = static_cast<ResolvedNsName *>(v->rep.first);
    const char *name = "";
    if (r != nullptr && r->ns->id == r->nsId && !(r->ns->flags & NS_DEAD)) {
        name = r->ns->fullName;
    }
    QelInitText(v, name, static_cast<int>(std::strlen(name)));
}

// Resolves the value's text in the current namespace. An unknown name is no error here: the value
// still becomes an "nsName", with a null representation, and the result is QEL_OK. Callers must
// test the representation to learn whether a namespace was found.
int NsNameFromAny(Qel_Interp *interp, Qel_Obj *v) {
    const char *name = Qel_GetStringFromObj(v, nullptr);
    Namespace *ns, *alt, *actual;
    const char *simple;
    QelGetNamespaceForQualName(interp, name, nullptr, QEL_FIND_NAMESPACE, &ns, &alt, &actual,
                               &simple);
    ResolvedNsName *r = nullptr;
    if (ns != nullptr) {
        ns->refCount++;
        r = reinterpret_cast<ResolvedNsName *>(Qel_Alloc(sizeof(ResolvedNsName)));
        *r = ResolvedNsName{ns, ns->id, QelCurrentNamespace(AsInterp(interp)), 1};
    }
    // The old representation is released only now, since fetching the text above may have needed
    // it.
    if (v->type != nullptr && v->type->freeRep != nullptr) {
        v->type->freeRep(v);
    }
    v->rep.first = r;
    v->type = &qelNsNameType;
    return QEL_OK;
}

// Frees the record and its two strings only. The hash tables must already be gone, which
// FinishDeletion sees to before it calls this or sets NS_DEAD.
void FreeNamespace(Namespace *ns) {
    Qel_Free(ns->name);
    Qel_Free(ns->fullName);
    Qel_Free(reinterpret_cast<char *>(ns));
}

/* Advances past one separator ("::" and any further colons). */
inline const char *SkipSeparator(const char *p) {
    p += 2;
    // Extra colons belong to the separator, so "a:::b" has the components "a" and "b", not "a" and
    // ":b".
    while (*p == ':') {
        ++p;
    }
    return p;
}

/*
 * Finds the end of the component at start: returns the address of its
 * separator, or of the terminating NUL.  Multi-byte characters are
 * stepped over whole.
 */
const char *ComponentEnd(const char *start) {
    const char *stop = nullptr;
    for (const char *p = start; *p != '\0';) {
        if (QelIsKanjiStart(static_cast<unsigned char>(*p))) {
            // The end of the string is measured at the first multi-byte character only, so plain
            // names avoid the extra strlen. QelUnitLength needs it as the limit of the character.
            if (stop == nullptr) {
                stop = p + std::strlen(p);
            }
            p += QelUnitLength(p, stop);
            continue;
        }
        // A single colon is an ordinary character: for "a:b::c" the component is "a:b".
        if (p[0] == ':' && p[1] == ':') {
            return p;
        }
        ++p;
    }
    return start + std::strlen(start);
}

}  // namespace

void QelInitNamespaces() {
    if (!namespacesReady) {
        namespacesReady = true;
        Qel_RegisterObjType(&qelNsNameType);
    }
}

Qel_Namespace *Qel_GetCurrentNamespace(Qel_Interp *interp) {
    return reinterpret_cast<Qel_Namespace *>(QelCurrentNamespace(AsInterp(interp)));
}

Qel_Namespace *Qel_GetGlobalNamespace(Qel_Interp *interp) {
    return reinterpret_cast<Qel_Namespace *>(AsInterp(interp)->globalNs);
}

// Walks a qualified name along two paths at once: ns from the starting namespace and alt from the
// global one. For "a::b" looked up in ::x, *nsOut becomes ::x::a, *altNsOut becomes ::a and
// *simpleNameOut "b"; a path that does not exist gives null. The return value is QEL_OK in each
// case, so callers must check the outputs. The simple name points into qualName and is valid only
// as long as that string.
int QelGetNamespaceForQualName(Qel_Interp *interp, const char *qualName, Namespace *context,
                               int flags, Namespace **nsOut, Namespace **altNsOut,
                               Namespace **actualContextOut, const char **simpleNameOut) {
    Interp *iPtr = AsInterp(interp);
    Namespace *global = iPtr->globalNs;
    Namespace *ns;
    if (flags & (QEL_NAMESPACE_SCOPE | QEL_FIND_NAMESPACE)) {
        ns = QelCurrentNamespace(iPtr);
    } else if (flags & QEL_GLOBAL_SCOPE) {
        ns = global;
    } else if (context != nullptr) {
        ns = context;
    } else {
        ns = QelCurrentNamespace(iPtr);
    }

    const char *start = qualName;
    // A leading separator makes the name absolute. The walk then starts at the global namespace,
    // and the second path is dropped below. The name "::" alone is answered here, with an empty
    // simple name.
    if (start[0] == ':' && start[1] == ':') {
        start = SkipSeparator(start);
        ns = global;
        if (*start == '\0') {
            *nsOut = global;
            *altNsOut = nullptr;
            *actualContextOut = global;
            *simpleNameOut = start;
            return QEL_OK;
        }
    }
    *actualContextOut = ns;

    Namespace *alt = global;
    // The second path is dropped when it would repeat the first, or when the flags ask for a
    // single namespace.
    if (ns == global || (flags & (QEL_NAMESPACE_SCOPE | QEL_FIND_NAMESPACE))) {
        alt = nullptr;
    }

    Qel_DString buffer;
    Qel_DStringInit(&buffer);
    const char *end = start;
    while (*start != '\0') {
        const char *sep = ComponentEnd(start);
        const char *nsName;
        // Without QEL_FIND_NAMESPACE the last component is handed back without a lookup, so it
        // need not exist, and QEL_CREATE_NAMESPACES does not create it.
        if (*sep == '\0') {
            /* The last component: a simple name, or a namespace. */
            if (!(flags & QEL_FIND_NAMESPACE)) {
                *nsOut = ns;
                *altNsOut = alt;
                *simpleNameOut = start;
                Qel_DStringFree(&buffer);
                return QEL_OK;
            }
            nsName = start;
            end = sep;
        } else {
            // The component is copied because the hash lookup needs a terminated key and qualName
            // must not be changed. The buffer is reused for the next component.
            Qel_DStringSetLength(&buffer, 0);
            Qel_DStringAppend(&buffer, start, static_cast<int>(sep - start));
            nsName = Qel_DStringValue(&buffer);
            end = SkipSeparator(sep);
        }

        if (ns != nullptr) {
            Qel_HashEntry *e = Qel_FindHashEntry(&ns->children, nsName);
            if (e != nullptr) {
                ns = static_cast<Namespace *>(Qel_GetHashValue(e));
            } else if (flags & QEL_CREATE_NAMESPACES) {
                // Qel_CreateNamespace resolves its name in the current namespace. The temporary
                // frame makes ns current, so the single component nsName is created as a child of
                // ns and not wherever the caller happens to be.
                Qel_CallFrame frame;
                Qel_PushCallFrame(interp, &frame, reinterpret_cast<Qel_Namespace *>(ns), 0);
                Namespace *created = reinterpret_cast<Namespace *>(
                    Qel_CreateNamespace(interp, nsName, nullptr, nullptr));
                Qel_PopCallFrame(interp);
                if (created == nullptr) {
                    panic("Could not create namespace '%s'", nsName);
                }
                ns = created;
            } else {
                ns = nullptr;
            }
        }
        // The global path only follows namespaces that exist; creation is confined to the first
        // path.
        if (alt != nullptr) {
            Qel_HashEntry *e = Qel_FindHashEntry(&alt->children, nsName);
            alt = e != nullptr ? static_cast<Namespace *>(Qel_GetHashValue(e)) : nullptr;
        }
        // Once both paths are lost, further components cannot bring either back. *actualContextOut
        // keeps the starting namespace set above.
        if (ns == nullptr && alt == nullptr) {
            *nsOut = nullptr;
            *altNsOut = nullptr;
            *simpleNameOut = nullptr;
            Qel_DStringFree(&buffer);
            return QEL_OK;
        }
        start = end;
    }

    /* The name ended with a separator (or was empty). */
    if (flags & QEL_FIND_NAMESPACE) {
        *simpleNameOut = nullptr;
        // The empty name stands for the global namespace only when that is where the search began;
        // elsewhere it names nothing.
        if (*qualName == '\0' && ns != global) {
            ns = nullptr;
        }
    } else {
        *simpleNameOut = end;
    }
    *nsOut = ns;
    *altNsOut = alt;
    Qel_DStringFree(&buffer);
    return QEL_OK;
}

Qel_Namespace *Qel_FindNamespace(Qel_Interp *interp, const char *name, Qel_Namespace *context,
                                 int flags) {
    Namespace *ns, *alt, *actual;
    const char *simple;
    QelGetNamespaceForQualName(interp, name, reinterpret_cast<Namespace *>(context),
                               flags | QEL_FIND_NAMESPACE, &ns, &alt, &actual, &simple);
    if (ns == nullptr && (flags & QEL_ERROR_MESSAGE)) {
        Qel_ResetResult(interp);
        Qel_AppendResult(interp, "unknown namespace \"", name, "\"", nullptr);
    }
    return reinterpret_cast<Qel_Namespace *>(ns);
}

// Asks the context's own resolver first, then the interpreter's resolvers in list order, and last
// the fixed search of at most two namespaces. A resolver passes the question on by returning
// QEL_CONTINUE; another code ends the search.
Qel_Command Qel_FindCommand(Qel_Interp *interp, const char *name, Qel_Namespace *context,
                            int flags) {
    Interp *iPtr = AsInterp(interp);
    Namespace *cxt;
    if (flags & QEL_GLOBAL_SCOPE) {
        cxt = iPtr->globalNs;
    } else if (context != nullptr) {
        cxt = reinterpret_cast<Namespace *>(context);
    } else {
        cxt = QelCurrentNamespace(iPtr);
    }

    // cxt serves the resolvers only. The fixed search further down works out its starting point
    // again from context and flags.
    if (cxt->cmdResolver != nullptr || iPtr->resolvers != nullptr) {
        Qel_Command cmd = nullptr;
        int result = QEL_CONTINUE;
        if (cxt->cmdResolver != nullptr) {
            result = cxt->cmdResolver(interp, name, reinterpret_cast<Qel_Namespace *>(cxt), flags,
                                      &cmd);
        }
        for (ResolverScheme *r = iPtr->resolvers; result == QEL_CONTINUE && r != nullptr;
             r = r->next) {
            if (r->cmdResolver != nullptr) {
                result = r->cmdResolver(interp, name, reinterpret_cast<Qel_Namespace *>(cxt),
                                        flags, &cmd);
            }
        }
        // The resolver's answer is final, even if it left cmd null.
        if (result == QEL_OK) {
            return cmd;
        }
        // A resolver that fails ends the lookup without the "unknown command" message, even under
        // QEL_ERROR_MESSAGE.
        if (result != QEL_CONTINUE) {
            return nullptr;
        }
    }

    Namespace *ns[2], *actual;
    const char *simple;
    QelGetNamespaceForQualName(interp, name, reinterpret_cast<Namespace *>(context), flags, &ns[0],
                               &ns[1], &actual, &simple);
    // The order matters: the context's path comes first, so "foo" used in ::x finds ::x::foo
    // before ::foo.
    for (int i = 0; i < 2; ++i) {
        if (ns[i] != nullptr && simple != nullptr) {
            Qel_HashEntry *e = Qel_FindHashEntry(&ns[i]->commands, simple);
            if (e != nullptr) {
                return static_cast<Qel_Command>(Qel_GetHashValue(e));
            }
        }
    }
    if (flags & QEL_ERROR_MESSAGE) {
        Qel_ResetResult(interp);
        Qel_AppendResult(interp, "unknown command \"", name, "\"", nullptr);
    }
    return nullptr;
}

// Follows the same order as Qel_FindCommand, with the variable resolvers and variable tables. It
// looks at namespace variables only and does not consult call frames for local ones.
Var *QelFindNamespaceVar(Qel_Interp *interp, const char *name, Namespace *context, int flags) {
    Interp *iPtr = AsInterp(interp);
    Namespace *cxt;
    if (flags & QEL_GLOBAL_SCOPE) {
        cxt = iPtr->globalNs;
    } else if (context != nullptr) {
        cxt = context;
    } else {
        cxt = QelCurrentNamespace(iPtr);
    }

    if (cxt->varResolver != nullptr || iPtr->resolvers != nullptr) {
        Var *var = nullptr;
        int result = QEL_CONTINUE;
        if (cxt->varResolver != nullptr) {
            result = cxt->varResolver(interp, name, reinterpret_cast<Qel_Namespace *>(cxt), flags,
                                      &var);
        }
        for (ResolverScheme *r = iPtr->resolvers; result == QEL_CONTINUE && r != nullptr;
             r = r->next) {
            if (r->varResolver != nullptr) {
                result = r->varResolver(interp, name, reinterpret_cast<Qel_Namespace *>(cxt),
                                        flags, &var);
            }
        }
        if (result == QEL_OK) {
            return var;
        }
        if (result != QEL_CONTINUE) {
            return nullptr;
        }
    }

    Namespace *ns[2], *actual;
    const char *simple;
    QelGetNamespaceForQualName(interp, name, context, flags, &ns[0], &ns[1], &actual, &simple);
    // As with commands, a variable on the context's path hides one of the same name on the global
    // path.
    for (int i = 0; i < 2; ++i) {
        if (ns[i] != nullptr && simple != nullptr) {
            Qel_HashEntry *e = Qel_FindHashEntry(&ns[i]->variables, simple);
            if (e != nullptr) {
                return static_cast<Var *>(Qel_GetHashValue(e));
            }
        }
    }
    if (flags & QEL_ERROR_MESSAGE) {
        Qel_ResetResult(interp);
        Qel_AppendResult(interp, "unknown variable \"", name, "\"", nullptr);
    }
    return nullptr;
}

Qel_Var Qel_FindNamespaceVar(Qel_Interp *interp, const char *name, Qel_Namespace *context,
                             int flags) {
    return QelFindNamespaceVar(interp, name, reinterpret_cast<Namespace *>(context), flags);
}

/*
 * Resolver epochs come from one process-wide sequence, so that compiled
 * code tagged with a namespace's address and resolver epoch can never
 * match a later namespace that happens to reuse the address.
 */
int QelNextResolverEpoch() {
    static unsigned counter = 0;
    // The unsigned counter wraps without undefined behaviour, and the mask clears the top bit so
    // that the result is not negative as an int.
    return static_cast<int>(++counter & 0x7fffffffu);
}

// Creates a namespace, along with missing ancestors named in a qualified name. While the
// interpreter has no global namespace, the name is ignored and the new record becomes a root with
// an empty name and the full name "::". Storing that root in iPtr->globalNs is left to the caller.
// Null is returned, with a message, for an empty or already used name.
Qel_Namespace *Qel_CreateNamespace(Qel_Interp *interp, const char *name, Qel_ClientData data,
                                   Qel_NamespaceDeleteProc *deleteProc) {
    Interp *iPtr = AsInterp(interp);
    Namespace *parent = nullptr;
    const char *simpleName = "";
    if (iPtr->globalNs != nullptr) {
        if (*name == '\0') {
            Qel_ResetResult(interp);
            Qel_AppendResult(interp,
                             "can't create namespace \"\": only global namespace can have "
                             "empty name",
                             nullptr);
            return nullptr;
        }
        Namespace *alt, *actual;
        QelGetNamespaceForQualName(interp, name, nullptr, QEL_CREATE_NAMESPACES, &parent, &alt,
                                   &actual, &simpleName);
        // The name ended with a separator, as in "a::", so resolving it has already found or
        // created the namespace and no component is left to add.
        if (*simpleName == '\0') {
            return reinterpret_cast<Qel_Namespace *>(parent);
        }
        if (Qel_FindHashEntry(&parent->children, simpleName) != nullptr) {
            Qel_ResetResult(interp);
            Qel_AppendResult(interp, "can't create namespace \"", name, "\": already exists",
                             nullptr);
            return nullptr;
        }
    }

    auto *ns = reinterpret_cast<Namespace *>(Qel_Alloc(sizeof(Namespace)));
    // Fields not set below, such as the flags, counts, resolvers and export list, depend on
    // starting at zero.
    std::memset(ns, 0, sizeof(Namespace));
    ns->name = QelStrDup(simpleName);
    ns->clientData = data;
    ns->deleteProc = deleteProc;
    ns->parent = parent;
    Qel_InitHashTable(&ns->children, QEL_STRING_KEYS);
    ns->id = ++namespaceCounter;
    ns->interp = iPtr;
    ns->resolverEpoch = QelNextResolverEpoch();
    Qel_InitHashTable(&ns->commands, QEL_STRING_KEYS);
    Qel_InitHashTable(&ns->variables, QEL_STRING_KEYS);

    if (parent != nullptr) {
        int isNew;
        Qel_HashEntry *e = Qel_CreateHashEntry(&parent->children, simpleName, &isNew);
        Qel_SetHashValue(e, ns);
    }

    /* The full name: "::" and the names of the ancestors below the global one. */
    Qel_DString full;
    Qel_DStringInit(&full);
    // The global namespace's full name is left out, since "::" followed by "::" and "a" would give
    // "::::a". A child b of ::a gets "::a", "::" and "b", and the global one gets "::" with an
    // empty name.
    if (parent != nullptr && parent != iPtr->globalNs) {
        Qel_DStringAppend(&full, parent->fullName, -1);
    }
    Qel_DStringAppend(&full, "::", 2);
    Qel_DStringAppend(&full, ns->name, -1);
    ns->fullName = QelStrNDup(Qel_DStringValue(&full), Qel_DStringLength(&full));
    Qel_DStringFree(&full);
    return reinterpret_cast<Qel_Namespace *>(ns);
}

namespace {

/*
 * The first two steps of a teardown: the variables (unset traces run, with
 * full names) and the link to the parent.
 */
void TeardownHead(Namespace *ns) {
    Interp *iPtr = ns->interp;
    Qel_Interp *interp = AsPublic(iPtr);
    // Set before the unset traces run: if one of them deletes this namespace again,
    // Qel_DeleteNamespace sees the flag and returns at once.
    ns->flags |= NS_TEARDOWN;

    if (ns == iPtr->globalNs) {
        /* errorInfo and errorCode survive the teardown of the global namespace. */
        const char *info = Qel_GetVar2(interp, "errorInfo", nullptr, QEL_GLOBAL_SCOPE);
        // Copied, because the text may belong to the variable that is about to be deleted.
        char *savedInfo = info != nullptr ? QelStrDup(info) : nullptr;
        const char *code = Qel_GetVar2(interp, "errorCode", nullptr, QEL_GLOBAL_SCOPE);
        char *savedCode = code != nullptr ? QelStrDup(code) : nullptr;
        QelDeleteVars(iPtr, &ns->variables);
        // The table must be usable again before the two variables are put back, and FinishDeletion
        // will pass it to QelDeleteVars once more.
        Qel_InitHashTable(&ns->variables, QEL_STRING_KEYS);
        if (savedInfo != nullptr) {
            Qel_SetVar2(interp, "errorInfo", nullptr, savedInfo, QEL_GLOBAL_SCOPE);
            Qel_Free(savedInfo);
        }
        if (savedCode != nullptr) {
            Qel_SetVar2(interp, "errorCode", nullptr, savedCode, QEL_GLOBAL_SCOPE);
            Qel_Free(savedCode);
        }
    } else {
        QelDeleteVars(iPtr, &ns->variables);
        Qel_InitHashTable(&ns->variables, QEL_STRING_KEYS);
    }

    if (ns->parent != nullptr) {
        Qel_HashEntry *e = Qel_FindHashEntry(&ns->parent->children, ns->name);
        // The value is compared too, so that a different namespace now registered under the same
        // name is not unlinked by mistake.
        if (e != nullptr && Qel_GetHashValue(e) == ns) {
            Qel_DeleteHashEntry(e);
        }
    }
    ns->parent = nullptr;
}

/* The last steps: commands, export patterns, the delete procedure. */
void TeardownTail(Namespace *ns) {
    Qel_Interp *interp = AsPublic(ns->interp);
    Qel_HashSearch search;
    // The search starts over after each deletion, since deleting a command changes the table and
    // may run callbacks that change it further. The loop relies on the deleted command's entry
    // leaving the table.
    for (Qel_HashEntry *e = Qel_FirstHashEntry(&ns->commands, &search); e != nullptr;
         e = Qel_FirstHashEntry(&ns->commands, &search)) {
        Qel_DeleteCommandFromToken(interp, static_cast<Qel_Command>(Qel_GetHashValue(e)));
    }
    Qel_DeleteHashTable(&ns->commands);
    // An emptied global namespace goes on being used, and for other namespaces FinishDeletion
    // deletes this table again, so it must be valid.
    Qel_InitHashTable(&ns->commands, QEL_STRING_KEYS);

    for (int i = 0; i < ns->exportCount; ++i) {
        Qel_Free(ns->exportPatterns[i]);
    }
    Qel_Free(reinterpret_cast<char *>(ns->exportPatterns));
    ns->exportPatterns = nullptr;
    ns->exportCount = 0;
    ns->exportCapacity = 0;

    Qel_NamespaceDeleteProc *proc = ns->deleteProc;
    Qel_ClientData data = ns->clientData;
    // Cleared before the call, so the procedure runs only once even if the global namespace is
    // torn down again later.
    ns->deleteProc = nullptr;
    ns->clientData = nullptr;
    if (proc != nullptr) {
        proc(data);
    }
    // From here on, "nsName" values holding the earlier nonzero id fail their id check and are
    // resolved afresh.
    ns->id = 0;
    ns->flags &= ~NS_TEARDOWN;
}

/*
 * After its teardown, a namespace other than the global one (or the
 * global one of an interpreter being deleted) gives up its tables and is
 * freed, or kept dead while "nsName" values refer to it.
 */
void FinishDeletion(Namespace *ns) {
    Interp *iPtr = ns->interp;
    if (ns == iPtr->globalNs && !(iPtr->statusFlags & INTERP_DELETED)) {
        /* The global namespace is only emptied; it may be deleted again. */
        ns->flags &= ~NS_DYING;
        return;
    }
    /* Errors during teardown may have left errorInfo and errorCode. */
    QelDeleteVars(iPtr, &ns->variables);
    Qel_DeleteHashTable(&ns->children);
    Qel_DeleteHashTable(&ns->commands);
    if (ns == iPtr->globalNs) {
        iPtr->globalNs = nullptr;
    }
    // The count is that of ResolvedNsName records pointing here. If some remain, the last
    // FreeNsName frees the namespace after seeing NS_DEAD.
    if (ns->refCount == 0) {
        FreeNamespace(ns);
    } else {
        ns->flags |= NS_DEAD;
    }
}

/*
 * Deletes the children of a namespace whose head has been torn down, and
 * their children in turn, depth first in the order a recursive teardown
 * would take, but with an explicit stack: a tree of any depth is deleted
 * without deep recursion on the C stack.
 */
void DeleteChildren(Namespace *root) {
    constexpr int kInline = 16;
    Namespace *inlineStack[kInline];
    Namespace **stack = inlineStack;
    int capacity = kInline;
    int count = 0;
    stack[count++] = root;
    while (count > 0) {
        Namespace *top = stack[count - 1];
        Qel_HashSearch search;
        // Taking the first child again each time is enough, because a child leaves this table
        // either in TeardownHead or by the explicit removal below. If root has a child a, and a
        // has a child b, the order is head of a, head of b, tail of b, tail of a.
        Qel_HashEntry *e = Qel_FirstHashEntry(&top->children, &search);
        if (e == nullptr) {
            --count;
            // The root's tail and its final release belong to the caller, which still uses the
            // record.
            if (top != root) {
                TeardownTail(top);
                FinishDeletion(top);
            }
            continue;
        }
        auto *child = static_cast<Namespace *>(Qel_GetHashValue(e));
        // A child may already be in teardown when one of its unset traces deletes this parent.
        // Tearing it down twice would be wrong, so it is only unlinked, which also lets the loop
        // move on to the next child.
        if (child->activationCount > 0 || (child->flags & NS_TEARDOWN)) {
            /* Detaches it; its last frame finishes the deletion. */
            child->flags |= NS_DYING;
            Qel_DeleteHashEntry(e);
            child->parent = nullptr;
            continue;
        }
        TeardownHead(child);
        // The stack is full, at first with 16 entries including the root, and doubles to 32, 64
        // and so on. Only arrays from the heap may be freed, hence the comparison with
        // inlineStack.
        if (count == capacity) {
            capacity *= 2;
            auto **grown = reinterpret_cast<Namespace **>(
                Qel_Alloc(static_cast<unsigned>(capacity * sizeof(Namespace *))));
            std::memcpy(grown, stack, static_cast<size_t>(count) * sizeof(Namespace *));
            if (stack != inlineStack) {
                Qel_Free(reinterpret_cast<char *>(stack));
            }
            stack = grown;
        }
        // A stacked namespace still has NS_TEARDOWN set, so a callback that asks
        // Qel_DeleteNamespace to delete it cannot free it while the stack points to it.
        stack[count++] = child;
    }
    if (stack != inlineStack) {
        Qel_Free(reinterpret_cast<char *>(stack));
    }
}

}  // namespace

// Empties a namespace in a fixed order: variables and parent link, then the children, then
// commands, export patterns and the delete procedure. The delete procedure therefore runs when the
// rest is gone. The record itself stays allocated; Qel_DeleteNamespace follows up with
// FinishDeletion.
void QelTeardownNamespace(Namespace *ns) {
    TeardownHead(ns);
    DeleteChildren(ns);
    TeardownTail(ns);
}

// Deletes at once when no call frame uses the namespace. Otherwise it only marks and unlinks it,
// leaving its variables and commands in place for the running code.
void Qel_DeleteNamespace(Qel_Namespace *publicNs) {
    auto *ns = reinterpret_cast<Namespace *>(publicNs);
    if (ns->flags & (NS_TEARDOWN | NS_DEAD)) {
        /* Already on its way out (a callback of its own teardown asked). */
        return;
    }
    if (ns->activationCount > 0) {
        /* Finished by the last Qel_PopCallFrame of a frame that uses it. */
        ns->flags |= NS_DYING;
        // Unlinking now hides the namespace from name lookups and frees its name for a new one,
        // although the record lives on.
        if (ns->parent != nullptr) {
            Qel_HashEntry *e = Qel_FindHashEntry(&ns->parent->children, ns->name);
            if (e != nullptr && Qel_GetHashValue(e) == ns) {
                Qel_DeleteHashEntry(e);
            }
        }
        ns->parent = nullptr;
        return;
    }
    QelTeardownNamespace(ns);
    FinishDeletion(ns);
}

// Finds the lookups that a new command changes. Take a new foo in ::a::b. For b, the walk checks
// whether ::foo exists; for a, whether ::b::foo exists, since "b::foo" used in a would have
// reached that one until now. Where such a command exists, the namespace's cmdRefEpoch is raised
// so that cached references made there are looked up again.
void QelResetShadowedCmdRefs(Qel_Interp *interp, Command *newCmd) {
    Interp *iPtr = AsInterp(interp);
    Namespace *global = iPtr->globalNs;
    // Without a table entry the command has no name to shadow with.
    if (newCmd->tableEntry == nullptr || global == nullptr) {
        return;
    }
    const char *cmdName = Qel_GetHashKey(newCmd->tableEntry->table, newCmd->tableEntry);

    constexpr int kLocalTrail = 5;
    Namespace *localTrail[kLocalTrail];
    Namespace **trail = localTrail;
    int trailFront = -1;
    int trailSize = kLocalTrail;

    for (Namespace *ns = newCmd->ns; ns != nullptr && ns != global; ns = ns->parent) {
        /* Would the names from ns down to the new command's namespace, taken
         * from the global namespace, reach a command of the same name? */
        bool found = true;
        Namespace *shadow = global;
        // The trail holds the namespaces already visited, innermost first, so it is read backwards
        // to get the path from the outside in. It is empty in the first round, which leaves shadow
        // at the global namespace.
        for (int i = trailFront; i >= 0; --i) {
            Qel_HashEntry *e = Qel_FindHashEntry(&shadow->children, trail[i]->name);
            if (e == nullptr) {
                found = false;
                break;
            }
            shadow = static_cast<Namespace *>(Qel_GetHashValue(e));
        }
        Qel_HashEntry *hidden = found ? Qel_FindHashEntry(&shadow->commands, cmdName) : nullptr;
        if (hidden != nullptr) {
            ns->cmdRefEpoch++;
            /* Code compiled in ns may have inlined the command now hidden. */
            if (static_cast<Command *>(Qel_GetHashValue(hidden))->inlineCompiler != nullptr) {
                // Inlined code does not go through a command reference, so raising cmdRefEpoch
                // alone would not reach it; the interpreter-wide epoch covers it.
                iPtr->epoch++;
            }
        }
        // The index is tested before the store: with 5 slots, the sixth namespace gets index 5,
        // and the array grows to 10 before it is written.
        if (++trailFront == trailSize) {
            int newSize = 2 * trailSize;
            auto **grown = reinterpret_cast<Namespace **>(
                Qel_Alloc(static_cast<unsigned>(newSize * sizeof(Namespace *))));
            std::memcpy(grown, trail, static_cast<size_t>(trailSize) * sizeof(Namespace *));
            if (trail != localTrail) {
                Qel_Free(reinterpret_cast<char *>(trail));
            }
            trail = grown;
            trailSize = newSize;
        }
        trail[trailFront] = ns;
    }
    if (trail != localTrail) {
        Qel_Free(reinterpret_cast<char *>(trail));
    }
}

/* Gets the namespace a "nsName" value names now, or null. */
Namespace *QelGetNamespaceFromObj(Qel_Interp *interp, Qel_Obj *v) {
    Interp *iPtr = AsInterp(interp);
    if (v->type == &qelNsNameType) {
        auto *r = static_cast<ResolvedNsName *>(v->rep.first);
        // The cached answer holds only in the context it was made in and while the namespace still
        // has the same id and is not dead. Otherwise the name is resolved again.
        if (r != nullptr && r->context == QelCurrentNamespace(iPtr) && r->ns->id == r->nsId &&
            !(r->ns->flags & NS_DEAD)) {
            return r->ns;
        }
    }
    // Resolving again starts from the text, so it has to exist before the old representation is
    // replaced.
    if (v->text == nullptr) {
        Qel_GetStringFromObj(v, nullptr);
    }
    NsNameFromAny(interp, v);
    auto *r = static_cast<ResolvedNsName *>(v->rep.first);
    // NsNameFromAny reports QEL_OK even for unknown names, so the representation is tested
    // instead. No message is left here for a name that was not found.
    if (r == nullptr || (r->ns->flags & NS_DEAD)) {
        return nullptr;
    }
    return r->ns;
}
