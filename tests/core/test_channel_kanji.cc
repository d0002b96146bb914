/*
 * Kanji codes on channels: text written with an output code lands in the
 * file in that code, lines read with an input code come back converted
 * into it, read never converts, and copies convert without splitting a
 * character.  The C library's iconv(3) makes the reference texts.
 */

#include "chanTestUtil.h"

#include <iconv.h>

namespace {

std::string Iconv(const char *to, const char *from, const std::string &in) {
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string out(in.size() * 4 + 16, '\0');
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = out.data();
    size_t ol = out.size();
    EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
    EXPECT_NE(iconv(cd, nullptr, nullptr, &op, &ol), static_cast<size_t>(-1));
    iconv_close(cd);
    out.resize(out.size() - ol);
    return out;
}

const char kUtf8[] = "日本語のテキストと漢字、カタカナ。 ascii too";

class ChannelKanjiTest : public LoopInterpTest {
  protected:
    void SetUp() override {
        LoopInterpTest::SetUp();
        /* An EUC interpreter, as QEL_KANJICODE=EUC makes it: ambiguous text is taken for EUC. */
        AsInterp(interp)->internalCode = QEL_EUC;
        savedAssumeSjis = globalAssumeSjis;
        globalAssumeSjis = 0;
        euc = Iconv("EUC-JP", "UTF-8", kUtf8);
        sjis = Iconv("SHIFT_JIS", "UTF-8", kUtf8);
        jis = Iconv("ISO-2022-JP", "UTF-8", kUtf8);
        Qel_SetVar(interp, "euc", euc.c_str(), 0);
        Qel_SetVar(interp, "name", (dir / "k").c_str(), 0);
    }
    void TearDown() override {
        globalAssumeSjis = savedAssumeSjis;
        LoopInterpTest::TearDown();
    }

    /* The lines gets delivers with the given input code. */
    std::vector<std::string> Lines(const char *inputCode) {
        Qel_SetVar(interp, "code", inputCode, 0);
        EXPECT_EQ(Eval(interp, "set f [open $name]; fconfigure $f -inputCode $code"), "");
        std::vector<std::string> lines;
        Qel_Channel chan = Qel_GetChannel(interp, GlobalVar("f").c_str(), nullptr);
        Qel_DString line;
        Qel_DStringInit(&line);
        while (Qel_Gets(chan, &line) >= 0) {
            lines.emplace_back(Qel_DStringValue(&line), static_cast<size_t>(Qel_DStringLength(&line)));
            Qel_DStringSetLength(&line, 0);
        }
        Qel_DStringFree(&line);
        Eval(interp, "close $f");
        return lines;
    }

    TempDir dir;
    int savedAssumeSjis = 1;
    std::string euc, sjis, jis;
};

TEST_F(ChannelKanjiTest, OutputCodeConvertsWhatIsWritten) {
    ASSERT_EQ(Eval(interp, "set f [open $name w]; fconfigure $f -outputCode SJIS; puts $f $euc; close $f"), "");
    EXPECT_EQ(FileBytes(dir / "k"), sjis + "\n");
    /* The input code is the code lines are delivered in; ANY delivers them as they are. */
    EXPECT_EQ(Lines("EUC"), std::vector<std::string>{euc});
    EXPECT_EQ(Lines("SJIS"), std::vector<std::string>{sjis});
    EXPECT_EQ(Lines("ANY"), std::vector<std::string>{sjis});
    EXPECT_EQ(Lines("JIS"), std::vector<std::string>{jis});
    /* read never converts. */
    EXPECT_EQ(Eval(interp, "set f [open $name]; fconfigure $f -inputCode EUC; set x [read -nonewline $f]; "
                           "close $f; set x"),
              sjis);
}

TEST_F(ChannelKanjiTest, LinesOfMixedCodesAreEachConverted) {
    WriteFileBytes(dir / "k", "plain ascii\n" + sjis + "\n" + euc + "\n" + jis + "\n");
    EXPECT_EQ(Lines("EUC"), (std::vector<std::string>{"plain ascii", euc, euc, euc}));
    EXPECT_EQ(Lines("SJIS"), (std::vector<std::string>{"plain ascii", sjis, sjis, sjis}));
    EXPECT_EQ(Lines("ANY"), (std::vector<std::string>{"plain ascii", sjis, euc, jis}));
    int code = -1;
    ASSERT_EQ(Qel_KanjiFile(interp, (dir / "k").c_str(), &code), QEL_OK);
    EXPECT_EQ(code, QEL_SJIS); /* the first line that has a code decides */
    WriteFileBytes(dir / "a", "only\nascii\n");
    ASSERT_EQ(Qel_KanjiFile(interp, (dir / "a").c_str(), &code), QEL_OK);
    EXPECT_EQ(code, QEL_ANY);
    EXPECT_EQ(Qel_KanjiFile(interp, (dir / "none").c_str(), &code), QEL_ERROR);
    EXPECT_EQ(Result(), "couldn't open \"" + (dir / "none") + "\": no such file or directory");
}

/* A NUL byte inside converted text is kept, and the text on both sides is converted. */
TEST_F(ChannelKanjiTest, ConversionKeepsNulBytes) {
    Qel_Channel chan = Qel_OpenFileChannel(interp, (dir / "k").c_str(), "w", 0644);
    ASSERT_NE(chan, nullptr);
    Qel_RegisterChannel(nullptr, chan);
    ASSERT_EQ(Qel_SetChannelOption(interp, chan, "-outputCode", "SJIS"), QEL_OK);
    std::string text = euc + std::string(1, '\0') + euc;
    EXPECT_EQ(Qel_Write(chan, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
    Qel_UnregisterChannel(nullptr, chan);
    EXPECT_EQ(FileBytes(dir / "k"), sjis + std::string(1, '\0') + sjis);
}

/* A copy through small buffers converts every character, none split between two writes. */
TEST_F(ChannelKanjiTest, CopyConvertsAcrossBufferBoundaries) {
    std::string text;
    for (int i = 0; i < 300; ++i) {
        text += std::string(static_cast<size_t>(i % 7), 'x') + euc + "\n"; /* every alignment */
    }
    WriteFileBytes(dir / "src", text);
    Qel_SetVar(interp, "src", (dir / "src").c_str(), 0);
    ASSERT_EQ(Eval(interp, "set in [open $src]; fconfigure $in -buffersize 97 -translation binary; "
                           "set out [open $name w]; fconfigure $out -outputCode SJIS -translation binary; "
                           "set n [fcopy $in $out]; close $in; close $out; set n"),
              std::to_string(text.size())); /* the count is of bytes read */
    EXPECT_TRUE(FileBytes(dir / "k") == Iconv("SHIFT_JIS", "EUC-JP", text));
}

TEST_F(ChannelKanjiTest, OpenGivesChannelsTheInterpretersDefaultCodes) {
    AsInterp(interp)->defaultInputCode = QEL_EUC;
    AsInterp(interp)->defaultOutputCode = QEL_JIS;
    EXPECT_EQ(Eval(interp, "set f [open $name w]; set x [fconfigure $f -outputCode]; close $f; set x"), "JIS");
    EXPECT_EQ(Eval(interp, "set f [open $name]; set x [fconfigure $f -inputCode]; close $f; set x"), "EUC");
    /* A channel made in C keeps ANY. */
    EXPECT_EQ(Option(interp, Qel_GetStdChannel(QEL_STDOUT), "-outputCode"), "ANY");
}

}  // namespace
