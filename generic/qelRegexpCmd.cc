/*
 * qelRegexpCmd.cc --
 *
 *	The regexp and regsub commands: matching a pattern against a text and
 *	setting match variables, and substituting matches into a copy of a
 *	text.  Both are string-form commands over the engine in qelRegexp.cc.
 *
 *	With -nocase the pattern and the text are matched as copies in which
 *	ASCII capitals are lowered; results are always cut from the caller's
 *	own text at the same offsets.  Lowering skips Japanese characters,
 *	whose second bytes may look like ASCII letters.
 */

#include "qelRegexp.h"

#include <cstdio>
#include <cstring>
#include <optional>

namespace {

/* The argument messages of the shared helpers, for text words. */
void WrongArgs(Qel_Interp *interp, const char *command, const char *usage) {
    ObjRef word(Qel_NewStringObj(command, -1));
    Qel_Obj *words[] = {word.get()};
    Qel_WrongNumArgs(interp, 1, words, usage);
}

/* Index of word in the null-terminated table (exact match), or -1 with the error set. */
int LookupSwitch(Qel_Interp *interp, const char *word, const char *const *table) {
    ObjRef value(Qel_NewStringObj(word, -1));
    int index;
    if (Qel_GetIndexFromObj(interp, value.get(), table, "switch", QEL_EXACT, &index) != QEL_OK) {
        return -1;
    }
    return index;
}

int CouldNotSet(Qel_Interp *interp, const char *name) {
    Qel_ResetResult(interp);
    Qel_AppendResult(interp, "couldn't set variable \"", name, "\"", nullptr);
    return QEL_ERROR;
}

/* A copy of a text with ASCII capitals lowered (Japanese characters kept). */
class LoweredCopy {
  public:
    explicit LoweredCopy(const char *text) {
        size_t n = std::strlen(text);
        copy_ = Qel_Alloc(static_cast<unsigned>(n + 1));
        QelKanjiUnits units(text + n);
        size_t i = 0;
        while (i < n) {
            int unit = units.Unit(text + i);
            if (unit == 1) {
                char c = text[i];
                copy_[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            } else {
                std::memcpy(copy_ + i, text + i, static_cast<size_t>(unit));
            }
            i += static_cast<size_t>(unit);
        }
        copy_[n] = '\0';
    }
    ~LoweredCopy() { Qel_Free(copy_); }
    LoweredCopy(const LoweredCopy &) = delete;
    LoweredCopy &operator=(const LoweredCopy &) = delete;
    const char *get() const { return copy_; }

  private:
    char *copy_;
};

/*
 * Owns a Qel_DString for the length of a scope.  Text beyond the limit
 * of regsub's output is refused: the string is then marked too long and
 * takes no more.
 */
class DString {
  public:
    DString() { Qel_DStringInit(&ds_); }
    ~DString() { Qel_DStringFree(&ds_); }
    DString(const DString &) = delete;
    DString &operator=(const DString &) = delete;
    void Append(const char *bytes, size_t n) {
        size_t limit = qelRegTuning.maxSubstituted < 0x3FFFFFFF ? qelRegTuning.maxSubstituted
                                                                 : 0x3FFFFFFF;
        auto used = static_cast<size_t>(Qel_DStringLength(&ds_));
        if (tooLong_ || used > limit || n > limit - used) {
            tooLong_ = true;
            return;
        }
        Qel_DStringAppend(&ds_, bytes, static_cast<int>(n));
    }
    void Clear() { Qel_DStringSetLength(&ds_, 0); }
    const char *value() { return Qel_DStringValue(&ds_); }
    bool tooLong() const { return tooLong_; }

