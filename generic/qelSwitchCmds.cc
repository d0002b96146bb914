/*
 * qelSwitchCmds.cc --
 *
 *	The branching commands: switch (exact, glob and regular-expression
 *	patterns, fall-through bodies) and the older case.
 */

#include "qelInt.h"

#include <cstdio>
#include <cstring>

namespace {

/* Appends "\n    (\"PATTERN\" arm line N)" to the error information, the
 * pattern cut to at most `length` bytes. */
void AddArmInfo(Qel_Interp *interp, const char *pattern, int length) {
    char line[40];
    std::snprintf(line, sizeof line, "\" arm line %d)", interp->errLine);
    Qel_DString ds;
    Qel_DStringInit(&ds);
    Qel_DStringAppend(&ds, "\n    (\"", -1);
    Qel_DStringAppend(&ds, pattern, length);
    Qel_DStringAppend(&ds, line, -1);
    Qel_AddObjErrorInfo(interp, Qel_DStringValue(&ds), Qel_DStringLength(&ds));
    Qel_DStringFree(&ds);
}

/* The pattern and body words of switch and case: the words of the command,
 * or the elements of a lone word read as a list.  Each word is held by a
 * reference of its own, so that a body that changes the list value's form
 * (by using it as a number, say) cannot free the words still in use. */
class ArmWords {
  public:
    ArmWords(Qel_Obj *const *words, int count) : words_(words), count_(count) {}
    ArmWords(const ArmWords &) = delete;
    ArmWords &operator=(const ArmWords &) = delete;
    ~ArmWords() {
        for (int i = 0; i < count_ && copy_ != nullptr; ++i) {
            Qel_DecrRefCount(copy_[i]);
        }
        if (copy_ != nullptr && copy_ != local_) {
            Qel_Free(reinterpret_cast<char *>(copy_));
        }
    }
    /* Reads a lone word as a list; false with the error in the result. */
    bool Read(Qel_Interp *interp) {
        if (count_ != 1) {
            Hold(words_, count_);
            return true;
        }
        int n;
        Qel_Obj **elements;
        if (Qel_ListObjGetElements(interp, words_[0], &n, &elements) != QEL_OK) {
            count_ = 0;
            return false;
        }
        Hold(elements, n);
        return true;
    }
    int count() const { return count_; }
    Qel_Obj *operator[](int i) const { return copy_[i]; }

  private:
    void Hold(Qel_Obj *const *words, int n) {
        /* n pointers already exist in the list, so their size fits. */
        copy_ = n <= kLocal ? local_
                            : reinterpret_cast<Qel_Obj **>(Qel_Alloc(
                                  static_cast<unsigned>(static_cast<size_t>(n) * sizeof(Qel_Obj *))));
        for (int i = 0; i < n; ++i) {
            copy_[i] = words[i];
            Qel_IncrRefCount(copy_[i]);
        }
        count_ = n;
    }
    static constexpr int kLocal = 16;
    Qel_Obj *const *words_;
    int count_;
    Qel_Obj *local_[kLocal];
    Qel_Obj **copy_ = nullptr;
};

}  // namespace

