/*
 * qelCompEnv.cc --
 *
 *	The compile environment in which code is assembled (growable arrays
 *	that start inside the record, literal sharing, exception ranges,
 *	auxiliary data, forward jumps and their fixups, the command location
 *	map), the building of a ByteCode from it, and the "bytecode" value
 *	type that caches compiled code in the value holding the source.
 */

#include "qelCompile.h"

#include <cstdio>

namespace {

/* ------------------------------------------------------------------------
 * Growth of the environment's arrays: doubling, out of the inline space
 * first.
 */

template <typename T>
void GrowArray(T **array, int *capacity, bool *allocated, int used) {
    // Capacity doubles, so a full array of 10 becomes one of 20. The elements move to a new
    // address, so a pointer into the old array is stale afterwards; an index stays good.
    int newCapacity = 2 * *capacity;
    T *grown = reinterpret_cast<T *>(Qel_Alloc(static_cast<unsigned>(newCapacity * sizeof(T))));
    std::memcpy(grown, *array, static_cast<size_t>(used) * sizeof(T));
    // The first array lives inside the owning record and must not be passed to Qel_Free. The flag
    // tells that case from a later growth, where the array being replaced is a heap block itself.
    if (*allocated) {
        Qel_Free(reinterpret_cast<char *>(*array));
    }
    *array = grown;
    *capacity = newCapacity;
    *allocated = true;
}

// Rounds up to a multiple of 8: 13 becomes 20 and is masked to 16, while 16 stays 16.
// QelInitByteCodeObj uses it to lay out several arrays in one block.
inline int Align8(size_t n) { return static_cast<int>((n + 7) & ~static_cast<size_t>(7)); }

/* ------------------------------------------------------------------------
 * The command location map: four byte streams, a byte per number when it
 * fits, else 0xFF and four bytes.  A source delta of -1 would be the byte
 * 0xFF, the escape itself, so it takes the long form too.
 */

inline bool FitsUnsigned(int v) { return v >= 0 && v <= 127; }
inline bool FitsSigned(int v) { return v >= -127 && v <= 127 && v != -1; }

// Must agree with EncodeNumber, because the block is allocated from these sizes before the map is
// written. A signed -5 takes one byte and a signed -1 takes five; 127 takes one byte in either
// form and 128 takes five.
int EncodedSize(int v, bool isSigned) {
    return (isSigned ? FitsSigned(v) : FitsUnsigned(v)) ? 1 : 5;
}

unsigned char *EncodeNumber(unsigned char *p, int v, bool isSigned) {
    if (isSigned ? FitsSigned(v) : FitsUnsigned(v)) {
        *p++ = static_cast<unsigned char>(v);
    } else {
        *p++ = 0xFF;
        QelStoreInt4(p, v);
        p += 4;
    }
    return p;
}

const unsigned char *DecodeNumber(const unsigned char *p, int *out, bool isSigned) {
    // The escape has to be tested first, since 0xFF read as a signed char would pass for -1.
    // Otherwise a signed 0xFB gives back -5. The returned pointer is where the next number of the
    // same stream begins.
    if (*p == 0xFF) {
        *out = QelReadInt4(p + 1);
        return p + 5;
    }
    *out = isSigned ? static_cast<signed char>(*p) : *p;
    return p + 1;
}

// A dry run of EncodeCmdLocMap that adds up sizes without writing. One command at code offset 0
// with 9 code bytes, source offset 0 and 200 source bytes needs 1 + 1 + 1 + 5 = 8 bytes.
int CmdLocEncodingSize(CompileEnv *env) {
    int size = 0;
    int prevCode = 0, prevSrc = 0;
    for (int i = 0; i < env->commandCount; ++i) {
        CmdLocation &c = env->cmdMap[i];
        int codeDelta = c.codeOffset - prevCode;
        // Code deltas are stored unsigned, so code offsets must not decrease from one command to
        // the next. Source deltas may be negative and use the signed form.
        if (codeDelta < 0) {
            panic("GetCmdLocEncodingSize: bad code offset");
        }
        // The length is still -1 when a command got its start data but no QelEnterCmdExtentData
        // call, so an unfinished entry is caught here.
        if (c.numCodeBytes < 0) {
            panic("GetCmdLocEncodingSize: bad code length");
        }
        if (c.numSrcBytes < 0) {
            panic("GetCmdLocEncodingSize: bad source length");
        }
        size += EncodedSize(codeDelta, false) + EncodedSize(c.numCodeBytes, false) +
                EncodedSize(c.srcOffset - prevSrc, true) + EncodedSize(c.numSrcBytes, false);
        prevCode = c.codeOffset;
        prevSrc = c.srcOffset;
    }
    return size;
}

// Writes the four streams one after another and notes in the ByteCode where each begins. No stream
// length is stored: a reader has to stop after commandCount numbers. The space at start must hold
// the number of bytes that CmdLocEncodingSize returned.
unsigned char *EncodeCmdLocMap(CompileEnv *env, ByteCode *code, unsigned char *start) {
    unsigned char *p = start;
    int prev = 0;
    code->codeDeltas = p;
    for (int i = 0; i < env->commandCount; ++i) {
        int delta = env->cmdMap[i].codeOffset - prev;
        if (delta < 0) {
            panic("EncodeCmdLocMap: bad code offset");
        }
        p = EncodeNumber(p, delta, false);
        prev = env->cmdMap[i].codeOffset;
    }
    code->codeLengths = p;
    for (int i = 0; i < env->commandCount; ++i) {
        if (env->cmdMap[i].numCodeBytes < 0) {
            panic("EncodeCmdLocMap: bad code length");
        }
        p = EncodeNumber(p, env->cmdMap[i].numCodeBytes, false);
    }
    code->sourceDeltas = p;
    // The variable now follows source offsets, so it goes back to 0 and the first delta is again
    // an absolute offset.
    prev = 0;
    for (int i = 0; i < env->commandCount; ++i) {
        p = EncodeNumber(p, env->cmdMap[i].srcOffset - prev, true);
        prev = env->cmdMap[i].srcOffset;
    }
    code->sourceLengths = p;
    for (int i = 0; i < env->commandCount; ++i) {
        if (env->cmdMap[i].numSrcBytes < 0) {
            panic("EncodeCmdLocMap: bad source length");
        }
        p = EncodeNumber(p, env->cmdMap[i].numSrcBytes, false);
    }
    return p;
}

/* ------------------------------------------------------------------------
 * Auxiliary data types.
 */

bool auxTypesReady = false;
Qel_HashTable auxTypeTable;

void *DupForeachInfo(void *clientData) {
    auto *src = static_cast<ForeachInfo *>(clientData);
    // The struct already has room for one list pointer, so numLists - 1 more are added: three
    // lists need the struct plus two pointers. The variable lists below are sized the same way,
    // with ints.
    size_t size = sizeof(ForeachInfo) + static_cast<size_t>(src->numLists - 1) * sizeof(void *);
    auto *copy = reinterpret_cast<ForeachInfo *>(Qel_Alloc(static_cast<unsigned>(size)));
    copy->numLists = src->numLists;
    copy->firstValueTemp = src->firstValueTemp;
    copy->loopCtTemp = src->loopCtTemp;
    for (int i = 0; i < src->numLists; ++i) {
        // The variable lists are copied rather than shared, so that FreeForeachInfo can be applied
        // to the original and to the copy independently.
        ForeachVarList *v = src->varLists[i];
        size_t vsize = sizeof(ForeachVarList) + static_cast<size_t>(v->numVars - 1) * sizeof(int);
        auto *vcopy = reinterpret_cast<ForeachVarList *>(Qel_Alloc(static_cast<unsigned>(vsize)));
        std::memcpy(vcopy, v, vsize);
        copy->varLists[i] = vcopy;
    }
    return copy;
}

void FreeForeachInfo(void *clientData) {
    auto *info = static_cast<ForeachInfo *>(clientData);
    // The lists go first because their pointers are stored in the record freed last.
    for (int i = 0; i < info->numLists; ++i) {
        Qel_Free(reinterpret_cast<char *>(info->varLists[i]));
    }
    Qel_Free(reinterpret_cast<char *>(info));
}

/* ------------------------------------------------------------------------
 * The "bytecode" value type.
 */

void FreeByteCodeRep(Qel_Obj *v) {
    ByteCode *code = ByteCodeOf(v);
    // The value gives up one reference, and the block goes away when the count reaches zero.
    // Another holder of a reference can therefore go on using the code after this value has
    // changed its type.
    if (--code->refs <= 0) {
        QelCleanupByteCode(code);
    }
    v->type = nullptr;
}

void DupByteCodeRep(Qel_Obj *, Qel_Obj *) {
    /* A copy keeps only the text and compiles again when evaluated. */
}

// QelInitByteCodeObj leaves the text of the value in place, so a value of this type should not
// need its text rebuilt. A call here means that this rule was broken.
[[noreturn]] void UpdateByteCodeText(Qel_Obj *) {
    panic("UpdateStringOfByteCode should never be called.");
}

}  // namespace

