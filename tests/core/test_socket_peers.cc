/*
 * test_socket_peers.cc --
 *
 *	Sockets against peers that are not our own: servers written in
 *	scripts answer curl, nc and socat; a script client talks to a server
 *	in python3; an echo server on the event loop carries the lines of 200
 *	concurrent clients; and faulty peers (a close in the middle of a line,
 *	a reset, 10 MB without a line end, a client that never reads) leave
 *	the server serving the others.  Everything is on 127.0.0.1 with ports
 *	the system chooses.
 */

#include "sockTestUtil.h"

#include <atomic>
#include <thread>

namespace {

std::string Python() { return FindProgram({"/usr/bin/python3", "python3"}); }

#define REQUIRE_PROGRAM(var, ...)                                                                  \
    std::string var = FindProgram({__VA_ARGS__});                                                  \
    if (var.empty()) GTEST_SKIP() << "not installed: " #__VA_ARGS__

class SocketPeerTest : public SocketTest {};

TEST_F(SocketPeerTest, AScriptServerAnswersAnHttpRequestFromCurl) {
    REQUIRE_PROGRAM(curl, "curl");
    /* Headers are read up to the empty line before the answer, so nothing is left unread. */
    Proc("accept", "c addr port", R"(
        set ::peer $addr
        fconfigure $c -blocking 0
        fileevent $c readable "request $c"
    )");
    Proc("request", "c", R"(
        switch -glob -- [gets $c line]/$line {
            -1/* {switch [eof $c] 1 {close $c}}
            0/ {
                puts $c "HTTP/1.0 200 OK\nContent-Type: text/plain\nContent-Length: 11\n"
                puts -nonewline $c "hello, curl"
                close $c
                tally answered
            }
            */GET* {set ::request $line}
        }
    )");
    int port = Serve("accept");
    Child c({curl, "-s", "-S", "-0", "-i", "--noproxy", "*", "-m", "10",
             "http://127.0.0.1:" + std::to_string(port) + "/hello"});
    ASSERT_TRUE(c.Started());
    EXPECT_TRUE(RunLoopUntil([&] { return !c.Running(); }, 15000));
    EXPECT_EQ(c.ExitCode(), 0) << c.Errors();
    std::string out = c.Output();
    EXPECT_EQ(out.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("\r\nContent-Length: 11\r\n\r\nhello, curl"), std::string::npos) << out;
    EXPECT_EQ(GlobalVar("request"), "GET /hello HTTP/1.0");
    EXPECT_EQ(GlobalVar("peer"), "127.0.0.1");
    EXPECT_EQ(Tally("answered"), 1);
}

TEST_F(SocketPeerTest, AScriptEchoServerAnswersNcAndSocat) {
    REQUIRE_PROGRAM(nc, "nc");
    REQUIRE_PROGRAM(socat, "socat");
    int port = ServeEcho("echo: ");
    std::string input;
    std::string expected;
    for (int i = 0; i < 50; ++i) {
        input += "line " + std::to_string(i) + "\n";
        expected += "echo: line " + std::to_string(i) + "\r\n";
    }
    input += "\n";
    expected += "echo: \r\n";
    std::string p = std::to_string(port);
    /* Each sends its input, half-closes, and prints what comes back until the server closes. */
    Child n({nc, "-N", "-w", "10", "127.0.0.1", p}, input);
    Child s({socat, "-t", "10", "-", "TCP4:127.0.0.1:" + p}, input);
    ASSERT_TRUE(n.Started());
    ASSERT_TRUE(s.Started());
    EXPECT_TRUE(RunLoopUntil([&] { return !n.Running() && !s.Running(); }, 15000));
    EXPECT_EQ(n.ExitCode(), 0) << n.Errors();
    EXPECT_EQ(s.ExitCode(), 0) << s.Errors();
    EXPECT_EQ(n.Output(), expected);
    EXPECT_EQ(s.Output(), expected);
    EXPECT_EQ(Tally("accepted"), 2);
    EXPECT_EQ(Tally("closed"), 2);
}

/* Accepts one connection, answers each line with its bytes as python shows them, ends at "bye". */
constexpr const char *kPythonServer = R"(
import socket, sys
l = socket.socket()
l.bind(('127.0.0.1', 0))
l.listen(1)
print(l.getsockname()[1], flush=True)
l.settimeout(10)
c, _ = l.accept()
c.settimeout(10)
f = c.makefile('rb')
while True:
    line = f.readline()
    if not line:
        break
    c.sendall(('got %r\n' % line).encode())
    if line.startswith(b'bye'):
        break
c.close()
)";

