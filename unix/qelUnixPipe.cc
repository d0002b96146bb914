/*
 * qelUnixPipe.cc --
 *
 *	The process layer on Linux, under the generic pipeline code of
 *	qelPipe.cc: descriptors for redirections (files, pipes, temporary
 *	files, duplicates of channel descriptors), starting a program with
 *	its three standard streams, the table of started processes and
 *	waiting for them, watching detached processes so that they are reaped
 *	as they end, and the "pipe" channel type over a pipeline's pipes.
 *
 *	Programs are started directly, never through a shell: the words reach
 *	the program as its arguments, byte for byte, and a program name
 *	without a slash is looked up on PATH as the shell does.  In the child
 *	every descriptor but the three standard ones is closed, SIGPIPE is
 *	back to its default and no signal is blocked.  Every descriptor the
 *	layer keeps is closed on exec and numbered above 2, so that it can
 *	never be taken for a standard stream while the child's are set up.
 */

#include "qelPipe.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

/* ------------------------------------------------------------------------
 * Descriptors.
 */

/* Our own SIGPIPE is ignored: a write to a pipe nobody reads fails with EPIPE instead. */
void IgnoreSigpipe() {
    static bool done = false;
    if (!done) {
        done = true;
        signal(SIGPIPE, SIG_IGN);
    }
}

/* Moves a descriptor above the standard ones (closed on exec); -1 with errno. */
int LiftFd(int fd) {
    if (fd < 0 || fd > 2) {
        return fd;
    }
    int lifted = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    close(fd);
    errno = saved;
    return lifted;
}

ChildFile *NewChildFile(int fd) {
    auto *file = reinterpret_cast<ChildFile *>(Qel_Alloc(sizeof(ChildFile)));
    file->fd = fd;
    return file;
}

/* A temporary file that has no name: O_TMPFILE where the file system has it. */
int OpenTempFile(const char *dir) {
    int fd = open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        return fd;
    }
    /* Elsewhere a named file, removed at once. */
    Qel_DString name;
    Qel_DStringInit(&name);
    Qel_DStringAppend(&name, dir, -1);
    Qel_DStringAppend(&name, "/QELXXXXXX", -1);
    fd = mkostemp(Qel_DStringValue(&name), O_CLOEXEC);
    if (fd >= 0) {
        unlink(Qel_DStringValue(&name));
    }
    Qel_DStringFree(&name);
    return fd;
}

/* ------------------------------------------------------------------------
 * The process table: the processes this layer started and has not yet
 * seen end.  Only these are ever waited for, so that the library never
 * reaps a child that the application started itself.
 */

struct ProcessEntry {
    pid_t pid;
    ProcessEntry *next;
};

ProcessEntry *processList = nullptr;

ProcessEntry **FindProcess(pid_t pid) {
    ProcessEntry **link = &processList;
    while (*link != nullptr && (*link)->pid != pid) {
        link = &(*link)->next;
    }
    return link;
}

void AddProcess(pid_t pid) {
    auto *e = reinterpret_cast<ProcessEntry *>(Qel_Alloc(sizeof(ProcessEntry)));
    e->pid = pid;
    e->next = processList;
    processList = e;
}

/* ------------------------------------------------------------------------
 * Watching detached processes: a process descriptor becomes readable when
 * its process ends.  A few dozen are watched at most; the others are
 * reaped by the generic layer's passes.
 */

constexpr int kMaxWatchedChildren = 64;
int watchedChildren = 0;

void ChildEnded(Qel_ClientData, int) { Qel_ReapDetachedProcs(); }

/* ------------------------------------------------------------------------
 * The "pipe" channel type.
 */

constexpr int kEventQueued = 1;
constexpr int kNonBlocking = 2;

