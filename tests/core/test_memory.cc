/*
 * The allocator, hash tables, dynamic strings and preserve/release.
 */

#include "testUtil.h"

#include <algorithm>
#include <list>
#include <map>
#include <random>

namespace {

/* ---- the bucket allocator ------------------------------------------------ */

#ifndef QEL_SANITIZE
inline const unsigned char *Header(const char *p) {
    // The allocator puts 16 bytes of its own before each block it returns. The tests read byte 1,
    // the bucket number or 0xFF for a heap block, and bytes 0 and 3, which hold the mark 0xEF.
    return reinterpret_cast<const unsigned char *>(p) - 16;
}

// Block sizes double from 32 bytes, so bucket n holds blocks of 32 << n bytes and bucket 10 holds
// 32768. A request is placed by its size plus the 16-byte header: 4 + 16 = 20 goes to bucket 0.
TEST(Allocator, BucketsAndHeaders) {
    char *small = QelpAlloc(4);
    EXPECT_EQ(Header(small)[0], 0xEF);
    EXPECT_EQ(Header(small)[1], 0);  /* 32-byte blocks */
    EXPECT_EQ(Header(small)[3], 0xEF);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % 16, 0u);

    char *largest = QelpAlloc(0x7FFF - 16);
    EXPECT_EQ(Header(largest)[1], 10); /* 32768-byte blocks, a whole page */
    // One byte more than the largest bucket request. With its header it comes to exactly 32768
    // bytes, which would just fill a page, yet it already goes to the heap: the bucket limit is
    // 32767 bytes, header included.
    char *heap = QelpAlloc(0x7FFF - 15);
    EXPECT_EQ(Header(heap)[1], 0xFF);
    QelpFree(small);
    QelpFree(largest);
    QelpFree(heap);
}

// With the header, 100 bytes need 116 and 90 need 106, so both use a 128-byte block. The equal
// pointers show that the bucket hands back the block freed last.
TEST(Allocator, FreedBlocksAreReusedFirst) {
    char *a = QelpAlloc(100);
    QelpFree(a);
    char *b = QelpAlloc(90); /* the same bucket */
    EXPECT_EQ(a, b);
    QelpFree(b);
}

// The sizes compared include the header. A block stays where it is while the new total fits it and
// fills at least half of it; otherwise the contents move. Each successful QelpRealloc takes over
// the old pointer, so only the last one is freed at the end.
TEST(Allocator, ReallocKeepsABlockAtLeastHalfUsed) {
    char *p = QelpAlloc(40);  /* 64-byte block */
    std::memcpy(p, "keep me", 8);
    EXPECT_EQ(QelpRealloc(p, 20), p);  /* 36 >= 32 */
    char *q = QelpRealloc(p, 10);      /* 26 < 32: moves to a 32-byte block */
    EXPECT_NE(q, p);
    EXPECT_STREQ(q, "keep me");
    // 5000 + 16 bytes need an 8192-byte block, so the text is copied from one bucket to a larger
    // one. The next call leaves the buckets altogether, which checks the copy from bucket to heap.
    char *r = QelpRealloc(q, 5000);
    EXPECT_STREQ(r, "keep me");
    char *s = QelpRealloc(r, 100000); /* heap block */
    EXPECT_EQ(Header(s)[1], 0xFF);
    EXPECT_STREQ(s, "keep me");
    QelpFree(s);
}

/* Blocks freed in any order come back page by page, and a page whose
 * blocks were all freed is handed out again in address order. */
TEST(Allocator, BlocksFreedInAnyOrderAreHandedOutPageByPage) {
    constexpr int kCount = 20000;  /* 64-byte blocks: 512 per page */
    std::vector<char *> blocks(kCount);
    for (char *&b : blocks) {
        b = QelpAlloc(40);
    }
    // The fixed seed gives the same free order on each run with the same library, so a failure can
    // be repeated.
    std::shuffle(blocks.begin(), blocks.end(), std::mt19937(7));
    for (char *b : blocks) {
        QelpFree(b);
    }
    for (char *&b : blocks) {
        b = QelpAlloc(40);
    }
    int farJumps = 0, nextInPage = 0;
    for (int k = 1; k < kCount; ++k) {
        long step = blocks[k] - blocks[k - 1];
        // The comparison yields 0 or 1, which is added to the counter. A step of more than 32768
        // bytes either way must have left the page, while a step of exactly 64 means the next
        // block in address order.
        farJumps += step < -32768 || step > 32768;
        nextInPage += step == 64;
    }
    // 20000 blocks fill a little over 39 pages. The limit works out as 40000 / 512 + 4 = 82 far
    // jumps, about two for each page, which leaves room for pages already partly used by other
    // tests. The next check allows the same number of steps that are not 64.
    EXPECT_LE(farJumps, 2 * kCount / 512 + 4);
    EXPECT_GE(nextInPage, kCount - 2 * kCount / 512 - 4);
    for (char *b : blocks) {
        QelpFree(b);
    }
}

