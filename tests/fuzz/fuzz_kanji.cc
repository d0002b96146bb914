/*
 * fuzz_kanji.cc --
 *
 *	Kanji code detection and conversion.  The first byte of the input
 *	picks a kanji code, the rest is the text: it is detected, stepped
 *	through unit by unit, encoded into the wide form in every code and
 *	decoded back, counting passes agreeing with writing passes; the text
 *	also goes through the shared wide-string cache and the kanji-aware
 *	byte searches.
 */

#include "fuzzUtil.h"

namespace {

void RoundTrip(int code, const char *text) {
    int units = Qel_KanjiEncode(code, text, nullptr);
    std::vector<QelWChar> wide(static_cast<size_t>(units) + 1);
    if (Qel_KanjiEncode(code, text, wide.data()) != units || wide[units] != 0) {
        fuzz::Fail("encoding writes another count than it counts");
    }
    for (int out = QEL_JIS; out <= QEL_ANY; ++out) {
        int bytes = Qel_KanjiDecode(out, wide.data(), nullptr);
        std::vector<char> back(static_cast<size_t>(bytes) + 1);
        if (Qel_KanjiDecode(out, wide.data(), back.data()) != bytes || back[bytes] != '\0') {
            fuzz::Fail("decoding writes another count than it counts");
        }
    }
    Qel_WStrlen(wide.data());
    Qel_DWString ds;
    Qel_DWStringInit(&ds);
    Qel_DWStringAppend(&ds, wide.data(), units);
    Qel_DWStringAppend(&ds, wide.data(), -1);
    Qel_DWStringFree(&ds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    fuzz::Init();
    int code = data[0] % 4;
    globalDoKanjiScan = (data[0] & 4) == 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const char *begin = text.data();
    const char *end = begin + text.size();

    int detected;
    Qel_KanjiString(nullptr, begin, end, &detected);
    for (const char *p = begin; p < end;) {
        int unitCode;
        int n = Qel_KanjiSkip(p, end, &unitCode);
        if (n < 1 || n > end - p) {
            fuzz::Fail("Qel_KanjiSkip steps outside the text");
        }
        Qel_KanjiLength(p, end, code);
        Qel_KanjiStart(p, end, &unitCode);
        Qel_KanjiEnd(p, end, &unitCode);
        p += n;
    }

    RoundTrip(code, text.c_str());
    RoundTrip(detected, text.c_str());
    Qel_KStrchr(text.c_str(), '\\');
    Qel_KStrrchr(text.c_str(), '"');
    Qel_KStrpbrk(text.c_str(), "{}[]$");

    fuzz::Session s;
    int shareCode;
    const QelWChar *shared = Qel_GetWStr(s.interp, text.c_str(), &shareCode);
    const QelWChar *again = Qel_GetWStr(s.interp, text.c_str(), &shareCode);
    int len = Qel_WStrlen(shared);
    const QelWChar *inserted = Qel_InsertWStr(s.interp, shared, len / 2, again);
    const QelWChar *deleted = Qel_DeleteWStr(s.interp, inserted, len / 3, len);
    Qel_DecodeWStr(s.interp, deleted, &shareCode);
    /* Insert and delete gave up the references to what they replaced. */
    Qel_FreeWStr(deleted);
    Qel_FreeWStr(again);
    char *converted = Qel_ConvertToInternal(s.interp, text.c_str(), &shareCode);
    if (converted != text.c_str()) {
        Qel_Free(converted);
    }
    globalDoKanjiScan = 1;
    return 0;
}
