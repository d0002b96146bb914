/*
 * qelUnixLineEdit.cc --
 *
 *	Line editing for the interactive loop when standard input and output
 *	are terminals: cursor movement, deletion, history recall and a
 *	history file in the user's home directory, built on the editline
 *	library.
 *
 *	The editor always works in UTF-8 (the C.UTF-8 locale, made current
 *	for this thread only while it runs, so that the rest of the process
 *	keeps the C locale), because that is where the width of a character
 *	on the screen is known for every Japanese character.  A terminal in
 *	EUC or Shift-JIS is served through converters on both sides: the
 *	bytes typed are decoded into wide characters as they arrive, and what
 *	the editor writes is encoded into the terminal's code.  The finished
 *	line is encoded back into the terminal's code, so the interpreter
 *	receives the bytes it would have read from the terminal without the
 *	editor, and then goes through the standard input channel's kanji
 *	conversion like any line read from it.  The history file is kept in
 *	UTF-8 whatever the terminal, so that sessions in different terminals
 *	share it.
 */

#include "qelUnixLineEdit.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <histedit.h>
#include <iconv.h>
#include <locale.h>
#include <pwd.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

namespace {

/* Lines kept in the history, in memory and in the file. */
constexpr int kHistorySize = 500;
constexpr char kHistoryFile[] = ".qelsh_history";

/* Locales tried for the editor's UTF-8 work. */
constexpr const char *kUtf8Locales[] = {"C.UTF-8", "C.utf8", "en_US.UTF-8"};

/* iconv names of the terminal codes. */
constexpr const char *IconvName(QelTerminalCode code) {
    switch (code) {
    case QelTerminalCode::Euc: return "EUC-JP";
    case QelTerminalCode::Sjis: return "SHIFT_JIS";
    case QelTerminalCode::Utf8: break;
    }
    return "UTF-8";
}

bool Contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

/* Makes a locale current for this thread while it lives. */
class LocaleScope {
  public:
    explicit LocaleScope(locale_t loc) : saved_(uselocale(loc)) {}
    ~LocaleScope() { uselocale(saved_); }
    LocaleScope(const LocaleScope &) = delete;
    LocaleScope &operator=(const LocaleScope &) = delete;

  private:
    locale_t saved_;
};

/*
 * Converts a whole text with iconv.  Bytes that cannot be converted are
 * replaced by '?', one per byte, so that nothing else of the text is lost.
 */
std::string ConvertAll(iconv_t cd, std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2 + 4);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *in = const_cast<char *>(text.data());
    size_t inLeft = text.size();
    char buffer[256];
    while (inLeft > 0) {
        char *o = buffer;
        size_t oLeft = sizeof buffer;
        size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
        out.append(buffer, static_cast<size_t>(o - buffer));
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            /* An invalid or unconvertible sequence, or one cut short. */
            out.push_back('?');
            ++in;
            --inLeft;
        }
    }
    char *o = buffer;
    size_t oLeft = sizeof buffer;
    iconv(cd, nullptr, nullptr, &o, &oLeft);
    out.append(buffer, static_cast<size_t>(o - buffer));
    return out;
}

}  // namespace

/*
 * The state of the editor of one interactive loop.
 */
struct QelLineEditor {
    Qel_Interp *interp = nullptr;
    QelTerminalCode code = QelTerminalCode::Utf8;
    locale_t utf8 = nullptr;
    EditLine *el = nullptr;
    History *history = nullptr;
    std::string historyPath;
    std::string prompt; /* UTF-8, as the editor shows it */

    /* Terminal code to wide characters (input), UTF-8 to the terminal
     * code (output, and the finished line). */
    iconv_t toWide = reinterpret_cast<iconv_t>(-1);
    iconv_t toTerminal = reinterpret_cast<iconv_t>(-1);
    FILE *out = nullptr;     /* what the editor writes to */
    std::string outCarry;    /* the start of a UTF-8 character cut by a write */
};

