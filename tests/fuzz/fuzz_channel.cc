/*
 * fuzz_channel.cc --
 *
 *	Input translation of channels.  The first five bytes of the input
 *	choose the -translation, -eofchar and -inputCode of a channel over
 *	memory, its buffer size, the size of the pieces the driver delivers
 *	and the mix of gets, read and ungets that take the rest of the input
 *	apart; without translation, end-of-file character or kanji code the
 *	bytes read must be the input.  What was read is written back through
 *	the output translation.
 */

#include "fuzzUtil.h"
#include "qelIO.h"

#include <algorithm>
#include <cerrno>

namespace {

struct Mem {
    const char *data;
    size_t size;
    size_t pos = 0;
    size_t chunk;
    std::string output;
};

int MemClose(Qel_ClientData, Qel_Interp *) { return 0; }

int MemInput(Qel_ClientData d, char *buf, int count, int *) {
    auto *m = static_cast<Mem *>(d);
    size_t n = std::min({m->size - m->pos, m->chunk, static_cast<size_t>(count)});
    std::memcpy(buf, m->data + m->pos, n);
    m->pos += n;
    return static_cast<int>(n);
}

int MemOutput(Qel_ClientData d, const char *bytes, int count, int *) {
    static_cast<Mem *>(d)->output.append(bytes, static_cast<size_t>(count));
    return count;
}

void MemWatch(Qel_ClientData, int) {}

int MemGetHandle(Qel_ClientData, int, Qel_ClientData *) { return QEL_ERROR; }

const ChannelDriver memDriver = {"mem",   nullptr, MemClose, MemInput, MemOutput,
                                 nullptr, nullptr, nullptr,  MemWatch, MemGetHandle};

constexpr const char *kTranslations[] = {"auto", "lf", "cr", "crlf", "binary"};
constexpr const char *kCodes[] = {nullptr, "JIS", "SJIS", "EUC", "ANY"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) {
        return 0;
    }
    fuzz::Session s;
    int translation = data[0] % 5;
    bool eofChar = (data[0] & 0x80) != 0;
    int code = data[2] % 5;
    bool readOnly = (data[4] & 1) != 0;
    Mem m{reinterpret_cast<const char *>(data + 5), size - 5, 0,
          static_cast<size_t>(data[3]) + 1, {}};
    Qel_Channel chan = Qel_CreateChannel(&memDriver, "fuzz0", &m, QEL_READABLE | QEL_WRITABLE);
    Qel_RegisterChannel(s.interp, chan);
    std::string mode = std::string(kTranslations[translation]) + " " + kTranslations[data[1] % 5];
    Qel_SetChannelOption(s.interp, chan, "-translation", mode.c_str());
    if (eofChar) {
        char eof[2] = {static_cast<char>(data[1] | 1), '\0'};
        Qel_SetChannelOption(s.interp, chan, "-eofchar", eof);
    }
    if (kCodes[code] != nullptr) {
        Qel_SetChannelOption(s.interp, chan, "-inputCode", kCodes[code]);
        Qel_SetChannelOption(s.interp, chan, "-outputCode", kCodes[(code + data[1]) % 4 + 1]);
    }
    chan->bufSize = 1 + (data[2] >> 3);

    std::string got;
    unsigned ops = data[4];
    Qel_Obj *line = Qel_NewObj();
    Qel_IncrRefCount(line);
    char buf[300];
    for (int steps = 0; steps < 100000 && !Qel_Eof(chan); ++steps) {
        ops = ops * 1103515245u + 12345u;
        unsigned op = readOnly ? 0 : (ops >> 16) % 8;
        if (op < 5) {
            int n = Qel_Read(chan, buf, 1 + static_cast<int>((ops >> 8) % sizeof buf));
            if (n < 0) {
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        } else if (op < 7) {
            Qel_SetObjLength(line, 0);
            if (Qel_GetsObj(chan, line) < 0 && !Qel_Eof(chan)) {
                break;
            }
        } else {
            Qel_Ungets(chan, "x\r\n", 1 + static_cast<int>(ops % 3), static_cast<int>(ops & 8));
        }
    }
    Qel_DecrRefCount(line);
    if (readOnly && translation == 4 && !eofChar && kCodes[code] == nullptr &&
        got != std::string(m.data, m.size)) {
        fuzz::Fail("binary reads differ from the input");
    }
    Qel_Write(chan, got.data(), static_cast<int>(got.size()));
    Qel_Flush(chan);
    Qel_UnregisterChannel(s.interp, chan);
    return 0;
}
