/*
 * qelListCmds.cc --
 *
 *	The commands that build, take apart, search and sort lists: list,
 *	llength, lindex, lrange, linsert, lreplace, lsearch, lsort, concat,
 *	join and split.  They work on list values and on bytes: Japanese
 *	characters get no special treatment here (the k-commands give it).
 *	lsort is a stable merge sort over a linked list of the elements,
 *	whose order of merging is visible through comparisons that are not
 *	transitive, so it is kept exactly as it is.
 */

#include "qelInt.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

/* The elements of a list value, or an error left in the result. */
inline int GetElements(Qel_Interp *interp, Qel_Obj *list, int *countOut, Qel_Obj ***arrayOut) {
    return Qel_ListObjGetElements(interp, list, countOut, arrayOut);
}

/* Releases a value that nothing holds (one made by this command). */
inline void DropIfUnused(Qel_Obj *v) {
    // A value with no references is released only by a count falling to zero, so it is raised to
    // one and dropped. A value somebody holds is left alone, which lets callers pass either their
    // own duplicate or the original argument.
    if (v->refs == 0) {
        Qel_IncrRefCount(v);
        QelDecrRefCount(v);
    }
}

}  // namespace

int Qel_ListObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc > 1) {
        Qel_SetObjResult(interp, Qel_NewListObj(objc - 1, objv + 1));
    }
    return QEL_OK;
}

int Qel_LlengthObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 2) {
        Qel_WrongNumArgs(interp, 1, objv, "list");
        return QEL_ERROR;
    }
    int count;
    if (Qel_ListObjLength(interp, objv[1], &count) != QEL_OK) {
        return QEL_ERROR;
    }
    Qel_SetObjResult(interp, Qel_NewIntObj(count));
    return QEL_OK;
}

int Qel_LindexObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 3) {
        Qel_WrongNumArgs(interp, 1, objv, "list index");
        return QEL_ERROR;
    }
    int count, index;
    Qel_Obj **elements;
    // The third argument of the index reader is the position "end" stands for: 3 in a list of four
    // elements.
    if (GetElements(interp, objv[1], &count, &elements) != QEL_OK ||
        QelGetIntForIndex(interp, objv[2], count - 1, &index) != QEL_OK) {
        return QEL_ERROR;
    }
    /* Reading the index may have converted the list when both are one value. */
    if (objv[2] == objv[1] && GetElements(interp, objv[1], &count, &elements) != QEL_OK) {
        return QEL_ERROR;
    }
    // An index outside the list is no error: the command succeeds and sets no result.
    if (index >= 0 && index < count) {
        Qel_SetObjResult(interp, elements[index]);
    }
    return QEL_OK;
}

int Qel_LrangeObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 4) {
        Qel_WrongNumArgs(interp, 1, objv, "list first last");
        return QEL_ERROR;
    }
    int count, first, last;
    Qel_Obj **elements;
    // The element array is fetched last on purpose. Should an index argument be the same value as
    // the list, reading it as an index may convert the list form away and leave an earlier array
    // pointer stale.
    if (Qel_ListObjLength(interp, objv[1], &count) != QEL_OK ||
        QelGetIntForIndex(interp, objv[2], count - 1, &first) != QEL_OK ||
        QelGetIntForIndex(interp, objv[3], count - 1, &last) != QEL_OK ||
        GetElements(interp, objv[1], &count, &elements) != QEL_OK) {
        return QEL_ERROR;
    }
    if (first < 0) {
        first = 0;
    }
    if (last >= count) {
        last = count - 1;
    }
    // With five elements, a range of -2 to 9 has become 0 to 4 and yields all five; a range of 3
    // to 1 selects nothing and sets no result.
    if (first <= last) {
        Qel_SetObjResult(interp, Qel_NewListObj(last - first + 1, elements + first));
    }
    return QEL_OK;
}

int Qel_LinsertObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 4) {
        Qel_WrongNumArgs(interp, 1, objv, "list index element ?element ...?");
        return QEL_ERROR;
    }
    int index;
    // INT_MAX stands for "end" here, so that "end" means after the last element and not before it.
    // The other list commands pass count - 1.
    if (QelGetIntForIndex(interp, objv[2], INT_MAX, &index) != QEL_OK) {
        return QEL_ERROR;
    }
    Qel_Obj *list = objv[1];
    // Only an unshared value may be changed in place. A duplicate starts without references, so
    // the error path below must release it.
    if (Qel_IsShared(list)) {
        list = Qel_DuplicateObj(list);
    }
    int code;
    // A single element added at the end takes the append path; other insertions are a replacement
    // that removes zero elements.
    if (objc == 4 && index == INT_MAX) {
        code = Qel_ListObjAppendElement(interp, list, objv[3]);
    } else {
        code = Qel_ListObjReplace(interp, list, index, 0, objc - 3, objv + 3);
    }
    if (code != QEL_OK) {
        DropIfUnused(list);
        return QEL_ERROR;
    }
    Qel_SetObjResult(interp, list);
    return QEL_OK;
}

