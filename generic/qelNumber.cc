/*
 * qelNumber.cc --
 *
 *	Reading and printing integers, doubles and booleans, and the value
 *	types "int", "double" and "boolean" built on them.  Numbers are read
 *	by the language's own rules, independent of the C library's locale
 *	and extensions: integers are 32 bits (values from 2^31 to 2^32-1 wrap
 *	to negative numbers), doubles are decimal only (no hexadecimal floats,
 *	no "inf" or "nan"), and the decimal point is always '.'.
 *
 *	The process-wide precision used to print doubles is changed through
 *	the variable qel_precision, whose trace procedure lives here.
 */

#include "qelInt.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

/*
 * Reads an unsigned number in base 0 (decimal, "0x" hexadecimal, leading
 * "0" octal) as strtoul does for a 32-bit unsigned long.  The digits must
 * start at p.  Sets *overflow when the value exceeds 2^32-1.  Returns the
 * address after the last digit, or p when no digit was read.
 */
const char *ReadUnsigned(const char *p, uint32_t *out, bool *overflow) {
    int base = 10;
    const char *q = p;
    if (q[0] == '0') {
        if ((q[1] == 'x' || q[1] == 'X') && DigitValue(q[2]) < 16) {
            base = 16;
            q += 2;
        } else {
            base = 8;
        }
    }
    uint64_t value = 0;
    *overflow = false;
    const char *start = q;
    for (; DigitValue(*q) < base; ++q) {
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(DigitValue(*q));
        if (value > UINT32_MAX) {
            *overflow = true;
            value = UINT32_MAX;
        }
    }
    if (q == start) {
        return p;
    }
    *out = static_cast<uint32_t>(value);
    return q;
}

/* The C locale, for strtod. */
locale_t CLocale() {
    static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

/* Process-wide printing state of doubles. */
char precisionText[10] = "12";
char doubleFormat[10] = "%.12g";

void SetIntegerTooLarge(Qel_Interp *interp) {
    if (interp == nullptr) {
        return;
    }
    const char *msg = "integer value too large to represent";
    Qel_ResetResult(interp);
    Qel_AppendResult(interp, msg, nullptr);
    Qel_SetErrorCode(interp, "ARITH", "IOVERFLOW", msg, nullptr);
}

/* "expected ... but got \"%.50s\"" into the result (value converters). */
void SetConverterError(Qel_Interp *interp, const char *what, const char *text) {
    if (interp == nullptr) {
        return;
    }
    char buf[120];
    std::snprintf(buf, sizeof buf, "expected %s but got \"%.50s\"", what, text);
    Qel_ResetResult(interp);
    Qel_AppendResult(interp, buf, nullptr);
}

}  // namespace

const char *qelDoubleFormat() { return doubleFormat; }

/* ------------------------------------------------------------------------
 * Integers.
 */

/*
 * The shared integer reader.  quoteWhole selects the message form: the
 * string readers quote the whole text, the value converter cuts it at 50
 * bytes.
 */
int QelGetLongFromText(Qel_Interp *interp, const char *text, long *out, bool quoteWhole) {
    const char *p = text;
    while (QelIsSpace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    } else if (*p == '+') {
        ++p;
    }
    uint32_t magnitude = 0;
    bool overflow = false;
    const char *end = ReadUnsigned(p, &magnitude, &overflow);
    if (end == p) {
        goto badFormat;
    }
    if (overflow) {
        SetIntegerTooLarge(interp);
        return QEL_ERROR;
    }
    while (QelIsSpace(static_cast<unsigned char>(*end))) {
        ++end;
    }
    if (*end != '\0') {
        goto badFormat;
    }
    {
        uint32_t bits = negative ? 0u - magnitude : magnitude;
        *out = static_cast<int32_t>(bits);
    }
    return QEL_OK;

badFormat:
    if (interp != nullptr) {
        if (quoteWhole) {
            Qel_AppendResult(interp, "expected integer but got \"", text, "\"", nullptr);
        } else {
            SetConverterError(interp, "integer", text);
        }
    }
    return QEL_ERROR;
}

int Qel_GetInt(Qel_Interp *interp, const char *text, int *out) {
    long n;
    if (QelGetLongFromText(interp, text, &n, true) != QEL_OK) {
        return QEL_ERROR;
    }
    *out = static_cast<int>(n);
    return QEL_OK;
}

int QelGetLong(Qel_Interp *interp, const char *text, long *out) {
    return QelGetLongFromText(interp, text, out, true);
}

