/*
 * qelIO.cc --
 *
 *	The channel layer: every file, console, serial port, pipe and socket
 *	is a channel, a named byte stream whose driver (a ChannelDriver table)
 *	moves raw bytes while this layer buffers them, translates line ends
 *	in both directions, stops input at an end-of-file character, converts
 *	the kanji code of lines read and text written, and keeps blocking and
 *	non-blocking behaviour apart.  It also owns the registration of
 *	channels in interpreters (the "qelIO" table of each interpreter, with
 *	reference counts), the three standard channels and the orderly close
 *	of every channel at process exit.
 *
 *	Input arrives in a queue of buffers; readers copy out of the queue,
 *	translating as they go, so that a line end split over two driver
 *	reads is still seen whole.  Output is collected in the current buffer
 *	and moved to the output queue when it must go out; a non-blocking
 *	channel whose driver cannot take more leaves the queue to a background
 *	flush driven by writable events (qelIOEvent.cc).
 */

#include "qelIO.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

/* Process-wide state of the layer. */
struct IoState {
    ChannelRecord *firstChannel;   /* every open channel, newest first */
    bool exitHandlerRegistered;
    HandlerWalk *walks;            /* active notifications, innermost first */
    ChannelRecord *stdSlots[3];    /* stdin, stdout, stderr */
    bool stdInitialized[3];
    bool makingStdChannel;         /* a default standard channel is being made */
};

IoState io;

constexpr const char *kTableKey = "qelIO";

int StdIndex(int kind) {
    switch (kind) {
    case QEL_STDIN: return 0;
    case QEL_STDOUT: return 1;
    case QEL_STDERR: return 2;
    default: return -1;
    }
}

constexpr int kStdKinds[3] = {QEL_STDIN, QEL_STDOUT, QEL_STDERR};

/*
 * The form of a line end written by a channel whose output translation is
 * "auto": Linux text is lf for files, pipes and terminals, while sockets
 * keep the network's crlf.
 */
int PlatformOutputEol(const ChannelDriver *type) {
    return (type != nullptr && std::strcmp(type->typeName, "tcp") == 0) ? EOL_CRLF : EOL_LF;
}

IoBuffer *AllocBuffer(int capacity) {
    auto *b = reinterpret_cast<IoBuffer *>(
        Qel_Alloc(static_cast<unsigned>(sizeof(IoBuffer)) + static_cast<unsigned>(capacity)));
    b->fill = 0;
    b->drain = 0;
    b->capacity = capacity;
    b->next = nullptr;
    return b;
}

void FreeBuffer(IoBuffer *b) { Qel_Free(reinterpret_cast<char *>(b)); }

/*
 * A buffer no longer needed is kept for the next use when the channel has
 * a free slot for one, so that steady reading and writing do not allocate.
 */
void RecycleBuffer(ChannelRecord *chan, IoBuffer *b) {
    bool kept = true;
    if ((chan->flags & CHAN_READABLE) && chan->inQueueHead == nullptr) {
        chan->inQueueHead = b;
        chan->inQueueTail = b;
    } else if ((chan->flags & CHAN_READABLE) && chan->savedInBuf == nullptr) {
        chan->savedInBuf = b;
    } else if ((chan->flags & CHAN_WRITABLE) && chan->curOut == nullptr) {
        chan->curOut = b;
    } else {
        kept = false;
    }
    if (!kept) {
        FreeBuffer(b);
        return;
    }
    b->fill = 0;
    b->drain = 0;
    b->next = nullptr;
}

void DiscardOutputQueued(ChannelRecord *chan) {
    while (IoBuffer *b = chan->outQueueHead) {
        chan->outQueueHead = b->next;
        RecycleBuffer(chan, b);
    }
    chan->outQueueHead = nullptr;
    chan->outQueueTail = nullptr;
}

long long OutputBuffered(const ChannelRecord *chan) {
    long long n = 0;
    for (const IoBuffer *b = chan->outQueueHead; b != nullptr; b = b->next) {
        n += BufBytes(b);
    }
    if (chan->curOut != nullptr) {
        n += BufBytes(chan->curOut);
    }
    return n;
}

long long InputBuffered(const ChannelRecord *chan) {
    long long n = 0;
    for (const IoBuffer *b = chan->inQueueHead; b != nullptr; b = b->next) {
        n += BufBytes(b);
    }
    return n;
}

/* The standard-slot rule: a standard channel about to lose its last user is let go. */
void CheckStdSlots(ChannelRecord *chan) {
    for (int i = 0; i < 3; ++i) {
        if (io.stdInitialized[i] && io.stdSlots[i] == chan && chan->refCount < 2) {
            chan->refCount = 0;
            io.stdSlots[i] = nullptr;
            return;
        }
    }
}

void FreeChannelRecord(char *block) { Qel_Free(block); }

/* ------------------------------------------------------------------------
 * Interpreter tables.
 */

void DeleteChannelTable(Qel_ClientData data, Qel_Interp *interp) {
    auto *table = static_cast<Qel_HashTable *>(data);
    Qel_HashSearch search;
    /* Closing one channel may run close handlers that change the table. */
    while (Qel_HashEntry *e = Qel_FirstHashEntry(table, &search)) {
        auto *chan = static_cast<ChannelRecord *>(Qel_GetHashValue(e));
        QelDeleteFileEventScripts(chan, interp);
        if (chan->copy != nullptr && chan->copy->interp == interp) {
            /* Its callback would run in an interpreter that is gone. */
            QelStopCopy(chan->copy);
        }
        Qel_DeleteHashEntry(e);
        chan->refCount--;
        if (chan->refCount <= 0) {
            if (!(chan->flags & CHAN_BGFLUSH)) {
                Qel_Close(interp, chan);
            } else {
                /* The background flush finishes the close once the output has drained. */
                if (chan->curOut != nullptr && BufBytes(chan->curOut) > 0) {
                    chan->flags |= CHAN_OUTREADY;
                }
                chan->flags |= CHAN_CLOSING;
            }
        }
    }
    Qel_DeleteHashTable(table);
    Qel_Free(reinterpret_cast<char *>(table));
}

Qel_HashTable *GetChannelTable(Qel_Interp *interp) {
    auto *table = static_cast<Qel_HashTable *>(Qel_GetAssocData(interp, kTableKey, nullptr));
    if (table != nullptr) {
        return table;
    }
    table = reinterpret_cast<Qel_HashTable *>(Qel_Alloc(sizeof(Qel_HashTable)));
    Qel_InitHashTable(table, QEL_STRING_KEYS);
    Qel_SetAssocData(interp, kTableKey, DeleteChannelTable, table);
    if (!Qel_IsSafe(interp)) {
        for (int kind : kStdKinds) {
            if (Qel_Channel chan = Qel_GetStdChannel(kind)) {
                Qel_RegisterChannel(interp, chan);
            }
        }
    }
    return table;
}