int Qel_LreplaceObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 4) {
        Qel_WrongNumArgs(interp, 1, objv, "list first last ?element element ...?");
        return QEL_ERROR;
    }
    // The same copy-if-shared rule as in linsert: from here on, each error return has to pass the
    // list to DropIfUnused.
    Qel_Obj *list = objv[1];
    if (Qel_IsShared(list)) {
        list = Qel_DuplicateObj(list);
    }
    int count, first, last;
    if (Qel_ListObjLength(interp, list, &count) != QEL_OK ||
        QelGetIntForIndex(interp, objv[2], count - 1, &first) != QEL_OK ||
        QelGetIntForIndex(interp, objv[3], count - 1, &last) != QEL_OK) {
        DropIfUnused(list);
        return QEL_ERROR;
    }
    if (first < 0) {
        first = 0;
    }
    // A first index past the last element is refused for a list that has elements: with three of
    // them, 3 is an error. An empty list accepts it, so elements can be put into an empty list at
    // any index.
    if (count > 0 && first >= count) {
        int length;
        const char *text = Qel_GetStringFromObj(objv[2], &length);
        if (std::strncmp(text, "end", static_cast<size_t>(length)) != 0) {
            DropIfUnused(list);
            Qel_ResetResult(interp);
            Qel_AppendResult(interp, "list doesn't contain element ", text, nullptr);
            return QEL_ERROR;
        }
    }
    if (last >= count) {
        last = count - 1;
    }
    // A range that runs backwards removes nothing and turns the command into an insertion before
    // first. In a list of five, 1 to 3 removes three elements, while 2 to 1 removes none.
    int removed = first <= last ? last - first + 1 : 0;
    if (Qel_ListObjReplace(interp, list, first, removed, objc - 4, objv + 4) != QEL_OK) {
        DropIfUnused(list);
        return QEL_ERROR;
    }
    Qel_SetObjResult(interp, list);
    return QEL_OK;
}

int Qel_LsearchObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    enum { EXACT, GLOB, REGEXP };
    // The position of a name here is the mode number, so the order must match the enum above.
    static constexpr const char *kModes[] = {"-exact", "-glob", "-regexp", nullptr};
    if (objc != 3 && objc != 4) {
        Qel_WrongNumArgs(interp, 1, objv, "?mode? list pattern");
        return QEL_ERROR;
    }
    int mode = GLOB;
    if (objc == 4 &&
        Qel_GetIndexFromObj(interp, objv[1], kModes, "search mode", 0, &mode) != QEL_OK) {
        return QEL_ERROR;
    }
    int count;
    Qel_Obj **elements;
    // Counting from the end finds the list and the pattern whether or not a mode was given.
    if (GetElements(interp, objv[objc - 2], &count, &elements) != QEL_OK) {
        return QEL_ERROR;
    }
    int patternLength;
    const char *pattern = Qel_GetStringFromObj(objv[objc - 1], &patternLength);
    int found = -1;
    // The loop ends at the first match, so the lowest matching index is reported, or -1 when there
    // is none.
    for (int i = 0; i < count && found < 0; ++i) {
        int length;
        const char *text = Qel_GetStringFromObj(elements[i], &length);
        bool match;
        switch (mode) {
        case EXACT:
            // The length test comes first so that memcmp stays inside both texts. This mode
            // compares NUL bytes too, whereas the other two pass on only the pointers, without
            // lengths.
            match = length == patternLength &&
                    std::memcmp(text, pattern, static_cast<size_t>(length)) == 0;
            break;
        case GLOB:
            match = Qel_StringMatch(text, pattern) != 0;
            break;
        default: {
            // Three outcomes: negative is a failure that ends the command, zero is no match,
            // positive is a match.
            int r = Qel_RegExpMatch(interp, text, pattern);
            if (r < 0) {
                return QEL_ERROR;
            }
            match = r != 0;
            break;
        }
        }
        if (match) {
            found = i;
        }
    }
    Qel_SetObjResult(interp, Qel_NewIntObj(found));
    return QEL_OK;
}

/* ------------------------------------------------------------------------
 * lsort
 */

