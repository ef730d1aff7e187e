// Loopback addresses for tests that talk to a local server over IPv4
// (127.0.0.1) or IPv6 (::1).
#pragma once

#include <string>

#include <sys/socket.h>

namespace tu {

// 127.0.0.1 or ::1 at port (0: any); *len, when given, gets its length.
sockaddr_storage loopback(bool v6, int port = 0, socklen_t *len = nullptr);
// "tftp://127.0.0.1/name" or "tftp://[::1]/name".
std::string loopback_url(bool v6, const std::string &name);

} // namespace tu
