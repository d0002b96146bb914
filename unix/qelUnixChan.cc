/*
 * qelUnixChan.cc --
 *
 *	File channels on Linux: the driver that turns a file descriptor into
 *	a channel.  Files are opened by name with the access modes of open;
 *	a name that turns out to be a terminal device is a serial port, a
 *	"com" channel in raw mode whose line settings are the -mode option
 *	("baud,parity,data,stop").  Existing descriptors are wrapped as "file"
 *	channels, the three standard streams among them.  Channels are named
 *	"file%d" after their descriptor.
 *
 *	This file is also the event source of these channels.  Regular files
 *	(and directories and block devices) never block, so a watched one is
 *	ready on every pass of the loop; pipes, FIFOs, terminals, sockets and
 *	other character devices are watched through the notifier's descriptor
 *	polling and report their real readiness.
 */

#include "qelInt.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int kEventQueued = 1;
constexpr int kNonBlocking = 2;
constexpr int kAppend = 4;
constexpr int kOwnNonBlock = 8; /* O_NONBLOCK on the descriptor was set by this channel */

struct FileChannelInfo {
    Qel_Channel chan;
    int validMask;   /* QEL_READABLE, QEL_WRITABLE or both */
    int watchMask;   /* directions the channel layer wants to hear about */
    int readyMask;   /* directions a poll found ready, not yet delivered */
    int flags;
    int fd;
    bool polled;     /* readiness comes from polling, not "always ready" */
    bool serial;
    struct termios savedTermios; /* serial ports: the settings found at open */
    FileChannelInfo *next;
};

struct FileReadyEvent {
    QueuedEvent header;
    FileChannelInfo *info;
};

FileChannelInfo *firstFile = nullptr;
bool sourceInitialized = false;

/* ------------------------------------------------------------------------
 * The event source.
 */

void FileSetupProc(Qel_ClientData, int flags) {
    if (!(flags & QEL_EVENTS_FILE)) {
        return;
    }
    for (FileChannelInfo *f = firstFile; f != nullptr; f = f->next) {
        if (f->watchMask != 0 && !f->polled) {
            Qel_Time zero{0, 0};
            Qel_SetMaxBlockTime(&zero);
            return;
        }
    }
}

int FileEventProc(QueuedEvent *event, int flags);

void QueueReady(FileChannelInfo *f) {
    if (f->flags & kEventQueued) {
        return;
    }
    f->flags |= kEventQueued;
    auto *ev = reinterpret_cast<FileReadyEvent *>(Qel_Alloc(sizeof(FileReadyEvent)));
    ev->header.proc = FileEventProc;
    ev->header.next = nullptr;
    ev->info = f;
    Qel_QueueEvent(&ev->header, QUEUE_POS_TAIL);
}

void FileCheckProc(Qel_ClientData, int flags) {
    if (!(flags & QEL_EVENTS_FILE)) {
        return;
    }
    for (FileChannelInfo *f = firstFile; f != nullptr; f = f->next) {
        if (f->watchMask != 0 && !f->polled) {
            QueueReady(f);
        }
    }
}

/* Called by the notifier's wait when a polled descriptor is ready. */
void FileFdReady(Qel_ClientData data, int readyMask) {
    auto *f = static_cast<FileChannelInfo *>(data);
    f->readyMask |= readyMask;
    QueueReady(f);
}

int FileEventProc(QueuedEvent *event, int flags) {
    if (!(flags & QEL_EVENTS_FILE)) {
        return 0;
    }
    FileChannelInfo *target = reinterpret_cast<FileReadyEvent *>(event)->info;
    FileChannelInfo *f = firstFile;
    while (f != nullptr && f != target) {
        f = f->next;
    }
    if (f == nullptr) {
        return 1; /* closed meanwhile */
    }
    f->flags &= ~kEventQueued;
    int mask = f->polled ? (f->readyMask & f->watchMask) : f->watchMask;
    f->readyMask = 0;
    if (mask != 0) {
        Qel_NotifyChannel(f->chan, mask);
    }
    return 1;
}

int DeleteFileEvent(QueuedEvent *event, Qel_ClientData data) {
    return event->proc == FileEventProc && reinterpret_cast<FileReadyEvent *>(event)->info == data;
}

void FileExitHandler(Qel_ClientData) {
    Qel_DeleteEventSource(FileSetupProc, FileCheckProc, nullptr);
    sourceInitialized = false;
}