TEST_F(SocketPeerTest, AScriptClientTalksToAPythonServer) {
    std::string python = Python();
    if (python.empty()) GTEST_SKIP() << "no python3";
    Child server({python, "-c", kPythonServer}, "", true);
    ASSERT_TRUE(server.Started());
    std::string port = server.ReadLine(10000);
    ASSERT_FALSE(port.empty()) << server.Errors();
    Ok("set s [socket 127.0.0.1 " + port + "]");
    EXPECT_EQ(Ok("puts $s hello; flush $s; gets $s"), "got b'hello\\r\\n'");
    EXPECT_EQ(Ok("puts -nonewline $s \"two\\nlines\\n\"; flush $s; gets $s"), "got b'two\\r\\n'");
    EXPECT_EQ(Ok("gets $s"), "got b'lines\\r\\n'");
    EXPECT_EQ(Ok("puts $s bye; flush $s; gets $s"), "got b'bye\\r\\n'");
    EXPECT_EQ(Ok("gets $s line"), "-1");
    EXPECT_EQ(Ok("eof $s"), "1");
    EXPECT_EQ(Ok("close $s"), "");
    EXPECT_TRUE(server.Wait(10000));
    EXPECT_EQ(server.ExitCode(), 0) << server.Errors();
}

/*
 * Clients for the load test: n connections each send their lines as fast
 * as the server takes them and check every echo, in order.  Prints "ok",
 * the line count and the seconds taken.
 */
constexpr const char *kPythonLoadClient = R"(
import selectors, socket, sys, time
port, n, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
sel = selectors.DefaultSelector()
start = time.monotonic()
class Client:
    pass
for i in range(n):
    c = Client()
    c.i = i
    c.s = socket.create_connection(('127.0.0.1', port), timeout=10)
    c.s.setblocking(False)
    c.out = b''.join(b'client %d line %d\n' % (i, j) for j in range(count))
    c.sent = 0
    c.buf = b''
    c.got = 0
    sel.register(c.s, selectors.EVENT_READ | selectors.EVENT_WRITE, c)
left = n
while left:
    if time.monotonic() - start > 150:
        print('fail timeout', left, flush=True)
        sys.exit(1)
    for key, ev in sel.select(timeout=1):
        c = key.data
        if ev & selectors.EVENT_WRITE and c.sent < len(c.out):
            c.sent += c.s.send(c.out[c.sent:c.sent + 65536])
            if c.sent == len(c.out):
                sel.modify(c.s, selectors.EVENT_READ, c)
        if ev & selectors.EVENT_READ:
            data = c.s.recv(65536)
            if not data:
                print('fail eof', c.i, c.got, flush=True)
                sys.exit(1)
            c.buf += data
            lines = c.buf.split(b'\r\n')
            c.buf = lines.pop()
            for line in lines:
                if line != b'client %d line %d' % (c.i, c.got):
                    print('fail line', c.i, c.got, line, flush=True)
                    sys.exit(1)
                c.got += 1
            if c.got == count:
                sel.unregister(c.s)
                c.s.close()
                left -= 1
print('ok', n * count, time.monotonic() - start, flush=True)
)";

TEST_F(SocketPeerTest, AnEchoServerCarriesTwoHundredConcurrentClients) {
    std::string python = Python();
    if (python.empty()) GTEST_SKIP() << "no python3";
    constexpr int kClients = 200;
    constexpr int kLines = 1000;
    int port = ServeEcho();
    Child load({python, "-c", kPythonLoadClient, std::to_string(port), std::to_string(kClients),
                std::to_string(kLines)});
    ASSERT_TRUE(load.Started());
    EXPECT_TRUE(RunLoopUntil([&] { return !load.Running(); }, 180000));
    std::string out = load.Output();
    EXPECT_EQ(load.ExitCode(), 0) << out << load.Errors();
    ASSERT_EQ(out.rfind("ok 200000 ", 0), 0u) << out << load.Errors();
    double seconds = std::atof(out.c_str() + 10);
    std::printf("echo load: %d clients x %d lines in %.2f s: %.0f lines/s\n", kClients, kLines,
                seconds, kClients * kLines / seconds);
    /* Every connection was accepted and, once its client closed, closed. */
    EXPECT_TRUE(RunLoopUntil([] { return Tally("closed") == kClients; }, 10000));
    EXPECT_EQ(Tally("accepted"), kClients);
}