  private:
    Qel_DString ds_;
    bool tooLong_ = false;
};

/*
 * A replacement text, parsed once for all the matches of a regsub: "&"
 * and "\0" stand for the whole match and "\1" to "\9" for the
 * subexpressions; "\\" and "\&" give the character itself; any other
 * backslash and the character after it are kept as they are.
 */
class Replacement {
  public:
    explicit Replacement(const char *subSpec) {
        size_t n = std::strlen(subSpec);
        pieces_ = reinterpret_cast<Piece *>(Qel_Alloc(static_cast<unsigned>((n + 1) * sizeof(Piece))));
        QelKanjiUnits units(subSpec + n);
        const char *src = subSpec;
        const char *end = subSpec + n;
        while (src < end) {
            const char *plain = src;
            while (src < end && *src != '&' && *src != '\\') {
                src += units.Unit(src);
            }
            if (src > plain) {
                Add(plain, src - plain, -1);
            }
            if (src == end) {
                break;
            }
            if (*src == '&') {
                Add(nullptr, 0, 0);
                ++src;
            } else if (src[1] >= '0' && src[1] <= '9') {
                Add(nullptr, 0, src[1] - '0');
                src += 2;
            } else if (src[1] == '\\' || src[1] == '&') {
                Add(src + 1, 1, -1);
                src += 2;
            } else if (src + 1 == end) {
                Add(src, 1, -1);
                ++src;
            } else {
                int unit = 1 + units.Unit(src + 1);
                Add(src, unit, -1);
                src += unit;
            }
        }
    }
    ~Replacement() { Qel_Free(reinterpret_cast<char *>(pieces_)); }
    Replacement(const Replacement &) = delete;
    Replacement &operator=(const Replacement &) = delete;

    /*
     * Appends the replacement for the last match of re, whose positions
     * lie in matched; the texts are cut from original at the same offsets.
     */
    void AppendTo(DString &out, Qel_RegExp re, const char *matched, const char *original) const {
        for (int i = 0; i < count_; ++i) {
            const Piece &piece = pieces_[i];
            if (piece.group < 0) {
                out.Append(piece.text, piece.length);
                continue;
            }
            const char *s, *e;
            Qel_RegExpRange(re, piece.group, &s, &e);
            if (s != nullptr && e != nullptr) {
                out.Append(original + (s - matched), static_cast<size_t>(e - s));
            }
        }
    }

  private:
    struct Piece {
        const char *text;  /* Literal bytes, or null for a group. */
        size_t length;
        int group;         /* 0-9, or -1 for literal bytes. */
    };
    void Add(const char *text, ptrdiff_t length, int group) {
        pieces_[count_++] = Piece{text, static_cast<size_t>(length), group};
    }

    Piece *pieces_;
    int count_ = 0;
};

const char *const kRegexpSwitches[] = {"-indices", "-nocase", "--", nullptr};
const char *const kRegsubSwitches[] = {"-all", "-nocase", "--", nullptr};

}  // namespace

int Qel_RegexpCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    bool indices = false, noCase = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        int which = LookupSwitch(interp, argv[i], kRegexpSwitches);
        if (which < 0) {
            return QEL_ERROR;
        }
        if (which == 2) {
            ++i;
            break;
        }
        (which == 0 ? indices : noCase) = true;
    }
    if (argc - i < 2) {
        WrongArgs(interp, argv[0],
                  "?switches? exp string ?matchVar? ?subMatchVar subMatchVar ...?");
        return QEL_ERROR;
    }
    const char *exp = argv[i];
    const char *string = argv[i + 1];
    const char *const *vars = argv + i + 2;
    int varCount = argc - i - 2;

    std::optional<LoweredCopy> lowExp, lowString;
    const char *text = string;
    if (noCase) {
        exp = lowExp.emplace(exp).get();
        text = lowString.emplace(string).get();
    }
    Qel_RegExp re = Qel_RegExpCompile(interp, exp);
    if (re == nullptr) {
        return QEL_ERROR;
    }
    int match = Qel_RegExpExec(interp, re, text, text);
    if (match < 0) {
        return QEL_ERROR;
    }
    if (match == 0) {
        Qel_SetResult(interp, const_cast<char *>("0"), QEL_STATIC);
        return QEL_OK;
    }

    /*
     * Take every range before setting any variable: a variable trace may
     * run regexp again and so reuse or free the compiled pattern.
     */
    struct Range {
        long first, last; /* Byte offsets, or -1 when the group took no part. */
    } ranges[QEL_NSUBEXP];
    for (int k = 0; k < QEL_NSUBEXP; ++k) {
        const char *s, *e;
        Qel_RegExpRange(re, k, &s, &e);
        if (s == nullptr || e == nullptr) {
            ranges[k] = {-1, -1};
        } else {
            ranges[k] = {static_cast<long>(s - text), static_cast<long>(e - text)};
        }
    }

    DString value;
    for (int k = 0; k < varCount; ++k) {
        Range r = k < QEL_NSUBEXP ? ranges[k] : Range{-1, -1};
        value.Clear();
        if (indices) {
            char buf[2 * 24];
            long last = r.first < 0 ? -1 : r.last - 1;
            int n = std::snprintf(buf, sizeof buf, "%ld %ld", r.first, last);
            value.Append(buf, static_cast<size_t>(n));
        } else if (r.first >= 0) {
            value.Append(string + r.first, static_cast<size_t>(r.last - r.first));
        }
        if (Qel_SetVar(interp, vars[k], value.value(), 0) == nullptr) {
            return CouldNotSet(interp, vars[k]);
        }
    }
    Qel_SetResult(interp, const_cast<char *>("1"), QEL_STATIC);
    return QEL_OK;
}

