/*
 * test_sockets.cc --
 *
 *	The tcp channels from C: opening clients and servers, the accept
 *	procedure and its arguments, wrapping a connected socket, ports and
 *	service names, buffer sizes, the host name, what every socket is at
 *	the system level (close-on-exec, non-blocking), readiness that
 *	another reader used up, writes to a closed peer, accept records that
 *	outlive their interpreter, and the accept callback's arguments and
 *	errors.
 */

#include "sockTestUtil.h"

#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <csignal>

namespace {

// The descriptor is widened to pointer size before the cast, and HandleOf narrows it back the same
// way, so a descriptor survives the round trip unchanged.
Qel_ClientData AsHandle(int fd) { return reinterpret_cast<Qel_ClientData>(static_cast<intptr_t>(fd)); }

// Works for server channels too, although they are neither readable nor writable. A failed lookup
// is recorded as a test failure but does not stop the caller, which then gets 0 if the handle was
// left null.
int HandleOf(Qel_Channel chan) {
    Qel_ClientData h = nullptr;
    EXPECT_EQ(Qel_GetChannelHandle(chan, QEL_READABLE, &h), QEL_OK);
    return static_cast<int>(reinterpret_cast<intptr_t>(h));
}

// sin_port is in network byte order, hence ntohs. The result -1 lies outside 0 to 65535, so a
// failed call cannot be taken for a port.
int PortOfFd(int fd, bool peer = false) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len)
                  : getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return rc == 0 ? ntohs(a.sin_port) : -1;
}

/* What a C accept procedure was given. */
struct Accepted {
    // The three vectors run in parallel: index i in each describes the i-th connection accepted.
    // RecordAccept leaves the channels open, so the test that owns the struct has to close them.
    std::vector<Qel_Channel> chans;
    std::vector<std::string> addresses;
    std::vector<int> ports;
};

// Called from the event loop, so the vectors grow only while a test runs the loop. The address is
// copied into a string and its pointer is not kept. The Accepted passed as data must live as long
// as the server can still accept.
void RecordAccept(Qel_ClientData data, Qel_Channel chan, char *address, int port) {
    auto *a = static_cast<Accepted *>(data);
    a->chans.push_back(chan);
    a->addresses.push_back(address);
    a->ports.push_back(port);
}

class SocketApiTest : public SocketTest {
  protected:
    /* A server whose callback keeps each connection, its channel in ::conn. */
    int ServeKeeping(std::string *nameOut = nullptr) {
        // A later connection overwrites ::conn, so the variable names the newest one only.
        Proc("keep", "chan addr port", "set ::conn $chan");
        return Serve("keep", nameOut);
    }
};

