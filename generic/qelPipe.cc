/*
 * qelPipe.cc --
 *
 *	Running external programs, the part that is the same everywhere: the
 *	pipeline syntax (programs separated by "|" and "|&", redirections of
 *	the standard streams to files, channels and literal text, "&" for the
 *	background), starting one process per program through the platform's
 *	process layer, opening a pipeline as a channel, waiting for the
 *	processes and turning their exit status and standard-error text into
 *	a result, the list of detached processes that are reaped as they end,
 *	and the exec and pid commands.
 */

#include "qelPipe.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

namespace {

/*
 * The exit status in the traditional wait-status layout: a normal exit
 * has the code in the high byte and 0 below; a stopped process 127 in the
 * low byte and the signal above it; a killed one the signal in the low
 * seven bits (the eighth tells of a core dump).
 */
constexpr bool StatusExited(int status) { return (status & 0x7f) == 0; }
constexpr int StatusExitCode(int status) { return (status >> 8) & 0xff; }
constexpr bool StatusStopped(int status) { return (status & 0xff) == 0x7f; }
constexpr int StatusStopSignal(int status) { return (status >> 8) & 0xff; }
constexpr bool StatusKilled(int status) { return !StatusExited(status) && !StatusStopped(status); }
constexpr int StatusKillSignal(int status) { return status & 0x7f; }

/* ------------------------------------------------------------------------
 * Small helpers.
 */

/* An array in the interpreter allocator, freed with the scope. */
template <typename T>
class AllocArray {
  public:
    explicit AllocArray(int count)
        : p_(reinterpret_cast<T *>(Qel_Alloc(static_cast<unsigned>(
              static_cast<size_t>(count > 0 ? count : 1) * sizeof(T))))) {}
    ~AllocArray() {
        if (p_ != nullptr) {
            Qel_Free(reinterpret_cast<char *>(p_));
        }
    }
    AllocArray(const AllocArray &) = delete;
    AllocArray &operator=(const AllocArray &) = delete;
    T &operator[](int i) { return p_[i]; }
    T *get() { return p_; }
    /* Hands the block to the caller. */
    T *release() {
        T *p = p_;
        p_ = nullptr;
        return p;
    }

