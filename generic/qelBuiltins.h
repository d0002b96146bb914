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

/* Expands to one QEL_BUILTIN invocation per command, so the including code decides what a row
   becomes by defining the macro just before the include. The rows carry no commas or semicolons
   between them; the macro body has to supply whatever separator its context needs. Each row names
   exactly one ordinary procedure, string-form or object-form, and leaves the other null, while a
   compile procedure is an optional extra beside it. The macro is undefined after the last row and
   there is no include guard, so the table can be expanded again under a fresh definition. A false
   last column marks a command not kept visible in a safe interpreter. */
QEL_BUILTIN("append", nullptr, Qel_AppendObjCmd, nullptr, true)

QEL_BUILTIN("array", nullptr, Qel_ArrayObjCmd, nullptr, true)

QEL_BUILTIN("binary", nullptr, Qel_BinaryObjCmd, nullptr, true)

QEL_BUILTIN("break", Qel_BreakCmd, nullptr, QelCompileBreakCmd, true)

QEL_BUILTIN("case", nullptr, Qel_CaseObjCmd, nullptr, true)

QEL_BUILTIN("catch", nullptr, Qel_CatchObjCmd, QelCompileCatchCmd, true)

QEL_BUILTIN("clock", nullptr, Qel_ClockObjCmd, nullptr, true)

QEL_BUILTIN("concat", nullptr, Qel_ConcatObjCmd, nullptr, true)

QEL_BUILTIN("continue", Qel_ContinueCmd, nullptr, QelCompileContinueCmd, true)

QEL_BUILTIN("error", nullptr, Qel_ErrorObjCmd, nullptr, true)

QEL_BUILTIN("eval", nullptr, Qel_EvalObjCmd, nullptr, true)

QEL_BUILTIN("exit", nullptr, Qel_ExitObjCmd, nullptr, false)

QEL_BUILTIN("expr", nullptr, Qel_ExprObjCmd, QelCompileExprCmd, true)

QEL_BUILTIN("fcopy", nullptr, Qel_FcopyObjCmd, nullptr, true)

QEL_BUILTIN("fileevent", Qel_FileEventCmd, nullptr, nullptr, true)

QEL_BUILTIN("for", Qel_ForCmd, nullptr, QelCompileForCmd, true)

QEL_BUILTIN("foreach", nullptr, Qel_ForeachObjCmd, QelCompileForeachCmd, true)

QEL_BUILTIN("format", nullptr, Qel_FormatObjCmd, nullptr, true)

QEL_BUILTIN("global", nullptr, Qel_GlobalObjCmd, nullptr, true)

QEL_BUILTIN("if", Qel_IfCmd, nullptr, QelCompileIfCmd, true)

QEL_BUILTIN("incr", Qel_IncrCmd, nullptr, QelCompileIncrCmd, true)

QEL_BUILTIN("info", nullptr, Qel_InfoObjCmd, nullptr, true)

QEL_BUILTIN("interp", nullptr, Qel_InterpObjCmd, nullptr, true)

QEL_BUILTIN("join", nullptr, Qel_JoinObjCmd, nullptr, true)

QEL_BUILTIN("kanji", Qel_KanjiCmd, nullptr, nullptr, true)

QEL_BUILTIN("klsearch", Qel_KlsearchCmd, nullptr, nullptr, true)

QEL_BUILTIN("klsort", Qel_KlsortCmd, nullptr, nullptr, true)

QEL_BUILTIN("ksplit", Qel_KsplitCmd, nullptr, nullptr, true)

QEL_BUILTIN("kstring", Qel_KstringCmd, nullptr, nullptr, true)

QEL_BUILTIN("lappend", nullptr, Qel_LappendObjCmd, nullptr, true)

QEL_BUILTIN("lindex", nullptr, Qel_LindexObjCmd, nullptr, true)

QEL_BUILTIN("linsert", nullptr, Qel_LinsertObjCmd, nullptr, true)

QEL_BUILTIN("list", nullptr, Qel_ListObjCmd, nullptr, true)

QEL_BUILTIN("llength", nullptr, Qel_LlengthObjCmd, nullptr, true)

QEL_BUILTIN("load", Qel_LoadCmd, nullptr, nullptr, false)

QEL_BUILTIN("lrange", nullptr, Qel_LrangeObjCmd, nullptr, true)

QEL_BUILTIN("lreplace", nullptr, Qel_LreplaceObjCmd, nullptr, true)

