/*
 * qelCompile.cc --
 *
 *	The script compiler: turns the text of a script into instructions in
 *	a compile environment.  Each command becomes pushes of its words
 *	(literals, variable loads, nested command results, concatenations)
 *	and one invoke instruction, or the inline code of a command that has
 *	a compile procedure.  Between commands the previous result is popped,
 *	so a script leaves exactly the result of its last command.
 *
 *	Every scanner here steps over multi-byte characters whole and records
 *	the kanji code of the last one it met, for the literal made next.
 */

#include "qelCompile.h"

#include <cstdio>

#include "qelParse.h"

namespace {

// From level 1 on, QelCompileString prints the top-level commands it compiles; level 2 also prints
// the finished bytecode in QelSetByteCodeFromAny.
int traceCompileLevel = 0;     /* qel_traceCompile, linked on first use */
bool traceCompileLinked = false;

inline bool IsBracketTerm(int flags) { return (flags & QEL_BRACKET_TERM) != 0; }

inline bool AtBackslashNewline(const char *p, const char *end) {
    return p + 1 < end && p[0] == '\\' && p[1] == '\n';
}

/* Steps over a kanji unit, remembering its code for the next literal. */
inline const char *StepKanji(const char *p, const char *end, CompileEnv *env) {
    int code = QEL_ANY;
    int n = Qel_KanjiSkip(p, end, &code);
    if (code != QEL_ANY && code >= 0) {
        env->pendingKanjiCode = code;
    }
    // At least one byte is stepped over even if no unit was recognised, so the scanning loops that
    // call this cannot stall.
    return p + (n > 0 ? n : 1);
}

void SetResultText(Qel_Interp *interp, const char *msg) {
    Qel_ResetResult(interp);
    Qel_AppendResult(interp, msg, nullptr);
}

/* Whether the byte at p ends a bare word. */
inline bool EndsBareWord(const char *p, const char *end, int flags) {
    if (p >= end) {
        return true;
    }
    char c = *p;
    if (QelIsSpace(static_cast<unsigned char>(c)) || c == ';') {
        return true;
    }
    // A close-bracket ends a word just inside a command substitution; elsewhere a word such as a]b
    // is ordinary text.
    if (c == ']' && IsBracketTerm(flags)) {
        return true;
    }
    return AtBackslashNewline(p, end);
}

/*
 * Joins the values of the parts of a word: concat1 255 as often as
 * needed, then one concat1 for the rest.
 */
void EmitConcat(CompileEnv *env, int parts) {
    if (parts < 2) {
        return;
    }
    // A concat1 of 255 values leaves one, so it lowers the count by 254. For 600 parts, 598 / 254
    // gives two full joins, leaving 92, and the last operand is 598 % 254 + 2 = 92. For 255 parts
    // there is no full join and the last operand is 255.
    int full = (parts - 2) / 254;
    for (int i = 0; i < full; ++i) {
        QelEmitInt1(env, OP_concat1, 255);
    }
    QelEmitInt1(env, OP_concat1, (parts - 2) % 254 + 2);
}

int EmptyLiteral(CompileEnv *env) { return QelObjIndexForString("", 0, true, false, env); }

/*
 * Makes a literal of a run of text with its backslash sequences replaced
 * by the bytes they stand for.
 */
int CollapsedLiteral(const char *start, const char *stop, CompileEnv *env) {
    int length = static_cast<int>(stop - start);
    // A backslash sequence writes at most one byte here and other text is copied as it stands, so
    // the result fits into the length of the source plus the NUL.
    char *text = Qel_Alloc(static_cast<unsigned>(length) + 1);
    char *d = text;
    int backslashKanji = QEL_ANY; /* the code of kanji made by backslashes */
    for (const char *p = start; p < stop;) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (QelIsKanjiStart(c)) {
            int n = QelUnitLength(p, stop);
            std::memcpy(d, p, static_cast<size_t>(n));
            d += n;
            p += n;
        } else if (c == '\\') {
            int count;
            int code = Qel_KanjiBackslashIsKanji(p, stop, &count);
            if (code != QEL_ANY) {
                backslashKanji = code;
            }
            char ch;
            int isPlain;
            Qel_KanjiBackslash(p, stop, &ch, &isPlain, &count);
            // A sequence that is not plain adds nothing to the text; its source bytes are still
            // skipped through count.
            if (isPlain) {
                *d++ = ch;
            }
            p += count;
        } else {
            *d++ = *p++;
        }
    }
    *d = '\0';
    int n = static_cast<int>(d - text);
    // Sequences that yield no bytes can leave nothing over. The buffer is dropped and the shared
    // empty literal is used.
    if (n == 0) {
        Qel_Free(text);
        return EmptyLiteral(env);
    }
    Interp *iPtr = env->interp;
    if (backslashKanji != QEL_ANY && iPtr->convertWhenCompile && iPtr->internalCode != QEL_ANY &&
        backslashKanji != iPtr->internalCode) {
        /* Kanji written with backslashes: converted here, once only. */
        char *converted = QelKanjiConvert(backslashKanji, iPtr->internalCode, text, &n);
        Qel_Free(text);
        // QEL_ANY makes ConvertLiteral return without converting, which keeps the text just
        // converted from going through a second conversion.
        env->pendingKanjiCode = QEL_ANY;
        return QelObjIndexForString(converted, n, true, true, env);
    }
    return QelObjIndexForString(text, n, true, true, env);
}

