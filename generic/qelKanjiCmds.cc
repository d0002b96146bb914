/*
 * qelKanjiCmds.cc --
 *
 *	The commands that give scripts control over the Japanese text
 *	support and that work on characters rather than bytes: kanji (the
 *	interpreter's kanji settings, the process-wide scanning switches,
 *	code detection and conversion, the channel codes), kstring (string
 *	operations on characters), ksplit, klsort and klsearch.  All five are
 *	string-form commands.
 *
 *	Character operations encode their texts into the wide form in the
 *	interpreter's kanji code, so that one Japanese character is one unit,
 *	and decode their results back into that code.  With the code ANY every
 *	byte is a unit.
 *
 *	Options are matched by their first character and then as a prefix of
 *	the full name no shorter than the option's minimum, in table order; a
 *	word longer than the name never matches.  The lists in the bad-option
 *	messages keep their own order, which is not quite the table's.
 */

#include "qelInt.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

/* Blank, newline, tab and carriage return: the default split characters. */
constexpr const char *kDefaultSplitChars = " \n\t\r";
/* Blank, tab, newline and carriage return: the default trim characters. */
constexpr const char *kDefaultTrimChars = " \t\n\r";

/* A decoded unit is at most 8 bytes (JIS: ESC $ B, two bytes, ESC ( B). */
constexpr int MAX_BYTES_FOR_ONE_WCHAR = 10;

/*
 * Texts above this size are refused as a failed allocation would be: a
 * decoded unit may take up to 8 bytes, and every count must stay an int.
 */
constexpr size_t kMaxTextBytes = 0x0FFFFFFF;

int WrongArgs(Qel_Interp *interp, const char *command, const char *usage) {
    Qel_AppendResult(interp, "wrong # args: should be \"", command, usage, "\"", nullptr);
    return QEL_ERROR;
}

/* One option of kanji or kstring. */
struct Option {
    const char *name;
    int minLength;   /* Shortest accepted abbreviation. */
    int minWords;    /* Words after the option. */
    int maxWords;    /* -1: no upper limit. */
    const char *usage;
};

