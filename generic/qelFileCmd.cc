/*
 * qelFileCmd.cc --
 *
 *	The file command and the commands cd and pwd.  file takes names apart
 *	and puts them together (dirname, tail, extension, rootname, join,
 *	split, nativename, pathtype), tests and reports the status of files
 *	(exists, readable, isfile, size, stat, type, ...), and changes the
 *	file system (copy, rename, delete, mkdir, attributes) through the
 *	platform's file operations.  The messages of the operations name the
 *	file that failed in the words the script used whenever it is one of
 *	them, and the path inside a tree otherwise.
 */

#include "qelFile.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The strings stand in the same order as the values of FileOption, because Qel_FileObjCmd uses the
// index found here directly as a FileOption. A name added, moved or dropped needs the same change
// in the enum, or a subcommand runs another one's code. The null ends the table for the lookup.
// Usage messages also take the full subcommand name from here.
constexpr const char *kFileOptions[] = {
    "atime",   "attributes", "copy",     "delete",   "dirname", "executable", "exists",
    "extension", "isdirectory", "isfile", "join",    "kanjiCode", "lstat",    "mtime",
    "mkdir",   "nativename", "owned",    "pathtype", "readable", "readlink",  "rename",
    "rootname", "size",      "split",    "stat",     "tail",     "type",      "volumes",
    "writable", nullptr};

// The values count up from 0 in step with kFileOptions: "copy" is the third string, index 2, and
// FILE_COPY is 2. FILE_MTIME stands before FILE_MKDIR in both lists, so sorting one of them alone
// breaks the match.
enum FileOption {
    FILE_ATIME, FILE_ATTRIBUTES, FILE_COPY, FILE_DELETE, FILE_DIRNAME, FILE_EXECUTABLE,
    FILE_EXISTS, FILE_EXTENSION, FILE_ISDIRECTORY, FILE_ISFILE, FILE_JOIN, FILE_KANJICODE,
    FILE_LSTAT, FILE_MTIME, FILE_MKDIR, FILE_NATIVENAME, FILE_OWNED, FILE_PATHTYPE,
    FILE_READABLE, FILE_READLINK, FILE_RENAME, FILE_ROOTNAME, FILE_SIZE, FILE_SPLIT,
    FILE_STAT, FILE_TAIL, FILE_TYPE, FILE_VOLUMES, FILE_WRITABLE
};

/* The access modes of QelAccess. */
constexpr int kExists = 0;
// The modes have the values of X_OK, W_OK and R_OK on Linux. Qel_FileObjCmd passes one of them at
// a time and does not combine them.
constexpr int kExecutable = 1;
constexpr int kWritable = 2;
constexpr int kReadable = 4;

// The length is dropped, so callers treat the text as ending at its first NUL.
const char *Text(Qel_Obj *v) { return Qel_GetStringFromObj(v, nullptr); }

/* The native form of a script's file name, held for a scope. */
class NativeName {
  public:
    // ds_ needs no set-up of its own, because Qel_TranslateFileName initialises it before anything
    // can fail. With a null interp a failed "~user" lookup leaves no message, which the
    // subcommands that answer 0 for such names rely on.
    NativeName(Qel_Interp *interp, const char *name)
        : text_(Qel_TranslateFileName(interp, name, &ds_)) {}
    // Runs after a failed translation too: the buffer is initialised by then, even though text_ is
    // null.
    ~NativeName() { Qel_DStringFree(&ds_); }
    // text_ points into ds_, so a copied object would refer to the other object's buffer, and both
    // destructors would free it.
    NativeName(const NativeName &) = delete;
    NativeName &operator=(const NativeName &) = delete;
    const char *get() const { return text_; } /* null when it cannot be translated */

  private:
    Qel_DString ds_;
    // Points into ds_, or is null after a failed translation. It must not be used once the
    // NativeName has gone out of scope.
    const char *text_;
};

/* The elements of a name (Qel_SplitPath), held for a scope. */
class SplitName {
  public:
    // Qel_SplitPath fills both members. An empty name gives a count of 0, but there is still a
    // block to free.
    explicit SplitName(const char *name) { Qel_SplitPath(name, &count_, &elements_); }
    // One call frees everything, because the pointer array and the texts it points to lie in a
    // single block that starts at the array.
    ~SplitName() { Qel_Free(reinterpret_cast<char *>(elements_)); }
    SplitName(const SplitName &) = delete;
    SplitName &operator=(const SplitName &) = delete;
    int count() const { return count_; }
    const char *const *elements() const { return elements_; }
    // There is no range check: i must be below count(), apart from i equal to count(), which reads
    // the null that ends the array. Callers look at count() before they read element 0.
    const char *operator[](int i) const { return elements_[i]; }

  private:
    int count_;
    char **elements_;
};

// An inode number is unique only within its device, so both must agree. Two hard links to one file
// compare as the same.
inline bool SameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/* Numbers of the file system may not fit the script's 32-bit integers. */
Qel_Obj *UnsignedObj(unsigned long long n) {
    // The largest 64-bit value has 20 digits, so 32 bytes hold it with its NUL and snprintf never
    // cuts the text short.
    char buf[32];
    int len = std::snprintf(buf, sizeof buf, "%llu", n);
    return Qel_NewStringObj(buf, len);
}

