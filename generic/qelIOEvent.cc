/*
 * qelIOEvent.cc --
 *
 *	Events on channels: channel handlers and the interest a channel
 *	tells its driver about, the zero-delay timer that keeps delivering
 *	readable events while input is buffered, notification of handlers
 *	(which may close their own channel or delete other handlers), the
 *	fileevent command with its per-interpreter scripts, and the copy
 *	behind fcopy, run to completion or in the background one buffer per
 *	event.
 */

#include "qelIO.h"

#include <climits>
#include <cstdio>

QEL_INTERNAL bool QelHasDeliverableInput(ChannelRecord *chan);
QEL_INTERNAL int QelWriteConverted(ChannelRecord *chan, const char *bytes, int length);
QEL_INTERNAL void QelUngetsInternal(ChannelRecord *chan, const char *bytes, int length, bool atEnd);

namespace {

// The mask is rebuilt from the whole list because, when one handler goes, another may still want
// the same event.
void RecomputeInterest(ChannelRecord *chan) {
    int mask = 0;
    for (ChannelHandlerEntry *h = chan->handlers; h != nullptr; h = h->next) {
        mask |= h->mask;
    }
    chan->interestMask = mask;
}

void ChannelTimerProc(Qel_ClientData data) {
    auto *chan = static_cast<ChannelRecord *>(data);
    // This timer has fired and its token is spent. Clearing the field first lets QelUpdateInterest
    // arm a new one if the branch below ends there.
    chan->timer = nullptr;
    // The conditions are tested again because the input may have been read or the handler removed
    // between arming and firing.
    if (!(chan->flags & CHAN_LINEWAIT) && (chan->interestMask & QEL_READABLE) &&
        QelHasDeliverableInput(chan)) {
        /* Re-armed first: the handler may consume everything or close the channel. */
        chan->timer = Qel_CreateTimerHandler(0, ChannelTimerProc, chan);
        Qel_NotifyChannel(chan, QEL_READABLE);
    } else {
        // While the timer had charge of readable events, the driver was told not to watch for
        // them. With nothing left to deliver, this call gives that interest back to the driver.
        QelUpdateInterest(chan);
    }
}

}  // namespace

void QelUpdateInterest(ChannelRecord *chan) {
    if (chan->type == nullptr || (chan->flags & CHAN_DEFUNCT)) {
        return;
    }
    int mask = chan->interestMask;
    // A background flush needs writable events even when no handler asks for them;
    // Qel_NotifyChannel uses them to go on flushing.
    if (chan->flags & CHAN_BGFLUSH) {
        mask |= QEL_WRITABLE;
    }
    /*
     * Input already buffered is delivered by a timer rather than by the
     * driver, which cannot know about it; a partial line waits for the
     * driver all the same.
     */
    if ((mask & QEL_READABLE) && !(chan->flags & CHAN_LINEWAIT) && QelHasDeliverableInput(chan)) {
        // With handlers for both events and input in the buffer, the driver is told to watch for
        // writable only, and the timer supplies the readable events. The test on chan->timer keeps
        // a second timer from being armed.
        mask &= ~QEL_READABLE;
        if (chan->timer == nullptr) {
            chan->timer = Qel_CreateTimerHandler(0, ChannelTimerProc, chan);
        }
    }
    chan->type->watchProc(chan->instanceData, mask);
}

// A handler is known by its proc and data together. A second call with the same pair replaces the
// mask rather than adding to it. A new entry goes to the head of the list, so a walk already under
// way on this channel does not reach it.
void Qel_CreateChannelHandler(Qel_Channel chan, int mask, Qel_ChannelProc *proc, Qel_ClientData data) {
    ChannelHandlerEntry *h = chan->handlers;
    while (h != nullptr && !(h->proc == proc && h->data == data)) {
        h = h->next;
    }
    if (h == nullptr) {
        h = reinterpret_cast<ChannelHandlerEntry *>(Qel_Alloc(sizeof(ChannelHandlerEntry)));
        *h = ChannelHandlerEntry{chan, mask, proc, data, chan->handlers};
        chan->handlers = h;
    }
    h->mask = mask;
    // interestMask must be current before QelUpdateInterest, which reads it to tell the driver.
    RecomputeInterest(chan);
    QelUpdateInterest(chan);
}