  private:
    T *p_;
};

void CloseFile(ChildFile *&file) {
    if (file != nullptr) {
        QelpCloseFile(file);
        file = nullptr;
    }
}

/* Appends bytes to the result value, which may hold any bytes (NUL included). */
void AppendToResult(Qel_Interp *interp, const char *bytes, int length) {
    Qel_Obj *result = Qel_GetObjResult(interp);
    if (Qel_IsShared(result)) {
        result = Qel_DuplicateObj(result);
        Qel_SetObjResult(interp, result);
    }
    Qel_AppendToObj(result, bytes, length);
}

void AppendText(Qel_Interp *interp, const char *text) {
    AppendToResult(interp, text, static_cast<int>(std::strlen(text)));
}

/* A system error after a prefix; sets the error code as Qel_PosixError does. */
void AppendPosixError(Qel_Interp *interp, const char *prefix) {
    AppendText(interp, prefix);
    AppendText(interp, Qel_PosixError(interp));
}

/* ------------------------------------------------------------------------
 * Detached processes.
 */

struct DetachedProc {
    Qel_Pid pid;
    int watch;  /* token of QelpWatchChild, or -1 */
    DetachedProc *next;
};

DetachedProc *detachedList = nullptr;
bool reapSourceCreated = false;

/*
 * The event loop reaps on every pass while detached processes remain: the
 * platform's watch reports most of them as they end, and this catches
 * those it could not watch.
 */
void ReapCheckProc(Qel_ClientData, int) {
    if (detachedList != nullptr) {
        Qel_ReapDetachedProcs();
    }
}

void ReapExitHandler(Qel_ClientData) {
    Qel_DeleteEventSource(nullptr, ReapCheckProc, nullptr);
    reapSourceCreated = false;
    for (DetachedProc *d = detachedList; d != nullptr; d = d->next) {
        QelpUnwatchChild(d->watch);
        d->watch = -1;
    }
}

void EnsureReapSource() {
    if (reapSourceCreated || QelInExit()) {
        return;
    }
    reapSourceCreated = true;
    Qel_CreateEventSource(nullptr, ReapCheckProc, nullptr);
    Qel_CreateExitHandler(ReapExitHandler, nullptr);
}

/* ------------------------------------------------------------------------
 * Pipeline syntax.
 */

enum class Stream { Input, Output, Error };
enum class Target { File, Channel, Literal };

/* One redirection word, its operator decoded. */
struct Redirection {
    Stream stream;
    Target target;
    bool append;        /* ">>", "2>>", ">>&" */
    bool bothStreams;   /* ">&", ">>&", ">&@": standard error goes along */
    int operatorLength; /* bytes of the operator at the start of the word */
};

/* Decodes a word that starts a redirection; false for an ordinary word. */
bool ParseRedirection(const char *p, Redirection *r) {
    *r = Redirection{Stream::Input, Target::File, false, false, 0};
    if (p[0] == '<') {
        if (p[1] == '<') {
            r->target = Target::Literal;
            r->operatorLength = 2;
        } else if (p[1] == '@') {
            r->target = Target::Channel;
            r->operatorLength = 2;
        } else {
            r->operatorLength = 1;
        }
        return true;
    }
    int j;
    if (p[0] == '>') {
        r->stream = Stream::Output;
        j = 1;
    } else if (p[0] == '2' && p[1] == '>') {
        r->stream = Stream::Error;
        j = 2;
    } else {
        return false;
    }
    if (p[j] == '>') {
        r->append = true; /* after ">>" an "@" belongs to the file name */
        ++j;
    }
    if (r->stream == Stream::Output && p[j] == '&') {
        r->bothStreams = true;
        ++j;
    }
    if (!r->append && p[j] == '@') {
        r->target = Target::Channel;
        ++j;
    }
    r->operatorLength = j;
    return true;
}

/* One program of the pipeline: a run of its words. */
struct Program {
    int first;          /* index into the word array */
    int count;
    bool errorToPipe;   /* followed by "|&" */
};

/*
 * The files that the scan of the words collects.  Each is owned here
 * until it is handed on; the error stream may share the output's file
 * (">&"), and then it is closed only once.
 */
struct Redirects {
    ChildFile *input = nullptr;
    const char *literal = nullptr; /* the value of "<<" */
    ChildFile *output = nullptr;
    ChildFile *error = nullptr;
    bool inputRedirected = false;
    bool outputRedirected = false;
    bool errorRedirected = false;
    bool errorIsOutput = false;

