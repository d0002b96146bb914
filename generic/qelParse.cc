/*
 * qelParse.cc --
 *
 *	The scanners of the script syntax that work on text directly: the
 *	end of a word, of a script and of a variable reference (used by the
 *	inline compilers and by command completeness), and the run-time
 *	readers that substitute text without compiling it (subst, array
 *	indices found at run time).  Multi-byte characters are stepped over
 *	whole, so that no byte inside a Japanese character is read as syntax.
 *
 *	The word and script scanners recurse into command substitutions;
 *	their depth is bounded, and text nested deeper than the compilers
 *	accept is reported as unfinished.
 */

#include "qelParse.h"

#include "qelCompile.h"

// The scanners call one another, evaluate nothing, and answer with the last byte of what they
// scanned, or with end when it is unfinished, so a caller tests for end before stepping on. The
// readers further down take NUL-terminated text and act on it at once: QelParseQuotes hands '$' to
// Qel_ParseVar and '[' to QelParseNestedCmd, and Qel_ParseVar comes back to it for an array index.
// Their output gathers in a ParseValue, which needs QelInitParseValue before the first append and
// QelFreeParseValue after the last use.
const CharClassTable qelCharClasses;

namespace {

// Depth 0 is the outermost text and each '[' adds one, so this many nested brackets still pass and
// the next one stops the scan.
constexpr int kMaxScanDepth = kMaxCompileNesting;

/* Set when a scan stopped at the depth bound rather than at the end. */
thread_local bool scanTooDeep = false;

const char *WordEnd(const char *start, const char *end, bool nested, int *semiOut, int depth);
const char *ScriptEnd(const char *p, const char *end, bool nested, int depth);

/* Steps over the unit at p: a multi-byte character or one byte. */
inline const char *StepUnit(const char *p, const char *end) { return p + QelUnitLength(p, end); }

/* Steps over a backslash sequence at p (through the kanji rule). */
inline const char *StepBackslash(const char *p, const char *end) {
    char c;
    int isPlain, count;
    // Only the length of the sequence matters to a scan; the decoded character is dropped.
    Qel_KanjiBackslash(p, end, &c, &isPlain, &count);
    return p + count;
}

/*
 * Scans a quoted word from p (after the opening quote) to its closing
 * quote; returns the address of the closing quote or end.
 */
const char *QuoteEnd(const char *p, const char *end, char terminator, int depth) {
    // The terminator counts only at this level. In "a[b "c"]d" the inner quotes are consumed by
    // ScriptEnd, so the quote after d is the one found.
    while (p < end && *p != terminator) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (QelIsKanjiStart(c)) {
            p = StepUnit(p, end);
        } else if (c == '\\') {
            p = StepBackslash(p, end);
        } else if (c == '[') {
            // ScriptEnd answers the address of the ']' itself, hence the extra step below. If it
            // answers end, the quoted word is unfinished as well.
            p = ScriptEnd(p + 1, end, true, depth + 1);
            if (p >= end) {
                return end;
            }
            ++p;
        } else if (c == '$') {
            p = QelVarNameEnd(p, end, depth);
            if (p >= end) {
                return end;
            }
            ++p;
        } else {
            ++p;
        }
    }
    return p < end ? p : end;
}

