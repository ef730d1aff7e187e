// URL and address parsing: direction, server literal, names, source address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "frontend/frontend.h"
#include "support/test_host.h"
#include "support/util.h"

namespace {

using Lines = std::vector<std::string>;

// Expected log texts are compared whole, so doubled blanks and line ends count. One refusal logs a
// chain, the innermost reason first: a bad host gives kHostBad, then kIpFail, then kUrlFail.
const std::string kHostBad = "Error: Unrecognized  host or address!\n";
const std::string kIpFail = "get tftp server ip fail\n";
const std::string kUrlFail = "tftp get server ip and file fail\n";
const std::string kSpace = "Error: File name can't be space.\n";
const std::string kLong = "Error: the file name is too long.\n";
const std::string kIllegal = "file name is illegal\n";
const std::string kOtherFail = "tftp get other file fail\n";
const std::string kTooLong = "Error: host or address is too long!\n";
const std::string kLinkLocal = "% No valid source address for destination\n";

// Each test starts from a reset host, a zeroed configuration and the log switch on. With the
// switch off no lines are recorded, and the comparisons of log texts would fail.
class Url : public ::testing::Test {
protected:
    void SetUp() override
    {
        th::reset();
        memset(&tftpc_cfg, 0, sizeof tftpc_cfg);
        tftpc_debug(1);
    }
    // The switch lives in the library, not in the fixture, and th::reset() leaves it as it is: the
    // tables below reset the host for each case and still expect lines. So it has to be put back
    // here.
    void TearDown() override { tftpc_debug(0); }
};

// A writable copy of text with room to spare, as callers hand names in.
std::vector<char> buf(const std::string &text)
{
    std::vector<char> b(text.begin(), text.end());
    // The added zero bytes terminate the text. They also keep data() pointing at real storage when
    // text is empty, so an empty name is passed as "" and not as null.
    b.resize(text.size() + 64, '\0');
    return b;
}

// A family other than the two internet ones gives an empty string.
std::string addr_text(const sockaddr_storage &a)
{
    char t[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(a).sin_addr, t, sizeof t);
    else if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr, t, sizeof t);
    return t;
}

// The port is given in host order. The storage starts zeroed so that a test can compare the whole
// structure with memcmp, not just the address.
sockaddr_storage v4(const char *ip, uint16_t port = 0)
{
    sockaddr_storage s{};
    auto &a = reinterpret_cast<sockaddr_in &>(s);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return s;
}

// Flow information and scope stay zero, which the whole-structure comparisons below count on.
sockaddr_storage v6(const char *ip, uint16_t port = 0)
{
    sockaddr_storage s{};
    auto &a = reinterpret_cast<sockaddr_in6 &>(s);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a.sin6_addr);
    return s;
}

// One call of the parser, with the destination before the source as in its parameters. The return
// value, log lines and flush count are checked for every row; rows that expect a refusal leave the
// request's fields as 0 and "".
struct ParseCase {
    const char *what;
    std::string dst, src;
    int ret;
    int op;             // checked on success
    std::string server; // text form, checked on success
    std::string src_file, dst_file;
    Lines logs;
    // In the table a refused file name flushes once, while a refused host or a missing URL does
    // not flush at all.
    int flushes;
};

// The two sides of the length limit, which is 128 for names and for the host part. A host of 128
// still reaches the address parser and fails there as unrecognized; one of 129 is refused as too
// long.
const std::string k128(128, 'n');
const std::string k129(129, 'n');