/* ------------------------------------------------------------------------
 * Process exit.
 */

/*
 * Every channel still open is flushed with blocking output.  One that an
 * interpreter still refers to keeps its record, marked defunct, so that
 * later operations on it fail cleanly; the others are closed.
 */
void ChannelExitHandler(Qel_ClientData) {
    for (ChannelRecord *c = io.firstChannel; c != nullptr; c = c->next) {
        if (c->timer != nullptr) {
            Qel_DeleteTimerHandler(c->timer);
            c->timer = nullptr;
        }
    }
    for (;;) {
        ChannelRecord *chan = io.firstChannel;
        while (chan != nullptr && (chan->flags & CHAN_DEFUNCT)) {
            chan = chan->next;
        }
        if (chan == nullptr) {
            break;
        }
        QelStopCopy(chan->copy);
        QelSetBlockMode(nullptr, chan, QEL_MODE_BLOCKING);
        for (int i = 0; i < 3; ++i) {
            if (io.stdSlots[i] == chan) {
                io.stdSlots[i] = nullptr;
                chan->refCount--;
            }
        }
        if (chan->refCount > 0) {
            if (chan->curOut != nullptr && BufBytes(chan->curOut) > 0) {
                chan->flags |= CHAN_OUTREADY;
            }
            QelFlushChannel(nullptr, chan, false);
            chan->type->closeProc(chan->instanceData, nullptr);
            chan->instanceData = nullptr;
            chan->flags |= CHAN_DEFUNCT;
        } else {
            chan->refCount = 0;
            Qel_Close(nullptr, chan);
        }
    }
    io.firstChannel = nullptr;
    io.walks = nullptr;
    for (int i = 0; i < 3; ++i) {
        io.stdSlots[i] = nullptr;
        io.stdInitialized[i] = false;
    }
    io.exitHandlerRegistered = false;
}

/* ------------------------------------------------------------------------
 * Final close.
 */

/*
 * Takes a closing channel out of the event machinery: its handlers (and
 * the walks about to call them), its copy and file-event scripts go, and
 * its close handlers run, newest first.  A close that had to wait for a
 * background flush does this when it completes.
 */
void DetachChannel(ChannelRecord *chan) {
    for (HandlerWalk *w = io.walks; w != nullptr; w = w->outer) {
        if (w->nextHandler != nullptr && w->nextHandler->chan == chan) {
            w->nextHandler = nullptr;
        }
    }
    while (ChannelHandlerEntry *h = chan->handlers) {
        chan->handlers = h->next;
        Qel_Free(reinterpret_cast<char *>(h));
    }
    chan->interestMask = 0;
    QelStopCopy(chan->copy);
    QelFreeAllFileEventScripts(chan);
    while (CloseHandlerEntry *h = chan->closeHandlers) {
        chan->closeHandlers = h->next;
        Qel_CloseProc *proc = h->proc;
        Qel_ClientData data = h->data;
        Qel_Free(reinterpret_cast<char *>(h));
        proc(data);
    }
}

int CloseChannel(Qel_Interp *interp, ChannelRecord *chan, int errorCode) {
    DetachChannel(chan); /* already done unless the close waited for its output */
    while (IoBuffer *b = chan->inQueueHead) {
        chan->inQueueHead = b->next;
        FreeBuffer(b);
    }
    chan->inQueueTail = nullptr;
    if (chan->savedInBuf != nullptr) {
        FreeBuffer(chan->savedInBuf);
        chan->savedInBuf = nullptr;
    }
    if (chan->curOut != nullptr) {
        FreeBuffer(chan->curOut);
        chan->curOut = nullptr;
    }
    bool defunct = (chan->flags & CHAN_DEFUNCT) != 0;
    if (chan->outQueueHead != nullptr) {
        if (!defunct) {
            panic("QelFlush, closed channel: queued output left");
        }
        /* Its driver was closed at exit: the output can never go out. */
        while (IoBuffer *b = chan->outQueueHead) {
            chan->outQueueHead = b->next;
            FreeBuffer(b);
        }
        chan->outQueueTail = nullptr;
    }

    if (!defunct && (chan->flags & CHAN_WRITABLE) && chan->outEofChar != 0) {
        char c = static_cast<char>(chan->outEofChar);
        int dummy;
        chan->type->outputProc(chan->instanceData, &c, 1, &dummy);
    }
    chan->flags &= ~(CHAN_READABLE | CHAN_WRITABLE);

    ChannelRecord **link = &io.firstChannel;
    while (*link != nullptr && *link != chan) {
        link = &(*link)->next;
    }
    if (*link == chan) {
        *link = chan->next;
    } else if (!defunct) {
        panic("FlushChannel: damaged channel list");
    }

    int result = 0;
    if (!defunct) {
        result = chan->type->closeProc(chan->instanceData, interp);
    }
    Qel_Free(chan->name);
    chan->name = nullptr;

    if (chan->unreportedError != 0) {
        errorCode = chan->unreportedError;
        chan->unreportedError = 0;
    }
    if (errorCode == 0) {
        errorCode = result;
        if (errorCode != 0) {
            Qel_SetErrno(errorCode);
        }
    }
    if (chan->timer != nullptr) {
        Qel_DeleteTimerHandler(chan->timer);
        chan->timer = nullptr;
    }
    chan->type = nullptr;
    Qel_EventuallyFree(chan, FreeChannelRecord);
    return errorCode;
}

/* ------------------------------------------------------------------------
 * Reading: raw input and translation.
 */

/* Asks the driver for more input at the end of the input queue; 0 or an errno value. */
int GetInput(ChannelRecord *chan) {
    if (chan->flags & CHAN_DEFUNCT) {
        Qel_SetErrno(EINVAL);
        return EINVAL;
    }
    IoBuffer *b = chan->inQueueTail;
    if (b == nullptr || BufFull(b)) {
        if (chan->savedInBuf != nullptr) {
            b = chan->savedInBuf;
            chan->savedInBuf = nullptr;
        } else {
            b = AllocBuffer(chan->bufSize);
        }
        b->next = nullptr;
        if (chan->inQueueTail == nullptr) {
            chan->inQueueHead = b;
        } else {
            chan->inQueueTail->next = b;
        }
        chan->inQueueTail = b;
    }
    if (chan->flags & CHAN_ATEOF) {
        return 0;
    }
    int toRead = b->capacity - b->fill;
    int error = 0;
    int n = chan->type->inputProc(chan->instanceData, BufData(b) + b->fill, toRead, &error);
    if (n > 0) {
        b->fill += n;
        if (n < toRead) {
            chan->flags |= CHAN_WOULDBLOCK;
        }
    } else if (n == 0) {
        chan->flags |= CHAN_ATEOF;
    } else {
        if (error == EAGAIN || error == EWOULDBLOCK) {
            chan->flags |= CHAN_WOULDBLOCK;
            if (!(chan->flags & CHAN_NOBLOCK)) {
                panic("Blocking channel driver did not block on input");
            }
            Qel_SetErrno(EAGAIN);
            return EAGAIN;
        }
        Qel_SetErrno(error);
        return error;
    }
    return 0;
}

