/*
 * qelKanjiConv.cc --
 *
 *	Conversion of Japanese text between its three byte encodings (JIS,
 *	Shift-JIS, EUC) and the 16-bit wide form, in which every character is
 *	one unit: ASCII and single 8-bit bytes keep their value, JIS X 0208
 *	characters are stored in their EUC form (both bytes with bit 0x80)
 *	and JIS X 0212 characters as an EUC first byte over a 7-bit second
 *	byte.  Every mapping is arithmetic, so the user-defined Shift-JIS rows
 *	and malformed text convert as predictably as the standard repertoire.
 *
 *	Each worker runs in two flavours, chosen at compile time: one that
 *	writes and one that only counts, so that a caller can size a buffer
 *	without paying for stores.  The encoders stop at the text's NUL and
 *	drop a multi-byte character that the NUL cuts short; they never read
 *	beyond the NUL.
 */

#include "qelInt.h"

namespace {

constexpr unsigned char ESC = 0x1B;

/* Unit classes: the 0x80 bits of the two bytes of a unit. */
constexpr unsigned kClassAscii = 0x0000;
constexpr unsigned kClassByte = 0x0080;
constexpr unsigned kClassX0212 = 0x8000;
constexpr unsigned kClassX0208 = 0x8080;

inline const unsigned char *Bytes(const char *text) {
    return reinterpret_cast<const unsigned char *>(text);
}

inline bool IsSjisLead(unsigned b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

/*
 * Collects units or bytes: stores them when the flavour writes, and
 * counts them in either case.
 */
template <bool kWrite, typename T>
class Sink {
  public:
    explicit Sink(T *out) : out_(out) {}
    void Put(unsigned v) {
        if constexpr (kWrite) {
            out_[n_] = static_cast<T>(v);
        }
        ++n_;
    }
    void Put2(unsigned a, unsigned b) {
        if constexpr (kWrite) {
            out_[n_] = static_cast<T>(a);
            out_[n_ + 1] = static_cast<T>(b);
        }
        n_ += 2;
    }
    void Put3(unsigned a, unsigned b, unsigned c) {
        if constexpr (kWrite) {
            out_[n_] = static_cast<T>(a);
            out_[n_ + 1] = static_cast<T>(b);
            out_[n_ + 2] = static_cast<T>(c);
        }
        n_ += 3;
    }
    /*
     * One byte, or two when second counts: both are stored either way, so
     * that the choice costs no branch.  The spare store lands at most on
     * the terminator's place, which every output has.
     */
    void PutOneOrTwo(unsigned first, unsigned second, bool two) {
        if constexpr (kWrite) {
            out_[n_] = static_cast<T>(first);
            out_[n_ + 1] = static_cast<T>(second);
        }
        n_ += two ? 2 : 1;
    }
    /* Writes the terminator (not counted) and answers the count. */
    int Finish() {
        if constexpr (kWrite) {
            out_[n_] = 0;
        }
        return n_;
    }

  private:
    T *out_;
    int n_ = 0;
};

/* Shift-JIS lead and trail bytes to the JIS X 0208 character in EUC form. */
inline unsigned SjisToUnit(unsigned lead, unsigned trail) {
    unsigned row = lead < 0xA0 ? lead - 0x81 : lead - 0xC1;
    unsigned jis = trail < 0x9F ? row * 0x200 + 0x2100 + (trail - 0x1F - (trail > 0x7E ? 1 : 0))
                                : row * 0x200 + 0x2182 + trail;
    return (jis | kClassX0208) & 0xFFFF;
}

/*
 * The inverse, for a class 0x8080 unit.  The user rows from F09F on lie
 * beyond the 94 rows of EUC: their first JIS byte (0x80-0x98) keeps its
 * own high bit in the unit, so a first byte of 0x00-0x18, which no
 * standard character has, stands for one of them.  Taken literally it
 * would give a lead byte of 0x71-0x7D: ASCII text made out of a Japanese
 * character.  A first byte of 0x19-0x20 has no Shift-JIS form at all (no
 * Shift-JIS text encodes to it); such a unit is dropped like the JIS X
 * 0212 characters.
 */
inline bool HasSjisForm(unsigned unit) {
    unsigned j1 = (unit >> 8) & 0x7F;
    return j1 < 0x19 || j1 > 0x20;
}

/*
 * The mapping written with flags computed from bits instead of
 * comparisons, so that it compiles without branches: in Japanese text the
 * parity of the row, which picks the trail range, is as good as random.
 */
inline void UnitToSjis(unsigned unit, unsigned *lead, unsigned *trail) {
    unsigned j1 = (unit >> 8) & 0x7F;
    unsigned j2 = unit & 0x7F;
    j1 += ((j1 - 0x21) >> 31) << 7;          /* below 0x21: a row past 94 */
    unsigned upper = (0x5Eu - j1) >> 31;     /* j1 > 0x5E: leads E0-FC */
    unsigned odd = j1 & 1;
    unsigned late = (j2 + 0x20) >> 7;        /* j2 >= 0x60 (j2 < 0x80) */
    *lead = ((j1 - 0x21) >> 1) + 0x81 + (upper << 6);
    /* Odd rows: j2 + 0x1F (+1 from 0x60 on); even rows: j2 + 0x7E. */
    *trail = j2 + 0x7E - odd * 0x5F + (odd & late);
}

/* ------------------------------------------------------------------------
 * Encoders: bytes to units.
 */

template <bool kWrite>
int EncodeJis(const unsigned char *s, QelWChar *wide) {
    enum class Mode { Ascii, Kana, Kanji };
    Sink<kWrite, QelWChar> out(wide);
    Mode mode = Mode::Ascii;
    for (;;) {
        unsigned b = *s;
        if (b == 0) {
            break;
        }
        if (b == ESC) {
            /* Each test reads a byte only after its predecessor proved non-NUL. */
            if (s[1] == '$' && (s[2] == 'B' || s[2] == '@')) {
                mode = Mode::Kanji;
                s += 3;
                continue;
            }
            if (s[1] == '(' && (s[2] == 'B' || s[2] == 'J')) {
                mode = Mode::Ascii;
                s += 3;
                continue;
            }
            if (s[1] == '(' && s[2] == 'I') {
                mode = Mode::Kana;
                s += 3;
                continue;
            }
            out.Put(ESC);
            ++s;
            continue;
        }
        switch (mode) {
        case Mode::Ascii:
            out.Put(b);
            ++s;
            break;
        case Mode::Kana:
            out.Put(0x80 | b);
            ++s;
            break;
        case Mode::Kanji:
            if (s[1] == 0) {
                return out.Finish();
            }
            out.Put(((b << 8) | s[1]) | kClassX0208);
            s += 2;
            break;
        }
    }
    return out.Finish();
}

template <bool kWrite>
int EncodeSjis(const unsigned char *s, QelWChar *wide) {
    Sink<kWrite, QelWChar> out(wide);
    for (unsigned b; (b = *s) != 0;) {
        if (IsSjisLead(b)) {
            unsigned t = s[1];
            if (t == 0) {
                break;
            }
            out.Put(SjisToUnit(b, t));
            s += 2;
        } else {
            out.Put(b);
            ++s;
        }
    }
    return out.Finish();
}

template <bool kWrite>
int EncodeEuc(const unsigned char *s, QelWChar *wide) {
    Sink<kWrite, QelWChar> out(wide);
    for (unsigned b; (b = *s) != 0;) {
        if (b < 0x80) {
            out.Put(b);
            ++s;
        } else if (b == 0x8E) {
            if (s[1] == 0) {
                break;
            }
            out.Put(s[1] | 0x80);
            s += 2;
        } else if (b == 0x8F) {
            if (s[1] == 0 || s[2] == 0) {
                break;
            }
            out.Put((static_cast<unsigned>(s[1] | 0x80) << 8) | (s[2] & 0x7Fu));
            s += 3;
        } else {
            if (s[1] == 0) {
                break;
            }
            out.Put(((b << 8) | s[1]) | kClassX0208);
            s += 2;
        }
    }
    return out.Finish();
}

template <bool kWrite>
int EncodeAny(const unsigned char *s, QelWChar *wide) {
    Sink<kWrite, QelWChar> out(wide);
    for (unsigned b; (b = *s) != 0; ++s) {
        out.Put(b);
    }
    return out.Finish();
}

/* ------------------------------------------------------------------------
 * Decoders: units to bytes.
 *
 * No decoder writes a NUL inside its text: that would cut the text short
 * for every reader of NUL-terminated strings.  A unit whose bytes in the
 * target code would include one (the lone byte 0x80 in JIS, a kanji unit
 * with a 7-bit byte of 0, and the like; the encoders make such units only
 * from malformed text) has no form in that code and is dropped, as JIS X
 * 0212 characters are in JIS and Shift-JIS.
 */

template <bool kWrite>
int DecodeJis(const QelWChar *w, char *text) {
    enum class Mode { Ascii, Kana, Kanji };
    Sink<kWrite, char> out(text);
    Mode mode = Mode::Ascii;
    for (unsigned u; (u = *w) != 0; ++w) {
        switch (u & kClassX0208) {
        case kClassAscii:
            if ((u & 0x7F) == 0) {
                break;
            }
            if (mode != Mode::Ascii) {
                out.Put3(ESC, '(', 'B');
                mode = Mode::Ascii;
            }
            out.Put(u & 0x7F);
            break;
        case kClassByte:
            if ((u & 0x7F) == 0) {
                break;
            }
            if (mode != Mode::Kana) {
                out.Put3(ESC, '(', 'I');
                mode = Mode::Kana;
            }
            out.Put(u & 0x7F);
            break;
        case kClassX0208:
            if ((u & 0x7F00) == 0 || (u & 0x7F) == 0) {
                break;
            }
            if (mode != Mode::Kanji) {
                out.Put3(ESC, '$', 'B');
                mode = Mode::Kanji;
            }
            out.Put2((u >> 8) & 0x7F, u & 0x7F);
            break;
        default:
            /* JIS X 0212 has no place in this 7-bit form. */
            break;
        }
    }
    if (mode != Mode::Ascii) {
        out.Put3(ESC, '(', 'B');
    }
    return out.Finish();
}

template <bool kWrite>
int DecodeSjis(const QelWChar *w, char *text) {
    Sink<kWrite, char> out(text);
    for (unsigned u; (u = *w) != 0; ++w) {
        unsigned cls = u & kClassX0208;
        bool kanji = cls == kClassX0208;
        /*
         * Rare: JIS X 0212, and the few units with no Shift-JIS form.  The
         * test is one branch (bitwise operators), taken almost never.
         */
        unsigned low = u & 0xFF;
        if ((cls == kClassX0212) | (kanji & !HasSjisForm(u)) | (low == 0)) {
            continue;
        }
        /* Mixed text alternates unpredictably: select instead of branching. */
        unsigned lead, trail;
        UnitToSjis(u, &lead, &trail);
        unsigned mask = 0u - static_cast<unsigned>(kanji);
        out.PutOneOrTwo(low ^ ((lead ^ low) & mask), trail, kanji);
    }
    return out.Finish();
}

template <bool kWrite>
int DecodeEuc(const QelWChar *w, char *text) {
    Sink<kWrite, char> out(text);
    for (unsigned u; (u = *w) != 0; ++w) {
        switch (u & kClassX0208) {
        case kClassAscii:
            if ((u & 0x7F) != 0) {
                out.Put(u & 0x7F);
            }
            break;
        case kClassByte:
            out.Put2(0x8E, u & 0xFF);
            break;
        case kClassX0208:
            out.Put2(u >> 8, u & 0xFF);
            break;
        default:
            out.Put3(0x8F, (u >> 8) | 0x80, (u & 0xFF) | 0x80);
            break;
        }
    }
    return out.Finish();
}

template <bool kWrite>
int DecodeAny(const QelWChar *w, char *text) {
    Sink<kWrite, char> out(text);
    for (unsigned u; (u = *w) != 0; ++w) {
        if ((u & 0xFF) == 0) {
            continue;
        }
        if (u & 0x8000) {
            out.Put2(u >> 8, u & 0xFF);
        } else {
            out.Put(u & 0xFF);
        }
    }
    return out.Finish();
}

}  // namespace

int Qel_EncodeJIS(const char *text, QelWChar *wideOut) {
    return wideOut != nullptr ? EncodeJis<true>(Bytes(text), wideOut)
                              : EncodeJis<false>(Bytes(text), nullptr);
}

int Qel_EncodeSJIS(const char *text, QelWChar *wideOut) {
    return wideOut != nullptr ? EncodeSjis<true>(Bytes(text), wideOut)
                              : EncodeSjis<false>(Bytes(text), nullptr);
}

int Qel_EncodeEUC(const char *text, QelWChar *wideOut) {
    return wideOut != nullptr ? EncodeEuc<true>(Bytes(text), wideOut)
                              : EncodeEuc<false>(Bytes(text), nullptr);
}

int Qel_EncodeANY(const char *text, QelWChar *wideOut) {
    return wideOut != nullptr ? EncodeAny<true>(Bytes(text), wideOut)
                              : EncodeAny<false>(Bytes(text), nullptr);
}

int Qel_DecodeJIS(const QelWChar *wide, char *textOut) {
    return textOut != nullptr ? DecodeJis<true>(wide, textOut) : DecodeJis<false>(wide, nullptr);
}

int Qel_DecodeSJIS(const QelWChar *wide, char *textOut) {
    return textOut != nullptr ? DecodeSjis<true>(wide, textOut) : DecodeSjis<false>(wide, nullptr);
}

int Qel_DecodeEUC(const QelWChar *wide, char *textOut) {
    return textOut != nullptr ? DecodeEuc<true>(wide, textOut) : DecodeEuc<false>(wide, nullptr);
}

int Qel_DecodeANY(const QelWChar *wide, char *textOut) {
    return textOut != nullptr ? DecodeAny<true>(wide, textOut) : DecodeAny<false>(wide, nullptr);
}

int Qel_KanjiEncode(int code, const char *text, QelWChar *wideOut) {
    switch (code) {
    case QEL_JIS:
        return Qel_EncodeJIS(text, wideOut);
    case QEL_SJIS:
        return Qel_EncodeSJIS(text, wideOut);
    case QEL_EUC:
        return Qel_EncodeEUC(text, wideOut);
    case QEL_ANY:
        return Qel_EncodeANY(text, wideOut);
    default:
        panic("Qel_KanjiEncode: Unknown kanjiCode.");
    }
}

int Qel_KanjiDecode(int code, const QelWChar *wide, char *textOut) {
    switch (code) {
    case QEL_JIS:
        return Qel_DecodeJIS(wide, textOut);
    case QEL_SJIS:
        return Qel_DecodeSJIS(wide, textOut);
    case QEL_EUC:
        return Qel_DecodeEUC(wide, textOut);
    case QEL_ANY:
        return Qel_DecodeANY(wide, textOut);
    default:
        panic("Qel_KanjiDecode: Unknown kanjiCode.");
    }
}

char *QelKanjiConvert(int fromCode, int toCode, const char *text, int *lengthOut) {
    /*
     * Every unit consumes at least one byte, so the byte count bounds the
     * units; a decoded unit takes at most 8 bytes, which keeps the counts
     * of any text below this limit inside an int.
     */
    size_t length = std::strlen(text);
    if (length > 0x0FFFFFFF) {
        panic("unable to alloc %zu bytes", 2 * (length + 1));
    }
    auto *wide = reinterpret_cast<QelWChar *>(
        Qel_Alloc(static_cast<unsigned>(2 * length + 2)));
    Qel_KanjiEncode(fromCode, text, wide);
    int n = Qel_KanjiDecode(toCode, wide, nullptr);
    char *result = Qel_Alloc(static_cast<unsigned>(n) + 1);
    Qel_KanjiDecode(toCode, wide, result);
    Qel_Free(reinterpret_cast<char *>(wide));
    if (lengthOut != nullptr) {
        *lengthOut = n;
    }
    return result;
}

char *Qel_ConvertToInternal(Qel_Interp *interp, const char *text, int *codeOut) {
    *codeOut = QEL_ANY;
    int internal = Qel_KanjiCode(interp);
    if (internal == QEL_ANY) {
        return const_cast<char *>(text);
    }
    int detected;
    Qel_KanjiString(interp, text, nullptr, &detected);
    *codeOut = detected;
    if (detected == QEL_ANY || detected == internal) {
        return const_cast<char *>(text);
    }
    return QelKanjiConvert(detected, internal, text, nullptr);
}
