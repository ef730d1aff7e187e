// URLs of the per-call interface: the forms taken and refused, and the
// server address each gives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/parse_url.h"

namespace {

// One row of the table. A refused row gives only the URL and false, because the test returns
// before it reads the other fields.
struct UrlCase {
    const char *url;
    bool ok;
    const char *host = "";
    // Zero stands for a URL that names no port. It can't be confused with a written one, since
    // "h:0" is among the refused rows.
    uint16_t port = 0;
    // The host is expected without its brackets, so this flag is what still tells that "[::1]" was
    // written as a bracketed literal.
    bool bracketed = false;
    const char *path = "";
    // The text after the "%" or "%25" that ends the address. "%25eth0" and "%eth0" both give
    // "eth0", and "%252" gives "2", but a bare "%25" gives "25" because nothing would be left
    // after the escape.
    const char *zone = "";
};

class XferUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(XferUrl, SplitsOrRefuses)
{
    const UrlCase &c = GetParam();
    tftp_url u;
    // Cleared so that an EINVAL left by an earlier call can't satisfy the check on a refused URL.
    errno = 0;
    // Fatal on a mismatch, since the parts below mean something only when the parse went as the
    // row expects.
    ASSERT_EQ(tftp_parse_url(c.url, &u), c.ok);
    if (!c.ok) {
        EXPECT_EQ(errno, EINVAL);
        return;
    }
    EXPECT_EQ(std::string(u.host), c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.bracketed, c.bracketed);
    EXPECT_EQ(std::string(u.path), c.path);
    EXPECT_EQ(std::string(u.zone), c.zone);
}

// One character over the limit of 128. These strings stand at namespace scope, ahead of the table,
// because its rows keep bare c_str() pointers into the URLs built from them; the strings must
// outlive the tests and stay unchanged.
const std::string kLongName(129, 'h'), kLongPath(129, 'p');
const std::string kLongHostUrl = "tftp://" + kLongName + "/f";
const std::string kLongPathUrl = "tftp://h/" + kLongPath;
// Every part at its largest: 7 for the scheme, 128 for the host, 6 for ":65535", 1 for the slash
// and 128 for the path, 270 characters in all.
const std::string kMaxUrl = "tftp://" + std::string(128, 'h') + ":65535/" + std::string(128, 'p');

// Only the first slash after the authority is a separator, so "//abs" gives the path "/abs". Tests
// are named by row position, as URLs hold characters that a test name can't; adding a row in the
// middle renames those after it.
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
                      UrlCase{"tftp://[]/f", false}, UrlCase{"tftp://[fe80::1%25eth0]/f", true, "fe80::1", 0, true, "f", "eth0"},
                      UrlCase{"tftp://[fe80::1%eth0]:69/f", true, "fe80::1", 69, true, "f", "eth0"},
                      UrlCase{"tftp://[fe80::1%252]/f", true, "fe80::1", 0, true, "f", "2"},
                      UrlCase{"tftp://[fe80::1%25]/f", true, "fe80::1", 0, true, "f", "25"},
                      UrlCase{"tftp://[fe80::1%]/f", false}, UrlCase{"tftp://[fe80::1%25%31]/f", false},
                      UrlCase{"tftp://[fe80::1%25a-very-long-name]/f", false}, UrlCase{"tftp://[fe80::1%e/x]/f", false},
                      UrlCase{"tftp://fe80::1%eth0/f", false},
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

// Parses and then resolves, handing back the result code and errno along with the address. The
// parse is checked with EXPECT because ASSERT can't be used in a function that returns a value.
sockaddr_storage resolve(const char *url, uint16_t port, int *rc, int *err)
{
    tftp_url u;
    sockaddr_storage a{};
    EXPECT_TRUE(tftp_parse_url(url, &u)) << url;
    // Cleared after the parse, so the value reported belongs to the resolving step alone.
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
    // This pointer, like in6 below, aims at the local a. Later calls assign into that same object,
    // so both stay usable and show the newest address.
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

    // The fallback port differs from the earlier 69 and 6969, so a stale address can't pass.
    a = resolve("tftp://localhost/f", 1069, &rc, &err);
    ASSERT_EQ(rc, 0);
    // A host may map localhost to either family. Being fatal, this check lets the else branch
    // assume IPv6.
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
    // All of these pass the parser and fail only on resolving. EINVAL covers an IPv4 address in
    // brackets, a link-local address with no zone and a zone on an address that isn't link-local;
    // ENODEV covers an interface name or index that doesn't exist. The ".invalid" domain is
    // reserved, so that name can't come to exist.
    for (Refused r : {Refused{"tftp://[1.2.3.4]/f", EINVAL}, Refused{"tftp://[fe80::1]/f", EINVAL},
                      Refused{"tftp://no-such-host.invalid/f", EHOSTUNREACH},
                      Refused{"tftp://[2001:db8::1%25lo]/f", EINVAL}, Refused{"tftp://[fe80::1%25no-such-if9]/f", ENODEV},
                      Refused{"tftp://[fe80::1%2599999]/f", ENODEV}}) {
        SCOPED_TRACE(r.url);
        resolve(r.url, 69, &rc, &err);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, r.err);
    }
}

