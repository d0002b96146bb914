/*
 * qeltest.cc --
 *
 *	The driver of the script tests.  It evaluates test files in a fresh
 *	interpreter that has the test command:
 *
 *	    test name script ?expected?           the script's result is expected
 *	    test name script -error message       the script fails with message
 *	    test name script -code N ?expected?   the script's completion code is N
 *	    test name script -match pattern       the result matches a glob pattern
 *	    test name script -errorinfo text      the script fails; errorInfo is text
 *
 *	and a few helper commands for what scripts cannot express by
 *	themselves (testargs, testcode, testtmpdir).  It prints "N passed,
 *	N failed" and exits with status 1 when any test failed or a file
 *	could not be run.
 */

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "qel.h"

namespace {

int passed = 0;
int failed = 0;

/* The whole text of a value, NUL bytes included. */
std::string Text(Qel_Obj *v) {
    int length;
    const char *text = Qel_GetStringFromObj(v, &length);
    return std::string(text, static_cast<size_t>(length));
}

void Report(const std::string &name, const std::string &what, const std::string &expected,
            const std::string &got) {
    ++failed;
    std::printf("==== %s FAILED (%s)\n---- expected:\n%s\n---- got:\n%s\n====\n", name.c_str(),
                what.c_str(), expected.c_str(), got.c_str());
}

int TestCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 3) {
        Qel_WrongNumArgs(interp, 1, objv, "name script ?option? ?expected?");
        return QEL_ERROR;
    }
    std::string name = Text(objv[1]);
    std::string mode = "-result";
    int expectedCode = QEL_OK;
    Qel_Obj *expected = nullptr;
    int i = 3;
    if (i < objc) {
        std::string word = Text(objv[i]);
        if (word == "-error" || word == "-match" || word == "-errorinfo" || word == "-result") {
            mode = word;
            ++i;
        } else if (word == "-code") {
            if (i + 1 >= objc || Qel_GetIntFromObj(interp, objv[i + 1], &expectedCode) != QEL_OK) {
                Qel_SetObjResult(interp, Qel_NewStringObj("test: -code needs a number", -1));
                return QEL_ERROR;
            }
            i += 2;
        }
        if (i < objc) {
            expected = objv[i++];
        }
    }
    if (i != objc) {
        Qel_SetObjResult(interp, Qel_NewStringObj("test: too many arguments", -1));
        return QEL_ERROR;
    }
    if (mode == "-error" || mode == "-errorinfo") {
        expectedCode = QEL_ERROR;
    }

    Qel_Obj *script = Qel_DuplicateObj(objv[2]);
    Qel_IncrRefCount(script);
    int code = Qel_EvalObj(interp, script);
    Qel_DecrRefCount(script);
    std::string got = Text(Qel_GetObjResult(interp));
    std::string want = expected != nullptr ? Text(expected) : "";

    if (code != expectedCode) {
        Report(name, "completion code", std::to_string(expectedCode) + " " + want,
               std::to_string(code) + " " + got);
    } else if (mode == "-match") {
        if (!Qel_StringMatch(got.c_str(), want.c_str())) {
            Report(name, "match", want, got);
        } else {
            ++passed;
        }
    } else if (mode == "-errorinfo") {
        const char *info = Qel_GetVar(interp, "errorInfo", QEL_GLOBAL_SCOPE);
        std::string infoText = info != nullptr ? info : "";
        if (infoText != want) {
            Report(name, "errorInfo", want, infoText);
        } else {
            ++passed;
        }
    } else if (expected != nullptr && got != want) {
        Report(name, "result", want, got);
    } else {
        ++passed;
    }
    Qel_ResetResult(interp);
    return QEL_OK;
}

/* testargs ?word ...?: the words it was given, as a list. */
int TestArgsCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    Qel_SetObjResult(interp, Qel_NewListObj(objc - 1, objv + 1));
    return QEL_OK;
}

/* testcode code ?result?: returns with the given completion code. */
int TestCodeCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    int code;
    if (objc < 2 || objc > 3 || Qel_GetIntFromObj(interp, objv[1], &code) != QEL_OK) {
        Qel_SetObjResult(interp, Qel_NewStringObj("usage: testcode code ?result?", -1));
        return QEL_ERROR;
    }
    if (objc == 3) {
        Qel_SetObjResult(interp, objv[2]);
    }
    return code;
}

/*
 * testtmpdir: a directory for the files of the tests, made on first use
 * and removed with its contents when the driver ends.
 */
std::string tmpDir;

int TestTmpDirCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc != 1) {
        Qel_WrongNumArgs(interp, 1, objv, nullptr);
        return QEL_ERROR;
    }
    if (tmpDir.empty()) {
        char templ[] = "/tmp/qeltest.XXXXXX";
        if (mkdtemp(templ) == nullptr) {
            Qel_SetObjResult(interp, Qel_NewStringObj("testtmpdir: cannot make a directory", -1));
            return QEL_ERROR;
        }
        tmpDir = templ;
    }
    Qel_SetObjResult(interp, Qel_NewStringObj(tmpDir.c_str(), -1));
    return QEL_OK;
}

bool RunFile(const char *path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::printf("%s: cannot open\n", path);
        return false;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();

    Qel_Interp *interp = Qel_CreateInterp();
    Qel_CreateObjCommand(interp, "test", TestCmd, nullptr, nullptr);
    Qel_CreateObjCommand(interp, "testargs", TestArgsCmd, nullptr, nullptr);
    Qel_CreateObjCommand(interp, "testcode", TestCodeCmd, nullptr, nullptr);
    Qel_CreateObjCommand(interp, "testtmpdir", TestTmpDirCmd, nullptr, nullptr);
    Qel_Obj *script = Qel_NewStringObj(text.data(), static_cast<int>(text.size()));
    Qel_IncrRefCount(script);
    int code = Qel_EvalObj(interp, script);
    bool ok = code == QEL_OK;
    if (!ok) {
        const char *info = Qel_GetVar(interp, "errorInfo", QEL_GLOBAL_SCOPE);
        std::printf("%s: error outside any test: %s\n%s\n", path, Qel_GetStringResult(interp),
                    info != nullptr ? info : "");
    }
    Qel_DecrRefCount(script);
    Qel_DeleteInterp(interp);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    Qel_FindExecutable(argv[0]);
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        ok = RunFile(argv[i]) && ok;
    }
    if (!tmpDir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(tmpDir, ec);
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return (ok && failed == 0) ? 0 : 1;
}