namespace {

/*
 * The editor's output for a terminal that is not UTF-8: the UTF-8 the
 * editor writes is encoded into the terminal's code and written to the
 * standard output descriptor.
 */
ssize_t WriteConverted(void *cookie, const char *bytes, size_t size) {
    auto *ed = static_cast<QelLineEditor *>(cookie);
    std::string text = ed->outCarry;
    text.append(bytes, size);
    ed->outCarry.clear();
    /* Keep back a UTF-8 sequence that the next write completes. */
    size_t end = text.size();
    size_t start = end;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) {
        --start;
    }
    if (start > 0) {
        unsigned char lead = static_cast<unsigned char>(text[start - 1]);
        size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (lead >= 0xC0 && end - (start - 1) < need) {
            ed->outCarry = text.substr(start - 1);
            text.resize(start - 1);
        }
    }
    std::string encoded = ConvertAll(ed->toTerminal, text);
    const char *p = encoded.data();
    size_t left = encoded.size();
    while (left > 0) {
        ssize_t n = write(STDOUT_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
}

/*
 * Reads one character from the terminal for the editor: bytes are read
 * one at a time until they make a whole character of the terminal's
 * code.  Answers 1 with the character, 0 at end of file, -1 on error.
 */
int ReadCharacter(EditLine *el, wchar_t *out) {
    void *data = nullptr;
    el_get(el, EL_CLIENTDATA, &data);
    auto *ed = static_cast<QelLineEditor *>(data);
    char pending[8];
    size_t have = 0;
    iconv(ed->toWide, nullptr, nullptr, nullptr, nullptr);
    for (;;) {
        char byte;
        ssize_t n = read(STDIN_FILENO, &byte, 1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            return 0;
        }
        pending[have++] = byte;
        char *in = pending;
        size_t inLeft = have;
        wchar_t wc;
        char *o = reinterpret_cast<char *>(&wc);
        size_t oLeft = sizeof wc;
        size_t r = iconv(ed->toWide, &in, &inLeft, &o, &oLeft);
        if (oLeft == 0) {
            *out = wc;
            return 1;
        }
        if (r == static_cast<size_t>(-1) && errno == EINVAL && have < sizeof pending) {
            continue; /* more bytes of this character to come */
        }
        /* Not a character of the code: drop the bytes read so far. */
        have = 0;
        iconv(ed->toWide, nullptr, nullptr, nullptr, nullptr);
    }
}

char *PromptText(EditLine *el) {
    void *data = nullptr;
    el_get(el, EL_CLIENTDATA, &data);
    return const_cast<char *>(static_cast<QelLineEditor *>(data)->prompt.c_str());
}

std::string HistoryPath() {
    const char *home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        if (struct passwd *pw = getpwuid(getuid())) {
            home = pw->pw_dir;
        }
    }
    if (home == nullptr || *home == '\0') {
        return std::string();
    }
    std::string path = home;
    if (path.back() != '/') {
        path += '/';
    }
    return path + kHistoryFile;
}

/* Whether the standard input channel still reads the terminal on fd 0. */
bool ReadsTerminal(Qel_Channel in) {
    Qel_ClientData handle;
    if (in == nullptr || Qel_GetChannelHandle(in, QEL_READABLE, &handle) != QEL_OK) {
        return false;
    }
    return reinterpret_cast<intptr_t>(handle) == STDIN_FILENO && isatty(STDIN_FILENO);
}

}  // namespace

