/*
 * test_lineedit.cc --
 *
 *	How the line editor recognises the terminal's code from the locale
 *	environment and QEL_KANJICODE, and capturing what a prompt writes.
 *	The editing itself is tested through a pseudo-terminal
 *	(tests/lineedit).
 */

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "qelUnixLineEdit.h"
#include "testUtil.h"

namespace {

/* Sets or clears an environment variable for the life of the object. */
class EnvVar {
  public:
    EnvVar(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name)) {
            saved_ = old;
            had_ = true;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~EnvVar() {
        if (had_) {
            setenv(name_, saved_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char *name_;
    std::string saved_;
    bool had_ = false;
};

TEST(LineEdit, TerminalCodeFromTheLocaleThenTheKanjiCode) {
    struct Case {
        const char *lcAll, *lcCtype, *lang, *kanji;
        QelTerminalCode expected;
    } cases[] = {
        {nullptr, nullptr, "ja_JP.UTF-8", "EUC", QelTerminalCode::Utf8},
        {nullptr, nullptr, "ja_JP.utf8", nullptr, QelTerminalCode::Utf8},
        {nullptr, nullptr, "ja_JP.eucJP", nullptr, QelTerminalCode::Euc},
        {nullptr, nullptr, "ja_JP.EUC-JP", "SJIS", QelTerminalCode::Euc},
        {nullptr, nullptr, "ja_JP.SJIS", nullptr, QelTerminalCode::Sjis},
        {nullptr, nullptr, "ja_JP.Shift_JIS", nullptr, QelTerminalCode::Sjis},
        {nullptr, nullptr, "ja_JP.PCK", nullptr, QelTerminalCode::Sjis},
        /* The first variable that is set decides, even over a later one. */
        {"ja_JP.eucJP", nullptr, "ja_JP.UTF-8", nullptr, QelTerminalCode::Euc},
        {"", "ja_JP.SJIS", "ja_JP.UTF-8", nullptr, QelTerminalCode::Sjis},
        /* A locale with no code of its own: the kanji code asked for. */
        {nullptr, nullptr, "C", "EUC", QelTerminalCode::Euc},
        {nullptr, nullptr, nullptr, "SJIS", QelTerminalCode::Sjis},
        {nullptr, nullptr, "ja_JP", "JIS", QelTerminalCode::Utf8},
        {nullptr, nullptr, nullptr, nullptr, QelTerminalCode::Utf8},
    };
    for (const Case &c : cases) {
        EnvVar a("LC_ALL", c.lcAll), b("LC_CTYPE", c.lcCtype), l("LANG", c.lang),
            k("QEL_KANJICODE", c.kanji);
        EXPECT_EQ(QelTerminalKanjiCode(), c.expected)
            << (c.lcAll ? c.lcAll : "-") << " " << (c.lcCtype ? c.lcCtype : "-") << " "
            << (c.lang ? c.lang : "-") << " " << (c.kanji ? c.kanji : "-");
    }
}

/* Writes a prompt through the standard output channel, as a prompt script does. */
void WriteThroughChannel(void *data) {
    Qel_Interp *interp = static_cast<Qel_Interp *>(data);
    Qel_Eval(interp, "puts -nonewline stdout {[1] 日本> }");
}

TEST_F(InterpTest, CaptureStdoutTakesWhatThePromptWrote) {
    std::string text = QelCaptureStdout(WriteThroughChannel, interp);
    EXPECT_EQ(text, "[1] 日本> ");
    /* Standard output is the same descriptor as before afterwards. */
    EXPECT_EQ(QelCaptureStdout([](void *) {}, nullptr), "");
}

/* Without a terminal there is no editor: the plain loop reads the channel. */
TEST_F(InterpTest, NoEditorWithoutATerminal) {
    if (isatty(0) && isatty(1)) {
        GTEST_SKIP() << "run with a terminal";
    }
    EXPECT_EQ(QelLineEditorOpen(interp), nullptr);
    EXPECT_FALSE(QelLineEditorActive(nullptr));
}

}  // namespace