    void SetInput(ChildFile *file, const char *text) {
        CloseFile(input);
        input = file;
        literal = text;
        inputRedirected = true;
    }
    void SetOutput(ChildFile *file, bool both) {
        if (errorIsOutput) {
            errorIsOutput = false; /* the error stream keeps the old file */
        } else {
            CloseFile(output);
        }
        output = file;
        outputRedirected = true;
        if (both) {
            SetError(file);
            errorIsOutput = true;
        }
    }
    void SetError(ChildFile *file) {
        if (errorIsOutput) {
            errorIsOutput = false;
        } else {
            CloseFile(error);
        }
        error = file;
        errorRedirected = true;
    }
    ~Redirects() {
        CloseFile(input);
        if (!errorIsOutput) {
            CloseFile(error);
        }
        CloseFile(output);
    }
};

/* Opens the target of one redirection and records it; QEL_ERROR with the message. */
int Redirect(Qel_Interp *interp, const Redirection &r, const char *target, Redirects *files) {
    if (r.target == Target::Literal) {
        files->SetInput(nullptr, target);
        return QEL_OK;
    }
    bool reading = r.stream == Stream::Input;
    ChildFile *file;
    if (r.target == Target::Channel) {
        int mode;
        Qel_Channel chan = Qel_GetChannel(interp, target, &mode);
        if (chan == nullptr) {
            return QEL_ERROR;
        }
        int direction = reading ? QEL_READABLE : QEL_WRITABLE;
        file = nullptr;
        if (mode & direction) {
            if (!reading) {
                Qel_Flush(chan); /* what the script wrote comes before the child's output */
            }
            file = QelpMakeFile(chan, direction);
        }
        if (file == nullptr) {
            Qel_AppendResult(interp, "channel \"", target, "\" wasn't opened for ",
                             reading ? "reading" : "writing", nullptr);
            return QEL_ERROR;
        }
    } else {
        Qel_DString buffer;
        const char *native = Qel_TranslateFileName(interp, target, &buffer);
        if (native == nullptr) {
            Qel_DStringFree(&buffer);
            return QEL_ERROR;
        }
        int flags = reading ? O_RDONLY : (O_WRONLY | O_CREAT | (r.append ? O_APPEND : O_TRUNC));
        file = QelpOpenFile(native, flags);
        Qel_DStringFree(&buffer);
        if (file == nullptr) {
            Qel_AppendResult(interp, "couldn't ", reading ? "read" : "write", " file \"", target,
                             "\": ", Qel_PosixError(interp), nullptr);
            return QEL_ERROR;
        }
    }
    switch (r.stream) {
    case Stream::Input: files->SetInput(file, nullptr); break;
    case Stream::Output: files->SetOutput(file, r.bothStreams); break;
    case Stream::Error: files->SetError(file); break;
    }
    return QEL_OK;
}

/* Leaves the message of a misplaced separator; answers -1 for the caller to return. */
int IllegalBar(Qel_Interp *interp) {
    Qel_AppendResult(interp, "illegal use of | or |& in command", nullptr);
    return -1;
}

}  // namespace

/* ------------------------------------------------------------------------
 * Starting a pipeline.
 */

