/*
 * qelUnixEnv.cc --
 *
 *	The env array: every interpreter's global array env mirrors the
 *	process environment.  Setting or unsetting an element changes the
 *	environment and every other mirroring interpreter; their own traces
 *	come back here and stop at the test for an unchanged value.  The
 *	environment is changed with setenv and unsetenv, which copy what they
 *	keep, so there is no cache of strings to manage.
 */

#include "qelInt.h"

#include <cstdlib>
#include <unistd.h>
#include <vector>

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

bool IsMirroring(Qel_Interp *interp) {
    for (EnvInterp *e = mirrors; e != nullptr; e = e->next) {
        if (e->interp == interp) {
            return true;
        }
    }
    return false;
}

/*
 * Applies a change to the env array of every mirroring interpreter.  The
 * traces that a change fires may delete interpreters or end their
 * mirroring, so the walk goes over a snapshot of held interpreters and
 * asks again before each one.
 */
template <typename Change>
void ForEachMirror(Change change) {
    std::vector<Qel_Interp *> interps;
    for (EnvInterp *e = mirrors; e != nullptr; e = e->next) {
        interps.push_back(e->interp);
        Qel_Preserve(e->interp);
    }
    for (Qel_Interp *interp : interps) {
        if (!Qel_InterpDeleted(interp) && IsMirroring(interp)) {
            change(interp);
        }
    }
    for (Qel_Interp *interp : interps) {
        Qel_Release(interp);
    }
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
    /* Copies: name and value may belong to variables that the walk replaces. */
    char *nameCopy = QelStrDup(name);
    char *copy = QelStrDup(value);
    setenv(nameCopy, copy, 1);
    ForEachMirror([&](Qel_Interp *interp) {
        Qel_SetVar2(interp, "env", nameCopy, copy, QEL_GLOBAL_SCOPE);
    });
    Qel_Free(copy);
    Qel_Free(nameCopy);
}

void QelUnsetEnv(const char *name) {
    if (!ValidName(name) || std::getenv(name) == nullptr) {
        return;
    }
    /* The name may belong to a variable that the walk below unsets. */
    char *copy = QelStrDup(name);
    unsetenv(copy);
    ForEachMirror([&](Qel_Interp *interp) {
        Qel_UnsetVar2(interp, "env", copy, QEL_GLOBAL_SCOPE);
    });
    Qel_Free(copy);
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
