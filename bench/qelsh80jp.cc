/*
 * qelsh80jp.cc --
 *
 *	A small driver for the script benchmarks, standing in for the shell
 *	program until that exists: "qelsh80jp script ?arg ...?" evaluates the
 *	script file with argv, argc and argv0 set.  On an error it prints
 *	errorInfo to the standard error and exits with status 1; otherwise it
 *	exits with status 0, running the exit handlers (which flush the
 *	standard output channel).
 */

#include <cstdio>

#include "qel.h"

namespace {

void SetGlobal(Qel_Interp *interp, const char *name, Qel_Obj *value) {
    Qel_Obj *nameObj = Qel_NewStringObj(name, -1);
    Qel_IncrRefCount(nameObj);
    Qel_ObjSetVar2(interp, nameObj, nullptr, value, QEL_GLOBAL_SCOPE);
    Qel_DecrRefCount(nameObj);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s script ?arg ...?\n", argv[0]);
        return 2;
    }
    Qel_Interp *interp = Qel_CreateInterp();
    Qel_Obj *args = Qel_NewListObj(0, nullptr);
    for (int i = 2; i < argc; ++i) {
        Qel_ListObjAppendElement(nullptr, args, Qel_NewStringObj(argv[i], -1));
    }
    SetGlobal(interp, "argv", args);
    SetGlobal(interp, "argc", Qel_NewIntObj(argc - 2));
    SetGlobal(interp, "argv0", Qel_NewStringObj(argv[1], -1));

    int status = 0;
    if (Qel_EvalFile(interp, argv[1]) != QEL_OK) {
        const char *info = Qel_GetVar(interp, "errorInfo", QEL_GLOBAL_SCOPE);
        std::fprintf(stderr, "%s\n", info != nullptr ? info : Qel_GetStringResult(interp));
        status = 1;
    }
    Qel_DeleteInterp(interp);
    Qel_Exit(status);
}