int QelCreatePipeline(Qel_Interp *interp, int argc, const char **argv, Qel_Pid **pidsOut,
                      ChildFile **inPipeOut, ChildFile **outPipeOut, ChildFile **errFileOut) {
    *pidsOut = nullptr;
    if (inPipeOut != nullptr) *inPipeOut = nullptr;
    if (outPipeOut != nullptr) *outPipeOut = nullptr;
    if (errFileOut != nullptr) *errFileOut = nullptr;

    /* Scan: redirections are taken out, the other words grouped into programs. */
    Redirects files;
    AllocArray<const char *> words(argc + 1);
    AllocArray<Program> programs(argc + 1);
    int numWords = 0;
    int numPrograms = 0;
    int programStart = 0;
    int lastBar = -1;
    for (int i = 0; i < argc; ++i) {
        const char *p = argv[i];
        if (p[0] == '|' && (p[1] == '\0' || (p[1] == '&' && p[2] == '\0'))) {
            if (i == lastBar + 1 || i == argc - 1) {
                return IllegalBar(interp);
            }
            lastBar = i;
            programs[numPrograms++] = Program{programStart, numWords - programStart, p[1] == '&'};
            programStart = numWords;
            continue;
        }
        Redirection r;
        if (!ParseRedirection(p, &r)) {
            words[numWords++] = p;
            continue;
        }
        const char *target = p + r.operatorLength;
        if (*target == '\0') {
            if (i + 1 >= argc) {
                Qel_AppendResult(interp, "can't specify \"", p, "\" as last word in command",
                                 nullptr);
                return -1;
            }
            target = argv[++i];
        }
        if (Redirect(interp, r, target, &files) != QEL_OK) {
            return -1;
        }
    }
    programs[numPrograms++] = Program{programStart, numWords - programStart, false};
    if (numWords == 0) {
        Qel_AppendResult(interp, "didn't specify command to execute", nullptr);
        return -1;
    }
    for (int k = 0; k < numPrograms; ++k) {
        if (programs[k].count == 0) {
            return IllegalBar(interp); /* only redirections between two bars */
        }
    }

    /*
     * The ends of the pipeline.  What goes to the caller (the two pipes and
     * the error file) is kept apart from what only the children use, which
     * the parent closes once they are started.
     */
    ChildFile *inPipe = nullptr, *outPipe = nullptr, *errFile = nullptr;
    ChildFile *firstInput = nullptr;   /* parent's copy of the first program's input */
    ChildFile *lastOutput = nullptr;   /* parent's copy of the last program's output */
    ChildFile *commonError = nullptr;  /* standard error of programs not followed by |& */
    bool ownsCommonError = true;
    AllocArray<Qel_Pid> pids(numPrograms);
    int numPids = 0;
    ChildFile *nextInput = nullptr;    /* read side of the pipe into the next program */
    bool failed = true;

    if (files.literal != nullptr) {
        firstInput = QelpCreateTempFile(files.literal, static_cast<int>(std::strlen(files.literal)));
        if (firstInput == nullptr) {
            Qel_AppendResult(interp, "couldn't create input file for command: ",
                             Qel_PosixError(interp), nullptr);
            goto done;
        }
    } else if (files.inputRedirected) {
        firstInput = files.input;
        files.input = nullptr;
    } else if (inPipeOut != nullptr) {
        if (!QelpCreatePipe(&firstInput, &inPipe)) {
            Qel_AppendResult(interp, "couldn't create input pipe for command: ",
                             Qel_PosixError(interp), nullptr);
            goto done;
        }
    } else if (Qel_Channel chan = Qel_GetStdChannel(QEL_STDIN)) {
        firstInput = QelpMakeFile(chan, QEL_READABLE);
    }

    if (files.outputRedirected) {
        lastOutput = files.output;
        files.output = nullptr;
    } else if (outPipeOut != nullptr) {
        if (!QelpCreatePipe(&outPipe, &lastOutput)) {
            Qel_AppendResult(interp, "couldn't create output pipe for command: ",
                             Qel_PosixError(interp), nullptr);
            goto done;
        }
    } else if (Qel_Channel chan = Qel_GetStdChannel(QEL_STDOUT)) {
        lastOutput = QelpMakeFile(chan, QEL_WRITABLE);
    }

    if (files.errorRedirected) {
        commonError = files.error;
        ownsCommonError = !files.errorIsOutput;
        files.error = nullptr;
        files.errorIsOutput = false;
    } else if (errFileOut != nullptr) {
        errFile = QelpCreateTempFile(nullptr, 0);
        if (errFile == nullptr) {
            Qel_AppendResult(interp, "couldn't create error file for command: ",
                             Qel_PosixError(interp), nullptr);
            goto done;
        }
        commonError = errFile;
        ownsCommonError = false;
    } else if (Qel_Channel chan = Qel_GetStdChannel(QEL_STDERR)) {
        commonError = QelpMakeFile(chan, QEL_WRITABLE);
    }
    Qel_ReapDetachedProcs();

    nextInput = firstInput;
    for (int k = 0; k < numPrograms; ++k) {
        const Program &prog = programs[k];
        const char **progWords = words.get() + prog.first;
        ChildFile *input = nextInput;
        ChildFile *output = lastOutput;
        ChildFile *pipeRead = nullptr, *pipeWrite = nullptr;
        bool last = k == numPrograms - 1;
        if (!last) {
            if (!QelpCreatePipe(&pipeRead, &pipeWrite)) {
                Qel_AppendResult(interp, "couldn't create pipe: ", Qel_PosixError(interp), nullptr);
                if (input != firstInput) {
                    CloseFile(input);
                }
                goto done;
            }
            output = pipeWrite;
        }
        ChildFile *error = prog.errorToPipe ? pipeWrite : commonError;

        /* The program's words for the child, null-terminated. */
        AllocArray<const char *> childArgv(prog.count + 1);
        for (int w = 0; w < prog.count; ++w) {
            childArgv[w] = progWords[w];
        }
        childArgv[prog.count] = nullptr;
        Qel_DString nameBuffer;
        const char *native = Qel_TranslateFileName(interp, progWords[0], &nameBuffer);
        int code = QEL_ERROR;
        if (native != nullptr) {
            code = QelpCreateProcess(interp, native, prog.count, childArgv.get(), input, output,
                                     error, &pids[numPids]);
        }
        Qel_DStringFree(&nameBuffer);

        /* The parent's copies of the pipe ends now belong to the children. */
        if (input != firstInput) {
            CloseFile(input);
        }
        CloseFile(pipeWrite);
        nextInput = pipeRead;
        if (code != QEL_OK) {
            CloseFile(nextInput);
            goto done;
        }
        ++numPids;
    }
    failed = false;

done:
    CloseFile(firstInput);
    if (commonError == lastOutput) {
        ownsCommonError = false; /* ">&": one file for both */
    }
    CloseFile(lastOutput);
    if (ownsCommonError) {
        CloseFile(commonError);
    }
    if (failed) {
        CloseFile(inPipe);
        CloseFile(outPipe);
        CloseFile(errFile);
        if (numPids > 0) {
            Qel_DetachPids(numPids, pids.get());
        }
        return -1;
    }
    if (inPipeOut != nullptr) *inPipeOut = inPipe;
    if (outPipeOut != nullptr) *outPipeOut = outPipe;
    if (errFileOut != nullptr) *errFileOut = errFile;
    *pidsOut = pids.release();
    return numPids;
}

