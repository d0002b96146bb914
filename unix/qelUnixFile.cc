/*
 * qelUnixFile.cc --
 *
 *	The file operations of the platform on Linux.
 */

#include "qelInt.h"

#include <sys/stat.h>
#include <unistd.h>

/* ------------------------------------------------------------------------
 * The platform's stat and access.
 */

int QelpStat(const char *name, struct stat *buf) { return stat(name, buf); }

int QelpAccess(const char *name, int mode) { return access(name, mode); }