namespace {

enum class SortMode { Ascii, Dictionary, Integer, Real, Command };

// The settings of one lsort call together with its error state. Comparisons cannot return an error
// through the merge, so they record it here and the command looks at it afterwards.
struct SortInfo {
    Qel_Interp *interp;
    SortMode mode = SortMode::Ascii;
    bool decreasing = false;
    bool haveIndex = false;
    int index = 0;                /* -2 is the last element of each sublist */
    // Reused for each comparison: cut back to commandLength, then extended with the next two
    // elements.
    Qel_DString command;          /* the -command prefix, then the two elements */
    int commandLength = 0;
    int resultCode = QEL_OK;      /* once an error happened, every answer is 0 */
};

// A node of the merge's linked list. The nodes sit in one vector owned by the command; merging
// changes only their next pointers and never moves a value.
struct SortElement {
    Qel_Obj *value;
    SortElement *next;
};

// Slot j holds a run of 2^j elements, so 30 slots take 2^30 - 1 elements before the last slot has
// to accept a longer run.
constexpr int kSortSlots = 30;

inline bool IsAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool IsAsciiUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
inline bool IsAsciiLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
// Folds ASCII letters only, whatever the locale; bytes of multibyte characters pass through
// unchanged.
inline int AsciiLower(unsigned char c) { return IsAsciiUpper(c) ? c + ('a' - 'A') : c; }

/*
 * Dictionary order: embedded decimal numbers compare by value, letters
 * without regard to case; leading zeros and case only break ties, and
 * the first tie-break found wins.
 */
int DictionaryCompare(const char *leftText, const char *rightText) {
    auto *left = reinterpret_cast<const unsigned char *>(leftText);
    auto *right = reinterpret_cast<const unsigned char *>(rightText);
    int diff = 0;
    int tieBreak = 0;
    for (;;) {
        if (IsAsciiDigit(*right) && IsAsciiDigit(*left)) {
            // Counts the left number's leading zeros minus the right's. The last digit of a run is
            // never skipped, so "000" still compares as "0". For "a01" against "a1" the count is
            // 1, which becomes the tie-break and puts "a1" first.
            int zeros = 0;
            while (*right == '0' && IsAsciiDigit(right[1])) {
                ++right;
                --zeros;
            }
            while (*left == '0' && IsAsciiDigit(left[1])) {
                ++left;
                ++zeros;
            }
            diff = 0;
            // Once zeros are gone the longer run of digits is the larger number; the first
            // differing digit matters only when both runs end together. For "x12" against "x9" the
            // digits give 1 - 9 = -8, but the left run goes on, so the answer is 1.
            for (;;) {
                if (diff == 0) {
                    diff = *left - *right;
                }
                ++right;
                ++left;
                if (!IsAsciiDigit(*right)) {
                    if (IsAsciiDigit(*left)) {
                        return 1;
                    }
                    if (diff != 0) {
                        return diff;
                    }
                    break;
                }
                if (!IsAsciiDigit(*left)) {
                    return -1;
                }
            }
            if (tieBreak == 0) {
                tieBreak = zeros;
            }
            // Both pointers already stand just past the numbers, so the loop starts over without
            // stepping.
            continue;
        }
        diff = *left - *right;
        if (diff != 0) {
            // Letters of different case are compared folded: 'B' against 'a' gives 'b' - 'a' = 1.
            // If they are the same letter, the upper case one is remembered as the smaller, to be
            // used only if nothing later decides.
            if (IsAsciiUpper(*left) && IsAsciiLower(*right)) {
                diff = AsciiLower(*left) - *right;
                if (diff != 0) {
                    return diff;
                }
                if (tieBreak == 0) {
                    tieBreak = -1;
                }
            } else if (IsAsciiUpper(*right) && IsAsciiLower(*left)) {
                diff = *left - AsciiLower(*right);
                if (diff != 0) {
                    return diff;
                }
                if (tieBreak == 0) {
                    tieBreak = 1;
                }
            } else {
                return diff;
            }
        }
        // Only equal characters, or the same letter in two cases, get here, so the end of the left
        // text is the end of the right one too.
        if (*left == '\0') {
            break;
        }
        ++left;
        ++right;
    }
    return diff != 0 ? diff : tieBreak;
}

// Compares bytes over the common length, then puts the shorter text first: "ab" before "abc". It
// must give the same order as CompareBytes, which serves the same mode on prepared keys.
int AsciiCompare(Qel_Obj *a, Qel_Obj *b) {
    int la, lb;
    const char *ta = Qel_GetStringFromObj(a, &la);
    const char *tb = Qel_GetStringFromObj(b, &lb);
    int n = la < lb ? la : lb;
    int c = std::memcmp(ta, tb, static_cast<size_t>(n));
    if (c != 0) {
        return c;
    }
    return la < lb ? -1 : (la > lb ? 1 : 0);
}

/* The value an element is compared by: itself, or its -index sub-element. */
Qel_Obj *SortKey(SortInfo *info, Qel_Obj *element) {
    // The key is borrowed from the element and carries no reference of its own. A null return
    // means resultCode has been set, so callers can just stop.
    if (!info->haveIndex) {
        return element;
    }
    int count;
    if (Qel_ListObjLength(info->interp, element, &count) != QEL_OK) {
        info->resultCode = QEL_ERROR;
        return nullptr;
    }
    // The last position is worked out anew for each sublist, since they may differ in length:
    // three elements give index 2, five give 4.
    int index = info->index == -2 ? count - 1 : info->index;
    Qel_Obj *key;
    if (Qel_ListObjIndex(info->interp, element, index, &key) != QEL_OK) {
        info->resultCode = QEL_ERROR;
        return nullptr;
    }
    if (key == nullptr) {
        char number[16];
        std::snprintf(number, sizeof number, "%d", info->index);
        Qel_Obj *result = Qel_GetObjResult(info->interp);
        // The message is appended in place, which is allowed only on an unshared result; a shared
        // one is replaced by a duplicate first.
        if (Qel_IsShared(result)) {
            result = Qel_DuplicateObj(result);
            Qel_SetObjResult(info->interp, result);
        }
        Qel_AppendStringsToObj(result, "element ", number, " missing from sublist \"",
                               Qel_GetStringFromObj(element, nullptr), "\"", nullptr);
        info->resultCode = QEL_ERROR;
    }
    return key;
}

int CommandCompare(SortInfo *info, Qel_Obj *a, Qel_Obj *b) {
    Qel_Interp *interp = info->interp;
    // Drops the elements of the comparison before and keeps the prefix. The two new ones are added
    // as list elements, so that one containing spaces still reaches the command as a single
    // argument.
    Qel_DStringSetLength(&info->command, info->commandLength);
    Qel_DStringAppendElement(&info->command, Qel_GetStringFromObj(a, nullptr));
    Qel_DStringAppendElement(&info->command, Qel_GetStringFromObj(b, nullptr));
    int code = Qel_Eval(interp, Qel_DStringValue(&info->command));
    Qel_DStringSetLength(&info->command, info->commandLength);
    if (code != QEL_OK) {
        Qel_AddErrorInfo(interp, "\n    (-compare command)");
        // The code is kept as it came, so a completion other than a plain error also becomes the
        // return code of lsort.
        info->resultCode = code;
        return 0;
    }
    int order;
    // Without an interpreter the conversion leaves no message, which makes room for the more
    // specific one below.
    if (Qel_GetIntFromObj(nullptr, Qel_GetObjResult(interp), &order) != QEL_OK) {
        Qel_ResetResult(interp);
        Qel_AppendResult(interp, "-compare command returned non-numeric result", nullptr);
        info->resultCode = QEL_ERROR;
        return 0;
    }
    return order;
}

int SortCompare(SortInfo *info, Qel_Obj *left, Qel_Obj *right) {
    // After a failure the merge still runs to its end, but no further key is read and no further
    // script is called, so the first error stays in the result.
    if (info->resultCode != QEL_OK) {
        return 0;
    }
    Qel_Obj *a = SortKey(info, left);
    if (a == nullptr) {
        return 0;
    }
    Qel_Obj *b = SortKey(info, right);
    if (b == nullptr) {
        return 0;
    }
    int order = 0;
    switch (info->mode) {
    case SortMode::Ascii:
        order = AsciiCompare(a, b);
        break;
    case SortMode::Dictionary:
        order = DictionaryCompare(Qel_GetStringFromObj(a, nullptr), Qel_GetStringFromObj(b, nullptr));
        break;
    case SortMode::Integer: {
        int x, y;
        if (Qel_GetIntFromObj(info->interp, a, &x) != QEL_OK ||
            Qel_GetIntFromObj(info->interp, b, &y) != QEL_OK) {
            info->resultCode = QEL_ERROR;
            return 0;
        }
        order = x < y ? -1 : (x > y ? 1 : 0);
        break;
    }
    case SortMode::Real: {
        double x, y;
        if (Qel_GetDoubleFromObj(info->interp, a, &x) != QEL_OK ||
            Qel_GetDoubleFromObj(info->interp, b, &y) != QEL_OK) {
            info->resultCode = QEL_ERROR;
            return 0;
        }
        // A NaN is neither less nor greater, so it comes out equal to every number. That breaks
        // transitivity, which is why PrepareKeys sends such lists to the merge.
        order = x < y ? -1 : (x > y ? 1 : 0);
        break;
    }
    case SortMode::Command:
        order = CommandCompare(info, a, b);
        break;
    }
    // Ties stay 0 when the order is turned round, so equal elements keep their original sequence
    // with -decreasing too.
    if (info->decreasing) {
        /* Only the sign matters; this also avoids negating INT_MIN. */
        order = order > 0 ? -1 : (order < 0 ? 1 : 0);
    }
    return order;
}

/* Merges two sorted runs; on ties the left run's element comes first. */
SortElement *MergeRuns(SortElement *left, SortElement *right, SortInfo *info) {
    if (left == nullptr) {
        return right;
    }
    if (right == nullptr) {
        return left;
    }
    // A dummy first node, so that appending needs no special case for an empty result; only its
    // next pointer is used.
    SortElement head;
    SortElement *tail = &head;
    while (left != nullptr && right != nullptr) {
        if (SortCompare(info, left->value, right->value) <= 0) {
            tail->next = left;
            left = left->next;
        } else {
            tail->next = right;
            right = right->next;
        }
        tail = tail->next;
    }
    // At most one run has nodes left, already in order, so it is attached whole without more
    // comparisons.
    tail->next = left != nullptr ? left : right;
    return head.next;
}

SortElement *MergeSort(SortElement *elements, int count, SortInfo *info) {
    SortElement *slots[kSortSlots] = {};
    for (int i = 0; i < count; ++i) {
        SortElement *run = &elements[i];
        run->next = nullptr;
        int j = 0;
        // Works like adding one to a binary number: full slots are merged and emptied until a free
        // one turns up. With five elements, the second makes a run of two in slot 1, the fourth a
        // run of four in slot 2, and the fifth waits in slot 0. The slot holds earlier elements
        // than the run, so it must be the left argument for the sort to be stable.
        for (; j < kSortSlots && slots[j] != nullptr; ++j) {
            run = MergeRuns(slots[j], run, info);
            slots[j] = nullptr;
        }
        // All slots were full and have been merged into this run, so it goes back into the last
        // one, which may exceed its usual size.
        if (j >= kSortSlots) {
            j = kSortSlots - 1;
        }
        slots[j] = run;
    }
    SortElement *result = nullptr;
    // Higher slots hold earlier elements, so going upward with the slot on the left keeps ties in
    // input order. In the example of five, the fifth element is taken up first and the run of four
    // is then merged in front of it.
    for (int j = 0; j < kSortSlots; ++j) {
        result = MergeRuns(slots[j], result, info);
    }
    return result;
}

/*
 * The orders of -ascii, -integer and -real (without NaN) are total and
 * their comparisons have no side effects once every key is known.  For
 * such an order every stable sort yields the same sequence, the one the
 * merge above yields, so these modes prepare each element's key once
 * and sort an array of keys.  Dictionary order is not transitive and
 * comparison commands are scripts: both keep the merge above, which
 * fixes which elements are compared and in what order.
 */
struct KeyedElement {
    // The sort mode tells which member is live; nothing in the element records it, so PrepareKeys
    // and SortKeyed must be given the same mode.
    union {
        int integer;
        double real;
        struct {
            uint64_t prefix; /* the first 8 bytes, big-endian, zero-padded */
            // Points into the key value's own text, so it is good only while that value stays
            // unchanged. No script runs between preparing the keys and sorting them.
            const char *text;
            int length;
        } bytes;
    } key;
    Qel_Obj *value;
};

/*
 * Prepares the keys; false when some element has no key (not a number,
 * no such sub-element), in which case the caller runs the merge, which
 * reports exactly the error its comparisons meet first.
 */
bool PrepareKeys(SortInfo *info, Qel_Obj *const *values, int count,
                 std::vector<KeyedElement> &keyed) {
    keyed.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        KeyedElement &k = keyed[static_cast<size_t>(i)];
        k.value = values[i];
        Qel_Obj *key = SortKey(info, values[i]);
        // SortKey has by now set resultCode and perhaps left a message; the caller clears both
        // before it falls back to the merge.
        if (key == nullptr) {
            return false;
        }
        switch (info->mode) {
        case SortMode::Integer:
            // Converted without an interpreter: a failure here only selects the merge, which will
            // produce the message itself.
            if (Qel_GetIntFromObj(nullptr, key, &k.key.integer) != QEL_OK) {
                return false;
            }
            break;
        case SortMode::Real:
            if (Qel_GetDoubleFromObj(nullptr, key, &k.key.real) != QEL_OK ||
                k.key.real != k.key.real) {
                return false; /* NaN compares with nothing: keep the merge */
            }
            break;
        default: {
            k.key.bytes.text = Qel_GetStringFromObj(key, &k.key.bytes.length);
            uint64_t prefix = 0;
            // Packing the bytes from the top lets one unsigned comparison order eight of them.
            // "ab" becomes 0x6162000000000000 and "abc" 0x6162630000000000, so "ab" is the
            // smaller. The cast to unsigned char keeps bytes above 0x7F from being sign-extended.
            for (int j = 0; j < 8; ++j) {
                unsigned char b = j < k.key.bytes.length
                                      ? static_cast<unsigned char>(k.key.bytes.text[j])
                                      : 0;
                prefix = (prefix << 8) | b;
            }
            k.key.bytes.prefix = prefix;
            break;
        }
        }
    }
    return true;
}

