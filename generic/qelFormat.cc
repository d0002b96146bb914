/*
 * qelFormat.cc --
 *
 *	The format and scan commands.  format copies the text of its format
 *	string and rebuilds each conversion (XPG position, flags, width,
 *	precision, size) into a small C format that the C library's snprintf
 *	applies to one argument read as a 32-bit integer or a double; %s is
 *	copied here, so that texts holding NUL bytes keep them.  scan rewrites
 *	its format into one for sscanf, with every conversion checked first,
 *	and stores the converted fields into variables.
 *
 *	Both run the C library under the C locale, so that a decimal point is
 *	always '.' whatever locale the application has set.  Widths are
 *	capped, and precisions and results that would need absurd amounts of
 *	memory are refused, so that no format can exhaust memory or overflow
 *	a size.
 */

#include "qelInt.h"

#include <cstdio>
#include <locale.h>
#include <string_view>

namespace {

/* Widths above this are cut to it. */
constexpr int kMaxWidth = 100000;
/* Numeric precisions above this are refused: they only pad with zeros. */
constexpr int kMaxPrecision = 100000;

/* The C locale for the scope of a C library conversion. */
class CLocaleScope {
  public:
    CLocaleScope() : old_(uselocale(CLocale())) {}
    ~CLocaleScope() { uselocale(old_); }
    CLocaleScope(const CLocaleScope &) = delete;
    CLocaleScope &operator=(const CLocaleScope &) = delete;

  private:
    static locale_t CLocale() {
        static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        return c;
    }
    locale_t old_;
};

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

/* Reads decimal digits at p, saturating far above every limit used here. */
int64_t ReadCount(const char *&p, const char *end) {
    int64_t n = 0;
    for (; p < end && IsDigit(*p); ++p) {
        if (n < (int64_t{1} << 40)) {
            n = n * 10 + (*p - '0');
        }
    }
    return n;
}

void SetMessage(Qel_Interp *interp, std::string_view message) {
    Qel_ResetResult(interp);
    Qel_SetObjResult(interp, Qel_NewStringObj(message.data(), static_cast<int>(message.size())));
}

/* ------------------------------------------------------------------------
 * format.
 */

/* The text being built, in the interpreter allocator, never above a limit. */
class Output {
  public:
    explicit Output(size_t limit) : limit_(limit) {}
    ~Output() {
        if (buf_ != nullptr) {
            Qel_Free(buf_);
        }
    }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    /* Makes room for n more bytes and a NUL; false when past the limit. */
    bool Reserve(size_t n) {
        if (n > limit_ - used_) {
            return false;
        }
        if (used_ + n + 1 > cap_) {
            size_t want = used_ + n + 1;
            size_t grown = cap_ < 64 ? 64 : 2 * cap_;
            if (grown < want) {
                grown = want;
            }
            if (grown > limit_ + 1) {
                grown = limit_ + 1;
            }
            buf_ = Qel_Realloc(buf_, static_cast<unsigned>(grown));
            cap_ = grown;
        }
        return true;
    }
    bool Append(const char *bytes, size_t n) {
        if (!Reserve(n)) {
            return false;
        }
        if (n > 0) {
            std::memcpy(buf_ + used_, bytes, n);
        }
        used_ += n;
        return true;
    }
    void Fill(char c, size_t n) {
        std::memset(buf_ + used_, c, n);
        used_ += n;
    }
    void Copy(const char *bytes, size_t n) {
        std::memcpy(buf_ + used_, bytes, n);
        used_ += n;
    }
    /* Makes room for up to n more bytes, as many as the limit allows. */
    void ReserveUpTo(size_t n) { Reserve(n < limit_ - used_ ? n : limit_ - used_); }
    char *Tail() { return buf_ + used_; }
    size_t Room() const { return cap_ - used_; }
    void Advance(size_t n) { used_ += n; }

    /* Hands the text over to a new value. */
    Qel_Obj *TakeValue() {
        Qel_Obj *v = QelNewEmptyObj();
        if (used_ > 0) {
            buf_[used_] = '\0';
            v->text = buf_;
            v->textLen = static_cast<int>(used_);
            buf_ = nullptr;
        }
        return v;
    }

