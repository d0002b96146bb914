/*
 * The event loop commands from C: what scripts cannot show by themselves.
 * Errors of after scripts reaching bgerror (and a failing bgerror reaching
 * standard error), ids across interpreters, entries of deleted
 * interpreters and at process exit, the blocking form of after, vwait's
 * trace, the cost of waiting and the accuracy of timers, the cost of many
 * pending entries, exit and the engine's finalisation.
 */

#include "eventTestUtil.h"

#include <sys/resource.h>

#include <algorithm>
#include <map>

#include "qelCompile.h"

namespace {

struct BgReport {
    std::string message, errorInfo;
};

/* bgerror written in C: records each report; answers with the code given. */
struct BgErrorProbe {
    std::vector<BgReport> reports;
    int answer = QEL_OK;
};

int BgErrorCmd(Qel_ClientData data, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    auto *probe = static_cast<BgErrorProbe *>(data);
    const char *info = Qel_GetVar(interp, "errorInfo", QEL_GLOBAL_SCOPE);
    probe->reports.push_back({objc > 1 ? Text(objv[1]) : "", info ? info : "<unset>"});
    if (probe->answer == QEL_ERROR) {
        Qel_SetResult(interp, const_cast<char *>("oops in bgerror"), QEL_STATIC);
    }
    return probe->answer;
}

class EventCmdsTest : public LoopInterpTest {
  protected:
    int Eval(const std::string &script) { return Eval(interp, script); }
    static int Eval(Qel_Interp *in, const std::string &script) {
        return Qel_Eval(in, script.c_str());
    }
    void InstallBgError() { Qel_CreateObjCommand(interp, "bgerror", BgErrorCmd, &probe, nullptr); }

    /* The number of an "after#N" id. */
    static long IdNumber(const std::string &id) {
        EXPECT_EQ(id.rfind("after#", 0), 0u) << id;
        return std::stol(id.substr(6));
    }

    /* The traces left on a global variable (0 if it does not exist). */
    int TraceCount(const char *name) {
        Var *array;
        Var *var = QelLookupVar(interp, name, nullptr, QEL_GLOBAL_SCOPE, nullptr, false, false,
                                &array);
        int n = 0;
        for (VarTrace *t = var ? var->traces : nullptr; t != nullptr; t = t->next) ++n;
        return n;
    }

