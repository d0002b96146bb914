/*
 * qelRegexp.cc --
 *
 *	The regular-expression engine: a compiler from egrep-style patterns to
 *	a program of nodes, a matcher that runs the program over a text, the
 *	per-call error text, and the interpreter's cache of the five most
 *	recently used compiled patterns.
 *
 *	Matching is backtracking with the first alternative winning (not the
 *	longest match), as the commands promise.  The walk keeps its choice
 *	points on an explicit stack instead of the C stack, so the length of
 *	the text cannot overflow it.  Because the syntax has no
 *	back-references, whether the program matches from a given node at a
 *	given position never depends on how that state was reached; once a
 *	walk has done real backtracking, the matcher remembers the choice
 *	states (node, position) that failed and does not explore them again,
 *	which bounds patterns such as (x+x+)+y to polynomial time while giving
 *	exactly the same first match.  Repeats of a single byte also remember
 *	which of their counts failed, so a scan does not retry them from every
 *	start position.
 *
 *	The engine works on bytes; a Japanese character is a sequence of bytes
 *	to the matcher.  The compiler follows the kanji scanning rule: no byte
 *	inside a multi-byte character is read as syntax, and a "*", "+" or "?"
 *	after one applies to the whole character.
 */

#include "qelRegexp.h"

#include <cstring>

namespace {

/* Engine error texts. */
constexpr const char *kErrNullArgument = "NULL argument";
constexpr const char *kErrNullParameter = "NULL parameter";
constexpr const char *kErrTooBig = "regexp too big";
constexpr const char *kErrTooManyParens = "too many ()";
constexpr const char *kErrUnmatchedParens = "unmatched ()";
constexpr const char *kErrJunkOnEnd = "junk on end";
constexpr const char *kErrInvalidRange = "invalid [] range";
constexpr const char *kErrUnmatchedBrackets = "unmatched []";
constexpr const char *kErrInternalUrp = "internal urp";
constexpr const char *kErrFollowsNothing = "?+* follows nothing";
constexpr const char *kErrTrailingBackslash = "trailing \\";
constexpr const char *kErrInternalDisaster = "internal disaster";
constexpr const char *kErrEmptyOperand = "*+ operand could be empty";
constexpr const char *kErrNested = "nested *?+";
constexpr const char *kErrCorruptedProgram = "corrupted program";
constexpr const char *kErrCorruptedPointers = "corrupted pointers";
constexpr const char *kErrMemoryCorruption = "memory corruption";
constexpr const char *kErrInternalFoulup = "internal foulup";
constexpr const char *kErrOutOfSpace = "out of space";

/* The error text of the last failing engine call; null when none. */
const char *regError = nullptr;

/* ------------------------------------------------------------------------
 * The compiler.
 */

/* Programs larger than this, measured in the compact layout, are refused. */
constexpr int kMaxProgramSize = 32766;

/* Properties of a compiled element. */
constexpr int WORST = 0;     /* Can match the empty text. */
constexpr int HASWIDTH = 1;  /* Never matches the empty text. */
constexpr int SIMPLE = 2;    /* One byte, "." or a set: fit for STAR and PLUS. */
constexpr int SPSTART = 4;   /* Starts with "*" or "?". */

constexpr int kFail = -1;    /* Node result of a failed parse step. */
constexpr int kNone = 0;     /* No node (offset 0 is the magic byte). */

struct MetaTable {
    bool meta[256];
    constexpr MetaTable() : meta() {
        for (const char *c = "^$.[()|?+*\\"; *c != '\0'; ++c) {
            meta[static_cast<unsigned char>(*c)] = true;
        }
    }
};
constexpr MetaTable kMeta;

inline bool IsMult(char c) { return c == '*' || c == '+' || c == '?'; }

/*
 * Parses a pattern twice: once to check it and measure the program, once
 * to emit it into the block allocated in between.  While measuring, prog_
 * is null and the linking operations do nothing.
 *
 * Two sizes are kept: size_ is the size of this program; compactSize_ is
 * the size the same pattern has in the compact layout (3-byte nodes, sets as
 * NUL-terminated texts), on which the size limit is defined.
 */
class Compiler {
  public:
    Compiler(const char *pattern, const char *end)
        : pattern_(pattern), end_(end), units_(end) {}

    Qel_RegExp_ *Compile();
    const char *error() const { return error_; }

  private:
    void Start(unsigned char *prog, unsigned char *sets);
    int Reg(bool paren, int *flagp);
    int Branch(int *flagp);
    int Piece(int *flagp);
    int Atom(int *flagp);
    int Set(int *flagp);
    int Literal(const char *bytes, int length);
    int Node(int op);
    void Insert(int op, int operand);
    void Tail(int node, int target);
    void OpTail(int node, int target);
    int Fail(const char *message) {
        error_ = message;
        return kFail;
    }
    void Word(int at, int value) {
        prog_[at] = static_cast<unsigned char>(value >> 8);
        prog_[at + 1] = static_cast<unsigned char>(value);
    }
    const unsigned char *At(int node) const { return prog_ + node; }
    int Next(int node) const {
        const unsigned char *n = RegNext(At(node));
        return n == nullptr ? kNone : static_cast<int>(n - prog_);
    }

