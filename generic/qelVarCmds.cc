/*
 * qelVarCmds.cc --
 *
 *	The commands that work on variables: set, unset, append, lappend,
 *	array (with its element searches), global, variable, upvar and trace
 *	(with the records of script traces).  The variable records, lookups,
 *	traces and links themselves live in qelVar.cc.
 */

#include "qelInt.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

// These commands turn script words into calls on the variable layer, mostly passing a name with
// its split, scope and message flags and returning a QEL_ status with the answer in the
// interpreter result. The array command resolves its array once, then reads the element table
// directly, skipping undefined entries; its searches hang on the array itself and are found again
// through the identifier given to the script. The scope commands create local links through
// QelMakeUpvar. A script trace is a heap record registered as the client data of ScriptTraceProc,
// which builds and evaluates the command, and every deletion of a registered record goes through
// DeleteScriptTrace.
int Qel_SetCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    if (argc == 2) {
        const char *value = Qel_GetVar2(interp, argv[1], nullptr,
                                        QEL_ERROR_MESSAGE | QEL_SPLIT_NAME);
        if (value == nullptr) {
            return QEL_ERROR;
        }
        Qel_SetResult(interp, const_cast<char *>(value), QEL_VOLATILE);
        return QEL_OK;
    }
    if (argc == 3) {
        const char *value = Qel_SetVar2(interp, argv[1], nullptr, argv[2],
                                        QEL_ERROR_MESSAGE | QEL_SPLIT_NAME);
        if (value == nullptr) {
            return QEL_ERROR;
        }
        // The result is the value the write answered with, not argv[2], so the command reports
        // what the variable layer returned.
        Qel_SetResult(interp, const_cast<char *>(value), QEL_VOLATILE);
        return QEL_OK;
    }
    Qel_AppendResult(interp, "wrong # args: should be \"", argv[0], " varName ?newValue?\"",
                     nullptr);
    return QEL_ERROR;
}

// Names are handled from left to right and the first failure stops the loop; the variables already
// unset stay unset.
int Qel_UnsetObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 2) {
        Qel_WrongNumArgs(interp, 1, objv, "varName ?varName ...?");
        return QEL_ERROR;
    }
    for (int i = 1; i < objc; ++i) {
        if (Qel_UnsetVar2(interp, Qel_GetStringFromObj(objv[i], nullptr), nullptr,
                          QEL_ERROR_MESSAGE | QEL_SPLIT_NAME) != QEL_OK) {
            return QEL_ERROR;
        }
    }
    return QEL_OK;
}

// With a name alone this is a plain read, so a failed read is an error here, unlike in lappend,
// which creates the variable.
int Qel_AppendObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 2) {
        Qel_WrongNumArgs(interp, 1, objv, "varName ?value value ...?");
        return QEL_ERROR;
    }
    Qel_Obj *value;
    if (objc == 2) {
        value = Qel_ObjGetVar2(interp, objv[1], nullptr, QEL_ERROR_MESSAGE | QEL_SPLIT_NAME);
        if (value == nullptr) {
            return QEL_ERROR;
        }
    } else {
        /* One write per value, so that write traces see each piece. */
        value = QelAppendToVar(interp, objv[1], objc - 2, objv + 2);
        if (value == nullptr) {
            return QEL_ERROR;
        }
    }
    Qel_SetObjResult(interp, value);
    return QEL_OK;
}

