/*
 * fuzz_expr.cc --
 *
 *	Expressions: the input is an expression, compiled and evaluated in
 *	the safe child of a session (where the variables a, b(c) and the
 *	commands of a safe interpreter exist), then evaluated once more from
 *	its cached compiled form, and once as the text form of the C
 *	interface.  The two evaluations of the same value must agree when
 *	the expression has no substitutions and no random numbers.
 */

#include "fuzzUtil.h"

namespace {

std::string ResultText(Qel_Interp *interp) {
    int length;
    const char *s = Qel_GetStringFromObj(Qel_GetObjResult(interp), &length);
    return std::string(s, static_cast<size_t>(length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Session s;
    fuzz::Ref expr(fuzz::Bytes(data, size));
    Qel_Obj *first = nullptr;
    int code1 = Qel_ExprObj(s.interp, expr.get(), &first);
    std::string text1 = code1 == QEL_OK ? Qel_GetStringFromObj(first, nullptr) : ResultText(s.interp);
    if (first != nullptr) {
        Qel_DecrRefCount(first);
    }
    /* The expression may have used up the budget or changed its variables
     * (through assignments in brackets): only compare when neither can
     * have happened. */
    std::string_view input(reinterpret_cast<const char *>(data), size);
    bool pure = input.find_first_of("[$") == std::string_view::npos &&
                input.find("rand") == std::string_view::npos;
    Qel_Obj *second = nullptr;
    int code2 = Qel_ExprObj(s.interp, expr.get(), &second);
    std::string text2 = code2 == QEL_OK ? Qel_GetStringFromObj(second, nullptr) : ResultText(s.interp);
    if (second != nullptr) {
        Qel_DecrRefCount(second);
    }
    if (pure && (code1 != code2 || text1 != text2)) {
        fuzz::Fail("a compiled expression evaluated twice gave two results");
    }
    if (std::memchr(data, 0, size) == nullptr) {
        std::string copy(reinterpret_cast<const char *>(data), size);
        Qel_ExprString(s.interp, copy.c_str());
    }
    return 0;
}