    const char *pattern_;
    const char *end_;
    QelKanjiUnits units_;
    const char *p_ = nullptr;   /* Parse position. */
    int npar_ = 1;              /* Next group number. */
    unsigned char *prog_ = nullptr;
    unsigned char *sets_ = nullptr;
    int64_t size_ = 0;      /* Wide: a huge pattern is measured before it is refused. */
    int64_t compactSize_ = 0;
    int choices_ = 0;
    int setCount_ = 0;
    int topFlags_ = 0;
    const char *error_ = nullptr;
};

void Compiler::Start(unsigned char *prog, unsigned char *sets) {
    p_ = pattern_;
    npar_ = 1;
    prog_ = prog;
    sets_ = sets;
    size_ = 1;
    compactSize_ = 1;
    choices_ = 0;
    setCount_ = 0;
    if (prog_ != nullptr) {
        prog_[0] = kRegMagic;
    }
}

Qel_RegExp_ *Compiler::Compile() {
    Start(nullptr, nullptr);
    if (Reg(false, &topFlags_) == kFail) {
        return nullptr;
    }
    if (compactSize_ > kMaxProgramSize) {
        Fail(kErrTooBig);
        return nullptr;
    }
    /* The compact limit keeps offsets and choice numbers within 16 bits. */
    if (size_ > 0xFFFF || choices_ > 0x3FFF) {
        Fail(kErrTooBig);
        return nullptr;
    }

    size_t setOffset = (offsetof(Qel_RegExp_, program) + size_ + 7) & ~size_t{7};
    size_t total = setOffset + 32 * static_cast<size_t>(setCount_);
    auto *re = reinterpret_cast<Qel_RegExp_ *>(Qel_Alloc(static_cast<unsigned>(total)));
    std::memset(re, 0, total);
    re->programSize = static_cast<int>(size_);
    re->scanMode = QelRegScanMode();
    re->choiceCount = choices_;
    auto *sets = reinterpret_cast<unsigned char *>(re) + setOffset;
    re->sets = sets;

    Start(re->program, sets);
    int flags;
    Reg(false, &flags);

    /* Search hints, from the program's single top-level alternative. */
    const unsigned char *scan = re->program + 1;
    const unsigned char *next = RegNext(scan);
    if (next != nullptr && next[0] == REG_END) {
        scan = RegOperand(scan);
        if (scan[0] == REG_EXACTLY) {
            re->firstChar = RegLiteral(scan)[0];
        } else if (scan[0] == REG_BOL) {
            re->anchored = 1;
        }
        if (flags & SPSTART) {
            /* The longest literal on the top-level path; the later one wins ties. */
            const char *longest = nullptr;
            int length = 0;
            for (int guard = re->programSize; scan != nullptr && guard > 0; scan = RegNext(scan), --guard) {
                if (scan[0] == REG_EXACTLY && RegLiteralLength(scan) >= length) {
                    longest = RegLiteral(scan);
                    length = RegLiteralLength(scan);
                }
            }
            re->mustHave = longest;
            re->mustLength = length;
        }
    }
    return re;
}

/*
 * An expression: branches separated by "|", inside a group when paren is
 * set.  Each branch is linked to the next, and the end of every branch to
 * the closing node.
 */
int Compiler::Reg(bool paren, int *flagp) {
    *flagp = HASWIDTH;
    int ret = kNone;
    int group = 0;
    if (paren) {
        if (npar_ >= QEL_NSUBEXP) {
            return Fail(kErrTooManyParens);
        }
        group = npar_++;
        ret = Node(REG_OPEN + group);
    }

    int flags;
    int br = Branch(&flags);
    if (br == kFail) {
        return kFail;
    }
    if (ret != kNone) {
        Tail(ret, br);
    } else {
        ret = br;
    }
    if (!(flags & HASWIDTH)) {
        *flagp &= ~HASWIDTH;
    }
    *flagp |= flags & SPSTART;
    int lastBranch = br;
    while (*p_ == '|') {
        ++p_;
        br = Branch(&flags);
        if (br == kFail) {
            return kFail;
        }
        Tail(lastBranch, br);
        lastBranch = br;
        if (!(flags & HASWIDTH)) {
            *flagp &= ~HASWIDTH;
        }
        *flagp |= flags & SPSTART;
    }

    int ender = Node(paren ? REG_CLOSE + group : REG_END);
    Tail(lastBranch, ender);
    if (prog_ != nullptr) {
        for (int b = ret; b != kNone; b = Next(b)) {
            OpTail(b, ender);
        }
    }

    if (paren) {
        if (*p_ != ')') {
            return Fail(kErrUnmatchedParens);
        }
        ++p_;
    } else if (*p_ != '\0') {
        return Fail(*p_ == ')' ? kErrUnmatchedParens : kErrJunkOnEnd);
    }
    return ret;
}

/* One alternative: a sequence of pieces (NOTHING when it is empty). */
int Compiler::Branch(int *flagp) {
    *flagp = WORST;
    int ret = Node(REG_BRANCH);
    int chain = kNone;
    while (*p_ != '\0' && *p_ != '|' && *p_ != ')') {
        int flags;
        int latest = Piece(&flags);
        if (latest == kFail) {
            return kFail;
        }
        *flagp |= flags & HASWIDTH;
        if (chain == kNone) {
            *flagp |= flags & SPSTART;
        } else {
            Tail(chain, latest);
        }
        chain = latest;
    }
    if (chain == kNone) {
        Node(REG_NOTHING);
    }
    return ret;
}

/*
 * An atom and its operator.  "*" and "+" on a simple atom become STAR and
 * PLUS nodes; on any other atom they become loops of BRANCH and BACK nodes,
 * and "?" becomes a BRANCH with an empty alternative:
 *   x*  BRANCH(x BACK->self) BRANCH(NOTHING) NOTHING
 *   x+  x BRANCH(BACK->x) BRANCH(NOTHING) NOTHING
 *   x?  BRANCH(x) BRANCH(NOTHING) NOTHING
 */
int Compiler::Piece(int *flagp) {
    int flags;
    int ret = Atom(&flags);
    if (ret == kFail) {
        return kFail;
    }
    char op = *p_;
    if (!IsMult(op)) {
        *flagp = flags;
        return ret;
    }
    if (!(flags & HASWIDTH) && op != '?') {
        return Fail(kErrEmptyOperand);
    }
    *flagp = op != '+' ? (WORST | SPSTART) : (WORST | HASWIDTH);

    if (op == '*' && (flags & SIMPLE)) {
        Insert(REG_STAR, ret);
    } else if (op == '*') {
        Insert(REG_BRANCH, ret);
        OpTail(ret, Node(REG_BACK));
        OpTail(ret, ret);
        Tail(ret, Node(REG_BRANCH));
        Tail(ret, Node(REG_NOTHING));
    } else if (op == '+' && (flags & SIMPLE)) {
        Insert(REG_PLUS, ret);
    } else if (op == '+') {
        int next = Node(REG_BRANCH);
        Tail(ret, next);
        Tail(Node(REG_BACK), ret);
        Tail(next, Node(REG_BRANCH));
        Tail(ret, Node(REG_NOTHING));
    } else {
        Insert(REG_BRANCH, ret);
        Tail(ret, Node(REG_BRANCH));
        int next = Node(REG_NOTHING);
        Tail(ret, next);
        OpTail(ret, next);
    }
    ++p_;
    if (IsMult(*p_)) {
        return Fail(kErrNested);
    }
    return ret;
}

int Compiler::Atom(int *flagp) {
    *flagp = WORST;
    int ret;
    switch (*p_) {
    case '^':
        ++p_;
        return Node(REG_BOL);
    case '$':
        ++p_;
        return Node(REG_EOL);
    case '.':
        ++p_;
        *flagp |= HASWIDTH | SIMPLE;
        return Node(REG_ANY);
    case '[':
        ++p_;
        return Set(flagp);
    case '(': {
        ++p_;
        int flags;
        ret = Reg(true, &flags);
        if (ret == kFail) {
            return kFail;
        }
        *flagp |= flags & (HASWIDTH | SPSTART);
        return ret;
    }
    case '\0':
    case '|':
    case ')':
        return Fail(kErrInternalUrp);
    case '?':
    case '+':
    case '*':
        return Fail(kErrFollowsNothing);
    case '\\': {
        ++p_;
        if (*p_ == '\0') {
            return Fail(kErrTrailingBackslash);
        }
        /* The escaped character is literal; a Japanese one is taken whole. */
        int n = units_.Unit(p_);
        *flagp |= HASWIDTH | (n == 1 ? SIMPLE : 0);
        ret = Literal(p_, n);
        p_ += n;
        return ret;
    }
    default:
        break;
    }

    /*
     * A run of literal characters.  When an operator follows a run of more
     * than one character, the last character is left for the operator.
     */
    const char *run = p_;
    const char *last = p_;
    while (*p_ != '\0' && !kMeta.meta[static_cast<unsigned char>(*p_)]) {
        int n = units_.Unit(p_);
        last = p_ + units_.LastChar(p_, n);
        p_ += n;
    }
    if (last != run && IsMult(*p_)) {
        p_ = last;
    }
    int length = static_cast<int>(p_ - run);
    if (length <= 0) {
        return Fail(kErrInternalDisaster);
    }
    *flagp |= HASWIDTH | (length == 1 ? SIMPLE : 0);
    return Literal(run, length);
}

/* A bracket expression, after its "[". */
int Compiler::Set(int *flagp) {
    bool complement = *p_ == '^';
    if (complement) {
        ++p_;
    }
    int ret = Node(complement ? REG_ANYBUT : REG_ANYOF);
    int index = setCount_++;
    unsigned char *bits = nullptr;
    if (prog_ != nullptr) {
        Word(static_cast<int>(size_), index);
        bits = sets_ + 32 * index;
    }
    size_ += 2;

    int64_t members = 0;
    auto add = [&](unsigned b) {
        ++members;
        if (bits != nullptr) {
            bits[b >> 3] |= static_cast<unsigned char>(1u << (b & 7));
        }
    };
    auto addUnit = [&]() {
        int n = units_.Unit(p_);
        for (int i = 0; i < n; ++i) {
            add(static_cast<unsigned char>(p_[i]));
        }
        p_ += n;
    };

    if (*p_ == ']' || *p_ == '-') {
        add(static_cast<unsigned char>(*p_++));
    }
    while (*p_ != '\0' && *p_ != ']') {
        if (*p_ != '-') {
            addUnit();
            continue;
        }
        ++p_;
        if (*p_ == ']' || *p_ == '\0') {
            add('-');
            continue;
        }
        /* A range: every byte after the one before "-" up to the end byte. */
        int from = static_cast<unsigned char>(p_[-2]) + 1;
        int to = static_cast<unsigned char>(*p_);
        if (from > to + 1) {
            return Fail(kErrInvalidRange);
        }
        for (; from <= to; ++from) {
            add(static_cast<unsigned>(from));
        }
        /* The rest of a multi-byte end character joins the set as it is. */
        int n = units_.Unit(p_);
        ++p_;
        for (int i = 1; i < n; ++i) {
            add(static_cast<unsigned char>(*p_++));
        }
    }
    if (*p_ != ']') {
        return Fail(kErrUnmatchedBrackets);
    }
    ++p_;
    compactSize_ += members + 1;

    if (bits != nullptr) {
        if (complement) {
            for (int i = 0; i < 32; ++i) {
                bits[i] = static_cast<unsigned char>(~bits[i]);
            }
        }
        bits[0] &= 0xFE; /* The terminating NUL is never matched. */
    }
    *flagp |= HASWIDTH | SIMPLE;
    return ret;
}

int Compiler::Literal(const char *bytes, int length) {
    int ret = Node(REG_EXACTLY);
    if (prog_ != nullptr) {
        Word(static_cast<int>(size_), length);
        std::memcpy(prog_ + size_ + 2, bytes, static_cast<size_t>(length));
        prog_[size_ + 2 + length] = '\0';
    }
    size_ += 2 + length + 1;
    compactSize_ += length + 1;
    return ret;
}

int Compiler::Node(int op) {
    int ret = static_cast<int>(size_);
    int header = RegHeaderSize(op);
    if (prog_ != nullptr) {
        prog_[ret] = static_cast<unsigned char>(op);
        Word(ret + 1, 0);
        if (header == 5) {
            Word(ret + 3, choices_);
        }
    }
    if (header == 5) {
        ++choices_;
    }
    size_ += header;
    compactSize_ += 3;
    return ret;
}

/* Puts a new node in front of the operand at offset operand. */
void Compiler::Insert(int op, int operand) {
    int header = RegHeaderSize(op);
    if (prog_ != nullptr) {
        std::memmove(prog_ + operand + header, prog_ + operand,
                     static_cast<size_t>(size_ - operand));
        prog_[operand] = static_cast<unsigned char>(op);
        Word(operand + 1, 0);
        if (header == 5) {
            Word(operand + 3, choices_);
        }
    }
    if (header == 5) {
        ++choices_;
    }
    size_ += header;
    compactSize_ += 3;
}

/* Sets the next link of the last node of the chain that starts at node. */
void Compiler::Tail(int node, int target) {
    if (prog_ == nullptr) {
        return;
    }
    int scan = node;
    for (int next = Next(scan); next != kNone; next = Next(scan)) {
        scan = next;
    }
    int offset = prog_[scan] == REG_BACK ? scan - target : target - scan;
    Word(scan + 1, offset);
}

/* Tail on the operand chain of a BRANCH; nothing for other nodes. */
void Compiler::OpTail(int node, int target) {
    if (prog_ == nullptr || prog_[node] != REG_BRANCH) {
        return;
    }
    Tail(node + RegHeaderSize(REG_BRANCH), target);
}

/* ------------------------------------------------------------------------
 * The matcher.
 */

/*
 * The walk's stack is refused beyond this many 8-byte entries (1 GiB);
 * the match then fails with "out of space".
 */
constexpr size_t kMaxStackEntries = size_t{1} << 27;

/*
 * The (choice node, position) states known to fail, as bit words of 64
 * positions in an open-addressed table.  The table starts when the walk
 * has done real backtracking and is bounded: once full it is emptied and
 * refilled, which is sound because every entry is only a shortcut.
 */
class FailureMemo {
  public:
    FailureMemo() = default;
    FailureMemo(const FailureMemo &) = delete;
    FailureMemo &operator=(const FailureMemo &) = delete;
    ~FailureMemo() {
        Qel_Free(reinterpret_cast<char *>(keys_));
        Qel_Free(reinterpret_cast<char *>(bits_));
    }