/* Scans a variable name after '$' (not the braced form). */
const char *ScanVarName(const char *p, const char *end, CompileEnv *env) {
    while (p < end) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (QelIsKanjiStart(c)) {
            p = StepKanji(p, end, env);
        } else if (QelIsNameByte(static_cast<char>(c))) {
            // A single colon ends the name, so $a:b reads variable a, while a run of two or more
            // colons belongs to it, as in $a::b or $a:::b.
            ++p;
        } else if (c == ':' && p + 1 < end && p[1] == ':') {
            p += 2;
            while (p < end && *p == ':') {
                ++p;
            }
        } else {
            break;
        }
    }
    return p;
}

bool ContainsNamespaceSeparator(const char *name, int length) {
    const char *end = name + length;
    for (const char *p = name; p < end;) {
        // Kanji units are skipped whole, so that their bytes are not compared with a colon.
        if (QelIsKanjiStart(static_cast<unsigned char>(*p))) {
            p += QelUnitLength(p, end);
        } else if (p + 1 < end && p[0] == ':' && p[1] == ':') {
            return true;
        } else {
            ++p;
        }
    }
    return false;
}

/*
 * Compiles the parts of a quoted or bare word: variable references,
 * command substitutions and literal runs.  A quoted word ends at the
 * terminator; a bare word (terminator 0) at a separator or command end.
 */
