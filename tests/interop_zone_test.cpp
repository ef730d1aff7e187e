// Link-local servers: in.tftpd listening on fe80::2 in a namespace of its
// own, reached over a veth pair from this process's private namespace by
// URLs that carry the zone, through the per-call calls and the tool; the
// zone beside a VRF, a source interface and a source address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support/faults.h"
#include "support/netlab.h"
#include "support/server_proc.h"
#include "support/test_host.h"
#include "support/tftpd.h"
#include "support/tool_run.h"
#include "support/util.h"
#include "tftpc.h"

namespace {

using tool_run::contains;
using tool_run::describe;
using tool_run::Result;
using tool_run::tool;

int sh(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

// Holds the process id, so that concurrent runs do not share a namespace; the atexit handler finds
// the same name again.
std::string server_ns() { return "tftpc-zone-" + std::to_string(getpid()); }
void remove_namespace() { sh("ip netns del " + server_ns()); }

// The link (zll0 here, zll1 there) and a second local link (zoth0) that is
// not the zone. Only the fixed link-local addresses exist on the link
// (addrgenmode none), so each side's replies come from the address asked.
constexpr const char *kLink = "zll0";
// It has a global address only, 2001:db8:78::1, and serves as the device that contradicts the zone
// in the VRF and source cases.
constexpr const char *kOther = "zoth0";

// The namespace, the server and its root directory are made once and shared by the tests through
// the static members; work_ is new for each test. A file uploaded to root_ therefore stays there
// for the tests that follow.
class Zone : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!tftpd::installed()) return;
        if (!tu::enter_private_netns(&why_)) return;
        atexit(remove_namespace);
        // Prefix for commands that act inside the server's namespace, as in "ip -n tftpc-zone-4242
        // link set zll1 up".
        const std::string ns = server_ns(), in = "ip -n " + ns + " ";
        // The order matters. zll1 is moved before it gets addresses, which a move would drop, and
        // addrgenmode is set before the links come up, which is when the kernel would add
        // link-local addresses of its own. With nodad an address is usable at once; a tentative
        // one would make the bind below fail.
        const bool ok =
            sh("ip netns add " + ns) == 0 && sh(in + "link set lo up") == 0 &&
            sh("ip link add zll0 type veth peer name zll1") == 0 && sh("ip link set zll1 netns " + ns) == 0 &&
            sh("ip link set zll0 addrgenmode none") == 0 && sh(in + "link set zll1 addrgenmode none") == 0 &&
            sh("ip addr add fe80::1/64 dev zll0 nodad") == 0 && sh("ip addr add 2001:db8:77::1/64 dev zll0 nodad") == 0 &&
            sh(in + "addr add fe80::2/64 dev zll1 nodad") == 0 && sh(in + "addr add 2001:db8:77::2/64 dev zll1 nodad") == 0 &&
            sh("ip link set zll0 up") == 0 && sh(in + "link set zll1 up") == 0 &&
            sh("ip link add zoth0 type veth peer name zoth1") == 0 &&
            sh("ip addr add 2001:db8:78::1/64 dev zoth0 nodad") == 0 && sh("ip link set zoth0 up") == 0 &&
            sh("ip link set zoth1 up") == 0;
        if (!ok) {
            why_ = "cannot set up the link to namespace " + ns;
            return;
        }
        root_ = tu::make_dir("zone-root");
        chmod(root_.c_str(), 0777);
        port_ = tu::free_udp_port(true);
        // in.tftpd cannot parse a zone in -a: it gets its socket, bound to
        // [fe80::2%zll1] in its namespace, as standard input (inetd mode).
        int sock = -1;
        // A network namespace belongs to a thread, so a short-lived thread enters the server's and
        // the main thread stays where it is. The socket remains tied to the namespace it was
        // created in, even when used from outside.
        std::thread make([&] {
            netlab::InNetns there(ns);
            if (!there.ok()) return;
            sock = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons((uint16_t)port_);
            inet_pton(AF_INET6, "fe80::2", &a.sin6_addr);
            // The lookup has to happen in this thread: zll1 exists only in the server's namespace.
            // Binding a link-local address without a scope id fails.
            a.sin6_scope_id = if_nametoindex("zll1");
            if (sock >= 0 && bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                close(sock);
                sock = -1;
            }
        });
        // The join also makes sock safe to read here. It is still -1 if entering the namespace,
        // making the socket or binding it failed.
        make.join();
        if (sock < 0) {
            why_ = "cannot bind [fe80::2%zll1] in " + ns;
            return;
        }
        std::string err;
        // The -c option lets a client create files, which the upload of up.bin relies on, as
        // nothing puts that file in root_ first.
        pid_ = tu::spawn_server({"/usr/sbin/ip", "netns", "exec", ns, tftpd::kBinary, "-s", root_, "-c", "-p", "-u",
                                 "root", "-t", "600"},
                                sock, false, &err);
        // The server keeps the socket open as its standard input; this process has no further use
        // for its own descriptor.
        close(sock);
        if (pid_ <= 0) {
            why_ = "in.tftpd: " + err;
            return;
        }
        ready_ = true;
    }
    // Also runs after a set-up that stopped halfway, when pid_ can still be -1 and root_ empty;
    // the check keeps an empty path away from remove_tree().
    static void TearDownTestSuite()
    {
        tu::stop_server(pid_, 0);
        if (!root_.empty()) tu::remove_tree(root_);
        remove_namespace();
    }
    void SetUp() override
    {
        if (!tftpd::installed()) GTEST_SKIP() << tftpd::kBinary << " not installed";
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        ASSERT_TRUE(ready_) << why_;
        tu::remove_config();
        work_ = tu::make_dir("zone-work");
        // Written anew with a fixed seed, so each test starts from the same 70000 bytes, the size
        // that later checks spell out.
        tu::write_file(root_ + "/fw.bin", tu::random_bytes(70000, 3));
        th::reset();
    }
    void TearDown() override { tu::remove_tree(work_); }

    std::string url(const std::string &zone, const std::string &file = "fw.bin") const
    {
        return "tftp://[fe80::2" + zone + "]:" + std::to_string(port_) + "/" + file;
    }
    static tftpc_xfer_opts_t opts()
    {
        tftpc_xfer_opts_t o;
        tftpc_xfer_opts_init(&o);
        o.retry = 3;
        o.quiet = 1;
        o.debug = 1;
        return o;
    }
    // The size field has to be set before the call. Starting from zero also keeps values of an
    // earlier transfer from passing for new ones.
    static tftpc_xfer_result_t result()
    {
        tftpc_xfer_result_t r{};
        r.size = sizeof r;
        return r;
    }

    static inline std::string why_, root_;
    static inline bool ready_ = false;
    static inline int port_ = 0;
    static inline pid_t pid_ = -1;
    std::string work_;
};

