/*
 * qelUnixRegStore.cc --
 *
 *	The store behind the registry command on Linux.  Each root key is a
 *	directory: under $QEL_REGISTRY_DIR when that is set, otherwise
 *	HKEY_CURRENT_USER under the user's configuration directory
 *	($XDG_CONFIG_HOME or ~/.config, then qel/registry, made with mode
 *	0700) and the other roots under the system directory chosen when the
 *	extension was built, which only root may write.  HKEY_PERFORMANCE_DATA
 *	and HKEY_DYN_DATA have no directory: they are empty and refuse every
 *	change.
 *
 *	A sub-key is a directory named after its name folded to lower case
 *	(ASCII letters outside kanji only), so that lookups ignore case with
 *	one open; "/", "%" and a leading "." are escaped as %XX, Shift-JIS
 *	bytes stay as they are.  No key directory therefore starts with ".",
 *	which leaves those names to the store's own files:
 *
 *	    .values     the key's name as written and its values
 *	    .lock       locked with flock while the values are rewritten
 *	    .tmp.*      a values file being written
 *	    .new.*      a key being created
 *	    .del.*      a key being deleted
 *
 *	The values file is a header (magic, version, the key's name, the
 *	number of records, the length and a CRC-32 of the rest) followed by
 *	the records {type, name, data}.  It is only ever replaced whole: the
 *	new file is written beside it, fsync'ed and renamed over it while
 *	the key's lock is held, so a crash leaves the old or the new file and
 *	two writers never interleave.  A key is created the same way (a
 *	fresh directory renamed into place) and deleted by renaming it out
 *	of the way before its contents are removed.  Every name is opened
 *	relative to its parent directory with O_NOFOLLOW, so no key name and
 *	no link planted in the tree leads outside it.
 *
 *	Sub-keys are listed sorted by their folded names; values are kept in
 *	the order they were first set.
 */

#include "qelRegStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qel.h"

#ifndef QEL_REGISTRY_SYSTEM_DIR
#define QEL_REGISTRY_SYSTEM_DIR "/var/lib/qel8.0jp/registry"
#endif

