// The receive buffer a download's window needs, and the window that fits
// what the kernel grants.
#include "engine/rcvbuf.h"

#include <limits.h>
#include <sys/socket.h>

#include "config/diag.h"
#include "engine/packet.h"

namespace {

// Measured (the socket's queued memory over a count of datagrams): 1280
// bytes for a 516-byte datagram and 2304 for 1412 on loopback, 102656 for
// 65468 reassembled from 1500-byte frames, 832 for an empty block. Twice
// the datagram with its IP and UDP headers, plus the kernel's record of
// it, covers them all; the limit costs nothing while the queue is empty.
constexpr int64_t kIpUdpHeaders = 48; // IPv6 and UDP; IPv4's are shorter
constexpr int64_t kPerDatagram = 768;

int granted(int sock)
{
    int v = 0;
    socklen_t l = sizeof v;
    return getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &v, &l) == 0 ? v : 0;
}

} // namespace

int64_t tftp_rcvbuf_cost(int32_t blksize) { return 2 * ((int64_t)blksize + TFTP_HDR_SIZE + kIpUdpHeaders) + kPerDatagram; }

uint16_t tftp_rcvbuf_hold_window(int sock, int32_t blksize, uint16_t window)
{
    const int64_t cost = tftp_rcvbuf_cost(blksize);
    const int64_t need = cost * window;
    // The kernel doubles what it is asked (for its bookkeeping) and reports
    // the doubled value; it takes at most INT_MAX / 2.
    const int64_t half = (need + 1) / 2;
    const int ask = half > INT_MAX / 2 ? INT_MAX / 2 : (int)half;
    int have = granted(sock);
    if (have < need) {
        (void)setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &ask, sizeof ask); // capped at net.core.rmem_max
        have = granted(sock);
    }
    if (have < need) {
        (void)setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &ask, sizeof ask); // EPERM without CAP_NET_ADMIN
        have = granted(sock);
    }
    if (have >= need) return window;
    const int64_t fits = have / cost;
    const uint16_t lowered = fits < 1 ? 1 : (uint16_t)fits;
    TFTP_LOG("%% Tftp: receive buffer of %d bytes holds a window of %u blocks, not %u.\n", have, (unsigned)lowered,
             (unsigned)window);
    return lowered;
}
