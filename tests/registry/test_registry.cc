/*
 * test_registry.cc --
 *
 *	Tests of the registry extension.  The library is opened with dlopen
 *	as the load command will open it, Registry_Init is called on a fresh
 *	interpreter, and the registry command is driven through Qel_Eval and
 *	QelObjInvoke.  Each test has its own store directory.
 */

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qel.h"

namespace fs = std::filesystem;

namespace {

using InitProc = int (*)(Qel_Interp *);

// The library is opened once, by the initialiser of the static, and later tests reuse the pointer.
// A failed dlopen is reported only by the first call; after that the stored null makes the
// assertion in SetUp fail. RTLD_NODELETE keeps the code mapped for the life of the process.
InitProc LoadRegistry() {
    static InitProc init = [] {
        void *handle = dlopen(QEL_REGISTRY_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (handle == nullptr) {
            ADD_FAILURE() << dlerror();
            return static_cast<InitProc>(nullptr);
        }
        return reinterpret_cast<InitProc>(dlsym(handle, "Registry_Init"));
    }();
    return init;
}

const std::string kHkcu = "HKEY_CURRENT_USER";

/* Shift-JIS: 表 is 0x95 0x5C (a backslash second byte), 示 is 0x8E 0xA6. */
const std::string kHyou = "\x95\x5C";
// Both bytes lie outside ASCII, so this character cannot be mistaken for a separator, unlike the
// one before it.
const std::string kJi = "\x8E\xA6";

// Binary mode and the whole-buffer copy keep NUL and CR LF bytes as they are. A file that cannot
// be opened gives an empty string, not an error.
std::string ReadFileBytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFileBytes(const fs::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Appends the low byte first, whatever the byte order of the host: 256 becomes 00 01 00 00.
void PutWord(std::string &out, std::uint32_t w) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>(w >> (8 * i));
    }
}

// The data goes into the file exactly as given. No terminating NUL is added and nothing is
// converted, which lets a test store data that the set subcommand would not write.
struct RawValue {
    std::uint32_t type;
    std::string name;
    std::string data;
};

/*
 * A values file as the store lays it out, built independently here: the
 * header (magic, version, key name length, record count, payload length,
 * CRC-32 of the payload), then the payload.
 */
std::string Seal(const std::string &payload, std::uint32_t nameLen, std::uint32_t count) {
    // The magic is 8 bytes and five words follow, so the payload starts at byte 28. The name
    // length and record count come from the caller unchecked, while the payload length and CRC are
    // computed; a test can thus lie about the contents and still have a matching checksum.
    std::string file = "QELREG\r\n";
    PutWord(file, 1);
    PutWord(file, nameLen);
    PutWord(file, count);
    PutWord(file, static_cast<std::uint32_t>(payload.size()));
    PutWord(file, static_cast<std::uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef *>(payload.data()),
                            static_cast<uInt>(payload.size()))));
    return file + payload;
}

// dataLen is separate from data.size() so that a record can claim more data than it carries. The
// fixed part is three words, 12 bytes, followed by the name and the data without padding.
std::string Record(std::uint32_t type, const std::string &name, const std::string &data,
                   std::uint32_t dataLen) {
    std::string out;
    PutWord(out, type);
    PutWord(out, static_cast<std::uint32_t>(name.size()));
    PutWord(out, dataLen);
    return out + name + data;
}

// The truthful counterpart of calling Seal directly: lengths and count are taken from the
// arguments. An empty list of values gives a payload that holds only the key name.
std::string MakeValuesFile(const std::string &keyName, const std::vector<RawValue> &values) {
    std::string payload = keyName;
    for (const RawValue &v : values) {
        payload += Record(v.type, v.name, v.data, static_cast<std::uint32_t>(v.data.size()));
    }
    return Seal(payload, static_cast<std::uint32_t>(keyName.size()),
                static_cast<std::uint32_t>(values.size()));
}

// Each test gets a new interpreter and a new store. Reg is the one route for calls by words, with
// Ok and Err adding the expected return code; Eval goes through the script parser instead, where
// backslashes and braces have a meaning.
class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/qelregXXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
        // buffer, and tmpl holds the real name afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        top = tmpl;
        // The store sits one level below the temporary directory, so a test can look beside it for
        // things that should not be there, or put a link target outside it.
        store = top / "store";
        fs::create_directory(store);
        // Set before Registry_Init runs, so that no step of the extension sees the user's own
        // registry.
        setenv("QEL_REGISTRY_DIR", store.c_str(), 1);
        interp = Qel_CreateInterp();
        InitProc init = LoadRegistry();
        ASSERT_NE(init, nullptr);
        ASSERT_EQ(init(interp), QEL_OK);
    }
    // The owner's permissions are put back first, since remove_all needs them to empty the
    // directory. The error_code forms do not throw, so a cleanup problem cannot end the test run.
    void TearDown() override {
        Qel_DeleteInterp(interp);
        unsetenv("QEL_REGISTRY_DIR");
        std::error_code ec;
        fs::permissions(top, fs::perms::owner_all, ec);
        fs::remove_all(top, ec);
    }

    int Eval(const std::string &script) { return Qel_Eval(interp, script.c_str()); }

    /* Runs the registry command with these words, without any quoting. */
    int Reg(const std::vector<std::string> &words) {
        std::vector<Qel_Obj *> objv;
        objv.push_back(Qel_NewStringObj("registry", -1));
        for (const std::string &w : words) {
            // The explicit size carries embedded NUL bytes through; with -1 the word would end at
            // the first one.
            objv.push_back(Qel_NewStringObj(w.data(), static_cast<int>(w.size())));
        }
        // The references are held across the call, so the words stay valid whatever the command
        // does with its own references, and the loop after the call gives them up again.
        for (Qel_Obj *o : objv) {
            Qel_IncrRefCount(o);
        }
        // Calling the command directly bypasses Qel_Eval, so the old result is cleared here.
        // Otherwise a comparison with an empty result could see text from the previous call.
        Qel_ResetResult(interp);
        int code = QelObjInvoke(interp, static_cast<int>(objv.size()), objv.data(), 0);
        for (Qel_Obj *o : objv) {
            Qel_DecrRefCount(o);
        }
        return code;
    }

    /* The result as counted bytes (binary data may hold NULs). */
    std::string Result() {
        int length;
        const char *text = Qel_GetStringFromObj(Qel_GetObjResult(interp), &length);
        return std::string(text, static_cast<std::size_t>(length));
    }

    // The check is not fatal: a wrong return code is recorded with the message, and the caller
    // still gets the result to compare.
    std::string Ok(const std::vector<std::string> &words) {
        int code = Reg(words);
        EXPECT_EQ(code, QEL_OK) << Result();
        return Result();
    }

    // The mirror of Ok. It returns the error message, and the errorCode variable stays readable
    // until the next call.
    std::string Err(const std::vector<std::string> &words) {
        int code = Reg(words);
        EXPECT_EQ(code, QEL_ERROR) << Result();
        return Result();
    }

    // Compares lists by element, which is needed where names may come back quoted, such as kanji
    // with a backslash byte. The strings are copied before the array is freed, and one Qel_Free
    // releases the array together with its elements.
    std::vector<std::string> List(const std::string &text) {
        int count;
        char **items;
        EXPECT_EQ(Qel_SplitList(interp, text.c_str(), &count, &items), QEL_OK);
        std::vector<std::string> out(items, items + count);
        Qel_Free(reinterpret_cast<char *>(items));
        return out;
    }

    // The marker text keeps an unset variable apart from one that is set but empty.
    std::string ErrorCode() {
        const char *v = Qel_GetVar(interp, "errorCode", QEL_GLOBAL_SCOPE);
        return v != nullptr ? v : "<unset>";
    }

    // Takes the name of the directory on disk, not the key name as typed: the key TREE is found
    // under "tree". The tests also pass dot names here to plant files of their own.
    fs::path KeyDir(const std::string &folded) { return store / kHkcu / folded; }

    fs::path top, store;
    Qel_Interp *interp = nullptr;
};

