/*
 * File channels on Linux through the commands: file events on pipes
 * driven by the event loop, non-blocking line reads, handlers that close
 * their channel, background and blocking copies, and the errors of the
 * system: broken pipes, full devices, file size limits, directories,
 * positions beyond 32 bits.
 */

#include "chanTestUtil.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

/* record ?word ...?: logs its words, joined by spaces, in EventLog. */
int RecordCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    std::string s;
    for (int i = 1; i < objc; ++i) {
        // The command name in objv[0] is skipped and a space goes before each word but the first,
        // so an empty word still leaves its separators: record -1 {} 1 0 logs "-1  1 0" with two
        // spaces.
        s += (i > 1 ? " " : "") + Text(objv[i]);
    }
    EventLog().push_back(s);
    // A script that ends in record evaluates to the empty string, whatever command ran before it.
    Qel_ResetResult(interp);
    return QEL_OK;
}

/* A blocking pipe (the driver decides about blocking), closed at the end of the scope. */
struct BlockingPipe {
    // -1 marks an end this object does not own, and the destructor skips it.
    int fds[2] = {-1, -1};
    BlockingPipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~BlockingPipe() {
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    // The write must go out in one piece. Reader and writer share one thread here, so a string
    // larger than the pipe's capacity would block for good; the tests pass a few bytes.
    void Put(const std::string &s) { EXPECT_EQ(write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    void CloseWrite() {
        close(fds[1]);
        // Without the reset the destructor would close the number a second time, and by then it
        // might belong to another open file.
        fds[1] = -1;
    }
    void CloseRead() {
        close(fds[0]);
        fds[0] = -1;
    }
    /* The descriptor now belongs to a channel. */
    int Give(int i) {
        int fd = fds[i];
        // Ownership moves with the number: once the entry is -1 the destructor leaves the
        // descriptor to the channel, which closes it. Code that still needs the number must use it
        // before this call.
        fds[i] = -1;
        return fd;
    }
};

class FileChannelTest : public LoopInterpTest {
  protected:
    void SetUp() override {
        // The base class has to run first, because the next line already uses interp.
        LoopInterpTest::SetUp();
        Qel_CreateObjCommand(interp, "record", RecordCmd, nullptr, nullptr);
        // The log is shared by all tests of the program, so entries left by an earlier one would
        // upset the counts.
        EventLog().clear();
    }

    /* Wraps a descriptor as a channel of this interpreter; sets the variable to its name. */
    Qel_Channel Wrap(int fd, int mode, const char *var) {
        // The descriptor travels inside a pointer-sized handle; going through intptr_t widens the
        // int before it is turned into a pointer.
        Qel_Channel chan = Qel_MakeFileChannel(reinterpret_cast<Qel_ClientData>(static_cast<intptr_t>(fd)), mode);
        // Registration gives the interpreter its reference and lets scripts find the channel by
        // the name stored in the variable.
        Qel_RegisterChannel(interp, chan);
        Qel_SetVar(interp, var, Qel_GetChannelName(chan), QEL_GLOBAL_SCOPE);
        return chan;
    }

    /* Runs the loop until the log has n entries; false when that took too long. */
    bool PumpUntil(size_t n) {
        // There are at most 2000 rounds with a pause of 500 microseconds each, so a missing event
        // fails the test after roughly a second instead of hanging it.
        for (int i = 0; i < 2000 && EventLog().size() < n; ++i) {
            // NOWAIT makes the call return when nothing is ready; a waiting call could sleep past
            // the limit on rounds.
            Qel_DoOneEvent(QEL_EVENTS_ALL | QEL_EVENTS_NOWAIT);
            if (EventLog().size() < n) {
                usleep(500);
            }
        }
        return EventLog().size() >= n;
    }

    /* Services everything pending without waiting. */
    void Drain() {
        // The loop ends at the first call that finds nothing to do. A handler that kept firing
        // would keep it running, so returning from here already shows that events have stopped.
        while (Qel_DoOneEvent(QEL_EVENTS_ALL | QEL_EVENTS_NOWAIT)) {
        }
    }

    std::string Run(const std::string &script) { return Eval(interp, script); }

    TempDir dir;
};

TEST_F(FileChannelTest, ReadableEventsOnAPipeForLinesPartialLinesAndEndOfFile) {
    BlockingPipe p;
    Wrap(p.Give(0), QEL_READABLE, "r");
    // Each event logs four values: the count from gets, the line, fblocked and eof. Non-blocking
    // mode matters, since a blocking gets would wait inside the handler for the rest of a partial
    // line.
    ASSERT_EQ(Run("fconfigure $r -blocking 0; fileevent $r readable "
                  "{record [gets $r line] $line [fblocked $r] [eof $r]}"),
              "");
    EXPECT_EQ(Run("fileevent $r readable"), "record [gets $r line] $line [fblocked $r] [eof $r]");
    p.Put("hello\n");
    ASSERT_TRUE(PumpUntil(1));
    EXPECT_EQ(EventLog()[0], "5 hello 0 0");
    p.Put("par");
    ASSERT_TRUE(PumpUntil(2));
    // gets found no newline: it returns -1, leaves the variable empty and sets the blocked flag.
    // The three bytes stay in the channel and turn up later as part of "partial".
    EXPECT_EQ(EventLog()[1], "-1  1 0");
    /* A partial line waits for the driver: no more events until more data comes. */
    Drain();
    EXPECT_EQ(EventLog().size(), 2u);
    p.Put("tial\n");
    ASSERT_TRUE(PumpUntil(3));
    EXPECT_EQ(EventLog()[2], "7 partial 0 0");
    p.CloseWrite();
    ASSERT_TRUE(PumpUntil(4));
    // End of file also gives -1, but with eof set and blocked clear, which is how a handler tells
    // it from a partial line.
    EXPECT_EQ(EventLog()[3], "-1  0 1");
    // An empty script removes the handler, and asking for the script then gives an empty string.
    // At end of file the pipe stays readable, so a handler left in place would go on firing.
    EXPECT_EQ(Run("fileevent $r readable {}; fileevent $r readable"), "");
}

/* Lines already buffered keep the readable events coming without the driver. */
TEST_F(FileChannelTest, BufferedLinesAreDeliveredOneEventEach) {
    BlockingPipe p;
    Wrap(p.Give(0), QEL_READABLE, "r");
    Run("fconfigure $r -blocking 0; fileevent $r readable {record [gets $r]}");
    // All three lines arrive in one write and each event takes one line, so the second and third
    // can already be in the channel's buffer while the pipe itself is empty.
    p.Put("a\nb\nc\n");
    ASSERT_TRUE(PumpUntil(3));
    EXPECT_EQ(Joined(EventLog()), "a b c");
    Drain();
    EXPECT_EQ(EventLog().size(), 3u);
}

TEST_F(FileChannelTest, AHandlerMayCloseItsOwnChannel) {
    BlockingPipe p;
    Wrap(p.Give(0), QEL_READABLE, "r");
    Run("fileevent $r readable {record [gets $r]; close $r; record closed}");
    // The second line is still unread when the handler closes the channel. It must be dropped
    // without another event, and the rest of the running script must still finish and log
    // "closed".
    p.Put("x\ny\n");
    ASSERT_TRUE(PumpUntil(2));
    Drain();
    EXPECT_EQ(Joined(EventLog()), "x closed");
    EXPECT_EQ(Run("eof $r"), "error: can not find channel named \"" + GlobalVar("r") + "\"");
}

/* A failing file-event script reports a background error and stops firing. */
TEST_F(FileChannelTest, AFailingHandlerIsRemovedAndReported) {
    BlockingPipe p;
    Wrap(p.Give(0), QEL_READABLE, "r");
    // With record's procedure under the name bgerror, the message of the background error lands in
    // the log.
    Qel_CreateObjCommand(interp, "bgerror", RecordCmd, nullptr, nullptr);
    // gets takes the line before the script fails, so the error comes from the unknown command and
    // not from the channel.
    Run("fileevent $r readable {gets $r; nosuchcommand}");
    p.Put("x\n");
    ASSERT_TRUE(PumpUntil(1));
    EXPECT_EQ(EventLog()[0], "invalid command name \"nosuchcommand\"");
    EXPECT_EQ(Run("fileevent $r readable"), "");
}

TEST_F(FileChannelTest, WritableEventsAndTheirErrors) {
    BlockingPipe p;
    Wrap(p.Give(1), QEL_WRITABLE, "w");
    EXPECT_EQ(Run("fileevent $w readable x"), "error: channel is not readable");
    EXPECT_EQ(Run("fileevent $w reading x"), "error: bad event name \"reading\": must be readable or writable");
    EXPECT_EQ(Run("fileevent $w"), "error: wrong # args: must be \"fileevent channelId event ?script?");
    // The event name may be shortened to "w". An empty pipe is writable all the time, so the
    // handler removes itself; otherwise it would fire on each pass of the loop.
    Run("fileevent $w w {record ready; fileevent $w writable {}}");
    ASSERT_TRUE(PumpUntil(1));
    EXPECT_EQ(Joined(EventLog()), "ready");
}

TEST_F(FileChannelTest, WritingToAPipeNobodyReadsFailsWithBrokenPipe) {
    BlockingPipe p;
    Wrap(p.Give(1), QEL_WRITABLE, "w");
    // With the read end gone a write fails with EPIPE. That error can be seen here just because
    // SIGPIPE does not end the process.
    p.CloseRead();
    EXPECT_EQ(Run("puts $w data"), ""); /* buffered */
    EXPECT_EQ(Run("flush $w"), "error: error flushing \"" + GlobalVar("w") + "\": broken pipe");
    EXPECT_EQ(GlobalVar("errorCode"), "POSIX EPIPE {broken pipe}");
    // Without buffering puts writes at once, so the failure belongs to puts and the message says
    // "writing" where the earlier one said "flushing".
    EXPECT_EQ(Run("fconfigure $w -buffering none; puts $w more"),
              "error: error writing \"" + GlobalVar("w") + "\": broken pipe");
    // The failed bytes are no longer queued, so close has nothing to flush and succeeds.
    EXPECT_EQ(Run("close $w"), "");
}

TEST_F(FileChannelTest, AFullDeviceIsAnErrorAndNotASilentLoss) {
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    ASSERT_EQ(Run("set f [open /dev/full w]; puts $f data"), "");
    EXPECT_EQ(Run("flush $f"), "error: error flushing \"" + GlobalVar("f") + "\": no space left on device");
    // puts succeeds because the text is merely buffered; the flush inside close meets the full
    // device. The message from close carries no channel name.
    EXPECT_EQ(Run("puts $f again; close $f"), "error: no space left on device");
}

/* With a file size limit the bytes that fit are written and the rest is an error. */
TEST_F(FileChannelTest, AFileSizeLimitKeepsWhatFitsAndReportsTheRest) {
    std::string name = dir / "limited";
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    // The size limit and the ignored signal apply to a whole process, so a child takes them and
    // the test process stays as it was.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The default action of SIGXFSZ ends the process; once it is ignored, the write returns
        // EFBIG instead.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        Qel_Interp *child = Qel_CreateInterp();
        Qel_SetVar(child, "name", name.c_str(), 0);
        // The buffer size does not divide the limit, so one write crosses it: after 600 bytes, 400
        // of the next 600 still fit, and what follows gets the error. /dev/zero never ends, hence
        // the explicit count for read.
        std::string out = Eval(child, "set f [open $name w]; fconfigure $f -buffersize 600; "
                                      "puts -nonewline $f [read [open /dev/zero] 1500]; flush $f");
        out += " / " + Eval(child, "close $f");
        // A failed expectation in the child would not reach the parent's test result, so the child
        // sends its script results through the pipe and the parent checks them.
        ssize_t n = write(report[1], out.data(), out.size());
        _exit(n > 0 ? 0 : 1);
    }
    // The parent must drop its copy of the write end. Otherwise read would wait forever if the
    // child ended without writing.
    close(report[1]);
    char buf[512];
    ssize_t n = read(report[0], buf, sizeof buf);
    close(report[0]);
    int status;
    waitpid(pid, &status, 0);
    ASSERT_GT(n, 0);
    std::string out(buf, static_cast<size_t>(n));
    EXPECT_TRUE(out.find("file too large") != std::string::npos) << out;
    EXPECT_EQ(FileBytes(name), std::string(1000, '\0'));
}

TEST_F(FileChannelTest, ReadingADirectoryIsAClearError) {
    Qel_SetVar(interp, "d", dir.path.c_str(), 0);
    // Linux lets a directory be opened for reading, so open succeeds and the error first shows up
    // at gets or read. Opening it for writing fails at once, as the last check shows.
    ASSERT_EQ(Run("set f [open $d]; fconfigure $f -blocking"), "1");
    std::string name = GlobalVar("f");
    EXPECT_EQ(Run("gets $f"), "error: error reading \"" + name + "\": illegal operation on a directory");
    EXPECT_EQ(Run("read $f"), "error: error reading \"" + name + "\": illegal operation on a directory");
    EXPECT_EQ(Run("close $f"), "");
    EXPECT_EQ(Run("open $d w"), "error: couldn't open \"" + dir.path.string() +
                                    "\": illegal operation on a directory");
}

TEST_F(FileChannelTest, PositionsBeyond32BitsAreExactOrAnError) {
    std::string name = dir / "sparse";
    int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // The size lies above 2147483647, the largest 32-bit signed integer, but fits in a 64-bit
    // long. The C function can therefore return the position while the script's tell has to fail.
    const off_t size = 3221225472LL; /* 3 GiB, sparse */
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    Qel_SetVar(interp, "name", name.c_str(), 0);
    ASSERT_EQ(Run("set f [open $name]; seek $f 0 end"), "");
    Qel_Channel chan = Qel_GetChannel(interp, GlobalVar("f").c_str(), nullptr);
    EXPECT_EQ(Qel_Tell(chan), static_cast<long>(size));
    EXPECT_EQ(Run("tell $f"), "error: error during tell on \"" + GlobalVar("f") +
                                  "\": position too large to represent as an integer");
    EXPECT_EQ(Run("seek $f -10 end"), "");
    char tail[16];
    // Sixteen bytes are asked for and ten remain, which proves that the seek landed exactly ten
    // before the end.
    EXPECT_EQ(Qel_Read(chan, tail, sizeof tail), 10);
    EXPECT_EQ(Run("seek $f 3000000000 current"), "error: error during seek on \"" + GlobalVar("f") +
                                                      "\": offset too large to represent as an integer");
    // This is one below the smallest 32-bit integer, -2147483648, which the next seek accepts:
    // 3221225472 - 2147483648 leaves position 1073741824.
    EXPECT_EQ(Run("seek $f -2147483649 end"), "error: error during seek on \"" + GlobalVar("f") +
                                                   "\": offset too large to represent as an integer");
    EXPECT_EQ(Run("seek $f -2147483648 end"), "");
    EXPECT_EQ(Qel_Tell(chan), static_cast<long>(size) - 2147483648L);
    EXPECT_EQ(Run("seek $f 100; tell $f"), "100");
    Run("close $f");
}

TEST_F(FileChannelTest, BlockingCopyRestoresTheChannelsAndCountsBytes) {
    std::string src = dir / "src", dst = dir / "dst";
    std::string data;
    for (int i = 0; i < 5000; ++i) {
        data += "line " + std::to_string(i) + "\n";
    }
    WriteFileBytes(src, data);
    Qel_SetVar(interp, "src", src.c_str(), 0);
    Qel_SetVar(interp, "dst", dst.c_str(), 0);
    // Both channels get settings that differ from the defaults, so the checks after the copy can
    // tell restored values from reset ones.
    ASSERT_EQ(Run("set in [open $src]; set out [open $dst w]; fconfigure $out -buffering line; "
                  "fconfigure $in -blocking 0; fcopy $in $out -size 1000"),
              "1000");
    EXPECT_EQ(Run("fconfigure $in -blocking"), "0");
    EXPECT_EQ(Run("fconfigure $out -buffering"), "line");
    // The second copy goes on where the first stopped. The 5000 lines make 48890 bytes, so it must
    // return 47890.
    EXPECT_EQ(Run("fcopy $in $out"), std::to_string(data.size() - 1000));
    EXPECT_EQ(Run("close $in; close $out"), "");
    EXPECT_EQ(FileBytes(dst), data);
}

/*
 * A background copy into a pipe that fills up: the steps that start a
 * background flush count their bytes, and -size stops at the size.
 */
TEST_F(FileChannelTest, BackgroundCopyIntoASlowPipeCountsEveryByte) {
    // -1 stands for a copy without -size, which runs to the end of the source.
    for (int size : {-1, 50000}) {
        SCOPED_TRACE(size);
        EventLog().clear();
        std::string src = dir / "big";
        std::string data;
        for (int i = 0; data.size() < 200000; ++i) {
            // Each line holds a different number, so a lost, repeated or misplaced piece shows up
            // in the comparison.
            data += std::to_string(i * 7919) + "\n";
        }
        WriteFileBytes(src, data);
        BlockingPipe p;
        // The pipe holds far less than either copy, so the copy has to stall and resume many
        // times. This must come before Give, which sets the entry to -1.
        fcntl(p.fds[1], F_SETPIPE_SZ, 4096);
        Wrap(p.Give(1), QEL_WRITABLE, "w");
        // The read loop below relies on this: read returns -1 once the pipe is empty, where a
        // blocking read would hang the only thread that can fill it.
        fcntl(p.fds[0], F_SETFL, O_NONBLOCK);
        Qel_SetVar(interp, "src", src.c_str(), 0);
        std::string size_arg = size < 0 ? "" : " -size " + std::to_string(size);
        // With -command, fcopy returns at once with an empty result and the event loop does the
        // copying. Until the callback runs both channels are busy, which the next checks test.
        ASSERT_EQ(Run("set in [open $src]; fcopy $in $w" + size_arg + " -command {record done}"), "");
        EXPECT_EQ(Run("puts $w x"), "error: error writing \"" + GlobalVar("w") + "\": file busy");
        EXPECT_EQ(Run("fconfigure $w -blocking 1"),
                  "error: unable to set channel options: background copy in progress");
        EXPECT_EQ(Run("fcopy $in stdout"), "error: channel \"" + GlobalVar("in") + "\" is busy");
        EXPECT_EQ(Run("fconfigure $w -blocking"), "1"); /* the flags from before the copy */
        std::string received;
        for (int i = 0; i < 100000 && EventLog().empty(); ++i) {
            // One thread plays both sides: an event lets the copy write, then the reads make room
            // for more. Because the reads follow the event in the same round, bytes written just
            // before the callback are still collected.
            Qel_DoOneEvent(QEL_EVENTS_ALL | QEL_EVENTS_NOWAIT);
            char buf[8192];
            ssize_t n;
            while ((n = read(p.fds[0], buf, sizeof buf)) > 0) {
                received.append(buf, static_cast<size_t>(n));
            }
        }
        std::string expected = size < 0 ? data : data.substr(0, static_cast<size_t>(size));
        ASSERT_EQ(EventLog().size(), 1u);
        // The byte count is appended to the callback script, so "record done" logs "done 50000" in
        // the second round.
        EXPECT_EQ(EventLog()[0], "done " + std::to_string(expected.size()));
        EXPECT_EQ(received.size(), expected.size());
        EXPECT_TRUE(received == expected);
        EXPECT_EQ(Run("fconfigure $w -blocking; fconfigure $w -buffering"), "full");
        EXPECT_EQ(Run("fconfigure $in -blocking"), "1");
        Run("close $in; close $w");
    }
}

TEST_F(FileChannelTest, ABackgroundCopyPassesItsErrorToTheCallback) {
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    std::string src = dir / "src";
    WriteFileBytes(src, std::string(10000, 'x'));
    Qel_SetVar(interp, "src", src.c_str(), 0);
    Run("set in [open $src]; set out [open /dev/full w]; fcopy $in $out -command record");
    ASSERT_TRUE(PumpUntil(1));
    // On failure the callback gets two words, the count and the error message. The count is 0, as
    // the device took nothing.
    EXPECT_EQ(EventLog()[0], "0 error writing \"" + GlobalVar("out") + "\": no space left on device");
    // The failed copy has released both channels, so a new copy may start; without a callback the
    // error is the command's own result.
    EXPECT_EQ(Run("fcopy $in $out"), "error: error writing \"" + GlobalVar("out") +
                                         "\": no space left on device");
    Run("close $in; close $out");
}

TEST_F(FileChannelTest, WrappingADescriptorTwiceGivesItsChannelForTheSameMode) {
    BlockingPipe p;
    auto handle = reinterpret_cast<Qel_ClientData>(static_cast<intptr_t>(p.fds[0]));
    Qel_Channel chan = Qel_MakeFileChannel(handle, QEL_READABLE);
    ASSERT_NE(chan, nullptr);
    EXPECT_EQ(Qel_MakeFileChannel(handle, QEL_READABLE), chan);
    // The channel exists for reading, and asking for the same descriptor with another mode gives
    // null rather than a second channel.
    EXPECT_EQ(Qel_MakeFileChannel(handle, QEL_WRITABLE), nullptr);
    EXPECT_EQ(Qel_MakeFileChannel(handle, 0), nullptr);
    Qel_ClientData got = nullptr;
    EXPECT_EQ(Qel_GetChannelHandle(chan, QEL_READABLE, &got), QEL_OK);
    EXPECT_EQ(got, handle);
    EXPECT_EQ(Qel_GetChannelHandle(chan, QEL_WRITABLE, &got), QEL_ERROR);
    // The channel now owns the descriptor. The returned number is not needed; the call just keeps
    // the destructor from closing it too.
    p.Give(0);
    // A null interpreter takes a reference on behalf of the C code; the matching unregister at the
    // end drops it and closes the channel.
    Qel_RegisterChannel(nullptr, chan);
    /* A pipe whose writer has gone is at its end. */
    p.CloseWrite();
    char c;
    EXPECT_EQ(Qel_Read(chan, &c, 1), 0);
    EXPECT_TRUE(Qel_Eof(chan));
    Qel_UnregisterChannel(nullptr, chan);
}

TEST_F(FileChannelTest, OpenedDescriptorsAreCloseOnExecAndNamedAfterThem) {
    Qel_SetVar(interp, "name", (dir / "f").c_str(), 0);
    ASSERT_EQ(Run("set f [open $name w]").substr(0, 4), "file");
    Qel_Channel chan = Qel_GetChannel(interp, GlobalVar("f").c_str(), nullptr);
    ASSERT_NE(chan, nullptr);
    Qel_ClientData h;
    ASSERT_EQ(Qel_GetChannelHandle(chan, QEL_WRITABLE, &h), QEL_OK);
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(h));
    EXPECT_EQ(GlobalVar("f"), "file" + std::to_string(fd));
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    Run("close $f");
}

TEST_F(FileChannelTest, PermissionsOfCreatedFilesAndTellOnAPipe) {
    // The mask can be read just by setting it, so the old value is fetched with a dummy and put
    // back at once.
    mode_t mask = umask(022);
    umask(mask);
    for (int perm : {0444, 0644, 0600}) {
        std::string name = dir / ("p" + std::to_string(perm));
        Qel_SetVar(interp, "name", name.c_str(), 0);
        // Builds the octal text digit by digit: 0644 is 420 in decimal, 420 / 64 is 6, 420 / 8 % 8
        // is 4 and 420 % 8 is 4, giving "0644".
        Qel_SetVar(interp, "perm", ("0" + std::to_string(perm / 64) + std::to_string(perm / 8 % 8) +
                                    std::to_string(perm % 8)).c_str(), 0);
        ASSERT_EQ(Run("close [open $name {WRONLY CREAT} $perm]"), "");
        struct stat st;
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        // The kernel clears the mask's bits from the requested permissions. Even 0444 can be
        // opened for writing here, since permissions do not bind the open that creates the file.
        EXPECT_EQ(st.st_mode & 0777, static_cast<mode_t>(perm) & ~mask) << perm;
    }
    BlockingPipe p;
    Wrap(p.Give(0), QEL_READABLE, "r");
    EXPECT_EQ(Run("tell $r"), "-1"); /* a pipe cannot seek: -1 and no error */
    EXPECT_EQ(Run("seek $r 0"), "error: error during seek on \"" + GlobalVar("r") + "\": invalid seek");
}

/* The exit handler flushes what is still buffered. */
TEST_F(FileChannelTest, ExitFlushesOpenChannels) {
    std::string name = dir / "atexit";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Qel_Interp *child = Qel_CreateInterp();
        Qel_SetVar(child, "name", name.c_str(), 0);
        // The script neither flushes nor closes, so the text can reach the file in no other way
        // than through the exit handling.
        Eval(child, "set f [open $name w]; puts -nonewline $f {buffered text}");
        Qel_Exit(0);
    }
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(FileBytes(name), "buffered text");
}

