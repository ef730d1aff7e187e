// Fault fixtures: a private network namespace with datagram loss, and a
// small file system that fills up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tu {

// Moves this process into a network namespace of its own (root only): lo up,
// plus one address on a down veth pair, since in.tftpd will not start where
// loopback is the only interface. Threads and servers started afterwards
// live there too; the namespace goes away with the process. Idempotent.
// False, with the reason in *why, when it cannot be done.
bool enter_private_netns(std::string *why);

// An nftables table in the current (private) network namespace that drops
// a random share of all UDP datagrams on their way in, so both directions
// of every exchange over loopback are hit. Removed by the destructor.
class UdpLoss {
public:
    explicit UdpLoss(int percent);
    ~UdpLoss();
    UdpLoss(const UdpLoss &) = delete;
    UdpLoss &operator=(const UdpLoss &) = delete;
    bool ok() const { return ok_; }
    // Changes the share in place (0..100).
    bool set(int percent);
    // Exempts the 4-byte datagrams whose bytes are exactly these (an ACK),
    // e.g. the final ACK of an upload: its loss is what no retry budget can
    // cover, since the server only dallies for one timeout (RFC 1350 sec. 6).
    bool spare(uint32_t first4);

private:
    std::string table_;
    std::vector<uint32_t> spared_;
    int percent_ = 0;
    bool ok_ = false;
};

// A tmpfs of the given size mounted on a fresh directory directly under /
// (so its name is the destination's first path component), in the test
// process's private mount namespace. Unmounted and removed by the destructor.
class SmallFs {
public:
    explicit SmallFs(const char *size_opt);
    ~SmallFs();
    SmallFs(const SmallFs &) = delete;
    SmallFs &operator=(const SmallFs &) = delete;
    bool ok() const { return ok_; }
    const std::string &dir() const { return dir_; } // "/tftpc-full-XXXXXX"
    std::string name() const { return dir_.substr(1); }

private:
    std::string dir_;
    bool ok_ = false;
};

} // namespace tu