const AuxDataType qelForeachInfoType = {"ForeachInfo", DupForeachInfo, FreeForeachInfo};

const Qel_ObjType qelByteCodeType = {"bytecode", FreeByteCodeRep, DupByteCodeRep,
                                     UpdateByteCodeText, QelSetByteCodeFromAny};

void QelInitAuxDataTypeTable() {
    if (auxTypesReady) {
        return;
    }
    // Set before the registration below, because QelRegisterAuxDataType calls this function again;
    // with the flag still false the two would recurse without end.
    auxTypesReady = true;
    Qel_InitHashTable(&auxTypeTable, QEL_STRING_KEYS);
    QelRegisterAuxDataType(&qelForeachInfoType);
}

void QelFinalizeAuxDataTypeTable() {
    if (auxTypesReady) {
        Qel_DeleteHashTable(&auxTypeTable);
        // With the flag cleared, a later lookup or registration builds a new table. That table
        // starts with the foreach type alone, so other types have to be registered again.
        auxTypesReady = false;
    }
}

void QelRegisterAuxDataType(const AuxDataType *type) {
    // Registration may be the first use of the table, so it is created on demand. The table keeps
    // the pointer it is given, so the type record must outlive it, and a second type with the same
    // name takes the place of the first.
    QelInitAuxDataTypeTable();
    int isNew;
    Qel_HashEntry *e = Qel_CreateHashEntry(&auxTypeTable, type->name, &isNew);
    Qel_SetHashValue(e, const_cast<AuxDataType *>(type));
}