namespace qelreg {

const char *const kRootNames[] = {
    "HKEY_LOCAL_MACHINE", "HKEY_USERS",          "HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER",
    "HKEY_CURRENT_CONFIG", "HKEY_PERFORMANCE_DATA", "HKEY_DYN_DATA",     nullptr,
};

namespace {

struct CodeText {
    int code;
    const char *text;
};

constexpr CodeText kMessages[] = {
    {kNotFound, "The system cannot find the file specified."},
    {kTooManyOpenFiles, "The system cannot open the file."},
    {kAccessDenied, "Access is denied."},
    {kNoMemory, "Not enough storage is available to process this command."},
    {kNetPathNotFound, "The network path was not found."},
    {kInvalidParameter, "The parameter is incorrect."},
    {kDiskFull, "There is not enough space on the disk."},
    {kNotEmpty, "The directory is not empty."},
    {kNameTooLong, "The filename or extension is too long."},
    {kRegistryCorrupt, "The configuration registry database is corrupt."},
    {kBadKey, "The configuration registry key is invalid."},
    {kIoError, "The request could not be performed because of an I/O device error."},
};

constexpr char kValuesFile[] = ".values";
constexpr char kLockFile[] = ".lock";

/* The values file: "QELREG\r\n", then five little-endian 32-bit words. */
constexpr char kMagic[8] = {'Q', 'E', 'L', 'R', 'E', 'G', '\r', '\n'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = sizeof kMagic + 5 * 4;
constexpr std::size_t kRecordHead = 3 * 4;

constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}
constexpr auto kCrcTable = MakeCrcTable();

std::uint32_t Crc32(const char *data, std::size_t length) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        c = kCrcTable[(c ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

void PutWord(std::string &out, std::uint32_t w) {
    char b[4] = {static_cast<char>(w), static_cast<char>(w >> 8), static_cast<char>(w >> 16),
                 static_cast<char>(w >> 24)};
    out.append(b, 4);
}

std::uint32_t GetWord(const char *p) {
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return static_cast<std::uint32_t>(u[0]) | static_cast<std::uint32_t>(u[1]) << 8 |
           static_cast<std::uint32_t>(u[2]) << 16 | static_cast<std::uint32_t>(u[3]) << 24;
}

/* A file descriptor closed when it goes out of scope. */
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_;
};

int OpenDirAt(int dirFd, const char *name) {
    int fd;
    do {
        fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

/* A name for a temporary entry that no other process picks at once. */
std::string UniqueName(const char *prefix) {
    static unsigned counter = 0;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%s%ld.%u.%lx", prefix, static_cast<long>(getpid()), ++counter,
                  static_cast<unsigned long>(now.tv_nsec));
    return buf;
}

bool WriteAll(int fd, const char *data, std::size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

/* Escapes a folded name into the name of its directory. */
std::string EscapeName(std::string_view folded) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(folded.size());
    for (std::size_t i = 0; i < folded.size(); ++i) {
        auto c = static_cast<unsigned char>(folded[i]);
        if (c == '/' || c == '%' || c == '\0' || (i == 0 && c == '.')) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

std::string UnescapeName(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%' && i + 2 < name.size() && HexDigit(name[i + 1]) >= 0 &&
            HexDigit(name[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(name[i + 1]) * 16 + HexDigit(name[i + 2]));
            i += 2;
        } else {
            out += name[i];
        }
    }
    return out;
}

/* Serializes a key's name and values into the contents of its file. */
int Serialize(std::string_view keyName, const std::vector<Value> &values, std::string &out) {
    std::size_t total = kHeaderSize + keyName.size();
    for (const Value &v : values) {
        total += kRecordHead + v.name.size() + v.data.size();
        if (total > kMaxValuesFile) {
            return kNoMemory;
        }
    }
    if (total > kMaxValuesFile) {
        return kNoMemory;
    }
    std::string payload;
    payload.reserve(total - kHeaderSize);
    payload.append(keyName);
    for (const Value &v : values) {
        PutWord(payload, v.type);
        PutWord(payload, static_cast<std::uint32_t>(v.name.size()));
        PutWord(payload, static_cast<std::uint32_t>(v.data.size()));
        payload.append(v.name);
        payload.append(v.data);
    }
    out.clear();
    out.reserve(total);
    out.append(kMagic, sizeof kMagic);
    PutWord(out, kVersion);
    PutWord(out, static_cast<std::uint32_t>(keyName.size()));
    PutWord(out, static_cast<std::uint32_t>(values.size()));
    PutWord(out, static_cast<std::uint32_t>(payload.size()));
    PutWord(out, Crc32(payload.data(), payload.size()));
    out.append(payload);
    return kOk;
}

/*
 * Parses the contents of a values file.  Every length is checked against
 * what is left before it is used, so a damaged file gives an error and
 * never a read past its end or a huge allocation.
 */
int Parse(const std::string &file, std::string *keyName, std::vector<Value> *values) {
    if (file.size() < kHeaderSize || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) {
        return kRegistryCorrupt;
    }
    const char *p = file.data() + sizeof kMagic;
    std::uint32_t version = GetWord(p);
    std::uint32_t nameLen = GetWord(p + 4);
    std::uint32_t count = GetWord(p + 8);
    std::uint32_t payloadLen = GetWord(p + 12);
    std::uint32_t crc = GetWord(p + 16);
    if (version != kVersion || payloadLen != file.size() - kHeaderSize || nameLen > payloadLen ||
        count > (payloadLen - nameLen) / kRecordHead) {
        return kRegistryCorrupt;
    }
    const char *payload = file.data() + kHeaderSize;
    if (Crc32(payload, payloadLen) != crc) {
        return kRegistryCorrupt;
    }
    if (keyName != nullptr) {
        keyName->assign(payload, nameLen);
    }
    std::size_t pos = nameLen;
    std::vector<Value> parsed;
    parsed.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (payloadLen - pos < kRecordHead) {
            return kRegistryCorrupt;
        }
        std::uint32_t type = GetWord(payload + pos);
        std::uint32_t vNameLen = GetWord(payload + pos + 4);
        std::uint32_t dataLen = GetWord(payload + pos + 8);
        pos += kRecordHead;
        std::size_t left = payloadLen - pos;
        if (vNameLen > left || dataLen > left - vNameLen) {
            return kRegistryCorrupt;
        }
        Value v;
        v.type = type;
        v.name.assign(payload + pos, vNameLen);
        v.data.assign(payload + pos + vNameLen, dataLen);
        pos += vNameLen + dataLen;
        parsed.push_back(std::move(v));
    }
    if (pos != payloadLen) {
        return kRegistryCorrupt;
    }
    if (values != nullptr) {
        *values = std::move(parsed);
    }
    return kOk;
}

/*
 * Reads the values file of a key directory.  A key without one (made by
 * hand) has no values; its name is then taken from its directory.
 */
int ReadFile(int dirFd, std::string &contents, bool &exists) {
    int fd;
    do {
        fd = openat(dirFd, kValuesFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT) {
            exists = false;
            contents.clear();
            return kOk;
        }
        return CodeFromErrno(errno);
    }
    Fd file(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return CodeFromErrno(errno);
    }
    if (!S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > kMaxValuesFile) {
        return kRegistryCorrupt;
    }
    exists = true;
    contents.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < contents.size()) {
        ssize_t n = pread(fd, contents.data() + got, contents.size() - got,
                          static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return CodeFromErrno(errno);
        }
        if (n == 0) {
            return kRegistryCorrupt; /* Shorter than it said. */
        }
        got += static_cast<std::size_t>(n);
    }
    return kOk;
}

/* Writes a values file beside the old one, syncs it and renames it over. */
int WriteFile(int dirFd, bool isPrivate, const std::string &contents) {
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = UniqueName(".tmp.");
        fd = openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    isPrivate ? 0600 : 0644);
        if (fd < 0 && errno != EEXIST && errno != EINTR) {
            return CodeFromErrno(errno);
        }
    }
    if (fd < 0) {
        return CodeFromErrno(EEXIST);
    }
    int code = kOk;
    if (!WriteAll(fd, contents.data(), contents.size()) || fsync(fd) != 0) {
        code = CodeFromErrno(errno);
    }
    if (close(fd) != 0 && code == kOk) {
        code = CodeFromErrno(errno);
    }
    if (code == kOk && renameat(dirFd, tmp.c_str(), dirFd, kValuesFile) != 0) {
        code = CodeFromErrno(errno);
    }
    if (code != kOk) {
        unlinkat(dirFd, tmp.c_str(), 0);
        return code;
    }
    fsync(dirFd);
    return kOk;
}

/* The exclusive lock of a key, held while its values are rewritten. */
class KeyLock {
  public:
    int Acquire(int dirFd, bool isPrivate) {
        int fd;
        do {
            fd = openat(dirFd, kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        isPrivate ? 0600 : 0644);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            return CodeFromErrno(errno);
        }
        fd_.Reset(fd);
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            return kAccessDenied;
        }
        while (flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                return CodeFromErrno(errno);
            }
        }
        return kOk;
    }
    /* Closing the descriptor drops the lock. */

  private:
    Fd fd_;
};

