/*
 * The notifier's Linux layer: watched descriptors tried with pipes, the
 * wake-up pipe (signal handlers, other threads), the time-outs of
 * Qel_WaitForEvent, Qel_Sleep, close-on-exec descriptors.
 */

#include "eventTestUtil.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <set>
#include <thread>

namespace {

using UnixNotifyTest = LoopTest;

// Filled through the client data pointer of a watch. Both fields stay 0 until a dispatch, so a
// test can tell a procedure that never ran from one that ran. It must live as long as the watch
// that was given its address.
struct Seen {
    int calls = 0;
    int mask = 0;
};

// The mask is overwritten rather than gathered, so after two dispatches only the last one shows
// and the call count has to reveal the repeat. Nothing is read from the pipe here: a byte put into
// it keeps the descriptor readable for the next wait.
void RecordReady(Qel_ClientData data, int mask) {
    auto *s = static_cast<Seen *>(data);
    s->calls++;
    s->mask = mask;
}

TEST_F(UnixNotifyTest, ReadinessOfPipeEnds) {
    enum Action { kNothing, kWrite, kCloseWriter, kCloseReader };
    struct {
        const char *name;
        bool readEnd;
        int mask;
        Action action;
        int expected; /* ready mask reported; 0 = not reported */
    } cases[] = {
        {"empty pipe", true, QELP_READABLE, kNothing, 0},
        {"data to read", true, QELP_READABLE, kWrite, QELP_READABLE},
        {"data, but only writability asked", true, QELP_WRITABLE, kWrite, 0},
        {"room to write", false, QELP_WRITABLE, kNothing, QELP_WRITABLE},
        {"write end is never readable", false, QELP_READABLE | QELP_WRITABLE, kNothing,
         QELP_WRITABLE},
        {"writer gone: end of file", true, QELP_READABLE, kCloseWriter, QELP_READABLE},
        {"writer gone, exception asked", true, QELP_EXCEPTION, kCloseWriter, QELP_EXCEPTION},
        {"reader gone: the error is reported", false, QELP_WRITABLE, kCloseReader, QELP_WRITABLE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pipe p;
        Seen seen;
        int fd = c.readEnd ? p.r() : p.w();
        // The watch is set before the action, so each change of state happens to a descriptor
        // already watched. The zero time-out below makes the wait a poll, so the action must be
        // complete by then.
        QelpWatchFd(fd, c.mask, RecordReady, &seen);
        if (c.action == kWrite) p.Put();
        if (c.action == kCloseWriter) p.CloseWrite();
        if (c.action == kCloseReader) p.CloseRead();
        Qel_Time zero{0, 0};
        // For the write end asked about both bits, the wait returns 1, one call is made and the
        // mask holds only QELP_WRITABLE. For the empty pipe all three checks expect 0.
        EXPECT_EQ(Qel_WaitForEvent(&zero), c.expected ? 1 : 0);
        EXPECT_EQ(seen.calls, c.expected ? 1 : 0);
        EXPECT_EQ(seen.mask, c.expected);
        // Left in place, the watch would give RecordReady the address of a Seen that ended with
        // this round of the loop.
        QelpUnwatchFd(fd);
    }
}

TEST_F(UnixNotifyTest, WatchingAgainReplacesAndZeroMaskUnwatches) {
    Pipe p;
    Seen first, second;
    QelpWatchFd(p.r(), QELP_READABLE, RecordReady, &first);
    QelpWatchFd(p.r(), QELP_READABLE, RecordReady, &second);
    // One descriptor has one watch: the second call takes the place of the first, procedure data
    // included, so only `second` is counted below.
    EXPECT_EQ(QelpWatchedFdCount(), 1);
    p.Put();
    Qel_Time zero{0, 0};
    EXPECT_EQ(Qel_WaitForEvent(&zero), 1);
    EXPECT_EQ(first.calls, 0);
    EXPECT_EQ(second.calls, 1);
    // The byte is still unread, so the descriptor would be reported again if the zero mask had not
    // removed the watch.
    QelpWatchFd(p.r(), 0, RecordReady, &second);
    EXPECT_EQ(QelpWatchedFdCount(), 0);
    EXPECT_EQ(Qel_WaitForEvent(&zero), 0);
    EXPECT_EQ(second.calls, 1);
    // With no watch and no time-out nothing could end the wait, so it returns -1 instead of
    // blocking.
    EXPECT_EQ(Qel_WaitForEvent(nullptr), -1);
}

TEST_F(UnixNotifyTest, ProceduresMayUnwatchThemselvesAndOthers) {
    /* Both pipes are ready; whichever runs first unwatches the other and itself. */
    static Pipe *pipes[2];
    // Static, as the procedure below is a plain function pointer and cannot capture. The count is
    // set to 0 by hand because a static keeps its value when the test is repeated in one process.
    static int calls;
    Pipe a, b;
    pipes[0] = &a;
    pipes[1] = &b;
    calls = 0;
    auto proc = [](Qel_ClientData, int) {
        ++calls;
        QelpUnwatchFd(pipes[0]->r());
        QelpUnwatchFd(pipes[1]->r());
    };
    QelpWatchFd(a.r(), QELP_READABLE, proc, nullptr);
    QelpWatchFd(b.r(), QELP_READABLE, proc, nullptr);
    a.Put();
    b.Put();
    Qel_Time zero{0, 0};
    // Both descriptors are ready in the same poll. The first procedure removes both watches, and
    // the second must then be skipped although its descriptor had data: one call, not two.
    EXPECT_EQ(Qel_WaitForEvent(&zero), 1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(QelpWatchedFdCount(), 0);
}

TEST_F(UnixNotifyTest, DescriptorClosedWhileWatchedIsReportedOnceThenDropped) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Seen seen;
    QelpWatchFd(fds[0], QELP_READABLE, RecordReady, &seen);
    close(fds[0]);
    close(fds[1]);
    Qel_Time zero{0, 0};
    // A watched number that is no longer open is reported under the mask that was asked for, so
    // its owner gets to run once. The watch is dropped with it; otherwise each later wait would
    // return at once for the same dead number.
    EXPECT_EQ(Qel_WaitForEvent(&zero), 1);
    EXPECT_EQ(seen.mask, QELP_READABLE);
    EXPECT_EQ(QelpWatchedFdCount(), 0);
    EXPECT_EQ(Qel_WaitForEvent(&zero), 0);
    EXPECT_EQ(seen.calls, 1);
}

TEST_F(UnixNotifyTest, ManyDescriptorsAreAllReported) {
    constexpr int kPipes = 50; /* more than fit in the wait's stack buffer */
    std::vector<Pipe> pipes(kPipes);
    // Sized once and never grown, since the watches hold the addresses of the elements.
    std::vector<Seen> seen(kPipes);
    for (int i = 0; i < kPipes; ++i) {
        QelpWatchFd(pipes[i].r(), QELP_READABLE, RecordReady, &seen[i]);
        if (i % 2 == 0) pipes[i].Put();
    }
    Qel_Time zero{0, 0};
    // The result is 1 although 25 procedures run: it tells that something was dispatched, not how
    // many.
    EXPECT_EQ(Qel_WaitForEvent(&zero), 1);
    for (int i = 0; i < kPipes; ++i) {
        EXPECT_EQ(seen[i].calls, i % 2 == 0 ? 1 : 0) << i;
    }
    for (auto &p : pipes) QelpUnwatchFd(p.r());
}

TEST_F(UnixNotifyTest, BlockedLoopWakesForDataFromAnotherThread) {
    Pipe p;
    static int calls;
    calls = 0;
    // The descriptor comes in as client data because the lambda cannot capture. Reading the byte
    // also ends the readiness, so the watch does not fire again.
    QelpWatchFd(p.r(), QELP_READABLE, [](Qel_ClientData d, int) {
        char buf[8];
        ++calls;
        EXPECT_EQ(read(*static_cast<int *>(d), buf, sizeof buf), 1);
    }, &p.fds[0]);
    double start = NowMs();
    std::thread writer([&] {
        usleep(50000);
        p.Put();
    });
    EXPECT_EQ(Qel_DoOneEvent(0), 1);
    double waited = NowMs() - start;
    writer.join();
    EXPECT_EQ(calls, 1);
    // The byte is written about 50 ms after the start. At least 40 ms shows that the loop really
    // blocked; the wide upper limit only catches a missed wake-up.
    EXPECT_GE(waited, 40.0);
    EXPECT_LT(waited, 3000.0);
}

TEST_F(UnixNotifyTest, TimedWaitsEndOnTime) {
    struct {
        Qel_Time t;
        double atLeast, below;
    } cases[] = {
        {{0, 0}, 0, 50},
        {{0, 30000}, 29, 300},
        {{0, 1500000}, 1499, 2000}, /* microseconds beyond a second */
        {{-1, 0}, 0, 50},           /* a time in the past is a poll */
    };
    Pipe p;
    Seen seen;
    QelpWatchFd(p.r(), QELP_READABLE, RecordReady, &seen);
    for (const auto &c : cases) {
        double start = NowMs();
        // The pipe stays empty, so only the time-out can end these waits. The lower limits lie 1
        // ms under the time asked for, as with 1499 for 1.5 seconds.
        EXPECT_EQ(Qel_WaitForEvent(&c.t), 0);
        double waited = NowMs() - start;
        EXPECT_GE(waited, c.atLeast);
        EXPECT_LT(waited, c.below);
    }
    EXPECT_EQ(seen.calls, 0);
    /* A wait that data ends early does not leave the timer to end the next one. */
    Qel_Time longer{0, 100000};
    std::thread writer([&] {
        usleep(20000);
        p.Put();
    });
    EXPECT_EQ(Qel_WaitForEvent(&longer), 1);
    writer.join();
    char buf[8];
    // Without this read the byte would end the next wait at once.
    EXPECT_EQ(read(p.r(), buf, sizeof buf), 1);
    /* The timer armed for that wait must not end this one at its old time. */
    double start = NowMs();
    Qel_Time next{0, 150000};
    // The earlier wait ended after about 20 of its 100 ms, so its timer would come due some 80 ms
    // into this one, well short of the 149 ms checked.
    EXPECT_EQ(Qel_WaitForEvent(&next), 0);
    EXPECT_GE(NowMs() - start, 149.0);
}

std::atomic<int> asyncRuns{0};
Qel_AsyncHandler signalHandlerAsync;

// Runs in signal context, so it only marks; the counting is left to the async procedure, which the
// event loop runs later.
void OnSignal(int) { Qel_AsyncMark(signalHandlerAsync); }

TEST_F(UnixNotifyTest, SignalHandlerMarkWakesABlockedWait) {
    /* The loop waits on a pipe that nothing writes; only the mark can end it. */
    Pipe p;
    QelpWatchFd(p.r(), QELP_READABLE, [](Qel_ClientData, int) {}, nullptr);
    // Created before sigaction installs OnSignal, which uses this token, and deleted only after
    // the old action is back.
    signalHandlerAsync = Qel_AsyncCreate([](Qel_ClientData, Qel_Interp *, int code) {
        asyncRuns++;
        return code;
    }, nullptr);
    struct sigaction sa{}, old{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    static bool timedOut;
    timedOut = false;
    // Ends the loop after 5 seconds if the mark is lost; without it the test would hang in
    // Qel_DoOneEvent.
    Qel_TimerToken guard = Qel_CreateTimerHandler(5000, [](Qel_ClientData) { timedOut = true; },
                                                  nullptr);
    asyncRuns = 0;
    double start = NowMs();
    std::thread sender([] {
        usleep(50000);
        // The signal is sent to the process, so the kernel may run the handler on either thread.
        // The wake-up has to work from both.
        kill(getpid(), SIGUSR1);
    });
    while (asyncRuns == 0 && !timedOut) {
        Qel_DoOneEvent(0);
    }
    sender.join();
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(asyncRuns, 1);
    EXPECT_LT(NowMs() - start, 3000.0);
    sigaction(SIGUSR1, &old, nullptr);
    Qel_DeleteTimerHandler(guard);
    Qel_AsyncDelete(signalHandlerAsync);
}

TEST_F(UnixNotifyTest, MarkBeforeTheWaitIsNotLost) {
    Pipe p;
    QelpWatchFd(p.r(), QELP_READABLE, [](Qel_ClientData, int) {}, nullptr);
    Qel_Time zero{0, 0};
    Qel_WaitForEvent(&zero); /* the layer is set up */
    QelpWakeNotifier();
    double start = NowMs();
    // A null time means no time-out, so only the wake-up made before the wait can end it.
    EXPECT_EQ(Qel_WaitForEvent(nullptr), 0); /* woken, nothing dispatched */
    EXPECT_LT(NowMs() - start, 1000.0);
    /* Several wake-ups before a wait are drained by it: the next poll sees none. */
    for (int i = 0; i < 100; ++i) QelpWakeNotifier();
    EXPECT_EQ(Qel_WaitForEvent(nullptr), 0);
    start = NowMs();
    Qel_Time shortWait{0, 30000};
    // A wake-up left over from the hundred would end this wait before its 30 ms.
    EXPECT_EQ(Qel_WaitForEvent(&shortWait), 0);
    EXPECT_GE(NowMs() - start, 29.0);
}

TEST_F(UnixNotifyTest, SleepBlocksForTheWholeTime) {
    double start = NowMs();
    Qel_Sleep(30);
    EXPECT_GE(NowMs() - start, 29.0);
    start = NowMs();
    Qel_Sleep(0);
    // Zero and negative times return at once.
    Qel_Sleep(-5);
    EXPECT_LT(NowMs() - start, 20.0);
}

std::set<int> OpenDescriptors() {
    std::set<int> listed, open;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (struct dirent *e = readdir(d)) {
            // The entries "." and ".." are skipped because atoi would turn them into descriptor 0.
            if (e->d_name[0] != '.') listed.insert(atoi(e->d_name));
        }
        closedir(d);
    }
    // Checked only after closedir: the directory's own descriptor is in the listing but closed by
    // now, so fcntl fails for it.
    for (int fd : listed) {
        if (fcntl(fd, F_GETFD) >= 0) open.insert(fd); /* not the listing's own */
    }
    return open;
}

TEST_F(UnixNotifyTest, OwnDescriptorsAreCloseOnExecAndClosedAtExit) {
    std::set<int> before = OpenDescriptors();
    Qel_Time zero{0, 0};
    // The first wait opens the layer's descriptors, so the difference between the two sets is what
    // it added.
    Qel_WaitForEvent(&zero);
    std::set<int> after = OpenDescriptors();
    int added = 0;
    for (int fd : after) {
        if (before.count(fd)) continue;
        ++added;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    }
    EXPECT_EQ(added, 3); /* the wake-up pipe's two ends and the timer */
    Qel_Finalize();
    std::set<int> finally = OpenDescriptors();
    // Nothing may be open that was not open before the first wait.
    for (int fd : finally) {
        EXPECT_TRUE(before.count(fd)) << fd;
    }
}

}  // namespace