void InitFileSource() {
    if (sourceInitialized) {
        return;
    }
    sourceInitialized = true;
    Qel_CreateEventSource(FileSetupProc, FileCheckProc, nullptr);
    Qel_CreateExitHandler(FileExitHandler, nullptr);
    /* A write to a pipe nobody reads then fails with EPIPE instead of killing the process. */
    signal(SIGPIPE, SIG_IGN);
}

/* ------------------------------------------------------------------------
 * Driver procedures shared by both types.
 */

/*
 * Non-blocking mode of a polled descriptor is the descriptor's own flag.
 * Only a flag this channel set is cleared again: the descriptor may be
 * shared with other processes, and a blocking channel copes with one that
 * is non-blocking behind its back (WaitForBlocked).
 */
int FileBlockMode(Qel_ClientData data, int mode) {
    auto *f = static_cast<FileChannelInfo *>(data);
    bool nonBlocking = mode == QEL_MODE_NONBLOCKING;
    if (f->polled && (nonBlocking || (f->flags & kOwnNonBlock))) {
        int fl = fcntl(f->fd, F_GETFL);
        if (fl == -1) {
            return errno;
        }
        int want = nonBlocking ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
        if (want != fl) {
            if (fcntl(f->fd, F_SETFL, want) == -1) {
                return errno;
            }
            f->flags = nonBlocking ? (f->flags | kOwnNonBlock) : (f->flags & ~kOwnNonBlock);
        }
    }
    f->flags = nonBlocking ? (f->flags | kNonBlocking) : (f->flags & ~kNonBlocking);
    return 0;
}

void Unlink(FileChannelInfo *f) {
    for (FileChannelInfo **link = &firstFile; *link != nullptr; link = &(*link)->next) {
        if (*link == f) {
            *link = f->next;
            return;
        }
    }
}

int FileClose(Qel_ClientData data, Qel_Interp *) {
    auto *f = static_cast<FileChannelInfo *>(data);
    if (f->polled) {
        QelpUnwatchFd(f->fd);
    }
    Qel_DeleteEvents(DeleteFileEvent, f);
    if (f->serial) {
        tcsetattr(f->fd, TCSANOW, &f->savedTermios); /* leave the line as it was found */
    }
    if (f->flags & kOwnNonBlock) {
        FileBlockMode(f, QEL_MODE_BLOCKING); /* the descriptor may be shared */
    }
    int error = 0;
    /* The process's own standard streams stay open at exit for what still writes to them. */
    if (!(QelInExit() && f->fd <= 2)) {
        if (close(f->fd) != 0 && errno != EINTR) {
            error = errno;
        }
    }
    Unlink(f);
    Qel_Free(reinterpret_cast<char *>(f));
    return error;
}

/*
 * A descriptor can be non-blocking behind the channel's back (one that was
 * inherited, or shared with another process).  A blocking channel then
 * waits for it rather than failing with EAGAIN.
 */