template <size_t N>
int FindOption(const Option (&table)[N], const char *word) {
    size_t length = std::strlen(word);
    for (size_t i = 0; i < N; ++i) {
        const Option &o = table[i];
        if (word[0] == o.name[0] && length >= static_cast<size_t>(o.minLength) &&
            length <= std::strlen(o.name) && std::strncmp(word, o.name, length) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

/* Whether the words after the option fit its count; sets the message if not. */
bool CheckCount(Qel_Interp *interp, const char *command, const Option &o, int words) {
    if (words < o.minWords || (o.maxWords >= 0 && words > o.maxWords)) {
        WrongArgs(interp, command, o.usage);
        return false;
    }
    return true;
}

/* Bytes of units units, refused (as a failed allocation) when too large. */
unsigned UnitBytes(size_t units) {
    if (units > kMaxTextBytes + 1) {
        panic("unable to alloc %zu bytes", units * sizeof(QelWChar));
    }
    return static_cast<unsigned>(units * sizeof(QelWChar));
}

/*
 * A text encoded into units in a kanji code, owned for a scope.  Every
 * unit takes at least one byte, so the text's length bounds the units
 * and one pass suffices.  The units may be changed in place.
 */
class WideText {
  public:
    WideText(int code, const char *text) {
        size_t bytes = std::strlen(text);
        units_ = reinterpret_cast<QelWChar *>(Qel_Alloc(UnitBytes(bytes + 1)));
        length_ = Qel_KanjiEncode(code, text, units_);
    }
    ~WideText() { Qel_Free(reinterpret_cast<char *>(units_)); }
    WideText(const WideText &) = delete;
    WideText &operator=(const WideText &) = delete;

    QelWChar *get() const { return units_; }
    int length() const { return length_; }
    QelWChar &operator[](int i) const { return units_[i]; }

  private:
    QelWChar *units_;
    int length_;
};

/* The 0-terminated units decoded in code, as the interpreter's result. */
void SetDecodedResult(Qel_Interp *interp, int code, const QelWChar *units) {
    int n = Qel_KanjiDecode(code, units, nullptr);
    char *text = Qel_Alloc(static_cast<unsigned>(n) + 1);
    Qel_KanjiDecode(code, units, text);
    Qel_SetResult(interp, text, QEL_DYNAMIC);
}

void SetIntResult(Qel_Interp *interp, long n) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%ld", n);
    Qel_SetResult(interp, buffer, QEL_VOLATILE);
}

void SetStaticResult(Qel_Interp *interp, const char *text) {
    Qel_SetResult(interp, const_cast<char *>(text), QEL_STATIC);
}

const char *CodeName(int code) {
    return (code >= QEL_JIS && code <= QEL_ANY) ? Qel_KanjiCodeStr[code] : Qel_KanjiCodeStr[QEL_ANY];
}

/* Appends the 0-terminated units, decoded in code, to a dynamic string. */
void AppendDecoded(Qel_DString *ds, int code, const QelWChar *units) {
    int n = Qel_KanjiDecode(code, units, nullptr);
    if (n == 0) {
        return;
    }
    int used = Qel_DStringLength(ds);
    Qel_DStringSetLength(ds, used + n);
    Qel_KanjiDecode(code, units, Qel_DStringValue(ds) + used);
}

/* Owns a dynamic string for a scope. */
class DString {
  public:
    DString() { Qel_DStringInit(&ds_); }
    ~DString() { Qel_DStringFree(&ds_); }
    DString(const DString &) = delete;
    DString &operator=(const DString &) = delete;
    Qel_DString *get() { return &ds_; }

  private:
    Qel_DString ds_;
};

/* Owns a growable wide string for a scope. */
class DWString {
  public:
    DWString() { Qel_DWStringInit(&ds_); }
    ~DWString() { Qel_DWStringFree(&ds_); }
    DWString(const DWString &) = delete;
    DWString &operator=(const DWString &) = delete;
    Qel_DWString *get() { return &ds_; }

  private:
    Qel_DWString ds_;
};

/* Owns the array of Qel_SplitList for a scope. */
class SplitList {
  public:
    SplitList() = default;
    ~SplitList() { Qel_Free(reinterpret_cast<char *>(elements_)); }
    SplitList(const SplitList &) = delete;
    SplitList &operator=(const SplitList &) = delete;
    int Split(Qel_Interp *interp, const char *list) {
        return Qel_SplitList(interp, list, &count_, &elements_);
    }
    int count() const { return count_; }
    char **elements() const { return elements_; }

  private:
    int count_ = 0;
    char **elements_ = nullptr;
};

/* ------------------------------------------------------------------------
 * kstring
 */

enum class KstringOpt { Compare, First, Index, Last, Length, Match, Range, ToLower, ToUpper,
                        Trim, TrimLeft, TrimRight };

constexpr Option kKstringOptions[] = {
    {"compare", 1, 2, 2, " compare string1 string2"},
    {"first", 1, 2, 2, " first string1 string2"},
    {"index", 1, 2, 2, " index string charIndex"},
    {"last", 2, 2, 2, " last string1 string2"},
    {"length", 2, 1, 1, " length string"},
    {"match", 1, 2, 2, " match pattern string"},
    {"range", 1, 3, 3, " range string first last"},
    {"tolower", 3, 1, 1, " tolower string"},
    {"toupper", 3, 1, 1, " toupper string"},
    {"trim", 4, 1, 2, " trim string ?chars?"},
    {"trimleft", 5, 1, 2, " trimleft string ?chars?"},
    {"trimright", 5, 1, 2, " trimright string ?chars?"},
};

/* Unit index of the last occurrence of needle in hay, or -1. */
int LastOccurrence(const WideText &hay, const WideText &needle) {
    int n = hay.length();
    int m = needle.length();
    if (m == 0 || m > n) {
        return -1;
    }
    /*
     * The first occurrence in the reversed texts is the last one in the
     * texts themselves; the linear search keeps this linear too.
     */
    auto *rh = reinterpret_cast<QelWChar *>(Qel_Alloc(UnitBytes(static_cast<size_t>(n) + 1)));
    auto *rn = reinterpret_cast<QelWChar *>(Qel_Alloc(UnitBytes(static_cast<size_t>(m) + 1)));
    std::reverse_copy(hay.get(), hay.get() + n, rh);
    rh[n] = 0;
    std::reverse_copy(needle.get(), needle.get() + m, rn);
    rn[m] = 0;
    const QelWChar *found = Qel_WStrstr(rh, rn);
    int result = found == nullptr ? -1 : n - static_cast<int>(found - rh) - m;
    Qel_Free(reinterpret_cast<char *>(rn));
    Qel_Free(reinterpret_cast<char *>(rh));
    return result;
}

bool InSet(QelWChar unit, const WideText &set) {
    for (int i = 0; i < set.length(); ++i) {
        if (set[i] == unit) {
            return true;
        }
    }
    return false;
}

/* "e", "en" or "end". */
bool IsEndWord(const char *word) {
    size_t n = std::strlen(word);
    return n > 0 && n <= 3 && std::strncmp(word, "end", n) == 0;
}

}  // namespace

int Qel_KstringCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    if (argc < 2) {
        return WrongArgs(interp, argv[0], " option arg ?arg ...?");
    }
    int index = FindOption(kKstringOptions, argv[1]);
    if (index < 0) {
        Qel_AppendResult(interp, "bad option \"", argv[1],
                         "\": should be compare, first, index, last, length, match, range, "
                         "tolower, toupper, trim, trimleft, or trimright",
                         nullptr);
        return QEL_ERROR;
    }
    if (!CheckCount(interp, argv[0], kKstringOptions[index], argc - 2)) {
        return QEL_ERROR;
    }
    int code = Qel_KanjiCode(interp);
    switch (static_cast<KstringOpt>(index)) {
    case KstringOpt::Compare: {
        WideText a(code, argv[2]);
        WideText b(code, argv[3]);
        int diff = Qel_WStrcmp(a.get(), b.get());
        SetStaticResult(interp, diff < 0 ? "-1" : diff > 0 ? "1" : "0");
        return QEL_OK;
    }
    case KstringOpt::First: {
        WideText needle(code, argv[2]);
        WideText hay(code, argv[3]);
        int at = -1;
        if (needle.length() > 0) {
            const QelWChar *found = Qel_WStrstr(hay.get(), needle.get());
            if (found != nullptr) {
                at = static_cast<int>(found - hay.get());
            }
        }
        SetIntResult(interp, at);
        return QEL_OK;
    }
    case KstringOpt::Last: {
        WideText needle(code, argv[2]);
        WideText hay(code, argv[3]);
        SetIntResult(interp, LastOccurrence(hay, needle));
        return QEL_OK;
    }
    case KstringOpt::Index: {
        int at;
        if (Qel_GetInt(interp, argv[3], &at) != QEL_OK) {
            return QEL_ERROR;
        }
        WideText s(code, argv[2]);
        if (at >= 0 && at < s.length()) {
            QelWChar one[2] = {s[at], 0};
            SetDecodedResult(interp, code, one);
        }
        return QEL_OK;
    }
    case KstringOpt::Length: {
        WideText s(code, argv[2]);
        SetIntResult(interp, s.length());
        return QEL_OK;
    }
    case KstringOpt::Match: {
        WideText pattern(code, argv[2]);
        WideText s(code, argv[3]);
        SetStaticResult(interp, Qel_WStringMatch(s.get(), pattern.get()) ? "1" : "0");
        return QEL_OK;
    }
    case KstringOpt::Range: {
        int first;
        if (Qel_GetInt(interp, argv[3], &first) != QEL_OK) {
            return QEL_ERROR;
        }
        WideText s(code, argv[2]);
        int last;
        if (IsEndWord(argv[4])) {
            last = s.length() - 1;
        } else if (Qel_GetInt(interp, argv[4], &last) != QEL_OK) {
            Qel_ResetResult(interp);
            Qel_AppendResult(interp, "expected integer or \"end\" but got \"", argv[4], "\"",
                             nullptr);
            return QEL_ERROR;
        }
        if (first < 0) {
            first = 0;
        }
        if (last >= s.length()) {
            last = s.length() - 1;
        }
        if (first <= last) {
            s[last + 1] = 0;
            SetDecodedResult(interp, code, s.get() + first);
        }
        return QEL_OK;
    }
    case KstringOpt::ToLower:
    case KstringOpt::ToUpper: {
        bool lower = static_cast<KstringOpt>(index) == KstringOpt::ToLower;
        WideText s(code, argv[2]);
        for (int i = 0; i < s.length(); ++i) {
            QelWChar u = s[i];
            if (lower && u >= 'A' && u <= 'Z') {
                s[i] = static_cast<QelWChar>(u - 'A' + 'a');
            } else if (!lower && u >= 'a' && u <= 'z') {
                s[i] = static_cast<QelWChar>(u - 'a' + 'A');
            }
        }
        SetDecodedResult(interp, code, s.get());
        return QEL_OK;
    }
    case KstringOpt::Trim:
    case KstringOpt::TrimLeft:
    case KstringOpt::TrimRight: {
        auto opt = static_cast<KstringOpt>(index);
        WideText s(code, argv[2]);
        WideText chars(code, argc == 4 ? argv[3] : kDefaultTrimChars);
        int start = 0;
        int stop = s.length();
        if (opt != KstringOpt::TrimRight) {
            while (start < stop && InSet(s[start], chars)) {
                ++start;
            }
        }
        if (opt != KstringOpt::TrimLeft) {
            while (stop > start && InSet(s[stop - 1], chars)) {
                --stop;
            }
        }
        s[stop] = 0;
        SetDecodedResult(interp, code, s.get() + start);
        return QEL_OK;
    }
    }
    return QEL_OK;
}

