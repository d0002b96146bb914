/*
 * qelIOCmd.cc --
 *
 *	The script commands on channels (open, close, puts, gets, read,
 *	flush, seek, tell, eof, fblocked, fconfigure, fcopy, source) and the
 *	services around them: parsing open access modes, the replaceable
 *	stat, access and open-file procedures, evaluating a script file,
 *	the errno helpers, and finding the kanji code of a file.
 */

#include "qelIO.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// The returned pointer belongs to the value, so it must not be freed and lasts no longer than that
// value's text.
const char *ArgText(Qel_Obj *v) { return Qel_GetStringFromObj(v, nullptr); }

// The return value is there so that a caller can hand the error on in one statement. GetChannelFor
// ignores it and returns null instead.
int NotOpenedFor(Qel_Interp *interp, const char *name, const char *what) {
    Qel_AppendResult(interp, "channel \"", name, "\" wasn't opened for ", what, nullptr);
    return QEL_ERROR;
}

/* Looks a channel up and checks its direction; leaves the error otherwise. */
Qel_Channel GetChannelFor(Qel_Interp *interp, Qel_Obj *nameObj, int direction) {
    // A null return means that the interpreter result already holds the message, so callers return
    // QEL_ERROR without adding anything.
    const char *name = ArgText(nameObj);
    int mode;
    Qel_Channel chan = Qel_GetChannel(interp, name, &mode);
    if (chan == nullptr) {
        return nullptr;
    }
    // Direction 0 accepts a channel open either way, as close and eof need. Otherwise the mode
    // that Qel_GetChannel stored must include the wanted bit.
    if (direction != 0 && !(mode & direction)) {
        NotOpenedFor(interp, name, direction == QEL_READABLE ? "reading" : "writing");
        return nullptr;
    }
    return chan;
}

}  // namespace

// Replaces whatever the result held with a message such as: error flushing "NAME": REASON. The
// reason is taken from errno, so errno must still hold the failure on entry; a cleanup call made
// between the failure and this one could change it.
int QelPosixErrorResult(Qel_Interp *interp, const char *prefix, const char *name) {
    Qel_ResetResult(interp);
    Qel_AppendResult(interp, prefix, " \"", name, "\": ", Qel_PosixError(interp), nullptr);
    return QEL_ERROR;
}

/* ------------------------------------------------------------------------
 * errno.
 */

int Qel_GetErrno() { return errno; }

// Lets code that detects a failure by itself choose the reason that Qel_PosixError will report, as
// Qel_EvalFile does with EFBIG and Qel_ReadObjCmd with ENOMEM.
void Qel_SetErrno(int value) { errno = value; }

// Returns the message for errno and also records it, with the symbolic name, as the POSIX error
// code of the interpreter. The number is kept aside and put back at the end, so callers still find
// the same errno even if recording the code disturbed it.
const char *Qel_PosixError(Qel_Interp *interp) {
    int value = errno;
    const char *id = Qel_ErrnoId();
    const char *msg = Qel_ErrnoMsg(value);
    Qel_SetErrorCode(interp, "POSIX", id, msg, nullptr);
    errno = value;
    return msg;
}

/* ------------------------------------------------------------------------
 * Access modes.
 */

