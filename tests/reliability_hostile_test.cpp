// Hostile servers: replies that break the protocol's limits, played by the
// scripted server. Each case must end in one defined result, never a crash
// or a read past a buffer (the sanitizer build runs these as well), and a
// failed download must leave the disk as it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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
        {"OackNameTooLong", true,
         [] { return Script().expect().send(oack_raw(std::string(300, 'n') + '\0' + nul("1"))).pause(300); }, -1,
         "", 0},
        {"OackValueTooLong", true,
         [] { return Script().expect().send(oack_raw(nul("blksize") + std::string(100, '9') + '\0')).pause(300); },
         -1, "", 0},
        {"OackValueWithoutNul", true,
         [] { return Script().expect().send(oack_raw(nul("blksize") + "1024")).pause(300); }, -1, "", 0},
        {"OackNameWithoutNul", true, [] { return Script().expect().send(oack_raw("blksize")).pause(300); }, -1, "",
         0},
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
        {"BlksizeZero", true, [] { return Script().expect().oack({{"blksize", "0"}}).pause(300); }, -1, "", 0},
        {"BlksizeNegative", true, [] { return Script().expect().oack({{"blksize", "-512"}}).pause(300); }, -1, "",
         0},
        {"BlksizeHugeIsCapped", true,
         [] { return Script().expect().oack({{"blksize", "99999999"}}).expect().serve(k1500, 1408); }, 0, k1500},
        // Timeouts out of RFC 2349's 1..255 are bounded, the transfer goes on.
        {"TimeoutNegative", true,
         [] { return Script().expect().oack({{"timeout", "-5"}, {"blksize", "1024"}}).expect().serve(k1500, 1024); },
         0, k1500},
        {"TimeoutHuge", true,
         [] {
             return Script().expect().oack({{"timeout", "99999999999"}, {"blksize", "1024"}}).expect().serve(k1500,
                                                                                                          1024);
         },
         0, k1500},
        // A block longer than the block size cannot be stored as sent.
        {"DataLongerThanBlock", false,
         [] { return Script().expect().data(1, std::string(600, 'd')).expect().pause(300); }, EMSGSIZE, ""},
        {"DataLongerThanNegotiated", true,
         [] {
             return Script().expect().oack({{"blksize", "1024"}}).expect().data(1, std::string(1100, 'd')).expect();
         },
         EMSGSIZE, ""},
        // Blocks far ahead are answered with the last ACK again and change nothing.
        {"DataFarAhead", false,
         [] {
             return Script()
                 .expect()
                 .data(1, k1000.substr(0, 512))
                 .expect()
                 .data(40000, std::string(512, 'z'))
                 .expect()
                 .data(0, std::string(100, 'z'))
                 .expect()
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
        int r = tftpc_copy_without_cache_ext("tftp://127.0.0.1/f.bin", dst.c_str(), -1, 1, 2);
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
        EXPECT_EQ(tftpc_copy_without_cache_ext("tftp://127.0.0.1/e.bin", dst.c_str(), -1, 1, 1), -1);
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
    EXPECT_EQ(tftpc_copy_without_cache_ext("tftp://127.0.0.1/e.bin", dst.c_str(), -1, 1, 1), -1);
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
    EXPECT_EQ(tftpc_copy_without_cache_ext(local.c_str(), "tftp://127.0.0.1/u.bin", -1, 1, 1), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(std::string(tftpc_strerror()), "% Tftp: recv error packet. Error code = 3: Disk full");
    srv.finish();
    EXPECT_TRUE(tu::read_file(local) == k1000);
}

// An upload never ends with a block size of 0 (every empty block would be a
// full one): refused, and nothing but the WRQ goes out.
TEST_F(HostileServer, UploadBlksizeZeroRefused)
{
    std::string local = dir + "/u.bin";
    tu::write_file(local, k1000);
    uint32_t in_use = g_mem_stat.allocs - g_mem_stat.frees;
    fake::Server srv;
    tu::write_config(srv.port(), true, 1408, 1, false, true);
    srv.start(Script().expect().oack({{"blksize", "0"}}).pause(500));
    EXPECT_EQ(tftpc_copy_without_cache_ext(local.c_str(), "tftp://127.0.0.1/u.bin", -1, 1, 1), -1);
    srv.finish();
    ASSERT_EQ(srv.received().size(), 1u);
    EXPECT_EQ(srv.received()[0].opcode(), 2);
    EXPECT_TRUE(tu::read_file(local) == k1000);
    EXPECT_EQ(g_mem_stat.allocs - g_mem_stat.frees, in_use);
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
    ASSERT_EQ(tftpc_copy_without_cache_ext(local.c_str(), "tftp://127.0.0.1/u.bin", -1, 1, 1), 0)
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
    EXPECT_EQ(tftpc_copy_without_cache_ext(local.c_str(), "tftp://127.0.0.1/u.bin", -1, 1, 2), 0)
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
    EXPECT_EQ(tftpc_copy_without_cache_ext("tftp://127.0.0.1/f.bin", dst.c_str(), -1, 1, 2), 0) << strerror(errno);
    srv.finish();
    EXPECT_EQ(tu::read_file(dst), std::string(512, 'a') + std::string(10, 'b'));
    std::vector<int> acks;
    for (const auto &p : srv.received(4)) acks.push_back(p.block());
    EXPECT_EQ(acks, (std::vector<int>{0, 1, 2}));
}

} // namespace
