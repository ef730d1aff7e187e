/*
 * Plays a scripted TFTP server on loopback and records what the client sends. A test chains Script
 * calls, which only append steps; start() hands the script to a thread whose run() carries the
 * steps out in order. Incoming datagrams pass through wait_one(), which stores them in got_ and,
 * for one on the listening socket, remembers the client and opens a new transfer socket to answer
 * from. Simple exchanges are spelled out as expect and send steps, while the sender reactors and
 * run_receiver() follow the client's real progress and inject faults. finish() stops and joins the
 * thread, after which the recorded packets can be examined.
 */
#include "fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <random>

#include "engine/packet.h"
#include "loopback.h"

namespace fake {

using clock = std::chrono::steady_clock;

// Puts the high byte first, as TFTP sends its numbers: 0x0102 becomes 01 02, and get16() reads it
// back the same way.
static void put16(Bytes &b, uint16_t v)
{
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}

static void put_str(Bytes &b, const std::string &s)
{
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
}

Bytes data_pkt(uint16_t block, const std::string &payload)
{
    Bytes b;
    put16(b, 3);
    put16(b, block);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes ack_pkt(uint16_t block)
{
    Bytes b;
    put16(b, 4);
    put16(b, block);
    return b;
}

// With nul false the text goes out without its terminator, which gives a malformed ERROR for the
// client to cope with.
Bytes error_pkt(uint16_t code, const std::string &text, bool nul)
{
    Bytes b;
    put16(b, 5);
    put16(b, code);
    b.insert(b.end(), text.begin(), text.end());
    if (nul) b.push_back(0);
    return b;
}

// Pairs go out in the given order with repeated names kept, so a test can also build an odd OACK.
Bytes oack_pkt(const Options &opts)
{
    Bytes b;
    put16(b, 6);
    for (const auto &[k, v] : opts) {
        put_str(b, k);
        put_str(b, v);
    }
    return b;
}

// ---- Packet -----------------------------------------------------------------

static uint16_t get16(const Bytes &b, size_t at)
{
    // A datagram too short for the field reads as 0 instead of running past the end, so an empty
    // one has opcode 0 and matches no TFTP type.
    return b.size() >= at + 2 ? (uint16_t)((b[at] << 8) | b[at + 1]) : 0;
}

// Splits the NUL-terminated strings from byte 2 on.
static std::vector<std::string> strings_from(const Bytes &b, size_t at)
{
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = at; i < b.size(); i++) {
        if (b[i] == 0) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back((char)b[i]);
        }
    }
    // Bytes after the last NUL are left out: an unterminated string at the end of a packet does
    // not count as a string.
    return out;
}

uint16_t Packet::opcode() const { return get16(bytes, 0); }
uint16_t Packet::block() const { return get16(bytes, 2); }
uint16_t Packet::error_code() const { return get16(bytes, 2); }

std::string Packet::file() const
{
    auto s = strings_from(bytes, 2);
    return s.size() > 0 ? s[0] : "";
}

std::string Packet::mode() const
{
    auto s = strings_from(bytes, 2);
    return s.size() > 1 ? s[1] : "";
}

Options Packet::options() const
{
    auto s = strings_from(bytes, 2);
    Options o;
    // Strings 0 and 1 of a request are the file and the mode, so the options start at 2. A last
    // name without a value is dropped.
    for (size_t i = 2; i + 1 < s.size(); i += 2) o.emplace_back(s[i], s[i + 1]);
    return o;
}

// Returns the first match, compared case-sensitively. An absent option and one with an empty value
// both give ""; has_option() tells them apart.
std::string Packet::option(const std::string &name) const
{
    for (const auto &[k, v] : options())
        if (k == name) return v;
    return "";
}

bool Packet::has_option(const std::string &name) const
{
    for (const auto &kv : options())
        if (kv.first == name) return true;
    return false;
}

std::string Packet::payload() const
{
    return bytes.size() > 4 ? std::string(bytes.begin() + 4, bytes.end()) : "";
}

// Reads bytes 2 and 3 whatever the opcode, so filter first with received(); an ERROR would
// contribute its code here.
std::vector<uint16_t> blocks_of(const std::vector<Packet> &pkts)
{
    std::vector<uint16_t> out;
    for (const auto &p : pkts) out.push_back(p.block());
    return out;
}

