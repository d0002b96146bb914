/*
 * qelUnixFile.cc --
 *
 *	The file operations of the platform on Linux: stat and access, rename,
 *	copying files and directory trees, deleting files and trees, creating
 *	directories, the owner, group and permission attributes of file
 *	attributes, the list of volumes, the current directory and the
 *	executable's own name.
 *
 *	Trees are walked with an explicit stack and through directory
 *	descriptors (openat and its relatives), so that neither the depth of a
 *	tree nor the length of its paths meets a limit of the C stack or of
 *	PATH_MAX.  One descriptor per tree is held: the walk climbs back
 *	through ".." and checks that it arrives in the directory it came from.
 *	Entries are examined without following symbolic links, so a link is
 *	copied or deleted as a link and never entered.
 *
 *	A file is copied into a fresh name beside the target and renamed over
 *	the target only once it is complete: a failed copy leaves an existing
 *	target as it was, and a read-only target is replaced as readily as a
 *	writable one.
 */

#include "qelFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr mode_t kPermissionBits = 07777;
constexpr size_t kCopyBufferSize = 256 * 1024;
constexpr int kTempNameTries = 100;

/* Closes a descriptor when the scope ends, keeping errno. */
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            int saved = errno;
            close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

inline bool SameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/* Assigns text while keeping errno (a failure's errno must survive). */
void SetKeepingErrno(std::string *out, const std::string &text) {
    int saved = errno;
    *out = text;
    errno = saved;
}

void AppendKeepingErrno(Qel_DString *ds, const std::string &text) {
    if (ds != nullptr) {
        int saved = errno;
        Qel_DStringAppend(ds, text.data(), static_cast<int>(text.size()));
        errno = saved;
    }
}

/* The name without trailing slashes (a root stays "/"). */
std::string TrimSlashes(const char *name) {
    std::string s = name;
    while (s.size() > 1 && s.back() == '/') {
        s.pop_back();
    }
    return s;
}

/* The directory part of a name and its last element. */
void SplitLast(const char *name, std::string *dir, std::string *last) {
    std::string s = TrimSlashes(name);
    size_t slash = s.rfind('/');
    if (slash == std::string::npos) {
        *dir = ".";
        *last = s;
    } else {
        *dir = slash == 0 ? std::string("/") : s.substr(0, slash);
        *last = s.substr(slash + 1);
    }
}

/* The names in a directory, without "." and "..", in directory order. */
bool ReadEntries(int dirFd, std::vector<std::string> *names) {
    int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        Fd closer(fd);
        return false;
    }
    int failure = 0;
    for (;;) {
        errno = 0;
        struct dirent *d = readdir(dir);
        if (d == nullptr) {
            failure = errno;
            break;
        }
        const char *n = d->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) {
            continue;
        }
        names->emplace_back(n);
    }
    closedir(dir);
    errno = failure;
    return failure == 0;
}