QelTerminalCode QelTerminalKanjiCode() {
    std::string name;
    for (const char *var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char *value = std::getenv(var);
        if (value != nullptr && *value != '\0') {
            name = value;
            break;
        }
    }
    for (char &c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (Contains(name, "utf-8") || Contains(name, "utf8")) {
        return QelTerminalCode::Utf8;
    }
    if (Contains(name, "euc")) {
        return QelTerminalCode::Euc;
    }
    for (std::string_view sjis : {"sjis", "shift_jis", "shift-jis", "shiftjis", "pck", "cp932"}) {
        if (Contains(name, sjis)) {
            return QelTerminalCode::Sjis;
        }
    }
    /* A locale that names no code of these: the kanji code asked for. */
    if (const char *kanji = std::getenv("QEL_KANJICODE")) {
        if (std::strcmp(kanji, "EUC") == 0) {
            return QelTerminalCode::Euc;
        }
        if (std::strcmp(kanji, "SJIS") == 0) {
            return QelTerminalCode::Sjis;
        }
    }
    return QelTerminalCode::Utf8;
}

QelLineEditor *QelLineEditorOpen(Qel_Interp *interp) {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO) ||
        !ReadsTerminal(Qel_GetStdChannel(QEL_STDIN))) {
        return nullptr;
    }
    /* A terminal that cannot move its cursor (or that nobody named) gets
     * the plain loop, which leaves echo and erasing to the terminal. */
    const char *term = std::getenv("TERM");
    if (term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0) {
        return nullptr;
    }
    locale_t utf8 = nullptr;
    for (const char *name : kUtf8Locales) {
        utf8 = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
        if (utf8 != nullptr) {
            break;
        }
    }
    if (utf8 == nullptr) {
        return nullptr; /* no UTF-8 locale: the plain loop */
    }
    auto *ed = new QelLineEditor;
    ed->interp = interp;
    ed->utf8 = utf8;
    ed->code = QelTerminalKanjiCode();
    ed->toWide = iconv_open("WCHAR_T", IconvName(ed->code));
    if (ed->code != QelTerminalCode::Utf8) {
        ed->toTerminal = iconv_open(IconvName(ed->code), "UTF-8");
    }
    bool converters = ed->toWide != reinterpret_cast<iconv_t>(-1) &&
                      (ed->code == QelTerminalCode::Utf8 ||
                       ed->toTerminal != reinterpret_cast<iconv_t>(-1));
    if (converters) {
        if (ed->code == QelTerminalCode::Utf8) {
            ed->out = stdout;
        } else {
            cookie_io_functions_t io = {nullptr, WriteConverted, nullptr, nullptr};
            ed->out = fopencookie(ed, "w", io);
        }
    }
    if (ed->out != nullptr) {
        LocaleScope scope(utf8);
        ed->el = el_init_fd("qelsh80jp", stdin, ed->out, stderr, STDIN_FILENO, STDOUT_FILENO,
                            STDERR_FILENO);
    }
    if (ed->el == nullptr) {
        QelLineEditorClose(ed);
        return nullptr;
    }
    {
        LocaleScope scope(utf8);
        el_set(ed->el, EL_CLIENTDATA, ed);
        el_set(ed->el, EL_EDITOR, "emacs");
        el_set(ed->el, EL_SIGNAL, 1);
        el_set(ed->el, EL_PROMPT, PromptText);
        el_set(ed->el, EL_GETCFN, ReadCharacter);
        ed->history = history_init();
        HistEvent ev;
        history(ed->history, &ev, H_SETSIZE, kHistorySize);
        history(ed->history, &ev, H_SETUNIQUE, 1);
        el_set(ed->el, EL_HIST, history, ed->history);
        ed->historyPath = HistoryPath();
        if (!ed->historyPath.empty()) {
            history(ed->history, &ev, H_LOAD, ed->historyPath.c_str());
        }
        /* The user's key bindings (~/.editrc), as other editline programs. */
        el_source(ed->el, nullptr);
    }
    return ed;
}

bool QelLineEditorActive(QelLineEditor *ed) {
    return ed != nullptr && ReadsTerminal(Qel_GetStdChannel(QEL_STDIN)) &&
           isatty(STDOUT_FILENO);
}

