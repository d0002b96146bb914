/*
 * qelPkg.cc --
 *
 *	The package database of an interpreter: for each package name, the
 *	version provided and the scripts that can provide versions; the
 *	comparison of version numbers; requiring a package (running the best
 *	ifneeded script, or the "package unknown" handler when nothing
 *	suitable is registered); and the package command.
 */

#include "qelInt.h"

#include <cstdio>

namespace {

// One registered way to get a version of a package. The node owns both strings. No two nodes of a
// list have versions that compare equal, because package ifneeded replaces the script of an equal
// version rather than adding a node.
struct PkgAvail {
    char *version;
    char *script;
    PkgAvail *next;
};

// The value stored under a package name in the interpreter's packages table. A record with a null
// version and an empty list is valid: requiring an unheard-of name creates one and leaves it
// behind.
struct Package {
    char *version;        /* Provided version, or null. */
    PkgAvail *available;  /* In the order first registered. */
};

// Returns the record for the name, adding an empty one when there is none. The memory comes raw
// from Qel_Alloc, so both fields must be set before the record is entered in the table.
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

// Pure lookup for the query forms of the command, which must not leave empty records behind; null
// when the name has none.
Package *FindPackage(Interp *iPtr, const char *name) {
    Qel_HashEntry *e = Qel_FindHashEntry(&iPtr->packages, name);
    return e != nullptr ? static_cast<Package *>(Qel_GetHashValue(e)) : nullptr;
}

// Frees the record with its whole list, but not the hash entry that points to it; the caller must
// delete that entry or the table.
void FreePackage(Package *pkg) {
    Qel_Free(pkg->version);
    // The head is unlinked before it is freed, so next is never read from a freed node.
    while (PkgAvail *a = pkg->available) {
        pkg->available = a->next;
        Qel_Free(a->version);
        /* The script may be running (it may have called package forget). */
        Qel_EventuallyFree(a->script, QEL_DYNAMIC);
        Qel_Free(reinterpret_cast<char *>(a));
    }
    Qel_Free(reinterpret_cast<char *>(pkg));
}

/* A version is digits and dots, beginning with a digit, not ending with a dot. */
int CheckVersion(Qel_Interp *interp, const char *text) {
    const char *p = text;
    if (*p >= '0' && *p <= '9') {
        for (++p; (*p >= '0' && *p <= '9') || *p == '.'; ++p) {
        }
        // At least one digit has been passed here, so p[-1] is inside the string. "1.2" is
        // accepted, while "", ".5", "1." and "1a" are refused. "1..2" also passes, and its empty
        // component compares as 0.
        if (*p == '\0' && p[-1] != '.') {
            return QEL_OK;
        }
    }
    Qel_AppendResult(interp, "expected version number but got \"", text, "\"", nullptr);
    return QEL_ERROR;
}

/* Evaluates a script at global level; the text is kept while it runs. */
int EvalPreserved(Qel_Interp *interp, char *script, const char *context) {
    // A script may forget its own package or register a new script for its version. Both hand this
    // text to Qel_EventuallyFree, which has to wait for the matching Qel_Release.
    Qel_Preserve(script);
    int code = Qel_GlobalEval(interp, script);
    Qel_Release(script);
    // Only an error gets the context line; any other code goes back to the caller unchanged.
    if (code == QEL_ERROR) {
        Qel_AddErrorInfo(interp, context);
    }
    return code;
}

}  // namespace

/*
 * Compares two versions component by component as decimal numbers; a
 * version that runs out of components goes on with zeros, so "1.0"
 * equals "1".  Returns -1, 0 or 1.  When satisfiesOut is given it is set
 * when the first components are equal and first >= second.
 */
