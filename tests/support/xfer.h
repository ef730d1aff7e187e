// Helpers for tests that drive the engine (tftp_trans) directly: a request
// record aimed at a server, and a fixture that checks every test leaves no
// counted block and no descriptor behind.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <sys/socket.h>

#include "engine/mem.h"
#include "fake_server.h"
#include "tftpc.h"

namespace xfer {

// A request as the front end fills it: server (its port is not used), the
// two names, the download's staging file, no VRF, no source address.
// operation follows the direction (2 download, 1 upload).
tftp_tran_t request(const sockaddr_storage &server, const std::string &src, const std::string &dst,
                    const std::string &temp = "", int timeout = 1, int retry = 3, int operation = 2);

// Writes the configuration (tu::write_config) and loads it.
void configure(int port, bool options = true, int blksize = 0, int timeout = 0, bool stats = false);

// Resets the recording host, interactive console, fresh scratch directory
// dir(); afterwards every counted allocation was released and the
// descriptor count is back where it was.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const std::string &dir() const { return dir_; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

private:
    tftp_mem_stat_t mem_{};
    int fds_ = 0;
    std::string dir_;
};

// One engine transfer against a scripted server, either way: a download of
// "a.bin" into a.bin (staged in _temp_a.bin__), or an upload of a local
// file as "r.bin". req, len and err hold what the last run used and left.
class TransferTest : public EngineTest {
protected:
    int get(fake::Server &srv, fake::Script s, int timeout = 1, int retry = 3, const char *mode = "octet");
    // The download of req as the test set it.
    int get_req(fake::Server &srv, fake::Script s, const char *mode = "octet");
    // Uploads local.bin, written to hold content.
    int put(fake::Server &srv, fake::Script s, const std::string &content, int timeout = 1, int retry = 3,
            const char *mode = "octet");
    int put_file(fake::Server &srv, fake::Script s, const std::string &src, int timeout = 1, int retry = 3,
                 const char *mode = "octet");
    std::string temp() const;
    bool temp_exists() const;

    tftp_tran_t req{};
    uint32_t len = 0xdeadbeef;
    int err = 0;

private:
    int trans(fake::Server &srv, fake::Script s, int direction, const char *mode);
};

// The statistics file the last transfer wrote (zeros when it is missing).
tftp_time_stat_t read_stats();

} // namespace xfer
