/*
 * qelLoad.cc --
 *
 *	The load command: loads a shared library (or uses a package linked
 *	into the program, a static package), finds its initialisation
 *	procedure from the package name and calls it for an interpreter.
 *	The process keeps one list of the libraries and static packages it
 *	knows (libraries are never unloaded); each interpreter keeps the list
 *	of those initialised in it, so that loading again there does nothing.
 */

#include "qelInt.h"

#include "qelInterpChild.h"

namespace {

/* A library or static package known to the process. */
struct LoadedPackage {
    char *fileName;                      /* Empty for a static package. */
    char *packageName;                   /* Capitalised for libraries. */
    Qel_PackageInitProc *initProc;
    Qel_PackageInitProc *safeInitProc;   /* May be null. */
    LoadedPackage *next;
};

/* One package initialised in an interpreter ("qelLoad"). */
struct InterpPackage {
    // Borrowed from the process-wide list, which owns the record; DeleteInterpPackages frees just
    // the InterpPackage nodes.
    LoadedPackage *pkg;
    InterpPackage *next;
};

constexpr const char *kLoadKey = "qelLoad";

LoadedPackage *firstPackage = nullptr;   /* Newest first. */

// Takes each record off the list before freeing it, so firstPackage ends up null and a later
// AddPackage registers the exit handler again.
void FreeLoadedPackages(Qel_ClientData) {
    while (LoadedPackage *p = firstPackage) {
        firstPackage = p->next;
        Qel_Free(p->fileName);
        Qel_Free(p->packageName);
        Qel_Free(reinterpret_cast<char *>(p));
    }
}

// Copies both strings, so callers may free their buffers afterwards. The exit handler is
// registered when the list is empty, not once per package.
LoadedPackage *AddPackage(const char *fileName, const char *packageName,
                          Qel_PackageInitProc *initProc, Qel_PackageInitProc *safeInitProc) {
    if (firstPackage == nullptr) {
        Qel_CreateExitHandler(FreeLoadedPackages, nullptr);
    }
    auto *p = reinterpret_cast<LoadedPackage *>(Qel_Alloc(sizeof(LoadedPackage)));
    p->fileName = QelStrDup(fileName);
    p->packageName = QelStrDup(packageName);
    p->initProc = initProc;
    p->safeInitProc = safeInitProc;
    p->next = firstPackage;
    firstPackage = p;
    return p;
}

void DeleteInterpPackages(Qel_ClientData data, Qel_Interp *) {
    auto *list = static_cast<InterpPackage *>(data);
    while (list != nullptr) {
        InterpPackage *next = list->next;
        Qel_Free(reinterpret_cast<char *>(list));
        list = next;
    }
}

// Null when nothing has been initialised in the interpreter, which the loops over this list take
// as empty.
InterpPackage *InterpPackages(Qel_Interp *interp) {
    return static_cast<InterpPackage *>(Qel_GetAssocData(interp, kLoadKey, nullptr));
}

// Packages are told apart by the address of their record. This relies on FindOrLoad and
// Qel_StaticPackage reusing an existing record instead of adding a second one for the same
// package.
bool LoadedIn(Qel_Interp *interp, LoadedPackage *pkg) {
    for (InterpPackage *ip = InterpPackages(interp); ip != nullptr; ip = ip->next) {
        if (ip->pkg == pkg) {
            return true;
        }
    }
    return false;
}

// Puts the new node in front and stores it as the new head, from which DeleteInterpPackages later
// walks the whole chain.
void MarkLoaded(Qel_Interp *interp, LoadedPackage *pkg) {
    auto *ip = reinterpret_cast<InterpPackage *>(Qel_Alloc(sizeof(InterpPackage)));
    ip->pkg = pkg;
    ip->next = InterpPackages(interp);
    Qel_SetAssocData(interp, kLoadKey, DeleteInterpPackages, ip);
}

/* Package names compare without regard to the case of ASCII letters. */
bool SameName(const char *a, const char *b) {
    for (;; ++a, ++b) {
        char ca = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
        char cb = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
        if (ca != cb) {
            return false;
        }
        // The characters are equal here, so a terminator in one is a terminator in both. "foo" and
        // "foobar" already differ at the fourth character.
        if (ca == '\0') {
            return true;
        }
    }
}

bool IsNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

/* The package name taken from a file name: letters and underscores of its tail. */
bool NameFromFile(const char *fileName, Qel_DString *name) {
    // For "/usr/lib/libfoo2.1.so" the tail is "libfoo2.1.so"; "lib" is skipped and the scan stops
    // at the digit, which leaves "foo". A tail such as "lib2.so" leaves nothing and the answer is
    // false.
    const char *tail = Qel_KStrrchr(fileName, '/');
    tail = tail != nullptr ? tail + 1 : fileName;
    if (std::strncmp(tail, "lib", 3) == 0) {
        tail += 3;
    }
    const char *end = tail;
    while (IsNameChar(*end)) {
        ++end;
    }
    Qel_DStringAppend(name, tail, static_cast<int>(end - tail));
    return end != tail;
}

/* First letter upper case, the others lower case (ASCII letters only). */
void Capitalise(char *name) {
    for (char *p = name; *p != '\0'; ++p) {
        if (p == name) {
            if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
        } else if (*p >= 'A' && *p <= 'Z') {
            *p = static_cast<char>(*p - 'A' + 'a');
        }
    }
}

/* Finds (or loads) the package; null with the error in interp. */
LoadedPackage *FindOrLoad(Qel_Interp *interp, const char *fileName, const char *packageName) {
    LoadedPackage *found = nullptr;
    LoadedPackage *candidate = nullptr;
    for (LoadedPackage *p = firstPackage; p != nullptr; p = p->next) {
        bool namesMatch = packageName != nullptr && SameName(packageName, p->packageName);
        bool filesMatch = std::strcmp(p->fileName, fileName) == 0;
        // With no package name given, the file name alone decides.
        if (filesMatch && (namesMatch || packageName == nullptr)) {
            found = p;
            break;
        }
        // A request by name alone accepts a package loaded from a file, but the walk goes on,
        // because a static package of that name is an exact match and wins. Among several
        // candidates the last one seen, the oldest, is kept.
        if (namesMatch && *fileName == '\0') {
            candidate = p;
        }
        // A file belongs to one package name. Static packages are exempt because they all share
        // the empty file name and would otherwise clash with each other.
        if (filesMatch && !namesMatch && *fileName != '\0') {
            Qel_AppendResult(interp, "file \"", fileName, "\" is already loaded for package \"",
                             p->packageName, "\"", nullptr);
            return nullptr;
        }
    }
    if (found == nullptr) {
        found = candidate;
    }
    if (found != nullptr) {
        return found;
    }
    // packageName cannot be null here, as Qel_LoadCmd refuses a call that gives neither name.
    if (*fileName == '\0') {
        Qel_AppendResult(interp, "package \"", packageName, "\" isn't loaded statically", nullptr);
        return nullptr;
    }

    Qel_DString name;
    Qel_DStringInit(&name);
    if (packageName != nullptr) {
        Qel_DStringAppend(&name, packageName, -1);
    } else if (!QelGuessPackageName(fileName, &name)) {
        // Clears whatever a failed guess may have left, since NameFromFile appends.
        Qel_DStringSetLength(&name, 0);
        if (!NameFromFile(fileName, &name)) {
            Qel_DStringFree(&name);
            Qel_AppendResult(interp, "couldn't figure out package name for ", fileName, nullptr);
            return nullptr;
        }
    }
    // The procedure names depend on this spelling: both "foo" and "FOO" lead to Foo_Init and
    // Foo_SafeInit.
    Capitalise(Qel_DStringValue(&name));
    Qel_DString initName, safeInitName;
    Qel_DStringInit(&initName);
    Qel_DStringInit(&safeInitName);
    Qel_DStringAppend(&initName, Qel_DStringValue(&name), -1);
    Qel_DStringAppend(&initName, "_Init", -1);
    Qel_DStringAppend(&safeInitName, Qel_DStringValue(&name), -1);
    Qel_DStringAppend(&safeInitName, "_SafeInit", -1);

    Qel_PackageInitProc *initProc = nullptr;
    Qel_PackageInitProc *safeInitProc = nullptr;
    LoadedPackage *pkg = nullptr;
    if (QelLoadFile(interp, fileName, Qel_DStringValue(&initName),
                    Qel_DStringValue(&safeInitName), &initProc, &safeInitProc) == QEL_OK) {
        // Only the normal procedure is required. A missing safe one is recorded as null and
        // matters when a safe interpreter asks for the package.
        if (initProc == nullptr) {
            Qel_AppendResult(interp, "couldn't find procedure ", Qel_DStringValue(&initName),
                             nullptr);
        } else {
            pkg = AddPackage(fileName, Qel_DStringValue(&name), initProc, safeInitProc);
        }
    }
    Qel_DStringFree(&name);
    Qel_DStringFree(&initName);
    Qel_DStringFree(&safeInitName);
    return pkg;
}

}  // namespace