/* ------------------------------------------------------------------------
 * ksplit, klsort, klsearch
 */

namespace {

/* The split characters as units, with a table for the single-byte ones. */
class SplitSet {
  public:
    SplitSet(int code, const char *chars) : units_(code, chars) {
        std::memset(single_, 0, sizeof single_);
        for (int i = 0; i < units_.length(); ++i) {
            if (units_[i] < 256) {
                single_[units_[i]] = true;
            }
        }
    }
    bool empty() const { return units_.length() == 0; }
    bool Contains(QelWChar unit) const {
        if (unit < 256) {
            return single_[unit];
        }
        return InSet(unit, units_);
    }

  private:
    WideText units_;
    bool single_[256];
};

/*
 * Walks a text with the running code of ksplit: at each position the
 * code tells whether a multi-byte run starts there; while the code is
 * ANY, the first run met decides it for the rest of the text.
 */
class RunWalker {
  public:
    RunWalker(const char *text, int code) : p_(text), end_(text + std::strlen(text)), code_(code) {}
    bool done() const { return p_ >= end_; }
    int code() const { return code_; }

    /* The length of the multi-byte run at the position, or 0 for a single byte. */
    int RunLength() {
        if (!Qel_KanjiStart(p_, end_, &code_)) {
            return 0;
        }
        int n = Qel_KanjiLength(p_, end_, code_);
        return n > 0 ? n : 1;
    }
    const char *position() const { return p_; }
    void Advance(int n) { p_ += n; }