struct PipeChannelInfo {
    Qel_Channel chan;
    int validMask;          /* readable with a read side, writable with a write side */
    int watchMask;
    int readyMask;          /* directions found ready, not yet delivered */
    int flags;
    ChildFile *readFile;    /* the pipeline's output, or null */
    ChildFile *writeFile;   /* the pipeline's input, or null */
    ChildFile *errorFile;   /* collects standard error, or null */
    int numPids;
    Qel_Pid *pids;
    PipeChannelInfo *next;  /* every open pipe channel */
};

struct PipeReadyEvent {
    QueuedEvent header;
    PipeChannelInfo *info;
};

PipeChannelInfo *firstPipe = nullptr;

int PipeEventProc(QueuedEvent *event, int flags) {
    if (!(flags & QEL_EVENTS_FILE)) {
        return 0;
    }
    PipeChannelInfo *target = reinterpret_cast<PipeReadyEvent *>(event)->info;
    PipeChannelInfo *p = firstPipe;
    while (p != nullptr && p != target) {
        p = p->next;
    }
    if (p == nullptr) {
        return 1; /* closed meanwhile */
    }
    p->flags &= ~kEventQueued;
    int mask = p->readyMask & p->watchMask & (QEL_READABLE | QEL_WRITABLE);
    p->readyMask = 0;
    if (mask != 0) {
        Qel_NotifyChannel(p->chan, mask);
    }
    return 1;
}

int DeletePipeEvent(QueuedEvent *event, Qel_ClientData data) {
    return event->proc == PipeEventProc && reinterpret_cast<PipeReadyEvent *>(event)->info == data;
}

void QueueReady(PipeChannelInfo *p) {
    if (p->flags & kEventQueued) {
        return;
    }
    p->flags |= kEventQueued;
    auto *ev = reinterpret_cast<PipeReadyEvent *>(Qel_Alloc(sizeof(PipeReadyEvent)));
    ev->header.proc = PipeEventProc;
    ev->header.next = nullptr;
    ev->info = p;
    Qel_QueueEvent(&ev->header, QUEUE_POS_TAIL);
}

void ReadSideReady(Qel_ClientData data, int) {
    auto *p = static_cast<PipeChannelInfo *>(data);
    p->readyMask |= QEL_READABLE;
    QueueReady(p);
}

void WriteSideReady(Qel_ClientData data, int) {
    auto *p = static_cast<PipeChannelInfo *>(data);
    p->readyMask |= QEL_WRITABLE;
    QueueReady(p);
}

int SetNonBlocking(int fd, bool nonBlocking) {
    int fl = fcntl(fd, F_GETFL);
    if (fl == -1) {
        return errno;
    }
    int want = nonBlocking ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    if (want != fl && fcntl(fd, F_SETFL, want) == -1) {
        return errno;
    }
    return 0;
}

/* Both pipe ends are the channel's own, so their descriptors' flag is the mode. */
int PipeBlockMode(Qel_ClientData data, int mode) {
    auto *p = static_cast<PipeChannelInfo *>(data);
    bool nonBlocking = mode == QEL_MODE_NONBLOCKING;
    for (ChildFile *file : {p->readFile, p->writeFile}) {
        if (file != nullptr) {
            if (int error = SetNonBlocking(file->fd, nonBlocking)) {
                return error;
            }
        }
    }
    p->flags = nonBlocking ? (p->flags | kNonBlocking) : (p->flags & ~kNonBlocking);
    return 0;
}

int PipeInput(Qel_ClientData data, char *buffer, int count, int *errorOut) {
    auto *p = static_cast<PipeChannelInfo *>(data);
    for (;;) {
        /* A blocking read returns what has come once anything has. */
        ssize_t n = read(p->readFile->fd, buffer, static_cast<size_t>(count));
        if (n >= 0) {
            return static_cast<int>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EPIPE) {
            return 0;
        }
        *errorOut = errno;
        return -1;
    }
}

