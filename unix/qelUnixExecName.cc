/*
 * qelUnixExecName.cc --
 *
 *	The running program's own full path, which `info nameofexecutable`
 *	reports and the library search starts from.  Linux names it in
 *	/proc/self/exe; where that cannot be read, the program's first
 *	argument is resolved as a shell would find it (a path, or a name
 *	looked up along PATH).
 */

#include "qelInt.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char *executableName = nullptr;

/* The target of a symbolic link, of any length, or an empty text. */
std::string ReadLink(const char *path) {
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = readlink(path, buffer.data(), buffer.size());
        if (n < 0) {
            return std::string();
        }
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
        if (buffer.size() >= (1u << 20)) {
            return std::string();
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool IsExecutableFile(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

/* The full path of argv0 found as the shell finds programs, or empty. */
std::string SearchPath(const char *argv0) {
    if (argv0 == nullptr || *argv0 == '\0') {
        return std::string();
    }
    std::string found;
    if (std::strchr(argv0, '/') != nullptr) {
        found = argv0;
    } else {
        const char *path = std::getenv("PATH");
        if (path == nullptr) {
            path = "/usr/local/bin:/usr/bin:/bin";
        }
        for (const char *p = path;;) {
            const char *colon = std::strchr(p, ':');
            std::string dir(p, colon != nullptr ? static_cast<size_t>(colon - p) : std::strlen(p));
            std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + argv0;
            if (IsExecutableFile(candidate)) {
                found = candidate;
                break;
            }
            if (colon == nullptr) {
                return std::string();
            }
            p = colon + 1;
        }
    }
    if (char *real = realpath(found.c_str(), nullptr)) {
        found = real;
        std::free(real);
    }
    return found;
}

}  // namespace

void Qel_FindExecutable(const char *argv0) {
    std::string path = ReadLink("/proc/self/exe");
    if (path.empty()) {
        path = SearchPath(argv0);
    }
    if (executableName != nullptr) {
        Qel_Free(executableName);
        executableName = nullptr;
    }
    if (!path.empty()) {
        executableName = QelStrDup(path.c_str());
    }
}

const char *Qel_GetNameOfExecutable() { return executableName; }
