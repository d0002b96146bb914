/*
 * qelLoadTest.c --
 *
 *	A small extension for the tests of the load command.  Loadtest_Init
 *	creates the command "loadtest" and provides package Loadtest 1.2; it
 *	fails (with an error code) when the global variable loadtest_fail is
 *	set.  Loadtest_SafeInit creates only "loadtest_safe".
 */

#include "qel.h"

__attribute__((visibility("default"))) int Loadtest_Init(Qel_Interp *interp);
__attribute__((visibility("default"))) int Loadtest_SafeInit(Qel_Interp *interp);

static int LoadtestCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                       Qel_Obj *const objv[]) {
    (void)objc;
    (void)objv;
    Qel_SetObjResult(interp, Qel_NewStringObj((const char *)data, -1));
    return QEL_OK;
}

int Loadtest_Init(Qel_Interp *interp) {
    if (Qel_GetVar(interp, "loadtest_fail", QEL_GLOBAL_SCOPE) != NULL) {
        Qel_SetResult(interp, "loadtest refused", QEL_STATIC);
        Qel_SetErrorCode(interp, "LOADTEST", "REFUSED", (char *)NULL);
        return QEL_ERROR;
    }
    Qel_CreateObjCommand(interp, "loadtest", LoadtestCmd, (Qel_ClientData) "full", NULL);
    return Qel_PkgProvide(interp, "Loadtest", "1.2");
}

int Loadtest_SafeInit(Qel_Interp *interp) {
    Qel_CreateObjCommand(interp, "loadtest_safe", LoadtestCmd, (Qel_ClientData) "safe", NULL);
    return QEL_OK;
}