// Skips leading white space, then a quoted or braced part if there is one, then whatever follows
// up to a separator. The caller gets the word's last byte, and *semiOut becomes 1 only when a
// semicolon ended the word.
const char *WordEnd(const char *start, const char *end, bool nested, int *semiOut, int depth) {
    if (semiOut != nullptr) {
        *semiOut = 0;
    }
    // Answering end makes the callers up the chain give up as they do for unfinished text; the
    // flag is what lets QelWordEnd report the difference.
    if (depth > kMaxScanDepth) {
        scanTooDeep = true;
        return end;
    }
    const char *p = start;
    for (;;) {
        if (p >= end) {
            return end;
        }
        if (QelIsSpace(static_cast<unsigned char>(*p))) {
            ++p;
            continue;
        }
        if (p[0] == '\\' && p + 1 < end && p[1] == '\n') {
            // Text that stops right after a backslash-newline still waits for its continuation
            // line, so it is unfinished and not an empty word.
            if (p + 2 >= end) {
                return end;
            }
            p += 2;
            continue;
        }
        break;
    }

    if (*p == '"') {
        p = QuoteEnd(p + 1, end, '"', depth);
        if (p >= end) {
            return end;
        }
        ++p;
    } else if (*p == '{') {
        // Counts open braces, starting with the one just passed: in "{a{b}c}" the count goes 1, 2,
        // 1, 0. A backslashed brace is stepped over with its backslash and leaves the count alone.
        int braces = 1;
        ++p;
        while (braces != 0) {
            if (p >= end) {
                return end;
            }
            unsigned char c = static_cast<unsigned char>(*p);
            if (QelIsKanjiStart(c)) {
                p = StepUnit(p, end);
                continue;
            }
            if (c == '\\') {
                p = StepBackslash(p, end);
                continue;
            }
            if (c == '}') {
                --braces;
            } else if (c == '{') {
                ++braces;
            }
            ++p;
        }
    }

    /* The rest of the word (also garbage after a close quote or brace). */
    for (;;) {
        if (p >= end) {
            // A bare word may end with the text, so its last byte is end - 1. Inside brackets the
            // ']' must still come, and the same position means unfinished.
            return nested ? end : end - 1;
        }
        unsigned char c = static_cast<unsigned char>(*p);
        if (QelIsKanjiStart(c)) {
            p = StepUnit(p, end);
        } else if (c == '[') {
            p = ScriptEnd(p + 1, end, true, depth + 1);
            if (p >= end) {
                return end;
            }
            ++p;
        } else if (c == '\\') {
            if (p + 1 < end && p[1] == '\n') {
                return p - 1; /* a backslash-newline separates words */
            }
            p = StepBackslash(p, end);
        } else if (c == '$') {
            p = QelVarNameEnd(p, end, depth);
            if (p >= end) {
                return end;
            }
            ++p;
        } else if (c == ';') {
            if (semiOut != nullptr) {
                *semiOut = 1;
            }
            // The semicolon is taken as the word's last byte, while white space or a ']' is left
            // for the caller: "a;b" gives the address of ';', but "a b" gives that of 'a'.
            return p;
        } else if (QelIsSpace(c)) {
            return p - 1;
        } else if (c == ']' && nested) {
            return p - 1;
        } else {
            ++p;
        }
    }
}

// Walks the script word by word without splitting it into commands. In nested mode the answer is
// the closing ']', otherwise the last byte of the text; end means unfinished in both.
const char *ScriptEnd(const char *p, const char *end, bool nested, int depth) {
    if (depth > kMaxScanDepth) {
        scanTooDeep = true;
        return end;
    }
    // A '#' opens a comment only at the start, after a newline, or after a word ended by ';'.
    // WordEnd rewrites this flag for each word, so in "set a #b" the '#' is an ordinary byte.
    int commentOK = 1;
    for (;;) {
        while (p < end && QelIsSpace(static_cast<unsigned char>(*p))) {
            if (*p == '\n') {
                commentOK = 1;
            }
            ++p;
        }
        if (p >= end) {
            /* Only white space is left: a script is complete, a command
             * substitution still lacks its close bracket. */
            return nested ? end : end - 1;
        }
        if (nested && *p == ']') {
            return p;
        }
        if (*p == '#' && commentOK) {
            // Stops at the newline without consuming it, so that the white-space loop above sees
            // it and allows another comment. A backslash-newline is stepped over as one sequence
            // and carries the comment on to the next line; a ']' in a comment closes nothing.
            do {
                unsigned char c = static_cast<unsigned char>(*p);
                if (QelIsKanjiStart(c)) {
                    p = StepUnit(p, end);
                } else if (c == '\\') {
                    if (p + 1 < end && p[1] == '\n' && p + 2 >= end) {
                        return end; /* ends in backslash-newline: unfinished */
                    }
                    p = StepBackslash(p, end);
                } else {
                    ++p;
                }
            } while (p < end && *p != '\n');
            continue;
        }
        p = WordEnd(p, end, nested, &commentOK, depth);
        if (p >= end) {
            return end;
        }
        // For the plain script "set a" the second word ends at end - 1, this step reaches end, and
        // end - 1 is returned: complete. In nested mode, reaching end goes round the loop once
        // more and comes out as unfinished.
        ++p;
        if (nested) {
            if (p < end && *p == ']') {
                return p;
            }
        } else if (p >= end) {
            return p - 1;
        }
    }
}

}  // namespace

