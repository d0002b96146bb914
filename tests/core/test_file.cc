/*
 * The file operations of the platform and the file command on real
 * trees: copies of data, permission bits and links; trees of a thousand
 * files with links inside and outside them; unreadable entries (as an
 * unprivileged user, dropping root's rights in a child process when the
 * tests run as root); renames that must not replace; renames across file
 * systems; trees ten thousand levels deep walked on a small stack; the
 * current directory beyond PATH_MAX; the executable's name; and safe
 * interpreters without file, cd and pwd.
 */

#include "testUtil.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <utility>

#include "qelFile.h"

namespace fs = std::filesystem;

namespace {

/* A scratch directory below base, removed at the end with whatever it holds. */
class ScratchDir {
  public:
    // mkdtemp rewrites the X's in place, so the name is built in a writable, null-terminated
    // buffer and not in the string. On failure path_ stays empty, which ok() reports and the
    // destructor takes as nothing to remove.
    explicit ScratchDir(const char *base = "/tmp") {
        std::string templ = std::string(base) + "/qelfile.XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) {
            path_ = buf.data();
        }
    }
    // An object that never got its directory removes nothing. The second argument, 1, asks for the
    // contents to go as well.
    ~ScratchDir() {
        if (!path_.empty()) {
            /* Deep trees outgrow PATH_MAX: our own removal copes with them. */
            Qel_DString failed;
            Qel_DStringInit(&failed);
            if (QelpRemoveDirectory(path_.c_str(), 1, &failed) != 0) {
                // The overload with an error code reports a failed removal through ec, not by a
                // filesystem_error, which must not leave a destructor. The code is dropped:
                // cleanup does not decide a test.
                std::error_code ec;
                fs::remove_all(path_, ec);
            }
            Qel_DStringFree(&failed);
        }
    }
    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    // Plain concatenation, unlike the same operator of std::filesystem::path, which would let an
    // absolute name replace the base. The result is a temporary, so a c_str() taken from it is
    // good only until the end of the full expression.
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    // Empty means that no directory was made.
    std::string path_;
};

// Creates the file or truncates an existing one, and leaves it with exactly the given mode. Even
// 0444 or 0000 works for a new file, because the mode is not applied to the descriptor that
// creates it. A failed ASSERT returns from this helper only; the calling test goes on.
void WriteFile(const std::string &path, const std::string &data, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    // open() filters the mode through the umask and ignores it when the file already exists, so
    // the exact bits have to be set here.
    chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string, just like an empty file. Tests that care
// about the difference ask Exists() too or expect data that is not empty.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives the text stored in the link, without resolving it. A missing name or something other than
// a link gives an empty string.
std::string LinkText(const std::string &path) {
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
}

// Reports on a link itself, not on its target. The value holds the file type as well as the
// permission bits, so callers mask it with 07777 or use the S_IS macros; 0 means that lstat
// failed.
mode_t Mode(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// True for a dangling link too, since lstat does not follow it. This differs from the script
// command "file exists", which answers 0 for one.
bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

/* The completion code and result of a script. */
std::pair<int, std::string> RunScript(Qel_Interp *interp, const std::string &script) {
    // The script has to run before its result is read, hence the separate statement. The result is
    // copied into the pair, so a later script cannot change it.
    int code = Qel_Eval(interp, script.c_str());
    return {code, Qel_GetStringResult(interp)};
}

/* Everything below root, by relative name: "f:<data>", "l:<text>", "d". */
std::map<std::string, std::string> Snapshot(const std::string &root) {
    // The map sorts by name, so two trees compare equal whatever order their directories are read
    // in. Permission bits are not recorded; tests check those with Mode().
    std::map<std::string, std::string> out;
    // The iterator does not enter links to directories by default, so a link that leads out of the
    // tree counts as one entry.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // Names relative to the root let a tree be compared with its copy elsewhere.
        std::string rel = it->path().lexically_relative(root).string();
        // Links must be tested first: the other is_ queries follow them and would describe the
        // target.
        if (it->is_symlink()) {
            out[rel] = "l:" + LinkText(it->path().string());
        } else if (it->is_fifo()) {
            // A FIFO must not reach the ReadFile branch, where opening it would wait for a writer.
            out[rel] = "p";
        } else if (it->is_directory()) {
            out[rel] = "d";
        } else {
            out[rel] = "f:" + ReadFile(it->path().string());
        }
    }
    return out;
}

/* Runs fn on a thread with a small stack: proof that a walk does not recurse. */
void OnSmallStack(const std::function<void()> &fn, size_t stackSize = 256 * 1024) {
    // The callable is passed by address. That is sound because the thread is joined before this
    // function returns. With the default 256 KiB and a tree of 10,000 levels, a recursive walk
    // would have about 26 bytes of stack per level, so it could not finish.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackSize);
    pthread_t thread;
    auto call = [](void *arg) -> void * {
        (*static_cast<const std::function<void()> *>(arg))();
        return nullptr;
    };
    // pthread_create takes a plain void pointer, so const is cast away here; the thread's entry
    // function puts it back before the call.
    ASSERT_EQ(pthread_create(&thread, &attr, call, const_cast<std::function<void()> *>(&fn)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

/* A chain of `depth` directories named d below root, with a file at the bottom. */
void MakeDeepTree(const std::string &root, int depth, const std::string &bottomData) {
    // Each step works relative to an open directory, because the full path soon outgrows PATH_MAX:
    // every level adds the two bytes "/d", so 10,000 levels need 20,000 bytes.
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0) << "level " << i;
        // A link to the root directory sits beside "d" at levels 0, 1000, 2000 and so on, which
        // makes ten links for a depth of 10,000. A walk that followed one would leave the tree.
        if (i % 1000 == 0) {
            ASSERT_EQ(symlinkat("/", fd, "root-link"), 0);
        }
        int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(next, 0);
        // The parent is closed as soon as its child is open, so the depth is not bounded by the
        // limit on open descriptors.
        close(fd);
        fd = next;
    }
    int file = openat(fd, "bottom", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, bottomData.data(), bottomData.size()),
              static_cast<ssize_t>(bottomData.size()));
    close(file);
    close(fd);
}

/* Walks a chain made by MakeDeepTree: its depth and the bottom file's data. */
std::pair<int, std::string> MeasureDeepTree(const std::string &root) {
    // Goes down by descriptor for the same reason as MakeDeepTree. A depth of -1 means that the
    // root could not be opened, which keeps it apart from a root without a "d", whose depth is 0.
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return {-1, ""};
    }
    int depth = 0;
    for (;;) {
        // O_NOFOLLOW makes a "d" that has become a link end the count, so only real directories
        // are measured. The first level that cannot be opened ends the walk and is where "bottom"
        // is looked for.
        int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            break;
        }
        close(fd);
        fd = next;
        ++depth;
    }
    std::string data;
    int file = openat(fd, "bottom", O_RDONLY | O_CLOEXEC);
    if (file >= 0) {
        char buf[256];
        ssize_t n = read(file, buf, sizeof buf);
        // A failed read gives an empty string. At most 256 bytes are compared, so the bottom data
        // has to be shorter than the buffer.
        data.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
        close(file);
    }
    close(fd);
    return {depth, data};
}

