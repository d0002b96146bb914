/*
 * qelExpr.cc --
 *
 *	The expression compiler: a lexer and a recursive-descent parser that
 *	turn the infix expression language (integers, doubles and strings,
 *	variable and command substitution, math functions) into instructions
 *	of the same compile environment the script compiler uses.  The
 *	logical operators and ?: are compiled to jumps, so that an operand
 *	that is not needed is never evaluated.  Also the evaluation entry
 *	points Qel_ExprObj and its text and typed forms.
 *
 *	The parser recurses once per nesting level of the expression; the
 *	levels count against the compile environment's nesting limit, so no
 *	expression can exhaust the C stack.
 */

#include "qelExpr.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// Lex sets these kinds and the parser compares them only for equality, so their order carries no
// meaning. OpenBracket, Dollar and Quote mark just the first character of something that Primary
// hands on to the script compiler. Plus and Minus serve both as prefix and as infix operators; the
// position decides, since Unary looks at them before an operand and Binary after one.
enum class Tok {
    Literal,
    FuncName,
    OpenBracket,
    OpenParen,
    CloseParen,
    Dollar,
    Quote,
    Comma,
    End,
    Invalid,
    /* Operators. */
    Mult,
    Divide,
    Mod,
    Plus,
    Minus,
    LeftShift,
    RightShift,
    Less,
    Greater,
    Leq,
    Geq,
    Equal,
    Neq,
    BitAnd,
    BitXor,
    BitOr,
    And,
    Or,
    Question,
    Colon,
    Not,
    BitNot,
};

// The one token of lookahead. start points into the expression text itself, which has no NUL after
// the token.
struct Token {
    Tok kind;
    const char *start;
    // Outside the lexer only FunctionCall reads this, for the name. A braced literal keeps the
    // initial 1, so it is no general measure of the token's extent.
    int length;
    int literal; /* literal index of a Literal token */
};

/* What the compiler learnt about a subexpression. */
struct ExprInfo {
    // The most operand stack slots the subexpression needs at any moment, its own result included.
    // A binary operator takes max(left, right + 1), as the left value lies below while the right
    // one is computed.
    int maxStack = 0;
    // While false, whoever finishes the subexpression emits OP_tryCvtToNumeric, so that a bare
    // operand still becomes a number where it can.
    bool hasOperators = false; /* an operator was applied at its top */
    // Parentheses keep this flag because Primary passes the same ExprInfo on to Conditional;
    // applying an operator clears it. It ends up in the environment as exprOnlyVarRef.
    bool onlyVarRef = false;   /* a lone (or parenthesised) variable reference */
    bool isCompare = false;    /* its top operator is a comparison */
};

/* The binary operators from bitwise or (lowest) to multiplicative. */
struct BinaryOp {
    Tok token;
    Opcode op;
};
// One precedence level. Entries beyond count are zero-initialised, and zero is Tok::Literal, so a
// search must stop at count or it would take a literal for an operator.
struct BinaryLevel {
    BinaryOp ops[4];
    int count;
    bool comparison;
};
// The index is the precedence: Binary(level) takes its operands from level + 1, so later rows bind
// tighter. In 1 + 2 * 3 the level of + asks the next row for its right operand and gets 2 * 3
// whole. A new operator needs its token produced by Lex as well as an entry here.
constexpr BinaryLevel kBinaryLevels[] = {
    {{{Tok::BitOr, OP_bitor}}, 1, false},
    {{{Tok::BitXor, OP_bitxor}}, 1, false},
    {{{Tok::BitAnd, OP_bitand}}, 1, false},
    {{{Tok::Equal, OP_eq}, {Tok::Neq, OP_neq}}, 2, true},
    {{{Tok::Less, OP_lt}, {Tok::Greater, OP_gt}, {Tok::Leq, OP_le}, {Tok::Geq, OP_ge}}, 4, true},
    {{{Tok::LeftShift, OP_lshift}, {Tok::RightShift, OP_rshift}}, 2, false},
    {{{Tok::Plus, OP_add}, {Tok::Minus, OP_sub}}, 2, false},
    {{{Tok::Mult, OP_mult}, {Tok::Divide, OP_div}, {Tok::Mod, OP_mod}}, 3, false},
};
constexpr int kNumBinaryLevels = sizeof kBinaryLevels / sizeof kBinaryLevels[0];

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Plain ASCII ranges: a byte of 0x80 or more fails both tests whether char is signed or not, so
// the bytes of multi-byte characters never become part of a name.
inline bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Each grammar method starts with tok_ on the first token of its construct and returns, on
// success, with tok_ on the first token after it. Code is emitted while parsing, operands before
// their operator, and an error leaves partly emitted code in the environment for the caller to
// discard.
class ExprCompiler {
  public:
    // The bracket flag is taken out because an expression ends at end_, not at a close-bracket.
    // Primary puts it back for a nested command only.
    ExprCompiler(Qel_Interp *interp, const char *text, const char *end, int flags,
                 CompileEnv *env)
        : interp_(interp), env_(env), text_(text), end_(end), pos_(text),
          flags_(flags & ~QEL_BRACKET_TERM) {}

    int Compile(ExprInfo *info) {
        if (Lex() != QEL_OK || Conditional(info) != QEL_OK) {
            return QEL_ERROR;
        }
        // The grammar stops at the first token it cannot use, so leftovers such as the second
        // number in "1 2" are noticed only here.
        if (tok_.kind != Tok::End) {
            return SyntaxError();
        }
        return QEL_OK;
    }

  private:
    int Lex();
    int LexNumber();
    int LexBraces();
    int Conditional(ExprInfo *info);
    int LogicalOr(ExprInfo *info);
    int LogicalAnd(ExprInfo *info);
    int Binary(int level, ExprInfo *info);
    int Unary(ExprInfo *info);
    int Primary(ExprInfo *info);
    int FunctionCall(ExprInfo *info);
    int ShortCircuit(ExprInfo *info, bool isOr);