TEST_F(RegistryTest, InitProvidesPackageRegistry10) {
    // Providing the package again serves as a query: the same version is accepted, and another one
    // fails with a message that names the version already registered.
    EXPECT_EQ(Qel_PkgProvide(interp, "registry", "1.0"), QEL_OK);
    EXPECT_EQ(Qel_PkgProvide(interp, "registry", "2.0"), QEL_ERROR);
    EXPECT_EQ(std::string(Qel_GetStringResult(interp)),
              "conflicting versions provided for package \"registry\": 1.0, then 2.0");
}

TEST_F(RegistryTest, ArgumentErrors) {
    struct Case {
        const char *script;
        const char *message;
    } cases[] = {
        {"registry", "wrong # args: should be \"registry option ?arg arg ...?\""},
        {"registry delete", "wrong # args: should be \"registry delete keyName ?valueName?\""},
        {"registry delete a b c", "wrong # args: should be \"registry delete keyName ?valueName?\""},
        {"registry get a", "wrong # args: should be \"registry get keyName valueName\""},
        {"registry keys", "wrong # args: should be \"registry keys keyName ?pattern?\""},
        {"registry set a b", "wrong # args: should be \"registry set keyName ?valueName data ?type??\""},
        {"registry set a b c d e", "wrong # args: should be \"registry set keyName ?valueName data ?type??\""},
        {"registry type a", "wrong # args: should be \"registry type keyName valueName\""},
        {"registry values a b c", "wrong # args: should be \"registry values keyName ?pattern?\""},
        /* An abbreviation is named in full in the usage. */
        {"registry g a", "wrong # args: should be \"registry get keyName valueName\""},
        {"registry frob", "bad option \"frob\": must be delete, get, keys, set, type, or values"},
        {"registry {} x", "ambiguous option \"\": must be delete, get, keys, set, type, or values"},
    };
    // The empty option is a prefix of all six names and so is ambiguous, while "frob" is a prefix
    // of none and so is bad. Both are reported before any argument count is checked.
    for (const Case &c : cases) {
        EXPECT_EQ(Eval(c.script), QEL_ERROR) << c.script;
        EXPECT_EQ(Result(), c.message) << c.script;
    }
}

TEST_F(RegistryTest, RootNamesAreExactAndKeyNamesNeedARoot) {
    const std::string roots =
        "must be HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, "
        "HKEY_CURRENT_CONFIG, HKEY_PERFORMANCE_DATA, or HKEY_DYN_DATA";
    // Two errors are kept apart. Text in the place of a root that is not a known name gives "bad
    // root name"; a key that has no root in that place, such as one leading backslash or a host
    // with nothing after it, gives "bad key".
    EXPECT_EQ(Err({"keys", "hkey_current_user"}), "bad root name \"hkey_current_user\": " + roots);
    EXPECT_EQ(Err({"keys", "HKEY_CURRENT\\x"}), "bad root name \"HKEY_CURRENT\": " + roots);
    EXPECT_EQ(Err({"get", "\\HKEY_CURRENT_USER", "v"}),
              "bad key \"\\HKEY_CURRENT_USER\": must start with a valid root");
    EXPECT_EQ(Err({"keys", "\\\\host"}), "bad key \"\\\\host\": must start with a valid root");
    EXPECT_EQ(Err({"keys", "\\\\host\\HKEY_BOGUS"}), "bad root name \"HKEY_BOGUS\": " + roots);
    /* Every root exists, empty until something is stored. */
    for (const char *root : {"HKEY_LOCAL_MACHINE", "HKEY_USERS", "HKEY_CLASSES_ROOT",
                             "HKEY_CURRENT_USER", "HKEY_CURRENT_CONFIG", "HKEY_PERFORMANCE_DATA",
                             "HKEY_DYN_DATA"}) {
        // The store directory is empty here, so a root without a directory must list as empty
        // instead of failing as a missing key does.
        EXPECT_EQ(Ok({"keys", root}), "") << root;
        EXPECT_EQ(Ok({"values", root}), "") << root;
    }
    /* Root subcommand names may be abbreviated, roots may not. */
    EXPECT_EQ(Ok({"s", "HKEY_USERS\\u", "v", "1"}), "");
    EXPECT_EQ(Ok({"g", "HKEY_USERS\\u", "v"}), "1");
}