// Adds a scratch directory to the interpreter fixture. GoogleTest builds a new fixture object for
// each test, so tests do not see each other's files, and the directory goes when the object is
// destroyed.
class FileTest : public InterpTest {
  protected:
    void SetUp() override {
        InterpTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so the tests may use dir
        // without asking ok() again.
        ASSERT_TRUE(dir.ok());
    }
    std::pair<int, std::string> Script(const std::string &script) { return RunScript(interp, script); }

    ScratchDir dir;
};

/* ------------------------------------------------------------------------
 * The platform layer.
 */

TEST_F(FileTest, CopyFileCopiesDataAndPermissionBits) {
    WriteFile(dir / "src", "payload", 0640);
    ASSERT_EQ(QelpCopyFile((dir / "src").c_str(), (dir / "dst").c_str()), 0);
    EXPECT_EQ(ReadFile(dir / "dst"), "payload");
    EXPECT_EQ(Mode(dir / "dst") & 07777, 0640u);

    /* Over an existing read-only file, which is replaced whole. */
    WriteFile(dir / "ro", "old old old", 0444);
    // Rewrites the source with other data and another mode, so the next checks tell a new copy
    // from the first one. The new data is shorter than the old target's, so leftover bytes would
    // show.
    WriteFile(dir / "src", "new", 0600);
    ASSERT_EQ(QelpCopyFile((dir / "src").c_str(), (dir / "ro").c_str()), 0);
    EXPECT_EQ(ReadFile(dir / "ro"), "new");
    // The mode has to come from the source: the target's former 0444 does not survive the
    // replacement.
    EXPECT_EQ(Mode(dir / "ro") & 07777, 0600u);

    /* A file larger than the copy buffer arrives intact. */
    std::string big(3 * 256 * 1024 + 17, '\0');
    // The pattern starts 0, 131, 11 and repeats every 251 bytes. As 251 is prime and does not
    // divide 256 KiB, a block that is swapped, repeated or shifted by a buffer's length changes
    // the data. The 17 extra bytes add a short last block.
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 131 % 251);
    }
    WriteFile(dir / "big", big);
    ASSERT_EQ(QelpCopyFile((dir / "big").c_str(), (dir / "big2").c_str()), 0);
    EXPECT_EQ(ReadFile(dir / "big2"), big);

    /* No temporary names are left behind. */
    int count = 0;
    for (const auto &e : fs::directory_iterator(dir.path())) {
        // rfind with position 0 looks only at the start of the name, so the check fails just for
        // names that begin with ".qel".
        EXPECT_NE(e.path().filename().string().rfind(".qel", 0), 0u) << e.path();
        ++count;
    }
    // The five are src, dst, ro, big and big2.
    EXPECT_EQ(count, 5);
}