/*
 * Byte order through the prefixes first: a zero pad sorts before every
 * byte, so differing prefixes already decide, and equal ones (which may
 * hide a difference of length or a NUL byte) fall back to the texts.
 */
inline int CompareBytes(const KeyedElement &a, const KeyedElement &b) {
    if (a.key.bytes.prefix != b.key.bytes.prefix) {
        return a.key.bytes.prefix < b.key.bytes.prefix ? -1 : 1;
    }
    // The whole common length is compared, not just what follows the prefix. "ab" and "ab" plus a
    // NUL byte have equal prefixes and equal common bytes, so the lengths decide: 2 - 3 = -1.
    // Lengths are not negative, so the subtraction cannot overflow.
    int n = a.key.bytes.length < b.key.bytes.length ? a.key.bytes.length : b.key.bytes.length;
    int c = std::memcmp(a.key.bytes.text, b.key.bytes.text, static_cast<size_t>(n));
    return c != 0 ? c : a.key.bytes.length - b.key.bytes.length;
}

void SortKeyed(std::vector<KeyedElement> &keyed, SortMode mode, bool decreasing) {
    auto sort = [&](auto less) {
        // Swapping the arguments, rather than reversing a sorted array, keeps ties in input order:
        // with equal elements x and then y, both directions give x before y.
        if (decreasing) {
            std::stable_sort(keyed.begin(), keyed.end(),
                             [&](const KeyedElement &a, const KeyedElement &b) { return less(b, a); });
        } else {
            std::stable_sort(keyed.begin(), keyed.end(), less);
        }
    };
    switch (mode) {
    case SortMode::Integer:
        sort([](const KeyedElement &a, const KeyedElement &b) {
            return a.key.integer < b.key.integer;
        });
        break;
    case SortMode::Real:
        sort([](const KeyedElement &a, const KeyedElement &b) { return a.key.real < b.key.real; });
        break;
    // Only byte keys remain: the caller admits just the ascii, integer and real modes.
    default:
        sort([](const KeyedElement &a, const KeyedElement &b) { return CompareBytes(a, b) < 0; });
        break;
    }
}