const AuxDataType *QelGetAuxDataType(const char *name) {
    QelInitAuxDataTypeTable();
    Qel_HashEntry *e = Qel_FindHashEntry(&auxTypeTable, name);
    // An unregistered name gives null, which the caller has to check.
    return e == nullptr ? nullptr : static_cast<const AuxDataType *>(Qel_GetHashValue(e));
}

/* ------------------------------------------------------------------------
 * The environment.
 */

void QelInitCompileEnv(Qel_Interp *interp, CompileEnv *env, const char *text) {
    // After this call the record points into itself (codeStart at codeSpace, literals at
    // literalSpace and so on), so it must not be copied as a plain struct. The text is kept by
    // pointer and has to stay valid while the environment is in use.
    Interp *iPtr = AsInterp(interp);
    env->interp = iPtr;
    env->source = text;
    env->proc = iPtr->procBeingCompiled;
    env->commandCount = 0;
    env->rangeDepth = 0;
    env->maxRangeDepth = 0;
    env->maxStack = 0;
    // Maps the source text of a literal to its index in the literals array, which is how equal
    // words come to share one value.
    Qel_InitHashTable(&env->literalTable, QEL_STRING_KEYS);
    env->pushSimple = 1;
    env->lastWordSimple = 0;
    env->lastWordChars = 0;
    env->exprOnlyVarRef = 0;
    env->exprIsCompare = 0;
    env->consumed = 0;
    env->codeStart = env->codeSpace;
    env->codeNext = env->codeSpace;
    env->codeEnd = env->codeSpace + kCodeInline;
    env->codeAllocated = false;
    env->literals = env->literalSpace;
    env->literalNext = 0;
    env->literalCapacity = kLiteralsInline;
    env->literalsAllocated = false;
    env->ranges = env->rangeSpace;
    env->rangeNext = 0;
    env->rangeCapacity = kRangesInline;
    env->rangesAllocated = false;
    env->cmdMap = env->cmdMapSpace;
    env->cmdMapCapacity = kCmdMapInline;
    env->cmdMapAllocated = false;
    env->aux = env->auxSpace;
    env->auxNext = 0;
    env->auxCapacity = kAuxInline;
    env->auxAllocated = false;
    env->pendingKanjiCode = QEL_NOT_SCANNED;
    env->nesting = 0;
}

// Gives back the table and the grown arrays, but not what the arrays refer to. Literal references
// and aux items must have been handed over by QelInitByteCodeObj or dropped by
// QelReleaseCompiledLiterals before this, or they leak.
void QelFreeCompileEnv(CompileEnv *env) {
    Qel_DeleteHashTable(&env->literalTable);
    if (env->codeAllocated) {
        Qel_Free(reinterpret_cast<char *>(env->codeStart));
    }
    if (env->literalsAllocated) {
        Qel_Free(reinterpret_cast<char *>(env->literals));
    }
    if (env->rangesAllocated) {
        Qel_Free(reinterpret_cast<char *>(env->ranges));
    }
    if (env->cmdMapAllocated) {
        Qel_Free(reinterpret_cast<char *>(env->cmdMap));
    }
    if (env->auxAllocated) {
        Qel_Free(reinterpret_cast<char *>(env->aux));
    }
}