    // Replaces the result with a message quoting the whole expression, not just the offending
    // token. The text goes through a DString because it is bounded by end_ and Qel_AppendResult
    // needs a terminated string.
    int SyntaxError() {
        Qel_ResetResult(interp_);
        Qel_AppendResult(interp_, "syntax error in expression \"", nullptr);
        Qel_DString ds;
        Qel_DStringInit(&ds);
        Qel_DStringAppend(&ds, text_, static_cast<int>(end_ - text_));
        Qel_AppendResult(interp_, Qel_DStringValue(&ds), "\"", nullptr);
        Qel_DStringFree(&ds);
        return QEL_ERROR;
    }

    int Error(const char *message) {
        Qel_ResetResult(interp_);
        Qel_AppendResult(interp_, message, nullptr);
        return QEL_ERROR;
    }

    /* One more level of nesting; false (with the error set) when too deep. */
    bool Enter() {
        // The counter lives in the environment, so expressions and the commands nested in them add
        // up. Parentheses, function arguments, the arms of ?: and prefix operators each take a
        // level; a flat chain such as a + b + c does not. The message spells out the limit, so a
        // change of kMaxCompileNesting has to change the text too.
        if (++env_->nesting > kMaxCompileNesting) {
            Error("expression nested too deeply: nesting is deeper than 1000 levels");
            return false;
        }
        return true;
    }
    void Leave() { env_->nesting--; }

    // Steps over one multi-byte character and records its encoding in the environment when the
    // skip settled it. It moves at least one byte, so the loop in LexBraces cannot stall.
    void StepKanji() {
        int code = QEL_ANY;
        int n = Qel_KanjiSkip(pos_, end_, &code);
        if (code != QEL_ANY && code >= 0) {
            env_->pendingKanjiCode = code;
        }
        pos_ += n > 0 ? n : 1;
    }

    Qel_Interp *interp_;
    CompileEnv *env_;
    const char *text_;
    const char *end_;
    // Where the next Lex starts. For a bracket, dollar or quote token it still stands on that
    // character, and Primary must move it past the compiled part before lexing on.
    const char *pos_;
    int flags_;
    Token tok_{Tok::End, nullptr, 0, -1};
};

/* ------------------------------------------------------------------------
 * The lexer.
 */

int ExprCompiler::Lex() {
    while (pos_ < end_) {
        if (QelIsSpace(static_cast<unsigned char>(*pos_))) {
            // Blanks and backslash-newlines may alternate freely before a token, hence the loop
            // over both.
            ++pos_;
        } else if (*pos_ == '\\' && pos_ + 1 < end_ && pos_[1] == '\n') {
            pos_ += 2;
        } else {
            break;
        }
    }
    tok_.start = pos_;
    tok_.length = 1;
    tok_.literal = -1;
    if (pos_ >= end_) {
        tok_.kind = Tok::End;
        tok_.length = 0;
        return QEL_OK;
    }

    char c = *pos_;
    // LexNumber moves pos_ only when it accepts a number, so after a refusal the same character
    // can go on to the switch and the name scan. That is how a function name beginning with n gets
    // through.
    if (IsDigit(c) || c == '.' || c == 'N' || c == 'n') {
        int code = LexNumber();
        if (code != QEL_OK || tok_.kind == Tok::Literal) {
            return code;
        }
    }

    // NUL stands in for the character after the last one, so a "<" that ends the text becomes Less
    // without a read past end_.
    char next = pos_ + 1 < end_ ? pos_[1] : '\0';
    auto one = [this](Tok kind) {
        tok_.kind = kind;
        pos_ += 1;
        return QEL_OK;
    };
    auto two = [this](Tok kind) {
        tok_.kind = kind;
        tok_.length = 2;
        pos_ += 2;
        return QEL_OK;
    };
    switch (c) {
    case '{': return LexBraces();
    // pos_ stays put for this token and the next two: what follows is script syntax, which this
    // lexer cannot split.
    case '[': tok_.kind = Tok::OpenBracket; return QEL_OK; /* Primary compiles it */
    case '$': tok_.kind = Tok::Dollar; return QEL_OK;
    case '"': tok_.kind = Tok::Quote; return QEL_OK;
    case '(': return one(Tok::OpenParen);
    case ')': return one(Tok::CloseParen);
    case ',': return one(Tok::Comma);
    case '*': return one(Tok::Mult);
    case '/': return one(Tok::Divide);
    case '%': return one(Tok::Mod);
    case '+': return one(Tok::Plus);
    case '-': return one(Tok::Minus);
    case '?': return one(Tok::Question);
    case ':': return one(Tok::Colon);
    case '^': return one(Tok::BitXor);
    case '~': return one(Tok::BitNot);
    case '<':
        // The longer operators are tried first; otherwise "<<" would come out as two Less tokens.
        // A single "=" has no meaning and becomes Invalid.
        return next == '<' ? two(Tok::LeftShift) : next == '=' ? two(Tok::Leq) : one(Tok::Less);
    case '>':
        return next == '>' ? two(Tok::RightShift) : next == '=' ? two(Tok::Geq)
                                                                 : one(Tok::Greater);
    case '=': return next == '=' ? two(Tok::Equal) : one(Tok::Invalid);
    case '!': return next == '=' ? two(Tok::Neq) : one(Tok::Not);
    case '&': return next == '&' ? two(Tok::And) : one(Tok::BitAnd);
    case '|': return next == '|' ? two(Tok::Or) : one(Tok::BitOr);
    default: break;
    }
    if (IsLetter(c)) {
        // Takes names such as atan2 as one token. Whether a parenthesis follows is checked in
        // FunctionCall, so a bare word ends as a syntax error there.
        const char *p = pos_ + 1;
        while (p < end_ && (IsLetter(*p) || IsDigit(*p) || *p == '_')) {
            ++p;
        }
        tok_.kind = Tok::FuncName;
        tok_.length = static_cast<int>(p - pos_);
        pos_ = p;
        return QEL_OK;
    }
    tok_.kind = Tok::Invalid;
    // Skips a whole character unit, so that a multi-byte character is not cut in half. No grammar
    // method accepts Invalid, which turns it into a syntax error.
    pos_ += QelUnitLength(pos_, end_);
    return QEL_OK;
}