/* A list value that takes over one reference to each of the values; the
 * maker of the values is called inline, once per place in order. */
template <typename ValueAt>
Qel_Obj *ListTakingReferences(int count, ValueAt &&valueAt) {
    /* Stops a count whose size in bytes would wrap around. */
    (void)QelGrowCapacity(count, sizeof(Qel_Obj *));
    // The list form is filled in completely before it is attached to the new value, so valueAt
    // never runs while a half-built list is reachable through it.
    Qel_Obj *result = Qel_NewObj();
    auto *list = reinterpret_cast<List *>(Qel_Alloc(sizeof(List)));
    list->capacity = count;
    list->count = count;
    list->elements = reinterpret_cast<Qel_Obj **>(
        Qel_Alloc(static_cast<unsigned>(static_cast<size_t>(count) * sizeof(Qel_Obj *))));
    for (int i = 0; i < count; ++i) {
        // No reference is added here. valueAt must return a value already counted once for this
        // list, or the list would later release a reference it never had.
        list->elements[i] = valueAt(i);
    }
    // The new value's text is dropped as the list form goes in, so that the list is what defines
    // the value.
    QelFreeText(result);
    result->rep.first = list;
    result->type = &qelListType;
    return result;
}

// The numbers are positions in kSortOptions, so the two must be kept in the same order.
enum SortOption {
    LSORT_ASCII,
    LSORT_COMMAND,
    LSORT_DECREASING,
    LSORT_DICTIONARY,
    LSORT_INCREASING,
    LSORT_INDEX,
    LSORT_INTEGER,
    LSORT_REAL,
};

