/*
 * qelNoInit.c --
 *
 *	A shared library without any initialisation procedure, for the
 *	load command's "couldn't find procedure" error.
 */

__attribute__((visibility("default"))) int qelNoInitMarker;
int qelNoInitMarker = 1;
