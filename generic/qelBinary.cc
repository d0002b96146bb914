/*
 * qelBinary.cc --
 *
 *	The binary command.  binary format packs values into a byte string by
 *	a format of field letters and counts: texts padded with NUL bytes or
 *	blanks, bit and hexadecimal digit strings, 8-, 16- and 32-bit
 *	integers in fixed byte orders, floats and doubles in the machine's
 *	order, and moves of the write position.  binary scan reads the same
 *	fields back out of a byte string into variables.
 *
 *	binary format walks its format twice: the first walk checks the
 *	arguments and finds the size of the result, which is then allocated
 *	once, filled with NUL bytes, and written by the second walk.  Counts
 *	and positions that would make the result larger than
 *	qelMaxBuiltLength are refused in the first walk, before anything is
 *	allocated.
 */

#include "qelInt.h"

#include <cfloat>
#include <cstdio>
#include <string_view>

namespace {

// Kept apart from a count of 1, because for a numeric letter the two differ: "s" takes the
// argument itself as the number, "s1" takes it as a list and uses its first element. Both marks
// are negative, so no count read from a format can equal them.
constexpr int64_t kNoCount = -2; /* the letter stands alone */
constexpr int64_t kAll = -1;     /* "*" */

/* Counts are read saturating far above every limit, so sums never overflow. */
constexpr int64_t kCountCeiling = int64_t{1} << 40;

struct Field {
    char letter;
    int64_t count;
};

/* One walk over the fields of a format string. */
class FieldReader {
  public:
    explicit FieldReader(Qel_Obj *format) {
        int length;
        p_ = Qel_GetStringFromObj(format, &length);
        end_ = p_ + length;
    }

    // Returns false when only white space is left. Blanks are skipped before a letter but not
    // between a letter and its count: "a 3" gives the letter a without a count, then the letter 3,
    // which both commands refuse as a bad specifier. The letter itself is not checked here.
    bool Next(Field *field) {
        while (p_ < end_ && QelIsSpace(static_cast<unsigned char>(*p_))) {
            ++p_;
        }
        if (p_ == end_) {
            return false;
        }
        field->letter = *p_++;
        if (p_ < end_ && *p_ == '*') {
            field->count = kAll;
            ++p_;
        } else if (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            int64_t n = 0;
            for (; p_ < end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
                // Once n has reached the ceiling, further digits are read but no longer added. The
                // last step can start just below 2^40, so a count stays under about 1.1e13, far
                // from the 64-bit limit even when multiplied by 8 bytes a value.
                if (n < kCountCeiling) {
                    n = n * 10 + (*p_ - '0');
                }
            }
            field->count = n;
        } else {
            field->count = kNoCount;
        }
        return true;
    }