    bool active() const { return keys_ != nullptr; }

    void Activate() { Allocate(kInitialSlots); }

    bool Failed(int choice, uint32_t pos) const {
        if (keys_ == nullptr) {
            return false;
        }
        uint64_t key = Key(choice, pos);
        if (key == lastKey_) {
            return (bits_[lastSlot_] >> (pos & 63)) & 1;
        }
        for (uint32_t h = Hash(key);; h = (h + 1) & mask_) {
            if (keys_[h] == key) {
                lastKey_ = key;
                lastSlot_ = h;
                return (bits_[h] >> (pos & 63)) & 1;
            }
            if (keys_[h] == 0) {
                return false;
            }
        }
    }

    void SetFailed(int choice, uint32_t pos) {
        if (keys_ == nullptr) {
            return;
        }
        uint64_t key = Key(choice, pos);
        if (key == lastKey_) {
            bits_[lastSlot_] |= uint64_t{1} << (pos & 63);
            return;
        }
        uint32_t h = Hash(key);
        for (; keys_[h] != 0 && keys_[h] != key; h = (h + 1) & mask_) {
        }
        if (keys_[h] == 0) {
            if (2 * (used_ + 1) > mask_ + 1) {
                Grow();
                SetFailed(choice, pos);
                return;
            }
            keys_[h] = key;
            bits_[h] = 0;
            ++used_;
        }
        bits_[h] |= uint64_t{1} << (pos & 63);
        lastKey_ = key;
        lastSlot_ = h;
    }

