/*
 * qelRegistry.cc --
 *
 *	The registry command of the registry extension (libqelreg80jp):
 *	Registry_Init adds the object command "registry" to an interpreter
 *	and provides the package "registry" 1.0.  This file parses key
 *	names, value types and data and builds the command's results and
 *	messages; the keys and values themselves are kept by the store of
 *	qelUnixRegStore.cc.  Only the exported interface of the interpreter
 *	library is used.
 */

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "qel.h"
#include "qelRegStore.h"

namespace {

using qelreg::Key;
using qelreg::Root;
using qelreg::Value;

/* The value types; the index is the registry's type number. */
enum Type : std::uint32_t {
    kNone,
    kSz,
    kExpandSz,
    kBinary,
    kDword,
    kDwordBigEndian,
    kLink,
    kMultiSz,
    kResourceList,
};
const char *const kTypeNames[] = {
    "none", "sz", "expand_sz", "binary", "dword", "dword_big_endian", "link", "multi_sz",
    "resource_list", nullptr,
};
constexpr std::uint32_t kLastNamedType = kResourceList;

const char *const kOptions[] = {"delete", "get", "keys", "set", "type", "values", nullptr};
enum Option { kDelete, kGet, kKeys, kSet, kTypeOpt, kValues };

/* A parsed key name: root, sub-key names, and whether it is remote. */
struct KeyName {
    Root root = Root::LocalMachine;
    bool remote = false;
    bool valid = true;                   /* False when it holds a NUL byte. */
    std::vector<std::string> path;       /* The sub-key names. */
};

std::string Text(Qel_Obj *value) {
    int length;
    const char *text = Qel_GetStringFromObj(value, &length);
    return std::string(text, static_cast<std::size_t>(length));
}

/* Appends to the result, unsharing it first. */
void AppendResult(Qel_Interp *interp, std::string_view text) {
    Qel_Obj *result = Qel_GetObjResult(interp);
    if (Qel_IsShared(result)) {
        result = Qel_DuplicateObj(result);
        Qel_SetObjResult(interp, result);
    }
    Qel_AppendToObj(result, text.data(), static_cast<int>(text.size()));
}

/*
 * Appends the system message of a code to the result and sets errorCode
 * to WINDOWS, the code and the message.
 */
void AppendRegistryError(Qel_Interp *interp, int code) {
    const char *message = qelreg::CodeMessage(code);
    std::string text = message != nullptr ? message
                       : code == 120      ? "function not supported under Win32s"
                                          : std::to_string(code);
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    AppendResult(interp, text);
    std::string number = std::to_string(code);
    Qel_SetErrorCode(interp, "WINDOWS", number.c_str(), text.c_str(), static_cast<char *>(nullptr));
}

/* An error: the result becomes the pieces followed by the system message. */
int Fail(Qel_Interp *interp, std::initializer_list<std::string_view> pieces, int code) {
    Qel_ResetResult(interp);
    for (std::string_view piece : pieces) {
        AppendResult(interp, piece);
    }
    AppendRegistryError(interp, code);
    return QEL_ERROR;
}

/*
 * Parses "?\\host\?root?\sub\key?".  Backslashes are found with the
 * kanji-aware search, so a double-byte character whose second byte is a
 * backslash never separates names.
 */
int ParseKeyName(Qel_Interp *interp, Qel_Obj *keyObj, KeyName &key) {
    std::string name = Text(keyObj);
    key.valid = name.find('\0') == std::string::npos;
    char *text = name.data();
    char *rootName = text;
    if (text[0] == '\\') {
        rootName = nullptr;
        if (text[1] == '\\') {
            key.remote = true;
            rootName = Qel_KStrchr(text + 2, '\\');
            if (rootName != nullptr) {
                *rootName++ = '\0';
            }
        }
    }
    if (rootName == nullptr) {
        Qel_ResetResult(interp);
        AppendResult(interp, "bad key \"");
        AppendResult(interp, Text(keyObj));
        AppendResult(interp, "\": must start with a valid root");
        return QEL_ERROR;
    }
    char *subKey = Qel_KStrchr(rootName, '\\');
    if (subKey != nullptr) {
        *subKey++ = '\0';
    }
    Qel_Obj *rootObj = Qel_NewStringObj(rootName, -1);
    Qel_IncrRefCount(rootObj);
    int index;
    int result = Qel_GetIndexFromObj(interp, rootObj, qelreg::kRootNames, "root name", QEL_EXACT,
                                     &index);
    Qel_DecrRefCount(rootObj);
    if (result != QEL_OK) {
        return QEL_ERROR;
    }
    key.root = static_cast<Root>(index);
    if (subKey != nullptr && *subKey != '\0') {
        for (;;) {
            char *next = Qel_KStrchr(subKey, '\\');
            if (next == nullptr) {
                key.path.emplace_back(subKey);
                break;
            }
            key.path.emplace_back(subKey, next);
            subKey = next + 1;
        }
    }
    return QEL_OK;
}

/* Opens a key of a parsed name: the registry code of the outcome. */
int OpenParsed(const KeyName &name, const std::vector<std::string> &path, bool create, Key &key) {
    if (name.remote) {
        return qelreg::kNetPathNotFound; /* No other machine is reachable. */
    }
    if (!name.valid) {
        return qelreg::kBadKey;
    }
    return qelreg::OpenKey(name.root, path, create, key);
}

/* Parses and opens a key, reporting "unable to open key: " on failure. */
int OpenRegKey(Qel_Interp *interp, Qel_Obj *keyObj, bool create, Key &key) {
    KeyName name;
    if (ParseKeyName(interp, keyObj, name) != QEL_OK) {
        return QEL_ERROR;
    }
    int code = OpenParsed(name, name.path, create, key);
    if (code != qelreg::kOk) {
        return Fail(interp, {"unable to open key: "}, code);
    }
    return QEL_OK;
}

/* The type as the command shows it: its name, or the number above 8. */
Qel_Obj *TypeObj(std::uint32_t type) {
    if (type <= kLastNamedType) {
        return Qel_NewStringObj(kTypeNames[type], -1);
    }
    return Qel_NewIntObj(static_cast<int>(type));
}

/* Up to the first NUL byte, and never past the data. */
std::string_view CString(std::string_view data) {
    std::size_t end = data.find('\0');
    return end == std::string_view::npos ? data : data.substr(0, end);
}

std::uint32_t Dword(std::string_view data, bool bigEndian) {
    unsigned char b[4] = {0, 0, 0, 0};
    std::memcpy(b, data.data(), data.size() < 4 ? data.size() : 4);
    if (bigEndian) {
        return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
               static_cast<std::uint32_t>(b[2]) << 8 | b[3];
    }
    return static_cast<std::uint32_t>(b[3]) << 24 | static_cast<std::uint32_t>(b[2]) << 16 |
           static_cast<std::uint32_t>(b[1]) << 8 | b[0];
}

Qel_Obj *NewBytes(std::string_view bytes) {
    return Qel_NewStringObj(bytes.data(), static_cast<int>(bytes.size()));
}

/* The value's data as a result, by its type. */
Qel_Obj *DataObj(Qel_Interp *interp, const Value &value) {
    std::string_view data = value.data;
    switch (value.type) {
    case kSz:
    case kExpandSz:
        return NewBytes(CString(data));
    case kDword:
    case kDwordBigEndian:
        return Qel_NewIntObj(static_cast<int>(Dword(data, value.type == kDwordBigEndian)));
    case kMultiSz: {
        /* The strings up to the first empty one or the end of the data. */
        Qel_Obj *list = Qel_NewListObj(0, nullptr);
        while (!data.empty() && data[0] != '\0') {
            std::string_view s = CString(data);
            Qel_ListObjAppendElement(interp, list, NewBytes(s));
            data.remove_prefix(s.size() < data.size() ? s.size() + 1 : s.size());
        }
        return list;
    }
    default:
        return NewBytes(data);
    }
}

const Value *FindValue(const std::vector<Value> &values, std::string_view name) {
    std::string folded = qelreg::FoldName(name);
    for (const Value &v : values) {
        if (qelreg::FoldName(v.name) == folded) {
            return &v;
        }
    }
    return nullptr;
}

/*
 * Keeps the names that match a glob pattern, compared as wide characters:
 * the names are Shift-JIS, the pattern is in the interpreter's code.
 */
void FilterNames(Qel_Interp *interp, Qel_Obj *pattern, std::vector<std::string> &names) {
    if (pattern == nullptr) {
        return;
    }
    const QelWChar *widePattern = Qel_GetWStr(interp, Qel_GetStringFromObj(pattern, nullptr),
                                              nullptr);
    std::vector<std::string> kept;
    std::vector<QelWChar> wide;
    for (std::string &name : names) {
        int count = Qel_EncodeSJIS(name.c_str(), nullptr);
        wide.assign(static_cast<std::size_t>(count) + 1, 0);
        Qel_EncodeSJIS(name.c_str(), wide.data());
        if (Qel_WStringMatch(wide.data(), widePattern)) {
            kept.push_back(std::move(name));
        }
    }
    Qel_FreeWStr(widePattern);
    names = std::move(kept);
}

Qel_Obj *NameList(Qel_Interp *interp, const std::vector<std::string> &names) {
    Qel_Obj *list = Qel_NewListObj(0, nullptr);
    for (const std::string &name : names) {
        Qel_ListObjAppendElement(interp, list, NewBytes(name));
    }
    return list;
}

int DeleteKey(Qel_Interp *interp, Qel_Obj *keyObj) {
    KeyName name;
    if (ParseKeyName(interp, keyObj, name) != QEL_OK) {
        return QEL_ERROR;
    }
    if (name.path.empty()) {
        Qel_ResetResult(interp);
        AppendResult(interp, "bad key: cannot delete root keys");
        return QEL_ERROR;
    }
    std::vector<std::string> parentPath(name.path.begin(), name.path.end() - 1);
    Key parent;
    int code = OpenParsed(name, parentPath, false, parent);
    if (code == qelreg::kNotFound) {
        return QEL_OK; /* Its parent is missing, so is the key. */
    }
    if (code == qelreg::kOk) {
        code = qelreg::DeleteSubKey(parent, name.path.back());
    }
    if (code != qelreg::kOk) {
        return Fail(interp, {"unable to delete key: "}, code);
    }
    return QEL_OK;
}

int DeleteValue(Qel_Interp *interp, Qel_Obj *keyObj, Qel_Obj *valueObj) {
    Key key;
    if (OpenRegKey(interp, keyObj, false, key) != QEL_OK) {
        return QEL_ERROR;
    }
    std::string valueName = Text(valueObj);
    int code = qelreg::DeleteValue(key, valueName);
    if (code != qelreg::kOk) {
        return Fail(interp,
                    {"unable to delete value \"", valueName, "\" from key \"", Text(keyObj), "\": "},
                    code);
    }
    return QEL_OK;
}

/* get and type: read a value; wantType answers its type only. */
int GetValue(Qel_Interp *interp, Qel_Obj *keyObj, Qel_Obj *valueObj, bool wantType) {
    Key key;
    if (OpenRegKey(interp, keyObj, false, key) != QEL_OK) {
        return QEL_ERROR;
    }
    std::string valueName = Text(valueObj);
    std::vector<Value> values;
    int code = qelreg::ReadValues(key, values);
    const Value *value = nullptr;
    if (code == qelreg::kOk) {
        value = FindValue(values, valueName);
        if (value == nullptr) {
            code = qelreg::kNotFound;
        }
    }
    if (code != qelreg::kOk) {
        return Fail(interp,
                    {wantType ? "unable to get type of value \"" : "unable to get value \"",
                     valueName, "\" from key \"", Text(keyObj), "\": "},
                    code);
    }
    Qel_SetObjResult(interp, wantType ? TypeObj(value->type) : DataObj(interp, *value));
    return QEL_OK;
}

int GetKeyNames(Qel_Interp *interp, Qel_Obj *keyObj, Qel_Obj *pattern) {
    Key key;
    if (OpenRegKey(interp, keyObj, false, key) != QEL_OK) {
        return QEL_ERROR;
    }
    std::vector<std::string> names;
    int code = qelreg::ListSubKeys(key, names);
    if (code != qelreg::kOk) {
        return Fail(interp, {"unable to enumerate subkeys of \"", Text(keyObj), "\": "}, code);
    }
    FilterNames(interp, pattern, names);
    Qel_SetObjResult(interp, NameList(interp, names));
    return QEL_OK;
}

int GetValueNames(Qel_Interp *interp, Qel_Obj *keyObj, Qel_Obj *pattern) {
    Key key;
    if (OpenRegKey(interp, keyObj, false, key) != QEL_OK) {
        return QEL_ERROR;
    }
    std::vector<Value> values;
    int code = qelreg::ReadValues(key, values);
    if (code != qelreg::kOk) {
        return Fail(interp, {"unable to query key \"", Text(keyObj), "\": "}, code);
    }
    std::vector<std::string> names;
    names.reserve(values.size());
    for (Value &v : values) {
        names.push_back(std::move(v.name));
    }
    FilterNames(interp, pattern, names);
    Qel_SetObjResult(interp, NameList(interp, names));
    return QEL_OK;
}

/* The type of set: a name, or failing that an integer. */
int GetType(Qel_Interp *interp, Qel_Obj *typeObj, std::uint32_t &type) {
    int index;
    if (Qel_GetIndexFromObj(interp, typeObj, kTypeNames, "type", 0, &index) == QEL_OK) {
        type = static_cast<std::uint32_t>(index);
        return QEL_OK;
    }
    int number;
    if (Qel_GetIntFromObj(nullptr, typeObj, &number) != QEL_OK) {
        return QEL_ERROR; /* The type-name message stands. */
    }
    Qel_ResetResult(interp);
    type = static_cast<std::uint32_t>(number);
    return QEL_OK;
}

std::string DwordBytes(std::uint32_t n, bool bigEndian) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        out[static_cast<std::size_t>(bigEndian ? 3 - i : i)] = static_cast<char>(n >> (8 * i));
    }
    return out;
}