  private:
    const char *p_;
    const char *end_;
};

/* Bytes taken by one value of a numeric field letter; 0 for other letters. */
constexpr int NumericSize(char letter) {
    switch (letter) {
    case 'c':
        return 1;
    case 's':
    case 'S':
        return 2;
    case 'i':
    case 'I':
    case 'f':
        return 4;
    case 'd':
        return 8;
    default:
        return 0;
    }
}

// The length comes from the value, not from a search for a NUL, so zero bytes inside binary data
// are kept. The view copies nothing and is usable only while the value's text stays as it is.
inline std::string_view Bytes(Qel_Obj *v) {
    int length;
    const char *text = Qel_GetStringFromObj(v, &length);
    return {text, static_cast<size_t>(length)};
}

void SetMessage(Qel_Interp *interp, std::string_view message) {
    Qel_ResetResult(interp);
    Qel_SetObjResult(interp, Qel_NewStringObj(message.data(), static_cast<int>(message.size())));
}

void BadField(Qel_Interp *interp, char letter) {
    char message[40];
    int n = std::snprintf(message, sizeof message, "bad field specifier \"%c\"", letter);
    SetMessage(interp, std::string_view(message, static_cast<size_t>(n)));
}

constexpr const char kNotEnoughArgs[] = "not enough arguments for all format specifiers";

/* ------------------------------------------------------------------------
 * binary format.
 */

/* Value of a digit of a b/B (base 2) or h/H (base 16) field, or -1. */
inline int DigitValue(char c, int base) {
    int v = -1;
    if (c >= '0' && c <= '9') {
        v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
    }
    // One test serves both bases: the letter a has the value 10, which is below 16 but not below
    // 2, so a bit string refuses it. An unknown character is still -1 here and is returned as
    // such.
    return v < base ? v : -1;
}

/* Writes one number of a numeric field at dst. */
void PutNumber(unsigned char *dst, char letter, int32_t n) {
    // Shifting the unsigned value fixes the byte order whatever the machine's own is, and narrower
    // letters drop the high bits: 300 is 0x12C, so c writes 0x2C, which is 44. For 0x1234, s
    // writes 34 12 and S writes 12 34.
    uint32_t u = static_cast<uint32_t>(n);
    switch (letter) {
    case 'c':
        dst[0] = static_cast<unsigned char>(u);
        break;
    case 's':
        dst[0] = static_cast<unsigned char>(u);
        dst[1] = static_cast<unsigned char>(u >> 8);
        break;
    case 'S':
        dst[0] = static_cast<unsigned char>(u >> 8);
        dst[1] = static_cast<unsigned char>(u);
        break;
    case 'i':
        for (int k = 0; k < 4; ++k) {
            dst[k] = static_cast<unsigned char>(u >> (8 * k));
        }
        break;
    case 'I':
        for (int k = 0; k < 4; ++k) {
            dst[k] = static_cast<unsigned char>(u >> (8 * (3 - k)));
        }
        break;
    default:
        break;
    }
}

/* Converts one value of a numeric field and writes it at dst. */
int WriteValue(Qel_Interp *interp, unsigned char *dst, char letter, Qel_Obj *value) {
    if (letter == 'f' || letter == 'd') {
        double d;
        if (Qel_GetDoubleFromObj(interp, value, &d) != QEL_OK) {
            return QEL_ERROR;
        }
        // Copied bytewise, since dst can be at any offset in the result and need not be aligned
        // for a double or a float.
        if (letter == 'd') {
            std::memcpy(dst, &d, sizeof d);
        } else {
            /* Out of range for a float: the largest finite one of that sign. */
            if (d > FLT_MAX) {
                d = FLT_MAX;
            } else if (d < -FLT_MAX) {
                d = -FLT_MAX;
            }
            float f = static_cast<float>(d);
            std::memcpy(dst, &f, sizeof f);
        }
        return QEL_OK;
    }
    long n;
    if (Qel_GetLongFromObj(interp, value, &n) != QEL_OK) {
        return QEL_ERROR;
    }
    PutNumber(dst, letter, static_cast<int32_t>(n));
    return QEL_OK;
}

/* Packs a b/B/h/H digit string; the bytes at dst are already zero. */
int WriteDigits(Qel_Interp *interp, unsigned char *dst, char letter, Qel_Obj *arg,
                int64_t count) {
    std::string_view digits = Bytes(arg);
    bool bits = letter == 'b' || letter == 'B';
    bool lowFirst = letter == 'b' || letter == 'h';
    int base = bits ? 2 : 16;
    // Digits beyond count are neither used nor checked. When the text is shorter than count, the
    // bits of the missing digits are left as they are.
    size_t n = static_cast<size_t>(count) < digits.size() ? static_cast<size_t>(count)
                                                         : digits.size();
    for (size_t i = 0; i < n; ++i) {
        int v = DigitValue(digits[i], base);
        if (v < 0) {
            Qel_Obj *message = Qel_NewObj();
            Qel_AppendStringsToObj(message, "expected ", bits ? "binary" : "hexadecimal",
                                   " string but got \"", nullptr);
            Qel_AppendToObj(message, digits.data(), static_cast<int>(digits.size()));
            Qel_AppendToObj(message, "\" instead", -1);
            Qel_ResetResult(interp);
            Qel_SetObjResult(interp, message);
            return QEL_ERROR;
        }
        if (bits) {
            // The lower-case letter fills a byte from its low end, the upper-case one from its
            // high end. The text 1 gives 0x01 with b and 0x80 with B.
            int shift = lowFirst ? static_cast<int>(i % 8) : 7 - static_cast<int>(i % 8);
            dst[i / 8] = static_cast<unsigned char>(dst[i / 8] | (v << shift));
        } else {
            // A byte takes two digits. The text 1a gives 0xA1 with h, whose first digit is the low
            // half, and 0x1A with H.
            int shift = ((i % 2 == 0) == lowFirst) ? 0 : 4;
            dst[i / 2] = static_cast<unsigned char>(dst[i / 2] | (v << shift));
        }
    }
    return QEL_OK;
}

/* The count of a field that takes a text, in the units of its letter. */
int64_t TextCount(const Field &field, Qel_Obj *arg) {
    // A letter alone means one unit, whatever the length of the argument: "a" with the argument
    // xyz packs only the x.
    if (field.count == kNoCount) {
        return 1;
    }
    if (field.count == kAll) {
        int length;
        Qel_GetStringFromObj(arg, &length);
        return length;
    }
    return field.count;
}

/* Bytes that count units of a text field take. */
int64_t TextBytes(char letter, int64_t count) {
    // A partly filled last byte counts as a whole one: 9 bits take (9 + 7) / 8 = 2 bytes, and 3
    // hexadecimal digits take (3 + 1) / 2 = 2.
    switch (letter) {
    case 'b':
    case 'B':
        return (count + 7) / 8;
    case 'h':
    case 'H':
        return (count + 1) / 2;
    default:
        return count;
    }
}

/* The moves of x, X and @ (kept in one place for both walks). */
int MovePosition(Qel_Interp *interp, const Field &field, int64_t *offset, int64_t *maximum) {
    // offset is where the next field goes, maximum the furthest position left by a move. maximum
    // is raised only just before offset may shrink, so the caller has to compare the two once more
    // at the end. For a3X2a1 offset goes 3, 1, 2 while maximum stays at 3, the size of the result.
    switch (field.letter) {
    case 'x':
        if (field.count == kAll) {
            SetMessage(interp, "cannot use \"*\" in format string with \"x\"");
            return QEL_ERROR;
        }
        *offset += field.count == kNoCount ? 1 : field.count;
        return QEL_OK;
    case 'X': {
        if (*offset > *maximum) {
            *maximum = *offset;
        }
        int64_t back = field.count == kNoCount ? 1 : field.count;
        *offset = (field.count == kAll || back > *offset) ? 0 : *offset - back;
        return QEL_OK;
    }
    default: /* '@' */
        if (*offset > *maximum) {
            *maximum = *offset;
        }
        // Unlike x and X, this letter has no default count, since it names a position and not a
        // distance. With "*" it returns to the furthest position so far.
        if (field.count == kNoCount) {
            SetMessage(interp, "missing count for \"@\" field specifier");
            return QEL_ERROR;
        }
        *offset = field.count == kAll ? *maximum : field.count;
        return QEL_OK;
    }
}

int BinaryFormat(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 3) {
        Qel_WrongNumArgs(interp, 2, objv, "formatString ?arg arg ...?");
        return QEL_ERROR;
    }

