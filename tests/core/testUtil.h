/*
 * testUtil.h --
 *
 *	Small helpers shared by the C-level tests.
 */

#ifndef QEL_TEST_UTIL_H
#define QEL_TEST_UTIL_H

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "qelInt.h"

/* A fresh interpreter per test. */
class InterpTest : public ::testing::Test {
  protected:
    void SetUp() override { interp = Qel_CreateInterp(); }
    void TearDown() override {
        if (interp != nullptr) {
            Qel_DeleteInterp(interp);
        }
    }
    Interp *iPtr() const { return AsInterp(interp); }

    /* Deletes the interpreter now, while the test's locals still live. */
    void DeleteNow() {
        Qel_DeleteInterp(interp);
        interp = nullptr;
    }

    /* The interpreter's result as text (string result or object result). */
    std::string Result() const { return Qel_GetStringResult(interp); }

    std::string GlobalVar(const char *name, const char *index = nullptr) const {
        const char *v = Qel_GetVar2(interp, name, index, QEL_GLOBAL_SCOPE);
        return v == nullptr ? std::string("<unset>") : std::string(v);
    }

    Qel_Interp *interp = nullptr;
};

/* A value holding one reference for the lifetime of the scope. */
class Value {
  public:
    explicit Value(Qel_Obj *v) : v_(v) { Qel_IncrRefCount(v_); }
    explicit Value(const char *text) : Value(Qel_NewStringObj(text, -1)) {}
    ~Value() { Qel_DecrRefCount(v_); }
    Value(const Value &) = delete;
    Value &operator=(const Value &) = delete;
    Qel_Obj *get() const { return v_; }
    operator Qel_Obj *() const { return v_; }
    std::string str() const { return Qel_GetStringFromObj(v_, nullptr); }

  private:
    Qel_Obj *v_;
};

inline std::string Text(Qel_Obj *v) { return Qel_GetStringFromObj(v, nullptr); }

#endif