/* A heap freed in any order and made again in the same shape takes its
 * pages back in the order it first had them, so that walking what was
 * made in order walks memory forward. */
TEST(Allocator, PagesComeBackInTheOrderTheyWereFirstUsed) {
    constexpr int kCount = 6000;  /* 1 KB blocks: 32 per page */
    // Clearing the low 15 bits gives the page a block lies in. This relies on pages being 32768
    // bytes long and aligned to that size.
    auto pageOf = [](const char *p) { return reinterpret_cast<uintptr_t>(p) & ~uintptr_t{32767}; };
    // Lists the pages in the order the blocks visit them, with neighbouring blocks of one page
    // counted once. A page that is left and entered again appears twice.
    auto pageOrder = [&](const std::vector<char *> &blocks) {
        std::vector<uintptr_t> order;
        for (char *b : blocks) {
            if (order.empty() || order.back() != pageOf(b)) {
                order.push_back(pageOf(b));
            }
        }
        return order;
    };
    std::vector<char *> blocks(kCount);
    for (char *&b : blocks) {
        b = QelpAlloc(1000);
    }
    // The order has to be recorded before the blocks are freed, because the same vector is filled
    // again with the new pointers below.
    std::vector<uintptr_t> first = pageOrder(blocks);
    std::vector<char *> scrambled = blocks;
    std::shuffle(scrambled.begin(), scrambled.end(), std::mt19937(11));
    for (char *b : scrambled) {
        QelpFree(b);
    }
    for (char *&b : blocks) {
        b = QelpAlloc(1000);
    }
    std::vector<uintptr_t> second = pageOrder(blocks);
    /* Each page followed by the same page both times (a page left
     * partly used by another test may come in between once or twice). */
    std::map<uintptr_t, uintptr_t> followedBy;
    // Pairs of neighbours are compared instead of positions. One extra page in the second round
    // would shift every later position, but it breaks only the pairs next to it.
    for (size_t k = 1; k < first.size(); ++k) {
        followedBy[first[k - 1]] = first[k];
    }
    size_t same = 0;
    for (size_t k = 1; k < second.size(); ++k) {
        auto it = followedBy.find(second[k - 1]);
        same += it != followedBy.end() && it->second == second[k];
    }
    // Up to four of the original pairs may be missing. The 4 is added on the left so that the
    // unsigned arithmetic cannot wrap below zero.
    EXPECT_GE(same + 4, first.size() - 1);
    for (char *b : blocks) {
        QelpFree(b);
    }
}

/* Freed large blocks are kept and handed out again for requests they fit
 * without wasting more than half, growth included. */
TEST(Allocator, LargeBlocksAreKeptForReuse) {
    char *a = QelpAlloc(1 << 20);
    QelpFree(a);
    char *b = QelpAlloc((1 << 20) - 100);
    EXPECT_EQ(b, a);

    // Freed at once so that a 3 MB block is waiting when b has to grow. The 2 MB asked for then
    // use two thirds of it, which is within the rule of wasting no more than half.
    char *big = QelpAlloc(3 << 20);
    QelpFree(big);
    // A pattern over the whole request, not just the first bytes, shows that the move to the
    // larger block copies everything.
    for (int k = 0; k < (1 << 20) - 100; ++k) {
        b[k] = static_cast<char>(k * 7);
    }
    char *grown = QelpRealloc(b, 2 << 20);  /* fits the 3 MB block */
    EXPECT_EQ(grown, big);
    bool same = true;
    for (int k = 0; k < (1 << 20) - 100; ++k) {
        same = same && grown[k] == static_cast<char>(k * 7);
    }
    EXPECT_TRUE(same);
    // Growing b gave up its block, so the 1 MB block at address a is free again here. 300 KB would
    // use less than a third of it, so the allocator must not choose it.
    char *small = QelpAlloc(300 * 1024);    /* the 1 MB block would waste too much */
    EXPECT_NE(small, a);
    // The block behind grown still has its full 3 MB, so five bytes more need no move.
    EXPECT_EQ(QelpRealloc(grown, (2 << 20) + 5), grown);  /* still fits in place */
    QelpFree(small);
    QelpFree(grown);
}

