/*
 * qelObj.cc --
 *
 *	Values: the record life cycle with its free list, the registry of
 *	object types, the four basic types "boolean", "double", "int" and
 *	"string", and the growth rules of string values used as append
 *	buffers.  The readers and printers of numbers are in qelNumber.cc.
 */

#include "qelInt.h"

#include <cstdlib>

#include "qelCompile.h"

/* ------------------------------------------------------------------------
 * The shared empty string and the free list of records.
 */

namespace {
/* One byte holding NUL: the text of every empty value; never freed. */
char emptyStringStorage[1] = {'\0'};
}  // namespace

char *qelEmptyString = emptyStringStorage;
Qel_Obj *qelFreeObjList = nullptr;

namespace {

[[maybe_unused]] constexpr int kObjsPerBlock = 100;

/*
 * Freeing is iterative: a value freed while another is being freed (an
 * element of a list, say) is queued and freed by the outermost call, so
 * that freeing a deeply nested structure cannot exhaust the C stack.
 */
int freeDepth = 0;
Qel_Obj **pendingFrees = nullptr;
int pendingCount = 0;
int pendingCapacity = 0;

void QueueFree(Qel_Obj *v) {
    if (pendingCount == pendingCapacity) {
        pendingCapacity = pendingCapacity == 0 ? 64 : pendingCapacity * 2;
        pendingFrees = reinterpret_cast<Qel_Obj **>(Qel_Realloc(
            reinterpret_cast<char *>(pendingFrees),
            static_cast<unsigned>(pendingCapacity * sizeof(Qel_Obj *))));
    }
    pendingFrees[pendingCount++] = v;
}

/* A freed record back on the free list (to the C library under the
 * sanitizer, which then sees each record's end). */
inline void ReleaseRecord(Qel_Obj *v) {
#ifdef QEL_SANITIZE
    std::free(v);
#else
    v->rep.first = qelFreeObjList;
    qelFreeObjList = v;
#endif
}

void FreeOne(Qel_Obj *v) {
    if (v->text != nullptr && v->text != qelEmptyString) {
        Qel_Free(v->text);
    }
    if (v->type != nullptr && v->type->freeRep != nullptr) {
        v->type->freeRep(v);
    }
    ReleaseRecord(v);
}

}  // namespace

void QelAllocateFreeObjects() {
#ifdef QEL_SANITIZE
    /* One record at a time, so that the sanitizer tracks each of them. */
    auto *v = static_cast<Qel_Obj *>(std::malloc(sizeof(Qel_Obj)));
    if (v == nullptr) {
        panic("unable to alloc %u bytes", static_cast<unsigned>(sizeof(Qel_Obj)));
    }
    v->rep.first = qelFreeObjList;
    qelFreeObjList = v;
#else
    auto *block = reinterpret_cast<Qel_Obj *>(
        Qel_Alloc(static_cast<unsigned>(kObjsPerBlock * sizeof(Qel_Obj))));
    Qel_Obj *prev = qelFreeObjList;
    for (int i = 0; i < kObjsPerBlock; ++i) {
        block[i].rep.first = prev;
        prev = &block[i];
    }
    qelFreeObjList = prev;
#endif
}

void QelFreeObj(Qel_Obj *v) {
    /* A number without text (most freed values) holds nothing else: its
     * record goes back at once, whatever free is under way. */
    if (v->text == nullptr && (v->type == nullptr || v->type->freeRep == nullptr)) {
        ReleaseRecord(v);
        return;
    }
    if (freeDepth > 0) {
        QueueFree(v);
        return;
    }
    freeDepth = 1;
    FreeOne(v);
    while (pendingCount > 0) {
        FreeOne(pendingFrees[--pendingCount]);
    }
    freeDepth = 0;
}

void QelInitText(Qel_Obj *v, const char *bytes, int length) {
    if (length == 0) {
        v->text = qelEmptyString;
        v->textLen = 0;
        return;
    }
    v->text = Qel_Alloc(static_cast<unsigned>(length) + 1);
    std::memcpy(v->text, bytes, static_cast<size_t>(length));
    v->text[length] = '\0';
    v->textLen = length;
}

/* ------------------------------------------------------------------------
 * The type registry.
 */

