/*
 * Background errors: queued per interpreter, reported in order by one
 * idle callback through bgerror with errorInfo and errorCode restored,
 * break from bgerror, reports on standard error, safe interpreters and
 * interpreters deleted with errors pending.
 */

#include "eventTestUtil.h"

namespace {

// Raises background errors and checks how they are reported. Raise fills in an interpreter's
// result, errorCode and errorInfo and calls Qel_BackgroundError, which only queues the error. A
// later Qel_DoOneEvent(QEL_EVENTS_IDLE) reports the queue through the bgerror command. Where a
// test installs BgErrorCmd, each call is stored as a Report and answered as its BgErrorProbe says;
// other tests look at captured standard error instead.
struct Report {
    std::string message, errorInfo, errorCode;
    int words;
};

/* A bgerror written in C: records what it sees and answers as told. */
struct BgErrorProbe {
    std::vector<Report> reports;
    std::vector<int> answers;     /* completion code for each call; QEL_OK past the end */
    std::string raiseInside;      /* raise this background error during the first call */
    bool deleteInterp = false;    /* delete the interpreter during the first call */
};

// Reads errorInfo and errorCode from the global variables during the call, since they are restored
// for each report and may change afterwards.
int BgErrorCmd(Qel_ClientData data, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    auto *probe = static_cast<BgErrorProbe *>(data);
    auto var = [&](const char *name) {
        const char *v = Qel_GetVar(interp, name, QEL_GLOBAL_SCOPE);
        return std::string(v ? v : "<unset>");
    };
    probe->reports.push_back({objc > 1 ? Text(objv[1]) : "", var("errorInfo"), var("errorCode"),
                              objc});
    // The index of this call, counting from 0, because its report has already been added. It
    // selects the entry in answers and limits the two special actions to the first call.
    size_t call = probe->reports.size() - 1;
    if (call == 0 && !probe->raiseInside.empty()) {
        Qel_SetResult(interp, const_cast<char *>(probe->raiseInside.c_str()), QEL_VOLATILE);
        Qel_BackgroundError(interp);
    }
    // The interpreter must not be used after this. The test that sets deleteInterp leaves answers
    // empty, so the code is QEL_OK and no result is set below.
    if (call == 0 && probe->deleteInterp) {
        Qel_DeleteInterp(interp);
    }
    int code = call < probe->answers.size() ? probe->answers[call] : QEL_OK;
    if (code == QEL_ERROR) {
        Qel_SetResult(interp, const_cast<char *>("oops in bgerror"), QEL_STATIC);
    }
    return code;
}

class BgErrorTest : public LoopInterpTest {
  protected:
    // The command keeps a pointer to the fixture's probe. That holds because TearDown deletes the
    // interpreter before the fixture's members are destroyed.
    void InstallBgError() {
        Qel_CreateObjCommand(interp, "bgerror", BgErrorCmd, &probe, nullptr);
    }

    /* Raises one background error as a script run from the loop would. */
    void Raise(Qel_Interp *in, const char *message, const char *context, const char *code) {
        // The message has to be in the result before Qel_AddErrorInfo, because errorInfo starts
        // with it: "first failure" plus the context line. Qel_BackgroundError comes last, as it
        // saves this state and resets the result.
        Qel_SetResult(in, const_cast<char *>(message), QEL_VOLATILE);
        Qel_SetErrorCode(in, code, static_cast<char *>(nullptr));
        Qel_AddErrorInfo(in, context);
        Qel_BackgroundError(in);
    }
    void Raise(const char *message, const char *context, const char *code) {
        Raise(interp, message, context, code);
    }

    BgErrorProbe probe;
};

TEST_F(BgErrorTest, ErrorsAreReportedInOrderByOneIdlePassWithTheirOwnInfo) {
    InstallBgError();
    Raise("first failure", "\n    (first context)", "ONE");
    EXPECT_EQ(Result(), ""); /* the result is reset */
    Raise("second {failure} with \"quotes\"", "\n    (second context)", "TWO");
    // Overwriting both variables between raising and reporting shows that every queued error
    // carries its own copies.
    Qel_SetVar(interp, "errorInfo", "clobbered", QEL_GLOBAL_SCOPE);
    Qel_SetVar(interp, "errorCode", "clobbered", QEL_GLOBAL_SCOPE);

    EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_IDLE), 1);
    ASSERT_EQ(probe.reports.size(), 2u);
    EXPECT_EQ(probe.reports[0].message, "first failure");
    EXPECT_EQ(probe.reports[0].errorInfo, "first failure\n    (first context)");
    EXPECT_EQ(probe.reports[0].errorCode, "ONE");
    EXPECT_EQ(probe.reports[1].message, "second {failure} with \"quotes\"");
    // The command name and the message: braces, quotes and spaces in the message must not split it
    // into more words.
    EXPECT_EQ(probe.reports[1].words, 2);
    EXPECT_EQ(probe.reports[1].errorInfo,
              "second {failure} with \"quotes\"\n    (second context)");
    EXPECT_EQ(probe.reports[1].errorCode, "TWO");
    EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_IDLE), 0); /* nothing left */
}

