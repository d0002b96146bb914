/*
 * qelWString.cc --
 *
 *	Wide strings: 0-terminated arrays of QelWChar units in which every
 *	Japanese or ASCII character is one unit, for the code that counts,
 *	indexes, compares or lays out characters rather than bytes.  This file
 *	holds the string primitives, the growable Qel_DWString, glob-style
 *	matching on units, the process-wide cache that lets every user of the
 *	same text share one wide string and its decoded forms, and the byte
 *	searches that never stop inside a multi-byte character.
 *
 *	The cache is keyed by the text together with the kanji code it was
 *	read in: the same bytes read as Shift-JIS and as EUC are different
 *	characters, so each code has a text table of its own, and a second
 *	table maps each shared wide string back to its record.
 */

#include "qelInt.h"

#include <cstdint>

namespace {

constexpr int kCodes = QEL_ANY + 1;

inline size_t UnitBytes(long long units) {
    long long bytes = units * static_cast<long long>(sizeof(QelWChar));
    if (units < 0 || bytes > 0x7FFFFFFF) {
        panic("unable to alloc %lld bytes", bytes);
    }
    return static_cast<size_t>(bytes);
}

inline QelWChar *AllocUnits(long long units) {
    return reinterpret_cast<QelWChar *>(Qel_Alloc(static_cast<unsigned>(UnitBytes(units))));
}

inline void FreeUnits(const QelWChar *w) {
    Qel_Free(reinterpret_cast<char *>(const_cast<QelWChar *>(w)));
}

/* The interpreter's kanji code, or fallback when there is none or it is ANY. */
inline int CodeOr(Qel_Interp *interp, int fallback) {
    if (interp != nullptr) {
        int code = Qel_KanjiCode(interp);
        if (code >= QEL_JIS && code < QEL_ANY) {
            return code;
        }
    }
    return fallback;
}

/* A new allocation holding the wide string decoded in code. */
char *DecodeToNew(int code, const QelWChar *wide) {
    int n = Qel_KanjiDecode(code, wide, nullptr);
    char *text = Qel_Alloc(static_cast<unsigned>(n) + 1);
    Qel_KanjiDecode(code, wide, text);
    return text;
}

/* A new allocation holding the text encoded from code; units in *countOut. */
QelWChar *EncodeToNew(int code, const char *text, int *countOut) {
    int n = Qel_KanjiEncode(code, text, nullptr);
    QelWChar *wide = AllocUnits(static_cast<long long>(n) + 1);
    Qel_KanjiEncode(code, text, wide);
    *countOut = n;
    return wide;
}

/* ------------------------------------------------------------------------
 * Substring search: the two-way algorithm, linear in time with constant
 * space, so that no haystack and needle make the search quadratic.
 */

/*
 * Finds a critical factorization of the needle: answers the split point
 * and stores the period of the right half.
 */
ptrdiff_t CriticalFactorization(const QelWChar *needle, ptrdiff_t n, ptrdiff_t *periodOut) {
    /* Maximal suffix for the unit order, then for the reversed order. */
    ptrdiff_t best[2], period[2];
    for (int reversed = 0; reversed < 2; ++reversed) {
        ptrdiff_t ms = -1, j = 0, k = 1, p = 1;
        while (j + k < n) {
            QelWChar a = needle[j + k];
            QelWChar b = needle[ms + k];
            bool less = reversed ? b < a : a < b;
            if (less) {
                j += k;
                k = 1;
                p = j - ms;
            } else if (a == b) {
                if (k != p) {
                    ++k;
                } else {
                    j += p;
                    k = 1;
                }
            } else {
                ms = j++;
                k = p = 1;
            }
        }
        best[reversed] = ms;
        period[reversed] = p;
    }
    int pick = best[1] < best[0] ? 0 : 1;
    *periodOut = period[pick];
    return best[pick] + 1;
}

const QelWChar *TwoWaySearch(const QelWChar *hay, ptrdiff_t hayLen, const QelWChar *needle,
                             ptrdiff_t n) {
    ptrdiff_t period;
    ptrdiff_t suffix = CriticalFactorization(needle, n, &period);
    bool periodic = period + suffix <= n &&
                    std::memcmp(needle, needle + period, UnitBytes(suffix)) == 0;
    if (periodic) {
        /* Remember how much of the left half matched at the last shift. */
        ptrdiff_t memory = 0;
        for (ptrdiff_t j = 0; j <= hayLen - n;) {
            ptrdiff_t i = suffix > memory ? suffix : memory;
            while (i < n && needle[i] == hay[i + j]) {
                ++i;
            }
            if (i >= n) {
                i = suffix - 1;
                while (i >= memory && needle[i] == hay[i + j]) {
                    --i;
                }
                if (i < memory) {
                    return hay + j;
                }
                j += period;
                memory = n - period;
            } else {
                j += i - suffix + 1;
                memory = 0;
            }
        }
    } else {
        period = (suffix > n - suffix ? suffix : n - suffix) + 1;
        for (ptrdiff_t j = 0; j <= hayLen - n;) {
            ptrdiff_t i = suffix;
            while (i < n && needle[i] == hay[i + j]) {
                ++i;
            }
            if (i >= n) {
                i = suffix - 1;
                while (i >= 0 && needle[i] == hay[i + j]) {
                    --i;
                }
                if (i < 0) {
                    return hay + j;
                }
                j += period;
            } else {
                j += i - suffix + 1;
            }
        }
    }
    return nullptr;
}

/* ------------------------------------------------------------------------
 * The cache.
 */

struct WStrRecord {
    int code;                 /* Code the record was registered in. */
    char *texts[kCodes];      /* The text in each code, made on demand. */
    QelWChar *wide;           /* Shared by every holder. */
    int refCount;             /* Outstanding references. */
    Qel_HashEntry *textEntry; /* Entry in the text table of its code. */
    Qel_HashEntry *wideEntry; /* Entry in the table of wide strings. */
};

struct WStrCache {
    bool created = false;
    Qel_HashTable byText[kCodes]; /* Text -> record, one table per code. */
    Qel_HashTable byWide;         /* Wide string's address -> record. */
};

WStrCache cache;

void CreateCache() {
    for (auto &table : cache.byText) {
        Qel_InitHashTable(&table, QEL_STRING_KEYS);
    }
    Qel_InitHashTable(&cache.byWide, QEL_ONE_WORD_KEYS);
    cache.created = true;
}

/*
 * Makes a record for a text that the text entry was just created for;
 * takes over the text and the wide string.
 */
WStrRecord *NewRecord(Qel_HashEntry *textEntry, int code, char *text, QelWChar *wide,
                      const char *who) {
    auto *rec = reinterpret_cast<WStrRecord *>(Qel_Alloc(sizeof(WStrRecord)));
    std::memset(rec, 0, sizeof *rec);
    rec->code = code;
    rec->texts[code] = text;
    rec->wide = wide;
    rec->refCount = 1;
    rec->textEntry = textEntry;
    Qel_SetHashValue(textEntry, rec);
    int isNew;
    rec->wideEntry = Qel_CreateHashEntry(&cache.byWide, wide, &isNew);
    if (!isNew) {
        panic("wstr already registered in %s", who);
    }
    Qel_SetHashValue(rec->wideEntry, rec);
    return rec;
}

/* The record of a wide string handed out by the cache, or null. */
WStrRecord *FindRecord(const QelWChar *wide) {
    Qel_HashEntry *entry = Qel_FindHashEntry(&cache.byWide, wide);
    return entry != nullptr ? static_cast<WStrRecord *>(Qel_GetHashValue(entry)) : nullptr;
}

/*
 * The common tail of insert and delete: registers the new wide string
 * under its text in the process default or interpreter code, or shares
 * the record that already has that text, and gives up the caller's
 * reference to the old one.
 */
const QelWChar *ReplaceWStr(Qel_Interp *interp, const QelWChar *old, QelWChar *fresh,
                            const char *who) {
    int code = CodeOr(interp, Qel_DefaultKanjiCode());
    char *text = DecodeToNew(code, fresh);
    int isNew;
    Qel_HashEntry *entry = Qel_CreateHashEntry(&cache.byText[code], text, &isNew);
    if (isNew) {
        NewRecord(entry, code, text, fresh, who);
        Qel_FreeWStr(old);
        return fresh;
    }
    auto *rec = static_cast<WStrRecord *>(Qel_GetHashValue(entry));
    /* Count the new reference first: the old string may be this very record. */
    rec->refCount++;
    Qel_FreeWStr(old);
    FreeUnits(fresh);
    Qel_Free(text);
    return rec->wide;
}

}  // namespace