bool WaitForBlocked(const FileChannelInfo *f, short events) {
    if (f->flags & kNonBlocking) {
        return false;
    }
    struct pollfd p{f->fd, events, 0};
    while (poll(&p, 1, -1) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

int FileInput(Qel_ClientData data, char *buffer, int count, int *errorOut) {
    auto *f = static_cast<FileChannelInfo *>(data);
    for (;;) {
        ssize_t n = read(f->fd, buffer, static_cast<size_t>(count));
        if (n >= 0) {
            return static_cast<int>(n);
        }
        if (errno == EINTR || (errno == EAGAIN && WaitForBlocked(f, POLLIN))) {
            continue;
        }
        if (errno == EPIPE) {
            return 0; /* a broken pipe is the end of the file */
        }
        *errorOut = errno;
        return -1;
    }
}

int FileOutput(Qel_ClientData data, const char *bytes, int count, int *errorOut) {
    auto *f = static_cast<FileChannelInfo *>(data);
    for (;;) {
        ssize_t n = write(f->fd, bytes, static_cast<size_t>(count));
        if (n >= 0) {
            return static_cast<int>(n);
        }
        if (errno == EINTR || (errno == EAGAIN && WaitForBlocked(f, POLLOUT))) {
            continue;
        }
        *errorOut = errno;
        return -1;
    }
}

long FileSeek(Qel_ClientData data, long offset, int mode, int *errorOut) {
    auto *f = static_cast<FileChannelInfo *>(data);
    int whence = mode == QEL_SEEK_CUR ? SEEK_CUR : mode == QEL_SEEK_END ? SEEK_END : SEEK_SET;
    off_t pos = lseek(f->fd, static_cast<off_t>(offset), whence);
    if (pos == -1) {
        *errorOut = errno;
        return -1;
    }
    return static_cast<long>(pos);
}

void FileWatch(Qel_ClientData data, int mask) {
    auto *f = static_cast<FileChannelInfo *>(data);
    f->watchMask = mask & f->validMask;
    if (f->polled) {
        f->readyMask &= f->watchMask;
        if (f->watchMask != 0) {
            QelpWatchFd(f->fd, f->watchMask, FileFdReady, f);
        } else {
            QelpUnwatchFd(f->fd);
        }
    } else if (f->watchMask != 0) {
        Qel_Time zero{0, 0};
        Qel_SetMaxBlockTime(&zero); /* a watched file is always ready */
    }
}

int FileGetHandle(Qel_ClientData data, int direction, Qel_ClientData *handleOut) {
    auto *f = static_cast<FileChannelInfo *>(data);
    if (!(direction & f->validMask)) {
        return QEL_ERROR;
    }
    *handleOut = reinterpret_cast<Qel_ClientData>(static_cast<intptr_t>(f->fd));
    return QEL_OK;
}

/* ------------------------------------------------------------------------
 * Serial ports.
 */

int SerialInput(Qel_ClientData data, char *buffer, int count, int *errorOut) {
    auto *f = static_cast<FileChannelInfo *>(data);
    int waiting = 0;
    int toRead = count;
    if (ioctl(f->fd, FIONREAD, &waiting) == 0) {
        if (waiting > 0) {
            toRead = waiting < count ? waiting : count;
        } else if (f->flags & kNonBlocking) {
            *errorOut = EAGAIN;
            return -1;
        } else {
            toRead = 1; /* wait for the first byte, then take what has come */
        }
    }
    for (;;) {
        ssize_t n = read(f->fd, buffer, static_cast<size_t>(toRead));
        if (n >= 0) {
            return static_cast<int>(n);
        }
        if (errno == EINTR || (errno == EAGAIN && WaitForBlocked(f, POLLIN))) {
            continue;
        }
        *errorOut = errno;
        return -1;
    }
}

struct BaudEntry {
    int baud;
    speed_t speed;
};

constexpr BaudEntry kBauds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool SpeedOfBaud(long baud, speed_t *speedOut) {
    for (const BaudEntry &e : kBauds) {
        if (e.baud == baud) {
            *speedOut = e.speed;
            return true;
        }
    }
    return false;
}

int BaudOfSpeed(speed_t speed) {
    for (const BaudEntry &e : kBauds) {
        if (e.speed == speed) {
            return e.baud;
        }
    }
    return 0;
}

struct SerialMode {
    speed_t speed;
    char parity;   /* one of "noems" */
    int dataBits;
    bool twoStopBits;
};

/* Reads "baud,parity,data,stop"; stop bits of 1.5 have no termios form. */
bool ParseMode(const char *text, SerialMode *mode) {
    char *end;
    errno = 0;
    long baud = std::strtol(text, &end, 10);
    if (end == text || *end != ',' || errno != 0 || !SpeedOfBaud(baud, &mode->speed)) {
        return false;
    }
    const char *p = end + 1;
    char parity = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    if (parity == '\0' || std::strchr("noems", parity) == nullptr || p[1] != ',') {
        return false;
    }
    mode->parity = parity;
    p += 2;
    if (*p < '5' || *p > '8' || p[1] != ',') {
        return false;
    }
    mode->dataBits = *p - '0';
    p += 2;
    if (std::strcmp(p, "1") == 0) {
        mode->twoStopBits = false;
    } else if (std::strcmp(p, "2") == 0) {
        mode->twoStopBits = true;
    } else {
        return false;
    }
    return true;
}

constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};

void ApplyMode(struct termios *t, const SerialMode &mode) {
    cfsetispeed(t, mode.speed);
    cfsetospeed(t, mode.speed);
    t->c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    t->c_cflag |= kSizes[mode.dataBits - 5];
    switch (mode.parity) {
    case 'o': t->c_cflag |= PARENB | PARODD; break;
    case 'e': t->c_cflag |= PARENB; break;
    case 'm': t->c_cflag |= PARENB | PARODD | CMSPAR; break;
    case 's': t->c_cflag |= PARENB | CMSPAR; break;
    default: break;
    }
    if (mode.twoStopBits) {
        t->c_cflag |= CSTOPB;
    }
    /* Received parity is checked when there is parity. */
    if (mode.parity == 'n') {
        t->c_iflag &= ~INPCK;
    } else {
        t->c_iflag |= INPCK;
    }
}

char ParityOf(const struct termios &t) {
    if (!(t.c_cflag & PARENB)) {
        return 'n';
    }
    if (t.c_cflag & CMSPAR) {
        return (t.c_cflag & PARODD) ? 'm' : 's';
    }
    return (t.c_cflag & PARODD) ? 'o' : 'e';
}

int DataBitsOf(const struct termios &t) {
    switch (t.c_cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
    }
}

bool SameMode(const struct termios &t, const SerialMode &mode) {
    return cfgetospeed(&t) == mode.speed && ParityOf(t) == mode.parity &&
           DataBitsOf(t) == mode.dataBits && ((t.c_cflag & CSTOPB) != 0) == mode.twoStopBits;
}

bool IsModeOption(const char *name) {
    size_t len = std::strlen(name);
    return len >= 2 && std::strncmp(name, "-mode", len) == 0;
}

int SerialSetOption(Qel_ClientData data, Qel_Interp *interp, const char *name, const char *value) {
    auto *f = static_cast<FileChannelInfo *>(data);
    if (!IsModeOption(name)) {
        return Qel_BadChannelOption(interp, name, "mode");
    }
    struct termios before;
    if (tcgetattr(f->fd, &before) != 0) {
        if (interp != nullptr) {
            Qel_AppendResult(interp, "can't get comm state", nullptr);
        }
        return QEL_ERROR;
    }
    SerialMode mode;
    bool ok = ParseMode(value, &mode);
    if (ok) {
        struct termios t = before;
        ApplyMode(&t, mode);
        struct termios after;
        /* tcsetattr succeeds when any part was taken: read back to see all of it was. */
        ok = tcsetattr(f->fd, TCSANOW, &t) == 0 && tcgetattr(f->fd, &after) == 0 &&
             SameMode(after, mode);
        if (!ok) {
            tcsetattr(f->fd, TCSANOW, &before);
        }
    }
    if (!ok) {
        if (interp != nullptr) {
            Qel_AppendResult(interp, "bad value for -mode: should be ", "baud,parity,data,stop",
                             nullptr);
        }
        return QEL_ERROR;
    }
    return QEL_OK;
}

int SerialGetOption(Qel_ClientData data, Qel_Interp *interp, const char *name, Qel_DString *ds) {
    auto *f = static_cast<FileChannelInfo *>(data);
    if (name != nullptr && !IsModeOption(name)) {
        return Qel_BadChannelOption(interp, name, "mode");
    }
    char value[64] = "";
    struct termios t;
    if (tcgetattr(f->fd, &t) == 0) {
        std::snprintf(value, sizeof value, "%d,%c,%d,%s", BaudOfSpeed(cfgetospeed(&t)), ParityOf(t),
                      DataBitsOf(t), (t.c_cflag & CSTOPB) ? "2" : "1");
    }
    if (name == nullptr) {
        Qel_DStringAppendElement(ds, "-mode");
        Qel_DStringAppendElement(ds, value);
    } else {
        Qel_DStringAppend(ds, value, -1);
    }
    return QEL_OK;
}

/*
 * Raw mode: bytes pass unchanged both ways, a read returns as soon as one
 * byte has arrived, and the line is not a controlling terminal.
 */
bool SetupSerial(FileChannelInfo *f) {
    struct termios t;
    if (tcgetattr(f->fd, &t) != 0) {
        return false;
    }
    f->savedTermios = t;
    ioctl(f->fd, TIOCEXCL); /* no other opener while the channel has the port */
    cfmakeraw(&t);
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcflush(f->fd, TCIOFLUSH);
    tcsetattr(f->fd, TCSANOW, &t);
    return true;
}

const ChannelDriver fileChannelType = {
    "file",      FileBlockMode, FileClose, FileInput, FileOutput,   FileSeek,
    nullptr,     nullptr,       FileWatch, FileGetHandle,
};

const ChannelDriver serialChannelType = {
    "com",           FileBlockMode,   FileClose, SerialInput, FileOutput, nullptr,
    SerialSetOption, SerialGetOption, FileWatch, FileGetHandle,
};

FileChannelInfo *NewInfo(int fd, int validMask) {
    auto *f = reinterpret_cast<FileChannelInfo *>(Qel_Alloc(sizeof(FileChannelInfo)));
    std::memset(f, 0, sizeof *f);
    f->fd = fd;
    f->validMask = validMask;
    struct stat st;
    f->polled = fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode));
    return f;
}

