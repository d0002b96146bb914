/*
 * qelImport.cc --
 *
 *	Exporting and importing commands between namespaces.  A namespace
 *	lists glob patterns of the command names it exports; importing
 *	creates, in the importing namespace, a command that forwards each call
 *	to the real command and that the real command deletes when it goes.
 *	A command imported from an imported command forms a chain; calls
 *	follow the chain to the real command in a loop, and an import that
 *	would close a chain into a circle is refused.
 */

#include "qelInt.h"

namespace {

void SetResultText(Qel_Interp *interp, const char *a, const char *b = nullptr,
                   const char *c = nullptr, const char *d = nullptr, const char *e = nullptr) {
    Qel_ResetResult(interp);
    Qel_AppendResult(interp, a, b, c, d, e, nullptr);
}

Namespace *NamespaceOrCurrent(Qel_Interp *interp, Qel_Namespace *ns) {
    return ns != nullptr ? reinterpret_cast<Namespace *>(ns)
                         : QelCurrentNamespace(AsInterp(interp));
}

int InvokeImportedCmd(Qel_ClientData data, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    auto *self = static_cast<ImportedCmdData *>(data)->selfCmd;
    Command *real = QelGetOriginalCommand(self);
    return real->objectProc(real->objectData, interp, objc, objv);
}

/*
 * The delete procedure of an imported command: it leaves the list of its
 * real command.  When the real command is itself being deleted (and is
 * deleting its imports), the commands imported from this one join the
 * real command's list instead of being deleted from here: a chain of any
 * length then goes in one loop rather than in a recursion per link.
 */
void DeleteImportedCmd(Qel_ClientData data) {
    auto *imported = static_cast<ImportedCmdData *>(data);
    Command *real = imported->realCmd;
    Command *self = imported->selfCmd;
    for (ImportRef **link = &real->importedBy; *link != nullptr; link = &(*link)->next) {
        ImportRef *ref = *link;
        if (ref->importedCmd == self) {
            *link = ref->next;
            Qel_Free(reinterpret_cast<char *>(ref));
            Qel_Free(reinterpret_cast<char *>(imported));
            if (real->deleted) {
                while (ImportRef *moved = self->importedBy) {
                    self->importedBy = moved->next;
                    static_cast<ImportedCmdData *>(moved->importedCmd->objectData)->realCmd = real;
                    moved->next = real->importedBy;
                    real->importedBy = moved;
                }
            }
            return;
        }
    }
    panic("DeleteImportedCmd: did not find cmd in real cmd's list of import references");
}

/*
 * The names of the commands of a namespace that match a pattern, copied:
 * the callers create and delete commands while they walk the list.
 */
class MatchingNames {
  public:
    MatchingNames(Namespace *ns, const char *pattern) {
        Qel_DStringInit(&names_);
        Qel_HashSearch search;
        for (Qel_HashEntry *e = Qel_FirstHashEntry(&ns->commands, &search); e != nullptr;
             e = Qel_NextHashEntry(&search)) {
            const char *name = Qel_GetHashKey(&ns->commands, e);
            if (Qel_StringMatch(name, pattern)) {
                Qel_DStringAppend(&names_, name, static_cast<int>(std::strlen(name)) + 1);
                ++count_;
            }
        }
        next_ = Qel_DStringValue(&names_);
    }
    ~MatchingNames() { Qel_DStringFree(&names_); }
    MatchingNames(const MatchingNames &) = delete;
    MatchingNames &operator=(const MatchingNames &) = delete;

    /* The next name, or null after the last. */
    const char *Next() {
        if (count_ == 0) {
            return nullptr;
        }
        --count_;
        const char *name = next_;
        next_ += std::strlen(name) + 1;
        return name;
    }

