// A scripted fake TFTP server on loopback, run in its own thread.
//
// A test builds a Script (what the server does, in order), starts the
// server with it, runs the client on the test thread, then calls finish()
// and looks at what the client sent. Requests arrive at the listening port;
// each request gets a fresh transfer socket (a new port, RFC 1350 transfer
// identifiers) from which the replies go out unless a step says otherwise.
//
//   fake::Server srv;                        // own_loopback(), free port
//   tu::write_config(srv.port(), false);     // requests go to srv.port()
//   srv.start(fake::Script()
//       .expect()                            // the RRQ
//       .data(1, std::string(512, 'x'))
//       .expect()                            // ACK 1
//       .data(2, std::string(488, 'y'))
//       .expect());                          // ACK 2
//   ... tftp_trans(...) ...
//   srv.finish();
//   srv.received()[0].file() == "a.bin"; srv.received()[2].block() == 2
//
// finish() stops the script where it is, records every datagram still
// queued (the client's last packets are already there when tftp_trans has
// returned), and joins the thread. Every datagram the client sent, awaited
// by a step or not, is in received(), in arrival order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>

namespace fake {

// Where a step's datagram comes from.
enum class From {
    transfer,   // the current transfer socket (the normal reply)
    listen,     // the listening port (a server that ignores transfer IDs)
    stray_port, // the server's address, another port
    stray_addr, // another address (127.0.0.2; IPv4 only), another port
};

using Bytes = std::vector<uint8_t>;
using Options = std::vector<std::pair<std::string, std::string>>;

// Wire builders (RFC 1350 / RFC 2347); usable for raw sends.
Bytes data_pkt(uint16_t block, const std::string &payload);
Bytes ack_pkt(uint16_t block);
Bytes error_pkt(uint16_t code, const std::string &text, bool nul = true);
Bytes oack_pkt(const Options &opts);

// One datagram the client sent.
struct Packet {
    Bytes bytes;
    bool at_listen = false;   // arrived at the listening port (a request)
    uint16_t client_port = 0; // its source port
    std::chrono::steady_clock::time_point when;