/* ------------------------------------------------------------------------
 * Primitives.
 */

int Qel_WStrlen(const QelWChar *s) {
    const QelWChar *p = s;
    while (*p != 0) {
        ++p;
    }
    return static_cast<int>(p - s);
}

QelWChar *Qel_WStrcpy(QelWChar *dst, const QelWChar *src) {
    QelWChar *d = dst;
    while ((*d++ = *src++) != 0) {
    }
    return dst;
}

QelWChar *Qel_WStrncpy(QelWChar *dst, const QelWChar *src, int n) {
    int i = 0;
    for (; i < n && src[i] != 0; ++i) {
        dst[i] = src[i];
    }
    for (; i < n; ++i) {
        dst[i] = 0;
    }
    return dst;
}

int Qel_WStrcmp(const QelWChar *a, const QelWChar *b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return static_cast<int>(*a) - static_cast<int>(*b);
}

int Qel_WStrncmp(const QelWChar *a, const QelWChar *b, int n) {
    for (int i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return static_cast<int>(a[i]) - static_cast<int>(b[i]);
        }
        if (a[i] == 0) {
            break;
        }
    }
    return 0;
}

QelWChar *Qel_WStrstr(const QelWChar *hay, const QelWChar *needle) {
    auto *mutableHay = const_cast<QelWChar *>(hay);
    if (needle[0] == 0) {
        return mutableHay;
    }
    if (needle[1] == 0) {
        for (const QelWChar *p = hay; *p != 0; ++p) {
            if (*p == needle[0]) {
                return const_cast<QelWChar *>(p);
            }
        }
        return nullptr;
    }
    /* Start at the first place where the first unit occurs. */
    while (*hay != 0 && *hay != needle[0]) {
        ++hay;
    }
    ptrdiff_t hayLen = Qel_WStrlen(hay);
    ptrdiff_t n = Qel_WStrlen(needle);
    if (hayLen < n) {
        return nullptr;
    }
    return const_cast<QelWChar *>(TwoWaySearch(hay, hayLen, needle, n));
}