// There are three paths: a name alone reads or creates the variable, QelLappendToVar gets the
// first try at appending, and the code below it does a general read, append and write when that
// helper declines.
int Qel_LappendObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 2) {
        Qel_WrongNumArgs(interp, 1, objv, "varName ?value value ...?");
        return QEL_ERROR;
    }
    constexpr int kFlags = QEL_ERROR_MESSAGE | QEL_SPLIT_NAME;
    Qel_Obj *result;
    if (objc == 2) {
        // The read is made without QEL_ERROR_MESSAGE because its failure is not final: the
        // variable is then written with an empty value, and only a failure of that write is
        // reported.
        result = Qel_ObjGetVar2(interp, objv[1], nullptr, QEL_SPLIT_NAME);
        if (result == nullptr) {
            result = Qel_ObjSetVar2(interp, objv[1], nullptr, Qel_NewObj(), kFlags);
            if (result == nullptr) {
                return QEL_ERROR;
            }
        }
        Qel_SetObjResult(interp, result);
        return QEL_OK;
    }

    // QEL_CONTINUE means the helper did not do the work and the general path must run. Any other
    // code is the final outcome, and result is used only when it is QEL_OK.
    int code = QelLappendToVar(interp, objv[1], objc - 2, objv + 2, &result);
    if (code != QEL_CONTINUE) {
        if (code == QEL_OK) {
            Qel_SetObjResult(interp, result);
        }
        return code;
    }

    /*
     * Append to the variable's own value when nothing else holds it, so
     * that building a list element by element costs linear time; a shared
     * value is copied first.
     */
    Qel_Obj *list = Qel_ObjGetVar2(interp, objv[1], nullptr, QEL_SPLIT_NAME);
    // A failed read starts an empty list, so appending to a missing variable creates it. Both this
    // object and the duplicate below start without a reference, which the error path relies on.
    if (list == nullptr) {
        list = Qel_NewObj();
    } else if (Qel_IsShared(list)) {
        list = Qel_DuplicateObj(list);
    }
    int count;
    // Replacing zero elements at position count is an append. With three elements and "lappend v x
    // y", objc is 4, so two objects go in at index 3 and the list ends with five. A value that
    // cannot be read as a list fails in the length call, before anything is changed.
    if (Qel_ListObjLength(interp, list, &count) != QEL_OK ||
        Qel_ListObjReplace(interp, list, count, 0, objc - 2, objv + 2) != QEL_OK) {
        // A count of zero means the list is the new or duplicated object that nothing holds, and
        // taking and dropping one reference frees it. The variable's own value has a reference
        // already and must not be released here.
        if (list->refs == 0) {
            Qel_IncrRefCount(list);
            QelDecrRefCount(list);
        }
        return QEL_ERROR;
    }

    /*
     * Hold the list across the write: a refused write (a trace error, a
     * read-only link) may or may not have stored it, and the reference
     * released here frees it exactly when nothing kept it.
     */
    Qel_IncrRefCount(list);
    result = Qel_ObjSetVar2(interp, objv[1], nullptr, list, kFlags);
    if (result != nullptr) {
        Qel_SetObjResult(interp, result);
    }
    QelDecrRefCount(list);
    return result != nullptr ? QEL_OK : QEL_ERROR;
}

/* ------------------------------------------------------------------------
 * array
 */