TEST(Allocator, SmallBlocksAreAlignedToTheirSize) {
    /* A block with its 16-byte header starts at a multiple of its size,
     * so a 64-byte block is one cache line. */
    for (unsigned request : {16u, 48u, 112u, 240u, 1000u, 4000u}) {
        // Works out the expected block size, the smallest power of two from 32 up that holds the
        // request and its header. For 1000 bytes, 1016 are needed and the loop stops at 1024.
        unsigned size = 32;
        while (size < request + 16) {
            size *= 2;
        }
        std::vector<char *> kept;
        // All 300 blocks are held until the end, so each one is a different block. For the larger
        // sizes they cover many pages: only eight 4096-byte blocks fit in one, so the alignment is
        // checked on fresh pages too.
        for (int k = 0; k < 300; ++k) {
            kept.push_back(QelpAlloc(request));
            EXPECT_EQ(reinterpret_cast<uintptr_t>(kept.back() - 16) % size, 0u) << request;
        }
        for (char *p : kept) {
            QelpFree(p);
        }
    }
}

TEST(Allocator, ForeignPointersAreIgnoredOrRefused) {
    // The pointer passed is 16 bytes into the array, so the header the allocator looks at is the
    // zeroed start of the array and lies within it.
    alignas(16) char buffer[64] = {};
    QelpFree(buffer + 16);                      /* no magic: ignored */
    EXPECT_EQ(QelpRealloc(buffer + 16, 8), nullptr);
    char *p = QelpAlloc(8);
    QelpFree(p);
    QelpFree(p);                                /* second free: ignored */
    // Had the second free put the block on its free list twice, these two requests of the same
    // size would both get it. Different pointers show that it was listed once.
    char *a = QelpAlloc(8);
    char *b = QelpAlloc(8);
    EXPECT_NE(a, b);                            /* the list was not corrupted */
    QelpFree(a);
    QelpFree(b);
}
#endif

// Each statement runs in a child process, so the panic ends only the child, and the message is
// matched against what it wrote to stderr. The second form also reports the file and line passed
// by the caller.
TEST(AllocatorDeathTest, ExhaustionPanics) {
    EXPECT_DEATH(Qel_Alloc(0xFFFFFFFFu), "unable to alloc 4294967295 bytes");
    EXPECT_DEATH(Qel_DbCkalloc(0xFFFFFFFFu, "here.c", 12),
                 "unable to alloc 4294967295 bytes, here.c line 12");
}

/* ---- hash tables ----------------------------------------------------------- */

/*
 * An independent model of a string-key table: the same hash, the same
 * growth point and the same order of moving entries.
 */
class TableModel {
  public:
    // Adds a key at the head of its chain without looking for it first, so the caller must pass
    // each key only once. Reaching three entries per bucket multiplies the buckets by four: the
    // 12th key takes 4 buckets to 16, the 48th takes 16 to 64.
    void Insert(const std::string &key) {
        buckets_[Index(key)].push_front(key);
        if (++count_ >= 3 * static_cast<int>(buckets_.size())) {
            std::vector<std::list<std::string>> old = std::move(buckets_);
            // The new size must be in place before any key is moved, because Index takes its mask
            // from buckets_.size(). Moving the keys to the front one by one turns round the order
            // of those that stay together, and the real table must do the same for the walks to
            // agree.
            buckets_.assign(old.size() * 4, {});
            for (auto &chain : old) {
                for (auto &k : chain) {
                    buckets_[Index(k)].push_front(k);
                }
            }
        }
    }
    std::vector<std::string> Order() const {
        std::vector<std::string> out;
        for (auto &chain : buckets_) {
            out.insert(out.end(), chain.begin(), chain.end());
        }
        return out;
    }
    size_t Buckets() const { return buckets_.size(); }