int QelComparePkgVersions(const char *v1, const char *v2, int *satisfiesOut) {
    // The first component decides compatibility. For "1.10" against "1.2", 1 equals 1 and then 10
    // > 2, giving 1 and satisfied. For "2.0" against "1.5" the result is also 1, but the first
    // components differ, so it is not satisfied.
    bool first = true;
    bool firstEqual = true;
    int result = 0;
    // Both strings must hold only digits and dots, as CheckVersion ensures for the command. Any
    // other character is never stepped over and could keep this loop from ending.
    for (;;) {
        long n1 = 0, n2 = 0;
        while (*v1 >= '0' && *v1 <= '9') {
            n1 = n1 * 10 + (*v1 - '0');
            // Capping the value after each digit bounds it however long the component is. Two
            // components that both reach the cap compare as equal.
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
        // Each string steps over its own dot, and one that has ended stays at its terminator and
        // yields 0 from then on. So "1" against "1.0.1" compares 1-1, 0-0 and 0-1, giving -1.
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

// The first version provided stays until the package is forgotten. Providing an equal one again
// succeeds without changing the record, so "1.0" after "1" leaves "1"; a different one is an
// error.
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

// Frees each record during the walk while leaving its entry in place, so the search stays valid;
// the entries go with the table afterwards.
void QelFreePackageInfo(Qel_Interp *interp) {
    Interp *iPtr = AsInterp(interp);
    Qel_HashSearch search;
    for (Qel_HashEntry *e = Qel_FirstHashEntry(&iPtr->packages, &search); e != nullptr;
         e = Qel_NextHashEntry(&search)) {
        FreePackage(static_cast<Package *>(Qel_GetHashValue(e)));
    }
    Qel_DeleteHashTable(&iPtr->packages);
    Qel_Free(iPtr->unknownPackageScript);
    iPtr->unknownPackageScript = nullptr;
}

/*
 * Requiring a package: at most two passes.  A pass runs the script of
 * the highest acceptable version registered; when there is none, the
 * first pass asks the "package unknown" handler and tries again.  The
 * package record is looked up again after every script, which may have
 * forgotten it.
 */
const char *Qel_PkgRequire(Qel_Interp *interp, const char *name, const char *version,
                           int exact) {
    Interp *iPtr = AsInterp(interp);
    for (int pass = 1; pass <= 2; ++pass) {
        Package *pkg = FindOrCreatePackage(iPtr, name);
        if (pkg->version != nullptr) {
            break;
        }
        // Keeps the highest acceptable version. With 1.2, 1.10 and 2.0 registered and 1.1 wanted,
        // 1.2 is taken first, 1.10 replaces it, and 2.0 is passed over because its first component
        // differs. With exact set, only a version comparing equal to the wanted one counts.
        PkgAvail *best = nullptr;
        for (PkgAvail *a = pkg->available; a != nullptr; a = a->next) {
            if (best != nullptr && QelComparePkgVersions(a->version, best->version, nullptr) <= 0) {
                continue;
            }
            if (version != nullptr) {
                int satisfies;
                int cmp = QelComparePkgVersions(a->version, version, &satisfies);
                if (exact ? cmp != 0 : !satisfies) {
                    continue;
                }
            }
            best = a;
        }
        if (best != nullptr) {
            if (EvalPreserved(interp, best->script, "\n    (\"package ifneeded\" script)") !=
                QEL_OK) {
                return nullptr;
            }
            // The script's result is dropped, since the messages below are appended to whatever
            // the result holds. Success of the script is not enough: the record must have a
            // version afterwards, or the package counts as not found.
            Qel_ResetResult(interp);
            break;
        }
        if (pass == 2 || iPtr->unknownPackageScript == nullptr) {
            break;
        }
        // The handler is called with the name, the version or an empty list element, and perhaps
        // -exact, as in "handler Foo 1.2 -exact". Building the command in its own buffer also lets
        // the handler replace unknownPackageScript while it runs.
        Qel_DString command;
        Qel_DStringInit(&command);
        Qel_DStringAppend(&command, iPtr->unknownPackageScript, -1);
        Qel_DStringAppendElement(&command, name);
        Qel_DStringAppend(&command, " ", 1);
        Qel_DStringAppend(&command, version != nullptr ? version : "{}", -1);
        if (exact) {
            Qel_DStringAppend(&command, " -exact", -1);
        }
        int code = Qel_GlobalEval(interp, Qel_DStringValue(&command));
        Qel_DStringFree(&command);
        if (code == QEL_ERROR) {
            Qel_AddErrorInfo(interp, "\n    (\"package unknown\" script)");
        }
        // Any code but QEL_OK ends the search, though only an error adds the trace line above.
        if (code != QEL_OK) {
            return nullptr;
        }
        Qel_ResetResult(interp);
    }

    Package *pkg = FindOrCreatePackage(iPtr, name);
    if (pkg->version == nullptr) {
        Qel_AppendResult(interp, "can't find package ", name, nullptr);
        if (version != nullptr) {
            Qel_AppendResult(interp, " ", version, nullptr);
        }
        return nullptr;
    }
    if (version == nullptr) {
        // The returned text belongs to the record, so it lasts only until the package is forgotten
        // or the interpreter's package data is freed.
        return pkg->version;
    }
    int satisfies;
    int cmp = QelComparePkgVersions(pkg->version, version, &satisfies);
    // With 1.5 provided, a request for 1.2 succeeds, but the same request with exact set is a
    // conflict, as is a request for 1.6 or 2.0.
    if ((satisfies && !exact) || cmp == 0) {
        return pkg->version;
    }
    Qel_AppendResult(interp, "version conflict for package \"", name, "\": have ", pkg->version,
                     ", need ", version, nullptr);
    return nullptr;
}

/* ------------------------------------------------------------------------
 * The package command.
 */

namespace {

int WrongArgs(Qel_Interp *interp, const char *command, const char *usage) {
    Qel_AppendResult(interp, "wrong # args: should be \"", command, usage, "\"", nullptr);
    return QEL_ERROR;
}

/* The option word is a prefix of name at least minLength long. */
bool IsOption(const char *word, size_t length, const char *name, size_t minLength) {
    // "req" matches "require", while "requires" does not, because the comparison runs over the
    // whole length of the word.
    return length >= minLength && word[0] == name[0] && std::strncmp(word, name, length) == 0;
}

}  // namespace

// Tests the option names in turn. Versions given as arguments are checked with CheckVersion before
// they are stored or compared, which is what QelComparePkgVersions relies on.
int Qel_PackageCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    Interp *iPtr = AsInterp(interp);
    if (argc < 2) {
        return WrongArgs(interp, argv[0], " option ?arg arg ...?");
    }
    const char *option = argv[1];
    size_t length = std::strlen(option);

    if (IsOption(option, length, "forget", 1)) {
        /* Every package named goes; names without a record are passed over. */
        for (int i = 2; i < argc; ++i) {
            Qel_HashEntry *e = Qel_FindHashEntry(&iPtr->packages, argv[i]);
            if (e == nullptr) {
                continue;
            }
            FreePackage(static_cast<Package *>(Qel_GetHashValue(e)));
            // The record goes first, because the entry holds the pointer to it.
            Qel_DeleteHashEntry(e);
        }
        return QEL_OK;
    }
    if (IsOption(option, length, "ifneeded", 1)) {
        if (argc != 4 && argc != 5) {
            return WrongArgs(interp, argv[0], " ifneeded package version ?script?");
        }
        if (CheckVersion(interp, argv[3]) != QEL_OK) {
            return QEL_ERROR;
        }
        // Without a script this is a query; the result stays empty when the package or the version
        // is not registered.
        if (argc == 4) {
            if (Package *pkg = FindPackage(iPtr, argv[2])) {
                for (PkgAvail *a = pkg->available; a != nullptr; a = a->next) {
                    if (QelComparePkgVersions(a->version, argv[3], nullptr) == 0) {
                        Qel_SetResult(interp, a->script, QEL_VOLATILE);
                        break;
                    }
                }
            }
            return QEL_OK;
        }
        Package *pkg = FindOrCreatePackage(iPtr, argv[2]);
        // link points at the pointer to the current node, so when the loop ends without a match it
        // is the null at the end of the list, and a new node is appended there even when the list
        // was empty.
        PkgAvail **link = &pkg->available;
        for (; *link != nullptr; link = &(*link)->next) {
            if (QelComparePkgVersions((*link)->version, argv[3], nullptr) == 0) {
                // Only the script changes; the version keeps its first spelling. The old script
                // may be the one now running, hence the deferred free.
                Qel_EventuallyFree((*link)->script, QEL_DYNAMIC);
                (*link)->script = QelStrDup(argv[4]);
                return QEL_OK;
            }
        }
        auto *a = reinterpret_cast<PkgAvail *>(Qel_Alloc(sizeof(PkgAvail)));
        a->version = QelStrDup(argv[3]);
        a->script = QelStrDup(argv[4]);
        a->next = nullptr;
        *link = a;
        return QEL_OK;
    }
    if (IsOption(option, length, "names", 1)) {
        if (argc != 2) {
            return WrongArgs(interp, argv[0], " names");
        }
        Qel_HashSearch search;
        for (Qel_HashEntry *e = Qel_FirstHashEntry(&iPtr->packages, &search); e != nullptr;
             e = Qel_NextHashEntry(&search)) {
            auto *pkg = static_cast<Package *>(Qel_GetHashValue(e));
            // Leaves out the empty records that failed requests create.
            if (pkg->version != nullptr || pkg->available != nullptr) {
                Qel_AppendElement(interp, Qel_GetHashKey(&iPtr->packages, e));
            }
        }
        return QEL_OK;
    }
    if (IsOption(option, length, "provide", 1)) {
        if (argc != 3 && argc != 4) {
            return WrongArgs(interp, argv[0], " provide package ?version?");
        }
        if (argc == 3) {
            Package *pkg = FindPackage(iPtr, argv[2]);
            if (pkg != nullptr && pkg->version != nullptr) {
                Qel_SetResult(interp, pkg->version, QEL_VOLATILE);
            }
            return QEL_OK;
        }
        if (CheckVersion(interp, argv[3]) != QEL_OK) {
            return QEL_ERROR;
        }
        return Qel_PkgProvide(interp, argv[2], argv[3]);
    }
    if (IsOption(option, length, "require", 1)) {
        // exact is 0 or 1 and doubles as the offset of the arguments. In "package require -exact
        // Foo 1.2" the name is argv[3] and the version argv[4]; without the option they are
        // argv[2] and argv[3]. With -exact the version is mandatory.
        int exact = argc > 2 && std::strcmp(argv[2], "-exact") == 0;
        if (exact ? argc != 5 : (argc != 3 && argc != 4)) {
            return WrongArgs(interp, argv[0], " require ?-exact? package ?version?");
        }
        const char *name = argv[2 + exact];
        const char *version = argc > 3 + exact ? argv[3 + exact] : nullptr;
        if (version != nullptr && CheckVersion(interp, version) != QEL_OK) {
            return QEL_ERROR;
        }
        const char *got = Qel_PkgRequire(interp, name, version, exact);
        if (got == nullptr) {
            return QEL_ERROR;
        }
        Qel_SetResult(interp, const_cast<char *>(got), QEL_VOLATILE);
        return QEL_OK;
    }
    if (IsOption(option, length, "unknown", 1)) {
        if (argc == 2) {
            if (iPtr->unknownPackageScript != nullptr) {
                Qel_SetResult(interp, iPtr->unknownPackageScript, QEL_VOLATILE);
            }
            return QEL_OK;
        }
        if (argc != 3) {
            return WrongArgs(interp, argv[0], " unknown ?command?");
        }
        // The old handler can be freed at once, even from within itself, because Qel_PkgRequire
        // evaluates a copy. An empty argument removes the handler, so null is the one form of "no
        // handler".
        Qel_Free(iPtr->unknownPackageScript);
        iPtr->unknownPackageScript = argv[2][0] != '\0' ? QelStrDup(argv[2]) : nullptr;
        return QEL_OK;
    }
    // The three options beginning with v need two letters to be told apart, so a bare "v" falls
    // through to the error at the end.
    if (IsOption(option, length, "vcompare", 2)) {
        if (argc != 4) {
            return WrongArgs(interp, argv[0], " vcompare version1 version2");
        }
        if (CheckVersion(interp, argv[2]) != QEL_OK || CheckVersion(interp, argv[3]) != QEL_OK) {
            return QEL_ERROR;
        }
        char buf[8];
        std::snprintf(buf, sizeof buf, "%d", QelComparePkgVersions(argv[2], argv[3], nullptr));
        // buf is local to this block, so the result must not keep pointing at it.
        Qel_SetResult(interp, buf, QEL_VOLATILE);
        return QEL_OK;
    }
    if (IsOption(option, length, "versions", 2)) {
        if (argc != 3) {
            return WrongArgs(interp, argv[0], " versions package");
        }
        if (Package *pkg = FindPackage(iPtr, argv[2])) {
            for (PkgAvail *a = pkg->available; a != nullptr; a = a->next) {
                Qel_AppendElement(interp, a->version);
            }
        }
        return QEL_OK;
    }
    if (IsOption(option, length, "vsatisfies", 2)) {
        if (argc != 4) {
            return WrongArgs(interp, argv[0], " vsatisfies version1 version2");
        }
        if (CheckVersion(interp, argv[2]) != QEL_OK || CheckVersion(interp, argv[3]) != QEL_OK) {
            return QEL_ERROR;
        }
        // The first version is the one at hand and the second the one needed: "1.4 1.2" gives 1,
        // while "1.2 1.4" and "2.0 1.4" give 0.
        int satisfies;
        QelComparePkgVersions(argv[2], argv[3], &satisfies);
        Qel_SetResult(interp, const_cast<char *>(satisfies ? "1" : "0"), QEL_STATIC);
        return QEL_OK;
    }
    Qel_AppendResult(interp, "bad option \"", option,
                     "\": should be forget, ifneeded, names, provide, require, unknown, "
                     "vcompare, versions, or vsatisfies",
                     nullptr);
    return QEL_ERROR;
}