// Operation 2 is a download, with the URL in the source, and 1 an upload, with the URL in the
// destination. The source is looked at first: with URLs on both sides the row expects a download,
// and the destination URL is taken as a plain local name.
std::vector<ParseCase> parse_cases()
{
    const std::string url = "tftp://192.0.2.1/";
    return {
        {"download", "/flash/a.bin", url + "a.bin", 0, 2, "192.0.2.1", "a.bin", "/flash/a.bin", {}, 0},
        {"upload", url + "a.bin", "/flash/a.bin", 0, 1, "192.0.2.1", "/flash/a.bin", "a.bin", {}, 0},
        {"extra slashes before host", "/f", "tftp:////192.0.2.1/a.bin", 0, 2, "192.0.2.1", "a.bin", "/f", {}, 0},
        {"remote path", "/f", url + "dir/sub/a.bin", 0, 2, "192.0.2.1", "dir/sub/a.bin", "/f", {}, 0},
        {"remote absolute", "/f", url + "/a.bin", 0, 2, "192.0.2.1", "/a.bin", "/f", {}, 0},
        {"remote ends in slash", "/f", url + "dir/", 0, 2, "192.0.2.1", "dir/", "/f", {}, 0},
        {"blanks around remote", "/f", url + "  a.bin  ", 0, 2, "192.0.2.1", "a.bin", "/f", {}, 0},
        {"blanks around local", "  /f  ", url + "a", 0, 2, "192.0.2.1", "a", "/f", {}, 0},
        {"ipv6 bracketed", "/f", "tftp://[2001:db8::1]/a.bin", 0, 2, "2001:db8::1", "a.bin", "/f", {}, 0},
        {"ipv6 bare", "/f", "tftp://2001:db8::1/a.bin", 0, 2, "2001:db8::1", "a.bin", "/f", {}, 0},
        {"ipv6 port ignored", "/f", "tftp://[2001:db8::1]:69/a.bin", 0, 2, "2001:db8::1", "a.bin", "/f", {}, 0},
        {"site-local accepted", "/f", "tftp://[fec0::1]/a", 0, 2, "fec0::1", "a", "/f", {}, 0},
        {"text before marker", "/f", "copy of tftp://192.0.2.1/a", 0, 2, "192.0.2.1", "a", "/f", {}, 0},
        {"both urls: download", "tftp://192.0.2.9/x", url + "a", 0, 2, "192.0.2.1", "a", "tftp://192.0.2.9/x", {}, 0},
        {"remote 128", "/f", url + k128, 0, 2, "192.0.2.1", k128, "/f", {}, 0},
        {"local 128", k128, url + "a", 0, 2, "192.0.2.1", "a", k128, {}, 0},

        {"ipv4 with port", "/f", "tftp://192.0.2.1:69/a.bin", -1, 0, "", "", "", {kHostBad, kIpFail, kUrlFail}, 0},
        {"host name", "/f", "tftp://server/a.bin", -1, 0, "", "", "", {kHostBad, kIpFail, kUrlFail}, 0},
        {"three-part ipv4", "/f", "tftp://1.2.3/a.bin", -1, 0, "", "", "", {kHostBad, kIpFail, kUrlFail}, 0},
        {"zone suffix", "/f", "tftp://fe80::1%eth0/a.bin", -1, 0, "", "", "", {kHostBad, kIpFail, kUrlFail}, 0},
        {"bracket not closed", "/f", "tftp://[2001:db8::1/a.bin", -1, 0, "", "", "", {kHostBad, kIpFail, kUrlFail}, 0},
        {"closing bracket only", "/f", "tftp://2001:db8::1]/a", -1, 0, "", "", "", {kHostBad, kIpFail, kUrlFail}, 0},
        {"text before bracket", "/f", "tftp://x[2001:db8::1]/a", -1, 0, "", "", "", {kHostBad, kIpFail, kUrlFail}, 0},
        {"empty brackets", "/f", "tftp://[]/a", -1, 0, "", "", "", {kHostBad, kIpFail, kUrlFail}, 0},
        {"host of 128", "/f", "tftp://" + k128 + "/a", -1, 0, "", "", "", {kHostBad, kIpFail, kUrlFail}, 0},
        {"link-local", "/f", "tftp://[fe80::1]/a.bin", -1, 0, "", "", "", {kLinkLocal, kIpFail, kUrlFail}, 0},
        {"link-local fe81", "/f", "tftp://[fe81::1]/a.bin", -1, 0, "", "", "", {kLinkLocal, kIpFail, kUrlFail}, 0},
        {"link-local febf bare", "/f", "tftp://febf::1/a", -1, 0, "", "", "", {kLinkLocal, kIpFail, kUrlFail}, 0},
        {"no slash after host", "/f", "tftp://192.0.2.1", -1, 0, "", "", "", {kTooLong, kIpFail, kUrlFail}, 0},
        {"marker only", "/f", "tftp://", -1, 0, "", "", "", {kTooLong, kIpFail, kUrlFail}, 0},
        {"host of 129", "/f", "tftp://" + k129 + "/a", -1, 0, "", "", "", {kTooLong, kIpFail, kUrlFail}, 0},
        {"url ends at slash", "/f", url, -1, 0, "", "", "", {kSpace, kIllegal, kUrlFail}, 1},
        {"url file blanks", "/f", url + "   ", -1, 0, "", "", "", {kSpace, kIllegal, kUrlFail}, 1},
        {"remote 129", "/f", url + k129, -1, 0, "", "", "", {kLong, kIllegal, kUrlFail}, 1},
        {"local empty", "", url + "a", -1, 0, "", "", "", {kSpace, kOtherFail}, 1},
        {"local blanks", "   ", url + "a", -1, 0, "", "", "", {kSpace, kIllegal, kOtherFail}, 1},
        {"local 129", k129, url + "a", -1, 0, "", "", "", {kLong, kIllegal, kOtherFail}, 1},
        {"upload local empty", url + "a", "", -1, 0, "", "", "", {kSpace, kOtherFail}, 1},
        {"marker is case-sensitive", "/f", "TFTP://192.0.2.1/a", -1, 0, "", "", "",
         {"Error: Unrecognized tftp URL!\n"}, 0},
        {"no url at all", "/f", "/g", -1, 0, "", "", "", {"Error: Unrecognized tftp URL!\n"}, 0},
        // A failed URL in the source is not retried as an upload.
        {"bad source url, good destination", url + "a", "tftp://x/a", -1, 0, "", "", "",
         {kHostBad, kIpFail, kUrlFail}, 0},
    };
}