int QelGetOpenMode(Qel_Interp *interp, const char *access, int *seekToEndOut) {
    *seekToEndOut = 0;
    // The result is a set of open flags, or -1 for a bad access string. The seek flag is 1 when
    // the caller must move to the end of the file after opening, and each failure path after it
    // was set clears it again. The interpreter may be null, in which case no message is left.
    int mode = 0;
    // A lower-case first letter selects the short form (r, w, a, each with an optional +).
    // Anything else is taken as a list of flag words, including the empty string, which gives an
    // empty list and fails further down for want of an access word.
    if (std::islower(static_cast<unsigned char>(access[0]))) {
        switch (access[0]) {
        case 'r': mode = O_RDONLY; break;
        case 'w': mode = O_WRONLY | O_CREAT | O_TRUNC; break;
        case 'a':
            // The short form sets no O_APPEND: it relies on the caller to seek to the end once.
            // The word APPEND below sets both the flag and the seek request.
            mode = O_WRONLY | O_CREAT;
            *seekToEndOut = 1;
            break;
        default: goto illegal;
        }
        if (access[1] == '+') {
            // Only the access part is replaced, so creation and truncation survive: w+ turns
            // O_WRONLY | O_CREAT | O_TRUNC into O_RDWR | O_CREAT | O_TRUNC. The plus must be the
            // last character, so both "rb" and "r+b" are illegal.
            mode = (mode & ~O_ACCMODE) | O_RDWR;
            if (access[2] != '\0') {
                goto illegal;
            }
        } else if (access[1] != '\0') {
            goto illegal;
        }
        return mode;
    illegal:
        *seekToEndOut = 0;
        if (interp != nullptr) {
            Qel_AppendResult(interp, "illegal access mode \"", access, "\"", nullptr);
        }
        return -1;
    }

    int argc;
    char **argv;
    // On success argv is one block holding the words as well, which is why a single Qel_Free
    // releases it below.
    if (Qel_SplitList(interp, access, &argc, &argv) != QEL_OK) {
        if (interp != nullptr) {
            Qel_AddErrorInfo(interp, "\n    while processing open access modes \"");
            Qel_AddErrorInfo(interp, access);
            Qel_AddErrorInfo(interp, "\"");
        }
        return -1;
    }
    // O_RDONLY is zero on common platforms, so the flags alone cannot show whether an access word
    // was given; this records it separately.
    bool gotAccess = false;
    const char *bad = nullptr;
    bool unsupported = false;
    // The loop stops at the first word it cannot accept, and that is the word reported. When
    // several access words appear the last one wins, because each clears the O_ACCMODE bits before
    // setting its own: "RDONLY RDWR" opens for both.
    for (int i = 0; i < argc && bad == nullptr; ++i) {
        const char *flag = argv[i];
        if (std::strcmp(flag, "RDONLY") == 0) {
            mode = (mode & ~O_ACCMODE) | O_RDONLY;
            gotAccess = true;
        } else if (std::strcmp(flag, "WRONLY") == 0) {
            mode = (mode & ~O_ACCMODE) | O_WRONLY;
            gotAccess = true;
        } else if (std::strcmp(flag, "RDWR") == 0) {
            mode = (mode & ~O_ACCMODE) | O_RDWR;
            gotAccess = true;
        } else if (std::strcmp(flag, "APPEND") == 0) {
            mode |= O_APPEND;
            *seekToEndOut = 1;
        } else if (std::strcmp(flag, "CREAT") == 0) {
            mode |= O_CREAT;
        } else if (std::strcmp(flag, "EXCL") == 0) {
            mode |= O_EXCL;
        } else if (std::strcmp(flag, "TRUNC") == 0) {
            mode |= O_TRUNC;
        } else if (std::strcmp(flag, "NOCTTY") == 0 || std::strcmp(flag, "NONBLOCK") == 0) {
            // These two words are known but refused, so they get a message of their own instead of
            // the list of valid words.
            bad = flag;
            unsupported = true;
        } else {
            bad = flag;
        }
    }
    if (bad != nullptr && interp != nullptr) {
        if (unsupported) {
            Qel_AppendResult(interp, "access mode \"", bad, "\" not supported by this system", nullptr);
        } else {
            Qel_AppendResult(interp, "invalid access mode \"", bad,
                             "\": must be RDONLY, WRONLY, RDWR, APPEND, CREAT",
                             " EXCL, NOCTTY, NONBLOCK, or TRUNC", nullptr);
        }
    }
    // The bad word points into this block, so the message above must be built before the block is
    // released. Afterwards the pointer is only compared with null.
    Qel_Free(reinterpret_cast<char *>(argv));
    if (bad != nullptr) {
        *seekToEndOut = 0;
        return -1;
    }
    // Words such as "CREAT TRUNC" say nothing about reading or writing. Without this test they
    // would pass as a plain O_RDONLY with extra flags.
    if (!gotAccess) {
        *seekToEndOut = 0;
        if (interp != nullptr) {
            Qel_AppendResult(interp, "access mode must include either",
                             " RDONLY, WRONLY, or RDWR", nullptr);
        }
        return -1;
    }
    return mode;
}

/* ------------------------------------------------------------------------
 * The replaceable procedures.
 */

namespace {

// One link in a list of replacement procedures. The same template serves the stat, access and open
// lists, which differ only in the procedure type.
template <typename Proc>
struct ProcEntry {
    Proc *proc;
    ProcEntry *next;
};

// The platform entries are static, not allocated, so they must not reach Qel_Free. DeleteProc uses
// their addresses as the end marks of its walks.
ProcEntry<QelStatProc> statPlatform{QelpStat, nullptr};
ProcEntry<QelAccessProc> accessPlatform{QelpAccess, nullptr};
ProcEntry<QelOpenFileChannelProc> openPlatform{QelpOpenFileChannel, nullptr};
// The list heads are shared by the whole process, so an inserted procedure affects every
// interpreter. They start at the platform entry and are not null afterwards, since that entry
// stays in place.
ProcEntry<QelStatProc> *statProcs = &statPlatform;
ProcEntry<QelAccessProc> *accessProcs = &accessPlatform;
ProcEntry<QelOpenFileChannelProc> *openProcs = &openPlatform;

// Puts the new entry at the front, so the procedure inserted last is asked first and the
// platform's own comes after all of them. Returns 0 on success and 1 for a null procedure.
// Duplicates are accepted and each needs its own deletion.
template <typename Proc>
int InsertProc(ProcEntry<Proc> *&list, Proc *proc) {
    if (proc == nullptr) {
        return 1;
    }
    auto *e = reinterpret_cast<ProcEntry<Proc> *>(Qel_Alloc(sizeof(ProcEntry<Proc>)));
    *e = ProcEntry<Proc>{proc, list};
    list = e;
    return 0;
}

/* The platform's own entry, last in every list, is never removed. */
template <typename Proc>
int DeleteProc(ProcEntry<Proc> *&list, const ProcEntry<Proc> *platform, Proc *proc) {
    // Walking by the address of the link lets the head and the inner entries be unlinked in the
    // same way. The walk stops before the platform entry, so asking to delete the platform
    // procedure itself returns 1 unless it was also inserted. Of several equal entries the one
    // inserted last goes first.
    for (ProcEntry<Proc> **link = &list; *link != platform; link = &(*link)->next) {
        ProcEntry<Proc> *e = *link;
        if (e->proc == proc) {
            *link = e->next;
            Qel_Free(reinterpret_cast<char *>(e));
            return 0;
        }
    }
    return 1;
}

}  // namespace

