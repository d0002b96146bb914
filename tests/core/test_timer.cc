/*
 * Timers and idle callbacks: firing order, the token rule, callbacks that
 * change the timer list while it is walked, idle generations and how they
 * interleave with zero-delay timers, cost of waiting, accuracy, and the
 * cost of many pending timers.
 */

#include "eventTestUtil.h"

#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <random>

namespace {

using TimerTest = LoopTest;

void LogProc(Qel_ClientData data) { EventLog().push_back(static_cast<const char *>(data)); }

/* Runs the loop until the log holds n words (or a safety limit passes). */
void RunUntil(size_t n, double limitMs = 5000) {
    double start = NowMs();
    while (EventLog().size() < n && NowMs() - start < limitMs) {
        Qel_DoOneEvent(0);
    }
}

TEST_F(TimerTest, FireInTimeOrderWithTiesInCreationOrder) {
    struct {
        int ms;
        const char *name;
    } timers[] = {{30, "d30"}, {10, "a10"}, {20, "c20"}, {10, "b10"}, {0, "z0"}, {-5, "n-5"}};
    EventLog().clear();
    for (auto &t : timers) {
        Qel_CreateTimerHandler(t.ms, LogProc, const_cast<char *>(t.name));
    }
    RunUntil(6);
    EXPECT_EQ(Joined(EventLog()), "n-5 z0 a10 b10 c20 d30");
}

TEST_F(TimerTest, ManyEqualDelaysKeepCreationOrder) {
    /* Hundreds of timers created within the same microseconds: ties everywhere. */
    constexpr int kCount = 600;
    static std::vector<int> fired;
    fired.clear();
    std::mt19937 rng(7);
    std::vector<int> delay(kCount);
    for (int i = 0; i < kCount; ++i) {
        /* 0, 100 or 200 ms: far enough apart that creating all of them,
         * even on a busy machine, takes less than one step. */
        delay[i] = static_cast<int>(rng() % 3) * 100;
        Qel_CreateTimerHandler(delay[i], [](Qel_ClientData d) {
            fired.push_back(static_cast<int>(reinterpret_cast<intptr_t>(d)));
        }, reinterpret_cast<Qel_ClientData>(static_cast<intptr_t>(i)));
    }
    std::vector<int> expected(kCount);
    for (int i = 0; i < kCount; ++i) expected[i] = i;
    std::stable_sort(expected.begin(), expected.end(),
                     [&](int a, int b) { return delay[a] < delay[b]; });
    double start = NowMs();
    while (fired.size() < kCount && NowMs() - start < 5000) {
        Qel_DoOneEvent(0);
    }
    EXPECT_EQ(fired, expected);
}

TEST_F(TimerTest, TimerCreatedByATimerNeverRunsInTheSamePass) {
    EventLog().clear();
    Qel_CreateTimerHandler(0, [](Qel_ClientData) {
        EventLog().push_back("first");
        Qel_CreateTimerHandler(0, LogProc, const_cast<char *>("rearmed"));
    }, nullptr);
    Qel_CreateTimerHandler(0, LogProc, const_cast<char *>("second"));
    Qel_Sleep(2);
    EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_TIMER), 1);
    EXPECT_EQ(Joined(EventLog()), "first second");
    EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_TIMER), 1);
    EXPECT_EQ(Joined(EventLog()), "first second rearmed");
}

/*
 * Callbacks that delete or create timers while due timers are being run.
 * Timers a, b and c are due together; l is due much later.  Each case
 * gives the actions of a and b and what runs in this pass and the next.
 */
struct WalkCase {
    const char *name;
    const char *actionsOfA; /* words: "del:X" deletes timer X, "new" creates n with 0 ms */
    const char *actionsOfB;
    const char *thisPass;
    const char *nextPass;
};

std::map<std::string, Qel_TimerToken> walkTokens;

