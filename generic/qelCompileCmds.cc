/*
 * qelCompileCmds.cc --
 *
 *	The inline compilers of set, incr, if, while, for, foreach, catch,
 *	break, continue and expr.  Each replaces the call of its command by
 *	instructions in place: bodies of loops and branches become part of
 *	the enclosing code, loop control uses exception ranges, and simple
 *	variables inside procedure bodies are addressed by slot.  When the
 *	words are not in a form a compiler can handle it answers
 *	QEL_COMPILE_AS_CALL, and the command procedure (qelControlCmds.cc)
 *	runs at execution time with the same meaning.
 *
 *	Forward jumps start short and grow when their distance turns out
 *	too large; growing moves the code behind them, so every offset
 *	recorded before a fixup (range starts, backward jumps) is corrected
 *	where the fixup reports growth.
 *
 *	At the end, the run-time side of the same commands: after an error the
 *	engine asks here for the errorInfo lines that the invoked commands
 *	would have added around inline bodies, found again from the command
 *	location map and the source text.
 */

#include "qelExpr.h"
#include "qelParse.h"

#include <climits>
#include <cstdio>
#include <string_view>

namespace {

/* ------------------------------------------------------------------------
 * The words of a command.
 */

struct Word {
    // The word borrows its bytes from the command text, so that text has to outlive the word and
    // the list that holds it.
    const char *start; /* first byte (a quote or brace for those words) */
    const char *end;   /* one past the last byte */

    // Both tests read the first byte, so they may be asked only of a word with at least one byte.
    // CompileExprWord therefore checks for an empty word first.
    bool braced() const { return *start == '{'; }
    bool quoted() const { return *start == '"'; }
    /* The text without the enclosing braces or quotes. */
    const char *textStart() const { return braced() || quoted() ? start + 1 : start; }
    // Drops one closing byte without looking at it. SplitWords has checked that a word opening
    // with a brace or quote is two or more bytes long and ends with the matching byte.
    const char *textEnd() const { return braced() || quoted() ? end - 1 : end; }
    int textLength() const { return static_cast<int>(textEnd() - textStart()); }
    // The lengths are compared first, so the memcmp stays inside the word. The comparison sees the
    // text without delimiters: then, {then} and "then" all match the keyword "then".
    bool TextIs(const char *s) const {
        size_t n = std::strlen(s);
        return static_cast<size_t>(textLength()) == n && std::memcmp(textStart(), s, n) == 0;
    }
};

// A growing array of words that needs no allocation for up to 12 of them. SplitWords fills it
// completely before a compiler takes references to its elements, which matters because growth
// moves the elements.
class WordList {
  public:
    WordList() = default;
    // Copying is ruled out because words_ may point into the object's own local_ array or at a
    // heap block that the destructor frees. A memberwise copy would share either one with the
    // original.
    WordList(const WordList &) = delete;
    WordList &operator=(const WordList &) = delete;
    ~WordList() {
        if (words_ != local_) {
            Qel_Free(reinterpret_cast<char *>(words_));
        }
    }
    // Doubles the capacity when the list is full, so the 13th word moves the list to a block of 24
    // and the 25th to one of 48. References obtained earlier through operator[] are invalid after
    // such a move.
    void Add(Word w) {
        if (count_ == capacity_) {
            auto *grown = reinterpret_cast<Word *>(
                Qel_Alloc(static_cast<unsigned>(2 * capacity_ * sizeof(Word))));
            std::memcpy(grown, words_, static_cast<size_t>(count_) * sizeof(Word));
            // The first growth leaves local_, which is part of the object. Later growths leave a
            // heap block that has to be released.
            if (words_ != local_) {
                Qel_Free(reinterpret_cast<char *>(words_));
            }
            words_ = grown;
            capacity_ *= 2;
        }
        words_[count_++] = w;
    }
    int size() const { return count_; }
    const Word &operator[](int i) const { return words_[i]; }

  private:
    Word local_[12];
    Word *words_ = local_;
    int count_ = 0;
    int capacity_ = 12;
};

/* interp is null when words are split again to explain a run-time error. */
int SetError(Qel_Interp *interp, const char *msg) {
    if (interp != nullptr) {
        // Clears the old result first, because appending would otherwise add the message to
        // whatever is already there.
        Qel_ResetResult(interp);
        Qel_AppendResult(interp, msg, nullptr);
    }
    return QEL_ERROR;
}

// Both bytes must lie before end, so a lone backslash as the last byte of the text is not a
// continuation.
inline bool AtBackslashNewline(const char *p, const char *end) {
    return p + 1 < end && p[0] == '\\' && p[1] == '\n';
}

/*
 * Locates the words after the command name, without compiling them, up to
 * the end of the command; *cmdEnd receives the byte that ended it.
 */
int SplitWords(Qel_Interp *interp, const char *text, const char *end, int flags,
               WordList *words, const char **cmdEnd) {
    // With this flag a close bracket ends the command in the same way as a newline or semicolon
    // does.
    bool bracket = (flags & QEL_BRACKET_TERM) != 0;
    const char *p = text;
    for (;;) {
        while (p < end && (QelCharClass(p, end) == QEL_SPACE || AtBackslashNewline(p, end))) {
            // Steps over both bytes of a backslash-newline pair, and over one byte of ordinary
            // white space.
            p += *p == '\\' ? 2 : 1;
        }
        // The terminator is left unread, and p becomes *cmdEnd, which equals end when the text
        // simply runs out. A command without arguments gives an empty list and QEL_OK.
        if (p >= end || *p == '\n' || *p == ';' || (bracket && *p == ']')) {
            break;
        }
        int semi = 0;
        bool tooDeep = false;
        const char *last = QelWordEnd(p, end, bracket, &semi, &tooDeep);
        // A result at or beyond end means that no end of the word was found.
        if (last >= end && bracket && !tooDeep) {
            /* The script lacks its close bracket, which is the caller's error
             * to report, unless the word itself is unfinished. */
            semi = 0;
            last = QelWordEnd(p, end, false, &semi, &tooDeep);
        }
        // Tested before the general case below, since excessive nesting also shows up as a word
        // without an end and would get the wrong message.
        if (last >= end && tooDeep) {
            return SetError(interp, "too many nested scripts: nesting is deeper than 1000 levels");
        }
        if (last >= end) {
            return SetError(interp, *p == '{'   ? "missing close-brace"
                                    : *p == '"' ? "quoted string doesn't terminate properly"
                                                : "missing close-bracket or close-brace");
        }
        // When semi is set, last is already one past the word; otherwise it is the word's last
        // byte.
        const char *wordEnd = semi ? last : last + 1;
        // The length test keeps a single quote from counting as both the opening and the closing
        // one.
        if (*p == '"' && (wordEnd - p < 2 || wordEnd[-1] != '"')) {
            return SetError(interp, "quoted string doesn't terminate properly");
        }
        if (*p == '{' && (wordEnd - p < 2 || wordEnd[-1] != '}')) {
            return SetError(interp, "argument word in braces doesn't terminate properly");
        }
        words->Add(Word{p, wordEnd});
        p = wordEnd;
    }
    *cmdEnd = p;
    return QEL_OK;
}

/* Whether a bare or quoted text needs substitution ('$', '[' or '\'). */
bool NeedsSubstitution(const char *p, const char *end) {
    // Multibyte units are skipped whole, so that a later byte of a unit whose value happens to
    // equal '$', '[' or '\' is not taken for one.
    while (p < end) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (QelIsKanjiStart(c)) {
            p += QelUnitLength(p, end);
            continue;
        }
        if (c == '$' || c == '[' || c == '\\') {
            return true;
        }
        ++p;
    }
    return false;
}

// Looks for an ASCII byte, skipping multibyte units so that a match inside one of them does not
// count.
bool ContainsByte(const char *p, const char *end, char b) {
    while (p < end) {
        if (QelIsKanjiStart(static_cast<unsigned char>(*p))) {
            p += QelUnitLength(p, end);
        } else if (*p++ == b) {
            return true;
        }
    }
    return false;
}