namespace {

bool registryReady = false;
Qel_HashTable typeTable;

void InitRegistry() {
    if (registryReady) {
        return;
    }
    registryReady = true;
    Qel_InitHashTable(&typeTable, QEL_STRING_KEYS);
    QelRegisterBuiltinTypes();
}

}  // namespace

void Qel_RegisterObjType(const Qel_ObjType *type) {
    InitRegistry();
    int isNew;
    Qel_HashEntry *e = Qel_CreateHashEntry(&typeTable, type->name, &isNew);
    Qel_SetHashValue(e, const_cast<Qel_ObjType *>(type));
}

const Qel_ObjType *Qel_GetObjType(const char *name) {
    InitRegistry();
    Qel_HashEntry *e = Qel_FindHashEntry(&typeTable, name);
    return e == nullptr ? nullptr : static_cast<const Qel_ObjType *>(Qel_GetHashValue(e));
}

int Qel_AppendAllObjTypes(Qel_Interp *interp, Qel_Obj *list) {
    InitRegistry();
    Qel_HashSearch search;
    for (Qel_HashEntry *e = Qel_FirstHashEntry(&typeTable, &search); e != nullptr;
         e = Qel_NextHashEntry(&search)) {
        auto *type = static_cast<const Qel_ObjType *>(Qel_GetHashValue(e));
        if (Qel_ListObjAppendElement(interp, list, Qel_NewStringObj(type->name, -1)) !=
            QEL_OK) {
            return QEL_ERROR;
        }
    }
    return QEL_OK;
}

/* The types every process has, registered in this order. */
void QelRegisterBuiltinTypes() {
    Qel_RegisterObjType(&qelBooleanType);
    Qel_RegisterObjType(&qelDoubleType);
    Qel_RegisterObjType(&qelIntType);
    Qel_RegisterObjType(&qelStringType);
    Qel_RegisterObjType(&qelListType);
    Qel_RegisterObjType(&qelByteCodeType);
    Qel_RegisterObjType(&qelProcBodyType);
}

int Qel_ConvertToType(Qel_Interp *interp, Qel_Obj *value, const Qel_ObjType *type) {
    if (value->type == type) {
        return QEL_OK;
    }
    return type->convertFrom(interp, value);
}

/* ------------------------------------------------------------------------
 * Life cycle.
 */

Qel_Obj *Qel_NewObj() { return QelNewEmptyObj(); }

Qel_Obj *Qel_DbNewObj(const char *, int) { return QelNewEmptyObj(); }

Qel_Obj *Qel_DuplicateObj(Qel_Obj *src) {
    Qel_Obj *copy = QelNewEmptyObj();
    if (src->text == nullptr) {
        copy->text = nullptr;
    } else if (src->text != qelEmptyString) {
        QelInitText(copy, src->text, src->textLen);
    }
    if (src->type != nullptr) {
        src->type->dupRep(src, copy);
    }
    return copy;
}

void Qel_DbIncrRefCount(Qel_Obj *v, const char *, int) { ++v->refs; }

void Qel_DbDecrRefCount(Qel_Obj *v, const char *, int) { QelDecrRefCount(v); }

int Qel_DbIsShared(Qel_Obj *v, const char *, int) { return v->refs > 1; }

char *Qel_GetStringFromObj(Qel_Obj *v, int *lengthOut) {
    if (v->text == nullptr) {
        v->type->updateText(v);
    }
    if (lengthOut != nullptr) {
        *lengthOut = v->textLen;
    }
    return v->text;
}

void Qel_InvalidateStringRep(Qel_Obj *v) { QelFreeText(v); }

/* ------------------------------------------------------------------------
 * Typed constructors and setters.
 */

namespace {

/* A typed setter's common work: drop both forms, then install the type. */
inline void ReplaceRep(Qel_Obj *v, const Qel_ObjType *type) {
    QelFreeText(v);
    if (v->type != nullptr && v->type->freeRep != nullptr) {
        v->type->freeRep(v);
    }
    v->type = type;
}

}  // namespace

Qel_Obj *Qel_NewBooleanObj(int flag) {
    Qel_Obj *v = QelNewEmptyObj();
    v->text = nullptr;
    v->rep.asLong = flag != 0;
    v->type = &qelBooleanType;
    return v;
}

Qel_Obj *Qel_DbNewBooleanObj(int flag, const char *, int) { return Qel_NewBooleanObj(flag); }