/*
 * Glob-style matching unit by unit.  A "*" is matched by trying the rest
 * of the pattern at every later position; only the most recent "*" needs
 * to be retried, because every other pattern element matches exactly one
 * unit, so the walk keeps one restart point instead of recursing, and a
 * pattern of many stars neither deepens the stack nor takes exponential
 * time.
 */
int Qel_WStringMatch(const QelWChar *string, const QelWChar *pattern) {
    const QelWChar *s = string;
    const QelWChar *p = pattern;
    const QelWChar *starPattern = nullptr;
    const QelWChar *starString = nullptr;

    for (;;) {
        if (*p == '*') {
            while (*p == '*') {
                ++p;
            }
            if (*p == 0) {
                return 1;
            }
            starPattern = p;
            starString = s;
            continue;
        }
        bool ok;
        if (*p == 0) {
            if (*s == 0) {
                return 1;
            }
            ok = false;
        } else if (*s == 0) {
            ok = false;
        } else if (*p == '?') {
            ok = true;
            ++p;
        } else if (*p == '[') {
            const QelWChar *q = p + 1;
            QelWChar c = *s;
            ok = false;
            for (;;) {
                if (*q == ']' || *q == 0) {
                    break;
                }
                if (*q == c) {
                    ok = true;
                    break;
                }
                if (q[1] == '-') {
                    QelWChar c2 = q[2];
                    if (c2 == 0) {
                        break;
                    }
                    if ((*q <= c && c <= c2) || (c2 <= c && c <= *q)) {
                        ok = true;
                        break;
                    }
                    q += 2;
                }
                ++q;
            }
            if (ok) {
                /* Skip the rest of the class; an unclosed one ends the pattern. */
                while (*q != ']' && *q != 0) {
                    ++q;
                }
                p = *q == ']' ? q + 1 : q;
            }
        } else {
            const QelWChar *lit = p;
            if (*lit == '\\') {
                ++lit;
            }
            ok = *lit != 0 && *lit == *s;
            if (ok) {
                p = lit + 1;
            }
        }
        if (ok) {
            ++s;
            continue;
        }
        /* Retry the last star one unit further on, while the string lasts. */
        if (starPattern == nullptr || *starString == 0) {
            return 0;
        }
        ++starString;
        s = starString;
        p = starPattern;
    }
}

/* ------------------------------------------------------------------------
 * Growable wide strings.
 */