int CompileWordParts(Qel_Interp *interp, const char *text, const char *end, int terminator,
                     int flags, CompileEnv *env) {
    bool quoted = terminator != 0;
    // The parts compiled below change pushSimple, so the caller's setting is kept here and put
    // back on the way out, on errors too.
    int savedPushSimple = env->pushSimple;
    int numParts = 0;
    int maxDepth = 0;
    const char *p = text;
    int result = QEL_OK;

    for (;;) {
        if (quoted) {
            if (p >= end) {
                char msg[20];
                std::snprintf(msg, sizeof msg, "missing %c", terminator);
                SetResultText(interp, msg);
                result = QEL_ERROR;
                goto done;
            }
            if (*p == terminator) {
                break;
            }
        } else if (EndsBareWord(p, end, flags)) {
            break;
        }

        char c = *p;
        if (c == '$') {
            // A part of a larger word has to end up on the stack for the concatenation, so nested
            // compilers may not hand it back as a simple word.
            env->pushSimple = 1;
            result = QelCompileDollarVar(interp, p, end, flags, env);
            if (result != QEL_OK) {
                goto done;
            }
            // The parts already compiled stay on the stack beneath this one. In a$b(c)d the
            // variable is part 1 and may need 2 slots itself, so the word needs 1 + 2 = 3.
            maxDepth = std::max(maxDepth, numParts + env->maxStack);
            ++numParts;
            p += env->consumed;
        } else if (c == '[') {
            env->pushSimple = 1;
            result = QelCompileString(interp, p + 1, end, flags | QEL_BRACKET_TERM, env);
            if (result != QEL_OK) {
                goto done;
            }
            maxDepth = std::max(maxDepth, numParts + env->maxStack);
            ++numParts;
            p += 1 + env->consumed;
            // QelCompileString stops at the close-bracket without consuming it, so its presence is
            // checked here and it is stepped over below. Stopping elsewhere means that the text
            // ran out.
            if (p >= end || *p != ']') {
                SetResultText(interp, "missing close-bracket");
                result = QEL_ERROR;
                goto done;
            }
            ++p;
        } else {
            /* A literal run up to the next '$', '[' or the end of the word. */
            const char *runStart = p;
            bool hasBackslash = false;
            while (p < end) {
                unsigned char b = static_cast<unsigned char>(*p);
                if (quoted ? b == static_cast<unsigned char>(terminator)
                           : EndsBareWord(p, end, flags)) {
                    break;
                }
                if (b == '$' || b == '[') {
                    break;
                }
                if (QelIsKanjiStart(b)) {
                    p = StepKanji(p, end, env);
                } else if (b == '\\') {
                    char ch;
                    int isPlain, count;
                    // Called here for the length of the sequence alone, so that an escaped
                    // terminator, dollar sign or bracket does not end the run. CollapsedLiteral
                    // does the replacement later.
                    Qel_KanjiBackslash(p, end, &ch, &isPlain, &count);
                    hasBackslash = true;
                    p += count;
                } else {
                    ++p;
                }
            }
            bool wholeWord = numParts == 0 &&
                             (quoted ? (p < end && *p == terminator) : EndsBareWord(p, end, flags));
            // A word that is one plain run is not pushed when the caller asked for that. It gets
            // the length in lastWordChars and can look the text up as a command or make an integer
            // of it. For a quoted abc, consumed is 4, since it counts the closing quote but not
            // the opening one.
            if (wholeWord && !hasBackslash && !savedPushSimple) {
                env->lastWordSimple = 1;
                env->lastWordChars = static_cast<int>(p - runStart);
                env->maxStack = 0;
                env->consumed = static_cast<int>(p - text) + (quoted ? 1 : 0);
                env->pushSimple = savedPushSimple;
                return QEL_OK;
            }
            int literal = hasBackslash
                              ? CollapsedLiteral(runStart, p, env)
                              : QelObjIndexForString(runStart, static_cast<int>(p - runStart),
                                                     true, false, env);
            QelEmitPush(env, literal);
            maxDepth = std::max(maxDepth, numParts + 1);
            ++numParts;
        }
    }

    // Reached for an empty quoted word or an empty array index, which still has to leave one value
    // on the stack.
    if (numParts == 0) {
        QelEmitPush(env, EmptyLiteral(env));
        maxDepth = 1;
    }
    EmitConcat(env, numParts);
    if (quoted) {
        ++p; /* the terminator */
    }

done:
    env->lastWordSimple = 0;
    env->lastWordChars = 0;
    env->maxStack = maxDepth;
    env->consumed = static_cast<int>(p - text);
    env->pushSimple = savedPushSimple;
    return result;
}

/*
 * A literal word's value: a canonical decimal integer becomes an integer
 * literal (no text until one is needed), anything else a string literal.
 */
bool CanonicalInt(const char *text, int length, long *out) {
    // The limit keeps the text and its NUL inside the 16-byte buffer.
    if (length < 1 || length > 11) {
        return false;
    }
    char buf[16];
    std::memcpy(buf, text, static_cast<size_t>(length));
    buf[length] = '\0';
    if (!QelLooksLikeInt(buf) || QelGetLong(nullptr, buf, out) != QEL_OK) {
        return false;
    }
    char canonical[16];
    // Formatting the number again and comparing bytes keeps spellings that would not survive the
    // round trip: 007 would come back as 7, so it stays a string.
    int n = QelFormatInt(canonical, *out);
    return n == length && std::memcmp(canonical, buf, static_cast<size_t>(n)) == 0;
}

/* The command text up to its first command end, for messages. */
int CommandTextLength(const char *cmd, const char *end, int flags) {
    const char *p = cmd;
    // Quotes and braces are not interpreted, so for set x {a;b} the length is 8, up to the
    // semicolon. That is enough for an error message, but it is not the real extent of the
    // command.
    while (p < end && *p != '\n' && *p != ';' && !(*p == ']' && IsBracketTerm(flags))) {
        if (QelIsKanjiStart(static_cast<unsigned char>(*p))) {
            p += QelUnitLength(p, end);
        } else {
            ++p;
        }
    }
    return static_cast<int>((p < end ? p : end) - cmd);
}