/* The first byte buffered after b, or -1 when nothing is buffered there. */
int PeekAfter(const IoBuffer *b) {
    for (const IoBuffer *p = b->next; p != nullptr; p = p->next) {
        if (BufBytes(p) > 0) {
            return static_cast<unsigned char>(reinterpret_cast<const char *>(p + 1)[p->drain]);
        }
    }
    return -1;
}

/* Drops the first buffered byte after b (the newline of a pair split over buffers). */
void DropAfter(IoBuffer *b) {
    for (IoBuffer *p = b->next; p != nullptr; p = p->next) {
        if (BufBytes(p) > 0) {
            p->drain++;
            return;
        }
    }
}

/*
 * Copies translated input from one buffer into dst, at most space bytes.
 * Stops early at the end-of-file character (setting the end-of-file
 * flags) or at a carriage return that cannot be decided yet.  Answers the
 * bytes produced; *stop tells the caller not to go on to the next buffer.
 */
int CopyFromBuffer(ChannelRecord *chan, IoBuffer *b, char *dst, int space, bool *stop) {
    const char *src = BufData(b) + b->drain;
    int avail = BufBytes(b);
    bool eofCharHere = false;
    if (chan->inEofChar != 0) {
        if (const void *p = std::memchr(src, chan->inEofChar, static_cast<size_t>(avail))) {
            avail = static_cast<int>(static_cast<const char *>(p) - src);
            eofCharHere = true;
        }
    }
    int used = 0;
    int copied = 0;
    *stop = false;
    switch (chan->inputTranslation) {
    case EOL_LF:
    case EOL_CR: {
        int n = avail < space ? avail : space;
        std::memcpy(dst, src, static_cast<size_t>(n));
        if (chan->inputTranslation == EOL_CR) {
            for (char *p = dst; (p = static_cast<char *>(std::memchr(p, '\r',
                                    static_cast<size_t>(dst + n - p)))) != nullptr;) {
                *p++ = '\n';
            }
        }
        used = copied = n;
        break;
    }
    case EOL_CRLF:
        while (used < avail && copied < space) {
            /* Runs without a carriage return go in one piece. */
            int run = avail - used < space - copied ? avail - used : space - copied;
            const void *cr = std::memchr(src + used, '\r', static_cast<size_t>(run));
            int plain = cr == nullptr ? run : static_cast<int>(static_cast<const char *>(cr) - (src + used));
            std::memcpy(dst + copied, src + used, static_cast<size_t>(plain));
            used += plain;
            copied += plain;
            if (cr == nullptr || copied >= space) {
                continue;
            }
            if (used + 1 < avail) {
                if (src[used + 1] == '\n') {
                    dst[copied++] = '\n';
                    used += 2;
                } else {
                    dst[copied++] = '\r';
                    used += 1;
                }
                continue;
            }
            /* The carriage return is the last byte here: the next byte decides. */
            int next = eofCharHere ? -1 : PeekAfter(b);
            if (eofCharHere || (next >= 0 && chan->inEofChar != 0 && next == chan->inEofChar) ||
                (next < 0 && (chan->flags & CHAN_ATEOF))) {
                dst[copied++] = '\r';
                used += 1;
                chan->flags &= ~CHAN_PENDINGCR;
            } else if (next == '\n') {
                dst[copied++] = '\n';
                used += 1;
                DropAfter(b);
                chan->flags &= ~CHAN_PENDINGCR;
            } else if (next >= 0) {
                dst[copied++] = '\r';
                used += 1;
                chan->flags &= ~CHAN_PENDINGCR;
            } else {
                chan->flags |= CHAN_PENDINGCR;
                *stop = true;
                break;
            }
        }
        break;
    case EOL_AUTO:
        if ((chan->flags & CHAN_PENDINGCR) && avail > 0) {
            /* The line end before was a carriage return that ended a buffer. */
            chan->flags &= ~CHAN_PENDINGCR;
            if (src[0] == '\n') {
                used = 1;
            }
        }
        while (used < avail && copied < space) {
            char c = src[used++];
            if (c == '\r') {
                dst[copied++] = '\n';
                if (used < avail) {
                    if (src[used] == '\n') {
                        used++;
                    }
                } else if (!eofCharHere) {
                    chan->flags |= CHAN_PENDINGCR;
                }
            } else {
                dst[copied++] = c;
            }
        }
        break;
    default:
        panic("unknown eol translation mode");
    }
    b->drain += used;
    if (eofCharHere && used == avail) {
        /* The character itself stays unread and stops every read until a seek. */
        chan->flags |= CHAN_ATEOF | CHAN_EOFSTUCK;
        *stop = true;
    }
    return copied;
}

/* Copies translated input from the queue; empty buffers are recycled on the way. */
int CopyAndTranslate(ChannelRecord *chan, char *dst, int space) {
    int copied = 0;
    while (copied < space) {
        IoBuffer *b = chan->inQueueHead;
        if (b == nullptr) {
            break;
        }
        bool stop = false;
        if (BufBytes(b) > 0) {
            copied += CopyFromBuffer(chan, b, dst + copied, space - copied, &stop);
        }
        if (BufBytes(b) > 0 || stop) {
            break; /* space used up, or a byte that cannot be read yet */
        }
        chan->inQueueHead = b->next;
        if (chan->inQueueHead == nullptr) {
            chan->inQueueTail = nullptr;
        }
        RecycleBuffer(chan, b);
        if (chan->inQueueHead == b) {
            break; /* kept as the queue's only, empty, buffer */
        }
    }
    return copied;
}

/*
 * Finds the end of the next line in the input queue without consuming it.
 * Answers the number of translated characters up to and including the
 * line end, and whether a line end was found; a scan continues where the
 * previous one stopped (state in *scan) after more input has arrived.
 */
