/*
 * qelUnixLoad.cc --
 *
 *	Loading extension libraries with the dynamic linker.  A library is
 *	bound at once (a missing symbol fails the load, not a later call) and
 *	keeps its symbols to itself.  Loaded libraries stay mapped until the
 *	process ends: the commands they created may outlive any interpreter
 *	that knew them, so unmapping their code earlier could leave a command
 *	pointing nowhere.
 */

#include "qelInt.h"

#include <cerrno>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>

namespace {

Qel_PackageInitProc *FindSymbol(void *handle, const char *symbol) {
    if (symbol == nullptr) {
        return nullptr;
    }
    void *address = dlsym(handle, symbol);
    if (address == nullptr) {
        /* Some toolchains prefix C names with an underscore. */
        std::string prefixed = std::string("_") + symbol;
        address = dlsym(handle, prefixed.c_str());
    }
    return reinterpret_cast<Qel_PackageInitProc *>(address);
}

}  // namespace

int QelLoadFile(Qel_Interp *interp, const char *fileName, const char *symbol1,
                const char *symbol2, Qel_PackageInitProc **proc1Out,
                Qel_PackageInitProc **proc2Out) {
    *proc1Out = nullptr;
    *proc2Out = nullptr;
    Qel_DString buffer;
    Qel_DStringInit(&buffer);
    const char *nativeName = Qel_TranslateFileName(interp, fileName, &buffer);
    if (nativeName == nullptr) {
        Qel_DStringFree(&buffer);
        return QEL_ERROR;
    }
    /*
     * A name without a slash is searched for by the dynamic linker; one
     * with a slash names the file itself, whose absence is reported with
     * the system's error.
     */
    struct stat st;
    if (std::strchr(nativeName, '/') != nullptr && stat(nativeName, &st) != 0) {
        Qel_ResetResult(interp);
        Qel_AppendResult(interp, "couldn't load file \"", fileName, "\": ",
                         Qel_PosixError(interp), nullptr);
        Qel_DStringFree(&buffer);
        return QEL_ERROR;
    }
    errno = 0;
    void *handle = dlopen(nativeName, RTLD_NOW | RTLD_LOCAL);
    Qel_DStringFree(&buffer);
    if (handle == nullptr) {
        /* The linker's own account says what is wrong with a file that exists. */
        const char *why = dlerror();
        Qel_ResetResult(interp);
        Qel_AppendResult(interp, "couldn't load file \"", fileName, "\": ",
                         why != nullptr ? why : Qel_PosixError(interp), nullptr);
        return QEL_ERROR;
    }
    *proc1Out = FindSymbol(handle, symbol1);
    *proc2Out = FindSymbol(handle, symbol2);
    return QEL_OK;
}

int QelGuessPackageName(const char *, Qel_DString *) { return 0; }
