/*
 * qelAlloc.cc --
 *
 *	The interpreter allocator.  Small blocks come from per-size buckets
 *	cut out of 32 KB pages that are never given back, each page keeping
 *	the list of its own free blocks; large blocks come straight from the
 *	C library.  Every block carries a header with two magic bytes and its
 *	bucket number, so that a pointer that did not come from here is
 *	recognised.  The header is 16 bytes so that every block is aligned
 *	for any object on a 64-bit machine; bucket i holds blocks of 2^(i+5)
 *	bytes including the header (32 .. 32768 bytes).
 *
 *	Under the sanitizer build every request goes to the C library, so that
 *	the sanitizer sees each allocation and its end.
 */

#include "qelInt.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstdint>

#ifndef QEL_SANITIZE
namespace {

constexpr unsigned char kMagic = 0xEF;
constexpr unsigned char kHeapBucket = 0xFF;
constexpr unsigned kHeaderSize = 16;
constexpr unsigned kPageSize = 32768;
constexpr int kBucketCount = 11;          /* 32, 64, ..., 32768 bytes */
constexpr unsigned kMaxBucketTotal = 0x7FFF;  /* larger totals use the heap */
constexpr unsigned kNoPage = ~0u;

/* The header in front of every block. */
struct BlockHeader {
    unsigned char magic1;
    unsigned char bucket;
    unsigned char unused;
    unsigned char magic2;
    unsigned int page;                   /* Index of the page the block was cut from. */
    BlockHeader *nextFree;               /* Link while on a free list. */
};
static_assert(sizeof(BlockHeader) == kHeaderSize, "header must be 16 bytes");

/*
 * Free blocks are kept on a list per page rather than one list per bucket.
 * A bucket hands out blocks from its current page until that page has none
 * left, then moves on to another page with free blocks.  With one list per
 * bucket, a table of a few hundred thousand entries freed in hash order
 * would be handed out again in that order, scattering the next table of
 * the same shape over the whole heap; kept per page, blocks that are
 * allocated one after the other stay within a few pages.  A page whose
 * blocks are all free again is used as if it were fresh when it becomes
 * current: its blocks are handed out in address order, from the first,
 * without being chained first (which would touch all of the page at
 * once).
 */
struct PageInfo {
    char *base;
    BlockHeader *freeList;               /* Freed blocks below `fresh`. */
    unsigned fresh;                      /* Blocks from here on are free and unlisted. */
    unsigned freeCount;
    unsigned char bucket;
    bool listed;                         /* Marked in the bucket's set of pages with free blocks. */
};

PageInfo *pages = nullptr;
unsigned pageCount = 0;
unsigned pageRoom = 0;

/*
 * The other pages of a bucket with free blocks are a set of page numbers
 * (one bit per page), and the lowest is taken first.  Pages are numbered
 * in the order they were cut, which is address order within a chunk, so a
 * table freed in hash order and made again takes its pages back in the
 * order it first had them: a loop over its elements walks memory forward
 * instead of jumping between pages at random.
 */
struct Bucket {
    unsigned current = kNoPage;          /* The page blocks are taken from. */
    uint64_t *partial = nullptr;         /* Bit per page: other pages with free blocks. */
    unsigned lowestWord = 0;             /* No bit is set in the words below this. */
};

Bucket buckets[kBucketCount];

constexpr unsigned BucketSize(int i) { return 1u << (i + 5); }

/* Smallest bucket whose blocks hold total bytes (total <= 32768). */
inline int BucketFor(unsigned total) {
    if (total <= 32) {
        return 0;
    }
    /* ceil(log2(total)) - 5 */
    return 32 - __builtin_clz(total - 1) - 5;
}

/* Makes every block of a page free and unlisted. */
void StartFresh(PageInfo &pg) {
    pg.freeList = nullptr;
    pg.fresh = 0;
    pg.freeCount = kPageSize / BucketSize(pg.bucket);
}

/*
 * Pages are cut out of 2 MB chunks aligned to their size, so that every
 * block of up to 4 KB is aligned to its own size: a 64-byte block (a value
 * record with its header) is exactly one cache line.  From the fifth chunk
 * on (a heap past 8 MB) chunks ask for the system's large pages.
 */
constexpr unsigned kPagesPerChunk = 64;
constexpr size_t kChunkSize = size_t{kPageSize} * kPagesPerChunk;
constexpr unsigned kSmallChunks = 4;
char *chunkNext = nullptr;
unsigned chunkLeft = 0;
unsigned chunkCount = 0;

char *NewPageMemory() {
    if (chunkLeft == 0) {
        char *chunk = QelpMapChunk(kChunkSize, chunkCount >= kSmallChunks);
        if (chunk == nullptr) {
            return nullptr;
        }
        chunkCount++;
        chunkNext = chunk;
        chunkLeft = kPagesPerChunk;
    }
    char *page = chunkNext;
    chunkNext += kPageSize;
    chunkLeft--;
    return page;
}

/* Makes a new page the current page of bucket i. */
bool NewPage(int i) {
    if (pageCount == pageRoom) {
        unsigned room = pageRoom == 0 ? 64 : 2 * pageRoom;
        auto *grown = static_cast<PageInfo *>(std::realloc(pages, room * sizeof(PageInfo)));
        if (grown == nullptr) {
            return false;
        }
        pages = grown;
        for (Bucket &b : buckets) {
            auto *bits = static_cast<uint64_t *>(std::realloc(b.partial, room / 8));
            if (bits == nullptr) {
                return false;
            }
            std::memset(bits + pageRoom / 64, 0, (room - pageRoom) / 8);
            b.partial = bits;
        }
        pageRoom = room;
    }
    char *base = NewPageMemory();
    if (base == nullptr) {
        return false;
    }
    unsigned index = pageCount++;
    PageInfo &pg = pages[index];
    pg.base = base;
    pg.bucket = static_cast<unsigned char>(i);
    pg.listed = false;
    StartFresh(pg);
    buckets[i].current = index;
    return true;
}

/* Finds a page of bucket i with a free block and makes it current. */
bool NextPage(int i) {
    Bucket &b = buckets[i];
    unsigned words = (pageCount + 63) / 64;
    unsigned w = b.lowestWord;
    while (w < words && b.partial[w] == 0) {
        w++;
    }
    b.lowestWord = w;
    if (w == words) {
        return NewPage(i);
    }
    unsigned index = w * 64 + static_cast<unsigned>(__builtin_ctzll(b.partial[w]));
    b.partial[w] &= b.partial[w] - 1;
    PageInfo &pg = pages[index];
    pg.listed = false;
    if (pg.freeCount == kPageSize / BucketSize(i)) {
        StartFresh(pg);
    }
    b.current = index;
    return true;
}

inline char *Mark(BlockHeader *h, unsigned char bucket) {
    h->magic1 = kMagic;
    h->bucket = bucket;
    h->magic2 = kMagic;
    return reinterpret_cast<char *>(h) + kHeaderSize;
}

/* A block of bucket i from its current page, which has one free. */
inline char *TakeBlock(int i, unsigned current) {
    PageInfo &pg = pages[current];
    pg.freeCount--;
    BlockHeader *h = pg.freeList;
    if (h != nullptr) {
        pg.freeList = h->nextFree;
    } else {
        h = reinterpret_cast<BlockHeader *>(pg.base + pg.fresh++ * BucketSize(i));
        h->page = current;
    }
    return Mark(h, static_cast<unsigned char>(i));
}

/*
 * The same once another page has been made current, and a block too
 * large for the buckets (from the C library): both out of line, so that
 * the common path saves no registers.
 */
[[gnu::noinline]] char *TakeFromNextPage(int i) {
    if (!NextPage(i)) {
        return nullptr;
    }
    return TakeBlock(i, buckets[i].current);
}

/*
 * Freed large blocks (a table's bucket array, the vector of an array's
 * numbered elements, a long string) are kept for a while instead of being
 * given back to the C library, which returns blocks of this size to the
 * system: a script that makes and frees a large table again and again
 * would otherwise have the system clear the same megabytes for it each
 * time.  A request takes the smallest kept block that holds it without
 * wasting more than half of it; the oldest goes when the cache is full.
 */
constexpr unsigned kKeptMinimum = 256 * 1024;
constexpr int kKeptSlots = 16;
constexpr size_t kKeptBytesLimit = 32 * 1024 * 1024;

struct KeptBlock {
    BlockHeader *header;
    unsigned total;
};

KeptBlock kept[kKeptSlots];
int keptCount = 0;
size_t keptBytes = 0;

/* Takes kept block k off the list. */
void DropKept(int k) {
    keptBytes -= kept[k].total;
    for (int j = k + 1; j < keptCount; ++j) {
        kept[j - 1] = kept[j];
    }
    keptCount--;
}

BlockHeader *TakeKept(unsigned total) {
    int best = -1;
    for (int k = 0; k < keptCount; ++k) {
        unsigned size = kept[k].total;
        if (size >= total && size / 2 <= total && (best < 0 || size < kept[best].total)) {
            best = k;
        }
    }
    if (best < 0) {
        return nullptr;
    }
    BlockHeader *h = kept[best].header;
    DropKept(best);
    return h;
}

/* A heap block's total size is kept in its header's page word. */
void ReleaseHeapBlock(BlockHeader *h) {
    unsigned total = h->page;
    if (total < kKeptMinimum || total > kKeptBytesLimit) {
        std::free(h);
        return;
    }
    while (keptCount == kKeptSlots || keptBytes + total > kKeptBytesLimit) {
        std::free(kept[0].header);
        DropKept(0);
    }
    kept[keptCount++] = {h, total};
    keptBytes += total;
}

[[gnu::noinline]] char *HeapAlloc(unsigned total) {
    BlockHeader *h = total >= kKeptMinimum ? TakeKept(total) : nullptr;
    if (h != nullptr) {
        total = h->page;
    } else {
        h = static_cast<BlockHeader *>(std::malloc(total));
        if (h == nullptr) {
            return nullptr;
        }
        h->page = total;
    }
    return Mark(h, kHeapBucket);
}

inline BlockHeader *HeaderOf(char *p) {
    return reinterpret_cast<BlockHeader *>(p - kHeaderSize);
}

}  // namespace
#endif

