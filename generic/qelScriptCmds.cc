/*
 * qelScriptCmds.cc --
 *
 *	Commands that steer evaluation: error, eval, time, rename and subst.
 */

#include "qelInt.h"

#include <cstdio>

#include "qelParse.h"

// Gives scripts a way to raise an error, run or time other scripts, rename a command and
// substitute within a string. The procedures do not call one another; they meet only in the
// interpreter, which carries the result, the error information and the line number of an error
// from a nested evaluation back to the caller. Eval and time hand on a nested completion code
// unchanged, while subst stops only for QEL_ERROR. Subst also differs in taking plain
// NUL-terminated words, which it scans itself.
int Qel_ErrorObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    Interp *iPtr = AsInterp(interp);
    if (objc < 2 || objc > 4) {
        Qel_WrongNumArgs(interp, 1, objv, "message ?errorInfo? ?errorCode?");
        return QEL_ERROR;
    }
    if (objc >= 3) {
        int length;
        const char *info = Qel_GetStringFromObj(objv[2], &length);
        // An empty errorInfo word counts as not given, so a caller can supply an error code
        // without presetting the trace.
        if (length > 0) {
            /* The given text starts errorInfo: no first line is added. */
            Qel_AddObjErrorInfo(interp, info, length);
            iPtr->statusFlags |= ERR_ALREADY_LOGGED;
        }
    }
    if (objc == 4) {
        Qel_SetObjErrorCode(interp, objv[3]);
    }
    Qel_SetObjResult(interp, objv[1]);
    return QEL_ERROR;
}

// A single word is evaluated as the value it is; several are first joined into a new script value.
int Qel_EvalObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 2) {
        Qel_WrongNumArgs(interp, 1, objv, "arg ?arg ...?");
        return QEL_ERROR;
    }
    int result;
    if (objc == 2) {
        result = Qel_EvalObj(interp, objv[1]);
    } else {
        Qel_Obj *script = Qel_ConcatObj(objc - 1, objv + 1);
        // Our own reference keeps the joined script alive while it runs, whatever the evaluation
        // does with it.
        Qel_IncrRefCount(script);
        result = Qel_EvalObj(interp, script);
        Qel_DecrRefCount(script);
    }
    if (result == QEL_ERROR) {
        char msg[60];
        // With a 32-bit int the text needs at most 23 + 11 + 1 bytes and a NUL, so it fits.
        std::snprintf(msg, sizeof msg, "\n    (\"eval\" body line %d)", interp->errLine);
        Qel_AddObjErrorInfo(interp, msg, -1);
    }
    return result;
}

int Qel_TimeObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    int count = 1;
    if (objc == 3) {
        if (Qel_GetIntFromObj(interp, objv[2], &count) != QEL_OK) {
            return QEL_ERROR;
        }
    } else if (objc != 2) {
        Qel_WrongNumArgs(interp, 1, objv, "command ?count?");
        return QEL_ERROR;
    }
    Qel_Time start, stop;
    QelpGetTime(&start);
    // A zero or negative count runs nothing, and the report below then gives 0 instead of dividing
    // by it.
    for (int i = count; i > 0; --i) {
        int result = Qel_EvalObj(interp, objv[1]);
        // Any code but QEL_OK ends the timing at once and is returned with the script's own
        // result, without a report.
        if (result != QEL_OK) {
            return result;
        }
    }
    QelpGetTime(&stop);
    // The seconds are widened before multiplying so that long runs do not overflow. The
    // microsecond part may be negative: from 10 s 900000 to 12 s 100000 gives 2000000 - 800000 =
    // 1200000, or 300000 per iteration for a count of 4.
    double micros = (static_cast<double>(stop.sec) - static_cast<double>(start.sec)) * 1.0e6 +
                    static_cast<double>(stop.usec - start.usec);
    char buf[100];
    std::snprintf(buf, sizeof buf, "%.0f microseconds per iteration",
                  count <= 0 ? 0.0 : micros / count);
    // The last run left its result here; without the reset the report would be appended to it.
    Qel_ResetResult(interp);
    Qel_AppendResult(interp, buf, nullptr);
    return QEL_OK;
}

