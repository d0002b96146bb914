/*
 * qelProc.cc --
 *
 *	Call frames and procedures.  A frame's storage is provided by its
 *	pusher, normally on the C stack; popping it deletes the variables the
 *	activation made and finishes the deletion of a namespace that was
 *	deleted while the frame used it.  A procedure record holds the body,
 *	the description of the compiled local slots (formals first, then the
 *	locals the compiler adds) and a reference count shared by its command,
 *	its running calls and its "procbody" values.  Calling a procedure
 *	compiles its body when the cached bytecode is missing or stale, binds
 *	the arguments into slots that live in the call's own storage, runs the
 *	body and turns its completion code into the procedure's.
 */

#include "qelCompile.h"

#include <cstdio>

/* ------------------------------------------------------------------------
 * Call frames.
 */

namespace {

/* Fills a frame and makes it the current frame and variable frame. */
inline void PushFrame(Interp *iPtr, CallFrame *frame, Namespace *ns, int isProcFrame) {
    if (ns->flags & NS_DEAD) {
        panic("Trying to push call frame for dead namespace");
    }
    ns->activationCount++;
    frame->ns = ns;
    frame->isProcFrame = isProcFrame;
    frame->objc = 0;
    frame->objv = nullptr;
    frame->caller = iPtr->frame;
    CallFrame *callerVar = iPtr->varFrame;
    frame->callerVar = callerVar;
    frame->level = callerVar != nullptr ? callerVar->level + 1 : 1;
    frame->proc = nullptr;
    frame->localTable = nullptr;
    frame->numLocals = 0;
    frame->locals = nullptr;
    iPtr->frame = frame;
    iPtr->varFrame = frame;
}

}  // namespace

int Qel_PushCallFrame(Qel_Interp *interp, Qel_CallFrame *storage, Qel_Namespace *nsIn,
                      int isProcFrame) {
    Interp *iPtr = AsInterp(interp);
    Namespace *ns = nsIn != nullptr ? reinterpret_cast<Namespace *>(nsIn) : QelCurrentNamespace(iPtr);
    PushFrame(iPtr, reinterpret_cast<CallFrame *>(storage), ns, isProcFrame);
    return QEL_OK;
}