/* ------------------------------------------------------------------------
 * Faulty peers.
 */

/* A well-behaved client: one line there and back; answers the echo or "". */
std::string RoundTrip(int port, const std::string &line) {
    int fd = ConnectTo(port);
    if (fd < 0) return "";
    SendAll(fd, line + "\n");
    std::string got = RecvUpTo(fd, line.size() + 2, 5000);
    close(fd);
    return got;
}

/* The same from another thread while this one runs the event loop. */
std::string RoundTripLooping(int port, const std::string &line) {
    std::string got;
    std::atomic<bool> done{false};
    std::thread t([&] {
        got = RoundTrip(port, line);
        done = true;
    });
    RunLoopUntil([&] { return done.load(); }, 10000);
    t.join();
    return got;
}

TEST_F(SocketPeerTest, PeersThatCloseMidLineOrResetAreClosedAndTheServerGoesOn) {
    int port = ServeEcho();
    int half = ConnectTo(port);
    ASSERT_GE(half, 0);
    SendAll(half, "no line end");
    close(half);
    int reset = ConnectTo(port);
    ASSERT_GE(reset, 0);
    SendAll(reset, "a part");
    struct linger abort{1, 0};
    setsockopt(reset, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(reset);
    EXPECT_TRUE(RunLoopUntil([] { return Tally("closed") == 2; }, 10000));

    EXPECT_EQ(RoundTripLooping(port, "still there"), "still there\r\n");
}

TEST_F(SocketPeerTest, TenMegabytesWithoutALineEndDoNotStopTheServer) {
    int port = ServeEcho();
    std::atomic<bool> bigDone{false};
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::atomic<long> worstMs{0};
    std::atomic<bool> othersDone{false};
    std::thread big([&] {
        int fd = ConnectTo(port);
        std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 10 && fd >= 0; ++i) {
            SendAll(fd, chunk);
        }
        if (fd >= 0) close(fd);
        bigDone = true;
    });
    /* Others keep being answered while the long line comes in. */
    std::thread others([&] {
        while (!stop) {
            auto t0 = std::chrono::steady_clock::now();
            if (RoundTrip(port, "ping") == "ping\r\n") {
                served++;
            }
            long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - t0)
                                            .count());
            if (ms > worstMs) worstMs = ms;
            usleep(20000);
        }
        othersDone = true;
    });
    /* The long line ends with its sender's close: its channel is then closed. */
    bool closedBig = RunLoopUntil([&] { return bigDone && Tally("closed") >= served + 1; }, 60000);
    stop = true;
    RunLoopUntil([&] { return othersDone && Tally("accepted") == Tally("closed"); }, 10000);
    big.join();
    others.join();
    EXPECT_TRUE(closedBig);
    EXPECT_GT(served.load(), 0);
    EXPECT_LT(worstMs.load(), 5000);
    EXPECT_EQ(RoundTripLooping(port, "after"), "after\r\n");
}

TEST_F(SocketPeerTest, AClientThatNeverReadsDoesNotWedgeTheServer) {
    int port = ServeEcho();
    int greedy = ConnectTo(port);
    ASSERT_GE(greedy, 0);
    /* Two megabytes of lines whose echoes pile up at the server, never read. */
    std::string lines;
    for (int i = 0; i < 40000; ++i) {
        lines += "an unread line of some fifty bytes, number " + std::to_string(i) + "\n";
    }
    std::atomic<bool> sent{false};
    std::thread writer([&] {
        SendAll(greedy, lines);
        sent = true;
    });
    std::string got;
    std::atomic<bool> answered{false};
    std::thread other([&] {
        usleep(100000);
        got = RoundTrip(port, "meanwhile");
        answered = true;
    });
    EXPECT_TRUE(RunLoopUntil([&] { return sent && answered; }, 30000));
    writer.join();
    other.join();
    EXPECT_EQ(got, "meanwhile\r\n");
    /* Its close with so much unread resets the connection; the server survives that too. */
    close(greedy);
    EXPECT_EQ(RoundTripLooping(port, "afterwards"), "afterwards\r\n");
}

}  // namespace