int PipeOutput(Qel_ClientData data, const char *bytes, int count, int *errorOut) {
    auto *p = static_cast<PipeChannelInfo *>(data);
    for (;;) {
        ssize_t n = write(p->writeFile->fd, bytes, static_cast<size_t>(count));
        if (n >= 0) {
            return static_cast<int>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        *errorOut = errno; /* a reader that went away is EPIPE */
        return -1;
    }
}

void PipeWatch(Qel_ClientData data, int mask) {
    auto *p = static_cast<PipeChannelInfo *>(data);
    p->watchMask = mask & p->validMask;
    p->readyMask &= p->watchMask;
    if (p->readFile != nullptr) {
        if (p->watchMask & QEL_READABLE) {
            QelpWatchFd(p->readFile->fd, QELP_READABLE, ReadSideReady, p);
        } else {
            QelpUnwatchFd(p->readFile->fd);
        }
    }
    if (p->writeFile != nullptr) {
        if (p->watchMask & QEL_WRITABLE) {
            QelpWatchFd(p->writeFile->fd, QELP_WRITABLE, WriteSideReady, p);
        } else {
            QelpUnwatchFd(p->writeFile->fd);
        }
    }
}

int PipeGetHandle(Qel_ClientData data, int direction, Qel_ClientData *handleOut) {
    auto *p = static_cast<PipeChannelInfo *>(data);
    ChildFile *file = direction == QEL_READABLE   ? p->readFile
                      : direction == QEL_WRITABLE ? p->writeFile
                                                  : nullptr;
    if (file == nullptr) {
        return QEL_ERROR;
    }
    *handleOut = reinterpret_cast<Qel_ClientData>(static_cast<intptr_t>(file->fd));
    return QEL_OK;
}

void UnlinkPipe(PipeChannelInfo *p) {
    for (PipeChannelInfo **link = &firstPipe; *link != nullptr; link = &(*link)->next) {
        if (*link == p) {
            *link = p->next;
            return;
        }
    }
}

/*
 * Closing waits for the children and reports what they left: the exit
 * status and the standard-error text.  While the process exits nothing
 * waits: the children are detached instead.
 */
int PipeClose(Qel_ClientData data, Qel_Interp *interp) {
    auto *p = static_cast<PipeChannelInfo *>(data);
    UnlinkPipe(p);
    Qel_DeleteEvents(DeletePipeEvent, p);
    int error = 0;
    /* The input first: a child reading it sees the end before its output goes away. */
    for (ChildFile *file : {p->writeFile, p->readFile}) {
        if (file != nullptr) {
            QelpUnwatchFd(file->fd);
            if (QelpCloseFile(file) != 0 && error == 0) {
                error = errno;
            }
        }
    }
    Qel_Channel errorChan = nullptr;
    if (p->errorFile != nullptr) {
        errorChan = Qel_MakeFileChannel(
            reinterpret_cast<Qel_ClientData>(static_cast<intptr_t>(p->errorFile->fd)), QEL_READABLE);
        if (errorChan == nullptr) {
            QelpCloseFile(p->errorFile);
        } else {
            Qel_Free(reinterpret_cast<char *>(p->errorFile)); /* the channel has the descriptor */
        }
    }
    int result;
    if (QelInExit()) {
        Qel_DetachPids(p->numPids, p->pids);
        if (errorChan != nullptr) {
            Qel_Close(nullptr, errorChan);
        }
        result = QEL_OK;
    } else {
        result = QelCleanupChildren(interp, p->numPids, p->pids, errorChan);
    }
    Qel_Free(reinterpret_cast<char *>(p->pids));
    Qel_Free(reinterpret_cast<char *>(p));
    return error != 0 ? error : result;
}

const ChannelDriver pipeChannelType = {
    "pipe",  PipeBlockMode, PipeClose, PipeInput, PipeOutput, nullptr,
    nullptr, nullptr,       PipeWatch, PipeGetHandle,
};

}  // namespace

/* ------------------------------------------------------------------------
 * Files for redirections.
 */

