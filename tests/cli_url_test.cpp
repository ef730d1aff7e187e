// The tool and the library read URLs alike: over one table, the tool
// refuses (status 2) exactly the URLs the library's calls refuse as URLs,
// and tftpc_url_parse says the same before either runs.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/tool_run.h"
#include "support/util.h"
#include "tftpc.h"

namespace {

using tool_run::describe;
using tool_run::Result;
using tool_run::tool;

// A loopback UDP port nothing listens on: the request is answered by an
// ICMP port unreachable, at once.
int closed_port()
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&a), &len), 0);
    close(s);
    return ntohs(a.sin_port);
}

bool parses(const std::string &url, int mode)
{
    tftpc_url_t u{};
    u.size = sizeof u;
    return tftpc_url_parse(url.c_str(), mode, &u) == 0;
}

class UrlAgreement : public testing::Test {
protected:
    void SetUp() override
    {
        tu::remove_config();
        port_ = closed_port();
    }
    int port_ = 0;
};

// The per-call calls (tftpc_size here) and `tftpc size`.
TEST_F(UrlAgreement, NamedUrlsToolAndLibraryAcceptTheSameSet)
{
    const std::string p = ":" + std::to_string(port_);
    struct Case {
        std::string url;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"TFTP://127.0.0.1" + p + "/f", true},
        {"Tftp://localhost" + p + "/dir/f", true},
        {"tftp://127.0.0.1" + p + "/" + std::string(120, 'n'), true}, // 146 characters
        {"tftp://127.0.0.1" + p + "//abs", true},
        {"tftp://[::1]" + p + "/f", true},
        {"tftp://[fe80::1%25lo]" + p + "/f", true},
        {"tftp://[fe80::1%lo]" + p + "/f", true},
        {"tftp://127.0.0.1" + p + "/" + std::string(129, 'n'), false},
        {"tftp://127.0.0.1" + p + "/", false},
        {"tftp://127.0.0.1", false},
        {"tftp://127.0.0.1:0/f", false},
        {"tftp://127.0.0.1:65536/f", false},
        {"tftp://127.0.0.1:6x/f", false},
        {"tftp://[::1/f", false},
        {"tftp://[::1]x/f", false},
        {"tftp://[1.2.3.4]/f", false},
        {"tftp://[fe80::1]" + p + "/f", false},
        {"tftp://[::1%25lo]" + p + "/f", false},
        {"tftp://[fe80::1%25]]/f", false},
        {"tftp://[fe80::1%25e%th0]/f", false},
        {"tftp://a b/f", false},
        {"tftp://fe80::1%lo/f", false},
        {"http://127.0.0.1/f", false},
        {" tftp://127.0.0.1/f", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(parses(c.url, TFTPC_URL_NAMED), c.ok);

        tftpc_xfer_opts_t o;
        tftpc_xfer_opts_init(&o);
        o.timeout = 1;
        o.retry = 0;
        o.quiet = 1;
        tftpc_xfer_result_t r{};
        r.size = sizeof r;
        EXPECT_EQ(tftpc_size(c.url.c_str(), &o, &r), -1);
        // Refused as a URL: EINVAL before any server address was made.
        const bool lib_refused = r.error == EINVAL && r.server.ss_family == AF_UNSPEC;
        EXPECT_EQ(lib_refused, !c.ok) << "error " << r.error;

        Result t = tool({"--timeout", "1", "--retry", "0", "size", c.url});
        EXPECT_NE(t.status, 0) << describe(t);
        EXPECT_EQ(t.status == 2, !c.ok) << describe(t);
    }
}

// The copy calls' and virtual files' grammar: tftpc_url_parse in numeric
// mode takes what their own parser takes.
TEST_F(UrlAgreement, NumericUrlsParserAndLibraryAcceptTheSameSet)
{
    struct Case {
        std::string url;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"tftp://127.0.0.1/f", true},
        {"copy of tftp://127.0.0.1/f", true},
        {"tftp:///[::1]:69/f", true},
        {"tftp://::1/f", true},
        {"TFTP://127.0.0.1/f", false},
        {"tftp://127.0.0.1/" + std::string(112, 'n'), false}, // 129 characters
        {"tftp://localhost/f", false},
        {"tftp://127.0.0.1:69/f", false},
        {"tftp://[fe80::1]/f", false},
        {"tftp://[fe80::1%25lo]/f", false},
        {"tftp://127.0.0.1/   ", false},
        {"tftp://127.0.0.1", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(parses(c.url, TFTPC_URL_NUMERIC), c.ok);

        // What the copy calls and the virtual files take: 1..128 characters,
        // then their URL parse.
        char src[2 * TFTPC_NAME_SIZE] = {}, dst[TFTPC_NAME_SIZE] = "/tmp/x";
        memcpy(src, c.url.data(), std::min(c.url.size(), sizeof src - 1));
        tftp_tran_t req;
        tftp_tran_init(&req, -1, 1, 0, nullptr, 0);
        const bool lib_ok = c.url.size() <= TFTPC_NAME_MAX && tftp_get_tran_infor(dst, src, &req) == 0;
        EXPECT_EQ(lib_ok, c.ok);
    }
}

} // namespace
