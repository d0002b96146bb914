/*
 * qelKanji.cc --
 *
 *	Recognition of the kanji code of a text (JIS, Shift-JIS or EUC) and
 *	the measuring of multi-byte characters that every scanner of the
 *	system uses, so that no byte inside a Japanese character is ever read
 *	as syntax.  Conversion between the codes and the wide form lives in
 *	qelKanjiConv.cc.
 */

#include "qelInt.h"

#include <cstdlib>

// Indexed by the QEL_ code constants, so the order must follow their values. Qel_GetKanjiCode
// searches only up to "ANY", so "NOT_SCANNED" cannot be chosen by name.
const char *Qel_KanjiCodeStr[] = {"JIS", "SJIS", "EUC", "ANY", "NOT_SCANNED", nullptr};

int globalDoKanjiScan = 1;
// Settles texts whose bytes fit both codes: nonzero means Shift-JIS, zero means EUC.
int globalAssumeSjis = 1;

namespace {

constexpr unsigned char ESC = 0x1B;

/* Byte classes of the detector. */
enum : unsigned char {
    // The classes are separate bits because they overlap: 0xB1 is at once a Shift-JIS trail byte,
    // a half-width kana, an EUC lead and an EUC byte.
    kAscii = 0x01,
    kSjisLead = 0x02,
    kSjisTrail = 0x04,
    kSjisKana = 0x08,
    kEucLead = 0x10,
    kEucByte = 0x20,
};

// Filled at compile time. The ranges are tested in ascending order, so each branch begins where
// the one before it ended; 0xFF matches none and keeps no class.
struct ClassTable {
    unsigned char bits[256];
    constexpr ClassTable() : bits() {
        for (int b = 0; b < 256; ++b) {
            unsigned char c = 0;
            if (b <= 0x3F || b == 0x7F) c = kAscii;
            else if (b <= 0x7E) c = kAscii | kSjisTrail;
            else if (b == 0x80 || b == 0xA0) c = kSjisTrail;
            else if (b <= 0x9F) c = kSjisLead | kSjisTrail;
            else if (b <= 0xDF) c = kSjisTrail | kSjisKana | kEucLead | kEucByte;
            else if (b <= 0xEF) c = kSjisLead | kSjisTrail | kEucLead | kEucByte;
            else if (b <= 0xFC) c = kSjisTrail | kEucLead | kEucByte;
            else if (b <= 0xFE) c = kEucByte;
            bits[b] = c;
        }
    }
};

constexpr ClassTable kClasses;

// True if the byte has at least one of the given classes, not necessarily all of them.
inline bool Has(unsigned char b, unsigned char bits) { return (kClasses.bits[b] & bits) != 0; }

inline int Assumed() { return globalAssumeSjis ? QEL_SJIS : QEL_EUC; }

// Gives the scanners one convention: a null end means the text runs to its terminating null.
inline int LengthOf(const char *text, const char *end) {
    return end != nullptr ? static_cast<int>(end - text) : static_cast<int>(std::strlen(text));
}

// Half-width kana, 0xA1 to 0xDF, are single bytes and so are left out.
inline bool IsSjisLead(unsigned char b) {
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

}  // namespace

/*
 * The detector: answers JIS, SJIS or EUC, or -1 when nothing was
 * recognised, for the n bytes of a text.
 */
int QelDetectKanjiCode(const unsigned char *s, int n) {
    if (n < 2) {
        return -1;
    }
    // Set once bytes have been seen that fit both Shift-JIS and EUC. From then on the assumed code
    // is the answer unless a later pair decides.
    bool multiSeen = false;
    int i = 0;
    while (i < n) {
        unsigned char b = s[i];
        // The ambiguous run has ended without a decision. An escape byte is also below 0x80, so it
        // ends the walk here too.
        if (multiSeen && b < 0x80) {
            return Assumed();
        }
        bool last = i == n - 1;
        if (b == ESC) {
            int following = n - i - 1;
            const unsigned char *f = s + i + 1;
            // The long escape form needs three bytes after the escape. With exactly two left, only
            // the short forms can be tested.
            if (following >= 3) {
                if ((f[0] == '$' && (f[1] == 'B' || f[1] == '@')) ||
                    (f[0] == '$' && f[1] == '(' && (f[2] == 'B' || f[2] == '@'))) {
                    return QEL_JIS;
                }
            } else if (following == 2) {
                if ((f[0] == '$' && (f[1] == 'B' || f[1] == '@')) ||
                    (f[0] == '(' && (f[1] == 'B' || f[1] == 'J'))) {
                    return QEL_JIS;
                }
            }
            i += 2;
        } else if (b >= 0x81 && b <= 0x9F) {
            if (last) {
                i += 1;
                continue;
            }
            unsigned char t = s[i + 1];
            // A null in second place ends the text, and the answer depends on what was seen
            // before.
            if (t == 0) {
                break;
            }
            // With a valid trail byte this lead settles the matter: 0x83 0x5C is Shift-JIS,
            // although 0x5C alone is a backslash.
            if (Has(t, kSjisTrail)) {
                return QEL_SJIS;
            }
            i += 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            if (last) {
                i += 1;
                continue;
            }
            unsigned char t = s[i + 1];
            if (t == 0) {
                break;
            }
            // The lead fits both codes, so the second byte decides: 0xE0 0x80 is Shift-JIS, 0xE0
            // 0xFD is EUC, and 0xE0 0xA1 fits both and only sets the flag.
            if (Has(t, kSjisTrail) && !Has(t, kEucByte)) {
                return QEL_SJIS;
            }
            if (Has(t, kSjisTrail) && Has(t, kEucByte)) {
                multiSeen = true;
            } else if (Has(t, kEucByte)) {
                return QEL_EUC;
            }
            i += 2;
        } else if (b >= 0xA1 && b <= 0xDF) {
            // The byte may be a half-width kana or an EUC lead, so the assumption decides at once
            // instead of reading on.
            if (globalAssumeSjis) {
                return QEL_SJIS;
            }
            multiSeen = true;
            if (last) {
                i += 1;
                continue;
            }
            if (s[i + 1] == 0) {
                return Assumed();
            }
            i += 2;
        } else if (b >= 0xF0 && b <= 0xFC) {
            multiSeen = true;
            if (last) {
                i += 1;
                continue;
            }
            unsigned char t = s[i + 1];
            if (t == 0) {
                return Assumed();
            }
            // EUC is answered only when it is also the assumed code and the second byte lies
            // outside the kana range, as in 0xF0 0xE0.
            if (Has(t, kEucByte) && !Has(t, kSjisKana) && !globalAssumeSjis) {
                return QEL_EUC;
            }
            i += 2;
        } else {
            i += 1;
        }
    }
    return multiSeen ? Assumed() : -1;
}

namespace {

/*
 * Detection for the scanners, which ask about every multi-byte character
 * of a text.  The walk's answer can depend on bytes far ahead, so asking
 * at each character over the whole rest of the text would cost time
 * quadratic in its length (a long run of bytes that decide nothing).  The
 * scanners' walk therefore looks at most kScanWindow bytes ahead.  Real
 * text decides within a character or two; a run of kanji longer than the
 * window ends with the walk's flag on, which gives the same assumed code
 * the full walk gives.
 */
constexpr int kScanWindow = 64;

/* Bytes the walk steps over with no effect while its flag is off. */
inline bool IsNeutral(unsigned char b) {
    // Must accept exactly the bytes that fall to the last branch of the detector's walk; otherwise
    // skipping them could change its answer.
    return (b < 0x80 && b != ESC) || b == 0x80 || b == 0xA0 || b >= 0xFD;
}

// The window is counted from the start, skipped bytes included: after 60 neutral bytes the walk
// sees four. A window of nothing but neutral bytes leaves length zero, which the detector answers
// with -1.
inline int DetectForScan(const unsigned char *s, int len) {
    const unsigned char *limit = s + (len < kScanWindow ? len : kScanWindow);
    const unsigned char *q = s;
    while (q < limit && IsNeutral(*q)) {
        ++q;
    }
    return QelDetectKanjiCode(q, static_cast<int>(limit - q));
}

}  // namespace

// Unset or empty means Shift-JIS, and an unknown value means ANY. The variable is read again on
// every call.
int Qel_DefaultKanjiCode() {
    static bool firstCall = true;
    const char *value = std::getenv("QEL_KANJICODE");
    int code;
    if (value == nullptr || *value == '\0' || std::strcmp(value, "SJIS") == 0) {
        code = QEL_SJIS;
    } else if (std::strcmp(value, "EUC") == 0) {
        code = QEL_EUC;
    } else if (std::strcmp(value, "JIS") == 0) {
        code = QEL_JIS;
    } else {
        code = QEL_ANY;
    }
    // Only the first call may change the assumption, so a value set later is not overwritten.
    if (firstCall) {
        firstCall = false;
        if (code == QEL_EUC) {
            globalAssumeSjis = 0;
        }
    }
    return code;
}

int Qel_KanjiCode(Qel_Interp *interp) { return AsInterp(interp)->internalCode; }

// The match is exact and case-sensitive. On failure the output is left alone, and a null
// interpreter just suppresses the message.
int Qel_GetKanjiCode(Qel_Interp *interp, const char *name, int *codeOut) {
    for (int code = QEL_JIS; code <= QEL_ANY; ++code) {
        if (std::strcmp(name, Qel_KanjiCodeStr[code]) == 0) {
            *codeOut = code;
            return QEL_OK;
        }
    }
    if (interp != nullptr) {
        Qel_AppendResult(interp, "bad kanjiCode \"", name,
                         "\": should be JIS, SJIS, EUC, or ANY", nullptr);
    }
    return QEL_ERROR;
}

// Walks the whole text rather than a window. When nothing is recognised it returns -1 and sets the
// code to ANY.
int Qel_KanjiString(Qel_Interp *, const char *text, const char *end, int *codeOut) {
    int code = QelDetectKanjiCode(reinterpret_cast<const unsigned char *>(text),
                                  LengthOf(text, end));
    if (code < 0) {
        *codeOut = QEL_ANY;
        return -1;
    }
    *codeOut = code;
    return 0;
}

// Returns the length of the run of multi-byte characters at the start, not of a single one. The
// code passed in is used if known, and the code found is handed back. The result is at least 1, so
// loops advance, but empty text panics and callers must test for the end first.
int Qel_KanjiSkip(const char *text, const char *end, int *codeOut) {
    int len = LengthOf(text, end);
    int code = codeOut != nullptr ? *codeOut : QEL_ANY;
    if (len <= 1) {
        if (codeOut != nullptr) {
            *codeOut = QEL_ANY;
        }
        if (len <= 0) {
            panic("Qel_KanjiSkip: get NULL.");
        }
        return len;
    }
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    // A JIS run extends to the next escape; a text known to be Shift-JIS or EUC never takes this
    // path.
    if (s[0] == ESC && code != QEL_SJIS && code != QEL_EUC) {
        int i = 1;
        while (i < len && s[i] != ESC) {
            ++i;
        }
        if (i >= len) {
            /* No later escape: the whole rest is one run. */
            if (codeOut != nullptr) {
                *codeOut = QEL_ANY;
            }
            return len;
        }
        if (codeOut != nullptr) {
            *codeOut = QEL_JIS;
        }
        // The escape back to single-byte text belongs to the run: ESC $ B, two bytes, ESC ( B
        // finds the second escape at 5 and returns 8.
        if (i + 1 < len && s[i + 1] == '(') {
            if (i + 2 >= len) {
                return len;
            }
            if (s[i + 2] == 'B' || s[i + 2] == 'J') {
                return i + 3;
            }
        }
        return i + 1;
    }
    if (code == QEL_ANY || code < 0) {
        code = DetectForScan(s, len);
        if (code == QEL_ANY || code < 0) {
            if (codeOut != nullptr) {
                *codeOut = QEL_ANY;
            }
            return 1;
        }
    }
    int n = Qel_KanjiLength(text, text + len, code);
    if (codeOut != nullptr) {
        *codeOut = code;
    }
    // The length is 0 when the first byte is no lead, for example the kana 0xB1 in Shift-JIS; it
    // must still count as one byte.
    return n < 1 ? 1 : n;
}

int Qel_KanjiLength(const char *text, const char *end, int code) {
    int len = LengthOf(text, end);
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    int i = 0;
    switch (code) {
    case QEL_JIS:
        // Hands the escape run to Qel_KanjiSkip, which deals with it without calling back here.
        if (len > 0 && s[0] == ESC) {
            int c = QEL_JIS;
            return Qel_KanjiSkip(text, text + len, &c);
        }
        return 0;
    case QEL_SJIS:
        while (i < len && IsSjisLead(s[i])) {
            // A lead byte at the very end counts as one, so the result stays within the text.
            i += (i + 1 < len) ? 2 : 1;
        }
        return i;
    case QEL_EUC:
        while (i < len) {
            // 0x8E introduces a two-byte character and 0x8F a three-byte one; other bytes with the
            // high bit set are counted singly.
            if (s[i] == 0x8E) {
                i += 2;
            } else if (s[i] == 0x8F) {
                i += 3;
            } else if (s[i] & 0x80) {
                i += 1;
            } else {
                break;
            }
        }
        // A cut-off character can push the count past the end: a lone final 0x8F gives 3, which is
        // reduced to 1.
        return i < len ? i : len;
    default:
        return 1;
    }
}

// Unlike Qel_KanjiSkip this needs a non-null code pointer. A detected code is stored there, so the
// next call with it skips detection.
int Qel_KanjiStart(const char *text, const char *end, int *codeOut) {
    int len = LengthOf(text, end);
    if (len <= 0 || *codeOut >= QEL_NOT_SCANNED) {
        return 0;
    }
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    int code = *codeOut;
    if (code == QEL_ANY) {
        if (s[0] != ESC && !(s[0] & 0x80)) {
            return 0;
        }
        code = DetectForScan(s, len);
        if (code < 0 || code > QEL_EUC) {
            return 0;
        }
        *codeOut = code;
    }
    switch (code) {
    case QEL_SJIS:
        return IsSjisLead(s[0]);
    case QEL_EUC:
        return s[0] == 0x8E || s[0] == 0x8F || (s[0] & 0x80) != 0;
    case QEL_JIS:
        // Only escapes that switch to kanji count as a start; the switch back to single-byte text
        // does not.
        if (len >= 3 && s[0] == ESC && s[1] == '$' && (s[2] == 'B' || s[2] == '@')) {
            return 1;
        }
        return len >= 4 && s[0] == ESC && s[1] == '$' && s[2] == '(' &&
               (s[3] == 'B' || s[3] == '@');
    default:
        return 0;
    }
}

// Walks from the beginning because a final byte cannot be judged alone: 0x5C may be a backslash or
// the second half of a Shift-JIS character. The code found is carried from run to run.
int Qel_KanjiEnd(const char *text, const char *end, int *codeOut) {
    int len = LengthOf(text, end);
    const char *stop = text + len;
    int code = codeOut != nullptr ? *codeOut : QEL_ANY;
    bool multi = false;
    const char *p = text;
    while (p < stop) {
        if (QelIsKanjiStart(static_cast<unsigned char>(*p))) {
            p += Qel_KanjiSkip(p, stop, &code);
            multi = true;
        } else {
            ++p;
            multi = false;
        }
    }
    if (codeOut != nullptr) {
        *codeOut = code;
    }
    return multi && p == stop;
}

// Returns the first "::" outside multi-byte runs, or null. A seven-bit JIS character can contain
// the colon's byte value, so a plain search could match inside one.
const char *Qel_KanjiFindNamespace(const char *text) {
    const char *stop = text + std::strlen(text);
    for (const char *p = text; p < stop;) {
        if (QelIsKanjiStart(static_cast<unsigned char>(*p))) {
            p += Qel_KanjiSkip(p, stop, nullptr);
        } else {
            if (p[0] == ':' && p[1] == ':') {
                return p;
            }
            ++p;
        }
    }
    return nullptr;
}

// When a multi-byte character follows the backslash, only the backslash is counted and no
// character is stored; the caller must copy the character itself, using the returned code.
// Otherwise the sequence is decoded as usual and ANY is returned.
int Qel_KanjiBackslash(const char *text, const char *end, char *charOut, int *isPlainOut,
                       int *countOut) {
    const char *after = text + 1;
    bool haveAfter = end == nullptr ? *after != '\0' : after < end;
    if (haveAfter && QelIsKanjiStart(static_cast<unsigned char>(*after))) {
        int code = QEL_ANY;
        int n = Qel_KanjiSkip(after, end, &code);
        if (n > 1 && code != QEL_ANY && code >= 0) {
            *isPlainOut = 0;
            *countOut = 1;
            return code;
        }
    }
    *charOut = QelBackslashN(text, end, countOut);
    *isPlainOut = 1;
    return QEL_ANY;
}

int Qel_KanjiBackslashIsKanji(const char *text, const char *end, int *countOut) {
    static char *scratch = nullptr;
    static int scratchSize = 0;
    int len = LengthOf(text, end);
    const char *stop = text + len;
    // The buffer is kept between calls and only grows. The length is enough because each sequence
    // takes at least its backslash and yields one byte.
    if (len + 1 > scratchSize) {
        scratch = Qel_Realloc(scratch, static_cast<unsigned>(len + 1));
        scratchSize = len + 1;
    }
    int produced = 0;
    int count = 0;
    for (const char *p = text; p < stop && *p == '\\';) {
        scratch[produced++] = QelBackslashN(p, stop, &count);
        p += count;
    }
    *countOut = count;
    // The decoded bytes are judged together: two sequences that yield 0x83 and 0x5C are reported
    // as Shift-JIS. A single byte cannot decide.
    if (produced > 1) {
        int code = QelDetectKanjiCode(reinterpret_cast<unsigned char *>(scratch), produced);
        if (code >= 0) {
            return code;
        }
    }
    return QEL_ANY;
}
