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

QEL_BUILTIN("binary", nullptr, Qel_BinaryObjCmd, nullptr, true)

/*  4 break (S,compiled) */

QEL_BUILTIN("case", nullptr, Qel_CaseObjCmd, nullptr, true)

/*  6 catch (O,compiled) */

QEL_BUILTIN("clock", nullptr, Qel_ClockObjCmd, nullptr, true)

/*  8 concat (O) */

/*  9 continue (S,compiled) */

QEL_BUILTIN("error", nullptr, Qel_ErrorObjCmd, nullptr, true)

QEL_BUILTIN("eval", nullptr, Qel_EvalObjCmd, nullptr, true)

QEL_BUILTIN("exit", nullptr, Qel_ExitObjCmd, nullptr, false)

/* 13 expr (O,compiled) */

QEL_BUILTIN("fcopy", nullptr, Qel_FcopyObjCmd, nullptr, true)

QEL_BUILTIN("fileevent", Qel_FileEventCmd, nullptr, nullptr, true)

/* 16 for (S,compiled) */

/* 17 foreach (O,compiled) */

QEL_BUILTIN("format", nullptr, Qel_FormatObjCmd, nullptr, true)

/* 19 global (O) */

/* 20 if (S,compiled) */

/* 21 incr (S,compiled) */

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

QEL_BUILTIN("scan", Qel_ScanCmd, nullptr, nullptr, true)

QEL_BUILTIN("set", Qel_SetCmd, nullptr, nullptr, true)

/* 49 split (O) */

QEL_BUILTIN("string", nullptr, Qel_StringObjCmd, nullptr, true)

QEL_BUILTIN("subst", Qel_SubstCmd, nullptr, nullptr, true)

QEL_BUILTIN("switch", nullptr, Qel_SwitchObjCmd, nullptr, true)

/* 53 trace (S) */

/* 54 unset (O) */

/* 55 uplevel (O) */

/* 56 upvar (O) */

/* 57 variable (O) */

/* 58 while (S,compiled) */

QEL_BUILTIN("after", nullptr, Qel_AfterObjCmd, nullptr, true)

/* 60 cd (O,unsafe) */

QEL_BUILTIN("close", nullptr, Qel_CloseObjCmd, nullptr, true)

QEL_BUILTIN("eof", nullptr, Qel_EofObjCmd, nullptr, true)

QEL_BUILTIN("fblocked", nullptr, Qel_FblockedObjCmd, nullptr, true)

QEL_BUILTIN("fconfigure", Qel_FconfigureCmd, nullptr, nullptr, false)

/* 65 file (O,unsafe) */

QEL_BUILTIN("flush", nullptr, Qel_FlushObjCmd, nullptr, true)

QEL_BUILTIN("gets", nullptr, Qel_GetsObjCmd, nullptr, true)

QEL_BUILTIN("glob", Qel_GlobCmd, nullptr, nullptr, false)

QEL_BUILTIN("open", nullptr, Qel_OpenObjCmd, nullptr, false)

QEL_BUILTIN("pid", nullptr, Qel_PidObjCmd, nullptr, true)

QEL_BUILTIN("puts", nullptr, Qel_PutsObjCmd, nullptr, true)

/* 72 pwd (S,unsafe) */

QEL_BUILTIN("read", nullptr, Qel_ReadObjCmd, nullptr, true)

QEL_BUILTIN("seek", Qel_SeekCmd, nullptr, nullptr, true)

/* 75 socket (S,unsafe) */

QEL_BUILTIN("tell", Qel_TellCmd, nullptr, nullptr, true)

QEL_BUILTIN("time", nullptr, Qel_TimeObjCmd, nullptr, true)

QEL_BUILTIN("update", Qel_UpdateCmd, nullptr, nullptr, true)

QEL_BUILTIN("vwait", Qel_VwaitCmd, nullptr, nullptr, true)

QEL_BUILTIN("exec", Qel_ExecCmd, nullptr, nullptr, false)

QEL_BUILTIN("source", nullptr, Qel_SourceObjCmd, nullptr, false)

#undef QEL_BUILTIN