  private:
    Qel_DString names_;
    int count_ = 0;
    const char *next_ = nullptr;
};

Command *FindCommandIn(Namespace *ns, const char *name) {
    Qel_HashEntry *e = Qel_FindHashEntry(&ns->commands, name);
    return e != nullptr ? static_cast<Command *>(Qel_GetHashValue(e)) : nullptr;
}

bool IsExported(Namespace *ns, const char *name) {
    for (int i = 0; i < ns->exportCount; ++i) {
        if (Qel_StringMatch(name, ns->exportPatterns[i])) {
            return true;
        }
    }
    return false;
}

/* Whether the chain of imports that starts at cmd passes through target. */
bool ChainReaches(Command *cmd, Command *target) {
    for (;;) {
        if (cmd == target) {
            return true;
        }
        if (cmd->objectProc != InvokeImportedCmd) {
            return false;
        }
        cmd = static_cast<ImportedCmdData *>(cmd->objectData)->realCmd;
    }
}

}  // namespace

Command *QelGetOriginalCommand(Command *cmd) {
    if (cmd->objectProc != InvokeImportedCmd) {
        return nullptr;
    }
    while (cmd->objectProc == InvokeImportedCmd) {
        cmd = static_cast<ImportedCmdData *>(cmd->objectData)->realCmd;
    }
    return cmd;
}

int Qel_Export(Qel_Interp *interp, Qel_Namespace *nsIn, const char *pattern, int resetListFirst) {
    Namespace *ns = NamespaceOrCurrent(interp, nsIn);
    if (resetListFirst) {
        for (int i = 0; i < ns->exportCount; ++i) {
            Qel_Free(ns->exportPatterns[i]);
        }
        ns->exportCount = 0;
    }

    Namespace *patternNs, *alt, *actual;
    const char *simple;
    QelGetNamespaceForQualName(interp, pattern, ns, 0, &patternNs, &alt, &actual, &simple);
    if (patternNs != ns || simple == nullptr || std::strcmp(pattern, simple) != 0) {
        SetResultText(interp, "invalid export pattern \"", pattern,
                      "\": pattern can't specify a namespace");
        return QEL_ERROR;
    }

    if (ns->exportCount == ns->exportCapacity) {
        int capacity = ns->exportCapacity == 0 ? 5 : 2 * ns->exportCapacity;
        auto **grown = reinterpret_cast<char **>(
            Qel_Alloc(static_cast<unsigned>(static_cast<size_t>(capacity) * sizeof(char *))));
        if (ns->exportCount > 0) {
            std::memcpy(grown, ns->exportPatterns,
                        static_cast<size_t>(ns->exportCount) * sizeof(char *));
        }
        Qel_Free(reinterpret_cast<char *>(ns->exportPatterns));
        ns->exportPatterns = grown;
        ns->exportCapacity = capacity;
    }
    ns->exportPatterns[ns->exportCount++] = QelStrDup(pattern);
    return QEL_OK;
}

int Qel_AppendExportList(Qel_Interp *interp, Qel_Namespace *nsIn, Qel_Obj *list) {
    Namespace *ns = NamespaceOrCurrent(interp, nsIn);
    for (int i = 0; i < ns->exportCount; ++i) {
        if (Qel_ListObjAppendElement(interp, list, Qel_NewStringObj(ns->exportPatterns[i], -1)) !=
            QEL_OK) {
            return QEL_ERROR;
        }
    }
    return QEL_OK;
}