QEL_BUILTIN("lsearch", nullptr, Qel_LsearchObjCmd, nullptr, true)

QEL_BUILTIN("lsort", nullptr, Qel_LsortObjCmd, nullptr, true)

QEL_BUILTIN("namespace", nullptr, Qel_NamespaceObjCmd, nullptr, true)

QEL_BUILTIN("package", Qel_PackageCmd, nullptr, nullptr, true)

QEL_BUILTIN("proc", nullptr, Qel_ProcObjCmd, nullptr, true)

QEL_BUILTIN("regexp", Qel_RegexpCmd, nullptr, nullptr, true)

QEL_BUILTIN("regsub", Qel_RegsubCmd, nullptr, nullptr, true)

QEL_BUILTIN("rename", nullptr, Qel_RenameObjCmd, nullptr, true)

QEL_BUILTIN("return", nullptr, Qel_ReturnObjCmd, nullptr, true)

QEL_BUILTIN("scan", Qel_ScanCmd, nullptr, nullptr, true)

QEL_BUILTIN("set", Qel_SetCmd, nullptr, QelCompileSetCmd, true)

QEL_BUILTIN("split", nullptr, Qel_SplitObjCmd, nullptr, true)

QEL_BUILTIN("string", nullptr, Qel_StringObjCmd, nullptr, true)

QEL_BUILTIN("subst", Qel_SubstCmd, nullptr, nullptr, true)

QEL_BUILTIN("switch", nullptr, Qel_SwitchObjCmd, nullptr, true)

QEL_BUILTIN("trace", Qel_TraceCmd, nullptr, nullptr, true)

QEL_BUILTIN("unset", nullptr, Qel_UnsetObjCmd, nullptr, true)

QEL_BUILTIN("uplevel", nullptr, Qel_UplevelObjCmd, nullptr, true)

QEL_BUILTIN("upvar", nullptr, Qel_UpvarObjCmd, nullptr, true)

QEL_BUILTIN("variable", nullptr, Qel_VariableObjCmd, nullptr, true)

QEL_BUILTIN("while", Qel_WhileCmd, nullptr, QelCompileWhileCmd, true)

QEL_BUILTIN("after", nullptr, Qel_AfterObjCmd, nullptr, true)

QEL_BUILTIN("cd", nullptr, Qel_CdObjCmd, nullptr, false)

QEL_BUILTIN("close", nullptr, Qel_CloseObjCmd, nullptr, true)

QEL_BUILTIN("eof", nullptr, Qel_EofObjCmd, nullptr, true)

QEL_BUILTIN("fblocked", nullptr, Qel_FblockedObjCmd, nullptr, true)

QEL_BUILTIN("fconfigure", Qel_FconfigureCmd, nullptr, nullptr, false)

QEL_BUILTIN("file", nullptr, Qel_FileObjCmd, nullptr, false)

QEL_BUILTIN("flush", nullptr, Qel_FlushObjCmd, nullptr, true)

QEL_BUILTIN("gets", nullptr, Qel_GetsObjCmd, nullptr, true)

QEL_BUILTIN("glob", Qel_GlobCmd, nullptr, nullptr, false)

QEL_BUILTIN("open", nullptr, Qel_OpenObjCmd, nullptr, false)

QEL_BUILTIN("pid", nullptr, Qel_PidObjCmd, nullptr, true)

QEL_BUILTIN("puts", nullptr, Qel_PutsObjCmd, nullptr, true)

QEL_BUILTIN("pwd", Qel_PwdCmd, nullptr, nullptr, false)

QEL_BUILTIN("read", nullptr, Qel_ReadObjCmd, nullptr, true)

QEL_BUILTIN("seek", Qel_SeekCmd, nullptr, nullptr, true)

QEL_BUILTIN("socket", Qel_SocketCmd, nullptr, nullptr, false)

QEL_BUILTIN("tell", Qel_TellCmd, nullptr, nullptr, true)

QEL_BUILTIN("time", nullptr, Qel_TimeObjCmd, nullptr, true)

QEL_BUILTIN("update", Qel_UpdateCmd, nullptr, nullptr, true)

QEL_BUILTIN("vwait", Qel_VwaitCmd, nullptr, nullptr, true)

QEL_BUILTIN("exec", Qel_ExecCmd, nullptr, nullptr, false)

QEL_BUILTIN("source", nullptr, Qel_SourceObjCmd, nullptr, false)

#undef QEL_BUILTIN