constexpr const char *kSortOptions[] = {"-ascii",      "-command", "-decreasing", "-dictionary",
                                        "-increasing", "-index",   "-integer",    "-real",
                                        nullptr};

}  // namespace

int Qel_LsortObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 2) {
        Qel_WrongNumArgs(interp, 1, objv, "?options? list");
        return QEL_ERROR;
    }
    SortInfo info;
    info.interp = interp;
    Qel_Obj *command = nullptr;
    // The last argument is the list and is never read as an option. When options conflict the
    // later one wins, as with -increasing after -decreasing.
    for (int i = 1; i < objc - 1; ++i) {
        int option;
        if (Qel_GetIndexFromObj(interp, objv[i], kSortOptions, "option", 0, &option) != QEL_OK) {
            return QEL_ERROR;
        }
        switch (option) {
        case LSORT_ASCII: info.mode = SortMode::Ascii; break;
        case LSORT_COMMAND:
            // With "lsort -command x" the only word left is the list, so this is an error and the
            // list is not taken for the command.
            if (i == objc - 2) {
                Qel_AppendResult(interp,
                                 "\"-command\" option must be followed by comparison command",
                                 nullptr);
                return QEL_ERROR;
            }
            info.mode = SortMode::Command;
            command = objv[++i];
            break;
        case LSORT_DECREASING: info.decreasing = true; break;
        case LSORT_DICTIONARY: info.mode = SortMode::Dictionary; break;
        case LSORT_INCREASING: info.decreasing = false; break;
        case LSORT_INDEX:
            if (i == objc - 2) {
                Qel_AppendResult(interp, "\"-index\" option must be followed by list index",
                                 nullptr);
                return QEL_ERROR;
            }
            // The sublists are not known yet, so "end" is stored as -2 and resolved by SortKey for
            // each one.
            if (QelGetIntForIndex(interp, objv[i + 1], -2, &info.index) != QEL_OK) {
                return QEL_ERROR;
            }
            info.haveIndex = true;
            ++i;
            break;
        case LSORT_INTEGER: info.mode = SortMode::Integer; break;
        case LSORT_REAL: info.mode = SortMode::Real; break;
        }
    }

    int count;
    Qel_Obj **values;
    if (GetElements(interp, objv[objc - 1], &count, &values) != QEL_OK) {
        return QEL_ERROR;
    }
    // An empty list succeeds without setting a result, and the code below can count on at least
    // one element.
    if (count == 0) {
        return QEL_OK;
    }

    // A single element goes to the merge, which has nothing to compare, so its key is never
    // examined: sorting the one-element list "abc" with -integer succeeds.
    if (count > 1 && (info.mode == SortMode::Ascii || info.mode == SortMode::Integer ||
                      info.mode == SortMode::Real)) {
        std::vector<KeyedElement> keyed;
        if (PrepareKeys(&info, values, count, keyed)) {
            SortKeyed(keyed, info.mode, info.decreasing);
            Qel_Obj *result = ListTakingReferences(count, [&](int i) {
                Qel_Obj *v = keyed[static_cast<size_t>(i)].value;
                // The source list keeps its own references, so the sorted list needs a new one for
                // each element.
                Qel_IncrRefCount(v);
                return v;
            });
            Qel_SetObjResult(interp, result);
            return QEL_OK;
        }
        // Both traces of the failed preparation must go: with resultCode still set, SortCompare
        // would answer 0 to everything and the error proper to the merge would never be found.
        Qel_ResetResult(interp);
        info.resultCode = QEL_OK;
    }

    /*
     * The elements are held for the whole sort: a comparison command may
     * change the list value's internal form, which would release them.
     */
    std::vector<SortElement> elements(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        elements[static_cast<size_t>(i)].value = values[i];
        // These references end in one of two ways: on success they pass to the new list, on
        // failure they are dropped one by one.
        Qel_IncrRefCount(values[i]);
    }
    Qel_DStringInit(&info.command);
    if (info.mode == SortMode::Command) {
        int length;
        const char *text = Qel_GetStringFromObj(command, &length);
        Qel_DStringAppend(&info.command, text, length);
        // Marks where the prefix ends; CommandCompare cuts the buffer back to this length around
        // each call.
        info.commandLength = length;
    }
    // SortKey appends its message to whatever the result holds, so the sort has to start with an
    // empty one.
    Qel_ResetResult(interp);

    // The nodes point at each other inside the vector, so it must not be resized from here until
    // the sorted chain has been walked.
    SortElement *sorted = MergeSort(elements.data(), count, &info);
    Qel_DStringFree(&info.command);
    if (info.resultCode == QEL_OK) {
        /* The references taken above move into the new list. */
        SortElement *next = sorted;
        // The position is ignored: ListTakingReferences asks for its places in order, so following
        // the chain one node per call yields the sorted sequence.
        Qel_SetObjResult(interp, ListTakingReferences(count, [&](int) {
                             Qel_Obj *v = next->value;
                             next = next->next;
                             return v;
                         }));
        return QEL_OK;
    }
    // Goes through the vector and not the chain, so each reference is dropped exactly once however
    // far the merge got.
    for (SortElement &e : elements) {
        QelDecrRefCount(e.value);
    }
    // May be a completion code other than QEL_ERROR when the comparison command ended that way.
    return info.resultCode;
}

