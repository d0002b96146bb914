/*
 * qelInterp.cc --
 *
 *	Creating and deleting interpreters, the built-in command table and
 *	the interpreter-wide settings (recursion limit, exceptions, safety).
 */

#include "qelInt.h"

#include "qelCompile.h"

namespace {

// One row per built-in command. The first four fields feed QelInitBuiltinCommands, while the safe
// flag is read only by QelHideUnsafeCommands.
struct BuiltinCommand {
    const char *name;
    Qel_CmdProc *stringProc;
    Qel_ObjCmdProc *objectProc;
    QelCompileProc *compileProc;
    bool safe;
};

// The included list expands to one row per QEL_BUILTIN entry. The closing row's null name is what
// stops both loops over this table, so it must stay last.
constexpr BuiltinCommand kBuiltins[] = {
#define QEL_BUILTIN(name, s, o, c, safe) {name, s, o, c, safe},
#include "qelBuiltins.h"
    {nullptr, nullptr, nullptr, nullptr, false},
};

// Frees everything the interpreter owns, then the block itself. Qel_DeleteInterp hands it to
// Qel_EventuallyFree, and it panics if an evaluation is still active or the deleted flag is not
// set.
void DeleteInterpProc(char *block) {
    auto *iPtr = reinterpret_cast<Interp *>(block);
    Qel_Interp *interp = AsPublic(iPtr);
    if (iPtr->depth > 0) {
        panic("DeleteInterpProc called with active evals");
    }
    if (!(iPtr->statusFlags & INTERP_DELETED)) {
        panic("DeleteInterpProc called on interpreter not marked deleted");
    }

    // The global namespace is torn down here but not deleted until the attachments are gone,
    // because their delete procedures still receive this interpreter.
    QelTeardownNamespace(iPtr->globalNs);

    Qel_HashSearch search;
    for (Qel_HashEntry *e = Qel_FirstHashEntry(&iPtr->mathFuncs, &search); e != nullptr;
         e = Qel_NextHashEntry(&search)) {
        Qel_Free(static_cast<char *>(Qel_GetHashValue(e)));
    }
    Qel_DeleteHashTable(&iPtr->mathFuncs);

    /* Attachments; those created by the delete procedures get a new pass. */
    while (Qel_HashTable *table = iPtr->assocTable) {
        // Detaching the table first means an attachment added by a delete procedure goes into a
        // new table, which the outer loop then picks up.
        iPtr->assocTable = nullptr;
        // Restarts from the first entry each time, since the body deletes the entry it has just
        // fetched.
        for (Qel_HashEntry *e = Qel_FirstHashEntry(table, &search); e != nullptr;
             e = Qel_FirstHashEntry(table, &search)) {
            auto *d = static_cast<AssocData *>(Qel_GetHashValue(e));
            Qel_DeleteHashEntry(e);
            if (d->proc != nullptr) {
                d->proc(d->data, interp);
            }
            Qel_Free(reinterpret_cast<char *>(d));
        }
        Qel_DeleteHashTable(table);
        Qel_Free(reinterpret_cast<char *>(table));
    }

    Qel_DeleteNamespace(reinterpret_cast<Qel_Namespace *>(iPtr->globalNs));

    Qel_FreeResult(interp);
    iPtr->resultText = nullptr;
    QelDecrRefCount(iPtr->resultObj);
    iPtr->resultObj = nullptr;
    // Creation leaves this field null, so it may never have been filled.
    if (iPtr->spareResult != nullptr) {
        QelDecrRefCount(iPtr->spareResult);
        iPtr->spareResult = nullptr;
    }
    Qel_Free(iPtr->retErrorInfo);
    Qel_Free(iPtr->retErrorCode);
    Qel_Free(iPtr->appendBuf);
    QelFreeRegExpCache(iPtr);
    QelFreePackageInfo(interp);
    QelDeleteExecEnv(iPtr);
    while (CmdTrace *t = iPtr->cmdTraces) {
        iPtr->cmdTraces = t->next;
        Qel_Free(reinterpret_cast<char *>(t));
    }
    QelDecrRefCount(iPtr->sharedEmpty);
    while (ResolverScheme *r = iPtr->resolvers) {
        iPtr->resolvers = r->next;
        Qel_Free(r->name);
        Qel_Free(reinterpret_cast<char *>(r));
    }
    // Must come last, as every step above reads fields of this block.
    Qel_Free(reinterpret_cast<char *>(iPtr));
}

}  // namespace

void QelInitBuiltinCommands(Interp *iPtr) {
    for (const BuiltinCommand *b = kBuiltins; b->name != nullptr; ++b) {
        QelCreateBuiltinCommand(iPtr, b->name, b->stringProc, b->objectProc, b->compileProc);
    }
}