    /* First walk: check the arguments and find the size of the result. */
    int64_t offset = 0;
    int64_t maximum = 0;
    // Arguments for the fields begin after the command, the option and the format. Each field
    // except x, X and @ uses up exactly one, whatever its count; surplus arguments are ignored.
    int arg = 3;
    Field field;
    for (FieldReader reader(objv[2]); reader.Next(&field);) {
        switch (field.letter) {
        case 'a':
        case 'A':
        case 'b':
        case 'B':
        case 'h':
        case 'H':
            if (arg >= objc) {
                SetMessage(interp, kNotEnoughArgs);
                return QEL_ERROR;
            }
            offset += TextBytes(field.letter, TextCount(field, objv[arg]));
            ++arg;
            break;
        case 'c':
        case 's':
        case 'S':
        case 'i':
        case 'I':
        case 'f':
        case 'd': {
            if (arg >= objc) {
                SetMessage(interp, kNotEnoughArgs);
                return QEL_ERROR;
            }
            int64_t values = 1;
            // Only a field with a count has its argument parsed as a list. A list longer than the
            // count is accepted and its tail left unused; a shorter one is refused here, so that
            // the second walk can index the elements without checking.
            if (field.count != kNoCount) {
                int listCount;
                Qel_Obj **elements;
                if (Qel_ListObjGetElements(interp, objv[arg], &listCount, &elements) != QEL_OK) {
                    return QEL_ERROR;
                }
                if (field.count == kAll) {
                    values = listCount;
                } else if (field.count > listCount) {
                    SetMessage(interp, "number of elements in list does not match count");
                    return QEL_ERROR;
                } else {
                    values = field.count;
                }
            }
            offset += values * NumericSize(field.letter);
            ++arg;
            break;
        }
        case 'x':
        case 'X':
        case '@':
            if (MovePosition(interp, field, &offset, &maximum) != QEL_OK) {
                return QEL_ERROR;
            }
            break;
        default:
            BadField(interp, field.letter);
            return QEL_ERROR;
        }
        // Tested after each field, so offset enters the next one within the limit, and the amount
        // that a single field can add is too small to overflow 64 bits.
        if (offset > qelMaxBuiltLength || maximum > qelMaxBuiltLength) {
            char message[80];
            std::snprintf(message, sizeof message, "binary format result would exceed %ld bytes",
                          static_cast<long>(qelMaxBuiltLength));
            SetMessage(interp, message);
            return QEL_ERROR;
        }
    }
    if (offset > maximum) {
        maximum = offset;
    }