  private:
    static constexpr uint32_t kInitialSlots = 1024;
    static constexpr uint32_t kMaxSlots = uint32_t{1} << 21; /* 32 MB */

    static uint64_t Key(int choice, uint32_t pos) {
        return ((static_cast<uint64_t>(choice) << 26) | (pos >> 6)) + 1;
    }
    uint32_t Hash(uint64_t key) const {
        return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
    }

    void Allocate(uint32_t slots) {
        keys_ = reinterpret_cast<uint64_t *>(Qel_Alloc(slots * 8));
        bits_ = reinterpret_cast<uint64_t *>(Qel_Alloc(slots * 8));
        std::memset(keys_, 0, slots * size_t{8});
        mask_ = slots - 1;
        used_ = 0;
        lastKey_ = 0;
    }

    void Grow() {
        uint64_t *oldKeys = keys_, *oldBits = bits_;
        uint32_t oldSlots = mask_ + 1;
        if (oldSlots >= kMaxSlots) {
            std::memset(keys_, 0, oldSlots * size_t{8});
            used_ = 0;
            lastKey_ = 0;
            return;
        }
        Allocate(oldSlots * 2);
        for (uint32_t i = 0; i < oldSlots; ++i) {
            if (oldKeys[i] != 0) {
                uint32_t h = Hash(oldKeys[i]);
                while (keys_[h] != 0) {
                    h = (h + 1) & mask_;
                }
                keys_[h] = oldKeys[i];
                bits_[h] = oldBits[i];
                ++used_;
            }
        }
        Qel_Free(reinterpret_cast<char *>(oldKeys));
        Qel_Free(reinterpret_cast<char *>(oldBits));
    }

