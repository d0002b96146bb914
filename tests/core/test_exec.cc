/*
 * test_exec.cc --
 *
 *	What only C can see of child processes: descriptors and zombies left
 *	behind (or not) by many exec calls and their speed, what a child
 *	inherits (signal mask, SIGPIPE, descriptors), a lost child, detached
 *	processes reaped by the event loop alone, exit with a pipeline still
 *	open, Qel_OpenCommandChannel and Qel_WaitPid from C, large standard
 *	error, and exec hidden in a safe interpreter.
 */

#include "eventTestUtil.h"
#include "qelPipe.h"

#include <dirent.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

extern char **environ;

namespace {

class ExecTest : public LoopInterpTest {
  protected:
    /* The script's result, or "error: " and the message. */
    std::string Run(const std::string &script) {
        int code = Qel_Eval(interp, script.c_str());
        int length;
        const char *text = Qel_GetStringFromObj(Qel_GetObjResult(interp), &length);
        std::string result(text, static_cast<size_t>(length));
        return code == QEL_OK ? result : "error: " + result;
    }
};

/* The descriptors this process has open. */
std::set<std::string> OpenFds() {
    std::set<std::string> fds;
    DIR *d = opendir("/proc/self/fd");
    int own = dirfd(d);
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name != std::to_string(own)) {
            fds.insert(name);
        }
    }
    closedir(d);
    return fds;
}

/* Children of this process: those that have ended and not been waited
 * for, or with every one also those still running. */
int Children(bool zombiesOnly) {
    int count = 0;
    std::string self = std::to_string(getpid());
    DIR *d = opendir("/proc");
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') {
            continue;
        }
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(in, line)) {
            continue;
        }
        /* pid (comm) state ppid ...: the name may hold spaces, so read after the last ')' */
        size_t close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self && (state == "Z" || !zombiesOnly)) {
            ++count;
        }
    }
    closedir(d);
    return count;
}

int ZombieChildren() { return Children(true); }

bool ProcessExists(pid_t pid) {
    return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

/* Runs the event loop until the condition holds or the time is up. */
template <typename Cond>
bool LoopUntil(Cond cond, int milliseconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        Qel_CreateTimerHandler(20, [](Qel_ClientData) {}, nullptr);
        Qel_DoOneEvent(QEL_EVENTS_ALL);
    }
    return true;
}

/* A value of a line "Name:\tvalue" of /proc/<child>/status, as the child saw it. */
std::string StatusField(const std::string &status, const std::string &field) {
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return line.substr(field.size() + 2);
        }
    }
    return "<none>";
}

/* Seconds that 1000 starts of true take without the library: spawn and wait only. */
double BareSpawnSeconds() {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
        char name[] = "true";
        char *argv[] = {name, nullptr};
        pid_t pid;
        if (posix_spawnp(&pid, name, nullptr, nullptr, argv, environ) == 0) {
            waitpid(pid, nullptr, 0);
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/*
 * The time is asserted where the test runs alone (QEL_EXEC_TIMING is set
 * by its serial CTest entry): among the other tests it only reports it.
 * On a machine too busy for 2 s even there, exec must still cost no more
 * than half again what bare starts of the same program cost just then.
 */
TEST_F(ExecTest, AThousandExecsAreFastAndLeaveNothingBehind) {
    EXPECT_EQ(Run("exec true"), ""); /* the first use sets up what stays */
    std::set<std::string> before = OpenFds();
    bool timed = std::getenv("QEL_EXEC_TIMING") != nullptr;
    bool fastEnough = false;
    for (int run = 0; run < (timed ? 3 : 1) && !fastEnough; ++run) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Run("time {exec true} 1000; set x done"), "done");
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("1000 exec true: %.3f s\n", seconds);
        fastEnough = seconds < 2.0;
        if (!fastEnough && timed) {
            double bare = BareSpawnSeconds();
            std::printf("1000 bare starts of true: %.3f s\n", bare);
            fastEnough = seconds < 1.5 * bare;
        }
    }
    if (timed) {
        EXPECT_TRUE(fastEnough);
    }
    EXPECT_EQ(OpenFds(), before);
    EXPECT_EQ(ZombieChildren(), 0);
}

