// URLs of the per-call interface: the forms taken and refused, and the
// server address each gives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <string>

#include "frontend/parse_url.h"

namespace {

struct UrlCase {
    const char *url;
    bool ok;
    const char *host = "";
    uint16_t port = 0;
    bool bracketed = false;
    const char *path = "";
};

class XferUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(XferUrl, SplitsOrRefuses)
{
    const UrlCase &c = GetParam();
    tftp_url u;
    errno = 0;
    ASSERT_EQ(tftp_parse_url(c.url, &u), c.ok);
    if (!c.ok) {
        EXPECT_EQ(errno, EINVAL);
        return;
    }
    EXPECT_EQ(std::string(u.host), c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.bracketed, c.bracketed);
    EXPECT_EQ(std::string(u.path), c.path);
}

const std::string kLongName(129, 'h'), kLongPath(129, 'p');
const std::string kLongHostUrl = "tftp://" + kLongName + "/f";
const std::string kLongPathUrl = "tftp://h/" + kLongPath;
const std::string kMaxUrl = "tftp://" + std::string(128, 'h') + ":65535/" + std::string(128, 'p');

INSTANTIATE_TEST_SUITE_P(
    Forms, XferUrl,
    ::testing::Values(UrlCase{"tftp://127.0.0.1/f.bin", true, "127.0.0.1", 0, false, "f.bin"},
                      UrlCase{"tftp://127.0.0.1:16901/f", true, "127.0.0.1", 16901, false, "f"},
                      UrlCase{"tftp://localhost/dir/sub/f", true, "localhost", 0, false, "dir/sub/f"},
                      UrlCase{"TFTP://Boot-Server.example_1:69//abs", true, "Boot-Server.example_1", 69, false, "/abs"},
                      UrlCase{"tftp://[::1]:6969/f", true, "::1", 6969, true, "f"},
                      UrlCase{"tftp://[2001:db8::7]/f", true, "2001:db8::7", 0, true, "f"},
                      UrlCase{"http://127.0.0.1/f", false}, UrlCase{"tftp:/127.0.0.1/f", false},
                      UrlCase{"tftp://127.0.0.1", false}, UrlCase{"tftp://127.0.0.1/", false},
                      UrlCase{"tftp:///f", false}, UrlCase{"tftp://:69/f", false},
                      UrlCase{"tftp://h:/f", false}, UrlCase{"tftp://h:0/f", false},
                      UrlCase{"tftp://h:65536/f", false}, UrlCase{"tftp://h:6x/f", false},
                      UrlCase{"tftp://h:+69/f", false}, UrlCase{"tftp://::1/f", false},
                      UrlCase{"tftp://[::1/f", false}, UrlCase{"tftp://[::1]69/f", false},
                      UrlCase{"tftp://[]/f", false}, UrlCase{"tftp://[fe80::1%25eth0]/f", false},
                      UrlCase{"tftp://a b/f", false}, UrlCase{"tftp://user@h/f", false},
                      UrlCase{kLongHostUrl.c_str(), false}, UrlCase{kLongPathUrl.c_str(), false}),
    [](const auto &i) { return "row" + std::to_string(i.index); });

// 128 characters each, as elsewhere; one more is refused (rows above).
TEST(XferUrlLimits, HostAndPathOf128AreTaken)
{
    tftp_url u;
    ASSERT_TRUE(tftp_parse_url(kMaxUrl, &u));
    EXPECT_EQ(u.host.size(), 128u);
    EXPECT_EQ(u.port, 65535);
    EXPECT_EQ(u.path.size(), 128u);
}

sockaddr_storage resolve(const char *url, uint16_t port, int *rc, int *err)
{
    tftp_url u;
    sockaddr_storage a{};
    EXPECT_TRUE(tftp_parse_url(url, &u)) << url;
    errno = 0;
    *rc = tftp_resolve_url(u, port, &a);
    *err = errno;
    return a;
}

TEST(XferUrlResolve, LiteralsNamesAndPorts)
{
    int rc, err;
    sockaddr_storage a = resolve("tftp://127.0.0.1/f", 69, &rc, &err);
    ASSERT_EQ(rc, 0);
    auto *in = reinterpret_cast<sockaddr_in *>(&a);
    EXPECT_EQ(a.ss_family, AF_INET);
    EXPECT_EQ(in->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(in->sin_port), 69);

    a = resolve("tftp://[::1]:6969/f", 69, &rc, &err); // the URL's port wins
    ASSERT_EQ(rc, 0);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&a);
    EXPECT_EQ(a.ss_family, AF_INET6);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr));
    EXPECT_EQ(ntohs(in6->sin6_port), 6969);

    a = resolve("tftp://localhost/f", 1069, &rc, &err);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(a.ss_family == AF_INET || a.ss_family == AF_INET6);
    if (a.ss_family == AF_INET) {
        EXPECT_EQ(in->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(ntohs(in->sin_port), 1069);
    } else {
        EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr));
        EXPECT_EQ(ntohs(in6->sin6_port), 1069);
    }

    struct Refused {
        const char *url;
        int err;
    };
    for (Refused r : {Refused{"tftp://[1.2.3.4]/f", EINVAL}, Refused{"tftp://[fe80::1]/f", EINVAL},
                      Refused{"tftp://no-such-host.invalid/f", EHOSTUNREACH}}) {
        SCOPED_TRACE(r.url);
        resolve(r.url, 69, &rc, &err);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, r.err);
    }
}

} // namespace