TEST_F(SocketApiTest, ServersAndClientsFromCAndWhatTheirSocketsAre) {
    Accepted accepted;
    // Port 0 lets the system choose a free port, which PortOfFd then reads back from the listening
    // descriptor.
    Qel_Channel server = Qel_OpenTcpServer(interp, 0, "127.0.0.1", RecordAccept, &accepted);
    ASSERT_NE(server, nullptr);
    int serverFd = HandleOf(server);
    int port = PortOfFd(serverFd);
    // This connect can finish although the same thread has not yet run the event loop: the kernel
    // completes the handshake for a listening socket, and the accept procedure is called only once
    // the loop runs below.
    Qel_Channel client = Qel_OpenTcpClient(interp, port, "localhost", nullptr, 0, 0);
    ASSERT_NE(client, nullptr) << Result();
    ASSERT_TRUE(RunLoopUntil([&] { return accepted.chans.size() == 1; }, 5000));
    int clientFd = HandleOf(client);
    int acceptedFd = HandleOf(accepted.chans[0]);

    EXPECT_EQ(accepted.addresses[0], "127.0.0.1");
    // The port given to the accept procedure is the client's own end of the connection, not the
    // port the server listens on.
    EXPECT_EQ(accepted.ports[0], PortOfFd(clientFd));
    EXPECT_EQ(std::string(Qel_GetChannelType(server)->typeName), "tcp");
    EXPECT_EQ(Qel_GetChannelMode(server), 0);
    EXPECT_EQ(Qel_GetChannelMode(client), QEL_READABLE | QEL_WRITABLE);
    EXPECT_EQ(Qel_GetChannelMode(accepted.chans[0]), QEL_READABLE | QEL_WRITABLE);
    for (auto [chan, fd] : {std::pair{server, serverFd}, std::pair{client, clientFd},
                            std::pair{accepted.chans[0], acceptedFd}}) {
        // The name is built from the descriptor: descriptor 7 gives "sock7".
        EXPECT_EQ(std::string(Qel_GetChannelName(chan)), "sock" + std::to_string(fd));
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK) << fd;
        int size = 0;
        socklen_t len = sizeof size;
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
        EXPECT_GE(size, 4096);
    }
    int reuse = 0;
    socklen_t len = sizeof reuse;
    ASSERT_EQ(getsockopt(serverFd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
    EXPECT_NE(reuse, 0);

    /* Data both ways, with the CRLF of the network. */
    ASSERT_EQ(Qel_Write(client, "ping\n", 5), 5);
    ASSERT_EQ(Qel_Flush(client), QEL_OK);
    // Binary translation keeps the carriage return visible. The client wrote 5 bytes, "ping\n",
    // and its output translation turned the newline into two, so exactly 6 arrive.
    Qel_SetChannelOption(nullptr, accepted.chans[0], "-translation", "binary");
    char buf[16] = {};
    EXPECT_EQ(Qel_Read(accepted.chans[0], buf, 6), 6);
    EXPECT_EQ(std::string(buf, 6), "ping\r\n");
    Qel_Close(nullptr, accepted.chans[0]);
    Qel_Close(nullptr, client);
    Qel_Close(nullptr, server);
}

TEST_F(SocketApiTest, ABurstOfConnectionsIsAcceptedWithoutRetries) {
    Accepted accepted;
    Qel_Channel server = Qel_OpenTcpServer(interp, 0, "127.0.0.1", RecordAccept, &accepted);
    ASSERT_NE(server, nullptr);
    int port = PortOfFd(HandleOf(server));
    /* More than a queue of 5 holds, all waiting before the server accepts any. */
    constexpr int kBurst = 64;
    std::vector<int> fds;
    for (int i = 0; i < kBurst; ++i) {
        // Non-blocking, so connect returns before the handshake is over and its result says
        // nothing yet. That lets one thread start all 64 connections before the loop accepts the
        // first.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(port);
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fds.push_back(fd);
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(RunLoopUntil([&] { return accepted.chans.size() == kBurst; }, 10000));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    /* A refused handshake would be tried again only after a second. */
    EXPECT_LT(ms.count(), 900);
    for (Qel_Channel c : accepted.chans) {
        Qel_Close(nullptr, c);
    }
    for (int fd : fds) {
        close(fd);
    }
    Qel_Close(nullptr, server);
}

TEST_F(SocketApiTest, MyAddrAndMyPortBindTheClientsEnd) {
    /* A port the system has just handed out, and freed again. */
    int freePort = 0;
    int fd = ListenAny(&freePort);
    ASSERT_GE(fd, 0);
    // The port must be free again before the client can bind it. No connection was made on this
    // listener, so closing it leaves none in TIME_WAIT to hold the port.
    close(fd);
    int serverPort = ServeKeeping();
    Ok("set c [socket -myaddr 127.0.0.1 -myport " + std::to_string(freePort) + " 127.0.0.1 " +
       std::to_string(serverPort) + "]");
    EXPECT_EQ(LocalPort("$c"), freePort);
    Ok("close $c");
    Ok("set c [socket -myaddr 127.0.0.1 localhost " + std::to_string(serverPort) + "]");
    // Without -myport the system picks the port, so only the address at the front of the name is
    // compared.
    EXPECT_EQ(Ok("string match {127.0.0.1 *} [fconfigure $c -sockname]"), "1");
    Ok("close $c");
}

TEST_F(SocketApiTest, WrappingAConnectedSocket) {
    int port = 0;
    int listener = ListenAny(&port);
    ASSERT_GE(listener, 0);
    int peer = ConnectTo(port);
    // Accepted without SOCK_CLOEXEC on purpose of the check below: the flag found there was set by
    // the wrapping.
    int fd = accept4(listener, nullptr, nullptr, 0);
    ASSERT_GE(fd, 0);
    close(listener);

    Qel_Channel chan = Qel_MakeTcpClientChannel(AsHandle(fd));
    ASSERT_NE(chan, nullptr);
    EXPECT_EQ(std::string(Qel_GetChannelName(chan)), "sock" + std::to_string(fd));
    // Wrapping the same descriptor again gives back the existing channel; two channels on one
    // descriptor would each close it.
    EXPECT_EQ(Qel_MakeTcpClientChannel(AsHandle(fd)), chan);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(Option(interp, chan, "-translation"), "auto crlf");
    std::string peerName = Option(interp, chan, "-peername");
    EXPECT_EQ(peerName.rfind("127.0.0.1 ", 0), 0u) << peerName;
    // The last word of the peer name is the port. The leading space makes the whole number count,
    // so that 15000 does not pass for 5000.
    EXPECT_TRUE(peerName.ends_with(" " + std::to_string(PortOfFd(peer)))) << peerName;

    ASSERT_EQ(Qel_Write(chan, "hi\n", 3), 3);
    ASSERT_EQ(Qel_Flush(chan), QEL_OK);
    EXPECT_EQ(RecvUpTo(peer, 4, 2000), "hi\r\n");
    SendAll(peer, "yo\r\nthere\n");
    Qel_DString line;
    Qel_DStringInit(&line);
    // The count leaves out the line end: "yo\r\n" gives 2. Input translation is auto, so the
    // carriage return is not part of the line either.
    EXPECT_EQ(Qel_Gets(chan, &line), 2);
    EXPECT_EQ(std::string(Qel_DStringValue(&line)), "yo");
    Qel_DStringFree(&line);
    Qel_Close(nullptr, chan);
    EXPECT_EQ(RecvUpTo(peer, 1, 2000), ""); /* closed with the channel */
    close(peer);

    /* Only stream sockets are wrapped. */
    Pipe p;
    EXPECT_EQ(Qel_MakeTcpClientChannel(AsHandle(p.r())), nullptr);
}

TEST_F(SocketApiTest, PortsAndServiceNames) {
    struct Case {
        const char *text;
        int port;           /* -1: an error */
        const char *message;
    };
    // The range has to be checked on the full integer: cut to 16 bits, 65536 would become port 0
    // and -65535 port 1. Hexadecimal is accepted, so "0x50" is 5 * 16 = 80.
    const Case cases[] = {
        {"0", 0, ""},
        {"65535", 65535, ""},
        {"0x50", 80, ""},
        {"65536", -1, "couldn't open socket: port number too high"},
        {"-1", -1, "couldn't open socket: port number too high"},
        {"-65535", -1, "couldn't open socket: port number too high"},
        {"no-such-service", -1, "expected integer but got \"no-such-service\""},
        {"", -1, "expected integer but got \"\""},
    };
    for (const Case &c : cases) {
        Qel_ResetResult(interp);
        // No case expects -2, so a call that reports success without storing a port is caught.
        int port = -2;
        int code = QelSockGetPort(interp, c.text, "tcp", &port);
        if (c.port >= 0) {
            EXPECT_EQ(code, QEL_OK) << c.text << ": " << Result();
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            EXPECT_EQ(code, QEL_ERROR) << c.text;
            EXPECT_EQ(Result(), c.message) << c.text;
        }
    }
    /* A service the system knows is its port, and the result is left empty. */
    if (struct servent *s = getservbyname("ftp", "tcp")) {
        Qel_ResetResult(interp);
        int port = 0;
        EXPECT_EQ(QelSockGetPort(interp, "ftp", "tcp", &port), QEL_OK);
        EXPECT_EQ(port, ntohs(static_cast<uint16_t>(s->s_port)));
        EXPECT_EQ(Result(), "");
    }
}

TEST_F(SocketApiTest, MinimumBuffersRaiseSmallOnesOnly) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Linux raises very small requests to its own minimum and reports twice the size asked for, so
    // the sizes below are compared with at least, not with equality.
    int small = 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    EXPECT_EQ(QelSockMinimumBuffers(fd, 65536), QEL_OK);
    for (int option : {SO_SNDBUF, SO_RCVBUF}) {
        int size = 0;
        socklen_t len = sizeof size;
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, option, &size, &len), 0);
        EXPECT_GE(size, 65536);
        /* A buffer already large enough is left as it is. */
        EXPECT_EQ(QelSockMinimumBuffers(fd, 16), QEL_OK);
        int after = 0;
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, option, &after, &len), 0);
        EXPECT_EQ(after, size);
    }
    close(fd);
}