TEST_F(ExecTest, PipelinesAndFailuresLeaveNoDescriptorsOrZombies) {
    EXPECT_EQ(Run("exec true; update"), "");
    std::set<std::string> before = OpenFds();
    const char *scripts[] = {
        "exec echo a | cat | cat",
        "exec sh -c {echo e >&2} |& cat",
        "exec cat << text",
        "exec false",
        "exec sh -c {echo e >&2}",
        "exec echo a | nosuchprogram-here",
        "exec nosuchprogram-here | cat",
        "exec echo a > /nonexistent-dir/x",
        "exec echo a | | cat",
        "set f [open {|cat} r+]; puts $f x; flush $f; gets $f; close $f",
        "set f [open {|sh -c {exit 1}}]; close $f",
        "open {|true > /dev/null}",
    };
    for (const char *script : scripts) {
        Run(script);
    }
    /* Processes started before a failure are detached: the loop reaps them,
     * and closes what it watched them with, once they have ended. */
    EXPECT_TRUE(LoopUntil([] { return Children(false) == 0; }, 5000));
    EXPECT_EQ(OpenFds(), before);
}

/* The child starts with no blocked signal and SIGPIPE at its default, whatever the parent has. */
TEST_F(ExecTest, ChildHasDefaultSignalsAndOnlyTheStandardDescriptors) {
    sigset_t block, saved;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &block, &saved), 0);
    struct sigaction ignore{}, savedPipe{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &savedPipe);
    int inherited = open("/dev/null", O_RDONLY); /* not closed on exec */
    ASSERT_GE(inherited, 0);

    std::string status = Run("exec cat /proc/self/status");
    std::string fds = Run("exec ls /proc/self/fd");

    close(inherited);
    sigaction(SIGPIPE, &savedPipe, nullptr);
    sigprocmask(SIG_SETMASK, &saved, nullptr);

    EXPECT_EQ(StatusField(status, "SigBlk"), "0000000000000000");
    unsigned long long ignored = std::stoull(StatusField(status, "SigIgn"), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0ULL);
    /* 0, 1 and 2, and the directory ls itself reads. */
    EXPECT_EQ(fds, "0\n1\n2\n3");
}

TEST_F(ExecTest, ALostChildIsReported) {
    struct sigaction ignore{}, saved{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &saved);
    std::string result = Run("exec true");
    sigaction(SIGCHLD, &saved, nullptr);
    EXPECT_EQ(result,
              "error: error waiting for process to exit: child process lost (is SIGCHLD ignored or "
              "trapped?)");
}

/* Detached processes are reaped by the event loop, without any later exec. */
TEST_F(ExecTest, BackgroundProcessesAreReapedByTheEventLoop) {
    std::string pidText = Run("exec sh -c {exit 0} &");
    pid_t pid = std::stoi(pidText);
    EXPECT_TRUE(LoopUntil([&] { return !ProcessExists(pid); }, 5000));
    EXPECT_EQ(ZombieChildren(), 0);
}

/* More than can be watched one by one: the loop's passes reap the rest. */
TEST_F(ExecTest, ManyBackgroundProcessesAreAllReaped) {
    EXPECT_EQ(Run("exec true &; update; set x ok"), "ok"); /* the loop's own descriptors stay */
    std::set<std::string> before = OpenFds();
    EXPECT_EQ(Run("time {exec true &} 150; set x ok"), "ok");
    EXPECT_TRUE(LoopUntil([] { return Children(false) == 0; }, 10000));
    /* Every process descriptor watched for them is closed again. */
    auto leaked = [&] {
        std::vector<std::string> extra;
        for (const std::string &fd : OpenFds()) {
            if (!before.count(fd)) extra.push_back(fd);
        }
        return extra;
    };
    EXPECT_TRUE(LoopUntil([&] { return leaked().empty(); }, 2000));
    for (const std::string &fd : leaked()) {
        char target[256] = "";
        ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
        ADD_FAILURE() << "left open: " << fd << " " << (n > 0 ? target : "");
    }
}