int Qel_LoadCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    if (argc < 2 || argc > 4) {
        Qel_AppendResult(interp, "wrong # args: should be \"", argv[0],
                         " fileName ?packageName? ?interp?\"", nullptr);
        return QEL_ERROR;
    }
    Qel_DString buffer;
    Qel_DStringInit(&buffer);
    const char *fileName = Qel_TranslateFileName(interp, argv[1], &buffer);
    if (fileName == nullptr) {
        return QEL_ERROR;
    }
    // An empty package name counts as not given, so a caller can name an interpreter in the third
    // argument and still leave the package name to be worked out.
    const char *packageName = argc >= 3 && argv[2][0] != '\0' ? argv[2] : nullptr;
    int code = QEL_ERROR;
    Qel_Interp *target = interp;
    if (*fileName == '\0' && packageName == nullptr) {
        Qel_AppendResult(interp, "must specify either file name or package name", nullptr);
        goto done;
    }
    if (argc == 4) {
        ObjRef path(Qel_NewStringObj(argv[3], -1));
        target = QelInterpFromPath(interp, path.get());
        if (target == nullptr) {
            Qel_AppendResult(interp, "couldn't find slave interpreter named \"", argv[3], "\"",
                             nullptr);
            goto done;
        }
    }
    {
        // The enclosing block keeps pkg and keepTarget out of the scope of the done label; C++
        // does not let a goto jump forward past their initialisation. Errors from here go to
        // interp, where the command was called, not to target.
        LoadedPackage *pkg = FindOrLoad(interp, fileName, packageName);
        if (pkg == nullptr) {
            goto done;
        }
        if (LoadedIn(target, pkg)) {
            code = QEL_OK;
            goto done;
        }
        // target is still used after the initialisation procedure returns, so it is held until the
        // end of the block.
        Preserved keepTarget(target);
        if (Qel_IsSafe(target)) {
            if (pkg->safeInitProc == nullptr) {
                Qel_AppendResult(interp, "can't use package in a safe interpreter:", "no ",
                                 pkg->packageName, "_SafeInit procedure", nullptr);
                goto done;
            }
            code = pkg->safeInitProc(target);
        } else {
            code = pkg->initProc(target);
        }
        // Only a success is recorded in the interpreter. After a failure the package stays in the
        // process list, so another load skips the file and calls the procedure again.
        if (code == QEL_OK) {
            MarkLoaded(target, pkg);
        } else if (target != interp) {
            QelTransferResult(target, code, interp);
        }
    }