ChildFile *QelpOpenFile(const char *nativeName, int openFlags) {
    int fd;
    do {
        fd = open(nativeName, openFlags | O_CLOEXEC | O_NOCTTY, 0666);
    } while (fd < 0 && errno == EINTR);
    fd = LiftFd(fd);
    if (fd < 0) {
        return nullptr;
    }
    return NewChildFile(fd);
}

ChildFile *QelpCreateTempFile(const char *text, int length) {
    const char *dir = std::getenv("TMPDIR");
    int fd = -1;
    if (dir != nullptr && *dir != '\0') {
        fd = OpenTempFile(dir);
    }
    if (fd < 0) {
        fd = OpenTempFile(P_tmpdir);
    }
    if (fd < 0) {
        fd = OpenTempFile(".");
    }
    fd = LiftFd(fd);
    if (fd < 0) {
        return nullptr;
    }
    while (length > 0) {
        ssize_t n = write(fd, text, static_cast<size_t>(length));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int saved = errno;
            close(fd);
            errno = saved;
            return nullptr;
        }
        text += n;
        length -= static_cast<int>(n);
    }
    if (lseek(fd, 0, SEEK_SET) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return nullptr;
    }
    return NewChildFile(fd);
}

bool QelpCreatePipe(ChildFile **readOut, ChildFile **writeOut) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    fds[0] = LiftFd(fds[0]);
    fds[1] = LiftFd(fds[1]);
    if (fds[0] < 0 || fds[1] < 0) {
        int saved = errno;
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
        errno = saved;
        return false;
    }
    *readOut = NewChildFile(fds[0]);
    *writeOut = NewChildFile(fds[1]);
    return true;
}

ChildFile *QelpMakeFile(Qel_Channel chan, int direction) {
    Qel_ClientData handle;
    if (Qel_GetChannelHandle(chan, direction, &handle) != QEL_OK) {
        return nullptr;
    }
    int fd = fcntl(static_cast<int>(reinterpret_cast<intptr_t>(handle)), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
        return nullptr;
    }
    return NewChildFile(fd);
}

int QelpCloseFile(ChildFile *file) {
    int result = close(file->fd);
    int saved = errno;
    Qel_Free(reinterpret_cast<char *>(file));
    if (result != 0 && saved == EINTR) {
        return 0; /* Linux has closed it all the same */
    }
    errno = saved;
    return result;
}

/* ------------------------------------------------------------------------
 * Processes.
 */

int QelpCreateProcess(Qel_Interp *interp, const char *nativeName, int argc, const char **argv,
                      ChildFile *input, ChildFile *output, ChildFile *error, Qel_Pid *pidOut) {
    QEL_UNUSED(argc);
    IgnoreSigpipe();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const struct {
        ChildFile *file;
        int flags;
    } streams[3] = {{input, O_RDONLY}, {output, O_WRONLY}, {error, O_WRONLY}};
    for (int target = 0; target < 3; ++target) {
        /* Every descriptor of ours is above 2, so no dup2 can clobber another's source. */
        if (streams[target].file != nullptr) {
            posix_spawn_file_actions_adddup2(&actions, streams[target].file->fd, target);
        } else {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", streams[target].flags, 0);
        }
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    /* The child sees the program as the caller named it, after ~ expansion. */
    const char *saved0 = argv[0];
    argv[0] = nativeName;
    pid_t pid;
    int rc = posix_spawnp(&pid, nativeName, &actions, &attr, const_cast<char *const *>(argv),
                          environ);
    argv[0] = saved0;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        Qel_AppendResult(interp, "couldn't execute \"", argv[0], "\": ", Qel_PosixError(interp),
                         nullptr);
        return QEL_ERROR;
    }
    AddProcess(pid);
    *pidOut = pid;
    return QEL_OK;
}

long QelpGetPid(Qel_Pid pid) { return pid; }

bool QelpIsStarted(Qel_Pid pid) { return *FindProcess(pid) != nullptr; }

long QelpCurrentPid() { return getpid(); }