/*
 * A number: an integer (decimal, octal or hex, read as an unsigned 32-bit
 * value) when it looks like one, else a double.  The token is copied out
 * first, since the expression text need not end in a NUL.  Leaves the
 * token kind alone when no number starts here.
 */
int ExprCompiler::LexNumber() {
    const char *p = pos_;
    // The run is deliberately generous: signs are taken in for exponents such as 1e-5. For "12+x"
    // all four characters are copied, but the conversion stops after 12 and only those two are
    // consumed, leaving "+" for the next Lex.
    while (p < end_ && (IsDigit(*p) || IsLetter(*p) || *p == '.' || *p == '+' || *p == '-')) {
        ++p;
    }
    int runLength = static_cast<int>(p - pos_);
    char local[80];
    char *copy = runLength < static_cast<int>(sizeof local)
                     ? local
                     : Qel_Alloc(static_cast<unsigned>(runLength) + 1);
    std::memcpy(copy, pos_, static_cast<size_t>(runLength));
    copy[runLength] = '\0';
    // From here on failures are kept in result instead of returned at once, so that a copy on the
    // heap is freed at the end in every case.
    int result = QEL_OK;

    /* Looks like an integer: digits not followed by '.', 'e' or 'E'. */
    const char *q = copy;
    while (IsDigit(*q)) {
        ++q;
    }
    if (q != copy && *q != '.' && *q != 'e' && *q != 'E') {
        errno = 0;
        char *stop;
        // Base 0 lets the prefix choose: 0x1F is 31 and 010 is 8. In "08" the conversion stops
        // after the 0, the 8 becomes a second literal, and the expression fails as a syntax error.
        unsigned long n = std::strtoul(copy, &stop, 0);
        // Both tests are needed: where long has 64 bits, 4294967296 converts without ERANGE and
        // only the comparison catches it.
        if (errno == ERANGE || n > 0xFFFFFFFFUL) {
            const char *msg = "integer value too large to represent";
            Error(msg);
            Qel_SetErrorCode(interp_, "ARITH", "IOVERFLOW", msg, nullptr);
            result = QEL_ERROR;
        } else {
            char canonical[16];
            // The bits are reread as signed, so 4294967295 becomes -1. The literal is looked up by
            // its decimal form, so 0x10 and 16 both ask for "16".
            int length = QelFormatInt(canonical, static_cast<int32_t>(static_cast<uint32_t>(n)));
            tok_.kind = Tok::Literal;
            tok_.length = static_cast<int>(stop - copy);
            tok_.literal = QelIntLiteralIndex(canonical, length, env_);
            pos_ += tok_.length;
        }
    } else {
        // Reached for forms like 1.5, .5 and 1e3, and also for a run that is no number at all;
        // then nothing is changed and the token stays undecided.
        double d;
        const char *stop;
        int err = 0;
        if (QelParseDouble(copy, &d, &stop, &err) && stop != copy) {
            if (err != 0) {
                // QelExprFloatError is passed only the value, so the kind of failure has to be in
                // errno before the call.
                errno = err;
                QelExprFloatError(interp_, d);
                result = QEL_ERROR;
            } else {
                tok_.kind = Tok::Literal;
                tok_.length = static_cast<int>(stop - copy);
                // The literal keeps the spelling of the source, so 1.50 remains "1.50" as a
                // string. This has to read the text before pos_ moves on.
                tok_.literal = QelObjIndexForString(pos_, tok_.length, true, false, env_);
                Qel_Obj *literal = env_->literals[tok_.literal];
                // The literal may be one already in use that has an internal form of its own; only
                // an untyped one is given the double, which spares a later parse.
                if (literal->type == nullptr) {
                    literal->rep.asDouble = d;
                    literal->type = &qelDoubleType;
                }
                pos_ += tok_.length;
            }
        }
    }
    if (copy != local) {
        Qel_Free(copy);
    }
    return result;
}

/* A braced literal: the text up to the matching brace, taken as it is
 * except that backslash-newlines and the blanks after them become one
 * space. */
