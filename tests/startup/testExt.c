/*
 * testExt.c --
 *
 *	A small extension library for the tests of library loading.  Its
 *	initialisation creates the command testext; the second procedure is
 *	exported only under its underscore-prefixed name.
 */

#include "qel.h"

#define EXPORT __attribute__((visibility("default")))

static int TestExtCmd(Qel_ClientData data, Qel_Interp *interp, int objc,
                      Qel_Obj *const objv[]) {
    (void)data;
    (void)objc;
    (void)objv;
    Qel_SetObjResult(interp, Qel_NewStringObj("testext loaded", -1));
    return QEL_OK;
}

EXPORT int Testext_Init(Qel_Interp *interp) {
    Qel_CreateObjCommand(interp, "testext", TestExtCmd, NULL, NULL);
    return QEL_OK;
}

EXPORT int _Testext_SafeInit(Qel_Interp *interp) {
    Qel_SetObjResult(interp, Qel_NewStringObj("safe init", -1));
    return QEL_OK;
}