/* ------------------------------------------------------------------------
 * Pipelines as channels.
 */

Qel_Channel Qel_OpenCommandChannel(Qel_Interp *interp, int argc, const char **argv, int flags) {
    Qel_Pid *pids;
    ChildFile *inPipe, *outPipe, *errFile;
    int numPids = QelCreatePipeline(interp, argc, argv, &pids,
                                    (flags & QEL_STDIN) ? &inPipe : nullptr,
                                    (flags & QEL_STDOUT) ? &outPipe : nullptr,
                                    (flags & QEL_STDERR) ? &errFile : nullptr);
    if (numPids < 0) {
        return nullptr;
    }
    if (!(flags & QEL_STDIN)) inPipe = nullptr;
    if (!(flags & QEL_STDOUT)) outPipe = nullptr;
    if (!(flags & QEL_STDERR)) errFile = nullptr;

    Qel_Channel chan = nullptr;
    if ((flags & QEL_ENFORCE_MODE) && (flags & QEL_STDOUT) && outPipe == nullptr) {
        Qel_AppendResult(interp, "can't read output from command:",
                         " standard output was redirected", nullptr);
    } else if ((flags & QEL_ENFORCE_MODE) && (flags & QEL_STDIN) && inPipe == nullptr) {
        Qel_AppendResult(interp, "can't write input to command:",
                         " standard input was redirected", nullptr);
    } else {
        chan = QelpCreateCommandChannel(outPipe, inPipe, errFile, numPids, pids);
        if (chan == nullptr) {
            Qel_AppendResult(interp, "pipe for command could not be created", nullptr);
        }
    }
    if (chan == nullptr) {
        Qel_DetachPids(numPids, pids);
        Qel_Free(reinterpret_cast<char *>(pids));
        CloseFile(inPipe);
        CloseFile(outPipe);
        CloseFile(errFile);
    }
    return chan;
}

/* ------------------------------------------------------------------------
 * Waiting for children.
 */