TEST_F(RegistryTest, RemoteHostsAreUnreachable) {
    // The names are well formed, with a host and a known root, so parsing succeeds and the failure
    // is the system error 53, both as text and in errorCode.
    for (const auto &op : std::vector<std::vector<std::string>>{
             {"keys", "\\\\host\\HKEY_CURRENT_USER"},
             {"get", "\\\\host\\HKEY_CURRENT_USER\\a", "v"},
             {"set", "\\\\host\\HKEY_LOCAL_MACHINE\\a", "v", "1"}}) {
        EXPECT_EQ(Err(op), "unable to open key: The network path was not found.");
        EXPECT_EQ(ErrorCode(), "WINDOWS 53 {The network path was not found.}");
    }
    // Delete reports the same cause under its own wording, where the other subcommands say that
    // the key could not be opened.
    EXPECT_EQ(Err({"delete", "\\\\host\\HKEY_CURRENT_USER\\a"}),
              "unable to delete key: The network path was not found.");
    EXPECT_FALSE(fs::exists(store / kHkcu));
}

TEST_F(RegistryTest, ValueTypesRoundTrip) {
    // The literal is split after FF because a following "a" would be read as another hex digit.
    // The count of 6 is needed since the bytes 00 01 FF 61 00 62 contain NULs.
    const std::string binary("\x00\x01\xFF" "a\x00" "b", 6);
    struct Case {
        std::string data, type, get, typeName;
    } cases[] = {
        {"hello world", "", "hello world", "sz"},
        {"hello", "sz", "hello", "sz"},
        {"%PATH%;x", "expand_sz", "%PATH%;x", "expand_sz"},
        {binary, "binary", binary, "binary"},
        {"305419896", "dword", "305419896", "dword"},
        {"-1", "dword", "-1", "dword"},
        {"0x10", "dword", "16", "dword"},
        {"256", "dword_big_endian", "256", "dword_big_endian"},
        {"-2", "dword_big_endian", "-2", "dword_big_endian"},
        {"raw", "none", "raw", "none"},
        {"target", "link", "target", "link"},
        {"res", "resource_list", "res", "resource_list"},
        {"a b c", "multi_sz", "a b c", "multi_sz"},
        {"{x y} z", "multi_sz", "{x y} z", "multi_sz"},
        {"", "multi_sz", "", "multi_sz"},
        {"a {} b", "multi_sz", "a", "multi_sz"}, /* An empty string ends the list. */
        {"42", "4", "42", "dword"},             /* A type number below 9 is that type. */
        {"data", "11", "data", "11"},            /* Above 8: shown as the number. */
        {"data", "-5", "data", "-5"},
        {"77", "dw", "", ""},                    /* Ambiguous: nothing stored. */
        {"x", "multi", "x", "multi_sz"},         /* Abbreviated type name. */
    };
    // The running number gives each case its own value name, so a case cannot pass on data that an
    // earlier one stored.
    int i = 0;
    for (const Case &c : cases) {
        std::string name = "v" + std::to_string(i++);
        std::vector<std::string> set = {"set", kHkcu + "\\types", name, c.data};
        // An empty type leaves the word out altogether, which exercises the default type sz.
        if (!c.type.empty()) {
            set.push_back(c.type);
        }
        // An empty typeName marks a case that must fail. "dw" begins both dword and
        // dword_big_endian, so it is ambiguous, whereas "dword" in full is an exact match and
        // "multi" begins only one name.
        if (c.typeName.empty()) {
            EXPECT_EQ(Reg(set), QEL_ERROR);
            EXPECT_EQ(Result(), "ambiguous type \"" + c.type +
                                    "\": must be none, sz, expand_sz, binary, dword, "
                                    "dword_big_endian, link, multi_sz, or resource_list");
            // The failed set must not have stored anything, so reading the value has to fail as
            // well.
            EXPECT_NE(Reg({"get", kHkcu + "\\types", name}), QEL_OK);
            continue;
        }
        EXPECT_EQ(Ok(set), "") << name;
        EXPECT_EQ(Ok({"get", kHkcu + "\\types", name}), c.get) << name << " " << c.type;
        EXPECT_EQ(Ok({"type", kHkcu + "\\types", name}), c.typeName) << name;
    }
    EXPECT_EQ(Err({"set", kHkcu + "\\types", "bad", "x", "bogus"}),
              "bad type \"bogus\": must be none, sz, expand_sz, binary, dword, "
              "dword_big_endian, link, multi_sz, or resource_list");
    // These two types parse the data before storing it, and the message of the integer or list
    // parser is passed on unchanged.
    EXPECT_EQ(Err({"set", kHkcu + "\\types", "bad", "abc", "dword"}),
              "expected integer but got \"abc\"");
    EXPECT_EQ(Err({"set", kHkcu + "\\types", "bad", "{a", "multi_sz"}),
              "unmatched open brace in list");
}

TEST_F(RegistryTest, DwordByteOrderOnDisk) {
    // 256 tells the two orders apart: it is 00 00 01 00 in big-endian order and 00 01 00 00 in
    // little-endian order.
    Ok({"set", kHkcu + "\\k", "be", "256", "dword_big_endian"});
    Ok({"set", kHkcu + "\\k", "le", "256", "dword"});
    // The file is searched for whole records of 18 bytes: 12 of type and lengths, 2 of name and 4
    // of data. The length is given to the string because the pattern contains NULs.
    std::string file = ReadFileBytes(KeyDir("k") / ".values");
    /* Records are {type, name length, data length, name, data}. */
    EXPECT_NE(file.find(std::string("\x05\0\0\0\x02\0\0\0\x04\0\0\0" "be" "\0\0\x01\0", 18)),
              std::string::npos);
    EXPECT_NE(file.find(std::string("\x04\0\0\0\x02\0\0\0\x04\0\0\0" "le" "\0\x01\0\0", 18)),
              std::string::npos);
}