void Qel_SetBooleanObj(Qel_Obj *v, int flag) {
    if (Qel_IsShared(v)) {
        panic("Qel_SetBooleanObj called with shared object");
    }
    ReplaceRep(v, &qelBooleanType);
    v->rep.asLong = flag != 0;
}

Qel_Obj *Qel_NewIntObj(int n) { return QelNewInt(n); }

Qel_Obj *Qel_NewLongObj(long n) { return Qel_NewIntObj(static_cast<int>(n)); }

Qel_Obj *Qel_DbNewLongObj(long n, const char *, int) { return Qel_NewIntObj(static_cast<int>(n)); }

void Qel_SetIntObj(Qel_Obj *v, int n) {
    if (Qel_IsShared(v)) {
        panic("Qel_SetIntObj called with shared object");
    }
    ReplaceRep(v, &qelIntType);
    v->rep.asLong = n;
}

void Qel_SetLongObj(Qel_Obj *v, long n) {
    if (Qel_IsShared(v)) {
        panic("Qel_SetLongObj called with shared object");
    }
    ReplaceRep(v, &qelIntType);
    v->rep.asLong = static_cast<int>(n);
}

Qel_Obj *Qel_NewDoubleObj(double d) { return QelNewDouble(d); }

Qel_Obj *Qel_DbNewDoubleObj(double d, const char *, int) { return Qel_NewDoubleObj(d); }

void Qel_SetDoubleObj(Qel_Obj *v, double d) {
    if (Qel_IsShared(v)) {
        panic("Qel_SetDoubleObj called with shared object");
    }
    ReplaceRep(v, &qelDoubleType);
    v->rep.asDouble = d;
}

Qel_Obj *Qel_NewStringObj(const char *bytes, int length) {
    if (length < 0) {
        length = bytes == nullptr ? 0 : static_cast<int>(std::strlen(bytes));
    }
    Qel_Obj *v = QelNewEmptyObj();
    QelInitText(v, bytes, length);
    return v;
}

Qel_Obj *Qel_DbNewStringObj(const char *bytes, int length, const char *, int) {
    return Qel_NewStringObj(bytes, length);
}

void Qel_SetStringObj(Qel_Obj *v, const char *bytes, int length) {
    if (Qel_IsShared(v)) {
        panic("Qel_SetStringObj called with shared object");
    }
    if (length < 0) {
        length = bytes == nullptr ? 0 : static_cast<int>(std::strlen(bytes));
    }
    /* Copy first: the bytes may belong to the value's own forms. */
    char *oldText = v->text;
    QelInitText(v, bytes, length);
    if (oldText != nullptr && oldText != qelEmptyString) {
        Qel_Free(oldText);
    }
    if (v->type != nullptr && v->type->freeRep != nullptr) {
        v->type->freeRep(v);
    }
    v->type = nullptr;
}

/* ------------------------------------------------------------------------
 * Getters.
 */

int Qel_GetIntFromObj(Qel_Interp *interp, Qel_Obj *v, int *out) {
    if (v->type != &qelIntType && qelIntType.convertFrom(interp, v) != QEL_OK) {
        return QEL_ERROR;
    }
    *out = v->rep.asLong;
    return QEL_OK;
}

int Qel_GetLongFromObj(Qel_Interp *interp, Qel_Obj *v, long *out) {
    if (v->type != &qelIntType && qelIntType.convertFrom(interp, v) != QEL_OK) {
        return QEL_ERROR;
    }
    *out = v->rep.asLong;
    return QEL_OK;
}

int Qel_GetDoubleFromObj(Qel_Interp *interp, Qel_Obj *v, double *out) {
    if (v->type != &qelDoubleType && qelDoubleType.convertFrom(interp, v) != QEL_OK) {
        return QEL_ERROR;
    }
    *out = v->rep.asDouble;
    return QEL_OK;
}

int Qel_GetBooleanFromObj(Qel_Interp *interp, Qel_Obj *v, int *out) {
    /* Always reconverted from the text, even for boolean values. */
    if (qelBooleanType.convertFrom(interp, v) != QEL_OK) {
        return QEL_ERROR;
    }
    *out = v->rep.asLong;
    return QEL_OK;
}

