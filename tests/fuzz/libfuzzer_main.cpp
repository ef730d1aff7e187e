// libFuzzer entry for one target, chosen at build time with
// -DTFTPC_FUZZ_TARGET=<function>.
#include "targets.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return TFTPC_FUZZ_TARGET(data, size);
}