void WalkProc(Qel_ClientData data) {
    auto *walk = static_cast<std::pair<std::string, std::string> *>(data);
    EventLog().push_back(walk->first);
    std::string actions = walk->second;
    size_t pos = 0;
    while (pos < actions.size()) {
        size_t end = actions.find(' ', pos);
        if (end == std::string::npos) end = actions.size();
        std::string word = actions.substr(pos, end - pos);
        pos = end + 1;
        if (word.rfind("del:", 0) == 0) {
            Qel_DeleteTimerHandler(walkTokens[word.substr(4)]);
        } else if (word == "new") {
            Qel_CreateTimerHandler(0, LogProc, const_cast<char *>("n"));
        }
    }
}

TEST_F(TimerTest, CallbacksThatChangeTheListWhileItIsWalked) {
    const WalkCase cases[] = {
        {"plain", "", "", "a b c", ""},
        {"a deletes b", "del:b", "", "a c", ""},
        {"a deletes itself", "del:a", "", "a b c", ""},
        {"b deletes a, which ran", "", "del:a", "a b c", ""},
        {"a deletes c, b deletes l", "del:c", "del:l", "a b", ""},
        {"a creates a zero timer", "new", "", "a b c", "n"},
        {"a creates, b deletes c", "new", "del:c", "a b", "n"},
        {"a deletes a token that never existed", "del:none", "", "a b c", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::pair<std::string, std::string> a{"a", c.actionsOfA}, b{"b", c.actionsOfB},
            cc{"c", ""}, l{"l", ""};
        walkTokens.clear();
        walkTokens["none"] = reinterpret_cast<Qel_TimerToken>(static_cast<intptr_t>(-42));
        walkTokens["a"] = Qel_CreateTimerHandler(0, WalkProc, &a);
        walkTokens["b"] = Qel_CreateTimerHandler(0, WalkProc, &b);
        walkTokens["c"] = Qel_CreateTimerHandler(0, WalkProc, &cc);
        walkTokens["l"] = Qel_CreateTimerHandler(60000, WalkProc, &l);
        Qel_Sleep(2);
        EventLog().clear();
        EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_TIMER | QEL_EVENTS_NOWAIT), 1);
        EXPECT_EQ(Joined(EventLog()), c.thisPass);
        EventLog().clear();
        Qel_Sleep(2);
        Qel_DoOneEvent(QEL_EVENTS_TIMER | QEL_EVENTS_NOWAIT);
        EXPECT_EQ(Joined(EventLog()), c.nextPass);
        for (auto &[name, token] : walkTokens) {
            Qel_DeleteTimerHandler(token);
        }
    }
}

TEST_F(TimerTest, TimerEventStaysQueuedWhileTimersAreNotServiced) {
    /*
     * This source is created before the timers' own, so its check runs
     * after theirs has queued the timer event: servicing file events only
     * leaves that event queued, and the loop then services it.
     */
    static int fileOnlyResult;
    static size_t logSizeThen;
    fileOnlyResult = -1;
    auto check = [](Qel_ClientData, int) {
        if (fileOnlyResult == -1) {
            fileOnlyResult = Qel_ServiceEvent(QEL_EVENTS_FILE);
            logSizeThen = EventLog().size();
        }
    };
    Qel_CreateEventSource(nullptr, check, nullptr);
    EventLog().clear();
    Qel_CreateTimerHandler(0, LogProc, const_cast<char *>("t"));
    Qel_Sleep(2);
    EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_ALL | QEL_EVENTS_NOWAIT), 1);
    EXPECT_EQ(fileOnlyResult, 0);
    EXPECT_EQ(logSizeThen, 0u);
    EXPECT_EQ(Joined(EventLog()), "t");
    Qel_DeleteEventSource(nullptr, check, nullptr);
}

TEST_F(TimerTest, IdleCallbackAddedDuringAPassRunsOnTheNextWithoutBlocking) {
    /* A never-ready watched pipe: a wait with no time limit would block. */
    Pipe p;
    QelpWatchFd(p.r(), QELP_READABLE, [](Qel_ClientData, int) {}, nullptr);
    static bool timedOut;
    timedOut = false;
    Qel_TimerToken guard = Qel_CreateTimerHandler(3000, [](Qel_ClientData) { timedOut = true; },
                                                  nullptr);
    EventLog().clear();
    Qel_DoWhenIdle([](Qel_ClientData) {
        EventLog().push_back("first");
        Qel_DoWhenIdle(LogProc, const_cast<char *>("second"));
    }, nullptr);
    EXPECT_EQ(Qel_DoOneEvent(0), 1);
    EXPECT_EQ(Joined(EventLog()), "first");
    double start = NowMs();
    EXPECT_EQ(Qel_DoOneEvent(0), 1);
    EXPECT_LT(NowMs() - start, 1000.0);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(Joined(EventLog()), "first second");
    Qel_DeleteTimerHandler(guard);
}