namespace {

/*
 * Releases the compiled slots of a frame.  Most activations end with
 * plain scalars only; they are released here directly, in slot order.
 * The first slot that is anything else (a link, an array, a trace) hands
 * the rest to the full deletion of the variable layer, which passes over
 * the slots already released without effect.
 */
void DeleteLocals(Interp *iPtr, CallFrame *frame) {
    Var *locals = frame->locals;
    int n = frame->numLocals;
    for (int i = 0; i < n; ++i) {
        Var *v = &locals[i];
        if ((v->flags & (VAR_ARRAY | VAR_LINK)) || v->traces != nullptr) {
            QelDeleteCompiledLocalVars(iPtr, frame);
            return;
        }
        if (Qel_Obj *value = v->value.obj) {
            v->value.obj = nullptr;
            QelDecrRefCount(value);
        }
        v->flags |= VAR_UNDEFINED;
    }
}

}  // namespace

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
        DeleteLocals(iPtr, frame);
    }
    iPtr->statusFlags |= savedErr;

    Namespace *ns = frame->ns;
    int remaining = --ns->activationCount;
    if (remaining == 0 && (ns->flags & NS_DYING)) {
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

/* ------------------------------------------------------------------------
 * Slots of a procedure.
 */

LocalSlot *QelNewLocalSlot(const char *name, int length, int index, int flags,
                           Qel_Obj *defaultValue) {
    auto *slot = reinterpret_cast<LocalSlot *>(
        Qel_Alloc(static_cast<unsigned>(offsetof(LocalSlot, name) + length + 1)));
    slot->next = nullptr;
    slot->nameLength = length;
    slot->frameIndex = index;
    slot->flags = flags;
    slot->defaultValue = defaultValue;
    if (defaultValue != nullptr) {
        Qel_IncrRefCount(defaultValue);
    }
    slot->resolveInfo = nullptr;
    std::memcpy(slot->name, name, static_cast<size_t>(length));
    slot->name[length] = '\0';
    return slot;
}

void QelAppendLocalSlot(Proc *proc, LocalSlot *slot) {
    QelForgetLocalNames(proc);
    if (proc->lastLocal == nullptr) {
        proc->firstLocal = slot;
    } else {
        proc->lastLocal->next = slot;
    }
    proc->lastLocal = slot;
}

namespace {

constexpr int kFormalFlags = VAR_SCALAR | VAR_ARGUMENT;

/* Forgets how a slot was resolved, so that the next activation asks again. */
void ForgetResolution(LocalSlot *slot) {
    if (Qel_ResolvedVarInfo *info = slot->resolveInfo) {
        slot->resolveInfo = nullptr;
        if (info->deleteProc != nullptr) {
            info->deleteProc(info);
        } else {
            Qel_Free(reinterpret_cast<char *>(info));
        }
    }
    slot->flags &= ~VAR_RESOLVED;
}

void FreeSlots(LocalSlot *slot) {
    while (slot != nullptr) {
        LocalSlot *next = slot->next;
        ForgetResolution(slot);
        if (slot->defaultValue != nullptr) {
            QelDecrRefCount(slot->defaultValue);
        }
        Qel_Free(reinterpret_cast<char *>(slot));
        slot = next;
    }
}

/*
 * Before a body is compiled again: the slots the previous compilation
 * added are dropped when no running call still uses them (so that
 * recompiling never makes the list grow), and every slot is resolved
 * afresh at its next activation.
 */
void PrepareSlotsForCompile(Proc *proc) {
    if (proc->activations == 0 && proc->numLocals > proc->numArgs) {
        QelForgetLocalNames(proc);
        LocalSlot *last = nullptr;
        LocalSlot *slot = proc->firstLocal;
        for (int i = 0; i < proc->numArgs; ++i) {
            last = slot;
            slot = slot->next;
        }
        FreeSlots(slot);
        if (last == nullptr) {
            proc->firstLocal = nullptr;
        } else {
            last->next = nullptr;
        }
        proc->lastLocal = last;
        proc->numLocals = proc->numArgs;
    }
    for (LocalSlot *slot = proc->firstLocal; slot != nullptr; slot = slot->next) {
        ForgetResolution(slot);
    }
}

void SetResultText(Qel_Interp *interp, const char *a, const char *b = nullptr,
                   const char *c = nullptr, const char *d = nullptr, const char *e = nullptr) {
    Qel_ResetResult(interp);
    Qel_AppendResult(interp, a, b, c, d, e, nullptr);
}

/* A formal "name(...)" would bind an array element: not allowed. */
bool NamesArrayElement(const char *name, int length) {
    if (length == 0 || name[length - 1] != ')') {
        return false;
    }
    const char *end = name + length;
    for (const char *p = name; p < end; p += QelUnitLength(p, end)) {
        if (*p == '(') {
            return true;
        }
    }
    return false;
}

/* Checks one formal against the matching slot of a precompiled procedure. */
int CheckPrecompiledFormal(Qel_Interp *interp, const char *procName, int index, LocalSlot *slot,
                           const char *name, int nameLength, Qel_Obj *defaultValue) {
    if (slot == nullptr || slot->nameLength != nameLength ||
        std::memcmp(slot->name, name, static_cast<size_t>(nameLength)) != 0 ||
        slot->frameIndex != index || slot->flags != kFormalFlags ||
        (slot->defaultValue == nullptr) != (defaultValue == nullptr)) {
        char buf[100];
        std::snprintf(buf, sizeof buf, "\": formal parameter %d is inconsistent with precompiled body",
                      index);
        SetResultText(interp, "procedure \"", procName, buf);
        return QEL_ERROR;
    }
    if (defaultValue != nullptr) {
        int have, want;
        const char *haveText = Qel_GetStringFromObj(slot->defaultValue, &have);
        const char *wantText = Qel_GetStringFromObj(defaultValue, &want);
        if (have != want || std::memcmp(haveText, wantText, static_cast<size_t>(have)) != 0) {
            SetResultText(interp, "procedure \"", procName, "\": formal parameter \"", name,
                          "\" has default value inconsistent with precompiled body");
            return QEL_ERROR;
        }
    }
    return QEL_OK;
}

}  // namespace

/* ------------------------------------------------------------------------
 * Procedure records.
 */

int QelCreateProc(Qel_Interp *interp, Namespace *, const char *procName, Qel_Obj *formals,
                  Qel_Obj *body, Proc **procOut) {
    Interp *iPtr = AsInterp(interp);
    Proc *proc;
    bool precompiled = body->type == &qelProcBodyType;
    if (precompiled) {
        proc = static_cast<Proc *>(body->rep.first);
        proc->refCount++;
        proc->interp = iPtr;
    } else {
        proc = reinterpret_cast<Proc *>(Qel_Alloc(sizeof(Proc)));
        std::memset(proc, 0, sizeof(Proc));
        proc->interp = iPtr;
        proc->refCount = 1;
        if (Qel_IsShared(body)) {
            /* The compiled form must belong to this procedure alone. */
            int length;
            const char *text = Qel_GetStringFromObj(body, &length);
            body = Qel_NewStringObj(text, length);
        }
        Qel_IncrRefCount(body);
        proc->body = body;
    }

    int count;
    Qel_Obj **elements;
    LocalSlot *slot = nullptr;
    if (Qel_ListObjGetElements(interp, formals, &count, &elements) != QEL_OK) {
        goto fail;
    }
    if (precompiled) {
        if (count > proc->numArgs) {
            char buf[120];
            std::snprintf(buf, sizeof buf,
                          "\": arg list contains %d entries, precompiled header expects %d", count,
                          proc->numArgs);
            SetResultText(interp, "procedure \"", procName, buf);
            goto fail;
        }
        slot = proc->firstLocal;
    } else {
        proc->numArgs = count;
        proc->numLocals = count;
    }

    for (int i = 0; i < count; ++i) {
        int fieldCount;
        Qel_Obj **fields;
        if (Qel_ListObjGetElements(interp, elements[i], &fieldCount, &fields) != QEL_OK) {
            goto fail;
        }
        if (fieldCount > 2) {
            SetResultText(interp, "too many fields in argument specifier \"",
                          Qel_GetStringFromObj(elements[i], nullptr), "\"");
            goto fail;
        }
        int nameLength = 0;
        const char *name = fieldCount > 0 ? Qel_GetStringFromObj(fields[0], &nameLength) : "";
        if (nameLength == 0) {
            SetResultText(interp, "procedure \"", procName, "\" has argument with no name");
            goto fail;
        }
        if (NamesArrayElement(name, nameLength)) {
            SetResultText(interp, "procedure \"", procName, "\" has formal parameter \"", name,
                          "\" that is an array element");
            goto fail;
        }
        if (precompiled) {
            if (CheckPrecompiledFormal(interp, procName, i, slot, name, nameLength,
                                       fieldCount == 2 ? fields[1] : nullptr) != QEL_OK) {
                goto fail;
            }
            slot = slot->next;
        } else {
            Qel_Obj *defaultValue = nullptr;
            if (fieldCount == 2) {
                int length;
                const char *text = Qel_GetStringFromObj(fields[1], &length);
                defaultValue = Qel_NewStringObj(text, length);
            }
            QelAppendLocalSlot(proc, QelNewLocalSlot(name, nameLength, i, kFormalFlags, defaultValue));
        }
    }
    *procOut = proc;
    return QEL_OK;

fail:
    if (precompiled) {
        if (--proc->refCount <= 0) {
            QelProcCleanupProc(proc);
        }
    } else {
        QelDecrRefCount(proc->body);
        FreeSlots(proc->firstLocal);
        QelForgetLocalNames(proc);
        Qel_Free(reinterpret_cast<char *>(proc));
    }
    return QEL_ERROR;
}

void QelProcDeleteProc(Qel_ClientData data) {
    auto *proc = static_cast<Proc *>(data);
    if (proc->command != nullptr && proc->command->deleted) {
        proc->command = nullptr;
    }
    if (--proc->refCount <= 0) {
        QelProcCleanupProc(proc);
    }
}

void QelProcCleanupProc(Proc *proc) {
    if (Qel_Obj *body = proc->body) {
        /*
         * Bytecode made for this procedure reads its slots by index; it must
         * not outlive the procedure in a value someone else still holds.
         */
        if (body->type == &qelByteCodeType && ByteCodeOf(body)->ownerProc == proc) {
            body->type->freeRep(body);
            body->type = nullptr;
        }
        QelDecrRefCount(body);
    }
    FreeSlots(proc->firstLocal);
    QelForgetLocalNames(proc);
    Qel_Free(reinterpret_cast<char *>(proc));
}

/* ------------------------------------------------------------------------
 * Slots by name.  An open-addressing table of the named slots, twice as
 * many places as names or more, each holding the slot's name (the slot's
 * own text), its length and its frame index.
 */

struct LocalNameIndex {
    unsigned mask;
    unsigned recent;                 /* The place the last lookup found. */
    struct Place {
        const char *name;            /* Null: empty. */
        int length;
        int index;
    } places[1];
};

namespace {

/* FNV-1a over the name's bytes, measuring it on the way. */
inline unsigned NameHash(const char *name, int *lengthOut) {
    unsigned h = 2166136261u;
    const char *p = name;
    for (; *p != '\0'; ++p) {
        h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
    }
    *lengthOut = static_cast<int>(p - name);
    return h;
}

/* Names are short: a loop costs less than a call of memcmp. */
inline bool SameBytes(const char *a, const char *b, int length) {
    for (int i = 0; i < length; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

/* The place of a name in the index: the one that holds it, or the empty
 * one where it would go. */
inline LocalNameIndex::Place &PlaceOf(LocalNameIndex *index, const char *name, int *lengthOut) {
    int length;
    for (unsigned h = NameHash(name, &length) & index->mask;; h = (h + 1) & index->mask) {
        LocalNameIndex::Place &place = index->places[h];
        if (place.name == nullptr ||
            (place.length == length && SameBytes(place.name, name, length))) {
            *lengthOut = length;
            return place;
        }
    }
}

LocalNameIndex *BuildNameIndex(Proc *proc) {
    unsigned size = 8;
    while (size < 2u * static_cast<unsigned>(proc->numLocals)) {
        size *= 2;
    }
    size_t bytes = offsetof(LocalNameIndex, places) + size * sizeof(LocalNameIndex::Place);
    auto *index = reinterpret_cast<LocalNameIndex *>(Qel_Alloc(static_cast<unsigned>(bytes)));
    index->mask = size - 1;
    index->recent = 0;
    for (unsigned i = 0; i < size; ++i) {
        index->places[i].name = nullptr;
    }
    int i = 0;
    for (LocalSlot *slot = proc->firstLocal; slot != nullptr && i < proc->numLocals;
         slot = slot->next, ++i) {
        if (slot->flags & VAR_TEMPORARY) {
            continue;
        }
        int length;
        LocalNameIndex::Place &place = PlaceOf(index, slot->name, &length);
        if (place.name == nullptr) {  /* the first slot of a name wins */
            place = {slot->name, length, i};
        }
    }
    return index;
}

}  // namespace

int QelFindLocalSlot(Proc *proc, const char *name) {
    if (proc->nameIndex == nullptr) {
        proc->nameIndex = BuildNameIndex(proc);
    }
    /* A command run again and again looks the same name up each time:
     * the place found last is tried first, by one compare of the texts. */
    LocalNameIndex *index = proc->nameIndex;
    const LocalNameIndex::Place &recent = index->places[index->recent];
    if (recent.name != nullptr && QelSameText(recent.name, name)) {
        return recent.index;
    }
    int length;
    const LocalNameIndex::Place &place = PlaceOf(index, name, &length);
    if (place.name == nullptr) {
        return -1;
    }
    index->recent = static_cast<unsigned>(&place - index->places);
    return place.index;
}

void QelForgetLocalNames(Proc *proc) {
    if (proc->nameIndex != nullptr) {
        Qel_Free(reinterpret_cast<char *>(proc->nameIndex));
        proc->nameIndex = nullptr;
    }
}

Proc *QelIsProc(Command *cmd) {
    if (Command *original = QelGetOriginalCommand(cmd)) {
        cmd = original;
    }
    if (cmd->stringProc == QelProcInterpProc) {
        return static_cast<Proc *>(cmd->stringData);
    }
    return nullptr;
}

Proc *QelFindProc(Interp *iPtr, const char *name) {
    auto *cmd = reinterpret_cast<Command *>(Qel_FindCommand(AsPublic(iPtr), name, nullptr, 0));
    return cmd != nullptr ? QelIsProc(cmd) : nullptr;
}

Qel_CmdProc *QelGetInterpProc() { return QelProcInterpProc; }

Qel_ObjCmdProc *QelGetObjInterpProc() { return QelObjInterpProc; }

/* ------------------------------------------------------------------------
 * Compiling a body and preparing the slots of an activation.
 */

namespace {

/* The record of a slot at the start of an activation: no value yet. */
inline void InitSlotVar(Var *v, LocalSlot *slot) {
    v->value.obj = nullptr;
    v->id.name = slot->name;
    v->entry = nullptr;
    v->refCount = 0;
    v->traces = nullptr;
    v->searches = nullptr;
    /*
     * The compiler's array mark tells how the name is used, not that an
     * element table exists: until something sets it the variable is an
     * undefined scalar, as any variable without a value is.
     */
    v->flags = ((slot->flags & ~VAR_ARRAY) | VAR_SCALAR) | VAR_UNDEFINED;
}

}  // namespace

int QelProcCompileProc(Qel_Interp *interp, Proc *proc, Qel_Obj *body, Namespace *ns,
                       const char *description, const char *procName) {
    Interp *iPtr = AsInterp(interp);
    if (body->type == &qelByteCodeType) {
        ByteCode *code = ByteCodeOf(body);
        if (code->interp != iPtr || code->epoch != iPtr->epoch || code->ns != ns) {
            if (code->bcFlags & QEL_BYTECODE_PRECOMPILED) {
                if (code->interp != iPtr) {
                    SetResultText(interp, "a precompiled script jumped interps");
                    return QEL_ERROR;
                }
                code->epoch = iPtr->epoch;
                code->ns = ns;
            } else {
                body->type->freeRep(body);
                body->type = nullptr;
            }
        }
    }

    if (body->type == &qelByteCodeType) {
        ByteCode *code = ByteCodeOf(body);
        if (code->nsResolverEpoch != ns->resolverEpoch) {
            /* The code stays; its slots are resolved again at the next call. */
            for (LocalSlot *slot = proc->firstLocal; slot != nullptr; slot = slot->next) {
                ForgetResolution(slot);
            }
            code->nsResolverEpoch = ns->resolverEpoch;
        }
        return QEL_OK;
    }

    int nameLength = static_cast<int>(std::strlen(procName));
    const char *ellipsis = nameLength > 50 ? "..." : "";
    int shown = nameLength > 50 ? 50 : nameLength;
    if (QelTraceCompileLevel() > 0) {
        std::printf("Compiling %s \"%.*s%s\"\n", description, shown, procName, ellipsis);
    }
    PrepareSlotsForCompile(proc);

    Proc *savedProc = iPtr->procBeingCompiled;
    int savedOptions = iPtr->evalOptions;
    iPtr->procBeingCompiled = proc;
    iPtr->evalOptions &= ~QEL_BRACKET_TERM;
    CallFrame frame;
    Qel_PushCallFrame(interp, reinterpret_cast<Qel_CallFrame *>(&frame),
                      reinterpret_cast<Qel_Namespace *>(ns), 0);
    int result = QelSetByteCodeFromAny(interp, body);
    Qel_PopCallFrame(interp);
    iPtr->evalOptions = savedOptions;
    iPtr->procBeingCompiled = savedProc;

    if (result == QEL_ERROR) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "\n    (compiling %s \"%.*s%s\", line %d)", description,
                      shown, procName, ellipsis, iPtr->errLine);
        Qel_AddErrorInfo(interp, buf);
    }
    return result;
}

void QelInitCompiledLocals(Interp *iPtr, Proc *proc, Namespace *ns, Var *locals) {
    bool resolvers = ns->compiledVarResolver != nullptr;
    for (ResolverScheme *r = iPtr->resolvers; !resolvers && r != nullptr; r = r->next) {
        resolvers = r->compiledVarResolver != nullptr;
    }
    Qel_Interp *interp = AsPublic(iPtr);
    LocalSlot *slot = proc->firstLocal;
    for (int i = proc->numLocals; i > 0; --i, slot = slot->next, ++locals) {
        if (resolvers && !(slot->flags & (VAR_ARGUMENT | VAR_TEMPORARY | VAR_RESOLVED))) {
            Qel_ResolvedVarInfo *info = nullptr;
            int code = QEL_CONTINUE;
            if (ns->compiledVarResolver != nullptr) {
                code = ns->compiledVarResolver(interp, slot->name, slot->nameLength,
                                               reinterpret_cast<Qel_Namespace *>(ns), &info);
            }
            for (ResolverScheme *r = iPtr->resolvers; code == QEL_CONTINUE && r != nullptr;
                 r = r->next) {
                if (r->compiledVarResolver != nullptr) {
                    code = r->compiledVarResolver(interp, slot->name, slot->nameLength,
                                                  reinterpret_cast<Qel_Namespace *>(ns), &info);
                }
            }
            if (code == QEL_OK) {
                slot->resolveInfo = info;
                slot->flags |= VAR_RESOLVED;
            }
        }
        Var *v = locals;
        InitSlotVar(v, slot);
        if (slot->resolveInfo != nullptr && slot->resolveInfo->fetchProc != nullptr) {
            if (Var *target = slot->resolveInfo->fetchProc(interp, slot->resolveInfo)) {
                target->refCount++;
                v->value.link = target;
                v->flags = VAR_LINK;
            }
        }
    }
}

/* ------------------------------------------------------------------------
 * Calling a procedure.
 */

namespace {

bool HasCompiledVarResolvers(Interp *iPtr, Namespace *ns) {
    if (ns->compiledVarResolver != nullptr) {
        return true;
    }
    for (ResolverScheme *r = iPtr->resolvers; r != nullptr; r = r->next) {
        if (r->compiledVarResolver != nullptr) {
            return true;
        }
    }
    return false;
}

/*
 * Binds the words after the name to the formals, whose slots have been
 * initialised unless initFormals asks for it here (one pass over the
 * slots, for the common case without resolvers).  False on a count error.
 */
bool BindArguments(Qel_Interp *interp, Proc *proc, Var *locals, int objc, Qel_Obj *const objv[],
                   bool initFormals) {
    int given = objc - 1;
    Qel_Obj *const *words = objv + 1;
    int numArgs = proc->numArgs;
    bool restTaken = false;
    LocalSlot *slot = proc->firstLocal;
    for (int i = 0; i < numArgs; ++i, slot = slot->next) {
        if (!(slot->flags & VAR_ARGUMENT)) {
            panic("QelObjInterpProc: local variable %s is not argument but should be", slot->name);
        }
        if (slot->flags & VAR_TEMPORARY) {
            panic("QelObjInterpProc: local variable %d is temporary but should be an argument", i);
        }
        Var *v = &locals[i];
        if (initFormals) {
            InitSlotVar(v, slot);
        }
        Qel_Obj *value;
        if (i == numArgs - 1 && slot->nameLength == 4 && std::memcmp(slot->name, "args", 4) == 0) {
            value = Qel_NewListObj(given > i ? given - i : 0, words + i);
            restTaken = true;
        } else if (i < given) {
            value = words[i];
        } else if (slot->defaultValue != nullptr) {
            value = slot->defaultValue;
        } else {
            SetResultText(interp, "no value given for parameter \"", slot->name, "\" to \"",
                          Qel_GetStringFromObj(objv[0], nullptr), "\"");
            if (initFormals) {
                /* The frame pops every slot: give the rest their records. */
                for (int j = i + 1; j < proc->numLocals; ++j) {
                    slot = slot->next;
                    InitSlotVar(&locals[j], slot);
                }
            }
            return false;
        }
        v->value.obj = value;
        Qel_IncrRefCount(value);
        VarSetDefined(v);
    }
    if (initFormals) {
        for (int j = numArgs; j < proc->numLocals; ++j, slot = slot->next) {
            InitSlotVar(&locals[j], slot);
        }
    }
    if (given > numArgs && !restTaken) {
        SetResultText(interp, "called \"", Qel_GetStringFromObj(objv[0], nullptr),
                      "\" with too many arguments");
        return false;
    }
    return true;
}

void TraceCall(int objc, Qel_Obj *const objv[]) {
    std::printf("Calling proc ");
    for (int i = 0; i < objc; ++i) {
        QelPrintSource(stdout, Qel_GetStringFromObj(objv[i], nullptr), 15);
        std::printf(" ");
    }
    std::printf("\n");
    std::fflush(stdout);
}

/* Out of line, so that the buffer stays out of every call's stack frame. */
[[gnu::noinline]] void AddProcedureErrorInfo(Interp *iPtr, Qel_Obj *name) {
    char buf[100];
    std::snprintf(buf, sizeof buf, "\n    (procedure \"%.50s\" line %d)",
                  Qel_GetStringFromObj(name, nullptr), iPtr->errLine);
    Qel_AddErrorInfo(AsPublic(iPtr), buf);
}

inline bool BodyIsCurrent(Interp *iPtr, Qel_Obj *body, Namespace *ns) {
    if (body->type != &qelByteCodeType) {
        return false;
    }
    ByteCode *code = ByteCodeOf(body);
    return code->interp == iPtr && code->epoch == iPtr->epoch && code->ns == ns &&
           code->nsResolverEpoch == ns->resolverEpoch;
}

}  // namespace

int QelObjInterpProc(Qel_ClientData data, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    auto *proc = static_cast<Proc *>(data);
    Interp *iPtr = AsInterp(interp);
    /* The namespace of the command that runs the procedure now. */
    Namespace *ns = proc->command != nullptr ? proc->command->ns : iPtr->globalNs;

    /* Held for the whole call: a redefinition or deletion waits for its end. */
    proc->refCount++;
    int result = QEL_OK;
    if (!BodyIsCurrent(iPtr, proc->body, ns)) {
        result = QelProcCompileProc(interp, proc, proc->body, ns, "body of proc",
                                    Qel_GetStringFromObj(objv[0], nullptr));
        if (result != QEL_OK) {
            if (--proc->refCount <= 0) {
                QelProcCleanupProc(proc);
            }
            return result;
        }
    }

    int numLocals = proc->numLocals;
    Var inlineLocals[kInlineLocalSlots];
    Var *locals = inlineLocals;
    if (numLocals > kInlineLocalSlots) {
        locals = reinterpret_cast<Var *>(
            Qel_Alloc(static_cast<unsigned>(static_cast<size_t>(numLocals) * sizeof(Var))));
    }
    CallFrame frame;
    PushFrame(iPtr, &frame, ns, 1);
    frame.objc = objc;
    frame.objv = objv;
    frame.proc = proc;
    /* Without resolvers the slots are set up while the formals are bound. */
    bool resolvers = HasCompiledVarResolvers(iPtr, ns);
    if (resolvers) {
        QelInitCompiledLocals(iPtr, proc, ns, locals);
    }
    bool bound = BindArguments(interp, proc, locals, objc, objv, !resolvers);
    frame.numLocals = numLocals;
    frame.locals = locals;
    proc->activations++;

    if (!bound) {
        result = QEL_ERROR;
    } else {
        if (QelTraceExecLevel() > 0) {
            TraceCall(objc, objv);
        }
        iPtr->retCode = 0;
        /* Resolvers are outside code run since the body was checked. */
        result = resolvers ? Qel_EvalObj(interp, proc->body) : QelEvalProcBody(interp, proc->body);
        switch (result) {
        case QEL_ERROR:
            AddProcedureErrorInfo(iPtr, objv[0]);
            break;
        case QEL_RETURN:
            result = iPtr->retCode == QEL_OK ? QEL_OK : QelUpdateReturnInfo(iPtr);
            break;
        case QEL_BREAK:
            SetResultText(interp, "invoked \"break\" outside of a loop");
            result = QEL_ERROR;
            break;
        case QEL_CONTINUE:
            SetResultText(interp, "invoked \"continue\" outside of a loop");
            result = QEL_ERROR;
            break;
        default:
            break;
        }
    }

    /*
     * The frame goes before the procedure may: its slots take their names
     * from the procedure's slot list, and unset traces read them.
     */
    Qel_PopCallFrame(interp);
    if (locals != inlineLocals) {
        Qel_Free(reinterpret_cast<char *>(locals));
    }
    proc->activations--;
    if (--proc->refCount <= 0) {
        QelProcCleanupProc(proc);
    }
    return result;
}

int QelProcInterpProc(Qel_ClientData data, Qel_Interp *interp, int argc, const char **argv) {
    Qel_Obj *local[kInlineLocalSlots];
    Qel_Obj **objv = local;
    if (argc + 1 > kInlineLocalSlots) {
        objv = reinterpret_cast<Qel_Obj **>(
            Qel_Alloc(static_cast<unsigned>((argc + 1) * sizeof(Qel_Obj *))));
    }
    for (int i = 0; i < argc; ++i) {
        objv[i] = Qel_NewStringObj(argv[i], -1);
        Qel_IncrRefCount(objv[i]);
    }
    objv[argc] = nullptr;
    int result = QelObjInterpProc(data, interp, argc, objv);
    Qel_Obj *value = Qel_GetObjResult(interp);
    Qel_IncrRefCount(value);
    Qel_SetResult(interp, Qel_GetStringFromObj(value, nullptr), QEL_VOLATILE);
    QelDecrRefCount(value);
    for (int i = 0; i < argc; ++i) {
        QelDecrRefCount(objv[i]);
    }
    if (objv != local) {
        Qel_Free(reinterpret_cast<char *>(objv));
    }
    return result;
}

/* ------------------------------------------------------------------------
 * The "procbody" type: a value that carries a procedure with a
 * precompiled body, for the proc command to attach to a new command.
 */

namespace {

void FreeProcBody(Qel_Obj *v) {
    auto *proc = static_cast<Proc *>(v->rep.first);
    if (--proc->refCount <= 0) {
        QelProcCleanupProc(proc);
    }
}

void DupProcBody(Qel_Obj *src, Qel_Obj *copy) {
    auto *proc = static_cast<Proc *>(src->rep.first);
    copy->rep.first = proc;
    copy->type = &qelProcBodyType;
    proc->refCount++;
}

[[noreturn]] void UpdateProcBodyString(Qel_Obj *) { panic("called ProcBodyUpdateString"); }

[[noreturn]] int ProcBodySetFromAny(Qel_Interp *, Qel_Obj *) {
    panic("called ProcBodySetFromAny");
}

}  // namespace

const Qel_ObjType qelProcBodyType = {"procbody", FreeProcBody, DupProcBody, UpdateProcBodyString,
                                     ProcBodySetFromAny};

Qel_Obj *QelNewProcBodyObj(Proc *proc) {
    if (proc == nullptr) {
        return nullptr;
    }
    Qel_Obj *v = Qel_NewObj();
    v->rep.first = proc;
    v->type = &qelProcBodyType;
    proc->refCount++;
    return v;
}