struct LineScan {
    IoBuffer *buf;   /* buffer being scanned; null before the first */
    int pos;         /* next index in buf */
    int count;       /* characters found so far */
    bool prevCR;     /* crlf: the last byte scanned was a carriage return */
    bool found;
};

void ScanForLine(ChannelRecord *chan, LineScan *scan) {
    IoBuffer *b = scan->buf;
    if (b == nullptr) {
        b = chan->inQueueHead;
        scan->pos = b != nullptr ? b->drain : 0;
    }
    while (b != nullptr) {
        if (scan->pos < b->drain) {
            scan->pos = b->drain;
        }
        const char *data = BufData(b);
        int start = scan->pos;
        int len = b->fill > start ? b->fill - start : 0;
        if (len > 0 && chan->inputTranslation == EOL_AUTO && (chan->flags & CHAN_PENDINGCR) &&
            scan->count == 0) {
            chan->flags &= ~CHAN_PENDINGCR;
            if (data[start] == '\n') {
                b->drain++;
                start++;
                len--;
            }
        }
        bool eofHere = false;
        if (chan->inEofChar != 0 && len > 0) {
            if (const void *p = std::memchr(data + start, chan->inEofChar, static_cast<size_t>(len))) {
                len = static_cast<int>(static_cast<const char *>(p) - (data + start));
                eofHere = true;
            }
        }
        const char *seg = data + start;
        int idx = -1;
        switch (chan->inputTranslation) {
        case EOL_LF:
        case EOL_CR: {
            const void *p = std::memchr(seg, chan->inputTranslation == EOL_LF ? '\n' : '\r',
                                        static_cast<size_t>(len));
            if (p != nullptr) {
                idx = static_cast<int>(static_cast<const char *>(p) - seg);
                scan->count += idx + 1;
            }
            break;
        }
        case EOL_AUTO:
            for (int i = 0; i < len; ++i) {
                if (seg[i] == '\r' || seg[i] == '\n') {
                    idx = i;
                    scan->count += i + 1;
                    break;
                }
            }
            break;
        case EOL_CRLF: {
            int from = 0;
            while (from < len) {
                const void *p = std::memchr(seg + from, '\n', static_cast<size_t>(len - from));
                if (p == nullptr) {
                    break;
                }
                int i = static_cast<int>(static_cast<const char *>(p) - seg);
                bool afterCR = i > 0 ? seg[i - 1] == '\r' : scan->prevCR;
                if (afterCR) {
                    idx = i;
                    scan->count += i; /* the pair is one character */
                    break;
                }
                from = i + 1;
            }
            break;
        }
        default:
            panic("unknown eol translation mode");
        }
        if (idx >= 0) {
            scan->found = true;
            scan->buf = b;
            scan->pos = start + idx + 1;
            return;
        }
        if (len > 0) {
            scan->count += len;
            scan->prevCR = seg[len - 1] == '\r';
        }
        scan->pos = start + len;
        scan->buf = b;
        if (eofHere) {
            chan->flags |= CHAN_ATEOF | CHAN_EOFSTUCK;
            return;
        }
        if (scan->pos < b->fill || b->next == nullptr) {
            return;
        }
        b = b->next;
        scan->pos = b->drain;
    }
}

/*
 * Reads one line into dst (a buffer it grows through the callback) and
 * answers its length without the line end, or -1 at end of file or when
 * no complete line is there.  The kanji conversion is left to the caller.
 */
template <typename Sink>
int DoGets(ChannelRecord *chan, Sink &sink) {
    if (!(chan->flags & CHAN_EOFSTUCK)) {
        chan->flags &= ~CHAN_ATEOF;
    }
    chan->flags &= ~(CHAN_WOULDBLOCK | CHAN_LINEWAIT);
    LineScan scan{nullptr, 0, 0, false, false};
    for (;;) {
        ScanForLine(chan, &scan);
        if (scan.found) {
            chan->flags &= ~CHAN_WOULDBLOCK;
            break;
        }
        if (chan->flags & CHAN_ATEOF) {
            if (scan.count == 0) {
                QelUpdateInterest(chan);
                return -1;
            }
            break;
        }
        if (chan->flags & CHAN_WOULDBLOCK) {
            if (chan->flags & CHAN_NOBLOCK) {
                chan->flags |= CHAN_LINEWAIT;
                QelUpdateInterest(chan);
                return -1;
            }
            chan->flags &= ~CHAN_WOULDBLOCK;
        }
        if (GetInput(chan) != 0) {
            chan->flags |= CHAN_LINEWAIT;
            QelUpdateInterest(chan);
            return -1;
        }
    }
    char *dst = sink.Reserve(scan.count);
    int copied = CopyAndTranslate(chan, dst, scan.count);
    if (scan.found && copied > 0 && dst[copied - 1] == '\n') {
        copied--;
    }
    sink.Commit(copied);
    QelUpdateInterest(chan);
    return copied;
}

/* Line sinks over a dynamic string and over a value. */
struct DStringSink {
    Qel_DString *ds;
    int start;
    char *Reserve(int n) {
        start = Qel_DStringLength(ds);
        Qel_DStringSetLength(ds, start + n);
        return Qel_DStringValue(ds) + start;
    }
    void Commit(int n) { Qel_DStringSetLength(ds, start + n); }
};

struct ObjSink {
    Qel_Obj *obj;
    int start;
    char *Reserve(int n) {
        Qel_GetStringFromObj(obj, &start);
        int want = start + n;
        Qel_SetObjLength(obj, want);
        return obj->text + start;
    }
    void Commit(int n) { Qel_SetObjLength(obj, start + n); }
};

/* The code a text of the given length is in, or ANY when none is recognised. */
int DetectCode(const char *text, int length) {
    int code = QEL_ANY;
    if (length <= 0 || Qel_KanjiString(nullptr, text, text + length, &code) != 0) {
        return QEL_ANY;
    }
    return code;
}

}  // namespace

/* ------------------------------------------------------------------------
 * Kanji conversion of channel text.
 */

/*
 * Converts bytes from one kanji code to another through the wide form.
 * Text may hold NUL bytes (the converters stop at one), so each run
 * between them is converted alone and the NULs are kept.
 */
QEL_INTERNAL void QelConvertChannelText(int fromCode, int toCode, const char *bytes, int length,
                                        Qel_DString *out) {
    Qel_DString run;
    Qel_DStringInit(&run);
    const char *p = bytes;
    const char *end = bytes + length;
    while (p < end) {
        const char *nul = static_cast<const char *>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
        const char *stop = nul != nullptr ? nul : end;
        if (stop > p) {
            Qel_DStringSetLength(&run, 0);
            Qel_DStringAppend(&run, p, static_cast<int>(stop - p));
            int n;
            char *converted = QelKanjiConvert(fromCode, toCode, Qel_DStringValue(&run), &n);
            Qel_DStringAppend(out, converted, n);
            Qel_Free(converted);
        }
        if (nul != nullptr) {
            Qel_DStringAppend(out, "", 1);
            stop++;
        }
        p = stop;
    }
    Qel_DStringFree(&run);
}