    /* The result, all NUL bytes, written by the second walk. */
    ObjRef result(QelNewEmptyObj());
    // An empty result keeps what QelNewEmptyObj gave it, and the second walk then has only
    // zero-length writes to make. Otherwise one byte more than the size is taken, so that the zero
    // fill also terminates the text.
    if (maximum > 0) {
        result->text = Qel_Alloc(static_cast<unsigned>(maximum) + 1);
        std::memset(result->text, 0, static_cast<size_t>(maximum) + 1);
        result->textLen = static_cast<int>(maximum);
    }
    auto *base = reinterpret_cast<unsigned char *>(result->text);

    // The second walk starts from the same state and advances by the same rules, so its writes
    // land inside the block sized by the first. A change to how one walk moves offset must be made
    // in the other too.
    offset = 0;
    maximum = 0;
    arg = 3;
    for (FieldReader reader(objv[2]); reader.Next(&field);) {
        switch (field.letter) {
        case 'a':
        case 'A': {
            int64_t count = TextCount(field, objv[arg]);
            std::string_view text = Bytes(objv[arg]);
            // A text longer than the count is cut. After a shorter one, A fills the rest of the
            // field with blanks, while a leaves it untouched: the text ab under A5 becomes ab and
            // three blanks.
            size_t copied = static_cast<size_t>(count) < text.size() ? static_cast<size_t>(count)
                                                                     : text.size();
            std::memcpy(base + offset, text.data(), copied);
            if (field.letter == 'A') {
                std::memset(base + offset + copied, ' ', static_cast<size_t>(count) - copied);
            }
            offset += count;
            ++arg;
            break;
        }
        case 'b':
        case 'B':
        case 'h':
        case 'H': {
            int64_t count = TextCount(field, objv[arg]);
            // Digits and numbers are converted only in this walk, so an error can still arise
            // after the allocation. The result is handed to the interpreter only once the last
            // field has succeeded.
            if (WriteDigits(interp, base + offset, field.letter, objv[arg], count) != QEL_OK) {
                return QEL_ERROR;
            }
            offset += TextBytes(field.letter, count);
            ++arg;
            break;
        }
        case 'x':
        case 'X':
        case '@':
            // The return value can be ignored, because a move with an unusable count was refused
            // in the first walk. maximum has to be followed again since "@*" reads it.
            MovePosition(interp, field, &offset, &maximum);
            break;
        default: { /* the numeric letters */
            int size = NumericSize(field.letter);
            if (field.count == kNoCount) {
                if (WriteValue(interp, base + offset, field.letter, objv[arg]) != QEL_OK) {
                    return QEL_ERROR;
                }
                offset += size;
            } else {
                int listCount;
                Qel_Obj **elements;
                if (Qel_ListObjGetElements(interp, objv[arg], &listCount, &elements) != QEL_OK) {
                    return QEL_ERROR;
                }
                int64_t values = field.count == kAll ? listCount : field.count;
                for (int64_t i = 0; i < values; ++i) {
                    if (WriteValue(interp, base + offset, field.letter, elements[i]) != QEL_OK) {
                        return QEL_ERROR;
                    }
                    offset += size;
                }
            }
            ++arg;
            break;
        }
        }
    }
    Qel_SetObjResult(interp, result.get());
    return QEL_OK;
}

/* ------------------------------------------------------------------------
 * binary scan.
 */

