/*
 * fuzzUtil.h --
 *
 *	What the fuzz targets share: a fresh interpreter per input with the
 *	unsafe commands hidden, a budget of commands and time after which
 *	every further command fails (so that scripts that loop or recurse
 *	forever end), delays of after clamped so that no input sleeps, and
 *	the reading of an input as a list of words.
 */

#ifndef QEL_FUZZ_UTIL_H
#define QEL_FUZZ_UTIL_H

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qelInt.h"

namespace fuzz {

/* A property of the code under test does not hold: a finding. */
[[noreturn]] inline void Fail(const char *what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

/* Commands per input and the wall-clock time per input. */
constexpr long kCommandBudget = 20000;
constexpr auto kTimeBudget = std::chrono::milliseconds(1500);
/* The longest wait that after may start. */
constexpr long kMaxDelay = 5;

struct Budget {
    long commands = 0;
    bool exhausted = false;
    std::chrono::steady_clock::time_point deadline;
    Qel_AsyncHandler handler = nullptr;
};

inline Budget &TheBudget() {
    static Budget b;
    return b;
}

/* Runs after a command once the budget is gone: the command fails. */
inline int BudgetAsync(Qel_ClientData, Qel_Interp *interp, int code) {
    if (interp == nullptr || !TheBudget().exhausted) {
        return code;
    }
    Qel_SetObjResult(interp, Qel_NewStringObj("fuzz budget exhausted", -1));
    return QEL_ERROR;
}

/* Called before every command: counts, and marks the failure once over. */
inline void BudgetTrace(Qel_ClientData, Qel_Interp *, int, char *, Qel_CmdProc *, Qel_ClientData,
                        int, const char **) {
    Budget &b = TheBudget();
    if (!b.exhausted) {
        ++b.commands;
        if (b.commands > kCommandBudget ||
            ((b.commands & 63) == 0 && std::chrono::steady_clock::now() > b.deadline)) {
            b.exhausted = true;
        }
    }
    if (b.exhausted) {
        Qel_AsyncMark(b.handler);
    }
}

/* Called at every backward jump of the engine: loops without commands count. */
inline int BudgetLoop(Qel_Interp *interp) {
    BudgetTrace(nullptr, interp, 0, nullptr, nullptr, nullptr, 0, nullptr);
    return TheBudget().exhausted ? BudgetAsync(nullptr, interp, QEL_ERROR) : QEL_OK;
}

/* after with its delay clamped: the real command is hidden as "after". */
inline int AfterClamp(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (TheBudget().exhausted) {
        /* Refused before it runs: a timer made now would go on forever. */
        return BudgetAsync(nullptr, interp, QEL_ERROR);
    }
    std::vector<Qel_Obj *> words(objv, objv + objc);
    long ms;
    Qel_Obj *clamped = nullptr;
    if (objc >= 2 && Qel_GetLongFromObj(nullptr, objv[1], &ms) == QEL_OK && ms > kMaxDelay) {
        clamped = Qel_NewLongObj(kMaxDelay);
        Qel_IncrRefCount(clamped);
        words[1] = clamped;
    }
    int code = QelObjInvoke(interp, objc, words.data(), QEL_INVOKE_HIDDEN);
    if (clamped != nullptr) {
        Qel_DecrRefCount(clamped);
    }
    return code;
}

/* Process-wide set-up: quiet standard streams, the budget's handler. */
inline void Init() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        close(null);
    }
    TheBudget().handler = Qel_AsyncCreate(BudgetAsync, nullptr);
    qelFuzzLoopHook = BudgetLoop;
}

inline void Install(Qel_Interp *interp);

/*
 * interp in an interpreter of the input: the children it creates get the
 * budget, the clamped after and this command too.
 */