// The RFC 6874 form, the common one and an interface index all reach the
// server, in both directions and for the size; the scope is the link's.
TEST_F(Zone, ZoneByNameOrIndexReachesTheLinkLocalServer)
{
    const std::string index = std::to_string(if_nametoindex(kLink));
    const std::string data = tu::read_file(root_ + "/fw.bin");
    // With index 5 the last form is "%255": an escaped percent sign followed by 5, not a number
    // 255.
    for (const std::string &zone : {std::string("%25zll0"), std::string("%zll0"), "%25" + index}) {
        SCOPED_TRACE(zone);
        tftpc_xfer_opts_t o = opts();
        tftpc_xfer_result_t r = result();
        // The length of the zone text tells the files apart: 7 for "%25zll0", 5 for "%zll0" and 4
        // with a one-digit index.
        const std::string local = work_ + "/fw" + std::to_string(zone.size()) + ".bin";
        ASSERT_EQ(tftpc_get(url(zone).c_str(), local.c_str(), &o, &r), 0) << strerror(r.error);
        EXPECT_EQ(tu::read_file(local), data);
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&r.server);
        EXPECT_EQ(in6->sin6_scope_id, if_nametoindex(kLink));

        // Cleared so that tsize has to come from the size request and not from the download before
        // it.
        r = result();
        ASSERT_EQ(tftpc_size(url(zone).c_str(), &o, &r), 0) << strerror(r.error);
        EXPECT_EQ(r.tsize, data.size());
    }
    tftpc_xfer_opts_t o = opts();
    tftpc_xfer_result_t r = result();
    tu::write_file(work_ + "/up.bin", "uploaded over the link\n");
    ASSERT_EQ(tftpc_put((work_ + "/up.bin").c_str(), url("%25zll0", "up.bin").c_str(), &o, &r), 0) << strerror(r.error);
    EXPECT_EQ(tu::read_file(root_ + "/up.bin"), "uploaded over the link\n");

    // The copy calls keep their numeric grammar: no zone.
    char src[TFTPC_NAME_SIZE], dst[TFTPC_NAME_SIZE];
    // The doubled percent sign is for snprintf; the URL itself holds %25zll0.
    snprintf(src, sizeof src, "tftp://[fe80::2%%25zll0]/fw.bin");
    snprintf(dst, sizeof dst, "%s/copy.bin", work_.c_str());
    errno = 0;
    EXPECT_EQ(tftpc_copy_without_cache(src, dst, -1), -1);
    EXPECT_EQ(errno, EINVAL);
}

