/*
 * qelNotify.cc --
 *
 *	The notifier: the one event loop of the process.  It keeps the queue
 *	of pending events (with a tail and a marker for events queued at the
 *	mark), the list of event sources that are asked before each wait how
 *	long the loop may block and after it what became ready, and the
 *	service mode that lets Qel_ServiceAll run the queue from inside a
 *	foreign loop.  Qel_DoOneEvent waits through the platform's three
 *	operations (Qel_SetTimer, Qel_WaitForEvent, Qel_Sleep) and nothing else
 *	of the system.  All of it is process-wide, shared by every interpreter.
 *
 *	Handlers may re-enter the loop: the handler slot of an event is null
 *	while its handler runs (so nested calls skip it), and after the call
 *	the event is found again from the head of the queue.
 */

#include "qelInt.h"

namespace {

struct EventSourceEntry {
    Qel_EventSetupProc *setupProc;
    Qel_EventCheckProc *checkProc;
    Qel_ClientData data;
    EventSourceEntry *next;
};

struct NotifierState {
    QueuedEvent *firstEvent;
    QueuedEvent *lastEvent;
    QueuedEvent *markerEvent;
    int serviceMode;
    int blockTimeSet;
    Qel_Time blockTime;
    int inTraversal;
    EventSourceEntry *firstEventSource;
};

/*
 * An event whose handler is running.  Qel_DeleteEvents may select it
 * meanwhile (from the handler itself or from code it runs): the event is
 * then unlinked at once but freed only when its handler has returned.
 */
struct ServiceFrame {
    QueuedEvent *event;
    bool deleted;
    ServiceFrame *outer;
};

NotifierState notifier;
bool initialized = false;
ServiceFrame *activeServices = nullptr;

void FreeBlock(void *block) { Qel_Free(static_cast<char *>(block)); }

/* Frees an unlinked event unless its handler is running. */
void DisposeEvent(QueuedEvent *event) {
    for (ServiceFrame *f = activeServices; f != nullptr; f = f->outer) {
        if (f->event == event) {
            f->deleted = true;
            return;
        }
    }
    FreeBlock(event);
}

/*
 * At process exit the notifier forgets its queue and sources.  They are
 * freed as well: nothing could reach them after the next first use.
 */
void NotifierExitProc(Qel_ClientData) {
    QueuedEvent *ev = notifier.firstEvent;
    EventSourceEntry *src = notifier.firstEventSource;
    notifier = NotifierState{};
    initialized = false;
    while (ev != nullptr) {
        QueuedEvent *next = ev->next;
        DisposeEvent(ev);
        ev = next;
    }
    while (src != nullptr) {
        EventSourceEntry *next = src->next;
        FreeBlock(src);
        src = next;
    }
}

inline void InitNotifier() {
    if (!initialized) {
        notifier = NotifierState{};
        notifier.serviceMode = SERVICE_MODE_NONE;
        initialized = true;
        Qel_CreateExitHandler(NotifierExitProc, nullptr);
    }
}

/* Flags that ask for no kind of event mean every kind. */
constexpr int NormalizeFlags(int flags) {
    return (flags & ~QEL_EVENTS_NOWAIT) == 0 ? (QEL_EVENTS_ALL | (flags & QEL_EVENTS_NOWAIT))
                                             : flags;
}
static_assert(NormalizeFlags(0) == QEL_EVENTS_ALL);
static_assert(NormalizeFlags(QEL_EVENTS_NOWAIT) == (QEL_EVENTS_ALL | QEL_EVENTS_NOWAIT));
static_assert(NormalizeFlags(QEL_EVENTS_IDLE) == QEL_EVENTS_IDLE);
static_assert(QEL_EVENTS_ALL == -3);

/*
 * Unlinks an event, given its predecessor (null for the first), and keeps
 * the tail and the marker on linked events.
 */
void UnlinkAfter(QueuedEvent *prev, QueuedEvent *event) {
    if (prev == nullptr) {
        notifier.firstEvent = event->next;
    } else {
        prev->next = event->next;
    }
    if (notifier.lastEvent == event) {
        notifier.lastEvent = prev;
    }
    if (notifier.markerEvent == event) {
        notifier.markerEvent = prev;
    }
}

void CallSetupProcs(int flags) {
    for (EventSourceEntry *s = notifier.firstEventSource; s != nullptr; s = s->next) {
        if (s->setupProc != nullptr) {
            s->setupProc(s->data, flags);
        }
    }
}

void CallCheckProcs(int flags) {
    for (EventSourceEntry *s = notifier.firstEventSource; s != nullptr; s = s->next) {
        if (s->checkProc != nullptr) {
            s->checkProc(s->data, flags);
        }
    }
}

/* Restores the service mode on every way out of Qel_DoOneEvent. */
class ServiceModeGuard {
  public:
    ServiceModeGuard() : saved_(notifier.serviceMode) { notifier.serviceMode = SERVICE_MODE_NONE; }
    ~ServiceModeGuard() { notifier.serviceMode = saved_; }
    ServiceModeGuard(const ServiceModeGuard &) = delete;
    ServiceModeGuard &operator=(const ServiceModeGuard &) = delete;