/*
 * No length in the system exceeds a signed 32-bit count, so larger
 * requests are refused rather than attempted.
 */
constexpr unsigned kMaxRequest = 0x7FFFFFFFu;

#ifdef QEL_SANITIZE

char *QelpAlloc(unsigned int size) {
    if (size > kMaxRequest) {
        return nullptr;
    }
    return static_cast<char *>(std::malloc(size == 0 ? 1 : size));
}

void QelpFree(char *p) { std::free(p); }

char *QelpRealloc(char *p, unsigned int size) {
    if (size > kMaxRequest) {
        return nullptr;
    }
    return static_cast<char *>(std::realloc(p, size == 0 ? 1 : size));
}

#else

char *QelpAlloc(unsigned int size) {
    if (size > kMaxRequest) {
        return nullptr;
    }
    unsigned total = size + kHeaderSize;
    if (total > kMaxBucketTotal) {
        return HeapAlloc(total);
    }
    int i = BucketFor(total);
    unsigned current = buckets[i].current;
    if (current == kNoPage || pages[current].freeCount == 0) {
        return TakeFromNextPage(i);
    }
    return TakeBlock(i, current);
}

void QelpFree(char *p) {
    if (p == nullptr) {
        return;
    }
    BlockHeader *h = HeaderOf(p);
    if (h->magic1 != kMagic || h->magic2 != kMagic) {
        return;
    }
    h->magic1 = 0; /* a second free of the same block is then ignored */
    if (h->bucket == kHeapBucket) {
        ReleaseHeapBlock(h);
        return;
    }
    unsigned index = h->page;
    PageInfo &pg = pages[index];
    h->nextFree = pg.freeList;
    pg.freeList = h;
    pg.freeCount++;
    Bucket &b = buckets[h->bucket];
    if (!pg.listed && index != b.current) {
        pg.listed = true;
        b.partial[index / 64] |= uint64_t{1} << (index % 64);
        if (index / 64 < b.lowestWord) {
            b.lowestWord = index / 64;
        }
    }
}