/* A numeric value read from src, sign-extended, as a new value. */
Qel_Obj *ReadValue(const unsigned char *src, char letter) {
    switch (letter) {
    // The casts to a narrow signed type supply the sign: byte 0xFF reads as -1 with c, and bytes
    // FF 7F read as 32767 with s.
    case 'c':
        return Qel_NewIntObj(static_cast<int8_t>(src[0]));
    case 's':
        return Qel_NewIntObj(static_cast<int16_t>(src[0] | (src[1] << 8)));
    case 'S':
        return Qel_NewIntObj(static_cast<int16_t>((src[0] << 8) | src[1]));
    case 'i':
    case 'I': {
        uint32_t u = 0;
        for (int k = 0; k < 4; ++k) {
            int byte = letter == 'i' ? k : 3 - k;
            u |= static_cast<uint32_t>(src[byte]) << (8 * k);
        }
        return Qel_NewIntObj(static_cast<int32_t>(u));
    }
    case 'f': {
        float f;
        std::memcpy(&f, src, sizeof f);
        return Qel_NewDoubleObj(static_cast<double>(f));
    }
    default: { /* 'd' */
        double d;
        std::memcpy(&d, src, sizeof d);
        return Qel_NewDoubleObj(d);
    }
    }
}

/* count bits (b, B) or nibbles (h, H) from src as digit text. */
Qel_Obj *ReadDigits(const unsigned char *src, char letter, int64_t count) {
    static constexpr char kHex[] = "0123456789abcdef";
    Qel_Obj *v = QelNewEmptyObj();
    if (count == 0) {
        return v;
    }
    char *text = Qel_Alloc(static_cast<unsigned>(count) + 1);
    // The shifts mirror those in WriteDigits, so a text packed with one letter reads back under
    // the same letter: byte 0x1A gives 1a with H and a1 with h.
    bool lowFirst = letter == 'b' || letter == 'h';
    for (int64_t i = 0; i < count; ++i) {
        if (letter == 'b' || letter == 'B') {
            int shift = lowFirst ? static_cast<int>(i % 8) : 7 - static_cast<int>(i % 8);
            text[i] = static_cast<char>('0' + ((src[i / 8] >> shift) & 1));
        } else {
            int shift = ((i % 2 == 0) == lowFirst) ? 0 : 4;
            text[i] = kHex[(src[i / 2] >> shift) & 0xF];
        }
    }
    text[count] = '\0';
    // The block is handed over to the value and so is not freed here; textLen leaves out the
    // terminating NUL.
    v->text = text;
    v->textLen = static_cast<int>(count);
    return v;
}

/*
 * Whether a scanned text of count bytes, or a list of count values, stays
 * within what a value can hold; leaves the message when it does not.
 */
bool FitsValue(Qel_Interp *interp, int64_t count, int64_t unitSize) {
    // Dividing the limit, instead of multiplying the count, keeps the test free of overflow.
    // unitSize is 1 for digit text and the size of a pointer for a list.
    if (count <= qelMaxBuiltLength / unitSize) {
        return true;
    }
    char message[80];
    std::snprintf(message, sizeof message, "binary scan result would exceed %ld bytes",
                  static_cast<long>(qelMaxBuiltLength));
    SetMessage(interp, message);
    return false;
}