// Needs two adjacent colons: "a::b" matches, while "a:b" and a name ending in a single colon do
// not.
bool ContainsNamespaceSeparator(const char *p, const char *end) {
    while (p < end) {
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

/* A plain literal name: no "::", not name(index), only normal bytes. */
bool IsSimpleVarName(const char *name, int length) {
    const char *end = name + length;
    // An empty name cannot get a slot by name, and a qualified one refers to a variable outside
    // the procedure's locals.
    if (length == 0 || ContainsNamespaceSeparator(name, end)) {
        return false;
    }
    // Turns away element names such as a(1). The scalar slots that foreach and catch create for
    // these names cannot hold an array element.
    if (name[length - 1] == ')' && ContainsByte(name, end, '(')) {
        return false;
    }
    for (const char *p = name; p < end - 1; ++p) {
        unsigned char cls = qelCharClasses.classes[static_cast<unsigned char>(*p)];
        if (cls != QEL_NORMAL && cls != QEL_COMMAND_END) {
            return false;
        }
    }
    return true;
}

// Counts the nesting of exception ranges and keeps the deepest value seen. Each OpenRange needs a
// CloseRange on the error paths too, or the ranges that follow would be counted one level too
// deep.
inline void OpenRange(CompileEnv *env) {
    env->rangeDepth++;
    env->maxRangeDepth = std::max(env->maxRangeDepth, env->rangeDepth);
}
inline void CloseRange(CompileEnv *env) { env->rangeDepth--; }

void SetErrLine(Qel_Interp *interp, int line) { AsInterp(interp)->errLine = line; }

// Expects a format with one %d, filled from errLine as the failed compile of the body left it. It
// has to run before anything else changes errLine.
void AddLineInfo(Qel_Interp *interp, const char *format) {
    char msg[64];
    std::snprintf(msg, sizeof msg, format, interp->errLine);
    Qel_AddErrorInfo(interp, msg);
}

// The index of the literal for the empty string, which the loops, and an if without an else part,
// push as their result.
int EmptyLiteral(CompileEnv *env) { return QelObjIndexForString("", 0, true, false, env); }

/* Joins parts with concat1 (255 at a time). */
void EmitConcat(CompileEnv *env, int parts) {
    if (parts < 2) {
        return;
    }
    // A full concat1 replaces 255 values by one and so lowers the count by 254. The last
    // instruction joins the remaining 2 to 255: 255 parts need one concat1 of 255, while 256 parts
    // need one of 255 and then one of 2.
    for (int i = 0; i < (parts - 2) / 254; ++i) {
        QelEmitInt1(env, OP_concat1, 255);
    }
    QelEmitInt1(env, OP_concat1, (parts - 2) % 254 + 2);
}

/* A backward jump from here to target: 1-byte when within 120 bytes. */
void EmitJumpBack(CompileEnv *env, int target) {
    // The target lies behind the current offset, so the distance is negative. It is measured from
    // the first byte of the jump instruction itself.
    int distance = target - QelCurrentOffset(env);
    // A signed byte reaches back to -128. Stopping at -120 leaves room for the 3 bytes that
    // RewriteJumpBack may subtract later: -120 becomes -123 and still fits the short form.
    if (distance >= -120) {
        QelEmitInt1(env, OP_jump1, distance);
    } else {
        QelEmitInt4(env, OP_jump4, distance);
    }
}

/* A backward jump moved 3 bytes further from its target by a grown jump. */
void RewriteJumpBack(CompileEnv *env, int at) {
    // The offset given is that of the jump after the move, so callers pass the recorded offset
    // plus 3. The instruction keeps its size here, since changing it would move the code behind it
    // once more.
    unsigned char *p = env->codeStart + at;
    if (*p == OP_jump1) {
        p[1] = static_cast<unsigned char>(static_cast<signed char>(p[1]) - 3);
    } else {
        QelStoreInt4(p + 1, QelReadInt4(p + 1) - 3);
    }
}

/*
 * Compiles a word and pushes its value; a plain literal becomes an
 * integer literal when it is a canonical integer.
 */
int PushWord(Qel_Interp *interp, const Word &w, int flags, CompileEnv *env, int *depth) {
    int savedPushSimple = env->pushSimple;
    // With pushSimple off, the word compilers report a plain literal through lastWordSimple
    // instead of pushing it. That leaves the choice of an integer literal to the code below.
    env->pushSimple = 0;
    int result;
    const char *literal = w.textStart();
    if (w.quoted()) {
        result = QelCompileQuotes(interp, w.start + 1, w.end, '"', flags, env);
        // The consumed count starts after the opening quote and includes the closing one. For
        // "ab", four bytes long, it must be 3; a smaller count means that text follows the closing
        // quote.
        if (result == QEL_OK && w.start + 1 + env->consumed != w.end) {
            result = SetError(interp, "extra characters after close-quote");
        }
    } else if (w.braced()) {
        result = QelCompileBraces(interp, w.start + 1, w.end, flags, env);
        if (result == QEL_OK && w.start + 1 + env->consumed != w.end) {
            result = SetError(interp, "extra characters after close-brace");
        }
    } else {
        result = QelCompileWord(interp, w.start, w.end, flags, env);
    }
    // Restored before the result is examined, so that a failed word does not leave the setting
    // changed for the caller.
    env->pushSimple = savedPushSimple;
    if (result != QEL_OK) {
        env->lastWordSimple = 0;
        return result;
    }
    if (env->lastWordSimple) {
        // The flag is reset once it has been used, so that a later word is not mistaken for a
        // plain literal.
        env->lastWordSimple = 0;
        QelEmitPush(env, QelIntLiteralIndex(literal, env->lastWordChars, env));
        *depth = 1;
    } else {
        *depth = env->maxStack;
    }
    return QEL_OK;
}

/*
 * Whether a braced or quoted word ends where its close brace or quote is
 * (and not with more text after it, as {a}{b} does); sets the error when
 * not.  A quoted word is checked only when it has no substitutions, which
 * is when its text is used as it stands.
 */
bool WholeWord(Qel_Interp *interp, const Word &w) {
    const char *p = w.start + 1;
    const char *close = nullptr;
    if (w.braced()) {
        // The opening brace has been passed already, so the count starts at 1 and the brace that
        // brings it to 0 is the closing one.
        int depth = 1;
        while (p < w.end && close == nullptr) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (QelIsKanjiStart(c)) {
                p += QelUnitLength(p, w.end);
            } else if (c == '\\') {
                char ch;
                int isPlain, count;
                Qel_KanjiBackslash(p, w.end, &ch, &isPlain, &count);
                // The whole backslash sequence is skipped, so an escaped brace does not change the
                // depth. Advancing by at least one byte guarantees that the loop ends.
                p += count > 0 ? count : 1;
            } else {
                if (c == '{') {
                    ++depth;
                } else if (c == '}' && --depth == 0) {
                    close = p;
                }
                ++p;
            }
        }
    } else if (w.quoted()) {
        // Backslashes need no handling here, because a quoted word is given to this function only
        // when it has no substitutions.
        while (p < w.end && *p != '"') {
            p += QelIsKanjiStart(static_cast<unsigned char>(*p)) ? QelUnitLength(p, w.end) : 1;
        }
        close = p;
    } else {
        return true;
    }
    // For {a}{b} the depth reaches 0 at the third byte while the word ends at the sixth, so the
    // word is refused. A closing byte that was not found fails the same comparison.
    if (close != w.end - 1) {
        SetError(interp, w.braced() ? "extra characters after close-brace"
                                    : "extra characters after close-quote");
        return false;
    }
    return true;
}

/*
 * A body word: compiled in place as a script when it needs no
 * substitution; a lone command name is a command without arguments;
 * anything else is substituted at run time and evaluated.
 */
int CompileScriptWord(Qel_Interp *interp, const Word &w, int flags, CompileEnv *env,
                      int *depth) {
    // Line numbers in errors are counted from the start of the body. The callers put errLine into
    // their "line %d" messages when this function fails.
    SetErrLine(interp, 1);
    // A close bracket inside a body does not end it, even when the command itself stands in
    // brackets; the end of the word is the limit.
    int scriptFlags = flags & ~QEL_BRACKET_TERM;
    bool inPlace = w.braced() || (w.quoted() && !NeedsSubstitution(w.textStart(), w.textEnd()));
    if (!inPlace && !w.quoted()) {
        inPlace = true;
        // A bare word qualifies only if every byte is a name byte. So while {$x} break compiles
        // break in place, whereas a body given as $script is evaluated at run time.
        for (const char *p = w.start; p < w.end; ++p) {
            if (!QelIsNameByte(*p)) {
                inPlace = false;
                break;
            }
        }
    }
    if (inPlace) {
        if (!WholeWord(interp, w)) {
            return QEL_ERROR;
        }
        int result = QelCompileString(interp, w.textStart(), w.textEnd(), scriptFlags, env);
        *depth = env->maxStack;
        return result;
    }
    // The word's value is built once at this point and evalStk runs it as a script, which leaves a
    // result in the place where the inline form would leave one.
    int result = PushWord(interp, w, flags, env, depth);
    if (result == QEL_OK) {
        QelEmit1(env, OP_evalStk);
    }
    return result;
}

/*
 * An unbraced expression is substituted first and parsed afterwards
 * (exprStk).  When the text allows, a compiled form of it is tried first
 * inside a catch range; if it fails at run time the substituted form runs.
 * The compiled form is not kept for a lone variable or a comparison,
 * where substituting first can give another result.
 */
int CompileExprFastPath(Qel_Interp *interp, const char *text, const char *end, int flags,
                        CompileEnv *env, JumpFixup *skip, int *rangeOut, int *depth) {
    // The code position and range count are kept so that a rejected attempt can be taken back.
    int savedOffset = QelCurrentOffset(env);
    int savedRanges = env->rangeNext;
    OpenRange(env);
    int range = QelCreateExceptRange(CATCH_EXCEPTION_RANGE, env);
    QelEmitInt4(env, OP_beginCatch4, range);
    int fastStart = QelCurrentOffset(env);
    int result = QelCompileExpr(interp, text, end, flags, env);
    // The flags describe the expression just compiled, so they have to be read before anything
    // else is compiled.
    bool keep = result == QEL_OK && !env->exprOnlyVarRef && !env->exprIsCompare;
    CloseRange(env);
    if (!keep) {
        // Takes back the beginCatch4, the expression code and the ranges made since the start, so
        // that the caller continues as if nothing had been tried.
        env->codeNext = env->codeStart + savedOffset;
        env->rangeNext = savedRanges;
        if (result != QEL_OK) {
            Qel_ResetResult(interp); /* the substituted form reports it */
        }
        *rangeOut = -1;
        return QEL_OK;
    }
    *depth = env->maxStack;
    // The range covers the expression alone. The beginCatch4 before it and the endCatch after it
    // lie outside the protected code.
    env->ranges[range].start = fastStart;
    env->ranges[range].length = QelCurrentOffset(env) - fastStart;
    // On success the catch is ended here and the jump passes over the substituted form. On failure
    // control arrives at the second endCatch below and falls into that form. Each path therefore
    // executes exactly one endCatch.
    QelEmit1(env, OP_endCatch);
    QelEmitForwardJump(env, QEL_UNCONDITIONAL_JUMP, skip);
    env->ranges[range].catchTarget = QelCurrentOffset(env);
    QelEmit1(env, OP_endCatch);
    *rangeOut = range;
    return QEL_OK;
}

/* The end of the substituted form: resolves the jump over it. */
void FinishExprFastPath(CompileEnv *env, JumpFixup *skip, int range) {
    // A negative range says that no compiled form was kept. In that case skip was not filled in
    // and must not be read.
    if (range < 0) {
        return;
    }
    // The limit of 127 is the reach of a one-byte jump. If the jump grows, the catch target
    // directly behind it moves by 3 bytes, while the start and length of the range, which lie
    // before the jump, stay correct.
    if (QelFixupForwardJump(env, skip, QelCurrentOffset(env) - skip->codeOffset, 127)) {
        env->ranges[range].catchTarget += 3; /* the range is older than the jump */
    }
}

/* A condition of if, while or for. */
int CompileExprWord(Qel_Interp *interp, const Word &w, int flags, CompileEnv *env, int *depth) {
    if (w.end == w.start) {
        return SetError(interp, "malformed expression word");
    }
    // A braced expression needs no prior substitution, so the text between the braces is compiled
    // directly and no second form is emitted.
    if (w.braced()) {
        if (w.end[-1] != '}') {
            return SetError(interp, "malformed expression word");
        }
        if (!WholeWord(interp, w)) {
            return QEL_ERROR;
        }
        int result = QelCompileExpr(interp, w.start + 1, w.end - 1, flags, env);
        *depth = env->maxStack;
        return result;
    }
    JumpFixup skip;
    int range = -1;
    int fastDepth = 0;
    // A word with '[' gets no compiled form: if that form failed after running the bracketed
    // command, the substituted form would run the command again. A '$' is allowed here, though
    // CompileExprFastPath still drops a lone variable.
    if (!w.quoted() && !ContainsByte(w.start, w.end, '[') && !ContainsByte(w.start, w.end, '\\')) {
        // The result can be ignored, since this function answers QEL_OK in both cases and tells
        // through range whether a form was kept.
        CompileExprFastPath(interp, w.start, w.end, flags, env, &skip, &range, &fastDepth);
    }
    int slowDepth;
    // The substituted form is emitted in any case. It follows the jump, so it runs when the
    // compiled form was dropped or has failed.
    int result = PushWord(interp, w, flags, env, &slowDepth);
    if (result != QEL_OK) {
        return result;
    }
    QelEmit1(env, OP_exprStk);
    FinishExprFastPath(env, &skip, range);
    *depth = std::max(fastDepth, slowDepth);
    return QEL_OK;
}

/*
 * The variable word of set and incr.
 */
struct VarName {
    bool literal = false;   /* a literal name (or name(index)) */
    // Set for name(index). The index pointers below are filled in only together with this flag.
    bool element = false;
    const char *name = nullptr; /* the name, without the index */
    int nameLength = 0;
    const char *index = nullptr; /* the index text, between the parentheses */
    const char *indexEnd = nullptr;
    // False for an element means that the index holds substitutions and must be compiled as if it
    // were quoted text.
    bool indexLiteral = false;
};

// Sorts a bare word into three cases: a plain literal name, a literal array name with an index, or
// a name known only at run time. The last is the default VarName, and the callers then push the
// whole word and use the instructions that take a full name from the stack.
VarName AnalyzeVarName(const Word &w) {
    VarName v;
    const char *paren = nullptr;
    for (const char *p = w.start; p < w.end;) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (QelIsKanjiStart(c)) {
            p += QelUnitLength(p, w.end);
            continue;
        }
        // The scan stops at the first parenthesis, so substitutions behind it do not make the name
        // itself non-literal.
        if (c == '(') {
            paren = p;
            break;
        }
        if (c == '$' || c == '[' || c == '\\') {
            return v; /* substitutions in the name */
        }
        ++p;
    }
    // Without a parenthesis, with one as the first byte, or without a closing one at the end, the
    // word is not an element. Thus (x) is a plain name of three bytes, while a() is an element
    // with an empty index.
    if (paren == nullptr || paren == w.start || w.end[-1] != ')' || paren == w.end - 1) {
        // A word such as a(b$c is no element, and the part after the parenthesis still needs
        // substitution, so its name is not literal either.
        if (paren != nullptr && NeedsSubstitution(paren, w.end)) {
            return v;
        }
        v.literal = true;
        v.name = w.start;
        v.nameLength = static_cast<int>(w.end - w.start);
        return v;
    }
    // For arr(i) the name is the 3 bytes "arr" and the index is the single byte between the
    // parentheses.
    v.index = paren + 1;
    v.indexEnd = w.end - 1;
    v.indexLiteral = !NeedsSubstitution(v.index, v.indexEnd);
    if (!v.indexLiteral && ContainsByte(v.index, v.indexEnd, ')')) {
        return VarName{}; /* the index's end is known only after substitution */
    }
    v.literal = true;
    v.element = true;
    v.name = w.start;
    v.nameLength = static_cast<int>(paren - w.start);
    return v;
}