/* ------------------------------------------------------------------------
 * Creation, registration and lookup.
 */

Qel_Channel Qel_CreateChannel(const ChannelDriver *type, const char *name, Qel_ClientData instanceData,
                              int mask) {
    if (name == nullptr) {
        panic("Qel_CreateChannel: NULL channel name");
    }
    auto *chan = reinterpret_cast<ChannelRecord *>(Qel_Alloc(sizeof(ChannelRecord)));
    std::memset(chan, 0, sizeof(ChannelRecord));
    chan->name = QelStrDup(name);
    chan->flags = mask & (CHAN_READABLE | CHAN_WRITABLE);
    chan->inputTranslation = EOL_AUTO;
    chan->outputTranslation = PlatformOutputEol(type);
    chan->instanceData = instanceData;
    chan->type = type;
    chan->bufSize = CHAN_DEFAULT_BUFSIZE;
    chan->inputCode = QEL_ANY;
    chan->outputCode = QEL_ANY;
    chan->next = io.firstChannel;
    io.firstChannel = chan;
    if (!io.exitHandlerRegistered) {
        io.exitHandlerRegistered = true;
        Qel_CreateExitHandler(ChannelExitHandler, nullptr);
    }
    /*
     * The first channel opened after a standard channel was closed takes
     * its place; a default standard channel being made is not taken for
     * another slot.
     */
    if (!io.makingStdChannel) {
        for (int i = 0; i < 3; ++i) {
            if (io.stdInitialized[i] && io.stdSlots[i] == nullptr) {
                Qel_SetStdChannel(chan, kStdKinds[i]);
                Qel_RegisterChannel(nullptr, chan);
                break;
            }
        }
    }
    return chan;
}

void Qel_RegisterChannel(Qel_Interp *interp, Qel_Channel chan) {
    if (chan->name == nullptr) {
        panic("Qel_RegisterChannel: channel without name");
    }
    if (interp != nullptr) {
        Qel_HashTable *table = GetChannelTable(interp);
        int isNew;
        Qel_HashEntry *e = Qel_CreateHashEntry(table, chan->name, &isNew);
        if (!isNew) {
            if (Qel_GetHashValue(e) == chan) {
                return;
            }
            panic("Qel_RegisterChannel: duplicate channel names");
        }
        Qel_SetHashValue(e, chan);
    }
    chan->refCount++;
}

int Qel_UnregisterChannel(Qel_Interp *interp, Qel_Channel chan) {
    if (interp != nullptr) {
        auto *table = static_cast<Qel_HashTable *>(Qel_GetAssocData(interp, kTableKey, nullptr));
        if (table == nullptr || chan->name == nullptr) {
            return QEL_OK;
        }
        Qel_HashEntry *e = Qel_FindHashEntry(table, chan->name);
        if (e == nullptr || Qel_GetHashValue(e) != chan) {
            return QEL_OK;
        }
        Qel_DeleteHashEntry(e);
        QelDeleteFileEventScripts(chan, interp);
    }
    chan->refCount--;
    CheckStdSlots(chan);
    if (chan->refCount <= 0) {
        if (chan->curOut != nullptr && BufBytes(chan->curOut) > 0) {
            chan->flags |= CHAN_OUTREADY;
        }
        chan->flags |= CHAN_CLOSING;
        if (!(chan->flags & CHAN_BGFLUSH)) {
            return Qel_Close(interp, chan);
        }
    }
    return QEL_OK;
}

Qel_Channel Qel_GetChannel(Qel_Interp *interp, const char *name, int *modeOut) {
    Qel_HashTable *table = GetChannelTable(interp);
    const char *lookup = name;
    int kind = 0;
    if (std::strcmp(name, "stdin") == 0) {
        kind = QEL_STDIN;
    } else if (std::strcmp(name, "stdout") == 0) {
        kind = QEL_STDOUT;
    } else if (std::strcmp(name, "stderr") == 0) {
        kind = QEL_STDERR;
    }
    if (kind != 0) {
        if (Qel_Channel std = Qel_GetStdChannel(kind)) {
            lookup = std->name;
        }
    }
    Qel_HashEntry *e = Qel_FindHashEntry(table, lookup);
    if (e == nullptr) {
        Qel_AppendResult(interp, "can not find channel named \"", name, "\"", nullptr);
        return nullptr;
    }
    auto *chan = static_cast<ChannelRecord *>(Qel_GetHashValue(e));
    if (modeOut != nullptr) {
        *modeOut = chan->flags & (CHAN_READABLE | CHAN_WRITABLE);
    }
    return chan;
}

Qel_Channel Qel_GetStdChannel(int kind) {
    int i = StdIndex(kind);
    if (i < 0) {
        return nullptr;
    }
    if (!io.stdInitialized[i]) {
        bool outer = io.makingStdChannel;
        io.makingStdChannel = true;
        Qel_Channel chan = QelGetDefaultStdChannel(kind);
        io.makingStdChannel = outer;
        io.stdInitialized[i] = true;
        io.stdSlots[i] = chan;
        if (chan != nullptr) {
            Qel_RegisterChannel(nullptr, chan);
        }
    }
    return io.stdSlots[i];
}

void Qel_SetStdChannel(Qel_Channel chan, int kind) {
    int i = StdIndex(kind);
    if (i >= 0) {
        io.stdSlots[i] = chan;
        io.stdInitialized[i] = true;
    }
}

int Qel_GetChannelMode(Qel_Channel chan) { return chan->flags & (CHAN_READABLE | CHAN_WRITABLE); }

const char *Qel_GetChannelName(Qel_Channel chan) { return chan->name; }

const ChannelDriver *Qel_GetChannelType(Qel_Channel chan) { return chan->type; }

Qel_ClientData Qel_GetChannelInstanceData(Qel_Channel chan) { return chan->instanceData; }

int Qel_GetChannelHandle(Qel_Channel chan, int direction, Qel_ClientData *handleOut) {
    if (chan->type == nullptr || (chan->flags & CHAN_DEFUNCT) || chan->type->getHandleProc == nullptr) {
        return QEL_ERROR;
    }
    return chan->type->getHandleProc(chan->instanceData, direction, handleOut);
}

