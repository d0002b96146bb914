/*
 * qelUnixEnv.cc --
 *
 *	The env array: every interpreter's global array env mirrors the
 *	process environment.  Setting or unsetting an element changes the
 *	environment and every other mirroring interpreter.
 */

#include "qelInt.h"

#include <cstdlib>
#include <unistd.h>

extern char **environ;

namespace {

struct EnvInterp {
    Qel_Interp *interp;
    EnvInterp *next;
};

EnvInterp *mirrors = nullptr; /* most recent first */

char *EnvTraceProc(Qel_ClientData, Qel_Interp *interp, const char *, const char *name2,
                   int flags) {
    if (name2 == nullptr) {
        if ((flags & (QEL_UNSETS | QEL_TRACE_REMOVED)) != (QEL_UNSETS | QEL_TRACE_REMOVED)) {
            panic("EnvTraceProc called with confusing arguments");
        }
        for (EnvInterp **link = &mirrors; *link != nullptr; link = &(*link)->next) {
            if ((*link)->interp == interp) {
                EnvInterp *e = *link;
                *link = e->next;
                Qel_Free(reinterpret_cast<char *>(e));
                return nullptr;
            }
        }
        panic("EnvTraceProc couldn't find interpreter");
    }
    if (flags & QEL_WRITES) {
        const char *value = Qel_GetVar2(interp, "env", name2, QEL_GLOBAL_SCOPE);
        if (value != nullptr) {
            QelSetEnv(name2, value);
        }
    } else if (flags & QEL_UNSETS) {
        QelUnsetEnv(name2);
    }
    return nullptr;
}

inline bool ValidName(const char *name) {
    return *name != '\0' && std::strchr(name, '=') == nullptr;
}

}  // namespace

void QelSetupEnv(Qel_Interp *interp) {
    auto *e = reinterpret_cast<EnvInterp *>(Qel_Alloc(sizeof(EnvInterp)));
    e->interp = interp;
    e->next = mirrors;
    mirrors = e;

    Qel_UnsetVar2(interp, "env", nullptr, QEL_GLOBAL_SCOPE);
    if (environ != nullptr) {
        Qel_DString name;
        Qel_DStringInit(&name);
        for (char **p = environ; *p != nullptr; ++p) {
            const char *eq = std::strchr(*p, '=');
            if (eq == nullptr || eq == *p) {
                continue;
            }
            Qel_DStringSetLength(&name, 0);
            Qel_DStringAppend(&name, *p, static_cast<int>(eq - *p));
            Qel_SetVar2(interp, "env", Qel_DStringValue(&name), eq + 1, QEL_GLOBAL_SCOPE);
        }
        Qel_DStringFree(&name);
    }
    Qel_TraceVar2(interp, "env", nullptr, QEL_GLOBAL_SCOPE | QEL_WRITES | QEL_UNSETS,
                  EnvTraceProc, nullptr);
}

void QelSetEnv(const char *name, const char *value) {
    if (!ValidName(name)) {
        return;
    }
    const char *old = std::getenv(name);
    if (old != nullptr && std::strcmp(old, value) == 0) {
        return;
    }
    /* Copy: the value may belong to a variable that the loop below replaces. */
    char *copy = QelStrDup(value);
    setenv(name, copy, 1);
    for (EnvInterp *e = mirrors; e != nullptr;) {
        EnvInterp *next = e->next;
        Qel_SetVar2(e->interp, "env", name, copy, QEL_GLOBAL_SCOPE);
        e = next;
    }
    Qel_Free(copy);
}

void QelUnsetEnv(const char *name) {
    if (!ValidName(name) || std::getenv(name) == nullptr) {
        return;
    }
    unsetenv(name);
    for (EnvInterp *e = mirrors; e != nullptr;) {
        EnvInterp *next = e->next;
        Qel_UnsetVar2(e->interp, "env", name, QEL_GLOBAL_SCOPE);
        e = next;
    }
}

const char *QelGetEnv(const char *name) { return std::getenv(name); }

void Qel_PutEnv(const char *assignment) {
    if (assignment == nullptr) {
        return;
    }
    const char *eq = std::strchr(assignment, '=');
    if (eq == nullptr || eq == assignment) {
        return;
    }
    char *name = QelStrNDup(assignment, static_cast<int>(eq - assignment));
    QelSetEnv(name, eq + 1);
    Qel_Free(name);
}
