// tftpc: a command-line TFTP client on the library's public calls.
#include "cli/tool.h"
#include "tftpc.h"

int main(int argc, char **argv)
{
    cli::Options o;
    int st = cli::parse_args(argc, argv, o);
    if (st >= 0) return st;
    cli::choose_library_home();
    if (o.command == "config") return cli::cmd_config(o);
    if (o.command == "stats") return cli::cmd_stats(o);
    // A file copy does not retune the machine's memory management unless asked.
    tftpc_set_writeback_tuning(o.tune_writeback);
    cli::install_signals();
    if (o.command == "get") return cli::cmd_get(o);
    if (o.command == "put") return cli::cmd_put(o);
    if (o.command == "size") return cli::cmd_size(o);
    if (o.command == "cat") return cli::cmd_cat(o);
    return cli::cmd_write(o);
}