TEST_F(FileTest, CopyFileCopiesLinksAndSpecialFilesAsThemselves) {
    WriteFile(dir / "target", "t");
    ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere/at/all", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0620), 0);
    // mkfifo is subject to the umask: under 022 the FIFO would get 0600. Setting the bits again
    // makes the later comparison with 0620 hold under any umask.
    ASSERT_EQ(chmod((dir / "fifo").c_str(), 0620), 0);

    // The link text is expected word for word: a relative link stays relative, and a dangling one
    // is copied without its target being looked up.
    ASSERT_EQ(QelpCopyFile((dir / "link").c_str(), (dir / "link2").c_str()), 0);
    EXPECT_EQ(LinkText(dir / "link2"), "target");
    ASSERT_EQ(QelpCopyFile((dir / "dangling").c_str(), (dir / "dangling2").c_str()), 0);
    EXPECT_EQ(LinkText(dir / "dangling2"), "nowhere/at/all");
    /* A FIFO is made anew, never read (which would wait for a writer). */
    ASSERT_EQ(QelpCopyFile((dir / "fifo").c_str(), (dir / "fifo2").c_str()), 0);
    EXPECT_TRUE(S_ISFIFO(Mode(dir / "fifo2")));
    EXPECT_EQ(Mode(dir / "fifo2") & 07777, 0620u);

    /* A link copied over a file replaces the file, not what a link points to. */
    WriteFile(dir / "plain", "p");
    ASSERT_EQ(QelpCopyFile((dir / "link").c_str(), (dir / "plain").c_str()), 0);
    EXPECT_EQ(LinkText(dir / "plain"), "target");
    EXPECT_EQ(ReadFile(dir / "target"), "t");
}