// "$ab" ends at 'b', "$ab(x)" at ')' and "${a b}" at '}'. A '$' with no name after it ends at
// itself.
const char *QelVarNameEnd(const char *p, const char *end, int depth) {
    /* p is at the '$'; returns the address of the reference's last byte. */
    const char *q = p + 1;
    if (q < end && *q == '{') {
        for (++q; q < end && *q != '}';) {
            q = StepUnit(q, end);
        }
        return q < end ? q : end;
    }
    while (q < end) {
        unsigned char c = static_cast<unsigned char>(*q);
        if (QelIsKanjiStart(c)) {
            q = StepUnit(q, end);
        } else if (QelIsNameByte(static_cast<char>(c))) {
            ++q;
        } else {
            break;
        }
    }
    // An index needs a name before it, so in "$(x)" the '$' stands alone. The index is scanned
    // like a quoted word, with ')' as its terminator.
    if (q < end && *q == '(' && q != p + 1) {
        return QuoteEnd(q + 1, end, ')', depth);
    }
    return q - 1;
}

const char *QelWordEnd(const char *start, const char *end, bool nested, int *semiOut,
                       bool *tooDeepOut) {
    // The flag is only ever set during a scan, so it must be cleared here or an earlier scan's
    // answer would show through.
    scanTooDeep = false;
    const char *last = WordEnd(start, end, nested, semiOut, 0);
    if (tooDeepOut != nullptr) {
        *tooDeepOut = scanTooDeep;
    }
    return last;
}

// Text stopped by the depth bound looks the same to this caller as an unfinished script.
const char *QelScriptEnd(const char *p, const char *end, bool nested) {
    return ScriptEnd(p, end, nested, 0);
}

int Qel_CommandComplete(const char *text) {
    size_t length = std::strlen(text);
    // Empty text is answered here because the scanner would return end - 1, an address before the
    // text.
    if (length == 0) {
        return 1;
    }
    const char *end = text + length;
    return QelScriptEnd(text, end, false) != end;
}

// Works from the value's own length, so a NUL byte inside the text does not cut the scan short.
int QelObjCommandComplete(Qel_Obj *value) {
    int length;
    const char *text = Qel_GetStringFromObj(value, &length);
    if (length == 0) {
        return 1;
    }
    return QelScriptEnd(text, text + length, false) != text + length;
}

/* ------------------------------------------------------------------------
 * The run-time readers.
 */

void QelInitParseValue(ParseValue *pv, char *space, int size) {
    pv->buffer = space;
    pv->next = space;
    // One byte is held back for the terminating NUL: a space of 200 bytes takes 199 before it
    // grows, and the NUL then still fits at index 199.
    pv->end = space + size - 1;
    pv->expandProc = QelExpandParseValue;
    pv->allocated = false;
}

void QelFreeParseValue(ParseValue *pv) {
    // Space supplied by the caller is not ours to free. Clearing the flag afterwards keeps a
    // second call from freeing the block again.
    if (pv->allocated) {
        Qel_Free(pv->buffer);
    }
    pv->allocated = false;
}

void QelExpandParseValue(ParseValue *pv, int needed) {
    int size = static_cast<int>(pv->end - pv->buffer) + 1;
    // Doubling is enough unless the request exceeds the whole buffer: from 200 bytes, a need of 50
    // gives 400 and a need of 500 gives 700. Either way the request fits with the NUL byte to
    // spare.
    int newSize = needed > size ? size + needed : 2 * size;
    char *buffer = Qel_Alloc(static_cast<unsigned>(newSize));
    int used = static_cast<int>(pv->next - pv->buffer);
    std::memcpy(buffer, pv->buffer, static_cast<size_t>(used));
    if (pv->allocated) {
        Qel_Free(pv->buffer);
    }
    // The buffer has moved, so addresses taken from it before an append may be stale; read buffer
    // and next again from the structure.
    pv->buffer = buffer;
    pv->next = buffer + used;
    pv->end = buffer + newSize - 1;
    pv->allocated = true;
}

namespace {

inline void PutBytes(ParseValue *pv, const char *bytes, int n) {
    if (pv->end - pv->next < n) {
        pv->expandProc(pv, n);
    }
    std::memcpy(pv->next, bytes, static_cast<size_t>(n));
    pv->next += n;
}

inline void PutByte(ParseValue *pv, char c) { PutBytes(pv, &c, 1); }

}  // namespace