// Joins DATA in order of arrival and keeps repeats, so a block the client sent twice appears twice
// in the result.
std::string payloads(const std::vector<Packet> &pkts)
{
    std::string out;
    for (const auto &p : pkts)
        if (p.opcode() == TFTP_DATA) out += p.payload();
    return out;
}

// ---- Script -----------------------------------------------------------------

Script &Script::expect(int ms) { return expect_n(1, ms); }

// Each of the n steps has its own wait of ms, so together they may take up to n times ms.
Script &Script::expect_n(int n, int ms)
{
    for (int i = 0; i < n; i++) steps.push_back({Step::Kind::expect, {}, From::transfer, ms, {}});
    return *this;
}

Script &Script::send(Bytes pkt, From from)
{
    steps.push_back({Step::Kind::send, std::move(pkt), from, 0, {}});
    return *this;
}

Script &Script::data(uint16_t block, const std::string &payload, From from)
{
    return send(data_pkt(block, payload), from);
}

Script &Script::ack(uint16_t block, From from) { return send(ack_pkt(block), from); }

Script &Script::oack(const Options &opts, From from) { return send(oack_pkt(opts), from); }

Script &Script::error(uint16_t code, const std::string &text, From from)
{
    return send(error_pkt(code, text), from);
}

Script &Script::pause(int ms)
{
    steps.push_back({Step::Kind::pause, {}, From::transfer, ms, {}});
    return *this;
}

// The step lasts the whole of ms, however many datagrams it answers; nothing the client sends ends
// it early.
Script &Script::answer_each(Bytes pkt, int ms)
{
    steps.push_back({Step::Kind::answer, std::move(pkt), From::transfer, ms, {}});
    return *this;
}

Script &Script::react(Reactor fn, int ms)
{
    Step st{Step::Kind::react, {}, From::transfer, ms, {}};
    st.reactor = std::move(fn);
    steps.push_back(std::move(st));
    return *this;
}

// Each ACK is answered with the block after it, and a request with block 1. Progress is kept as a
// 64-bit count, and only the packet carries its low 16 bits, so content may run past 65535 blocks.
Reactor lock_step_sender(LockStepSender s)
{
    struct State {
        LockStepSender s;
        uint64_t blocks;      // the short one included
        uint64_t sent = 0;    // highest block count sent
        std::set<uint16_t> lost; // blocks whose first ACK was dropped
        clock::time_point last{};
    };
    // The lambda holds its state by shared pointer, so copies of the reactor continue one
    // transfer. A second transfer needs a new reactor.
    auto st = std::make_shared<State>();
    st->s = std::move(s);
    // The extra block is the short one that ends a transfer. With blksize 512, 1000 bytes give 2
    // blocks and 1024 bytes give 3, the third empty.
    st->blocks = st->s.content.size() / (size_t)st->s.blksize + 1;
    return [st](const Packet *p, clock::time_point now) {
        Reaction r;
        // Counts start at 1. For an empty last block the offset equals the content size, which
        // substr() accepts and answers with an empty string.
        auto block_of = [&](uint64_t count) {
            size_t at = (size_t)(count - 1) * (size_t)st->s.blksize;
            return data_pkt((uint16_t)count, st->s.content.substr(at, (size_t)st->s.blksize));
        };
        auto send = [&](uint64_t count) {
            r.send.push_back(block_of(count));
            st->last = now;
        };
        // No packet means a quiet moment: the newest block is repeated once resend_ms has passed
        // since the last send. Zero turns this timer off.
        if (!p) {
            if (st->s.resend_ms > 0 && st->sent > 0 && now - st->last >= std::chrono::milliseconds(st->s.resend_ms))
                send(st->sent);
            return r;
        }
        // Example for the wrap: with 65537 blocks sent, an ACK of 65535 is 2 behind in 16-bit
        // arithmetic, so the count is 65535 and not a value from the start of the file.
        uint64_t acked;
        if (p->at_listen) {
            acked = 0;
        } else if (p->opcode() == TFTP_ACK) {
            // The count whose low 16 bits the ACK carries, at or below the highest sent.
            acked = st->sent - (uint16_t)(st->sent - p->block());
            // Only the first ACK of a listed block is ignored, since insert() succeeds once. The
            // transfer then goes on when either side repeats itself.
            if (st->s.lose.count(p->block()) && st->lost.insert(p->block()).second) return r;
        } else {
            return r;
        }
        if (acked >= st->blocks) {
            r.done = true;
            return r;
        }
        // An old ACK makes its following block go out again without lowering sent. The extra copy
        // for dup is made only when a block goes out for the first time.
        send(acked + 1);
        if (acked + 1 > st->sent) {
            st->sent = acked + 1;
            if (st->s.dup.count((uint16_t)st->sent)) send(st->sent);
        }
        return r;
    };
}

