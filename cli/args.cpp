// Command line: global options anywhere before "--", then the command and
// its operands.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/tool.h"
#include "tftpc.h"

namespace cli {

namespace {

// The --timeout and --retry lines of the help, each description after its
// own padding.
#define CLI_WAIT_HELP(pad_timeout, pad_retry)                                                              \
    "  --timeout S" pad_timeout "seconds to wait for each reply, 0-" CLI_TEXT(TFTPC_MAX_CALL_TIMEOUT)        \
    " (default " CLI_TEXT(TFTPC_SHORT_TIMEOUT) ")\n"                                                        \
    "  --retry N" pad_retry "retries before giving up, 0-" CLI_TEXT(TFTPC_MAX_CALL_RETRY)                    \
    " (default " CLI_TEXT(TFTPC_SHORT_RETRY) ")\n"

struct Command {
    const char *name;
    const char *usage;
    const char *help; // lines after the usage line
    bool transfer;    // takes --vrf, --oob, -q, -d
    bool waits;       // takes --timeout, --retry
};

const Command k_commands[] = {
    {"get", "usage: tftpc [OPTIONS] get URL [LOCAL]",
     "Downloads URL into LOCAL (default: the URL's base name in the current directory).\n"
     "The data lands in a staging file _temp_NAME__ next to LOCAL, which replaces\n"
     "LOCAL only when the transfer is complete.\n",
     true, true},
    {"put", "usage: tftpc [OPTIONS] put LOCAL URL",
     "Uploads the local file LOCAL to URL.\n", true, true},
    {"size", "usage: tftpc [OPTIONS] size URL",
     "Asks the server for the size of URL (the tsize option) without storing the file,\n"
     "and prints it; 0 when the server announced none (it answered with data).\n",
     true, true},
    {"cat", "usage: tftpc [OPTIONS] cat URL",
     "Opens URL as a virtual file (downloaded into a temporary file in the storage\n"
     "home with the most free space) and writes it to standard output. The\n"
     "library's console output goes to standard error meanwhile.\n",
     true, true},
    {"write", "usage: tftpc [OPTIONS] write URL",
     "Reads standard input into a virtual file and uploads it to URL when it is\n"
     "closed. The upload at close always waits " CLI_TEXT(TFTPC_SHORT_TIMEOUT) " s per reply with " CLI_TEXT(TFTPC_SHORT_RETRY) " retries, so\n"
     "--timeout and --retry do not apply. Ctrl+C before the end of the input\n"
     "uploads nothing.\n",
     true, false},
    {"config", "usage: tftpc config show | set KEY=VALUE... | reset",
     "show   prints $TMPDIR" TFTPC_CONFIG_NAME " and the values the library uses\n"
     "set    changes keys in it (creating it and its directory), atomically\n"
     "reset  removes it: the library then uses its defaults\n"
     "\n"
     "Keys:\n"
     "  port=" CLI_TEXT(TFTPC_MIN_PORT) "-" CLI_TEXT(TFTPC_MAX_PORT) "|default    server port (default " CLI_TEXT(TFTPC_DEFAULT_PORT) ")\n"
     "  blksize=" CLI_TEXT(TFTPC_MIN_BLKSIZE) "-" CLI_TEXT(TFTPC_MAX_BLKSIZE) "|default     block size asked for (default " CLI_TEXT(TFTPC_DEFAULT_BLKSIZE) ")\n"
     "  timeout=" CLI_TEXT(TFTPC_MIN_TIMEOUT) "-" CLI_TEXT(TFTPC_MAX_TIMEOUT) "|default       timeout option sent to the server (default " CLI_TEXT(TFTPC_DEFAULT_TIMEOUT) ")\n"
     "  options=on|off             negotiate the blksize, timeout and tsize options\n"
     "  log=on|off                 the library's debug lines for every call\n"
     "  stats=on|off               measure transfers and save the statistics file\n"
     "  source=ADDRESS|none        local IPv4 or IPv6 address to bind (clears source-if)\n"
     "  source-if=NAME|INDEX|none  take the local address from this interface\n"
     "                             (clears source)\n",
     false, false},
    {"stats", "usage: tftpc stats [--json]",
     "Prints the statistics file $TMPDIR" TFTPC_STAT_NAME " that the last\n"
     "transfer saved while stats=on: counts, times, bytes and the throughput;\n"
     "--json prints one JSON object.\n",
     false, false},
};

const char k_general_usage[] = "usage: tftpc [OPTIONS] COMMAND [ARGS]   (tftpc --help lists the commands)";

const char k_help[] =
    "usage: tftpc [OPTIONS] COMMAND [ARGS]\n"
    "\n"
    "A TFTP client (RFC 1350, with the options of RFC 2347: blksize, RFC 2348;\n"
    "timeout and tsize, RFC 2349).\n"
    "URLs are tftp://HOST/FILE with a numeric IPv4 or IPv6 HOST ([v6] brackets\n"
    "allowed); the server port comes from the configuration (default 69).\n"
    "\n"
    "Commands:\n"
    "  get URL [LOCAL]           download (LOCAL defaults to the URL's base name\n"
    "                            in the current directory)\n"
    "  put LOCAL URL             upload\n"
    "  size URL                  size pretest: prints the size the server announces\n"
    "  cat URL                   read through a virtual file to standard output\n"
    "  write URL                 read standard input into a virtual file, uploaded\n"
    "                            at close\n"
    "  config show | set KEY=VALUE... | reset\n"
    "                            the configuration file\n"
    "  stats [--json]            the last transfer's statistics\n"
    "\n"
    "Options:\n"
    "  --vrf NAME|INDEX          bind the transfer to this VRF (a device name or index)\n"
    "  --oob                     use the management VRF (the device TFTPC_MGMT_VRF names;\n"
    "                            cat and write use the oobtftpc_ calls)\n"
    CLI_WAIT_HELP("               ", "                 ")
    "  -q, --quiet               no prompt, progress marks or error lines from the\n"
    "                            library (it still watches for Ctrl+C)\n"
    "  -d, --debug               the library's debug lines (to syslog, or to standard\n"
    "                            error with TFTPC_LOG=stderr)\n"
    "  --tune-writeback          let downloads raise /proc/sys/vm/dirty_ratio to 40\n"
    "                            while they run and put the value found back (the\n"
    "                            library's write-back tuning); without it the\n"
    "                            setting is left alone\n"
    "  -h, --help                this help; tftpc COMMAND --help for one command\n"
    "  --version                 print the version\n"
    "\n"
    "Configuration keys (tftpc config --help): port, blksize, timeout, options,\n"
    "log, stats, source, source-if.\n"
    "\n"
    "Ctrl+C, SIGTERM, SIGHUP and SIGQUIT end a transfer through the library's cancel\n"
    "path: the staging file is removed and the destination is left as it was. A\n"
    "second one, or one while the tool itself waits, ends the tool at once.\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 wrong usage or a refused value, 128 + the\n"
    "signal number after an interrupt (130 for Ctrl+C).\n";

const char k_files_help[] =
    "Files: the library keeps its configuration and statistics in\n"
    "$TMPDIR/app/tftpc/. When TMPDIR is not set, the tool sets it to\n"
    "${XDG_STATE_HOME:-$HOME/.local/state}/tftpc (created 0700).\n";

void print_files_help() { printf("\n%sTMPDIR here: %s\n", k_files_help, library_home_note().c_str()); }

const Command *find_command(const std::string &name)
{
    for (const Command &c : k_commands)
        if (name == c.name) return &c;
    return nullptr;
}

void print_command_help(const Command &c)
{
    printf("%s\n\n%s", c.usage, c.help);
    if (c.transfer) {
        printf("\nOptions:\n");
        printf("  --vrf NAME|INDEX   bind to this VRF (a device name or index)\n");
        printf("  --oob              use the management VRF (TFTPC_MGMT_VRF)\n");
        if (c.waits) {
            printf("%s", CLI_WAIT_HELP("        ", "          "));
        }
        printf("  -q, --quiet        no console output from the library\n");
        printf("  -d, --debug        the library's debug lines\n");
        printf("  --tune-writeback   let downloads raise the kernel's dirty ratio meanwhile\n");
    } else {
        print_files_help();
    }
    printf("\nExit status: 0 success, 1 failure, 2 wrong usage or a refused value,\n"
           "128 + the signal number after an interrupt (130 for Ctrl+C).\n");
}

// Value of an option that takes one: "--opt=V" or "--opt V".
bool option_value(int argc, char **argv, int &i, const char *arg, size_t name_len, std::string &value)
{
    if (arg[name_len] == '=') {
        value = arg + name_len + 1;
        return true;
    }
    if (i + 1 >= argc) return false;
    value = argv[++i];
    return true;
}

} // namespace

const char *usage_line(const std::string &command)
{
    const Command *c = find_command(command);
    return c ? c->usage : k_general_usage;
}

int usage_error(const std::string &command, const std::string &what)
{
    fprintf(stderr, "tftpc: %s\n%s\n", what.c_str(), usage_line(command));
    return k_usage;
}

int fail(int status, const std::string &what)
{
    fprintf(stderr, "tftpc: %s\n", what.c_str());
    return status;
}

bool parse_int(const std::string &text, long lo, long hi, long &out)
{
    if (text.empty() || text.size() > 18) return false;
    for (char ch : text)
        if (ch < '0' || ch > '9') return false;
    errno = 0;
    long v = strtol(text.c_str(), nullptr, 10);
    if (errno != 0 || v < lo || v > hi) return false;
    out = v;
    return true;
}

int parse_args(int argc, char **argv, Options &o)
{
    std::vector<std::string> positional;
    bool version = false;
    bool dashdash = false;
    // Which options were given, to refuse those that do not apply.
    bool vrf_given = false, transfer_given = false;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (dashdash || a[0] != '-' || a[1] == '\0') {
            positional.push_back(a);
            continue;
        }
        std::string value;
        if (strcmp(a, "--") == 0) {
            dashdash = true;
        } else if (strncmp(a, "--vrf", 5) == 0 && (a[5] == '\0' || a[5] == '=')) {
            if (!option_value(argc, argv, i, a, 5, value)) return usage_error("", "--vrf needs a NAME or INDEX");
            if (value.empty()) return usage_error("", "--vrf needs a NAME or INDEX");
            o.vrf = value;
            vrf_given = true;
        } else if (strcmp(a, "--oob") == 0) {
            o.oob = true;
            transfer_given = true;
        } else if (strncmp(a, "--timeout", 9) == 0 && (a[9] == '\0' || a[9] == '=')) {
            long v;
            if (!option_value(argc, argv, i, a, 9, value)) return usage_error("", "--timeout needs a number of seconds");
            if (!parse_int(value, 0, TFTPC_MAX_CALL_TIMEOUT, v))
                return fail(k_usage, "--timeout " + value + ": not a number of seconds in 0-" CLI_TEXT(TFTPC_MAX_CALL_TIMEOUT));
            o.timeout = (int)v;
            o.timeout_set = true;
        } else if (strncmp(a, "--retry", 7) == 0 && (a[7] == '\0' || a[7] == '=')) {
            long v;
            if (!option_value(argc, argv, i, a, 7, value)) return usage_error("", "--retry needs a number");
            if (!parse_int(value, 0, TFTPC_MAX_CALL_RETRY, v))
                return fail(k_usage, "--retry " + value + ": not a number in 0-" CLI_TEXT(TFTPC_MAX_CALL_RETRY));
            o.retry = (int)v;
            o.retry_set = true;
        } else if (strcmp(a, "--quiet") == 0) {
            o.quiet = true;
            transfer_given = true;
        } else if (strcmp(a, "--debug") == 0) {
            o.debug = true;
            transfer_given = true;
        } else if (strcmp(a, "--tune-writeback") == 0) {
            o.tune_writeback = true;
            transfer_given = true;
        } else if (strcmp(a, "--help") == 0) {
            o.help = true;
        } else if (strcmp(a, "--version") == 0) {
            version = true;
        } else if (strcmp(a, "--json") == 0) {
            o.json = true;
        } else if (a[1] != '-') {
            for (const char *p = a + 1; *p; p++) {
                if (*p == 'q') o.quiet = transfer_given = true;
                else if (*p == 'd') o.debug = transfer_given = true;
                else if (*p == 'h') o.help = true;
                else return usage_error("", std::string("unknown option -") + *p);
            }
        } else {
            return usage_error("", std::string("unknown option ") + a);
        }
    }

