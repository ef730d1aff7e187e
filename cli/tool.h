// The tftpc command-line tool: shared declarations.
#pragma once

#include <string>
#include <vector>

#include "tftpc.h"

// A number macro as the text of its digits, for help and messages.
#define CLI_TEXT_(x) #x
#define CLI_TEXT(x) CLI_TEXT_(x)

namespace cli {

class Progress;

// Exit statuses (the table in --help and the manual page).
enum : int {
    k_ok = 0,
    k_fail = 1,     // any other failure
    k_usage = 2,    // wrong usage or a refused value
    k_local = 3,    // a local file could not be read or written
    k_server = 4,   // the server refused with an ERROR packet
    k_timeout = 5,  // no answer, or the transfer timed out
    k_network = 6,  // refused, unreachable, no such device, unknown host
    k_digest = 7,   // the data's SHA-256 digest is not the one expected
};
// Transfers at once for --parallel, at most.
#define CLI_MAX_PARALLEL 16

// Per-call transfer settings, the block size bounds of RFC 2348.
constexpr long k_min_blksize = 8, k_max_blksize = 65464;
// Blocks in flight (RFC 7440); the tool asks for a window unless told not to.
#define CLI_MAX_WINDOW 65535
#define CLI_DEFAULT_WINDOW 16
constexpr long k_max_window = CLI_MAX_WINDOW, k_default_window = CLI_DEFAULT_WINDOW;

struct Options {
    std::string command;           // get put size cat write config stats
    std::vector<std::string> args; // the command's operands
    std::string vrf;               // --vrf NAME|INDEX, empty when not given
    bool oob = false;
    bool timeout_set = false;
    int timeout = TFTPC_SHORT_TIMEOUT; // the library's defaults for its short calls
    bool retry_set = false;
    int retry = TFTPC_SHORT_RETRY;
    int port = 0;      // -p, 0 when not given
    int blksize = 0;   // -b, 0 when not given
    bool no_options = false;
    int window = k_default_window; // --window N; 1 = lock-step
    bool fixed_timer = false;      // --fixed-timer: whole-second waits, no round-trip timer
    bool progress = false; // --progress: also when standard error is no terminal
    bool verbose = false;
    bool quiet = false;
    bool debug = false;
    bool json = false;
    std::string output_dir;  // -O DIR: get stores each URL there under its base name
    int parallel = 1;        // --parallel N: transfers at once
    bool parallel_set = false;
    bool help = false;
    bool tune_writeback = false; // let downloads tune the dirty ratio
    std::string sha256;      // --sha256 HEX, 64 lowercase digits; "" when not given
    std::string sha256_file; // --sha256-file FILE, "" when not given
};

// args.cpp: fills o from the command line; returns -1 to go on, or the exit
// status when the command line is already handled (--help, --version,
// wrong usage).
int parse_args(int argc, char **argv, Options &o);
// One-line usage of a command ("" for the general one).
const char *usage_line(const std::string &command);
// Prints "tftpc: <what>" and the usage line to standard error; returns k_usage.
int usage_error(const std::string &command, const std::string &what);
// Prints "tftpc: <what>" to standard error; returns status.
int fail(int status, const std::string &what);
// The -v lines: "tftpc: <what>" on standard error when verbose.
void detail(const Options &o, const std::string &what);
// Strict decimal integer within [lo, hi].
bool parse_int(const std::string &text, long lo, long hi, long &out);

// shown_text.cpp
// text with every control byte (C0, DEL, C1 raw or UTF-8 encoded) and every
// byte of no UTF-8 character as \xNN; printable text is left as it is, so
// applying it twice changes nothing more. Every text the tool prints goes
// through it.
std::string shown(const std::string &text);

// report.cpp
// What a failed transfer left behind.
struct Outcome {
    int err = 0;               // errno
    int server_code = -1;      // the server's ERROR code, -1 none
    std::string server_text;   // its text
    std::string host;          // the server as the URL names it
    int port = 0;
    double seconds = 0;        // how long the call ran
    bool heard = false;        // the server answered (then made no progress)
    double idle = 0;           // seconds without progress when it ended
    std::string local;         // the local file, "" none
    bool writing = false;      // the local file is written (a download)
    std::string resolve_error; // why the host name did not resolve, "" when it did
    bool unspecified = false;  // the server's address is 0.0.0.0 or ::, no host's
    uint64_t bytes = 0;        // bytes that moved before the failure
    std::string bad_option;    // an option answer the library could not use: name,
    std::string bad_value;     // the server's value
    uint32_t bad_asked = 0;    // and what was asked (0: not asked for)
    bool size_contradicted = false; // the data contradicted the announced size
    uint64_t tsize = 0;        // that size
    bool before_request = false; // refused before any request went out
    std::string zone;          // the URL's zone, "" none
};
// The numeric address and port of ss; false when it holds none.
bool address_text(const sockaddr_storage &ss, std::string &host, int &port);
// What a per-call transfer left in res (err: errno after the call, port: the
// one asked for when the URL names none); local and writing are the caller's.
Outcome outcome_of(const tftpc_xfer_result_t &res, int err, double seconds, const tftpc_url_t &parts, int port);
// "<what>: <why and where>" in text; returns the exit status.
int failure_text(const std::string &what, const Outcome &f, std::string &text);
// Prints "tftpc: " and that line; returns the exit status.
int report_failure(const std::string &what, const Outcome &f);
// Why host does not resolve, "" when it does.
std::string resolve_failure(const std::string &host);

// commands.cpp
// The per-call transfer options of the command line over the
// configuration's defaults, with the tool's cancel flag.
void xfer_opts_from(const Options &o, int vrf, tftpc_xfer_opts_t &x);
// Checks before any transfer: -1 when fine, else the exit status after the
// error line. A URL as the per-call calls take it (its parts in u); a
// local name the library takes as it stands; a relative one whose
// absolute path still fits the library's names.
int check_url(const std::string &url, tftpc_url_t &u);
int check_local(const std::string &local);
int check_absolute(const std::string &local);
std::string trim_blanks(const std::string &s);
// 0 when local opens for reading and is no directory, else the errno value:
// what an upload could only find out after its request reached the server.
int upload_readable(const std::string &local);
// The library's console mode and debug switch for the command, and the VRF
// index it names in vrf (-1 = none); -1, or the exit status.
int prepare(const Options &o, int &vrf);
int cmd_get(const Options &o);
int cmd_put(const Options &o);
int cmd_size(const Options &o);
int cmd_cat(const Options &o);
int cmd_write(const Options &o);

// interrupts.cpp
// Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT (those not ignored at start)
// and starts the thread that takes them; ignores SIGPIPE.
void install_signals();
// The line written to standard error when the tool ends at once ("what"
// after "tftpc: ").
void interrupt_note(const std::string &what);
// The flag a per-call transfer watches: set by the first signal during a
// library call.
const volatile int *cancel_flag();
// What the tool removes when it ends at once: a file ("" = nothing).
void own_file(const std::string &path);
// Brackets the creation of a file and its own_file(): an interrupt meanwhile
// ends the tool only once the file is registered, and so removed.
class owning_file {
public:
    owning_file();
    ~owning_file();
    owning_file(const owning_file &) = delete;
    owning_file &operator=(const owning_file &) = delete;
};
// Brackets one library call: a first signal meanwhile is handed to the
// library as Ctrl+C and kept; finish() (or the end of scope) returns it
// (0 = none). Further ones wait for the call's own clean-up, unless the
// call holds nothing yet (holds_nothing, until holds_files()): then a
// second one ends the tool. A signal outside a call ends the tool.
class library_call {
public:
    explicit library_call(bool holds_nothing = false);
    ~library_call();
    library_call(const library_call &) = delete;
    library_call &operator=(const library_call &) = delete;
    void holds_files();
    int finish();

private:
    bool done_ = false;
    int sig_ = 0;
};
// While in scope, the signal watcher ticks p (its note of what is awaited)
// and redraws it when the terminal is resized.
class watched_progress {
public:
    explicit watched_progress(Progress &p);
    ~watched_progress();
    watched_progress(const watched_progress &) = delete;
    watched_progress &operator=(const watched_progress &) = delete;
};

// config_file.cpp
int cmd_config(const Options &o);
// The configuration file's stats switch, read as the library reads it.
bool config_stats_on();
// $TMPDIR followed by name, as the library builds it. Empty, with the reason
// in why, when the library would find no file there.
std::string library_path(const char *name, const char *what, std::string &why);

// home.cpp
// Leaves TMPDIR as the caller set it; when it is unset, creates the tool's
// own directory ${XDG_STATE_HOME:-$HOME/.local/state}/tftpc (0700) and sets
// TMPDIR to it for the library. Runs before a command does anything else.
void choose_library_home();
// Where the library's TMPDIR is and why, for --help and config show.
std::string library_home_note();
// Opens a file the library keeps (flags without O_CREAT) as the library
// does: no link followed, no wait on a FIFO, regular files only. -1 with
// not_regular set when something else stands there, else with errno.
int open_regular(const std::string &path, int flags, bool &not_regular);
// Writes a whole record (a short write is retried); false with errno.
bool write_record(int fd, const void *record, size_t size);
// Waits for a lock of that type (F_RDLCK, F_WRLCK) on the whole file, as the
// library takes its own; false with errno.
bool lock_whole(int fd, short type);

// stats_show.cpp
int cmd_stats(const Options &o);
// Saves a transfer's figures as the statistics file, as the copy calls do
// while stats=on (the per-call transfers leave that file to their caller).
void save_stats(const tftp_time_stat_t &s);

} // namespace cli