// Each ACK is answered with a whole window from the block after it: with window 4, an ACK of 2
// brings blocks 3 to 6. It has no resend timer, so after a loss the client has to repeat its ACK.
Reactor window_sender(WindowSender s)
{
    struct State {
        WindowSender s;
        uint64_t blocks;        // the short one included
        uint64_t sent = 0;      // highest block count sent
        std::vector<Bytes> due; // late blocks, for the next quiet moment
    };
    auto st = std::make_shared<State>();
    st->s = std::move(s);
    st->blocks = st->s.content.size() / (size_t)st->s.blksize + 1;
    return [st](const Packet *p, clock::time_point) {
        Reaction r;
        // Late blocks wait for a call without a packet. The swap also empties the list, so each
        // goes out once.
        if (!p) {
            r.send.swap(st->due);
            return r;
        }
        uint64_t acked;
        if (p->at_listen) acked = 0;
        else if (p->opcode() == TFTP_ACK) acked = st->sent - (uint16_t)(st->sent - p->block());
        else return r;
        if (acked >= st->blocks) {
            r.done = true;
            return r;
        }
        const uint64_t end = std::min(st->blocks, acked + (uint64_t)st->s.window);
        for (uint64_t count = acked + 1; count <= end; count++) {
            const size_t at = (size_t)(count - 1) * (size_t)st->s.blksize;
            Bytes b = data_pkt((uint16_t)count, st->s.content.substr(at, (size_t)st->s.blksize));
            // Faults apply only to blocks above the highest count sent, so a resend after a loss
            // arrives whole. Because sent is raised after the loop, all new blocks of this window
            // still count as first.
            const bool first = count > st->sent;
            const uint16_t wire = (uint16_t)count;
            if (first && st->s.lose.count(wire)) continue;
            if (first && st->s.late.count(wire)) {
                st->due.push_back(std::move(b));
                continue;
            }
            // The partner must lie in the same window, hence count < end. It goes out ahead of
            // this block without being checked for faults of its own, and the extra count++ keeps
            // it from going out again.
            if (first && st->s.swap.count(wire) && count < end) {
                const size_t next_at = at + (size_t)st->s.blksize;
                r.send.push_back(data_pkt((uint16_t)(count + 1), st->s.content.substr(next_at, (size_t)st->s.blksize)));
                r.send.push_back(std::move(b));
                count++;
                continue;
            }
            r.send.push_back(std::move(b));
        }
        // Lost and late blocks count as sent too; otherwise their next turn would be taken for a
        // first one and the same fault would strike again.
        if (end > st->sent) st->sent = end;
        return r;
    };
}

// The function runs on the server's thread, and the script waits until it returns.
Script &Script::call(std::function<void()> fn)
{
    steps.push_back({Step::Kind::call, {}, From::transfer, 0, std::move(fn)});
    return *this;
}

Script &Script::close_transfer()
{
    steps.push_back({Step::Kind::close, {}, From::transfer, 0, {}});
    return *this;
}

// Queues one DATA and one expect per block, ending with a block shorter than blksize: 1024 bytes
// at 512 give blocks of 512, 512 and 0 bytes. The steps are fixed, so a repeated ACK uses up an
// expect.
Script &Script::serve(const std::string &content, int blksize, uint16_t first_block)
{
    uint16_t block = first_block;
    size_t at = 0;
    for (;;) {
        size_t n = std::min((size_t)blksize, content.size() - at);
        data(block++, content.substr(at, n));
        expect();
        at += n;
        if (n < (size_t)blksize) break;
    }
    return *this;
}

// Without an OACK, ACK 0 is what accepts the upload. The later ACK numbers are simply counted up
// and not compared with the blocks that arrive.
Script &Script::take(size_t length, int blksize, bool after_oack)
{
    if (!after_oack) ack(0);
    size_t blocks = length / (size_t)blksize + 1;
    uint16_t block = 1;
    for (size_t i = 0; i < blocks; i++) {
        expect();
        ack(block++);
    }
    return *this;
}