// The zone beside the VRF, the source interface and the source address:
// what agrees is used, what contradicts is refused before any request.
TEST_F(Zone, ZoneMustAgreeWithVrfAndSource)
{
    const int link = (int)if_nametoindex(kLink), other = (int)if_nametoindex(kOther);
    // A vrf of -1 means none. source_scope counts only when source is set, and logged only when
    // err is not 0.
    struct Case {
        const char *what;
        int vrf;
        const char *source_if;
        const char *source; // "" none
        unsigned source_scope;
        int err; // 0: the download succeeds
        const char *logged;
    };
    const Case cases[] = {
        {"VRF is the zone's device", link, "", "", 0, 0, ""},
        {"VRF another device", other, "", "", 0, EINVAL, "tftp: zone zll0 is not in the VRF"},
        {"source interface the zone's", -1, kLink, "", 0, 0, ""},
        {"source interface another", -1, kOther, "", 0, EINVAL, "tftp: zone zll0 is not the source interface zoth0\n"},
        {"link-local source takes the zone", -1, "", "fe80::1", 0, 0, ""},
        {"link-local source of another link", -1, "", "fe80::1", (unsigned)other, EINVAL,
         "tftp: zone zll0 is not the source address's interface"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        th::reset();
        tftpc_xfer_opts_t o = opts();
        o.vrf_index = c.vrf;
        snprintf(o.source_if, sizeof o.source_if, "%s", c.source_if);
        // Without a source the address stays as tftpc_xfer_opts_init() left it.
        if (c.source[0]) {
            auto *s = reinterpret_cast<sockaddr_in6 *>(&o.source);
            s->sin6_family = AF_INET6;
            inet_pton(AF_INET6, c.source, &s->sin6_addr);
            s->sin6_scope_id = c.source_scope;
        }
        tftpc_xfer_result_t r = result();
        const std::string local = work_ + "/v.bin";
        // An accepted case leaves v.bin behind; without this the refused case after it would find
        // that file and fail its check that nothing was written.
        unlink(local.c_str());
        errno = 0;
        const int rc = tftpc_get(url("%25zll0").c_str(), local.c_str(), &o, &r);
        if (c.err == 0) {
            EXPECT_EQ(rc, 0) << strerror(r.error);
            EXPECT_EQ(tu::read_file(local).size(), 70000u);
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(r.error, c.err);
        EXPECT_EQ(r.server.ss_family, AF_INET6); // refused after the address was made
        EXPECT_EQ(r.stats.send_count, 0u);
        EXPECT_EQ(access(local.c_str(), F_OK), -1);
        bool found = false;
        // A substring search over all the log lines, since the refusal need not be the only line;
        // some expected texts are just the start of one.
        for (const std::string &l : th::log_texts()) found = found || contains(l, c.logged);
        EXPECT_TRUE(found) << c.logged;
    }

    tftpc_xfer_opts_t o = opts();
    tftpc_xfer_result_t r = result();
    errno = 0;
    // A zone that names no interface is told apart from a contradiction: ENODEV here, EINVAL in
    // the table above.
    EXPECT_EQ(tftpc_get(url("%25zno-such0").c_str(), (work_ + "/n.bin").c_str(), &o, &r), -1);
    EXPECT_EQ(errno, ENODEV);
}

// The tool takes the same URLs and says what contradicts.
TEST_F(Zone, ToolTakesZonesAndNamesTheConflict)
{
    Result t = tool({"get", url("%25zll0"), work_ + "/t.bin"});
    ASSERT_EQ(t.status, 0) << describe(t);
    EXPECT_EQ(tu::read_file(work_ + "/t.bin"), tu::read_file(root_ + "/fw.bin"));
    // Here the VRF is the zone's own device, so the two agree, and the output is the bare size
    // with a newline.
    t = tool({"--vrf", kLink, "size", url("%zll0")});
    ASSERT_EQ(t.status, 0) << describe(t);
    EXPECT_EQ(t.out, "70000\n");

    t = tool({"--vrf", kOther, "get", url("%25zll0"), work_ + "/c.bin"});
    EXPECT_EQ(t.status, 2) << describe(t);
    EXPECT_TRUE(contains(t.err, "the zone zll0 conflicts with the VRF or the source interface")) << t.err;
    // Exit status 6 stands for the unknown interface, while the conflict above and the missing
    // zone below both end with 2.
    t = tool({"size", url("%25zno-such0")});
    EXPECT_EQ(t.status, 6) << describe(t);
    EXPECT_TRUE(contains(t.err, "the zone zno-such0 names no interface")) << t.err;
    t = tool({"size", url("")});
    EXPECT_EQ(t.status, 2) << describe(t);
    EXPECT_TRUE(contains(t.err, "needs its zone")) << t.err;
    // Belongs to the conflicting get above: the refusal left no local file.
    EXPECT_EQ(access((work_ + "/c.bin").c_str(), F_OK), -1);
}

} // namespace