int QelFormatInt(char *buffer, long n) {
    /* Two digits per division: integers become element names and list
     * text all the time, so this is on the path of every such use. */
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    int32_t v = static_cast<int32_t>(n);
    uint32_t u = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    /* The number of digits from the bit length (1233 / 4096 is log10 2
     * to five places), corrected by one comparison: no loop over the powers. */
    static constexpr uint32_t kPowers[] = {1,      10,      100,      1000,      10000,
                                           100000, 1000000, 10000000, 100000000, 1000000000};
    int digits = 1;
    if (u >= 10) {
        int t = ((32 - __builtin_clz(u)) * 1233) >> 12;
        digits = t + 1 - (u < kPowers[t] ? 1 : 0);
    }
    int len = digits + (v < 0 ? 1 : 0);
    buffer[0] = '-';
    buffer[len] = '\0';
    char *p = buffer + len;
    while (u >= 100) {
        unsigned pair = (u % 100) * 2;
        u /= 100;
        *--p = kPairs[pair + 1];
        *--p = kPairs[pair];
    }
    if (u >= 10) {
        *--p = kPairs[u * 2 + 1];
        *--p = kPairs[u * 2];
    } else {
        *--p = static_cast<char>('0' + u);
    }
    return len;
}

int QelLooksLikeInt(const char *text) {
    const char *p = text;
    while (QelIsSpace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    if (*p == '-' || *p == '+') {
        ++p;
    }
    if (!IsDigit(*p)) {
        return 0;
    }
    while (IsDigit(*p)) {
        ++p;
    }
    return *p != '.' && *p != 'e' && *p != 'E';
}

namespace {

void UpdateIntText(Qel_Obj *v) {
    char buf[16];
    int len = QelFormatInt(buf, v->rep.asLong);
    QelInitText(v, buf, len);
}

void DupInt(Qel_Obj *src, Qel_Obj *copy) {
    copy->rep.asLong = src->rep.asLong;
    copy->type = &qelIntType;
}

int IntFromAny(Qel_Interp *interp, Qel_Obj *v) {
    const char *text = Qel_GetStringFromObj(v, nullptr);
    long n;
    if (QelGetLongFromText(interp, text, &n, false) != QEL_OK) {
        return QEL_ERROR;
    }
    if (v->type != nullptr && v->type->freeRep != nullptr) {
        v->type->freeRep(v);
    }
    v->rep.asLong = static_cast<int>(n);
    v->type = &qelIntType;
    return QEL_OK;
}

}  // namespace

const Qel_ObjType qelIntType = {"int", nullptr, DupInt, UpdateIntText, IntFromAny};

/* ------------------------------------------------------------------------
 * Doubles.
 */

/*
 * Reads decimal floating-point syntax at text (after optional white space):
 * a sign, digits with an optional point, an optional exponent.  On success
 * stores the value, the end of the number and the errno of the conversion
 * (ERANGE on overflow or underflow) and returns 1; returns 0 when no
 * number starts there.
 */
int QelParseDouble(const char *text, double *out, const char **endOut, int *errnoOut) {
    const char *p = text;
    while (QelIsSpace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    const char *start = p;
    if (*p == '+' || *p == '-') {
        ++p;
    }
    const char *mantissa = p;
    while (IsDigit(*p)) {
        ++p;
    }
    bool digits = p != mantissa;
    if (*p == '.') {
        const char *frac = ++p;
        while (IsDigit(*p)) {
            ++p;
        }
        digits = digits || p != frac;
    }
    if (!digits) {
        *endOut = text;
        return 0;
    }
    if (*p == 'e' || *p == 'E') {
        const char *q = p + 1;
        if (*q == '+' || *q == '-') {
            ++q;
        }
        if (IsDigit(*q)) {
            while (IsDigit(*q)) {
                ++q;
            }
            p = q;
        }
    }
    /* strtod must see exactly the decimal text, nothing after it. */
    size_t n = static_cast<size_t>(p - start);
    char local[64];
    char *buf = n < sizeof local ? local : static_cast<char *>(std::malloc(n + 1));
    if (buf == nullptr) {
        panic("unable to alloc %u bytes", static_cast<unsigned>(n + 1));
    }
    std::memcpy(buf, start, n);
    buf[n] = '\0';
    errno = 0;
    *out = strtod_l(buf, nullptr, CLocale());
    *errnoOut = errno;
    /* The C library reports ERANGE for subnormal results too; those are
     * representable, and calling them "too large" would be wrong.  Only a
     * result that overflowed or vanished to zero is an error. */
    if (*errnoOut == ERANGE && *out != 0.0 && std::fabs(*out) < DBL_MIN) {
        *errnoOut = 0;
    }
    if (buf != local) {
        std::free(buf);
    }
    *endOut = p;
    return 1;
}

int Qel_GetDouble(Qel_Interp *interp, const char *text, double *out) {
    double d;
    const char *end;
    int err;
    if (!QelParseDouble(text, &d, &end, &err)) {
        goto badFormat;
    }
    if (err != 0) {
        if (interp != nullptr) {
            errno = err;
            QelExprFloatError(interp, d);
            Qel_GetStringResult(interp);
        }
        return QEL_ERROR;
    }
    while (QelIsSpace(static_cast<unsigned char>(*end))) {
        ++end;
    }
    if (*end != '\0') {
        goto badFormat;
    }
    *out = d;
    return QEL_OK;

badFormat:
    if (interp != nullptr) {
        Qel_AppendResult(interp, "expected floating-point number but got \"", text, "\"",
                         nullptr);
    }
    return QEL_ERROR;
}

void Qel_PrintDouble(Qel_Interp *, double value, char *buffer) {
    std::snprintf(buffer, QEL_DOUBLE_SPACE, doubleFormat, value);
    bool needPoint = true;
    for (char *p = buffer; *p != '\0'; ++p) {
        if (*p == ',') {
            *p = '.'; /* a decimal comma from a foreign numeric locale */
        }
        if (*p == '.' || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) {
            needPoint = false;
        }
    }
    if (needPoint) {
        std::strcat(buffer, ".0");
    }
}

namespace {

void UpdateDoubleText(Qel_Obj *v) {
    char buf[QEL_DOUBLE_SPACE + 2];
    Qel_PrintDouble(nullptr, v->rep.asDouble, buf);
    QelInitText(v, buf, static_cast<int>(std::strlen(buf)));
}

void DupDouble(Qel_Obj *src, Qel_Obj *copy) {
    copy->rep.asDouble = src->rep.asDouble;
    copy->type = &qelDoubleType;
}

int DoubleFromAny(Qel_Interp *interp, Qel_Obj *v) {
    const char *text = Qel_GetStringFromObj(v, nullptr);
    double d;
    const char *end;
    int err;
    if (!QelParseDouble(text, &d, &end, &err)) {
        SetConverterError(interp, "floating-point number", text);
        return QEL_ERROR;
    }
    if (err != 0) {
        if (interp != nullptr) {
            errno = err;
            QelExprFloatError(interp, d);
        }
        return QEL_ERROR;
    }
    while (QelIsSpace(static_cast<unsigned char>(*end))) {
        ++end;
    }
    if (*end != '\0') {
        SetConverterError(interp, "floating-point number", text);
        return QEL_ERROR;
    }
    if (v->type != nullptr && v->type->freeRep != nullptr) {
        v->type->freeRep(v);
    }
    v->rep.asDouble = d;
    v->type = &qelDoubleType;
    return QEL_OK;
}

}  // namespace

const Qel_ObjType qelDoubleType = {"double", nullptr, DupDouble, UpdateDoubleText,
                                   DoubleFromAny};

/* ------------------------------------------------------------------------
 * Booleans.
 */

namespace {

inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

/* Copies at most 9 bytes of text, lowered. Returns the copy's length. */
int LowerCopy9(const char *text, char *buf) {
    int n = 0;
    while (n < 9 && text[n] != '\0') {
        buf[n] = LowerAscii(text[n]);
        ++n;
    }
    buf[n] = '\0';
    return n;
}

/*
 * The word rules shared by both readers: 1 true, 0 false, -1 no word
 * matched (go on to the numeric step), -2 fail at once.  L is the length
 * used for the prefix comparisons.
 */
int MatchBooleanWord(const char *lower, size_t L) {
    switch (lower[0]) {
    case 'y':
        return std::strncmp(lower, "yes", L) == 0 ? 1 : -1;
    case 'n':
        return std::strncmp(lower, "no", L) == 0 ? 0 : -1;
    case 't':
        return std::strncmp(lower, "true", L) == 0 ? 1 : -1;
    case 'f':
        return std::strncmp(lower, "false", L) == 0 ? 0 : -1;
    case 'o':
        if (L < 2) {
            return -2;
        }
        if (std::strncmp(lower, "on", L) == 0) {
            return 1;
        }
        if (std::strncmp(lower, "off", L) == 0) {
            return 0;
        }
        return -2;
    default:
        return -1;
    }
}

void UpdateBooleanText(Qel_Obj *v) { QelInitText(v, v->rep.asLong ? "1" : "0", 1); }

void DupBoolean(Qel_Obj *src, Qel_Obj *copy) {
    copy->rep.asLong = src->rep.asLong;
    copy->type = &qelBooleanType;
}

int BooleanFromAny(Qel_Interp *interp, Qel_Obj *v) {
    int length;
    const char *text = Qel_GetStringFromObj(v, &length);
    char lower[10];
    LowerCopy9(text, lower);
    int result = -1;
    if (lower[0] == '0' && lower[1] == '\0') {
        result = 0;
    } else if (lower[0] == '1' && lower[1] == '\0') {
        result = 1;
    } else if (lower[0] != '\0') {
        result = MatchBooleanWord(lower, static_cast<size_t>(length));
    }
    if (result == -1) {
        double d;
        const char *end;
        int err;
        if (QelParseDouble(text, &d, &end, &err)) {
            while (QelIsSpace(static_cast<unsigned char>(*end))) {
                ++end;
            }
            if (*end == '\0') {
                result = d != 0.0;
            }
        }
    }
    if (result < 0) {
        SetConverterError(interp, "boolean value", text);
        return QEL_ERROR;
    }
    if (v->type != nullptr && v->type->freeRep != nullptr) {
        v->type->freeRep(v);
    }
    v->rep.asLong = result;
    v->type = &qelBooleanType;
    return QEL_OK;
}

}  // namespace

const Qel_ObjType qelBooleanType = {"boolean", nullptr, DupBoolean, UpdateBooleanText,
                                    BooleanFromAny};

int Qel_GetBoolean(Qel_Interp *interp, const char *text, int *out) {
    char lower[10];
    int L = LowerCopy9(text, lower);
    int result = -1;
    if (std::strcmp(lower, "0") == 0) {
        result = 0;
    } else if (std::strcmp(lower, "1") == 0) {
        result = 1;
    } else if (L > 0) {
        result = MatchBooleanWord(lower, static_cast<size_t>(L));
    }
    if (result < 0) {
        if (interp != nullptr) {
            Qel_AppendResult(interp, "expected boolean value but got \"", text, "\"", nullptr);
        }
        return QEL_ERROR;
    }
    *out = result;
    return QEL_OK;
}

/* ------------------------------------------------------------------------
 * The qel_precision trace.
 */

char *QelPrecTraceProc(Qel_ClientData, Qel_Interp *interp, const char *name1,
                       const char *name2, int flags) {
    if (flags & QEL_UNSETS) {
        if ((flags & QEL_TRACE_REMOVED) && !(flags & QEL_INTERP_DYING)) {
            Qel_TraceVar2(interp, name1, name2,
                          QEL_GLOBAL_SCOPE | QEL_READS | QEL_WRITES | QEL_UNSETS,
                          QelPrecTraceProc, nullptr);
        }
        return nullptr;
    }
    if (!(flags & QEL_WRITES)) {
        Qel_SetVar2(interp, name1, name2, precisionText, flags & QEL_GLOBAL_SCOPE);
        return nullptr;
    }
    if (Qel_IsSafe(interp)) {
        Qel_SetVar2(interp, name1, name2, precisionText, flags & QEL_GLOBAL_SCOPE);
        return const_cast<char *>("can't modify precision from a safe interpreter");
    }
    const char *value = Qel_GetVar2(interp, name1, name2, flags & QEL_GLOBAL_SCOPE);
    if (value == nullptr) {
        value = "";
    }
    /* strtoul in base 10: white space, an optional sign, digits. */
    const char *p = value;
    while (QelIsSpace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
        ++p;
    }
    const char *digits = p;
    unsigned long prec = 0;
    while (IsDigit(*p) && prec < 1000) {
        prec = prec * 10 + static_cast<unsigned long>(*p - '0');
        ++p;
    }
    while (IsDigit(*p)) {
        ++p;
    }
    if (p == digits || *p != '\0' || negative || prec < 1 || prec > 17) {
        Qel_SetVar2(interp, name1, name2, precisionText, flags & QEL_GLOBAL_SCOPE);
        return const_cast<char *>("improper value for precision");
    }
    std::snprintf(precisionText, sizeof precisionText, "%lu", prec);
    std::snprintf(doubleFormat, sizeof doubleFormat, "%%.%dg", static_cast<int>(prec));
    return nullptr;
}