TEST_F(Url, ParseTable)
{
    for (const auto &c : parse_cases()) {
        SCOPED_TRACE(c.what);
        // Without this the lines and flushes of earlier rows would add up and be counted against
        // this one.
        th::reset();
        auto d = buf(c.dst), s = buf(c.src);
        tftp_tran_t req;
        // The request is declared without an initializer, so it is set up here before the parser
        // fills it in.
        tftp_tran_init(&req, -1, 1, 30, nullptr, 0);
        ASSERT_EQ(tftp_get_tran_infor(d.data(), s.data(), &req), c.ret);
        EXPECT_EQ(th::log_texts(), c.logs);
        EXPECT_EQ(th::host().flushes, c.flushes);
        // After a refusal nothing is promised about the request, so its fields are not looked at.
        if (c.ret != 0) continue;
        EXPECT_EQ(req.operation, c.op);
        EXPECT_EQ(addr_text(req.server_addr), c.server);
        EXPECT_EQ(req.src_file, c.src_file);
        EXPECT_EQ(req.dst_file, c.dst_file);
        // Only the family and the address: the engine supplies the port.
        sockaddr_storage only = {};
        // The expected storage is zero except for family and address, so the comparison below also
        // catches a stray port, flow information or scope. For "[2001:db8::1]:69" it shows that
        // the 69 was dropped and not stored.
        only.ss_family = req.server_addr.ss_family;
        if (only.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in &>(only).sin_addr = reinterpret_cast<sockaddr_in &>(req.server_addr).sin_addr;
        else
            reinterpret_cast<sockaddr_in6 &>(only).sin6_addr =
                reinterpret_cast<sockaddr_in6 &>(req.server_addr).sin6_addr;
        EXPECT_EQ(memcmp(&only, &req.server_addr, sizeof only), 0);
        // The fixture's configuration is all zero and names neither a source address nor an
        // interface.
        EXPECT_TRUE(tftpc_is_addr_empty(&req.source_addr));
    }
}

TEST_F(Url, MissingArguments)
{
    auto d = buf("/f"), s = buf("tftp://192.0.2.1/a");
    tftp_tran_t req{};
    EXPECT_EQ(tftp_get_tran_infor(nullptr, s.data(), &req), -1);
    EXPECT_EQ(tftp_get_tran_infor(d.data(), nullptr, &req), -1);
    EXPECT_EQ(tftp_get_tran_infor(d.data(), s.data(), nullptr), -1);
    // Three calls, one line each: a null in any of the three positions is refused with the same
    // text.
    EXPECT_EQ(th::log_texts(), Lines(3, "parameters is  illegal\n"));
}

TEST_F(Url, NamesTrimmedInPlace)
{
    // The parse edits its arguments: callers that need them pass copies.
    auto d = buf("  /f  "), s = buf("tftp://192.0.2.1/  a  ");
    tftp_tran_t req{};
    ASSERT_EQ(tftp_get_tran_infor(d.data(), s.data(), &req), 0);
    EXPECT_STREQ(d.data(), "/f");
    // The remote name is trimmed inside the URL's own buffer: "  a  " moves up to stand right
    // after the slash, and the host part before it is unchanged.
    EXPECT_STREQ(s.data(), "tftp://192.0.2.1/a");
}

TEST_F(Url, QuietWithoutLogSwitchButStillFlushes)
{
    tftpc_debug(0);
    auto d = buf("   "), s = buf("tftp://192.0.2.1/a");
    tftp_tran_t req{};
    EXPECT_EQ(tftp_get_tran_infor(d.data(), s.data(), &req), -1);
    EXPECT_TRUE(th::host().logs.empty());
    // The switch silences the lines but not the flush, so a refused name still counts one.
    EXPECT_EQ(th::host().flushes, 1);

    tftpc_cfg.log_on = 1; // the configuration's switch opens the same gate
    // A fresh buffer is needed because the call above trimmed the old one to "". An empty local
    // name logs kSpace and kOtherFail without kIllegal, so reusing it would give two lines instead
    // of the three expected.
    d = buf("   ");
    EXPECT_EQ(tftp_get_tran_infor(d.data(), s.data(), &req), -1);
    EXPECT_EQ(th::log_texts(), (Lines{kSpace, kIllegal, kOtherFail}));
    for (const auto &l : th::host().logs) {
        EXPECT_EQ(l.level, 7);
        EXPECT_EQ(l.module, "TFTP");
        EXPECT_EQ(l.tag, "DEBUG");
        EXPECT_EQ(l.flag, 2);
    }
}

TEST_F(Url, DelSpace)
{
    // Just the blank character is trimmed, and just at the ends: inner blanks stay, and a tab or
    // newline stops the trimming. " a\n " loses its outer blanks and keeps the newline.
    const std::pair<std::string, std::string> cases[] = {
        {"  a b  ", "a b"}, {"   ", ""},   {" ", ""},       {"", ""},     {"a", "a"},
        {" a", "a"},        {"a ", "a"},  {"\ta ", "\ta"}, {" \t", "\t"}, {" a\n ", "a\n"},
    };
    for (const auto &[in, out] : cases) {
        auto b = buf(in);
        delSpace(b.data());
        EXPECT_EQ(std::string(b.data()), out) << "[" << in << "]";
    }
    delSpace(nullptr); // left alone
}

// The check returns 1 for a usable name and 0 for a refused one, and trims the name in place on
// the way.
TEST_F(Url, CheckFileName)
{
    EXPECT_EQ(tftpc_check_file_name(nullptr), 0);
    EXPECT_EQ(th::log_texts(), Lines{"Error:  filename input error!\n"});
    EXPECT_EQ(th::host().flushes, 1);

    struct {
        std::string in;
        int ok;
        Lines logs;
        // The buffer after the call, checked for refused names too: one of 129 is left at full
        // length, not cut to fit. The length is measured after trimming, so 128 characters with a
        // blank at each end, 130 in all, pass.
        std::string after;
    } cases[] = {
        {"a", 1, {}, "a"},
        {" a ", 1, {}, "a"},
        {"", 0, {kSpace}, ""},
        {"  ", 0, {kSpace}, ""},
        {k128, 1, {}, k128},
        {" " + k128 + " ", 1, {}, k128},
        {k129, 0, {kLong}, k129},
        {"*?:\\|", 1, {}, "*?:\\|"}, // no character is refused
    };
    for (const auto &c : cases) {
        th::reset();
        auto b = buf(c.in);
        EXPECT_EQ(tftpc_check_file_name(b.data()), c.ok) << c.in;
        EXPECT_EQ(th::log_texts(), c.logs) << c.in;
        // A flush goes with a refusal and with nothing else.
        EXPECT_EQ(th::host().flushes, c.ok ? 0 : 1) << c.in;
        EXPECT_EQ(std::string(b.data()), c.after);
    }
}

TEST_F(Url, AddressLiteralWritesOnlyFamilyAndAddress)
{
    sockaddr_storage a;
    // The filler shows which bytes the parser writes: whatever still reads 0xaa afterwards was
    // left alone. A caller that needs port, flow information or scope to be zero has to clear the
    // storage first.
    memset(&a, 0xaa, sizeof a);
    ASSERT_EQ(get_ip6orip4_addr("10.1.2.3", 8, &a), 0);
    const auto &in = reinterpret_cast<const sockaddr_in &>(a);
    EXPECT_EQ(in.sin_family, AF_INET);
    EXPECT_EQ(in.sin_port, 0xaaaa);
    EXPECT_EQ(addr_text(a), "10.1.2.3");
    // Family, port and address take 2 + 2 + 4 bytes, so byte 8 is the first one after the IPv4
    // address.
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&a)[8], 0xaa);

    memset(&a, 0xaa, sizeof a);
    // The length of 13 counts both brackets.
    ASSERT_EQ(get_ip6orip4_addr("[2001:db8::5]", 13, &a), 0);
    const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(a);
    EXPECT_EQ(in6.sin6_family, AF_INET6);
    EXPECT_EQ(in6.sin6_port, 0xaaaa);
    EXPECT_EQ(in6.sin6_flowinfo, 0xaaaaaaaau);
    EXPECT_EQ(in6.sin6_scope_id, 0xaaaaaaaau);
    EXPECT_EQ(addr_text(a), "2001:db8::5");
}