int ExprCompiler::LexBraces() {
    const char *start = ++pos_;
    // Counts open braces, the first included. For {a{b}c} it goes 1, 2, 1, 0, and the scan stops
    // at the brace that brings it to 0.
    int depth = 1;
    bool hasBackslashNewline = false;
    while (pos_ < end_) {
        unsigned char c = static_cast<unsigned char>(*pos_);
        // Multi-byte characters are stepped over before the other tests, since a later byte of one
        // may have the value of a brace or backslash.
        if (QelIsKanjiStart(c)) {
            StepKanji();
            continue;
        }
        if (c == '\\') {
            if (pos_ + 1 < end_ && pos_[1] == '\n') {
                hasBackslashNewline = true;
            }
            char ch;
            int isPlain, count;
            // The whole backslash sequence is skipped, so an escaped brace does not change the
            // depth.
            Qel_KanjiBackslash(pos_, end_, &ch, &isPlain, &count);
            pos_ += count > 0 ? count : 1;
            continue;
        }
        if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            break;
        }
        ++pos_;
    }
    if (pos_ >= end_) {
        return Error("missing close-brace");
    }
    const char *stop = pos_++;
    int length = static_cast<int>(stop - start);
    tok_.kind = Tok::Literal;
    // Without a continuation line the literal is exactly the source text and needs no copy.
    if (!hasBackslashNewline) {
        tok_.literal = QelObjIndexForString(start, length, true, false, env_);
        return QEL_OK;
    }
    // The length of the source is enough: each step below writes at most as many bytes as it
    // reads, and a backslash-newline with its blanks shrinks to one space.
    char *copy = Qel_Alloc(static_cast<unsigned>(length) + 1);
    char *d = copy;
    for (const char *s = start; s < stop;) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (QelIsKanjiStart(c)) {
            int n = QelUnitLength(s, stop);
            std::memcpy(d, s, static_cast<size_t>(n));
            d += n;
            s += n;
        } else if (c == '\\' && s + 1 < stop && s[1] == '\n') {
            s += 2;
            // Only spaces and tabs are swallowed. An "a", a backslash-newline, three spaces and a
            // "b" give "a b"; a further newline would stay.
            while (s < stop && (*s == ' ' || *s == '\t')) {
                ++s;
            }
            *d++ = ' ';
        } else if (c == '\\') {
            char ch;
            int isPlain, count;
            Qel_KanjiBackslash(s, stop, &ch, &isPlain, &count);
            // Other backslash sequences are copied unchanged and as a unit. In a double backslash
            // before a newline the second backslash is thus not mistaken for the start of a
            // continuation.
            count = count > 0 ? count : 1;
            std::memcpy(d, s, static_cast<size_t>(count));
            d += count;
            s += count;
        } else {
            *d++ = *s++;
        }
    }
    *d = '\0';
    int n = static_cast<int>(d - copy);
    // For an empty result the buffer is freed here. Otherwise the last true argument hands it over
    // to the literal table, so it must not be freed or used afterwards.
    if (n == 0) {
        Qel_Free(copy);
        tok_.literal = QelObjIndexForString("", 0, true, false, env_);
    } else {
        tok_.literal = QelObjIndexForString(copy, n, true, true, env_);
    }
    return QEL_OK;
}

/* ------------------------------------------------------------------------
 * The grammar, lowest precedence first.
 */

int ExprCompiler::Conditional(ExprInfo *info) {
    // Every parenthesis, function argument and arm of ?: comes back through here, which makes this
    // the main place where depth is counted.
    if (!Enter()) {
        return QEL_ERROR;
    }
    int result = LogicalOr(info);
    if (result == QEL_OK && tok_.kind == Tok::Question) {
        result = Lex();
        JumpFixup ifFalse, toEnd;
        ExprInfo x, y;
        if (result == QEL_OK) {
            // The false jump takes the condition off the stack, so both arms start at the same
            // depth and the stack need is the largest of the three parts, not their sum.
            QelEmitForwardJump(env_, QEL_FALSE_JUMP, &ifFalse);
            result = Conditional(&x);
        }
        if (result == QEL_OK) {
            // Each arm converts its own bare operand, because hasOperators is set for the whole
            // conditional below and no caller will add the conversion later.
            if (!x.hasOperators) {
                QelEmit1(env_, OP_tryCvtToNumeric);
            }
            if (tok_.kind != Tok::Colon) {
                result = SyntaxError();
            } else {
                result = Lex();
            }
        }
        if (result == QEL_OK) {
            QelEmitForwardJump(env_, QEL_UNCONDITIONAL_JUMP, &toEnd);
            int elseStart = QelCurrentOffset(env_);
            // Recursing for the last arm makes the operator group to the right: a ? b : c ? d : e
            // reads as a ? b : (c ? d : e).
            result = Conditional(&y);
            if (result == QEL_OK) {
                if (!y.hasOperators) {
                    QelEmit1(env_, OP_tryCvtToNumeric);
                }
                // The later jump is settled first. If the else code is, say, 200 bytes long, the
                // distance exceeds 127, the jump is widened by 3 bytes and the else code moves up.
                // The false jump must then reach 3 bytes further, which is what the grew term
                // adds. In the opposite order it would land inside the widened jump.
                bool grew = QelFixupForwardJump(env_, &toEnd,
                                                QelCurrentOffset(env_) - toEnd.codeOffset, 127);
                QelFixupForwardJump(env_, &ifFalse,
                                    elseStart - ifFalse.codeOffset + (grew ? 3 : 0), 127);
                info->maxStack = std::max({info->maxStack, x.maxStack, y.maxStack});
                info->hasOperators = true;
                info->onlyVarRef = false;
                info->isCompare = false;
            }
        }
    }
    Leave();
    return result;
}

int ExprCompiler::LogicalOr(ExprInfo *info) {
    int result = LogicalAnd(info);
    // Without an operator x is passed on as it is; only an actual || or && forces it to 0 or 1.
    if (result != QEL_OK || tok_.kind != Tok::Or) {
        return result;
    }
    return ShortCircuit(info, true);
}

int ExprCompiler::LogicalAnd(ExprInfo *info) {
    int result = Binary(0, info);
    if (result != QEL_OK || tok_.kind != Tok::And) {
        return result;
    }
    return ShortCircuit(info, false);
}

/*
 * x || y || z (or the same with &&), x compiled already: x becomes 0 or 1;
 * then for each further operand the accumulated value is tested (on a
 * duplicate) and, when it decides the result, the rest is jumped over.
 */