/* After a failed compilation: the literals and aux items made so far. */
void QelReleaseCompiledLiterals(CompileEnv *env) {
    for (int i = 0; i < env->literalNext; ++i) {
        QelDecrRefCount(env->literals[i]);
    }
    // With the counts at zero a second call finds nothing left to release.
    env->literalNext = 0;
    for (int i = 0; i < env->auxNext; ++i) {
        if (env->aux[i].type != nullptr && env->aux[i].type->freeProc != nullptr) {
            env->aux[i].type->freeProc(env->aux[i].clientData);
        }
    }
    env->auxNext = 0;
}

void QelExpandCodeArray(CompileEnv *env) {
    // The code array is tracked by start, next and end pointers instead of a stored capacity, so
    // its size is worked out first and the pointers are rebuilt after the move. Code positions
    // kept across this call must be offsets, not addresses.
    int used = QelCurrentOffset(env);
    int size = static_cast<int>(env->codeEnd - env->codeStart);
    int capacity = size;
    GrowArray(&env->codeStart, &capacity, &env->codeAllocated, used);
    env->codeNext = env->codeStart + used;
    env->codeEnd = env->codeStart + capacity;
}

namespace {

/*
 * The kanji conversion of a literal: its text in the interpreter's code
 * when convertWhenCompile is on and the text's code (detected when the
 * scanner did not know it) is another known code; null otherwise.
 */
char *ConvertLiteral(CompileEnv *env, const char *text, int length, int code) {
    Interp *iPtr = env->interp;
    int internal = iPtr->internalCode;
    if (length <= 1 || !iPtr->convertWhenCompile || internal == QEL_ANY || code == QEL_ANY) {
        return nullptr;
    }
    // The detection and conversion calls below are given the copy without a length, so they depend
    // on its NUL, and an embedded one would cut the text short.
    if (std::memchr(text, '\0', static_cast<size_t>(length)) != nullptr) {
        return nullptr;
    }
    char *copy = QelStrNDup(text, length);
    if (code == QEL_NOT_SCANNED || code < 0) {
        Qel_KanjiString(AsPublic(iPtr), copy, nullptr, &code);
    }
    char *result = nullptr;
    if (code != QEL_ANY && code >= 0 && code != internal) {
        result = QelKanjiConvert(code, internal, copy, nullptr);
    }
    Qel_Free(copy);
    return result;
}

}  // namespace

// Returns the index of the literal for text, reusing that of an equal earlier text. A negative
// length means the text is NUL-terminated. With owned, the function takes over the block, adopting
// or freeing it, so the caller must not use it afterwards. With makeText false a new literal is
// left empty for the caller to fill, as QelIntLiteralIndex does.
int QelObjIndexForString(const char *text, int length, bool makeText, bool owned,
                         CompileEnv *env) {
    int kanjiCode = env->pendingKanjiCode;
    // Reset at once, ahead of the early return for a shared literal, so that the code noted for
    // this text is not applied to the next one.
    env->pendingKanjiCode = QEL_NOT_SCANNED;

    if (length < 0) {
        length = static_cast<int>(std::strlen(text));
    }
    /* Texts with embedded NUL bytes are never shared. */
    bool shareable = std::memchr(text, '\0', static_cast<size_t>(length)) == nullptr;
    // The key is a NUL-terminated copy, in which an embedded NUL would make a text look like its
    // own shorter prefix. It is taken from the source text before kanji conversion, so the same
    // spelling finds the same literal.
    Qel_HashEntry *entry = nullptr;
    if (shareable) {
        char local[128];
        char *key = local;
        // Up to 127 bytes fit the local buffer together with the NUL; from 128 on a heap copy is
        // used.
        if (length >= static_cast<int>(sizeof local)) {
            key = Qel_Alloc(static_cast<unsigned>(length) + 1);
        }
        std::memcpy(key, text, static_cast<size_t>(length));
        key[length] = '\0';
        int isNew;
        entry = Qel_CreateHashEntry(&env->literalTable, key, &isNew);
        if (key != local) {
            Qel_Free(key);
        }
        if (!isNew) {
            if (owned) {
                Qel_Free(const_cast<char *>(text));
            }
            return static_cast<int>(reinterpret_cast<intptr_t>(Qel_GetHashValue(entry)));
        }
    }

    Qel_Obj *v = QelNewEmptyObj();
    char *converted = makeText ? ConvertLiteral(env, text, length, kanjiCode) : nullptr;
    if (converted != nullptr) {
        if (owned) {
            Qel_Free(const_cast<char *>(text));
            owned = false;
        }
        v->text = converted;
        v->textLen = static_cast<int>(std::strlen(converted));
    } else if (makeText) {
        // An empty owned text is not adopted. It goes through QelInitText, and as owned stays true
        // the block is freed below.
        if (owned && length > 0) {
            v->text = const_cast<char *>(text); /* owned texts are NUL-terminated */
            v->textLen = length;
            owned = false;
        } else {
            QelInitText(v, text, length);
        }
    }
    if (owned) {
        Qel_Free(const_cast<char *>(text));
    }
    // This reference belongs to the environment until QelInitByteCodeObj moves it into the
    // ByteCode or QelReleaseCompiledLiterals drops it.
    Qel_IncrRefCount(v);

    if (env->literalNext >= env->literalCapacity) {
        GrowArray(&env->literals, &env->literalCapacity, &env->literalsAllocated,
                  env->literalNext);
    }
    int index = env->literalNext++;
    env->literals[index] = v;
    // The entry was created before the index was known; from here on a lookup of the same text
    // returns this literal.
    if (entry != nullptr) {
        Qel_SetHashValue(entry, reinterpret_cast<void *>(static_cast<intptr_t>(index)));
    }
    return index;
}

