// tftpc: a command-line TFTP client on the library's public calls.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "cli/batch.h"
#include "cli/tool.h"
#include "tftpc.h"

namespace {

// Descriptors 0-2 that came closed get the wrong end of a pipe: they fail
// as closed ones do (EBADF), but no file opened later can land on them and
// then be written as the standard output or error.
void hold_standard_fds()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int p[2];
        if (pipe(p) != 0) return;
        int keep = fd == 0 ? p[1] : p[0];
        int drop = fd == 0 ? p[0] : p[1];
        if (keep != fd) {
            dup2(keep, fd);
            close(keep);
        }
        if (drop != fd) close(drop);
    }
}

} // namespace

int main(int argc, char **argv)
{
    hold_standard_fds();
    // Past a file size limit (ulimit -f) a write fails with EFBIG and the
    // file is cleaned up as after any failed write, instead of the process
    // being killed with its staging file left behind.
    signal(SIGXFSZ, SIG_IGN);
    cli::Options o;
    int st = cli::parse_args(argc, argv, o);
    if (st >= 0) return st;
    cli::choose_library_home();
    if (o.command == "config") return cli::cmd_config(o);
    if (o.command == "stats") return cli::cmd_stats(o);
    // A file copy does not retune the machine's memory management unless asked.
    tftpc_set_writeback_tuning(o.tune_writeback);
    cli::install_signals();
    if (cli::batch_form(o)) return cli::cmd_batch(o);
    if (o.command == "get") return cli::cmd_get(o);
    if (o.command == "put") return cli::cmd_put(o);
    if (o.command == "size") return cli::cmd_size(o);
    if (o.command == "cat") return cli::cmd_cat(o);
    return cli::cmd_write(o);
}