// Queues one expect per window instead of per block. The short block ends its window early, and
// that window still gets its expect.
Script &Script::serve_window(const std::string &content, int blksize, int window, uint16_t first_block)
{
    uint16_t block = first_block;
    size_t at = 0;
    for (bool more = true; more;) {
        for (int i = 0; i < window && more; i++) {
            size_t n = std::min((size_t)blksize, content.size() - at);
            data(block++, content.substr(at, n));
            at += n;
            more = n == (size_t)blksize;
        }
        expect();
    }
    return *this;
}

// Each ACK names the last block of its window: 3000 bytes at 512 are 6 blocks, so window 4 gives
// ACK 4 and then ACK 6. The request must already have been answered by earlier steps.
Script &Script::take_window(size_t length, int blksize, int window)
{
    size_t blocks = length / (size_t)blksize + 1;
    uint16_t block = 0;
    for (size_t sent = 0; sent < blocks;) {
        int n = (int)std::min((size_t)window, blocks - sent);
        expect_n(n);
        block = (uint16_t)(block + n);
        ack(block);
        sent += (size_t)n;
    }
    return *this;
}

Script &Script::receive(const Receiver &r)
{
    Step st{Step::Kind::receive, {}, From::transfer, 0, {}};
    st.rx = r;
    steps.push_back(std::move(st));
    return *this;
}

// ---- Server -----------------------------------------------------------------

// The server's address: ::1, or for IPv4 host ("127.x.y.z").
static sockaddr_storage loopback(bool v6, uint16_t port, const std::string &host)
{
    sockaddr_storage ss{};
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        a->sin_port = htons(port);
    }
    return ss;
}

static socklen_t addr_len(bool v6) { return v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

// Sends pkts to `to` in order in as few calls as the kernel takes; how many
// went, or -1 (errno) when the first failed.
static int send_all(int fd, const sockaddr_storage &to, socklen_t to_len, const std::vector<Bytes> &pkts)
{
    // Both arrays get their full size first, because each message points into iov and growth would
    // move it.
    std::vector<iovec> iov(pkts.size());
    std::vector<mmsghdr> msgs(pkts.size());
    for (size_t k = 0; k < pkts.size(); k++) {
        iov[k] = {const_cast<uint8_t *>(pkts[k].data()), pkts[k].size()};
        msgs[k].msg_hdr.msg_name = const_cast<sockaddr_storage *>(&to);
        msgs[k].msg_hdr.msg_namelen = to_len;
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
    }
    size_t done = 0;
    while (done < msgs.size()) {
        const int r = sendmmsg(fd, msgs.data() + done, (unsigned)(msgs.size() - done), 0);
        if (r < 0) return done ? (int)done : -1;
        // The kernel may take fewer messages than offered, so the loop goes on from the first one
        // not yet sent. An empty list returns 0 without a call.
        done += (size_t)r;
    }
    return (int)done;
}

static int bound_socket(bool v6, uint16_t port, const std::string &host)
{
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage a = loopback(v6, port, host);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), addr_len(v6)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static uint16_t port_of(int fd)
{
    sockaddr_storage a{};
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in *>(&a)->sin_port);
}

// Port 0 lets the kernel choose; a choice outside the accepted range is closed and tried again, up
// to 100 times.
Server::Server(bool ipv6) : v6_(ipv6), host_(ipv6 ? "::1" : tu::own_loopback())
{
    // A port the library accepts from its configuration (1025..65534).
    for (int i = 0; i < 100 && listen_fd_ < 0; i++) {
        int fd = bound_socket(v6_, 0, host_);
        if (fd < 0) break;
        uint16_t p = port_of(fd);
        if (p >= 1025 && p <= 65534) {
            listen_fd_ = fd;
            port_ = p;
        } else {
            close(fd);
        }
    }
    // The stray sockets let a script send from a wrong port or a wrong address. The second exists
    // for IPv4 only, as IPv6 loopback is the single address ::1.
    stray_port_fd_ = bound_socket(v6_, 0, host_);
    if (!v6_) stray_addr_fd_ = bound_socket(false, 0, "127.0.0.2");
}

