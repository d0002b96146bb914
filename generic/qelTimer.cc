/*
 * qelTimer.cc --
 *
 *	Timer handlers and idle callbacks: procedures called once, either no
 *	earlier than a given number of milliseconds from now, or when the
 *	event loop has nothing else to do.  Both are one event source of the
 *	notifier; due timers are run by one queued timer event at a time.
 *
 *	Timers are kept in a binary heap ordered by due time and, for equal
 *	due times, by creation, with a table from token to timer: creating or
 *	deleting one costs O(log n) however many are pending, while the order
 *	in which they fire is that of a list sorted by due time with equal
 *	times in creation order.  A timer created while timers are being run
 *	has a newer token than any that were due when the pass began, so it
 *	never runs in the same pass, even with a zero delay.
 *
 *	Idle callbacks are a list in registration order, stamped with the
 *	idle generation: a pass runs only the callbacks that existed when it
 *	began, so a callback that registers another cannot starve the loop.
 */

#include "qelInt.h"

namespace {

struct TimerEntry {
    Qel_Time due;
    Qel_TimerProc *proc;
    Qel_ClientData data;
    int token;
    unsigned long long order; /* creation sequence: breaks ties of due time */
    int heapIndex;
};

struct IdleEntry {
    Qel_IdleProc *proc;
    Qel_ClientData data;
    int generation;
    IdleEntry *next;
};

struct TimerState {
    int lastToken;
    bool timerPending;   /* a timer event is in the notifier queue */
    int idleGeneration;
    TimerEntry **heap;   /* heap[0] is the earliest timer */
    int heapCount;
    int heapCapacity;
    Qel_HashTable byToken; /* token -> TimerEntry */
    unsigned long long nextOrder;
    IdleEntry *idleList;
    IdleEntry *lastIdle;
};

TimerState timers;
bool initialized = false;

void FreeBlock(void *block) { Qel_Free(static_cast<char *>(block)); }

inline bool Earlier(const Qel_Time &a, const Qel_Time &b) {
    return a.sec < b.sec || (a.sec == b.sec && a.usec < b.usec);
}

/* Signed difference of two counters that may wrap. */
inline int WrapDiff(int a, int b) {
    return static_cast<int>(static_cast<unsigned>(a) - static_cast<unsigned>(b));
}

inline bool FiresBefore(const TimerEntry *a, const TimerEntry *b) {
    if (Earlier(a->due, b->due)) return true;
    if (Earlier(b->due, a->due)) return false;
    return a->order < b->order;
}

/* ------------------------------------------------------------------------
 * The heap.
 */

inline void Place(int i, TimerEntry *t) {
    timers.heap[i] = t;
    t->heapIndex = i;
}

void SiftUp(int i) {
    TimerEntry *t = timers.heap[i];
    while (i > 0) {
        int parent = (i - 1) / 2;
        if (!FiresBefore(t, timers.heap[parent])) break;
        Place(i, timers.heap[parent]);
        i = parent;
    }
    Place(i, t);
}

void SiftDown(int i) {
    TimerEntry *t = timers.heap[i];
    int n = timers.heapCount;
    for (;;) {
        int child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && FiresBefore(timers.heap[child + 1], timers.heap[child])) ++child;
        if (!FiresBefore(timers.heap[child], t)) break;
        Place(i, timers.heap[child]);
        i = child;
    }
    Place(i, t);
}

void HeapPush(TimerEntry *t) {
    if (timers.heapCount == timers.heapCapacity) {
        int capacity = timers.heapCapacity == 0 ? 16 : timers.heapCapacity * 2;
        timers.heap = reinterpret_cast<TimerEntry **>(
            Qel_Realloc(reinterpret_cast<char *>(timers.heap),
                        static_cast<unsigned>(capacity * sizeof(TimerEntry *))));
        timers.heapCapacity = capacity;
    }
    Place(timers.heapCount++, t);
    SiftUp(t->heapIndex);
}

/* Takes a timer out of the heap and the token table (it is not freed). */
void Unlink(TimerEntry *t) {
    if (Qel_HashEntry *e = Qel_FindHashEntry(&timers.byToken, reinterpret_cast<char *>(
                                                                 static_cast<intptr_t>(t->token)))) {
        Qel_DeleteHashEntry(e);
    }
    int i = t->heapIndex;
    TimerEntry *last = timers.heap[--timers.heapCount];
    if (i < timers.heapCount) {
        Place(i, last);
        SiftDown(i);
        SiftUp(last->heapIndex);
    }
}