Qel_Channel CreateFileChannel(FileChannelInfo *f, const ChannelDriver *type) {
    char name[32];
    std::snprintf(name, sizeof name, "file%d", f->fd);
    f->next = firstFile;
    firstFile = f;
    f->chan = Qel_CreateChannel(type, name, f, f->validMask);
    Qel_SetChannelOption(nullptr, f->chan, "-translation", "auto");
    return f->chan;
}

}  // namespace

/* ------------------------------------------------------------------------
 * Opening and wrapping.
 */

Qel_Channel QelpOpenFileChannel(Qel_Interp *interp, const char *fileName, const char *access,
                                int permissions) {
    InitFileSource();
    int seekToEnd;
    int mode = QelGetOpenMode(interp, access, &seekToEnd);
    if (mode == -1) {
        return nullptr;
    }
    Qel_DString buffer;
    const char *native = Qel_TranslateFileName(interp, fileName, &buffer);
    if (native == nullptr) {
        Qel_DStringFree(&buffer);
        return nullptr;
    }
    int validMask;
    switch (mode & O_ACCMODE) {
    case O_RDONLY: validMask = QEL_READABLE; break;
    case O_WRONLY: validMask = QEL_WRITABLE; break;
    case O_RDWR: validMask = QEL_READABLE | QEL_WRITABLE; break;
    default: panic("QelpOpenFileChannel: invalid mode value");
    }
    /*
     * The creation rule: without CREAT only an existing file is opened
     * (EXCL alone means nothing); TRUNC truncates what is there.
     */
    int flags = (mode & (O_ACCMODE | O_APPEND | O_CREAT | O_TRUNC)) | O_CLOEXEC | O_NOCTTY;
    if (mode & O_CREAT) {
        flags |= mode & O_EXCL;
    }
    int fd;
    do {
        fd = open(native, flags, static_cast<mode_t>(permissions));
    } while (fd < 0 && errno == EINTR);
    Qel_DStringFree(&buffer);
    if (fd < 0) {
        if (interp != nullptr) {
            Qel_AppendResult(interp, "couldn't open \"", fileName, "\": ", Qel_PosixError(interp),
                             nullptr);
        }
        return nullptr;
    }
    FileChannelInfo *f = NewInfo(fd, validMask);
    if (mode & O_APPEND) {
        f->flags |= kAppend;
    }
    const ChannelDriver *type = &fileChannelType;
    if (isatty(fd) && SetupSerial(f)) {
        f->serial = true;
        type = &serialChannelType;
    }
    Qel_Channel chan = CreateFileChannel(f, type);
    if (seekToEnd && Qel_Seek(chan, 0, QEL_SEEK_END) < 0) {
        if (interp != nullptr) {
            Qel_AppendResult(interp, "could not seek to end of file on \"", Qel_GetChannelName(chan),
                             "\": ", Qel_PosixError(interp), nullptr);
        }
        Qel_Close(nullptr, chan);
        return nullptr;
    }
    return chan;
}