// Builds an interpreter in dependency order: plain fields, global namespace, execution
// environment, built-in commands, then variables and the package entry.
Qel_Interp *Qel_CreateInterp() {
    QelInitNamespaces();

    auto *iPtr = reinterpret_cast<Interp *>(Qel_Alloc(sizeof(Interp)));
    // Later code relies on the zeroes: depth and statusFlags start clear, and the optional
    // pointers and lists start out null.
    std::memset(iPtr, 0, sizeof(Interp));
    Qel_Interp *interp = AsPublic(iPtr);
    // The result text starts in the buffer inside the structure, hence QEL_STATIC: it must not be
    // freed separately.
    iPtr->resultText = iPtr->resultBuffer;
    iPtr->resultFree = QEL_STATIC;
    iPtr->resultObj = Qel_NewObj();
    // This reference belongs to the interpreter and is dropped in DeleteInterpProc, as is the one
    // on sharedEmpty.
    Qel_IncrRefCount(iPtr->resultObj);
    Qel_InitHashTable(&iPtr->mathFuncs, QEL_STRING_KEYS);
    iPtr->maxDepth = 1000;
    for (int i = 0; i < NUM_REGEXPS; ++i) {
        // No real pattern has length -1, whereas the 0 left by memset could match an empty one.
        iPtr->patLengths[i] = -1;
    }
    Qel_InitHashTable(&iPtr->packages, QEL_STRING_KEYS);
    iPtr->sharedEmpty = Qel_NewObj();
    Qel_IncrRefCount(iPtr->sharedEmpty);
    iPtr->internalCode = Qel_DefaultKanjiCode();
    iPtr->defaultInputCode = QEL_ANY;
    iPtr->defaultOutputCode = QEL_ANY;
    iPtr->convertWhenCompile = 1;

    iPtr->globalNs = reinterpret_cast<Namespace *>(Qel_CreateNamespace(interp, "", nullptr, nullptr));
    if (iPtr->globalNs == nullptr) {
        panic("Qel_CreateInterp: can't create global namespace");
    }

    QelCreateExecEnv(iPtr);
    QelInitBuiltinCommands(iPtr);

    QelSetupEnv(interp);
    QelInterpInit(interp);
    QelPlatformInit(interp);

    Qel_SetVar(interp, "qel_patchLevel", QEL_PATCH_LEVEL, QEL_GLOBAL_SCOPE);
    Qel_SetVar(interp, "qel_version", QEL_VERSION, QEL_GLOBAL_SCOPE);
    Qel_TraceVar2(interp, "qel_precision", nullptr,
                  QEL_GLOBAL_SCOPE | QEL_READS | QEL_WRITES | QEL_UNSETS, QelPrecTraceProc,
                  nullptr);
    Qel_SetVar2(interp, "qel_platform", "byteOrder", "littleEndian", QEL_GLOBAL_SCOPE);
    Qel_PkgProvide(interp, "Qel", QEL_VERSION);
    // Clears anything the setup calls left in the result, so the caller starts with an empty one.
    Qel_ResetResult(interp);
    return interp;
}

void Qel_DeleteInterp(Qel_Interp *interp) {
    Interp *iPtr = AsInterp(interp);
    if (iPtr->statusFlags & INTERP_DELETED) {
        return;
    }
    // Set before scheduling the free, because DeleteInterpProc panics without it. It also makes a
    // repeated call return early, so the free is requested only once.
    iPtr->statusFlags |= INTERP_DELETED;
    Qel_EventuallyFree(interp, DeleteInterpProc);
}

int Qel_InterpDeleted(Qel_Interp *interp) {
    return (AsInterp(interp)->statusFlags & INTERP_DELETED) != 0;
}

// Hides each built-in not marked safe, under its own name. It leaves SAFE_INTERP alone, which is
// the flag Qel_IsSafe tests.
int QelHideUnsafeCommands(Qel_Interp *interp) {
    if (interp == nullptr) {
        return QEL_ERROR;
    }
    for (const BuiltinCommand *b = kBuiltins; b->name != nullptr; ++b) {
        if (!b->safe) {
            Qel_HideCommand(interp, b->name, b->name);
        }
    }
    return QEL_OK;
}

// Returns the previous limit. Zero or a negative depth changes nothing and so serves as a query:
// on a new interpreter, 0 returns 1000 and keeps it, while 50 returns 1000 and the next call
// returns 50.
int Qel_SetRecursionLimit(Qel_Interp *interp, int depth) {
    Interp *iPtr = AsInterp(interp);
    int old = iPtr->maxDepth;
    if (depth > 0) {
        iPtr->maxDepth = depth;
    }
    return old;
}

void Qel_AllowExceptions(Qel_Interp *interp) {
    AsInterp(interp)->evalOptions |= QEL_ALLOW_EXCEPTIONS;
}

// A null interpreter counts as not safe.
int Qel_IsSafe(Qel_Interp *interp) {
    return interp != nullptr && (AsInterp(interp)->statusFlags & SAFE_INTERP) != 0;
}
