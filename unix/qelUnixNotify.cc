/*
 * qelUnixNotify.cc --
 *
 *	The notifier's platform layer on Linux: the three operations the
 *	generic notifier waits with (Qel_SetTimer, Qel_WaitForEvent,
 *	Qel_Sleep), over ppoll on the watched descriptors, a wake-up pipe and
 *	a timer descriptor.
 *
 *	Descriptors are registered by the channel drivers and the toolkit's
 *	display connection through QelpWatchFd (see qelInt.h); a ready one is
 *	a system event, dispatched by calling its procedure.  The wake-up pipe
 *	lets a signal handler or another thread (Qel_AsyncMark) end a blocked
 *	wait: a byte written to it makes ppoll return, and a byte written
 *	before the wait began is still there when it starts, so no wake-up is
 *	lost.  Waiting costs no processor time: the thread sleeps in the
 *	kernel until a descriptor is ready or the time is up.  A timed wait
 *	arms the timer descriptor rather than giving ppoll a time-out: the
 *	kernel lets a poll time-out run late by a thousandth of its length (a
 *	60 s timer would fire 60 ms late), while a timer descriptor keeps to
 *	the thread's ordinary timer slack of some microseconds.
 *
 *	Nothing else runs a message loop of its own on Linux, so the interval
 *	timer that Qel_SetTimer arms is bookkeeping only: every wait is bounded
 *	by the time it is given, and Qel_WaitForEvent re-arms the timer with
 *	that time, as the notifier expects.
 */

#include "qelInt.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

struct WatchedFd {
    int fd;
    int mask;
    QelpFdProc *proc;
    Qel_ClientData data;
    unsigned serial; /* changes when the registration is replaced */
};

struct NotifierPlatformState {
    WatchedFd *watched;
    int numWatched;
    int capacity;
    unsigned nextSerial;
    int wakeReadFd;
    int timerFd;        /* ends timed waits; -1 if none could be made */
    bool timerFdArmed;
    long timerInterval; /* ms; 0 = no timer armed */
};

constexpr NotifierPlatformState kInitialState{nullptr, 0, 0, 1, -1, -1, false, 0};
NotifierPlatformState platform = kInitialState;
bool initialized = false;
/* Read by QelpWakeNotifier, which may run in a signal handler or another thread. */
std::atomic<int> wakeWriteFd{-1};

/* Polls kept on the stack; more descriptors than this use the allocator. */
constexpr int kLocalPolls = 32;

void ClosePipe() {
    int w = wakeWriteFd.exchange(-1);
    if (w >= 0) {
        close(w);
    }
    if (platform.wakeReadFd >= 0) {
        close(platform.wakeReadFd);
    }
    platform.wakeReadFd = -1;
    if (platform.timerFd >= 0) {
        close(platform.timerFd);
    }
    platform.timerFd = -1;
}

void PlatformExitProc(Qel_ClientData) {
    ClosePipe();
    Qel_Free(reinterpret_cast<char *>(platform.watched));
    platform = kInitialState;
    initialized = false;
}

void InitPlatform() {
    if (initialized) {
        return;
    }
    initialized = true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        platform.wakeReadFd = fds[0];
        wakeWriteFd.store(fds[1]);
    }
    platform.timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    Qel_CreateExitHandler(PlatformExitProc, nullptr);
}

void DrainWakePipe() {
    char buf[64];
    while (read(platform.wakeReadFd, buf, sizeof buf) > 0) {
    }
}

/* Arms the timer descriptor for a time from now, or disarms it (null). */
bool SetTimerFd(const struct timespec *limit) {
    struct itimerspec setting{};
    if (limit != nullptr) {
        setting.it_value = *limit;
    }
    if (timerfd_settime(platform.timerFd, 0, &setting, nullptr) != 0) {
        return false;
    }
    platform.timerFdArmed = limit != nullptr;
    return true;
}

WatchedFd *FindWatched(int fd) {
    for (int i = 0; i < platform.numWatched; ++i) {
        if (platform.watched[i].fd == fd) {
            return &platform.watched[i];
        }
    }
    return nullptr;
}

constexpr short PollEvents(int mask) {
    return static_cast<short>(((mask & QELP_READABLE) ? POLLIN : 0) |
                              ((mask & QELP_WRITABLE) ? POLLOUT : 0) |
                              ((mask & QELP_EXCEPTION) ? POLLPRI : 0));
}

/* The bits to report for what poll found, within the bits asked for. */
constexpr int ReadyMask(short revents, int mask) {
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
        return mask;
    }
    int ready = ((revents & POLLIN) ? QELP_READABLE : 0) | ((revents & POLLOUT) ? QELP_WRITABLE : 0) |
                ((revents & POLLPRI) ? QELP_EXCEPTION : 0);
    return ready & mask;
}

/* Milliseconds of a time, as the interval timer counts them. */
long IntervalOf(const Qel_Time *t) { return t->sec * 1000 + t->usec / 1000; }

}  // namespace

/* ------------------------------------------------------------------------
 * Watched descriptors.
 */

void QelpWatchFd(int fd, int mask, QelpFdProc *proc, Qel_ClientData data) {
    mask &= QELP_READABLE | QELP_WRITABLE | QELP_EXCEPTION;
    if (fd < 0 || mask == 0 || proc == nullptr) {
        QelpUnwatchFd(fd);
        return;
    }
    InitPlatform();
    if (WatchedFd *w = FindWatched(fd)) {
        if (w->proc != proc || w->data != data) {
            w->serial = platform.nextSerial++;
        }
        w->mask = mask;
        w->proc = proc;
        w->data = data;
        return;
    }
    if (platform.numWatched == platform.capacity) {
        int capacity = platform.capacity == 0 ? 8 : platform.capacity * 2;
        platform.watched = reinterpret_cast<WatchedFd *>(
            Qel_Realloc(reinterpret_cast<char *>(platform.watched),
                        static_cast<unsigned>(capacity * sizeof(WatchedFd))));
        platform.capacity = capacity;
    }
    platform.watched[platform.numWatched++] = WatchedFd{fd, mask, proc, data, platform.nextSerial++};
}