// Asks each procedure in turn until one returns something other than -1. An inserted procedure
// therefore uses -1 to decline a name and pass it on, and the platform's answer, coming last,
// decides for names that nobody claimed.
int QelStat(const char *name, struct stat *buf) {
    std::memset(buf, 0, sizeof *buf);
    for (auto *e = statProcs; e != nullptr; e = e->next) {
        int result = e->proc(name, buf);
        if (result != -1) {
            return result;
        }
    }
    return -1;
}

// Same walk as QelStat: -1 passes the question on, and any other result ends it.
int QelAccess(const char *name, int mode) {
    for (auto *e = accessProcs; e != nullptr; e = e->next) {
        int result = e->proc(name, mode);
        if (result != -1) {
            return result;
        }
    }
    return -1;
}

// Here a null channel means that the procedure declined or failed, and the next is tried. The
// channel comes back unregistered: Qel_OpenObjCmd registers it, while Qel_EvalFile and
// Qel_KanjiFile close it themselves.
Qel_Channel Qel_OpenFileChannel(Qel_Interp *interp, const char *name, const char *access,
                                int permissions) {
    for (auto *e = openProcs; e != nullptr; e = e->next) {
        if (Qel_Channel chan = e->proc(interp, name, access, permissions)) {
            return chan;
        }
    }
    return nullptr;
}

int QelStatInsertProc(QelStatProc *proc) { return InsertProc(statProcs, proc); }
int QelStatDeleteProc(QelStatProc *proc) { return DeleteProc(statProcs, &statPlatform, proc); }
int QelAccessInsertProc(QelAccessProc *proc) { return InsertProc(accessProcs, proc); }
int QelAccessDeleteProc(QelAccessProc *proc) { return DeleteProc(accessProcs, &accessPlatform, proc); }
int QelOpenFileChannelInsertProc(QelOpenFileChannelProc *proc) { return InsertProc(openProcs, proc); }
int QelOpenFileChannelDeleteProc(QelOpenFileChannelProc *proc) {
    return DeleteProc(openProcs, &openPlatform, proc);
}

/* ------------------------------------------------------------------------
 * Script files.
 */

namespace {

/* Restores the script file name of the interpreter on every way out. */
class SourcingFileGuard {
  public:
    // Works on a private copy of the name, because the caller's string might not outlive the
    // evaluation. The previous pointer is kept, not copied, so nested script files must finish in
    // reverse order, which the scope of the guard ensures.
    SourcingFileGuard(Interp *iPtr, const char *name)
        : iPtr_(iPtr), saved_(iPtr->sourcingFile), mine_(QelStrDup(name)) {
        iPtr_->sourcingFile = mine_;
    }
    ~SourcingFileGuard() {
        iPtr_->sourcingFile = saved_;
        Qel_Free(mine_);
    }
    // Two guards sharing one copy would both release the name, so copying is ruled out.
    SourcingFileGuard(const SourcingFileGuard &) = delete;
    SourcingFileGuard &operator=(const SourcingFileGuard &) = delete;

  private:
    Interp *iPtr_;
    char *saved_;
    char *mine_;
};

// Appends to the result, so callers with an earlier message clear it first and keep errno across
// the clearing. Returns QEL_ERROR for direct use in a return statement.
int CouldNotRead(Qel_Interp *interp, const char *fileName) {
    Qel_AppendResult(interp, "couldn't read file \"", fileName, "\": ", Qel_PosixError(interp),
                     nullptr);
    return QEL_ERROR;
}

}  // namespace