    BgErrorProbe probe;
};

/*
 * Runs the loop for a while, then tells whether nothing at all is left
 * pending: with nothing watched and no timer or idle callback, a wait
 * without limit ends at once.  (Tests using it schedule nothing longer.)
 */
bool RunThenNothingLeft(int ms) {
    static bool up;
    up = false;
    Qel_CreateTimerHandler(ms, [](Qel_ClientData) { up = true; }, nullptr);
    while (!up) {
        Qel_DoOneEvent(0);
    }
    return Qel_DoOneEvent(0) == 0;
}

TEST_F(EventCmdsTest, ScriptErrorsGoToBgErrorWithTheAfterLine) {
    InstallBgError();
    ASSERT_EQ(Eval("after 0 {nosuch arg}; after idle {rename}; after 0 {set ok 1}; "
                   "after idle {error boom {its own info}}; update"),
              QEL_OK)
        << Result();
    EXPECT_EQ(GlobalVar("ok"), "1");
    ASSERT_EQ(probe.reports.size(), 3u);
    EXPECT_EQ(probe.reports[0].message, "invalid command name \"nosuch\"");
    EXPECT_EQ(probe.reports[0].errorInfo,
              "invalid command name \"nosuch\"\n"
              "    while executing\n"
              "\"nosuch arg\"\n"
              "    (\"after\" script)");
    EXPECT_EQ(probe.reports[1].message, "wrong # args: should be \"rename oldName newName\"");
    EXPECT_EQ(probe.reports[1].errorInfo,
              "wrong # args: should be \"rename oldName newName\"\n"
              "    while executing\n"
              "\"rename\"\n"
              "    (\"after\" script)");
    EXPECT_EQ(probe.reports[2].message, "boom");
    EXPECT_EQ(probe.reports[2].errorInfo, "its own info\n    (\"after\" script)");
    /* The caller of after never sees them. */
    EXPECT_EQ(Result(), "");
}

TEST_F(EventCmdsTest, FailingOrMissingBgErrorReportsOnStandardErrorAndTheLoopGoesOn) {
    struct {
        const char *name;
        bool withBgError;
        const char *expected;
    } cases[] = {
        {"bgerror fails", true,
         "bgerror failed to handle background error.\n"
         "    Original error: invalid command name \"nosuch\"\n"
         "    Error in bgerror: oops in bgerror\n"},
        {"no bgerror", false,
         "invalid command name \"nosuch\"\n    while executing\n\"nosuch\"\n"
         "    (\"after\" script)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Qel_DeleteCommand(interp, "bgerror");
        if (c.withBgError) {
            InstallBgError();
            probe.answer = QEL_ERROR;
        }
        testing::internal::CaptureStderr();
        int code = Eval("set later 0; after 0 nosuch; after 10 {set later 1}; vwait later");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, QEL_OK) << Result();
        EXPECT_EQ(err, c.expected);
        EXPECT_EQ(GlobalVar("later"), "1");
    }
}

TEST_F(EventCmdsTest, IdsKeepCountingAcrossInterpreters) {
    Qel_Interp *other = Qel_CreateInterp();
    std::vector<long> ids;
    for (Qel_Interp *in : {interp, other, interp, other}) {
        ASSERT_EQ(Eval(in, "after 1000 x"), QEL_OK);
        ids.push_back(IdNumber(Qel_GetStringResult(in)));
    }
    EXPECT_EQ(ids[1], ids[0] + 1);
    EXPECT_EQ(ids[2], ids[0] + 2);
    EXPECT_EQ(ids[3], ids[0] + 3);
    /* Each interpreter sees only its own. */
    ASSERT_EQ(Eval("after info"), QEL_OK);
    EXPECT_EQ(Result(), "after#" + std::to_string(ids[2]) + " after#" + std::to_string(ids[0]));
    ASSERT_EQ(Eval("after info after#" + std::to_string(ids[1])), QEL_ERROR);
    /* Leading zeros name the same id. */
    ASSERT_EQ(Eval("after info after#00" + std::to_string(ids[0])), QEL_OK) << Result();
    EXPECT_EQ(Result(), "x timer");
    Qel_DeleteInterp(other);
}

/* deleteme: deletes the interpreter it runs in. */
int DeleteMeCmd(Qel_ClientData, Qel_Interp *interp, int, Qel_Obj *const[]) {
    Qel_DeleteInterp(interp);
    return QEL_OK;
}

TEST_F(EventCmdsTest, DeletingAnInterpreterCancelsItsPendingEntries) {
    Qel_Interp *other = Qel_CreateInterp();
    ASSERT_EQ(Eval(other, "after 0 {set x 1}; after idle {set y 1}; after 30 {set z 1}"),
              QEL_OK);
    ASSERT_EQ(Eval("after 0 {set mine 1}"), QEL_OK);
    Qel_DeleteInterp(other);
    ASSERT_EQ(Eval("update"), QEL_OK);
    EXPECT_EQ(GlobalVar("mine"), "1");
    /* Nothing of the deleted interpreter is left in the loop. */
    EXPECT_TRUE(RunThenNothingLeft(60));

    /* An interpreter deleted by one of its own after scripts, with more due in the same pass. */
    other = Qel_CreateInterp();
    Qel_CreateObjCommand(other, "deleteme", DeleteMeCmd, nullptr, nullptr);
    ASSERT_EQ(Eval(other, "after 0 deleteme; after 0 {set y 2}; after idle {set z 3}"), QEL_OK);
    ASSERT_EQ(Eval("after 0 {set mine 2}; update"), QEL_OK);
    EXPECT_EQ(GlobalVar("mine"), "2");
    EXPECT_TRUE(RunThenNothingLeft(30));
}

TEST_F(EventCmdsTest, AfterMsBlocksWithoutServicingEvents) {
    double start = NowMs();
    ASSERT_EQ(Eval("after 0 {set ran 1}; after 60"), QEL_OK);
    EXPECT_GE(NowMs() - start, 60.0);
    EXPECT_EQ(Result(), "");
    EXPECT_EQ(GlobalVar("ran"), "<unset>");
    ASSERT_EQ(Eval("update"), QEL_OK);
    EXPECT_EQ(GlobalVar("ran"), "1");
}

TEST_F(EventCmdsTest, VwaitEndsOnWriteOrUnsetAndRemovesItsTrace) {
    Qel_SetVar(interp, "gone", "1", QEL_GLOBAL_SCOPE);
    Qel_CreateTimerHandler(10, [](Qel_ClientData data) {
        Qel_UnsetVar(static_cast<Qel_Interp *>(data), "gone", QEL_GLOBAL_SCOPE);
    }, interp);
    ASSERT_EQ(Eval("vwait gone"), QEL_OK) << Result();
    EXPECT_EQ(GlobalVar("gone"), "<unset>");

    ASSERT_EQ(Eval("after 10 {set w 1}; vwait w"), QEL_OK) << Result();
    EXPECT_EQ(TraceCount("w"), 0);
    ASSERT_EQ(Eval("vwait never"), QEL_ERROR);
    EXPECT_EQ(TraceCount("never"), 0);
    /* Nested waits on the same variable: each removes its own trace. */
    /* The inner write ends both waits; no timing decides the order. */
    ASSERT_EQ(Eval("after 10 {after 10 {set same 2}; vwait same; set inner $same}; "
                   "vwait same"),
              QEL_OK)
        << Result();
    EXPECT_EQ(GlobalVar("inner"), "2");
    EXPECT_EQ(TraceCount("same"), 0);
}

TEST_F(EventCmdsTest, VwaitEndsWhenItsInterpreterIsDeleted) {
    /* The host holds the interpreter while it evaluates, as a caller must. */
    Qel_Preserve(interp);
    Qel_CreateTimerHandler(10, [](Qel_ClientData data) {
        Qel_DeleteInterp(static_cast<Qel_Interp *>(data));
    }, interp);
    /* (Waiting on, the script of x would not run, and the wait would fail as endless.) */
    EXPECT_EQ(Eval("after 30 {set x 1}; vwait x"), QEL_ERROR);
    EXPECT_EQ(Result(), "attempt to call eval in deleted interpreter");
    Qel_Release(interp); /* frees it, and with it its pending entry */
    interp = nullptr;
    EXPECT_TRUE(RunThenNothingLeft(60));
}

TEST_F(EventCmdsTest, NestedWaitsDoNotOverflowTheStack) {
    /*
     * Each timer schedules the next and waits inside it, until the
     * evaluation depth limit stops the chain; every level then ends with
     * the would-wait-forever error, reported as a background error.
     */
    InstallBgError();
    ASSERT_EQ(Eval("set chain {after 0 $chain; vwait forever}; after 0 $chain"), QEL_OK);
    /* At the deepest levels bgerror itself is too deep to run: those reports go to stderr. */
    testing::internal::CaptureStderr();
    EXPECT_EQ(Eval("vwait forever"), QEL_ERROR);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Result(), "can't wait for variable \"forever\":  would wait forever");
    EXPECT_NE(err.find("too many nested calls to Qel_EvalObj (infinite loop?)"), std::string::npos);
    ASSERT_GT(probe.reports.size(), 900u);
    for (const auto &r : probe.reports) {
        ASSERT_EQ(r.message, "can't wait for variable \"forever\":  would wait forever");
    }
}