namespace {

/* The array a name refers to, or null when it is not a (defined) array. */
Var *FindArray(Qel_Interp *interp, Qel_Obj *name) {
    Var *arrayOfVar;
    // The lookup creates nothing and asks for no message, so each caller decides what null means:
    // the search options report an error, while exists, get, names and size treat it as no array
    // or an empty one.
    Var *var = QelLookupVar(interp, Qel_GetStringFromObj(name, nullptr), nullptr, 0, nullptr, false,
                            false, &arrayOfVar);
    if (var == nullptr || !VarIsArray(var) || VarIsUndefined(var)) {
        return nullptr;
    }
    return var;
}

void NotArrayError(Qel_Interp *interp, Qel_Obj *name) {
    Qel_AppendResult(interp, "\"", Qel_GetStringFromObj(name, nullptr), "\" isn't an array",
                     nullptr);
}

// The values in an array's element table are Var records, and an entry may hold an undefined one,
// so callers test VarIsUndefined before they count or return it.
inline Var *ElementOf(Qel_HashEntry *e) { return static_cast<Var *>(Qel_GetHashValue(e)); }

/*
 * Finds the search an identifier "s-N-arrayName" names.  Leaves the
 * message and returns null when it is malformed, for another array or
 * not (or no longer) among the array's searches.
 */
ArraySearch *ParseSearchId(Qel_Interp *interp, Var *array, const char *arrayName,
                           const char *id) {
    const char *end = nullptr;
    long number = 0;
    // A digit is required right after "s-" because strtol would also accept blanks or a sign. For
    // "s-12-a" it reads 12 and stops at the second dash, so end + 1 is "a"; "s-12" has no second
    // dash and is rejected as illegal.
    if (id[0] == 's' && id[1] == '-' && id[2] >= '0' && id[2] <= '9') {
        char *stop;
        errno = 0;
        number = std::strtol(id + 2, &stop, 10);
        if (*stop == '-') {
            end = stop;
        }
        if (errno == ERANGE) {
            // Identifiers are given out from 1 upwards, so -1 cannot equal one, and an
            // out-of-range number ends in the "couldn't find search" message instead of matching
            // the clamped value.
            number = -1; /* matches no search */
        }
    }
    if (end == nullptr) {
        Qel_AppendResult(interp, "illegal search identifier \"", id, "\"", nullptr);
        return nullptr;
    }
    if (std::strcmp(end + 1, arrayName) != 0) {
        Qel_AppendResult(interp, "search identifier \"", id, "\" isn't for variable \"", arrayName,
                         "\"", nullptr);
        return nullptr;
    }
    // The text of the identifier is only a claim; the search must still be on this array's list.
    // After donesearch the same identifier is therefore refused.
    for (ArraySearch *s = array->searches; s != nullptr; s = s->next) {
        if (s->id == number) {
            return s;
        }
    }
    Qel_AppendResult(interp, "couldn't find search \"", id, "\"", nullptr);
    return nullptr;
}

/* The next entry of a search that holds a defined element, or null. */
Qel_HashEntry *NextDefinedEntry(ArraySearch *s, bool consume) {
    for (;;) {
        // nextEntry is a one-place buffer in front of the hash walk. It holds the first entry put
        // there by startsearch or one that anymore looked at without consuming, and it must be
        // used before the walk moves on.
        Qel_HashEntry *e = s->nextEntry;
        if (e == nullptr) {
            e = Qel_NextHashEntry(&s->search);
            if (e == nullptr) {
                return nullptr;
            }
        }
        // The buffer is emptied before the test, so an undefined entry is dropped and the loop
        // goes on to the next one.
        s->nextEntry = nullptr;
        if (!VarIsUndefined(ElementOf(e))) {
            if (!consume) {
                // A look without consuming puts the entry back, so repeated anymore calls do not
                // advance and the next nextelement returns the very element that anymore saw.
                s->nextEntry = e;
            }
            return e;
        }
    }
}

/* Array set with an empty list: make the variable an empty array. */
int MakeEmptyArray(Qel_Interp *interp, Qel_Obj *nameObj) {
    const char *name = Qel_GetStringFromObj(nameObj, nullptr);
    Var *arrayOfVar;
    Var *var = QelLookupVar(interp, name, nullptr, QEL_ERROR_MESSAGE, "array set", true, false,
                            &arrayOfVar);
    if (var == nullptr) {
        return QEL_ERROR;
    }
    // An existing array is left as it is with all its elements: setting an empty list adds nothing
    // and clears nothing.
    if (VarIsArray(var) && !VarIsUndefined(var)) {
        return QEL_OK;
    }
    // What remains must be an undefined variable that is not itself an element. A defined scalar
    // is refused rather than overwritten, and an element cannot become an array.
    if ((var->flags & VAR_ARRAY_ELEMENT) || !VarIsUndefined(var)) {
        QelVarErrMsg(interp, name, nullptr, "array set", "variable isn't array");
        return QEL_ERROR;
    }
    if ((var->flags & VAR_IN_HASHTABLE) && var->entry == nullptr) {
        /* Reached through a link into a namespace that is gone. */
        QelVarErrMsg(interp, name, nullptr, "array set",
                     "upvar refers to variable in deleted namespace");
        return QEL_ERROR;
    }
    VarSetArray(var);
    VarSetDefined(var);
    var->value.table = QelNewElementTable();
    return QEL_OK;
}

/* The defined elements whose names match the pattern (all when null). */
std::vector<Qel_HashEntry *> MatchingElements(Var *array, const char *pattern) {
    // The result holds pointers to live table entries, not copies of the names. They are good only
    // until the table changes, so callers must turn them into name objects before running anything
    // that could set or unset elements.
    std::vector<Qel_HashEntry *> found;
    Qel_HashSearch search;
    Qel_HashTable *table = array->value.table;
    for (Qel_HashEntry *e = Qel_FirstHashEntry(table, &search); e != nullptr;
         e = Qel_NextHashEntry(&search)) {
        if (VarIsUndefined(ElementOf(e))) {
            continue;
        }
        if (pattern != nullptr && !Qel_StringMatch(Qel_GetHashKey(table, e), pattern)) {
            continue;
        }
        found.push_back(e);
    }
    return found;
}

// The values are indexes into kArrayOptions, since Qel_GetIndexFromObj stores the position it
// matched and the switch compares that with these names. Both lists must keep the same order:
// "nextelement" is at index 5 and ARRAY_NEXTELEMENT is 5.
enum ArrayOption {
    ARRAY_ANYMORE,
    ARRAY_DONESEARCH,
    ARRAY_EXISTS,
    ARRAY_GET,
    ARRAY_NAMES,
    ARRAY_NEXTELEMENT,
    ARRAY_SET,
    ARRAY_SIZE,
    ARRAY_STARTSEARCH,
};

constexpr const char *kArrayOptions[] = {"anymore", "donesearch", "exists",  "get",
                                         "names",   "nextelement", "set",    "size",
                                         "startsearch", nullptr};

}  // namespace