// Reads the whole file into one block, closes the channel, and only then evaluates the text, so no
// channel stays open while the script runs. Failures up to that point return QEL_ERROR; afterwards
// the result code is that of the script, with a top-level return worked out first.
int Qel_EvalFile(Qel_Interp *interp, const char *fileName) {
    Interp *iPtr = AsInterp(interp);
    Qel_ResetResult(interp);
    SourcingFileGuard guard(iPtr, fileName);

    Qel_DString buffer;
    const char *native = Qel_TranslateFileName(interp, fileName, &buffer);
    if (native == nullptr) {
        Qel_DStringFree(&buffer);
        return QEL_ERROR;
    }
    struct stat info;
    // Both the size and the channel come through the replaceable procedures. A procedure that
    // serves files of its own must therefore answer in both lists, since a failed stat ends the
    // attempt before anything is opened.
    if (QelStat(native, &info) == -1) {
        Qel_DStringFree(&buffer);
        return CouldNotRead(interp, fileName);
    }
    Qel_Channel chan = Qel_OpenFileChannel(interp, native, "r", 0644);
    Qel_DStringFree(&buffer);
    if (chan == nullptr) {
        // The open may have left its own message, which is dropped in favour of the uniform one.
        // errno is carried across the reset because CouldNotRead builds its reason from it.
        int saved = errno;
        Qel_ResetResult(interp);
        errno = saved;
        return CouldNotRead(interp, fileName);
    }
    // With at most INT_MAX - 1 bytes, both the size and the size plus the closing null byte fit in
    // an int. The error number is set after closing, since closing may change errno.
    if (info.st_size > INT_MAX - 1) {
        Qel_Close(interp, chan);
        Qel_SetErrno(EFBIG);
        return CouldNotRead(interp, fileName);
    }
    int size = static_cast<int>(info.st_size);
    char *text = Qel_Alloc(static_cast<unsigned>(size) + 1);
    // The count can be smaller than the size, for example when line-end translation turns two
    // bytes into one or the file has shrunk since the stat. The null byte and the length of the
    // script therefore use n, not size.
    int n = Qel_Read(chan, text, size);
    if (n < 0) {
        int saved = errno;
        Qel_Close(interp, chan);
        Qel_Free(text);
        Qel_ResetResult(interp);
        errno = saved;
        return CouldNotRead(interp, fileName);
    }
    text[n] = '\0';
    if (Qel_Close(interp, chan) != QEL_OK) {
        Qel_Free(text);
        return QEL_ERROR;
    }

    // From here the text is released with the script value and must not be freed separately. The
    // reference taken below keeps the value alive through its own evaluation and is dropped at the
    // end.
    Qel_Obj *script = QelNewEmptyObj();
    script->text = text; /* the value takes the block over */
    script->textLen = n;
    Qel_IncrRefCount(script);
    int result = Qel_EvalObj(interp, script);
    // A return at the top level of the file ends that file, not its caller. QelUpdateReturnInfo
    // supplies the code to pass on in place of QEL_RETURN.
    if (result == QEL_RETURN) {
        result = QelUpdateReturnInfo(iPtr);
    } else if (result == QEL_ERROR) {
        // The name is cut at 150 bytes so that the message fits: 12 bytes before it, 7 for the
        // line label, at most 11 for the number, the bracket and the null byte make 182 of the
        // 200.
        char msg[200];
        std::snprintf(msg, sizeof msg, "\n    (file \"%.150s\" line %d)", fileName, iPtr->errLine);
        Qel_AddErrorInfo(interp, msg);
    }
    QelDecrRefCount(script);
    return result;
}

/* ------------------------------------------------------------------------
 * The kanji code of a file.
 */

int Qel_KanjiFile(Qel_Interp *interp, const char *fileName, int *codeOut) {
    *codeOut = QEL_ANY;
    Qel_Channel chan = Qel_OpenFileChannel(interp, fileName, "r", 0644);
    if (chan == nullptr) {
        return QEL_ERROR;
    }
    // Lines must reach Qel_KanjiString as the raw bytes of the file; converted text would give the
    // wrong evidence. The old setting is put back before the channel is closed.
    int savedCode = chan->inputCode;
    chan->inputCode = QEL_ANY; /* no conversion while reading */
    int result = QEL_OK;
    Qel_DString line;
    Qel_DStringInit(&line);
    // Reads line by line until one settles the code, so a file with a long plain beginning is read
    // as far as its first telling line. If none does, the code stays QEL_ANY and the call still
    // succeeds.
    for (;;) {
        // Emptied on each round so that the test below sees just the line read last.
        Qel_DStringSetLength(&line, 0);
        int n = Qel_Gets(chan, &line);
        if (n < 0) {
            // A negative count also comes at end of file or when no input is ready; neither counts
            // as an error here, and the search simply ends.
            if (!Qel_Eof(chan) && !Qel_InputBlocked(chan)) {
                Qel_AppendResult(interp, "error reading \"", Qel_GetChannelName(chan), "\": ",
                                 Qel_ErrnoMsg(Qel_GetErrno()), nullptr);
                result = QEL_ERROR;
            }
            break;
        }
        int code;
        if (Qel_KanjiString(interp, Qel_DStringValue(&line), Qel_DStringValue(&line) + n, &code) == 0 &&
            code != QEL_ANY) {
            *codeOut = code;
            break;
        }
    }
    Qel_DStringFree(&line);
    chan->inputCode = savedCode;
    // A failed close makes the whole call fail, even when a code was found and stored.
    if (Qel_Close(interp, chan) != QEL_OK) {
        result = QEL_ERROR;
    }
    return result;
}

/* ------------------------------------------------------------------------
 * Commands.
 */

namespace {

/* Standard-stream flags of a pipeline opened by open. */
constexpr int kPipeInput = QEL_STDIN;
constexpr int kPipeOutput = QEL_STDOUT;
constexpr int kPipeErrorFile = QEL_STDERR;
constexpr int kPipeEnforceMode = QEL_ENFORCE_MODE;

}  // namespace

