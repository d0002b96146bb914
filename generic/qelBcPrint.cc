/*
 * qelBcPrint.cc --
 *
 *	The instruction table and the printable listing of compiled code:
 *	the header and statistics, the compiled locals of a procedure body,
 *	the exception ranges, the command map and one line per instruction.
 *	Tests and the compile and execution traces use it.
 */

#include "qelCompile.h"

#include <cstdio>

namespace {

// Each QEL_OPCODE line of qelOpcodes.h becomes one entry, in the order of that header.
// QelPrintInstruction indexes the table with the opcode byte itself, which works only while the
// header's order and the opcode numbering agree. The entry with the null name closes the table.
constexpr Qel_InstructionDesc kInstructions[] = {
#define QEL_OPCODE(op, name, bytes, count, k1, k2) \
    {#name, bytes, count, {QEL_OPERAND_##k1, QEL_OPERAND_##k2}},
#include "qelOpcodes.h"
#undef QEL_OPCODE
    {nullptr, 0, 0, {0, 0}},
};

// Relies on the jump opcodes being numbered without a gap from OP_jump1 to OP_jumpFalse4.
inline bool IsJump(int op) { return op >= OP_jump1 && op <= OP_jumpFalse4; }

// Lists the opcodes whose unsigned operand is printed as a compiled local. An opcode left out
// still prints, but as a bare index, with neither the bounds check nor the variable's name.
inline bool NamesLocal(int op) {
    switch (op) {
    case OP_loadScalar1:
    case OP_loadScalar4:
    case OP_loadArray1:
    case OP_loadArray4:
    case OP_storeScalar1:
    case OP_storeScalar4:
    case OP_storeArray1:
    case OP_storeArray4:
        return true;
    default:
        return false;
    }
}

void PrintProcLocals(Proc *proc) {
    std::printf("  Proc 0x%lx, ref ct %d, args %d, compiled locals %d\n",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(proc)), proc->refCount,
                proc->numArgs, proc->numLocals);
    int i = 0;
    for (LocalSlot *s = proc->firstLocal; s != nullptr; s = s->next, ++i) {
        std::printf("      %d: slot %d%s%s%s%s%s%s", i, s->frameIndex,
                    (s->flags & VAR_SCALAR) ? ", scalar" : "", (s->flags & VAR_ARRAY) ? ", array" : "",
                    (s->flags & VAR_LINK) ? ", link" : "", (s->flags & VAR_ARGUMENT) ? ", arg" : "",
                    (s->flags & VAR_TEMPORARY) ? ", temp" : "",
                    (s->flags & VAR_RESOLVED) ? ", resolved" : "");
        if (s->flags & VAR_TEMPORARY) {
            std::printf("\n");
        } else {
            std::printf(", name=\"%s\"\n", s->name);
        }
    }
}

// The slots form a linked list, so this takes index steps from the head. A list shorter than that
// gives null; the caller compares the index with numLocals beforehand and counts on the list
// having that many slots.
LocalSlot *NthLocal(Proc *proc, unsigned index) {
    LocalSlot *s = proc->firstLocal;
    for (unsigned i = 0; s != nullptr && i < index; ++i) {
        s = s->next;
    }
    return s;
}

}  // namespace

const Qel_InstructionDesc *QelGetInstructionTable() { return kInstructions; }

// maxChars limits the characters taken from text, not those written: an escaped character counts
// once but prints as two. The text also ends at a NUL, and a cut leaves no mark. A null text
// prints as an empty pair of quotes.
void QelPrintSource(FILE *stream, const char *text, int maxChars) {
    if (text == nullptr) {
        std::fputs("\"\"", stream);
        return;
    }
    std::fputc('"', stream);
    for (int i = 0; i < maxChars && text[i] != '\0'; ++i) {
        switch (text[i]) {
        case '"': std::fputs("\\\"", stream); break;
        case '\f': std::fputs("\\f", stream); break;
        case '\n': std::fputs("\\n", stream); break;
        case '\r': std::fputs("\\r", stream); break;
        case '\t': std::fputs("\\t", stream); break;
        case '\v': std::fputs("\\v", stream); break;
        default: std::fputc(text[i], stream); break;
        }
    }
    std::fputc('"', stream);
}

