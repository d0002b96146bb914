/*
 * qelAsync.cc --
 *
 *	Asynchronous handlers: code that runs at an arbitrary moment (a signal
 *	handler, another thread) marks a handler, and the interpreter runs it
 *	later at a safe point: the notifier checks before servicing events,
 *	the execution engine between instructions.
 *
 *	Qel_AsyncMark only stores flags and wakes a blocked wait of the
 *	notifier, which is safe from a signal handler and from any thread.  The
 *	flags are lock-free atomics so that a mark made elsewhere is seen by the
 *	loop; everything else here runs on the loop's thread.
 */

#include "qelInt.h"

#include <atomic>
#include <new>

namespace {

struct AsyncEntry {
    std::atomic<int> ready;
    AsyncEntry *next;
    Qel_AsyncProc *proc;
    Qel_ClientData data;
};

static_assert(std::atomic<int>::is_always_lock_free,
              "marks must be plain stores, safe in a signal handler");

AsyncEntry *firstHandler = nullptr;
AsyncEntry *lastHandler = nullptr;
std::atomic<int> handlersRunning{0};

}  // namespace

std::atomic<int> qelAsyncMarked{0};

Qel_AsyncHandler Qel_AsyncCreate(Qel_AsyncProc *proc, Qel_ClientData data) {
    auto *a = new (Qel_Alloc(sizeof(AsyncEntry))) AsyncEntry;
    a->ready.store(0, std::memory_order_relaxed);
    a->next = nullptr;
    a->proc = proc;
    a->data = data;
    if (lastHandler == nullptr) {
        firstHandler = a;
    } else {
        lastHandler->next = a;
    }
    lastHandler = a;
    return reinterpret_cast<Qel_AsyncHandler>(a);
}

void Qel_AsyncMark(Qel_AsyncHandler handler) {
    auto *a = reinterpret_cast<AsyncEntry *>(handler);
    a->ready.store(1);
    if (!handlersRunning.load()) {
        qelAsyncMarked.store(1);
    }
    QelpWakeNotifier();
}

int Qel_AsyncInvoke(Qel_Interp *interp, int code) {
    if (!qelAsyncMarked.load()) {
        return code;
    }
    qelAsyncMarked.store(0);
    handlersRunning.store(1);
    if (interp == nullptr) {
        code = 0;
    }
    /* Rescan from the start after each call: handlers marked meanwhile run too. */
    for (;;) {
        AsyncEntry *a = firstHandler;
        while (a != nullptr && !a->ready.load()) {
            a = a->next;
        }
        if (a == nullptr) {
            break;
        }
        a->ready.store(0);
        code = a->proc(a->data, interp, code);
    }
    handlersRunning.store(0);
    /*
     * A mark that landed between the last scan and the line above set only
     * its handler's flag: raise the global one for it, or it would wait for
     * some later mark.
     */
    for (AsyncEntry *a = firstHandler; a != nullptr; a = a->next) {
        if (a->ready.load()) {
            qelAsyncMarked.store(1);
            break;
        }
    }
    return code;
}

void Qel_AsyncDelete(Qel_AsyncHandler handler) {
    auto *target = reinterpret_cast<AsyncEntry *>(handler);
    AsyncEntry *prev = nullptr;
    for (AsyncEntry *a = firstHandler; a != nullptr; prev = a, a = a->next) {
        if (a == target) {
            if (prev == nullptr) {
                firstHandler = a->next;
            } else {
                prev->next = a->next;
            }
            if (lastHandler == a) {
                lastHandler = prev;
            }
            a->~AsyncEntry();
            Qel_Free(reinterpret_cast<char *>(a));
            return;
        }
    }
}

int Qel_AsyncReady() { return QelAsyncMarked(); }
