// The size pretest checked end to end against a real server: the public
// call asked for the size of the file at url, with dir as the local side.
#pragma once

#include <string>

namespace tu {

// Expects the call to succeed with want as the size, dir to stay empty (no
// destination, no staging file), the interactive mode to be back and
// nothing on the console.
void expect_pretest_size(const std::string &url, const std::string &dir, unsigned want);

} // namespace tu
