/*
 * qelBackslash.cc --
 *
 *	Decoding of backslash sequences, shared by the script compiler, the
 *	list format and the run-time readers.
 */

#include "qelInt.h"

namespace {

inline int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

/*
 * Decodes the sequence at text (a backslash).  end, when not null, marks
 * the end of the text as a NUL would.  Returns the byte produced and
 * stores the number of source bytes consumed, the backslash included.
 */
char QelBackslashN(const char *text, const char *end, int *countOut) {
    auto at = [&](int i) -> char {
        return (end != nullptr && text + i >= end) ? '\0' : text[i];
    };
    char c = at(1);
    int count = 2;
    char result;
    switch (c) {
    case '\0':
        *countOut = 1;
        return '\\';
    case 'a': result = 0x07; break;
    case 'b': result = 0x08; break;
    case 'f': result = 0x0C; break;
    case 'n': result = 0x0A; break;
    case 'r': result = 0x0D; break;
    case 't': result = 0x09; break;
    case 'v': result = 0x0B; break;
    case '\n':
        while (at(count) == ' ' || at(count) == '\t') {
            ++count;
        }
        result = ' ';
        break;
    case 'x': {
        if (HexValue(at(2)) < 0) {
            result = 'x';
            break;
        }
        unsigned value = 0;
        while (HexValue(at(count)) >= 0) {
            value = (value << 4) | static_cast<unsigned>(HexValue(at(count)));
            ++count;
        }
        result = static_cast<char>(value & 0xFF);
        break;
    }
    default:
        if (c >= '0' && c <= '9') {
            unsigned value = 0;
            int digits = 0;
            while (digits < 3 && at(1 + digits) >= '0' && at(1 + digits) <= '9') {
                value = value * 8 + static_cast<unsigned>(at(1 + digits) - '0');
                ++digits;
            }
            count = 1 + digits;
            result = static_cast<char>(value & 0xFF);
        } else {
            result = c;
        }
        break;
    }
    *countOut = count;
    return result;
}

char Qel_Backslash(const char *text, int *countOut) {
    int count;
    char c = QelBackslashN(text, nullptr, &count);
    if (countOut != nullptr) {
        *countOut = count;
    }
    return c;
}