void Qel_DeleteChannelHandler(Qel_Channel chan, Qel_ChannelProc *proc, Qel_ClientData data) {
    for (ChannelHandlerEntry **link = &chan->handlers; *link != nullptr; link = &(*link)->next) {
        ChannelHandlerEntry *h = *link;
        if (h->proc != proc || h->data != data) {
            continue;
        }
        // Notifications may be nested, so each walk in progress is corrected, not just the
        // innermost. With handlers A, B and C, if A deletes B, the walk that had B as its next is
        // moved on to C instead of following freed memory.
        for (HandlerWalk *w = QelHandlerWalks(); w != nullptr; w = w->outer) {
            if (w->nextHandler == h) {
                w->nextHandler = h->next;
            }
        }
        *link = h->next;
        Qel_Free(reinterpret_cast<char *>(h));
        RecomputeInterest(chan);
        QelUpdateInterest(chan);
        return;
    }
}

void Qel_NotifyChannel(Qel_Channel chan, int mask) {
    // A handler may close the channel; this hold keeps the record usable until the function
    // returns.
    Preserved keep(chan);
    // While a background flush is under way, the writable event belongs to the flush and is taken
    // out of the mask, so handlers do not see it.
    if ((chan->flags & CHAN_BGFLUSH) && (mask & QEL_WRITABLE)) {
        QelFlushChannel(nullptr, chan, true);
        mask &= ~QEL_WRITABLE;
    }
    // The walk lives on this stack frame and is linked into the shared chain so that
    // Qel_DeleteChannelHandler can find it. It must be unlinked before the function returns, which
    // also restores the enclosing walk.
    HandlerWalk walk{nullptr, QelHandlerWalks()};
    QelHandlerWalks() = &walk;
    for (ChannelHandlerEntry *h = chan->handlers; h != nullptr;) {
        if (h->mask & mask) {
            // The successor is stored before the call because the handler may delete itself, after
            // which h cannot be read. The walk's copy is the one that deletions correct.
            walk.nextHandler = h->next;
            // The handler receives the whole event mask, not just the bits it asked for.
            h->proc(h->data, mask);
            h = walk.nextHandler;
        } else {
            h = h->next;
        }
    }
    QelHandlerWalks() = walk.outer;
    // A null type means a handler closed the channel, and there is no driver left to tell.
    // Otherwise handlers may have read or left input, so the choice between timer and driver is
    // made afresh.
    if (chan->type != nullptr) {
        QelUpdateInterest(chan);
    }
}

/* ------------------------------------------------------------------------
 * fileevent.
 */

namespace {

// The interpreter and the event together are the key, and Qel_FileEventCmd keeps at most one
// script for each such pair on a channel.
FileEventScript *FindScript(ChannelRecord *chan, Qel_Interp *interp, int mask) {
    for (FileEventScript *s = chan->scripts; s != nullptr; s = s->next) {
        if (s->interp == interp && s->mask == mask) {
            return s;
        }
    }
    return nullptr;
}

void ScriptInvoker(Qel_ClientData data, int mask);

void DeleteScript(ChannelRecord *chan, Qel_Interp *interp, int mask) {
    for (FileEventScript **link = &chan->scripts; *link != nullptr; link = &(*link)->next) {
        FileEventScript *s = *link;
        if (s->interp == interp && s->mask == mask) {
            *link = s->next;
            // The record is the handler's client data, so the handler goes first; otherwise an
            // event could reach a freed record.
            Qel_DeleteChannelHandler(chan, ScriptInvoker, s);
            Qel_Free(s->script);
            Qel_Free(reinterpret_cast<char *>(s));
            return;
        }
    }
}

/* Runs a file-event script at global level; a failing script stops firing. */
void ScriptInvoker(Qel_ClientData data, int) {
    auto *s = static_cast<FileEventScript *>(data);
    // These fields are read before the script runs because it may delete its own record, and s
    // cannot be used after that.
    ChannelRecord *chan = s->chan;
    Qel_Interp *interp = s->interp;
    int mask = s->mask;
    Preserved keepInterp(interp);
    /* The script is copied before it runs: it may replace or delete itself. */
    int result = Qel_GlobalEval(interp, s->script);
    if (result != QEL_OK) {
        // The script may have closed its channel, so the type is checked first. DeleteScript
        // searches by interpreter and event and does nothing if the record is already gone.
        if (chan->type != nullptr) {
            DeleteScript(chan, interp, mask);
        }
        Qel_BackgroundError(interp);
    }
}

}  // namespace