// Option and array are resolved before the switch, and array may be null there. Each case checks
// its own argument count first and only then decides whether a missing array is an error.
int Qel_ArrayObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 3) {
        Qel_WrongNumArgs(interp, 1, objv, "option arrayName ?arg ...?");
        return QEL_ERROR;
    }
    int option;
    if (Qel_GetIndexFromObj(interp, objv[1], kArrayOptions, "option", 0, &option) != QEL_OK) {
        return QEL_ERROR;
    }
    Qel_Obj *nameObj = objv[2];
    const char *arrayName = Qel_GetStringFromObj(nameObj, nullptr);
    Var *array = FindArray(interp, nameObj);

    switch (option) {
    case ARRAY_ANYMORE:
    case ARRAY_DONESEARCH:
    case ARRAY_NEXTELEMENT: {
        if (objc != 4) {
            Qel_WrongNumArgs(interp, 2, objv, "arrayName searchId");
            return QEL_ERROR;
        }
        if (array == nullptr) {
            NotArrayError(interp, nameObj);
            return QEL_ERROR;
        }
        ArraySearch *s = ParseSearchId(interp, array, arrayName,
                                       Qel_GetStringFromObj(objv[3], nullptr));
        if (s == nullptr) {
            return QEL_ERROR;
        }
        if (option == ARRAY_ANYMORE) {
            Qel_SetObjResult(interp, Qel_NewIntObj(NextDefinedEntry(s, false) != nullptr));
        } else if (option == ARRAY_NEXTELEMENT) {
            // At the end of the search nothing is stored in the result and the command still
            // succeeds. An element whose name is empty gives the same answer, so scripts tell the
            // two apart with anymore.
            Qel_HashEntry *e = NextDefinedEntry(s, true);
            if (e != nullptr) {
                Qel_SetObjResult(interp, Qel_NewStringObj(
                                             Qel_GetHashKey(array->value.table, e), -1));
            }
        } else {
            // The walk keeps the address of the pointer that leads to s, so the head and the
            // middle of the list are unlinked in the same way. It needs no null test because
            // ParseSearchId has just found s on this list.
            ArraySearch **link = &array->searches;
            while (*link != s) {
                link = &(*link)->next;
            }
            *link = s->next;
            Qel_Free(reinterpret_cast<char *>(s));
        }
        return QEL_OK;
    }
    case ARRAY_EXISTS:
        if (objc != 3) {
            Qel_WrongNumArgs(interp, 2, objv, "arrayName");
            return QEL_ERROR;
        }
        Qel_SetObjResult(interp, Qel_NewIntObj(array != nullptr));
        return QEL_OK;
    case ARRAY_GET: {
        if (objc != 3 && objc != 4) {
            Qel_WrongNumArgs(interp, 2, objv, "arrayName ?pattern?");
            return QEL_ERROR;
        }
        if (array == nullptr) {
            return QEL_OK;
        }
        const char *pattern = objc == 4 ? Qel_GetStringFromObj(objv[3], nullptr) : nullptr;

        /*
         * Take the names first and read the values afterwards: read
         * traces may unset or add elements, which frees or moves the
         * table entries a walk would still need.
         */
        std::vector<Qel_HashEntry *> entries = MatchingElements(array, pattern);
        std::vector<Qel_Obj *> names;
        names.reserve(entries.size());
        for (Qel_HashEntry *e : entries) {
            Qel_Obj *n = Qel_NewStringObj(Qel_GetHashKey(array->value.table, e), -1);
            // Each name needs a reference of its own because it outlives the table entry and is
            // used both as an index for the read and as an element of the result.
            Qel_IncrRefCount(n);
            names.push_back(n);
        }
        Qel_Obj *result = Qel_NewObj();
        Qel_IncrRefCount(result);
        int code = QEL_OK;
        for (Qel_Obj *n : names) {
            // Every value is read through the variable layer by name, so read traces run. If one
            // of them unsets an element whose turn has not come, that later read fails and the
            // whole command returns the error, dropping the partial list.
            Qel_Obj *value = Qel_ObjGetVar2(interp, nameObj, n, QEL_ERROR_MESSAGE);
            if (value == nullptr) {
                code = QEL_ERROR;
                break;
            }
            Qel_ListObjAppendElement(nullptr, result, n);
            Qel_ListObjAppendElement(nullptr, result, value);
        }
        for (Qel_Obj *n : names) {
            QelDecrRefCount(n);
        }
        if (code == QEL_OK) {
            Qel_SetObjResult(interp, result);
        }
        QelDecrRefCount(result);
        return code;
    }
    case ARRAY_NAMES: {
        if (objc != 3 && objc != 4) {
            Qel_WrongNumArgs(interp, 2, objv, "arrayName ?pattern?");
            return QEL_ERROR;
        }
        if (array == nullptr) {
            return QEL_OK;
        }
        const char *pattern = objc == 4 ? Qel_GetStringFromObj(objv[3], nullptr) : nullptr;
        std::vector<Qel_HashEntry *> entries = MatchingElements(array, pattern);
        std::vector<Qel_Obj *> names;
        names.reserve(entries.size());
        for (Qel_HashEntry *e : entries) {
            // The names can go straight into the new list without references of their own: no
            // variable is read here, so no trace runs between collecting the entries and using
            // them.
            names.push_back(Qel_NewStringObj(Qel_GetHashKey(array->value.table, e), -1));
        }
        Qel_SetObjResult(interp, Qel_NewListObj(static_cast<int>(names.size()), names.data()));
        return QEL_OK;
    }
    case ARRAY_SET: {
        if (objc != 4) {
            Qel_WrongNumArgs(interp, 2, objv, "arrayName list");
            return QEL_ERROR;
        }
        int count;
        Qel_Obj **elements;
        // elements points into storage of the list value, not to a copy, which is why the pairs
        // are copied and held before the first write.
        if (Qel_ListObjGetElements(interp, objv[3], &count, &elements) != QEL_OK) {
            return QEL_ERROR;
        }
        if (count & 1) {
            Qel_AppendResult(interp, "list must have an even number of elements", nullptr);
            return QEL_ERROR;
        }
        if (count == 0) {
            return MakeEmptyArray(interp, nameObj);
        }
        /* Hold the pairs: a trace could change the list value meanwhile. */
        std::vector<Qel_Obj *> pairs(elements, elements + count);
        for (Qel_Obj *v : pairs) {
            Qel_IncrRefCount(v);
        }
        int code = QEL_OK;
        // Pairs are written from left to right, so for "a 1 b 2 a 3" element a ends as 3. A failed
        // write stops the loop, and the pairs before it stay set. The first write is also what
        // creates the array when there was none.
        for (int i = 0; i < count; i += 2) {
            if (Qel_ObjSetVar2(interp, nameObj, pairs[i], pairs[i + 1], QEL_ERROR_MESSAGE) ==
                nullptr) {
                code = QEL_ERROR;
                break;
            }
        }
        for (Qel_Obj *v : pairs) {
            QelDecrRefCount(v);
        }
        if (code == QEL_OK) {
            Qel_ResetResult(interp);
        }
        return code;
    }
    case ARRAY_SIZE: {
        if (objc != 3) {
            Qel_WrongNumArgs(interp, 2, objv, "arrayName");
            return QEL_ERROR;
        }
        int size = 0;
        if (array != nullptr) {
            Qel_HashSearch search;
            for (Qel_HashEntry *e = Qel_FirstHashEntry(array->value.table, &search); e != nullptr;
                 e = Qel_NextHashEntry(&search)) {
                // Undefined elements can still have entries in the table, so the defined ones are
                // counted one by one instead of taking the number of entries.
                if (!VarIsUndefined(ElementOf(e))) {
                    ++size;
                }
            }
        }
        Qel_SetObjResult(interp, Qel_NewIntObj(size));
        return QEL_OK;
    }
    case ARRAY_STARTSEARCH: {
        if (objc != 3) {
            Qel_WrongNumArgs(interp, 2, objv, "arrayName");
            return QEL_ERROR;
        }
        if (array == nullptr) {
            NotArrayError(interp, nameObj);
            return QEL_ERROR;
        }
        auto *s = reinterpret_cast<ArraySearch *>(Qel_Alloc(sizeof(ArraySearch)));
        // New searches go on the front of the list, so the head has the highest live number and
        // one more is unique. With 3, 2 and 1 open the next is 4; if 3 is ended first, the next is
        // 3 again, and with none open it starts at 1.
        s->id = array->searches != nullptr ? array->searches->id + 1 : 1;
        s->array = array;
        // Getting the first entry also sets up s->search, which NextDefinedEntry later continues.
        // The entry goes into nextEntry, undefined or not, since it would otherwise be skipped.
        s->nextEntry = Qel_FirstHashEntry(array->value.table, &s->search);
        s->next = array->searches;
        array->searches = s;
        char number[16];
        QelFormatInt(number, s->id);
        Qel_AppendResult(interp, "s-", number, "-", arrayName, nullptr);
        return QEL_OK;
    }
    }
    return QEL_OK;
}