TEST_F(SocketApiTest, TheHostNameIsTheSystemsAndKept) {
    char name[256] = {};
    // One byte is held back from a zeroed array, so the name is terminated even if gethostname has
    // to cut it short.
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    const char *first = Qel_GetHostName();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first), name);
    // Pointers are compared, not text: the second call must return the same storage as the first.
    EXPECT_EQ(Qel_GetHostName(), first);
}

void CountCall(Qel_ClientData data, int) { ++*static_cast<int *>(data); }

TEST_F(SocketApiTest, ReadinessUsedUpByAnotherReaderGivesNoEvent) {
    Accepted accepted;
    Qel_Channel server = Qel_OpenTcpServer(interp, 0, "127.0.0.1", RecordAccept, &accepted);
    int peer = ConnectTo(PortOfFd(HandleOf(server)));
    ASSERT_TRUE(RunLoopUntil([&] { return accepted.chans.size() == 1; }, 5000));
    Qel_Channel chan = accepted.chans[0];
    int calls = 0;
    // The handler gets the address of a local counter, so it is deleted before the test returns.
    Qel_CreateChannelHandler(chan, QEL_READABLE, CountCall, &calls);

    SendAll(peer, "abc");
    Qel_Time wait{2, 0};
    ASSERT_EQ(Qel_WaitForEvent(&wait), 1); /* the readiness is queued as an event */
    char buf[3];
    ASSERT_EQ(Qel_Read(chan, buf, 3), 3);  /* and its data read before the event is served */
    // Serves the queued event, which has to look at the descriptor again and find nothing to read.
    // Without that second look the handler would be called for data already taken, and calls would
    // be 1.
    while (Qel_ServiceEvent(QEL_EVENTS_FILE)) {
    }
    EXPECT_EQ(calls, 0);

    // New data must still reach the handler: the event that came to nothing has not switched off
    // watching.
    SendAll(peer, "d");
    EXPECT_TRUE(RunLoopUntil([&] { return calls == 1; }, 5000));
    Qel_DeleteChannelHandler(chan, CountCall, &calls);
    close(peer);
    Qel_Close(nullptr, chan);
    Qel_Close(nullptr, server);
}