    uint64_t *keys_ = nullptr;
    uint64_t *bits_ = nullptr;
    uint32_t mask_ = 0;
    uint32_t used_ = 0;
    /* The slot of the last key used: failures come in runs of neighbours. */
    mutable uint64_t lastKey_ = 0;
    mutable uint32_t lastSlot_ = 0;
};

/*
 * The matcher for one QelRegExec call.  Positions are offsets from the
 * searched string.  Stack entries are 64 bits, the kind in the top two:
 *   capture  slot (OPEN n: n, CLOSE n: 20 + n) and position;
 *   branch   choice number, the BRANCH being tried and the position;
 *   repeat   two entries: below, the start position and the end of the
 *            run; on top, the STAR or PLUS node and the count being tried
 *            (as the position after it).
 */
class Matcher {
  public:
    Matcher(Qel_RegExp_ *re, const char *string, const char *bol)
        : re_(re), prog_(re->program),
          text_(reinterpret_cast<const unsigned char *>(string)), bol_(bol) {}
    Matcher(const Matcher &) = delete;
    Matcher &operator=(const Matcher &) = delete;
    ~Matcher() {
        if (stack_ != inlineStack_) {
            Qel_Free(reinterpret_cast<char *>(stack_));
        }
    }

    /* One attempt at position at; false on no match or error. */
    bool Attempt(uint32_t at);
    bool error() const { return error_; }

  private:
    enum Kind : uint64_t { kCapture = 0, kBranch = 1, kRepeat = 2 };
    enum Outcome { kMatched, kFailed, kError };

    static uint64_t Kind(uint64_t e) { return e >> 62; }

    /* Failure facts about the runs of one STAR or PLUS node. */
    struct RunFacts {
        int choice;
        uint32_t runStart;  /* Bytes [runStart, runEnd) all match the operand, */
        uint32_t runEnd;    /* and the byte at runEnd does not. */
        uint32_t failFrom;  /* Continuations at [failFrom, runEnd] all fail. */
    };
    static constexpr int kRunSlots = 64;

    Outcome Forward();
    bool Backtrack();
    void Matched(uint32_t at);
    bool StartRepeat(const unsigned char *node);
    bool NextCandidate(const unsigned char *node, uint32_t low, uint32_t high, uint32_t *q) const;
    void RepeatFailed(const unsigned char *node, uint32_t p, uint32_t low, uint32_t runEnd);
    uint32_t Run(const unsigned char *operand, uint32_t pos, uint32_t limit);
    bool Push(uint64_t e);
    bool Fault(const char *message) {
        regError = message;
        error_ = true;
        return false;
    }
    void Step() {
        if (++steps_ > qelRegTuning.memoAfterSteps +
                           qelRegTuning.memoStepsPerAttempt * attempts_ &&
            !memo_.active()) {
            memo_.Activate();
        }
    }
    /*
     * The first alternative of the BRANCH chain from b on whose first node
     * can take byte c; null when none can.  Alternatives that begin with a
     * literal, a set or "." that c does not fit fail at once anyway.
     */
    const unsigned char *Viable(const unsigned char *b, unsigned char c) const {
        for (; b != nullptr && b[0] == REG_BRANCH; b = RegNext(b)) {
            const unsigned char *first = RegOperand(b);
            switch (first[0]) {
            case REG_EXACTLY:
                if (static_cast<unsigned char>(RegLiteral(first)[0]) == c) {
                    return b;
                }
                break;
            case REG_ANYOF:
            case REG_ANYBUT:
                if (RegInSet(RegSet(re_, first), c)) {
                    return b;
                }
                break;
            case REG_ANY:
                if (c != '\0') {
                    return b;
                }
                break;
            default:
                return b;
            }
        }
        return nullptr;
    }
    bool InProgram(const unsigned char *node) const {
        return node > prog_ && node < prog_ + re_->programSize;
    }
    RunFacts *Facts(int choice) {
        int slot = choice & (kRunSlots - 1);
        return (runValid_ >> slot) & 1 ? &runs_[slot] : nullptr;
    }

