// Hostile servers: replies that break the protocol's limits, played by the
// scripted server. Each case must end in one defined result, never a crash
// or a read past a buffer (the sanitizer build runs these as well), and a
// failed download must leave the disk as it was. An option answer may only
// lower what was asked; a server that keeps talking without moving the
// transfer is cut off by the progress deadline; the server's text reaches
// console and log without its control bytes.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <functional>

#include "engine/mem.h"
#include "support/fake_server.h"
#include "support/test_host.h"
#include "support/util.h"

namespace {

using fake::Bytes;
using fake::From;
using fake::Script;

Bytes raw(const std::string &s) { return Bytes(s.begin(), s.end()); }
Bytes oack_raw(const std::string &body) { return raw(std::string("\0\6", 2) + body); }
std::string nul(const char *s) { return std::string(s) + '\0'; }

const std::string k1500 = tu::random_bytes(1500, 11);
const std::string k1000 = tu::random_bytes(1000, 12);

struct DlCase {
    const char *name;
    bool options;                  // options on, block size 1408
    std::function<Script()> script;
    int want;                      // 0: completes with content; > 0: fails with this errno; -1: fails
    std::string content;
    int acks = -1;      // ACKs the client sends in all; -1: not checked
    int nak = -1;       // code of the one ERROR the client sends; -1: not checked
};

// Names the case in test listings instead of its bytes.
void PrintTo(const DlCase &c, std::ostream *os) { *os << c.name; }

std::vector<DlCase> download_cases()
{
    const std::string flood(512, 'X');
    return {
        // OACK fields beyond the reader's limits (128-byte names, 16-byte
        // values) or not closed inside the datagram: an unusable first
        // option fails the transfer before anything is acknowledged.
        // option fails the transfer before anything is acknowledged, and
        // the server hears why (ERROR 8, RFC 2347).
        {"OackNameTooLong", true,
         [] { return Script().expect().send(oack_raw(std::string(300, 'n') + '\0' + nul("1"))).expect(); },
         EBADMSG, "", 0, 8},
        {"OackValueTooLong", true,
         [] { return Script().expect().send(oack_raw(nul("blksize") + std::string(100, '9') + '\0')).expect(); },
         EBADMSG, "", 0, 8},
        {"OackValueWithoutNul", true,
         [] { return Script().expect().send(oack_raw(nul("blksize") + "1024")).expect(); }, EBADMSG, "", 0, 8},
        {"OackNameWithoutNul", true, [] { return Script().expect().send(oack_raw("blksize")).expect(); }, EBADMSG,
         "", 0, 8},
        {"OackUnknownOption", true, [] { return Script().expect().oack({{"windowsize", "8"}}).expect(); }, EBADMSG,
         "", 0, 8},
        // A good option first: what follows it is not read, the transfer goes on.
        {"OackLongNameAfterGoodOption", true,
         [] {
             return Script()
                 .expect()
                 .send(oack_raw(nul("blksize") + nul("1024") + std::string(400, 'n')))
                 .expect()
                 .serve(k1500, 1024);
         },
         0, k1500},
        {"BlksizeZero", true, [] { return Script().expect().oack({{"blksize", "0"}}).expect(); }, EBADMSG, "", 0, 8},
        {"BlksizeNegative", true, [] { return Script().expect().oack({{"blksize", "-512"}}).expect(); }, EBADMSG, "",
         0, 8},
        // RFC 2348: only a smaller block size may come back (1408 was asked).
        {"BlksizeAboveRequest", true, [] { return Script().expect().oack({{"blksize", "1409"}}).expect(); }, EBADMSG,
         "", 0, 8},
        {"BlksizeHuge", true, [] { return Script().expect().oack({{"blksize", "99999999"}}).expect(); }, EBADMSG, "",
         0, 8},
        // RFC 2347: option names are case-insensitive.
        {"OptionNamesInCapitals", true,
         [] {
             return Script().expect().oack({{"BLKSIZE", "1024"}, {"Tsize", "1500"}}).expect().serve(k1500, 1024);
         },
         0, k1500},
        // A timeout that is no plain number, or past 32 bits, makes the
        // answer unusable.
        {"TimeoutNegative", true,
         [] { return Script().expect().oack({{"timeout", "-5"}, {"blksize", "1024"}}).expect(); }, EBADMSG, "", 0,
         8},
        {"TimeoutHuge", true,
         [] { return Script().expect().oack({{"timeout", "99999999999"}, {"blksize", "1024"}}).expect(); }, EBADMSG,
         "", 0, 8},
        // A block longer than the block size cannot be stored as sent.
        {"DataLongerThanBlock", false,
         [] { return Script().expect().data(1, std::string(600, 'd')).expect().pause(300); }, EMSGSIZE, ""},
        {"DataLongerThanNegotiated", true,
         [] {
             return Script().expect().oack({{"blksize", "1024"}}).expect().data(1, std::string(1100, 'd')).expect();
         },
         EMSGSIZE, ""},
        // Blocks more than half the number space ahead count as old ones:
        // they are not answered and change nothing.
        {"DataFarAhead", false,
         [] {
             return Script()
                 .expect()
                 .data(1, k1000.substr(0, 512))
                 .expect()
                 .data(40000, std::string(512, 'z'))
                 .data(0, std::string(100, 'z'))
                 .data(2, k1000.substr(512))
                 .expect();
         },
         0, k1000},
        // Floods from other ports and another address are not the server. A
        // flood may overrun the client's socket buffer and drown the real
        // block too; the client then asks again, and the block is resent.
        {"FloodBeforeFirstReply", false,
         [flood] {
             Script s;
             s.expect();
             for (int i = 0; i < 200; i++) s.data(1, flood, From::stray_addr);
             return s.data(1, k1000.substr(0, 512)).expect().data(1, k1000.substr(0, 512)).expect().serve(
                 k1000.substr(512), 512, 2);
         },
         0, k1000},
        {"FloodAfterFirstReply", false,
         [flood] {
             Script s;
             s.expect().data(1, k1000.substr(0, 512)).expect();
             for (int i = 0; i < 300; i++) s.data(2, flood.substr(0, 100), i % 2 ? From::stray_port : From::stray_addr);
             for (int i = 0; i < 50; i++) s.error(1, "go away", From::stray_port);
             return s.data(2, k1000.substr(512)).expect().data(2, k1000.substr(512)).expect();
         },
         0, k1000},
    };
}

class HostileDownload : public ::testing::TestWithParam<DlCase> {
protected:
    void SetUp() override
    {
        th::reset();
        tftpc_set_mode(1);
    }
};

TEST_P(HostileDownload, EndsDefined)
{
    const DlCase &c = GetParam();
    std::string dir = tu::make_dir("hostile");
    std::string dst = dir + "/f.bin";
    tu::write_file(dst, "old content");
    int fds = tu::fd_count();
    uint32_t in_use = g_mem_stat.allocs - g_mem_stat.frees;
    {
        fake::Server srv;
        tu::write_config(srv.port(), c.options, c.options ? 1408 : 0, 1, false, true);
        srv.start(c.script());
        auto t0 = std::chrono::steady_clock::now();
        errno = 0;
        // Retry 2: one resend is waited for (the last one never is).
        int r = tftpc_copy_without_cache_ext(srv.config_url("f.bin").c_str(), dst.c_str(), -1, 1, 2);
        int err = errno;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
        srv.finish();
        if (c.want == 0) {
            ASSERT_EQ(r, 0) << strerror(err);
            EXPECT_TRUE(tu::read_file(dst) == c.content) << "content differs";
        } else {
            EXPECT_EQ(r, -1);
            if (c.want > 0) {
                EXPECT_EQ(err, c.want) << strerror(err);
            }
            EXPECT_EQ(tu::read_file(dst), "old content");
        }
        if (c.acks >= 0) {
            EXPECT_EQ((int)srv.received(4).size(), c.acks);
        }
        if (c.nak >= 0) {
            auto errs = srv.received(5);
            ASSERT_EQ(errs.size(), 1u);
            EXPECT_EQ(errs[0].error_code(), c.nak);
        }
    }
    EXPECT_EQ(tu::list_dir(dir), std::vector<std::string>{"f.bin"});
    EXPECT_EQ(tu::fd_count(), fds);
    EXPECT_EQ(g_mem_stat.allocs - g_mem_stat.frees, in_use);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileDownload, ::testing::ValuesIn(download_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

class HostileServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        th::reset();
        tftpc_set_mode(1);
        dir = tu::make_dir("hostile");
    }
    std::string dir;
};

// ERROR texts that are not closed or do not fit: bounded by the datagram,
// cut to the 256-byte message buffer.
TEST_F(HostileServer, ErrorTextsWithoutNul)
{
    struct {
        Bytes pkt;
        std::string msg;
    } cases[] = {
        {fake::error_pkt(2, "Access violation", false), "% Tftp: recv error packet. Error code = 2:Access violation"},
        {fake::error_pkt(0, "", false), "% Tftp: recv error packet. Error code = 0:"},
        {raw(std::string("\0\5\0", 3)), "% Tftp: recv error packet. Error code = 0:"},
        {fake::error_pkt(0xffff, "neg", true), "% Tftp: recv error packet. Error code = -1:neg"},
    };
    std::string dst = dir + "/e.bin";
    for (auto &c : cases) {
        th::reset();
        fake::Server srv;
        tu::write_config(srv.port(), false, 0, 1, false, true);
        srv.start(Script().expect().send(c.pkt));
        errno = 0;
        EXPECT_EQ(tftpc_copy_without_cache_ext(srv.config_url("e.bin").c_str(), dst.c_str(), -1, 1, 1), -1);
        EXPECT_EQ(errno, EPROTO);
        EXPECT_EQ(std::string(tftpc_strerror()), c.msg);
        EXPECT_NE(th::host().console.find(c.msg + ".\n"), std::string::npos) << th::host().console;
        srv.finish();
        EXPECT_FALSE(tu::exists(dst));
    }
    // A text longer than the buffer, without its NUL.
    th::reset();
    fake::Server srv;
    tu::write_config(srv.port(), false, 0, 1, false, true);
    srv.start(Script().expect().send(fake::error_pkt(1, std::string(1000, 'E'), false)));
    errno = 0;
    EXPECT_EQ(tftpc_copy_without_cache_ext(srv.config_url("e.bin").c_str(), dst.c_str(), -1, 1, 1), -1);
    EXPECT_EQ(errno, EPROTO);
    std::string msg = tftpc_strerror();
    EXPECT_EQ(msg.size(), 255u);
    EXPECT_EQ(msg.rfind("% Tftp: recv error packet. Error code = 1:EEE", 0), 0u);
    srv.finish();
}

TEST_F(HostileServer, UploadErrorWithoutNul)
{
    std::string local = dir + "/u.bin";
    tu::write_file(local, k1000);
    fake::Server srv;
    tu::write_config(srv.port(), false, 0, 1, false, true);
    srv.start(Script().expect().ack(0).expect().send(fake::error_pkt(3, "Disk full", false)));
    errno = 0;
    EXPECT_EQ(tftpc_copy_without_cache_ext(local.c_str(), srv.config_url("u.bin").c_str(), -1, 1, 1), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(std::string(tftpc_strerror()), "% Tftp: recv error packet. Error code = 3: Disk full");
    srv.finish();
    EXPECT_TRUE(tu::read_file(local) == k1000);
}

// An upload's option answer: a larger block size than asked would make the
// server take the first (smaller) block for the last one and keep a cut
// file; 0 would never end. Refused before any data: the WRQ, then ERROR 8.
TEST_F(HostileServer, UploadOackOnlyLowers)
{
    struct {
        const char *name;
        fake::Options oack;
        int blksize; // of the blocks sent; 0: refused
    } cases[] = {
        {"above request", {{"blksize", "1409"}}, 0},
        {"zero", {{"blksize", "0"}}, 0},
        {"unknown option", {{"windowsize", "4"}}, 0},
        {"capitals", {{"BlkSize", "1024"}}, 1024},
        {"lower", {{"blksize", "700"}}, 700},
    };
    std::string local = dir + "/u.bin";
    tu::write_file(local, k1500);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        th::reset();
        uint32_t in_use = g_mem_stat.allocs - g_mem_stat.frees;
        fake::Server srv;
        tu::write_config(srv.port(), true, 1408, 1, false, true);
        Script s = Script().expect().oack(c.oack).expect();
        if (c.blksize) {
            for (int b = 1; b <= 1500 / c.blksize + 1; b++) s.ack((uint16_t)b).expect();
        }
        srv.start(s);
        errno = 0;
        int r = tftpc_copy_without_cache_ext(local.c_str(), srv.config_url("u.bin").c_str(), -1, 1, 1);
        int err = errno;
        srv.finish();
        std::string got;
        for (const auto &p : srv.received(3)) got += p.payload();
        if (c.blksize) {
            EXPECT_EQ(r, 0) << strerror(err);
            ASSERT_FALSE(srv.received(3).empty());
            EXPECT_EQ(srv.received(3)[0].payload().size(), (size_t)c.blksize);
            EXPECT_TRUE(got == k1500);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(err, EBADMSG);
            ASSERT_EQ(srv.received().size(), 2u);
            EXPECT_EQ(srv.received()[0].opcode(), 2);
            EXPECT_EQ(srv.received()[1].bytes, fake::error_pkt(8, "Option negotiation failed"));
        }
        EXPECT_TRUE(tu::read_file(local) == k1500);
        EXPECT_EQ(g_mem_stat.allocs - g_mem_stat.frees, in_use);
    }
}

// RFC 2349 has the server echo the timeout asked (1 s here): a larger one
// is capped, so a lost ACK 0 is asked again after 1 s, not after 255.
TEST_F(HostileServer, OackTimeoutAboveRequestIsCapped)
{
    std::string dst = dir + "/t.bin";
    fake::Server srv;
    tu::write_config(srv.port(), true, 1024, 1, false, true);
    // The server sits on the first ACK 0 for 2.5 s: at a 1 s wait the
    // client asks again in that time; at 255 s it would not.
    srv.start(Script().expect().oack({{"timeout", "255"}, {"blksize", "1024"}}).expect().pause(2500).serve(k1500,
                                                                                                        1024));
    ASSERT_EQ(tftpc_copy_without_cache_ext(srv.config_url("t.bin").c_str(), dst.c_str(), -1, 1, 10), 0) << strerror(errno);
    srv.finish();
    EXPECT_TRUE(tu::read_file(dst) == k1500);
    EXPECT_TRUE(th::logged("get option timeout 255 > 1.\n"));
    int ack0 = 0;
    for (const auto &p : srv.received(4)) ack0 += p.block() == 0;
    EXPECT_GE(ack0, 2);
}

// The pretest's size: only a plain decimal number is a size (else 0, the
// size is unknown), and one that does not fit the 32-bit result fails the
// pretest instead of reporting its low bits.
TEST_F(HostileServer, PretestSizeIsStrict)
{
    struct {
        const char *tsize;
        int want;       // 0 or the errno
        uint32_t size;  // when want is 0
    } cases[] = {
        {"12345", 0, 12345},         {"4294967295", 0, 4294967295u}, {"0012", 0, 12},
        {"12abc", 0, 0},             {"-1", 0, 0},                   {" 7", 0, 0},
        {"+7", 0, 0},                {"", 0, 0},                     {"5000000000", EOVERFLOW, 0},
        {"4294967296", EOVERFLOW, 0}, {"99999999999999999999", EOVERFLOW, 0},
    };
    std::string dst = dir + "/p.bin";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tsize);
        th::reset();
        fake::Server srv;
        tu::write_config(srv.port(), true, 1408, 1, false, true);
        srv.start(Script().expect().oack({{"tsize", c.tsize}, {"blksize", "1408"}}).pause(200));
        unsigned int size = 77;
        errno = 0;
        int r = tftpc_copy_without_cache_pretest(srv.config_url("p.bin").c_str(), dst.c_str(), -1, 1, 1, &size);
        int err = errno;
        srv.finish();
        if (c.want == 0) {
            EXPECT_EQ(r, 0) << strerror(err);
            EXPECT_EQ(size, c.size);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(err, c.want);
        }
        EXPECT_EQ(srv.received().size(), 1u); // the pretest sends nothing after its RRQ
        EXPECT_EQ(tu::list_dir(dir), std::vector<std::string>{});
    }
}