void TraceCompiledCommand(const char *cmd, const char *end) {
    const char *p = cmd;
    while (p < end && *p != '\n' && *p != ';') {
        ++p;
    }
    int length = static_cast<int>(p - cmd);
    const char *suffix = "";
    if (length > 60) {
        length = 60;
        // A first line that ends in an open brace gets the dots as well, to show that a body
        // follows.
        suffix = " ...";
    } else if (p < end && *p == '\n' && length > 0 && cmd[length - 1] == '{') {
        suffix = " ...";
    }
    std::printf("Compiling: %.*s%s\n", length, cmd, suffix);
    std::fflush(stdout);
}

}  // namespace

int QelTraceCompileLevel() { return traceCompileLevel; }

// A new literal gets the integer without any text. If the same text is already a string literal
// without a type, that one keeps its text and gains the integer; one that already has a type is
// left as it is.
int QelIntLiteralIndex(const char *text, int length, CompileEnv *env) {
    long n;
    if (!CanonicalInt(text, length, &n)) {
        return QelObjIndexForString(text, length, true, false, env);
    }
    int index = QelObjIndexForString(text, length, false, false, env);
    Qel_Obj *literal = env->literals[index];
    if (literal->type == nullptr) {
        // makeText was false, so a new literal is still empty, whereas an existing string literal
        // of the same text has at least one byte.
        if (literal->textLen == 0) {
            literal->text = nullptr; /* a new literal: no text until one is needed */
        }
        literal->rep.asLong = static_cast<int>(n);
        literal->type = &qelIntType;
    }
    return index;
}

void QelAddCompileErrorInfo(Qel_Interp *interp, const char *script, const char *command,
                            const char *end, int flags, bool bareWordError) {
    Interp *iPtr = AsInterp(interp);
    // Lines are counted from the start of the script passed in. When a nested script fails, the
    // enclosing QelCompileString comes here too, so it adds its own command to the trace and
    // replaces the line with one relative to its own text.
    iPtr->errLine = 1;
    for (const char *p = script; p < command; ++p) {
        if (*p == '\n') {
            iPtr->errLine++;
        }
    }
    int length = CommandTextLength(command, end, flags);
    const char *suffix = bareWordError ? "..." : "";
    if (length > 150) {
        length = 150;
        suffix = " ...";
    } else if (length >= 1 && command + length < end && command[length] == '\n' &&
               command[length - 1] == '{') {
        suffix = " ...";
    }
    Qel_DString ds;
    Qel_DStringInit(&ds);
    Qel_DStringAppend(&ds, "\n    while compiling\n\"", -1);
    Qel_DStringAppend(&ds, command, length);
    Qel_DStringAppend(&ds, suffix, -1);
    Qel_DStringAppend(&ds, "\"", 1);
    Qel_AddObjErrorInfo(interp, Qel_DStringValue(&ds), Qel_DStringLength(&ds));
    Qel_DStringFree(&ds);
}