char *QelpRealloc(char *p, unsigned int size) {
    if (p == nullptr) {
        return QelpAlloc(size);
    }
    BlockHeader *h = HeaderOf(p);
    if (h->magic1 != kMagic || h->magic2 != kMagic) {
        return nullptr;
    }
    if (size > kMaxRequest) {
        return nullptr;
    }
    unsigned total = size + kHeaderSize;
    if (h->bucket == kHeapBucket) {
        if (total <= h->page && total >= h->page / 2) {
            return p;
        }
        if (BlockHeader *nh = total >= kKeptMinimum ? TakeKept(total) : nullptr) {
            /* A kept block of the new size saves the system clearing one. */
            char *np = Mark(nh, kHeapBucket);
            unsigned keep = h->page - kHeaderSize;
            std::memcpy(np, p, keep < size ? keep : size);
            QelpFree(p);
            return np;
        }
        auto *nh = static_cast<BlockHeader *>(std::realloc(h, total));
        if (nh == nullptr) {
            return nullptr;
        }
        nh->page = total;
        return reinterpret_cast<char *>(nh) + kHeaderSize;
    }
    int i = h->bucket;
    unsigned blockSize = BucketSize(i);
    if (blockSize >= total && (i == 0 || total >= blockSize / 2)) {
        return p;
    }
    char *np = QelpAlloc(size);
    if (np == nullptr) {
        return nullptr;
    }
    unsigned keep = blockSize - kHeaderSize;
    std::memcpy(np, p, keep < size ? keep : size);
    QelpFree(p);
    return np;
}

