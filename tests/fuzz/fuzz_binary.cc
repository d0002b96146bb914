/*
 * fuzz_binary.cc --
 *
 *	The input read as a list is one command, whose first word must be
 *	one of: binary.  Its other words are the
 *	arguments, so that every argument may hold any bytes.
 */

#include "fuzzUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return fuzz::RunCommandInput(data, size, {"binary"});
}
