/*
 * qelAppInit.cc --
 *
 *	The shell program qelsh80jp: runs a script file or reads commands
 *	interactively.  It works in the C locale, so that numbers are read
 *	and printed the same way whatever the user's settings, names its own
 *	executable by full path (what `info nameofexecutable` reports and the
 *	library search starts from) and hands over to Qel_Main.  The system
 *	splits the command line already; the arguments arrive as they were
 *	given, Japanese text included.
 */

#include <clocale>
#include <string>
#include <unistd.h>

#include "qel.h"

namespace {

/* The full path of this program; lives for the whole run. */
std::string programPath;

int ShellAppInit(Qel_Interp *interp) {
    if (Qel_Init(interp) != QEL_OK) {
        return QEL_ERROR;
    }
    Qel_SetVar(interp, "qel_rcFileName", "~/qelshrc.qel", QEL_GLOBAL_SCOPE);
    return QEL_OK;
}

std::string ExecutablePath() {
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            return std::string();
        }
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::setlocale(LC_ALL, "C");
    programPath = ExecutablePath();
    if (argc > 0 && !programPath.empty()) {
        argv[0] = programPath.data();
    }
    int code = Qel_Main(argc, argv, ShellAppInit);
    /* Only when the exit command itself was taken away; flushes the channels. */
    Qel_Exit(code == QEL_OK ? 0 : 1);
}