  private:
    // The arithmetic is unsigned and wraps on overflow. The cast through signed char makes bytes
    // from 0x80 up count as negative whether or not plain char is signed. For "ab", h is 97 * 9 +
    // 98 = 971, and with 4 buckets 971 & 3 gives bucket 3. The mask works because the bucket count
    // is always a power of two.
    size_t Index(const std::string &key) const {
        unsigned h = 0;
        for (char c : key) {
            h = h * 9 + static_cast<unsigned>(static_cast<int>(static_cast<signed char>(c)));
        }
        return h & (buckets_.size() - 1);
    }
    std::vector<std::list<std::string>> buckets_ = std::vector<std::list<std::string>>(4);
    int count_ = 0;
};

// Collects the keys in the table's own iteration order, so comparing two results checks the order
// as well as the contents. The keys are read as C strings, so it suits string-key tables only.
std::vector<std::string> Walk(Qel_HashTable *t) {
    std::vector<std::string> out;
    Qel_HashSearch search;
    for (Qel_HashEntry *e = Qel_FirstHashEntry(t, &search); e != nullptr;
         e = Qel_NextHashEntry(&search)) {
        out.push_back(Qel_GetHashKey(t, e));
    }
    return out;
}

TEST(HashTable, GrowthPointsAndIterationOrderMatchTheModel) {
    Qel_HashTable t;
    Qel_InitHashTable(&t, QEL_STRING_KEYS);
    TableModel model;
    std::mt19937 rng(7);
    std::set<std::string> used;
    // Treating high bytes as signed changes h by multiples of 256, which shows in the bucket
    // number only when there are more than 256 buckets. The run is long enough for that: the table
    // reaches 1024 buckets at 768 entries, and would next grow at 3072.
    for (int i = 0; i < 3000; ++i) {
        std::string key;
        int len = 1 + static_cast<int>(rng() % 6);
        for (int j = 0; j < len; ++j) {
            // Byte values run from 1 to 255. Zero is left out because the key is passed as a C
            // string and would end there.
            key += static_cast<char>(1 + rng() % 255); /* high bytes included */
        }
        // Short keys do repeat. They are skipped because the model would store a second copy,
        // while the table would return the existing entry.
        if (!used.insert(key).second) {
            continue;
        }
        int isNew;
        Qel_CreateHashEntry(&t, key.c_str(), &isNew);
        ASSERT_TRUE(isNew);
        model.Insert(key);
        // The counts 11 and 12, and 47 and 48, lie on either side of a growth point, so growing
        // one entry early or late fails here.
        if (t.entryCount == 11) {
            EXPECT_EQ(t.bucketCount, 4);
        }
        if (t.entryCount == 12) {
            EXPECT_EQ(t.bucketCount, 16);
        }
        if (t.entryCount == 47) {
            EXPECT_EQ(t.bucketCount, 16);
        }
        if (t.entryCount == 48) {
            EXPECT_EQ(t.bucketCount, 64);
        }
        ASSERT_EQ(static_cast<size_t>(t.bucketCount), model.Buckets());
        EXPECT_EQ(t.growAt, 3 * t.bucketCount);
        EXPECT_EQ(t.indexMask, t.bucketCount - 1);
    }
    EXPECT_EQ(Walk(&t), model.Order());
    for (const std::string &k : used) {
        Qel_HashEntry *e = Qel_FindHashEntry(&t, k.c_str());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(Qel_GetHashKey(&t, e), k);
    }
    Qel_DeleteHashTable(&t);
}

TEST(HashTable, HighBytesHashAsSignedValues) {
    Qel_HashTable t;
    Qel_InitHashTable(&t, QEL_STRING_KEYS);
    int isNew;
    /* h = -120 * 9 - 97 = -1177, whose low two bits are 3. */
    Qel_HashEntry *e = Qel_CreateHashEntry(&t, "\x88\x9f", &isNew);
    // The first entry of an empty table is the head of its chain, so the bucket slot points
    // straight at it.
    EXPECT_EQ(t.bucketArray[3], e);
    EXPECT_EQ(Qel_FindHashEntry(&t, "\x88\x9f"), e);
    // Only the last byte differs. Its h is -1178, whose low two bits are 2, so the lookup goes to
    // an empty bucket.
    EXPECT_EQ(Qel_FindHashEntry(&t, "\x88\x9e"), nullptr);
    Qel_DeleteHashTable(&t);
}

/* Entries placed after a record of the caller's (array elements) hash,
 * chain, grow and unlink exactly as ordinary ones, and leave the record's
 * bytes alone. */