// The progress deadline: a server that keeps answering without moving the
// transfer holds it for at most timeout x retry seconds (1 x 2 here), as a
// silent one would, while each of these servers would go on for 25 s. The
// client answers at most one datagram per datagram received (plus its
// request): the worst packet rate is the hostile server's own, and only
// until the deadline.
TEST_F(HostileServer, ProgressDeadline)
{
    const Bytes wrong_ack = fake::ack_pkt(0);
    struct {
        const char *name;
        bool upload;
        std::function<Script()> script;
    } cases[] = {
        // Every DATA answered with a wrong ACK: a ping-pong at loopback speed.
        {"UploadWrongAckPingPong", true,
         [&] { return Script().expect().ack(0).answer_each(wrong_ack, 25000); }},
        // Datagrams of the server that the client waits past, every 0.5 s:
        // each used to reset the time-out count.
        {"DownloadGarbageOpcodes", false,
         [] {
             Script s;
             s.expect().data(1, std::string(512, 'a')).expect();
             for (int i = 0; i < 50; i++) s.send(raw(std::string("\0\x09junk", 6))).pause(500);
             return s;
         }},
        {"DownloadWrongBlocks", false,
         [] {
             Script s;
             s.expect().data(1, std::string(512, 'a')).expect();
             for (int i = 0; i < 50; i++) s.data(7, std::string(512, 'z')).pause(500);
             return s;
         }},
        {"DownloadOneByteDatagrams", false,
         [] {
             Script s;
             s.expect().data(1, std::string(512, 'a')).expect();
             for (int i = 0; i < 50; i++) s.send(raw("x")).pause(500);
             return s;
         }},
        // An OACK again and again is acknowledged again and again, but is no block.
        {"DownloadOackLoop", false,
         [] { return Script().answer_each(fake::oack_pkt({{"blksize", "512"}}), 25000); }},
    };
    std::string local = dir + "/u.bin", dst = dir + "/d.bin";
    tu::write_file(local, k1500);
    tu::write_file(dst, "old content");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        th::reset();
        fake::Server srv;
        tu::write_config(srv.port(), !c.upload && std::string(c.name) == "DownloadOackLoop", 512, 1, false, true);
        srv.start(c.script());
        auto t0 = std::chrono::steady_clock::now();
        errno = 0;
        int r = c.upload ? tftpc_copy_without_cache_ext(local.c_str(), srv.config_url("u.bin").c_str(), -1, 1, 2)
                         : tftpc_copy_without_cache_ext(srv.config_url("d.bin").c_str(), dst.c_str(), -1, 1, 2);
        int err = errno;
        auto took = std::chrono::steady_clock::now() - t0;
        srv.finish();
        EXPECT_EQ(r, -1);
        EXPECT_EQ(err, ETIMEDOUT) << strerror(err);
        EXPECT_TRUE(th::logged(c.upload ? "time out\n" : "% Tftp: timeout.\n"));
        // Never before the deadline; the upper bound only tells a transfer
        // cut off from one the server held to the end.
        EXPECT_GE(took, std::chrono::milliseconds(1900));
        EXPECT_LT(took, std::chrono::seconds(15));
        EXPECT_LE((int)srv.received().size(), srv.sent() + 2);
        EXPECT_EQ(tu::read_file(dst), "old content");
        EXPECT_TRUE(tu::read_file(local) == k1500);
        EXPECT_EQ(tu::list_dir(dir), (std::vector<std::string>{"d.bin", "u.bin"}));
    }
}

