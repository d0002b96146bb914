/*
 * Conversion and recognition checked against the C library's iconv(3),
 * which serves here only as an independent reference: the fixtures are
 * produced by iconv when the test runs, nothing is typed in by hand.
 *
 * Where the kanji converters deliberately differ from iconv:
 *  - Cells that iconv does not map (the empty cells of JIS X 0208, rows
 *    85-94, the Shift-JIS user rows F0-FC) are converted by the same
 *    arithmetic as every other character; iconv rejects them.  They are
 *    checked in test_kanji_conv.cc, not here.
 *  - Half-width katakana have a JIS form, ESC ( I followed by 7-bit
 *    bytes; ISO-2022-JP has no katakana set and iconv rejects them.
 *  - JIS X 0212 characters exist only in EUC; the JIS and Shift-JIS
 *    writers drop them, where iconv reports them as unconvertible.
 *  - Escape sequences: the JIS reader also takes ESC $ @, ESC ( J and
 *    ESC ( I, and does not take ESC $ ( B; iconv's writer only uses
 *    ESC $ B and ESC ( B, so its output reads back either way.  Bytes
 *    with the high bit inside JIS text pass through; iconv rejects them.
 */

#include "kanjiTestUtil.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iconv.h>

namespace {

/* iconv in one call; false when a character cannot be converted. */
bool Iconv(const char *to, const char *from, const std::string &in, std::string *out,
           bool skipInvalid = false) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv_open " << from << " -> " << to;
        return false;
    }
    std::string result;
    std::vector<char> buf(4 * in.size() + 64);
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    bool ok = true;
    for (bool flushing = false;;) {
        char *op = buf.data();
        size_t ol = buf.size();
        size_t r = flushing ? iconv(cd, nullptr, nullptr, &op, &ol) : iconv(cd, &ip, &il, &op, &ol);
        result.append(buf.data(), static_cast<size_t>(op - buf.data()));
        if (r != static_cast<size_t>(-1)) {
            if (flushing) {
                break;
            }
            flushing = true;
            continue;
        }
        if (errno == E2BIG) {
            continue;
        }
        if (errno == EILSEQ && skipInvalid && il > 0) {
            /* Skip one UTF-8 character of the input. */
            do {
                ++ip;
                --il;
            } while (il > 0 && (static_cast<unsigned char>(*ip) & 0xC0) == 0x80);
            continue;
        }
        ok = false;
        break;
    }
    iconv_close(cd);
    *out = result;
    return ok;
}

const int kCodes[] = {QEL_JIS, QEL_SJIS, QEL_EUC};
const char *const kIconvNames[] = {"ISO-2022-JP", "SHIFT_JIS", "EUC-JP"};

/* One text written in the three codes by iconv. */
struct Written {
    std::string in[3];
};

bool WriteAll(const std::string &utf8, Written *w) {
    for (int c : kCodes) {
        if (!Iconv(kIconvNames[c], "UTF-8", utf8, &w->in[c])) {
            return false;
        }
    }
    return true;
}

/* Our conversion between every pair of codes gives iconv's bytes. */
void ExpectParity(const Written &w, const std::string &what) {
    for (int from : kCodes) {
        for (int to : kCodes) {
            std::string got = Convert(from, to, w.in[from]);
            if (got != w.in[to]) {
                ADD_FAILURE() << what << ": " << Qel_KanjiCodeStr[from] << " -> "
                              << Qel_KanjiCodeStr[to] << "\n  from " << Hex(w.in[from])
                              << "\n  got  " << Hex(got) << "\n  want " << Hex(w.in[to]);
                return;
            }
        }
    }
}

/* The JIS X 0208 repertoire that iconv maps, as UTF-8, by row. */
std::vector<std::vector<std::string>> Repertoire() {
    std::vector<std::vector<std::string>> rows;
    for (int row = 1; row <= 84; ++row) {
        std::vector<std::string> chars;
        for (int cell = 1; cell <= 94; ++cell) {
            std::string euc{static_cast<char>(0xA0 + row), static_cast<char>(0xA0 + cell)};
            std::string utf8;
            if (Iconv("UTF-8", "EUC-JP", euc, &utf8)) {
                chars.push_back(utf8);
            }
        }
        rows.push_back(chars);
    }
    return rows;
}

TEST(KanjiIconvParity, EveryJisX0208Character) {
    auto rows = Repertoire();
    size_t count = 0;
    for (auto &row : rows) {
        for (auto &utf8 : row) {
            Written w;
            ASSERT_TRUE(WriteAll(utf8, &w)) << "iconv cannot write " << utf8;
            /* Each character is one unit, the same from every code. */
            Units u = Encode(QEL_EUC, w.in[QEL_EUC]);
            ASSERT_EQ(u.size(), 1u);
            ASSERT_EQ(Encode(QEL_SJIS, w.in[QEL_SJIS]), u);
            ASSERT_EQ(Encode(QEL_JIS, w.in[QEL_JIS]), u);
            ExpectParity(w, utf8);
            ++count;
        }
    }
    /* The whole repertoire as it is defined by the standard. */
    EXPECT_EQ(count, 6879u);
}

/* Long runs of kanji between ASCII lines, in one text. */
TEST(KanjiIconvParity, MixedText) {
    std::string utf8;
    for (int c = 0x20; c < 0x7F; ++c) {
        utf8 += static_cast<char>(c);
    }
    utf8 += "\n";
    auto rows = Repertoire();
    for (size_t r = 0; r < rows.size(); ++r) {
        utf8 += "row " + std::to_string(r + 1) + ":";
        for (auto &ch : rows[r]) {
            utf8 += ch;
        }
        utf8 += (r % 2 ? "\n" : " \t{x}\n");
    }
    Written w;
    ASSERT_TRUE(WriteAll(utf8, &w));
    ExpectParity(w, "mixed text");
}