/* The local slot of a literal name inside a procedure body, or -1. */
int LocalSlotFor(CompileEnv *env, const VarName &v, bool create) {
    // Slots belong to a procedure, so code outside one addresses variables by name, and so does a
    // qualified name.
    if (env->proc == nullptr || ContainsNamespaceSeparator(v.name, v.name + v.nameLength)) {
        return -1;
    }
    // A name such as a(b holds a parenthesis without being an element; it is left to the
    // instructions that work by name.
    if (!v.element && ContainsByte(v.name, v.name + v.nameLength, '(')) {
        return -1;
    }
    // With create off, a name that has no slot yet gives -1 and is looked up by name at run time.
    return QelLocalIndex(env, v.name, v.nameLength, create, v.element ? VAR_ARRAY : VAR_SCALAR,
                         env->proc);
}

/* Pushes the index of an element (for set and incr). */
int PushIndex(Qel_Interp *interp, const VarName &v, int flags, CompileEnv *env, int *depth) {
    // A literal index is pushed as the text it is, without the integer conversion that PushWord
    // applies to values.
    if (v.indexLiteral) {
        QelEmitPush(env, QelObjIndexForString(v.index, static_cast<int>(v.indexEnd - v.index),
                                              true, false, env));
        *depth = 1;
        return QEL_OK;
    }
    int savedPushSimple = env->pushSimple;
    // The opposite of PushWord's setting: a plain index is to be pushed by QelCompileQuotes
    // itself, as nothing here looks at lastWordSimple.
    env->pushSimple = 1;
    // The text handed over includes the closing parenthesis, which takes the part of the closing
    // quote.
    int result = QelCompileQuotes(interp, v.index, v.indexEnd + 1, ')', flags, env);
    env->pushSimple = savedPushSimple;
    if (result != QEL_OK) {
        char msg[200];
        // At most 100 bytes of the name are shown, which keeps the whole message within the
        // buffer.
        int n = std::min(v.nameLength, 100);
        std::snprintf(msg, sizeof msg, "\n    (parsing index for array \"%.*s\")", n, v.name);
        Qel_AddErrorInfo(interp, msg);
        return result;
    }
    *depth = env->maxStack;
    return QEL_OK;
}

/* Reads a literal word as an integer the way incr would. */
bool LiteralInteger(const Word &w, long *out) {
    int length = w.textLength();
    // The limit of 40 bytes keeps the text and its final zero within the 48-byte buffer. A longer
    // number is not an error; the caller pushes it as an ordinary word.
    if (length == 0 || length > 40 || (!w.braced() && NeedsSubstitution(w.start, w.end))) {
        return false;
    }
    char buf[48];
    std::memcpy(buf, w.textStart(), static_cast<size_t>(length));
    buf[length] = '\0';
    // No interpreter is passed, because a failure here is only the answer "not an integer" and
    // should leave no message.
    return QelGetLong(nullptr, buf, out) == QEL_OK;
}

// Reports to the caller how much text the command used, not counting its terminator, and the stack
// it needs. It runs last, because compiling the words overwrites the same two fields.
void Finish(CompileEnv *env, const char *text, const char *cmdEnd, int maxStack) {
    env->consumed = static_cast<int>(cmdEnd - text);
    env->maxStack = maxStack;
}

}  // namespace

/* ------------------------------------------------------------------------
 * set and incr.
 */

