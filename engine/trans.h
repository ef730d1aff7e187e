/* The engine's one entry: tftp_trans with the transfer's settings given.
 * The exported tftp_trans runs it with the configuration's; the per-call
 * calls with their own. */
#ifndef TFTPC_TRANS_H
#define TFTPC_TRANS_H

#include "engine/settings.h"
#include "engine/staging.h"
#include "tftpc.h"

/* tftp_trans run with set, a download's staging file kept open in stage
 * (which may be null) for the rename. 0 or -1 with errno. */
int tftp_run(tftp_tran_t *req, tftp_settings *set, uint32_t *len, int direction, const char *mode, tftp_stage *stage);

#endif
