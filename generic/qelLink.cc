/*
 * qelLink.cc --
 *
 *	Host variables: a C variable of the host program (an int, a double, a
 *	boolean or a string) mirrored in a global script variable.  Reads see
 *	the host's current value; writes are parsed into it, or refused for a
 *	read-only link; the link survives unset.
 */

#include "qelInt.h"

#include <cstdio>

namespace {

// Flags of the Link itself, kept apart from the QEL_ bits a caller passes; Qel_LinkVar translates
// the read-only one.
constexpr int LINK_READ_ONLY = 0x1;
// Set while Qel_UpdateLinkedVar stores the host's value, so that the write trace returns at once
// instead of parsing that text back into the host.
constexpr int LINK_BEING_UPDATED = 0x2;

// One per link, passed to the trace as its client data. It lives until Qel_UnlinkVar or the unset
// that comes with a dying interpreter frees it.
struct Link {
    Qel_Interp *interp;
    char *varName;
    // Borrowed storage that must outlive the link: an int, a double or, for a string, a char *
    // whose text is given to Qel_Free on a write.
    char *addr;
    int type;
    // Lets a read trace skip the store when the host has not changed. Integers and booleans share
    // i; strings leave it unused.
    union {
        int i;
        double d;
    } lastValue;
    int flags;
};

/* The text of the host value; also records it as the last value seen. */
const char *StringValue(Link *link, char *buffer) {
    // The returned pointer may be the caller's buffer, a literal or the host's own string, so it
    // is good only while those last.
    switch (link->type) {
    case QEL_LINK_INT:
        link->lastValue.i = *reinterpret_cast<int *>(link->addr);
        std::snprintf(buffer, QEL_DOUBLE_SPACE, "%d", link->lastValue.i);
        return buffer;
    case QEL_LINK_DOUBLE:
        link->lastValue.d = *reinterpret_cast<double *>(link->addr);
        Qel_PrintDouble(link->interp, link->lastValue.d, buffer);
        return buffer;
    case QEL_LINK_BOOLEAN:
        link->lastValue.i = *reinterpret_cast<int *>(link->addr);
        return link->lastValue.i != 0 ? "1" : "0";
    case QEL_LINK_STRING: {
        char *p = *reinterpret_cast<char **>(link->addr);
        return p == nullptr ? "NULL" : p;
    }
    default:
        return "??";
    }
}

char *LinkTraceProc(Qel_ClientData data, Qel_Interp *interp, const char *, const char *,
                    int flags) {
    auto *link = static_cast<Link *>(data);
    char buffer[QEL_DOUBLE_SPACE + 2];

    if (flags & QEL_UNSETS) {
        if (flags & QEL_INTERP_DYING) {
            Qel_Free(link->varName);
            Qel_Free(reinterpret_cast<char *>(link));
        } else if (flags & QEL_TRACE_REMOVED) {
            // The variable is recreated before the trace is attached again, so this store does not
            // come back through the link as a write.
            Qel_SetVar(interp, link->varName, StringValue(link, buffer), QEL_GLOBAL_SCOPE);
            Qel_TraceVar(interp, link->varName,
                         QEL_GLOBAL_SCOPE | QEL_READS | QEL_WRITES | QEL_UNSETS, LinkTraceProc,
                         link);
        }
        return nullptr;
    }
    if (link->flags & LINK_BEING_UPDATED) {
        return nullptr;
    }

    if (flags & QEL_READS) {
        bool changed;
        switch (link->type) {
        case QEL_LINK_INT:
        case QEL_LINK_BOOLEAN:
            changed = *reinterpret_cast<int *>(link->addr) != link->lastValue.i;
            break;
        case QEL_LINK_DOUBLE:
            // A host NaN differs even from itself, so it counts as changed at each read.
            changed = *reinterpret_cast<double *>(link->addr) != link->lastValue.d;
            break;
        case QEL_LINK_STRING:
            // No copy of the last text is kept to compare with, so a string is stored afresh at
            // each read.
            changed = true;
            break;
        default:
            return const_cast<char *>("internal error: bad linked variable type");
        }
        if (changed) {
            Qel_SetVar(interp, link->varName, StringValue(link, buffer), QEL_GLOBAL_SCOPE);
        }
        return nullptr;
    }

    /* A write. */
    if (link->flags & LINK_READ_ONLY) {
        // The variable already holds the refused value when the trace runs, so the host's value is
        // put back over it.
        Qel_SetVar(interp, link->varName, StringValue(link, buffer), QEL_GLOBAL_SCOPE);
        return const_cast<char *>("linked variable is read-only");
    }
    const char *value = Qel_GetVar(interp, link->varName, QEL_GLOBAL_SCOPE);
    if (value == nullptr) {
        return const_cast<char *>("internal error: linked variable couldn't be read");
    }
    char *copy = QelStrDup(value);
    // A failed parse may leave a message in the result. The script's own result is held across the
    // reset and put back, and the error travels through the return value instead.
    Qel_Obj *savedResult = Qel_GetObjResult(interp);
    Qel_IncrRefCount(savedResult);
    Qel_ResetResult(interp);

    const char *error = nullptr;
    switch (link->type) {
    case QEL_LINK_INT:
        // The host's variable is assigned only after a successful parse, so a bad text such as
        // "abc" leaves it untouched.
        if (Qel_GetInt(interp, copy, &link->lastValue.i) != QEL_OK) {
            error = "variable must have integer value";
        } else {
            *reinterpret_cast<int *>(link->addr) = link->lastValue.i;
        }
        break;
    case QEL_LINK_DOUBLE:
        if (Qel_GetDouble(interp, copy, &link->lastValue.d) != QEL_OK) {
            error = "variable must have real value";
        } else {
            *reinterpret_cast<double *>(link->addr) = link->lastValue.d;
        }
        break;
    case QEL_LINK_BOOLEAN:
        if (Qel_GetBoolean(interp, copy, &link->lastValue.i) != QEL_OK) {
            error = "variable must have boolean value";
        } else {
            *reinterpret_cast<int *>(link->addr) = link->lastValue.i;
        }
        break;
    case QEL_LINK_STRING: {
        char **pp = reinterpret_cast<char **>(link->addr);
        // The host's old text is released here, so a pointer the host kept to it goes stale. The
        // new text is a separate duplicate, because the working copy is freed below.
        Qel_Free(*pp);
        *pp = QelStrDup(copy);
        break;
    }
    default:
        error = "internal error: bad linked variable type";
        break;
    }
    Qel_Free(copy);
    Qel_SetObjResult(interp, savedResult);
    QelDecrRefCount(savedResult);
    if (error != nullptr) {
        // Puts the host's unchanged value back in the variable and records it again in lastValue,
        // which the failed parse may have touched.
        Qel_SetVar(interp, link->varName, StringValue(link, buffer), QEL_GLOBAL_SCOPE);
    }
    return const_cast<char *>(error);
}

Link *FindLink(Qel_Interp *interp, const char *name) {
    return static_cast<Link *>(
        Qel_VarTraceInfo(interp, name, QEL_GLOBAL_SCOPE, LinkTraceProc, nullptr));
}

}  // namespace