Server::~Server()
{
    // The thread must be joined before the sockets close, since it polls and sends on them until
    // then.
    finish();
    for (int fd : {listen_fd_, xfer_fd_, stray_port_fd_, stray_addr_fd_})
        if (fd >= 0) close(fd);
    for (int fd : old_xfer_) close(fd);
}

sockaddr_storage Server::address() const { return loopback(v6_, (uint16_t)port_, host_); }

std::string Server::url(const std::string &file) const
{
    const std::string at = v6_ ? "[::1]" : host_;
    return "tftp://" + at + ":" + std::to_string(port_) + "/" + file;
}

std::string Server::config_url(const std::string &file) const
{
    return "tftp://" + (v6_ ? "[::1]" : host_) + "/" + file;
}

// The script and the flag are set before the thread that reads them exists. Call finish() before
// another start(): assigning over a joinable std::thread ends the process. Recorded packets and
// counters carry over.
void Server::start(Script s)
{
    script_ = std::move(s);
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

void Server::finish()
{
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
}

// Call it after finish(), because the server's thread appends to got_ while it runs.
std::vector<Packet> Server::received(uint16_t opcode) const
{
    std::vector<Packet> out;
    for (const auto &p : got_)
        if (p.opcode() == opcode) out.push_back(p);
    return out;
}

// The earlier socket stays open and polled, so late datagrams to the old port are still recorded
// and the client gets no port-unreachable error from it.
int Server::new_transfer_socket()
{
    if (xfer_fd_ >= 0) old_xfer_.push_back(xfer_fd_);
    xfer_fd_ = bound_socket(v6_, 0, host_);
    return xfer_fd_;
}

int Server::sock_for(From f)
{
    switch (f) {
    // Before a request has come, or after a close step, there is no transfer socket and the
    // listening one stands in.
    case From::transfer: return xfer_fd_ >= 0 ? xfer_fd_ : listen_fd_;
    case From::listen: return listen_fd_;
    case From::stray_port: return stray_port_fd_;
    case From::stray_addr: return stray_addr_fd_;
    }
    return -1;
}

// Waits up to ms for one datagram on any of the server's sockets and records
// it; false when none came (or stop was asked and nothing is queued).
bool Server::wait_one(int ms, bool stop_on_flag)
{
    auto deadline = clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({listen_fd_, POLLIN, 0});
        if (xfer_fd_ >= 0) fds.push_back({xfer_fd_, POLLIN, 0});
        for (int fd : old_xfer_) fds.push_back({fd, POLLIN, 0});
        bool stopping = stop_on_flag && stop_;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        // Waits in slices of at most 20 ms so that a stop request is noticed soon. Once stopping,
        // the slice is 0, which still picks up a datagram already queued.
        int slice = stopping ? 0 : (int)std::max<long long>(0, std::min<long long>(left, 20));
        int r = poll(fds.data(), fds.size(), slice);
        if (r > 0) {
            for (const auto &p : fds) {
                if (!(p.revents & POLLIN)) continue;
                static thread_local uint8_t buf[65536];
                sockaddr_storage from{};
                socklen_t fl = sizeof from;
                ssize_t n = recvfrom(p.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
                if (n < 0) continue;
                Packet pkt;
                pkt.bytes.assign(buf, buf + n);
                pkt.at_listen = p.fd == listen_fd_;
                // Only one datagram is taken per call, so each expect step consumes exactly one
                // and the rest stay queued in their sockets.
                pkt.client_port = from.ss_family == AF_INET6
                                      ? ntohs(reinterpret_cast<sockaddr_in6 *>(&from)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in *>(&from)->sin_port);
                pkt.when = clock::now();
                if (pkt.at_listen) {
                    // A request: a new transfer, answered from a new port.
                    client_ = from;
                    have_client_ = true;
                    new_transfer_socket();
                }
                got_.push_back(std::move(pkt));
                return true;
            }
        }
        if (stopping || clock::now() >= deadline) return false;
    }
}

void Server::send_ack(uint16_t block)
{
    Bytes b = ack_pkt(block);
    if (sendto(sock_for(From::transfer), b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&client_),
               addr_len(v6_)) >= 0)
        sent_++;
}