Qel_Channel Qel_MakeFileChannel(Qel_ClientData handle, int mode) {
    InitFileSource();
    if (mode == 0) {
        return nullptr;
    }
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(handle));
    for (FileChannelInfo *f = firstFile; f != nullptr; f = f->next) {
        if (f->fd == fd) {
            return f->validMask == mode ? f->chan : nullptr;
        }
    }
    return CreateFileChannel(NewInfo(fd, mode), &fileChannelType);
}

Qel_Channel QelGetDefaultStdChannel(int kind) {
    int fd;
    int mode;
    const char *buffering;
    switch (kind) {
    case QEL_STDIN:
        fd = 0;
        mode = QEL_READABLE;
        buffering = "line";
        break;
    case QEL_STDOUT:
        fd = 1;
        mode = QEL_WRITABLE;
        buffering = "line";
        break;
    case QEL_STDERR:
        fd = 2;
        mode = QEL_WRITABLE;
        buffering = "none";
        break;
    default: panic("QelGetDefaultStdChannel: Unexpected channel type");
    }
    if (fcntl(fd, F_GETFD) == -1) {
        return nullptr;
    }
    Qel_Channel chan = Qel_MakeFileChannel(reinterpret_cast<Qel_ClientData>(static_cast<intptr_t>(fd)), mode);
    if (chan == nullptr) {
        return nullptr;
    }
    if (Qel_SetChannelOption(nullptr, chan, "-translation", "auto") != QEL_OK ||
        Qel_SetChannelOption(nullptr, chan, "-buffering", buffering) != QEL_OK) {
        Qel_Close(nullptr, chan);
        return nullptr;
    }
    return chan;
}