// Appends one run of multi-byte text, converted to the interpreter's internal code where needed.
// *termOut advances by the length in the source, which may differ from the number of bytes
// appended.
void QelParseKanji(Qel_Interp *interp, const char *src, const char *end, int code,
                   const char **termOut, ParseValue *pv) {
    int length = Qel_KanjiLength(src, end, code);
    if (length < 1) {
        length = QelUnitLength(src, end);
    }
    int internal = AsInterp(interp)->internalCode;
    // Bytes are copied unchanged when either code is unknown or both agree, as there is nothing
    // definite to convert between.
    if (internal == QEL_ANY || code == internal || code == QEL_ANY || code < 0) {
        PutBytes(pv, src, length);
    } else {
        // The converter is given no length, so it gets a terminated copy of just this run. Both
        // the copy and the converted text are freed here.
        char *run = QelStrNDup(src, length);
        int n;
        char *converted = QelKanjiConvert(code, internal, run, &n);
        PutBytes(pv, converted, n);
        Qel_Free(converted);
        Qel_Free(run);
    }
    *termOut = src + length;
}

// Reads the reference at the '$' and returns the variable's value, or null with a message in the
// interpreter.
const char *Qel_ParseVar(Qel_Interp *interp, const char *text, const char **termOut) {
    const char *p = text + 1; /* after the '$' */
    const char *name1;
    int name1Length;
    char *name2 = nullptr;
    char local[200];
    ParseValue index{};

    if (*p == '{') {
        // Everything up to the first '}' is the name, with no substitution. Parentheses are not
        // split off either: "${a(1)}" passes "a(1)" to the lookup whole.
        name1 = ++p;
        while (*p != '}' && *p != '\0') {
            p = StepUnit(p, nullptr);
        }
        if (*p != '}') {
            Qel_ResetResult(interp);
            Qel_AppendResult(interp, "missing close-brace for variable name", nullptr);
            if (termOut != nullptr) {
                *termOut = p;
            }
            return nullptr;
        }
        name1Length = static_cast<int>(p - name1);
        ++p;
    } else {
        name1 = p;
        for (;;) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c == '\0') {
                break;
            }
            if (QelIsKanjiStart(c)) {
                p = StepUnit(p, nullptr);
            } else if (QelIsNameByte(static_cast<char>(c))) {
                ++p;
            } else if (c == ':' && p[1] == ':') {
                // Two or more colons belong to the name, a single one ends it: "$a::b" reads a::b,
                // while "$a:b" reads a and leaves ":b" as text.
                p += 2;
                while (*p == ':') {
                    ++p;
                }
            } else {
                break;
            }
        }
        name1Length = static_cast<int>(p - name1);
        // With no name after it, the '$' is plain text, and scanning resumes at the byte behind
        // it.
        if (name1Length == 0) {
            if (termOut != nullptr) {
                *termOut = text + 1;
            }
            return "$";
        }
        if (*p == '(') {
            QelInitParseValue(&index, local, sizeof local);
            const char *after;
            if (QelParseQuotes(interp, p + 1, ')', 0, &after, &index) != QEL_OK) {
                char msg[200];
                // Cutting the name at 100 bytes keeps the message whole: with the fixed text and
                // the NUL it needs at most 134 of the 200 bytes.
                int n = name1Length > 100 ? 100 : name1Length;
                std::snprintf(msg, sizeof msg, "\n    (parsing index for array \"%.*s\")", n,
                              name1);
                Qel_AddErrorInfo(interp, msg);
                QelFreeParseValue(&index);
                if (termOut != nullptr) {
                    *termOut = after;
                }
                return nullptr;
            }
            *index.next = '\0';
            name2 = index.buffer;
            p = after;
        }
    }
    if (termOut != nullptr) {
        *termOut = p;
    }
    // The name is a slice of the script without a terminator, so the lookup gets a copy. The index
    // buffer must stay until the lookup is done, because name2 points into it.
    char *name = QelStrNDup(name1, name1Length);
    const char *value = Qel_GetVar2(interp, name, name2, QEL_ERROR_MESSAGE);
    Qel_Free(name);
    if (name2 != nullptr) {
        QelFreeParseValue(&index);
    }
    return value;
}

