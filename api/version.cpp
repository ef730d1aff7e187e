// The library's own version, for programs that check what they loaded.
#include "tftpc.h"

extern "C" const char *tftpc_version(void)
{
    return TFTPC_VERSION_STRING;
}
