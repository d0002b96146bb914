/*
 * qelEventCmds.cc --
 *
 *	The commands that reach the event loop from scripts: after (a script
 *	run once, after a delay or when the loop is idle, named "after#N",
 *	listed and cancelled by its id or its text), vwait and update (which
 *	run the loop until a variable changes or nothing is left to do), and
 *	exit.
 *
 *	Each interpreter keeps its pending after scripts in one list, newest
 *	first, attached to it as "qelAfter".  Beside the list sit two indexes,
 *	by id and by script text (each text leading to the newest entry that
 *	has it, the others chained behind), so that creating and finding an
 *	entry, and cancelling a timer, cost the same with a hundred thousand
 *	pending as with one.  An entry leaves the list before its script
 *	runs, so the script can neither find nor cancel itself.  The ids come
 *	from one counter for the whole process.
 */

#include "qelInt.h"

#include <climits>
#include <cstdio>

namespace {

constexpr const char *kAfterKey = "qelAfter";

constexpr const char *kAfterOptions[] = {"cancel", "idle", "info", nullptr};
enum AfterOption { AFTER_CANCEL, AFTER_IDLE, AFTER_INFO };

constexpr const char kIdPrefix[] = "after#";
constexpr int kIdPrefixLength = sizeof kIdPrefix - 1;

struct AfterList;

struct AfterEntry {
    AfterList *list;
    char *script;               /* private copy, evaluated at global level */
    int id;
    Qel_TimerToken token;       /* null for an idle callback */
    AfterEntry *newer;          /* the list, newest first */
    AfterEntry *older;
    AfterEntry *newerSame;      /* the entries with the same script, newest first */
    AfterEntry *olderSame;
    Qel_HashEntry *idEntry;     /* its place in the id index */
    Qel_HashEntry *scriptEntry; /* its text's place in the script index */
};

struct AfterList {
    Qel_Interp *interp;
    AfterEntry *first;          /* newest */
    Qel_HashTable byId;         /* id -> entry */
    Qel_HashTable byScript;     /* script -> newest entry with that script */
    AfterList *prevList;        /* every list of the process */
    AfterList *nextList;
};

AfterList *allLists = nullptr;
bool exitHandlerSet = false;
int nextAfterId = 1;

void AfterProc(Qel_ClientData data);

inline char *IdKey(int id) { return reinterpret_cast<char *>(static_cast<intptr_t>(id)); }

/* ------------------------------------------------------------------------
 * The list and its indexes.
 */

void Link(AfterList *list, AfterEntry *e) {
    e->list = list;
    e->newer = nullptr;
    e->older = list->first;
    if (list->first != nullptr) {
        list->first->newer = e;
    }
    list->first = e;

    Qel_SetHashValue(e->idEntry, e);

    int isNew;
    e->scriptEntry = Qel_CreateHashEntry(&list->byScript, e->script, &isNew);
    e->newerSame = nullptr;
    e->olderSame = isNew ? nullptr : static_cast<AfterEntry *>(Qel_GetHashValue(e->scriptEntry));
    if (e->olderSame != nullptr) {
        e->olderSame->newerSame = e;
    }
    Qel_SetHashValue(e->scriptEntry, e);
}

void Unlink(AfterEntry *e) {
    AfterList *list = e->list;
    if (e->newer != nullptr) {
        e->newer->older = e->older;
    } else {
        list->first = e->older;
    }
    if (e->older != nullptr) {
        e->older->newer = e->newer;
    }
    Qel_DeleteHashEntry(e->idEntry);

    if (e->newerSame != nullptr) {
        e->newerSame->olderSame = e->olderSame;
    } else if (e->olderSame != nullptr) {
        Qel_SetHashValue(e->scriptEntry, e->olderSame);
    } else {
        Qel_DeleteHashEntry(e->scriptEntry);
    }
    if (e->olderSame != nullptr) {
        e->olderSame->newerSame = e->newerSame;
    }
}

void FreeEntry(AfterEntry *e) {
    Qel_Free(e->script);
    Qel_Free(reinterpret_cast<char *>(e));
}

/* Takes the timer or idle callback back, unlinks and frees the entry. */
void CancelEntry(AfterEntry *e) {
    if (e->token != nullptr) {
        Qel_DeleteTimerHandler(e->token);
    } else {
        Qel_CancelIdleCall(AfterProc, e);
    }
    Unlink(e);
    FreeEntry(e);
}

bool BelongsTo(Qel_ClientData entry, Qel_ClientData list) {
    return static_cast<AfterEntry *>(entry)->list == list;
}

/*
 * Cancels every entry of a list: the idle callbacks in one walk of the
 * idle list (one at a time would cost its length for each), then the
 * timers.  Every idle callback of AfterProc belongs to a linked entry: a
 * callback leaves the idle list before it runs.
 */
void CancelAll(AfterList *list) {
    QelCancelIdleCallsIf(AfterProc, BelongsTo, list);
    while (AfterEntry *e = list->first) {
        if (e->token != nullptr) {
            Qel_DeleteTimerHandler(e->token);
        }
        Unlink(e);
        FreeEntry(e);
    }
}

/*
 * At process exit the timers and idle callbacks are forgotten, and the
 * timer tokens start again from the first on next use: the entries of
 * every interpreter go too, so that none lists a script that can no
 * longer run or cancels, by a stale token, a timer created afterwards.
 */
void AfterExitProc(Qel_ClientData) {
    exitHandlerSet = false;
    for (AfterList *list = allLists; list != nullptr; list = list->nextList) {
        CancelAll(list);
    }
}

/* The "qelAfter" attachment goes with its interpreter. */
void AfterDeleteProc(Qel_ClientData data, Qel_Interp *) {
    auto *list = static_cast<AfterList *>(data);
    CancelAll(list);
    Qel_DeleteHashTable(&list->byId);
    Qel_DeleteHashTable(&list->byScript);
    if (list->prevList != nullptr) {
        list->prevList->nextList = list->nextList;
    } else {
        allLists = list->nextList;
    }
    if (list->nextList != nullptr) {
        list->nextList->prevList = list->prevList;
    }
    Qel_Free(reinterpret_cast<char *>(list));
}

/*
 * The interpreter's list, created on the first use of after in it.  The
 * list also becomes the client data of the command that was invoked, so
 * that later calls find it at once.  Only the object form's client data
 * changes: the string form's adapter needs its own (the command) to find
 * the object procedure.
 */
AfterList *ListOf(Qel_Interp *interp, Qel_Obj *commandWord) {
    auto *list = static_cast<AfterList *>(Qel_GetAssocData(interp, kAfterKey, nullptr));
    if (list == nullptr) {
        list = reinterpret_cast<AfterList *>(Qel_Alloc(sizeof(AfterList)));
        list->interp = interp;
        list->first = nullptr;
        Qel_InitHashTable(&list->byId, QEL_ONE_WORD_KEYS);
        Qel_InitHashTable(&list->byScript, QEL_STRING_KEYS);
        list->prevList = nullptr;
        list->nextList = allLists;
        if (allLists != nullptr) {
            allLists->prevList = list;
        }
        allLists = list;
        Qel_SetAssocData(interp, kAfterKey, AfterDeleteProc, list);
    }
    const char *name = Qel_GetStringFromObj(commandWord, nullptr);
    Qel_CmdInfo info;
    if (Qel_GetCommandInfo(interp, name, &info) && info.objProc == Qel_AfterObjCmd &&
        info.objClientData == nullptr) {
        info.objClientData = list;
        Qel_SetCommandInfo(interp, name, &info);
    }
    return list;
}

/*
 * A new entry for a script, with its place in the id index taken (Link
 * puts it in the list).  Its id is the next value of the process's
 * counter; past the largest int the counter starts again at 1, passing
 * over ids that this interpreter still has pending.
 */
AfterEntry *NewEntry(AfterList *list, const char *script, int length) {
    if (!exitHandlerSet) {
        exitHandlerSet = true;
        Qel_CreateExitHandler(AfterExitProc, nullptr);
    }
    auto *e = reinterpret_cast<AfterEntry *>(Qel_Alloc(sizeof(AfterEntry)));
    e->script = QelStrNDup(script, length);
    int isNew;
    do {
        e->id = nextAfterId;
        nextAfterId = nextAfterId == INT_MAX ? 1 : nextAfterId + 1;
        e->idEntry = Qel_CreateHashEntry(&list->byId, IdKey(e->id), &isNew);
    } while (!isNew);
    e->token = nullptr;
    return e;
}

/* The script of "after ms script ..." and "after idle script ...". */
AfterEntry *EntryFromWords(AfterList *list, int objc, Qel_Obj *const objv[], int first) {
    if (objc == first + 1) {
        int length;
        const char *text = Qel_GetStringFromObj(objv[first], &length);
        return NewEntry(list, text, length);
    }
    Qel_Obj *joined = Qel_ConcatObj(objc - first, objv + first);
    Qel_IncrRefCount(joined);
    int length;
    const char *text = Qel_GetStringFromObj(joined, &length);
    AfterEntry *e = NewEntry(list, text, length);
    QelDecrRefCount(joined);
    return e;
}

/* "after#" and a run of decimal digits that ends the text; false if not. */
bool ParseId(const char *text, int *idOut) {
    if (std::strncmp(text, kIdPrefix, kIdPrefixLength) != 0) {
        return false;
    }
    const char *p = text + kIdPrefixLength;
    if (*p == '\0') {
        return false;
    }
    unsigned long value = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        if (value > static_cast<unsigned long>(INT_MAX)) {
            return false; /* larger than any id ever given */
        }
    }
    *idOut = static_cast<int>(value);
    return true;
}