int Qel_Import(Qel_Interp *interp, Qel_Namespace *nsIn, const char *pattern, int allowOverwrite) {
    Interp *iPtr = AsInterp(interp);
    Namespace *ns = NamespaceOrCurrent(interp, nsIn);

    /* A script-level autoloader may first bring in the commands. */
    if (Command *autoImport = FindCommandIn(iPtr->globalNs, "auto_import")) {
        Qel_Obj *words[2] = {Qel_NewStringObj("auto_import", -1), Qel_NewStringObj(pattern, -1)};
        Qel_IncrRefCount(words[0]);
        Qel_IncrRefCount(words[1]);
        autoImport->refs++;
        int result = autoImport->objectProc != nullptr
                         ? autoImport->objectProc(autoImport->objectData, interp, 2, words)
                         : QEL_OK;
        QelCleanupCommand(autoImport);
        QelDecrRefCount(words[0]);
        QelDecrRefCount(words[1]);
        if (result != QEL_OK) {
            return QEL_ERROR;
        }
        Qel_ResetResult(interp);
    }

    if (*pattern == '\0') {
        SetResultText(interp, "empty import pattern");
        return QEL_ERROR;
    }
    Namespace *source, *alt, *actual;
    const char *simple;
    QelGetNamespaceForQualName(interp, pattern, ns, 0, &source, &alt, &actual, &simple);
    if (source == nullptr) {
        SetResultText(interp, "unknown namespace in import pattern \"", pattern, "\"");
        return QEL_ERROR;
    }
    if (source == ns) {
        if (pattern != simple) {
            SetResultText(interp, "import pattern \"", pattern,
                          "\" tries to import from namespace \"", ns->name, "\" into itself");
        } else {
            SetResultText(interp, "no namespace specified in import pattern \"", pattern, "\"");
        }
        return QEL_ERROR;
    }

    MatchingNames names(source, simple);
    while (const char *name = names.Next()) {
        Command *real = FindCommandIn(source, name);
        if (real == nullptr || !IsExported(source, name)) {
            continue;
        }
        Command *existing = FindCommandIn(ns, name);
        if (existing != nullptr) {
            if (!allowOverwrite) {
                SetResultText(interp, "can't import command \"", name, "\": already exists");
                return QEL_ERROR;
            }
            if (ChainReaches(real, existing)) {
                SetResultText(interp, "can't import command \"", name,
                              "\": it would import itself through a loop of imports");
                return QEL_ERROR;
            }
        }

        Qel_DString fullName;
        Qel_DStringInit(&fullName);
        Qel_DStringAppend(&fullName, ns->fullName, -1);
        if (ns != iPtr->globalNs) {
            Qel_DStringAppend(&fullName, "::", 2);
        }
        Qel_DStringAppend(&fullName, name, -1);
        auto *data = reinterpret_cast<ImportedCmdData *>(Qel_Alloc(sizeof(ImportedCmdData)));
        data->realCmd = real;
        data->selfCmd = nullptr;
        /* Replacing a command runs its delete procedure, which may delete real. */
        real->refs++;
        auto *imported = reinterpret_cast<Command *>(Qel_CreateObjCommand(
            interp, Qel_DStringValue(&fullName), InvokeImportedCmd, data, DeleteImportedCmd));
        Qel_DStringFree(&fullName);
        if (imported == nullptr) {
            Qel_Free(reinterpret_cast<char *>(data));
            QelCleanupCommand(real);
            return QEL_ERROR;
        }
        data->selfCmd = imported;
        auto *ref = reinterpret_cast<ImportRef *>(Qel_Alloc(sizeof(ImportRef)));
        ref->importedCmd = imported;
        ref->next = real->importedBy;
        real->importedBy = ref;
        if (real->deleted) {
            Qel_DeleteCommandFromToken(interp, reinterpret_cast<Qel_Command>(imported));
        }
        QelCleanupCommand(real);
    }
    return QEL_OK;
}

int Qel_ForgetImport(Qel_Interp *interp, Qel_Namespace *nsIn, const char *pattern) {
    Namespace *ns = NamespaceOrCurrent(interp, nsIn);
    Namespace *source, *alt, *actual;
    const char *simple;
    QelGetNamespaceForQualName(interp, pattern, ns, 0, &source, &alt, &actual, &simple);
    if (source == nullptr) {
        SetResultText(interp, "unknown namespace in namespace forget pattern \"", pattern, "\"");
        return QEL_ERROR;
    }
    MatchingNames names(source, simple);
    while (const char *name = names.Next()) {
        Command *cmd = FindCommandIn(ns, name);
        if (cmd != nullptr && cmd->objectProc == InvokeImportedCmd) {
            Qel_DeleteCommandFromToken(interp, reinterpret_cast<Qel_Command>(cmd));
        }
    }
    return QEL_OK;
}
