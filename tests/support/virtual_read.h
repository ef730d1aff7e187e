// The virtual-file read checked end to end against a real server: the
// file at url opened read-only, read to its end and closed, with its local
// copy in a scratch tmp home that is empty again afterwards.
#pragma once

#include <string>

namespace tu {

// Expects each step to succeed and the bytes read to be content.
void expect_virtual_read(const std::string &url, const std::string &content);

} // namespace tu
