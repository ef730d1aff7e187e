/*
 * Checks the TFTP packet code byte by byte: building requests, reading option answers and error
 * packets, sending, and turning errno into text. Incoming packets are written as string literals
 * and copied into heap blocks before the parsers see them, while outgoing ones cross real loopback
 * sockets and are read back for comparison. Request building and option limits depend on global
 * settings, so the base fixture sets those again before a test body runs, and a test that needs
 * other values changes them afterwards. Captured log lines are compared as text, so changing the
 * wording of a tested message breaks tests here.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "engine/packet.h"
#include "engine/stats.h"
#include "support/logging_test.h"
#include "support/test_host.h"
#include "support/util.h"

using namespace std::string_literals;

namespace {

// The bytes in a heap block of exactly their size, so that the sanitizer
// build reports any read past the datagram.
struct Datagram {
    std::unique_ptr<uint8_t[]> p;
    int len;
    // An empty string still gets a block of one byte, but len stays 0, so the code under test must
    // go by len and not by the block.
    explicit Datagram(const std::string &bytes) : p(new uint8_t[bytes.size() ? bytes.size() : 1]), len((int)bytes.size())
    {
        memcpy(p.get(), bytes.data(), bytes.size());
    }
    // The option reader takes char pointers while the reply parser takes bytes; both views share
    // the one block, which p owns.
    const char *c() const { return reinterpret_cast<const char *>(p.get()); }
};

// Two UDP sockets on a loopback address; tx sends, rx receives.
struct UdpPair {
    int rx = -1, tx = -1;
    // Serves both as the address rx is bound to and as the destination the tests pass to the send
    // functions.
    sockaddr_storage rx_addr{};
    // The port is left at 0, so bind picks a free one and getsockname writes it back into rx_addr.
    // Without that second call the tests would send to port 0.
    explicit UdpPair(int family = AF_INET)
    {
        rx = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        tx = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        socklen_t l;
        if (family == AF_INET) {
            auto *a = reinterpret_cast<sockaddr_in *>(&rx_addr);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            l = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&rx_addr);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            l = sizeof *a;
        }
        // The order matters: getsockname can report the chosen port only once bind has succeeded.
        // It also needs l to hold the address size on entry.
        ok = bind(rx, reinterpret_cast<sockaddr *>(&rx_addr), l) == 0 &&
             getsockname(rx, reinterpret_cast<sockaddr *>(&rx_addr), &l) == 0;
    }
    // Stays false if rx could not be bound, as on a host without an IPv6 loopback, and the IPv6
    // checks are then skipped. The constructor body runs after this initializer, so its result is
    // not overwritten.
    bool ok = false;
    // The next datagram waiting on rx, or "<none>" when there is none.
    std::string receive()
    {
        char buf[600];
        ssize_t n = recv(rx, buf, sizeof buf, MSG_DONTWAIT);
        return n < 0 ? "<none>" : std::string(buf, (size_t)n);
    }
    ~UdpPair()
    {
        close(rx);
        close(tx);
    }
};

// Takes the length from n rather than from a NUL, since TFTP packets are full of zero bytes. n
// must not be negative: the cast would turn it into a huge size.
std::string bytes(const uint8_t *p, int32_t n) { return std::string(reinterpret_cast<const char *>(p), (size_t)n); }

class Packet : public th::LoggingTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first, then the three settings the expected strings and limits
        // below are written for: options on, 5 s and 1408 bytes.
        th::LoggingTest::SetUp();
        tftpc_opt_support = 1;
        tftpc_timeout = 5;
        tftpc_blksize = 1408;
    }
};

// ---- Requests -----------------------------------------------------------------

TEST_F(Packet, DownloadRequestOfTheExample)
{
    uint8_t pkt[512];
    int32_t n = tftp_build_request(TFTP_RRQ, "a.bin", 2, pkt, sizeof pkt, "octet");
    // The literals are split after a NUL that comes before a digit, because "\05" would be read as
    // one octal escape. The s suffix keeps the embedded NULs. The length adds up as 2 for the
    // opcode, 6 name, 6 mode, 8 + 2 timeout, 8 + 5 blksize and 6 + 2 tsize, which is 45.
    const std::string want = "\0\1a.bin\0octet\0timeout\0"s "5\0blksize\0"s "1408\0tsize\0"s "0\0"s;
    ASSERT_EQ(want.size(), 45u);
    EXPECT_EQ(n, 45);
    EXPECT_EQ(bytes(pkt, n), want);
}

// With option support off, a request ends after the mode's NUL, for reads and writes alike; here
// that is 2 + 2 + 6 = 10 bytes.
TEST_F(Packet, RequestsWithoutOptions)
{
    tftpc_opt_support = 0;
    uint8_t pkt[512];
    int32_t n = tftp_build_request(TFTP_RRQ, "f", 2, pkt, sizeof pkt, "octet");
    EXPECT_EQ(bytes(pkt, n), "\0\1f\0octet\0"s);
    n = tftp_build_request(TFTP_WRQ, "f", 1, pkt, sizeof pkt, "octet");
    EXPECT_EQ(bytes(pkt, n), "\0\2f\0octet\0"s);
}

// An upload still asks for timeout and blksize, with the values set here, but leaves out the tsize
// that a download sends as 0. The mode string goes through as given.
TEST_F(Packet, UploadRequestCarriesNoTsize)
{
    tftpc_timeout = 30;
    tftpc_blksize = 512;
    uint8_t pkt[512];
    int32_t n = tftp_build_request(TFTP_WRQ, "dir/up.txt", 1, pkt, sizeof pkt, "netascii");
    EXPECT_EQ(bytes(pkt, n), "\0\2dir/up.txt\0netascii\0timeout\0"s "30\0blksize\0"s "512\0"s);
}

TEST_F(Packet, RequestUsesTheEffectiveSettings)
{
    // Reading this file must replace the 5 s and 1408 bytes from the fixture, so the request below
    // shows 60 and 4096.
    tu::write_config(2000, true, 4096, 60);
    ASSERT_EQ(tftpc_read_config(), 0);
    uint8_t pkt[512];
    int32_t n = tftp_build_request(TFTP_RRQ, "x", 2, pkt, sizeof pkt, "octet");
    EXPECT_EQ(bytes(pkt, n), "\0\1x\0octet\0timeout\0"s "60\0blksize\0"s "4096\0tsize\0"s "0\0"s);

    // Options off: the file's timeout and block size are not used, the
    // block size stays the cap for the server's answer.
    tu::write_config(2000, false, 512, 30);
    ASSERT_EQ(tftpc_read_config(), 0);
    EXPECT_EQ(tftpc_blksize, 1408);
    n = tftp_build_request(TFTP_RRQ, "x", 2, pkt, sizeof pkt, "octet");
    EXPECT_EQ(bytes(pkt, n), "\0\1x\0octet\0"s);
}

TEST_F(Packet, RequestNeverPassesItsCapacity)
{
    // A full request is 45 bytes for the short name and 45 - 5 + 300 = 340 for the long one.
    // Capacities 0 to 350 therefore cut both at every possible byte and also leave room to spare.
    const std::string longname(300, 'n');
    for (const char *name : {"a.bin", longname.c_str()}) {
        for (size_t cap = 0; cap <= 350; cap++) {
            SCOPED_TRACE(testing::Message() << strlen(name) << " chars, cap " << cap);
            // The 16 extra bytes are a guard zone: the builder is told of cap bytes, so a changed
            // 0xAA behind them means that it wrote too far.
            std::vector<uint8_t> buf(cap + 16, 0xAA);
            int32_t n = tftp_build_request(TFTP_RRQ, name, 2, buf.data(), cap, "octet");
            ASSERT_GE(n, 0);
            ASSERT_LE((size_t)n, cap);
            for (size_t i = cap; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xAA) << "byte " << i;
            // Past the two opcode bytes, a request that ran out of room must still end on a whole
            // field. An open string at the end would break the format.
            if (n > 2) {
                ASSERT_EQ(buf[(size_t)n - 1], 0) << "every field ends with its NUL";
            }
        }
    }
    // An exact fit must not lose its last field, which an off-by-one in the capacity check would
    // cause.
    uint8_t pkt[45];
    EXPECT_EQ(tftp_build_request(TFTP_RRQ, "a.bin", 2, pkt, sizeof pkt, "octet"), 45);
}

// ---- OACK ---------------------------------------------------------------------

struct OackCase {
    const char *what;
    std::string body; // after the opcode
    // The expected return value, then the three option fields as they must stand after the call.
    int result, timeout, blksize, tsize;
    std::vector<std::string> logs;
};

TEST_F(Packet, OackOptions)
{
    // Logged when the list ends properly, by running out of bytes or by an empty name. A parse
    // stopped by an unknown name or an unclosed string leaves it out, so the expected logs tell
    // the two endings apart.
    const std::string end = "end of parse option\n";
    // The reader first sets timeout to 1 and blksize to 512 and leaves tsize alone, hence 77 where
    // none was accepted. It returns 1 once a known name with a complete value was read, even if
    // that value is then ignored. In "kept in 32 bits", 3000000000 - 4294967296 gives the logged
    // -1294967296. A 15-character value just fits the 16-byte limit with its NUL.
    const OackCase cases[] = {
        {"tsize only", "tsize\0"s "12345\0"s, 1, 1, 512, 12345, {"get option tsize 12345.\n", end}},
        {"all three", "timeout\0"s "3\0blksize\0"s "1024\0tsize\0"s "999\0"s, 1, 3, 1024, 999,
         {"get option timeout 3.\n", "get option blksize 1024.\n", "get option tsize 999.\n", end}},
        {"unknown first", "windowsize\0"s "4\0blksize\0"s "1024\0"s, 0, 1, 512, 77, {}},
        {"stops at an unknown name", "blksize\0"s "1408\0windowsize\0"s "4\0timeout\0"s "9\0"s, 1, 1, 1408, 77,
         {"get option blksize 1408.\n"}},
        {"capped", "blksize\0"s "8192\0"s, 1, 1, 1408, 77, {"get option blksize 8192 > 1408.\n", end}},
        {"smaller kept", "blksize\0"s "8\0timeout\0"s "0\0"s, 1, 0, 8, 77,
         {"get option blksize 8.\n", "get option timeout 0.\n", end}},
        // RFC 2347: names are case-insensitive.
        {"capitals", "BLKSIZE\0"s "1024\0TimeOut\0"s "4\0"s, 1, 4, 1024, 77,
         {"get option blksize 1024.\n", "get option timeout 4.\n", end}},
        {"empty name ends the list", "timeout\0"s "2\0\0blksize\0"s "64\0"s, 1, 2, 512, 77,
         {"get option timeout 2.\n", end}},
        {"no options", "", 0, 1, 512, 77, {end}},
        {"blank and sign", "timeout\0"s " +42\0"s, 1, 42, 512, 77, {"get option timeout 42.\n", end}},
        {"negative", "timeout\0"s "-3\0"s, 1, -3, 512, 77, {"get option timeout -3.\n", end}},
        // A size that is not a plain decimal number is no size: tsize stays.
        {"trailing letters", "tsize\0"s "12ab\0"s, 1, 1, 512, 77, {"get option tsize is not a size, ignored.\n", end}},
        {"no digits", "tsize\0"s "abc\0"s, 1, 1, 512, 77, {"get option tsize is not a size, ignored.\n", end}},
        {"signed size", "tsize\0"s "-1\0"s, 1, 1, 512, 77, {"get option tsize is not a size, ignored.\n", end}},
        {"empty size", "tsize\0"s "\0"s, 1, 1, 512, 77, {"get option tsize is not a size, ignored.\n", end}},
        {"size over 32 bits", "tsize\0"s "5000000000\0"s, 1, 1, 512, 77,
         {"get option tsize 5000000000 > 4294967295.\n", end}},
        {"20-digit size", "tsize\0"s "99999999999999999999\0"s, 1, 1, 512, 77,
         {"get option tsize 18446744073709551615 > 4294967295.\n", end}},
        {"kept in 32 bits", "tsize\0"s "3000000000\0"s, 1, 1, 512, (int32_t)3000000000u,
         {"get option tsize -1294967296.\n", end}},
        {"15-character value", "blksize\0"s "000000000001024\0"s, 1, 1, 1024, 77,
         {"get option blksize 1024.\n", end}},
        // Bounded reads: whatever is not closed inside the datagram or its
        // limit ends the parse with what was read before it.
        {"value not closed", "tsize\0"s "7\0blksize\0"s "1408"s, 1, 1, 512, 7, {"get option tsize 7.\n"}},
        {"name not closed", "tsize\0"s "7\0blks"s, 1, 1, 512, 7, {"get option tsize 7.\n"}},
        {"name without a value", "blksize\0"s, 0, 1, 512, 77, {}},
        {"value over 16 bytes", "blksize\0"s "0000000000000001024\0"s, 0, 1, 512, 77, {}},
        {"name over 128 bytes", std::string(200, 'b') + "\0"s "1\0"s, 0, 1, 512, 77, {}},
        {"name filling the datagram", std::string(600, 't'), 0, 1, 512, 77, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The complete log is compared below, so lines from the case before must be gone.
        th::reset();
        Datagram d("\0\6"s + c.body);
        // 77 is neither a default nor an expected value from a packet, so it shows which fields
        // the reader left as they were.
        tftp_opt_t opt{77, 77, 77};
        EXPECT_EQ(tftp_param_option(d.c(), d.len, &opt), c.result);
        EXPECT_EQ(opt.timeout, c.timeout);
        EXPECT_EQ(opt.blksize, c.blksize);
        EXPECT_EQ(opt.tsize, c.tsize);
        EXPECT_EQ(th::log_texts(), c.logs);
    }
}

// With 0 or 1 byte there is no opcode to read. The option reader still fills in its defaults and
// reports that nothing was found, and the reply parser treats the packet as one to ignore, not as
// an error.
TEST_F(Packet, OackShorterThanItsOpcode)
{
    for (int len : {0, 1}) {
        Datagram d(std::string((size_t)len, '\0'));
        tftp_opt_t opt{77, 77, 77};
        EXPECT_EQ(tftp_param_option(d.c(), d.len, &opt), 0);
        EXPECT_EQ(opt.blksize, 512);
        tftp_oack_t oack{};
        EXPECT_EQ(tftp_parse_reply(d.p.get(), d.len, &oack), 0);
    }
}

// ---- Replies --------------------------------------------------------------------

TEST_F(Packet, ReplyOack)
{
    tftp_oack_t opt{};
    Datagram good("\0\6blksize\0"s "1024\0"s);
    EXPECT_EQ(tftp_parse_reply(good.p.get(), good.len, &opt), 0);
    EXPECT_EQ(opt.opts.blksize, 1024);

    // Unusable: nothing known first, a block size below 1 or above the
    // request (1408 here). Each says why in errno.
    for (const std::string &body : {"windowsize\0"s "8\0"s, "blksize\0"s "0\0"s, "blksize\0"s "1409\0"s}) {
        SCOPED_TRACE(body);
        th::reset();
        Datagram bad("\0\6"s + body);
        // EXDEV stands for an old errno, so finding EBADMSG afterwards proves that this call set
        // it.
        errno = EXDEV;
        EXPECT_EQ(tftp_parse_reply(bad.p.get(), bad.len, &opt), -1);
        EXPECT_EQ(errno, EBADMSG);
        EXPECT_TRUE(th::logged("% Tftp parse errno with OACK.\n"));
    }
}

// What the loops go on with after an accepted OACK: the request here asks
// for a 5 s timeout and 1408-byte blocks.
TEST_F(Packet, AcceptedOackBoundsWhatTheLoopsUse)
{
    // blksize_asked is the block size of the request, while block_size and wait_seconds are what
    // the transfer would work with after the answer.
    struct Case {
        const char *what;
        std::string body;
        int blksize_asked, block_size, wait_seconds;
        std::vector<std::string> logs;
    } cases[] = {
        {"within the request", "timeout\0"s "3\0blksize\0"s "1024\0"s, 1408, 1024, 3, {}},
        {"no timeout: 1 s", "blksize\0"s "1408\0"s, 1408, 1408, 1, {}},
        {"timeout above the request", "timeout\0"s "9\0"s, 1408, 512, 5, {"get option timeout 9 > 5.\n"}},
        {"timeout 0", "timeout\0"s "0\0"s, 1408, 512, 1, {}},
        // A request past what a packet buffer holds gets no block past it.
        {"past a packet buffer", "blksize\0"s "6000\0"s, 8000, TFTPC_MAX_BLKSIZE, 1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        th::reset();
        // Set after the reset and before the parse, since the parser compares the answer with this
        // global.
        tftpc_blksize = c.blksize_asked;
        Datagram d("\0\6"s + c.body);
        tftp_oack_t o{};
        ASSERT_EQ(tftp_parse_reply(d.p.get(), d.len, &o), 0);
        // If the answer has no blksize, the block size is 512, not the 1408 asked for, as a server
        // that does not confirm the option works with the protocol's default.
        EXPECT_EQ(o.block_size, c.block_size);
        EXPECT_EQ(o.wait_seconds, c.wait_seconds);
        // Looks for these lines among others, because the parse also logs the options it reads; an
        // empty list here does not mean a silent parse.
        for (const auto &line : c.logs) EXPECT_TRUE(th::logged(line)) << line;
    }
}

// The numbers of an answer the transfer goes on with are all digits and fit
// 32 bits; anything else makes the answer unusable (the caller then sends
// ERROR 8). tsize keeps its own rule: a value that is not a size is no size.
// The exported option reader stays lenient.
TEST_F(Packet, AnswerNumbersAreStrict)
{
    // The value 4294967300 is 2^32 + 4: cut to 32 bits it would become 4, a valid window below the
    // 16 asked for, so the overflow has to be caught before the conversion. Leading zeros are
    // accepted and read as decimal, so "08" is 8.
    struct Case {
        std::string body;
        int rc;
        int32_t blksize, window; // when accepted
    } cases[] = {
        {"windowsize\0"s "8x\0"s, -1, 0, 0},
        {"windowsize\0"s "4294967300\0"s, -1, 0, 0},
        {"blksize\0"s " 1e3\0"s, -1, 0, 0},
        {"blksize\0"s "1e3\0"s, -1, 0, 0},
        {"blksize\0"s "\0"s, -1, 0, 0},
        {"blksize\0"s "2147483648\0"s, -1, 0, 0},
        {"blksize\0"s "512\0timeout\0"s "-3\0"s, -1, 0, 0},
        {"timeout\0"s "+5\0"s, -1, 0, 0},
        {"utimeout\0"s "1e5\0"s, -1, 0, 0},
        {"blksize\0"s "0001024\0windowsize\0"s "08\0"s, 0, 1024, 8},
        {"tsize\0"s "12ab\0blksize\0"s "512\0"s, 0, 512, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        th::reset();
        tftpc_blksize = 1408;
        Datagram d("\0\6"s + c.body);
        tftp_oack_t o{};
        // Both options count as asked for, so their names are known and a refusal comes from the
        // form of the number. Left at 0, windowsize would be refused as an unknown name.
        o.asked.window = 16;
        o.asked.utimeout_us = 1;
        errno = 0;
        EXPECT_EQ(tftp_parse_reply(d.p.get(), d.len, &o), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(o.block_size, c.blksize);
            EXPECT_EQ(o.window, c.window);
        } else {
            EXPECT_EQ(errno, EBADMSG);
            EXPECT_TRUE(th::logged("% Tftp parse errno with OACK.\n"));
        }
    }
    // The same text that the reply parser refuses above: this reader skips the blank, takes the 1
    // and stops at the e.
    Datagram lenient("\0\6blksize\0"s " 1e3\0"s);
    tftp_opt_t opt{77, 77, 77};
    EXPECT_EQ(tftp_param_option(lenient.c(), lenient.len, &opt), 1);
    EXPECT_EQ(opt.blksize, 1);
}

// The windowsize answer (RFC 7440) to a request that asked for 16, and
// utimeout, which a server may echo: both known only when asked for.
TEST_F(Packet, OackWindowsize)
{
    // The asked column is the window in the request, 0 meaning that the option was not sent. In
    // that case windowsize is an unknown name, and as it comes first, no known option precedes it
    // and the answer is unusable.
    struct Case {
        const char *what;
        std::string body;
        int32_t asked;
        int rc;
        int32_t window;
    } cases[] = {
        {"granted as asked", "blksize\0"s "512\0windowsize\0"s "16\0"s, 16, 0, 16},
        {"a smaller window is used", "windowsize\0"s "3\0blksize\0"s "512\0"s, 16, 0, 3},
        {"absent: lock-step", "blksize\0"s "512\0"s, 16, 0, 1},
        {"larger: unusable", "blksize\0"s "512\0windowsize\0"s "17\0"s, 16, -1, 0},
        {"zero: unusable", "blksize\0"s "512\0windowsize\0"s "0\0"s, 16, -1, 0},
        {"not asked: unknown", "windowsize\0"s "4\0blksize\0"s "512\0"s, 0, -1, 0},
        {"utimeout echoed", "blksize\0"s "512\0utimeout\0"s "100000\0windowsize\0"s "8\0"s, 16, 0, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Datagram d("\0\6"s + c.body);
        tftp_oack_t o{};
        o.asked.window = c.asked;
        // Marks utimeout as asked for, so that in the last case the parse goes past it and still
        // reaches the windowsize behind it.
        o.asked.utimeout_us = 1;
        errno = 0;
        EXPECT_EQ(tftp_parse_reply(d.p.get(), d.len, &o), c.rc);
        if (c.rc == 0) {
            // A window of 1 is the classic exchange with one block per ACK, which applies if the
            // server does not confirm the option.
            EXPECT_EQ(o.window, c.window);
            EXPECT_EQ(o.block_size, 512);
        } else {
            EXPECT_EQ(errno, EBADMSG);
        }
    }
}

TEST_F(Packet, ReplyViewAndHeaders)
{
    // Below 2 bytes the opcode reads as 0, and with 2 or 3 bytes it is valid but has_block is
    // false. Callers must check has_block, because block is 0 both for a real block 0 and for a
    // missing one.
    struct Case {
        std::string pkt;
        uint16_t opcode, block;
        bool has_block;
    } cases[] = {
        {"", 0, 0, false},
        {"\0"s, 0, 0, false},
        {"\0\3"s, TFTP_DATA, 0, false},
        {"\0\4\1"s, TFTP_ACK, 0, false},
        {"\0\4\xff\xfe"s, TFTP_ACK, 0xfffe, true},
        {"\0\3\0\7data"s, TFTP_DATA, 7, true},
    };
    for (const auto &c : cases) {
        Datagram d(c.pkt);
        tftp_reply_view v = tftp_view_reply(std::span<const uint8_t>(d.p.get(), (size_t)d.len));
        EXPECT_EQ(v.opcode, c.opcode) << c.pkt.size();
        EXPECT_EQ(v.block, c.block) << c.pkt.size();
        EXPECT_EQ(v.has_block, c.has_block) << c.pkt.size();
    }
    uint8_t pkt[4];
    EXPECT_EQ(tftp_build_ack(pkt, 0xffff), 4);
    EXPECT_EQ(bytes(pkt, 4), "\0\4\xff\xff"s);
    // 258 is 1 * 256 + 2, so the bytes 1 and 2 show that the high byte goes first.
    tftp_put_data_header(pkt, 258);
    EXPECT_EQ(bytes(pkt, 4), "\0\3\1\2"s);
}

TEST_F(Packet, ReplyError)
{
    // The code is logged as a signed 16-bit number, so 0xffff appears as -1. A packet too short
    // for a whole code logs 0, and missing text leaves an empty place before the full stop.
    struct Case {
        std::string pkt, line;
    } cases[] = {
        {"\0\5\0\1File not found\0"s, "% Tftp: recv error packet. Error code=1: File not found.\n"},
        {"\0\5\0\2Access"s, "% Tftp: recv error packet. Error code=2: Access.\n"}, // no NUL: bounded
        {"\0\5\0\3"s, "% Tftp: recv error packet. Error code=3: .\n"},
        {"\0\5\0"s, "% Tftp: recv error packet. Error code=0: .\n"},
        {"\0\5\xff\xff" "odd\0"s, "% Tftp: recv error packet. Error code=-1: odd.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        th::reset();
        Datagram d(c.pkt);
        // The numbers are markers: an error packet must leave the options alone, which the check
        // for 22 below confirms.
        tftp_oack_t opt{{11, 22, 33}, false, tftp_tsize::absent, 0};
        errno = 0;
        EXPECT_EQ(tftp_parse_reply(d.p.get(), d.len, &opt), -1);
        EXPECT_EQ(errno, EPROTO);
        EXPECT_EQ(th::log_texts(), std::vector<std::string>{c.line});
        EXPECT_EQ(opt.opts.blksize, 22);
    }
    // The engine's text stays what tftpc_strerror returns after EPROTO.
    snprintf(tftpc_err_msg, sizeof tftpc_err_msg, "server said no");
    errno = EPROTO;
    EXPECT_STREQ(tftpc_strerror(), "server said no");
}

TEST_F(Packet, OtherRepliesChangeNothing)
{
    // Data, an ACK, a request, an unknown opcode and a packet of one byte: none is an answer to
    // the options, so the parser returns 0 and leaves the rest to its caller.
    for (const std::string &p : {"\0\3\0\1data"s, "\0\4\0\1"s, "\0\1x\0octet\0"s, "\0\x09"s, "\0"s}) {
        Datagram d(p);
        tftp_oack_t opt{{11, 22, 33}, false, tftp_tsize::absent, 0};
        // A successful return must not touch errno either.
        errno = EXDEV;
        EXPECT_EQ(tftp_parse_reply(d.p.get(), d.len, &opt), 0);
        EXPECT_EQ(errno, EXDEV);
        EXPECT_EQ(opt.opts.timeout, 11);
        EXPECT_EQ(opt.opts.blksize, 22);
        EXPECT_EQ(opt.opts.tsize, 33);
    }
    // Checked after the loop, so it covers all five packets.
    EXPECT_TRUE(th::host().logs.empty());
}

TEST_F(Packet, ErrorTextIsBounded)
{
    Datagram d("\0\5\0\7No such user\0"s);
    char out[5];
    // The fill makes a missing terminator visible. Of the 5 bytes, 4 take text and the last takes
    // the NUL, which gives "No s".
    memset(out, 'Z', sizeof out);
    // The return value is the error code from the packet, not the length of the text.
    EXPECT_EQ(tftp_error_text(d.p.get(), d.len, out, sizeof out), 7);
    EXPECT_STREQ(out, "No s");
    Datagram cut("\0\5\0\7No suc"s);
    char big[64];
    EXPECT_EQ(tftp_error_text(cut.p.get(), cut.len, big, sizeof big), 7);
    EXPECT_STREQ(big, "No suc"); // only the datagram's 10 bytes
    // Control bytes come out as '?', one for one; other bytes stay.
    Datagram ctl("\0\5\0\1a\x1b[2J\r\nb\x7f\x07\xc3\xa9\0"s);
    EXPECT_EQ(tftp_error_text(ctl.p.get(), ctl.len, big, sizeof big), 1);
    EXPECT_STREQ(big, "a?[2J??b??\xc3\xa9");
}

// ---- Sending ---------------------------------------------------------------------

TEST_F(Packet, NakBytesOnTheWire)
{
    UdpPair u;
    ASSERT_TRUE(u.ok);
    uint8_t pkt[64];
    tftp_send_nak(2, u.tx, pkt, &u.rx_addr);
    EXPECT_EQ(u.receive(), "\0\5\0\2Access violation\0"s);
    // A number outside the table goes out as code 0 with an empty text, which leaves 5 bytes:
    // opcode, code and the closing NUL.
    tftp_send_nak(113, u.tx, pkt, &u.rx_addr); // errno + 100 from a local failure
    EXPECT_EQ(u.receive(), "\0\5\0\0\0"s);
    tftp_send_nak(-1, u.tx, pkt, &u.rx_addr); // the end row is not a code
    EXPECT_EQ(u.receive(), "\0\5\0\0\0"s);
    // The table is indexed by the code itself, so its rows must stay in the order of the codes,
    // from 0 to 8.
    for (int code = 0; code <= 8; code++) {
        tftp_send_nak(code, u.tx, pkt, &u.rx_addr);
        EXPECT_EQ(u.receive(), "\0\5\0"s + char(code) + tftp_error_table[code].text + "\0"s);
    }
    EXPECT_TRUE(th::host().logs.empty());

    // Without a peer address the function returns before it builds the packet, so the buffer keeps
    // its fill.
    memset(pkt, 0xAA, sizeof pkt);
    tftp_send_nak(1, u.tx, pkt, nullptr);
    EXPECT_EQ(u.receive(), "<none>");
    EXPECT_EQ(pkt[0], 0xAA);

    UdpPair u6(AF_INET6);
    if (u6.ok) {
        tftp_send_nak(1, u6.tx, pkt, &u6.rx_addr);
        EXPECT_EQ(u6.receive(), "\0\5\0\1File not found\0"s);
    }
}

TEST_F(Packet, FailedNakOnlyLogsAndKeepsErrno)
{
    UdpPair u;
    uint8_t pkt[64];
    // Stands for the error that made the caller give up. The send on descriptor -1 fails with
    // EBADF, which must not replace it, or the caller would report the wrong cause.
    errno = ENOSPC;
    tftp_send_nak(3, -1, pkt, &u.rx_addr);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(th::log_texts(), std::vector<std::string>{"nak\n"});
}

// Adds a socket pair and the counters that the send function updates. Googletest makes a new
// fixture object for each test, so sockets, counts and flags do not carry over.
class Send : public Packet {
protected:
    UdpPair u;
    tftp_time_stat_t stats{};
    // sent starts at -1, a value no clock reading gives here, so a test can tell whether the send
    // time was taken.
    tftp_timeval_t sent{-1, -1}, ref{};
    uint8_t failed = 0;
    void SetUp() override
    {
        Packet::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so the bodies need not check
        // the sockets again.
        ASSERT_TRUE(u.ok);
        tftpc_cfg.stat_on = 1;
    }
};

TEST_F(Send, AckIsSentCountedAndTimed)
{
    tftp_time_now(&ref);
    // Gives the interval from ref to the send a known lower bound, the 20000 microseconds checked
    // below.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint8_t ack[] = {0, 4, 0, 9};
    tftp_send_packet(&u.rx_addr, u.tx, ack, 4, &failed, &stats, &sent, &ref);
    EXPECT_EQ(u.receive(), bytes(ack, 4));
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(stats.send_count, 1u);
    EXPECT_GT(sent.sec * 1000000 + sent.usec, ref.sec * 1000000 + ref.usec);
    // Both sides are turned into microseconds, so the comparison holds whether or not the
    // subtraction had to borrow a second.
    int64_t proc = stats.proc_time.sec * 1000000 + stats.proc_time.usec;
    EXPECT_EQ(proc, (sent.sec - ref.sec) * 1000000 + (sent.usec - ref.usec));
    EXPECT_GE(proc, 20000);

    // A flag already set stays set.
    failed = 1;
    // The call succeeds but does not clear the flag, so a caller can make several sends and look
    // at it once afterwards.
    tftp_send_packet(&u.rx_addr, u.tx, ack, 4, &failed, &stats, &sent, &ref);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(stats.send_count, 2u);
}

// proc_time adds up the gap between ref and the send, which applies to the ACK above but not to a
// request.
TEST_F(Send, RequestsAreCountedButNotTimed)
{
    uint8_t rrq[64];
    int32_t n = tftp_build_request(TFTP_RRQ, "a", 2, rrq, sizeof rrq, "octet");
    ref = {0, 0}; // a stale reference would add a huge interval if it were used
    tftp_send_packet(&u.rx_addr, u.tx, rrq, n, &failed, &stats, &sent, &ref);
    EXPECT_EQ(u.receive(), bytes(rrq, n));
    EXPECT_EQ(stats.send_count, 1u);
    EXPECT_EQ(stats.proc_time.sec, 0);
    EXPECT_EQ(stats.proc_time.usec, 0);
    EXPECT_NE(sent.sec, -1); // the send time is still taken
}

TEST_F(Send, UnknownFamilySendsNothing)
{
    sockaddr_storage odd = u.rx_addr;
    // Port and address stay those of rx, so the family alone makes the call stop. It does so
    // before counting and before taking the time, unlike a send that the system refuses.
    odd.ss_family = AF_UNIX;
    const uint8_t ack[] = {0, 4, 0, 1};
    tftp_send_packet(&odd, u.tx, ack, 4, &failed, &stats, &sent, &ref);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(stats.send_count, 0u);
    EXPECT_EQ(sent.sec, -1);
    EXPECT_EQ(u.receive(), "<none>");
    EXPECT_EQ(th::log_texts(), std::vector<std::string>{"% Tftp: Family unknowable.\n"});
}

TEST_F(Send, FailedDataSendStillCounts)
{
    // A data packet of 4 header bytes and 512 bytes of data. The opcode 3 set here is the number
    // that appears in the log line.
    std::vector<uint8_t> data(516, 'd');
    data[0] = 0;
    data[1] = 3;
    tftp_time_now(&ref);
    errno = 0;
    // The attempt is counted and timed although it fails, and errno still holds the send's error
    // after the logging, so the caller can report it.
    tftp_send_packet(&u.rx_addr, -1, data.data(), (int32_t)data.size(), &failed, &stats, &sent, &ref);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(stats.send_count, 1u);
    EXPECT_NE(sent.sec, -1);
    EXPECT_EQ(th::log_texts(), std::vector<std::string>{"TFTP: Failed to send 3 packet, "s + strerror(EBADF) + ".\n"});
}

TEST_F(Send, Ipv6Peer)
{
    // The fixture's own pair is IPv4, so this test needs a second one, and it is skipped where
    // that cannot be bound.
    UdpPair u6(AF_INET6);
    if (!u6.ok) GTEST_SKIP() << "no IPv6 loopback";
    const uint8_t ack[] = {0, 4, 0, 2};
    tftp_send_packet(&u6.rx_addr, u6.tx, ack, 4, &failed, &stats, &sent, &ref);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(u6.receive(), bytes(ack, 4));
}

// ---- Failure text ----------------------------------------------------------------

TEST_F(Packet, StrerrorTexts)
{
    // 0 and 4242 are included to show that a number without an error of its own still gets the
    // same form of text.
    for (int e : {ENOENT, ETIMEDOUT, ECANCELED, EISDIR, ENETDOWN, 0, 4242}) {
        SCOPED_TRACE(e);
        errno = e;
        char *text = tftpc_strerror();
        // The result is the shared buffer, not a new string, so the next call that writes a
        // message replaces it. Callers that need the text longer must copy it.
        EXPECT_EQ(text, tftpc_err_msg);
        EXPECT_EQ(std::string(text), "% Tftp failed, error number " + std::to_string(e) + "(" + strerror(e) + ")");
        // Formatting the message must leave errno as it was, so a caller can still act on it.
        EXPECT_EQ(errno, e);
    }
    // After EPROTO the buffer comes back as the engine left it.
    errno = ENOENT;
    tftpc_strerror();
    errno = EPROTO;
    EXPECT_EQ(std::string(tftpc_strerror()), "% Tftp failed, error number "s + std::to_string(ENOENT) + "(" +
                                                 strerror(ENOENT) + ")");
}

} // namespace