TEST_F(Url, AddressLiteralBounds)
{
    sockaddr_storage a{};
    // Exactly len bytes are read: the text need not be terminated.
    std::vector<char> raw = {'1', '0', '.', '0', '.', '0', '.', '7'};
    ASSERT_EQ(get_ip6orip4_addr(raw.data(), (int)raw.size(), &a), 0);
    EXPECT_EQ(addr_text(a), "10.0.0.7");
    EXPECT_EQ(get_ip6orip4_addr("10.0.0.7junk", 8, &a), 0);
    // Nine bytes take in the "j", and text after the address makes the whole literal bad.
    EXPECT_EQ(get_ip6orip4_addr("10.0.0.7junk", 9, &a), -1);
    // A length beyond the terminator stops at the terminator.
    EXPECT_EQ(get_ip6orip4_addr("::1", 100, &a), 0);
    EXPECT_EQ(addr_text(a), "::1");

    std::vector<char> long_text(128, '1');
    // 128 is an allowed length; this text is refused because it is no address.
    EXPECT_EQ(get_ip6orip4_addr(long_text.data(), 128, &a), -1);
    EXPECT_EQ(get_ip6orip4_addr("1.2.3.4", 0, &a), -1);
    // Here the length itself is refused: the text is a good literal, and a length of 100 running
    // past the terminator was accepted above.
    EXPECT_EQ(get_ip6orip4_addr("1.2.3.4", 129, &a), -1);
    EXPECT_EQ(get_ip6orip4_addr("1.2.3.4", -1, &a), -1);
    EXPECT_EQ(get_ip6orip4_addr(nullptr, 7, &a), -1);
    EXPECT_EQ(get_ip6orip4_addr("1.2.3.4", 7, nullptr), -1);
    EXPECT_TRUE(th::host().logs.empty()); // the caller reports
}