int ExprCompiler::ShortCircuit(ExprInfo *info, bool isOr) {
    const Tok token = isOr ? Tok::Or : Tok::And;
    const int testOp = isOr ? OP_jumpTrue1 : OP_jumpFalse1;
    const char *const badJump = isOr ? "CompileLorExpr: bad jump distance %d\n"
                                     : "CompileLandExpr: bad jump distance %d\n";

    /* x to 0 or 1: test x, over a push of the value it is not. */
    int lit0 = QelIntLiteralIndex("0", 1, env_);
    int lit1 = QelIntLiteralIndex("1", 1, env_);
    // Positions are kept as offsets and the distances filled in afterwards, since the targets are
    // not known yet. For || the layout is: jump if true to the second push, push 0, jump past the
    // end, push 1. With two-byte pushes the distances come to 6 and 4.
    int testAt = QelCurrentOffset(env_);
    QelEmitInt1(env_, testOp, 0);
    QelEmitPush(env_, isOr ? lit0 : lit1);
    int jumpAt = QelCurrentOffset(env_);
    QelEmitInt1(env_, OP_jump1, 0);
    int otherAt = QelCurrentOffset(env_);
    QelEmitPush(env_, isOr ? lit1 : lit0);
    int after = QelCurrentOffset(env_);
    if (otherAt - testAt > 127) {
        panic(badJump, otherAt - testAt);
    }
    if (after - jumpAt > 127) {
        panic(badJump, after - jumpAt);
    }
    // The byte after the opcode holds the distance, counted from the start of the jump instruction
    // itself.
    env_->codeStart[testAt + 1] = static_cast<unsigned char>(otherAt - testAt);
    env_->codeStart[jumpAt + 1] = static_cast<unsigned char>(after - jumpAt);
    // Two slots are the least needed: the accumulated value and the duplicate made for each test.
    info->maxStack = std::max(info->maxStack, 2);

    JumpFixupArray fixups;
    QelInitJumpFixupArray(&fixups);
    int result = QEL_OK;
    while (tok_.kind == token) {
        result = Lex();
        if (result != QEL_OK) {
            break;
        }
        // The jump consumes the duplicate, so the accumulated 0 or 1 is still there as the result
        // when the rest is skipped. For 0 || 5 the duplicate 0 does not jump, 5 is pushed, and
        // OP_lor joins the two into 1.
        QelEmit1(env_, OP_dup);
        // The array must be enlarged before the address of the new entry is taken.
        if (fixups.next >= fixups.capacity) {
            QelExpandJumpFixupArray(&fixups);
        }
        QelEmitForwardJump(env_, isOr ? QEL_TRUE_JUMP : QEL_FALSE_JUMP,
                           &fixups.fixups[fixups.next++]);
        ExprInfo right;
        // The operand comes from the next tighter level, so this loop, not recursion, picks up
        // further operators of the same kind and a long chain adds no nesting.
        result = isOr ? LogicalAnd(&right) : Binary(0, &right);
        if (result != QEL_OK) {
            break;
        }
        QelEmit1(env_, isOr ? OP_lor : OP_land);
        info->maxStack = std::max(info->maxStack, right.maxStack + 1);
    }
    if (result == QEL_OK) {
        // Backwards, with the current offset read anew each time: widening a later jump moves the
        // end of the code, and the earlier jumps must be measured to that new end. Their own
        // offsets do not move, as they lie before it.
        for (int i = fixups.next - 1; i >= 0; --i) {
            JumpFixup *f = &fixups.fixups[i];
            QelFixupForwardJump(env_, f, QelCurrentOffset(env_) - f->codeOffset, 127);
        }
    }
    QelFreeJumpFixupArray(&fixups);
    info->hasOperators = true;
    info->onlyVarRef = false;
    info->isCompare = false;
    return result;
}

int ExprCompiler::Binary(int level, ExprInfo *info) {
    if (level >= kNumBinaryLevels) {
        return Unary(info);
    }
    // The left operand is compiled first, then the loop folds in one operator at a time, so 10 - 4
    // - 3 emits the first subtraction before it reads the 3 and groups to the left.
    int result = Binary(level + 1, info);
    const BinaryLevel &ops = kBinaryLevels[level];
    while (result == QEL_OK) {
        int which = -1;
        for (int i = 0; i < ops.count; ++i) {
            if (tok_.kind == ops.ops[i].token) {
                which = i;
            }
        }
        if (which < 0) {
            break;
        }
        ExprInfo right;
        result = Lex();
        if (result == QEL_OK) {
            result = Binary(level + 1, &right);
        }
        if (result == QEL_OK) {
            QelEmit1(env_, ops.ops[which].op);
            info->maxStack = std::max(info->maxStack, right.maxStack + 1);
            info->hasOperators = true;
            info->onlyVarRef = false;
            // The operator applied last is the top one, so a < b + 1 counts as a comparison while
            // (a < b) + 1 does not.
            info->isCompare = ops.comparison;
        }
    }
    return result;
}

int ExprCompiler::Unary(ExprInfo *info) {
    Opcode op;
    switch (tok_.kind) {
    case Tok::Plus: op = OP_uplus; break;
    case Tok::Minus: op = OP_uminus; break;
    case Tok::Not: op = OP_not; break;
    case Tok::BitNot: op = OP_bitnot; break;
    default: return Primary(info);
    }
    // Prefix operators recurse directly into Unary, so a long row such as !!!!x has to be counted
    // here.
    if (!Enter()) {
        return QEL_ERROR;
    }
    int result = Lex();
    if (result == QEL_OK) {
        result = Unary(info);
    }
    if (result == QEL_OK) {
        // Emitted after the operand, so the operator nearest to the operand runs first: -~x
        // complements, then negates.
        QelEmit1(env_, op);
        info->hasOperators = true;
        info->onlyVarRef = false;
        info->isCompare = false;
    }
    Leave();
    return result;
}

