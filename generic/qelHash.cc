/*
 * qelHash.cc --
 *
 *	Chained hash tables with string keys, one-word keys and keys of N
 *	32-bit words.  Tables start with four buckets inside the record and
 *	grow by a factor of four when they hold three entries per bucket.  The
 *	hash functions, the growth point and the order in which entries move
 *	to their new chains are fixed, because scripts see the resulting
 *	iteration order (array names, namespace children, ...).
 */

#include "qelInt.h"

#include <cstdio>

namespace {

// Growth threshold in entries per bucket. Four buckets give a first limit of 12, and since
// RebuildTable multiplies both the bucket count and the limit by four, the ratio holds: 48 entries
// at 16 buckets, 192 at 64.
constexpr int kRebuildMultiplier = 3;

/* The string hash: h * 9 + each byte taken as a signed value. */
inline unsigned StringHash(const char *key) {
    unsigned h = 0;
    // Bytes are read as signed on every platform, so a byte of 0xE9 adds -23 whatever the
    // signedness of plain char. Reading it as 233 would change the chains, and with them the
    // iteration order.
    for (const signed char *p = reinterpret_cast<const signed char *>(key);
         *p != 0; ++p) {
        // Worked through for "ab": 97 * 9 + 98 = 971, which is bucket 3 under mask 3 and bucket 11
        // under mask 15.
        h = h * 9 + static_cast<unsigned>(static_cast<int>(*p));
    }
    return h;
}

inline int StringIndex(const Qel_HashTable *t, const char *key) {
    return static_cast<int>(StringHash(key) & static_cast<unsigned>(t->indexMask));
}

inline int WordIndex(const Qel_HashTable *t, uint32_t word) {
    // The multiplication wraps modulo 2^32 and the shift then selects high bits of the product.
    // For word 16 the product is 0x1C64E6D0: bucket 1 with shift 28 and mask 3, bucket 7 with
    // shift 26 and mask 15.
    int32_t product = static_cast<int32_t>(word * 1103515245u);
    // A negative product shifts in copies of its sign bit; the mask removes them, so the index
    // stays within the bucket array.
    return (product >> t->shift) & t->indexMask;
}

inline uint32_t ArraySum(const int *words, int n) {
    uint32_t sum = 0;
    for (int i = 0; i < n; ++i) {
        // The sum ignores word order, so {1,2} and {2,1} share a chain and only the full key
        // comparison tells them apart.
        sum += static_cast<uint32_t>(words[i]);
    }
    return sum;
}

/* Where the index of an entry comes from, by key kind. */
inline int EntryIndex(const Qel_HashTable *t, const Qel_HashEntry *e) {
    // Must yield the same index as the lookup and insert routines compute from a caller's key, or
    // entries moved by RebuildTable could no longer be found.
    switch (t->keyKind) {
    case QEL_STRING_KEYS:
        return StringIndex(t, e->key.string);
    case QEL_ONE_WORD_KEYS:
        // Only the low 32 bits of the word take part in the hash. Keys that differ above them
        // share a chain, and the comparison of the whole word separates them.
        return WordIndex(t, static_cast<uint32_t>(
                                reinterpret_cast<uintptr_t>(e->key.oneWordValue)));
    default:
        // For array keys, keyKind is itself the number of words in the key.
        return WordIndex(t, ArraySum(e->key.words, t->keyKind));
    }
}

void RebuildTable(Qel_HashTable *t) {
    int oldCount = t->bucketCount;
    Qel_HashEntry **oldBuckets = t->bucketArray;

    t->bucketCount *= 4;
    t->bucketArray = reinterpret_cast<Qel_HashEntry **>(
        Qel_Alloc(static_cast<unsigned>(t->bucketCount * sizeof(Qel_HashEntry *))));
    for (int i = 0; i < t->bucketCount; ++i) {
        t->bucketArray[i] = nullptr;
    }
    // The limit, shift and mask must all be updated before the loop below, because EntryIndex
    // reads them. The first growth takes them from 12, 28 and 3 to 48, 26 and 15.
    t->growAt *= 4;
    t->shift -= 2;
    t->indexMask = (t->indexMask << 2) + 3;

    /* Each old chain from its head, each entry pushed on its new chain.
     * The heads of chains a few buckets on are fetched ahead: in a large
     * table, the entries of neighbouring buckets lie anywhere in memory. */
    constexpr int kAhead = 16;
    for (int i = 0; i < oldCount; ++i) {
        // The fetch is only a hint, and the bound keeps it from reading past the old array.
        if (i + kAhead < oldCount && oldBuckets[i + kAhead] != nullptr) {
            __builtin_prefetch(oldBuckets[i + kAhead]);
        }
        // Pushing at the head reverses entries that stay together: an old chain a, b, c landing in
        // one new bucket becomes c, b, a. This is part of the visible iteration order.
        for (Qel_HashEntry *e = oldBuckets[i]; e != nullptr;) {
            Qel_HashEntry *next = e->next;
            Qel_HashEntry **slot = &t->bucketArray[EntryIndex(t, e)];
            // The back pointer must follow the move, since QelUnlinkHashEntry starts from it and
            // the old array is about to go.
            e->bucketSlot = slot;
            e->next = *slot;
            *slot = e;
            e = next;
        }
    }
    // The first bucket array is part of the table record and was not allocated separately, so it
    // must not be freed.
    if (oldBuckets != t->inlineBuckets) {
        Qel_Free(reinterpret_cast<char *>(oldBuckets));
    }
}

/* Links a new entry at the head of its chain and grows when due. */
inline void LinkNew(Qel_HashTable *t, Qel_HashEntry *e, int index) {
    Qel_HashEntry **slot = &t->bucketArray[index];
    e->table = t;
    e->bucketSlot = slot;
    e->next = *slot;
    e->value = nullptr;
    *slot = e;
    // Growth comes after linking, so the twelfth entry of a new table is moved along with the
    // rest. Entry blocks stay where they are and pointers to them remain valid, but an index
    // computed earlier does not.
    if (++t->entryCount >= t->growAt) {
        RebuildTable(t);
    }
}

Qel_HashEntry *StringLookup(Qel_HashTable *t, const char *key) {
    int index = StringIndex(t, key);
    for (Qel_HashEntry *e = t->bucketArray[index]; e != nullptr; e = e->next) {
        if (QelSameText(key, e->key.string)) {
            return e;
        }
    }
    return nullptr;
}

/* A new string-key entry at the head of chain `index`, with `prefix`
 * bytes of the caller's in front of it in the same block. */
inline Qel_HashEntry *StringLinkNew(Qel_HashTable *t, const char *key, unsigned prefix,
                                    int index) {
    size_t keyLen = std::strlen(key) + 1;
    // The block covers at least the declared size of the key union, even for a shorter string.
    size_t size = offsetof(Qel_HashEntry, key) +
                  (keyLen > sizeof(Qel_HashEntry::key) ? keyLen : sizeof(Qel_HashEntry::key));
    // With a nonzero prefix the entry pointer is not the start of the block. Such an entry must be
    // removed with QelUnlinkHashEntry and its block freed from the start, not passed to
    // Qel_DeleteHashEntry. The prefix must also keep the entry aligned.
    char *block = Qel_Alloc(static_cast<unsigned>(prefix + size));
    auto *e = reinterpret_cast<Qel_HashEntry *>(block + prefix);
    // The key has to be in place before LinkNew, which may rebuild the table and hash this entry
    // again.
    std::memcpy(e->key.string, key, keyLen);
    LinkNew(t, e, index);
    return e;
}

/* The string-key insert, with `prefix` bytes of the caller's in front of
 * a new entry in the same block (0 for an ordinary entry). */
inline Qel_HashEntry *StringInsertAfter(Qel_HashTable *t, const char *key, unsigned prefix,
                                        int *isNew) {
    int index = StringIndex(t, key);
    for (Qel_HashEntry *e = t->bucketArray[index]; e != nullptr; e = e->next) {
        if (QelSameText(key, e->key.string)) {
            *isNew = 0;
            return e;
        }
    }
    *isNew = 1;
    return StringLinkNew(t, key, prefix, index);
}

Qel_HashEntry *StringInsert(Qel_HashTable *t, const char *key, int *isNew) {
    return StringInsertAfter(t, key, 0, isNew);
}

Qel_HashEntry *OneWordLookup(Qel_HashTable *t, const char *key) {
    int index = WordIndex(t, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)));
    for (Qel_HashEntry *e = t->bucketArray[index]; e != nullptr; e = e->next) {
        // Keys are compared by value as words; nothing they may point to is read.
        if (e->key.oneWordValue == key) {
            return e;
        }
    }
    return nullptr;
}