/* ------------------------------------------------------------------------
 * global, variable, upvar
 */

namespace {

/*
 * The simple name after the last "::" of a qualified name; a run of more
 * than two colons belongs to the separator.  Japanese characters are
 * stepped over whole.
 */
const char *NameTail(const char *name) {
    // With no "::" the whole name is the tail. For "a:::b" the inner loop eats all three colons
    // and the tail is "b"; a name that ends in "::" has an empty tail.
    const char *tail = name;
    const char *stop = name + std::strlen(name);
    for (const char *p = name; p < stop;) {
        if (QelIsKanjiStart(static_cast<unsigned char>(*p))) {
            p += QelUnitLength(p, stop);
        } else if (p[0] == ':' && p[1] == ':') {
            while (*p == ':') {
                ++p;
            }
            tail = p;
        } else {
            ++p;
        }
    }
    return tail;
}

// Having no variable frame and having a frame that is not a procedure's both answer false; only in
// a procedure frame do global and variable make local links.
inline bool InProcFrame(Qel_Interp *interp) {
    CallFrame *frame = AsInterp(interp)->varFrame;
    return frame != nullptr && frame->isProcFrame;
}

}  // namespace

int Qel_GlobalObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 2) {
        Qel_WrongNumArgs(interp, 1, objv, "varName ?varName ...?");
        return QEL_ERROR;
    }
    // Outside a procedure the command succeeds and does nothing, not even looking at the names.
    if (!InProcFrame(interp)) {
        return QEL_OK;
    }
    for (int i = 1; i < objc; ++i) {
        const char *name = Qel_GetStringFromObj(objv[i], nullptr);
        // The full name is looked up in the global scope but linked under its tail, so "global
        // ::a::b" gives the procedure a local b.
        if (QelMakeUpvar(interp, nullptr, name, nullptr, QEL_GLOBAL_SCOPE, NameTail(name), 0) !=
            QEL_OK) {
            return QEL_ERROR;
        }
    }
    return QEL_OK;
}