inline int InterpWrap(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (TheBudget().exhausted) {
        return BudgetAsync(nullptr, interp, QEL_ERROR);
    }
    std::vector<Qel_Obj *> words(objv, objv + objc);
    int code = QelObjInvoke(interp, objc, words.data(), QEL_INVOKE_HIDDEN);
    if (code == QEL_OK && objc >= 2 &&
        std::strncmp(Qel_GetStringFromObj(objv[1], nullptr), "create", 6) == 0) {
        Qel_Interp *child = Qel_GetSlave(interp, Qel_GetStringFromObj(Qel_GetObjResult(interp), nullptr));
        if (child != nullptr) {
            Install(child);
        }
    }
    return code;
}

/* The budget trace and the wrapped commands in one interpreter. */
inline void Install(Qel_Interp *interp) {
    struct Wrapped {
        const char *name;
        Qel_ObjCmdProc *proc;
    };
    for (const Wrapped &w : {Wrapped{"after", AfterClamp}, Wrapped{"interp", InterpWrap}}) {
        if (Qel_HideCommand(interp, w.name, w.name) == QEL_OK) {
            Qel_CreateObjCommand(interp, w.name, w.proc, nullptr, nullptr);
        }
    }
    Qel_ResetResult(interp);
    Qel_CreateTrace(interp, INT_MAX, BudgetTrace, nullptr);
}

/*
 * One safe interpreter for one input, the child of an interpreter that
 * the input never reaches; both are deleted with everything they made.
 */
class Session {
  public:
    Session() {
        Init();
        Budget &b = TheBudget();
        b.commands = 0;
        b.exhausted = false;
        b.deadline = std::chrono::steady_clock::now() + kTimeBudget;
        master_ = Qel_CreateInterp();
        interp = Qel_CreateSlave(master_, "fuzz", 1);
        Install(interp);
        Qel_Eval(interp, "set a 1; set b(c) 2");
        Qel_ResetResult(interp);
    }
    ~Session() {
        /* Events the input left behind run out under the budget; once it
         * is spent they would only fail, one background error each. */
        for (int i = 0; i < 1000 && !TheBudget().exhausted &&
                        Qel_DoOneEvent(QEL_EVENTS_ALL | QEL_EVENTS_NOWAIT);
             ++i) {
        }
        Qel_DeleteInterp(master_);
        TheBudget().exhausted = false;
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    Qel_Interp *interp;

  private:
    Qel_Interp *master_;
};

/* A value that holds one reference while in scope. */
class Ref {
  public:
    explicit Ref(Qel_Obj *v) : v_(v) { Qel_IncrRefCount(v_); }
    ~Ref() { Qel_DecrRefCount(v_); }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Qel_Obj *get() const { return v_; }

  private:
    Qel_Obj *v_;
};

inline Qel_Obj *Bytes(const uint8_t *data, size_t size) {
    return Qel_NewStringObj(reinterpret_cast<const char *>(data), static_cast<int>(size));
}

/*
 * Runs the input as one command whose words are the elements of the
 * input read as a list, when its first word is one of the names given.
 */
inline int RunCommandInput(const uint8_t *data, size_t size,
                           std::initializer_list<const char *> names) {
    Session s;
    Ref input(Bytes(data, size));
    int count;
    Qel_Obj **words;
    if (Qel_ListObjGetElements(s.interp, input.get(), &count, &words) != QEL_OK || count == 0) {
        return 0;
    }
    const char *first = Qel_GetStringFromObj(words[0], nullptr);
    bool allowed = false;
    for (const char *n : names) {
        allowed = allowed || std::strcmp(first, n) == 0;
    }
    if (!allowed) {
        return 0;
    }
    /* The words are copied: the command may change the input's list. */
    std::vector<Qel_Obj *> objv(words, words + count);
    for (Qel_Obj *w : objv) {
        Qel_IncrRefCount(w);
    }
    QelObjInvoke(s.interp, count, objv.data(), 0);
    /* The result in both forms, so that a bad string form shows. */
    int length;
    Qel_GetStringFromObj(Qel_GetObjResult(s.interp), &length);
    for (Qel_Obj *w : objv) {
        Qel_DecrRefCount(w);
    }
    return 0;
}

}  // namespace fuzz

#endif
