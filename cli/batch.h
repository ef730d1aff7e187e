// get and put of several files in one command (get URL... -O DIR, put
// LOCAL... tftp://HOST/DIR/), up to --parallel N at once on the per-call
// transfers, with one progress line for the set and --json results.
#pragma once

#include "cli/tool.h"

namespace cli {

// Whether get or put runs as a set: several files, -O, --parallel or --json.
// The plain one-file forms stay with cmd_get and cmd_put.
bool batch_form(const Options &o);
// Runs the set; the exit status (see worse_status), 128 + N after signal N.
int cmd_batch(const Options &o);
// The status a set of transfers ends with: the higher of two (0 success,
// then 1 to 6, the network and time-out failures above the server's
// refusal and the local files').
int worse_status(int a, int b);

} // namespace cli