TEST_F(TimerTest, ZeroDelayTimersAndIdleCallbacksInterleave) {
    /*
     * A timer that re-arms itself three times with 0 ms and an idle
     * callback: each pass services the due timer first; the idle callback
     * runs once no timer is due.  An idle callback that creates a 0 ms
     * timer and another idle callback sees the timer run in between.
     */
    static int rearms;
    rearms = 0;
    EventLog().clear();
    Qel_TimerProc *rearm = [](Qel_ClientData self) {
        EventLog().push_back("t" + std::to_string(rearms));
        if (++rearms <= 3) {
            Qel_CreateTimerHandler(0, reinterpret_cast<Qel_TimerProc *>(self), self);
        }
    };
    Qel_CreateTimerHandler(0, rearm, reinterpret_cast<Qel_ClientData>(rearm));
    Qel_DoWhenIdle([](Qel_ClientData) {
        EventLog().push_back("i1");
        Qel_CreateTimerHandler(0, LogProc, const_cast<char *>("t-from-idle"));
        Qel_DoWhenIdle(LogProc, const_cast<char *>("i2"));
    }, nullptr);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(Qel_DoOneEvent(0), 1);
    }
    EXPECT_EQ(Joined(EventLog()), "t0 t1 t2 t3 i1 t-from-idle i2");
    EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_NOWAIT), 0);
}

TEST_F(TimerTest, IdleOnlyPassesRunWhatExistedAtTheStart) {
    EventLog().clear();
    Qel_DoWhenIdle([](Qel_ClientData) {
        EventLog().push_back("a");
        Qel_DoWhenIdle(LogProc, const_cast<char *>("c"));
    }, nullptr);
    Qel_DoWhenIdle(LogProc, const_cast<char *>("b"));
    EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_IDLE), 1);
    EXPECT_EQ(Joined(EventLog()), "a b");
    EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_IDLE), 1);
    EXPECT_EQ(Joined(EventLog()), "a b c");
    EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_IDLE), 0);
}

TEST_F(TimerTest, CancelIdleCallRemovesEveryMatchAndKeepsTheTail) {
    char a[] = "a", b[] = "b", c[] = "c";
    Qel_DoWhenIdle(LogProc, a);
    Qel_DoWhenIdle(LogProc, a);
    Qel_DoWhenIdle(LogProc, b);
    Qel_DoWhenIdle(LogProc, a);
    Qel_CancelIdleCall(LogProc, a);
    Qel_DoWhenIdle(LogProc, c);
    EventLog().clear();
    EXPECT_EQ(QelServiceIdle(), 1);
    EXPECT_EQ(Joined(EventLog()), "b c");
    Qel_DoWhenIdle(LogProc, a);
    Qel_CancelIdleCall(LogProc, a); /* the only entry: the list and its tail empty */
    Qel_DoWhenIdle(LogProc, c);
    EventLog().clear();
    EXPECT_EQ(QelServiceIdle(), 1);
    EXPECT_EQ(Joined(EventLog()), "c");
    EXPECT_EQ(QelServiceIdle(), 0);
}

