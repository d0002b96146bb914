/*
 * qelUnixLoad.cc --
 *
 *	Loading extension libraries on Linux with dlopen.  Symbols are bound
 *	when the library is opened (a library with unresolved references
 *	fails to load rather than failing later in a call) and stay local to
 *	it, so that two extensions cannot capture each other's symbols.
 *	Libraries are never closed: their commands may live as long as the
 *	process.
 */

#include "qelInt.h"

#include <dlfcn.h>

#include <string>

namespace {

/* A symbol, or the same name with an underscore before it, or null. */
Qel_PackageInitProc *FindProc(void *handle, const char *name) {
    void *sym = dlsym(handle, name);
    if (sym == nullptr) {
        std::string underscored = std::string("_") + name;
        sym = dlsym(handle, underscored.c_str());
    }
    return reinterpret_cast<Qel_PackageInitProc *>(sym);
}

}  // namespace

int QelLoadFile(Qel_Interp *interp, const char *fileName, const char *initName,
                const char *safeInitName, Qel_PackageInitProc **initOut,
                Qel_PackageInitProc **safeInitOut) {
    void *handle = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        Qel_AppendResult(interp, "couldn't load file \"", fileName, "\": ",
                         why != nullptr ? why : "unknown error", nullptr);
        return QEL_ERROR;
    }
    *initOut = FindProc(handle, initName);
    *safeInitOut = FindProc(handle, safeInitName);
    return QEL_OK;
}

int QelGuessPackageName(const char *, Qel_DString *) {
    return 0;
}
