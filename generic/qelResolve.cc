/*
 * qelResolve.cc --
 *
 *	Registration of name resolvers: named sets of procedures kept by the
 *	interpreter (newest first), and the three procedures a namespace may
 *	have of its own.  The lookups themselves (qelNamesp.cc, qelVar.cc and
 *	the activation of procedures) consult them.  A change of resolvers
 *	raises the epochs that make the affected caches stale: cached command
 *	references, compiled code, and the resolution of compiled locals.
 */

#include "qelInt.h"

namespace {

/*
 * Raises the command-reference epoch of every namespace of the
 * interpreter, walking the tree with an explicit stack.
 */
void InvalidateCommandRefs(Interp *iPtr) {
    if (iPtr->globalNs == nullptr) {
        return;
    }
    constexpr int kInline = 16;
    Namespace *inlineStack[kInline];
    Namespace **stack = inlineStack;
    int capacity = kInline;
    int count = 0;
    stack[count++] = iPtr->globalNs;
    while (count > 0) {
        Namespace *ns = stack[--count];
        ns->cmdRefEpoch++;
        Qel_HashSearch search;
        for (Qel_HashEntry *e = Qel_FirstHashEntry(&ns->children, &search); e != nullptr;
             e = Qel_NextHashEntry(&search)) {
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
            stack[count++] = static_cast<Namespace *>(Qel_GetHashValue(e));
        }
    }
    if (stack != inlineStack) {
        Qel_Free(reinterpret_cast<char *>(stack));
    }
}

/*
 * What a change of the given resolver procedures makes stale.  A new
 * compiled-variable resolver must see every body compiled again; a
 * command resolver changes what names mean, both for cached references
 * and for the commands compiled inline.
 */
void ResolversChanged(Interp *iPtr, bool cmdProc, bool compiledVarProc) {
    if (compiledVarProc || cmdProc) {
        iPtr->epoch++;
    }
    if (cmdProc) {
        InvalidateCommandRefs(iPtr);
    }
}

}  // namespace

void Qel_AddInterpResolvers(Qel_Interp *interp, const char *name, Qel_ResolveCmdProc *cmdProc,
                            Qel_ResolveVarProc *varProc,
                            Qel_ResolveCompiledVarProc *compiledVarProc) {
    Interp *iPtr = AsInterp(interp);
    ResolversChanged(iPtr, cmdProc != nullptr, compiledVarProc != nullptr);
    for (ResolverScheme *r = iPtr->resolvers; r != nullptr; r = r->next) {
        if (std::strcmp(r->name, name) == 0) {
            r->cmdResolver = cmdProc;
            r->varResolver = varProc;
            r->compiledVarResolver = compiledVarProc;
            return;
        }
    }
    auto *r = reinterpret_cast<ResolverScheme *>(Qel_Alloc(sizeof(ResolverScheme)));
    r->name = QelStrDup(name);
    r->cmdResolver = cmdProc;
    r->varResolver = varProc;
    r->compiledVarResolver = compiledVarProc;
    r->next = iPtr->resolvers;
    iPtr->resolvers = r;
}

int Qel_GetInterpResolvers(Qel_Interp *interp, const char *name, Qel_ResolverInfo *info) {
    for (ResolverScheme *r = AsInterp(interp)->resolvers; r != nullptr; r = r->next) {
        if (std::strcmp(r->name, name) == 0) {
            info->cmdResProc = r->cmdResolver;
            info->varResProc = r->varResolver;
            info->compiledVarResProc = r->compiledVarResolver;
            return 1;
        }
    }
    return 0;
}

int Qel_RemoveInterpResolvers(Qel_Interp *interp, const char *name) {
    Interp *iPtr = AsInterp(interp);
    for (ResolverScheme **link = &iPtr->resolvers; *link != nullptr; link = &(*link)->next) {
        ResolverScheme *r = *link;
        if (std::strcmp(r->name, name) == 0) {
            ResolversChanged(iPtr, r->cmdResolver != nullptr, r->compiledVarResolver != nullptr);
            *link = r->next;
            Qel_Free(r->name);
            Qel_Free(reinterpret_cast<char *>(r));
            return 1;
        }
    }
    return 0;
}

void Qel_SetNamespaceResolvers(Qel_Namespace *publicNs, Qel_ResolveCmdProc *cmdProc,
                               Qel_ResolveVarProc *varProc,
                               Qel_ResolveCompiledVarProc *compiledVarProc) {
    auto *ns = reinterpret_cast<Namespace *>(publicNs);
    if (ns->cmdResolver != cmdProc) {
        /* Commands compiled inline in this namespace may mean others now. */
        ns->interp->epoch++;
    }
    ns->cmdResolver = cmdProc;
    ns->varResolver = varProc;
    ns->compiledVarResolver = compiledVarProc;
    ns->cmdRefEpoch++;
    ns->resolverEpoch = QelNextResolverEpoch();
}

int Qel_GetNamespaceResolvers(Qel_Namespace *publicNs, Qel_ResolverInfo *info) {
    auto *ns = reinterpret_cast<Namespace *>(publicNs);
    info->cmdResProc = ns->cmdResolver;
    info->varResProc = ns->varResolver;
    info->compiledVarResProc = ns->compiledVarResolver;
    return (ns->cmdResolver != nullptr || ns->varResolver != nullptr ||
            ns->compiledVarResolver != nullptr)
               ? 1
               : 0;
}