int ExprCompiler::Primary(ExprInfo *info) {
    // The nested compilers are run with pushSimple set to 1 and also work on this environment, so
    // the caller's setting is put back right after each of them, before the result is looked at.
    int savedPushSimple = env_->pushSimple;
    int result = QEL_OK;
    switch (tok_.kind) {
    case Tok::Literal:
        QelEmitPush(env_, tok_.literal);
        info->maxStack = 1;
        break;
    case Tok::Dollar:
        env_->pushSimple = 1;
        result = QelCompileDollarVar(interp_, tok_.start, end_, flags_, env_);
        env_->pushSimple = savedPushSimple;
        if (result != QEL_OK) {
            return result;
        }
        // consumed counts from the address passed in, which here is the dollar sign itself; for
        // quotes and brackets it is the character after the opening one.
        pos_ = tok_.start + env_->consumed;
        info->maxStack = env_->maxStack;
        info->onlyVarRef = true;
        break;
    case Tok::Quote:
        env_->pushSimple = 1;
        result = QelCompileQuotes(interp_, tok_.start + 1, end_, '"', flags_, env_);
        env_->pushSimple = savedPushSimple;
        if (result != QEL_OK) {
            return result;
        }
        // Lexing resumes directly here, so the count has to include the closing quote. For a
        // nested command it does not include the bracket, which is checked and skipped below.
        pos_ = tok_.start + 1 + env_->consumed;
        info->maxStack = env_->maxStack;
        break;
    case Tok::OpenBracket: {
        env_->pushSimple = 1;
        result = QelCompileString(interp_, tok_.start + 1, end_, flags_ | QEL_BRACKET_TERM, env_);
        env_->pushSimple = savedPushSimple;
        if (result != QEL_OK) {
            return result;
        }
        const char *p = tok_.start + 1 + env_->consumed;
        // Running out of text is an ordinary user error. Stopping at another character would break
        // the agreement with the script compiler, hence the panic.
        if (p >= end_) {
            return Error("missing close-bracket");
        }
        if (*p != ']') {
            panic("CompilePrimaryExpr: unexpected termination char '%c' for nested command\n",
                  *p);
        }
        pos_ = p + 1;
        info->maxStack = env_->maxStack;
        break;
    }
    case Tok::OpenParen:
        result = Lex();
        if (result == QEL_OK) {
            // The same info is passed down, so what is known about the inner expression holds for
            // the parenthesised one too.
            result = Conditional(info);
        }
        if (result != QEL_OK) {
            return result;
        }
        if (tok_.kind != Tok::CloseParen) {
            return SyntaxError();
        }
        break;
    case Tok::FuncName:
        return FunctionCall(info);
    default:
        return SyntaxError();
    }
    // Steps past the operand's last token, for a parenthesis the closing one, so the callers find
    // an operator or terminator in tok_.
    return Lex();
}

int ExprCompiler::FunctionCall(ExprInfo *info) {
    char local[64];
    int length = tok_.length;
    // Names of up to 63 characters fit the local buffer. The copy supplies the NUL that the hash
    // lookup and the error message need.
    char *name = length < static_cast<int>(sizeof local)
                     ? local
                     : Qel_Alloc(static_cast<unsigned>(length) + 1);
    std::memcpy(name, tok_.start, static_cast<size_t>(length));
    name[length] = '\0';
    // This overwrites tok_, so the name and its length must have been saved by now.
    int result = Lex();
    if (result == QEL_OK && tok_.kind != Tok::OpenParen) {
        result = SyntaxError();
    }
    MathFunc *func = nullptr;
    if (result == QEL_OK) {
        Qel_HashEntry *e = Qel_FindHashEntry(&AsInterp(interp_)->mathFuncs, name);
        if (e == nullptr) {
            Qel_ResetResult(interp_);
            Qel_AppendResult(interp_, "unknown math function \"", name, "\"", nullptr);
            result = QEL_ERROR;
        } else {
            func = static_cast<MathFunc *>(Qel_GetHashValue(e));
        }
    }
    int base = 0;
    // A function that is not built in is found by name at run time, so its name is pushed below
    // the arguments. This has to be emitted before any argument is compiled.
    if (result == QEL_OK && func->builtinIndex < 0) {
        QelEmitPush(env_, QelObjIndexForString(name, length, true, false, env_));
        base = 1;
    }
    if (name != local) {
        Qel_Free(name);
    }
    if (result != QEL_OK) {
        return result;
    }
    // Even a call without arguments needs one slot for its result.
    info->maxStack = std::max(base, 1);

    result = Lex();
    int args = 0;
    while (result == QEL_OK && tok_.kind != Tok::CloseParen) {
        // Can only fire for a function that takes no arguments; for the others a surplus argument
        // is already caught at the comma before it.
        if (args == func->argCount) {
            return Error("too many arguments for math function");
        }
        ExprInfo arg;
        result = Conditional(&arg);
        if (result != QEL_OK) {
            return result;
        }
        // The name and the finished arguments lie below the one being computed. For the second
        // argument of a function called by name, itself needing 2 slots, that is 1 + 1 + 2 = 4.
        info->maxStack = std::max(info->maxStack, base + args + arg.maxStack);
        ++args;
        if (tok_.kind == Tok::Comma) {
            if (args == func->argCount) {
                return Error("too many arguments for math function");
            }
            result = Lex();
            if (result == QEL_OK && tok_.kind == Tok::CloseParen) {
                return SyntaxError(); /* a comma needs an argument after it */
            }
        } else if (tok_.kind != Tok::CloseParen) {
            return SyntaxError();
        }
    }
    if (result != QEL_OK) {
        return result;
    }
    if (args < func->argCount) {
        return Error("too few arguments for math function");
    }
    if (func->builtinIndex >= 0) {
        QelEmitInt1(env_, OP_callBuiltinFunc1, func->builtinIndex);
    } else {
        // The operand counts the pushed name as well: 3 for a function of two arguments.
        QelEmitInt1(env_, OP_callFunc1, func->argCount + 1);
    }
    return Lex();
}