TEST_F(ExecTest, BackgroundExecReturnsAtOnce) {
    auto start = std::chrono::steady_clock::now();
    std::string pids = Run("exec sleep 1 | sleep 1 &");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 0.5);
    int a = 0, b = 0;
    ASSERT_EQ(std::sscanf(pids.c_str(), "%d %d", &a, &b), 2) << pids;
    EXPECT_TRUE(ProcessExists(a));
    EXPECT_TRUE(ProcessExists(b));
    EXPECT_TRUE(LoopUntil([&] { return !ProcessExists(a) && !ProcessExists(b); }, 5000));
}

TEST_F(ExecTest, LargeStandardErrorAndOutputTogether) {
    std::string result =
        Run("exec sh -c {head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o}");
    ASSERT_EQ(result.size(), 7 + 2000000 + 1048576u);
    EXPECT_EQ(result.substr(0, 7), "error: ");
    EXPECT_EQ(result.find_first_not_of('o', 7), 7 + 2000000u);
    EXPECT_EQ(result.find_first_not_of('e', 7 + 2000000), std::string::npos);
    EXPECT_EQ(GlobalVar("errorCode"), "NONE");
}

TEST_F(ExecTest, OpenCommandChannelFromC) {
    const char *words[] = {"sh", "-c", "read x; echo got $x; echo warn >&2"};
    Qel_Channel chan = Qel_OpenCommandChannel(interp, 3, words, QEL_STDIN | QEL_STDOUT | QEL_STDERR);
    ASSERT_NE(chan, nullptr);
    EXPECT_EQ(Qel_GetChannelMode(chan), QEL_READABLE | QEL_WRITABLE);
    EXPECT_STREQ(Qel_GetChannelType(chan)->typeName, "pipe");
    ASSERT_EQ(Qel_Write(chan, "it\n", 3), 3);
    ASSERT_EQ(Qel_Flush(chan), QEL_OK);
    Qel_DString line;
    Qel_DStringInit(&line);
    EXPECT_EQ(Qel_Gets(chan, &line), 6);
    EXPECT_STREQ(Qel_DStringValue(&line), "got it");
    Qel_DStringFree(&line);
    Qel_ResetResult(interp);
    EXPECT_EQ(Qel_Close(interp, chan), QEL_ERROR);
    EXPECT_EQ(Result(), "warn\n");

    /* Without QEL_ENFORCE_MODE a redirection simply takes the pipe's place. */
    const char *redirected[] = {"echo", "x", ">", "/dev/null"};
    chan = Qel_OpenCommandChannel(interp, 4, redirected, QEL_STDOUT);
    ASSERT_NE(chan, nullptr);
    EXPECT_EQ(Qel_GetChannelMode(chan), 0);
    Qel_ResetResult(interp);
    EXPECT_EQ(Qel_Close(interp, chan), QEL_OK);
    chan = Qel_OpenCommandChannel(interp, 4, redirected, QEL_STDOUT | QEL_ENFORCE_MODE);
    EXPECT_EQ(chan, nullptr);
    EXPECT_EQ(Result(), "can't read output from command: standard output was redirected");
}

