/*
 * qelUnixInit.cc --
 *
 *	Per-interpreter platform set-up on Linux: the qel_platform array, the
 *	default library directory and package path fixed at build time, and
 *	env(HOME) when the environment has none.
 */

#include "qelInt.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#ifndef QEL_DEFAULT_LIBRARY_DIR
#define QEL_DEFAULT_LIBRARY_DIR "/usr/local/share/qel8.0jp"
#endif
#ifndef QEL_DEFAULT_PACKAGE_DIR
#define QEL_DEFAULT_PACKAGE_DIR "/usr/local/lib"
#endif

void QelPlatformInit(Qel_Interp *interp) {
    const char *library = QEL_DEFAULT_LIBRARY_DIR;
    Qel_SetVar(interp, "qelDefaultLibrary", library, QEL_GLOBAL_SCOPE);

    /*
     * The package path: the directory above the library, where packages
     * of scripts go, then the directory of the installed libraries, where
     * binary extensions keep their index in a directory of their own.
     */
    Qel_DString path;
    Qel_DStringInit(&path);
    Qel_DStringAppend(&path, library, -1);
    Qel_DStringAppend(&path, "/..", -1);
    Qel_SetVar(interp, "qel_pkgPath", Qel_DStringValue(&path),
               QEL_GLOBAL_SCOPE | QEL_AS_ELEMENT);
    Qel_DStringFree(&path);
    Qel_SetVar(interp, "qel_pkgPath", QEL_DEFAULT_PACKAGE_DIR,
               QEL_GLOBAL_SCOPE | QEL_AS_ELEMENT | QEL_APPEND);

    struct utsname name;
    Qel_SetVar2(interp, "qel_platform", "platform", "unix", QEL_GLOBAL_SCOPE);
    if (uname(&name) == 0) {
        Qel_SetVar2(interp, "qel_platform", "os", name.sysname, QEL_GLOBAL_SCOPE);
        Qel_SetVar2(interp, "qel_platform", "osVersion", name.release, QEL_GLOBAL_SCOPE);
        Qel_SetVar2(interp, "qel_platform", "machine", name.machine, QEL_GLOBAL_SCOPE);
    }

    if (Qel_GetVar2(interp, "env", "HOME", QEL_GLOBAL_SCOPE) == nullptr) {
        const char *home = nullptr;
        if (struct passwd *pw = getpwuid(getuid())) {
            home = pw->pw_dir;
        }
        if (home == nullptr || *home == '\0') {
            home = "/";
        }
        Qel_SetVar2(interp, "env", "HOME", home, QEL_GLOBAL_SCOPE);
    }
}