// Arguments are taken as name and value pairs, and the last value may be missing. For "variable a
// 1 b", objc is 4: a is declared and set to 1, then at i = 3 there is no objv[4], so b is declared
// without a value.
int Qel_VariableObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    constexpr int kFlags = QEL_NAMESPACE_SCOPE | QEL_ERROR_MESSAGE;
    for (int i = 1; i < objc; i += 2) {
        const char *name = Qel_GetStringFromObj(objv[i], nullptr);
        Var *arrayOfVar;
        Var *var = QelLookupVar(interp, name, nullptr, kFlags, "define", true, false, &arrayOfVar);
        if (var == nullptr) {
            return QEL_ERROR;
        }
        /* (A name linked to an array element declares nothing: elements
         * belong to their array.) */
        if (!(var->flags & (VAR_NAMESPACE_VAR | VAR_ARRAY_ELEMENT))) {
            // The mark and its reference go together and are taken once: a repeated declaration
            // finds the flag set and does not raise the count again.
            var->flags |= VAR_NAMESPACE_VAR;
            var->refCount++;
        }
        if (i + 1 < objc &&
            Qel_ObjSetVar2(interp, objv[i], nullptr, objv[i + 1], kFlags) == nullptr) {
            return QEL_ERROR;
        }
        // The link is made after the value is stored, so a failed write leaves no new local link
        // for that name. In a namespace body outside a procedure no link is made.
        if (InProcFrame(interp) &&
            QelMakeUpvar(interp, nullptr, name, nullptr, QEL_NAMESPACE_SCOPE, NameTail(name), 0) !=
                QEL_OK) {
            return QEL_ERROR;
        }
    }
    return QEL_OK;
}

int Qel_UpvarObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    constexpr const char *kUsage = "?level? otherVar localVar ?otherVar localVar ...?";
    if (objc < 3) {
        Qel_WrongNumArgs(interp, 1, objv, kUsage);
        return QEL_ERROR;
    }
    CallFrame *frame;
    int consumed = QelGetFrame(interp, Qel_GetStringFromObj(objv[1], nullptr), &frame);
    if (consumed == -1) {
        return QEL_ERROR;
    }
    // QelGetFrame reports how many words the level took. "upvar 1 a b" has objc 4 and first 2,
    // leaving one pair; "upvar a b" has first 1 and also one pair. "upvar 1 a" leaves a single
    // word and gets the usage message.
    int first = 1 + consumed;
    if ((objc - first) % 2 != 0) {
        Qel_WrongNumArgs(interp, 1, objv, kUsage);
        return QEL_ERROR;
    }
    for (int i = first; i < objc; i += 2) {
        if (QelMakeUpvar(interp, frame, Qel_GetStringFromObj(objv[i], nullptr), nullptr,
                         QEL_SPLIT_NAME, Qel_GetStringFromObj(objv[i + 1], nullptr),
                         0) != QEL_OK) {
            return QEL_ERROR;
        }
    }
    return QEL_OK;
}

/* ------------------------------------------------------------------------
 * trace
 */

