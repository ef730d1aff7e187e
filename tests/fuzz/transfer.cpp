// One whole transfer through tftp_trans, with the server played by the
// input. Link with -Wl,--wrap=sendto,--wrap=epoll_wait: every datagram the
// client sends lets the next "turn" of the input go to the client's socket,
// and every wait returns at once with what is queued, so a run is fast and
// the same input always takes the same path.
//
// Input: byte 0 chooses the set-up; then records of
//   control byte (bit 0: send from a stray port; bit 1: the next record
//   belongs to the same turn; bit 2: this turn stays silent), two length
//   bytes (big-endian), that many datagram bytes.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "config/config.h"
#include "engine/mem.h"
#include "support/test_host.h"
#include "support/util.h"
#include "targets.h"

extern "C" {
ssize_t __real_sendto(int, const void *, size_t, int, const struct sockaddr *, socklen_t);
int __real_epoll_wait(int, struct epoll_event *, int, int);
}

namespace {

struct script {
    const uint8_t *p = nullptr, *end = nullptr;
    bool active = false;
    int listen = -1, xfer = -1, stray = -1;
    int turns = 0;
};
script g_script;

int udp_socket(uint16_t *port)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &l);
    if (port) *port = ntohs(a.sin_port);
    return s;
}

void drain(int s)
{
    uint8_t buf[8192];
    while (recv(s, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
    }
}

// After each client send: the next turn of datagrams to the client.
void play_turn(int client)
{
    script &s = g_script;
    drain(s.listen);
    drain(s.xfer);
    drain(s.stray);
    if (++s.turns > 400) return; // the input ran dry long ago: stay silent
    sockaddr_in to{};
    socklen_t l = sizeof to;
    if (getsockname(client, reinterpret_cast<sockaddr *>(&to), &l) != 0) return;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool sent = false;
    while (s.p + 3 <= s.end) {
        uint8_t ctl = s.p[0];
        size_t n = (size_t)s.p[1] << 8 | s.p[2];
        s.p += 3;
        if (n > (size_t)(s.end - s.p)) n = (size_t)(s.end - s.p);
        if (!(ctl & 4)) {
            __real_sendto((ctl & 1) ? s.stray : s.xfer, s.p, n, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            sent = true;
        }
        s.p += n;
        if (!(ctl & 2)) break;
    }
    // Loopback delivers at once in practice; make sure before the client waits.
    if (sent) {
        pollfd pf{client, POLLIN, 0};
        poll(&pf, 1, 100);
    }
}

std::string g_dir;

void remove_dir()
{
    for (const char *f : {"/up", "/f", "/_temp_f__"}) unlink((g_dir + f).c_str());
    rmdir(g_dir.c_str());
}

int lowest_free_fd()
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
}

} // namespace

extern "C" ssize_t __wrap_sendto(int fd, const void *buf, size_t n, int flags, const struct sockaddr *to,
                                 socklen_t tolen)
{
    ssize_t r = __real_sendto(fd, buf, n, flags, to, tolen);
    if (g_script.active) play_turn(fd);
    return r;
}

extern "C" int __wrap_epoll_wait(int epfd, struct epoll_event *ev, int max, int timeout)
{
    return __real_epoll_wait(epfd, ev, max, g_script.active ? 0 : timeout);
}

int fuzz_transfer(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536) return 0;
    static std::string upload_src;
    if (g_dir.empty()) {
        // tmpfs when there is one: the download forces its file to disk.
        char tmpl[] = "/dev/shm/tftpc-fuzz-XXXXXX";
        g_dir = mkdtemp(tmpl) ? tmpl : tu::make_dir("fuzz");
        atexit(remove_dir);
    }
    const std::string &dir = g_dir;
    uint8_t setup = data[0];
    th::reset();
    tftpc_cfg.log_on = 1;
    tftpc_mode = (setup & 0x20) ? 1 : 0;
    tftpc_opt_support = (setup & 1) ? 1 : 0;
    static const int32_t sizes[] = {512, 1408, 4096, 8};
    tftpc_blksize = sizes[(setup >> 1) & 3];
    tftpc_timeout = 1;
    bool upload = setup & 0x10;
    bool pretest = !upload && (setup & 8);

    script &s = g_script;
    s = script{};
    uint16_t port = 0;
    s.listen = udp_socket(&port);
    s.xfer = udp_socket(nullptr);
    s.stray = udp_socket(nullptr);
    s.p = data + 1;
    s.end = data + size;
    tftpc_port = port;

    tftp_tran_t req;
    uint32_t file_size = 0xdeadbeef;
    tftp_tran_init(&req, -1, 0, (setup >> 6) & 3, pretest ? &file_size : nullptr, pretest);
    auto *sin = reinterpret_cast<sockaddr_in *>(&req.server_addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string temp = dir + "/_temp_f__", dst = dir + "/f";
    if (upload) {
        // Sizes around the block boundaries: empty, one short block, exact multiple.
        static const size_t lens[] = {0, 100, 1024, 9000};
        upload_src = dir + "/up";
        tu::write_file(upload_src, tu::random_bytes(lens[(setup >> 2) & 3], 7));
        snprintf(req.src_file, sizeof req.src_file, "%s", upload_src.c_str());
        snprintf(req.dst_file, sizeof req.dst_file, "remote");
        req.operation = 1;
    } else {
        snprintf(req.src_file, sizeof req.src_file, "remote");
        snprintf(req.dst_file, sizeof req.dst_file, "%s", dst.c_str());
        snprintf(req.temp_file, sizeof req.temp_file, "%s", temp.c_str());
        req.operation = 2;
    }
    std::string before = upload ? tu::read_file(upload_src) : "";

    tftp_mem_stat_t mem = g_mem_stat;
    int fd_mark = lowest_free_fd();
    uint32_t len = 0x12345678;
    s.active = true;
    int r = tftp_trans(&req, 0, &len, upload ? 1 : 2, "octet");
    s.active = false;

    if (getenv("REPLAY_VERBOSE"))
        fprintf(stderr, "  %s: result %d, len %u, errno %d (%s), %d turns\n", upload ? "upload" : "download", r,
                len, r ? errno : 0, r ? strerror(errno) : "-", s.turns);
    FUZZ_CHECK(r == 0 || r == -1);
    FUZZ_CHECK(g_mem_stat.allocs - g_mem_stat.frees == mem.allocs - mem.frees);
    FUZZ_CHECK(lowest_free_fd() == fd_mark);
    if (tu::private_dirty_ratio()) FUZZ_CHECK(tu::dirty_ratio() == "20");
    struct stat st;
    bool have_temp = stat(temp.c_str(), &st) == 0;
    if (upload) {
        FUZZ_CHECK(tu::read_file(upload_src) == before); // the local file is only read
        // Complete means every byte was acknowledged, once.
        if (r == 0) FUZZ_CHECK(len == before.size());
    } else if (r == 0 && !pretest) {
        FUZZ_CHECK(have_temp && (uint64_t)st.st_size == len);
    } else if (r != 0) {
        FUZZ_CHECK(!have_temp); // a failed download leaves no staging file
        FUZZ_CHECK(len == 0 || len == 0x12345678);
    }
    unlink(temp.c_str());
    close(s.listen);
    close(s.xfer);
    close(s.stray);
    th::reset();
    return 0;
}