#endif /* QEL_SANITIZE */

char *Qel_Alloc(unsigned int size) {
    char *p = QelpAlloc(size);
    if (p == nullptr) {
        panic("unable to alloc %u bytes", size);
    }
    return p;
}

char *Qel_Realloc(char *block, unsigned int size) {
    char *p = QelpRealloc(block, size);
    if (p == nullptr) {
        panic("unable to realloc %u bytes", size);
    }
    return p;
}

void Qel_Free(char *block) { QelpFree(block); }

int QelGrowCapacity(long long needed, size_t unitSize) {
    /* Room for the allocator's own header below UINT_MAX. */
    long long maxUnits = static_cast<long long>((UINT_MAX - 64u) / unitSize);
    if (maxUnits > INT_MAX) {
        maxUnits = INT_MAX;
    }
    if (needed > maxUnits) {
        panic("unable to alloc %llu bytes", static_cast<unsigned long long>(needed) * unitSize);
    }
    long long doubled = 2 * needed;
    return static_cast<int>(doubled < maxUnits ? doubled : maxUnits);
}

char *Qel_DbCkalloc(unsigned int size, const char *file, int line) {
    char *p = QelpAlloc(size);
    if (p == nullptr) {
        std::fflush(stdout);
        panic("unable to alloc %u bytes, %s line %d", size, file, line);
    }
    return p;
}

char *Qel_DbCkrealloc(char *block, unsigned int size, const char *file,
                      int line) {
    char *p = QelpRealloc(block, size);
    if (p == nullptr) {
        std::fflush(stdout);
        panic("unable to realloc %u bytes, %s line %d", size, file, line);
    }
    return p;
}

int Qel_DbCkfree(char *block, const char *, int) {
    QelpFree(block);
    return 0;
}

/* Memory debugging is not built in. */
void Qel_InitMemory(Qel_Interp *) {}
int Qel_DumpActiveMemory(const char *) { return 0; }
void Qel_ValidateAllMemory(const char *, int) {}