int QelCreateExceptRange(ExceptionKind kind, CompileEnv *env) {
    if (env->rangeNext >= env->rangeCapacity) {
        GrowArray(&env->ranges, &env->rangeCapacity, &env->rangesAllocated, env->rangeNext);
    }
    int index = env->rangeNext++;
    ExceptionRange &r = env->ranges[index];
    r.kind = kind;
    // The level is the nesting depth at creation, by which QelGetExceptionRangeForPc prefers inner
    // ranges. The depth itself is not changed here, so the caller keeps it up to date. An offset
    // of -1 means not yet filled in.
    r.level = env->rangeDepth;
    r.start = -1;
    r.length = -1;
    r.breakTarget = -1;
    r.continueTarget = -1;
    r.catchTarget = -1;
    return index;
}

// The environment takes over clientData, which is later released through the freeProc of its type,
// either after a failed compilation or together with the finished ByteCode.
int QelCreateAuxData(void *clientData, const AuxDataType *type, CompileEnv *env) {
    if (env->auxNext >= env->auxCapacity) {
        GrowArray(&env->aux, &env->auxCapacity, &env->auxAllocated, env->auxNext);
    }
    int index = env->auxNext++;
    env->aux[index].type = type;
    env->aux[index].clientData = clientData;
    return index;
}

void QelEnterCmdStartData(CompileEnv *env, int cmdIndex, int srcOffset, int codeOffset) {
    // An index equal to commandCount appends an entry and a smaller one overwrites an existing
    // entry; a larger one would leave a gap and is refused.
    if (cmdIndex < 0 || cmdIndex > env->commandCount) {
        panic("EnterCmdStartData: bad command index %d\n", cmdIndex);
    }
    if (cmdIndex >= env->cmdMapCapacity) {
        GrowArray(&env->cmdMap, &env->cmdMapCapacity, &env->cmdMapAllocated, env->commandCount);
    }
    // An outer command is entered before the commands nested in its words, so start offsets ascend
    // with the index. The unsigned code deltas of the location map depend on this.
    if (cmdIndex > 0 && codeOffset < env->cmdMap[cmdIndex - 1].codeOffset) {
        panic("EnterCmdStartData: cmd map table not sorted by code offset");
    }
    CmdLocation &c = env->cmdMap[cmdIndex];
    c.codeOffset = codeOffset;
    c.srcOffset = srcOffset;
    c.numSrcBytes = -1;
    c.numCodeBytes = -1;
    if (cmdIndex == env->commandCount) {
        env->commandCount++;
    }
}

void QelEnterCmdExtentData(CompileEnv *env, int cmdIndex, int numSrcBytes, int numCodeBytes) {
    // Nested commands may have added entries since this one was started, so the index need not be
    // the last, but the entry must exist.
    if (cmdIndex < 0 || cmdIndex >= env->commandCount) {
        panic("EnterCmdStartData: no start data registered for command with index %d\n",
              cmdIndex);
    }
    env->cmdMap[cmdIndex].numSrcBytes = numSrcBytes;
    env->cmdMap[cmdIndex].numCodeBytes = numCodeBytes;
}