// The zone, by name or by index, is the scope; the rest as without it.
TEST(XferUrlResolve, ZoneGivesTheScope)
{
    // Zero is if_nametoindex's failure value, so the test stops there rather than compare scopes
    // with it.
    const unsigned lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    // With index 1 this gives "%251", which is read as the escape "%25" followed by zone "1".
    const std::string by_index = "tftp://[fe80::1%25" + std::to_string(lo) + "]:6969/f";
    for (const char *url : {"tftp://[fe80::1%25lo]:6969/f", "tftp://[fe80::1%lo]:6969/f", by_index.c_str()}) {
        SCOPED_TRACE(url);
        int rc, err;
        sockaddr_storage a = resolve(url, 69, &rc, &err);
        ASSERT_EQ(rc, 0);
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&a);
        EXPECT_EQ(a.ss_family, AF_INET6);
        EXPECT_EQ(in6->sin6_scope_id, lo);
        EXPECT_EQ(ntohs(in6->sin6_port), 6969);
        char text[INET6_ADDRSTRLEN];
        // The address must print without its zone, which shows that the zone went into the scope
        // alone.
        EXPECT_STREQ(inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text), "fe80::1");
    }
}

// The exported reading of both modes: what it takes, its parts, and the
// rule it names for what it refuses.
TEST(UrlExport, BothModesAndTheirFaults)
{
    struct Case {
        std::string url;
        int mode;
        int fault;
        // An empty host or path here means "not compared", which suits the very long rows. Zone
        // and port are compared in every accepted row, even when left at their defaults.
        const char *host = "", *zone = "", *path = "";
        uint16_t port = 0;
    };
    const std::string path128(128, 'p'), name128(128, 'h');
    // Numeric mode skips text before the scheme, extra slashes and blanks around the path, and it
    // reports port 0 even for "]:69"; yet it wants the scheme in lower case and refuses names and
    // zones. The 129-character URL (17 + 112) is too long there but fine in named mode, which
    // takes 270 characters and faults 271 by the path and 309 by the length.
    const std::vector<Case> cases = {
        {"tftp://192.0.2.1/a.bin", TFTPC_URL_NUMERIC, TFTPC_URL_OK, "192.0.2.1", "", "a.bin"},
        {"copy of tftp:////[2001:db8::1]:69/  a b  ", TFTPC_URL_NUMERIC, TFTPC_URL_OK, "2001:db8::1", "", "a b"},
        {"tftp://2001:db8::1/d/f", TFTPC_URL_NUMERIC, TFTPC_URL_OK, "2001:db8::1", "", "d/f"},
        {"TFTP://192.0.2.1/a", TFTPC_URL_NUMERIC, TFTPC_URL_SCHEME},
        {"tftp://192.0.2.1/" + std::string(112, 'n'), TFTPC_URL_NUMERIC, TFTPC_URL_LENGTH},
        {"tftp://192.0.2.1", TFTPC_URL_NUMERIC, TFTPC_URL_HOST},
        {"tftp://server/a", TFTPC_URL_NUMERIC, TFTPC_URL_ADDRESS},
        {"tftp://192.0.2.1:69/a", TFTPC_URL_NUMERIC, TFTPC_URL_ADDRESS},
        {"tftp://[fe80::1%25eth0]/a", TFTPC_URL_NUMERIC, TFTPC_URL_ADDRESS},
        {"tftp://[fe80::1]/a", TFTPC_URL_NUMERIC, TFTPC_URL_LINK_LOCAL},
        {"tftp://192.0.2.1/   ", TFTPC_URL_NUMERIC, TFTPC_URL_PATH},
        {"TFTP://Host-1:6969/a", TFTPC_URL_NAMED, TFTPC_URL_OK, "Host-1", "", "a", 6969},
        {"tftp://192.0.2.1/" + std::string(112, 'n'), TFTPC_URL_NAMED, TFTPC_URL_OK, "192.0.2.1", "", ""},
        {"tftp://" + name128 + ":65535/" + path128, TFTPC_URL_NAMED, TFTPC_URL_OK, "", "", "", 65535},
        {"tftp://[fe80::1%25eth0]:69/a", TFTPC_URL_NAMED, TFTPC_URL_OK, "fe80::1", "eth0", "a", 69},
        {"tftp://[fe80::1%eth0]/a", TFTPC_URL_NAMED, TFTPC_URL_OK, "fe80::1", "eth0", "a"},
        {"tftp://" + name128 + ":65535/" + path128 + "x", TFTPC_URL_NAMED, TFTPC_URL_PATH},
        {"tftp://" + name128 + "h/a", TFTPC_URL_NAMED, TFTPC_URL_HOST},
        {"tftp://" + std::string(300, 'h') + "/a", TFTPC_URL_NAMED, TFTPC_URL_LENGTH},
        {" tftp://h/a", TFTPC_URL_NAMED, TFTPC_URL_SCHEME},
        {"tftp://h:0/a", TFTPC_URL_NAMED, TFTPC_URL_PORT},
        {"tftp://h/", TFTPC_URL_NAMED, TFTPC_URL_PATH},
        {"tftp://[1.2.3.4]/a", TFTPC_URL_NAMED, TFTPC_URL_ADDRESS},
        {"tftp://[fe80::1]/a", TFTPC_URL_NAMED, TFTPC_URL_LINK_LOCAL},
        {"tftp://[2001:db8::1%25eth0]/a", TFTPC_URL_NAMED, TFTPC_URL_ZONE},
        {"tftp://[fe80::1%25]]/a", TFTPC_URL_NAMED, TFTPC_URL_ADDRESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        tftpc_url_t u;
        // Filled with a non-zero pattern so that a field the parser leaves unset shows up as a
        // mismatch. The size has to be set after this, or the fill would overwrite it.
        memset(&u, 0x55, sizeof u);
        u.size = sizeof u;
        errno = 0;
        EXPECT_EQ(tftpc_url_parse(c.url.c_str(), c.mode, &u), c.fault == TFTPC_URL_OK ? 0 : -1);
        // Checked on success and failure alike, since the fault is written into the record in both
        // cases.
        EXPECT_EQ(u.fault, c.fault);
        if (c.fault != TFTPC_URL_OK) {
            EXPECT_EQ(errno, EINVAL);
            continue;
        }
        if (c.host[0]) {
            EXPECT_STREQ(u.host, c.host);
        }
        if (c.path[0]) {
            EXPECT_STREQ(u.path, c.path);
        }
        EXPECT_STREQ(u.zone, c.zone);
        EXPECT_EQ(u.port, c.port);
    }
    tftpc_url_t u{};
    u.size = sizeof u - 1; // an older, shorter record
    EXPECT_EQ(tftpc_url_parse("tftp://h/a", TFTPC_URL_NAMED, &u), -1);
    // The right size is put back so that the next two refusals come from the mode 2 and the null
    // URL, not from the record.
    u.size = sizeof u;
    EXPECT_EQ(tftpc_url_parse("tftp://h/a", 2, &u), -1);
    EXPECT_EQ(tftpc_url_parse(nullptr, TFTPC_URL_NAMED, &u), -1);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