/*
 * A script that closes stdout gives up the process's standard output; the
 * next file opened takes its place, with the buffering of a file.
 */
TEST_F(FileChannelTest, AFileOpenedAfterClosingStdoutBecomesStdout) {
    std::string name = dir / "newout";
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Qel_Interp *child = Qel_CreateInterp();
        Qel_SetVar(child, "name", name.c_str(), 0);
        std::string out = Eval(child, "close stdout; puts lost");
        // Closing stdout freed descriptor 1, and open returns the lowest free number. The puts
        // without a channel name therefore writes to the new file, whose buffering is "full" where
        // the old stdout had "line".
        out += " / " + Eval(child, "set f [open $name w]; puts hello; fconfigure stdout -buffering");
        // close flushes "hello" into the file and returns an empty string, which is why the
        // expected report ends in a bare separator.
        out += " / " + Eval(child, "close $f");
        ssize_t n = write(report[1], out.data(), out.size());
        _exit(n > 0 ? 0 : 1);
    }
    close(report[1]);
    char buf[512];
    ssize_t n = read(report[0], buf, sizeof buf);
    close(report[0]);
    waitpid(pid, nullptr, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
              "error: can not find channel named \"stdout\" / full / ");
    EXPECT_EQ(FileBytes(name), "hello\n");
}

/* Background errors go to the standard error channel, whatever it is. */
TEST_F(FileChannelTest, BackgroundErrorsAreWrittenToTheStandardErrorChannel) {
    MemStream m;
    Qel_Channel err = NewMemChannel(&m, "memerr", QEL_WRITABLE);
    Qel_SetStdChannel(err, QEL_STDERR);
    Qel_RegisterChannel(nullptr, err);
    // QEL_STATIC suits a literal, whose storage lasts as long as the program and must not be
    // freed.
    Qel_SetResult(interp, const_cast<char *>("it failed"), QEL_STATIC);
    Qel_AddErrorInfo(interp, "\n    (somewhere)");
    Qel_BackgroundError(interp);
    // The report is not written by the call above; it waits as an idle callback, so one idle event
    // has to be serviced first.
    Qel_DoOneEvent(QEL_EVENTS_IDLE);
    EXPECT_EQ(m.output, "it failed\n    (somewhere)\n");
    DeleteNow();
    // The channel points at the local stream, so it must be closed before this function returns
    // and the stream goes away.
    Qel_Finalize();
}

}  // namespace