TEST_F(FileTest, PlatformErrors) {
    struct Case {
        const char *what;
        std::function<int()> call;
        int err;
    };
    ASSERT_EQ(QelpCreateDirectory((dir / "d").c_str()), 0);
    // This file keeps "d" from being empty, which the cases of the full directory and of the
    // renames and copies out of "d" depend on.
    WriteFile(dir / "d/x", "x");
    WriteFile(dir / "f", "f");
    // Each entry must fail with the return value 1 and the given errno. Removing a full directory
    // is expected as EEXIST, though rmdir(2) on Linux reports ENOTEMPTY. A rename into the
    // source's own tree is EINVAL even when the new parent is missing, so that check wins over
    // ENOENT.
    const Case cases[] = {
        {"copy a directory as a file", [&] { return QelpCopyFile((dir / "d").c_str(), (dir / "e").c_str()); }, EISDIR},
        {"copy onto a directory", [&] { return QelpCopyFile((dir / "f").c_str(), (dir / "d").c_str()); }, EISDIR},
        {"copy a missing file", [&] { return QelpCopyFile((dir / "none").c_str(), (dir / "e").c_str()); }, ENOENT},
        {"delete an empty name", [&] { return QelpDeleteFile(""); }, ENOENT},
        {"delete a directory", [&] { return QelpDeleteFile((dir / "d").c_str()); }, EISDIR},
        {"create an existing directory", [&] { return QelpCreateDirectory((dir / "d").c_str()); }, EEXIST},
        {"remove a full directory", [&] { return QelpRemoveDirectory((dir / "d").c_str(), 0, nullptr); }, EEXIST},
        {"remove a file as a directory", [&] { return QelpRemoveDirectory((dir / "f").c_str(), 1, nullptr); }, ENOTDIR},
        {"remove an empty name", [&] { return QelpRemoveDirectory("", 1, nullptr); }, ENOENT},
        {"remove with \"..\" last", [&] { return QelpRemoveDirectory((dir / "d/..").c_str(), 1, nullptr); }, EINVAL},
        {"rename a directory into itself", [&] { return QelpRenameFile((dir / "d").c_str(), (dir / "d/in").c_str()); }, EINVAL},
        {"rename below its missing parent", [&] { return QelpRenameFile((dir / "d").c_str(), (dir / "d/no/in").c_str()); }, EINVAL},
        {"rename without replacing", [&] { return QelpRenameFileEx((dir / "d/x").c_str(), (dir / "f").c_str(), false); }, EEXIST},
        {"copy without replacing", [&] { return QelpCopyFileEx((dir / "d/x").c_str(), (dir / "f").c_str(), false); }, EEXIST},
        {"copy a tree into itself", [&] { return QelpCopyDirectory((dir / "d").c_str(), (dir / "d/copy").c_str(), nullptr); }, EINVAL},
    };
    for (const Case &c : cases) {
        // Cleared before each call, so a value left by the case before cannot pass for the
        // expected one.
        errno = 0;
        EXPECT_EQ(c.call(), 1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
    }
    /* Nothing above was changed by the failures. */
    EXPECT_EQ(ReadFile(dir / "f"), "f");
    EXPECT_EQ(ReadFile(dir / "d/x"), "x");
    // Copying a tree into itself has to be refused before the target is made.
    EXPECT_FALSE(Exists(dir / "d/copy"));

    Qel_DString failed;
    Qel_DStringInit(&failed);
    // Without recursion the name reported in the string is that of the directory itself, not of
    // the entry that keeps it from being removed.
    EXPECT_EQ(QelpRemoveDirectory((dir / "d").c_str(), 0, &failed), 1);
    EXPECT_EQ(std::string(Qel_DStringValue(&failed)), dir / "d");
    Qel_DStringFree(&failed);

    Qel_Obj *list = nullptr;
    ASSERT_EQ(QelpListVolumes(interp), QEL_OK);
    list = Qel_GetObjResult(interp);
    EXPECT_EQ(Text(list), "/");
}

/* ------------------------------------------------------------------------
 * Links through the commands.
 */

TEST_F(FileTest, CommandsTreatLinksAsLinks) {
    // Holds the targets of the links in a tree of its own, so any operation that follows a link
    // shows up as damage here.
    ScratchDir outside;
    ASSERT_TRUE(outside.ok());
    WriteFile(outside / "keep", "precious");
    ASSERT_EQ(mkdir((outside / "tree").c_str(), 0755), 0);
    WriteFile(outside / "tree/inner", "inner");
    ASSERT_EQ(symlink((outside / "tree").c_str(), (dir / "dirlink").c_str()), 0);
    ASSERT_EQ(symlink((outside / "keep").c_str(), (dir / "filelink").c_str()), 0);
    ASSERT_EQ(symlink("missing", (dir / "dangling").c_str()), 0);
    // Lets the scripts use bare names. The current directory belongs to the whole process, so the
    // test leaves it again at the end, before the scratch directory is removed.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);

    EXPECT_EQ(Script("file type dirlink").second, "link");
    EXPECT_EQ(Script("file lstat dangling s; set s(type)").second, "link");
    // The three queries differ in what they follow: lstat describes the link itself, stat
    // describes the target, and "file exists" asks for the target, so a dangling link does not
    // exist.
    EXPECT_EQ(Script("file stat dirlink s; set s(type)").second, "directory");
    EXPECT_EQ(Script("file readlink dangling").second, "missing");
    EXPECT_EQ(Script("file isdirectory dirlink").second, "1");
    EXPECT_EQ(Script("file exists dangling").second, "0");

    /* Copying and renaming take the link, not what it points to. */
    EXPECT_EQ(Script("file copy dirlink copied").first, QEL_OK);
    EXPECT_EQ(LinkText(dir / "copied"), outside / "tree");
    EXPECT_EQ(Script("file rename dangling moved").first, QEL_OK);
    EXPECT_EQ(LinkText(dir / "moved"), "missing");
    /* A link in the way is replaced with -force, its target untouched. */
    WriteFile(dir / "plain", "plain");
    EXPECT_EQ(Script("file copy -force plain filelink").first, QEL_OK);
    EXPECT_EQ(ReadFile(dir / "filelink"), "plain");
    // The check before this one would also pass if the data had been written through the link;
    // only the unchanged target proves that the link itself was replaced.
    EXPECT_EQ(ReadFile(outside / "keep"), "precious");

    /* Deleting a link to a directory deletes the link: even with -force. */
    EXPECT_EQ(Script("file delete -force dirlink copied moved").first, QEL_OK);
    EXPECT_FALSE(Exists(dir / "dirlink"));
    EXPECT_FALSE(Exists(dir / "moved"));
    EXPECT_EQ(ReadFile(outside / "tree/inner"), "inner");
    ASSERT_EQ(chdir("/"), 0);
}

/* ------------------------------------------------------------------------
 * A thousand files.
 */

TEST_F(FileTest, CopyAndDeleteTreeOfThousandFilesWithLinks) {
    ScratchDir outside;
    ASSERT_TRUE(outside.ok());
    WriteFile(outside / "target", "outside data");
    ASSERT_EQ(mkdir((outside / "dir").c_str(), 0755), 0);
    WriteFile(outside / "dir/file", "in outside dir");

    const std::string tree = dir / "tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    for (int d = 0; d < 10; ++d) {
        std::string sub = tree + "/sub" + std::to_string(d);
        // Odd directories get 0750 and even ones 0755, so a copy that gave every directory one
        // mode would be caught. Files vary too: each third one, starting with file0, is 0600.
        ASSERT_EQ(mkdir(sub.c_str(), d % 2 ? 0750 : 0755), 0);
        for (int f = 0; f < 100; ++f) {
            WriteFile(sub + "/file" + std::to_string(f), "data " + std::to_string(d * 100 + f),
                      f % 3 ? 0644 : 0600);
        }
    }
    ASSERT_EQ(symlink("sub0/file1", (tree + "/inside-link").c_str()), 0);
    ASSERT_EQ(symlink((outside / "target").c_str(), (tree + "/sub1/outside-file").c_str()), 0);
    ASSERT_EQ(symlink((outside / "dir").c_str(), (tree + "/sub2/outside-dir").c_str()), 0);
    ASSERT_EQ(symlink("../../nowhere", (tree + "/sub3/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((tree + "/sub4/fifo").c_str(), 0600), 0);
    const auto before = Snapshot(tree);
    // Ten directories, a thousand files, four links and one FIFO. The root itself is not an entry.
    ASSERT_EQ(before.size(), 10u + 1000u + 5u);

    std::string script = "file copy " + tree + " " + (dir / "copy");
    ASSERT_EQ(Script(script), std::make_pair(QEL_OK, std::string()));
    EXPECT_EQ(Snapshot(dir / "copy"), before);
    // Snapshot() holds no modes, so two are sampled: sub1 is odd and therefore 0750, and file0 has
    // an index divisible by three and therefore 0600.
    EXPECT_EQ(Mode(dir / "copy/sub1") & 07777, 0750u);
    EXPECT_EQ(Mode(dir / "copy/sub5/file0") & 07777, 0600u);
    EXPECT_TRUE(S_ISLNK(Mode(dir / "copy/sub2/outside-dir")));
    EXPECT_TRUE(S_ISFIFO(Mode(dir / "copy/sub4/fifo")));

    /* Into an existing directory, under the source's own name. */
    ASSERT_EQ(mkdir((dir / "into").c_str(), 0755), 0);
    ASSERT_EQ(Script("file copy " + tree + " " + (dir / "into")).first, QEL_OK);
    EXPECT_EQ(Snapshot(dir / "into/tree"), before);

    ASSERT_EQ(Script("file delete " + tree).second,
              "error deleting \"" + tree + "\": directory not empty");
    // The refusal must come before anything is removed, so the whole tree is compared and not just
    // its root.
    EXPECT_EQ(Snapshot(tree), before);

    ASSERT_EQ(Script("file delete -force " + tree + " " + (dir / "copy") + " " + (dir / "into")),
              std::make_pair(QEL_OK, std::string()));
    EXPECT_FALSE(Exists(tree));
    EXPECT_FALSE(Exists(dir / "copy"));
    EXPECT_FALSE(Exists(dir / "into"));
    /* The links' targets outside the trees are untouched. */
    EXPECT_EQ(ReadFile(outside / "target"), "outside data");
    EXPECT_EQ(ReadFile(outside / "dir/file"), "in outside dir");
}

/* ------------------------------------------------------------------------
 * Renames that must not replace.
 */

TEST_F(FileTest, RenameOntoExistingFileWithoutForceKeepsBoth) {
    WriteFile(dir / "a", "first");
    WriteFile(dir / "b", "second");
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    WriteFile(dir / "d/inside", "in d");
    const struct {
        std::string script;
        std::string message;
    } cases[] = {
        {"file rename " + (dir / "a") + " " + (dir / "b"),
         "error renaming \"" + (dir / "a") + "\" to \"" + (dir / "b") + "\": file already exists"},
        {"file rename -- " + (dir / "d") + " " + (dir / "b"),
         "error renaming \"" + (dir / "d") + "\" to \"" + (dir / "b") + "\": file already exists"},
        {"file copy " + (dir / "a") + " " + (dir / "b"),
         "error copying \"" + (dir / "a") + "\" to \"" + (dir / "b") + "\": file already exists"},
    };
    for (const auto &c : cases) {
        // A directory renamed onto a file gives the same "file already exists" as a file would,
        // not an error about the types. The second script also passes "--", which ends the
        // options.
        EXPECT_EQ(Script(c.script), std::make_pair(QEL_ERROR, c.message)) << c.script;
        EXPECT_EQ(GlobalVar("errorCode"), "POSIX EEXIST {file already exists}");
    }
    EXPECT_EQ(ReadFile(dir / "a"), "first");
    EXPECT_EQ(ReadFile(dir / "b"), "second");
    EXPECT_EQ(ReadFile(dir / "d/inside"), "in d");

    /* With -force the rename replaces, atomically. */
    ASSERT_EQ(Script("file rename -force " + (dir / "a") + " " + (dir / "b")).first, QEL_OK);
    EXPECT_FALSE(Exists(dir / "a"));
    EXPECT_EQ(ReadFile(dir / "b"), "first");
}

/* ------------------------------------------------------------------------
 * Across file systems.
 */

TEST_F(FileTest, RenameAcrossFileSystemsCopiesThenDeletes) {
    // With equal device numbers a plain rename would succeed and the path of copying and deleting
    // would not be taken, so the test is skipped and does not pass without proving anything.
    struct stat a, b;
    if (stat("/dev/shm", &b) != 0 || stat(dir.path().c_str(), &a) != 0 || a.st_dev == b.st_dev) {
        GTEST_SKIP() << "/dev/shm and /tmp are one file system here: no cross-device rename";
    }
    ScratchDir other("/dev/shm");
    ASSERT_TRUE(other.ok());

    /* Proof that rename(2) itself refuses. */
    WriteFile(dir / "probe", "p");
    ASSERT_NE(rename((dir / "probe").c_str(), (other / "probe").c_str()), 0);
    ASSERT_EQ(errno, EXDEV);

    WriteFile(dir / "file", "moving file", 0640);
    ASSERT_EQ(Script("file rename " + (dir / "file") + " " + (other / "file")).first, QEL_OK);
    EXPECT_FALSE(Exists(dir / "file"));
    EXPECT_EQ(ReadFile(other / "file"), "moving file");
    EXPECT_EQ(Mode(other / "file") & 07777, 0640u);

    /* A tree, with a link and a read-only directory inside. */
    const std::string tree = dir / "tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0755), 0);
    for (int i = 0; i < 50; ++i) {
        WriteFile(tree + "/sub/f" + std::to_string(i), std::to_string(i));
    }
    ASSERT_EQ(symlink("sub/f1", (tree + "/link").c_str()), 0);
    ASSERT_EQ(mkdir((tree + "/ro").c_str(), 0755), 0);
    WriteFile(tree + "/ro/x", "x");
    // Closed only after x is in place, because an ordinary user cannot create a file in a
    // directory with mode 0555.
    ASSERT_EQ(chmod((tree + "/ro").c_str(), 0555), 0);
    const auto before = Snapshot(tree);
    ASSERT_EQ(Script("file rename " + tree + " " + (other / "tree")).first, QEL_OK);
    EXPECT_FALSE(Exists(tree));
    EXPECT_EQ(Snapshot(other / "tree"), before);
    EXPECT_EQ(Mode(other / "tree/ro") & 07777, 0555u);

    /* Onto an existing file: refused without -force, replaced with it. */
    WriteFile(dir / "again", "new");
    WriteFile(other / "again", "old");
    EXPECT_EQ(Script("file rename " + (dir / "again") + " " + (other / "again")).second,
              "error renaming \"" + (dir / "again") + "\" to \"" + (other / "again") +
                  "\": file already exists");
    // A refused move must leave both sides alone: the source is not deleted, and the target keeps
    // its old data.
    EXPECT_EQ(ReadFile(dir / "again"), "new");
    EXPECT_EQ(ReadFile(other / "again"), "old");
    ASSERT_EQ(Script("file rename -force " + (dir / "again") + " " + (other / "again")).first,
              QEL_OK);
    EXPECT_FALSE(Exists(dir / "again"));
    EXPECT_EQ(ReadFile(other / "again"), "new");
    // The moved directory kept its 0555. Opening it up lets an ordinary user's cleanup remove the
    // file inside.
    chmod((other / "tree/ro").c_str(), 0755);
}

/* ------------------------------------------------------------------------
 * Deep trees.
 */

TEST_F(FileTest, TreesTenThousandLevelsDeepOnASmallStack) {
    constexpr int kDepth = 10000;
    const std::string deep = dir / "deep";
    MakeDeepTree(deep, kDepth, "at the bottom");
    // Checks the helper's own tree first, so that a later mismatch points to the copy and not to
    // the setup.
    ASSERT_EQ(MeasureDeepTree(deep), std::make_pair(kDepth, std::string("at the bottom")));

    // Both start at a value that is not success, so a thread that did not run cannot look like a
    // good result. The checks come after the join, on the test's own thread.
    int copied = -1;
    int removed = -1;
    OnSmallStack([&] {
        copied = QelpCopyDirectory(deep.c_str(), (dir / "copy").c_str(), nullptr);
        // The source is removed before the copy is measured, so the copy must stand on its own.
        // Both walks also meet the ten links to the root directory and must not go through them.
        removed = QelpRemoveDirectory(deep.c_str(), 1, nullptr);
    });
    ASSERT_EQ(copied, 0);
    ASSERT_EQ(removed, 0);
    EXPECT_FALSE(Exists(deep));
    EXPECT_EQ(MeasureDeepTree(dir / "copy"), std::make_pair(kDepth, std::string("at the bottom")));

    /* And through the command, whose failure would name a path of 20,000 bytes. */
    EXPECT_EQ(Script("file delete -force " + (dir / "copy")), std::make_pair(QEL_OK, std::string()));
    EXPECT_FALSE(Exists(dir / "copy"));
}

TEST_F(FileTest, CurrentDirectoryBeyondPathMax) {
    // The old directory is kept as a descriptor, so the way back does not depend on any path.
    int saved = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(saved, 0);
    // Thirty levels of 201 bytes each, slash included, add 6030 bytes to the path, well over the
    // 4096 of PATH_MAX on Linux, while each single name stays below the limit of 255.
    const std::string element(200, 'n');
    std::string expected = dir.path();
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(mkdirat(fd, element.c_str(), 0755), 0);
        int next = openat(fd, element.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(next, 0);
        close(fd);
        fd = next;
        expected += "/" + element;
    }
    ASSERT_GT(expected.size(), static_cast<size_t>(PATH_MAX));
    // Only a descriptor can lead here: chdir with the full path would fail with ENAMETOOLONG.
    ASSERT_EQ(fchdir(fd), 0);
    close(fd);
    const char *cwd = QelGetCwd(interp);
    // A null result is turned into text first, since a std::string must not be built from a null
    // pointer.
    EXPECT_EQ(cwd != nullptr ? std::string(cwd) : std::string("<null>"), expected);
    EXPECT_EQ(Script("pwd"), std::make_pair(QEL_OK, expected));
    // One level up, the path is shorter by the 200 bytes of the name and one slash.
    EXPECT_EQ(Script("cd ..; string length [pwd]").second,
              std::to_string(expected.size() - element.size() - 1));

    /* A directory removed while it is the current one. */
    ASSERT_EQ(mkdir((dir / "gone").c_str(), 0755), 0);
    ASSERT_EQ(chdir((dir / "gone").c_str()), 0);
    ASSERT_EQ(rmdir((dir / "gone").c_str()), 0);
    EXPECT_EQ(Script("pwd"), std::make_pair(QEL_ERROR, std::string("error getting working directory name: no such file or directory")));
    // Without an interpreter there is nowhere to leave a message, so the failure shows only as the
    // null result.
    EXPECT_EQ(QelGetCwd(nullptr), nullptr);

    ASSERT_EQ(fchdir(saved), 0);
    close(saved);
}

/* ------------------------------------------------------------------------
 * Unreadable entries.
 */

/*
 * Runs body in a child process as an unprivileged user (the tests run as
 * root on CI, and root reads everything); the child's failures come back
 * as the lines it prints.  Returns false when no unprivileged user can be
 * had.
 */
bool RunUnprivileged(const std::string &home, const std::function<std::string()> &body,
                     std::string *failures) {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (uid == 0) {
        struct passwd *pw = getpwnam("nobody");
        if (pw == nullptr) {
            return false;
        }
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        // The scratch directory belongs to root at this point; the child has to own it to create
        // entries and change modes in it.
        if (chown(home.c_str(), uid, gid) != 0) {
            return false;
        }
    }
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    // The rights are dropped in a child because a process that gives up all its root ids cannot
    // take them back, and the remaining tests need the parent as it was.
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        // The order matters: once the user id is gone, the process may no longer change its
        // groups. Setting the real, effective and saved ids together leaves none to return to.
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
                               setresuid(uid, uid, uid) != 0)) {
            out = "SKIP";
        } else {
            out = body();
        }
        ssize_t ignored = write(fds[1], out.data(), out.size());
        (void)ignored;
        // Leaves without running destructors, exit handlers or flushing stdio buffers inherited
        // from the parent. A normal return would go on through the parent's test and remove its
        // scratch directory from the child.
        _exit(0);
    }
    // The parent's copy of the write end must be closed, or the loop below would wait forever for
    // the end of the data.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    // Reads to the end before waiting for the child. The other way round, a report larger than the
    // pipe's buffer would block the child in write and the parent in waitpid.
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    if (out == "SKIP") {
        return false;
    }
    // A crash in the body leaves an empty report, which would otherwise read as success.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        out += "child ended abnormally\n";
    }
    *failures = out;
    return true;
}