    if (version) {
        // The loaded library's version: the tool and the library ship together.
        printf("tftpc %s\n", tftpc_version());
        return k_ok;
    }
    if (positional.empty()) {
        if (o.help) {
            fputs(k_help, stdout);
            print_files_help();
            return k_ok;
        }
        return usage_error("", "no command given");
    }
    o.command = positional[0];
    o.args.assign(positional.begin() + 1, positional.end());
    const Command *c = find_command(o.command);
    if (c == nullptr) return usage_error("", "unknown command " + o.command);
    if (o.help) {
        print_command_help(*c);
        return k_ok;
    }
    if (!c->transfer && (vrf_given || transfer_given))
        return usage_error(o.command, "--vrf, --oob, -q, -d and --tune-writeback do not apply to " + o.command);
    if (!c->waits && (o.timeout_set || o.retry_set)) {
        if (o.command == "write")
            return usage_error(o.command, "--timeout and --retry do not apply to write: its upload at close "
                                          "always uses " CLI_TEXT(TFTPC_SHORT_TIMEOUT) " s and " CLI_TEXT(TFTPC_SHORT_RETRY) " retries");
        return usage_error(o.command, "--timeout and --retry do not apply to " + o.command);
    }
    if (o.json && o.command != "stats") return usage_error(o.command, "--json applies to stats only");
    if (vrf_given && o.oob) return usage_error(o.command, "--vrf and --oob exclude each other");

    size_t n = o.args.size();
    bool ok = true;
    if (o.command == "get") ok = n == 1 || n == 2;
    else if (o.command == "put") ok = n == 2;
    else if (o.command == "size" || o.command == "cat" || o.command == "write") ok = n == 1;
    else if (o.command == "stats") ok = n == 0;
    else if (o.command == "config") ok = n >= 1;
    if (!ok) return usage_error(o.command, n == 0 ? "missing arguments" : "wrong number of arguments");
    return -1;
}

} // namespace cli