/* Whether a value's cached expression bytecode may run in this interpreter. */
bool ExprCodeIsCurrent(Interp *iPtr, Qel_Obj *value) {
    ByteCode *code = ByteCodeOf(value);
    if (!(code->bcFlags & QEL_BYTECODE_EXPR)) {
        return false; /* compiled as a script */
    }
    if (code->interp == iPtr && code->epoch == iPtr->epoch) {
        return true;
    }
    if (code->bcFlags & QEL_BYTECODE_PRECOMPILED) {
        if (code->interp != iPtr) {
            panic("Qel_ExprObj: compiled expression jumped interps");
        }
        code->epoch = iPtr->epoch;
        return true;
    }
    return false;
}

/* The text forms: copies an error into the string result. */
int TextFormResult(Qel_Interp *interp, int code) {
    if (code != QEL_OK) {
        Qel_Obj *msg = Qel_GetObjResult(interp);
        // Held because setting the string result may drop the interpreter's own reference while
        // the message text is still being read.
        Qel_IncrRefCount(msg);
        Qel_SetResult(interp, Qel_GetStringFromObj(msg, nullptr), QEL_VOLATILE);
        QelDecrRefCount(msg);
    }
    return code;
}

/* Evaluates a text as an expression, the value held by the caller. */
int ExprText(Qel_Interp *interp, const char *text, Qel_Obj **resultOut) {
    Qel_Obj *value = Qel_NewStringObj(text, -1);
    Qel_IncrRefCount(value);
    int code = Qel_ExprObj(interp, value, resultOut);
    QelDecrRefCount(value);
    return code;
}

}  // namespace

// Compiles the text up to end into env, leaving one value on the stack and emitting no OP_done, so
// the code can also stand inside a larger piece. Besides the code it reports maxStack, consumed
// and the two expr flags through env.
int QelCompileExpr(Qel_Interp *interp, const char *text, const char *end, int flags,
                   CompileEnv *env) {
    Interp *iPtr = AsInterp(interp);
    // The function table is filled on the first expression compiled, before any FunctionCall can
    // look a name up.
    if (!(iPtr->statusFlags & EXPR_INITIALIZED)) {
        QelInitBuiltinMathFuncs(iPtr);
    }
    int savedPushSimple = env->pushSimple;
    ExprInfo info;
    ExprCompiler compiler(interp, text, end, flags, env);
    int result = compiler.Compile(&info);
    // A lone operand such as $x has had no operator to make it a number, so the conversion is
    // added here.
    if (result == QEL_OK && !info.hasOperators) {
        QelEmit1(env, OP_tryCvtToNumeric);
    }
    env->pushSimple = savedPushSimple;
    env->lastWordSimple = 0;
    // The whole text counts as consumed, as Compile accepts nothing less; it is set on failure
    // too.
    env->consumed = static_cast<int>(end - text);
    env->maxStack = info.maxStack;
    env->exprOnlyVarRef = result == QEL_OK && info.onlyVarRef;
    env->exprIsCompare = result == QEL_OK && info.isCompare;
    return result;
}

/* ------------------------------------------------------------------------
 * Evaluating expressions.
 */

int Qel_ExprObj(Qel_Interp *interp, Qel_Obj *value, Qel_Obj **resultOut) {
    Interp *iPtr = AsInterp(interp);
    // Outdated code or code compiled as a script is dropped first, so that the next test finds no
    // bytecode and compiles the text.
    if (value->type == &qelByteCodeType && !ExprCodeIsCurrent(iPtr, value)) {
        value->type->freeRep(value);
        value->type = nullptr;
    }
    if (value->type != &qelByteCodeType) {
        int length;
        const char *text = Qel_GetStringFromObj(value, &length);
        CompileEnv env;
        QelInitCompileEnv(interp, &env, text);
        int code = QelCompileExpr(interp, text, text + length, 0, &env);
        if (code != QEL_OK) {
            // Only a failed compilation releases the literals here; after success the bytecode
            // goes on using them and just the environment is freed.
            QelReleaseCompiledLiterals(&env);
            QelFreeCompileEnv(&env);
            return code;
        }
        QelEmit1(&env, OP_done);
        QelInitByteCodeObj(value, &env);
        // Without this mark ExprCodeIsCurrent would take the code for a script and compile again
        // on every evaluation.
        ByteCodeOf(value)->bcFlags |= QEL_BYTECODE_EXPR;
        QelFreeCompileEnv(&env);
        if (QelTraceCompileLevel() == 2) {
            QelPrintByteCodeObj(interp, value);
        }
    }

    /* The caller's result survives the evaluation. */
    Qel_Obj *savedObj = iPtr->resultObj;
    // The previous result may be held as an object or as text. The reference keeps the object
    // alive through the reset and the evaluation; text is saved as a copy.
    Qel_IncrRefCount(savedObj);
    char *savedText = nullptr;
    if (iPtr->resultText[0] != '\0') {
        savedText = QelStrDup(iPtr->resultText);
    }
    Qel_ResetResult(interp);

    ByteCode *code = ByteCodeOf(value);
    // The evaluation may change or release the value that owns the code. The extra reference keeps
    // the code until execution has ended, and whoever drops the last one cleans it up.
    code->refs++;
    int result = QelExecuteByteCode(interp, code);
    if (--code->refs <= 0) {
        QelCleanupByteCode(code);
    }
    if (result == QEL_OK) {
        *resultOut = Qel_GetObjResult(interp);
        // Taken before the old result is restored, which would otherwise let go of this object.
        Qel_IncrRefCount(*resultOut);
        if (savedText != nullptr) {
            // Ownership of the copy passes to the interpreter, so the pointer is cleared to keep
            // the cleanup below from freeing it a second time.
            Qel_SetResult(interp, savedText, QEL_DYNAMIC);
            savedText = nullptr;
        } else {
            Qel_SetObjResult(interp, savedObj);
        }
    }
    QelDecrRefCount(savedObj);
    if (savedText != nullptr) {
        Qel_Free(savedText);
    }
    return result;
}

