/*
 * qelExit.cc --
 *
 *	Exit handlers and the orderly end of the process.  Qel_Finalize runs
 *	every exit handler once, most recently created first, including
 *	handlers created while it runs (the event sources, the channel layer
 *	and the allocator's own tables all clean up this way); afterwards the
 *	process-wide services are uninitialised and set themselves up again on
 *	their next use; so is the engine's set-up, which has no exit handler.
 *	Qel_Exit finalizes and ends the process.
 */

#include "qelCompile.h"

#include <cstdlib>

namespace {

struct ExitHandlerEntry {
    Qel_ExitProc *proc;
    Qel_ClientData data;
    ExitHandlerEntry *next;
};

ExitHandlerEntry *firstExitHandler = nullptr;
bool inFinalize = false;

}  // namespace

void Qel_CreateExitHandler(Qel_ExitProc *proc, Qel_ClientData data) {
    auto *h = reinterpret_cast<ExitHandlerEntry *>(Qel_Alloc(sizeof(ExitHandlerEntry)));
    *h = ExitHandlerEntry{proc, data, firstExitHandler};
    firstExitHandler = h;
}

void Qel_DeleteExitHandler(Qel_ExitProc *proc, Qel_ClientData data) {
    for (ExitHandlerEntry **link = &firstExitHandler; *link != nullptr; link = &(*link)->next) {
        ExitHandlerEntry *h = *link;
        if (h->proc == proc && h->data == data) {
            *link = h->next;
            Qel_Free(reinterpret_cast<char *>(h));
            return;
        }
    }
}

void Qel_Finalize() {
    /* An exit handler that calls Qel_Exit or Qel_Finalize must not restart the list. */
    if (inFinalize) {
        return;
    }
    inFinalize = true;
    while (firstExitHandler != nullptr) {
        ExitHandlerEntry *h = firstExitHandler;
        firstExitHandler = h->next;
        Qel_ExitProc *proc = h->proc;
        Qel_ClientData data = h->data;
        /* Freed before the call: the handler may release the allocator's own tables. */
        Qel_Free(reinterpret_cast<char *>(h));
        (*proc)(data);
    }
    /*
     * Then the services that set themselves up on first use without an
     * exit handler: the engine's (and with it the compiler's aux data
     * types).  The environment keeps no cache on Linux, and no library
     * is loaded that would need unloading here.
     */
    QelFinalizeExecEnv();
    firstExitHandler = nullptr;
    inFinalize = false;
}

int QelInExit() { return inFinalize ? 1 : 0; }

void Qel_Exit(int status) {
    Qel_Finalize();
    std::exit(status);
}