  private:
    char *buf_ = nullptr;
    size_t used_ = 0;
    size_t cap_ = 0;
    size_t limit_;
};

constexpr const char kNotEnoughArgs[] = "not enough arguments for all format specifiers";
constexpr const char kXpgRange[] = "\"%n$\" argument index out of range";
constexpr const char kMixed[] = "cannot mix \"%\" and \"%n$\" conversion specifiers";
constexpr const char kUnfinished[] = "format string ended in middle of field specifier";
constexpr const char kPrecisionTooLarge[] = "precision may not exceed 100000";

/* The flags of a conversion, each given at most once to the C library. */
constexpr const char kFlagChars[] = " #+-0";

/*
 * Formats one number with snprintf at the end of the output.  needed is
 * the space the conversion is expected to take; more is made when the C
 * library asks for it.
 */
template <typename T>
bool PrintNumber(Output &out, size_t needed, const char *cFormat, T value) {
    out.ReserveUpTo(needed);
    int n = std::snprintf(out.Tail(), out.Room(), cFormat, value);
    if (n < 0) {
        return true; /* nothing printed */
    }
    if (static_cast<size_t>(n) >= out.Room()) {
        if (!out.Reserve(static_cast<size_t>(n))) {
            return false;
        }
        std::snprintf(out.Tail(), out.Room(), cFormat, value);
    }
    out.Advance(static_cast<size_t>(n));
    return true;
}

}  // namespace