int QelCompileSetCmd(Qel_Interp *interp, const char *text, const char *end, int flags,
                     CompileEnv *env) {
    // Operands go on the stack in the order name, index, value, and each is left out when the
    // instruction does not need it. The choice of instruction at the end has to agree with exactly
    // what was pushed.
    WordList words;
    const char *cmdEnd;
    if (SplitWords(interp, text, end, flags, &words, &cmdEnd) != QEL_OK) {
        return QEL_ERROR;
    }
    int n = words.size();
    if (n != 1 && n != 2) {
        return SetError(interp, "wrong # args: should be \"set varName ?newValue?\"");
    }
    const Word &nameWord = words[0];
    // Answered before any code is emitted, so there is nothing to take back. The other compilers
    // here also decide on QEL_COMPILE_AS_CALL ahead of their first instruction.
    if (nameWord.braced() || nameWord.quoted()) {
        return QEL_COMPILE_AS_CALL;
    }
    bool storing = n == 2;
    VarName v = AnalyzeVarName(nameWord);
    // Storing may create the slot of a new local variable. Reading does not, so an unknown name is
    // looked up by name when the code runs.
    int slot = v.literal ? LocalSlotFor(env, v, storing) : -1;
    // pushed counts the values already on the stack. The depth of the next word is added to it:
    // set a(i) 5 outside a procedure holds the name and index when the value comes, so it needs 2
    // + 1 = 3.
    int pushed = 0, maxDepth = 0, depth;

    if (!v.literal) {
        if (PushWord(interp, nameWord, flags, env, &depth) != QEL_OK) {
            return QEL_ERROR;
        }
        maxDepth = depth;
        pushed = 1;
    } else {
        // A slot number is part of the instruction, so the name has to be pushed only when there
        // is no slot.
        if (slot < 0) {
            QelEmitPush(env, QelObjIndexForString(v.name, v.nameLength, true, false, env));
            maxDepth = pushed = 1;
        }
        if (v.element) {
            if (PushIndex(interp, v, flags, env, &depth) != QEL_OK) {
                return QEL_ERROR;
            }
            maxDepth = std::max(maxDepth, pushed + depth);
            ++pushed;
        }
    }
    if (storing) {
        if (PushWord(interp, words[1], flags, env, &depth) != QEL_OK) {
            return QEL_ERROR;
        }
        maxDepth = std::max(maxDepth, pushed + depth);
    }

    if (!v.literal) {
        QelEmit1(env, storing ? OP_storeStk : OP_loadStk);
    } else if (v.element && slot >= 0) {
        // QelEmitSized takes both forms of the instruction, with a one-byte and a four-byte slot
        // number, and emits the one that suits the slot.
        QelEmitSized(env, storing ? OP_storeArray1 : OP_loadArray1,
                     storing ? OP_storeArray4 : OP_loadArray4, slot);
    } else if (v.element) {
        QelEmit1(env, storing ? OP_storeArrayStk : OP_loadArrayStk);
    } else if (slot >= 0) {
        QelEmitSized(env, storing ? OP_storeScalar1 : OP_loadScalar1,
                     storing ? OP_storeScalar4 : OP_loadScalar4, slot);
    } else {
        QelEmit1(env, storing ? OP_storeScalarStk : OP_loadScalarStk);
    }
    // Reading a scalar through its slot pushes no operand, yet its result still takes one place on
    // the stack.
    Finish(env, text, cmdEnd, std::max(maxDepth, 1));
    return QEL_OK;
}

// Works like the compiler of set, with the increment in place of the value. A small literal
// increment is put into the instruction itself instead of being pushed.
int QelCompileIncrCmd(Qel_Interp *interp, const char *text, const char *end, int flags,
                      CompileEnv *env) {
    WordList words;
    const char *cmdEnd;
    if (SplitWords(interp, text, end, flags, &words, &cmdEnd) != QEL_OK) {
        return QEL_ERROR;
    }
    int n = words.size();
    if (n != 1 && n != 2) {
        return SetError(interp, "wrong # args: should be \"incr varName ?increment?\"");
    }
    const Word &nameWord = words[0];
    if (nameWord.braced() || nameWord.quoted()) {
        return QEL_COMPILE_AS_CALL;
    }
    VarName v = AnalyzeVarName(nameWord);
    // No slot is created here; a variable the procedure has not mentioned so far is addressed by
    // name.
    int slot = v.literal ? LocalSlotFor(env, v, false) : -1;
    if (slot > 255) {
        // The by-name path is taken for such a slot from here on: with slot at -1 the name is
        // pushed and a different instruction is chosen below.
        slot = -1; /* the incr instructions address slots with one byte */
    }
    int pushed = 0, maxDepth = 0, depth;

    if (!v.literal) {
        if (PushWord(interp, nameWord, flags, env, &depth) != QEL_OK) {
            return QEL_ERROR;
        }
        maxDepth = depth;
        pushed = 1;
    } else {
        if (slot < 0) {
            QelEmitPush(env, QelObjIndexForString(v.name, v.nameLength, true, false, env));
            maxDepth = pushed = 1;
        }
        if (v.element) {
            if (PushIndex(interp, v, flags, env, &depth) != QEL_OK) {
                return QEL_ERROR;
            }
            maxDepth = std::max(maxDepth, pushed + depth);
            ++pushed;
        }
    }

    bool immediate = true;
    long increment = 1;
    if (n == 2) {
        const Word &w = words[1];
        long value;
        // The increment has to fit a signed byte. So incr i -5 carries its operand in the
        // instruction, while incr i 200 pushes the value 200 first.
        if (LiteralInteger(w, &value) && value >= -127 && value <= 127) {
            increment = value;
        } else {
            immediate = false;
            if (PushWord(interp, w, flags, env, &depth) != QEL_OK) {
                Qel_AddErrorInfo(interp, "\n    (increment expression)");
                return QEL_ERROR;
            }
            maxDepth = std::max(maxDepth, pushed + depth);
        }
    }

    auto emitImm = [env](int op, int incr) {
        // The mask turns a negative increment into its byte form: -1 is stored as 255 and read
        // back as a signed byte.
        QelEmitInt1(env, op, incr & 0xFF);
    };
    if (!v.literal) {
        if (immediate) {
            emitImm(OP_incrStkImm, static_cast<int>(increment));
        } else {
            QelEmit1(env, OP_incrStk);
        }
    } else if (slot >= 0) {
        int op = v.element ? (immediate ? OP_incrArray1Imm : OP_incrArray1)
                           : (immediate ? OP_incrScalar1Imm : OP_incrScalar1);
        if (immediate) {
            // This instruction has two one-byte operands, the slot and then the increment, so its
            // three bytes are written directly once room for them is assured.
            QelEnsureCode(env, 3);
            *env->codeNext++ = static_cast<unsigned char>(op);
            *env->codeNext++ = static_cast<unsigned char>(slot);
            *env->codeNext++ = static_cast<unsigned char>(increment & 0xFF);
        } else {
            QelEmitInt1(env, op, slot);
        }
    } else if (v.element) {
        if (immediate) {
            emitImm(OP_incrArrayStkImm, static_cast<int>(increment));
        } else {
            QelEmit1(env, OP_incrArrayStk);
        }
    } else if (immediate) {
        emitImm(OP_incrScalarStkImm, static_cast<int>(increment));
    } else {
        QelEmit1(env, OP_incrScalarStk);
    }
    Finish(env, text, cmdEnd, std::max(maxDepth, 1));
    return QEL_OK;
}

/* ------------------------------------------------------------------------
 * if.
 */