  private:
    const char *p_;
    const char *end_;
    int code_;
};

/* The run of n bytes at p encoded in code into the wide string; answers its units. */
int EncodeRun(Qel_DString *bytes, Qel_DWString *units, const char *p, int n, int code) {
    Qel_DStringSetLength(bytes, 0);
    Qel_DStringAppend(bytes, p, n);
    Qel_DWStringSetLength(units, n);
    int count = Qel_KanjiEncode(code, Qel_DStringValue(bytes), Qel_DWStringValue(units));
    Qel_DWStringSetLength(units, count);
    return count;
}

void AppendElementFrom(Qel_Interp *interp, Qel_DString *element) {
    Qel_AppendElement(interp, Qel_DStringValue(element));
    Qel_DStringSetLength(element, 0);
}

}  // namespace

int Qel_KsplitCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    if (argc != 2 && argc != 3) {
        return WrongArgs(interp, argv[0], " string ?splitChars?");
    }
    const char *text = argv[1];
    if (*text == '\0') {
        return QEL_OK;
    }
    SplitSet split(Qel_KanjiCode(interp), argc == 3 ? argv[2] : kDefaultSplitChars);
    RunWalker walk(text, Qel_KanjiCode(interp));
    DString runBytes;
    DWString runUnits;

    if (split.empty()) {
        /* Every character alone. */
        while (!walk.done()) {
            int n = walk.RunLength();
            if (n == 0) {
                char one[2] = {*walk.position(), '\0'};
                Qel_AppendElement(interp, one);
                walk.Advance(1);
                continue;
            }
            int count = EncodeRun(runBytes.get(), runUnits.get(), walk.position(), n, walk.code());
            const QelWChar *units = Qel_DWStringValue(runUnits.get());
            for (int i = 0; i < count; ++i) {
                QelWChar one[2] = {units[i], 0};
                char decoded[MAX_BYTES_FOR_ONE_WCHAR];
                if (Qel_KanjiDecode(walk.code(), one, nullptr) > MAX_BYTES_FOR_ONE_WCHAR - 1) {
                    panic("Qel_KsplitCmd : need larger MAX_BYTES_FOR_ONE_WCHAR");
                }
                Qel_KanjiDecode(walk.code(), one, decoded);
                Qel_AppendElement(interp, decoded);
            }
            walk.Advance(n);
        }
        return QEL_OK;
    }

    DString element;
    while (!walk.done()) {
        int n = walk.RunLength();
        if (n == 0) {
            char c = *walk.position();
            if (split.Contains(static_cast<unsigned char>(c))) {
                AppendElementFrom(interp, element.get());
            } else {
                Qel_DStringAppend(element.get(), &c, 1);
            }
            walk.Advance(1);
            continue;
        }
        int count = EncodeRun(runBytes.get(), runUnits.get(), walk.position(), n, walk.code());
        QelWChar *units = Qel_DWStringValue(runUnits.get());
        int start = 0;
        for (int i = 0; i < count; ++i) {
            if (split.Contains(units[i])) {
                /* The split unit ends the units collected before it. */
                units[i] = 0;
                AppendDecoded(element.get(), walk.code(), units + start);
                AppendElementFrom(interp, element.get());
                start = i + 1;
            }
        }
        AppendDecoded(element.get(), walk.code(), units + start);
        walk.Advance(n);
    }
    AppendElementFrom(interp, element.get());
    return QEL_OK;
}