  private:
    int saved_;
};

}  // namespace

/* ------------------------------------------------------------------------
 * Event sources.
 */

void Qel_CreateEventSource(Qel_EventSetupProc *setupProc, Qel_EventCheckProc *checkProc,
                           Qel_ClientData data) {
    InitNotifier();
    auto *s = reinterpret_cast<EventSourceEntry *>(Qel_Alloc(sizeof(EventSourceEntry)));
    *s = EventSourceEntry{setupProc, checkProc, data, notifier.firstEventSource};
    notifier.firstEventSource = s;
}

void Qel_DeleteEventSource(Qel_EventSetupProc *setupProc, Qel_EventCheckProc *checkProc,
                           Qel_ClientData data) {
    InitNotifier();
    for (EventSourceEntry **link = &notifier.firstEventSource; *link != nullptr;
         link = &(*link)->next) {
        EventSourceEntry *s = *link;
        if (s->setupProc == setupProc && s->checkProc == checkProc && s->data == data) {
            *link = s->next;
            FreeBlock(s);
            return;
        }
    }
}

/* ------------------------------------------------------------------------
 * The queue.
 */

void Qel_QueueEvent(QueuedEvent *event, int position) {
    InitNotifier();
    NotifierState &n = notifier;
    switch (position) {
    case QUEUE_POS_HEAD:
        event->next = n.firstEvent;
        n.firstEvent = event;
        if (n.lastEvent == nullptr) {
            n.lastEvent = event;
        }
        break;
    case QUEUE_POS_MARK:
        if (n.markerEvent != nullptr) {
            event->next = n.markerEvent->next;
            n.markerEvent->next = event;
        } else {
            event->next = n.firstEvent;
            n.firstEvent = event;
        }
        n.markerEvent = event;
        if (event->next == nullptr) {
            n.lastEvent = event;
        }
        break;
    default: /* QUEUE_POS_TAIL */
        event->next = nullptr;
        if (n.firstEvent == nullptr) {
            n.firstEvent = event;
        } else {
            n.lastEvent->next = event;
        }
        n.lastEvent = event;
        break;
    }
}

void Qel_DeleteEvents(Qel_EventDeleteProc *proc, Qel_ClientData data) {
    InitNotifier();
    QueuedEvent *prev = nullptr;
    QueuedEvent *ev = notifier.firstEvent;
    while (ev != nullptr) {
        if (proc(ev, data) == 1) {
            QueuedEvent *next = ev->next;
            UnlinkAfter(prev, ev);
            DisposeEvent(ev);
            ev = next;
        } else {
            prev = ev;
            ev = ev->next;
        }
    }
}

int Qel_ServiceEvent(int flags) {
    InitNotifier();
    if (Qel_AsyncReady()) {
        Qel_AsyncInvoke(nullptr, 0);
        return 1;
    }
    flags = NormalizeFlags(flags);
    for (QueuedEvent *ev = notifier.firstEvent; ev != nullptr; ev = ev->next) {
        Qel_EventProc *proc = ev->proc;
        if (proc == nullptr) {
            continue; /* its handler is running further up the stack */
        }
        ev->proc = nullptr;
        ServiceFrame frame{ev, false, activeServices};
        activeServices = &frame;
        int handled = proc(ev, flags);
        activeServices = frame.outer;
        if (frame.deleted) {
            /* Already unlinked by Qel_DeleteEvents; the walk cannot go on from it. */
            FreeBlock(ev);
            return 1;
        }
        if (handled == 1) {
            /* The handler may have queued or deleted others: search from the head. */
            QueuedEvent *prev = nullptr;
            for (QueuedEvent *p = notifier.firstEvent; p != nullptr && p != ev; p = p->next) {
                prev = p;
            }
            UnlinkAfter(prev, ev);
            FreeBlock(ev);
            return 1;
        }
        ev->proc = proc;
    }
    return 0;
}

