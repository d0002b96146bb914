/*
 * qelUnixInit.cc --
 *
 *	Per-interpreter platform set-up on Linux: the qel_platform array, the
 *	default library directory and package path fixed at build time, and
 *	env(HOME) when the environment has none.  Then what an application
 *	runs once its interpreter exists: Qel_Init, whose start-up script
 *	finds the script library (init.qel) along a fixed list of
 *	directories and sources it, and Qel_SourceRCFile for the user's own
 *	start-up file.
 */

#include "qelInt.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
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

namespace {

/* Run by Qel_Init before the library search; null when none was set. */
const char *preInitScript = nullptr;

/*
 * The library search.  While it runs qel_version carries the suffix "jp"
 * of this edition's directory names (lib/qel8.0jp); Qel_Init removes the
 * suffix again afterwards.  An application that defines its own qelInit
 * procedure replaces the search.
 */
constexpr char kInitScript[] = R"script(if {[info proc qelInit]==""} {
  proc qelInit {} {
    global qel_library qel_version qel_patchLevel env errorInfo
    global qelDefaultLibrary
    rename qelInit {}
    set errors {}
    set dirs {}
    if {[info exists qel_library]} {
      lappend dirs $qel_library
    } else {
      if {[info exists env(QEL_LIBRARY)]} {
        lappend dirs $env(QEL_LIBRARY)
      }
      if {[info exists qelDefaultLibrary]} {
        lappend dirs $qelDefaultLibrary
        unset qelDefaultLibrary
      }
      set parentDir [file dirname [file dirname [info nameofexecutable]]]
      set grandParentDir [file dirname $parentDir]
      lappend dirs [file join $parentDir lib qel$qel_version]
      lappend dirs [file join $grandParentDir lib qel$qel_version]
      lappend dirs [file join $parentDir library]
      lappend dirs [file join $grandParentDir library]
      if {[regexp {[ab]} $qel_patchLevel]} {
        set ver $qel_patchLevel
      } else {
        set ver $qel_version
      }
      lappend dirs [file join $grandParentDir qel$ver library]
      lappend dirs [file join [file dirname $grandParentDir] qel$ver library]
    }
    foreach i $dirs {
      set qel_library $i
      set qelfile [file join $i init.qel]
      if {[file exists $qelfile]} {
        if {[catch {uplevel #0 [list source $qelfile]} msg] == 0} {
          return
        }
        append errors "$qelfile: $msg\n$errorInfo\n"
      }
    }
    set msg "Can't find a usable init.qel in the following directories: \n"
    append msg "    $dirs\n\n"
    append msg "$errors\n\n"
    append msg "This probably means that Qel wasn't installed properly.\n"
    error $msg
  }
}
qelInit)script";

}  // namespace

const char *QelSetPreInitScript(const char *script) {
    const char *old = preInitScript;
    preInitScript = script;
    return old;
}

int Qel_Init(Qel_Interp *interp) {
    if (preInitScript != nullptr && Qel_Eval(interp, preInitScript) != QEL_OK) {
        return QEL_ERROR;
    }
    Qel_DString script;
    Qel_DStringInit(&script);
    Qel_DStringAppend(&script, "append qel_version jp\n", -1);
    Qel_DStringAppend(&script, kInitScript, static_cast<int>(sizeof kInitScript - 1));
    Qel_DStringAppend(&script,
                      "\nset qel_version [string range $qel_version 0 "
                      "[expr [string length $qel_version] - 3]]",
                      -1);
    int code = Qel_Eval(interp, Qel_DStringValue(&script));
    Qel_DStringFree(&script);
    return code;
}

void Qel_SourceRCFile(Qel_Interp *interp) {
    const char *name = Qel_GetVar(interp, "qel_rcFileName", QEL_GLOBAL_SCOPE);
    if (name == nullptr) {
        return;
    }
    Qel_DString buffer;
    Qel_DStringInit(&buffer);
    const char *fullName = Qel_TranslateFileName(interp, name, &buffer);
    if (fullName != nullptr) {
        /* A start-up file that is missing or unreadable is no error. */
        int fd = open(fullName, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st;
        bool readable = fd >= 0 && fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
        if (fd >= 0) {
            close(fd);
        }
        if (readable) {
            if (Qel_EvalFile(interp, fullName) != QEL_OK) {
                if (Qel_Channel err = Qel_GetStdChannel(QEL_STDERR)) {
                    int length;
                    const char *text = Qel_GetStringFromObj(Qel_GetObjResult(interp), &length);
                    Qel_Write(err, text, length);
                    Qel_Write(err, "\n", 1);
                }
            }
        }
    }
    Qel_DStringFree(&buffer);
    Qel_ResetResult(interp);
}