int QelCompileIfCmd(Qel_Interp *interp, const char *text, const char *end, int flags,
                    CompileEnv *env) {
    WordList words;
    const char *cmdEnd;
    if (SplitWords(interp, text, end, flags, &words, &cmdEnd) != QEL_OK) {
        return QEL_ERROR;
    }
    int n = words.size();
    // Entry j of both arrays belongs to clause j: ifFalse holds the jump past the clause when its
    // condition fails, toEnd the jump from the end of its body to the end of the whole command.
    // The final loop relies on this pairing.
    JumpFixupArray ifFalse, toEnd;
    QelInitJumpFixupArray(&ifFalse);
    QelInitJumpFixupArray(&toEnd);
    int maxDepth = 0, depth = 0;
    int result = QEL_OK;
    // Names the word after which an expression is missing. It changes to "elseif" as soon as a
    // further clause begins.
    const char *keyword = "if";
    int i = 0;

    for (;;) {
        if (i >= n) {
            Qel_ResetResult(interp);
            Qel_AppendResult(interp, "wrong # args: no expression after \"", keyword,
                             "\" argument", nullptr);
            result = QEL_ERROR;
            goto done;
        }
        const Word &cond = words[i];
        if (CompileExprWord(interp, cond, flags, env, &depth) != QEL_OK) {
            Qel_AddErrorInfo(interp, "\n    (\"if\" test expression)");
            result = QEL_ERROR;
            goto done;
        }
        maxDepth = std::max(maxDepth, depth);
        // Room is made before the address of the entry is taken, because an expansion can move the
        // array.
        if (ifFalse.next >= ifFalse.capacity) {
            QelExpandJumpFixupArray(&ifFalse);
        }
        JumpFixup *jumpFalse = &ifFalse.fixups[ifFalse.next++];
        QelEmitForwardJump(env, QEL_FALSE_JUMP, jumpFalse);

        ++i;
        // The word "then" is optional, but once it is given a body must follow it.
        if (i < n && words[i].TextIs("then")) {
            ++i;
            if (i >= n) {
                result = SetError(interp, "wrong # args: no script following \"then\" argument");
                goto done;
            }
        } else if (i >= n) {
            char msg[100];
            std::snprintf(msg, sizeof msg,
                          "wrong # args: no script following \"%.*s\" argument",
                          std::min(cond.textLength(), 20), cond.textStart());
            // Shows at most 20 bytes of the condition, which keeps the message short whatever the
            // script holds.
            result = SetError(interp, msg);
            goto done;
        }
        if (CompileScriptWord(interp, words[i], flags, env, &depth) != QEL_OK) {
            AddLineInfo(interp, "\n    (\"if\" then script line %d)");
            result = QEL_ERROR;
            goto done;
        }
        maxDepth = std::max(maxDepth, depth);
        if (toEnd.next >= toEnd.capacity) {
            QelExpandJumpFixupArray(&toEnd);
        }
        JumpFixup *jumpEnd = &toEnd.fixups[toEnd.next++];
        QelEmitForwardJump(env, QEL_UNCONDITIONAL_JUMP, jumpEnd);
        // The entry just added belongs to the current clause. Its jump can be resolved now,
        // because the next clause starts at the current offset.
        jumpFalse = &ifFalse.fixups[ifFalse.next - 1];
        /* 120: the jump to the end may still grow by 3 and must stay in reach. */
        if (QelFixupForwardJump(env, jumpFalse, QelCurrentOffset(env) - jumpFalse->codeOffset,
                                120)) {
            // A grown false jump pushes the clause's body and the jump behind it 3 bytes further,
            // so the recorded place of that jump has to follow.
            jumpEnd->codeOffset += 3;
        }

        ++i;
        // Without an else part the command still has to leave a value when every condition is
        // false, and that value is the empty string.
        if (i >= n) {
            QelEmitPush(env, EmptyLiteral(env));
            maxDepth = std::max(maxDepth, 1);
            break;
        }
        if (words[i].TextIs("elseif")) {
            keyword = "elseif";
            ++i;
            continue;
        }
        // The word "else" may be left out: a word after a body that is neither keyword is itself
        // the else body.
        if (words[i].TextIs("else")) {
            ++i;
            if (i >= n) {
                result = SetError(interp, "wrong # args: no script following \"else\" argument");
                goto done;
            }
        }
        if (CompileScriptWord(interp, words[i], flags, env, &depth) != QEL_OK) {
            AddLineInfo(interp, "\n    (\"if\" else script line %d)");
            result = QEL_ERROR;
            goto done;
        }
        maxDepth = std::max(maxDepth, depth);
        // Only the last word may be the else body, so if {$a} {b} else {c} d is refused here.
        if (i + 1 < n) {
            result = SetError(interp,
                              "wrong # args: extra words after \"else\" clause in \"if\" command");
            goto done;
        }
        break;
    }

    /* The jumps to the end, last first; each jumpFalse jumps over its clause's. */
    for (int j = toEnd.next - 1; j >= 0; --j) {
        // Going backwards keeps the distances right. A jump that grows moves only code behind it,
        // where the jumps are already resolved and move along with the end. An earlier jump is
        // measured afterwards and includes the growth.
        JumpFixup *f = &toEnd.fixups[j];
        if (QelFixupForwardJump(env, f, QelCurrentOffset(env) - f->codeOffset, 127)) {
            // The false jump of the same clause passes over this jump to the end, so its target is
            // now 3 bytes further away.
            unsigned char *jf = env->codeStart + ifFalse.fixups[j].codeOffset;
            if (*jf == OP_jumpFalse1) {
                // The earlier limit of 120 guarantees that the sum is at most 123, which a signed
                // byte can hold.
                jf[1] = static_cast<unsigned char>(static_cast<signed char>(jf[1]) + 3);
            } else if (*jf == OP_jumpFalse4) {
                QelStoreInt4(jf + 1, QelReadInt4(jf + 1) + 3);
            } else {
                panic("QelCompileIfCmd: unexpected opcode updating ifFalse jump");
            }
        }
    }
    Finish(env, text, cmdEnd, maxDepth);

done:
    // Success and failure both leave through here once the fixup arrays exist. The first return in
    // the function comes before they are set up.
    QelFreeJumpFixupArray(&ifFalse);
    QelFreeJumpFixupArray(&toEnd);
    return result;
}

/* ------------------------------------------------------------------------
 * while and for.
 */

int QelCompileWhileCmd(Qel_Interp *interp, const char *text, const char *end, int flags,
                       CompileEnv *env) {
    // The code is laid out as test, false jump to the exit, body, pop, jump back to the test, and
    // at the exit a push of the empty string.
    WordList words;
    const char *cmdEnd;
    if (SplitWords(interp, text, end, flags, &words, &cmdEnd) != QEL_OK) {
        return QEL_ERROR;
    }
    if (words.size() != 2) {
        return SetError(interp, "wrong # args: should be \"while test command\"");
    }
    // An unbraced test is substituted once before the command runs, not anew on each turn, so it
    // cannot be compiled as the repeated test of this loop.
    if (!words[0].braced()) {
        return QEL_COMPILE_AS_CALL;
    }
    OpenRange(env);
    int range = QelCreateExceptRange(LOOP_EXCEPTION_RANGE, env);
    int testStart = QelCurrentOffset(env);
    // A continue goes straight to the test. This offset lies before the exit jump, so it needs no
    // correction when that jump grows.
    env->ranges[range].continueTarget = testStart;
    int testDepth, bodyDepth;
    if (CompileExprWord(interp, words[0], flags, env, &testDepth) != QEL_OK) {
        Qel_AddErrorInfo(interp, "\n    (\"while\" test expression)");
        CloseRange(env);
        return QEL_ERROR;
    }
    JumpFixup exit;
    QelEmitForwardJump(env, QEL_FALSE_JUMP, &exit);
    // The protected range begins behind the exit jump and covers the body alone, not the test.
    env->ranges[range].start = QelCurrentOffset(env);
    if (CompileScriptWord(interp, words[1], flags, env, &bodyDepth) != QEL_OK) {
        AddLineInfo(interp, "\n    (\"while\" body line %d)");
        CloseRange(env);
        return QEL_ERROR;
    }
    env->ranges[range].length = QelCurrentOffset(env) - env->ranges[range].start;
    // The value of the body is dropped on every turn; otherwise the stack would grow with the
    // number of turns.
    QelEmit1(env, OP_pop);
    int jumpBack = QelCurrentOffset(env);
    EmitJumpBack(env, testStart);
    // When the exit jump grows, the body and the backward jump move by 3 bytes but the test does
    // not. The range start moves, its length stays, and the backward jump has to reach 3 bytes
    // further.
    if (QelFixupForwardJump(env, &exit, QelCurrentOffset(env) - exit.codeOffset, 127)) {
        env->ranges[range].start += 3;
        RewriteJumpBack(env, jumpBack + 3);
    }
    // Recorded after the fixup and therefore final. A break and a false test meet here, so both
    // give the empty string as the result.
    env->ranges[range].breakTarget = QelCurrentOffset(env);
    QelEmitPush(env, EmptyLiteral(env));
    CloseRange(env);
    Finish(env, text, cmdEnd, std::max({testDepth, bodyDepth, 1}));
    return QEL_OK;
}

// The code runs start, test, body, next and back to the test, so the body is compiled before the
// next command although it follows it in the source. The body and the next command have a range
// each, because a continue in the body must go on to the next command.
int QelCompileForCmd(Qel_Interp *interp, const char *text, const char *end, int flags,
                     CompileEnv *env) {
    WordList words;
    const char *cmdEnd;
    if (SplitWords(interp, text, end, flags, &words, &cmdEnd) != QEL_OK) {
        return QEL_ERROR;
    }
    if (words.size() != 4) {
        return SetError(interp, "wrong # args: should be \"for start test next command\"");
    }
    if (!words[1].braced()) {
        return QEL_COMPILE_AS_CALL;
    }
    OpenRange(env);
    int bodyRange = QelCreateExceptRange(LOOP_EXCEPTION_RANGE, env);
    int nextRange = QelCreateExceptRange(LOOP_EXCEPTION_RANGE, env);
    int startDepth, testDepth, bodyDepth, nextDepth;
    // The common way out after a failure: adds the context line, with a line number if wanted, and
    // closes the range level opened above.
    auto fail = [interp, env](const char *info, bool withLine) {
        if (withLine) {
            AddLineInfo(interp, info);
        } else {
            Qel_AddErrorInfo(interp, info);
        }
        CloseRange(env);
        return QEL_ERROR;
    };

    if (CompileScriptWord(interp, words[0], flags, env, &startDepth) != QEL_OK) {
        return fail("\n    (\"for\" initial command)", false);
    }
    // The result of the start command is not used, and the test has to begin with the stack as it
    // was.
    QelEmit1(env, OP_pop);
    int testStart = QelCurrentOffset(env);
    if (CompileExprWord(interp, words[1], flags, env, &testDepth) != QEL_OK) {
        return fail("\n    (\"for\" test expression)", false);
    }
    JumpFixup exit;
    QelEmitForwardJump(env, QEL_FALSE_JUMP, &exit);

    ExceptionRange *r = &env->ranges[bodyRange];
    r->start = QelCurrentOffset(env);
    if (CompileScriptWord(interp, words[3], flags, env, &bodyDepth) != QEL_OK) {
        return fail("\n    (\"for\" body line %d)", true);
    }
    // Looked up again by index, because the body may have added ranges of its own and a pointer
    // into the array is not kept across that.
    r = &env->ranges[bodyRange];
    r->length = QelCurrentOffset(env) - r->start;
    QelEmit1(env, OP_pop);
    // A continue in the body lands on the next command and so does not skip the step of the loop.
    r->continueTarget = QelCurrentOffset(env);

    env->ranges[nextRange].start = QelCurrentOffset(env);
    if (CompileScriptWord(interp, words[2], flags, env, &nextDepth) != QEL_OK) {
        return fail("\n    (\"for\" loop-end command)", false);
    }
    env->ranges[nextRange].length = QelCurrentOffset(env) - env->ranges[nextRange].start;
    QelEmit1(env, OP_pop);

    int jumpBack = QelCurrentOffset(env);
    EmitJumpBack(env, testStart);
    // Everything between the exit jump and this point moves by 3 when the jump grows: both range
    // starts, the continue target and the backward jump. The test before the jump stays where it
    // is.
    if (QelFixupForwardJump(env, &exit, QelCurrentOffset(env) - exit.codeOffset, 127)) {
        env->ranges[bodyRange].start += 3;
        env->ranges[bodyRange].continueTarget += 3;
        env->ranges[nextRange].start += 3;
        RewriteJumpBack(env, jumpBack + 3);
    }
    env->ranges[bodyRange].breakTarget = QelCurrentOffset(env);
    // A break in the next command ends the loop at the same place as one in the body.
    env->ranges[nextRange].breakTarget = QelCurrentOffset(env);
    QelEmitPush(env, EmptyLiteral(env));
    CloseRange(env);
    Finish(env, text, cmdEnd, std::max({startDepth, testDepth, bodyDepth, nextDepth, 1}));
    return QEL_OK;
}

