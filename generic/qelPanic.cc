/*
 * qelPanic.cc --
 *
 *	The fatal-error path.  panic() formats its message and hands it to the
 *	procedure installed with Qel_SetPanicProc, or prints it on standard
 *	error.  The process then stops: a panic means that an internal record
 *	is no longer trustworthy, so nothing may run after it.  A hook that
 *	must keep the process alive (a test harness, say) leaves the panic by
 *	a non-local exit of its own.
 */

#include "qelInt.h"

#include <cstdio>
#include <cstdlib>

namespace {
Qel_PanicProc *panicProc = nullptr;
}

void Qel_SetPanicProc(Qel_PanicProc *proc) { panicProc = proc; }

void panic(const char *format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (panicProc != nullptr) {
        panicProc("%s", message);
    } else {
        std::fprintf(stderr, "%s\n", message);
        std::fflush(stderr);
    }
    std::abort();
}