done:
    Qel_DStringFree(&buffer);
    return code;
}

// Registers the package under an empty file name, reusing a record with the same name and
// procedures. No procedure is called: a non-null interp is simply marked as having the package
// already, and a null one only makes the package known to the process.
void Qel_StaticPackage(Qel_Interp *interp, const char *packageName,
                       Qel_PackageInitProc *initProc, Qel_PackageInitProc *safeInitProc) {
    LoadedPackage *pkg = nullptr;
    for (LoadedPackage *p = firstPackage; p != nullptr; p = p->next) {
        if (p->initProc == initProc && p->safeInitProc == safeInitProc &&
            std::strcmp(p->packageName, packageName) == 0) {
            pkg = p;
            break;
        }
    }
    if (pkg == nullptr) {
        pkg = AddPackage("", packageName, initProc, safeInitProc);
    }
    if (interp != nullptr && !LoadedIn(interp, pkg)) {
        MarkLoaded(interp, pkg);
    }
}

// Lists the packages of the whole process when targetName is null, else those initialised in that
// interpreter. One of all and mine is always null, so at most one of the two loops below adds
// anything. Both give the newest first.
int QelGetLoadedPackages(Qel_Interp *interp, const char *targetName) {
    LoadedPackage *all = firstPackage;
    InterpPackage *mine = nullptr;
    if (targetName != nullptr) {
        ObjRef path(Qel_NewStringObj(targetName, -1));
        Qel_Interp *target = QelInterpFromPath(interp, path.get());
        if (target == nullptr) {
            // Drops any message the lookup left, so that the result holds just the one below.
            Qel_ResetResult(interp);
            Qel_AppendResult(interp, "couldn't find slave interpreter named \"", targetName, "\"",
                             nullptr);
            return QEL_ERROR;
        }
        mine = InterpPackages(target);
        all = nullptr;
    }
    Qel_Obj *list = Qel_NewListObj(0, nullptr);
    // Each entry is a pair of file name and package name, the first being empty for a static
    // package. The null interpreter is fine because list starts out empty and stays a valid list,
    // so the append has no conversion error to report.
    auto add = [list](LoadedPackage *p) {
        Qel_Obj *pair[2] = {Qel_NewStringObj(p->fileName, -1),
                            Qel_NewStringObj(p->packageName, -1)};
        Qel_ListObjAppendElement(nullptr, list, Qel_NewListObj(2, pair));
    };
    for (LoadedPackage *p = all; p != nullptr; p = p->next) {
        add(p);
    }
    for (InterpPackage *ip = mine; ip != nullptr; ip = ip->next) {
        add(ip->pkg);
    }
    Qel_SetObjResult(interp, list);
    return QEL_OK;
}