// Compiles commands up to end or, with QEL_BRACKET_TERM, up to an unconsumed close-bracket. On
// return consumed holds the bytes read from text and maxStack the depth needed. Success leaves
// code that pushes exactly one value. The text must lie within env->source, because command
// offsets are computed against it.
int QelCompileString(Qel_Interp *interp, const char *text, const char *end, int flags,
                     CompileEnv *env) {
    Interp *iPtr = AsInterp(interp);
    bool bracket = IsBracketTerm(flags);
    int savedPushSimple = env->pushSimple;
    int maxDepth = 0;
    int commandsHere = 0;
    int prevCmdIndex = -1;
    int result = QEL_OK;
    const char *cmdStart = text;
    bool bareWordError = false;
    const char *p = text;

    // Scripts nested in words recurse through this function, so the depth is bounded here. This
    // exit does not pass through done and has to undo the increment itself.
    if (++env->nesting > kMaxCompileNesting) {
        SetResultText(interp, "too many nested scripts: nesting is deeper than 1000 levels");
        env->nesting--;
        env->consumed = 0;
        iPtr->endOffset = 0;
        return QEL_ERROR;
    }

    for (;;) {
        /* Separators between commands. */
        while (p < end) {
            char c = *p;
            if (QelIsSpace(static_cast<unsigned char>(c)) || c == ';') {
                ++p;
            } else if (AtBackslashNewline(p, end)) {
                p += 2;
            } else {
                break;
            }
        }
        if (p < end && *p == '#') {
            /* A comment runs to the next newline; backslash-newline continues it. */
            while (p < end && *p != '\n') {
                unsigned char c = static_cast<unsigned char>(*p);
                if (QelIsKanjiStart(c)) {
                    p = StepKanji(p, end, env);
                } else if (c == '\\') {
                    char ch;
                    int isPlain, count;
                    Qel_KanjiBackslash(p, end, &ch, &isPlain, &count);
                    p += count;
                } else {
                    ++p;
                }
            }
            // Starts over with the separators, since blank lines or another comment may follow. A
            // close-bracket inside a comment is skipped with it and does not end a bracketed
            // script.
            continue;
        }
        if (p >= end || (bracket && *p == ']')) {
            break;
        }

        // The pop waits until another command is known to follow, so the last result stays on the
        // stack: a; b becomes invoke, pop, invoke. Outside brackets the pop byte is added to the
        // extent of the command whose result it discards.
        if (commandsHere > 0) {
            QelEmit1(env, OP_pop);
            if (!bracket && prevCmdIndex >= 0) {
                env->cmdMap[prevCmdIndex].numCodeBytes++;
            }
        }
        cmdStart = p;
        int cmdIndex = env->commandCount;
        int cmdCodeStart = QelCurrentOffset(env);
        // Entered before the words are compiled, so that commands nested in them get higher
        // indexes and later code offsets. The lengths are filled in once the command is complete.
        QelEnterCmdStartData(env, cmdIndex, static_cast<int>(p - env->source), cmdCodeStart);
        if (traceCompileLevel >= 1 && !bracket && env->proc == nullptr && env->nesting == 1) {
            TraceCompiledCommand(p, end);
        }

        int numWords = 0;
        int cmdDepth = 0;
        bool inlined = false;
        for (;;) {
            // Blanks and backslash-newline separate words, while a bare newline is left for the
            // test below, where it ends the command.
            while (p < end && (qelCharClasses.classes[static_cast<unsigned char>(*p)] == QEL_SPACE ||
                               AtBackslashNewline(p, end))) {
                p += (*p == '\\') ? 2 : 1;
            }
            if (p >= end || *p == '\n' || *p == ';' || (bracket && *p == ']')) {
                break;
            }

            // Asks the word compilers to hand back a simple word unpushed, since the first word
            // may name a command with inline code.
            env->pushSimple = 0;
            const char *wordStart = p;
            const char *literalStart = p;
            char first = *p;
            if (first == '"') {
                result = QelCompileQuotes(interp, p + 1, end, '"', flags, env);
                literalStart = p + 1;
                // The consumed count starts after the opening quote and includes the closing one,
                // so 1 is added for the opening quote. The braced form below works the same way.
                p += 1 + env->consumed;
            } else if (first == '{') {
                result = QelCompileBraces(interp, p + 1, end, flags, env);
                literalStart = p + 1;
                p += 1 + env->consumed;
            } else {
                result = QelCompileWord(interp, p, end, flags, env);
                p += env->consumed;
                if (result != QEL_OK) {
                    bareWordError = true;
                }
            }
            if (result != QEL_OK) {
                goto error;
            }
            // A quoted or braced word must be followed by a separator or the end of the command,
            // so {a}b is rejected here rather than read as two words.
            if ((first == '"' || first == '{') && !EndsBareWord(p, end, flags) &&
                !(p < end && *p == '\n')) {
                SetResultText(interp, first == '"' ? "extra characters after close-quote"
                                                   : "extra characters after close-brace");
                bareWordError = true;
                result = QEL_ERROR;
                goto error;
            }

            int wordDepth;
            if (env->lastWordSimple) {
                int length = env->lastWordChars;
                int literal;
                env->lastWordSimple = 0;
                // Just the first word can name the command. With DONT_COMPILE_CMDS_INLINE set the
                // lookup is skipped and the first word becomes an ordinary literal.
                if (numWords == 0 && !(iPtr->statusFlags & DONT_COMPILE_CMDS_INLINE)) {
                    char local[64];
                    char *name = length < static_cast<int>(sizeof local)
                                     ? local
                                     : Qel_Alloc(static_cast<unsigned>(length) + 1);
                    std::memcpy(name, literalStart, static_cast<size_t>(length));
                    name[length] = '\0';
                    // Names in a procedure body are looked up in the namespace of the procedure,
                    // which may differ from the current one while compiling.
                    Namespace *ns = (env->proc != nullptr && env->proc->command != nullptr)
                                        ? env->proc->command->ns
                                        : QelCurrentNamespace(iPtr);
                    auto *cmd = reinterpret_cast<Command *>(Qel_FindCommand(
                        interp, name, reinterpret_cast<Qel_Namespace *>(ns), 0));
                    if (name != local) {
                        Qel_Free(name);
                    }
                    if (cmd != nullptr && cmd->inlineCompiler != nullptr && !cmd->deleted) {
                        iPtr->statusFlags &= ~(ERR_IN_PROGRESS | ERR_ALREADY_LOGGED | ERROR_CODE_SET);
                        // Inline compilers start with pushSimple on, so a word they compile is
                        // pushed unless they turn it off. The loop resets it for the next word if
                        // the command becomes a call after all.
                        env->pushSimple = 1;
                        // The compiler starts right after the command name, and its consumed count
                        // is measured from there. QEL_OK ends the command, QEL_COMPILE_AS_CALL
                        // falls through to an ordinary invoke with the remaining words compiled
                        // here, and another code is an error.
                        int code = cmd->inlineCompiler(interp, p, end, flags, env);
                        if (code == QEL_OK) {
                            p += env->consumed;
                            cmdDepth = std::max(cmdDepth, env->maxStack);
                            inlined = true;
                            break;
                        }
                        if (code != QEL_COMPILE_AS_CALL) {
                            result = code;
                            goto error;
                        }
                    }
                    literal = QelObjIndexForString(literalStart, length, true, false, env);
                    // The command is already known from the lookup, so it is handed to the literal
                    // as well. This happens whether or not the command has an inline compiler.
                    if (cmd != nullptr) {
                        QelMakeCmdNameLiteral(env->literals[literal], cmd,
                                              QelCurrentNamespace(iPtr));
                    }
                } else {
                    literal = QelIntLiteralIndex(literalStart, length, env);
                }
                QelEmitPush(env, literal);
                wordDepth = 1;
            } else {
                wordDepth = env->maxStack;
            }
            (void)wordStart;
            // The words before this one are on the stack while it is computed. For foo x [bar a
            // b], compiled as calls, the third word needs 3 slots on top of 2, so the command
            // needs 5.
            cmdDepth = std::max(cmdDepth, numWords + wordDepth);
            ++numWords;
        }

        // Inline code has already produced the result of the command; otherwise the words are on
        // the stack and their number, the name included, is the operand. One byte holds it up to
        // 255.
        if (!inlined) {
            if (numWords <= 255) {
                QelEmitInt1(env, OP_invokeStk1, numWords);
            } else {
                QelEmitInt4(env, OP_invokeStk4, numWords);
            }
        }
        // For an inlined command p was moved past the text its compiler consumed, so both extents
        // cover the whole command in either case.
        QelEnterCmdExtentData(env, cmdIndex, static_cast<int>(p - cmdStart),
                              QelCurrentOffset(env) - cmdCodeStart);
        maxDepth = std::max(maxDepth, cmdDepth);
        prevCmdIndex = cmdIndex;
        ++commandsHere;
    }

    // A script without commands still has to yield a value, since the caller counts on one being
    // there.
    if (commandsHere == 0) {
        QelEmitPush(env, EmptyLiteral(env));
        maxDepth = 1;
    }
    goto done;

error:
    // The message is set by now; this adds the failing command to the trace. cmdStart is the
    // command being compiled at this level, not the nested one that may have caused the error.
    QelAddCompileErrorInfo(interp, text, cmdStart, end, flags, bareWordError);

done:
    // Reached on success and on error, so the nesting count is balanced and consumed tells the
    // caller where compilation stopped.
    env->nesting--;
    env->consumed = static_cast<int>(p - text);
    iPtr->endOffset = env->consumed;
    env->maxStack = maxDepth;
    env->pushSimple = savedPushSimple;
    env->lastWordSimple = 0;
    return result;
}

