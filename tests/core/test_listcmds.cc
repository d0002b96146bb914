/*
 * The list commands from C: every element the quoting rules can meet
 * survives a round trip through list, llength and lindex, including
 * unbalanced braces, backslashes, a leading "#", empty elements and
 * Shift-JIS characters whose second byte is a syntax character.
 */

#include "testUtil.h"

#include <algorithm>
#include <random>

namespace {

class ListCmdTest : public InterpTest {
  protected:
    /* Invokes a command on the given words; returns its code. */
    int Invoke(std::vector<Qel_Obj *> words) {
        for (Qel_Obj *w : words) {
            Qel_IncrRefCount(w);
        }
        int code = QelObjInvoke(interp, static_cast<int>(words.size()), words.data(), 0);
        for (Qel_Obj *w : words) {
            Qel_DecrRefCount(w);
        }
        return code;
    }
    static Qel_Obj *Str(const std::string &s) {
        return Qel_NewStringObj(s.data(), static_cast<int>(s.size()));
    }
};

TEST_F(ListCmdTest, EveryElementSurvivesTheRoundTrip) {
    std::mt19937 rng(7);
    const char alphabet[] = "ab {}[]$;\"\\\t\n #x";
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::string> elements;
        int n = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < n; ++i) {
            std::string e;
            int len = static_cast<int>(rng() % 6);
            for (int j = 0; j < len; ++j) {
                if (rng() % 6 == 0) {
                    const char trails[] = "\\{}[]\"$;";
                    e += '\x83';
                    e += trails[rng() % 8];
                } else {
                    e += alphabet[rng() % (sizeof alphabet - 1)];
                }
            }
            elements.push_back(e);
        }
        std::vector<Qel_Obj *> words{Str("list")};
        for (auto &e : elements) {
            words.push_back(Str(e));
        }
        ASSERT_EQ(Invoke(words), QEL_OK);
        /* Only the text crosses: the list is parsed again from it. */
        std::string text = Text(Qel_GetObjResult(interp));
        ASSERT_EQ(Invoke({Str("llength"), Str(text)}), QEL_OK) << text;
        ASSERT_EQ(Text(Qel_GetObjResult(interp)), std::to_string(n)) << text;
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(Invoke({Str("lindex"), Str(text), Qel_NewIntObj(i)}), QEL_OK);
            ASSERT_EQ(Text(Qel_GetObjResult(interp)), elements[static_cast<size_t>(i)])
                << "text: " << text;
        }
        /* split and join are byte-wise inverses for one split byte. */
        ASSERT_EQ(Invoke({Str("split"), Str(elements[0]), Str(";")}), QEL_OK);
        std::string pieces = Text(Qel_GetObjResult(interp));
        ASSERT_EQ(Invoke({Str("join"), Str(pieces), Str(";")}), QEL_OK)
            << pieces << " " << Result() << " from " << elements[0];
        ASSERT_EQ(Text(Qel_GetObjResult(interp)), elements[0]) << pieces;
    }
}

TEST_F(ListCmdTest, LoneLeadBytesKeepTheirNeighbours) {
    /* A lead byte without its second byte must not take the separator, a
     * closing brace or an escape's backslash when read back. */
    std::vector<std::vector<std::string>> cases = {
        {"\x83", "x"}, {"x\x83 y", "z"}, {"\\\x83", "q"},
        {"\x83$", "\x83;"}, {"{\x83", "}"}, {"\x83"}, {"p", "\x83"},
        /* A backslash before a lone lead byte, in the middle and at the end. */
        {"\\\x83x}\\\x83\\\x83$", "\\\x83 \\\x83"},
    };
    for (auto &elements : cases) {
        std::vector<Qel_Obj *> words{Str("list")};
        for (auto &e : elements) {
            words.push_back(Str(e));
        }
        ASSERT_EQ(Invoke(words), QEL_OK);
        std::string text = Text(Qel_GetObjResult(interp));
        ASSERT_EQ(Invoke({Str("llength"), Str(text)}), QEL_OK) << text;
        EXPECT_EQ(Text(Qel_GetObjResult(interp)), std::to_string(elements.size())) << text;
        for (size_t i = 0; i < elements.size(); ++i) {
            ASSERT_EQ(Invoke({Str("lindex"), Str(text), Qel_NewIntObj(static_cast<int>(i))}),
                      QEL_OK);
            EXPECT_EQ(Text(Qel_GetObjResult(interp)), elements[i]) << text;
        }
    }
    /* The last element of a text keeps a trailing lead byte as it is. */
    ASSERT_EQ(Invoke({Str("list"), Str("p"), Str("\x83")}), QEL_OK);
    EXPECT_EQ(Text(Qel_GetObjResult(interp)), "p \x83");
    ASSERT_EQ(Invoke({Str("list"), Str("\x83"), Str("p")}), QEL_OK);
    EXPECT_EQ(Text(Qel_GetObjResult(interp)), "\\x83 p");
}

