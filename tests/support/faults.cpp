/*
 * Sets up UDP loss and a size-limited tmpfs, running ip and nft through the shell but calling
 * unshare and mount directly. enter_private_netns has to come before UdpLoss, whose nft commands
 * act on the network namespace the process is in at that moment. Failures are kept as flags, not
 * thrown.
 */
#include "faults.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tu {

static int run(const std::string &cmd)
{
    std::string quiet = cmd + " >/dev/null 2>&1";
    return system(quiet.c_str());
}

bool enter_private_netns(std::string *why)
{
    // The first call decides for the whole process: state turns -1 before the checks, so a failing
    // branch leaves it there and later calls repeat the same reason.
    static int state; // 0 not tried, 1 inside, -1 failed
    static std::string reason;
    if (state == 0) {
        state = -1;
        if (geteuid() != 0) {
            reason = "needs root";
        } else if (unshare(CLONE_NEWNET) != 0) {
            reason = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
        } else if (run("ip link set lo up") != 0) {
            reason = "ip link set lo up failed";
        } else if (run("ip link add tftpc0 type veth peer name tftpc1") != 0 ||
                   run("ip addr add 198.18.0.1/24 dev tftpc0") != 0) {
            reason = "cannot add the spare veth address";
        } else {
            state = 1;
        }
    }
    if (why) *why = reason;
    return state == 1;
}

UdpLoss::UdpLoss(int percent) : table_("tftpc_loss_" + std::to_string(getpid()))
{
    ok_ = run("nft add table inet " + table_) == 0 &&
          run("nft add chain inet " + table_ + " in '{ type filter hook input priority 0; }'") == 0 &&
          set(percent);
}

bool UdpLoss::spare(uint32_t first4)
{
    spared_.push_back(first4);
    return set(percent_);
}

bool UdpLoss::set(int percent)
{
    percent_ = percent;
    if (run("nft flush chain inet " + table_ + " in") != 0) return false;
    // Accept ends the chain, so these rules must precede the drop. The ACK of block 5, bytes 00 04
    // 00 05, is 0x00040005.
    for (uint32_t v : spared_) {
        char rule[160];
        // 8-byte UDP header + 4 bytes of payload; @th,64,32 is that payload.
        snprintf(rule, sizeof rule, "nft add rule inet %s in udp length 12 @th,64,32 0x%08x accept",
                 table_.c_str(), v);
        if (run(rule) != 0) return false;
    }
    if (percent <= 0) return true;
    if (percent >= 100) return run("nft add rule inet " + table_ + " in meta l4proto udp drop") == 0;
    // The random number is 0 to 99, so 30 percent drops on 0 to 29.
    return run("nft add rule inet " + table_ + " in meta l4proto udp numgen random mod 100 '<' " +
               std::to_string(percent) + " drop") == 0;
}

UdpLoss::~UdpLoss() { run("nft delete table inet " + table_); }

SmallFs::SmallFs(const char *size_opt)
{
    char tmpl[] = "/tftpc-full-XXXXXX";
    if (geteuid() != 0 || !mkdtemp(tmpl)) return;
    // Set before mounting, so the destructor removes the directory even when mount fails.
    dir_ = tmpl;
    ok_ = mount("tmpfs", tmpl, "tmpfs", 0, size_opt) == 0;
}

SmallFs::~SmallFs()
{
    if (dir_.empty()) return;
    if (ok_) umount2(dir_.c_str(), MNT_DETACH);
    rmdir(dir_.c_str());
}

} // namespace tu