// A server's ERROR text reaches the console, the log and tftpc_strerror
// with every control byte (below 0x20, and 0x7F) as '?': no escape
// sequence, bell or forged line gets through; other bytes stay, and the
// bounded length is kept.
TEST_F(HostileServer, ErrorTextsAreMadeSafe)
{
    struct {
        const char *name;
        std::string text, shown;
    } cases[] = {
        {"forged line", "no\ntftpc: get tftp://127.0.0.1/e.bin: done, 3000 bytes",
         "no?tftpc: get tftp://127.0.0.1/e.bin: done, 3000 bytes"},
        {"escape sequences", "\x1b[2J\x1b]0;owned\x07title\x1b[0m", "?[2J?]0;owned?title?[0m"},
        {"carriage return and delete", "ok\r\x7f\x7f" "FAIL\t!", "ok???FAIL?!"},
        {"all control bytes", std::string("\x01\x02\x03\x04\x05\x06\x08\x0b\x0c\x0e\x1f"), "???????????"},
        {"high bytes stay", "caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
        {"long", std::string(300, '\n'), std::string(255, '?')}, // cut to the message buffer
    };
    std::string dst = dir + "/e.bin", local = dir + "/u.bin";
    tu::write_file(local, "abc");
    for (const auto &c : cases) {
        for (bool upload : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (upload ? " upload" : " download"));
            th::reset();
            fake::Server srv;
            tu::write_config(srv.port(), false, 0, 1, false, true);
            srv.start(upload ? Script().expect().ack(0).expect().error(3, c.text) : Script().expect().error(1, c.text));
            errno = 0;
            int r = upload ? tftpc_copy_without_cache_ext(local.c_str(), srv.config_url("e.bin").c_str(), -1, 1, 1)
                           : tftpc_copy_without_cache_ext(srv.config_url("e.bin").c_str(), dst.c_str(), -1, 1, 1);
            EXPECT_EQ(r, -1);
            EXPECT_EQ(errno, EPROTO);
            std::string head = upload ? "% Tftp: recv error packet. Error code = 3: "
                                      : "% Tftp: recv error packet. Error code = 1:";
            std::string msg = tftpc_strerror();
            EXPECT_EQ(msg, (head + c.shown).substr(0, 255));
            EXPECT_NE(th::host().console.find(head + c.shown + ".\n"), std::string::npos) << th::host().console;
            std::string logline = std::string("% Tftp: recv error packet. Error code=") + (upload ? "3" : "1") + ": " +
                                  c.shown + ".\n";
            EXPECT_TRUE(th::logged(logline));
            // Line ends are the library's own, the server's text holds none.
            for (const std::string &out : std::vector<std::string>{msg, th::host().console}) {
                for (char ch : out) EXPECT_FALSE(((uint8_t)ch < 0x20 && ch != '\n') || ch == 0x7f);
            }
            // The prompt, the two failure lines and the end of the progress line.
            EXPECT_EQ(std::count(th::host().console.begin(), th::host().console.end(), '\n'), 4);
            srv.finish();
        }
    }
}

