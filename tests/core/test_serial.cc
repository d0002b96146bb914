/*
 * Serial ports on a real pseudo-terminal pair made by socat: a terminal
 * opened by name is a "com" channel in raw mode; bytes written on one end
 * arrive unchanged on the other; -mode is set and read back in its
 * "baud,parity,data,stop" form, and a setting the device refuses (a
 * pseudo-terminal has 8 data bits and no parity) is an error that leaves
 * the line as it was.
 */

#include "chanTestUtil.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace {

class SerialTest : public LoopInterpTest {
  protected:
    void SetUp() override {
        LoopInterpTest::SetUp();
        a = dir / "ttyA";
        b = dir / "ttyB";
        std::string left = "pty,raw,echo=0,link=" + a;
        std::string right = "pty,raw,echo=0,link=" + b;
        const char *argv[] = {"socat", left.c_str(), right.c_str(), nullptr};
        if (posix_spawnp(&socat, "socat", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
            socat = 0;
            GTEST_SKIP() << "socat is not installed";
        }
        for (int i = 0; i < 400 && (access(a.c_str(), F_OK) != 0 || access(b.c_str(), F_OK) != 0); ++i) {
            usleep(5000);
        }
        ASSERT_EQ(access(a.c_str(), F_OK), 0);
        ASSERT_EQ(access(b.c_str(), F_OK), 0);
        Qel_SetVar(interp, "pa", a.c_str(), 0);
        Qel_SetVar(interp, "pb", b.c_str(), 0);
    }
    void TearDown() override {
        LoopInterpTest::TearDown();
        if (socat > 0) {
            kill(socat, SIGTERM);
            waitpid(socat, nullptr, 0);
        }
    }
    std::string Run(const std::string &script) { return Eval(interp, script); }

    TempDir dir;
    std::string a, b;
    pid_t socat = 0;
};

TEST_F(SerialTest, BytesCrossThePairUnchanged) {
    ASSERT_EQ(Run("set a [open $pa r+]; set b [open $pb r+]; fconfigure $a -buffering line"), "");
    Qel_Channel chan = Qel_GetChannel(interp, GlobalVar("a").c_str(), nullptr);
    ASSERT_NE(chan, nullptr);
    EXPECT_STREQ(Qel_GetChannelType(chan)->typeName, "com");
    EXPECT_EQ(Run("puts $a {hello, port}; gets $b"), "hello, port");
    /* Raw mode: a carriage return and control characters are data. */
    EXPECT_EQ(Run("fconfigure $a -translation binary; fconfigure $b -translation binary; "
                  "puts -nonewline $b \"x\\r\\n\\x03y\"; flush $b; read $a 5"),
              "x\r\n\x03y");
    /* Nothing waiting: a non-blocking read answers at once. */
    EXPECT_EQ(Run("fconfigure $a -blocking 0; set x [read $a]; fblocked $a"), "1");
    EXPECT_EQ(GlobalVar("x"), "");
    EXPECT_EQ(Run("fconfigure $a -blocking 1; close $a; close $b"), "");
}

TEST_F(SerialTest, ModeIsSetAndReadBack) {
    ASSERT_EQ(Run("set a [open $pa r+]").substr(0, 4), "file");
    EXPECT_EQ(Run("fconfigure $a -mode 19200,n,8,2; fconfigure $a -mode"), "19200,n,8,2");
    EXPECT_EQ(Run("fconfigure $a -mo 115200,N,8,1; fconfigure $a -m"), "115200,n,8,1");
    std::string all = Run("fconfigure $a");
    EXPECT_EQ(all.substr(all.size() - 18), "-mode 115200,n,8,1") << all;
    const char *bad = "error: bad value for -mode: should be baud,parity,data,stop";
    for (const char *value : {"9600,x,8,1", "9600,n,9,1", "9600,n,8,3", "9601,n,8,1", "9600,n,8",
                              "9600,n,8,1.5", "fast", ""}) {
        EXPECT_EQ(Run(std::string("fconfigure $a -mode {") + value + "}"), bad) << value;
    }
    /* A pseudo-terminal keeps 8 data bits and no parity: those settings are refused. */
    for (const char *value : {"9600,m,8,1", "9600,s,8,1", "9600,e,8,1", "9600,n,7,1"}) {
        EXPECT_EQ(Run(std::string("fconfigure $a -mode ") + value), bad) << value;
        EXPECT_EQ(Run("fconfigure $a -mode"), "115200,n,8,1") << value; /* unchanged */
    }
    EXPECT_EQ(Run("fconfigure $a -foo"),
              "error: bad option \"-foo\": should be one of -blocking, -buffering, -buffersize, "
              "-eofchar, -inputCode, -outputCode, -translation, or -mode");
    EXPECT_EQ(Run("fconfigure $a -foo 1"),
              "error: bad option \"-foo\": should be one of -blocking, -buffering, -buffersize, "
              "-eofchar, -inputCode, -outputCode, -translation, or -mode");
    /* Files have no -mode. */
    EXPECT_EQ(Run("set f [open $pa.txt w]; fconfigure $f -mode 9600,n,8,1"),
              "error: bad option \"-mode\": should be one of -blocking, -buffering, -buffersize, "
              "-eofchar, -inputCode, -outputCode, or -translation");
    Run("close $f; close $a");
}

/* Readable events come from the notifier's polling of the terminal. */
TEST_F(SerialTest, ReadableEventsOnATerminal) {
    ASSERT_EQ(Run("set a [open $pa r+]; set b [open $pb r+]; fconfigure $b -blocking 0; "
                  "fileevent $b readable {set got [gets $b]}"),
              "");
    Run("puts $a ping; flush $a");
    for (int i = 0; i < 2000 && GlobalVar("got") == "<unset>"; ++i) {
        Qel_DoOneEvent(QEL_EVENTS_ALL | QEL_EVENTS_NOWAIT);
        usleep(500);
    }
    EXPECT_EQ(GlobalVar("got"), "ping");
    Run("close $a; close $b");
}

}  // namespace