/* ------------------------------------------------------------------------
 * Forward jumps.
 */

void QelInitJumpFixupArray(JumpFixupArray *array) {
    // The pointer leads into the record itself, so the record must not be copied as a plain
    // struct. QelFreeJumpFixupArray frees memory just when the array has outgrown this space.
    array->fixups = array->inlineSpace;
    array->next = 0;
    array->capacity = kJumpFixupInline;
    array->allocated = false;
}

void QelExpandJumpFixupArray(JumpFixupArray *array) {
    GrowArray(&array->fixups, &array->capacity, &array->allocated, array->next);
}

void QelFreeJumpFixupArray(JumpFixupArray *array) {
    if (array->allocated) {
        Qel_Free(reinterpret_cast<char *>(array->fixups));
    }
}

void QelEmitForwardJump(CompileEnv *env, JumpKind kind, JumpFixup *fixup) {
    fixup->kind = kind;
    // Besides the position of the jump, the fixup records how many commands and exception ranges
    // exist now. Those added later lie behind the jump and have to shift if it grows.
    fixup->codeOffset = QelCurrentOffset(env);
    fixup->cmdIndex = env->commandCount;
    fixup->excRangeIndex = env->rangeNext;
    // Indexed by JumpKind, so the order must match that enumeration, and the table of long forms
    // in QelFixupForwardJump must keep the same order.
    static constexpr int kOps[] = {OP_jump1, OP_jumpTrue1, OP_jumpFalse1};
    QelEmitInt1(env, kOps[kind], 0);
}

int QelFixupForwardJump(CompileEnv *env, JumpFixup *fixup, int distance, int threshold) {
    unsigned char *jump = env->codeStart + fixup->codeOffset;
    // The short form has one operand byte, so the threshold must not exceed what that byte can
    // express. A return of 0 means nothing moved; 1 means the code after the jump moved by 3
    // bytes, and offsets the caller holds into it need the same shift.
    if (distance <= threshold) {
        jump[1] = static_cast<unsigned char>(distance);
        return 0;
    }

    /* Grow the jump to its 4-byte form: move the code after it. */
    QelEnsureCode(env, 3);
    // Making room can move the code array, so the address is worked out again from the saved
    // offset.
    jump = env->codeStart + fixup->codeOffset;
    unsigned char *after = jump + 2;
    std::memmove(after + 3, after, static_cast<size_t>(env->codeNext - after));
    env->codeNext += 3;
    static constexpr int kOps[] = {OP_jump4, OP_jumpTrue4, OP_jumpFalse4};
    jump[0] = static_cast<unsigned char>(kOps[fixup->kind]);
    // The target lies behind the inserted bytes and moved with them, so a distance of 130 is
    // stored as 133.
    QelStoreInt4(jump + 1, distance + 3);

    // Commands started after the jump shift along with their code. The command whose inline code
    // contains the jump has a smaller index and keeps its start; QelCompileString measures its
    // length at the end, with the extra bytes included.
    for (int i = fixup->cmdIndex; i < env->commandCount; ++i) {
        env->cmdMap[i].codeOffset += 3;
    }
    for (int i = fixup->excRangeIndex; i < env->rangeNext; ++i) {
        ExceptionRange &r = env->ranges[i];
        r.start += 3;
        switch (r.kind) {
        case LOOP_EXCEPTION_RANGE:
            r.breakTarget += 3;
            // The value -1 marks a loop without a continue target; adding 3 would turn it into 2,
            // which looks like a real offset.
            if (r.continueTarget != -1) {
                r.continueTarget += 3;
            }
            break;
        case CATCH_EXCEPTION_RANGE:
            r.catchTarget += 3;
            break;
        default:
            panic("QelFixupForwardJump: unrecognized ExceptionRange type %d\n", r.kind);
        }
    }
    return 1;
}

/* ------------------------------------------------------------------------
 * Compiled locals of the procedure being compiled.
 */