TEST(FileUnreadable, CopyRenameAndDeleteStopAtUnreadableEntries) {
    ScratchDir scratch;
    ASSERT_TRUE(scratch.ok());
    // mkdtemp makes the directory with mode 0700; the wider mode lets other users enter and read
    // it.
    ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
    std::string shm;
    {
        struct stat a, b;
        // The rename across file systems is tried only where /dev/shm is another device and can be
        // written; otherwise shm stays empty and that part is left out.
        if (stat("/dev/shm", &b) == 0 && stat("/tmp", &a) == 0 && a.st_dev != b.st_dev &&
            access("/dev/shm", W_OK) == 0) {
            shm = "/dev/shm";
        }
    }
    const std::string d = scratch.path();
    // Runs in the child, where a failed EXPECT would be lost to the parent's test result. Failures
    // are therefore gathered as lines of text and returned, and an empty string means success.
    auto body = [&]() -> std::string {
        std::ostringstream fail;
        auto check = [&](bool ok, const std::string &what) {
            if (!ok) {
                fail << what << "\n";
            }
        };
        check(geteuid() != 0, "running unprivileged");
        Qel_Interp *interp = Qel_CreateInterp();
        auto run = [&](const std::string &s) { return RunScript(interp, s); };

        /* A tree with an unreadable file, an unreadable non-empty directory
         * and an unreadable empty one. */
        const std::string tree = d + "/tree";
        mkdir(tree.c_str(), 0755);
        mkdir((tree + "/sub").c_str(), 0755);
        WriteFile(tree + "/sub/ok", "ok");
        WriteFile(tree + "/sub/secret", "secret", 0000);
        check(run("file readable " + tree + "/sub/secret").second == "0", "readable of 000");
        check(run("file writable " + tree + "/sub/secret").second == "0", "writable of 000");
        // The expected message names three paths: the two operands and the entry inside the tree
        // that stopped the copy.
        auto r = run("file copy " + tree + " " + d + "/copy");
        check(r == std::make_pair(QEL_ERROR, "error copying \"" + tree + "\" to \"" + d +
                                                 "/copy\": \"" + tree +
                                                 "/sub/secret\": permission denied"),
              "copy of an unreadable file: " + r.second);
        check(ReadFile(tree + "/sub/ok") == "ok", "copy source intact");

        /* The same as a rename across file systems: nothing moves, no partial copy stays. */
        if (!shm.empty()) {
            // The process id keeps runs at the same time from using one target name.
            std::string target = shm + "/qelfile-unreadable-" + std::to_string(getpid());
            r = run("file rename " + tree + " " + target);
            check(r.first == QEL_ERROR &&
                      r.second.find("\"" + tree + "/sub/secret\": permission denied") !=
                          std::string::npos,
                  "rename across with an unreadable file: " + r.second);
            // The copy has already begun when it meets the unreadable file, so what was made so
            // far has to be removed again.
            check(!Exists(target), "no partial copy after a failed rename");
            check(ReadFile(tree + "/sub/ok") == "ok", "rename source intact");
        }

        /* A read-only target in a writable directory is replaced with -force... */
        WriteFile(d + "/ro", "old", 0444);
        WriteFile(d + "/new", "new");
        r = run("file copy -force " + d + "/new " + d + "/ro");
        check(r.first == QEL_OK && ReadFile(d + "/ro") == "new", "copy over read-only: " + r.second);
        /* ...but not in a directory that cannot be written, where it stays as it was. */
        mkdir((d + "/locked").c_str(), 0755);
        WriteFile(d + "/locked/keep", "kept");
        // With 0555 the directory can be listed and entered, but no name in it can be added or
        // removed.
        chmod((d + "/locked").c_str(), 0555);
        // "keep" is itself writable by its owner, so writing into it in place would succeed. The
        // expected refusal shows that a copy replaces the target through its directory.
        r = run("file copy -force " + d + "/new " + d + "/locked/keep");
        check(r == std::make_pair(QEL_ERROR, "error copying \"" + d + "/new\" to \"" + d +
                                                 "/locked/keep\": permission denied"),
              "copy into a read-only directory: " + r.second);
        check(ReadFile(d + "/locked/keep") == "kept", "target in read-only directory intact");
        r = run("file delete -force " + d + "/locked");
        check(r == std::make_pair(QEL_ERROR, "error deleting \"" + d +
                                                 "/locked/keep\": permission denied"),
              "delete in a read-only directory: " + r.second);
        check(ReadFile(d + "/locked/keep") == "kept", "kept after failed delete");
        chmod((d + "/locked").c_str(), 0755);

        /* Deletion: an unreadable empty directory goes, an unreadable full one stops it. */
        mkdir((tree + "/empty").c_str(), 0000);
        mkdir((tree + "/closed").c_str(), 0755);
        WriteFile(tree + "/closed/inside", "inside");
        // Closed after its file is written, since nothing can be created in a directory with mode
        // 0000. The empty one can be made with 0000 at once: removing it needs rights on its
        // parent, not on itself.
        chmod((tree + "/closed").c_str(), 0000);
        r = run("file delete -force " + tree);
        check(r == std::make_pair(QEL_ERROR, "error deleting \"" + tree +
                                                 "/closed\": permission denied"),
              "delete of an unreadable directory: " + r.second);
        check(run("set errorCode").second == "POSIX EACCES {permission denied}", "error code");
        chmod((tree + "/closed").c_str(), 0755);
        check(ReadFile(tree + "/closed/inside") == "inside", "unreadable directory's content kept");
        // sub/secret still has mode 0000 here. Deleting a file needs write access to its
        // directory, not to the file, so the tree can go once "closed" is open.
        r = run("file delete -force " + tree);
        check(r.first == QEL_OK && !Exists(tree), "delete after opening up: " + r.second);
        Qel_DeleteInterp(interp);
        return fail.str();
    };
    std::string failures;
    if (!RunUnprivileged(d, body, &failures)) {
        GTEST_SKIP() << "no unprivileged user to run as: as root every entry is readable";
    }
    // Comparing with the empty string makes the child's lines appear in the failure message.
    EXPECT_EQ(failures, "");
}

/* ------------------------------------------------------------------------
 * The executable and safe interpreters.
 */

TEST(FileExecutable, FoundFromTheSystem) {
    // The argument names no real program on purpose: the right answer can then only come from the
    // system, which /proc/self/exe confirms.
    Qel_FindExecutable("not-the-name");
    const char *name = Qel_GetNameOfExecutable();
    ASSERT_NE(name, nullptr);
    char *real = realpath("/proc/self/exe", nullptr);
    ASSERT_NE(real, nullptr);
    EXPECT_STREQ(name, real);
    // realpath allocated the buffer with malloc because it was given a null one, so it goes back
    // through free.
    std::free(real);
}

TEST_F(FileTest, SafeInterpretersHaveNoFileCdOrPwd) {
    ASSERT_EQ(QelHideUnsafeCommands(interp), QEL_OK);
    for (const char *script : {"file exists /", "cd /", "pwd"}) {
        // Cuts the command name from the script: "file exists /" gives "file". "pwd" has no space,
        // so find returns npos and substr keeps the whole string.
        std::string name = std::string(script).substr(0, std::string(script).find(' '));
        EXPECT_EQ(Script(script),
                  std::make_pair(QEL_ERROR, "invalid command name \"" + name + "\""));
    }
}

}  // namespace