TEST_F(TimerTest, WaitingCostsNoProcessorTimeAndTimersAreOnTime) {
    /* One timer 2 s away; then a series of short ones to measure lateness. */
    static double due, firedAt;
    firedAt = 0;
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    due = NowMs() + 2000;
    Qel_CreateTimerHandler(2000, [](Qel_ClientData) { firedAt = NowMs(); }, nullptr);
    while (firedAt == 0) {
        ASSERT_EQ(Qel_DoOneEvent(0), 1);
    }
    getrusage(RUSAGE_SELF, &after);
    auto ms = [](const struct timeval &tv) { return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0; };
    double cpu = ms(after.ru_utime) - ms(before.ru_utime) + ms(after.ru_stime) - ms(before.ru_stime);
    EXPECT_LT(cpu, 20.0) << "processor time while waiting 2 s";
    EXPECT_GE(firedAt, due - 1.0);
    EXPECT_LT(firedAt - due, 50.0);

    constexpr int kShort = 20;
    static std::vector<double> late;
    late.clear();
    for (int i = 1; i <= kShort; ++i) {
        auto *when = new double(NowMs() + 5.0 * i);
        Qel_CreateTimerHandler(5 * i, [](Qel_ClientData d) {
            auto *w = static_cast<double *>(d);
            late.push_back(NowMs() - *w);
            delete w;
        }, when);
    }
    while (late.size() < kShort) {
        ASSERT_EQ(Qel_DoOneEvent(0), 1);
    }
    std::vector<double> sorted = late;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_GE(sorted.front(), -1.0); /* never early (the clock reads whole microseconds) */
    EXPECT_LT(sorted[kShort / 2], 5.0) << "median lateness in ms";
    EXPECT_LT(sorted.back(), 50.0) << "worst lateness in ms";
    std::printf("2 s wait: %.2f ms of processor time, %.3f ms late; "
                "short timers: median %.3f ms, worst %.3f ms late\n",
                cpu, firedAt - due, sorted[kShort / 2], sorted.back());
}

TEST_F(TimerTest, HundredThousandPendingTimersAreCheapToCreateAndDelete) {
    constexpr int kCount = 100000;
#ifdef QEL_SANITIZE
    /* The instrumented build runs several times slower, and the suite
     * shares the machine with other jobs. */
    constexpr double kTimeLimitMs = 5000.0;
#else
    constexpr double kTimeLimitMs = 1000.0;
#endif
    std::vector<Qel_TimerToken> tokens(kCount);
    auto never = [](Qel_ClientData) { ADD_FAILURE() << "a deleted timer ran"; };
    struct Pattern {
        const char *name;
        bool randomDelays;
        int deleteOrder; /* 0 creation, 1 reverse, 2 random */
    } patterns[] = {
        {"same delay, deleted in creation order", false, 0},
        {"same delay, deleted newest first", false, 1},
        {"random delays, deleted at random", true, 2},
    };
    std::mt19937 rng(11);
    for (const auto &p : patterns) {
        double start = NowMs();
        for (int i = 0; i < kCount; ++i) {
            int ms = p.randomDelays ? 60000 + static_cast<int>(rng() % 600000) : 60000;
            tokens[i] = Qel_CreateTimerHandler(ms, never, nullptr);
        }
        std::vector<int> order(kCount);
        for (int i = 0; i < kCount; ++i) order[i] = i;
        if (p.deleteOrder == 1) std::reverse(order.begin(), order.end());
        if (p.deleteOrder == 2) std::shuffle(order.begin(), order.end(), rng);
        for (int i : order) {
            Qel_DeleteTimerHandler(tokens[i]);
        }
        double elapsed = NowMs() - start;
        std::printf("%d timers, %s: %.1f ms\n", kCount, p.name, elapsed);
        EXPECT_LT(elapsed, kTimeLimitMs) << p.name;
    }
    EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_NOWAIT), 0);
}

TEST_F(TimerTest, PendingTimersAndIdleCallbacksEndWithFinalize) {
    static int runs;
    runs = 0;
    Qel_TimerToken t = Qel_CreateTimerHandler(0, [](Qel_ClientData) { ++runs; }, nullptr);
    Qel_DoWhenIdle([](Qel_ClientData) { ++runs; }, nullptr);
    Qel_Finalize();
    Qel_DeleteTimerHandler(t); /* after exit: no effect */
    Qel_Sleep(2);
    EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_NOWAIT), 0);
    EXPECT_EQ(runs, 0);
    /* The services start again on next use. */
    Qel_CreateTimerHandler(0, [](Qel_ClientData) { ++runs; }, nullptr);
    Qel_Sleep(2);
    EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_NOWAIT), 1);
    EXPECT_EQ(runs, 1);
}

}  // namespace