/* ------------------------------------------------------------------------
 * Service mode and block time.
 */

int Qel_GetServiceMode() {
    InitNotifier();
    return notifier.serviceMode;
}

int Qel_SetServiceMode(int mode) {
    InitNotifier();
    int old = notifier.serviceMode;
    notifier.serviceMode = mode;
    return old;
}

void Qel_SetMaxBlockTime(const Qel_Time *time) {
    InitNotifier();
    NotifierState &n = notifier;
    if (!n.blockTimeSet || time->sec < n.blockTime.sec ||
        (time->sec == n.blockTime.sec && time->usec < n.blockTime.usec)) {
        n.blockTime = *time;
        n.blockTimeSet = 1;
    }
    /* During a traversal the caller passes the block time on itself. */
    if (!n.inTraversal) {
        Qel_SetTimer(&n.blockTime);
    }
}

/* ------------------------------------------------------------------------
 * Running the loop.
 */

int Qel_DoOneEvent(int flags) {
    InitNotifier();
    if (Qel_AsyncReady()) {
        Qel_AsyncInvoke(nullptr, 0);
        return 1;
    }
    flags = NormalizeFlags(flags);
    ServiceModeGuard modeGuard;
    NotifierState &n = notifier;

    for (;;) {
        int waitResult = 0;
        if ((flags & ~QEL_EVENTS_NOWAIT) == QEL_EVENTS_IDLE) {
            /* Idle-only calls never block. */
            flags = QEL_EVENTS_IDLE | QEL_EVENTS_NOWAIT;
        } else {
            if (Qel_ServiceEvent(flags)) {
                return 1;
            }
            if (flags & QEL_EVENTS_NOWAIT) {
                n.blockTime = Qel_Time{0, 0};
                n.blockTimeSet = 1;
            } else {
                n.blockTimeSet = 0;
            }

            int wasInTraversal = n.inTraversal;
            n.inTraversal = 1;
            CallSetupProcs(flags);
            n.inTraversal = wasInTraversal;

            if ((flags & QEL_EVENTS_NOWAIT) || n.blockTimeSet) {
                Qel_Time limit = n.blockTime;
                waitResult = Qel_WaitForEvent(&limit);
            } else {
                waitResult = Qel_WaitForEvent(nullptr);
            }
            if (waitResult < 0) {
                return 0;
            }

            CallCheckProcs(flags);
            if (Qel_ServiceEvent(flags)) {
                return 1;
            }
        }
        if ((flags & QEL_EVENTS_IDLE) && QelServiceIdle()) {
            return 1;
        }
        if ((flags & QEL_EVENTS_NOWAIT) || waitResult == 1) {
            return waitResult;
        }
    }
}

int Qel_ServiceAll() {
    InitNotifier();
    NotifierState &n = notifier;
    if (n.serviceMode == SERVICE_MODE_NONE) {
        return 0;
    }
    n.serviceMode = SERVICE_MODE_NONE;
    if (Qel_AsyncReady()) {
        Qel_AsyncInvoke(nullptr, 0);
    }

    int wasInTraversal = n.inTraversal;
    n.inTraversal = 1;
    n.blockTimeSet = 0;
    CallSetupProcs(QEL_EVENTS_ALL);
    CallCheckProcs(QEL_EVENTS_ALL);

    int result = 0;
    while (Qel_ServiceEvent(0)) {
        result = 1;
    }
    if (QelServiceIdle()) {
        result = 1;
    }

    if (n.blockTimeSet) {
        Qel_SetTimer(&n.blockTime);
    } else {
        Qel_SetTimer(nullptr);
    }
    n.inTraversal = wasInTraversal;
    n.serviceMode = SERVICE_MODE_ALL;
    return result;
}