int Qel_LinkVar(Qel_Interp *interp, const char *name, char *address, int type) {
    auto *link = reinterpret_cast<Link *>(Qel_Alloc(sizeof(Link)));
    link->interp = interp;
    link->varName = QelStrDup(name);
    link->addr = address;
    // The low seven bits select the kind; the read-only request is tested separately and becomes a
    // flag.
    link->type = type & 0x7F;
    link->flags = (type & QEL_LINK_READ_ONLY) ? LINK_READ_ONLY : 0;
    link->lastValue.d = 0;
    char buffer[QEL_DOUBLE_SPACE + 2];
    // The variable gets its first value before the trace exists, so this store is not handled as a
    // script's write. If either step fails the link is freed, since no trace refers to it.
    if (Qel_SetVar(interp, name, StringValue(link, buffer),
                   QEL_GLOBAL_SCOPE | QEL_ERROR_MESSAGE) == nullptr ||
        Qel_TraceVar(interp, name, QEL_GLOBAL_SCOPE | QEL_READS | QEL_WRITES | QEL_UNSETS,
                     LinkTraceProc, link) != QEL_OK) {
        Qel_Free(link->varName);
        Qel_Free(reinterpret_cast<char *>(link));
        return QEL_ERROR;
    }
    return QEL_OK;
}

void Qel_UnlinkVar(Qel_Interp *interp, const char *name) {
    Link *link = FindLink(interp, name);
    if (link == nullptr) {
        return;
    }
    // The trace must go before the link is freed, or the next access would hand LinkTraceProc a
    // dead pointer.
    Qel_UntraceVar(interp, name, QEL_GLOBAL_SCOPE | QEL_READS | QEL_WRITES | QEL_UNSETS,
                   LinkTraceProc, link);
    Qel_Free(link->varName);
    Qel_Free(reinterpret_cast<char *>(link));
}

void Qel_UpdateLinkedVar(Qel_Interp *interp, const char *name) {
    Link *link = FindLink(interp, name);
    if (link == nullptr) {
        return;
    }
    // The earlier state of the bit is kept so that a nested update does not clear it for the outer
    // one still running.
    int saved = link->flags & LINK_BEING_UPDATED;
    link->flags |= LINK_BEING_UPDATED;
    char buffer[QEL_DOUBLE_SPACE + 2];
    Qel_SetVar(interp, link->varName, StringValue(link, buffer), QEL_GLOBAL_SCOPE);
    link->flags = (link->flags & ~LINK_BEING_UPDATED) | saved;
}