void QelDeleteFileEventScripts(ChannelRecord *chan, Qel_Interp *interp) {
    for (FileEventScript **link = &chan->scripts; *link != nullptr;) {
        FileEventScript *s = *link;
        // Records of other interpreters stay. The link moves on only past a kept record; after a
        // removal it already leads to the next one.
        if (s->interp != interp) {
            link = &s->next;
            continue;
        }
        *link = s->next;
        Qel_DeleteChannelHandler(chan, ScriptInvoker, s);
        Qel_Free(s->script);
        Qel_Free(reinterpret_cast<char *>(s));
    }
}

void QelFreeAllFileEventScripts(ChannelRecord *chan) {
    // Each record is taken off the head before it is freed, so the list holds only live records
    // throughout.
    while (FileEventScript *s = chan->scripts) {
        chan->scripts = s->next;
        Qel_DeleteChannelHandler(chan, ScriptInvoker, s);
        Qel_Free(s->script);
        Qel_Free(reinterpret_cast<char *>(s));
    }
}

int Qel_FileEventCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    if (argc != 3 && argc != 4) {
        Qel_AppendResult(interp, "wrong # args: must be \"", argv[0], " channelId event ?script?",
                         nullptr);
        return QEL_ERROR;
    }
    const char *event = argv[2];
    size_t length = std::strlen(event);
    int mask;
    // Prefixes are accepted, so "r" is enough. The first-letter test refuses an empty name, which
    // the zero-length comparison would let through.
    if (event[0] == 'r' && std::strncmp(event, "readable", length) == 0) {
        mask = QEL_READABLE;
    } else if (event[0] == 'w' && std::strncmp(event, "writable", length) == 0) {
        mask = QEL_WRITABLE;
    } else {
        Qel_AppendResult(interp, "bad event name \"", event, "\": must be readable or writable",
                         nullptr);
        return QEL_ERROR;
    }
    int mode;
    Qel_Channel chan = Qel_GetChannel(interp, argv[1], &mode);
    if (chan == nullptr) {
        return QEL_ERROR;
    }
    if (!(mode & mask)) {
        Qel_AppendResult(interp, "channel is not ", mask == QEL_READABLE ? "readable" : "writable",
                         nullptr);
        return QEL_ERROR;
    }
    // Without a script argument this is a query; when no script is set, the result is left alone
    // and the command still succeeds.
    if (argc == 3) {
        if (FileEventScript *s = FindScript(chan, interp, mask)) {
            Qel_SetResult(interp, s->script, QEL_VOLATILE);
        }
        return QEL_OK;
    }
    // An empty script removes the present one, and it is no error if there is none.
    if (argv[3][0] == '\0') {
        DeleteScript(chan, interp, mask);
        return QEL_OK;
    }
    if (FileEventScript *s = FindScript(chan, interp, mask)) {
        char *old = s->script;
        // The channel handler needs no change, because its client data is the record and only the
        // text in it is replaced.
        s->script = QelStrDup(argv[3]);
        Qel_Free(old);
        return QEL_OK;
    }
    auto *s = reinterpret_cast<FileEventScript *>(Qel_Alloc(sizeof(FileEventScript)));
    *s = FileEventScript{chan, QelStrDup(argv[3]), interp, mask, chan->scripts};
    chan->scripts = s;
    // The record is the client data, so scripts of different interpreters or events count as
    // separate handlers, though they share one proc.
    Qel_CreateChannelHandler(chan, mask, ScriptInvoker, s);
    return QEL_OK;
}

