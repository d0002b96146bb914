/*
 * qelPkg.cc --
 *
 *	The package database of an interpreter: for each package name, the
 *	version provided and the scripts that can provide versions, and the
 *	comparison of version numbers.
 */

#include "qelInt.h"

namespace {

struct PkgAvail {
    char *version;
    char *script;
    PkgAvail *next;
};

struct Package {
    char *version;        /* Provided version, or null. */
    PkgAvail *available;  /* In the order first registered. */
};

Package *FindOrCreatePackage(Interp *iPtr, const char *name) {
    int isNew;
    Qel_HashEntry *e = Qel_CreateHashEntry(&iPtr->packages, name, &isNew);
    if (!isNew) {
        return static_cast<Package *>(Qel_GetHashValue(e));
    }
    auto *pkg = reinterpret_cast<Package *>(Qel_Alloc(sizeof(Package)));
    pkg->version = nullptr;
    pkg->available = nullptr;
    Qel_SetHashValue(e, pkg);
    return pkg;
}

}  // namespace

/*
 * Compares two versions component by component as decimal numbers; a
 * version that runs out of components goes on with zeros, so "1.0"
 * equals "1".  Returns -1, 0 or 1.  When satisfiesOut is given it is set
 * when the first components are equal and first >= second.
 */
int QelComparePkgVersions(const char *v1, const char *v2, int *satisfiesOut) {
    bool first = true;
    bool firstEqual = true;
    int result = 0;
    for (;;) {
        long n1 = 0, n2 = 0;
        while (*v1 >= '0' && *v1 <= '9') {
            n1 = n1 * 10 + (*v1 - '0');
            if (n1 > 1000000000L) n1 = 1000000000L;
            ++v1;
        }
        while (*v2 >= '0' && *v2 <= '9') {
            n2 = n2 * 10 + (*v2 - '0');
            if (n2 > 1000000000L) n2 = 1000000000L;
            ++v2;
        }
        if (n1 != n2) {
            result = n1 < n2 ? -1 : 1;
            if (first) {
                firstEqual = false;
            }
            break;
        }
        first = false;
        if (*v1 == '.') ++v1;
        if (*v2 == '.') ++v2;
        if (*v1 == '\0' && *v2 == '\0') {
            break;
        }
    }
    if (satisfiesOut != nullptr) {
        *satisfiesOut = firstEqual && result >= 0;
    }
    return result;
}

int Qel_PkgProvide(Qel_Interp *interp, const char *name, const char *version) {
    Package *pkg = FindOrCreatePackage(AsInterp(interp), name);
    if (pkg->version == nullptr) {
        pkg->version = QelStrDup(version);
        return QEL_OK;
    }
    if (QelComparePkgVersions(pkg->version, version, nullptr) == 0) {
        return QEL_OK;
    }
    Qel_ResetResult(interp);
    Qel_AppendResult(interp, "conflicting versions provided for package \"", name, "\": ",
                     pkg->version, ", then ", version, nullptr);
    return QEL_ERROR;
}

void QelFreePackageInfo(Qel_Interp *interp) {
    Interp *iPtr = AsInterp(interp);
    Qel_HashSearch search;
    for (Qel_HashEntry *e = Qel_FirstHashEntry(&iPtr->packages, &search); e != nullptr;
         e = Qel_NextHashEntry(&search)) {
        auto *pkg = static_cast<Package *>(Qel_GetHashValue(e));
        Qel_Free(pkg->version);
        while (PkgAvail *a = pkg->available) {
            pkg->available = a->next;
            Qel_Free(a->version);
            Qel_EventuallyFree(a->script, QEL_DYNAMIC);
            Qel_Free(reinterpret_cast<char *>(a));
        }
        Qel_Free(reinterpret_cast<char *>(pkg));
    }
    Qel_DeleteHashTable(&iPtr->packages);
    Qel_Free(iPtr->unknownPackageScript);
    iPtr->unknownPackageScript = nullptr;
}
