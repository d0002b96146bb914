/*
 * qelUnixSock.cc --
 *
 *	TCP sockets on Linux: the "tcp" channel driver over IPv4 stream
 *	sockets.  Clients connect at once or in the background (-async);
 *	servers listen and hand every accepted connection, as a new channel,
 *	to an accept procedure with the peer's dotted address and port; an
 *	existing connected socket can be wrapped as a channel.  Channels are
 *	named "sock%d" after their descriptor, translate "auto crlf" and have
 *	no end-of-file character.  Options: -peername, -sockname, -error.
 *
 *	Every socket is non-blocking at the system level and close-on-exec.
 *	Readiness comes from the notifier's descriptor watching: a ready
 *	descriptor queues one socket event, whose handler accepts (servers)
 *	or tells the channel what it may do now (clients).  A channel in
 *	blocking mode waits in poll inside its input and output procedures,
 *	so no script runs while it waits.  Writes never raise SIGPIPE: a
 *	closed peer is the error "broken pipe".
 *
 *	A background connect is finished when the socket becomes writable.
 *	The error it ended with is read with SO_ERROR, which forgets it once
 *	read; it is therefore kept in the record, where -error and every
 *	later read and write find it.
 */

#include "qelInt.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <initializer_list>

namespace {

/* Bits of TcpSocketRecord::flags. */
constexpr int kNonBlocking = 1;    /* the channel asked for non-blocking mode */
constexpr int kEofSeen = 2;        /* a receive returned end of file */
constexpr int kConnecting = 4;     /* a background connect is still in progress */
constexpr int kEventQueued = 8;    /* a socket event for this record is queued */
constexpr int kServer = 16;        /* a listening socket: readiness means a connection to accept */

/* The send and receive buffers of every socket hold at least this much. */
constexpr int kMinBufferSize = 4096;

struct TcpSocketRecord {
    Qel_Channel channel;
    int fd;
    int flags;
    int watchMask;                /* QEL_READABLE / QEL_WRITABLE wanted by the channel */
    int readyMask;                /* reported ready by the notifier, not yet delivered */
    Qel_TcpAcceptProc *acceptProc; /* servers only */
    Qel_ClientData acceptData;
    int lastError;                /* errno value of a failed connect (or one -error read), kept */
    TcpSocketRecord *next;
};

struct SocketReadyEvent {
    QueuedEvent header;
    TcpSocketRecord *sock;
};

struct SocketState {
    TcpSocketRecord *first;       /* every open socket, newest first */
    bool exitHandlerRegistered;
    bool hostNameCached;
    char hostName[256];
};

SocketState sockets{};

void SocketExitHandler(Qel_ClientData) {
    /* The channels themselves are closed by the channel layer's own handler. */
    sockets.exitHandlerRegistered = false;
    sockets.hostNameCached = false;
    sockets.hostName[0] = '\0';
}

void InitSockets() {
    if (!sockets.exitHandlerRegistered) {
        sockets.exitHandlerRegistered = true;
        Qel_CreateExitHandler(SocketExitHandler, nullptr);
    }
}

/* ------------------------------------------------------------------------
 * Addresses.
 */

/*
 * Fills an IPv4 address for a host (dotted or a name) and port; no host
 * means any address.  A name that does not resolve is EHOSTUNREACH.
 */
bool BuildInetAddress(struct sockaddr_in *addr, const char *host, int port) {
    std::memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(static_cast<uint16_t>(port));
    if (host == nullptr) {
        addr->sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    if (inet_aton(host, &addr->sin_addr) != 0) {
        return true;
    }
    struct addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        if (found != nullptr) {
            freeaddrinfo(found);
        }
        errno = EHOSTUNREACH;
        return false;
    }
    addr->sin_addr = reinterpret_cast<struct sockaddr_in *>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

/* Appends {dotted-address host-name port} for one end of a connection. */
void AppendAddressList(Qel_DString *ds, const struct sockaddr_in &addr) {
    char dotted[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &addr.sin_addr, dotted, sizeof dotted) == nullptr) {
        dotted[0] = '\0';
    }
    char host[NI_MAXHOST];
    /* The any address has no name: asking a name server for one is pointless. */
    bool named = addr.sin_addr.s_addr != htonl(INADDR_ANY) &&
                 getnameinfo(reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr, host,
                             sizeof host, nullptr, 0, NI_NAMEREQD) == 0;
    char port[16];
    std::snprintf(port, sizeof port, "%d", ntohs(addr.sin_port));
    Qel_DStringAppendElement(ds, dotted);
    Qel_DStringAppendElement(ds, named ? host : dotted);
    Qel_DStringAppendElement(ds, port);
}

/* ------------------------------------------------------------------------
 * Records, readiness and the socket event.
 */

int SocketEventProc(QueuedEvent *event, int flags);

void QueueSocketEvent(TcpSocketRecord *s) {
    if (s->flags & kEventQueued) {
        return;
    }
    s->flags |= kEventQueued;
    auto *ev = reinterpret_cast<SocketReadyEvent *>(Qel_Alloc(sizeof(SocketReadyEvent)));
    ev->header.proc = SocketEventProc;
    ev->header.next = nullptr;
    ev->sock = s;
    Qel_QueueEvent(&ev->header, QUEUE_POS_TAIL);
}

int DeleteSocketEvent(QueuedEvent *event, Qel_ClientData data) {
    return event->proc == SocketEventProc && reinterpret_cast<SocketReadyEvent *>(event)->sock == data;
}

/* Called by the notifier's wait for a ready descriptor. */
void SocketFdReady(Qel_ClientData data, int readyMask) {
    auto *s = static_cast<TcpSocketRecord *>(data);
    s->readyMask |= readyMask;
    QueueSocketEvent(s);
}

/* What the notifier watches: a server's listening socket always, a client's what the channel wants. */
void UpdateWatch(TcpSocketRecord *s) {
    int mask = (s->flags & kServer) ? QEL_READABLE : s->watchMask;
    if (mask != 0) {
        QelpWatchFd(s->fd, mask, SocketFdReady, s);
    } else {
        QelpUnwatchFd(s->fd);
    }
}

short PollOnce(int fd, short events, int timeout) {
    struct pollfd p{fd, events, 0};
    int n;
    do {
        n = poll(&p, 1, timeout);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? p.revents : 0;
}

/*
 * Finishes a background connect that has ended, keeping its error.
 * With wait, blocks until it ends.  Answers whether it is still going on.
 */
bool StillConnecting(TcpSocketRecord *s, bool wait) {
    if (!(s->flags & kConnecting)) {
        return false;
    }
    if (PollOnce(s->fd, POLLOUT, wait ? -1 : 0) == 0) {
        return true;
    }
    s->flags &= ~kConnecting;
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
        error = errno;
    }
    if (error != 0 && s->lastError == 0) {
        s->lastError = error;
    }
    return false;
}

TcpSocketRecord *NewRecord(int fd) {
    auto *s = reinterpret_cast<TcpSocketRecord *>(Qel_Alloc(sizeof(TcpSocketRecord)));
    std::memset(s, 0, sizeof *s);
    s->fd = fd;
    s->next = sockets.first;
    sockets.first = s;
    return s;
}

void Unlink(TcpSocketRecord *s) {
    for (TcpSocketRecord **link = &sockets.first; *link != nullptr; link = &(*link)->next) {
        if (*link == s) {
            *link = s->next;
            return;
        }
    }
}

Qel_Channel CreateSocketChannel(TcpSocketRecord *s, int mask);

/* Accepts one waiting connection of a server and hands it to the accept procedure. */
void AcceptOne(TcpSocketRecord *server) {
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    int fd;
    do {
        fd = accept4(server->fd, reinterpret_cast<struct sockaddr *>(&addr), &len,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return; /* gone again, or out of descriptors: the server goes on */
    }
    QelSockMinimumBuffers(fd, kMinBufferSize);
    TcpSocketRecord *s = NewRecord(fd);
    Qel_Channel chan = CreateSocketChannel(s, QEL_READABLE | QEL_WRITABLE);
    if (chan == nullptr) {
        return;
    }
    if (server->acceptProc == nullptr) {
        Qel_Close(nullptr, chan);
        return;
    }
    char dotted[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &addr.sin_addr, dotted, sizeof dotted) == nullptr) {
        dotted[0] = '\0';
    }
    /* The procedure may close the server: nothing of it is used afterwards. */
    server->acceptProc(server->acceptData, chan, dotted, ntohs(addr.sin_port));
}

int SocketEventProc(QueuedEvent *event, int flags) {
    if (!(flags & QEL_EVENTS_FILE)) {
        return 0;
    }
    /* A closed socket's events are deleted with it: the record is alive. */
    TcpSocketRecord *s = reinterpret_cast<SocketReadyEvent *>(event)->sock;
    s->flags &= ~kEventQueued;
    int ready = s->readyMask;
    s->readyMask = 0;
    if (s->flags & kServer) {
        if (ready & QEL_READABLE) {
            AcceptOne(s);
        }
        return 1;
    }
    int mask = ready & s->watchMask;
    if (mask & QEL_WRITABLE) {
        StillConnecting(s, false);
    }
    if ((mask & QEL_READABLE) && !(s->flags & kEofSeen)) {
        /* Another reader may have taken the data since the wait saw it. */
        if (!(PollOnce(s->fd, POLLIN, 0) & (POLLIN | POLLHUP | POLLERR))) {
            mask &= ~QEL_READABLE;
        }
    }
    if (mask != 0) {
        Qel_NotifyChannel(s->channel, mask);
    }
    return 1;
}

/* ------------------------------------------------------------------------
 * Driver procedures.
 */

int TcpBlockMode(Qel_ClientData data, int mode) {
    auto *s = static_cast<TcpSocketRecord *>(data);
    /* The socket itself stays non-blocking: a blocking channel waits in poll. */
    if (mode == QEL_MODE_NONBLOCKING) {
        s->flags |= kNonBlocking;
    } else {
        s->flags &= ~kNonBlocking;
    }
    return 0;
}

int TcpClose(Qel_ClientData data, Qel_Interp *) {
    auto *s = static_cast<TcpSocketRecord *>(data);
    QelpUnwatchFd(s->fd);
    Qel_DeleteEvents(DeleteSocketEvent, s);
    int error = 0;
    if (close(s->fd) != 0 && errno != EINTR) {
        error = errno;
    }
    Unlink(s);
    Qel_Free(reinterpret_cast<char *>(s));
    return error;
}

/*
 * The start of every read and write: a background connect must have
 * ended (a blocking channel waits for it), and one that failed fails
 * every read and write with its error.
 */
bool ReadyForData(TcpSocketRecord *s, int *errorOut) {
    if (StillConnecting(s, !(s->flags & kNonBlocking))) {
        *errorOut = EAGAIN;
        return false;
    }
    if (s->lastError != 0) {
        *errorOut = s->lastError;
        return false;
    }
    return true;
}

int TcpInput(Qel_ClientData data, char *buffer, int count, int *errorOut) {
    auto *s = static_cast<TcpSocketRecord *>(data);
    if (s->flags & kEofSeen) {
        return 0;
    }
    if (!ReadyForData(s, errorOut)) {
        return -1;
    }
    for (;;) {
        ssize_t n = recv(s->fd, buffer, static_cast<size_t>(count), 0);
        if (n > 0) {
            return static_cast<int>(n);
        }
        if (n == 0) {
            s->flags |= kEofSeen;
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (s->flags & kNonBlocking) {
                *errorOut = EAGAIN;
                return -1;
            }
            PollOnce(s->fd, POLLIN, -1);
            continue;
        }
        if (errno == ECONNRESET) {
            /* The peer closed abortively: its close is the end of the stream. */
            s->flags |= kEofSeen;
            return 0;
        }
        *errorOut = errno;
        return -1;
    }
}

int TcpOutput(Qel_ClientData data, const char *bytes, int count, int *errorOut) {
    auto *s = static_cast<TcpSocketRecord *>(data);
    if (!ReadyForData(s, errorOut)) {
        return -1;
    }
    for (;;) {
        ssize_t n = send(s->fd, bytes, static_cast<size_t>(count), MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<int>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (s->flags & kNonBlocking) {
                *errorOut = EAGAIN;
                return -1;
            }
            PollOnce(s->fd, POLLOUT, -1);
            continue;
        }
        *errorOut = errno;
        return -1;
    }
}

void TcpWatch(Qel_ClientData data, int mask) {
    auto *s = static_cast<TcpSocketRecord *>(data);
    s->watchMask = mask & (QEL_READABLE | QEL_WRITABLE);
    s->readyMask &= (s->flags & kServer) ? QEL_READABLE : s->watchMask;
    UpdateWatch(s);
    if (!(s->flags & kServer) && (s->readyMask & s->watchMask)) {
        QueueSocketEvent(s);
    }
}

int TcpGetHandle(Qel_ClientData data, int, Qel_ClientData *handleOut) {
    auto *s = static_cast<TcpSocketRecord *>(data);
    *handleOut = reinterpret_cast<Qel_ClientData>(static_cast<intptr_t>(s->fd));
    return QEL_OK;
}

bool OptionIs(const char *name, size_t len, const char *full) {
    return len >= 2 && std::strncmp(name, full, len) == 0;
}

/* One end's address list, or the "can't get ..." message for it. */
int GetEnd(TcpSocketRecord *s, Qel_Interp *interp, bool peer, bool listing, Qel_DString *ds) {
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    int rc = peer ? getpeername(s->fd, reinterpret_cast<struct sockaddr *>(&addr), &len)
                  : getsockname(s->fd, reinterpret_cast<struct sockaddr *>(&addr), &len);
    if (rc == 0 && addr.sin_family != AF_INET) {
        /* A wrapped socket of another family has no address of this form. */
        rc = -1;
        errno = EAFNOSUPPORT;
    }
    if (rc != 0) {
        if (listing && peer) {
            return QEL_OK; /* an end that cannot be read is left out of the listing */
        }
        if (interp != nullptr) {
            Qel_AppendResult(interp, peer ? "can't get peername: " : "can't get sockname: ",
                             Qel_PosixError(interp), nullptr);
        }
        return QEL_ERROR;
    }
    if (listing) {
        Qel_DStringAppendElement(ds, peer ? "-peername" : "-sockname");
        Qel_DStringStartSublist(ds);
    }
    AppendAddressList(ds, addr);
    if (listing) {
        Qel_DStringEndSublist(ds);
    }
    return QEL_OK;
}

int TcpGetOption(Qel_ClientData data, Qel_Interp *interp, const char *name, Qel_DString *ds) {
    auto *s = static_cast<TcpSocketRecord *>(data);
    size_t len = name == nullptr ? 0 : std::strlen(name);
    if (name != nullptr && OptionIs(name, len, "-error")) {
        StillConnecting(s, false);
        if (s->lastError == 0) {
            int error = 0;
            socklen_t elen = sizeof error;
            if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &error, &elen) == 0 && error != 0) {
                s->lastError = error; /* read once by the system: kept for reads and writes */
            }
        }
        if (s->lastError != 0) {
            Qel_DStringAppend(ds, Qel_ErrnoMsg(s->lastError), -1);
        }
        return QEL_OK;
    }
    if (name == nullptr) {
        if (GetEnd(s, interp, true, true, ds) != QEL_OK) {
            return QEL_ERROR;
        }
        return GetEnd(s, interp, false, true, ds);
    }
    if (OptionIs(name, len, "-peername")) {
        return GetEnd(s, interp, true, false, ds);
    }
    if (OptionIs(name, len, "-sockname")) {
        return GetEnd(s, interp, false, false, ds);
    }
    return Qel_BadChannelOption(interp, name, "peername sockname");
}