// Used for times, which are negative before 1970. The longest 64-bit value takes 20 characters
// with its sign.
Qel_Obj *SignedObj(long long n) {
    char buf[32];
    int len = std::snprintf(buf, sizeof buf, "%lld", n);
    return Qel_NewStringObj(buf, len);
}

// The mask strips the permission bits: mode 0100644 leaves 0100000, which is S_IFREG and gives
// "file". "link" can come only from an lstat result, since stat reports what the link points to.
const char *TypeName(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFREG: return "file";
    case S_IFDIR: return "directory";
    case S_IFCHR: return "characterSpecial";
    case S_IFBLK: return "blockSpecial";
    case S_IFIFO: return "fifo";
    case S_IFLNK: return "link";
    case S_IFSOCK: return "socket";
    default: return "unknown";
    }
}

/*
 * Stat (or lstat) of a script's file name; the error names the file after
 * the prefix ("couldn't stat" or "couldn't lstat").
 */
int GetStatBuf(Qel_Interp *interp, const char *name, bool link, const char *prefix,
               struct stat *st) {
    // When translation fails, the interpreter already holds the message about the user or HOME, so
    // none is added and st stays unset.
    NativeName native(interp, name);
    if (native.get() == nullptr) {
        return QEL_ERROR;
    }
    // Both calls report through errno, which Qel_PosixError turns into words below. Nothing that
    // could change errno may come between them.
    int r = link ? QelpLstat(native.get(), st) : QelStat(native.get(), st);
    if (r != 0) {
        Qel_ResetResult(interp);
        const char *message = Qel_PosixError(interp);
        Qel_AppendResult(interp, prefix, " \"", name, "\": ", message, nullptr);
        return QEL_ERROR;
    }
    return QEL_OK;
}

/* Stat for the tests that answer 0 when there is nothing to stat. */
bool QuietStat(const char *name, struct stat *st) {
    // The null interp keeps a failed home lookup silent, so isfile on an unknown "~user" answers 0
    // without raising an error.
    NativeName native(nullptr, name);
    return native.get() != nullptr && QelStat(native.get(), st) == 0;
}

// Answers QEL_OK so that a subcommand can set its result and return in one statement.
int SetResultBool(Qel_Interp *interp, bool value) {
    Qel_SetObjResult(interp, Qel_NewIntObj(value ? 1 : 0));
    return QEL_OK;
}

// A length of -1 takes the text up to its NUL. rootname passes a real length to cut the extension
// off.
int SetResultText(Qel_Interp *interp, const char *text, int length = -1) {
    Qel_SetObjResult(interp, Qel_NewStringObj(text, length));
    return QEL_OK;
}

/* dirname and tail: a lone "~user" element stands for its directory. */
int DirnameOrTail(Qel_Interp *interp, const char *name, bool tail) {
    // Splits the name as written and translates it only when it is a lone tilde element. With HOME
    // at /home/ann, "~" becomes "/", "home", "ann", so dirname gives "/home" and tail gives "ann".
    // "~ann/x" has two elements and stays untranslated: its dirname is "~ann".
    std::optional<NativeName> native;
    std::optional<SplitName> parts(std::in_place, name);
    if (parts->count() == 1 && (*parts)[0][0] == '~') {
        native.emplace(interp, name);
        if (native->get() == nullptr) {
            return QEL_ERROR;
        }
        // Replaces the first split with that of the translated name; the code below sees only the
        // new elements and their count.
        parts.emplace(native->get());
    }
    int count = parts->count();
    if (tail) {
        if (count > 1) {
            // The last element is given as the split left it, so the tail of "a/~b" is "./~b", a
            // form that cannot be mistaken for a home directory.
            SetResultText(interp, (*parts)[count - 1]);
        } else if (count == 1 && Qel_GetPathType((*parts)[0]) == QEL_PATH_RELATIVE) {
            // A lone relative element is its own tail. A lone root such as "/" has no tail, and
            // then no result is set here.
            SetResultText(interp, (*parts)[0]);
        }
    } else if (count == 0) {
        // An empty name has no elements, and its directory is the current one.
        SetResultText(interp, ".");
    } else if (count == 1) {
        // A lone relative name such as "a" lies in ".", while a root is its own directory: dirname
        // of "/" is "/".
        SetResultText(interp, Qel_GetPathType((*parts)[0]) == QEL_PATH_RELATIVE ? "."
                                                                                : (*parts)[0]);
    } else {
        Qel_DString ds;
        Qel_DStringInit(&ds);
        // Joins everything but the last element: "/a/b" splits into "/", "a", "b", and joining the
        // first two gives "/a".
        Qel_JoinPath(count - 1, parts->elements(), &ds);
        SetResultText(interp, Qel_DStringValue(&ds), Qel_DStringLength(&ds));
        Qel_DStringFree(&ds);
    }
    return QEL_OK;
}

