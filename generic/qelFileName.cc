/*
 * qelFileName.cc --
 *
 *	File-name text: whether a name is absolute, relative or
 *	volume-relative; splitting a name into elements and joining elements
 *	back; translating a script-level name (a leading "~") into the name
 *	given to system calls; extensions; and the glob command with its
 *	pattern language and directory scan.
 *
 *	Three naming conventions exist: unix (the one this Linux build uses),
 *	windows and mac.  All scanning is kanji-aware: a multi-byte character
 *	is stepped over whole, so that its second byte is never taken for a
 *	separator.
 */

#include "qelFileName.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

// Shared by the functions without a convention argument and by glob. The Conv variants take the
// convention as a parameter, so they work for another platform without changing this.
int platform = QEL_PLATFORM_UNIX;

// Looks at one byte, so callers must stand at the start of a character; loops over names therefore
// move with Next. A windows colon is no separator here, as WindowsRoot deals with the drive.
inline bool IsSep(char c, int conv) {
    switch (conv) {
    case QEL_PLATFORM_WINDOWS:
        return c == '/' || c == '\\';
    case QEL_PLATFORM_MAC:
        return c == ':';
    default:
        return c == '/';
    }
}

/* Steps to the next unit: a multi-byte character or one byte. */
inline const char *Next(const char *p) { return p + QelUnitLength(p, nullptr); }

/*
 * The root of a windows name: a drive letter and colon, two or more
 * separators with a server and share, or a lone separator, followed by
 * any separators.  Returns the length of the root text (0 when there is
 * none) and appends its normal form to out.
 */
