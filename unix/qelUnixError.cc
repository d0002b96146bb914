/*
 * qelUnixError.cc --
 *
 *	Symbolic names and messages of errno values and of signals, from the
 *	system's own fixed table (never the C library's texts, which vary).
 *	Where Linux gives two names one value, the first of the table wins:
 *	EAGAIN over EWOULDBLOCK, EDEADLK over EDEADLOCK, EOPNOTSUPP over
 *	ENOTSUP.
 */

#include "qelInt.h"

#include <cerrno>
#include <csignal>

namespace {

// Translates errno values and signal numbers into fixed English text, in two forms: the symbolic
// name and a readable message. Two constant tables hold the rows, and a linear search over each
// returns the matching row or null. The four public functions at the end are thin wrappers that
// pick one field of the row found, or a fallback text when there is none. Nothing here is modified
// at run time, so calls may come in any order. Callers receive pointers to string literals, which
// they must neither change nor free.
struct ErrnoEntry {
    // The search key, taken from the system's macro, so the rows follow the platform's numbering.
    int value;
    const char *name;
    // Lower-case wording without a final period, so that it can end a longer error message.
    const char *message;
};

// Order matters only between rows of equal value, because the search stops at the first match. A
// new row whose value is already present would never be found. Values without a row, such as
// EILSEQ, get the fallback text.
constexpr ErrnoEntry kErrnos[] = {
    {EPERM, "EPERM", "not owner"},
    {ENOENT, "ENOENT", "no such file or directory"},
    {ESRCH, "ESRCH", "no such process"},
    {EINTR, "EINTR", "interrupted system call"},
    {EIO, "EIO", "I/O error"},
    {ENXIO, "ENXIO", "no such device or address"},
    {E2BIG, "E2BIG", "argument list too long"},
    {ENOEXEC, "ENOEXEC", "exec format error"},
    {EBADF, "EBADF", "bad file number"},
    {ECHILD, "ECHILD", "no children"},
    {EAGAIN, "EAGAIN", "resource temporarily unavailable"},
    {ENOMEM, "ENOMEM", "not enough memory"},
    {EACCES, "EACCES", "permission denied"},
    {EFAULT, "EFAULT", "bad address in system call argument"},
    {EBUSY, "EBUSY", "file busy"},
    {EEXIST, "EEXIST", "file already exists"},
    {EXDEV, "EXDEV", "cross-domain link"},
    {ENODEV, "ENODEV", "no such device"},
    {ENOTDIR, "ENOTDIR", "not a directory"},
    {EISDIR, "EISDIR", "illegal operation on a directory"},
    {EINVAL, "EINVAL", "invalid argument"},
    {ENFILE, "ENFILE", "file table overflow"},
    {EMFILE, "EMFILE", "too many open files"},
    {ENOTTY, "ENOTTY", "inappropriate device for ioctl"},
    {EFBIG, "EFBIG", "file too large"},
    {ENOSPC, "ENOSPC", "no space left on device"},
    {ESPIPE, "ESPIPE", "invalid seek"},
    {EROFS, "EROFS", "read-only file system"},
    {EMLINK, "EMLINK", "too many links"},
    {EPIPE, "EPIPE", "broken pipe"},
    {EDOM, "EDOM", "math argument out of range"},
    {ERANGE, "ERANGE", "math result unrepresentable"},
    {EDEADLK, "EDEADLK", "resource deadlock avoided"},
    {ENAMETOOLONG, "ENAMETOOLONG", "file name too long"},
    {ENOLCK, "ENOLCK", "no locks available"},
    {ENOSYS, "ENOSYS", "function not implemented"},
    {ENOTEMPTY, "ENOTEMPTY", "directory not empty"},
    {EDQUOT, "EDQUOT", "disk quota exceeded"},
    {EREMOTE, "EREMOTE", "pathname hit remote file system"},
    {ELOOP, "ELOOP", "too many levels of symbolic links"},
    {EUSERS, "EUSERS", "too many users"},
    {ENOTSOCK, "ENOTSOCK", "socket operation on non-socket"},
    {EDESTADDRREQ, "EDESTADDRREQ", "destination address required"},
    {EMSGSIZE, "EMSGSIZE", "message too long"},
    {EPROTOTYPE, "EPROTOTYPE", "protocol wrong type for socket"},
    {ENOPROTOOPT, "ENOPROTOOPT", "bad proocol option"},
    {EPROTONOSUPPORT, "EPROTONOSUPPORT", "protocol not suppored"},
    {ESOCKTNOSUPPORT, "ESOCKTNOSUPPORT", "socket type not supported"},
    {EOPNOTSUPP, "EOPNOTSUPP", "operation not supported on socket"},
    {EPFNOSUPPORT, "EPFNOSUPPORT", "protocol family not supported"},
    {EAFNOSUPPORT, "EAFNOSUPPORT", "address family not supported by protocol family"},
    {EADDRINUSE, "EADDRINUSE", "address already in use"},
    {EADDRNOTAVAIL, "EADDRNOTAVAIL", "can't assign requested address"},
    {ENETDOWN, "ENETDOWN", "network is down"},
    {ENETUNREACH, "ENETUNREACH", "network is unreachable"},
    {ENETRESET, "ENETRESET", "network dropped connection on reset"},
    {ECONNABORTED, "ECONNABORTED", "software caused connection abort"},
    {ECONNRESET, "ECONNRESET", "connection reset by peer"},
    {ENOBUFS, "ENOBUFS", "no buffer space available"},
    {EISCONN, "EISCONN", "socket is already connected"},
    {ENOTCONN, "ENOTCONN", "socket is not connected"},
    {ESHUTDOWN, "ESHUTDOWN", "can't send afer socket shutdown"},
    {ETOOMANYREFS, "ETOOMANYREFS", "too many references: can't splice"},
    {ETIMEDOUT, "ETIMEDOUT", "connection timed out"},
    {ECONNREFUSED, "ECONNREFUSED", "connection refused"},
    {EHOSTDOWN, "EHOSTDOWN", "host is down"},
    {EHOSTUNREACH, "EHOSTUNREACH", "host is unreachable"},
    {EALREADY, "EALREADY", "operation already in progress"},
    {ESTALE, "ESTALE", "stale remote file handle"},
    {EINPROGRESS, "EINPROGRESS", "operation now in progress"},
};

// Has the same shape as the errno row but is a separate type, so a row of one table cannot be
// returned as a row of the other.
struct SignalEntry {
    int value;
    const char *name;
    // May simply repeat the name, as the SIGABRT row does.
    const char *message;
};

/* The first six are the table every edition shares; the rest are Linux's. */
constexpr SignalEntry kSignals[] = {
    {SIGINT, "SIGINT", "interrupt"},
    {SIGILL, "SIGILL", "illegal instruction"},
    {SIGFPE, "SIGFPE", "floating-point exception"},
    {SIGSEGV, "SIGSEGV", "segmentation violation"},
    {SIGTERM, "SIGTERM", "software termination signal"},
    {SIGABRT, "SIGABRT", "SIGABRT"},
    {SIGHUP, "SIGHUP", "hangup"},
    {SIGQUIT, "SIGQUIT", "quit signal"},
    {SIGTRAP, "SIGTRAP", "trace trap"},
    {SIGBUS, "SIGBUS", "bus error"},
    {SIGKILL, "SIGKILL", "kill signal"},
    {SIGUSR1, "SIGUSR1", "user-defined signal 1"},
    {SIGUSR2, "SIGUSR2", "user-defined signal 2"},
    {SIGPIPE, "SIGPIPE", "write on pipe with no readers"},
    {SIGALRM, "SIGALRM", "alarm clock"},
    {SIGSTKFLT, "SIGSTKFLT", "stack fault"},
    {SIGCHLD, "SIGCHLD", "child status changed"},
    {SIGCONT, "SIGCONT", "continue after stop"},
    {SIGSTOP, "SIGSTOP", "stop"},
    {SIGTSTP, "SIGTSTP", "stop signal from tty"},
    {SIGTTIN, "SIGTTIN", "background tty read"},
    {SIGTTOU, "SIGTTOU", "background tty write"},
    {SIGURG, "SIGURG", "urgent I/O condition"},
    {SIGXCPU, "SIGXCPU", "exceeded CPU time limit"},
    {SIGXFSZ, "SIGXFSZ", "exceeded file size limit"},
    {SIGVTALRM, "SIGVTALRM", "virtual time alarm"},
    {SIGPROF, "SIGPROF", "profiling timer expired"},
    {SIGWINCH, "SIGWINCH", "window changed"},
    {SIGIO, "SIGIO", "input/output possible signal"},
    {SIGPWR, "SIGPWR", "power-fail restart"},
    {SIGSYS, "SIGSYS", "bad argument to system call"},
};

const ErrnoEntry *FindErrno(int value) {
    // The loop variable must stay a reference: its address is returned, and the address of a
    // by-value copy would dangle once the loop moved on.
    for (const ErrnoEntry &e : kErrnos) {
        if (e.value == value) {
            return &e;
        }
    }
    // Null means no row has this value. The public wrappers test for it, so it does not reach
    // their callers.
    return nullptr;
}

// Works like FindErrno. Real-time signals have no rows, so they yield null.
const SignalEntry *FindSignal(int value) {
    for (const SignalEntry &s : kSignals) {
        if (s.value == value) {
            return &s;
        }
    }
    return nullptr;
}

}  // namespace

// Takes no argument and reads errno at the moment of the call, so call it before any other library
// call can overwrite the failure's value.
const char *Qel_ErrnoId() {
    const ErrnoEntry *e = FindErrno(errno);
    return e != nullptr ? e->name : "unknown error";
}

// Takes the value explicitly, so a caller can save errno, do other work and ask later. With ENOENT
// the second row matches and the result is "no such file or directory"; with 0, which has no row,
// it is "unknown error".
const char *Qel_ErrnoMsg(int value) {
    const ErrnoEntry *e = FindErrno(value);
    return e != nullptr ? e->message : "unknown error";
}

// Expects a bare signal number. A raw status from wait must first go through WTERMSIG or WSTOPSIG.
const char *Qel_SignalId(int value) {
    const SignalEntry *s = FindSignal(value);
    return s != nullptr ? s->name : "unknown signal";
}

const char *Qel_SignalMsg(int value) {
    const SignalEntry *s = FindSignal(value);
    // The fallback is the same text that Qel_SignalId gives, so for an unlisted signal the name
    // and the message are identical.
    return s != nullptr ? s->message : "unknown signal";
}