TEST(HashTable, EntriesAfterACallerRecordBehaveAsOrdinaryOnes) {
    // Both tables get the same keys in the same order. In the second, each entry lies 48 bytes
    // into its block, and the start of the block belongs to the caller, who later frees the whole
    // block from there.
    constexpr unsigned kPrefix = 48;
    Qel_HashTable plain, inner;
    Qel_InitHashTable(&plain, QEL_STRING_KEYS);
    Qel_InitHashTable(&inner, QEL_STRING_KEYS);
    std::vector<Qel_HashEntry *> made;
    int isNew;
    for (int i = 0; i < 700; ++i) {
        /* Keys from 1 to 60 bytes, so that blocks of several sizes are made. */
        std::string key = std::to_string(i * 7919) + std::string(static_cast<size_t>(i % 55), 'x');
        Qel_CreateHashEntry(&plain, key.c_str(), &isNew);
        Qel_HashEntry *e = QelCreateStringEntryAfter(&inner, key.c_str(), kPrefix, &isNew);
        ASSERT_TRUE(isNew);
        // Each record gets its own fill byte before the entry's value is set and before later
        // growth relinks the entry. Any write by the table that strays into the record is found
        // when the bytes are checked below.
        std::memset(reinterpret_cast<char *>(e) - kPrefix, i & 0xFF, kPrefix);
        Qel_SetHashValue(e, e);
        made.push_back(e);
        // Asking for the same key again must find the entry and not make another block, which
        // nobody would free.
        ASSERT_EQ(QelCreateStringEntryAfter(&inner, key.c_str(), kPrefix, &isNew), e);
        EXPECT_FALSE(isNew);
    }
    EXPECT_EQ(inner.bucketCount, plain.bucketCount);
    EXPECT_EQ(Walk(&inner), Walk(&plain));
    // Every second entry goes, from one table by deletion and from the other by unlinking, which
    // leaves the block with the caller. The key is copied first because it is still needed for the
    // lookup after the entry is out of the table.
    for (size_t i = 0; i < made.size(); i += 2) {
        std::string key = Qel_GetHashKey(&inner, made[i]);
        Qel_DeleteHashEntry(Qel_FindHashEntry(&plain, key.c_str()));
        QelUnlinkHashEntry(made[i]);
        EXPECT_EQ(Qel_FindHashEntry(&inner, key.c_str()), nullptr);
    }
    EXPECT_EQ(inner.entryCount, plain.entryCount);
    EXPECT_EQ(Walk(&inner), Walk(&plain));
    for (size_t i = 0; i < made.size(); ++i) {
        const char *record = reinterpret_cast<const char *>(made[i]) - kPrefix;
        for (unsigned b = 0; b < kPrefix; ++b) {
            ASSERT_EQ(static_cast<unsigned char>(record[b]), i & 0xFF);
        }
        // Entries with an odd index are still in the table. They have to be unlinked before their
        // block is freed, or the chains would point into freed memory.
        if (i % 2 == 1) {
            QelUnlinkHashEntry(made[i]);
        }
        Qel_Free(const_cast<char *>(record));
    }
    EXPECT_EQ(inner.entryCount, 0);
    Qel_DeleteHashTable(&inner);
    Qel_DeleteHashTable(&plain);
}

// A walk must already know the next entry when it returns the current one, since the current one
// may be gone by the next call. The key is read before the deletion for the same reason. The 100
// entries lie in 64 buckets, so some chains hold more than one.
TEST(HashTable, DeletingTheCurrentEntryDuringAWalk) {
    Qel_HashTable t;
    Qel_InitHashTable(&t, QEL_STRING_KEYS);
    int isNew;
    for (int i = 0; i < 100; ++i) {
        Qel_CreateHashEntry(&t, std::to_string(i).c_str(), &isNew);
    }
    std::vector<std::string> before = Walk(&t);
    std::vector<std::string> seen;
    Qel_HashSearch search;
    for (Qel_HashEntry *e = Qel_FirstHashEntry(&t, &search); e != nullptr;
         e = Qel_NextHashEntry(&search)) {
        seen.push_back(Qel_GetHashKey(&t, e));
        Qel_DeleteHashEntry(e);
    }
    EXPECT_EQ(seen, before);
    EXPECT_EQ(t.entryCount, 0);
    Qel_DeleteHashTable(&t);
}