/* ------------------------------------------------------------------------
 * concat, join, split
 */

int Qel_ConcatObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc > 1) {
        Qel_SetObjResult(interp, Qel_ConcatObj(objc - 1, objv + 1));
    }
    return QEL_OK;
}

int Qel_JoinObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 2 && objc != 3) {
        Qel_WrongNumArgs(interp, 1, objv, "list ?joinString?");
        return QEL_ERROR;
    }
    int joinLength = 1;
    const char *joinString = objc == 3 ? Qel_GetStringFromObj(objv[2], &joinLength) : " ";
    int count;
    Qel_Obj **elements;
    if (GetElements(interp, objv[1], &count, &elements) != QEL_OK) {
        return QEL_ERROR;
    }
    Qel_Obj *result = Qel_GetObjResult(interp);
    // The text is added to the interpreter's current result, which may be done in place only when
    // nobody else holds it.
    if (Qel_IsShared(result)) {
        result = Qel_NewObj();
        Qel_SetObjResult(interp, result);
    }
    /*
     * The joined text is measured first and copied into one buffer of its
     * size, instead of growing the result piece by piece.  A text too long
     * to measure in an int goes the piecewise way, whose growth reports the
     * failed allocation.
     */
    long long total = static_cast<long long>(count > 0 ? count - 1 : 0) * joinLength;
    for (int i = 0; i < count; ++i) {
        // Measuring visits each element before any copying, and the copy loop relies on that: it
        // reads text and textLen directly.
        total += QelTextLengthOf(elements[i]);
    }
    int oldLength;
    Qel_GetStringFromObj(result, &oldLength);
    if (total == 0) {
        return QEL_OK;
    }
    // Joining "a", "bb" and "c" with ", " needs 2 * 2 + 4 = 8 bytes. The sum is made in long long,
    // so an oversized total is seen here instead of wrapping, and below the limit the cast to int
    // is exact.
    if (total + oldLength <= INT_MAX / 2) {
        Qel_SetObjLength(result, oldLength + static_cast<int>(total));
        // The text pointer is read only after the length was set, since making room may move the
        // buffer. Writing begins behind what the result already held.
        char *d = result->text + oldLength;
        for (int i = 0; i < count; ++i) {
            if (i > 0) {
                std::memcpy(d, joinString, static_cast<size_t>(joinLength));
                d += joinLength;
            }
            std::memcpy(d, elements[i]->text, static_cast<size_t>(elements[i]->textLen));
            d += elements[i]->textLen;
        }
        return QEL_OK;
    }
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            Qel_AppendToObj(result, joinString, joinLength);
        }
        int length;
        const char *text = Qel_GetStringFromObj(elements[i], &length);
        Qel_AppendToObj(result, text, length);
    }
    return QEL_OK;
}

