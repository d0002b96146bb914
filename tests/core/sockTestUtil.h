/*
 * sockTestUtil.h --
 *
 *	Helpers for the socket tests: tallies that scripts count into (there
 *	is no incr yet), running the event loop until a condition holds,
 *	plain client sockets for the test's side of a connection, and child
 *	processes (curl, nc, socat, python3) with their output in files.
 */

#ifndef QEL_SOCK_TEST_UTIL_H
#define QEL_SOCK_TEST_UTIL_H

#include "chanTestUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

extern char **environ;

/* Counts kept by the tally command of a SocketTest. */
inline std::map<std::string, int> &Tallies() {
    static std::map<std::string, int> tallies;
    return tallies;
}

inline int TallyCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 2) {
        Qel_WrongNumArgs(interp, 1, objv, "name");
        return QEL_ERROR;
    }
    Tallies()[Text(objv[1])]++;
    return QEL_OK;
}

inline int Tally(const std::string &name) {
    auto it = Tallies().find(name);
    return it == Tallies().end() ? 0 : it->second;
}

/* Wakes the loop up regularly so that waits can look at the clock. */
inline void TickProc(Qel_ClientData data) {
    auto *token = static_cast<Qel_TimerToken *>(data);
    *token = Qel_CreateTimerHandler(10, TickProc, data);
}

/* Runs the event loop until done() holds or the time is up; answers done(). */
inline bool RunLoopUntil(const std::function<bool()> &done, int timeoutMs) {
    Qel_TimerToken token = Qel_CreateTimerHandler(10, TickProc, &token);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool ok = done();
    while (!ok && std::chrono::steady_clock::now() < deadline) {
        Qel_DoOneEvent(QEL_EVENTS_ALL);
        ok = done();
    }
    Qel_DeleteTimerHandler(token);
    return ok;
}

class SocketTest : public LoopInterpTest {
  protected:
    void SetUp() override {
        LoopInterpTest::SetUp();
        Tallies().clear();
        Qel_CreateObjCommand(interp, "tally", TallyCmd, nullptr, nullptr);
    }

    /* Defines a procedure. */
    void Proc(const std::string &name, const std::string &params, const std::string &body) {
        Ok("proc " + name + " {" + params + "} {" + body + "}");
    }

    /* Evaluates a script that must succeed; answers its result. */
    std::string Ok(const std::string &script) {
        std::string r = Eval(interp, script);
        EXPECT_EQ(r.rfind("error: ", 0), std::string::npos) << script << "\n" << r;
        return r;
    }

    /* The port of a socket channel's own end. */
    int LocalPort(const std::string &chan) {
        std::string s = Ok("fconfigure " + chan + " -sockname");
        return std::atoi(s.substr(s.rfind(' ') + 1).c_str());
    }

    /* A server in the interpreter on 127.0.0.1 with the accept callback; answers its port. */
    int Serve(const std::string &callback, std::string *nameOut = nullptr) {
        std::string name = Ok("socket -server " + callback + " -myaddr 127.0.0.1 0");
        if (nameOut != nullptr) {
            *nameOut = name;
        }
        return LocalPort(name);
    }

    /*
     * The echo server used with the real peers and the faulty ones:
     * non-blocking, one line at a time, closing at the end of file.
     */
    int ServeEcho(const char *prefix = "") {
        Proc("accept", "c addr port", R"(
            fconfigure $c -blocking 0 -buffering line
            fileevent $c readable [list echo $c]
            tally accepted
        )");
        Proc("echo", "c", std::string(R"(
            switch -- [gets $c line] {
                -1 {switch [eof $c] 1 {tally closed; close $c}}
                default {switch [eof $c] 1 {tally closed; close $c} default {puts $c ")") +
                              prefix + R"($line"}}
            }
        )");
        /* Without catch a write to a peer that went away ends in bgerror. */
        Proc("bgerror", "message", "tally bgerror");
        return Serve("accept");
    }
};

/* ------------------------------------------------------------------------
 * The test's own side of connections.
 */

inline sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

/* A blocking client socket connected to 127.0.0.1:port, or -1. */
inline int ConnectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* A listening socket on 127.0.0.1 with a port of the system's choice. */
inline int ListenAny(int *portOut) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        return -1;
    }
    *portOut = ntohs(a.sin_port);
    return fd;
}

inline bool SendAll(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

/* Receives until the text holds `want` bytes, the end of file or the time is up. */
inline std::string RecvUpTo(int fd, size_t want, int timeoutMs) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    while (out.size() < want) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        struct pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            break;
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

/* ------------------------------------------------------------------------
 * Child processes.
 */

/* The first of the programs found on the search path, or "". */
inline std::string FindProgram(std::initializer_list<const char *> names) {
    for (const char *name : names) {
        if (name[0] == '/') {
            if (access(name, X_OK) == 0) return name;
            continue;
        }
        const char *path = std::getenv("PATH");
        std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
        std::string dir;
        while (std::getline(dirs, dir, ':')) {
            std::string full = dir + "/" + name;
            if (access(full.c_str(), X_OK) == 0) return full;
        }
    }
    return "";
}

/*
 * A program run with its standard input from a file (or /dev/null) and
 * its output in a file; killed if still running when the scope ends.
 */
class Child {
  public:
    Child(const std::vector<std::string> &argv, const std::string &input = "",
          bool pipeOutput = false) {
        char templ[] = "/tmp/qelsockchild.XXXXXX";
        const char *d = mkdtemp(templ);
        dir_ = d != nullptr ? d : "/tmp";
        WriteFileBytes(dir_ + "/in", input);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, (dir_ + "/in").c_str(), O_RDONLY, 0);
        if (pipeOutput && pipe2(pipe_, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&actions, pipe_[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/out").c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        if (pipe_[1] >= 0) {
            close(pipe_[1]);
            pipe_[1] = -1;
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() {
        if (Running()) {
            kill(pid_, SIGKILL);
            Wait(5000);
        }
        if (pipe_[0] >= 0) close(pipe_[0]);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    bool Started() const { return pid_ > 0; }

    bool Running() {
        if (pid_ <= 0 || exited_) return false;
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            status_ = status;
        }
        return !exited_;
    }

    /* Waits (without the event loop) for the exit; answers whether it came. */
    bool Wait(int timeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Running()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            usleep(2000);
        }
        return true;
    }

    /* The exit status, or -1 for a child that did not end normally. */
    int ExitCode() const { return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

    /* One line of piped output (without its newline), waiting up to the time. */
    std::string ReadLine(int timeoutMs) {
        std::string line;
        char c;
        while (pipe_[0] >= 0) {
            struct pollfd p{pipe_[0], POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0 || read(pipe_[0], &c, 1) != 1 || c == '\n') break;
            line += c;
        }
        return line;
    }

    std::string Output() const { return FileBytes(dir_ + "/out"); }
    std::string Errors() const { return FileBytes(dir_ + "/err"); }
    std::string Dir() const { return dir_; }

  private:
    std::string dir_;
    pid_t pid_ = -1;
    int pipe_[2] = {-1, -1};
    bool exited_ = false;
    int status_ = 0;
};

#endif