/* ------------------------------------------------------------------------
 * foreach.
 */

namespace {

/* The names of one variable list, split from its literal text. */
struct VarListNames {
    int count = 0;
    // A single block that Qel_Free releases; null as long as the list has not been split.
    char **names = nullptr; /* from Qel_SplitList */
};

}  // namespace

// Values of the lists are computed once and kept in unnamed local slots. A ForeachInfo record
// tells the foreach instructions which slots hold the lists, the loop counter and the variables.
// The loop around the body is built like that of while.
int QelCompileForeachCmd(Qel_Interp *interp, const char *text, const char *end, int flags,
                         CompileEnv *env) {
    // The loop variables and the unnamed temporaries need slots, which exist only in a procedure.
    if (env->proc == nullptr) {
        return QEL_COMPILE_AS_CALL;
    }
    WordList words;
    const char *cmdEnd;
    if (SplitWords(interp, text, end, flags, &words, &cmdEnd) != QEL_OK) {
        return QEL_ERROR;
    }
    int n = words.size();
    // One or more pairs of variable list and value list, plus the body, make an odd number of
    // words of at least 3.
    if (n < 3 || (n % 2) == 0) {
        return SetError(interp, "wrong # args: should be \"foreach varList list ?varList list "
                                "...? command\"");
    }
    int numLists = (n - 1) / 2;

    /* Every variable list must be literal and hold only simple names. */
    auto *lists = reinterpret_cast<VarListNames *>(
        Qel_Alloc(static_cast<unsigned>(numLists * sizeof(VarListNames))));
    // All entries are emptied first, so that freeLists can run after a failure at any list.
    for (int i = 0; i < numLists; ++i) {
        lists[i] = VarListNames{};
    }
    auto freeLists = [lists, numLists] {
        for (int i = 0; i < numLists; ++i) {
            if (lists[i].names != nullptr) {
                Qel_Free(reinterpret_cast<char *>(lists[i].names));
            }
        }
        Qel_Free(reinterpret_cast<char *>(lists));
    };
    int result = QEL_OK;
    for (int i = 0; i < numLists && result == QEL_OK; ++i) {
        const Word &w = words[2 * i];
        if (!w.braced() && NeedsSubstitution(w.textStart(), w.textEnd())) {
            result = QEL_COMPILE_AS_CALL;
            break;
        }
        if (!WholeWord(interp, w)) {
            result = QEL_ERROR;
            break;
        }
        // Qel_SplitList takes a string ending in a zero byte, which a word inside the script text
        // does not have. The split names do not depend on the copy, so it is freed at once.
        char *copy = QelStrNDup(w.textStart(), w.textLength());
        int count;
        char **names;
        result = Qel_SplitList(interp, copy, &count, &names);
        Qel_Free(copy);
        if (result != QEL_OK) {
            break;
        }
        // Stored before the names are checked, so that freeLists also releases them when one is
        // refused.
        lists[i].count = count;
        lists[i].names = names;
        if (count == 0) {
            /* An empty list would never end the loop: let the command report it. */
            result = QEL_COMPILE_AS_CALL;
        }
        for (int j = 0; j < count && result == QEL_OK; ++j) {
            if (!IsSimpleVarName(names[j], static_cast<int>(std::strlen(names[j])))) {
                result = QEL_COMPILE_AS_CALL;
            }
        }
    }
    if (result != QEL_OK) {
        freeLists();
        return result;
    }

    OpenRange(env);
    int range = QelCreateExceptRange(LOOP_EXCEPTION_RANGE, env);
    Proc *proc = env->proc;
    // The record already contains room for one list pointer, hence numLists - 1 further ones.
    size_t infoSize = sizeof(ForeachInfo) + static_cast<size_t>(numLists - 1) * sizeof(void *);
    auto *info = reinterpret_cast<ForeachInfo *>(Qel_Alloc(static_cast<unsigned>(infoSize)));
    info->numLists = numLists;
    // The temporaries are created one after another, before any named variable, so that list i is
    // found in slot firstValueTemp + i. Creating another slot in between would break this.
    info->firstValueTemp = QelLocalIndex(env, nullptr, 0, true, 0, proc);
    for (int i = 1; i < numLists; ++i) {
        QelLocalIndex(env, nullptr, 0, true, 0, proc);
    }
    info->loopCtTemp = QelLocalIndex(env, nullptr, 0, true, 0, proc);
    for (int i = 0; i < numLists; ++i) {
        int count = lists[i].count;
        // The count is at least 1 here, because an empty variable list was turned away above.
        size_t size = sizeof(ForeachVarList) + static_cast<size_t>(count - 1) * sizeof(int);
        auto *vars = reinterpret_cast<ForeachVarList *>(Qel_Alloc(static_cast<unsigned>(size)));
        vars->numVars = count;
        for (int j = 0; j < count; ++j) {
            const char *name = lists[i].names[j];
            vars->varIndexes[j] = QelLocalIndex(env, name, static_cast<int>(std::strlen(name)),
                                                true, VAR_SCALAR, proc);
        }
        info->varLists[i] = vars;
    }
    freeLists();
    // From here on the record belongs to the compile environment and is not freed in this
    // function, not even when a later step fails.
    int aux = QelCreateAuxData(info, &qelForeachInfoType, env);

    int maxDepth = 1, depth;
    for (int i = 0; i < numLists; ++i) {
        // Each value is stored in its temporary and popped before the next is computed, so the
        // depths are not added up.
        if (PushWord(interp, words[2 * i + 1], flags, env, &depth) != QEL_OK) {
            CloseRange(env);
            return QEL_ERROR;
        }
        maxDepth = std::max(maxDepth, depth);
        QelEmitSized(env, OP_storeScalar1, OP_storeScalar4, info->firstValueTemp + i);
        QelEmit1(env, OP_pop);
    }
    QelEmitInt4(env, OP_foreach_start4, aux);
    // The step follows the one-time start instruction. The backward jump and continue both return
    // to it, so the lists are not set up again.
    int stepAt = QelCurrentOffset(env);
    env->ranges[range].continueTarget = stepAt;
    QelEmitInt4(env, OP_foreach_step4, aux);
    JumpFixup exit;
    // The step leaves a truth value that tells whether another turn follows; false leads to the
    // exit.
    QelEmitForwardJump(env, QEL_FALSE_JUMP, &exit);
    env->ranges[range].start = QelCurrentOffset(env);
    if (CompileScriptWord(interp, words[n - 1], flags, env, &depth) != QEL_OK) {
        AddLineInfo(interp, "\n    (\"foreach\" body line %d)");
        CloseRange(env);
        return QEL_ERROR;
    }
    maxDepth = std::max(maxDepth, depth);
    env->ranges[range].length = QelCurrentOffset(env) - env->ranges[range].start;
    QelEmit1(env, OP_pop);
    int jumpBack = QelCurrentOffset(env);
    EmitJumpBack(env, stepAt);
    // The step instruction precedes the exit jump and keeps its offset. The body and the backward
    // jump move.
    if (QelFixupForwardJump(env, &exit, QelCurrentOffset(env) - exit.codeOffset, 127)) {
        env->ranges[range].start += 3;
        RewriteJumpBack(env, jumpBack + 3);
    }
    env->ranges[range].breakTarget = QelCurrentOffset(env);
    QelEmitPush(env, EmptyLiteral(env));
    CloseRange(env);
    Finish(env, text, cmdEnd, maxDepth);
    return QEL_OK;
}

/* ------------------------------------------------------------------------
 * catch, break and continue.
 */