void Qel_CreateCloseHandler(Qel_Channel chan, Qel_CloseProc *proc, Qel_ClientData data) {
    auto *h = reinterpret_cast<CloseHandlerEntry *>(Qel_Alloc(sizeof(CloseHandlerEntry)));
    *h = CloseHandlerEntry{proc, data, chan->closeHandlers};
    chan->closeHandlers = h;
}

void Qel_DeleteCloseHandler(Qel_Channel chan, Qel_CloseProc *proc, Qel_ClientData data) {
    for (CloseHandlerEntry **link = &chan->closeHandlers; *link != nullptr; link = &(*link)->next) {
        CloseHandlerEntry *h = *link;
        if (h->proc == proc && h->data == data) {
            *link = h->next;
            Qel_Free(reinterpret_cast<char *>(h));
            return;
        }
    }
}

HandlerWalk *&QelHandlerWalks() { return io.walks; }

/* ------------------------------------------------------------------------
 * Errors, blocking mode.
 */

int QelCheckChannelErrors(ChannelRecord *chan, int direction) {
    if (chan->unreportedError != 0) {
        Qel_SetErrno(chan->unreportedError);
        chan->unreportedError = 0;
        return -1;
    }
    if (chan->flags & CHAN_DEFUNCT) {
        Qel_SetErrno(EINVAL);
        return -1;
    }
    if (!(chan->flags & direction)) {
        Qel_SetErrno(EACCES);
        return -1;
    }
    if (chan->copy != nullptr) {
        Qel_SetErrno(EBUSY);
        return -1;
    }
    return 0;
}

int QelSetBlockMode(Qel_Interp *interp, ChannelRecord *chan, int mode) {
    if (chan->type == nullptr || (chan->flags & CHAN_DEFUNCT)) {
        return QEL_ERROR;
    }
    if (chan->type->blockModeProc != nullptr) {
        int error = chan->type->blockModeProc(chan->instanceData, mode);
        if (error != 0) {
            Qel_SetErrno(error);
            if (interp != nullptr) {
                Qel_AppendResult(interp, "error setting blocking mode: ", Qel_PosixError(interp),
                                 nullptr);
            }
            return QEL_ERROR;
        }
    }
    if (mode == QEL_MODE_BLOCKING) {
        /*
         * Output left to a background flush must now drain in the
         * foreground: a blocking flush that returned with the queue still
         * full would report success for bytes not yet written.
         */
        bool wasBackground = (chan->flags & CHAN_BGFLUSH) != 0;
        chan->flags &= ~(CHAN_NOBLOCK | CHAN_BGFLUSH);
        if (wasBackground) {
            QelUpdateInterest(chan);
        }
    } else {
        chan->flags |= CHAN_NOBLOCK;
    }
    return QEL_OK;
}

/* ------------------------------------------------------------------------
 * Writing and flushing.
 */

int QelDoWrite(ChannelRecord *chan, const char *src, int srcLen) {
    int consumed = 0;
    bool pendingLF = false; /* the newline of a pair that did not fit */
    while (consumed < srcLen || pendingLF) {
        IoBuffer *b = chan->curOut;
        if (b == nullptr) {
            b = AllocBuffer(chan->bufSize);
            chan->curOut = b;
        }
        char *dst = BufData(b) + b->fill;
        int space = b->capacity - b->fill;
        if (space <= 0) {
            /* A full buffer that could not go out yet: queue it and take another. */
            chan->flags |= CHAN_OUTREADY;
            if (QelFlushChannel(nullptr, chan, false) != 0) {
                return -1;
            }
            continue;
        }
        int used = 0;
        bool sawNewline = false;
        if (pendingLF && space > 0) {
            dst[used++] = '\n';
            pendingLF = false;
            sawNewline = true;
        }
        const char *s = src + consumed;
        int left = srcLen - consumed;
        switch (chan->outputTranslation) {
        case EOL_LF: {
            int n = left < space - used ? left : space - used;
            std::memcpy(dst + used, s, static_cast<size_t>(n));
            if (!sawNewline && (chan->flags & CHAN_LINEBUF)) {
                sawNewline = std::memchr(s, '\n', static_cast<size_t>(n)) != nullptr;
            }
            used += n;
            consumed += n;
            break;
        }
        case EOL_CR: {
            int n = left < space - used ? left : space - used;
            for (int i = 0; i < n; ++i) {
                char c = s[i];
                if (c == '\n') {
                    c = '\r';
                    sawNewline = true;
                }
                dst[used + i] = c;
            }
            used += n;
            consumed += n;
            break;
        }
        case EOL_CRLF: {
            int i = 0;
            while (i < left && used < space) {
                char c = s[i++];
                if (c == '\n') {
                    sawNewline = true;
                    dst[used++] = '\r';
                    if (used < space) {
                        dst[used++] = '\n';
                    } else {
                        pendingLF = true;
                        break;
                    }
                } else {
                    dst[used++] = c;
                }
            }
            consumed += i;
            break;
        }
        case EOL_AUTO:
            panic("Qel_Write: AUTO output translation mode not supported");
        default:
            panic("Qel_Write: unknown output translation mode");
        }
        b->fill += used;
        if (!(chan->flags & CHAN_OUTREADY)) {
            if (BufFull(b) || ((chan->flags & CHAN_LINEBUF) && sawNewline) ||
                (chan->flags & CHAN_NOBUF)) {
                chan->flags |= CHAN_OUTREADY;
            }
        }
        if (chan->flags & CHAN_OUTREADY) {
            if (QelFlushChannel(nullptr, chan, false) != 0) {
                return -1;
            }
        }
    }
    return srcLen;
}

QEL_INTERNAL int QelWriteConverted(ChannelRecord *chan, const char *bytes, int length) {
    if (chan->outputCode != QEL_ANY && length > 0) {
        int code = DetectCode(bytes, length);
        if (code != QEL_ANY && code != chan->outputCode) {
            Qel_DString converted;
            Qel_DStringInit(&converted);
            QelConvertChannelText(code, chan->outputCode, bytes, length, &converted);
            int n = QelDoWrite(chan, Qel_DStringValue(&converted), Qel_DStringLength(&converted));
            Qel_DStringFree(&converted);
            return n < 0 ? -1 : length;
        }
    }
    return QelDoWrite(chan, bytes, length);
}

int Qel_Write(Qel_Channel chan, const char *bytes, int length) {
    if (QelCheckChannelErrors(chan, CHAN_WRITABLE) != 0) {
        return -1;
    }
    if (length < 0) {
        length = static_cast<int>(std::strlen(bytes));
    }
    return QelWriteConverted(chan, bytes, length);
}

