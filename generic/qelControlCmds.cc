/*
 * qelControlCmds.cc --
 *
 *	The command procedures of the control commands: if, for, foreach,
 *	while, incr, break, continue, catch and expr.  Scripts normally get
 *	these commands compiled inline (qelCompileCmds.cc); the procedures
 *	here run when a command is invoked by a name known only at run time,
 *	when a command trace is active, or when the words are in a form the
 *	inline compilers leave to a call.  They give the same results and
 *	messages as the inline code.
 *
 *	Loop tests and bodies are held in values for the whole command, so
 *	that each is compiled once however often the loop runs.
 */

#include "qelExpr.h"

#include <cstdio>

namespace {

void WrongArgs(Qel_Interp *interp, const char *command, const char *usage) {
    Qel_ResetResult(interp);
    Qel_AppendResult(interp, "wrong # args: should be \"", command, usage, "\"", nullptr);
}

/* Adds a context line with the error line of the script that failed. */
void AddLineInfo(Qel_Interp *interp, const char *format) {
    char msg[64];
    std::snprintf(msg, sizeof msg, format, interp->errLine);
    Qel_AddErrorInfo(interp, msg);
}

int NoScriptFollowing(Qel_Interp *interp, const char *word) {
    char msg[100];
    std::snprintf(msg, sizeof msg, "wrong # args: no script following \"%.20s\" argument", word);
    Qel_ResetResult(interp);
    Qel_AppendResult(interp, msg, nullptr);
    return QEL_ERROR;
}

/* A loop test: the held expression value read as a boolean. */
int TestLoop(Qel_Interp *interp, Qel_Obj *test, int *value) {
    return Qel_ExprBooleanObj(interp, test, value);
}

}  // namespace

int Qel_BreakCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    if (argc != 1) {
        WrongArgs(interp, argv[0], "");
        return QEL_ERROR;
    }
    return QEL_BREAK;
}

int Qel_ContinueCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    if (argc != 1) {
        WrongArgs(interp, argv[0], "");
        return QEL_ERROR;
    }
    return QEL_CONTINUE;
}

int Qel_CatchObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 2 && objc != 3) {
        Qel_WrongNumArgs(interp, 1, objv, "command ?varName?");
        return QEL_ERROR;
    }
    int code = Qel_EvalObj(interp, objv[1]);
    if (objc == 3 && Qel_ObjSetVar2(interp, objv[2], nullptr, Qel_GetObjResult(interp),
                                    QEL_SPLIT_NAME) == nullptr) {
        Qel_ResetResult(interp);
        Qel_AppendResult(interp, "couldn't save command result in variable", nullptr);
        return QEL_ERROR;
    }
    Qel_ResetResult(interp);
    Qel_SetObjResult(interp, Qel_NewIntObj(code));
    return QEL_OK;
}

int Qel_ExprObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 2) {
        Qel_WrongNumArgs(interp, 1, objv, "arg ?arg ...?");
        return QEL_ERROR;
    }
    Qel_Obj *value;
    int code;
    if (objc == 2) {
        code = Qel_ExprObj(interp, objv[1], &value);
    } else {
        ObjRef joined(Qel_NewObj());
        for (int i = 1; i < objc; ++i) {
            int length;
            const char *text = Qel_GetStringFromObj(objv[i], &length);
            if (i > 1) {
                Qel_AppendToObj(joined.get(), " ", 1);
            }
            Qel_AppendToObj(joined.get(), text, length);
        }
        code = Qel_ExprObj(interp, joined.get(), &value);
    }
    if (code == QEL_OK) {
        Qel_SetObjResult(interp, value);
        QelDecrRefCount(value);
    }
    return code;
}

