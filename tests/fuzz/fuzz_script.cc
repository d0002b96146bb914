/*
 * fuzz_script.cc --
 *
 *	Scripts: parsing, compilation and evaluation of the input as a script
 *	in an interpreter without its unsafe commands, under the command and
 *	time budget.  The script is evaluated twice, so that the second run
 *	goes through the bytecode cached in the value.
 */

#include "fuzzUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Session s;
    fuzz::Ref script(fuzz::Bytes(data, size));
    Qel_EvalObj(s.interp, script.get());
    Qel_EvalObj(s.interp, script.get());
    return 0;
}