// Acts as the server side of an upload: it takes blocks in order, sends an ACK per window, repeats
// the last good ACK on a gap or a time-out, and applies the losses and repeats set in r. It
// returns true when the short last block has come.
bool Server::run_receiver(const Receiver &r)
{
    const auto deadline = clock::now() + std::chrono::milliseconds(r.limit_ms);
    uint16_t expected = 1;
    int in_window = 0, silent = 0;
    bool gap_acked = false, dropped = false, duplicated = false;
    std::optional<clock::time_point> lose_from;
    std::set<uint16_t> duplicated_data;
    int acks_lost = 0;
    // The fixed seed gives the same series of draws each run. With loss_pct 0 nothing is drawn.
    std::mt19937_64 draw(r.seed);
    auto on_the_way_lost = [&] { return r.loss_pct > 0 && (int)(draw() % 100) < r.loss_pct; };
    auto ack = [&](uint16_t b, bool final = false) {
        // The final ACK escapes random loss because the receiver leaves right after it and could
        // not repeat it. A lost ACK still clears in_window, since the receiver believes it was
        // sent.
        if (!final && on_the_way_lost()) {
            in_window = 0;
            return;
        }
        if (b == r.ack_lost_block && acks_lost < r.ack_lost) {
            acks_lost++;
            in_window = 0;
            return;
        }
        send_ack(b);
        if (b == r.dup_ack && !duplicated) {
            duplicated = true;
            send_ack(b);
        }
        in_window = 0;
    };
    auto quiet_until = clock::now() + std::chrono::milliseconds(r.timeout_ms);
    while (!stop_ && clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(quiet_until - clock::now()).count();
        if (!wait_one((int)std::max<long long>(0, left), true)) {
            if (stop_) break;
            quiet_until = clock::now() + std::chrono::milliseconds(r.timeout_ms);
            // Counts time-outs in a row. At the limit the socket is closed, so the client finds
            // nobody at that port; give_up 0 switches this off.
            if (r.give_up > 0 && ++silent >= r.give_up) {
                if (xfer_fd_ >= 0) close(xfer_fd_);
                xfer_fd_ = -1;
                return false;
            }
            // Goes through ack(), so this repeat can be lost as well. Before the first block it is
            // ACK 0.
            ack((uint16_t)(expected - 1)); // its own time-out
            if (!r.once_per_awaited) gap_acked = false;
            continue;
        }
        const Packet &p = got_.back();
        // Drops each arrival of this block during lose_ms, counted from its first arrival; until
        // lose_from is set, the time elapsed is taken as about zero.
        const bool lost = p.opcode() == TFTP_DATA && p.block() == r.lose &&
                          clock::now() - lose_from.value_or(clock::now()) < std::chrono::milliseconds(r.lose_ms);
        if (lost) {
            if (!lose_from) lose_from = clock::now();
            // Skips the timer reset below, so the receiver's time-out runs on as if nothing had
            // come.
            continue;
        }
        if (p.opcode() == TFTP_DATA && on_the_way_lost()) continue;
        silent = 0;
        quiet_until = clock::now() + std::chrono::milliseconds(r.timeout_ms);
        if (p.opcode() != TFTP_DATA) continue;
        const uint16_t b = p.block();
        // Happens once, and after the timer reset: unlike the losses above, this block counts as a
        // sign of life.
        if (b == r.drop && !dropped) {
            dropped = true;
            continue;
        }
        // A duplicated datagram goes through the loop twice. If the first copy is accepted,
        // expected moves on and the second is handled as a stray.
        const int copies = r.dup.count(b) != 0 && duplicated_data.insert(b).second ? 2 : 1;
        for (int copy = 0; copy < copies; copy++) {
            if (b != expected) {
                // With block 3 awaited, blocks 4, 5 and 6 bring one ACK 2, or three with
                // answer_strays. once_per_awaited limits it to one until block 3 arrives, even
                // across time-outs.
                if ((r.answer_strays && !r.once_per_awaited) || !gap_acked) ack((uint16_t)(expected - 1));
                gap_acked = true;
                continue;
            }
            // DATA has a 4-byte header, so at blksize 1408 a packet under 1412 bytes is the last.
            // It is acknowledged even when the window is not full.
            const bool last = p.bytes.size() < (size_t)r.blksize + 4;
            expected++;
            gap_acked = false;
            if (++in_window >= r.window || last) ack(b, last);
            if (last) return true;
        }
    }
    // A stop request is no failure; running past limit_ms is.
    return stop_;
}