/*
 * The name stored for a key directory, or its unescaped directory name.
 * Only the header and the name are read: a name that does not fold to
 * the directory's own is not taken, so damage cannot rename a key.
 */
std::string StoredName(int parentFd, const std::string &dirName) {
    std::string folded = UnescapeName(dirName);
    Fd dir(OpenDirAt(parentFd, dirName.c_str()));
    if (dir.get() < 0) {
        return folded;
    }
    Fd file(openat(dir.get(), kValuesFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    char header[kHeaderSize];
    if (file.get() < 0 || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        pread(file.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header, kMagic, sizeof kMagic) != 0 ||
        GetWord(header + sizeof kMagic) != kVersion) {
        return folded;
    }
    std::uint32_t nameLen = GetWord(header + sizeof kMagic + 4);
    if (nameLen != folded.size()) {
        return folded; /* Folding keeps the length. */
    }
    std::string name(nameLen, '\0');
    if (pread(file.get(), name.data(), nameLen, kHeaderSize) != static_cast<ssize_t>(nameLen) ||
        FoldName(name) != folded) {
        return folded;
    }
    return name;
}

/* Creates a sub-key directory: built aside, then renamed into place. */
int CreateSubKey(int parentFd, const std::string &dirName, const std::string &name, bool isPrivate,
                 int &fdOut) {
    std::string tmp;
    bool made = false;
    for (int attempt = 0; attempt < 100 && !made; ++attempt) {
        tmp = UniqueName(".new.");
        if (mkdirat(parentFd, tmp.c_str(), isPrivate ? 0700 : 0755) == 0) {
            made = true;
        } else if (errno != EEXIST && errno != EINTR) {
            return CodeFromErrno(errno);
        }
    }
    if (!made) {
        return CodeFromErrno(EEXIST);
    }
    Fd dir(OpenDirAt(parentFd, tmp.c_str()));
    std::string contents;
    int code = dir.get() < 0 ? CodeFromErrno(errno) : Serialize(name, {}, contents);
    if (code == kOk) {
        code = WriteFile(dir.get(), isPrivate, contents);
    }
    if (code == kOk) {
        int rc = renameat2(parentFd, tmp.c_str(), parentFd, dirName.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL) {
            /* A file system without the flag: only an empty key is replaced. */
            rc = renameat(parentFd, tmp.c_str(), parentFd, dirName.c_str());
        }
        if (rc == 0) {
            fsync(parentFd);
            fdOut = dir.Release();
            return kOk;
        }
        code = (errno == EEXIST || errno == ENOTEMPTY) ? -1 : CodeFromErrno(errno);
    }
    /* Not used: remove it again. */
    if (dir.get() >= 0) {
        unlinkat(dir.get(), kValuesFile, 0);
    }
    unlinkat(parentFd, tmp.c_str(), AT_REMOVEDIR);
    if (code != -1) {
        return code;
    }
    /* Another process created the key meanwhile: open theirs. */
    int fd = OpenDirAt(parentFd, dirName.c_str());
    if (fd < 0) {
        return CodeFromErrno(errno);
    }
    fdOut = fd;
    return kOk;
}

bool IsDirEntry(int dirFd, const struct dirent *entry) {
    if (entry->d_type == DT_DIR) {
        return true;
    }
    if (entry->d_type != DT_UNKNOWN) {
        return false;
    }
    struct stat st;
    return fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

/* The names in a directory; the descriptor stays open and unmoved. */
int ReadDirectory(int dirFd, std::vector<std::string> &names, std::vector<bool> &isDir) {
    int copy = dup(dirFd);
    if (copy < 0) {
        return CodeFromErrno(errno);
    }
    DIR *dir = fdopendir(copy);
    if (dir == nullptr) {
        int err = errno;
        close(copy);
        return CodeFromErrno(err);
    }
    rewinddir(dir);
    int code = kOk;
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                code = CodeFromErrno(errno);
            }
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        names.emplace_back(entry->d_name);
        isDir.push_back(IsDirEntry(dirFd, entry));
    }
    closedir(dir);
    return code;
}

/*
 * Removes a directory tree that has been renamed out of the way, without
 * recursion: each sub-directory is moved up beside it under a new name
 * and removed in its turn, so neither the depth of the tree nor the
 * number of open descriptors grows.  Links are removed, never followed.
 */
void RemoveTree(int parentFd, const std::string &top) {
    std::vector<std::string> work{top};
    int retries = 0;
    while (!work.empty()) {
        std::string name = std::move(work.back());
        work.pop_back();
        Fd dir(OpenDirAt(parentFd, name.c_str()));
        if (dir.get() < 0) {
            unlinkat(parentFd, name.c_str(), 0);
            continue;
        }
        std::vector<std::string> entries;
        std::vector<bool> isDir;
        ReadDirectory(dir.get(), entries, isDir);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!isDir[i]) {
                unlinkat(dir.get(), entries[i].c_str(), 0);
                continue;
            }
            std::string moved = UniqueName(".del.");
            if (renameat(dir.get(), entries[i].c_str(), parentFd, moved.c_str()) == 0) {
                work.push_back(std::move(moved));
            }
        }
        dir.Reset();
        if (unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno == ENOTEMPTY &&
            ++retries < 100) {
            work.push_back(std::move(name)); /* Written into meanwhile: again. */
        }
    }
}