TEST(KanjiIconvParity, HalfWidthKatakana) {
    int count = 0;
    for (int b = 0xA1; b <= 0xDF; ++b) {
        std::string euc{'\x8e', static_cast<char>(b)};
        std::string utf8, sjis;
        ASSERT_TRUE(Iconv("UTF-8", "EUC-JP", euc, &utf8));
        ASSERT_TRUE(Iconv("SHIFT_JIS", "UTF-8", utf8, &sjis));
        EXPECT_EQ(Convert(QEL_EUC, QEL_SJIS, euc), sjis);
        EXPECT_EQ(Convert(QEL_SJIS, QEL_EUC, sjis), euc);
        /* The JIS form is the kana set of JIS X 0201. */
        std::string jis = std::string("\x1b(I") + static_cast<char>(b & 0x7F) + "\x1b(B";
        EXPECT_EQ(Convert(QEL_SJIS, QEL_JIS, sjis), jis);
        EXPECT_EQ(Convert(QEL_JIS, QEL_EUC, jis), euc);
        ++count;
    }
    EXPECT_EQ(count, 63);
}

TEST(KanjiIconvParity, JisX0212OnlyInEuc) {
    int count = 0;
    for (int a = 0xA1; a <= 0xFE; ++a) {
        for (int b = 0xA1; b <= 0xFE; ++b) {
            std::string euc{'\x8f', static_cast<char>(a), static_cast<char>(b)};
            std::string utf8, back;
            if (!Iconv("UTF-8", "EUC-JP", euc, &utf8)) {
                continue;
            }
            Units u = Encode(QEL_EUC, euc);
            ASSERT_EQ(u.size(), 1u);
            ASSERT_EQ(u[0] & 0x8080, 0x8000);
            ASSERT_EQ(Decode(QEL_EUC, u), euc);
            ASSERT_EQ(Decode(QEL_SJIS, u), "");
            ASSERT_EQ(Decode(QEL_JIS, u), "");
            ++count;
        }
    }
    EXPECT_GT(count, 6000);
}

/* ------------------------------------------------------------------------
 * Recognition of real Japanese text: the manual pages of manpages-ja.
 */

std::string ReadGzip(const std::filesystem::path &path) {
    std::string text;
    gzFile f = gzopen(path.c_str(), "rb");
    if (f == nullptr) {
        return text;
    }
    char buf[65536];
    for (int n; (n = gzread(f, buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<size_t>(n));
    }
    gzclose(f);
    return text;
}

std::vector<std::filesystem::path> ManualPages() {
    std::vector<std::filesystem::path> pages;
    const std::filesystem::path root = "/usr/share/man/ja";
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file() && it->path().extension() == ".gz") {
            pages.push_back(it->path());
        }
    }
    std::sort(pages.begin(), pages.end());
    return pages;
}

bool HasHighByte(const std::string &s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return (c & 0x80) != 0; });
}

int Detect(const std::string &s) {
    int code;
    Qel_KanjiString(nullptr, s.data(), s.data() + s.size(), &code);
    return code;
}

TEST(KanjiRecognition, ManualPages) {
    constexpr size_t kPages = 300;
    auto paths = ManualPages();
    ASSERT_GE(paths.size(), kPages) << "the manpages-ja package is not installed";
    int recognised[3][2] = {};  /* [code][globalAssumeSjis] */
    size_t pages = 0;
    for (size_t i = 0; i < paths.size() && pages < kPages; ++i) {
        std::string utf8 = ReadGzip(paths[i]);
        if (!HasHighByte(utf8)) {
            continue;
        }
        Written w;
        for (int c : kCodes) {
            /* Characters outside JIS X 0208 are left out. */
            Iconv(kIconvNames[c], "UTF-8", utf8, &w.in[c], true);
        }
        if (!HasHighByte(w.in[QEL_EUC])) {
            continue;
        }
        ++pages;
        for (int assume = 0; assume < 2; ++assume) {
            AssumeSjisScope scope(assume);
            for (int c : kCodes) {
                if (Detect(w.in[c]) == c) {
                    ++recognised[c][assume];
                } else if (c != QEL_EUC || assume == 0) {
                    ADD_FAILURE() << paths[i] << " in " << Qel_KanjiCodeStr[c]
                                  << " with globalAssumeSjis " << assume << " reads as "
                                  << Qel_KanjiCodeStr[Detect(w.in[c])];
                }
            }
        }
        /* The recognised text converts back to iconv's bytes. */
        if (pages % 50 == 1) {
            std::string sjis = Convert(QEL_EUC, QEL_SJIS, w.in[QEL_EUC]);
            EXPECT_EQ(sjis, w.in[QEL_SJIS]) << paths[i];
            EXPECT_EQ(Convert(QEL_SJIS, QEL_JIS, sjis), w.in[QEL_JIS]) << paths[i];
        }
    }
    ASSERT_EQ(pages, kPages);
    for (int c : kCodes) {
        for (int assume = 0; assume < 2; ++assume) {
            std::printf("recognised %-4s with globalAssumeSjis %d: %d of %zu pages (%.1f%%)\n",
                        Qel_KanjiCodeStr[c], assume, recognised[c][assume], pages,
                        100.0 * recognised[c][assume] / static_cast<double>(pages));
        }
    }
}

}  // namespace