int Qel_SplitObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 2 && objc != 3) {
        Qel_WrongNumArgs(interp, 1, objv, "string ?splitChars?");
        return QEL_ERROR;
    }
    // The length of the four default separators; it is overwritten when the caller supplies a set.
    int splitLength = 4;
    const char *splitChars = objc == 3 ? Qel_GetStringFromObj(objv[2], &splitLength) : " \n\t\r";
    int length;
    const char *text = Qel_GetStringFromObj(objv[1], &length);
    // Needs its own case: the counting below starts at one and would turn an empty string into a
    // list with one empty element.
    if (length == 0) {
        Qel_SetObjResult(interp, Qel_NewListObj(0, nullptr));
        return QEL_OK;
    }
    /* The pieces are counted first and made straight into the list, which
     * holds the one reference to each. */
    if (splitLength == 0) {
        // An empty separator set splits between all bytes, so there are exactly length pieces of
        // one byte each.
        Qel_SetObjResult(interp, ListTakingReferences(length, [&](int i) {
                             Qel_Obj *piece = Qel_NewStringObj(text + i, 1);
                             Qel_IncrRefCount(piece);
                             return piece;
                         }));
        return QEL_OK;
    }
    // A table indexed by byte value makes the test for a separator one lookup, however many were
    // given. The casts to unsigned char keep the index within 0 to 255.
    bool isSplit[256] = {};
    for (int i = 0; i < splitLength; ++i) {
        isSplit[static_cast<unsigned char>(splitChars[i])] = true;
    }
    const char *limit = text + length;
    // There is one piece more than there are separators: "a,,b" split at commas gives "a", an
    // empty piece and "b". The count is a long long because a text of INT_MAX separators would
    // need one more than an int holds.
    long long count = 1;
    for (const char *p = text; p < limit; ++p) {
        count += isSplit[static_cast<unsigned char>(*p)];
    }
    /* A count past an int stops the process as a failed allocation. */
    (void)QelGrowCapacity(count, sizeof(Qel_Obj *));
    const char *start = text;
    // Each call takes up where the last one stopped, so the pieces depend on being asked for in
    // order. Counting and cutting use the same table, which makes the number of calls fit the
    // text.
    Qel_SetObjResult(interp, ListTakingReferences(static_cast<int>(count), [&](int) {
                         const char *p = start;
                         while (p < limit && !isSplit[static_cast<unsigned char>(*p)]) {
                             ++p;
                         }
                         Qel_Obj *piece = Qel_NewStringObj(start, static_cast<int>(p - start));
                         Qel_IncrRefCount(piece);
                         // Steps over the separator. For "a," the second call starts at limit and
                         // yields the empty last piece; after that last piece start lies past
                         // limit but is not used again.
                         start = p + 1;
                         return piece;
                     }));
    return QEL_OK;
}
