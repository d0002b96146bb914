/*
 * qelIO.h --
 *
 *	The records of the channel layer, shared by its modules: qelIO.cc
 *	(channels, buffers, reading, writing, closing), qelIOConfig.cc
 *	(options), qelIOEvent.cc (channel handlers, file events, background
 *	copies) and qelIOCmd.cc (the channel commands).  Drivers see only the
 *	public interface of qel.h.
 */

#ifndef QEL_IO_H
#define QEL_IO_H

#include "qelInt.h"

/* Bits of ChannelRecord::flags.  The readable and writable bits are the mode. */
#define CHAN_READABLE 2
#define CHAN_WRITABLE 4
#define CHAN_NOBLOCK 8
#define CHAN_LINEBUF 16
#define CHAN_NOBUF 32
#define CHAN_OUTREADY 64
#define CHAN_BGFLUSH 128
#define CHAN_CLOSING 256
#define CHAN_ATEOF 512
#define CHAN_EOFSTUCK 1024
#define CHAN_WOULDBLOCK 2048
#define CHAN_PENDINGCR 4096
#define CHAN_DEFUNCT 8192
#define CHAN_LINEWAIT 16384

/* End-of-line translation modes. */
#define EOL_AUTO 0
#define EOL_CR 1
#define EOL_LF 2
#define EOL_CRLF 3

#define CHAN_DEFAULT_BUFSIZE 4096
#define CHAN_MIN_BUFSIZE 10
#define CHAN_MAX_BUFSIZE 1048576

/*
 * A buffer of the input queue, the output queue or the spare slots.  The
 * data area follows the header in the same allocation.
 */
struct IoBuffer {
    int fill;       /* index of the next byte to add */
    int drain;      /* index of the next byte to remove */
    int capacity;   /* bytes in the data area */
    IoBuffer *next;
};

inline char *BufData(IoBuffer *b) { return reinterpret_cast<char *>(b + 1); }
inline int BufBytes(const IoBuffer *b) { return b->fill - b->drain; }
inline bool BufFull(const IoBuffer *b) { return b->fill >= b->capacity; }

struct CloseHandlerEntry {
    Qel_CloseProc *proc;
    Qel_ClientData data;
    CloseHandlerEntry *next;
};

struct ChannelHandlerEntry {
    ChannelRecord *chan;
    int mask;
    Qel_ChannelProc *proc;
    Qel_ClientData data;
    ChannelHandlerEntry *next;
};

struct FileEventScript {
    ChannelRecord *chan;
    char *script;
    Qel_Interp *interp;
    int mask;
    FileEventScript *next;
};

/* One running fcopy.  The copy buffer follows the record in the same block. */
struct CopyJob {
    ChannelRecord *inChan;
    ChannelRecord *outChan;
    int readFlags;       /* the input channel's flags when the copy began */
    int writeFlags;      /* the output channel's flags when the copy began */
    long long toRead;    /* bytes still to copy; -1 until end of file */
    long long total;     /* bytes copied so far */
    Qel_Interp *interp;
    Qel_Obj *command;    /* a reference; null for a blocking copy */
    int bufSize;
};

inline char *CopyBuffer(CopyJob *job) { return reinterpret_cast<char *>(job + 1); }

struct ChannelRecord {
    char *name;
    int flags;
    int inputTranslation;
    int outputTranslation;
    int inEofChar;
    int outEofChar;
    int unreportedError;
    Qel_ClientData instanceData;
    const ChannelDriver *type;       /* null once finally closed */
    int refCount;
    CloseHandlerEntry *closeHandlers;
    IoBuffer *curOut;
    IoBuffer *outQueueHead;
    IoBuffer *outQueueTail;
    IoBuffer *savedInBuf;
    IoBuffer *inQueueHead;
    IoBuffer *inQueueTail;
    ChannelHandlerEntry *handlers;
    int interestMask;
    ChannelRecord *next;             /* process-wide list of open channels */
    FileEventScript *scripts;
    int bufSize;
    Qel_TimerToken timer;
    CopyJob *copy;
    int inputCode;
    int outputCode;
};

/* A walk over the handlers of a channel (Qel_NotifyChannel); walks nest. */
struct HandlerWalk {
    ChannelHandlerEntry *nextHandler;
    HandlerWalk *outer;
};

/* qelIO.cc */
QEL_INTERNAL int QelCheckChannelErrors(ChannelRecord *chan, int direction);
QEL_INTERNAL int QelDoRead(ChannelRecord *chan, char *buffer, int count);
QEL_INTERNAL int QelDoWrite(ChannelRecord *chan, const char *bytes, int length);
QEL_INTERNAL int QelFlushChannel(Qel_Interp *interp, ChannelRecord *chan, bool fromBackground);
QEL_INTERNAL int QelSetBlockMode(Qel_Interp *interp, ChannelRecord *chan, int mode);
QEL_INTERNAL void QelDiscardInput(ChannelRecord *chan);
QEL_INTERNAL HandlerWalk *&QelHandlerWalks();

/* qelIOEvent.cc */
QEL_INTERNAL void QelUpdateInterest(ChannelRecord *chan);
QEL_INTERNAL void QelStopCopy(CopyJob *job);
QEL_INTERNAL void QelDeleteFileEventScripts(ChannelRecord *chan, Qel_Interp *interp);
QEL_INTERNAL void QelFreeAllFileEventScripts(ChannelRecord *chan);

/* qelIOCmd.cc */
QEL_INTERNAL int QelPosixErrorResult(Qel_Interp *interp, const char *prefix, const char *name);

#endif /* QEL_IO_H */
