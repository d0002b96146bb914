/*
 * qelPreserve.cc --
 *
 *	Preserve and release: a record that callbacks might delete is kept
 *	alive while someone holds it.  Qel_EventuallyFree marks it to be freed,
 *	and the last Qel_Release frees it.
 */

#include "qelInt.h"

#include <cstdlib>

namespace {

// One record per distinct held pointer; nested holds of the same pointer raise count instead of
// adding a record.
struct Reference {
    Qel_ClientData data;
    int count;            /* Outstanding preserves. */
    bool mustFree;        /* Qel_EventuallyFree was called. */
    Qel_FreeProc *freeProc;
};

Reference *refArray = nullptr;
int spaceAvl = 0;
int inUse = 0;

// Drops only the table: data still held is not freed here. Zeroing spaceAvl makes a later
// Qel_Preserve allocate a new table and register this handler again.
void FreePreserveTable(Qel_ClientData) {
    if (refArray != nullptr) {
        Qel_Free(reinterpret_cast<char *>(refArray));
        refArray = nullptr;
        spaceAvl = 0;
        inUse = 0;
    }
}

// Linear search of the first inUse records. The pointer returned is good only until the table
// grows or a release moves the last record.
Reference *Find(Qel_ClientData data) {
    for (int i = 0; i < inUse; ++i) {
        if (refArray[i].data == data) {
            return &refArray[i];
        }
    }
    return nullptr;
}

void FreeBy(Qel_ClientData data, Qel_FreeProc *proc) {
    if (proc == QEL_DYNAMIC || proc == reinterpret_cast<Qel_FreeProc *>(std::free)) {
        Qel_Free(static_cast<char *>(data));
    } else {
        (*proc)(static_cast<char *>(data));
    }
}

}  // namespace

void Qel_Preserve(Qel_ClientData data) {
    if (Reference *r = Find(data)) {
        r->count++;
        return;
    }
    // Capacity goes 2, 4, 8 and so on, so a third distinct pointer triggers the first Qel_Realloc,
    // which may move every record.
    if (inUse == spaceAvl) {
        if (spaceAvl == 0) {
            Qel_CreateExitHandler(FreePreserveTable, nullptr);
            spaceAvl = 2;
            refArray = reinterpret_cast<Reference *>(
                Qel_Alloc(static_cast<unsigned>(spaceAvl * sizeof(Reference))));
        } else {
            spaceAvl *= 2;
            refArray = reinterpret_cast<Reference *>(Qel_Realloc(
                reinterpret_cast<char *>(refArray),
                static_cast<unsigned>(spaceAvl * sizeof(Reference))));
        }
    }
    refArray[inUse++] = Reference{data, 1, false, nullptr};
}

void Qel_Release(Qel_ClientData data) {
    Reference *r = Find(data);
    if (r == nullptr) {
        panic("Qel_Release couldn't find reference for 0x%lx",
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(data)));
    }
    // Preserved twice, the count goes 2 to 1 here and returns; the second release reaches 0 and
    // goes on.
    if (--r->count > 0) {
        return;
    }
    // Copied out first because the record is overwritten before the free procedure runs. That
    // procedure may itself preserve or release, changing the table.
    bool mustFree = r->mustFree;
    Qel_FreeProc *proc = r->freeProc;
    /* Order is not kept: the last record fills the hole. */
    *r = refArray[--inUse];
    if (mustFree) {
        FreeBy(data, proc);
    }
}

void Qel_EventuallyFree(Qel_ClientData data, Qel_FreeProc *freeProc) {
    if (Reference *r = Find(data)) {
        if (r->mustFree) {
            panic("Qel_EventuallyFree called twice for 0x%lx\n",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(data)));
        }
        r->mustFree = true;
        r->freeProc = freeProc;
        return;
    }
    // Nobody holds the data, so it is freed before this returns.
    FreeBy(data, freeProc);
}
