/*
 * The notifier: queue positions and the marker, servicing and deleting
 * events, flag normalisation, block time, service mode, Qel_DoOneEvent
 * and Qel_ServiceAll, re-entrant handlers.
 */

#include "eventTestUtil.h"

#include <map>

namespace {

using NotifyTest = LoopTest;

/*
 * A small script of queue operations: "T a" / "H a" / "M a" queue event a
 * at the tail, head or mark; "D a" deletes it with Qel_DeleteEvents; "S"
 * services one event.  The result is the order in which the remaining
 * events come out.
 */
struct QueueCase {
    const char *ops;
    const char *serviced; /* names serviced by "S" steps */
    const char *order;    /* then the rest, drained */
};

int MatchName(QueuedEvent *event, Qel_ClientData data) {
    return std::string(reinterpret_cast<TestEvent *>(event)->name) ==
           static_cast<const char *>(data);
}

TEST_F(NotifyTest, QueuePositionsMarkerAndTail) {
    const QueueCase cases[] = {
        /* Mark events keep their order, ahead of the tail; a head event precedes all. */
        {"T t1 M m1 M m2 M m3 H h1", "", "h1 m1 m2 m3 t1"},
        /* Mark on an empty queue: first, last and marker. */
        {"M m1 T t1 M m2", "", "m1 m2 t1"},
        {"M m1 M m2", "", "m1 m2"},
        {"H h1 T t1 H h2", "", "h2 h1 t1"},
        /* Deleting the last event leaves the tail at its predecessor. */
        {"T a T b T c D c T d", "", "a b d"},
        /* Deleting the marker makes its predecessor the marker. */
        {"H h M m1 M m2 D m2 M m3", "", "m1 m3 h"},
        /* Deleting the first event that was the marker: the next mark goes first. */
        {"T t M m D m M n", "", "n t"},
        /* Servicing the marker moves the marker to its predecessor (none). */
        {"T t M m S M n", "m", "n t"},
        /* Servicing the last event fixes the tail. */
        {"T a T b D a S T c", "b", "c"},
        {"T a D a T b", "", "b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ops);
        std::vector<std::string> words;
        {
            std::string w;
            for (const char *p = c.ops;; ++p) {
                if (*p == ' ' || *p == '\0') {
                    if (!w.empty()) words.push_back(w);
                    w.clear();
                    if (*p == '\0') break;
                } else {
                    w += *p;
                }
            }
        }
        std::vector<std::string> names; /* keeps the name texts alive */
        names.reserve(words.size());
        EventLog().clear();
        for (size_t i = 0; i < words.size(); ++i) {
            const std::string &op = words[i];
            if (op == "S") {
                EXPECT_EQ(Qel_ServiceEvent(0), 1);
                continue;
            }
            names.push_back(words[++i]);
            const char *name = names.back().c_str();
            if (op == "D") {
                Qel_DeleteEvents(MatchName, const_cast<char *>(name));
            } else {
                Queue(NewTestEvent(name), op == "T" ? QUEUE_POS_TAIL
                                          : op == "H" ? QUEUE_POS_HEAD
                                                      : QUEUE_POS_MARK);
            }
        }
        EXPECT_EQ(Joined(EventLog()), c.serviced);
        EXPECT_EQ(DrainQueue(), c.order);
    }
}

TEST_F(NotifyTest, HandlerThatQueuesAtTheHeadIsFoundAgainFromTheHead) {
    std::function<void(TestEvent *)> queueHead = [](TestEvent *) {
        Queue(NewTestEvent("new"), QUEUE_POS_HEAD);
    };
    Queue(NewTestEvent("b"), QUEUE_POS_TAIL);
    Queue(NewTestEvent("a", 0, &queueHead), QUEUE_POS_HEAD);
    EventLog().clear();
    EXPECT_EQ(Qel_ServiceEvent(0), 1);
    EXPECT_EQ(Joined(EventLog()), "a");
    Queue(NewTestEvent("tail"), QUEUE_POS_TAIL);
    EXPECT_EQ(DrainQueue(), "new b tail");
}

TEST_F(NotifyTest, MarkerEventServicedWithAPredecessor) {
    /* h answers 0 once, so m (the marker, after h) is serviced first. */
    Queue(NewTestEvent("m"), QUEUE_POS_MARK);
    Queue(NewTestEvent("h", 1), QUEUE_POS_HEAD);
    EventLog().clear();
    EXPECT_EQ(Qel_ServiceEvent(0), 1);
    EXPECT_EQ(Joined(EventLog()), "h m");
    /* The marker is now h: the next mark event follows it. */
    Queue(NewTestEvent("n"), QUEUE_POS_MARK);
    Queue(NewTestEvent("t"), QUEUE_POS_TAIL);
    EXPECT_EQ(DrainQueue(), "h n t");
}

TEST_F(NotifyTest, UnhandledEventStaysAndNestedServiceSkipsIt) {
    int nestedResult = -1;
    int calls = 0;
    std::function<void(TestEvent *)> nested = [&](TestEvent *self) {
        if (++calls == 1) {
            EXPECT_EQ(self->header.proc, nullptr); /* the slot is empty during the call */
            nestedResult = Qel_ServiceEvent(0);
        }
    };
    Queue(NewTestEvent("a", 1, &nested), QUEUE_POS_TAIL);
    Queue(NewTestEvent("b"), QUEUE_POS_TAIL);
    EventLog().clear();
    /* a answers 0 after its nested call serviced b (never a itself). */
    EXPECT_EQ(Qel_ServiceEvent(0), 0);
    EXPECT_EQ(nestedResult, 1);
    EXPECT_EQ(Joined(EventLog()), "a b");
    /* a is still queued, with its handler. */
    EXPECT_EQ(DrainQueue(), "a");
    EXPECT_EQ(calls, 2);
}

TEST_F(NotifyTest, HandlerDeletingItsOwnEvent) {
    for (int zeroes : {0, 1}) {
        SCOPED_TRACE(zeroes);
        std::function<void(TestEvent *)> deleteSelf = [](TestEvent *self) {
            Qel_DeleteEvents(MatchName, const_cast<char *>(self->name));
        };
        Queue(NewTestEvent("self", zeroes, &deleteSelf), QUEUE_POS_TAIL);
        Queue(NewTestEvent("other"), QUEUE_POS_TAIL);
        EventLog().clear();
        EXPECT_EQ(Qel_ServiceEvent(0), 1);
        EXPECT_EQ(Joined(EventLog()), "self");
        EXPECT_EQ(DrainQueue(), "other");
    }
}

TEST_F(NotifyTest, FlagsAreNormalised) {
    struct {
        int given, seen;
    } cases[] = {
        {0, QEL_EVENTS_ALL},
        {QEL_EVENTS_NOWAIT, QEL_EVENTS_ALL | QEL_EVENTS_NOWAIT},
        {QEL_EVENTS_TIMER, QEL_EVENTS_TIMER},
        {QEL_EVENTS_FILE | QEL_EVENTS_NOWAIT, QEL_EVENTS_FILE | QEL_EVENTS_NOWAIT},
    };
    for (const auto &c : cases) {
        TestEvent *e = NewTestEvent("e", 1);
        Queue(e, QUEUE_POS_TAIL);
        EXPECT_EQ(Qel_ServiceEvent(c.given), 0);
        EXPECT_EQ(e->lastFlags, c.seen);
        EXPECT_EQ(DrainQueue(), "e");
    }
    /* Sources get the normalised flags from Qel_DoOneEvent too. */
    static int setupFlags, checkFlags;
    setupFlags = checkFlags = 0;
    auto setup = [](Qel_ClientData, int flags) { setupFlags = flags; };
    auto check = [](Qel_ClientData, int flags) { checkFlags = flags; };
    Qel_CreateEventSource(setup, check, nullptr);
    EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_NOWAIT), 0);
    EXPECT_EQ(setupFlags, QEL_EVENTS_ALL | QEL_EVENTS_NOWAIT);
    EXPECT_EQ(checkFlags, QEL_EVENTS_ALL | QEL_EVENTS_NOWAIT);
    Qel_DeleteEventSource(setup, check, nullptr);
}

