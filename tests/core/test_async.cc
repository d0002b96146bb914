/*
 * Asynchronous handlers: marking, the order and completion codes of
 * Qel_AsyncInvoke, marks made while handlers run, deletion, and the loop
 * running them first.
 */

#include "eventTestUtil.h"

#include <thread>

namespace {

using AsyncTest = LoopTest;

// Checks the asynchronous handler calls by recording what the handlers see. Most tests create
// handlers whose client data is a Probe on the test's stack, mark some of them, and let
// Qel_AsyncInvoke or an entry point of the loop run them. ProbeProc logs name and incoming code to
// the shared EventLog, which outlives a test and so is cleared before each checked step. A handler
// is deleted before its Probe goes out of scope.
struct Probe {
    const char *name;
    int add;                       /* the new code is the old one plus this */
    Qel_AsyncHandler alsoMark;     /* marked from inside the handler, or null */
    Qel_Interp *seenInterp = nullptr;
};

// Logs the code before adding to it, so the log shows what each handler received and the return
// value what it passed on.
int ProbeProc(Qel_ClientData data, Qel_Interp *interp, int code) {
    auto *p = static_cast<Probe *>(data);
    EventLog().push_back(std::string(p->name) + ":" + std::to_string(code));
    p->seenInterp = interp;
    if (p->alsoMark != nullptr) {
        Qel_AsyncMark(p->alsoMark);
    }
    return code + p->add;
}

TEST_F(AsyncTest, ReadyHandlersRunInCreationOrderAndThreadTheCode) {
    Probe p1{"h1", 10, nullptr}, p2{"h2", 100, nullptr}, p3{"h3", 1000, nullptr};
    Qel_AsyncHandler h1 = Qel_AsyncCreate(ProbeProc, &p1);
    Qel_AsyncHandler h2 = Qel_AsyncCreate(ProbeProc, &p2);
    Qel_AsyncHandler h3 = Qel_AsyncCreate(ProbeProc, &p3);
    EXPECT_EQ(Qel_AsyncReady(), 0);
    EXPECT_EQ(Qel_AsyncInvoke(nullptr, 7), 7); /* nothing marked: code unchanged */

    Qel_AsyncMark(h3);
    Qel_AsyncMark(h1);
    EXPECT_EQ(Qel_AsyncReady(), 1);
    Qel_Interp *interp = Qel_CreateInterp();
    EventLog().clear();
    // Creation order counts, not marking order: h1 gets 2 and answers 12, h3 gets 12 and answers
    // 1012. The unmarked h2 is skipped.
    EXPECT_EQ(Qel_AsyncInvoke(interp, 2), 1012);
    EXPECT_EQ(Joined(EventLog()), "h1:2 h3:12");
    EXPECT_EQ(p1.seenInterp, interp);
    EXPECT_EQ(Qel_AsyncReady(), 0);

    /* Without an interpreter the code starts at 0. */
    Qel_AsyncMark(h2);
    EventLog().clear();
    // The 5 is dropped: h2 sees 0 and answers 0 + 100.
    EXPECT_EQ(Qel_AsyncInvoke(nullptr, 5), 100);
    EXPECT_EQ(Joined(EventLog()), "h2:0");
    EXPECT_EQ(p2.seenInterp, nullptr);
    Qel_DeleteInterp(interp);
    Qel_AsyncDelete(h1);
    Qel_AsyncDelete(h2);
    Qel_AsyncDelete(h3);
}

TEST_F(AsyncTest, MarksMadeWhileHandlersRunAreRunByTheSameInvoke) {
    Probe p2{"h2", 1, nullptr};
    Qel_AsyncHandler h2 = Qel_AsyncCreate(ProbeProc, &p2);
    Probe p1{"h1", 1, h2};
    Qel_AsyncHandler h1 = Qel_AsyncCreate(ProbeProc, &p1);
    /* h1 (created second) marks h2 (created first) while it runs. */
    Qel_AsyncMark(h1);
    EventLog().clear();
    // One forward walk would miss h2, which lies before h1, so the invoke has to look again: 0 + 1
    // + 1 = 2.
    EXPECT_EQ(Qel_AsyncInvoke(nullptr, 0), 2);
    EXPECT_EQ(Joined(EventLog()), "h1:0 h2:1");
    EXPECT_EQ(Qel_AsyncReady(), 0); /* nothing left over for another pass */
    EventLog().clear();
    EXPECT_EQ(Qel_AsyncInvoke(nullptr, 0), 0);
    EXPECT_EQ(Joined(EventLog()), "");
    Qel_AsyncDelete(h1);
    Qel_AsyncDelete(h2);
}

TEST_F(AsyncTest, DeleteKeepsTheListAndItsTail) {
    Probe pa{"a", 0, nullptr}, pb{"b", 0, nullptr}, pc{"c", 0, nullptr}, pd{"d", 0, nullptr};
    Qel_AsyncHandler a = Qel_AsyncCreate(ProbeProc, &pa);
    Qel_AsyncHandler b = Qel_AsyncCreate(ProbeProc, &pb);
    Qel_AsyncHandler c = Qel_AsyncCreate(ProbeProc, &pc);
    Qel_AsyncDelete(c); /* the tail */
    Qel_AsyncDelete(a); /* the head */
    // Created after the old tail was deleted, d must be linked behind b; a stale tail would lose
    // it.
    Qel_AsyncHandler d = Qel_AsyncCreate(ProbeProc, &pd);
    Qel_AsyncMark(d);
    Qel_AsyncMark(b);
    EventLog().clear();
    Qel_AsyncInvoke(nullptr, 0);
    EXPECT_EQ(Joined(EventLog()), "b:0 d:0");
    Qel_AsyncDelete(b);
    Qel_AsyncDelete(d);
}

TEST_F(AsyncTest, TheLoopRunsMarkedHandlersFirst) {
    Probe p{"h", 0, nullptr};
    Qel_AsyncHandler h = Qel_AsyncCreate(ProbeProc, &p);
    Queue(NewTestEvent("event"), QUEUE_POS_TAIL);
    // The unary plus turns both lambdas into plain function pointers, giving the list one element
    // type.
    for (auto entry : {+[] { return Qel_DoOneEvent(QEL_EVENTS_NOWAIT); },
                       +[] { return Qel_ServiceEvent(0); }}) {
        Qel_AsyncMark(h);
        EventLog().clear();
        // The handler alone makes up this call's work; the queued event stays for Qel_ServiceAll
        // below.
        EXPECT_EQ(entry(), 1);
        EXPECT_EQ(Joined(EventLog()), "h:0");
    }
    Qel_SetServiceMode(SERVICE_MODE_ALL);
    Qel_AsyncMark(h);
    EventLog().clear();
    EXPECT_EQ(Qel_ServiceAll(), 1);
    EXPECT_EQ(Joined(EventLog()), "h:0 event");
    Qel_AsyncDelete(h);
}

TEST_F(AsyncTest, MarkFromAnotherThreadWakesTheLoop) {
    Pipe p; /* never written: only the mark can end the wait */
    QelpWatchFd(p.r(), QELP_READABLE, [](Qel_ClientData, int) {}, nullptr);
    // Static, so that the captureless handler can reach it.
    static std::atomic<int> runs{0};
    runs = 0;
    Qel_AsyncHandler h = Qel_AsyncCreate([](Qel_ClientData, Qel_Interp *, int code) {
        runs++;
        return code;
    }, nullptr);
    Qel_Time zero{0, 0};
    Qel_WaitForEvent(&zero);
    std::thread marker([h] {
        // Gives the main thread time to be waiting before the mark arrives.
        usleep(30000);
        Qel_AsyncMark(h);
    });
    double start = NowMs();
    EXPECT_EQ(Qel_DoOneEvent(0), 1);
    marker.join();
    EXPECT_EQ(runs, 1);
    EXPECT_LT(NowMs() - start, 3000.0);
    Qel_AsyncDelete(h);
}

}  // namespace
