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
 *	A comment holds the place of each command not yet built: its number,
 *	name and kind (S string form, O object form, compiled, unsafe).
 */

#ifndef QEL_BUILTIN
#error "define QEL_BUILTIN before including qelBuiltins.h"
#endif

/*  1 append (O) */

/*  2 array (O) */

/*  3 binary (O) */

QEL_BUILTIN("break", Qel_BreakCmd, nullptr, QelCompileBreakCmd, true)

QEL_BUILTIN("case", nullptr, Qel_CaseObjCmd, nullptr, true)

QEL_BUILTIN("catch", nullptr, Qel_CatchObjCmd, QelCompileCatchCmd, true)

QEL_BUILTIN("clock", nullptr, Qel_ClockObjCmd, nullptr, true)

/*  8 concat (O) */

QEL_BUILTIN("continue", Qel_ContinueCmd, nullptr, QelCompileContinueCmd, true)

QEL_BUILTIN("error", nullptr, Qel_ErrorObjCmd, nullptr, true)

QEL_BUILTIN("eval", nullptr, Qel_EvalObjCmd, nullptr, true)

/* 12 exit (O,unsafe) */

QEL_BUILTIN("expr", nullptr, Qel_ExprObjCmd, QelCompileExprCmd, true)

/* 14 fcopy (O) */

/* 15 fileevent (S) */

QEL_BUILTIN("for", Qel_ForCmd, nullptr, QelCompileForCmd, true)

QEL_BUILTIN("foreach", nullptr, Qel_ForeachObjCmd, QelCompileForeachCmd, true)

/* 18 format (O) */

/* 19 global (O) */

QEL_BUILTIN("if", Qel_IfCmd, nullptr, QelCompileIfCmd, true)

QEL_BUILTIN("incr", Qel_IncrCmd, nullptr, QelCompileIncrCmd, true)

/* 22 info (O) */

/* 23 interp (O) */

/* 24 join (O) */

/* 25 kanji (S) */

/* 26 klsearch (S) */

/* 27 klsort (S) */

/* 28 ksplit (S) */

/* 29 kstring (S) */

/* 30 lappend (O) */

/* 31 lindex (O) */

/* 32 linsert (O) */

/* 33 list (O) */

/* 34 llength (O) */

/* 35 load (S,unsafe) */

/* 36 lrange (O) */

/* 37 lreplace (O) */

/* 38 lsearch (O) */

/* 39 lsort (O) */

/* 40 namespace (O) */

/* 41 package (S) */

/* 42 proc (O) */

QEL_BUILTIN("regexp", Qel_RegexpCmd, nullptr, nullptr, true)

QEL_BUILTIN("regsub", Qel_RegsubCmd, nullptr, nullptr, true)

QEL_BUILTIN("rename", nullptr, Qel_RenameObjCmd, nullptr, true)

/* 46 return (O) */

/* 47 scan (S) */

QEL_BUILTIN("set", Qel_SetCmd, nullptr, QelCompileSetCmd, true)

/* 49 split (O) */

/* 50 string (O) */

QEL_BUILTIN("subst", Qel_SubstCmd, nullptr, nullptr, true)

QEL_BUILTIN("switch", nullptr, Qel_SwitchObjCmd, nullptr, true)

/* 53 trace (S) */

/* 54 unset (O) */

/* 55 uplevel (O) */

/* 56 upvar (O) */

/* 57 variable (O) */

QEL_BUILTIN("while", Qel_WhileCmd, nullptr, QelCompileWhileCmd, true)

/* 59 after (O) */

/* 60 cd (O,unsafe) */

/* 61 close (O) */

/* 62 eof (O) */

/* 63 fblocked (O) */

/* 64 fconfigure (S,unsafe) */

/* 65 file (O,unsafe) */

/* 66 flush (O) */

/* 67 gets (O) */

QEL_BUILTIN("glob", Qel_GlobCmd, nullptr, nullptr, false)

/* 69 open (O,unsafe) */

/* 70 pid (O) */

/* 71 puts (O) */

/* 72 pwd (S,unsafe) */

/* 73 read (O) */

/* 74 seek (S) */

/* 75 socket (S,unsafe) */

/* 76 tell (S) */

QEL_BUILTIN("time", nullptr, Qel_TimeObjCmd, nullptr, true)

/* 78 update (S) */

/* 79 vwait (S) */

/* 80 exec (S,unsafe) */

/* 81 source (O,unsafe) */

#undef QEL_BUILTIN
