/*
 * test_package_index.cc --
 *
 *	End-to-end tests of finding packages through pkgIndex.qel files: the
 *	script library's package unknown handler (library/package.qel) finds
 *	the registry extension through the index that the build puts beside
 *	it, and pkg_mkIndex writes an index that a fresh interpreter then
 *	uses.  The library's procedures are written with the list, control
 *	and file commands; the tests wait (skipped) until every one of those
 *	exists.
 */

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qel.h"

namespace {

// Names probed in a fresh interpreter before package.qel is sourced. One missing name skips the
// test, so a command that the library script starts to use belongs in this list.
const char *const kNeeded[] = {"foreach", "if",      "catch",  "file",    "glob", "info",
                               "lappend", "lsearch", "llength", "lindex", "linsert", "expr",
                               "for",     "incr",    "list",   "lsort"};

class PackageIndexTest : public ::testing::Test {
  protected:
    // The probe runs before package.qel is sourced, so an absent command gives a skip instead of a
    // failure. The process id in the directory name keeps test processes that run at the same time
    // apart, and the remove_all clears what an earlier process with the same id left.
    void SetUp() override {
        interp = Qel_CreateInterp();
        for (const char *name : kNeeded) {
            if (Qel_FindCommand(interp, name, nullptr, QEL_GLOBAL_SCOPE) == nullptr) {
                GTEST_SKIP() << "the script library needs the command " << name;
            }
        }
        ASSERT_EQ(Eval(interp, std::string("source ") + QEL_SOURCE_LIBRARY_DIR "/package.qel"),
                  QEL_OK)
            << Qel_GetStringResult(interp);
        dir = std::filesystem::temp_directory_path() /
              ("qelpkgindex." + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "sub");
    }
    void TearDown() override {
        if (interp != nullptr) {
            Qel_DeleteInterp(interp);
        }
        std::filesystem::remove_all(dir);
    }
    static int Eval(Qel_Interp *in, const std::string &script) {
        return Qel_Eval(in, script.c_str());
    }
    std::string Result() const { return Qel_GetStringResult(interp); }

    Qel_Interp *interp = nullptr;
    std::filesystem::path dir;
};

TEST_F(PackageIndexTest, RequireFindsTheRegistryThroughItsIndex) {
    // This replaces auto_path instead of extending it, so the search starts from the build's
    // library directory alone.
    ASSERT_EQ(Eval(interp, std::string("set auto_path [list ") + QEL_BUILD_LIBRARY_DIR + "]"),
              QEL_OK);
    ASSERT_EQ(Eval(interp, "package require registry"), QEL_OK) << Result();
    EXPECT_EQ(Result(), "1.0");
    EXPECT_NE(Qel_FindCommand(interp, "registry", nullptr, QEL_GLOBAL_SCOPE), nullptr);
    // A name that no index offers must end in the plain error of the package command, after the
    // unknown handler had its chance.
    ASSERT_EQ(Eval(interp, "package require nosuchpackage"), QEL_ERROR);
    EXPECT_EQ(Result(), "can't find package nosuchpackage");
}

TEST_F(PackageIndexTest, MkIndexWritesAnIndexThatAFreshInterpreterUses) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // script before pkg_mkIndex reads it.
    std::ofstream(dir / "pk.qel") << "package provide pk 2.1\nproc pkhello {} {return hi}\n";
    std::ofstream(dir / "sub" / "deep.qel") << "package provide deep 0.3\n";
    ASSERT_EQ(Eval(interp, "pkg_mkIndex " + dir.string() + " *.qel"), QEL_OK) << Result();
    ASSERT_EQ(Eval(interp, "pkg_mkIndex " + (dir / "sub").string() + " *.qel"), QEL_OK)
        << Result();
    ASSERT_TRUE(std::filesystem::exists(dir / "pkgIndex.qel"));
    ASSERT_EQ(Eval(interp, "pkg_mkIndex " + dir.string()), QEL_ERROR);
    EXPECT_EQ(Result(), "wrong # args: should be \"pkg_mkIndex dir pattern ?pattern ...?\"");

    // This interpreter has run neither pk.qel nor pkg_mkIndex, so it can learn of pk only through
    // the index written above.
    Qel_Interp *fresh = Qel_CreateInterp();
    ASSERT_EQ(Eval(fresh, std::string("source ") + QEL_SOURCE_LIBRARY_DIR "/package.qel"), QEL_OK);
    ASSERT_EQ(Eval(fresh, "set auto_path [list " + dir.string() + "]"), QEL_OK);
    // The request for 2 is met by 2.1, and the result is the version found, not the one asked for.
    EXPECT_EQ(Eval(fresh, "package require pk 2"), QEL_OK) << Qel_GetStringResult(fresh);
    EXPECT_STREQ(Qel_GetStringResult(fresh), "2.1");
    EXPECT_EQ(Eval(fresh, "pkhello"), QEL_OK);
    EXPECT_STREQ(Qel_GetStringResult(fresh), "hi");
    // auto_path names only the parent directory, so finding deep shows that an index one level
    // further down is used too.
    EXPECT_EQ(Eval(fresh, "package require deep"), QEL_OK) << Qel_GetStringResult(fresh);
    EXPECT_STREQ(Qel_GetStringResult(fresh), "0.3");
    Qel_DeleteInterp(fresh);
}

}  // namespace