/* ------------------------------------------------------------------------
 * Copying between channels.
 */

namespace {

void CopyEventProc(Qel_ClientData data, int mask);

/* The count of a copy as a value; counts beyond 32 bits stay exact as text. */
Qel_Obj *CountObj(long long n) {
    if (n <= INT_MAX) {
        return Qel_NewIntObj(static_cast<int>(n));
    }
    char buf[32];
    int len = std::snprintf(buf, sizeof buf, "%lld", n);
    return Qel_NewStringObj(buf, len);
}

// The error number must be current when this is called, which is why the deferred errors in
// CopyData go through Qel_SetErrno first.
Qel_Obj *CopyErrorObj(Qel_Interp *interp, const char *what, const char *name) {
    Qel_Obj *msg = Qel_NewObj();
    Qel_AppendStringsToObj(msg, "error ", what, " \"", name, "\": ", Qel_PosixError(interp), nullptr);
    return msg;
}

/*
 * Bytes of the chunk that can be converted on their own: when the output
 * converts kanji codes, a chunk is cut after its last line end so that no
 * character (nor a JIS shift state) is split between two conversions.
 */
int ConvertibleLength(const CopyJob *job, const char *buffer, int n, int asked) {
    // Without conversion, or when fewer bytes came than were asked for, the chunk is used whole.
    if (job->outChan->outputCode == QEL_ANY || n < asked) {
        return n;
    }
    // If 10 bytes were asked for and read and the last line end is at index 6, the result is 7 and
    // the caller pushes back 3. A chunk with no line end is used whole, so a positive n gives at
    // least 1 and the copy moves forward.
    for (int i = n - 1; i >= 0; --i) {
        if (buffer[i] == '\n') {
            return i + 1;
        }
    }
    return n;
}

/* One step of a copy; finishes it (and calls its command) when it is done. */
int CopyData(CopyJob *job, int mask) {
    ChannelRecord *in = job->inChan;
    ChannelRecord *out = job->outChan;
    Qel_Interp *interp = job->interp;
    Qel_Obj *command = job->command;
    Qel_Obj *errObj = nullptr;
    char *buffer = CopyBuffer(job);

    while (job->toRead != 0) {
        // An error left over from earlier work on either channel ends the copy before more data
        // moves. The field is cleared as the error is taken over, so it is not reported twice.
        if (in->unreportedError != 0) {
            Qel_SetErrno(in->unreportedError);
            in->unreportedError = 0;
            errObj = CopyErrorObj(interp, "reading", in->name);
            break;
        }
        if (out->unreportedError != 0) {
            Qel_SetErrno(out->unreportedError);
            out->unreportedError = 0;
            errObj = CopyErrorObj(interp, "writing", out->name);
            break;
        }
        // With a buffer of 4096 and 10000 bytes to copy, full reads ask for 4096, 4096 and then
        // 1808. A negative toRead means up to end of file and asks for a full buffer each time.
        int size = (job->toRead < 0 || job->toRead > job->bufSize) ? job->bufSize
                                                                    : static_cast<int>(job->toRead);
        int n = QelDoRead(in, buffer, size);
        if (n < 0) {
            errObj = CopyErrorObj(interp, "reading", in->name);
            break;
        }
        if (n == 0) {
            if (Qel_Eof(in)) {
                break;
            }
            if (mask & QEL_READABLE) {
                return QEL_OK; /* woken without data */
            }
            // The input has run dry, so the copy must wait on it. The writable handler is removed
            // first, or it would keep firing with nothing to write.
            if (mask & QEL_WRITABLE) {
                Qel_DeleteChannelHandler(out, CopyEventProc, job);
            }
            Qel_CreateChannelHandler(in, QEL_READABLE, CopyEventProc, job);
            return QEL_OK;
        }
        int keep = ConvertibleLength(job, buffer, n, size);
        if (keep < n) {
            // The tail goes back to the input and is read again in the next step; only the bytes
            // kept are counted below.
            QelUngetsInternal(in, buffer + keep, n - keep, false);
            n = keep;
        }
        if (QelWriteConverted(out, buffer, n) < 0) {
            errObj = CopyErrorObj(interp, "writing", out->name);
            break;
        }
        /* Counted before the flush check: these bytes are on their way. */
        if (job->toRead > 0) {
            job->toRead -= n;
        }
        job->total += n;
        // The output could not take everything at once. The copy changes over to waiting for
        // writable and stops listening to the input, so that data does not pile up in memory.
        if (out->flags & CHAN_BGFLUSH) {
            if (!(mask & QEL_WRITABLE)) {
                if (mask & QEL_READABLE) {
                    Qel_DeleteChannelHandler(in, CopyEventProc, job);
                }
                Qel_CreateChannelHandler(out, QEL_WRITABLE, CopyEventProc, job);
            }
            return QEL_OK;
        }
        if (command != nullptr) {
            /* In the background one buffer goes per event, so that others get their turn. */
            if (mask == 0) {
                // On the direct first call no handler exists yet, and without this one nothing
                // would call the copy again. On later calls the handler that woke it stays.
                Qel_CreateChannelHandler(out, QEL_WRITABLE, CopyEventProc, job);
            }
            return QEL_OK;
        }
    }

    long long total = job->total;
    if (command != nullptr) {
        // QelStopCopy frees the job and drops its reference to the command, so the total and a
        // reference of our own are secured before it runs.
        Qel_IncrRefCount(command);
    }
    QelStopCopy(job);
    int result = QEL_OK;
    if (command != nullptr) {
        // The count and any error text are appended to a copy, which leaves the caller's command
        // object unchanged.
        Qel_Obj *script = Qel_DuplicateObj(command);
        Qel_IncrRefCount(script);
        Preserved keepInterp(interp);
        /* A callback that is not a list cannot take the count: that is its error. */
        Qel_Obj *countObj = CountObj(total);
        Qel_IncrRefCount(countObj);
        bool appended = Qel_ListObjAppendElement(interp, script, countObj) == QEL_OK;
        Qel_DecrRefCount(countObj);
        if (errObj != nullptr) {
            // The reference is taken and dropped even when the count could not be appended, so the
            // message object is released either way.
            Qel_IncrRefCount(errObj);
            if (appended) {
                appended = Qel_ListObjAppendElement(interp, script, errObj) == QEL_OK;
            }
            Qel_DecrRefCount(errObj);
        }
        if (!appended || Qel_GlobalEvalObj(interp, script) != QEL_OK) {
            Qel_BackgroundError(interp);
            result = QEL_ERROR;
        }
        Qel_DecrRefCount(script);
        Qel_DecrRefCount(command);
    } else if (errObj != nullptr) {
        // Without a command the caller is waiting, so the error or the count becomes the
        // interpreter's result.
        Qel_SetObjResult(interp, errObj);
        result = QEL_ERROR;
    } else {
        Qel_SetObjResult(interp, CountObj(total));
    }
    return result;
}

// The result can be dropped: CopyData has already passed a failing command to Qel_BackgroundError.
void CopyEventProc(Qel_ClientData data, int mask) { CopyData(static_cast<CopyJob *>(data), mask); }

}  // namespace