int Qel_OpenObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 2 || objc > 4) {
        Qel_WrongNumArgs(interp, 1, objv, "fileName ?access? ?permissions?");
        return QEL_ERROR;
    }
    // Without an access argument the file is opened for reading. The permissions default to 0666
    // and are passed on for files; for a pipeline they are parsed but have no effect.
    const char *access = objc > 2 ? ArgText(objv[2]) : "r";
    int permissions = 0666;
    if (objc == 4 && Qel_GetIntFromObj(interp, objv[3], &permissions) != QEL_OK) {
        return QEL_ERROR;
    }
    const char *name = ArgText(objv[1]);
    Qel_Channel chan;
    if (name[0] == '|') {
        int argc;
        char **argv;
        if (Qel_SplitList(interp, name + 1, &argc, &argv) != QEL_OK) {
            return QEL_ERROR;
        }
        int seekFlag;
        // The access string is checked before the pipeline is started, so a bad one launches
        // nothing. The seek request is ignored, since a pipe has no end to seek to.
        int mode = QelGetOpenMode(interp, access, &seekFlag);
        if (mode == -1) {
            Qel_Free(reinterpret_cast<char *>(argv));
            return QEL_ERROR;
        }
        int flags;
        // The flags name the pipeline's streams, so they are the mirror image of the channel's
        // mode: a channel open for reading takes the standard output of the commands, and one open
        // for writing feeds their standard input.
        switch (mode & O_ACCMODE) {
        case O_RDONLY: flags = kPipeOutput | kPipeErrorFile | kPipeEnforceMode; break;
        case O_WRONLY: flags = kPipeInput | kPipeErrorFile | kPipeEnforceMode; break;
        default: flags = kPipeInput | kPipeOutput | kPipeErrorFile | kPipeEnforceMode; break;
        }
        chan = Qel_OpenCommandChannel(interp, argc, const_cast<const char **>(argv), flags);
        Qel_Free(reinterpret_cast<char *>(argv));
    } else {
        chan = Qel_OpenFileChannel(interp, name, access, permissions);
    }
    if (chan == nullptr) {
        return QEL_ERROR;
    }
    Interp *iPtr = AsInterp(interp);
    // New channels start with the interpreter's default kanji codes. The null interpreter means
    // that a failure leaves no message, and the return value is ignored, so the open goes ahead
    // regardless.
    Qel_SetChannelOption(nullptr, chan, "-inputCode", Qel_KanjiCodeStr[iPtr->defaultInputCode]);
    Qel_SetChannelOption(nullptr, chan, "-outputCode", Qel_KanjiCodeStr[iPtr->defaultOutputCode]);
    Qel_RegisterChannel(interp, chan);
    Qel_ResetResult(interp);
    Qel_SetObjResult(interp, Qel_NewStringObj(Qel_GetChannelName(chan), -1));
    return QEL_OK;
}

int Qel_CloseObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 2) {
        Qel_WrongNumArgs(interp, 1, objv, "channelId");
        return QEL_ERROR;
    }
    Qel_Channel chan = GetChannelFor(interp, objv[1], 0);
    if (chan == nullptr) {
        return QEL_ERROR;
    }
    // Clearing errno first means that a nonzero value after a failure was set during this close
    // and not by some earlier call. On success the old value is put back.
    int saved = errno;
    errno = 0;
    if (Qel_UnregisterChannel(interp, chan) == QEL_OK) {
        errno = saved;
        return QEL_OK;
    }
    Qel_Obj *result = Qel_GetObjResult(interp);
    int length;
    const char *text = Qel_GetStringFromObj(result, &length);
    if (length == 0 && errno != 0) {
        /* The driver failed without a word: say what the system said. */
        Qel_SetResult(interp, const_cast<char *>(Qel_PosixError(interp)), QEL_VOLATILE);
    } else if (length > 0 && text[length - 1] == '\n') {
        // Drops one trailing newline, such as error output from a pipeline may end with. The
        // shortened text becomes a new value before the result is replaced, because the pointer
        // belongs to the old result.
        Qel_Obj *copy = Qel_NewStringObj(text, length - 1);
        Qel_SetObjResult(interp, copy);
    }
    return QEL_ERROR;
}

int Qel_PutsObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    bool newline = true;
    int i = 1;
    if (objc >= 2 && std::strcmp(ArgText(objv[1]), "-nonewline") == 0) {
        newline = false;
        i = 2;
    }
    // Counts the words left after the optional leading switch: one is the string, two are channel
    // and string, three add a trailing nonewline. "puts -nonewline" by itself leaves none and gets
    // the usage message.
    int remaining = objc - i;
    Qel_Obj *chanObj = nullptr;
    Qel_Obj *string;
    if (remaining == 1) {
        string = objv[i];
    } else if (remaining == 2 || remaining == 3) {
        chanObj = objv[i];
        string = objv[i + 1];
        if (remaining == 3) {
            int len;
            const char *word = Qel_GetStringFromObj(objv[i + 2], &len);
            // The comparison covers the length of the given word, so abbreviations such as "nonew"
            // are accepted, while a longer word fails at the end of "nonewline".
            if (std::strncmp(word, "nonewline", static_cast<size_t>(len)) != 0) {
                Qel_AppendResult(interp, "bad argument \"", word, "\": should be \"nonewline\"",
                                 nullptr);
                return QEL_ERROR;
            }
            newline = false;
        }
    } else {
        Qel_WrongNumArgs(interp, 1, objv, "?-nonewline? ?channelId? string");
        return QEL_ERROR;
    }
    Qel_Channel chan;
    if (chanObj == nullptr) {
        int mode;
        chan = Qel_GetChannel(interp, "stdout", &mode);
        // The mode is filled in by a successful lookup, so the channel must be tested first. A
        // failed lookup falls through to the common null test below.
        if (chan != nullptr && !(mode & QEL_WRITABLE)) {
            NotOpenedFor(interp, "stdout", "writing");
            return QEL_ERROR;
        }
    } else {
        chan = GetChannelFor(interp, chanObj, QEL_WRITABLE);
    }
    if (chan == nullptr) {
        return QEL_ERROR;
    }
    int length;
    const char *bytes = Qel_GetStringFromObj(string, &length);
    // The newline is written separately, and only if the string went through, so a failed write is
    // not followed by a stray line end.
    if (Qel_Write(chan, bytes, length) < 0 || (newline && Qel_Write(chan, "\n", 1) < 0)) {
        return QelPosixErrorResult(interp, "error writing", Qel_GetChannelName(chan));
    }
    return QEL_OK;
}