int QelFlushChannel(Qel_Interp *interp, ChannelRecord *chan, bool fromBackground) {
    if (chan->flags & CHAN_DEFUNCT) {
        if (interp != nullptr) {
            Qel_AppendResult(interp, "unable to access channel: invalid channel", nullptr);
        }
        Qel_SetErrno(EINVAL);
        return EINVAL;
    }
    int errorCode = 0;
    for (;;) {
        IoBuffer *cur = chan->curOut;
        if (cur != nullptr &&
            (BufFull(cur) || ((chan->flags & CHAN_OUTREADY) && chan->outQueueHead == nullptr))) {
            chan->flags &= ~CHAN_OUTREADY;
            chan->curOut = nullptr;
            cur->next = nullptr;
            if (chan->outQueueHead == nullptr) {
                chan->outQueueHead = cur;
            } else {
                chan->outQueueTail->next = cur;
            }
            chan->outQueueTail = cur;
        }
        if (!fromBackground && (chan->flags & CHAN_BGFLUSH)) {
            return 0;
        }
        IoBuffer *b = chan->outQueueHead;
        if (b == nullptr) {
            break;
        }
        int error = 0;
        int written = chan->type->outputProc(chan->instanceData, BufData(b) + b->drain, BufBytes(b), &error);
        if (written < 0) {
            if (error == EINTR) {
                continue;
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                if (!(chan->flags & CHAN_NOBLOCK)) {
                    panic("Blocking channel driver did not block on output");
                }
                if (!(chan->flags & CHAN_BGFLUSH)) {
                    chan->flags |= CHAN_BGFLUSH;
                    QelUpdateInterest(chan);
                }
                break;
            }
            if (fromBackground) {
                if (chan->unreportedError == 0) {
                    chan->unreportedError = error;
                }
            } else {
                Qel_SetErrno(error);
                if (interp != nullptr) {
                    Qel_SetResult(interp, const_cast<char *>(Qel_PosixError(interp)), QEL_VOLATILE);
                }
                errorCode = error;
            }
            DiscardOutputQueued(chan);
            continue;
        }
        b->drain += written;
        if (BufBytes(b) == 0) {
            chan->outQueueHead = b->next;
            if (chan->outQueueHead == nullptr) {
                chan->outQueueTail = nullptr;
            }
            RecycleBuffer(chan, b);
        }
    }
    if (chan->outQueueHead == nullptr && (chan->flags & CHAN_BGFLUSH)) {
        chan->flags &= ~CHAN_BGFLUSH;
        QelUpdateInterest(chan);
    }
    if ((chan->flags & CHAN_CLOSING) && chan->refCount <= 0 && chan->outQueueHead == nullptr &&
        (chan->curOut == nullptr || BufBytes(chan->curOut) == 0)) {
        return CloseChannel(interp, chan, errorCode);
    }
    return errorCode;
}

int Qel_Flush(Qel_Channel chan) {
    if (QelCheckChannelErrors(chan, CHAN_WRITABLE) != 0) {
        return QEL_ERROR;
    }
    if (chan->curOut != nullptr && BufBytes(chan->curOut) > 0) {
        chan->flags |= CHAN_OUTREADY;
    }
    return QelFlushChannel(nullptr, chan, false) != 0 ? QEL_ERROR : QEL_OK;
}

/* ------------------------------------------------------------------------
 * Reading.
 */

int QelDoRead(ChannelRecord *chan, char *buffer, int count) {
    if (!(chan->flags & CHAN_EOFSTUCK)) {
        chan->flags &= ~CHAN_ATEOF;
    }
    chan->flags &= ~(CHAN_WOULDBLOCK | CHAN_LINEWAIT);
    int copied = 0;
    while (copied < count) {
        int n = CopyAndTranslate(chan, buffer + copied, count - copied);
        if (n == 0) {
            if (chan->flags & CHAN_ATEOF) {
                break;
            }
            if (chan->flags & CHAN_WOULDBLOCK) {
                if (chan->flags & CHAN_NOBLOCK) {
                    break;
                }
                chan->flags &= ~CHAN_WOULDBLOCK;
            }
            int result = GetInput(chan);
            if (result != 0) {
                if (result == EAGAIN) {
                    break;
                }
                return -1;
            }
        }
        copied += n;
    }
    if (copied == count) {
        chan->flags &= ~CHAN_WOULDBLOCK;
    }
    QelUpdateInterest(chan);
    return copied;
}

int Qel_Read(Qel_Channel chan, char *buffer, int count) {
    if (QelCheckChannelErrors(chan, CHAN_READABLE) != 0) {
        return -1;
    }
    return QelDoRead(chan, buffer, count);
}

namespace {

/* Converts the line just appended (from start) into the channel's input code. */
template <typename Replace>
int ConvertLine(ChannelRecord *chan, const char *line, int length, Replace replace) {
    if (chan->inputCode == QEL_ANY || length <= 0) {
        return length;
    }
    int code = DetectCode(line, length);
    if (code == QEL_ANY || code == chan->inputCode) {
        return length;
    }
    Qel_DString converted;
    Qel_DStringInit(&converted);
    QelConvertChannelText(code, chan->inputCode, line, length, &converted);
    int n = Qel_DStringLength(&converted);
    replace(Qel_DStringValue(&converted), n);
    Qel_DStringFree(&converted);
    return n;
}

}  // namespace

int Qel_Gets(Qel_Channel chan, Qel_DString *line) {
    if (QelCheckChannelErrors(chan, CHAN_READABLE) != 0) {
        return -1;
    }
    DStringSink sink{line, 0};
    int n = DoGets(chan, sink);
    if (n <= 0) {
        return n;
    }
    int start = sink.start;
    return ConvertLine(chan, Qel_DStringValue(line) + start, n, [&](const char *text, int len) {
        Qel_DStringSetLength(line, start);
        Qel_DStringAppend(line, text, len);
    });
}

int Qel_GetsObj(Qel_Channel chan, Qel_Obj *line) {
    if (QelCheckChannelErrors(chan, CHAN_READABLE) != 0) {
        return -1;
    }
    ObjSink sink{line, 0};
    int n = DoGets(chan, sink);
    if (n <= 0) {
        return n;
    }
    int start = sink.start;
    return ConvertLine(chan, line->text + start, n, [&](const char *text, int len) {
        Qel_SetObjLength(line, start);
        Qel_AppendToObj(line, text, len);
    });
}