// ACKs from other ports and addresses, and ACKs far ahead, move nothing:
// the server gets every block once in order, plus one resend per far ACK.
TEST_F(HostileServer, UploadIgnoresStrayAndFarAcks)
{
    std::string local = dir + "/u.bin";
    tu::write_file(local, k1500);
    fake::Server srv;
    tu::write_config(srv.port(), false, 0, 1, false, true);
    Script s;
    s.expect().ack(0).expect();
    for (int i = 0; i < 200; i++) s.ack(1, i % 2 ? From::stray_port : From::stray_addr);
    s.ack(30000).expect(); // far ahead: DATA 1 again
    s.ack(1).expect().ack(2).expect().ack(3);
    srv.start(s);
    ASSERT_EQ(tftpc_copy_without_cache_ext(local.c_str(), srv.config_url("u.bin").c_str(), -1, 1, 1), 0)
        << strerror(errno);
    srv.finish();
    std::vector<int> blocks;
    std::string got;
    for (const auto &p : srv.received(3)) {
        blocks.push_back(p.block());
        if (blocks.size() != 2) got += p.payload();
    }
    EXPECT_EQ(blocks, (std::vector<int>{1, 1, 2, 3}));
    EXPECT_TRUE(got == k1500);
}

// An OACK answers the request only (RFC 2347). A server resends it when the
// first DATA or the ACK 0 is lost; taken later as a fresh answer it would
// move the block count: an upload would skip block 1 and derail (in.tftpd
// under 5-20% loss does this), a download would start again at block 0.
TEST_F(HostileServer, UploadRepeatedOackResendsFirstBlock)
{
    std::string local = dir + "/u.bin";
    tu::write_file(local, k1000);
    fake::Server srv;
    tu::write_config(srv.port(), true, 512, 1, false, true);
    srv.start(Script()
                  .expect()
                  .oack({{"blksize", "512"}})
                  .expect() // DATA 1, taken as lost
                  .oack({{"blksize", "512"}})
                  .expect() // must be DATA 1 again
                  .ack(1)
                  .expect()
                  .ack(2));
    EXPECT_EQ(tftpc_copy_without_cache_ext(local.c_str(), srv.config_url("u.bin").c_str(), -1, 1, 2), 0)
        << strerror(errno);
    srv.finish();
    std::vector<int> blocks;
    for (const auto &p : srv.received(3)) blocks.push_back(p.block());
    EXPECT_EQ(blocks, (std::vector<int>{1, 1, 2}));
    auto data = srv.received(3);
    ASSERT_EQ(data.size(), 3u);
    EXPECT_TRUE(data[1].payload() == k1000.substr(0, 512));
    EXPECT_TRUE(data[2].payload() == k1000.substr(512));
}

TEST_F(HostileServer, DownloadOackAfterDataIsIgnored)
{
    std::string dst = dir + "/f.bin";
    fake::Server srv;
    tu::write_config(srv.port(), true, 1408, 1, false, true);
    srv.start(Script()
                  .expect()
                  .oack({{"blksize", "512"}})
                  .expect()
                  .data(1, std::string(512, 'a'))
                  .expect()
                  .oack({{"blksize", "1024"}}) // late, with another block size
                  .data(2, std::string(10, 'b'))
                  .expect());
    EXPECT_EQ(tftpc_copy_without_cache_ext(srv.config_url("f.bin").c_str(), dst.c_str(), -1, 1, 2), 0) << strerror(errno);
    srv.finish();
    EXPECT_EQ(tu::read_file(dst), std::string(512, 'a') + std::string(10, 'b'));
    std::vector<int> acks;
    for (const auto &p : srv.received(4)) acks.push_back(p.block());
    EXPECT_EQ(acks, (std::vector<int>{0, 1, 2}));
}

} // namespace