/* The elements of the stat array, in the order they are set. */
int StoreStat(Qel_Interp *interp, Qel_Obj *varName, const struct stat &st) {
    // Pairs an element name with a value that nothing owns yet; the loop below takes each value
    // over.
    struct Element {
        const char *name;
        Qel_Obj *value;
    };
    // All the value objects exist before the first one is stored. Identifiers, counts and the size
    // are written unsigned, the times signed.
    Element elements[] = {
        {"dev", UnsignedObj(st.st_dev)},
        {"ino", UnsignedObj(st.st_ino)},
        {"mode", UnsignedObj(st.st_mode)},
        {"nlink", UnsignedObj(st.st_nlink)},
        {"uid", UnsignedObj(st.st_uid)},
        {"gid", UnsignedObj(st.st_gid)},
        {"size", UnsignedObj(static_cast<unsigned long long>(st.st_size))},
        {"atime", SignedObj(st.st_atime)},
        {"mtime", SignedObj(st.st_mtime)},
        {"ctime", SignedObj(st.st_ctime)},
        {"type", Qel_NewStringObj(TypeName(st.st_mode), -1)},
    };
    int result = QEL_OK;
    for (const Element &e : elements) {
        ObjRef value(e.value); /* frees the values not stored after a failure */
        if (result != QEL_OK) {
            // Goes on instead of leaving the loop, because each remaining value still has to pass
            // through an ObjRef to be released.
            continue;
        }
        ObjRef element(Qel_NewStringObj(e.name, -1));
        // Sets one array element, for example a(size) when varName is "a". Elements stored before
        // a failure stay in the array.
        if (Qel_ObjSetVar2(interp, varName, element.get(), value.get(), QEL_ERROR_MESSAGE) ==
            nullptr) {
            result = QEL_ERROR;
        }
    }
    return result;
}

/* ------------------------------------------------------------------------
 * copy and rename.
 */

/* Which name a failed copy or rename reports. */
enum class Failed { Source, Target, Inner };

/* "error copying|renaming ..." from the failing name and errno. */
int OneFileError(Qel_Interp *interp, bool copy, const char *source, const char *target,
                 Failed failed, const char *innerPath) {
    // Builds one of three forms: error copying "a": message; error copying "a" to "b": message;
    // or, for Inner, error copying "a" to "b": "b/c": message. errno must still be that of the
    // failed call, or have been set by the caller. innerPath is read for Inner alone and may be
    // null otherwise.
    Qel_ResetResult(interp);
    const char *message = Qel_PosixError(interp);
    Qel_AppendResult(interp, copy ? "error copying \"" : "error renaming \"", source, nullptr);
    if (failed != Failed::Source) {
        Qel_AppendResult(interp, "\" to \"", target, nullptr);
        if (failed == Failed::Inner) {
            Qel_AppendResult(interp, "\": \"", innerPath, nullptr);
        }
    }
    Qel_AppendResult(interp, "\": ", message, nullptr);
    return QEL_ERROR;
}

/* The kind of name a tree operation reported as failing. */
Failed FailedKind(const char *path, const char *nativeSource, const char *nativeTarget) {
    // The failing path comes back in native form, so it is compared with the native names. A match
    // lets the caller report the script's own word: a failure on the source "~/a" is reported as
    // "~/a", not as the expanded path.
    if (std::strcmp(path, nativeSource) == 0) {
        return Failed::Source;
    }
    if (std::strcmp(path, nativeTarget) == 0) {
        return Failed::Target;
    }
    return Failed::Inner;
}

/* Copies a directory; on failure leaves the message naming what failed. */
int CopyDirectory(Qel_Interp *interp, bool copy, const char *source, const char *target,
                  const char *nativeSource, const char *nativeTarget, bool *madeTarget) {
    Qel_DString failed;
    Qel_DStringInit(&failed);
    int result = QEL_OK;
    // On failure the operation puts the path it stopped at into failed and the reason into errno.
    // Only string comparisons run before OneFileError reads errno. madeTarget is passed through
    // for the caller, who needs it to decide about undoing.
    if (QelpCopyDirectoryEx(nativeSource, nativeTarget, &failed, madeTarget) != 0) {
        const char *path = Qel_DStringValue(&failed);
        result = OneFileError(interp, copy, source, target,
                              FailedKind(path, nativeSource, nativeTarget), path);
    }
    // Freed only after the message is built, because path points into this buffer.
    Qel_DStringFree(&failed);
    return result;
}

/* Removes the source of a finished rename by copy. */
int RemoveRenamedSource(Qel_Interp *interp, const char *source, const char *nativeSource,
                        bool isDirectory) {
    Qel_DString failed;
    Qel_DStringInit(&failed);
    int result = QEL_OK;
    const char *name = source;
    // The 1 asks for the whole tree to be removed. By now the copy is complete, so a failure here
    // leaves the target in place, along with whatever remains of the source.
    bool ok = isDirectory ? QelpRemoveDirectory(nativeSource, 1, &failed) == 0
                          : QelpDeleteFile(nativeSource) == 0;
    if (!ok) {
        // The inner path is named only when something below the directory failed. For the
        // directory itself, and for a plain file, the script's word is kept.
        if (isDirectory && std::strcmp(Qel_DStringValue(&failed), nativeSource) != 0) {
            name = Qel_DStringValue(&failed);
        }
        Qel_ResetResult(interp);
        const char *message = Qel_PosixError(interp);
        Qel_AppendResult(interp, "can't unlink \"", name, "\": ", message, nullptr);
        result = QEL_ERROR;
    }
    Qel_DStringFree(&failed);
    return result;
}

