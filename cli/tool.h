// The tftpc command-line tool: shared declarations.
#pragma once

#include <string>
#include <vector>

#include "tftpc_opts.h"

// A number macro as the text of its digits, for help and messages.
#define CLI_TEXT_(x) #x
#define CLI_TEXT(x) CLI_TEXT_(x)

namespace cli {

// Exit statuses.
enum : int { k_ok = 0, k_fail = 1, k_usage = 2 };

struct Options {
    std::string command;           // get put size cat write config stats
    std::vector<std::string> args; // the command's operands
    std::string vrf;               // --vrf NAME|INDEX, empty when not given
    bool oob = false;
    bool timeout_set = false;
    int timeout = TFTPC_SHORT_TIMEOUT; // the library's defaults for its short calls
    bool retry_set = false;
    int retry = TFTPC_SHORT_RETRY;
    bool quiet = false;
    bool debug = false;
    bool json = false;
    bool help = false;
    bool tune_writeback = false; // let downloads tune the dirty ratio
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
// Strict decimal integer within [lo, hi].
bool parse_int(const std::string &text, long lo, long hi, long &out);

// commands.cpp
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
// What the tool removes when it ends at once: a file, and a directory with
// its files ("" = nothing).
void own_file(const std::string &path);
void own_dir(const std::string &path);
// Removes a directory and the files in it.
void remove_dir(const char *dir);
// Brackets one library call: a first signal meanwhile is handed to the
// library as Ctrl+C and kept; finish() (or the end of scope) returns it
// (0 = none). A signal outside a call, or a second one, ends the tool.
class library_call {
public:
    library_call();
    ~library_call();
    library_call(const library_call &) = delete;
    library_call &operator=(const library_call &) = delete;
    int finish();

private:
    bool done_ = false;
    int sig_ = 0;
};

// config_file.cpp
int cmd_config(const Options &o);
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
// Waits for a lock of that type (F_RDLCK, F_WRLCK) on the whole file, as the
// library takes its own; false with errno.
bool lock_whole(int fd, short type);

// stats_show.cpp
int cmd_stats(const Options &o);

} // namespace cli