Qel_Obj *QelFormatObj(Qel_Interp *interp, Qel_Obj *format, int objc, Qel_Obj *const objv[],
                      size_t maxLength) {
    int formatLength;
    const char *p = Qel_GetStringFromObj(format, &formatLength);
    const char *end = p + formatLength;
    if (maxLength > static_cast<size_t>(qelMaxBuiltLength)) {
        maxLength = static_cast<size_t>(qelMaxBuiltLength);
    }
    Output out(maxLength);
    CLocaleScope cLocale;
    int objIndex = 0;
    bool gotXpg = false;
    bool gotSequential = false;

    auto tooLong = [interp, maxLength]() -> Qel_Obj * {
        char message[80];
        std::snprintf(message, sizeof message, "format result would exceed %lu bytes",
                      static_cast<unsigned long>(maxLength));
        SetMessage(interp, message);
        return nullptr;
    };
    auto fail = [interp](std::string_view message) -> Qel_Obj * {
        SetMessage(interp, message);
        return nullptr;
    };
    auto badIndex = [&]() { return fail(gotXpg ? kXpgRange : kNotEnoughArgs); };

    while (p < end) {
        const char *percent =
            static_cast<const char *>(std::memchr(p, '%', static_cast<size_t>(end - p)));
        const char *plainEnd = percent != nullptr ? percent : end;
        if (!out.Append(p, static_cast<size_t>(plainEnd - p))) {
            return tooLong();
        }
        if (percent == nullptr) {
            break;
        }
        p = percent + 1;
        if (p < end && *p == '%') {
            if (!out.Append("%", 1)) {
                return tooLong();
            }
            ++p;
            continue;
        }

        /* 1. An XPG position "n$". */
        bool hasPosition = false;
        if (p < end && IsDigit(*p)) {
            const char *q = p;
            int64_t position = ReadCount(q, end);
            if (q < end && *q == '$') {
                if (gotSequential) {
                    return fail(kMixed);
                }
                gotXpg = true;
                hasPosition = true;
                if (position < 1 || position > objc) {
                    return fail(kXpgRange);
                }
                objIndex = static_cast<int>(position - 1);
                p = q + 1;
            }
        }
        if (!hasPosition) {
            if (gotXpg) {
                return fail(kMixed);
            }
            gotSequential = true;
        }

        /* 2. Flags. */
        unsigned flagBits = 0;
        for (; p < end; ++p) {
            const char *f = std::strchr(kFlagChars, *p);
            if (*p == '\0' || f == nullptr) {
                break;
            }
            flagBits |= 1u << (f - kFlagChars);
        }

        /* 3. Width. */
        int width = -1;
        if (p < end && *p == '*') {
            if (objIndex >= objc) {
                return badIndex();
            }
            int w;
            if (Qel_GetIntFromObj(interp, objv[objIndex], &w) != QEL_OK) {
                return nullptr;
            }
            ++objIndex;
            ++p;
            width = w < 0 ? 0 : w;
        } else if (p < end && IsDigit(*p)) {
            int64_t w = ReadCount(p, end);
            width = w > kMaxWidth ? kMaxWidth : static_cast<int>(w);
        }
        if (width > kMaxWidth) {
            width = kMaxWidth;
        }

        /* 4. Precision; a negative one from "*" means none, as in C. */
        int64_t precision = -1;
        if (p < end && *p == '.') {
            ++p;
            if (p < end && *p == '*') {
                if (objIndex >= objc) {
                    return badIndex();
                }
                int n;
                if (Qel_GetIntFromObj(interp, objv[objIndex], &n) != QEL_OK) {
                    return nullptr;
                }
                ++objIndex;
                ++p;
                precision = n < 0 ? -1 : n;
            } else {
                precision = ReadCount(p, end);
            }
        }

        /* 5. Size: "l" means nothing here, "h" cuts integers to 16 bits. */
        bool useShort = false;
        if (p < end && *p == 'l') {
            ++p;
        } else if (p < end && *p == 'h') {
            useShort = true;
            ++p;
        }

        /* 6. The conversion. */
        if (p >= end) {
            return fail(kUnfinished);
        }
        if (objIndex >= objc) {
            return badIndex();
        }
        char conversion = *p++;
        Qel_Obj *arg = objv[objIndex++];

        char cFormat[40];
        int cLength = 0;
        cFormat[cLength++] = '%';
        for (int i = 0; kFlagChars[i] != '\0'; ++i) {
            if (flagBits & (1u << i)) {
                cFormat[cLength++] = kFlagChars[i];
            }
        }
        if (width >= 0) {
            cLength += std::snprintf(cFormat + cLength, 8, "%d", width);
        }
        size_t widthSpace = width > 0 ? static_cast<size_t>(width) : 0;

        switch (conversion) {
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X': {
            int n;
            if (Qel_GetIntFromObj(interp, arg, &n) != QEL_OK) {
                return nullptr;
            }
            if (precision > kMaxPrecision) {
                return fail(kPrecisionTooLarge);
            }
            if (precision >= 0) {
                cLength += std::snprintf(cFormat + cLength, 9, ".%d", static_cast<int>(precision));
            }
            if (useShort) {
                cFormat[cLength++] = 'h';
            }
            cFormat[cLength++] = conversion == 'i' ? 'd' : conversion;
            cFormat[cLength] = '\0';
            size_t needed = static_cast<size_t>(precision > 0 ? precision : 0) + 40;
            if (needed < widthSpace) {
                needed = widthSpace;
            }
            bool ok;
            if (conversion == 'd' || conversion == 'i') {
                ok = PrintNumber(out, needed, cFormat, useShort ? static_cast<short>(n) : n);
            } else {
                unsigned u = static_cast<unsigned>(n);
                ok = PrintNumber(out, needed, cFormat,
                                 useShort ? static_cast<unsigned short>(u) : u);
            }
            if (!ok) {
                return tooLong();
            }
            break;
        }
        case 'c': {
            int n;
            if (Qel_GetIntFromObj(interp, arg, &n) != QEL_OK) {
                return nullptr;
            }
            /* The C library ignores a precision with %c; it is left out. */
            cFormat[cLength++] = 'c';
            cFormat[cLength] = '\0';
            if (!PrintNumber(out, widthSpace > 1 ? widthSpace : 1, cFormat, n)) {
                return tooLong();
            }
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G': {
            double d;
            if (Qel_GetDoubleFromObj(interp, arg, &d) != QEL_OK) {
                return nullptr;
            }
            if (precision > kMaxPrecision) {
                return fail(kPrecisionTooLarge);
            }
            if (precision >= 0) {
                cLength += std::snprintf(cFormat + cLength, 9, ".%d", static_cast<int>(precision));
            }
            cFormat[cLength++] = conversion;
            cFormat[cLength] = '\0';
            size_t needed = 320 + static_cast<size_t>(precision > 10 ? precision : 0);
            if (needed < widthSpace) {
                needed = widthSpace;
            }
            if (!PrintNumber(out, needed, cFormat, d)) {
                return tooLong();
            }
            break;
        }
        case 's': {
            /* As the C library pads and cuts a text, but byte-exact. */
            int length;
            const char *text = Qel_GetStringFromObj(arg, &length);
            size_t n = static_cast<size_t>(length);
            if (precision >= 0 && static_cast<size_t>(precision) < n) {
                n = static_cast<size_t>(precision);
            }
            size_t pad = widthSpace > n ? widthSpace - n : 0;
            if (!out.Reserve(n + pad)) {
                return tooLong();
            }
            bool leftJustify = flagBits & (1u << 3);
            if (!leftJustify) {
                out.Fill(' ', pad);
            }
            out.Copy(text, n);
            if (leftJustify) {
                out.Fill(' ', pad);
            }
            break;
        }
        default: {
            char message[40];
            int n = std::snprintf(message, sizeof message, "bad field specifier \"%c\"",
                                  conversion);
            return fail(std::string_view(message, static_cast<size_t>(n)));
        }
        }
    }
    return out.TakeValue();
}