int QelCleanupChildren(Qel_Interp *interp, int numPids, const Qel_Pid *pids, Qel_Channel errorChan) {
    int result = QEL_OK;
    bool abnormalExit = false;
    for (int i = 0; i < numPids; ++i) {
        int status;
        Qel_Pid pid = Qel_WaitPid(pids[i], &status, 0);
        if (pid == static_cast<Qel_Pid>(-1)) {
            result = QEL_ERROR;
            if (interp != nullptr) {
                bool lost = errno == ECHILD;
                const char *message = lost ? "child process lost (is SIGCHLD ignored or trapped?)"
                                           : Qel_PosixError(interp);
                AppendText(interp, "error waiting for process to exit: ");
                AppendText(interp, message);
            }
            continue;
        }
        if (status == 0) {
            continue;
        }
        result = QEL_ERROR;
        if (StatusStopped(status)) {
            /* Still there: it is reaped once it goes on and ends. */
            Qel_DetachPids(1, &pids[i]);
        }
        if (interp == nullptr) {
            continue;
        }
        char pidText[32];
        std::snprintf(pidText, sizeof pidText, "%ld", QelpGetPid(pid));
        if (StatusExited(status)) {
            char codeText[32];
            std::snprintf(codeText, sizeof codeText, "%d", StatusExitCode(status));
            abnormalExit = true;
            Qel_SetErrorCode(interp, "CHILDSTATUS", pidText, codeText, nullptr);
        } else if (StatusKilled(status)) {
            int sig = StatusKillSignal(status);
            const char *message = Qel_SignalMsg(sig);
            Qel_SetErrorCode(interp, "CHILDKILLED", pidText, Qel_SignalId(sig), message, nullptr);
            AppendText(interp, "child killed: ");
            AppendText(interp, message);
            AppendText(interp, "\n");
        } else if (StatusStopped(status)) {
            int sig = StatusStopSignal(status);
            const char *message = Qel_SignalMsg(sig);
            Qel_SetErrorCode(interp, "CHILDSUSP", pidText, Qel_SignalId(sig), message, nullptr);
            AppendText(interp, "child suspended: ");
            AppendText(interp, message);
            AppendText(interp, "\n");
        } else {
            AppendText(interp, "child wait status didn't make sense\n");
        }
    }

    bool errorText = false;
    if (errorChan != nullptr) {
        if (interp != nullptr) {
            Qel_Seek(errorChan, 0, QEL_SEEK_SET);
            char buffer[1000];
            for (;;) {
                int n = Qel_Read(errorChan, buffer, sizeof buffer);
                if (n < 0) {
                    result = QEL_ERROR;
                    AppendPosixError(interp, "error reading stderr output file: ");
                    break;
                }
                if (n == 0) {
                    break;
                }
                AppendToResult(interp, buffer, n);
                errorText = true;
                result = QEL_ERROR;
            }
        }
        Qel_Close(nullptr, errorChan);
    }
    if (abnormalExit && !errorText) {
        AppendText(interp, "child process exited abnormally");
    }
    return result;
}

/* ------------------------------------------------------------------------
 * Detached processes.
 */

void Qel_DetachPids(int numPids, const Qel_Pid *pids) {
    if (numPids <= 0) {
        return;
    }
    EnsureReapSource();
    for (int i = 0; i < numPids; ++i) {
        auto *d = reinterpret_cast<DetachedProc *>(Qel_Alloc(sizeof(DetachedProc)));
        d->pid = pids[i];
        d->watch = reapSourceCreated ? QelpWatchChild(pids[i]) : -1;
        d->next = detachedList;
        detachedList = d;
    }
}

void Qel_ReapDetachedProcs() {
    DetachedProc **link = &detachedList;
    while (DetachedProc *d = *link) {
        int status;
        Qel_Pid pid = Qel_WaitPid(d->pid, &status, QEL_WNOHANG);
        bool gone;
        if (pid == static_cast<Qel_Pid>(-1)) {
            gone = errno == ECHILD;
        } else if (pid == 0) {
            gone = !QelpIsStarted(d->pid); /* not one of ours: nothing to wait for */
        } else {
            gone = !StatusStopped(status);
        }
        if (gone) {
            *link = d->next;
            QelpUnwatchChild(d->watch);
            Qel_Free(reinterpret_cast<char *>(d));
        } else {
            link = &d->next;
        }
    }
}

/* ------------------------------------------------------------------------
 * Commands.
 */

