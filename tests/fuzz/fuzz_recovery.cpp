/*
 * Hands each input the fuzzer makes to the recovery entry.
 */
#include "FuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return FuzzEntries::recovery(data, size); }