AfterEntry *FindById(AfterList *list, const char *text) {
    int id;
    if (!ParseId(text, &id)) {
        return nullptr;
    }
    Qel_HashEntry *h = Qel_FindHashEntry(&list->byId, IdKey(id));
    return h == nullptr ? nullptr : static_cast<AfterEntry *>(Qel_GetHashValue(h));
}

Qel_Obj *IdObj(int id) {
    char text[kIdPrefixLength + 16];
    int n = std::snprintf(text, sizeof text, "%s%d", kIdPrefix, id);
    return Qel_NewStringObj(text, n);
}

/* ------------------------------------------------------------------------
 * Running a script.
 */

/*
 * The timer or idle procedure of an entry.  The entry is unlinked first,
 * so that its script cannot cancel it while it runs; the interpreter is
 * preserved, since the script may delete it.  A script whose interpreter
 * is being deleted is not run: it could only fail.
 */
void AfterProc(Qel_ClientData data) {
    auto *e = static_cast<AfterEntry *>(data);
    Qel_Interp *interp = e->list->interp;
    Unlink(e);
    Qel_Preserve(interp);
    if (!Qel_InterpDeleted(interp)) {
        int code = Qel_GlobalEval(interp, e->script);
        if (code != QEL_OK) {
            Qel_AddErrorInfo(interp, "\n    (\"after\" script)");
            Qel_BackgroundError(interp);
        }
    }
    Qel_Release(interp);
    FreeEntry(e);
}

