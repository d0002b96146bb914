/*
 * Conversion between the kanji codes and the wide form: the eight
 * workers, the two dispatchers with their panics, and conversion into an
 * interpreter's internal code.  Malformed input is part of every table;
 * the sanitizer build checks that no worker reads past its input.
 */

#include "kanjiTestUtil.h"
#include "testUtil.h"

namespace {

struct EncodeCase {
    int code;
    std::string bytes;
    Units units;
};

TEST(KanjiEncode, Workers) {
    const EncodeCase cases[] = {
        /* JIS: the designations, the 0x1B unit and kanji pairs. */
        {QEL_JIS, "\x1b$B0!\x1b(B", {0xB0A1}},
        {QEL_JIS, "a\x1b$B0!\x1b(Bb", {'a', 0xB0A1, 'b'}},
        {QEL_JIS, "\x1b$@0!0\"", {0xB0A1, 0xB0A2}},
        {QEL_JIS, "\x1b$B0!\x1b(Jx", {0xB0A1, 'x'}},
        {QEL_JIS, "\x1b(I1\x1b(Ba", {0xB1, 'a'}},
        {QEL_JIS, "\x1b$B0!\x1b(I1", {0xB0A1, 0xB1}},
        {QEL_JIS, "\x1b(I\x1bx", {0x1B, 0xF8}},          /* stray ESC in kana mode */
        {QEL_JIS, "\x1b", {0x1B}},                         /* lone ESC */
        {QEL_JIS, "a\x1b$", {'a', 0x1B, '$'}},             /* cut-off designation */
        {QEL_JIS, "\x1b(", {0x1B, '('}},
        {QEL_JIS, "\x1b(Q", {0x1B, '(', 'Q'}},             /* invalid designation */
        {QEL_JIS, "\x1b$(B0!", {0x1B, '$', '(', 'B', '0', '!'}}, /* not a designation here */
        {QEL_JIS, "\x1b$B0!0", {0xB0A1}},                  /* trailing lone byte dropped */
        {QEL_JIS, "\x1b$B\n ", {0x8AA0}},                  /* any pair in kanji mode */
        {QEL_JIS, "\x1b$B0\x1b(B", {0xB09B, 0xA8C2}},       /* ESC taken as a second byte */
        {QEL_JIS, "\xb1\x80", {0xB1, 0x80}},               /* 8-bit bytes in ASCII mode */
        /* Shift-JIS: the arithmetic mapping at the edges of the trail ranges. */
        {QEL_SJIS, "\x88\x9f", {0xB0A1}},
        {QEL_SJIS, "\x82\xa0", {0xA4A2}},
        {QEL_SJIS, "\x81\x40", {0xA1A1}},
        {QEL_SJIS, "\x88\x7e", {0xAFDF}},
        {QEL_SJIS, "\x88\x80", {0xAFE0}},
        {QEL_SJIS, "\x88\x9e", {0xAFFE}},
        {QEL_SJIS, "\xe0\x40", {0xDFA1}},
        {QEL_SJIS, "\xef\xfc", {0xFEFE}},
        {QEL_SJIS, "\xf0\x40", {0xFFA1}},                  /* first user row */
        {QEL_SJIS, "\xb1z", {0xB1, 'z'}},                  /* half-width kana */
        {QEL_SJIS, "\x80\xa0\xfd\xff", {0x80, 0xA0, 0xFD, 0xFF}},
        {QEL_SJIS, "a\x88", {'a'}},                        /* cut-off character */
        {QEL_SJIS, "\x88", {}},
        /* EUC: kana, JIS X 0212, pairs and cut-off sequences. */
        {QEL_EUC, "\xb0\xa1", {0xB0A1}},
        {QEL_EUC, "\x8e\xb1", {0xB1}},
        {QEL_EUC, "\x8f\xb0\xa1", {0xB021}},
        {QEL_EUC, "\xb0\x41", {0xB0C1}},
        {QEL_EUC, "\x8e\x41", {0xC1}},
        {QEL_EUC, "x\x8e", {'x'}},
        {QEL_EUC, "x\x8f\xb0", {'x'}},
        {QEL_EUC, "x\x8f", {'x'}},
        {QEL_EUC, "x\xb0", {'x'}},
        /* ANY: one unit per byte. */
        {QEL_ANY, "\x88\x9f\x1b$a", {0x88, 0x9F, 0x1B, '$', 'a'}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(Qel_KanjiCodeStr[c.code]) + ": " + Hex(c.bytes));
        EXPECT_EQ(Encode(c.code, c.bytes), c.units);
    }
    EXPECT_EQ(Encode(QEL_EUC, ""), Units{});
}

TEST(KanjiDecode, Workers) {
    const EncodeCase cases[] = {
        {QEL_JIS, "\x1b$B0!\x1b(B", {0xB0A1}},
        {QEL_JIS, "a\x1b$B0!0\"\x1b(Bb", {'a', 0xB0A1, 0xB0A2, 'b'}},
        /* Kanji to kana goes straight through ESC ( I. */
        {QEL_JIS, "\x1b$B0!\x1b(I1\x1b(B", {0xB0A1, 0xB1}},
        {QEL_JIS, "\x1b(I1\x1b(Ba", {0xB1, 'a'}},
        {QEL_JIS, "ab", {'a', 0xB021, 'b'}},                /* JIS X 0212 dropped */
        {QEL_SJIS, "\x88\x9f", {0xB0A1}},
        {QEL_SJIS, "\xb1", {0xB1}},
        {QEL_SJIS, "\xf0\x40", {0xFFA1}},
        {QEL_SJIS, "a", {'a', 0xB021}},
        {QEL_EUC, "\xb0\xa1", {0xB0A1}},
        {QEL_EUC, "\x8e\xb1", {0xB1}},
        {QEL_EUC, "\x8f\xb0\xa1", {0xB021}},
        {QEL_EUC, "a\x8e\x80", {'a', 0x80}},
        {QEL_ANY, "\xb0\xa1\xb1\xb0!a", {0xB0A1, 0xB1, 0xB021, 'a'}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(Qel_KanjiCodeStr[c.code]) + ": " + Hex(c.bytes));
        EXPECT_EQ(Decode(c.code, c.units), c.bytes);
    }
    EXPECT_EQ(Decode(QEL_JIS, {}), "");
}

TEST(KanjiConvert, BetweenCodes) {
    const std::string jis = "\x1b$B0!\x1b(B";
    EXPECT_EQ(Convert(QEL_JIS, QEL_SJIS, jis), "\x88\x9f");
    EXPECT_EQ(Convert(QEL_JIS, QEL_EUC, jis), "\xb0\xa1");
    EXPECT_EQ(Convert(QEL_JIS, QEL_JIS, jis), jis);
    EXPECT_EQ(Convert(QEL_SJIS, QEL_EUC, "\xb1"), "\x8e\xb1");
    /* ANY as a source makes every high byte a single byte... */
    EXPECT_EQ(Convert(QEL_ANY, QEL_EUC, "\xb0\xa1z"), "\x8e\xb0\x8e\xa1z");
    /* ...and as a target writes the EUC bytes of double-byte units. */
    EXPECT_EQ(Convert(QEL_SJIS, QEL_ANY, "\x88\x9f"), "\xb0\xa1");
    /* A class 0x8000 unit survives only in EUC. */
    EXPECT_EQ(Convert(QEL_EUC, QEL_EUC, "\x8f\xb0\xa1"), "\x8f\xb0\xa1");
    EXPECT_EQ(Convert(QEL_EUC, QEL_SJIS, "a\x8f\xb0\xa1"), "a");
}

/*
 * The Shift-JIS mapping is arithmetic over every lead and trail byte,
 * the user rows F0-FC included: each character converts to a unit and
 * back to the same two bytes.
 */
TEST(KanjiConvert, ShiftJisArithmeticRoundTrip) {
    int checked = 0;
    for (int lead = 0x81; lead <= 0xFC; ++lead) {
        if (lead >= 0xA0 && lead <= 0xDF) {
            continue;
        }
        for (int trail = 0x40; trail <= 0xFC; ++trail) {
            if (trail == 0x7F) {
                continue;
            }
            std::string bytes{static_cast<char>(lead), static_cast<char>(trail)};
            Units u = Encode(QEL_SJIS, bytes);
            ASSERT_EQ(u.size(), 1u) << Hex(bytes);
            ASSERT_EQ(u[0] & 0x8080, 0x8080) << Hex(bytes);
            ASSERT_EQ(Decode(QEL_SJIS, u), bytes) << Hex(bytes);
            ++checked;
        }
    }
    EXPECT_EQ(checked, 60 * 188);
    /* Rows beyond the 94 of EUC keep their Shift-JIS form and stay 8-bit. */
    EXPECT_EQ(Encode(QEL_SJIS, "\xf1\x40"), Units{0x81A1});
    EXPECT_EQ(Decode(QEL_SJIS, {0x81A1}), "\xf1\x40");
    EXPECT_EQ(Convert(QEL_SJIS, QEL_SJIS, "\xfc\xfc"), "\xfc\xfc");
    /* First JIS bytes that no Shift-JIS lead makes have no form at all. */
    EXPECT_EQ(Decode(QEL_SJIS, {'a', 0x99A1, 0xA0FE, 'b'}), "ab");
}

/* Every lone byte, and every byte after an ESC or a lead, converts safely. */
TEST(KanjiConvert, AllShortInputsStayInBounds) {
    for (int code = QEL_JIS; code <= QEL_ANY; ++code) {
        for (int a = 1; a < 256; ++a) {
            for (int b = 0; b < 256; b += (a == 0x1B || a >= 0x80) ? 1 : 51) {
                std::string bytes{static_cast<char>(a)};
                if (b != 0) {
                    bytes += static_cast<char>(b);
                }
                Units u = Encode(code, bytes);
                ASSERT_LE(u.size(), bytes.size());
                for (int to = QEL_JIS; to <= QEL_ANY; ++to) {
                    std::string out = Decode(to, u);
                    ASSERT_LE(out.size(), 8 * u.size() + 3);
                }
            }
        }
    }
}

/*
 * No decoder writes a NUL inside its text: units whose bytes in a code
 * would include one have no form in it and are dropped.
 */
TEST(KanjiConvert, NoNulInsideDecodedText) {
    struct {
        Units units;
        int code;
        std::string bytes;
    } cases[] = {
        {{'a', 0x80, 'z'}, QEL_JIS, "az"},            /* a stray 0x80 byte */
        {{'a', 0x80A1, 'z'}, QEL_JIS, "az"},          /* Shift-JIS F09F */
        {{'a', 0xB080, 0xB0A1, 'z'}, QEL_JIS, "a\x1b$B0!\x1b(Bz"},
        {{'a', 0x0100, 'z'}, QEL_JIS, "az"},
        {{'a', 0x0100, 'z'}, QEL_SJIS, "az"},
        {{'a', 0x0100, 'z'}, QEL_EUC, "az"},
        {{'a', 0xB000, 'z'}, QEL_ANY, "az"},          /* EUC 8F B0 80 */
        {{'a', 0xB000, 'z'}, QEL_EUC, "a\x8f\xb0\x80z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Qel_KanjiCodeStr[c.code]);
        EXPECT_EQ(Decode(c.code, c.units), c.bytes);
    }
    /* Every unit, in every code. */
    for (int to = QEL_JIS; to <= QEL_ANY; ++to) {
        for (unsigned u = 1; u <= 0xFFFF; ++u) {
            std::string out = Decode(to, {static_cast<QelWChar>(u)});
            ASSERT_EQ(out.find('\0'), std::string::npos) << Qel_KanjiCodeStr[to] << " " << u;
        }
    }
}

TEST(KanjiConvertDeathTest, UnknownCodesPanic) {
    QelWChar wide[] = {'a', 0};
    EXPECT_DEATH(Qel_KanjiEncode(QEL_NOT_SCANNED, "a", nullptr),
                 "Qel_KanjiEncode: Unknown kanjiCode\\.");
    EXPECT_DEATH(Qel_KanjiDecode(-1, wide, nullptr), "Qel_KanjiDecode: Unknown kanjiCode\\.");
}

class ConvertToInternalTest : public InterpTest {};

TEST_F(ConvertToInternalTest, ConvertsOnlyOtherRecognisedCodes) {
    const std::string sjis = "a\x88\x9f";
    struct {
        int internal;
        std::string text;
        int detected;
        std::string result;
    } cases[] = {
        {QEL_EUC, sjis, QEL_SJIS, "a\xb0\xa1"},
        {QEL_JIS, sjis, QEL_SJIS, "a\x1b$B0!\x1b(B"},
        {QEL_SJIS, "x\x1b$B0!\x1b(B", QEL_JIS, "x\x88\x9f"},
        {QEL_SJIS, sjis, QEL_SJIS, sjis},     /* already in the code */
        {QEL_EUC, "plain", QEL_ANY, "plain"}, /* nothing recognised */
        {QEL_ANY, sjis, QEL_ANY, sjis},       /* the interpreter takes bytes as they are */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Hex(c.text));
        iPtr()->internalCode = c.internal;
        auto text = ExactText(c.text);
        int code = -2;
        char *out = Qel_ConvertToInternal(interp, text.get(), &code);
        EXPECT_EQ(code, c.detected);
        EXPECT_EQ(std::string(out), c.result);
        if (c.result == c.text) {
            EXPECT_EQ(out, text.get());
        } else {
            EXPECT_NE(out, text.get());
            Qel_Free(out);
        }
    }
}

}  // namespace
