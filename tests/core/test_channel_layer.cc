/*
 * The channel layer over a memory driver: registration and reference
 * counts, the standard channels, close handlers, channel handlers and
 * their re-entrancy, options and their messages, seek and tell over
 * buffered data, background flushes and their errors, and the state left
 * after process exit.
 */

#include "chanTestUtil.h"

#include <list>

namespace {

/* Streams live in the fixture: channels left open are closed after the test body. */
class ChannelTest : public LoopInterpTest {
  protected:
    // Channels keep the address of their stream. A list never moves its elements, so references
    // handed out earlier stay valid as more streams are added; a vector could move them.
    MemStream &NewStream() { return streams.emplace_back(); }
    std::list<MemStream> streams;
};

TEST_F(ChannelTest, RegistrationCountsInterpretersAndTheLastOneCloses) {
    MemStream &m = NewStream();
    Qel_Channel chan = NewMemChannel(&m, "memA");
    Qel_Interp *other = Qel_CreateInterp();
    Qel_RegisterChannel(interp, chan);
    // References so far: one for interp, still one after this call, then two with the other
    // interpreter. Unregistering from interp leaves one, and deleting the other interpreter brings
    // the count to zero and closes the channel.
    Qel_RegisterChannel(interp, chan); /* same name, same channel: no second reference */
    Qel_RegisterChannel(other, chan);
    int mode = 0;
    EXPECT_EQ(Qel_GetChannel(other, "memA", &mode), chan);
    EXPECT_EQ(mode, QEL_READABLE | QEL_WRITABLE);
    EXPECT_EQ(Qel_UnregisterChannel(interp, chan), QEL_OK);
    EXPECT_EQ(m.closeCount, 0);
    // The lookup fails in interp although the channel is still open, because names are resolved
    // per interpreter.
    EXPECT_EQ(Qel_GetChannel(interp, "memA", nullptr), nullptr);
    EXPECT_EQ(Result(), "can not find channel named \"memA\"");
    EXPECT_EQ(Qel_UnregisterChannel(interp, chan), QEL_OK); /* not registered there: nothing */
    EXPECT_EQ(m.closeCount, 0);
    Qel_DeleteInterp(other); /* its reference was the last */
    EXPECT_EQ(m.closeCount, 1);
}

TEST_F(ChannelTest, DefaultStandardChannelsAndTheirBuffering) {
    struct Expect {
        const char *name;
        const char *channel;
        const char *buffering;
        const char *translation;
    };
    const Expect expects[] = {
        {"stdin", "file0", "line", "auto"},
        {"stdout", "file1", "line", "lf"},
        {"stderr", "file2", "none", "lf"},
    };
    for (const Expect &e : expects) {
        SCOPED_TRACE(e.name);
        Qel_Channel chan = Qel_GetChannel(interp, e.name, nullptr);
        ASSERT_NE(chan, nullptr);
        // "stdin" and the others are names for the lookup; the channel's own name is made from its
        // descriptor number.
        EXPECT_STREQ(Qel_GetChannelName(chan), e.channel);
        EXPECT_STREQ(Qel_GetChannelType(chan)->typeName, "file");
        EXPECT_EQ(Option(interp, chan, "-buffering"), e.buffering);
        EXPECT_EQ(Option(interp, chan, "-translation"), e.translation);
        EXPECT_EQ(Option(interp, chan, "-eofchar"), "");
    }
    // The lookup by name and the process-wide slot must lead to the same channel object.
    EXPECT_EQ(Qel_GetChannel(interp, "stdout", nullptr), Qel_GetStdChannel(QEL_STDOUT));
}

/* Deleting an interpreter gives back its references, but the slots keep theirs. */
TEST_F(ChannelTest, DeletingAnInterpreterLeavesTheStandardChannelsOpen) {
    Qel_Interp *other = Qel_CreateInterp();
    Qel_Channel out = Qel_GetChannel(other, "stdout", nullptr);
    ASSERT_NE(out, nullptr);
    Qel_DeleteInterp(other);
    EXPECT_EQ(Qel_GetStdChannel(QEL_STDOUT), out);
    // The one reference left is the slot's; that of the deleted interpreter has been given back.
    EXPECT_EQ(out->refCount, 1);
    EXPECT_EQ(Qel_GetChannel(interp, "stdout", nullptr), out);
}

TEST_F(ChannelTest, AClosedStandardChannelIsReplacedByTheNextChannelCreated) {
    MemStream &a = NewStream();
    MemStream &b = NewStream();
    Qel_Channel first = NewMemChannel(&a, "memIn", QEL_READABLE);
    // Setting the slot does not count a reference by itself, so the caller registers with a null
    // interpreter on its behalf. With the interpreter's own registration the channel then has two.
    Qel_SetStdChannel(first, QEL_STDIN);
    Qel_RegisterChannel(nullptr, first); /* the slot's reference */
    Qel_RegisterChannel(interp, first);
    EXPECT_EQ(Qel_GetChannel(interp, "stdin", nullptr), first);
    /* The script's close: the slot's reference does not keep it open. */
    EXPECT_EQ(Qel_UnregisterChannel(interp, first), QEL_OK);
    EXPECT_EQ(a.closeCount, 1);
    EXPECT_EQ(Qel_GetStdChannel(QEL_STDIN), nullptr);
    // The slot is empty now, so creating a channel fills it. This time the slot takes its
    // reference itself, hence the count of 1 without a call to register.
    Qel_Channel second = NewMemChannel(&b, "memNext", QEL_READABLE);
    EXPECT_EQ(Qel_GetStdChannel(QEL_STDIN), second);
    EXPECT_EQ(second->refCount, 1);
    // Filling the slot does not put the channel in the interpreter's table; a script finds it as
    // stdin after the registration that follows.
    EXPECT_EQ(Qel_GetChannel(interp, "stdin", nullptr), nullptr); /* not registered here */
    Qel_RegisterChannel(interp, second);
    EXPECT_EQ(Qel_GetChannel(interp, "stdin", nullptr), second);
}

// The data pointer is a C string owned by the test, so it must still be alive when the channel
// closes.
void LogClose(Qel_ClientData data) { EventLog().push_back(static_cast<const char *>(data)); }

TEST_F(ChannelTest, CloseHandlersRunNewestFirstAndDeletingOneKeepsTheOthers) {
    MemStream &m = NewStream();
    Qel_Channel chan = NewMemChannel(&m, "mem");
    Qel_RegisterChannel(nullptr, chan);
    char a[] = "a", b[] = "b", c[] = "c";
    Qel_CreateCloseHandler(chan, LogClose, a);
    Qel_CreateCloseHandler(chan, LogClose, b);
    Qel_CreateCloseHandler(chan, LogClose, c);
    // A handler is identified by its procedure and data together. All three share the procedure,
    // so the data picks the middle one out of the list c, b, a and leaves c, a.
    Qel_DeleteCloseHandler(chan, LogClose, b);
    EventLog().clear();
    Qel_UnregisterChannel(nullptr, chan);
    EXPECT_EQ(Joined(EventLog()), "c a");
}

// A probe's address is the handler's data, so it serves as identity when the handler is changed or
// deleted, and the probe must live as long as its handler.
struct HandlerProbe {
    std::string name;
    Qel_Channel chan;
    std::function<void()> action;
};

void ProbeProc(Qel_ClientData data, int mask) {
    auto *p = static_cast<HandlerProbe *>(data);
    // The entry is logged before the action runs, so it is there even if the action closes the
    // channel. The number is the mask passed in; a readable event logs 2.
    EventLog().push_back(p->name + ":" + std::to_string(mask));
    if (p->action) {
        p->action();
    }
}

TEST_F(ChannelTest, AHandlerMayDeleteTheNextHandlerOrCloseItsChannel) {
    MemStream &m = NewStream();
    Qel_Channel chan = NewMemChannel(&m, "mem");
    Qel_RegisterChannel(nullptr, chan);
    HandlerProbe third{"third", chan, nullptr};
    HandlerProbe second{"second", chan, nullptr};
    // The action deletes the handler that would run next, while the channel is still walking its
    // list. The walk must go on with third and not touch the deleted entry.
    HandlerProbe first{"first", chan, [&] { Qel_DeleteChannelHandler(chan, ProbeProc, &second); }};
    /* Handlers are pushed at the front: first runs first. */
    Qel_CreateChannelHandler(chan, QEL_READABLE, ProbeProc, &third);
    Qel_CreateChannelHandler(chan, QEL_READABLE, ProbeProc, &second);
    Qel_CreateChannelHandler(chan, QEL_WRITABLE, ProbeProc, &first);
    // The same procedure and data again: the existing handler gets the new mask and no second one
    // is added, so "first" appears once in the log.
    Qel_CreateChannelHandler(chan, QEL_READABLE | QEL_WRITABLE, ProbeProc, &first); /* mask replaced */
    // The driver is asked to watch for the union of the masks of all handlers.
    EXPECT_EQ(m.watchMask, QEL_READABLE | QEL_WRITABLE);
    EventLog().clear();
    Qel_NotifyChannel(chan, QEL_READABLE);
    EXPECT_EQ(Joined(EventLog()), "first:2 third:2");

    // Unregistering drops the one reference, so the channel is closed while its own notification
    // is still running.
    third.action = [&] { Qel_UnregisterChannel(nullptr, chan); };
    HandlerProbe last{"last", chan, nullptr};
    Qel_CreateChannelHandler(chan, QEL_READABLE, ProbeProc, &last);
    /* Order now: last, first, third; third closes the channel on its turn. */
    Qel_DeleteChannelHandler(chan, ProbeProc, &last);
    // Created again, last goes back to the front of the list, but now for writable events. The
    // readable notification below must pass over it, so it is missing from the log.
    Qel_CreateChannelHandler(chan, QEL_WRITABLE, ProbeProc, &last);
    EventLog().clear();
    // second is already gone, so first has nothing left to delete in this round.
    first.action = nullptr;
    Qel_NotifyChannel(chan, QEL_READABLE);
    EXPECT_EQ(Joined(EventLog()), "first:2 third:2");
    EXPECT_EQ(m.closeCount, 1);
}

TEST_F(ChannelTest, OptionListingsPerDirection) {
    MemStream &r = NewStream();
    MemStream &w = NewStream();
    MemStream &rw = NewStream();
    Qel_Channel in = NewMemChannel(&r, "in", QEL_READABLE);
    Qel_Channel out = NewMemChannel(&w, "out", QEL_WRITABLE);
    Qel_Channel both = NewMemChannel(&rw, "both");
    for (Qel_Channel c : {in, out, both}) {
        Qel_RegisterChannel(interp, c);
    }
    // A list of two sets each direction on its own: x for input and no end-of-file character for
    // output.
    Qel_SetChannelOption(nullptr, both, "-eofchar", "x {}");
    EXPECT_EQ(Option(interp, in, nullptr), "-blocking 1 -buffering full -buffersize 4096 -eofchar {} "
                                           "-inputCode ANY -outputCode ANY -translation auto");
    EXPECT_EQ(Option(interp, out, nullptr), "-blocking 1 -buffering full -buffersize 4096 -eofchar {} "
                                            "-inputCode ANY -outputCode ANY -translation lf");
    // A channel open in both directions shows pairs where the two above show single values. The
    // pair is one element of the listing, so it gets its own braces: {x {}}.
    EXPECT_EQ(Option(interp, both, nullptr), "-blocking 1 -buffering full -buffersize 4096 "
                                             "-eofchar {x {}} -inputCode ANY -outputCode ANY "
                                             "-translation {auto lf}");
    EXPECT_EQ(Option(interp, both, "-eofchar"), "x {}");
    EXPECT_EQ(Option(interp, in, "-eofchar"), "");
    EXPECT_EQ(Option(interp, both, "-translation"), "auto lf");
    // The option name may be shortened as long as it stays unique.
    EXPECT_EQ(Option(interp, out, "-tr"), "lf");
}

TEST_F(ChannelTest, OptionNamesNeedTheirMinimumLength) {
    MemStream &m = NewStream();
    Qel_Channel chan = NewMemChannel(&m, "mem");
    Qel_RegisterChannel(interp, chan);
    // The common tail of the messages, starting with the quote that closes the option name.
    const std::string bad = "\": should be one of -blocking, -buffering, -buffersize, -eofchar, "
                            "-inputCode, -outputCode, or -translation";
    struct Case {
        const char *name;
        std::string value;
    };
    // One more letter can decide: "-b" fits three options and "-buffer" still fits two, while
    // "-bufferi" and "-buffers" fit one each. A name longer than the option, such as "-blockingx",
    // matches nothing.
    const Case cases[] = {
        {"-bl", "1"},
        {"-b", "error: bad option \"-b" + bad},
        {"-buffer", "error: bad option \"-buffer" + bad},
        {"-bufferi", "full"},
        {"-buffers", "4096"},
        {"-e", "{} {}"},
        {"-i", "ANY"},
        {"-o", "ANY"},
        {"-t", "auto lf"},
        {"-", "error: bad option \"-" + bad},
        {"-blockingx", "error: bad option \"-blockingx" + bad},
    };
    for (const Case &c : cases) {
        Qel_ResetResult(interp);
        EXPECT_EQ(Option(interp, chan, c.name), c.value) << c.name;
    }
    Qel_ResetResult(interp);
    // The driver's option names are given without dashes in one string. They are added to the
    // general ones with a dash each, and the "or" moves to the last of them.
    EXPECT_EQ(Qel_BadChannelOption(interp, "-x", "mode peername"), QEL_ERROR);
    EXPECT_EQ(Qel_GetErrno(), EINVAL);
    EXPECT_EQ(Result(), "bad option \"-x\": should be one of -blocking, -buffering, -buffersize, "
                        "-eofchar, -inputCode, -outputCode, -translation, -mode, or -peername");
}

TEST_F(ChannelTest, SettingOptionsAndTheirErrors) {
    MemStream &m = NewStream();
    Qel_Channel chan = NewMemChannel(&m, "mem");
    Qel_RegisterChannel(interp, chan);
    struct Case {
        const char *name;
        const char *value;
        const char *error; /* null: succeeds */
        const char *readBack;
    };
    // The cases run in order on one channel, so each starts from what the one before left. Size 5
    // after 100 reads back as 4096, which shows that an out-of-range size falls back to the
    // default. In "{} cr" the empty element leaves the input side at auto.
    const Case cases[] = {
        {"-buffersize", "junk", nullptr, "4096"},
        {"-buffersize", "100abc", nullptr, "100"},
        {"-buffersize", "5", nullptr, "4096"},
        {"-buffersize", "2000000", nullptr, "4096"},
        {"-buffersize", "1048576", nullptr, "1048576"},
        {"-buffering", "l", nullptr, "line"},
        {"-buffering", "no", nullptr, "none"},
        {"-buffering", "fu", nullptr, "full"},
        {"-buffering", "x", "bad value for -buffering: must be one of full, line, or none", "full"},
        {"-buffering", "", "bad value for -buffering: must be one of full, line, or none", "full"},
        {"-eofchar", "a b c", "bad value for -eofchar: should be a list of one or two elements", "{} {}"},
        {"-eofchar", "{", "unmatched open brace in list", "{} {}"},
        {"-translation", "a b c", "bad value for -translation: must be a one or two element list",
         "auto lf"},
        {"-translation", "Auto", "bad value for -translation: must be one of auto, binary, cr, lf, "
                                 "crlf, or platform", "auto lf"},
        {"-translation", "{} cr", nullptr, "auto cr"},
        {"-translation", "platform", nullptr, "lf lf"},
        {"-translation", "crlf", nullptr, "crlf crlf"},
        {"-blocking", "maybe", "expected boolean value but got \"maybe\"", "1"},
        {"-blocking", "off", nullptr, "0"},
        {"-blocking", "yes", nullptr, "1"},
        {"-inputCode", "sjis", "bad kanjiCode \"sjis\": should be JIS, SJIS, EUC, or ANY", "ANY"},
        {"-inputCode", "EUC", nullptr, "EUC"},
        {"-outputCode", "JIS", nullptr, "JIS"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.value);
        Qel_ResetResult(interp);
        int code = Qel_SetChannelOption(interp, chan, c.name, c.value);
        if (c.error == nullptr) {
            EXPECT_EQ(code, QEL_OK) << Result();
        } else {
            EXPECT_EQ(code, QEL_ERROR);
            EXPECT_EQ(Result(), c.error);
        }
        // The value is read back after failures too: a rejected value must leave the old one in
        // place.
        EXPECT_EQ(Option(interp, chan, c.name), c.readBack);
    }
    /* Without an interpreter a bad -buffering value is ignored. */
    EXPECT_EQ(Qel_SetChannelOption(nullptr, chan, "-buffering", "x"), QEL_OK);
    // The C function treats a size out of range differently from the option: it keeps the current
    // size, here 1048576 from the table, instead of going back to 4096. Both 10 and 1048576 are
    // accepted.
    Qel_SetChannelBufferSize(chan, 5);
    EXPECT_EQ(Qel_GetChannelBufferSize(chan), 1048576);
    Qel_SetChannelBufferSize(chan, 2000000);
    EXPECT_EQ(Qel_GetChannelBufferSize(chan), 1048576);
    Qel_SetChannelBufferSize(chan, 10);
    EXPECT_EQ(Qel_GetChannelBufferSize(chan), 10);
}

TEST_F(ChannelTest, SeekAndTellCountBufferedBytes) {
    MemStream &m = NewStream();
    m.input = "0123456789";
    Qel_Channel chan = NewMemChannel(&m, "mem");
    Qel_RegisterChannel(nullptr, chan);
    char buf[4];
    EXPECT_EQ(Qel_Read(chan, buf, 3), 3); /* the driver gave all ten */
    // The driver stands at 10 with seven bytes unread in the buffer, so the position the caller
    // sees is 10 - 7 = 3.
    EXPECT_EQ(Qel_Tell(chan), 3);
    // A relative seek counts from the caller's position, not the driver's: 3 + 2 = 5. Without
    // allowing for the seven buffered bytes it would land at 12.
    EXPECT_EQ(Qel_Seek(chan, 2, QEL_SEEK_CUR), 5);
    EXPECT_EQ(Qel_Read(chan, buf, 1), 1);
    EXPECT_EQ(buf[0], '5');
    Qel_Write(chan, "ab", 2); /* buffered output while input is buffered */
    // With data waiting in both directions there is no single position to report, so seek and tell
    // both refuse with EFAULT.
    EXPECT_EQ(Qel_Seek(chan, 0, QEL_SEEK_SET), -1);
    EXPECT_EQ(Qel_GetErrno(), EFAULT);
    EXPECT_EQ(Qel_Tell(chan), -1);
    EXPECT_EQ(Qel_GetErrno(), EFAULT);
    QelDiscardInput(chan);
    // The read after the seek took the driver to 10 again. With the input discarded, the two
    // waiting output bytes give 10 + 2 = 12.
    EXPECT_EQ(Qel_Tell(chan), 12); /* output waiting counts forward */
    EXPECT_EQ(Qel_Seek(chan, 1, QEL_SEEK_SET), 1);
    EXPECT_EQ(m.output, "ab"); /* flushed before the seek */
    Qel_UnregisterChannel(nullptr, chan);
}

TEST_F(ChannelTest, DirectionAndStateErrorsOfTheDataFunctions) {
    MemStream &m = NewStream();
    Qel_Channel in = NewMemChannel(&m, "in", QEL_READABLE);
    Qel_RegisterChannel(nullptr, in);
    EXPECT_EQ(Qel_Write(in, "x", 1), -1);
    EXPECT_EQ(Qel_GetErrno(), EACCES);
    EXPECT_EQ(Qel_Flush(in), QEL_ERROR);
    EXPECT_EQ(Qel_GetErrno(), EACCES);
    ChannelDriver noSeek = memDriver;
    // A copy of the driver table without a seek procedure stands for a device that cannot seek.
    // The copy is local, so the channel using it is closed before the test ends.
    noSeek.seekProc = nullptr;
    MemStream &p = NewStream();
    Qel_Channel pipe = Qel_CreateChannel(&noSeek, "pipe", &p, QEL_READABLE);
    Qel_RegisterChannel(nullptr, pipe);
    EXPECT_EQ(Qel_Tell(pipe), -1);
    EXPECT_EQ(Qel_GetErrno(), EINVAL);
    Qel_UnregisterChannel(nullptr, pipe);
    Qel_UnregisterChannel(nullptr, in);
}

/* A non-blocking channel whose driver takes nothing yet. */
struct StalledOutput {
    MemStream &m;
    Qel_Channel chan;
    // On return "pending" is queued, a background flush is under way and the driver accepts
    // nothing. The tests go on by raising the budget and notifying the channel. A null interpreter
    // means the C code holds the reference.
    StalledOutput(MemStream &stream, Qel_Interp *interp) : m(stream) {
        chan = NewMemChannel(&m, "slow", QEL_WRITABLE);
        Qel_RegisterChannel(interp, chan);
        EXPECT_EQ(Qel_SetChannelOption(nullptr, chan, "-blocking", "0"), QEL_OK);
        m.budget = 0;
        EXPECT_EQ(Qel_Write(chan, "pending", 7), 7);
        // Flush succeeds although no byte has been written: on a non-blocking channel the
        // unwritten rest is handed to the background.
        EXPECT_EQ(Qel_Flush(chan), QEL_OK);
        EXPECT_TRUE(chan->flags & CHAN_BGFLUSH);
        EXPECT_EQ(m.watchMask, QEL_WRITABLE); /* the layer asked to hear when it can go on */
    }
};

TEST_F(ChannelTest, BackgroundFlushDrainsOnWritableAndStoresItsError) {
    StalledOutput s(NewStream(), nullptr);
    // The budget is the number of bytes the driver still accepts: the first three of "pending" go
    // out and "ding" stays queued.
    s.m.budget = 3;
    Qel_NotifyChannel(s.chan, QEL_WRITABLE);
    EXPECT_EQ(s.m.output, "pen");
    EXPECT_TRUE(s.chan->flags & CHAN_BGFLUSH);
    s.m.budget = 3;
    Qel_NotifyChannel(s.chan, QEL_WRITABLE);
    EXPECT_EQ(s.m.output, "pendin");
    // One byte, "g", is still queued when the driver starts to fail. The error ends the background
    // flush and drops that byte, so the final output is "pendinx" without it.
    s.m.writeErrno = EIO;
    Qel_NotifyChannel(s.chan, QEL_WRITABLE);
    EXPECT_FALSE(s.chan->flags & CHAN_BGFLUSH);
    // With nothing left to write the layer must stop watching, or a writable device would keep
    // waking it.
    EXPECT_EQ(s.m.watchMask, 0);
    /* The next operation reports the error, once. */
    EXPECT_EQ(Qel_Write(s.chan, "x", 1), -1);
    EXPECT_EQ(Qel_GetErrno(), EIO);
    s.m.writeErrno = 0;
    s.m.budget = INT_MAX;
    // The stored error was cleared when it was reported, so the channel works again once the
    // driver does.
    EXPECT_EQ(Qel_Write(s.chan, "x", 1), 1);
    EXPECT_EQ(Qel_Flush(s.chan), QEL_OK);
    EXPECT_EQ(s.m.output, "pendinx");
    Qel_UnregisterChannel(nullptr, s.chan);
}

/* Closing with output still waiting finishes once the background flush has drained it. */
TEST_F(ChannelTest, CloseWaitsForTheBackgroundFlush) {
    StalledOutput s(NewStream(), nullptr);
    char tag[] = "closed";
    Qel_CreateCloseHandler(s.chan, LogClose, tag);
    HandlerProbe probe{"probe", s.chan, nullptr};
    // This handler waits for an exception, which never comes. It is there so that the close has a
    // channel handler to release, and it must not show up in the log.
    Qel_CreateChannelHandler(s.chan, QEL_EXCEPTION, ProbeProc, &probe);
    // New output joins the queue behind what the background flush already holds, so the order of
    // the bytes is kept.
    EXPECT_EQ(Qel_Write(s.chan, "+more", 5), 5);
    // The last reference is gone, yet the call returns success with the driver still open. The
    // channel remains usable for notifications until its queue is empty.
    EXPECT_EQ(Qel_UnregisterChannel(nullptr, s.chan), QEL_OK);
    EXPECT_EQ(s.m.closeCount, 0);
    s.m.budget = INT_MAX;
    EventLog().clear();
    // This one notification writes all twelve bytes, finds the queue empty and completes the
    // close. The channel must not be used after it.
    Qel_NotifyChannel(s.chan, QEL_WRITABLE);
    EXPECT_EQ(s.m.output, "pending+more");
    EXPECT_EQ(s.m.closeCount, 1);
    /* The close handlers run when the close completes; the handlers are released. */
    EXPECT_EQ(Joined(EventLog()), "closed");
}

/* The same when the last reference goes with a deleted interpreter. */
TEST_F(ChannelTest, DeletingTheInterpreterClosesAfterTheBackgroundFlush) {
    // Here the interpreter holds the only reference, so deleting it is what starts the close.
    StalledOutput s(NewStream(), interp);
    EXPECT_EQ(Qel_Write(s.chan, "+more", 5), 5);
    DeleteNow();
    EXPECT_EQ(s.m.closeCount, 0);
    s.m.budget = INT_MAX;
    Qel_NotifyChannel(s.chan, QEL_WRITABLE);
    EXPECT_EQ(s.m.output, "pending+more");
    EXPECT_EQ(s.m.closeCount, 1);
}

/* Going back to blocking mode drains what the background held: flush is then complete. */
TEST_F(ChannelTest, BlockingModeTakesOverTheBackgroundFlush) {
    StalledOutput s(NewStream(), nullptr);
    // The driver must accept data before the mode changes, because the switch itself writes out
    // the queue.
    s.m.budget = INT_MAX;
    EXPECT_EQ(Qel_SetChannelOption(nullptr, s.chan, "-blocking", "1"), QEL_OK);
    EXPECT_FALSE(s.chan->flags & CHAN_BGFLUSH);
    EXPECT_EQ(Qel_Flush(s.chan), QEL_OK);
    EXPECT_EQ(s.m.output, "pending");
    Qel_UnregisterChannel(nullptr, s.chan);
}

TEST_F(ChannelTest, AWriteErrorInTheForegroundDiscardsTheQueueAndIsReported) {
    MemStream &m = NewStream();
    Qel_Channel chan = NewMemChannel(&m, "mem", QEL_WRITABLE);
    Qel_RegisterChannel(interp, chan);
    // The channel is fully buffered, so the write succeeds and the error appears at the flush.
    Qel_Write(chan, "abc", 3);
    m.writeErrno = ENOSPC;
    EXPECT_EQ(Qel_Flush(chan), QEL_ERROR);
    EXPECT_EQ(Qel_GetErrno(), ENOSPC);
    m.writeErrno = 0;
    // The failed flush threw "abc" away, so this one has nothing to write: it succeeds and the
    // output stays empty.
    EXPECT_EQ(Qel_Flush(chan), QEL_OK);
    EXPECT_EQ(m.output, "");
    m.writeErrno = EIO;
    Qel_Write(chan, "x", 1);
    // Closing flushes the buffered "x" and fails. The error goes into the interpreter's result and
    // errorCode, but the channel is closed all the same.
    EXPECT_EQ(Qel_UnregisterChannel(interp, chan), QEL_ERROR);
    EXPECT_EQ(Result(), "I/O error");
    EXPECT_EQ(GlobalVar("errorCode"), "POSIX EIO {I/O error}");
    EXPECT_EQ(m.closeCount, 1);
}

/* At exit a channel an interpreter still holds is flushed, closed and left defunct. */
TEST_F(ChannelTest, AfterExitAChannelStillHeldIsDefunct) {
    MemStream &m = NewStream();
    Qel_Channel chan = NewMemChannel(&m, "mem", QEL_WRITABLE);
    Qel_RegisterChannel(interp, chan);
    Qel_Write(chan, "tail", 4);
    Qel_Finalize();
    EXPECT_EQ(m.output, "tail");
    EXPECT_EQ(m.closeCount, 1);
    // The interpreter's reference keeps the channel's record in memory, so these calls can still
    // look at it and fail with an error instead of reaching the closed driver.
    EXPECT_EQ(Qel_Write(chan, "x", 1), -1);
    EXPECT_EQ(Qel_GetErrno(), EINVAL);
    EXPECT_EQ(Option(interp, chan, nullptr), "error: unable to access channel: invalid channel");
    Qel_ResetResult(interp);
    EXPECT_EQ(Qel_UnregisterChannel(interp, chan), QEL_ERROR); /* and its record is freed */
    // Giving up the reference must not call the driver's close procedure a second time.
    EXPECT_EQ(m.closeCount, 1);
}

}  // namespace
