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

/*  4 break (S,compiled) */

/*  5 case (O) */

/*  6 catch (O,compiled) */

QEL_BUILTIN("clock", nullptr, Qel_ClockObjCmd, nullptr, true)

/*  8 concat (O) */

/*  9 continue (S,compiled) */

/* 10 error (O) */

/* 11 eval (O) */

/* 12 exit (O,unsafe) */

/* 13 expr (O,compiled) */

QEL_BUILTIN("fcopy", nullptr, Qel_FcopyObjCmd, nullptr, true)

QEL_BUILTIN("fileevent", Qel_FileEventCmd, nullptr, nullptr, true)

/* 16 for (S,compiled) */

/* 17 foreach (O,compiled) */

/* 18 format (O) */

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

/* 43 regexp (S) */

/* 44 regsub (S) */

/* 45 rename (O) */

/* 46 return (O) */

/* 47 scan (S) */

QEL_BUILTIN("set", Qel_SetCmd, nullptr, nullptr, true)

/* 49 split (O) */

/* 50 string (O) */

/* 51 subst (S) */

/* 52 switch (O) */

/* 53 trace (S) */

/* 54 unset (O) */

/* 55 uplevel (O) */

/* 56 upvar (O) */

/* 57 variable (O) */

/* 58 while (S,compiled) */

/* 59 after (O) */

/* 60 cd (O,unsafe) */

QEL_BUILTIN("close", nullptr, Qel_CloseObjCmd, nullptr, true)

QEL_BUILTIN("eof", nullptr, Qel_EofObjCmd, nullptr, true)

QEL_BUILTIN("fblocked", nullptr, Qel_FblockedObjCmd, nullptr, true)

QEL_BUILTIN("fconfigure", Qel_FconfigureCmd, nullptr, nullptr, false)

/* 65 file (O,unsafe) */

QEL_BUILTIN("flush", nullptr, Qel_FlushObjCmd, nullptr, true)

QEL_BUILTIN("gets", nullptr, Qel_GetsObjCmd, nullptr, true)

/* 68 glob (S,unsafe) */

QEL_BUILTIN("open", nullptr, Qel_OpenObjCmd, nullptr, false)

/* 70 pid (O) */

QEL_BUILTIN("puts", nullptr, Qel_PutsObjCmd, nullptr, true)

/* 72 pwd (S,unsafe) */

QEL_BUILTIN("read", nullptr, Qel_ReadObjCmd, nullptr, true)

QEL_BUILTIN("seek", Qel_SeekCmd, nullptr, nullptr, true)

/* 75 socket (S,unsafe) */

QEL_BUILTIN("tell", Qel_TellCmd, nullptr, nullptr, true)

/* 77 time (O) */

/* 78 update (S) */

/* 79 vwait (S) */

/* 80 exec (S,unsafe) */

QEL_BUILTIN("source", nullptr, Qel_SourceObjCmd, nullptr, false)

#undef QEL_BUILTIN