TEST_F(SocketApiTest, WritingToAClosedPeerIsAnErrorAndNoSignal) {
    int port = ServeKeeping();
    Ok("set c [socket 127.0.0.1 " + std::to_string(port) + "]");
    ASSERT_TRUE(RunLoopUntil([&] { return GlobalVar("conn") != "<unset>"; }, 5000));
    /* The peer goes away abortively; a write after that would raise SIGPIPE. */
    Ok("fconfigure $::conn -translation binary");
    std::string peerName = GlobalVar("conn");
    Qel_Channel peer = Qel_GetChannel(interp, peerName.c_str(), nullptr);
    // Lingering on with a time of 0 makes close send a reset instead of an orderly end of stream.
    struct linger abort{1, 0};
    setsockopt(HandleOf(peer), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    Ok("close $::conn");
    struct sigaction old {};
    struct sigaction dfl {};
    // The default action of SIGPIPE ends the process, so a signal let through cannot go unnoticed,
    // as it would if the test had inherited an ignored SIGPIPE. The old action is put back after
    // the writes.
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    std::string r;
    // The reset may not have arrived when the first write is made, so up to five are tried, 10 ms
    // apart, until one reports an error.
    for (int i = 0; i < 5 && r.rfind("error: ", 0) != 0; ++i) {
        r = Eval(interp, "puts $c [format %1000s x]; flush $c");
        usleep(10000);
    }
    sigaction(SIGPIPE, &old, nullptr);
    // Both errors are right: a write that meets the pending reset gets ECONNRESET, a later one
    // EPIPE. Which comes first depends on timing.
    EXPECT_TRUE(r == "error: error flushing \"" + Ok("set c") + "\": broken pipe" ||
                r == "error: error flushing \"" + Ok("set c") + "\": connection reset by peer")
        << r;
    EXPECT_EQ(Ok("set errorCode").rfind("POSIX E", 0), 0u);
    Eval(interp, "close $c");
}

TEST_F(SocketApiTest, AcceptCallbackArgumentsErrorsAndSelfClosing) {
    Proc("accept", "c addr port", R"(
        set ::got "$c $addr $port"
        puts $c welcome
        flush $c
    )");
    std::string server;
    int port = Serve("accept", &server);
    int peer = ConnectTo(port);
    ASSERT_TRUE(RunLoopUntil([&] { return GlobalVar("got") != "<unset>"; }, 5000));
    std::string got = GlobalVar("got");
    EXPECT_EQ(got.substr(got.find(' ')), " 127.0.0.1 " + std::to_string(PortOfFd(peer)));
    EXPECT_EQ(RecvUpTo(peer, 9, 2000), "welcome\r\n");
    /* The script kept the channel: it is registered and open. */
    EXPECT_EQ(Ok("fconfigure " + got.substr(0, got.find(' ')) + " -blocking"), "1");
    close(peer);

    /* A failing callback is a background error; its connection is closed. */
    Proc("bgerror", "message", "set ::bg $message");
    Proc("failing", "c addr port", "error \"no thanks $addr\"");
    int failPort = Serve("failing");
    int refused = ConnectTo(failPort);
    ASSERT_TRUE(RunLoopUntil([&] { return GlobalVar("bg") != "<unset>"; }, 5000));
    EXPECT_EQ(GlobalVar("bg"), "no thanks 127.0.0.1");
    EXPECT_EQ(RecvUpTo(refused, 1, 2000), "");
    close(refused);

    /* A callback may close its connection, and its own server. */
    Proc("closer", "c addr port", "close $c; close $::closerServer; set ::closed 1");
    int closerPort = Serve("closer", &server);
    // The callback reads this variable when the loop runs it, so it is set before the connection
    // is made.
    Ok("set ::closerServer " + server);
    int last = ConnectTo(closerPort);
    ASSERT_TRUE(RunLoopUntil([&] { return GlobalVar("closed") == "1"; }, 5000));
    EXPECT_EQ(RecvUpTo(last, 1, 2000), "");
    close(last);
    EXPECT_EQ(Eval(interp, "fconfigure " + server), "error: can not find channel named \"" + server + "\"");
    // The listening socket itself is gone, not just the channel's name, so a new connection is
    // refused.
    EXPECT_EQ(ConnectTo(closerPort), -1);
}

TEST_F(SocketApiTest, AcceptRecordsOutliveTheirInterpreter) {
    std::string name;
    int port = ServeKeeping(&name); /* would keep its connections */
    Qel_Channel server = Qel_GetChannel(interp, name.c_str(), nullptr);
    auto *table = static_cast<Qel_HashTable *>(Qel_GetAssocData(interp, "qelTCPAcceptCallbacks", nullptr));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->entryCount, 1);

    /* Another interpreter holds the server; its first one goes. */
    Qel_Interp *other = Qel_CreateInterp();
    // This second registration must come before the first interpreter is deleted; it keeps the
    // server channel open when that interpreter gives up its own.
    Qel_RegisterChannel(other, server);
    DeleteNow();
    int peer = ConnectTo(port);
    ASSERT_GE(peer, 0);
    // The poll has a time-out of 0 and returns at once, since the server is served by this same
    // thread. The peer counts as readable when its connection is closed.
    RunLoopUntil([&] {
        struct pollfd p{peer, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }, 5000);
    EXPECT_EQ(RecvUpTo(peer, 1, 1000), ""); /* closed at once: nobody to call */
    close(peer);
    // Drops the last registration the test knows of, before the interpreter that holds it is
    // deleted.
    EXPECT_EQ(Qel_UnregisterChannel(other, server), QEL_OK);
    Qel_DeleteInterp(other);
}

TEST_F(SocketApiTest, ClosingAServerLeavesNoAcceptRecord) {
    std::string name;
    Serve("{set ::never}", &name);
    Serve("{set ::never}");
    auto *table = static_cast<Qel_HashTable *>(Qel_GetAssocData(interp, "qelTCPAcceptCallbacks", nullptr));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->entryCount, 2);
    Ok("close " + name);
    // The record goes with its own server at once, without a pass of the event loop, and the other
    // server's record stays.
    EXPECT_EQ(table->entryCount, 1);
}

