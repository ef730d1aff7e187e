// tftp_trans: the set-up both directions share (address check, socket, VRF
// and source binding, working block), the dispatch to the download or the
// upload loop, and the tear-down.
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/config.h"
#include "config/diag.h"
#include "engine/addr.h"
#include "engine/mem.h"
#include "engine/rcvbuf.h"
#include "engine/recverr.h"
#include "engine/session.h"
#include "engine/trans.h"
#include "engine/window.h"

namespace {

#ifdef TFTPC_DEVICE_VRF_OPTIONS
// The device network stack's VRF options, both at level IPPROTO_IP.
constexpr int kIpVrfIncoming = 51;
constexpr int kIpVrfSend = 53;
#endif

// Closes the socket; a failed close makes the whole call fail. errno keeps
// the transfer's reason unless the close itself failed.
int close_socket(int sock)
{
    int e = errno;
    if (close(sock) < 0) {
        TFTP_LOG_KEEP("%% Socket close error.\n");
        return -1;
    }
    errno = e;
    return 0;
}

// A set-up failure after the socket exists: log the line, close, -1; errno
// stays that of the failing step.
#define SETUP_FAILED(sock, ...)     \
    do {                            \
        TFTP_LOG_KEEP(__VA_ARGS__); \
        close_socket(sock);         \
        return -1;                  \
    } while (0)

// Binds the socket to the VRF. On Linux a VRF is a network device, and its
// index is the device's interface index.
int bind_vrf(int sock, int32_t vrf)
{
#ifdef TFTPC_DEVICE_VRF_OPTIONS
    if (setsockopt(sock, IPPROTO_IP, kIpVrfIncoming, &vrf, sizeof vrf) < 0)
        SETUP_FAILED(sock, "set vrf option IP_VRF_INCOMING error.\n");
    if (setsockopt(sock, IPPROTO_IP, kIpVrfSend, &vrf, sizeof vrf) < 0)
        SETUP_FAILED(sock, "set vrf option IP_VRF_SEND error.\n");
#else
    // SO_BINDTOIFINDEX takes an index that names no device, and the request
    // would then fail only at its send: look the device up first.
    char name[IF_NAMESIZE];
    if (if_indextoname((unsigned)vrf, name) == nullptr) {
        errno = ENODEV; // the C library reports ENXIO for a missing index
        SETUP_FAILED(sock, "set vrf option IP_VRF_INCOMING error.\n");
    }
    if (setsockopt(sock, SOL_SOCKET, SO_BINDTOIFINDEX, &vrf, sizeof vrf) < 0)
        SETUP_FAILED(sock, "set vrf option IP_VRF_INCOMING error.\n");
#endif
    return 0;
}

} // namespace

extern "C" int tftp_trans(tftp_tran_t *req, uint64_t reserved, uint32_t *len, int direction, const char *mode)
{
    (void)reserved;
    tftp_settings set;
    tftp_settings_from_config(&set);
    return tftp_run(req, &set, len, direction, mode, nullptr);
}

int tftp_run(tftp_tran_t *req, tftp_settings *set, uint32_t *len, int direction, const char *mode, tftp_stage *stage)
{
    if (tftpc_is_addr_empty(&req->server_addr)) {
        TFTP_LOG_KEEP("%% Dest ip is null.\n");
        return -1;
    }
    int sock = socket(req->server_addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        TFTP_LOG_KEEP("%% Socket create error.\n");
        return -1;
    }
    // The wait list ends at descriptor 0, so a socket there (the host runs
    // with 0 closed) would never be watched: move it up.
    if (sock == 0) {
        int moved = fcntl(0, F_DUPFD_CLOEXEC, 1);
        int e = errno;
        close(0);
        if (moved < 0) {
            TFTP_LOG("%% Socket create error.\n");
            errno = e;
            return -1;
        }
        sock = moved;
    }
    if (req->vrf_index != -1 && bind_vrf(sock, req->vrf_index) < 0) return -1;
    if (set->fail_fast && tftp_enable_recverr(sock, req->server_addr.ss_family) < 0)
        SETUP_FAILED(sock, "%% Socket option IP_RECVERR error.\n");

    if (!tftpc_is_addr_empty(&req->source_addr)) {
        if (req->source_addr.ss_family != req->server_addr.ss_family)
            SETUP_FAILED(sock, "%% Src_ip and dest_ip type no equal.\n");
        struct sockaddr_storage src = req->source_addr;
        if (bind(sock, reinterpret_cast<struct sockaddr *>(&src), sizeof src) < 0)
            SETUP_FAILED(sock, "%% Socket bind error. \n");
    }

    // Windows are asked only by the per-call calls; the existing calls'
    // socket stays as it always was.
    if (set->window > TFTP_WINDOW_MAX) set->window = TFTP_WINDOW_MAX;
    if (direction == 2 && !req->pretest && set->options && set->window > 1)
        set->window = tftp_rcvbuf_hold_window(sock, set->blksize, set->window);

    auto *s = static_cast<tftp_sess_t *>(tftp_mem_alloc(sizeof(tftp_sess_t)));
    if (!s) SETUP_FAILED(sock, "TFTP: Memory is not enough.\n");
    // Blocks above the buffers' own room get one allocation for the pair,
    // sized for this transfer's largest block.
    tftp_mem_owner<uint8_t> big;
    if (set->max_block > TFTPC_MAX_BLKSIZE) {
        const int32_t size = set->max_block + TFTP_PKT_SIZE - TFTPC_MAX_BLKSIZE;
        big.p = static_cast<uint8_t *>(tftp_mem_alloc(2 * (size_t)size));
        if (!big) {
            tftp_mem_free(s);
            SETUP_FAILED(sock, "TFTP: Memory is not enough.\n");
        }
        s->pkt_size = size;
        s->big = big.get();
    }
    s->server_addr = req->server_addr;
    tftp_set_addr_port(&s->server_addr, htons((uint16_t)set->port));

    int rc = -1;
    if (direction == 1)
        rc = tftp_upload(req, set, s, sock, len, mode);
    else if (direction == 2)
        rc = tftp_download(req, set, s, sock, len, mode, stage);

    big.reset();
    tftp_mem_free(s);
    if (close_socket(sock) < 0) rc = -1;
    return rc;
}
