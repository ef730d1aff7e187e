// The switches behind the log, console and statistics gates.
#include "config/diag.h"

namespace {

// The one thread-local of the library. Debug and console lines come from
// every layer, the exported building blocks included, whose signatures
// carry no transfer; a per-call transfer's own switches reach them here.
// One per thread, so two per-call transfers on two threads each keep theirs.
__thread const tftp_gates *t_gates __attribute__((tls_model("initial-exec")));

} // namespace

bool tftp_log_on() { return t_gates ? t_gates->log : debug_tftpc != 0 || tftpc_cfg.log_on != 0; }
bool tftp_cli_on() { return t_gates ? t_gates->console : tftpc_mode == 1; }
bool tftp_stats_on() { return t_gates ? t_gates->stats : tftpc_cfg.stat_on != 0; }
bool tftp_gates_per_call() { return t_gates != nullptr; }

tftp_gates_scope::tftp_gates_scope(const tftp_gates *g) : prev(t_gates) { t_gates = g; }
tftp_gates_scope::~tftp_gates_scope() { t_gates = prev; }