/*
 * The code for a key directory that would not open.  A link in place of
 * a key is refused as access denied: the store never follows one.
 */
int OpenFailure(int parentFd, const std::string &dirName) {
    int err = errno;
    struct stat st;
    if ((err == ENOTDIR || err == ELOOP) &&
        fstatat(parentFd, dirName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return kAccessDenied;
    }
    return CodeFromErrno(err);
}

bool ValidName(std::string_view name) {
    return !name.empty() && name.find('\0') == std::string_view::npos;
}

std::string ConfigHome() {
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        return xdg;
    }
    const char *home = std::getenv("HOME");
    std::string dir;
    if (home != nullptr && home[0] != '\0') {
        dir = home;
    } else {
        struct passwd pw;
        struct passwd *found = nullptr;
        char buf[4096];
        if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
            dir = found->pw_dir;
        }
    }
    return dir + "/.config";
}

/* Makes a directory and its missing parents. */
int MakeDirs(const std::string &path, mode_t mode) {
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') {
            continue;
        }
        std::string prefix = path.substr(0, pos);
        if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
            return CodeFromErrno(errno);
        }
    }
    return kOk;
}

}  // namespace

const char *CodeMessage(int code) {
    for (const CodeText &m : kMessages) {
        if (m.code == code) {
            return m.text;
        }
    }
    return nullptr;
}