void QelStopCopy(CopyJob *job) {
    if (job == nullptr) {
        return;
    }
    ChannelRecord *in = job->inChan;
    ChannelRecord *out = job->outChan;
    int inMode = (job->readFlags & CHAN_NOBLOCK) ? QEL_MODE_NONBLOCKING : QEL_MODE_BLOCKING;
    // The mode is set only where it differs from the saved one. A failure is not reported, as no
    // interpreter is passed.
    if ((in->flags & CHAN_NOBLOCK) != (job->readFlags & CHAN_NOBLOCK)) {
        QelSetBlockMode(nullptr, in, inMode);
    }
    if (out != in) {
        int outMode = (job->writeFlags & CHAN_NOBLOCK) ? QEL_MODE_NONBLOCKING : QEL_MODE_BLOCKING;
        if ((out->flags & CHAN_NOBLOCK) != (job->writeFlags & CHAN_NOBLOCK)) {
            QelSetBlockMode(nullptr, out, outMode);
        }
    }
    // Only the two buffering flags are taken from the saved set; the others may have changed
    // during the copy and keep their present values.
    out->flags = (out->flags & ~(CHAN_LINEBUF | CHAN_NOBUF)) |
                 (job->writeFlags & (CHAN_LINEBUF | CHAN_NOBUF));
    // Only a copy with a command runs from events, so only then are there handlers to remove. They
    // carry the job as client data and must be gone before it is freed.
    if (job->command != nullptr) {
        Qel_DeleteChannelHandler(in, CopyEventProc, job);
        if (out != in) {
            Qel_DeleteChannelHandler(out, CopyEventProc, job);
        }
        Qel_DecrRefCount(job->command);
    }
    // Both channels point to the job; clearing them ends the busy state and leaves no pointer to
    // freed memory.
    in->copy = nullptr;
    out->copy = nullptr;
    Qel_Free(reinterpret_cast<char *>(job));
}