/* late ms: records how late the timer of ms milliseconds after the base ran. */
struct Lateness {
    double base = 0;
    std::vector<double> late;
};

int LateCmd(Qel_ClientData data, Qel_Interp *interp, int, Qel_Obj *const objv[]) {
    auto *l = static_cast<Lateness *>(data);
    int ms = 0;
    Qel_GetIntFromObj(interp, objv[1], &ms);
    l->late.push_back(NowMs() - (l->base + ms));
    return QEL_OK;
}

double CpuMs() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    auto ms = [](const struct timeval &tv) { return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

TEST_F(EventCmdsTest, WaitingCostsNoProcessorTimeAndTimersAreOnTime) {
    Lateness l;
    Qel_CreateObjCommand(interp, "late", LateCmd, &l, nullptr);
    double cpuBefore = CpuMs();
    l.base = NowMs();
    ASSERT_EQ(Eval("after 2000 {late 2000; set done 1}; vwait done"), QEL_OK) << Result();
    double cpu = CpuMs() - cpuBefore;
    ASSERT_EQ(l.late.size(), 1u);
    double longLate = l.late[0];
    EXPECT_LT(cpu, 20.0) << "processor time over a 2 s vwait (1% is 20 ms)";
    EXPECT_GE(longLate, -1.0);
    EXPECT_LT(longLate, 50.0);

    constexpr int kShort = 40;
    std::string script;
    for (int i = 1; i <= kShort; ++i) {
        script += "after " + std::to_string(3 * i) + " {late " + std::to_string(3 * i) + "}\n";
    }
    script += "after " + std::to_string(3 * kShort + 5) + " {set fin 1}\nvwait fin";
    l.late.clear();
    l.base = NowMs();
    ASSERT_EQ(Eval(script), QEL_OK) << Result();
    ASSERT_EQ(l.late.size(), static_cast<size_t>(kShort));
    std::vector<double> sorted = l.late;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_GE(sorted.front(), -1.0); /* never early (the clock reads whole microseconds) */
    EXPECT_LT(sorted[kShort / 2], 5.0) << "median lateness in ms";
    EXPECT_LT(sorted.back(), 50.0) << "worst lateness in ms";
    std::printf("vwait 2 s: %.2f ms of processor time (%.3f%%), timer %.3f ms late; "
                "%d short timers: median %.3f ms, worst %.3f ms late\n",
                cpu, cpu / 20.0, longLate, kShort, sorted[kShort / 2], sorted.back());
}

TEST_F(EventCmdsTest, HundredThousandPendingEntriesFromScripts) {
    constexpr int kCount = 100000;
#ifdef QEL_SANITIZE
    constexpr double kLimitMs = 5000; /* the sanitizers slow everything several times */
#else
    constexpr double kLimitMs = 1000;
#endif
    struct Pattern {
        const char *name;
        bool sameScript;
        bool cancelByText;
    } patterns[] = {
        {"one script, cancelled by id", true, false},
        {"distinct scripts, cancelled by id", false, false},
        {"one script, cancelled by its text", true, true},
    };
    for (const auto &p : patterns) {
        SCOPED_TRACE(p.name);
        std::string create;
        create.reserve(kCount * 32);
        for (int i = 0; i < kCount; ++i) {
            create += p.sameScript ? "after 60000 {set never 1}\n"
                                   : "after " + std::to_string(60000 + i % 977) + " {set never " +
                                         std::to_string(i) + "}\n";
        }
        double start = NowMs();
        ASSERT_EQ(Eval(create), QEL_OK) << Result();
        double created = NowMs();

        /* The cancelling script is made from the ids that after info lists. */
        ASSERT_EQ(Eval("after info"), QEL_OK);
        Value ids(Qel_GetObjResult(interp));
        int n;
        Qel_Obj **elements;
        ASSERT_EQ(Qel_ListObjGetElements(interp, ids, &n, &elements), QEL_OK);
        ASSERT_EQ(n, kCount);
        std::string cancel;
        cancel.reserve(kCount * 28);
        for (int i = 0; i < n; ++i) {
            cancel += p.cancelByText ? std::string("after cancel {set never 1}\n")
                                     : "after cancel " + Text(elements[i]) + "\n";
        }
        double listed = NowMs();
        ASSERT_EQ(Eval(cancel), QEL_OK) << Result();
        double end = NowMs();
        double total = (created - start) + (end - listed);
        std::printf("%d entries from scripts, %s: created in %.1f ms, cancelled in %.1f ms\n",
                    kCount, p.name, created - start, end - listed);
        EXPECT_LT(total, kLimitMs);
        ASSERT_EQ(Eval("after info"), QEL_OK);
        EXPECT_EQ(Result(), "");
    }

    /* A loop in a script: time runs the same command a hundred thousand times. */
    {
        double start = NowMs();
        ASSERT_EQ(Eval("time {after 60000 {set never 1}} 100000"), QEL_OK) << Result();
        std::string perCreate = Result();
        ASSERT_EQ(Eval("time {after cancel {set never 1}} 100000"), QEL_OK) << Result();
        std::string perCancel = Result();
        double elapsed = NowMs() - start;
        std::printf("%d entries in a time loop: created and cancelled in %.1f ms "
                    "(after ms script: %s; after cancel: %s)\n",
                    kCount, elapsed, perCreate.c_str(), perCancel.c_str());
        EXPECT_LT(elapsed, kLimitMs);
        ASSERT_EQ(Eval("after info"), QEL_OK);
        EXPECT_EQ(Result(), "");
    }

    /* The same through the command alone, without compiling a script. */
    Value after("after"), ms("60000"), body("set never 1"), cancelWord("cancel");
    std::vector<std::string> idTexts(kCount);
    double start = NowMs();
    for (int i = 0; i < kCount; ++i) {
        Qel_Obj *words[3] = {after, ms, body};
        ASSERT_EQ(QelObjInvoke(interp, 3, words, 0), QEL_OK);
        idTexts[i] = Text(Qel_GetObjResult(interp));
    }
    for (int i = 0; i < kCount; ++i) {
        Value id(idTexts[i].c_str());
        Qel_Obj *words[3] = {after, cancelWord, id};
        ASSERT_EQ(QelObjInvoke(interp, 3, words, 0), QEL_OK);
    }
    double elapsed = NowMs() - start;
    std::printf("%d entries by invoking after: created and cancelled in %.1f ms\n", kCount,
                elapsed);
    EXPECT_LT(elapsed, kLimitMs);
    EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_NOWAIT), 0);
}