int Qel_RenameObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 3) {
        Qel_WrongNumArgs(interp, 1, objv, "oldName newName");
        return QEL_ERROR;
    }
    return QelRenameCommand(interp, Qel_GetStringFromObj(objv[1], nullptr),
                            Qel_GetStringFromObj(objv[2], nullptr));
}

int Qel_SubstCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    bool doBackslashes = true, doCommands = true, doVariables = true;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char *word = argv[i];
        size_t length = std::strlen(word);
        bool ok = false;
        // The switches share "-no", so the fourth byte tells them apart: "-nob" is accepted, "-no"
        // is refused.
        if (length >= 4) {
            switch (word[3]) {
            case 'b':
                // Comparing only the typed length accepts any longer prefix of the name too.
                ok = std::strncmp(word, "-nobackslashes", length) == 0;
                doBackslashes = doBackslashes && !ok;
                break;
            case 'c':
                ok = std::strncmp(word, "-nocommands", length) == 0;
                doCommands = doCommands && !ok;
                break;
            case 'v':
                ok = std::strncmp(word, "-novariables", length) == 0;
                doVariables = doVariables && !ok;
                break;
            default:
                break;
            }
        }
        if (!ok) {
            Qel_AppendResult(interp, "bad switch \"", word,
                             "\": must be -nobackslashes, -nocommands, or -novariables", nullptr);
            return QEL_ERROR;
        }
    }
    if (i != argc - 1) {
        Qel_AppendResult(interp, "wrong # args: should be \"", argv[0],
                         " ?-nobackslashes? ?-nocommands? ?-novariables? string\"", nullptr);
        return QEL_ERROR;
    }

    Qel_DString out;
    Qel_DStringInit(&out);
    const char *p = argv[i];
    // Bytes from runStart up to p are ordinary text not yet copied; flush appends them in one
    // piece before each substitution.
    const char *runStart = p;
    auto flush = [&](const char *upTo) {
        if (upTo > runStart) {
            Qel_DStringAppend(&out, runStart, static_cast<int>(upTo - runStart));
        }
    };
    while (*p != '\0') {
        unsigned char c = static_cast<unsigned char>(*p);
        // A multibyte character is stepped over whole, so a later byte that equals a special
        // character is not acted on. It stays in the pending run.
        if (QelIsKanjiStart(c)) {
            p += QelUnitLength(p, nullptr);
            continue;
        }
        if (c == '$' && doVariables) {
            flush(p);
            const char *after;
            const char *value = Qel_ParseVar(interp, p, &after);
            if (value == nullptr) {
                Qel_DStringFree(&out);
                return QEL_ERROR;
            }
            Qel_DStringAppend(&out, value, -1);
            p = runStart = after;
        } else if (c == '[' && doCommands) {
            flush(p);
            Interp *iPtr = AsInterp(interp);
            // This must be set before the evaluation, which is to stop at the close bracket
            // instead of the end of the string.
            iPtr->evalOptions |= QEL_BRACKET_TERM;
            int code = Qel_Eval(interp, p + 1);
            if (code == QEL_ERROR) {
                Qel_DStringFree(&out);
                return QEL_ERROR;
            }
            // The offset counts from the script's first byte, after the bracket. For "[a b]c" it
            // is 3, so end is at 0 + 1 + 3 = 4, the close bracket, and scanning resumes at "c".
            const char *end = p + 1 + iPtr->endOffset;
            if (*end != ']') {
                Qel_DStringFree(&out);
                Qel_ResetResult(interp);
                Qel_AppendResult(interp, "missing close-bracket", nullptr);
                return QEL_ERROR;
            }
            /* Other codes insert their result too. */
            Qel_DStringAppend(&out, Qel_GetStringResult(interp), -1);
            // Clears the inserted text so that it does not remain in the result during later
            // substitutions.
            Qel_ResetResult(interp);
            p = runStart = end + 1;
        } else if (c == '\\' && doBackslashes) {
            flush(p);
            char ch;
            int isPlain, count;
            Qel_KanjiBackslash(p, nullptr, &ch, &isPlain, &count);
            if (isPlain) {
                Qel_DStringAppend(&out, &ch, 1);
            }
            p += count;
            runStart = p;
        } else {
            ++p;
        }
    }
    // Text after the last substitution is still pending here.
    flush(p);
    Qel_DStringResult(interp, &out);
    return QEL_OK;
}
