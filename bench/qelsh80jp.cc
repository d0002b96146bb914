/*
 * qelsh80jp.cc --
 *
 *	A small driver for the script benchmarks, standing in for the shell
 *	program until that exists: "qelsh80jp script ?arg ...?" evaluates the
 *	script file with argv, argc and argv0 set, and on an error prints
 *	errorInfo and exits with status 1.
 *
 *	The benchmark scripts use a few commands that are built elsewhere;
 *	for each of them that the interpreter lacks, the driver adds a
 *	minimal stand-in: puts (one string to standard output), llength,
 *	lindex, return (a value only) and proc (positional arguments with
 *	defaults, no args list).  The proc stand-in compiles its body once as
 *	a procedure body, so that its simple variables live in local slots,
 *	and runs it in a call frame of its own.  As soon as the real commands
 *	are present the stand-ins are not made.
 */

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qelCompile.h"

namespace {

int PutsCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 2) {
        Qel_WrongNumArgs(interp, 1, objv, "string");
        return QEL_ERROR;
    }
    int length;
    const char *text = Qel_GetStringFromObj(objv[1], &length);
    std::fwrite(text, 1, static_cast<size_t>(length), stdout);
    std::fputc('\n', stdout);
    return QEL_OK;
}

int LlengthCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 2) {
        Qel_WrongNumArgs(interp, 1, objv, "list");
        return QEL_ERROR;
    }
    int n;
    if (Qel_ListObjLength(interp, objv[1], &n) != QEL_OK) {
        return QEL_ERROR;
    }
    Qel_SetObjResult(interp, Qel_NewIntObj(n));
    return QEL_OK;
}

int LindexCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    int index;
    if (objc != 3) {
        Qel_WrongNumArgs(interp, 1, objv, "list index");
        return QEL_ERROR;
    }
    if (Qel_GetIntFromObj(interp, objv[2], &index) != QEL_OK) {
        return QEL_ERROR;
    }
    Qel_Obj *element = nullptr;
    if (Qel_ListObjIndex(interp, objv[1], index, &element) != QEL_OK) {
        return QEL_ERROR;
    }
    Qel_SetObjResult(interp, element != nullptr ? element : Qel_NewObj());
    return QEL_OK;
}

int ReturnCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc > 2) {
        Qel_WrongNumArgs(interp, 1, objv, "?value?");
        return QEL_ERROR;
    }
    if (objc == 2) {
        Qel_SetObjResult(interp, objv[1]);
    }
    return QEL_RETURN;
}

struct BenchProc {
    Proc proc{};
    Qel_Obj *body = nullptr;
    std::vector<Qel_Obj *> defaults; /* per argument, or null */
};

void DeleteProc(Qel_ClientData data) {
    auto *bp = static_cast<BenchProc *>(data);
    for (LocalSlot *s = bp->proc.firstLocal; s != nullptr;) {
        LocalSlot *next = s->next;
        Qel_Free(reinterpret_cast<char *>(s));
        s = next;
    }
    for (Qel_Obj *d : bp->defaults) {
        if (d != nullptr) {
            Qel_DecrRefCount(d);
        }
    }
    Qel_DecrRefCount(bp->body);
    delete bp;
}

int CallProc(Qel_ClientData data, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    auto *bp = static_cast<BenchProc *>(data);
    Interp *iPtr = AsInterp(interp);
    int numArgs = bp->proc.numArgs;
    if (objc - 1 > numArgs ||
        (objc - 1 < numArgs && bp->defaults[static_cast<size_t>(objc - 1)] == nullptr)) {
        Qel_ResetResult(interp);
        Qel_AppendResult(interp, "wrong # args for \"", Qel_GetStringFromObj(objv[0], nullptr),
                         "\"", nullptr);
        return QEL_ERROR;
    }
    if (iPtr->depth >= iPtr->maxDepth) {
        Qel_ResetResult(interp);
        Qel_AppendResult(interp, "too many nested calls to Qel_EvalObj (infinite loop?)",
                         nullptr);
        return QEL_ERROR;
    }
    Qel_Obj *body = bp->body;
    if (body->type != &qelByteCodeType || ByteCodeOf(body)->epoch != iPtr->epoch) {
        if (body->type != nullptr && body->type->freeRep != nullptr) {
            body->type->freeRep(body);
        }
        body->type = nullptr;
        Proc *saved = iPtr->procBeingCompiled;
        iPtr->procBeingCompiled = &bp->proc;
        int code = QelSetByteCodeFromAny(interp, body);
        iPtr->procBeingCompiled = saved;
        if (code != QEL_OK) {
            return code;
        }
    }
    ByteCode *code = ByteCodeOf(body);
    code->refs++;

    constexpr int kLocalVars = 32;
    Var local[kLocalVars];
    int numLocals = bp->proc.numLocals;
    std::vector<Var> heap;
    Var *vars = local;
    if (numLocals > kLocalVars) {
        heap.resize(static_cast<size_t>(numLocals));
        vars = heap.data();
    }
    int i = 0;
    for (LocalSlot *s = bp->proc.firstLocal; s != nullptr; s = s->next, ++i) {
        Var &v = vars[i];
        std::memset(&v, 0, sizeof v);
        v.name = s->nameLength > 0 ? s->name : nullptr;
        if (i < numArgs) {
            v.value.obj = i + 1 < objc ? objv[i + 1] : bp->defaults[static_cast<size_t>(i)];
            Qel_IncrRefCount(v.value.obj);
            v.flags = VAR_SCALAR | VAR_ARGUMENT;
        } else {
            v.flags = VAR_SCALAR | VAR_UNDEFINED;
        }
    }
    Qel_CallFrame storage;
    Qel_PushCallFrame(interp, &storage, nullptr, 1);
    CallFrame *frame = iPtr->frame;
    frame->proc = &bp->proc;
    frame->objc = objc;
    frame->objv = objv;
    frame->numLocals = numLocals;
    frame->locals = vars;
    iPtr->depth++;
    int result = QelExecuteByteCode(interp, code);
    iPtr->depth--;
    Qel_PopCallFrame(interp);
    if (--code->refs <= 0) {
        QelCleanupByteCode(code);
    }
    if (result == QEL_RETURN) {
        result = QEL_OK;
    } else if (result == QEL_BREAK || result == QEL_CONTINUE) {
        Qel_ResetResult(interp);
        Qel_AppendResult(interp, result == QEL_BREAK ? "invoked \"break\" outside of a loop"
                                                     : "invoked \"continue\" outside of a loop",
                         nullptr);
        result = QEL_ERROR;
    }
    return result;
}

int ProcCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 4) {
        Qel_WrongNumArgs(interp, 1, objv, "name args body");
        return QEL_ERROR;
    }
    int count;
    Qel_Obj **specs;
    if (Qel_ListObjGetElements(interp, objv[2], &count, &specs) != QEL_OK) {
        return QEL_ERROR;
    }
    auto *bp = new BenchProc;
    bp->proc.interp = AsInterp(interp);
    bp->proc.refCount = 1;
    for (int i = 0; i < count; ++i) {
        int parts;
        Qel_Obj **part;
        if (Qel_ListObjGetElements(interp, specs[i], &parts, &part) != QEL_OK || parts < 1 ||
            parts > 2) {
            Qel_ResetResult(interp);
            Qel_AppendResult(interp, "bad argument specification", nullptr);
            bp->body = Qel_NewObj();
            Qel_IncrRefCount(bp->body);
            DeleteProc(bp);
            return QEL_ERROR;
        }
        int length;
        const char *name = Qel_GetStringFromObj(part[0], &length);
        QelLocalIndex(nullptr, name, length, true, VAR_SCALAR | VAR_ARGUMENT, &bp->proc);
        Qel_Obj *def = parts == 2 ? part[1] : nullptr;
        if (def != nullptr) {
            Qel_IncrRefCount(def);
        }
        bp->defaults.push_back(def);
    }
    bp->proc.numArgs = count;
    bp->defaults.push_back(nullptr);
    /* A copy of its own, so that no other use shares the compiled body. */
    int length;
    const char *text = Qel_GetStringFromObj(objv[3], &length);
    bp->body = Qel_NewStringObj(text, length);
    Qel_IncrRefCount(bp->body);
    Qel_CreateObjCommand(interp, Qel_GetStringFromObj(objv[1], nullptr), CallProc, bp,
                         DeleteProc);
    return QEL_OK;
}

void AddStandIn(Qel_Interp *interp, const char *name, Qel_ObjCmdProc *proc) {
    Qel_CmdInfo info;
    if (!Qel_GetCommandInfo(interp, name, &info)) {
        Qel_CreateObjCommand(interp, name, proc, nullptr, nullptr);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s script ?arg ...?\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "couldn't read file \"%s\"\n", argv[1]);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();

    Qel_Interp *interp = Qel_CreateInterp();
    AddStandIn(interp, "puts", PutsCmd);
    AddStandIn(interp, "llength", LlengthCmd);
    AddStandIn(interp, "lindex", LindexCmd);
    AddStandIn(interp, "return", ReturnCmd);
    AddStandIn(interp, "proc", ProcCmd);

    Qel_Obj *args = Qel_NewListObj(0, nullptr);
    for (int i = 2; i < argc; ++i) {
        Qel_ListObjAppendElement(nullptr, args, Qel_NewStringObj(argv[i], -1));
    }
    for (auto [name, v] : {std::pair<const char *, Qel_Obj *>{"argv", args},
                           {"argc", Qel_NewIntObj(argc - 2)}}) {
        Qel_Obj *nameObj = Qel_NewStringObj(name, -1);
        Qel_IncrRefCount(nameObj);
        Qel_ObjSetVar2(interp, nameObj, nullptr, v, QEL_GLOBAL_SCOPE);
        Qel_DecrRefCount(nameObj);
    }
    Qel_SetVar(interp, "argv0", argv[1], QEL_GLOBAL_SCOPE);

    std::string script = text.str();
    Qel_Obj *value = Qel_NewStringObj(script.data(), static_cast<int>(script.size()));
    Qel_IncrRefCount(value);
    int code = Qel_EvalObj(interp, value);
    Qel_DecrRefCount(value);
    int status = 0;
    if (code != QEL_OK) {
        const char *info = Qel_GetVar(interp, "errorInfo", QEL_GLOBAL_SCOPE);
        std::fprintf(stderr, "%s\n", info != nullptr ? info : Qel_GetStringResult(interp));
        status = 1;
    }
    std::fflush(stdout);
    Qel_DeleteInterp(interp);
    return status;
}