TEST_F(EventCmdsTest, DeletingAnInterpreterWithManyPendingEntriesIsCheap) {
#ifdef QEL_SANITIZE
    constexpr double kLimitMs = 2500;
#else
    constexpr double kLimitMs = 500;
#endif
    constexpr int kEach = 50000;
    Qel_Interp *other = Qel_CreateInterp();
    std::string create;
    for (int i = 0; i < kEach; ++i) {
        create += "after idle {set y 1}\nafter 100 {set x 1}\n";
    }
    ASSERT_EQ(Eval(other, create), QEL_OK);
    ASSERT_EQ(Eval("after idle {set mine 1}"), QEL_OK);
    double start = NowMs();
    Qel_DeleteInterp(other);
    double elapsed = NowMs() - start;
    std::printf("deleting an interpreter with %d idle and %d timer entries: %.1f ms\n", kEach,
                kEach, elapsed);
    EXPECT_LT(elapsed, kLimitMs);
    EXPECT_TRUE(RunThenNothingLeft(150));
    EXPECT_EQ(GlobalVar("mine"), "1");
}

TEST_F(EventCmdsTest, CommandKeepsItsListAndItsStringForm) {
    const char *words[] = {"after", "1000", "x"};
    ASSERT_EQ(QelInvoke(interp, 3, words, 0), QEL_OK) << Result();
    std::string id = Result();
    Qel_CmdInfo info;
    ASSERT_TRUE(Qel_GetCommandInfo(interp, "after", &info));
    EXPECT_NE(info.objClientData, nullptr);
    EXPECT_EQ(info.objClientData, Qel_GetAssocData(interp, "qelAfter", nullptr));
    /* The string form goes on working after the list has been attached. */
    const char *info2[] = {"after", "info", id.c_str()};
    ASSERT_EQ(QelInvoke(interp, 3, info2, 0), QEL_OK) << Result();
    EXPECT_EQ(Result(), "x timer");
    const char *cancel[] = {"after", "cancel", id.c_str()};
    ASSERT_EQ(QelInvoke(interp, 3, cancel, 0), QEL_OK);
    ASSERT_EQ(Eval("after info"), QEL_OK);
    EXPECT_EQ(Result(), "");
}

