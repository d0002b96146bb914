/*
 * qelUnixMemory.cc --
 *
 *	Memory for the allocator's pages: chunks mapped straight from the
 *	system, aligned to their own size.  A chunk asked for as large may be
 *	backed by the kernel's large pages, so that a heap of tens of
 *	megabytes (an array of a few hundred thousand elements) costs a few
 *	address-translation entries instead of thousands; the allocator asks
 *	for that only once it already holds several chunks, so that a small
 *	script's heap stays in ordinary pages and it starts as fast as before.
 */

#include "qelInt.h"

#include <cstdint>
#include <sys/mman.h>

char *QelpMapChunk(size_t size, bool large) {
    /* Map twice the size and keep the aligned part in the middle. */
    size_t span = 2 * size;
    void *region = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) {
        return nullptr;
    }
    uintptr_t start = reinterpret_cast<uintptr_t>(region);
    uintptr_t chunk = (start + size - 1) & ~(uintptr_t{size} - 1);
    if (chunk > start) {
        munmap(region, chunk - start);
    }
    uintptr_t end = start + span;
    if (chunk + size < end) {
        munmap(reinterpret_cast<void *>(chunk + size), end - chunk - size);
    }
#ifdef MADV_HUGEPAGE
    if (large) {
        /* Only advice: where large pages are off the chunk works as it is. */
        madvise(reinterpret_cast<void *>(chunk), size, MADV_HUGEPAGE);
    }
#else
    (void)large;
#endif
    return reinterpret_cast<char *>(chunk);
}