int QelCompileCatchCmd(Qel_Interp *interp, const char *text, const char *end, int flags,
                       CompileEnv *env) {
    WordList words;
    const char *cmdEnd;
    if (SplitWords(interp, text, end, flags, &words, &cmdEnd) != QEL_OK) {
        return QEL_ERROR;
    }
    int n = words.size();
    if (n != 1 && n != 2) {
        return SetError(interp, "wrong # args: should be \"catch command ?varName?\"");
    }
    // Stays at -1 when no variable is named, and the code that stores the result is then left out
    // on both paths.
    int slot = -1;
    if (n == 2) {
        const Word &w = words[1];
        // The variable is set through a slot, so outside a procedure the command procedure has to
        // do it.
        if (env->proc == nullptr || w.quoted()) {
            return QEL_COMPILE_AS_CALL;
        }
        if (!WholeWord(interp, w)) {
            return QEL_ERROR;
        }
        if (!w.braced() && NeedsSubstitution(w.start, w.end)) {
            return QEL_COMPILE_AS_CALL;
        }
        if (!IsSimpleVarName(w.textStart(), w.textLength())) {
            return QEL_COMPILE_AS_CALL;
        }
        slot = QelLocalIndex(env, w.textStart(), w.textLength(), true, VAR_SCALAR, env->proc);
    }

    OpenRange(env);
    int range = QelCreateExceptRange(CATCH_EXCEPTION_RANGE, env);
    QelEmitInt4(env, OP_beginCatch4, range);
    // The range starts behind beginCatch4 and ends before the store of the result, so it guards
    // the body alone.
    env->ranges[range].start = QelCurrentOffset(env);
    int depth;
    if (CompileScriptWord(interp, words[0], flags, env, &depth) != QEL_OK) {
        AddLineInfo(interp, "\n    (\"catch\" body line %d)");
        CloseRange(env);
        return QEL_ERROR;
    }
    env->ranges[range].length = QelCurrentOffset(env) - env->ranges[range].start;
    if (slot >= 0) {
        // The store leaves the value on the stack, and the pop after it removes that value whether
        // or not it was stored.
        QelEmitSized(env, OP_storeScalar1, OP_storeScalar4, slot);
    }
    QelEmit1(env, OP_pop);
    // A body that completes normally gives the return code 0 as the value of the command.
    QelEmitPush(env, QelIntLiteralIndex("0", 1, env));
    JumpFixup toEnd;
    QelEmitForwardJump(env, QEL_UNCONDITIONAL_JUMP, &toEnd);
    // An error in the body continues here. The error path also stores the result if a variable was
    // named, and then pushes the return code where the normal path pushed 0.
    env->ranges[range].catchTarget = QelCurrentOffset(env);
    if (slot >= 0) {
        QelEmit1(env, OP_pushResult);
        QelEmitSized(env, OP_storeScalar1, OP_storeScalar4, slot);
        QelEmit1(env, OP_pop);
    }
    QelEmit1(env, OP_pushReturnCode);
    int distance = QelCurrentOffset(env) - toEnd.codeOffset;
    // The jump passes over a few instructions at most, so it cannot outgrow the short form. Growth
    // would also have made the catch target wrong.
    if (QelFixupForwardJump(env, &toEnd, distance, 127)) {
        panic("QelCompileCatchCmd: bad jump distance %d\n", distance);
    }
    // Both paths join before this instruction, so the catch is ended exactly once whichever of
    // them ran.
    QelEmit1(env, OP_endCatch);
    CloseRange(env);
    Finish(env, text, cmdEnd, std::max(depth, 1));
    return QEL_OK;
}

namespace {

// A loop control command takes no arguments and becomes a single instruction. Its target is not
// part of it; the loop's exception range holds the break and continue targets.
int CompileLoopControl(Qel_Interp *interp, const char *text, const char *end, int flags,
                       CompileEnv *env, int op, const char *usage) {
    WordList words;
    const char *cmdEnd;
    if (SplitWords(interp, text, end, flags, &words, &cmdEnd) != QEL_OK) {
        return QEL_ERROR;
    }
    if (words.size() != 0) {
        return SetError(interp, usage);
    }
    QelEmit1(env, op);
    // The instruction pushes nothing, so no stack is asked for.
    Finish(env, text, cmdEnd, 0);
    return QEL_OK;
}

}  // namespace

int QelCompileBreakCmd(Qel_Interp *interp, const char *text, const char *end, int flags,
                       CompileEnv *env) {
    return CompileLoopControl(interp, text, end, flags, env, OP_break,
                              "wrong # args: should be \"break\"");
}

int QelCompileContinueCmd(Qel_Interp *interp, const char *text, const char *end, int flags,
                          CompileEnv *env) {
    return CompileLoopControl(interp, text, end, flags, env, OP_continue,
                              "wrong # args: should be \"continue\"");
}

/* ------------------------------------------------------------------------
 * expr.
 */

int QelCompileExprCmd(Qel_Interp *interp, const char *text, const char *end, int flags,
                      CompileEnv *env) {
    WordList words;
    const char *cmdEnd;
    if (SplitWords(interp, text, end, flags, &words, &cmdEnd) != QEL_OK) {
        return QEL_ERROR;
    }
    int n = words.size();
    if (n == 0) {
        return SetError(interp, "wrong # args: should be \"expr arg ?arg ...?\"");
    }
    if (n == 1 && words[0].braced()) {
        if (!WholeWord(interp, words[0])) {
            return QEL_ERROR;
        }
        int result = QelCompileExpr(interp, words[0].start + 1, words[0].end - 1, flags, env);
        if (result == QEL_OK) {
            // Sets consumed for the whole command, since QelCompileExpr was given only the text
            // between the braces; the stack need it recorded is kept.
            Finish(env, text, cmdEnd, env->maxStack);
        }
        return result;
    }

    /* The words' texts joined with single spaces, for the compiled form. */
    Qel_DString joined;
    Qel_DStringInit(&joined);
    for (int i = 0; i < n; ++i) {
        if (i > 0) {
            Qel_DStringAppend(&joined, " ", 1);
        }
        // The delimiters are left out, as they would be once the words are substituted, so expr 1
        // "+" 2 is tried as 1 + 2.
        Qel_DStringAppend(&joined, words[i].textStart(), words[i].textLength());
    }
    const char *jt = Qel_DStringValue(&joined);
    const char *je = jt + Qel_DStringLength(&joined);
    JumpFixup skip;
    int range = -1;
    int fastDepth = 0;
    // Stricter than the test in CompileExprWord: here a '$' also rules out the compiled form.
    if (!ContainsByte(jt, je, '$') && !ContainsByte(jt, je, '[') && !ContainsByte(jt, je, '\\')) {
        CompileExprFastPath(interp, jt, je, flags, env, &skip, &range, &fastDepth);
    }
    Qel_DStringFree(&joined);

    /* The substituted form: the words and single spaces, joined. */
    int space = -1;
    int maxDepth = 0;
    for (int i = 0; i < n; ++i) {
        int depth;
        if (i > 0) {
            // The literal for the space is looked up once, when the first separator is needed, and
            // its index is reused.
            if (space < 0) {
                space = QelObjIndexForString(" ", 1, true, false, env);
            }
            QelEmitPush(env, space);
        }
        // Word i lies on top of i words and i spaces, thus 2 * i values. In expr 1 + 2 the last
        // word has 4 values below it and needs a depth of 5.
        int below = i == 0 ? 0 : 2 * i;
        if (PushWord(interp, words[i], flags, env, &depth) != QEL_OK) {
            return QEL_ERROR;
        }
        maxDepth = std::max(maxDepth, below + depth);
    }
    // n words and n - 1 spaces are 2n - 1 parts. A single word is one part and needs no concat1.
    EmitConcat(env, 2 * n - 1);
    QelEmit1(env, OP_exprStk);
    FinishExprFastPath(env, &skip, range);
    // One of the two forms has the stack at a time, so the larger need is enough.
    Finish(env, text, cmdEnd, std::max(fastDepth, maxDepth));
    return QEL_OK;
}

/* ------------------------------------------------------------------------
 * Run-time error context of inline code.
 *
 * Invoked by name, a loop or a condition runs its bodies through
 * Qel_EvalObj and its tests through the expression functions, and the
 * context lines of an error ("(\"for\" body line 2)", "invoked from
 * within ...") accrue as the error returns through them.  Compiled inline,
 * the same bodies are part of one bytecode, so the engine calls this after
 * an error to add the lines the invoked form would have added: it walks
 * out from the failing command through the commands whose braced words
 * enclose it, up to the catch range that handles the error.
 */

namespace {

/* The command location map of a bytecode, decoded. */
class CmdMap {
  public:
    // Four parallel byte streams are read in step, one entry of each per command. Up to 32
    // commands are held in the object itself and more on the heap.
    explicit CmdMap(ByteCode *code) : count_(code->commandCount) {
        locs_ = count_ <= kLocal ? local_
                                 : reinterpret_cast<CmdLocation *>(Qel_Alloc(
                                       static_cast<unsigned>(count_ * sizeof(CmdLocation))));
        const unsigned char *cd = code->codeDeltas, *cl = code->codeLengths;
        const unsigned char *sd = code->sourceDeltas, *sl = code->sourceLengths;
        int codeOffset = 0, srcOffset = 0;
        for (int i = 0; i < count_; ++i) {
            int d;
            cd = Decode(cd, &d, false);
            codeOffset += d;
            // Source deltas are signed because code order can differ from source order: a for loop
            // compiles its body before the next command that precedes it in the text.
            sd = Decode(sd, &d, true);
            srcOffset += d;
            locs_[i].codeOffset = codeOffset;
            locs_[i].srcOffset = srcOffset;
            // The lengths are plain values, not differences from the previous command.
            cl = Decode(cl, &locs_[i].numCodeBytes, false);
            sl = Decode(sl, &locs_[i].numSrcBytes, false);
        }
    }
    ~CmdMap() {
        if (locs_ != local_) {
            Qel_Free(reinterpret_cast<char *>(locs_));
        }
    }
    CmdMap(const CmdMap &) = delete;
    CmdMap &operator=(const CmdMap &) = delete;

    int size() const { return count_; }
    const CmdLocation &operator[](int i) const { return locs_[i]; }

    /* The command whose code holds pc and starts closest before it. */
    int Innermost(int pc) const {
        int best = -1, bestDist = INT32_MAX;
        for (int i = 0; i < count_; ++i) {
            const CmdLocation &c = locs_[i];
            // With an outer command at 0 of length 40, an inner one at 10 of length 8 and pc at
            // 12, the distances are 12 and 2, so the inner one is chosen. At equal distance the
            // later entry of the map wins.
            if (c.codeOffset <= pc && pc < c.codeOffset + c.numCodeBytes &&
                pc - c.codeOffset <= bestDist) {
                best = i;
                bestDist = pc - c.codeOffset;
            }
        }
        return best;
    }

