/*
 * End-of-line translation and end-of-file characters, in both
 * directions, over buffers of 1, 2, 3 and 4096 bytes and driver reads of
 * one byte or as many as fit: a line end split over two buffers or two
 * driver reads must come out the same as one that is not.
 */

#include "chanTestUtil.h"

namespace {

// One way of cutting the input up: bufSize is the size given to the channel, chunk the limit put
// on what the in-memory driver hands over per read. SIZE_MAX stands for no limit.
struct Layout {
    int bufSize;
    size_t chunk;
};

// A buffer of 1 puts the two bytes of every CR LF pair into different buffers, while {4096, 1}
// splits the pair between driver reads although the buffer has room for both. {3, 2} adds driver
// reads shorter than the buffer.
constexpr Layout kLayouts[] = {
    {1, SIZE_MAX}, {2, SIZE_MAX}, {3, SIZE_MAX}, {4096, SIZE_MAX}, {4096, 1}, {3, 2},
};

std::string Describe(const Layout &l) {
    return "buffer " + std::to_string(l.bufSize) +
           (l.chunk == SIZE_MAX ? "" : ", reads of " + std::to_string(l.chunk));
}

// Both expectations belong to the same input. A newline at the very end closes the last line and
// adds no empty one, and a tail without a newline still counts as a line, so "a\nb" and "a\nb\n"
// both give a and b.
struct ReadCase {
    const char *translation;
    const char *eofChar;        /* value of -eofchar */
    std::string input;
    std::string read;           /* what reading everything delivers */
    std::vector<std::string> lines; /* what gets delivers, line by line, before -1 */
};

const std::vector<ReadCase> &ReadCases() {
    // In crlf mode a CR counts only together with the LF after it: "a\r\r\nb\r" keeps the first
    // CR, turns the pair into a newline and keeps the last CR, which has to come out once the end
    // shows that no LF follows. In auto mode a CR, an LF and a CR LF are one newline each, so
    // "a\r\r\n\nb" holds three. The binary strings are built with an explicit length because a
    // plain literal would end at its NUL.
    static const std::vector<ReadCase> cases = {
        {"lf", "", "a\r\nb\n", "a\r\nb\n", {"a\r", "b"}},
        {"lf", "", "a\nb", "a\nb", {"a", "b"}},
        {"binary", "", std::string("a\0b\n", 4), std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
        {"cr", "", "a\rb\r\nc", "a\nb\n\nc", {"a", "b", "\nc"}},
        {"crlf", "", "a\r\nb\rc\nd\r\n", "a\nb\rc\nd\n", {"a", "b\rc\nd"}},
        {"crlf", "", "a\r\r\nb\r", "a\r\nb\r", {"a\r", "b\r"}},
        {"crlf", "", "\r\n\r\n", "\n\n", {"", ""}},
        {"crlf", "", "x\r", "x\r", {"x\r"}},
        {"auto", "", "a\r\nb\rc\nd\n\re", "a\nb\nc\nd\n\ne", {"a", "b", "c", "d", "", "e"}},
        {"auto", "", "a\r", "a\n", {"a"}},
        {"auto", "", "a\r\r\n\nb", "a\n\n\nb", {"a", "", "", "b"}},
        {"auto", "", "\n\r\n", "\n\n", {"", ""}},
        {"lf", "\x1a", "ab\ncd\x1a" "ef\n", "ab\ncd", {"ab", "cd"}},
        {"auto", "#", "a\r\nb#c", "a\nb", {"a", "b"}},
        {"crlf", "#", "a\r#b", "a\r", {"a\r"}},
        {"auto", "#", "#abc", "", {}},
        {"cr", "#", "a\rb#", "a\nb", {"a", "b"}},
    };
    return cases;
}

class TranslationTest : public LoopTest {
  protected:
    // Registers the channel without an interpreter, and the caller must unregister it while the
    // stream still exists. The translation is set before the end-of-file character because binary
    // clears that character.
    Qel_Channel Open(MemStream *m, const ReadCase &c, const Layout &l) {
        Qel_Channel chan = NewMemChannel(m, "mem", QEL_READABLE);
        Qel_RegisterChannel(nullptr, chan);
        SetBufSize(chan, l.bufSize);
        m->chunk = l.chunk;
        // These checks are EXPECT and not ASSERT because a fatal googletest assertion can only be
        // used in a function that returns void.
        EXPECT_EQ(Qel_SetChannelOption(nullptr, chan, "-translation", c.translation), QEL_OK);
        EXPECT_EQ(Qel_SetChannelOption(nullptr, chan, "-eofchar", c.eofChar), QEL_OK);
        return chan;
    }
};

TEST_F(TranslationTest, ReadingEveryModeOverEveryBufferLayout) {
    for (const ReadCase &c : ReadCases()) {
        for (const Layout &l : kLayouts) {
            // The size of the caller's requests is a third place where a line end can fall apart,
            // independent of the buffer and of the driver. Each combination starts with a fresh
            // stream, as reading uses up the input.
            for (int piece : {1, 2, 5, 4096}) {
                SCOPED_TRACE(std::string(c.translation) + " " + testing::PrintToString(c.input) + ", " +
                             Describe(l) + ", read " + std::to_string(piece));
                MemStream m;
                m.input = c.input;
                Qel_Channel chan = Open(&m, c, l);
                EXPECT_EQ(ReadAll(chan, piece), c.read);
                EXPECT_TRUE(Qel_Eof(chan));
                Qel_UnregisterChannel(nullptr, chan);
            }
        }
    }
}

TEST_F(TranslationTest, LinesOfEveryModeOverEveryBufferLayout) {
    for (const ReadCase &c : ReadCases()) {
        for (const Layout &l : kLayouts) {
            SCOPED_TRACE(std::string(c.translation) + " " + testing::PrintToString(c.input) + ", " +
                         Describe(l));
            MemStream m;
            m.input = c.input;
            Qel_Channel chan = Open(&m, c, l);
            std::vector<std::string> lines;
            Qel_DString line;
            Qel_DStringInit(&line);
            // Zero is a valid result, an empty line, so only a negative one ends the loop:
            // "\r\n\r\n" must deliver two empty lines first.
            for (int n; (n = Qel_Gets(chan, &line)) >= 0;) {
                EXPECT_EQ(n, Qel_DStringLength(&line));
                // The length comes from n and not from a terminator, since the binary case has a
                // line of three bytes with a NUL in the middle.
                lines.emplace_back(Qel_DStringValue(&line), static_cast<size_t>(n));
                // Each call must start with an empty string, or the length would no longer equal
                // n.
                Qel_DStringSetLength(&line, 0);
                // Stops the loop if the end is never reported. One line too many is let through so
                // that the comparison below can show it.
                ASSERT_LE(lines.size(), c.lines.size() + 1);
            }
            // The call that returned -1 must not leave any text behind.
            EXPECT_EQ(Qel_DStringLength(&line), 0);
            Qel_DStringFree(&line);
            EXPECT_EQ(lines, c.lines);
            EXPECT_TRUE(Qel_Eof(chan));
            Qel_UnregisterChannel(nullptr, chan);
        }
    }
}

/* The same lines through the value form, mixed with reads of single bytes. */
TEST_F(TranslationTest, LineReadsAndByteReadsShareTheTranslationState) {
    for (const Layout &l : kLayouts) {
        SCOPED_TRACE(Describe(l));
        MemStream m;
        m.input = "ab\r\ncd\re\r\nf";
        // Open uses only the first two fields, so the others stay empty.
        ReadCase c{"auto", "", "", "", {}};
        Qel_Channel chan = Open(&m, c, l);
        Value line(Qel_NewObj());
        EXPECT_EQ(Qel_GetsObj(chan, line), 2);
        char byte;
        // The line above ended at a CR LF. With a buffer of one byte the LF may still be unread at
        // that point, and this read must then drop it and deliver c instead of a second newline.
        EXPECT_EQ(Qel_Read(chan, &byte, 1), 1);
        EXPECT_EQ(byte, 'c');
        // The result counts only the byte added by this call, not the three the value now holds.
        // The line ends at a lone CR, and the e behind it must not be lost while looking for an
        // LF.
        EXPECT_EQ(Qel_GetsObj(chan, line), 1); /* appended: "ab" + "d" */
        EXPECT_EQ(line.str(), "abd");
        EXPECT_EQ(Qel_Read(chan, &byte, 1), 1);
        EXPECT_EQ(byte, 'e');
        EXPECT_EQ(Qel_Read(chan, &byte, 1), 1); /* the pair is one newline */
        EXPECT_EQ(byte, '\n');
        EXPECT_EQ(Qel_Read(chan, &byte, 1), 1);
        EXPECT_EQ(byte, 'f');
        EXPECT_EQ(Qel_Read(chan, &byte, 1), 0);
        Qel_UnregisterChannel(nullptr, chan);
    }
}

/* End of file is true only once a read has met it; gets at the end gives -1. */
TEST_F(TranslationTest, EndOfFileIsSeenOnlyByTheReadThatMeetsIt) {
    MemStream m;
    m.input = "a\nb\n";
    Qel_Channel chan = NewMemChannel(&m, "mem", QEL_READABLE);
    Qel_RegisterChannel(nullptr, chan);
    Qel_DString line;
    Qel_DStringInit(&line);
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        Qel_DStringSetLength(&line, 0);
        int n = Qel_Gets(chan, &line);
        // Records text, result and end-of-file flag as one string. After b the flag is still 0,
        // because the newline completed the line without the end being met; only the third call
        // finds nothing and gives "/-1/1".
        seen.push_back(std::string(Qel_DStringValue(&line)) + "/" + std::to_string(n) + "/" +
                       std::to_string(Qel_Eof(chan)));
    }
    Qel_DStringFree(&line);
    EXPECT_EQ(Joined(seen), "a/1/0 b/1/0 /-1/1");
    Qel_UnregisterChannel(nullptr, chan);
}

TEST_F(TranslationTest, EndOfFileCharacterStaysUntilASeek) {
    MemStream m;
    // The literal is in two parts because d, e and f are hex digits and would otherwise be taken
    // into the \x escape.
    m.input = "abc\x1a" "def";
    Qel_Channel chan = NewMemChannel(&m, "mem", QEL_READABLE);
    Qel_RegisterChannel(nullptr, chan);
    ASSERT_EQ(Qel_SetChannelOption(nullptr, chan, "-eofchar", "\x1a"), QEL_OK);
    char buf[16];
    EXPECT_EQ(Qel_Read(chan, buf, sizeof buf), 3);
    EXPECT_TRUE(Qel_Eof(chan));
    EXPECT_EQ(Qel_Read(chan, buf, sizeof buf), 0);
    // The call reports both bytes as accepted, yet the next read still delivers nothing.
    EXPECT_EQ(Qel_Ungets(chan, "zz", 2, 0), 2); /* ignored while the character stops input */
    EXPECT_EQ(Qel_Read(chan, buf, sizeof buf), 0);
    // Offset 3 holds the end-of-file character, so seeking to 4 lands just behind it, on the d.
    // The seek also has to clear the end-of-file state, or the three remaining bytes could not be
    // read.
    EXPECT_EQ(Qel_Seek(chan, 4, QEL_SEEK_SET), 4);
    EXPECT_FALSE(Qel_Eof(chan));
    EXPECT_EQ(Qel_Read(chan, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "def");
    Qel_UnregisterChannel(nullptr, chan);
}

/* binary clears the end-of-file character of its direction; the order of the pairs counts. */
TEST_F(TranslationTest, BinaryClearsTheEndOfFileCharacterInOrder) {
    MemStream m;
    Qel_Channel chan = NewMemChannel(&m, "mem");
    Qel_RegisterChannel(nullptr, chan);
    ASSERT_EQ(Qel_SetChannelOption(nullptr, chan, "-eofchar", "x"), QEL_OK);
    ASSERT_EQ(Qel_SetChannelOption(nullptr, chan, "-translation", "binary"), QEL_OK);
    // Options read back as a pair, input first and output second, with {} for no character. The
    // single word binary has cleared both sides, and it reads back as lf.
    EXPECT_EQ(Option(nullptr, chan, "-eofchar"), "{} {}");
    EXPECT_EQ(Option(nullptr, chan, "-translation"), "lf lf");
    ASSERT_EQ(Qel_SetChannelOption(nullptr, chan, "-eofchar", "x y"), QEL_OK);
    // Only the input side becomes binary here, so x is cleared while y stays for output.
    ASSERT_EQ(Qel_SetChannelOption(nullptr, chan, "-translation", "binary crlf"), QEL_OK);
    EXPECT_EQ(Option(nullptr, chan, "-eofchar"), "{} y");
    EXPECT_EQ(Option(nullptr, chan, "-translation"), "lf crlf");
    Qel_UnregisterChannel(nullptr, chan);
}

struct WriteCase {
    const char *translation;
    std::string text;
    std::string bytes;
};

TEST_F(TranslationTest, WritingEveryModeOverEveryBufferSize) {
    // In crlf mode each LF gets a CR whatever stands before it, so "x\r\n" goes out with two CRs.
    const WriteCase cases[] = {
        {"lf", "a\nb\n", "a\nb\n"},
        {"binary", "a\r\nb", "a\r\nb"},
        {"cr", "a\nb\n\n", "a\rb\r\r"},
        {"crlf", "a\nb", "a\r\nb"},
        {"crlf", "\n\n", "\r\n\r\n"},
        {"crlf", "x\r\n", "x\r\r\n"},
        {"auto", "a\nb", "a\nb"}, /* lf on Linux files */
        {"platform", "a\n", "a\n"},
    };
    for (const WriteCase &c : cases) {
        for (int size : {1, 2, 3, 4096}) {
            for (int piece : {1, 2, 100}) {
                SCOPED_TRACE(std::string(c.translation) + " " + testing::PrintToString(c.text) +
                             ", buffer " + std::to_string(size) + ", pieces of " + std::to_string(piece));
                MemStream m;
                Qel_Channel chan = NewMemChannel(&m, "mem", QEL_WRITABLE);
                Qel_RegisterChannel(nullptr, chan);
                SetBufSize(chan, size);
                ASSERT_EQ(Qel_SetChannelOption(nullptr, chan, "-translation", c.translation), QEL_OK);
                for (size_t i = 0; i < c.text.size(); i += static_cast<size_t>(piece)) {
                    // The last piece may be shorter: three bytes in pieces of two are written as
                    // two and one.
                    int n = static_cast<int>(std::min(c.text.size() - i, static_cast<size_t>(piece)));
                    // The result counts the caller's bytes, not the translated ones: "a\nb" is 3
                    // in crlf mode although 4 bytes go out.
                    EXPECT_EQ(Qel_Write(chan, c.text.data() + i, n), n);
                }
                // Without the flush a short text would still sit in a buffer of 4096 when the
                // output is compared.
                EXPECT_EQ(Qel_Flush(chan), QEL_OK);
                EXPECT_EQ(m.output, c.bytes);
                for (const std::string &w : m.writes) {
                    EXPECT_LE(w.size(), static_cast<size_t>(size)); /* one buffer per call */
                }
                Qel_UnregisterChannel(nullptr, chan);
            }
        }
    }
}

TEST_F(TranslationTest, APairThatDoesNotFitIsSplitOverTwoBuffers) {
    MemStream m;
    Qel_Channel chan = NewMemChannel(&m, "mem", QEL_WRITABLE);
    Qel_RegisterChannel(nullptr, chan);
    SetBufSize(chan, 2);
    ASSERT_EQ(Qel_SetChannelOption(nullptr, chan, "-translation", "crlf"), QEL_OK);
    EXPECT_EQ(Qel_Write(chan, "a\nb", 3), 3);
    EXPECT_EQ(Qel_Flush(chan), QEL_OK);
    // The a and the CR fill the first buffer of two bytes, and the LF opens the next one before b.
    EXPECT_EQ(m.writes, (std::vector<std::string>{"a\r", "\nb"}));
    Qel_UnregisterChannel(nullptr, chan);
}

TEST_F(TranslationTest, OutputEndOfFileCharacterIsWrittenAtClose) {
    MemStream m;
    Qel_Channel chan = NewMemChannel(&m, "mem", QEL_WRITABLE);
    Qel_RegisterChannel(nullptr, chan);
    // The empty first element leaves input without a character; the second is the one for output.
    ASSERT_EQ(Qel_SetChannelOption(nullptr, chan, "-eofchar", "{} #"), QEL_OK);
    Qel_Write(chan, "data", 4);
    // Nothing was flushed before, so dropping the last reference has to write the buffered data,
    // then the character, and close the driver once.
    EXPECT_EQ(Qel_UnregisterChannel(nullptr, chan), QEL_OK);
    EXPECT_EQ(m.output, "data#");
    EXPECT_EQ(m.closeCount, 1);
}

struct BufferingCase {
    const char *buffering;
    std::vector<std::string> writes; /* output calls after writing "ab\ncd" */
};

TEST_F(TranslationTest, BufferingDecidesWhenOutputGoes) {
    const BufferingCase cases[] = {
        {"full", {}},
        {"line", {"ab\ncd"}},
        {"none", {"ab\ncd"}},
    };
    for (const BufferingCase &c : cases) {
        SCOPED_TRACE(c.buffering);
        MemStream m;
        Qel_Channel chan = NewMemChannel(&m, "mem", QEL_WRITABLE);
        Qel_RegisterChannel(nullptr, chan);
        ASSERT_EQ(Qel_SetChannelOption(nullptr, chan, "-buffering", c.buffering), QEL_OK);
        Qel_Write(chan, "ab\ncd", 5);
        // In line mode the newline sends everything buffered, including the cd behind it, not just
        // the finished line.
        EXPECT_EQ(m.writes, c.writes);
        Qel_Write(chan, "ef", 2);
        // The second text has no newline, so it makes a further call only in mode none; full stays
        // at 0 calls and line at 1.
        EXPECT_EQ(m.writes.size(), c.writes.size() + (std::string(c.buffering) == "none" ? 1 : 0));
        Qel_UnregisterChannel(nullptr, chan);
        // Closing writes whatever full and line still held back, so all three modes end with the
        // same bytes.
        EXPECT_EQ(m.output, "ab\ncdef");
    }
}

}  // namespace