const ChannelDriver tcpChannelType = {
    "tcp",   TcpBlockMode, TcpClose,     TcpInput, TcpOutput,
    nullptr, nullptr,      TcpGetOption, TcpWatch, TcpGetHandle,
};

/*
 * Makes the channel of a socket record: "sock%d", "auto crlf" when it
 * carries data, no end-of-file character.  A failure closes the socket.
 */
Qel_Channel CreateSocketChannel(TcpSocketRecord *s, int mask) {
    char name[32];
    std::snprintf(name, sizeof name, "sock%d", s->fd);
    Qel_Channel chan = Qel_CreateChannel(&tcpChannelType, name, s, mask);
    s->channel = chan;
    if ((mask != 0 && Qel_SetChannelOption(nullptr, chan, "-translation", "auto crlf") != QEL_OK) ||
        Qel_SetChannelOption(nullptr, chan, "-eofchar", "") != QEL_OK) {
        Qel_Close(nullptr, chan);
        return nullptr;
    }
    return chan;
}

/* Sets O_NONBLOCK; false with errno on failure. */
bool SetNonBlocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    return fl != -1 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) != -1;
}

/* A blocking connect that a signal interrupted goes on: waits for its end. */
bool FinishInterruptedConnect(int fd) {
    PollOnce(fd, POLLOUT, -1);
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
        return false;
    }
    errno = error;
    return error == 0;
}