namespace {

/*
 * The loop of the string forms of for and while: the test, the body and,
 * for for, the loop-end command, until the test fails or break.
 */
int RunLoop(Qel_Interp *interp, const char *testText, const char *bodyText,
            const char *nextText, const char *bodyInfo) {
    ObjRef test(Qel_NewStringObj(testText, -1));
    ObjRef body(Qel_NewStringObj(bodyText, -1));
    ObjRef next(nextText != nullptr ? Qel_NewStringObj(nextText, -1) : nullptr);
    for (;;) {
        int value;
        int result = TestLoop(interp, test.get(), &value);
        if (result != QEL_OK) {
            return result;
        }
        if (!value) {
            break;
        }
        result = Qel_EvalObj(interp, body.get());
        if (result == QEL_BREAK) {
            break;
        }
        if (result != QEL_OK && result != QEL_CONTINUE) {
            if (result == QEL_ERROR) {
                AddLineInfo(interp, bodyInfo);
            }
            return result;
        }
        if (next.get() == nullptr) {
            continue;
        }
        result = Qel_EvalObj(interp, next.get());
        if (result == QEL_BREAK) {
            break;
        }
        if (result != QEL_OK) {
            if (result == QEL_ERROR) {
                Qel_AddErrorInfo(interp, "\n    (\"for\" loop-end command)");
            }
            return result;
        }
    }
    Qel_ResetResult(interp);
    return QEL_OK;
}

}  // namespace

int Qel_ForCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    if (argc != 5) {
        WrongArgs(interp, argv[0], " start test next command");
        return QEL_ERROR;
    }
    int result = Qel_Eval(interp, argv[1]);
    if (result != QEL_OK) {
        if (result == QEL_ERROR) {
            Qel_AddErrorInfo(interp, "\n    (\"for\" initial command)");
        }
        return result;
    }
    return RunLoop(interp, argv[2], argv[4], argv[3], "\n    (\"for\" body line %d)");
}

int Qel_WhileCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    if (argc != 3) {
        WrongArgs(interp, argv[0], " test command");
        return QEL_ERROR;
    }
    return RunLoop(interp, argv[1], argv[2], nullptr, "\n    (\"while\" body line %d)");
}

namespace {

/*
 * The words of an if command are checked before any condition runs, so that
 * a malformed command fails whatever its conditions give, as the inline
 * code (which checks them when compiling) does.
 */
int CheckIfWords(Qel_Interp *interp, int argc, const char **argv) {
    int i = 1;
    for (;;) {
        if (i >= argc) {
            Qel_ResetResult(interp);
            Qel_AppendResult(interp, "wrong # args: no expression after \"", argv[i - 1],
                             "\" argument", nullptr);
            return QEL_ERROR;
        }
        ++i;
        if (i < argc && std::strcmp(argv[i], "then") == 0) {
            ++i;
            if (i >= argc) {
                return NoScriptFollowing(interp, "then");
            }
        } else if (i >= argc) {
            return NoScriptFollowing(interp, argv[i - 1]);
        }
        ++i;
        if (i >= argc) {
            return QEL_OK;
        }
        if (argv[i][0] == 'e' && std::strcmp(argv[i], "elseif") == 0) {
            ++i;
            continue;
        }
        if (std::strcmp(argv[i], "else") == 0) {
            ++i;
            if (i >= argc) {
                return NoScriptFollowing(interp, "else");
            }
        }
        if (i + 1 < argc) {
            Qel_ResetResult(interp);
            Qel_AppendResult(interp,
                             "wrong # args: extra words after \"else\" clause in \"if\" command",
                             nullptr);
            return QEL_ERROR;
        }
        return QEL_OK;
    }
}

}  // namespace

int Qel_IfCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    if (CheckIfWords(interp, argc, argv) != QEL_OK) {
        return QEL_ERROR;
    }
    int i = 1;
    for (;;) {
        int value;
        int result = Qel_ExprBoolean(interp, argv[i], &value);
        if (result != QEL_OK) {
            return result;
        }
        ++i;
        if (std::strcmp(argv[i], "then") == 0) {
            ++i;
        }
        if (value) {
            return Qel_Eval(interp, argv[i]);
        }
        ++i;
        if (i >= argc) {
            Qel_ResetResult(interp);
            return QEL_OK;
        }
        if (argv[i][0] == 'e' && std::strcmp(argv[i], "elseif") == 0) {
            ++i;
            continue;
        }
        break;
    }
    if (std::strcmp(argv[i], "else") == 0) {
        ++i;
    }
    return Qel_Eval(interp, argv[i]);
}

/*
 * The increment is read first and the variable is updated through the
 * variable layer, in the order and with the messages of the inline code.
 */
