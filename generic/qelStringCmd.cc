/*
 * qelStringCmd.cc --
 *
 *	The string command: comparing, searching, indexing, matching, case
 *	changes, trimming and word boundaries.  Every option works on bytes:
 *	lengths and indices count bytes, and case changes touch single ASCII
 *	letter bytes even when they are the second byte of a Japanese
 *	character (kstring is the character-oriented command).  Values are
 *	taken with their lengths, so texts holding NUL bytes are handled
 *	whole, except by match, whose patterns are NUL-terminated.
 */

#include "qelInt.h"

#include <string_view>

namespace {

// Answers each string option by turning its name into an index, which then selects both the row
// that checks the argument count and the case that does the work. The names, the enumerators and
// the arity rows must therefore stay in the same order. The helpers read the arguments through
// views that borrow the values' text, and those that produce text return a new value. An option
// whose range selects nothing succeeds without setting a result, while a malformed index is an
// error.
constexpr const char *kOptions[] = {"compare",  "first",    "index",     "last",    "length",
                                    "match",    "range",    "tolower",   "toupper", "trim",
                                    "trimleft", "trimright", "wordend", "wordstart", nullptr};
// The lookup index is cast straight to this type, so a new option must be inserted at the same
// place here, in kOptions and in kArity.
enum class Option {
    Compare, First, Index, Last, Length, Match, Range, ToLower, ToUpper,
    Trim, TrimLeft, TrimRight, WordEnd, WordStart
};

/* The argument words each option takes after its name, for wrong-args. */
struct Arity {
    int min;          /* words after the option */
    int max;
    const char *usage;
};
// Row 6, for example, belongs to range and demands exactly three words; row 9, trim, takes one or
// two.
constexpr Arity kArity[] = {
    {2, 2, "string1 string2"}, {2, 2, "string1 string2"}, {2, 2, "string charIndex"},
    {2, 2, "string1 string2"}, {1, 1, "string"},          {2, 2, "pattern string"},
    {3, 3, "string first last"}, {1, 1, "string"},        {1, 1, "string"},
    {1, 2, "string ?chars?"},  {1, 2, "string ?chars?"},  {1, 2, "string ?chars?"},
    {2, 2, "string index"},    {2, 2, "string index"},
};
// The subtraction leaves out the closing null: 15 names entries against 14 rows. Only the number
// of rows is checked, not their order.
static_assert(sizeof kArity / sizeof kArity[0] == sizeof kOptions / sizeof kOptions[0] - 1,
              "one arity row per option");

// Vertical tab and form feed are not in the set, so they survive a default trim.
constexpr std::string_view kDefaultTrimChars = " \t\n\r";

// The view does not own the bytes: it is good only while the value lives and its text is
// unchanged.
inline std::string_view Bytes(Qel_Obj *v) {
    int length;
    const char *text = Qel_GetStringFromObj(v, &length);
    return {text, static_cast<size_t>(length)};
}

inline Qel_Obj *NewString(std::string_view s) {
    return Qel_NewStringObj(s.data(), static_cast<int>(s.size()));
}

// Spelled-out ranges keep the answer independent of the locale. Bytes from 0x80 up are not word
// bytes.
inline bool IsWordByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_';
}

/* A copy of the bytes with every ASCII letter in the one range shifted. */
Qel_Obj *ChangeCase(std::string_view s, char from, char to) {
    // The changes are made in this fresh copy, so the argument value keeps its text.
    Qel_Obj *result = NewString(s);
    char *p = result->text;
    for (int i = 0; i < result->textLen; ++i) {
        if (p[i] >= from && p[i] <= to) {
            // Upper and lower case differ in this one bit: 'A' is 0x41 and 'a' is 0x61, so the
            // same flip serves both directions.
            p[i] = static_cast<char>(p[i] ^ 0x20);
        }
    }
    return result;
}

// The chars form a set, not a prefix or suffix. Trimming "xxabx" on both sides with "x" moves
// begin to 2 and end to 4, leaving "ab"; an empty set removes nothing.
Qel_Obj *Trim(std::string_view s, std::string_view chars, bool left, bool right) {
    size_t begin = 0;
    size_t end = s.size();
    if (left) {
        while (begin < end && chars.find(s[begin]) != std::string_view::npos) {
            ++begin;
        }
    }
    if (right) {
        // The bound is begin, not 0: when the left pass has consumed the whole text, end must not
        // move below it.
        while (end > begin && chars.find(s[end - 1]) != std::string_view::npos) {
            --end;
        }
    }
    return NewString(s.substr(begin, end - begin));
}

/* -1, 0 or 1 by unsigned bytes, then the shorter text first. */
int Compare(std::string_view a, std::string_view b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    // memcmp needs valid pointers even for a length of zero, so it is not called when either side
    // is empty.
    int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (c == 0) {
        // Equal over the common length, the lengths decide: "ab" against "abc" gives -1.
        c = a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
    }
    // memcmp promises only the sign of its answer, which is reduced here to the documented three
    // values.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Gives the index just past the word holding the byte. In "foo bar", index 1 gives 3, while index
// 3, the space, counts as a unit of its own and gives 4. A negative index starts at 0, and one
// past the text gives its length.
int WordEnd(std::string_view s, int index) {
    int length = static_cast<int>(s.size());
    if (index < 0) {
        index = 0;
    }
    if (index >= length) {
        return length;
    }
    int i = index;
    while (i < length && IsWordByte(static_cast<unsigned char>(s[i]))) {
        ++i;
    }
    return i == index ? index + 1 : i;
}

// Gives the index of the first byte of the word. In "foo bar", index 5 gives 4, and the space at 3
// gives 3 itself.
int WordStart(std::string_view s, int index) {
    int length = static_cast<int>(s.size());
    // For an empty text this makes index -1, which the next test turns into 0 before any byte is
    // read.
    if (index >= length) {
        index = length - 1;
    }
    if (index < 1) {
        return 0;
    }
    int i = index;
    while (i >= 0 && IsWordByte(static_cast<unsigned char>(s[i]))) {
        --i;
    }
    // The loop stops one byte before the word, or at -1 when the word opens the text, hence the
    // added 1.
    return i == index ? index : i + 1;
}

}  // namespace