int Qel_ExecCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    bool keepNewline = false;
    int first = 1;
    for (; first < argc && argv[first][0] == '-'; ++first) {
        if (std::strcmp(argv[first], "-keepnewline") == 0) {
            keepNewline = true;
        } else if (std::strcmp(argv[first], "--") == 0) {
            ++first;
            break;
        } else {
            Qel_AppendResult(interp, "bad switch \"", argv[first],
                             "\": must be -keepnewline or --", nullptr);
            return QEL_ERROR;
        }
    }
    if (first >= argc) {
        Qel_AppendResult(interp, "wrong # args: should be \"", argv[0],
                         " ?switches? arg ?arg ...?\"", nullptr);
        return QEL_ERROR;
    }
    int count = argc - first;
    const char **words = argv + first;

    if (std::strcmp(words[count - 1], "&") == 0) {
        /* In the background: the pids come back at once and nobody waits. */
        Qel_Pid *pids;
        int numPids = QelCreatePipeline(interp, count - 1, words, &pids, nullptr, nullptr, nullptr);
        if (numPids < 0) {
            return QEL_ERROR;
        }
        Qel_ResetResult(interp);
        for (int i = 0; i < numPids; ++i) {
            char text[32];
            std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(QelpGetPid(pids[i])));
            Qel_AppendElement(interp, text);
        }
        Qel_DetachPids(numPids, pids);
        Qel_Free(reinterpret_cast<char *>(pids));
        return QEL_OK;
    }

    Qel_Channel chan = Qel_OpenCommandChannel(interp, count, words, QEL_STDOUT | QEL_STDERR);
    if (chan == nullptr) {
        return QEL_ERROR;
    }
    Qel_DString output;
    Qel_DStringInit(&output);
    if (Qel_GetChannelMode(chan) & QEL_READABLE) {
        char buffer[4096];
        for (;;) {
            int n = Qel_Read(chan, buffer, sizeof buffer);
            if (n < 0) {
                Qel_DStringFree(&output);
                Qel_ResetResult(interp);
                Qel_AppendResult(interp, "error reading output from command: ",
                                 Qel_PosixError(interp), nullptr);
                Qel_Close(nullptr, chan);
                return QEL_ERROR;
            }
            if (n == 0) {
                break;
            }
            Qel_DStringAppend(&output, buffer, n);
        }
    }
    Qel_ResetResult(interp);
    Qel_SetObjResult(interp, Qel_NewStringObj(Qel_DStringValue(&output), Qel_DStringLength(&output)));
    Qel_DStringFree(&output);
    int code = Qel_Close(interp, chan);

    if (!keepNewline) {
        Qel_Obj *result = Qel_GetObjResult(interp);
        int length;
        const char *text = Qel_GetStringFromObj(result, &length);
        if (length > 0 && text[length - 1] == '\n') {
            if (Qel_IsShared(result)) {
                Qel_SetObjResult(interp, Qel_NewStringObj(text, length - 1));
            } else {
                Qel_SetObjLength(result, length - 1);
            }
        }
    }
    return code;
}

int Qel_PidObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc > 2) {
        Qel_WrongNumArgs(interp, 1, objv, "?channelId?");
        return QEL_ERROR;
    }
    char text[32];
    if (objc == 1) {
        std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(QelpCurrentPid()));
        Qel_SetObjResult(interp, Qel_NewStringObj(text, -1));
        return QEL_OK;
    }
    Qel_Channel chan = Qel_GetChannel(interp, Qel_GetStringFromObj(objv[1], nullptr), nullptr);
    if (chan == nullptr) {
        return QEL_ERROR;
    }
    int numPids;
    const Qel_Pid *pids;
    Qel_Obj *list = Qel_NewListObj(0, nullptr);
    if (QelpGetPipePids(chan, &numPids, &pids)) {
        for (int i = 0; i < numPids; ++i) {
            std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(QelpGetPid(pids[i])));
            Qel_ListObjAppendElement(nullptr, list, Qel_NewStringObj(text, -1));
        }
    }
    Qel_SetObjResult(interp, list);
    return QEL_OK;
}