TEST_F(Url, ServerHostPart)
{
    sockaddr_storage a{};
    EXPECT_EQ(tftp_get_tftp_server_ip("192.0.2.1/a", &a), 9);
    EXPECT_EQ(tftp_get_tftp_server_ip("[::1]:69/a", &a), 8);
    EXPECT_EQ(th::log_texts(), Lines{});

    // The slash is found at once, so this is an unrecognized host of length 0 and not one that is
    // too long.
    EXPECT_EQ(tftp_get_tftp_server_ip("/a", &a), -1); // an empty host part
    EXPECT_EQ(th::log_texts(), Lines{kHostBad});

    // 129 characters without a "/" and without a terminator: no read past them.
    th::reset();
    // A host of 128 puts its slash at index 128, so the search may look at indexes 0 to 128, which
    // is just these 129 characters.
    std::vector<char> raw(129, '1');
    EXPECT_EQ(tftp_get_tftp_server_ip(raw.data(), &a), -1);
    EXPECT_EQ(th::log_texts(), Lines{kTooLong});
    EXPECT_EQ(tftp_get_tftp_server_ip(nullptr, &a), -1);
    EXPECT_EQ(tftp_get_tftp_server_ip("1.2.3.4/", nullptr), -1);
}

TEST_F(Url, EmptyAddress)
{
    sockaddr_storage zero4 = v4("0.0.0.0"), zero6 = v6("::"), none{};
    sockaddr_storage other = v4("192.0.2.1");
    other.ss_family = AF_UNIX;
    EXPECT_EQ(tftpc_is_addr_empty(nullptr), 1);
    EXPECT_EQ(tftpc_is_addr_empty(&none), 1);
    EXPECT_EQ(tftpc_is_addr_empty(&zero4), 1);
    EXPECT_EQ(tftpc_is_addr_empty(&zero6), 1);
    EXPECT_EQ(tftpc_is_addr_empty(&other), 1);
    // "::1" has 15 zero bytes out of 16 and still is not empty, so the test has to cover the whole
    // address.
    sockaddr_storage a = v4("192.0.2.1"), b = v6("2001:db8::1"), c = v6("::1");
    EXPECT_EQ(tftpc_is_addr_empty(&a), 0);
    EXPECT_EQ(tftpc_is_addr_empty(&b), 0);
    EXPECT_EQ(tftpc_is_addr_empty(&c), 0);
}

