/*
 * qelFile.h --
 *
 *	What the file command needs of the platform's file operations beyond
 *	the exported ones: copy and rename that refuse to replace an existing
 *	target (so that a file appearing between the command's check and the
 *	operation is never overwritten), reading links, and the table of file
 *	attributes.
 */

#ifndef QEL_FILE_H
#define QEL_FILE_H

#include "qelInt.h"

/*
 * QelpRenameFile and QelpCopyFile with a choice: with replace false an
 * existing target makes the operation fail with EEXIST and stay intact.
 */
QEL_INTERNAL int QelpRenameFileEx(const char *source, const char *target, bool replace);
QEL_INTERNAL int QelpCopyFileEx(const char *source, const char *target, bool replace);

/* QelpCopyDirectory that also tells whether it made the target directory
 * (which a failed rename by copy then removes again). */
QEL_INTERNAL int QelpCopyDirectoryEx(const char *source, const char *target,
                                     Qel_DString *errorPath, bool *madeTarget);

/* The text of a symbolic link, appended to an initialised dynamic string. */
QEL_INTERNAL int QelpReadLink(const char *name, Qel_DString *text);

/*
 * The attributes of file attributes, in the order they are listed.  The
 * procedures take the name as the script gave it (for messages) and its
 * native form; they leave the whole error message in the interpreter.
 */
typedef int(QelpGetFileAttrProc)(Qel_Interp *interp, int index, const char *fileName,
                                 const char *nativeName, Qel_Obj **valueOut);
typedef int(QelpSetFileAttrProc)(Qel_Interp *interp, int index, const char *fileName,
                                 const char *nativeName, Qel_Obj *value);

struct QelpFileAttrProcs {
    QelpGetFileAttrProc *getProc;
    QelpSetFileAttrProc *setProc;
};

QEL_INTERNAL extern const char *const qelpFileAttrStrings[];
QEL_INTERNAL extern const QelpFileAttrProcs qelpFileAttrProcs[];

#endif /* QEL_FILE_H */
