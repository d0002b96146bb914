/*
 * qelBuiltins.h --
 *
 *	The table of built-in commands, in the order in which interpreter
 *	creation installs them.  Each row gives the name, the string-form
 *	procedure, the object-form procedure, the inline compile procedure
 *	and whether the command stays visible in a safe interpreter.
 *
 *	QEL_BUILTIN(name, stringProc, objectProc, compileProc, safe)
 *
 *	Rows appear here as their commands are built.
 */

#ifndef QEL_BUILTIN
#error "define QEL_BUILTIN before including qelBuiltins.h"
#endif

QEL_BUILTIN("regexp", Qel_RegexpCmd, nullptr, nullptr, true)
QEL_BUILTIN("regsub", Qel_RegsubCmd, nullptr, nullptr, true)

#undef QEL_BUILTIN