/* ------------------------------------------------------------------------
 * The subcommands.
 */

int AfterCancel(AfterList *list, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc == 2) {
        Qel_WrongNumArgs(interp, 2, objv, "id|command");
        return QEL_ERROR;
    }
    Qel_Obj *joined = objc == 3 ? objv[2] : Qel_ConcatObj(objc - 2, objv + 2);
    Qel_IncrRefCount(joined);
    const char *target = Qel_GetStringFromObj(joined, nullptr);
    AfterEntry *e = nullptr;
    if (Qel_HashEntry *h = Qel_FindHashEntry(&list->byScript, target)) {
        e = static_cast<AfterEntry *>(Qel_GetHashValue(h));
    } else {
        e = FindById(list, target);
    }
    QelDecrRefCount(joined);
    if (e != nullptr) {
        CancelEntry(e);
    }
    return QEL_OK;
}

int AfterInfo(AfterList *list, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc == 2) {
        Qel_Obj *ids = Qel_NewListObj(0, nullptr);
        for (AfterEntry *e = list->first; e != nullptr; e = e->older) {
            Qel_ListObjAppendElement(nullptr, ids, IdObj(e->id));
        }
        Qel_SetObjResult(interp, ids);
        return QEL_OK;
    }
    if (objc != 3) {
        Qel_WrongNumArgs(interp, 2, objv, "?id?");
        return QEL_ERROR;
    }
    const char *text = Qel_GetStringFromObj(objv[2], nullptr);
    AfterEntry *e = FindById(list, text);
    if (e == nullptr) {
        Qel_AppendResult(interp, "event \"", text, "\" doesn't exist", nullptr);
        return QEL_ERROR;
    }
    Qel_Obj *pair[2] = {Qel_NewStringObj(e->script, -1),
                        Qel_NewStringObj(e->token != nullptr ? "timer" : "idle", -1)};
    Qel_SetObjResult(interp, Qel_NewListObj(2, pair));
    return QEL_OK;
}

/* ------------------------------------------------------------------------
 * vwait.
 */

char *VwaitVarProc(Qel_ClientData data, Qel_Interp *, const char *, const char *, int) {
    *static_cast<int *>(data) = 1;
    return nullptr;
}

/* A copy of a text in the interpreter allocator, freed with the scope. */
class TextCopy {
  public:
    explicit TextCopy(const char *text) : text_(QelStrDup(text)) {}
    ~TextCopy() { Qel_Free(text_); }
    TextCopy(const TextCopy &) = delete;
    TextCopy &operator=(const TextCopy &) = delete;
    const char *get() const { return text_; }

  private:
    char *text_;
};

}  // namespace

/* ------------------------------------------------------------------------
 * The commands.
 */

int Qel_ExitObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc > 2) {
        Qel_WrongNumArgs(interp, 1, objv, "?returnCode?");
        return QEL_ERROR;
    }
    int status = 0;
    if (objc == 2 && Qel_GetIntFromObj(interp, objv[1], &status) != QEL_OK) {
        return QEL_ERROR;
    }
    Qel_Exit(status);
}