int Qel_KlsortCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    if (argc != 2) {
        return WrongArgs(interp, argv[0], " list");
    }
    SplitList list;
    if (list.Split(interp, argv[1]) != QEL_OK) {
        return QEL_ERROR;
    }
    /* strcmp orders by unsigned bytes. */
    std::sort(list.elements(), list.elements() + list.count(),
              [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
    Qel_SetResult(interp, Qel_Merge(list.count(), list.elements()), QEL_DYNAMIC);
    return QEL_OK;
}

int Qel_KlsearchCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    if (argc != 3) {
        return WrongArgs(interp, argv[0], " list pattern");
    }
    SplitList list;
    if (list.Split(interp, argv[1]) != QEL_OK) {
        return QEL_ERROR;
    }
    int code = Qel_KanjiCode(interp);
    WideText pattern(code, argv[2]);
    int found = -1;
    for (int i = 0; i < list.count(); ++i) {
        WideText element(code, list.elements()[i]);
        if (Qel_WStringMatch(element.get(), pattern.get())) {
            found = i;
            break;
        }
    }
    SetIntResult(interp, found);
    return QEL_OK;
}

/* ------------------------------------------------------------------------
 * kanji
 */

namespace {

enum class KanjiOpt { Code, Conversion, ConvertWhenCompile, DefaultInputCode, DefaultOutputCode,
                      InputCode, InternalCode, Lsearch, Lsort, OutputCode, PreferSjis,
                      ScanKanjiToken, Split, String };

constexpr Option kKanjiOptions[] = {
    {"code", 1, 1, 1, " code string"},
    {"conversion", 7, 3, 3, " conversion fromCode toCode string"},
    {"convertWhenCompile", 7, 0, 1, " convertWhenCompile ?bool?"},
    {"defaultInputCode", 8, 0, 1, " defaultInputCode ?value?"},
    {"defaultOutputCode", 8, 0, 1, " defaultOutputCode ?value?"},
    {"inputCode", 3, 1, 2, " inputCode channelId ?value?"},
    {"internalCode", 3, 0, 1, " internalCode ?value?"},
    {"lsearch", 3, 2, 2, " lsearch list pattern"},
    {"lsort", 3, 1, 1, " lsort list"},
    {"outputCode", 1, 1, 2, " outputCode channelId ?value?"},
    {"preferSjis", 1, 0, 1, " preferSjis ?bool?"},
    {"scanKanjiToken", 1, 0, 1, " scanKanjiToken ?bool?"},
    {"split", 2, 1, 2, " split string ?splitChars?"},
    {"string", 2, 1, -1, " string option arg ?arg ...?"},
};

/* Gets or sets a kanji code setting of the interpreter; the result is its name. */
int CodeSetting(Qel_Interp *interp, int *setting, int argc, const char **argv) {
    if (argc == 3) {
        int code;
        if (Qel_GetKanjiCode(interp, argv[2], &code) != QEL_OK) {
            return QEL_ERROR;
        }
        *setting = code;
    }
    SetStaticResult(interp, CodeName(*setting));
    return QEL_OK;
}

/*
 * Gets or sets one of the process-wide switches.  Setting them is refused
 * to safe interpreters: a switch changes how every interpreter of the
 * process, the trusted ones included, parses its scripts and lists (with
 * scanning off, a Shift-JIS second byte 0x5C becomes a backslash).
 */
int SwitchSetting(Qel_Interp *interp, int *setting, const char *name, int argc,
                  const char **argv) {
    if (argc == 3) {
        if (Qel_IsSafe(interp)) {
            Qel_AppendResult(interp, "can't modify ", name, " from a safe interpreter", nullptr);
            return QEL_ERROR;
        }
        int value;
        if (Qel_GetBoolean(interp, argv[2], &value) != QEL_OK) {
            return QEL_ERROR;
        }
        *setting = value ? 1 : 0;
        Qel_SetResult(interp, const_cast<char *>(argv[2]), QEL_VOLATILE);
        return QEL_OK;
    }
    /* The preference reads "yes" only at 1; scanning at any value but 0. */
    bool yes = setting == &globalAssumeSjis ? *setting == 1 : *setting != 0;
    SetStaticResult(interp, yes ? "yes" : "no");
    return QEL_OK;
}

/*
 * Gets or sets the input or output code of a channel open in that
 * direction.  The channel is looked up in the interpreter's own table, so
 * a safe interpreter reaches only the channels it was given.
 */
int ChannelCode(Qel_Interp *interp, int argc, const char **argv, int direction,
                const char *option, const char *doing) {
    int mode;
    Qel_Channel chan = Qel_GetChannel(interp, argv[2], &mode);
    if (chan == nullptr) {
        return QEL_ERROR;
    }
    if (!(mode & direction)) {
        Qel_AppendResult(interp, "channel \"", argv[2], "\" wasn't opened for ", doing, nullptr);
        return QEL_ERROR;
    }
    if (argc == 4 && Qel_SetChannelOption(interp, chan, option, argv[3]) != QEL_OK) {
        return QEL_ERROR;
    }
    DString value;
    if (Qel_GetChannelOption(interp, chan, option, value.get()) != QEL_OK) {
        panic("Qel_KanjiCmd: internal error");
    }
    Qel_DStringResult(interp, value.get());
    return QEL_OK;
}

/*
 * Runs the command behind a subcommand on the words after it, with the
 * subcommand's full name as the command word (none of these commands
 * evaluates scripts, so the caller's word vector is borrowed briefly).
 */
int Delegate(Qel_CmdProc *proc, Qel_ClientData data, Qel_Interp *interp, int argc,
             const char **argv, int index) {
    const char *typed = argv[1];
    argv[1] = kKanjiOptions[index].name;
    int code = proc(data, interp, argc - 1, argv + 1);
    argv[1] = typed;
    return code;
}

}  // namespace