    Qel_RegExp_ *re_;
    const unsigned char *prog_;
    const unsigned char *text_;
    const char *bol_;
    const unsigned char *node_ = nullptr;
    uint32_t pos_ = 0;
    uint64_t *stack_ = inlineStack_;
    size_t sp_ = 0;
    size_t capacity_ = kInlineStack;
    uint64_t steps_ = 0;
    uint64_t attempts_ = 0;
    bool error_ = false;
    FailureMemo memo_;
    uint64_t runValid_ = 0;
    RunFacts runs_[kRunSlots];
    static constexpr size_t kInlineStack = 128;
    uint64_t inlineStack_[kInlineStack];
};

bool Matcher::Push(uint64_t e) {
    if (sp_ == capacity_) {
        if (capacity_ >= kMaxStackEntries) {
            return Fault(kErrOutOfSpace);
        }
        size_t grown = capacity_ * 2;
        auto *bigger = reinterpret_cast<uint64_t *>(
            Qel_Alloc(static_cast<unsigned>(grown * sizeof(uint64_t))));
        std::memcpy(bigger, stack_, sp_ * sizeof(uint64_t));
        if (stack_ != inlineStack_) {
            Qel_Free(reinterpret_cast<char *>(stack_));
        }
        stack_ = bigger;
        capacity_ = grown;
    }
    stack_[sp_++] = e;
    return true;
}

/*
 * The match positions are clear at every attempt: QelRegExec clears them
 * before the first, and only a successful attempt, which ends the search,
 * sets them.
 */
bool Matcher::Attempt(uint32_t at) {
    ++attempts_;
    sp_ = 0;
    node_ = prog_ + 1;
    pos_ = at;
    for (;;) {
        switch (Forward()) {
        case kMatched:
            Matched(at);
            return true;
        case kError:
            return false;
        case kFailed:
            if (!Backtrack()) {
                return false;
            }
            break;
        }
    }
}

/* Walks forward from node_ at pos_ until the program ends or fails. */
Matcher::Outcome Matcher::Forward() {
    const unsigned char *node = node_;
    uint32_t pos = pos_;
    for (;;) {
        if (node == nullptr || !InProgram(node)) {
            Fault(kErrCorruptedPointers);
            return kError;
        }
        int op = node[0];
        switch (op) {
        case REG_END:
            pos_ = pos;
            return kMatched;
        case REG_BOL:
            if (reinterpret_cast<const char *>(text_ + pos) != bol_) {
                return kFailed;
            }
            break;
        case REG_EOL:
            if (text_[pos] != '\0') {
                return kFailed;
            }
            break;
        case REG_ANY:
            if (text_[pos] == '\0') {
                return kFailed;
            }
            ++pos;
            break;
        case REG_EXACTLY: {
            const char *lit = RegLiteral(node);
            int length = RegLiteralLength(node);
            const char *at = reinterpret_cast<const char *>(text_ + pos);
            if (*at != *lit || (length > 1 && std::strncmp(at + 1, lit + 1, length - 1) != 0)) {
                return kFailed;
            }
            pos += static_cast<uint32_t>(length);
            break;
        }
        case REG_ANYOF:
        case REG_ANYBUT:
            if (!RegInSet(RegSet(re_, node), text_[pos])) {
                return kFailed;
            }
            ++pos;
            break;
        case REG_NOTHING:
        case REG_BACK:
            break;
        case REG_BRANCH: {
            const unsigned char *next = RegNext(node);
            if (next == nullptr || next[0] != REG_BRANCH) {
                node = RegOperand(node); /* A single alternative: no choice. */
                continue;
            }
            int choice = RegChoice(node);
            Step();
            if (memo_.Failed(choice, pos)) {
                return kFailed;
            }
            const unsigned char *first = Viable(node, text_[pos]);
            if (first == nullptr) {
                memo_.SetFailed(choice, pos);
                return kFailed;
            }
            /* Only a real choice needs a way back. */
            if (Viable(RegNext(first), text_[pos]) != nullptr &&
                !Push((kBranch << 62) | (static_cast<uint64_t>(choice) << 48) |
                      (static_cast<uint64_t>(first - prog_) << 32) | pos)) {
                return kError;
            }
            node = RegOperand(first);
            continue;
        }
        case REG_STAR:
        case REG_PLUS:
            pos_ = pos;
            if (!StartRepeat(node)) {
                return error_ ? kError : kFailed;
            }
            node = RegNext(node);
            pos = pos_;
            continue;
        default:
            if ((op > REG_OPEN && op < REG_OPEN + QEL_NSUBEXP) ||
                (op > REG_CLOSE && op < REG_CLOSE + QEL_NSUBEXP)) {
                uint64_t slot = op > REG_CLOSE ? op - REG_CLOSE + QEL_NSUBEXP : op - REG_OPEN;
                if (!Push((slot << 32) | pos)) {
                    return kError;
                }
                break;
            }
            Fault(kErrMemoryCorruption);
            return kError;
        }
        node = RegNext(node);
    }
}

/* Resumes the newest choice point that has an untried way left. */
bool Matcher::Backtrack() {
    while (sp_ > 0) {
        uint64_t top = stack_[sp_ - 1];
        switch (Kind(top)) {
        case kCapture:
            --sp_;
            break;
        case kBranch: {
            int choice = static_cast<int>((top >> 48) & 0x3FFF);
            auto pos = static_cast<uint32_t>(top);
            const unsigned char *tried = prog_ + ((top >> 32) & 0xFFFF);
            const unsigned char *next = Viable(RegNext(tried), text_[pos]);
            Step();
            if (next != nullptr) {
                stack_[sp_ - 1] = (top & ~(uint64_t{0xFFFF} << 32)) |
                                  (static_cast<uint64_t>(next - prog_) << 32);
                node_ = RegOperand(next);
                pos_ = pos;
                return true;
            }
            --sp_;
            memo_.SetFailed(choice, pos);
            break;
        }
        default: {
            const unsigned char *node = prog_ + ((top >> 32) & 0xFFFF);
            uint64_t below = stack_[sp_ - 2];
            auto p = static_cast<uint32_t>(below >> 32);
            auto runEnd = static_cast<uint32_t>(below);
            auto tried = static_cast<uint32_t>(top);
            uint32_t low = p + (node[0] == REG_PLUS ? 1 : 0);
            uint32_t q;
            Step();
            if (tried > low && NextCandidate(node, low, tried - 1, &q)) {
                stack_[sp_ - 1] = (top & ~uint64_t{0xFFFFFFFF}) | q;
                node_ = RegNext(node);
                pos_ = q;
                return true;
            }
            sp_ -= 2;
            RepeatFailed(node, p, low, runEnd);
            break;
        }
        }
    }
    return false;
}

/*
 * STAR or PLUS at pos_: takes as many bytes as the operand allows and
 * tries the continuation at the longest count first.  Counts whose
 * continuation is known to fail are skipped.  On success the repeat is on
 * the stack and pos_ is the position after the count being tried.
 */
bool Matcher::StartRepeat(const unsigned char *node) {
    int choice = RegChoice(node);
    uint32_t p = pos_;
    Step();
    if (memo_.Failed(choice, p)) {
        return false;
    }
    uint32_t low = p + (node[0] == REG_PLUS ? 1 : 0);
    RunFacts *facts = Facts(choice);
    if (facts != nullptr && facts->choice != choice) {
        facts = nullptr;
    }

    uint32_t runEnd;
    uint32_t high;
    if (facts != nullptr && facts->runStart <= p && p <= facts->runEnd) {
        runEnd = facts->runEnd;
    } else {
        uint32_t limit = facts != nullptr && p < facts->runStart ? facts->runStart : UINT32_MAX;
        runEnd = Run(RegOperand(node), p, limit);
        if (error_) {
            return false;
        }
        if (runEnd == limit) {
            runEnd = facts->runEnd; /* Joined the known run. */
        } else {
            facts = nullptr;
        }
    }
    high = runEnd;
    if (facts != nullptr) {
        if (facts->failFrom <= low) {
            RepeatFailed(node, p, low, runEnd);
            return false;
        }
        if (facts->failFrom <= high) {
            high = facts->failFrom - 1;
        }
    }
    uint32_t q;
    if (high < low || !NextCandidate(node, low, high, &q)) {
        RepeatFailed(node, p, low, runEnd);
        return false;
    }
    if (!Push((static_cast<uint64_t>(p) << 32) | runEnd) ||
        !Push((kRepeat << 62) | (static_cast<uint64_t>(node - prog_) << 32) | q)) {
        return false;
    }
    pos_ = q;
    return true;
}

/*
 * The highest position q in [low, high] where the continuation of a
 * repeat is worth trying: where the next byte equals the first byte of a
 * following literal, or anywhere when no literal follows.
 */
bool Matcher::NextCandidate(const unsigned char *node, uint32_t low, uint32_t high,
                            uint32_t *q) const {
    const unsigned char *next = RegNext(node);
    if (next == nullptr || next[0] != REG_EXACTLY) {
        *q = high;
        return true;
    }
    auto want = static_cast<unsigned char>(RegLiteral(next)[0]);
    for (uint32_t at = high;; --at) {
        if (text_[at] == want) {
            *q = at;
            return true;
        }
        if (at == low) {
            return false;
        }
    }
}

/* Records that the repeat at p failed for every count, from low up to runEnd. */
void Matcher::RepeatFailed(const unsigned char *node, uint32_t p, uint32_t low,
                           uint32_t runEnd) {
    int choice = RegChoice(node);
    memo_.SetFailed(choice, p);
    int slot = choice & (kRunSlots - 1);
    RunFacts *facts = Facts(choice);
    if (facts != nullptr && facts->choice == choice && facts->runEnd == runEnd) {
        if (p < facts->runStart) {
            facts->runStart = p;
        }
        if (low < facts->failFrom) {
            facts->failFrom = low;
        }
        return;
    }
    runs_[slot] = RunFacts{choice, p, runEnd, low};
    runValid_ |= uint64_t{1} << slot;
}

/* End of the run of bytes from pos that the simple operand matches, or limit. */
uint32_t Matcher::Run(const unsigned char *operand, uint32_t pos, uint32_t limit) {
    const unsigned char *s = text_ + pos;
    const unsigned char *stop = limit == UINT32_MAX ? nullptr : text_ + limit;
    switch (operand[0]) {
    case REG_ANY:
        while (*s != '\0' && s != stop) {
            ++s;
        }
        break;
    case REG_EXACTLY: {
        auto c = static_cast<unsigned char>(RegLiteral(operand)[0]);
        while (*s == c && s != stop) {
            ++s;
        }
        break;
    }
    case REG_ANYOF:
    case REG_ANYBUT: {
        const unsigned char *set = RegSet(re_, operand);
        while (s != stop && RegInSet(set, *s)) {
            ++s;
        }
        break;
    }
    default:
        Fault(kErrInternalFoulup);
        break;
    }
    return static_cast<uint32_t>(s - text_);
}

/*
 * The program reached its end.  Every group takes the positions of its
 * latest OPEN and CLOSE on the successful path, as a recursive walk that
 * fills each slot only while it is empty sets them on its way back.
 */
void Matcher::Matched(uint32_t at) {
    const char *text = reinterpret_cast<const char *>(text_);
    size_t i = sp_;
    while (i > 0) {
        uint64_t e = stack_[i - 1];
        switch (Kind(e)) {
        case kCapture: {
            int slot = static_cast<int>(e >> 32);
            const char **where = slot < QEL_NSUBEXP ? &re_->start[slot]
                                                    : &re_->end[slot - QEL_NSUBEXP];
            if (*where == nullptr) {
                *where = text + static_cast<uint32_t>(e);
            }
            i -= 1;
            break;
        }
        case kBranch:
            i -= 1;
            break;
        default:
            i -= 2;
            break;
        }
    }
    re_->start[0] = text + at;
    re_->end[0] = text + pos_;
}

}  // namespace