void Qel_DWStringInit(Qel_DWString *ds) {
    ds->string = ds->staticSpace;
    ds->length = 0;
    ds->spaceAvl = QEL_DWSTRING_STATIC_SIZE;
    ds->staticSpace[0] = 0;
}

namespace {

/* Moves the used units into a new buffer of the given capacity. */
void GrowTo(Qel_DWString *ds, long long capacity) {
    QelWChar *buf = AllocUnits(capacity);
    std::memcpy(buf, ds->string, UnitBytes(ds->length));
    if (ds->string != ds->staticSpace) {
        FreeUnits(ds->string);
    }
    ds->string = buf;
    ds->spaceAvl = static_cast<int>(capacity);
}

}  // namespace

QelWChar *Qel_DWStringAppend(Qel_DWString *ds, const QelWChar *wide, int count) {
    if (count < 0) {
        count = Qel_WStrlen(wide);
    }
    long long newLength = static_cast<long long>(ds->length) + count;
    if (newLength >= ds->spaceAvl) {
        /* Units taken from the string itself must survive the move. */
        auto at = reinterpret_cast<uintptr_t>(wide);
        auto base = reinterpret_cast<uintptr_t>(ds->string);
        bool inside = at >= base && at < base + UnitBytes(ds->spaceAvl);
        GrowTo(ds, 2 * newLength);
        if (inside) {
            wide = ds->string + (at - base) / sizeof(QelWChar);
        }
    }
    std::memmove(ds->string + ds->length, wide, UnitBytes(count));
    ds->length = static_cast<int>(newLength);
    ds->string[ds->length] = 0;
    return ds->string;
}

void Qel_DWStringSetLength(Qel_DWString *ds, int length) {
    if (length < 0) {
        length = 0;
    }
    if (length >= ds->spaceAvl) {
        GrowTo(ds, static_cast<long long>(length) + 1);
    }
    ds->length = length;
    ds->string[length] = 0;
}

void Qel_DWStringFree(Qel_DWString *ds) {
    if (ds->string != ds->staticSpace) {
        FreeUnits(ds->string);
    }
    Qel_DWStringInit(ds);
}

void Qel_DWStringResult(Qel_Interp *interp, Qel_DWString *ds) {
    char *text = DecodeToNew(Qel_KanjiCode(interp), ds->string);
    Qel_ResetResult(interp);
    Qel_SetResult(interp, text, QEL_DYNAMIC);
    Qel_DWStringFree(ds);
}

void Qel_DWStringGetResult(Qel_Interp *interp, Qel_DWString *ds) {
    int n;
    QelWChar *wide = EncodeToNew(Qel_KanjiCode(interp), Qel_GetStringResult(interp), &n);
    /* Releases the string result through its free procedure; leaves "". */
    Qel_SetResult(interp, nullptr, QEL_STATIC);
    if (ds->string != ds->staticSpace) {
        FreeUnits(ds->string);
    }
    if (n >= QEL_DWSTRING_STATIC_SIZE) {
        ds->string = wide;
        ds->spaceAvl = n + 1;
    } else {
        ds->string = ds->staticSpace;
        ds->spaceAvl = QEL_DWSTRING_STATIC_SIZE;
        std::memcpy(ds->staticSpace, wide, UnitBytes(n + 1));
        FreeUnits(wide);
    }
    ds->length = n;
}

/* ------------------------------------------------------------------------
 * The cache of shared wide strings.
 */

const QelWChar *Qel_GetWStr(Qel_Interp *interp, const char *text, int *codeOut) {
    if (!cache.created) {
        CreateCache();
    }
    int code = CodeOr(interp, -1);
    if (code < 0) {
        Qel_KanjiString(interp, text, nullptr, &code);
    }
    int isNew;
    Qel_HashEntry *entry = Qel_CreateHashEntry(&cache.byText[code], text, &isNew);
    WStrRecord *rec;
    if (isNew) {
        int n;
        QelWChar *wide = EncodeToNew(code, text, &n);
        rec = NewRecord(entry, code, QelStrDup(text), wide, "Qel_GetWStr");
    } else {
        rec = static_cast<WStrRecord *>(Qel_GetHashValue(entry));
        rec->refCount++;
    }
    if (codeOut != nullptr) {
        *codeOut = rec->code;
    }
    return rec->wide;
}