inline TimerEntry *FirstTimer() { return timers.heapCount > 0 ? timers.heap[0] : nullptr; }

/* ------------------------------------------------------------------------
 * The event source.
 */

/* Time left until a due time, never negative. */
Qel_Time Remaining(const Qel_Time &due) {
    Qel_Time now;
    QelpGetTime(&now);
    Qel_Time left{due.sec - now.sec, due.usec - now.usec};
    if (left.usec < 0) {
        left.usec += 1000000;
        left.sec -= 1;
    }
    if (left.sec < 0) {
        left = Qel_Time{0, 0};
    }
    return left;
}

void TimerSetupProc(Qel_ClientData, int flags) {
    Qel_Time block;
    if (((flags & QEL_EVENTS_IDLE) && timers.idleList != nullptr) ||
        ((flags & QEL_EVENTS_TIMER) && timers.timerPending)) {
        block = Qel_Time{0, 0};
    } else if ((flags & QEL_EVENTS_TIMER) && FirstTimer() != nullptr) {
        block = Remaining(FirstTimer()->due);
    } else {
        return;
    }
    Qel_SetMaxBlockTime(&block);
}

int TimerHandlerEventProc(QueuedEvent *, int flags);

void TimerCheckProc(Qel_ClientData, int flags) {
    if (!(flags & QEL_EVENTS_TIMER) || FirstTimer() == nullptr) {
        return;
    }
    Qel_Time left = Remaining(FirstTimer()->due);
    if (left.sec == 0 && left.usec == 0 && !timers.timerPending) {
        timers.timerPending = true;
        auto *ev = reinterpret_cast<QueuedEvent *>(Qel_Alloc(sizeof(QueuedEvent)));
        ev->proc = TimerHandlerEventProc;
        Qel_QueueEvent(ev, QUEUE_POS_TAIL);
    }
}

int TimerHandlerEventProc(QueuedEvent *, int flags) {
    if (!(flags & QEL_EVENTS_TIMER)) {
        return 0;
    }
    int noted = timers.lastToken;
    timers.timerPending = false;
    Qel_Time now;
    QelpGetTime(&now);
    while (TimerEntry *t = FirstTimer()) {
        if (Earlier(now, t->due) || WrapDiff(t->token, noted) > 0) {
            break;
        }
        Unlink(t); /* first, so that the procedure cannot delete it again */
        t->proc(t->data);
        FreeBlock(t);
    }
    TimerSetupProc(nullptr, QEL_EVENTS_TIMER);
    return 1;
}

/*
 * At process exit the source goes away and the state is forgotten.
 * Pending timers and idle callbacks can never run after that, so their
 * records are freed.
 */
void TimerExitProc(Qel_ClientData) {
    Qel_DeleteEventSource(TimerSetupProc, TimerCheckProc, nullptr);
    for (int i = 0; i < timers.heapCount; ++i) {
        FreeBlock(timers.heap[i]);
    }
    FreeBlock(timers.heap);
    Qel_DeleteHashTable(&timers.byToken);
    for (IdleEntry *e = timers.idleList; e != nullptr;) {
        IdleEntry *next = e->next;
        FreeBlock(e);
        e = next;
    }
    timers = TimerState{};
    initialized = false;
}

void InitTimers() {
    if (!initialized) {
        timers = TimerState{};
        Qel_InitHashTable(&timers.byToken, QEL_ONE_WORD_KEYS);
        initialized = true;
        Qel_CreateEventSource(TimerSetupProc, TimerCheckProc, nullptr);
        Qel_CreateExitHandler(TimerExitProc, nullptr);
    }
}

inline char *TokenKey(int token) {
    return reinterpret_cast<char *>(static_cast<intptr_t>(token));
}

}  // namespace

/* ------------------------------------------------------------------------
 * Timers.
 */

