/*
 * qelParse.h --
 *
 *	The character classes of the script syntax and the scanners shared by
 *	the script compiler, the inline compilers and the run-time readers.
 */

#ifndef QEL_PARSE_H
#define QEL_PARSE_H

#include "qelInt.h"

#include <initializer_list>

enum CharClass : unsigned char {
    QEL_DOLLAR = 0,
    QEL_NORMAL = 1,
    QEL_SPACE = 2,
    QEL_COMMAND_END = 4,
    QEL_QUOTE = 8,
    QEL_OPEN_BRACKET = 16,
    QEL_OPEN_BRACE = 32,
    QEL_CLOSE_BRACE = 64,
    QEL_BACKSLASH = 128,
};

struct CharClassTable {
    unsigned char classes[256];
    constexpr CharClassTable() : classes() {
        for (int i = 0; i < 256; ++i) {
            classes[i] = QEL_NORMAL;
        }
        classes[static_cast<unsigned char>('$')] = QEL_DOLLAR;
        for (char c : {' ', '\t', '\v', '\f', '\r'}) {
            classes[static_cast<unsigned char>(c)] = QEL_SPACE;
        }
        for (char c : {'\n', ';', ']'}) {
            classes[static_cast<unsigned char>(c)] = QEL_COMMAND_END;
        }
        classes[static_cast<unsigned char>('"')] = QEL_QUOTE;
        classes[static_cast<unsigned char>('[')] = QEL_OPEN_BRACKET;
        classes[static_cast<unsigned char>('{')] = QEL_OPEN_BRACE;
        classes[static_cast<unsigned char>('}')] = QEL_CLOSE_BRACE;
        classes[static_cast<unsigned char>('\\')] = QEL_BACKSLASH;
    }
};

QEL_INTERNAL extern const CharClassTable qelCharClasses;

/* The class of the byte at p; the end of the text counts as a command end. */
inline unsigned char QelCharClass(const char *p, const char *end) {
    return p >= end ? static_cast<unsigned char>(QEL_COMMAND_END)
                    : qelCharClasses.classes[static_cast<unsigned char>(*p)];
}

/* The growable output buffer of the run-time readers. */
struct ParseValue {
    char *buffer;
    char *next;
    char *end;            /* Last usable byte. */
    void (*expandProc)(ParseValue *pv, int needed);
    bool allocated;
};

QEL_INTERNAL void QelExpandParseValue(ParseValue *pv, int needed);
QEL_INTERNAL void QelInitParseValue(ParseValue *pv, char *space, int size);
QEL_INTERNAL void QelFreeParseValue(ParseValue *pv);

/*
 * The last byte of the word at start (end when it is unfinished);
 * *tooDeepOut, when given, tells whether the word nests command
 * substitutions deeper than the compilers accept.
 */
QEL_INTERNAL const char *QelWordEnd(const char *start, const char *end, bool nested,
                                    int *semiOut, bool *tooDeepOut = nullptr);
QEL_INTERNAL const char *QelScriptEnd(const char *p, const char *end, bool nested);
QEL_INTERNAL const char *QelVarNameEnd(const char *p, const char *end, int depth);

QEL_INTERNAL const char *Qel_ParseVar(Qel_Interp *interp, const char *text,
                                      const char **termOut);
QEL_INTERNAL int QelParseQuotes(Qel_Interp *interp, const char *text, int terminator,
                                int flags, const char **termOut, ParseValue *pv);
QEL_INTERNAL int QelParseBraces(Qel_Interp *interp, const char *text, const char **termOut,
                                ParseValue *pv);
QEL_INTERNAL int QelParseNestedCmd(Qel_Interp *interp, const char *text, int flags,
                                   const char **termOut, ParseValue *pv);
QEL_INTERNAL void QelParseKanji(Qel_Interp *interp, const char *src, const char *end,
                                int code, const char **termOut, ParseValue *pv);

/* True for the bytes of a plain variable name: letters, digits, '_'. */
inline bool QelIsNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_';
}

#endif /* QEL_PARSE_H */
