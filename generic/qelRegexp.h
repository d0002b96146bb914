/*
 * qelRegexp.h --
 *
 *	The compiled form of a regular expression: the header with the match
 *	positions and the search hints, and the layout of the node program
 *	that the compiler emits and the matcher walks.  Also the walker that
 *	measures Japanese characters in a pattern, a replacement text or a
 *	subject, so that no byte inside a multi-byte character is taken for
 *	syntax or folded as a letter.
 */

#ifndef QEL_REGEXP_H
#define QEL_REGEXP_H

#include "qelInt.h"

#include <cstdint>

/* Whole match plus parenthesised subexpressions 1-19. */
#define QEL_NSUBEXP 20

/*
 * Node opcodes.  OPEN n and CLOSE n are REG_OPEN + n and REG_CLOSE + n for
 * n = 1..19.
 */
enum RegOp : unsigned char {
    REG_END = 0,      /* End of the program: the match succeeded. */
    REG_BOL = 1,      /* "^": only at the start of the text. */
    REG_EOL = 2,      /* "$": only at the terminating NUL. */
    REG_ANY = 3,      /* ".": any byte but NUL. */
    REG_ANYOF = 4,    /* A set of bytes. */
    REG_ANYBUT = 5,   /* The complement of a set of bytes. */
    REG_BRANCH = 6,   /* One alternative; its first node follows. */
    REG_BACK = 7,     /* Loop back; next points backwards. */
    REG_EXACTLY = 8,  /* A literal. */
    REG_NOTHING = 9,  /* Matches the empty text. */
    REG_STAR = 10,    /* The simple node that follows, 0 or more times. */
    REG_PLUS = 11,    /* The simple node that follows, 1 or more times. */
    REG_OPEN = 20,
    REG_CLOSE = 40,
};

/* First byte of every program, checked before a program is run. */
constexpr unsigned char kRegMagic = 0234;

/*
 * Program layout.  Every node starts with its opcode and a 16-bit offset
 * to the next node (high byte first; 0 means none; BACK points
 * backwards).  Then, by opcode:
 *   BRANCH, STAR, PLUS  a 16-bit choice number (the matcher's slot for
 *                       remembering failures), then the operand node;
 *   EXACTLY             a 16-bit length, the literal and a NUL;
 *   ANYOF, ANYBUT       a 16-bit index into the set table, whose 32-byte
 *                       bitmaps already hold the complement for ANYBUT
 *                       and never hold NUL;
 *   the others          nothing.
 */
inline int RegHeaderSize(int op) {
    return (op == REG_BRANCH || op == REG_STAR || op == REG_PLUS) ? 5 : 3;
}
inline int RegWord(const unsigned char *p) { return (p[0] << 8) | p[1]; }

inline const unsigned char *RegNext(const unsigned char *node) {
    int offset = RegWord(node + 1);
    if (offset == 0) {
        return nullptr;
    }
    return node[0] == REG_BACK ? node - offset : node + offset;
}
inline const unsigned char *RegOperand(const unsigned char *node) {
    return node + RegHeaderSize(node[0]);
}
inline int RegChoice(const unsigned char *node) { return RegWord(node + 3); }
inline int RegLiteralLength(const unsigned char *node) { return RegWord(node + 3); }
inline const char *RegLiteral(const unsigned char *node) {
    return reinterpret_cast<const char *>(node + 5);
}
inline bool RegInSet(const unsigned char *bitmap, unsigned char b) {
    return (bitmap[b >> 3] >> (b & 7)) & 1;
}

/*
 * A compiled pattern, allocated as one block: this header, the program and
 * the set table.  Free it with Qel_Free.
 */
struct Qel_RegExp_ {
    const char *start[QEL_NSUBEXP]; /* Match positions; null when not set. */
    const char *end[QEL_NSUBEXP];
    char firstChar;                 /* Byte every match starts with, or 0. */
    char anchored;                  /* The pattern begins with "^". */
    char scanMode;                  /* QelRegScanMode() it was parsed under. */
    const char *mustHave;           /* Literal every match contains, or null. */
    int mustLength;
    int programSize;                /* Bytes of program. */
    int choiceCount;                /* BRANCH, STAR and PLUS nodes. */
    const unsigned char *sets;      /* 32-byte bitmaps, after the program. */
    unsigned char program[1];
};

/*
 * The kanji switches that decide how a pattern is parsed; a cached
 * pattern parsed under other switches is not reused.
 */
inline char QelRegScanMode() {
    return static_cast<char>(globalDoKanjiScan ? (globalAssumeSjis ? 3 : 1) : 0);
}

inline const unsigned char *RegSet(const Qel_RegExp_ *re, const unsigned char *node) {
    return re->sets + 32 * RegWord(node + 3);
}

/*
 * Limits of the engine and the commands.  The matcher starts remembering
 * failed states after memoAfterSteps of choice-point work plus
 * memoStepsPerAttempt per search position, so that ordinary scans never
 * pay for it.  regsub refuses output longer than maxSubstituted bytes
 * (at most 0x3FFFFFFF, as dynamic strings grow by doubling an int).
 * Tests lower them.
 */
struct QelRegTuning {
    uint64_t memoAfterSteps;
    uint64_t memoStepsPerAttempt;
    size_t maxSubstituted;
};
QEL_INTERNAL extern QelRegTuning qelRegTuning;

/*
 * Measures the characters of a text under the kanji scanning rule, as the
 * other scanners do: a unit is what Qel_KanjiSkip steps over (a run of
 * Shift-JIS or EUC characters, or a JIS run with its shift sequences).
 */
class QelKanjiUnits {
  public:
    explicit QelKanjiUnits(const char *end) : end_(end) {}

    /* Bytes of the unit at p (p < end): 1 for a single-byte character. */
    int Unit(const char *p) {
        code_ = QEL_ANY;
        if (!QelIsKanjiStart(static_cast<unsigned char>(*p))) {
            return 1;
        }
        int n = Qel_KanjiSkip(p, end_, &code_);
        return n > 0 ? n : 1;
    }

    /*
     * Offset of the last character within the unit of n bytes at p, the
     * unit last measured.  A JIS run counts as one character.
     */
    int LastChar(const char *p, int n) const {
        if (n <= 1 || (code_ != QEL_SJIS && code_ != QEL_EUC)) {
            return 0;
        }
        int i = 0, last = 0;
        while (i < n) {
            last = i;
            auto b = static_cast<unsigned char>(p[i]);
            int step = (code_ == QEL_EUC && b == 0x8F) ? 3 : 2;
            if (code_ == QEL_SJIS && !((b >= 0x81 && b <= 0x9F) || b >= 0xE0)) {
                step = 1;
            }
            i += step < n - i ? step : n - i;
        }
        return last;
    }

  private:
    const char *end_;
    int code_ = QEL_ANY;
};

#endif /* QEL_REGEXP_H */