int Qel_IncrCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    if (argc != 2 && argc != 3) {
        WrongArgs(interp, argv[0], " varName ?increment?");
        return QEL_ERROR;
    }
    int increment = 1;
    if (argc == 3 && Qel_GetInt(interp, argv[2], &increment) != QEL_OK) {
        Qel_AddErrorInfo(interp, "\n    (reading increment)");
        return QEL_ERROR;
    }
    ObjRef name(Qel_NewStringObj(argv[1], -1));
    Qel_Obj *value = QelIncrVar2(interp, name.get(), nullptr, increment, true);
    if (value == nullptr) {
        return QEL_ERROR;
    }
    Qel_SetObjResult(interp, value);
    return QEL_OK;
}

int Qel_ForeachObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 4 || (objc % 2) != 0) {
        Qel_WrongNumArgs(interp, 1, objv, "varList list ?varList list ...? command");
        return QEL_ERROR;
    }
    int numLists = (objc - 2) / 2;

    /* Per pair: the variable count and the value count; four pairs fit here. */
    constexpr int kLocalPairs = 4;
    int localCounts[2 * kLocalPairs];
    int *counts = numLists <= kLocalPairs
                      ? localCounts
                      : reinterpret_cast<int *>(
                            Qel_Alloc(static_cast<unsigned>(2 * numLists * sizeof(int))));
    int result = QEL_OK;
    int iterations = 0;
    for (int i = 0; i < numLists && result == QEL_OK; ++i) {
        Qel_Obj **elements;
        result = Qel_ListObjGetElements(interp, objv[1 + 2 * i], &counts[2 * i], &elements);
        if (result == QEL_OK && counts[2 * i] == 0) {
            Qel_ResetResult(interp);
            Qel_AppendResult(interp, "foreach varlist is empty", nullptr);
            result = QEL_ERROR;
        }
        if (result == QEL_OK) {
            result = Qel_ListObjGetElements(interp, objv[2 + 2 * i], &counts[2 * i + 1],
                                            &elements);
        }
        if (result == QEL_OK) {
            int vars = counts[2 * i];
            int n = (counts[2 * i + 1] + vars - 1) / vars;
            iterations = std::max(iterations, n);
        }
    }

    Qel_Obj *body = objv[objc - 1];
    for (int k = 0; k < iterations && result == QEL_OK; ++k) {
        for (int i = 0; i < numLists && result == QEL_OK; ++i) {
            int vars = counts[2 * i];
            for (int j = 0; j < vars; ++j) {
                /* Read both lists again: a trace may have changed their forms. */
                int n;
                Qel_Obj **names, **values;
                if (Qel_ListObjGetElements(nullptr, objv[1 + 2 * i], &n, &names) != QEL_OK) {
                    panic("Qel_ForeachObjCmd: could not reconvert variable list %d to a list "
                          "object\n",
                          i);
                }
                if (Qel_ListObjGetElements(nullptr, objv[2 + 2 * i], &n, &values) != QEL_OK) {
                    panic("Qel_ForeachObjCmd: could not reconvert value list %d to a list "
                          "object\n",
                          i);
                }
                long at = static_cast<long>(k) * vars + j;
                ObjRef value(at < n ? values[at] : Qel_NewObj());
                ObjRef name(names[j]);
                if (Qel_ObjSetVar2(interp, name.get(), nullptr, value.get(), QEL_SPLIT_NAME) ==
                    nullptr) {
                    Qel_ResetResult(interp);
                    Qel_AppendResult(interp, "couldn't set loop variable: \"",
                                     Qel_GetStringFromObj(name.get(), nullptr), "\"", nullptr);
                    result = QEL_ERROR;
                }
                if (result != QEL_OK) {
                    break;
                }
            }
        }
        if (result != QEL_OK) {
            break;
        }
        result = Qel_EvalObj(interp, body);
        if (result == QEL_CONTINUE) {
            result = QEL_OK;
        } else if (result == QEL_BREAK) {
            result = QEL_OK;
            break;
        } else if (result == QEL_ERROR) {
            AddLineInfo(interp, "\n    (\"foreach\" body line %d)");
        }
    }
    if (counts != localCounts) {
        Qel_Free(reinterpret_cast<char *>(counts));
    }
    if (result == QEL_OK) {
        Qel_ResetResult(interp);
    }
    return result;
}