/*
 * Creates a listening or connecting socket and its record; null with
 * "couldn't open socket: ..." in the interpreter on failure.
 */
TcpSocketRecord *OpenTcpSocket(Qel_Interp *interp, int port, const char *host, bool server,
                               const char *myAddr, int myPort, bool async) {
    InitSockets();
    struct sockaddr_in addr;
    struct sockaddr_in myAddress;
    int fd = -1;
    bool pending = false;
    bool ok = BuildInetAddress(&addr, host, port) &&
              (server || (myAddr == nullptr && myPort == 0) ||
               BuildInetAddress(&myAddress, myAddr, myPort));
    if (ok) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok = fd >= 0;
    }
    if (ok) {
        QelSockMinimumBuffers(fd, kMinBufferSize);
        if (server) {
            int on = 1;
            /* A restarted server may bind while old connections linger. */
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            /* The system's longest queue of waiting connections, for bursts of clients. */
            ok = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0 &&
                 listen(fd, SOMAXCONN) == 0;
        } else {
            if (myAddr != nullptr || myPort != 0) {
                ok = bind(fd, reinterpret_cast<struct sockaddr *>(&myAddress), sizeof myAddress) == 0;
            }
            if (ok && async) {
                ok = SetNonBlocking(fd);
            }
            if (ok && connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
                if (async && (errno == EINPROGRESS || errno == EAGAIN)) {
                    pending = true;
                } else if (!async && errno == EINTR) {
                    ok = FinishInterruptedConnect(fd);
                } else {
                    ok = false;
                }
            }
        }
    }
    if (ok) {
        ok = SetNonBlocking(fd);
    }
    if (!ok) {
        int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        errno = error;
        if (interp != nullptr) {
            Qel_AppendResult(interp, "couldn't open socket: ", Qel_PosixError(interp), nullptr);
        }
        return nullptr;
    }
    TcpSocketRecord *s = NewRecord(fd);
    if (pending) {
        s->flags |= kConnecting;
    }
    return s;
}

}  // namespace