// Substitutes variables, commands and backslash sequences up to the terminator, appending to pv.
// On success the output is NUL-terminated without counting the NUL, so a later append overwrites
// it.
int QelParseQuotes(Qel_Interp *interp, const char *text, int terminator, int flags,
                   const char **termOut, ParseValue *pv) {
    const char *src = text;
    for (;;) {
        unsigned char c = static_cast<unsigned char>(*src);
        // Tested before the end-of-text check, so a terminator of 0 makes the end of the text a
        // normal finish.
        if (c == static_cast<unsigned char>(terminator)) {
            *pv->next = '\0';
            *termOut = src + 1;
            return QEL_OK;
        }
        if (c == '\0') {
            char msg[20];
            std::snprintf(msg, sizeof msg, "missing %c", terminator);
            Qel_ResetResult(interp);
            Qel_AppendResult(interp, msg, nullptr);
            *termOut = text - 1;
            return QEL_ERROR;
        }
        if (QelIsKanjiStart(c)) {
            int code = QEL_ANY;
            // Called only to learn the character's code; QelParseKanji does the copying and moves
            // src on.
            Qel_KanjiSkip(src, nullptr, &code);
            QelParseKanji(interp, src, nullptr, code, &src, pv);
        } else if (c == '$') {
            const char *after;
            const char *value = Qel_ParseVar(interp, src, &after);
            if (value == nullptr) {
                return QEL_ERROR;
            }
            // The value goes to the output and is not scanned again, so a '$' or '[' inside it
            // stays plain text.
            PutBytes(pv, value, static_cast<int>(std::strlen(value)));
            src = after;
        } else if (c == '[') {
            const char *after;
            // Whatever code other than QEL_OK the command ended with, the caller of this reader
            // sees QEL_ERROR.
            if (QelParseNestedCmd(interp, src + 1, flags, &after, pv) != QEL_OK) {
                return QEL_ERROR;
            }
            src = after;
        } else if (c == '\\') {
            char ch;
            int isPlain, count;
            Qel_KanjiBackslash(src, nullptr, &ch, &isPlain, &count);
            if (isPlain) {
                PutByte(pv, ch);
            }
            src += count;
        } else {
            PutByte(pv, static_cast<char>(c));
            ++src;
        }
    }
}

// Starts behind the opening brace, hence a depth of 1. Inner braces are kept and the outer closing
// one is dropped: "a{b}c}" yields "a{b}c".
int QelParseBraces(Qel_Interp *interp, const char *text, const char **termOut, ParseValue *pv) {
    int depth = 1;
    const char *src = text;
    for (;;) {
        unsigned char c = static_cast<unsigned char>(*src);
        if (c == '\0') {
            Qel_ResetResult(interp);
            Qel_AppendResult(interp, "missing close-brace", nullptr);
            *termOut = text - 1;
            return QEL_ERROR;
        }
        if (QelIsKanjiStart(c)) {
            int code = QEL_ANY;
            Qel_KanjiSkip(src, nullptr, &code);
            QelParseKanji(interp, src, nullptr, code, &src, pv);
            continue;
        }
        if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (--depth == 0) {
                *pv->next = '\0';
                *termOut = src + 1;
                return QEL_OK;
            }
        } else if (c == '\\') {
            if (src[1] == '\n') {
                /* Backslash-newline and the blanks after it: one space. */
                src += 2;
                while (*src == ' ' || *src == '\t') {
                    ++src;
                }
                PutByte(pv, ' ');
                continue;
            }
            int count;
            // Only the length is wanted: the sequence is copied with its backslash, undecoded, and
            // a brace in it does not change the depth.
            QelBackslashN(src, nullptr, &count);
            PutBytes(pv, src, count);
            src += count;
            continue;
        }
        PutByte(pv, static_cast<char>(c));
        ++src;
    }
}

// Evaluates the script behind a '[' and appends its result to pv. The option set first lets the
// evaluation end at the ']', and endOffset, counted from text, tells where it stopped.
int QelParseNestedCmd(Qel_Interp *interp, const char *text, int flags, const char **termOut,
                      ParseValue *pv) {
    QEL_UNUSED(flags);
    Interp *iPtr = AsInterp(interp);
    iPtr->evalOptions |= QEL_BRACKET_TERM;
    int code = Qel_Eval(interp, text);
    const char *end = text + iPtr->endOffset;
    if (code != QEL_OK) {
        *termOut = (*end == ']') ? end + 1 : end;
        return code;
    }
    // The command has already been evaluated by the time the missing bracket is noticed; its
    // result is discarded in favour of the message.
    if (*end != ']') {
        Qel_ResetResult(interp);
        Qel_AppendResult(interp, "missing close-bracket", nullptr);
        *termOut = end;
        return QEL_ERROR;
    }
    const char *result = Qel_GetStringResult(interp);
    // The result must be copied before the reset below, which clears it so that it does not linger
    // as the outcome of the surrounding text.
    PutBytes(pv, result, static_cast<int>(std::strlen(result)));
    Qel_ResetResult(interp);
    *termOut = end + 1;
    return QEL_OK;
}
