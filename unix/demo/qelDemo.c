/*
 * qelDemo.c --
 *
 *	A small program that embeds the interpreter from plain C: it creates
 *	an interpreter, registers a command, invokes it with a vector of
 *	words and prints the result.
 */

#include <stdio.h>
#include <string.h>

#include "qel.h"

/* greet name ?name ...?: returns a greeting as a list of its words. */
static int GreetCmd(Qel_ClientData data, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    (void)data;
    if (objc < 2) {
        Qel_AppendResult(interp, "wrong # args: should be \"greet name ?name ...?\"", NULL);
        return QEL_ERROR;
    }
    Qel_Obj *result = Qel_NewListObj(0, NULL);
    Qel_ListObjAppendElement(interp, result, Qel_NewStringObj("hello,", -1));
    for (int i = 1; i < objc; i++) {
        Qel_ListObjAppendElement(interp, result, objv[i]);
    }
    Qel_SetObjResult(interp, result);
    return QEL_OK;
}

int main(int argc, char **argv) {
    Qel_Interp *interp = Qel_CreateInterp();
    Qel_CreateObjCommand(interp, "greet", GreetCmd, NULL, NULL);

    Qel_Obj *words[8];
    int n = 0;
    words[n++] = Qel_NewStringObj("greet", -1);
    if (argc > 1) {
        for (int i = 1; i < argc && n < 8; i++) {
            words[n++] = Qel_NewStringObj(argv[i], -1);
        }
    } else {
        words[n++] = Qel_NewStringObj("world", -1);
        words[n++] = Qel_NewStringObj("日本", -1);
    }
    for (int i = 0; i < n; i++) {
        Qel_IncrRefCount(words[i]);
    }
    int code = QelObjInvoke(interp, n, words, 0);
    printf("%s\n", Qel_GetStringFromObj(Qel_GetObjResult(interp), NULL));

    /* A missing command reports its error and the accumulated errorInfo. */
    Qel_Obj *missing = Qel_NewStringObj("no-such-command", -1);
    Qel_IncrRefCount(missing);
    if (QelObjInvoke(interp, 1, &missing, 0) == QEL_ERROR) {
        printf("error: %s\n", Qel_GetStringResult(interp));
    }
    Qel_DecrRefCount(missing);
    printf("qel_version %s, platform %s\n",
           Qel_GetVar(interp, "qel_version", QEL_GLOBAL_SCOPE),
           Qel_GetVar2(interp, "qel_platform", "platform", QEL_GLOBAL_SCOPE));

    for (int i = 0; i < n; i++) {
        Qel_DecrRefCount(words[i]);
    }
    Qel_DeleteInterp(interp);
    return code == QEL_OK ? 0 : 1;
}