QEL_INTERNAL void QelUngetsInternal(ChannelRecord *chan, const char *bytes, int length, bool atEnd) {
    chan->flags &= ~(CHAN_ATEOF | CHAN_WOULDBLOCK);
    IoBuffer *b = AllocBuffer(length);
    std::memcpy(BufData(b), bytes, static_cast<size_t>(length));
    b->fill = length;
    if (chan->inQueueHead == nullptr) {
        chan->inQueueHead = b;
        chan->inQueueTail = b;
    } else if (atEnd) {
        chan->inQueueTail->next = b;
        chan->inQueueTail = b;
    } else {
        b->next = chan->inQueueHead;
        chan->inQueueHead = b;
    }
    QelUpdateInterest(chan);
}

int Qel_Ungets(Qel_Channel chan, const char *bytes, int length, int atEnd) {
    if (QelCheckChannelErrors(chan, CHAN_READABLE) != 0) {
        return -1;
    }
    if (length < 0) {
        length = static_cast<int>(std::strlen(bytes));
    }
    if (chan->flags & CHAN_EOFSTUCK) {
        return length;
    }
    QelUngetsInternal(chan, bytes, length, atEnd != 0);
    return length;
}

int Qel_Eof(Qel_Channel chan) {
    return (chan->flags & CHAN_EOFSTUCK) ||
           ((chan->flags & CHAN_ATEOF) && InputBuffered(chan) == 0);
}

int Qel_InputBlocked(Qel_Channel chan) { return (chan->flags & CHAN_WOULDBLOCK) ? 1 : 0; }

int Qel_InputBuffered(Qel_Channel chan) {
    long long n = InputBuffered(chan);
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

QEL_INTERNAL bool QelHasDeliverableInput(ChannelRecord *chan) {
    long long n = InputBuffered(chan);
    /* A carriage return held for its partner cannot be read yet. */
    return n > 1 || (n == 1 && !(chan->inputTranslation == EOL_CRLF && (chan->flags & CHAN_PENDINGCR)));
}

void QelDiscardInput(ChannelRecord *chan) {
    while (IoBuffer *b = chan->inQueueHead) {
        chan->inQueueHead = b->next;
        if (chan->inQueueHead == nullptr) {
            chan->inQueueTail = nullptr;
        }
        RecycleBuffer(chan, b);
        if (chan->inQueueHead == b) {
            break; /* kept as the queue's only, empty, buffer */
        }
    }
}

/* ------------------------------------------------------------------------
 * Seeking.
 */

namespace {

/* The checks shared by seek and tell; counts the buffered bytes. */
bool SeekChecks(ChannelRecord *chan, long long *inOut, long long *outOut) {
    if (chan->unreportedError != 0) {
        Qel_SetErrno(chan->unreportedError);
        chan->unreportedError = 0;
        return false;
    }
    if (!(chan->flags & (CHAN_READABLE | CHAN_WRITABLE))) {
        Qel_SetErrno(EACCES);
        return false;
    }
    if (chan->copy != nullptr) {
        Qel_SetErrno(EBUSY);
        return false;
    }
    if ((chan->flags & CHAN_DEFUNCT) || chan->type->seekProc == nullptr) {
        Qel_SetErrno(EINVAL);
        return false;
    }
    *inOut = InputBuffered(chan);
    *outOut = OutputBuffered(chan);
    if (*inOut > 0 && *outOut > 0) {
        Qel_SetErrno(EFAULT);
        return false;
    }
    return true;
}

}  // namespace

long Qel_Seek(Qel_Channel chan, long offset, int mode) {
    long long inBuffered, outBuffered;
    if (!SeekChecks(chan, &inBuffered, &outBuffered)) {
        return -1;
    }
    if (chan->curOut != nullptr && BufBytes(chan->curOut) > 0) {
        chan->flags |= CHAN_OUTREADY;
    }
    if (mode == QEL_SEEK_CUR) {
        offset -= static_cast<long>(inBuffered);
    }
    QelDiscardInput(chan);
    chan->flags &= ~(CHAN_ATEOF | CHAN_EOFSTUCK | CHAN_WOULDBLOCK | CHAN_PENDINGCR);

    bool wasNonBlocking = (chan->flags & CHAN_NOBLOCK) != 0;
    if (wasNonBlocking) {
        if (chan->type->blockModeProc != nullptr) {
            int error = chan->type->blockModeProc(chan->instanceData, QEL_MODE_BLOCKING);
            if (error != 0) {
                Qel_SetErrno(error);
                return -1;
            }
        }
        chan->flags &= ~(CHAN_NOBLOCK | CHAN_BGFLUSH);
    }
    long result;
    if (QelFlushChannel(nullptr, chan, false) != 0) {
        result = -1;
    } else {
        int error = 0;
        result = chan->type->seekProc(chan->instanceData, offset, mode, &error);
        if (result == -1) {
            Qel_SetErrno(error);
        }
    }
    if (wasNonBlocking) {
        chan->flags |= CHAN_NOBLOCK;
        if (chan->type->blockModeProc != nullptr) {
            int error = chan->type->blockModeProc(chan->instanceData, QEL_MODE_NONBLOCKING);
            if (error != 0) {
                Qel_SetErrno(error);
                return -1;
            }
        }
        QelUpdateInterest(chan);
    }
    return result;
}

long Qel_Tell(Qel_Channel chan) {
    long long inBuffered, outBuffered;
    if (!SeekChecks(chan, &inBuffered, &outBuffered)) {
        return -1;
    }
    int error = 0;
    long pos = chan->type->seekProc(chan->instanceData, 0, QEL_SEEK_CUR, &error);
    if (pos == -1) {
        Qel_SetErrno(error);
        return -1;
    }
    if (inBuffered > 0) {
        return pos - static_cast<long>(inBuffered);
    }
    return pos + static_cast<long>(outBuffered);
}

/* ------------------------------------------------------------------------
 * Closing.
 */

int Qel_Close(Qel_Interp *interp, Qel_Channel chan) {
    if (chan == nullptr) {
        return QEL_OK;
    }
    CheckStdSlots(chan);
    if (chan->refCount > 0) {
        panic("called Qel_Close on channel with refCount > 0");
    }
    DetachChannel(chan);
    if (chan->curOut != nullptr && BufBytes(chan->curOut) > 0) {
        chan->flags |= CHAN_OUTREADY;
    }
    chan->flags |= CHAN_CLOSING;
    if (chan->flags & CHAN_DEFUNCT) {
        /* Nothing can be written any more; release the record all the same. */
        if (interp != nullptr) {
            Qel_AppendResult(interp, "unable to access channel: invalid channel", nullptr);
        }
        Qel_SetErrno(EINVAL);
        CloseChannel(interp, chan, EINVAL);
        return QEL_ERROR;
    }
    QelUpdateInterest(chan);
    return QelFlushChannel(interp, chan, false) != 0 ? QEL_ERROR : QEL_OK;
}