int QelCompileQuotes(Qel_Interp *interp, const char *text, const char *end, int terminator,
                     int flags, CompileEnv *env) {
    return CompileWordParts(interp, text, end, terminator, flags, env);
}

int QelCompileWord(Qel_Interp *interp, const char *text, const char *end, int flags,
                   CompileEnv *env) {
    return CompileWordParts(interp, text, end, 0, flags, env);
}

int QelCompileBraces(Qel_Interp *interp, const char *text, const char *end, int flags,
                     CompileEnv *env) {
    QEL_UNUSED(flags);
    // The opening brace is already behind text, so the depth starts at 1 and the scan stops on the
    // brace that brings it to 0.
    int depth = 1;
    bool hasBackslashNewline = false;
    const char *p = text;
    while (p < end) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (QelIsKanjiStart(c)) {
            p = StepKanji(p, end, env);
            continue;
        }
        if (c == '\\') {
            if (AtBackslashNewline(p, end)) {
                hasBackslashNewline = true;
            }
            char ch;
            int isPlain, count;
            // The whole sequence is skipped, so a backslashed brace does not change the depth.
            Qel_KanjiBackslash(p, end, &ch, &isPlain, &count);
            p += count;
            continue;
        }
        if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            break;
        }
        ++p;
    }
    if (p >= end) {
        SetResultText(interp, "missing close-brace");
        // The text ran out before the braces balanced. Nothing has been emitted, so the stack need
        // is zero.
        env->consumed = static_cast<int>(p - text);
        env->maxStack = 0;
        env->lastWordSimple = 0;
        return QEL_ERROR;
    }

    int length = static_cast<int>(p - text);
    env->consumed = length + 1;
    if (!hasBackslashNewline) {
        // Without a backslash-newline the text is used as it stands. The caller then either gets
        // it back as a simple word or, with pushSimple on, has it pushed.
        if (!env->pushSimple) {
            env->lastWordSimple = 1;
            env->lastWordChars = length;
            env->maxStack = 0;
            return QEL_OK;
        }
        QelEmitPush(env, QelObjIndexForString(text, length, true, false, env));
    } else {
        /* Each backslash-newline and the blanks after it become one space. */
        char *copy = Qel_Alloc(static_cast<unsigned>(length) + 1);
        char *d = copy;
        for (const char *q = text; q < p;) {
            unsigned char c = static_cast<unsigned char>(*q);
            if (QelIsKanjiStart(c)) {
                int n = QelUnitLength(q, p);
                std::memcpy(d, q, static_cast<size_t>(n));
                d += n;
                q += n;
            } else if (AtBackslashNewline(q, p + 1)) {
                // A backslash-newline followed by three blanks between a and b leaves a, one space
                // and b. Blanks before the backslash are kept.
                q += 2;
                while (q < p && (*q == ' ' || *q == '\t')) {
                    ++q;
                }
                *d++ = ' ';
            } else if (c == '\\') {
                char ch;
                int isPlain, count;
                Qel_KanjiBackslash(q, p, &ch, &isPlain, &count);
                // Other sequences are copied as written, backslash included, since braces suppress
                // their replacement.
                std::memcpy(d, q, static_cast<size_t>(count));
                d += count;
                q += count;
            } else {
                *d++ = *q++;
            }
        }
        *d = '\0';
        QelEmitPush(env, QelObjIndexForString(copy, static_cast<int>(d - copy), true, true, env));
    }
    env->lastWordSimple = 0;
    env->maxStack = 1;
    return QEL_OK;
}