void Qel_FreeWStr(const QelWChar *wide) {
    if (!cache.created) {
        panic("Qel_FreeWStr called before Qel_GetWStr");
    }
    WStrRecord *rec = FindRecord(wide);
    if (rec == nullptr) {
        panic("Qel_FreeWStr received unknown wstr argument");
    }
    if (--rec->refCount > 0) {
        return;
    }
    for (char *text : rec->texts) {
        if (text != nullptr) {
            Qel_Free(text);
        }
    }
    Qel_DeleteHashEntry(rec->textEntry);
    Qel_DeleteHashEntry(rec->wideEntry);
    FreeUnits(rec->wide);
    Qel_Free(reinterpret_cast<char *>(rec));
}

const QelWChar *Qel_InsertWStr(Qel_Interp *interp, const QelWChar *wide, int index,
                               const QelWChar *insertWide) {
    if (!cache.created) {
        panic("Qel_InsertWStr called before Qel_GetWStr");
    }
    /* An index outside the string is held to its ends. */
    int length = Qel_WStrlen(wide);
    int extra = Qel_WStrlen(insertWide);
    index = index < 0 ? 0 : (index > length ? length : index);
    QelWChar *fresh = AllocUnits(static_cast<long long>(length) + extra + 1);
    std::memcpy(fresh, wide, UnitBytes(index));
    std::memcpy(fresh + index, insertWide, UnitBytes(extra));
    std::memcpy(fresh + index + extra, wide + index, UnitBytes(length - index + 1));
    return ReplaceWStr(interp, wide, fresh, "Qel_InsertWStr");
}

const QelWChar *Qel_DeleteWStr(Qel_Interp *interp, const QelWChar *wide, int index, int count) {
    if (!cache.created) {
        panic("Qel_DeleteWStr called before Qel_GetWStr");
    }
    /* The deleted range is held inside the string. */
    int length = Qel_WStrlen(wide);
    index = index < 0 ? 0 : (index > length ? length : index);
    count = count < 0 ? 0 : (count > length - index ? length - index : count);
    QelWChar *fresh = AllocUnits(static_cast<long long>(length) - count + 1);
    std::memcpy(fresh, wide, UnitBytes(index));
    std::memcpy(fresh + index, wide + index + count, UnitBytes(length - index - count + 1));
    return ReplaceWStr(interp, wide, fresh, "Qel_DeleteWStr");
}

const char *Qel_DecodeWStr(Qel_Interp *interp, const QelWChar *wide, int *codeOut) {
    if (!cache.created) {
        panic("Qel_DecodeWStr called before Qel_GetWStr");
    }
    WStrRecord *rec = FindRecord(wide);
    if (rec == nullptr) {
        panic("Qel_DecodeWStr received unknown wstr argument");
    }
    if (codeOut != nullptr) {
        *codeOut = rec->code;
    }
    int code = CodeOr(interp, rec->code);
    if (rec->texts[code] == nullptr) {
        rec->texts[code] = DecodeToNew(code, rec->wide);
    }
    return rec->texts[code];
}

/* ------------------------------------------------------------------------
 * Byte searches that step over multi-byte characters.
 */

char *Qel_KStrchr(const char *text, int ch) {
    const char *end = text + std::strlen(text);
    const auto want = static_cast<unsigned char>(ch);
    for (const char *p = text;;) {
        auto b = static_cast<unsigned char>(*p);
        /* The byte comes first, so that a lead byte can be searched for. */
        if (b == want) {
            return const_cast<char *>(p);
        }
        if (b == 0) {
            return nullptr;
        }
        p += QelUnitLength(p, end);
    }
}

char *Qel_KStrrchr(const char *text, int ch) {
    const char *end = text + std::strlen(text);
    const auto want = static_cast<unsigned char>(ch);
    const char *last = nullptr;
    for (const char *p = text; p < end;) {
        if (QelIsKanjiStart(static_cast<unsigned char>(*p))) {
            p += QelUnitLength(p, end);
            continue;
        }
        if (static_cast<unsigned char>(*p) == want) {
            last = p;
        }
        ++p;
    }
    return const_cast<char *>(last);
}

char *Qel_KStrpbrk(const char *text, const char *set) {
    const char *end = text + std::strlen(text);
    for (const char *p = text; p < end;) {
        if (QelIsKanjiStart(static_cast<unsigned char>(*p))) {
            p += QelUnitLength(p, end);
            continue;
        }
        if (std::strchr(set, *p) != nullptr) {
            return const_cast<char *>(p);
        }
        ++p;
    }
    return nullptr;
}