int Server::drain()
{
    int n = 0;
    while (wait_one(0, false)) n++;
    return n;
}

// Carries out the steps until the script ends, one fails or stop is asked. A failure sets ok_ to
// false and leaves the step's index and reason in why_.
void Server::run()
{
    size_t i = 0;
    for (; i < script_.steps.size() && ok_; i++) {
        const Step &st = script_.steps[i];
        if (stop_) break;
        switch (st.kind) {
        case Step::Kind::expect:
            // Any datagram satisfies the step, whatever its type; its content is for the test to
            // check afterwards.
            if (!wait_one(st.ms, true)) {
                if (stop_) break;
                ok_ = false;
                why_ = "step " + std::to_string(i) + ": no datagram within " + std::to_string(st.ms) + " ms";
            }
            break;
        case Step::Kind::send: {
            int fd = sock_for(st.from);
            if (!have_client_ || fd < 0) {
                ok_ = false;
                why_ = "step " + std::to_string(i) + ": no client to send to";
                break;
            }
            // Sends in a row from one socket go out in one call, as a real
            // server's window does: no pause of this thread comes between
            // them, so their order is all the client sees of their timing.
            std::vector<Bytes> burst{st.bytes};
            size_t last = i;
            while (last + 1 < script_.steps.size() && script_.steps[last + 1].kind == Step::Kind::send &&
                   script_.steps[last + 1].from == st.from)
                burst.push_back(script_.steps[++last].bytes);
            if (send_all(fd, client_, addr_len(v6_), burst) < 0) {
                ok_ = false;
                why_ = "step " + std::to_string(i) + ": send failed: " + strerror(errno);
            }
            sent_ += (int)burst.size();
            i = last;
            break;
        }
        case Step::Kind::answer: {
            auto deadline = clock::now() + std::chrono::milliseconds(st.ms);
            while (!stop_ && clock::now() < deadline) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
                // The remainder is rounded down to whole milliseconds, so at least 1 is asked for;
                // 0 would make the loop spin through the last fraction.
                if (!wait_one((int)std::max<long long>(1, left.count()), true) || !have_client_) continue;
                if (sendto(sock_for(From::transfer), st.bytes.data(), st.bytes.size(), 0,
                           reinterpret_cast<sockaddr *>(&client_), addr_len(v6_)) >= 0)
                    sent_++;
            }
            break;
        }
        case Step::Kind::react: {
            auto deadline = clock::now() + std::chrono::milliseconds(st.ms);
            for (bool done = false; !done && !stop_ && clock::now() < deadline;) {
                size_t before = got_.size();
                // The short wait gives the reactor a call without a packet about every 5 ms of
                // silence, which drives its resend timer and its late blocks. Running out of time
                // is not a failure here.
                wait_one(5, true);
                const Packet *p = got_.size() > before ? &got_.back() : nullptr;
                Reaction r = st.reactor(p, clock::now());
                if (have_client_ && !r.send.empty())
                    sent_ += std::max(0, send_all(sock_for(From::transfer), client_, addr_len(v6_), r.send));
                done = r.done;
            }
            break;
        }
        case Step::Kind::call:
            if (st.fn) st.fn();
            break;
        case Step::Kind::close:
            // Only the current transfer socket closes. Later transfer sends leave from the
            // listening port until a new request opens another.
            if (xfer_fd_ >= 0) close(xfer_fd_);
            xfer_fd_ = -1;
            break;
        case Step::Kind::receive:
            if (!run_receiver(st.rx)) {
                ok_ = false;
                why_ = "step " + std::to_string(i) + ": the upload did not end within " +
                       std::to_string(st.rx.limit_ms) + " ms";
            }
            break;
        case Step::Kind::pause: {
            auto deadline = clock::now() + std::chrono::milliseconds(st.ms);
            while (!stop_ && clock::now() < deadline) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
                // Datagrams that come during a pause are recorded and used up, so a later expect
                // waits for a further one.
                wait_one((int)std::max<long long>(1, left.count()), true);
            }
            break;
        }
        }
    }
    // The script is over: keep recording until finish().
    while (!stop_) wait_one(20, true);
    // Collects what was still queued when the stop flag ended the last wait, so the record is
    // complete before finish() returns.
    drain();
}

} // namespace fake