TEST(HashTable, WordAndArrayKeys) {
    Qel_HashTable words;
    Qel_InitHashTable(&words, QEL_ONE_WORD_KEYS);
    // The array is never filled in, because only the addresses of its elements are used, as keys
    // and as values.
    int values[200];
    int isNew;
    for (int &v : values) {
        Qel_HashEntry *e = Qel_CreateHashEntry(&words, &v, &isNew);
        ASSERT_TRUE(isNew);
        Qel_SetHashValue(e, &v);
    }
    for (int &v : values) {
        Qel_HashEntry *e = Qel_FindHashEntry(&words, &v);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(Qel_GetHashValue(e), &v);
        // With one-word keys the key is the pointer itself, so Qel_GetHashKey returns that address
        // and not a string to read.
        EXPECT_EQ(Qel_GetHashKey(&words, e), reinterpret_cast<char *>(&v));
    }
    Qel_CreateHashEntry(&words, &values[3], &isNew);
    EXPECT_FALSE(isNew);
    Qel_DeleteHashTable(&words);

    Qel_HashTable arrays;
    // The key type 3 means that a key is an array of three ints. Keys are compared by content: k3
    // is a different array from k1 but finds the same entry.
    Qel_InitHashTable(&arrays, 3);
    int k1[3] = {1, 2, 3}, k2[3] = {3, 2, 1}, k3[3] = {1, 2, 3};
    Qel_HashEntry *e1 = Qel_CreateHashEntry(&arrays, k1, &isNew);
    Qel_HashEntry *e2 = Qel_CreateHashEntry(&arrays, k2, &isNew);
    EXPECT_NE(e1, e2); /* same sum, different keys */
    EXPECT_EQ(Qel_FindHashEntry(&arrays, k3), e1);
    Qel_DeleteHashTable(&arrays);
}

TEST(HashTable, StatsText) {
    Qel_HashTable t;
    Qel_InitHashTable(&t, QEL_STRING_KEYS);
    int isNew;
    Qel_CreateHashEntry(&t, "only", &isNew);
    // The text is allocated for the caller, who frees it with Qel_Free. The head of a chain counts
    // as distance 1, so a single entry gives an average of 1.0.
    char *stats = Qel_HashStats(&t);
    EXPECT_STREQ(stats,
                 "1 entries in table, 4 buckets\n"
                 "number of buckets with 0 entries: 3\n"
                 "number of buckets with 1 entries: 1\n"
                 "number of buckets with 2 entries: 0\n"
                 "number of buckets with 3 entries: 0\n"
                 "number of buckets with 4 entries: 0\n"
                 "number of buckets with 5 entries: 0\n"
                 "number of buckets with 6 entries: 0\n"
                 "number of buckets with 7 entries: 0\n"
                 "number of buckets with 8 entries: 0\n"
                 "number of buckets with 9 entries: 0\n"
                 "number of buckets with 10 or more entries: 0\n"
                 "average search distance for entry: 1.0");
    Qel_Free(stats);
    Qel_DeleteHashTable(&t);
    // A deleted table can be used again once it is initialised. With no entries the average is
    // reported as 0.0, with no division by the entry count.
    Qel_InitHashTable(&t, QEL_STRING_KEYS);
    stats = Qel_HashStats(&t);
    EXPECT_NE(std::strstr(stats, "0 entries in table, 4 buckets\n"), nullptr);
    EXPECT_NE(std::strstr(stats, "average search distance for entry: 0.0"), nullptr);
    Qel_Free(stats);
    Qel_DeleteHashTable(&t);
}

TEST(HashTableDeathTest, UseAfterDeletePanics) {
    // The table struct is a local variable, so it can still be read after the deletion and the
    // call gets as far as the panic. Lookup and creation are tested separately, since each names
    // itself in its message.
    EXPECT_DEATH(
        {
            Qel_HashTable t;
            Qel_InitHashTable(&t, QEL_STRING_KEYS);
            Qel_DeleteHashTable(&t);
            Qel_FindHashEntry(&t, "x");
        },
        "called Qel_FindHashEntry on deleted table");
    EXPECT_DEATH(
        {
            Qel_HashTable t;
            Qel_InitHashTable(&t, QEL_ONE_WORD_KEYS);
            Qel_DeleteHashTable(&t);
            int isNew;
            Qel_CreateHashEntry(&t, "x", &isNew);
        },
        "called Qel_CreateHashEntry on deleted table");
}