int Qel_SwitchObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    static const char *const kOptions[] = {"-exact", "-glob", "-regexp", "--", nullptr};
    enum { EXACT, GLOB, REGEXP, LAST };
    int mode = EXACT;
    int i = 1;
    for (; i < objc; ++i) {
        const char *word = Qel_GetStringFromObj(objv[i], nullptr);
        if (word[0] != '-') {
            break;
        }
        int index;
        if (Qel_GetIndexFromObj(interp, objv[i], kOptions, "option", 0, &index) != QEL_OK) {
            return QEL_ERROR;
        }
        if (index == LAST) {
            ++i;
            break;
        }
        mode = index;
    }
    if (objc - i < 2) {
        Qel_WrongNumArgs(interp, 1, objv, "?switches? string pattern body ... ?default body?");
        return QEL_ERROR;
    }
    int stringLength;
    const char *string = Qel_GetStringFromObj(objv[i], &stringLength);
    ++i;

    /* One word after the string: a list of patterns and bodies. */
    ArmWords words(objv + i, objc - i);
    if (!words.Read(interp)) {
        return QEL_ERROR;
    }
    int count = words.count();
    if (count % 2 != 0) {
        Qel_ResetResult(interp);
        Qel_AppendResult(interp, "extra switch pattern with no body", nullptr);
        return QEL_ERROR;
    }
    for (int j = 0; j < count; j += 2) {
        int patternLength;
        const char *pattern = Qel_GetStringFromObj(words[j], &patternLength);
        bool matched = false;
        if (j == count - 2 && std::strcmp(pattern, "default") == 0) {
            matched = true;
        } else if (mode == EXACT) {
            matched = patternLength == stringLength &&
                      std::memcmp(pattern, string, static_cast<size_t>(stringLength)) == 0;
        } else if (mode == GLOB) {
            matched = Qel_StringMatch(string, pattern) != 0;
        } else {
            int m = Qel_RegExpMatch(interp, string, pattern);
            if (m < 0) {
                return QEL_ERROR;
            }
            matched = m != 0;
        }
        if (!matched) {
            continue;
        }
        /* A body of "-" falls through to the next real body. */
        int k = j + 1;
        while (k < count && std::strcmp(Qel_GetStringFromObj(words[k], nullptr), "-") == 0) {
            k += 2;
        }
        if (k >= count) {
            Qel_ResetResult(interp);
            Qel_AppendResult(interp, "no body specified for pattern \"", pattern, "\"", nullptr);
            return QEL_ERROR;
        }
        int result = Qel_EvalObj(interp, words[k]);
        if (result == QEL_ERROR) {
            AddArmInfo(interp, pattern, patternLength > 50 ? 50 : patternLength);
        }
        return result;
    }
    Qel_ResetResult(interp);
    return QEL_OK;
}

int Qel_CaseObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 3) {
        Qel_WrongNumArgs(interp, 1, objv, "string ?in? patList body ... ?default body?");
        return QEL_ERROR;
    }
    const char *string = Qel_GetStringFromObj(objv[1], nullptr);
    int i = 2;
    if (std::strcmp(Qel_GetStringFromObj(objv[2], nullptr), "in") == 0) {
        ++i;
    }
    ArmWords words(objv + i, objc - i);
    if (!words.Read(interp)) {
        return QEL_ERROR;
    }
    int count = words.count();
    if (count % 2 != 0) {
        Qel_ResetResult(interp);
        Qel_AppendResult(interp, "extra case pattern with no body", nullptr);
        return QEL_ERROR;
    }
    Qel_Obj *body = nullptr;
    Qel_Obj *defaultBody = nullptr;
    const char *armText = nullptr;
    int armLength = 0;
    for (int j = 0; j < count && body == nullptr; j += 2) {
        int length;
        const char *patList = Qel_GetStringFromObj(words[j], &length);
        bool isList = false;
        for (const char *p = patList; *p != '\0'; ++p) {
            if (QelIsSpace(static_cast<unsigned char>(*p)) || *p == '\\') {
                isList = true;
                break;
            }
        }
        if (!isList) {
            if (std::strcmp(patList, "default") == 0) {
                defaultBody = words[j + 1];
                continue;
            }
            if (Qel_StringMatch(string, patList)) {
                body = words[j + 1];
                armText = patList;
                armLength = length;
            }
            continue;
        }
        int n;
        char **patterns;
        if (Qel_SplitList(interp, patList, &n, &patterns) != QEL_OK) {
            return QEL_ERROR;
        }
        for (int k = 0; k < n; ++k) {
            if (Qel_StringMatch(string, patterns[k])) {
                body = words[j + 1];
                armText = patList;
                armLength = length;
                break;
            }
        }
        Qel_Free(reinterpret_cast<char *>(patterns));
    }
    if (body == nullptr && defaultBody != nullptr) {
        body = defaultBody;
        armText = "default";
        armLength = 7;
    }
    if (body == nullptr) {
        Qel_ResetResult(interp);
        return QEL_OK;
    }
    int result = Qel_EvalObj(interp, body);
    if (result == QEL_ERROR) {
        AddArmInfo(interp, armText, armLength);
    }
    return result;
}