void QelpUnwatchFd(int fd) {
    if (!initialized) {
        return; /* never watched, or the layer is already shut down */
    }
    if (WatchedFd *w = FindWatched(fd)) {
        *w = platform.watched[--platform.numWatched];
    }
}

int QelpWatchedFdCount() { return initialized ? platform.numWatched : 0; }

void QelpWakeNotifier() {
    int fd = wakeWriteFd.load();
    if (fd >= 0) {
        int saved = errno; /* may run inside a signal handler */
        char byte = 0;
        ssize_t n = write(fd, &byte, 1); /* a full pipe already means "wake up" */
        (void)n;
        errno = saved;
    }
}

long QelpArmedTimerInterval() { return platform.timerInterval; }

/* ------------------------------------------------------------------------
 * The three operations.
 */

void Qel_SetTimer(const Qel_Time *time) {
    InitPlatform();
    if (time == nullptr) {
        platform.timerInterval = 0;
        return;
    }
    long ms = IntervalOf(time);
    /* A zero block time still asks for a wake-up, as soon as possible. */
    platform.timerInterval = ms > 0 ? ms : 1;
}

int Qel_WaitForEvent(const Qel_Time *time) {
    InitPlatform();
    platform.timerInterval = time == nullptr ? 0 : IntervalOf(time);
    if (platform.timerInterval < 0) {
        platform.timerInterval = 0;
    }
    if (time == nullptr && platform.numWatched == 0) {
        return -1; /* nothing could ever end the wait */
    }

    /* Slot 0 is the wake-up pipe, slot 1 the timer; the others follow the watched list. */
    constexpr int kFirstWatched = 2;
    int count = platform.numWatched + kFirstWatched;
    struct pollfd local[kLocalPolls];
    unsigned localSerials[kLocalPolls];
    struct pollfd *polls = local;
    unsigned *serials = localSerials;
    if (count > kLocalPolls) {
        polls = reinterpret_cast<struct pollfd *>(
            Qel_Alloc(static_cast<unsigned>(count * sizeof(struct pollfd))));
        serials = reinterpret_cast<unsigned *>(
            Qel_Alloc(static_cast<unsigned>(count * sizeof(unsigned))));
    }
    polls[0] = {platform.wakeReadFd, POLLIN, 0};
    polls[1] = {-1, POLLIN, 0};
    for (int i = 0; i < platform.numWatched; ++i) {
        const WatchedFd &w = platform.watched[i];
        polls[i + kFirstWatched] = {w.fd, PollEvents(w.mask), 0};
        serials[i + kFirstWatched] = w.serial;
    }

    struct timespec limit;
    struct timespec *limitPtr = nullptr;
    if (time != nullptr) {
        long sec = time->sec, usec = time->usec;
        sec += usec / 1000000;
        usec %= 1000000;
        if (usec < 0) {
            usec += 1000000;
            sec -= 1;
        }
        if (sec < 0) {
            sec = 0;
            usec = 0;
        }
        limit.tv_sec = static_cast<time_t>(sec);
        limit.tv_nsec = usec * 1000;
        limitPtr = &limit;
        if ((sec > 0 || usec > 0) && platform.timerFd >= 0 && SetTimerFd(&limit)) {
            polls[1].fd = platform.timerFd;
            limitPtr = nullptr;
        }
    }

    int dispatched = 0;
    int n = ppoll(polls, static_cast<nfds_t>(count), limitPtr, nullptr);
    if (n > 0 && polls[1].revents != 0) {
        uint64_t expirations;
        if (read(platform.timerFd, &expirations, sizeof expirations) > 0) {
            platform.timerFdArmed = false;
        }
    }
    if (platform.timerFdArmed) {
        SetTimerFd(nullptr); /* ended by something else: no stale expiry for the next wait */
    }
    if (n > 0) {
        if (polls[0].revents != 0) {
            DrainWakePipe();
        }
        for (int i = kFirstWatched; i < count; ++i) {
            if (polls[i].revents == 0) {
                continue;
            }
            /* Earlier procedures may have changed the registrations. */
            WatchedFd *w = FindWatched(polls[i].fd);
            if (w == nullptr || w->serial != serials[i]) {
                continue;
            }
            int ready = ReadyMask(polls[i].revents, w->mask);
            if (ready == 0) {
                continue;
            }
            QelpFdProc *proc = w->proc;
            Qel_ClientData data = w->data;
            if (polls[i].revents & POLLNVAL) {
                /* Closed while watched: reported once, then forgotten. */
                QelpUnwatchFd(polls[i].fd);
            }
            proc(data, ready);
            dispatched = 1;
        }
    }
    /* n < 0 is EINTR (a signal: the loop looks for async handlers) or a resource shortage. */

    if (polls != local) {
        Qel_Free(reinterpret_cast<char *>(polls));
        Qel_Free(reinterpret_cast<char *>(serials));
    }
    return dispatched;
}

void Qel_Sleep(int milliseconds) {
    if (milliseconds <= 0) {
        return;
    }
    struct timespec left;
    left.tv_sec = milliseconds / 1000;
    left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    /* The whole time, even when signals interrupt it. */
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