int SetValue(Qel_Interp *interp, Qel_Obj *keyObj, Qel_Obj *valueObj, Qel_Obj *dataObj,
             Qel_Obj *typeObj) {
    std::uint32_t type = kSz;
    if (typeObj != nullptr && GetType(interp, typeObj, type) != QEL_OK) {
        return QEL_ERROR;
    }
    Key key;
    if (OpenRegKey(interp, keyObj, true, key) != QEL_OK) {
        return QEL_ERROR;
    }
    Value value;
    value.name = Text(valueObj);
    value.type = type;
    bool hasNul = false;
    switch (type) {
    case kDword:
    case kDwordBigEndian: {
        int n;
        if (Qel_GetIntFromObj(interp, dataObj, &n) != QEL_OK) {
            return QEL_ERROR;
        }
        value.data = DwordBytes(static_cast<std::uint32_t>(n), type == kDwordBigEndian);
        break;
    }
    case kMultiSz: {
        int count;
        Qel_Obj **elements;
        if (Qel_ListObjGetElements(interp, dataObj, &count, &elements) != QEL_OK) {
            return QEL_ERROR;
        }
        for (int i = 0; i < count; ++i) {
            std::string element = Text(elements[i]);
            hasNul = hasNul || element.find('\0') != std::string::npos;
            value.data += element;
            value.data += '\0';
        }
        value.data += '\0';
        break;
    }
    case kSz:
    case kExpandSz:
        value.data = Text(dataObj);
        hasNul = value.data.find('\0') != std::string::npos;
        value.data += '\0';
        break;
    default:
        value.data = Text(dataObj);
        break;
    }
    /*
     * A string with a NUL byte inside would come back cut short: refuse
     * it rather than store what cannot be read back.
     */
    int code = hasNul ? qelreg::kInvalidParameter : qelreg::SetValue(key, value);
    if (code != qelreg::kOk) {
        return Fail(interp, {"unable to set value: "}, code);
    }
    return QEL_OK;
}

int RegistryObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc < 2) {
        Qel_WrongNumArgs(interp, 1, objv, "option ?arg arg ...?");
        return QEL_ERROR;
    }
    int option;
    if (Qel_GetIndexFromObj(interp, objv[1], kOptions, "option", 0, &option) != QEL_OK) {
        return QEL_ERROR;
    }
    switch (option) {
    case kDelete:
        if (objc == 3) {
            return DeleteKey(interp, objv[2]);
        }
        if (objc == 4) {
            return DeleteValue(interp, objv[2], objv[3]);
        }
        Qel_WrongNumArgs(interp, 2, objv, "keyName ?valueName?");
        return QEL_ERROR;
    case kGet:
        if (objc != 4) {
            Qel_WrongNumArgs(interp, 2, objv, "keyName valueName");
            return QEL_ERROR;
        }
        return GetValue(interp, objv[2], objv[3], false);
    case kKeys:
        if (objc != 3 && objc != 4) {
            Qel_WrongNumArgs(interp, 2, objv, "keyName ?pattern?");
            return QEL_ERROR;
        }
        return GetKeyNames(interp, objv[2], objc == 4 ? objv[3] : nullptr);
    case kSet:
        if (objc == 3) {
            Key key;
            return OpenRegKey(interp, objv[2], true, key);
        }
        if (objc == 5 || objc == 6) {
            return SetValue(interp, objv[2], objv[3], objv[4], objc == 6 ? objv[5] : nullptr);
        }
        Qel_WrongNumArgs(interp, 2, objv, "keyName ?valueName data ?type??");
        return QEL_ERROR;
    case kTypeOpt:
        if (objc != 4) {
            Qel_WrongNumArgs(interp, 2, objv, "keyName valueName");
            return QEL_ERROR;
        }
        return GetValue(interp, objv[2], objv[3], true);
    case kValues:
        if (objc != 3 && objc != 4) {
            Qel_WrongNumArgs(interp, 2, objv, "keyName ?pattern?");
            return QEL_ERROR;
        }
        return GetValueNames(interp, objv[2], objc == 4 ? objv[3] : nullptr);
    }
    return QEL_ERROR;
}

}  // namespace

/* C linkage and export come from its declaration in qel.h. */
int Registry_Init(Qel_Interp *interp) {
    Qel_CreateObjCommand(interp, "registry", RegistryObjCmd, nullptr, nullptr);
    return Qel_PkgProvide(interp, "registry", "1.0");
}