int Qel_GetsObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 2 && objc != 3) {
        Qel_WrongNumArgs(interp, 1, objv, "channelId ?varName?");
        return QEL_ERROR;
    }
    Qel_Channel chan = GetChannelFor(interp, objv[1], QEL_READABLE);
    if (chan == nullptr) {
        return QEL_ERROR;
    }
    ObjRef line(Qel_NewObj());
    int n = Qel_GetsObj(chan, line.get());
    if (n < 0) {
        // Qel_GetsObj gives a negative count for three cases. Only a real error fails the command;
        // end of file and blocked input become -1, which a script can tell apart with eof and
        // fblocked.
        if (!Qel_Eof(chan) && !Qel_InputBlocked(chan)) {
            return QelPosixErrorResult(interp, "error reading", Qel_GetChannelName(chan));
        }
        n = -1;
    }
    if (objc == 3) {
        // The variable is set even when the count is -1, so it does not keep the line of an
        // earlier call. If it cannot be set, the command fails although the line has already been
        // taken from the channel.
        if (Qel_ObjSetVar2(interp, objv[2], nullptr, line.get(),
                           QEL_ERROR_MESSAGE | QEL_SPLIT_NAME) == nullptr) {
            return QEL_ERROR;
        }
        Qel_SetObjResult(interp, Qel_NewIntObj(n));
    } else {
        Qel_SetObjResult(interp, line.get());
    }
    return QEL_OK;
}

namespace {

// The two call forms do not fit one usage string, so the second is appended to the message that
// Qel_WrongNumArgs leaves.
int ReadUsage(Qel_Interp *interp, Qel_Obj *const objv[]) {
    Qel_WrongNumArgs(interp, 1, objv, "channelId ?numBytes?");
    Qel_AppendResult(interp, " or \"", ArgText(objv[0]), " ?-nonewline? channelId\"", nullptr);
    return QEL_ERROR;
}

/* Grows a value's allocation geometrically so that chunked reads stay linear. */
void Reserve(Qel_Obj *v, int used, long long want) {
    // For a value of string type rep.asLong is taken as the bytes already allocated; any other
    // value counts as having none. Enough room means no work, so calling this before each chunk is
    // cheap.
    if (v->type == &qelStringType && v->rep.asLong >= want) {
        return;
    }
    long long size = v->type == &qelStringType ? v->rep.asLong : 0;
    // Doubles the allocation, or goes straight to the wanted size if that is larger: with 8192
    // bytes allocated and 12288 wanted, the new size is 16384. The arithmetic is in long long, so
    // doubling cannot overflow before the cap is applied.
    size = size * 2 > want ? size * 2 : want;
    if (size > INT_MAX - 1) {
        size = INT_MAX - 1;
    }
    /* The bytes read so far become the text first, so that growing keeps them. */
    Qel_SetObjLength(v, used);
    // Setting the long length forces the allocation; setting the short one again leaves the
    // logical length at the bytes really read. The text may move, so pointers into it must be
    // fetched afresh afterwards.
    Qel_SetObjLength(v, static_cast<int>(size));
    Qel_SetObjLength(v, used);
}

}  // namespace

