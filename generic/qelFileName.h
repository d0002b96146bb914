/*
 * qelFileName.h --
 *
 *	File-name conventions, splitting, joining and translation, shared by
 *	the glob and file commands and by start-up.
 */

#ifndef QEL_FILE_NAME_H
#define QEL_FILE_NAME_H

#include "qelInt.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

/* Naming conventions (the process-wide platform value). */
#define QEL_PLATFORM_UNIX 0
#define QEL_PLATFORM_MAC 1
#define QEL_PLATFORM_WINDOWS 2

QEL_INTERNAL int QelGetPlatform();
QEL_INTERNAL void QelSetPlatform(int value);
QEL_INTERNAL int QelGetPathTypeConv(const char *name, int conv);
QEL_INTERNAL void QelSplitPathConv(const char *name, int conv, int *countOut, char ***arrayOut);
QEL_INTERNAL char *QelJoinPathConv(int count, const char *const *elements, int conv,
                                   Qel_DString *ds);
QEL_INTERNAL const char *QelGetExtensionConv(const char *name, int conv);
QEL_INTERNAL const char *QelHomeDirectory(Qel_Interp *interp, const char *user);
QEL_INTERNAL int QelDoGlob(Qel_Interp *interp, const char *separators, Qel_DString *head,
                           const char *pattern);
QEL_INTERNAL int QelMatchFiles(Qel_Interp *interp, const char *separators, Qel_DString *head,
                               const char *pattern, const char *patternEnd);

#endif /* QEL_FILE_NAME_H */
