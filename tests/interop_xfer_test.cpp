// The per-call interface against in.tftpd and atftpd: upload, download and
// size by IPv4 literal, the name localhost and a bracketed IPv6 literal,
// at the default block size and at the largest one.
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/atftpd.h"
#include "support/server_pair.h"
#include "support/tftpd.h"
#include "support/util.h"

namespace {

using tu::server_file_is;

// The family localhost's first address has here, so the server listens
// where the call will go.
bool localhost_is_v6()
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    if (getaddrinfo("localhost", nullptr, &hints, &res) != 0) return false;
    bool v6 = res->ai_family == AF_INET6;
    freeaddrinfo(res);
    return v6;
}

enum class Host { ipv4, localhost, ipv6 };

struct Case {
    Host host;
    uint16_t blksize;
    size_t size;
};

std::string host_text(Host h)
{
    return h == Host::ipv4 ? "127.0.0.1" : h == Host::localhost ? "localhost" : "[::1]";
}

bool wants_v6(Host h) { return h == Host::ipv6 || (h == Host::localhost && localhost_is_v6()); }

std::string case_name(const ::testing::TestParamInfo<Case> &i)
{
    const char *h = i.param.host == Host::ipv4 ? "ipv4" : i.param.host == Host::localhost ? "localhost" : "ipv6";
    return std::string(h) + "_blk" + std::to_string(i.param.blksize);
}

const auto kCases = ::testing::Values(Case{Host::ipv4, 1408, 200000 + 7}, Case{Host::localhost, 1408, 1408 * 4},
                                      Case{Host::ipv6, 1408, 100000 + 3}, Case{Host::ipv4, 65464, 65464 * 3 + 11},
                                      Case{Host::ipv6, 65464, 65464 + 1});

// Put, get back, ask the size: the same bytes and the same size each way.
template <class Server> void round_trip(Server &srv, const Case &c, const std::string &dir)
{
    tftpc_xfer_opts_t o;
    ASSERT_EQ(tftpc_xfer_opts_init(&o), 0);
    o.quiet = 1;
    o.blksize = c.blksize;
    o.timeout = 2;
    o.retry = 5;
    tftpc_xfer_result_t r{};
    r.size = sizeof r;
    const std::string url = "tftp://" + host_text(c.host) + ":" + std::to_string(srv.port()) + "/x.bin";
    const std::string content = tu::random_bytes(c.size, (uint32_t)c.size);
    const std::string local = dir + "/x.bin", back = dir + "/back.bin";
    tu::write_file(local, content);
    tu::write_file(srv.path("x.bin"), ""); // in.tftpd writes only over an existing file

    ASSERT_EQ(tftpc_put(local.c_str(), url.c_str(), &o, &r), 0) << strerror(errno);
    EXPECT_EQ(r.bytes, c.size);
    EXPECT_TRUE(tu::server_file_is(srv.path("x.bin"), content));

    ASSERT_EQ(tftpc_get(url.c_str(), back.c_str(), &o, &r), 0) << strerror(errno);
    EXPECT_EQ(tu::read_file(back), content);
    EXPECT_EQ(r.bytes, c.size);
    EXPECT_TRUE(r.tsize_known);
    EXPECT_EQ(r.tsize, c.size);
    EXPECT_EQ(r.server.ss_family, wants_v6(c.host) ? AF_INET6 : AF_INET);

    r = tftpc_xfer_result_t{};
    r.size = sizeof r;
    ASSERT_EQ(tftpc_size(url.c_str(), &o, &r), 0) << strerror(errno);
    EXPECT_TRUE(r.tsize_known);
    EXPECT_EQ(r.tsize, c.size);

    // A missing file: the server's own code and text.
    EXPECT_EQ(tftpc_get(("tftp://" + host_text(c.host) + ":" + std::to_string(srv.port()) + "/none").c_str(),
                        (dir + "/none").c_str(), &o, &r),
              -1);
    EXPECT_EQ(r.error, EPROTO);
    EXPECT_EQ(r.server_code, 1);
    EXPECT_NE(r.server_text[0], '\0');
    EXPECT_EQ(tu::list_dir(dir), (std::vector<std::string>{"back.bin", "x.bin"}));
}

class XferTftpd : public xfer::ServerPairTest<tftpd::Server, tftpd::Options>,
                  public ::testing::WithParamInterface<Case> {};

TEST_P(XferTftpd, PutGetAndSizeAgree) { round_trip(server(wants_v6(GetParam().host)), GetParam(), dir()); }

INSTANTIATE_TEST_SUITE_P(Forms, XferTftpd, kCases, case_name);

class XferAtftpd : public xfer::ServerPairTest<atftpd::Server, atftpd::Options>,
                   public ::testing::WithParamInterface<Case> {};

TEST_P(XferAtftpd, PutGetAndSizeAgree) { round_trip(server(wants_v6(GetParam().host)), GetParam(), dir()); }

INSTANTIATE_TEST_SUITE_P(Forms, XferAtftpd, kCases, case_name);

} // namespace
