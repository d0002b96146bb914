/*
 * qelMain.cc --
 *
 *	The main program of a script shell, exported so that any program can
 *	become a shell in one call: Qel_Main creates an interpreter, publishes
 *	the command line to scripts, runs the application's initialisation,
 *	then runs a script file or reads commands from standard input with
 *	prompts, and ends through the exit command.  Qel_RecordAndEval(Obj)
 *	evaluate a command after recording it in the history that the script
 *	library keeps.
 */

#include "qelInt.h"
/* The platform's line editor, used while standard input is a terminal. */
#include "qelUnixLineEdit.h"

#include <cstdio>
#include <unistd.h>

namespace {

/* Writes a text and a newline to a standard channel, if there is one. */
void WriteLine(int kind, const char *text, int length) {
    Qel_Channel chan = Qel_GetStdChannel(kind);
    if (chan == nullptr) {
        return;
    }
    Qel_Write(chan, text, length);
    Qel_Write(chan, "\n", 1);
}

void WriteResultLine(Qel_Interp *interp, int kind) {
    int length;
    const char *text = Qel_GetStringFromObj(Qel_GetObjResult(interp), &length);
    WriteLine(kind, text, length);
}

/*
 * Shows the prompt of the variable named by promptName: the value is run
 * as a script; without the variable (or when its script fails) the
 * default "% " is shown for a new command and nothing for a continuation.
 */
void Prompt(Qel_Interp *interp, Qel_Obj *promptName, bool partial) {
    ObjRef script(Qel_ObjGetVar2(interp, promptName, nullptr, QEL_GLOBAL_SCOPE));
    bool useDefault = !partial;
    if (script.get() != nullptr) {
        if (Qel_GlobalEvalObj(interp, script.get()) == QEL_OK) {
            useDefault = false;
        } else {
            WriteResultLine(interp, QEL_STDERR);
            Qel_AddErrorInfo(interp, "\n    (script that generates prompt)");
        }
    }
    Qel_Channel out = Qel_GetStdChannel(QEL_STDOUT);
    if (out != nullptr) {
        if (useDefault) {
            Qel_Write(out, "% ", 2);
        }
        Qel_Flush(out);
    }
}

struct PromptRequest {
    Qel_Interp *interp;
    Qel_Obj *promptName;
    bool partial;
};

/*
 * Reads one line of a command into command: through the line editor
 * while it serves the terminal (the prompt, written to memory, becomes
 * the editor's own), else from the standard input channel after the
 * prompt.  Answers false at the end of the input or on a failed read.
 */
bool ReadLine(Qel_Interp *interp, QelLineEditor *editor, bool tty, Qel_Obj *promptName,
              bool partial, Qel_Obj *command) {
    if (QelLineEditorActive(editor)) {
        PromptRequest request{interp, promptName, partial};
        std::string prompt = QelCaptureStdout(
            [](void *data) {
                auto *r = static_cast<PromptRequest *>(data);
                Prompt(r->interp, r->promptName, r->partial);
            },
            &request);
        return QelLineEditorGets(editor, prompt, command) >= 0;
    }
    if (tty) {
        Prompt(interp, promptName, partial);
    }
    Qel_Channel in = Qel_GetStdChannel(QEL_STDIN);
    return in != nullptr && Qel_GetsObj(in, command) >= 0;
}

/* Reads, evaluates and reports commands until standard input ends. */
void CommandLoop(Qel_Interp *interp, bool tty) {
    ObjRef prompt1(Qel_NewStringObj("qel_prompt1", -1));
    ObjRef prompt2(Qel_NewStringObj("qel_prompt2", -1));
    Qel_Obj *command = Qel_NewObj();
    Qel_IncrRefCount(command);
    bool partial = false;
    /* The exit command ends the process from inside the loop; the editor
     * keeps its history file up to date line by line for that reason. */
    QelLineEditor *editor = tty ? QelLineEditorOpen(interp) : nullptr;

    for (;;) {
        if (!ReadLine(interp, editor, tty, partial ? prompt2.get() : prompt1.get(), partial,
                      command)) {
            /* End of input (a pending partial command is dropped) or a failed read. */
            break;
        }
        Qel_AppendToObj(command, "\n", 1);
        if (!QelObjCommandComplete(command)) {
            partial = true;
            continue;
        }
        partial = false;
        int code = Qel_RecordAndEvalObj(interp, command, 0);
        /* The history may hold the command: start the next one afresh. */
        Qel_DecrRefCount(command);
        command = Qel_NewObj();
        Qel_IncrRefCount(command);
        if (code != QEL_OK) {
            WriteResultLine(interp, QEL_STDERR);
        } else if (tty) {
            int length;
            const char *text = Qel_GetStringFromObj(Qel_GetObjResult(interp), &length);
            if (length > 0) {
                WriteLine(QEL_STDOUT, text, length);
            }
        }
    }
    QelLineEditorClose(editor);
    Qel_DecrRefCount(command);
}

}  // namespace

