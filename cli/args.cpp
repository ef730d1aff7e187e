// Command line: global options anywhere before "--", then the command and
// its operands.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/tool.h"
#include "cli/verify.h"
#include "tftpc.h"

namespace cli {

namespace {

// The --timeout and --retry lines of the help, each description after its
// own padding.
#define CLI_WAIT_HELP(pad_timeout, pad_retry)                                                              \
    "  --timeout S" pad_timeout "seconds to wait for each reply, 1-" CLI_TEXT(TFTPC_MAX_CALL_TIMEOUT)        \
    " (default: the\n"                                                                                     \
    "  " pad_timeout "           configured timeout for get, put and size, else " CLI_TEXT(TFTPC_SHORT_TIMEOUT) ")\n" \
    "  --retry N" pad_retry "retries before giving up, 0-" CLI_TEXT(TFTPC_MAX_CALL_RETRY)                    \
    " (default " CLI_TEXT(TFTPC_SHORT_RETRY) ")\n"

// The exit status table, the same in the general and each command's help.
#define CLI_EXIT_HELP                                                                                      \
    "Exit status:\n"                                                                                       \
    "  0  success\n"                                                                                       \
    "  1  any other failure\n"                                                                             \
    "  2  wrong usage or a refused value (nothing is created or changed)\n"                                \
    "  3  a local file could not be read or written\n"                                                     \
    "  4  the server refused with a TFTP ERROR (its text is shown)\n"                                      \
    "  5  no answer, or the transfer timed out\n"                                                          \
    "  6  network error: refused (port unreachable), network or host unreachable,\n"                       \
    "     no such device, unknown host name\n"                                                             \
    "  7  the downloaded data's SHA-256 digest is not the one expected (--sha256)\n"                       \
    "  128+N  ended by signal N (130 for Ctrl+C, 143 for SIGTERM)\n"

// One row per command. parse_args uses the three flags to refuse options and print_command_help
// uses them to list options, so a new command's flags change both. The operand counts are not in
// the row: parse_args tests them by name.
struct Command {
    const char *name;
    const char *usage;
    const char *help; // lines after the usage line
    bool transfer;    // takes --vrf, --oob, -q, -d, -v, --progress
    bool waits;       // takes --timeout, --retry
    bool percall;     // takes -p, -b, --no-options, --window, --fixed-timer
};

// Rows are matched by their exact name, and find_command hands out pointers into this array. cat
// and write carry the same flags as get and put; what sets them apart, such as the refusal of
// --json, is decided by name in parse_args.
const Command k_commands[] = {
    {"get", "usage: tftpc [OPTIONS] get URL [LOCAL] | get URL... -O DIR",
     "Downloads URL into LOCAL (default: the URL's base name in the current directory).\n"
     "The data lands in a staging file _temp_NAME__ next to LOCAL, which replaces\n"
     "LOCAL only when the transfer is complete. A LOCAL that is a symbolic link\n"
     "stays one: the file it names is staged beside and replaced. LOCAL - writes\n"
     "standard output (as cat; ./- names a file called -).\n"
     "With -O DIR, downloads each URL into DIR under its base name.\n"
     "With --sha256 HEX the data's SHA-256 digest, taken as it is stored, must be\n"
     "HEX, or LOCAL is not replaced (status 7). --sha256-file FILE takes the digest\n"
     "from the sha256sum line that names LOCAL, else the URL's base name (with\n"
     "several URLs, a line for each).\n",
     true, true, true},
    {"put", "usage: tftpc [OPTIONS] put LOCAL URL | put LOCAL... tftp://HOST/DIR/",
     "Uploads the local file LOCAL to URL; a URL that ends in / gets LOCAL's base\n"
     "name appended. LOCAL - reads standard input (as write). Several files go to\n"
     "such a directory URL, each under its base name.\n", true, true, true},
    {"size", "usage: tftpc [OPTIONS] size URL",
     "Asks the server for the size of URL (the tsize option) without storing the file,\n"
     "and prints it; fails (status 1) when the server reported none (it answered\n"
     "with data, or options are off).\n",
     true, true, true},
    {"cat", "usage: tftpc [OPTIONS] cat URL",
     "Downloads URL to standard output as the data arrives (get URL -): the same\n"
     "URLs, options, messages and exit statuses as get, with no staging file, so a\n"
     "failed transfer leaves what came before the failure in the output. No\n"
     "progress line when standard output is a terminal, unless --progress.\n"
     "--sha256 HEX (or --sha256-file FILE, by the URL's base name) checks the\n"
     "data once it is all written: a mismatch fails with status 7, but what was\n"
     "written stays in the output.\n",
     true, true, true},
    {"write", "usage: tftpc [OPTIONS] write URL",
     "Uploads standard input to URL as it is read, until its end (put - URL): the\n"
     "same URLs, options, messages and exit statuses as put. The size is not known\n"
     "in advance, so the request carries no tsize. Input that pauses for longer\n"
     "than the server waits for a block loses the transfer. No progress line when\n"
     "standard input is a terminal, unless --progress.\n",
     true, true, true},
    {"config", "usage: tftpc config show | set KEY=VALUE... | reset",
     "show   prints $TMPDIR" TFTPC_CONFIG_NAME " and the values the library uses\n"
     "set    changes keys in it (creating it and its directory), atomically\n"
     "reset  removes it: the library then uses its defaults\n"
     "\n"
     "Keys:\n"
     "  port=" CLI_TEXT(TFTPC_MIN_PORT) "-" CLI_TEXT(TFTPC_MAX_PORT) "|69|default server port (default " CLI_TEXT(TFTPC_DEFAULT_PORT) ")\n"
     "  blksize=" CLI_TEXT(TFTPC_MIN_BLKSIZE) "-" CLI_TEXT(TFTPC_MAX_BLKSIZE) "|default     block size asked for (default " CLI_TEXT(TFTPC_DEFAULT_BLKSIZE) ")\n"
     "  timeout=" CLI_TEXT(TFTPC_MIN_TIMEOUT) "-" CLI_TEXT(TFTPC_MAX_TIMEOUT) "|default       get, put and size: the wait for each reply and the\n"
     "                             timeout option sent (default " CLI_TEXT(TFTPC_SHORT_TIMEOUT) "); cat and write:\n"
     "                             the option sent (default " CLI_TEXT(TFTPC_DEFAULT_TIMEOUT) ")\n"
     "  options=on|off             negotiate the blksize, timeout and tsize options\n"
     "  log=on|off                 the library's debug lines for every call\n"
     "  stats=on|off               measure transfers and save the statistics file\n"
     "  source=ADDRESS|none        local IPv4 or IPv6 address to bind (clears source-if)\n"
     "  source-if=NAME|INDEX|none  take the local address from this interface\n"
     "                             (clears source)\n"
     "\n"
     "show takes -p, -b and --no-options to show the values a transfer with them\n"
     "would use; each value says where it comes from (command line, configuration\n"
     "file or default).\n",
     false, false, false},
    {"stats", "usage: tftpc stats [--json]",
     "Prints the statistics file $TMPDIR" TFTPC_STAT_NAME " that the last\n"
     "transfer saved while stats=on: counts, times, bytes and the throughput;\n"
     "--json prints one JSON object.\n",
     false, false, false},
};

// Stands in for a command's own usage line when the name given is empty or has no row.
const char k_general_usage[] = "usage: tftpc [OPTIONS] COMMAND [ARGS]   (tftpc --help lists the commands)";

// Print this as data and not as a printf format: the link-local example contains %25eth0, which a
// format would read as a conversion.
const char k_help[] =
    "usage: tftpc [OPTIONS] COMMAND [ARGS]\n"
    "\n"
    "  tftpc get tftp://server/boot/image.bin                     into ./image.bin\n"
    "  tftpc -p 6969 put image.bin tftp://[2001:db8::1]/image.bin upload\n"
    "  tftpc size tftp://localhost:6969/image.bin                 print its size\n"
    "\n"
    "A TFTP client (RFC 1350, with the options of RFC 2347: blksize, RFC 2348;\n"
    "timeout and tsize, RFC 2349; windowsize, RFC 7440).\n"
    "URLs are tftp://HOST[:PORT]/FILE with HOST a name, an IPv4 address or an IPv6\n"
    "address in brackets ([::1]:6969), link-local with its zone ([fe80::1%25eth0],\n"
    "the interface by name or index). The port in the URL wins over -p, which\n"
    "wins over the configuration (default 69).\n"
    "\n"
    "Commands:\n"
    "  get URL [LOCAL]           download (LOCAL defaults to the URL's base name\n"
    "                            in the current directory)\n"
    "  get URL... -O DIR         download each URL into DIR under its base name\n"
    "  put LOCAL URL             upload (a URL ending in / gets LOCAL's name)\n"
    "  put LOCAL... URL/         upload each file into the directory URL\n"
    "  size URL                  size pretest: prints the size the server announces\n"
    "  cat URL                   download to standard output (get URL -)\n"
    "  write URL                 upload standard input (put - URL)\n"
    "  config show | set KEY=VALUE... | reset\n"
    "                            the configuration file\n"
    "  stats [--json]            the last transfer's statistics\n"
    "\n"
    "Options:\n"
    "  -p, --port N              server port, 1-65535\n"
    "  -b, --blksize N           block size asked for, 8-65464\n"
    "  --no-options              plain RFC 1350 requests (no blksize, timeout, tsize)\n"
    "  --window N                blocks in flight, 1-" CLI_TEXT(CLI_MAX_WINDOW) " (default " CLI_TEXT(CLI_DEFAULT_WINDOW) "; 1 = lock-step);\n"
    "                            a server that ignores the windowsize option gets\n"
    "                            a lock-step transfer\n"
    "  --fixed-timer             wait whole seconds (--timeout) for each reply; by\n"
    "                            default the wait follows the measured round trip\n"
    "                            and the request also asks for utimeout, so that\n"
    "                            lost packets are resent quickly\n"
    "  --vrf NAME|INDEX          bind the transfer to this VRF (a device name or index)\n"
    "  --oob                     use the management VRF (the device TFTPC_MGMT_VRF names)\n"
    CLI_WAIT_HELP("               ", "                 ")
    "  -O, --output-dir DIR      get: store each URL in DIR under its base name\n"
    "  --parallel N              get and put: up to N transfers at once, 1-" CLI_TEXT(CLI_MAX_PARALLEL) "\n"
    "                            (default 1)\n"
    "  --json                    get and put: one JSON object per transfer on\n"
    "                            standard output at the end; stats: the record\n"
    "  --sha256 HEX              get and cat: the SHA-256 digest the data must have\n"
    "                            (64 hex digits); else nothing is replaced (status 7)\n"
    "  --sha256-file FILE        get and cat: the digest from the line of this\n"
    "                            sha256sum file that names LOCAL, else the URL's\n"
    "                            base name\n"
    "  --progress                show the progress line also when standard error is\n"
    "                            not a terminal\n"
    "  -q, --quiet               no progress line, summary or console output\n"
    "  -v, --verbose             say where the transfer goes and what it moved\n"
    "  -d, --debug               the library's debug lines (to syslog, or to standard\n"
    "                            error with TFTPC_LOG=stderr or without a syslog socket)\n"
    "  --tune-writeback          let downloads raise /proc/sys/vm/dirty_ratio to 40\n"
    "                            while they run and put the value found back (the\n"
    "                            library's write-back tuning); without it the\n"
    "                            setting is left alone\n"
    "  -h, --help                this help; tftpc COMMAND --help for one command\n"
    "  --version                 print the version\n"
    "\n"
    "On a terminal, get and put draw one progress line on standard error\n"
    "(percentage, bytes, rate and time left when the size is known) and end with\n"
    "a summary such as \"3.0 MB in 0.09 s, 33.1 MB/s\". Standard output carries\n"
    "only data (cat, get URL -) and answers (size, stats, --json). A failure is\n"
    "one line on standard error.\n"
    "\n"
    "Several files (get -O DIR, put into a URL ending in /, --parallel, --json)\n"
    "share one progress line (files done, bytes, rate) and one summary; each\n"
    "failed file gets its own line, and the others go on. The exit status is the\n"
    "highest of the failed files' (7 over 6, 5, 4, 3, 2, 1). Ctrl+C cancels them\n"
    "all.\n"
    "\n"
    "Configuration keys (tftpc config --help): port, blksize, timeout, options,\n"
    "log, stats, source, source-if.\n"
    "\n"
    "Ctrl+C, SIGTERM, SIGHUP and SIGQUIT end a transfer through the library's cancel\n"
    "path: the staging file is removed and the destination is left as it was.\n"
    "Further signals never cut that clean-up short; one while the tool itself\n"
    "waits ends the tool at once.\n"
    "\n"
    CLI_EXIT_HELP;

const char k_files_help[] =
    "Files: the library keeps its configuration and statistics in\n"
    "$TMPDIR/app/tftpc/. When TMPDIR is not set, the tool sets it to\n"
    "${XDG_STATE_HOME:-$HOME/.local/state}/tftpc (created 0700).\n";

// library_home_note is called at print time, so the line after the fixed text describes the
// current run.
void print_files_help() { printf("\n%sTMPDIR here: %s\n", k_files_help, library_home_note().c_str()); }

// Compares whole names, so an abbreviation such as ge finds nothing. Null means no such command:
// usage_line turns that into the general line and parse_args into an error.
const Command *find_command(const std::string &name)
{
    for (const Command &c : k_commands)
        if (name == c.name) return &c;
    return nullptr;
}

// Builds the option list from the row's flags, then narrows some entries by the command's name.
// The usage and help texts are passed as arguments, so a percent sign in a row would print as it
// stands.
void print_command_help(const Command &c)
{
    printf("%s\n\n%s", c.usage, c.help);
    if (c.transfer) {
        printf("\nOptions:\n");
        if (c.percall) {
            printf("  -p, --port N       server port, 1-65535 (a port in the URL wins)\n");
            printf("  -b, --blksize N    block size asked for, 8-65464\n");
            printf("  --no-options       plain RFC 1350 requests\n");
            printf("  --window N         blocks in flight, 1-" CLI_TEXT(CLI_MAX_WINDOW) " (default " CLI_TEXT(CLI_DEFAULT_WINDOW) "; 1 = lock-step)\n");
            printf("  --fixed-timer      whole-second waits instead of the round-trip timer\n");
        }
        printf("  --vrf NAME|INDEX   bind to this VRF (a device name or index)\n");
        printf("  --oob              use the management VRF (TFTPC_MGMT_VRF)\n");
        if (c.waits) {
            // The paddings start both descriptions after 21 characters, like the other lines of
            // this list: --timeout S takes 13 with its indent plus 8 spaces, --retry N takes 11
            // plus 10. The general help has a wider column and passes longer paddings.
            printf("%s", CLI_WAIT_HELP("        ", "          "));
        }
        if (c.percall && strcmp(c.name, "size") != 0) {
            if (strcmp(c.name, "get") == 0) printf("  -O, --output-dir DIR  store each URL in DIR under its base name\n");
            printf("  --parallel N       up to N transfers at once, 1-" CLI_TEXT(CLI_MAX_PARALLEL) " (default 1)\n");
            printf("  --json             one JSON object per transfer on standard output\n");
        }
        // get and cat are the two commands for which parse_args accepts the digest options; keep
        // this test in step with the one there.
        if (strcmp(c.name, "get") == 0 || strcmp(c.name, "cat") == 0) {
            printf("  --sha256 HEX       the SHA-256 digest the data must have\n");
            printf("  --sha256-file FILE the digest from this sha256sum file\n");
        }
        printf("  --progress         the progress line also off a terminal\n");
        printf("  -q, --quiet        no progress line or console output\n");
        printf("  -v, --verbose      where the transfer goes and what it moved\n");
        printf("  -d, --debug        the library's debug lines\n");
        printf("  --tune-writeback   let downloads raise the kernel's dirty ratio meanwhile\n");
    } else {
        // Reached by config and stats, which work on the library's files instead of making a
        // transfer.
        print_files_help();
    }
    printf("\n%s", CLI_EXIT_HELP);
}

} // namespace

// An empty command, as passed while the options are still being read, selects the general line.
const char *usage_line(const std::string &command)
{
    const Command *c = find_command(command);
    return c ? c->usage : k_general_usage;
}

// Prints the reason and the matching usage line, then returns k_usage so that a caller can report
// and leave in one return statement. The reason may hold text from the command line, so it passes
// through shown before it is printed.
int usage_error(const std::string &command, const std::string &what)
{
    fprintf(stderr, "tftpc: %s\n%s\n", shown(what).c_str(), usage_line(command));
    return k_usage;
}

// For a failure that the usage line would not explain, such as a number out of range: one line on
// standard error, and the given status comes straight back for the caller to return.
int fail(int status, const std::string &what)
{
    fprintf(stderr, "tftpc: %s\n", shown(what).c_str());
    return status;
}

// Silent without --verbose. The message goes to standard error, which leaves standard output to
// data and answers.
void detail(const Options &o, const std::string &what)
{
    if (o.verbose) fprintf(stderr, "tftpc: %s\n", shown(what).c_str());
}

// Reads a plain decimal number in lo..hi. Signs, spaces and trailing letters are refused, but
// leading zeros are not: 007 gives 7. out is written on success only, so a caller may leave its
// variable unset until then.
bool parse_int(const std::string &text, long lo, long hi, long &out)
{
    // Eighteen digits stay below the largest 64-bit long, which has nineteen. Leading zeros count
    // towards the length, so a 1 padded to nineteen digits is refused.
    if (text.empty() || text.size() > 18) return false;
    for (char ch : text)
        if (ch < '0' || ch > '9') return false;
    // strtol reports overflow through errno and does not clear it on success, so an older error
    // would make a good number fail. Where long has 32 bits, this is what catches a value such as
    // 3000000000.
    errno = 0;
    long v = strtol(text.c_str(), nullptr, 10);
    if (errno != 0 || v < lo || v > hi) return false;
    out = v;
    return true;
}

namespace {

// The options that take a value, each with what it fills.
struct valued_option {
    // Zero matches no letter, because the scan of a group of short options stops at the
    // terminator.
    char short_name; // 0 = none
    const char *long_name;
    const char *needs;                 // "--port needs ..." when the value is missing
    // A status is zero or more, which leaves -1 free to mean accepted; the callers test for st >=
    // 0.
    int (*take)(const std::string &value, Options &o); // -1 when accepted, else the status
};

// Stored as text, without deciding here whether it is a name or an index. An empty value arrives
// from --vrf= and gets the same message as a missing one.
int take_vrf(const std::string &v, Options &o)
{
    if (v.empty()) return usage_error("", "--vrf needs a NAME or INDEX");
    o.vrf = v;
    return -1;
}

int take_timeout(const std::string &v, Options &o)
{
    long n;
    // A wait of 0 s could never see an answer: every transfer would fail.
    if (v == "0") return fail(k_usage, "--timeout 0: a reply needs at least 1 second; give 1-" CLI_TEXT(TFTPC_MAX_CALL_TIMEOUT));
    // With the limit at 30, 30 passes and 31 is refused. A zero written as 00 misses the test
    // above and is refused here by the lower bound.
    if (!parse_int(v, 1, TFTPC_MAX_CALL_TIMEOUT, n))
        return fail(k_usage, "--timeout " + v + ": not a number of seconds in 1-" CLI_TEXT(TFTPC_MAX_CALL_TIMEOUT));
    o.timeout = (int)n;
    // Records that the option was given, whatever its value, so that parse_args can refuse it for
    // a command that does not wait.
    o.timeout_set = true;
    return -1;
}

// Zero is a valid count here, unlike for --timeout. The range is the one tftpc_range_ok accepts,
// so a number taken here also passes that check.
int take_retry(const std::string &v, Options &o)
{
    long n;
    if (!parse_int(v, 0, TFTPC_MAX_CALL_RETRY, n)) return fail(k_usage, "--retry " + v + ": not a number in 0-" CLI_TEXT(TFTPC_MAX_CALL_RETRY));
    o.retry = (int)n;
    o.retry_set = true;
    return -1;
}

int take_port(const std::string &v, Options &o)
{
    long n;
    // The whole nonzero 16-bit range is allowed: 0 and 65536 are both refused.
    if (!parse_int(v, 1, 65535, n)) return fail(k_usage, "--port " + v + ": not a port in 1-65535");
    o.port = (int)n;
    return -1;
}

int take_blksize(const std::string &v, Options &o)
{
    long n;
    // The test and the message take the limits from the same two constants, so a changed limit
    // shows in the text too.
    if (!parse_int(v, k_min_blksize, k_max_blksize, n))
        return fail(k_usage, "--blksize " + v + ": not a block size in " + std::to_string(k_min_blksize) + "-" +
                                 std::to_string(k_max_blksize));
    o.blksize = (int)n;
    return -1;
}

int take_window(const std::string &v, Options &o)
{
    long n;
    // The test uses k_max_window and the message CLI_MAX_WINDOW: a change of the limit has to keep
    // the two equal.
    if (!parse_int(v, 1, k_max_window, n)) return fail(k_usage, "--window " + v + ": not a window in 1-" CLI_TEXT(CLI_MAX_WINDOW));
    o.window = (int)n;
    return -1;
}

int take_output_dir(const std::string &v, Options &o)
{
    // Emptiness is how parse_args tells that -O was not given, so an empty directory must not be
    // stored.
    if (v.empty()) return usage_error("", "-O needs a directory");
    o.output_dir = v;
    return -1;
}

// Without the digests the options are refused as such, whatever the value.
int no_digests(const char *option)
{
    return fail(k_usage, std::string(option) + ": this tftpc was built without SHA-256 support (no Nettle)");
}

int take_sha256(const std::string &v, Options &o)
{
    if (!digest_support()) return no_digests("--sha256");
    // normal_sha256_hex fills o.sha256 itself. A non-empty o.sha256 later tells parse_args that
    // the option was given.
    if (!normal_sha256_hex(v, o.sha256)) return fail(k_usage, "--sha256 " + v + ": not a SHA-256 digest (64 hex digits)");
    return -1;
}

// The file is not opened here, just its name is kept. An empty name is refused because parse_args
// reads an empty field as not given.
int take_sha256_file(const std::string &v, Options &o)
{
    if (!digest_support()) return no_digests("--sha256-file");
    if (v.empty()) return usage_error("", "--sha256-file needs a file");
    o.sha256_file = v;
    return -1;
}

int take_parallel(const std::string &v, Options &o)
{
    long n;
    if (!parse_int(v, 1, CLI_MAX_PARALLEL, n))
        return fail(k_usage, "--parallel " + v + ": not a number of transfers in 1-" CLI_TEXT(CLI_MAX_PARALLEL));
    o.parallel = (int)n;
    // --parallel 1 asks for the default, so the number alone cannot show that the option was used.
    // The flag lets parse_args refuse it for size or cat.
    o.parallel_set = true;
    return -1;
}

// parse_args walks this table for the long and the short forms, so a new row is enough for an
// option to be recognised. Which commands may use it is a separate matter and needs a check after
// the scan.
const valued_option k_valued[] = {
    {0, "--vrf", "--vrf needs a NAME or INDEX", take_vrf},
    {0, "--timeout", "--timeout needs a number of seconds", take_timeout},
    {0, "--retry", "--retry needs a number", take_retry},
    {'p', "--port", "--port needs a port number", take_port},
    {'b', "--blksize", "--blksize needs a block size", take_blksize},
    {0, "--window", "--window needs a number of blocks", take_window},
    {'O', "--output-dir", "-O needs a directory", take_output_dir},
    {0, "--parallel", "--parallel needs a number of transfers", take_parallel},
    {0, "--sha256", "--sha256 needs a digest", take_sha256},
    {0, "--sha256-file", "--sha256-file needs a file", take_sha256_file},
};

// Options of the commands that copy files (get, put), not of the others.
bool copies_files(const valued_option &v)
{
    // The rows are recognised by their take function. parse_args counts a row with a short letter
    // as a per-call option unless it is named here. -O relies on that: otherwise stats -O DIR
    // would be refused with the message about -p and -b.
    return v.take == take_output_dir || v.take == take_parallel || v.take == take_sha256 || v.take == take_sha256_file;
}

// Which options were given, to refuse those that do not apply.
struct given_options {
    // vrf is apart from transfer so that --vrf together with --oob can be detected. window is
    // apart from percall because config show accepts -p, -b and --no-options but not --window or
    // --fixed-timer.
    bool vrf = false, transfer = false, percall = false, window = false;
};

// Value of an option that takes one: "--opt=V", "--opt V", "-xV" or "-x V".
// -1 when accepted, else the status.
int take_valued(const valued_option &v, int argc, char **argv, int &i, const char *inline_value, Options &o)
{
    // inline_value is the text joined to the option, or null when there is none. A long option
    // that ends in = gives an empty value, found by looking back one character, and does not reach
    // for the next argument: --port= 69 is refused for its empty value. Without joined text the
    // next argument is taken even if it begins with a dash, and i moves onto it.
    std::string value;
    if (inline_value != nullptr && *inline_value != '\0') value = inline_value;
    else if (inline_value != nullptr && inline_value[-1] == '=') value = "";
    else if (i + 1 < argc) value = argv[++i];
    else return usage_error("", v.needs);
    return v.take(value, o);
}

} // namespace

// Works in two stages: the loop reads the arguments and notes what was given, then the checks
// decide whether that fits the command. They cannot be merged, because an option may stand before
// the command it belongs to. Returns -1 when the command should be run, otherwise the status to
// end with, which is k_ok after help or version.
int parse_args(int argc, char **argv, Options &o)
{
    std::vector<std::string> positional;
    bool version = false;
    bool dashdash = false;
    given_options given;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        // A lone - counts as an operand, since get and put use it for standard output and input.
        // So does whatever follows --, even text that looks like an option.
        if (dashdash || a[0] != '-' || a[1] == '\0') {
            positional.push_back(a);
            continue;
        }
        if (strcmp(a, "--") == 0) {
            dashdash = true;
            continue;
        }
        const valued_option *match = nullptr;
        const char *inline_value = nullptr;
        for (const valued_option &v : k_valued) {
            size_t n = strlen(v.long_name);
            // The name must end at the terminator or at =. That keeps --sha256-file from matching
            // --sha256, where the next character is a dash, so the order of the table does not
            // matter.
            if (strncmp(a, v.long_name, n) == 0 && (a[n] == '\0' || a[n] == '=')) {
                match = &v;
                // For --port=69 the name has 6 characters, a[6] is the = and the value starts at a
                // + 7.
                inline_value = a[n] == '=' ? a + n + 1 : nullptr;
            }
        }
        if (match != nullptr) {
            // i is passed by reference: for --port 69 it is moved onto 69, and the loop's own step
            // then goes past it.
            int st = take_valued(*match, argc, argv, i, inline_value, o);
            // The first refusal ends the parsing, even when --help or --version is also on the
            // line.
            if (st >= 0) return st;
            // --vrf is the one name in k_valued with a v after the dashes; another such name would
            // be counted as --vrf here.
            if (match->long_name[2] == 'v') given.vrf = true;
            // Sorts the others: --window by its function, then -p and -b as the rows with a short
            // letter that copies_files does not name. --timeout, --retry, --parallel, -O and the
            // digests are told by their own fields in o.
            if (match->take == take_window) given.window = true;
            else if (match->short_name != 0 && !copies_files(*match)) given.percall = true;
        } else if (strcmp(a, "--oob") == 0) {
            o.oob = given.transfer = true;
        } else if (strcmp(a, "--quiet") == 0) {
            o.quiet = given.transfer = true;
        } else if (strcmp(a, "--debug") == 0) {
            o.debug = given.transfer = true;
        } else if (strcmp(a, "--verbose") == 0) {
            o.verbose = given.transfer = true;
        } else if (strcmp(a, "--tune-writeback") == 0) {
            o.tune_writeback = given.transfer = true;
        } else if (strcmp(a, "--no-options") == 0) {
            o.no_options = given.percall = true;
        } else if (strcmp(a, "--fixed-timer") == 0) {
            o.fixed_timer = given.window = true;
        } else if (strcmp(a, "--progress") == 0) {
            o.progress = given.transfer = true;
        } else if (strcmp(a, "--help") == 0) {
            // Just noted for now, since the text to print depends on the command, which may come
            // later.
            o.help = true;
        } else if (strcmp(a, "--version") == 0) {
            version = true;
        } else if (strcmp(a, "--json") == 0) {
            // Has no mark in given: o.json itself is tested against the command below.
            o.json = true;
        } else if (a[1] != '-') {
            // Walks a group of short options. For -qvp69, q and v set their flags, then p takes 69
            // as its value and ends the group; for -qp 69 the value is the next argument.
            for (const char *p = a + 1; *p; p++) {
                if (*p == 'q') o.quiet = given.transfer = true;
                else if (*p == 'd') o.debug = given.transfer = true;
                else if (*p == 'v') o.verbose = given.transfer = true;
                else if (*p == 'h') o.help = true;
                else {
                    const valued_option *v = nullptr;
                    for (const valued_option &c : k_valued)
                        if (c.short_name == *p) v = &c;
                    if (v == nullptr) return usage_error("", std::string("unknown option -") + *p);
                    // At the group's end this passes null and not an empty string, so that
                    // take_valued turns to the next argument.
                    int st = take_valued(*v, argc, argv, i, p[1] != '\0' ? p + 1 : nullptr, o);
                    if (st >= 0) return st;
                    if (!copies_files(*v)) given.percall = true;
                    // The rest of the group was the value and must not be read as more letters.
                    break;
                }
            }
        } else {
            return usage_error("", std::string("unknown option ") + a);
        }
    }