TEST_F(RegistryTest, ForeignDataIsReadWithinItsLength) {
    // Creates the key's directory, so that the hand-made values file has a place to go.
    Ok({"set", kHkcu + "\\raw"});
    // Data that does not fit its type is still readable. Strings stop at a NUL or at the end of
    // the data, so "cut" gives "ab". A short dword is filled up with zeros: 01 02 reads as 0x0201,
    // which is 513. A long one uses its first four bytes, so "belong" gives 256.
    WriteFileBytes(KeyDir("raw") / ".values",
                   MakeValuesFile("raw", {
                                             {1, "sz", "abc"}, /* No terminating NUL. */
                                             {1, "cut", std::string("ab\0cd", 5)},
                                             {7, "multi", std::string("a\0b", 3)},
                                             {4, "short", "\x01\x02"},
                                             {5, "be", std::string("\0\0\x01\0", 4)},
                                             {5, "belong", std::string("\0\0\x01\0\xFF", 5)},
                                             {2, "empty", ""},
                                         }));
    struct Case {
        const char *name, *get;
    } cases[] = {{"sz", "abc"},  {"cut", "ab"},  {"multi", "a b"}, {"short", "513"},
                 {"be", "256"}, {"belong", "256"}, {"empty", ""}};
    for (const Case &c : cases) {
        EXPECT_EQ(Ok({"get", kHkcu + "\\raw", c.name}), c.get) << c.name;
    }
    // The listing follows the order of the records in the file.
    EXPECT_EQ(Ok({"values", kHkcu + "\\raw"}), "sz cut multi short be belong empty");
}

TEST_F(RegistryTest, StringsWithNulAreRefused) {
    for (const char *type : {"sz", "expand_sz", "multi_sz"}) {
        // Only the string types are refused; the binary type stores NULs unchanged, as the
        // round-trip test shows.
        EXPECT_EQ(Err({"set", kHkcu + "\\k", "v", std::string("a\0b", 3), type}),
                  "unable to set value: The parameter is incorrect.");
        EXPECT_EQ(ErrorCode(), "WINDOWS 87 {The parameter is incorrect.}");
    }
    // A NUL in a value name is an error of setting the value, whereas one in a key name already
    // makes the key invalid, so the next case fails at opening.
    EXPECT_EQ(Err({"set", kHkcu + "\\k", std::string("v\0w", 3), "x"}),
              "unable to set value: The parameter is incorrect.");
    EXPECT_EQ(Err({"set", kHkcu + "\\a" + std::string("\0", 1) + "b", "v", "x"}),
              "unable to open key: The configuration registry key is invalid.");
    // The list is empty but the call succeeds: the refused sets created the key k and stored no
    // value in it.
    EXPECT_EQ(Ok({"values", kHkcu + "\\k"}), "");
}

TEST_F(RegistryTest, MissingKeysAndValues) {
    // A missing key fails at opening and the message names neither key nor value. Once the key
    // exists, a missing value gives a message that names both.
    EXPECT_EQ(Err({"get", kHkcu + "\\nokey", "v"}),
              "unable to open key: The system cannot find the file specified.");
    EXPECT_EQ(ErrorCode(), "WINDOWS 2 {The system cannot find the file specified.}");
    EXPECT_EQ(Err({"keys", kHkcu + "\\nokey"}),
              "unable to open key: The system cannot find the file specified.");
    // With only a key name, set creates the key and stores no value.
    Ok({"set", kHkcu + "\\k"});
    EXPECT_EQ(Err({"get", kHkcu + "\\k", "v"}),
              "unable to get value \"v\" from key \"HKEY_CURRENT_USER\\k\": "
              "The system cannot find the file specified.");
    EXPECT_EQ(Err({"type", kHkcu + "\\k", "v"}),
              "unable to get type of value \"v\" from key \"HKEY_CURRENT_USER\\k\": "
              "The system cannot find the file specified.");
    EXPECT_EQ(Err({"delete", kHkcu + "\\k", "v"}),
              "unable to delete value \"v\" from key \"HKEY_CURRENT_USER\\k\": "
              "The system cannot find the file specified.");
    EXPECT_EQ(ErrorCode(), "WINDOWS 2 {The system cannot find the file specified.}");
    /* The default value has the empty name. */
    Ok({"set", kHkcu + "\\k", "", "default"});
    EXPECT_EQ(Ok({"get", kHkcu + "\\k", ""}), "default");
    // The braces stand for one element that is the empty string. A key without values would give
    // an empty result instead.
    EXPECT_EQ(Ok({"values", kHkcu + "\\k"}), "{}");
}