Qel_TimerToken Qel_CreateTimerHandler(int milliseconds, Qel_TimerProc *proc,
                                      Qel_ClientData data) {
    InitTimers();
    auto *t = reinterpret_cast<TimerEntry *>(Qel_Alloc(sizeof(TimerEntry)));
    Qel_Time now;
    QelpGetTime(&now);
    t->due.sec = now.sec + milliseconds / 1000;
    t->due.usec = now.usec + (milliseconds % 1000) * 1000L;
    if (t->due.usec > 999999) {
        t->due.usec -= 1000000;
        t->due.sec += 1;
    } else if (t->due.usec < 0) {
        /* A negative delay: already due, and still a proper time. */
        t->due.usec += 1000000;
        t->due.sec -= 1;
    }
    t->proc = proc;
    t->data = data;
    t->order = timers.nextOrder++;

    /* Tokens wrap after 2^32 timers; 0 and tokens still pending are skipped. */
    int isNew = 0;
    Qel_HashEntry *e = nullptr;
    do {
        timers.lastToken = static_cast<int>(static_cast<unsigned>(timers.lastToken) + 1U);
        if (timers.lastToken == 0) continue;
        e = Qel_CreateHashEntry(&timers.byToken, TokenKey(timers.lastToken), &isNew);
    } while (timers.lastToken == 0 || !isNew);
    t->token = timers.lastToken;
    Qel_SetHashValue(e, t);
    HeapPush(t);

    TimerSetupProc(nullptr, QEL_EVENTS_ALL);
    return reinterpret_cast<Qel_TimerToken>(static_cast<intptr_t>(t->token));
}

void Qel_DeleteTimerHandler(Qel_TimerToken token) {
    if (!initialized || token == nullptr) {
        return;
    }
    int id = static_cast<int>(reinterpret_cast<intptr_t>(token));
    Qel_HashEntry *e = Qel_FindHashEntry(&timers.byToken, TokenKey(id));
    if (e == nullptr) {
        return;
    }
    auto *t = static_cast<TimerEntry *>(Qel_GetHashValue(e));
    Unlink(t);
    FreeBlock(t);
}

/* ------------------------------------------------------------------------
 * Idle callbacks.
 */

void Qel_DoWhenIdle(Qel_IdleProc *proc, Qel_ClientData data) {
    InitTimers();
    auto *e = reinterpret_cast<IdleEntry *>(Qel_Alloc(sizeof(IdleEntry)));
    *e = IdleEntry{proc, data, timers.idleGeneration, nullptr};
    if (timers.lastIdle == nullptr) {
        timers.idleList = e;
    } else {
        timers.lastIdle->next = e;
    }
    timers.lastIdle = e;
    Qel_Time zero{0, 0};
    Qel_SetMaxBlockTime(&zero);
}

namespace {

/* Removes every idle callback of the procedure whose client data is selected. */
template <typename Selected>
void CancelIdleCalls(Qel_IdleProc *proc, Selected selected) {
    if (!initialized) {
        return;
    }
    IdleEntry *prev = nullptr;
    for (IdleEntry *e = timers.idleList; e != nullptr;) {
        IdleEntry *next = e->next;
        if (e->proc == proc && selected(e->data)) {
            if (prev == nullptr) {
                timers.idleList = next;
            } else {
                prev->next = next;
            }
            if (timers.lastIdle == e) {
                timers.lastIdle = prev;
            }
            FreeBlock(e);
        } else {
            prev = e;
        }
        e = next;
    }
}

}  // namespace

void Qel_CancelIdleCall(Qel_IdleProc *proc, Qel_ClientData data) {
    CancelIdleCalls(proc, [data](Qel_ClientData d) { return d == data; });
}

void QelCancelIdleCallsIf(Qel_IdleProc *proc, QelIdleSelectProc *select, Qel_ClientData arg) {
    CancelIdleCalls(proc, [select, arg](Qel_ClientData d) { return select(d, arg); });
}

int QelServiceIdle() {
    if (!initialized || timers.idleList == nullptr) {
        return 0;
    }
    int generation = timers.idleGeneration;
    timers.idleGeneration = static_cast<int>(static_cast<unsigned>(generation) + 1U);
    while (IdleEntry *e = timers.idleList) {
        if (WrapDiff(generation, e->generation) < 0) {
            break;
        }
        timers.idleList = e->next;
        if (timers.idleList == nullptr) {
            timers.lastIdle = nullptr;
        }
        e->proc(e->data);
        FreeBlock(e);
    }
    if (timers.idleList != nullptr) {
        Qel_Time zero{0, 0};
        Qel_SetMaxBlockTime(&zero);
    }
    return 1;
}