/* ---- dynamic strings ------------------------------------------------------ */

TEST(DString, GrowthRules) {
    Qel_DString ds;
    Qel_DStringInit(&ds);
    EXPECT_EQ(ds.buf, ds.inlineSpace);
    // The capacity includes the terminating zero byte. 199 characters therefore just fit in the
    // inline 200 bytes, and the 200th forces a move to allocated memory.
    EXPECT_EQ(ds.capacity, 200);
    std::string s199(199, 'a');
    Qel_DStringAppend(&ds, s199.c_str(), -1);
    EXPECT_EQ(ds.buf, ds.inlineSpace);
    Qel_DStringAppend(&ds, "b", 1);
    EXPECT_NE(ds.buf, ds.inlineSpace);
    EXPECT_EQ(ds.capacity, 400);
    EXPECT_EQ(Qel_DStringLength(&ds), 200);
    EXPECT_EQ(std::string(Qel_DStringValue(&ds)), s199 + "b");
    Qel_DStringSetLength(&ds, 10);
    EXPECT_EQ(ds.capacity, 400); /* shortening keeps the buffer */
    EXPECT_EQ(std::string(Qel_DStringValue(&ds)), std::string(10, 'a'));
    Qel_DStringSetLength(&ds, 1000);
    EXPECT_EQ(ds.capacity, 1001); /* exact, no doubling */
    // A negative length is treated as zero.
    Qel_DStringSetLength(&ds, -5);
    EXPECT_EQ(Qel_DStringLength(&ds), 0);
    Qel_DStringFree(&ds);
    EXPECT_EQ(ds.buf, ds.inlineSpace);
    EXPECT_EQ(ds.capacity, 200);

    // A single append that is too large for the inline space ends with the same capacity as
    // growing there in two steps.
    Qel_DString big;
    Qel_DStringInit(&big);
    std::string s200(200, 'x');
    Qel_DStringAppend(&big, s200.c_str(), 200);
    EXPECT_EQ(big.capacity, 400);
    Qel_DStringFree(&big);
}

TEST(DString, ElementsAndSublists) {
    Qel_DString ds;
    Qel_DStringInit(&ds);
    Qel_DStringStartSublist(&ds);
    EXPECT_STREQ(Qel_DStringValue(&ds), "{");
    // Starts again with an empty string, because a sublist opened at the very beginning gets no
    // space before its brace, while one opened after "a" does.
    Qel_DStringSetLength(&ds, 0);
    Qel_DStringAppend(&ds, "a", 1);
    Qel_DStringStartSublist(&ds);
    EXPECT_STREQ(Qel_DStringValue(&ds), "a {");
    Qel_DStringStartSublist(&ds);
    EXPECT_STREQ(Qel_DStringValue(&ds), "a {{");
    // The string grows from "a {{" to "a {{{x y}", then "a {{{x y}}", "a {{{x y}} {}", "a {{{x y}}
    // {}}", and last the escaped element. An element right after an open brace gets no separating
    // space.
    Qel_DStringAppendElement(&ds, "x y");
    Qel_DStringEndSublist(&ds);
    Qel_DStringAppendElement(&ds, "");
    Qel_DStringEndSublist(&ds);
    Qel_DStringAppendElement(&ds, "q\"");
    EXPECT_STREQ(Qel_DStringValue(&ds), "a {{{x y}} {}} q\\\"");
    Qel_DStringFree(&ds);
}

class DStringResult : public InterpTest {};