/* ------------------------------------------------------------------------
 * The interface.
 */

int QelHasSockets(Qel_Interp *) {
    return QEL_OK; /* the system's sockets are always there on Linux */
}

Qel_Channel Qel_OpenTcpClient(Qel_Interp *interp, int port, const char *host, const char *myAddr,
                              int myPort, int async) {
    if (QelHasSockets(interp) != QEL_OK) {
        return nullptr;
    }
    TcpSocketRecord *s = OpenTcpSocket(interp, port, host, false, myAddr, myPort, async != 0);
    if (s == nullptr) {
        return nullptr;
    }
    return CreateSocketChannel(s, QEL_READABLE | QEL_WRITABLE);
}

Qel_Channel Qel_OpenTcpServer(Qel_Interp *interp, int port, const char *myAddr,
                              Qel_TcpAcceptProc *acceptProc, Qel_ClientData data) {
    if (QelHasSockets(interp) != QEL_OK) {
        return nullptr;
    }
    TcpSocketRecord *s = OpenTcpSocket(interp, port, myAddr, true, nullptr, 0, false);
    if (s == nullptr) {
        return nullptr;
    }
    Qel_Channel chan = CreateSocketChannel(s, 0);
    if (chan == nullptr) {
        return nullptr;
    }
    /* Accepting begins now, whatever the channel layer watches. */
    s->flags |= kServer;
    s->acceptProc = acceptProc;
    s->acceptData = data;
    UpdateWatch(s);
    return chan;
}

