#include "targets.h"

#include "support/test_host.h"

namespace tu {
void init_process();
}

void fuzz_init()
{
    static bool done;
    if (done) return;
    done = true;
    // The same private TMPDIR and dirty-ratio file the tests get: a download
    // never touches the machine's own setting.
    tu::init_process();
    th::reset();
}