TEST_F(EventCmdsTest, FinalizeDropsPendingEntriesAndTheirStaleTokens) {
    Qel_Finalize(); /* a fresh timer service: tokens start again at 1 */
    ASSERT_EQ(Eval("after 60000 {set x 1}; after idle {set y 1}"), QEL_OK);
    Qel_Finalize();
    ASSERT_EQ(Eval("after info"), QEL_OK);
    EXPECT_EQ(Result(), "");
    /* This timer gets the token the entry had; deleting the interpreter must not touch it. */
    static int fired;
    fired = 0;
    Qel_CreateTimerHandler(0, [](Qel_ClientData) { ++fired; }, nullptr);
    DeleteNow();
    Qel_Sleep(2);
    EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_NOWAIT), 1);
    EXPECT_EQ(fired, 1);
}

TEST_F(EventCmdsTest, FinalizeForgetsTheEnginesSetUp) {
    static const AuxDataType testAux = {"TestAuxForFinalize", nullptr, nullptr};
    QelRegisterAuxDataType(&testAux);
    ASSERT_EQ(QelGetAuxDataType("TestAuxForFinalize"), &testAux);
    Qel_Finalize();
    EXPECT_EQ(QelGetAuxDataType("TestAuxForFinalize"), nullptr);
    EXPECT_EQ(QelGetAuxDataType("ForeachInfo"), &qelForeachInfoType);
    /* Interpreters made afterwards set the engine up again. */
    Qel_Interp *fresh = Qel_CreateInterp();
    EXPECT_EQ(Eval(fresh, "set qel_traceExec"), QEL_OK) << Qel_GetStringResult(fresh);
    EXPECT_EQ(std::string(Qel_GetStringResult(fresh)), "0");
    Qel_DeleteInterp(fresh);
}