Qel_HashEntry *OneWordInsert(Qel_HashTable *t, const char *key, int *isNew) {
    int index = WordIndex(t, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)));
    for (Qel_HashEntry *e = t->bucketArray[index]; e != nullptr; e = e->next) {
        if (e->key.oneWordValue == key) {
            *isNew = 0;
            return e;
        }
    }
    *isNew = 1;
    auto *e = reinterpret_cast<Qel_HashEntry *>(Qel_Alloc(sizeof(Qel_HashEntry)));
    // The word itself is the key. Anything it points to is neither copied nor owned by the table.
    e->key.oneWordValue = const_cast<char *>(key);
    LinkNew(t, e, index);
    return e;
}

Qel_HashEntry *ArrayLookup(Qel_HashTable *t, const char *key) {
    // The caller must supply keyKind readable ints, because no length comes with the key.
    const int *words = reinterpret_cast<const int *>(key);
    int n = t->keyKind;
    int index = WordIndex(t, ArraySum(words, n));
    for (Qel_HashEntry *e = t->bucketArray[index]; e != nullptr; e = e->next) {
        if (std::memcmp(e->key.words, words, static_cast<size_t>(n) * sizeof(int)) == 0) {
            return e;
        }
    }
    return nullptr;
}

Qel_HashEntry *ArrayInsert(Qel_HashTable *t, const char *key, int *isNew) {
    const int *words = reinterpret_cast<const int *>(key);
    int n = t->keyKind;
    int index = WordIndex(t, ArraySum(words, n));
    for (Qel_HashEntry *e = t->bucketArray[index]; e != nullptr; e = e->next) {
        if (std::memcmp(e->key.words, words, static_cast<size_t>(n) * sizeof(int)) == 0) {
            *isNew = 0;
            return e;
        }
    }
    *isNew = 1;
    size_t keyBytes = static_cast<size_t>(n) * sizeof(int);
    size_t size = offsetof(Qel_HashEntry, key) +
                  (keyBytes > sizeof(Qel_HashEntry::key) ? keyBytes : sizeof(Qel_HashEntry::key));
    auto *e = reinterpret_cast<Qel_HashEntry *>(Qel_Alloc(static_cast<unsigned>(size)));
    std::memcpy(e->key.words, words, keyBytes);
    LinkNew(t, e, index);
    return e;
}