// The source address, from the configuration or from an interface.
class Source : public Url {
protected:
    // Parses a download from url to /f with the source settings the test has put in tftpc_cfg.
    // Just the log is cleared between calls; th::reset() would also drop the interface addresses
    // set up by the test.
    int parse(const char *url, tftp_tran_t *req)
    {
        auto d = buf("/f"), s = buf(url);
        tftp_tran_init(req, -1, 1, 30, nullptr, 0);
        th::host().logs.clear(); // keeps the scripted addresses
        return tftp_get_tran_infor(d.data(), s.data(), req);
    }
};

TEST_F(Source, ConfiguredAddressCopiedWhole)
{
    tftpc_cfg.source_addr = v4("10.1.2.3", 5000);
    tftp_tran_t req;
    ASSERT_EQ(parse("tftp://192.0.2.1/a", &req), 0);
    // The whole structure is compared, so the configured port 5000 has to arrive with the address.
    EXPECT_EQ(memcmp(&req.source_addr, &tftpc_cfg.source_addr, sizeof req.source_addr), 0);
    EXPECT_EQ(th::log_texts(), Lines{"tftp get source ipv4 address[10.1.2.3]\n"});

    // The families are not compared here: the engine refuses a mismatch.
    tftpc_cfg.source_addr = v6("2001:db8::7", 7);
    ASSERT_EQ(parse("tftp://192.0.2.1/a", &req), 0);
    EXPECT_EQ(memcmp(&req.source_addr, &tftpc_cfg.source_addr, sizeof req.source_addr), 0);
    EXPECT_EQ(th::log_texts(), Lines{"tftp get source ipv6 address[2001:db8::7]\n"});

    // Another family: copied, not logged, and empty for the engine.
    memset(&tftpc_cfg.source_addr, 0, sizeof tftpc_cfg.source_addr);
    tftpc_cfg.source_addr.ss_family = AF_UNIX;
    ASSERT_EQ(parse("tftp://192.0.2.1/a", &req), 0);
    EXPECT_TRUE(th::host().logs.empty());
    EXPECT_TRUE(tftpc_is_addr_empty(&req.source_addr));
}