int Qel_FormatObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 2) {
        Qel_WrongNumArgs(interp, 1, objv, "formatString ?arg arg ...?");
        return QEL_ERROR;
    }
    Qel_Obj *result = QelFormatObj(interp, objv[1], objc - 2, objv + 2, qelMaxBuiltLength);
    if (result == nullptr) {
        return QEL_ERROR;
    }
    Qel_SetObjResult(interp, result);
    return QEL_OK;
}

/* ------------------------------------------------------------------------
 * scan.
 */

namespace {

constexpr int kMaxFields = 20;

/* What a field stores, and so how it is printed into its variable. */
enum class FieldKind { Char, Int, Unsigned, Double, String };

struct Field {
    FieldKind kind;
    size_t offset; /* within the block of all fields */
};

inline size_t RoundUp8(size_t n) { return (n + 7) & ~size_t{7}; }

/*
 * Finds the end of a scan set that starts after its '[': a ']' right
 * after the '[' or '[^' belongs to the set, as in the C library.  Returns
 * the address of the closing ']' or null.
 */
const char *SetEnd(const char *p) {
    if (*p == '^') {
        ++p;
    }
    if (*p == ']') {
        ++p;
    }
    return std::strchr(p, ']');
}

void BadConversion(Qel_Interp *interp, char c) {
    Qel_ResetResult(interp);
    char text[2] = {c, '\0'};
    Qel_AppendResult(interp, "bad scan conversion character \"", text, "\"", nullptr);
}

/* A DString freed with the scope. */
class ScopedDString {
  public:
    ScopedDString() { Qel_DStringInit(&ds_); }
    ~ScopedDString() { Qel_DStringFree(&ds_); }
    ScopedDString(const ScopedDString &) = delete;
    ScopedDString &operator=(const ScopedDString &) = delete;
    Qel_DString *get() { return &ds_; }
    void Append(const char *bytes, int n) { Qel_DStringAppend(&ds_, bytes, n); }
    void Append(std::string_view s) { Append(s.data(), static_cast<int>(s.size())); }

  private:
    Qel_DString ds_;
};

}  // namespace