int QelLocalIndex(CompileEnv *env, const char *name, int length, bool create, int flags,
                  Proc *proc) {
    if (proc == nullptr) {
        return -1;
    }
    if (name != nullptr) {
        int i = 0;
        // The index is the position in the list, so temporaries are counted although they cannot
        // match a name.
        for (LocalSlot *slot = proc->firstLocal; slot != nullptr; slot = slot->next, ++i) {
            if (!(slot->flags & VAR_TEMPORARY) && slot->nameLength == length &&
                std::memcmp(slot->name, name, static_cast<size_t>(length)) == 0) {
                return i;
            }
        }
    }
    if (!create) {
        return -1;
    }
    QEL_UNUSED(env);
    /* A compiler temporary has no name. */
    QelAppendLocalSlot(proc, name != nullptr
                                 ? QelNewLocalSlot(name, length, proc->numLocals, flags, nullptr)
                                 : QelNewLocalSlot("", 0, proc->numLocals, flags | VAR_TEMPORARY,
                                                   nullptr));
    // The slot was appended, so the old count is its index. This holds as long as numLocals equals
    // the length of the list.
    return proc->numLocals++;
}

/* ------------------------------------------------------------------------
 * Building and releasing a ByteCode.
 */

void QelInitByteCodeObj(Qel_Obj *value, CompileEnv *env) {
    Interp *iPtr = env->interp;
    int codeBytes = QelCurrentOffset(env);
    int locMapBytes = CmdLocEncodingSize(env);
    int headerSize = Align8(sizeof(ByteCode));
    int codeSection = Align8(static_cast<size_t>(codeBytes));
    int literalSection = Align8(static_cast<size_t>(env->literalNext) * sizeof(Qel_Obj *));
    int rangeSection = Align8(static_cast<size_t>(env->rangeNext) * sizeof(ExceptionRange));
    int auxSection = Align8(static_cast<size_t>(env->auxNext) * sizeof(AuxData));
    // Header, code, literals, ranges, aux items and location map share one block, so a single
    // Qel_Free releases them. Sections are padded for the pointers and structs that follow: 13
    // code bytes take 16. The map comes last and, being bytes, needs no padding.
    size_t size = static_cast<size_t>(headerSize) + codeSection + literalSection + rangeSection +
                  auxSection + locMapBytes;

    char *block = Qel_Alloc(static_cast<unsigned>(size));
    auto *code = reinterpret_cast<ByteCode *>(block);
    Namespace *ns = QelCurrentNamespace(iPtr);
    code->interp = iPtr;
    code->epoch = iPtr->epoch;
    code->ns = ns;
    code->nsResolverEpoch = ns->resolverEpoch;
    code->refs = 1;
    code->bcFlags = 0;
    // The source is referenced, not copied, and QelGetSrcInfoForPc returns pointers into it, so
    // the text must outlive the code.
    code->sourceText = env->source;
    code->ownerProc = env->proc;
    code->commandCount = env->commandCount;
    code->sourceLength = env->consumed;
    code->codeLength = codeBytes;
    code->literalCount = env->literalNext;
    code->rangeCount = env->rangeNext;
    code->auxCount = env->auxNext;
    code->locMapBytes = locMapBytes;
    code->maxRangeDepth = env->maxRangeDepth;
    code->maxStack = env->maxStack;

    char *p = block + headerSize;
    code->code = reinterpret_cast<unsigned char *>(p);
    std::memcpy(p, env->codeStart, static_cast<size_t>(codeBytes));
    p += codeSection;
    code->literals = reinterpret_cast<Qel_Obj **>(p);
    size_t literalBytes = 0;
    for (int i = 0; i < env->literalNext; ++i) {
        code->literals[i] = env->literals[i]; /* the references move here */
        int length;
        Qel_GetStringFromObj(env->literals[i], &length);
        literalBytes += 24 + static_cast<size_t>(length);
    }
    p += literalSection;
    code->ranges = env->rangeNext > 0 ? reinterpret_cast<ExceptionRange *>(p) : nullptr;
    if (env->rangeNext > 0) {
        std::memcpy(p, env->ranges, static_cast<size_t>(env->rangeNext) * sizeof(ExceptionRange));
    }
    p += rangeSection;
    code->auxItems = env->auxNext > 0 ? reinterpret_cast<AuxData *>(p) : nullptr;
    if (env->auxNext > 0) {
        std::memcpy(p, env->aux, static_cast<size_t>(env->auxNext) * sizeof(AuxData));
    }
    p += auxSection;
    unsigned char *mapStart = reinterpret_cast<unsigned char *>(p);
    unsigned char *mapEnd = EncodeCmdLocMap(env, code, mapStart);
    // The sizing pass and the encoding pass must agree exactly, because the map is the last
    // section of the block and has no slack behind it.
    if (mapEnd - mapStart != locMapBytes) {
        panic("QelInitByteCodeObj: encoded cmd location bytes %d != expected size %d\n",
              static_cast<int>(mapEnd - mapStart), locMapBytes);
    }
    // An accounting figure from fixed costs per item, separate from the allocated size. With 10
    // code bytes, one 3-byte literal, no ranges or aux items and 4 map bytes it is 104 + 10 + 27 +
    // 4 = 145.
    code->totalBytes = 104 + static_cast<size_t>(codeBytes) + literalBytes +
                       28 * static_cast<size_t>(env->rangeNext) +
                       8 * static_cast<size_t>(env->auxNext) + static_cast<size_t>(locMapBytes);
    env->literalNext = 0; /* the ByteCode owns them now */
    env->auxNext = 0;

    // The previous representation is released before its fields are overwritten, or it would leak.
    if (value->type != nullptr && value->type->freeRep != nullptr) {
        value->type->freeRep(value);
    }
    value->rep.first = code;
    value->type = &qelByteCodeType;
}