/* Copies or renames one file or directory to exactly the target name. */
int CopyRenameOneFile(Qel_Interp *interp, const char *source, const char *target, bool copy,
                      bool force) {
    NativeName src(interp, source);
    if (src.get() == nullptr) {
        return QEL_ERROR;
    }
    NativeName dst(interp, target);
    if (dst.get() == nullptr) {
        return QEL_ERROR;
    }
    /* Links are copied and renamed as links, so neither name is followed. */
    struct stat sst;
    // A source that is a dangling link passes this test, because the link itself is what gets
    // copied or renamed.
    if (QelpLstat(src.get(), &sst) != 0) {
        return OneFileError(interp, copy, source, target, Failed::Source, nullptr);
    }
    struct stat tst;
    bool targetExists = QelpLstat(dst.get(), &tst) == 0;
    // ENOENT is the one failure that means the target name is free. Anything else, such as a
    // directory that may not be searched, is reported before a change is made.
    if (!targetExists && errno != ENOENT) {
        return OneFileError(interp, copy, source, target, Failed::Target, nullptr);
    }
    bool sourceIsDir = S_ISDIR(sst.st_mode);
    if (targetExists) {
        if (!force) {
            // No system call failed here, so errno is set by hand to give OneFileError its reason.
            // This comes before the SameFile test, so copying a file onto itself without -force is
            // an error too.
            errno = EEXIST;
            return OneFileError(interp, copy, source, target, Failed::Target, nullptr);
        }
        if (SameFile(sst, tst)) {
            return QEL_OK; /* onto itself: nothing to do, and nothing may be truncated */
        }
        bool targetIsDir = S_ISDIR(tst.st_mode);
        // Overwriting needs two directories or two non-directories. A link to a directory counts
        // as a non-directory here, since tst came from lstat.
        if (sourceIsDir != targetIsDir) {
            errno = EISDIR;
            Qel_ResetResult(interp);
            // The returned text is not used, because the message below has its own wording.
            Qel_PosixError(interp);
            if (sourceIsDir) {
                Qel_AppendResult(interp, "can't overwrite file \"", target, "\" with directory \"",
                                 source, "\"", nullptr);
            } else {
                Qel_AppendResult(interp, "can't overwrite directory \"", target, "\" with file \"",
                                 source, "\"", nullptr);
            }
            return QEL_ERROR;
        }
    }

    if (!copy) {
        // The plain rename is tried first. Success ends the work, as there is then no source left
        // to remove.
        if (QelpRenameFileEx(src.get(), dst.get(), force) == 0) {
            return QEL_OK;
        }
        // rename gives EINVAL when the target lies inside the source, as in renaming "a" to "a/b".
        // The system's text would not explain that, so the message is worded here.
        if (errno == EINVAL) {
            Qel_ResetResult(interp);
            Qel_PosixError(interp);
            Qel_AppendResult(interp, "error renaming \"", source, "\" to \"", target,
                             "\": trying to rename a volume or ", "move a directory into itself",
                             nullptr);
            return QEL_ERROR;
        }
        // EXDEV is the one error that leads on to copying; any other ends the command, with both
        // names in the message.
        if (errno != EXDEV) {
            return OneFileError(interp, copy, source, target, Failed::Target, nullptr);
        }
        /* Another file system: copy, and remove the source once the copy is whole. */
    }

    if (sourceIsDir) {
        bool madeTarget = false;
        if (CopyDirectory(interp, copy, source, target, src.get(), dst.get(), &madeTarget) !=
            QEL_OK) {
            // Removes the partial target only if this copy created it; a directory that was there
            // before may hold other files. The message is already in the interpreter, so the
            // removal may change errno freely. A failed plain copy leaves behind what it had
            // copied.
            if (!copy && madeTarget) {
                /* A rename either happens whole or leaves things as they were. */
                QelpRemoveDirectory(dst.get(), 1, nullptr);
            }
            return QEL_ERROR;
        }
    } else if (QelpCopyFileEx(src.get(), dst.get(), force) != 0) {
        return OneFileError(interp, copy, source, target, Failed::Target, nullptr);
    }
    if (!copy) {
        // Must come last: removing the source before the copy has succeeded would lose the data if
        // the copy then failed.
        return RemoveRenamedSource(interp, source, src.get(), sourceIsDir);
    }
    return QEL_OK;
}

/*
 * The options of copy, rename and delete; answers the index of the first
 * name, or -1 with the error in the interpreter.
 */
int ParseForce(Qel_Interp *interp, int argc, const char **argv, bool *force) {
    *force = false;
    // Words 0 and 1 are the command and the subcommand. For "file copy -force -- -x y", word 2
    // sets force, word 3 ends the options and the answer is 4, so "-x" is taken as a name. With no
    // names at all the answer is argc, which callers must check for.
    int i = 2;
    for (; i < argc; ++i) {
        const char *word = argv[i];
        if (word[0] != '-') {
            break;
        }
        if (std::strcmp(word, "-force") == 0) {
            *force = true;
        } else if (std::strcmp(word, "--") == 0) {
            ++i;
            break;
        } else {
            Qel_AppendResult(interp, "bad option \"", word, "\": should be -force or --", nullptr);
            return -1;
        }
    }
    return i;
}