/* The text of a symbolic link, whatever its length. */
bool ReadLinkAt(int dirFd, const char *name, std::string *text) {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = readlinkat(dirFd, name, buffer.data(), buffer.size());
        if (n < 0) {
            return false;
        }
        if (static_cast<size_t>(n) < buffer.size()) {
            text->assign(buffer.data(), static_cast<size_t>(n));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

/*
 * Opens the directory entry name of dirFd that was found to be the
 * directory `expected`, refusing a link and anything that took its place
 * since (EBUSY): a walk never wanders out of its tree.
 */
int OpenSubdir(int dirFd, const char *name, const struct stat &expected, int access) {
    int fd = openat(dirFd, name, access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    Fd opened(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return -1;
    }
    if (!SameFile(st, expected)) {
        errno = EBUSY;
        return -1;
    }
    return opened.release();
}

/* Goes from a directory to its parent, which must be the one recorded. */
int ClimbTo(Fd *fd, dev_t dev, ino_t ino, int access) {
    int up = openat(fd->get(), "..", access | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(up, &st) != 0 || st.st_dev != dev || st.st_ino != ino) {
        Fd closer(up);
        errno = EBUSY;
        return -1;
    }
    fd->reset(up);
    return 0;
}

/*
 * True when the directory that would hold target is the directory
 * `source` or lies below it: a copy there would copy into itself.
 */
bool TargetInside(const struct stat &source, const char *target) {
    int saved = errno;
    std::string dir, last;
    SplitLast(target, &dir, &last);
    Fd fd(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    bool inside = false;
    while (fd.get() >= 0) {
        struct stat st;
        if (fstat(fd.get(), &st) != 0) {
            break;
        }
        if (SameFile(st, source)) {
            inside = true;
            break;
        }
        Fd up(openat(fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat ust;
        if (up.get() < 0 || fstat(up.get(), &ust) != 0 || SameFile(ust, st)) {
            break; /* the root is its own parent */
        }
        fd.reset(up.release());
    }
    errno = saved;
    return inside;
}

/* A name made absolute against the current directory (no other change). */
std::string AbsoluteName(const char *name) {
    if (name[0] == '/') {
        return name;
    }
    std::vector<char> buffer(256);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            return name;
        }
        buffer.resize(buffer.size() * 2);
    }
    return std::string(buffer.data()) + "/" + name;
}

/* True when the name target lies below the existing directory source. */
bool NameInside(const char *source, const char *target) {
    int saved = errno;
    struct stat st;
    bool inside = false;
    if (lstat(source, &st) == 0 && S_ISDIR(st.st_mode)) {
        std::string s = TrimSlashes(AbsoluteName(source).c_str());
        std::string t = AbsoluteName(target);
        size_t rest = s == "/" ? 1 : s.size() + 1;
        inside = t.size() > rest && t.compare(0, s.size(), s) == 0 && t[rest - 1] == '/';
        /* "." and ".." below the source could lead anywhere. */
        for (size_t p = rest; inside && p < t.size();) {
            size_t slash = t.find('/', p);
            std::string element = t.substr(p, slash == std::string::npos ? slash : slash - p);
            inside = element != "." && element != "..";
            p = slash == std::string::npos ? t.size() : slash + 1;
        }
    }
    errno = saved;
    return inside;
}

/* Copies the bytes of in to out; tells which side failed. */
bool CopyData(int in, int out, bool *sourceFailed) {
    std::vector<char> buffer(kCopyBufferSize);
    for (;;) {
        ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            *sourceFailed = true;
            return false;
        }
        if (n == 0) {
            return true;
        }
        const char *p = buffer.data();
        while (n > 0) {
            ssize_t w = write(out, p, static_cast<size_t>(n));
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                *sourceFailed = false;
                return false;
            }
            p += w;
            n -= w;
        }
    }
}

/*
 * Makes the entry dstName in dstDir a copy of the entry srcName in srcDir
 * (of status st): the data and permission bits of a regular file, the
 * text of a link, a new FIFO or device node.  The new entry must not
 * exist yet.  A failure tells whether reading the source failed.
 */
bool CopyEntry(int srcDir, const char *srcName, const struct stat &st, int dstDir,
               const char *dstName, bool *sourceFailed) {
    *sourceFailed = false;
    mode_t perms = st.st_mode & kPermissionBits;
    switch (st.st_mode & S_IFMT) {
    case S_IFLNK: {
        std::string text;
        if (!ReadLinkAt(srcDir, srcName, &text)) {
            *sourceFailed = true;
            return false;
        }
        return symlinkat(text.c_str(), dstDir, dstName) == 0;
    }
    case S_IFREG: {
        Fd in(openat(srcDir, srcName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (in.get() < 0) {
            *sourceFailed = true;
            return false;
        }
        int fd = openat(dstDir, dstName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
        if (fd < 0) {
            return false;
        }
        bool ok = CopyData(in.get(), fd, sourceFailed) && fchmod(fd, perms) == 0;
        if (close(fd) != 0 && ok) {
            ok = false;
        }
        if (!ok) {
            int saved = errno;
            unlinkat(dstDir, dstName, 0);
            errno = saved;
        }
        return ok;
    }
    case S_IFIFO:
        if (mkfifoat(dstDir, dstName, perms) != 0) {
            return false;
        }
        return fchmodat(dstDir, dstName, perms, 0) == 0;
    case S_IFDIR:
        errno = EISDIR;
        return false;
    default:
        if (mknodat(dstDir, dstName, (st.st_mode & S_IFMT) | perms, st.st_rdev) != 0) {
            return false;
        }
        return fchmodat(dstDir, dstName, perms, 0) == 0;
    }
}

/* Renames within one directory, replacing the target or refusing to. */
int RenameAt(int dir, const char *from, const char *to, bool replace) {
    if (replace) {
        return renameat(dir, from, dir, to);
    }
    if (renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return -1;
    }
    /* A file system that does not know the flag: check, then rename. */
    struct stat st;
    if (fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return renameat(dir, from, dir, to);
}

/* ------------------------------------------------------------------------
 * Removing a tree.
 */

struct RemoveLevel {
    std::vector<std::string> names;
    size_t next = 0;
    std::string name;      /* the directory's name in its parent */
    size_t pathLength = 0; /* its path is path[0, pathLength) */
    dev_t dev = 0;
    ino_t ino = 0;
};

/* Removes everything below top, then top; names the path that failed. */
int RemoveTree(const char *top, std::string *failPath) {
    std::string path = top;
    auto fail = [&]() {
        SetKeepingErrno(failPath, path);
        return 1;
    };
    Fd cur(open(top, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (cur.get() < 0 || fstat(cur.get(), &st) != 0) {
        return fail();
    }
    std::vector<RemoveLevel> stack(1);
    stack[0].pathLength = path.size();
    stack[0].dev = st.st_dev;
    stack[0].ino = st.st_ino;
    if (!ReadEntries(cur.get(), &stack[0].names)) {
        return fail();
    }
    for (;;) {
        RemoveLevel &level = stack.back();
        if (level.next < level.names.size()) {
            std::string name = std::move(level.names[level.next++]);
            path.resize(level.pathLength);
            path += '/';
            path += name;
            struct stat est;
            if (fstatat(cur.get(), name.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) {
                    continue; /* gone already */
                }
                return fail();
            }
            if (!S_ISDIR(est.st_mode)) {
                if (unlinkat(cur.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
                    return fail();
                }
                continue;
            }
            /* An empty directory goes at once, even one that cannot be read. */
            if (unlinkat(cur.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
                continue;
            }
            if (errno != ENOTEMPTY && errno != EEXIST) {
                return fail();
            }
            RemoveLevel next;
            Fd child(OpenSubdir(cur.get(), name.c_str(), est, O_PATH));
            if (child.get() < 0 || !ReadEntries(child.get(), &next.names)) {
                return fail();
            }
            next.name = std::move(name);
            next.pathLength = path.size();
            next.dev = est.st_dev;
            next.ino = est.st_ino;
            cur.reset(child.release());
            stack.push_back(std::move(next));
            continue;
        }
        if (stack.size() == 1) {
            break;
        }
        std::string name = std::move(level.name);
        path.resize(level.pathLength);
        stack.pop_back();
        if (ClimbTo(&cur, stack.back().dev, stack.back().ino, O_PATH) != 0) {
            return fail();
        }
        if (unlinkat(cur.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            return fail();
        }
    }
    cur.reset();
    path = top;
    if (rmdir(top) != 0) {
        return fail();
    }
    return 0;
}

/* ------------------------------------------------------------------------
 * Copying a tree.
 */

struct CopyLevel {
    std::vector<std::string> names;
    size_t next = 0;
    size_t sourceLength = 0; /* the paths of this directory's pair */
    size_t targetLength = 0;
    mode_t mode = 0;         /* given to the copy once it is complete */
    dev_t sourceDev = 0;
    ino_t sourceIno = 0;
    dev_t targetDev = 0;
    ino_t targetIno = 0;
};

/*
 * Copies the directory source (of status st) to the new directory target.
 * A directory is made writable for the copy and given the source's
 * permission bits once everything below it is copied, so that read-only
 * directories copy too.  A failure names the source path when reading
 * failed, else the target path.
 */
int CopyTree(const char *source, const struct stat &st, const char *target,
             std::string *failPath, bool *madeTarget) {
    std::string src = source;
    std::string dst = target;
    auto failSource = [&]() {
        SetKeepingErrno(failPath, src);
        return 1;
    };
    auto failTarget = [&]() {
        SetKeepingErrno(failPath, dst);
        return 1;
    };
    if (TargetInside(st, target)) {
        errno = EINVAL;
        return failTarget();
    }
    std::vector<CopyLevel> stack(1);
    Fd srcFd(OpenSubdir(AT_FDCWD, source, st, O_PATH));
    if (srcFd.get() < 0 || !ReadEntries(srcFd.get(), &stack[0].names)) {
        return failSource();
    }
    if (mkdir(target, 0700) != 0) {
        return failTarget();
    }
    *madeTarget = true;
    Fd dstFd(open(target, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat dst0;
    if (dstFd.get() < 0 || fstat(dstFd.get(), &dst0) != 0) {
        return failTarget();
    }
    CopyLevel &first = stack[0];
    first.sourceLength = src.size();
    first.targetLength = dst.size();
    first.mode = st.st_mode & kPermissionBits;
    first.sourceDev = st.st_dev;
    first.sourceIno = st.st_ino;
    first.targetDev = dst0.st_dev;
    first.targetIno = dst0.st_ino;

    for (;;) {
        CopyLevel &level = stack.back();
        if (level.next < level.names.size()) {
            std::string name = std::move(level.names[level.next++]);
            src.resize(level.sourceLength);
            src += '/';
            src += name;
            dst.resize(level.targetLength);
            dst += '/';
            dst += name;
            struct stat est;
            if (fstatat(srcFd.get(), name.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) {
                    continue; /* gone since the directory was read */
                }
                return failSource();
            }
            if (!S_ISDIR(est.st_mode)) {
                bool sourceFailed;
                if (!CopyEntry(srcFd.get(), name.c_str(), est, dstFd.get(), name.c_str(),
                               &sourceFailed)) {
                    return sourceFailed ? failSource() : failTarget();
                }
                continue;
            }
            CopyLevel next;
            Fd child(OpenSubdir(srcFd.get(), name.c_str(), est, O_PATH));
            if (child.get() < 0 || !ReadEntries(child.get(), &next.names)) {
                return failSource();
            }
            if (mkdirat(dstFd.get(), name.c_str(), 0700) != 0) {
                return failTarget();
            }
            Fd made(openat(dstFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat mst;
            if (made.get() < 0 || fstat(made.get(), &mst) != 0) {
                return failTarget();
            }
            next.sourceLength = src.size();
            next.targetLength = dst.size();
            next.mode = est.st_mode & kPermissionBits;
            next.sourceDev = est.st_dev;
            next.sourceIno = est.st_ino;
            next.targetDev = mst.st_dev;
            next.targetIno = mst.st_ino;
            srcFd.reset(child.release());
            dstFd.reset(made.release());
            stack.push_back(std::move(next));
            continue;
        }
        src.resize(level.sourceLength);
        dst.resize(level.targetLength);
        if (fchmod(dstFd.get(), level.mode) != 0) {
            return failTarget();
        }
        if (stack.size() == 1) {
            return 0;
        }
        stack.pop_back();
        CopyLevel &parent = stack.back();
        if (ClimbTo(&srcFd, parent.sourceDev, parent.sourceIno, O_PATH) != 0) {
            return failSource();
        }
        if (ClimbTo(&dstFd, parent.targetDev, parent.targetIno, O_RDONLY) != 0) {
            return failTarget();
        }
    }
}

/* ------------------------------------------------------------------------
 * Attributes: -group, -owner, -permissions.
 */

enum { ATTR_GROUP, ATTR_OWNER, ATTR_PERMISSIONS };

/* "cannot get|set attribute ..." with a reason, or the errno message. */
int AttrError(Qel_Interp *interp, bool set, int index, const char *fileName,
              const char *reason) {
    Qel_ResetResult(interp);
    Qel_AppendResult(interp, "cannot ", set ? "set" : "get", " attribute \"",
                     qelpFileAttrStrings[index], "\" for file \"", fileName, "\": ",
                     reason != nullptr ? reason : Qel_PosixError(interp), nullptr);
    return QEL_ERROR;
}

Qel_Obj *NumberObj(unsigned long n) {
    char buf[32];
    int len = std::snprintf(buf, sizeof buf, "%lu", n);
    return Qel_NewStringObj(buf, len);
}

int GetAttribute(Qel_Interp *interp, int index, const char *fileName, const char *nativeName,
                 Qel_Obj **valueOut) {
    struct stat st;
    if (QelStat(nativeName, &st) != 0) {
        return AttrError(interp, false, index, fileName, nullptr);
    }
    switch (index) {
    case ATTR_GROUP: {
        struct group *gr = getgrgid(st.st_gid);
        *valueOut = gr != nullptr ? Qel_NewStringObj(gr->gr_name, -1) : NumberObj(st.st_gid);
        break;
    }
    case ATTR_OWNER: {
        struct passwd *pw = getpwuid(st.st_uid);
        *valueOut = pw != nullptr ? Qel_NewStringObj(pw->pw_name, -1) : NumberObj(st.st_uid);
        break;
    }
    default: {
        char buf[32];
        int len = std::snprintf(buf, sizeof buf, "%0#5lo",
                                static_cast<unsigned long>(st.st_mode & kPermissionBits));
        *valueOut = Qel_NewStringObj(buf, len);
        break;
    }
    }
    return QEL_OK;
}

/* A user or group id written as a decimal number. */
bool ParseId(const char *text, unsigned long *out) {
    if (*text < '0' || *text > '9') {
        return false;
    }
    errno = 0;
    char *end;
    unsigned long n = std::strtoul(text, &end, 10);
    if (*end != '\0' || errno == ERANGE || n >= static_cast<unsigned long>(UINT32_MAX)) {
        return false;
    }
    *out = n;
    return true;
}

/* Permission bits written as an octal number (with or without a leading 0). */
bool ParseOctal(const char *text, mode_t *out) {
    unsigned long n = 0;
    const char *p = text;
    if (*p == '\0') {
        return false;
    }
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '7') {
            return false;
        }
        n = n * 8 + static_cast<unsigned long>(*p - '0');
        if (n > kPermissionBits) {
            return false;
        }
    }
    *out = static_cast<mode_t>(n);
    return true;
}

int SetAttribute(Qel_Interp *interp, int index, const char *fileName, const char *nativeName,
                 Qel_Obj *value) {
    const char *text = Qel_GetStringFromObj(value, nullptr);
    int result;
    switch (index) {
    case ATTR_GROUP: {
        unsigned long id;
        if (struct group *gr = getgrnam(text)) {
            id = gr->gr_gid;
        } else if (!ParseId(text, &id)) {
            std::string reason = std::string("group \"") + text + "\" doesn't exist";
            return AttrError(interp, true, index, fileName, reason.c_str());
        }
        result = chown(nativeName, static_cast<uid_t>(-1), static_cast<gid_t>(id));
        break;
    }
    case ATTR_OWNER: {
        unsigned long id;
        if (struct passwd *pw = getpwnam(text)) {
            id = pw->pw_uid;
        } else if (!ParseId(text, &id)) {
            std::string reason = std::string("user \"") + text + "\" doesn't exist";
            return AttrError(interp, true, index, fileName, reason.c_str());
        }
        result = chown(nativeName, static_cast<uid_t>(id), static_cast<gid_t>(-1));
        break;
    }
    default: {
        mode_t mode;
        if (!ParseOctal(text, &mode)) {
            std::string reason = std::string("expected octal number but got \"") + text + "\"";
            return AttrError(interp, true, index, fileName, reason.c_str());
        }
        result = chmod(nativeName, mode);
        break;
    }
    }
    if (result != 0) {
        return AttrError(interp, true, index, fileName, nullptr);
    }
    return QEL_OK;
}

/* ------------------------------------------------------------------------
 * The current directory and the executable.
 */

constexpr size_t kMaxCwdLength = size_t{1} << 26;

char *cwdBuffer = nullptr;
size_t cwdSize = 0;
char *executableName = nullptr;

void FreeCwdBuffer(Qel_ClientData) {
    Qel_Free(cwdBuffer);
    cwdBuffer = nullptr;
    cwdSize = 0;
}

/* The program found from its argument 0 along PATH when /proc says nothing. */
bool SearchPath(const char *argv0, std::string *out) {
    if (argv0 == nullptr || *argv0 == '\0') {
        return false;
    }
    std::vector<std::string> candidates;
    if (std::strchr(argv0, '/') != nullptr) {
        candidates.emplace_back(argv0);
    } else {
        const char *path = QelGetEnv("PATH");
        std::string dirs = path != nullptr ? path : "";
        size_t start = 0;
        for (;;) {
            size_t colon = dirs.find(':', start);
            std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos
                                                                             : colon - start);
            candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + argv0);
            if (colon == std::string::npos) {
                break;
            }
            start = colon + 1;
        }
    }
    for (const std::string &c : candidates) {
        struct stat st;
        if (stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(c.c_str(), X_OK) == 0) {
            if (char *real = realpath(c.c_str(), nullptr)) {
                *out = real;
                std::free(real);
                return true;
            }
        }
    }
    return false;
}

}  // namespace

/* ------------------------------------------------------------------------
 * The platform's stat and access.
 */

int QelpStat(const char *name, struct stat *buf) { return stat(name, buf); }

int QelpAccess(const char *name, int mode) { return access(name, mode); }

int QelpLstat(const char *name, struct stat *buf) { return lstat(name, buf); }

/* ------------------------------------------------------------------------
 * Rename, copy, delete, create.
 */

int QelpRenameFileEx(const char *source, const char *target, bool replace) {
    int r;
    if (replace) {
        r = rename(source, target);
    } else {
        r = renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE);
        if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
            /* The flag may be unknown to the file system; moving a
             * directory into itself fails again with EINVAL below. */
            struct stat st;
            if (lstat(target, &st) == 0) {
                errno = EEXIST;
                return 1;
            }
            r = rename(source, target);
        }
    }
    if (r == 0) {
        return 0;
    }
    if (errno == ENOTEMPTY) {
        errno = EEXIST;
    } else if (errno == ENOENT && NameInside(source, target)) {
        /* The system looks for the missing parent first; the move
         * could never have worked. */
        errno = EINVAL;
    }
    return 1;
}

int QelpRenameFile(const char *source, const char *target) {
    return QelpRenameFileEx(source, target, true);
}

int QelpCopyFileEx(const char *source, const char *target, bool replace) {
    struct stat st;
    if (lstat(source, &st) != 0) {
        return 1;
    }
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return 1;
    }
    struct stat tst;
    if (lstat(target, &tst) == 0) {
        if (S_ISDIR(tst.st_mode)) {
            errno = EISDIR;
            return 1;
        }
        if (!replace) {
            errno = EEXIST;
            return 1;
        }
    }
    std::string dir, last;
    SplitLast(target, &dir, &last);
    Fd dirFd(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() < 0) {
        return 1;
    }
    static unsigned counter = 0;
    for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
        char temp[64];
        std::snprintf(temp, sizeof temp, ".qelcopy%ld.%u", static_cast<long>(getpid()),
                      ++counter);
        bool sourceFailed;
        if (!CopyEntry(AT_FDCWD, source, st, dirFd.get(), temp, &sourceFailed)) {
            if (!sourceFailed && errno == EEXIST) {
                continue; /* the name is taken; try the next */
            }
            return 1;
        }
        if (RenameAt(dirFd.get(), temp, last.c_str(), replace) != 0) {
            int saved = errno;
            unlinkat(dirFd.get(), temp, 0);
            errno = saved;
            return 1;
        }
        return 0;
    }
    errno = EEXIST;
    return 1;
}

int QelpCopyFile(const char *source, const char *target) {
    return QelpCopyFileEx(source, target, true);
}

int QelpReadLink(const char *name, Qel_DString *text) {
    std::string link;
    if (!ReadLinkAt(AT_FDCWD, name, &link)) {
        return 1;
    }
    Qel_DStringAppend(text, link.data(), static_cast<int>(link.size()));
    return 0;
}

int QelpDeleteFile(const char *name) {
    if (*name == '\0') {
        errno = ENOENT;
        return 1;
    }
    return unlink(name) == 0 ? 0 : 1;
}

int QelpCreateDirectory(const char *name) { return mkdir(name, 0777) == 0 ? 0 : 1; }

int QelpCopyDirectory(const char *source, const char *target, Qel_DString *errorPath) {
    bool madeTarget;
    return QelpCopyDirectoryEx(source, target, errorPath, &madeTarget);
}

int QelpCopyDirectoryEx(const char *source, const char *target, Qel_DString *errorPath,
                        bool *madeTarget) {
    *madeTarget = false;
    struct stat st;
    std::string failed;
    int result;
    if (lstat(source, &st) != 0) {
        SetKeepingErrno(&failed, source);
        result = 1;
    } else if (!S_ISDIR(st.st_mode)) {
        SetKeepingErrno(&failed, target);
        result = QelpCopyFileEx(source, target, true);
    } else {
        result = CopyTree(source, st, target, &failed, madeTarget);
    }
    if (result != 0) {
        AppendKeepingErrno(errorPath, failed);
    }
    return result;
}

int QelpRemoveDirectory(const char *name, int recursive, Qel_DString *errorPath) {
    std::string failed = name;
    int result = 0;
    if (*name == '\0') {
        errno = ENOENT;
        result = 1;
    } else if (rmdir(name) != 0) {
        result = 1;
        if (errno == ENOTEMPTY) {
            errno = EEXIST;
        }
        if (errno == EEXIST && recursive) {
            /* "." and ".." name a directory above the one meant. */
            std::string dir, last;
            SplitLast(name, &dir, &last);
            if (last == "." || last == "..") {
                errno = EINVAL;
            } else {
                result = RemoveTree(name, &failed);
            }
        }
    }
    if (result != 0) {
        AppendKeepingErrno(errorPath, failed);
    }
    return result;
}

int QelpListVolumes(Qel_Interp *interp) {
    Qel_Obj *root = Qel_NewStringObj("/", 1);
    Qel_SetObjResult(interp, Qel_NewListObj(1, &root));
    return QEL_OK;
}

/* ------------------------------------------------------------------------
 * Attributes.
 */

const char *const qelpFileAttrStrings[] = {"-group", "-owner", "-permissions", nullptr};

const QelpFileAttrProcs qelpFileAttrProcs[] = {
    {GetAttribute, SetAttribute},
    {GetAttribute, SetAttribute},
    {GetAttribute, SetAttribute},
};

/* ------------------------------------------------------------------------
 * The current directory and the executable.
 */

int QelChdir(Qel_Interp *interp, const char *dirName) {
    if (chdir(dirName) != 0) {
        if (interp != nullptr) {
            Qel_AppendResult(interp, "couldn't change working directory to \"", dirName,
                             "\": ", Qel_PosixError(interp), nullptr);
        }
        return QEL_ERROR;
    }
    return QEL_OK;
}

const char *QelGetCwd(Qel_Interp *interp) {
    if (cwdBuffer == nullptr) {
        cwdSize = 256;
        cwdBuffer = Qel_Alloc(static_cast<unsigned>(cwdSize));
        Qel_CreateExitHandler(FreeCwdBuffer, nullptr);
    }
    while (getcwd(cwdBuffer, cwdSize) == nullptr) {
        if (errno == ERANGE && cwdSize < kMaxCwdLength) {
            cwdSize *= 2;
            cwdBuffer = Qel_Realloc(cwdBuffer, static_cast<unsigned>(cwdSize));
            continue;
        }
        if (interp != nullptr) {
            if (errno == ERANGE) {
                Qel_SetResult(interp, const_cast<char *>("working directory name is too long"),
                              QEL_STATIC);
            } else {
                Qel_AppendResult(interp, "error getting working directory name: ",
                                 Qel_PosixError(interp), nullptr);
            }
        }
        return nullptr;
    }
    return cwdBuffer;
}

void Qel_FindExecutable(const char *argv0) {
    std::string name;
    if (!ReadLinkAt(AT_FDCWD, "/proc/self/exe", &name) && !SearchPath(argv0, &name)) {
        return;
    }
    if (executableName != nullptr) {
        Qel_Free(executableName);
    }
    executableName = QelStrDup(name.c_str());
}

const char *Qel_GetNameOfExecutable() { return executableName; }