TEST_F(NotifyTest, SourcesAreAskedNewestFirstAndDeletedByTheirTriple) {
    static std::string calls;
    calls.clear();
    auto setup = [](Qel_ClientData d, int) { calls += std::string("s") + static_cast<char *>(d); };
    auto check = [](Qel_ClientData d, int) { calls += std::string("c") + static_cast<char *>(d); };
    char one[] = "1", two[] = "2";
    Qel_CreateEventSource(setup, check, one);
    Qel_CreateEventSource(setup, check, two);
    Qel_CreateEventSource(setup, nullptr, one);
    Qel_DoOneEvent(QEL_EVENTS_NOWAIT);
    EXPECT_EQ(calls, "s1s2s1c2c1");
    Qel_DeleteEventSource(setup, check, one);
    Qel_DeleteEventSource(setup, check, one); /* no longer there: no effect */
    calls.clear();
    Qel_DoOneEvent(QEL_EVENTS_NOWAIT);
    EXPECT_EQ(calls, "s1s2c2");
    Qel_DeleteEventSource(setup, check, two);
    Qel_DeleteEventSource(setup, nullptr, one);
}

TEST_F(NotifyTest, IdleOnlyCallsNeverBlock) {
    /* A watched pipe that never becomes ready would make a real wait block. */
    Pipe p;
    QelpWatchFd(p.r(), QELP_READABLE, [](Qel_ClientData, int) {}, nullptr);
    static int setups;
    setups = 0;
    auto setup = [](Qel_ClientData, int) { ++setups; };
    Qel_CreateEventSource(setup, nullptr, nullptr);
    double start = NowMs();
    EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_IDLE), 0);
    EXPECT_LT(NowMs() - start, 500.0);
    EXPECT_EQ(setups, 0);
    Qel_DeleteEventSource(setup, nullptr, nullptr);
}