void QelPrintByteCodeHeader(ByteCode *code, bool executing) {
    std::printf("\n%sByteCode 0x%lx, ref ct %u, epoch %u, interp 0x%lx(epoch %u)\n",
                executing ? "Executing " : "",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(code)),
                static_cast<unsigned>(code->refs), static_cast<unsigned>(code->epoch),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(code->interp)),
                static_cast<unsigned>(code->interp->epoch));
    std::printf(executing ? "  Source: " : "  Source ");
    QelPrintSource(stdout, code->sourceText,
                   code->sourceLength < 70 ? code->sourceLength : 70);
    double ratio = code->sourceLength > 0
                       ? static_cast<double>(code->totalBytes) / code->sourceLength
                       : 0.0;
    std::printf("\n  Cmds %d, chars %d, inst %d, objs %u, aux %d, stk depth %u, code/src %.2f\n",
                code->commandCount, code->sourceLength, code->codeLength,
                static_cast<unsigned>(code->literalCount), code->auxCount,
                static_cast<unsigned>(code->maxStack), ratio);
    // Each literal is charged a fixed 24 bytes plus the length of its string, so literals of 3 and
    // 5 characters add up to 56.
    size_t literalBytes = 0;
    for (int i = 0; i < code->literalCount; ++i) {
        int length;
        Qel_GetStringFromObj(code->literals[i], &length);
        literalBytes += 24 + static_cast<size_t>(length);
    }
    std::printf("  Code %d = %d(header)+%d(inst)+%d(objs)+%d(exc)+%d(aux)+%d(cmd map)\n",
                static_cast<int>(code->totalBytes), 104, code->codeLength,
                static_cast<int>(literalBytes), 28 * code->rangeCount, 8 * code->auxCount,
                code->locMapBytes);
    // Only the execution trace gets the procedure line here. QelPrintByteCodeObj passes false and
    // prints the same line through PrintProcLocals, so it would otherwise appear twice.
    if (executing && code->ownerProc != nullptr) {
        Proc *proc = code->ownerProc;
        std::printf("  Proc 0x%lx, ref ct %d, args %d, compiled locals %d\n",
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(proc)),
                    proc->refCount, proc->numArgs, proc->numLocals);
    }
}

// Returns the length of the instruction from the table, which is how QelPrintByteCodeObj steps to
// the next one; pc must therefore be on an opcode, not on an operand.
int QelPrintInstruction(ByteCode *code, const unsigned char *pc) {
    int op = *pc;
    // An opcode above OP_LAST borrows the entry of opcode 0, which keeps the index inside the
    // table.
    const Qel_InstructionDesc &desc = kInstructions[op <= OP_LAST ? op : 0];
    std::printf("(%u) %s ", static_cast<unsigned>(pc - code->code), desc.name);
    const unsigned char *operand = pc + 1;
    for (int i = 0; i < desc.numOperands; ++i) {
        int kind = desc.operandTypes[i];
        switch (kind) {
        case QEL_OPERAND_INT1: {
            // The operand byte is signed, and a jump counts from the first byte of its own
            // instruction, not from the one after it. Byte 0xFB is -5, so a jump at pc 20 shows pc
            // 15.
            int v = static_cast<signed char>(*operand);
            if (IsJump(op)) {
                std::printf("%d  \t# pc %u", v, static_cast<unsigned>(pc - code->code + v));
            } else {
                std::printf("%d", v);
            }
            operand += 1;
            break;
        }
        case QEL_OPERAND_INT4: {
            int v = QelReadInt4(operand);
            if (IsJump(op)) {
                std::printf("%d  \t# pc %u", v, static_cast<unsigned>(pc - code->code + v));
            } else {
                std::printf("%d", v);
            }
            operand += 4;
            break;
        }
        case QEL_OPERAND_UINT1:
        case QEL_OPERAND_UINT4: {
            unsigned v = kind == QEL_OPERAND_UINT1 ? *operand : QelReadUint4(operand);
            operand += kind == QEL_OPERAND_UINT1 ? 1 : 4;
            if (op == OP_push1 || op == OP_push4) {
                std::printf("%u  \t# ", v);
                QelPrintSource(stdout, Qel_GetStringFromObj(code->literals[v], nullptr), 40);
            } else if (NamesLocal(op)) {
                Proc *proc = code->ownerProc;
                // Code may belong to no procedure, or the index may lie past its locals; both are
                // reported through panic before the slot is read.
                if (proc == nullptr || static_cast<int>(v) >= proc->numLocals) {
                    panic("QelPrintInstruction: bad local var index %u (%u locals)\n", v,
                          proc == nullptr ? 0u : static_cast<unsigned>(proc->numLocals));
                }
                LocalSlot *slot = NthLocal(proc, v);
                if (slot->flags & VAR_TEMPORARY) {
                    std::printf("%u\t# temp var %u", v, v);
                } else {
                    std::printf("%u\t# var ", v);
                    QelPrintSource(stdout, slot->name, 40);
                }
            } else {
                std::printf("%u ", v);
            }
            break;
        }
        default:
            break;
        }
    }
    std::printf("\n");
    return desc.numBytes;
}