TEST_F(RegistryTest, DeleteKeysAndValues) {
    EXPECT_EQ(Err({"delete", kHkcu}), "bad key: cannot delete root keys");
    // A trailing backslash after the root still names the root, so it must not get round the ban
    // on deleting roots.
    EXPECT_EQ(Err({"delete", kHkcu + "\\"}), "bad key: cannot delete root keys");
    // Deleting a key that does not exist succeeds, even when its parents are missing too. Deleting
    // a missing value is an error.
    EXPECT_EQ(Ok({"delete", kHkcu + "\\missing"}), "");
    EXPECT_EQ(Ok({"delete", kHkcu + "\\no\\such\\parent"}), "");
    Ok({"set", kHkcu + "\\tree\\a\\b\\c", "v", "1"});
    Ok({"set", kHkcu + "\\tree\\a\\d", "v", "2"});
    Ok({"set", kHkcu + "\\tree\\e"});
    Ok({"set", kHkcu + "\\other", "v", "3"});
    // Only direct children are listed, so b, c and d further down do not appear.
    EXPECT_EQ(Ok({"keys", kHkcu + "\\tree"}), "a e");
    EXPECT_EQ(Ok({"delete", kHkcu + "\\TREE\\A"}), "");
    EXPECT_EQ(Ok({"keys", kHkcu + "\\tree"}), "e");
    EXPECT_EQ(Ok({"delete", kHkcu + "\\tree"}), "");
    EXPECT_EQ(Ok({"keys", kHkcu}), "other");
    EXPECT_FALSE(fs::exists(KeyDir("tree")));
    /* Nothing is left behind in the root's directory but the other key. */
    std::set<std::string> left;
    // The directory is read directly because the keys subcommand hides names with a leading dot,
    // and a half-deleted tree under such a name would go unnoticed.
    for (const auto &e : fs::directory_iterator(store / kHkcu)) {
        left.insert(e.path().filename().string());
    }
    EXPECT_EQ(left, (std::set<std::string>{"other"}));
    /* An empty name to delete is a bad key. */
    EXPECT_EQ(Err({"delete", kHkcu + "\\other\\"}),
              "unable to delete key: The configuration registry key is invalid.");
    EXPECT_EQ(ErrorCode(), "WINDOWS 1010 {The configuration registry key is invalid.}");
    // The value "v" set earlier is deleted under the name "V", which leaves only "w".
    Ok({"set", kHkcu + "\\other", "w", "4"});
    EXPECT_EQ(Ok({"delete", kHkcu + "\\other", "V"}), "");
    EXPECT_EQ(Ok({"values", kHkcu + "\\other"}), "w");
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepIt) {
    Ok({"set", kHkcu + "\\Software\\MyApp", "Colour", "red"});
    EXPECT_EQ(Ok({"get", kHkcu + "\\SOFTWARE\\myapp", "COLOUR"}), "red");
    // Setting through another spelling replaces the data, red by blue, but the key and the value
    // keep the spelling they were created with.
    Ok({"set", kHkcu + "\\software\\MYAPP", "colour", "blue"});
    EXPECT_EQ(Ok({"keys", kHkcu}), "Software");
    EXPECT_EQ(Ok({"keys", kHkcu + "\\software"}), "MyApp");
    EXPECT_EQ(Ok({"values", kHkcu + "\\software\\myapp"}), "Colour");
    EXPECT_EQ(Ok({"get", kHkcu + "\\Software\\MyApp", "Colour"}), "blue");
    /* A trail byte in the range of ASCII letters is not folded. */
    Ok({"set", kHkcu + "\\kana\\\x83\x41"});
    // 83 41 and 83 61 are two different characters. Folding byte by byte would turn the trail byte
    // 41 into 61 and merge the two keys.
    Ok({"set", kHkcu + "\\kana\\\x83\x61"});
    EXPECT_EQ(List(Ok({"keys", kHkcu + "\\kana"})),
              (std::vector<std::string>{"\x83\x41", "\x83\x61"}));
}

TEST_F(RegistryTest, EnumerationOrder) {
    for (const char *k : {"delta", "Alpha", "charlie", "Bravo"}) {
        // The keys are created out of order, so the sorted listing cannot come from the order of
        // creation.
        Ok({"set", kHkcu + "\\order\\" + k});
    }
    /* Keys: sorted ignoring case. */
    EXPECT_EQ(Ok({"keys", kHkcu + "\\order"}), "Alpha Bravo charlie delta");
    /* Values: in the order they were first set. */
    for (const char *v : {"zeta", "alpha", "mu", "alpha", "Zeta"}) {
        // The second "alpha" and the "Zeta" name values that exist already, so they neither move
        // them nor change their spelling, and three names remain of five sets.
        Ok({"set", kHkcu + "\\order", v, "x"});
    }
    EXPECT_EQ(Ok({"values", kHkcu + "\\order"}), "zeta alpha mu");
    EXPECT_EQ(Ok({"values", kHkcu + "\\order", "*a"}), "zeta alpha");
    EXPECT_EQ(Ok({"keys", kHkcu + "\\order", "?r*"}), "Bravo");
    // Patterns respect case although lookups do not: Alpha and Bravo begin with capitals and fall
    // outside a-c, which leaves charlie.
    EXPECT_EQ(Ok({"keys", kHkcu + "\\order", "[a-c]*"}), "charlie");
}

