/*
 * embed.c --
 *
 *	A small C application that embeds the interpreter: it creates an
 *	interpreter, adds a command of its own, links a C variable to a script
 *	variable, evaluates a script file and runs the event loop until the
 *	script says it is done.  It is plain C on purpose, to show that the
 *	public header serves C programs as well as C++ ones.
 *
 *	    embed script.qel ?arg ...?
 *
 *	The script sees its arguments in argv, the linked integer in ticks and
 *	the linked flag in done; the command tick adds one to ticks and
 *	returns the new count.  The application waits in the event loop while
 *	done is 0, then prints the final count and the script's result.
 */

#include <stdio.h>

#include "qel.h"

/* Linked to the script variables of the same names. */
static int ticks = 0;
static int done = 0;

/* tick ?by?: adds by (default 1) to the C variable ticks. */
static int TickCmd(Qel_ClientData data, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    int by = 1;
    (void)data;
    if (objc > 2) {
        Qel_WrongNumArgs(interp, 1, objv, "?by?");
        return QEL_ERROR;
    }
    if (objc == 2 && Qel_GetIntFromObj(interp, objv[1], &by) != QEL_OK) {
        return QEL_ERROR;
    }
    ticks += by;
    /* The script variable reads the C value again on its next read anyway;
     * updating it now also runs any trace a script put on it. */
    Qel_UpdateLinkedVar(interp, "ticks");
    Qel_SetObjResult(interp, Qel_NewIntObj(ticks));
    return QEL_OK;
}

int main(int argc, char **argv) {
    Qel_Interp *interp;
    Qel_Obj *args, *name;
    int i, code;

    if (argc < 2) {
        fprintf(stderr, "usage: %s script ?arg ...?\n", argv[0]);
        return 2;
    }
    Qel_FindExecutable(argv[0]);
    interp = Qel_CreateInterp();

    Qel_CreateObjCommand(interp, "tick", TickCmd, NULL, NULL);
    if (Qel_LinkVar(interp, "ticks", (char *)&ticks, QEL_LINK_INT) != QEL_OK ||
        Qel_LinkVar(interp, "done", (char *)&done, QEL_LINK_BOOLEAN) != QEL_OK) {
        fprintf(stderr, "%s\n", Qel_GetStringResult(interp));
        return 1;
    }

    args = Qel_NewListObj(0, NULL);
    for (i = 2; i < argc; i++) {
        Qel_ListObjAppendElement(NULL, args, Qel_NewStringObj(argv[i], -1));
    }
    name = Qel_NewStringObj("argv", -1);
    Qel_IncrRefCount(name);
    Qel_ObjSetVar2(interp, name, NULL, args, QEL_GLOBAL_SCOPE);
    Qel_DecrRefCount(name);

    code = Qel_EvalFile(interp, argv[1]);
    if (code != QEL_OK) {
        const char *info = Qel_GetVar(interp, "errorInfo", QEL_GLOBAL_SCOPE);
        fprintf(stderr, "%s\n", info != NULL ? info : Qel_GetStringResult(interp));
        Qel_DeleteInterp(interp);
        return 1;
    }
    printf("script: %s\n", Qel_GetStringResult(interp));

    /* Timers, idle callbacks and file events the script set up run here. */
    while (!done) {
        Qel_DoOneEvent(QEL_EVENTS_ALL);
    }
    printf("ticks: %d\n", ticks);

    Qel_UnlinkVar(interp, "ticks");
    Qel_UnlinkVar(interp, "done");
    Qel_DeleteInterp(interp);
    /* Runs the exit handlers, which flush and close the standard channels. */
    Qel_Exit(0);
}
