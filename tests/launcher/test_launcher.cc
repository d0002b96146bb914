/*
 * test_launcher.cc --
 *
 *	Tests of the launcher qelpip80jp, run as a child process with pipes
 *	(or other files) on its standard descriptors, in front of the helper
 *	program of pipHelper.c.
 */

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

/* One run of the launcher. */
class Launch {
  public:
    struct Options {
        bool inputPipe = true;    /* Otherwise /dev/null. */
        std::string outputFile;   /* Standard output to this file, not a pipe. */
        std::string tmpdir;       /* TMPDIR for the launcher, when not empty. */
    };

    // Both constructors fork at once, so the launcher is already running when the object exists.
    // The usual order is then Write, optionally CloseInput, and Finish.
    explicit Launch(const std::vector<std::string> &args) : Launch(args, Options()) {}

    // Makes three pipes, forks, puts the chosen ends on descriptors 0 to 2 in the child and
    // executes the launcher there; the parent keeps the opposite ends. Standard error is a pipe
    // whatever the options say.
    Launch(const std::vector<std::string> &args, const Options &options) {
        int in[2], out[2], err[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        std::vector<std::string> words = {QEL_PIP_PROGRAM};
        words.insert(words.end(), args.begin(), args.end());
        // These pointers refer into the strings of words, which must stay unchanged until execv
        // has used them.
        std::vector<char *> argv;
        for (std::string &w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int input = options.inputPipe ? in[0] : open("/dev/null", O_RDONLY);
            int output = options.outputFile.empty()
                             ? out[1]
                             : open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(err[1], 2) < 0) {
                _exit(99);
            }
            // Drops whatever the test runner had open without close-on-exec; the fds tests expect
            // nothing to be listed after "extra:".
            for (int fd = 3; fd < 1024; ++fd) {
                close(fd);
            }
            if (!options.tmpdir.empty()) {
                setenv("TMPDIR", options.tmpdir.c_str(), 1);
            }
            execv(argv[0], argv.data());
            // Reached only if execv fails. Statuses 98 and 99 differ from the 0 and 1 the tests
            // expect, and _exit skips the exit handlers copied from the test process.
            _exit(98);
        }
        // The parent must give up the child's ends: while it held a write end of out or err
        // itself, reading them would never come to an end.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }

    // Input is closed before waiting, since a launcher still reading it would otherwise never
    // finish. A run that Finish has already reaped has a status of 0 or more and is not waited for
    // again.
    ~Launch() {
        CloseInput();
        for (int fd : {out_, err_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        if (pid_ > 0 && status_ < 0) {
            Wait();
        }
    }

    /* Writes all of the input; the launcher reads it before anything else. */
    bool Write(const std::string &data) {
        // A write to a pipe may take only part of the data, so this goes on from where the last
        // one stopped. With SIGPIPE ignored by SetUp, a launcher that has gone shows as false
        // instead of killing the tests.
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = write(in_, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    void CloseInput() {
        if (in_ >= 0) {
            close(in_);
            in_ = -1;
        }
    }

    /* Whether standard output has anything to read within the time. */
    bool OutputWithin(int milliseconds) {
        // A hangup also makes poll return a positive count, so an output closed without data gives
        // true as well.
        struct pollfd p = {out_, POLLIN, 0};
        return poll(&p, 1, milliseconds) > 0;
    }

    /* Reads standard output and error to their ends, then waits. */
    int Finish() {
        CloseInput();
        // Both pipes are drained in one loop: reading one to its end first could block forever
        // while the writer is stuck on the other, full one.
        struct pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        std::string *sinks[2] = {&out, &err};
        int open = 2;
        char buffer[65536];
        while (open > 0) {
            // The 20 seconds limit each silence, not the whole run.
            if (poll(fds, 2, 20000) <= 0) {
                ADD_FAILURE() << "the launcher hangs";
                kill(pid_, SIGKILL);
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) {
                    continue;
                }
                ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    // poll skips negative descriptors, so the finished pipe keeps its slot and
                    // fds[i] still matches sinks[i].
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        return Wait();
    }

    std::string out, err;

  private:
    // Exit statuses come back as they are, deaths by signal as 1000 plus the signal number, so
    // SIGKILL (9) gives 1009 and cannot be mistaken for an exit status.
    int Wait() {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        return status_;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    int status_ = -1;
};

// The same letters as the helper's big mode writes. As 26 does not divide the usual block sizes, a
// lost block shows: 4096 % 26 is 14, so all after it would be 14 letters off.
std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>('a' + i % 26);
    }
    return s;
}

class LauncherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN); /* A launcher that exits early closes its input. */
        const char *tmp = std::getenv("TMPDIR");
        // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
        std::string tmpl = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/qelpipXXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        // A directory of its own for the launcher's temporary files, so that files such as out.txt
        // or started in dir do not disturb TmpIsEmpty.
        fs::create_directory(dir / "tmp");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    Launch::Options InTmp() {
        Launch::Options o;
        o.tmpdir = (dir / "tmp").string();
        return o;
    }
    bool TmpIsEmpty() { return fs::is_empty(dir / "tmp"); }

    fs::path dir;
};

TEST_F(LauncherTest, NothingToRunExitsWithOne) {
    Launch run({});
    run.Write("ignored"); /* May find the pipe closed already. */
    EXPECT_EQ(run.Finish(), 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

TEST_F(LauncherTest, ProgramThatCannotBeStartedExitsWithOne) {
    // An absolute path that does not exist, a bare name without a directory, and an existing file
    // that cannot be executed.
    for (const char *program : {"/nonexistent/program", "qel-no-such-program", "/dev/null"}) {
        Launch run({program, "arg"}, InTmp());
        EXPECT_TRUE(run.Write("input"));
        EXPECT_EQ(run.Finish(), 1) << program;
        EXPECT_EQ(run.out, "") << program;
        EXPECT_EQ(run.err, "") << program;
    }
    EXPECT_TRUE(TmpIsEmpty());
}

TEST_F(LauncherTest, InputReachesTheProgramAndOutputComesBack) {
    const std::string input = Pattern(200000); /* Many blocks, more than a pipe holds. */
    Launch run({QEL_PIP_HELPER, "cat"}, InTmp());
    EXPECT_TRUE(run.Write(input));
    EXPECT_EQ(run.Finish(), 0);
    EXPECT_EQ(run.out.size(), input.size());
    // Compared as a truth value so that a failure does not print 200000 bytes.
    EXPECT_TRUE(run.out == input);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(TmpIsEmpty());
}

TEST_F(LauncherTest, StandardErrorIsCollectedAndStatusNotPassedOn) {
    {
        Launch run({QEL_PIP_HELPER, "say", "to out", "to err"});
        EXPECT_EQ(run.Finish(), 0);
        EXPECT_EQ(run.out, "to out");
        EXPECT_EQ(run.err, "to err");
    }
    // Whatever the program's own status, the launcher is expected to exit with 0.
    for (int status : {0, 1, 7, 127}) {
        Launch run({QEL_PIP_HELPER, "exit", std::to_string(status)});
        EXPECT_EQ(run.Finish(), 0) << status;
    }
    Launch big({QEL_PIP_HELPER, "big", "150000"});
    EXPECT_EQ(big.Finish(), 0);
    EXPECT_TRUE(big.out == Pattern(150000));
    EXPECT_TRUE(big.err == Pattern(150000));
}

TEST_F(LauncherTest, ProgramGetsUnlinkedTemporaryFiles) {
    // The helper prints descriptor:kind:links:size for each; the size is given only for a regular
    // standard input, here 5 for "hello", and 0 links means the file has no name left.
    Launch run({QEL_PIP_HELPER, "fds"}, InTmp());
    EXPECT_TRUE(run.Write("hello"));
    EXPECT_EQ(run.Finish(), 0);
    /* Regular files without a name; input complete; no other descriptors. */
    EXPECT_EQ(run.out, "0:reg:0:5 1:reg:0:0 extra:");
    EXPECT_EQ(run.err, "2:reg:0:0 ");
    EXPECT_TRUE(TmpIsEmpty());
}

TEST_F(LauncherTest, DescriptorsThatAreNoPipesAreLeftAlone) {
    Launch::Options options = InTmp();
    options.inputPipe = false;
    options.outputFile = (dir / "out.txt").string();
    Launch run({QEL_PIP_HELPER, "fds"}, options);
    EXPECT_EQ(run.Finish(), 0);
    std::ifstream in(dir / "out.txt");
    std::stringstream text;
    text << in.rdbuf();
    // /dev/null stays a character device and out.txt keeps its one link, whereas standard error,
    // still a pipe, is replaced by an unlinked file.
    EXPECT_EQ(text.str(), "0:chr:1:0 1:reg:1:0 extra:");
    EXPECT_EQ(run.err, "2:reg:0:0 ");
}

TEST_F(LauncherTest, ProgramStartsOnlyAfterInputEnds) {
    fs::path started = dir / "started";
    Launch run({QEL_PIP_HELPER, "touch", started.string()});
    EXPECT_TRUE(run.Write("some input"));
    // The input pipe is still open here, so the launcher has not seen its end; Finish closes it
    // and lets the program run.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(started));
    EXPECT_EQ(run.Finish(), 0);
    EXPECT_TRUE(fs::exists(started));
}

TEST_F(LauncherTest, OutputArrivesOnlyAfterTheProgramEnds) {
    fs::path go = dir / "go";
    Launch run({QEL_PIP_HELPER, "wait", go.string()});
    run.CloseInput();
    EXPECT_FALSE(run.OutputWithin(400)); /* The program has written, but runs on. */
    // Creating the file releases the helper, which looks for it every 10 ms and gives up after
    // 1000 tries, about 10 seconds.
    std::ofstream(go).put('x');
    EXPECT_EQ(run.Finish(), 0);
    EXPECT_EQ(run.out, "x");
}

TEST_F(LauncherTest, NoTemporaryFileMeansExitOne) {
    Launch::Options options;
    // This directory is never created, so no temporary file can be made in it, and the program
    // must not be started.
    options.tmpdir = (dir / "missing").string();
    fs::path started = dir / "started";
    Launch run({QEL_PIP_HELPER, "touch", started.string()}, options);
    run.Write("input"); /* The launcher may have gone already. */
    EXPECT_EQ(run.Finish(), 1);
    EXPECT_FALSE(fs::exists(started));
    EXPECT_EQ(run.err, "");
}

}  // namespace