/* ------------------------------------------------------------------------
 * The "string" type: a value used as an append buffer.  rep.asLong is the
 * number of bytes allocated for the text (without the NUL).
 */

namespace {

void DupString(Qel_Obj *src, Qel_Obj *copy) {
    QEL_UNUSED(src);
    copy->rep.asLong = copy->textLen;
    copy->type = &qelStringType;
}

void UpdateStringText(Qel_Obj *v) {
    v->text = qelEmptyString;
    v->textLen = 0;
}

int StringFromAny(Qel_Interp *, Qel_Obj *) { return QEL_OK; }

/* Makes a value a "string" value whose allocated size is known. */
void ConvertToString(Qel_Obj *v) {
    if (v->type == &qelStringType) {
        return;
    }
    if (v->type != nullptr) {
        if (v->text == nullptr) {
            v->type->updateText(v);
        }
        if (v->type->freeRep != nullptr) {
            v->type->freeRep(v);
        }
    }
    v->type = &qelStringType;
    if (v->text == nullptr) {
        v->text = qelEmptyString;
        v->textLen = 0;
    }
    v->rep.asLong = v->text == qelEmptyString ? 0 : v->textLen;
}

void SetLength(Qel_Obj *v, int length) {
    if (v->rep.asLong < length) {
        char *text = Qel_Alloc(static_cast<unsigned>(length) + 1);
        if (v->text != nullptr && v->textLen > 0) {
            std::memcpy(text, v->text, static_cast<size_t>(v->textLen));
        }
        QelFreeText(v);
        v->text = text;
        v->rep.asLong = length;
    }
    v->textLen = length;
    if (v->text != nullptr && v->text != qelEmptyString) {
        v->text[length] = '\0';
    }
}

}  // namespace

const Qel_ObjType qelStringType = {"string", nullptr, DupString, UpdateStringText,
                                   StringFromAny};

void Qel_SetObjLength(Qel_Obj *v, int length) {
    if (Qel_IsShared(v)) {
        panic("Qel_SetObjLength called with shared object");
    }
    ConvertToString(v);
    SetLength(v, length < 0 ? 0 : length);
}

void Qel_AppendToObj(Qel_Obj *v, const char *bytes, int length) {
    if (Qel_IsShared(v)) {
        panic("Qel_AppendToObj called with shared object");
    }
    if (length < 0) {
        length = static_cast<int>(std::strlen(bytes));
    }
    if (length == 0) {
        return;
    }
    ConvertToString(v);
    int oldLength = v->textLen;
    if (v->rep.asLong < oldLength + static_cast<long long>(length)) {
        /* The bytes may lie inside the text that is about to move. */
        bool inside = v->text != qelEmptyString && bytes >= v->text &&
                      bytes < v->text + oldLength;
        ptrdiff_t offset = inside ? bytes - v->text : 0;
        SetLength(v, QelGrowCapacity(oldLength + static_cast<long long>(length), 1));
        if (inside) {
            bytes = v->text + offset;
        }
    }
    int newLength = oldLength + length;
    std::memmove(v->text + oldLength, bytes, static_cast<size_t>(length));
    v->textLen = newLength;
    v->text[newLength] = '\0';
}

void Qel_AppendStringsToObj(Qel_Obj *v, ...) {
    if (Qel_IsShared(v)) {
        panic("Qel_AppendStringsToObj called with shared object");
    }
    va_list args;
    va_start(args, v);
    long total = 0;
    for (const char *s; (s = va_arg(args, const char *)) != nullptr;) {
        total += static_cast<long>(std::strlen(s));
    }
    va_end(args);
    if (total == 0) {
        return;
    }
    if (total > INT32_MAX / 2) {
        panic("unable to alloc %ld bytes", total);
    }
    ConvertToString(v);
    int oldLength = v->textLen;
    int newLength = oldLength + static_cast<int>(total);
    if (v->rep.asLong < newLength) {
        SetLength(v, oldLength == 0 ? newLength : 2 * newLength);
    }
    char *dst = v->text + oldLength;
    va_start(args, v);
    for (const char *s; (s = va_arg(args, const char *)) != nullptr;) {
        size_t n = std::strlen(s);
        std::memcpy(dst, s, n);
        dst += n;
    }
    va_end(args);
    v->textLen = newLength;
    v->text[newLength] = '\0';
}