// Installed by Qel_DeleteHashTable, so a later lookup through the table's function pointer stops
// the process.
[[noreturn]] Qel_HashEntry *DeletedLookup(Qel_HashTable *, const char *) {
    panic("called Qel_FindHashEntry on deleted table");
}

[[noreturn]] Qel_HashEntry *DeletedInsert(Qel_HashTable *, const char *, int *) {
    panic("called Qel_CreateHashEntry on deleted table");
}

}  // namespace

void Qel_InitHashTable(Qel_HashTable *t, int keyKind) {
    // The table now points into its own record, so the record must not be moved or copied bytewise
    // while in use.
    t->bucketArray = t->inlineBuckets;
    for (auto &b : t->inlineBuckets) {
        b = nullptr;
    }
    t->bucketCount = QEL_SMALL_HASH_TABLE;
    t->entryCount = 0;
    t->growAt = QEL_SMALL_HASH_TABLE * kRebuildMultiplier;
    t->shift = 28;
    t->indexMask = 3;
    t->keyKind = keyKind;
    if (keyKind == QEL_STRING_KEYS) {
        t->lookup = StringLookup;
        t->insert = StringInsert;
    } else if (keyKind == QEL_ONE_WORD_KEYS) {
        t->lookup = OneWordLookup;
        t->insert = OneWordInsert;
    } else {
        // Any other keyKind is taken as a word count.
        t->lookup = ArrayLookup;
        t->insert = ArrayInsert;
    }
}

Qel_HashEntry *QelCreateStringEntryAfter(Qel_HashTable *t, const char *key, unsigned prefix,
                                         int *isNew) {
    if (t->insert != StringInsert) {
        /* A deleted table stops the process here as through its insert. */
        return t->insert(t, key, isNew);
    }
    return StringInsertAfter(t, key, prefix, isNew);
}

Qel_HashEntry *QelAddStringEntryAfter(Qel_HashTable *t, const char *key, unsigned prefix) {
    // A table without the string insert falls back to its own routine, which checks for duplicates
    // and ignores the prefix.
    if (t->insert != StringInsert) {
        int isNew;
        return t->insert(t, key, &isNew);
    }
    // No search is made, so the caller must know that the key is absent. A duplicate would sit at
    // the chain head and hide the older entry.
    return StringLinkNew(t, key, prefix, StringIndex(t, key));
}