TEST_F(ExecTest, WaitPidKnowsOnlyItsOwnChildren) {
    pid_t own = fork();
    ASSERT_GE(own, 0);
    if (own == 0) {
        _exit(0);
    }
    int status = 99;
    EXPECT_EQ(Qel_WaitPid(own, &status, 0), 0); /* not started by the library: never reaped */
    EXPECT_EQ(status, 0);
    EXPECT_EQ(waitpid(own, &status, 0), own);

    const char *words[] = {"sh", "-c", "exit 3"};
    Qel_Channel chan = Qel_OpenCommandChannel(interp, 3, words, 0);
    ASSERT_NE(chan, nullptr);
    int numPids;
    const Qel_Pid *pids;
    ASSERT_TRUE(QelpGetPipePids(chan, &numPids, &pids));
    ASSERT_EQ(numPids, 1);
    Qel_Pid pid = pids[0];
    EXPECT_EQ(Qel_WaitPid(pid, &status, 0), pid);
    EXPECT_EQ(status, 3 << 8);
    EXPECT_EQ(Qel_WaitPid(pid, &status, QEL_WNOHANG), 0); /* gone from the table */
    Qel_ResetResult(interp);
    EXPECT_EQ(Qel_Close(interp, chan), QEL_OK); /* nothing left to wait for */

    const char *sleeper[] = {"sleep", "5"};
    chan = Qel_OpenCommandChannel(interp, 2, sleeper, 0);
    ASSERT_NE(chan, nullptr);
    ASSERT_TRUE(QelpGetPipePids(chan, &numPids, &pids));
    pid = pids[0];
    EXPECT_EQ(Qel_WaitPid(pid, &status, QEL_WNOHANG), 0); /* still running */
    kill(pid, SIGKILL);
    Qel_ResetResult(interp);
    EXPECT_EQ(Qel_Close(interp, chan), QEL_ERROR);
    EXPECT_EQ(Result(), "child killed: kill signal\n");
    EXPECT_EQ(GlobalVar("errorCode"), "CHILDKILLED " + std::to_string(pid) + " SIGKILL {kill signal}");
}

TEST_F(ExecTest, ExitDoesNotWaitForAnOpenPipeline) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Qel_Interp *i = Qel_CreateInterp();
        Qel_Eval(i, "set f [open {|sleep 30} r+]; puts $f unread; pid $f");
        const char *text = Qel_GetStringResult(i);
        ssize_t n = write(report[1], text, std::strlen(text));
        (void)n;
        Qel_Exit(3);
    }
    close(report[1]);
    char buf[64] = "";
    ssize_t n = read(report[0], buf, sizeof buf - 1);
    close(report[0]);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    EXPECT_LT(seconds, 10.0);
    ASSERT_GT(n, 0);
    pid_t sleeper = std::atoi(buf);
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(ProcessExists(sleeper)); /* left running, as a detached process */
    kill(sleeper, SIGKILL);
}

/* A name without a slash is looked up on PATH as the shell does; one with a slash is not. */
TEST_F(ExecTest, ProgramsAreLookedUpOnPathAsTheShellDoes) {
    char templ[] = "/tmp/qelexec.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    std::string dir = templ;
    std::string one = dir + "/one", two = dir + "/two";
    ASSERT_EQ(mkdir(one.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(two.c_str(), 0755), 0);
    auto write = [](const std::string &name, const char *text, mode_t mode) {
        std::ofstream(name) << text;
        chmod(name.c_str(), mode);
    };
    write(one + "/qelprog", "#!/bin/sh\necho one\n", 0644); /* not executable: skipped */
    write(two + "/qelprog", "#!/bin/sh\necho two \"$0\" \"$@\"\n", 0755);
    write(one + "/qelonly", "#!/bin/sh\necho only\n", 0644);
    const char *oldPath = std::getenv("PATH");
    std::string savedPath = oldPath != nullptr ? oldPath : "";
    setenv("PATH", (one + ":" + two + ":/usr/bin:/bin").c_str(), 1);

    std::string found = Run("exec qelprog a {b c}");
    std::string denied = Run("exec qelonly");
    std::string missing = Run("exec qelnone");
    Qel_SetVar(interp, "dir", one.c_str(), 0);
    std::string direct = Run("exec $dir/qelprog");

    setenv("PATH", savedPath.c_str(), 1);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(found, "two " + two + "/qelprog a b c");
    EXPECT_EQ(denied, "error: couldn't execute \"qelonly\": permission denied");
    EXPECT_EQ(missing, "error: couldn't execute \"qelnone\": no such file or directory");
    EXPECT_EQ(direct, "error: couldn't execute \"" + one + "/qelprog\": permission denied");
}

TEST_F(ExecTest, SafeInterpretersHaveNoExec) {
    QelHideUnsafeCommands(interp);
    EXPECT_EQ(Run("exec true"), "error: invalid command name \"exec\"");
    EXPECT_NE(Run("pid"), "");
}

}  // namespace