TEST_F(SocketApiTest, ABlockingWriteWaitsForABackgroundConnect) {
    int port = 0;
    int listener = ListenAny(&port);
    ASSERT_GE(listener, 0);
    Ok("set c [socket -async 127.0.0.1 " + std::to_string(port) + "]");
    // The connect may still be under way here, and the flush of a blocking channel waits for it.
    // Nothing has called accept yet; the kernel completes the connection from the listener's
    // queue, so the single thread does not lock itself up.
    Ok("puts $c first; flush $c");
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(RecvUpTo(fd, 7, 2000), "first\r\n");
    // An empty answer means the background connect ended without an error.
    EXPECT_EQ(Ok("fconfigure $c -error"), "");
    SendAll(fd, "back\n");
    EXPECT_EQ(Ok("gets $c"), "back");
    Ok("close $c");
    close(fd);
    close(listener);
}

TEST_F(SocketApiTest, AnUnresolvableNameFailsWithinTheResolversTime) {
    auto t0 = std::chrono::steady_clock::now();
    // The .invalid domain is reserved and never resolves, so the outcome does not depend on the
    // network.
    EXPECT_EQ(Eval(interp, "socket no-such-host.invalid 80"),
              "error: couldn't open socket: host is unreachable");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    std::printf("unresolvable name: %lld ms\n", static_cast<long long>(ms.count()));
    /* The resolver gives up after its time-out (5 s) times its attempts (2) per server. */
    EXPECT_LT(ms.count(), 31000);
}

}  // namespace