void QelPrintByteCodeObj(Qel_Interp *, Qel_Obj *value) {
    ByteCode *code = ByteCodeOf(value);
    if (code->refs < 1) {
        return;
    }
    QelPrintByteCodeHeader(code, false);
    if (code->ownerProc != nullptr) {
        PrintProcLocals(code->ownerProc);
    }
    if (code->rangeCount > 0) {
        std::printf("  Exception ranges %d, depth %d:\n", code->rangeCount, code->maxRangeDepth);
        for (int i = 0; i < code->rangeCount; ++i) {
            ExceptionRange &r = code->ranges[i];
            // The end pc is inclusive: start 4 and length 6 print as 4-9.
            std::printf("      %d: level %d, %s, pc %d-%d, ", i, r.level,
                        r.kind == LOOP_EXCEPTION_RANGE ? "loop" : "catch", r.start,
                        r.start + r.length - 1);
            switch (r.kind) {
            case LOOP_EXCEPTION_RANGE:
                std::printf("continue %d, break %d\n", r.continueTarget, r.breakTarget);
                break;
            case CATCH_EXCEPTION_RANGE:
                std::printf("catch %d\n", r.catchTarget);
                break;
            default:
                panic("QelPrintSource: unrecognized ExceptionRange type %d\n", r.kind);
            }
        }
    }

    /* Decode the command map. */
    int n = code->commandCount;
    CmdLocation *map = n > 0 ? reinterpret_cast<CmdLocation *>(
                                   Qel_Alloc(static_cast<unsigned>(n * sizeof(CmdLocation))))
                             : nullptr;
    {
        // The map is stored as four separate byte streams, each with its own cursor. Entry i of
        // one belongs with entry i of the others, so each pass of the loop below must take exactly
        // one value from each.
        const unsigned char *cd = code->codeDeltas, *cl = code->codeLengths;
        const unsigned char *sd = code->sourceDeltas, *sl = code->sourceLengths;
        int codeOffset = 0, srcOffset = 0;
        // Takes one number and moves the cursor past it. A byte of 0xFF announces a four-byte
        // value behind it, five bytes in all; another byte is the value itself. A signed -1 has
        // the same bits as that mark and so can only come in the long form, while 0xFE reads as -2
        // when signed and 254 when not.
        auto next = [](const unsigned char *&p, bool isSigned) {
            int v;
            if (*p == 0xFF) {
                v = QelReadInt4(p + 1);
                p += 5;
            } else {
                v = isSigned ? static_cast<signed char>(*p) : *p;
                p += 1;
            }
            return v;
        };
        // Offsets are stored as differences from the previous command and summed here; lengths are
        // stored as they are. Source differences are read signed, so a command may start before
        // its predecessor in the text. Code differences 0, 6 and 4 give offsets 0, 6 and 10.
        for (int i = 0; i < n; ++i) {
            codeOffset += next(cd, false);
            map[i].codeOffset = codeOffset;
            map[i].numCodeBytes = next(cl, false);
            srcOffset += next(sd, true);
            map[i].srcOffset = srcOffset;
            map[i].numSrcBytes = next(sl, false);
        }
    }

    const unsigned char *pc = code->code;
    const unsigned char *end = code->code + code->codeLength;
    if (n == 0) {
        while (pc < end) {
            std::printf("    ");
            pc += QelPrintInstruction(code, pc);
        }
    } else {
        std::printf("  Commands %d:", n);
        for (int i = 0; i < n; ++i) {
            std::printf("%s%4d: pc %d-%d, source %d-%d", (i % 2 == 0) ? "\n   " : "\t", i + 1,
                        map[i].codeOffset, map[i].codeOffset + map[i].numCodeBytes - 1,
                        map[i].srcOffset, map[i].srcOffset + map[i].numSrcBytes - 1);
        }
        if (n % 2 == 1) {
            std::printf("\n");
        }
        int next = 0;
        while (pc < end) {
            int offset = static_cast<int>(pc - code->code);
            // Several commands can begin at the same pc, so the headings due at this offset are
            // all printed before the instruction. The single index works because the map is taken
            // to be in order of code offset.
            while (next < n && map[next].codeOffset == offset) {
                std::printf("  Command %d: ", next + 1);
                int length = map[next].numSrcBytes < 70 ? map[next].numSrcBytes : 70;
                QelPrintSource(stdout, code->sourceText + map[next].srcOffset, length);
                std::printf("\n");
                ++next;
            }
            std::printf("    ");
            pc += QelPrintInstruction(code, pc);
        }
    }
    Qel_Free(reinterpret_cast<char *>(map));
    std::fflush(stdout);
}