QelRegTuning qelRegTuning = {4096, 64, 0x3FFFFFFF};

/* ------------------------------------------------------------------------
 * The engine's interface.
 */

void QelRegError(const char *text) { regError = text; }

const char *QelGetRegError() { return regError; }

Qel_RegExp QelRegComp(const char *pattern) {
    if (pattern == nullptr) {
        QelRegError(kErrNullArgument);
        return nullptr;
    }
    Compiler compiler(pattern, pattern + std::strlen(pattern));
    Qel_RegExp_ *re = compiler.Compile();
    if (re == nullptr) {
        QelRegError(compiler.error());
    }
    return re;
}

int QelRegExec(Qel_RegExp re, const char *string, const char *start) {
    if (re == nullptr || string == nullptr) {
        QelRegError(kErrNullParameter);
        return 0;
    }
    if (re->program[0] != kRegMagic) {
        QelRegError(kErrCorruptedProgram);
        return 0;
    }
    for (int i = 0; i < QEL_NSUBEXP; ++i) {
        re->start[i] = nullptr;
        re->end[i] = nullptr;
    }
    if (re->mustHave != nullptr && std::strstr(string, re->mustHave) == nullptr) {
        return 0;
    }

    Matcher matcher(re, string, start);
    if (re->anchored) {
        return matcher.Attempt(0) ? 1 : 0;
    }
    const char *s = string;
    if (re->firstChar != '\0') {
        while ((s = std::strchr(s, re->firstChar)) != nullptr) {
            if (matcher.Attempt(static_cast<uint32_t>(s - string))) {
                return 1;
            }
            if (matcher.error()) {
                return 0;
            }
            ++s;
        }
        return 0;
    }
    do {
        if (matcher.Attempt(static_cast<uint32_t>(s - string))) {
            return 1;
        }
        if (matcher.error()) {
            return 0;
        }
    } while (*s++ != '\0');
    return 0;
}