TEST_F(ListCmdTest, SortIsStableAndMatchesTheMerge) {
    /* Keys with many ties; the result must keep input order within a key. */
    std::mt19937 rng(3);
    for (const char *mode : {"-integer", "-ascii", "-real", "-dictionary"}) {
        for (bool decreasing : {false, true}) {
            std::vector<std::pair<int, int>> items;
            std::vector<Qel_Obj *> elements;
            for (int i = 0; i < 500; ++i) {
                int key = static_cast<int>(rng() % 20);
                items.emplace_back(key, i);
                Qel_Obj *pair[] = {Qel_NewIntObj(key), Qel_NewIntObj(i)};
                elements.push_back(Qel_NewListObj(2, pair));
            }
            std::vector<Qel_Obj *> words{Str("lsort"), Str(mode)};
            if (decreasing) {
                words.push_back(Str("-decreasing"));
            }
            words.push_back(Str("-index"));
            words.push_back(Str("0"));
            words.push_back(Qel_NewListObj(static_cast<int>(elements.size()), elements.data()));
            ASSERT_EQ(Invoke(words), QEL_OK) << mode;
            /* The expected order: by key (as text for -ascii), ties by position. */
            auto keyText = [](int k) { return std::to_string(k); };
            std::stable_sort(items.begin(), items.end(), [&](auto &a, auto &b) {
                bool less = std::string(mode) == "-ascii" ? keyText(a.first) < keyText(b.first)
                                                          : a.first < b.first;
                bool greater = std::string(mode) == "-ascii"
                                   ? keyText(b.first) < keyText(a.first)
                                   : b.first < a.first;
                return decreasing ? greater : less;
            });
            std::string expected;
            for (auto &it : items) {
                if (!expected.empty()) expected += ' ';
                expected += "{" + std::to_string(it.first) + " " + std::to_string(it.second) + "}";
            }
            EXPECT_EQ(Text(Qel_GetObjResult(interp)), expected) << mode << decreasing;
        }
    }
}

TEST_F(ListCmdTest, AsciiOrderIsUnsignedBytesThenLength) {
    /* Long common prefixes, NUL and high bytes, and prefixes of each other. */
    std::mt19937 rng(5);
    const char alphabet[] = {'a', 'b', '\0', '\xff', '\x80', 'A'};
    for (bool decreasing : {false, true}) {
        std::vector<std::string> data;
        std::vector<Qel_Obj *> elements;
        for (int i = 0; i < 3000; ++i) {
            std::string e = rng() % 2 ? "aaaaaaa" : "";
            int len = static_cast<int>(rng() % 12);
            for (int j = 0; j < len; ++j) {
                e += alphabet[rng() % sizeof alphabet];
            }
            data.push_back(e);
            elements.push_back(Str(e));
        }
        std::vector<Qel_Obj *> words{Str("lsort")};
        if (decreasing) {
            words.push_back(Str("-decreasing"));
        }
        words.push_back(Qel_NewListObj(static_cast<int>(elements.size()), elements.data()));
        ASSERT_EQ(Invoke(words), QEL_OK);
        std::stable_sort(data.begin(), data.end(), [&](const std::string &a, const std::string &b) {
            return decreasing ? b < a : a < b;
        });
        int count;
        Qel_Obj **sorted;
        ASSERT_EQ(Qel_ListObjGetElements(interp, Qel_GetObjResult(interp), &count, &sorted), QEL_OK);
        ASSERT_EQ(count, static_cast<int>(data.size()));
        for (int i = 0; i < count; ++i) {
            int length;
            const char *text = Qel_GetStringFromObj(sorted[i], &length);
            ASSERT_EQ(std::string(text, static_cast<size_t>(length)), data[static_cast<size_t>(i)])
                << i;
        }
    }
}

TEST_F(ListCmdTest, SortErrorsComeFromTheFirstBadElement) {
    struct {
        const char *options;
        const char *list;
        const char *message;
    } cases[] = {
        {"-integer", "1 x 2 y", "expected integer but got \"x\""},
        {"-integer", "x", ""},  /* one element: nothing compared */
        {"-real", "1 2 z", "expected floating-point number but got \"z\""},
        {"-integer -index 1", "{a 1} {b} {c x}", "element 1 missing from sublist \"b\""},
        {"-integer -index 1", "{a 1} {b x} {c}", "expected integer but got \"x\""},
        {"-index 0", "{} a", "element 0 missing from sublist \"\""},
    };
    for (auto &c : cases) {
        std::string script = std::string("lsort ") + c.options + " {" + c.list + "}";
        int code = Qel_Eval(interp, script.c_str());
        if (*c.message == '\0') {
            EXPECT_EQ(code, QEL_OK) << script;
            EXPECT_EQ(Result(), c.list) << script;
        } else {
            EXPECT_EQ(code, QEL_ERROR) << script;
            EXPECT_EQ(Result(), c.message) << script;
        }
    }
}

}  // namespace