int WindowsRoot(const char *name, Qel_DString *out) {
    // Examples of length and root: "c:/a" gives 3 and "c:/", "c:a" gives 2 and "c:",
    // "//srv/share/x" gives 12 and "//srv/share". The length covers the text as written, including
    // repeated separators, while the appended form is the short one, so the two lengths may
    // differ.
    const char *p = name;
    auto isSep = [](char c) { return c == '/' || c == '\\'; };
    if (((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':') {
        const char *q = p + 2;
        bool sep = isSep(*q);
        while (isSep(*q)) {
            ++q;
        }
        Qel_DStringAppend(out, p, 2);
        if (sep) {
            Qel_DStringAppend(out, "/", 1);
        }
        return static_cast<int>(q - p);
    }
    if (isSep(p[0]) && isSep(p[1])) {
        const char *q = p;
        while (isSep(*q)) {
            ++q;
        }
        const char *server = q;
        while (*q != '\0' && !isSep(*q)) {
            q = Next(q);
        }
        const char *serverEnd = q;
        // A server without a share is no network root: "//srv" drops through to the lone-separator
        // case and gives length 2 and root "/".
        if (serverEnd > server && isSep(*q)) {
            while (isSep(*q)) {
                ++q;
            }
            const char *share = q;
            while (*q != '\0' && !isSep(*q)) {
                q = Next(q);
            }
            if (q > share) {
                const char *shareEnd = q;
                while (isSep(*q)) {
                    ++q;
                }
                Qel_DStringAppend(out, "//", 2);
                Qel_DStringAppend(out, server, static_cast<int>(serverEnd - server));
                Qel_DStringAppend(out, "/", 1);
                Qel_DStringAppend(out, share, static_cast<int>(shareEnd - share));
                return static_cast<int>(q - p);
            }
        }
    }
    if (isSep(p[0])) {
        const char *q = p;
        while (isSep(*q)) {
            ++q;
        }
        Qel_DStringAppend(out, "/", 1);
        return static_cast<int>(q - p);
    }
    return 0;
}

/* The kind of a windows root: 0 none, 1 volume-relative, 2 absolute. */
int WindowsRootKind(const char *name) {
    Qel_DString root;
    Qel_DStringInit(&root);
    int length = WindowsRoot(name, &root);
    int kind = 0;
    if (length > 0) {
        // The normal form is short enough to tell the kinds apart by its first characters: "c:/"
        // is absolute, "c:" depends on the drive's current directory, "//srv/share" is absolute.
        // For the root "/", r[1] is the closing NUL, so both earlier tests fail.
        const char *r = Qel_DStringValue(&root);
        bool drive = r[1] == ':';
        if (drive) {
            kind = r[2] == '/' ? 2 : 1;
        } else if (r[0] == '/' && r[1] == '/') {
            kind = 2;
        } else {
            kind = 1; /* a lone separator */
        }
    }
    Qel_DStringFree(&root);
    return kind;
}

/* Adds one element to a list of split elements. */
void AddElement(std::string_view element, Qel_DString *all, int *count) {
    // The elements lie back to back in one buffer, each with its NUL counted in used: after "/"
    // and "a" the buffer holds 4 bytes. QelSplitPathConv finds the texts again by walking over
    // these NULs, so count must match them.
    Qel_DStringAppend(all, element.data(), static_cast<int>(element.size()));
    Qel_DStringAppend(all, "", 0);
    all->buf[all->used++] = '\0'; /* keep the NUL between elements */
    (*count)++;
}

/*
 * Cuts a name after its root into pieces at separators; a piece that
 * begins with "~" and is not at the very start gets "./" in front.
 */
void SplitRest(const char *p, const char *start, int conv, Qel_DString *all, int *count) {
    while (*p != '\0') {
        // Runs of separators are skipped together, and a piece is added only when it has text, so
        // "a//b/" gives "a" and "b" with no empty elements.
        while (*p != '\0' && IsSep(*p, conv)) {
            ++p;
        }
        const char *piece = p;
        while (*p != '\0' && !IsSep(*p, conv)) {
            p = Next(p);
        }
        if (p > piece) {
            // start is the beginning of the whole name, root included, so only a tilde at its very
            // front keeps its meaning. "~ann/x" keeps "~ann", while "/~b" gives "/" and "./~b".
            if (*piece == '~' && piece != start) {
                std::string element = conv == QEL_PLATFORM_MAC ? ":" : "./";
                element.append(piece, static_cast<size_t>(p - piece));
                AddElement(element, all, count);
            } else {
                AddElement(std::string_view(piece, static_cast<size_t>(p - piece)), all, count);
            }
        }
    }
}

void SplitMac(const char *name, Qel_DString *all, int *count) {
    // Chooses between two ways of reading the name. Without a colon, "/a/b" becomes the volume
    // "a:" and "b", and "../x" becomes "::" and "x". With one, "vol:a" becomes "vol:" and "a".
    if (std::strchr(name, ':') == nullptr) {
        /* Without colons the name is read the unix way. */
        if (name[0] == '/') {
            const char *p = name;
            while (*p == '/') {
                ++p;
            }
            const char *first = p;
            while (*p != '\0' && *p != '/') {
                p = Next(p);
            }
            if (p > first) {
                std::string root(first, static_cast<size_t>(p - first));
                root += ":";
                AddElement(root, all, count);
            }
            // Moves the start past the volume, so that a tilde after it no longer counts as being
            // at the front and gets its ":".
            name = p;
        }
        for (const char *p = name; *p != '\0';) {
            while (*p == '/') {
                ++p;
            }
            const char *piece = p;
            while (*p != '\0' && *p != '/') {
                p = Next(p);
            }
            std::string_view element(piece, static_cast<size_t>(p - piece));
            // Happens when the name ends in slashes; p is then at the NUL and the loop ends.
            if (element.empty()) {
                continue;
            }
            if (element == ".") {
                AddElement(":", all, count);
            } else if (element == "..") {
                AddElement("::", all, count);
            } else if (element[0] == '~' && piece != name) {
                AddElement(":" + std::string(element), all, count);
            } else {
                AddElement(element, all, count);
            }
        }
        return;
    }
    const char *p = name;
    if (*p != ':') {
        /* A leading name followed by a colon is a volume. */
        const char *piece = p;
        // A colon is known to be in the name and not at its front, so this stops after at least
        // one character.
        while (*p != '\0' && *p != ':') {
            p = Next(p);
        }
        std::string root(piece, static_cast<size_t>(p - piece));
        root += ":";
        AddElement(root, all, count);
        if (*p == ':') {
            ++p;
        }
    } else {
        ++p; /* a leading colon: relative */
    }
    while (*p != '\0') {
        // One colon after an element is only its end and is skipped below; a further one adds a
        // parent step. ":a::b" gives "a", "::", "b".
        if (*p == ':') {
            AddElement("::", all, count); /* each extra colon: the parent */
            ++p;
            continue;
        }
        const char *piece = p;
        while (*p != '\0' && *p != ':') {
            p = Next(p);
        }
        std::string_view element(piece, static_cast<size_t>(p - piece));
        if (element[0] == '~') {
            AddElement(":" + std::string(element), all, count);
        } else {
            AddElement(element, all, count);
        }
        if (*p == ':') {
            ++p;
        }
    }
}

/* Appends one element to a joined unix or windows name. */
void JoinElement(const char *element, int conv, Qel_DString *ds, int startLength) {
    char sep = '/';
    const char *p = element;
    // The length of the name built so far. Text the caller had in ds before startLength is not
    // part of the name and must not be touched or looked at.
    int used = Qel_DStringLength(ds) - startLength;
    if (conv == QEL_PLATFORM_WINDOWS) {
        Qel_DString root;
        Qel_DStringInit(&root);
        int rootLength = WindowsRoot(p, &root);
        if (rootLength > 0) {
            // A root in a later element throws away what the earlier ones built: joining "a" and
            // "c:/b" gives "c:/b".
            Qel_DStringSetLength(ds, startLength);
            Qel_DStringAppend(ds, Qel_DStringValue(&root), Qel_DStringLength(&root));
            p += rootLength;
            used = Qel_DStringLength(ds) - startLength;
        }
        Qel_DStringFree(&root);
    } else if (*p == '/') {
        Qel_DStringSetLength(ds, startLength);
        Qel_DStringAppend(ds, "/", 1);
        while (*p == '/') {
            ++p;
        }
        // The slash is already written, so the rest of the element follows it without another.
        used = 1;
    }
    if (used > 0 && p[0] == '.' && IsSep(p[1], conv) && p[2] == '~') {
        p += 2; /* "./~x" keeps a tilde from meaning a home directory */
    } else if (*p == '~') {
        // A leading "~" begins a new name, just as a root does.
        Qel_DStringSetLength(ds, startLength);
        used = 0;
    }
    // An empty element, or one that was nothing but a root, adds no separator: joining "/a" and ""
    // stays "/a".
    if (*p == '\0') {
        return;
    }
    used = Qel_DStringLength(ds) - startLength;
    if (used > 0) {
        const char *text = Qel_DStringValue(ds) + startLength;
        char last = text[used - 1];
        int code = QEL_ANY;
        // The last byte may have the value of a separator and yet be the second half of a
        // multi-byte character. In that case it separates nothing and a slash is still needed.
        // After a real one none is added, so windows "c:" and "a" join to "c:a".
        bool inKanji = Qel_KanjiEnd(text, text + used, &code);
        if ((last != '/' && last != ':') || inKanji) {
            Qel_DStringAppend(ds, &sep, 1);
        }
    }
    /* Copy with every run of separators made one slash, a trailing run dropped. */
    while (*p != '\0') {
        // Turns "a//b/" into "a/b". Qel_TranslateFileName joins even a single name for this
        // clean-up.
        if (IsSep(*p, conv)) {
            while (IsSep(*p, conv)) {
                ++p;
            }
            if (*p != '\0') {
                Qel_DStringAppend(ds, &sep, 1);
            }
            continue;
        }
        const char *q = Next(p);
        Qel_DStringAppend(ds, p, static_cast<int>(q - p));
        p = q;
    }
}

void JoinMac(int count, const char *const *elements, Qel_DString *ds, int startLength) {
    // Joins "a" and "b" to ":a:b", and "vol:", "a", "b" to "vol:a:b". A lone "a" stays as it is.
    for (int i = 0; i < count; ++i) {
        const char *e = elements[i];
        if (*e == '\0') {
            continue;
        }
        const char *colon = std::strchr(e, ':');
        // A colon that is not at the front marks a volume, which starts the name anew.
        bool root = colon != nullptr && colon != e;
        if (root) {
            Qel_DStringSetLength(ds, startLength);
        } else if (*e == ':' && e[1] == '~') {
            ++e; /* ":~x" in the middle */
        } else if (*e == '~') {
            Qel_DStringSetLength(ds, startLength);
        }
        int used = Qel_DStringLength(ds) - startLength;
        // An element beginning with a colon, such as "::", brings its own separator: ":a" and "::"
        // make ":a::", and a following "b" makes ":a::b".
        if (used > 0 && *e != ':' && ds->buf[ds->used - 1] != ':') {
            Qel_DStringAppend(ds, ":", 1);
        } else if (used == 0 && !root && *e != ':' && *e != '~' && count > 1) {
            Qel_DStringAppend(ds, ":", 1);
        }
        Qel_DStringAppend(ds, e, -1);
    }
}

}  // namespace

int QelGetPlatform() { return platform; }

// Takes effect for later calls only; names already split or joined keep the form they have.
void QelSetPlatform(int value) { platform = value; }

int QelGetPathTypeConv(const char *name, int conv) {
    // A leading tilde counts as absolute in each convention. The user is not looked up, so this
    // holds for an unknown user as well.
    if (name[0] == '~') {
        return QEL_PATH_ABSOLUTE;
    }
    switch (conv) {
    case QEL_PLATFORM_WINDOWS:
        switch (WindowsRootKind(name)) {
        case 0: return QEL_PATH_RELATIVE;
        case 1: return QEL_PATH_VOLUME_RELATIVE;
        default: return QEL_PATH_ABSOLUTE;
        }
    case QEL_PLATFORM_MAC:
        // On the mac a leading colon means relative: ":a" is relative and "vol:a" absolute. Only
        // names without a colon are judged by a leading slash.
        if (name[0] == ':') {
            return QEL_PATH_RELATIVE;
        }
        if (std::strchr(name, ':') != nullptr) {
            return QEL_PATH_ABSOLUTE;
        }
        return name[0] == '/' ? QEL_PATH_ABSOLUTE : QEL_PATH_RELATIVE;
    default:
        return name[0] == '/' ? QEL_PATH_ABSOLUTE : QEL_PATH_RELATIVE;
    }
}

int Qel_GetPathType(const char *name) { return QelGetPathTypeConv(name, platform); }

void QelSplitPathConv(const char *name, int conv, int *countOut, char ***arrayOut) {
    // Collects the element texts first, since the size of the block handed out depends on both
    // their number and their length.
    Qel_DString all;
    Qel_DStringInit(&all);
    int count = 0;
    switch (conv) {
    case QEL_PLATFORM_WINDOWS: {
        Qel_DString root;
        Qel_DStringInit(&root);
        int length = WindowsRoot(name, &root);
        if (length > 0) {
            AddElement(std::string_view(Qel_DStringValue(&root),
                                        static_cast<size_t>(Qel_DStringLength(&root))),
                       &all, &count);
        }
        Qel_DStringFree(&root);
        // Cutting begins after the root, but the start passed is that of the whole name, so "c:~x"
        // gives "c:" and "./~x".
        SplitRest(name + length, name, conv, &all, &count);
        break;
    }
    case QEL_PLATFORM_MAC:
        SplitMac(name, &all, &count);
        break;
    default:
        if (name[0] == '/') {
            // The root is an element of its own; SplitRest then skips the slashes, so "/" alone
            // gives just this one.
            AddElement("/", &all, &count);
        }
        SplitRest(name, name, conv, &all, &count);
        break;
    }
    /* One block: the pointers, a null, then the texts. */
    size_t pointers = static_cast<size_t>(count + 1) * sizeof(char *);
    // For "/a" with 8-byte pointers there are 3 pointers, 24 bytes, then 4 bytes of text and 1
    // spare. The pointers come first, so they are aligned and the caller frees everything through
    // the array.
    char *block = Qel_Alloc(static_cast<unsigned>(pointers + static_cast<size_t>(all.used) + 1));
    char **array = reinterpret_cast<char **>(block);
    char *text = block + pointers;
    std::memcpy(text, all.buf, static_cast<size_t>(all.used));
    // Each text ends with its own NUL, so the next one starts strlen + 1 further on.
    for (int i = 0; i < count; ++i) {
        array[i] = text;
        text += std::strlen(text) + 1;
    }
    array[count] = nullptr;
    Qel_DStringFree(&all);
    *countOut = count;
    *arrayOut = array;
}

void Qel_SplitPath(const char *name, int *countOut, char ***arrayOut) {
    QelSplitPathConv(name, platform, countOut, arrayOut);
}

char *QelJoinPathConv(int count, const char *const *elements, int conv, Qel_DString *ds) {
    // ds must be initialised by the caller; the name is added after any text it already holds.
    // Roots and tildes cut back to this point and no further.
    int startLength = Qel_DStringLength(ds);
    if (conv == QEL_PLATFORM_MAC) {
        JoinMac(count, elements, ds, startLength);
    } else {
        for (int i = 0; i < count; ++i) {
            JoinElement(elements[i], conv, ds, startLength);
        }
    }
    // Points into ds, at its beginning rather than at startLength, and is valid until ds is
    // changed or freed.
    return Qel_DStringValue(ds);
}

char *Qel_JoinPath(int count, const char *const *elements, Qel_DString *ds) {
    return QelJoinPathConv(count, elements, platform, ds);
}

/* The home directory for "~user"; only the current user is known. */
const char *QelHomeDirectory(Qel_Interp *interp, const char *user) {
    if (*user == '\0') {
        // A bare "~" takes HOME from the environment, while "~name" takes the directory in the
        // password entry, so the two can differ for one user.
        const char *home = QelGetEnv("HOME");
        if (home == nullptr) {
            if (interp != nullptr) {
                Qel_ResetResult(interp);
                Qel_AppendResult(interp, "couldn't find HOME environment ",
                                 "variable to expand path", nullptr);
            }
            return nullptr;
        }
        return home;
    }
    struct passwd *pw = getpwuid(getuid());
    // A user id without a password entry gives null and is reported like an unknown name. With a
    // null interp both failures are silent.
    if (pw == nullptr || std::strcmp(pw->pw_name, user) != 0) {
        if (interp != nullptr) {
            Qel_ResetResult(interp);
            Qel_AppendResult(interp, "user \"", user, "\" doesn't exist", nullptr);
        }
        return nullptr;
    }
    // This belongs to the C library and may be overwritten by a later password lookup, so callers
    // copy it at once.
    return pw->pw_dir;
}

char *Qel_TranslateFileName(Qel_Interp *interp, const char *name, Qel_DString *ds) {
    // Initialises ds itself, so the buffer passed in must not hold text that still has to be
    // freed. The caller frees it afterwards, after a null answer too.
    Qel_DStringInit(ds);
    if (name[0] == '~') {
        int count;
        char **elements;
        Qel_SplitPath(name, &count, &elements);
        // For "~ann/x" the first element is "~ann", and one character further is the user "ann".
        // The name begins with "~", so there is a first element.
        const char *home = QelHomeDirectory(interp, elements[0] + 1);
        if (home == nullptr) {
            Qel_Free(reinterpret_cast<char *>(elements));
            return nullptr;
        }
        /* The home directory takes the place of the "~user" element, so the
         * rest joins to it with the usual separators. */
        std::vector<const char *> joined(elements, elements + count);
        // With HOME at /home/ann, "~/x/y" becomes "/home/ann", "x", "y" and joins to
        // "/home/ann/x/y".
        joined[0] = home;
        Qel_JoinPath(count, joined.data(), ds);
        // joined still points into this block, so it is freed after the join.
        Qel_Free(reinterpret_cast<char *>(elements));
    } else {
        Qel_JoinPath(1, &name, ds);
    }
    if (platform == QEL_PLATFORM_WINDOWS) {
        // Moves by whole characters, so the second byte of a multi-byte character is never
        // rewritten.
        for (char *p = ds->buf; *p != '\0'; p = const_cast<char *>(Next(p))) {
            if (*p == '/') {
                *p = '\\';
            }
        }
    }
    return Qel_DStringValue(ds);
}

const char *QelGetExtensionConv(const char *name, int conv) {
    // Answers a pointer into name at the last dot, or null, so the caller can take the extension
    // or measure the part before it. "a.tar.gz" gives ".gz", and ".profile" gives the whole name.
    const char *lastSep = nullptr;
    const char *lastDot = nullptr;
    bool macColons = conv == QEL_PLATFORM_MAC && std::strchr(name, ':') != nullptr;
    for (const char *p = name; *p != '\0'; p = Next(p)) {
        char c = *p;
        bool sep;
        switch (conv) {
        case QEL_PLATFORM_WINDOWS: sep = c == '/' || c == '\\' || c == ':'; break;
        case QEL_PLATFORM_MAC: sep = macColons ? c == ':' : c == '/'; break;
        default: sep = c == '/'; break;
        }
        if (sep) {
            lastSep = p;
        } else if (c == '.') {
            lastDot = p;
        }
    }
    // A dot before the last separator belongs to a directory: "a.d/b" has no extension.
    if (lastDot == nullptr || (lastSep != nullptr && lastDot < lastSep)) {
        return nullptr;
    }
    return lastDot;
}

const char *QelGetExtension(const char *name) { return QelGetExtensionConv(name, platform); }

/* ------------------------------------------------------------------------
 * glob.
 */

namespace {

/* The separators of glob patterns, by convention. */
const char *GlobSeparators(const char *pattern) {
    // On the mac the pattern itself decides, by the same rule as splitting: with a colon in it, a
    // slash is an ordinary character.
    switch (platform) {
    case QEL_PLATFORM_WINDOWS:
        return "/\\:";
    case QEL_PLATFORM_MAC:
        return std::strchr(pattern, ':') != nullptr ? ":" : "/";
    default:
        return "/";
    }
}

inline bool IsGlobSep(char c, const char *separators) {
    // strchr also finds the closing NUL of separators, so without the first test the end of a
    // pattern would pass as a separator and scans would run beyond it.
    return c != '\0' && std::strchr(separators, c) != nullptr;
}

/*
 * Matches a directory entry against one pattern element, on wide
 * characters in the interpreter's code, so that "?" takes one Japanese
 * character.  Case-sensitive, as Linux names are.
 */
bool MatchEntry(Qel_Interp *interp, const char *name, const char *pattern) {
    int code = interp != nullptr ? Qel_KanjiCode(interp) : QEL_ANY;
    // With a null destination the call only counts characters, which settles whether the fixed
    // arrays are large enough.
    int n1 = Qel_KanjiEncode(code, name, nullptr);
    int n2 = Qel_KanjiEncode(code, pattern, nullptr);
    QelWChar localName[256], localPattern[128];
    // The limit is below 256, not up to it, because the closing zero takes a place too. Longer
    // texts go to the heap.
    QelWChar *wname = n1 < 256 ? localName : reinterpret_cast<QelWChar *>(Qel_Alloc(
                                                   static_cast<unsigned>((n1 + 1) * sizeof(QelWChar))));
    QelWChar *wpattern = n2 < 128 ? localPattern
                                  : reinterpret_cast<QelWChar *>(Qel_Alloc(
                                        static_cast<unsigned>((n2 + 1) * sizeof(QelWChar))));
    Qel_KanjiEncode(code, name, wname);
    Qel_KanjiEncode(code, pattern, wpattern);
    bool match = Qel_WStringMatch(wname, wpattern) != 0;
    // Only a heap buffer may be freed; comparing with the local array tells the two apart.
    if (wname != localName) {
        Qel_Free(reinterpret_cast<char *>(wname));
    }
    if (wpattern != localPattern) {
        Qel_Free(reinterpret_cast<char *>(wpattern));
    }
    return match;
}

bool Exists(const char *name) {
    struct stat st;
    // Asks lstat first, so a link that points nowhere still counts as an existing name.
    return lstat(name, &st) == 0 || stat(name, &st) == 0;
}

bool IsDirectory(const char *name) {
    struct stat st;
    // Follows links, so glob goes down into a linked directory.
    return stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int QelMatchFiles(Qel_Interp *interp, const char *separators, Qel_DString *head,
                  const char *pattern, const char *patternEnd) {
    // Matches the directory named by head against one pattern element, which ends at patternEnd.
    // Each match is either a result or the head for the rest of the pattern, handed back to
    // QelDoGlob; the two functions call each other once per level.
    std::string element(pattern, static_cast<size_t>(patternEnd - pattern));
    std::string dir = Qel_DStringLength(head) > 0 ? Qel_DStringValue(head) : ".";
    // A head that is no directory simply matches nothing, so a pattern may run into plain files
    // without an error.
    if (!IsDirectory(dir.c_str())) {
        return QEL_OK;
    }
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        Qel_ResetResult(interp);
        Qel_AppendResult(interp, "couldn't read directory \"", Qel_DStringValue(head), "\": ",
                         Qel_ErrnoMsg(errno), nullptr);
        return QEL_ERROR;
    }
    // Entries with a leading dot are shown only when the pattern asks for one, plainly or escaped.
    // So "*" leaves out "." and "..", while ".*" matches them.
    bool dotted = element[0] == '.' || (element[0] == '\\' && element[1] == '.');
    int headLength = Qel_DStringLength(head);
    int result = QEL_OK;
    // The names are collected and the directory is closed before going deeper, so a deep pattern
    // does not hold one open directory for each level. They keep the order readdir gave, unsorted.
    std::vector<std::string> names;
    while (struct dirent *entry = readdir(d)) {
        const char *name = entry->d_name;
        if (name[0] == '.' && !dotted) {
            continue;
        }
        if (MatchEntry(interp, name, element.c_str())) {
            names.emplace_back(name);
        }
    }
    closedir(d);
    for (const std::string &name : names) {
        // Cuts off the previous name and whatever was added after it.
        Qel_DStringSetLength(head, headLength);
        Qel_DStringAppend(head, name.c_str(), static_cast<int>(name.size()));
        // This was the last element, so the entry is a result; it came from readdir and needs no
        // further test.
        if (*patternEnd == '\0') {
            Qel_AppendElement(interp, Qel_DStringValue(head));
            continue;
        }
        if (IsDirectory(Qel_DStringValue(head))) {
            Qel_DStringAppend(head, "/", 1);
            result = QelDoGlob(interp, separators, head, patternEnd + 1);
            if (result != QEL_OK) {
                break;
            }
        }
    }
    Qel_DStringSetLength(head, headLength);
    return result;
}

int QelDoGlob(Qel_Interp *interp, const char *separators, Qel_DString *head, const char *pattern) {
    /* Leading separators (a backslash before one counts as that separator). */
    int count = 0;
    // Works off one element of the pattern: head holds the path found so far, pattern what is
    // still to be matched. Each call leaves head as it found it, so callers can go on with their
    // next name or alternative.
    const char *p = pattern;
    for (;;) {
        if (IsGlobSep(*p, separators)) {
            ++p;
            ++count;
        } else if (*p == '\\' && IsGlobSep(p[1], separators)) {
            p += 2;
            ++count;
        } else {
            break;
        }
    }
    int headLength = Qel_DStringLength(head);
    // Writes one slash for a run of separators, unless head already ends in one. At the end of the
    // pattern none is added, so "a/" is tested and reported as "a".
    if (*p != '\0' && ((headLength > 0 && !IsGlobSep(head->buf[headLength - 1], separators)) ||
                        (headLength == 0 && count > 0))) {
        Qel_DStringAppend(head, "/", 1);
        // Two leading separators begin a network name on windows, so both are kept.
        if (headLength == 0 && count > 1 && platform == QEL_PLATFORM_WINDOWS) {
            Qel_DStringAppend(head, "/", 1);
        }
    }

    /* The next element, up to a separator; braces make alternatives. */
    bool hasGlob = false;
    const char *openBrace = nullptr;
    const char *q = p;
    while (*q != '\0' && !IsGlobSep(*q, separators)) {
        unsigned char c = static_cast<unsigned char>(*q);
        // The second byte of such a character may have the value of a backslash, bracket or brace
        // and must not be read as one.
        if (QelIsKanjiStart(c)) {
            q = Next(q);
            continue;
        }
        if (c == '\\') {
            // The backslash has to be taken out by the matcher, so an element with one is matched
            // against the directory even without a wildcard. Skipping two bytes keeps an escaped
            // brace from opening alternatives.
            hasGlob = true;
            if (q[1] != '\0') {
                q += 2;
                continue;
            }
        } else if (c == '{') {
            openBrace = q;
            // The rest of the element waits until the braces are expanded, and is then examined by
            // the calls for the alternatives.
            break;
        } else if (c == '}') {
            Qel_ResetResult(interp);
            Qel_AppendResult(interp, "unmatched close-brace in file name", nullptr);
            Qel_DStringSetLength(head, headLength);
            return QEL_ERROR;
        } else if (c == '*' || c == '[' || c == ']' || c == '?') {
            hasGlob = true;
        }
        ++q;
    }

    int result = QEL_OK;
    if (openBrace != nullptr) {
        /* Find the matching close brace, then glob each alternative in order. */
        int depth = 0;
        const char *close = nullptr;
        std::vector<std::pair<const char *, const char *>> alternatives;
        const char *altStart = openBrace + 1;
        // Runs to the end of the pattern, past separators, so an alternative may hold several
        // elements, as in "{a/b,c}".
        for (const char *r = openBrace; *r != '\0'; ) {
            unsigned char c = static_cast<unsigned char>(*r);
            if (QelIsKanjiStart(c)) {
                r = Next(r);
                continue;
            }
            if (c == '\\' && r[1] != '\0') {
                r += 2;
                continue;
            }
            if (c == '{') {
                ++depth;
            } else if (c == '}') {
                // Only commas at depth 1 divide: "{a,{b,c}}" gives "a" and "{b,c}", and the inner
                // braces are expanded when that alternative is globbed.
                if (--depth == 0) {
                    alternatives.emplace_back(altStart, r);
                    close = r;
                    break;
                }
            } else if (c == ',' && depth == 1) {
                alternatives.emplace_back(altStart, r);
                altStart = r + 1;
            }
            ++r;
        }
        if (close == nullptr) {
            Qel_ResetResult(interp);
            Qel_AppendResult(interp, "unmatched open-brace in file name", nullptr);
            Qel_DStringSetLength(head, headLength);
            return QEL_ERROR;
        }
        // Taken after the slash may have been added. The expanded patterns start at p, beyond the
        // separators, so going back to headLength would lose that slash.
        int savedLength = Qel_DStringLength(head);
        for (auto &alt : alternatives) {
            // Puts text before, alternative and text after together: "a{b,c}d/e" is globbed as
            // "abd/e" and then "acd/e". A file matched by two alternatives is listed twice.
            std::string expanded(p, static_cast<size_t>(openBrace - p));
            expanded.append(alt.first, static_cast<size_t>(alt.second - alt.first));
            expanded.append(close + 1);
            Qel_DStringSetLength(head, savedLength);
            result = QelDoGlob(interp, separators, head, expanded.c_str());
            if (result != QEL_OK) {
                break;
            }
        }
    } else if (hasGlob) {
        result = QelMatchFiles(interp, separators, head, p, q);
    } else {
        // A plain element needs no directory scan. "src/main.c" is put together over two calls,
        // and its existence is tested once, at the end.
        Qel_DStringAppend(head, p, static_cast<int>(q - p));
        if (*q != '\0') {
            // q still points at the separator, so the next call counts it and writes the slash.
            result = QelDoGlob(interp, separators, head, q);
        } else {
            if (Qel_DStringLength(head) == 0) {
                // Nothing but separators means the root; an empty pattern means the current
                // directory.
                Qel_DStringAppend(head, count > 0 ? "/" : ".", 1);
            }
            if (Exists(Qel_DStringValue(head))) {
                Qel_AppendElement(interp, Qel_DStringValue(head));
            }
        }
    }
    Qel_DStringSetLength(head, headLength);
    return result;
}

int Qel_GlobCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    bool noComplain = false;
    int first = 1;
    for (; first < argc && argv[first][0] == '-'; ++first) {
        if (std::strcmp(argv[first], "-nocomplain") == 0) {
            noComplain = true;
        } else if (std::strcmp(argv[first], "--") == 0) {
            ++first;
            break;
        } else {
            Qel_AppendResult(interp, "bad switch \"", argv[first],
                             "\": must be -nocomplain or --", nullptr);
            return QEL_ERROR;
        }
    }
    if (first >= argc) {
        Qel_AppendResult(interp, "wrong # args: should be \"", argv[0],
                         " ?switches? name ?name ...?\"", nullptr);
        return QEL_ERROR;
    }

    // Matches of all the patterns gather in the result from here on, so it has to start empty.
    Qel_ResetResult(interp);
    for (int i = first; i < argc; ++i) {
        const char *pattern = argv[i];
        const char *separators = GlobSeparators(pattern);
        Qel_DString head;
        Qel_DStringInit(&head);
        int result = QEL_OK;
        if (pattern[0] == '~') {
            const char *p = pattern + 1;
            while (*p != '\0' && !IsGlobSep(*p, separators)) {
                p = Next(p);
            }
            std::string user(pattern + 1, static_cast<size_t>(p - pattern - 1));
            // The user name is looked up, not matched, so wildcards in it cannot work. With
            // -nocomplain the pattern is passed over and the earlier matches stay.
            if (user.find_first_of("\\[]*?{}") != std::string::npos) {
                if (!noComplain) {
                    Qel_ResetResult(interp);
                    Qel_AppendResult(interp, "globbing characters not ",
                                     "supported in user names", nullptr);
                    Qel_DStringFree(&head);
                    return QEL_ERROR;
                }
                Qel_DStringFree(&head);
                continue;
            }
            /* Keep what matched so far: the home lookup resets the result. */
            Qel_Obj *sofar = Qel_GetObjResult(interp);
            Qel_IncrRefCount(sofar);
            const char *home = QelHomeDirectory(interp, user.c_str());
            if (home == nullptr) {
                Qel_DecrRefCount(sofar);
                Qel_DStringFree(&head);
                if (!noComplain) {
                    return QEL_ERROR;
                }
                continue;
            }
            Qel_SetObjResult(interp, sofar);
            Qel_DecrRefCount(sofar);
            Qel_DStringAppend(&head, home, -1);
            // Leaves the separator at the front: "~/a*" goes on with the home directory as head
            // and "/a*" as pattern.
            pattern = p;
        }
        if (result == QEL_OK) {
            // Taken before the pattern runs, because QelDoGlob adds each match to the result as it
            // finds it and may fail halfway.
            Qel_Obj *sofar = Qel_DuplicateObj(Qel_GetObjResult(interp));
            Qel_IncrRefCount(sofar);
            result = QelDoGlob(interp, separators, &head, pattern);
            if (result != QEL_OK) {
                if (!noComplain) {
                    Qel_DecrRefCount(sofar);
                    Qel_DStringFree(&head);
                    return QEL_ERROR;
                }
                Qel_SetObjResult(interp, sofar); /* a skipped pattern adds nothing */
            }
            Qel_DecrRefCount(sofar);
        }
        Qel_DStringFree(&head);
    }

    // Tests the patterns together: one match for one of them is enough, and the others may find
    // nothing. A listed name makes the string non-empty.
    if (!noComplain && Qel_GetStringResult(interp)[0] == '\0') {
        Qel_AppendResult(interp, "no files matched glob pattern",
                         argc - first == 1 ? " \"" : "s \"", nullptr);
        // Lists the patterns as the script gave them, for example: no files matched glob patterns
        // "x* y*".
        for (int i = first; i < argc; ++i) {
            Qel_AppendResult(interp, i > first ? " " : "", argv[i], nullptr);
        }
        Qel_AppendResult(interp, "\"", nullptr);
        return QEL_ERROR;
    }
    return QEL_OK;
}
