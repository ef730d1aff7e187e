// The VRF binding takes effect: two links lead to two servers that answer on
// the same address, each in a network namespace of its own, and the VRF
// index (the interface index of a link) picks which one a transfer reaches.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/config.h"
#include "support/faults.h"
#include "support/test_host.h"
#include "support/tftpd.h"
#include "support/util.h"
#include "support/xfer.h"

namespace {

constexpr const char *kServer = "10.77.0.2";

// The result is 0 only when the shell ran the command and it exited with 0. The output is thrown
// away, so a set-up failure can name the namespace but not the command's own message.
int sh(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

// The process id keeps test binaries running side by side apart: in process 4242, 'a' gives
// tftpc-vrfa-4242. Creation and removal both build the name here.
std::string ns_name(char which) { return "tftpc-vrf" + std::string(1, which) + "-" + std::to_string(getpid()); }

// Runs from the suite's teardown and again at exit. By then the names are usually gone and ip
// fails, which sh() keeps quiet and nobody checks.
void remove_namespaces()
{
    sh("ip netns del " + ns_name('a'));
    sh("ip netns del " + ns_name('b'));
}

class Vrf : public xfer::EngineTest {
protected:
    // A failure here only leaves ready_ false and the reason in why_; SetUp() turns that into a
    // failed assertion for each test.
    static void SetUpTestSuite()
    {
        if (!tftpd::installed()) return;
        // Everything lives in this process's own network namespace and two
        // namespaces made here, so the host's network is never touched.
        if (!tu::enter_private_netns(&why_)) return;
        atexit(remove_namespaces);
        bool ok = true;
        // 'a' has to come first, because the second server takes its port from a_. For 'a' the
        // near end is vrfa0 and the far end vrfa1.
        for (char w : {'a', 'b'}) {
            std::string ns = ns_name(w), here = std::string("vrf") + w + "0", there = std::string("vrf") + w + "1";
            ok = ok && sh("ip netns add " + ns) == 0 && sh("ip -n " + ns + " link set lo up") == 0 &&
                 sh("ip link add " + here + " type veth peer name " + there) == 0 &&
                 sh("ip link set " + there + " netns " + ns) == 0 &&
                 sh("ip addr add 10.77.0.1/24 dev " + here) == 0 && sh("ip link set " + here + " up") == 0 &&
                 sh("ip -n " + ns + " addr add " + kServer + "/24 dev " + there) == 0 &&
                 sh("ip -n " + ns + " link set " + there + " up") == 0;
            if (!ok) {
                why_ = "cannot set up namespace " + ns;
                return;
            }
            tftpd::Options o;
            o.address = kServer;
            o.netns = ns;
            // The same port behind both links: only the binding tells them apart.
            if (w == 'b') o.port = a_->port();
            (w == 'a' ? a_ : b_) = std::make_unique<tftpd::Server>(o);
            if (!(w == 'a' ? a_ : b_)->started()) {
                why_ = "in.tftpd in " + ns + ": " + (w == 'a' ? a_ : b_)->error();
                return;
            }
        }
        ready_ = true;
    }
    static void TearDownTestSuite()
    {
        a_.reset();
        b_.reset();
        remove_namespaces();
    }
    // The two skips come before the assertion: without in.tftpd the suite set-up returns with no
    // reason given, and without root it cannot build the namespaces. Those cases should skip, not
    // fail.
    void SetUp() override
    {
        if (!tftpd::installed()) GTEST_SKIP() << tftpd::kBinary << " not installed";
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        ASSERT_TRUE(ready_) << why_;
        xfer::EngineTest::SetUp();
        tu::write_file(a_->path("which.txt"), "server A");
        tu::write_file(b_->path("which.txt"), "server B");
    }
    // Both servers listen on the same address and port, each in its namespace.
    int port() const { return a_->port(); }

    // The address is the same for every request and its port stays zero; the tests hand port() to
    // xfer::configure() beforehand. Only vrf differs between the links. The tests pass op 2 to
    // download and 1 to upload.
    tftp_tran_t request(int vrf, const std::string &src, const std::string &dst, const std::string &temp, int op)
    {
        sockaddr_storage a{};
        auto *s = reinterpret_cast<sockaddr_in *>(&a);
        s->sin_family = AF_INET;
        inet_pton(AF_INET, kServer, &s->sin_addr);
        tftp_tran_t r = xfer::request(a, src, dst, temp, 1, 2, op);
        r.vrf_index = vrf;
        return r;
    }

    static std::unique_ptr<tftpd::Server> a_, b_;
    static bool ready_;
    static std::string why_;
};
std::unique_ptr<tftpd::Server> Vrf::a_, Vrf::b_;
bool Vrf::ready_;
std::string Vrf::why_;

TEST_F(Vrf, IndexPicksTheServer)
{
    xfer::configure(port());
    // Going back to 'a' after 'b' shows that the binding of one transfer does not stick to the
    // next.
    for (char w : {'a', 'b', 'a'}) {
        int index = (int)if_nametoindex((std::string("vrf") + w + "0").c_str());
        ASSERT_GT(index, 0);
        tftp_tran_t req = request(index, "which.txt", path("w.txt"), path("_temp_w__"), 2);
        uint32_t len = 0;
        ASSERT_EQ(tftp_trans(&req, 0, &len, 2, "octet"), 0) << strerror(errno);
        EXPECT_EQ(tu::read_file(req.temp_file), w == 'a' ? "server A" : "server B");
    }
}

TEST_F(Vrf, UploadGoesThroughTheBoundLink)
{
    int index = (int)if_nametoindex("vrfb0");
    xfer::configure(port());
    tu::write_file(path("up.txt"), "to B");
    tftp_tran_t req = request(index, path("up.txt"), "up.txt", "", 1);
    uint32_t len = 0;
    ASSERT_EQ(tftp_trans(&req, 0, &len, 1, "octet"), 0) << strerror(errno);
    EXPECT_EQ(tu::read_file(b_->path("up.txt")), "to B");
    // Both halves are needed: the file at B shows that the upload arrived, its absence at A that
    // it took no other link.
    EXPECT_FALSE(tu::exists(a_->path("up.txt")));
}

TEST_F(Vrf, IndexOfNoDeviceIsRefusedAtTheBinding)
{
    xfer::configure(port());
    tftp_tran_t req = request(999999, "which.txt", path("w.txt"), path("_temp_w__"), 2);
    // A marker value that shows whether the call wrote to len before it failed.
    uint32_t len = 0xdeadbeef;
    EXPECT_EQ(tftp_trans(&req, 0, &len, 2, "octet"), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(len, 0xdeadbeefu); // a set-up failure: nothing was sent
    EXPECT_TRUE(th::logged("set vrf option IP_VRF_INCOMING error.\n"));
    EXPECT_FALSE(th::logged("TFTP: Failed to send 1 packet, No such device.\n"));
    EXPECT_FALSE(tu::exists(req.temp_file));
}

} // namespace
