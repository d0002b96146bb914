/*
 * qelListFmt.cc --
 *
 *	The list text format in both directions: finding and collapsing the
 *	elements of a list text, and quoting texts so that each becomes one
 *	element; also the concatenation helpers and glob-style matching.
 *	Kanji units are stepped over whole everywhere, so that the second
 *	byte of a Japanese character is never taken as a brace, quote,
 *	backslash or white space.
 */

#include "qelInt.h"

#include <cstdint>
#include <cstdio>

namespace {

/* Sets "msg" as the interpreter's result, if there is an interpreter. */
void SetError(Qel_Interp *interp, const char *msg) {
    if (interp != nullptr) {
        Qel_SetObjResult(interp, Qel_NewStringObj(msg, -1));
    }
}

void SetFollowedByError(Qel_Interp *interp, const char *kind, const char *after,
                        const char *limit) {
    if (interp == nullptr) {
        return;
    }
    const char *p = after;
    while (p < limit && !QelIsSpace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    Qel_Obj *msg = Qel_NewStringObj("list element in ", -1);
    Qel_AppendStringsToObj(msg, kind, " followed by \"", nullptr);
    Qel_AppendToObj(msg, after, static_cast<int>(p - after));
    Qel_AppendToObj(msg, "\" instead of space", -1);
    Qel_SetObjResult(interp, msg);
}

}  // namespace

int QelFindElement(Qel_Interp *interp, const char *list, int length, const char **elementOut,
                   const char **nextOut, int *sizeOut, int *bracedOut) {
    const char *limit = list + length;
    const char *p = list;
    while (p < limit && QelIsSpace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    if (p == limit) {
        *elementOut = limit;
        *nextOut = limit;
        *sizeOut = 0;
        if (bracedOut != nullptr) {
            *bracedOut = 0;
        }
        return QEL_OK;
    }

    enum { Bare, Braced, Quoted } kind = Bare;
    int depth = 0;
    if (*p == '{') {
        kind = Braced;
        depth = 1;
        ++p;
    } else if (*p == '"') {
        kind = Quoted;
        ++p;
    }
    const char *start = p;
    const char *elemEnd = nullptr;

    while (p < limit) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (QelIsKanjiStart(c)) {
            p += QelUnitLength(p, limit);
            continue;
        }
        switch (c) {
        case '{':
            if (kind == Braced) {
                ++depth;
            }
            break;
        case '}':
            if (kind == Braced && --depth == 0) {
                elemEnd = p;
                ++p;
                if (p < limit && !QelIsSpace(static_cast<unsigned char>(*p))) {
                    SetFollowedByError(interp, "braces", p, limit);
                    return QEL_ERROR;
                }
                goto done;
            }
            break;
        case '"':
            if (kind == Quoted) {
                elemEnd = p;
                ++p;
                if (p < limit && !QelIsSpace(static_cast<unsigned char>(*p))) {
                    SetFollowedByError(interp, "quotes", p, limit);
                    return QEL_ERROR;
                }
                goto done;
            }
            break;
        case '\\': {
            char ch;
            int isPlain, count;
            Qel_KanjiBackslash(p, limit, &ch, &isPlain, &count);
            p += count;
            continue;
        }
        default:
            if (kind == Bare && QelIsSpace(c)) {
                elemEnd = p;
                goto done;
            }
            break;
        }
        ++p;
    }

    if (kind == Braced) {
        SetError(interp, "unmatched open brace in list");
        return QEL_ERROR;
    }
    if (kind == Quoted) {
        SetError(interp, "unmatched open quote in list");
        return QEL_ERROR;
    }
    elemEnd = limit;

done:
    while (p < limit && QelIsSpace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    *elementOut = start;
    *nextOut = p;
    *sizeOut = static_cast<int>(elemEnd - start);
    if (bracedOut != nullptr) {
        *bracedOut = kind == Braced;
    }
    return QEL_OK;
}

int QelCopyAndCollapse(int count, const char *src, char *dst) {
    const char *limit = src + count;
    char *d = dst;
    while (src < limit) {
        unsigned char c = static_cast<unsigned char>(*src);
        if (QelIsKanjiStart(c)) {
            int n = QelUnitLength(src, limit);
            std::memcpy(d, src, static_cast<size_t>(n));
            d += n;
            src += n;
        } else if (c == '\\') {
            char ch;
            int isPlain, used;
            Qel_KanjiBackslash(src, limit, &ch, &isPlain, &used);
            if (isPlain) {
                *d++ = ch;
            }
            src += used;
        } else {
            *d++ = *src++;
        }
    }
    *d = '\0';
    return static_cast<int>(d - dst);
}

int Qel_SplitList(Qel_Interp *interp, const char *list, int *countOut, char ***arrayOut) {
    int length = static_cast<int>(std::strlen(list));
    int estimate = 1;
    for (const char *p = list; *p != '\0'; ++p) {
        if (QelIsSpace(static_cast<unsigned char>(*p))) {
            ++estimate;
        }
    }
    size_t pointerBytes = static_cast<size_t>(estimate + 1) * sizeof(char *);
    char *block = Qel_Alloc(static_cast<unsigned>(pointerBytes + static_cast<size_t>(length) + 1));
    char **array = reinterpret_cast<char **>(block);
    char *text = block + pointerBytes;
    const char *limit = list + length;
    int count = 0;
    for (const char *p = list; p < limit;) {
        const char *element, *next;
        int size, braced;
        if (QelFindElement(interp, p, static_cast<int>(limit - p), &element, &next, &size,
                           &braced) != QEL_OK) {
            Qel_Free(block);
            return QEL_ERROR;
        }
        if (element >= limit) {
            break;
        }
        if (count >= estimate) {
            Qel_Free(block);
            SetError(interp, "internal error in Qel_SplitList");
            return QEL_ERROR;
        }
        array[count++] = text;
        if (braced) {
            std::memcpy(text, element, static_cast<size_t>(size));
            text[size] = '\0';
            text += size + 1;
        } else {
            text += QelCopyAndCollapse(size, element, text) + 1;
        }
        p = next;
    }
    array[count] = nullptr;
    *countOut = count;
    *arrayOut = array;
    return QEL_OK;
}

int Qel_ScanElement(const char *text, int *flagsOut) {
    return Qel_ScanCountedElement(text, -1, flagsOut);
}

namespace {

/*
 * A Shift-JIS lead byte that stands alone, not followed by a byte that
 * completes a character.  Read back inside a longer text it would take
 * the next byte, which may be the backslash of an escape, the closing
 * brace or the separator, as its second byte.  Backslash quoting
 * therefore writes such a byte as a \x escape, and an element that ends
 * with one is never braced.  (A lone escape byte is written as it is:
 * the kanji commands hand out pieces of escape sequences in their lists.)
 */
inline bool IsHexDigit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline bool IsSjisLeadByte(unsigned char c) {
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

inline bool IsSjisTrailByte(unsigned char c) {
    return c >= 0x40 && c <= 0xFC && c != 0x7F;
}

/*
 * Writes byte b as a four-byte escape: \xHH, or three octal digits when
 * the next byte is a hex digit that \x would take too.
 */
inline char *WriteByteEscape(char *d, unsigned char b, unsigned char next) {
    static constexpr char kHex[] = "0123456789abcdef";
    *d++ = '\\';
    if (IsHexDigit(next)) {
        *d++ = static_cast<char>('0' + (b >> 6));
        *d++ = static_cast<char>('0' + ((b >> 3) & 7));
        *d++ = static_cast<char>('0' + (b & 7));
    } else {
        *d++ = 'x';
        *d++ = kHex[b >> 4];
        *d++ = kHex[b & 0xF];
    }
    return d;
}

/*
 * The length of the unit at p that can be copied as it is: the whole
 * unit, or all but its last byte when that byte is a lead byte without
 * its second byte (*loneOut is then set).
 */
inline int CopyableUnit(const char *p, const char *limit, bool *loneOut) {
    int code = QEL_ANY;
    int n = Qel_KanjiSkip(p, limit, &code);
    if (n < 1) {
        n = 1;
    }
    auto *s = reinterpret_cast<const unsigned char *>(p);
    *loneOut = false;
    if (n == 1) {
        *loneOut = IsSjisLeadByte(s[0]);
        return *loneOut ? 0 : 1;
    }
    if (s[0] == 0x1B) {
        return n;
    }
    /* An EUC run is made of whole pairs: none of its bytes waits for a
     * second one (walking it as Shift-JIS would find false lead bytes),
     * except the last of a run of odd length, which read back as
     * Shift-JIS would take the next byte, and a single-shift byte near
     * the end, which read back as EUC would take the separator or the
     * closing brace as one of its bytes. */
    if (code == QEL_EUC) {
        int i = 0;
        int last = 0;
        while (i < n) {
            last = i;
            i += s[i] == 0x8E ? 2 : s[i] == 0x8F ? 3 : 1;
        }
        if (i > n) {
            *loneOut = true;
            return last;
        }
        if ((n & 1) != 0 && IsSjisLeadByte(s[n - 1])) {
            *loneOut = true;
            return n - 1;
        }
        return n;
    }
    int i = 0;
    while (i < n) {
        if (IsSjisLeadByte(s[i])) {
            /* A lead byte whose next byte is no second byte (a control
             * character, a space) stands alone too: read back in another
             * text it may be taken alone, and the byte after it with it
             * would then be a bare separator. */
            if (i + 1 == n || !IsSjisTrailByte(s[i + 1])) {
                *loneOut = true;
                return i;
            }
            i += 2;
        } else {
            ++i;
        }
    }
    return n;
}

}  // namespace

int Qel_ScanCountedElement(const char *bytes, int length, int *flagsOut) {
    if (bytes == nullptr) {
        bytes = "";
        length = 0;
    }
    if (length < 0) {
        length = static_cast<int>(std::strlen(bytes));
    }
    const char *limit = bytes + length;
    int flags = 0;
    if (length == 0 || *bytes == '{' || *bytes == '"') {
        flags = QEL_USE_BRACES;
    }
    int depth = 0;
    int64_t extra = 0; /* room for lead bytes written as \x escapes */
    bool endsWithLoneLead = false;
    bool anyLone = false;
    for (const char *p = bytes; p < limit;) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (QelIsKanjiStart(c)) {
            bool lone;
            int n = CopyableUnit(p, limit, &lone);
            if (lone) {
                ++n;
                if (p + n == limit) {
                    endsWithLoneLead = true;
                } else {
                    anyLone = true;
                }
            }
            p += n;
            continue;
        }
        switch (c) {
        case '{':
            ++depth;
            break;
        case '}':
            if (--depth < 0) {
                flags |= QEL_DONT_USE_BRACES | QEL_BRACES_UNMATCHED;
            }
            break;
        case '[':
        case '$':
        case ';':
            flags |= QEL_USE_BRACES;
            break;
        case '\\':
            if (p + 1 == limit || p[1] == '\n') {
                flags = QEL_DONT_USE_BRACES | QEL_BRACES_UNMATCHED;
            } else {
                char ch;
                int isPlain, count;
                Qel_KanjiBackslash(p, limit, &ch, &isPlain, &count);
                if (count > 1 && p + count == limit &&
                    IsSjisLeadByte(static_cast<unsigned char>(limit[-1]))) {
                    /* The escape ends with a lead byte that the closing brace would complete. */
                    endsWithLoneLead = true;
                }
                p += count;
                flags |= QEL_USE_BRACES;
                continue;
            }
            break;
        default:
            if (QelIsSpace(c)) {
                flags |= QEL_USE_BRACES;
            }
            break;
        }
        ++p;
    }
    if (depth != 0) {
        flags = QEL_DONT_USE_BRACES | QEL_BRACES_UNMATCHED;
    }
    if (endsWithLoneLead) {
        flags |= QEL_DONT_USE_BRACES;
    }
    if (anyLone || endsWithLoneLead) {
        flags |= QEL_DONT_USE_BRACES | QEL_ESCAPE_HIGH_BYTES;
        if (!anyLone) {
            flags |= QEL_LONE_ONLY_AT_END;
        }
    }
    if (globalDoKanjiScan || (flags & QEL_ESCAPE_HIGH_BYTES)) {
        /* Any lead byte may be written as a four-byte \x escape; with a
         * lone one, every byte from 0x80 up. */
        for (const char *p = bytes; p < limit; ++p) {
            unsigned char c = static_cast<unsigned char>(*p);
            if ((flags & QEL_ESCAPE_HIGH_BYTES) ? c >= 0x80 : IsSjisLeadByte(c)) {
                extra += 3;
            }
        }
    }
    *flagsOut = flags;
    /*
     * The bound of an element above a billion bytes does not fit an int; no
     * text that long can be built, so the largest int stands for it and
     * the caller's sum fails as the allocation it is.
     */
    int64_t bound = 2 * static_cast<int64_t>(length) + 2 + extra;
    return bound > INT32_MAX ? INT32_MAX : static_cast<int>(bound);
}

int Qel_ConvertElement(const char *text, char *dst, int flags) {
    return Qel_ConvertCountedElement(text, -1, dst, flags);
}

int Qel_ConvertCountedElement(const char *bytes, int length, char *dst, int flags) {
    if (bytes == nullptr) {
        bytes = "";
        length = 0;
    }
    if (length < 0) {
        length = static_cast<int>(std::strlen(bytes));
    }
    char *d = dst;
    if (length == 0) {
        *d++ = '{';
        *d++ = '}';
        *d = '\0';
        return 2;
    }
    const char *src = bytes;
    const char *limit = bytes + length;
    if ((flags & QEL_USE_BRACES) && !(flags & QEL_DONT_USE_BRACES)) {
        *d++ = '{';
        std::memcpy(d, src, static_cast<size_t>(length));
        d += length;
        *d++ = '}';
        *d = '\0';
        return static_cast<int>(d - dst);
    }
    if (*src == '{') {
        *d++ = '\\';
        *d++ = '{';
        ++src;
        flags |= QEL_BRACES_UNMATCHED;
    }
    /* With a lone lead byte, how the bytes from 0x80 up pair when read
     * back depends on the text around them: each is written as an escape,
     * unless the lone byte is the last of the whole text. */
    bool escapeHigh = (flags & QEL_ESCAPE_HIGH_BYTES) &&
                      (flags & (QEL_LONE_ONLY_AT_END | QEL_ENDS_TEXT)) !=
                          (QEL_LONE_ONLY_AT_END | QEL_ENDS_TEXT);
    while (src < limit) {
        unsigned char c = static_cast<unsigned char>(*src);
        if (escapeHigh && c >= 0x80) {
            d = WriteByteEscape(d, c, src + 1 < limit ? static_cast<unsigned char>(src[1]) : 0);
            ++src;
            continue;
        }
        if (QelIsKanjiStart(c)) {
            bool lone;
            int n = CopyableUnit(src, limit, &lone);
            std::memcpy(d, src, static_cast<size_t>(n));
            d += n;
            src += n;
            if (lone && src + 1 == limit && (flags & QEL_ENDS_TEXT)) {
                *d++ = *src++; /* nothing follows it in the text */
            } else if (lone) {
                unsigned char b = static_cast<unsigned char>(*src++);
                d = WriteByteEscape(d, b, src < limit ? static_cast<unsigned char>(*src) : 0);
            }
            continue;
        }
        switch (c) {
        case '\t': *d++ = '\\'; *d++ = 't'; break;
        case '\n': *d++ = '\\'; *d++ = 'n'; break;
        case '\v': *d++ = '\\'; *d++ = 'v'; break;
        case '\f': *d++ = '\\'; *d++ = 'f'; break;
        case '\r': *d++ = '\\'; *d++ = 'r'; break;
        case ' ':
        case '"':
        case '$':
        case ';':
        case '[':
        case '\\':
        case ']':
            *d++ = '\\';
            *d++ = static_cast<char>(c);
            break;
        case '{':
        case '}':
            if (flags & QEL_BRACES_UNMATCHED) {
                *d++ = '\\';
            }
            *d++ = static_cast<char>(c);
            break;
        default:
            *d++ = static_cast<char>(c);
            break;
        }
        ++src;
    }
    *d = '\0';
    return static_cast<int>(d - dst);
}

char *Qel_Merge(int count, const char *const *texts) {
    if (count <= 0) {
        char *result = Qel_Alloc(1);
        result[0] = '\0';
        return result;
    }
    int localFlags[20];
    int *flags = count <= 20 ? localFlags
                             : reinterpret_cast<int *>(Qel_Alloc(
                                   static_cast<unsigned>(count * sizeof(int))));
    size_t total = 1;
    for (int i = 0; i < count; ++i) {
        total += static_cast<size_t>(Qel_ScanElement(texts[i], &flags[i])) + 1;
    }
    char *result = Qel_Alloc(static_cast<unsigned>(total));
    char *d = result;
    for (int i = 0; i < count; ++i) {
        d += Qel_ConvertElement(texts[i], d, flags[i] | (i == count - 1 ? QEL_ENDS_TEXT : 0));
        *d++ = ' ';
    }
    d[-1] = '\0';
    if (flags != localFlags) {
        Qel_Free(reinterpret_cast<char *>(flags));
    }
    return result;
}

namespace {

/* The trimmed extent of one concatenation piece. */
void TrimPiece(const char *text, int length, const char **startOut, int *lengthOut) {
    const char *p = text;
    const char *limit = text + length;
    while (p < limit && QelIsSpace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    int n = static_cast<int>(limit - p);
    while (n > 0 && QelIsSpace(static_cast<unsigned char>(p[n - 1])) &&
           (n < 2 || p[n - 2] != '\\')) {
        --n;
    }
    *startOut = p;
    *lengthOut = n;
}

}  // namespace

char *Qel_Concat(int count, const char *const *texts) {
    size_t total = 1;
    for (int i = 0; i < count; ++i) {
        total += std::strlen(texts[i]) + 1;
    }
    char *result = Qel_Alloc(static_cast<unsigned>(total));
    char *d = result;
    for (int i = 0; i < count; ++i) {
        const char *start;
        int n;
        TrimPiece(texts[i], static_cast<int>(std::strlen(texts[i])), &start, &n);
        if (n == 0) {
            continue;
        }
        if (d != result) {
            *d++ = ' ';
        }
        std::memcpy(d, start, static_cast<size_t>(n));
        d += n;
    }
    *d = '\0';
    return result;
}

Qel_Obj *Qel_ConcatObj(int count, Qel_Obj *const values[]) {
    long total = 0;
    for (int i = 0; i < count; ++i) {
        int n;
        Qel_GetStringFromObj(values[i], &n);
        total += n + 1;
    }
    Qel_Obj *result = Qel_NewObj();
    if (total == 0) {
        return result;
    }
    char *text = Qel_Alloc(static_cast<unsigned>(total + 1));
    char *d = text;
    for (int i = 0; i < count; ++i) {
        int length;
        const char *s = Qel_GetStringFromObj(values[i], &length);
        const char *start;
        int n;
        TrimPiece(s, length, &start, &n);
        if (n == 0) {
            continue;
        }
        if (d != text) {
            *d++ = ' ';
        }
        std::memcpy(d, start, static_cast<size_t>(n));
        d += n;
    }
    *d = '\0';
    if (d == text) {
        Qel_Free(text);
        return result;
    }
    result->text = text;
    result->textLen = static_cast<int>(d - text);
    return result;
}

int QelNeedSpace(const char *start, const char *end) {
    if (end == start) {
        return 0;
    }
    const char *last = end - 1;
    if (*last != '{') {
        if (QelIsSpace(static_cast<unsigned char>(*last)) &&
            (last == start || last[-1] != '\\')) {
            int code = QEL_ANY;
            if (last != start && Qel_KanjiEnd(start, last, &code)) {
                return 1;
            }
            return 0;
        }
        return 1;
    }
    do {
        if (last == start) {
            return 0;
        }
        --last;
    } while (*last == '{');
    return QelIsSpace(static_cast<unsigned char>(*last)) ? 0 : 1;
}

/*
 * Glob-style matching.  A '*' is matched by remembering the last star
 * and the text position it stands for; on a mismatch the star takes one
 * more byte.  This gives the same answer as trying every split of the
 * text recursively, with no recursion and in polynomial time.
 */
int Qel_StringMatch(const char *text, const char *pattern) {
    const char *s = text;
    const char *p = pattern;
    const char *starPattern = nullptr;
    const char *starText = nullptr;

    for (;;) {
        if (*p == '*') {
            while (*p == '*') {
                ++p;
            }
            if (*p == '\0') {
                return 1;
            }
            starPattern = p;
            starText = s;
            continue;
        }
        bool ok;
        if (*p == '\0') {
            if (*s == '\0') {
                return 1;
            }
            ok = false;
        } else if (*s == '\0') {
            ok = false;
        } else if (*p == '?') {
            ok = true;
            ++p;
        } else if (*p == '[') {
            const signed char *q = reinterpret_cast<const signed char *>(p + 1);
            signed char c = static_cast<signed char>(*s);
            ok = false;
            for (;;) {
                if (*q == ']' || *q == '\0') {
                    break;
                }
                if (*q == c) {
                    ok = true;
                    break;
                }
                if (q[1] == '-') {
                    signed char c2 = q[2];
                    if (c2 == '\0') {
                        break;
                    }
                    if ((*q <= c && c2 >= c) || (*q >= c && c2 <= c)) {
                        ok = true;
                        break;
                    }
                    q += 2;
                }
                ++q;
            }
            if (ok) {
                while (*q != ']') {
                    if (*q == '\0') {
                        --q;
                        break;
                    }
                    ++q;
                }
                p = reinterpret_cast<const char *>(q) + 1;
            }
        } else if (*p == '\\') {
            ok = p[1] != '\0' && p[1] == *s;
            if (ok) {
                p += 2;
            }
        } else {
            ok = *p == *s;
            if (ok) {
                ++p;
            }
        }
        if (ok) {
            ++s;
            continue;
        }
        if (starPattern == nullptr || *starText == '\0') {
            return 0;
        }
        p = starPattern;
        s = ++starText;
    }
}