// Text moves between a dynamic string and the interpreter's result. Short text is copied into the
// interpreter's own buffer, while an allocated buffer changes owner, so exactly one side has to
// free it.
TEST_F(DStringResult, HandOverByOwnership) {
    Qel_DString ds;
    Qel_DStringInit(&ds);
    Qel_DStringAppend(&ds, "short", -1);
    Qel_DStringResult(interp, &ds);
    EXPECT_EQ(iPtr()->resultText, iPtr()->resultBuffer);
    EXPECT_EQ(Result(), "short");
    EXPECT_EQ(Qel_DStringLength(&ds), 0);

    std::string longText(500, 'L');
    Qel_DStringAppend(&ds, longText.c_str(), -1);
    // Noted before the hand-over, because the dynamic string goes back to its inline space and no
    // longer knows the address.
    char *buffer = ds.buf;
    Qel_DStringResult(interp, &ds);
    EXPECT_EQ(iPtr()->resultText, buffer); /* no copy */
    EXPECT_EQ(iPtr()->resultFree, QEL_DYNAMIC);
    EXPECT_EQ(ds.buf, ds.inlineSpace);

    Qel_DStringGetResult(interp, &ds);
    EXPECT_EQ(ds.buf, buffer); /* taken back without a copy */
    EXPECT_EQ(Qel_DStringLength(&ds), 500);
    EXPECT_EQ(Result(), "");

    static char fixed[] = "a static result";
    Qel_SetResult(interp, fixed, QEL_STATIC);
    // Static text cannot be taken over, so it is copied, and being short it lands in the inline
    // space. The 500-character buffer held until now is replaced.
    Qel_DStringGetResult(interp, &ds);
    EXPECT_EQ(ds.buf, ds.inlineSpace);
    EXPECT_STREQ(ds.buf, fixed);

    Qel_SetObjResult(interp, Qel_NewStringObj("from an object", -1));
    Qel_DStringGetResult(interp, &ds);
    EXPECT_STREQ(ds.buf, "from an object");

    // The lambda becomes a plain function pointer and so cannot capture anything. The counter is
    // static to let it be reached all the same.
    static int freed = 0;
    char *owned = Qel_Alloc(10);
    std::strcpy(owned, "custom");
    Qel_SetResult(interp, owned, [](char *p) {
        ++freed;
        Qel_Free(p);
    });
    // Text with its own free function is copied, and the function is then called exactly once.
    Qel_DStringGetResult(interp, &ds);
    EXPECT_EQ(freed, 1);
    EXPECT_STREQ(ds.buf, "custom");
    Qel_DStringFree(&ds);
}

/* ---- preserve and release -------------------------------------------------- */

int releasedCount = 0;
// Really frees the block as well as counting it, so a test must not free a block again after
// handing it over with this function.
void CountingFree(char *block) {
    ++releasedCount;
    Qel_Free(block);
}

TEST(Preserve, FreedAtTheLastRelease) {
    releasedCount = 0;
    char *a = Qel_Alloc(16);
    Qel_Preserve(a);
    Qel_Preserve(a);
    // Only marks the block, because two preserves are still open. The first release leaves one,
    // and the second runs the free function.
    Qel_EventuallyFree(a, CountingFree);
    EXPECT_EQ(releasedCount, 0);
    Qel_Release(a);
    EXPECT_EQ(releasedCount, 0);
    Qel_Release(a);
    EXPECT_EQ(releasedCount, 1);

    char *b = Qel_Alloc(16);
    Qel_EventuallyFree(b, CountingFree); /* not preserved: at once */
    EXPECT_EQ(releasedCount, 2);

    /* Many records at once, released in another order. */
    std::vector<char *> blocks;
    for (int i = 0; i < 50; ++i) {
        blocks.push_back(Qel_Alloc(8));
        Qel_Preserve(blocks.back());
        Qel_EventuallyFree(blocks.back(), CountingFree);
    }
    // The first ten blocks are released oldest first and the other forty newest first, so records
    // are removed from both ends of the set.
    std::reverse(blocks.begin() + 10, blocks.end());
    for (char *p : blocks) {
        Qel_Release(p);
    }
    // Two blocks from the steps above and fifty from the loop.
    EXPECT_EQ(releasedCount, 52);

    char *c = Qel_Alloc(16);
    Qel_Preserve(c);
    Qel_Release(c); /* never marked: stays allocated */
    Qel_Free(c);
}

TEST(PreserveDeathTest, MisusePanics) {
    EXPECT_DEATH(
        {
            int x;
            Qel_Release(&x);
        },
        "Qel_Release couldn't find reference for 0x");
    // The preserve is needed to get to the panic: without it the first call would free the block
    // at once and leave no record for the second to find. The expected text stops at 0x because
    // the address varies.
    EXPECT_DEATH(
        {
            char *p = Qel_Alloc(8);
            Qel_Preserve(p);
            Qel_EventuallyFree(p, QEL_DYNAMIC);
            Qel_EventuallyFree(p, QEL_DYNAMIC);
        },
        "Qel_EventuallyFree called twice for 0x");
}

}  // namespace