void Qel_RegExpRange(Qel_RegExp re, int index, const char **startOut, const char **endOut) {
    if (index < 0 || index >= QEL_NSUBEXP) {
        *startOut = nullptr;
        *endOut = nullptr;
        return;
    }
    *startOut = re->start[index];
    *endOut = re->end[index];
}

int Qel_RegExpExec(Qel_Interp *interp, Qel_RegExp re, const char *string, const char *start) {
    QelRegError(nullptr);
    int match = QelRegExec(re, string, start);
    if (QelGetRegError() != nullptr) {
        Qel_ResetResult(interp);
        Qel_AppendResult(interp, "error while matching regular expression: ", QelGetRegError(),
                         nullptr);
        return -1;
    }
    return match;
}

/* ------------------------------------------------------------------------
 * The interpreter's cache of compiled patterns, most recently used first,
 * keyed by the pattern text and the kanji switches it was parsed under.
 */

Qel_RegExp Qel_RegExpCompile(Qel_Interp *interp, const char *pattern) {
    Interp *iPtr = AsInterp(interp);
    int length = pattern != nullptr ? static_cast<int>(std::strlen(pattern)) : -1;
    for (int i = 0; pattern != nullptr && i < NUM_REGEXPS; ++i) {
        if (iPtr->patLengths[i] != length ||
            std::memcmp(iPtr->patterns[i], pattern, static_cast<size_t>(length)) != 0 ||
            static_cast<Qel_RegExp>(iPtr->regexps[i])->scanMode != QelRegScanMode()) {
            continue;
        }
        if (i > 0) {
            char *text = iPtr->patterns[i];
            void *re = iPtr->regexps[i];
            for (int j = i; j > 0; --j) {
                iPtr->patterns[j] = iPtr->patterns[j - 1];
                iPtr->patLengths[j] = iPtr->patLengths[j - 1];
                iPtr->regexps[j] = iPtr->regexps[j - 1];
            }
            iPtr->patterns[0] = text;
            iPtr->patLengths[0] = length;
            iPtr->regexps[0] = re;
        }
        return static_cast<Qel_RegExp>(iPtr->regexps[0]);
    }

    QelRegError(nullptr);
    Qel_RegExp re = QelRegComp(pattern);
    if (re == nullptr) {
        Qel_AppendResult(interp, "couldn't compile regular expression pattern: ",
                         QelGetRegError(), nullptr);
        return nullptr;
    }

    constexpr int last = NUM_REGEXPS - 1;
    if (iPtr->patterns[last] != nullptr) {
        Qel_Free(iPtr->patterns[last]);
        Qel_Free(static_cast<char *>(iPtr->regexps[last]));
    }
    for (int j = last; j > 0; --j) {
        iPtr->patterns[j] = iPtr->patterns[j - 1];
        iPtr->patLengths[j] = iPtr->patLengths[j - 1];
        iPtr->regexps[j] = iPtr->regexps[j - 1];
    }
    iPtr->patterns[0] = QelStrNDup(pattern, length);
    iPtr->patLengths[0] = length;
    iPtr->regexps[0] = re;
    return re;
}

int Qel_RegExpMatch(Qel_Interp *interp, const char *string, const char *pattern) {
    Qel_RegExp re = Qel_RegExpCompile(interp, pattern);
    if (re == nullptr) {
        return -1;
    }
    return Qel_RegExpExec(interp, re, string, string);
}

void QelFreeRegExpCache(Interp *iPtr) {
    for (int i = 0; i < NUM_REGEXPS; ++i) {
        if (iPtr->patterns[i] != nullptr) {
            Qel_Free(iPtr->patterns[i]);
            Qel_Free(static_cast<char *>(iPtr->regexps[i]));
            iPtr->patterns[i] = nullptr;
            iPtr->regexps[i] = nullptr;
            iPtr->patLengths[i] = -1;
        }
    }
}