int Qel_ScanCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    if (argc < 3) {
        Qel_AppendResult(interp, "wrong # args: should be \"", argv[0],
                         " string format ?varName varName ...?\"", nullptr);
        return QEL_ERROR;
    }
    const char *input = argv[1];
    size_t inputLength = std::strlen(input);

    /*
     * Rewrite the format.  Every conversion is checked, suppressed ones
     * too, so that the C library sees only conversions whose storage is
     * known; widths larger than the input are cut to its length plus one,
     * which changes nothing but keeps every number small.
     */
    ScopedDString rewritten;
    Field fields[kMaxFields];
    size_t fieldSizes[kMaxFields];
    int fieldCount = 0;
    const char *p = argv[2];
    while (*p != '\0') {
        if (*p != '%') {
            const char *q = p;
            while (*q != '\0' && *q != '%') {
                ++q;
            }
            rewritten.Append(p, static_cast<int>(q - p));
            p = q;
            continue;
        }
        ++p;
        if (*p == '%') {
            rewritten.Append("%%", 2);
            ++p;
            continue;
        }
        rewritten.Append("%", 1);
        bool suppress = *p == '*';
        if (suppress) {
            rewritten.Append("*", 1);
            ++p;
        }
        bool hasWidth = IsDigit(*p);
        int64_t width = 0;
        if (hasWidth) {
            const char *end = p + std::strlen(p);
            width = ReadCount(p, end);
        }
        while (*p == 'L' || *p == 'h' || *p == 'l') {
            ++p;
        }
        char conversion = *p;
        if (conversion == '\0' || std::strchr("cdioxuefgs[", conversion) == nullptr) {
            BadConversion(interp, conversion);
            return QEL_ERROR;
        }
        if (!suppress && fieldCount == kMaxFields) {
            Qel_SetResult(interp, const_cast<char *>("too many fields to scan"), QEL_STATIC);
            return QEL_ERROR;
        }
        if (!suppress && conversion == 'c' && hasWidth) {
            Qel_SetResult(interp,
                          const_cast<char *>("field width may not be specified in %c conversion"),
                          QEL_STATIC);
            return QEL_ERROR;
        }
        if (hasWidth) {
            char digits[24];
            int64_t w = width;
            if (w > static_cast<int64_t>(inputLength) + 1) {
                w = static_cast<int64_t>(inputLength) + 1;
            }
            int n = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(w));
            rewritten.Append(digits, n);
        }
        /* Room for a string field: its width, or the whole input. */
        size_t stringSize = (hasWidth && width > 0 && width <= static_cast<int64_t>(inputLength))
                                ? static_cast<size_t>(width) + 1
                                : inputLength + 1;
        FieldKind kind;
        size_t size;
        switch (conversion) {
        case '[': {
            const char *close = SetEnd(p + 1);
            if (close == nullptr) {
                Qel_SetResult(interp, const_cast<char *>("unmatched [ in format string"),
                              QEL_STATIC);
                return QEL_ERROR;
            }
            rewritten.Append(p, static_cast<int>(close + 1 - p));
            p = close;
            kind = FieldKind::String;
            size = stringSize;
            break;
        }
        case 'c':
            rewritten.Append("c", 1);
            kind = FieldKind::Char;
            size = 1;
            break;
        case 'u':
            rewritten.Append("u", 1);
            kind = FieldKind::Unsigned;
            size = sizeof(unsigned);
            break;
        case 'e':
        case 'f':
        case 'g':
            rewritten.Append("lf", 2);
            kind = FieldKind::Double;
            size = sizeof(double);
            break;
        case 's':
            rewritten.Append("s", 1);
            kind = FieldKind::String;
            size = stringSize;
            break;
        default: /* d i o x */
            rewritten.Append(&conversion, 1);
            kind = FieldKind::Int;
            size = sizeof(int);
            break;
        }
        ++p;
        if (!suppress) {
            fields[fieldCount].kind = kind;
            fieldSizes[fieldCount] = size;
            ++fieldCount;
        }
    }

    if (argc - 3 != fieldCount) {
        Qel_SetResult(interp,
                      const_cast<char *>("different numbers of variable names and field specifiers"),
                      QEL_STATIC);
        return QEL_ERROR;
    }

    /* One block for all fields, each rounded up to 8 bytes. */
    size_t total = 8;
    for (int i = 0; i < fieldCount; ++i) {
        fields[i].offset = total;
        total += RoundUp8(fieldSizes[i]);
        if (total > static_cast<size_t>(qelMaxBuiltLength)) {
            Qel_SetResult(interp, const_cast<char *>("string too long to scan"), QEL_STATIC);
            return QEL_ERROR;
        }
    }
    char *block = Qel_Alloc(static_cast<unsigned>(total));
    void *slots[kMaxFields];
    for (int i = 0; i < kMaxFields; ++i) {
        slots[i] = block + (i < fieldCount ? fields[i].offset : 0);
    }
    int converted;
    {
        CLocaleScope cLocale;
        converted = std::sscanf(input, Qel_DStringValue(rewritten.get()), slots[0], slots[1],
                                slots[2], slots[3], slots[4], slots[5], slots[6], slots[7],
                                slots[8], slots[9], slots[10], slots[11], slots[12], slots[13],
                                slots[14], slots[15], slots[16], slots[17], slots[18], slots[19]);
    }

    for (int i = 0; i < converted; ++i) {
        const char *slot = block + fields[i].offset;
        char text[QEL_DOUBLE_SPACE + 8];
        const char *value = text;
        switch (fields[i].kind) {
        case FieldKind::Char:
            std::snprintf(text, sizeof text, "%d", *reinterpret_cast<const unsigned char *>(slot));
            break;
        case FieldKind::Int: {
            int n;
            std::memcpy(&n, slot, sizeof n);
            QelFormatInt(text, n);
            break;
        }
        case FieldKind::Unsigned: {
            unsigned n;
            std::memcpy(&n, slot, sizeof n);
            std::snprintf(text, sizeof text, "%u", n);
            break;
        }
        case FieldKind::Double: {
            double d;
            std::memcpy(&d, slot, sizeof d);
            Qel_PrintDouble(interp, d, text);
            break;
        }
        case FieldKind::String:
            value = slot;
            break;
        }
        if (Qel_SetVar(interp, argv[3 + i], value, 0) == nullptr) {
            Qel_Free(block);
            Qel_ResetResult(interp);
            Qel_AppendResult(interp, "couldn't set variable \"", argv[3 + i], "\"", nullptr);
            return QEL_ERROR;
        }
    }
    Qel_Free(block);

    char count[16];
    QelFormatInt(count, converted);
    Qel_SetResult(interp, count, QEL_VOLATILE);
    return QEL_OK;
}