TEST_F(RegistryTest, KanjiNamesAndPatterns) {
    const std::string hyouji = kHyou + kJi;
    /* The backslash second byte of 表 does not separate key names. */
    Ok({"set", kHkcu + "\\jp\\" + hyouji, "v", "1"});
    // Besides the kanji names, "ab" has two characters and "abc" three, so a question mark that
    // matched a byte instead of a character would give different lists below.
    Ok({"set", kHkcu + "\\jp\\ab"});
    Ok({"set", kHkcu + "\\jp\\abc"});
    Ok({"set", kHkcu + "\\jp\\" + kJi});
    // The order follows the byte values: ASCII names first, then the lead byte 8E, then 95.
    EXPECT_EQ(List(Ok({"keys", kHkcu + "\\jp"})),
              (std::vector<std::string>{"ab", "abc", kJi, hyouji}));
    EXPECT_EQ(Ok({"get", kHkcu + "\\jp\\" + hyouji, "v"}), "1");
    /* Neither the first character alone nor a lone lead byte names it. */
    EXPECT_EQ(Err({"keys", kHkcu + "\\jp\\" + kHyou}),
              "unable to open key: The system cannot find the file specified.");
    EXPECT_EQ(Err({"keys", kHkcu + "\\jp\\\x95"}),
              "unable to open key: The system cannot find the file specified.");
    struct Case {
        std::string pattern;
        std::vector<std::string> keys;
    } cases[] = {
        {"??", {"ab", hyouji}},       /* ? is one character, kanji included. */
        {"?", {kJi}},
        {"?" + kJi, {hyouji}},
        {kHyou + "*", {hyouji}},
        {"*" + kJi, {kJi, hyouji}},
        {"a*", {"ab", "abc"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(List(Ok({"keys", kHkcu + "\\jp", c.pattern})), c.keys) << c.pattern;
    }
    Ok({"set", kHkcu + "\\jp", hyouji, "1"});
    Ok({"set", kHkcu + "\\jp", "xy", "2"});
    // Values keep the order in which they were set, so the kanji name comes before "xy" here,
    // while the sorted key listing put it last.
    EXPECT_EQ(List(Ok({"values", kHkcu + "\\jp", "??"})), (std::vector<std::string>{hyouji, "xy"}));
    EXPECT_EQ(List(Ok({"values", kHkcu + "\\jp", "?" + kJi})), (std::vector<std::string>{hyouji}));
}

TEST_F(RegistryTest, HostileNamesStayInsideTheStore) {
    // The names cover path components with a special meaning, slashes, a leading dot as in the
    // store's own files, percent signs and bytes that form no complete character. "%2F" has to
    // remain a different key from one with a slash.
    const std::vector<std::string> names = {"..",   ".",       "a/b", "%2F",  "/etc",
                                            ".hidden", "x%", "\x95", "\xFF\xFE"};
    for (const std::string &n : names) {
        EXPECT_EQ(Ok({"set", kHkcu + "\\h\\" + n, "v", n}), "") << n;
    }
    std::vector<std::string> keys = List(Ok({"keys", kHkcu + "\\h"}));
    // Compared as sets, since the order of such names is not the point here; what counts is that
    // the names come back byte for byte.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()),
              std::set<std::string>(names.begin(), names.end()));
    EXPECT_EQ(Reg({"keys", kHkcu + "\\h", "*?"}), QEL_OK); /* Odd bytes match safely. */
    for (const std::string &n : names) {
        EXPECT_EQ(Ok({"get", kHkcu + "\\h\\" + n, "v"}), n) << n;
    }
    // This names the child key called "..". Read as a path it would be the root, and the listing
    // would show "h" instead of nothing.
    EXPECT_EQ(Ok({"keys", kHkcu + "\\h\\.."}), "");
    /* Nothing was created beside the store, and the key directories all
     * lie directly in the key h. */
    std::set<std::string> beside;
    for (const auto &e : fs::directory_iterator(top)) {
        beside.insert(e.path().filename().string());
    }
    EXPECT_EQ(beside, (std::set<std::string>{"store"}));
    // Inside a key's directory a leading dot belongs to the store's own entries. The keys "..",
    // "." and ".hidden" must therefore have been written in some other form.
    for (const auto &e : fs::directory_iterator(KeyDir("h"))) {
        std::string n = e.path().filename().string();
        EXPECT_TRUE(n[0] != '.' || n == ".values" || n == ".lock") << n;
    }
    for (const std::string &n : names) {
        EXPECT_EQ(Ok({"delete", kHkcu + "\\h\\" + n}), "") << n;
    }
    EXPECT_EQ(Ok({"keys", kHkcu + "\\h"}), "");
}

TEST_F(RegistryTest, LinksInTheStoreAreNotFollowed) {
    // The target lies beside the store but still inside the temporary directory, so TearDown
    // removes it too.
    fs::path outside = top / "outside";
    fs::create_directory(outside);
    WriteFileBytes(outside / "secret", "keep");
    Ok({"set", kHkcu + "\\k", "v", "1"});
    /* A link in place of a key. */
    fs::create_directory_symlink(outside, store / kHkcu / "link");
    // The link points to a directory that exists, so following it would let these calls succeed
    // and leave files in the target. Setting, listing and going through it to a subkey all have to
    // fail.
    EXPECT_EQ(Err({"set", kHkcu + "\\link", "v", "1"}), "unable to open key: Access is denied.");
    EXPECT_EQ(ErrorCode(), "WINDOWS 5 {Access is denied.}");
    EXPECT_EQ(Err({"keys", kHkcu + "\\link"}), "unable to open key: Access is denied.");
    EXPECT_EQ(Err({"set", kHkcu + "\\link\\sub"}), "unable to open key: Access is denied.");
    // The link is left out of the listing as well, so a script does not see a key it cannot open.
    EXPECT_EQ(Ok({"keys", kHkcu}), "k");
    /* Links in place of the values file and the lock. */
    fs::remove(KeyDir("k") / ".values");
    fs::create_symlink(outside / "secret", KeyDir("k") / ".values");
    // The key itself opens, since its directory is real; the refusal comes at the values file and
    // is worded as a failure to get the value.
    EXPECT_EQ(Err({"get", kHkcu + "\\k", "v"}),
              "unable to get value \"v\" from key \"HKEY_CURRENT_USER\\k\": Access is denied.");
    EXPECT_EQ(Reg({"set", kHkcu + "\\k", "v", "2"}), QEL_ERROR);
    fs::remove(KeyDir("k") / ".values");
    // The values file is removed as well, so that the link in place of the lock is the only
    // obstacle left.
    fs::remove(KeyDir("k") / ".lock");
    // The target does not exist. Opening the lock through the link with permission to create would
    // make the file "lock" outside, which the listing at the end would show.
    fs::create_symlink(outside / "lock", KeyDir("k") / ".lock");
    EXPECT_EQ(Err({"set", kHkcu + "\\k", "v", "3"}), "unable to set value: Access is denied.");
    /* Deleting the linked key removes the link, not what it points to. */
    EXPECT_EQ(Ok({"delete", kHkcu + "\\link"}), "");
    // symlink_status looks at the link itself. Plain exists would follow it and report on the
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(store / kHkcu / "link")));
    EXPECT_EQ(ReadFileBytes(outside / "secret"), "keep");
    std::set<std::string> inOutside;
    for (const auto &e : fs::directory_iterator(outside)) {
        inOutside.insert(e.path().filename().string());
    }
    EXPECT_EQ(inOutside, (std::set<std::string>{"secret"}));
}

TEST_F(RegistryTest, ReadOnlyRoots) {
    for (const std::string root : {"HKEY_PERFORMANCE_DATA", "HKEY_DYN_DATA"}) {
        // The root can be opened, so the refusal comes at setting the value. A subkey would have
        // to be created first, so the next case already fails at opening.
        EXPECT_EQ(Err({"set", root, "v", "1"}), "unable to set value: Access is denied.");
        EXPECT_EQ(ErrorCode(), "WINDOWS 5 {Access is denied.}");
        EXPECT_EQ(Err({"set", root + "\\k"}), "unable to open key: Access is denied.");
        EXPECT_EQ(Err({"delete", root, "v"}),
                  "unable to delete value \"v\" from key \"" + root + "\": Access is denied.");
        // Reading and deleting behave as for other roots: a missing key is not found, and deleting
        // one succeeds without doing anything.
        EXPECT_EQ(Err({"get", root + "\\k", "v"}),
                  "unable to open key: The system cannot find the file specified.");
        EXPECT_EQ(Ok({"delete", root + "\\k"}), "");
    }
    EXPECT_FALSE(fs::exists(store / "HKEY_DYN_DATA"));
}