int BinaryScan(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 4) {
        Qel_WrongNumArgs(interp, 2, objv, "value formatString ?varName varName ...?");
        return QEL_ERROR;
    }
    std::string_view data = Bytes(objv[2]);
    auto *bytes = reinterpret_cast<const unsigned char *>(data.data());
    const int64_t length = static_cast<int64_t>(data.size());
    // offset stays between 0 and length throughout, so remaining is never negative: moves are
    // clamped, and a read happens only after its size has been compared with remaining.
    int64_t offset = 0;
    int arg = 4;
    int stored = 0;
    Field field;
    for (FieldReader reader(objv[3]); reader.Next(&field);) {
        char letter = field.letter;
        int64_t remaining = length - offset;
        Qel_Obj *value;
        switch (letter) {
        case 'x':
            // In binary format a move forward extends the result; here it stops at the end of the
            // data, which is also what "x*" means. The moves use up no variable name.
            if (field.count == kAll ||
                (field.count == kNoCount ? 1 : field.count) > remaining) {
                offset = length;
            } else {
                offset += field.count == kNoCount ? 1 : field.count;
            }
            continue;
        case 'X': {
            int64_t back = field.count == kNoCount ? 1 : field.count;
            offset = (field.count == kAll || back > offset) ? 0 : offset - back;
            continue;
        }
        case '@':
            if (field.count == kNoCount) {
                SetMessage(interp, "missing count for \"@\" field specifier");
                return QEL_ERROR;
            }
            offset = (field.count == kAll || field.count > length) ? length : field.count;
            continue;
        case 'a':
        case 'A':
        case 'b':
        case 'B':
        case 'h':
        case 'H':
        case 'c':
        case 's':
        case 'S':
        case 'i':
        case 'I':
        case 'f':
        case 'd':
            // This break leaves only the switch. Those further down stand outside it and end the
            // loop over the fields, which is how data that is too short stops the scan without an
            // error, with the number of variables set so far as the result.
            break;
        default:
            BadField(interp, letter);
            return QEL_ERROR;
        }

        // Checked before the data, so a missing variable name is an error even when no bytes are
        // left for the field. Variables set by earlier fields keep their new values.
        if (arg >= objc) {
            SetMessage(interp, kNotEnoughArgs);
            return QEL_ERROR;
        }
        if (letter == 'a' || letter == 'A') {
            int64_t count = field.count == kAll ? remaining
                                                : (field.count == kNoCount ? 1 : field.count);
            if (count > remaining) {
                break;
            }
            int64_t kept = count;
            // Trailing blanks and NULs are dropped from the value only; offset still moves by the
            // full count. A5 over a, b, blank, NUL, blank stores ab and moves 5.
            if (letter == 'A') {
                while (kept > 0 && (bytes[offset + kept - 1] == ' ' ||
                                    bytes[offset + kept - 1] == '\0')) {
                    --kept;
                }
            }
            value = Qel_NewStringObj(data.data() + offset, static_cast<int>(kept));
            offset += count;
        } else if (letter == 'b' || letter == 'B' || letter == 'h' || letter == 'H') {
            int64_t perByte = (letter == 'b' || letter == 'B') ? 8 : 2;
            int64_t count = field.count == kAll ? remaining * perByte
                                                : (field.count == kNoCount ? 1 : field.count);
            // Digits come out of whole bytes: b9 needs (9 + 7) / 8 = 2, and the seven bits left in
            // the second byte are passed over, not offered to the next field.
            int64_t needed = (count + perByte - 1) / perByte;
            if (needed > remaining) {
                break;
            }
            if (!FitsValue(interp, count, 1)) {
                return QEL_ERROR;
            }
            value = ReadDigits(bytes + offset, letter, count);
            offset += needed;
        } else {
            int size = NumericSize(letter);
            if (field.count == kNoCount) {
                if (size > remaining) {
                    break;
                }
                value = ReadValue(bytes + offset, letter);
                offset += size;
            } else {
                // "*" takes as many whole values as fit: i* with 10 bytes left reads 2 values and
                // leaves 2 bytes for later fields. An explicit count is all or nothing, so i3
                // there ends the scan. A count of 0 stores an empty value.
                int64_t count = field.count == kAll ? remaining / size : field.count;
                if (count * size > remaining) {
                    break;
                }
                if (!FitsValue(interp, count, sizeof(Qel_Obj *))) {
                    return QEL_ERROR;
                }
                value = QelNewEmptyObj();
                for (int64_t i = 0; i < count; ++i) {
                    Qel_ListObjAppendElement(nullptr, value, ReadValue(bytes + offset, letter));
                    offset += size;
                }
            }
        }
        if (Qel_ObjSetVar2(interp, objv[arg], nullptr, value,
                           QEL_ERROR_MESSAGE | QEL_SPLIT_NAME) == nullptr) {
            return QEL_ERROR;
        }
        ++arg;
        ++stored;
        continue;
    }
    Qel_SetObjResult(interp, Qel_NewIntObj(stored));
    return QEL_OK;
}

// Qel_BinaryObjCmd tests for index 0 and takes any other index as scan, so format has to stay
// first, and a further option would need a branch of its own there.
constexpr const char *kOptions[] = {"format", "scan", nullptr};

}  // namespace

int Qel_BinaryObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 2) {
        Qel_WrongNumArgs(interp, 1, objv, "option ?arg arg ...?");
        return QEL_ERROR;
    }
    int index;
    if (Qel_GetIndexFromObj(interp, objv[1], kOptions, "option", 0, &index) != QEL_OK) {
        return QEL_ERROR;
    }
    return index == 0 ? BinaryFormat(interp, objc, objv) : BinaryScan(interp, objc, objv);
}