int Qel_ReadObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 2 && objc != 3) {
        return ReadUsage(interp, objv);
    }
    int i = 1;
    bool noNewline = false;
    if (std::strcmp(ArgText(objv[1]), "-nonewline") == 0) {
        noNewline = true;
        i = 2;
    }
    // Catches "read -nonewline" without a channel, which passes the argument count test above.
    if (i >= objc) {
        return ReadUsage(interp, objv);
    }
    Qel_Channel chan = GetChannelFor(interp, objv[i], QEL_READABLE);
    if (chan == nullptr) {
        return QEL_ERROR;
    }
    ++i;
    bool counted = false;
    int toRead = 0;
    if (i < objc) {
        const char *arg = ArgText(objv[i]);
        // Only a word starting with a digit is taken as a count, so "-5" is reported as a bad
        // argument. With at most two arguments, a count and a request to drop the newline cannot
        // occur together.
        if (std::isdigit(static_cast<unsigned char>(arg[0]))) {
            if (Qel_GetIntFromObj(interp, objv[i], &toRead) != QEL_OK) {
                return QEL_ERROR;
            }
            counted = true;
        } else if (std::strcmp(arg, "nonewline") == 0) {
            noNewline = true;
        } else {
            Qel_AppendResult(interp, "bad argument \"", arg, "\": should be \"nonewline\"", nullptr);
            return QEL_ERROR;
        }
    }

    ObjRef result(Qel_NewObj());
    Qel_Obj *data = result.get();
    int bufSize = Qel_GetChannelBufferSize(chan);
    // A large counted read gets its room at once instead of by repeated doubling. Smaller ones are
    // served by the call inside the loop.
    if (counted && toRead > bufSize) {
        Reserve(data, 0, toRead);
    }
    int total = 0;
    if (!counted || toRead > 0) {
        for (;;) {
            // Asks for one channel buffer at a time, or for what is left of the count. Reading
            // 10000 bytes with a buffer of 4096 asks for 4096, 4096 and then 1808.
            int want = bufSize;
            if (counted && toRead - total < want) {
                want = toRead - total;
            }
            // Checked before reserving, because Reserve silently caps the size at INT_MAX - 1 and
            // the read would otherwise run past the allocation.
            if (static_cast<long long>(total) + want > INT_MAX - 1) {
                Qel_SetErrno(ENOMEM);
                return QelPosixErrorResult(interp, "error reading", Qel_GetChannelName(chan));
            }
            Reserve(data, total, static_cast<long long>(total) + want);
            int n = Qel_Read(chan, data->text + total, want);
            if (n < 0) {
                Qel_SetObjLength(data, total);
                return QelPosixErrorResult(interp, "error reading", Qel_GetChannelName(chan));
            }
            total += n;
            // A chunk shorter than asked means that nothing more is to be had now, at end of file
            // or on a channel that does not wait. Without a count this is how the loop ends
            // normally.
            if (n < want || (counted && total >= toRead)) {
                break;
            }
        }
    }
    // Removes a single newline, however many end the data. The test on total keeps an empty read
    // from looking before the start of the text.
    if (noNewline && total > 0 && data->text[total - 1] == '\n') {
        total--;
    }
    Qel_SetObjLength(data, total);
    Qel_SetObjResult(interp, data);
    return QEL_OK;
}

int Qel_FlushObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 2) {
        Qel_WrongNumArgs(interp, 1, objv, "channelId");
        return QEL_ERROR;
    }
    Qel_Channel chan = GetChannelFor(interp, objv[1], QEL_WRITABLE);
    if (chan == nullptr) {
        return QEL_ERROR;
    }
    if (Qel_Flush(chan) != QEL_OK) {
        return QelPosixErrorResult(interp, "error flushing", Qel_GetChannelName(chan));
    }
    return QEL_OK;
}

int Qel_SeekCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    if (argc != 3 && argc != 4) {
        Qel_AppendResult(interp, "wrong # args: should be \"", argv[0], " channelId offset ?origin?\"",
                         nullptr);
        return QEL_ERROR;
    }
    Qel_Channel chan = Qel_GetChannel(interp, argv[1], nullptr);
    if (chan == nullptr) {
        return QEL_ERROR;
    }
    int offset;
    if (Qel_GetInt(interp, argv[2], &offset) != QEL_OK) {
        return QEL_ERROR;
    }
    /*
     * Script integers wrap at 32 bits; an offset whose sign came out
     * wrong was beyond them and would move to a wrong position.
     */
    const char *digits = argv[2];
    while (QelIsSpace(static_cast<unsigned char>(*digits))) {
        ++digits;
    }
    // For example, 3000000000 wraps to -1294967296: a negative number without a minus sign, so it
    // is refused. Zero is exempt so that "-0" is accepted.
    if ((*digits == '-') != (offset < 0) && offset != 0) {
        Qel_AppendResult(interp, "error during seek on \"", Qel_GetChannelName(chan),
                         "\": offset too large to represent as an integer", nullptr);
        return QEL_ERROR;
    }
    int mode = QEL_SEEK_SET;
    if (argc == 4) {
        const char *origin = argv[3];
        size_t len = std::strlen(origin);
        // Origins may be abbreviated. The test of the first letter rejects an empty word, which a
        // comparison over zero characters would accept as "start".
        if (origin[0] == 's' && std::strncmp(origin, "start", len) == 0) {
            mode = QEL_SEEK_SET;
        } else if (origin[0] == 'c' && std::strncmp(origin, "current", len) == 0) {
            mode = QEL_SEEK_CUR;
        } else if (origin[0] == 'e' && std::strncmp(origin, "end", len) == 0) {
            mode = QEL_SEEK_END;
        } else {
            Qel_AppendResult(interp, "bad origin \"", origin, "\": should be start, current, or end",
                             nullptr);
            return QEL_ERROR;
        }
    }
    if (Qel_Seek(chan, offset, mode) < 0) {
        return QelPosixErrorResult(interp, "error during seek on", Qel_GetChannelName(chan));
    }
    return QEL_OK;
}

