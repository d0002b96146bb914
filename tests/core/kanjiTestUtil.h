/*
 * kanjiTestUtil.h --
 *
 *	Helpers for the tests of kanji conversion and wide strings.  Inputs
 *	are copied into heap blocks of exactly their size, so that the
 *	sanitizer build catches any read past a text or a wide string.
 */

#ifndef QEL_KANJI_TEST_UTIL_H
#define QEL_KANJI_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qelInt.h"

using Units = std::vector<QelWChar>;

/* A NUL-terminated copy of the bytes in a block of exactly that size. */
inline std::unique_ptr<char[]> ExactText(const std::string &bytes) {
    std::unique_ptr<char[]> p(new char[bytes.size() + 1]);
    std::memcpy(p.get(), bytes.data(), bytes.size());
    p[bytes.size()] = '\0';
    return p;
}

/* A 0-terminated copy of the units in a block of exactly that size. */
inline std::unique_ptr<QelWChar[]> ExactWide(const Units &units) {
    std::unique_ptr<QelWChar[]> p(new QelWChar[units.size() + 1]);
    std::copy(units.begin(), units.end(), p.get());
    p[units.size()] = 0;
    return p;
}

/* Encodes with Qel_KanjiEncode, checking that counting agrees with writing. */
inline Units Encode(int code, const std::string &bytes) {
    auto text = ExactText(bytes);
    int n = Qel_KanjiEncode(code, text.get(), nullptr);
    std::unique_ptr<QelWChar[]> out(new QelWChar[static_cast<size_t>(n) + 1]);
    EXPECT_EQ(Qel_KanjiEncode(code, text.get(), out.get()), n);
    EXPECT_EQ(out[static_cast<size_t>(n)], 0);
    return Units(out.get(), out.get() + n);
}

/* Decodes with Qel_KanjiDecode, checking that counting agrees with writing. */
inline std::string Decode(int code, const Units &units) {
    auto wide = ExactWide(units);
    int n = Qel_KanjiDecode(code, wide.get(), nullptr);
    std::unique_ptr<char[]> out(new char[static_cast<size_t>(n) + 1]);
    EXPECT_EQ(Qel_KanjiDecode(code, wide.get(), out.get()), n);
    EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
    return std::string(out.get(), static_cast<size_t>(n));
}

inline std::string Convert(int from, int to, const std::string &bytes) {
    return Decode(to, Encode(from, bytes));
}

/* Printable form of bytes for failure messages. */
inline std::string Hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

/* Sets globalAssumeSjis for a scope. */
class AssumeSjisScope {
  public:
    explicit AssumeSjisScope(int v) : saved_(globalAssumeSjis) { globalAssumeSjis = v; }
    ~AssumeSjisScope() { globalAssumeSjis = saved_; }
    AssumeSjisScope(const AssumeSjisScope &) = delete;
    AssumeSjisScope &operator=(const AssumeSjisScope &) = delete;

  private:
    int saved_;
};

#endif