namespace {

/*
 * A trace made by "trace variable".  The record is freed through
 * Qel_EventuallyFree: the trace's own script may delete the trace while
 * it runs.
 */
struct ScriptTrace {
    // This holds only what the script asked for. The trace is registered with QEL_UNSETS added,
    // but that extra bit is kept out of here so that vinfo and vdelete see the original
    // operations.
    int flags;       /* The operations asked for: QEL_READS, ... */
    int deleted;     /* Removed from its variable; freed when released. */
    // ScriptTraceProc returns this pointer to its caller, so the text must stay until the next
    // call of the trace or the release of the record.
    char *errorText; /* Error of the last call, owned, or null. */
    size_t length;   /* Bytes of the command. */
    // The record is allocated with the command's length added to its size, and this one declared
    // byte leaves room for the NUL.
    char command[1]; /* The command, NUL-terminated. */
};

void FreeScriptTrace(char *block) {
    auto *t = reinterpret_cast<ScriptTrace *>(block);
    Qel_Free(t->errorText);
    Qel_Free(block);
}

// The flag is set before the release is requested, since the record may be freed by that call.
// ScriptTraceProc tests the flag so that a record its own script removed is not given up twice.
void DeleteScriptTrace(ScriptTrace *t) {
    t->deleted = 1;
    Qel_EventuallyFree(t, FreeScriptTrace);
}

/*
 * The error of a trace that deleted itself while it ran: the record can
 * no longer hold it, and the caller copies it into its message at once.
 */
std::string lastOrphanError;

char *ScriptTraceProc(Qel_ClientData data, Qel_Interp *interp, const char *name1,
                      const char *name2, int flags) {
    auto *t = static_cast<ScriptTrace *>(data);
    char *result = nullptr;
    Qel_Free(t->errorText);
    t->errorText = nullptr;

    // The trace is also called for unsets the script never asked for, and then only the clean-up
    // at the end runs. No script is evaluated while the interpreter is being destroyed.
    if ((t->flags & flags) && !(flags & QEL_INTERP_DYING)) {
        Qel_DString command;
        Qel_DStringInit(&command);
        // The three arguments are appended to the command as given. For command "cb", a write to
        // a(i) gives "cb a i w"; a scalar gets an empty element in place of the index, so the
        // script still receives three.
        Qel_DStringAppend(&command, t->command, static_cast<int>(t->length));
        Qel_DStringAppendElement(&command, name1);
        Qel_DStringAppendElement(&command, name2 != nullptr ? name2 : "");
        Qel_DStringAppend(&command,
                          (flags & QEL_READS) ? " r" : (flags & QEL_WRITES) ? " w" : " u", 2);

        /* The script must not disturb the result or an error in progress. */
        Interp *iPtr = AsInterp(interp);
        constexpr int kErrorBits = ERR_IN_PROGRESS | ERR_ALREADY_LOGGED | ERROR_CODE_SET;
        int savedBits = iPtr->statusFlags & kErrorBits;
        Qel_Obj *saved = Qel_GetObjResult(interp);
        // The saved result needs its own reference because the reset that follows makes the
        // interpreter let go of it.
        Qel_IncrRefCount(saved);
        Qel_ResetResult(interp);

        // The script may run "trace vdelete" on this very trace, and the code below still reads
        // t->deleted. The record stays until the matching Qel_Release, which must be the last use
        // of t.
        Qel_Preserve(t);
        int code = Qel_Eval(interp, Qel_DStringValue(&command));
        if (code != QEL_OK) {
            if (t->deleted) {
                lastOrphanError = Qel_GetStringResult(interp);
                result = lastOrphanError.data();
            } else {
                /* A nested call of this same trace may have left one. */
                Qel_Free(t->errorText);
                t->errorText = QelStrDup(Qel_GetStringResult(interp));
                result = t->errorText;
            }
            // The error text has been copied by now; resetting earlier would lose it.
            Qel_ResetResult(interp);
        }
        Qel_DStringFree(&command);
        Qel_SetObjResult(interp, saved);
        QelDecrRefCount(saved);
        // Only the three error bits return to their earlier state; other status bits keep what the
        // script left in them. This comes after the calls that change the result, so it has the
        // last word on these bits.
        iPtr->statusFlags = (iPtr->statusFlags & ~kErrorBits) | savedBits;
        if ((flags & QEL_TRACE_REMOVED) && !t->deleted) {
            // The record is about to be given up along with the errorText that result points to,
            // so the message moves to the static string first. The comparison avoids assigning the
            // string from its own buffer.
            if (result != nullptr && result != lastOrphanError.data()) {
                lastOrphanError = result;
                result = lastOrphanError.data();
            }
            DeleteScriptTrace(t);
        }
        Qel_Release(t);
        return result;
    }
    if ((flags & QEL_TRACE_REMOVED) && !t->deleted) {
        DeleteScriptTrace(t);
    }
    return result;
}

/* Reads "rwu" letters; leaves the message and returns 0 when bad. */
int ParseOps(Qel_Interp *interp, const char *ops) {
    int flags = 0;
    for (const char *p = ops; *p != '\0'; ++p) {
        switch (*p) {
        case 'r': flags |= QEL_READS; break;
        case 'w': flags |= QEL_WRITES; break;
        case 'u': flags |= QEL_UNSETS; break;
        default: flags = 0; goto done;
        }
    }
done:
    if (flags == 0) {
        Qel_AppendResult(interp, "bad operations \"", ops, "\": should be one or more of rwu",
                         nullptr);
    }
    return flags;
}

int WrongTraceArgs(Qel_Interp *interp, const char *command, const char *usage) {
    Qel_AppendResult(interp, "wrong # args: should be \"", command, usage, "\"", nullptr);
    return QEL_ERROR;
}

}  // namespace