int QelCopyChannel(Qel_Interp *interp, Qel_Channel inChan, Qel_Channel outChan, int count,
                   Qel_Obj *command) {
    // A channel can take part in one copy at a time, because it has a single copy field and one
    // set of saved flags.
    if (inChan->copy != nullptr) {
        Qel_AppendResult(interp, "channel \"", inChan->name, "\" is busy", nullptr);
        return QEL_ERROR;
    }
    if (outChan->copy != nullptr) {
        Qel_AppendResult(interp, "channel \"", outChan->name, "\" is busy", nullptr);
        return QEL_ERROR;
    }
    // The flags are saved before anything is changed, since QelStopCopy restores from them and
    // Qel_GetChannelOption reports them during the copy.
    int readFlags = inChan->flags;
    int writeFlags = outChan->flags;
    int mode = command != nullptr ? QEL_MODE_NONBLOCKING : QEL_MODE_BLOCKING;
    int wantFlag = command != nullptr ? CHAN_NOBLOCK : 0;
    if ((readFlags & CHAN_NOBLOCK) != wantFlag) {
        if (QelSetBlockMode(interp, inChan, mode) != QEL_OK) {
            return QEL_ERROR;
        }
    }
    if (inChan != outChan && (writeFlags & CHAN_NOBLOCK) != wantFlag) {
        if (QelSetBlockMode(interp, outChan, mode) != QEL_OK) {
            // The input may already have been switched, so its old mode is put back before
            // failing. No interpreter is passed, which keeps the first error message.
            QelSetBlockMode(nullptr, inChan,
                            (readFlags & CHAN_NOBLOCK) ? QEL_MODE_NONBLOCKING : QEL_MODE_BLOCKING);
            return QEL_ERROR;
        }
    }
    outChan->flags = (outChan->flags & ~CHAN_LINEBUF) | CHAN_NOBUF;

    // The size is fixed for the life of the job, because the buffer is allocated in one block with
    // it. Qel_SetChannelBufferSize may change the channel's own size meanwhile, so reads are
    // limited by job->bufSize.
    int bufSize = inChan->bufSize;
    auto *job = reinterpret_cast<CopyJob *>(
        Qel_Alloc(static_cast<unsigned>(sizeof(CopyJob)) + static_cast<unsigned>(bufSize)));
    *job = CopyJob{inChan, outChan, readFlags, writeFlags, count < 0 ? -1 : count, 0, interp,
                   command, bufSize};
    if (command != nullptr) {
        // The job holds its own reference to the command, which QelStopCopy gives up.
        Qel_IncrRefCount(command);
    }
    inChan->copy = job;
    outChan->copy = job;
    // The first step runs at once. With a count of 0 the loop is not entered, and the command is
    // called before this function returns.
    return CopyData(job, 0);
}