TEST_F(Source, FromInterface)
{
    // An interface index other than zero takes the place of the configured address, and the
    // server's family then picks which of the interface's two addresses is used.
    tftpc_cfg.source_ifindex = 7;
    tftpc_cfg.source_addr = v4("10.1.2.3", 5000); // ignored once an interface is set
    th::host().ipv4[7] = inet_addr("10.9.9.9");
    th::host().ipv6[7] = {};
    inet_pton(AF_INET6, "2001:db8::99", th::host().ipv6[7].data());

    tftp_tran_t req;
    ASSERT_EQ(parse("tftp://192.0.2.1/a", &req), 0);
    EXPECT_EQ(th::log_texts(), Lines{"ipv4 address[10.9.9.9]\n"});
    // The port is 0 here, which also shows that the 5000 of the ignored configured address did not
    // slip in.
    sockaddr_storage want = v4("10.9.9.9"); // port and the rest zero
    EXPECT_EQ(memcmp(&req.source_addr, &want, sizeof want), 0);

    ASSERT_EQ(parse("tftp://[2001:db8::1]/a", &req), 0);
    EXPECT_EQ(th::log_texts(), Lines{"ipv6 address[2001:db8::99]\n"});
    want = v6("2001:db8::99");
    EXPECT_EQ(memcmp(&req.source_addr, &want, sizeof want), 0);
}

TEST_F(Source, InterfaceWithoutAddressOfServerFamily)
{
    // The interface has no addresses yet, as SetUp has reset the host.
    tftpc_cfg.source_ifindex = 7;
    tftp_tran_t req;
    ASSERT_EQ(parse("tftp://192.0.2.1/a", &req), -1);
    // This failure logs a single line without a line end, and none of the URL error lines follow
    // it.
    EXPECT_EQ(th::log_texts(), Lines{"tftp get source address failed!"});

    th::host().ipv4[7] = inet_addr("10.9.9.9"); // the other family does not help
    ASSERT_EQ(parse("tftp://[2001:db8::1]/a", &req), -1);
    EXPECT_EQ(th::log_texts(), Lines{"tftp get source address failed!"});
    // After the failure the request holds no source address, not even the IPv4 one the interface
    // has.
    EXPECT_TRUE(tftpc_is_addr_empty(&req.source_addr));
}

} // namespace