int Qel_TraceCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    if (argc < 2) {
        Qel_AppendResult(interp, "too few args: should be \"", argv[0],
                         " option [arg arg ...]\"", nullptr);
        return QEL_ERROR;
    }
    const char *option = argv[1];
    char c = option[1];
    size_t length = std::strlen(option);
    // All three options begin with "v", so the second letter picks the candidate and the
    // comparison over the typed length accepts abbreviations: "va" is enough, while "vax" is a bad
    // option.
    if (c == 'a' && length >= 2 && std::strncmp(option, "variable", length) == 0) {
        if (argc != 5) {
            return WrongTraceArgs(interp, argv[0], " variable name ops command");
        }
        int flags = ParseOps(interp, argv[3]);
        if (flags == 0) {
            return QEL_ERROR;
        }
        size_t cmdLength = std::strlen(argv[4]);
        auto *t = reinterpret_cast<ScriptTrace *>(
            Qel_Alloc(static_cast<unsigned>(sizeof(ScriptTrace) + cmdLength)));
        t->flags = flags;
        t->deleted = 0;
        t->errorText = nullptr;
        t->length = cmdLength;
        std::memcpy(t->command, argv[4], cmdLength + 1);
        /* The unset bit is always asked for, so that the record is freed. */
        if (Qel_TraceVar(interp, argv[2], flags | QEL_UNSETS, ScriptTraceProc, t) != QEL_OK) {
            // The trace was not set, so the record is freed directly instead of through
            // DeleteScriptTrace.
            Qel_Free(reinterpret_cast<char *>(t));
            return QEL_ERROR;
        }
        return QEL_OK;
    }
    if (c == 'd' && length >= 2 && std::strncmp(option, "vdelete", length) == 0) {
        if (argc != 5) {
            return WrongTraceArgs(interp, argv[0], " vdelete name ops command");
        }
        int flags = ParseOps(interp, argv[3]);
        if (flags == 0) {
            return QEL_ERROR;
        }
        size_t cmdLength = std::strlen(argv[4]);
        Qel_ClientData data = nullptr;
        // Each call passes the previous record and gets the next one, starting from null, so only
        // traces made with ScriptTraceProc are visited.
        while ((data = Qel_VarTraceInfo(interp, argv[2], 0, ScriptTraceProc, data)) != nullptr) {
            auto *t = static_cast<ScriptTrace *>(data);
            // The operations must match exactly as a set: "wr" removes a trace made with "rw", but
            // "r" does not.
            if (t->length == cmdLength && t->flags == flags &&
                std::memcmp(t->command, argv[4], cmdLength) == 0) {
                // The mask has to be the one used at registration, hence the added QEL_UNSETS. The
                // trace leaves the variable before its record is given up, so the variable never
                // refers to a freed record.
                Qel_UntraceVar(interp, argv[2], flags | QEL_UNSETS, ScriptTraceProc, t);
                DeleteScriptTrace(t);
                // One call removes one trace, even if several are identical, and the loop must not
                // go on with t as its cursor once it is deleted. When nothing matches, the command
                // still succeeds.
                break;
            }
        }
        return QEL_OK;
    }
    if (c == 'i' && length >= 2 && std::strncmp(option, "vinfo", length) == 0) {
        if (argc != 3) {
            return WrongTraceArgs(interp, argv[0], " vinfo name");
        }
        Qel_DString list;
        Qel_DStringInit(&list);
        Qel_ClientData data = nullptr;
        while ((data = Qel_VarTraceInfo(interp, argv[2], 0, ScriptTraceProc, data)) != nullptr) {
            auto *t = static_cast<ScriptTrace *>(data);
            // Three letters and the NUL fill the buffer exactly. They come out in the order r, w,
            // u whatever order the script used, so a trace made with "wr" and command "cb" is
            // listed as "rw cb".
            char ops[4];
            char *p = ops;
            if (t->flags & QEL_READS) *p++ = 'r';
            if (t->flags & QEL_WRITES) *p++ = 'w';
            if (t->flags & QEL_UNSETS) *p++ = 'u';
            *p = '\0';
            Qel_DStringStartSublist(&list);
            Qel_DStringAppendElement(&list, ops);
            Qel_DStringAppendElement(&list, t->command);
            Qel_DStringEndSublist(&list);
        }
        Qel_DStringResult(interp, &list);
        return QEL_OK;
    }
    Qel_AppendResult(interp, "bad option \"", option,
                     "\": should be variable, vdelete, or vinfo", nullptr);
    return QEL_ERROR;
}
