/*
 * qelElements.cc --
 *
 *	The tables that hold the elements of arrays.  Each is an ordinary
 *	string-key hash table, which alone decides which elements exist and
 *	in what order they are visited.  Beside it, the elements whose names
 *	are non-negative integers written the plain way ("0", "17"; not
 *	"017", "+17" or " 17") are also reached by number through a vector:
 *	an array used as a vector costs one step per access instead of a
 *	chain walk over blocks spread through memory, and an integer index
 *	needs no text at all.  Names too sparse for the vector stay in the
 *	hash table alone.
 */

#include "qelInt.h"

namespace {

inline ElementTable *Owner(Qel_HashTable *table) {
    return reinterpret_cast<ElementTable *>(table);
}

/* The number a name stands for, when it is written the plain way and has
 * at most nine digits. */
inline bool NumberName(const char *name, int32_t *number) {
    unsigned digit = static_cast<unsigned char>(name[0]) - '0';
    if (digit > 9) {
        return false;
    }
    if (digit == 0) {
        *number = 0;
        return name[1] == '\0';
    }
    uint32_t n = digit;
    int i = 1;
    for (; i < 9; ++i) {
        digit = static_cast<unsigned char>(name[i]) - '0';
        if (digit > 9) {
            break;
        }
        n = n * 10 + digit;
    }
    if (name[i] != '\0') {
        return false;
    }
    *number = static_cast<int32_t>(n);
    return true;
}

/* The most places the vector has (2 GB of them), whatever the count. */
constexpr int64_t kMaxCapacity = int64_t{1} << 28;

/*
 * Makes room in the vector for `number`, if the array is dense enough for
 * it: the vector never grows past twice the elements (plus a little), so
 * it costs at most a few words per element, and it grows by half at a
 * time, so that a vector filled in order is mostly used.  Elements
 * already in the table whose numbers the wider vector now covers are
 * moved in.
 */
bool Cover(ElementTable *t, int32_t number) {
    int64_t limit = 2 * static_cast<int64_t>(t->table.entryCount) + 64;
    if (limit > kMaxCapacity) {
        limit = kMaxCapacity;
    }
    if (number >= limit) {
        return false;
    }
    int64_t wanted = t->capacity < 8 ? 16 : t->capacity + static_cast<int64_t>(t->capacity) / 2;
    if (wanted > limit) {
        wanted = limit;
    }
    if (wanted <= number) {
        wanted = static_cast<int64_t>(number) + 1;
    }
    auto capacity = static_cast<int32_t>(wanted);
    t->byNumber = reinterpret_cast<Var **>(
        Qel_Realloc(reinterpret_cast<char *>(t->byNumber),
                    static_cast<unsigned>(static_cast<size_t>(capacity) * sizeof(Var *))));
    std::memset(t->byNumber + t->capacity, 0,
                static_cast<size_t>(capacity - t->capacity) * sizeof(Var *));
    int32_t old = t->capacity;
    t->capacity = capacity;
    if (t->outside > 0) {
        Qel_HashSearch search;
        for (Qel_HashEntry *e = Qel_FirstHashEntry(&t->table, &search); e != nullptr;
             e = Qel_NextHashEntry(&search)) {
            int32_t n;
            if (NumberName(e->key.string, &n) && n >= old && n < capacity) {
                t->byNumber[n] = QelElementOfEntry(e);
                t->outside--;
            }
        }
    }
    return true;
}

}  // namespace

Qel_HashTable *QelNewElementTable() {
    auto *t = reinterpret_cast<ElementTable *>(Qel_Alloc(sizeof(ElementTable)));
    Qel_InitHashTable(&t->table, QEL_STRING_KEYS);
    t->byNumber = nullptr;
    t->capacity = 0;
    t->outside = 0;
    t->recent = nullptr;
    return &t->table;
}

void QelFreeElementTable(Qel_HashTable *table) {
    ElementTable *t = Owner(table);
    Qel_DeleteHashTable(table);
    if (t->byNumber != nullptr) {
        Qel_Free(reinterpret_cast<char *>(t->byNumber));
    }
    Qel_Free(reinterpret_cast<char *>(t));
}

Var *QelFindElement(Qel_HashTable *table, const char *name) {
    ElementTable *t = Owner(table);
    int32_t n;
    if (NumberName(name, &n) && n < t->capacity) {
        return t->byNumber[n];
    }
    if (t->recent != nullptr && QelSameText(t->recent->entry->key.string, name)) {
        return t->recent;
    }
    Qel_HashEntry *e = Qel_FindHashEntry(table, name);
    if (e == nullptr) {
        return nullptr;
    }
    t->recent = static_cast<Var *>(Qel_GetHashValue(e));
    return t->recent;
}

Var *QelFindNumberedElement(Qel_HashTable *table, Qel_Obj *name, int32_t *number) {
    ElementTable *t = Owner(table);
    int32_t n = -1;
    if (name->text != nullptr) {
        if (!NumberName(name->text, &n)) {
            n = -1;
        }
    } else if (name->type == &qelIntType && name->rep.asLong >= 0) {
        /* Without a text, an integer's name is its plain decimal form. */
        n = static_cast<int32_t>(name->rep.asLong);
    }
    *number = n < t->capacity ? n : -1;
    return *number >= 0 ? t->byNumber[n] : nullptr;
}

Qel_HashEntry *QelAddNumberedElement(Qel_HashTable *table, int32_t number, const char *name) {
    Qel_HashEntry *e = QelAddStringEntryAfter(table, name, kElementEntryOffset);
    Owner(table)->byNumber[number] = QelElementOfEntry(e);
    return e;
}

Qel_HashEntry *QelElementEntry(Qel_HashTable *table, const char *name, int *isNew) {
    ElementTable *t = Owner(table);
    int32_t n;
    if (!NumberName(name, &n)) {
        return QelCreateStringEntryAfter(table, name, kElementEntryOffset, isNew);
    }
    if (n >= t->capacity && !Cover(t, n)) {
        Qel_HashEntry *e = QelCreateStringEntryAfter(table, name, kElementEntryOffset, isNew);
        t->outside += *isNew;
        return e;
    }
    /* Covered now (an element that was outside has just moved in). */
    if (Var *el = t->byNumber[n]) {
        *isNew = 0;
        return el->entry;
    }
    *isNew = 1;
    return QelAddNumberedElement(table, n, name);
}

void QelUnlinkElement(Var *element) {
    Qel_HashEntry *e = element->entry;
    ElementTable *t = Owner(e->table);
    if (t->recent == element) {
        t->recent = nullptr;
    }
    int32_t n;
    if (NumberName(e->key.string, &n)) {
        if (n < t->capacity) {
            t->byNumber[n] = nullptr;
        } else {
            t->outside--;
        }
    }
    QelUnlinkHashEntry(e);
}