TEST_F(NotifyTest, PollWithNothingPendingAndWithADispatchedDescriptor) {
    Pipe p;
    static int calls;
    calls = 0;
    QelpWatchFd(p.r(), QELP_READABLE, [](Qel_ClientData, int) { ++calls; }, nullptr);
    double start = NowMs();
    EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_ALL | QEL_EVENTS_NOWAIT), 0);
    EXPECT_LT(NowMs() - start, 500.0);
    EXPECT_EQ(calls, 0);
    p.Put();
    EXPECT_EQ(Qel_DoOneEvent(QEL_EVENTS_ALL | QEL_EVENTS_NOWAIT), 1);
    EXPECT_EQ(calls, 1);
}

TEST_F(NotifyTest, NothingThatCouldHappenEndsTheWaitAtOnce) {
    double start = NowMs();
    EXPECT_EQ(Qel_WaitForEvent(nullptr), -1);
    EXPECT_EQ(Qel_DoOneEvent(0), 0);
    EXPECT_LT(NowMs() - start, 500.0);
}

TEST_F(NotifyTest, BlockTimeIsTheEarliestAskedFor) {
    /* Two sources ask for 10 s and 0.02 s; the check queues an event after the wait. */
    static Qel_Time asks[2];
    asks[0] = Qel_Time{10, 0};
    asks[1] = Qel_Time{0, 20000};
    auto setup = [](Qel_ClientData d, int) { Qel_SetMaxBlockTime(static_cast<Qel_Time *>(d)); };
    auto check = [](Qel_ClientData d, int) {
        if (d == &asks[1]) Queue(NewTestEvent("after wait"), QUEUE_POS_TAIL);
    };
    Qel_CreateEventSource(setup, check, &asks[0]);
    Qel_CreateEventSource(setup, check, &asks[1]);
    EventLog().clear();
    double start = NowMs();
    EXPECT_EQ(Qel_DoOneEvent(0), 1);
    double waited = NowMs() - start;
    EXPECT_GE(waited, 19.0);
    EXPECT_LT(waited, 2000.0);
    EXPECT_EQ(QelpArmedTimerInterval(), 20);
    EXPECT_EQ(Joined(EventLog()), "after wait");
    Qel_DeleteEventSource(setup, check, &asks[0]);
    Qel_DeleteEventSource(setup, check, &asks[1]);
}