int Qel_KanjiCmd(Qel_ClientData data, Qel_Interp *interp, int argc, const char **argv) {
    if (argc < 2) {
        return WrongArgs(interp, argv[0], " option arg ?arg ...?");
    }
    int index = FindOption(kKanjiOptions, argv[1]);
    if (index < 0) {
        Qel_AppendResult(interp, "bad option \"", argv[1],
                         "\": should be code, conversion, convertWhenCompile, "
                         "defaultInputCode, defaultOutputCode, internalCode, inputCode, "
                         "lsearch, lsort, outputCode, preferSjis, scanKanjiToken, split, "
                         "or string",
                         nullptr);
        return QEL_ERROR;
    }
    if (!CheckCount(interp, argv[0], kKanjiOptions[index], argc - 2)) {
        return QEL_ERROR;
    }
    Interp *iPtr = AsInterp(interp);
    switch (static_cast<KanjiOpt>(index)) {
    case KanjiOpt::Code: {
        int code;
        Qel_KanjiString(interp, argv[2], nullptr, &code);
        SetStaticResult(interp, CodeName(code));
        return QEL_OK;
    }
    case KanjiOpt::Conversion: {
        int from, to;
        if (Qel_GetKanjiCode(interp, argv[2], &from) != QEL_OK ||
            Qel_GetKanjiCode(interp, argv[3], &to) != QEL_OK) {
            return QEL_ERROR;
        }
        /*
         * ANY as a source means "detect first", as a target "no
         * conversion".  Taken as a code of its own it would make every
         * byte a unit: Shift-JIS text "converted" from ANY into EUC or
         * JIS would come out as strings of single-byte kana, and any text
         * converted to ANY as EUC bytes.
         */
        if (from == QEL_ANY) {
            Qel_KanjiString(interp, argv[4], nullptr, &from);
        }
        if (from == to || from == QEL_ANY || to == QEL_ANY) {
            Qel_SetResult(interp, const_cast<char *>(argv[4]), QEL_VOLATILE);
        } else {
            Qel_SetResult(interp, QelKanjiConvert(from, to, argv[4], nullptr), QEL_DYNAMIC);
        }
        return QEL_OK;
    }
    case KanjiOpt::ConvertWhenCompile: {
        if (argc == 3) {
            int value;
            if (Qel_GetBoolean(interp, argv[2], &value) != QEL_OK) {
                return QEL_ERROR;
            }
            iPtr->convertWhenCompile = value ? 1 : 0;
            Qel_SetResult(interp, const_cast<char *>(argv[2]), QEL_VOLATILE);
            return QEL_OK;
        }
        SetStaticResult(interp, iPtr->convertWhenCompile ? "yes" : "no");
        return QEL_OK;
    }
    case KanjiOpt::DefaultInputCode:
        return CodeSetting(interp, &iPtr->defaultInputCode, argc, argv);
    case KanjiOpt::DefaultOutputCode:
        return CodeSetting(interp, &iPtr->defaultOutputCode, argc, argv);
    case KanjiOpt::InternalCode:
        return CodeSetting(interp, &iPtr->internalCode, argc, argv);
    case KanjiOpt::InputCode:
        return ChannelCode(interp, argc, argv, QEL_READABLE, "-inputCode", "reading");
    case KanjiOpt::OutputCode:
        return ChannelCode(interp, argc, argv, QEL_WRITABLE, "-outputCode", "writing");
    case KanjiOpt::Lsearch:
        return Delegate(Qel_KlsearchCmd, data, interp, argc, argv, index);
    case KanjiOpt::Lsort:
        return Delegate(Qel_KlsortCmd, data, interp, argc, argv, index);
    case KanjiOpt::PreferSjis:
        return SwitchSetting(interp, &globalAssumeSjis, "preferSjis", argc, argv);
    case KanjiOpt::ScanKanjiToken:
        return SwitchSetting(interp, &globalDoKanjiScan, "scanKanjiToken", argc, argv);
    case KanjiOpt::Split:
        return Delegate(Qel_KsplitCmd, data, interp, argc, argv, index);
    case KanjiOpt::String:
        return Delegate(Qel_KstringCmd, data, interp, argc, argv, index);
    }
    return QEL_OK;
}
