/*
 * qelVarCmds.cc --
 *
 *	The commands that work on variables: set (and the others as they are
 *	built).
 */

#include "qelInt.h"

int Qel_SetCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    if (argc == 2) {
        const char *value = Qel_GetVar2(interp, argv[1], nullptr,
                                        QEL_ERROR_MESSAGE | QEL_SPLIT_NAME);
        if (value == nullptr) {
            return QEL_ERROR;
        }
        Qel_SetResult(interp, const_cast<char *>(value), QEL_VOLATILE);
        return QEL_OK;
    }
    if (argc == 3) {
        const char *value = Qel_SetVar2(interp, argv[1], nullptr, argv[2],
                                        QEL_ERROR_MESSAGE | QEL_SPLIT_NAME);
        if (value == nullptr) {
            return QEL_ERROR;
        }
        Qel_SetResult(interp, const_cast<char *>(value), QEL_VOLATILE);
        return QEL_OK;
    }
    Qel_AppendResult(interp, "wrong # args: should be \"", argv[0], " varName ?newValue?\"",
                     nullptr);
    return QEL_ERROR;
}