TEST_F(EventCmdsTest, ExitArgumentsAndSafeInterpreters) {
    EXPECT_EQ(Eval("exit 1 2"), QEL_ERROR);
    EXPECT_EQ(Result(), "wrong # args: should be \"exit ?returnCode?\"");
    EXPECT_EQ(Eval("exit foo"), QEL_ERROR);
    EXPECT_EQ(Result(), "expected integer but got \"foo\"");
    Qel_Interp *safe = Qel_CreateInterp();
    QelHideUnsafeCommands(safe);
    EXPECT_EQ(Eval(safe, "exit"), QEL_ERROR);
    EXPECT_EQ(std::string(Qel_GetStringResult(safe)), "invalid command name \"exit\"");
    Qel_DeleteInterp(safe);
}

void ExitWith(const char *script) {
    Qel_Interp *interp = Qel_CreateInterp();
    Qel_CreateExitHandler([](Qel_ClientData) { fputs("first", stderr); }, nullptr);
    Qel_CreateExitHandler([](Qel_ClientData) {
        fputs("second ", stderr);
        Qel_CreateExitHandler([](Qel_ClientData) { fputs("created-meanwhile ", stderr); },
                              nullptr);
    }, nullptr);
    Qel_Eval(interp, script);
    fputs("exit returned", stderr);
}

TEST(EventCmdsDeathTest, ExitRunsTheHandlersMostRecentFirstAndEndsWithTheStatus) {
    struct {
        const char *script;
        int status;
    } cases[] = {{"exit", 0}, {"exit 3", 3}, {"after 0 {exit 7}; vwait forever", 7}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EXIT(ExitWith(c.script), ::testing::ExitedWithCode(c.status),
                    "^second created-meanwhile first$");
    }
}

}  // namespace