int QelLineEditorGets(QelLineEditor *ed, std::string_view prompt, Qel_Obj *line) {
    /* What the interpreter wrote must be on the screen before the editor draws. */
    for (int kind : {QEL_STDOUT, QEL_STDERR}) {
        if (Qel_Channel chan = Qel_GetStdChannel(kind)) {
            Qel_Flush(chan);
        }
    }
    std::string text;
    {
        LocaleScope scope(ed->utf8);
        ed->prompt = ed->code == QelTerminalCode::Utf8 ? std::string(prompt) : std::string();
        if (ed->code != QelTerminalCode::Utf8) {
            iconv_t fromTerminal = iconv_open("UTF-8", IconvName(ed->code));
            if (fromTerminal != reinterpret_cast<iconv_t>(-1)) {
                ed->prompt = ConvertAll(fromTerminal, prompt);
                iconv_close(fromTerminal);
            }
        }
        int count = 0;
        const char *got = el_gets(ed->el, &count);
        if (ed->out != nullptr) {
            std::fflush(ed->out);
        }
        if (got == nullptr || count <= 0) {
            return -1;
        }
        text.assign(got, static_cast<size_t>(count));
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        /* Lines worth recalling go into the history, and the file at once:
         * an exit from a script does not come back here. */
        if (text.find_first_not_of(" \t") != std::string::npos) {
            HistEvent ev;
            history(ed->history, &ev, H_ENTER, text.c_str());
            if (!ed->historyPath.empty()) {
                history(ed->history, &ev, H_SAVE, ed->historyPath.c_str());
            }
        }
    }
    if (ed->code != QelTerminalCode::Utf8) {
        text = ConvertAll(ed->toTerminal, text);
    }

    /* The standard input channel's own conversion, as for a line it reads. */
    int length = static_cast<int>(text.size());
    Qel_Channel in = Qel_GetStdChannel(QEL_STDIN);
    Qel_DString option;
    Qel_DStringInit(&option);
    int inputCode = QEL_ANY;
    if (in != nullptr && Qel_GetChannelOption(nullptr, in, "-inputCode", &option) == QEL_OK) {
        Qel_GetKanjiCode(nullptr, Qel_DStringValue(&option), &inputCode);
    }
    Qel_DStringFree(&option);
    int code = QEL_ANY;
    if (inputCode != QEL_ANY && length > 0 &&
        Qel_KanjiString(nullptr, text.data(), text.data() + length, &code) == 0 &&
        code != QEL_ANY && code != inputCode) {
        int n;
        char *converted = QelKanjiConvert(code, inputCode, text.c_str(), &n);
        Qel_AppendToObj(line, converted, n);
        Qel_Free(converted);
        return n;
    }
    Qel_AppendToObj(line, text.data(), length);
    return length;
}

void QelLineEditorClose(QelLineEditor *ed) {
    if (ed == nullptr) {
        return;
    }
    {
        LocaleScope scope(ed->utf8);
        if (ed->el != nullptr) {
            el_end(ed->el);
        }
        if (ed->history != nullptr) {
            history_end(ed->history);
        }
    }
    if (ed->out != nullptr && ed->out != stdout) {
        std::fclose(ed->out);
    }
    if (ed->toWide != reinterpret_cast<iconv_t>(-1)) {
        iconv_close(ed->toWide);
    }
    if (ed->toTerminal != reinterpret_cast<iconv_t>(-1)) {
        iconv_close(ed->toTerminal);
    }
    freelocale(ed->utf8);
    delete ed;
}

std::string QelCaptureStdout(void (*write)(void *), void *data) {
    Qel_Channel out = Qel_GetStdChannel(QEL_STDOUT);
    if (out != nullptr) {
        Qel_Flush(out);
    }
    int capture = memfd_create("qelprompt", MFD_CLOEXEC);
    int saved = capture >= 0 ? dup(STDOUT_FILENO) : -1;
    if (saved < 0 || dup2(capture, STDOUT_FILENO) < 0) {
        /* Cannot capture: the text goes to the screen, as without an editor. */
        if (saved >= 0) {
            close(saved);
        }
        if (capture >= 0) {
            close(capture);
        }
        write(data);
        return std::string();
    }
    write(data);
    if ((out = Qel_GetStdChannel(QEL_STDOUT)) != nullptr) {
        Qel_Flush(out);
    }
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    char buffer[512];
    lseek(capture, 0, SEEK_SET);
    for (;;) {
        ssize_t n = read(capture, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(capture);
    return text;
}