int CodeFromErrno(int err) {
    switch (err) {
    case 0:
        return kOk;
    case ENOENT:
    case ENOTDIR:
        return kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:
        return kAccessDenied;
    case ENOMEM:
        return kNoMemory;
    case EMFILE:
    case ENFILE:
        return kTooManyOpenFiles;
    case ENOSPC:
    case EDQUOT:
        return kDiskFull;
    case ENOTEMPTY:
        return kNotEmpty;
    case ENAMETOOLONG:
        return kNameTooLong;
    case EINVAL:
        return kInvalidParameter;
    default:
        return kIoError;
    }
}

std::string FoldName(std::string_view name) {
    std::string out(name);
    char *p = out.data();
    char *end = p + out.size();
    while (p < end) {
        auto c = static_cast<unsigned char>(*p);
        if (globalDoKanjiScan && (c == 0x1B || c >= 0x80)) {
            int code = QEL_ANY;
            p += Qel_KanjiSkip(p, end, &code);
            continue;
        }
        if (c >= 'A' && c <= 'Z') {
            *p = static_cast<char>(c - 'A' + 'a');
        }
        ++p;
    }
    return out;
}

Key::~Key() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

int OpenKey(Root root, const std::vector<std::string> &path, bool create, Key &key) {
    if (path.size() > static_cast<std::size_t>(kMaxDepth)) {
        return kBadKey;
    }
    for (const std::string &name : path) {
        if (!ValidName(name)) {
            return kBadKey;
        }
    }
    if (root == Root::PerformanceData || root == Root::DynData) {
        key.readOnly_ = true;
        return path.empty() ? kOk : (create ? kAccessDenied : kNotFound);
    }

    std::string base;
    const char *env = std::getenv("QEL_REGISTRY_DIR");
    if (env != nullptr && env[0] != '\0') {
        base = env;
        key.private_ = true;
    } else if (root == Root::CurrentUser) {
        base = ConfigHome() + "/qel/registry";
        key.private_ = true;
    } else {
        base = QEL_REGISTRY_SYSTEM_DIR;
        key.private_ = false;
    }
    std::string rootDir = base + "/" + kRootNames[static_cast<int>(root)];
    int fd = open(rootDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        if (!create) {
            /* Nothing has been stored yet: an empty root. */
            return path.empty() ? kOk : kNotFound;
        }
        int code = MakeDirs(rootDir, key.private_ ? 0700 : 0755);
        if (code != kOk) {
            return code;
        }
        fd = open(rootDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) {
        return CodeFromErrno(errno);
    }
    Fd current(fd);
    for (const std::string &name : path) {
        std::string dirName = EscapeName(FoldName(name));
        int child = OpenDirAt(current.get(), dirName.c_str());
        if (child < 0 && errno == ENOENT && create) {
            int code = CreateSubKey(current.get(), dirName, name, key.private_, child);
            if (code != kOk) {
                return code;
            }
        }
        if (child < 0) {
            return OpenFailure(current.get(), dirName);
        }
        current.Reset(child);
    }
    key.fd_ = current.Release();
    return kOk;
}

int ReadValues(const Key &key, std::vector<Value> &values) {
    values.clear();
    if (key.fd_ < 0) {
        return kOk;
    }
    std::string contents;
    bool exists = false;
    int code = ReadFile(key.fd_, contents, exists);
    if (code != kOk || !exists) {
        return code;
    }
    return Parse(contents, nullptr, &values);
}

namespace {

/*
 * Rewrites the values of a key under its lock.  The edit sees the values
 * as they are once the lock is held, so concurrent writers never lose
 * each other's values.
 */
template <typename Edit>
int UpdateValues(int dirFd, bool isPrivate, Edit edit) {
    KeyLock lock;
    int code = lock.Acquire(dirFd, isPrivate);
    if (code != kOk) {
        return code;
    }
    std::string contents;
    bool exists = false;
    code = ReadFile(dirFd, contents, exists);
    if (code != kOk) {
        return code;
    }
    std::string keyName;
    std::vector<Value> values;
    if (exists) {
        code = Parse(contents, &keyName, &values);
        if (code != kOk) {
            return code;
        }
    }
    code = edit(values);
    if (code != kOk) {
        return code;
    }
    code = Serialize(keyName, values, contents);
    return code != kOk ? code : WriteFile(dirFd, isPrivate, contents);
}

std::vector<Value>::iterator FindValue(std::vector<Value> &values, std::string_view name) {
    std::string folded = FoldName(name);
    return std::find_if(values.begin(), values.end(),
                        [&](const Value &v) { return FoldName(v.name) == folded; });
}

}  // namespace

int SetValue(Key &key, const Value &value) {
    if (key.readOnly_) {
        return kAccessDenied;
    }
    if (key.fd_ < 0) {
        return kNotFound;
    }
    if (value.name.find('\0') != std::string::npos) {
        return kInvalidParameter;
    }
    return UpdateValues(key.fd_, key.private_, [&](std::vector<Value> &values) {
        auto it = FindValue(values, value.name);
        if (it != values.end()) {
            /* The name keeps the case it was first written with. */
            it->type = value.type;
            it->data = value.data;
        } else {
            values.push_back(value);
        }
        return static_cast<int>(kOk);
    });
}

int DeleteValue(Key &key, std::string_view name) {
    if (key.readOnly_) {
        return kAccessDenied;
    }
    if (key.fd_ < 0) {
        return kNotFound;
    }
    std::vector<Value> current;
    int code = ReadValues(key, current);
    if (code != kOk) {
        return code;
    }
    if (FindValue(current, name) == current.end()) {
        return kNotFound; /* Nothing to rewrite. */
    }
    return UpdateValues(key.fd_, key.private_, [&](std::vector<Value> &values) {
        auto it = FindValue(values, name);
        if (it == values.end()) {
            return static_cast<int>(kNotFound);
        }
        values.erase(it);
        return static_cast<int>(kOk);
    });
}

int ListSubKeys(const Key &key, std::vector<std::string> &names) {
    names.clear();
    if (key.fd_ < 0) {
        return kOk;
    }
    std::vector<std::string> entries;
    std::vector<bool> isDir;
    int code = ReadDirectory(key.fd_, entries, isDir);
    if (code != kOk) {
        return code;
    }
    std::vector<std::string> dirs;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (isDir[i] && entries[i][0] != '.') {
            dirs.push_back(std::move(entries[i]));
        }
    }
    /* Sorted by folded name: the unescaped directory names. */
    std::vector<std::pair<std::string, std::string>> sorted;
    sorted.reserve(dirs.size());
    for (std::string &d : dirs) {
        sorted.emplace_back(UnescapeName(d), std::move(d));
    }
    std::sort(sorted.begin(), sorted.end());
    for (auto &[folded, dirName] : sorted) {
        names.push_back(StoredName(key.fd_, dirName));
    }
    return kOk;
}

int DeleteSubKey(Key &parent, std::string_view name) {
    if (!ValidName(name)) {
        return kBadKey;
    }
    if (parent.fd_ < 0) {
        return kOk; /* An empty root has nothing to delete. */
    }
    std::string dirName = EscapeName(FoldName(name));
    struct stat st;
    if (fstatat(parent.fd_, dirName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? kOk : CodeFromErrno(errno);
    }
    if (parent.readOnly_) {
        return kAccessDenied;
    }
    if (!S_ISDIR(st.st_mode)) {
        /* Not a key but something planted in its place: remove just it. */
        return unlinkat(parent.fd_, dirName.c_str(), 0) == 0 ? kOk : CodeFromErrno(errno);
    }
    std::string gone = UniqueName(".del.");
    if (renameat(parent.fd_, dirName.c_str(), parent.fd_, gone.c_str()) != 0) {
        return errno == ENOENT ? kOk : CodeFromErrno(errno);
    }
    fsync(parent.fd_);
    RemoveTree(parent.fd_, gone);
    return kOk;
}

}  // namespace qelreg