int QelCompileDollarVar(Qel_Interp *interp, const char *text, const char *end, int flags,
                        CompileEnv *env) {
    // The text starts at the dollar sign, which is therefore counted in consumed. The code emitted
    // leaves one value: that of the variable or, for a lone dollar sign, the sign itself.
    const char *p = text + 1;
    const char *name;
    int nameLength;
    bool braced = false;
    int savedPushSimple = env->pushSimple;

    if (p < end && *p == '{') {
        braced = true;
        name = ++p;
        while (p < end && *p != '}') {
            if (QelIsKanjiStart(static_cast<unsigned char>(*p))) {
                p = StepKanji(p, end, env);
            } else {
                ++p;
            }
        }
        if (p >= end) {
            SetResultText(interp, "missing close-brace for variable name");
            env->consumed = static_cast<int>(p - text);
            env->maxStack = 0;
            return QEL_ERROR;
        }
        nameLength = static_cast<int>(p - name);
        ++p;
    } else {
        name = p;
        p = ScanVarName(p, end, env);
        nameLength = static_cast<int>(p - name);
        // A dollar sign with no name after it is plain text; just that one byte is consumed, and
        // what follows is compiled as the next part of the word.
        if (nameLength == 0) {
            QelEmitPush(env, QelObjIndexForString("$", 1, true, false, env));
            env->consumed = 1;
            env->maxStack = 1;
            env->lastWordSimple = 0;
            return QEL_OK;
        }
    }

    // In the braced form a parenthesis is part of the name, so ${a(1)} is not split into array and
    // index here; the name goes whole to the scalar load.
    bool isElement = !braced && p < end && *p == '(';
    int local = -1;
    // Qualified names are not looked up among the compiled locals. An unknown name is not created
    // as a local either; with local at -1 it is loaded by name at run time.
    if (env->proc != nullptr && !ContainsNamespaceSeparator(name, nameLength)) {
        local = QelLocalIndex(env, name, nameLength, false, 0, env->proc);
    }
    int maxDepth = 1;
    // The name goes on the stack before the index is compiled, so the by-name array load finds the
    // index above it.
    if (local < 0) {
        QelEmitPush(env, QelObjIndexForString(name, nameLength, true, false, env));
    }
    if (isElement) {
        env->pushSimple = 1;
        // The index is compiled like a quoted word that ends at the close-parenthesis, so it may
        // contain variables and commands. Turning pushSimple on makes sure that a plain index is
        // pushed too.
        int result = QelCompileQuotes(interp, p + 1, end, ')', flags, env);
        env->pushSimple = savedPushSimple;
        if (result != QEL_OK) {
            char msg[200];
            // The name is cut to 100 bytes so that it fits the message buffer along with the fixed
            // text.
            int n = nameLength > 100 ? 100 : nameLength;
            std::snprintf(msg, sizeof msg, "\n    (parsing index for array \"%.*s\")", n, name);
            Qel_AddErrorInfo(interp, msg);
            env->consumed = static_cast<int>(p - text) + 1 + env->consumed;
            env->maxStack = 0;
            return result;
        }
        // One slot for the name plus what the index needs. The slot is counted for a local as
        // well, where no name is pushed, so the figure is then an upper bound.
        maxDepth = 1 + env->maxStack;
        p += 1 + env->consumed;
        if (local >= 0) {
            QelEmitSized(env, OP_loadArray1, OP_loadArray4, local);
        } else {
            QelEmit1(env, OP_loadArrayStk);
        }
    } else if (local >= 0) {
        QelEmitSized(env, OP_loadScalar1, OP_loadScalar4, local);
    } else {
        QelEmit1(env, OP_loadScalarStk);
    }
    env->consumed = static_cast<int>(p - text);
    env->maxStack = maxDepth;
    env->lastWordSimple = 0;
    return QEL_OK;
}

