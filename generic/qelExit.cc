/*
 * qelExit.cc --
 *
 *	Exit handlers and the orderly end of the process: Qel_Finalize runs
 *	every exit handler, most recently created first (including handlers
 *	created while it runs), and Qel_Exit finalizes and ends the process.
 */

#include "qelInt.h"

#include <cstdlib>

namespace {

struct ExitHandler {
    Qel_ExitProc *proc;
    Qel_ClientData data;
    ExitHandler *next;
};

ExitHandler *firstExitHandler = nullptr;
bool inFinalize = false;

}  // namespace

void Qel_CreateExitHandler(Qel_ExitProc *proc, Qel_ClientData data) {
    auto *h = reinterpret_cast<ExitHandler *>(Qel_Alloc(sizeof(ExitHandler)));
    *h = ExitHandler{proc, data, firstExitHandler};
    firstExitHandler = h;
}

void Qel_DeleteExitHandler(Qel_ExitProc *proc, Qel_ClientData data) {
    for (ExitHandler **link = &firstExitHandler; *link != nullptr;
         link = &(*link)->next) {
        ExitHandler *h = *link;
        if (h->proc == proc && h->data == data) {
            *link = h->next;
            Qel_Free(reinterpret_cast<char *>(h));
            return;
        }
    }
}

void Qel_Finalize() {
    if (inFinalize) {
        return;
    }
    inFinalize = true;
    while (firstExitHandler != nullptr) {
        ExitHandler *h = firstExitHandler;
        firstExitHandler = h->next;
        Qel_ExitProc *proc = h->proc;
        Qel_ClientData data = h->data;
        /* The handler may be the allocator's own table: unlink first. */
        Qel_Free(reinterpret_cast<char *>(h));
        (*proc)(data);
    }
    inFinalize = false;
}

void Qel_Exit(int status) {
    Qel_Finalize();
    std::exit(status);
}
