/*
 * chanTestUtil.h --
 *
 *	Helpers for the tests of the channel layer: a channel driver over
 *	memory whose reads come in chunks of a chosen size and whose writes
 *	are recorded one call at a time (with scripted failures), temporary
 *	directories, and small wrappers around the channel commands.
 */

#ifndef QEL_CHAN_TEST_UTIL_H
#define QEL_CHAN_TEST_UTIL_H

#include "eventTestUtil.h"
#include "qelIO.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

/* The state behind one memory channel; the test owns it. */
struct MemStream {
    std::string input;           /* bytes the driver delivers */
    size_t inPos = 0;
    size_t chunk = SIZE_MAX;     /* at most this many bytes per input call */
    bool blockAtEnd = false;     /* at the end of input: EAGAIN instead of end of file */
    int readErrno = 0;           /* fail the next input call with this */

    std::vector<std::string> writes; /* one entry per output call */
    std::string output;
    int accept = INT_MAX;        /* at most this many bytes per output call */
    int budget = INT_MAX;        /* bytes taken in all before output answers EAGAIN */
    int writeErrno = 0;          /* fail every output call with this */

    bool nonBlocking = false;
    int watchMask = 0;
    int closeCount = 0;
    int closeResult = 0;
};

inline int MemBlockMode(Qel_ClientData data, int mode) {
    static_cast<MemStream *>(data)->nonBlocking = mode == QEL_MODE_NONBLOCKING;
    return 0;
}

inline int MemClose(Qel_ClientData data, Qel_Interp *) {
    auto *m = static_cast<MemStream *>(data);
    m->closeCount++;
    return m->closeResult;
}

inline int MemInput(Qel_ClientData data, char *buf, int count, int *errorOut) {
    auto *m = static_cast<MemStream *>(data);
    if (m->readErrno != 0) {
        *errorOut = m->readErrno;
        m->readErrno = 0;
        return -1;
    }
    size_t left = m->input.size() - m->inPos;
    if (left == 0) {
        if (m->blockAtEnd) {
            *errorOut = EAGAIN;
            return -1;
        }
        return 0;
    }
    size_t n = std::min({left, m->chunk, static_cast<size_t>(count)});
    std::memcpy(buf, m->input.data() + m->inPos, n);
    m->inPos += n;
    return static_cast<int>(n);
}

inline int MemOutput(Qel_ClientData data, const char *bytes, int count, int *errorOut) {
    auto *m = static_cast<MemStream *>(data);
    if (m->writeErrno != 0) {
        *errorOut = m->writeErrno;
        return -1;
    }
    if (m->budget == 0) {
        *errorOut = EAGAIN;
        return -1;
    }
    int n = std::min({count, m->accept, m->budget});
    if (m->budget != INT_MAX) {
        m->budget -= n;
    }
    m->writes.emplace_back(bytes, static_cast<size_t>(n));
    m->output.append(bytes, static_cast<size_t>(n));
    return n;
}

/* The position is that of the input: reads move it, seeks set it. */
inline long MemSeek(Qel_ClientData data, long offset, int mode, int *) {
    auto *m = static_cast<MemStream *>(data);
    long base = mode == QEL_SEEK_SET ? 0 : mode == QEL_SEEK_CUR ? static_cast<long>(m->inPos)
                                                                 : static_cast<long>(m->input.size());
    long pos = base + offset;
    m->inPos = std::min(static_cast<size_t>(pos < 0 ? 0 : pos), m->input.size());
    return pos;
}

inline void MemWatch(Qel_ClientData data, int mask) { static_cast<MemStream *>(data)->watchMask = mask; }

inline int MemGetHandle(Qel_ClientData, int, Qel_ClientData *) { return QEL_ERROR; }

inline const ChannelDriver memDriver = {"mem",   MemBlockMode, MemClose, MemInput,  MemOutput,
                                        MemSeek, nullptr,      nullptr,  MemWatch,  MemGetHandle};

inline Qel_Channel NewMemChannel(MemStream *m, const char *name, int mask = QEL_READABLE | QEL_WRITABLE) {
    return Qel_CreateChannel(&memDriver, name, m, mask);
}

/* Sets the buffer size directly: the option refuses sizes below 10. */
inline void SetBufSize(Qel_Channel chan, int size) { chan->bufSize = size; }

/* The value of one option, or the error message. */
inline std::string Option(Qel_Interp *interp, Qel_Channel chan, const char *name) {
    Qel_DString ds;
    Qel_DStringInit(&ds);
    std::string out;
    if (Qel_GetChannelOption(interp, chan, name, &ds) == QEL_OK) {
        out = Qel_DStringValue(&ds);
    } else {
        out = std::string("error: ") + Qel_GetStringResult(interp);
    }
    Qel_DStringFree(&ds);
    return out;
}

inline std::string ReadAll(Qel_Channel chan, int chunk = 1 << 16) {
    std::string out;
    std::vector<char> buf(static_cast<size_t>(chunk));
    for (;;) {
        int n = Qel_Read(chan, buf.data(), chunk);
        if (n <= 0) {
            break;
        }
        out.append(buf.data(), static_cast<size_t>(n));
    }
    return out;
}

/* A temporary directory removed with its contents at the end of the scope. */
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char templ[] = "/tmp/qelchan.XXXXXX";
        const char *p = mkdtemp(templ);
        EXPECT_NE(p, nullptr);
        path = p != nullptr ? p : "/tmp";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string &name) const { return (path / name).string(); }
};

inline std::string FileBytes(const std::string &name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFileBytes(const std::string &name, const std::string &bytes) {
    std::ofstream out(name, std::ios::binary);
    out << bytes;
}

/* Evaluates a script; answers the result, or "error: " and the message. */
inline std::string Eval(Qel_Interp *interp, const std::string &script) {
    Value s(script.c_str());
    int code = Qel_EvalObj(interp, s);
    std::string result = Text(Qel_GetObjResult(interp));
    return code == QEL_OK ? result : "error: " + result;
}

#endif
