/*
 * eventTestUtil.h --
 *
 *	Helpers shared by the tests of the event loop: fixtures that return
 *	the process-wide loop state to its first-use condition after each
 *	test, a queued event that logs its handler calls, clocks and pipes.
 */

#ifndef QEL_EVENT_TEST_UTIL_H
#define QEL_EVENT_TEST_UTIL_H

#include "testUtil.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

/* The notifier, timers and platform layer are process-wide: finalize after each test. */
class LoopTest : public ::testing::Test {
  protected:
    void TearDown() override { Qel_Finalize(); }
};

class LoopInterpTest : public InterpTest {
  protected:
    void TearDown() override {
        InterpTest::TearDown();
        Qel_Finalize();
    }
};

/* Every handler call and timer or idle run appends a word here. */
inline std::vector<std::string> &EventLog() {
    static std::vector<std::string> log;
    return log;
}

inline std::string Joined(const std::vector<std::string> &words) {
    std::string s;
    for (const auto &w : words) {
        if (!s.empty()) s += ' ';
        s += w;
    }
    return s;
}

/* A queued event whose handler logs its name and the flags it got. */
struct TestEvent {
    QueuedEvent header;
    const char *name;
    int zeroes;                       /* answer 0 this many times first */
    int lastFlags;
    std::function<void(TestEvent *)> *action; /* run inside the handler, or null */
};

inline int TestEventProc(QueuedEvent *event, int flags) {
    auto *e = reinterpret_cast<TestEvent *>(event);
    EventLog().push_back(e->name);
    e->lastFlags = flags;
    if (e->action != nullptr) {
        (*e->action)(e);
    }
    if (e->zeroes > 0) {
        e->zeroes--;
        return 0;
    }
    return 1;
}

inline TestEvent *NewTestEvent(const char *name, int zeroes = 0,
                               std::function<void(TestEvent *)> *action = nullptr) {
    auto *e = reinterpret_cast<TestEvent *>(Qel_Alloc(sizeof(TestEvent)));
    e->header.proc = TestEventProc;
    e->header.next = nullptr;
    e->name = name;
    e->zeroes = zeroes;
    e->lastFlags = 0;
    e->action = action;
    return e;
}

inline void Queue(TestEvent *e, int position) {
    Qel_QueueEvent(&e->header, position);
}

/* Services queued events until none is left; returns the names in order. */
inline std::string DrainQueue() {
    EventLog().clear();
    while (Qel_ServiceEvent(0)) {
    }
    return Joined(EventLog());
}

/* Wall-clock milliseconds, the clock the timers use. */
inline double NowMs() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0;
}

/* A close-on-exec pipe, closed at the end of the scope. */
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    int r() const { return fds[0]; }
    int w() const { return fds[1]; }
    void Put(const char *bytes = "x") { EXPECT_GT(write(fds[1], bytes, strlen(bytes)), 0); }
    void CloseRead() {
        if (fds[0] >= 0) {
            QelpUnwatchFd(fds[0]);
            close(fds[0]);
        }
        fds[0] = -1;
    }
    void CloseWrite() {
        if (fds[1] >= 0) {
            QelpUnwatchFd(fds[1]);
            close(fds[1]);
        }
        fds[1] = -1;
    }
};

#endif