TEST_F(RegistryTest, DepthAndLengthLimits) {
    std::string deep = kHkcu;
    // 512 names below the root is the greatest depth accepted. The same path with one more name,
    // 513, is refused as invalid.
    for (int i = 0; i < 512; ++i) {
        deep += "\\d";
    }
    EXPECT_EQ(Ok({"set", deep, "v", "bottom"}), "");
    EXPECT_EQ(Ok({"get", deep, "v"}), "bottom");
    EXPECT_EQ(Err({"set", deep + "\\d"}),
              "unable to open key: The configuration registry key is invalid.");
    /* Deleting the whole tree needs no recursion. */
    EXPECT_EQ(Ok({"delete", kHkcu + "\\d"}), "");
    EXPECT_EQ(Ok({"keys", kHkcu}), "");
    // This limit applies to a single name and has its own error, 206, unlike the one for depth.
    EXPECT_EQ(Err({"set", kHkcu + "\\" + std::string(300, 'n')}),
              "unable to open key: The filename or extension is too long.");
    EXPECT_EQ(ErrorCode(), "WINDOWS 206 {The filename or extension is too long.}");
    // Two backslashes in a row enclose an empty name, which is invalid inside a path.
    EXPECT_EQ(Err({"set", kHkcu + "\\a\\\\b"}),
              "unable to open key: The configuration registry key is invalid.");
}

TEST_F(RegistryTest, DamagedValuesFiles) {
    Ok({"set", kHkcu + "\\k", "alpha", "first value"});
    Ok({"set", kHkcu + "\\k", "beta", "12", "dword"});
    fs::path file = KeyDir("k") / ".values";
    // Holds a valid file with two records, from which the damaged versions are made and which is
    // put back at the end.
    const std::string good = ReadFileBytes(file);
    const std::string corrupt = "The configuration registry database is corrupt.";
    // Checks one damaged state from three sides: reading a value, listing the values and setting a
    // new one. The last must leave the file's bytes untouched, because rewriting it would lose
    // whatever could still be recovered.
    auto expectCorrupt = [&](const std::string &what) {
        EXPECT_EQ(Err({"get", kHkcu + "\\k", "alpha"}),
                  "unable to get value \"alpha\" from key \"HKEY_CURRENT_USER\\k\": " + corrupt)
            << what;
        EXPECT_EQ(ErrorCode(), "WINDOWS 1009 {" + corrupt + "}") << what;
        EXPECT_EQ(Err({"values", kHkcu + "\\k"}),
                  "unable to query key \"HKEY_CURRENT_USER\\k\": " + corrupt)
            << what;
        /* A change is refused and the damaged file kept as it is. */
        std::string before = ReadFileBytes(file);
        EXPECT_EQ(Err({"set", kHkcu + "\\k", "gamma", "x"}), "unable to set value: " + corrupt);
        EXPECT_EQ(ReadFileBytes(file), before) << what;
    };
    // Tries each proper prefix, beginning with the empty file. Length 0 must count as corrupt too
    // and not as a key without values.
    for (std::size_t length = 0; length < good.size(); ++length) {
        WriteFileBytes(file, good.substr(0, length));
        expectCorrupt("truncated to " + std::to_string(length));
    }
    // Byte 0 is in the magic and byte 9 in the version word, while the middle and the last byte
    // lie in the payload, where the CRC has to notice the change. Flipping the bit 0x40 is sure to
    // alter the byte.
    for (std::size_t at : {std::size_t{0}, std::size_t{9}, good.size() / 2, good.size() - 1}) {
        std::string garbled = good;
        garbled[at] = static_cast<char>(garbled[at] ^ 0x40);
        WriteFileBytes(file, garbled);
        expectCorrupt("garbled at " + std::to_string(at));
    }
    /* Sealed with a correct CRC, but the lengths and counts lie. */
    const std::string record = Record(1, "alpha", "x", 1);
    struct Lie {
        const char *what;
        std::string file;
    } lies[] = {
        {"huge count", Seal("k" + record, 1, 0x7FFFFFFF)},
        {"count too high", Seal("k" + record, 1, 2)},
        {"count too low", Seal("k" + record, 1, 0)},
        {"key name too long", Seal("k" + record, 1000, 1)},
        {"huge data length", Seal("k" + Record(1, "alpha", "x", 0xFFFFFFFF), 1, 1)},
        {"data length too high", Seal("k" + Record(1, "alpha", "x", 2), 1, 1)},
        {"payload length", Seal("k" + record, 1, 1) + "extra"},
    };
    // The checksum matches in these files, so only the bounds checks can refuse them. A data
    // length of FFFFFFFF plus the name length 5 would wrap to 4 in 32-bit arithmetic and seem to
    // fit. A count of 0 leaves a record unread, so the records must use up the payload exactly,
    // and bytes after the payload are refused too.
    for (const Lie &lie : lies) {
        WriteFileBytes(file, lie.file);
        expectCorrupt(lie.what);
    }
    /* The key itself is still listed, and a good file reads again. */
    EXPECT_EQ(Ok({"keys", kHkcu}), "k");
    // Putting the good bytes back is enough to recover, so the earlier failures left no lasting
    // state behind.
    WriteFileBytes(file, good);
    EXPECT_EQ(Ok({"get", kHkcu + "\\k", "alpha"}), "first value");
}

