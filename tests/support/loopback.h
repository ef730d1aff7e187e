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

// An IPv4 loopback address of this test's own: 127.x.y.z from the process
// id (ctest runs each test in its own process) and a count of the calls,
// never 127.0.0.1 or 127.0.0.2. A server that waits for a client to fail
// listens there: the client takes replies only from the address it asked,
// so a late datagram that another test's server sends from 127.0.0.1 to a
// client port since reused cannot pass for this server's answer.
std::string own_loopback();

} // namespace tu