int Qel_StringObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 2) {
        Qel_WrongNumArgs(interp, 1, objv, "option arg ?arg ...?");
        return QEL_ERROR;
    }
    int index;
    if (Qel_GetIndexFromObj(interp, objv[1], kOptions, "option", 0, &index) != QEL_OK) {
        return QEL_ERROR;
    }
    const Arity &arity = kArity[index];
    // The command and option words are not counted in the arity.
    if (objc - 2 < arity.min || objc - 2 > arity.max) {
        Qel_WrongNumArgs(interp, 2, objv, arity.usage);
        return QEL_ERROR;
    }

    switch (static_cast<Option>(index)) {
    case Option::Compare:
        Qel_SetObjResult(interp, Qel_NewIntObj(Compare(Bytes(objv[2]), Bytes(objv[3]))));
        return QEL_OK;

    case Option::First:
    case Option::Last: {
        std::string_view needle = Bytes(objv[2]);
        std::string_view hay = Bytes(objv[3]);
        size_t at = std::string_view::npos;
        // An empty needle is reported as not found; the searches themselves would give 0 for find
        // and the text length for rfind.
        if (!needle.empty()) {
            at = static_cast<Option>(index) == Option::First ? hay.find(needle)
                                                             : hay.rfind(needle);
        }
        Qel_SetObjResult(interp,
                         Qel_NewIntObj(at == std::string_view::npos ? -1 : static_cast<int>(at)));
        return QEL_OK;
    }

    case Option::Index: {
        /* An integer only: "end" is not an index here. */
        int at;
        if (Qel_GetIntFromObj(interp, objv[3], &at) != QEL_OK) {
            return QEL_ERROR;
        }
        std::string_view s = Bytes(objv[2]);
        // The sign is tested before the cast, which would turn a negative index into a huge one.
        // Outside the text no result is set, and that is not an error.
        if (at >= 0 && static_cast<size_t>(at) < s.size()) {
            Qel_SetObjResult(interp, NewString(s.substr(static_cast<size_t>(at), 1)));
        }
        return QEL_OK;
    }

    case Option::Length: {
        int length;
        Qel_GetStringFromObj(objv[2], &length);
        Qel_SetObjResult(interp, Qel_NewIntObj(length));
        return QEL_OK;
    }

    case Option::Match:
        // The script gives the pattern first, but the matcher takes the string first, so the words
        // are swapped.
        Qel_SetObjResult(interp,
                         Qel_NewIntObj(Qel_StringMatch(Qel_GetStringFromObj(objv[3], nullptr),
                                                       Qel_GetStringFromObj(objv[2], nullptr))));
        return QEL_OK;

    case Option::Range: {
        int length;
        Qel_GetStringFromObj(objv[2], &length);
        int first, last;
        if (QelGetIntForIndex(interp, objv[3], length - 1, &first) != QEL_OK ||
            QelGetIntForIndex(interp, objv[4], length - 1, &last) != QEL_OK) {
            return QEL_ERROR;
        }
        /* Clamped to the text before any arithmetic, so no index overflows. */
        if (first < 0) {
            first = 0;
        }
        if (last >= length) {
            last = length - 1;
        }
        // Both ends are inclusive: 1 to 3 of "hello" takes 3 - 1 + 1 = 3 bytes, "ell". For an
        // empty text last is at most -1 while first is at least 0, so nothing is taken.
        if (first <= last) {
            std::string_view s = Bytes(objv[2]);
            Qel_SetObjResult(interp, NewString(s.substr(static_cast<size_t>(first),
                                                        static_cast<size_t>(last - first) + 1)));
        }
        return QEL_OK;
    }

    case Option::ToLower:
        Qel_SetObjResult(interp, ChangeCase(Bytes(objv[2]), 'A', 'Z'));
        return QEL_OK;
    case Option::ToUpper:
        Qel_SetObjResult(interp, ChangeCase(Bytes(objv[2]), 'a', 'z'));
        return QEL_OK;

    case Option::Trim:
    case Option::TrimLeft:
    case Option::TrimRight: {
        std::string_view chars = objc == 4 ? Bytes(objv[3]) : kDefaultTrimChars;
        auto option = static_cast<Option>(index);
        // Each one-sided option switches off the opposite side; plain trim leaves both on.
        Qel_SetObjResult(interp, Trim(Bytes(objv[2]), chars, option != Option::TrimRight,
                                      option != Option::TrimLeft));
        return QEL_OK;
    }

    case Option::WordEnd:
    case Option::WordStart: {
        int at;
        if (Qel_GetIntFromObj(interp, objv[3], &at) != QEL_OK) {
            return QEL_ERROR;
        }
        std::string_view s = Bytes(objv[2]);
        int found = static_cast<Option>(index) == Option::WordEnd ? WordEnd(s, at)
                                                                  : WordStart(s, at);
        Qel_SetObjResult(interp, Qel_NewIntObj(found));
        return QEL_OK;
    }
    }
    // Every case above returns, so control gets here only if an enumerator is added without a
    // case.
    return QEL_ERROR;
}