TEST_F(NotifyTest, SetMaxBlockTimeComparesSecondsFirst) {
    Qel_SetServiceMode(SERVICE_MODE_ALL);
    static Qel_Time asks[2];
    asks[0] = Qel_Time{0, 999999};
    asks[1] = Qel_Time{1, 0};
    auto setup = [](Qel_ClientData d, int) { Qel_SetMaxBlockTime(static_cast<Qel_Time *>(d)); };
    Qel_CreateEventSource(setup, nullptr, &asks[0]);
    Qel_CreateEventSource(setup, nullptr, &asks[1]);
    Qel_ServiceAll();
    EXPECT_EQ(QelpArmedTimerInterval(), 999);
    Qel_DeleteEventSource(setup, nullptr, &asks[0]);
    Qel_DeleteEventSource(setup, nullptr, &asks[1]);
}

TEST_F(NotifyTest, PlatformTimerArming) {
    struct {
        bool null;
        Qel_Time t;
        long ms;
    } cases[] = {
        {false, {0, 0}, 1}, /* a zero time still arms a 1 ms timer */
        {false, {0, 999}, 1},
        {false, {1, 500000}, 1500},
        {false, {0, 20000}, 20},
        {true, {0, 0}, 0},
    };
    for (const auto &c : cases) {
        Qel_SetTimer(c.null ? nullptr : &c.t);
        EXPECT_EQ(QelpArmedTimerInterval(), c.ms);
    }
}

TEST_F(NotifyTest, BlockTimeReachesThePlatformTimerOnlyAfterTheTraversal) {
    static long armedDuringSetup;
    static Qel_Time ask{3, 0};
    auto setup = [](Qel_ClientData, int) {
        Qel_SetMaxBlockTime(&ask);
        armedDuringSetup = QelpArmedTimerInterval();
    };
    Qel_CreateEventSource(setup, nullptr, nullptr);
    Qel_SetTimer(nullptr);
    Qel_SetServiceMode(SERVICE_MODE_ALL);
    armedDuringSetup = -1;
    EXPECT_EQ(Qel_ServiceAll(), 0);
    EXPECT_EQ(armedDuringSetup, 0);
    EXPECT_EQ(QelpArmedTimerInterval(), 3000);
    Qel_DeleteEventSource(setup, nullptr, nullptr);

    /* Outside a traversal the block time goes to the platform at once. */
    Qel_SetTimer(nullptr);
    Qel_Time sooner{0, 250000};
    Qel_SetMaxBlockTime(&sooner);
    EXPECT_EQ(QelpArmedTimerInterval(), 250);
}