    // Tested before the command is looked up, so --version works alone and also wins over --help
    // or an unknown command.
    if (version) {
        // The loaded library's version: the tool and the library ship together.
        printf("tftpc %s\n", tftpc_version());
        return k_ok;
    }
    // Without a command, --help prints the general text and counts as success, while a bare call
    // is a usage error.
    if (positional.empty()) {
        if (o.help) {
            fputs(k_help, stdout);
            print_files_help();
            return k_ok;
        }
        return usage_error("", "no command given");
    }
    // The first operand is the command, wherever it stands among the options; the others keep
    // their order.
    o.command = positional[0];
    o.args.assign(positional.begin() + 1, positional.end());
    const Command *c = find_command(o.command);
    if (c == nullptr) return usage_error("", "unknown command " + o.command);
    // Comes before the checks below, so tftpc get --help works although get has no operands there.
    if (o.help) {
        print_command_help(*c);
        return k_ok;
    }
    if (!c->transfer && (given.vrf || given.transfer))
        return usage_error(o.command, "--vrf, --oob, -q, -d, -v, --progress and --tune-writeback do not apply to " + o.command);
    // Tested apart from -p and -b, because these two are refused for config show as well.
    if (given.window && !c->percall)
        return usage_error(o.command, "--window and --fixed-timer apply to get, put, size, cat and write only");
    // config is let through here because config show takes these options; the next test narrows it
    // to that.
    if (given.percall && !c->percall && o.command != "config")
        return usage_error(o.command, "-p, -b and --no-options do not apply to " + o.command +
                                          "; set them with tftpc config set");
    // The empty test must come first, since args[0] exists only after it. config show -p 6969
    // passes, config set port=69 -p 70 is refused.
    if (given.percall && o.command == "config" && (o.args.empty() || o.args[0] != "show"))
        return usage_error(o.command, "-p, -b and --no-options apply to config show only");
    if (!c->waits && (o.timeout_set || o.retry_set))
        return usage_error(o.command, "--timeout and --retry do not apply to " + o.command);
    const bool copies = o.command == "get" || o.command == "put";
    if (o.json && o.command != "stats" && !copies) return usage_error(o.command, "--json applies to get, put and stats only");
    if (o.parallel_set && !copies) return usage_error(o.command, "--parallel applies to get and put only");
    if (!o.output_dir.empty() && o.command != "get") return usage_error(o.command, "-O applies to get only");
    // Both choose the VRF, so accepting the pair would mean dropping one of them silently.
    if (given.vrf && o.oob) return usage_error(o.command, "--vrf and --oob exclude each other");
    const bool digest = !o.sha256.empty() || !o.sha256_file.empty();
    if (digest && o.command != "get" && o.command != "cat")
        return usage_error(o.command, "--sha256 and --sha256-file apply to get and cat only");
    if (!o.sha256.empty() && !o.sha256_file.empty())
        return usage_error(o.command, "--sha256 and --sha256-file exclude each other");

    // get takes a URL and an optional LOCAL, or with -O one or more URLs. put needs at least one
    // file and the URL, so put a b URL passes with 3. config needs one word or more, and which
    // word it is does not matter to this test.
    size_t n = o.args.size();
    bool ok = true;
    if (o.command == "get") ok = o.output_dir.empty() ? n == 1 || n == 2 : n >= 1;
    else if (o.command == "put") ok = n >= 2;
    else if (o.command == "size" || o.command == "cat" || o.command == "write") ok = n == 1;
    else if (o.command == "stats") ok = n == 0;
    else if (o.command == "config") ok = n >= 1;
    if (!ok) return usage_error(o.command, n == 0 ? "missing arguments" : "wrong number of arguments");
    // Two operands mean two files just with -O: in get URL LOCAL, n is 2 for a single download.
    // With -O and one URL the digest still belongs to one file, so that passes.
    if (!o.sha256.empty() && o.command == "get" && !o.output_dir.empty() && n > 1)
        return usage_error(o.command, "--sha256 is the digest of one file; give several with --sha256-file");
    // Not a failure: the options fit the command and the caller can go on to run it.
    return -1;
}

} // namespace cli