int CopyRenameFileCmd(Qel_Interp *interp, int argc, const char **argv, bool copy) {
    bool force;
    int i = ParseForce(interp, argc, argv, &force);
    if (i < 0) {
        return QEL_ERROR;
    }
    // At least one source and the target must remain: "file copy a b" has argc 4 and i 2, which
    // just passes.
    if (argc - i < 2) {
        Qel_AppendResult(interp, "wrong # args: should be \"", argv[0], " ", argv[1],
                         " ?options? source ?source ...? target\"", nullptr);
        return QEL_ERROR;
    }
    const char *target = argv[argc - 1];
    bool targetIsDir;
    {
        NativeName native(interp, target);
        if (native.get() == nullptr) {
            return QEL_ERROR;
        }
        struct stat st;
        // Uses stat, so a link to a directory serves as a target directory, although
        // CopyRenameOneFile does not follow the links it works on. A target that cannot be read
        // counts as not a directory, and CopyRenameOneFile then finds the reason.
        targetIsDir = QelStat(native.get(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!targetIsDir) {
        // Several sources cannot share one file name, so without a directory they are refused
        // before any of them is touched.
        if (argc - i > 2) {
            errno = ENOTDIR;
            Qel_ResetResult(interp);
            Qel_PosixError(interp);
            Qel_AppendResult(interp, "error ", copy ? "copying" : "renaming", ": target \"", target,
                             "\" is not a directory", nullptr);
            return QEL_ERROR;
        }
        return CopyRenameOneFile(interp, argv[i], target, copy, force);
    }
    /* Into the directory: each source under its own last element. */
    for (; i < argc - 1; ++i) {
        // A source such as "x/y" goes to "target/y". A lone root or "~user" has no last element to
        // use; last stays empty and the joined name is the target itself.
        SplitName parts(argv[i]);
        const char *last = "";
        if (parts.count() > 1 ||
            (parts.count() == 1 && Qel_GetPathType(parts[0]) == QEL_PATH_RELATIVE)) {
            last = parts[parts.count() - 1];
        }
        const char *pair[2] = {target, last};
        Qel_DString joined;
        Qel_DStringInit(&joined);
        // Joining also undoes the "./" that splitting puts before a tilde: the source "x/~y" has
        // the last element "./~y", and with target "d" the result is "d/~y".
        Qel_JoinPath(2, pair, &joined);
        int result = CopyRenameOneFile(interp, argv[i], Qel_DStringValue(&joined), copy, force);
        Qel_DStringFree(&joined);
        // The first failure ends the command. Sources handled before it stay copied or renamed.
        if (result != QEL_OK) {
            return result;
        }
    }
    return QEL_OK;
}

/* "error deleting ..." for a name and errno. */
int DeleteError(Qel_Interp *interp, const char *name) {
    Qel_ResetResult(interp);
    const char *message = Qel_PosixError(interp);
    Qel_AppendResult(interp, "error deleting \"", name, "\": ", message, nullptr);
    return QEL_ERROR;
}

/* "can't create directory ..." for a path and errno. */
int MkdirError(Qel_Interp *interp, const char *path) {
    Qel_ResetResult(interp);
    const char *message = Qel_PosixError(interp);
    Qel_AppendResult(interp, "can't create directory \"", path, "\": ", message, nullptr);
    return QEL_ERROR;
}

/* Creates one directory and every missing directory above it. */
int MakeDirs(Qel_Interp *interp, const char *name) {
    NativeName native(interp, name);
    if (native.get() == nullptr) {
        return QEL_ERROR;
    }
    // Splits the translated name, so "~/x" is built from the home directory's own elements. "/a/b"
    // is checked as "/", then "/a", then "/a/b".
    SplitName parts(native.get());
    // An empty name has nothing to create and would otherwise pass through the loop as a success.
    if (parts.count() == 0) {
        errno = ENOENT;
        return MkdirError(interp, name);
    }
    for (int j = 0; j < parts.count(); ++j) {
        Qel_DString prefix;
        Qel_DStringInit(&prefix);
        const char *path = Qel_JoinPath(j + 1, parts.elements(), &prefix);
        struct stat st;
        int result = QEL_OK;
        // stat follows links, so a link to a directory on the way counts as a directory.
        if (QelStat(path, &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                // Something other than a directory holds this name, so nothing can be made at or
                // below it. stat succeeded, hence the errno set by hand.
                errno = EEXIST;
                result = MkdirError(interp, path);
            }
        } else if (errno != ENOENT) {
            result = MkdirError(interp, path);
        } else if (QelpCreateDirectory(path) != 0) {
            /* A directory made meanwhile by someone else serves as well. */
            int saved = errno;
            // The reason is saved first because the QelStat in this test may overwrite errno, and
            // the message must give the reason mkdir failed.
            if (!(saved == EEXIST && QelStat(path, &st) == 0 && S_ISDIR(st.st_mode))) {
                errno = saved;
                result = MkdirError(interp, path);
            }
        }
        // path points into prefix, so this has to wait until the message has been built.
        Qel_DStringFree(&prefix);
        // Directories made for the earlier elements are left in place.
        if (result != QEL_OK) {
            return result;
        }
    }
    return QEL_OK;
}

/* The words of the single-name subcommands' wrong-args message. */
int WrongOneName(Qel_Interp *interp, Qel_Obj *const objv[], int index, const char *rest) {
    std::string usage = std::string(kFileOptions[index]) + " " + rest;
    // The count of 1 takes only the command word from objv. The subcommand comes from the table
    // through usage, so an abbreviated "file si" still reports "size name".
    Qel_WrongNumArgs(interp, 1, objv, usage.c_str());
    return QEL_ERROR;
}

}  // namespace

/* ------------------------------------------------------------------------
 * The operations.
 */

int QelFileCopyCmd(Qel_Interp *interp, int argc, const char **argv) {
    return CopyRenameFileCmd(interp, argc, argv, true);
}

// As for copy, argv holds the command and the subcommand in front, and ParseForce starts at index
// 2.
int QelFileRenameCmd(Qel_Interp *interp, int argc, const char **argv) {
    return CopyRenameFileCmd(interp, argc, argv, false);
}

int QelFileDeleteCmd(Qel_Interp *interp, int argc, const char **argv) {
    bool force;
    int i = ParseForce(interp, argc, argv, &force);
    if (i < 0) {
        return QEL_ERROR;
    }
    // An options-only call such as "file delete -force" is a usage error.
    if (i >= argc) {
        Qel_AppendResult(interp, "wrong # args: should be \"", argv[0], " ", argv[1],
                         " ?options? file ?file ...?\"", nullptr);
        return QEL_ERROR;
    }
    for (; i < argc; ++i) {
        NativeName native(interp, argv[i]);
        if (native.get() == nullptr) {
            return QEL_ERROR;
        }
        /* A link is deleted, never what it points to. */
        struct stat st;
        if (QelpLstat(native.get(), &st) != 0) {
            // A name that does not exist already is as the script wants it, so it is passed over
            // without an error.
            if (errno == ENOENT) {
                continue;
            }
            return DeleteError(interp, argv[i]);
        }
        if (!S_ISDIR(st.st_mode)) {
            if (QelpDeleteFile(native.get()) != 0) {
                return DeleteError(interp, argv[i]);
            }
            continue;
        }
        Qel_DString failed;
        Qel_DStringInit(&failed);
        int result = QEL_OK;
        // Without -force a directory that still has entries fails with EEXIST and gets its own
        // message. With -force the tree goes, and failed names the entry that could not be
        // removed.
        if (QelpRemoveDirectory(native.get(), force ? 1 : 0, &failed) != 0) {
            if (!force && errno == EEXIST) {
                Qel_ResetResult(interp);
                Qel_PosixError(interp);
                Qel_AppendResult(interp, "error deleting \"", argv[i], "\": directory not empty",
                                 nullptr);
                result = QEL_ERROR;
            } else {
                const char *path = Qel_DStringValue(&failed);
                // Gives the script's word when the directory itself failed, and the native path
                // when something inside it did.
                result = DeleteError(interp,
                                     std::strcmp(path, native.get()) == 0 ? argv[i] : path);
            }
        }
        Qel_DStringFree(&failed);
        // The first failure stops the loop; names deleted before it stay deleted.
        if (result != QEL_OK) {
            return result;
        }
    }
    return QEL_OK;
}

int QelFileMakeDirsCmd(Qel_Interp *interp, int argc, const char **argv) {
    for (int i = 2; i < argc; ++i) {
        // A directory that already exists is no error, so repeating the command succeeds.
        if (MakeDirs(interp, argv[i]) != QEL_OK) {
            return QEL_ERROR;
        }
    }
    return QEL_OK;
}

int QelFileAttrsCmd(Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    // objv starts at the file name. One word lists the attributes, two read one, and an odd count
    // from 3 up sets name and value pairs. An even count from 4 up means an option without its
    // value.
    if (objc != 1 && objc != 2 && objc % 2 == 0) {
        Qel_AppendResult(interp, "wrong # args: must be \"file attributes name ?option? ?value? ",
                         "?option value? ...\"", nullptr);
        return QEL_ERROR;
    }
    const char *fileName = Text(objv[0]);
    NativeName native(interp, fileName);
    if (native.get() == nullptr) {
        return QEL_ERROR;
    }
    if (objc == 1) {
        Qel_Obj *list = Qel_NewListObj(0, nullptr);
        // Keeps the list alive while it is filled and lets it go on the early return below.
        ObjRef hold(list);
        for (int index = 0; qelpFileAttrStrings[index] != nullptr; ++index) {
            Qel_Obj *value;
            // The string table and the procedure table run in parallel, so one index serves both;
            // the string table's null ends the loop. value is usable only after QEL_OK.
            if (qelpFileAttrProcs[index].getProc(interp, index, fileName, native.get(), &value) !=
                QEL_OK) {
                return QEL_ERROR;
            }
            Qel_ListObjAppendElement(nullptr, list, Qel_NewStringObj(qelpFileAttrStrings[index], -1));
            Qel_ListObjAppendElement(nullptr, list, value);
        }
        Qel_SetObjResult(interp, list);
        return QEL_OK;
    }
    if (objc == 2) {
        int index;
        if (Qel_GetIndexFromObj(interp, objv[1], qelpFileAttrStrings, "option", 0, &index) !=
            QEL_OK) {
            return QEL_ERROR;
        }
        Qel_Obj *value;
        if (qelpFileAttrProcs[index].getProc(interp, index, fileName, native.get(), &value) !=
            QEL_OK) {
            return QEL_ERROR;
        }
        Qel_SetObjResult(interp, value);
        return QEL_OK;
    }
    for (int i = 1; i < objc; i += 2) {
        int index;
        if (Qel_GetIndexFromObj(interp, objv[i], qelpFileAttrStrings, "option", 0, &index) !=
            QEL_OK) {
            return QEL_ERROR;
        }
        QelpSetFileAttrProc *set = qelpFileAttrProcs[index].setProc;
        // An attribute without a set procedure can be read but not changed.
        if (set == nullptr) {
            Qel_AppendResult(interp, "cannot set attribute \"", qelpFileAttrStrings[index],
                             "\" for file \"", fileName, "\" : attribute is readonly", nullptr);
            return QEL_ERROR;
        }
        // objv[i + 1] exists because the count is odd here. Pairs are applied in order, so
        // attributes set before a failing pair keep their new values.
        if (set(interp, index, fileName, native.get(), objv[i + 1]) != QEL_OK) {
            return QEL_ERROR;
        }
    }
    return QEL_OK;
}

/* ------------------------------------------------------------------------
 * The commands.
 */

int Qel_FileObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    // Dispatches in two steps: the first switch handles subcommands with their own argument
    // counts, the second those that take exactly one name. volumes is settled before both, since
    // it takes no name.
    if (objc < 2) {
        Qel_WrongNumArgs(interp, 1, objv, "option ?arg ...?");
        return QEL_ERROR;
    }
    int index;
    if (Qel_GetIndexFromObj(interp, objv[1], kFileOptions, "option", 0, &index) != QEL_OK) {
        return QEL_ERROR;
    }
    if (index == FILE_VOLUMES) {
        if (objc != 2) {
            Qel_WrongNumArgs(interp, 1, objv, "volumes");
            return QEL_ERROR;
        }
        return QelpListVolumes(interp);
    }
    // From here on objv[2] exists, which the code below relies on.
    if (objc < 3) {
        Qel_WrongNumArgs(interp, 2, objv, "name ?arg ...?");
        return QEL_ERROR;
    }

    switch (index) {
    case FILE_ATTRIBUTES:
        // Skips the command and subcommand words, because QelFileAttrsCmd expects the file name at
        // index 0.
        return QelFileAttrsCmd(interp, objc - 2, objv + 2);
    case FILE_COPY:
    case FILE_RENAME:
    case FILE_DELETE:
    case FILE_MKDIR: {
        // The extra slot keeps a null after the last word. The strings still belong to the objects
        // in objv; only the pointers are stored.
        std::vector<const char *> argv(static_cast<size_t>(objc) + 1, nullptr);
        for (int i = 0; i < objc; ++i) {
            argv[static_cast<size_t>(i)] = Text(objv[i]);
        }
        /* Usage messages name the subcommand in full, however it was abbreviated. */
        argv[1] = kFileOptions[index];
        switch (index) {
        case FILE_COPY: return QelFileCopyCmd(interp, objc, argv.data());
        case FILE_RENAME: return QelFileRenameCmd(interp, objc, argv.data());
        case FILE_DELETE: return QelFileDeleteCmd(interp, objc, argv.data());
        default: return QelFileMakeDirsCmd(interp, objc, argv.data());
        }
    }
    case FILE_JOIN: {
        std::vector<const char *> names;
        for (int i = 2; i < objc; ++i) {
            names.push_back(Text(objv[i]));
        }
        Qel_DString ds;
        Qel_DStringInit(&ds);
        // With at least three words there is at least one name to join, and a later absolute name
        // replaces those before it.
        Qel_JoinPath(static_cast<int>(names.size()), names.data(), &ds);
        SetResultText(interp, Qel_DStringValue(&ds), Qel_DStringLength(&ds));
        Qel_DStringFree(&ds);
        return QEL_OK;
    }
    case FILE_STAT:
    case FILE_LSTAT: {
        if (objc != 4) {
            return WrongOneName(interp, objv, index, "name varName");
        }
        struct stat st;
        bool link = index == FILE_LSTAT;
        if (GetStatBuf(interp, Text(objv[2]), link, link ? "couldn't lstat" : "couldn't stat",
                       &st) != QEL_OK) {
            return QEL_ERROR;
        }
        return StoreStat(interp, objv[3], st);
    }
    default:
        break;
    }

    /* The rest take exactly one name. */
    if (objc != 3) {
        return WrongOneName(interp, objv, index, "name");
    }
    const char *name = Text(objv[2]);
    switch (index) {
    case FILE_DIRNAME:
        return DirnameOrTail(interp, name, false);
    case FILE_TAIL:
        return DirnameOrTail(interp, name, true);
    case FILE_EXTENSION: {
        const char *ext = QelGetExtension(name);
        return SetResultText(interp, ext != nullptr ? ext : "");
    }
    case FILE_ROOTNAME: {
        const char *ext = QelGetExtension(name);
        // ext points into name, so the difference is the root's length: for "a.tar.gz" it is 5,
        // giving "a.tar". Without an extension -1 takes the whole name.
        int length = ext != nullptr ? static_cast<int>(ext - name) : -1;
        return SetResultText(interp, name, length);
    }
    case FILE_SPLIT: {
        SplitName parts(name);
        Qel_Obj *list = Qel_NewListObj(0, nullptr);
        for (int i = 0; i < parts.count(); ++i) {
            Qel_ListObjAppendElement(nullptr, list, Qel_NewStringObj(parts[i], -1));
        }
        Qel_SetObjResult(interp, list);
        return QEL_OK;
    }
    case FILE_NATIVENAME: {
        NativeName native(interp, name);
        if (native.get() == nullptr) {
            return QEL_ERROR;
        }
        return SetResultText(interp, native.get());
    }
    case FILE_PATHTYPE:
        switch (Qel_GetPathType(name)) {
        case QEL_PATH_ABSOLUTE: return SetResultText(interp, "absolute");
        case QEL_PATH_RELATIVE: return SetResultText(interp, "relative");
        // What remains is a volume-relative name, which the unix convention does not produce.
        default: return SetResultText(interp, "volumerelative");
        }
    case FILE_KANJICODE: {
        int code;
        if (Qel_KanjiFile(interp, name, &code) != QEL_OK) {
            return QEL_ERROR;
        }
        return SetResultText(interp, Qel_KanjiCodeStr[code]);
    }
    case FILE_EXISTS:
    case FILE_EXECUTABLE:
    case FILE_READABLE:
    case FILE_WRITABLE: {
        int mode = index == FILE_EXISTS       ? kExists
                   : index == FILE_EXECUTABLE ? kExecutable
                   : index == FILE_READABLE   ? kReadable
                                              : kWritable;
        // The null interp lets a name that cannot be translated answer 0 without an error message.
        NativeName native(nullptr, name);
        return SetResultBool(interp, native.get() != nullptr && QelAccess(native.get(), mode) == 0);
    }
    case FILE_ISFILE:
    case FILE_ISDIRECTORY:
    case FILE_OWNED: {
        struct stat st;
        bool value = false;
        // Follows links, so a link to a regular file is a file here. st is read only after
        // success; otherwise the answer stays 0. owned compares with the effective user, whose
        // rights the process acts with.
        if (QuietStat(name, &st)) {
            value = index == FILE_ISFILE        ? S_ISREG(st.st_mode)
                    : index == FILE_ISDIRECTORY ? S_ISDIR(st.st_mode)
                                                : st.st_uid == geteuid();
        }
        return SetResultBool(interp, value);
    }
    case FILE_ATIME:
    case FILE_MTIME:
    case FILE_SIZE:
    case FILE_TYPE: {
        struct stat st;
        /* type tells a link from what it points to. */
        if (GetStatBuf(interp, name, index == FILE_TYPE, "couldn't stat", &st) != QEL_OK) {
            return QEL_ERROR;
        }
        switch (index) {
        case FILE_ATIME: Qel_SetObjResult(interp, SignedObj(st.st_atime)); break;
        case FILE_MTIME: Qel_SetObjResult(interp, SignedObj(st.st_mtime)); break;
        case FILE_SIZE:
            // Passed on as text, so a file over 4 GB keeps its exact size.
            Qel_SetObjResult(interp, UnsignedObj(static_cast<unsigned long long>(st.st_size)));
            break;
        default: return SetResultText(interp, TypeName(st.st_mode));
        }
        return QEL_OK;
    }
    case FILE_READLINK: {
        NativeName native(interp, name);
        if (native.get() == nullptr) {
            return QEL_ERROR;
        }
        Qel_DString link;
        Qel_DStringInit(&link);
        int result = QEL_OK;
        if (QelpReadLink(native.get(), &link) != 0) {
            Qel_ResetResult(interp);
            const char *message = Qel_PosixError(interp);
            Qel_AppendResult(interp, "couldn't readlink \"", name, "\": ", message, nullptr);
            result = QEL_ERROR;
        } else {
            SetResultText(interp, Qel_DStringValue(&link), Qel_DStringLength(&link));
        }
        Qel_DStringFree(&link);
        return result;
    }
    default:
        // Each value of FileOption has a case in one of the switches or is handled before them, so
        // this is reached only when a name is added without its code.
        panic("Qel_FileObjCmd: bad option index %d", index);
    }
}

int Qel_CdObjCmd(Qel_ClientData, Qel_Interp *interp, int objc, Qel_Obj *const objv[]) {
    if (objc > 2) {
        Qel_WrongNumArgs(interp, 1, objv, "?dirName?");
        return QEL_ERROR;
    }
    // Without an argument the name is "~", so cd goes to the directory in HOME and fails with the
    // lookup's message when HOME is not set.
    NativeName native(interp, objc == 2 ? Text(objv[1]) : "~");
    if (native.get() == nullptr) {
        return QEL_ERROR;
    }
    return QelChdir(interp, native.get());
}

int Qel_PwdCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    if (argc != 1) {
        Qel_AppendResult(interp, "wrong # args: should be \"", argv[0], "\"", nullptr);
        return QEL_ERROR;
    }
    const char *dir = QelGetCwd(interp);
    if (dir == nullptr) {
        return QEL_ERROR;
    }
    Qel_SetResult(interp, const_cast<char *>(dir), QEL_VOLATILE);
    return QEL_OK;
}