Qel_Pid Qel_WaitPid(Qel_Pid pid, int *statusOut, int options) {
    *statusOut = 0;
    ProcessEntry **link = FindProcess(pid);
    if (*link == nullptr) {
        return 0;
    }
    int flags = WUNTRACED | ((options & QEL_WNOHANG) ? WNOHANG : 0);
    int status = 0;
    pid_t result;
    do {
        result = waitpid(pid, &status, flags);
    } while (result < 0 && errno == EINTR);
    if (result == 0) {
        return 0;
    }
    if (result > 0) {
        *statusOut = status;
        if (WIFSTOPPED(status)) {
            return pid; /* it is still there */
        }
    }
    ProcessEntry *e = *link;
    *link = e->next;
    Qel_Free(reinterpret_cast<char *>(e));
    return result > 0 ? pid : -1;
}

int QelpWatchChild(Qel_Pid pid) {
    if (watchedChildren >= kMaxWatchedChildren || *FindProcess(pid) == nullptr) {
        return -1;
    }
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    fd = LiftFd(fd);
    if (fd < 0) {
        return -1;
    }
    ++watchedChildren;
    QelpWatchFd(fd, QELP_READABLE, ChildEnded, nullptr);
    return fd;
}

void QelpUnwatchChild(int token) {
    if (token >= 0) {
        QelpUnwatchFd(token);
        close(token);
        --watchedChildren;
    }
}

/* ------------------------------------------------------------------------
 * Pipe channels.
 */

Qel_Channel QelpCreateCommandChannel(ChildFile *readFile, ChildFile *writeFile,
                                     ChildFile *errorFile, int numPids, Qel_Pid *pids) {
    IgnoreSigpipe();
    auto *p = reinterpret_cast<PipeChannelInfo *>(Qel_Alloc(sizeof(PipeChannelInfo)));
    std::memset(p, 0, sizeof *p);
    p->validMask = (readFile != nullptr ? QEL_READABLE : 0) | (writeFile != nullptr ? QEL_WRITABLE : 0);
    p->readFile = readFile;
    p->writeFile = writeFile;
    p->errorFile = errorFile;
    p->numPids = numPids;
    p->pids = pids;
    /*
     * Named after a descriptor it holds, so that no other channel can have
     * the name while it is open; one with no descriptor at all after its
     * first process, which stays a zombie until the channel waits for it.
     */
    char name[32];
    ChildFile *named = readFile != nullptr ? readFile : writeFile != nullptr ? writeFile : errorFile;
    if (named != nullptr) {
        std::snprintf(name, sizeof name, "file%d", named->fd);
    } else {
        std::snprintf(name, sizeof name, "pipe%d", numPids > 0 ? pids[0] : 0);
    }
    p->next = firstPipe;
    firstPipe = p;
    p->chan = Qel_CreateChannel(&pipeChannelType, name, p, p->validMask);
    Qel_SetChannelOption(nullptr, p->chan, "-translation", "auto");
    return p->chan;
}

bool QelpGetPipePids(Qel_Channel chan, int *numPidsOut, const Qel_Pid **pidsOut) {
    if (Qel_GetChannelType(chan) != &pipeChannelType) {
        return false;
    }
    auto *p = static_cast<PipeChannelInfo *>(Qel_GetChannelInstanceData(chan));
    *numPidsOut = p->numPids;
    *pidsOut = p->pids;
    return true;
}

void QelGetAndDetachPids(Qel_Interp *interp, Qel_Channel chan) {
    if (Qel_GetChannelType(chan) != &pipeChannelType) {
        return;
    }
    auto *p = static_cast<PipeChannelInfo *>(Qel_GetChannelInstanceData(chan));
    for (int i = 0; i < p->numPids; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(QelpGetPid(p->pids[i])));
        Qel_AppendElement(interp, text);
    }
    Qel_DetachPids(p->numPids, p->pids);
    p->numPids = 0;
}