Qel_Channel Qel_MakeTcpClientChannel(Qel_ClientData sock) {
    if (QelHasSockets(nullptr) != QEL_OK) {
        return nullptr;
    }
    InitSockets();
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(sock));
    for (TcpSocketRecord *s = sockets.first; s != nullptr; s = s->next) {
        if (s->fd == fd) {
            /* Already a channel: a second one of the same name could not be registered. */
            return (s->flags & kServer) ? nullptr : s->channel;
        }
    }
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM ||
        !SetNonBlocking(fd)) {
        return nullptr;
    }
    int fdFlags = fcntl(fd, F_GETFD);
    if (fdFlags != -1) {
        fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC);
    }
    QelSockMinimumBuffers(fd, kMinBufferSize);
    return CreateSocketChannel(NewRecord(fd), QEL_READABLE | QEL_WRITABLE);
}

int QelSockMinimumBuffers(int sock, int size) {
    for (int option : {SO_SNDBUF, SO_RCVBUF}) {
        int current = 0;
        socklen_t len = sizeof current;
        if (getsockopt(sock, SOL_SOCKET, option, &current, &len) == 0 && current < size) {
            setsockopt(sock, SOL_SOCKET, option, &size, sizeof size);
        }
    }
    return QEL_OK;
}

int QelpGetServicePort(const char *name, const char *protocol) {
    struct servent entry;
    struct servent *found = nullptr;
    char buffer[1024];
    if (getservbyname_r(name, protocol, &entry, buffer, sizeof buffer, &found) != 0 ||
        found == nullptr) {
        return -1;
    }
    return ntohs(static_cast<uint16_t>(found->s_port));
}

const char *Qel_GetHostName() {
    if (!sockets.hostNameCached) {
        InitSockets();
        sockets.hostNameCached = true;
        char name[sizeof sockets.hostName];
        if (gethostname(name, sizeof name) == 0) {
            name[sizeof name - 1] = '\0';
        } else {
            struct utsname u;
            name[0] = '\0';
            if (uname(&u) == 0) {
                std::snprintf(name, sizeof name, "%s", u.nodename);
                for (char *p = name; *p != '\0'; ++p) {
                    *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
                }
            }
        }
        std::memcpy(sockets.hostName, name, sizeof name);
    }
    return sockets.hostName;
}