int Qel_AfterObjCmd(Qel_ClientData data, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 2) {
        Qel_WrongNumArgs(interp, 1, objv, "option ?arg arg ...?");
        return QEL_ERROR;
    }
    auto *list = static_cast<AfterList *>(data);
    if (list == nullptr) {
        list = ListOf(interp, objv[0]);
    }

    const char *word = Qel_GetStringFromObj(objv[1], nullptr);
    if (*word >= '0' && *word <= '9') {
        int ms;
        if (Qel_GetIntFromObj(interp, objv[1], &ms) != QEL_OK) {
            return QEL_ERROR;
        }
        if (ms < 0) {
            ms = 0;
        }
        if (objc == 2) {
            Qel_Sleep(ms); /* the whole process waits; no event is serviced */
            return QEL_OK;
        }
        AfterEntry *e = EntryFromWords(list, objc, objv, 2);
        e->token = Qel_CreateTimerHandler(ms, AfterProc, e);
        Link(list, e);
        Qel_SetObjResult(interp, IdObj(e->id));
        return QEL_OK;
    }

    /* Looked up without the interpreter: the message below replaces the usual one. */
    int index;
    if (Qel_GetIndexFromObj(nullptr, objv[1], kAfterOptions, "argument", 0, &index) != QEL_OK) {
        Qel_AppendResult(interp, "bad argument \"", word,
                         "\": must be cancel, idle, info, or a number", nullptr);
        return QEL_ERROR;
    }
    switch (static_cast<AfterOption>(index)) {
    case AFTER_CANCEL:
        return AfterCancel(list, interp, objc, objv);
    case AFTER_IDLE: {
        if (objc == 2) {
            Qel_WrongNumArgs(interp, 2, objv, "script script ...");
            return QEL_ERROR;
        }
        AfterEntry *e = EntryFromWords(list, objc, objv, 2);
        Link(list, e);
        Qel_DoWhenIdle(AfterProc, e);
        Qel_SetObjResult(interp, IdObj(e->id));
        return QEL_OK;
    }
    case AFTER_INFO:
        return AfterInfo(list, interp, objc, objv);
    }
    return QEL_ERROR;
}

int Qel_UpdateCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    int flags;
    if (argc == 1) {
        flags = QEL_EVENTS_ALL | QEL_EVENTS_NOWAIT;
    } else if (argc == 2) {
        /* Any prefix of "idletasks", the empty one included. */
        if (std::strncmp(argv[1], "idletasks", std::strlen(argv[1])) != 0) {
            Qel_AppendResult(interp, "bad option \"", argv[1], "\": must be idletasks", nullptr);
            return QEL_ERROR;
        }
        flags = QEL_EVENTS_IDLE | QEL_EVENTS_WINDOW | QEL_EVENTS_NOWAIT;
    } else {
        Qel_AppendResult(interp, "wrong # args: should be \"", argv[0], " ?idletasks?\"", nullptr);
        return QEL_ERROR;
    }
    while (Qel_DoOneEvent(flags) != 0) {
    }
    Qel_ResetResult(interp);
    return QEL_OK;
}

/*
 * The loop runs until the variable is written or unset, or until nothing
 * is left that could ever happen.  It also ends when the interpreter is
 * deleted meanwhile: none of its scripts can run any more, so waiting on
 * would only hang the caller.
 */
int Qel_VwaitCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    if (argc != 2) {
        Qel_AppendResult(interp, "wrong # args: should be \"", argv[0], " name\"", nullptr);
        return QEL_ERROR;
    }
    /* The word's text may not outlive the scripts the loop runs. */
    TextCopy name(argv[1]);
    constexpr int kTraceFlags = QEL_GLOBAL_SCOPE | QEL_WRITES | QEL_UNSETS;
    int done = 0;
    if (Qel_TraceVar(interp, name.get(), kTraceFlags, VwaitVarProc, &done) != QEL_OK) {
        return QEL_ERROR;
    }
    bool forever = false;
    while (!done && !Qel_InterpDeleted(interp)) {
        if (Qel_DoOneEvent(QEL_EVENTS_ALL) == 0) {
            forever = true;
            break;
        }
    }
    Qel_UntraceVar(interp, name.get(), kTraceFlags, VwaitVarProc, &done);
    Qel_ResetResult(interp);
    if (forever) {
        Qel_AppendResult(interp, "can't wait for variable \"", name.get(),
                         "\":  would wait forever", nullptr);
        return QEL_ERROR;
    }
    if (!done) {
        QelSetDeletedInterpError(interp);
        return QEL_ERROR;
    }
    return QEL_OK;
}
