/*
 * File names: path types, splitting and joining in the three conventions,
 * translation with tilde expansion, extensions, and glob.
 */

#include "testUtil.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "qelFileName.h"

namespace {

// Copies the elements into a vector before the array is freed, since the returned pointers must
// not be read after Qel_Free. The array must end in a null pointer, even when count is 0 as for
// "".
std::vector<std::string> Split(const char *name, int conv) {
    int count;
    char **elements;
    QelSplitPathConv(name, conv, &count, &elements);
    std::vector<std::string> out(elements, elements + count);
    EXPECT_EQ(elements[count], nullptr);
    Qel_Free(reinterpret_cast<char *>(elements));
    return out;
}

// The pointers in p borrow from parts, which is passed by value and so outlives the join. The name
// is copied out of ds before Qel_DStringFree releases it.
std::string Join(std::vector<std::string> parts, int conv) {
    std::vector<const char *> p;
    for (auto &s : parts) p.push_back(s.c_str());
    Qel_DString ds;
    Qel_DStringInit(&ds);
    QelJoinPathConv(static_cast<int>(p.size()), p.data(), conv, &ds);
    std::string out = Qel_DStringValue(&ds);
    Qel_DStringFree(&ds);
    return out;
}

using V = std::vector<std::string>;
constexpr int U = QEL_PLATFORM_UNIX, W = QEL_PLATFORM_WINDOWS, M = QEL_PLATFORM_MAC;

// The convention is an argument, so the Windows and Mac rules can be checked on any platform. The
// same leading slash differs between them: "/a" is absolute under U, "/x" only volume-relative
// under W.
TEST(FileName, PathTypes) {
    struct {
        const char *name;
        int conv, type;
    } cases[] = {
        {"/a", U, QEL_PATH_ABSOLUTE},       {"~", U, QEL_PATH_ABSOLUTE},
        {"a/b", U, QEL_PATH_RELATIVE},      {"c:x", W, QEL_PATH_VOLUME_RELATIVE},
        {"/x", W, QEL_PATH_VOLUME_RELATIVE}, {"c:/x", W, QEL_PATH_ABSOLUTE},
        {"//srv/share/x", W, QEL_PATH_ABSOLUTE}, {"~", W, QEL_PATH_ABSOLUTE},
        {"x", W, QEL_PATH_RELATIVE},        {":a", M, QEL_PATH_RELATIVE},
        {"vol:a", M, QEL_PATH_ABSOLUTE},    {"a", M, QEL_PATH_RELATIVE},
    };
    for (auto &c : cases) {
        EXPECT_EQ(QelGetPathTypeConv(c.name, c.conv), c.type) << c.name << " conv " << c.conv;
    }
    EXPECT_EQ(Qel_GetPathType("/usr"), QEL_PATH_ABSOLUTE);
}

TEST(FileName, SplitAndJoin) {
    EXPECT_EQ(Split("/a/b//c/", U), (V{"/", "a", "b", "c"}));
    // A later "~b" comes back as "./~b" because a bare tilde element counts as absolute: joining
    // "a" with "~x" below yields just "~x". The join drops the "./" again.
    EXPECT_EQ(Split("a/~b", U), (V{"a", "./~b"}));
    EXPECT_EQ(Split("~u/x", U), (V{"~u", "x"}));
    EXPECT_EQ(Split("", U), V{});
    EXPECT_EQ(Split("c:/a/~b", W), (V{"c:/", "a", "./~b"}));
    EXPECT_EQ(Split("c:a\\b", W), (V{"c:", "a", "b"}));
    // Server and share together form one root element, and its backslashes come back as slashes.
    EXPECT_EQ(Split("\\\\srv\\share\\x", W), (V{"//srv/share", "x"}));
    EXPECT_EQ(Split("a:b:c", M), (V{"a:", "b", "c"}));
    EXPECT_EQ(Split("a::b", M), (V{"a:", "::", "b"}));
    // Unix-style names are accepted under M too: ".." becomes "::" and "." becomes ":".
    EXPECT_EQ(Split("../x/.", M), (V{"::", "x", ":"}));

    EXPECT_EQ(Join({"c:/", "a", "./~b"}, W), "c:/a/~b");
    EXPECT_EQ(Join({"a", "/b"}, U), "/b");
    EXPECT_EQ(Join({"a", "~x"}, U), "~x");
    EXPECT_EQ(Join({"a/", "b"}, U), "a/b");
    EXPECT_EQ(Join({"a", "./~b", "c"}, U), "a/~b/c");
    EXPECT_EQ(Join({"a\\\\\\b", "c"}, W), "a/b/c");
    EXPECT_EQ(Join({"a", "b//", "c"}, U), "a/b/c");
    EXPECT_EQ(Join({"a", "c:/x"}, W), "c:/x");
    /* Split then join gives the name back. */
    for (const char *name : {"/usr/local/lib", "a/~b/c", "rel/x.y"}) {
        // Holds only for names without doubled or trailing slashes, which the split drops.
        EXPECT_EQ(Join(Split(name, U), U), name);
    }
}

// In the first name the 0x5C after 0x95 belongs to that character, so only the second backslash
// splits. A plain byte search for the separator would give three elements instead of two.
TEST(FileName, KanjiSecondBytesAreNotSeparators) {
    /* 0x95 0x5C: a Shift-JIS character whose second byte is the backslash. */
    EXPECT_EQ(Split("a\x95\\b\\c", W), (V{"a\x95\\b", "c"}));
    /* 0x95 0x2F is not a Shift-JIS character, so the slash separates. */
    EXPECT_EQ(Split("\x95/x", U), (V{"\x95", "x"}));
}

// Only a dot in the last component counts, and the last such dot wins. No dot gives null, while a
// trailing dot gives ".", so callers can tell the two apart.
TEST(FileName, Extensions) {
    EXPECT_EQ(QelGetExtensionConv("a.b/c", U), nullptr);
    EXPECT_STREQ(QelGetExtensionConv("x.tar.gz", U), ".gz");
    EXPECT_STREQ(QelGetExtensionConv("end.", U), ".");
    EXPECT_EQ(QelGetExtensionConv("plain", U), nullptr);
    EXPECT_EQ(QelGetExtensionConv("a.b\\c", W), nullptr);
    EXPECT_STREQ(QelGetExtensionConv("a.b/c", M), nullptr);
}

class TranslateTest : public InterpTest {};

TEST_F(TranslateTest, TildeExpansion) {
    const char *saved = std::getenv("HOME");
    // Copied because the pointer from getenv may not survive the setenv below.
    std::string savedHome = saved ? saved : "";
    setenv("HOME", "/home/tester", 1);
    Qel_DString ds;
    // ds is handed over without Qel_DStringInit, so this test relies on the call to set it up,
    // also when it returns null, since Qel_DStringFree follows each call.
    EXPECT_STREQ(Qel_TranslateFileName(interp, "~/a//b", &ds), "/home/tester/a/b");
    Qel_DStringFree(&ds);
    EXPECT_STREQ(Qel_TranslateFileName(interp, "plain//x/", &ds), "plain/x");
    Qel_DStringFree(&ds);
    EXPECT_EQ(Qel_TranslateFileName(interp, "~nosuchuser12/x", &ds), nullptr);
    EXPECT_EQ(Result(), "user \"nosuchuser12\" doesn't exist");
    Qel_DStringFree(&ds);
    unsetenv("HOME");
    EXPECT_EQ(Qel_TranslateFileName(interp, "~/x", &ds), nullptr);
    EXPECT_EQ(Result(), "couldn't find HOME environment variable to expand path");
    Qel_DStringFree(&ds);
    // If HOME was unset at the start, the unsetenv above has already restored that state.
    if (saved) setenv("HOME", savedHome.c_str(), 1);
}

class GlobTest : public InterpTest {
  protected:
    void SetUp() override {
        InterpTest::SetUp();
        // mkdtemp overwrites the X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/qelglobXXXXXX";
        dir = mkdtemp(tmpl);
        // The literals are split after \x5c because a following "1" would be read as another hex
        // digit.
        for (const char *f : {"readme.txt", "a1", "a2", "b1", ".hidden", "x.TXT", "sub/y.txt",
                              "\x95\x5c" "1.txt", "\x95\x5c" "\x95\x5c.txt"}) {
            std::string path = dir + "/" + f;
            if (std::strchr(f, '/')) {
                mkdir((dir + "/sub").c_str(), 0700);
            }
            std::ofstream(path) << "x";
        }
    }
    void TearDown() override {
        InterpTest::TearDown();
        std::string cmd = "rm -rf " + dir;
        (void)std::system(cmd.c_str());
    }
    // args is pasted into a script, so it may hold several words and is subject to the
    // interpreter's quoting. Results are sorted because directory order is unspecified; tests of
    // order must not use this helper.
    std::vector<std::string> Glob(const std::string &args) {
        EXPECT_EQ(Qel_Eval(interp, ("glob " + args).c_str()), QEL_OK) << Result();
        int count;
        Qel_Obj **elements;
        Qel_ListObjGetElements(interp, Qel_GetObjResult(interp), &count, &elements);
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) {
            std::string name = Text(elements[i]);
            // Every match must start with dir. The directory name has 18 characters, so substr(19)
            // also removes the slash and leaves "a1".
            out.push_back(name.substr(dir.size() + 1));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string dir;
};

TEST_F(GlobTest, PatternsAndAlternatives) {
    // "x.TXT" is left out because case matters, and "sub/y.txt" because "*" does not cross a
    // slash.
    EXPECT_EQ(Glob(dir + "/*.txt"), (V{"readme.txt", "\x95\x5c" "1.txt", "\x95\x5c" "\x95\x5c.txt"}));
    EXPECT_EQ(Glob(dir + "/.*"), (V{".", "..", ".hidden"}));
    EXPECT_EQ(Glob(dir + "/a?"), (V{"a1", "a2"}));
    /* Escaped brackets are taken literally: no file is named "[ab]1". */
    EXPECT_EQ(Glob("-nocomplain {" + dir + "/\\[ab\\]1}"), V{});
    EXPECT_EQ(Glob(dir + "/*/*.txt"), (V{"sub/y.txt"}));
    /* "?" takes one Japanese character. */
    EXPECT_EQ(Glob(dir + "/??.txt"), (V{"\x95\x5c" "1.txt", "\x95\x5c" "\x95\x5c.txt"}));
    /* Alternatives are globbed in order. */
    ASSERT_EQ(Qel_Eval(interp, ("glob " + dir + "/{b,a}1").c_str()), QEL_OK);
    // Reads the raw result, since Glob would sort a1 before b1 and hide the order.
    EXPECT_EQ(Result(), dir + "/b1 " + dir + "/a1");
    EXPECT_EQ(Glob(dir + "/{a{1,2},b1}"), (V{"a1", "a2", "b1"}));
    EXPECT_EQ(Glob(dir + "/readme.txt"), (V{"readme.txt"}));
}

TEST_F(GlobTest, Errors) {
    // The "x* y*" case looks in the working directory, so it needs no entry there starting with x
    // or y.
    struct {
        std::string args;
        std::string message;
    } cases[] = {
        {dir + "/nothing*", "no files matched glob pattern \"" + dir + "/nothing*\""},
        {"x* y*", "no files matched glob patterns \"x* y*\""},
        {dir + "/a}", "unmatched close-brace in file name"},
        {dir + "/{a", "unmatched open-brace in file name"},
        {"-bad x", "bad switch \"-bad\": must be -nocomplain or --"},
        {"~nosuchuser12/x", "user \"nosuchuser12\" doesn't exist"},
        {"~a*/x", "globbing characters not supported in user names"},
        {"-nocomplain", "wrong # args: should be \"glob ?switches? name ?name ...?\""},
    };
    for (auto &c : cases) {
        EXPECT_EQ(Qel_Eval(interp, ("glob " + c.args).c_str()), QEL_ERROR) << c.args;
        EXPECT_EQ(Result(), c.message);
    }
    // With -nocomplain neither the empty match nor the bad user pattern stops the command; the
    // last pattern still delivers its file.
    ASSERT_EQ(Qel_Eval(interp, ("glob -nocomplain " + dir + "/nothing* ~a*/x " + dir + "/a1").c_str()),
              QEL_OK);
    EXPECT_EQ(Result(), dir + "/a1");
}

}  // namespace