TEST_F(NotifyTest, ServiceModeAndServiceAll) {
    EXPECT_EQ(Qel_GetServiceMode(), SERVICE_MODE_NONE);
    Queue(NewTestEvent("a"), QUEUE_POS_TAIL);
    EXPECT_EQ(Qel_ServiceAll(), 0); /* mode none: nothing is done */
    EXPECT_EQ(Qel_GetServiceMode(), SERVICE_MODE_NONE);

    EXPECT_EQ(Qel_SetServiceMode(SERVICE_MODE_ALL), SERVICE_MODE_NONE);
    static int idles;
    idles = 0;
    Qel_DoWhenIdle([](Qel_ClientData) { ++idles; }, nullptr);
    Queue(NewTestEvent("b"), QUEUE_POS_TAIL);
    EventLog().clear();
    EXPECT_EQ(Qel_ServiceAll(), 1);
    EXPECT_EQ(Joined(EventLog()), "a b");
    EXPECT_EQ(idles, 1);
    EXPECT_EQ(Qel_GetServiceMode(), SERVICE_MODE_ALL);
    EXPECT_EQ(Qel_ServiceAll(), 0); /* nothing left */
    EXPECT_EQ(Qel_GetServiceMode(), SERVICE_MODE_ALL);

    /* Inside Qel_DoOneEvent the mode is none, and restored afterwards. */
    static int modeInside, serviceAllInside;
    std::function<void(TestEvent *)> probe = [](TestEvent *) {
        modeInside = Qel_GetServiceMode();
        Queue(NewTestEvent("queued inside"), QUEUE_POS_TAIL);
        serviceAllInside = Qel_ServiceAll();
    };
    Queue(NewTestEvent("c", 0, &probe), QUEUE_POS_TAIL);
    EventLog().clear();
    EXPECT_EQ(Qel_DoOneEvent(0), 1);
    EXPECT_EQ(modeInside, SERVICE_MODE_NONE);
    EXPECT_EQ(serviceAllInside, 0);
    EXPECT_EQ(Joined(EventLog()), "c");
    EXPECT_EQ(Qel_GetServiceMode(), SERVICE_MODE_ALL);
    EXPECT_EQ(DrainQueue(), "queued inside");
}

TEST_F(NotifyTest, ReentrantDoOneEventFromHandlers) {
    /* A handler waits in a nested loop (vwait inside vwait) for a timer. */
    static bool innerDone, outerDone;
    innerDone = outerDone = false;
    static std::vector<std::string> order;
    order.clear();
    std::function<void(TestEvent *)> outer = [](TestEvent *) {
        order.push_back("outer begins");
        Qel_CreateTimerHandler(20, [](Qel_ClientData) {
            order.push_back("timer");
            innerDone = true;
        }, nullptr);
        std::function<void(TestEvent *)> innerWait = [](TestEvent *) {
            order.push_back("inner begins");
            while (!innerDone && Qel_DoOneEvent(0)) {
            }
            order.push_back("inner ends");
        };
        Queue(NewTestEvent("inner", 0, &innerWait), QUEUE_POS_TAIL);
        while (!outerDone && Qel_DoOneEvent(0)) {
            if (innerDone) outerDone = true;
        }
        order.push_back("outer ends");
    };
    Queue(NewTestEvent("outer", 0, &outer), QUEUE_POS_TAIL);
    EXPECT_EQ(Qel_DoOneEvent(0), 1);
    EXPECT_EQ(Joined(order), "outer begins inner begins timer inner ends outer ends");
    EXPECT_EQ(DrainQueue(), "");
}

TEST_F(NotifyTest, FinalizeForgetsTheQueueAndStartsAgain) {
    Queue(NewTestEvent("lost"), QUEUE_POS_TAIL);
    static int sourceCalls;
    sourceCalls = 0;
    auto setup = [](Qel_ClientData, int) { ++sourceCalls; };
    Qel_CreateEventSource(setup, nullptr, nullptr);
    Qel_SetServiceMode(SERVICE_MODE_ALL);
    Qel_Finalize();
    EXPECT_EQ(Qel_GetServiceMode(), SERVICE_MODE_NONE);
    EXPECT_EQ(DrainQueue(), "");
    Qel_DoOneEvent(QEL_EVENTS_NOWAIT);
    EXPECT_EQ(sourceCalls, 0);
    Queue(NewTestEvent("new"), QUEUE_POS_TAIL);
    EXPECT_EQ(DrainQueue(), "new");
}

}  // namespace