int Qel_RegsubCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    bool all = false, noCase = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        int which = LookupSwitch(interp, argv[i], kRegsubSwitches);
        if (which < 0) {
            return QEL_ERROR;
        }
        if (which == 2) {
            ++i;
            break;
        }
        (which == 0 ? all : noCase) = true;
    }
    if (argc - i != 4) {
        WrongArgs(interp, argv[0], "?switches? exp string subSpec varName");
        return QEL_ERROR;
    }
    const char *exp = argv[i];
    const char *string = argv[i + 1];
    const char *subSpec = argv[i + 2];
    const char *varName = argv[i + 3];

    std::optional<LoweredCopy> lowExp, lowString;
    const char *text = string;
    if (noCase) {
        exp = lowExp.emplace(exp).get();
        text = lowString.emplace(string).get();
    }
    Qel_RegExp re = Qel_RegExpCompile(interp, exp);
    if (re == nullptr) {
        return QEL_ERROR;
    }

    Replacement replacement(subSpec);
    DString out;
    int count = 0;
    size_t p = 0;
    if (*string != '\0') {
        for (;;) {
            int match = Qel_RegExpExec(interp, re, text + p, text);
            if (match < 0) {
                return QEL_ERROR;
            }
            if (match == 0) {
                break;
            }
            ++count;
            const char *s, *e;
            Qel_RegExpRange(re, 0, &s, &e);
            auto ms = static_cast<size_t>(s - text);
            auto me = static_cast<size_t>(e - text);
            out.Append(string + p, ms - p);
            replacement.AppendTo(out, re, text, string);
            if (ms == me) {
                /*
                 * An empty match copies one more byte and moves past it, so
                 * that the walk advances; at the end of the text there is
                 * no byte left to copy and the walk stops there.
                 */
                if (string[me] == '\0') {
                    p = me;
                    break;
                }
                out.Append(string + me, 1);
                p = me + 1;
            } else {
                p = me;
            }
            if (!all || string[p] == '\0' || out.tooLong()) {
                break;
            }
        }
    }
    out.Append(string + p, std::strlen(string + p));
    if (out.tooLong()) {
        Qel_AppendResult(interp, "substituted string too long", nullptr);
        return QEL_ERROR;
    }

    if (Qel_SetVar(interp, varName, out.value(), 0) == nullptr) {
        return CouldNotSet(interp, varName);
    }
    char buf[24];
    std::snprintf(buf, sizeof buf, "%d", count);
    Qel_SetResult(interp, buf, QEL_VOLATILE);
    return QEL_OK;
}