/* ------------------------------------------------------------------------
 * The "bytecode" type's converter: compiling a script value.
 */

int QelSetByteCodeFromAny(Qel_Interp *interp, Qel_Obj *value) {
    Interp *iPtr = AsInterp(interp);
    // The static flag makes the link happen at the first compilation, before the trace level is
    // tested below.
    if (!traceCompileLinked) {
        traceCompileLinked = true;
        if (Qel_LinkVar(interp, "qel_traceCompile", reinterpret_cast<char *>(&traceCompileLevel),
                        QEL_LINK_INT) != QEL_OK) {
            panic("SetByteCodeFromAny: unable to create link for qel_traceCompile variable");
        }
    }
    int length;
    // The text stays with the value, and both the environment and the finished code point into it
    // instead of copying it.
    const char *text = Qel_GetStringFromObj(value, &length);
    CompileEnv env;
    QelInitCompileEnv(interp, &env, text);
    int result = QelCompileString(interp, text, text + length, iPtr->evalOptions, &env);
    if (result == QEL_OK) {
        // Has to be emitted before QelInitByteCodeObj, which copies the code as it stands at that
        // moment.
        QelEmit1(&env, OP_done);
        QelInitByteCodeObj(value, &env);
        if (traceCompileLevel == 2) {
            QelPrintByteCodeObj(interp, value);
        }
    } else {
        // No ByteCode took over the literals and aux items, so they are released here. Afterwards
        // QelFreeCompileEnv runs on both paths and frees just the storage.
        QelReleaseCompiledLiterals(&env);
    }
    QelFreeCompileEnv(&env);
    return result;
}