TEST_F(BgErrorTest, BreakDropsTheErrorsAlreadyQueuedOnly) {
    InstallBgError();
    probe.answers = {QEL_BREAK};
    probe.raiseInside = "raised by bgerror";
    Raise("one", "", "E");
    Raise("two", "", "E");
    // The first call queues a third error and then answers break, which drops that one together
    // with "two". Only "one" is reported.
    EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_IDLE), 1);
    ASSERT_EQ(probe.reports.size(), 1u);
    EXPECT_EQ(probe.reports[0].message, "one");
    /* Errors raised after the pass are reported again. */
    Raise("three", "", "E");
    // This is call 1, past the end of answers, so it gets QEL_OK, and raiseInside no longer
    // applies.
    EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_IDLE), 1);
    ASSERT_EQ(probe.reports.size(), 2u);
    EXPECT_EQ(probe.reports[1].message, "three");
}

TEST_F(BgErrorTest, ErrorRaisedByBgErrorIsReportedInTheSamePass) {
    InstallBgError();
    probe.raiseInside = "raised by bgerror";
    Raise("one", "", "E");
    Raise("two", "", "E");
    EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_IDLE), 1);
    // The new error joins the end of the queue while the pass is running, so it comes after "two"
    // but needs no second idle call.
    ASSERT_EQ(probe.reports.size(), 3u);
    EXPECT_EQ(probe.reports[1].message, "two");
    EXPECT_EQ(probe.reports[2].message, "raised by bgerror");
}

TEST_F(BgErrorTest, ReportsOnStandardError) {
    struct {
        const char *name;
        bool withBgError;
        const char *expected;
    } cases[] = {
        {"no bgerror: the error information", false,
         "lost error\n    (while testing)\n"},
        {"bgerror fails", true,
         "bgerror failed to handle background error.\n"
         "    Original error: lost error\n"
         "    Error in bgerror: oops in bgerror\n"},
    };
    // Both cases share one interpreter, so the order matters: once installed, bgerror stays. The
    // first case never reaches the probe, which makes the second case's call number 0 and matches
    // it with the single answer.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.withBgError) {
            InstallBgError();
            probe.answers = {QEL_ERROR};
        }
        Raise("lost error", "\n    (while testing)", "E");
        testing::internal::CaptureStderr();
        EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_IDLE), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
    }
}

TEST_F(BgErrorTest, SafeInterpreterUsesItsHiddenBgErrorAndWritesNothing) {
    for (bool hidden : {true, false}) {
        SCOPED_TRACE(hidden);
        Qel_Interp *safe = Qel_CreateInterp();
        // Sets the flag directly, so the interpreter counts as safe while still being created like
        // an ordinary one.
        AsInterp(safe)->statusFlags |= SAFE_INTERP;
        BgErrorProbe hiddenProbe;
        if (hidden) {
            Qel_CreateObjCommand(safe, "bgerror", BgErrorCmd, &hiddenProbe, nullptr);
            // Hiding takes the command out of the visible ones, so a report in the probe can only
            // have come through the hidden command.
            ASSERT_EQ(Qel_HideCommand(safe, "bgerror", "bgerror"), QEL_OK);
        }
        Raise(safe, "in the sandbox", "", "E");
        testing::internal::CaptureStderr();
        EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_IDLE), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // Without a hidden bgerror the error is dropped silently, where an ordinary interpreter
        // would print its error information. The idle callback still ran, hence the 1 above.
        ASSERT_EQ(hiddenProbe.reports.size(), hidden ? 1u : 0u);
        if (hidden) {
            EXPECT_EQ(hiddenProbe.reports[0].message, "in the sandbox");
        }
        Qel_DeleteInterp(safe);
    }
}

TEST_F(BgErrorTest, DeletingTheInterpreterDropsItsPendingErrors) {
    Qel_Interp *other = Qel_CreateInterp();
    Raise(other, "never reported", "", "E");
    Raise(other, "nor this", "", "E");
    // Both errors are still queued here, as no idle pass has run since they were raised.
    Qel_DeleteInterp(other);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_IDLE), 0); /* the idle callback went too */
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(BgErrorTest, BgErrorThatDeletesItsInterpreter) {
    Qel_Interp *other = Qel_CreateInterp();
    BgErrorProbe p;
    p.deleteInterp = true;
    // No Qel_DeleteInterp follows in this test, because the command itself deletes the interpreter
    // during its first call.
    Qel_CreateObjCommand(other, "bgerror", BgErrorCmd, &p, nullptr);
    Raise(other, "one", "", "E");
    Raise(other, "two", "", "E");
    testing::internal::CaptureStderr();
    EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_IDLE), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // "two" was queued when the interpreter went away, so the pass has to stop after the first
    // call instead of going on to it.
    ASSERT_EQ(p.reports.size(), 1u);
    EXPECT_EQ(p.reports[0].message, "one");
    EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_IDLE), 0);
}

}  // namespace