    /* The smallest command whose source encloses command i's and whose
     * code holds pc. */
    int Enclosing(int i, int pc) const {
        const CmdLocation &in = locs_[i];
        int best = -1;
        for (int j = 0; j < count_; ++j) {
            const CmdLocation &c = locs_[j];
            // Skips the command itself, commands whose code does not hold pc, and commands whose
            // source does not cover command i's from its first byte to its last.
            if (j == i || c.codeOffset > pc || pc >= c.codeOffset + c.numCodeBytes ||
                c.srcOffset > in.srcOffset ||
                c.srcOffset + c.numSrcBytes < in.srcOffset + in.numSrcBytes) {
                continue;
            }
            if (best < 0 || c.numSrcBytes < locs_[best].numSrcBytes) {
                best = j;
            }
        }
        return best;
    }

  private:
    static const unsigned char *Decode(const unsigned char *p, int *out, bool isSigned) {
        // The byte 0xFF announces a four-byte value. It cannot stand for a value itself, so 255,
        // or -1 in a signed stream, has to come in the long form.
        if (*p == 0xFF) {
            *out = QelReadInt4(p + 1);
            return p + 5;
        }
        *out = isSigned ? static_cast<signed char>(*p) : *p;
        return p + 1;
    }

    static constexpr int kLocal = 32;
    CmdLocation local_[kLocal];
    CmdLocation *locs_;
    int count_;
};

/* How an inline command holds the command inside it. */
enum class Link { Subst, Expr, Body };

struct LinkInfo {
    // The default says that the inner command belongs to a substitution. Classify returns it
    // whenever it cannot place the text in a braced word it knows.
    Link kind = Link::Subst;
    const char *unitStart = nullptr; /* text of the braced word */
    const char *context = nullptr;   /* context line format, or null */
};

/* Whether word `which` of an if command is a condition (else a body). */
bool IfWordIsCondition(const WordList &words, int which) {
    int n = words.size();
    // Walks the clauses as QelCompileIfCmd does. In if {a} then {b} elseif {c} {d} the index i
    // stops at 0, 2, 3 and 4, so words 0 and 4 are conditions and words 2 and 5 are bodies.
    for (int i = 0;;) {
        if (i == which) {
            return true;
        }
        ++i; /* past the condition */
        if (i < n && words[i].TextIs("then")) {
            ++i;
        }
        if (i >= which) {
            return false; /* its body */
        }
        ++i; /* past the body */
        if (i < n && words[i].TextIs("elseif")) {
            ++i;
            continue;
        }
        return false; /* the else part */
    }
}

/*
 * Which braced word of the command at cmd (cmdLength bytes) holds the text
 * at inner, and what the invoked form does with that word.
 */
LinkInfo Classify(const char *cmd, int cmdLength, const char *inner) {
    LinkInfo info;
    const char *end = cmd + cmdLength;
    int semi = 0;
    const char *nameLast = QelWordEnd(cmd, end, false, &semi);
    if (nameLast >= end) {
        return info;
    }
    const char *name = cmd;
    int nameLength = static_cast<int>(nameLast + 1 - cmd);
    // A leading "::" is ignored, so ::while is recognized like while.
    if (nameLength > 2 && name[0] == ':' && name[1] == ':') {
        name += 2;
        nameLength -= 2;
    }
    std::string_view command(name, static_cast<size_t>(nameLength));
    WordList words;
    const char *cmdEnd;
    // No interpreter is passed, so that a failure here cannot replace the error being explained.
    if (SplitWords(nullptr, nameLast + 1, end, 0, &words, &cmdEnd) != QEL_OK) {
        return info;
    }
    int n = words.size();
    int which = -1;
    for (int i = 0; i < n; ++i) {
        // The comparison is strict on the left, because an inner command starts after the opening
        // brace.
        if (words[i].start < inner && inner < words[i].end) {
            which = i;
            break;
        }
    }
    if (which < 0 || !words[which].braced()) {
        return info; /* a substitution in an ordinary word */
    }
    // Set ahead of the tests below; the last branch clears it again for a command that is not
    // compiled inline.
    info.unitStart = words[which].textStart();
    if (command == "for" && n == 4) {
        static constexpr const char *kFor[] = {"\n    (\"for\" initial command)", nullptr,
                                               "\n    (\"for\" loop-end command)",
                                               "\n    (\"for\" body line %d)"};
        // Word 1 is the test. The other three words are scripts, and the table supplies the
        // context line for each position.
        info.kind = which == 1 ? Link::Expr : Link::Body;
        info.context = kFor[which];
    } else if (command == "while" && n == 2) {
        info.kind = which == 0 ? Link::Expr : Link::Body;
        info.context = which == 1 ? "\n    (\"while\" body line %d)" : nullptr;
    } else if (command == "foreach" && n >= 3) {
        if (which == n - 1) {
            info.kind = Link::Body;
            info.context = "\n    (\"foreach\" body line %d)";
        }
    } else if (command == "catch") {
        // The body of catch counts as a script but adds no context line.
        info.kind = which == 0 ? Link::Body : Link::Subst;
    } else if (command == "expr") {
        info.kind = Link::Expr;
    } else if (command == "if") {
        bool isCondition = IfWordIsCondition(words, which);
        // For if the context stays null, so the walk adds no line of its own for the clause.
        info.kind = isCondition ? Link::Expr : Link::Body;
    } else {
        info.unitStart = nullptr;
    }
    return info;
}

int LinesBefore(const char *from, const char *to) {
    // Lines are counted from 1: the same line gives 1, and two newlines in between give 3.
    int line = 1;
    for (const char *p = from; p < to; ++p) {
        if (*p == '\n') {
            ++line;
        }
    }
    return line;
}

/* Where the evaluation unit of command i starts: its innermost enclosing
 * braced body or expression word, else the whole source. */
const char *UnitStart(const CmdMap &map, ByteCode *code, int i, int pc) {
    const char *src = code->sourceText;
    // Walks outwards past commands that hold i only through a substitution, since these do not
    // start a new evaluation unit.
    for (int e = map.Enclosing(i, pc); e >= 0; e = map.Enclosing(e, pc)) {
        LinkInfo link = Classify(src + map[e].srcOffset, map[e].numSrcBytes,
                                 src + map[i].srcOffset);
        if (link.kind != Link::Subst) {
            return link.unitStart;
        }
    }
    return src;
}

}  // namespace

void QelAddInlineErrorInfo(Qel_Interp *interp, const unsigned char *pc, ByteCode *code,
                           const ExceptionRange *handler, bool loggedHere) {
    // With fewer than two commands nothing can enclose the failing one.
    if (code->commandCount < 2) {
        return;
    }
    Interp *iPtr = AsInterp(interp);
    CmdMap map(code);
    int offset = static_cast<int>(pc - code->code);
    int cur = map.Innermost(offset);
    if (cur < 0) {
        return;
    }
    const char *src = code->sourceText;
    if (loggedHere) {
        // The line is counted from the start of the failing command's own body, as if that body
        // had been evaluated separately.
        iPtr->errLine = LinesBefore(UnitStart(map, code, cur, offset), src + map[cur].srcOffset);
    }
    // cur follows one step behind e, so each turn looks at a command and at the one directly
    // inside it. The step also happens on continue.
    for (int e = map.Enclosing(cur, offset); e >= 0; cur = e, e = map.Enclosing(e, offset)) {
        const CmdLocation &c = map[e];
        // A command not wholly inside the handler's range contains the handler, as catch itself
        // does. With a range from 20 to 50, a command from 15 to 60 ends the walk. Without a
        // handler the walk goes on to the outermost command.
        if (handler != nullptr && !(c.codeOffset >= handler->start &&
                                    c.codeOffset + c.numCodeBytes <=
                                        handler->start + handler->length)) {
            break; /* the error is caught inside this command */
        }
        LinkInfo link = Classify(src + c.srcOffset, c.numSrcBytes, src + map[cur].srcOffset);
        if (link.kind != Link::Body) {
            /* A substitution fails before the command runs; an expression
             * leaves the error marked as logged, so that the caller of the
             * invoked command adds nothing either. */
            continue;
        }
        if (link.context != nullptr) {
            char msg[64];
            // errLine is the line of the inner command within the body of this one. The contexts
            // without %d ignore the extra argument.
            std::snprintf(msg, sizeof msg, link.context, iPtr->errLine);
            Qel_AddErrorInfo(interp, msg);
        }
        /* The engine around the invoked command logs it. */
        int length = c.numSrcBytes;
        const char *ellipsis = "";
        // At most 150 bytes of the command are quoted, followed by dots when it was cut.
        if (length > 150) {
            length = 150;
            ellipsis = "...";
        }
        Qel_DString ds;
        Qel_DStringInit(&ds);
        Qel_DStringAppend(&ds, "\n    invoked from within\n\"", -1);
        Qel_DStringAppend(&ds, src + c.srcOffset, length);
        Qel_DStringAppend(&ds, ellipsis, -1);
        Qel_DStringAppend(&ds, "\"", 1);
        Qel_AddObjErrorInfo(interp, Qel_DStringValue(&ds), Qel_DStringLength(&ds));
        Qel_DStringFree(&ds);
        // Prepares the next turn, whose context line needs the position of this command within the
        // unit around it. After the last turn the value stays in errLine for the caller.
        iPtr->errLine = LinesBefore(UnitStart(map, code, e, offset), src + c.srcOffset);
    }
}