int Qel_TellCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    if (argc != 2) {
        Qel_AppendResult(interp, "wrong # args: should be \"", argv[0], " channelId\"", nullptr);
        return QEL_ERROR;
    }
    Qel_Channel chan = Qel_GetChannel(interp, argv[1], nullptr);
    if (chan == nullptr) {
        return QEL_ERROR;
    }
    // A negative position is not treated as an error here; it passes the range test and is
    // returned to the script as it is.
    long pos = Qel_Tell(chan);
    if (pos > INT_MAX) {
        /* Script integers have 32 bits: a larger position would come out wrong. */
        Qel_AppendResult(interp, "error during tell on \"", Qel_GetChannelName(chan),
                         "\": position too large to represent as an integer", nullptr);
        return QEL_ERROR;
    }
    Qel_SetObjResult(interp, Qel_NewIntObj(static_cast<int>(pos)));
    return QEL_OK;
}

int Qel_EofObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 2) {
        Qel_WrongNumArgs(interp, 1, objv, "channelId");
        return QEL_ERROR;
    }
    // Needs no particular direction, so a channel open only for writing is accepted too, unlike in
    // Qel_FblockedObjCmd.
    Qel_Channel chan = GetChannelFor(interp, objv[1], 0);
    if (chan == nullptr) {
        return QEL_ERROR;
    }
    Qel_SetObjResult(interp, Qel_NewIntObj(Qel_Eof(chan) ? 1 : 0));
    return QEL_OK;
}

int Qel_FblockedObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 2) {
        Qel_WrongNumArgs(interp, 1, objv, "channelId");
        return QEL_ERROR;
    }
    Qel_Channel chan = GetChannelFor(interp, objv[1], QEL_READABLE);
    if (chan == nullptr) {
        return QEL_ERROR;
    }
    Qel_SetObjResult(interp, Qel_NewIntObj(Qel_InputBlocked(chan) ? 1 : 0));
    return QEL_OK;
}

int Qel_FconfigureCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    // Two words list all options, three query one, and an even number from four upwards sets
    // pairs. Odd counts from five upwards would leave a name without its value.
    if (argc < 2 || (argc % 2 == 1 && argc > 3)) {
        Qel_AppendResult(interp, "wrong # args: should be \"", argv[0],
                         " channelId ?optionName? ?value? ?optionName value?...\"", nullptr);
        return QEL_ERROR;
    }
    Qel_Channel chan = Qel_GetChannel(interp, argv[1], nullptr);
    if (chan == nullptr) {
        return QEL_ERROR;
    }
    if (argc <= 3) {
        Qel_DString ds;
        Qel_DStringInit(&ds);
        if (Qel_GetChannelOption(interp, chan, argc == 3 ? argv[2] : nullptr, &ds) != QEL_OK) {
            Qel_DStringFree(&ds);
            return QEL_ERROR;
        }
        Qel_DStringResult(interp, &ds);
        return QEL_OK;
    }
    // Pairs are applied from left to right and the first failure stops the loop. The options set
    // before it stay in force.
    for (int i = 2; i < argc; i += 2) {
        if (Qel_SetChannelOption(interp, chan, argv[i], argv[i + 1]) != QEL_OK) {
            return QEL_ERROR;
        }
    }
    return QEL_OK;
}

int Qel_FcopyObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 3 && objc != 5 && objc != 7) {
        Qel_WrongNumArgs(interp, 1, objv, "input output ?-size size? ?-command callback?");
        return QEL_ERROR;
    }
    Qel_Channel inChan = GetChannelFor(interp, objv[1], QEL_READABLE);
    if (inChan == nullptr) {
        return QEL_ERROR;
    }
    Qel_Channel outChan = GetChannelFor(interp, objv[2], QEL_WRITABLE);
    if (outChan == nullptr) {
        return QEL_ERROR;
    }
    static const char *const switches[] = {"-size", "-command", nullptr};
    // -1 asks for a copy until end of file. A switch given twice is accepted, and the later value
    // replaces the earlier one.
    int toRead = -1;
    Qel_Obj *command = nullptr;
    for (int i = 3; i < objc; i += 2) {
        int index;
        if (Qel_GetIndexFromObj(interp, objv[i], switches, "switch", 0, &index) != QEL_OK) {
            return QEL_ERROR;
        }
        if (index == 0) {
            if (Qel_GetIntFromObj(interp, objv[i + 1], &toRead) != QEL_OK) {
                return QEL_ERROR;
            }
        } else {
            command = objv[i + 1];
        }
    }
    // A null command requests a blocking copy; with a command, the copy runs in the background.
    // Both channels have been checked for direction by now, so QelCopyChannel is not called for
    // one opened the wrong way.
    return QelCopyChannel(interp, inChan, outChan, toRead, command);
}

int Qel_SourceObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 2) {
        Qel_WrongNumArgs(interp, 1, objv, "fileName");
        return QEL_ERROR;
    }
    // The result and return code of the evaluated file become those of the command, so an error in
    // the file carries its file name and line in the trace.
    return Qel_EvalFile(interp, ArgText(objv[1]));
}
