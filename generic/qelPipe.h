/*
 * qelPipe.h --
 *
 *	What the generic pipeline layer (qelPipe.cc: pipeline syntax, waiting
 *	for children, exec and pid) and the platform's process layer
 *	(unix/qelUnixPipe.cc: descriptors, starting processes, the process
 *	table and the "pipe" channel type) offer each other.
 */

#ifndef QEL_PIPE_H
#define QEL_PIPE_H

#include "qelInt.h"

/*
 * A platform file used to redirect a child's standard stream: on Linux an
 * open descriptor, never one of 0, 1 and 2, and closed on exec.  Every
 * ChildFile owns its descriptor (one taken from a channel is a duplicate),
 * so closing it never disturbs the channel it came from.
 */
struct ChildFile {
    int fd;
};

/* ------------------------------------------------------------------------
 * The platform's process layer.
 */

/* Opens a file for a redirection (open flags O_RDONLY, O_WRONLY...); null with errno set. */
QEL_INTERNAL ChildFile *QelpOpenFile(const char *nativeName, int openFlags);

/*
 * A new temporary file that disappears when closed, holding the text (of
 * the given length) when there is one and positioned at its start; null
 * with errno set.
 */
QEL_INTERNAL ChildFile *QelpCreateTempFile(const char *text, int length);

/* An anonymous pipe; false with errno set. */
QEL_INTERNAL bool QelpCreatePipe(ChildFile **readOut, ChildFile **writeOut);

/* A duplicate of a channel's descriptor in one direction; null if it has none. */
QEL_INTERNAL ChildFile *QelpMakeFile(Qel_Channel chan, int direction);

/* Closes and frees; -1 with errno set when the close failed. */
QEL_INTERNAL int QelpCloseFile(ChildFile *file);

/*
 * Starts one program with the three files as its standard streams (a
 * null one is the null device).  nativeName is the program as the system
 * sees it (looked up on PATH when it has no slash); argv[0] is the name as
 * the caller wrote it, for the message.  Leaves the message and answers
 * QEL_ERROR on failure.
 */
QEL_INTERNAL int QelpCreateProcess(Qel_Interp *interp, const char *nativeName, int argc,
                                   const char **argv, ChildFile *input, ChildFile *output,
                                   ChildFile *error, Qel_Pid *pidOut);

/* The process id of a process (on Linux the pid is the id). */
QEL_INTERNAL long QelpGetPid(Qel_Pid pid);

/* Whether the process was started here and has not been seen to end. */
QEL_INTERNAL bool QelpIsStarted(Qel_Pid pid);

/* The id of this process. */
QEL_INTERNAL long QelpCurrentPid();

/*
 * A "pipe" channel over the pipeline's output (read side), input (write
 * side) and standard-error file, any of which may be null.  The channel
 * takes the files and the pid array (allocated with Qel_Alloc).
 */
QEL_INTERNAL Qel_Channel QelpCreateCommandChannel(ChildFile *readFile, ChildFile *writeFile,
                                                  ChildFile *errorFile, int numPids,
                                                  Qel_Pid *pids);

/* The processes of a "pipe" channel; false for any other channel. */
QEL_INTERNAL bool QelpGetPipePids(Qel_Channel chan, int *numPidsOut, const Qel_Pid **pidsOut);

/* Appends the process ids of a "pipe" channel to the result and detaches them. */
QEL_INTERNAL void QelGetAndDetachPids(Qel_Interp *interp, Qel_Channel chan);

/*
 * Asks to hear when a detached process ends, so that it is reaped then
 * (Qel_ReapDetachedProcs is called from the event loop).  Answers a token
 * for QelpUnwatchChild, or -1 when the process cannot be watched; such a
 * process is reaped on later passes of the loop and when pipelines start.
 */
QEL_INTERNAL int QelpWatchChild(Qel_Pid pid);
QEL_INTERNAL void QelpUnwatchChild(int token);

/* ------------------------------------------------------------------------
 * The generic layer.
 */

/*
 * Parses the pipeline words and starts its processes.  The three out
 * pointers, when not null, ask for a pipe to the first program's input, a
 * pipe from the last program's output and a temporary file collecting
 * standard error; each is left null when a redirection took its place.
 * Answers the number of processes, their pids in *pidsOut (freed by the
 * caller with Qel_Free), or -1 with the message in the interpreter.
 */
QEL_INTERNAL int QelCreatePipeline(Qel_Interp *interp, int argc, const char **argv,
                                   Qel_Pid **pidsOut, ChildFile **inPipeOut,
                                   ChildFile **outPipeOut, ChildFile **errFileOut);

/*
 * Waits for the processes and turns their exit status and the text of
 * the error channel (closed here) into the interpreter's result, which
 * it appends to.  Answers the completion code.
 */
QEL_INTERNAL int QelCleanupChildren(Qel_Interp *interp, int numPids, const Qel_Pid *pids,
                                    Qel_Channel errorChan);

#endif /* QEL_PIPE_H */