TEST_F(RegistryTest, LeftoversOfAnInterruptedWriteAreIgnored) {
    Ok({"set", kHkcu + "\\k", "v", "kept"});
    /* What a writer killed halfway leaves: a partial values file, a key
     * being created, a key being deleted. */
    WriteFileBytes(KeyDir("k") / ".tmp.1.1.1", "QELREG\r\n\x01");
    // These directories stand beside real keys in the root. The one for a new key even holds a
    // complete values file, so only its dot name keeps it out of the listing.
    fs::create_directory(KeyDir(".new.1.1.1"));
    WriteFileBytes(KeyDir(".new.1.1.1") / ".values", MakeValuesFile("half", {}));
    fs::create_directory(KeyDir(".del.1.1.1"));
    EXPECT_EQ(Ok({"keys", kHkcu}), "k");
    EXPECT_EQ(Ok({"get", kHkcu + "\\k", "v"}), "kept");
    // A later write has to work among the leftovers and keep the old value "v", not start from the
    // partial file.
    Ok({"set", kHkcu + "\\k", "w", "new"});
    EXPECT_EQ(Ok({"values", kHkcu + "\\k"}), "v w");
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
    constexpr int kWriters = 3;
    constexpr int kEach = 60;
    const std::string key = kHkcu + "\\shared";
    // The parent creates the key before forking, so the children compete for its values and
    // subkeys and not for the key itself.
    Ok({"set", key});
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        // Each child inherits a copy of the interpreter and the same store directory through the
        // environment. The processes therefore share nothing but the files.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kEach; ++i) {
                std::string n = std::to_string(w) + "_" + std::to_string(i);
                failures += Reg({"set", key, "w" + n, n}) != QEL_OK;
                // All writers set this one name over and over, so it adds a single value to the
                // total while keeping them in conflict.
                failures += Reg({"set", key, "last", n}) != QEL_OK;
                /* The writers race to create the same keys, in their own case. */
                std::string sub = (w % 2 ? "K" : "k") + std::to_string(i % 20);
                failures += Reg({"set", key + "\\" + sub, "by" + std::to_string(w), n}) != QEL_OK;
                /* Every read sees a whole file. */
                failures += Reg({"values", key}) != QEL_OK;
            }
            // A failed expectation in a child would not reach the parent, so the outcome travels
            // in the exit status. _exit also keeps the child from going on into TearDown, which
            // would delete the store under the other writers.
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> values = List(Ok({"values", key}));
    // 3 writers with 60 names each plus the shared "last" make 181. A smaller number would mean
    // that one writer overwrote the file with a state that lacked another's change.
    EXPECT_EQ(values.size(), static_cast<std::size_t>(kWriters * kEach + 1));
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kEach; ++i) {
            std::string n = std::to_string(w) + "_" + std::to_string(i);
            // The count alone could hide mixed-up data, so each value is compared with the number
            // its writer stored.
            EXPECT_EQ(Ok({"get", key, "w" + n}), n);
        }
    }
    std::vector<std::string> keys = List(Ok({"keys", key}));
    // Had the two spellings made separate keys, there would be up to 40.
    EXPECT_EQ(keys.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        // One value for each writer: the repeated sets replace the data under the same name, and
        // no writer's value is lost in the race to create the key.
        EXPECT_EQ(List(Ok({"values", key + "\\k" + std::to_string(i)})).size(),
                  static_cast<std::size_t>(kWriters));
    }
    /* No temporary files or directories are left. */
    for (const auto &e : fs::recursive_directory_iterator(KeyDir("shared"))) {
        std::string n = e.path().filename().string();
        EXPECT_TRUE(n[0] != '.' || n == ".values" || n == ".lock") << n;
    }
}

/* Sets environment variables for a scope and restores them after. */
class EnvGuard {
  public:
    // The constructor only records the present values; the test makes the changes itself. The
    // values are copied at once because the pointer from getenv need not survive a later setenv.
    explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
        for (const std::string &n : names_) {
            const char *v = std::getenv(n.c_str());
            saved_.push_back(v != nullptr ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    // A variable that was unset before is removed again instead of being set to an empty string,
    // which is a different state.
    ~EnvGuard() {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (saved_[i]) {
                setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
            } else {
                unsetenv(names_[i].c_str());
            }
        }
    }

  private:
    std::vector<std::string> names_;
    // Runs parallel to names_: the entry at an index belongs to the name at that index, and
    // nullopt means the variable was unset.
    std::vector<std::optional<std::string>> saved_;
};

TEST_F(RegistryTest, DefaultStoreLocations) {
    // QEL_REGISTRY_DIR is not listed because TearDown unsets it in any case. The guard is
    // destroyed at the end of the test body, before TearDown.
    EnvGuard guard({"HOME", "XDG_CONFIG_HOME"});
    // The interpreter was set up with this variable in place, so the test also relies on the
    // store's location being looked up when the command runs.
    unsetenv("QEL_REGISTRY_DIR");
    fs::path config = top / "config";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    EXPECT_EQ(Ok({"keys", kHkcu}), "");
    // Listing must not create anything; only the set that follows brings the directories into
    // being.
    EXPECT_FALSE(fs::exists(config));
    Ok({"set", kHkcu + "\\app", "v", "1"});
    // XDG_CONFIG_HOME takes precedence, so it has to go before the fallback to .config under HOME
    // can be seen.
    unsetenv("XDG_CONFIG_HOME");
    fs::path root = config / "qel" / "registry" / kHkcu;
    EXPECT_TRUE(fs::is_directory(root / "app"));
    // Masked to the permission bits, the mode must be exactly 0700, so neither group nor others
    // may reach the directories.
    EXPECT_EQ(fs::status(config / "qel").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(root / "app").permissions() & fs::perms::all, fs::perms::owner_all);
    setenv("HOME", (top / "home").c_str(), 1);
    fs::create_directory(top / "home");
    Ok({"set", kHkcu + "\\other"});
    EXPECT_TRUE(fs::is_directory(top / "home" / ".config" / "qel" / "registry" / kHkcu / "other"));
}

TEST_F(RegistryTest, ScriptsUseTheCommand) {
    // Four backslashes in the literal are two in the script, which the parser turns into the one
    // that separates key names. The value is read before it is deleted, so the final "set r"
    // returns what was stored.
    EXPECT_EQ(Eval("registry set HKEY_CURRENT_USER\\\\s v {a b} multi_sz\n"
                   "set r [registry get HKEY_CURRENT_USER\\\\s v]\n"
                   "registry delete HKEY_CURRENT_USER\\\\s v\n"
                   "set r"),
              QEL_OK)
        << Result();
    EXPECT_EQ(Result(), "a b");
    // Deleting its only value leaves the key in place: listing succeeds with an empty result
    // instead of failing to open the key.
    EXPECT_EQ(Eval("registry values HKEY_CURRENT_USER\\\\s"), QEL_OK) << Result();
    EXPECT_EQ(Result(), "");
}

}  // namespace