void QelCleanupByteCode(ByteCode *code) {
    // The arrays of literals and aux items lie inside the block, so what they refer to is released
    // before the block itself.
    for (int i = 0; i < code->literalCount; ++i) {
        QelDecrRefCount(code->literals[i]);
    }
    for (int i = 0; i < code->auxCount; ++i) {
        const AuxDataType *type = code->auxItems[i].type;
        if (type != nullptr && type->freeProc != nullptr) {
            type->freeProc(code->auxItems[i].clientData);
        }
    }
    Qel_Free(reinterpret_cast<char *>(code));
}

/* ------------------------------------------------------------------------
 * Reading the location map and the exception ranges at run time.
 */

const char *QelGetSrcInfoForPc(const unsigned char *pc, ByteCode *code, int *lengthOut) {
    int pcOffset = static_cast<int>(pc - code->code);
    // The four cursors advance in step, one number per command. Offsets are sums of deltas from
    // the first command on, so a lookup walks the map from its start.
    const unsigned char *codeDelta = code->codeDeltas;
    const unsigned char *codeLength = code->codeLengths;
    const unsigned char *srcDelta = code->sourceDeltas;
    const unsigned char *srcLength = code->sourceLengths;
    int codeOffset = 0, srcOffset = 0;
    int bestDist = INT32_MAX;
    int bestSrc = -1, bestLen = 0;
    for (int i = 0; i < code->commandCount; ++i) {
        int d, cl, sd, sl;
        codeDelta = DecodeNumber(codeDelta, &d, false);
        codeLength = DecodeNumber(codeLength, &cl, false);
        srcDelta = DecodeNumber(srcDelta, &sd, true);
        srcLength = DecodeNumber(srcLength, &sl, false);
        codeOffset += d;
        srcOffset += sd;
        if (codeOffset <= pcOffset && pcOffset < codeOffset + cl) {
            int dist = pcOffset - codeOffset;
            // The command that starts closest before the pc is the innermost one. With an outer
            // command at 0..20 and a nested one at 4..10, offset 7 gives distances 7 and 3, so the
            // nested one wins. Both may start at the same offset when the first word is itself a
            // command substitution, and the nested one then has the later index.
            if (dist <= bestDist) { /* the later command on ties */
                bestDist = dist;
                bestSrc = srcOffset;
                bestLen = sl;
            }
        }
    }
    // No command covers the pc; the caller gets null and lengthOut is left untouched.
    if (bestSrc < 0) {
        return nullptr;
    }
    *lengthOut = bestLen;
    return code->sourceText + bestSrc;
}

ExceptionRange *QelGetExceptionRangeForPc(const unsigned char *pc, bool catchOnly,
                                          ByteCode *code) {
    int offset = static_cast<int>(pc - code->code);
    // Deeper levels are searched first, so the innermost range wins: with a loop at level 0 over
    // 0..40 and a catch at level 1 over 10..20, offset 15 finds the catch and offset 25 the loop.
    // With catchOnly, offset 25 finds nothing.
    for (int level = code->maxRangeDepth; level >= 0; --level) {
        for (int i = 0; i < code->rangeCount; ++i) {
            ExceptionRange *r = &code->ranges[i];
            if (r->level != level) {
                continue;
            }
            if (catchOnly && r->kind == LOOP_EXCEPTION_RANGE) {
                continue;
            }
            if (r->start <= offset && offset < r->start + r->length) {
                return r;
            }
        }
    }
    return nullptr;
}
