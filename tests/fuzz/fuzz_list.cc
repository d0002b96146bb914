/*
 * fuzz_list.cc --
 *
 *	The list format: the input is split as a list; the elements, quoted
 *	again into a list, must split back into the same elements; the text
 *	splitter and the value splitter must agree; and the elements are
 *	edited through the list value procedures.
 */

#include "fuzzUtil.h"

namespace {

std::string Text(Qel_Obj *v) {
    int length;
    const char *s = Qel_GetStringFromObj(v, &length);
    return std::string(s, static_cast<size_t>(length));
}

}  // namespace

/* True when every byte from 0x80 up is a whole Shift-JIS character. */
bool PlainSjis(const uint8_t *data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        uint8_t c = data[i];
        if (c == 0x1b) {
            return false;
        }
        if (c >= 0x80) {
            bool lead = (c >= 0x81 && c <= 0x9f) || (c >= 0xe0 && c <= 0xfc);
            if (!lead || i + 1 == size || data[i + 1] < 0x40 || data[i + 1] == 0x7f ||
                data[i + 1] > 0xfc) {
                return false;
            }
            ++i;
        }
    }
    return true;
}

/*
 * The elements quoted into a list text split back into the same elements.
 * With kanji scanning the units of a text depend on the code detected in
 * it, and quoting adds bytes that can change what is detected in text
 * that is no valid Shift-JIS; such text is checked with scanning off.
 */
void RoundTrip(Qel_Obj *list) {
    int count;
    Qel_Obj **elements;
    if (Qel_ListObjGetElements(nullptr, list, &count, &elements) != QEL_OK) {
        return;
    }
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        texts.push_back(Text(elements[i]));
    }
    fuzz::Ref again(Qel_NewListObj(count, elements));
    std::string quoted = Text(again.get());
    if (globalDoKanjiScan && quoted.find('\x1b') != std::string::npos) {
        /* An escape byte is written as it is (the kanji commands give out
         * pieces of escape sequences); read back it runs to the next one. */
        return;
    }
    fuzz::Ref reparsed(Qel_NewStringObj(quoted.data(), static_cast<int>(quoted.size())));
    int count2;
    Qel_Obj **elements2;
    if (Qel_ListObjGetElements(nullptr, reparsed.get(), &count2, &elements2) != QEL_OK ||
        count2 != count) {
        fuzz::Fail("quoted elements split into another count");
    }
    for (int i = 0; i < count; ++i) {
        if (Text(elements2[i]) != texts[static_cast<size_t>(i)]) {
            fuzz::Fail("quoted element splits back into another text");
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Init();
    fuzz::Ref list(fuzz::Bytes(data, size));
    int count;
    Qel_Obj **elements;
    if (Qel_ListObjGetElements(nullptr, list.get(), &count, &elements) != QEL_OK) {
        return 0;
    }
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        texts.push_back(Text(elements[i]));
    }

    if (PlainSjis(data, size)) {
        RoundTrip(list.get());
    }
    globalDoKanjiScan = 0;
    {
        fuzz::Ref bytes(fuzz::Bytes(data, size));
        RoundTrip(bytes.get());
    }
    globalDoKanjiScan = 1;

    if (memchr(data, 0, size) == nullptr) {
        /* The text splitter agrees with the value splitter. */
        std::string copy(reinterpret_cast<const char *>(data), size);
        int argc;
        char **argv;
        if (Qel_SplitList(nullptr, copy.c_str(), &argc, &argv) != QEL_OK || argc != count) {
            fuzz::Fail("Qel_SplitList and the list value disagree on the count");
        }
        for (int i = 0; i < argc; ++i) {
            /* An element collapsed from \0 ends at its NUL there. */
            const std::string &t = texts[static_cast<size_t>(i)];
            if (t.substr(0, t.find('\0')) != argv[i]) {
                fuzz::Fail("Qel_SplitList and the list value disagree on an element");
            }
        }
        char *merged = Qel_Merge(argc, argv);
        Qel_Free(merged);
        Qel_Free(reinterpret_cast<char *>(argv));
    }

    /* Edits through the list value: replace, append, index. */
    if (count > 0) {
        fuzz::Ref copy(Qel_NewListObj(count, elements));
        int first = static_cast<int>(data[0]) % (count + 1) - 1;
        Qel_ListObjReplace(nullptr, copy.get(), first, count / 2, count, elements);
        Qel_ListObjAppendList(nullptr, copy.get(), list.get());
        Qel_ListObjAppendElement(nullptr, copy.get(), list.get());
        Qel_Obj *v;
        Qel_ListObjIndex(nullptr, copy.get(), count, &v);
        Text(copy.get());
    }
    return 0;
}