namespace {

/* The value of a number result as a long (a double clamped to the int
 * range), a double or a truth value; false for a result of another type. */
bool NumberAsLong(const Qel_Obj *v, long *out) {
    if (v->type == &qelIntType) {
        *out = v->rep.asLong;
    } else if (v->type == &qelDoubleType) {
        // The range is tested before the cast, since casting an out-of-range double is undefined.
        // 3e9 gives 2147483647, and -2.7 is cut to -2.
        double d = v->rep.asDouble;
        *out = d >= -2147483648.0 && d < 2147483648.0 ? static_cast<long>(d)
                                                       : (d < 0 ? INT32_MIN : INT32_MAX);
    } else {
        return false;
    }
    return true;
}

bool NumberAsDouble(const Qel_Obj *v, double *out) {
    if (v->type == &qelIntType) {
        *out = v->rep.asLong;
    } else if (v->type == &qelDoubleType) {
        *out = v->rep.asDouble;
    } else {
        return false;
    }
    return true;
}

bool NumberAsTruth(const Qel_Obj *v, int *out) {
    if (v->type == &qelIntType) {
        *out = v->rep.asLong != 0;
    } else if (v->type == &qelDoubleType) {
        *out = v->rep.asDouble != 0.0;
    } else {
        return false;
    }
    return true;
}

/* Evaluates an expression value and converts its result with convert
 * (value -> completion code). */
template <typename Convert>
int ExprObjAs(Qel_Interp *interp, Qel_Obj *expr, Convert convert) {
    // Set only when the evaluation succeeds, so the early return has nothing to release. After
    // that the reference is dropped whether or not the conversion works.
    Qel_Obj *v;
    int code = Qel_ExprObj(interp, expr, &v);
    if (code != QEL_OK) {
        return code;
    }
    code = convert(v);
    QelDecrRefCount(v);
    return code;
}

/* The same for an expression text; an empty text gives 0. */
template <typename T, typename Convert>
int ExprTextAs(Qel_Interp *interp, const char *text, T *out, Convert convert) {
    // Only a truly empty text takes this way and leaves the interpreter's result untouched. A text
    // of blanks reaches the compiler and is a syntax error.
    if (*text == '\0') {
        *out = 0;
        return QEL_OK;
    }
    Qel_Obj *v;
    int code = ExprText(interp, text, &v);
    if (code == QEL_OK) {
        code = convert(v);
        QelDecrRefCount(v);
    }
    // Outside the success test, so a failed conversion has its message copied to the string result
    // just like a failed evaluation.
    return TextFormResult(interp, code);
}

int NotNumeric(Qel_Interp *interp) {
    Qel_ResetResult(interp);
    Qel_AppendResult(interp, "expression didn't have numeric value", nullptr);
    return QEL_ERROR;
}

}  // namespace

// The object forms fall back on the general conversion when the result is neither an int nor a
// double; the text forms for long and double report an error instead.
int Qel_ExprLongObj(Qel_Interp *interp, Qel_Obj *expr, long *out) {
    return ExprObjAs(interp, expr, [&](Qel_Obj *v) {
        return NumberAsLong(v, out) ? QEL_OK : Qel_GetLongFromObj(interp, v, out);
    });
}

int Qel_ExprDoubleObj(Qel_Interp *interp, Qel_Obj *expr, double *out) {
    return ExprObjAs(interp, expr, [&](Qel_Obj *v) {
        return NumberAsDouble(v, out) ? QEL_OK : Qel_GetDoubleFromObj(interp, v, out);
    });
}

int Qel_ExprBooleanObj(Qel_Interp *interp, Qel_Obj *expr, int *out) {
    return ExprObjAs(interp, expr, [&](Qel_Obj *v) {
        return NumberAsTruth(v, out) ? QEL_OK : Qel_GetBooleanFromObj(interp, v, out);
    });
}

int Qel_ExprLong(Qel_Interp *interp, const char *text, long *out) {
    return ExprTextAs(interp, text, out, [&](Qel_Obj *v) {
        return NumberAsLong(v, out) ? QEL_OK : NotNumeric(interp);
    });
}

int Qel_ExprDouble(Qel_Interp *interp, const char *text, double *out) {
    return ExprTextAs(interp, text, out, [&](Qel_Obj *v) {
        return NumberAsDouble(v, out) ? QEL_OK : NotNumeric(interp);
    });
}

// Unlike the long and double text forms, this one still tries a string result with
// Qel_GetBooleanFromObj before giving up.
int Qel_ExprBoolean(Qel_Interp *interp, const char *text, int *out) {
    return ExprTextAs(interp, text, out, [&](Qel_Obj *v) {
        return NumberAsTruth(v, out) ? QEL_OK : Qel_GetBooleanFromObj(interp, v, out);
    });
}

// Leaves the value of the expression as the interpreter's string result, so here, unlike in the
// typed forms, the previous result is replaced on success as well.
int Qel_ExprString(Qel_Interp *interp, const char *text) {
    if (*text == '\0') {
        Qel_SetResult(interp, const_cast<char *>("0"), QEL_STATIC);
        return QEL_OK;
    }
    Qel_Obj *v;
    int code = ExprText(interp, text, &v);
    if (code == QEL_OK) {
        char buf[QEL_DOUBLE_SPACE + 16];
        if (v->type == &qelIntType) {
            std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(v->rep.asLong));
            // Volatile because buf is gone when the function returns; the string case below needs
            // it too, since v is released right afterwards.
            Qel_SetResult(interp, buf, QEL_VOLATILE);
        } else if (v->type == &qelDoubleType) {
            Qel_PrintDouble(interp, v->rep.asDouble, buf);
            Qel_SetResult(interp, buf, QEL_VOLATILE);
        } else {
            Qel_SetResult(interp, Qel_GetStringFromObj(v, nullptr), QEL_VOLATILE);
        }
        QelDecrRefCount(v);
    }
    return TextFormResult(interp, code);
}