    uint16_t opcode() const;
    uint16_t block() const;       // DATA/ACK block number
    std::string file() const;     // RRQ/WRQ file name
    std::string mode() const;     // RRQ/WRQ mode
    Options options() const;      // RRQ/WRQ options, in order
    std::string option(const std::string &name) const; // "" when absent
    bool has_option(const std::string &name) const;
    std::string payload() const;  // DATA bytes after the header
    uint16_t error_code() const;  // ERROR code
};

// The block numbers of DATA or ACK datagrams, in order.
std::vector<uint16_t> blocks_of(const std::vector<Packet> &pkts);
// The DATA payloads among pkts, joined.
std::string payloads(const std::vector<Packet> &pkts);

// What a reactive step does with a datagram the client sent (nullptr: none
// came for a few milliseconds, for the server's own timers) at a time: the
// datagrams to send back from the transfer port, and whether it is over.
struct Reaction {
    std::vector<Bytes> send;
    bool done = false;
};
using Reactor = std::function<Reaction(const Packet *, std::chrono::steady_clock::time_point)>;

// A lock-step sender of content as atftpd is one: the request, or any ACK,
// is answered with the DATA after the block acknowledged (a repeated ACK
// too, so every copy of an ACK costs a DATA); blocks in dup go out twice;
// the first ACK of each block in lose is taken as lost on its way; after
// resend_ms without an ACK (0: never) the last DATA goes out again. Over
// once the last block is acknowledged. A request's OACK, when one is
// scripted before it, is answered the same way through ACK 0.
struct LockStepSender {
    std::string content;
    int blksize = 512;
    std::set<uint16_t> dup, lose;
    int resend_ms = 0;
};
Reactor lock_step_sender(LockStepSender s);

// A windowed sender (RFC 7440) as atftpd is one: the request's OACK (when
// one is scripted before it) and any ACK, copies too, are answered with
// the window of DATA after the block acknowledged, back to back. Faults
// touch the first copy of a block only: one in swap goes out after the
// block that follows it, one in lose is not sent, one in late is sent at
// the server's next quiet moment (5 ms or more later). Over once the last
// block is acknowledged.
struct WindowSender {
    std::string content;
    int blksize = 512;
    int window = 4;
    std::set<uint16_t> swap, lose, late;
};
Reactor window_sender(WindowSender s);

// A windowed receiver (RFC 7440) taking an upload: it acknowledges the
// window's end and the short block, answers a block out of order with the
// last one in order, and acknowledges that again after timeout_ms of
// silence. Its faults are scripted by block number.
struct Receiver {
    int window = 1;
    int blksize = 512;
    int timeout_ms = 1000;
    int dup_ack = -1;          // the first ACK of this block goes out twice
    int drop = -1;             // the first copy of this block is lost
    bool answer_strays = true; // every block out of order answered (as atftpd); else once per gap
    int limit_ms = 20000;      // the step fails when the short block has not come by then
    // As atftpd: the first block out of order is answered once per block
    // awaited, and its own time-outs do not answer another (answer_strays
    // is then not read).
    bool once_per_awaited = false;
    // Every copy of this block that comes within lose_ms of its first is
    // lost on the way in: never seen, so it does not end a silence.
    int lose = -1;
    int lose_ms = 0;
    // Silent time-outs in a row after which it leaves, closing its port
    // without a word (atftpd: the sixth, after five ACKs again); any
    // datagram starts the count again. 0: never.
    int give_up = 0;
    // The first copy of each of these blocks arrives twice (a link that
    // duplicates): the second is a block out of order, answered as one.
    std::set<uint16_t> dup;
    // The first ack_lost ACKs of block ack_lost_block never reach the
    // client (the ACK and the answer to the client's resend lost).
    int ack_lost_block = -1;
    int ack_lost = 0;
    // A lossy link: loss_pct percent of the DATA on the way in and of the
    // ACKs on the way out never arrive, drawn from seed (the ACK of the
    // short block always does: the client could not tell its loss).
    int loss_pct = 0;
    uint64_t seed = 1;
};

struct Step {
    enum class Kind { expect, send, pause, call, answer, close, react, receive } kind;
    Bytes bytes;
    From from = From::transfer;
    int ms = 0;
    std::function<void()> fn;
    Reactor reactor = {};
    Receiver rx{};
};

class Script {
public:
    // Waits up to ms for the next client datagram (recorded); the script
    // stops, marked failed, when none comes.
    Script &expect(int ms = 5000);
    // Waits up to ms for n more datagrams.
    Script &expect_n(int n, int ms = 5000);
    Script &send(Bytes pkt, From from = From::transfer);
    Script &data(uint16_t block, const std::string &payload, From from = From::transfer);
    Script &ack(uint16_t block, From from = From::transfer);
    Script &oack(const Options &opts, From from = From::transfer);
    Script &error(uint16_t code, const std::string &text, From from = From::transfer);
    // Waits ms; whatever arrives meanwhile is recorded.
    Script &pause(int ms);
    // For ms, answers every datagram the client sends with pkt (a hostile
    // server's ping-pong); each is recorded.
    Script &answer_each(Bytes pkt, int ms);
    // For up to ms, hands every datagram the client sends to fn and sends
    // what it says, until it says the step is over.
    Script &react(Reactor fn, int ms);
    // Runs fn on the server's thread at this point of the script (to look
    // at the client's side while the transfer is under way).
    Script &call(std::function<void()> fn);
    // Closes the current transfer socket: the client's next datagram to
    // that port meets an ICMP port unreachable (a server that went away).
    Script &close_transfer();
    // Serves content as a download: DATA 1.. of blksize bytes (block
    // numbers wrap after 65535), each followed by expect() of its ACK, the
    // last one shorter than blksize (empty when the length is a multiple).
    Script &serve(const std::string &content, int blksize = 512, uint16_t first_block = 1);
    // Takes an upload: ACK 0 (unless after_oack) then, per DATA, expect()
    // and its ACK, until a DATA shorter than blksize.
    Script &take(size_t length, int blksize = 512, bool after_oack = false);
    // serve() in windows (RFC 7440): up to window DATA at once, then
    // expect() of the ACK that closes them. A transfer needing no resend.
    Script &serve_window(const std::string &content, int blksize, int window, uint16_t first_block = 1);
    // take() in windows, after an OACK: expect_n() of a window of DATA,
    // then the ACK of its last block.
    Script &take_window(size_t length, int blksize, int window);
    // Takes an upload as the receiver r does, answering what the client
    // sends rather than a fixed order, until the short block is
    // acknowledged.
    Script &receive(const Receiver &r);

    std::vector<Step> steps;
};

class Server {
public:
    // Listens at a free port on a loopback address of the test's own
    // (own_loopback), or on ::1: a datagram that another test's server sends
    // from 127.0.0.1 to a client port since reused is not from this one.
    explicit Server(bool ipv6 = false);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    int port() const { return port_; }
    // Its address as text ("127.x.y.z" or "::1").
    const std::string &host() const { return host_; }
    // "tftp://HOST:PORT/file", and "tftp://HOST/file" for the calls that take
    // the port from the configuration.
    std::string url(const std::string &file) const;
    std::string config_url(const std::string &file) const;
    bool ipv6() const { return v6_; }
    // The listening address as a socket address, with port().
    sockaddr_storage address() const;

    void start(Script s);
    // Stops the script, records what is queued, joins the thread.
    void finish();

    // After finish(): every datagram the client sent, in order.
    const std::vector<Packet> &received() const { return got_; }
    // Only those with the given opcode.
    std::vector<Packet> received(uint16_t opcode) const;
    // False when an expect() ran out of time; why() tells which step.
    bool script_ok() const { return ok_; }
    const std::string &why() const { return why_; }
    // Datagrams the server sent, strays included.
    int sent() const { return sent_; }

private:
    void run();
    bool wait_one(int ms, bool stop_on_flag);
    bool run_receiver(const Receiver &r);
    void send_ack(uint16_t block);
    int drain(); // records everything queued; how many
    int sock_for(From f);
    int new_transfer_socket();

    bool v6_;
    std::string host_;
    int port_ = 0;
    int listen_fd_ = -1;
    int xfer_fd_ = -1;
    int stray_port_fd_ = -1;
    int stray_addr_fd_ = -1;
    std::vector<int> old_xfer_;
    sockaddr_storage client_{};
    bool have_client_ = false;
    Script script_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::vector<Packet> got_;
    bool ok_ = true;
    std::string why_;
    int sent_ = 0;
};

} // namespace fake