void QelUnlinkHashEntry(Qel_HashEntry *entry) {
    // Holding the address of the link, not the previous entry, lets the head and the middle of a
    // chain be handled alike.
    Qel_HashEntry **link = entry->bucketSlot;
    while (*link != entry) {
        if (*link == nullptr) {
            panic("malformed bucket chain in Qel_DeleteHashEntry");
        }
        link = &(*link)->next;
    }
    *link = entry->next;
    // Only the count falls; the bucket array never shrinks.
    entry->table->entryCount--;
}

void Qel_DeleteHashEntry(Qel_HashEntry *entry) {
    QelUnlinkHashEntry(entry);
    Qel_Free(reinterpret_cast<char *>(entry));
}

void Qel_DeleteHashTable(Qel_HashTable *t) {
    for (int i = 0; i < t->bucketCount; ++i) {
        for (Qel_HashEntry *e = t->bucketArray[i]; e != nullptr;) {
            // The successor must be read before its holder is freed. Values stored in the entries
            // are left to the caller.
            Qel_HashEntry *next = e->next;
            Qel_Free(reinterpret_cast<char *>(e));
            e = next;
        }
        t->bucketArray[i] = nullptr;
    }
    if (t->bucketArray != t->inlineBuckets) {
        Qel_Free(reinterpret_cast<char *>(t->bucketArray));
    }
    t->bucketArray = t->inlineBuckets;
    t->bucketCount = QEL_SMALL_HASH_TABLE;
    t->entryCount = 0;
    // The record itself is not freed, and it needs Qel_InitHashTable before it can be used as a
    // table again.
    t->lookup = DeletedLookup;
    t->insert = DeletedInsert;
}

Qel_HashEntry *Qel_FirstHashEntry(Qel_HashTable *t, Qel_HashSearch *search) {
    search->table = t;
    search->nextIndex = 0;
    search->nextEntry = nullptr;
    return Qel_NextHashEntry(search);
}

Qel_HashEntry *Qel_NextHashEntry(Qel_HashSearch *search) {
    while (search->nextEntry == nullptr) {
        // The index stays at the end once reached, so further calls keep answering null.
        if (search->nextIndex >= search->table->bucketCount) {
            return nullptr;
        }
        search->nextEntry = search->table->bucketArray[search->nextIndex++];
    }
    Qel_HashEntry *e = search->nextEntry;
    // The successor is saved before the entry is handed out, so the caller may delete that entry
    // and go on. Deleting the saved successor, or an insert that rebuilds the table, upsets the
    // walk.
    search->nextEntry = e->next;
    return e;
}

char *Qel_HashStats(Qel_HashTable *t) {
    constexpr int kNumCounters = 10;
    int count[kNumCounters] = {};
    int overflow = 0;
    double average = 0.0;
    for (int i = 0; i < t->bucketCount; ++i) {
        int j = 0;
        for (Qel_HashEntry *e = t->bucketArray[i]; e != nullptr; e = e->next) {
            ++j;
        }
        if (j < kNumCounters) {
            count[j]++;
        } else {
            overflow++;
        }
        // An empty table skips the division and reports an average of 0.0.
        if (t->entryCount > 0) {
            double n = j;
            // Finding each entry of a chain of n takes n(n+1)/2 steps in total, weighted here by
            // the entry count. Chains of 2 and 1 give 2/3 * 1.5 + 1/3 * 1 = 1.33, printed as 1.3.
            average += (n / t->entryCount) * ((n + 1.0) / 2.0);
        }
    }
    // The caller owns the returned text and releases it with Qel_Free.
    char *result = Qel_Alloc(900 + 40 * kNumCounters);
    char *p = result;
    p += std::sprintf(p, "%d entries in table, %d buckets\n", t->entryCount,
                      t->bucketCount);
    for (int i = 0; i < kNumCounters; ++i) {
        p += std::sprintf(p, "number of buckets with %d entries: %d\n", i, count[i]);
    }
    p += std::sprintf(p, "number of buckets with %d or more entries: %d\n",
                      kNumCounters, overflow);
    std::sprintf(p, "average search distance for entry: %.1f", average);
    return result;
}