int Qel_RecordAndEvalObj(Qel_Interp *interp, Qel_Obj *command, int flags) {
    Interp *iPtr = AsInterp(interp);
    ObjRef held(command);
    {
        Qel_Obj *words[3] = {Qel_NewStringObj("history", -1), Qel_NewStringObj("add", -1),
                             command};
        ObjRef record(Qel_NewListObj(3, words));
        /* A missing or failing history is no reason not to run the command. */
        Qel_GlobalEvalObj(interp, record.get());
    }
    if (flags & QEL_NO_EVAL) {
        Qel_ResetResult(interp);
        return QEL_OK;
    }
    iPtr->evalOptions = flags & ~(QEL_NO_EVAL | QEL_EVAL_GLOBAL);
    if (flags & QEL_EVAL_GLOBAL) {
        return Qel_GlobalEvalObj(interp, command);
    }
    return Qel_EvalObj(interp, command);
}

int Qel_RecordAndEval(Qel_Interp *interp, const char *command, int flags) {
    if (*command == '\0') {
        Qel_ResetResult(interp);
        return QEL_OK;
    }
    ObjRef value(Qel_NewStringObj(command, -1));
    int code = Qel_RecordAndEvalObj(interp, value.get(), flags);
    /* Callers of the text form read the string result. */
    ObjRef result(Qel_GetObjResult(interp));
    Qel_SetResult(interp, Qel_GetStringFromObj(result.get(), nullptr), QEL_VOLATILE);
    return code;
}

int Qel_Main(int argc, char **argv, Qel_AppInitProc *appInitProc) {
    Qel_FindExecutable(argc > 0 ? argv[0] : nullptr);
    Qel_Interp *interp = Qel_CreateInterp();

    const char *fileName = nullptr;
    if (argc >= 2 && argv[1][0] != '-') {
        fileName = argv[1];
        --argc;
        ++argv;
    }

    /* The arguments after the program (or the script) name. */
    int count = argc > 0 ? argc - 1 : 0;
    char *args = Qel_Merge(count, argc > 0 ? argv + 1 : argv);
    Qel_SetVar(interp, "argv", args, QEL_GLOBAL_SCOPE);
    Qel_Free(args);
    char number[32];
    std::snprintf(number, sizeof number, "%d", count);
    Qel_SetVar(interp, "argc", number, QEL_GLOBAL_SCOPE);
    const char *argv0 = fileName != nullptr ? fileName : (argc > 0 ? argv[0] : "");
    Qel_SetVar(interp, "argv0", argv0, QEL_GLOBAL_SCOPE);
    bool tty = isatty(0) != 0;
    Qel_SetVar(interp, "qel_interactive", (fileName == nullptr && tty) ? "1" : "0",
               QEL_GLOBAL_SCOPE);

    if (appInitProc != nullptr && appInitProc(interp) != QEL_OK) {
        if (Qel_Channel err = Qel_GetStdChannel(QEL_STDERR)) {
            static constexpr char kFailed[] = "application-specific initialization failed: ";
            Qel_Write(err, kFailed, sizeof kFailed - 1);
            WriteResultLine(interp, QEL_STDERR);
        }
    }

    int exitCode = 0;
    if (fileName != nullptr) {
        if (Qel_EvalFile(interp, fileName) != QEL_OK) {
            /* So that errorInfo holds at least the message. */
            Qel_AddErrorInfo(interp, "");
            const char *info = Qel_GetVar(interp, "errorInfo", QEL_GLOBAL_SCOPE);
            if (info == nullptr) {
                info = Qel_GetStringResult(interp);
            }
            WriteLine(QEL_STDERR, info, static_cast<int>(std::strlen(info)));
            exitCode = 1;
        }
    } else {
        Qel_SourceRCFile(interp);
        CommandLoop(interp, tty);
    }

    char exitCommand[32];
    std::snprintf(exitCommand, sizeof exitCommand, "exit %d", exitCode);
    return Qel_Eval(interp, exitCommand);
}
